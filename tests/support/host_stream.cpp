// The kernel-socket stream.
#include "support/host_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/backoff.h"
#include "core/bgproc.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/iface.h"
#include "core/socket_address.h"
#include "core/xfer.h"
#include "support/fake_platform.h"

namespace vesk::test {

namespace {

// Shared by all sockets and zeroed by each host_stream_install, so counts cover one installation.
host_stream_stats stats;
std::string netns_name;

// The interface and the process share one reference count. An fd of -1 marks a socket already
// shut, and connected stays 0 until the kernel reports the connect finished.
struct host_socket {
  refcounter refcnt;
  iface xfer;
  bgproc process;
  int fd;
  u32 connected;
};

// Every ending comes through here, and the fd test makes a second call harmless. The fd becomes -1
// before the interface is terminated, so a close that comes back during termination finds nothing
// left to do.
void shut(host_socket* s, int status) {
  if (s->fd < 0) return;
  close(s->fd);
  s->fd = -1;
  stats.open_now--;
  bgproc_remove(&s->process);
  iface_terminate(&s->xfer, status);
}

// Sends the whole chunk before returning, so a full kernel buffer blocks the caller, in waits of
// up to 100 ms each. On a socket already shut the loop is skipped, the data is dropped and the
// result is 0.
int socket_deliver(host_socket* s, iochunk_handle chunk, const transfer_meta*) {
  const u8* data = chunk->data;
  size_t left = iochunk_len(chunk.get());
  while (left && s->fd >= 0) {
    // MSG_NOSIGNAL turns a write to a broken connection into an error return; otherwise SIGPIPE
    // could end the test process.
    ssize_t n = send(s->fd, data, left, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      left -= static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p = {s->fd, POLLOUT, 0};
      poll(&p, 1, 100);
    } else {
      return error_code(errnum::epipe, errfile_tcp);
    }
  }
  return 0;
}

// A window of 0 holds the sender back until the connect completes, and again once the socket is
// shut.
u64 socket_window(host_socket* s) { return s->connected && s->fd >= 0 ? 256 * 1024 : 0; }

void socket_close(host_socket* s, int status) {
  // Counted before shut, which clears the fd; a socket the peer ended earlier is not counted here
  // again.
  if (s->fd >= 0) stats.closed_by_us++;
  shut(s, status);
}

// Each pass either checks the pending connect or does one read, and neither blocks. Writability
// only says that the connect ended, so SO_ERROR tells success from refusal.
void socket_step(host_socket* s) {
  if (!s->connected) {
    pollfd p = {s->fd, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0) return;
    int error = 0;
    socklen_t length = sizeof(error);
    getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error) {
      shut(s, error_code(errnum::econnrefused, errfile_tcp));
      return;
    }
    s->connected = 1;
    // The window has just gone from 0 to 256 KiB, and the other end must hear of it to start
    // sending.
    transfer_window_changed(&s->xfer);
    return;
  }
  static u8 buffer[65536];
  ssize_t n = recv(s->fd, buffer, sizeof(buffer), 0);
  if (n > 0) {
    (void)transfer_deliver_copy(&s->xfer, buffer, static_cast<u64>(n));
  } else if (n == 0) {
    // A read of 0 bytes is the peer's orderly close, passed on as status 0, unlike a reset.
    stats.closed_by_peer++;
    shut(s, 0);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    shut(s, error_code(errnum::econnreset, errfile_tcp));
  }
}

constexpr iface_op socket_ops[] = {
    iface_op_entry<&transfer_deliver, &socket_deliver>(),
    iface_op_entry<&transfer_window, &socket_window>(),
    iface_op_entry<&iface_close, &socket_close>(),
};
constexpr iface_desc socket_desc = iface_desc_of<host_socket>(offsetof(host_socket, xfer), socket_ops);
constexpr bgproc_desc socket_process =
    bgproc_desc_of(host_socket, process, socket_step, bgproc_schedule::permanent);

constexpr socket_factory host_factories[] = {
    {socket_kind::stream, socket_family::ipv4, host_stream_open},
};

// A socket made inside the namespace; it stays there after we return.
int socket_in_namespace() {
  // The current namespace is opened first, as the way back: setns moves the calling thread, and
  // without the return its later sockets would land in the test's namespace too. If a step before
  // socket fails, fd stays -1.
  int self = open("/proc/self/ns/net", O_RDONLY);
  int target = open(("/var/run/netns/" + netns_name).c_str(), O_RDONLY);
  int fd = -1;
  if (self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    setns(self, CLONE_NEWNET);
  }
  if (self >= 0) close(self);
  if (target >= 0) close(target);
  return fd;
}

}  // namespace

host_stream_stats& host_streams() { return stats; }

int host_stream_open(iface* xfer, socket_address* peer, socket_address*) {
  int fd = socket_in_namespace();
  if (fd < 0) return error_code(errnum::enfile, errfile_tcp);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(peer->port.host());
  std::memcpy(&to.sin_addr, peer->address, 4);
  // EINPROGRESS is the usual answer from a non-blocking socket; socket_step finishes the connect
  // later.
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) {
    close(fd);
    return error_code(errnum::econnrefused, errfile_tcp);
  }
  auto* s = static_cast<host_socket*>(malloc_zeroed(sizeof(host_socket)));
  if (!s) {
    close(fd);
    return error_code(errnum::enomem, errfile_tcp);
  }
  s->fd = fd;
  stats.opened++;
  stats.open_now++;
  iface_init(&s->xfer, &socket_desc, &s->refcnt);
  bgproc_init(&s->process, &socket_process, &s->refcnt);
  iface_attach_both(&s->xfer, xfer);
  bgproc_add(&s->process);
  // The opener's own reference goes last, once the interface is attached and the process added,
  // and s is not touched afterwards.
  refcounter_drop(&s->refcnt);
  return 0;
}

host_stream_install::host_stream_install(const std::string& namespace_name)
    : override_(socket_factories, host_factories) {
  netns_name = namespace_name;
  stats = host_stream_stats{};
}
host_stream_install::~host_stream_install() { netns_name.clear(); }

// The monotonic clock keeps deadlines unaffected by changes to the wall clock. For example, 5 s
// and 250000000 ns give 5.25.
double host_stream_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The short real sleep lets the kernel and the server make progress between polls. Virtual time
// can run up to ten times faster than real time: 1000 passes are 1000 virtual ms but may take
// little over 100 real ms.
void host_stream_pass() {
  bgproc_run_next();
  backoff_expire_one();
  advance_ms(1);
  usleep(100);
}

}  // namespace vesk::test
