// A fake network wire: an Ethernet device whose driver keeps every frame
// the stack transmits and hands the stack frames that a test injects,
// plus the loop steps and frame builders the network tests share.
//
// Frames are byte vectors in wire order. A test injects frames, runs the
// network process (`run`), and reads what went out (`sent`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "drivers/bus/device.h"
#include "core/iface.h"
#include "core/xfer.h"
#include "net/netdevice.h"
#include "core/socket_address.h"

namespace vesk::test {

using bytes = std::vector<uint8_t>;
using mac_address = std::array<uint8_t, 6>;

class fake_wire {
 public:
  // An Ethernet device with a fake parent; not yet registered.
  explicit fake_wire(const mac_address& mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56},
                     hw_device* parent = nullptr);
  ~fake_wire();
  fake_wire(const fake_wire&) = delete;
  fake_wire& operator=(const fake_wire&) = delete;

  // Registers and opens the device; both must succeed.
  void attach_and_open();
  [[nodiscard]] int attach();
  // Unregisters (when registered) and lets the device go.
  void detach();

  // A frame that the next poll hands to the stack.
  void inject(const bytes& frame) { pending_rx.push_back(frame); }
  // Takes the oldest transmitted frame; empty when there is none.
  bytes take_sent();

  // Completes held transmits, oldest first.
  void complete_held(int status = 0, size_t count = SIZE_MAX);

  network_device* dev = nullptr;
  hw_device own_parent{};

  // What the driver saw and did.
  std::deque<bytes> sent;
  std::deque<bytes> pending_rx;
  // Buffers borrowed and not yet completed, oldest first.
  std::vector<borrowed_chunk> held;
  int opens = 0, closes = 0, polls = 0;
  int irq_calls = 0;

  // Driver behaviour that tests set.
  int open_result = 0;
  int transmit_result = 0;
  // Transmits stay queued until complete_held().
  bool hold_completions = false;
  // Transmits are deferred as by a driver with a full ring.
  bool ring_full = false;

 private:
  bool attached_ = false;
};

// The user end of a socket: keeps every delivery with its addresses.
struct xfer_sink {
  struct delivery {
    bytes data;
    socket_address source{};
    socket_address destination{};
    bool had_source = false, had_destination = false;
  };

  xfer_sink();
  ~xfer_sink();
  xfer_sink(const xfer_sink&) = delete;
  xfer_sink& operator=(const xfer_sink&) = delete;

  // Sends data down the socket with optional metadata.
  int send(const bytes& data, const transfer_meta* meta = nullptr);
  void close(int status = 0);

  refcounter refcnt{0, refcounter_free_nothing};
  iface xfer;
  std::vector<delivery> received;
  int closed_status = 1;  // 1: not closed
};

// One step of the network process and of the retry-timer process, after
// the step of a waiting one-shot process (a name resolution, say).
void run_once();
// A one-shot process is scheduled.
bool one_shot_pending();
// Steps until neither process has anything left to do right now.
void run();
// Moves virtual time on in steps of `step_ms`, running the processes
// after each.
void run_for_ms(uint64_t ms, uint64_t step_ms = 1);

// ---- Frame builders (checksums computed here, independently of the
// stack) ----

uint16_t reference_checksum(const uint8_t* data, size_t length, uint32_t initial = 0);
bytes eth_frame(const mac_address& dst, const mac_address& src, uint16_t type, const bytes& payload);
bytes ipv4_packet(uint32_t src, uint32_t dst, uint8_t protocol, const bytes& payload, uint16_t ident = 1,
                  uint16_t fragment = 0, uint8_t ttl = 64);
bytes udp_datagram(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const bytes& data,
                   bool with_checksum = true);
bytes icmp_echo(uint8_t type, uint16_t ident, uint16_t seq, const bytes& data);
bytes arp_packet(uint16_t op, const mac_address& sha, uint32_t spa, const mac_address& tha, uint32_t tpa);

// An IPv4 address from its dotted parts, as a host-order number.
constexpr uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}
uint32_t read_be32(const uint8_t* p);
uint16_t read_be16(const uint8_t* p);

inline constexpr mac_address broadcast_mac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

}  // namespace vesk::test
