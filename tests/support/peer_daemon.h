// Servers for the real-peer tests: a scratch folder for their
// configuration, leases and files, and a server program that runs inside
// a test's network namespace for the length of the test.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/tap_device.h"

namespace vesk::test {

// A folder under /tmp, removed with everything in it.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // The full path of a file in the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file (made readable by everyone: some servers drop their
  // privileges); false when it cannot be written.
  bool write(const std::string& name, const std::string& contents) const;
  // A file of `size` pseudo-random bytes from `seed`; returns the bytes.
  std::string write_random(const std::string& name, size_t size, unsigned seed) const;

 private:
  std::string path_;
};

// A server in a namespace: started by the constructor (the command is
// run with "exec" so that the process id is the server's own), stopped
// and reaped by the destructor.
class peer_daemon {
 public:
  peer_daemon(const net_namespace& ns, const std::string& command, const std::string& log_path);
  ~peer_daemon();
  peer_daemon(const peer_daemon&) = delete;
  peer_daemon& operator=(const peer_daemon&) = delete;

  // Still running (not exited).
  bool running();
  // Waits up to `ms` of real time until a socket of `protocol` ("udp" or
  // "tcp") listens on `port` inside the namespace.
  bool wait_listening(const std::string& protocol, int port, int ms);
  // What the server printed so far.
  std::string log() const;
  void stop();

 private:
  const net_namespace& ns_;
  std::string log_path_;
  pid_t pid_ = -1;
};

// Installs the Debian packages that are missing (names separated by
// blanks); false when they cannot be had.
bool ensure_packages(const std::string& names);

// The SHA-256 of a byte string, in hexadecimal (through sha256sum, so
// that the check does not rest on our own digest code).
std::string sha256_hex(const std::string& bytes);

}  // namespace vesk::test
