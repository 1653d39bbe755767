// The nForce driver on a modelled controller: 8-byte descriptors in one
// block, PHYs behind the MII control register at any address, a
// management unit in the transmitter control register, and the pause,
// speed and duplex registers the link programs.
#include "drivers/net/nforce.h"

#include <gtest/gtest.h>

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

// The controller's registers, as the adapter documents them.
constexpr uint32_t r_irq_status = 0x000, r_misc = 0x080, r_tx_control = 0x084, r_filter = 0x08c,
                   r_phy_interface = 0x0c0, r_tx_ring = 0x100, r_rx_ring = 0x104, r_tx_poll = 0x10c,
                   r_link_speed = 0x110, r_txrx_control = 0x144, r_pause_frame = 0x170, r_pause_limit = 0x174,
                   r_mii_status = 0x180, r_adapter_control = 0x188, r_mii_control = 0x190, r_mii_data = 0x194,
                   r_mgmt_command = 0x204, r_mgmt_version = 0x208, r_mgmt_unit = 0x278, r_mac_low = 0x0a8,
                   r_mac_high = 0x0ac;
constexpr layout nforce_layout = {.stride = 8, .status = 4, .buffer = 0, .owned = 1u << 31};

// Positive codes as the driver's file (0x3a) gives them.
constexpr uint32_t e_inval = 0x1c3a4082, e_addr = 0x043a4086, e_nodev = 0x2c3a4087,
                   e_nobufs = 0x2a3a4089;

constexpr uint16_t mcp55 = 0x0372, mcp79 = 0x0ab0, nforce1 = 0x01c3, mcp61 = 0x03e5;

// PHY registers of a linked 100 Mb/s PHY (ids of an OUI 0x5043 part).
std::map<uint32_t, uint16_t> linked_phy(uint16_t partner) {
  return {{0, 0x1000}, {1, 0x782d}, {2, 0x0141}, {3, 0x0cc2}, {4, 0x01e1}, {5, partner}, {6, 1}};
}

