// An SMC 91C9x-family controller behind its sixteen ports: four register
// banks, packet memory run by the memory unit (allocation, the receive
// and transmit-done FIFOs of packet numbers, the pointer and data
// registers) and a PHY on the bit-banged management lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "mdio_model.h"
#include "isa_ports.h"
#include "support/driver_bench.h"
#include "support/fake_platform.h"

namespace vesk::test {

class smc9000_model {
 public:
  static constexpr uint32_t packets = 8, packet_bytes = 2048;
  // Interrupt status bits, pointer bits, the memory unit's commands.
  static constexpr uint8_t i_tx = 0x02, i_alloc = 0x08;
  static constexpr uint16_t p_rcv = 0x8000, p_inc = 0x4000, p_read = 0x2000;
  static constexpr uint16_t tcr_txena = 0x0001, tcr_pad = 0x0080, rcr_rxen = 0x0100, rcr_reset = 0x8000;

  smc9000_model(uint16_t base, const uint8_t mac[6], uint16_t revision = 0x0091) : base_(base), revision(revision) {
    std::copy(mac, mac + 6, station);
    base_reg = static_cast<uint16_t>(((base >> 5) & 0x1f) << 8);
    for (uint32_t i = 0; i < packets; i++) free_.push_back(i);
  }
  smc9000_model(const smc9000_model&) = delete;
  smc9000_model& operator=(const smc9000_model&) = delete;

  mii_phy& add_phy(uint32_t address) {
    phys[address] = std::make_unique<mii_phy>();
    return *phys[address];
  }

  uint16_t bank = 0, tcr = 0, rcr = 0, mir = 0x1818, mcr = 0x0200, config = 0x20b1, base_reg, revision;
  uint16_t mgmt_high = 0x3330;
  uint8_t station[6] = {};
  uint8_t irq_status = 0, irq_mask = 0xff, pnr = 0, arr = 0x80;
  uint16_t pointer = 0;
  uint32_t soft_resets = 0, mmu_resets = 0, accesses = 0, tcr_writes = 0;
  std::vector<uint16_t> mcr_writes;
  // The PHYs on the management bus.
  mdio_bus_model mdio_;
  std::map<uint32_t, std::unique_ptr<mii_phy>>& phys = mdio_.phys;

  // The wire: frames sent, with the byte count and control byte of each
  // packet as the driver wrote it, and the pages it asked for.
  std::vector<std::vector<uint8_t>> sent;
  // The same frames with the time each went, for the capture.
  wire_capture wire;
  std::vector<uint16_t> sent_counts;
  std::vector<uint8_t> sent_controls;
  std::vector<uint32_t> alloc_pages;
  // Faults: allocation never completes; transmission never completes;
  // the next transmission fails (the transmitter turns off).
  bool alloc_stuck = false, tx_stuck = false, fail_next_tx = false;

  // A frame off the wire into a packet, as the chip stores it; `count`
  // and `status` override what it would write.
  bool arrive(const std::vector<uint8_t>& frame, uint16_t status = 0, uint16_t count = 0) {
    if (!(rcr & rcr_rxen) || free_.empty()) return false;
    uint32_t n = free_.front();
    free_.pop_front();
    auto& m = memory_[n];
    m.assign(packet_bytes, 0);
    size_t even = frame.size() & ~size_t{1};
    uint16_t c = count ? count : static_cast<uint16_t>(even + 6);
    put16(m, 0, status);
    put16(m, 2, c);
    std::copy(frame.begin(), frame.begin() + static_cast<long>(even), m.begin() + 4);
    if (frame.size() & 1) {
      m[4 + even] = frame.back();
      m[5 + even] = 0x20;
    }
    rx_.push_back(n);
    return true;
  }
  size_t rx_waiting() const { return rx_.size(); }
  size_t packets_in_use() const { return packets - free_.size(); }

 private:
  static void put16(std::vector<uint8_t>& m, size_t at, uint16_t v) {
    m[at] = static_cast<uint8_t>(v);
    m[at + 1] = static_cast<uint8_t>(v >> 8);
  }

