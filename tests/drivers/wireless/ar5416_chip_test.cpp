// The AR5416-family chip layer on a modelled register file: generation
// dispatch, attach and its refusals, the RTC and PLL sequences, interrupt
// masks and status, descriptors, hardware queues and reset onto a channel.
// The initial-value arrays and EEPROM layouts are synthetic: the real ones
// are not part of this tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ar5416_model.h"
#include "drivers/wireless/ar5416.h"
#include "drivers/wireless/ar5416_hw.h"
#include "net/net_fixture.h"
#include "support/driver_bench.h"
#include "support/fake_console.h"
#include "support/steered_heap.h"
#include "ar5416_parts_restore.h"

namespace {

using namespace vesk;
using namespace vesk::test;

// Error codes as the family reports them (positive form).
constexpr uint32_t e_io = 0x1d5f4098, e_inval = 0x1c5f4082, e_notsup = 0x3f5f4083, e_nodev = 0x2c5f4087,
                   e_noaddr = 0x045f4086, e_inprogress = 0x1a5f4094;

// Driver calls return zero or a negated error code. Negating and converting to unsigned gives the
// form of the constants above, so a return of -0x1d5f4098 compares equal to e_io, and success
// stays 0.
uint32_t positive(int rc) { return uint32_t(-rc); }

// Version register values.
constexpr uint32_t srev_new(uint32_t mac, uint32_t rev) { return mac << 12 | rev << 8 | 0xff; }

// ---- Synthetic initial-value arrays ----

const uint32_t modes_cells[] = {0x9850, 0x10, 0x11, 0x12, 0x13, 0x14, 0x9858, 0x20, 0x21, 0x22, 0x23, 0x24};
// Three rows of two cells, an address and one value. The 0xc1, 0xc2 and 0xc3 values occur in no
// other array, so a write log shows at once that the common array was applied and in which order.
const uint32_t common_cells[] = {0x9900, 0xc1, 0x9904, 0xc2, 0x9908, 0xc3};
const uint32_t mac_core_cells[] = {0x0008, 0, 0x0030, 0x00020085, 0x0034, 0x00000005, 0x0040, 0};
const uint32_t bb_core_cells[] = {0x9910, 0xb1};
const uint32_t radio_core_cells[] = {0x16000, 0xa1};
// One row of five cells: the address and one value for each of four mode columns. The four values
// are equal, so whichever column the chip layer picks, 0x7010 gets 0x23.
const uint32_t soc_post_cells[] = {0x7010, 0x23, 0x23, 0x23, 0x23};
const uint32_t serdes_cells[] = {0x4040, 0x0821265e, 0x4040, 0x0008003b, 0x4044, 0};

// Builds a set for a chip before the AR9300. The braces after the name zero the whole structure
// first, so each array not filled in here has no cells. The triples are cells, rows and columns,
// and must agree with the cell count: 2 rows of 6 are the 12 mode cells, 3 rows of 2 the 6 common
// ones. Revision -1 stands for any revision; the attach tests find their set with revisions 0 to
// 3.
ar5416_ini_set older_set(uint32_t mac) {
  ar5416_ini_set s{};
  s.mac_version = mac;
  s.mac_revision = -1;
  s.arrays[ar5416_ini_modes] = {modes_cells, 2, 6};
  s.arrays[ar5416_ini_common] = {common_cells, 3, 2};
  return s;
}

// The AR9300 generation has its arrays split by block (MAC, baseband, radio, SoC) in place of the
// mode and common pair of older_set, which stays empty here. Both SerDes entries use the same
// three rows, so these tests cannot tell from the values which of the two was written.
ar5416_ini_set ar9300_set(uint32_t mac) {
  ar5416_ini_set s{};
  s.mac_version = mac;
  s.mac_revision = -1;
  s.arrays[ar5416_ini_mac_core] = {mac_core_cells, 4, 2};
  s.arrays[ar5416_ini_bb_core] = {bb_core_cells, 1, 2};
  s.arrays[ar5416_ini_radio_core] = {radio_core_cells, 1, 2};
  s.arrays[ar5416_ini_soc_post] = {soc_post_cells, 1, 5};
  s.arrays[ar5416_ini_pcie_serdes] = {serdes_cells, 3, 2};
  s.arrays[ar5416_ini_pcie_serdes_powersave] = {serdes_cells, 3, 2};
  return s;
}

// One set for each MAC version the tests attach. A version with no row here cannot be attached
// while the fixture's override is in force, so a test for a new chip needs a row added first.
const ar5416_ini_set all_sets[] = {
    older_set(0xc),  older_set(0xd),  older_set(0x40),   older_set(0x80),   older_set(0xc0),
    older_set(0x140), older_set(0x180), ar9300_set(0x1c0), ar9300_set(0x240),
};

// ---- A synthetic EEPROM layout for the chips before the AR9300 ----

std::map<uint32_t, uint32_t>& params() {
  // The map lives until the program ends and is shared by all tests. A test may change a parameter
  // freely because SetUp calls default_params before the next one starts.
  static std::map<uint32_t, uint32_t> p;
  return p;
}
void default_params() {
  // Parameter 8 is the band mask: 1 is 5 GHz, 2 is 2.4 GHz, 3 both. Parameters 4, 3 and 2 hold the
  // MAC address in 16-bit pieces, high byte first, so 0x0003, 0x7f12 and 0x3456 give
  // 00:03:7f:12:34:56. Assigning the whole list also drops any other parameter a test had added.
  params() = {{8, 3}, {15, 7}, {16, 7}, {4, 0x0003}, {3, 0x7f12}, {2, 0x3456}};
}
// The count check comes first because the map's index operator would insert a missing id. A
// parameter nobody set reads 0.
uint32_t test_param(ar5416_hw*, uint32_t id) { return params().count(id) ? params()[id] : 0; }
bool test_load(ar5416_hw*) { return true; }
int test_check(ar5416_hw*) { return 0; }
// The chip gives what the channel allows.
void test_tx_power(ar5416_hw* hw, ar5416_channel*, uint16_t, uint8_t, uint8_t twice_max, uint8_t limit, bool) {
  // Keeps the smaller of the two values: with twice_max 40 and limit 63 the record gets 40.
  hw->regulatory.max_power = twice_max < limit ? twice_max : limit;
}
// A common log for the fakes below. Each appends its name when called, so a test can check both
// which hooks ran and in what order. It outlives a test, hence the clear in SetUp and before each
// measured step.
std::vector<std::string>& calls() {
  static std::vector<std::string> c;
  return c;
}
void test_board_values(ar5416_hw*, ar5416_channel*) { calls().push_back("board_values"); }

// Filled by position: check, parameter read, load, board values and transmit power have functions,
// the other slots are null. A test that makes the chip layer use one of the null slots must supply
// a function for it first.
const ar5416_eeprom_ops layout_default = {test_check, test_param, test_load, nullptr, nullptr,
                                          test_board_values, nullptr, test_tx_power, nullptr};
// A copy with the same contents but an address of its own. The attach test compares addresses,
// which is how it can tell that an AR9287 was given this layout and an AR9285 the next one,
// although all three behave alike.
const ar5416_eeprom_ops layout_9287 = layout_default;
const ar5416_eeprom_ops layout_9285 = layout_default;

// ---- Recording PHY slots ----

int rf_result = 0;
// The answer fake_bus_claim gives. With false, a channel change cannot have the RF bus and has to
// go through a full reset.
bool bus_granted = true;

// Column 0 of a row is the address, so the value columns start at 1. A 2.4 GHz channel takes
// column 4 of the mode array, which writes 0x13 to 0x9850 and 0x23 to 0x9858; another channel
// takes column 1 and writes 0x10 and 0x20. One counter runs through both arrays, as the pause
// after each 64th write counts across calls.
int fake_write_ini(ar5416_hw* hw, ar5416_channel* chan) {
  calls().push_back("write_ini");
  uint32_t counter = 0;
  ar5416_ini_write_column(hw, hw->ini[ar5416_ini_modes], chan->flags & ar5416_chan_2ghz ? 4 : 1, &counter);
  ar5416_ini_write_column(hw, hw->ini[ar5416_ini_common], 1, &counter);
  return 0;
}
// The current channel is recorded here and only when the result is 0. The reset tests that compare
// hw->current with the requested channel rely on this fake doing it, on the fast path as well as
// the full one.
int fake_rf_set_channel(ar5416_hw* hw, ar5416_channel* chan) {
  calls().push_back("rf_set_channel");
  if (rf_result == 0) hw->current = chan;
  return rf_result;
}
void fake_set_channel_regs(ar5416_hw*, ar5416_channel*) { calls().push_back("set_channel_regs"); }
void fake_activate(ar5416_hw*, ar5416_channel*) { calls().push_back("activate"); }
bool fake_calib_initial(ar5416_hw*, ar5416_channel*) { return true; }
bool fake_bus_claim(ar5416_hw*) { return bus_granted; }
// Two distinct values, so that a write to the PLL register shows whether it was programmed for a
// channel (0x2c) or without one (0x0b).
uint32_t fake_pll(ar5416_hw*, ar5416_channel* chan) { return chan ? 0x2c : 0x0b; }
int fake_alloc_banks(ar5416_hw*) { return 0; }
void fake_free_banks(ar5416_hw*) {}
bool fake_write_banks(ar5416_hw*, ar5416_channel*, uint32_t) { return true; }
void fake_spur_9280(ar5416_hw*, ar5416_channel*) {}

// Fills the slots a full reset runs through, including the three for the RF banks. It clears
// nothing. The null bank slots the dispatch test expects on MAC 0x80 must therefore come from the
// chip layer after this has run.
void fake_phy_older(ar5416_hw* hw) {
  calls().push_back("phy_older");
  hw->priv_ops.phy_write_ini = fake_write_ini;
  hw->priv_ops.phy_rf_set_channel = fake_rf_set_channel;
  hw->priv_ops.phy_set_channel_regs = fake_set_channel_regs;
  hw->priv_ops.phy_activate = fake_activate;
  hw->priv_ops.phy_rf_bus_claim = fake_bus_claim;
  hw->priv_ops.phy_pll_value = fake_pll;
  hw->priv_ops.phy_rf_alloc_banks = fake_alloc_banks;
  hw->priv_ops.phy_rf_free_banks = fake_free_banks;
  hw->priv_ops.phy_rf_write_banks = fake_write_banks;
}
// Adds just the spur slot. On an AR9280 the remaining slots come from fake_phy_older, so both
// entries must be installed before such a chip can be brought onto a channel.
void fake_phy_9280(ar5416_hw* hw) {
  calls().push_back("phy_9280");
  hw->priv_ops.phy_spur_mitigate = fake_spur_9280;
}
// Borrows the older slots and then takes the three bank slots away; the order matters, since
// fake_phy_older would fill them again. The log gets phy_9300 followed by phy_older, so finding
// phy_older there does not by itself mean a chip before the AR9300.
void fake_phy_9300(ar5416_hw* hw) {
  calls().push_back("phy_9300");
  fake_phy_older(hw);
  hw->priv_ops.phy_rf_alloc_banks = nullptr;
  hw->priv_ops.phy_rf_free_banks = nullptr;
  hw->priv_ops.phy_rf_write_banks = nullptr;
}
void fake_calib(ar5416_hw* hw) { hw->priv_ops.calib_initial = fake_calib_initial; }

// The bus as the chip layer sees it: EEPROM words straight from the model.
ath_chip* bus_chip = nullptr;
// Serves 16-bit words by word offset from the modelled chip that make() installed last. With no
// chip, or an offset at or past the end, it returns false and leaves the output untouched, which
// the caller has to treat as a failed read.
bool bus_eeprom_read(ar5416_common*, uint32_t offset, uint16_t* data) {
  if (!bus_chip || offset >= bus_chip->eeprom.size()) return false;
  *data = bus_chip->eeprom[offset];
  return true;
}
void bus_cachesize(ar5416_common*, uint32_t* words) { *words = 8; }
const ar5416_bus_ops test_bus = {0, bus_cachesize, bus_eeprom_read, nullptr, nullptr};

// Puts a chip record on a modelled register file without the PCI driver. SetUp swaps the product's
// attach entries for the recording fakes and the member overrides supply the synthetic arrays; a
// test then calls make(), presets registers, calls the chip layer, and checks the registers, the
// access log or calls(). Members are destroyed in reverse order, so the record goes before the
// chip model, and the model before the register file it refers to.
class Ar5416Chip : public net_test::NetTest {
 protected:
  // Declared first: the product's attach entries come back after TearDown.
  ar5416_parts_restore parts_restore_;
  void SetUp() override {
    NetTest::SetUp();
    // These variables live outside the fixture, so whatever the previous test left in them has to
    // be put back here before the attach entries are installed.
    calls().clear();
    default_params();
    rf_result = 0;
    bus_granted = true;
    ar5416_parts = {fake_phy_older, fake_phy_9280, fake_phy_9300, fake_calib, fake_calib,
                    {&layout_default, &layout_9287, &layout_9285}};
  }
  void TearDown() override {
    // A test that detaches its record itself also resets hw_, so that it is not detached a second
    // time here.
    if (hw_) ar5416_hw_detach(hw_.get());
    // The pointer is borrowed from chip_, which is destroyed after this function; clearing it
    // keeps the EEPROM read from following a dead chip.
    bus_chip = nullptr;
  }

  // A record over a chip of this version register.
  ar5416_hw* make(uint32_t srev, uint16_t device = 0x0029) {
    // Replaces the chip model and the record but keeps the fixture's register file. Rows of one
    // test therefore share registers and log, and each row presets or clears what it depends on.
    // Only ar5416_hw_init runs here: without an attach the MAC version, the operation slots and
    // the arrays are not chosen, so tests that skip the attach set the ones they need by hand.
    chip_ = std::make_unique<ath_chip>(regs_, srev);
    bus_chip = chip_.get();
    hw_ = std::make_unique<ar5416_hw>();
    ar5416_hw_init(hw_.get(), regs_.region(), device, &test_bus);
    return hw_.get();
  }
  // Writes to these registers, in order.
  std::vector<std::pair<uint32_t, uint32_t>> writes(std::initializer_list<uint32_t> which, size_t from = 0) const {
    // Walks the log from entry `from`, drops the reads and keeps the order across all the listed
    // registers, so a sequence that alternates between registers can be compared as one list. The
    // inner loop does not stop at a match; a register listed twice would appear twice.
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (size_t i = from; i < regs_.log.size(); ++i) {
      const reg_access& a = regs_.log[i];
      if (!a.write) continue;
      for (uint32_t r : which)
        if (a.reg == r) out.emplace_back(a.reg, uint32_t(a.value));
    }
    return out;
  }
  // Takes the stored word from the register file, cut to 32 bits. For the order or number of
  // accesses use writes(), writes_to() or reads_of(), since the last value alone hides earlier
  // writes.
  uint32_t reg(uint32_t r) { return uint32_t(regs_.regs[r]); }

  // In force for the life of the fixture. A test may lay a second override over it; being a local
  // of the test body, that one ends before this one does.
  table_override<ar5416_ini_set> ini_{ar5416_ini_sets, all_sets};
  console_install console_;
  reg_device regs_;
  std::unique_ptr<ath_chip> chip_;
  std::unique_ptr<ar5416_hw> hw_;
};

using wpair = std::pair<uint32_t, uint32_t>;

// ---- Dispatch ----

TEST_F(Ar5416Chip, DispatchFillsEachGenerationsSlots) {
  struct row {
    uint32_t mac;
    bool ar9280, ar9300, banks;
  };
  const row rows[] = {
      {0xc, false, false, true},  {0x40, false, false, true}, {0x80, true, false, false}, {0x180, true, false, false},
      {0x1c0, false, true, false}, {0x240, false, true, false},
  };
  // A record of its own for every row, so that a slot filled for one generation cannot be mistaken
  // for one filled for the next.
  for (const row& r : rows) {
    SCOPED_TRACE(r.mac);
    calls().clear();
    ar5416_hw hw{};
    ar5416_hw_init(&hw, regs_.region(), 0x29, &test_bus);
    // Dispatch decides on the MAC version alone here; no attach has read the version register, so
    // it is set by hand.
    hw.mac_version = r.mac;
    ar5416_generation_dispatch(&hw);
    const bool ran_9280 = std::find(calls().begin(), calls().end(), "phy_9280") != calls().end();
    EXPECT_EQ(ran_9280, r.ar9280);
    EXPECT_EQ(hw.priv_ops.phy_spur_mitigate != nullptr, r.ar9280);
    EXPECT_EQ(hw.priv_ops.phy_rf_alloc_banks != nullptr, r.banks);
    EXPECT_EQ(hw.priv_ops.phy_rf_write_banks != nullptr, r.banks);
    EXPECT_EQ(hw.priv_ops.ini_choose == &ar9300_ini_choose, r.ar9300);
    EXPECT_EQ(hw.ops.pcie_power_config == &ar9300_pcie_power_config, r.ar9300);
    // The receive start of each generation: 4 to the command register
    // before the AR9300, 0 on it.
    regs_.regs[0x0008] = 0x55;
    // The register was preset to 0x55, a value neither generation writes, so both the 4 and the 0
    // below prove a real write.
    hw.ops.start_receive(&hw);
    EXPECT_EQ(reg(0x0008), r.ar9300 ? 0u : 4u);
  }
}

// ---- Attach ----

TEST_F(Ar5416Chip, AttachReadsBothVersionRegisterFormats) {
  // In the old format the low byte carries everything: 0xc1 is MAC 0xc, revision 1. A low byte of
  // 0xff marks the new one, so MAC 0x80 revision 2 is 0x802ff. The AR9285 row adds bit 13 and
  // becomes 0xc21ff; that bit falls inside the field srev_new fills with the MAC number, yet the
  // version must still decode as 0xc0, with the bit changing just the PCI Express answer.
  struct row {
    const char* name;
    uint32_t srev;
    uint16_t device;
    uint32_t mac, rev;
    bool pcie;
    const ar5416_eeprom_ops* layout;
    uint8_t gpios, trigger;
  };
  const row rows[] = {
      {"AR5416, old format", 0xc1, 0x0023, 0xc, 1, true, &layout_default, 14, 8},
      {"AR5418, old format", 0xd2, 0x0024, 0xd, 2, false, &layout_default, 14, 8},
      {"AR9280, new format", srev_new(0x80, 2), 0x0029, 0x80, 2, true, &layout_default, 10, 8},
      {"AR9285, legacy PCI bit", srev_new(0xc0, 1) | 0x2000, 0x002b, 0xc0, 1, false, &layout_9285, 12, 4},
      {"AR9287", srev_new(0x180, 3), 0x002e, 0x180, 3, true, &layout_9287, 12, 8},
  };
  // Each chip is attached, checked, detached and dropped before the next is made on the same
  // registers.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_hw* hw = make(r.srev, r.device);
    ASSERT_EQ(ar5416_hw_attach(hw), 0);
    EXPECT_EQ(hw->mac_version, r.mac);
    EXPECT_EQ(hw->mac_rev, r.rev);
    EXPECT_EQ(hw->pcie != 0, r.pcie);
    EXPECT_EQ(hw->eeprom_ops, r.layout);
    EXPECT_EQ(hw->gpio_count, r.gpios);
    EXPECT_EQ(hw->tx_trigger, r.trigger);
    const uint8_t mac[6] = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x56};
    EXPECT_EQ(std::memcmp(hw->common.macaddr, mac, 6), 0);
    // Both band bits follow from parameter 8 being 3.
    EXPECT_TRUE(hw->caps & ar5416_cap_2ghz);
    EXPECT_TRUE(hw->caps & ar5416_cap_5ghz);
    EXPECT_EQ(hw->tx_desc_len, 96);
    EXPECT_TRUE(hw->common.attached);
    // The register test left the station address register as it found it.
    EXPECT_EQ(reg(0x8000), 0u);
    ar5416_hw_detach(hw);
    hw_.reset();
  }
}

