// The vendor-14e4 gigabit driver on a modelled controller of each chip
// generation: identification, the address, the DMA test, the PHY and the
// link, the initialisation and the data path.
#include "drivers/net/g14e4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/open.h"
#include "g14e4_model.h"
#include "net/net_fixture.h"
#include "net/neighbour.h"
#include "net/udp.h"
#include "support/fake_platform.h"
#include "support/fake_wire.h"
#include "support/tap_device.h"
#include "support/temp_file.h"

namespace {

using namespace g14e4_test;
using net_test::positive;
using vesk::network_device;

// The driver's codes, as the chip's description gives them.
constexpr uint32_t nomem = 0x312c4089, inval = 0x1c2c4082, nodev = 0x2c2c4087, noent = 0x2d2c408e, io = 0x1d2c4098,
                   nobufs = 0x2a2c4089;

// The chip generations the tests run on.
profile early() {  // ASIC 0 on PCI-X: the DMA test, the oldest initialisation
  profile p{.name = "5700 on PCI-X"};
  p.pcix = true;
  return p;
}
profile serdes() {  // ASIC 2, a fibre port; management firmware
  profile p{.name = "5703 serdes"};
  p.device = 0x16a7;
  p.host_rev = 0x2000;
  p.pcix = true;
  p.phy_id = 0x60010140;
  p.config_block = true;
  p.config_word = 0x1a0;  // serdes, management firmware, EEPROM write protect
  return p;
}
profile gen6() {  // ASIC 0x5717 by its product id, without boot code
  profile p{.name = "5717 without boot code"};
  p.device = 0x1655;
  p.host_rev = 0xf000;
  p.product_reg = 0xf4;
  p.product_id = 0x05717000;
  p.express = true;
  p.phy_id = 0x5c0d8a00;
  p.boot_code = false;
  return p;
}
profile gen4() {  // ASIC 0x5784 by its product id, management firmware, the OTP word
  profile p{.name = "5784 with management firmware"};
  p.device = 0x1698;
  p.host_rev = 0xf000;
  p.product_reg = 0xbc;
  p.product_id = 0x05784100;
  p.express = true;
  p.link_control = 0x100;
  p.phy_id = 0xbc050cc0;
  p.config_block = true;
  p.config_word = 0x180;
  p.otp = 0x12345678;
  p.preset = {{0x3600, 0x10000}};
  return p;
}
profile fast() {  // ASIC 0xc: 10/100, mailboxes in the memory window
  profile p{.name = "ASIC 0xc"};
  p.device = 0x16fd;
  p.host_rev = 0xc001;
  p.asic_c = true;
  p.eeprom_mac_at = 0x10;
  p.phy_id = 0x60008110;
  return p;
}

class G14e4 : public net_test::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    pci_reset();
    ASSERT_TRUE(heap_below_4g());
  }
  void TearDown() override {
    release();
    pci_.reset();
    expect_heap_back();
  }
  void release() {
    if (open_) vesk::ndev_close_device(dev());
    if (pci_ && pci_->func.priv) pci_->remove();
    open_ = false;
    chip_.reset();
  }
  // One bench function serves every profile of a test: its configuration
  // space starts afresh with the profile's ids.
  void make(const profile& p) {
    if (!pci_) {
      pci_ = std::make_unique<bench_function>(vesk::pci_location(0, 4, 0), p.vendor, p.device);
    } else {
      pci_function_model& c = pci_->config();
      for (uint32_t r = 0x04; r < c.config.size(); r++)
        if (r < 0x10 || r >= 0x14) c.config[r] = 0;
      pci_->regs.regs.clear();
    }
    pci_->config().set16(0x00, p.vendor);
    pci_->config().set16(0x02, p.device);
    chip_ = std::make_unique<chip>(*pci_, p);
  }
  void restart(const profile& p) {
    release();
    expect_heap_back();
    NetTest::SetUp();
    make(p);
  }
  void open() {
    ASSERT_EQ(pci_->probe(), 0);
    ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
    open_ = true;
  }
  network_device* dev() const { return pci_->netdev(); }
  vesk::g14e4_identity identity() const {
    vesk::g14e4_identity id{};
    EXPECT_TRUE(vesk::g14e4_identify(dev(), &id));
    return id;
  }
  void poll() { dev()->op->poll(dev()); }
  static bytes frame(uint8_t fill, size_t length = 60) {
    return eth_frame(broadcast_mac, {2, 0, 0, 0, 0, 9}, 0x88b5, bytes(length - 14, fill));
  }
  static int send(network_device* dev, const bytes& f) {
    vesk::iochunk_handle c = vesk::iochunk_new(f.size());
    std::memcpy(vesk::iochunk_put(c.get(), f.size()), f.data(), f.size());
    return vesk::ndev_send(dev, c.take());
  }
  size_t received() {
    size_t n = 0;
    while (vesk::iochunk_handle c = vesk::ndev_take_received(dev())) n++;
    return n;
  }
  uint32_t reg(uint32_t r) { return chip_->regs[r]; }

  std::unique_ptr<bench_function> pci_;
  std::unique_ptr<chip> chip_;
  bool open_ = false;
};

using namespace vesk;