class Nforce : public vesk::test::DriverTest32 {
 protected:
  void make(uint16_t device) {
    phys.clear();
    tr_regs.clear();
    tr_words.clear();
    writes.clear();
    reads.clear();
    txrx_writes.clear();
    hold_tx = mii_stuck = phy_reset_stuck = false;
    mgmt_answers = true;
    // The rings' hooks go with the function when the bench makes another.
    tx_.reset();
    rx_.reset();
    reg_device& r = bench(vesk::pci_location(0, 7, 0), 0x10de, device, 0x1000).regs;
    declare_registers(r);
    r.regs[r_mac_low] = 0x33221102;
    r.regs[r_mac_high] = 0x5642;
    write_one_to_clear(r, r_irq_status);
    write_one_to_clear(r, r_mii_status);
    r.hooks[r_mii_control].write = [this](uint64_t& s, uint64_t v, uint32_t) { mii(s, v); };
    tx_ = std::make_unique<ring>(r, r_tx_ring, 32, nforce_layout);
    rx_ = std::make_unique<ring>(r, r_rx_ring, 16, nforce_layout);
    r.hooks[r_txrx_control].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      txrx_writes.push_back(v);
      if (v == 2) pci_->regs.regs[0x130] |= 0x80000000;  // the rings are ready at once
      if (v & 1) {
        tx_->send(tx_length, 0, hold_tx);
        if (!hold_tx) pci_->regs.regs[r_irq_status] |= 0x8;
      }
    };
    // The management unit answers a toggled data-start bit by toggling
    // data ready.
    r.hooks[r_tx_control].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      bool toggled = (s ^ v) & (1u << 20);
      s = v;
      if (toggled && mgmt_answers) s ^= 1u << 16;
    };
  }
  // The controller's register file: each register 32 bits wide, with
  // the bits it acts on; a window of 4 KiB behind the BAR.
  static void declare_registers(reg_device& r) {
    constexpr uint32_t all = 0xffffffff;
    const std::pair<uint32_t, uint32_t> map[] = {
        {0x000, 0x83ff},     {0x004, 0xdf},       {0x008, 3},          {0x00c, 0xffff},
        {0x034, 0xf3},       {0x080, 0x3b0f3f},   {0x084, 0x411fff01}, {0x088, 1},
        {0x08c, 0x88},       {0x090, 0xffff},     {0x094, 0x1000001},  {0x098, 1},
        {0x09c, 0x3ffff},    {0x0a0, 0xffffff},   {0x0a4, 0x16},       {0x0a8, all},
        {0x0ac, 0xffff},     {0x0b0, all},        {0x0b4, all},        {0x0b8, all},
        {0x0bc, 0xffff},     {0x0c0, all},        {0x100, all},        {0x104, all},
        {0x108, all},        {0x10c, 0x8000},     {0x110, 0x1ffff},    {0x130, 0},
        {0x13c, 0x200010},   {0x144, 0x17},       {0x170, 0x0fffffff}, {0x174, 0x10000},
        {0x180, 0xf},        {0x184, 0xf},        {0x188, 0x1f140000}, {0x18c, 0x105},
        {0x190, 0x87ff},     {0x194, 0xffff},     {0x200, 0},          {0x204, 1},
        {0x208, 0},          {0x26c, 0x8100},     {0x278, 0},          {0x300, 0},
        {0x600, all},
    };
    for (const auto& [reg, bits] : map) r.declare(reg, reg_device::w32, bits);
  }
  // A transmit descriptor's frame length: one fragment per frame, length
  // - 1 in bits 0-15.
  static uint32_t tx_length(const uint8_t* d) {
    uint32_t flags = vesk::load_le32(d + 4);
    reg_device::check_bits("transmit descriptor word 1", reinterpret_cast<uintptr_t>(d), flags, 0x8001ffff);
    EXPECT_TRUE(flags & 0x10000) << "a frame in one descriptor is its last fragment";
    return (flags & 0xffff) + 1;
  }
  void TearDown() override {
    DriverTest::TearDown();
    tx_.reset();
    rx_.reset();
  }
  // Lets the device of a table row go and starts the next row's heap
  // census; the function stays.
  void next_row() {
    release();
    NetTest::SetUp();
  }

  // The MII control register: a command completes at once (or never);
  // an address without a PHY reads all ones.
  void mii(uint64_t& s, uint64_t v) {
    if (mii_stuck) {
      s = v | 0x8000;
      return;
    }
    if (phy_reset_stuck && (v & 0x400) && (v & 0x1f) == 0 && (pci_->regs.regs[r_mii_data] & 0x8000)) {
      writes.push_back({(v >> 5) & 0x1f, 0, uint16_t(pci_->regs.regs[r_mii_data])});
      phys[(v >> 5) & 0x1f][0] = uint16_t(pci_->regs.regs[r_mii_data]);  // the reset bit stays
      s = v & 0x7fff;
      return;
    }
    if (v & 0x8000) {
      s = 0;
      return;
    }
    uint32_t address = (v >> 5) & 0x1f, n = v & 0x1f;
    auto phy = phys.find(address);
    reg_device& r = pci_->regs;
    // Page 0x52b5 puts the token-ring window over registers 0x10-0x12.
    bool window = phy != phys.end() && phy->second[0x1f] == 0x52b5 && n >= 0x10 && n <= 0x12;
    if (v & 0x400) {
      uint16_t value = uint16_t(r.regs[r_mii_data]);
      writes.push_back({address, n, value});
      if (window)
        token_ring_write(n, value);
      else if (phy != phys.end())
        phy->second[n] = value & (n == 0 ? 0x7fff : 0xffff);  // a PHY reset finishes at once
    } else {
      reads.push_back({address, n});
      r.regs[r_mii_data] = phy == phys.end() ? 0xffff : window ? tr_regs[n] : phy->second[n];
    }
    s = v & 0x7fff;
  }
  // The token-ring window of a PHY of OUI 0x1c1: a write of register
  // 0x10 with bit 15 runs a command on the internal word at bits 0-12,
  // bit 13 loading it into registers 0x11 (low half) and 0x12 (high),
  // bit 13 clear storing those two into it.
  void token_ring_write(uint32_t n, uint16_t value) {
    tr_regs[n] = value;
    if (n != 0x10 || !(value & 0x8000)) return;
    auto& word = tr_words[value & 0x1fff];
    if (value & 0x2000) {
      tr_regs[0x11] = word.first;
      tr_regs[0x12] = word.second;
    } else {
      word = {tr_regs[0x11], tr_regs[0x12]};
    }
  }

  // Probes and opens with the random numbers where the slot time's
  // random byte has its low four bits clear (so that a bit set beside it
  // shows); gives that byte.
  uint32_t open_with_slot_byte(uint64_t* open_ms = nullptr) {
    EXPECT_EQ(pci_->probe(), 0);
    uint32_t seed = 1;
    for (;; seed++) {
      vesk::srandom(seed);
      if ((uint32_t(vesk::random()) & 0x0f) == 0) break;
    }
    vesk::srandom(seed);
    const uint32_t byte = uint32_t(vesk::random()) & 0xff;
    vesk::srandom(seed);
    const uint64_t start = now_ms();
    open(dev());
    if (open_ms) *open_ms = now_ms() - start;
    return byte;
  }
  void poll(uint32_t status) {
    regs().regs[r_irq_status] |= status;
    dev()->op->poll(dev());
  }
  std::vector<std::tuple<uint32_t, uint32_t, uint16_t>> writes_to(uint32_t n) const {
    std::vector<std::tuple<uint32_t, uint32_t, uint16_t>> out;
    for (const auto& w : writes)
      if (std::get<1>(w) == n) out.push_back(w);
    return out;
  }

  std::unique_ptr<ring> tx_, rx_;
  std::map<uint32_t, std::map<uint32_t, uint16_t>> phys;
  std::map<uint32_t, uint16_t> tr_regs;
  std::map<uint32_t, std::pair<uint16_t, uint16_t>> tr_words;  // low and high half
  std::vector<std::tuple<uint32_t, uint32_t, uint16_t>> writes;
  std::vector<std::pair<uint32_t, uint32_t>> reads;
  std::vector<uint64_t> txrx_writes;
  bool hold_tx = false, mii_stuck = false, mgmt_answers = true, phy_reset_stuck = false;
};

