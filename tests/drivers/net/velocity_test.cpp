// The vt6122 driver on a modelled adapter with an auto-polled PHY.
#include "drivers/net/velocity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>

#include "ring_model.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"

namespace {

using namespace ring_test;
using net_test::positive;
using vesk::network_device;

// Runs the driver against a register-level model of the adapter and checks what reaches the wire,
// the statistics and the registers. Hooks turn register writes into behaviour: command bytes pass
// through command(), PHY accesses go to a register map, and a transmit queue write makes the model
// consume descriptors. Tests inject frames with receive() or change the link with link(), both of
// which raise interrupt status, and then call poll() so that the driver picks up the result.
// Driver and model share the registers and both descriptor rings, while command bytes and
// interrupt status live in fixture members.
constexpr uint32_t reg_rx_control = 0x06, reg_set0 = 0x08, reg_set1 = 0x09, reg_set3 = 0x0b, reg_clear0 = 0x0c,
                   reg_clear3 = 0x0f, reg_status = 0x24, reg_status_high = 0x25, reg_mask0 = 0x28, reg_mask1 = 0x29,
                   reg_tx_queue = 0x30, reg_queue = 0x32, reg_rx_ring = 0x38, reg_tx_ring = 0x40,
                   reg_rx_last = 0x50, reg_tx_last = 0x52, reg_handover = 0x5e, reg_mii_status = 0x6d,
                   reg_phy_status = 0x6e, reg_mii_control = 0x70, reg_mii_reg = 0x71, reg_mii_data = 0x72,
                   reg_power_a = 0x78, reg_power_d = 0x83, reg_eeprom = 0x93;
// Command bits: byte 0 start, stop, receive on, transmit on; byte 1 bit 7
// reset; byte 3 bit 1 interrupts.
constexpr uint8_t cr0_start = 0x01, cr0_stop = 0x02, cr0_rx_on = 0x04, cr0_tx_on = 0x08, cr1_reset = 0x80,
                  cr3_irq = 0x02;
// Interrupt status: receive, transmit, and the link change (bit 7 of the
// high byte).
constexpr uint16_t isr_rx = 0x0001, isr_tx = 0x0002, isr_link = 0x8000;
// Descriptor words the format fixes: receive bytes 12-15, transmit 4-7.
constexpr uint32_t rx_size_word = 0x85ff0000, tx_control_word = 0x23800000;
// Both layouts keep ownership in bit 31 of the word at offset 0. The status values the tests write
// back leave that bit clear, so a completed descriptor no longer counts as the adapter's.
constexpr layout rx_layout = {.stride = 16, .status = 0, .buffer = 8, .owned = 1u << 31};
constexpr layout tx_layout = {.stride = 64, .status = 0, .buffer = 8, .owned = 1u << 31};

int code(vesk::errnum e, uint32_t detail = 0) { return vesk::error_code(e, vesk::errfile_vt6122, detail); }
// The shift binds before the mask, so this takes the 13 bits from bit 16 up: 0x003c0000 gives 60.
// Bits 29 to 31 do not count towards the length.
uint32_t tx_length(const uint8_t* d) { return vesk::load_le32(d + 12) >> 16 & 0x1fff; }

class Vt6122 : public DriverTest32 {
 protected:
  void SetUp() override {
    DriverTest32::SetUp();
    bench(vesk::pci_location(0, 6, 0), 0x1106, 0x3119, 0x20000);
    reg_device& r = pci_->regs;
    const uint8_t mac[6] = {0x00, 0x40, 0x63, 0x1a, 0x1b, 0x1c};
    for (uint32_t i = 0; i < 6; i++) r.regs[i] = mac[i];
    // The same value that link(true) stores, so the tests begin with the link up.
    r.regs[reg_phy_status] = 0x40;
    // Power-state bits left by the firmware: the reset waits until they
    // are cleared.
    r.regs[reg_power_a] = 0x21;
    r.regs[reg_power_d] = 0x43;
    // Each command byte has a set address and a clear address, and reading either returns the
    // current byte. Writing 0x02 to 0x0b turns on bit 1 of byte 3; writing 0x02 to 0x0f turns it
    // off. Zero bits in the written value change nothing.
    for (uint32_t i = 0; i < 4; i++) {
      r.hooks[reg_set0 + i].read = [this, i](uint64_t&, uint32_t) { return uint64_t{cr[i]}; };
      r.hooks[reg_clear0 + i].read = [this, i](uint64_t&, uint32_t) { return uint64_t{cr[i]}; };
      r.hooks[reg_set0 + i].write = [this, i](uint64_t&, uint64_t v, uint32_t) { command(i, cr[i] | uint8_t(v)); };
      r.hooks[reg_clear0 + i].write = [this, i](uint64_t&, uint64_t v, uint32_t) { command(i, cr[i] & ~uint8_t(v)); };
    }
    r.hooks[reg_status].read = [this](uint64_t&, uint32_t) { return uint64_t{isr}; };
    // Writing a one clears that bit: with 0x8001 pending, a write of 0x0001 leaves the link change
    // at 0x8000.
    r.hooks[reg_status].write = [this](uint64_t&, uint64_t v, uint32_t) { isr &= ~uint16_t(v); };
    r.hooks[reg_status_high].read = [this](uint64_t&, uint32_t) { return uint64_t{isr} >> 8; };
    r.hooks[reg_queue].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      if (v & 1) rx_running = true;
    };
    // Bit 5 is dropped as it is stored, so a driver that waits for it to clear finds it clear at
    // once.
    r.hooks[reg_eeprom].write = [](uint64_t& s, uint64_t v, uint32_t) { s = v & ~uint64_t{0x20}; };
    // Writing zero stops auto-polling and raises bit 7 of the status register; writing bit 7
    // starts polling again and lowers it. Bit 6 reads a PHY register and bit 5 writes one. Both
    // finish within the write and are removed from the stored value, so a wait on them ends
    // immediately.
    r.hooks[reg_mii_control].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      reg_device& r = pci_->regs;
      if (v == 0) r.regs[reg_mii_status] |= 0x80;
      if (v & 0x80) r.regs[reg_mii_status] &= ~uint64_t{0x80};
      uint32_t n = static_cast<uint32_t>(r.regs[reg_mii_reg]);
      if (v & 0x40) r.regs[reg_mii_data] = phy[n];
      if (v & 0x20) {
        phy_writes.push_back({n, static_cast<uint16_t>(r.regs[reg_mii_data])});
        // The log above keeps the value as written, while the map loses bit 15. A PHY reset
        // therefore reads back as already complete, yet a test can still see that it was
        // requested.
        phy[n] = static_cast<uint16_t>(r.regs[reg_mii_data]) & ~0x8000;
      }
      s = v & ~uint64_t{0x60};
    };
    tx_ = std::make_unique<ring>(r, reg_tx_ring, ring::last_index_in{reg_tx_last}, tx_layout);
    rx_ = std::make_unique<ring>(r, reg_rx_ring, ring::last_index_in{reg_rx_last}, rx_layout);
    r.hooks[reg_tx_queue].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      // A queue write without bit 2, or while transmitting is stopped, sends nothing and leaves
      // the descriptors pending.
      if (!(v & 4) || !running(cr0_tx_on)) return;
      uint32_t before = tx_->pos;
      tx_->send(
          [this](const uint8_t* d) {
            if (vesk::load_le32(d + 4) != tx_control_word) bad_descriptors++;
            return tx_length(d);
          },
          tx_done, hold_tx);
      // The interrupt is raised only when the ring position moved, so a write that completes
      // nothing leaves the status as it was.
      if (tx_->pos != before) isr |= isr_tx;
    };
  }
  // The command bytes, with what setting a bit does.
  void command(uint32_t i, uint8_t v) {
    // Taken before the byte is replaced, so only bits that go from clear to set count as newly
    // set.
    uint8_t set = v & ~cr[i];
    cr[i] = v;
    // Stopping ends a start; a start waits until the stop bit is cleared.
    if (i == 0 && (set & cr0_stop)) cr[0] &= ~cr0_start;
    // Tests the stored bit, not a new one. A reset that is held keeps its bit set, so the driver
    // sees it as unfinished, and a later write to this byte tries again.
    if (i == 1 && (cr[1] & cr1_reset)) {
      if (reset_stuck) return;
      reg_device& r = pci_->regs;
      if ((r.regs[reg_power_a] & 0x01) || (r.regs[reg_power_d] & 0x03)) return;  // held
      // After a reset the stop bit is set. Setting start alone is not enough for running(); the
      // driver must also clear stop.
      cr[0] = cr0_stop;
      cr[1] = cr[2] = cr[3] = 0;
      isr = 0;
      rx_running = false;
      resets++;
    }
  }
  bool running(uint8_t direction) const {
    return (cr[0] & cr0_start) && !(cr[0] & cr0_stop) && (cr[0] & direction);
  }
  bool irq_line() {
    // The two mask registers form one 16-bit mask, low byte first, so the link change at 0x8000
    // needs bit 7 of the second register.
    uint16_t mask = uint16_t(pci_->regs.regs[reg_mask0] | pci_->regs.regs[reg_mask1] << 8);
    return (cr[3] & cr3_irq) && (isr & mask);
  }
  // A frame from the wire, taken when receiving runs and the receive
  // control accepts frames.
  bool receive(const bytes& f, uint32_t status) {
    if (!running(cr0_rx_on) || !rx_running || !pci_->regs.regs[reg_rx_control]) return false;
    // The size word is checked only on a descriptor the adapter owns, since others need not be
    // filled in. A mismatch is counted and the frame is refused, which fails the test again in
    // TearDown().
    if (rx_->owned(rx_->pos) && vesk::load_le32(rx_->descriptor(rx_->pos) + 12) != rx_size_word) {
      bad_descriptors++;
      return false;
    }
    if (!rx_->receive(f, status)) return false;
    isr |= isr_rx;
    return true;
  }
  void link(bool up) {
    pci_->regs.regs[reg_phy_status] = up ? 0x40 : 0;
    isr |= isr_link;
  }
  void TearDown() override {
    // Checked here so that every test covers the descriptor format without asserting it itself.
    EXPECT_EQ(bad_descriptors, 0u) << "descriptor words not in the format";
    DriverTest32::TearDown();
    tx_.reset();
    rx_.reset();
  }

  std::unique_ptr<ring> tx_, rx_;
  std::map<uint32_t, uint16_t> phy;
  std::vector<std::pair<uint32_t, uint16_t>> phy_writes;
  bool hold_tx = false;
  uint32_t tx_done = 0;
  // Starts as a running adapter, with start, receive and transmit on. SetUp() does not restore
  // this, so in a test that sets up again the bytes carry over until a reset completes.
  uint8_t cr[4] = {cr0_start | cr0_rx_on | cr0_tx_on, 0, 0, 0};
  uint16_t isr = 0;
  bool rx_running = false;
  uint32_t resets = 0, bad_descriptors = 0;
  bool reset_stuck = false;
};