TEST_F(G14e4, TheChipIsIdentifiedFromHostControlAndProductId) {
  constexpr u32 base = g14e4_eeprom_write_protect | g14e4_pause_autoneg;
  constexpr u32 to_gen2 = g14e4_core_gen2, to_gen3 = to_gen2 | g14e4_core_gen3, to_gen4 = to_gen3 | g14e4_core_gen4,
                to_gen6 = to_gen4 | g14e4_core_gen5 | g14e4_core_gen6;
  struct row {
    profile p;
    u32 revision, chip_flags, phy_flags;
    u32 dma_control;  // register 0x6c after the probe (the DMA test's boundary included)
  };
  auto with = [](profile p, auto change) {
    change(p);
    return p;
  };
  const row rows[] = {
      {early(), 0x0100, base | g14e4_pcix_mode | g14e4_tagged_status, 0, 0x76db080f},
      {with(early(), [](profile& p) { p.name = "5701 wired for 10/100", p.host_rev = 0x1000, p.misc = 0x4000; }),
       0x1000, base | g14e4_pcix_mode | g14e4_tagged_status, g14e4_phy_speed_10_100 | g14e4_phy_dsp_fixup_1,
       0x769c0000},
      {with(early(), [](profile& p) { p.name = "PCI-X capability but bus in PCI mode", p.pci_state = 4; }), 0x0100,
       base | g14e4_tagged_status, 0, 0x76ff080f},
      {serdes(), 0x2000, base | g14e4_pcix_mode | g14e4_tagged_status | g14e4_mgmt_fw,
       g14e4_phy_serdes | g14e4_phy_keep_aux7_default | g14e4_phy_dsp_fixup_1 | g14e4_phy_dsp_fixup_2, 0x769f0000},
      {with(early(), [](profile& p) { p.name = "revision 0x5000 is 0x6000", p.host_rev = 0x5000, p.pcix = false; }),
       0x6000, base | to_gen3 | g14e4_tagged_status, g14e4_phy_dsp_fixup_3, 0x763f000f},
      {with(early(), [](profile& p) { p.name = "5704 variant", p.host_rev = 0x3001, p.misc = 0x10000, p.pcix = false; }),
       0x3001, base | to_gen2 | g14e4_asic3_variant, g14e4_phy_dsp_fixup_3, 0x763f0000},
      {with(early(), [](profile& p) { p.name = "ASIC 7", p.host_rev = 0x7000; }), 0x7000, base | g14e4_pcix_mode,
       g14e4_phy_keep_aux7_default | g14e4_phy_link_irq, 0x76db080f},
      {fast(), 0xc001, base | to_gen3 | g14e4_tagged_status,
       g14e4_phy_fast | g14e4_phy_speed_10_100 | g14e4_phy_keep_aux7_default, 0x763f000f},
      {gen6(), 0x05717000,
       base | to_gen6 | g14e4_pci_express | g14e4_reg7c04_quirk | g14e4_power_unit_present | g14e4_tagged_status, 0,
       0},  // none written
      {gen4(), 0x05784100,
       base | to_gen4 | g14e4_pci_express | g14e4_clkreq_quirk | g14e4_power_unit_present | g14e4_tagged_status |
           g14e4_mgmt_fw,
       g14e4_phy_dsp_fixup_4, 0x76180000},
      {with(gen4(), [](profile& p) { p.name = "5761 at 0xfc", p.device = 0x16b0, p.product_reg = 0xfc,
                                     p.product_id = 0x05761000, p.link_control = 0, p.config_block = false; }),
       0x05761000, base | to_gen4 | g14e4_pci_express | g14e4_power_unit_present | g14e4_tagged_status,
       g14e4_phy_dsp_fixup_4, 0x76180000},
      {with(gen4(), [](profile& p) { p.name = "5784 device 0x1673", p.device = 0x1673, p.config_block = false; }),
       0x05784100, base | to_gen4 | g14e4_pci_express | g14e4_clkreq_quirk | g14e4_power_unit_present | g14e4_tagged_status,
       g14e4_phy_dsp_fixup_4 | g14e4_phy_dsp_fixup_4_trim, 0x76180000},
      {with(gen4(), [](profile& p) { p.name = "5785 is express without the capability", p.device = 0x1699,
                                     p.product_id = 0x05785000, p.express = false, p.config_block = false; }),
       0x05785000, base | to_gen4 | g14e4_pci_express | g14e4_power_unit_present | g14e4_tagged_status, 0, 0x76180000},
      {with(gen4(), [](profile& p) { p.name = "57780 step 1", p.device = 0x1692, p.product_id = 0x57780001,
                                     p.config_block = false; }),
       0x57780001, base | to_gen4 | g14e4_pci_express | g14e4_clkreq_quirk | g14e4_power_unit_present |
           g14e4_tagged_status, 0, 0x76180000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.p.name);
    restart(r.p);
    pci_->config().set16(0x04, 0x10);  // memory write and invalidate, as firmware may leave it
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_EQ(pci_->config().get16(0x04) & 0x10, 0) << "memory write and invalidate off";
    g14e4_identity id = identity();
    if (r.revision >> 12 == 1) EXPECT_EQ(pci_->config().get8(0x0d), 64) << "latency raised on ASIC 1";
    EXPECT_EQ(id.revision, r.revision);
    EXPECT_EQ(id.chip_flags, r.chip_flags);
    EXPECT_EQ(id.phy_flags, r.phy_flags);
    EXPECT_EQ(id.led_control, r.p.config_block ? 0u : 0x800u) << "mode 0 from the block, the default without";
    EXPECT_EQ(reg(r_dma_ctl), r.dma_control);
    EXPECT_EQ(chip_->mi_while_polling, 0) << "automatic polling is off around every PHY access";
  }
  // A conventional chip without the PCI-X capability.
  restart(with(early(), [](profile& p) { p.pcix = false; }));
  EXPECT_EQ(positive(pci_->probe()), io);
  // No register window.
  restart(early());
  pci_->drop_bar();
  EXPECT_EQ(positive(pci_->probe()), noent);
}