TEST_F(Nforce, APhyAtAddressZeroIsTakenOnlyAfterOneToThirtyOneStaySilent) {
  make(nforce1);
  phys[0] = linked_phy(0x05e1);
  phys[5] = {{2, 0x0141}, {3, 0xffff}};  // the second id reads as no PHY
  phys[6] = {{2, 0xffff}, {3, 0x0cc2}};  // the first id does
  open();
  // Every address 1..31 was asked for its first id before address 0.
  std::vector<uint32_t> asked;
  for (const auto& [address, n] : reads)
    if (n == 2 && (asked.empty() || asked.back() != address)) asked.push_back(address);
  ASSERT_GE(asked.size(), 32u);
  for (uint32_t i = 0; i < 31; i++) EXPECT_EQ(asked[i], i + 1);
  EXPECT_EQ(asked[31], 0u);
  EXPECT_EQ(regs().regs[r_adapter_control], 0x140000u) << "PHY address 0 in bits 24-31";
  for (const auto& w : writes) EXPECT_EQ(std::get<0>(w), 0u) << "only the found PHY is written";
  // A link change reported by the adapter is read from the PHY.
  ASSERT_TRUE(vesk::ndev_link_ok(dev()));
  phys[0][1] = 0x7809;
  poll(0x40);
  EXPECT_FALSE(vesk::ndev_link_ok(dev()));
  EXPECT_EQ(regs().regs[r_link_speed], 0x103e8u);
}

TEST_F(Nforce, WithoutAnyPhyProbeFailsAndTheAdapterKeepsRunning) {
  make(nforce1);
  regs().regs[r_adapter_control] = 1u << 20;
  EXPECT_EQ(positive(pci_->probe()), e_nodev);
  EXPECT_EQ(regs().regs[r_adapter_control], 1u << 20);
  EXPECT_EQ(pci_->func.priv, nullptr);
  // A memory BAR at address 0.
  pci_->drop_bar();
  EXPECT_EQ(positive(pci_->probe()), 0x313a4089u);
}

