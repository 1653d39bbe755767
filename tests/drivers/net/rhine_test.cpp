// The VIA Rhine driver on a modelled adapter: memory registers on the
// bench, the reset and reload registers in I/O space, a PHY behind the
// MII registers.
#include "drivers/net/rhine.h"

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

constexpr uint32_t reg_rx_config = 0x06, reg_command0 = 0x08, reg_command1 = 0x09, reg_status0 = 0x0c,
                   reg_status1 = 0x0d, reg_mask0 = 0x0e, reg_mask1 = 0x0f, reg_rx_ring = 0x18, reg_tx_ring = 0x1c,
                   reg_mii_status = 0x6d, reg_mii_control = 0x70, reg_mii_reg = 0x71, reg_mii_data = 0x72;
// Command 0: bit 0 holds the controller in initialisation, bit 1 starts
// it, bit 2 stops it, bits 3 and 4 turn receive and transmit on.
constexpr uint8_t cr0_init = 0x01, cr0_start = 0x02, cr0_stop = 0x04, cr0_rx_on = 0x08, cr0_tx_on = 0x10;
// MII: control bit 7 auto-polls the register numbered in 0x71, whose bit 6
// keeps polling (a change raises the link cause, bit 6 of status 1) and
// whose bit 5 shows a poll cycle under way; MII status bit 1 link failed.
constexpr uint8_t mii_autopoll = 0x80, mii_reg_continuous = 0x40, mii_reg_busy = 0x20, mii_link_failed = 0x02;
constexpr uint8_t isr0_rx = 0x01, isr0_tx = 0x02, isr1_link = 0x40;
constexpr uint16_t io_base = 0xc000;
// The status word comes first in a descriptor and the buffer address at offset 8. The transmit
// length sits in the word between, which the layout does not describe, so the senders below read
// it at offset 4 themselves. No link offset is given, so the ring steps 16 bytes per slot.
constexpr layout rhine_layout = {.stride = 16, .status = 0, .buffer = 8, .owned = 1u << 31};

// The detail tells apart failures that share an errnum: eio with 1 is a frame too long, eio with 2
// a link of unknown state.
int code(vesk::errnum e, uint32_t detail = 0) { return vesk::error_code(e, vesk::errfile_rhine, detail); }