TEST_F(G14e4, TheAddressComesFromTheMailboxTheEepromOrTheRegisters) {
  struct row {
    const char* name;
    bool mailbox_group, eeprom_works, registers_zero;
    std::array<uint8_t, 6> profile::*expected;
  };
  const row rows[] = {
      {"the boot code's mailbox", false, true, false, &profile::mailbox_mac},
      {"a group address in the mailbox: the EEPROM", true, true, false, &profile::eeprom_mac},
      {"and the EEPROM busy: the registers", true, false, false, &profile::register_mac},
      {"none valid", true, false, true, nullptr},
  };
  // Where the EEPROM keeps the address, by chip.
  struct place {
    profile p;
    uint32_t at;
  };
  profile asic2 = serdes();
  asic2.preset = {{0xb8, 4}};
  const place places[] = {{gen6(), 0x7c}, {asic2, 0xcc}, {serdes(), 0x7c}, {fast(), 0x10}};
  for (place pl : places) {
    SCOPED_TRACE(pl.p.name);
    pl.p.mac_mailbox = false;
    pl.p.eeprom_mac_at = pl.at;
    restart(pl.p);
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_EQ(0, std::memcmp(dev()->hw_address, pl.p.eeprom_mac.data(), 6));
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    profile p = early();
    if (r.mailbox_group) p.mailbox_mac[0] = 0x01;
    p.eeprom_works = r.eeprom_works;
    if (r.registers_zero) p.register_mac = {};
    restart(p);
    uint64_t before = vesk::test::state().now_ns;
    if (!r.expected) {
      EXPECT_EQ(positive(pci_->probe()), inval);
      continue;
    }
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_EQ(0, std::memcmp(dev()->hw_address, (p.*r.expected).data(), 6));
    if (!r.eeprom_works) EXPECT_GE(vesk::test::state().now_ns - before, 1'000'000'000u) << "the EEPROM waited 1 s";
  }
}

TEST_F(G14e4, TheNicConfigurationBlockSetsLedsManagementAndPortKind) {
  struct row {
    const char* name;
    uint16_t host_rev;
    uint32_t word, word2, version;
    uint16_t subsys_vendor, subsys_id;
    uint32_t led;
    uint32_t flags;      // of the configuration-block flags
    uint32_t phy_flags;  // of the block's PHY flags
  };
  constexpr u32 block_flags = g14e4_mgmt_fw | g14e4_mgmt_engine | g14e4_eeprom_write_protect | g14e4_eeprom_unprotected;
  constexpr u32 block_phy = g14e4_phy_serdes | g14e4_phy_mii_serdes | g14e4_phy_shadow4_fix | g14e4_phy_serdes_cfg_skip;
  const row rows[] = {
      {"ASIC 0, LED mode 8", 0x0100, 0x108, 0, 0, 0, 0, 0x1000, g14e4_eeprom_write_protect, 0},
      {"ASIC 0, mode 0, EEPROM unprotected", 0x0100, 0x000, 0, 0, 0, 0, 0x800, g14e4_eeprom_unprotected, 0},
      {"ASIC 0 on a 0x1028 board", 0x0100, 0x100, 0, 0, 0x1028, 1, 0x1000, g14e4_eeprom_write_protect, 0},
      {"0x161f:0x2063 is never write protected", 0x0100, 0x100, 0, 0, 0x161f, 0x2063, 0x800, 0, 0},
      {"ASIC 6, second word mode 0x8000 and its PHY bits", 0x5000, 0x100, 0x68000, 1, 0, 0, 0x5800,
       g14e4_eeprom_write_protect, g14e4_phy_shadow4_fix | g14e4_phy_serdes_cfg_skip},
      {"ASIC 6, mode 0x10000", 0x5000, 0x100, 0x10000, 255, 0, 0, 0x2000, g14e4_eeprom_write_protect, 0},
      {"ASIC 6, mode 0x18000", 0x5000, 0x100, 0x18000, 2, 0, 0, 0x9800, g14e4_eeprom_write_protect, 0},
      {"ASIC 6, version 0: no second word", 0x5000, 0x100, 0x18000, 0, 0, 0, 0, g14e4_eeprom_write_protect, 0},
      {"ASIC 7 never reads the second word", 0x7000, 0x100, 0x10000, 1, 0, 0, 0x800, g14e4_eeprom_write_protect, 0},
      {"management engine", 0x0100, 0x200180, 0, 0, 0, 0, 0x800,
       g14e4_eeprom_write_protect | g14e4_mgmt_fw | g14e4_mgmt_engine, 0},
      {"serdes on ASIC 0", 0x0100, 0x120, 0, 0, 0, 0, 0x800, g14e4_eeprom_write_protect, g14e4_phy_serdes},
      {"serdes on a later chip is MII serdes", 0x5000, 0x120, 0, 0, 0, 0, 0, g14e4_eeprom_write_protect,
       g14e4_phy_mii_serdes},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    profile p = early();
    p.host_rev = r.host_rev;
    p.pcix = r.host_rev >> 12 != 6;
    p.config_block = true;
    p.config_word = r.word;
    p.config_word2 = r.word2;
    p.config_version = r.version;
    p.config_phy = 0x8110 << 16 | 0x6000;
    p.subsys_vendor = r.subsys_vendor;
    p.subsys_id = r.subsys_id;
    // A copper id from the PHY would take the serdes kind back.
    if (r.phy_flags & g14e4_phy_serdes) p.phy_id = 0;
    restart(p);
    ASSERT_EQ(pci_->probe(), 0);
    g14e4_identity id = identity();
    EXPECT_EQ(id.led_control, r.led);
    EXPECT_EQ(id.chip_flags & block_flags, r.flags);
    EXPECT_EQ(id.phy_flags & block_phy, r.phy_flags);
    EXPECT_EQ(reg(r_mac_mode) & 0x18000000, (r.flags & g14e4_mgmt_engine) ? 0x18000000u : 0u);
  }
}

TEST_F(G14e4, EveryWaitOnTheChipEnds) {
  struct row {
    const char* name;
    void (*spoil)(chip&);
    uint32_t code;
    uint64_t within_ms;
  };
  const row rows[] = {
      {"the MI interface stays busy", [](chip& c) { c.mi_stuck = true; }, nodev, 200},
      {"the DMA engine never finishes", [](chip& c) { c.dma_dead = true; }, nodev, 50},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    restart(early());
    r.spoil(*chip_);
    uint64_t before = vesk::test::state().now_ns;
    EXPECT_EQ(positive(pci_->probe()), r.code);
    EXPECT_LT(vesk::test::state().now_ns - before, r.within_ms * 1'000'000);
  }
}

TEST_F(G14e4, TheDmaTestFallsBackToSixteenByteWritesOnce) {
  profile p = early();
  p.dma_bad_rounds = 1;
  make(p);
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(chip_->dma_rounds, 2);
  EXPECT_EQ(reg(r_dma_ctl) & 0x3800, 0x800u);
  EXPECT_EQ(reg(r_dma_ctl) & 0xffc007ff, 0x76c0000fu) << "conventional PCI-X on ASIC 0";

  p.dma_bad_rounds = -1;
  restart(p);
  EXPECT_EQ(positive(pci_->probe()), nodev);
  EXPECT_EQ(chip_->dma_rounds, 2);
}

TEST_F(G14e4, ThePhyIsProbedByIdTheNicConfigurationOrTheSubsystem) {
  // The PHY class that needs its DSP set up: twice by the probe, once by
  // the link set-up.
  profile p = early();
  p.phy_id = 0x60008055;
  make(p);
  ASSERT_EQ(pci_->probe(), 0);
  const std::vector<std::pair<uint16_t, uint16_t>> init = {
      {0x0012, 0x1804}, {0x0013, 0x1204}, {0x8006, 0x0132}, {0x8006, 0x0232}, {0x201f, 0x0a20}};
  int runs = 0;
  const auto& w = chip_->dsp_writes;
  for (size_t i = 0; i + init.size() <= w.size(); i++)
    if (std::equal(init.begin(), init.end(), w.begin() + i)) runs++;
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(identity().phy_id, 0x60008055u);

  // No PHY answers, no configuration block: the subsystem table.
  p = early();
  p.phy_id = 0;
  p.subsys_vendor = 0x14e4;
  p.subsys_id = 0x0003;
  restart(p);
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(identity().phy_flags & g14e4_phy_serdes, g14e4_phy_serdes);
  EXPECT_EQ(identity().phy_id, 0u);

  // The configuration block names the PHY.
  p.subsys_id = 0x7777;
  p.config_block = true;
  p.config_phy = 0x8110 << 16 | 0x6000;  // as the boot code packs it
  restart(p);
  ASSERT_EQ(pci_->probe(), 0);
  // (w AND 0xfc00) << 16 | (w >> 16) << 10 | (w AND 0x3ff)
  EXPECT_EQ(identity().phy_id, 0x62044000u);

  // Nothing known: no device.
  p.config_block = false;
  restart(p);
  EXPECT_EQ(positive(pci_->probe()), nodev);
}

TEST_F(G14e4, ThePhyResetAppliesTheFixUpsOfItsChip) {
  using dsp = std::vector<std::pair<uint16_t, uint16_t>>;
  struct row {
    profile p;
    dsp expected;  // in this order among the DSP writes
  };
  auto with = [](profile p, const char* name, uint16_t rev) {
    p.name = name;
    p.host_rev = rev;
    p.pcix = rev >> 12 < 3;
    return p;
  };
  const row rows[] = {
      {with(early(), "chip step 0x10", 0x1000), {{0x201f, 0x2aaa}, {0x000a, 0x0323}}},
      {with(early(), "a core_gen2 chip of the older groups", 0x5000), {{0x000a, 0x310b}, {0x201f, 0x9506}, {0x401f, 0x14e2}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.p.name);
    restart(r.p);
    open();
    const dsp& w = chip_->dsp_writes;
    EXPECT_NE(std::search(w.begin(), w.end(), r.expected.begin(), r.expected.end()), w.end());
    EXPECT_EQ(chip_->shadows[0], 0x0400u) << "the DSP clock back off";
  }
  // Full revision 0x2000: the shadow register written twice.
  restart(with(early(), "full revision 0x2000", 0x2000));
  size_t before = chip_->writes[r_mi_com].size();
  open();
  int shadow_writes = 0;
  for (size_t i = before; i < chip_->writes[r_mi_com].size(); i++)
    if ((chip_->writes[r_mi_com][i] & 0x0c1fffff) == (0x04000000 | 0x1c << 16 | 0x8d68)) shadow_writes++;
  EXPECT_EQ(shadow_writes, 2);
}

TEST_F(G14e4, TheAuxiliaryStatusGivesSpeedDuplexAndLink) {
  struct row {
    uint16_t aux;
    uint16_t speed;
    uint8_t duplex;
    uint32_t port_mode;  // MAC mode bits 1-3
  };
  const row rows[] = {
      {0x0100, 10, 0, 0x6},  {0x0200, 10, 1, 0x4},   {0x0300, 100, 0, 0x6}, {0x0500, 100, 1, 0x4},
      {0x0600, 1000, 0, 0xa}, {0x0700, 1000, 1, 0x8}, {0x0400, 0xffff, 0xff, 0x8},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.aux);
    restart(early());
    chip_->aux_status = r.aux;
    // The PHY reset at open brings back its default advertisement; the
    // first set-up advertises pause again and the next one finds it.
    open();
    chip_->link_change();
    poll();
    g14e4_identity id = identity();
    EXPECT_EQ(id.speed, r.speed);
    EXPECT_EQ(id.duplex, r.duplex);
    EXPECT_TRUE(ndev_link_ok(dev()));
    EXPECT_EQ(reg(r_mac_mode) & 0xe, r.port_mode);
    EXPECT_EQ(reg(r_tx_len), r.speed == 1000 && r.duplex == 0 ? 0x26ffu : 0x2620u);
    // Only a full-duplex link resolves pause (both ends advertise it).
    bool pause = r.duplex == 1;
    EXPECT_EQ((reg(r_tx_mode) & 0x10) != 0, pause);
    EXPECT_EQ((reg(r_rx_mode) & 0x4) != 0, pause);
  }
  // No link.
  restart(early());
  chip_->link = false;
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_FALSE(ndev_link_ok(dev()));
  EXPECT_EQ(chip_->phy_regs[0] & 0x1200, 0x1200) << "negotiation restarted";
}

TEST_F(G14e4, OneLinkChangeBitGivesOneLinkSetUp) {
  make(early());
  open();
  size_t before = chip_->writes[r_mac_status].size();
  chip_->link = false;
  chip_->link_change();
  poll();
  EXPECT_EQ(chip_->writes[r_mac_status].size(), before + 1);
  EXPECT_FALSE(ndev_link_ok(dev()));
  EXPECT_EQ(chip_->phy_regs[0x10], 2u) << "ASIC 0 with LED control 0x800";
  EXPECT_EQ(chip_->phy_regs[0x1b], 0xffffu) << "every PHY interrupt masked";
  EXPECT_EQ(chip_->shadows[2], 2u) << "auxiliary shadow 2 cleared";
  EXPECT_EQ(chip_->shadows[7] & 0x8017, 0x8017u) << "shadow 7 with bit 4";
  EXPECT_EQ(load_le32(chip_->status_block()) & 2, 0u) << "the bit is cleared";
  poll();
  EXPECT_EQ(chip_->writes[r_mac_status].size(), before + 1);
  chip_->link = true;
  chip_->link_change();
  poll();
  EXPECT_TRUE(ndev_link_ok(dev()));
}

TEST_F(G14e4, OpenInitialisesEveryGeneration) {
  struct row {
    profile p;
    uint32_t rules_cleared;  // rules 4 up to this are cleared
    uint32_t send_end, return_end;  // other ring control blocks disabled up to these
    std::vector<std::pair<uint32_t, uint32_t>> values;  // registers as the initialisation leaves them
  };
  const uint32_t bm = 0x4410, std_flags = r_std_rcb + 8;
  const std::vector<std::pair<uint32_t, uint32_t>> profile_c = {
      {bm, 0x50}, {bm + 4, 0x20}, {bm + 8, 0x60}, {0x4434, 5}, {0x4438, 10}, {r_wdma, 0x3fe}, {std_flags, 0x02000000},
      {0x3400, 6}, {0x3800, 2}, {0x6400, 2}, {0x2018, 0xffffff}, {0x2468, 2}, {r_std_rcb + 0xc, 0x6000},
      {0x4408, 0x8000}, {0x442c, 0x2000}, {0x4430, 0x2000}, {0x6800, 0x4930034}};
  auto plus = [](std::vector<std::pair<uint32_t, uint32_t>> v, std::vector<std::pair<uint32_t, uint32_t>> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const row rows[] = {
      {early(), 16, 0x200, 0x300, plus(profile_c, {{0x3c28, 1000000}, {0x440c, 0x18000}})},
      {serdes(), 12, 0x200, 0x300, plus(profile_c, {{0x440c, 0x10000}})},
      {gen6(), 8, 0x140, 0x310,
       {{bm, 0}, {bm + 4, 0x2a}, {bm + 8, 0xa0}, {0x4434, 5}, {0x4438, 10}, {r_wdma, 0x200003fe},
        {std_flags, 0x02001800}, {0x3628, 0x2000}, {0x6800, 0x14930034}}},
      {gen4(), 4, 0x110, 0x210,
       {{bm + 4, 0x10}, {bm + 8, 0x60}, {r_wdma, 0x200003fe}, {std_flags, 0x02000000}, {0x3628, 0x2000}}},
      {fast(), 8, 0x110, 0x210, {{bm + 4, 4}, {bm + 8, 0x10}, {r_wdma, 0x3fe}, {std_flags, 0x02000000}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.p.name);
    restart(r.p);
    ASSERT_EQ(pci_->probe(), 0);
    uint64_t before = vesk::test::state().now_ns;
    int phy_resets = chip_->phy_resets;
    ASSERT_EQ(ndev_open_device(dev()), 0);
    open_ = true;
    if (!r.p.boot_code) EXPECT_GE(vesk::test::state().now_ns - before, 1'000'000'000u) << "the boot code's wait";
    for (uint32_t block : {r_bufmgr, r_rdma, r_wdma, r_tx_mode, r_rx_mode, r_sdi, r_sdc, r_sbdi, r_sbdc, r_sbds, r_rlp,
                           r_rdbdi, r_rdc, r_rbdi, r_rbdc, r_coal, r_arbiter})
      EXPECT_TRUE(reg(block) & 2) << std::hex << block;
    for (const auto& [at, value] : r.values) EXPECT_EQ(reg(at), value) << std::hex << at;
    const std::pair<uint32_t, uint32_t> every_chip[] = {
        {0x500, 8}, {0x43c, 0x5f2}, {0x2010, 0x181}, {0x3c0c, 0x96}, {0x3c10, 1}, {0x3c14, 5}, {0x450, 1},
        {r_rules + 4, 0x7fffffff}, {r_rules + 12, 0x7fffffff}, {r_led, identity().led_control}};
    for (const auto& [at, value] : every_chip) EXPECT_EQ(reg(at), value) << std::hex << at;
    // The station address in all four pairs, and the back-off seed.
    const uint8_t* a = dev()->hw_address;
    for (uint32_t i = 0; i < 4; i++) {
      EXPECT_EQ(reg(r_mac0 + 8 * i), uint32_t(a[0] << 8 | a[1]));
      EXPECT_EQ(reg(r_mac0 + 8 * i + 4), uint32_t(a[2]) << 24 | a[3] << 16 | a[4] << 8 | a[5]);
    }
    EXPECT_EQ(reg(0x438), uint32_t(a[0] + a[1] + a[2] + a[3] + a[4] + a[5]) & 0x3ff);
    // The PHY was reset once; the DSP test pattern of ASIC 2 came back at the first try.
    EXPECT_EQ(chip_->phy_resets, phy_resets + 1);
    for (const auto& w : chip_->dsp_writes) EXPECT_FALSE(w.first == 0x000b && w.second == 0x4001) << "a pattern mismatch";
    if (r.p.otp) {
      // The 5784 PHY: its power bit held off around the reset, the OTP
      // word spread over the DSP, then the trim of its generation.
      const std::vector<std::pair<uint16_t, uint16_t>> expected = {
          {0x0f08, 0x0201}, {0x0001, 0x37}, {0x001f, 0x300}, {0x601f, 2},
          {0x0f75, 0x12},   {0x0f96, 0x50}, {0x0f97, 0x414}, {0x000a, 0x010b}};
      EXPECT_EQ(chip_->dsp_writes, expected);
      EXPECT_EQ(reg(0x3600), 0x10000u);
      EXPECT_EQ(chip_->resets_powered, 0);
      EXPECT_EQ(chip_->shadows[0], 0x0400);
    }
    EXPECT_NE(dma_at(reg(r_std_rcb + 4), 16384), nullptr);
    EXPECT_EQ(reg(r_std_rcb), 0u);
    EXPECT_NE(dma_at(chip_->nic[(m_send_rcb + 4) / 4], 8192), nullptr);
    EXPECT_EQ(chip_->nic[(m_send_rcb + 8) / 4], 0x02000000u);
    EXPECT_NE(dma_at(chip_->nic[(m_ret_rcb + 4) / 4], 16384), nullptr);
    EXPECT_EQ(chip_->nic[(m_ret_rcb + 8) / 4], 0x02000000u);
    if (!r.p.asic_c) {  // the 10/100 chip hides this memory
      for (uint32_t b = m_send_rcb + 0x10; b < m_send_rcb + 0x100; b += 0x10)
        EXPECT_EQ(chip_->nic[(b + 8) / 4], b < r.send_end ? 2u : 0u) << std::hex << b;
      for (uint32_t b = m_ret_rcb + 0x10; b < m_ret_rcb + 0x110; b += 0x10)
        EXPECT_EQ(chip_->nic[(b + 8) / 4], b < r.return_end ? 2u : 0u) << std::hex << b;
    }
    EXPECT_NE(chip_->status_block(), nullptr);
    EXPECT_EQ(chip_->std_producer, 8u) << "eight buffers posted";
    // The receive rules: 0 and 1 set, 2 and 3 left, then the cleared ones.
    EXPECT_EQ(reg(r_rules), 0x42000000u);
    EXPECT_EQ(reg(r_rules + 8), 0x06000004u);
    for (uint32_t i = 2; i < 16; i++) {
      bool cleared = i >= 4 && i < r.rules_cleared;
      EXPECT_EQ(reg(r_rules + 8 * i) == 0 && reg(r_rules + 8 * i + 4) == 0, cleared) << "rule " << i;
    }
    // A frame each way.
    ASSERT_EQ(send(dev(), frame(0x11)), 0);
    ASSERT_EQ(chip_->wire.frames.size(), 1u);
    EXPECT_EQ(chip_->wire.frames[0].bytes, frame(0x11));
    ASSERT_TRUE(chip_->receive(frame(0x22, 100)));
    poll();
    vesk::iochunk_handle c = ndev_take_received(dev());
    ASSERT_TRUE(c);
    EXPECT_EQ(bytes(c->data, c->tail), frame(0x22, 100));
    EXPECT_EQ(dev()->tx_stats.good, 1u);
    EXPECT_EQ(chip_->ret_consumer, 1u);
    // Close halts: a reset with the signature for the boot code.
    int resets = chip_->resets;
    ndev_close_device(dev());
    open_ = false;
    EXPECT_EQ(chip_->resets, resets + 1);
    if (r.p.boot_code && !r.p.asic_c) EXPECT_EQ(chip_->nic[m_fw_mbox / 4], magic_done);
  }
}

class G14e4Open : public G14e4 {
 protected:
  void SetUp() override {
    G14e4::SetUp();
    make(early());
    open();
  }
};

TEST_F(G14e4Open, TransmitKeepsOneSlotFreeAndPadsShortFrames) {
  chip_->hold_tx = true;
  for (int i = 0; i < 511; i++) ASSERT_EQ(send(dev(), frame(uint8_t(i))), 0) << i;
  EXPECT_EQ(positive(send(dev(), frame(1))), nobufs);
  EXPECT_EQ(error_count(dev()->tx_stats, nobufs), 1u);
  EXPECT_EQ(chip_->wire.frames.size(), 511u);
  chip_->release_tx();
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 511u);
  // A short frame goes out as 60 bytes, zero-padded; the index wraps.
  bytes short_frame = frame(0x33, 60);
  short_frame.resize(20);
  ASSERT_EQ(send(dev(), short_frame), 0);
  bytes padded = short_frame;
  padded.resize(60, 0);
  EXPECT_EQ(chip_->wire.frames.back().bytes, padded);
  EXPECT_EQ(chip_->regs[r_mailbox + mb_tx_prod], 0u) << "511 + 1 wrapped";
  ASSERT_EQ(send(dev(), frame(0x34)), 0);
  EXPECT_EQ(chip_->regs[r_mailbox + mb_tx_prod], 1u);
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 513u);
}

TEST_F(G14e4Open, ReceptionChecksWhatTheChipWroteBack) {
  struct row {
    const char* name;
    uint32_t error_word;
    int length;  // -1: the frame and its check sequence
    uint32_t rx_error;
  };
  const bytes f = frame(0x44, 90);
  const row rows[] = {
      {"a good frame loses its check sequence", 0, -1, 0},
      {"the one error bit that is not an error", 0x00100000, -1, 0},
      {"an error bit", 0x00040000, -1, inval},
      {"a length below the check sequence", 0, 2, 0x1d2c4198},
      {"a length beyond the buffer", 0, 1700, 0x1d2c4198},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    uint32_t bad = dev()->rx_stats.bad;
    ASSERT_TRUE(chip_->receive(f, r.error_word, r.length));
    poll();
    if (r.rx_error) {
      EXPECT_EQ(dev()->rx_stats.bad, bad + 1);
      EXPECT_GE(error_count(dev()->rx_stats, r.rx_error), 1u);
      EXPECT_EQ(received(), 0u);
    } else {
      vesk::iochunk_handle c = ndev_take_received(dev());
      ASSERT_TRUE(c);
      EXPECT_EQ(bytes(c->data, c->tail), f);
    }
    // The slot is posted again in the same poll.
    EXPECT_EQ((chip_->std_producer - chip_->std_pos) % 512, 8u);
  }
  // Indices beyond the ring: counted, nothing taken.
  for (uint32_t field : {0x10u, 0x12u}) {
    uint32_t bad = dev()->rx_stats.bad;
    uint16_t was = load_le16(chip_->status_block() + field);
    store_le16(chip_->status_block() + field, 600);
    poll();
    EXPECT_EQ(dev()->rx_stats.bad, bad + 1) << field;
    EXPECT_EQ(error_count(dev()->rx_stats, 0x1d2c4198), 2u + (field == 0x10 ? 1 : 2));
    EXPECT_EQ(received(), 0u);
    store_le16(chip_->status_block() + field, was);
  }
}

TEST_F(G14e4Open, IndicesWrapAroundBothRings) {
  for (int i = 0; i < 600; i++) {
    ASSERT_EQ(send(dev(), frame(uint8_t(i))), 0);
    ASSERT_TRUE(chip_->receive(frame(uint8_t(i), 64))) << i;
    poll();
    ASSERT_EQ(received(), 1u) << i;
  }
  EXPECT_EQ(chip_->ret_consumer, 600u % 512);
  EXPECT_EQ(chip_->std_producer, (600u + 8) % 512);
  EXPECT_EQ(dev()->tx_stats.good, 600u);
  EXPECT_EQ(dev()->rx_stats.bad, 0u);
}

TEST_F(G14e4Open, PollGoesOnWhenNoReceiveBufferCanBeHad) {
  chip_->hold_tx = true;
  ASSERT_EQ(send(dev(), frame(1)), 0);
  ASSERT_TRUE(chip_->receive(frame(2)));
  ASSERT_TRUE(chip_->receive(frame(3)));
  // Take every byte of the heap.
  std::vector<void*> hog;
  for (size_t size = 1 << 20; size >= 16; size /= 2)
    while (void* b = vesk::malloc(size)) hog.push_back(b);
  chip_->release_tx();
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 1u);
  EXPECT_EQ(dev()->rx_stats.good, 2u);
  EXPECT_EQ(chip_->std_producer, 8u) << "nothing reposted";
  for (void* b : hog) vesk::free(b);
  EXPECT_EQ(received(), 2u);
  poll();
  EXPECT_EQ(chip_->std_producer, 10u) << "reposted on the next poll";
}

TEST_F(G14e4Open, OpenWithoutMemoryForTheRingsFailsAndLeavesNothing) {
  ndev_close_device(dev());
  open_ = false;
  std::vector<void*> hog;
  for (size_t size = 1 << 20; size >= 16; size /= 2)
    while (void* b = vesk::malloc(size)) hog.push_back(b);
  // Room for some of the rings, not all.
  for (int i = 0; i < 4 && !hog.empty(); i++) {
    vesk::free(hog.back());
    hog.pop_back();
  }
  EXPECT_EQ(positive(ndev_open_device(dev())), nomem);
  for (void* b : hog) vesk::free(b);
  ASSERT_EQ(ndev_open_device(dev()), 0);
  open_ = true;
  ASSERT_EQ(send(dev(), frame(5)), 0);
  EXPECT_EQ(chip_->wire.frames.back().bytes, frame(5));
}

// The socket kinds for the exchange below.
constexpr vesk::socket_factory udp_factories[] = {
    {vesk::socket_kind::datagram, vesk::socket_family::ipv4, vesk::udp_socket_open},
};

TEST_F(G14e4Open, ArpAndUdpThroughTheStackAndTheWireDissects) {
  vesk::table_override<vesk::socket_factory> factories{vesk::socket_factories, udp_factories};
  const mac_address peer_mac = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};
  mac_address our_mac;
  std::memcpy(our_mac.data(), dev()->hw_address, 6);
  constexpr uint32_t our_ip = ip4(10, 0, 0, 2), peer_ip = ip4(10, 0, 0, 1);
  configure(dev(), our_ip, ip4(255, 255, 255, 0));
  {
    xfer_sink sink;
    vesk::socket_address peer = sockaddr_ipv4(peer_ip, 7);
    ASSERT_EQ(vesk::opener_open_socket(&sink.xfer, vesk::socket_kind::datagram, &peer, nullptr), 0);
    ASSERT_EQ(sink.send({'h', 'i'}), 0);
    run();
    ASSERT_FALSE(chip_->wire.frames.empty());
    const bytes& request = chip_->wire.frames.back().bytes;
    ASSERT_EQ(read_be16(request.data() + 12), 0x0806);
    EXPECT_EQ(read_be32(request.data() + 14 + 24), peer_ip);
    ASSERT_TRUE(chip_->receive(eth_frame(our_mac, peer_mac, 0x0806, arp_packet(2, peer_mac, peer_ip, our_mac, our_ip))));
    poll();  // the stack's process delivers what the driver's poll queued
    run();
    ASSERT_EQ(dev()->rx_stats.bad, 0u);
    ASSERT_EQ(dev()->rx_stats.good, 1u);
    const bytes& datagram = chip_->wire.frames.back().bytes;
    ASSERT_EQ(read_be16(datagram.data() + 12), 0x0800);
    uint16_t port = read_be16(datagram.data() + 34);
    EXPECT_EQ(bytes(datagram.begin() + 42, datagram.begin() + 44), (bytes{'h', 'i'}));
    ASSERT_TRUE(chip_->receive(eth_frame(our_mac, peer_mac, 0x0800,
                                         ipv4_packet(peer_ip, our_ip, 17, udp_datagram(peer_ip, our_ip, 7, port, {'o', 'k'})))));
    poll();
    run();
    ASSERT_EQ(sink.received.size(), 1u);
    EXPECT_EQ(sink.received[0].data, (bytes{'o', 'k'}));
    sink.close();
  }
  std::string path = vesk::test::temp_file("g14e4_wire.pcap");
  ASSERT_TRUE(chip_->wire.write_pcap(path));
  std::string flagged;
  EXPECT_EQ(dissect_capture(path, &flagged), int(chip_->wire.frames.size()));
  EXPECT_EQ(flagged, "");
  ASSERT_EQ(vesk::ipv4_rebuild_routes(), 0);
  while (vesk::nbcache_evict_oldest()) {
  }
}

