// Real peers for network tests: a network namespace that a test creates
// and removes itself, and a test-only network device on a Linux TAP
// interface inside it. The stack runs in the test process and owns the
// TAP descriptor; Linux tools (ping, arping, Python sockets, tshark) run
// inside the namespace, so no frame ever reaches another network.
//
// Needs root. Every frame the device sends or receives is also written
// to a pcap file for dissection.
#pragma once

#include <sys/types.h>

#include <string>

#include "net/netdevice.h"
#include "support/fake_wire.h"

namespace vesk::test {

class net_namespace {
 public:
  // Creates a uniquely named namespace with loopback up and IPv6 off;
  // `ok()` tells whether that worked.
  net_namespace();
  ~net_namespace();
  net_namespace(const net_namespace&) = delete;
  net_namespace& operator=(const net_namespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs a shell command inside the namespace and returns its exit
  // status; its output (stdout and stderr) goes to `*output`.
  int run(const std::string& command, std::string* output = nullptr) const;
  // Starts a shell command inside the namespace in the background, its
  // output into `output_file`; returns its process id (or -1).
  pid_t spawn(const std::string& command, const std::string& output_file) const;

 private:
  std::string name_;
  bool ok_ = false;
};

// Runs a shell command on the host; its exit status, or -1 when it did not
// exit normally. Its output (with stderr unless `with_errors` is false)
// goes to `*output`.
int system_status(const std::string& command, std::string* output, bool with_errors = true);

// The tools the real-peer tests need, installed when missing; false when
// they cannot be had.
bool ensure_peer_tools();
// True when the process can create namespaces and TAP devices.
bool can_use_namespaces();

class tap_device {
 public:
  // A TAP interface `ifname` in the namespace, brought up there with
  // `kernel_address`/24, and our Ethernet device on its descriptor, not
  // yet registered.
  tap_device(const net_namespace& ns, const std::string& ifname, const mac_address& mac,
             const std::string& kernel_address);
  ~tap_device();
  tap_device(const tap_device&) = delete;
  tap_device& operator=(const tap_device&) = delete;

  bool ok() const { return fd_ >= 0 && dev; }
  // Unregisters and lets the device go; the interface goes with the fd.
  void detach();

  network_device* dev = nullptr;
  hw_device parent{};
  std::string pcap_path;
  unsigned frames_in = 0, frames_out = 0;

  // For the device operations.
  int fd() const { return fd_; }
  void record(const uint8_t* frame, size_t length);

 private:
  int fd_ = -1;
  int pcap_fd_ = -1;
  bool attached_ = false;
};

// Runs the stack (network and retry-timer processes and the scheduled
// protocol steps, one virtual millisecond per pass) until the child exits or `seconds` of real time
// pass; returns the child's exit status, or -1 on the time limit (the
// child is then killed).
int run_stack_until_exit(pid_t child, int seconds);
// Runs the stack for a while of real time.
void run_stack_for_ms(int ms);

// Dissects a capture with checksum validation on; returns the number of
// frames and writes those flagged malformed or in error into `*flagged`.
// Where frames were lost before the capture point (injected loss), the
// HTTP dissector reads a body segment after the gap as a message start
// and calls it malformed; `lossy` leaves HTTP to the TCP dissector's
// checks there.
int dissect_capture(const std::string& pcap_path, std::string* flagged, bool lossy = false);

}  // namespace vesk::test
