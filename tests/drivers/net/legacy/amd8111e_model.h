// The AMD 8111 Ethernet controller behind its memory BAR, enough for the
// AMD 8111 driver: command and interrupt registers whose bytes carry a
// value bit (bit 7 says whether the bits named in bits 0-6 are set or
// cleared), the PHY access register in front of clause-22 PHYs from the
// MII model, the link status register, and descriptor rings that the
// controller walks from the bases and lengths the driver programmed:
// transmit on a transmit demand, receive when the test hands it a frame.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/byteorder.h"
#include "dma_area.h"
#include "drivers/net/legacy/amd8111e.h"  // amd8111e_dma, the memory the controller is given
#include "support/driver_bench.h"
#include "support/fake_platform.h"
#include "support/fake_serial.h"

namespace vesk::test {

// The controller's own register map.
namespace amd8111e_hw {
constexpr uint32_t stat0 = 0x30;
constexpr uint32_t int0 = 0x38;
constexpr uint32_t inten0 = 0x40;
constexpr uint32_t cmd0 = 0x48;
constexpr uint32_t cmd2 = 0x50;
constexpr uint32_t cmd3 = 0x54;
constexpr uint32_t cmd7 = 0x64;
constexpr uint32_t phy_select = 0x88;
constexpr uint32_t phy_access = 0xd0;
constexpr uint32_t xmt_ring_base = 0x100;
constexpr uint32_t rcv_ring_base = 0x120;
constexpr uint32_t xmt_ring_len = 0x140;
constexpr uint32_t rcv_ring_len = 0x150;
constexpr uint32_t padr = 0x160;

// CMD0 bits.
constexpr uint32_t run = 1u << 0;
constexpr uint32_t intren = 1u << 1;
constexpr uint32_t uintcmd = 1u << 6;
constexpr uint32_t tdmd0 = 1u << 8;
constexpr uint32_t rdmd0 = 1u << 16;
// INT0: a frame received, one sent.
constexpr uint32_t rint0 = 1u << 0;
constexpr uint32_t tint0 = 1u << 8;

// PHY access: busy, read command, error, address and register fields.
constexpr uint32_t phy_busy = 1u << 31;
constexpr uint32_t phy_read_cmd = 1u << 29;
constexpr uint32_t phy_err = 1u << 28;

// Status: link up and ready, full duplex, speed field (100: 0x180).
constexpr uint32_t status_up_100_full = 0x30 | 0x40 | 0x180;

// Descriptors.
constexpr uint32_t desc_size = 16;
constexpr uint16_t own = 0x8000;
constexpr uint16_t rx_stp = 1u << 9, rx_enp = 1u << 8, rx_err = 1u << 14;
}  // namespace amd8111e_hw

class amd8111e_model {
 public:
  // Registers a reset sequence clears: counters, ring pointers, timers.
  static constexpr uint32_t cleared_at_reset[13] = {0x7c,  0xa8,  0xac,  0xc8,  0xd8,  0x108, 0x110,
                                                    0x118, 0x144, 0x148, 0x14c, 0x168, 0x16c};
  using bytes = std::vector<uint8_t>;

