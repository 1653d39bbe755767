// The atl1e driver on a modelled adapter: a 16-byte-descriptor transmit
// ring with a consumer index register, two receive pages the model fills
// with packets and publishes through a write-offset word each, and a PHY
// behind the MDIO control register.
#include "drivers/net/atl1e.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <tuple>

#include "ring_model.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"
#include "support/pci_id_lists.h"

namespace {

using namespace ring_test;
using net_test::positive;
using vesk::network_device;

// The adapter's registers, as its documentation gives them.
constexpr uint32_t r_pcie_cap = 0x0058, r_dev_control = 0x0060, r_eeprom = 0x0218, r_master = 0x1400,
                   r_phy_control = 0x140c, r_idle = 0x1410, r_mdio = 0x1414, r_phy_status = 0x1418,
                   r_mac_control = 0x1480, r_station_low = 0x1488, r_station_high = 0x148c, r_load = 0x1534,
                   r_page0 = 0x1544, r_page1 = 0x1548, r_tx_ring = 0x154c, r_page_size = 0x1558,
                   r_tx_count = 0x155c, r_tx_fifo_block = 0x1582, r_tx_fifo_threshold = 0x1584,
                   r_rx_fifo_threshold = 0x15a4, r_rx_pause = 0x15a8, r_dma_control = 0x15c0, r_tx_producer = 0x15f0,
                   r_page0_valid = 0x15f4, r_page1_valid = 0x15f5, r_irq_status = 0x1600, r_tx_consumer = 0x1804,
                   r_page0_word = 0x1820, r_page1_word = 0x1824, r_tx_completion = 0x1840;
// The write offset at which the model counts a page as filled; the test of open checks that the
// driver programs the same value. A packet may start below this offset and end beyond it, so the
// pages lie further apart than 0x2000.
constexpr uint32_t page_bytes = 0x2000;

// Positive codes as the driver's file (0x51) gives them.
constexpr uint32_t e_io = 0x1d514098, e_inval = 0x1c514082, e_busy = 0x0a514090;

// Writes by the driver run the model through register hooks, while arrivals and interrupt causes
// are raised by the test. Since nothing runs on its own, the effect of a driver call is complete
// when the call returns.
class Atl1e : public vesk::test::DriverTest32 {
 protected:
  // Must run before the probe, and runs again for each row of a table test. The two arguments
  // select the adapter kind: a revision above 0xef is kind 2, otherwise bit 17 of the PHY status
  // register separates kind 0 (set) from kind 1 (clear).
  void make(uint8_t revision = 0, bool gigabit_phy = true) {
    phy_writes.clear();
    fifo_writes.clear();
    wire = wire_capture{};
    tx_pos = cur = offset[0] = offset[1] = sequence = 0;
    valid[0] = valid[1] = false;
    valid_writes[0] = valid_writes[1] = 0;
    resets = loads = 0;
    hold_tx = phy_link_down_stuck = false;
    reg_device& r = bench(vesk::pci_location(0, 9, 0), 0x1969, 0x1026, 0x2000).regs;
    pci_->config().set8(vesk::pci_reg_revision_class, revision);
    declare_registers(r);
    // The address sits high word first: 0x0211 and 0x22334455 read as 02:11:22:33:44:55.
    r.regs[r_station_low] = 0x22334455;
    r.regs[r_station_high] = 0x0211;
    r.regs[r_phy_status] = gigabit_phy ? 1u << 17 : 0;
    r.regs[0x1524] = 1000;
    // Register 1 starts with bit 2 clear, so the link is down until link_up sets it. In register
    // 0x11, bits 14-15 are the speed code, bit 13 full duplex and bit 11 resolved: 0x6800 is code
    // 1, full duplex, resolved, which is 100 Mb/s.
    phy = {{1, 0x7949}, {0x11, 0x6800}};
    write_one_to_clear(r, r_irq_status);
    // The bit comes back at each read, so acknowledging it by a write cannot make it go away.
    r.hooks[r_irq_status].read = [this](uint64_t& s, uint32_t) {
      if (phy_link_down_stuck) s |= 1u << 28;
      return s;
    };
    // Bits 16-20 carry the PHY register number, bit 21 marks a read, and the low 16 bits carry the
    // data. The access completes inside the write itself.
    r.hooks[r_mdio].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      uint32_t n = (v >> 16) & 0x1f;
      if (v & (1u << 21)) {
        EXPECT_EQ(v & 0xffff, 0u) << "a read carries no data";
        phy_reads.push_back(n);
        // Data bits 0-15 and bits 23 and 27 are dropped before the PHY's word goes in, so the next
        // read of the register shows the access over and the result in place. A PHY register not
        // set up before reads as 0.
        s = (v & ~uint64_t{0x880ffff}) | phy[n];
      } else {
        phy[n] = uint16_t(v);
        phy_writes.push_back({n, uint16_t(v)});
        s = v & ~uint64_t{0x8800000};
      }
    };
    // Only the value 0x201 is a reset; any other is just stored. A reset puts both sides' indexes
    // back to the start and takes the pages away from the adapter, so nothing can arrive until the
    // driver hands them over again. Programmed addresses and the packet sequence number survive
    // it.
    r.hooks[r_master].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      if (v == 0x201) {
        resets++;
        tx_pos = 0;
        pci_->regs.regs[r_tx_consumer] = 0;
        cur = 0;
        offset[0] = offset[1] = 0;
        valid[0] = valid[1] = false;
      }
    };
    r.hooks[r_load].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      loads++;
    };
    for (uint32_t i = 0; i < 2; i++)
      r.hooks[r_page0_valid + i].write = [this, i](uint64_t& s, uint64_t v, uint32_t) {
        // Setting bit 0 gives the page to the adapter. The count tells the first hand-over at open
        // (1) from a page returned after use (2), which the flag alone could not show.
        s = v;
        if (v & 1) {
          valid[i] = true;
          valid_writes[i]++;
        }
      };
    for (uint32_t reg : {r_tx_fifo_block, r_tx_fifo_threshold, r_rx_fifo_threshold, r_rx_pause})
      r.hooks[reg].write = [this, reg](uint64_t& s, uint64_t v, uint32_t) {
        s = v;
        // Writes are counted because one adapter kind must leave these registers alone, and a
        // stored value would not prove that.
        fifo_writes[reg]++;
      };
    r.hooks[r_tx_producer].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      // The adapter sends within the producer write, so unless hold_tx is set a frame is already
      // captured when the driver's transmit returns.
      transmit();
    };
  }
  // The adapter's register file: widths and the bits each acts on, in
  // 8 KiB behind the BAR.
  static void declare_registers(reg_device& r) {
    // Each entry gives the register, the access widths and the bits it acts on. The masks join the
    // values the tests expect: 0x22d for r_master is 0x201 | 0x22c, and 0x6301cef for
    // r_mac_control is 0x6201ccf (1000 half) | 0x6101cef (100 full).
    constexpr uint32_t w8 = reg_device::w8, w16 = reg_device::w16, w32 = reg_device::w32;
    constexpr uint64_t all = 0xffffffff;
    const std::tuple<uint32_t, uint32_t, uint64_t> map[] = {
        {0x0000, w32, 0},          {0x0058, w16, 0},          {0x0060, w32, 0},          {0x0200, w32, all},
        {0x0218, w32, all},        {0x1008, w32, all},        {0x1400, w32, 0x22d},      {0x1408, w16, 0x64},
        {0x140a, w16, 0x64},       {0x140c, w16, 0x7e81},     {0x140e, w16, 0xc350},     {0x1410, w32, 0},
        {0x1414, w32, 0xffffff},   {0x1418, w32, 0},          {0x1480, w32, 0x6301cef},  {0x1488, w32, all},
        {0x148c, w32, 0xffff},     {0x1490, w32, all},        {0x1494, w32, all},        {0x149c, w32, 0x5f2},
        {0x14a0, w32, 0},          {0x1524, w32, 0},          {0x1534, w32, 1},          {0x1540, w32, all},
        {0x1544, w32, all},        {0x1548, w32, all},        {0x154c, w32, all},        {0x1558, w32, all},
        {0x155c, w32, 0xffff},     {0x1560, w32, all},        {0x157c, w32, all},        {0x1580, w16, 0x65},
        {0x1582, w16, 0x780},      {0x1584, w32, 0xbf},       {0x15a0, w32, 0xc0000000}, {0x15a4, w16, 0x8bf},
        {0x15a8, w32, 0x0fff0fff}, {0x15c0, w32, 0x247ff4},   {0x15c4, w32, 0x30d40},    {0x15c8, w16, 0xffff},
        {0x15ca, w16, 0xffff},     {0x15cc, w16, 0xffff},     {0x15ce, w16, 0xffff},     {0x15f0, w32, 0xffff},
        {0x15f4, w8, 1},           {0x15f5, w8, 1},           {0x1600, w32, all},        {0x1604, w32, 0x10035d1d},
        {0x1804, w16, 0},          {0x1820, w32, all},        {0x1824, w32, all},        {0x1840, w32, all},
    };
    for (const auto& [reg, widths, bits] : map) r.declare(reg, widths, bits);
  }
  // Lets the device of a table row go and starts the next row's heap
  // census; the function stays.
  void next_row() {
    // The release has to come first, or memory still held by the old device would count in the
    // starting point of the new census.
    release();
    NetTest::SetUp();
  }

  // The adapter sends what lies between its consumer index and the
  // producer index the driver wrote.
  void transmit() {
    reg_device& r = pci_->regs;
    uint32_t producer = uint32_t(r.regs[r_tx_producer]) % 32;
    // Equal indexes mean an empty ring. That is why 31 frames at most can wait in 32 slots: a 32nd
    // would bring the producer back onto the consumer and look like nothing to send.
    while (!hold_tx && tx_pos != producer) {
      uint8_t* d = dma_at(r.regs[r_tx_ring] + 16 * tx_pos, 16);
      if (!d) return;
      const uint64_t at = r.regs[r_tx_ring] + 16 * tx_pos;
      // A descriptor is a 64-bit address, a length of 14 bits at offset 8 and flags at offset 12.
      // The address mask holds the driver to buffers below 4 GiB.
      reg_device::check_bits("transmit descriptor address", at, vesk::load_le64(d), 0xffffffff);
      reg_device::check_bits("transmit descriptor length", at + 8, vesk::load_le32(d + 8), 0x3fff);
      reg_device::check_bits("transmit descriptor flags", at + 12, vesk::load_le32(d + 12), 1);
      uint32_t length = vesk::load_le32(d + 8) & 0x3fff;
      EXPECT_EQ(vesk::load_le32(d + 12), 1u) << "end of packet";
      if (uint8_t* f = dma_at(vesk::load_le64(d), length)) wire.add(f, length);
      tx_pos = (tx_pos + 1) % 32;
      // The consumer index moves on with each frame and is in place before the cause bit is
      // raised, so a driver that sees the cause also finds the new index.
      r.regs[r_tx_consumer] = tx_pos;
      r.regs[r_irq_status] |= 1u << 17;
    }
  }
  // Writes a packet (frame and a 4-byte check sequence) at the current
  // page's write offset and publishes the new offset; a filled page goes
  // to the driver and the other one is used. False without a page.
  bool receive(const bytes& frame, uint32_t flags = 0) {
    // A page that filled up and was not returned stops reception here, which lets a test notice a
    // missing hand-over.
    if (!valid[cur]) return false;
    reg_device& r = pci_->regs;
    uint64_t base = r.regs[cur ? r_page1 : r_page0];
    uint32_t length = uint32_t(frame.size()) + 4;
    uint8_t* p = dma_at(base + offset[cur], 16 + length);
    if (!p) return false;
    std::memset(p, 0, 16);
    // The 16-byte header has the sequence number at offset 0, the length with its check sequence
    // at 6 and the flags at 8. The sequence runs on across both pages.
    vesk::store_le32(p, sequence++);
    vesk::store_le16(p + 6, uint16_t(length));
    vesk::store_le32(p + 8, flags);
    std::memcpy(p + 16, frame.data(), frame.size());
    std::memset(p + 16 + frame.size(), 0xcc, 4);
    // The header and the packet together are rounded up to 32 bytes, since 0x2f is 16 + 31. A
    // frame of 1004 bytes has length 1008, and 1008 + 47 = 1055 rounds down to 1024.
    offset[cur] += (length + 0x2f) & ~0x1fu;
    // Publishing must come before the switch below, because the word is chosen by the current
    // page. The driver therefore sees the end offset of a filled page, not 0.
    publish(offset[cur]);
    if (offset[cur] >= page_bytes) {
      valid[cur] = false;
      offset[cur] = 0;
      cur ^= 1;
    }
    r.regs[r_irq_status] |= 1u << 16;
    return true;
  }
  // The write offset lives in host memory at an address the driver programmed, so this works only
  // after open.
  void publish(uint32_t value) {
    uint8_t* word = dma_at(pci_->regs.regs[cur ? r_page1_word : r_page0_word], 4);
    if (word) vesk::store_le32(word, value);
  }

  // Needs an opened device. The speed comes from whatever PHY register 0x11 holds at that moment.
  void link_up() {
    phy[1] |= 4;
    poll(1u << 2);
    ASSERT_TRUE(vesk::ndev_link_ok(dev()));
  }
  // The causes are added to those already pending. poll(0) thus runs the driver on what the
  // adapter raised by itself, such as bit 17 after a transmission.
  void poll(uint32_t status) {
    regs().regs[r_irq_status] |= status;
    dev()->op->poll(dev());
  }
  // Looks at the record of writes, since a register written with 0 and one never written hold the
  // same value.
  bool wrote_phy(uint32_t n) const {
    for (const auto& w : phy_writes)
      if (w.first == n) return true;
    return false;
  }

  std::map<uint32_t, uint16_t> phy;
  std::vector<std::pair<uint32_t, uint16_t>> phy_writes;
  std::vector<uint32_t> phy_reads;
  std::map<uint32_t, int> fifo_writes;
  wire_capture wire;
  // The adapter's own view, apart from the driver's: the next ring slot to send, the page being
  // filled, the write offset in each page and the number of the next packet.
  uint32_t tx_pos = 0, cur = 0, offset[2] = {0, 0}, sequence = 0;
  bool valid[2] = {false, false};
  int valid_writes[2] = {0, 0};
  int resets = 0, loads = 0;
  // Clearing hold_tx sends nothing by itself; frames held back go out at the next producer write
  // or a direct call of transmit().
  bool hold_tx = false, phy_link_down_stuck = false;
};

