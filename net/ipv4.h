// IPv4: routes from the device settings, datagram send and receive, and
// the address helpers the other layers share.
#pragma once

#include "core.h"

namespace vesk {

struct network_device;
struct socket_address;
struct transport_protocol;
struct transport_network;

constexpr size_t ipv4_header_length = 20;

// One per device that has an address.
struct ipv4_route {
  list_node links;
  // The route keeps its device alive; reset before the route is freed.
  refptr<network_device> dev;
  in_addr address;
  in_addr netmask;
  // 0 = none.
  in_addr gateway;
};

// Routes without a gateway first, then those with one; each group in
// device registration order.
extern constinit list_node ipv4_routes;

extern const transport_network ipv4_network;

// The IPv4 settings change hook: rebuilds the routes from every device's
// "ip", "netmask" and "gateway".
[[nodiscard]] int ipv4_rebuild_routes();
// The route for a destination (a gateway route replaces the destination
// by the gateway); none without one.
[[nodiscard]] ipv4_route* ipv4_route_lookup(u16 scope, in_addr* dest);
[[nodiscard]] network_device* ipv4_route_device(socket_address* dest);
// Consumes the buffer, which holds the transport segment with room in
// front for the IP and link headers.
[[nodiscard]] int ipv4_send(iochunk_handle chunk, const transport_protocol* tproto, socket_address* source,
              socket_address* dest, network_device* dev, u8* csum_field);
// The checksum of the pseudo-header of the datagram the buffer starts
// with, continued from `partial`.
u16 ipv4_pseudo_header_sum(const iochunk* chunk, u16 partial);
// 0 when a route of the device has the address.
[[nodiscard]] int ipv4_owns_address(network_device* dev, const void* address);
bool ipv4_device_has_address(network_device* dev);
// The heap reclaimer: drops the oldest partly reassembled datagram and
// returns the bytes it held.
size_t ipv4_discard_fragments();
// Prints the routes of the device, one line each.
void ipv4_route_print(network_device* dev);

const char* ipv4_sockaddr_text(const socket_address* address);
[[nodiscard]] int ipv4_sockaddr_parse(const char* text, socket_address* address);
const char* ipv4_address_text(const void* address);

inline bool ipv4_is_multicast(in_addr address) { return address.s_addr.host() >> 28 == 0xe; }

}  // namespace vesk