TEST_F(G14e4, TheSubsystemTableNamesThePhyOfBoardsWhosePhyIsSilent) {
  struct row {
    uint16_t vendor, id;
    uint32_t phy;  // 0: a serdes port
  };
  const row rows[] = {
      {0x14e4, 0x1644, 0x60008050}, {0x14e4, 0x0001, 0x60008110}, {0x14e4, 0x0002, 0x60010140}, {0x14e4, 0x0003, 0},
      {0x14e4, 0x0005, 0x60008110}, {0x14e4, 0x0006, 0x60008110}, {0x14e4, 0x0007, 0},          {0x14e4, 0x0008, 0x60008110},
      {0x14e4, 0x8008, 0x60008110}, {0x14e4, 0x0009, 0x60008160}, {0x14e4, 0x8009, 0x60008160}, {0x10b7, 0x1000, 0x60008050},
      {0x10b7, 0x1006, 0x60008110}, {0x10b7, 0x1004, 0},          {0x10b7, 0x1007, 0x60008110}, {0x10b7, 0x1008, 0x60008110},
      {0x1028, 0x00d1, 0x60008050}, {0x1028, 0x0106, 0x60008050}, {0x1028, 0x0109, 0x60008070}, {0x1028, 0x010a, 0x60008070},
      {0x0e11, 0x007c, 0x60008110}, {0x0e11, 0x009a, 0x60008110}, {0x0e11, 0x007d, 0},          {0x0e11, 0x0085, 0x60008110},
      {0x0e11, 0x0099, 0x60008110}, {0x1014, 0x0281, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.vendor << ":" << r.id);
    profile p = early();
    p.phy_id = 0;
    p.subsys_vendor = r.vendor;
    p.subsys_id = r.id;
    restart(p);
    ASSERT_EQ(pci_->probe(), 0);
    g14e4_identity id = identity();
    EXPECT_EQ(id.phy_id, r.phy);
    bool serdes_port = r.phy == 0 || r.phy == 0x60010140;
    EXPECT_EQ((id.phy_flags & g14e4_phy_serdes) != 0, serdes_port);
  }
}

