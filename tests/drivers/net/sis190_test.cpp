// The sis190 driver on a modelled adapter: EEPROM and GMII behind their
// registers, eight-slot rings the model walks, and for boards without an
// EEPROM a companion bridge function with the CMOS behind ports 0x78/0x79.
#include "drivers/net/sis190.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>

#include "ring_model.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"
#include "support/pci_id_lists.h"

namespace {

using namespace ring_test;
using net_test::positive;
using vesk::network_device;

// The adapter's registers, from its description.
constexpr uint32_t r_tx_control = 0x00, r_tx_ring = 0x04, r_rx_control = 0x10, r_rx_ring = 0x14,
                   r_status = 0x20, r_mask = 0x24, r_irq_control = 0x28, r_eeprom_control = 0x38,
                   r_eeprom = 0x3c, r_station = 0x40, r_gmii = 0x44, r_rgmii_delay = 0x58,
                   r_rx_mac = 0x60;
constexpr uint32_t st_tx = 1u << 2, st_rx = 1u << 6, st_link = 1u << 16;
constexpr uint32_t own = 1u << 31;
// Error codes as the adapter's driver reports them (positive form).
constexpr uint32_t e_io = 0x1d524098, e_inval = 0x1c524082;

using mac = std::array<uint8_t, 6>;
const mac station = {0x00, 0x0b, 0x6a, 0x21, 0x43, 0x65};
const mac cmos_station = {0x00, 0x0b, 0x6a, 0xc0, 0xff, 0xee};

constexpr uint16_t here = vesk::pci_location(0, 4, 0);
constexpr uint16_t bridge_at = vesk::pci_location(0, 4, 1);

struct phy_model {
  uint16_t regs[32] = {};
  bool reset_stuck = false;  // register 0 reads with bit 15 for ever
  int reads[32] = {};
  std::vector<std::pair<uint32_t, uint16_t>> writes;
};

class Sis190 : public DriverTest32 {
 protected:
  void TearDown() override {
    DriverTest::TearDown();
    cmos_port_.reset();
    tx_.reset();
    rx_.reset();
  }

