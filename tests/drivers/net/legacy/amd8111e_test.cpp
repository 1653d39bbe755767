// The AMD 8111 driver on a modelled controller (value-bit command
// registers, PHY access register, descriptor rings), through the legacy
// NIC wrapper and the PCI driver table.
#include "drivers/net/legacy/amd8111e.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "amd8111e_model.h"
#include "core/errors.h"
#include "legacy_bench.h"
#include "net/netdevice.h"
#include "support/driver_test.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"

namespace {

using namespace vesk::test;
using net_test::positive;
using vesk::network_device;
namespace hw = amd8111e_hw;

// Runs the driver against a register-level controller and compares three results: the registers it
// leaves behind, the console text, and the frames that cross the wire or the stack. A test builds
// the controller first and sets its knobs (PHY, link, held slots) before the probe, because the
// probe already reads them; after that, sending and polling move the two rings. The driver keeps
// its state in globals, so the tests read ring positions straight from there. Time is measured on
// the bench clock, which lets timeouts be checked to within a few milliseconds.
constexpr uint16_t location = vesk::pci_location(0, 9, 0);

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Amd8111e : public legacy_bench::TableBound {
 protected:
  // The device is released while the controller still answers its registers. The model goes next
  // because it was built on the bench's registers, and the DMA pointer is put back last, when the
  // driver no longer uses it.
  void TearDown() override {
    release();
    model.reset();
    DriverTest::TearDown();
    vesk::amd8111e_dma = saved_dma;
  }
  // A controller with a PHY at address 5 and the link up at once.
  void make() {
    // The old model goes before the bench whose registers it was built on; the reverse order would
    // leave it referring to a dead bench.
    model.reset();
    drop_bench();
    model = std::make_unique<amd8111e_model>(bench(location, 0x1022, 0x7462, 0x20000).regs);
    model->add_phy(5, 0x0022, 0x5613);
  }
  uint32_t reg(uint32_t r) const { return model->reg(r); }

  std::unique_ptr<amd8111e_model> model;
  // Read when the fixture is constructed, so it holds the driver's own area even if the test body
  // later points the global at a local buffer.
  vesk::amd8111e_dma_area* saved_dma = vesk::amd8111e_dma;
};

TEST_F(Amd8111e, ProbeFindsThePhyStartsTheRingsAndMasksInterrupts) {
  make();
  // The search runs from 30 down: a PHY at 31 is never seen.
  model->add_phy(31, 0x1111, 0x2222);
  open();
  std::string text = output();
  EXPECT_TRUE(has(text, "\r\nStarting nic...\r\n")) << text;
  // The ID joins the PHY's two ID registers, the first one in the upper half: 0x0022 and 0x5613
  // give 0x00225613.
  EXPECT_TRUE(has(text, "Found MII PHY ID 0x00225613 at address 0x05\r\n")) << text;
  EXPECT_TRUE(has(text, "Waiting link up...\r\nLink is up: 100 Mbps full duplex\r\n")) << text;
  EXPECT_TRUE(has(text, "WARNING: Using legacy NIC wrapper on 00:0c:87:12:34:56")) << text;
  EXPECT_EQ(bytes(dev()->hw_address, dev()->hw_address + 6), bytes(model->station, model->station + 6));
  EXPECT_EQ(vesk::amd8111e_nic.phy_address, 5u);
  EXPECT_EQ(vesk::amd8111e_nic.phy_id, 0x00225613u);

  // The bench uses pointers as bus addresses, so the controller must be given the low 32 bits of
  // each ring's address.
  EXPECT_EQ(reg(hw::xmt_ring_base), uint32_t(reinterpret_cast<uintptr_t>(vesk::amd8111e_dma->tx_ring)));
  EXPECT_EQ(reg(hw::rcv_ring_base), uint32_t(reinterpret_cast<uintptr_t>(vesk::amd8111e_dma->rx_ring)));
  // Two transmit and four receive descriptors; the wrap tests below count modulo these same
  // numbers.
  EXPECT_EQ(reg(hw::xmt_ring_len), 2u);
  EXPECT_EQ(reg(hw::rcv_ring_len), 4u);
  EXPECT_EQ(reg(hw::phy_select), 0x8105u);
  EXPECT_EQ(reg(0x6c), 0x00010211u) << "bits 8-9 cleared, 0x210 set after the reset value";
  EXPECT_EQ(reg(0x178), 0x00080010u);
  EXPECT_EQ(reg(0x14), 0x1000u);
  EXPECT_EQ(reg(0x18c), 0x3cu);
  EXPECT_EQ(reg(0x18e), 0x60u);
  EXPECT_EQ(reg(0x70), 0xc0u);
  // Value-bit registers as the start leaves them: running, every
  // interrupt source off, the interrupt line off.
  EXPECT_EQ(reg(hw::cmd0), hw::run) << "every other command bit cleared";
  EXPECT_EQ(reg(hw::inten0), 0u);
  // In a value-bit write the top bit of a byte is the value and the bits below it choose what
  // changes. 0xc6 is 0x80 plus 0x46, so it sets the bits of 0x46; with the top bit clear the same
  // choice would clear them.
  EXPECT_EQ(reg(hw::cmd2), 0x46u) << "all cleared at reset, then 0xc6";
  EXPECT_EQ(reg(hw::cmd3), 0x4000u) << "0xc000 sets bit 14, 0x00200000 clears bit 21";
  EXPECT_EQ(reg(hw::cmd7), 0u);
  for (uint32_t r : amd8111e_model::cleared_at_reset) EXPECT_EQ(reg(r), 0u) << std::hex << r;
  EXPECT_EQ(model->starts, 1u);
  // The station address written back byte by byte.
  for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(reg(hw::padr + i), model->station[i]) << i;
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));
}

