// UDP connections: bound to a local and a peer socket address, joined to
// their user by a data-transfer interface.
#pragma once

#include "core.h"

namespace vesk {

struct network_device;
struct uri_parts;
struct transfer_meta;

constexpr size_t udp_header_length = 8;
// Room that a datagram's buffer keeps for the UDP, IP and link headers.
constexpr size_t udp_max_headroom = 104;

struct udp_conn {
  // No free routine: the block is freed when the last reference goes.
  refcounter refcnt;
  // In udp_conns, newest first.
  list_node links;
  iface xfer;
  socket_address local;
  socket_address peer;
};

extern constinit list_node udp_conns;

[[nodiscard]] int udp_make_conn(iface* xfer, socket_address* peer, socket_address* local, bool catchall);
// The datagram socket factory's open.
[[nodiscard]] int udp_socket_open(iface* xfer, socket_address* peer, socket_address* local);
// A connection that takes every datagram that no later connection takes.
[[nodiscard]] int udp_open_catchall(iface* xfer);
// The port (host order) when no connection is bound to it, else an error.
int udp_port_unused(int port);
// The "udp" URI opener opens by name: net/protocols/resolv.h.

// The connection's data-transfer operations.
[[nodiscard]] iochunk_handle udp_buffer_alloc(udp_conn* conn, u64 length);
[[nodiscard]] int udp_send_datagram(udp_conn* conn, iochunk_handle chunk, const transfer_meta* meta);
void udp_conn_close(udp_conn* conn, int status);

[[nodiscard]] int udp_receive(iochunk_handle chunk, network_device* dev, socket_address* source, socket_address* dest,
                u16 pshdr_csum);

}  // namespace vesk
