// Helpers for models of adapters whose descriptors carry a 32-bit status
// word with an ownership bit: the model finds a ring from the address the
// driver programmed, sends the frames the driver handed over and writes
// received frames into posted buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/byteorder.h"
#include "support/driver_bench.h"

namespace ring_test {

using namespace vesk::test;

struct layout {
  uint32_t stride;      // bytes per descriptor
  uint32_t status;      // offset of the status word
  uint32_t buffer;      // offset of the 32-bit buffer address
  uint32_t owned;       // the ownership bit of the status word
  // Where a descriptor holds the 32-bit address of the next one, for
  // controllers that follow those links rather than step through memory.
  uint32_t link = no_link;
  static constexpr uint32_t no_link = ~0u;
};

// One ring of a modelled adapter, at the address the driver wrote to a
// register, walked from slot 0.
class ring {
 public:
  ring(reg_device& regs, uint32_t address_reg, uint32_t slots, layout l)
      : regs_(regs), address_reg_(address_reg), slots_(slots), l_(l) {}
  // A ring whose length the driver programs: the last index in a register.
  struct last_index_in {
    uint32_t reg;
  };
  ring(reg_device& regs, uint32_t address_reg, last_index_in last, layout l)
      : regs_(regs), address_reg_(address_reg), slots_(0), last_reg_(last.reg), l_(l) {}

  uint32_t slots() const {
    if (last_reg_ == no_reg) return slots_;
    auto it = regs_.regs.find(last_reg_);
    return it == regs_.regs.end() ? 1 : static_cast<uint32_t>(it->second) + 1;
  }
  uint8_t* descriptor(uint32_t i) const {
    uint64_t base = regs_.regs[address_reg_];
    EXPECT_NE(base, 0u) << "ring address";
    if (l_.link == layout::no_link) return dma_at(base + uint64_t{l_.stride} * (i % slots()), l_.stride);
    uint8_t* d = dma_at(base, l_.stride);
    for (uint32_t n = 0; d && n < i % slots(); n++) d = dma_at(vesk::load_le32(d + l_.link), l_.stride);
    return d;
  }
  uint32_t status(uint32_t i) const { return vesk::load_le32(descriptor(i) + l_.status); }
  bool owned(uint32_t i) const { return status(i) & l_.owned; }
  uint64_t buffer(uint32_t i) const { return vesk::load_le32(descriptor(i) + l_.buffer); }
  void set_status(uint32_t i, uint32_t v) { vesk::store_le32(descriptor(i) + l_.status, v); }

  // Transmit: takes every owned descriptor from the model's position on,
  // with the frame length the descriptor's control gives, onto the wire;
  // `done` is the status written back (nothing written while holding).
  template <typename LengthOf>
  void send(LengthOf length_of, uint32_t done, bool hold = false) {
    while (owned(pos)) {
      uint32_t length = length_of(descriptor(pos));
      if (uint8_t* f = dma_at(buffer(pos), length)) wire.add(f, length);
      if (hold) break;
      set_status(pos, done);
      pos++;
    }
  }
  // Receive: writes the frame into the buffer of the descriptor at the
  // model's position and the status word; false when the driver posted
  // no buffer there.
  bool receive(const std::vector<uint8_t>& frame, uint32_t status) {
    if (!owned(pos)) return false;
    uint8_t* b = dma_at(buffer(pos), frame.size());
    if (!b) return false;
    std::memcpy(b, frame.data(), frame.size());
    set_status(pos, status);
    pos++;
    return true;
  }

  uint32_t pos = 0;
  wire_capture wire;

 private:
  reg_device& regs_;
  uint32_t address_reg_;
  static constexpr uint32_t no_reg = ~0u;
  uint32_t slots_;
  uint32_t last_reg_ = no_reg;
  layout l_;
};

}  // namespace ring_test
