// The AR5416-family PHY operations of the three generations on a modelled
// register file: the slots each generation's attach fills, synthesiser
// words for tables of channels, RF banks, initial values, spur masks, the
// noise-immunity commands and the AR9300 baselines, noise-floor reads,
// delta slopes, the RF bus handshake and chain masks, and a reset onto a
// channel run end to end for each generation. Every expected register
// value is worked out from the family's register description by hand; the
// initial-value arrays are synthetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ar5416_model.h"
#include "ar5416_phy_model.h"
#include "drivers/wireless/ar5416_hw.h"
#include "net/net_fixture.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "ar5416_parts_restore.h"

namespace {

using namespace vesk;
using namespace vesk::test;

using wpair = std::pair<uint32_t, uint32_t>;

// Driver calls return 0 or a negated error code. Tests pass the return value through positive()
// and compare it with these two, so a success, which stays 0, cannot match either.
constexpr uint32_t e_inval = 0x1c5f4082, e_notsup = 0x3f5f4083;
uint32_t positive(int rc) { return uint32_t(-rc); }
// Builds a version word in the new format, whose low byte is 0xff. srev_new(0x1c0, 0) gives
// 0x1c00ff; ath_chip keeps the bits under 0xfffc0000, shifts them right by 12, gets 0x1c0 back and
// so answers at the AR9300's EEPROM status register. For 0x180 the same step gives 0x180, which is
// below the limit, and the older status register is used.
constexpr uint32_t srev_new(uint32_t mac, uint32_t rev) { return mac << 12 | rev << 8 | 0xff; }

// Channel modes (band, modulation and HT bits together).
constexpr uint32_t mode_b = 0xa0, mode_g = 0xc0, mode_a = 0x140, ht20_2g = 0x10080, ht40p_2g = 0x20080,
                   ht40m_2g = 0x40080, ht20_5g = 0x10100, ht40p_5g = 0x20100, ht40m_5g = 0x40100;
// These rate bits go in through the extra_flags argument of chan(), so they reach the entry's
// flags but not its mode. The mode still picks the array column, while the flags change the
// clock-dependent results such as the PLL word and the delta slope.
constexpr uint32_t half_rate = 0x4000, quarter_rate = 0x8000;

// ---- A synthetic EEPROM layout ----

std::map<uint32_t, uint32_t> params;
// The lists live at file scope because the layout's entries are plain functions and have no way to
// reach the fixture. SetUp empties them before each test, so a test states just the spurs it
// needs. The unit is the chip generation's own: before the AR9280 24150 stands for 2415.0 MHz, on
// the AR9280 1350 stands for 2300 + 135 = 2435 MHz.
std::vector<uint16_t> spurs_2g, spurs_5g;
// One transmit-power request as the driver made it. The layout stores the arguments and programs
// nothing, so a test can check both how often power was set and with what limits.
struct power_call {
  uint16_t reg_class;
  uint8_t reduction, twice_max, limit;
  bool test;
};
std::vector<power_call> power_calls;
int converter_calls = 0;

// An id that a test did not set reads as 0. The count() check comes first because operator[] on a
// map would insert the missing id, and a lookup would then alter the table that the test set up.
uint32_t layout_param(ar5416_hw*, uint32_t id) { return params.count(id) ? params[id] : 0; }
bool layout_load(ar5416_hw*) { return true; }
int layout_check(ar5416_hw*) { return 0; }
void layout_converter(ar5416_hw*, ar5416_channel*) { ++converter_calls; }
void layout_tx_power(ar5416_hw*, ar5416_channel*, uint16_t cls, uint8_t reduction, uint8_t twice_max, uint8_t limit,
                     bool test) {
  power_calls.push_back({cls, reduction, twice_max, limit, test});
}
// An index past the end of the list gives 0x8000, the value that ends the driver's scan. A test
// may also put 0x8000 into the list itself to show that entries behind it are not looked at.
uint16_t layout_spur(ar5416_hw*, uint32_t i, bool is_2ghz) {
  const std::vector<uint16_t>& s = is_2ghz ? spurs_2g : spurs_5g;
  return i < s.size() ? s[i] : 0x8000;
}
// The table for records that are built by hand. Its load entry is null, which is fine as long as
// attach is not run on the record; a test that goes through attach gets layout_attach instead,
// which differs in that one entry.
const ar5416_eeprom_ops layout = {layout_check, layout_param,     nullptr,         nullptr,    nullptr,
                                  nullptr,      layout_converter, layout_tx_power, layout_spur};
const ar5416_eeprom_ops layout_attach = {layout_check, layout_param,     layout_load,     nullptr,    nullptr,
                                         nullptr,      layout_converter, layout_tx_power, layout_spur};

// The calibration belongs elsewhere: a reset only needs its last step.
bool calib_initial_ok(ar5416_hw*, ar5416_channel*) { return true; }
// Stands in for the product's calibration attach and fills a single slot. That is enough for a
// reset to pass its calibration step and report success, so a failing reset test points at the PHY
// work and not at calibration.
void calib_attach(ar5416_hw* hw) { hw->priv_ops.calib_initial = calib_initial_ok; }

// ---- Synthetic initial-value arrays ----

// A column-per-mode array whose row r, column c holds base + r * 0x10 + c.
std::vector<uint32_t> mode_cells(std::initializer_list<uint32_t> regs, uint32_t columns, uint32_t base) {
  // The result is flat: each row is its register followed by columns - 1 values, so a row takes
  // exactly `columns` cells. Array users divide the size by the column count to get the rows, and
  // a mismatch between the two would shift every later register.
  std::vector<uint32_t> cells;
  uint32_t r = 0;
  for (uint32_t reg : regs) {
    cells.push_back(reg);
    // Column 0 is the register, so values start at column 1. The value names its own place: with
    // base 0x00400100, row 1 and column 4 hold 0x00400114. A wrong row or column in the driver
    // therefore shows up directly in the failed comparison.
    for (uint32_t c = 1; c < columns; ++c) cells.push_back(base + r * 0x10 + c);
    ++r;
  }
  return cells;
}

// Owns the cells that the ar5416_ini_set records point into. Each array has its own base value and
// nearly all have their own register, so a test can tell from the log which array was written and
// from which column. The object has to outlive every set built from it, and its vectors must not
// change size afterwards.
struct synthetic_arrays {
  // The base has bit 22 set, which lets the analog fix-up be seen when it clears that bit.
  // Register 0x7894 is in this array and in the common one, so the fix-up is checked on two
  // separate writes to it, 0x00400114 and 0x00400211 before the change.
  std::vector<uint32_t> modes = mode_cells({0x9850, 0x7894, 0x7820}, 6, 0x00400100);
  std::vector<uint32_t> common = mode_cells({0x9910, 0x7894}, 2, 0x00400200);
  std::vector<uint32_t> converter;
  std::vector<uint32_t> rx_gain = mode_cells({0xa000}, 6, 0x2000);
  std::vector<uint32_t> tx_gain = mode_cells({0xa004}, 6, 0x3000);
  std::vector<uint32_t> add_9271 = mode_cells({0xa008}, 6, 0x4000);
  std::vector<uint32_t> tx_high_9271 = mode_cells({0xa00c}, 6, 0x5000);
  std::vector<uint32_t> tx_normal_9271 = mode_cells({0xa010}, 6, 0x6000);
  std::vector<uint32_t> bb_rfgain = mode_cells({0xa014}, 3, 0x7000);
  std::vector<uint32_t> additional = mode_cells({0xa018}, 3, 0x8000);
  // Both CCK arrays write register 0xa01c, as one replaces the other when the channel changes. The
  // value tells which was used: 0x9001 comes from the normal array and 0x9101 from the channel-14
  // one.
  std::vector<uint32_t> cck_normal = mode_cells({0xa01c}, 2, 0x9000);
  std::vector<uint32_t> cck_japan = mode_cells({0xa01c}, 2, 0x9100);
  // RF banks: bank n's row r is register 0xb000 + 0x100 n + 4 r.
  std::vector<uint32_t> banks[7];
  // AR9300 stages: one row each, register 0xc000 + 0x10 stage + 4 block.
  std::vector<uint32_t> stages[12];
  std::vector<uint32_t> rx_gain_9300 = mode_cells({0xa100, 0xa104}, 2, 0x1100);
  std::vector<uint32_t> tx_gain_9300 = mode_cells({0xa108}, 5, 0x1200);
  std::vector<uint32_t> additional_9300 = mode_cells({0xa10c}, 3, 0x1300);

  synthetic_arrays() {
    // The converter table has 32 rows, from 0x9a00 to 0x9a7c, with value 0xa00 + r. Row 31 holds
    // 0xa1f, a value other than 0, so the early parts' rule of sending 0 for that row is visible.
    for (uint32_t r = 0; r < 32; ++r) {
      converter.push_back(0x9a00 + 4 * r);
      converter.push_back(0xa00 + r);
    }
    // Banks 0, 1, 2, 6 (plain), 6 with power control, 7; bank 3 and both bank 6
    // forms have a column per band.
    const uint32_t rows[7] = {2, 2, 2, 1, 33, 33, 3};
    // These column counts are repeated in older(), which turns the cells into arrays. The two
    // lists have to stay equal, or the row counts computed there would be wrong.
    const uint32_t columns[7] = {2, 2, 2, 3, 3, 3, 2};
    for (uint32_t n = 0; n < 7; ++n) {
      for (uint32_t r = 0; r < rows[n]; ++r) {
        // A bank takes up 0x100 of register space and has at most 33 rows of 4 bytes, up to offset
        // 0x80, so no two banks share a register. The register in the log thus gives the bank and
        // the row without doubt.
        banks[n].push_back(0xb000 + 0x100 * n + 4 * r);
        // Lane 0 all ones, lane 1 the row, lane 3 the column.
        for (uint32_t c = 1; c < columns[n]; ++c) banks[n].push_back((c == 2 ? 0x70000000 : 0x30000000) | r << 8 | 0xff);
      }
    }
    // The core stage has one value per row, the others one per mode.
    for (uint32_t s = 0; s < 12; ++s)
      stages[s] = mode_cells({0xc000 + 0x10 * (s % 3) + 4 * (s / 3)}, s % 3 == 1 ? 2 : 5, 0xd000 + 0x100 * s);
  }

  // Makes a view, not a copy: the array keeps a pointer to the vector's cells, with rows = cells /
  // columns. An empty vector or a later resize of it would leave the driver without usable data,
  // so sets are built once the constructor has filled everything.
  static ar5416_ini_array array(const std::vector<uint32_t>& cells, uint32_t columns) {
    return {cells.data(), uint32_t(cells.size() / columns), columns};
  }

  // Builds the set of a chip before the AR9300. The revision is stored as -1 and the tests use the
  // same set for revisions 0, 1 and 2 of a MAC, so differences between revisions come from the
  // driver's own rules and not from the data.
  ar5416_ini_set older(uint32_t mac) const {
    ar5416_ini_set s{};
    s.mac_version = mac;
    s.mac_revision = -1;
    s.arrays[ar5416_ini_modes] = array(modes, 6);
    s.arrays[ar5416_ini_common] = array(common, 2);
    s.arrays[ar5416_ini_converter] = array(converter, 2);
    s.arrays[ar5416_ini_bb_rfgain] = array(bb_rfgain, 3);
    s.arrays[ar5416_ini_additional_modes] = array(additional, 3);
    s.arrays[ar5416_ini_9271_additional_modes] = array(add_9271, 6);
    s.arrays[ar5416_ini_9271_tx_gain_high] = array(tx_high_9271, 6);
    s.arrays[ar5416_ini_9271_tx_gain_normal] = array(tx_normal_9271, 6);
    s.arrays[ar5416_ini_cck_normal] = array(cck_normal, 2);
    s.arrays[ar5416_ini_cck_japan] = array(cck_japan, 2);
    const ar5416_ini_slot bank_slots[7] = {ar5416_ini_bank0, ar5416_ini_bank1, ar5416_ini_bank2, ar5416_ini_bank3,
                                           ar5416_ini_bank6, ar5416_ini_bank6_tpc, ar5416_ini_bank7};
    const uint32_t columns[7] = {2, 2, 2, 3, 3, 3, 2};
    // MACs below 0x80 drive their radio through RF banks and get all seven arrays. The later ones
    // keep empty bank slots, which matches their missing phy_rf_alloc_banks entry.
    if (mac < 0x80)
      for (uint32_t n = 0; n < 7; ++n) s.arrays[bank_slots[n]] = array(banks[n], columns[n]);
    // The gain slots share one array each for receive and transmit. Whichever slot the driver
    // picks from the chip's gain type, the register values are the same, so the tests need not
    // depend on that choice.
    for (auto& g : s.rx_gains) g = array(rx_gain, 6);
    for (auto& g : s.tx_gains) g = array(tx_gain, 6);
    return s;
  }
  ar5416_ini_set ar9300(uint32_t mac) const {
    ar5416_ini_set s{};
    s.mac_version = mac;
    s.mac_revision = -1;
    // Fills the twelve stage slots in their enum order, block by block with three stages each. The
    // middle stage, i % 3 == 1, has one value for every mode and so two columns; the other two
    // carry a value for each of four modes. The constructor builds the cells with the same rule.
    for (uint32_t i = 0; i < 12; ++i) s.arrays[ar5416_ini_mac_pre + i] = array(stages[i], i % 3 == 1 ? 2 : 5);
    s.arrays[ar5416_ini_additional_modes] = array(additional_9300, 3);
    for (auto& g : s.rx_gains) g = array(rx_gain_9300, 2);
    for (auto& g : s.tx_gains) g = array(tx_gain_9300, 5);
    return s;
  }
};

// The common ground of the PHY tests: a register file that logs accesses, synthetic arrays in
// place of the product's tables, and one driver record. A test calls record() for a chip, chan()
// for a channel, presets registers with set(), calls a slot and then checks the stored values or
// the log. Registers and log survive a new record(), so tests that loop over chips clear them or
// preset what they compare.
class Ar5416Phy : public net_test::NetTest {
 protected:
  // Declared first: the product's attach entries come back after TearDown.
  ar5416_parts_restore parts_restore_;
  void SetUp() override {
    NetTest::SetUp();
    // The whole map is replaced, so ids that an earlier test added are gone too. Tests then add or
    // change single ids, and these stay in force until the end of that test, across each record()
    // it makes.
    params = {{8, 3}, {15, 7}, {16, 7}, {4, 0x0003}, {3, 0x7f12}, {2, 0x3456}};
    spurs_2g.clear();
    spurs_5g.clear();
    power_calls.clear();
    converter_calls = 0;
    // The PHY entries stay the product's own.
    ar5416_parts.calib_attach_older = calib_attach;
    ar5416_parts.calib_attach_ar9300 = calib_attach;
    ar5416_parts.layouts[ar5416_layout_default] = &layout_attach;
    ar5416_parts.layouts[ar5416_layout_9287] = &layout_attach;
    ar5416_parts.layouts[ar5416_layout_9285] = &layout_attach;
    // The sets are all in place before the table below is built from the vector's data pointer. A
    // push_back after that point could move the storage and leave the override pointing at freed
    // memory. Changing an element in place is fine, and one test does so.
    for (uint32_t mac : {0xcu, 0xdu, 0x40u, 0x80u, 0xc0u, 0x140u, 0x180u}) sets_.push_back(arrays_.older(mac));
    for (uint32_t mac : {0x1c0u, 0x240u}) sets_.push_back(arrays_.ar9300(mac));
    ini_.emplace(ar5416_ini_sets, table<ar5416_ini_set>(sets_.data(), sets_.size()));
    // Entries 0 and 1 are 2.4 GHz and entries 2 and 3 are 5 GHz, but chan() sets band and
    // frequency anew. What tests keep from here is the power of 17, which the driver passes on as
    // a doubled limit of 34.
    for (uint32_t i = 0; i < 4; ++i) wchan_[i] = {uint8_t(i < 2 ? wlan_band_2ghz : wlan_band_5ghz), 1, 2412, 0, 17, 0};
  }
  void TearDown() override {
    // Two checks are needed: a test may end without having made a record, and the chips from MAC
    // 0x80 on have no bank slots to call.
    if (hw_ && hw_->priv_ops.phy_rf_free_banks) hw_->priv_ops.phy_rf_free_banks(hw_.get());
  }