TEST_F(Amd8111e, ReceiveLengthsAndTheRingWrap) {
  make();
  open();
  struct row {
    const char* name;
    uint32_t claimed;  // message byte count, with the check sequence
    uint16_t marks;
    size_t arrives;  // 0: dropped
  };
  // A frame that fits one buffer carries both the start and the end mark on its single descriptor.
  const uint16_t whole = hw::rx_stp | hw::rx_enp;
  const row rows[] = {
      {"63 is dropped", 63, whole, 0},
      {"64 gives 60", 64, whole, 60},
      {"1518 gives 1514", 1518, whole, 1514},
      {"1519 is dropped", 1519, whole, 0},
      {"3, shorter than the check sequence, is dropped", 3, whole, 0},
      {"an error mark drops it", 200, whole | hw::rx_err, 0},
      {"no start mark drops it", 200, hw::rx_enp, 0},
      {"no end mark drops it", 200, hw::rx_stp, 0},
      {"and after seven the ring has wrapped twice", 300, whole, 296},
  };
  // Counts every frame handed over, dropped ones included, because a dropped frame uses up a
  // descriptor too.
  uint32_t n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The buffer holds 1514 bytes in each row and only the claimed length differs. The pattern
    // changes with n, so a stale buffer from an earlier row would not match.
    bytes f = test_frame(uint8_t(0x30 + n), 1514);
    // Nine frames go through four descriptors, so from the fifth row on this succeeds only if the
    // driver returned the earlier ones, even where it dropped the frame.
    ASSERT_TRUE(model->receive(f, r.claimed, r.marks)) << "the descriptor was given back";
    n++;
    uint32_t demands = model->rx_demands;
    std::vector<bytes> got = poll();
    EXPECT_EQ(model->rx_demands, demands + 1) << "a receive demand with every descriptor given back";
    // Over the nine rows the index runs 1, 2, 3, 0, 1, 2, 3, 0, 1.
    EXPECT_EQ(vesk::amd8111e_nic.rx_index, n % 4);
    if (r.arrives == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    // The four bytes of check sequence are cut off: a claimed 64 must deliver the first 60 bytes
    // of the pattern.
    EXPECT_EQ(got[0], bytes(f.begin(), f.begin() + long(r.arrives)));
  }
  EXPECT_EQ(model->rx_pos, n % 4);
  EXPECT_TRUE(poll().empty()) << "nothing more";
}