TEST_F(Atl1e, TheRingPagesAndWordsFitTheBlockAndTheDmaBlocksFollowTheLink) {
  make();
  // Payload index 1 (bits 5-7), read request index 2 (bits 12-14).
  regs().regs[r_dev_control] = 1u << 5 | 2u << 12;
  open();
  const uint64_t ring = regs().regs[r_tx_ring], page0 = regs().regs[r_page0], page1 = regs().regs[r_page1];
  EXPECT_EQ(ring % 8, 0u);
  EXPECT_EQ(page0 - ring, 32u * 16) << "page 0 at the 32-byte boundary after the ring";
  EXPECT_EQ(page0 % 32, 0u);
  // 0x2600 is the page of 0x2000 and 0x600 more, room for a packet that starts just before the
  // page end.
  EXPECT_EQ(page1 - page0, 0x2600u);
  EXPECT_EQ(regs().regs[r_tx_completion], page1 + 0x2600);
  EXPECT_EQ(regs().regs[r_page0_word], page1 + 0x2604);
  EXPECT_EQ(regs().regs[r_page1_word], page1 + 0x2608);
  // 2 x (stride + 8 x count + 0x19) + 3 bytes from the ring's start hold it all.
  EXPECT_LE(regs().regs[r_page1_word] + 4 - ring, 20021u);
  // The sum is 2 x (9728 + 256 + 25) + 3 = 20021. The ring, both pages and the three words end at
  // 512 + 19456 + 12 = 19980, and the whole range must be memory the driver was given.
  EXPECT_NE(dma_at(ring, 20021), nullptr);
  EXPECT_EQ(regs().regs[r_page_size], page_bytes);
  EXPECT_EQ(regs().regs[r_tx_count], 32u);
  EXPECT_EQ(valid_writes[0], 1);
  EXPECT_EQ(valid_writes[1], 1);
  EXPECT_EQ(loads, 1);
  // The two indexes change place: the read request index 2 goes from bits 12-14 to bits 4-6, and
  // the payload index 1 from bits 5-7 to bit 7 upward, giving 0x247ca4.
  EXPECT_EQ(regs().regs[r_dma_control], 0x247c04u | 2u << 4 | 1u << 7);
  EXPECT_EQ(regs().regs[r_tx_fifo_block], 512u);
  EXPECT_EQ(regs().regs[r_rx_pause], (200u << 16) | 800u);
  EXPECT_EQ(regs().regs[r_master], 0x224u | 8);
}

