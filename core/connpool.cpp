// Connection pools.
#include "core/connpool.h"

namespace vesk {

void connpool_init(connpool_entry* entry, void (*expired)(connpool_entry*), refcounter* refcnt) {
  list_init(&entry->links);
  backoff_init(&entry->timer, connpool_timer_expired, refcnt);
  entry->expired = expired;
  entry->flags = 0;
}

void connpool_park(connpool_entry* entry, list_node* pool, u64 timeout) {
  // An entry sits in one pool at most; parking it again moves it.
  if (list_is_linked(&entry->links)) list_unlink(&entry->links);
  list_insert_back(&entry->links, pool);
  backoff_start(&entry->timer, timeout);
}

void connpool_take(connpool_entry* entry) {
  list_unlink(&entry->links);
  backoff_stop(&entry->timer);
  entry->flags &= ~connpool_reusable;
}

void connpool_timer_expired(backoff_timer* timer, u32) {
  connpool_entry* entry = owner_at<connpool_entry>(timer, offsetof(connpool_entry, timer));
  // Out of the pool before the owner hears of it, so that the handler may
  // free the connection.
  list_unlink(&entry->links);
  entry->expired(entry);
}

void connpool_offer_reuse(iface* end) { iface_signal(end, iface_signal_key<&connpool_offer_reuse>()); }

void connpool_ask_reopen(iface* end) { iface_signal(end, iface_signal_key<&connpool_ask_reopen>()); }

}  // namespace vesk