TEST_F(G14e4, TheInterruptIsMaskedAndUnmaskedWithoutBeingTaken) {
  for (const profile& p : {early(), [] {
         profile q = early();
         q.name = "ASIC 7, without tagged status";
         q.host_rev = 0x7000;
         return q;
       }()}) {
    SCOPED_TRACE(p.name);
    restart(p);
    open();
    // Chip step 0x70 coalesces without the 0x100 mode bit.
    EXPECT_EQ(reg(r_coal), p.host_rev == 0x7000 ? 2u : 0x100u | 0x600 | 2);
    dev()->op->irq(dev(), 0);
    EXPECT_EQ(pci_->config().get32(c_host_control) & 2, 2u) << "masked";
    EXPECT_EQ(reg(r_irq_mbox), 1u);
    store_le32(chip_->status_block(), 1);  // updated
    size_t raised = chip_->writes[0x6808].size(), kicks = chip_->writes[r_coal].size();
    dev()->op->irq(dev(), 1);
    EXPECT_EQ(pci_->config().get32(c_host_control) & 2, 0u);
    EXPECT_EQ(reg(r_irq_mbox), 0u) << "the last tag, 0";
    if (p.host_rev == 0x7000) {
      ASSERT_EQ(chip_->writes[0x6808].size(), raised + 1);
      EXPECT_EQ(chip_->writes[0x6808].back() & 4, 4u) << "an interrupt raised for the pending update";
      EXPECT_EQ(chip_->writes[r_coal].size(), kicks);
    } else {
      ASSERT_EQ(chip_->writes[r_coal].size(), kicks + 1);
      EXPECT_EQ(chip_->writes[r_coal].back(), 0x100u | 0x600 | 2) << "the coalescing kick";
    }
  }
}