TEST_F(Atl1e, The32ndTransmitGetsEbusyAndNoneGoesWithoutLink) {
  make();
  open();
  // The link is still down here, so the frame is refused without using a ring slot.
  EXPECT_EQ(positive(send(dev(), test_frame(1))), e_inval);
  link_up();
  EXPECT_EQ(regs().regs[r_mac_control], 0x6001cccu | 0x23 | 0x100000) << "100 Mb/s full duplex";
  hold_tx = true;
  // This frame is shorter than the Ethernet minimum on purpose, so that padding by the driver
  // would show on the wire.
  ASSERT_EQ(send(dev(), bytes(20, 0xab)), 0);
  for (int i = 1; i < 31; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
  EXPECT_EQ(positive(send(dev(), test_frame(0xee))), e_busy);
  EXPECT_EQ(regs().regs[r_tx_producer], 31u);
  hold_tx = false;
  transmit();
  ASSERT_EQ(wire.frames.size(), 31u);
  EXPECT_EQ(wire.frames[0].bytes, bytes(20, 0xab)) << "frames are not padded";
  // A consumer index past the ring is ignored.
  regs().regs[r_tx_consumer] = 40;
  poll(1u << 17);
  EXPECT_EQ(dev()->tx_stats.good, 0u);
  // The index the model really reached. Cause bit 8 has to reap just as bit 17 does.
  regs().regs[r_tx_consumer] = 31;
  poll(1u << 8);
  EXPECT_EQ(dev()->tx_stats.good, 31u);
  // This frame takes slot 31, the last one, and moves the producer index from 31 back to 0.
  ASSERT_EQ(send(dev(), test_frame(0x42)), 0);
  EXPECT_EQ(wire.frames.back().bytes, test_frame(0x42));
  // The adapter's own completion cause, bit 17, reaps it alone.
  EXPECT_EQ(regs().regs[r_irq_status], 1u << 17);
  poll(0);
  EXPECT_EQ(dev()->tx_stats.good, 32u);
}

TEST_F(Atl1e, ACompletionIndexPastTheFramesHandedOverIsIgnored) {
  make();
  open();
  link_up();
  hold_tx = true;
  for (int i = 0; i < 3; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0);
  // The adapter claims ten done with three handed over: nothing of it is
  // believed, and the three stay in flight.
  regs().regs[r_tx_consumer] = 10;
  poll(1u << 17);
  EXPECT_EQ(dev()->tx_stats.good, 0u);
  hold_tx = false;
  transmit();
  // The consumer index is now a true 3, and bit 17 is pending from the transmission, so no cause
  // needs to be added.
  poll(0);
  EXPECT_EQ(dev()->tx_stats.good, 3u);
  // The ring still holds 31 frames, no more.
  hold_tx = true;
  // These start at slot 3 and leave the producer at (3 + 31) mod 32 = 2. Had the false index 10
  // been taken as freed slots, the next frame would get in instead of being refused.
  for (int i = 0; i < 31; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(0x10 + i))), 0) << i;
  EXPECT_EQ(positive(send(dev(), test_frame(0xee))), e_busy);
}