// Each row spoils one thing and names the code and the console text the attach must give. The
// setup runs after make() and before the attach, because some rows act on the chip model that
// make() creates and others on the parameters or the attach entries.
TEST_F(Ar5416Chip, AttachRefusals) {
  struct row {
    const char* name;
    std::function<void(ath_chip&)> setup;
    uint32_t srev;
    uint16_t device;
    uint32_t code;
    const char* console;
  };
  auto none = [](ath_chip&) {};
  const row rows[] = {
      {"no band in the EEPROM", [](ath_chip&) { params()[8] = 0; }, srev_new(0x80, 0), 0x29, e_inval, "names no band"},
      {"MAC address all ones", [](ath_chip&) { params()[2] = params()[3] = params()[4] = 0xffff; },
       srev_new(0x80, 0), 0x29, e_noaddr, "no MAC address"},
      {"MAC address all zeros", [](ath_chip&) { params()[2] = params()[3] = params()[4] = 0; }, srev_new(0x80, 0),
       0x29, e_noaddr, "no MAC address"},
      {"a register bit that never holds", [](ath_chip& t) { t.dead_bits = 0x00800000; }, srev_new(0x80, 0),
       0x29, e_nodev, "register 0x8000 holds 0x80 after 0x800080"},
      {"unknown MAC version", none, srev_new(0x100, 0), 0x29, e_notsup, "MAC version 0x100 is not supported"},
      {"device id outside the table", none, srev_new(0x80, 0), 0x0031, e_notsup, ""},
      {"the RTC never leaves reset", [](ath_chip& t) { t.rtc_stuck = true; }, srev_new(0x80, 0), 0x29, e_io,
       "the RTC stays in reset"},
      {"no EEPROM layout", [](ath_chip&) { ar5416_parts.layouts[ar5416_layout_default] = nullptr; },
       srev_new(0x80, 0), 0x29, e_notsup, "no EEPROM layout for the AR9280 (MAC 0x80)"},
      {"no AR9300 default EEPROM image", none, srev_new(0x1c0, 0), 0x30, e_notsup,
       "no default AR9300 EEPROM image for the AR9300; Operation not supported"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Rows change the shared parameters and the default layout, so both are restored on each pass;
    // otherwise the row after a spoiled MAC address would fail for that reason too.
    default_params();
    ar5416_parts.layouts[ar5416_layout_default] = &layout_default;
    ar5416_hw* hw = make(r.srev, r.device);
    r.setup(*chip_);
    (void)console().take_output();
    // In the dead-bit row the pattern 0x800080 is written to 0x8000 while bit 23 cannot hold, so
    // 0x80 comes back, and the message reports both numbers.
    EXPECT_EQ(positive(ar5416_hw_attach(hw)), r.code);
    EXPECT_NE(console().take_output().find(r.console), std::string::npos);
    EXPECT_FALSE(hw->common.attached);
    hw_.reset();
  }
}

TEST_F(Ar5416Chip, AttachWithoutInitialValueArraysNamesThem) {
  // An empty table over the fixture's sets. The MAC version is a known one, so the refusal comes
  // from the lack of arrays and not from the version.
  table_override<ar5416_ini_set> empty(ar5416_ini_sets, table<ar5416_ini_set>());
  ar5416_hw* hw = make(srev_new(0x80, 0));
  EXPECT_EQ(positive(ar5416_hw_attach(hw)), e_notsup);
  // Compared as a whole, not searched, so any additional line on the console during the refused
  // attach fails here.
  EXPECT_EQ(console().take_output(),
            "ar5416: no mode and common initial-value arrays for the AR9280 (MAC 0x80); Operation not supported\r\n");
}

TEST_F(Ar5416Chip, Ar5416WithoutFiveGigahertzChoosesReceiveChainsByGpio) {
  // Restored to both bands by the next SetUp, not by this test.
  params()[8] = 2;  // 2.4 GHz only
  for (auto [high, mask] : {std::pair{true, 5}, std::pair{false, 7}}) {
    ar5416_hw* hw = make(0xc1, 0x0023);
    // Set before the attach, which samples the pin. Bit 14 high gives mask 5, chains 0 and 2, so
    // two receive chains; low gives mask 7 and three chains.
    regs_.regs[0x4048] = high ? 1u << 14 : 0;
    ASSERT_EQ(ar5416_hw_attach(hw), 0);
    EXPECT_EQ(hw->rx_chainmask, mask);
    EXPECT_EQ(hw->rx_chains, mask == 5 ? 2 : 3);
    ar5416_hw_detach(hw);
    hw_.reset();
  }
}

// ---- Power, RTC and PLL ----

TEST_F(Ar5416Chip, PowerOnResetSequence) {
  // The log is filtered to these five registers. Their relative order is what is checked, and
  // other accesses in between do not disturb the comparison.
  const std::initializer_list<uint32_t> rtc = {0x4004, 0x704c, 0x4000, 0x7040, 0x7000};
  ar5416_hw* hw = make(srev_new(0x80, 0));
  hw->mac_version = 0x80;
  // Kind 0 on a chip before the AR9300 is two resets in a row. First 0x7040 goes to 0 and back to
  // 1, with 0x4000 set before the 0 and cleared before the 1. Then 0x7000 is pulsed 1 and 0, with
  // 0x4000 set before it and cleared after it. The word 3 goes to 0x704c ahead of each part.
  ASSERT_TRUE(ar5416_reset_chip(hw, 0));
  EXPECT_EQ(writes(rtc), (std::vector<wpair>{{0x704c, 3}, {0x704c, 3}, {0x4000, 1}, {0x7040, 0}, {0x4000, 0},
                                              {0x7040, 1}, {0x704c, 3}, {0x4000, 1}, {0x7000, 1}, {0x7000, 0},
                                              {0x4000, 0}}));
  regs_.log.clear();
  // A cold reset of the AR9300 generation: the power-control word first,
  // no host-interface reset bit.
  hw->mac_version = 0x1c0;
  // The saved word goes to 0x4004 before each write of 3 to 0x704c, so it appears twice. Kind 2
  // then puts 3 into 0x7000, where the other chip's power-on sequence above put 1.
  hw->power_control = 0x24000;
  ASSERT_TRUE(ar5416_reset_chip(hw, 2));
  EXPECT_EQ(writes(rtc), (std::vector<wpair>{{0x4004, 0x24000}, {0x704c, 3}, {0x4004, 0x24000}, {0x704c, 3},
                                              {0x7000, 3}, {0x7000, 0}, {0x4000, 0}}));
  // A pending local time-out resets the host interface with the RTC.
  regs_.log.clear();
  hw->mac_version = 0x80;
  // With 0x1000 pending in 0x4028 the enable register 0x402c is cleared first, and 0x4000 gets
  // 0x101: the usual 1 together with 0x100 for the host interface.
  regs_.regs[0x4028] = 0x1000;
  ASSERT_TRUE(ar5416_reset_chip(hw, 1));
  EXPECT_EQ(writes({0x402c, 0x4000}), (std::vector<wpair>{{0x402c, 0}, {0x4000, 0x101}, {0x4000, 0}}));
  // Kinds 0 to 2 exist; 3 is refused.
  EXPECT_FALSE(ar5416_reset_chip(hw, 3));
}

TEST_F(Ar5416Chip, PowerModes) {
  ar5416_hw* hw = make(srev_new(0x80, 0));
  hw->mac_version = 0x80;
  // Waking from full sleep programs the PLL, which asks this slot for a value. No attach has run,
  // so it has to be filled by hand.
  hw->priv_ops.phy_pll_value = fake_pll;
  hw->power_mode = ar5416_power_awake;
  ASSERT_TRUE(ar5416_set_power_mode(hw, ar5416_power_awake));
  EXPECT_TRUE(regs_.log.empty()) << "asking for the current mode touches nothing";

  // The awake state is preset so that the changes can be seen: full sleep takes 0x704c from 3 to
  // 2, clearing bit 0, takes 0x7040 from 1 to 0, and sets bit 18 of 0x8004. It also marks the
  // record as needing a full reset, so the next channel change may not take the fast path.
  regs_.regs[0x704c] = 3;
  regs_.regs[0x7040] = 1;
  ASSERT_TRUE(ar5416_set_power_mode(hw, ar5416_power_full_sleep));
  EXPECT_TRUE(hw->needs_full_reset);
  EXPECT_EQ(reg(0x8004), 1u << 18);
  EXPECT_EQ(reg(0x704c), 2u);
  EXPECT_EQ(reg(0x4000), 0x101u);
  EXPECT_EQ(reg(0x7040), 0u);

  // Asleep, the RTC reads shut down: waking goes through a power-on reset.
  regs_.log.clear();
  ASSERT_TRUE(ar5416_set_power_mode(hw, ar5416_power_awake));
  EXPECT_EQ(regs_.writes_to(0x7040), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(reg(0x8004), 0u);
  EXPECT_EQ(regs_.writes_to(0x7014), (std::vector<uint64_t>{0x0b})) << "the PLL without a channel";

  // A wake-up that fails still records the chip as awake.
  ASSERT_TRUE(ar5416_set_power_mode(hw, ar5416_power_full_sleep));
  // With the RTC shown as powered the wake-up does not go through a power-on reset; it waits for
  // the chip to report itself awake, which the model now never does.
  chip_->never_wakes = true;
  chip_->rtc_powered = true;
  EXPECT_FALSE(ar5416_set_power_mode(hw, ar5416_power_awake));
  // Because the mode is recorded as awake even after the failure, the next request for awake
  // returns true without touching a register. A caller that wants another attempt cannot get it by
  // asking for awake again.
  EXPECT_EQ(hw->power_mode, ar5416_power_awake);
  regs_.log.clear();
  EXPECT_TRUE(ar5416_set_power_mode(hw, ar5416_power_awake));
  EXPECT_TRUE(regs_.log.empty());
  EXPECT_FALSE(ar5416_set_power_mode(hw, 2));
}

TEST_F(Ar5416Chip, Ar9485PllProgrammingAndMeasurement) {
  ar5416_hw* hw = make(srev_new(0x240, 1), 0x32);
  hw->mac_version = 0x240;
  hw->priv_ops.phy_pll_value = fake_pll;
  ar5416_pll_init(hw, nullptr);
  EXPECT_EQ(reg(0x16184), 0x52042000u);
  EXPECT_EQ(reg(0x16180), 0x29600000u);
  // The mask selects bits 23 to 29, and 0x03000000 there is the value 6.
  EXPECT_EQ(reg(0x16188) & 0x3f800000u, 0x03000000u);
  EXPECT_EQ(regs_.writes_to(0x16184).front(), 0x10000u) << "bit 16 set first";
  EXPECT_EQ(reg(0x7014), 0x0bu);
  EXPECT_EQ(reg(0x7048), 2u);
  chip_->pll_measurement = 0x40123;
  EXPECT_EQ(ar5416_pll_measure(hw), 0x40123u);
  // The log still holds the PLL set-up, so the three writes are one from ar5416_pll_init and two
  // from the measurement.
  EXPECT_EQ(regs_.writes_to(0x16188).size(), 3u) << "bit 30 cleared and set again";
}

// ---- Interrupts and queues ----

TEST_F(Ar5416Chip, InterruptMasksOfOpen) {
  // The same request on both generations. The results differ in the low bits: 0x910004b5 has bits
  // 0 and 2 set where 0x910004b0 has not.
  for (auto [mac, primary] : {std::pair{0x80u, 0x910004b0u}, std::pair{0x1c0u, 0x910004b5u}}) {
    ar5416_hw* hw = make(srev_new(mac, 0));
    hw->mac_version = mac;
    hw->rx_mitigation = 1;
    ar5416_hwq_desc d{};
    d.flags = 0x2 | 0x4;
    // All ones means that no value was given, so the queue takes its defaults. Flags 0x2 and 0x4
    // ask for the descriptor and end-of-list interrupts only, which leaves the low halves of
    // 0x00a4 and 0x00a8 at zero.
    d.aifs = d.cwmin = d.cwmax = ~0u;
    ASSERT_EQ(ar5416_hwq_setup(hw, 1, &d), 0);
    // Queue reset comes before the mask is set, so the queue's own interrupt bits are in place
    // when ar5416_intr_set builds the masks from imask.
    ASSERT_TRUE(ar5416_hwq_reset(hw, 0));
    hw->imask = 0xc0000071;
    hw->intr_enable = 1;
    ar5416_intr_set(hw, hw->imask);
    EXPECT_EQ(reg(0x00a0), primary);
    EXPECT_EQ(reg(0x00a4), 1u << 16) << "descriptor interrupt of queue 0";
    EXPECT_EQ(reg(0x00a8), 1u << 16) << "end-of-list interrupt of queue 0";
    EXPECT_EQ(reg(0x0024), 1u);
    EXPECT_EQ(reg(0x403c), 2u);
    EXPECT_EQ(reg(0x402c), 0x23f60u);
    // With interrupts off at the stack, every poll reads the causes.
    hw->intr_enable = 0;
    EXPECT_TRUE(ar5416_intr_pending(hw));
    hw->intr_enable = 1;
    // From here the two cause registers decide. Both zero is not pending, all ones in the
    // synchronous cause is ignored, and asynchronous bit 1 is pending even while the synchronous
    // cause still reads all ones.
    regs_.regs[0x4038] = 0;
    regs_.regs[0x4028] = 0;
    EXPECT_FALSE(ar5416_intr_pending(hw));
    regs_.regs[0x4028] = ~0u;
    EXPECT_FALSE(ar5416_intr_pending(hw)) << "all ones: the device is gone";
    regs_.regs[0x4038] = 2;
    EXPECT_TRUE(ar5416_intr_pending(hw));
    hw_.reset();
  }
}

TEST_F(Ar5416Chip, TransmitTriggerLevel) {
  ar5416_hw* hw = make(srev_new(0x80, 0));
  hw->tx_trigger = 8;
  hw->tx_trigger_max = 0x3f;
  // The level sits above the low four bits, so 8 << 4 | 5 is 0x85 and one step up gives 0x95 with
  // the 5 kept. The record holds the level as well and must agree with the register.
  regs_.regs[0x0030] = 8 << 4 | 5;
  EXPECT_TRUE(ar5416_tx_trigger_adjust(hw, true));
  EXPECT_EQ(reg(0x0030), 9u << 4 | 5);
  hw->tx_trigger = 0x3f;
  regs_.log.clear();
  // False means that no change was made. Callers see the same answer whether or not the chip
  // needed more.
  EXPECT_FALSE(ar5416_tx_trigger_adjust(hw, true));
  EXPECT_TRUE(regs_.log.empty()) << "at its maximum nothing is touched";
}

TEST_F(Ar5416Chip, InterruptStatusMapping) {
  ar5416_hw* hw = make(srev_new(0x80, 0));
  hw->mac_version = 0x80;
  ar5416_attach_desc_ops(hw);
  // 0x0080 is the primary status and 0x00c0 its read-and-clear copy. Status bits 0 and 6 keep
  // their places, bit 28 becomes mask bit 27, and bit 23 stands for the secondary status, where
  // bits 24 and 30 of 0x008c become mask bits 21 and 26. The 0x10 in 0x00d8 becomes bit 8, and the
  // rest of that word, 0x180, is kept as the generic timer trigger.
  uint32_t mask = 0;
  regs_.regs[0x0080] = 0x00800041;
  regs_.regs[0x008c] = 1u << 24 | 1u << 30;
  regs_.regs[0x00c0] = 0x10800041;
  regs_.regs[0x00c4] = 0x00030001;
  regs_.regs[0x00c8] = 0x00000004;
  regs_.regs[0x00d8] = 0x00000190;
  ASSERT_TRUE(hw->ops.read_interrupts(hw, &mask));
  EXPECT_EQ(mask, 1u | 1u << 6 | 1u << 8 | 1u << 21 | 1u << 26 | 1u << 27);
  // The union of the queue bits in both halves of 0x00c4 (queue 0; queues 0 and 1) and in 0x00c8
  // (queue 2): 1 | 3 | 4 = 7.
  EXPECT_EQ(hw->intr_txqs, 7u);
  EXPECT_EQ(hw->gen_timer_trigger, 0x180u);
  // The caller passes the queues it is interested in and gets back those that are pending; just
  // these are removed. Asking for 5 out of 7 returns 5 and leaves 2 for a later call.
  uint32_t queues = 5;
  ar5416_txq_intr_take(hw, &queues);
  EXPECT_EQ(queues, 5u);
  EXPECT_EQ(hw->intr_txqs, 2u);

  // A register reading all ones is taken for a device that no longer answers. The mask is zeroed
  // too, so a caller that overlooks the result acts on nothing.
  regs_.regs[0x00c0] = ~0u;
  EXPECT_FALSE(hw->ops.read_interrupts(hw, &mask)) << "the device is gone";
  EXPECT_EQ(mask, 0u);

  // A host-interface time-out in the synchronous cause is fatal.
  hw->intr_enable = 1;
  regs_.regs[0x4038] = 0;
  regs_.regs[0x4028] = 0x1000;
  regs_.log.clear();
  // The time-out is reported as bit 30, the host interface is reset by writing 0x100 and then 0 to
  // 0x4000, and the cause is acknowledged by writing the same bit back to 0x4028.
  ASSERT_TRUE(hw->ops.read_interrupts(hw, &mask));
  EXPECT_EQ(mask, 1u << 30);
  EXPECT_EQ(regs_.writes_to(0x4000), (std::vector<uint64_t>{0x100, 0}));
  EXPECT_EQ(regs_.writes_to(0x4028), (std::vector<uint64_t>{0x1000}));

  // The AR9300 with read-and-clear copies.
  hw->mac_version = 0x1c0;
  hw->intr_enable = 0;
  // Capability bit 7 stands for the read-and-clear copies. Bit 0 is set in 0x00c0 but not in
  // 0x0080, so its presence in the result 0x403 shows that the copy was decoded. Bit 10 comes from
  // bit 16 of the secondary status.
  hw->caps |= (1u << 7);
  ar9300_attach_desc_ops(hw);
  regs_.regs[0x0080] = 0x00800006;
  regs_.regs[0x008c] = 1u << 16;
  regs_.regs[0x00c0] = 0x00000007;
  ASSERT_TRUE(hw->ops.read_interrupts(hw, &mask));
  EXPECT_EQ(mask, 0x403u);

  // With interrupts enabled the AR9300 reads its primary status only when
  // the asynchronous cause (0x4038) has bit 1 and the MAC is awake (the
  // model's power state 0x7044); the synchronous cause (0x4028) counts
  // only in 0x23f60.
  hw->intr_enable = 1;
  regs_.regs[0x008c] = 0;
  regs_.regs[0x00c0] = 0x00000001;
  struct enabled_row {
    const char* what;
    uint32_t async;
    bool asleep;
    uint32_t sync;
    bool pending;
    uint32_t mask;
    size_t primary_reads;
  } rows[] = {
      {"a pending interrupt", 2, false, 0, true, 1u, 1},
      {"nothing asynchronous", 1, false, 0, false, 0, 0},
      {"asleep", 2, true, 0, false, 0, 0},
      {"synchronous outside 0x23f60", 0, false, 0x1c009f, false, 0, 0},
      {"a host-interface time-out", 0, false, 0x1000, true, 1u << 30, 0},
  };
  // 0x1c009f and 0x23f60 share no bit, so that cause is dropped, while 0x1000 lies inside 0x23f60
  // and counts. The number of reads of 0x0080 is checked as well, because the primary status must
  // be left alone when no interrupt is for the MAC or while it sleeps.
  for (const enabled_row& r : rows) {
    SCOPED_TRACE(r.what);
    regs_.regs[0x4038] = r.async;
    chip_->never_wakes = r.asleep;
    regs_.regs[0x4028] = r.sync;
    regs_.regs[0x0080] = 0x00000001;
    regs_.log.clear();
    EXPECT_EQ(hw->ops.read_interrupts(hw, &mask), r.pending);
    if (r.pending) EXPECT_EQ(mask, r.mask);
    EXPECT_EQ(regs_.reads_of(0x0080), r.primary_reads);
  }
  chip_->never_wakes = false;
  // With receive and transmit mitigation on, the mitigation timers' bits
  // count as receive (mask bit 1) and transmit (bit 6).
  hw->intr_enable = 0;
  hw->rx_mitigation = 1;
  hw->tx_mitigation = 1;
  // Status bits 24 and 31 belong to the receive timers, 19 and 30 to the transmit timers. Bits 19
  // and 30 are also the two that the mask table test below expects in the primary mask for
  // transmit mitigation.
  const std::pair<uint32_t, uint32_t> mitigated[] = {
      {1u << 24, 1u << 1}, {1u << 31, 1u << 1}, {1u << 19, 1u << 6}, {1u << 30, 1u << 6}};
  for (auto [isr, bit] : mitigated) {
    regs_.regs[0x0080] = isr;
    regs_.regs[0x00c0] = isr;
    ASSERT_TRUE(hw->ops.read_interrupts(hw, &mask)) << isr;
    // Other mask bits may be set at the same time, so the comparison covers just the receive and
    // transmit bits.
    EXPECT_EQ(mask & (1u << 1 | 1u << 6), bit) << isr;
  }
  hw->rx_mitigation = hw->tx_mitigation = 0;
}

TEST_F(Ar5416Chip, HardwareQueueProperties) {
  ar5416_hw* hw = make(srev_new(0x80, 0));
  // A null descriptor means defaults throughout. The return value is the queue number, so 0 is the
  // first queue, and -1 says there is none to give.
  ASSERT_EQ(ar5416_hwq_setup(hw, 1, nullptr), 0);
  EXPECT_EQ(ar5416_hwq_setup(hw, 1, nullptr), -1) << "queue 0 is in use";
  ar5416_channel g{};
  g.mode = ar5416_mode_g;
  hw->current = &g;
  ASSERT_TRUE(ar5416_hwq_reset(hw, 0));
  // Three fields in one word: AIFS 2 from bit 20, the maximum window 1023 from bit 10 and the
  // minimum window 15 in bits 0 to 9. 802.11b changes only the last one, to 31.
  EXPECT_EQ(reg(0x1040), 0x002ffc0fu);
  EXPECT_EQ(reg(0x1080), 0x8200au);
  EXPECT_EQ(reg(0x09c0), 0x800u);
  EXPECT_EQ(reg(0x1100), 0x1102u);
  EXPECT_EQ(reg(0x10c0), 0u);
  // With the defaults the queue has more interrupts than flags 0x2 and 0x4 alone would give: queue
  // 0's bit in both halves of 0x00a4 and in the low half of 0x00a8.
  EXPECT_EQ(reg(0x00a4), 0x10001u);
  EXPECT_EQ(reg(0x00a8), 1u);
  EXPECT_EQ(reg(0x00ac) & 0x3ff, 1u);
  g.mode = ar5416_mode_b;
  ASSERT_TRUE(ar5416_hwq_reset(hw, 0));
  EXPECT_EQ(reg(0x1040), 0x002ffc1fu) << "802.11b: minimum window 31";

  struct row {
    uint32_t cwmin, cwmax;
    uint16_t retry;
    uint32_t cw_field;  // 0x1040 bits 0-9
    uint32_t retry_field;
  };
  // Windows are rounded up to one less than a power of two: 20 becomes 31, and 0 becomes 1. For
  // 2000 the record keeps 2047 while the ten-bit field reads 1023. Retries of 0 become 10, and 16
  // and 20 are held at 15.
  const row rows[] = {{20, 0x3ff, 0, 31, 10}, {0, 0x3ff, 20, 1, 15}, {0, 0x3ff, 16, 1, 15}, {2000, 0x3ff, 3, 1023, 3}};
  for (const row& r : rows) {
    ar5416_hwq_desc d{};
    d.aifs = 300;
    d.cwmin = r.cwmin;
    d.cwmax = r.cwmax;
    d.short_retry = r.retry;
    // The burst time lands in the low bits of 0x10c0 with 0x100000 beside it, so 0x123 reads back
    // as 0x100123.
    d.burst_time = 0x123;
    d.flags = 0x40;
    ASSERT_TRUE(ar5416_hwq_set_props(hw, 0, &d));
    ASSERT_TRUE(ar5416_hwq_reset(hw, 0));
    EXPECT_EQ(reg(0x1040) & 0x3ff, r.cw_field);
    EXPECT_EQ(reg(0x1040) >> 20, 255u) << "AIFS at most 255";
    EXPECT_EQ(reg(0x1080), 0x82000u | r.retry_field);
    EXPECT_EQ(reg(0x10c0), 0x100123u);
    EXPECT_EQ(reg(0x09c0), 0xa00u);
  }
  // The value of the last row, kept in the record wider than the register field can hold.
  EXPECT_EQ(hw->hwq[0].cwmin, 2047u);
  // Defaults: AIFS 2 when none is given, retries 10 when 0, at most 15.
  {
    ar5416_hwq_desc d{};
    d.aifs = ~0u;
    d.cwmin = d.cwmax = ~0u;
    d.long_retry = 16;
    ASSERT_TRUE(ar5416_hwq_set_props(hw, 0, &d));
    ASSERT_TRUE(ar5416_hwq_reset(hw, 0));
    EXPECT_EQ(reg(0x1040) >> 20, 2u);
    EXPECT_EQ(hw->hwq[0].long_retry, 15u);
    EXPECT_EQ(hw->hwq[0].short_retry, 10u);
    d.long_retry = 0;
    ASSERT_TRUE(ar5416_hwq_set_props(hw, 0, &d));
    EXPECT_EQ(hw->hwq[0].long_retry, 10u);
  }
  // The log still covers all the queue resets above, so this holds for each of them.
  EXPECT_TRUE(regs_.writes_to(0x0a44).empty()) << "no queue kick before the AR9300";
  hw->mac_version = 0x1c0;
  regs_.log.clear();
  ASSERT_TRUE(ar5416_hwq_reset(hw, 0));
  EXPECT_EQ(regs_.writes_to(0x0a44), std::vector<uint64_t>{1}) << "the AR9300's queue kick";
  hw->mac_version = 0x80;
  // Bit 0 of this register is queue 0, still busy as far as the chip is concerned. Releasing
  // succeeds once; the second call finds the queue no longer in use and says so. The release also
  // takes the queue out of the interrupt mask in 0x00a4.
  regs_.regs[0x0840] = 1;
  EXPECT_TRUE(ar5416_hwq_pending(hw, 0));
  EXPECT_TRUE(ar5416_hwq_release(hw, 0));
  EXPECT_FALSE(ar5416_hwq_release(hw, 0));
  EXPECT_EQ(reg(0x00a4), 0u);
}

// ---- Descriptors ----

TEST_F(Ar5416Chip, PreAr9300Descriptor) {
  ar5416_hw* hw = make(srev_new(0x80, 0));
  hw->mac_version = 0x80;
  ar5416_attach_desc_ops(hw);
  uint32_t d[24];
  // Filled with a pattern no field produces, so a word the set-up forgot would show up as
  // 0xeeeeeeee in place of its expected value.
  std::memset(d, 0xee, sizeof(d));
  // The arguments after the descriptor are length, frame type, power, key index, key type and
  // flags. Power 70 does not fit its six bits and is held at 63. Key index -1 means no key, so the
  // key-valid bit 30 stays clear.
  hw->ops.setup_tx_frame(hw, d, 104, 0, 70, -1, 0, 1u << 4);
  hw->ops.fill_tx_segment(hw, d, 100, true, true, d, 0x12345678, 0);
  // One series of four tries at code 0x1b lasting 300 us. The tries go to bits 16 up of word 4,
  // the code to the low byte of word 5, and the duration to word 6, where series flag 1 adds
  // 0x8000: 0x12c becomes 0x812c.
  const ar5416_tx_series series[1] = {{4, 0x1b, 300, 1, 1}};
  hw->ops.setup_tx_series(hw, d, d, false, 0, 0, series, 1, 0);
  EXPECT_EQ(d[1], 0x12345678u);
  EXPECT_EQ(d[2], 0x203f0068u) << "length 104, power capped at 63, interrupt request";
  EXPECT_EQ(d[3], 100u) << "one segment: the length, no more-segments bit";
  EXPECT_EQ(d[4], 0x40000u);
  EXPECT_EQ(d[5], 0x1bu);
  EXPECT_EQ(d[6], 0x812cu);
  EXPECT_EQ(d[7], 0u);
  EXPECT_EQ(d[8], 0u);
  EXPECT_EQ(d[9], 4u);
  // Words 14 to 23 are where the chip reports back. They have to be zero before the frame is
  // handed over, as a stale done bit in word 23 would look like a completed frame.
  for (int i = 14; i < 24; ++i) EXPECT_EQ(d[i], 0u) << i;

  // With a key: index 5 goes to bits 13 up of word 3 next to the type 3 at bit 20, bit 30 of word
  // 2 marks the key valid, and key type 2 goes to bit 26 of word 8.
  hw->ops.setup_tx_frame(hw, d, 104, 3, 20, 5, 2, 0);
  EXPECT_EQ(d[2], 0x40140068u);
  EXPECT_EQ(d[3], 5u << 13 | 3u << 20);
  EXPECT_EQ(d[8], 2u << 26);
  // Asks for the duration update (0x8000 in word 4) and for RTS at code 0x1b, which goes to bits
  // 20 up of word 9: 0x1b00000 and the 4 that was there for the series.
  hw->ops.setup_tx_series(hw, d, d, true, 0x1b, 0, series, 1, 4);
  EXPECT_EQ(d[2] & (1u << 22 | 1u << 31), 1u << 22) << "RTS";
  EXPECT_EQ(d[4], 0x48000u);
  EXPECT_EQ(d[9], 0x1b00004u);

  ar5416_tx_status ts{};
  // Without the done bit nothing else in the status may be used, and the reader says that the
  // frame is still in progress.
  d[23] = 0;
  EXPECT_EQ(positive(hw->ops.read_tx_status(hw, d, &ts)), e_inprogress);
  d[14] = 0x40000000 | 0x332211;
  d[15] = 1 | 2 | 3u << 8;
  d[16] = 0xabcd;
  d[17] = 0x11;
  d[18] = 0x22;
  d[19] = 0x80aabbcc;
  d[20] = 0x66;
  // The last status word: done in bit 0, the sequence number from bit 1, the final series from bit
  // 21 and the TID from bit 28.
  d[23] = 1 | 9u << 1 | 2u << 21 | 5u << 28;
  ASSERT_EQ(hw->ops.read_tx_status(hw, d, &ts), 0);
  EXPECT_EQ(ts.status, 0x20) << "sent wins over the failure bits";
  EXPECT_EQ(ts.retries[1], 3);
  EXPECT_EQ(ts.seqnum, 9);
  EXPECT_EQ(ts.final_series, 2);
  EXPECT_EQ(ts.tid, 5);
  EXPECT_EQ(ts.tstamp, 0xabcdu);
  EXPECT_EQ(ts.flags, 0x01);
  EXPECT_EQ(ts.ba_bitmap[0], 0x11u);
  EXPECT_EQ(ts.rssi_ctl[2], 0x33);
  EXPECT_EQ(ts.rssi, 0x80);
  EXPECT_EQ(ts.rssi_ext[0], 0xcc);
  EXPECT_EQ(ts.status_words[1], 0x66u);

  ar5416_tx_status failed{};
  // Without the sent bit the failure bits count: 2 gives status 0x01 and 4, the underrun, gives
  // 0x04. Reading such a status has a side effect, since the transmit trigger level goes from 8 to
  // 9 in the register.
  d[15] = 2 | 4;
  hw->tx_trigger_max = 0x3f;
  hw->tx_trigger = 8;
  regs_.regs[0x0030] = 8 << 4;
  ASSERT_EQ(hw->ops.read_tx_status(hw, d, &failed), 0);
  EXPECT_EQ(failed.status, 0x01 | 0x04);
  EXPECT_EQ(reg(0x0030), 9u << 4) << "an underrun raises the trigger level";

  uint32_t rx[24];
  std::memset(rx, 0xee, sizeof(rx));
  // Sets the buffer size and flags, clears the first status word and the done bit, and leaves word
  // 2 alone. A descriptor whose done bit survived would be taken for a received frame straight
  // away.
  ar5416_setup_rx_desc(hw, rx, 1600, 1u << 5);
  EXPECT_EQ(rx[3], 1600u | 1u << 13);
  EXPECT_EQ(rx[4], 0u);
  EXPECT_EQ(rx[12] & 1, 0u);
  EXPECT_EQ(rx[2], 0xeeeeeeeeu);
}

TEST_F(Ar5416Chip, Ar9300DescriptorAndStatusRing) {
  ar5416_hw* hw = make(srev_new(0x1c0, 0), 0x30);
  hw->mac_version = 0x1c0;
  hw->regulatory.power_limit = 63;
  ar9300_attach_desc_ops(hw);
  uint32_t d[23] = {};
  // Junk in words the segment filler has to zero. They are part of the checksummed range, so
  // leftovers would change the sum as well.
  d[4] = d[6] = d[8] = 0xee;
  d[20] = d[21] = d[22] = 0xffffffff;
  hw->ops.setup_tx_frame(hw, d, 104, 0, 20, -1, 0, 1u << 4 | 1u << 16);
  EXPECT_EQ(d[20] | d[21] | d[22], 0u) << "the last three words cleared";
  hw->ops.fill_tx_segment(hw, d, 100, true, true, d, 0x12345678, 1);
  EXPECT_EQ(d[0], 0x168cc117u);
  EXPECT_EQ(d[2], 0x12345678u);
  EXPECT_EQ(d[3], 0x00640000u);
  EXPECT_EQ(d[4] | d[6] | d[8], 0u);
  // Words 0 to 9 are added and the two halves of the sum are folded together: 0x168cc117 +
  // 0x12345678 + 0x00640000 = 0x2925178f, and 0x2925 + 0x178f = 0x40b4.
  EXPECT_EQ(d[10], 0x40b4u) << "checksum of words 0-9, high half 0";
  EXPECT_EQ(d[11], 0x00140068u) << "no interrupt-request bit on the AR9300";
  EXPECT_EQ(d[12], 0u);
  EXPECT_EQ(d[17], 1u << 31);
  EXPECT_EQ(d[19], 0x20000000u);
  d[10] |= 0xabcd0000;
  // The link is word 1, inside the checksummed range, so setting it has to renew the checksum:
  // 0x1000 more gives 0x2925 + 0x278f = 0x50b4. The high half of word 10 holds something else and
  // must survive, hence the 0xabcd put there first.
  hw->ops.set_link(d, 0x1000);
  EXPECT_EQ(d[1], 0x1000u);
  EXPECT_EQ(d[10], 0xabcd50b4u);
  uint32_t* link = nullptr;
  hw->ops.link_address(d, &link);
  EXPECT_EQ(link, &d[1]);

  // The status ring: allocated, its addresses given to the chip at reset.
  ASSERT_EQ(ar9300_txs_ring_alloc(hw), 0);
  ar9300_txs_ring_reset(hw);
  const uint32_t start = reg(0x0830);
  EXPECT_EQ(uint64_t(start), uint64_t(reinterpret_cast<uintptr_t>(hw->txs_ring)));
  // An entry is nine words, 36 bytes. The chip is told the start and the address just past the
  // last entry.
  EXPECT_EQ(reg(0x0834) - start, ar9300_txs_entries * 36);
  ar5416_tx_status ts{};
  EXPECT_EQ(positive(hw->ops.read_tx_status(hw, nullptr, &ts)), e_inprogress);
  uint32_t* e = hw->txs_ring;
  // Done but without 0x168c in the high half of word 0. The entry is refused with the I/O error,
  // yet it is cleared and the index moves on, so one bad entry cannot hold up those behind it.
  e[8] = 1;  // done, but no marker
  EXPECT_EQ(positive(hw->ops.read_tx_status(hw, nullptr, &ts)), e_io);
  EXPECT_EQ(e[8], 0u);
  EXPECT_EQ(hw->txs_index, 1);
  // The second entry. Word 0 has the marker and the queue in bits 8 up, word 1 the descriptor id
  // in its high half, and word 8 the done bit with the sequence number above it.
  uint32_t* good = hw->txs_ring + 9;
  good[0] = 0x168c8000 | 2u << 8;
  good[1] = 7u << 16;
  good[3] = 1 | 3u << 8;
  good[4] = 0x1234;
  good[8] = 1 | 5u << 1;
  ASSERT_EQ(hw->ops.read_tx_status(hw, nullptr, &ts), 0);
  EXPECT_EQ(ts.qid, 2);
  EXPECT_EQ(ts.desc_id, 7);
  EXPECT_EQ(ts.status, 0) << "the AR9300 form never reports sent";
  EXPECT_EQ(ts.retries[1], 3);
  EXPECT_EQ(ts.seqnum, 5);
  EXPECT_EQ(ts.tstamp, 0x1234u);
  // Entries are zeroed after reading. When the ring comes round again, the old done bit must not
  // pass for a new completion.
  EXPECT_EQ(good[0], 0u);
  EXPECT_EQ(hw->txs_index, 2);
  // Word 2 bit 30: the acknowledgement bitmap in words 5 and 6 is valid.
  uint32_t* ba = hw->txs_ring + 2 * 9;
  ba[0] = 0x168c8000;
  ba[2] = 1u << 30;
  ba[4] = 0x1111;
  ba[5] = 0x55555555;
  ba[6] = 0x66666666;
  ba[8] = 1;
  ar5416_tx_status bs{};
  ASSERT_EQ(hw->ops.read_tx_status(hw, nullptr, &bs), 0);
  EXPECT_EQ(bs.flags & 1, 1);
  EXPECT_EQ(bs.ba_bitmap[0], 0x55555555u);
  EXPECT_EQ(bs.ba_bitmap[1], 0x66666666u);
  EXPECT_EQ(bs.tstamp, 0x1111u);
}

// ---- Reset onto a channel ----

class Ar5416Reset : public Ar5416Chip {
 protected:
  // A record that has been through a real attach, with two device channels, one per band. The
  // receive buffer size and the device pointer are set here because no driver is present to do it
  // and the reset uses them. The attach is checked with EXPECT, since an ASSERT cannot be used in
  // a function that returns a value.
  ar5416_hw* attached(uint32_t mac, uint16_t device = 0x29) {
    ar5416_hw* hw = make(srev_new(mac, 0), device);
    EXPECT_EQ(ar5416_hw_attach(hw), 0);
    dev_.channel_count = 2;
    dev_.channels[0] = {wlan_band_2ghz, 1, 2412, 0, 20, 0};
    dev_.channels[1] = {wlan_band_5ghz, 36, 5180, 14, 20, 0};
    hw->dev = &dev_;
    hw->common.rx_bufsize = 1600;
    return hw;
  }
  // Initialises the entry from the device channel of the right band and then overwrites frequency
  // and flags, so a test can use frequencies and widths that the two device channels do not offer.
  ar5416_channel* chan(ar5416_hw* hw, uint32_t index, uint32_t freq, uint32_t flags) {
    ar5416_channel* c = &hw->channels[index];
    ar5416_channel_init(c, &dev_.channels[freq > 4000 ? 1 : 0]);
    c->frequency = uint16_t(freq);
    c->flags = c->mode = flags;
    return c;
  }
  wlan_device dev_{};
};

TEST_F(Ar5416Reset, FastOrFullReset) {
  struct row {
    const char* name;
    uint32_t mac;
    uint32_t from_freq, from_flags, to_freq, to_flags;
    bool fast_flag, needs_full, queued, bus, expect_fast;
  };
  // The first row meets all the conditions for the fast path. Each following row breaks one of
  // them and must end in a full reset, which still succeeds.
  const row rows[] = {
      {"two 2.4 GHz channels", 0x180, 2412, 0xc0, 2437, 0xc0, true, false, false, true, true},
      {"an AR9280 never takes the fast path", 0x80, 2412, 0xc0, 2437, 0xc0, true, false, false, true, false},
      {"HT20 to HT40", 0x180, 2412, 0x10080, 2437, 0x20080, true, false, false, true, false},
      {"fast change not allowed", 0x180, 2412, 0xc0, 2437, 0xc0, false, false, false, true, false},
      {"after a full sleep", 0x180, 2412, 0xc0, 2437, 0xc0, true, true, false, true, false},
      {"the same frequency", 0x180, 2437, 0xc0, 2437, 0xc0, true, false, false, true, false},
      {"frames still queued", 0x180, 2412, 0xc0, 2437, 0xc0, true, false, true, true, false},
      {"RF bus refused", 0x180, 2412, 0xc0, 2437, 0xc0, true, false, false, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_hw* hw = attached(r.mac, r.mac == 0x80 ? 0x29 : 0x2d);
    hw->current = chan(hw, 0, r.from_freq, r.from_flags);
    ar5416_channel* to = chan(hw, 1, r.to_freq, r.to_flags);
    hw->needs_full_reset = r.needs_full;
    // Bit 0 makes the chip report a frame still queued. The register is written for each row
    // because the register file carries over from one to the next.
    regs_.regs[0x0a00] = r.queued ? 1 : 0;
    bus_granted = r.bus;
    calls().clear();
    ASSERT_EQ(ar5416_hw_reset(hw, to, nullptr, r.fast_flag), 0);
    // fake_write_ini is reached on the full path alone, so its name in the log tells the two
    // apart.
    const bool full = std::find(calls().begin(), calls().end(), "write_ini") != calls().end();
    EXPECT_EQ(!full, r.expect_fast);
    EXPECT_EQ(hw->current, to);
    ar5416_hw_detach(hw);
    hw_.reset();
  }
  // With no current channel there is nothing to change from.
  ar5416_hw* hw = attached(0x180, 0x2d);
  calls().clear();
  // Fast change is allowed by the argument, but without a current channel the full path has to be
  // taken.
  ASSERT_EQ(ar5416_hw_reset(hw, chan(hw, 1, 2437, 0xc0), nullptr, true), 0);
  EXPECT_EQ(calls().front(), "write_ini");
}

// Register 0x8340 at a full reset: 0x380 on the AR9285, nothing on MAC
// version 0x140, 0x700 on the others.
TEST_F(Ar5416Reset, Pcu8340ByChip) {
  struct row {
    uint32_t mac;
    uint16_t device;
    std::vector<uint64_t> written;
  } rows[] = {
      {0x80, 0x29, {0x700}}, {0xc0, 0x2b, {0x380}}, {0x140, 0x2b, {}}, {0x180, 0x2d, {0x700}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mac);
    ar5416_hw* hw = attached(r.mac, r.device);
    ar5416_channel* c = chan(hw, 1, 2437, 0xc0);
    regs_.log.clear();
    // The log was cleared after the attach, so only what the reset itself writes to 0x8340 is
    // compared.
    ASSERT_EQ(ar5416_hw_reset(hw, c, nullptr, false), 0);
    EXPECT_EQ(regs_.writes_to(0x8340), r.written);
    ar5416_hw_detach(hw);
    hw_.reset();
  }
}

TEST_F(Ar5416Reset, CalibrationDataOfAnotherChannelIsCleared) {
  ar5416_hw* hw = attached(0x80);
  ar5416_channel* c = chan(hw, 1, 2437, 0xc0);
  ar5416_caldata cal{};
  cal.channel = 2437;
  // Bit 1 is added to the flags on purpose: the comparison with the channel ignores it, and the
  // data survives. After that the frequency is made to differ, which clears the finished kinds,
  // tags the record with 2437 and starts its noise-floor history afresh.
  cal.channel_flags = 0xc0 | 2;
  cal.done_kinds = 5;
  ASSERT_EQ(ar5416_hw_reset(hw, c, &cal, false), 0);
  EXPECT_EQ(cal.done_kinds, 5u) << "only bit 1 differs: kept";
  cal.channel = 2412;
  ASSERT_EQ(ar5416_hw_reset(hw, c, &cal, false), 0);
  EXPECT_EQ(cal.done_kinds, 0u);
  EXPECT_EQ(cal.channel, 2437);
  EXPECT_EQ(cal.nf[0].still_to_replace, 5);
}

TEST_F(Ar5416Reset, FullResetWriteLog) {
  ar5416_hw* hw = attached(0x80);
  ar5416_channel* c = chan(hw, 1, 2437, 0xc0);
  // A queue must be in use for the reset to have something to reprogram; 0x1040 below shows that
  // it did.
  ASSERT_EQ(ar5416_hwq_setup(hw, 1, nullptr), 0);
  regs_.regs[0x8058] = 0;
  // Bit 25 is preset to show that the reset carries it over. It is the 0x02000000 in all three
  // values written to 0x8004 below.
  regs_.regs[0x8004] = 1u << 25;
  regs_.regs[0x1f04] = 0xfff;
  regs_.log.clear();
  calls().clear();
  ASSERT_EQ(ar5416_hw_reset(hw, c, nullptr, false), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"write_ini", "board_values", "rf_set_channel", "activate"}));
  EXPECT_EQ(writes({0x9850, 0x9858, 0x9900, 0x9904, 0x9908}),
            (std::vector<wpair>{{0x9850, 0x13}, {0x9858, 0x23}, {0x9900, 0xc1}, {0x9904, 0xc2}, {0x9908, 0xc3}}))
      << "the 2.4 GHz mode column, then the common array";
  // The station address 00:03:7f:12:34:56 goes out lowest byte first, four bytes in 0x8000 and two
  // in the low half of 0x8004. The second and third writes to 0x8004 add bit 28 and then bit 29
  // and leave the address in place.
  EXPECT_EQ(writes({0x8000, 0x8004}),
            (std::vector<wpair>{{0x8000, 0x127f0300}, {0x8004, 0x8a805634}, {0x8004, 0x9a805634},
                                {0x8004, 0xba805634}}));
  EXPECT_EQ(reg(0x8058), 1u) << "antenna 0 is saved as 1";
  std::vector<wpair> map;
  // Ten queues, each mapped to the bit of its own number: queue 3 has 8 in 0x100c.
  for (uint32_t i = 0; i < 10; ++i) map.emplace_back(0x1000 + 4 * i, 1u << i);
  EXPECT_EQ(writes({0x1000, 0x1004, 0x1008, 0x100c, 0x1010, 0x1014, 0x1018, 0x101c, 0x1020, 0x1024}), map);
  EXPECT_EQ(regs_.writes_to(0x00a0), (std::vector<uint64_t>{0x81000964}));
  EXPECT_EQ(regs_.writes_to(0x4028), (std::vector<uint64_t>{~0u}));
  EXPECT_EQ(regs_.writes_to(0x402c).back(), 0x23f60u);
  EXPECT_EQ(regs_.writes_to(0x4034), (std::vector<uint64_t>{0}));
  EXPECT_EQ(reg(0x0080), ~0u);
  EXPECT_EQ(reg(0x8018), 0x700u);
  EXPECT_EQ(reg(0x8060) >> 16, 0xc7ffu);
  EXPECT_EQ(reg(0x4054) & (1u << 17), 1u << 17);
  // Level 8 from bit 4 and the 5 below it, 0x85: the trigger level chosen at attach is written
  // again after the reset.
  EXPECT_EQ(reg(0x0030), 5u | 8u << 4);
  EXPECT_EQ(reg(0x0034), 5u);
  EXPECT_EQ(reg(0x8114), 0x200u);
  EXPECT_EQ(reg(0x8340), 0x700u);
  EXPECT_EQ(reg(0x4080), 8u);
  EXPECT_EQ(reg(0x002c), 2000u << 16 | 500u);
  EXPECT_EQ(reg(0x4024) & 4, 4u);
  // 0xfff was preset, so only bit 2 has been cleared.
  EXPECT_EQ(reg(0x1f04), 0xffbu);
  EXPECT_EQ(reg(0x1040), 0x002ffc0fu) << "queue 0 programmed";
  EXPECT_EQ(reg(0x7014), 0x2cu) << "the PLL for the channel";
  EXPECT_FALSE(hw->needs_full_reset);
  EXPECT_TRUE(regs_.writes_to(0x0060).empty());
}

TEST_F(Ar5416Reset, Ar9300FullResetExtras) {
  // The AR9300 EEPROM comes from a default image; one image with a block.
  static uint8_t image[1088];
  image[0] = 2;
  image[1] = 2;
  image[2] = 0x00, image[3] = 0x03, image[4] = 0x7f, image[5] = 1, image[6] = 2, image[7] = 3;
  image[0x20] = 0x77;
  image[0x21] = 3;
  static const uint8_t* images[] = {image};
  table_override<const uint8_t*> defaults(ar9300_default_images, images);
  ar5416_hw* hw = make(srev_new(0x1c0, 0), 0x30);
  // One whole-image block at the top of the EEPROM would be long; a patch
  // of one byte is enough to give a plausible start.
  const uint8_t block[] = {3 << 5, 0, 3 << 4, 0, 0x40, 1, 0x12, 0x53, 0};
  // A block lies in the EEPROM from its start address downwards, so byte k goes to 0x3ff - k. The
  // data skips 0x40 bytes and writes one byte, 0x12; the two closing bytes are the sum 0x40 + 1 +
  // 0x12 = 0x53, low byte first.
  for (size_t k = 0; k < sizeof(block); ++k) chip_->set_eeprom_byte(0x3ff - k, block[k]);
  ASSERT_EQ(ar5416_hw_attach(hw), 0);
  // Allocated before the reset, which gives the ring's addresses to the chip.
  ASSERT_EQ(ar9300_txs_ring_alloc(hw), 0);
  dev_.channel_count = 1;
  dev_.channels[0] = {wlan_band_2ghz, 1, 2412, 0, 20, 0};
  hw->dev = &dev_;
  hw->common.rx_bufsize = 1600;
  ar5416_channel* c = chan(hw, 0, 2412, 0xc0);
  // All ones first, so that the zeros afterwards prove that the reset cleared these registers.
  for (uint32_t r : {0x40c4u, 0x40c8u, 0x40ccu, 0x40d4u}) regs_.regs[r] = 0xffffffff;
  ASSERT_EQ(ar5416_hw_reset(hw, c, nullptr, false), 0);
  for (uint32_t r : {0x40c4u, 0x40c8u, 0x40ccu, 0x40d4u}) EXPECT_EQ(reg(r), 0u) << r;
  EXPECT_EQ(regs_.writes_to(0x00a0).back(), 0x81000965u);
  // The buffer of 1600 bytes also has to hold the 48 status bytes the AR9300 writes with a frame,
  // which leaves 1552.
  EXPECT_EQ(reg(0x0060), (1600u - 48) & 0xfff);
  EXPECT_EQ(reg(0x0018) & 0x3f0f, 0x0101u);
  EXPECT_EQ(reg(0x4088), 8u);
  EXPECT_EQ(uint64_t(reg(0x0830)), uint64_t(reinterpret_cast<uintptr_t>(hw->txs_ring)));
  EXPECT_EQ(reg(0x405c) & (1u << 17), 1u << 17);
  EXPECT_EQ(reg(0x7048) & 4, 4u) << "board values: no internal regulator";
  EXPECT_EQ(hw->eeprom[0x40], 0x12) << "the block was applied";
}

TEST_F(Ar5416Reset, MacTimingPerBand) {
  struct row {
    const char* name;
    bool has_channel;
    uint8_t band;
    bool fast_clock;
    uint32_t slot;
    uint32_t clock, slot_reg, ack_reg;
  };
  // The slot register is slot time times clock: 20 x 44 = 880 and 9 x 44 = 396. The other register
  // holds its time-out twice. At 2.4 GHz and with no channel that is 64 us whatever the slot: 64 x
  // 44 = 0xb00 and 64 x 22 = 0x580. At 5 GHz it is slot plus 16 us: 36 x 40 = 0x5a0, and with the
  // fast clock 36 x 44 = 0x630.
  const row rows[] = {
      {"2.4 GHz", true, wlan_band_2ghz, false, 20, 44, 880, 0x0b000b00},
      {"2.4 GHz, short slots", true, wlan_band_2ghz, false, 9, 44, 396, 0x0b000b00},
      {"5 GHz", true, wlan_band_5ghz, false, 20, 40, 800, 0x05a005a0},
      {"5 GHz with the fast clock", true, wlan_band_5ghz, true, 20, 44, 880, 0x06300630},
      {"no channel yet", false, wlan_band_2ghz, false, 20, 22, 440, 0x05800580},
      // 3 x 255 + 20 + 16 = 801 us at 40 clocks: held at 0x3fff.
      {"5 GHz, coverage class 255", true, wlan_band_5ghz, false, 20, 40, 800, 0x3fff3fff},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_hw* hw = attached(0x180, 0x2d);
    dev_.channel = r.band;
    ar5416_channel c{};
    hw->current = r.has_channel ? &c : nullptr;
    if (r.fast_clock) hw->caps |= (1u << 9);
    else hw->caps &= ~(1u << 9);
    hw->slot_time = r.slot;
    // The expected value picks the coverage class; only the last row uses a class other than 0.
    hw->coverage_class = r.ack_reg == 0x3fff3fff ? 255 : 0;
    ar5416_clock_rate_set(hw);
    EXPECT_EQ(hw->common.clockrate, r.clock);
    regs_.log.clear();
    // The clock rate has to be set before this call, because the times are turned into clocks with
    // it.
    ar5416_mac_timing_set(hw);
    EXPECT_EQ(reg(0x1070), r.slot_reg);
    EXPECT_EQ(reg(0x8014), r.ack_reg);
    EXPECT_EQ(reg(0x8120) & 4, 4u);
    EXPECT_TRUE(regs_.writes_to(0x0064).empty());
    // The current channel points to a local of this iteration and must not be seen by the detach
    // or by later code.
    hw->current = nullptr;
    ar5416_hw_detach(hw);
    hw_.reset();
  }
  ar5416_hw* hw = attached(0x180, 0x2d);
  // One more than sixteen bits can hold. The time-out is then recorded as all ones, meaning none,
  // and 0x0064 is not written. A value that fits goes into the high half, 0x1234 as 0x12340000.
  hw->global_tx_timeout = 0x10000;
  ar5416_mac_timing_set(hw);
  EXPECT_EQ(hw->global_tx_timeout, ~0u);
  EXPECT_TRUE(regs_.writes_to(0x0064).empty());
  hw->global_tx_timeout = 0x1234;
  ar5416_mac_timing_set(hw);
  EXPECT_EQ(reg(0x0064), 0x12340000u);
}

// A GPIO pin's input: in 0x4048 from a bit that depends on the chip
// before the AR9300, in 0x404c bit pin from it on.
TEST_F(Ar5416Reset, GpioInputPerChip) {
  struct row {
    uint32_t mac;
    uint16_t device;
    uint32_t reg, first;
  } rows[] = {
      {0x80, 0x29, 0x4048, 10}, {0xc0, 0x2b, 0x4048, 12}, {0x140, 0x2b, 0x4048, 16},
      {0x180, 0x2d, 0x4048, 11},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mac);
    ar5416_hw* hw = attached(r.mac, r.device);
    ASSERT_GT(hw->gpio_count, 1u);
    // Pin n is bit first + n, so pin 1 of the AR9280 is bit 11. The complement is tried
    // afterwards: with each other bit set the pin must read 0, which a wrong shift or mask would
    // not give.
    regs_.regs[r.reg] = 1u << (r.first + 1);
    EXPECT_EQ(ar5416_gpio_read(hw, 1), 1u);
    EXPECT_EQ(ar5416_gpio_read(hw, 0), 0u);
    regs_.regs[r.reg] = ~(1u << (r.first + 1));
    EXPECT_EQ(ar5416_gpio_read(hw, 1), 0u);
    regs_.regs[r.reg] = 0;
    // Pin numbers start at 0, so the count itself is the first invalid one. All ones cannot be
    // confused with the answers 0 and 1.
    EXPECT_EQ(ar5416_gpio_read(hw, hw->gpio_count), ~0u);
    ar5416_hw_detach(hw);
    hw_.reset();
  }
  // A pin made an input: its 2-bit field of the direction register
  // cleared, 0x404c before MAC 0x1c0, 0x4050 from it on.
  ar5416_hw* hw = attached(0x180, 0x2d);
  regs_.regs[0x404c] = ~0u;
  // Pin 3 has bits 6 and 7 and pin 2, below, bits 4 and 5. Starting from all ones shows that the
  // neighbouring pins keep their direction.
  ar5416_gpio_input(hw, 3);
  EXPECT_EQ(reg(0x404c), ~(3u << 6));
  hw->mac_version = 0x1c0;
  regs_.regs[0x4050] = ~0u;
  ar5416_gpio_input(hw, 2);
  EXPECT_EQ(reg(0x4050), ~(3u << 4));
  // From MAC 0x1c0 on: 0x404c bit pin.
  regs_.regs[0x4048] = ~0u;
  regs_.regs[0x404c] = 1u << 1;
  EXPECT_EQ(ar5416_gpio_read(hw, 1), 1u);
  EXPECT_EQ(ar5416_gpio_read(hw, 0), 0u);
}

