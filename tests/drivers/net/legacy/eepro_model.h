// An EtherExpress Pro/10 or Pro/10+ behind its sixteen ports: banked
// registers, 32 KiB of buffer memory behind the host address and the
// auto-incrementing data port, the three-wire EEPROM on the bank-2 EEPROM
// register, a transmitter that walks the block at the transmit start and
// a receiver that stores records in the receive area.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "drivers/net/eeprom_wires.h"
#include "isa_ports.h"
#include "support/driver_bench.h"
#include "support/fake_platform.h"

namespace vesk::test {

class eepro_model {
 public:
  static constexpr uint32_t memory_size = 0x8000;

  // `plus`: a Pro/10+, whose EEPROM sits on bank-2 register 0x0b and
  // whose transmit limit registers are swapped.
  eepro_model(uint16_t base, const std::vector<uint16_t>& eeprom, bool plus)
      : base_(base), plus_(plus), wires(6, eeprom), memory(memory_size, 0xee) {
  }
  eepro_model(const eepro_model&) = delete;
  eepro_model& operator=(const eepro_model&) = delete;

  eeprom_test::eeprom_wires wires;
  std::vector<uint8_t> memory;
  uint8_t bank = 0;
  uint8_t id_counter = 0;
  uint16_t rx_start = 0, rx_stop = 0, tx_start = 0, host = 0;
  uint8_t rx_lower = 0, rx_upper = 0, tx_lower = 0, tx_upper = 0;
  uint8_t b2[16] = {0, 0x01, 0x08, 0xc5};
  uint8_t ee_reg = 0x10;
  // Pro/10+: bank-1 register 1 as it comes up; the EEPROM's lines reach
  // it only while this register is 0.
  uint8_t b1_reg1 = 0x20;
  bool rx_on = false;
  uint32_t resets = 0;
  // The wire, and blocks that lay outside the transmit area.
  std::vector<std::vector<uint8_t>> sent;
  // The same frames with the time each went, for the capture.
  wire_capture wire;
  std::vector<uint32_t> sent_blocks;
  uint32_t bad_blocks = 0;
  uint32_t accesses = 0;

  const uint8_t* station() const { return b2 + 4; }
  uint32_t rx_area_start() const { return uint32_t{rx_lower} << 8; }
  uint32_t rx_area_end() const { return (uint32_t{rx_upper} << 8) + 0x100; }
  uint32_t tx_area_start() const { return uint32_t{tx_lower} << 8; }
  uint32_t tx_area_end() const { return (uint32_t{tx_upper} << 8) + 0x100; }

  // Stores a record where the receiver stands: event 8, status, the next
  // record's address, the count (the frame's own unless given), the frame.
  // A fault: the next record's address the receiver writes into the next
  // record it stores (while it goes on where it really is).
  uint16_t wild_next = 0;
  bool arrive(const std::vector<uint8_t>& frame, uint16_t status = 0x2000, uint16_t count = 0) {
    if (!rx_on) return false;
    uint32_t size = 8 + ((frame.size() + 1) & ~size_t{1});
    if (at_ + size > rx_area_end()) at_ = rx_area_start();
    uint32_t next = at_ + size;
    if (next + 8 + 1514 > rx_area_end()) next = rx_area_start();
    put16(at_, 8);
    put16(at_ + 2, status);
    put16(at_ + 4, static_cast<uint16_t>(wild_next ? wild_next : next));
    wild_next = 0;
    put16(at_ + 6, count ? count : static_cast<uint16_t>(frame.size()));
    for (size_t i = 0; i < frame.size(); i++) memory[at_ + 8 + i] = frame[i];
    // The receiver marks where it goes on: no record there yet.
    put16(next, 0);
    at_ = next;
    return true;
  }

 private:
  void put16(uint32_t a, uint16_t v) {
    memory[a % memory_size] = static_cast<uint8_t>(v);
    memory[(a + 1) % memory_size] = static_cast<uint8_t>(v >> 8);
  }
  uint16_t get16(uint32_t a) const { return memory[a % memory_size] | memory[(a + 1) % memory_size] << 8; }

  uint8_t ee_register() const { return plus_ ? 0x0b : 0x0a; }
  bool eeprom_wired() const { return !plus_ || b1_reg1 == 0; }

  // The registers of each bank with the widths they are read and written
  // with (bit 0 for 8, bit 1 for 16); any other access fails the test.
  // Bank 1's 0x0a and 0x0b are the transmit limits; of bank 2's, one is
  // the EEPROM register (the probe tries the other kind's too); the command register takes the bank in bits 6-7
  // and one of its commands.
  bool admit(uint32_t reg, uint32_t width, bool write, uint32_t value) const {
    struct port_reg {
      uint32_t bank, off;
      uint8_t reads, writes;
    };
    static constexpr uint32_t any = 4;
    static constexpr port_reg regs[] = {
        {any, 0x00, 1, 1}, {0, 0x01, 0, 1}, {0, 0x02, 1, 0}, {0, 0x04, 2, 2}, {0, 0x06, 2, 2},
        {0, 0x0a, 2, 2},   {0, 0x0c, 2, 2}, {0, 0x0e, 2, 2}, {1, 0x01, 0, 1}, {1, 0x08, 1, 1},
        {1, 0x09, 1, 1},   {1, 0x0a, 0, 1}, {1, 0x0b, 0, 1}, {2, 0x01, 1, 1}, {2, 0x02, 1, 1},
        {2, 0x03, 1, 1},   {2, 0x04, 1, 1}, {2, 0x05, 1, 1}, {2, 0x06, 1, 1}, {2, 0x07, 1, 1},
        {2, 0x08, 1, 1},   {2, 0x09, 1, 1}, {2, 0x0a, 1, 1}, {2, 0x0b, 1, 1},
    };
    bool found = false;
    for (const port_reg& r : regs)
      if (r.off == reg && (r.bank == any || r.bank == bank)) found = (write ? r.writes : r.reads) & width;
    if (!found) {
      ADD_FAILURE() << width << "-byte " << (write ? "write" : "read") << " at base + 0x" << std::hex << reg
                    << " in bank " << uint32_t{bank} << ": the adapter has no such register";
      return false;
    }
    if (write && reg == 0) {
      uint32_t c = value & 0x3f;
      if (value > 0xff || (value >> 6) == 3 || !(c == 0 || c == 0x04 || c == 0x08 || c == 0x0b || c == 0x0e || c == 0x1e)) {
        ADD_FAILURE() << "command 0x" << std::hex << value << ": the adapter has no such command";
        return false;
      }
    }
    if (write && bank == 2 && reg == ee_register() && (value & ~0x0fu)) {
      ADD_FAILURE() << "EEPROM register write 0x" << std::hex << value << " sets bits it does not have";
      return false;
    }
    return true;
  }

