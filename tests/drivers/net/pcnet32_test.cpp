// The pcnet32 driver on a modelled controller in I/O space that answers
// in one access mode, with its CSRs, BCRs, address PROM and rings.
#include "drivers/net/pcnet32.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "support/driver_test.h"
#include "support/fake_platform.h"

namespace {

using namespace vesk::test;
using net_test::positive;
using vesk::network_device;

// The model's window covers 0x20 ports from here, the same range that make() describes in BAR 0.
constexpr uint16_t io_base = 0xd000;
using mac = std::array<uint8_t, 6>;

// The controller. Registers are reached through the address register and
// the data ports of one mode; accesses of the other mode go nowhere.
struct pcnet_model {
  // I/O ports of each access mode.
  static constexpr uint32_t csr_data = 0x10;
  // The two modes overlap: offset 0x14 is the reset port for 16-bit accesses and the address
  // register for 32-bit ones. An offset therefore means nothing without the access width, which
  // read() and write() check first.
  static constexpr uint32_t rap16 = 0x12, reset16 = 0x14, bcr_data16 = 0x16;
  static constexpr uint32_t rap32 = 0x14, reset32 = 0x18, bcr_data32 = 0x1c;
  // CSR0 bits.
  static constexpr uint16_t init = 1u << 0, start = 1u << 1, stop = 1u << 2, tx_demand = 1u << 3;
  static constexpr uint16_t irq_enable = 1u << 6, tx_on = 1u << 4, rx_on = 1u << 5;
  static constexpr uint16_t init_done = 1u << 8, tx_irq = 1u << 9, rx_irq = 1u << 10;
  // Bits 8 to 14 of CSR0, init_done, tx_irq and rx_irq among them. Writing a one to such a bit
  // clears it.
  static constexpr uint16_t irq_bits = 0x7f00;
  // Descriptor status word (bits 16-31 of the second descriptor dword).
  static constexpr uint16_t own = 0x8000, start_of_packet = 0x0200, end_of_packet = 0x0100;
  // CSR0 reads the initialisation takes, from INIT to the block read.
  static constexpr int init_reads = 2;

  // A controller as the firmware may have left it: running.
  explicit pcnet_model(bool mode32) : mode32(mode32), window(io, io_base, 0x20) {
    // CSR0 reports a started controller while the running flag stays false, so no ring is walked
    // until the driver has given a block and started it.
    csr[0] = start | tx_on | rx_on;
    // Both callbacks capture this, so a model must stay at one address for its whole life; the
    // fixture holds it by pointer.
    io.on_read = [this](uint32_t reg, uint32_t bytes) -> std::optional<uint64_t> { return read(reg, bytes); };
    io.on_write = [this](uint32_t reg, uint32_t bytes, uint64_t v) { write(reg, bytes, v); };
  }
  // The version sits in bits 12 to 27 of a 32-bit id split over two registers. For 0x2621 the id
  // is 0x02621003, so CSR88 reads 0x1003 and CSR89 reads 0x0262.
  void set_chip(uint16_t version) {
    uint32_t id = uint32_t{version} << 12 | 3;
    csr[88] = id & 0xffff;
    csr[89] = id >> 16;
  }
  // Two address bytes go in each register, the first in the low half: 00:0c:29:01:02:03 gives
  // 0x0c00, 0x0129 and 0x0302 in CSR12 to CSR14.
  void set_csr_address(const mac& a) {
    for (int i = 0; i < 3; i++) csr[12 + i] = uint16_t(a[2 * i] | a[2 * i + 1] << 8);
  }

  uint32_t rap_port() const { return mode32 ? rap32 : rap16; }
  uint32_t bcr_port() const { return mode32 ? bcr_data32 : bcr_data16; }
  uint32_t reset_port() const { return mode32 ? reset32 : reset16; }
  uint32_t width() const { return mode32 ? 4 : 2; }