TEST_F(Ar5416Reset, ChannelHelpers) {
  ar5416_hw* hw = attached(0x80);
  ar5416_channel c{};
  c.frequency = 2437;
  // The three results are the centre of the whole channel, the control channel and the extension
  // channel. With 0x20000 the extension lies above, so 2437 gives 2447, 2437 and 2457; with
  // 0x40000 it lies below and gives 2427 and 2417.
  c.mode = 0x20080;
  uint16_t f[3];
  ar5416_centre_freqs(hw, &c, f);
  EXPECT_EQ(f[0], 2447);
  EXPECT_EQ(f[1], 2437);
  EXPECT_EQ(f[2], 2457);
  c.frequency = 5180;
  c.mode = 0x20100;
  ar5416_centre_freqs(hw, &c, f);
  EXPECT_EQ(f[0], 5190);
  EXPECT_EQ(f[2], 5200);
  c.frequency = 2437;
  c.mode = 0x40100;
  ar5416_centre_freqs(hw, &c, f);
  EXPECT_EQ(f[0], 2427);
  EXPECT_EQ(f[2], 2417);
  EXPECT_EQ(ar5416_bit_reverse(0x1, 8), 0x80u);
  EXPECT_EQ(ar5416_bit_reverse(0xc5, 8), 0xa3u);
  uint32_t m, e;
  // The mantissa is rounded, not cut: half of the last kept place is added before the shift,
  // (0x12345 + 2) >> 2 = 0x48d1.
  ar5416_coef_split(0x12345, &m, &e);  // highest bit 16
  EXPECT_EQ(m, (0x12345u + 2) >> 2);
  EXPECT_EQ(e, 6u);
  // Resetting an entry clears all of its words, its type to none (7).
  hw->common.keymax = 128;
  // Entry 5 of the key cache starts at 0x8800 + 32 x 5. Its eight words are filled first so that
  // each one can be seen to be cleared.
  for (uint32_t w = 0; w < 0x20; w += 4) regs_.regs[0x8800 + 32 * 5 + w] = 0xa5a5a5a5;
  regs_.regs[0x8800 + 32 * 5 + 0x14] = 1;
  // Type 1 is a WEP key, which has no companion. A TKIP key's MIC entry lies 64 above it: 69 for
  // entry 5 and 67 for entry 3.
  ASSERT_TRUE(ar5416_key_reset(&hw->common, 5));
  for (uint32_t w = 0; w < 0x20; w += 4) EXPECT_EQ(reg(0x8800 + 32 * 5 + w), w == 0x14 ? 7u : 0u) << w;
  EXPECT_TRUE(regs_.writes_to(0x8800 + 32 * 69 + 0x14).empty()) << "no MIC entry for a WEP key";
  // The filter and mask words, byte 0 lowest.
  ar5416_mcast_filter_set(hw, 0x11223344, 0x55667788);
  EXPECT_EQ(reg(0x8040), 0x11223344u);
  EXPECT_EQ(reg(0x8044), 0x55667788u);
  const uint8_t mask[6] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20};
  std::memcpy(hw->common.bssidmask, mask, 6);
  ar5416_bssid_mask_write(&hw->common);
  EXPECT_EQ(reg(0x80e0), 0x08040201u);
  EXPECT_EQ(reg(0x80e4), 0x2010u);
  // The TKIP key of entry 3 takes its MIC entry along.
  regs_.regs[0x8800 + 32 * 3 + 0x14] = 4;
  hw->common.keyflags |= 2;
  ASSERT_TRUE(ar5416_key_reset(&hw->common, 3));
  EXPECT_EQ(reg(0x8800 + 32 * 3 + 0x14), 7u);
  EXPECT_EQ(regs_.writes_to(0x8800 + 32 * 67 + 0x14), (std::vector<uint64_t>{7}));
  // keymax is 128, so the last valid entry is 127.
  EXPECT_FALSE(ar5416_key_reset(&hw->common, 128));
}

