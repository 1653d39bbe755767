// A CS8900 or CS8920 behind its sixteen ports: the PacketPage registers
// through the pointer and data ports, the EEPROM behind the EEPROM
// command and data registers, and the media: a twisted-pair link, and
// cables on the AUI and coax ports that carry a test frame back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "isa_ports.h"
#include "support/fake_platform.h"

namespace vesk::test {

class cs89x0_model {
 public:
  cs89x0_model(uint16_t base, uint16_t product_id) : base_(base) {
    pp[0x0000] = 0x630e;
    pp[0x0002] = product_id;
    pp[0x0136] = 0x0200 | 0x0080;  // EEPROM present, initialisation done
    pp[0x0138] = 0x0100;            // ready for a frame
  }
  cs89x0_model(const cs89x0_model&) = delete;
  cs89x0_model& operator=(const cs89x0_model&) = delete;

  std::map<uint16_t, uint16_t> pp;
  // EEPROM words by word address.
  std::map<uint16_t, uint16_t> eeprom;
  // The PacketPage address the pointer holds (bits 0-11); its bits 12 and
  // 13 read as set, the chip's signature.
  uint16_t pointer = 0;
  bool pointer_signature = true;
  // Media: a link on twisted pair; cables on the AUI and coax ports. The
  // coax transceiver runs on the supply the self-control value selects.
  bool tp_link = false, aui_cable = false, bnc_cable = false;
  bool coax_supply_is_a000 = false;
  // Faults: the EEPROM stays busy; auto-negotiation never ends.
  bool eeprom_stuck = false, aneg_stuck = false;
  uint16_t aneg_result = 0x8000;
  std::vector<std::vector<uint8_t>> test_frames;
  uint32_t resets = 0;
  std::vector<uint16_t> line_control_writes;

 private:
  // The PacketPage registers the chip has and the bits a write may set.
  static bool pp_known(uint16_t reg, bool write, uint16_t value) {
    struct pp_reg {
      uint16_t reg;
      bool writable;
      uint16_t bits;
    };
    static constexpr pp_reg known[] = {
        {0x0000, false, 0},      {0x0002, false, 0},      {0x0040, true, 0x02ff}, {0x0042, false, 0},
        {0x0102, true, 0},       {0x0104, true, 0x0d00},  {0x0106, true, 0},      {0x010a, true, 0},
        {0x0112, true, 0x43c0},  {0x0114, true, 0xa040},  {0x0116, true, 0},      {0x011c, true, 0x83c0},
        {0x0128, false, 0},      {0x0134, false, 0},      {0x0136, false, 0},     {0x0138, false, 0},
        {0x013e, false, 0},      {0x0158, true, 0xffff},  {0x015a, true, 0xffff}, {0x015c, true, 0xffff},
        {0x0348, true, 0xffff},  {0x0370, true, 0x000f},
    };
    for (const pp_reg& k : known) {
      if (k.reg != reg) continue;
      if (!write) return true;
      if (!k.writable || (value & ~k.bits)) {
        ADD_FAILURE() << "write of 0x" << std::hex << value << " to PacketPage register 0x" << reg
                      << (k.writable ? ": bits it does not have" : ": it is read-only");
        return false;
      }
      return true;
    }
    ADD_FAILURE() << "PacketPage register 0x" << std::hex << reg << ": the chip has none there";
    return false;
  }

  uint16_t read_pp(uint16_t reg) {
    if (!pp_known(reg, false, 0)) return 0xffff;
    switch (reg) {
      case 0x0134: return tp_link && !(line_control() & 0x0100) ? 0x0080 : 0;
      case 0x0136: return static_cast<uint16_t>(pp[0x0136] | (eeprom_stuck || state().now_ns < eeprom_until_ ? 0x0100 : 0));
      case 0x013e: return aneg_stuck || state().now_ns < aneg_until_ ? 0x0080 : aneg_result;
      default: return pp[reg];
    }
  }
  uint16_t line_control() { return pp[0x0112]; }