  // The registers of each bank with the widths they are read and
  // written with (bit 0 for 8, bit 1 for 16) and the bits a write may
  // set; any other access fails the test.
  struct port_reg {
    uint32_t bank, off;
    uint8_t reads, writes;
    uint16_t bits;
  };
  bool admit(uint32_t reg, uint32_t width, bool write, uint32_t value) const {
    static constexpr uint32_t any = 4;
    static constexpr port_reg regs[] = {
        {any, 0x0e, 3, 2, 0x0003}, {any, 0x0f, 1, 0, 0},
        {0, 0x00, 2, 3, 0x0081},   {0, 0x04, 2, 3, 0x8300}, {0, 0x08, 2, 0, 0},  {0, 0x0a, 2, 2, 0x38ac},
        {1, 0x00, 2, 2, 0xffff},   {1, 0x02, 2, 0, 0},      {1, 0x04, 3, 0, 0},  {1, 0x05, 1, 0, 0},
        {1, 0x06, 3, 0, 0},        {1, 0x07, 1, 0, 0},      {1, 0x08, 3, 0, 0},  {1, 0x09, 1, 0, 0},
        {2, 0x00, 0, 2, 0x00e7},   {2, 0x02, 1, 1, 0x7f},   {2, 0x03, 1, 0, 0},  {2, 0x04, 2, 0, 0},
        {2, 0x06, 0, 2, 0xe7ff},   {2, 0x08, 3, 3, 0xffff}, {2, 0x0c, 1, 1, 0x0a}, {2, 0x0d, 0, 1, 0},
        {3, 0x08, 2, 2, 0xfffd},   {3, 0x0a, 2, 0, 0},
    };
    for (const port_reg& r : regs) {
      if (r.off != reg || (r.bank != any && r.bank != bank)) continue;
      if (!((write ? r.writes : r.reads) & width)) break;
      if (write && (value & ~uint32_t{r.bits})) {
        ADD_FAILURE() << "write of 0x" << std::hex << value << " at base + 0x" << reg << " in bank " << bank
                      << " sets bits the register does not have";
        return false;
      }
      return true;
    }
    ADD_FAILURE() << width << "-byte " << (write ? "write" : "read") << " at base + 0x" << std::hex << reg
                  << " in bank " << bank << ": the chip has no such register";
    return false;
  }

  uint32_t in(uint32_t reg, uint32_t width) {
    accesses++;
    if (!admit(reg, width, false, 0)) return width == 1 ? 0xff : 0xffff;
    if (reg == 0x0e) return width == 1 ? bank : 0x3300u | bank;
    if (reg == 0x0f) return 0x33;
    switch (bank) {
      case 0:
        if (reg == 0x00) return tcr;
        if (reg == 0x04) return rcr;
        if (reg == 0x08) return mir;
        if (reg == 0x0a) return mcr;
        return 0;
      case 1:
        if (reg == 0x00) return config;
        if (reg == 0x02) return base_reg;
        if (reg >= 4 && reg < 10) return width == 2 ? station[reg - 4] | station[reg - 3] << 8 : station[reg - 4];
        return 0;
      case 2:
        switch (reg) {
          case 0x02: return width == 2 ? uint32_t(pnr) | uint32_t(arr) << 8 : pnr;
          case 0x03: return arr;
          case 0x04: return fifo_ports();
          case 0x06: return pointer;
          case 0x08: return data_read(width);
          case 0x0c: return width == 2 ? uint32_t(irq_status) | uint32_t(irq_mask) << 8 : irq_status;
          case 0x0d: return irq_mask;
          default: return 0;
        }
      case 3:
        if (reg == 0x08) return mgmt_high | mgmt_low_ | (mdio_.data() ? 0x02 : 0);
        if (reg == 0x0a) return revision;
        return 0;
    }
    return 0;
  }

  void out(uint32_t reg, uint32_t value, uint32_t width) {
    accesses++;
    if (!admit(reg, width, true, value)) return;
    if (reg == 0x0e) {
      bank = value & 3;
      return;
    }
    switch (bank) {
      case 0:
        if (reg == 0x00) {
          tcr = static_cast<uint16_t>(width == 1 ? (tcr & 0xff00) | value : value);
          tcr_writes++;
        }
        if (reg == 0x04) {
          rcr = static_cast<uint16_t>(width == 1 ? (rcr & 0xff00) | value : value);
          if (rcr & rcr_reset) {
            soft_resets++;
            tcr = 0;
          }
        }
        if (reg == 0x0a) {
          mcr = static_cast<uint16_t>(value);
          mcr_writes.push_back(mcr);
        }
        return;
      case 1:
        if (reg == 0x00) config = static_cast<uint16_t>(value);
        if (reg >= 4 && reg < 10) station[reg - 4] = static_cast<uint8_t>(value);
        return;
      case 2:
        switch (reg) {
          case 0x00: return mmu(static_cast<uint16_t>(value));
          case 0x02: pnr = static_cast<uint8_t>(value & 0x7f); return;
          case 0x06: pointer = static_cast<uint16_t>(value); return;
          case 0x08: return data_write(value, width);
          case 0x0c: irq_status = static_cast<uint8_t>(irq_status & ~value); return;
          case 0x0d: irq_mask = static_cast<uint8_t>(value); return;
          default: return;
        }
      case 3:
        if (reg == 0x08) {
          mgmt_low_ = value & 0x0d;
          mdio_.lines(value & 0x04, value & 0x08, value & 0x01);
        }
        return;
    }
  }

