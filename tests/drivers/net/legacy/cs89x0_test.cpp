// The CS89x0 probe on a modelled CS8900/CS8920: identification, the EEPROM,
// the IRQ, the media trials, and that no network device is ever left.
#include "drivers/net/legacy/cs89x0.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "cs89x0_model.h"
#include "net/netdevice.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

using vesk::test::cs89x0_model;

constexpr uint8_t mac[6] = {0x00, 0x20, 0xaf, 0x01, 0x02, 0x03};

// Twenty EEPROM words at 0x1c, the last making the 16-bit sum 0 (here
// 0x10000): the address, the ISA configuration, the adapter and the
// transceiver configuration.
std::map<uint16_t, uint16_t> eeprom_image(uint16_t isa_config, uint16_t adapter, uint16_t xcvr, uint16_t memory = 0) {
  uint16_t w[20] = {};
  // The address goes in low byte first: 00 20 becomes 0x2000, af 01 becomes 0x01af and 02 03
  // becomes 0x0302.
  for (int i = 0; i < 3; i++) w[i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
  w[3] = isa_config;
  w[4] = memory;
  w[7] = adapter;
  w[8] = xcvr;
  uint32_t sum = 0;
  for (int i = 0; i < 19; i++) sum += w[i];
  // The last word is the two's complement of the other nineteen. With isa_config 2, adapter 0 and
  // xcvr 0x21 they add up to 0x24d4, so this word is 0xdb2c. If the low 16 bits of the sum were 0,
  // the cast would turn 0x10000 into 0.
  w[19] = static_cast<uint16_t>(0x10000 - (sum & 0xffff));
  std::map<uint16_t, uint16_t> m;
  // The map is keyed by EEPROM word address, so the twenty words fill 0x1c to 0x2f.
  for (int i = 0; i < 20; i++) m[static_cast<uint16_t>(0x1c + i)] = w[i];
  return m;
}

// A test makes a chip with chip(), sets its registers, cables and EEPROM through the returned
// reference, then calls probe() and compares the normalised console text and the registers left
// behind.
class Cs89x0 : public ::testing::Test {
 protected:
  void SetUp() override { vesk::heap_init(); }
  void TearDown() override { vesk::test::settings_reset(); }
  // The reference is good until the next call or until the test resets `model`, since both destroy
  // the chip it refers to.
  cs89x0_model& chip(uint16_t product = 0x0000) {
    model.reset();  // its hooks go before the next chip installs its own
    model = std::make_unique<cs89x0_model>(0x300, product);
    return *model;
  }
  // Offers the chip at an address, as the ISA bus does: never a device.
  std::string probe(uint16_t address = 0x300) {
    vesk::isa_card card{};
    card.ioaddr = address;
    (void)vesk::test::console().take_output();
    // These three checks hold for a probe that ends in "using ..." as well as for one that fails.
    // Success therefore shows only in the returned text, the IRQ and the chip's registers.
    EXPECT_TRUE(vesk::error_is(vesk::cs89x0_probe(&card), vesk::errnum::enodev));
    EXPECT_EQ(card.priv, nullptr);
    EXPECT_FALSE(vesk::legacy_wrap_in_use);
    std::string out = vesk::test::console().take_output();
    // Only the return of a CR LF pair is dropped. Lone returns must survive, because the clearing
    // sequence matched below begins and ends with one.
    for (size_t at; (at = out.find("\r\n")) != std::string::npos;) out.erase(at, 1);
    // The line clearing: a carriage return, 79 spaces, a carriage return.
    std::string clear = "\r" + std::string(79, ' ') + "\r";
    // Each clearing, 81 characters long, shrinks to one bar, so the expected texts can show where
    // a line was wiped.
    for (size_t at; (at = out.find(clear)) != std::string::npos;) out.replace(at, clear.size(), "|");
    return out;
  }

  // Members are built in order of declaration, so the platform is reset before the console is
  // installed and before a chip exists. Destruction runs the other way and takes the model away
  // first.
  struct fresh_platform {
    fresh_platform() { vesk::test::reset(); }
  } platform;
  vesk::test::console_install consoles;
  std::unique_ptr<cs89x0_model> model;
};

TEST_F(Cs89x0, WhatTheProbeReports) {
  // The low three bits say which media the card has: 1 is RJ-45, 2 is AUI, 4 is BNC. The bits 0x20
  // and 0x40 ask for twisted pair and AUI. `all` asks for none, which leads to the automatic
  // trials, while `aui_wanted` asks for AUI on a card that has RJ-45 alone.
  constexpr uint16_t tp_only = 0x0001 | 0x20, all = 0x0007, aui_wanted = 0x0001 | 0x40;
  struct row {
    const char* name;
    uint16_t product;
    bool eeprom;
    uint16_t isa_config, adapter, xcvr;
    bool tp_link, aui_cable, bnc_cable;
    uint16_t own_irq;  // what a CS8920's IRQ register reads
    const char* text;
    // On a CS8900 the codes 0, 1, 2 and 3 become 10, 11, 12 and 5, and the out-of-range 5 stays 5.
    // On a CS8920 code 3 stays 3 if its own IRQ register reads 0, and gives way to that register
    // if it reads 9.
    uint8_t irq;
    bool configured;
  };
  // The last two rows differ in adapter bit 0x0040 alone, which makes the driver take twisted pair
  // although it reports no cable.
  const row rows[] = {
      {"no EEPROM", 0x0000, false, 0, 0, 0, false, false, false, 0, "\ncs: cs8900 rev A, base 0X300\ncs: no EEPROM...\n", 0,
       false},
      {"a CS8900 on twisted pair with IRQ code 2", 0x0000, true, 2, 0, tp_only, true, false, false, 0,
       "\ncs: cs8900 rev A, base 0X300, RJ-45, addr |cs: attempting TP:|cs: using 10Base-T (RJ-45)\n", 12, true},
      {"a CS8900 with IRQ code 3", 0x0000, true, 3, 0, tp_only, true, false, false, 0,
       "\ncs: cs8900 rev A, base 0X300, RJ-45, addr |cs: attempting TP:|cs: using 10Base-T (RJ-45)\n", 5, true},
      {"IRQ code 5 is a bug, used as it is", 0x0100, true, 5, 0, tp_only, true, false, false, 0,
       "\ncs: cs8900 rev B, base 0X300, RJ-45, addr \ncs: BUG: isa_config is 5\n|cs: attempting TP:|cs: using 10Base-T "
       "(RJ-45)\n",
       5, true},
      {"a CS8920M of revision D, configured for a medium it has not", 0x6300, true, 3, 0, aui_wanted, false, false, false, 0,
       "\ncs: cs8920M rev D, base 0X300, RJ-45, addr cs: EEPROM is configured for unavailable media\n", 3, false},
      {"automatic: no cable anywhere", 0x0000, true, 0, 0, all, false, false, false, 0,
       "\ncs: cs8900 rev A, base 0X300, RJ-45, AUI, BNC, addr |cs: attempting TP:|cs: attempting AUI: sending test "
       "packet failed|cs: attempting BNC: sending test packet failed|cs: no media detected\n",
       10, false},
      {"automatic: the AUI cable carries the test frame back", 0x0000, true, 1, 0, all, false, true, false, 0,
       "\ncs: cs8900 rev A, base 0X300, RJ-45, AUI, BNC, addr |cs: attempting TP:|cs: attempting AUI: sending test "
       "packet succeeded|cs: using 10Base-5 (AUI)\n",
       11, true},
      {"automatic: only the coax cable, on the supply that runs its transceiver", 0x0000, true, 0, 0, all, false,
       false, true, 0,
       "\ncs: cs8900 rev A, base 0X300, RJ-45, AUI, BNC, addr |cs: attempting TP:|cs: attempting AUI: sending test "
       "packet failed|cs: attempting BNC: sending test packet succeeded|cs: using 10Base-2 (BNC)\n",
       10, true},
      {"a CS8920 with an IRQ of its own, on twisted pair", 0x4000, true, 3, 0, 0xc000 | tp_only, true, false, false,
       9, "\ncs: cs8920 rev A, base 0X300, RJ-45, addr |cs: attempting TP:using half duplex|cs: using 10Base-T (RJ-45)\n",
       9, true},
      {"twisted pair without a link", 0x0000, true, 0, 0, tp_only, false, false, false, 0,
       "\ncs: cs8900 rev A, base 0X300, RJ-45, addr |cs: attempting TP:|cs: 10Base-T (RJ-45) has no "
       "cable\n|cs: no network cable attached to configured media\n",
       10, false},
      {"twisted pair without a link, taken all the same", 0x0000, true, 0, 0x0040, tp_only, false, false, false, 0,
       "\ncs: cs8900 rev A, base 0X300, RJ-45, addr |cs: attempting TP:|cs: 10Base-T (RJ-45) has no "
       "cable\n|cs: using 10Base-T (RJ-45)\n",
       10, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cs89x0_model& c = chip(r.product);
    if (!r.eeprom) c.pp[0x0136] = 0x0080;
    // The row without an EEPROM gets an image too. Its isa_config of 0 would give IRQ 10, so the
    // expected IRQ of 0 shows that the image was not used.
    c.eeprom = eeprom_image(r.isa_config, r.adapter, r.xcvr);
    c.tp_link = r.tp_link;
    c.aui_cable = r.aui_cable;
    c.coax_supply_is_a000 = true;
    c.bnc_cable = r.bnc_cable;
    c.pp[0x0370] = r.own_irq;
    c.pp[0x0116] = 0x0017;  // bus control as the chip comes up
    EXPECT_EQ(probe(), r.text);
    // Rows that find no medium still expect their IRQ, because it is settled before the media
    // trials.
    EXPECT_EQ(vesk::legacy_wrapped_nic.irqno, r.irq);
    // Both bits of 0xc0 must be on; one of them alone counts as not configured.
    EXPECT_EQ((c.pp[0x0112] & 0xc0) == 0xc0, r.configured);
    if (r.configured) {
      EXPECT_EQ(c.pp[0x0158], mac[0] | mac[1] << 8);
      EXPECT_EQ(c.pp[0x015c], mac[4] | mac[5] << 8);
      EXPECT_EQ(c.pp[0x0104], 0x0d00);
      // The register was set to 0x0017 before the probe, so 0 can only come from a write by the
      // driver.
      EXPECT_EQ(c.pp[0x0116], 0);
      EXPECT_GE(c.resets, 1u);
      // Transceiver bits 14 and 15 both set: every line-control value
      // carries bit 14.
      for (uint16_t v : c.line_control_writes) EXPECT_EQ(v & 0x4000, (r.xcvr & 0xc000) == 0xc000 ? 0x4000 : 0);
    }
    if (!r.configured) EXPECT_EQ(c.pointer, 0) << "the pointer is left at 0";
  }
}

// A CS8920 whose EEPROM names a memory base and asks for duplex
// negotiation: the base goes to PacketPage 0x0348 (its bits 8-15 in the
// low byte), the negotiation control gets the adapter configuration's
// negotiation bits only, and a full-duplex result is reported.
TEST_F(Cs89x0, ACs8920TakesItsMemoryBaseAndNegotiatesDuplex) {
  cs89x0_model& c = chip(0x4000);
  // The adapter word is 0x0145 and the negotiation control must read 0x0140, so the extra 0x0005
  // proves the masking. In the same way the memory word 0x12ab must lose its upper byte.
  c.eeprom = eeprom_image(3, 0x0105 | 0x0040, 0x0001 | 0x20, 0x12ab);
  c.tp_link = true;
  c.pp[0x0370] = 9;
  EXPECT_EQ(probe(),
            "\ncs: cs8920 rev A, base 0X300, RJ-45, addr |cs: attempting TP: negotiating duplex... using full "
            "duplex|cs: using 10Base-T (RJ-45)\n");
  EXPECT_EQ(c.pp[0x0348], 0x00ab);
  EXPECT_EQ(c.pp[0x011c], 0x0100 | 0x0040);
  EXPECT_EQ(vesk::legacy_wrapped_nic.irqno, 9);
}

TEST_F(Cs89x0, TheTestFrameIsAn8022TestToItself) {
  cs89x0_model& c = chip();
  // The card has AUI alone and asks for it, so there is one trial and exactly one test frame.
  c.eeprom = eeprom_image(0, 0, 0x0002 | 0x40);
  c.aui_cable = true;
  c.coax_supply_is_a000 = true;
  EXPECT_NE(probe().find("using 10Base-5 (AUI)"), std::string::npos);
  ASSERT_EQ(c.test_frames.size(), 1u);
  // Bytes not set below must be zero, among them the two LLC address bytes at 14 and 15 and the
  // padding.
  std::vector<uint8_t> expected(60, 0);
  std::memcpy(expected.data(), mac, 6);
  std::memcpy(expected.data() + 6, mac, 6);
  expected[12] = 0x00;
  // The length field is 0x002e, or 46: the 60-byte frame less its 14-byte header.
  expected[13] = 0x2e;
  expected[16] = 0xf3;
  EXPECT_EQ(c.test_frames[0], expected);
}

TEST_F(Cs89x0, BothAddressesOfOneChipLeaveNoDevice) {
  cs89x0_model& c = chip();
  c.eeprom = eeprom_image(0, 0, 0x0001 | 0x20);
  c.tp_link = true;
  vesk::test::heap_census census;
  EXPECT_NE(probe(0x300).find("using 10Base-T"), std::string::npos);
  EXPECT_NE(probe(0x301).find("using 10Base-T"), std::string::npos) << "the pointer's signature bits were there";
  // The same odd address was accepted a moment ago, so the signature is what decides. The refusal
  // must come before anything is printed.
  c.pointer_signature = false;
  EXPECT_EQ(probe(0x301), "") << "no signature in the pointer";
  // This destroys the chip, so `c` must not be used from here on.
  model.reset();
  EXPECT_EQ(probe(0x300), "") << "nothing at the address";
  EXPECT_TRUE(census.back());
}

TEST_F(Cs89x0, WaitsEndInTime) {
  struct row {
    const char* name;
    // A pointer to member lets one loop switch on a different fault of the model in each row.
    bool cs89x0_model::*fault;
    uint16_t product, adapter;
    const char* text;
    uint64_t bound_ms;
  };
  const row rows[] = {
      {"an EEPROM that stays busy", &cs89x0_model::eeprom_stuck, 0x0000, 0, "\ncs: EEPROM read failed...\n", 9'000},
      {"a negotiation that never ends", &cs89x0_model::aneg_stuck, 0x4000, 0x0100, " negotiating duplex... time out ",
       80'000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cs89x0_model& c = chip(r.product);
    c.eeprom = eeprom_image(0, r.adapter, 0x0001 | 0x20);
    c.tp_link = true;
    c.*r.fault = true;
    // The clock is read after the chip is set up, so the bound covers the probe alone.
    uint64_t before = vesk::test::now_ms();
    EXPECT_NE(probe().find(r.text), std::string::npos);
    EXPECT_LT(vesk::test::now_ms() - before, r.bound_ms);
  }
}

}  // namespace