  // A board with the EEPROM (signature, address in words 3-5) unless told
  // otherwise, and one known PHY at address 1 with its link up.
  void make(uint16_t device = 0x0190) {
    reg_device& r = bench(here, 0x1039, device, 0x80).regs;
    phys.clear();
    eeprom_reads.clear();
    std::memset(eeprom, 0, sizeof(eeprom));
    stuck_mask = hold_tx = false;
    tx_error = 0;
    declare_registers(r);
    eeprom[0] = 0x5a5a;
    for (int i = 0; i < 3; i++) eeprom[3 + i] = uint16_t(station[2 * i] | station[2 * i + 1] << 8);
    r.regs[r_eeprom_control] = 2;
    // A read stays busy for two polls, the data lines undefined meanwhile.
    r.hooks[r_eeprom].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      if ((v & 0x280) != 0x280) return;
      eeprom_word_ = (v >> 10) & 0x3f;
      eeprom_reads.push_back(eeprom_word_);
      eeprom_busy_ = 2;
      s = 0xa5a50080;
    };
    r.hooks[r_eeprom].read = [this](uint64_t& s, uint32_t) -> uint64_t {
      if (eeprom_busy_ && --eeprom_busy_ == 0) s = uint64_t{eeprom[eeprom_word_]} << 16;
      return s;
    };
    r.hooks[r_gmii].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      if (!(v & 0x10)) return;
      uint32_t address = (v >> 6) & 0x1f, reg = (v >> 11) & 0x1f;
      auto it = phys.find(address);
      if (v & 0x20) {
        if (it != phys.end()) {
          it->second.writes.push_back({reg, uint16_t(v >> 16)});
          it->second.regs[reg] = uint16_t(v >> 16) & (reg == 0 ? 0x7fff : 0xffff);  // reset completes at once
        }
        s = v & ~uint64_t{0x10};
      } else {
        uint16_t value = it == phys.end() ? 0xffff : it->second.regs[reg];
        if (it != phys.end() && reg == 0 && it->second.reset_stuck) value |= 0x8000;
        if (it != phys.end()) it->second.reads[reg]++;
        s = (v & 0xffe0) | uint64_t{value} << 16;
      }
    };
    write_one_to_clear(r, r_status);
    r.hooks[r_mask].write = [this](uint64_t& s, uint64_t v, uint32_t) { s = stuck_mask ? 0x100d7 : v; };
    r.hooks[r_irq_control].write = [](uint64_t& s, uint64_t v, uint32_t) { s = v & ~uint64_t{0x8000}; };
    tx_ = std::make_unique<ring>(r, r_tx_ring, 8, layout{.stride = 16, .status = 4, .buffer = 8, .owned = own});
    rx_ = std::make_unique<ring>(r, r_rx_ring, 8, layout{.stride = 16, .status = 4, .buffer = 8, .owned = own});
    r.hooks[r_tx_control].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      if (v != 0x1a11 || hold_tx) return;
      tx_->send([this](uint8_t* d) { return tx_length(d); }, tx_error << 16);
      pci_->regs.regs[r_status] |= st_tx;
    };
    add_phy(1, 0x004d, 0xd012, true);
  }
  // The adapter's register file, 128 bytes behind the BAR: 32-bit
  // registers but for the 16-bit receive MAC control and the station
  // address bytes, each with the bits it acts on.
  static void declare_registers(reg_device& r) {
    constexpr uint64_t all = 0xffffffff;
    const std::pair<uint32_t, uint64_t> map[] = {
        {0x00, 0x1a11}, {0x04, all},  {0x10, 0x1a1d}, {0x14, all},    {0x20, all}, {0x24, 0x100d7},
        {0x28, 0x8000}, {0x38, 0},    {0x3c, 0xfe80}, {0x40, all},    {0x44, all}, {0x50, 0x60},
        {0x58, 0x441},  {0x68, all},  {0x6c, all},    {0x70, 0},      {0x74, 0},
    };
    for (const auto& [reg, bits] : map) r.declare(reg, reg_device::w32, bits);
    r.declare(0x60, reg_device::w16, 0x0f02);
    r.declare_block(0x62, 6, 1, reg_device::w8);
  }
  // A transmit descriptor as the adapter takes it: handed over with the
  // interrupt and the adapter's own bits, one buffer of the frame's
  // length, the ring's end on the last slot only.
  uint32_t tx_length(const uint8_t* d) {
    const uint64_t at = reinterpret_cast<uintptr_t>(d);
    const uint32_t status = vesk::load_le32(d + 4), size = vesk::load_le32(d + 0xc);
    reg_device::check_bits("transmit descriptor status", at + 4, status, 0xc0230000);
    reg_device::check_bits("transmit descriptor size", at + 0xc, size, 0x8000ffff);
    EXPECT_EQ(status, 0xc0230000u);
    EXPECT_EQ(bool(size & own), (at - regs().regs[r_tx_ring]) / 16 == 7) << "the ring's end on slot 7 only";
    EXPECT_EQ(vesk::load_le32(d), size & 0xffff) << "the length word";
    return size & 0xffff;
  }
  void add_phy(uint32_t address, uint16_t id2, uint16_t id3, bool link) {
    phy_model& p = phys[address];
    p.regs[0] = 0x0400;  // isolated, as a PHY on a shared bus comes up
    p.regs[1] = uint16_t(0x7809 | (link ? 0x24 : 0));
    p.regs[2] = id2;
    p.regs[3] = id3;
    p.regs[4] = 0x0c01;  // pause bits the driver's advertisement replaces
    p.regs[5] = 0x41e1;  // partner: 100 full and below
  }
  // A board without EEPROM signature: the bridge function beside ours
  // and the CMOS, readable only while the bridge's bit 1 of 0x48 is clear.
  void add_bridge(uint16_t device = 0x0965) {
    eeprom[0] = 0xffff;
    pci().at(here).set8(0x0e, 0x80);  // multi-function
    pci().at(here).set8(0x73, 1);
    pci_function_model& b = pci().add(bridge_at, 0x1039, device);
    b.set8(0x48, 0x0a);
    for (int i = 0; i < 6; i++) cmos[9 + i] = cmos_station[i];
    cmos[0x12] = 0x80;
    cmos_regs_.log.clear();
    cmos_regs_.hooks[1].read = [this](uint64_t&, uint32_t) -> uint64_t {
      bool unlocked = !(pci().at(bridge_at).get8(0x48) & 2);
      return unlocked ? cmos[cmos_regs_.regs[0] & 0x7f] : 0xff;
    };
    cmos_port_ = std::make_unique<port_window>(cmos_regs_, 0x78, 2);
  }
  // The adapter writes a frame (and its 4-byte check sequence) into the
  // next receive descriptor it owns.
  bool receive(const bytes& f, uint32_t good = 1, size_t claimed = 0) {
    uint8_t* d = rx_->descriptor(rx_->pos);
    if (!(vesk::load_le32(d + 4) & own)) return false;
    const uint64_t at = reinterpret_cast<uintptr_t>(d);
    reg_device::check_bits("receive descriptor status", at + 4, vesk::load_le32(d + 4), 0xc0000000);
    reg_device::check_bits("receive descriptor size", at + 0xc, vesk::load_le32(d + 0xc), 0x8000ffff);
    EXPECT_EQ(bool(vesk::load_le32(d + 0xc) & own), rx_->pos % 8 == 7) << "the ring's end on slot 7 only";
    uint32_t size = vesk::load_le32(d + 0xc) & 0xffff;
    size_t length = claimed ? claimed : f.size() + 4;
    uint8_t* b = dma_at(rx_->buffer(rx_->pos), std::min<size_t>(f.size() + 4, size));
    if (!b) return false;
    std::memcpy(b, f.data(), std::min<size_t>(f.size(), size));
    vesk::store_le32(d, uint32_t(length) | good << 16);
    vesk::store_le32(d + 4, 0);
    rx_->pos++;
    regs().regs[r_status] |= st_rx;
    return true;
  }
  void poll() { dev()->op->poll(dev()); }

  std::map<uint32_t, phy_model> phys;
  uint16_t eeprom[64] = {};
  uint32_t eeprom_word_ = 0, eeprom_busy_ = 0;
  std::vector<uint32_t> eeprom_reads;
  uint8_t cmos[128] = {};
  reg_device cmos_regs_;
  std::unique_ptr<port_window> cmos_port_;
  std::unique_ptr<ring> tx_, rx_;
  bool hold_tx = false, stuck_mask = false;
  uint32_t tx_error = 0;
};