  std::optional<uint64_t> read(uint32_t reg, uint32_t bytes) {
    // A deaf controller reads as all ones at every port and width, the PROM included.
    if (deaf) return 0xffffffff;
    // The PROM is read byte by byte in either mode, so this test must come before the width check,
    // which would turn a one-byte read into zero.
    if (reg < 6 && bytes == 1) return prom[reg];
    if (bytes != width()) return 0;
    // Reading the reset port is what resets: the controller stops and the address register returns
    // to 0. Other registers and the ring positions keep their values.
    if (reg == reset_port()) {
      csr[0] = stop;
      rap = 0;
      running = false;
      return 0;
    }
    if (reg == rap_port()) return rap;
    if (reg == csr_data) {
      // The count runs before the value is returned, so the very read that loads the block already
      // shows init_done.
      if (rap % 128 == 0) csr0_read();
      return csr[rap % 128];
    }
    if (reg == bcr_port()) {
      // The PHY address is in bits 5 to 9 of BCR33. At phy_at every PHY register reads 0x0141;
      // elsewhere the answer is all ones, as if no PHY were there.
      if (rap == 34 && mii) return (bcr[33] >> 5 & 0x1f) == phy_at ? 0x0141 : 0xffff;
      return bcr[rap % 64];
    }
    return 0;
  }
  // After INIT the first read leaves init_left at 1, and the second brings it to 0 and loads the
  // block. A third read before START finds init_done already set and counts as one the driver did
  // not need.
  void csr0_read() {
    if (awaiting_start && (csr[0] & init_done)) reads_after_init_done++;
    if (init_left > 0 && --init_left == 0) load_block();
  }
  // The initialisation block: mode, ring lengths, address, filter, rings.
  void load_block() {
    // The driver must have written the block's address to CSR1 (low half) and CSR2 (high half)
    // before the second read. If the 28 bytes there are not DMA memory, init_done is never set.
    uint32_t block = csr[1] | uint32_t{csr[2]} << 16;
    uint8_t* b = dma_at(block, 28);
    if (!b) return;
    mode_word = vesk::load_le16(b);
    uint16_t lengths = vesk::load_le16(b + 2);
    // Ring lengths are given as powers of two, receive in bits 4 to 7 and transmit in bits 12 to
    // 15: a field of 5 means 32 slots, 4 means 16.
    rx_count = 1u << (lengths >> 4 & 0xf);
    tx_count = 1u << (lengths >> 12 & 0xf);
    std::memcpy(station.data(), b + 4, 6);
    std::memcpy(filter, b + 0x0c, 8);
    rx_ring = vesk::load_le32(b + 0x14);
    tx_ring = vesk::load_le32(b + 0x18);
    block_read = true;
    csr[0] |= init_done;
  }
  void write(uint32_t reg, uint32_t bytes, uint64_t v) {
    if (bytes != width()) return;
    if (reg == rap_port()) rap = static_cast<uint16_t>(v);
    if (reg == bcr_port()) bcr[rap % 64] = static_cast<uint16_t>(v);
    if (reg != csr_data) return;
    // Registers other than CSR0 simply store the value; only CSR0 has the bit rules below.
    if (rap != 0) {
      csr[rap % 128] = static_cast<uint16_t>(v);
      return;
    }
    // Interrupt bits written as ones are acknowledged and the rest stay: 0x0600 pending and 0x0200
    // written leaves 0x0400.
    uint16_t c = csr[0] & ~(v & irq_bits);
    // STOP wins over every other bit in the same write, so INIT or START given with it has no
    // effect.
    if (v & stop) {
      csr[0] = stop;
      running = false;
      return;
    }
    // INIT only arms the countdown. Clearing block_read makes a START given too early leave the
    // controller not running, even if an earlier block had been read.
    if (v & init) {
      block_read = false;
      init_left = init_reads;
      awaiting_start = true;
      reads_after_init_done = 0;
      c &= ~stop;
    }
    if (v & start) {
      c = (c & ~stop) | start | tx_on | rx_on;
      // Started before the block was read: no rings to work on.
      running = block_read;
      // This ends the counting of surplus reads, so CSR0 reads by later polls do not count.
      awaiting_start = false;
    }
    // The enable bit is copied from each write that gets this far, so a write that omits it turns
    // interrupts off. A transmit demand has to repeat the bit to keep them on.
    c = (c & ~irq_enable) | (v & irq_enable);
    // CSR0 is stored before the walk because walk_tx() sets tx_irq in it; storing afterwards would
    // lose that interrupt.
    csr[0] = c;
    if (v & tx_demand) walk_tx();
  }