TEST_F(Atl1e, APacketEndingAtThePageEndSwitchesPagesAndHandsThePageBack) {
  make();
  open();
  link_up();
  // 1004 + 4 bytes take 1024 with their header: eight fill the page.
  for (int i = 0; i < 8; i++) ASSERT_TRUE(receive(test_frame(uint8_t(i), 1004)));
  // Eight packets of 1024 bytes end exactly at 0x2000, the smallest offset that makes the model
  // change pages.
  ASSERT_TRUE(receive(test_frame(8, 100)));  // into page 1
  poll(1u << 16);
  EXPECT_EQ(valid_writes[0], 2) << "page 0 handed back";
  EXPECT_EQ(valid_writes[1], 1);
  uint8_t* word0 = dma_at(regs().regs[r_page0_word], 4);
  ASSERT_NE(word0, nullptr);
  // The driver must zero the word when it returns the page; the old 0x2000 would otherwise pass
  // for a full page of new packets.
  EXPECT_EQ(vesk::load_le32(word0), 0u);
  ASSERT_EQ(dev()->rx_stats.good, 9u);
  for (int i = 0; i < 9; i++) {
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c);
    const bytes expected = test_frame(uint8_t(i), i < 8 ? 1004 : 100);
    EXPECT_EQ(bytes(c->data, c->tail), expected) << "length minus the check sequence";
    // With a 14-byte Ethernet header, two bytes of headroom put the header that follows at offset
    // 16, a multiple of four.
    EXPECT_EQ(c->data - c->head, 2) << "two bytes of headroom";
  }
  // A frame flagged in error (the summary bit with a kind) is counted,
  // not delivered; either bit alone is a good frame.
  for (uint32_t kind : {16u, 17u, 18u, 21u}) ASSERT_TRUE(receive(test_frame(9), 1u << 9 | 1u << kind));
  ASSERT_TRUE(receive(test_frame(10), 1u << 9));
  ASSERT_TRUE(receive(test_frame(11), 1u << 17));
  poll(1u << 16);
  // One error for each of the four kinds; the two packets with a single bit bring the good count
  // from 9 to 11.
  EXPECT_EQ(error_count(dev()->rx_stats, e_io), 4u);
  EXPECT_EQ(dev()->rx_stats.good, 11u);
}