TEST_F(Vt6122, ProbeTakesTheAddressAndSetsUpThePhy) {
  uint64_t start = now_ms();
  ASSERT_EQ(pci_->probe(), 0);
  // A PHY that answers at once costs no waits out to their bound.
  EXPECT_LT(now_ms() - start, 5u);
  // The power bits from SetUp() hold the reset back, so a completed one also shows that the driver
  // cleared them first.
  EXPECT_GE(resets, 1u);
  EXPECT_FALSE(running(cr0_rx_on) || running(cr0_tx_on)) << "the adapter the firmware left running is stopped";
  const uint8_t expected[6] = {0x00, 0x40, 0x63, 0x1a, 0x1b, 0x1c};
  EXPECT_EQ(0, std::memcmp(dev()->hw_address, expected, 6));
  ASSERT_GE(phy_writes.size(), 3u);
  EXPECT_EQ(phy_writes[0].first, 0u);
    EXPECT_TRUE(phy_writes[0].second & 0x8000) << "the PHY is reset";
  EXPECT_EQ(phy[9] & 0x0300, 0x0300);
  EXPECT_EQ(phy[0] & 0x0040, 0x0040);
  // Auto-polling runs again after every access.
  EXPECT_EQ(regs().regs[reg_mii_control], 0x80u);
}