  // Positions only count up and are reduced to a slot here, so slot 0 of a 16-slot ring follows
  // slot 15.
  uint8_t* tx_desc(uint32_t i) { return dma_at(tx_ring + 16 * (i % tx_count), 16); }
  uint8_t* rx_desc(uint32_t i) { return dma_at(rx_ring + 16 * (i % rx_count), 16); }
  void walk_tx() {
    if (!running) return;
    for (uint8_t* d = tx_desc(tx_pos); d && (vesk::load_le16(d + 6) & own); d = tx_desc(tx_pos)) {
      // One descriptor per frame: its first and last.
      if ((vesk::load_le16(d + 6) & (start_of_packet | end_of_packet)) != (start_of_packet | end_of_packet)) return;
      // The driver stores the length negated: 60 bytes are written as 0xffc4, and negating that in
      // 16 bits gives 60 again.
      uint32_t length = static_cast<uint16_t>(-static_cast<int16_t>(vesk::load_le16(d + 4)));
      if (uint8_t* f = dma_at(vesk::load_le32(d), length)) wire.add(f, length);
      // A held frame is captured but keeps its OWN bit and its position, so the next demand
      // captures it again. While holding, the number of captured frames says nothing about how
      // many were sent.
      if (hold_tx) return;
      // Storing the status without OWN hands the slot back to the driver.
      vesk::store_le16(d + 6, start_of_packet | end_of_packet);
      csr[0] |= tx_irq;
      tx_pos++;
    }
  }
  // Whether the address filter takes a frame for this destination.
  bool accepts(const uint8_t* destination) const {
    if (mode_word & 0x8000) return true;
    // The lowest bit of the first byte marks a group address. Broadcast passes whatever the filter
    // holds.
    if (destination[0] & 1) {
      if (std::memcmp(destination, broadcast_mac.data(), 6) == 0) return true;
      // All ones in the logical filter: every group address.
      for (uint8_t b : filter)
        if (b != 0xff) return false;
      return true;
    }
    return std::memcmp(destination, station.data(), 6) == 0;
  }
  // A frame from the wire: false when it finds no descriptor; a frame the
  // filter refuses is dropped (true).
  bool receive(const bytes& f, uint32_t message_length, uint16_t status = start_of_packet | end_of_packet) {
    // False here means the frame was lost for want of a running controller, unlike the true
    // returned for a filtered one, which uses up no descriptor.
    if (!running) return false;
    if (!accepts(f.data())) return true;
    uint8_t* d = rx_desc(rx_pos);
    if (!d || !(vesk::load_le16(d + 6) & own)) return false;
    // The buffer size the driver gave: a negative 12-bit count, bits 12-15 ones.
    uint16_t count = vesk::load_le16(d + 4);
    if ((count & 0xf000) != 0xf000) return false;
    // A 1536-byte buffer is written as 0xfa00: the low 12 bits are 0xa00, and 0x1000 less 0xa00 is
    // 0x600, or 1536.
    uint32_t room = 0x1000 - (count & 0xfff);
    // The four bytes of check sequence need room though they are not copied, so 1532 bytes is the
    // longest frame for that buffer.
    if (f.size() + 4 > room) return false;
    uint8_t* b = dma_at(vesk::load_le32(d), f.size());
    if (!b) return false;
    std::memcpy(b, f.data(), f.size());
    // The reported length is the caller's and need not match the frame, which lets a test report
    // impossible lengths.
    vesk::store_le32(d + 8, message_length);
    // The status goes in last because it clears OWN; data and length must be in place once the
    // driver may look.
    vesk::store_le16(d + 6, status);
    csr[0] |= rx_irq;
    rx_pos++;
    return true;
  }

