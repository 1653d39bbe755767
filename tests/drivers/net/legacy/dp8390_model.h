// A DP8390 with on-board packet memory behind its ports, enough for the
// NE2000 driver: paged registers, remote DMA through the data port, a
// station-address PROM, transmission into a list of sent frames and a
// receive ring the test fills.
#pragma once

#include <cstdint>
#include <vector>

#include "isa_ports.h"
#include "support/fake_platform.h"

namespace vesk::test {

class dp8390_model {
 public:
  // A card answering at `base` whose memory spans [mem_start, mem_end):
  // 0x2000-0x4000 for an 8-bit card, 0x4000-0x8000 for a 16-bit one,
  // which keeps every PROM byte doubled.
  dp8390_model(uint16_t base, const uint8_t mac[6], bool word_card) : base_(base), word_card_(word_card) {
    mem_.assign(0x10000, 0);
    mem_start = word_card ? 0x4000 : 0x2000;
    mem_end = word_card ? 0x8000 : 0x4000;
    for (uint32_t i = 0; i < 16; i++) {
      uint8_t b = i < 6 ? mac[i] : 0x57;
      if (word_card) {
        prom_[2 * i] = prom_[2 * i + 1] = b;
      } else {
        prom_[i] = b;
      }
    }
  }
  dp8390_model(const dp8390_model&) = delete;
  dp8390_model& operator=(const dp8390_model&) = delete;

  // Ports: the registers, the data port of remote DMA, the reset port.
  static constexpr uint32_t data_port = 0x10, reset_port = 0x1f;
  // Command register: stop, start, transmit, the remote DMA field (bits
  // 3-5: 1 read, 2 write, 4 abort) and the page (bits 6-7).
  static constexpr uint8_t cr_stop = 0x01, cr_start = 0x02, cr_transmit = 0x04;
  static constexpr uint8_t dma_read = 1, dma_write = 2;
  // Interrupt status: remote DMA complete, reset (stopped).
  static constexpr uint8_t isr_remote_done = 0x40, isr_reset = 0x80;
  static constexpr uint8_t rcr_monitor = 0x20, tcr_loopback = 0x06;

  // Registers, as the firmware left them until the driver writes them: a
  // running controller with its interrupts unmasked.
  uint8_t pstart = 0x4c, pstop = 0x60, bnry = 0x4c, tpsr = 0x40, curr = 0x4d, isr = 0, rcr = 0x04, tcr = 0,
          dcr = 0x49, imr = 0xff;
  uint8_t par[6] = {}, mar[8] = {};
  uint16_t tbcr = 0x0700, rsar = 0x5500, rbcr = 0x0300;
  uint8_t command = cr_start;
  uint16_t mem_start, mem_end;
  // What went out, and the byte counts the driver gave.
  std::vector<std::vector<uint8_t>> sent;
  std::vector<uint16_t> sent_counts;
  // Accesses to the card's ports.
  uint32_t accesses = 0;
  // While set, remote DMA never reports completion.
  bool remote_dma_stuck = false;
  // A frame that comes off the wire while the host is busy moving data
  // through the data port (taken at its next access), unless the
  // controller is stopped then.
  std::vector<uint8_t> arriving;
  bool arrived = false;

  uint8_t page() const { return command >> 6; }
  bool stopped() const { return command & cr_stop; }
  // The interrupt line: a status bit the mask lets through.
  bool irq_line() const { return isr & imr & 0x7f; }

  // Stores a frame at the current page as the controller would, wrapping
  // at the ring's end, with this status and count (0: the frame's own).
  bool receive(const std::vector<uint8_t>& frame, uint8_t status = 1, uint16_t count = 0) {
    // Stopped, or monitoring only: nothing is stored.
    if (stopped() || (rcr & rcr_monitor)) return false;
    uint32_t total = frame.size() + 4;
    uint32_t pages = (total + 255) / 256;
    uint32_t next = curr + pages;
    if (next >= pstop) next = pstart + (next - pstop);
    uint16_t c = count ? count : static_cast<uint16_t>(total);
    std::vector<uint8_t> bytes = {status, static_cast<uint8_t>(next), static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)};
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    uint32_t at = curr * 256u;
    for (uint8_t b : bytes) {
      mem_[at++] = b;
      if (at >= pstop * 256u) at = pstart * 256u;
    }
    curr = static_cast<uint8_t>(next);
    rsr_ = 1;
    isr |= 0x01;
    return true;
  }
  void set_next_of_last(uint8_t page, uint8_t at_page) { mem_[at_page * 256u + 1] = page; }
  uint8_t& memory(uint32_t address) { return mem_[address]; }