TEST_F(Vt6122, AResetThatNeverFinishesFailsProbeWithinItsBound) {
  // command() now returns with the reset bit still set, so the driver has to give up by its own
  // time limit.
  reset_stuck = true;
  uint64_t start = now_ms();
  EXPECT_EQ(positive(pci_->probe()), positive(code(vesk::errnum::einval)));
  EXPECT_LT(now_ms() - start, 100u);
  EXPECT_EQ(pci_->func.priv, nullptr);
}

TEST_F(Vt6122, ReceiveDescriptorsGoOverInGroupsOfFour) {
  open();
  EXPECT_EQ(regs().writes_to(reg_handover), (std::vector<uint64_t>{8}));
  // Two frames taken: their two slots are refilled but not handed over,
  // and a later poll does not mistake them for received frames.
  ASSERT_TRUE(receive(test_frame(1), uint32_t(64) << 16 | 0x8000));
  // The status word carries the length in its upper half and the good bit 0x8000 in its lower: 64
  // bytes here, check sequence included.
  ASSERT_TRUE(receive(test_frame(2), uint32_t(64) << 16 | 0x8000));
  poll();
  EXPECT_EQ(dev()->rx_stats.good, 2u);
  EXPECT_EQ(regs().writes_to(reg_handover).size(), 1u);
  // The slot has a new buffer but is still the driver's. Its old status must not be read as
  // another frame, which the second poll checks by the unchanged total.
  EXPECT_FALSE(rx_->owned(0));
  EXPECT_NE(rx_->buffer(0), 0u);
  poll();
  EXPECT_EQ(dev()->rx_stats.good + dev()->rx_stats.bad, 2u);
  // Two more complete the group.
  ASSERT_TRUE(receive(test_frame(3), uint32_t(64) << 16 | 0x8000));
  ASSERT_TRUE(receive(test_frame(4), uint32_t(64) << 16 | 0x8000));
  poll();
  EXPECT_EQ(dev()->rx_stats.good, 4u);
  EXPECT_EQ(regs().writes_to(reg_handover), (std::vector<uint64_t>{8, 4}));
  for (uint32_t i = 0; i < 4; i++) EXPECT_TRUE(rx_->owned(i)) << i;
}

