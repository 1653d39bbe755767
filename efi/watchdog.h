// The firmware-watchdog keep-alive: while the system runs, the firmware's
// watchdog is pushed back to 300 seconds every 10 seconds, from the
// retry-timer process, so that it fires only once the system stops
// stepping its timers.
#pragma once

#include "core.h"

namespace vesk {

constexpr u64 efiwd_timeout_seconds = 300;
constexpr u64 efiwd_interval_seconds = 10;
constexpr u64 efiwd_code = 0x5665736b44454144ull;

// Started and stopped around the main routine (and a load-file boot).
extern constinit backoff_timer efiwd_timer;

// The timer's expiry: re-arms itself for 10 seconds and pushes the
// firmware's watchdog back to 300 seconds.
void efiwd_expired(backoff_timer* timer, u32 over_limit);

// Sets the firmware's watchdog to 300 seconds from now.
void efiwd_keepalive();

}  // namespace vesk
