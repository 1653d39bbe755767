// Retry timers: one-shot timers whose time-out doubles on each expiry up
// to a maximum, and which learn from answers that arrive in time.
//
// Nothing interrupts: the permanent retry-timer process looks at the
// running timers on each of its steps and fires at most one expired timer
// per step. Time is the platform tick count.
#pragma once

#include "core/list.h"
#include "core/refcount.h"
#include "core/types.h"

namespace vesk {

struct backoff_timer {
  // On backoff_timer_list while running; self-linked otherwise.
  list_node links;
  u32 running;
  // Ticks.
  u64 timeout;
  u64 min_timeout;  // 0: a quarter of a second
  u64 max_timeout;  // 0: 10 seconds
  u64 start;
  u32 expiries;
  // Called when the timer fires; over_limit is 1 when the doubled
  // time-out would have passed the maximum.
  void (*expired)(backoff_timer* timer, u32 over_limit);
  // The owner's counter, or none; a running timer holds a reference.
  refcounter* refcnt;
};

// The running timers, the most recently started first.
extern constinit list_node backoff_timer_list;

// A stopped timer with default limits.
inline void backoff_init(backoff_timer* timer, void (*expired)(backoff_timer*, u32),
                         refcounter* refcnt) {
  *timer = backoff_timer{};
  list_init(&timer->links);
  timer->expired = expired;
  timer->refcnt = refcnt;
}

// Starts (or restarts) the timer to fire `timeout` ticks from now.
void backoff_start(backoff_timer* timer, u64 timeout);
// Starts with the current time-out, or the minimum when that is larger.
void backoff_start_default(backoff_timer* timer);
// Stops a running timer; an answer before any expiry adapts the time-out
// to the time it actually took.
void backoff_stop(backoff_timer* timer);
// Fires at most one expired timer.
void backoff_expire_one();
// The step of the permanent retry-timer process.
void backoff_step(void* owner);

}  // namespace vesk