  explicit amd8111e_model(reg_device& regs) : regs_(regs) {
    // The registers with their widths and the bits they act on. The
    // command and interrupt-enable registers take a value bit (bit 7) in
    // each byte with the bits it sets or clears.
    regs_.declare(0x14, reg_device::w16, 0x1000);
    regs_.declare(amd8111e_hw::stat0, reg_device::w32, 0);
    regs_.declare(amd8111e_hw::int0, reg_device::w32);
    regs_.declare(amd8111e_hw::inten0, reg_device::w32, 0x9f7fff9f);
    regs_.declare(amd8111e_hw::cmd0, reg_device::w32, 0x008f8fff);
    regs_.declare(amd8111e_hw::cmd2, reg_device::w32, 0x3f7f3fff);
    regs_.declare(amd8111e_hw::cmd3, reg_device::w32, 0x0020c000);
    regs_.declare(amd8111e_hw::cmd7, reg_device::w32, 0x1b);
    regs_.declare(0x6c, reg_device::w32, 0x00010311);
    regs_.declare(0x70, reg_device::w32, 0xc0);
    regs_.declare(amd8111e_hw::phy_select, reg_device::w16, 0x811f);
    regs_.declare(amd8111e_hw::phy_access, reg_device::w32, 0x23ffffff);
    regs_.declare(amd8111e_hw::xmt_ring_base, reg_device::w32);
    regs_.declare(amd8111e_hw::rcv_ring_base, reg_device::w32);
    regs_.declare(amd8111e_hw::xmt_ring_len, reg_device::w16 | reg_device::w32, 0xffff);
    regs_.declare(amd8111e_hw::rcv_ring_len, reg_device::w16 | reg_device::w32, 0xffff);
    regs_.declare_block(amd8111e_hw::padr, 6, 1, reg_device::w8);
    regs_.declare(0x178, reg_device::w32, 0x00080010);
    regs_.declare(0x18c, reg_device::w16, 0x3c);
    regs_.declare(0x18e, reg_device::w16, 0x60);
    for (uint32_t r : cleared_at_reset)
      regs_.declare(r, reg_device::w32, 0);
    for (uint32_t reg : {amd8111e_hw::cmd0, amd8111e_hw::cmd2, amd8111e_hw::cmd3, amd8111e_hw::cmd7,
                         amd8111e_hw::inten0})
      value_bits(reg);
    write_one_to_clear(regs_, amd8111e_hw::int0);
    regs_.hooks[amd8111e_hw::stat0].read = [this](uint64_t&, uint32_t) -> uint64_t {
      return state().now_ns >= link_at_ns ? link_status : 0;
    };
    regs_.hooks[amd8111e_hw::phy_access].write = [this](uint64_t& s, uint64_t v, uint32_t) { phy_command(s, v); };
    regs_.hooks[amd8111e_hw::phy_access].read = [this](uint64_t& s, uint32_t) -> uint64_t {
      if (phy_stuck) return s | amd8111e_hw::phy_busy;
      if (phy_busy_left) {
        phy_busy_left--;
        return s | amd8111e_hw::phy_busy;
      }
      return s;
    };
    for (uint32_t i = 0; i < 6; i++) regs_.regs[amd8111e_hw::padr + i] = station[i];
    // As the firmware left it: running with other command bits on, every
    // interrupt enabled, counters and ring state counting.
    regs_.regs[amd8111e_hw::cmd0] = amd8111e_hw::run | amd8111e_hw::intren | 0x00040a04;
    regs_.regs[amd8111e_hw::inten0] = 0x08000101;
    regs_.regs[amd8111e_hw::cmd3] = 0x00200000;
    regs_.regs[amd8111e_hw::cmd7] = 0x1b;
    for (uint32_t r : cleared_at_reset) regs_.regs[r] = 0x5a5a0000 | r;
    // Past the station address there is nothing to write.
    for (uint32_t r : {amd8111e_hw::padr + 6, amd8111e_hw::padr + 7})
      regs_.hooks[r].write = [r](uint64_t&, uint64_t, uint32_t) { ADD_FAILURE() << "a write to 0x" << std::hex << r; };
  }

  uint8_t station[6] = {0x00, 0x0c, 0x87, 0x12, 0x34, 0x56};
  std::map<uint32_t, std::unique_ptr<mii_phy>> phys;
  mii_phy& add_phy(uint32_t address, uint16_t id_high, uint16_t id_low) {
    phys[address] = std::make_unique<mii_phy>();
    phys[address]->regs[2] = id_high;
    phys[address]->regs[3] = id_low;
    return *phys[address];
  }
  // The PHY access register stays busy: for ever, or for this many reads
  // after each command.
  bool phy_stuck = false;
  uint32_t phy_busy_reads = 2;

  // The status register reads `link_status` from this virtual time on, 0
  // before (never: no link).
  uint64_t link_at_ns = 0;
  uint32_t link_status = amd8111e_hw::status_up_100_full;

  // Transmit descriptors are kept for ever (a controller that never
  // finishes sending).
  bool tx_hold = false;
  wire_capture wire;
  uint32_t rx_demands = 0;
  uint32_t starts = 0;

  uint32_t reg(uint32_t r) const { return regs_.regs.count(r) ? uint32_t(regs_.regs.at(r)) : 0; }
  bool running() const { return reg(amd8111e_hw::cmd0) & amd8111e_hw::run; }

  // Stores a frame into the next receive descriptor as the controller
  // does: false when the driver has not given it back. `claimed` is the
  // message byte count reported (0: the frame and its check sequence).
  bool receive(const bytes& frame, uint32_t claimed = 0,
               uint16_t marks = amd8111e_hw::rx_stp | amd8111e_hw::rx_enp) {
    if (!running()) return false;
    // The wire carries at least 60 bytes before the check sequence.
    bytes padded = frame;
    if (padded.size() < 60) padded.resize(60, 0);
    return store(padded, claimed, marks);
  }
  uint32_t rx_pos = 0, tx_pos = 0;