TEST_F(Nforce, ABarShorterThanTheChipsRegisterWindowIsNotTaken) {
  struct row {
    const char* name;
    uint16_t device;
    uint32_t bar;
    uint32_t error;
  };
  const row rows[] = {
      {"a 2 KiB BAR holds the large window", mcp55, 0x800, 0},
      {"a 1 KiB BAR does not", mcp55, 0x400, e_inval},
      {"nor for a chip with one large-window flag only", 0x0056, 0x400, e_inval},
      {"the small window fits it", nforce1, 0x400, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    next_row();
    make(r.device);
    pci_->resize_bar0(r.bar);
    phys[1] = linked_phy(0x05e1);
    EXPECT_EQ(positive(pci_->probe()), r.error);
  }
}

TEST_F(Nforce, AStuckMiiBusEndsEachAccessWithinItsBound) {
  make(nforce1);
  mii_stuck = true;
  uint64_t start = now_ms();
  EXPECT_EQ(positive(pci_->probe()), e_nodev);
  // 32 addresses, one read each, 10 ms apiece at most (plus the 50 us
  // clearing waits).
  EXPECT_LT(now_ms() - start, 32u * 12);
  EXPECT_GE(now_ms() - start, 32u * 9);
}

TEST_F(Nforce, APhyResetThatNeverEndsIsReadItsBoundAndEndsTheSetUp) {
  make(nforce1);
  phys[1] = linked_phy(0x05e1);
  phy_reset_stuck = true;
  uint64_t start = now_ms();
  ASSERT_EQ(pci_->probe(), 0);
  // One read for the reset's read-modify-write; 500 ms after the reset,
  // 102 reads of register 0, 10 ms apart.
  size_t bmcr_reads = 0;
  for (const auto& [address, n] : reads) bmcr_reads += n == 0;
  EXPECT_EQ(bmcr_reads, 1u + 102);
  EXPECT_GE(now_ms() - start, 500u + 101 * 10);
  EXPECT_LE(now_ms() - start, 500u + 102 * 10 + 20);
  // The set-up ended there: autonegotiation was not restarted.
  std::vector<uint16_t> bmcr;
  for (const auto& [address, n, value] : writes)
    if (n == 0) bmcr.push_back(value);
  EXPECT_EQ(bmcr, (std::vector<uint16_t>{0x9000}));
}

TEST_F(Nforce, APhyReportingOui0x20IsTheOneOf0x732) {
  // Model 0x200 under OUI 0x20: id 1 = 0, id 2 = 0x20 << 10 | 0x200.
  make(mcp79);
  phys[1] = {{0, 0x1000}, {1, 0x782d}, {2, 0x0000}, {3, 0x8205}, {0x11, 0x0040}, {0x19, 0x0004}};  // revision 5
  ASSERT_EQ(pci_->probe(), 0);
  // The flag 0x400000 fix and the page-1 write of register 0x19 for
  // that model.
  // The fix goes in before the PHY reset and again after it, and only
  // to register 0x11.
  auto w11 = writes_to(0x11);
  ASSERT_EQ(w11.size(), 2u);
  EXPECT_EQ(std::get<2>(w11[0]), 0x1040);
  EXPECT_EQ(std::get<2>(w11[1]), 0x1040);
  EXPECT_TRUE(writes_to(0x12).empty());
  auto w19 = writes_to(0x19);
  ASSERT_EQ(w19.size(), 1u);
  EXPECT_EQ(std::get<2>(w19[0]), 0x0005);
  auto w1f = writes_to(0x1f);
  ASSERT_EQ(w1f.size(), 2u);
  EXPECT_EQ(std::get<2>(w1f[0]), 1);
  EXPECT_EQ(std::get<2>(w1f[1]), 0);
  writes.clear();
  pci_->remove();
  // Remove: page 1, register 0x19 low bits 3, page 0, autonegotiation restarted.
  auto rm19 = writes_to(0x19);
  ASSERT_EQ(rm19.size(), 1u);
  EXPECT_EQ(std::get<2>(rm19[0]), 0x0007);
  auto rm1f = writes_to(0x1f);
  ASSERT_EQ(rm1f.size(), 2u);
  EXPECT_EQ(std::get<2>(rm1f[0]), 1);
  EXPECT_EQ(std::get<2>(rm1f[1]), 0);
}

TEST_F(Nforce, TheMacAddressOrderFollowsTheFlagOrThePollRegister) {
  struct row {
    const char* name;
    uint16_t device;
    uint32_t poll, low, high;
    std::array<uint8_t, 6> mac;
    uint32_t error;
  };
  const row rows[] = {
      {"reversed", nforce1, 0, 0x33221102, 0x5642, {0x56, 0x42, 0x33, 0x22, 0x11, 0x02}, 0},
      {"natural by register 0x10c bit 15", nforce1, 0x8000, 0x33221102, 0x5642,
       {0x02, 0x11, 0x22, 0x33, 0x42, 0x56}, 0},
      {"natural by flag 0x4000", mcp61, 0, 0x33221102, 0x5642, {0x02, 0x11, 0x22, 0x33, 0x42, 0x56}, 0},
      {"a group address", nforce1, 0, 0x33221102, 0x5742, {}, e_addr},
      {"all zeros", nforce1, 0, 0, 0, {}, e_addr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    next_row();
    make(r.device);
    phys[1] = linked_phy(0x05e1);
    regs().regs[r_tx_poll] = r.poll;
    regs().regs[r_mac_low] = r.low;
    regs().regs[r_mac_high] = r.high;
    int rc = pci_->probe();
    EXPECT_EQ(positive(rc), r.error);
    if (r.error) continue;
    EXPECT_EQ(0, std::memcmp(dev()->hw_address, r.mac.data(), 6));
  }
}

TEST_F(Nforce, The33rdTransmitGetsEnobufsAndShortFramesArePadded) {
  make(mcp55);
  phys[1] = linked_phy(0x05e1);
  open();
  hold_tx = true;
  ASSERT_EQ(send(dev(), bytes(20, 0xab)), 0);
  ASSERT_EQ(tx_->wire.frames.size(), 1u);
  bytes padded(20, 0xab);
  padded.resize(60, 0);
  EXPECT_EQ(tx_->wire.frames[0].bytes, padded);
  // The descriptor: length - 1, last fragment, owned.
  EXPECT_EQ(tx_->status(0), 0x80010000u | 59);
  for (int i = 1; i < 32; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
  EXPECT_EQ(positive(send(dev(), test_frame(0xee))), e_nobufs);
  hold_tx = false;
  tx_->send(tx_length, 0);
  for (uint32_t i = 0; i < 32; i++) ASSERT_FALSE(tx_->owned(i)) << i;
  poll(0x8);
  EXPECT_EQ(dev()->tx_stats.good, 32u);
  ASSERT_EQ(send(dev(), test_frame(0x42)), 0);
  EXPECT_EQ(tx_->wire.frames.back().bytes, test_frame(0x42));
}

TEST_F(Nforce, ReceivedFramesAndBadOnesAndEveryBufferPostedAgain) {
  make(mcp55);
  phys[1] = linked_phy(0x05e1);
  open();
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(rx_->status(i), 0x8000062au) << i;
  const bytes f = test_frame(7, 90);
  ASSERT_TRUE(rx_->receive(f, uint32_t(f.size())));
  ASSERT_TRUE(rx_->receive(f, 0x40010000u | uint32_t(f.size())));
  ASSERT_TRUE(rx_->receive(f, 3000));  // longer than the buffer
  poll(0x1);
  EXPECT_EQ(dev()->rx_stats.good, 1u);
  EXPECT_EQ(error_count(dev()->rx_stats, e_inval), 2u);
  vesk::iochunk_handle c = vesk::ndev_take_received(dev());
  ASSERT_TRUE(c);
  EXPECT_EQ(bytes(c->data, c->tail), f);
  for (uint32_t i = 0; i < 16; i++) EXPECT_TRUE(rx_->owned(i)) << i;
}

TEST_F(Nforce, TheLinkProgramsSpeedDuplexAndPause) {
  struct row {
    const char* name;
    uint16_t device;
    uint16_t bmsr, partner, stat1000;
    uint32_t speed;
    uint32_t interface;  // bits 0-8 of the PHY interface register
    bool rx_pause, tx_pause;
    uint32_t pause_frame;
    bool link;
    uint32_t deferral = 0x15050f;
    uint16_t expansion = 1;
    bool rgmii = false;
  };
  const row rows[] = {
      {"link down is 10 Mb/s half", mcp55, 0x7829, 0x45e1, 0, 0x103e8, 0x100, false, false, 0x0fff0080, false},
      {"100 full with a pausing partner", mcp55, 0x782d, 0x45e1, 0, 0x10064, 0x001, true, true, 0x01800010, true},
      {"100 half never pauses", mcp55, 0x782d, 0x0481, 0, 0x10064, 0x101, false, false, 0x0fff0080, true},
      {"10 full, a partner asking only to send pause", mcp55, 0x782d, 0x0861, 0, 0x103e8, 0x000, true, false,
       0x0fff0080, true},
      {"1000 full, the newer pause frame", mcp79, 0x792d, 0x45e1, 0x0800, 0x10032, 0x002, true, true, 0x09f00880,
       true},
      {"without pause frames to send", nforce1, 0x782d, 0x45e1, 0, 0x10064, 0x001, true, false, 0, true},
      {"half duplex, a partner without autonegotiation, the deferral flag", 0x07dc, 0x782d, 0x0081, 0, 0x10064,
       0x101, false, false, 0x0fff0080, true, 0x152000, 0},
      {"half duplex, a partner without autonegotiation", mcp55, 0x782d, 0x0081, 0, 0x10064, 0x101, false, false,
       0x0fff0080, true, 0x15050f, 0},
      {"RGMII at 100 full", mcp55, 0x782d, 0x45e1, 0, 0x10064, 0x001, true, true, 0x01800010, true, 0x16070f, 1,
       true},
      {"RGMII, 10 half, a partner without autonegotiation, the deferral flag", 0x07dc, 0x782d, 0x0021, 0, 0x103e8,
       0x100, false, false, 0x0fff0080, true, 0x16190f, 0, true},
      {"RGMII, 100 half, a partner without autonegotiation, the deferral flag", 0x07dc, 0x782d, 0x0081, 0, 0x10064,
       0x101, false, false, 0x0fff0080, true, 0x16300f, 0, true},
      {"RGMII, 100 half, a partner without autonegotiation", mcp55, 0x782d, 0x0081, 0, 0x10064, 0x101, false, false,
       0x0fff0080, true, 0x16070f, 0, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    next_row();
    make(r.device);
    phys[1] = linked_phy(r.partner);
    phys[1][1] = r.bmsr;
    phys[1][10] = r.stat1000;
    phys[1][6] = r.expansion;
    // Gigabit is advertised on an RGMII interface only; the speed and
    // duplex bits left from before are replaced.
    regs().regs[r_phy_interface] = (r.stat1000 || r.rgmii ? 1u << 28 : 0) | 0x103;
    const uint32_t random_byte = open_with_slot_byte();
    EXPECT_EQ(regs().regs[0x0a0], r.stat1000 ? 0x14050fu : r.deferral);
    if (r.stat1000) {
      // The random low byte stays as open wrote it.
      EXPECT_EQ(regs().regs[0x09c], 0x3ff00u | random_byte);
    }
    EXPECT_EQ(regs().regs[r_link_speed], r.speed);
    EXPECT_EQ(regs().regs[r_phy_interface] & 0x103, r.interface);
    EXPECT_EQ((regs().regs[r_filter] & 8) != 0, r.rx_pause);
    EXPECT_EQ((regs().regs[r_misc] & 1) != 0, r.tx_pause);
    EXPECT_EQ(regs().regs[r_pause_frame], r.pause_frame);
    if (r.device == mcp79) EXPECT_TRUE(regs().regs[r_pause_limit] & 0x10000);
    EXPECT_EQ(regs().regs[r_misc] & ~uint64_t{1}, (r.interface & 0x100) ? 0x3b0f3eu : 0x3b0f3cu);
    EXPECT_EQ(vesk::ndev_link_ok(dev()), r.link);
  }
}

TEST_F(Nforce, TheManagementUnitHandshakeAndItsBounds) {
  struct row {
    const char* name;
    uint32_t tx_control;
    bool answers;
    uint64_t min_ms, max_ms;  // the handshake's waits, and the PHY reset's 500 ms without it
    bool in_use;
  };
  const row rows[] = {
      {"answers: in use, the PHY set up by the unit", 0x41050000, true, 0, 100, true},
      {"never answers: five seconds, then on alone", 0x41050000, false, 5500, 5700, false},
      {"the unit keeps its semaphore: ten tries", 0x41050100, true, 5000, 5200, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    next_row();
    make(mcp55);
    phys[1] = linked_phy(0x05e1);
    regs().regs[r_tx_control] = r.tx_control;
    regs().regs[r_mgmt_version] = 8;
    regs().regs[r_mgmt_unit] = 0x20000;
    mgmt_answers = r.answers;
    uint64_t start = now_ms();
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_LE(now_ms() - start, r.max_ms);
    EXPECT_GE(now_ms() - start, r.min_ms);
    bool semaphore = (r.tx_control & 0xf00) == 0;
    EXPECT_EQ(regs().regs[r_mgmt_command], semaphore ? 1u : 0u);
    EXPECT_EQ((regs().regs[r_tx_control] & 0xf000) != 0, semaphore);
    // The unit set the PHY up: probe wrote nothing to it.
    EXPECT_EQ(writes.empty(), r.in_use);
    ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
    EXPECT_TRUE(regs().regs[r_tx_control] & 1);
    vesk::ndev_close_device(dev());
    // Stopping with the unit in use leaves the transmitter on for it,
    // with its path bit set.
    EXPECT_EQ((regs().regs[r_tx_control] & 1) != 0, r.in_use);
    if (r.in_use) EXPECT_TRUE(regs().regs[r_tx_control] & (1u << 24));
    pci_->remove();
    EXPECT_EQ(regs().regs[r_tx_control] & 0xf000, 0u) << "the semaphore is given back";
  }
}

TEST_F(Nforce, OpenCloseCyclesAndRemoveGiveTheHeapBack) {
  make(mcp55);
  phys[1] = linked_phy(0x05e1);
  ASSERT_EQ(pci_->probe(), 0);
  for (int cycle = 0; cycle < 3; cycle++) {
    ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
    ASSERT_EQ(send(dev(), test_frame(uint8_t(cycle))), 0);
    ASSERT_TRUE(rx_->receive(test_frame(9), 60));
    poll(0x1);
    vesk::ndev_close_device(dev());
    rx_->pos = 0;
    tx_->pos = 0;
  }
  pci_->remove();
  EXPECT_TRUE(vesk::list_empty(&vesk::ndev_devices));
}

// The peer asks first (the reply padded to 60 bytes); then the
// exchange, both ways in the capture.
TEST_F(Nforce, ArpAndUdpThroughTheStackAndTheWireDissects) {
  make(mcp55);
  phys[1] = linked_phy(0x05e1);
  open();
  exchange_through_stack(dev(),
                         exchange_link{.sent = frames_of(tx_->wire),
                                       .arrive =
                                           [this](const bytes& f) {
                                             ASSERT_TRUE(rx_->receive(f, uint32_t(f.size())));
                                             regs().regs[r_irq_status] |= 1;
                                           },
                                       .peer_asks_first = true,
                                       .reply_padded_to = 60,
                                       .capture_arrivals = true},
                         "nforce_wire");
}

TEST_F(Nforce, OpenProgramsTheControllerAndIrqMasksIt) {
  make(mcp55);
  phys[1] = linked_phy(0x05e1);
  regs().regs[0x600] = 0xfff;
  regs().regs[0x26c] = 0x8000;  // bit 15 already set: only bit 8 is added
  for (uint32_t reg : {0x0b0u, 0x0b4u, 0x300u}) regs().regs[reg] = 0xdead;

  std::vector<uint64_t> mac_resets;
  regs().hooks[0x034].write = [&mac_resets](uint64_t& s, uint64_t v, uint32_t) {
    s = v;
    mac_resets.push_back(v);
  };
  // The slot time's low byte is the next random number's.
  uint64_t open_ms = 0;
  const uint32_t random_byte = open_with_slot_byte(&open_ms);
  // Rings that report ready at once are not waited for (50 ms).
  EXPECT_LT(open_ms, 40u);
  const std::pair<uint32_t, uint64_t> expected[] = {
      {0x008, 3},          {0x00c, 0xffff},      {0x090, 1578},   {0x0a0, 0x15050f}, {0x0a4, 0x16},
      {0x0b0, 0},          {0x0b4, 0},           {0x300, 0},           {0x0b8, 0xffffffff}, {0x0bc, 0xffff}, {0x108, 0x000f001f},
      {0x13c, 0x200010},   {0x184, 8},           {0x188, 1u << 24 | 0x140000}, {0x18c, 0x105},
      {0x600, 0x0ea},  // probe clears 0xf15, open 0xf00
  };
  for (const auto& [reg, value] : expected) EXPECT_EQ(regs().regs[reg], value) << std::hex << reg;
  EXPECT_EQ(regs().regs[0x09c], 0x7f00u | random_byte);
  EXPECT_EQ(regs().writes_to(0x26c), (std::vector<uint64_t>{0x8100}));
  // The transmit deferral: probe's link, open's default, open's link.
  EXPECT_EQ(regs().writes_to(0x0a0), (std::vector<uint64_t>{0x15050f, 0x15050f, 0x15050f}));
  EXPECT_EQ(mac_resets, (std::vector<uint64_t>{0xf3, 0}));
  regs().hooks.erase(0x034);
  // The MAC reset, the transmit/receive reset, then the rings' start.
  EXPECT_EQ(txrx_writes, (std::vector<uint64_t>{0x14, 4, 0x14, 4, 0, 2}));
  EXPECT_EQ(regs().regs[r_rx_ring] + 128, regs().regs[r_tx_ring]);
  EXPECT_TRUE(regs().regs[0x094] & 1) << "receiver started";
  EXPECT_TRUE(regs().regs[r_tx_control] & 1) << "transmitter started";
  vesk::ndev_set_irq(dev(), 1);
  EXPECT_EQ(regs().regs[0x004], 0xdfu);
  vesk::ndev_set_irq(dev(), 0);
  EXPECT_EQ(regs().regs[0x004], 0u);
  close();
  EXPECT_FALSE(regs().regs[0x094] & 1);
  EXPECT_FALSE(regs().regs[r_tx_control] & 1);
  EXPECT_EQ(regs().regs[r_link_speed], 0u) << "the receiver's stop clears the link speed";
}

TEST_F(Nforce, PowerBitZeroFollowsTheFlagAndTheClassCodesLowByte) {
  struct row {
    const char* name;
    uint16_t device;
    uint8_t low_byte;
    uint64_t power;  // register 0x600 as probe writes it, from 0xfff
  };
  const row rows[] = {
      {"the flag, above 0xa2", 0x0268, 0xa3, 0x0eb},
      {"the flag, 0xa2", 0x0268, 0xa2, 0x0ea},
      {"without the flag", mcp55, 0xa3, 0x0ea},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    next_row();
    make(r.device);
    phys[1] = linked_phy(0x05e1);
    pci_->config().set8(vesk::pci_reg_revision_class + 1, r.low_byte);
    regs().regs[0x600] = 0xfff;
    ASSERT_EQ(pci_->probe(), 0);
    const std::vector<uint64_t> w = regs().writes_to(0x600);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.front(), r.power);
  }
}

TEST_F(Nforce, ATransmitterThatStaysBusyCloseWaitsItsBoundOnly) {
  make(mcp55);
  phys[1] = linked_phy(0x05e1);
  open();
  regs().regs[0x088] = 1;  // busy for ever
  uint64_t start = now_ms();
  close();
  EXPECT_GE(now_ms() - start, 495u);
  EXPECT_LE(now_ms() - start, 520u);
}

TEST_F(Nforce, PhyFixesFollowTheVendorAndModel) {
  using pairs = std::vector<std::pair<uint32_t, uint16_t>>;
  using words = std::map<uint32_t, std::pair<uint16_t, uint16_t>>;
  struct row {
    const char* name;
    uint16_t id1, id2;
    pairs writes;  // to registers 0x10 and up
    bool rgmii = false;
    std::map<uint32_t, uint16_t> preset = {}, after = {};  // PHY registers before probe, and after it
    words tr_after = {};                                   // the token-ring words after probe
    std::vector<uint16_t> bmcr = {};                       // writes to PHY register 0, when checked
    bool power_pulse = false;                              // register 0x600 bit 2 set and cleared
  };
  const pairs rev0 = {{0x1f, 0}, {0x19, 0x8e00}, {0x1f, 1}, {0x13, 0xad17}, {0x14, 0xfb54}, {0x18, 0xf5c7}, {0x1f, 0}};
  pairs twice = rev0;
  twice.insert(twice.end(), rev0.begin(), rev0.end());
  // The token-ring words the 0x1c1 PHY holds before probe.
  const words tr_before = {{0xf8a, {0x1234, 0x00ab}}, {0xf86, {0x5678, 0x00c5}}, {0xf82, {0x01c4, 0x0033}}};
  const row rows[] = {
      // OUI 0x732 = id1 0x1c, id2 bits 10-15 0x32; model 0x110, revision 0.
      {"0x732 model 0x110 revision 0", 0x001c, 0xc910, twice},
      // OUI 0x1c1 = id1 7, id2 bits 10-15 1: each of three words read,
      // changed and written back through the window.
      {"0x1c1",
       0x0007,
       0x0420,
       {{0x1f, 0x52b5},
        {0x10, 0xaf8a},
        {0x12, 0x00ab},
        {0x11, 0x1238},
        {0x10, 0x8f8a},
        {0x10, 0xaf86},
        {0x12, 0x00c9},
        {0x11, 0x5678},
        {0x10, 0x8f86},
        {0x10, 0xaf82},
        {0x12, 0x0033},
        {0x11, 0x0144},
        {0x10, 0x8f82},
        {0x1f, 0}},
       false,
       {},
       {},
       {{0xf8a, {0x1238, 0x00ab}}, {0xf86, {0x5678, 0x00c9}}, {0xf82, {0x0144, 0x0033}}}},
      // OUI 0x3f1 = id1 0xf, id2 bits 10-15 0x31; no RGMII.
      {"0x3f1", 0x000f, 0xc400, {{0x16, 0x2000}}},
      {"0x3f1 on RGMII", 0x000f, 0xc400, {{0x17, 0x1200}, {0x1c, 4}, {0x16, 0x2000}}, true},
      // Model 0x220 (OUI 0x5043) has bits 8-9 of register 0x1c cleared.
      {"model 0x220", 0x0141, 0x0e26, {{0x1c, 0x0c0f}}, false, {{0x1c, 0x0f0f}}, {{0x1c, 0x0c0f}}, {},
       {0x9000, 0x1200}},
      // Revision 1 (register 0x17 bit 0): a power pulse, its own fix-up,
      // and autonegotiation restarted in place of a PHY reset.
      {"0x732 model 0x110 revision 1", 0x001c, 0xc910, {{0x11, 0x0048}, {0x1f, 5}, {0x1f, 0}}, false,
       {{0x11, 0x0040}, {0x17, 1}, {1, 0x7c2d}}, {{1, 0x7e2d}}, {}, {0x1200, 0x1200}, true},
      // With extended status: 1000 full advertised on RGMII only, 1000
      // half never; the other bits of register 9 stay.
      {"gigabit without RGMII", 0x0141, 0x0cc2, {}, false, {{1, 0x792d}, {9, 0x0f0f}}, {{9, 0x0c0f}}},
      {"gigabit on RGMII", 0x0141, 0x0cc2, {}, true, {{1, 0x792d}, {9, 0x0d0f}}, {{9, 0x0e0f}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    next_row();
    make(nforce1);
    phys[1] = linked_phy(0x05e1);
    phys[1][2] = r.id1;
    phys[1][3] = r.id2;
    for (const auto& [n, value] : r.preset) phys[1][n] = value;
    tr_words = tr_before;
    if (r.rgmii) regs().regs[r_phy_interface] = 1u << 28;
    ASSERT_EQ(pci_->probe(), 0);
    pairs high;
    for (const auto& [address, n, value] : writes)
      if (n >= 0x10) high.push_back({n, value});
    EXPECT_EQ(high, r.writes);
    for (const auto& [n, value] : r.after) EXPECT_EQ(phys[1][n], value) << "PHY register " << n;
    if (!r.tr_after.empty()) EXPECT_EQ(tr_words, r.tr_after);
    if (!r.bmcr.empty()) {
      std::vector<uint16_t> bmcr;
      for (const auto& [address, n, value] : writes)
        if (n == 0) bmcr.push_back(value);
      EXPECT_EQ(bmcr, r.bmcr);
    }
    const std::vector<uint64_t> pulse = r.power_pulse ? std::vector<uint64_t>{4, 0} : std::vector<uint64_t>{};
    EXPECT_EQ(regs().writes_to(0x600), pulse);
  }
}

// The id table as the chipsets' list gives it, whole and in order, and
// the PCI record that carries it.
TEST(NforceIds, TheTableIsTheChipsetListInOrderWithEachChipsFlags) {
  vesk::test::expect_pci_ids_whole(
      {"nforce",
       vesk::nforce_ids,
       {
           {"nForce", 0x10de, 0x01c3, 0x3}, {"nForce2", 0x10de, 0x0066, 0x3},
           {"nForce3", 0x10de, 0x00d6, 0x3}, {"nForce3", 0x10de, 0x0086, 0x17},
           {"nForce3", 0x10de, 0x008c, 0x17}, {"nForce3", 0x10de, 0x00e6, 0x17},
           {"nForce3", 0x10de, 0x00df, 0x17}, {"CK804", 0x10de, 0x0056, 0x8021e},
           {"CK804", 0x10de, 0x0057, 0x8021e}, {"MCP04", 0x10de, 0x0037, 0x8021e},
           {"MCP04", 0x10de, 0x0038, 0x8021e}, {"MCP51", 0x10de, 0x0268, 0x80030a},
           {"MCP51", 0x10de, 0x0269, 0x80030a}, {"MCP55", 0x10de, 0x0372, 0x10937fe},
           {"MCP55", 0x10de, 0x0373, 0x10937fe}, {"MCP61", 0x10de, 0x03e5, 0x101774a},
           {"MCP61", 0x10de, 0x03e6, 0x101774a}, {"MCP61", 0x10de, 0x03ee, 0x101774a},
           {"MCP61", 0x10de, 0x03ef, 0x101774a}, {"MCP65", 0x10de, 0x0450, 0x129774e},
           {"MCP65", 0x10de, 0x0451, 0x129774e}, {"MCP65", 0x10de, 0x0452, 0x129774e},
           {"MCP65", 0x10de, 0x0453, 0x129774e}, {"MCP67", 0x10de, 0x054c, 0x121774a},
           {"MCP67", 0x10de, 0x054d, 0x121774a}, {"MCP67", 0x10de, 0x054e, 0x121774a},
           {"MCP67", 0x10de, 0x054f, 0x121774a}, {"MCP73", 0x10de, 0x07dc, 0x121f74a},
           {"MCP73", 0x10de, 0x07dd, 0x121f74a}, {"MCP73", 0x10de, 0x07de, 0x121f74a},
           {"MCP73", 0x10de, 0x07df, 0x121f74a}, {"MCP77", 0x10de, 0x0760, 0x17aff5a},
           {"MCP77", 0x10de, 0x0761, 0x17aff5a}, {"MCP77", 0x10de, 0x0762, 0x17aff5a},
           {"MCP77", 0x10de, 0x0763, 0x17aff5a}, {"MCP79", 0x10de, 0x0ab0, 0x17cdf5e},
           {"MCP79", 0x10de, 0x0ab1, 0x17cdf5e}, {"MCP79", 0x10de, 0x0ab2, 0x17cdf5e},
           {"MCP79", 0x10de, 0x0ab3, 0x17cdf5e}, {"MCP89", 0x10de, 0x0d7d, 0x64df5e},
       }});
  vesk::test::expect_pci_record(vesk::nforce_probe, vesk::nforce_remove, vesk::nforce_ids, 40u);
  // The file identity of the driver's codes.
  EXPECT_EQ(net_test::error_code_positive(vesk::errnum::enomem, vesk::errfile_nforce), 0x313a4089u);
}

}  // namespace
