// The mtd800 driver on a modelled adapter.
#include "drivers/net/mtd80x.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "ring_model.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"

namespace {

using namespace ring_test;
using net_test::positive;
using vesk::network_device;

// Runs the driver against a register model whose write hooks play the adapter. Writing the
// transmit demand register sends the descriptors in the ring and latches a cause, while received
// frames are put into the receive ring by the tests themselves. Two rings of four descriptors and
// the shadow copy of the configuration register are the state the hooks share. The tests open the
// device, move frames, poll, and then compare statistics, wire contents and register writes.
// Teardown adds one check on order: the receive ring base may be zeroed only once the receive unit
// has stopped.
constexpr uint32_t reg_config = 0x18, reg_bus = 0x1c, reg_tx_demand = 0x20, reg_rx_demand = 0x24;
constexpr uint32_t reg_tx_ring = 0x2c, reg_rx_ring = 0x30, reg_status = 0x34, reg_mask = 0x38, reg_phy = 0x40;
// Configuration: bit 0 receive on, bit 18 transmit on; reads show bit 15
// while the receive unit runs and bit 31 while the transmit unit does.
constexpr uint32_t cfg_rx_on = 1u << 0, cfg_tx_on = 1u << 18, cfg_rx_busy = 1u << 15, cfg_tx_busy = 1u << 31;
constexpr uint32_t isr_rx = 1u << 2, isr_tx = 1u << 3;
constexpr layout mtd_layout = {.stride = 16, .status = 0, .buffer = 8, .owned = 1u << 31};

class Mtd800 : public DriverTest32 {
 protected:
  void SetUp() override {
    DriverTest32::SetUp();
    bench(vesk::pci_location(0, 4, 0), 0x1516, 0x0803, 0x20000);
    reg_device& r = pci_->regs;
    r.regs[0x00] = 0x33221100;  // 00:11:22:33:44:55
    // Only the low 16 bits belong to the address, low byte first, so 0x5544 gives 44:55; the upper
    // half is filler that must not leak into it.
    r.regs[0x04] = 0xffff5544;
    // Reset bits finish at once.
    r.hooks[reg_bus].write = [](uint64_t& s, uint64_t v, uint32_t) { s = v & ~uint64_t{1}; };
    r.hooks[reg_phy].write = [](uint64_t& s, uint64_t v, uint32_t) { s = v & ~uint64_t{1u << 20}; };
    tx_ = std::make_unique<ring>(r, reg_tx_ring, 4, mtd_layout);
    rx_ = std::make_unique<ring>(r, reg_rx_ring, 4, mtd_layout);
    // Nothing goes out while transmit is off. The frame length is the low 11 bits of the
    // descriptor's second dword, and the cause is raised only if the ring position moved, so a
    // demand that completes nothing raises no interrupt.
    r.hooks[reg_tx_demand].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      if (!(config & cfg_tx_on)) return;
      uint32_t before = tx_->pos;
      tx_->send([](const uint8_t* d) { return vesk::load_le32(d + 4) & 0x7ff; }, tx_done, hold_tx);
      if (tx_->pos != before) pci_->regs.regs[reg_status] |= isr_tx;
    };
    r.hooks[reg_config].write = [this](uint64_t&, uint64_t v, uint32_t) {
      // Turned off, the receive unit finishes the frame it is on first.
      if ((config & cfg_rx_on) && !(v & cfg_rx_on)) rx_stopping = 3;
      config = static_cast<uint32_t>(v);
    };
    // Busy is worked out before the count drops, so after receive is turned off with rx_stopping
    // at 3, three reads still show bit 15 and the fourth shows it clear. A driver that does not
    // wait for that is caught by the ring base hook.
    r.hooks[reg_config].read = [this](uint64_t&, uint32_t) {
      bool rx_busy = (config & cfg_rx_on) || rx_stopping > 0;
      if (rx_stopping > 0) rx_stopping--;
      return uint64_t{config} | (rx_busy ? cfg_rx_busy : 0) | ((config & cfg_tx_on) ? cfg_tx_busy : 0);
    };
    r.hooks[reg_rx_ring].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      if (v == 0 && ((config & cfg_rx_on) || rx_stopping > 0)) ring_taken_while_running = true;
      s = v;
    };
    // Writing a one clears that cause; zeros leave theirs pending.
    r.hooks[reg_status].write = [](uint64_t& s, uint64_t v, uint32_t) { s &= ~v; };
  }
  bool irq_line() { return pci_->regs.regs[reg_status] & pci_->regs.regs[reg_mask]; }
  // A frame from the wire, taken while receiving is on.
  bool receive(const bytes& f, uint32_t status) {
    // The cause is latched only after the ring has accepted the frame. False means receive is off
    // or the ring did not take it.
    if (!(config & cfg_rx_on) || !rx_->receive(f, status)) return false;
    pci_->regs.regs[reg_status] |= isr_rx;
    return true;
  }
  void TearDown() override {
    DriverTest32::TearDown();
    // Checked after the base teardown so that register writes made during it count too. The rings
    // are freed last because the hooks use them.
    EXPECT_FALSE(ring_taken_while_running) << "the receive ring was taken away from a running unit";
    tx_.reset();
    rx_.reset();
  }
  // A poll with the causes the adapter shows (besides its own).
  void poll(uint32_t status = 0) {
    regs().regs[reg_status] |= status;
    dev()->op->poll(dev());
  }

  std::unique_ptr<ring> tx_, rx_;
  bool hold_tx = false;
  // Status given to the transmit ring for the descriptors it completes.
  uint32_t tx_done = 0;
  uint32_t config = 0;
  // Configuration reads left that still report the receive unit busy after it was turned off.
  int rx_stopping = 0;
  bool ring_taken_while_running = false;
};