TEST_F(Vt6122, ReceivedFramesAndWrittenBackLengths) {
  struct row {
    const char* name;
    uint32_t status;
    bool good;
    int rx_error;
  };
  const bytes f = test_frame(7, 100);
  // The length on the wire includes the four check bytes: 100 + 4 = 104, which makes the good
  // status 0x00688000.
  const uint32_t length = uint32_t(f.size() + 4) << 16;
  const row rows[] = {
      {"a good frame loses its check sequence", length | 0x8000, true, 0},
      {"bit 0 is not an error", length | 0x8000 | 0x01, true, 0},
      {"an error bit is a receive error", length | 0x8000 | 0x04, false, code(vesk::errnum::einval, 1)},
      {"bit 5 too", length | 0x8000 | 0x20, false, code(vesk::errnum::einval, 1)},
      {"without the good bit it is a receive error", length, false, code(vesk::errnum::einval, 1)},
      {"a length beyond the buffer is an error", uint32_t(5000) << 16 | 0x8000, false, code(vesk::errnum::eio, 1)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a new device, so its counters start at zero. The explicit pair keeps the calls
    // balanced with the SetUp() and TearDown() the framework makes around the test.
    TearDown();
    SetUp();
    open();
    ASSERT_TRUE(receive(f, r.status));
    poll();
    EXPECT_EQ(dev()->rx_stats.good, r.good ? 1u : 0u);
    if (r.good) {
      vesk::iochunk_handle c = vesk::ndev_take_received(dev());
      ASSERT_TRUE(c);
      EXPECT_EQ(bytes(c->data, c->tail), f);
    } else {
      EXPECT_EQ(error_count(dev()->rx_stats, positive(r.rx_error)), 1u);
    }
  }
}

TEST_F(Vt6122, ANinthTransmitIsRefusedAndAnErrorCompletesOne) {
  open();
  // Completion is held back so that eight frames stay outstanding and the ninth finds no room.
  hold_tx = true;
  for (int i = 0; i < 8; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
  EXPECT_EQ(positive(send(dev(), test_frame(0xee))), positive(code(vesk::errnum::enobufs)));
  // The first comes back with an error, the others well.
  tx_->set_status(0, 0x8000);
  for (uint32_t i = 1; i < 8; i++) tx_->set_status(i, 0);
  // The completions above were written by hand, so the model's position is moved past them too;
  // the later send must not start again at descriptor 0.
  tx_->pos = 8;
  poll();
  EXPECT_EQ(error_count(dev()->tx_stats, positive(code(vesk::errnum::einval, 1))), 1u);
  EXPECT_EQ(dev()->tx_stats.good, 7u);
  hold_tx = false;
  ASSERT_EQ(send(dev(), bytes(20, 0x33)), 0);
  // A 20-byte frame leaves as 60 bytes, so the driver pads short frames up to the minimum.
  EXPECT_EQ(tx_->wire.frames.back().bytes.size(), 60u);
}

TEST_F(Vt6122, ALinkChangeIsReadAndCloseGivesEverythingBack) {
  open();
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));
  link(false);
  poll();
  EXPECT_FALSE(vesk::ndev_link_ok(dev()));
  // No poll follows this send, so close() has to deal with a transmit the test has not had
  // reclaimed.
  ASSERT_EQ(send(dev(), test_frame(1)), 0);
  close();
  EXPECT_EQ(regs().regs[reg_rx_ring], 0u);
  EXPECT_EQ(regs().regs[reg_tx_ring], 0u);
  pci_->remove();
  EXPECT_TRUE(vesk::list_empty(&vesk::ndev_devices));
}

