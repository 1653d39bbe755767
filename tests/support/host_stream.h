// A stream socket over a kernel TCP socket opened inside a test's network
// namespace: lets protocol code above TCP talk to real servers (nginx,
// Apache, Python) while it is tested apart from our own TCP. Tests install
// it as the stream-socket factory with `host_stream_install`.
#pragma once

#include <string>

#include "core/open.h"
#include "core/table.h"

namespace vesk::test {

struct host_stream_stats {
  int opened = 0;
  // Closed by our side (the protocol let the socket go).
  int closed_by_us = 0;
  // Ended by the server's close.
  int closed_by_peer = 0;
  int open_now = 0;
};

host_stream_stats& host_streams();

int host_stream_open(iface* xfer, socket_address* peer, socket_address* local);

// Installs the factory; sockets are made inside the named namespace.
class host_stream_install {
 public:
  explicit host_stream_install(const std::string& namespace_name);
  ~host_stream_install();

 private:
  table_override<socket_factory> override_;
};

// Steps the processes and timers (a virtual millisecond and a little real
// time per pass) until `done` or `seconds` of real time have passed.
template <typename Done>
bool run_host_stream_until(Done done, int seconds);
void host_stream_pass();
double host_stream_seconds();

template <typename Done>
bool run_host_stream_until(Done done, int seconds) {
  double deadline = host_stream_seconds() + seconds;
  while (host_stream_seconds() < deadline) {
    if (done()) return true;
    host_stream_pass();
  }
  return done();
}

}  // namespace vesk::test
