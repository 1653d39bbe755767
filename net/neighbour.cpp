// The neighbour cache.
#include "net/neighbour.h"

#include "core.h"
#include "net/frame.h"
#include "net/link_layer.h"
#include "net/netdevice.h"

namespace vesk {

constinit list_node nbcache_entries = list_self(nbcache_entries);

namespace {

// Each way of losing a queued packet has its own status, which ndev_account_send receives along
// with the packet.
constexpr int no_memory = error_code(errnum::enomem, errfile_neighbour);
constexpr int timed_out = error_code(errnum::etimedout, errfile_neighbour);
constexpr int no_device = error_code(errnum::enodev, errfile_neighbour);
constexpr int evicted = error_code(errnum::enobufs, errfile_neighbour);
constexpr int unknown = error_code(errnum::enoent, errfile_neighbour);

nbcache_entry* entry_of(list_node* node) { return list_entry(node, nbcache_entry, links); }

// Runs when the last reference goes. The queue is already empty by then, because
// nbcache_drop_entry flushes it before giving up the cache's reference.
void entry_free(refcounter* counter) {
  nbcache_entry* entry = owner_at<nbcache_entry>(counter, offsetof(nbcache_entry, refcnt));
  entry->dev.reset();
  free(entry);
}

// Drives the resolution: each expiry sends another request until the timer reports its limit, and
// then the entry and its waiting packets are dropped. The entry may be freed by that drop, hence
// the immediate return.
void entry_expired(backoff_timer* timer, u32 over_limit) {
  nbcache_entry* entry = owner_at<nbcache_entry>(timer, offsetof(nbcache_entry, timer));
  if (over_limit) {
    nbcache_drop_entry(entry, timed_out);
    return;
  }
  // Restarted before the request goes out. Were it started afterwards, an answer handled during
  // the send would be undone, as a running timer marks the entry unresolved. A failed request is
  // ignored because the next expiry tries again.
  backoff_start_default(&entry->timer);
  (void)entry->method->send_request(entry->dev.get(), entry->net_proto, entry->net_address,
                                    entry->net_source);
}

}  // namespace

// A hit also moves the entry to the front, which is what keeps the eviction order right. The
// pointer is borrowed: no reference is taken, so it may dangle once the entry is dropped.
nbcache_entry* nbcache_lookup(network_device* dev, const frame_handler* net_proto, const void* net_address) {
  list_for_each(node, &nbcache_entries) {
    nbcache_entry* entry = entry_of(node);
    if (entry->dev.get() != dev || entry->net_proto != net_proto) continue;
    if (memcmp(entry->net_address, net_address, net_proto->address_length) != 0) continue;
    list_unlink(&entry->links);
    list_insert_front(&entry->links, &nbcache_entries);
    return entry;
  }
  return nullptr;
}

// Does not check for an existing entry, so look it up first. The timer is not running yet and the
// entry would pass for resolved with a zero link address; the caller must set the method and
// source and start the timer before using it.
nbcache_entry* nbcache_new_entry(network_device* dev, const frame_handler* net_proto,
                                 const void* net_address) {
  auto* entry = static_cast<nbcache_entry*>(malloc_zeroed(sizeof(nbcache_entry)));
  if (!entry) return nullptr;
  entry->refcnt.release = entry_free;
  entry->dev = refptr<network_device>(dev);
  entry->net_proto = net_proto;
  memcpy(entry->net_address, net_address, net_proto->address_length);
  entry->tx_queue.init();
  backoff_init(&entry->timer, entry_expired, &entry->refcnt);
  u64 rate = efi_tick_rate();
  // With a rate of 1000 the retry timeout stays between 125 and 3000 ticks.
  entry->timer.min_timeout = rate / 8;
  entry->timer.max_timeout = 3 * rate;
  list_insert_front(&entry->links, &nbcache_entries);
  return entry;
}

int nbcache_send(iochunk_handle chunk, network_device* dev, const frame_handler* net_proto,
                 const void* net_dest, const nbcache_method* method, const void* net_source,
                 const void* ll_source) {
  nbcache_entry* entry = nbcache_lookup(dev, net_proto, net_dest);
  if (!entry) {
    entry = nbcache_new_entry(dev, net_proto, net_dest);
    if (!entry) {
      ndev_account_send(dev, chunk.take(), no_memory);
      return no_memory;
    }
    entry->method = method;
    // For IPv4 the source points into the packet's own header, so it is copied before the packet
    // is queued or sent.
    memcpy(entry->net_source, net_source, net_proto->address_length);
    backoff_start(&entry->timer, 0);
  }
  if (!nbcache_is_resolved(entry)) {
    // Returning 0 here means accepted, not sent. A later failure reaches the device's accounting
    // and not this caller.
    entry->tx_queue.push(chunk.take());
    return 0;
  }
  return link_transmit(chunk.take(), dev, net_proto, entry->ll_address, ll_source);
}

// Creates nothing for an unknown address, so only neighbours that were asked for enter the cache.
int nbcache_learn(network_device* dev, const frame_handler* net_proto, const void* net_address,
                  const void* ll_address) {
  nbcache_entry* entry = nbcache_lookup(dev, net_proto, net_address);
  if (!entry) return unknown;
  nbcache_resolved(entry, ll_address);
  return 0;
}

// The address is stored before the timer stops, since stopping it is what declares the address
// valid. The queue goes last, and its packets are handed straight to the link in the order they
// arrived.
void nbcache_resolved(nbcache_entry* entry, const void* ll_address) {
  network_device* dev = entry->dev.get();
  memcpy(entry->ll_address, ll_address, dev->ll->link_address_length);
  backoff_stop(&entry->timer);
  // A transmit may end in anything that drops the entry (a flush, the
  // reclaimer), so the entry is held until the queue is empty.
  refptr<nbcache_entry> held(entry);
  entry->tx_queue.flush([entry, dev](iochunk_handle chunk) {
    (void)link_transmit(chunk.take(), dev, entry->net_proto, entry->ll_address, dev->link_address);
  });
}

// Unlinking comes first so that no lookup finds the entry while its packets are being failed. The
// flush still needs entry->dev, so the reference is dropped last; the caller must not touch the
// entry afterwards.
void nbcache_drop_entry(nbcache_entry* entry, int status) {
  list_unlink(&entry->links);
  backoff_stop(&entry->timer);
  entry->tx_queue.flush(
      [entry, status](iochunk_handle chunk) { ndev_account_send(entry->dev.get(), chunk.take(), status); });
  // The cache's reference.
  refcounter_drop(&entry->refcnt);
}

void nbcache_flush(network_device* dev) {
  if (ndev_is_open(dev)) return;
  // The safe walk fetches the next node in advance, because dropping an entry can free the current
  // one.
  list_for_each_safe(node, next, &nbcache_entries) {
    nbcache_entry* entry = entry_of(node);
    if (entry->dev.get() == dev) nbcache_drop_entry(entry, no_device);
  }
}

size_t nbcache_evict_oldest() {
  if (list_empty(&nbcache_entries)) return 0;
  // The list is circular, so the node before the head is the one least recently looked up.
  nbcache_drop_entry(entry_of(nbcache_entries.prev), evicted);
  return 1;
}

}  // namespace vesk