// ---- The AR9300 EEPROM image ----

// Five synthetic default images, template versions 2, 5, 4, 3 and 6.
struct default_images {
  // Each image carries its template version in byte 1 and again in the fourth byte of its MAC
  // address, so either one tells which image was loaded. The object stores pointers into its own
  // arrays and must therefore stay where it was built: a copy would still point at the original.
  default_images() {
    const uint8_t versions[5] = {2, 5, 4, 3, 6};
    for (int i = 0; i < 5; ++i) {
      uint8_t* im = bytes[i];
      std::memset(im, 0, 1088);
      im[0] = 2;
      im[1] = versions[i];
      const uint8_t mac[6] = {0x00, 0x03, 0x7f, versions[i], 0x00, 0x01};
      std::memcpy(im + 2, mac, 6);
      im[0x20] = 0x77;
      im[0x21] = 3;
      pointers[i] = im;
    }
  }
  uint8_t bytes[5][1088];
  const uint8_t* pointers[5];
};

// A block as the EEPROM holds it, from its start address downwards.
std::vector<uint8_t> block(uint32_t code, uint32_t reference, const std::vector<uint8_t>& data, bool good = true) {
  // Byte 0 has the code in its top three bits and the low five bits of the reference; byte 1 the
  // reference's sixth bit on top and the length's high bits; byte 2 the length's low four bits.
  // For code 3, reference 5 and data 30 01 21 (hex) the block is 65 00 32 00 30 01 21 52 00.
  const uint32_t len = uint32_t(data.size());
  std::vector<uint8_t> b = {uint8_t(code << 5 | (reference & 0x1f)), uint8_t((reference & 0x20) << 2 | (len >> 4 & 0x7f)),
                            uint8_t((len & 0xf) << 4 | 2), 0};
  // A plain 16-bit sum of the data alone, stored low byte first. A block asked to be bad gets a
  // sum that is off by one, so its header and data remain well formed.
  uint16_t sum = 0;
  for (uint8_t v : data) sum = uint16_t(sum + v);
  if (!good) sum = uint16_t(sum + 1);
  b.insert(b.end(), data.begin(), data.end());
  b.push_back(uint8_t(sum));
  b.push_back(uint8_t(sum >> 8));
  return b;
}

class Ar9300Eeprom : public Ar5416Chip {
 protected:
  // Lays blocks down from `start` into the EEPROM (or the OTP).
  void lay(uint32_t start, const std::vector<std::vector<uint8_t>>& blocks, bool otp = false) {
    // The address counts down through all the blocks without a gap. Each block begins where the
    // previous one ended, which is how the reader finds the next, so one wrong length would lose
    // all that follow.
    uint32_t at = start;
    for (const auto& b : blocks)
      for (uint8_t v : b) {
        if (otp)
          chip_->otp.at(at) = v;
        else
          chip_->set_eeprom_byte(at, v);
        --at;
      }
  }
  // Declared before the override that points into it, so the images are built first and destroyed
  // last.
  default_images images_;
  table_override<const uint8_t*> defaults_{ar9300_default_images, table<const uint8_t*>(images_.pointers, 5)};
};

TEST_F(Ar9300Eeprom, CompressedBlocksWithPatches) {
  ar5416_hw* hw = make(srev_new(0x1c0, 0), 0x30);
  // Blocks are applied in order. A reference other than 0 loads that template's default image as
  // the new base; 0 patches what is there. The patch data repeats skip, count and bytes, with the
  // position running on: skip 4 writes bytes 4 and 5, skip 0 then writes byte 6. In the last block
  // the four skips of 255 and one of 0x50 reach 1100, past the 1088 bytes of the image.
  lay(0x3ff, {
                 block(3, 5, {0x30, 1, 0x21}),                         // template 5, then byte 0x30
                 block(3, 0, {4, 2, 0xaa, 0xbb, 0, 1, 0xcc}),          // bytes 4-5, then 6
                 block(3, 0, {0x23, 1, 0x01}, false),                  // bad checksum: skipped
                 block(3, 9, {0x24, 1, 0x55}),                         // no image of template 9
                 block(5, 0, {0x25, 1, 0x66}),                         // unknown code
                 block(0, 0, std::vector<uint8_t>(100, 0x42)),         // a whole image of the wrong size
                 block(3, 0, {0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0x50, 2, 9, 9, 0x26, 1, 7}),  // past the end
             });
  // Five of the seven blocks are unusable, each for its own reason, and the attach still succeeds:
  // such a block is left out and the reader goes on to the next.
  ASSERT_EQ(ar5416_hw_attach(hw), 0);
  const uint8_t* e = hw->eeprom;
  EXPECT_EQ(e[1], 5) << "the image of template 5";
  EXPECT_EQ(e[0x30], 0x21);
  const uint8_t mac[6] = {0x00, 0x03, 0xaa, 0xbb, 0xcc, 0x01};
  EXPECT_EQ(std::memcmp(hw->common.macaddr, mac, 6), 0);
  EXPECT_EQ(e[0x23], 0) << "the block with the bad checksum";
  EXPECT_EQ(e[0x24], 0);
  EXPECT_EQ(e[0x25], 0);
  EXPECT_EQ(e[0x26], 0);
  EXPECT_EQ(e[8], 0) << "not the wrong-sized whole image";
  EXPECT_NE(console().take_output().find("has a bad checksum"), std::string::npos);
  // Both gain types come from byte 0x30, which the first block set to 0x21: the high half is the
  // transmit type, the low half the receive type.
  EXPECT_EQ(ar9300_eeprom_tx_gain_type(hw), 2u);
  EXPECT_EQ(ar9300_eeprom_rx_gain_type(hw), 1u);
  EXPECT_EQ(ar9300_eeprom_param(hw, 15), 7u);
  EXPECT_EQ(ar9300_eeprom_param(hw, 16), 7u);
  EXPECT_EQ(ar9300_eeprom_param(hw, 4), 0x0003u);
  EXPECT_EQ(ar9300_eeprom_param(hw, 3), 0xaabbu);
  EXPECT_EQ(ar9300_eeprom_param(hw, 2), 0xcc01u);
  EXPECT_EQ(hw->eeprom_ops->eeprom_version(hw), 2);
  EXPECT_EQ(hw->eeprom_ops->spur_channel(hw, 0, true), 0x8000);
  EXPECT_TRUE(hw->caps & (1u << 7));
  EXPECT_EQ(hw->tx_desc_len, 128);
  EXPECT_EQ(hw->rx_status_len, 48);
}

