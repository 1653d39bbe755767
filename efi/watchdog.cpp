/*
 * Keeps the firmware's watchdog from firing: each expiry of the timer re-arms it and sets the
 * watchdog anew.
 */
#include "efi/watchdog.h"

#include "core.h"
#include "efi/globals.h"

namespace vesk {
namespace {

// "Vesk" with its terminator, as the firmware's watchdog data.
constexpr efi::char16 watchdog_data[] = u"Vesk";
// Four characters and the terminator at 2 bytes each: 5 * 2 = 10.
static_assert(sizeof(watchdog_data) == 10);

}  // namespace

constinit backoff_timer efiwd_timer = {
    .links = list_self(efiwd_timer.links),
    .running = 0,
    .timeout = 0,
    .min_timeout = 0,
    .max_timeout = 0,
    .start = 0,
    .expiries = 0,
    .expired = efiwd_expired,
    .refcnt = nullptr,
};

void efiwd_keepalive() {
  efi::bs()->set_watchdog_timer(efiwd_timeout_seconds, efiwd_code, sizeof(watchdog_data),
                                watchdog_data);
}

void efiwd_expired(backoff_timer* timer, u32) {
  // The interval is converted from seconds to timer ticks.
  backoff_start(timer, efiwd_interval_seconds * efi_tick_rate());
  efiwd_keepalive();
}

}  // namespace vesk