TEST_F(Sis190, TheAddressComesFromTheEepromOrTheBridgesCmos) {
  struct row {
    const char* name;
    bool bridge;
    uint16_t bridge_device;
    uint8_t config_73;
    uint32_t error;
    mac address;
    bool rgmii;
  };
  const row rows[] = {
      {"EEPROM signature: words 3-5, RGMII from word 2", false, 0, 0, 0, station, true},
      {"no signature: CMOS behind the 0966 bridge", true, 0x0966, 1, 0, cmos_station, true},
      {"no signature: CMOS behind the 0968 bridge", true, 0x0968, 1, 0, cmos_station, true},
      {"no signature and the bridge bit clear", true, 0x0965, 0, e_io, {}, false},
      {"no signature and no known bridge", true, 0x0964, 1, e_io, {}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    phys.clear();
    make();
    eeprom[2] = 0x80;
    if (r.bridge) {
      add_bridge(r.bridge_device);
      pci().at(here).set8(0x73, r.config_73);
    }
    int rc = pci_->probe();
    EXPECT_EQ(positive(rc), r.error);
    if (rc != 0) {
      EXPECT_EQ(pci_->func.priv, nullptr);
      continue;
    }
    EXPECT_EQ(0, std::memcmp(dev()->hw_address, r.address.data(), 6));
    // The signature, then the address words and the RGMII word only.
    std::vector<uint32_t> words = eeprom_reads;
    std::sort(words.begin(), words.end());
    EXPECT_EQ(words, r.bridge ? std::vector<uint32_t>{0} : (std::vector<uint32_t>{0, 2, 3, 4, 5}));
    // RGMII: the delay register is pulsed after the link is set up.
    EXPECT_EQ(regs().writes_to(r_rgmii_delay), (std::vector<uint64_t>{0x441, 0x440}));
    EXPECT_TRUE(vesk::ndev_link_ok(dev()));
    EXPECT_EQ(regs().regs[r_station] & 0x0f001c00, 0x04001800u) << "100 Mb/s full duplex";
    if (r.bridge) {
      EXPECT_EQ(pci().at(bridge_at).get8(0x48), 0x0a) << "the bridge's byte is put back";
      EXPECT_EQ(cmos_regs_.writes_to(0), (std::vector<uint64_t>{9, 10, 11, 12, 13, 14, 0x12}));
      auto w = pci().writes_to(bridge_at, 0x48);
      ASSERT_EQ(w.size(), 2u);
      EXPECT_EQ(w[0].value, 0x08u);
    }
  }
}

TEST_F(Sis190, TheLinkedKnownPhyIsChosenAndTheOthersIsolated) {
  struct row {
    const char* name;
    std::vector<std::tuple<uint32_t, uint16_t, uint16_t, bool>> phys;
    uint32_t chosen;
    bool rgmii;
    // With the 88E1111 on board: what its registers 0x1b and 0x14 get.
    std::pair<uint16_t, uint16_t> marvell_writes;
  };
  const row rows[] = {
      {"linked known at 7, unlinked known at 3, linked unknown at 12",
       {{3, 0x0141, 0x0cc2, false}, {7, 0x004d, 0xd021, true}, {12, 0x1234, 0x5670, true}}, 7, false, {0x808f, 0x0c60}},
      {"the 88E1111 over RGMII", {{4, 0x0141, 0x0cc2, true}}, 4, true, {0x808b, 0x0ce1}},
      {"none linked: the LAN PHY at the lowest address is the last record", {{3, 0x0141, 0x0cc2, false}, {9, 0x0143, 0xbc71, false}}, 3, false, {0x808f, 0x0c60}},
      {"all unknown and unlinked: the highest address", {{2, 0x1111, 0x2220, false}, {20, 0x3333, 0x4440, false}}, 20, false, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make();
    phys.clear();
    for (auto [a, id2, id3, link] : r.phys) add_phy(a, id2, id3, link);
    if (r.rgmii) eeprom[2] = 0x80;
    ASSERT_EQ(pci_->probe(), 0);
    for (auto& [address, p] : phys) {
      SCOPED_TRACE(address);
      ASSERT_FALSE(p.writes.empty());
      if (address == r.chosen) {
        EXPECT_EQ(p.writes.back(), (std::pair<uint32_t, uint16_t>{0, 0x9200})) << "autonegotiation restarted";
        EXPECT_EQ(p.regs[4], 0x01e1);
        if (r.marvell_writes.first) {
          for (auto w : {std::pair<uint32_t, uint16_t>{0x1b, r.marvell_writes.first},
                         std::pair<uint32_t, uint16_t>{0x14, r.marvell_writes.second}})
            EXPECT_NE(std::find(p.writes.begin(), p.writes.end(), w), p.writes.end()) << std::hex << w.first;
        }
        EXPECT_EQ(p.regs[9], 0x200);
        if (r.chosen == 7 || r.chosen == 4)
          for (auto [reg, v] : p.writes)
            if (reg == 0) EXPECT_FALSE(v & 0x400) << "a linked PHY is never isolated";
      } else {
        ASSERT_EQ(p.writes.size(), 1u) << "isolated and nothing else";
        EXPECT_EQ(p.writes[0].first, 0u);
        EXPECT_EQ(p.writes[0].second, 0x1400) << "isolated and powered down, nothing else";
      }
    }
  }
}

TEST_F(Sis190, EveryKnownPhyIsRecognisedWhateverItsRevision) {
  // A linked known PHY at 5 is chosen over a linked unknown one at 9.
  const std::pair<uint16_t, uint16_t> known[] = {{0x004d, 0xd010}, {0x004d, 0xd020}, {0x0020, 0x60c0},
                                                 {0x0143, 0xbc70}, {0x0282, 0xf010}, {0x0141, 0x0cc0},
                                                 {0x0000, 0x8200}};
  for (auto [id2, id3] : known)
    for (uint16_t revision : {0x0, 0xf}) {
      SCOPED_TRACE(testing::Message() << std::hex << id2 << ":" << id3 << " revision " << revision);
      TearDown();
      SetUp();
      make();
      phys.clear();
      add_phy(5, id2, uint16_t(id3 | revision), true);
      add_phy(9, id2, uint16_t(id3 ^ 0x0100), true);
      ASSERT_EQ(pci_->probe(), 0);
      EXPECT_EQ(phys[5].writes.back(), (std::pair<uint32_t, uint16_t>{0, 0x9200}));
      EXPECT_EQ(phys[9].writes.size(), 1u);
    }
}

TEST_F(Sis190, TheLinkSetsSpeedAndDuplexInTheStationControl) {
  struct row {
    const char* name;
    uint16_t partner, expansion, gigabit_status;
    bool bcm5461_rgmii;
    uint32_t expected;
  };
  const row rows[] = {
      {"gigabit full duplex", 0x85e1, 1, 0x0800, false, 0x07001c00},
      {"gigabit offered but not common: 100 full", 0x85e1, 1, 0x0400, false, 0x04001800},
      {"next page without the expansion bit: 100 full", 0x85e1, 0, 0x0800, false, 0x04001800},
      {"100 half", 0x4081, 0, 0, false, 0x04000800},
      {"10 full", 0x4041, 0, 0, false, 0x04001400},
      {"10 half", 0x4021, 0, 0, false, 0x04000400},
      {"nothing common", 0x4001, 0, 0, false, 0x04000400},
      {"BCM5461 over RGMII", 0x41e1, 0, 0, true, 0x07001800},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make();
    phys.clear();
    if (r.bcm5461_rgmii) {
      add_phy(1, 0x0020, 0x60c1, true);
      eeprom[2] = 0x80;
    } else {
      add_phy(1, 0x004d, 0xd012, true);
    }
    phys[1].regs[5] = r.partner;
    phys[1].regs[6] = r.expansion;
    phys[1].regs[10] = r.gigabit_status;
    regs().regs[r_station] = 0xa800e3f0;  // bits the link leaves alone, and some it replaces
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_EQ(regs().regs[r_station], r.expected | 0xa000e3f0 | (r.bcm5461_rgmii ? 0x03000000 : 0)) << std::hex
                                                                                                   << regs().regs[r_station];
    if (r.bcm5461_rgmii) {
      auto& w = phys[1].writes;
      EXPECT_NE(std::find(w.begin(), w.end(), std::pair<uint32_t, uint16_t>{0x18, 0xf1c7}), w.end());
      EXPECT_NE(std::find(w.begin(), w.end(), std::pair<uint32_t, uint16_t>{0x1c, 0x8c00}), w.end());
    }
  }
}

TEST_F(Sis190, FramesBothWaysAndTheOwnedSlotAndOversizedFrames) {
  make();
  regs().regs[r_status] = 0x10044;  // left from before: acknowledged at probe and open
  open();
  EXPECT_EQ(regs().regs[r_status], 0u);
  EXPECT_EQ(regs().regs[r_tx_control], 0x1a01u);
  EXPECT_EQ(regs().regs[r_rx_control], 0x1a1du);
  EXPECT_EQ(regs().regs[r_rx_mac], 0xe02u);
  // The station address reached 0x62-0x67, byte by byte, while the
  // receive MAC control had its filter bits cleared; then the start value
  // and the filter.
  std::vector<uint32_t> byte_writes;
  for (const reg_access& a : regs().log)
    if (a.write && a.bytes == 1) byte_writes.push_back(a.reg);
  EXPECT_EQ(byte_writes, (std::vector<uint32_t>{0x62, 0x63, 0x64, 0x65, 0x66, 0x67}));
  for (int i = 0; i < 6; i++) EXPECT_EQ(regs().regs[0x62 + i], station[i]);
  auto mac_control = regs().writes_to(r_rx_mac);
  ASSERT_GE(mac_control.size(), 3u);
  EXPECT_EQ(std::vector<uint64_t>(mac_control.end() - 2, mac_control.end()), (std::vector<uint64_t>{2, 0xe02}));
  EXPECT_EQ(regs().regs[0x68], 0xffffffffu);
  EXPECT_EQ(regs().regs[0x6c], 0xffffffffu);
  EXPECT_EQ(regs().regs[0x50], 0x60u);
  // Probe and open each reset the adapter.
  auto resets = regs().writes_to(r_irq_control);
  EXPECT_EQ(std::count(resets.begin(), resets.end(), 0x8000u), 2);
  vesk::ndev_set_irq(dev(), 1);
  EXPECT_EQ(regs().regs[r_mask], 0x100d7u);
  vesk::ndev_set_irq(dev(), 0);
  EXPECT_EQ(regs().regs[r_mask], 0u);
  // Short frames leave padded; ten frames wrap the ring.
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(send(dev(), test_frame(uint8_t(i), i == 0 ? 42 : 60)), 0);
    poll();
  }
  ASSERT_EQ(tx_->wire.frames.size(), 10u);
  bytes padded = test_frame(0, 42);
  padded.resize(60, 0);
  EXPECT_EQ(tx_->wire.frames[0].bytes, padded);
  EXPECT_EQ(dev()->tx_stats.good, 10u);
  // The last descriptor carries the end-of-ring bit in both rings.
  EXPECT_TRUE(vesk::load_le32(tx_->descriptor(7) + 0xc) & own);
  EXPECT_TRUE(vesk::load_le32(rx_->descriptor(7) + 0xc) & own);

  // With all eight slots owned by the adapter the ninth is refused; the
  // device completes it with that code. Errors the adapter reports end
  // frames with the same code.
  hold_tx = true;
  EXPECT_EQ(regs().regs[r_status], 0u);
  for (int i = 0; i < 8; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(0x20 + i))), 0) << i;
  EXPECT_EQ(positive(send(dev(), test_frame(0x28))), e_inval);
  EXPECT_EQ(error_count(dev()->tx_stats, e_inval), 1u);
  hold_tx = false;
  tx_error = 1;
  regs().write(r_tx_control, 4, 0x1a11);
  poll();
  EXPECT_EQ(tx_->wire.frames.size(), 18u);
  EXPECT_EQ(error_count(dev()->tx_stats, e_inval), 9u);
  EXPECT_EQ(dev()->tx_stats.good, 10u);

  // Receive: good frames arrive without their check sequence, across the
  // ring's end; a frame over 1536 bytes, a bad one and one shorter than
  // the check sequence are given back to the adapter uncounted.
  for (int i = 0; i < 9; i++) {
    ASSERT_TRUE(receive(test_frame(uint8_t(0x30 + i), 60 + i)));
    poll();
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(uint8_t(0x30 + i), 60 + i));
  }
  ASSERT_TRUE(receive(test_frame(0x40, 1533), 1, 1536 + 4 + 1));
  ASSERT_TRUE(receive(test_frame(0x41, 1532), 1, 1536 + 4));
  ASSERT_TRUE(receive(test_frame(0x42), 2));
  ASSERT_TRUE(receive(test_frame(0x43), 1, 3));
  poll();
  vesk::iochunk_handle c = vesk::ndev_take_received(dev());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tail - c->data, 1536) << "exactly 1536 bytes is taken";
  EXPECT_FALSE(vesk::ndev_take_received(dev()));
  EXPECT_EQ(dev()->rx_stats.bad, 0u);
  for (uint32_t i = 9; i < 13; i++) {
    if (i == 10) continue;
    EXPECT_EQ(rx_->status(i), 0xc0000000u) << "given back " << i;
  }
}

