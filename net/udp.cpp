// UDP.
#include "net/udp.h"

#include "core.h"
#include "net/checksum.h"
#include "net/transport.h"

namespace vesk {

// Keeps UDP connections on one list and moves datagrams between their users and the IP layer.
// Opening binds a port and links the connection in; from then on udp_receive finds it by
// destination address and port and hands the payload to its interface. In the other direction, the
// user allocates a buffer with headroom, fills it and delivers it, and udp_send_datagram puts the
// header in that headroom. List membership also marks a connection as open.
constinit list_node udp_conns = list_self(udp_conns);

namespace {

enum : size_t { udp_source_port = 0, udp_dest_port = 2, udp_length = 4, udp_checksum = 6 };

constexpr int malformed = error_code(errnum::einval, errfile_udp);

constexpr iface_op udp_xfer_ops[] = {
    iface_op_entry<&transfer_deliver, &udp_send_datagram>(),
    iface_op_entry<&transfer_alloc_chunk, &udp_buffer_alloc>(),
    iface_op_entry<&iface_close, &udp_conn_close>(),
};
constexpr iface_desc udp_xfer_desc = iface_desc_of<udp_conn>(offsetof(udp_conn, xfer), udp_xfer_ops);

bool area_is_zero(const socket_address* address) {
  for (u8 byte : address->address)
    if (byte) return false;
  return true;
}

// Each part of the local address can be a wildcard: family `any`, port 0 or an all-zero address.
// Otherwise the whole address area is compared, including bytes that a short address leaves
// unused.
bool conn_takes(const udp_conn* conn, const socket_address* dest) {
  const socket_address& local = conn->local;
  if (local.family != dest->family && local.family != socket_family::any) return false;
  if (local.port != dest->port && local.port != be16{}) return false;
  return area_is_zero(&local) || memcmp(local.address, dest->address, sizeof(local.address)) == 0;
}

udp_conn* conn_for(const socket_address* dest) {
  list_for_each(node, &udp_conns) {
    udp_conn* conn = list_entry(node, udp_conn, links);
    if (conn_takes(conn, dest)) return conn;
  }
  return nullptr;
}

}  // namespace

int udp_make_conn(iface* xfer, socket_address* peer, socket_address* local, bool catchall) {
  auto* conn = static_cast<udp_conn*>(malloc_zeroed(sizeof(udp_conn)));
  if (!conn) return error_code(errnum::enomem, errfile_udp);
  iface_init(&conn->xfer, &udp_xfer_desc, &conn->refcnt);
  if (peer) conn->peer = *peer;
  if (local) conn->local = *local;
  if (!catchall) {
    int port = transport_bind_port(local, udp_port_unused);
    if (port < 0) {
      // Nothing refers to the block yet, neither the list nor the user's interface, so a plain
      // free is enough here.
      free(conn);
      return port;
    }
    conn->local.port = be16::from_host(static_cast<u16>(port));
  }
  iface_attach_both(&conn->xfer, xfer);
  list_insert_front(&conn->links, &udp_conns);
  return 0;
}

int udp_socket_open(iface* xfer, socket_address* peer, socket_address* local) {
  return udp_make_conn(xfer, peer, local, false);
}

int udp_open_catchall(iface* xfer) { return udp_make_conn(xfer, nullptr, nullptr, true); }

// A catch-all connection has local port 0 and therefore blocks no real port.
int udp_port_unused(int port) {
  be16 wanted = be16::from_host(static_cast<u16>(port));
  list_for_each(node, &udp_conns) {
    if (list_entry(node, udp_conn, links)->local.port == wanted)
      return error_code(errnum::eaddrinuse, errfile_udp);
  }
  return port;
}

iochunk_handle udp_buffer_alloc(udp_conn*, u64 length) {
  // Without this test the sum could wrap: a length of 2^64 - 100 plus 104 would ask for only 4
  // bytes.
  if (length > ~u64{0} - udp_max_headroom) return iochunk_handle();
  iochunk_handle chunk = iochunk_new(static_cast<size_t>(length + udp_max_headroom));
  if (chunk) iochunk_reserve(chunk.get(), udp_max_headroom);
  return chunk;
}

int udp_send_datagram(udp_conn* conn, iochunk_handle chunk, const transfer_meta* meta) {
  if (int rc = iochunk_check_headroom(chunk.get(), udp_max_headroom)) return rc;
  // Addresses in `meta` override the connection's own for this datagram only, each independently
  // of the other.
  socket_address* source = meta && meta->source ? meta->source : &conn->local;
  socket_address* dest = meta && meta->destination ? meta->destination : &conn->peer;
  network_device* dev = meta ? meta->netdev : nullptr;

  u8* header = static_cast<u8*>(iochunk_push(chunk.get(), udp_header_length));
  size_t len = iochunk_len(chunk.get());
  source->port.store(header + udp_source_port);
  dest->port.store(header + udp_dest_port);
  store_be16(header + udp_length, static_cast<u16>(len));
  // The checksum covers its own field, so the field has to be zero while the sum is taken. The
  // pseudo-header is still missing from the result; the IP layer adds it through the pointer
  // passed below.
  checksum_field_store(header + udp_checksum, 0);
  checksum_field_store(header + udp_checksum, transport_checksum(header, len));
  return transport_send(chunk.take(), &udp_transport, source, dest, dev, header + udp_checksum);
}

void udp_conn_close(udp_conn* conn, int status) {
  // Closed from both ends at once: the list's reference goes only once.
  if (!list_is_linked(&conn->links)) return;
  iface_terminate(&conn->xfer, status);
  list_unlink(&conn->links);
  // Dropping the reference may free the connection, so it comes last.
  refcounter_drop(&conn->refcnt);
}

int udp_receive(iochunk_handle chunk, network_device*, socket_address* source, socket_address* dest,
                u16 pshdr_csum) {
  size_t len = iochunk_len(chunk.get());
  if (len < udp_header_length) return malformed;
  const u8* header = chunk->data;
  size_t ulen = load_be16(header + udp_length);
  if (ulen < udp_header_length || ulen > len) return malformed;
  // A checksum field of 0 means that the sender computed none, so there is nothing to verify.
  if (checksum_field_load(header + udp_checksum) != 0 &&
      ip_checksum_continue(pshdr_csum, header, ulen) != 0)
    return malformed;

  // The ports go into the caller's addresses before the lookup, because conn_for matches on the
  // destination port and the user receives both addresses in `meta`.
  source->port = be16::load(header + udp_source_port);
  dest->port = be16::load(header + udp_dest_port);
  udp_conn* conn = conn_for(dest);
  // Bytes beyond the UDP length are padding from below. For 26 bytes with a UDP length of 12, 14
  // come off the tail and the header 8 off the front, leaving 4 bytes of data.
  iochunk_unput(chunk.get(), len - ulen);
  iochunk_pull(chunk.get(), udp_header_length);
  if (!conn) return error_code(errnum::enotconn, errfile_udp);

  transfer_meta meta{};
  meta.source = source;
  meta.destination = dest;
  return transfer_deliver(&conn->xfer, chunk.take(), &meta);
}

constinit const transport_protocol udp_transport = {
    .name = "UDP",
    .receive = udp_receive,
    .zero_csum = 0xffff,
    .protocol = 17,
};

}  // namespace vesk