TEST_F(Atl1e, OnlyTheKindsWithAGigabitPhyWriteItsControlAndTheFifoRegisters) {
  struct row {
    const char* name;
    uint8_t revision;
    bool phy_status_bit;
    bool writes;
    int gigabit_control;  // value written to PHY register 9, -1 none
    uint16_t advertise;
  };
  const row rows[] = {
      {"kind 0", 0x10, true, true, 0x200, 0xde0},
      {"kind 1", 0x10, false, true, 0, 0xde0},
      {"kind 2 (revision above 0xef)", 0xf0, true, false, -1, 0xde0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    next_row();
    make(r.revision, r.phy_status_bit);
    open();
    link_up();
    // Both the values and the decision to write are checked on this second pass too, as the loops
    // below go over the whole record.
    poll(1u << 10);  // a reconfiguration writes them again
    for (uint32_t reg : {r_tx_fifo_block, r_tx_fifo_threshold, r_rx_fifo_threshold, r_rx_pause})
      EXPECT_EQ(fifo_writes[reg] > 0, r.writes) << std::hex << reg;
    EXPECT_EQ(wrote_phy(9), r.gigabit_control >= 0);
    for (const auto& w : phy_writes) {
      if (w.first == 9) EXPECT_EQ(w.second, r.gigabit_control);
      if (w.first == 4) EXPECT_EQ(w.second, r.advertise);
    }
  }
}

// The frame is held in the ring so that the reset finds one outstanding. It never reaches the
// wire, yet the driver has to complete it, or its buffer and slot would be lost.
TEST_F(Atl1e, ADmaTimeOutResetsAndReconfiguresInsidePoll) {
  make();
  open();
  link_up();
  hold_tx = true;
  ASSERT_EQ(send(dev(), test_frame(1)), 0);
  int resets_before = resets;
  poll(1u << 11);
  EXPECT_EQ(resets, resets_before + 1);
  EXPECT_EQ(loads, 2) << "the ring addresses loaded again";
  EXPECT_TRUE(valid[0] && valid[1]);
  EXPECT_EQ(dev()->tx_stats.good, 1u) << "the frame in flight is finished";
  // The reset also drops the link state, so nothing can be sent before the next link event.
  EXPECT_FALSE(vesk::ndev_link_ok(dev()));
  // Traffic flows again once the link is back.
  hold_tx = false;
  link_up();
  // The model restarted at slot 0. The frame appears on the wire only if the driver began its ring
  // again at slot 0 as well.
  ASSERT_EQ(send(dev(), test_frame(2)), 0);
  EXPECT_EQ(wire.frames.back().bytes, test_frame(2));
  ASSERT_TRUE(receive(test_frame(3)));
  poll(1u << 16);
  EXPECT_EQ(dev()->rx_stats.good, 1u);
}

TEST_F(Atl1e, AStuckPhyLinkDownBitFailsOpen) {
  make();
  ASSERT_EQ(pci_->probe(), 0);
  // Set after the probe, so that the failure belongs to open alone.
  phy_link_down_stuck = true;
  EXPECT_EQ(positive(vesk::ndev_open_device(dev())), e_io);
}

TEST_F(Atl1e, AMalformedPacketHeaderIsContained) {
  struct row {
    const char* name;
    uint16_t length;    // 0: keep the model's
    uint32_t word;      // 0: keep the model's
  };
  const row rows[] = {
      {"a length beyond the page", 0x3fff, 0},
      {"a length shorter than the check sequence", 2, 0},
      {"a write offset beyond the page", 0, 0x3000},
  };
  // The last argument makes this code differ from e_io, which counts packets the adapter itself
  // flagged. The test can thus tell a rejected header from an ordinary receive error.
  const uint32_t contained = error_code_positive(vesk::errnum::eio, vesk::errfile_atl1e, 1);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    next_row();
    make();
    open();
    link_up();
    // A good packet is placed first and spoiled before the driver polls. The length 0x3fff reaches
    // past the 0x2000-byte page, a length of 2 would go below zero once the four-byte check
    // sequence is taken off, and 0x3000 is more than a page can hold.
    ASSERT_TRUE(receive(test_frame(1)));
    uint8_t* header = dma_at(regs().regs[r_page0], 16);
    ASSERT_NE(header, nullptr);
    if (r.length) vesk::store_le16(header + 6, r.length);
    if (r.word) publish(r.word);
    poll(1u << 16);
    EXPECT_EQ(error_count(dev()->rx_stats, contained), 1u);
    EXPECT_EQ(dev()->rx_stats.good, 0u);
    EXPECT_EQ(valid_writes[0], 2) << "the page goes back to the adapter";
    // The driver reads page 1 next, where the adapter goes on.
    cur = 1;
    ASSERT_TRUE(receive(test_frame(2)));
    // Where the broken packet's sequence number went unread, the first
    // pass only catches up with it.
    poll(1u << 16);
    poll(1u << 16);
    EXPECT_EQ(dev()->rx_stats.good, 1u);
  }
}