  // A record of this chip with its generation's tables, not attached: the
  // slots are called directly. Its initial-value arrays are the synthetic ones.
  ar5416_hw* record(uint32_t mac, uint16_t rev = 0) {
    // Each call drops the previous record. Pointers to the old one, and to its channels, are dead
    // from here on, which is why loops fetch hw and the channel again in each pass.
    hw_ = std::make_unique<ar5416_hw>();
    ar5416_hw_init(hw_.get(), regs_.region(), 0x29, nullptr);
    hw_->mac_version = mac;
    hw_->mac_rev = rev;
    // A bit admits the command of the same value. 0xeff leaves out 0x100, the MRC switch; 0xefd
    // leaves out 0x02 as well, the noise-immunity level; 0xfff leaves out nothing, and on the
    // AR9300 the refusal of 0x02 has to come from the command handler itself.
    hw_->ani_functions = mac < 0x80 ? 0xeff : mac < 0x1c0 ? 0xefd : 0xfff;
    // With this set, an analog register write is followed by a pause of 100 us. Tests measure it
    // on the fake clock, for example 300 us for three such writes.
    hw_->analog_pause = 1;
    hw_->regulatory.power_limit = 63;
    // The MAC version and revision are stored above because the slots filled here depend on the
    // generation. The layout follows after the dispatch, and the array choice comes last as it is
    // itself one of the slots.
    ar5416_generation_dispatch(hw_.get());
    hw_->eeprom_ops = &layout;
    // EXPECT is used because this function returns a value, and gtest's ASSERT macros can be used
    // only in functions returning void. A failed choice is reported, and the test goes on with the
    // record as it is.
    EXPECT_EQ(hw_->priv_ops.ini_choose(hw_.get()), 0);
    if (mac < 0x1c0) ar5416_cck_filter_choose(hw_.get());
    if (hw_->priv_ops.ini_gain_choose) hw_->priv_ops.ini_gain_choose(hw_.get());
    return hw_.get();
  }
  // A channel entry of this frequency and mode (the flags are the mode's bits).
  ar5416_channel* chan(uint32_t freq, uint32_t mode, uint32_t extra_flags = 0, uint32_t index = 0) {
    // The default index is 0, so repeated calls rewrite the same entry. A pointer kept from an
    // earlier call then sees the new frequency and mode. Tests that need two channels at once have
    // to pass different indices.
    ar5416_channel* c = &hw_->channels[index];
    wchan_[index].band = uint8_t(freq > 4000 ? wlan_band_5ghz : wlan_band_2ghz);
    wchan_[index].center_freq = uint16_t(freq);
    ar5416_channel_init(c, &wchan_[index]);
    // The driver's initialisation has derived its own mode from the wlan_channel. These three
    // lines replace it, so a test can ask for any mode, including one that has no array column,
    // and can add rate flags on top.
    c->frequency = uint16_t(freq);
    c->mode = mode;
    c->flags = mode | extra_flags;
    return c;
  }
  // Returns the logged writes to the given registers in the order they happened, with the value
  // cut to 32 bits. Order is part of what tests compare, so the result also shows sequences such
  // as switch on, fill, switch off. A register named twice in the list would be reported twice for
  // each write.
  std::vector<wpair> writes(const std::vector<uint32_t>& which, size_t from = 0) const {
    std::vector<wpair> out;
    for (size_t i = from; i < regs_.log.size(); ++i) {
      const reg_access& a = regs_.log[i];
      if (!a.write) continue;
      for (uint32_t r : which)
        if (a.reg == r) out.emplace_back(a.reg, uint32_t(a.value));
    }
    return out;
  }
  // Writes to registers in [first, last].
  std::vector<wpair> writes_in(uint32_t first, uint32_t last) const {
    // Like writes(), in log order, but for a range with both ends included. It suits blocks such
    // as the RF banks, where an unexpected extra register has to show up as well.
    std::vector<wpair> out;
    for (const reg_access& a : regs_.log)
      if (a.write && a.reg >= first && a.reg <= last) out.emplace_back(a.reg, uint32_t(a.value));
    return out;
  }
  // Reads the stored value directly, so neither hooks nor the log take part. A register that was
  // never stored gives 0 and is created by the lookup; a test for absence therefore uses written()
  // or count() and not this.
  uint32_t reg(uint32_t r) { return uint32_t(regs_.regs[r]); }
  // Stores without a log entry, so a preset value is not mistaken for a driver write. Tests often
  // preset the opposite of what they expect, which makes a missing write fail.
  void set(uint32_t r, uint32_t v) { regs_.regs[r] = v; }
  bool written(uint32_t r) const { return !regs_.writes_to(r).empty(); }

