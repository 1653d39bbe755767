// The vendor-14e4 gigabit driver on a modelled controller of each chip
// generation: identification, the address, the DMA test, the PHY and the
// link, the initialisation and the data path.
#include "drivers/net/g14e4.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "g14e4_model.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"
#include "support/fake_wire.h"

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
  p.otp = 0x12345e7c;
  p.preset = {{0x3600, 0x10000}};
  return p;
}
profile gen6_5720() {  // ASIC 0x5720: bits of its own that reset leaves and the driver keeps
  profile p{.name = "5720"};
  p.device = 0x165f;
  p.host_rev = 0xf000;
  p.product_reg = 0xf4;
  p.product_id = 0x05720000;
  p.express = true;
  p.phy_id = 0x5c0d8a20;
  p.preset = {{0x3624, 0x80000001}, {r_tx_len, 0x12340001}, {r_tx_mode, 0x00c00000},
              {r_rdma, 0x20000000}, {0x4900, 0x00100ff0}, {0x6800, 0x000580c1}};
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

class G14e4 : public vesk::test::DriverTest32 {
 protected:
  // The chip's hooks go before the function they sit on.
  void TearDown() override {
    release();
    chip_.reset();
    drop_bench();
  }
  // The function the bench keeps for a profile of the same ids has its
  // configuration space emptied but for BAR 0; the chip is built on it
  // afresh (the last one's hooks gone first).
  void make(const profile& p, uint8_t function = 0) {
    chip_.reset();
    bench_function& f = bench(vesk::pci_location(0, 4, function), p.vendor, p.device, 0x10000);
    pci_function_model& c = f.config();
    for (uint32_t r = 0x04; r < c.config.size(); r++)
      if (r < 0x10 || r >= 0x14) c.config[r] = 0;
    chip_ = std::make_unique<chip>(f, p);
  }
  void restart(const profile& p, uint8_t function = 0) {
    release();
    NetTest::SetUp();
    make(p, function);
  }
  vesk::g14e4_identity identity() const {
    vesk::g14e4_identity id{};
    EXPECT_TRUE(vesk::g14e4_identify(dev(), &id));
    return id;
  }
  void poll() { dev()->op->poll(dev()); }
  size_t received() {
    size_t n = 0;
    while (vesk::iochunk_handle c = vesk::ndev_take_received(dev())) n++;
    return n;
  }
  uint32_t reg(uint32_t r) { return chip_->regs[r]; }

  std::unique_ptr<chip> chip_;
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
      {with(early(), [](profile& p) { p.name = "a fast bus in PCI mode", p.pci_state = 0xc; }), 0x0100,
       base | g14e4_tagged_status | g14e4_pci_high_speed, 0, 0x76ff080f},
      {serdes(), 0x2000, base | g14e4_pcix_mode | g14e4_tagged_status | g14e4_mgmt_fw,
       g14e4_phy_serdes | g14e4_phy_keep_aux7_default | g14e4_phy_dsp_fixup_1 | g14e4_phy_dsp_fixup_2, 0x769f0000},
      {with(early(), [](profile& p) { p.name = "revision 0x5000 is 0x6000", p.host_rev = 0x5000, p.pcix = false; }),
       0x6000, base | to_gen3 | g14e4_tagged_status, g14e4_phy_dsp_fixup_3, 0x763f000f},
      {with(early(), [](profile& p) { p.name = "5704 variant", p.host_rev = 0x3001, p.misc = 0x10000, p.pcix = false; }),
       0x3001, base | to_gen2 | g14e4_asic3_variant, g14e4_phy_dsp_fixup_3, 0x763f0000},
      {with(early(), [](profile& p) { p.name = "ASIC 7", p.host_rev = 0x7000; }), 0x7000, base | g14e4_pcix_mode,
       g14e4_phy_keep_aux7_default | g14e4_phy_link_irq, 0x76db080f},
      {with(early(), [](profile& p) { p.name = "ASIC 8 on PCI-X", p.host_rev = 0x8000; }), 0x8000,
       base | g14e4_pcix_mode | g14e4_tagged_status, 0, 0x76144000},
      {with(early(), [](profile& p) { p.name = "ASIC 9 on PCI-X", p.host_rev = 0x9000; }), 0x9000,
       base | g14e4_pcix_mode | g14e4_tagged_status, 0, 0x76148000},
      {with(early(), [](profile& p) { p.name = "ASIC 8 on PCI Express", p.host_rev = 0x8000, p.pcix = false,
                                      p.express = true; }),
       0x8000, base | g14e4_pci_express | g14e4_tagged_status, 0, 0x76180000},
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
      {with(gen4(), [](profile& p) { p.name = "57780 step 0", p.device = 0x1692, p.product_id = 0x57780000,
                                     p.config_block = false; }),
       0x57780000, base | to_gen4 | g14e4_pci_express | g14e4_clkreq_quirk | g14e4_power_unit_present |
           g14e4_tagged_status, 0, 0x76180000},
      {with(gen4(), [](profile& p) { p.name = "57780 step 2 has no clock request quirk", p.device = 0x1692,
                                     p.product_id = 0x57780002, p.config_block = false; }),
       0x57780002, base | to_gen4 | g14e4_pci_express | g14e4_power_unit_present | g14e4_tagged_status, 0,
       0x76180000},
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
    // At 1000 Mb/s the clock request bit of the link control stays as found;
    // a chip without the quirk writes none there (nor past its PCI-X
    // capability).
    if (r.p.express) EXPECT_EQ(pci_->config().get16(cap_exp_at + 0x10), r.p.link_control);
    if (r.p.pcix) EXPECT_EQ(pci_->config().get16(cap_pcix_at + 0x10), 0);
    EXPECT_EQ(chip_->shadows.count(4), 0u) << "auxiliary shadow 4 only with its fix";
    // Every PHY interrupt masked, but the link's on ASIC 7 copper; the
    // 10/100 PHY has no such register.
    if (!r.p.asic_c) EXPECT_EQ(chip_->phy_regs[0x1b], r.revision >> 12 == 7 ? 0xfffdu : 0xffffu);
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

TEST_F(G14e4, TheLatestChipsKeepTheirAddressPerFunction) {
  // Functions 0 to 3 of a 5717: the EEPROM copy at 0x7c or 0xcc by the
  // function's parity, 0x18c further on for functions 2 and 3; the PHY at
  // the function's number plus one.
  const uint32_t at[4] = {0x7c, 0xcc, 0x7c + 0x18c, 0xcc + 0x18c};
  for (uint8_t fn = 0; fn < 4; fn++) {
    SCOPED_TRACE(int(fn));
    profile p = gen6();
    p.mac_mailbox = false;
    p.eeprom_mac_at = at[fn];
    p.eeprom_mac[5] = uint8_t(0x50 + fn);
    p.phy_address = fn + 1u;
    restart(p, fn);
    // Function 0 of the device says it has others.
    uint16_t first = vesk::pci_location(0, 4, 0);
    if (!pci().present(first)) pci().add(first, p.vendor, p.device);
    pci().at(first).set8(0x0e, 0x80);
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_EQ(0, std::memcmp(dev()->hw_address, p.eeprom_mac.data(), 6));
    EXPECT_EQ(identity().phy_id, p.phy_id) << "the PHY answered at its address";
  }
}

TEST_F(G14e4, EveryKnownPhyIdIsTakenWhateverItsRevision) {
  // No configuration block and a subsystem of no table entry: only the
  // PHY's own id can name it.
  const uint32_t known[] = {0x60008040, 0x60008050, 0x60008070, 0x60008100, 0x60008110, 0x60008160, 0x60008180,
                            0x60008190, 0x600081a0, 0x60008340, 0x60008350, 0x60010140, 0xbc050cc0, 0xbc050ce0,
                            0xbc050ed0, 0xbc050fd0, 0xbc050ff0, 0xdc00ac40, 0x5c0d8a00, 0x5c0d8a20, 0x5c0d8a40};
  for (uint32_t id : known) {
    SCOPED_TRACE(::testing::Message() << std::hex << id);
    profile p = early();
    p.phy_id = id | 0x5;
    p.subsys_vendor = 0x14e4;
    p.subsys_id = 0x7777;
    restart(p);
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_EQ(identity().phy_id, id | 0x5);
    EXPECT_EQ((identity().phy_flags & g14e4_phy_serdes) != 0, id == 0x60010140);
  }
  // One the driver does not know.
  profile p = early();
  p.phy_id = 0x60008060;
  p.subsys_id = 0x7777;
  restart(p);
  EXPECT_EQ(positive(pci_->probe()), nodev);
}

TEST_F(G14e4, TheTenHundredPhyIsPoweredUpByItsReset) {
  // The 10/100 chip's PHY comes up powered down (0x6804 bit 21): it
  // answers its id but shows no link until the PHY reset powers it.
  make(fast());
  ASSERT_TRUE(chip_->ephy_off);
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_FALSE(chip_->ephy_off);
  EXPECT_EQ(reg(r_misc) & 0x200000, 0u);
  EXPECT_TRUE(ndev_link_ok(dev()));
}

TEST_F(G14e4, Steps57610And57840ClearField0x11Of0x360cAfterThePhyReset) {
  struct row {
    const char* name;
    uint16_t device;
    uint32_t product_reg, product_id, found;
    std::vector<uint32_t> written;  // to 0x360c by the PHY reset at open
  };
  const row rows[] = {
      {"5761 step 0", 0x16b0, 0xfc, 0x05761000, 0x80110001, {0x80000001}},
      {"5784 step 0", 0x1698, 0xbc, 0x05784000, 0x00110100, {0x00000100}},
      {"5761 with another value there", 0x16b0, 0xfc, 0x05761000, 0x00120001, {}},
      {"5784 step 1 leaves it", 0x1698, 0xbc, 0x05784100, 0x00110001, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    profile p = gen4();
    p.device = r.device;
    p.product_reg = r.product_reg;
    p.product_id = r.product_id;
    p.config_block = false;
    p.preset = {{0x360c, r.found}};
    restart(p);
    ASSERT_EQ(pci_->probe(), 0);
    chip_->writes[0x360c].clear();
    open();
    EXPECT_EQ(chip_->writes[0x360c], r.written);
  }
}

TEST_F(G14e4, TheProductIdRegisterIsChosenByDevice) {
  struct row {
    uint16_t device;
    uint32_t revision;  // of the register the device's revision lives in
  };
  // 0xf4 holds a 5717's id, 0xfc a 5761's, 0xbc a 5784's.
  const row rows[] = {
      {0x1655, 0x05717000}, {0x1656, 0x05717000}, {0x1657, 0x05717000}, {0x165f, 0x05717000},
      {0x16b0, 0x05761000}, {0x16b1, 0x05761000}, {0x16b2, 0x05761000}, {0x16b4, 0x05761000},
      {0x16b5, 0x05761000}, {0x16b6, 0x05761000}, {0x1682, 0x05761000}, {0x1686, 0x05761000},
      {0x1698, 0x05784100}, {0x1644, 0x05784100}, {0x1684, 0x05784100},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.device);
    profile p = gen4();
    p.device = r.device;
    p.config_block = false;
    restart(p);
    pci_->config().set32(0xbc, 0x05784100);
    pci_->config().set32(0xf4, 0x05717000);
    pci_->config().set32(0xfc, 0x05761000);
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_EQ(identity().revision, r.revision);
  }
}

TEST_F(G14e4, TheClockRequestFollowsTheLinkSpeed) {
  // A 5784 whose Express link control has bit 8 set: at 10 and 100 Mb/s it
  // is cleared, at 1000 it stays.
  struct row {
    uint16_t aux;
    uint16_t link_control;
  };
  for (const row& r : {row{0x0100, 0}, row{0x0500, 0}, row{0x0700, 0x100}}) {
    SCOPED_TRACE(r.aux);
    profile p = gen4();
    p.config_block = false;
    restart(p);
    chip_->aux_status = r.aux;
    ASSERT_EQ(pci_->probe(), 0);
    EXPECT_EQ(pci_->config().get16(cap_exp_at + 0x10), r.link_control);
  }
}

TEST_F(G14e4, TwoDevicesSetMoreLocalControlBits) {
  struct row {
    uint16_t device;
    uint32_t word;  // configuration word: bit 8 EEPROM write protect
    uint32_t local_control;
  };
  const row rows[] = {
      {0x1681, 0x000, 0x1000008 | 0x10 | 0x4810}, {0x1688, 0x000, 0x1000008 | 0x10 | 0x4810},
      {0x1681, 0x100, 0x1009008 | 0x10},          {0x1644, 0x000, 0x1000008},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.device << " " << r.word);
    profile p = early();
    p.device = r.device;
    p.config_block = true;
    p.config_word = r.word;
    restart(p);
    ASSERT_EQ(pci_->probe(), 0);
    ASSERT_FALSE(chip_->writes[0x6808].empty());
    EXPECT_EQ(chip_->writes[0x6808].front(), r.local_control);
  }
}

TEST_F(G14e4, ChipsWithRegistersOfTheirOwnInitialiseThem) {
  struct row {
    profile p;
    std::vector<std::pair<uint32_t, uint32_t>> values;   // registers after open
    std::vector<std::pair<uint32_t, uint32_t>> written;  // a write each register had
  };
  auto asic3 = [](uint16_t rev) {
    profile p = early();
    p.name = rev == 0x3000 ? "5704 full revision 0x3000" : "5704 full revision 0x3001";
    p.device = 0x1648;
    p.host_rev = rev;
    p.pcix = false;
    p.config_block = true;
    p.config_word = 0x1100;  // the clock quirk, EEPROM write protect
    return p;
  };
  auto by_product = [](const char* name, uint16_t device, uint32_t product_reg, uint32_t id) {
    profile p = gen4();
    p.name = name;
    p.device = device;
    p.product_reg = product_reg;
    p.product_id = id;
    p.config_block = false;
    return p;
  };
  auto asic4 = [](uint16_t rev) {
    profile p = early();
    p.name = rev == 0x4000 ? "5721 full revision 0x4000" : "5721 full revision 0x4001";
    p.device = 0x1659;
    p.host_rev = rev;
    p.pcix = false;
    p.express = true;
    return p;
  };
  const row rows[] = {
      // Full revision 0x4000 on Express resets without bit 29 and waits
      // for its link instead; the others set it and 0x7c00 bit 25 after.
      {asic4(0x4000), {{0x7c00, 0}}, {{r_misc, 0x4000001}}},
      {asic4(0x4001), {{0x7c00, 0x2000000}}, {{r_misc, 0x20000000}, {r_misc, 0x24000001}}},
      // The read DMA's FIFO bits on ASIC 3 but full revision 0x3000.
      {asic3(0x3000), {{0xc4, 0x8000}, {0x2018, 0xffffff}, {r_rdma, 0x3fe}}, {{r_clock, 0x600000}}},
      {asic3(0x3001), {{0xc4, 0}, {0x2018, 0xffffff}, {r_rdma, 0x303fe}}, {{r_clock, 0x400000}}},
      {by_product("57780", 0x1692, 0xbc, 0x57780001),
       {{0x7d28, 0x100ff00}, {0x7e70, 0xc}, {0x110, 0xffffffff}, {0x7d54, 0x80}},
       {}},
      {by_product("57785 full revision 0x57785000", 0x16b5, 0xfc, 0x57785000),
       {{0x7c14, 0x80000000}, {0x7c0c, 0x2c}, {0x3604, 0x130000}, {0x504, 1}},
       {{0x6800, 0x00400034}, {0x6800, 0x20000034}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.p.name);
    restart(r.p);
    ASSERT_EQ(pci_->probe(), 0);
    open();
    for (const auto& [at, value] : r.values) EXPECT_EQ(reg(at), value) << std::hex << at;
    if (r.p.host_rev >> 12 == 4) {
      const std::vector<uint32_t>& w = chip_->writes[r_misc];
      bool bit29 = std::find(w.begin(), w.end(), 0x20000000u) != w.end();
      EXPECT_EQ(bit29, r.p.host_rev != 0x4000);
      EXPECT_EQ((pci_->config().get32(0xc4) & 0x8000) != 0, r.p.host_rev == 0x4000) << "configuration 0xc4 bit 15";
    }
    for (const auto& [at, value] : r.written) {
      const std::vector<uint32_t>& w = chip_->writes[at];
      EXPECT_NE(std::find(w.begin(), w.end(), value), w.end()) << std::hex << at << " := " << value;
    }
    ASSERT_EQ(send(dev(), test_frame(0x61)), 0);
    EXPECT_EQ(chip_->wire.frames.back().bytes, test_frame(0x61));
  }
}

TEST_F(G14e4, The5720KeepsTheBitsItsResetLeaves) {
  make(gen6_5720());
  ASSERT_EQ(pci_->probe(), 0);
  // The general mode keeps bits 0x580c0 at the probe (the rest its own).
  ASSERT_FALSE(chip_->writes[0x6800].empty());
  EXPECT_EQ(chip_->writes[0x6800].front(), 0x580c0u | 0x34 | 0x10000000);
  open();
  EXPECT_EQ(reg(0x3624), 0x00000001u) << "bit 31 cleared after the reset, the rest kept";
  for (uint32_t w : chip_->writes[r_tx_len]) EXPECT_EQ(w, 0x12342620u) << "the upper half the chip's";
  EXPECT_EQ(reg(r_tx_mode), 0x00c00102u) << "bits 22-23 the chip's";
  EXPECT_EQ(reg(r_rdma) & 0x20000000, 0x20000000u);
  EXPECT_EQ(reg(0x4900), 0x281c0c04u);
  EXPECT_EQ(reg(0x4910) & 0xf0000, 0xf0000u);
  ASSERT_EQ(send(dev(), test_frame(0x57)), 0);
  EXPECT_EQ(chip_->wire.frames.back().bytes, test_frame(0x57));
}

TEST_F(G14e4, TheModelRefusesWhatTheChipDoesNotHave) {
  make(early());
  pci_function_model& c = pci_->config();
  // Through the configuration-space window: an offset with no register,
  // one past the 64 KiB window.
  for (uint32_t at : {0x0ffcu, 0x10000u}) {
    SCOPED_TRACE(at);
    c.set32(c_reg_addr, at);
    EXPECT_NONFATAL_FAILURE(c.after_write(c_reg_data, 4, 0), "0x");
  }
  // A bit the register does not act on, and the wrong width.
  c.set32(c_reg_addr, r_arbiter);
  c.set32(c_reg_data, 1);
  EXPECT_NONFATAL_FAILURE(c.after_write(c_reg_data, 4, 1), "does not act on");
  EXPECT_NONFATAL_FAILURE(pci_->regs.read(r_arbiter, 2), "width");
  EXPECT_EQ(pci_->regs.refusals.size(), 4u);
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
      {"ASIC 6, version 256: no second word", 0x5000, 0x100, 0x18000, 256, 0, 0, 0, g14e4_eeprom_write_protect, 0},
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
    // Tagged status (host control bit 9) on all but ASIC 7.
    EXPECT_EQ((pci_->config().get32(c_host_control) & 0x200) != 0, r.host_rev >> 12 != 7);
    // The management engine (word bits 7 and 21) keeps MAC mode bits 27-28.
    EXPECT_EQ(reg(r_mac_mode) & 0x18000000, (r.word & 0x200080) == 0x200080 ? 0x18000000u : 0u);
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
    EXPECT_EQ(chip_->dsp_unclocked, dsp{}) << "a DSP write with its clock off";
    // Shadow 7 with bit 4, and bit 9 on the copper chips from the second
    // core generation on.
    uint16_t aux7 = r.p.host_rev >> 12 == 6 ? 0x8217 : 0x8017;
    EXPECT_EQ(chip_->shadows[7] & aux7, aux7);
    if (r.p.host_rev >> 12 >= 1 && r.p.host_rev >> 12 <= 3) {
      // The test pattern of ASIC 1 to 3, channel by channel, between the
      // DSP's 0x8005 set to 0x0800 and back to 0.
      const uint16_t pattern[4][6] = {{0x5555, 0x0005, 0x2aaa, 0x000a, 0x3456, 0x0003},
                                      {0x2aaa, 0x000a, 0x3333, 0x0003, 0x789a, 0x0005},
                                      {0x5a5a, 0x0005, 0x2a6a, 0x000a, 0x1bcd, 0x0003},
                                      {0x2a5a, 0x000a, 0x33c3, 0x0003, 0x2ef1, 0x0005}};
      auto on = std::find(w.begin(), w.end(), std::pair<uint16_t, uint16_t>{0x8005, 0x0800});
      auto off = std::find(on, w.end(), std::pair<uint16_t, uint16_t>{0x8005, 0});
      ASSERT_NE(on, w.end());
      ASSERT_NE(off, w.end());
      for (uint16_t c = 0; c < 4; c++) {
        dsp words;
        for (uint16_t v : pattern[c]) words.push_back({uint16_t(c << 13 | 0x200), v});
        EXPECT_NE(std::search(on, off, words.begin(), words.end()), off) << "channel " << c;
      }
    }
    EXPECT_EQ(chip_->shadows[0], 0x0400u) << "the DSP clock back off";
  }
  // Full revision 0x2000: the shadow register written twice at the PHY
  // reset; any other chip (step 0x10 here) never.
  for (uint16_t rev : {uint16_t{0x2000}, uint16_t{0x1000}}) {
    SCOPED_TRACE(rev);
    restart(with(early(), "the shadow register", rev));
    size_t before = chip_->writes[r_mi_com].size();
    open();
    int shadow_writes = 0;
    for (size_t i = before; i < chip_->writes[r_mi_com].size(); i++)
      if ((chip_->writes[r_mi_com][i] & 0x0c1fffff) == (0x04000000 | 0x1c << 16 | 0x8d68)) shadow_writes++;
    EXPECT_EQ(shadow_writes, rev == 0x2000 ? 2 : 0);
  }
}

TEST_F(G14e4, TheAuxiliaryStatusGivesSpeedDuplexAndLink) {
  struct row {
    uint16_t aux;
    uint16_t speed;
    uint8_t duplex;
    uint32_t port_mode;  // MAC mode bits 1-3
    bool fast = false;   // the 10/100 chip: other values give bit 3 speed, bit 0 duplex
  };
  const row rows[] = {
      {0x0100, 10, 0, 0x6},  {0x0200, 10, 1, 0x4},   {0x0300, 100, 0, 0x6}, {0x0500, 100, 1, 0x4},
      {0x0600, 1000, 0, 0xa}, {0x0700, 1000, 1, 0x8}, {0x0400, 0xffff, 0xff, 0x8},
      {0x0009, 100, 1, 0x4, true}, {0x0008, 100, 0, 0x6, true}, {0x0001, 10, 1, 0x4, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.aux << (r.fast ? " on the 10/100 chip" : ""));
    restart(r.fast ? fast() : early());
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

TEST_F(G14e4, OnAsic7TheMacModeLedBitFollowsPhyAndSpeed) {
  struct row {
    const char* name;
    uint32_t phy_id;
    uint16_t aux;
    bool led_mode_8;  // LED control 0x1000 from the configuration block
    bool bit_10;
  };
  const row rows[] = {
      {"at 10 Mb/s", 0x60008110, 0x0200, false, true},
      {"at 1000 Mb/s", 0x60008110, 0x0700, false, false},
      {"a 0x60008070 PHY at 1000 Mb/s", 0x60008070, 0x0700, false, true},
      {"a 0x60008070 PHY at 10 Mb/s", 0x60008070, 0x0200, false, false},
      {"LED control 0x1000", 0x60008110, 0x0700, true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    profile p = early();
    p.host_rev = 0x7000;
    p.phy_id = r.phy_id;
    if (r.led_mode_8) {
      p.config_block = true;
      p.config_word = 0x108;
    }
    restart(p);
    chip_->aux_status = r.aux;
    ASSERT_EQ(pci_->probe(), 0);
    ASSERT_TRUE(ndev_link_ok(dev()));
    EXPECT_EQ((reg(r_mac_mode) & 0x400) != 0, r.bit_10);
  }
}

TEST_F(G14e4, APhyOfClass0x60008050LosingItsGigabitLinkIsResetIfRevisionOne) {
  // Revision 1 resets the PHY when the link is gone after a 1000 Mb/s one;
  // revision 0 on full revision 0x0100 gets its DSP and shadow writes.
  for (uint32_t id : {0x60008051u, 0x60008050u}) {
    SCOPED_TRACE(::testing::Message() << std::hex << id);
    profile p = early();
    p.phy_id = id;
    restart(p);
    open();
    ASSERT_EQ(identity().speed, 1000u);
    EXPECT_EQ(chip_->shadows[0], 0x4c20u) << "the DSP set up for this PHY class";
    EXPECT_EQ(chip_->shadows.count(4), 0u) << "shadow 4 untouched";
    int resets = chip_->phy_resets;
    size_t mi = chip_->writes[r_mi_com].size();
    chip_->link = false;
    chip_->link_change();
    poll();
    EXPECT_FALSE(ndev_link_ok(dev()));
    EXPECT_EQ(chip_->phy_resets, resets + (id == 0x60008051 ? 1 : 0));
    std::vector<uint32_t> shadow;  // PHY register 0x1c writes of this set-up
    for (size_t i = mi; i < chip_->writes[r_mi_com].size(); i++)
      if ((chip_->writes[r_mi_com][i] & 0x0c1f0000) == (0x04000000 | 0x1c << 16))
        shadow.push_back(chip_->writes[r_mi_com][i] & 0xffff);
    EXPECT_EQ(shadow, (id == 0x60008051 ? std::vector<uint32_t>{} : std::vector<uint32_t>{0x8c68, 0x8d68, 0x8c68}));
  }
}

TEST_F(G14e4, TheShadow4FixSetsItsBitOnceAndRelinks) {
  // ASIC 6 whose second configuration word asks for it: shadow 4 bit 10
  // at the first link set-up, which then only restarts negotiation.
  profile p = early();
  p.host_rev = 0x5000;  // read as 0x6000
  p.pcix = false;
  p.config_block = true;
  p.config_word = 0x100;
  p.config_word2 = 0x20000;
  p.config_version = 1;
  make(p);
  ASSERT_EQ(pci_->probe(), 0);
  ASSERT_TRUE(identity().phy_flags & g14e4_phy_shadow4_fix);
  EXPECT_EQ(chip_->shadows[4], 0x0404u);
  EXPECT_EQ(chip_->phy_regs[0] & 0x1200, 0x1200) << "negotiation restarted";
  EXPECT_TRUE(ndev_link_ok(dev()));
  EXPECT_EQ(identity().speed, 0xffffu) << "not decided by this set-up";
  // The next set-up (at open, after the PHY reset) finds the bit and
  // decides the link; the reset left shadow 7 with bits 4 and 9.
  open();
  EXPECT_EQ(identity().speed, 1000u);
  EXPECT_EQ(chip_->shadows[4], 0x0404u);
  EXPECT_EQ(chip_->shadows[7] & 0x8217, 0x8217);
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
      {0x4408, 0x8000}, {0x442c, 0x2000}, {0x4430, 0x2000}, {0x6800, 0x4930034}, {0x3c18, 0x19}, {0x3c1c, 0x19},
      {0x3c44, 0xb00}, {r_sdc, 2}, {r_rdbdi, 0x12}};
  auto plus = [](std::vector<std::pair<uint32_t, uint32_t>> v, std::vector<std::pair<uint32_t, uint32_t>> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const row rows[] = {
      {early(), 16, 0x200, 0x300, plus(profile_c, {{0x3c28, 1000000}, {0x440c, 0x18000}})},
      {serdes(), 12, 0x200, 0x300, plus(profile_c, {{0x440c, 0x10000}})},
      {gen6(), 8, 0x140, 0x310,
       {{bm, 0}, {bm + 4, 0x2a}, {bm + 8, 0xa0}, {0x4434, 5}, {0x4438, 10}, {r_wdma, 0x200003fe},
        {std_flags, 0x02001800}, {0x3628, 0x2000}, {0x6800, 0x14930034}, {0x7c04, 0x1000}}},
      {gen4(), 4, 0x110, 0x210,
       {{bm + 4, 0x10}, {bm + 8, 0x60}, {r_wdma, 0x200003fe}, {std_flags, 0x02000000}, {0x3628, 0x2000}, {0x7c04, 0}}},
      {fast(), 8, 0x110, 0x210, {{bm + 4, 4}, {bm + 8, 0x10}, {r_wdma, 0x3fe}, {std_flags, 0x02000000}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.p.name);
    restart(r.p);
    ASSERT_EQ(pci_->probe(), 0);
    uint64_t before = vesk::test::state().now_ns;
    int phy_resets = chip_->phy_resets;
    open();
    if (!r.p.boot_code) EXPECT_GE(vesk::test::state().now_ns - before, 1'000'000'000u) << "the boot code's wait";
    for (uint32_t block : {r_bufmgr, r_rdma, r_wdma, r_tx_mode, r_rx_mode, r_sdi, r_sdc, r_sbdi, r_sbdc, r_sbds, r_rlp,
                           r_rdbdi, r_rdc, r_rbdi, r_rbdc, r_coal, r_arbiter})
      EXPECT_TRUE(reg(block) & 2) << std::hex << block;
    for (const auto& [at, value] : r.values) EXPECT_EQ(reg(at), value) << std::hex << at;
    const std::pair<uint32_t, uint32_t> every_chip[] = {
        {0x500, 8}, {0x43c, 0x5f2}, {0x2010, 0x181}, {0x3c0c, 0x96}, {0x3c10, 1}, {0x3c14, 5}, {0x450, 1},
        {r_rules + 4, 0x7fffffff}, {r_rules + 12, 0x7fffffff}, {r_led, identity().led_control}, {0x2c18, 2},
        {0x2014, 1}, {0x0c0c, 0xffffff}, {0x0c08, 3}, {0x3c08, 0}, {0x3c20, 1}, {0x3c24, 0}, {r_rbdc, 6},
        {r_rlp, 2}, {r_rdc, 6}, {r_sbds, 6}, {r_rbdi, 6}, {r_sdi, 2}, {r_sbdc, 6}, {r_sbdi, 6}, {0x504, 2},
        {0x470, 0xffffffff}, {0x474, 0xffffffff}, {0x478, 0xffffffff}, {0x47c, 0xffffffff}, {r_sb_high, 0},
        {r_std_rcb, 0}};
    for (const auto& [at, value] : every_chip) EXPECT_EQ(reg(at), value) << std::hex << at;
    // The statistics block in NIC memory is cleared word by word, on the
    // chips before the second core generation (those with 16 rules).
    if (r.rules_cleared >= 12)
      for (uint32_t m = 0x300; m < 0xb50; m += 4) ASSERT_EQ(chip_->nic[m / 4], 0u) << std::hex << m;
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
    // Every DSP write reached the DSP with its clock on (auxiliary shadow
    // 0 at 0x0c00 around the test pattern, the OTP word and the fix-ups),
    // but the 5784's one right after its PHY reset, which comes before
    // any clock.
    using dsp_list = std::vector<std::pair<uint16_t, uint16_t>>;
    EXPECT_EQ(chip_->dsp_unclocked, (r.p.otp ? dsp_list{{0x0f08, 0x0201}} : dsp_list{}));
    if (r.p.otp) {
      // The 5784 PHY: its power bit held off around the reset, the OTP
      // word spread over the DSP, then the trim of its generation.
      const dsp_list expected = {{0x0001, 0x37}, {0x001f, 0x300}, {0x601f, 3}, {0x0f75, 0x12},
                                 {0x0f96, 0x50}, {0x0f97, 0x414}, {0x000a, 0x010b}};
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
    ASSERT_EQ(send(dev(), test_frame(0x11)), 0);
    ASSERT_EQ(chip_->wire.frames.size(), 1u);
    EXPECT_EQ(chip_->wire.frames[0].bytes, test_frame(0x11));
    ASSERT_TRUE(chip_->receive(test_frame(0x22, 100)));
    poll();
    vesk::iochunk_handle c = ndev_take_received(dev());
    ASSERT_TRUE(c);
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(0x22, 100));
    EXPECT_EQ(dev()->tx_stats.good, 1u);
    EXPECT_EQ(chip_->ret_consumer, 1u);
    // Close halts: a reset with the signature for the boot code.
    int resets = chip_->resets;
    close();
    EXPECT_EQ(chip_->resets, resets + 1);
    if (r.p.boot_code && !r.p.asic_c) EXPECT_EQ(chip_->nic[m_fw_mbox / 4], magic_done);
    // Management firmware without its engine was paused (command 2) first.
    bool paused = r.p.config_block && (r.p.config_word & 0x200080) == 0x80;
    EXPECT_EQ(chip_->nic[m_fw_cmd / 4], paused ? 2u : 0u);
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
  for (int i = 0; i < 511; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
  EXPECT_EQ(positive(send(dev(), test_frame(1))), nobufs);
  EXPECT_EQ(error_count(dev()->tx_stats, nobufs), 1u);
  EXPECT_EQ(chip_->wire.frames.size(), 511u);
  chip_->release_tx();
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 511u);
  // A short frame goes out as 60 bytes, zero-padded; the index wraps.
  bytes short_frame = test_frame(0x33, 60);
  short_frame.resize(20);
  ASSERT_EQ(send(dev(), short_frame), 0);
  bytes padded = short_frame;
  padded.resize(60, 0);
  EXPECT_EQ(chip_->wire.frames.back().bytes, padded);
  EXPECT_EQ(chip_->regs[r_mailbox + mb_tx_prod], 0u) << "511 + 1 wrapped";
  ASSERT_EQ(send(dev(), test_frame(0x34)), 0);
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
  const bytes f = test_frame(0x44, 90);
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
  // Indices beyond the ring, or beyond what the chip was given (the
  // return producer past the eight buffers it holds, the transmit consumer
  // past the producer): counted, nothing taken, nothing completed.
  struct index_case {
    uint32_t field;
    uint16_t (*value)(uint16_t was);
  };
  const index_case indices[] = {
      {0x10, [](uint16_t) -> uint16_t { return 600; }},
      {0x12, [](uint16_t) -> uint16_t { return 600; }},
      {0x10, [](uint16_t was) -> uint16_t { return uint16_t((was + 9) % 512); }},
      {0x12, [](uint16_t was) -> uint16_t { return uint16_t((was + 1) % 512); }},
      {0x10, [](uint16_t was) -> uint16_t { return uint16_t((was + 511) % 512); }},
  };
  uint32_t index_errors = error_count(dev()->rx_stats, 0x1d2c4198);
  for (const index_case& c : indices) {
    SCOPED_TRACE(c.field);
    uint32_t bad = dev()->rx_stats.bad, sent = dev()->tx_stats.good;
    uint16_t was = load_le16(chip_->status_block() + c.field);
    store_le16(chip_->status_block() + c.field, c.value(was));
    poll();
    EXPECT_EQ(dev()->rx_stats.bad, bad + 1);
    EXPECT_EQ(error_count(dev()->rx_stats, 0x1d2c4198), ++index_errors);
    EXPECT_EQ(received(), 0u);
    EXPECT_EQ(dev()->tx_stats.good, sent);
    EXPECT_EQ((chip_->std_producer - chip_->std_pos) % 512, 8u) << "every buffer still posted";
    store_le16(chip_->status_block() + c.field, was);
  }
  // And the ring goes on.
  ASSERT_TRUE(chip_->receive(f));
  poll();
  vesk::iochunk_handle c = ndev_take_received(dev());
  ASSERT_TRUE(c);
  EXPECT_EQ(bytes(c->data, c->tail), f);
}

TEST_F(G14e4Open, IndicesWrapAroundBothRings) {
  for (int i = 0; i < 600; i++) {
    ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0);
    ASSERT_TRUE(chip_->receive(test_frame(uint8_t(i), 64))) << i;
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
  ASSERT_EQ(send(dev(), test_frame(1)), 0);
  ASSERT_TRUE(chip_->receive(test_frame(2)));
  ASSERT_TRUE(chip_->receive(test_frame(3)));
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
  close();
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
  open();
  ASSERT_EQ(send(dev(), test_frame(5)), 0);
  EXPECT_EQ(chip_->wire.frames.back().bytes, test_frame(5));
}

// Every frame the chip took in was good: the ARP reply and the answer.
TEST_F(G14e4Open, ArpAndUdpThroughTheStackAndTheWireDissects) {
  exchange_through_stack(dev(), chip_->wire, [this](const bytes& f) { ASSERT_TRUE(chip_->receive(f)); },
                         "g14e4_wire");
  EXPECT_EQ(dev()->rx_stats.bad, 0u);
  EXPECT_EQ(dev()->rx_stats.good, 2u);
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
  auto asic7 = [](uint16_t rev) {
    profile q = early();
    q.name = rev == 0x7000 ? "ASIC 7, without tagged status" : "ASIC 7 step 0x71";
    q.host_rev = rev;
    return q;
  };
  for (const profile& p : {early(), asic7(0x7000), asic7(0x7100)}) {
    SCOPED_TRACE(p.name);
    restart(p);
    open();
    // Chip steps 0x70 and 0x71 coalesce without the 0x100 mode bit.
    bool step70 = p.host_rev >> 12 == 7;
    EXPECT_EQ(reg(r_coal), step70 ? 2u : 0x100u | 0x600 | 2);
    if (p.host_rev == 0x7100) {
      // Step 0x71 on PCI-X: power management bit 8 and command bits 6 and 8.
      EXPECT_EQ(pci_->config().get16(0x04) & 0x140, 0x140);
      EXPECT_EQ(pci_->config().get32(cap_pm_at + 4) & 0x103, 0x100u);
    }
    dev()->op->irq(dev(), 0);
    EXPECT_EQ(pci_->config().get32(c_host_control) & 2, 2u) << "masked";
    EXPECT_EQ(reg(r_irq_mbox), 1u);
    store_le32(chip_->status_block(), 1);  // updated
    size_t raised = chip_->writes[0x6808].size(), kicks = chip_->writes[r_coal].size();
    dev()->op->irq(dev(), 1);
    EXPECT_EQ(pci_->config().get32(c_host_control) & 2, 0u);
    EXPECT_EQ(reg(r_irq_mbox), 0u) << "the last tag, 0";
    if (step70) {
      ASSERT_EQ(chip_->writes[0x6808].size(), raised + 1);
      EXPECT_EQ(chip_->writes[0x6808].back() & 4, 4u) << "an interrupt raised for the pending update";
      EXPECT_EQ(chip_->writes[r_coal].size(), kicks);
    } else {
      ASSERT_EQ(chip_->writes[r_coal].size(), kicks + 1);
      EXPECT_EQ(chip_->writes[r_coal].back(), 0x100u | 0x600 | 2) << "the coalescing kick";
    }
  }
}

// The controllers the driver takes, in the order it searches them: each
// named by its vendor and device ids, every one with driver data 0.
TEST_F(G14e4, TheIdTableIsTheFamilysListInItsOrder) {
  const char* const family[] = {
      "14e4-1644", "14e4-1645", "14e4-1646", "14e4-1647", "14e4-1648", "14e4-164d", "14e4-1653", "14e4-1654",
      "14e4-165d", "14e4-165e", "14e4-16a6", "14e4-16a7", "14e4-16a8", "14e4-16c6", "14e4-16c7", "14e4-1696",
      "14e4-169c", "14e4-169d", "14e4-170d", "14e4-170e", "14e4-1649", "14e4-166e", "14e4-1659", "14e4-165a",
      "14e4-1677", "14e4-167d", "14e4-167e", "14e4-1600", "14e4-1601", "14e4-16f7", "14e4-16fd", "14e4-16fe",
      "14e4-167a", "14e4-1672", "14e4-167b", "14e4-1673", "14e4-1674", "14e4-169a", "14e4-169b", "14e4-1693",
      "14e4-167f", "14e4-1668", "14e4-1669", "14e4-1678", "14e4-1679", "14e4-166a", "14e4-166b", "14e4-16dd",
      "14e4-1712", "14e4-1713", "14e4-1698", "14e4-1684", "14e4-165b", "14e4-1681", "14e4-1682", "14e4-1680",
      "14e4-1688", "14e4-1689", "14e4-1699", "14e4-16a0", "14e4-1692", "14e4-1690", "14e4-1694", "14e4-1691",
      "14e4-1655", "14e4-1656", "14e4-16b1", "14e4-16b5", "14e4-16b0", "14e4-16b4", "14e4-16b2", "14e4-16b6",
      "14e4-1657", "14e4-165f", "14e4-1686", "1148-4400", "1148-4500", "173b-03e8", "173b-03e9", "173b-03eb",
      "173b-03ea", "106b-1645",
  };
  ASSERT_EQ(g14e4_id_count, std::size(family));
  for (size_t i = 0; i < std::size(family); i++) {
    SCOPED_TRACE(family[i]);
    unsigned vendor = 0, device = 0;
    ASSERT_EQ(std::sscanf(family[i], "%4x-%4x", &vendor, &device), 2);
    EXPECT_STREQ(g14e4_ids[i].name, family[i]);
    EXPECT_EQ(g14e4_ids[i].vendor, vendor);
    EXPECT_EQ(g14e4_ids[i].device, device);
    EXPECT_EQ(g14e4_ids[i].driver_data, 0u);
  }
}

}  // namespace