TEST_F(Atl1e, ProbeFailuresAreInputOutputErrorsWithinTheirBounds) {
  struct row {
    const char* name;
    bool no_bar;
    bool never_idle;
    bool eeprom_stuck;
    uint64_t min_ms, max_ms;
  };
  const row rows[] = {
      {"no memory BAR", true, false, false, 0, 10},
      {"a reset that never goes idle", false, true, false, 10, 40},
      {"an EEPROM load that never ends", false, false, true, 990, 1100},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    next_row();
    make();
    if (r.no_bar) pci_->drop_bar();
    // A value that is not 0 means busy, and nothing in the model clears it.
    if (r.never_idle) regs().regs[r_idle] = 1;
    if (r.eeprom_stuck) {
      // This value makes the probe start an EEPROM load. The hook stores the start bit, bit 11, as
      // written and never clears it, so the driver's wait can end only by its own limit.
      regs().regs[r_pcie_cap] = 0x6c00;
      regs().hooks[r_eeprom].write = [](uint64_t& s, uint64_t v, uint32_t) { s = v; };
    }
    uint64_t start = now_ms();
    EXPECT_EQ(positive(pci_->probe()), e_io);
    EXPECT_LE(now_ms() - start, r.max_ms);
    // The lower bound shows that the driver really waited before it gave up, the upper one that
    // the wait is bounded.
    EXPECT_GE(now_ms() - start, r.min_ms);
    EXPECT_EQ(pci_->func.priv, nullptr);
    // The reset's idle register is polled ten times.
    if (r.never_idle) EXPECT_EQ(regs().reads_of(r_idle), 10u);
  }
}

