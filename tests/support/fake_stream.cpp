// The fake stream socket.
#include "support/fake_stream.h"

#include <cstring>

#include "core/backoff.h"
#include "core/bgproc.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/iface.h"
#include "core/xfer.h"
#include "support/fake_platform.h"

namespace vesk::test {

namespace {

// The one world behind all fake sockets; `fake_stream_install` resets it on construction and
// destruction.
stream_world world;

struct stream_socket {
  refcounter refcnt;
  iface xfer;
  bgproc process;
  // An index, not a pointer: opening another socket grows `world.sockets` and may move the logs.
  size_t index;
};

// Searches all received text again each time, so a blank line split over two deliveries is still
// found. `request_ms` holds one entry per head already handled: with two heads and one entry, the
// loop runs once.
void take_requests(stream_log& log) {
  size_t heads = 0;
  for (size_t at = log.received.find("\r\n\r\n"); at != std::string::npos;
       at = log.received.find("\r\n\r\n", at + 4))
    heads++;
  while (log.request_ms.size() < heads) {
    log.request_ms.push_back(now_ms());
    // A head without a scripted reply is still timed, but gets no answer.
    if (world.replies.empty()) continue;
    log.pending += world.replies.front().bytes;
    log.close_pending = log.close_pending || world.replies.front().close_after;
    log.piece = 0;
    world.replies.pop_front();
  }
}

int socket_deliver(stream_socket* s, iochunk_handle chunk, const transfer_meta*) {
  stream_log& log = world.sockets[s->index];
  log.received.append(reinterpret_cast<const char*>(chunk->data), iochunk_len(chunk.get()));
  take_requests(log);
  return 0;
}

// The window stays 0 until the first `socket_step` connects, which then announces the change.
u64 socket_window(stream_socket* s) { return world.sockets[s->index].connected ? 65536 : 0; }

void socket_shut(stream_socket* s, int status) {
  stream_log& log = world.sockets[s->index];
  if (!log.open) return;
  // Cleared before the interface is terminated, so a close that comes back from there ends at the
  // check above.
  log.open = false;
  log.close_status = status;
  bgproc_remove(&s->process);
  iface_terminate(&s->xfer, status);
}

void socket_close(stream_socket* s, int status) {
  // Must come before `socket_shut`, which clears `open`.
  world.sockets[s->index].closed_by_client = world.sockets[s->index].open;
  socket_shut(s, status);
}

// Does one thing per step: connect, deliver one piece, or close. The close thus waits until
// `pending` is empty.
void socket_step(stream_socket* s) {
  stream_log& log = world.sockets[s->index];
  if (!log.connected) {
    log.connected = true;
    transfer_window_changed(&s->xfer);
    return;
  }
  if (!log.pending.empty()) {
    // With sizes {3, 1} a 6-byte reply goes out as 3, 1, 1, 1. The list needs at least one entry;
    // a size of 0 sends all that is left.
    size_t n = world.pieces[log.piece < world.pieces.size() ? log.piece : world.pieces.size() - 1];
    log.piece++;
    if (n == 0 || n > log.pending.size()) n = log.pending.size();
    std::string piece = log.pending.substr(0, n);
    // Taken out before the delivery, and `log` is not used after it: the receiver may send a new
    // request, which appends to `pending`, or open a socket, which may move the log.
    log.pending.erase(0, n);
    (void)transfer_deliver_copy(&s->xfer, piece.data(), piece.size());
    return;
  }
  if (log.close_pending) socket_shut(s, 0);
}

constexpr iface_op socket_ops[] = {
    iface_op_entry<&transfer_deliver, &socket_deliver>(),
    iface_op_entry<&transfer_window, &socket_window>(),
    iface_op_entry<&iface_close, &socket_close>(),
};
constexpr iface_desc socket_desc = iface_desc_of<stream_socket>(offsetof(stream_socket, xfer), socket_ops);
constexpr bgproc_desc socket_process = bgproc_desc_of(stream_socket, process, socket_step, bgproc_schedule::permanent);

constexpr socket_factory fake_factories[] = {
    {socket_kind::stream, socket_family::ipv4, fake_stream_open},
    {socket_kind::stream, socket_family::ipv6, fake_stream_open},
};

}  // namespace

stream_world& fake_stream() { return world; }

int fake_stream_open(iface* xfer, socket_address* peer, socket_address*) {
  auto* s = static_cast<stream_socket*>(malloc_zeroed(sizeof(stream_socket)));
  if (!s) return error_code(errnum::enomem, errfile_tcp);
  // The size before `push_back` is the index of the log added below.
  s->index = world.sockets.size();
  stream_log log;
  log.peer = sockaddr_format(peer);
  log.port = peer->port.host();
  world.sockets.push_back(log);
  iface_init(&s->xfer, &socket_desc, &s->refcnt);
  bgproc_init(&s->process, &socket_process, &s->refcnt);
  iface_attach_both(&s->xfer, xfer);
  bgproc_add(&s->process);
  refcounter_drop(&s->refcnt);
  return 0;
}

fake_stream_install::fake_stream_install() : override_(socket_factories, fake_factories) {
  world = stream_world{};
}
fake_stream_install::~fake_stream_install() { world = stream_world{}; }

// Moves the clock by one millisecond per call, which makes the limit of `run_stream_until` a count
// of virtual milliseconds.
void stream_pass() {
  bgproc_run_next();
  backoff_expire_one();
  advance_ms(1);
}

}  // namespace vesk::test