  uint32_t in(uint32_t reg, uint32_t width) {
    accesses++;
    if (!admit(reg, width, false, 0)) return width == 1 ? 0xff : 0xffff;
    if (reg == 0) return bank << 6;
    switch (bank) {
      case 0:
        switch (reg) {
          case 0x02: {
            uint8_t v = static_cast<uint8_t>(0x24 | 0x01 | id_counter << 6);
            id_counter = (id_counter + 1) & 3;
            return v;
          }
          case 0x04: return rx_start;
          case 0x06: return rx_stop;
          case 0x0a: return tx_start;
          case 0x0c: return host;
          case 0x0e: {
            uint32_t v = width == 2 ? get16(host) : memory[host % memory_size];
            host = static_cast<uint16_t>((host + width) % memory_size);
            return v;
          }
          default: return 0;
        }
      case 1:
        if (reg == 0x08) return rx_lower;
        if (reg == 0x09) return rx_upper;
        return 0;
      case 2:
        if (reg == ee_register()) return (ee_reg & ~0x08) | (eeprom_wired() && wires.data_in() ? 0x08 : 0);
        return reg < 16 ? b2[reg] : 0;
    }
    return 0;
  }

  void out(uint32_t reg, uint32_t value, uint32_t width) {
    accesses++;
    if (!admit(reg, width, true, value)) return;
    if (reg == 0) return command(static_cast<uint8_t>(value));
    switch (bank) {
      case 0:
        switch (reg) {
          case 0x04: rx_start = static_cast<uint16_t>(value); at_ = rx_start; return;
          case 0x06: rx_stop = static_cast<uint16_t>(value); return;
          case 0x0a: tx_start = static_cast<uint16_t>(value); return;
          case 0x0c: host = static_cast<uint16_t>(value % memory_size); return;
          case 0x0e:
            if (width == 2) {
              put16(host, static_cast<uint16_t>(value));
            } else {
              memory[host % memory_size] = static_cast<uint8_t>(value);
            }
            host = static_cast<uint16_t>((host + width) % memory_size);
            return;
          default: return;
        }
      case 1:
        if (reg == 0x01) b1_reg1 = static_cast<uint8_t>(value);
        if (reg == 0x08) rx_lower = static_cast<uint8_t>(value);
        if (reg == 0x09) rx_upper = static_cast<uint8_t>(value);
        if (reg == (plus_ ? 0x0b : 0x0a)) tx_lower = static_cast<uint8_t>(value);
        if (reg == (plus_ ? 0x0a : 0x0b)) tx_upper = static_cast<uint8_t>(value);
        return;
      case 2:
        if (reg == ee_register()) {
          ee_reg = static_cast<uint8_t>(value);
          if (eeprom_wired()) wires.lines(value & 0x02, value & 0x01, value & 0x04);
          return;
        }
        if (reg < 16) b2[reg] = static_cast<uint8_t>(value);
        return;
    }
  }

  void command(uint8_t v) {
    bank = (v >> 6) & 3;
    switch (v & 0x1f) {
      case 0x04: transmit(); break;
      case 0x08: rx_on = true; break;
      case 0x0b: rx_on = false; break;
      case 0x0e:
      case 0x1e:
        resets++;
        rx_on = false;
        break;
      default: break;
    }
  }

  // The block: command 4, status, the next block's address, the byte
  // count, the frame; it must lie in the transmit area.
  void transmit() {
    uint32_t at = tx_start;
    uint16_t count = get16(at + 6);
    bool inside = at >= tx_area_start() && at + 8 + count <= tx_area_end() && tx_area_end() > tx_area_start();
    if (get16(at) != 4 || !inside) {
      bad_blocks++;
      return;
    }
    std::vector<uint8_t> frame(memory.begin() + at + 8, memory.begin() + at + 8 + count);
    sent.push_back(frame);
    wire.add(frame.data(), frame.size());
    sent_blocks.push_back(at);
    put16(at + 2, 0x2000);
  }

  uint16_t base_;
  bool plus_;
  uint32_t at_ = 0;
  isa_ports ports_{base_, 16, [this](uint16_t at, uint32_t width) { return in(at, width); },
                   [this](uint16_t at, uint32_t value, uint32_t width) { out(at, value, width); }};
};

}  // namespace vesk::test