  bool mode32;
  // Declared before window because window is constructed from it.
  reg_device io;
  port_window window;
  uint16_t csr[128] = {};
  uint16_t bcr[64] = {};
  uint16_t rap = 0;
  uint8_t prom[6] = {};
  bool mii = false;
  bool deaf = false;
  uint32_t phy_at = 1;
  int init_left = 0;
  bool block_read = false, running = false, awaiting_start = false;
  uint32_t reads_after_init_done = 0;
  // The counts start at 1 so that the modulo in the descriptor lookups cannot divide by zero
  // before a block is read.
  uint32_t rx_ring = 0, tx_ring = 0, tx_pos = 0, rx_pos = 0, rx_count = 1, tx_count = 1;
  uint16_t mode_word = 0;
  mac station = {};
  uint8_t filter[8] = {};
  bool hold_tx = false;
  wire_capture wire;
};

// The detail number tells apart failures in this driver that share one error number.
int code(vesk::errnum e, uint32_t detail = 0) { return vesk::error_code(e, vesk::errfile_pcnet32, detail); }

class Pcnet32 : public DriverTest32 {
 protected:
  void TearDown() override {
    // The base class tears down first, while the model still answers at its ports. Tests also call
    // this by hand between rows, and resetting an empty pointer does no harm.
    DriverTest32::TearDown();
    model_.reset();
  }
  // A controller of the version whose CSR and PROM addresses are given,
  // behind 32 bytes of I/O space in BAR 0.
  void make(bool mode32, uint16_t version = 0x2621, mac csr_address = {0, 0x0c, 0x29, 1, 2, 3},
            mac prom = {0, 0x0c, 0x29, 1, 2, 3}) {
    bench(vesk::pci_location(0, 7, 0), 0x1022, 0x2000, 0x20000);
    // Bit 0 marks the BAR as I/O space, so 0xd000 is stored as 0xd001.
    pci_->config().set32(vesk::pci_reg_bar0, io_base | 1);
    pci_->config().bar_size[0] = 0x20;
    model_ = std::make_unique<pcnet_model>(mode32);
    model_->set_chip(version);
    model_->set_csr_address(csr_address);
    std::memcpy(model_->prom, prom.data(), 6);
  }