TEST_F(Ar9300Eeprom, OtpWhenTheEepromIsBlank) {
  ar5416_hw* hw = make(srev_new(0x1c0, 0), 0x30);
  // Laid into the OTP only. The EEPROM has no block, so the reader has to fall back, and the reads
  // of 0x15f1c confirm that it did.
  lay(0x3ff, {block(3, 0, {4, 2, 0xaa, 0xbb})}, true);
  ASSERT_EQ(ar5416_hw_attach(hw), 0);
  EXPECT_EQ(hw->eeprom[4], 0xaa);
  EXPECT_EQ(hw->eeprom[5], 0xbb);
  EXPECT_GT(regs_.reads_of(0x15f1c), 0u);
  hw_.reset();
  // Neither: the attach fails.
  chip_->otp.assign(chip_->otp.size(), 0);
  hw = make(srev_new(0x1c0, 0), 0x30);
  EXPECT_EQ(positive(ar5416_hw_attach(hw)), e_io);
  EXPECT_NE(console().take_output().find("no EEPROM or OTP image found"), std::string::npos);
}

TEST_F(Ar9300Eeprom, ParametersAndInterpolation) {
  ar5416_hw* hw = make(srev_new(0x1c0, 0), 0x30);
  // With 0x5a in each byte a parameter shows its width: 7 reads one byte, 30 reads four, and 29,
  // 31 and 34 pick out single bits. The ids in the loop must give 0 although no byte of the image
  // is 0.
  std::memset(hw->eeprom, 0x5a, sizeof(hw->eeprom));
  for (uint32_t id : {0u, 1u, 10u, 11u, 12u, 13u, 14u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 24u, 25u, 26u, 27u, 32u, 35u})
    EXPECT_EQ(ar9300_eeprom_param(hw, id), 0u) << id;
  EXPECT_EQ(ar9300_eeprom_param(hw, 7), 0x5au);
  EXPECT_EQ(ar9300_eeprom_param(hw, 30), 0x5a5a5a5au);
  EXPECT_EQ(ar9300_eeprom_param(hw, 29), 1u);
  EXPECT_EQ(ar9300_eeprom_param(hw, 31), 0u);
  EXPECT_EQ(ar9300_eeprom_param(hw, 34), 1u);
  // Three calibration frequencies with their values. 5340 lies halfway between 5180 and 5500 and
  // gives 15. Outside the range the nearest end is used, not an extrapolation, so 5000 gives 10
  // and 6000 gives 30.
  const int x[3] = {5180, 5500, 5785}, y[3] = {10, 20, 30};
  EXPECT_EQ(ar9300_eeprom_interpolate(5340, x, y, 3), 15);
  EXPECT_EQ(ar9300_eeprom_interpolate(5500, x, y, 3), 20);
  EXPECT_EQ(ar9300_eeprom_interpolate(5000, x, y, 3), 10);
  EXPECT_EQ(ar9300_eeprom_interpolate(6000, x, y, 3), 30);
  EXPECT_EQ(ar9300_eeprom_interpolate(5190, x, y, 3), 10) << "10 + 0.3125 rounds to 10";
  const int yd[3] = {10, 11, 30};
  EXPECT_EQ(ar9300_eeprom_interpolate(5340, x, yd, 3), 11) << "10.5 rounds up";
  // No points at all gives this fixed number in place of a division or a read past the arrays.
  EXPECT_EQ(uint32_t(ar9300_eeprom_interpolate(5340, x, y, 0)), 0xc0000000u);
}

TEST_F(Ar9300Eeprom, BoardValues) {
  ar5416_hw* hw = make(srev_new(0x1c0, 0), 0x30);
  hw->mac_version = 0x1c0;
  hw->tx_chainmask = 1;
  hw->rx_chainmask = 3;
  // The 2.4 GHz values start at 0x35 and are stored low byte first. The first word goes to 0xa288
  // in its low 16 bits (0x1234, the preset 0xabcd above it kept), the second to 0xa28c in its low
  // 24 bits, and the chain words follow, 12 bits each: 0x1111 is written as 0x111.
  uint8_t* m = hw->eeprom + 0x35;
  const uint8_t modal[] = {0x34, 0x12, 0x01, 0x00, 0xef, 0xcd, 0xab, 0x01, 0x11, 0x11, 0x22, 0x02, 0x33, 0x03};
  std::memcpy(m, modal, sizeof(modal));
  m[0x0e] = 0x0a;
  m[0x11] = 5;
  // The bias value 6 is split between two registers: its low two bits, 2, go to bit 8 of 0x16288
  // (0x200), and the remaining 1 goes to 0x16290 together with bit 2, which makes 5.
  m[0x2a] = 6;
  regs_.regs[0xa288] = 0xabcd0000;
  ar5416_channel c{};
  c.frequency = 2412;
  c.flags = c.mode = 0xc0;
  ar9300_board_values_set(hw, &c);
  EXPECT_EQ(reg(0x16288), 0x200u);
  EXPECT_EQ(reg(0x16290), 5u);
  EXPECT_EQ(reg(0xa288), 0xabcd1234u);
  EXPECT_EQ(reg(0xa28c), 0xabcdefu);
  EXPECT_EQ(reg(0xa284), 0x111u);
  EXPECT_EQ(reg(0xb284), 0x222u);
  EXPECT_TRUE(regs_.writes_to(0xc284).empty()) << "chain 2 is in neither mask";
  // Attenuation 0x0a in the low bits and 5 from bit 12. Chain 1 is in the receive mask alone, so
  // it gets its antenna word at 0xb284 but no attenuation at 0xae18.
  EXPECT_EQ(reg(0x9e18), 0x500au);
  EXPECT_TRUE(regs_.writes_to(0xae18).empty());
  EXPECT_EQ(reg(0x7048), 4u);
  EXPECT_TRUE(regs_.writes_to(0x160c0).empty());

  // 5 GHz: the attenuation between the calibration points; the regulator
  // from the EEPROM; the drive strength.
  uint8_t* m5 = hw->eeprom + 0x1a2;
  m5[0x0e] = 20;
  m5[0x11] = 7;
  // The 5 GHz attenuation for the low and the high calibration point, 10 and 30; the middle one,
  // 20, was set just above. At 5340, halfway between the first two, 15 is written, and the 7 goes
  // in as it stands.
  uint8_t* x2 = hw->eeprom + 0x1e9;
  x2[2] = 10;
  x2[8] = 30;
  hw->eeprom[0x2a] = 0x10;
  hw->eeprom[0x2b] = 1;
  const uint8_t regulator[4] = {0x78, 0x56, 0x34, 0x12};
  std::memcpy(hw->eeprom + 0x31, regulator, 4);
  // All ones beforehand, so the zeros in the three results mark the fields that were narrowed and
  // the ones around them show what was kept.
  regs_.regs[0x160c0] = 0xffffffff;
  regs_.regs[0x160c4] = 0xffffffff;
  regs_.regs[0x160cc] = 0xffffffff;
  c.frequency = 5340;
  c.flags = c.mode = 0x140;
  ar9300_board_values_set(hw, &c);
  EXPECT_EQ(reg(0x9e18), 15u | 7u << 12);
  EXPECT_EQ(reg(0x7008), 0x12345678u);
  EXPECT_EQ(regs_.writes_to(0x700c), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(reg(0x160c0), 0xffb6db7fu);
  EXPECT_EQ(reg(0x160c4), 0xb6db6dbfu);
  EXPECT_EQ(reg(0x160cc), 0xb6ffffffu);
}

// ---- The driver ----

constexpr uint16_t loc = vesk::pci_location(0, 5, 0);

// Runs the whole PCI driver over the same chip model. Tests go through probe() and dev(), and look
// at the registers of the bench function rather than at the base fixture's regs_. TearDown removes
// a device that is still bound, destroys the bench function and then checks that the heap is back
// to where it was.
class Ar5416Driver : public Ar5416Chip {
 protected:
  void SetUp() override {
    Ar5416Chip::SetUp();
    // The chip is given descriptors and buffers by 32-bit address, so the driver needs a heap that
    // lies below 4 GiB.
    ASSERT_TRUE(heap_below_4g());
    // No PHY operations: open must refuse, naming what is missing.
    ar5416_parts.phy_attach_older = nullptr;
    ar5416_parts.phy_attach_ar9280 = nullptr;
    ar5416_parts.phy_attach_ar9300 = nullptr;
  }
  void TearDown() override {
    // The private pointer is set only while a device is bound. After a refused probe, or when the
    // test has removed the device itself, there is nothing left to remove.
    if (pci_ && pci_->func.priv) pci_->remove();
    pci_.reset();
    expect_heap_back();
  }
  int probe(uint16_t device, uint32_t srev) {
    // The order matters: the BAR size and configuration words have to be there when the driver's
    // probe reads them, and the model has to sit on the registers before the first access. Tests
    // that must also fill the EEPROM repeat these steps themselves, since here there is no gap
    // between model and probe.
    pci_ = std::make_unique<bench_function>(loc, 0x168c, device);
    // The memory BAR: 64 KiB before the AR9300 (device 0x0030), 128 KiB
    // from it on, where the OTP and analog registers lie past 64 KiB.
    if (device < 0x0030) pci_->resize_bar0(0x10000);
    pci_->config().set32(0x40, 0x00a5ff05);
    model_ = std::make_unique<ath_chip>(pci_->regs, srev);
    return pci_->probe();
  }
  // Valid only after a successful probe and until remove.
  wlan_device* dev() { return static_cast<wlan_device*>(pci_->func.priv); }
  std::unique_ptr<bench_function> pci_;
  std::unique_ptr<ath_chip> model_;
};

TEST_F(Ar5416Driver, RegistersTheRadioWithBothBands) {
  ASSERT_EQ(probe(0x0029, srev_new(0x80, 0)), 0);
  EXPECT_EQ(pci_->config().get8(0x0c), 16) << "cache-line size";
  EXPECT_EQ(pci_->config().get8(0x0d), 0xa8) << "latency timer";
  EXPECT_EQ(pci_->config().get32(0x40), 0x00a50005u) << "bits 8-15 cleared, the others kept";
  const wlan_hardware* hw = dev()->hw;
  ASSERT_EQ(hw->channel_count, 38u);
  const uint16_t freqs_2g[14] = {2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452, 2457, 2462, 2467, 2472, 2484};
  const uint16_t freqs_5g[24] = {5180, 5200, 5220, 5240, 5260, 5280, 5300, 5320, 5500, 5520, 5540, 5560,
                                 5580, 5600, 5620, 5640, 5660, 5680, 5700, 5745, 5765, 5785, 5805, 5825};
  for (uint32_t i = 0; i < 38; ++i) {
    // Fourteen 2.4 GHz channels come first, then twenty-four at 5 GHz; hw_value is the position in
    // this full list.
    const wlan_channel& c = hw->channels[i];
    EXPECT_EQ(c.center_freq, i < 14 ? freqs_2g[i] : freqs_5g[i - 14]) << i;
    EXPECT_EQ(c.hw_value, i) << i;
    EXPECT_EQ(c.band, i < 14 ? wlan_band_2ghz : wlan_band_5ghz) << i;
    EXPECT_EQ(c.max_power, 20) << i;
  }
  // In units of 100 kbit/s. The first four, 1 to 11 Mbit/s, exist at 2.4 GHz only, so the 5 GHz
  // list starts at the fifth entry.
  const uint16_t rates[12] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
  ASSERT_EQ(hw->rate_count[0], 12u);
  ASSERT_EQ(hw->rate_count[1], 8u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(hw->rates[0][i], rates[i]);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(hw->rates[1][i], rates[4 + i]);
  EXPECT_EQ(hw->bands, uint32_t(wlan_bands_2ghz | wlan_bands_5ghz));
  EXPECT_EQ(hw->modes, uint32_t(wlan_phy_a | wlan_phy_b | wlan_phy_g));
  EXPECT_EQ(hw->flags, uint32_t(wlan_hw_rx_has_fcs));
  EXPECT_EQ(hw->signal_unit, uint32_t(wlan_signal_db));
  EXPECT_EQ(hw->signal_max, 40u);
  EXPECT_EQ(hw->channel_switch_us, 5000u);
  const uint8_t mac[6] = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x56};
  EXPECT_EQ(std::memcmp(hw->hw_address, mac, 6), 0);
  // Every key-cache entry cleared to "no key".
  EXPECT_EQ(pci_->regs.regs[0x8800 + 0x14], 7u);
  EXPECT_EQ(pci_->regs.regs[0x8800 + 32 * 127 + 0x14], 7u);
  EXPECT_NE(console().take_output().find("ar5416: AR9280 MAC 0x80 revision 0"), std::string::npos);

  // Without PHY operations the chip cannot be brought onto a channel: open
  // refuses, and no link is ever up.
  EXPECT_EQ(positive(vesk::ndev_open_device(dev()->netdev)), e_notsup);
  EXPECT_EQ(console().take_output(), "ar5416: no PHY or calibration operations for the AR9280 (MAC 0x80); Operation not supported\r\n");
  EXPECT_FALSE(vesk::ndev_link_ok(dev()->netdev));

  // A channel change on the stopped device: invalid argument, chip alone.
  pci_->regs.log.clear();
  // Rejected before any register is touched, since a device that is not open may not be awake.
  EXPECT_EQ(positive(dev()->op->config(dev(), wlan_changed_channel)), e_inval);
  EXPECT_TRUE(pci_->regs.log.empty());
}

TEST_F(Ar5416Driver, FiveGigahertzOnly) {
  params()[8] = 1;
  ASSERT_EQ(probe(0x002a, srev_new(0x80, 1)), 0);
  const wlan_hardware* hw = dev()->hw;
  ASSERT_EQ(hw->channel_count, 24u);
  // With one band missing the remaining channels keep their numbers from the full list, so 5 GHz
  // still starts at 14 and ends at 37.
  EXPECT_EQ(hw->channels[0].hw_value, 14);
  EXPECT_EQ(hw->channels[23].hw_value, 37);
  EXPECT_EQ(hw->rate_count[0], 0u);
  EXPECT_EQ(hw->rate_count[1], 8u);
  EXPECT_EQ(hw->rates[1][0], 60);
  EXPECT_EQ(hw->modes, uint32_t(wlan_phy_a));
}

TEST_F(Ar5416Driver, RefusedWithoutInitialValueArrays) {
  table_override<ar5416_ini_set> empty(ar5416_ini_sets, table<ar5416_ini_set>());
  EXPECT_EQ(positive(probe(0x0029, srev_new(0x80, 0))), e_notsup);
  EXPECT_EQ(console().take_output(),
            "ar5416: no mode and common initial-value arrays for the AR9280 (MAC 0x80); Operation not supported\r\n");
  // Nothing is left bound after the refusal, which also tells TearDown not to call remove.
  EXPECT_EQ(pci_->func.priv, nullptr);
}

TEST(Ar5416Ids, TheTableAsPublished) {
  struct row {
    const char* name;
    uint16_t device;
  } rows[] = {
      {"ar5416", 0x0023}, {"ar5416", 0x0024}, {"ar9160", 0x0027}, {"ar9280", 0x0029},
      {"ar9280", 0x002a}, {"ar9285", 0x002b}, {"ar2427", 0x002c}, {"ar9287", 0x002d},
      {"ar9287", 0x002e}, {"ar9300", 0x0030}, {"ar9485", 0x0032},
  };
  // The count is asserted first, because the loop indexes the driver's table by the rows here.
  ASSERT_EQ(ar5416_id_count, std::size(rows));
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(rows[i].device);
    EXPECT_STREQ(ar5416_ids[i].name, rows[i].name);
    EXPECT_EQ(ar5416_ids[i].vendor, 0x168c);
    EXPECT_EQ(ar5416_ids[i].device, rows[i].device);
    EXPECT_EQ(ar5416_ids[i].driver_data, 0u);
  }
}

TEST_F(Ar5416Driver, NoMemoryBar) {
  pci_ = std::make_unique<bench_function>(loc, 0x168c, 0x0029);
  pci_->drop_bar();
  // Measured after the bench function exists, so the comparison covers what the probe allocates
  // and must give back.
  const size_t before = heap_in_use();
  EXPECT_EQ(positive(pci_->probe()), e_io);
  EXPECT_EQ(heap_in_use(), before);
}

TEST_F(Ar5416Driver, Ar9300ReadsItsEepromThroughTheChip) {
  default_images images;
  table_override<const uint8_t*> defaults(ar9300_default_images, table<const uint8_t*>(images.pointers, 5));
  pci_ = std::make_unique<bench_function>(loc, 0x168c, 0x0030);
  model_ = std::make_unique<ath_chip>(pci_->regs, srev_new(0x1c0, 0));
  const std::vector<uint8_t> b = block(3, 0, {4, 2, 0xaa, 0xbb});
  // The bytes go in before the probe, as the driver reads the EEPROM during its attach. The block
  // changes bytes 4 and 5 of the image, which are the third and fourth bytes of the address
  // checked below.
  for (size_t k = 0; k < b.size(); ++k) model_->set_eeprom_byte(uint32_t(0x3ff - k), b[k]);
  ASSERT_EQ(pci_->probe(), 0);
  const uint8_t mac[6] = {0x00, 0x03, 0xaa, 0xbb, 0x00, 0x01};
  EXPECT_EQ(std::memcmp(dev()->hw->hw_address, mac, 6), 0);
  EXPECT_GT(pci_->regs.reads_of(0x4084), 0u) << "the AR9300's EEPROM status register";
  EXPECT_EQ(pci_->regs.reads_of(0x407c), 0u);
}

// The AR9300's transmit-status ring is written by the chip through 32-bit
// start and end addresses: a ring the heap places where either does not
// fit is given back and the device is not made; one that ends on or below
// the last byte under 4 GiB is the chip's, its addresses in 0x0830 and
// 0x0834.
TEST_F(Ar5416Driver, TransmitStatusRingOnlyBelowFourGigabytes) {
  constexpr uint64_t four_g = 0x100000000ull;
  // Each entry is nine 32-bit words, 36 bytes.
  constexpr size_t bytes = ar9300_txs_entries * 36;
  struct row {
    const char* what;
    uint64_t address;
    bool taken;
  } rows[] = {
      {"at 1 GiB", 0x40000000, true},
      {"ending 64 bytes below 4 GiB", four_g - bytes - 64, true},
      {"ending on 4 GiB: its end address does not fit in 32 bits", four_g - bytes, false},
      {"straddling 4 GiB", four_g - bytes / 2, false},
      {"above 4 GiB", four_g + 0x1000, false},
  };
  // An AR9300 attach needs the default images, and one valid block so that the EEPROM is accepted.
  // Without them the probe would fail before it ever allocated the ring.
  default_images images;
  table_override<const uint8_t*> defaults(ar9300_default_images, table<const uint8_t*>(images.pointers, 5));
  const std::vector<uint8_t> eeprom = block(3, 0, {4, 2, 0xaa, 0xbb});
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    {
      steered_heap steer;
      // Directs the next allocation of exactly this size to the row's address. The check that no
      // placement is waiting proves that the ring took it and not some other block.
      steer.place_next(r.address, bytes);
      pci_ = std::make_unique<bench_function>(loc, 0x168c, 0x0030);
      model_ = std::make_unique<ath_chip>(pci_->regs, srev_new(0x1c0, 0));
      for (size_t k = 0; k < eeprom.size(); ++k) model_->set_eeprom_byte(uint32_t(0x3ff - k), eeprom[k]);
      (void)console().take_output();
      // With the ring at 4 GiB minus its size, each entry lies below the limit, but the end
      // address is 0x100000000, which would be 0 in a 32-bit register. That is why this row is
      // refused while the one ending 64 bytes lower is taken.
      const int rc = pci_->probe();
      EXPECT_FALSE(steer.placement_waiting()) << "the ring is the first block of its size";
      if (r.taken) {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(pci_->regs.writes_to(0x0830), std::vector<uint64_t>{r.address});
        EXPECT_EQ(pci_->regs.writes_to(0x0834), std::vector<uint64_t>{r.address + bytes});
        EXPECT_EQ(steer.placed_live(), 1u);
        pci_->remove();
      } else {
        EXPECT_EQ(positive(rc), 0x315f4089u) << "out of memory";
        EXPECT_NE(console().take_output().find("ar5416: no memory below 4 GiB for the transmit-status ring"),
                  std::string::npos);
        EXPECT_EQ(pci_->func.priv, nullptr);
        EXPECT_TRUE(pci_->regs.writes_to(0x0830).empty()) << "the chip is given no part of it";
        EXPECT_TRUE(pci_->regs.writes_to(0x0834).empty());
      }
      // Both outcomes have to give the steered block back: after remove when it was taken, and
      // within the probe when it was refused.
      EXPECT_EQ(steer.placed_live(), 0u);
    }
    pci_.reset();
    model_.reset();
    expect_heap_back();
  }
}

// ---- More of the chip layer ----

TEST_F(Ar5416Chip, RadioRevision) {
  struct row {
    uint32_t reg;  // 0x9c00: the revision's bits reversed, nibbles swapped
    int rc;
    uint16_t rev;
  };
  // Take 0xba: swapping its halves gives 0xab, and reversing the bits of that gives 0xd5. A value
  // of 0 is reported as 0xc0, and 0x8a works out to 0x15, which is not a supported radio.
  const row rows[] = {{0xba000000, 0, 0xd5}, {0x7e000000, 0, 0xe7}, {0x3f000000, 0, 0xcf}, {0xf0000000, 0, 0xf0},
                      {0, 0, 0xc0}, {0x8a000000, -1, 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.reg);
    ar5416_hw* hw = make(srev_new(0x80, 0));
    regs_.regs[0x9c00] = r.reg;
    regs_.log.clear();
    const int rc = ar5416_radio_rev_read(hw);
    if (r.rc == 0) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(hw->radio_rev, r.rev);
    } else {
      EXPECT_EQ(positive(rc), e_notsup);
    }
    // The whole access sequence is fixed: one word each to 0x9800 and 0x98d8, then eight times the
    // same word to 0x9880. It is the same for a radio that is refused.
    std::vector<wpair> seq = {{0x9800, 7}, {0x98d8, 0x7058}};
    for (int i = 0; i < 8; ++i) seq.emplace_back(0x9880, 0x10000);
    EXPECT_EQ(writes({0x9800, 0x98d8, 0x9880}), seq);
    hw_.reset();
  }
}

