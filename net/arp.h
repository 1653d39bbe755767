// ARP: resolution of IPv4 next hops, and answers for our own addresses.
#pragma once

#include "core.h"
#include "net/neighbour.h"

namespace vesk {

struct network_device;
struct frame_handler;

// Tells whether an address of a network protocol is configured on a
// device (tables/arp_owners.cpp).
struct arp_owner_check {
  const frame_handler* net_proto;
  // 0 when the address is configured on the device.
  int (*owns)(network_device* dev, const void* net_address);
};
extern constinit table<arp_owner_check> arp_owner_checks;

extern const nbcache_method arp_method;

[[nodiscard]] int arp_send_request(network_device* dev, const frame_handler* net_proto, const void* target,
                     const void* source);
const char* arp_protocol_text(const void* net_address);

}  // namespace vesk