// The driver's register writes run the hooks set here, which move frames through the two rings and
// raise causes in the status registers. A test then calls poll to let the driver see those causes.
// The hooks capture the fixture and use its rings, PHY map and flags.
class Rhine : public DriverTest32 {
 protected:
  // The table tests call TearDown and SetUp again for each row, so a row starts with fresh rings
  // and the link up whatever the one before did.
  void SetUp() override {
    DriverTest32::SetUp();
    bench(vesk::pci_location(0, 5, 0), 0x1106, 0x3106, 0x20000);
    // The second BAR lies 4 bytes after the first. Its bit 0 marks it as I/O space, so 0xc001
    // stands for ports from 0xc000.
    pci_->config().set32(vesk::pci_reg_bar0 + 4, io_base | 1);
    pci_->config().bar_size[1] = 0x100;
    window_ = std::make_unique<port_window>(io_, io_base, 0x100);
    phy[1] = 0x782d;  // link up
    // Reset and reload finish at once.
    io_.hooks[0x09].write = [](uint64_t& s, uint64_t v, uint32_t) { s = v & ~uint64_t{0x80}; };
    io_.hooks[0x74].write = [](uint64_t& s, uint64_t v, uint32_t) { s = v & ~uint64_t{0x20}; };
    reg_device& r = pci_->regs;
    const uint8_t mac[6] = {0x00, 0x40, 0x63, 0x0a, 0x0b, 0x0c};
    for (uint32_t i = 0; i < 6; i++) r.regs[i] = mac[i];
    // The PHY: a read or write command completes at once; a reset clears.
    r.hooks[reg_mii_control].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      reg_device& r = pci_->regs;
      // The old value is still in s here, so only turning auto-poll on starts a cycle; writing the
      // bit again while it is set does not.
      if ((v & mii_autopoll) && !(s & mii_autopoll)) busy_reads = 2;  // a poll cycle starts
      uint32_t n = static_cast<uint32_t>(r.regs[reg_mii_reg]) & 0x1f;
      if (v & 0x40) r.regs[reg_mii_data] = phy[n];
      if (v & 0x20) {
        // The log keeps the value as written, so a test can see the reset bit that the stored PHY
        // register has already dropped.
        phy_writes.push_back({n, static_cast<uint16_t>(r.regs[reg_mii_data])});
        phy[n] = static_cast<uint16_t>(r.regs[reg_mii_data]) & ~0x8000;
      }
      s = v & ~uint64_t{0x60};
    };
    r.hooks[reg_mii_reg].read = [this](uint64_t& s, uint32_t) {
      // With the count at 2, the first read brings it to 1 and shows busy; the second brings it to
      // 0, runs the poll and shows the plain value.
      if (busy_reads > 0 && --busy_reads == 0) poll_phy();
      return busy_reads > 0 ? s | mii_reg_busy : s;
    };
    r.hooks[reg_mii_reg].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      // A driver that changes the register number without waiting for the busy bit to clear keeps
      // polling the old register.
      if (busy_reads == 0) s = v;  // not taken during a poll cycle
    };
    tx_ = std::make_unique<ring>(r, reg_tx_ring, 8, rhine_layout);
    rx_ = std::make_unique<ring>(r, reg_rx_ring, 4, rhine_layout);
    r.hooks[reg_command1].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v & ~uint64_t{0x20};
      // A demand bit is dropped unless command 0 has the controller started with transmit on, so a
      // frame queued too early stays in the ring.
      if (!(v & 0x20) || !running(cr0_tx_on)) return;
      uint32_t before = tx_->pos;
      // The low 11 bits of the second word are the frame length. A status of 0 clears the
      // ownership bit and reports no error.
      tx_->send([](const uint8_t* d) { return vesk::load_le32(d + 4) & 0x7ff; }, 0, hold_tx);
      // While hold_tx is set the position does not move, so no transmit cause appears.
      if (tx_->pos != before) r_isr0() |= isr0_tx;
    };
    // Writing a one clears that cause and leaves the others: 0x03 written with 0x01 becomes 0x02.
    for (uint32_t reg : {reg_status0, reg_status1})
      r.hooks[reg].write = [](uint64_t& s, uint64_t v, uint32_t) { s &= ~v; };
  }
  uint64_t& r_isr0() { return pci_->regs.regs[reg_status0]; }
  uint64_t& r_isr1() { return pci_->regs.regs[reg_status1]; }
  bool running(uint8_t direction) {
    uint64_t c = pci_->regs.regs[reg_command0];
    // Start with both directions on is 0x1a and passes; the stop bit or the init bit blocks both
    // directions whatever else is set.
    return (c & cr0_start) && !(c & (cr0_stop | cr0_init)) && (c & direction);
  }
  bool irq_line() {
    reg_device& r = pci_->regs;
    return (r.regs[reg_status0] & r.regs[reg_mask0]) || (r.regs[reg_status1] & r.regs[reg_mask1]);
  }
  // The auto-poll reads the PHY register numbered in 0x71 (register 1:
  // bit 2 link up) into the MII status; polling on, a change is a cause.
  void poll_phy() {
    reg_device& r = pci_->regs;
    if (!(r.regs[reg_mii_control] & mii_autopoll) || (r.regs[reg_mii_reg] & 0x1f) != 1) return;
    // 0x782d has bit 2 set and gives a clear failure bit; 0x7809 lacks it and gives 0x02.
    uint64_t status = (r.regs[reg_mii_status] & ~uint64_t{mii_link_failed}) | ((phy[1] & 4) ? 0 : mii_link_failed);
    if (status != r.regs[reg_mii_status] && (r.regs[reg_mii_reg] & mii_reg_continuous)) r_isr1() |= isr1_link;
    r.regs[reg_mii_status] = status;
  }
  void phy_link(bool up) {
    phy[1] = up ? 0x782d : 0x7809;
    poll_phy();
  }
  // A frame from the wire, taken while receiving runs.
  bool receive(const bytes& f, uint32_t status) {
    // A receive configuration of zero also refuses the frame, so the driver must program it before
    // anything arrives.
    if (!running(cr0_rx_on) || !pci_->regs.regs[reg_rx_config]) return false;
    if (!rx_->receive(f, status)) return false;
    r_isr0() |= isr0_rx;
    return true;
  }
  void TearDown() override {
    // The base goes first, while the rings and the I/O window still exist.
    DriverTest32::TearDown();
    tx_.reset();
    rx_.reset();
    window_.reset();
  }
  // A poll with the causes the adapter shows (besides its own).
  void poll(uint8_t s0 = 0, uint8_t s1 = 0) {
    r_isr0() |= s0;
    r_isr1() |= s1;
    dev()->op->poll(dev());
  }

  // The I/O registers are kept apart from the memory ones because offset 0x09 means different
  // things: the reset here, the transmit demand there.
  reg_device io_;
  std::unique_ptr<port_window> window_;
  std::unique_ptr<ring> tx_, rx_;
  std::map<uint32_t, uint16_t> phy;
  std::vector<std::pair<uint32_t, uint16_t>> phy_writes;
  // When set, a frame reaches the wire but its descriptor stays owned by the adapter.
  bool hold_tx = false;
  int busy_reads = 0;
};

