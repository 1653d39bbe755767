// Retry timers.
#include "core/backoff.h"

#include "platform.h"

namespace vesk {

constinit list_node backoff_timer_list = list_self(backoff_timer_list);

namespace {

// Tick counts are compared only as differences, which unsigned arithmetic
// keeps right across a wrap of the counter.
u64 ticks_since(u64 start, u64 now) { return now - start; }

}  // namespace

void backoff_start(backoff_timer* timer, u64 timeout) {
  if (!timer->running) {
    list_insert_front(&timer->links, &backoff_timer_list);
    refcounter_take(timer->refcnt);
    timer->running = 1;
  }
  timer->start = efi_ticks();
  timer->timeout = timeout;
}

void backoff_start_default(backoff_timer* timer) {
  u64 minimum = timer->min_timeout ? timer->min_timeout : efi_tick_rate() / 4;
  // Slow tick sources would otherwise give a minimum of a tick or two.
  if (minimum <= 6) minimum = 7;
  backoff_start(timer, timer->timeout > minimum ? timer->timeout : minimum);
}

void backoff_stop(backoff_timer* timer) {
  u64 now = efi_ticks();
  if (!timer->running) return;
  list_unlink(&timer->links);
  timer->running = 0;
  if (timer->expiries) {
    timer->expiries--;
  } else {
    // An answer came before any expiry: seven eighths of the old time-out
    // plus half of the time the answer took.
    timer->timeout = ticks_since(timer->start, now) / 2 + (timer->timeout - timer->timeout / 8);
  }
  refcounter_drop(timer->refcnt);
}

void backoff_expire_one() {
  u64 now = efi_ticks();
  list_for_each(node, &backoff_timer_list) {
    backoff_timer* timer = list_entry(node, backoff_timer, links);
    if (ticks_since(timer->start, now) < timer->timeout) continue;

    u64 maximum = timer->max_timeout ? timer->max_timeout : 10 * efi_tick_rate();
    list_unlink(&timer->links);
    timer->expiries++;
    timer->running = 0;
    u32 over_limit = 0;
    u64 doubled = timer->timeout > ~u64{0} / 2 ? ~u64{0} : timer->timeout * 2;
    if (doubled > maximum) {
      timer->timeout = maximum;
      over_limit = 1;
    } else {
      timer->timeout = doubled;
    }
    // The handler may restart, stop or free the timer; the reference the
    // timer held keeps the owner alive until it returns.
    refcounter* refcnt = timer->refcnt;
    timer->expired(timer, over_limit);
    refcounter_drop(refcnt);
    return;
  }
}

void backoff_step(void*) { backoff_expire_one(); }

}  // namespace vesk
