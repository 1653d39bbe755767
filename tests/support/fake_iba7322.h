// A model of the iba7322 host channel adapter, from its register
// description: kernel and per-port registers, send-buffer memory with the
// status block the adapter keeps in host memory, receive contexts with
// their header queues, header tails and eager buffers, the serial
// interface to the SerDes lanes, the general-purpose pins with an I2C
// EEPROM on them, and each port's link state machine on the virtual clock.
//
// The model moves on its own: a link trains some time after it is
// enabled and a link command takes effect some time after it is written,
// both seen when the driver next reads a register. Sends leave when the
// last word of a packet is written; the status block in host memory
// shows it only after `step`, as the adapter's DMA would. A packet from
// the far side (`arrive`) is routed to a context by its destination QPN
// through the port's context map, its payload written into the next
// eager buffer and its headers into the header queue, and the tail
// written to the address the driver gave.
//
// Only the probe values the description gives make a port work: a port
// whose registers were programmed otherwise neither trains nor passes
// traffic.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "support/driver_bench.h"
#include "support/fake_ib.h"
#include "support/fake_serial.h"

namespace vesk::test {

class iba7322_model {
 public:
  explicit iba7322_model(bench_function& fn, line_device* eeprom = nullptr);
  ~iba7322_model();
  iba7322_model(const iba7322_model&) = delete;
  iba7322_model& operator=(const iba7322_model&) = delete;

  // ---- Board ----
  // Revision bits 32-39 (6: both ports fitted) and the presence register.
  uint64_t board_type = 6;
  uint64_t presence = 0;
  // Resets taken (writes of 1 to the control register).
  uint32_t resets = 0;
  // The identity EEPROM on pins 0 (clock) and 1 (data), if any.
  line_device* eeprom;
  // Writes that drove a pin high (open-drain lines must only be released).
  uint32_t driven_high = 0;
  // Register accesses of a width other than 64 bits (outside send-buffer
  // data).
  uint32_t width_faults = 0;
  // LED bits 0-3 of the extended control register.
  uint64_t leds() const;

  // ---- SerDes ----
  // The interface never shows ready.
  bool serdes_silent = false;
  // Reads of the access register a request stays busy for.
  uint32_t serdes_busy_reads = 2;
  // Lane registers by (chain, lane address).
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> lanes;
  uint32_t serdes_faults = 0;

  // ---- Ports and link ----
  struct port_model {
    // A cable to a live peer.
    bool cable = true;
    bool ddr = true;
    bool width_4x = true;
    uint64_t training_ns = 2'000'000;
    // Link commands take effect this long after the write (never: not at all).
    uint64_t command_ns = 3'000;
    // 0 down, 1 init, 2 armed, 3 active.
    uint32_t state = 0;
    uint64_t errors = 0;
    // Internal: when training ends, and the pending command.
    uint64_t trained_at = never;
    uint64_t command_at = never;
    uint32_t command = 0;
  };
  port_model ports[2];
  // The registers of the port hold what the description requires.
  bool port_configured(uint32_t port) const;
  // Raises error bits of the port (bit 58: link state changed).
  void raise_errors(uint32_t port, uint64_t bits) { ports[port - 1].errors |= bits; }

  // ---- Send ----
  struct sent_packet {
    uint32_t buffer;
    uint32_t port;  // 1 or 2, from the control word
    bool management_lane;
    bytes wire;  // from the LRH, with ICRC and VCRC (zero)
  };
  std::vector<sent_packet> sent;
  // Both ways: what the ports sent and what arrived.
  ib_capture capture;
  // Sent packets stay busy.
  bool hold_sends = false;
  // Sends the finished packets (unless held) and writes the status block.
  void step();
  // Two status bits of a buffer as the adapter has them now.
  uint32_t buffer_status(uint32_t buffer) const;
  uint32_t send_faults = 0;
  // Packets written while sending was not enabled for their port.
  uint32_t send_refused = 0;

  // ---- Receive ----
  struct arrival {
    bytes wire;  // LRH onwards, ICRC and VCRC included
    // Written into the receive flags as given, in place of the adapter's.
    uint32_t error_flags = 0;
    std::optional<uint32_t> eager_index;
    std::optional<uint32_t> header_offset_words;
    // The payload stays in the header queue's entry (no eager buffer).
    bool header_only = false;
    // The LRH packet length the header entry shows, in place of the
    // packet's own (a header damaged on its way).
    std::optional<uint16_t> header_lrh_words;
  };
  // Routes the packet arriving on the port; false when it was dropped
  // (context not enabled, header queue full, no eager buffer).
  bool arrive(uint32_t port, const arrival& a);
  bool arrive(uint32_t port, const bytes& wire) { return arrive(port, arrival{wire}); }
  // Writes a tail word of the adapter's for the context, as given.
  void write_tail(uint32_t context, uint32_t value);
  uint32_t dropped = 0;
  // The context the last arrival went to.
  uint32_t last_context = 0;
  // Eager entry registers as the driver left them, by context.
  std::vector<uint64_t> eager_entries(uint32_t context) const { return contexts_[context].eager; }
  uint32_t header_head(uint32_t context) const { return contexts_[context].head; }
  uint32_t header_tail(uint32_t context) const { return contexts_[context].tail; }
  uint32_t recv_faults = 0;

  // The layout the adapter reports.
  static constexpr uint64_t eager_base = 0x40000;
  static constexpr uint64_t small_area = 0x100000;
  static constexpr uint64_t large_area = 0x180000;
  // What 0x0138 reads, when a test makes the adapter report another base.
  std::optional<uint64_t> reported_eager_base;

 private:
  void declare_registers();
  struct context {
    uint64_t header_queue = 0;
    uint64_t tail_address = 0;
    uint32_t tail = 0;  // bytes
    uint32_t head = 0;  // bytes, as the driver last wrote it
    uint32_t eager_head = 0;
    uint32_t eager_tail = 0;
    std::vector<uint64_t> eager;
  };
  struct buffer {
    bool generation = false;
    bool busy = false;
    bool filling = false;
    bool ready = false;
    uint32_t port = 0;
    bool management_lane = false;
    uint32_t words = 0;  // expected after the control word
    std::vector<uint32_t> data;
  };
  void reset_state();
  void settle();
  void settle_port(uint32_t port);
  void set_state(uint32_t port, uint32_t state);
  std::optional<uint64_t> read(uint32_t reg, uint32_t bytes);
  void write(uint32_t reg, uint32_t bytes, uint64_t value);
  bool take_write(uint32_t reg, uint32_t bytes, uint64_t value);
  void gpio_changed();
  void serdes_access(uint64_t value);
  uint64_t stored(uint32_t reg) const;
  bool context_enabled(uint32_t port, uint32_t c) const;
  int eager_context(uint32_t reg, uint32_t* index) const;
  int buffer_at(uint32_t reg, uint32_t* offset) const;

  bench_function& fn_;
  context contexts_[6];
  std::map<uint32_t, buffer> buffers_;
  std::vector<uint32_t> ready_order_;
  uint64_t status_address_ = 0;
  uint64_t recv_control_ = 0;
  bool pins_[2] = {true, true};
  // SerDes interface.
  uint32_t serdes_chain_ = 0;
  bool serdes_enabled_ = false;
  uint32_t serdes_busy_ = 0;
  uint64_t serdes_data_ = 0;
};

}  // namespace vesk::test