 private:
  uint8_t read_mem(uint32_t a) const {
    if (a < 32) return prom_[a];
    if (a >= mem_start && a < mem_end) return mem_[a];
    return 0xff;
  }
  void write_mem(uint32_t a, uint8_t v) {
    if (a >= mem_start && a < mem_end) mem_[a] = v;
  }
  // Remote DMA moves the count it was given, from the address it was
  // given, then ends; the data port does nothing outside one.
  void remote_step(uint32_t n) {
    rsar = static_cast<uint16_t>(rsar + n);
    rbcr = rbcr > n ? static_cast<uint16_t>(rbcr - n) : 0;
    if (rbcr == 0) {
      dma_ = 0;
      if (!remote_dma_stuck) isr |= isr_remote_done;
    }
  }
  void reset() {
    command = cr_stop;
    isr = isr_reset;
    dma_ = 0;
  }
  void command_written(uint8_t v) {
    if (v & cr_stop) {
      if (!stopped()) isr |= isr_reset;
      command = v;
    } else {
      if (v & cr_start) isr &= ~isr_reset;
      // A start leaves the stopped state; neither start nor stop keeps it.
      uint8_t state = (v & cr_start) ? cr_start : (command & (cr_start | cr_stop));
      command = static_cast<uint8_t>((v & ~(cr_start | cr_stop)) | state);
    }
    uint8_t dma = (v >> 3) & 7;
    if (dma == dma_read || dma == dma_write) dma_ = rbcr ? dma : 0;
    if (dma & 4) dma_ = 0;
    if ((v & cr_transmit) && !stopped() && (command & cr_start)) {
      std::vector<uint8_t> frame;
      for (uint32_t i = 0; i < tbcr; i++) frame.push_back(read_mem(tpsr * 256u + i));
      if (!(tcr & tcr_loopback)) {
        sent.push_back(frame);
        sent_counts.push_back(tbcr);
      }
      isr |= 0x02;
    }
  }

  uint32_t in(uint32_t reg, uint32_t width) {
    accesses++;
    if (reg == data_port) {
      if (dma_ != dma_read) return width == 2 ? 0xffff : 0xff;
      uint32_t v = read_mem(rsar);
      if (width == 2) v |= read_mem(rsar + 1u) << 8;
      remote_step(width);
      return v;
    }
    if (reg == reset_port) {
      reset();
      return 0;
    }
    if (reg == 0) return command;
    if (page() == 1) {
      if (reg >= 1 && reg <= 6) return par[reg - 1];
      if (reg == 7) return curr;
      if (reg >= 8) return mar[reg - 8];
    }
    switch (reg) {
      case 3: return bnry;
      case 7: return isr;
      case 0x0c: return rsr_;
      default: return 0;
    }
  }

  void out(uint32_t reg, uint32_t value, uint32_t width) {
    accesses++;
    uint8_t v = static_cast<uint8_t>(value);
    if (reg == data_port) {
      if (!arriving.empty()) {
        arrived = receive(arriving);
        arriving.clear();
      }
      if (dma_ != dma_write) return;
      write_mem(rsar, v);
      if (width == 2) write_mem(rsar + 1u, static_cast<uint8_t>(value >> 8));
      remote_step(width);
      return;
    }
    if (reg == reset_port) {
      reset();
      return;
    }
    if (reg == 0) {
      command_written(v);
      return;
    }
    // The ring's bounds and the current page are set while stopped only.
    if (page() == 1) {
      if (reg >= 1 && reg <= 6) par[reg - 1] = v;
      if (reg == 7 && stopped()) curr = v;
      if (reg >= 8) mar[reg - 8] = v;
      return;
    }
    switch (reg) {
      case 1:
        if (stopped()) pstart = v;
        break;
      case 2:
        if (stopped()) pstop = v;
        break;
      case 3: bnry = v; break;
      case 4: tpsr = v; break;
      case 5: tbcr = static_cast<uint16_t>((tbcr & 0xff00) | v); break;
      case 6: tbcr = static_cast<uint16_t>((tbcr & 0xff) | v << 8); break;
      case 7: isr = static_cast<uint8_t>(isr & ~v); break;
      case 8: rsar = static_cast<uint16_t>((rsar & 0xff00) | v); break;
      case 9: rsar = static_cast<uint16_t>((rsar & 0xff) | v << 8); break;
      case 0x0a: rbcr = static_cast<uint16_t>((rbcr & 0xff00) | v); break;
      case 0x0b: rbcr = static_cast<uint16_t>((rbcr & 0xff) | v << 8); break;
      case 0x0c: rcr = v; break;
      case 0x0d: tcr = v; break;
      case 0x0e: dcr = v; break;
      case 0x0f: imr = v; break;
    }
  }

  uint16_t base_;
  bool word_card_;
  std::vector<uint8_t> mem_;
  uint8_t prom_[32] = {};
  uint8_t rsr_ = 0;
  uint8_t dma_ = 0;  // the remote DMA under way
  isa_ports ports_{base_, 0x20, [this](uint16_t at, uint32_t width) { return in(at, width); },
                   [this](uint16_t at, uint32_t value, uint32_t width) { out(at, value, width); }};
};

}  // namespace vesk::test