TEST_F(Ar5416Chip, AttachConfigurationWords) {
  // The AR5418 without PCI Express: its SerDes words; the RF-kill switch.
  params()[9] = 1 | 2 | 5 << 2;
  ar5416_hw* hw = make(0xd2, 0x0024);
  // The bit already in 0x4004 is carried into the saved word: 0x24000 | 0x100 = 0x24100.
  regs_.regs[0x4004] = 0x100;
  ASSERT_EQ(ar5416_hw_attach(hw), 0);
  EXPECT_EQ(hw->power_control, 0x24100u);
  // Nine words go through the one address 0x4040 and a final 0 to 0x4044. As they share an address
  // only their order distinguishes them, so they are compared as a sequence.
  EXPECT_EQ(regs_.writes_to(0x4040), (std::vector<uint64_t>{0x9248fc00, 0x24924924, 0x28000029, 0x57160824, 0x25980579,
                                                             0x00000000, 0x1aaabe40, 0xbe105554, 0x000e1007}));
  EXPECT_EQ(regs_.writes_to(0x4044), (std::vector<uint64_t>{0}));
  // From parameter 9, which is 0x17 here: bit 0 switches the feature on, bit 1 is the polarity,
  // and the pin number 5 starts at bit 2.
  EXPECT_TRUE(hw->caps & ar5416_cap_rfkill);
  EXPECT_EQ(hw->rfkill_gpio, 5);
  EXPECT_EQ(hw->rfkill_polarity, 1);
  EXPECT_EQ(hw->tx_trigger_max, 0x3f);
  EXPECT_EQ(hw->radio_rev, 0xc0);
  EXPECT_EQ(hw->ani_functions, 0xeffu);
  ar5416_hw_detach(hw);
  hw_.reset();
  // The AR5416 on PCI Express: the power-save SerDes words of the older chips.
  hw = make(0xc1, 0x0023);
  regs_.log.clear();
  ASSERT_EQ(ar5416_hw_attach(hw), 0);
  EXPECT_EQ(regs_.writes_to(0x4040), (std::vector<uint64_t>{0x9248fc00, 0x24924924, 0x28000039, 0x53160824, 0xe5980579,
                                                             0x001defff, 0x1aaabe40, 0xbe105554, 0x000e3007}));
  EXPECT_EQ(reg(0x4004), 0x73fu) << "power-off clear: the default word";
  EXPECT_EQ(reg(0x4014), 1u << 19);
  ar5416_hw_detach(hw);
  hw_.reset();
  // The AR9285 has a lower ceiling for the transmit trigger, 0x1f against 0x3f, and another set of
  // noise-immunity functions.
  hw = make(srev_new(0xc0, 0), 0x002b);
  ASSERT_EQ(ar5416_hw_attach(hw), 0);
  EXPECT_EQ(hw->tx_trigger_max, 0x1f);
  EXPECT_EQ(hw->ani_functions, 0xefdu);
}

TEST_F(Ar5416Chip, PciExpressPowerSave) {
  ar5416_hw* hw = make(srev_new(0xc0, 0));
  hw->mac_version = 0xc0;
  hw->pcie = 1;
  regs_.regs[0x7868] = 1;
  regs_.regs[0x4004] = 0xffc0;
  regs_.regs[0x4014] = ~0u;
  // The two flags are restoring and powering off. Powering off clears bit 19 of 0x4014; 0xffc0 in
  // 0x4004 loses bits 6 and 7 and gains 0x800000, which gives 0x80ff00.
  ar5416_pcie_power_config(hw, true, true);
  EXPECT_EQ(reg(0x4014), ~(1u << 19));
  EXPECT_EQ(reg(0x4004), 0x80ff00u) << "bits 6-7 cleared, 0x800000 with the PLL status";
  ar5416_pcie_power_config(hw, true, false);
  EXPECT_EQ(reg(0x4004), 0x4a050bu | 0xc0 | 0x800000);
  EXPECT_EQ(reg(0x4014), ~0u);
  // In this mode power saving is left alone altogether, so no register may be read or written.
  hw->pcie_powersave_mode = 2;
  regs_.log.clear();
  ar5416_pcie_power_config(hw, true, true);
  EXPECT_TRUE(regs_.log.empty());
  hw->pcie_powersave_mode = 0;

  // Not restoring: up to MAC 0x7f the SerDes words through 0x4040, from
  // 0x80 on the array's rows instead.
  const std::vector<uint64_t> serdes = {0x9248fc00, 0x24924924, 0x28000039, 0x53160824, 0xe5980579,
                                        0x001defff, 0x1aaabe40, 0xbe105554, 0x000e3007};
  for (uint32_t mac : {0x7fu, 0x80u}) {
    SCOPED_TRACE(mac);
    // This record was never attached and its arrays are empty. From 0x80 on the words come from an
    // array, so nothing reaches 0x4040; at 0x7f the built-in words are used and appear in full.
    hw->mac_version = mac;
    regs_.log.clear();
    ar5416_pcie_power_config(hw, false, false);
    EXPECT_EQ(regs_.writes_to(0x4040), mac == 0x7f ? serdes : std::vector<uint64_t>{});
    EXPECT_EQ(regs_.writes_to(0x4044), mac == 0x7f ? std::vector<uint64_t>{0} : std::vector<uint64_t>{});
  }
  // The override's bit 14: added when powering off, dropped otherwise.
  hw->mac_version = 0x80;
  // The override is taken as a whole only when powering on, less bit 14: 0x12345. When powering
  // off just its bit 14 is added to what the register already has.
  hw->power_override = 0x12345 | 1u << 14;
  regs_.regs[0x4004] = 0;
  ar5416_pcie_power_config(hw, true, true);
  EXPECT_EQ(reg(0x4004), 1u << 14 | 0x400000);
  ar5416_pcie_power_config(hw, true, false);
  EXPECT_EQ(reg(0x4004), 0x12345u);
  hw->power_override = 0;
  ar5416_pcie_power_config(hw, true, false);
  EXPECT_EQ(reg(0x4004), 0x40073bu) << "the AR9280's word";
}

TEST_F(Ar5416Chip, WaitsAndPllTakeTheirTime) {
  ar5416_hw* hw = make(srev_new(0x80, 0));
  regs_.regs[0x1234] = 0;
  const uint64_t t0 = state().now_ns;
  // Polls for bit 0 with a limit of 100 us. The bit never comes, so there are ten reads 10 us
  // apart, and the modelled clock has moved by exactly the limit.
  EXPECT_FALSE(ar5416_wait_reg(hw, 0x1234, 1, 1, 100));
  EXPECT_EQ(regs_.reads_of(0x1234), 10u);
  EXPECT_EQ(state().now_ns - t0, 100000u);
  hw->mac_version = 0x80;
  const uint64_t t1 = state().now_ns;
  ar5416_pll_init(hw, nullptr);
  EXPECT_EQ(state().now_ns - t1, 100000u);
  // The AR9271 sets its clock after the PLL.
  hw->mac_version = 0x140;
  const uint64_t t2 = state().now_ns;
  ar5416_pll_init(hw, nullptr);
  EXPECT_EQ(reg(0x50040), 0x304u);
  // The 100 us of the PLL itself and 500 us more for the clock change.
  EXPECT_EQ(state().now_ns - t2, 600000u);
  hw->mac_version = 0x240;
  regs_.regs[0x16188] = 7;
  chip_->pll_measurement = 0x10;
  EXPECT_EQ(ar5416_pll_measure(hw), 0x10u) << "bits 0-2 are not the measurement";
}

TEST_F(Ar5416Chip, InterruptMaskTable) {
  struct row {
    const char* name;
    uint32_t mac, mask;
    bool rx_mit, tx_mit;
    uint32_t imr, s2, s5;
  };
  // imr, s2 and s5 are the expected primary and secondary masks. Each row that sets a bit in s2
  // also has 0x800000 in the primary mask; without that bit the secondary causes could not raise
  // an interrupt. The causes 21 to 26 are given together and then singly, so two swapped bits
  // cannot hide.
  const row rows[] = {
      {"receive without mitigation", 0x80, 1, false, false, 0x10000003, 0, 0},
      {"AR9300 receive without mitigation", 0x1c0, 1, false, false, 0x10000007, 0, 0},
      {"transmit mitigation", 0x80, 1u << 6, false, true, 0x40080000, 0, 0},
      {"generic timer", 0x80, 1u << 27, false, false, 0x10000000, 0, 0},
      {"secondary causes", 0x80, 1u << 21 | 1u << 22 | 1u << 23 | 1u << 25 | 1u << 26, false, false, 0x800000,
       0x1000000 | 0x20000000 | 0x4000000 | 0x2000000 | 0x40000000, 0},
      {"secondary cause 21", 0x80, 1u << 21, false, false, 0x800000, 0x1000000, 0},
      {"secondary cause 22", 0x80, 1u << 22, false, false, 0x800000, 0x20000000, 0},
      {"secondary cause 23", 0x80, 1u << 23, false, false, 0x800000, 0x4000000, 0},
      {"secondary cause 25", 0x80, 1u << 25, false, false, 0x800000, 0x2000000, 0},
      {"secondary cause 26", 0x80, 1u << 26, false, false, 0x800000, 0x40000000, 0},
      {"timer causes", 0x80, 1u << 28 | 1u << 29, false, false, 0x800000, 0xc00000, 0},
      {"timer cause of S5", 0x80, 1u << 8, false, false, 0, 0, 0x10},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_hw* hw = make(srev_new(r.mac, 0));
    hw->mac_version = r.mac;
    hw->rx_mitigation = r.rx_mit;
    hw->tx_mitigation = r.tx_mit;
    ar5416_intr_set(hw, r.mask);
    EXPECT_EQ(reg(0x00a0), r.imr);
    EXPECT_EQ(reg(0x00ac), r.s2);
    EXPECT_EQ(reg(0x00b8), r.s5);
    hw_.reset();
  }
}

TEST_F(Ar5416Chip, MoreStatusAndFlags) {
  ar5416_hw* hw = make(srev_new(0x80, 0));
  hw->mac_version = 0x80;
  ar5416_attach_desc_ops(hw);
  // With interrupts on: the primary status only while the MAC is awake.
  hw->intr_enable = 1;
  regs_.regs[0x4038] = 2;
  regs_.regs[0x4028] = 0;
  regs_.regs[0x0080] = 1;
  regs_.regs[0x00c0] = 1;
  uint32_t mask = 0;
  ASSERT_TRUE(hw->ops.read_interrupts(hw, &mask));
  EXPECT_EQ(mask, 1u);
  // The cause registers still announce an interrupt, but with the RTC off the MAC does not count
  // as awake and its status must not be read.
  chip_->rtc_powered = false;
  EXPECT_FALSE(hw->ops.read_interrupts(hw, &mask));
  chip_->rtc_powered = true;

  // Transmit flags into their places.
  uint32_t d[24] = {};
  hw->ops.setup_tx_frame(hw, d, 60, 4, 0, -1, 0, 1u << 1 | 1u << 5 | 1u << 6 | 1u << 7 | 1u << 8);
  EXPECT_EQ(d[2], 60u | 1u << 12 | 1u << 23);
  EXPECT_EQ(d[3], 4u << 20 | 1u << 24 | 1u << 27 | 1u << 28);
  hw->ops.set_dest_mask_reset(hw, d, true);
  EXPECT_EQ(d[2] & (1u << 24), 1u << 24);
  hw->ops.set_dest_mask_reset(hw, d, false);
  EXPECT_EQ(d[2] & (1u << 24), 0u);
  const ar5416_tx_series four[4] = {{1, 0x0b, 10, 1, 0}, {2, 0x0f, 20, 2, 2}, {3, 0x0a, 30, 4, 4}, {15, 0x0e, 40, 7, 8 | 1}};
  uint32_t last[24] = {};
  // Four series in one frame: tries in the four high half-bytes of word 4, codes in the bytes of
  // word 5, and durations two to a word in 6 and 7. The last descriptor of the frame gets copies
  // of words 4 and 5 because the chip reads the rates there as well.
  hw->ops.setup_tx_series(hw, d, last, false, 0, 0, four, 4, 8);
  EXPECT_EQ(d[2] & (1u << 22 | 1u << 31), 1u << 31) << "CTS alone";
  EXPECT_EQ(d[4], 1u << 16 | 2u << 20 | 3u << 24 | 15u << 28);
  EXPECT_EQ(d[5], 0x0e0a0f0bu);
  EXPECT_EQ(d[6], 10u | 20u << 16);
  EXPECT_EQ(d[7], 30u | (40u | 0x8000) << 16);
  EXPECT_EQ(d[9], 1u << 2 | (1u | 2u << 2) << 5 | (2u | 4u << 2) << 10 | (7u << 2) << 15 | 1u << 31);
  EXPECT_EQ(last[4], d[4]);
  EXPECT_EQ(last[5], d[5]);
  // A middle and a last segment.
  uint32_t mid[24] = {}, end[24] = {};
  mid[2] = end[2] = 0xffffffff;
  // A middle segment carries its length and the more-segments bit 12. The last one drops that bit
  // and takes words 4 and 5 from the frame's first descriptor, which must therefore be complete by
  // then.
  hw->ops.fill_tx_segment(hw, mid, 200, false, false, d, 0x1000, 0);
  EXPECT_EQ(mid[2], 0u);
  EXPECT_EQ(mid[3], 200u | 1u << 12);
  hw->ops.fill_tx_segment(hw, end, 300, false, true, d, 0x2000, 0);
  EXPECT_EQ(end[3], 300u);
  EXPECT_EQ(end[4], d[4]);
  EXPECT_EQ(end[5], d[5]);
  // Aggregates.
  hw->ops.aggregate_first(hw, d, 0x1234);
  EXPECT_EQ(d[3] & (3u << 29), 3u << 29);
  EXPECT_EQ(d[8] & 0xffff, 0x1234u);
  hw->ops.aggregate_middle(hw, d, 9);
  EXPECT_EQ(d[8] >> 18 & 0xff, 9u);
  hw->ops.aggregate_last(hw, d);
  EXPECT_EQ(d[3] & (3u << 29), 1u << 30);
  EXPECT_EQ(d[8] >> 18 & 0xff, 0u);
  hw->ops.aggregate_clear(hw, d);
  EXPECT_EQ(d[3] & (3u << 29), 0u);

  // Failure causes B, C, D, E and the two further underruns.
  uint32_t t[24] = {};
  // Several causes at once. Bits 16 and 17 are the two further underruns and each raises the
  // trigger level by one, from 8 to 10.
  t[15] = 8 | 1u << 16 | 1u << 17 | 1u << 18 | 1u << 19;
  t[23] = 1 | 1u << 17;
  hw->tx_trigger_max = 0x3f;
  hw->tx_trigger = 8;
  regs_.regs[0x0030] = 8 << 4;
  ar5416_tx_status ts{};
  ASSERT_EQ(hw->ops.read_tx_status(hw, t, &ts), 0);
  EXPECT_EQ(ts.status, 0x02 | 0x10 | 0x08);
  EXPECT_EQ(ts.flags, 0x04 | 0x10 | 0x08);
  EXPECT_EQ(reg(0x0030), 10u << 4) << "each further underrun raises the level";
  // Each status-1 bit alone: its flag, and whether it raises the level.
  struct s1_row {
    uint32_t s1, s9;
    uint8_t status, flags;
    bool raises;
  } s1_rows[] = {
      {1, 1, 0x20, 0, false},        {2, 1, 0x01, 0, false},        {8, 1, 0x02, 0, false},
      {4, 1, 0x04, 0, true},         {1 | 2 | 4 | 8, 1, 0x20, 0, false},
      {1u << 16, 1, 0, 0x10, true},  {1u << 17, 1, 0, 0x08, true},  {1u << 18, 1, 0, 0x04, false},
      {1u << 19, 1, 0x10, 0, false}, {0, 1 | 1u << 17, 0x08, 0, false},
  };
  // One bit at a time. The row with bits 0 to 3 together shows that a sent frame ignores the
  // underrun bit as well: its level stays at 8.
  for (const s1_row& r : s1_rows) {
    SCOPED_TRACE(r.s1);
    uint32_t one[24] = {};
    one[15] = r.s1;
    one[23] = r.s9;
    hw->tx_trigger = 8;
    regs_.regs[0x0030] = 8 << 4;
    ar5416_tx_status st{};
    ASSERT_EQ(hw->ops.read_tx_status(hw, one, &st), 0);
    EXPECT_EQ(st.status, r.status);
    EXPECT_EQ(st.flags, r.flags);
    EXPECT_EQ(reg(0x0030), (r.raises ? 9u : 8u) << 4);
  }

  // The AR9300's secondary status and its pad-delimiter workaround.
  hw->mac_version = 0x1c0;
  hw->intr_enable = 0;
  hw->caps |= (1u << 7);
  ar9300_attach_desc_ops(hw);
  regs_.regs[0x0080] = 0x00800000;
  regs_.regs[0x008c] = 1u << 29 | 1u << 26 | 1u << 23;
  regs_.regs[0x00c0] = 0x00800000;
  ASSERT_TRUE(hw->ops.read_interrupts(hw, &mask));
  EXPECT_EQ(mask, 1u << 22 | 1u << 19 | 1u << 29);
  uint32_t x[23] = {};
  // With this bit in the saved word the first frame of an aggregate must have at least 60
  // delimiters. 20 were set, so 40 are added at 4 bytes each, and the aggregate length grows from
  // 1000 to 1160.
  hw->ar9300_40d8 = 1u << 23;
  x[17] = 20u << 18;
  hw->ops.aggregate_first(hw, x, 1000);
  EXPECT_EQ(x[17] >> 18 & 0xff, 60u);
  EXPECT_EQ(x[17] & 0xffff, 1000u + 4 * 40);
  EXPECT_EQ(x[12] & (3u << 29), 3u << 29);
}

TEST_F(Ar5416Chip, QueueTimingFields) {
  ar5416_hw* hw = make(srev_new(0x80, 0));
  ASSERT_EQ(ar5416_hwq_setup(hw, 1, nullptr), 0);
  ar5416_hwq_desc d{};
  d.aifs = 256;
  d.cwmin = d.cwmax = ~0u;
  // The period has 24 bits, so 0x1234567 is cut to 0x234567, with the overflow limit 3 in the byte
  // above. The ready time is cut the same way and gets 0x1000000 as its enable bit.
  d.cbr_period = 0x1234567;
  d.cbr_overflow = 3;
  d.ready_time = 0x1abcdef;
  d.flags = 0x10 | 0x80;
  ASSERT_TRUE(ar5416_hwq_set_props(hw, 0, &d));
  ASSERT_TRUE(ar5416_hwq_reset(hw, 0));
  EXPECT_EQ(reg(0x1040) >> 20, 255u);
  EXPECT_EQ(reg(0x08c0), 3u << 24 | 0x234567u);
  EXPECT_EQ(reg(0x09c0), 0x800u | 0x101u);
  EXPECT_EQ(reg(0x0900), 0xabcdefu | 0x1000000u);
  EXPECT_EQ(reg(0x1100), 0x1102u | 0x200000u | 0x200u);
  // Without an overflow limit 0x100 is no longer set in 0x09c0; the other bits for the period
  // remain.
  d.cbr_overflow = 0;
  ASSERT_TRUE(ar5416_hwq_set_props(hw, 0, &d));
  ASSERT_TRUE(ar5416_hwq_reset(hw, 0));
  EXPECT_EQ(reg(0x09c0), 0x801u);
}

