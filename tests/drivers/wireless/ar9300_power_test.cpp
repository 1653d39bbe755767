// AR9300 transmit power on a register file: target powers interpolated
// from a synthetic EEPROM image, lowered by the conformance test limits,
// the regulatory maximum, the antenna gain, the power reduction and the
// chain count; the rate power registers, and each chain's open-loop
// correction and temperature compensation.
//
// The image is built here from the image layout (offsets and encodings of
// the EEPROM description), never through the driver's own tables; every
// expected target is worked out by hand in the comments beside it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/wireless/ar5416_hw.h"
#include "net/net_fixture.h"
#include "support/fake_regs.h"

namespace {

using namespace vesk;
using namespace vesk::test;

// ---- The image encoder ----

// Frequency bytes: 2.4 GHz b is 2300 + b MHz, 5 GHz b is 4800 + 5b MHz.
constexpr uint8_t f2(int mhz) { return uint8_t(mhz - 2300); }
constexpr uint8_t f5(int mhz) { return uint8_t((mhz - 4800) / 5); }
constexpr uint8_t edge_flag = 0x40;

struct image {
  std::array<uint8_t, 1088> b{};
  static constexpr uint32_t modal_2g = 0x035, modal_5g = 0x1a2, ext2 = 0x1e9;

  void put32(uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  }
  // Calibration record [chain][frequency] of a band: correction and
  // temperature.
  void cal(bool g2, uint32_t chain, uint32_t freq, int8_t correction, uint8_t temperature) {
    const uint32_t at = (g2 ? 0x08d + (chain * 3 + freq) * 6 : 0x1ff + (chain * 8 + freq) * 6);
    b[at] = uint8_t(correction);
    b[at + 2] = temperature;
  }
  // CTL entry i of a band: index, then edges as (frequency byte, power byte).
  void ctl(bool g2, uint32_t i, uint8_t index, std::vector<std::pair<uint8_t, uint8_t>> edges) {
    const uint32_t n = g2 ? 4 : 8;
    b[(g2 ? 0x136 : 0x3a7) + i] = index;
    for (uint32_t k = 0; k < n; ++k) {
      const auto e = k < edges.size() ? edges[k] : std::pair<uint8_t, uint8_t>{0xff, 0};
      b[(g2 ? 0x142 : 0x3b0) + i * n + k] = e.first;
      b[(g2 ? 0x172 : 0x3f8) + i * n + k] = e.second;
    }
  }
};

// The reference image of these tests.
//
// 2.4 GHz: target frequencies 2412, 2437, 2472 (CCK: 2412, 2472).
//   legacy OFDM [freq][group]: {40,38,36,34}, {44,42,40,38}, {30,30,30,30}
//   CCK [freq][group]: {36 x4}, {30 x4}
//   HT20: 46 - group at every frequency; HT40: group 0 is 70, others 42 - group.
//   Calibration frequencies 2412, 2437, 2472.
// 5 GHz: target frequencies 5180, 5300, 5400, 5500, 5580, 5700, 5785, 5825.
//   legacy OFDM: 30 + 2i - group at point i; HT20: 40 - group; HT40: 38 - group.
image reference_image() {
  image im;
  uint8_t* e = im.b.data();
  e[0] = 2;
  e[0x20] = 0x11;  // one transmit and one receive chain
  const uint8_t t2[3] = {f2(2412), f2(2437), f2(2472)};
  e[0x0c3] = f2(2412);
  e[0x0c4] = f2(2472);
  for (int i = 0; i < 3; ++i) e[0x0c5 + i] = e[0x0c8 + i] = e[0x0cb + i] = t2[i];
  const uint8_t legacy[3][4] = {{40, 38, 36, 34}, {44, 42, 40, 38}, {30, 30, 30, 30}};
  for (int i = 0; i < 3; ++i)
    for (int g = 0; g < 4; ++g) e[0x0d6 + 4 * i + g] = legacy[i][g];
  for (int g = 0; g < 4; ++g) {
    e[0x0ce + g] = 36;
    e[0x0ce + 4 + g] = 30;
  }
  for (int i = 0; i < 3; ++i)
    for (int g = 0; g < 14; ++g) {
      e[0x0e2 + 14 * i + g] = uint8_t(46 - g);
      e[0x10c + 14 * i + g] = uint8_t(g == 0 ? 70 : 42 - g);
    }
  for (int i = 0; i < 3; ++i) e[0x08a + i] = t2[i];

  const int t5[8] = {5180, 5300, 5400, 5500, 5580, 5700, 5785, 5825};
  for (int i = 0; i < 8; ++i) {
    e[0x28f + i] = e[0x297 + i] = e[0x29f + i] = f5(t5[i]);
    e[0x1f7 + i] = f5(t5[i]);
    for (int g = 0; g < 4; ++g) e[0x2a7 + 4 * i + g] = uint8_t(30 + 2 * i - g);
    for (int g = 0; g < 14; ++g) {
      e[0x2c7 + 14 * i + g] = uint8_t(40 - g);
      e[0x337 + 14 * i + g] = uint8_t(38 - g);
    }
  }
  return im;
}

// ---- Expected targets and the rate power registers ----

struct targets {
  std::array<uint8_t, 4> legacy;
  std::array<uint8_t, 4> cck;
  std::array<uint8_t, 14> ht20;
  std::array<uint8_t, 14> ht40;
  // T0-T35 in the order of the target array.
  uint8_t at(int i) const {
    if (i < 4) return legacy[i];
    if (i < 8) return cck[i - 4];
    if (i < 22) return ht20[i - 8];
    return ht40[i - 22];
  }
};

std::array<uint8_t, 14> ht(std::initializer_list<int> v) {
  std::array<uint8_t, 14> a{};
  int i = 0;
  for (int x : v) a[i++] = uint8_t(x);
  return a;
}
std::array<uint8_t, 14> ht_from(int first) {
  std::array<uint8_t, 14> a{};
  for (int g = 0; g < 14; ++g) a[g] = uint8_t(first - g);
  return a;
}
std::array<uint8_t, 14> capped(std::array<uint8_t, 14> a, int cap) {
  for (uint8_t& v : a) v = uint8_t(v > cap ? cap : v);
  return a;
}
std::array<uint8_t, 4> all4(int v) { return {uint8_t(v), uint8_t(v), uint8_t(v), uint8_t(v)}; }

// The rate power registers as the chip's register description lays them
// out: four targets per register (-1: the byte is 0), in write order.
struct rate_reg {
  uint32_t reg;
  int t[4];
};
constexpr rate_reg rate_layout[] = {
    {0xa3c0, {0, 0, 0, 0}},     {0xa3c4, {0, 1, 2, 3}},     {0xa3c8, {4, -1, 4, 4}},     {0xa3cc, {4, 5, 6, 7}},
    {0xa3e0, {4, 0, 4, 0}},     {0xa3d0, {8, 9, 10, 11}},   {0xa3d4, {12, 13, 14, 15}},  {0xa3e4, {16, 17, 18, 19}},
    {0xa3e8, {20, 21, 34, 35}}, {0xa3d8, {22, 23, 24, 25}}, {0xa3dc, {26, 27, 28, 29}},  {0xa3ec, {30, 31, 32, 33}},
};

bool dummy_eeprom_read(ar5416_common*, uint32_t, uint16_t*) { return false; }
void dummy_cachesize(ar5416_common*, uint32_t* words) { *words = 8; }
const ar5416_bus_ops no_bus = {0, dummy_cachesize, dummy_eeprom_read, nullptr, nullptr};

class Ar9300Power : public net_test::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    hw_ = std::make_unique<ar5416_hw>();
    ar5416_hw_init(hw_.get(), regs_.region(), 0x0030, &no_bus);
    hw_->mac_version = ar5416_mac_9300;
    hw_->tx_chainmask = 1;
    im_ = reference_image();
  }

  // Runs the transmit-power operation of the AR9300 EEPROM record.
  void run(int freq, uint32_t mode, uint16_t domain, uint8_t twice_max, uint8_t limit = 63, bool test = false,
           uint8_t antenna_reduction = 0) {
    std::memcpy(hw_->eeprom, im_.b.data(), im_.b.size());
    chan_ = {};
    chan_.frequency = uint16_t(freq);
    chan_.mode = mode;
    chan_.flags = freq < 4000 ? ar5416_chan_2ghz : ar5416_chan_5ghz;
    regs_.log.clear();
    ASSERT_EQ(ar9300_eeprom_ops.tx_power_set, &ar9300_tx_power_set);
    ar9300_eeprom_ops.tx_power_set(hw_.get(), &chan_, domain, antenna_reduction, twice_max, limit, test);
  }
  std::vector<uint64_t> writes(uint32_t r) const { return regs_.writes_to(r); }
  uint32_t reg(uint32_t r) { return uint32_t(regs_.regs[r]); }

  // The rate power registers hold these targets (6 bits each), written
  // once each in the register order, after a 0 to 0xa458.
  void expect_rates(const targets& t) {
    std::vector<uint32_t> order;
    size_t reset_at = regs_.log.size();
    for (size_t i = 0; i < regs_.log.size(); ++i) {
      const reg_access& a = regs_.log[i];
      if (!a.write) continue;
      if (a.reg == 0xa458 && reset_at == regs_.log.size()) {
        EXPECT_EQ(a.value, 0u);
        reset_at = i;
      }
      if (a.reg >= 0xa3c0 && a.reg <= 0xa3ec) {
        EXPECT_GT(i, reset_at) << std::hex << a.reg << " before the 0xa458 write";
        order.push_back(a.reg);
      }
    }
    ASSERT_EQ(order.size(), 12u);
    for (size_t k = 0; k < 12; ++k) {
      const rate_reg& rr = rate_layout[k];
      EXPECT_EQ(order[k], rr.reg) << k;
      uint32_t want = 0;
      for (int b = 0; b < 4; ++b)
        if (rr.t[b] >= 0) want |= uint32_t(t.at(rr.t[b]) & 0x3f) << (8 * b);
      EXPECT_EQ(reg(rr.reg), want) << std::hex << "register 0x" << rr.reg;
    }
  }

  reg_device regs_;
  std::unique_ptr<ar5416_hw> hw_;
  image im_;
  ar5416_channel chan_{};
};

