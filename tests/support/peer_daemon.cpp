/*
 * Gives a test a scratch folder, a server process in a network namespace, and helpers that shell
 * out for packages and digests. A test writes configuration into the folder, starts the daemon,
 * then waits for its socket before talking to it. The daemon's process id is the shared state: it
 * turns to -1 once the process is reaped, and the other methods rely on that.
 */
#include "support/peer_daemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace vesk::test {

scratch_dir::scratch_dir() {
  char templ[] = "/tmp/vesk-peer-XXXXXX";
  if (mkdtemp(templ)) {
    path_ = templ;
    // mkdtemp makes the folder for its owner alone; a server running as another user must be able
    // to enter it.
    chmod(templ, 0755);
  }
}

scratch_dir::~scratch_dir() {
  if (!path_.empty()) system_status("rm -rf '" + path_ + "'", nullptr);
}

bool scratch_dir::write(const std::string& name, const std::string& contents) const {
  std::string full = file(name);
  std::ofstream out(full, std::ios::binary);
  out << contents;
  // Closing flushes the buffer, so a late write error still shows in the stream state returned
  // below.
  out.close();
  chmod(full.c_str(), 0644);
  return static_cast<bool>(out);
}

std::string scratch_dir::write_random(const std::string& name, size_t size, unsigned seed) const {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  write(name, bytes);
  return bytes;
}

peer_daemon::peer_daemon(const net_namespace& ns, const std::string& command, const std::string& log_path)
    : ns_(ns), log_path_(log_path) {
  pid_ = ns.spawn("exec " + command, log_path);
}

peer_daemon::~peer_daemon() { stop(); }

void peer_daemon::stop() {
  // After reaping, a second stop must do nothing: kill with -1 would signal every process we may
  // signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Allows 200 polls of 10 ms, about two seconds, for a clean exit before SIGKILL.
  for (int i = 0; i < 200; i++) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool peer_daemon::running() {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool peer_daemon::wait_listening(const std::string& protocol, int port, int ms) {
  std::string flag = protocol == "tcp" ? "-ltn" : "-lun";
  // With `ms` 120 the socket is checked at 0, 50 and 100; a server that has died ends the wait
  // early.
  for (int waited = 0; waited < ms; waited += 50) {
    if (!running()) return false;
    std::string out;
    if (ns_.run("ss -H " + flag + " sport = :" + std::to_string(port), &out) == 0 && !out.empty()) return true;
    usleep(50000);
  }
  return false;
}

std::string peer_daemon::log() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ensure_packages(const std::string& names) {
  std::string script = std::string(__FILE__);
  script = script.substr(0, script.rfind("/tests/")) + "/scripts/ensure-packages.sh";
  std::string output;
  if (system_status(script + " " + names, &output) != 0) {
    std::fprintf(stderr, "%s", output.c_str());
    return false;
  }
  return true;
}

std::string sha256_hex(const std::string& bytes) {
  char templ[] = "/tmp/vesk-sha-XXXXXX";
  int fd = mkstemp(templ);
  if (fd < 0) return "";
  // A short write counts as failure, or the digest would cover only part of the bytes.
  bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  std::string out;
  int rc = written ? system_status(std::string("sha256sum ") + templ, &out) : -1;
  unlink(templ);
  if (rc != 0) return "";
  return out.substr(0, out.find(' '));
}

}  // namespace vesk::test
