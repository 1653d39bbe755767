// The jme driver on a modelled JMicron controller: a PHY behind the
// access register, an EEPROM that reloads the station address, and
// sixteen-slot rings that the controller walks only once the link is up.
#include "drivers/net/jme.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "core/byteorder.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"

namespace {

using namespace vesk::test;
using net_test::positive;
using vesk::network_device;

// The controller's registers, from its description.
constexpr uint32_t r_tx_control = 0x00, r_tx_ring = 0x04, r_tx_ring_high = 0x08, r_tx_size = 0x0c, r_tx_next = 0x10,
                   r_tx_mac = 0x14, r_tx_half = 0x1c, r_rx_control = 0x20, r_rx_ring = 0x24, r_rx_ring_high = 0x28,
                   r_rx_size = 0x2c, r_rx_next = 0x30, r_rx_mac = 0x34, r_ua0 = 0x38, r_ua1 = 0x3c,
                   r_phy = 0x50, r_host = 0x54, r_link = 0x430, r_eeprom = 0x440, r_tuning = 0x80c,
                   r_events = 0x820, r_mask_set = 0x828, r_mask_clear = 0x82c, r_revision = 0x844;
constexpr uint32_t ev_tx = 1, ev_rx = 0x100, ev_link = 1u << 29;
// Link status words: link, resolved, duplex, speed.
constexpr uint32_t ls_up = 0x400, ls_resolved = 0x800, ls_full = 0x2000, ls_100 = 0x4000, ls_1000 = 0x8000;
// Error codes as the driver reports them (positive form).
constexpr uint32_t e_nomem = 0x315b4089, e_io = 0x1d5b4098, e_inval = 0x1c5b4082, e_overflow = 0x405b4085,
                   e_nolink = 0x305b4089;

using mac = std::array<uint8_t, 6>;
const mac station = {0x00, 0x1b, 0x8c, 0x12, 0x34, 0x56};

// The controller's register map: every register the driver may reach,
// 32 bits wide, with the bits a write may set; the window is 16 KiB.
void declare_registers(reg_device& r) {
  struct reg {
    uint32_t offset;
    uint64_t bits;
  };
  constexpr uint64_t all = reg_device::all_bits;
  const reg map[] = {
      {0x00, 0x0135},       // transmit control: burst value, enable, start queue 0
      {0x04, all},          {0x08, all},        {0x0c, 0x1f},  {0x10, all},  // transmit ring
      {0x14, 0x6000033f},   // transmit MAC control
      {0x1c, 0x80200088},   // half-duplex timing
      {0x20, 0x3f000805},   // receive control
      {0x24, all},          {0x28, all},        {0x2c, 0x1f},  {0x30, all},  // receive ring
      {0x34, 0x0d0d},       // receive MAC control
      {0x38, all},          {0x3c, 0xffff},     // unicast address
      {0x40, all},          {0x44, all},        // multicast hash
      {0x48, all},          {0x4c, 0x3f},       // wake-frame data and index
      {0x50, 0xfffffff0},   // PHY access: data, PHY, register, write, start
      {0x54, 0x40f00070},   // host control: reset, speed and duplex selection
      {0x430, 0},           // PHY link status
      {0x440, 0x00030020},  // EEPROM control: present, reload
      {0x808, all},         {0x80c, 0x60},      // general purpose, PHY tuning
      {0x820, 0xa0001101},  // interrupt events, a written 1 acknowledges
      {0x828, 0x20001101},  {0x82c, 0x20001101},  // interrupt mask set and clear
      {0x844, 0},           // chip revision
  };
  for (const reg& x : map) {
    if (x.bits) r.declare(x.offset, reg_device::w32, x.bits);
    else r.declare_read_only(x.offset, reg_device::w32);
  }
}

class Jme : public DriverTest32 {
 protected:
  void make(uint16_t device = 0x0250, uint32_t revision = 0x00020100, uint8_t burst = 0) {
    reg_device& r = bench(vesk::pci_location(0, 5, 0), 0x197b, device, 0x4000).regs;
    pci_->config().set8(0x59, burst);
    std::memset(phy, 0, sizeof(phy));
    declare_registers(r);
    r.regs[r_revision] = revision;
    // The ring address registers hold junk until the MAC reset clears them.
    r.regs[r_tx_ring_high] = r.regs[r_rx_ring_high] = 0x5a;
    // The EEPROM is present; a reload keeps it busy for a few reads and
    // then leaves its station address in the unicast registers.
    r.regs[r_eeprom] = 0x20;
    r.hooks[r_eeprom].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v & ~uint64_t{0x30000};
      if ((v & 0x30000) == 0x30000) {
        eeprom_busy_ = eeprom_busy_reads;
        pci_->regs.regs[r_ua0] = uint32_t(station[0] | station[1] << 8 | station[2] << 16 | station[3] << 24);
        pci_->regs.regs[r_ua1] = uint32_t(station[4] | station[5] << 8);
      }
    };
    r.hooks[r_eeprom].read = [this](uint64_t& s, uint32_t) -> uint64_t {
      if (eeprom_busy_ == never) return s | 0x10000;
      if (eeprom_busy_) {
        eeprom_busy_--;
        return s | 0x10000;
      }
      return s;
    };
    // The PHY at address 1: an access completes at once; a reset brings
    // back the control register's default (auto-negotiation, out of power
    // down).
    phy[0] = 0x1140;
    phy[2] = 0x001a;
    r.hooks[r_phy].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      uint32_t n = uint32_t(v >> 6) & 0x1f, address = uint32_t(v >> 11) & 0x1f;
      if (!(v & 0x10)) return;
      if (phy_stuck) {
        s = v;
        return;
      }
      if (v & 0x20) {
        uint16_t value = uint16_t(v >> 16);
        if (address == 1) {
          phy_writes.push_back({n, value});
          phy[n] = n == 0 && (value & 0x8000) ? 0x1140 : value;
        }
        s = v & ~uint64_t{0x10};
      } else {
        s = (v & 0xffe0) | uint64_t(address == 1 ? phy[n] : 0xffff) << 16;
      }
    };
    write_one_to_clear(r, r_events);
    r.hooks[r_tx_ring].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      tx_pos = 0;
    };
    r.hooks[r_rx_ring].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      rx_pos = 0;
    };
    r.hooks[r_tx_control].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      if ((v & 0x101) == 0x101 && !hold_tx) transmit();
    };
  }

  // The transmit queue walks owned descriptors from where it stands, but
  // only on a ring it was given and while the link is up.
  void transmit() {
    reg_device& r = pci_->regs;
    if (!(r.regs[r_tx_control] & 1) || !r.regs[r_tx_ring] || r.regs[r_tx_size] != 16) return;
    if (!(r.regs[r_link] & ls_up)) return;
    for (int i = 0; i < 16; i++) {
      uint8_t* d = dma_at((r.regs[r_tx_ring_high] << 32 | r.regs[r_tx_ring]) + 16 * tx_pos, 16);
      ASSERT_NE(d, nullptr);
      if (!(d[3] & 0x80)) break;
      uint64_t at = (r.regs[r_tx_ring_high] << 32 | r.regs[r_tx_ring]) + 16 * tx_pos;
      // Owned with an interrupt; the lengths in their 16-bit fields.
      reg_device::check_bits("transmit descriptor word 0", at, vesk::load_le32(d), 0xc0000000);
      reg_device::check_bits("transmit descriptor word 1", at + 4, vesk::load_le32(d + 4), 0xffff);
      reg_device::check_bits("transmit descriptor word 2", at + 8, vesk::load_le32(d + 8), 0xffff);
      uint32_t length = vesk::load_le16(d + 4);
      EXPECT_EQ(vesk::load_le16(d + 8), length);
      if (uint8_t* f = dma_at(vesk::load_le32(d + 12), length)) wire.add(f, length);
      d[3] = uint8_t((d[3] & 0x7f) | tx_error);
      tx_pos = (tx_pos + 1) % 16;
      r.regs[r_events] |= ev_tx;
    }
  }
  uint8_t* rx_descriptor(uint32_t n) {
    return dma_at((pci_->regs.regs[r_rx_ring_high] << 32 | pci_->regs.regs[r_rx_ring]) + 16 * (n % 16), 16);
  }
  uint64_t rx_buffer_address(const uint8_t* d) {
    return uint64_t{vesk::load_le32(d + 8)} << 32 | vesk::load_le32(d + 12);
  }
  // A frame arrives over `parts` descriptors (the first carries the count);
  // `errors` lands in the first's error byte.
  void receive(const bytes& f, uint32_t parts = 1, uint8_t errors = 0, uint32_t claimed = 0) {
    reg_device& r = pci_->regs;
    ASSERT_EQ(r.regs[r_rx_control] & 5, 5u) << "the receive queue runs";
    ASSERT_EQ(r.regs[r_rx_size], 16u);
    size_t per = (f.size() + parts - 1) / parts;
    for (uint32_t k = 0; k < parts; k++) {
      uint8_t* d = rx_descriptor(rx_pos);
      ASSERT_NE(d, nullptr);
      ASSERT_TRUE(d[3] & 0x80) << "descriptor " << rx_pos << " not owned";
      // Posted: owned with an interrupt, the buffer length, nothing written back.
      reg_device::check_bits("receive descriptor word 0", rx_pos, vesk::load_le32(d), 0xc0000000);
      reg_device::check_bits("receive descriptor word 1", rx_pos, vesk::load_le32(d + 4), 0xffff);
      size_t offset = k * per, length = std::min(per, f.size() - offset);
      ASSERT_GE(vesk::load_le16(d + 4), length);
      uint8_t* b = dma_at(rx_buffer_address(d), length);
      ASSERT_NE(b, nullptr);
      std::memcpy(b, f.data() + offset, length);
      vesk::store_le16(d + 4, uint16_t(claimed && k == 0 ? claimed : length));
      d[6] = k == 0 ? errors : 0;
      d[7] = uint8_t(0x80 | (k == 0 ? parts : 0));
      d[3] &= 0x7f;
      rx_pos = (rx_pos + 1) % 16;
    }
    r.regs[r_events] |= ev_rx;
  }
  void link(uint32_t status) {
    pci_->regs.regs[r_link] = status;
    pci_->regs.regs[r_events] |= ev_link;
  }
  void open_with_link(uint32_t status = ls_up | ls_resolved | ls_full | ls_1000) {
    open();
    link(status);
    poll();
    ASSERT_TRUE(vesk::ndev_link_ok(dev()));
  }
  void poll() { dev()->op->poll(dev()); }
  bool wrote_phy(uint32_t n, uint16_t value) const {
    for (const auto& w : phy_writes)
      if (w.first == n && w.second == value) return true;
    return false;
  }

  uint16_t phy[32] = {};
  std::vector<std::pair<uint32_t, uint16_t>> phy_writes;
  bool phy_stuck = false;
  uint64_t eeprom_busy_reads = 3, eeprom_busy_ = 0;
  wire_capture wire;
  uint32_t tx_pos = 0, rx_pos = 0;
  uint8_t tx_error = 0;
  bool hold_tx = false;
};

