// The AR5210-family register operations by their write logs: station
// identity and filters, key cache, GPIO and the radio switch, the
// transmit queue on every generation, the RF field tables against their
// published layout, and the periodic calibrations.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/heap.h"
#include "drivers/wireless/ath5210_chip.h"
#include "support/fake_platform.h"
#include "support/fake_regs.h"

namespace {

using namespace vesk::test;
using vesk::ath5210_chip;

// Checks the chip-level driver operations against a simulated register block: a test puts values
// into `dev.regs`, calls one operation on the fixture's `chip`, then compares the registers or the
// access log. Registers show the final state, while the log shows order and values that a later
// write replaced. Most tests pass through several chip generations or radio kinds, so registers
// and log are cleared between passes to keep one pass from satisfying the next. Presetting bits
// outside the field under test shows whether an operation preserves its neighbours.
constexpr uint32_t e_io = 0x1d504098, e_inval = 0x1c504082, e_again = 0x06504086;
// Driver calls return a negated status code, so negating the result again lets it be compared with
// the unsigned constants above: a return of -0x1c504082 becomes 0x1c504082.
uint32_t positive(int rc) { return static_cast<uint32_t>(-rc); }

class Ath5210Regs : public ::testing::Test {
 protected:
  // The chip is zeroed before its register region is attached, because the memset would wipe the
  // pointer. Generation 2 is only the default, and tests for older chips overwrite it before their
  // first call.
  void SetUp() override {
    reset();
    vesk::heap_init();
    std::memset(&chip, 0, sizeof(chip));
    chip.regs = dev.region();
    chip.generation = 2;
  }
  // Drops the reads but keeps the order of the writes, so a read-modify-write operation is
  // compared by what it stored and in which sequence.
  std::vector<vesk::test::reg_access> writes() const {
    std::vector<reg_access> out;
    for (const reg_access& a : dev.log)
      if (a.write) out.push_back(a);
    return out;
  }
  reg_device dev;
  ath5210_chip chip;
};

// Builds an expected log entry for a write four bytes wide, so comparing against it also checks
// the access width.
reg_access w(uint32_t reg, uint64_t value) { return {true, reg, 4, value}; }

// ---- station identity and filters ----

TEST_F(Ath5210Regs, StationAddressModeAndBssidPerGeneration) {
  const uint8_t mac[6] = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x56};
  const uint8_t bssid[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const uint8_t mask[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
  for (uint32_t generation : {0u, 1u, 2u}) {
    SCOPED_TRACE(generation);
    dev.regs.clear();
    dev.log.clear();
    chip.generation = generation;
    // Ones in the upper half show that setting the address replaces only the low 16 bits. The
    // address is packed little-endian: bytes 00 03 7f 12 give 0x127f0300, and 34 56 give 0x5634.
    dev.regs[0x8004] = 0xffff0000;
    ASSERT_EQ(vesk::ath5210_set_station_address(&chip, mac), 0);
    EXPECT_EQ(dev.regs[0x8000], 0x127f0300u);
    EXPECT_EQ(dev.regs[0x8004], 0xffff5634u);
    ASSERT_EQ(vesk::ath5210_set_station_mode(&chip), 0);
    // Station mode clears bits 16 and 17, and on generation 0 bit 20 as well. The upper half thus
    // becomes 0xffec there and 0xfffc on the others, with the address still below it.
    uint32_t high = generation == 0 ? 0xffff0000u & ~(1u << 16 | 1u << 17 | 1u << 20)
                                    : 0xffff0000u & ~(1u << 16 | 1u << 17);
    EXPECT_EQ(dev.regs[0x8004], high | 0x5634u);
    EXPECT_EQ(dev.regs.count(0x0028), generation == 0 ? 1u : 0u);
    dev.regs[0x8004] = 0;
    // Bits 24 and 25 exist for this call on generation 2 alone; the older generations must leave
    // the register at 0.
    vesk::ath5210_set_sta_bits(&chip, true);
    EXPECT_EQ(dev.regs[0x8004], generation == 2 ? 3u << 24 : 0u);
    vesk::ath5210_set_sta_bits(&chip, false);
    EXPECT_EQ(dev.regs[0x8004], 0u);

    dev.log.clear();
    int rc = vesk::ath5210_set_bssid_mask(&chip, mask);
    if (generation == 2) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(writes(), (std::vector<reg_access>{w(0x80e0, 0xffffffff), w(0x80e4, 0xfeff)}));
    } else {
      EXPECT_EQ(positive(rc), e_io);
      EXPECT_TRUE(writes().empty()) << "remembered, not written";
    }
    // Without this the mask writes just checked would be counted among those of the BSSID call.
    dev.log.clear();
    vesk::ath5210_set_bssid(&chip, bssid, 0x4005);
    // The last two BSSID bytes share a register with the third argument, of which 0x4005 arrives
    // as 5: bit 14 does not reach the upper half.
    std::vector<reg_access> want = {w(0x8008, 0xddccbbaa), w(0x800c, 0xffee | 0x0005u << 16)};
    // On generation 2 the mask set earlier is written again ahead of the BSSID, so the expected
    // entries go in front; the comparison is sensitive to order.
    if (generation == 2)
      want.insert(want.begin(), {w(0x80e0, 0xffffffff), w(0x80e4, 0xfeff)});
    EXPECT_EQ(writes(), want);
  }
}

TEST_F(Ath5210Regs, ReceiveSwitchFiltersAndMulticast) {
  // Filter bits 8 and 9 ask for PHY errors and never reach the filter register as such. On
  // generation 2 they select bits in 0x810c: 0x217 leaves 0x17 in the filter and sets bit 5 there,
  // while 0x117 sets bits 17 and 25. Generation 1 drops both, and generation 0 uses another
  // register, where 0x217 becomes 0x37.
  struct row {
    uint32_t generation, filter;
    uint32_t filter_reg, filter_value;
    bool phy_errors;
    uint32_t phy_error_value;
  } rows[] = {
      {2, 0x17, 0x803c, 0x17, false, 0},
      {2, 0x217, 0x803c, 0x17, true, 1u << 5},
      {2, 0x117, 0x803c, 0x17, true, 1u << 17 | 1u << 25},
      {1, 0x317, 0x803c, 0x17, false, 0},
      {0, 0x217, 0x804c, 0x37, false, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.filter);
    dev.regs.clear();
    chip.generation = r.generation;
    // Bit 3 starts set so that its removal can be seen. It survives only when generation 2 is
    // asked for PHY errors; bit 0 must stay in each case.
    dev.regs[0x0034] = 1u << 3 | 1;
    vesk::ath5210_set_rx_filter(&chip, r.filter);
    EXPECT_EQ(dev.regs[r.filter_reg], r.filter_value);
    EXPECT_EQ(dev.regs[0x0034], r.phy_errors ? (1u << 3 | 1) : 1u);
    EXPECT_EQ(dev.regs.count(0x810c), r.generation == 2 ? 1u : 0u);
    if (r.generation == 2) EXPECT_EQ(dev.regs[0x810c], r.phy_error_value);
  }
  for (uint32_t generation : {0u, 2u}) {
    dev.regs.clear();
    chip.generation = generation;
    uint32_t diag = generation == 0 ? 0x8068 : 0x8048;
    uint32_t bit = generation == 0 ? 1u << 6 : 1u << 5;
    // Bit 0 stands for unrelated settings in the same register: stop may add only its own bit, and
    // start may remove only that one.
    dev.regs[diag] = 0x1;
    vesk::ath5210_rx_unit_stop(&chip);
    EXPECT_EQ(dev.regs[diag], 0x1 | bit);
    vesk::ath5210_rx_unit_start(&chip);
    EXPECT_EQ(dev.regs[diag], 0x1u);
    vesk::ath5210_set_mcast_filter(&chip, 0x11111111, 0x22222222);
    EXPECT_EQ(dev.regs[generation == 0 ? 0x8050 : 0x8040], 0x11111111u);
    EXPECT_EQ(dev.regs[generation == 0 ? 0x8054 : 0x8044], 0x22222222u);
  }
}

TEST_F(Ath5210Regs, KeyCacheEntriesAndTheirPairs) {
  for (uint32_t generation : {0u, 2u}) {
    SCOPED_TRACE(generation);
    dev.regs.clear();
    dev.log.clear();
    chip.generation = generation;
    uint32_t base = generation == 0 ? 0x9000 : 0x8800;
    // Entries are 32 bytes long, and the second half of a paired key lies 64 entries further on,
    // so entry 3 pairs with entry 67.
    uint32_t entry = base + 32 * 3, pair = base + 32 * 67;
    for (uint32_t i = 0; i < 8; i++) {
      dev.regs[entry + 4 * i] = 0x1234;
      dev.regs[pair + 4 * i] = 0x5678;
    }
    // Word 5 holds the key type, and 4 is the type that makes the reset reach the paired entry
    // too.
    dev.regs[entry + 0x14] = 4;
    ASSERT_EQ(vesk::ath5210_keycache_reset(&chip, 3), 0);
    for (uint32_t i = 0; i < 8; i++) {
      uint64_t type = generation == 0 ? 0 : 7;
      EXPECT_EQ(dev.regs[entry + 4 * i], i == 5 ? type : 0u) << i;
      // In the pair only words 0 to 3 are cleared. Word 5 receives type 7 on generation 2 and
      // keeps its old value on generation 0; words 4, 6 and 7 stay at 0x5678 on both.
      uint64_t pair_want = i < 4 ? 0 : i == 5 ? (generation == 0 ? 0x5678 : 7) : 0x5678;
      EXPECT_EQ(dev.regs[pair + 4 * i], pair_want) << i;
    }
    // A plain key type leaves the pair alone.
    dev.regs[pair] = 0x9999;
    // The type has to be put back before the second reset, since the first one overwrote it and
    // the reset decides about the pair from the type it finds.
    dev.regs[entry + 0x14] = 1;
    ASSERT_EQ(vesk::ath5210_keycache_reset(&chip, 3), 0);
    EXPECT_EQ(dev.regs[pair], 0x9999u);
  }
}

TEST_F(Ath5210Regs, GpioPinsAndTheRadioSwitch) {
  // Each pin has two direction bits at twice its number: both clear make an input, both set an
  // output. Pin 2 therefore uses bits 4 and 5, pin 5 bits 10 and 11.
  dev.regs[0x4014] = 0xffffffff;
  ASSERT_EQ(vesk::ath5210_gpio_input(&chip, 2), 0);
  EXPECT_EQ(dev.regs[0x4014], 0xffffffffu & ~(3u << 4));
  dev.regs[0x4014] = 0;
  ASSERT_EQ(vesk::ath5210_gpio_output(&chip, 5), 0);
  EXPECT_EQ(dev.regs[0x4014], 3u << 10);
  // Pin 5 is the last valid one. Direction changes and writes report an error for pin 6, whereas a
  // read has no separate status and returns all ones.
  EXPECT_EQ(positive(vesk::ath5210_gpio_output(&chip, 6)), e_inval);
  EXPECT_EQ(positive(vesk::ath5210_gpio_input(&chip, 6)), e_inval);
  EXPECT_EQ(positive(vesk::ath5210_gpio_write(&chip, 6, 1)), e_inval);
  dev.regs[0x401c] = 0x3f;
  EXPECT_EQ(vesk::ath5210_gpio_read(&chip, 4), 0u) << "pin 4 is not taken";
  EXPECT_EQ(vesk::ath5210_gpio_read(&chip, 5), 1u);
  EXPECT_EQ(vesk::ath5210_gpio_read(&chip, 6), 0xffffffffu);
  dev.regs[0x4018] = 0xf0;
  ASSERT_EQ(vesk::ath5210_gpio_write(&chip, 4, 0), 0);
  EXPECT_EQ(dev.regs[0x4018], 0xe0u);
  // Only bit 0 of the value counts: writing 3 to pin 1 turns 0xe0 into 0xe2, not 0xe6, so pin 2 is
  // untouched.
  ASSERT_EQ(vesk::ath5210_gpio_write(&chip, 1, 3), 0);
  EXPECT_EQ(dev.regs[0x4018], 0xe2u);

  // Interrupt on pin 3, level 0: pin bits cleared, pin number in 12-14,
  // bits 15 and 16; bit 24 in the chip's mask and in the register.
  dev.regs[0x4014] = 3u << 6 | 1u << 12 | 3u << 15;
  vesk::ath5210_gpio_set_irq(&chip, 3, 0);
  EXPECT_EQ(dev.regs[0x4014], (1u | 3u) << 12 | 1u << 15 | 1u << 16);
  // Level 1 differs from level 0 by bit 16 alone, which must be cleared again after the earlier
  // call had set it.
  vesk::ath5210_gpio_set_irq(&chip, 3, 1);
  EXPECT_EQ(dev.regs[0x4014], 3u << 12 | 1u << 15);
  // The interrupt bit is kept in the chip's own mask as well as the register, so a later rewrite
  // from that mask would not lose it.
  EXPECT_EQ(chip.irq_mask & (1u << 24), 1u << 24);
  EXPECT_EQ(dev.regs[0x00a0] & (1u << 24), 1u << 24);

  // The radio switch drives its pin to the opposite of the polarity while
  // on, and arms the interrupt for the pin's change when present.
  dev.regs.clear();
  chip.eeprom.rfkill_pin = 1;
  chip.eeprom.rfkill_polarity = 0;
  chip.eeprom.header = 1u << 14;  // the header's radio-switch-present bit
  // The pin's input register reads 1 throughout the enable and disable below; the fake does not
  // make it follow the driven output.
  dev.regs[0x401c] = 1u << 1;
  vesk::ath5210_radio_enable(&chip);
  EXPECT_EQ(dev.regs[0x4018], 1u << 1);
  EXPECT_EQ(dev.regs[0x4014] & (3u << 2), 0u) << "left an input";
  EXPECT_EQ(dev.regs[0x4014] & (1u << 16), 0u) << "level 1: the pin reads 1";
  vesk::ath5210_radio_disable(&chip);
  EXPECT_EQ(dev.regs[0x4018], 0u) << "driven to the polarity";
  // Arming the interrupt clears the pin's direction bits, so finding them set here shows that
  // disable makes the pin an output after its interrupt step. After enable they are clear because
  // arming comes last.
  EXPECT_EQ(dev.regs[0x4014] & (3u << 2), 3u << 2) << "an output again";
  EXPECT_EQ(dev.regs[0x4014] & (1u << 16), 1u << 16);
  // A board without the switch: the pin is driven, but no interrupt is
  // armed for it.
  dev.regs.clear();
  // Bit 24 is still set from the calls above and would hide whether this enable armed anything.
  chip.irq_mask = 0;
  // All 16 header bits except bit 14 are set, so no other bit can be taken for the switch's
  // presence.
  chip.eeprom.header = 0xbfff;
  vesk::ath5210_radio_enable(&chip);
  EXPECT_EQ(dev.regs[0x4018], 1u << 1);
  EXPECT_EQ(dev.regs[0x4014], 3u << 2) << "an output, no interrupt";
  EXPECT_EQ(chip.irq_mask & (1u << 24), 0u);
  vesk::ath5210_radio_disable(&chip);
  EXPECT_EQ(dev.regs[0x4014], 3u << 2);
  EXPECT_EQ(dev.regs[0x4018], 0u);
}

// ---- transmit queue ----

vesk::ath5210_queue data_queue() {
  // Value initialization leaves the timers at 0; the tests that want them fill them in themselves.
  // The adjustments of -1 lower the AIFS by one and halve the contention windows.
  vesk::ath5210_queue q{};
  q.subtype = 1;
  q.flags = 0x000c;
  q.aifs_adjust = q.cw_min_shift = q.cw_max_shift = -1;
  return q;
}

TEST_F(Ath5210Regs, QueueOnTheAr5210) {
  chip.generation = 0;
  chip.aifs = 2;
  chip.retry_limit = 10;
  vesk::ath5210_queue q = data_queue();
  for (uint32_t t : {0u, 1u}) {
    SCOPED_TRACE(t);
    dev.regs.clear();
    dev.log.clear();
    chip.double_rate = t;
    // The low seven bits start clear and the rest set, so the result shows both the inserted
    // value, 0x1c or 0x38, and that the bits above it are kept.
    dev.regs[0x9844] = 0xffffff80;
    ASSERT_EQ(vesk::ath5210_txq_setup(&chip, 1, &q), 0);
    ASSERT_EQ(vesk::ath5210_txq_reset(&chip), 0);
    // A = 2 - 1 = 1.
    const std::vector<uint64_t> slots =
        t ? std::vector<uint64_t>{0x1e0, 0x08000800} : std::vector<uint64_t>{0x18c, 0x400};
    // The register is written twice in one reset, and the stored value would show only the second
    // write, so the log is compared.
    EXPECT_EQ(dev.writes_to(0x8010), slots);
    EXPECT_EQ(dev.regs[0x8020], t ? 0x007d8fcfu : 0x007d8fa7u);
    // The upper field, from bit 11, is the lower one plus A times the slot value written first to
    // 0x8010: 560 + 396 = 956 at the normal rate, 480 + 480 = 960 at the double rate.
    EXPECT_EQ(dev.regs[0x8040], t ? (2u * 480) << 11 | 480 : (396u + 560) << 11 | 560);
    EXPECT_EQ(dev.regs[0x8044], t ? 0x05ae03c0u : 0x04d70398u);
    EXPECT_EQ(dev.regs[0x9844], 0xffffff80u | (t ? 0x38 : 0x1c));
    EXPECT_EQ(dev.regs[0x9804], t ? 0x6f002023u : 0x6f001020u);
    // A limit of 10 fills both low nibbles, giving 0xaa.
    EXPECT_EQ(dev.regs[0x801c], 7u << 20 | 0x820aa);
    // The per-queue window register belongs to the later generations and must not be touched here.
    EXPECT_EQ(dev.regs.count(0x1040), 0u);
  }
  // The retry override caps at 15.
  chip.retry_override = 1;
  chip.retry_limit = 20;
  ASSERT_EQ(vesk::ath5210_txq_reset(&chip), 0);
  EXPECT_EQ(dev.regs[0x801c], 7u << 20 | 0x82000 | 0xf | 0xf0);
  // Tries both sides of the four-bit limit: 16 is held to 15, 15 passes unchanged, and 3 gives
  // 0x33. The queue needs no new setup, since the reset works from the properties stored in the
  // chip.
  for (auto [limit, field] : {std::pair{16u, 15u}, std::pair{15u, 15u}, std::pair{3u, 3u}}) {
    chip.retry_limit = limit;
    ASSERT_EQ(vesk::ath5210_txq_reset(&chip), 0);
    EXPECT_EQ(dev.regs[0x801c], 7u << 20 | 0x82000 | field | field << 4) << limit;
  }
}

TEST_F(Ath5210Regs, QueueTimersBurstsAndEveryInterrupt) {
  vesk::ath5210_queue q{};
  q.flags = 0x1ff | 1u << 9 | 1u << 11;
  q.cbr_period = 0x123456;
  q.cbr_overflow = 5;
  q.ready_time = 0x1000;
  q.burst_time = 0x2345;
  chip.aifs = 2;
  // Bit 11 selects its own window and AIFS, which is why the AIFS of 2 set above does not appear
  // in the result.
  chip.channel_hw = 0x800 | 0x140;  // a channel whose value has bit 11
  ASSERT_EQ(vesk::ath5210_txq_setup(&chip, 1, &q), 0);
  ASSERT_EQ(vesk::ath5210_txq_reset(&chip), 0);
  EXPECT_EQ(dev.regs[0x1040], 3u | 7u << 10) << "window 3-7, AIFS 0";
  // The period takes the low 24 bits and the overflow limit starts at bit 24, together 0x05123456.
  EXPECT_EQ(dev.regs[0x08c0], 0x123456u | 5u << 24);
  EXPECT_EQ(dev.regs[0x09c0], 1u << 11 | 1u | 1u << 8 | 1u << 9);
  EXPECT_EQ(dev.regs[0x0900], 0x1000u | 0x1000000);
  EXPECT_EQ(dev.regs[0x10c0], 0x2345u | 0x100000);
  EXPECT_EQ(dev.writes_to(0x1100), (std::vector<uint64_t>{1u << 8 | 1u << 24, 0x200000, 0x200}));
  EXPECT_EQ(dev.regs[0x00a4], 1u | 1u << 16);
  EXPECT_EQ(dev.regs[0x00a8], 1u | 1u << 16);
  EXPECT_EQ(dev.regs[0x00ac] & 0x3ff, 1u);
  EXPECT_EQ(dev.regs[0x00b0], 1u | 1u << 16);
  EXPECT_EQ(dev.regs[0x00b4], 1u);
  EXPECT_EQ(dev.regs[0x004c], 1u << 10);
  EXPECT_EQ(chip.queue.flags & (1u << 12), 0u);
  // Subtype 2 on a data queue is marked.
  q.subtype = 2;
  // The mark is looked for in the chip's stored copy of the properties, and setting them is
  // enough; no queue reset is needed.
  ASSERT_EQ(vesk::ath5210_txq_set_props(&chip, &q), 0);
  EXPECT_EQ(chip.queue.flags & (1u << 12), 1u << 12);
  // Generation 1 takes the CCK window on 2.4 GHz, not the bit-11 one.
  chip.generation = 1;
  // Bit 11 stays set on purpose, to show that generation 1 ignores it.
  chip.channel_hw = 0x800 | 0xc0;
  q = data_queue();
  ASSERT_EQ(vesk::ath5210_txq_setup(&chip, 1, &q), 0);
  ASSERT_EQ(vesk::ath5210_txq_reset(&chip), 0);
  // With the shifts of -1 the windows 31 and 1023 become 15 and 511, and the AIFS is 2 - 1 = 1,
  // placed at bit 20.
  EXPECT_EQ(dev.regs[0x1040], 15u | 511u << 10 | 1u << 20);
}

// ---- RF field tables ----

struct field_row {
  // Positions count from 1 along the bank's bit stream, which puts eight bits in each 32-bit word;
  // the lane picks the byte of the word that holds them.
  uint32_t id, bank, width, position, lane;
};
// As published: id: bank/width/position/lane.
const std::vector<field_row> f1 = {
    {0, 6, 3, 119, 0}, {2, 6, 3, 122, 0}, {1, 6, 3, 104, 0}, {3, 6, 3, 107, 0},  {6, 6, 1, 95, 0},
    {8, 6, 4, 96, 0},  {19, 6, 1, 51, 3}, {20, 6, 1, 45, 3}, {30, 7, 6, 29, 0},  {31, 7, 1, 4, 0},
    {32, 7, 1, 36, 0}, {33, 7, 6, 37, 0}, {34, 7, 5, 19, 0}, {35, 7, 5, 24, 0},  {36, 7, 2, 49, 0}};
const std::vector<field_row> f2a = {
    {0, 6, 3, 269, 0},  {2, 6, 3, 272, 0},  {1, 6, 3, 261, 0},  {3, 6, 3, 264, 0},  {4, 6, 1, 260, 0},
    {5, 6, 1, 259, 0},  {7, 6, 1, 284, 0},  {8, 6, 2, 252, 0},  {21, 6, 1, 172, 3}, {22, 6, 1, 171, 3},
    {23, 6, 1, 170, 3}, {24, 6, 1, 166, 3}, {25, 6, 1, 165, 3}, {26, 6, 1, 164, 3}, {30, 7, 6, 14, 0},
    {37, 7, 1, 36, 0},  {38, 7, 2, 37, 0},  {39, 7, 4, 32, 0},  {40, 7, 4, 58, 0},  {41, 7, 4, 62, 0},
    {42, 7, 4, 66, 0},  {43, 7, 4, 70, 0},  {44, 7, 4, 74, 0},  {45, 7, 4, 78, 0}};
const std::vector<field_row> f2b = {
    {0, 6, 3, 287, 0},  {2, 6, 3, 290, 0},  {1, 6, 3, 279, 0},  {3, 6, 3, 282, 0},  {4, 6, 1, 278, 0},
    {5, 6, 1, 277, 0},  {7, 6, 1, 302, 0},  {9, 6, 2, 270, 0},  {10, 6, 2, 257, 0}, {21, 6, 1, 176, 3},
    {22, 6, 1, 175, 3}, {23, 6, 1, 174, 3}, {24, 6, 1, 170, 3}, {25, 6, 1, 169, 3}, {26, 6, 1, 168, 3},
    {27, 6, 1, 140, 3}, {28, 6, 1, 139, 3}, {11, 6, 2, 90, 2},  {12, 6, 2, 92, 2},  {13, 6, 2, 94, 2},
    {14, 6, 1, 254, 2}, {15, 6, 1, 281, 1}, {16, 6, 2, 1, 3},   {17, 6, 2, 3, 3},   {30, 7, 6, 14, 0},
    {37, 7, 1, 36, 0},  {38, 7, 2, 37, 0},  {39, 7, 4, 32, 0},  {40, 7, 4, 58, 0},  {41, 7, 4, 62, 0},
    {42, 7, 4, 66, 0},  {43, 7, 4, 70, 0},  {44, 7, 4, 74, 0},  {45, 7, 4, 78, 0}};
const std::vector<field_row> f3 = {{0, 6, 3, 168, 0}, {2, 6, 3, 165, 0}};
const std::vector<field_row> f4 = {{0, 6, 3, 241, 0},  {2, 6, 3, 238, 0}, {1, 6, 3, 247, 0},
                                   {3, 6, 3, 244, 0},  {18, 6, 3, 131, 3}, {29, 6, 1, 291, 2}};
const std::vector<field_row> f5 = {{0, 6, 3, 178, 0}, {2, 6, 3, 175, 0}};
const std::vector<field_row> f6 = {{0, 6, 3, 193, 0}, {2, 6, 3, 190, 0}};

TEST_F(Ath5210Regs, FieldTablesPlaceEachFieldWhereItsLayoutSays) {
  // Kind 2 has two layouts, told apart by its revision, and kinds 6 and 7 share one.
  struct radio {
    uint32_t kind;
    uint16_t radio_rev;
    const std::vector<field_row>* fields;
  } radios[] = {{1, 0, &f1}, {2, 0x34, &f2a}, {2, 0x36, &f2b}, {3, 0, &f3},
                {4, 0, &f4}, {5, 0, &f5},     {6, 0, &f6},     {7, 0, &f6}};
  for (const radio& r : radios) {
    SCOPED_TRACE(r.kind * 0x100 + r.radio_rev);
    chip.radio_kind = r.kind;
    chip.radio_rev = r.radio_rev;
    uint32_t count = 0;
    const vesk::ath5210_rf_field_desc* table = vesk::ath5210_rf_fields_of(&chip, &count);
    // The table's length is compared as well, so an entry added to the driver without a row here
    // fails the test.
    ASSERT_EQ(count, r.fields->size());
    // Banks 6 and 7 start at words 0 and 40 of an 80-word buffer.
    std::vector<uint32_t> buffer(80);
    chip.rf_buffer = buffer.data();
    chip.rf_rows = 80;
    chip.rf_fields = count;
    chip.rf_bank_first[6] = 0;
    // The highest bank 6 position, 302, falls in word 37, so the two banks cannot overlap in the
    // buffer.
    chip.rf_bank_first[7] = 40;
    for (const field_row& f : *r.fields) {
      SCOPED_TRACE(f.id);
      // Cleared for each field, so that the comparison of the whole buffer finds any bit written
      // outside the current field.
      std::fill(buffer.begin(), buffer.end(), 0);
      ASSERT_EQ(vesk::ath5210_rf_field(&chip, table, (1u << f.width) - 1, f.id, true), 1u);
      std::vector<uint32_t> want(80);
      for (uint32_t b = 0; b < f.width; b++) {
        // For position 96 and width 4 the bits are 95 to 98: bit 7 of word 11, then bits 0 to 2 of
        // word 12. In lane 3, position 51 is bit 50, which lands in word 6 at bit 2 + 24 = 26.
        uint32_t bit = f.position - 1 + b;
        want[(f.bank == 6 ? 0 : 40) + bit / 8] |= 1u << (bit % 8 + 8 * f.lane);
      }
      EXPECT_EQ(buffer, want);
    }
    // The buffer ends with this pass of the loop, so the chip must not keep pointing to it.
    chip.rf_buffer = nullptr;
  }
}

// ---- calibration ----

TEST_F(Ath5210Regs, PeriodicCalibrationOfTheLaterRadios) {
  chip.radio_kind = 2;
  chip.rx_corr_running = 1;
  chip.max_power = 40;
  chip.gain.state = 1;
  // Clearing the register on each write makes a calibration request look finished at once;
  // otherwise the driver would wait until it gave up.
  dev.hooks[0x9860].write = [](uint64_t& stored, uint64_t, uint32_t) { stored = 0; };
  dev.regs[0x9864] = static_cast<uint64_t>(0x1a6u << 19);
  // A = -4000, B = 1280, C = 2560: i_div = (1280 + 640) >> 7 = 15,
  // q_div = 20; i = 266 & 0x3f = 10, q = 64 & 0x1f = 0.
  dev.regs[0x9c18] = static_cast<uint32_t>(-4000);
  dev.regs[0x9c10] = 1280;
  dev.regs[0x9c14] = 2560;
  ASSERT_EQ(vesk::ath5210_calibrate(&chip), 0);
  // The three writes build on each other: first the coefficients with bit 11, then 0xf000, and
  // last bit 16, which starts the next measurement.
  EXPECT_EQ(dev.writes_to(0x9920),
            (std::vector<uint64_t>{0x800 | 10u << 5, 0x800 | 10u << 5 | 0xf000,
                                   0x800 | 10u << 5 | 0xf000 | 1u << 16}));
  EXPECT_EQ(dev.reads_of(0x9c18), 10u);
  // The field holds 36, which is the maximum power of 40 less 4.
  EXPECT_EQ(dev.regs[0x9930], ((36u << 9) & 0x7e00) | 0x8000);
  EXPECT_EQ(chip.gain.state, 2);
  // Large measurements are held to the coefficient limits: i 31, q 15.
  dev.regs.erase(0x9920);
  dev.log.clear();
  dev.regs[0x9c18] = static_cast<uint32_t>(-10000);
  dev.regs[0x9c10] = 0x7f00;
  dev.regs[0x9c14] = 0x800;
  ASSERT_EQ(vesk::ath5210_calibrate(&chip), 0);
  // i_div = (1024 + 0x3f80) >> 7 = 135, -(-10000) / 135 = 74 & 0x3f = 10;
  // q_div = 16, 0x7f00 / 16 = 2032 & 0x1f = 16 -> 15.
  EXPECT_EQ(dev.writes_to(0x9920).at(0), uint64_t{0x800 | 15 | 10u << 5});
  // A measurement still running is left alone.
  dev.log.clear();
  dev.regs[0x9920] = 1u << 16;
  ASSERT_EQ(vesk::ath5210_calibrate(&chip), 0);
  EXPECT_TRUE(dev.writes_to(0x9920).empty());
}

TEST_F(Ath5210Regs, PeriodicCalibrationOfTheAr5210Radio) {
  chip.generation = 0;
  chip.radio_kind = 0;
  chip.limit_5ghz_low = 5120;
  chip.limit_5ghz_high = 5430;
  chip.channel_freq = 5180;
  chip.channel_hw = 0x140;
  // Ones in these registers make the temporary changes visible: the log must show the altered
  // value first and then the original one restored.
  dev.regs[0x8024] = 0xffffffff;
  dev.regs[0x9858] = 0x1;
  dev.regs[0x985c] = 0xffffffff;
  dev.regs[0x9868] = 0xffffffff;
  dev.hooks[0x9860].write = [](uint64_t& stored, uint64_t, uint32_t) { stored = 0; };
  dev.regs[0x9864] = static_cast<uint64_t>(0x1a6u << 19);
  ASSERT_EQ(vesk::ath5210_calibrate(&chip), 0);
  EXPECT_EQ(dev.writes_to(0x9858), (std::vector<uint64_t>{0x1 | 0xffu << 18, 0x1}));
  EXPECT_EQ(dev.writes_to(0x985c),
            (std::vector<uint64_t>{(0xffffffffu & 0xffc0007f) | 0x3fc080, 0xffffffff}));
  EXPECT_EQ(dev.writes_to(0x9868),
            (std::vector<uint64_t>{(0xffffffffu & 0xfffe001f) | 0x1180, 0xffffffff}));
  EXPECT_EQ(dev.writes_to(0x98d4), std::vector<uint64_t>{0x21});
  EXPECT_EQ(dev.writes_to(0x981c), std::vector<uint64_t>{1});
  // Bit 23 is cleared for the duration of the calibration and set again at its end.
  EXPECT_EQ(dev.writes_to(0x8024), (std::vector<uint64_t>{0xff7fffff, 0xffffffff}));
  EXPECT_EQ(dev.regs[0x8068] & (3u << 5), 0u);
  std::vector<uint64_t> control = dev.writes_to(0x9808);
  ASSERT_EQ(control.size(), 4u);
  EXPECT_EQ(control[0] & (1u << 27), 1u << 27);
  EXPECT_EQ(control[1] & (1u << 27), 0u);
  // A calibration that never ends: try again, the saved registers back.
  dev.hooks.erase(0x9860);
  dev.regs[0x9860] = 0;
  dev.log.clear();
  EXPECT_EQ(positive(vesk::ath5210_calibrate(&chip)), e_again);
  EXPECT_EQ(dev.writes_to(0x9858).back(), 0x1u);
  // After a failure the two bits that a successful run clears stay set, although the saved
  // registers are restored in both cases.
  EXPECT_EQ(dev.regs[0x8068] & (3u << 5), 3u << 5) << "left as set";
}

}  // namespace
