// The neighbour cache: the link address of each next hop, learned by a
// resolution method (ARP), with the packets that wait for it.
#pragma once

#include "core.h"

namespace vesk {

struct network_device;
struct frame_handler;

constexpr size_t nbcache_net_address_size = 16;
constexpr size_t nbcache_link_address_size = 20;

// How a neighbour's link address is asked for.
struct nbcache_method {
  const char* name;
  int (*send_request)(network_device* dev, const frame_handler* net_proto, const void* target,
                      const void* source);
};

// Allocated zero-filled and never constructed; the free routine resets
// the holders below before it frees the entry.
struct nbcache_entry {
  // The free routine drops the device reference and frees the entry.
  refcounter refcnt;
  // In the cache, most recently used first.
  list_node links;
  refptr<network_device> dev;
  const frame_handler* net_proto;
  u8 net_address[nbcache_net_address_size];
  // Valid once resolved.
  u8 ll_address[nbcache_link_address_size];
  const nbcache_method* method;
  // Where requests are sent from.
  u8 net_source[nbcache_net_address_size];
  // Running while the entry is unresolved.
  backoff_timer timer;
  // Packets waiting for the resolution, oldest first.
  iochunk_queue tx_queue;
};

// The cache, most recently used first.
extern constinit list_node nbcache_entries;

inline bool nbcache_is_resolved(const nbcache_entry* entry) { return !entry->timer.running; }

// Sends a network packet to a neighbour, resolving it first when needed.
// The packet belongs to the cache from the call on, in every case.
[[nodiscard]] int nbcache_send(iochunk_handle chunk, network_device* dev, const frame_handler* net_proto,
                 const void* net_dest, const nbcache_method* method, const void* net_source,
                 const void* ll_source);
// Completes or refreshes the entry of an address that already has one.
[[nodiscard]] int nbcache_learn(network_device* dev, const frame_handler* net_proto, const void* net_address,
                  const void* ll_address);
[[nodiscard]] nbcache_entry* nbcache_lookup(network_device* dev, const frame_handler* net_proto, const void* net_address);
[[nodiscard]] nbcache_entry* nbcache_new_entry(network_device* dev, const frame_handler* net_proto,
                                 const void* net_address);
void nbcache_resolved(nbcache_entry* entry, const void* ll_address);
void nbcache_drop_entry(nbcache_entry* entry, int status);
// The "Neighbour" device hook: forgets a device that is no longer open.
void nbcache_flush(network_device* dev);
// A heap reclaimer: drops the least recently used entry.
size_t nbcache_evict_oldest();

}  // namespace vesk