TEST_F(Sis190, ASlotWhoseCompletionIsNotReapedIsNotReused) {
  make();
  open();
  // The adapter sends all eight at once; nothing has been polled yet.
  for (int i = 0; i < 8; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
  EXPECT_EQ(positive(send(dev(), test_frame(8))), e_inval);
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 8u);
  EXPECT_EQ(error_count(dev()->tx_stats, e_inval), 1u);
  ASSERT_EQ(send(dev(), test_frame(9)), 0);
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 9u);
  ASSERT_EQ(tx_->wire.frames.size(), 9u);
  EXPECT_EQ(tx_->wire.frames[8].bytes, test_frame(9));
}

TEST_F(Sis190, CloseEndsAgainstAMaskThatNeverClearsAndCyclesGiveMemoryBack) {
  make();
  ASSERT_NO_FATAL_FAILURE(open_close_cycles(3));
  size_t baseline = heap_in_use();
  ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
  stuck_mask = true;
  regs().write(r_mask, 4, 0);
  uint64_t start = now_ms();
  size_t stops = regs().writes_to(r_tx_control).size();
  vesk::ndev_close_device(dev());
  EXPECT_LE(now_ms() - start, 1000u) << "bounded in virtual time";
  EXPECT_EQ(regs().writes_to(r_tx_control).size() - stops, 100u) << "the stop was repeated 100 times";
  EXPECT_EQ(heap_in_use(), baseline);
}