TEST_F(Ar5416Chip, GainTablesAndModeWriter) {
  static const uint32_t gain_cells[6][2] = {{0xa000, 0}, {0xa000, 1}, {0xa000, 2}, {0xa000, 3}, {0xa000, 4}, {0xa000, 5}};
  ar5416_ini_set set = older_set(0x80);
  // Six one-row arrays that differ in their address, so the chosen one is recognised by its
  // pointer. Receive and transmit share them, index for index.
  for (int i = 0; i < 6; ++i) set.rx_gains[i] = set.tx_gains[i] = {gain_cells[i], 1, 2};
  ar5416_ini_set set85 = set;
  set85.mac_version = 0xc0;
  const ar5416_ini_set sets[] = {set, set85};
  table_override<ar5416_ini_set> only(ar5416_ini_sets, sets);
  struct row {
    uint32_t mac, minor, rx_kind, tx_kind, pll;
    int rx, tx;
  };
  // On the AR9280 the receive kind counts from EEPROM minor version 17 on: kinds 1, 0 and 2 give
  // tables 0, 1 and 2, and version 16 gives 2 without looking. The transmit kind counts only from
  // 19 on. On the AR9285 there is no receive table (-1), and the transmit table depends on the
  // kind and on bit 0 of 0x7868.
  const row rows[] = {
      {0x80, 17, 1, 0, 0, 0, 1}, {0x80, 17, 0, 0, 0, 1, 1}, {0x80, 16, 1, 1, 0, 2, 1},
      {0x80, 19, 2, 1, 0, 2, 0}, {0x80, 18, 0, 1, 0, 1, 1}, {0xc0, 0, 0, 1, 0, -1, 2},
      {0xc0, 0, 0, 0, 1, -1, 1}, {0xc0, 0, 0, 1, 1, -1, 3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.mac << " " << r.minor << " " << r.rx_kind << " " << r.tx_kind);
    ar5416_hw* hw = make(srev_new(r.mac, 0));
    hw->mac_version = r.mac;
    hw->eeprom_ops = &layout_default;
    params()[14] = r.minor;
    params()[18] = r.rx_kind;
    params()[20] = r.tx_kind;
    regs_.regs[0x7868] = r.pll ? 9 : 8;
    ar5416_ini_gain_choose(hw);
    if (r.rx >= 0)
      EXPECT_EQ(hw->ini[ar5416_ini_rx_gain].cells, gain_cells[r.rx]);
    else
      EXPECT_EQ(hw->ini[ar5416_ini_rx_gain].cells, nullptr);
    EXPECT_EQ(hw->ini[ar5416_ini_tx_gain].cells, gain_cells[r.tx]);
    hw_.reset();
  }

  // The AR9271 per-mode writer: the column by mode, and only the low six
  // bits of 0xa208.
  static const uint32_t ani[] = {0x9850, 1, 2, 3, 4, 5, 0xa208, 0x41, 0x42, 0x43, 0x44, 0x45};
  ar5416_hw* hw = make(srev_new(0x140, 0));
  hw->ini[ar5416_ini_9271_mode_ani] = {ani, 2, 6};
  struct mode_row {
    uint32_t mode, value;
  };
  const mode_row modes[] = {{0x140, 1}, {0x10100, 1}, {0x20100, 2}, {0x40100, 2}, {0x20080, 3},
                            {0x40080, 3}, {0xc0, 4}, {0xa0, 4}, {0x10080, 4}};
  for (const mode_row& m : modes) {
    SCOPED_TRACE(m.mode);
    ar5416_channel c{};
    c.mode = m.mode;
    // Preset with the low six bits clear, so what they hold afterwards came from the array: 0x41
    // contributes 1 and the result is 0xffffffc1.
    regs_.regs[0xa208] = 0xffffffc0;
    ar5416_ini_write_mode_ani(hw, &c);
    EXPECT_EQ(reg(0x9850), m.value);
    EXPECT_EQ(reg(0xa208), 0xffffffc0u | (0x40 + m.value));
  }
  regs_.log.clear();
  ar5416_channel other{};
  other.mode = 0x4000;
  // A mode that matches no column must write nothing at all rather than fall back to one of them.
  ar5416_ini_write_mode_ani(hw, &other);
  EXPECT_TRUE(regs_.log.empty());
  // Every 64th write of a column pauses 1 us.
  std::vector<uint32_t> cells;
  for (uint32_t i = 0; i < 128; ++i) cells.insert(cells.end(), {0x9000 + 4 * i, i});
  const ar5416_ini_array big{cells.data(), 128, 2};
  uint32_t counter = 0;
  const uint64_t t0 = state().now_ns;
  ar5416_ini_write_column(hw, big, 1, &counter);
  EXPECT_EQ(counter, 128u);
  // 128 rows are two full groups of 64, hence two pauses of 1 us. The counter comes from the
  // caller, so several short arrays in a row add up to a pause too.
  EXPECT_EQ(state().now_ns - t0, 2000u);
}

TEST_F(Ar5416Reset, Ar9287Revision3Writes) {
  // Built with make() because attached() always uses revision 0, and these writes depend on
  // revision 3.
  ar5416_hw* hw = make(srev_new(0x180, 3), 0x2d);
  ASSERT_EQ(ar5416_hw_attach(hw), 0);
  dev_.channel_count = 1;
  dev_.channels[0] = {wlan_band_2ghz, 1, 2412, 0, 20, 0};
  hw->dev = &dev_;
  std::memcpy(hw->common.bssid, "\x02\xaa\xbb\xcc\xdd\x01", 6);
  hw->common.aid = 0xc005;
  regs_.regs[0x8358] = 1u << 31;
  regs_.log.clear();
  ASSERT_EQ(ar5416_hw_reset(hw, chan(hw, 0, 2412, 0xc0), nullptr, false), 0);
  EXPECT_EQ(reg(0xa200), 1u << 7);
  // Bit 10 is added first, then bit 31 is taken away and set again. The preset of bit 31 makes
  // this drop visible.
  EXPECT_EQ(regs_.writes_to(0x8358), (std::vector<uint64_t>{1u << 31 | 1u << 10, 1u << 10, 1u << 31 | 1u << 10}));
  EXPECT_EQ(reg(0x1030), 0x3abu);
  EXPECT_EQ(reg(0x1070), 0x420u);
  EXPECT_EQ(reg(0x10b0), 0xa5ebu);
  EXPECT_EQ(reg(0x8014), 0x16001d56u);
  EXPECT_EQ(reg(0x801c), 0x12e00074u);
  EXPECT_EQ(reg(0x8264), 1u << 29);
  EXPECT_EQ(regs_.writes_to(0x4024), (std::vector<uint64_t>{0xc0, 0xc4}));
  EXPECT_EQ(reg(0x8344) & (1u << 17), 1u << 17);
  // The BSSID 02:aa:bb:cc:dd:01 is written lowest byte first. Its last two bytes share 0x800c with
  // the association id, where 0xc005 is cut to 5.
  EXPECT_EQ(reg(0x8008), 0xccbbaa02u);
  EXPECT_EQ(reg(0x800c), 0x01ddu | 0x0005u << 16) << "the AID's low 14 bits";
}

TEST_F(Ar9300Eeprom, TemplatesParametersAndTheAr9485) {
  ar5416_hw* hw = make(srev_new(0x1c0, 0), 0x30);
  lay(0x3ff, {block(3, 4, {0x2a, 2, 0x20, 0x08})});
  ASSERT_EQ(ar5416_hw_attach(hw), 0);
  EXPECT_EQ(hw->eeprom[1], 4) << "the image of template 4";
  EXPECT_EQ(ar9300_eeprom_param(hw, 31), 1u);
  EXPECT_EQ(ar9300_eeprom_param(hw, 32), 0u);
  EXPECT_EQ(ar9300_eeprom_param(hw, 34), 1u);
  EXPECT_EQ(ar9300_eeprom_param(hw, 29), 0u);
  // Only the chains in the masks.
  hw->tx_chainmask = 0xf;
  ar5416_channel c{};
  c.frequency = 2412;
  c.flags = 0xc0;
  regs_.log.clear();
  ar9300_board_values_set(hw, &c);
  EXPECT_TRUE(regs_.writes_to(0xce18).empty());
  EXPECT_EQ(regs_.writes_to(0xbe18).size(), 2u);
  hw_.reset();

  // The AR9485: bias, antenna extension, tuning.
  hw = make(srev_new(0x240, 1), 0x32);
  // On the AR9485 the blocks start at 0xfff, not at 0x3ff as on the AR9300.
  lay(0xfff, {block(3, 0, {0x28, 3, 0xff, 0, 0x40})});
  ASSERT_EQ(ar5416_hw_attach(hw), 0);
  hw->eeprom[0x35 + 0x2a] = 0xa;
  hw->eeprom[0x7c] = 0xc5;
  regs_.regs[0x9e28] = 0x80ffffff;
  regs_.regs[0x16290] = 0;
  regs_.regs[0x16c44] = 0;
  ar9300_board_values_set(hw, &c);
  // The bias 0xa goes into one field from bit 12 here, not split over two registers as on the
  // AR9300.
  EXPECT_EQ(reg(0x16284), 0xa000u);
  EXPECT_EQ(reg(0x9e28), 0x80ffffffu | 9u << 25 | 1u << 24);
  EXPECT_EQ(reg(0x9fc0), 1u << 13);
  // The tuning byte 0xff is held to seven bits, 0x7f, and written to both fields.
  EXPECT_EQ(reg(0x16290), 0x7fu << 24 | 0x7fu << 17);
  EXPECT_EQ(reg(0x16c40), 1u);
  EXPECT_EQ(reg(0x16c44), 1u << 21);
}

TEST_F(Ar9300Eeprom, AtMostAHundredBlocks) {
  ar5416_hw* hw = make(srev_new(0x1c0, 0), 0x30);
  // A hundred empty blocks of an unknown code, six bytes each with header and checksum. They
  // change nothing but still count towards the limit, so the patch behind them is the 101st.
  std::vector<std::vector<uint8_t>> blocks(100, block(5, 0, {}));
  blocks.push_back(block(3, 0, {0x40, 1, 0x99}));
  lay(0x3ff, blocks);
  ASSERT_EQ(ar5416_hw_attach(hw), 0);
  EXPECT_EQ(hw->eeprom[0x40], 0) << "the 101st block is not read";
  hw_.reset();
  // One block fewer in front makes the patch the hundredth, and it is applied.
  blocks.erase(blocks.begin());
  hw = make(srev_new(0x1c0, 0), 0x30);
  lay(0x3ff, blocks);
  ASSERT_EQ(ar5416_hw_attach(hw), 0);
  EXPECT_EQ(hw->eeprom[0x40], 0x99) << "the 100th is";
}

TEST_F(Ar5416Driver, OpenWithPhyOperationsAndTheTimers) {
  // With PHY operations (recording ones here) the chip comes up on the
  // current channel; the AR9485's PLL check and the transmit watchdog
  // reset it when they must.
  ar5416_parts.phy_attach_ar9300 = fake_phy_9300;
  default_images images;
  table_override<const uint8_t*> defaults(ar9300_default_images, table<const uint8_t*>(images.pointers, 5));
  pci_ = std::make_unique<bench_function>(loc, 0x168c, 0x0032);
  model_ = std::make_unique<ath_chip>(pci_->regs, srev_new(0x240, 1));
  const std::vector<uint8_t> b = block(3, 0, {4, 2, 0xaa, 0xbb});
  for (size_t k = 0; k < b.size(); ++k) model_->set_eeprom_byte(uint32_t(0xfff - k), b[k]);
  ASSERT_EQ(pci_->probe(), 0);
  calls().clear();
  ASSERT_EQ(vesk::ndev_open_device(dev()->netdev), 0);
  // One write of the initial values means that open did exactly one full reset.
  EXPECT_EQ(std::count(calls().begin(), calls().end(), "write_ini"), 1);
  reg_device& r = pci_->regs;
  EXPECT_EQ(r.regs[0x80e0], 0xffffffffu) << "the BSSID mask";
  EXPECT_EQ(r.regs[0x80e4], 0xffffu);
  EXPECT_EQ(r.regs[0x00a0], 0x910004b5u) << "the open mask with the data queue's descriptor and end-of-list interrupts";
  EXPECT_FALSE(vesk::ndev_link_ok(dev()->netdev));

  // A channel change arms the hardware check; three bad PLL measurements
  // in a row reset the chip once, a good one in between restarts the count.
  ASSERT_EQ(dev()->op->config(dev(), wlan_changed_channel), 0);
  calls().clear();
  // Sets what the chip will measure, lets the check's interval pass and polls. Nothing happens on
  // its own in the bench: the driver's timers are looked at only when poll runs.
  auto check = [&](uint32_t measurement) {
    model_->pll_measurement = measurement;
    advance_ms(600);
    dev()->op->poll(dev());
  };
  check(0x40000);
  check(0x40000);
  // 0x40000 is a bad measurement and 0x100 a good one. Two bad ones, a good one and two more bad
  // ones stay without a reset, though four were bad in all; the next is the third in a row.
  check(0x100);
  check(0x40000);
  check(0x40000);
  EXPECT_EQ(std::count(calls().begin(), calls().end(), "write_ini"), 0);
  check(0x40000);
  EXPECT_EQ(std::count(calls().begin(), calls().end(), "write_ini"), 1);

  // A data queue with a frame and no completion for two watchdog periods
  // resets once; the reset's drain completes the frame as cancelled, and
  // with the queue empty the watchdog stays quiet.
  calls().clear();
  // A good measurement from here on, so a reset below can only come from the transmit watchdog.
  model_->pll_measurement = 0x100;
  vesk::iochunk* frame = vesk::iochunk_alloc(64);
  ASSERT_NE(frame, nullptr);
  std::memset(vesk::iochunk_put(frame, 30), 0x08, 30);
  const uint32_t bad_before = dev()->netdev->tx_stats.bad;
  ASSERT_EQ(dev()->op->transmit(dev(), vesk::borrowed_chunk(frame)), 0);
  advance_ms(1000);
  dev()->op->poll(dev());
  // The first period just notes that the frame is waiting; the second finds it still there.
  EXPECT_EQ(std::count(calls().begin(), calls().end(), "write_ini"), 0);
  advance_ms(1000);
  dev()->op->poll(dev());
  EXPECT_EQ(std::count(calls().begin(), calls().end(), "write_ini"), 1);
  EXPECT_EQ(dev()->netdev->tx_stats.good, 0u);
  EXPECT_EQ(dev()->netdev->tx_stats.bad, bad_before + 1);
  EXPECT_EQ(dev()->netdev->tx_stats.errors[0].code, -0x0b5f4095) << "cancelled, not sent";
  for (int i = 0; i < 3; ++i) {
    advance_ms(1000);
    dev()->op->poll(dev());
  }
  EXPECT_EQ(std::count(calls().begin(), calls().end(), "write_ini"), 1);
  vesk::ndev_close_device(dev()->netdev);
}

// ---- Receive and transmit paths ----

uint32_t error_count(const network_device* nd, int code) {
  for (const auto& e : nd->tx_stats.errors)
    if (e.code == code) return e.count;
  return 0;
}

// Plays the chip against an open driver. The helpers follow the descriptor chains through the
// addresses the driver put into registers and link words, fill in the status as the hardware
// would, raise a cause and poll once; the effects are then read from the device's counters, its
// last sequence number and the chains.
class Ar5416Paths : public Ar5416Driver {
 protected:
  static void ar9280_parts() {
    ar5416_parts.phy_attach_older = fake_phy_older;
    ar5416_parts.phy_attach_ar9280 = fake_phy_9280;
  }
  void open_ar9280() {
    ar9280_parts();
    ASSERT_EQ(probe(0x0029, srev_new(0x80, 0)), 0);
    ASSERT_EQ(vesk::ndev_open_device(dev()->netdev), 0);
  }
  // Addresses given to the chip are plain memory addresses here, so they can be turned back into
  // pointers. This depends on the heap being below 4 GiB.
  static uint32_t* at(uint64_t bus) { return reinterpret_cast<uint32_t*>(uintptr_t(bus)); }
  // The receive descriptors as the chip follows them: from `from` (the
  // receive descriptor register at first) through the link words.
  std::vector<uint32_t*> rx_chain(uint32_t* from = nullptr) {
    std::vector<uint32_t*> out;
    uint32_t* d = from ? from : at(pci_->regs.regs[0x000c]);
    // A link word of 0 ends the chain. The limit of 20 is above the sixteen expected, so a chain
    // that is too long or runs in a circle shows as a wrong size and does not loop for ever.
    while (d && out.size() < 20) {
      out.push_back(d);
      d = d[0] ? at(d[0]) : nullptr;
    }
    return out;
  }
  // The chip's receive: a data frame with this sequence field into the
  // descriptor's buffer, and the status words (status word n in
  // descriptor word 4 + n; word 8 bit 0 done, bit 1 good).
  static void receive(uint32_t* d, uint16_t seq, uint32_t rate, uint32_t s8 = 2, uint32_t length = 40,
                      bool more = false) {
    // The sequence field goes into bytes 22 and 23 of the frame, low byte first, and is how a test
    // recognises a delivered frame. The defaults describe a good frame of 40 bytes with signal
    // byte 0xd8.
    auto* buf = reinterpret_cast<uint8_t*>(uintptr_t(d[1]));
    std::memset(buf, 0, 40);
    buf[0] = 0x08;
    buf[22] = uint8_t(seq);
    buf[23] = uint8_t(seq >> 8);
    d[4] = rate << 24;
    d[5] = (length & 0xfff) | (more ? 1u << 12 : 0);
    d[8] = 0xd8u << 24;
    d[12] = 1 | s8;
  }
  // The MAC's cause (asynchronous cause bit 1), in the primary status
  // register and its read-and-clear copy; `s0` the queues of S0.
  void interrupt(uint32_t isr, uint32_t s0 = 0) {
    // The causes are set, the driver is polled once, and then they are cleared again, so that a
    // later poll for a timer does not find the same interrupt a second time.
    reg_device& r = pci_->regs;
    r.regs[0x4038] = 2;
    r.regs[0x0080] = r.regs[0x00c0] = isr;
    r.regs[0x00c4] = s0;
    dev()->op->poll(dev());
    r.regs[0x4038] = r.regs[0x0080] = r.regs[0x00c0] = r.regs[0x00c4] = 0;
  }
  void interrupt_rx() { interrupt(1); }
};

TEST_F(Ar5416Paths, ReceiveRingDropRulesAndLengths) {
  open_ar9280();
  std::vector<uint32_t*> ring = rx_chain();
  ASSERT_EQ(ring.size(), 16u) << "sixteen descriptors chained, the last one open";
  for (uint32_t* d : ring) {
    // The last 96 bytes of a 4096-byte page start at 0xfa0, so 0xf9f is the highest start allowed.
    EXPECT_LE(uintptr_t(d) & 0xfff, 0xf9fu) << "no descriptor in the last 96 bytes of a page";
    EXPECT_EQ(d[3], 1926u) << "the buffer size, no interrupt bit";
    EXPECT_EQ(d[12] & 1, 0u);
    EXPECT_EQ(uintptr_t(d[1]) % 32, 0u) << "buffers on cache lines";
  }
  for (size_t i = 1; i < ring.size(); ++i) {
    const uintptr_t step = uintptr_t(ring[i]) - uintptr_t(ring[i - 1]);
    EXPECT_TRUE(step == 96 || step == 192) << "consecutive slots, one skipped at most at a page end";
  }
  // Delivery is observed through the last sequence number the device recorded. Each case uses a
  // new one, so an unchanged value means that the frame was dropped.
  uint16_t& seen = dev()->last_rx_seq;
  struct rx_case {
    const char* what;
    uint32_t rate, s8, length;
    bool more, delivered;
  } cases[] = {
      {"good frame at 6 Mbit/s", 0x0b, 2, 40, false, true},
      {"CRC error", 0x0b, 1u << 2, 40, false, false},
      {"decryption error still goes up", 0x0b, 1u << 3, 40, false, true},
      {"MIC error still goes up", 0x0b, 1u << 5, 40, false, true},
      {"PHY error", 0x0b, 1u << 4 | 5u << 8, 40, false, false},
      {"empty", 0x0b, 2, 0, false, false},
      {"longer than the buffer", 0x0b, 2, 1927, false, false},
      {"as long as the buffer", 0x0b, 2, 1926, false, true},
      {"unknown rate code", 0x07, 2, 40, false, false},
      {"short-preamble CCK code", 0x1e, 2, 40, false, true},
  };
  // The chip's position in the ring: it fills descriptors in link order.
  uint32_t* cursor = ring.front();
  uint16_t seq = 0x100;
  for (const rx_case& c : cases) {
    seq = uint16_t(seq + 0x10);
    const uint16_t before = seen;
    uint32_t* d = cursor;
    receive(d, seq, c.rate, c.s8, c.length, c.more);
    // Read before the interrupt: the driver puts the descriptor at the end of the chain
    // afterwards, which resets its link word.
    cursor = at(d[0]);
    interrupt_rx();
    EXPECT_EQ(seen, c.delivered ? seq : before) << c.what;
    EXPECT_EQ(d[12] & 1, 0u) << c.what << ": the descriptor went back to the chip";
    const std::vector<uint32_t*> chain = rx_chain(cursor);
    EXPECT_EQ(chain.size(), 16u) << c.what;
    EXPECT_EQ(chain.back(), d) << c.what << ": recycled to the end";
  }

  // A descriptor the chip skipped (not done, the next one done): recycled
  // without delivery, and the next one goes up.
  uint32_t* skipped = cursor;
  // Only the second descriptor is marked done. Its being done proves that the chip has passed the
  // first, so both are recycled, in their old order.
  uint32_t* next = at(skipped[0]);
  receive(next, 0x555, 0x0b);
  cursor = at(next[0]);
  interrupt_rx();
  EXPECT_EQ(seen, 0x555);
  std::vector<uint32_t*> chain = rx_chain(cursor);
  ASSERT_EQ(chain.size(), 16u);
  EXPECT_EQ(chain[14], skipped);
  EXPECT_EQ(chain[15], next);
  // Nothing done: nothing moves.
  pci_->regs.log.clear();
  interrupt_rx();
  EXPECT_TRUE(pci_->regs.writes_to(0x0008).empty()) << "no descriptor handed back";
  // Close stops receive DMA and disables the PCU receive (0x8048 bits 5
  // and 25) with the receive filter cleared.
  pci_->regs.log.clear();
  // The order is checked too: the first write to the receive filter during close has to be the 0.
  vesk::ndev_close_device(dev()->netdev);
  const std::vector<uint64_t> dma = pci_->regs.writes_to(0x0058);
  EXPECT_NE(std::find(dma.begin(), dma.end(), 0x8100u), dma.end());
  const std::vector<uint64_t> cr = pci_->regs.writes_to(0x0008);
  EXPECT_NE(std::find(cr.begin(), cr.end(), 0x20u), cr.end());
  const std::vector<uint64_t> filter = pci_->regs.writes_to(0x803c);
  ASSERT_FALSE(filter.empty());
  EXPECT_EQ(filter.front(), 0u);
  const std::vector<uint64_t> pcu = pci_->regs.writes_to(0x8048);
  EXPECT_NE(std::find_if(pcu.begin(), pcu.end(), [](uint64_t v) { return (v & 0x2000020) == 0x2000020; }),
            pcu.end());
}

