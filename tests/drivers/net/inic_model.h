// A model of the Intel adapters' 16-byte descriptor rings as the adapter
// walks them: a tail write hands it transmit descriptors, which it sends
// (onto a capture) and writes back done; received frames go into the
// buffers the driver posted, with length, status and errors written back,
// and raise the receive cause.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/byteorder.h"
#include "core/list.h"
#include "net/netdevice.h"
#include "support/driver_bench.h"
#include "support/world.h"

namespace inic_test {

using namespace vesk::test;

struct ring_layout {
  uint32_t tx_block;
  uint32_t rx_block;
  uint32_t cause_reg;
  uint32_t tx_cause;
  uint32_t rx_cause;
  // The adapter-wide receive and transmit enables that the queues also
  // need (none on the virtual function: 0).
  uint32_t rx_enable_reg = 0;
  uint32_t rx_enable_bit = 0;
  uint32_t tx_enable_reg = 0;
  uint32_t tx_enable_bit = 0;
};

// Gigabit: receive control bit 1, transmit control bit 1. 10 gigabit:
// receive control bit 0, transmit DMA control bit 0.
inline constexpr ring_layout gigabit_rings = {0x3800, 0x2800, 0x00c0, 1u << 0, 1u << 7,
                                              0x0100, 1u << 1, 0x0400, 1u << 1};
inline constexpr ring_layout tengig_rings = {0x6000, 0x1000, 0x0800, 1u << 1, 1u << 0,
                                             0x3000, 1u << 0, 0x4a80, 1u << 0};
inline constexpr ring_layout vf_rings = {0x2000, 0x1000, 0x0100, 1u << 1, 1u << 0};

// A ring's register block.
namespace ring_reg {
inline constexpr uint32_t base_low = 0x00;
inline constexpr uint32_t base_high = 0x04;
inline constexpr uint32_t length = 0x08;
inline constexpr uint32_t head = 0x10;
inline constexpr uint32_t tail = 0x18;
inline constexpr uint32_t queue_control = 0x28;
inline constexpr uint64_t queue_enable = 1u << 25;
}  // namespace ring_reg

class ring_model {
 public:
  ring_model(reg_device& regs, ring_layout layout) : regs_(regs), layout_(layout) {
    read_to_clear(regs, layout.cause_reg);
    // A base address left above 4 GiB by the adapter's last owner: the
    // driver must write both halves.
    for (uint32_t block : {layout.tx_block, layout.rx_block}) regs.regs.emplace(block + ring_reg::base_high, 1);
    regs.hooks[layout.tx_block + ring_reg::tail].write = [this](uint64_t& stored, uint64_t value, uint32_t) {
      stored = value;
      walk_tx();
    };
    // The driver restarts a ring by writing its head.
    regs.hooks[layout.tx_block + ring_reg::head].write = [this](uint64_t& stored, uint64_t value, uint32_t) {
      stored = value;
      tx_head_ = static_cast<uint32_t>(value % slots(layout_.tx_block));
      held_.clear();
    };
    regs.hooks[layout.rx_block + ring_reg::head].write = [this](uint64_t& stored, uint64_t value, uint32_t) {
      stored = value;
      rx_head_ = static_cast<uint32_t>(value % slots(layout_.rx_block));
    };
  }

  // Holds transmit descriptors without writing them back.
  bool hold_tx = false;
  wire_capture wire;
  // Each sent frame's descriptor command byte and bytes 0x08-0x0f.
  std::vector<uint64_t> tx_words;

  uint32_t tx_head() const { return tx_head_; }
  uint32_t rx_head() const { return rx_head_; }

  // Writes back every held transmit descriptor.
  void release_tx() {
    for (uint32_t i : held_) write_back_tx(i);
    held_.clear();
    regs_.regs[layout_.cause_reg] |= layout_.tx_cause;
  }

