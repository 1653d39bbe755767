#include "core.h"
#include "efi/firmware_platform.h"
#include "efi/globals.h"
#include "efi/status.h"

namespace vesk {
namespace {

// The timer event that paces timing samples, valid between start and stop.
constinit efi::event noise_timer = nullptr;

constexpr u64 rng_sample_bytes = 32;

}  // namespace

int efi_noise_start() {
  efi::status s =
      efi::bs()->create_event(efi::evt_timer, efi::tpl_notify, nullptr, nullptr, &noise_timer);
  return rc_from_efi_status(s, errfile_efi_noise);
}

void efi_noise_stop() {
  efi::bs()->close_event(noise_timer);
  noise_timer = nullptr;
}

int efinoise_sample_tsc() {
  efi::boot_services* bs = efi::bs();
  // 10 units of 100 ns: the wait ends on the firmware's next timer tick,
  // whose phase against the time-stamp counter is the noise.
  efi::status s = bs->set_timer(noise_timer, efi::timer_delay::relative, 10);
  if (s != efi::success) return rc_from_efi_status(s, errfile_efi_noise);
  u64 index;
  s = bs->wait_for_event(1, &noise_timer, &index);
  if (s != efi::success) return rc_from_efi_status(s, errfile_efi_noise);
  return static_cast<int>(efi_read_tsc() & 0xffff);
}

int efi_noise_get_sample(u8* out) {
  if (efi::rng* rng = efi::rng_protocol()) {
    u8 bytes[rng_sample_bytes];
    if (rng->get_rng(rng, nullptr, sizeof(bytes), bytes) == efi::success) {
      *out = static_cast<u8>(crc32_reflected(0, bytes, sizeof(bytes)));
      return 0;
    }
  }
  int a = efinoise_sample_tsc();
  if (a < 0) return a;
  int b = efinoise_sample_tsc();
  if (b < 0) return b;
  *out = static_cast<u8>(b - a);
  return 0;
}

}  // namespace vesk