// The AR9280 and AR9285 cannot fetch a receive descriptor that starts in
// the last 96 bytes of a 4 KiB page: the block holds one slot more than the
// sixteen buffers need, the slot in the page end is passed over, and the
// chip is given a chain of sixteen that links past it. Each row places the
// block at a page offset and names the slot the driver must leave unused
// (the spare one after the sixteenth when none is in the page end); the
// AR9287 fetches across a page end, and its block is sixteen slots, every
// one used. The heap hands out blocks on 32 bytes; the driver asks for 16,
// so the rows with blocks on 16 bytes only are ones another heap may give.
TEST_F(Ar5416Paths, ReceiveDescriptorsInThePageEndArePassedOver) {
  constexpr uint64_t page = 0x40020000;
  constexpr size_t slot = 96;
  constexpr uint32_t none = 99;
  struct row {
    const char* what;
    uint32_t mac;
    uint16_t device;
    uint32_t offset;  // of the block in its page
    uint32_t slots;   // in the block
    uint32_t unused;  // the slot the chain must not hold
  } rows[] = {
      {"the block at a page start: nothing in a page end, the spare slot unused", 0x80, 0x29, 0x000, 17, 16},
      {"the sixteenth slot ends 96 bytes before the page end, the spare one lies in it", 0x80, 0x29, 0x9a0, 17, 16},
      {"the sixteenth slot starts 96 bytes before the page end and ends on it", 0x80, 0x29, 0xa00, 17, 15},
      {"the sixteenth slot crosses the page end by 32 bytes", 0x80, 0x29, 0xa20, 17, 15},
      {"the sixth ends 32 bytes before the page end, the seventh crosses it", 0x80, 0x29, 0xda0, 17, 6},
      {"the first slot ends on the page end", 0x80, 0x29, 0xfa0, 17, 0},
      {"on 16 bytes: the first slot ends 16 bytes before the page end, the second crosses", 0x80, 0x29, 0xf90, 17, 1},
      {"on 16 bytes: the first slot crosses the page end by 80 bytes", 0x80, 0x29, 0xff0, 17, 0},
      {"the AR9285: the eighth slot crosses the page end by 32 bytes", 0xc0, 0x2b, 0xd20, 17, 7},
      {"the AR9287: the sixteenth slot, across the page end, is used", 0x180, 0x2e, 0xa20, 16, none},
  };
  // For offset 0xa00 slot n starts at 2560 + 96n, so slot 15 starts at 4000, the beginning of the
  // last 96 bytes, and is left out; the seventeenth slot in the next page takes its place. At
  // 0x9a0 the sixteenth slot ends at 4000 and is used, and the spare one is the one in the page
  // end.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const uint64_t base = page + r.offset;
    {
      steered_heap steer;
      steer.place_next(base, r.slots * slot);
      ar9280_parts();
      ASSERT_EQ(probe(r.device, srev_new(r.mac, 0)), 0);
      ASSERT_FALSE(steer.placement_waiting()) << "the receive block is the first of its size";
      std::vector<uint8_t> scratch(slot);
      auto* unused = r.unused == none ? scratch.data() : reinterpret_cast<uint8_t*>(uintptr_t(base + r.unused * slot));
      // Marked between probe and open, so a write by open, by the two rounds of frames or by
      // recycling would be found afterwards. The AR9287 row leaves no slot out and marks a scratch
      // buffer in its stead.
      std::memset(unused, 0x5a, slot);
      ASSERT_EQ(vesk::ndev_open_device(dev()->netdev), 0);

      std::vector<uint32_t*> expected;
      for (uint32_t i = 0; i < r.slots; ++i)
        if (i != r.unused) expected.push_back(at(base + i * slot));
      const std::vector<uint32_t*> ring = rx_chain();
      EXPECT_EQ(ring, expected) << "sixteen slots in order, the one in the page end left out";

      // Two rounds of the ring: each frame goes up and its descriptor
      // goes to the end of the chain, which keeps sixteen.
      uint32_t* cursor = ring.empty() ? nullptr : ring.front();
      // Sequence numbers from 0x200 to 0x3f0 in steps of 0x10 are 32 frames, twice round the ring
      // of sixteen.
      for (uint16_t seq = 0x200; cursor && seq < 0x200 + 2 * 16 * 0x10; seq = uint16_t(seq + 0x10)) {
        uint32_t* d = cursor;
        receive(d, seq, 0x0b);
        cursor = at(d[0]);
        interrupt_rx();
        EXPECT_EQ(dev()->last_rx_seq, seq);
        const std::vector<uint32_t*> chain = rx_chain(cursor);
        EXPECT_EQ(chain.size(), 16u) << seq;
        EXPECT_EQ(chain.empty() ? nullptr : chain.back(), d) << seq;
      }
      std::vector<uint32_t*> held = rx_chain(cursor);
      // After the rounds the chain starts somewhere else, so the slots are compared as a sorted
      // set.
      std::sort(held.begin(), held.end());
      EXPECT_EQ(held, expected) << "the same sixteen slots after two rounds";
      EXPECT_EQ(size_t(std::count(unused, unused + slot, 0x5a)), slot) << "the slot left out is not written";

      vesk::ndev_close_device(dev()->netdev);
      pci_->remove();
      EXPECT_EQ(steer.placed_live(), 0u);
    }
    pci_.reset();
    model_.reset();
    expect_heap_back();
  }
}

// The receive descriptors and buffers are given to the chip by 32-bit
// addresses: a descriptor block the heap places across or above 4 GiB is
// given back and the device is not made; one ending on 4 GiB is used. A
// fresh buffer above 4 GiB for a refill is given back too: that frame is
// lost, its buffer goes back to the chip, and the next frame goes up.
TEST_F(Ar5416Paths, ReceiveMemoryOnlyBelowFourGigabytes) {
  constexpr uint64_t four_g = 0x100000000ull;
  // Seventeen slots of 96 bytes, the sixteen needed and the spare.
  constexpr size_t block = 17 * 96;
  struct row {
    const char* what;
    uint64_t address;
    bool taken;
  } rows[] = {
      {"the block ending on 4 GiB", four_g - block, true},
      {"the block straddling 4 GiB", four_g - 0x340, false},
      {"the block above 4 GiB", four_g + 0x10000, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    {
      steered_heap steer;
      // The block ending on 4 GiB is allowed here, unlike the transmit-status ring, because the
      // chip is given the start of each descriptor and never the end of the block. Its last slot
      // starts in a page end and is the one left out.
      steer.place_next(r.address, block);
      ar9280_parts();
      const int rc = probe(0x0029, srev_new(0x80, 0));
      EXPECT_FALSE(steer.placement_waiting()) << "the receive block is the first of its size";
      if (r.taken) {
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(vesk::ndev_open_device(dev()->netdev), 0);
        EXPECT_EQ(pci_->regs.regs[0x000c], r.address) << "the chain starts in the block";
        EXPECT_EQ(rx_chain().size(), 16u);
        vesk::ndev_close_device(dev()->netdev);
        pci_->remove();
      } else {
        EXPECT_EQ(positive(rc), 0x315f4089u) << "out of memory";
        EXPECT_EQ(pci_->func.priv, nullptr);
      }
      EXPECT_EQ(steer.placed_live(), 0u);
    }
    pci_.reset();
    model_.reset();
    expect_heap_back();
  }

  open_ar9280();
  uint32_t* d = rx_chain().front();
  const uint32_t buffer = d[1];
  const uint16_t before = dev()->last_rx_seq;
  {
    steered_heap steer;
    // No size is given, so the very next allocation is placed there, and nothing else may allocate
    // before the driver's refill.
    steer.place_next(four_g + 0x20000);  // the refill: the first allocation of the pass
    receive(d, 0x310, 0x0b);
    uint32_t* next = at(d[0]);
    interrupt_rx();
    EXPECT_FALSE(steer.placement_waiting());
    EXPECT_EQ(steer.placed_live(), 0u) << "the buffer above 4 GiB given back";
    EXPECT_EQ(dev()->last_rx_seq, before) << "no fresh buffer: the frame is lost";
    // The ring stays full at the price of one frame. Handing the frame up without a replacement
    // would have left this descriptor without a buffer.
    EXPECT_EQ(d[1], buffer) << "the old buffer back to the chip";
    EXPECT_EQ(rx_chain(next).back(), d);
    receive(next, 0x320, 0x0b);
    interrupt_rx();
    EXPECT_EQ(dev()->last_rx_seq, 0x320);
  }
  vesk::ndev_close_device(dev()->netdev);
}

TEST_F(Ar5416Paths, ReceiveStatusFields) {
  ar5416_hw hw{};
  hw.mac_version = 0x80;
  uint32_t d[24] = {};
  // The status starts at descriptor word 4, so st[8] is word 12, the one with the done bit.
  uint32_t* st = d + 4;
  st[0] = 0x0b112233;
  st[1] = 0x1000 | 40;
  st[2] = 0xdeadbeef;
  st[3] = 0x00000503;
  st[4] = 0xd8665544;
  st[8] = 1 | 2 | 1u << 8 | 0x15u << 9 | 1u << 6 | 1u << 16 | 1u << 17 | 1u << 30;
  ar5416_rx_status rs{};
  ASSERT_EQ(ar5416_rx_decode(&hw, d, &rs), 0);
  EXPECT_EQ(rs.rate, 0x0b);
  EXPECT_EQ(rs.length, 40);
  EXPECT_EQ(rs.more, 1);
  EXPECT_EQ(rs.tstamp, 0xdeadbeefu);
  EXPECT_EQ(rs.antenna, 5);
  // The signal is the top byte of st[4] read as a signed number: 0xd8 is 216 - 256 = -40.
  EXPECT_EQ(rs.rssi, -40);
  EXPECT_EQ(rs.key_index, 0x15);
  EXPECT_EQ(rs.in_aggregate, 1);
  EXPECT_EQ(rs.more_aggregate, 1);
  EXPECT_EQ(rs.flags, 0x04 | 0x08 | 0x10 | 0x40);
  EXPECT_EQ(rs.errors, 0);
  const uint8_t ctl[3] = {0x33, 0x22, 0x11}, ext[3] = {0x44, 0x55, 0x66};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rs.rssi_ctl[i], ctl[i]) << i;
    EXPECT_EQ(rs.rssi_ext[i], ext[i]) << i;
  }
  // Bit 18: no signal values, every one reads 0x80.
  st[8] |= 1u << 18;
  // Clears the key-valid bit. The index bits still hold 0x15 and must be ignored.
  st[8] &= ~(1u << 8);
  ASSERT_EQ(ar5416_rx_decode(&hw, d, &rs), 0);
  EXPECT_EQ(rs.key_index, 0xff) << "no key";
  EXPECT_EQ(rs.flags & 0x20, 0x20);
  EXPECT_EQ(uint8_t(rs.rssi), 0x80);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rs.rssi_ctl[i], 0x80);
    EXPECT_EQ(rs.rssi_ext[i], 0x80);
  }
  // The AR5416 of revision 0 has its rate code in status 3 bits 2-9.
  hw.mac_version = 0xc;
  ASSERT_EQ(ar5416_rx_decode(&hw, d, &rs), 0);
  EXPECT_EQ(rs.rate, 0x40);
  hw.mac_rev = 1;
  ASSERT_EQ(ar5416_rx_decode(&hw, d, &rs), 0);
  EXPECT_EQ(rs.rate, 0x0b);
  // Each error bit of status 8 alone on a frame that is not good: 0x01
  // CRC, 0x08 decryption, 0x02 PHY with its code, 0x10 MIC.
  struct error_row {
    uint32_t bits;
    uint8_t errors, phy_error;
  } errors[] = {{1u << 2, 0x01, 0}, {1u << 3, 0x08, 0}, {1u << 4 | 0x27u << 8, 0x02, 0x27}, {1u << 5, 0x10, 0}};
  // For a PHY error the code is in the bits from 8 up, which hold the key-valid bit and key index
  // of a good frame, so the error bits have to be looked at first.
  for (const error_row& e : errors) {
    st[8] = 1 | e.bits;
    rs = {};
    ASSERT_EQ(ar5416_rx_decode(&hw, d, &rs), 0);
    EXPECT_EQ(rs.errors, e.errors) << e.bits;
    EXPECT_EQ(rs.phy_error, e.phy_error) << e.bits;
  }
  st[8] &= ~1u;
  EXPECT_EQ(positive(ar5416_rx_decode(&hw, d, &rs)), e_inprogress);
}

TEST_F(Ar5416Paths, FrameDurations) {
  ar5416_hw hw{};
  ar5416_channel chan{};
  struct duration_case {
    uint32_t phy, kbps, length, chan_flags;
    bool short_preamble;
    uint32_t us;
  } cases[] = {
      {0x20, 11000, 104, 0, false, 8000 * 104 / 11000 + 202},  // 277
      {0x20, 2000, 104, 0, true, 416 + 106},
      {0x20, 1000, 104, 0, false, 832 + 202},
      {0x20, 5500, 1500, 0, true, 12000000 / 5500 + 106},  // 2181.8: truncated
      {0x40, 6000, 100, 0, false, 4 * 35 + 36},        // 822 bits over 24 a symbol
      {0x40, 54000, 1500, 0, false, 4 * 56 + 36},      // 12022 over 216
      {0x40, 6000, 100, 0x4000, false, 8 * 18 + 72},   // half rate: 48 a symbol
      {0x40, 6000, 100, 0x8000, false, 16 * 9 + 144},  // quarter rate: 96 a symbol
      {0x40, 0, 100, 0, false, 0},
      {0x10, 6000, 100, 0, false, 0},
  };
  // For phy 0x20 the time is 8000 x length / kbps, cut to whole microseconds, plus 202, or 106
  // with the short preamble. For 0x40 the bits are 22 + 8 x length, rounded up to whole symbols:
  // 822 over 24 gives 35 symbols of 4 us, and 36 on top makes 176. Rate 0 and an unknown phy give
  // 0.
  for (const duration_case& c : cases) {
    chan.flags = c.chan_flags;
    hw.current = &chan;
    EXPECT_EQ(ar5416_frame_duration(&hw, c.phy, c.kbps, c.length, c.short_preamble), c.us)
        << c.phy << " " << c.kbps << " " << c.length << " " << c.chan_flags;
  }
  hw.current = nullptr;
  EXPECT_EQ(ar5416_frame_duration(&hw, 0x40, 6000, 100, false), 176u) << "no channel: full rate";
}

// Every rate's hardware code in the series word, and the short-preamble
// codes of the three rates that have one.
TEST_F(Ar5416Paths, EveryRateItsCode) {
  open_ar9280();
  reg_device& r = pci_->regs;
  const uint16_t rates[12] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
  std::memcpy(dev()->rates, rates, sizeof(rates));
  dev()->rate_count = 12;
  struct row {
    uint8_t index;
    bool short_preamble;
    uint32_t code;
  } rows[] = {
      {0, false, 0x1b}, {1, false, 0x1a}, {2, false, 0x19},  {3, false, 0x18}, {4, false, 0x0b},
      {5, false, 0x0f}, {6, false, 0x0a}, {7, false, 0x0e},  {8, false, 0x09}, {9, false, 0x0d},
      {10, false, 0x08}, {11, false, 0x0c}, {1, true, 0x1e}, {2, true, 0x1d}, {3, true, 0x1c},
  };
  uint32_t* d = nullptr;
  // The short-preamble codes are the long ones with bit 2 set, 0x1a and 0x1e for instance. None of
  // the fifteen frames is completed, so they all stay in the queue; that still fits the sixteen
  // the driver can hold.
  for (const row& x : rows) {
    SCOPED_TRACE(rates[x.index]);
    if (x.short_preamble) dev()->phy_flags |= wlan_phy_short_preamble;
    else dev()->phy_flags &= static_cast<uint16_t>(~wlan_phy_short_preamble);
    dev()->rate = x.index;
    (void)dev()->op->config(dev(), wlan_changed_rate | wlan_changed_phy);
    vesk::iochunk* c = vesk::iochunk_alloc(128);
    ASSERT_NE(c, nullptr);
    std::memset(vesk::iochunk_put(c, 100), 0, 100);
    c->data[0] = 0x08;
    ASSERT_EQ(dev()->op->transmit(dev(), vesk::borrowed_chunk(c)), 0);
    // The first descriptor is in the queue's pointer register. Each later frame is chained behind
    // the one before, so it is found through the previous link word.
    d = d ? at(d[0]) : at(r.regs[0x0800]);
    ASSERT_NE(d, nullptr);
    // The same code in all four series bytes.
    EXPECT_EQ(d[5], x.code * 0x01010101u);
  }
}

TEST_F(Ar5416Paths, TransmitRateSeriesQueueAndExhaustion) {
  open_ar9280();
  reg_device& r = pci_->regs;
  // Short preamble, 2 Mbit/s on the 2.4 GHz channel.
  dev()->phy_flags |= wlan_phy_short_preamble;
  (void)dev()->op->config(dev(), wlan_changed_phy);
  const uint16_t rates[] = {10, 20, 55, 110};
  std::memcpy(dev()->rates, rates, sizeof(rates));
  dev()->rate_count = 4;
  dev()->rate = 1;
  (void)dev()->op->config(dev(), wlan_changed_rate);
  std::vector<vesk::iochunk*> chunks;
  for (int i = 0; i < 17; i++) {
    vesk::iochunk* c = vesk::iochunk_alloc(128);
    ASSERT_NE(c, nullptr);
    std::memset(vesk::iochunk_put(c, 100), 0, 100);
    // 0x80 in the first byte makes the second frame a beacon; 0x08 is a data frame.
    c->data[0] = i == 1 ? 0x80 : 0x08;
    chunks.push_back(c);
  }
  r.log.clear();
  ASSERT_EQ(dev()->op->transmit(dev(), vesk::borrowed_chunk(chunks[0])), 0);
  uint32_t* d = at(r.regs[0x0800]);
  ASSERT_NE(d, nullptr) << "the first frame's descriptor in queue 0's pointer";
  EXPECT_EQ(r.writes_to(0x0840), (std::vector<uint64_t>{1})) << "queue 0 started";
  EXPECT_EQ(d[0], 0u);
  EXPECT_EQ(d[1], uint32_t(uintptr_t(chunks[0]->data)));
  EXPECT_EQ(d[2] & 0xfff, 104u) << "length with the FCS";
  EXPECT_EQ(d[2] >> 16 & 0x3f, 63u) << "power";
  EXPECT_EQ(d[3] >> 20 & 0xf, 0u) << "a data frame";
  // Each of the high four digits is the number of tries of one series, 13, and 0x8000 asks for the
  // duration update.
  EXPECT_EQ(d[4], 0xdddd8000u) << "13 tries in each series, duration update";
  EXPECT_EQ(d[5], 0x1e1e1e1eu) << "the short-preamble code in all four";
  EXPECT_EQ(d[6], 522u | 522u << 16) << "8000 x 104 / 2000 + 106";
  EXPECT_EQ(d[7], 522u | 522u << 16);
  EXPECT_EQ(d[8] >> 26 & 3, 0u) << "open network: no key type";

  // The second is a beacon, chained behind the first.
  ASSERT_EQ(dev()->op->transmit(dev(), vesk::borrowed_chunk(chunks[1])), 0);
  uint32_t* d1 = at(d[0]);
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d1[3] >> 20 & 0xf, 3u) << "beacon";
  // 1 Mbit/s has no short-preamble code.
  dev()->rate = 0;
  (void)dev()->op->config(dev(), wlan_changed_rate);
  ASSERT_EQ(dev()->op->transmit(dev(), vesk::borrowed_chunk(chunks[2])), 0);
  uint32_t* d2 = at(d1[0]);
  EXPECT_EQ(d2[5], 0x1b1b1b1bu);
  // Bit 15 is a flag beside the duration, so it is masked off: 8000 x 104 / 1000 + 202 = 1034.
  EXPECT_EQ(d2[6] & 0x7fff, 832u + 202u);
  for (int i = 3; i < 16; i++) ASSERT_EQ(dev()->op->transmit(dev(), vesk::borrowed_chunk(chunks[i])), 0) << i;
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(chunks[16]))), 0x315f4089u)
      << "the seventeenth: out of memory";
  // A refused transmit leaves the chunk with the caller, who has to free it. An accepted one
  // belongs to the driver until it is completed.
  vesk::iochunk_free(chunks[16]);

  // The chip finishes the first frame (status 9 bit 0 done, status 1
  // bit 0 sent) and the second with an underrun (status 1 bit 2): one is
  // sent, the other fails with the I/O error; the third, not done, waits.
  network_device* nd = dev()->netdev;
  const uint32_t good = nd->tx_stats.good, bad = nd->tx_stats.bad;
  // The status starts at word 14, so status word 9 with the done bit is word 23.
  d[14 + 1] = 1 | 3u << 8;
  d[14 + 9] = 1;
  d1[14 + 1] = 4;
  d1[14 + 9] = 1;
  interrupt(0x40, 1);
  EXPECT_EQ(nd->tx_stats.good, good + 1);
  EXPECT_EQ(nd->tx_stats.bad, bad + 1);
  EXPECT_EQ(error_count(nd, -0x1d5f4098), 1u) << "underrun: the I/O error";
  // One freed record lets one more frame in; the second frame's record is
  // the chain's anchor until the next completion.
  vesk::iochunk* more[2];
  for (vesk::iochunk*& c : more) {
    c = vesk::iochunk_alloc(64);
    std::memset(vesk::iochunk_put(c, 30), 0x08, 30);
  }
  EXPECT_EQ(dev()->op->transmit(dev(), vesk::borrowed_chunk(more[0])), 0);
  EXPECT_NE(dev()->op->transmit(dev(), vesk::borrowed_chunk(more[1])), 0);
  vesk::iochunk_free(more[1]);
  // Close drains the fifteen unsent frames as cancelled, none as sent.
  const uint32_t cancelled = error_count(nd, -0x0b5f4095);
  vesk::ndev_close_device(nd);
  EXPECT_EQ(nd->tx_stats.good, good + 1);
  // Fourteen of the first sixteen frames were never completed, and the one accepted afterwards
  // makes fifteen.
  EXPECT_EQ(error_count(nd, -0x0b5f4095), cancelled + 15);
}

}  // namespace