constexpr uint32_t mode_g = 0xc0, mode_a = 0x140, mode_ht20_2g = 0x10080, mode_ht40plus_2g = 0x20080;

// ---- Targets, the regulatory limit and the chain count ----

TEST_F(Ar9300Power, OutsideEveryCtlEdgeOnlyTheRegulatoryLimitAndTheChainsLower) {
  // CTL entries of domain 0x10 whose edges never reach 2442 MHz: all below
  // it (CCK), the first edge above it (legacy), an unflagged edge below
  // it (HT20). Each gives 63.
  im_.ctl(true, 0, 0x11, {{f2(2412), 16}, {f2(2417), 16}, {f2(2422), 16}, {f2(2427), 16}});
  im_.ctl(true, 1, 0x12, {{f2(2457), 10}, {f2(2462), 10}, {f2(2467), 10}, {f2(2472), 10}});
  im_.ctl(true, 2, 0x15, {{f2(2437), 12}, {f2(2447), 12}});

  // At 2442, between 2437 and 2472 (35 MHz, 5 MHz in):
  //   legacy 44->30: q = 2*-14*5/35 = -4, 44 - 2 = 42; 42->30: q = -120/35 = -3,
  //   42 - 1 - 1 = 40; 40->30: q = -2, 39; 38->30: q = -2, 37.
  //   CCK 36 at 2412 -> 30 at 2472: q = 2*-6*30/60 = -6, 33.
  // One chain, twice the maximum 40 below the limit 63: 40. Modes 1, 2, 5
  // cap CCK, legacy and HT20 at 40; HT40 stays.
  const struct {
    const char* what;
    uint8_t chains;
    uint8_t twice_max, limit;
    targets want;
    uint8_t frame_power;
  } cases[] = {
      {"one chain: the regulatory maximum", 1, 40, 63,
       {{40, 40, 39, 37}, all4(33), capped(ht_from(46), 40), ht({70, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29})},
       40},
      {"a power limit below the maximum", 1, 40, 36,
       {all4(36), all4(33), capped(ht_from(46), 36), ht({70, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29})},
       36},
      {"two chains drop the limit by 6", 3, 40, 63,
       {all4(34), all4(33), capped(ht_from(46), 34), ht({70, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29})},
       34},
      {"three chains and a limit of 8 leave 0", 7, 8, 63,
       {all4(0), all4(0), capped(ht_from(46), 0), ht({70, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29})}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hw_->tx_chainmask = c.chains;
    run(2442, mode_g, 0x10, c.twice_max, c.limit);
    expect_rates(c.want);
    EXPECT_EQ(hw_->regulatory.max_power, c.frame_power) << "legacy target 0 on a 20 MHz channel";
    EXPECT_EQ(hw_->regulatory.power_limit, c.frame_power) << "the per-frame cap";
  }
  // HT40 target 0 is 70: its register byte keeps 6 bits (70 & 63 = 6).
  EXPECT_EQ(reg(0xa3d8) & 0xff, 6u);
  EXPECT_EQ(reg(0xa3c8) & 0xff00, 0u) << "byte 1 of 0xa3c8 is always 0";
}

TEST_F(Ar9300Power, TheTestFlagOnlyReportsTheHighestTarget) {
  regs_.regs[0xa3c0] = 0x12345678;
  run(2442, mode_g, 0x10, 40, 63, true);
  EXPECT_EQ(hw_->regulatory.max_power, 70u) << "HT40 group 0, the highest of the 36";
  for (const reg_access& a : regs_.log) EXPECT_FALSE(a.write) << std::hex << a.reg;
  EXPECT_EQ(reg(0xa3c0), 0x12345678u);
}

TEST_F(Ar9300Power, AntennaGainAndThePowerReductionIndex) {
  // Antenna gain 6 half-dB: min(0 - 6, 0) + 40 = 34. Index 1 (3 dB) takes
  // 6 more: 28; index 3 (9 dB) 18 more: 16. Index 4 (63 dB) leaves
  // nothing: 40 - 126 is below 0, and the limit is 0 (as an unsigned
  // number it would have lifted the limit to 63).
  const struct {
    const char* what;
    int8_t gain;
    uint32_t index;
    uint8_t antenna_reduction;
    uint8_t legacy0;
  } cases[] = {
      {"antenna gain 6", 6, 0, 0, 34},
      {"antenna gain below the reduction adds nothing", -4, 0, 0, 40},
      {"antenna reduction 8 over gain 6 adds nothing", 6, 0, 8, 40},
      {"reduction index 1", 6, 1, 0, 28},
      {"reduction index 2", 0, 2, 0, 28},
      {"reduction index 3", 6, 3, 0, 16},
      {"reduction index 4", 0, 4, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    im_.b[image::modal_2g + 0x2e] = uint8_t(c.gain);
    hw_->regulatory.power_scale = c.index;
    run(2437, mode_g, 0x10, 40, 63, false, c.antenna_reduction);
    // At 2437 legacy is {44, 42, 40, 38}: target 0 is capped at the limit.
    EXPECT_EQ(reg(0xa3c0) & 0x3f, c.legacy0);
    EXPECT_EQ(hw_->regulatory.max_power, c.legacy0);
  }
}

// ---- Conformance test limits ----

TEST_F(Ar9300Power, CtlBandEdgesPerDomain) {
  // 2.4 GHz entries:
  //   0x12 legacy: an edge at 2437 exactly, power 30.
  //   0x11 CCK: a flagged edge at 2412 (28), the next at 2462: 2437 lies
  //        between, the earlier edge's flag gives 28.
  //   0x15 HT20: an unflagged edge at 2412, the next at 2462: 63.
  //   0x31, 0x32: another domain's CCK (20) and legacy (25) at 2437.
  //   0x11 again, power 10: never reached, the first entry decides.
  //   0x17 HT40: an edge at 2447 (24) and one at 2462, unflagged.
  im_.ctl(true, 0, 0x12, {{f2(2412), 50}, {f2(2437), 30}, {f2(2462), 50}});
  im_.ctl(true, 1, 0x11, {{f2(2412), edge_flag | 28}, {f2(2462), 50}});
  im_.ctl(true, 2, 0x15, {{f2(2412), 20}, {f2(2462), 20}});
  im_.ctl(true, 3, 0x31, {{f2(2437), 20}});
  im_.ctl(true, 4, 0x32, {{f2(2437), 25}});
  im_.ctl(true, 5, 0x11, {{f2(2437), 10}});
  im_.ctl(true, 6, 0x17, {{f2(2447), 24}, {f2(2462), 30}});
  // At 2437: legacy {44, 42, 40, 38}; CCK 36 -> 30 over 60 MHz, 25 in:
  // q = 2*-6*25/60 = -5, 36 - 2 - 1 = 33; HT20 46 - g; HT40 70, 42 - g.
  const std::array<uint8_t, 14> ht40_free = ht({70, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29});
  const struct {
    const char* what;
    uint32_t mode;
    uint16_t domain;
    targets want;
    uint8_t frame_power;
  } cases[] = {
      {"domain 0x10: each mode's first entry", mode_g, 0x10,
       {all4(30), all4(28), capped(ht_from(46), 40), ht40_free}, 30},
      {"domain 0x30: another domain's entries", mode_g, 0x30,
       {all4(25), all4(20), capped(ht_from(46), 40), ht40_free}, 25},
      {"domain 0xe0: the smallest over every domain", mode_g, 0xe0,
       {all4(25), all4(10), capped(ht_from(46), 40), ht40_free}, 25},
      {"domain 0x20: no entry, only the limit", mode_g, 0x20,
       {{40, 40, 40, 38}, all4(33), capped(ht_from(46), 40), ht40_free}, 40},
      {"HT20: the frame power is HT20 group 0", mode_ht20_2g, 0x10,
       {all4(30), all4(28), capped(ht_from(46), 40), ht40_free}, 40},
      // HT40 above: synthesiser 2447 (mode 7 hits the edge there: 24),
      // control 2437, extension 2457 (modes 0x8001, 0x8002 change nothing).
      {"HT40: mode 7 at the synthesiser centre", mode_ht40plus_2g, 0x10,
       {all4(30), all4(28), capped(ht_from(46), 40), capped(ht40_free, 24)}, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run(2437, c.mode, c.domain, 40);
    expect_rates(c.want);
    EXPECT_EQ(hw_->regulatory.max_power, c.frame_power);
  }
  // With the test flag the highest target comes out instead: HT20 group 0
  // at the limit 40 (HT40 is capped at 24 on this channel).
  run(2437, mode_ht40plus_2g, 0x10, 40, 63, true);
  EXPECT_EQ(hw_->regulatory.max_power, 40u);
}

TEST_F(Ar9300Power, FiveGigahertzTargetsAndCtl) {
  // 5 GHz entries of domain 0x10: 0x10 legacy with edges 5180, a flagged
  // 5500 (20) and 5600; 0x16 HT20 with an edge at 5520 exactly (26).
  im_.ctl(false, 0, 0x10, {{f5(5180), 40}, {f5(5500), edge_flag | 20}, {f5(5600), 40}});
  im_.ctl(false, 1, 0x16, {{f5(5520), 26}});
  // At 5520, between 5500 (point 3) and 5580 (point 4), 20 of 80 MHz in:
  //   legacy group g: 36 - g -> 38 - g: q = 2*2*20/80 = 1, 36 - g + 0 + 1 =
  //   37 - g, then the CTL's 20. CCK over 2412 and 2472, both below: the
  //   2472 values (30). HT20 40 - g capped at 26; HT40 38 - g uncapped on
  //   a 20 MHz channel.
  run(5520, mode_a, 0x10, 60);
  expect_rates({all4(20), all4(30), capped(ht_from(40), 26), ht_from(38)});
  // An HT40 entry (0x18) limits nothing on a 20 MHz channel: only the
  // first two 5 GHz modes (legacy, HT20) are looked up there.
  im_.ctl(false, 2, 0x18, {{f5(5520), 10}});
  run(5520, mode_a, 0x10, 60);
  expect_rates({all4(20), all4(30), capped(ht_from(40), 26), ht_from(38)});
  im_.ctl(false, 2, 0, {});
  im_.ctl(false, 0, 0, {});
  // Without CTL entries the interpolation shows: 37, 36, 35, 34. An index
  // of 0 ends the list, so the HT20 entry behind it is not reached either.
  run(5520, mode_a, 0x10, 60);
  expect_rates({{37, 36, 35, 34}, all4(30), ht_from(40), ht_from(38)});
  EXPECT_EQ(hw_->regulatory.max_power, 37u);
}

TEST_F(Ar9300Power, EachGroupInterpolatesOverItsOwnFrequencies) {
  // 2.4 GHz HT20 points 2412, 2422, 2432 (20, 30, 40) and HT40 points 2442,
  // 2452, 2462 (15, 25, 35); legacy and CCK keep the reference image's.
  // At 2437 HT20 has no point above: 40; HT40 none below: 15.
  const int ht20_f[3] = {2412, 2422, 2432}, ht40_f[3] = {2442, 2452, 2462};
  for (int i = 0; i < 3; ++i) {
    im_.b[0x0c8 + i] = f2(ht20_f[i]);
    im_.b[0x0cb + i] = f2(ht40_f[i]);
    for (int g = 0; g < 14; ++g) {
      im_.b[0x0e2 + 14 * i + g] = uint8_t(20 + 10 * i);
      im_.b[0x10c + 14 * i + g] = uint8_t(15 + 10 * i);
    }
  }
  run(2437, mode_g, 0x10, 63);
  expect_rates({{44, 42, 40, 38}, all4(33), capped(ht_from(99), 40), capped(ht_from(99), 15)});
  // 5 GHz HT20 points 5180-5320 in 20 MHz steps (20 + i) and HT40 points
  // 5500-5640 (10 + i). At 5400: HT20 has none above, the 5320 one: 27;
  // HT40 none below, its first: 10. Legacy: the reference 5400 point,
  // 34 - g.
  for (int i = 0; i < 8; ++i) {
    im_.b[0x297 + i] = f5(5180 + 20 * i);
    im_.b[0x29f + i] = f5(5500 + 20 * i);
    for (int g = 0; g < 14; ++g) {
      im_.b[0x2c7 + 14 * i + g] = uint8_t(20 + i);
      im_.b[0x337 + 14 * i + g] = uint8_t(10 + i);
    }
  }
  run(5400, mode_a, 0x10, 63);
  expect_rates({{34, 33, 32, 31}, all4(30), capped(ht_from(99), 27), capped(ht_from(99), 10)});
}

TEST_F(Ar9300Power, AFullCtlListIsSearchedToItsLastEntry) {
  // Eleven entries of domain 0x30, then the wanted 0x12 as the twelfth:
  // an edge at 2437 with 22. At 5 GHz eight of domain 0x30, then 0x10 as
  // the ninth: an edge at 5500 with 18.
  for (uint32_t i = 0; i < 11; ++i) im_.ctl(true, i, uint8_t(0x31 + (i % 2)), {{f2(2437), 5}});
  im_.ctl(true, 11, 0x12, {{f2(2437), 22}});
  for (uint32_t i = 0; i < 8; ++i) im_.ctl(false, i, 0x30, {{f5(5500), 5}});
  im_.ctl(false, 8, 0x10, {{f5(5500), 18}});
  run(2437, mode_g, 0x10, 63);
  EXPECT_EQ(reg(0xa3c4), 0x16161616u) << "legacy at 22";
  run(5500, mode_a, 0x10, 63);
  EXPECT_EQ(reg(0xa3c4), 0x12121212u) << "legacy at 18";
}

TEST_F(Ar9300Power, FiveGigahertzHt40UsesModeEightAtTheSynthesiserCentre) {
  // HT40 above at 5500: synthesiser 5510, control 5500, extension 5520.
  // Entry 0x18 has an edge at 5510 only (12); entry 0x10 (legacy, mode 0)
  // an edge at 5500 (26); the extension's mode 0x8000 finds 0x10 at 5520
  // with no edge there and changes nothing anyway.
  im_.ctl(false, 0, 0x18, {{f5(5510), 12}});
  im_.ctl(false, 1, 0x10, {{f5(5500), 26}});
  run(5500, 0x20100, 0x10, 63);
  // At 5500: legacy 36 - g capped at 26; HT20 40 - g; HT40 38 - g capped at 12.
  expect_rates({all4(26), all4(30), ht_from(40), capped(ht_from(38), 12)});
  EXPECT_EQ(hw_->regulatory.max_power, 12u) << "HT40 group 0 on an HT40 channel";
  EXPECT_EQ(hw_->regulatory.power_limit, 12u);
}

// ---- Per-MCS reduction ----

TEST_F(Ar9300Power, PerMcsReductionLowersEachTargetOnce) {
  // Mask bits 0 (group 0: index base), 1 and 2 (groups 1-3: base + 1, once),
  // 4 (group 4 of set 0: base + 2), 12 (group 4 of set 1: base + 6) and 23
  // (group 7 of set 2: base + 13); reduction 3 in bits 25-27.
  const uint32_t mask = 1u << 0 | 1u << 1 | 1u << 2 | 1u << 4 | 1u << 12 | 1u << 23;
  im_.put32(image::modal_2g + 0x35, mask | 3u << 25);
  // HT20 group 13 is 2, below the reduction: it ends at 0.
  for (int i = 0; i < 3; ++i) im_.b[0x0e2 + 14 * i + 13] = 2;
  const targets off = {{44, 42, 40, 38}, all4(33), ht({46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 2}),
                       ht({63, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29})};
  // Without the feature flag nothing is reduced (no CTL entries, limit 63;
  // HT40 is capped at 63 only on an HT40 channel).
  run(2437, mode_g, 0x10, 63);
  targets want = off;
  want.ht40[0] = 70;
  expect_rates(want);

  im_.b[0x2a] = 0x20;  // per-rate power reduction
  run(2437, mode_g, 0x10, 63);
  want.ht20 = ht({46 - 3, 45 - 3, 44 - 3, 43, 42, 41, 40 - 3, 39, 38, 37, 36, 35, 34, 0});
  expect_rates(want);

  // On an HT40 channel the base is 22: bit 0 lowers target 22 (70 - 3, then
  // mode 7's cap of 63), bit 1 target 23 (41 - 3), bit 23 target 35 (29 - 3).
  run(2437, mode_ht40plus_2g, 0x10, 63);
  want = off;
  // Bit 4 lowers target 24 (40 - 3), bit 12 target 28 (36 - 3).
  want.ht40 = ht({63, 38, 37, 39, 38, 37, 33, 35, 34, 33, 32, 31, 30, 26});
  expect_rates(want);
}

TEST_F(Ar9300Power, PerMcsReductionByFiveGigahertzSubBand) {
  // Reduction 1 above 5699 MHz (word 0x35), 4 from 5400 to 5699 (word 0x39
  // bits 28-30), 2 below 5400 (word 0x39 bits 25-27); mask bit 0 only.
  im_.put32(image::modal_5g + 0x35, 1u | 1u << 25);
  im_.put32(image::modal_5g + 0x39, 2u << 25 | 4u << 28);
  im_.b[0x2a] = 0x20;
  const struct {
    int freq;
    uint8_t t8;
  } cases[] = {{5180, 38}, {5399, 38}, {5400, 36}, {5699, 36}, {5700, 39}, {5825, 39}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.freq);
    run(c.freq, mode_a, 0x10, 63);
    EXPECT_EQ(reg(0xa3d0) & 0x3f, c.t8) << "HT20 group 0 is 40 at every point";
    EXPECT_EQ(reg(0xa3d0) >> 8 & 0x3f, 39u) << "group 1 is not in the mask";
  }
}

// ---- Open-loop correction and temperature compensation ----

TEST_F(Ar9300Power, OpenLoopCorrectionPerChain) {
  // 2.4 GHz calibration at 2412, 2437, 2472; chain 0 {4, 100}, {-2, 120},
  // {10, 140}; chain 1 6 and chain 2 -8 everywhere (temperatures 50, 60).
  const int8_t c0[3] = {4, -2, 10};
  const uint8_t t0[3] = {100, 120, 140};
  for (uint32_t i = 0; i < 3; ++i) {
    im_.cal(true, 0, i, c0[i], t0[i]);
    im_.cal(true, 1, i, 6, 50);
    im_.cal(true, 2, i, -8, 60);
  }
  im_.b[image::modal_2g + 0x14] = uint8_t(-5);  // temperature slope
  const struct {
    const char* what;
    int freq;
    uint8_t chains;
    uint8_t c0, t0;
    bool chain1, chain2;
  } cases[] = {
      {"at a calibration frequency", 2437, 1, 0xfe, 120, false, false},
      // 2442: -2 -> 10 over 35 MHz, 5 in: q = 2*12*5/35 = 3, -2 + 1 + 1 = 0;
      // 120 -> 140: q = 200/35 = 5, 120 + 2 + 1 = 123.
      {"between two, all three chains", 2442, 7, 0, 123, true, true},
      {"chain 1 only", 2442, 3, 0, 123, true, false},
      {"below every point: the nearest above", 2400, 1, 4, 100, false, false},
      {"more than 999 MHz above the last point, none above: 0", 3472, 1, 0, 0, false, false},
      {"999 MHz above the last point: its values", 3471, 1, 10, 140, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    regs_.regs[0xa420] = 0xff00ffff;
    regs_.regs[0xa43c] = 0x12345600;
    regs_.regs[0xa40c] = 0x00ffffff;
    regs_.regs[0xa440] = 0xabcd0000;
    regs_.regs.erase(0xb420);
    regs_.regs.erase(0xc420);
    regs_.regs.erase(0xb40c);
    regs_.regs.erase(0xc40c);
    hw_->tx_chainmask = c.chains;
    run(c.freq, mode_g, 0x10, 40);
    EXPECT_EQ(reg(0xa420), 0xff00ffffu | uint32_t(c.c0) << 16) << "bits 16-23 only";
    EXPECT_EQ(reg(0xa40c), 0x03ffffffu) << "open-loop control on, bits 24-25";
    EXPECT_EQ(reg(0xa43c), 0x12345600u | c.t0) << "chain 0's calibration temperature";
    EXPECT_EQ(reg(0xa440), 0xabcd00fbu) << "the slope -5, 8 bits";
    EXPECT_EQ(writes(0xb420), c.chain1 ? std::vector<uint64_t>{6u << 16} : std::vector<uint64_t>{});
    EXPECT_EQ(writes(0xb40c), c.chain1 ? std::vector<uint64_t>{3u << 24} : std::vector<uint64_t>{});
    EXPECT_EQ(writes(0xc420), c.chain2 ? std::vector<uint64_t>{0xf8u << 16} : std::vector<uint64_t>{});
    EXPECT_EQ(writes(0xc40c), c.chain2 ? std::vector<uint64_t>{3u << 24} : std::vector<uint64_t>{});
  }
}

TEST_F(Ar9300Power, FiveGigahertzCorrectionAndSlope) {
  // Chain 0 at 5300 {-3, 90} and 5400 {-8, 95}. At 5350 (50 of 100 MHz):
  // q = 2*-5*50/100 = -5, -3 - 2 - 1 = -6; q = 2*5*50/100 = 5, 90 + 2 + 1 = 93.
  im_.cal(false, 0, 1, -3, 90);
  im_.cal(false, 0, 2, -8, 95);
  im_.b[image::modal_5g + 0x14] = 20;
  const struct {
    const char* what;
    int freq;
    uint8_t low_slope, high_slope;
    uint8_t slope;
  } cases[] = {
      // 10 at 5180, 20 at 5500: q = 2*10*170/320 = 10, 10 + 5 = 15.
      {"slope between the low and the modal one", 5350, 10, 40, 15},
      {"slope at 5785: the high one", 5785, 10, 40, 40},
      {"slope above 5785: the high one", 5825, 10, 40, 40},
      {"no low slope: the modal one", 5350, 0, 40, 20},
      {"a negative low slope", 5180, uint8_t(-6), 40, 0xfa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    im_.b[image::ext2 + 0] = c.low_slope;
    im_.b[image::ext2 + 1] = c.high_slope;
    run(c.freq, mode_a, 0x10, 60);
    EXPECT_EQ(reg(0xa440) & 0xff, c.slope);
  }
  // A steep slope just above 5180: 1 there, 100 at 5500; at 5185
  // q = 2*99*5/320 = 3, 1 + 1 + 1 = 3.
  im_.b[image::modal_5g + 0x14] = 100;
  im_.b[image::ext2 + 0] = 1;
  run(5185, mode_a, 0x10, 60);
  EXPECT_EQ(reg(0xa440) & 0xff, 3u);
  im_.b[image::modal_5g + 0x14] = 20;
  run(5350, mode_a, 0x10, 60);
  EXPECT_EQ(reg(0xa420) >> 16 & 0xff, 0xfau);
  EXPECT_EQ(reg(0xa43c) & 0xff, 93u);
}

}  // namespace