TEST_F(Sis190, ArpAndUdpThroughTheStack) {
  make(0x0191);
  open();
  exchange_through_stack(dev(), tx_->wire, [this](const bytes& f) { ASSERT_TRUE(receive(f)); }, "sis190_wire");
}

TEST_F(Sis190, APhyStuckInResetLeavesTheLinkAloneAndAllOnesStatusIsNoEvent) {
  make();
  phys[1].reset_stuck = true;
  uint64_t start = now_ms();
  ASSERT_EQ(pci_->probe(), 0);
  // 100 reads of register 0, each a GMII command of at least 1 ms and
  // 1 ms apart: then the link check gives up without a word.
  EXPECT_GE(now_ms() - start, 200u);
  EXPECT_EQ(phys[1].reads[0], 1 + 100) << "the choice's read, then the link check's";
  EXPECT_FALSE(vesk::ndev_link_ok(dev()));
  EXPECT_TRUE(regs().writes_to(r_station).empty());
  phys[1].reset_stuck = false;
  open();
  // A status of all ones is an adapter gone from the bus: nothing is
  // acknowledged and no link is looked for.
  size_t acknowledged = regs().writes_to(r_status).size();
  regs().regs[r_status] = 0xffffffff;
  poll();
  EXPECT_EQ(regs().writes_to(r_status).size(), acknowledged);
  EXPECT_FALSE(vesk::ndev_link_ok(dev()));
  regs().regs[r_status] = st_link;
  poll();
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));
}