TEST_F(Rhine, ProbeTakesTheAddressResetsThePhyAndReadsTheLink) {
  struct row {
    const char* name;
    uint8_t revision;
    uint8_t mii_status;
    int link;
    uint32_t config_reg;  // the I/O register that probe sets a bit in
    uint8_t bit;
  };
  // A link of 0 is up and 1 is merely down, with no particular code expected; any other value is
  // the exact error the device must carry.
  const row rows[] = {
      {"an old revision, link up", 0x10, 0x00, 0, 0x78, 0x20},
      {"a new revision, link down", 0x40, 0x02, 1, 0x7b, 0x80},
      {"a link of unknown state is an I/O error", 0x40, 0x0a, code(vesk::errnum::eio, 2), 0x7b, 0x80},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    pci_->config().set8(vesk::pci_reg_revision_class, r.revision);
    regs().regs[reg_mii_status] = r.mii_status;
    ASSERT_EQ(pci_->probe(), 0);
    const uint8_t expected[6] = {0x00, 0x40, 0x63, 0x0a, 0x0b, 0x0c};
    EXPECT_EQ(0, std::memcmp(dev()->hw_address, expected, 6));
    EXPECT_EQ(io_.regs[r.config_reg], r.bit);
    ASSERT_FALSE(phy_writes.empty());
    EXPECT_EQ(phy_writes[0].first, 0u);
    EXPECT_TRUE(phy_writes[0].second & 0x8000) << "the PHY is reset";
    if (r.link == 1)
      EXPECT_FALSE(vesk::ndev_link_ok(dev()));
    else
      EXPECT_EQ(positive(dev()->link_status), positive(r.link));
  }
}

TEST_F(Rhine, AResetThatNeverFinishesFailsProbeWithinItsBound) {
  // Without the hook nothing clears the reset bit, so the driver has to give up by itself.
  io_.hooks[0x09].write = nullptr;
  uint64_t start = now_ms();
  EXPECT_EQ(positive(pci_->probe()), positive(code(vesk::errnum::etimedout)));
  EXPECT_LT(now_ms() - start, 100u);
  EXPECT_EQ(pci_->func.priv, nullptr);
}