TEST_F(Vt6122, BothRingsGoRoundAndInterruptsFollowTheEnableBit) {
  open();
  // Handles any status left from opening, which could otherwise raise the line as soon as
  // interrupts are enabled.
  poll();
  vesk::ndev_set_irq(dev(), 1);
  EXPECT_FALSE(irq_line());
  std::vector<bytes> got;
  // Twenty frames pass the eight descriptors first handed over more than twice, so slots must be
  // refilled and reused in order. The line has to drop after each poll, or the next round's check
  // would not prove a new interrupt.
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(receive(test_frame(uint8_t(i)), uint32_t(64) << 16 | 0x8000)) << i;
    EXPECT_TRUE(irq_line()) << i;
    ASSERT_EQ(send(dev(), test_frame(uint8_t(0x80 + i))), 0) << i;
    poll();
    EXPECT_FALSE(irq_line()) << "acknowledged " << i;
    for (bytes& f : received()) got.push_back(std::move(f));
  }
  ASSERT_EQ(got.size(), 20u);
  ASSERT_EQ(tx_->wire.frames.size(), 20u);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(got[i], test_frame(uint8_t(i))) << i;
    EXPECT_EQ(tx_->wire.frames[i].bytes, test_frame(uint8_t(0x80 + i))) << i;
  }
  link(false);
  EXPECT_TRUE(irq_line()) << "a link change";
  poll();
  EXPECT_FALSE(irq_line());
  EXPECT_FALSE(vesk::ndev_link_ok(dev()));
  vesk::ndev_set_irq(dev(), 0);
  ASSERT_TRUE(receive(test_frame(0x55), uint32_t(64) << 16 | 0x8000));
  // The frame was accepted and its status bit is pending, but the enable bit in command byte 3 is
  // off, which keeps the line low.
  EXPECT_FALSE(irq_line());
  // Closed, the adapter neither receives nor sends.
  close();
  EXPECT_FALSE(running(cr0_rx_on));
  EXPECT_FALSE(running(cr0_tx_on));
}

}  // namespace
