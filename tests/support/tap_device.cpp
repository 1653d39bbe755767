/*
 * Carries Ethernet frames between the stack under test and a Linux TAP interface, and drives the
 * stack in the test's own process. Frames going out pass through tap_transmit, frames coming in
 * through tap_poll, and both reach record, which appends them to the pcap file. The private area
 * of the network device holds a pointer back to its tap_device, so the device has to be detached
 * before that object goes. The stack moves only while one of the run functions repeats stack_pass,
 * so a spawned peer gets no answer outside them.
 */
#include "support/tap_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/backoff.h"
#include "core/bgproc.h"
#include "net/ethernet.h"
#include "support/fake_platform.h"

namespace vesk::test {

namespace {

// A single quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
// added and the string opened again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}


// Valid only for a device whose private area the tap_device constructor has filled in.
tap_device* tap_of(network_device* dev) { return *static_cast<tap_device**>(dev->priv); }

int tap_open(network_device*) { return 0; }
void tap_close(network_device*) {}

// The send completes before this returns, so a failed or short write is reported through
// ndev_finish_send and the return value stays 0.
int tap_transmit(network_device* dev, borrowed_chunk chunk) {
  tap_device* tap = tap_of(dev);
  size_t len = iochunk_len(chunk.get());
  ssize_t written = write(tap->fd(), chunk->data, len);
  tap->record(chunk->data, len);
  tap->frames_out++;
  ndev_finish_send(dev, chunk, written == static_cast<ssize_t>(len) ? 0 : error_code(errnum::eio, errfile_netdevice));
  return 0;
}

// Takes frames until read has nothing more to give. This relies on O_NONBLOCK: on a blocking
// descriptor the last read would hang the whole stack.
void tap_poll(network_device* dev) {
  tap_device* tap = tap_of(dev);
  uint8_t frame[2048];
  for (;;) {
    ssize_t n = read(tap->fd(), frame, sizeof(frame));
    if (n <= 0) return;
    tap->record(frame, static_cast<size_t>(n));
    tap->frames_in++;
    iochunk_handle chunk = iochunk_new(static_cast<size_t>(n));
    // Out of memory drops this frame, as a real card would, though it is already captured and
    // counted in frames_in.
    if (!chunk) continue;
    std::memcpy(iochunk_put(chunk.get(), static_cast<size_t>(n)), frame, static_cast<size_t>(n));
    ndev_queue_received(dev, chunk.take());
  }
}

constexpr ndev_ops tap_ops = {tap_open, tap_close, tap_transmit, tap_poll, nullptr};

// Monotonic, so that setting the wall clock cannot stretch or cut a deadline.
double monotonic_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One round of the stack's work. The limit of 64 scheduled steps keeps a process that puts itself
// back on the list from holding the pass forever, which would also keep the callers from looking
// at their deadline.
void stack_pass() {
  if (one_shot_pending()) bgproc_run_next();
  ndev_receive_all(nullptr);
  backoff_expire_one();
  // The steps the protocols scheduled (a connection's next segment).
  for (int i = 0; i < 64 && !list_empty(&bgproc_list); i++) bgproc_run_next();
  // One virtual millisecond goes with a real sleep of at least one, which also gives the peer
  // processes time to answer before virtual timers run out.
  test::advance_ms(1);
  usleep(1000);
}

}  // namespace

// ---- Namespaces ----

int system_status(const std::string& command, std::string* output, bool with_errors) {
  std::string full = with_errors ? command + " 2>&1" : command;
  FILE* pipe = popen(full.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  // The output has been read to its end by now, so the command is not cut off by a closed pipe. A
  // command ended by a signal yields -1, like a failed popen.
  int status = pclose(pipe);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}


bool can_use_namespaces() { return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0; }

bool ensure_peer_tools() {
  std::string script = std::string(__FILE__);
  // The script is found from this source's compiled-in path: /src/tests/support/tap_device.cpp
  // leads to /src/scripts/ensure-packages.sh.
  script = script.substr(0, script.rfind("/tests/")) + "/scripts/ensure-packages.sh";
  std::string output;
  if (system_status(script + " iproute2 iputils-ping arping tshark python3", &output) != 0) {
    std::fprintf(stderr, "%s", output.c_str());
    return false;
  }
  return true;
}

net_namespace::net_namespace() {
  static int counter = 0;
  // The process id keeps test processes running side by side apart, the counter the namespaces
  // within one process, as in vesk-test-4711-0.
  name_ = "vesk-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  // On failure ok_ stays false, so the destructor does not delete a namespace this object did not
  // make.
  if (system_status("ip netns add " + name_, nullptr) != 0) return;
  ok_ = true;
  run("ip link set lo up");
  // Nothing but what a test sends: no IPv6 neighbour discovery chatter.
  run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1");
}

net_namespace::~net_namespace() {
  if (ok_) system_status("ip netns delete " + name_, nullptr);
}

// Quoting makes the whole command one argument of the inner shell, so pipes and lists in it run
// inside the namespace and the 2>&1 added by system_status covers their output too.
int net_namespace::run(const std::string& command, std::string* output) const {
  return system_status("ip netns exec " + name_ + " sh -c " + shell_quote(command), output);
}

pid_t net_namespace::spawn(const std::string& command, const std::string& output_file) const {
  // The parent returns here with the child's id, or with -1 when fork failed. The caller has to
  // reap the child, as run_stack_until_exit does.
  pid_t pid = fork();
  if (pid != 0) return pid;
  int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  // No quoting here, unlike in run: execlp hands the command over as a single argument.
  execlp("ip", "ip", "netns", "exec", name_.c_str(), "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
  // _exit rather than exit, so that a failed exec does not run the test process's exit handlers or
  // flush its buffered output a second time.
  _exit(127);
}

// ---- The TAP device ----

tap_device::tap_device(const net_namespace& ns, const std::string& ifname, const mac_address& mac,
                       const std::string& kernel_address) {
  // The interface is made from inside the namespace, so that it never
  // exists in ours even for a moment.
  int here = open("/proc/self/ns/net", O_RDONLY);
  int there = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY);
  if (here < 0 || there < 0 || setns(there, CLONE_NEWNET) != 0) {
    if (here >= 0) close(here);
    if (there >= 0) close(there);
    return;
  }
  // The descriptor stays bound to the interface in the namespace after the process has switched
  // back, so the stack can use it from outside.
  fd_ = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
  if (fd_ >= 0) {
    ifreq ifr{};
    // Without IFF_NO_PI a 4-byte prefix would precede each frame, while tap_transmit and tap_poll
    // handle bare Ethernet frames.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd_, TUNSETIFF, &ifr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  // The way back is taken whether or not the interface was made; otherwise the rest of the test
  // would run in the peer's namespace.
  setns(here, CLONE_NEWNET);
  close(here);
  close(there);
  if (fd_ < 0) return;
  ns.run("ip link set " + ifname + " up && ip addr add " + kernel_address + "/24 dev " + ifname);

  char path[] = "/tmp/vesk-tap-XXXXXX";
  // mkstemp writes the real name over the X's, so the path is copied only afterwards.
  pcap_fd_ = mkstemp(path);
  pcap_path = path;
  // The pcap file header: version 2.4, microsecond stamps, Ethernet.
  const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
  // The header is written in host byte order, which readers detect from its first word. If it
  // cannot be written, the descriptor is closed and record does nothing from then on.
  if (pcap_fd_ >= 0 && write(pcap_fd_, header, sizeof(header)) != sizeof(header)) {
    close(pcap_fd_);
    pcap_fd_ = -1;
  }

  std::strcpy(parent.name, "tap");
  parent.driver_name = "tap";
  parent.desc.bus_type = hw_bus_type::tap;
  list_init(&parent.siblings);
  list_init(&parent.children);
  dev = ether_create_device(sizeof(tap_device*));
  if (!dev) return;
  *static_cast<tap_device**>(dev->priv) = this;
  dev->op = &tap_ops;
  dev->parent = &parent;
  std::memcpy(dev->hw_address, mac.data(), mac.size());
}

tap_device::~tap_device() {
  // Detached first, so that no device operation can reach a closed descriptor.
  detach();
  if (fd_ >= 0) close(fd_);
  if (pcap_fd_ >= 0) close(pcap_fd_);
  if (!pcap_path.empty() && !std::getenv("VESK_KEEP_PCAP")) unlink(pcap_path.c_str());
}

void tap_device::detach() {
  if (!dev) return;
  // A link that points at itself is on no list, so a device that was not registered is not
  // detached.
  if (attached_ || dev->link.next != &dev->link) ndev_detach(dev);
  // Someone else may still hold a reference after the put, and the tap operations would then
  // follow a pointer to a destroyed tap_device.
  dev->op = &ndev_null_ops;
  network_device* gone = dev;
  dev = nullptr;
  ndev_put(gone);
}

void tap_device::record(const uint8_t* frame, size_t length) {
  if (pcap_fd_ < 0) return;
  timeval now;
  gettimeofday(&now, nullptr);
  // The captured and the original length are equal because frames are stored uncut.
  const uint32_t header[4] = {static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec),
                              static_cast<uint32_t>(length), static_cast<uint32_t>(length)};
  if (write(pcap_fd_, header, sizeof(header)) != sizeof(header)) return;
  if (write(pcap_fd_, frame, length) != static_cast<ssize_t>(length)) return;
}

// ---- Running ----

int run_stack_until_exit(pid_t child, int seconds) {
  double deadline = monotonic_seconds() + seconds;
  while (monotonic_seconds() < deadline) {
    int status;
    // WNOHANG lets the stack go on serving a child that is still running. A child that has ended
    // is reaped here.
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    stack_pass();
  }
  kill(child, SIGKILL);
  // Reaps the killed child, so that no zombie outlives the test.
  waitpid(child, nullptr, 0);
  return -1;
}

void run_stack_for_ms(int ms) {
  double deadline = monotonic_seconds() + ms / 1000.0;
  while (monotonic_seconds() < deadline) stack_pass();
}

int dissect_capture(const std::string& pcap_path, std::string* flagged, bool lossy) {
  const std::string prefs =
      std::string(" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -o tcp.check_checksum:TRUE") +
      (lossy ? " --disable-protocol http" : "");
  // tshark's own remarks (it warns when run as root) go to stderr, which
  // is left out here.
  std::string count;
  // tshark prints one summary line per frame, so the line count is the frame count.
  if (system_status("tshark -n -r " + pcap_path + prefs + " 2>/dev/null | wc -l", &count, false) != 0)
    return -1;
  system_status("tshark -n -r " + pcap_path + prefs +
                    " -Y '_ws.malformed || _ws.expert.severity >= \"Error\"' 2>/dev/null",
                flagged, false);
  return std::atoi(count.c_str());
}

}  // namespace vesk::test