TEST_F(G14e4, TheIdTableNamesEachEntryByItsIds) {
  ASSERT_EQ(g14e4_id_count, 82u);
  for (const pci_id_entry& e : g14e4_ids) {
    char name[16];
    std::snprintf(name, sizeof(name), "%04x-%04x", e.vendor, e.device);
    EXPECT_STREQ(e.name, name);
    EXPECT_EQ(e.driver_data, 0u);
  }
}

TEST_F(G14e4, NoneOfTheEmulatorsAdaptersIsBound) {
  struct id {
    uint16_t vendor, device;
  };
  const id qemu[] = {{0x8086, 0x100e}, {0x8086, 0x10d3}, {0x10ec, 0x8139}, {0x1af4, 0x1000}, {0x1af4, 0x1041},
                     {0x1022, 0x2000}, {0x10ec, 0x8029}, {0x8086, 0x1209}, {0x8086, 0x1229}, {0x8086, 0x2449},
                     {0x15ad, 0x07b0}, {0x1011, 0x0019}, {0x8086, 0x10c9}, {0x8086, 0x10f5}, {0x1b36, 0x000d}};
  ASSERT_EQ(g14e4_id_count, 82u);
  for (const pci_id_entry& e : g14e4_ids)
    for (const id& q : qemu) EXPECT_FALSE(e.vendor == q.vendor && e.device == q.device) << e.name;
  EXPECT_STREQ(g14e4_ids[0].name, "14e4-1644");
  EXPECT_STREQ(g14e4_ids[81].name, "106b-1645");
}

}  // namespace
