// Connection pools: idle connections kept for reuse until a timer expires.
#pragma once

#include "core/backoff.h"
#include "core/iface.h"
#include "core/list.h"
#include "core/types.h"

namespace vesk {

// Bits of connpool_entry::flags.
enum : u32 {
  // Set by the owner when the connection may be reused; taking the entry
  // from its pool clears it.
  connpool_reusable = 1,
};

// The pool membership of a reusable connection, embedded in it.
struct connpool_entry {
  // In the pool's list while idle; self-linked otherwise.
  list_node links;
  // Expiry of an idle connection.
  backoff_timer timer;
  // The owner's handler, called once the entry has left its pool.
  void (*expired)(connpool_entry* entry);
  u32 flags;
};

// Sets up an entry out of every pool; `refcnt` is the connection's counter.
void connpool_init(connpool_entry* entry, void (*expired)(connpool_entry*), refcounter* refcnt);
// Puts the entry at the end of the pool and starts its expiry timer.
void connpool_park(connpool_entry* entry, list_node* pool, u64 timeout);
// Takes the entry out of its pool: timer stopped, not reusable.
void connpool_take(connpool_entry* entry);
// The expiry handler of every entry's timer.
void connpool_timer_expired(backoff_timer* timer, u32 over_limit);

// Offers the connection behind the interface for reuse, its current
// exchange being over.
void connpool_offer_reuse(iface* end);
// Asks the peer to reopen its connection.
void connpool_ask_reopen(iface* end);

}  // namespace vesk