TEST_F(Mtd800, ProbeReadsTheAddressAndReportsTheLinkUpForGood) {
  ASSERT_EQ(pci_->probe(), 0);
  const uint8_t expected[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(0, std::memcmp(dev()->hw_address, expected, 6));
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));
  EXPECT_EQ(vesk::errfile_mtd800, 0x142u);
}

TEST_F(Mtd800, AResetThatNeverFinishesFailsProbeWithinItsBound) {
  // Without the hook, bit 0 is no longer cleared on write, so the reset stays pending.
  regs().hooks[reg_bus].write = nullptr;
  uint64_t start = now_ms();
  EXPECT_EQ(positive(pci_->probe()), positive(vesk::error_code(vesk::errnum::etimedout, vesk::errfile_mtd800)));
  EXPECT_LT(now_ms() - start, 200u);
  EXPECT_EQ(pci_->func.priv, nullptr);
}

TEST_F(Mtd800, FourInFlightFillTheRingAndAFifthIsRefused) {
  open();
  hold_tx = true;
  for (int i = 0; i < 4; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
  int enobufs = vesk::error_code(vesk::errnum::enobufs, vesk::errfile_mtd800);
  EXPECT_EQ(positive(send(dev(), test_frame(0xee))), positive(enobufs));
  // The adapter sends them; the next completion frees the ring.
  hold_tx = false;
  // This goes to the ring directly and not through the demand register, so no cause is latched and
  // the poll below has to supply bit 3 itself.
  tx_->send([](const uint8_t* d) { return vesk::load_le32(d + 4) & 0x7ff; }, 0);
  poll(1u << 3);
  EXPECT_EQ(dev()->tx_stats.good, 4u);
  ASSERT_EQ(send(dev(), test_frame(0x42)), 0);
  EXPECT_EQ(tx_->wire.frames.back().bytes, test_frame(0x42));
  // Control: length in both fields, first and last segment and interrupt.
  EXPECT_EQ(vesk::load_le32(tx_->descriptor(4) + 4), 0xbe000000u | 60u << 11 | 60u);
}

TEST_F(Mtd800, DataAbove4GiBIsRefused) {
  open();
  high_memory high;
  vesk::iochunk c = high.chunk(0, 60, 0x5a);
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(&c))),
            positive(vesk::error_code(vesk::errnum::enotsup, vesk::errfile_mtd800)));
  EXPECT_TRUE(tx_->wire.frames.empty());
}