TEST_F(Rhine, EightInFlightFillTheRingAndShortFramesArePadded) {
  open();
  hold_tx = true;
  ASSERT_EQ(send(dev(), bytes(20, 0xab)), 0);
  // The first frame went out padded to 60 bytes of which 40 are zero.
  ASSERT_EQ(tx_->wire.frames.size(), 1u);
  bytes padded(20, 0xab);
  padded.resize(60, 0);
  EXPECT_EQ(tx_->wire.frames[0].bytes, padded);
  // Seven more frames fill the eight slots, so the next one has no descriptor left.
  for (int i = 1; i < 8; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
  EXPECT_EQ(positive(send(dev(), test_frame(0xee))), positive(code(vesk::errnum::enobufs)));
  hold_tx = false;
  // The release brings no new demand, so the test walks the ring itself. That bypasses the hook
  // that raises the transmit cause, hence the 0x02 passed to the poll.
  tx_->send([](const uint8_t* d) { return vesk::load_le32(d + 4) & 0x7ff; }, 0);
  poll(0x02, 0);
  EXPECT_EQ(dev()->tx_stats.good, 8u);
  ASSERT_EQ(send(dev(), test_frame(0x42)), 0);
  // The last frame is compared rather than a numbered one, because each demand during the hold put
  // the first frame on the wire again.
  EXPECT_EQ(tx_->wire.frames.back().bytes, test_frame(0x42));
}

TEST_F(Rhine, OnePollPerCause) {
  struct row {
    const char* name;
    uint32_t rx_status;  // 0: nothing received
    uint8_t s0, s1;
    size_t queued;
    int rx_error;
    int tx_error;
  };
  const bytes f = test_frame(7, 90);
  // The upper half counts the 4-byte check sequence: 90 + 4 = 94, which gives 0x005e8000.
  const uint32_t good = uint32_t(f.size() + 4) << 16 | 0x8000;
  const row rows[] = {
      {"a good frame loses its check sequence", good, 0x01, 0, 1, 0, 0},
      {"a frame without the good bit is an I/O error", uint32_t(f.size() + 4) << 16, 0x01, 0, 0,
       code(vesk::errnum::eio), 0},
      {"a length beyond the buffer is an error", uint32_t(2000) << 16 | 0x8000, 0x01, 0, 0,
       code(vesk::errnum::eio, 1), 0},
      {"no buffers counts an error beside the frames received", good, 0, 0x10, 1, code(vesk::errnum::enobufs), 0},
      {"a transmit error cause counts once", 0, 0x10, 0, 0, 0, code(vesk::errnum::eio)},
      {"a receive error cause is no transmit error", good, 0x04, 0, 1, 0, 0},
      {"nor is bit 0 of status 1", 0, 0, 0x01, 0, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    open();
    // The model's receive raises the receive cause itself, so rows with 0 in s0 still have their
    // frame taken.
    if (r.rx_status) ASSERT_TRUE(receive(f, r.rx_status));
    poll(r.s0, r.s1);
    EXPECT_EQ(dev()->rx_stats.good, r.queued);
    if (r.queued) {
      vesk::iochunk_handle c = vesk::ndev_take_received(dev());
      ASSERT_TRUE(c);
      EXPECT_EQ(bytes(c->data, c->tail), f);
    }
    // Good and bad counts are checked separately, since the row without buffers expects one of
    // each.
    EXPECT_EQ(dev()->rx_stats.bad, r.rx_error ? 1u : 0u);
    if (r.rx_error) EXPECT_EQ(error_count(dev()->rx_stats, positive(r.rx_error)), 1u);
    EXPECT_EQ(dev()->tx_stats.bad, r.tx_error ? 1u : 0u);
    if (r.tx_error) EXPECT_EQ(error_count(dev()->tx_stats, positive(r.tx_error)), 1u);
    // Every slot is posted again.
    for (uint32_t i = 0; i < 4; i++) EXPECT_TRUE(rx_->owned(i)) << i;
  }
}

TEST_F(Rhine, CloseAndRemoveGiveEverythingBack) {
  open();
  ASSERT_EQ(send(dev(), test_frame(1)), 0);
  close();
  // Only the stop bit is left, so neither direction runs when the ring addresses are zeroed.
  EXPECT_EQ(regs().regs[0x08], 4u);
  EXPECT_EQ(regs().regs[reg_rx_ring], 0u);
  EXPECT_EQ(regs().regs[reg_tx_ring], 0u);
  pci_->remove();
  EXPECT_TRUE(vesk::list_empty(&vesk::ndev_devices));
}

TEST_F(Rhine, TheLinkIsPolledAndInterruptsFollowTheMasks) {
  open();
  poll();
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));
  vesk::ndev_set_irq(dev(), 1);
  // The poll above has cleared what opening left pending, so enabling the masks alone must not
  // raise the line.
  EXPECT_FALSE(irq_line());
  phy_link(false);
  EXPECT_TRUE(irq_line()) << "the link cause";
  poll();
  EXPECT_FALSE(irq_line());
  EXPECT_FALSE(vesk::ndev_link_ok(dev()));
  phy_link(true);
  poll();
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));
  ASSERT_TRUE(receive(test_frame(1), uint32_t(64) << 16 | 0x8000));
  EXPECT_TRUE(irq_line());
  poll();
  EXPECT_EQ(dev()->rx_stats.good, 1u);
  vesk::ndev_set_irq(dev(), 0);
  ASSERT_TRUE(receive(test_frame(2), uint32_t(64) << 16 | 0x8000));
  // The cause is pending in status 0 as before; only the cleared mask keeps the line low.
  EXPECT_FALSE(irq_line());
}

TEST_F(Rhine, ATransmitIsReapedByItsOwnCauseAndEveryDemandKeepsTheOpenMode) {
  open();
  poll();
  ASSERT_EQ(send(dev(), test_frame(1)), 0);
  ASSERT_EQ(tx_->wire.frames.size(), 1u);
  // The model stores what the demand wrote, less the demand bit, so bit 2 survives only if the
  // driver writes it along with each demand.
  EXPECT_EQ(regs().regs[reg_command1] & 0x04, 0x04u);
  // The model has already given the descriptor back, so a driver that looked at ownership alone
  // would count the frame in the next poll. It must wait for the transmit cause.
  r_isr0() = 0;  // the adapter has not raised the cause yet
  poll(isr0_rx);
  EXPECT_EQ(dev()->tx_stats.good, 0u);
  poll(isr0_tx);
  EXPECT_EQ(dev()->tx_stats.good, 1u);
  // Received frames keep arriving past the end of the ring.
  for (int i = 0; i < 10; i++) {
    // Ten frames over four slots go round the ring twice and on into slots 0 and 1, so this fails
    // as soon as a poll does not post its slot again. The length 64 is 60 bytes and the check
    // sequence.
    ASSERT_TRUE(receive(test_frame(uint8_t(0x10 + i)), uint32_t(64) << 16 | 0x8000)) << i;
    poll();
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(uint8_t(0x10 + i)));
  }
  close();
  EXPECT_FALSE(running(cr0_rx_on) || running(cr0_tx_on));
}

}  // namespace
