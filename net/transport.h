// The transport glue: between the IP layer and the transport protocols,
// independent of the address family.
#pragma once

#include "core.h"

namespace vesk {

struct network_device;
struct socket_address;
struct frame_handler;

// A protocol carried in IP datagrams.
struct transport_protocol {
  const char* name;
  // Owns the payload (data at the transport header) whatever the result.
  // `pshdr_csum` is the pseudo-header checksum for the segment.
  int (*receive)(iochunk_handle chunk, network_device* dev, socket_address* source,
                 socket_address* dest, u16 pshdr_csum);
  // Sent in place of a computed checksum of 0.
  u16 zero_csum;
  u8 protocol;
};

// tables/transports.cpp.
extern constinit table<const transport_protocol*> transport_protocols;

extern const transport_protocol udp_transport;
extern const transport_protocol icmpv4_transport;

// An IP layer as the transports see it.
struct transport_network {
  const char* name;
  socket_family family;
  u8 header_length;
  const frame_handler* net_proto;
  // Consumes the buffer. `csum_field`, when given, points at the
  // transport's checksum over its own header and data, which the IP layer
  // completes with the pseudo-header.
  int (*send)(iochunk_handle chunk, const transport_protocol* tproto, socket_address* source,
              socket_address* dest, network_device* dev, u8* csum_field);
  // The device that a destination routes through; none without a route.
  network_device* (*route_device)(socket_address* dest);
};

// tables/transport_networks.cpp.
extern constinit table<const transport_network*> transport_networks;

// The first transport of that protocol number receives the buffer.
[[nodiscard]] int transport_receive(iochunk_handle chunk, network_device* dev, u8 protocol, socket_address* source,
                      socket_address* dest, u16 pshdr_csum);
[[nodiscard]] const transport_network* transport_find_network(socket_family family);
// Sends through the IP layer of the destination's family; consumes the
// buffer.
[[nodiscard]] int transport_send(iochunk_handle chunk, const transport_protocol* tproto, socket_address* source,
                   socket_address* dest, network_device* dev, u8* csum_field);
// The largest transport segment that the route to the destination
// carries in one frame; 0 when there is no route.
size_t transport_path_mtu(socket_address* dest);
// A random number for values that peers must not guess (initial sequence
// numbers, ephemeral ports): from the system random bit generator once it
// has started, from the plain generator before that.
u32 transport_random();
// Picks a local port (host order) with `available`, which answers the
// port or an error; returns the port or an error.
[[nodiscard]] int transport_bind_port(socket_address* local, int (*available)(int port));

}  // namespace vesk