  // Delivers a frame into the next posted buffer: the adapter writes
  // `data` and reports `length` (the frame's own unless given). False when
  // no buffer is posted.
  bool receive(const std::vector<uint8_t>& data, uint8_t errors = 0, int length = -1) {
    uint32_t tail = static_cast<uint32_t>(regs_.regs[layout_.rx_block + ring_reg::tail]);
    if (!enabled(layout_.rx_block) || rx_head_ == tail || !ring_base(layout_.rx_block)) return false;
    uint8_t* d = descriptor(layout_.rx_block, rx_head_);
    if (!d) return false;
    uint8_t* buffer = dma_at(vesk::load_le64(d), data.size());
    if (!buffer) return false;
    std::memcpy(buffer, data.data(), data.size());
    vesk::store_le16(d + 8, static_cast<uint16_t>(length < 0 ? data.size() : length));
    d[0x0c] = 1;
    d[0x0d] = errors;
    rx_head_ = (rx_head_ + 1) % slots(layout_.rx_block);
    regs_.regs[layout_.rx_block + ring_reg::head] = rx_head_;
    regs_.regs[layout_.cause_reg] |= layout_.rx_cause;
    return true;
  }

  uint64_t ring_base(uint32_t block) const {
    return reg(block + ring_reg::base_low) | reg(block + ring_reg::base_high) << 32;
  }
  // A queue runs only while its queue control has the enable bit, and the
  // adapter's receive or transmit side is enabled.
  bool enabled(uint32_t block) const {
    bool rx = block == layout_.rx_block;
    uint32_t side_reg = rx ? layout_.rx_enable_reg : layout_.tx_enable_reg;
    uint32_t side_bit = rx ? layout_.rx_enable_bit : layout_.tx_enable_bit;
    if (side_bit && !(reg(side_reg) & side_bit)) return false;
    return reg(block + ring_reg::queue_control) & ring_reg::queue_enable;
  }

 private:
  uint64_t reg(uint32_t offset) const {
    auto it = regs_.regs.find(offset);
    return it == regs_.regs.end() ? regs_.unset : it->second;
  }
  // The ring length register counts bytes, in multiples of 128.
  uint32_t slots(uint32_t block) const {
    uint64_t length = reg(block + ring_reg::length);
    EXPECT_TRUE(length && length % 128 == 0) << "ring length " << length;
    return length >= 16 ? static_cast<uint32_t>(length / 16) : 1;
  }
  uint8_t* descriptor(uint32_t block, uint32_t slot) {
    EXPECT_LT(slot, slots(block));
    return dma_at(ring_base(block) + 16 * slot, 16);
  }

  void walk_tx() {
    if (!enabled(layout_.tx_block)) return;
    uint32_t tail = static_cast<uint32_t>(reg(layout_.tx_block + ring_reg::tail));
    // A tail outside the ring would never be reached: fail instead of walking on.
    if (tail >= slots(layout_.tx_block)) {
      ADD_FAILURE() << "transmit tail " << tail << " outside the " << slots(layout_.tx_block) << "-slot ring";
      return;
    }
    while (tx_head_ != tail) {
      uint8_t* d = descriptor(layout_.tx_block, tx_head_);
      if (!d) return;
      uint16_t length = vesk::load_le16(d + 8);
      if (uint8_t* frame = dma_at(vesk::load_le64(d), length)) wire.add(frame, length);
      tx_words.push_back(vesk::load_le64(d + 8));
      if (hold_tx)
        held_.push_back(tx_head_);
      else
        write_back_tx(tx_head_);
      tx_head_ = (tx_head_ + 1) % slots(layout_.tx_block);
      regs_.regs[layout_.tx_block + ring_reg::head] = tx_head_;
    }
    if (!hold_tx) regs_.regs[layout_.cause_reg] |= layout_.tx_cause;
  }

  void write_back_tx(uint32_t slot) {
    if (uint8_t* d = descriptor(layout_.tx_block, slot)) d[0x0c] |= 1;
  }

  reg_device& regs_;
  ring_layout layout_;
  uint32_t tx_head_ = 0;
  uint32_t rx_head_ = 0;
  std::vector<uint32_t> held_;
};

// The Intel adapters' tests on the driver fixture (or its 32-bit form):
// after its teardown no network device may be left in the lists.
template <typename Fixture>
class InicTest : public Fixture {
 protected:
  // A test that stopped half-way after a probe leaves its device in the
  // lists; the next test, on a fresh heap, must not meet it there.
  void TearDown() override {
    Fixture::TearDown();
    EXPECT_TRUE(forget_network_devices()) << "a network device outlived its test";
    settings_reset();
  }
  static bool devices_empty() { return vesk::list_empty(&vesk::ndev_devices); }
};

}  // namespace inic_test