  void write_pp(uint16_t reg, uint16_t value) {
    if (!pp_known(reg, true, value)) return;
    pp[reg] = value;
    switch (reg) {
      case 0x0040:
        if ((value & 0xff00) == 0x0200) {
          pp[0x0042] = eeprom.count(value & 0xff) ? eeprom[value & 0xff] : 0xffff;
          eeprom_until_ = state().now_ns + 50'000;
        }
        break;
      case 0x0112: line_control_writes.push_back(value); break;
      case 0x0114:
        if (value & 0x0040) resets++;
        break;
      case 0x011c: aneg_until_ = state().now_ns + 1'000'000'000; break;
      default: break;
    }
  }

  // The ports: data, transmit command and length (written 16 bits at a
  // time), the PacketPage pointer and data (its high byte alone too).
  static bool port_known(uint32_t reg, uint32_t width, bool write) {
    bool ok = false;
    switch (reg) {
      case 0x00:
      case 0x04:
      case 0x06: ok = write && width == 2; break;
      case 0x0a: ok = width == 2; break;
      case 0x0c: ok = width == 2 || width == 1; break;
      case 0x0d: ok = width == 1; break;
      default: break;
    }
    if (!ok)
      ADD_FAILURE() << width << "-byte " << (write ? "write" : "read") << " at base + 0x" << std::hex << reg
                    << ": the chip has no such port";
    return ok;
  }

  uint32_t in(uint32_t reg, uint32_t width) {
    if (!port_known(reg, width, false)) return width == 1 ? 0xff : 0xffff;
    if (reg == 0x0a) return (pointer_signature ? 0x3000u : 0u) | pointer;
    if (reg == 0x0c) return width == 1 ? read_pp(pointer) & 0xff : read_pp(pointer);
    if (reg == 0x0d) return read_pp(pointer) >> 8;
    return 0;
  }

  void out(uint32_t reg, uint32_t value, uint32_t width) {
    if (!port_known(reg, width, true)) return;
    if (reg == 0x0a && (value & ~0x0fffu)) ADD_FAILURE() << "PacketPage pointer 0x" << std::hex << value;
    switch (reg) {
      case 0x00: return frame_word(static_cast<uint16_t>(value));
      case 0x04: tx_command_ = static_cast<uint16_t>(value); return;
      case 0x06:
        tx_length_ = static_cast<uint16_t>(value);
        frame_.clear();
        return;
      case 0x0a: pointer = static_cast<uint16_t>(value & 0x0fff); return;
      case 0x0c:
        if (width == 1) return write_pp(pointer, static_cast<uint16_t>((pp[pointer] & 0xff00) | (value & 0xff)));
        return write_pp(pointer, static_cast<uint16_t>(value));
      case 0x0d: return write_pp(pointer, static_cast<uint16_t>((pp[pointer] & 0x00ff) | (value & 0xff) << 8));
    }
  }

  // A frame through the AUI port comes back when a cable is there (the
  // coax one only on the supply that runs its transceiver).
  void frame_word(uint16_t w) {
    frame_.push_back(static_cast<uint8_t>(w));
    frame_.push_back(static_cast<uint8_t>(w >> 8));
    if (frame_.size() < tx_length_) return;
    test_frames.push_back(frame_);
    bool on_aui = line_control() & 0x0100;
    bool tx_on = line_control() & 0x0080;
    uint16_t supply = pp[0x0114] & 0xa000;
    bool coax_powered = supply == (coax_supply_is_a000 ? 0xa000 : 0x2000);
    bool back = tx_on && on_aui && (coax_powered ? bnc_cable : aui_cable);
    pp[0x0128] = back ? 0x0100 : 0x0040;
  }

  uint16_t base_;
  uint64_t eeprom_until_ = 0, aneg_until_ = 0;
  uint16_t tx_command_ = 0, tx_length_ = 0;
  std::vector<uint8_t> frame_;
  isa_ports ports_{base_, 16, [this](uint16_t at, uint32_t width) { return in(at, width); },
                   [this](uint16_t at, uint32_t value, uint32_t width) { out(at, value, width); }};
};

}  // namespace vesk::test
