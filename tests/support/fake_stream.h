// A stream socket for protocol tests that need no TCP: the "socket
// factory" row that tests install with `table_override`, with scripted
// replies, one per complete request head, delivered in pieces of chosen
// sizes (a piece of 1 splits a reply at every byte).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/open.h"
#include "core/socket_address.h"
#include "core/table.h"

namespace vesk::test {

struct stream_reply {
  std::string bytes;
  // The peer closes the connection once the reply is out.
  bool close_after = false;
};

// What one socket saw.
struct stream_log {
  std::string peer;  // address text
  uint16_t port = 0;
  std::string received;
  // Virtual milliseconds at which each request head was complete.
  std::vector<uint64_t> request_ms;
  bool open = true;
  bool closed_by_client = false;
  int close_status = 0;
  // Delivery state.
  bool connected = false;
  std::string pending;
  size_t piece = 0;
  bool close_pending = false;
};

struct stream_world {
  std::deque<stream_reply> replies;
  // Sizes of the pieces each reply is cut into; the last size repeats.
  std::vector<size_t> pieces{1};
  std::vector<stream_log> sockets;
};

stream_world& fake_stream();

// The factory's open routine.
int fake_stream_open(iface* xfer, socket_address* peer, socket_address* local);

// Installs the fake as the only stream-socket factory, with a fresh world.
class fake_stream_install {
 public:
  fake_stream_install();
  ~fake_stream_install();

 private:
  table_override<socket_factory> override_;
};

// Steps the system's processes and timers, a virtual millisecond per
// pass, until `done` or the limit.
template <typename Done>
bool run_stream_until(Done done, uint64_t limit_ms = 60'000);
void stream_pass();

template <typename Done>
bool run_stream_until(Done done, uint64_t limit_ms) {
  for (uint64_t i = 0; i < limit_ms; i++) {
    if (done()) return true;
    stream_pass();
  }
  return done();
}

}  // namespace vesk::test