TEST_F(Amd8111e, TransmitWrapsTheRingAndRefusesOversizedPayloads) {
  make();
  open();
  for (int i = 0; i < 3; i++) {
    // Lengths 20, 21 and 1514: two frames that need padding and one of the largest size.
    bytes f = test_frame(uint8_t(i), i == 2 ? 1514 : 20 + i);
    ASSERT_EQ(send(dev(), f), 0);
    ASSERT_EQ(model->wire.frames.size(), size_t(i + 1));
    // Short frames leave with zeros up to 60 bytes, so old buffer contents must not show in the
    // padding.
    f.resize(std::max<size_t>(f.size(), 60), 0);
    // The source is the station address whatever the stack put there.
    std::memcpy(f.data() + 6, model->station, 6);
    EXPECT_EQ(model->wire.frames[i].bytes, f) << i;
    EXPECT_EQ(vesk::amd8111e_nic.tx_index, uint32_t(i + 1) % 2);
  }
  EXPECT_EQ(model->tx_pos, 1u) << "the controller followed the driver round the ring";
  EXPECT_EQ(dev()->tx_stats.good, 3u);

  // Empties the console so that the next check sees the refusal message alone.
  output();
  // 1501 bytes and the 14-byte header make 1515, one more than a frame may hold.
  bytes payload(1501, 0x77);
  uint8_t to[6] = {2, 0, 0, 0, 0, 1};
  EXPECT_EQ(positive(vesk::amd8111e_transmit(&vesk::legacy_wrapped_nic, to, 0x0800, 1501, payload.data())),
            positive(vesk::error_code(vesk::errnum::emsgsize, vesk::errfile_amd8111, 1)));
  EXPECT_EQ(output(), "amd8111e_transmit(): too large packet, drop\r\n");
  EXPECT_EQ(model->wire.frames.size(), 3u);
  // Still 1, as after the third frame: the refusal comes before a slot is taken.
  EXPECT_EQ(vesk::amd8111e_nic.tx_index, 1u);
  // 1500 still goes.
  EXPECT_EQ(vesk::amd8111e_transmit(&vesk::legacy_wrapped_nic, to, 0x0800, 1500, payload.data()), 0);
  EXPECT_EQ(model->wire.frames.back().bytes.size(), 1514u);
}

TEST_F(Amd8111e, ASlotTheControllerKeepsTimesOutAndRestarts) {
  make();
  open();
  // Frames still reach the wire, but their descriptors are not handed back to the driver.
  model->tx_hold = true;
  ASSERT_EQ(send(dev(), test_frame(1, 60)), 0);
  // The second frame takes the other slot without waiting; the third needs slot 0, which the
  // controller still holds.
  ASSERT_EQ(send(dev(), test_frame(2, 60)), 0);
  output();
  uint64_t before = now_ms();
  // Send still returns 0 for the lost frame; the failure shows in the error statistics.
  ASSERT_EQ(send(dev(), test_frame(3, 60)), 0);
  uint64_t took = now_ms() - before;
  EXPECT_GE(took, 2990u);
  EXPECT_LT(took, 3000u) << "299 waits of 10 ms, then a restart that finds the link at once";
  std::string text = output();
  EXPECT_TRUE(has(text, "Error: tx slot 0 timeout, stat = 0xb300\r\n\r\nStarting nic...\r\n")) << text;
  EXPECT_EQ(model->wire.frames.size(), 2u) << "the third frame is dropped";
  EXPECT_EQ(dev()->tx_stats.bad, 1u);
  EXPECT_EQ(error_count(dev()->tx_stats, positive(vesk::error_code(vesk::errnum::etimedout,
                                                                   vesk::errfile_amd8111, 2))),
            1u);
  // Restarted: the rings are fresh and frames go again.
  model->tx_hold = false;
  // One start from the probe and one from the timeout.
  EXPECT_EQ(model->starts, 2u);
  ASSERT_EQ(send(dev(), test_frame(4, 60)), 0);
  bytes expected = test_frame(4, 60);
  std::memcpy(expected.data() + 6, model->station, 6);
  EXPECT_EQ(model->wire.frames.back().bytes, expected);
}

TEST_F(Amd8111e, LinkStatesAndTheirMessages) {
  make();
  // 0x0160: up, full duplex, speed field 0x100 (not 100 Mbit/s).
  // Bit 4 stays clear, so the start waits its bound first.
  model->link_status = 0x0160;
  open();
  std::string text = output();
  EXPECT_TRUE(has(text, "Link not ready after 3000 ms\r\nLink is up: 10 Mbps full duplex\r\n")) << text;
  poll(3);
  EXPECT_EQ(output(), "") << "no change, no message";
  // With the link time set to never the link is gone at once; setting it to 0 below brings it
  // back, since that time has already passed.
  model->link_at_ns = never;
  poll(2);
  EXPECT_EQ(output(), "Link is down\r\n");
  model->link_at_ns = 0;
  // Against 0x0160, bit 0x40 (full duplex) is gone and bit 0x80 is added to the speed field, so
  // both halves of the message must change.
  model->link_status = 0x01a0;  // up, half duplex, 100 Mbit/s
  poll();
  EXPECT_EQ(output(), "Link is up: 100 Mbps half duplex\r\n");
}