// The two controllers the driver takes, in order.
TEST(JmeIds, TheTableNamesTheGigabitAndTheFastEthernetController) {
  struct id {
    const char* name;
    uint16_t vendor, device;
  };
  const id expected[] = {{"jme", 0x197b, 0x0250}, {"jmfe", 0x197b, 0x0260}};
  ASSERT_EQ(std::size(vesk::jme_ids), std::size(expected));
  for (size_t i = 0; i < std::size(expected); i++) {
    SCOPED_TRACE(i);
    EXPECT_STREQ(vesk::jme_ids[i].name, expected[i].name);
    EXPECT_EQ(vesk::jme_ids[i].vendor, expected[i].vendor);
    EXPECT_EQ(vesk::jme_ids[i].device, expected[i].device);
    EXPECT_EQ(vesk::jme_ids[i].driver_data, 0u);
  }
}

TEST_F(Jme, ProbeTakesTheEepromAddressAndLeavesThePhyPoweredDown) {
  make();
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(0, std::memcmp(dev()->hw_address, station.data(), 6));
  EXPECT_FALSE(vesk::ndev_link_ok(dev())) << "no link reported at probe";
  EXPECT_EQ(phy[27], 4u);
  EXPECT_EQ(phy[26] & 0x1000, 0x1000u);
  EXPECT_EQ(phy[0], 0x0800u) << "powered down";
  EXPECT_EQ(regs().regs[0x808], 0xff300201u);
  EXPECT_EQ(regs().writes_to(r_host), (std::vector<uint64_t>{0x40000000, 0})) << "MAC reset";
  // Every wake frame's mask and CRC words are cleared.
  auto index = regs().writes_to(0x4c);
  ASSERT_EQ(index.size(), 40u);
  EXPECT_EQ(index[0], 8u);
  EXPECT_EQ(index[4], 0x30u);
  EXPECT_EQ(index[39], 0x37u);
  EXPECT_EQ(regs().writes_to(0x48)[0], 0xcdcdcdcdu);
  // Open restarts auto-negotiation with the advertisement, and hands no
  // ring to the controller yet.
  open();
  EXPECT_EQ(phy[4], 0x0de0u);
  EXPECT_EQ(phy[9], 0x0300u) << "gigabit advertised";
  EXPECT_EQ(phy[0], 0x1340u) << "out of power down, auto-negotiation restarted";
  EXPECT_EQ(regs().regs[r_ua0], uint32_t(station[0] | station[1] << 8 | station[2] << 16 | station[3] << 24));
  EXPECT_EQ(regs().regs[r_ua1], uint32_t(station[4] | station[5] << 8));
  for (uint32_t r : {r_rx_ring, r_rx_size, r_tx_ring, r_tx_size}) EXPECT_EQ(regs().regs[r], 0u) << r;
  dev()->op->irq(dev(), 1);
  dev()->op->irq(dev(), 0);
  EXPECT_EQ(regs().writes_to(r_mask_set), (std::vector<uint64_t>{0x20001101}));
  EXPECT_EQ(regs().writes_to(r_mask_clear), (std::vector<uint64_t>{0x20001101}));
}