TEST_F(Atl1e, TheAddressComesFromTheStationRegistersAfterTheEepromLoad) {
  make();
  regs().regs[r_pcie_cap] = 0x6c10;
  // Bit 13 is set beside bit 0; the probe must clear the first and keep the second, which leaves
  // 1.
  regs().regs[0x0200] = 0x2001;
  bool loaded = false;
  // The load finishes at once.
  regs().hooks[r_eeprom].write = [&loaded](uint64_t& s, uint64_t v, uint32_t) {
    loaded = v & (1u << 11);
    s = v & ~uint64_t{1u << 11};
  };
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_TRUE(loaded);
  // The hook refers to a local variable, while the register file belongs to the fixture and is
  // still used after the test body ends.
  regs().hooks.erase(r_eeprom);
  EXPECT_EQ(regs().regs[0x0200], 1u) << "the flash bit cleared";
  const uint8_t expected[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(0, std::memcmp(dev()->hw_address, expected, 6));
  EXPECT_EQ(0, std::memcmp(dev()->link_address, expected, 6));
}

TEST_F(Atl1e, OpenCloseCyclesAndRemoveGiveTheHeapBack) {
  make();
  ASSERT_EQ(pci_->probe(), 0);
  for (int cycle = 0; cycle < 3; cycle++) {
    ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
    link_up();
    // Each cycle closes with a frame still in the ring and a received one not yet taken. Clearing
    // hold_tx sends nothing, so the close itself has to let go of both.
    hold_tx = true;
    ASSERT_EQ(send(dev(), test_frame(uint8_t(cycle))), 0);
    hold_tx = false;
    ASSERT_TRUE(receive(test_frame(9)));
    poll(1u << 16);
    vesk::ndev_close_device(dev());
  }
  pci_->remove();
  EXPECT_EQ(regs().regs[r_phy_control], 0x7e81u);
  EXPECT_TRUE(vesk::list_empty(&vesk::ndev_devices));
}

// The peer asks first; then the exchange, both ways in the capture.
TEST_F(Atl1e, ArpAndUdpThroughTheStackAndTheWireDissects) {
  make();
  open();
  link_up();
  // A frame the model cannot place fails the test, but ASSERT_TRUE leaves only the lambda, so the
  // exchange itself goes on.
  exchange_through_stack(dev(),
                         exchange_link{.sent = frames_of(wire),
                                       .arrive = [this](const bytes& f) { ASSERT_TRUE(receive(f)); },
                                       .peer_asks_first = true,
                                       .capture_arrivals = true},
                         "atl1e_wire");
}

TEST_F(Atl1e, ProbeSetsThePhyUpAndOpenProgramsTheAdapter) {
  make();
  // All bits are set beforehand so that the 0 checked below can only come from the driver.
  pci_->config().set32(0x44, 0xffffffff);
  // Registers open sets to 0 hold other values before.
  for (uint32_t reg : {0x1490u, 0x1494u, 0x14a0u, 0x1540u, 0x1560u, 0x157cu}) regs().regs[reg] = 0xdead;
  std::vector<uint64_t> phy_control;
  regs().hooks[r_phy_control].write = [&phy_control](uint64_t& s, uint64_t v, uint32_t) {
    s = v;
    phy_control.push_back(v);
  };
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(phy_control, (std::vector<uint64_t>{0x3c00, 0x3c01})) << "the PHY powered up";
  regs().hooks.erase(r_phy_control);
  EXPECT_EQ(pci_->config().get32(0x44), 0u);
  // These are the standard PCI enables: I/O space, memory space and bus mastering.
  EXPECT_EQ(pci_->config().get16(vesk::pci_reg_command) & 7, 7);
  // The comparison covers order as well as values. The last three writes, to registers 4, 9 and 0,
  // are made twice.
  const std::vector<std::pair<uint32_t, uint16_t>> set_up = {
      {0x1d, 0x0b}, {0x1e, 0xbc00}, {0x1d, 0x00}, {0x1e, 0x02ef}, {0x1d, 0x12}, {0x1e, 0x4c04},
      {0x1d, 0x04}, {0x1e, 0x8bbb}, {0x1d, 0x05}, {0x1e, 0x2c46}, {0x12, 0x0c00}, {4, 0xde0},
      {9, 0x200},   {0, 0x9200},    {4, 0xde0},    {9, 0x200},    {0, 0x9200}};
  EXPECT_EQ(phy_writes, set_up) << "set-up, then the restart of autonegotiation";
  // The station address programmed at open is the device's link address.
  const uint8_t other[6] = {0x02, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5};
  // Changed between probe and open, which shows that open programs link_address and not the
  // address read from the adapter: 02:a1 goes to the high register and b2:c3:d4:e5 to the low one.
  std::memcpy(dev()->link_address, other, 6);
  open();
  const std::pair<uint32_t, uint64_t> expected[] = {
      {r_station_low, 0xb2c3d4e5}, {r_station_high, 0x02a1}, {0x1408, 0x64},   {0x140a, 0x64},
      {0x140e, 0xc350},            {0x149c, 0x5f2},          {0x14a0, 0},      {0x1540, 0},  // high halves
      {0x1490, 0},                 {0x1494, 0},
      {0x1560, 0},                 {0x157c, 0},              {0x1580, 0x65},   {0x1584, 0xbf},
      {0x15a0, 0xc0000000},        {0x15a4, 0x8bf},          {0x15c4, 0x30d40}, {0x15c8, 0x10},
      {0x15ca, 1},                 {0x15cc, 0x85},           {0x15ce, 4},      {0x1604, 0},
  };
  for (const auto& [reg, value] : expected) EXPECT_EQ(regs().regs[reg], value) << std::hex << reg;
  EXPECT_TRUE(regs().regs[0x1008] & 0x8000);
  vesk::ndev_set_irq(dev(), 1);
  // The interrupt mask stays 0 after open until it is asked for, and goes back to 0 when
  // interrupts are turned off.
  EXPECT_EQ(regs().regs[0x1604], 0x10035d1du);
  vesk::ndev_set_irq(dev(), 0);
  EXPECT_EQ(regs().regs[0x1604], 0u);
  // The reset at close sets the command register's bits 0-2 only when
  // one of them is clear.
  const uint16_t at = pci_->func.location;
  // Writes are counted because a needless one would leave the register's value unchanged and go
  // unnoticed.
  const size_t before = pci().writes_to(at, vesk::pci_reg_command).size();
  close();
  EXPECT_EQ(pci().writes_to(at, vesk::pci_reg_command).size(), before);
  ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
  // The value 6 leaves bit 0 clear. The one extra write expected covers the reopening too, so it
  // must come from the close.
  pci_->config().set16(vesk::pci_reg_command, 6);
  vesk::ndev_close_device(dev());
  const auto writes = pci().writes_to(at, vesk::pci_reg_command);
  ASSERT_EQ(writes.size(), before + 1);
  EXPECT_EQ(writes.back().value & 7, 7u);
}

TEST_F(Atl1e, TheLinkSetsTheMacForItsSpeedAndDuplex) {
  struct row {
    const char* name;
    uint16_t status;  // PHY register 0x11
    uint64_t mac_control;
    bool up;
  };
  const row rows[] = {
      {"1000 half", 0x8800, 0x6001ccc | 3 | 0x200000, true},
      {"10 full", 0x2800, 0x6001ccc | 0x23 | 0x100000, true},
      {"not resolved", 0x6000, 0, false},
      {"speed code 3", 0xe800, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    next_row();
    make();
    open();
    phy[0x11] = r.status;
    phy[1] |= 4;
    poll(1u << 2);
    EXPECT_EQ(vesk::ndev_link_ok(dev()), r.up);
    // Bit 5 of the value stands for full duplex, and the speed picks 0x200000 for 1000 Mb/s or
    // 0x100000 for the slower ones. Without a usable link the register stays 0.
    EXPECT_EQ(regs().regs[r_mac_control], r.mac_control);
    if (!r.up) continue;
    phy[1] &= ~4;
    // Reads made while the link came up must not count in the check for exactly one
    // acknowledgement.
    phy_reads.clear();
    poll(1u << 12);
    EXPECT_EQ(std::count(phy_reads.begin(), phy_reads.end(), 0x13u), 1) << "the PHY's interrupt acknowledged";
    EXPECT_FALSE(vesk::ndev_link_ok(dev()));
    // Only bit 1 is cleared; bit 0 and the speed and duplex settings stay as they were.
    EXPECT_EQ(regs().regs[r_mac_control], r.mac_control & ~uint64_t{2}) << "receive off";
  }
}

TEST_F(Atl1e, ALinkEventEndsThePollWithoutTransmitOrReceiveInIt) {
  make();
  open();
  link_up();
  ASSERT_EQ(send(dev(), test_frame(1)), 0);  // completion cause bit 17 set by the adapter
  ASSERT_TRUE(receive(test_frame(2)));       // receive cause bit 16
  phy[0x11] = 0x2800;                   // now 10 Mb/s full duplex
  poll(1u << 2);
  EXPECT_EQ(regs().regs[r_mac_control], 0x6001cccu | 0x23 | 0x100000) << "the link event was taken";
  EXPECT_EQ(dev()->tx_stats.good, 0u) << "no completion in that poll";
  EXPECT_EQ(dev()->rx_stats.good, 0u) << "no frame in that poll";
  EXPECT_EQ(regs().regs[r_irq_status], 0u);
  // The poll before acknowledged the transmit and receive causes without acting on them, so they
  // have to be raised again here. The frame and the completion were still waiting in memory and
  // are picked up now.
  poll((1u << 16) | (1u << 17));
  EXPECT_EQ(dev()->tx_stats.good, 1u);
  EXPECT_EQ(dev()->rx_stats.good, 1u);
}

// The id table as the adapters' list gives it, and the PCI record.
TEST(Atl1eIds, TheTableIsTheTwoAdaptersInOrder) {
  vesk::test::expect_pci_ids_whole(
      {"atl1e", vesk::atl1e_ids, {{"atl1e_26", 0x1969, 0x1026, 0}, {"atl1e_66", 0x1969, 0x1066, 0}}});
  vesk::test::expect_pci_record(vesk::atl1e_probe, vesk::atl1e_remove, vesk::atl1e_ids, 2u);
  // The file identity of the driver's codes.
  EXPECT_EQ(net_test::error_code_positive(vesk::errnum::enomem, vesk::errfile_atl1e), 0x31514089u);
}

}  // namespace