TEST_F(Amd8111e, InterruptControlSwitchesTheEnablesAndTheLine) {
  make();
  open();
  // Action 1 enables, 0 disables and 2 forces an interrupt.
  dev()->op->irq(dev(), 1);
  EXPECT_EQ(reg(hw::inten0), 0x08000101u);
  EXPECT_TRUE(reg(hw::cmd0) & hw::intren);
  // A received frame leaves a cause pending, so the disable below has something to clear.
  model->receive(test_frame(1, 60));
  EXPECT_NE(reg(hw::int0), 0u);
  dev()->op->irq(dev(), 0);
  EXPECT_EQ(reg(hw::inten0), 0u);
  EXPECT_EQ(reg(hw::cmd0) & hw::intren, 0u);
  EXPECT_EQ(reg(hw::int0), 0u) << "pending causes cleared";
  EXPECT_TRUE(model->running());
  // Forcing an interrupt is a command the controller takes at once.
  auto before = pci_->regs.writes_to(hw::cmd0).size();
  (void)vesk::amd8111e_irq_control(&vesk::legacy_wrapped_nic, 2);
  auto writes = pci_->regs.writes_to(hw::cmd0);
  ASSERT_EQ(writes.size(), before + 1);
  EXPECT_EQ(writes.back(), 0xc0u);
  EXPECT_EQ(vesk::amd8111e_irq_control(&vesk::legacy_wrapped_nic, 7), 0u);
  EXPECT_EQ(pci_->regs.writes_to(hw::cmd0).size(), before + 1) << "other actions do nothing";
}

TEST_F(Amd8111e, WithoutPhyOrLinkTheProbeEndsInBoundedTime) {
  struct row {
    const char* name;
    bool phy_stuck;
    uint64_t link_at_ns;
    const char* says;
  };
  const row rows[] = {
      {"no PHY answers", false, 0, "Couldn't detect MII PHY, assuming address 0x01\r\n"},
      {"the PHY access register never goes idle", true, 0, "Couldn't detect MII PHY, assuming address 0x01\r\n"},
      {"no link comes", false, never, "Waiting link up...\r\nLink not ready after 3000 ms\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The test framework sets the fixture up once per test, so each row does it again by hand to
    // get a fresh bench and driver state.
    TearDown();
    SetUp();
    // Built without make(), which would add a PHY at address 5.
    model = std::make_unique<amd8111e_model>(bench(location, 0x1022, 0x7462, 0x20000).regs);
    // The PHY sits at address 1, the one the driver falls back to, so the select register ends as
    // 0x8101 in all three rows.
    if (r.link_at_ns == never) model->add_phy(1, 0x0022, 0x5613);
    model->phy_stuck = r.phy_stuck;
    model->link_at_ns = r.link_at_ns;
    uint64_t before = now_ms();
    open();
    uint64_t took = now_ms() - before;
    EXPECT_LT(took, 4000u);
    std::string text = output();
    EXPECT_TRUE(has(text, r.says)) << text;
    EXPECT_EQ(reg(hw::phy_select), 0x8101u);
    if (r.link_at_ns == never) {
      EXPECT_GE(took, 3000u);
      EXPECT_FALSE(has(text, "Link is up"));
    }
  }
}

TEST_F(Amd8111e, ADmaAreaAbove4GiBIsRefusedAtProbe) {
  high_memory high(sizeof(vesk::amd8111e_dma_area) + 64);
  // Replaced before the probe, which is where the address is checked. The buffer lives until the
  // test body ends, and TearDown then restores the pointer.
  vesk::amd8111e_dma = reinterpret_cast<vesk::amd8111e_dma_area*>(high.data());
  make();
  EXPECT_TRUE(vesk::error_is(pci_->probe(), vesk::errnum::enodev));
  EXPECT_TRUE(pci_->regs.log.empty()) << "no register touched";
  EXPECT_TRUE(has(output(), "lies above 4 GiB"));
  EXPECT_EQ(pci_->func.priv, nullptr);
  EXPECT_EQ(vesk::legacy_wrap_in_use, 0u);
}

TEST_F(Amd8111e, ArpAndUdpThroughTheStackAndRemoveGivesTheHeapBack) {
  make();
  open();
  exchange_through_stack(dev(), model->wire, [this](const bytes& f) { ASSERT_TRUE(model->receive(f)); },
                         "amd8111e_wire");
  // Removal must both stop the controller and free the legacy wrapper for another device.
  unbind();
  EXPECT_FALSE(model->running()) << "stopped by the reset at remove";
  EXPECT_EQ(reg(hw::inten0), 0u);
  EXPECT_EQ(vesk::legacy_wrap_in_use, 0u);
}

}  // namespace