TEST_F(Jme, ProbeFailuresGiveTheirCodesAndTheMemoryBack) {
  struct row {
    const char* name;
    bool drop_bar;
    uint64_t busy_reads;
    uint32_t expected;
  };
  const row rows[] = {
      {"no memory BAR", true, 3, e_nomem},
      {"an EEPROM reload that never ends", false, never, e_io},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    heap_census census;
    make();
    if (r.drop_bar) pci_->drop_bar();
    eeprom_busy_reads = r.busy_reads;
    uint64_t start = state().now_ns;
    EXPECT_EQ(positive(pci_->probe()), r.expected);
    EXPECT_LT(state().now_ns - start, uint64_t{3'000'000'000}) << "the reload wait is bounded";
    EXPECT_EQ(pci_->func.priv, nullptr);
    EXPECT_TRUE(vesk::list_empty(&vesk::ndev_devices));
    pci_.reset();
    EXPECT_TRUE(census.back());
  }
}

TEST_F(Jme, LinkUpProgramsSpeedDuplexAndTuning) {
  struct row {
    const char* name;
    uint16_t device;
    uint32_t revision, status;
    uint32_t host, tx_mac, tuning;
    bool half_register;
    int phy27;  // -1: not written at link-up
  };
  const row rows[] = {
      {"1000 full", 0x0250, 0x00020100, ls_up | ls_resolved | ls_full | ls_1000, 0x00500070, 0x60000323, 0, false, -1},
      {"1000 full with other status bits", 0x0250, 0x00020100, ls_up | ls_resolved | ls_full | ls_1000 | 0x0107,
       0x00500070, 0x60000323, 0, false, -1},
      {"100 full", 0x0250, 0x00020100, ls_up | ls_resolved | ls_full | ls_100, 0x00a00060, 0x60000323, 0, false, -1},
      {"100 half", 0x0260, 0x00020100, ls_up | ls_resolved | ls_100, 0x00a00020, 0x6000033f, 0, true, -1},
      {"10 half", 0x0250, 0x00020100, ls_up | ls_resolved, 0x00a00010, 0x6000033f, 0, true, -1},
      {"the fourth speed code", 0x0250, 0x00020100, ls_up | ls_resolved | ls_full | 0xc000, 0x40, 0x60000323, 0, false,
       -1},
      {"tuned 1000 half", 0x0250, 0x00021100, ls_up | ls_resolved | ls_1000, 0x00500030, 0x6000033f, 0x20, true, 4},
      {"tuned 100 full", 0x0250, 0x00021100, ls_up | ls_resolved | ls_full | ls_100, 0x00a00060, 0x60000323, 0x40,
       false, 0},
      {"tuned 10 half", 0x0250, 0x00021100, ls_up | ls_resolved, 0x00a00010, 0x6000033f, 0x60, true, 4},
      {"the fast-Ethernet part is never tuned", 0x0260, 0x00021100, ls_up | ls_resolved | ls_100, 0x00a00020,
       0x6000033f, 0, true, -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    phy_writes.clear();
    make(r.device, r.revision);
    open();
    size_t phy_before = phy_writes.size();
    regs().regs[r_tuning] = 0x5555;
    link(r.status);
    poll();
    EXPECT_TRUE(vesk::ndev_link_ok(dev()));
    EXPECT_EQ(regs().regs[r_host], r.host);
    EXPECT_EQ(regs().regs[r_tx_mac], r.tx_mac);
    EXPECT_EQ(regs().writes_to(r_tx_half).size(), r.half_register ? 1u : 0u);
    if (r.half_register) EXPECT_EQ(regs().regs[r_tx_half], 0x80200088u);
    EXPECT_EQ(regs().regs[r_tuning], r.tuning);
    bool wrote27 = false;
    for (size_t i = phy_before; i < phy_writes.size(); i++)
      if (phy_writes[i].first == 27) {
        wrote27 = true;
        EXPECT_EQ(phy_writes[i].second, r.phy27);
      }
    EXPECT_EQ(wrote27, r.phy27 >= 0);
    // The queues start on the rings.
    EXPECT_EQ(regs().regs[r_rx_control], 0x3f000805u);
    EXPECT_EQ(regs().regs[r_rx_mac], 0x0d0du);
    EXPECT_EQ(regs().regs[r_rx_size], 16u);
    EXPECT_EQ(regs().regs[r_rx_next], regs().regs[r_rx_ring]);
    EXPECT_EQ(regs().regs[r_tx_control], 0x15u);
    EXPECT_EQ(regs().regs[r_tx_size], 16u);
    EXPECT_EQ(regs().regs[r_tx_next], regs().regs[r_tx_ring]);
    EXPECT_EQ(regs().regs[r_tx_ring_high], 0u);
    EXPECT_EQ(regs().regs[r_events], 0u) << "the link event acknowledged";
  }
}

TEST_F(Jme, TheTransmitControlValueFollowsTheBurstSetting) {
  const std::pair<uint8_t, uint32_t> rows[] = {{0x00, 0x15}, {0x10, 0x25}, {0x20, 0x35}, {0x7f, 0x35}, {0x8f, 0x15}};
  for (auto [burst, enabled] : rows) {
    SCOPED_TRACE(int(burst));
    TearDown();
    SetUp();
    make(0x0250, 0x00020100, burst);
    open_with_link();
    EXPECT_EQ(regs().regs[r_tx_control], enabled);
    ASSERT_EQ(send(dev(), test_frame(1)), 0);
    EXPECT_EQ(regs().regs[r_tx_control], enabled - 1 + 0x101);
  }
}

TEST_F(Jme, FramesQueuedBeforeTheLinkCompleteWithEnolinkAndTheSeventeenthOverflows) {
  make();
  open();
  for (int i = 0; i < 16; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
  vesk::iochunk_handle extra = vesk::iochunk_new(60);
  vesk::iochunk_put(extra.get(), 60);
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(extra.get()))), e_overflow);
  EXPECT_TRUE(wire.frames.empty()) << "nothing leaves before the link";
  link(ls_up | ls_resolved | ls_full | ls_100);
  poll();
  EXPECT_TRUE(wire.frames.empty());
  EXPECT_EQ(error_count(dev()->tx_stats, e_nolink), 16u);
  EXPECT_EQ(dev()->tx_stats.good, 0u);
  // The ring starts empty: sixteen frames go out, across its end.
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(send(dev(), test_frame(uint8_t(0x20 + i), 60 + i)), 0) << i;
    poll();
  }
  ASSERT_EQ(wire.frames.size(), 20u);
  for (int i = 0; i < 20; i++) EXPECT_EQ(wire.frames[i].bytes, test_frame(uint8_t(0x20 + i), 60 + i));
  EXPECT_EQ(dev()->tx_stats.good, 20u);
  // A descriptor the controller returns with any of its three error bits.
  for (uint8_t bit : {0x08, 0x10, 0x20}) {
    tx_error = bit;
    ASSERT_EQ(send(dev(), test_frame(0x40)), 0);
    poll();
  }
  EXPECT_EQ(error_count(dev()->tx_stats, e_io), 3u);
  // With all sixteen in flight, the seventeenth overflows.
  hold_tx = true;
  tx_error = 0;
  for (int i = 0; i < 16; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(extra.get()))), e_overflow);
  hold_tx = false;
  transmit();
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 36u);
  ASSERT_EQ(send(dev(), test_frame(0x41)), 0);
  poll();
  EXPECT_EQ(wire.frames.back().bytes, test_frame(0x41));
  // The descriptor holds 32 bits of address: a frame above 4 GiB is refused.
  high_memory high;
  vesk::iochunk h = high.chunk(0, 60, 0x5a);
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(&h))), e_inval);
  EXPECT_EQ(wire.frames.size(), 40u);
  // Events reading all ones (the controller gone from the bus) are left alone.
  size_t log = regs().log.size();
  regs().regs[r_events] = 0xffffffff;
  poll();
  for (size_t i = log; i < regs().log.size(); i++) EXPECT_FALSE(regs().log[i].write) << regs().log[i].reg;
  regs().regs[r_events] = 0;
}

