#include "core.h"
#include "efi/firmware_platform.h"
#include "efi/globals.h"
#include "efi/status.h"

namespace vesk {
namespace {

// The timer event that paces timing samples, valid between start and stop.
constinit efi::event noise_timer = nullptr;

constexpr u64 rng_sample_bytes = 32;

// Where a sample taken without waiting stands: the timer not armed, armed
// for the first tick, or armed for the second with the first's count kept.
enum class poll_stage : u8 { idle, first_tick, second_tick };
constinit poll_stage stage = poll_stage::idle;
constinit u64 first_count = 0;

// 10 units of 100 ns: the timer fires on the firmware's next tick, whose
// phase against the time-stamp counter is the noise.
constexpr u64 noise_timer_delay = 10;

int rng_sample(u8* out) {
  efi::rng* rng = efi::rng_protocol();
  if (!rng) return 0;
  u8 bytes[rng_sample_bytes];
  if (rng->get_rng(rng, nullptr, sizeof(bytes), bytes) != efi::success) return 0;
  *out = static_cast<u8>(crc32_reflected(0, bytes, sizeof(bytes)));
  return 1;
}

int arm_timer() {
  efi::status s = efi::bs()->set_timer(noise_timer, efi::timer_delay::relative, noise_timer_delay);
  return s == efi::success ? 0 : rc_from_efi_status(s, errfile_efi_noise);
}

}  // namespace

int efi_noise_start() {
  efi::status s =
      efi::bs()->create_event(efi::evt_timer, efi::tpl_notify, nullptr, nullptr, &noise_timer);
  return rc_from_efi_status(s, errfile_efi_noise);
}

void efi_noise_stop() {
  efi::bs()->close_event(noise_timer);
  noise_timer = nullptr;
  stage = poll_stage::idle;
}

int efinoise_sample_tsc() {
  efi::boot_services* bs = efi::bs();
  // 10 units of 100 ns: the wait ends on the firmware's next timer tick,
  // whose phase against the time-stamp counter is the noise.
  efi::status s = bs->set_timer(noise_timer, efi::timer_delay::relative, noise_timer_delay);
  if (s != efi::success) return rc_from_efi_status(s, errfile_efi_noise);
  u64 index;
  s = bs->wait_for_event(1, &noise_timer, &index);
  if (s != efi::success) return rc_from_efi_status(s, errfile_efi_noise);
  return static_cast<int>(efi_read_tsc() & 0xffff);
}

int efi_noise_get_sample(u8* out) {
  if (rng_sample(out)) return 0;
  int a = efinoise_sample_tsc();
  if (a < 0) return a;
  int b = efinoise_sample_tsc();
  if (b < 0) return b;
  *out = static_cast<u8>(b - a);
  return 0;
}

// The timing sample of efi_noise_get_sample, taken in steps: the timer
// event is checked, never waited on, and the counter read when a check
// first finds it signalled.
int efi_noise_poll_sample(u8* out) {
  if (stage == poll_stage::idle && rng_sample(out)) return 1;
  if (stage == poll_stage::idle) {
    int rc = arm_timer();
    if (rc) return rc;
    stage = poll_stage::first_tick;
    return 0;
  }
  efi::status s = efi::bs()->check_event(noise_timer);
  if (s == efi::not_ready) return 0;
  if (s != efi::success) {
    stage = poll_stage::idle;
    return rc_from_efi_status(s, errfile_efi_noise);
  }
  u64 count = efi_read_tsc() & 0xffff;
  if (stage == poll_stage::first_tick) {
    first_count = count;
    int rc = arm_timer();
    if (rc) {
      stage = poll_stage::idle;
      return rc;
    }
    stage = poll_stage::second_tick;
    return 0;
  }
  stage = poll_stage::idle;
  *out = static_cast<u8>(count - first_count);
  return 1;
}

}  // namespace vesk
