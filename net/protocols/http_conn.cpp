// The HTTP connection pool: keep-alive connections wait ten seconds for
// the next transaction to the same scheme, host and port.
#include "core.h"
#include "net/protocols/http.h"
#include "net/protocols/resolv.h"

namespace vesk {

// Idle connections of all schemes share this list. conn_release parks them here, and
// http_conn_open searches it by kind, host and port and takes a match out.
constinit list_node http_pool_list = list_self(http_pool_list);

namespace {

// Seconds an idle connection stays in the pool.
constexpr u64 idle_seconds = 10;

// One connection, joining a socket to at most one transaction at a time. While it is parked, the
// txn end is unlinked and only the socket stays open.
struct http_conn {
  refcounter refcnt;
  uri_parts* uri;  // held
  const http_uri_kind* kind;
  // Towards the stream socket.
  iface socket;
  // Towards the transaction using the connection, if any.
  iface txn;
  connpool_entry pool;
};

void conn_free(refcounter* counter) {
  auto* conn = owner_at<http_conn>(counter, offsetof(http_conn, refcnt));
  // Gives back the reference http_conn_open took with uri_ref.
  uri_unref(conn->uri);
  free(conn);
}

int conn_deliver_up(http_conn* conn, iochunk_handle chunk, const transfer_meta* meta) {
  return transfer_deliver(&conn->txn, chunk.take(), meta);
}

void conn_close(http_conn* conn, int status) {
  // The socket's link may be the last reference: held until both ends
  // are down.
  refcounter_take(&conn->refcnt);
  // Leaves the pool before the ends go down, so that http_conn_open cannot find a connection that
  // is closing.
  connpool_take(&conn->pool);
  iface_terminate(&conn->socket, status);
  iface_terminate(&conn->txn, status);
  refcounter_drop(&conn->refcnt);
}

// Only sets a flag; conn_release reads it when the transaction closes its end.
void conn_set_reusable(http_conn* conn) { conn->pool.flags |= connpool_reusable; }

void conn_release(http_conn* conn, int status) {
  // A transaction that failed, or that never offered reuse, takes the socket down with it.
  if (status != 0 || !(conn->pool.flags & connpool_reusable)) {
    conn_close(conn, status);
    return;
  }
  // Unlinks the finished transaction first, so that the next one can attach to the same end. The
  // pool time is given in ticks, hence the multiplication.
  iface_reset(&conn->txn, 0);
  connpool_park(&conn->pool, &http_pool_list, idle_seconds * efi_tick_rate());
}

void conn_expired(connpool_entry* entry) {
  conn_close(owner_at<http_conn>(entry, offsetof(http_conn, pool)), 0);
}

constexpr iface_op socket_ops[] = {
    iface_op_entry<&transfer_deliver, &conn_deliver_up>(),
    iface_op_entry<&iface_close, &conn_close>(),
};
constexpr iface_op txn_ops[] = {
    iface_op_entry<&connpool_offer_reuse, &conn_set_reusable>(),
    iface_op_entry<&iface_close, &conn_release>(),
};
constexpr size_t socket_at = offsetof(http_conn, socket);
constexpr size_t txn_at = offsetof(http_conn, txn);
constexpr iface_desc socket_desc = iface_desc_of<http_conn>(socket_at, socket_ops, iface_passthru(socket_at, txn_at));
constexpr iface_desc txn_desc = iface_desc_of<http_conn>(txn_at, txn_ops, iface_passthru(txn_at, socket_at));

// Matches the exact spelling. An unknown or absent scheme gives null, which http_conn_open turns
// into enotsup.
const http_uri_kind* kind_of(const char* scheme) {
  if (!scheme) return nullptr;
  for (const http_uri_kind& kind : http_uri_kinds)
    if (strcmp(kind.scheme, scheme) == 0) return &kind;
  return nullptr;
}

// A stream socket to the host by name: resolved first, then opened
// through the socket factories.
int open_socket(http_conn* conn, const char* host, u32 port) {
  socket_address peer{};
  // The cast loses nothing, since http_conn_open refuses ports above 0xffff.
  peer.port = be16::from_host(static_cast<u16>(port));
  return named_socket_open(&conn->socket, socket_kind::stream, &peer, host, nullptr);
}

}  // namespace

int http_conn_open(iface* xfer, uri_parts* uri) {
  const http_uri_kind* kind = kind_of(uri->scheme);
  if (!kind) return error_code(errnum::enotsup, errfile_http_connpool);
  if (!uri->host || !*uri->host) return error_code(errnum::einval, errfile_http_connpool);
  // The default port is filled in before comparing, so a URI that spells out the default port can
  // share a connection with one that leaves it out.
  u32 port = uri_port_or(uri, kind->default_port);
  if (port > 0xffff) return error_code(errnum::einval, errfile_http_connpool, 1);

  list_for_each(node, &http_pool_list) {
    // The list node lies inside the pool entry, which lies inside the connection, so both offsets
    // are added to get back to the owner.
    http_conn* idle = owner_at<http_conn>(node, offsetof(http_conn, pool) + offsetof(connpool_entry, links));
    if (idle->kind != kind || strcmp(idle->uri->host, uri->host) != 0) continue;
    if (uri_port_or(idle->uri, kind->default_port) != port) continue;
    // Unlinking the node does not disturb the walk, because the function returns right after it.
    connpool_take(&idle->pool);
    iface_attach_both(&idle->txn, xfer);
    return 0;
  }

  auto* conn = static_cast<http_conn*>(malloc_zeroed(sizeof(http_conn)));
  if (!conn) return error_code(errnum::enomem, errfile_http_connpool);
  conn->refcnt.release = conn_free;
  iface_init(&conn->socket, &socket_desc, &conn->refcnt);
  iface_init(&conn->txn, &txn_desc, &conn->refcnt);
  connpool_init(&conn->pool, conn_expired, &conn->refcnt);
  conn->uri = uri_ref(uri);
  conn->kind = kind;
  int rc = open_socket(conn, uri->host, port);
  if (rc == 0) {
    // The caller is linked only on success. A failed open is told by the return value alone and
    // not also by a close.
    iface_attach_both(&conn->txn, xfer);
  } else {
    conn_close(conn, rc);
  }
  // Drops the creator's own reference; from here the links keep the connection alive.
  refcounter_drop(&conn->refcnt);
  return rc;
}

}  // namespace vesk