TEST_F(Sis190, ProbeFailuresGiveEverythingBack) {
  make();
  phys.clear();
  EXPECT_EQ(positive(pci_->probe()), e_io) << "no PHY answers";
  EXPECT_EQ(pci_->func.priv, nullptr);
  TearDown();
  SetUp();
  make();
  pci_->drop_bar();
  EXPECT_EQ(positive(pci_->probe()), e_io) << "no memory BAR";
}

// The id tables as the adapters' and the bridges' lists give them, and
// the two PCI records that carry them.
TEST(Sis190Ids, TheControllerAndBridgeTablesAreTheListsInOrder) {
  vesk::test::expect_pci_ids_whole(
      {"sis190", vesk::sis190_ids, {{"sis190", 0x1039, 0x0190, 0}, {"sis191", 0x1039, 0x0191, 0}}});
  vesk::test::expect_pci_ids_whole(
      {"the bridges",
       vesk::sis190_bridge_ids,
       {{nullptr, 0x1039, 0x0965, 0}, {nullptr, 0x1039, 0x0966, 0}, {nullptr, 0x1039, 0x0968, 0}}});
  const struct {
    vesk::table<vesk::pci_id_entry> ids;
    int (*probe)(vesk::pci_function*);
    void (*remove)(vesk::pci_function*);
  } records[] = {
      {vesk::sis190_ids, vesk::sis190_probe, vesk::sis190_remove},
      {vesk::sis190_bridge_ids, vesk::sis190_bridge_probe, vesk::sis190_bridge_remove},
  };
  for (const auto& rec : records) vesk::test::expect_pci_record(rec.probe, rec.remove, rec.ids.begin(), rec.ids.size());
  EXPECT_EQ(net_test::error_code_positive(vesk::errnum::enomem, vesk::errfile_sis190), 0x31524089u);
}

}  // namespace
