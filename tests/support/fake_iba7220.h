// A model of the iba7220 host channel adapter on the driver bench: its
// 64-bit registers, the identity EEPROM on its general-purpose pins, the
// serial interface (ownership, the access register, the register file and
// the microcontroller port with its memory), the link, the programmed-I/O
// send buffers with the status block, and receive contexts with header
// queues and eager buffers.
//
// It keeps its own register map, written from the adapter's description,
// and acts as the adapter does: it takes a packet once the driver has
// written as many words as the buffer's control word announces, flips the
// buffer's generation in the status block, and writes received packets'
// headers into the context's header queue, their payload into the posted
// eager buffer and the new tail into the driver's tail word.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "support/driver_bench.h"
#include "support/fake_serial.h"

namespace vesk::test {

class iba7220_model {
 public:
  explicit iba7220_model(bench_function& fn);
  ~iba7220_model();
  iba7220_model(const iba7220_model&) = delete;
  iba7220_model& operator=(const iba7220_model&) = delete;

  // ---- Identity ----
  // A 24C04 on the pins: it answers at 0x50 and 0x51, the GUID lies at
  // offset 3 of the block the driver reads first (0x51's).
  i2c_eeprom_model eeprom;
  void set_guid(const uint8_t* guid);

  // ---- Serial interface ----
  struct serdes_access {
    bool write;
    uint32_t address;  // serial address: space in bits 16 and up
    uint8_t value;
    // Ownership requests granted so far, when the access was made.
    uint32_t grant;
    bool operator==(const serdes_access&) const = default;
  };
  // Accesses to the register space (1); the microcontroller port is
  // counted apart.
  std::vector<serdes_access> serdes_log;
  std::map<uint32_t, uint8_t> serdes_regs;
  uint32_t grants = 0;
  // Commands given without ownership, or while the last one was busy.
  uint32_t unowned_commands = 0;
  uint32_t busy_commands = 0;
  // Data moved through the port with no transfer open or the wrong one,
  // or past the memory; ownership released with a transfer still open.
  uint32_t uc_faults = 0;
  std::vector<uint8_t> uc_memory;
  uint32_t uc_bytes_written = 0;
  uint32_t uc_bytes_read = 0;
  // Reads of the access register for which a new command stays busy.
  uint32_t busy_reads = 2;
  // Faults to inject.
  bool never_grant = false;
  bool never_done = false;
  // The command of this index (counted from 0) reports an error.
  int64_t fail_command_at = -1;
  // A byte of program memory that does not keep bit 0 of what is written.
  int64_t weak_uc_byte = -1;
  // The serial interface reports ready this long after it is let run
  // with its whole program loaded; never: it does not.
  uint64_t ready_after_ms = 3;

  // ---- Link ----
  // The state the link trains to when enabled (0 down, 1 init, 2 armed,
  // 3 active), its speed and width bits.
  uint32_t trains_to = 1;
  bool fast = false;
  bool wide = true;
  uint32_t link_state = 0;
  // Raises the link-change bit with a new state.
  void set_link(uint32_t state);

  // ---- Sends ----
  struct sent_packet {
    uint32_t buffer;
    uint64_t control;
    std::vector<uint8_t> bytes;
  };
  std::vector<sent_packet> sent;
  // Finished sends stay busy in the status block until released.
  bool hold_sends = false;
  void release_sends();
  // Writes to a send buffer the adapter would not take: a control word for
  // a buffer still busy, a data word before the control word or past the
  // length it gave, a width other than 4.
  uint32_t send_faults = 0;
  // Status-block updates while sends were disabled.
  uint32_t status_faults = 0;

  // ---- Receives ----
  // Delivers a packet (headers from the LRH, payload, no CRC) to the
  // context its destination queue pair maps to; false when the adapter
  // would drop it (context off, header queue full, no eager buffer).
  bool deliver(const std::vector<uint8_t>& packet, uint64_t error_flags = 0);
  // Writes a header-queue entry of the driver's own making into the
  // context: flags word as given, headers ending at 0x58; the eager
  // buffer at its index is not touched.
  void write_entry(uint32_t context, const std::vector<uint8_t>& headers, uint64_t flags);
  // Writes a tail value into the context's tail word directly.
  void write_tail(uint32_t context, uint32_t value);
  uint32_t dropped = 0;

  static constexpr uint64_t send_area_offset = 0x100000;
  static constexpr uint64_t eager_base_offset = 0x040000;

 private:
  void declare_registers();
  void on_write(uint32_t offset, uint64_t value);
  std::optional<uint64_t> on_read(uint32_t offset);
  bool take_write(uint32_t offset, uint32_t bytes, uint64_t value);
  void serdes_command(uint64_t value);
  void update_pins();
  void status_update(uint32_t buffer, bool busy, bool flip);
  uint64_t reg(uint32_t offset) const;
  bool context_on(uint32_t c) const;
  uint64_t eager_register(uint32_t c, uint32_t index) const;
  uint32_t eager_count(uint32_t c) const;
  void advance_tail(uint32_t c);

  bench_function& fn_;
  bool owned_ = false;
  uint32_t busy_left_ = 0;
  uint64_t commands_ = 0;
  uint64_t access_result_ = uint64_t{1} << 31;
  uint8_t uc_mode_ = 0;
  uint32_t uc_pointer_ = 0;
  uint8_t uc_high_ = 0, uc_low_ = 0;
  uint64_t ready_at_ns_ = never;
  uint64_t error_status_ = 0;
  bool pin_level_[2] = {true, true};
  struct send_buffer {
    bool open = false;
    uint64_t control = 0;
    uint32_t words_expected = 0;
    uint32_t words = 0;
    std::vector<uint8_t> bytes;
  };
  send_buffer buffers_[32];
  uint64_t generations_ = 0;
  uint64_t busy_ = 0;
  std::vector<uint32_t> held_;
  uint32_t header_tail_[5] = {};
  uint32_t eager_tail_[5] = {};
  uint64_t recv_control_ = 0;
};

}  // namespace vesk::test
