// The resolver framework, the "NUMERIC" resolver and named sockets.
#include "net/protocols/resolv.h"

#include "core.h"

namespace vesk {

// The empty function is what runs when the peer has no handler for the report, so the address is
// then simply dropped.
void resolve_report(iface* end, const socket_address* address) {
  iface_send<&resolve_report>(end, [](iface*, const socket_address*) {}, address);
}

namespace {

constexpr int no_memory = error_code(errnum::enomem, errfile_resolv);

// A heap copy of a text; none when memory is short.
char* copy_text(const char* text) {
  size_t len = strlen(text);
  auto* copy = static_cast<char*>(malloc(len + 1));
  if (copy) memcpy(copy, text, len + 1);
  return copy;
}

// ---- The multiplexer ----

struct resolv_mux {
  refcounter refcnt;
  // Towards the requester; it answers nothing.
  iface parent;
  // Towards the current resolver.
  iface child;
  // The position in name_resolvers. It only moves forward, and resolve_next carries on from where
  // resolve_name stopped.
  const name_resolver* resolver;
  // The caller's template, handed unchanged to each resolver tried.
  socket_address sa;
  char* name;
};

void mux_free(refcounter* counter) {
  resolv_mux* mux = owner_at<resolv_mux>(counter, offsetof(resolv_mux, refcnt));
  free(mux->name);
  free(mux);
}

int resolve_try(resolv_mux* mux) { return mux->resolver->resolve(&mux->child, mux->name, &mux->sa); }

// Passes the address on but closes nothing. The resolver's own close, with 0, then reaches
// resolve_next and ends the request.
void mux_resolved(resolv_mux* mux, const socket_address* address) { resolve_report(&mux->parent, address); }

// Runs when the current resolver closes. With two resolvers, an error from the first starts the
// second: if that accepts, the requester notices nothing; if it refuses, its code closes the
// requester.
void resolve_next(resolv_mux* mux, int status) {
  // The child end must be free of the old resolver before another one attaches to it.
  iface_reset(&mux->child, status);
  if (status != 0) {
    const name_resolver* end = name_resolvers.end();
    // The increment comes first, to step past the resolver that has just failed.
    while (++mux->resolver < end) {
      status = resolve_try(mux);
      if (status == 0) return;
    }
  }
  // Reached with 0 after a finished lookup, or with the code of the last resolver when none is
  // left.
  iface_terminate(&mux->parent, status);
}

constexpr iface_op mux_child_ops[] = {
    iface_op_entry<&resolve_report, &mux_resolved>(),
    iface_op_entry<&iface_close, &resolve_next>(),
};
constexpr iface_desc mux_child_desc = iface_desc_of<resolv_mux>(offsetof(resolv_mux, child), mux_child_ops);
// A requester that gives up stops the resolver too, rather than leaving
// a lookup running to its time-out.
void mux_parent_closed(resolv_mux* mux, int status) {
  iface_terminate(&mux->child, status);
  iface_terminate(&mux->parent, status);
}

constexpr iface_op mux_parent_ops[] = {iface_op_entry<&iface_close, &mux_parent_closed>()};
constexpr iface_desc mux_parent_desc = iface_desc_of<resolv_mux>(offsetof(resolv_mux, parent), mux_parent_ops);

// ---- "NUMERIC" ----

struct numeric_resolv {
  // No release function is set, unlike for resolv_mux: this object owns no further memory.
  refcounter refcnt;
  iface resolv;
  bgproc process;
  socket_address sa;
  // The parse result, kept from resolve_numeric until the process runs.
  int rc;
};

// The report has to go before the close, which ends the link. A text that did not parse closes
// with its error and no report, which moves the multiplexer on to the next resolver.
void resolve_numeric_step(numeric_resolv* numeric) {
  if (numeric->rc == 0) resolve_report(&numeric->resolv, &numeric->sa);
  iface_terminate(&numeric->resolv, numeric->rc);
}

constexpr iface_desc numeric_resolv_desc = iface_desc_of<numeric_resolv>(offsetof(numeric_resolv, resolv));
constexpr bgproc_desc numeric_process_desc =
    bgproc_desc_of(numeric_resolv, process, resolve_numeric_step, bgproc_schedule::one_shot);

// ---- Named sockets ----

struct named_socket {
  refcounter refcnt;
  iface xfer;
  iface resolv;
  socket_kind semantics;
  socket_address local;
  bool has_local;
};

// Zero tells the user that nothing can be sent yet. tftp_send, for one, polls for this before it
// sends its request.
u64 named_socket_window(named_socket*) { return 0; }

void named_socket_close(named_socket* sock, int status) {
  iface_terminate(&sock->resolv, status);
  iface_terminate(&sock->xfer, status);
}

void named_socket_resolved(named_socket* sock, const socket_address* address) {
  // Muted while the user is reopened: the user's reset reaches only the
  // ignored close of this end.
  iface_mute(&sock->xfer);
  // A copy of its own, since the reported address belongs to the resolver; for "NUMERIC" it lies
  // inside numeric_resolv.
  socket_address peer = *address;
  int rc = transfer_redirect(&sock->xfer,
                             open_target::socket(sock->semantics, &peer, sock->has_local ? &sock->local : nullptr));
  // The user talks to the real socket now (or has been closed by the
  // failed reopen); either way this end lets go of it.
  if (rc == 0) iface_detach(&sock->xfer);
  // After a successful redirect the user's end is already detached, so this only closes the
  // resolver side, which mux_parent_closed passes on to the running resolver.
  named_socket_close(sock, rc);
}

constexpr iface_op named_xfer_ops[] = {
    iface_op_entry<&transfer_window, &named_socket_window>(),
    iface_op_entry<&iface_close, &named_socket_close>(),
};
constexpr iface_desc named_xfer_desc = iface_desc_of<named_socket>(offsetof(named_socket, xfer), named_xfer_ops);
constexpr iface_op named_resolv_ops[] = {
    iface_op_entry<&resolve_report, &named_socket_resolved>(),
    iface_op_entry<&iface_close, &named_socket_close>(),
};
constexpr iface_desc named_resolv_desc =
    iface_desc_of<named_socket>(offsetof(named_socket, resolv), named_resolv_ops);

}  // namespace

int resolve_name(iface* requester, const char* name, const socket_address* sa_template) {
  // With an empty table the loop below would leave rc at 0 and link the requester to a lookup that
  // never answers.
  if (name_resolvers.size() == 0) return error_code(errnum::enxio, errfile_resolv);
  auto* mux = static_cast<resolv_mux*>(malloc_zeroed(sizeof(resolv_mux)));
  if (!mux) return no_memory;
  mux->refcnt.release = mux_free;
  iface_init(&mux->parent, &mux_parent_desc, &mux->refcnt);
  iface_init(&mux->child, &mux_child_desc, &mux->refcnt);
  // Later resolvers are tried after this call has returned, when the caller's text may be gone.
  mux->name = copy_text(name);
  if (!mux->name) {
    refcounter_drop(&mux->refcnt);
    return no_memory;
  }
  if (sa_template) mux->sa = *sa_template;

  int rc = 0;
  // The loop variable is the multiplexer's own field, so the accepting resolver stays recorded for
  // resolve_next.
  for (mux->resolver = name_resolvers.begin(); mux->resolver < name_resolvers.end(); mux->resolver++) {
    rc = resolve_try(mux);
    if (rc == 0) break;
    iface_reset(&mux->child, rc);
  }
  // The requester is linked only once a resolver has accepted; otherwise it learns of the failure
  // from the return value alone.
  if (rc == 0) iface_attach_both(&mux->parent, requester);
  refcounter_drop(&mux->refcnt);
  return rc;
}

int resolve_numeric(iface* resolv, const char* name, const socket_address* sa_template) {
  auto* numeric = static_cast<numeric_resolv*>(malloc_zeroed(sizeof(numeric_resolv)));
  if (!numeric) return no_memory;
  iface_init(&numeric->resolv, &numeric_resolv_desc, &numeric->refcnt);
  bgproc_init(&numeric->process, &numeric_process_desc, &numeric->refcnt);
  if (sa_template) numeric->sa = *sa_template;
  // Parsed over the copy of the template, which brings the port. A failure is not returned here
  // but delivered later as the closing status.
  numeric->rc = sockaddr_parse(name, &numeric->sa);
  // The answer waits for the process because resolve_name links the requester only after this
  // function returns; a report sent at once would reach nobody.
  bgproc_add(&numeric->process);
  iface_attach_both(&numeric->resolv, resolv);
  refcounter_drop(&numeric->refcnt);
  return 0;
}

int named_socket_open(iface* user, socket_kind semantics, const socket_address* peer_template, const char* host,
                      const socket_address* local) {
  auto* sock = static_cast<named_socket*>(malloc_zeroed(sizeof(named_socket)));
  if (!sock) return no_memory;
  iface_init(&sock->xfer, &named_xfer_desc, &sock->refcnt);
  iface_init(&sock->resolv, &named_resolv_desc, &sock->refcnt);
  sock->semantics = semantics;
  // Copied because the local address is needed only once the name is resolved. The flag tells "no
  // local address" apart from an all-zero one.
  if (local) {
    sock->local = *local;
    sock->has_local = true;
  }
  int rc = resolve_name(&sock->resolv, host, peer_template);
  if (rc == 0) iface_attach_both(&sock->xfer, user);
  refcounter_drop(&sock->refcnt);
  return rc;
}

// The caller supplies the code for a missing host, so that the error names the udp or tcp opener
// rather than this shared part.
int named_uri_open(iface* xfer, uri_parts* uri, socket_kind semantics, int no_host) {
  if (!uri->host) return no_host;
  socket_address peer{};
  peer.port = be16::from_host(static_cast<u16>(uri_port_or(uri, 0)));
  return named_socket_open(xfer, semantics, &peer, uri->host, nullptr);
}

int udp_uri_open(iface* xfer, uri_parts* uri) {
  return named_uri_open(xfer, uri, socket_kind::datagram, error_code(errnum::einval, errfile_udp));
}

int tcp_uri_open(iface* xfer, uri_parts* uri) {
  return named_uri_open(xfer, uri, socket_kind::stream, error_code(errnum::einval, errfile_tcp));
}

}  // namespace vesk