// A transmit event covers the descriptors the controller has given back;
// those it still owns stay in flight.
TEST_F(Jme, DescriptorsTheControllerStillOwnsAreNotCompleted) {
  make();
  open_with_link();
  hold_tx = true;
  for (int i = 0; i < 2; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0);
  regs().regs[r_events] |= ev_tx;
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 0u);
  EXPECT_EQ(dev()->tx_stats.bad, 0u);
  hold_tx = false;
  transmit();
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 2u);
  ASSERT_EQ(wire.frames.size(), 2u);
}

TEST_F(Jme, AnUnchangedLinkStatusChangesNothingAndAChangeRestartsTheQueues) {
  make();
  uint32_t first = ls_up | ls_resolved | ls_full | ls_1000;
  open_with_link(first);
  size_t host_writes = regs().writes_to(r_host).size(), ring_writes = regs().writes_to(r_rx_ring).size();
  size_t log = regs().log.size();
  link(first);
  poll();
  EXPECT_EQ(regs().writes_to(r_host).size(), host_writes) << "no MAC reset";
  EXPECT_EQ(regs().writes_to(r_rx_ring).size(), ring_writes);
  for (size_t i = log; i < regs().log.size(); i++) {
    const reg_access& a = regs().log[i];
    if (a.write) EXPECT_TRUE(a.reg == r_events || a.reg == r_phy) << "wrote " << std::hex << a.reg;
  }
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));

  // A different link: the queues stop, the MAC is reset, speed and
  // duplex are programmed again and the rings handed over anew.
  receive(test_frame(1));  // left unreaped: the restart reposts it
  link(ls_up | ls_resolved | ls_100);
  poll();
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));
  auto host = regs().writes_to(r_host);
  ASSERT_GE(host.size(), host_writes + 4);
  EXPECT_EQ(host[host_writes], 0x00500000u) << "speed bits cleared";
  EXPECT_EQ(host[host_writes + 1], 0x40500000u) << "reset";
  EXPECT_EQ(host.back(), 0x00a00020u);
  EXPECT_EQ(regs().writes_to(r_rx_ring).size(), ring_writes + 2) << "cleared, then given again";
  EXPECT_EQ(regs().regs[r_tx_mac], 0x6000033fu);
  receive(test_frame(2));
  poll();
  vesk::iochunk_handle c = vesk::ndev_take_received(dev());
  ASSERT_TRUE(c);
  EXPECT_EQ(bytes(c->data, c->tail), test_frame(2));

  // Link lost: reported, queues stopped, nothing handed over.
  link(ls_resolved);
  poll();
  EXPECT_FALSE(vesk::ndev_link_ok(dev()));
  EXPECT_EQ(regs().regs[r_rx_ring], 0u);
  EXPECT_EQ(regs().regs[r_rx_control], 0x3f000800u);
  EXPECT_EQ(regs().regs[r_tx_control], 0x14u);
}