  // The order of these members matters. They are destroyed from the last to the first: the record
  // goes before the registers, and the table override ends before the sets it points at and the
  // arrays those point at.
  synthetic_arrays arrays_;
  std::vector<ar5416_ini_set> sets_;
  std::optional<table_override<ar5416_ini_set>> ini_;
  wlan_channel wchan_[4]{};
  console_install console_;
  reg_device regs_;
  std::unique_ptr<ar5416_hw> hw_;
};

// ---- Attach ----

TEST_F(Ar5416Phy, EachGenerationsAttachFillsItsSlots) {
  struct row {
    uint32_t mac;
    uint32_t nf0, nf3;
    int16_t limits[6];
    uint32_t pll_none;
    bool banks, tx_gain_init, restore_chains, baseline, comb;
  };
  // The first noise-floor register of each half is listed, and the checks below add the one for
  // chain 2, which sits 0x2000 higher: 0x9864 becomes 0xb864 and 0x9830 becomes 0xb830. The last
  // five flags say which optional slots stay null, as callers have to test those before use.
  const row rows[] = {
      {0x0c, 0x9864, 0x99bc, {-80, -100, -90, -90, -110, -100}, 0xeb, true, false, true, false, false},
      {0x40, 0x9864, 0x99bc, {-80, -100, -90, -90, -110, -100}, 0x1458, true, false, true, false, false},
      {0x80, 0x9864, 0x99bc, {-97, -127, -112, -102, -122, -112}, 0x142c, false, true, true, false, true},
      {0xc0, 0x9864, 0x99bc, {-108, -127, -118, -90, -110, -100}, 0x142c, false, true, true, false, true},
      {0x140, 0x9864, 0x99bc, {-116, -127, -118, -90, -110, -100}, 0x142c, false, true, true, false, true},
      {0x180, 0x9864, 0x99bc, {-110, -127, -120, -90, -110, -100}, 0x142c, false, true, true, false, true},
      {0x1c0, 0x9e1c, 0x9830, {-95, -125, -110, -100, -125, -115}, 0x142c, false, false, false, true, true},
      {0x240, 0x9e1c, 0x9830, {-95, -125, -110, -100, -125, -115}, 0x142c, false, false, false, true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mac);
    ar5416_hw* hw = record(r.mac);
    EXPECT_EQ(hw->nf_regs[0], r.nf0);
    EXPECT_EQ(hw->nf_regs[3], r.nf3);
    EXPECT_EQ(hw->nf_regs[2], r.mac < 0x1c0 ? 0xb864u : 0xbe1cu);
    EXPECT_EQ(hw->nf_regs[5], r.mac < 0x1c0 ? 0xb9bcu : 0xb830u);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(hw->nf_limits[i], r.limits[i]) << i;
    // A null channel is allowed and gives the PLL word used when no channel is chosen yet, without
    // any band or rate bits from a channel.
    EXPECT_EQ(hw->priv_ops.phy_pll_value(hw, nullptr), r.pll_none);
    EXPECT_EQ(hw->priv_ops.phy_rf_alloc_banks != nullptr, r.banks);
    EXPECT_EQ(hw->priv_ops.phy_rf_write_banks != nullptr, r.banks);
    EXPECT_EQ(hw->priv_ops.phy_tx_gain_init != nullptr, r.tx_gain_init);
    EXPECT_EQ(hw->priv_ops.phy_restore_chains != nullptr, r.restore_chains);
    EXPECT_EQ(hw->priv_ops.phy_ani_baseline != nullptr, r.baseline);
    EXPECT_EQ(hw->ops.phy_antenna_comb_get != nullptr, r.comb);
    // These eight slots must be filled for each chip in the table. Callers may rely on them,
    // unlike the optional ones compared above.
    for (auto slot : {hw->priv_ops.phy_rf_set_channel != nullptr, hw->priv_ops.phy_spur_mitigate != nullptr,
                      hw->priv_ops.phy_write_ini != nullptr, hw->priv_ops.phy_activate != nullptr,
                      hw->priv_ops.phy_ani_command != nullptr, hw->priv_ops.phy_read_noise_floor != nullptr,
                      hw->priv_ops.phy_spectral_scan != nullptr, hw->priv_ops.phy_set_antenna_diversity != nullptr})
      EXPECT_TRUE(slot);
  }
}

// ---- Synthesiser ----

TEST_F(Ar5416Phy, RfBankRadioSynthesiser) {
  struct row {
    const char* name;
    uint32_t mac, freq, mode;
    uint32_t word;  // 0x98dc; 0: refused
    bool filter;    // bit 4 of 0xa204
  };
  // In the notes, rev(n, w) is n with its low w bits in reverse order. For 2412 MHz, 176 is
  // 10110000 in binary and becomes 00001101, which is 13, so the word is 0x0d21. The channel byte
  // sits at bit 8, the reversed reference at bit 2, the band flag at bit 1, and 0x21 is set in
  // each accepted word.
  const row rows[] = {
      // (2412 - 2192) / 5 = 44, rev(176, 8) = 13.
      {"2412 MHz", 0x40, 2412, mode_g, 13 << 8 | 0x21, false},
      // 245 / 5 = 49, rev(196, 8) = 0x23.
      {"2437 MHz", 0x40, 2437, mode_g, 0x23 << 8 | 0x21, false},
      // Not 2192 + 5k: (2484 - 2224) / 5 = 52, rev(208, 8) = 11, band flag 1.
      {"2484 MHz on the second raster", 0x40, 2484, mode_b, 11 << 8 | 1 << 1 | 0x21, true},
      // The HT40 synthesiser sits 10 MHz above: 2447, k = 51, rev(204, 8) = 0x33.
      {"2437 MHz HT40 above", 0x40, 2437, ht40p_2g, 0x33 << 8 | 0x21, false},
      // 4 * 380 / 20 = 76, rev = 0x32; reference rev(1, 2) = 2.
      {"5180 MHz, a multiple of 20", 0x40, 5180, mode_a, 0x32 << 8 | 2 << 2 | 0x21, false},
      // 2 * 370 / 10 = 74, rev = 0x52; reference rev(2, 2) = 1 from MAC 0x40 on.
      {"5170 MHz on the AR9160", 0x40, 5170, mode_a, 0x52 << 8 | 1 << 2 | 0x21, false},
      {"5170 MHz on the AR5416", 0x0c, 5170, mode_a, 0x52 << 8 | 2 << 2 | 0x21, false},
      // Below 5120 a multiple of 20 is taken as a multiple of 10: 2 * 300 / 10 = 60, rev(60) = 60.
      {"5100 MHz", 0x40, 5100, mode_a, 0x3c << 8 | 1 << 2 | 0x21, false},
      // (5825 - 4800) / 5 = 205, rev = 0xb3.
      {"5825 MHz, a multiple of 5", 0x40, 5825, mode_a, 0xb3 << 8 | 2 << 2 | 0x21, false},
      // 4800 MHz is already on the 5 GHz raster: rev(0, 8) = 0.
      {"4800 MHz", 0x40, 4800, mode_a, 1 << 2 | 0x21, false},
      {"2413 MHz fits no raster", 0x40, 2413, mode_g, 0, false},
      // Below a raster's start no step reaches the frequency, whatever the remainder.
      {"2191 MHz is below both rasters", 0x40, 2191, mode_g, 0, false},
      {"2193 MHz is below the second raster", 0x40, 2193, mode_g, 0, false},
      // k = 4: rev(16, 8) = 8.
      {"2212 MHz", 0x40, 2212, mode_g, 0x08 << 8 | 0x21, false},
      {"5183 MHz fits no raster", 0x40, 5183, mode_a, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh record has no current channel. That makes the check after a refusal meaningful:
    // neither the synthesiser register nor hw->current may have changed when a frequency fits no
    // raster.
    ar5416_hw* hw = record(r.mac, 2);
    set(0x98dc, 0x55);
    set(0xa204, r.filter ? 0 : 0x10);
    ar5416_channel* c = chan(r.freq, r.mode);
    const int rc = hw->priv_ops.phy_rf_set_channel(hw, c);
    if (!r.word) {
      EXPECT_EQ(positive(rc), e_inval);
      EXPECT_EQ(reg(0x98dc), 0x55u);
      EXPECT_EQ(hw->current, nullptr);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(reg(0x98dc), r.word);
    // The channel-14 filter bit is preset to the opposite of the expected value and is compared
    // for 2.4 GHz rows alone, since the filter belongs to CCK in that band.
    if (r.freq < 3000) EXPECT_EQ(reg(0xa204) & 0x10, r.filter ? 0x10u : 0u);
    EXPECT_EQ(hw->current, c);
  }
}

TEST_F(Ar5416Phy, Ar9280GenerationSynthesiser) {
  struct row {
    const char* name;
    uint32_t mac, freq, mode;
    bool fractional_param;
    uint32_t word;  // 0x9874, with its old bits 30-31 (set beforehand) kept
    bool filter;
  };
  // Integer channels at 5 GHz split n: its low nine bits go to bit 17 and up, and bit 9 goes to
  // bit 10. For 5170 MHz n is 517 = 512 + 5, which gives 5 << 17 and 1024. For 5180 MHz n is 259
  // and fits the first field alone. The top two bits are the ones preset below.
  const row rows[] = {
      // 2437 * 65536 / 15 = 10647415 = 0xa27777, bits 28 and 29.
      {"2437 MHz", 0x80, 2437, mode_g, false, 0xf0a27777, false},
      {"2484 MHz sets the channel-14 filter", 0x80, 2484, mode_b, false, 0xf0a59999, true},
      {"2437 MHz HT40 above: 2447 MHz", 0x80, 2437, ht40p_2g, false, 0xf0a32222, false},
      // Reference 3, n = 3 * 5180 / 60 = 259.
      {"5180 MHz", 0x80, 5180, mode_a, false, 0xc0000000 | 259 << 17 | 3 << 26, false},
      // Reference 2, n = 6 * 5170 / 60 = 517: 5 << 17 | 512 << 1.
      {"5170 MHz", 0x80, 5170, mode_a, false, 0xc0000000 | 5 << 17 | 1024 | 2 << 26, false},
      // 5185 * 32768 / 15 = 11326805 = 0xacd555, bit 28.
      {"5185 MHz is fractional", 0x80, 5185, mode_a, false, 0xd0acd555, false},
      {"5180 MHz with the fractional parameter", 0x80, 5180, mode_a, true, 0xd0acaaaa, false},
      {"the AR9287 at 2437 MHz", 0x180, 2437, mode_g, false, 0xf0a27777, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_hw* hw = record(r.mac);
    params[23] = r.fractional_param;
    set(0x9874, 0xcfffffff);
    set(0xa204, r.filter ? 0 : 0x10);
    set(0x7868, 0x1);
    ar5416_channel* c = chan(r.freq, r.mode);
    ASSERT_EQ(hw->priv_ops.phy_rf_set_channel(hw, c), 0);
    EXPECT_EQ(reg(0x9874), r.word);
    EXPECT_EQ(hw->current, c);
    // Bit 28 without bit 29 marks a fractional word at 5 GHz, while the 2.4 GHz words carry both
    // bits. Register 0x7868 changes in the first case alone, from 0x1 to 0xf8000001, so its low
    // part must survive.
    const bool fractional = (r.word & 0x30000000) == 0x10000000;
    EXPECT_EQ(reg(0x7868), fractional ? 0xf8000001u : 0x1u);
    if (r.mac == 0x80 && r.freq < 3000) EXPECT_EQ(reg(0xa204) & 0x10, r.filter ? 0x10u : 0u);
  }
  // The AR9287 takes its CCK filter from an array instead of the filter bit.
  ar5416_hw* hw = record(0x180);
  set(0xa204, 0x10);
  // The filter bit in 0xa204 was set beforehand and has to stay set, although the channel moves to
  // 2484 MHz. This shows that the AR9287 path leaves that register alone and works through 0xa01c.
  ASSERT_EQ(hw->priv_ops.phy_rf_set_channel(hw, chan(2484, mode_b)), 0);
  EXPECT_EQ(reg(0xa01c), 0x9101u) << "the channel-14 array, column 1";
  EXPECT_EQ(reg(0xa204), 0x10u);
  ASSERT_EQ(hw->priv_ops.phy_rf_set_channel(hw, chan(2412, mode_g)), 0);
  EXPECT_EQ(reg(0xa01c), 0x9001u);
}

TEST_F(Ar5416Phy, Ar9300GenerationSynthesiser) {
  struct row {
    const char* name;
    uint32_t mac, freq, mode;
    uint32_t chansel_word;  // the second write to 0x16098
    uint32_t band;          // 0xa340
  };
  // The AR9485 form splits four times the frequency by 120: 9748 is 81 * 120 + 28, and 81 << 17 |
  // 30583 is 10647415. That equals 2437 * 65536 / 15 rounded down, so an AR9300 on the same
  // channel ends up with the same word.
  const row rows[] = {
      // 2412 * 65536 / 15 = 10538188, shifted left by 2.
      {"the AR9300 at 2412 MHz", 0x1c0, 2412, mode_g, 0xc2833330, 1u << 29},
      // (5180 * 32768 / 15) >> 1 = 5657941.
      {"the AR9300 at 5180 MHz", 0x1c0, 5180, mode_a, 0xc1595554, 0},
      // x = 9748: 81 << 17 | ((28 << 17) / 120 = 30583).
      {"the AR9485 at 2437 MHz", 0x240, 2437, mode_g, 0xc289dddc, 1u << 29},
      {"the AR9300 at 2437 MHz HT40 below: 2427 MHz", 0x1c0, 2437, ht40m_2g, uint32_t((2427 * 65536 / 15) << 2 | 0xc0000000), 1u << 29},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_hw* hw = record(r.mac);
    regs_.log.clear();
    set(0xa340, 0x12345678);
    ar5416_channel* c = chan(r.freq, r.mode);
    ASSERT_EQ(hw->priv_ops.phy_rf_set_channel(hw, c), 0);
    // The register was preset to 0x12345678 and must hold nothing but the band bit, so it is
    // written whole and not merged with its old value.
    EXPECT_EQ(reg(0xa340), r.band);
    EXPECT_EQ(reg(0x1608c) & 2, 2u);
    // The word goes out twice, first with bit 31 clear and then with it set. For 2412 MHz these
    // are 0x42833330 and 0xc2833330. The stored value alone would not show the first write, so the
    // log is compared.
    EXPECT_EQ(regs_.writes_to(0x16098), (std::vector<uint64_t>{(r.chansel_word & ~0xc0000000u) | 0x40000000, r.chansel_word}));
    EXPECT_EQ(hw->current, c);
  }
}

// ---- RF banks ----

TEST_F(Ar5416Phy, RfBanksTakeTheChannelsColumnsAndBiasValues) {
  ar5416_hw* hw = record(0x0c, 2);
  ASSERT_EQ(hw->priv_ops.phy_rf_alloc_banks(hw), 0);
  params[14] = 2;
  params[12] = 5;  // 2.4 GHz output bias at bit 197: 5 reversed is 5, data bits 196 and 198
  params[13] = 3;  // drive bias at bit 194: 3 reversed is 6, data bits 194 and 195
  params[10] = 1;  // 5 GHz at 203: 1 reversed is 4, data bit 204
  params[11] = 2;  // at 200: 2 reversed is 2, data bit 200 (199 and 201 cleared)
  ar5416_channel* c = chan(2412, mode_g);
  ASSERT_TRUE(hw->priv_ops.phy_rf_write_banks(hw, c, 2));
  std::vector<wpair> expected;
  // Rebuilds the writes of one bank from the same rule as the synthetic arrays. The order of the
  // calls below is the order in which the driver has to write the banks. Index 5 is bank 6 with
  // power control and index 6 is bank 7.
  auto bank = [&](uint32_t n, uint32_t rows, uint32_t column) {
    for (uint32_t r = 0; r < rows; ++r)
      expected.emplace_back(0xb000 + 0x100 * n + 4 * r, (column == 2 ? 0x70000000 : 0x30000000) | r << 8 | 0xff);
  };
  bank(0, 2, 1);
  bank(1, 2, 1);
  bank(2, 2, 1);
  bank(3, 1, 2);
  // Seven writes come before this bank, 2 + 2 + 2 + 1, so its word 24 is entry 31 of the list. The
  // field positions 197 and 194 count from 1 while the notes' data bits count from 0: the field at
  // 197 covers data bits 196 to 198, and 196 / 8 puts it into word 24.
  bank(5, 33, 2);
  // Data bits 193-198 are bits 1-6 of word 24, lane 0: 0xff & ~0x7e | 0x5c.
  expected[7 + 24].second = 0x700018dd;
  bank(6, 3, 1);
  EXPECT_EQ(writes_in(0xb000, 0xb6ff), expected) << "banks 0, 1, 2, 3, 6 with power control, 7";
  EXPECT_FALSE(written(0xb400)) << "the plain bank 6 is not the one written";

  // 5 GHz: the other column and the other bias bits.
  regs_.log.clear();
  // The 5 GHz fields cross a word boundary. The field at 200 covers data bits 199 to 201, of which
  // 199 is bit 7 of word 24 and the other two are the start of word 25. The field at 203 follows
  // on up to data bit 204. Word 24 thus loses bit 7, and the low five bits of word 25 become 0x11.
  ASSERT_TRUE(hw->priv_ops.phy_rf_write_banks(hw, chan(5180, mode_a), 1));
  EXPECT_EQ(reg(0xb500 + 4 * 24), 0x300018ffu & ~0x80u);
  EXPECT_EQ(reg(0xb500 + 4 * 25), (0x300019ffu & ~0x1fu) | 0x11);
  EXPECT_EQ(reg(0xb300), 0x300000ffu) << "bank 3 from column 1";

  // Without the bias revision the words are the array's.
  params[14] = 1;
  ASSERT_TRUE(hw->priv_ops.phy_rf_write_banks(hw, c, 2));
  EXPECT_EQ(reg(0xb500 + 4 * 24), 0x700018ffu);

  // The AR5416's synthesiser puts its band edge into bank 6 at data bit 181 of lane 3:
  // 2412-2421 MHz is 1 (bit 180, word 22 bit 28), above 2 (bit 181), below 0.
  struct edge {
    uint32_t freq, word22;
  };
  // The field takes bits 28 to 30 of word 22. The array holds 0x700016ff there, so 0x70 turns into
  // 0x10, 0x20 or 0x00 while the lower lanes keep 0x16ff. The old field must be cleared first, or
  // the ones from the array would remain.
  for (const edge& e : {edge{2412, 0x100016ff}, edge{2437, 0x200016ff}, edge{2407, 0x000016ff}}) {
    SCOPED_TRACE(e.freq);
    regs_.log.clear();
    ASSERT_EQ(hw->priv_ops.phy_rf_set_channel(hw, chan(e.freq, mode_g)), 0);
    EXPECT_EQ(reg(0xb500 + 4 * 22), e.word22);
    // A changed band edge sends all 33 words of bank 6 again, not just word 22, and the
    // synthesiser word may go out only after them. The last log entry proves that order.
    EXPECT_EQ(writes_in(0xb500, 0xb5ff).size(), 33u) << "bank 6 written whole";
    EXPECT_EQ(regs_.log.back().reg, 0x98dcu) << "then the synthesiser";
  }
  // The AR9160 has no band-edge field.
  ar5416_hw* ar9160 = record(0x40);
  ASSERT_EQ(ar9160->priv_ops.phy_rf_alloc_banks(ar9160), 0);
  regs_.log.clear();
  ASSERT_EQ(ar9160->priv_ops.phy_rf_set_channel(ar9160, chan(2412, mode_g)), 0);
  EXPECT_TRUE(writes_in(0xb000, 0xb6ff).empty());
}

TEST_F(Ar5416Phy, RfBankField) {
  // Word 0 starts as all ones and word 1 as zero. Bits that the field clears are then visible in
  // the first and bits that it sets in the second, and the other lanes show whether anything
  // outside the field was touched.
  uint32_t bank[4] = {0xffffffff, 0, 0, 0};
  // Bits 1-3 of the data: 6 reversed over 3 bits is 3.
  ar5416_rf_bank_field(bank, 6, 1, 0);
  EXPECT_EQ(bank[0], 0xfffffffbu);
  // Bits 7-9 straddle two words: 1 reversed is 4, data bit 8 is bit 0 of word 1, lane 2.
  ar5416_rf_bank_field(bank, 1, 7, 2);
  EXPECT_EQ(bank[0], 0xfffffffbu & ~0x00c00000u);
  EXPECT_EQ(bank[1], 0x00010000u);
}

TEST_F(Ar5416Phy, AttachRefusesAnRfBankChipWithoutBankArrays) {
  // The set is changed in place before the record is made, so the array choice in record() already
  // meets the empty bank 7. One missing bank is enough for the allocation to be refused.
  for (ar5416_ini_set& s : sets_)
    if (s.mac_version == 0x40) s.arrays[ar5416_ini_bank7] = {};
  ar5416_hw* hw = record(0x40);
  (void)console().take_output();
  EXPECT_EQ(positive(hw->priv_ops.phy_rf_alloc_banks(hw)), e_notsup);
  EXPECT_NE(console().take_output().find("no RF bank arrays for the AR9160"), std::string::npos);
  // Freeing has to be harmless after a failed allocation, because TearDown calls it once more on
  // the same record.
  hw->priv_ops.phy_rf_free_banks(hw);
  EXPECT_EQ(hw->rf_banks, nullptr);
}

// ---- Initial values ----

TEST_F(Ar5416Phy, WriteIniColumnsConverterAndAnalogRules) {
  struct row {
    uint32_t mode, modes_column, freq_column;
  };
  // The modes array is indexed by band and width: 1 and 2 are 5 GHz with 20 and 40 MHz, 3 and 4
  // are 2.4 GHz with 40 and 20 MHz. The frequency column knows the band alone, 1 for 5 GHz and 2
  // for 2.4 GHz. An HT40 channel at 2.4 GHz thus uses column 3 of one array and column 2 of the
  // other.
  const row rows[] = {{mode_a, 1, 1}, {ht20_5g, 1, 1}, {ht40p_5g, 2, 1}, {ht40m_5g, 2, 1}, {ht40p_2g, 3, 2},
                      {ht40m_2g, 3, 2}, {mode_g, 4, 2},  {mode_b, 4, 2},   {ht20_2g, 4, 2}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode);
    ar5416_hw* hw = record(0x40, 1);
    ASSERT_EQ(hw->priv_ops.phy_rf_alloc_banks(hw), 0);
    ASSERT_EQ(hw->priv_ops.phy_write_ini(hw, chan(r.freq_column == 1 ? 5180 : 2412, r.mode)), 0);
    EXPECT_EQ(reg(0x9850), 0x00400100u + r.modes_column);
    EXPECT_EQ(reg(0xa014), 0x7000u + r.freq_column) << "baseband RF gain";
    EXPECT_EQ(reg(0xb300), (r.freq_column == 2 ? 0x70000000u : 0x30000000u) | 0xff) << "bank 3";
    hw->priv_ops.phy_rf_free_banks(hw);
  }
  ar5416_hw* hw = record(0x40);
  // 0x80 is the 2.4 GHz band bit without any modulation or HT bit. No column fits it, and the call
  // has to say so and not fall back to some default column.
  EXPECT_EQ(positive(hw->priv_ops.phy_write_ini(hw, chan(2412, 0x80))), e_inval) << "a mode without a column";

  // The first AR5416 parts: the converter's row 31 goes out as 0; the
  // analog fix-up clears bit 22 of 0x7894; analog writes pause.
  hw = record(0x0c, 0);
  ASSERT_EQ(hw->priv_ops.phy_rf_alloc_banks(hw), 0);
  converter_calls = 0;
  power_calls.clear();
  hw->analog_top_fix = 1;
  hw->cur_rx_chainmask = 5;
  hw->cur_tx_chainmask = 5;
  regs_.log.clear();
  ar5416_channel* c = chan(2412, mode_g);
  // Taken right before the call, so the difference afterwards is the time spent inside it. The
  // check is a lower bound, as other steps may wait as well.
  const uint64_t before = state().now_ns;
  ASSERT_EQ(hw->priv_ops.phy_write_ini(hw, c), 0);
  // The converter table is framed by 0x9830, which is 1 while the rows are written and 0
  // afterwards. The first and the last two rows stand for the whole table here, and the last one
  // must be sent as 0 on this revision.
  const std::vector<wpair> around = writes({0x9800, 0x9830, 0x9a00, 0x9a78, 0x9a7c});
  EXPECT_EQ(around, (std::vector<wpair>{{0x9800, 7}, {0x9830, 1}, {0x9a00, 0xa00}, {0x9a78, 0xa1e}, {0x9a7c, 0}, {0x9830, 0}}));
  EXPECT_EQ(converter_calls, 1);
  EXPECT_EQ(regs_.writes_to(0x7894), (std::vector<uint64_t>{0x00000114, 0x00000211}))
      << "the modes value, then the common value, both without bit 22";
  // The three analog writes (0x7894 twice, 0x7820 once) pause 100 us each.
  EXPECT_GE(state().now_ns - before, 300'000u);
  EXPECT_FALSE(written(0xa22c)) << "not on revision 0";
  // Mask 5 uses chains 0 and 2 without chain 1, and this case needs 0x40 in 0xa268 around the mask
  // writes, once before the receive masks and once after the transmit mask. The log comparison
  // fixes that order.
  EXPECT_EQ(writes({0xa268, 0x99a4, 0xa39c, 0x832c}),
            (std::vector<wpair>{{0xa268, 0x40}, {0x99a4, 5}, {0xa39c, 5}, {0x832c, 5}, {0xa268, 0x40}}));
  EXPECT_EQ(reg(0x8048) & 0x02000020, 0x02000020u);
  ASSERT_EQ(power_calls.size(), 1u);
  // 34 is twice the channel's 17, and the limit of 63 is the regulatory value that record()
  // stores. The call must pass both on unchanged, without a reduction and not as a test run.
  EXPECT_EQ(power_calls[0].twice_max, 34);
  EXPECT_EQ(power_calls[0].limit, 63);
  EXPECT_EQ(power_calls[0].reduction, 0);
  EXPECT_FALSE(power_calls[0].test);
  EXPECT_EQ(power_calls[0].reg_class, 0xff | 2) << "2.4 GHz OFDM";
  EXPECT_EQ(reg(0xb000), 0x300000ffu) << "the banks written last";
  // 0xb608 is row 2 of the seventh bank, the last row of the last bank. Nothing may follow the
  // banks, so this also has to be the final entry of the log.
  EXPECT_EQ(regs_.log.back().reg, 0xb608u);

  // Revision 1 still zeroes the row; revision 2 keeps it. Both write 0x11 to 0xa22c.
  for (uint16_t rev : {1, 2}) {
    SCOPED_TRACE(rev);
    hw = record(0x0c, rev);
    regs_.log.clear();
    // These records leave analog_top_fix at 0, so 0x7894 keeps bit 22 in both writes. The fix-up
    // is thereby shown to follow that flag and not the chip version.
    ASSERT_EQ(hw->priv_ops.phy_write_ini(hw, chan(2412, mode_g)), 0);
    EXPECT_EQ(reg(0x9a7c), rev == 1 ? 0u : 0xa1fu);
    EXPECT_EQ(reg(0xa22c), 0x11u);
    EXPECT_EQ(regs_.writes_to(0x7894), (std::vector<uint64_t>{0x00400114, 0x00400211})) << "no fix-up";
  }
}

TEST_F(Ar5416Phy, WriteIniArraysByChip) {
  struct row {
    uint32_t mac, rev;
    bool rx_gain, tx_gain, add_9271, tx_9271;
    uint32_t r8344;  // from 0x02100001
    bool r99ec;
  };
  // Every 0x8344 value starts from 0x02100001. The AR9280 and AR9285 drop bit 20, the AR9287 drops
  // bits 20 and 25, and the others change nothing. The AR9160 clears bits 16 to 25 of 0x99ec,
  // which turns all ones into 0xfc00ffff.
  const row rows[] = {
      {0x0c, 2, false, false, false, false, 0x02100001, false},
      {0x40, 0, false, false, false, false, 0x02100001, true},
      {0x80, 0, true, true, false, false, 0x02000001, false},
      {0xc0, 0, false, true, false, false, 0x02000001, false},
      {0x140, 0, false, true, true, true, 0x02100001, false},
      {0x140, 1, false, true, false, true, 0x02100001, false},
      {0x180, 0, true, true, false, false, 0x00000001, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mac);
    SCOPED_TRACE(r.rev);
    // The registers outlive a record, so values from the row before would still be there. Both the
    // store and the log are emptied, since written() looks at the log and the comparisons look at
    // the store.
    regs_.regs.clear();
    regs_.log.clear();
    ar5416_hw* hw = record(r.mac, uint16_t(r.rev));
    if (hw->priv_ops.phy_rf_alloc_banks) ASSERT_EQ(hw->priv_ops.phy_rf_alloc_banks(hw), 0);
    set(0x8344, 0x02100001);
    set(0x99ec, 0xffffffff);
    params[20] = 1;
    ASSERT_EQ(hw->priv_ops.phy_write_ini(hw, chan(5180, ht40p_5g)), 0);
    EXPECT_EQ(written(0xa000), r.rx_gain);
    EXPECT_EQ(written(0xa004), r.tx_gain);
    if (r.tx_gain) EXPECT_EQ(reg(0xa004), 0x3002u) << "the modes column";
    EXPECT_EQ(written(0xa008), r.add_9271);
    EXPECT_EQ(written(0xa00c), r.tx_9271) << "the high-power table when parameter 20 is 1";
    EXPECT_FALSE(written(0xa010));
    EXPECT_EQ(reg(0x8344), r.r8344);
    EXPECT_EQ(reg(0x99ec), r.r99ec ? 0xfc00ffffu : 0xffffffffu);
    EXPECT_EQ(written(0xa018), false) << "no fast clock";
    if (hw->priv_ops.phy_rf_free_banks) hw->priv_ops.phy_rf_free_banks(hw);
  }
  // The additional-modes array on 5 GHz with the fast clock.
  ar5416_hw* hw = record(0x80);
  hw->caps |= ar5416_cap_fast_clock;
  ASSERT_EQ(hw->priv_ops.phy_write_ini(hw, chan(5180, ht40p_5g)), 0);
  // 0x8002 comes from column 2, the modes column of a 5 GHz HT40 channel. The band column would be
  // 1 here, so the additional array follows the mode and not the band.
  EXPECT_EQ(reg(0xa018), 0x8002u);
  // The register is taken out of the store so that its absence after the 2.4 GHz call proves that
  // nothing wrote it. reg() would not do for this check, as it creates the entry it reads.
  regs_.regs.erase(0xa018);
  ASSERT_EQ(hw->priv_ops.phy_write_ini(hw, chan(2412, mode_g)), 0);
  EXPECT_FALSE(regs_.regs.count(0xa018));
  // The AR9271's normal transmit gain.
  hw = record(0x140, 1);
  params[20] = 0;
  ASSERT_EQ(hw->priv_ops.phy_write_ini(hw, chan(2412, mode_g)), 0);
  EXPECT_EQ(reg(0xa010), 0x6004u);
}

TEST_F(Ar5416Phy, Ar9300WriteIniStagesGainsAndChains) {
  ar5416_hw* hw = record(0x1c0);
  hw->cur_rx_chainmask = 7;
  hw->cur_tx_chainmask = 7;
  hw->caps |= ar5416_cap_fast_clock | ar5416_cap_bit15;
  set(0x8344, 0x40);
  set(0xa204, 0x400);
  regs_.log.clear();
  ASSERT_EQ(hw->priv_ops.phy_write_ini(hw, chan(5180, ht40m_5g)), 0);
  // Each stage's SoC, MAC, baseband and radio block, with the modes column 2
  // (the core stage's single column 1).
  std::vector<wpair> stages;
  // The stages run across the blocks: all four blocks for the first stage, then all four for the
  // next. The first entry is the SoC's first stage, s = 9, with register 0xc00c and value 0xd902.
  // Its core stage, s = 10, is 0xc01c with 0xda01.
  const uint32_t order[4] = {9, 0, 3, 6};  // slot offsets of SoC, MAC, baseband, radio from ar5416_ini_mac_pre
  for (uint32_t stage = 0; stage < 3; ++stage)
    for (uint32_t block : order) {
      const uint32_t s = block + stage;
      stages.emplace_back(0xc000 + 0x10 * (s % 3) + 4 * (s / 3), 0xd000 + 0x100 * s + (stage == 1 ? 1 : 2));
    }
  EXPECT_EQ(writes_in(0xc000, 0xc0ff), stages);
  EXPECT_EQ(writes({0xa100, 0xa104, 0xa108, 0xa10c}),
            (std::vector<wpair>{{0xa100, 0x1101}, {0xa104, 0x1111}, {0xa108, 0x1202}, {0xa10c, 0x1302}}));
  // The old content, 0x40, is gone, so 0x8344 is written whole on this generation, where older
  // chips change single bits of it.
  EXPECT_EQ(reg(0x8344), 0x20008u);
  EXPECT_EQ(reg(0x8048), 0x02000020u);
  EXPECT_EQ(reg(0xa204), 0x3c4u) << "HT40 below; bit 10 cleared";
  // Both masks were asked for as 7, but capability bit 15 limits transmission to chains 0 and 1.
  // The receive masks are not affected.
  EXPECT_EQ(writes({0xa2a0, 0xa2c0, 0x832c}), (std::vector<wpair>{{0xa2a0, 7}, {0xa2c0, 7}, {0x832c, 3}}))
      << "two transmit chains of three on this board";
  EXPECT_EQ(power_calls.size(), 1u);
  EXPECT_EQ(positive(hw->priv_ops.phy_write_ini(hw, chan(5180, 0x100))), e_inval);

  // A two-column array has no mode column: column 1 serves every mode.
  const uint32_t cells[] = {0xc800, 0x77};
  // Column 4 does not exist in this array and reading it would run past the cells. The writer has
  // to notice the two columns and use column 1. The empty array below has a null pointer, so it
  // must be recognised by its row count before any cell is read.
  ar9300_ini_write_column(hw, {cells, 1, 2}, 4);
  EXPECT_EQ(reg(0xc800), 0x77u);
  ar9300_ini_write_column(hw, {nullptr, 0, 2}, 1);
}

TEST_F(Ar5416Phy, Ar9300ChainsAndRxBuffer) {
  struct row {
    uint8_t rx, tx;
    bool bit15;
    std::vector<wpair> expected;
  };
  // Receive masks 7 and 5 are written, the masks 6, 4 and 0 are not. A 5 adds the 0x40 write to
  // 0xa34c: for the receive mask it comes before the masks, for the transmit mask after them. With
  // capability bit 15 a transmit mask of 7 becomes 3.
  const std::vector<row> rows = {
      {7, 7, false, {{0xa2a0, 7}, {0xa2c0, 7}, {0x832c, 7}}},
      {5, 1, false, {{0xa34c, 0x40}, {0xa2a0, 5}, {0xa2c0, 5}, {0x832c, 1}}},
      {6, 5, false, {{0x832c, 5}, {0xa34c, 0x40}}},
      {4, 3, true, {{0x832c, 3}}},
      {0, 7, true, {{0x832c, 3}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(int(r.rx));
    ar5416_hw* hw = record(0x1c0);
    // Capability bit 15, which attach sets from EEPROM parameter 34.
    if (r.bit15) hw->caps |= 1u << 15;
    regs_.log.clear();
    ar9300_set_chains(hw, r.rx, r.tx);
    EXPECT_EQ(writes({0xa2a0, 0xa2c0, 0x832c, 0xa34c}), r.expected);
  }
  ar9300_set_rx_buffer_size(hw_.get(), 0x1234);
  // The size of 0x1234 loses bit 12 on its way into the register and arrives as 0x234, so callers
  // have to stay below 0x1000 to get the size they ask for.
  EXPECT_EQ(reg(0x0060), 0x234u);
}

// ---- Channel registers, RF mode, PLL, activation ----

TEST_F(Ar5416Phy, ChannelRegistersRfModeAndPll) {
  struct regs_row {
    uint32_t mac, mode, old, expected;
  };
  // The AR9285, MAC 0xc0, is the one row here that keeps bit 11 of the old value: 0xfff becomes
  // 0xbc0. The AR9160 and AR9280 rows lose it, as 0x800 turning into 0x3c4 shows.
  for (const regs_row& r : {regs_row{0x40, mode_g, 0xfff, 0x3c0}, regs_row{0x40, ht40p_2g, 0, 0x3d4},
                            regs_row{0x80, ht40m_5g, 0x800, 0x3c4}, regs_row{0xc0, ht20_2g, 0xfff, 0xbc0}}) {
    SCOPED_TRACE(r.mac);
    ar5416_hw* hw = record(r.mac);
    set(0x9804, r.old);
    set(0x8318, 5);
    set(0x0064, 0);
    set(0x006c, 0);
    hw->priv_ops.phy_set_channel_regs(hw, chan(2412, r.mode));
    EXPECT_EQ(reg(0x9804), r.expected);
    EXPECT_EQ(reg(0x8318), 0u);
    EXPECT_EQ(reg(0x0064), 0x190000u);
    EXPECT_EQ(reg(0x006c), 0xf0000u);
  }
  ar5416_hw* hw = record(0x1c0);
  set(0xa204, 0xc10);
  set(0x8318, 5);
  set(0x0064, 0);
  set(0x006c, 0);
  hw->priv_ops.phy_set_channel_regs(hw, chan(2412, ht40p_2g));
  EXPECT_EQ(reg(0xa204), 0xbd4u) << "kept bits stay, bit 10 goes";
  EXPECT_EQ(reg(0x8318), 0u);
  EXPECT_EQ(reg(0x0064), 0x190000u);
  EXPECT_EQ(reg(0x006c), 0xf0000u);

  struct mode_row {
    uint32_t mac, freq, mode, flags;
    bool fast;
    uint32_t expected, reg;
  };
  // Before the AR9280 the 2.4 GHz value is 6, from there on it is 4. Bit 8 and bit 2 together,
  // 0x104, appear just for 5 GHz with the fast clock; the same capability on a 2.4 GHz channel
  // changes nothing.
  const mode_row modes[] = {
      {0x40, 2412, mode_b, 0, false, 6, 0xa200},     {0x40, 2412, mode_g, 0, false, 6, 0xa200},
      {0x80, 2412, mode_g, 0, false, 4, 0xa200},     {0x80, 2412, ht40p_2g, 0, false, 4, 0xa200},
      {0x80, 5180, mode_a, 0, false, 0, 0xa200},     {0x80, 5180, mode_a, 0, true, 0x104, 0xa200},
      {0x1c0, 2412, ht20_2g, 0, true, 4, 0xa208},   {0x1c0, 5180, mode_a, 0, true, 0x104, 0xa208},
      {0x1c0, 5180, ht20_5g, 0, false, 0, 0xa208},
  };
  for (const mode_row& r : modes) {
    SCOPED_TRACE(r.mode);
    ar5416_hw* hw = record(r.mac);
    if (r.fast) hw->caps |= ar5416_cap_fast_clock;
    set(r.reg, 0xdead);
    hw->priv_ops.phy_set_rf_mode(hw, chan(r.freq, r.mode, r.flags));
    EXPECT_EQ(reg(r.reg), r.expected);
    // A null channel must leave the register as it is. The value checked after it is the one from
    // the call before.
    hw->priv_ops.phy_set_rf_mode(hw, nullptr);
    EXPECT_EQ(reg(r.reg), r.expected);
  }

  struct pll_row {
    uint32_t mac, freq, mode, flags;
    bool fast;
    uint32_t expected;
  };
  // A rate flag adds to the band's word. On the AR5416 half and quarter rate add 0x100 and 0x200,
  // on the later chips 0x4000 and 0x8000: 0x1458 becomes 0x9458 at quarter rate. On the AR9280 the
  // fast clock replaces the 5 GHz word 0x2850 by 0x142c.
  const pll_row plls[] = {
      {0x0c, 2412, mode_g, 0, false, 0xeb},           {0x0c, 5180, mode_a, 0, false, 0xea},
      {0x0c, 2412, mode_g, half_rate, false, 0x1eb},  {0x0c, 5180, mode_a, quarter_rate, false, 0x2ea},
      {0x40, 2412, mode_g, 0, false, 0x1458},         {0x40, 5180, mode_a, half_rate, false, 0x5450},
      {0x40, 2412, mode_g, quarter_rate, false, 0x9458},
      {0x80, 2412, mode_g, half_rate, false, 0x542c}, {0x80, 5180, mode_a, 0, false, 0x2850},
      {0x80, 5180, mode_a, 0, true, 0x142c},          {0x180, 5180, mode_a, quarter_rate, false, 0x9428},
      {0x180, 5180, mode_a, 0, false, 0x1428},
      {0x1c0, 5180, mode_a, 0, false, 0x142c},        {0x1c0, 2412, mode_g, quarter_rate, false, 0x942c},
      {0x240, 2412, mode_g, half_rate, false, 0x542c},
  };
  for (const pll_row& r : plls) {
    SCOPED_TRACE(r.mac);
    SCOPED_TRACE(r.expected);
    ar5416_hw* hw = record(r.mac);
    if (r.fast) hw->caps |= ar5416_cap_fast_clock;
    EXPECT_EQ(hw->priv_ops.phy_pll_value(hw, chan(r.freq, r.mode, r.flags)), r.expected);
  }
}

// The AR9300's 0xa204 by channel mode: 0x3d4 for HT40 above, 0x3c4 for
// HT40 below, 0x3c0 otherwise; bit 11 kept, bit 10 cleared.
TEST_F(Ar5416Phy, Ar9300ChannelModeBits) {
  ar5416_hw* hw = record(0x1c0);
  const std::pair<uint32_t, uint32_t> rows[] = {
      {mode_g, 0x3c0}, {ht20_2g, 0x3c0}, {ht40p_2g, 0x3d4}, {ht40m_5g, 0x3c4}};
  for (auto [mode, bits] : rows) {
    // The register is preset again for each mode, as the call changes it. 0xc00 has bits 10 and 11
    // set, so one value shows both that bit 11 survives and that bit 10 is cleared.
    regs_.regs[0xa204] = 0xc00;
    hw->priv_ops.phy_set_channel_regs(hw, chan(mode == ht40m_5g ? 5200 : 2437, mode));
    EXPECT_EQ(reg(0xa204), 0x800u | bits) << mode;
  }
}

TEST_F(Ar5416Phy, ActivationAndAntennaDiversity) {
  for (uint32_t mac : {0x40u, 0x1c0u}) {
    SCOPED_TRACE(mac);
    const bool new_gen = mac == 0x1c0;
    ar5416_hw* hw = record(mac);
    // The delay register gets 1000 with bits 14 and 15 set on top. The expected waits hold only if
    // those two bits are masked off before the division. CCK channels use another divisor, and
    // 4000 / 22 is rounded down to 181.
    const uint32_t delay_reg = new_gen ? 0xa254 : 0x9914, active = new_gen ? 0xa20c : 0x981c;
    set(delay_reg, 0xc000 | 1000);
    uint64_t t = state().now_ns;
    hw->priv_ops.phy_activate(hw, chan(2412, mode_g));
    EXPECT_EQ(reg(active), 1u);
    EXPECT_EQ(state().now_ns - t, 200'000u) << "1000 / 10 + 100 us";
    t = state().now_ns;
    hw->priv_ops.phy_activate(hw, chan(2412, mode_b));
    EXPECT_EQ(state().now_ns - t, 281'000u) << "4 * 1000 / 22 + 100 us for CCK";
    hw->priv_ops.phy_deactivate(hw);
    EXPECT_EQ(reg(active), 0u);
    const uint32_t div = new_gen ? 0x9fc0 : 0xa208;
    set(div, 0x1);
    hw->priv_ops.phy_set_antenna_diversity(hw, true);
    EXPECT_EQ(reg(div), 0x2001u);
    hw->priv_ops.phy_set_antenna_diversity(hw, false);
    EXPECT_EQ(reg(div), 0x1u);
  }
}

TEST_F(Ar5416Phy, RfBusClaimAndItsBoundedWait) {
  for (bool new_gen : {false, true}) {
    SCOPED_TRACE(new_gen);
    ar5416_hw* hw = record(new_gen ? 0x1c0 : 0x180);
    // The handshake model lives for one pass. Its destructor takes the grant hook away again, so
    // the next generation's pass starts without a leftover hook at the other register.
    ath_rf_bus bus(regs_, new_gen);
    const uint32_t request = new_gen ? 0xa23c : 0x997c;
    EXPECT_TRUE(hw->priv_ops.phy_rf_bus_claim(hw));
    EXPECT_EQ(reg(request), 1u);
    // Released once the synthesiser settled: the activation delay of the current channel.
    set(new_gen ? 0xa254 : 0x9914, 500);
    // The release waits for the current channel's settling time, so one has to be set. With 500 in
    // the delay register the wait is 500 / 10 + 100 = 150 us, after the request bit has been
    // dropped.
    hw->current = chan(2412, mode_g);
    uint64_t t = state().now_ns;
    hw->priv_ops.phy_rf_bus_release(hw);
    EXPECT_EQ(reg(request), 0u);
    EXPECT_EQ(state().now_ns - t, 150'000u);

    // The grant now reads 0 for good. The claim has to give up and return false, and the clock
    // shows that it both waited for about 100 ms and stopped there, so a stuck baseband cannot
    // hang the driver.
    bus.never_grants = true;
    t = state().now_ns;
    EXPECT_FALSE(hw->priv_ops.phy_rf_bus_claim(hw));
    const uint64_t waited = state().now_ns - t;
    EXPECT_GE(waited, 99'000'000u);
    EXPECT_LE(waited, 101'000'000u) << "at most 100 ms";
  }
}

// ---- Delta slope ----

TEST_F(Ar5416Phy, DeltaSlopeMantissaAndExponent) {
  struct row {
    uint32_t freq, mode, flags;
    uint32_t slope, half_gi;  // mantissa << 17 | exponent << 13; mantissa << 4 | exponent
  };
  // With t as the number of the top set bit, the mantissa is the value rounded to t - 14 fewer
  // bits and the exponent is 22 - t. For 2412 MHz t is 19, so five bits go and the exponent is 3;
  // for 80971 t is 16, two bits go and the exponent is 6. The second result is the same sum on
  // nine tenths of the value.
  const row rows[] = {
      // 0x64000000 / 2412 = 695572: top bit 19, mantissa (695572 + 16) >> 5 = 21737, exponent 3;
      // 9/10 of it 626014: 19563, 3.
      {2412, mode_g, 0, 21737u << 17 | 3 << 13, 19563u << 4 | 3},
      // Quarter rate at 5180: 80971 -> 20243, 6; 72873 -> 18218, 6.
      {5180, mode_a, quarter_rate, 20243u << 17 | 6 << 13, 18218u << 4 | 6},
      // Half rate, HT40 above 2437: 0x32000000 / 2447 = 342811 -> 21426, 4; 308529 -> 19283, 4.
      {2437, ht40p_2g, half_rate, 21426u << 17 | 4 << 13, 19283u << 4 | 4},
  };
  for (uint32_t mac : {0x80u, 0x1c0u}) {
    for (const row& r : rows) {
      SCOPED_TRACE(r.freq);
      ar5416_hw* hw = record(mac);
      // Both registers hold other fields. The slope leaves the low 13 bits alone and the short
      // guard interval result uses the low 19, so the preset ones outside these fields have to
      // come back unchanged.
      const uint32_t slope_reg = mac == 0x1c0 ? 0x9808 : 0x9814, gi_reg = mac == 0x1c0 ? 0x9c14 : 0x99d0;
      set(slope_reg, 0x1fff);
      set(gi_reg, 0xfff80000);
      hw->priv_ops.phy_set_delta_slope(hw, chan(r.freq, r.mode, r.flags));
      EXPECT_EQ(reg(slope_reg), r.slope | 0x1fff);
      EXPECT_EQ(reg(gi_reg), r.half_gi | 0xfff80000);
    }
  }
}

// ---- Spur mitigation ----

// The spur-mask registers in the order they are written.
const uint32_t mask_regs[] = {0x9980, 0x9998, 0x9984, 0x999c, 0xa3b0, 0x99d4, 0xa3b4, 0x99d8,
                              0x9900, 0xa3a0, 0x9904, 0xa3a4, 0x9908, 0xa3a8, 0x990c, 0xa3ac,
                              0x9988, 0xa3b8, 0x998c, 0xa3bc, 0x9990, 0xa3c0, 0x9994, 0xa3c4};

// Lists all 24 mask registers in write order, with 0 for those not named. A comparison with it
// therefore requires that the driver writes each of them for a taken spur, which also clears what
// an earlier channel left.
std::vector<wpair> masks(std::map<uint32_t, uint32_t> nonzero) {
  std::vector<wpair> out;
  for (uint32_t r : mask_regs) out.emplace_back(r, nonzero.count(r) ? nonzero[r] : 0);
  return out;
}

TEST_F(Ar5416Phy, SpurMitigationBeforeTheAr9280) {
  struct row {
    const char* name;
    uint32_t freq, mode;
    uint16_t spur;
    // The expected word is 0x40000000, the frequency step in ten bits from bit 20, and the phase
    // step in the low 20 bits. For b = 30 this is 139 << 20 | 0x26666, so 0x48b26666. Negative
    // steps are cut to their field width: -232 becomes 0x318 and -262144 becomes 0xc0000, which
    // gives 0x718c0000.
    uint32_t timing11;  // 0: no spur taken
    std::map<uint32_t, uint32_t> masks;
  };
  const std::vector<row> rows = {
      // b = 30: (30 * 2048 / 440) = 139, 30 * 2^19 / 100 = 157286; p = 960:
      // pilots 900 and 1000 (group 3, bins 8 and 9), marks on positive bins 9 and 10.
      {"3 MHz above 2412", 2412, mode_g, 24150, 0x48b26666,
       {{0xa3b0, 0x300}, {0x99d4, 0x300}, {0x9988, 0x50000}, {0xa3b8, 0x50000}}},
      // b = -50: -232 and -262144; p = -1600: pilot -1600 (group 2 bin 14); mark on negative bin 16,
      // which that register carries twice.
      {"5 MHz below 2412", 2412, mode_g, 24070, 0x718c0000,
       {{0x9984, 0x4000}, {0x999c, 0x4000}, {0x9908, 0x50000000}, {0xa3a8, 0x50000000}}},
      // b = 94 at 5 GHz: 481 and 492830; p = 3008: pilots 3000 and 3100, mark on positive bin 30.
      {"9.4 MHz above 5180", 5180, mode_a, 51894, 0x5e17851e,
       {{0xa3b0, 1u << 29}, {0x99d4, 1u << 29}, {0xa3b4, 1}, {0x99d8, 1}, {0x998c, 1u << 28}, {0xa3bc, 1u << 28}}},
      // b = 4: 18 and 20971; p = 128: pilots 100 and 200, marks on positive bins 1 and 2
      // (200 is 72 away, just inside 74).
      {"0.4 MHz above 2412", 2412, mode_g, 24124, 0x412051eb,
       {{0xa3b0, 3}, {0x99d4, 3}, {0x9988, 5}, {0xa3b8, 5}}},
      {"10 MHz away is out of reach", 2412, mode_g, 24220, 0, {}},
      {"9.5 MHz away is out of reach", 5180, mode_a, 51895, 0, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_hw* hw = record(0x40);
    (r.freq < 3000 ? spurs_2g : spurs_5g) = {r.spur};
    set(0x9920, 0x0fffffff);
    regs_.log.clear();
    hw->priv_ops.phy_spur_mitigate(hw, chan(r.freq, r.mode));
    if (!r.timing11) {
      // A spur out of reach must cause no write at all. Reads are allowed, which is why the log is
      // searched for writes and not just tested for being empty.
      EXPECT_TRUE(regs_.log.empty() || std::none_of(regs_.log.begin(), regs_.log.end(), [](const reg_access& a) { return a.write; }));
      continue;
    }
    EXPECT_EQ(reg(0x9920), 0xffffffffu);
    EXPECT_EQ(reg(0x994c), 0x3ffff28u);
    EXPECT_EQ(reg(0x99a0), r.timing11);
    EXPECT_EQ(writes(std::vector<uint32_t>(std::begin(mask_regs), std::end(mask_regs))), masks(r.masks));
  }
  // The first spur in reach is the one taken; 0x8000 ends the list.
  ar5416_hw* hw = record(0x40);
  // The first entry is far out of reach and is skipped, not taken as an end. The second is taken,
  // and the third, although also in reach, no longer counts. The expected word is the one for b =
  // 30.
  spurs_2g = {20000, 24150, 24070};
  hw->priv_ops.phy_spur_mitigate(hw, chan(2412, mode_g));
  EXPECT_EQ(reg(0x99a0), 0x48b26666u);
  regs_.regs.clear();
  spurs_2g = {0x8000, 24150};
  hw->priv_ops.phy_spur_mitigate(hw, chan(2412, mode_g));
  EXPECT_FALSE(regs_.regs.count(0x99a0));
}

TEST_F(Ar5416Phy, Ar9280SpurMitigation) {
  struct row {
    const char* name;
    uint32_t freq, mode;
    uint16_t spur;
    uint32_t timing11, sfcorr_ext;
    std::map<uint32_t, uint32_t> masks;
  };
  // The step is 10 bits wide here too: -93 becomes 0x3a3 and the phase -314572 becomes 0xb3334,
  // which gives 0x7a3b3334. Bit 28 of 0x99c0 marks the spur as seen from the lower half of an HT40
  // channel; for HT20 the register is 0.
  const std::vector<row> rows = {
      // Synthesiser 2447, spur 1350 / 10 + 2300 = 2435: b = -12, seen as -2 from the lower half:
      // -2 * 2048 / 44 = -93, phase -12 * 2^18 / 10 = -314572; p = -3840: pilots -3900 and -3800
      // (group 1 bins 21, 22); marks on negative bins 39 and 38, and 0x9904 has a field for
      // 39 only (its field after bin 37 is bin 48's).
      {"12 MHz below an HT40 channel", 2437, ht40p_2g, 1350, 0x7a3b3334, 1u << 28,
       {{0x9980, 0x600000}, {0x9998, 0x600000}, {0x9904, 0x1000}, {0xa3a4, 0x1000}}},
      // b = 4 on HT20: 186 and 209715; p = 1280: pilots 1200 and 1300 (group 3 bins 11, 12),
      // mark on positive bin 13 only (1200 is 80 away).
      {"4 MHz above an HT20 channel", 2437, ht20_2g, 1410, 0x4ba33333, 0,
       {{0xa3b0, 0x1800}, {0x99d4, 0x1800}, {0x9988, 0x1000000}, {0xa3b8, 0x1000000}}},
      {"12 MHz from a 20 MHz channel is out of reach", 2447, mode_g, 1350, 0, 0, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_hw* hw = record(0x80);
    spurs_2g = {r.spur};
    set(0xa22c, 0xff);
    set(0x99c0, 0x0fffffff);
    regs_.log.clear();
    hw->priv_ops.phy_spur_mitigate(hw, chan(r.freq, r.mode));
    // The mode and the cleared bit 6 of 0xa22c are expected in every row, also when no spur is in
    // reach. The scan for spurs comes on top of this set-up.
    EXPECT_EQ(hw->spur_mode, 2u);
    EXPECT_EQ(reg(0xa22c), 0xbfu);
    if (!r.timing11) {
      EXPECT_EQ(writes({0x99a0, 0x9920, 0x994c, 0x99c0, 0x9980}).size(), 0u);
      continue;
    }
    EXPECT_EQ(reg(0x9920) >> 28, 0xfu);
    EXPECT_EQ(reg(0x994c), 0x3ffff28u);
    EXPECT_EQ(reg(0x99a0), r.timing11);
    EXPECT_EQ(reg(0x99c0), r.sfcorr_ext);
    EXPECT_EQ(writes(std::vector<uint32_t>(std::begin(mask_regs), std::end(mask_regs))), masks(r.masks));
  }
  // 5 GHz spurs count from 4900 MHz: 2800 / 10 + 4900 = 5180 on a 5180 channel, b = 0.
  ar5416_hw* hw = record(0x80);
  spurs_5g = {2800};
  hw->priv_ops.phy_spur_mitigate(hw, chan(5180, mode_a));
  EXPECT_EQ(reg(0x99a0), 0x40000000u);
}

// The pilot and bin masks of a spur at p, as the register description
// lays them out, written out a second time here from its tables.
std::vector<wpair> reference_masks(int p) {
  // Recomputes the masks by another route than the driver, so the test below can sweep many spur
  // positions without a table of results. The output has the order of mask_regs and always 24
  // entries, as writes() returns them.
  std::vector<wpair> out;
  const int starts[4] = {-6000, -3000, 100, 3100};
  const uint32_t pilot_regs[4][2] = {{0x9980, 0x9998}, {0x9984, 0x999c}, {0xa3b0, 0x99d4}, {0xa3b4, 0x99d8}};
  for (int g = 0; g < 4; ++g) {
    uint32_t mask = 0;
    for (int k = 0; k < 30; ++k) {
      // A pilot is marked when it lies less than 100 from p, with both ends excluded. For p = 960
      // these are 900 and 1000, which are steps 8 and 9 of the group starting at 100, so its mask
      // is 0x300.
      const int o = starts[g] + 100 * k;
      if (p - 100 < o && o < p + 100) mask |= 1u << k;
    }
    out.emplace_back(pilot_regs[g][0], mask);
    out.emplace_back(pilot_regs[g][1], mask);
  }
  // One flag for each bin, split by sign and indexed by the distance from the centre in hundreds,
  // up to 61. Offset 0 falls on the positive side, where no register carries bin 0.
  uint32_t neg[62] = {}, pos[62] = {};
  for (int o = -6100; o <= 6100; o += 100)
    if (p - 120 < o && o < p + 120 && std::abs(o - p) <= 74) (o < 0 ? neg : pos)[std::abs(o) / 100] = 1;
  // Places the flags in fields of two bits, from `top` downwards. Lists of 15 bins start at 28 and
  // lists of 16 at 30, so both end at bit 0. With p = 960, bins 10 and 9 of the list from 15 to 1
  // land at bits 18 and 16, which gives 0x50000.
  auto pack = [](const uint32_t* side, std::vector<int> bins, int top) {
    uint32_t v = 0;
    for (int bin : bins) {
      v |= side[bin] << top;
      top -= 2;
    }
    return v;
  };
  // Gives the bins from one end to the other with both included, counting down when `to` is the
  // smaller. The registers list negative bins upwards and positive ones downwards.
  auto run = [](int from, int to) {
    std::vector<int> bins;
    for (int b = from; from <= to ? b <= to : b >= to; b += from <= to ? 1 : -1) bins.push_back(b);
    return bins;
  };
  const std::pair<uint32_t, uint32_t> pairs[8] = {{0x9900, 0xa3a0}, {0x9904, 0xa3a4}, {0x9908, 0xa3a8},
                                                  {0x990c, 0xa3ac}, {0x9988, 0xa3b8}, {0x998c, 0xa3bc},
                                                  {0x9990, 0xa3c0}, {0x9994, 0xa3c4}};
  const uint32_t values[8] = {
      pack(neg, run(46, 61), 30),
      // Bin 48 stands where bin 38 would: the register carries no field for 38.
      pack(neg, {31, 32, 33, 34, 35, 36, 37, 48, 39, 40, 41, 42, 43, 44, 45}, 28),
      pack(neg, {16, 16, 18, 18, 20, 20, 22, 22, 24, 24, 25, 26, 27, 28, 29, 30}, 30),
      pack(neg, run(0, 15), 30),
      pack(pos, run(15, 1), 28),
      pack(pos, run(30, 16), 28),
      pack(pos, run(45, 31), 28),
      pack(pos, run(61, 46), 30),
  };
  for (int i = 0; i < 8; ++i) {
    out.emplace_back(pairs[i].first, values[i]);
    out.emplace_back(pairs[i].second, values[i]);
  }
  return out;
}

TEST_F(Ar5416Phy, SpurMasksForEverySpurInReach) {
  const std::vector<uint32_t> regs(std::begin(mask_regs), std::end(mask_regs));
  // Before the AR9280: 100 kHz steps up to 9.4 MHz either side, p = 32 b.
  ar5416_hw* hw = record(0x40);
  // The sweep stops at 94 because a spur 9.5 MHz away is already out of reach and would give no
  // writes to compare. It covers both signs, the centre, and the places where a spur lies on the
  // edge between two bins.
  for (int b = -94; b <= 94; ++b) {
    SCOPED_TRACE(b);
    spurs_2g = {uint16_t(24120 + b)};
    regs_.log.clear();
    hw->priv_ops.phy_spur_mitigate(hw, chan(2412, mode_g));
    EXPECT_EQ(writes(regs), reference_masks(32 * b));
  }
  // The AR9280 on HT40: whole megahertz up to 18 either side of 2447, p = 320 b.
  hw = record(0x80);
  for (int b = -18; b <= 18; ++b) {
    SCOPED_TRACE(b);
    // The list counts tenths of a megahertz from 2300 MHz, so 147 + b stands for 2447 + b,
    // measured from the HT40 synthesiser and not from the 2437 MHz of the channel.
    spurs_2g = {uint16_t((147 + b) * 10)};
    regs_.log.clear();
    hw->priv_ops.phy_spur_mitigate(hw, chan(2437, ht40p_2g));
    EXPECT_EQ(writes(regs), reference_masks(320 * b));
  }
}

// The AR9300 EEPROM image's spur lists: five frequency bytes in each modal header.
constexpr uint32_t spur_list_2g = 0x035 + 0x16, spur_list_5g = 0x1a2 + 0x16;

TEST_F(Ar5416Phy, Ar9300CckSpur) {
  struct row {
    const char* name;
    uint32_t mac, freq, mode;
    uint32_t cck_spur;  // 0x9fcc; 0: none in reach
  };
  // The expected word is 0x40000000 | step << 9 | 0xff, with the step in 20 bits. 381300 is
  // 0x5d174 and gives 0x4ba2e8ff. For the negative case 2^20 - 285975 is 0xba2e9, which gives
  // 0x5745d2ff.
  const row rows[] = {
      // d = 8: 8 * 2^19 / 11 = 381300.
      {"2420 MHz from 2412", 0x1c0, 2412, mode_g, 0x4ba2e8ff},
      // 2420 is 17 away, but 2440 is 3 away: 142987.
      {"2437 takes 2440, not 2420", 0x1c0, 2437, mode_g, 0x445d16ff},
      // d = -6: -(6 * 2^19 / 11) in 20 bits.
      {"2464 MHz from 2470", 0x1c0, 2470, mode_g, 0x5745d2ff},
      {"nothing near 5180", 0x1c0, 5180, mode_a, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_hw* hw = record(r.mac);
    set(0xa2c4, 0xfffffc3f);
    set(0x9fcc, r.cck_spur ? 0 : 0xffffffff);
    hw->priv_ops.phy_spur_mitigate(hw, chan(r.freq, r.mode));
    EXPECT_EQ(reg(0xa2c4), 0xfffffc3fu | (r.cck_spur ? 7u : 5u) << 6);
    // Without a spur the register was preset to all ones, and 0xe00001fe shows what is cleared:
    // the 20 bits of the step and the enable bit 0. The other bits are kept. Bits 6 to 9 of 0xa2c4
    // go to 5 in this case and to 7 when a spur is taken.
    EXPECT_EQ(reg(0x9fcc), r.cck_spur ? r.cck_spur : 0xe00001feu);
  }
  // The AR9485 takes its CCK spurs from the EEPROM (2300 + byte), from the
  // HT40 channel's lower or upper half by 0xa204 bit 4, within 19 MHz.
  ar5416_hw* hw = record(0x240);
  hw->eeprom[spur_list_2g] = 2437 - 2300 + 15;  // 2452
  set(0x9fcc, 0);
  set(0xa204, 0);  // reference f + 10 = 2447
  hw->priv_ops.phy_spur_mitigate(hw, chan(2437, ht40p_2g));
  // d = 2452 - 2447 = 5: 5 * 2^19 / 11 = 238312.
  EXPECT_EQ(reg(0x9fcc), 0x40000000u | 238312u << 9 | 0xff);
  set(0xa204, 0x10);  // reference f - 10 = 2427: 25 away
  // The same spur is now measured from the other half and lies out of reach. The correction of the
  // call before has to be withdrawn: the step and bit 0 go back to 0, and the remaining bits stay.
  hw->priv_ops.phy_spur_mitigate(hw, chan(2437, ht40p_2g));
  EXPECT_EQ(reg(0x9fcc), 0x40000000u | 0xfe);
  EXPECT_EQ(reg(0xa2c4) >> 6 & 0xf, 5u);
  // 19 MHz is out of reach on HT40, 18 within.
  set(0xa204, 0);
  hw->eeprom[spur_list_2g] = 2447 + 19 - 2300;
  hw->priv_ops.phy_spur_mitigate(hw, chan(2437, ht40p_2g));
  EXPECT_EQ(reg(0xa2c4) >> 6 & 0xf, 5u);
  hw->eeprom[spur_list_2g] = 2447 + 18 - 2300;
  hw->priv_ops.phy_spur_mitigate(hw, chan(2437, ht40p_2g));
  EXPECT_EQ(reg(0xa2c4) >> 6 & 0xf, 7u);
  // An empty list leaves the CCK spur alone.
  hw->eeprom[spur_list_2g] = 0;
  set(0x9fcc, 0x1234);
  // The first byte is 0, which means that the board lists no spurs. In contrast to a list without
  // a spur in reach, this must not even clear the register.
  hw->priv_ops.phy_spur_mitigate(hw, chan(2437, mode_g));
  EXPECT_EQ(reg(0x9fcc), 0x1234u);
}

TEST_F(Ar5416Phy, Ar9300OfdmSpur) {
  struct row {
    const char* name;
    uint32_t freq, mode;
    bool upper;       // 0xa204 bit 4
    uint8_t entry;    // 4800 + 5 * entry
    uint32_t timing11, mask_9c0c, mask_a220;
    bool ext_flag;
  };
  // The mask registers take m in seven bits. 16 gives 16 << 5 | 0xc = 0x20c and 16 << 10 | 0xa0 =
  // 0x40a0. -17 becomes 111 in seven bits, which gives 0xdec and 0x1bca0. The timing word has the
  // step at bit 20 and the phase in the low 20 bits, below 0xc0000000.
  const row rows[] = {
      // d = 5: A = 5 * 512 / 11 = 232, B = 5 * 2^18 / 5 = 262144, m = 16.
      {"5 MHz above", 5180, mode_a, false, 77, 0xce840000, 0x20c, 0x40a0, false},
      {"at the reference", 5180, mode_a, false, 76, 0xc0000000, 0xc, 0xa0, false},
      // d = -5: A = -232, B = -262144, m = -16 - 1 = -17.
      {"5 MHz below", 5180, mode_a, false, 75, 0xf18c0000, 0xdec, 0x1bca0, false},
      // HT40, upper: reference 5190, spur 5200: d = 10, offset 0, B = 10 * 2^17 / 5; m = 32.
      {"HT40 from the upper reference", 5180, ht40p_5g, true, 80, 0xc0040000, 0x40c, 0x80a0, true},
      // d = -10 from 5190 (spur 5180): the flag inverted, B = -262144, m = -33.
      {"HT40 below the reference", 5180, ht40p_5g, true, 76, 0xc00c0000, 0xbec, 0x17ca0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_hw* hw = record(0x1c0);
    hw->eeprom[spur_list_5g] = r.entry;
    set(0xa204, r.upper ? 0x10 : 0);
    set(0xa208, 4);
    set(0x980c, 0x0fffffff);
    set(0x9818, 0xffffffff);
    set(0x981c, 0x00000000);
    set(0x982c, 0x10000000);
    hw->priv_ops.phy_spur_mitigate(hw, chan(r.freq, r.mode));
    EXPECT_EQ(reg(0x980c), 0xffffffffu);
    EXPECT_EQ(reg(0x9818), r.timing11);
    EXPECT_EQ(reg(0x982c), r.ext_flag ? 0x10000000u : 0u);
    EXPECT_EQ(reg(0x981c), 0x07fe0122u);
    EXPECT_EQ(reg(0x9c0c), r.mask_9c0c);
    EXPECT_EQ(reg(0x9c10), r.mask_9c0c);
    EXPECT_EQ(reg(0xa220), r.mask_a220);
  }
  // On HT40 the reach is below 19 MHz from the reference (5191 for a 5181 channel).
  for (auto [entry, in_reach] : {std::pair<uint8_t, bool>{82, false}, {81, true}, {76, true}, {73, false}}) {
    SCOPED_TRACE(int(entry));
    // The entries stand for 5210, 5205, 5180 and 5165 MHz. Seen from 5191 they are 19, 14, -11 and
    // -26 MHz away, so the first is just outside and the second and third are taken. The four top
    // bits of 0x980c tell whether a spur was accepted.
    ar5416_hw* hw = record(0x1c0);
    hw->eeprom[spur_list_5g] = entry;
    set(0xa204, 0x10);
    set(0x980c, 0);
    hw->priv_ops.phy_spur_mitigate(hw, chan(5181, ht40p_5g));
    EXPECT_EQ(reg(0x980c) >> 28, in_reach ? 0xfu : 0u);
  }
  // Out of reach, the fields are cleared and stay so; an empty entry ends the scan.
  ar5416_hw* hw = record(0x1c0);
  // 5300 MHz is out of reach and the scan goes on; the 0 behind it ends the scan, so 5185 MHz,
  // which would be in reach, is never considered. The list is not empty, though, and so the fields
  // are cleared.
  hw->eeprom[spur_list_5g] = 100;      // 5300
  hw->eeprom[spur_list_5g + 1] = 0;
  hw->eeprom[spur_list_5g + 2] = 77;   // 5185, past the end
  set(0x980c, 0xffffffff);
  set(0x981c, 0xffffffff);
  set(0x9c0c, 0xffffffff);
  set(0xa220, 0xffffffff);
  set(0x9818, 0xffffffff);
  set(0x982c, 0xffffffff);
  hw->priv_ops.phy_spur_mitigate(hw, chan(5180, mode_a));
  // The registers were all ones, so the zeros show exactly which fields the clearing touches. Bits
  // outside them belong to other settings and must be left standing.
  EXPECT_EQ(reg(0x980c), 0x0fffffffu);
  EXPECT_EQ(reg(0x9818), 0u);
  EXPECT_EQ(reg(0x982c), 0xefffffffu);
  EXPECT_EQ(reg(0x981c), 0xf801feffu);
  EXPECT_EQ(reg(0x9c0c), 0xfffff000u);
  EXPECT_EQ(reg(0xa220), 0xfffe0000u);
  // No spurs at all: nothing is cleared.
  hw->eeprom[spur_list_5g] = 0;
  set(0x9818, 0x5);
  hw->priv_ops.phy_spur_mitigate(hw, chan(5180, mode_a));
  EXPECT_EQ(reg(0x9818), 0x5u);
}

// ---- Noise immunity ----

TEST_F(Ar5416Phy, NoiseImmunityCommandsBeforeTheAr9300) {
  ar5416_hw* hw = record(0x40);
  // The level lists attach's noise-immunity set-up copies into the record.
  const int32_t lists[4][5] = {
      {-55, -55, -55, -55, -62}, {-14, -14, -14, -14, -12}, {-64, -64, -64, -64, -70}, {-78, -78, -78, -78, -80}};
  // record() does not run the set-up that fills these lists, so the test copies them in. Without
  // that the level command would take its values from an empty table.
  std::memcpy(hw->ani_noise_lists, lists, sizeof lists);
  hw->current = chan(2412, mode_g);
  // A reference into the channel entry itself. It follows each command as long as chan() is not
  // called again for entry 0 and no new record is made.
  const ar5416_ani_state& st = hw->current->ani_state;
  auto cmd = [&](uint32_t c, int p) { return hw->priv_ops.phy_ani_command(hw, c, p); };

  // Level 4: -62, -12, -70, -80 in their fields.
  ASSERT_TRUE(cmd(0x02, 4));
  // The levels are negative and are cut to their field width. -62 is 0xc2 in eight bits, -12 is
  // 0xf4, and -70 is 0x3a in the seven bits that the low threshold has.
  EXPECT_EQ(reg(0x9850), 0xc2u << 20);
  EXPECT_EQ(reg(0x985c), 0xf4u << 7 | 0x3au << 15);
  EXPECT_EQ(reg(0x9858), 0xb0u << 18);
  EXPECT_EQ(st.noise_immunity, 4);
  // Level 0: -55, -14, -64, -78.
  ASSERT_TRUE(cmd(0x02, 0));
  EXPECT_EQ(reg(0x9850), 0xc9u << 20);
  EXPECT_EQ(reg(0x985c), 0xf2u << 7 | 0x40u << 15);
  EXPECT_EQ(reg(0x9858), 0xb2u << 18);
  // Going from level 0 to 4 and back counts as one step up and one step down. The counters count
  // changes of the level, not the distance.
  EXPECT_EQ(hw->ani_stats.noise_up, 1u);
  EXPECT_EQ(hw->ani_stats.noise_down, 1u);
  // Every level, from the four lists of the register description.
  const int8_t total[5] = {-55, -55, -55, -55, -62}, high[5] = {-14, -14, -14, -14, -12},
               low[5] = {-64, -64, -64, -64, -70}, firpwr[5] = {-78, -78, -78, -78, -80};
  for (int level = 0; level < 5; ++level) {
    SCOPED_TRACE(level);
    ASSERT_TRUE(cmd(0x02, level));
    EXPECT_EQ(reg(0x9850), uint32_t(uint8_t(total[level])) << 20);
    EXPECT_EQ(reg(0x985c), uint32_t(uint8_t(high[level])) << 7 | uint32_t(low[level] & 0x7f) << 15);
    EXPECT_EQ(reg(0x9858), uint32_t(uint8_t(firpwr[level])) << 18);
  }
  EXPECT_FALSE(cmd(0x02, 5));
  EXPECT_FALSE(cmd(0x02, -1));

  regs_.regs.clear();
  ASSERT_TRUE(cmd(0x04, 0));
  // Switching the detection off puts the largest value into each threshold field and clears bit 0
  // of 0x986c. With 127, 127 and 63 in their fields this gives 0x0fffff00.
  EXPECT_EQ(reg(0x986c), 0x0fffff00u);
  EXPECT_EQ(reg(0x9868), 0x7ffe001fu);
  EXPECT_EQ(reg(0x99c0), 0x0fffffffu);
  EXPECT_EQ(st.ofdm_weak_signal, 0);
  ASSERT_TRUE(cmd(0x04, 1));
  // On: 50, 40, 48 and bit 0; 77, 64, 16; the first four into 0x99c0.
  EXPECT_EQ(reg(0x986c), 50u << 14 | 40u << 21 | 48u << 8 | 1);
  EXPECT_EQ(reg(0x9868), 77u << 17 | 64u << 24 | 16);
  EXPECT_EQ(reg(0x99c0), 50u << 14 | 40u << 21 | 77u | 64u << 7);
  EXPECT_EQ(st.ofdm_weak_signal, 1);
  EXPECT_EQ(hw->ani_stats.ofdm_weak_on, 1u);
  EXPECT_EQ(hw->ani_stats.ofdm_weak_off, 0u) << "already off when switched off";

  set(0xa208, 0xffffffc0);
  ASSERT_TRUE(cmd(0x08, 0));
  EXPECT_EQ(reg(0xa208), 0xffffffc8u);
  ASSERT_TRUE(cmd(0x08, 1));
  EXPECT_EQ(reg(0xa208), 0xffffffc6u);
  EXPECT_EQ(st.cck_weak_signal, 1);

  for (int level = 0; level <= 2; ++level) {
    ASSERT_TRUE(cmd(0x10, level));
    EXPECT_EQ(reg(0x9858) >> 12 & 0x3f, uint32_t(4 * level));
  }
  EXPECT_EQ(st.firstep, 2);
  EXPECT_FALSE(cmd(0x10, 3));
  EXPECT_EQ(hw->ani_stats.firstep_up, 2u);

  // Going down from 7 makes the first command a rise from 0 and the next seven falls, which is
  // what the two counters are compared with below. The field value is 2 * (level + 1), placed
  // above bit 0: 16 for level 7 and 2 for level 0.
  for (int level = 7; level >= 0; --level) {
    ASSERT_TRUE(cmd(0x20, level));
    EXPECT_EQ(reg(0x9924) & 0xfe, uint32_t(2 * (level + 1)) << 1);
  }
  EXPECT_FALSE(cmd(0x20, 8));
  EXPECT_EQ(st.spur_immunity, 0);
  EXPECT_EQ(hw->ani_stats.spur_up, 1u);
  EXPECT_EQ(hw->ani_stats.spur_down, 7u);

  EXPECT_TRUE(cmd(0x01, 99));
  EXPECT_FALSE(cmd(0x100, 1)) << "no MRC before the AR9300";
  EXPECT_FALSE(cmd(0x40, 1));
  // The function mask: the AR9280 generation has no noise-immunity level.
  hw->ani_functions = 0xefd;
  EXPECT_FALSE(cmd(0x02, 1));
  hw->current = nullptr;
  // Without a current channel there is no state to update, so even a command that the function
  // mask allows has to be refused.
  EXPECT_FALSE(cmd(0x04, 1));
}

uint32_t at(uint32_t value, uint32_t shift) { return value << shift; }

TEST_F(Ar5416Phy, Ar9300BaselineAndNoiseImmunityCommands) {
  // The registers below get distinct values in each field, with other bits set around them. Taking
  // the baseline has to pick every field out of its place, and the later commands have to put
  // values back without disturbing the neighbours.
  ar5416_hw* hw = record(0x1c0);
  ar5416_channel* c = chan(5180, mode_a);
  hw->current = c;
  set(0x9828, at(40, 14) | at(60, 21) | at(33, 8) | 1);
  set(0x9824, at(70, 17) | at(80, 24) | 9);
  set(0x982c, at(41, 14) | at(61, 21) | 71 | at(81, 7) | 1u << 28);
  set(0x9e10, at(18, 12) | 0xfc0fff);
  set(0x9820, at(1, 6) | 0x3f);
  set(0x9810, at(20, 1) | 1);
  set(0x9830, at(5, 9) | 0x1ff0000);
  // Leftovers from earlier tuning on this channel. Taking the baseline has to replace them with
  // the defaults, as the registers now hold the reset values that those defaults describe.
  c->ani_state.spur_immunity = 7;
  c->ani_state.mrc_cck_off = 1;
  hw->priv_ops.phy_ani_baseline(hw);
  const ar9300_ani_baseline& b = c->ani_baseline;
  EXPECT_EQ(std::vector<int>(b.weak, b.weak + 6), (std::vector<int>{40, 60, 70, 80, 9, 33}));
  EXPECT_EQ(std::vector<int>(b.ext_weak, b.ext_weak + 4), (std::vector<int>{41, 61, 71, 81}));
  EXPECT_EQ(b.firstep, 18);
  EXPECT_EQ(b.firstep_low, 1);
  EXPECT_EQ(b.cycpwr, 20);
  EXPECT_EQ(b.ext_cycpwr, 5);
  EXPECT_EQ(c->ani_state.spur_immunity, 3);
  EXPECT_EQ(c->ani_state.firstep, 2);
  EXPECT_EQ(c->ani_state.ofdm_weak_signal, 1);
  EXPECT_EQ(c->ani_state.mrc_cck_off, 0);

  auto cmd = [&](uint32_t command, int p) { return hw->priv_ops.phy_ani_command(hw, command, p); };
  ASSERT_TRUE(cmd(0x04, 0));
  EXPECT_EQ(reg(0x9828), at(127, 14) | at(127, 21) | at(63, 8));
  EXPECT_EQ(reg(0x9824), at(127, 17) | at(127, 24) | 31);
  EXPECT_EQ(reg(0x982c), at(127, 14) | at(127, 21) | 127 | at(127, 7) | 1u << 28);
  EXPECT_EQ(hw->ani_stats.ofdm_weak_off, 1u);
  ASSERT_TRUE(cmd(0x04, 1));
  // Switching on again brings back the values read from the registers at the baseline, not
  // constants as on the older chips. A second channel with another baseline would get its own
  // values.
  EXPECT_EQ(reg(0x9828), at(40, 14) | at(60, 21) | at(33, 8) | 1);
  EXPECT_EQ(reg(0x9824), at(70, 17) | at(80, 24) | 9);
  EXPECT_EQ(reg(0x982c), at(41, 14) | at(61, 21) | 71 | at(81, 7) | 1u << 28);
  EXPECT_EQ(hw->ani_stats.ofdm_weak_on, 1u);

  struct step {
    uint32_t command;
    int param;
    uint32_t reg_a, field_a, reg_b, field_b;
  };
  // The change is applied to the baseline, not to the value of the step before. Parameter 8 gives
  // 2 * 8 - 4 = 12: 18 + 12 is cut to 20, and 1 + 12 is 13. Parameter 0 gives -4: 14, and 1 - 4 is
  // raised to 0. The order 8, 0, 3 does not affect the results.
  const step steps[] = {
      // First step: delta 2p - 4 on 18 and 1, within 0..20.
      {0x10, 8, 0x9e10, 20, 0x9820, 13},
      {0x10, 0, 0x9e10, 14, 0x9820, 0},
      {0x10, 3, 0x9e10, 20, 0x9820, 3},
      // Cycle power: delta 2p - 6 on 20 and 5, within 0..22.
      {0x20, 7, 0x9810, 22, 0x9830, 13},
      {0x20, 0, 0x9810, 14, 0x9830, 0},
      {0x20, 4, 0x9810, 22, 0x9830, 7},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.command);
    SCOPED_TRACE(s.param);
    ASSERT_TRUE(cmd(s.command, s.param));
    const bool firstep = s.command == 0x10;
    EXPECT_EQ(reg(s.reg_a), firstep ? (0xfc0fffu | at(s.field_a, 12)) : (1u | at(s.field_a, 1)));
    EXPECT_EQ(reg(s.reg_b), firstep ? (0x3fu | at(s.field_b, 6)) : (0x1ff0000u | at(s.field_b, 9)));
  }
  EXPECT_EQ(c->ani_state.firstep, 3);
  EXPECT_EQ(c->ani_state.spur_immunity, 4);
  // The first-step level starts from the baseline's 2 and goes to 8, 0 and 3, which is up, down,
  // up.
  EXPECT_EQ(hw->ani_stats.firstep_up, 2u);
  EXPECT_EQ(hw->ani_stats.firstep_down, 1u);
  EXPECT_FALSE(cmd(0x10, 9));
  EXPECT_FALSE(cmd(0x20, 8));
  EXPECT_FALSE(cmd(0x20, -1));

  // MRC for CCK: both bits; the state and counters move only on a change.
  set(0x9fd0, 0xf0);
  ASSERT_TRUE(cmd(0x100, 0));
  EXPECT_EQ(reg(0x9fd0), 0xf0u);
  EXPECT_EQ(c->ani_state.mrc_cck_off, 1);
  EXPECT_EQ(hw->ani_stats.mrc_off, 1u);
  // The same command again is accepted but counts nothing. The counter would otherwise grow each
  // time the driver repeats a setting.
  ASSERT_TRUE(cmd(0x100, 0));
  EXPECT_EQ(hw->ani_stats.mrc_off, 1u);
  ASSERT_TRUE(cmd(0x100, 1));
  EXPECT_EQ(reg(0x9fd0), 0xf3u);
  EXPECT_EQ(c->ani_state.mrc_cck_off, 0);
  EXPECT_EQ(hw->ani_stats.mrc_on, 1u);

  EXPECT_FALSE(cmd(0x02, 1)) << "no noise-immunity level on the AR9300";
  EXPECT_FALSE(cmd(0x08, 1));
  EXPECT_TRUE(cmd(0x01, 0));
  hw->ani_functions = 0xfff & ~0x10u;
  EXPECT_FALSE(cmd(0x10, 4));
}

// ---- Noise floor ----

TEST_F(Ar5416Phy, NoiseFloorReadings) {
  struct row {
    const char* name;
    uint32_t mac, mode;
    uint8_t rx_mask;
    std::map<uint32_t, uint32_t> registers;
    std::vector<int16_t> readings;  // 77: left as the caller set it
  };
  // Each reading is a signed 9-bit number: 0x1a5 is 421 - 512 = -91, 0x100 is -256 and 0x0ff is
  // 255. The bits around the field are set in some rows to catch a wrong shift or mask. A 0 is a
  // register that was read while unset; a 77 is a reading that was not made.
  const std::vector<row> rows = {
      {"older, HT40: bits 19-27 and 23-31",
       0x40,
       ht40p_2g,
       7,
       {{0x9864, 0x1a5u << 19 | 0x7ffff | 0xf0000000},
        {0xa864, 0x005u << 19},
        {0xb864, 0x100u << 19},
        {0x99bc, 0x1ffu << 23 | 0x7fffff},
        {0xa9bc, 0x0ffu << 23},
        {0xb9bc, 0x180u << 23}},
       {-91, 5, -256, -1, 255, -128}},
      {"older, 20 MHz", 0x40, mode_g, 7, {{0x9864, 0x1a5u << 19}, {0x99bc, 0x1ffu << 23}}, {-91, 0, 0, 77, 77, 77}},
      {"AR9280, HT40: bits 20-28 and 16-24",
       0x80,
       ht40m_5g,
       7,
       {{0x9864, 0x1a5u << 20 | 0xfffff | 0xe0000000},
        {0x99bc, 0x1f0u << 16 | 0xffff},
        {0xa864, 0x010u << 20},
        {0xa9bc, 0x101u << 16},
        {0xb864, 0x1ffu << 20},
        {0xb9bc, 0x1ffu << 16}},
       {-91, 16, 77, -16, -255, 77}},
      {"AR9285: one chain", 0x0c0, ht40m_2g, 7, {{0x9864, 0x1a5u << 20}, {0xa864, 0x010u << 20}}, {-91, 77, 77, 0, 77, 77}},
      {"AR9271: one chain", 0x140, mode_g, 7, {{0x9864, 0x1a5u << 20}, {0xa864, 0x010u << 20}}, {-91, 77, 77, 77, 77, 77}},
      {"AR9300, chains 0 and 2",
       0x1c0,
       ht40p_5g,
       5,
       {{0x9e1c, 0x1a5u << 20 | 0xfffff},
        {0xae1c, 0x010u << 20},
        {0xbe1c, 0x0a5u << 20},
        {0x9830, 0x1feu << 16},
        {0xa830, 0x1feu << 16},
        {0xb830, 0x002u << 16}},
       {-91, 77, 165, -2, 77, 2}},
      {"AR9300, chains 0 and 1",
       0x1c0,
       ht40p_5g,
       3,
       {{0x9e1c, 0x1a5u << 20}, {0xae1c, 0x010u << 20}, {0x9830, 0x1feu << 16}, {0xa830, 0x010u << 16}},
       {-91, 16, 77, -2, 16, 77}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    regs_.regs.clear();
    ar5416_hw* hw = record(r.mac);
    hw->cur_rx_chainmask = r.rx_mask;
    hw->current = chan(2412, r.mode);
    for (const auto& [offset, value] : r.registers) set(offset, value);
    // 77 is not a result of any of the registers above, so it marks the entries that the driver
    // left alone. Absent chains must be skipped and not reported as 0, and so must the upper half
    // on a 20 MHz channel.
    int16_t readings[6] = {77, 77, 77, 77, 77, 77};
    hw->priv_ops.phy_read_noise_floor(hw, readings);
    EXPECT_EQ(std::vector<int16_t>(readings, readings + 6), r.readings);
  }
}

// ---- Chain masks, transmit gain, antenna combining, spectral scan ----

TEST_F(Ar5416Phy, RestoreChainsTransmitGainAndSmallSwitches) {
  for (uint8_t mask : {1, 2, 3, 4, 5, 6, 7}) {
    SCOPED_TRACE(int(mask));
    ar5416_hw* hw = record(0x40);
    regs_.log.clear();
    hw->cur_rx_chainmask = mask;
    hw->priv_ops.phy_restore_chains(hw);
    // Masks 3 and 5 are the two that need their receive masks put back. For the others the driver
    // must write nothing, so the expected list is empty.
    const bool writes_it = mask == 3 || mask == 5;
    EXPECT_EQ(writes({0x99a4, 0xa39c}),
              writes_it ? (std::vector<wpair>{{0x99a4, mask}, {0xa39c, mask}}) : std::vector<wpair>{});
  }

  // The AR9280 keeps the transmit gains reset left, for temperature compensation.
  ar5416_hw* hw = record(0x80);
  // The gain sits in seven bits from bit 12. All bits around it are ones, so a reading that takes
  // in a neighbour would not match. The values run from 0x50 to 0x65 and differ for each of the 22
  // registers.
  for (uint32_t i = 0; i < 22; ++i) set(0xa300 + 4 * i, (i + 0x50) << 12 | 0xfff | 0xfff80000);
  hw->tcomp_correction = 3;
  params[19] = 0;
  hw->priv_ops.phy_tx_gain_init(hw);
  EXPECT_EQ(hw->tcomp_correction, 3) << "only with open-loop power control";
  params[19] = 1;
  hw->priv_ops.phy_tx_gain_init(hw);
  for (uint32_t i = 0; i < 22; ++i) EXPECT_EQ(hw->tcomp_base_gains[i], (i + 0x50) & 0x7f) << i;
  EXPECT_EQ(hw->tcomp_correction, 0);
  // The AR9287 sets two analog bits instead, each write followed by its pause.
  hw = record(0x180);
  set(0x7898, 0xffff3fff | 1u << 14);
  // Bits 14 and 15 of 0x7898 start as 1 and 0 and have to end as 0 and 1, with the rest unchanged.
  // The two analog changes cost 100 us each, and the base gains stay at 0, as this chip does not
  // collect them.
  const uint64_t t = state().now_ns;
  hw->priv_ops.phy_tx_gain_init(hw);
  EXPECT_EQ(reg(0xa27c), 1u << 31);
  EXPECT_EQ(reg(0x7898), 0xffffbfffu);
  EXPECT_EQ(state().now_ns - t, 200'000u);
  EXPECT_EQ(hw->tcomp_base_gains[0], 0u);

  // Antenna combining.
  for (bool new_gen : {false, true}) {
    hw = record(new_gen ? 0x1c0 : 0x80);
    const uint32_t r = new_gen ? 0x9e28 : 0x99ac;
    set(r, 3u << 27 | 1u << 25 | 0x2au << 9 | 0x81ff81ff);
    // The register was filled with 3, 1 and 0x2a in the three fields and ones outside of them. The
    // gain and mode are not read from the register: they are fixed for the generation, -3 and 0
    // before the AR9300, -9 and 2 on it.
    ar5416_antenna_comb conf{};
    hw->ops.phy_antenna_comb_get(hw, &conf);
    EXPECT_EQ(conf.main, 3);
    EXPECT_EQ(conf.alternate, 1);
    EXPECT_EQ(conf.bias, 0x2a);
    EXPECT_EQ(conf.lna_gain, new_gen ? -9 : -3);
    EXPECT_EQ(conf.mode, new_gen ? 2 : 0);
    // The last two values are switches that exist on the AR9300 alone, at bits 29 and 30. The
    // older chip gets the same structure and must ignore them, which leaves those bits at 0.
    conf = {2, 3, 0x15, 0, 0, 1, 1};
    hw->ops.phy_antenna_comb_set(hw, &conf);
    EXPECT_EQ(reg(r), 0x81ff81ffu | 2u << 27 | 3u << 25 | 0x15u << 9 | (new_gen ? 3u << 29 : 0));
  }

  // Spectral scan: none stops it; parameters are packed.
  hw = record(0x40);
  set(0x9954, 0xffffffff);
  hw->priv_ops.phy_spectral_scan(hw);
  EXPECT_EQ(reg(0x9954), 0xfffffffeu);
  // Distinct numbers in each field make a swapped pair visible. Writing the set-up also turns the
  // scan on through bit 31 and bit 0, while the slot called before it only clears bit 0 and leaves
  // the parameters.
  const ar5416_spectral_scan scan = {3, 5, 7, 9, 11, 0x12, 0x13, 0x14, true};
  ar5416_phy_spectral_scan_set(hw, &scan);
  EXPECT_EQ(reg(0x9954), 1u << 31 | 1 | 3 << 1 | 5 << 6 | 7 << 12 | 9 << 18 | 11u << 24);
  EXPECT_EQ(reg(0x9958), 3u << 14 | 0x12 | 0x13 << 8 | 0x14 << 16);
  EXPECT_EQ(reg(0x9940), 1u << 14);
  hw = record(0x1c0);
  set(0x9834, 0xffffffff);
  hw->priv_ops.phy_spectral_scan(hw);
  EXPECT_EQ(reg(0x9834), 0xfffffffeu);
  ar9300_phy_spectral_scan_set(hw, &scan);
  EXPECT_EQ(reg(0x9834), 1u << 31 | 1 | 3 << 1 | 5 << 6 | 7 << 12 | 9 << 18 | 11u << 24);
  EXPECT_EQ(reg(0x9838), 3u << 14 | 0x12 | 0x13 << 8 | 0x14 << 16);
  EXPECT_EQ(reg(0x983c), 1u << 14);
}

// ---- A reset onto a channel, end to end ----

ath_chip* reset_chip = nullptr;
// The bus entry gets no pointer to the fixture, so it finds the chip through reset_chip. The
// offset counts words. With no chip set or an offset past the end it returns false and leaves
// *data as it was.
bool reset_eeprom_read(ar5416_common*, uint32_t offset, uint16_t* data) {
  if (!reset_chip || offset >= reset_chip->eeprom.size()) return false;
  *data = reset_chip->eeprom[offset];
  return true;
}
void reset_cachesize(ar5416_common*, uint32_t* words) { *words = 8; }
const ar5416_bus_ops reset_bus = {0, reset_cachesize, reset_eeprom_read, nullptr, nullptr};

// Runs the real attach and reset on a modelled chip, where the base class calls single slots. A
// driver record here owns what attach allocated, so it has to be given back through detach and not
// just dropped.
class Ar5416PhyReset : public Ar5416Phy {
 protected:
  void TearDown() override {
    // Detach comes first, while the record, the chip model and the register file still exist. It
    // takes over what the base class does here, so the base version is not called. A test that has
    // already detached leaves hw_ empty, and then nothing is done.
    if (hw_) ar5416_hw_detach(hw_.get());
    hw_.reset();
    reset_chip = nullptr;
  }
  // Order matters here: the chip's hooks and the EEPROM content have to be in place before attach
  // reads them, and the default image has to be in the driver's table. The returned record stays
  // owned by hw_, and a later call replaces it together with the chip.
  ar5416_hw* attached(uint32_t mac) {
    // The AR5416 uses the old version format, with the MAC above four revision bits: 0x0c and
    // revision 2 give 0xc2. Its low byte is not 0xff, and that is how the two formats are told
    // apart.
    const uint32_t srev = mac < 0x40 ? mac << 4 | 2 : srev_new(mac, 0);
    chip_ = std::make_unique<ath_chip>(regs_, srev);
    reset_chip = chip_.get();
    bus_.emplace(regs_, mac >= 0x1c0);
    hw_ = std::make_unique<ar5416_hw>();
    ar5416_hw_init(hw_.get(), regs_.region(), mac >= 0x1c0 ? 0x30 : 0x29, &reset_bus);
    if (mac >= 0x1c0) {
      // An AR9300 EEPROM from a default image, with one patch block.
      image_[0] = 2;
      image_[1] = 2;
      image_[2] = 0x00, image_[3] = 0x03, image_[4] = 0x7f, image_[5] = 1, image_[6] = 2, image_[7] = 3;
      image_[0x20] = 0x77;
      image_[0x21] = 3;
      images_[0] = image_;
      // The override needs images_ to be filled already, as it hands the driver the address of
      // that array. Both are members and so outlive the attach that uses them.
      defaults_.emplace(ar9300_default_images, images_);
      const uint8_t block[] = {3 << 5, 0, 3 << 4, 0, 0x40, 1, 0x12, 0x53, 0};
      // The block is stored from the highest address downwards: byte 0 goes to 0x3ff, byte 1 to
      // 0x3fe and so on. set_eeprom_byte changes one half of a word, so the rest of the EEPROM
      // keeps its unprogrammed value.
      for (size_t k = 0; k < sizeof(block); ++k) chip_->set_eeprom_byte(uint32_t(0x3ff - k), block[k]);
    }
    EXPECT_EQ(ar5416_hw_attach(hw_.get()), 0);
    dev_.channel_count = 2;
    dev_.channels[0] = {wlan_band_2ghz, 6, 2437, 0, 17, 0};
    dev_.channels[1] = {wlan_band_2ghz, 11, 2462, 1, 17, 0};
    hw_->dev = &dev_;
    hw_->common.rx_bufsize = 1600;
    // This generation reports transmit status through a ring of its own, which a reset expects to
    // find. It can be allocated only after attach has succeeded.
    if (mac >= 0x1c0) EXPECT_EQ(ar9300_txs_ring_alloc(hw_.get()), 0);
    return hw_.get();
  }
  // Takes the channel from the device's list and keeps the mode that the driver derives from it,
  // unlike chan(), which sets its own. Index 0 is 2437 MHz and index 1 is 2462 MHz, in separate
  // entries, so both can be in use during a channel change.
  ar5416_channel* entry(uint32_t index) {
    ar5416_channel* c = &hw_->channels[index];
    ar5416_channel_init(c, &dev_.channels[index]);
    return c;
  }

  std::unique_ptr<ath_chip> chip_;
  std::optional<ath_rf_bus> bus_;
  uint8_t image_[1088]{};
  const uint8_t* images_[1]{};
  std::optional<table_override<const uint8_t*>> defaults_;
  wlan_device dev_{};
};

TEST_F(Ar5416PhyReset, EachGenerationTunesAChannelAndChangesFast) {
  struct row {
    uint32_t mac;
    uint32_t synth_reg, synth_2437, synth_2462;  // 0: no fast change checked
    uint32_t pll, active_reg, modes_reg, modes_value;
  };
  // The modes value comes from column 4, 2.4 GHz without HT40. On the AR9300 0xc024 is the
  // baseband block's last stage, s = 5, so 0xd000 + 0x500 + 4. The synthesiser words lack the top
  // bits seen in the tests above, because the register starts from 0 here.
  const row rows[] = {
      // 2437: k = 49, rev(196, 8) = 0x23. 2462: k = 54, rev(216, 8) = 0x1b.
      {0x0c, 0x98dc, 0x2321, 0x1b21, 0xeb, 0x981c, 0x9850, 0x00400104},
      {0x40, 0x98dc, 0x2321, 0x1b21, 0x1458, 0x981c, 0x9850, 0x00400104},
      {0x80, 0x9874, 0x30a27777, 0, 0x142c, 0x981c, 0x9850, 0x00400104},
      {0x180, 0x9874, 0x30a27777, 0x30a42222, 0x142c, 0x981c, 0x9850, 0x00400104},
      {0x1c0, 0x16098, 0xc289dddc, 0xc2908888, 0x142c, 0xa20c, 0xc024, 0xd504},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mac);
    ar5416_hw* hw = attached(r.mac);
    ASSERT_TRUE(hw->common.attached);
    EXPECT_EQ(hw->rf_banks != nullptr, r.mac < 0x80) << "banks from attach";
    ar5416_channel* c = entry(0);
    ASSERT_EQ(ar5416_hw_reset(hw, c, nullptr, true), 0);
    EXPECT_EQ(hw->current, c);
    EXPECT_EQ(reg(r.synth_reg), r.synth_2437);
    EXPECT_EQ(reg(0x7014), r.pll);
    EXPECT_EQ(reg(r.active_reg), 1u);
    EXPECT_EQ(reg(r.modes_reg), r.modes_value) << "the 2.4 GHz OFDM column";
    if (r.mac == 0x1c0) EXPECT_EQ(c->ani_state.spur_immunity, 3) << "the baseline was taken";
    if (r.mac < 0x80) EXPECT_EQ(reg(0xb000), 0x300000ffu) << "bank 0";

    if (r.synth_2462) {
      // The log is emptied between the two resets, so it shows the second one alone. A fast change
      // asks for the RF bus, releases it again and leaves the initial values untouched; a full
      // reset would write the modes register.
      regs_.log.clear();
      ar5416_channel* next = entry(1);
      ASSERT_EQ(ar5416_hw_reset(hw, next, nullptr, true), 0);
      EXPECT_EQ(hw->current, next);
      EXPECT_EQ(reg(r.synth_reg), r.synth_2462);
      const uint32_t request = r.mac >= 0x1c0 ? 0xa23c : 0x997c;
      EXPECT_EQ(regs_.writes_to(request), (std::vector<uint64_t>{1, 0})) << "a fast change on the RF bus";
      EXPECT_FALSE(written(r.modes_reg)) << "no initial values";
    }
    // The record is detached in each pass, since the next attached() replaces it. The RF bus model
    // and the image override end here as well, so that a following chip does not meet the hooks or
    // tables of this one.
    ar5416_hw_detach(hw);
    hw_.reset();
    bus_.reset();
    defaults_.reset();
  }
  // Compares the heap with its state before the test. This holds only because each pass has
  // detached its record, so a block that attach or reset forgot to free makes the test fail here.
  expect_heap_back();
}

TEST_F(Ar5416PhyReset, AFastChangeWithoutTheRfBusFallsBackToAFullReset) {
  ar5416_hw* hw = attached(0x180);
  ASSERT_EQ(ar5416_hw_reset(hw, entry(0), nullptr, true), 0);
  // The first reset is done before the bus is blocked, as the fast path needs a channel that is
  // already running. The second one then cannot get the bus and has to succeed the long way,
  // without reporting an error to the caller.
  bus_->never_grants = true;
  regs_.log.clear();
  ASSERT_EQ(ar5416_hw_reset(hw, entry(1), nullptr, true), 0);
  EXPECT_TRUE(written(0x9850)) << "initial values written again";
  EXPECT_EQ(reg(0x9874), 0x30a42222u);
}

}  // namespace