  std::unique_ptr<pcnet_model> model_;
};

TEST_F(Pcnet32, TheAccessModeFoundAtProbeServesEveryLaterAccess) {
  for (bool mode32 : {false, true}) {
    SCOPED_TRACE(mode32 ? "a controller answering only in 32-bit mode" : "a controller in 16-bit mode");
    // Running the fixture's steps by hand gives each turn of the loop a new bench and a new
    // controller within one test.
    TearDown();
    SetUp();
    make(mode32);
    open();
    ASSERT_EQ(send(dev(), test_frame(1)), 0);
    ASSERT_EQ(model_->wire.frames.size(), 1u);
    EXPECT_EQ(model_->wire.frames[0].bytes, test_frame(1));
    // From the reset of the chosen mode on, every register access has its width.
    const auto& log = model_->io.log;
    // Finding the mode may take accesses of the other width, so the check starts at the first
    // reset read in the right one. If none is found it covers the whole log and is only stricter.
    size_t from = 0;
    for (size_t i = 0; i < log.size(); i++)
      if (!log[i].write && log[i].reg == model_->reset_port() && log[i].bytes == model_->width()) {
        from = i;
        break;
      }
    // Offsets below 6 are the PROM, which is read in bytes, and are left out.
    for (size_t i = from; i < log.size(); i++)
      if (log[i].reg >= 6) EXPECT_EQ(log[i].bytes, model_->width()) << "access " << i << " at " << log[i].reg;
    EXPECT_EQ(model_->csr[0] & 2, 2) << "started";
    EXPECT_TRUE(model_->running) << "on the rings of the block";
    EXPECT_EQ(model_->reads_after_init_done, 0u) << "started as soon as the block was read";
    EXPECT_EQ(model_->bcr[20], 2u);
  }
}

TEST_F(Pcnet32, TheAddressComesFromTheCsrsOrThePromByTheRule) {
  const mac a = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, b = {0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  // Neither can be a station's own address: the first has the group bit set in 0x01 and the second
  // is all zeros.
  const mac group = {0x01, 0x00, 0x5e, 0, 0, 1}, zero = {};
  struct row {
    const char* name;
    mac csr, prom;
    int rc;
    mac expected;
  };
  const row rows[] = {
      {"both the same", a, a, 0, a},
      {"both valid and different: the PROM", a, b, 0, b},
      {"the CSR address empty: the PROM", zero, b, 0, b},
      {"the PROM a group address: the CSRs", a, group, 0, a},
      {"neither valid", zero, group, code(vesk::errnum::eaddrnotavail), {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make(false, 0x2621, r.csr, r.prom);
    int rc = pci_->probe();
    EXPECT_EQ(positive(rc), positive(r.rc));
    // The device exists only after a successful probe; after a failed one priv must still be null.
    if (rc == 0) EXPECT_EQ(0, std::memcmp(dev()->hw_address, r.expected.data(), 6));
    else EXPECT_EQ(pci_->func.priv, nullptr);
  }
  // The row above builds its expected code with the same helper, so this pins the number itself.
  EXPECT_EQ(positive(code(vesk::errnum::eaddrnotavail)), 0x043e4086u);
}

TEST_F(Pcnet32, ProbeRefusesWhatItCannotDrive) {
  struct row {
    const char* name;
    uint16_t version;
    bool answers;
  };
  // Both rows must end in the same error. The deaf controller's all-ones reads must not pass for a
  // chip.
  const row rows[] = {
      {"an unknown version", 0x2999, true},
      {"a controller answering in neither mode", 0x2621, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make(false, r.version);
    model_->deaf = !r.answers;
    EXPECT_EQ(positive(pci_->probe()), 0x2c3e4087u);
    EXPECT_EQ(pci_->func.priv, nullptr);
  }
}

TEST_F(Pcnet32, SixteenPendingFillTheRingAndTransmitInterruptsDrainIt) {
  make(true);
  open();
  // The initialisation-done bit is acknowledged by the first poll.
  poll();
  model_->hold_tx = true;
  for (int i = 0; i < 16; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
  // The 17th frame finds all 16 slots still owned by the controller and is refused.
  EXPECT_EQ(positive(send(dev(), test_frame(0xee))), 0x3c3e4083u);
  // A station that receives nothing: completions raise only the transmit
  // interrupt, which reaps.
  model_->hold_tx = false;
  // The demands were already given while the frames were held, so the walk is started by hand. It
  // empties the ring, but the driver has not yet seen that.
  model_->walk_tx();
  // A full ring whose frames have gone out takes the next one at once.
  ASSERT_EQ(send(dev(), test_frame(0x30)), 0);
  // The send itself reaped the 16 finished slots, without a poll. Its own frame is counted only by
  // the poll that follows, which makes 17.
  EXPECT_EQ(dev()->tx_stats.good, 16u);
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 17u);
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(send(dev(), test_frame(uint8_t(0x40 + i))), 0) << i;
    poll();
  }
  // 17 and 40 more, enough to go round the 16 slots more than twice.
  EXPECT_EQ(dev()->tx_stats.good, 57u);
  EXPECT_EQ(model_->wire.frames.back().bytes, test_frame(0x40 + 39));
}

TEST_F(Pcnet32, ReceivedLengthsLoseTheCheckSequenceAndAreChecked) {
  struct row {
    const char* name;
    uint32_t message_length;
    uint16_t status;
    size_t length;  // handed up; 0 for an error
    int error;
  };
  // Status 0x0300 is first and last descriptor in one; 0x4300 adds bit 14, the error. A length of
  // 2 would fall below zero once the 4 check bytes are taken off, and 2000 exceeds the 1536-byte
  // buffer.
  const row rows[] = {
      {"64 received bytes are a 60-byte frame", 64, 0x0300, 60, 0},
      {"the error bit", 64, 0x4300, 0, 0x1c3e4082},
      {"a length below the check sequence", 2, 0x0300, 0, code(vesk::errnum::eio, 1)},
      {"a length beyond the buffer", 2000, 0x0300, 0, code(vesk::errnum::eio, 1)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make(false);
    open();
    // Only the receive interrupt is left to show the frame.
    poll();
    ASSERT_TRUE(model_->receive(test_frame(9), r.message_length, r.status));
    poll();
    if (r.length) {
      vesk::iochunk_handle c = vesk::ndev_take_received(dev());
      ASSERT_TRUE(c);
      EXPECT_EQ(vesk::iochunk_len(c.get()), r.length);
    } else {
      EXPECT_EQ(error_count(dev()->rx_stats, positive(r.error)), 1u);
    }
    // The slot is posted again.
    EXPECT_TRUE(vesk::load_le16(model_->rx_desc(0) + 6) & 0x8000);
  }
}

TEST_F(Pcnet32, TheRingAndTheFilterAreTheOnesTheBlockGives) {
  make(true);
  open();
  const mac own = {0, 0x0c, 0x29, 1, 2, 3};
  auto to = [](const mac& destination, uint8_t fill) {
    return eth_frame(destination, {2, 0, 0, 0, 0, 9}, 0x88b5, bytes(46, fill));
  };
  std::vector<bytes> sent = {to(own, 1), to({0x01, 0x00, 0x5e, 0, 0, 1}, 2)};
  // The model answers true for a filtered frame too, so only the final comparison, where this
  // frame is missing, shows that it was dropped.
  ASSERT_TRUE(model_->receive(to({0, 0x0c, 0x29, 9, 9, 9}, 3), 64)) << "another station's: filtered out";
  for (const bytes& f : sent) ASSERT_TRUE(model_->receive(f, 64));
  // Past the end of the 32-slot ring and round again.
  for (int i = 0; i < 70; i++) {
    sent.push_back(test_frame(uint8_t(0x10 + i)));
    ASSERT_TRUE(model_->receive(sent.back(), 64)) << i;
    // Polling after every eighth frame reposts slots before the 32 run out.
    if (i % 8 == 7) poll();
  }
  // A frame that fills the whole 1536-byte buffer, check sequence included.
  sent.push_back(test_frame(0x77, 1532));
  ASSERT_TRUE(model_->receive(sent.back(), 1536));
  poll();
  EXPECT_EQ(received(), sent);
}

TEST_F(Pcnet32, InterruptsAreEnabledInCsr0AndUnmaskedInCsr3) {
  make(false);
  open();
  // Both mask bits are set by hand, so that finding them clear afterwards is the driver's doing.
  model_->csr[3] = 0x0600;
  vesk::ndev_set_irq(dev(), 1);
  EXPECT_EQ(model_->csr[0] & 0x40, 0x40);
  EXPECT_EQ(model_->csr[3] & 0x0600, 0);
  // A transmit demand keeps them enabled.
  ASSERT_EQ(send(dev(), test_frame(1)), 0);
  EXPECT_EQ(model_->csr[0] & 0x40, 0x40);
  vesk::ndev_set_irq(dev(), 0);
  EXPECT_EQ(model_->csr[0] & 0x40, 0);
  ASSERT_EQ(send(dev(), test_frame(2)), 0);
  // The demand must carry the current setting, not a fixed one: what was turned off stays off, and
  // the frame still goes out.
  EXPECT_EQ(model_->csr[0] & 0x40, 0);
  EXPECT_EQ(model_->wire.frames.size(), 2u);
}

TEST_F(Pcnet32, TheAddressPrefix00e075SelectsItsPortOptions) {
  struct row {
    const char* name;
    mac address;
    uint16_t mode;
    uint16_t bcr2_auto;    // bit 1
    uint16_t csr124_bit4;
  };
  const row rows[] = {
      {"any other address: automatic port selection", {0, 0x0c, 0x29, 1, 2, 3}, 0x0000, 2, 0},
      {"00:e0:75", {0, 0xe0, 0x75, 1, 2, 3}, 0x0100, 0, 0x10},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    // CSRs and PROM hold the same address, so the choice between them plays no part here.
    make(false, 0x2621, r.address, r.address);
    open();
    EXPECT_EQ(model_->mode_word, r.mode);
    EXPECT_EQ(model_->bcr[2] & 2, r.bcr2_auto);
    EXPECT_EQ(model_->csr[124] & 0x10, r.csr124_bit4);
    // The address has travelled from the registers through the driver into the block that the
    // model read at open.
    EXPECT_EQ(model_->station, r.address);
  }
}

TEST_F(Pcnet32, SomeBoardsOpenWithTheirOwnPortOptions) {
  struct row {
    const char* name;
    uint16_t subsystem;
    uint16_t bcr32_bits;  // of 0x38
  };
  const row rows[] = {
      {"1259:2701", 0x2701, 0x18},
      {"1259:2703", 0x2703, 0x18},
      {"1259:2705 keeps automatic selection", 0x2705, 0x20},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make(false, 0x2625);
    // The PHY has to be present before open(), where the driver looks for it.
    model_->mii = true;
    // Offsets 0x2c and 0x2e of the configuration header hold the subsystem vendor and device ids,
    // which tell these boards apart.
    pci_->config().set16(0x2c, 0x1259);
    pci_->config().set16(0x2e, r.subsystem);
    open();
    EXPECT_EQ(model_->bcr[32] & 0x38, r.bcr32_bits);
    // The last PHY access named address 1 and register 0: 1 shifted left by 5 is 0x20.
    EXPECT_EQ(model_->bcr[33], 1u << 5) << "the one PHY found";
  }
}

}  // namespace