TEST_F(Jme, ReceiveHandsUpGoodFramesAndRepostsBadOnesWithTheirBuffers) {
  make();
  open_with_link();
  for (int i = 0; i < 20; i++) {
    receive(test_frame(uint8_t(0x40 + i), 60 + i));
    poll();
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(uint8_t(0x40 + i), 60 + i));
  }
  // A frame over two descriptors: both go back with the buffers they had.
  uint32_t first = rx_pos;
  uint64_t b0 = rx_buffer_address(rx_descriptor(first)), b1 = rx_buffer_address(rx_descriptor(first + 1));
  receive(test_frame(0x50, 1000), 2);
  poll();
  EXPECT_FALSE(vesk::ndev_take_received(dev()));
  EXPECT_EQ(error_count(dev()->rx_stats, e_inval), 1u);
  for (uint32_t k = 0; k < 2; k++) {
    uint8_t* d = rx_descriptor(first + k);
    EXPECT_EQ(d[3] & 0xc0, 0xc0) << k;
    EXPECT_EQ(vesk::load_le16(d + 4), 1526u) << k;
    EXPECT_EQ(d[7], 0u) << k;
  }
  EXPECT_EQ(rx_buffer_address(rx_descriptor(first)), b0);
  EXPECT_EQ(rx_buffer_address(rx_descriptor(first + 1)), b1);
  // An error byte, and a length past the posted buffer, count the same.
  receive(test_frame(0x51), 1, 0x04);
  receive(test_frame(0x52), 1, 0, 1600);
  receive(test_frame(0x53));
  poll();
  EXPECT_EQ(error_count(dev()->rx_stats, e_inval), 3u);
  vesk::iochunk_handle c = vesk::ndev_take_received(dev());
  ASSERT_TRUE(c) << "the frame after them comes through";
  EXPECT_EQ(bytes(c->data, c->tail), test_frame(0x53));
  EXPECT_EQ(dev()->rx_stats.good, 21u);
  // The queue ran out of descriptors: the frames are taken and the queue
  // started again.
  size_t starts = regs().writes_to(r_rx_control).size();
  receive(test_frame(0x54));
  regs().regs[r_events] = 0x1000;
  poll();
  c = vesk::ndev_take_received(dev());
  ASSERT_TRUE(c);
  EXPECT_EQ(bytes(c->data, c->tail), test_frame(0x54));
  auto control = regs().writes_to(r_rx_control);
  ASSERT_EQ(control.size(), starts + 1);
  EXPECT_EQ(control.back(), 0x3f000805u);
  EXPECT_EQ(regs().regs[r_events], 0u);
}

TEST_F(Jme, OpenCloseCyclesGiveTheMemoryBackAndPowerThePhyDown) {
  make();
  ASSERT_EQ(pci_->probe(), 0);
  size_t baseline = heap_in_use();
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
    link(ls_up | ls_resolved | ls_full | ls_1000);
    poll();
    hold_tx = true;
    ASSERT_EQ(send(dev(), test_frame(1)), 0);
    receive(test_frame(2));
    vesk::ndev_close_device(dev());
    hold_tx = false;
    EXPECT_EQ(heap_in_use(), baseline) << i;
    EXPECT_EQ(phy[0], 0x0800u);
    EXPECT_FALSE(vesk::ndev_link_ok(dev()));
    regs().regs[r_link] = 0;
  }
}

TEST_F(Jme, ArpAndUdpThroughTheStack) {
  make(0x0260);
  open_with_link(ls_up | ls_resolved | ls_full | ls_100);
  exchange_through_stack(dev(), wire, [this](const bytes& f) { receive(f); }, "jme_wire");
}

}  // namespace