 private:
  bool store(const bytes& frame, uint32_t claimed, uint16_t marks) {
    uint32_t count = ring_len(amd8111e_hw::rcv_ring_len);
    uint8_t* d = at(reg(amd8111e_hw::rcv_ring_base) + rx_pos * amd8111e_hw::desc_size, amd8111e_hw::desc_size);
    if (!d || !(load_le16(d + 10) & amd8111e_hw::own)) return false;
    reg_device::check_bits("receive descriptor status", rx_pos, load_le16(d + 10), amd8111e_hw::own);
    uint32_t size = load_le16(d + 8);
    EXPECT_EQ(size, 1536u) << "receive descriptor " << rx_pos << " buffer size";
    size_t stored = std::min<size_t>(frame.size(), size);
    uint8_t* buffer = at(load_le32(d + 12), size);
    if (!buffer) return false;
    std::memcpy(buffer, frame.data(), stored);
    store_le16(d + 4, uint16_t(claimed ? claimed : frame.size() + 4));
    store_le16(d + 10, marks);
    regs_.regs[amd8111e_hw::int0] |= amd8111e_hw::rint0;
    rx_pos = (rx_pos + 1) % count;
    return true;
  }

  void value_bits(uint32_t reg) {
    regs_.hooks[reg].write = [this, reg](uint64_t& s, uint64_t v, uint32_t) {
      uint32_t before = uint32_t(s);
      for (int byte = 0; byte < 4; byte++) {
        uint32_t b = uint32_t(v >> (8 * byte)) & 0xff;
        uint32_t bits = (b & 0x7f) << (8 * byte);
        if (b & 0x80) s |= bits;
        else s &= ~uint64_t(bits);
      }
      if (reg == amd8111e_hw::cmd0) command(s, before);
    };
  }

  void command(uint64_t& s, uint32_t before) {
    if ((s & amd8111e_hw::run) && !(before & amd8111e_hw::run)) {
      // Started: both rings from their first descriptor.
      starts++;
      rx_pos = tx_pos = 0;
    }
    if (s & amd8111e_hw::rdmd0) rx_demands++;
    if ((s & amd8111e_hw::tdmd0) && (s & amd8111e_hw::run)) transmit();
    // Demands and the interrupt command are taken and clear themselves.
    s &= ~uint64_t(amd8111e_hw::tdmd0 | amd8111e_hw::rdmd0 | amd8111e_hw::uintcmd);
  }

  uint32_t ring_len(uint32_t reg_len) {
    uint32_t n = reg(reg_len) & 0xffff;
    if (n == 0) {
      ADD_FAILURE() << "a ring of length 0 in use";
      n = 1;
    }
    return n;
  }

  void transmit() {
    uint32_t count = ring_len(amd8111e_hw::xmt_ring_len);
    for (uint32_t walked = 0; walked < count; walked++) {
      uint8_t* d = at(reg(amd8111e_hw::xmt_ring_base) + tx_pos * amd8111e_hw::desc_size, amd8111e_hw::desc_size);
      if (!d) return;
      uint16_t flags = load_le16(d + 2);
      if (!(flags & amd8111e_hw::own)) return;
      reg_device::check_bits("transmit descriptor flags", tx_pos, flags, 0xb300);
      EXPECT_EQ(flags, 0xb300) << "the flags a frame is handed over with";
      uint32_t length = load_le16(d);
      uint8_t* buffer = at(load_le32(d + 8), length);
      if (!buffer) return;
      wire.add(buffer, length);
      if (tx_hold) return;
      store_le16(d + 2, uint16_t(flags & ~amd8111e_hw::own));
      regs_.regs[amd8111e_hw::int0] |= amd8111e_hw::tint0;
      tx_pos = (tx_pos + 1) % count;
    }
  }

  void phy_command(uint64_t& s, uint64_t v) {
    phy_busy_left = phy_busy_reads;
    uint32_t address = uint32_t(v >> 21) & 0x1f, r = uint32_t(v >> 16) & 0x1f;
    auto it = phys.find(address);
    if (!(v & amd8111e_hw::phy_read_cmd)) {
      if (it != phys.end()) (void)it->second->port()->ops->write(it->second->port(), r, uint32_t(v) & 0xffff);
      s = v & ~uint64_t(amd8111e_hw::phy_busy);
      return;
    }
    if (it == phys.end()) {
      s = (v & 0x03ff0000) | amd8111e_hw::phy_err;
      return;
    }
    int value = it->second->port()->ops->read(it->second->port(), r);
    s = (v & 0x03ff0000) | (uint32_t(value) & 0xffff);
  }

  // Only the driver's DMA area is memory the controller is given.
  uint8_t* at(uint64_t address, size_t length) {
    return dma_area_at(reinterpret_cast<uintptr_t>(amd8111e_dma), sizeof(amd8111e_dma_area), address, length);
  }

  reg_device& regs_;
  uint32_t phy_busy_left = 0;
};

}  // namespace vesk::test