  uint32_t fifo_ports() const {
    uint32_t v = tx_done_.empty() ? 0x80 : tx_done_.front();
    v |= rx_.empty() ? 0x8000 : uint32_t(rx_.front()) << 8;
    return v;
  }

  std::vector<uint8_t>* pointed() {
    if (pointer & p_rcv) return rx_.empty() ? nullptr : &memory_[rx_.front()];
    auto it = memory_.find(pnr);
    return it == memory_.end() ? nullptr : &it->second;
  }
  uint32_t data_read(uint32_t width) {
    std::vector<uint8_t>* m = pointed();
    uint32_t at = pointer & 0x7ff, v = 0;
    for (uint32_t i = 0; i < width; i++) v |= uint32_t(m && at + i < packet_bytes ? (*m)[at + i] : 0xff) << (8 * i);
    if (pointer & p_inc) pointer = static_cast<uint16_t>((pointer & ~0x7ff) | ((at + width) & 0x7ff));
    return v;
  }
  void data_write(uint32_t value, uint32_t width) {
    std::vector<uint8_t>* m = pointed();
    uint32_t at = pointer & 0x7ff;
    for (uint32_t i = 0; i < width; i++)
      if (m && at + i < packet_bytes) (*m)[at + i] = static_cast<uint8_t>(value >> (8 * i));
    if (pointer & p_inc) pointer = static_cast<uint16_t>((pointer & ~0x7ff) | ((at + width) & 0x7ff));
  }

  // A released packet also leaves the transmit-done FIFO.
  void release(uint32_t n) {
    if (memory_.erase(n)) free_.push_back(n);
    if (!tx_done_.empty() && tx_done_.front() == n) tx_done_.pop_front();
  }

  void mmu(uint16_t command) {
    // Only the allocation takes an argument: its page count.
    if ((command & 0xe0) != 0x20 && (command & 0x1f))
      ADD_FAILURE() << "memory-unit command 0x" << std::hex << command << " with an argument it does not take";
    switch (command & 0xe0) {
      case 0x20:
        alloc_pages.push_back(command & 7);
        if (alloc_stuck) return;
        if (free_.empty()) {
          arr = 0x80;
        } else {
          arr = static_cast<uint8_t>(free_.front());
          free_.pop_front();
          memory_[arr].assign(packet_bytes, 0);
        }
        irq_status |= i_alloc;
        return;
      case 0x40:
        mmu_resets++;
        memory_.clear();
        free_.clear();
        for (uint32_t i = 0; i < packets; i++) free_.push_back(i);
        rx_.clear();
        tx_done_.clear();
        return;
      case 0x80:
        if (!rx_.empty()) {
          release(rx_.front());
          rx_.pop_front();
        }
        return;
      case 0xa0: release(pnr); return;
      case 0xc0: transmit(); return;
    }
  }

  // The packet: status, byte count (everything, the status and control
  // words too), the frame's even part, then the control word: its high
  // byte is the control byte, whose bit 5 says the low byte is the
  // frame's last.
  void transmit() {
    auto it = memory_.find(pnr);
    if (it == memory_.end()) return;
    auto& m = it->second;
    uint16_t count = (m[2] | m[3] << 8) & 0x7ff;
    if (count < 6) return;
    uint8_t control = m[count - 1];
    std::vector<uint8_t> frame(m.begin() + 4, m.begin() + count - 2);
    if (control & 0x20) frame.push_back(m[count - 2]);
    bool ok = (tcr & tcr_txena) && !fail_next_tx;
    if (fail_next_tx) {
      fail_next_tx = false;
      tcr = static_cast<uint16_t>(tcr & ~tcr_txena);
    }
    if (ok) {
      if ((tcr & tcr_pad) && frame.size() < 60) frame.resize(60, 0);
      sent.push_back(frame);
      wire.add(frame.data(), frame.size());
      sent_counts.push_back(count);
      sent_controls.push_back(control);
    }
    put16(m, 0, ok ? 0x0001 : 0x0000);
    if (tx_stuck) return;
    tx_done_.push_back(pnr);
    irq_status |= i_tx;
  }

  uint16_t base_;
  uint16_t mgmt_low_ = 0;
  std::map<uint32_t, std::vector<uint8_t>> memory_;
  std::deque<uint32_t> free_, rx_, tx_done_;
  isa_ports ports_{base_, 16, [this](uint16_t at, uint32_t width) { return in(at, width); },
                   [this](uint16_t at, uint32_t value, uint32_t width) { out(at, value, width); }};
};

}  // namespace vesk::test