TEST_F(Mtd800, ReceivedFramesAndWrittenBackLengths) {
  struct row {
    const char* name;
    uint32_t status;  // written back, owned bit clear
    size_t queued;
    int rx_error;
  };
  const bytes f = test_frame(7, 100);
  // The length sits from bit 16 up and counts the 4-byte check sequence, so the 100-byte frame is
  // written back as 104. Both bad lengths share an error code distinct from the error bit's; a
  // length of 2 would go negative once 4 is taken off.
  const row rows[] = {
      {"a good frame loses its check sequence", uint32_t(f.size() + 4) << 16, 1, 0},
      {"an error bit is an I/O error", uint32_t(f.size() + 4) << 16 | 0x80, 0,
       vesk::error_code(vesk::errnum::eio, vesk::errfile_mtd800)},
      {"a length beyond the buffer is an error", uint32_t(4000) << 16, 0,
       vesk::error_code(vesk::errnum::eio, vesk::errfile_mtd800, 1)},
      {"a length below the check sequence is an error", uint32_t(2) << 16, 0,
       vesk::error_code(vesk::errnum::eio, vesk::errfile_mtd800, 1)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The framework has already run one set-up, so each row tears down first and starts on a fresh
    // adapter with zeroed statistics.
    TearDown();
    SetUp();
    open();
    ASSERT_TRUE(receive(f, r.status));
    // Counted after open, so that only demands made by the poll are compared.
    size_t demands = regs().writes_to(reg_rx_demand).size();
    poll(1u << 2);
    EXPECT_EQ(dev()->rx_stats.good, r.queued);
    if (r.queued) {
      vesk::iochunk_handle c = vesk::ndev_take_received(dev());
      ASSERT_TRUE(c);
      EXPECT_EQ(bytes(c->data, c->tail), f);
    }
    if (r.rx_error) EXPECT_EQ(error_count(dev()->rx_stats, positive(r.rx_error)), 1u);
    // The buffer taken was replaced and handed over again.
    EXPECT_EQ(regs().writes_to(reg_rx_demand).size(), demands + 1);
    EXPECT_TRUE(rx_->owned(0));
  }
}

TEST_F(Mtd800, AStatusOfZeroSkipsTheRefill) {
  open();
  // The descriptor is written back before the adapter raises the cause.
  ASSERT_TRUE(rx_->receive(test_frame(1), 64u << 16));
  size_t demands = regs().writes_to(reg_rx_demand).size();
  poll(0);
  EXPECT_EQ(regs().writes_to(reg_rx_demand).size(), demands);
  EXPECT_EQ(received().size(), 0u);
  poll(1u << 2);
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(Mtd800, CloseAndRemoveGiveEverythingBack) {
  open();
  ASSERT_EQ(send(dev(), test_frame(1)), 0);
  close();
  EXPECT_EQ(regs().regs[reg_config], 0u);
  EXPECT_EQ(regs().regs[reg_rx_ring], 0u);
  EXPECT_EQ(regs().regs[reg_tx_ring], 0u);
  pci_->remove();
  EXPECT_TRUE(vesk::list_empty(&vesk::ndev_devices));
}

TEST_F(Mtd800, TransmitErrorsAreBits12And13AndInterruptsFollowTheMask) {
  struct row {
    uint32_t status;
    bool good;
  };
  // 0x0800 and 0x4000 are the bits just below and above the error pair; they must still count as
  // good, which pins the mask to exactly 0x3000.
  const row rows[] = {{0, true}, {0x1000, false}, {0x2000, false}, {0x4000, true}, {0x0800, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.status);
    TearDown();
    SetUp();
    open();
    poll();
    vesk::ndev_set_irq(dev(), 1);
    EXPECT_FALSE(irq_line());
    // Set before sending, because the demand write inside the send completes the frame at once.
    tx_done = r.status;
    ASSERT_EQ(send(dev(), test_frame(1)), 0);
    EXPECT_TRUE(irq_line()) << "transmit done";
    poll();
    EXPECT_FALSE(irq_line());
    EXPECT_EQ(dev()->tx_stats.good, r.good ? 1u : 0u);
    EXPECT_EQ(dev()->tx_stats.bad, r.good ? 0u : 1u);
    ASSERT_TRUE(receive(test_frame(2), 64u << 16));
    EXPECT_TRUE(irq_line()) << "frame received";
    // The received frame has not been polled, so its cause is still latched; the line can drop
    // only through the mask.
    vesk::ndev_set_irq(dev(), 0);
    EXPECT_FALSE(irq_line());
  }
}

}  // namespace
