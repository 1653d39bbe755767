// AR5416-family noise immunity, calibration timer, noise floor and
// calibration on a modelled chip: the PHY-error and cycle counters that
// the model advances drive both noise-immunity methods; the noise-floor
// history, the timer's cadence on the virtual clock, and the calibration
// results against vectors worked by hand from the formulas.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "ar5416_cal_model.h"
#include "ar5416_model.h"
#include "drivers/wireless/ar5416_hw.h"
#include "net/net_fixture.h"
#include "support/driver_bench.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "ar5416_parts_restore.h"

namespace {

using namespace vesk;
using namespace vesk::test;

using command_log = std::vector<std::pair<uint32_t, int>>;

command_log& ani_log() {
  static command_log log;
  return log;
}
// Commands the PHY refuses.
std::set<uint32_t>& refused() {
  static std::set<uint32_t> r;
  return r;
}
std::map<uint32_t, uint32_t>& params() {
  static std::map<uint32_t, uint32_t> p;
  return p;
}

// The PHY's noise-immunity command as the PHY descriptions give it: the
// command masked with the function mask, the levels each form takes, and
// the channel's state recording what was applied.
bool phy_ani_command(ar5416_hw* hw, uint32_t command, int p) {
  command &= hw->ani_functions;
  ani_log().emplace_back(command, p);
  if (!hw->current || refused().count(command)) return false;
  ar5416_ani_state& s = hw->current->ani_state;
  const bool ar9300 = hw->mac_version >= 0x1c0;
  switch (command) {
    case 0x02:
      if (ar9300 || p < 0 || p > 4) return false;
      s.noise_immunity = uint8_t(p);
      return true;
    case 0x04: s.ofdm_weak_signal = p != 0; return true;
    case 0x08:
      if (ar9300) return false;
      s.cck_weak_signal = uint8_t(p);
      return true;
    case 0x10:
      if (p < 0 || p > (ar9300 ? 8 : 2)) return false;
      s.firstep = uint8_t(p);
      return true;
    case 0x20:
      if (p < 0 || p > 7) return false;
      s.spur_immunity = uint8_t(p);
      return true;
    case 0x100:
      if (!ar9300) return false;
      if ((p != 0) == (s.mrc_cck_off != 0)) s.mrc_cck_off = p == 0;
      return true;
    default: return false;
  }
}

// The PHY's noise-floor read: 9-bit readings, bits 19-27 of the control
// chains' registers before the AR9300, bits 20-28 on it.
void phy_read_noise_floor(ar5416_hw* hw, int16_t out[6]) {
  const uint32_t shift = hw->mac_version >= 0x1c0 ? 20 : 19;
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t v = (hw->reg_read(hw, hw->nf_regs[i]) >> shift) & 0x1ff;
    out[i] = int16_t(v & 0x100 ? int(v) - 0x200 : int(v));
  }
}

uint32_t eeprom_param(ar5416_hw*, uint32_t id) { return params().count(id) ? params()[id] : 0; }
const ar5416_eeprom_ops test_layout = {nullptr, eeprom_param, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr};
void no_cachesize(ar5416_common*, uint32_t* words) { *words = 8; }
const ar5416_bus_ops test_bus = {0, no_cachesize, nullptr, nullptr, nullptr};

class Ar5416Cal : public ::testing::Test {
 protected:
  void SetUp() override {
    ani_log().clear();
    refused().clear();
    params().clear();
    // Whole milliseconds on the platform clock.
    saved_rate_ = state().tick_rate;
    state().tick_rate = 1'000'000;
  }
  void TearDown() override { state().tick_rate = saved_rate_; }

  ar5416_hw* make(uint32_t mac) {
    hw_ = std::make_unique<ar5416_hw>();
    ar5416_hw* hw = hw_.get();
    ar5416_hw_init(hw, regs_.region(), 0x29, &test_bus);
    hw->mac_version = mac;
    hw->priv_ops.phy_ani_command = phy_ani_command;
    hw->priv_ops.phy_read_noise_floor = phy_read_noise_floor;
    hw->ani_functions = mac < 0x80 ? 0xeff : mac < 0x1c0 ? 0xefd : 0xfff;
    hw->eeprom_ops = &test_layout;
    const bool ar9300 = mac >= 0x1c0;
    const uint32_t nf_older[6] = {0x9864, 0xa864, 0xb864, 0x99bc, 0xa9bc, 0xb9bc};
    const uint32_t nf_9300[6] = {0x9e1c, 0xae1c, 0xbe1c, 0x9830, 0xa830, 0xb830};
    const int16_t lim_older[6] = {-80, -100, -90, -90, -110, -100};
    const int16_t lim_9300[6] = {-95, -125, -110, -100, -125, -115};
    for (int i = 0; i < 6; ++i) {
      hw->nf_regs[i] = ar9300 ? nf_9300[i] : nf_older[i];
      hw->nf_limits[i] = ar9300 ? lim_9300[i] : lim_older[i];
    }
    dev_.channel_count = 2;
    dev_.channels[0] = {wlan_band_2ghz, 1, 2412, 0, 20, 0};
    dev_.channels[1] = {wlan_band_5ghz, 36, 5180, 14, 20, 0};
    hw->dev = &dev_;
    ar5416_channel_init(&hw->channels[0], &dev_.channels[0]);
    ar5416_channel_init(&hw->channels[14], &dev_.channels[1]);
    hw->current = &hw->channels[0];
    hw->common.clockrate = 44;
    hw->common.rx_chainmask = hw->common.tx_chainmask = 7;
    hw->rx_chainmask = hw->tx_chainmask = 7;
    hw->cur_rx_chainmask = hw->cur_tx_chainmask = 7;
    hw->ani_enable = 1;
    hw->power_mode = ar5416_power_awake;
    return hw;
  }

  // One noise-immunity step after this much air; the commands it gave.
  command_log step(ar5416_hw* hw, uint32_t ms, uint32_t ofdm_per_s, uint32_t cck_per_s, uint32_t busy = 0) {
    model_.air(ms, ofdm_per_s, cck_per_s, busy);
    ani_log().clear();
    ar5416_ani_step(hw, hw->current);
    return ani_log();
  }

  uint32_t reg(uint32_t r) { return uint32_t(regs_.regs[r]); }
  std::vector<uint64_t> writes(uint32_t r) const { return regs_.writes_to(r); }

  reg_device regs_;
  ath_cal_model model_{regs_};
  std::unique_ptr<ar5416_hw> hw_;
  wlan_device dev_{};
  uint64_t saved_rate_ = 0;
};

// ---- Noise immunity ----

TEST_F(Ar5416Cal, OlderMethodStepsOneSettingAtATimeOnTheCounters) {
  ar5416_hw* hw = make(0x40);
  ar5416_ani_init(hw);
  const ar5416_ani_state& s = hw->current->ani_state;
  EXPECT_EQ(hw->ani_poll_ms, 100);
  EXPECT_EQ(hw->ani_listen_threshold, 100u);
  EXPECT_EQ(s.spur_immunity, 7);
  EXPECT_EQ(s.cck_level, 2);
  EXPECT_EQ(s.low_signal, 7u);
  EXPECT_EQ(s.high_signal, 40u);
  const int32_t lists[4][5] = {
      {-55, -55, -55, -55, -62}, {-14, -14, -14, -14, -12}, {-64, -64, -64, -64, -70}, {-78, -78, -78, -78, -80}};
  for (int l = 0; l < 4; ++l)
    for (int i = 0; i < 5; ++i) EXPECT_EQ(hw->ani_noise_lists[l][i], lists[l][i]) << l << " " << i;
  // The counters count up from below the chip's 0xc00000 by the high
  // triggers, 500 OFDM and 200 CCK errors.
  EXPECT_EQ(reg(0x812c), 0xc00000u - 500);
  EXPECT_EQ(reg(0x8134), 0xc00000u - 200);
  EXPECT_EQ(reg(0x8130), 0x20000u);
  EXPECT_EQ(reg(0x8138), 0x2000000u);

  using L = command_log;
  // Half the air busy: 300 ms give 150 ms of listening, 300 OFDM errors
  // (2000/s) and 90 CCK errors (600/s). Both above their triggers: the
  // alternation (clear at first) picks CCK, then OFDM, and so on.
  const size_t log_at = regs_.log.size();
  EXPECT_EQ(step(hw, 300, 1000, 300, 50), (L{{0x02, 1}})) << "CCK: noise immunity up";
  // The cycle counters are read frozen and cleared, so that they never
  // saturate.
  std::vector<std::pair<uint32_t, uint64_t>> counter_writes;
  for (size_t i = log_at; i < regs_.log.size() && counter_writes.size() < 6; ++i)
    if (regs_.log[i].write) counter_writes.emplace_back(regs_.log[i].reg, regs_.log[i].value);
  EXPECT_EQ(counter_writes, (std::vector<std::pair<uint32_t, uint64_t>>{
                                {0x0040, 2}, {0x80f8, 0}, {0x80f4, 0}, {0x80f0, 0}, {0x80ec, 0}, {0x0040, 0}}));
  EXPECT_EQ(s.listen_time, 0u) << "the counters restart after a change";
  EXPECT_EQ(reg(0x812c), 0xc00000u - 500);
  EXPECT_EQ(step(hw, 150, 1000, 300), (L{{0x02, 2}})) << "OFDM";
  EXPECT_EQ(step(hw, 150, 1000, 300), (L{{0x02, 3}}));
  EXPECT_EQ(step(hw, 150, 1000, 300), (L{{0x02, 4}}));
  // Noise immunity at 4, spur immunity at 7: with no signal yet (average
  // 0, at most the low threshold) a 2.4 GHz channel gives up weak-signal
  // detection.
  EXPECT_EQ(step(hw, 150, 1000, 0), (L{{0x04, 0}}));
  // Associated (average signal 295, above the high threshold).
  hw->avg_signal = 0x127;
  EXPECT_EQ(step(hw, 150, 1000, 0), (L{{0x10, 1}})) << "weak-signal detection is off: first step up";
  EXPECT_EQ(step(hw, 150, 0, 300), (L{{0x10, 2}})) << "CCK above the low threshold: first step up";
  EXPECT_EQ(step(hw, 150, 0, 300), L{}) << "first step at its top";
  // 100 ms of listening (200 ms, half of them busy) is not more than the
  // threshold: nothing yet, and the counters go on.
  EXPECT_EQ(step(hw, 200, 2500, 2500, 50), L{});
  EXPECT_EQ(s.listen_time, 100u);
  // Quiet for 500 ms more: over the 600 ms the 500 errors of each kind are
  // 833 per second, above the low triggers, so nothing goes down.
  EXPECT_EQ(step(hw, 500, 0, 0), L{});
  EXPECT_EQ(s.listen_time, 0u) << "past five thresholds the counters restart in any case";

  // Quiet air for more than five thresholds: one setting down per step.
  EXPECT_EQ(step(hw, 600, 0, 0), (L{{0x20, 6}})) << "strong signal: spur immunity down";
  EXPECT_EQ(s.alternate, 0u) << "the alternation (set by the last CCK raise) flips on every lowering";
  refused() = {0x20};
  EXPECT_EQ(step(hw, 600, 0, 0), (L{{0x20, 5}, {0x02, 3}})) << "a refused spur step falls to noise immunity";
  refused().clear();
  hw->avg_signal = 0;
  EXPECT_EQ(step(hw, 600, 0, 0), (L{{0x10, 1}})) << "weak signal: first step down first";
  EXPECT_EQ(step(hw, 600, 150, 0), (L{{0x10, 0}})) << "150 OFDM errors per second are at most the low trigger of 200";
}

TEST_F(Ar5416Cal, OlderMethodCounterResetsAndEmptyListening) {
  ar5416_hw* hw = make(0x40);
  ar5416_ani_init(hw);
  const ar5416_ani_state& s = hw->current->ani_state;
  // A restart gives the PHY the channel's settings and stops PHY-error
  // frames reaching the receive ring (filter bit 8, which 0x810c mirrors).
  hw->current->ani_state.noise_immunity = 2;
  hw->current->ani_state.ofdm_weak_signal = 0;
  hw->current->ani_state.cck_weak_signal = 1;
  hw->current->ani_state.firstep = 1;
  regs_.regs[0x803c] = 0x117;
  regs_.regs[0x810c] = 0x2020000;
  ani_log().clear();
  ar5416_ani_restart(hw, false);
  EXPECT_EQ(ani_log(), (command_log{{0x02, 2}, {0x20, 7}, {0x04, 0}, {0x08, 1}, {0x10, 1}}));
  EXPECT_EQ(reg(0x803c), 0x17u);
  EXPECT_EQ(reg(0x810c), 0u);
  // A counter that reads below its preset is written back, with its mask,
  // and the step judges nothing.
  model_.air(150, 5000, 0);
  regs_.regs[0x812c] = 5;
  const size_t mask_writes = writes(0x8130).size();
  ani_log().clear();
  ar5416_ani_step(hw, hw->current);
  EXPECT_TRUE(ani_log().empty());
  EXPECT_EQ(reg(0x812c), 0xc00000u - 500);
  EXPECT_EQ(writes(0x8130).size(), mask_writes + 1);
  EXPECT_EQ(s.listen_time, 150u) << "the listening still counts";
  // No listening at all (the clock stood still): only the counters restart.
  regs_.regs[0x8134] = 0xc00000u - 200 + 77;
  EXPECT_EQ(step(hw, 0, 0, 0), command_log{});
  EXPECT_EQ(s.listen_time, 0u);
  EXPECT_EQ(reg(0x8134), 0xc00000u - 200);
  // Without a clock (no channel was ever programmed) nothing was measured.
  hw->common.clockrate = 0;
  EXPECT_EQ(step(hw, 600, 5000, 5000), command_log{});
  // The AR9280's function mask has no noise-immunity level: its OFDM raise
  // goes on to spur immunity, which init put at its top, and then by the
  // (weak) signal to weak-signal detection.
  ar5416_hw* h80 = make(0x80);
  ar5416_ani_init(h80);
  EXPECT_EQ(step(h80, 150, 1000, 0), (command_log{{0x00, 1}, {0x04, 0}}));
}

TEST_F(Ar5416Cal, NewerMethodWalksTheLevelTables) {
  ar5416_hw* hw = make(0x1c0);
  ar5416_ani_init(hw);
  const ar5416_ani_state& s = hw->current->ani_state;
  EXPECT_EQ(hw->ani_poll_ms, 1000);
  EXPECT_EQ(s.spur_immunity, 3);
  EXPECT_EQ(s.firstep, 2);
  EXPECT_EQ(s.alternate, 1u);
  EXPECT_EQ(reg(0x812c), 0u) << "the newer method counts from 0";
  using L = command_log;
  // Receive start: MRC for CCK on, then the channel's levels (OFDM 0, CCK
  // 2). OFDM row 0 wants spur immunity 0; its first step 0 stays below CCK
  // row 2's 2, so the first step stays.
  hw->ani_functions = 0xfbf;
  ani_log().clear();
  ar5416_ani_restart(hw, false);
  EXPECT_EQ(hw->ani_functions, 0xfffu);
  EXPECT_EQ(ani_log(), (L{{0x20, 0}}));

  // OFDM errors at 2000/s over 1500 ms (above the 1000 ms threshold).
  EXPECT_EQ(step(hw, 1500, 2000, 0), (L{{0x20, 1}})) << "OFDM level 1";
  EXPECT_EQ(step(hw, 1500, 2000, 0), (L{{0x20, 2}}));
  EXPECT_EQ(step(hw, 1500, 2000, 0), (L{{0x20, 3}}));
  EXPECT_EQ(step(hw, 1500, 2000, 0), (L{{0x20, 4}, {0x10, 3}})) << "row 4: first step 3, not below CCK row 2's 2";
  // CCK errors at 1000/s: CCK level 3 (first step 3 already), then 4,
  // which turns MRC for CCK off.
  EXPECT_EQ(step(hw, 1500, 0, 1000), L{});
  EXPECT_EQ(s.cck_level, 3);
  EXPECT_EQ(step(hw, 1500, 0, 1000), (L{{0x10, 4}, {0x100, 0}}));
  EXPECT_EQ(s.mrc_cck_off, 1);
  // Quiet for more than five thresholds: with the alternation set, OFDM
  // goes down first (row 3: spur 3; first step 2 is below CCK row 4's 4).
  EXPECT_EQ(step(hw, 5100, 0, 0), (L{{0x20, 3}}));
  // Alternation now clear and CCK above 0: CCK down to 3, first step 3
  // (not below OFDM row 3's 2) and MRC back on.
  EXPECT_EQ(step(hw, 5100, 0, 0), (L{{0x10, 3}, {0x100, 1}}));
  EXPECT_EQ(s.cck_level, 3);
  EXPECT_EQ(s.ofdm_level, 3);

  // The top OFDM row gives up weak-signal detection.
  ani_log().clear();
  ar5416_ani_set_ofdm_level(hw, 9);
  EXPECT_EQ(ani_log(), (L{{0x20, 7}, {0x10, 8}, {0x04, 0}}));
  EXPECT_EQ(step(hw, 1500, 5000, 0), L{}) << "no level above 9";
  // A CCK level of 8 becomes 6 while the signal is at most the low
  // threshold, and stays 8 once associated.
  ar5416_ani_set_cck_level(hw, 8);
  EXPECT_EQ(s.cck_level, 6);
  hw->avg_signal = 0x127;
  ar5416_ani_set_cck_level(hw, 8);
  EXPECT_EQ(s.cck_level, 8);
  EXPECT_EQ(s.signal_at_change, 0x127u);

  // The AR9485 leaves MRC for CCK alone.
  ar5416_hw* h = make(0x240);
  ar5416_ani_init(h);
  ani_log().clear();
  ar5416_ani_set_cck_level(h, 5);
  EXPECT_EQ(ani_log(), (L{{0x10, 5}}));
}

TEST_F(Ar5416Cal, NewerMethodLevelRows) {
  ar5416_hw* hw = make(0x1c0);
  ar5416_ani_init(hw);
  hw->avg_signal = 0x127;
  const ar5416_ani_state& s = hw->current->ani_state;
  // With CCK at level 0 (first step 0) every OFDM row's first step applies.
  ar5416_ani_set_cck_level(hw, 0);
  const uint8_t ofdm[10][3] = {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 2, 1}, {4, 3, 1},
                               {5, 4, 1}, {6, 5, 1}, {7, 6, 1}, {7, 7, 1}, {7, 8, 0}};
  for (uint32_t l = 0; l < 10; ++l) {
    ar5416_ani_set_ofdm_level(hw, l);
    EXPECT_EQ(s.spur_immunity, ofdm[l][0]) << l;
    EXPECT_EQ(s.firstep, ofdm[l][1]) << l;
    EXPECT_EQ(s.ofdm_weak_signal, ofdm[l][2]) << l;
  }
  ar5416_ani_set_ofdm_level(hw, 0);
  const uint8_t cck[9][2] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}};
  for (uint32_t l = 0; l < 9; ++l) {
    ar5416_ani_set_cck_level(hw, l);
    EXPECT_EQ(s.firstep, cck[l][0]) << l;
    EXPECT_EQ(s.mrc_cck_off, cck[l][1] ? 0 : 1) << l;
  }
}

TEST_F(Ar5416Cal, TriggerBoundaries) {
  struct row {
    const char* name;
    uint32_t mac, ms, ofdm, cck;
    bool acts;
  };
  // Raising needs more than the high trigger, lowering at most the low
  // one: older 500/200 OFDM and 200/100 CCK, newer 1000/400 and 600/300.
  const row rows[] = {
      {"older OFDM 502/s raises", 0x40, 500, 502, 0, true},
      {"older OFDM 500/s does not", 0x40, 500, 500, 0, false},
      {"older CCK 202/s raises", 0x40, 500, 0, 202, true},
      {"older CCK 200/s does not", 0x40, 500, 0, 200, false},
      {"older OFDM 200/s lowers", 0x40, 1000, 200, 0, true},
      {"older OFDM 202/s does not", 0x40, 1000, 202, 0, false},
      {"older CCK 100/s lowers", 0x40, 1000, 0, 100, true},
      {"older CCK 102/s does not", 0x40, 1000, 0, 102, false},
      {"newer OFDM 1002/s raises", 0x1c0, 2000, 1002, 0, true},
      {"newer OFDM 1000/s does not", 0x1c0, 2000, 1000, 0, false},
      {"newer CCK 602/s raises", 0x1c0, 2000, 0, 602, true},
      {"newer CCK 600/s does not", 0x1c0, 2000, 0, 600, false},
      {"newer OFDM 400/s lowers", 0x1c0, 6000, 400, 0, true},
      {"newer OFDM 402/s does not", 0x1c0, 6000, 402, 0, false},
      {"newer CCK 300/s lowers", 0x1c0, 6000, 0, 300, true},
      {"newer CCK 302/s does not", 0x1c0, 6000, 0, 302, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_hw* hw = make(r.mac);
    ar5416_ani_init(hw);
    hw->avg_signal = 0x127;
    EXPECT_EQ(!step(hw, r.ms, r.ofdm, r.cck).empty(), r.acts);
  }
}

// ---- Noise floor ----

TEST_F(Ar5416Cal, NoiseFloorHistoryMedianAndLimits) {
  ar5416_hw* hw = make(0x80);
  ar5416_caldata cal{};
  hw->caldata = &cal;
  ar5416_channel* chan = hw->current;
  ar5416_nf_history_reset(hw, chan);
  EXPECT_EQ(cal.channel, 2412);
  for (const ar5416_nf_history& h : cal.nf) {
    EXPECT_EQ(h.filtered, -90) << "the 2.4 GHz nominal";
    EXPECT_EQ(h.readings[4], -90);
    EXPECT_EQ(h.still_to_replace, 5);
  }
  EXPECT_EQ(cal.nf_settling, 1u);

  // 2.4 GHz limits: maximum -80, minimum -100, nominal -90. The EEPROM's
  // 2.4 GHz threshold is -75.
  params()[1] = 0xb5;
  model_.nf_dbm = {0, -92, -92};
  struct row {
    int reading, filtered;
    bool above_threshold;
  };
  const row rows[] = {
      {-70, -70, true},     // settling: kept above the maximum
      {-40, -80, false},    // a signal, not a floor: the maximum; settled
      {-120, -90, false},   // below the minimum: the nominal
      {-95, -95, false},
      {-88, -88, false},    // five readings so far, each taken as it is
      {-86, -88, false},    // median of -86 -80 -90 -95 -88
      {-65, -88, true},     // of -86 -65 -90 -95 -88
      {-66, -86, true},     // of -86 -65 -66 -95 -88
      {-67, -80, true},     // of -86 -65 -66 -67 -88 is -67: above, cut
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.reading);
    model_.nf_dbm[0] = r.reading;
    cal.nf_cal_done = 1;
    EXPECT_TRUE(ar5416_nf_read(hw, chan));
    EXPECT_EQ(cal.nf[0].filtered, r.filtered);
    EXPECT_EQ(chan->noise_floor, r.filtered);
    EXPECT_EQ((chan->flags & 2) != 0, r.above_threshold);
    EXPECT_EQ(cal.nf_cal_done, 0u);
  }
  EXPECT_EQ(cal.nf_settling, 0u);
  EXPECT_EQ(cal.nf[1].filtered, -92);
  EXPECT_EQ(cal.nf[3].filtered, -90) << "extension chains are not read into the history";

  // A measurement still running: nothing read.
  regs_.regs[0x9860] = 2;
  model_.nf_dbm[0] = -99;
  EXPECT_FALSE(ar5416_nf_read(hw, chan));
  EXPECT_EQ(cal.nf[0].filtered, -80);
  regs_.regs[0x9860] = 0;
  // Receive chains 0 and 2: chain 1's history stays.
  hw->cur_rx_chainmask = 5;
  model_.nf_dbm = {-91, -60, -93};
  EXPECT_TRUE(ar5416_nf_read(hw, chan));
  EXPECT_EQ(cal.nf[1].filtered, -92);
  // Without calibration data the channel takes the clamped reading.
  hw->caldata = nullptr;
  model_.nf_dbm[0] = -120;
  EXPECT_FALSE(ar5416_nf_read(hw, chan));
  EXPECT_EQ(chan->noise_floor, -90);
  model_.nf_dbm[0] = -59;
  EXPECT_FALSE(ar5416_nf_read(hw, chan));
  EXPECT_EQ(chan->noise_floor, -80) << "-59 dBm is a signal";
  model_.nf_dbm[0] = -60;
  EXPECT_FALSE(ar5416_nf_read(hw, chan));
  EXPECT_EQ(chan->noise_floor, -60);
  // A 5 GHz channel: its own limits and EEPROM parameter 0.
  hw->caldata = &cal;
  ar5416_channel* five = &hw->channels[14];
  hw->current = five;
  ar5416_nf_history_reset(hw, five);
  EXPECT_EQ(cal.nf[0].filtered, -100);
  params()[0] = uint32_t(uint8_t(-95));
  model_.nf_dbm[0] = -85;
  EXPECT_TRUE(ar5416_nf_read(hw, five));
  EXPECT_EQ(five->noise_floor, -85) << "above the 5 GHz maximum of -90, kept while settling";
  EXPECT_TRUE(five->flags & 2);
}

TEST_F(Ar5416Cal, NoiseFloorLoadAndStart) {
  ar5416_hw* hw = make(0x80);
  ar5416_caldata cal{};
  hw->caldata = &cal;
  ar5416_nf_history_reset(hw, hw->current);
  cal.nf[0].filtered = -80;
  cal.nf[1].filtered = -92;
  cal.nf[2].filtered = -85;
  regs_.regs[0x9860] = 1u << 17;
  ar5416_nf_load(hw, hw->current);
  // Twice the value in nine bits, then the release value once the chip
  // took them.
  auto fields = [&](uint32_t r) {
    std::vector<uint32_t> out;
    for (uint64_t v : writes(r)) out.push_back(uint32_t(v) & 0x1ff);
    return out;
  };
  EXPECT_EQ(fields(0x9864), (std::vector<uint32_t>{0x160, 0x19c}));
  EXPECT_EQ(fields(0xa864), (std::vector<uint32_t>{0x148, 0x19c}));
  EXPECT_EQ(fields(0xb864), (std::vector<uint32_t>{0x156, 0x19c}));
  EXPECT_EQ(reg(0x9860) & (1u << 15 | 1u << 17), 0u);

  // A load the chip never takes: the wait ends after 100 ms and the
  // release is not written. Without calibration data the nominal goes in.
  hw->caldata = nullptr;
  model_.nf_stuck = true;
  const uint64_t t0 = state().now_ns;
  ar5416_nf_load(hw, hw->current);
  const uint64_t waited_ms = (state().now_ns - t0) / 1'000'000;
  EXPECT_GE(waited_ms, 100u);
  EXPECT_LT(waited_ms, 110u);
  EXPECT_EQ(reg(0x9864) & 0x1ff, 0x14cu) << "2 x -90";

  // A measurement with or without updating the chip's value.
  hw->caldata = &cal;
  cal.nf_cal_done = 0;
  ar5416_nf_start(hw, true);
  EXPECT_EQ(reg(0x9860) & (1u << 15 | 1u << 17 | 2), 1u << 15 | 2);
  EXPECT_EQ(cal.nf_cal_done, 1u);
  ar5416_nf_start(hw, false);
  EXPECT_EQ(reg(0x9860) & (1u << 15 | 1u << 17), 1u << 15 | 1u << 17);
  // The AR9300 generation's control register.
  ar5416_hw* h = make(0x1c0);
  ar5416_nf_start(h, true);
  EXPECT_EQ(reg(0xa2c4) & (1u << 15), 1u << 15);
  regs_.regs[0x9e24] = 3;
  ar5416_nf_clear_9300(h);
  EXPECT_EQ(reg(0x9e24), 2u);
}

// ---- Calibration timer ----

class Ar5416CalTimer : public Ar5416Cal {
 protected:
  struct run {
    uint64_t at_ms;
    bool long_cal;
  };
  // Milliseconds since the bench was made: the platform clock itself may
  // start anywhere.
  static uint64_t& origin() {
    static uint64_t ms = 0;
    return ms;
  }
  static uint64_t now() { return ar5416_now_ms() - origin(); }
  static std::vector<run>& runs() {
    static std::vector<run> r;
    return r;
  }
  // How many periodic calls answer "not done" before one answers "done".
  static int& busy_runs() {
    static int n = 0;
    return n;
  }
  static bool periodic(ar5416_hw*, ar5416_channel*, uint8_t mask, bool long_cal) {
    EXPECT_EQ(mask, 7);
    runs().push_back({now(), long_cal});
    return busy_runs()-- <= 0;
  }
  ar5416_hw* timed(uint32_t mac, int busy) {
    runs().clear();
    busy_runs() = busy;
    origin() = ar5416_now_ms();
    ar5416_hw* hw = make(mac);
    ar5416_ani_init(hw);
    hw->ops.calib_periodic = periodic;
    return hw;
  }
  // Polls as the driver does, every millisecond, up to `until_ms`; the
  // times of the steps.
  std::vector<uint64_t> poll_until(ar5416_hw* hw, uint64_t until_ms, bool keep = true) {
    std::vector<uint64_t> steps;
    while (now() < until_ms) {
      if (hw->common.cal_next_ms == 0 || next(hw) > until_ms) {
        advance_ms(until_ms - now());
        break;
      }
      if (next(hw) > now()) advance_ms(next(hw) - now());
      if (ar5416_calib_due(&hw->common, ar5416_now_ms())) {
        ar5416_calib_step(hw);
        if (keep) steps.push_back(now());
      }
    }
    return steps;
  }
  // When the timer is due next, since the bench was made.
  static uint64_t next(const ar5416_hw* hw) { return hw->common.cal_next_ms - origin(); }
  size_t ani_steps() const { return regs_.writes_to(0x0040).size() / 2; }
};

// A machine that stays up takes the millisecond count past 32 bits: the
// cadence goes on across that point as before it.
TEST_F(Ar5416CalTimer, TheCadenceHoldsWhereTheMillisecondsPass32Bits) {
  state().tick_base = 0;
  state().now_ns = ((uint64_t{1} << 32) - 250) * 1'000'000;
  ar5416_hw* hw = timed(0x80, 2);
  ar5416_calib_timers_restart(&hw->common);
  EXPECT_EQ(poll_until(hw, 500), (std::vector<uint64_t>{100, 200, 300, 400, 500}));
  EXPECT_EQ(ani_steps(), 5u);
}

TEST_F(Ar5416CalTimer, ShortLongNoiseImmunityAndRearmIntervals) {
  // Older method: the noise-immunity step every 100 ms; two short
  // calibrations that are not done, the third is.
  ar5416_hw* hw = timed(0x80, 2);
  ar5416_calib_timers_restart(&hw->common);
  EXPECT_EQ(next(hw), 100u);
  EXPECT_EQ(poll_until(hw, 500), (std::vector<uint64_t>{100, 200, 300, 400, 500}));
  EXPECT_EQ(ani_steps(), 5u);
  EXPECT_TRUE(runs().empty()) << "the first short calibration waits a full second";
  (void)poll_until(hw, 3000, false);
  ASSERT_EQ(runs().size(), 3u);
  EXPECT_EQ(runs()[0].at_ms, 1000u);
  EXPECT_EQ(runs()[1].at_ms, 2000u);
  EXPECT_EQ(runs()[2].at_ms, 3000u);
  EXPECT_FALSE(runs()[2].long_cal);
  EXPECT_TRUE(hw->common.cal_all_done);
  EXPECT_EQ(next(hw), 3100u) << "all done: the noise-immunity interval";
  // All done: no short calibration; the long one at 30 s, then every 30 s.
  (void)poll_until(hw, 60000, false);
  ASSERT_EQ(runs().size(), 5u);
  EXPECT_EQ(runs()[3].at_ms, 30000u);
  EXPECT_TRUE(runs()[3].long_cal);
  EXPECT_EQ(runs()[4].at_ms, 60000u);
  EXPECT_EQ(ani_steps(), 600u);

  // Twenty minutes after the last short calibration (3000 ms) the done
  // kind is put back to waiting, and the next step runs a short one.
  ar5416_caldata cal{};
  hw->caldata = &cal;
  hw->cal_supported = 7;
  ar5416_cal_desc iq{4, 1, 10, nullptr, nullptr};
  hw->cal_entries[0] = {&iq, ar5416_cal_done, &hw->cal_entries[0]};
  hw->cal_current = &hw->cal_entries[0];
  cal.done_kinds = 4;
  busy_runs() = 0;
  runs().clear();
  (void)poll_until(hw, 1202900, false);
  EXPECT_EQ(hw->cal_entries[0].state, ar5416_cal_done);
  (void)poll_until(hw, 1203000, false);
  EXPECT_EQ(hw->cal_entries[0].state, ar5416_cal_waiting);
  EXPECT_EQ(cal.done_kinds, 0u);
  EXPECT_FALSE(hw->common.cal_all_done);
  const size_t before = runs().size();
  (void)poll_until(hw, 1203100, false);
  ASSERT_EQ(runs().size(), before + 1);
  EXPECT_EQ(runs().back().at_ms, 1203100u);
  EXPECT_FALSE(runs().back().long_cal);
}

TEST_F(Ar5416CalTimer, StepPeriodsByMethodAndState) {
  struct row {
    const char* name;
    uint32_t mac;
    bool ani;
    int busy;
    uint32_t period_ms;
  };
  const row rows[] = {
      {"older, not done", 0x80, true, 100, 100},
      {"older, done", 0x80, true, 0, 100},
      {"newer, not done", 0x1c0, true, 100, 1000},
      {"newer, done", 0x1c0, true, 0, 1000},
      {"no noise immunity, not done", 0x80, false, 100, 1000},
      {"no noise immunity, done", 0x80, false, 0, 30000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_hw* hw = timed(r.mac, r.busy);
    if (!r.ani) hw->ani_enabled = 0;
    ar5416_calib_timers_restart(&hw->common);
    // Up to the step that runs the first short calibration.
    while (runs().empty()) {
      advance_ms(hw->common.cal_next_ms - ar5416_now_ms());
      ar5416_calib_step(hw);
    }
    EXPECT_EQ(hw->common.cal_next_ms - ar5416_now_ms(), r.period_ms);
  }
  // While the noise-floor history settles the long calibration comes every
  // second.
  ar5416_hw* hw = timed(0x80, 1000);
  ar5416_caldata cal{};
  cal.nf_settling = 1;
  hw->caldata = &cal;
  ar5416_calib_timers_restart(&hw->common);
  const uint64_t start = now();
  (void)poll_until(hw, start + 3000, false);
  ASSERT_EQ(runs().size(), 3u);
  for (const run& x : runs()) EXPECT_TRUE(x.long_cal);
  // Asleep: nothing runs, the timer still moves on.
  runs().clear();
  hw->power_mode = ar5416_power_full_sleep;
  const size_t ani = ani_steps();
  (void)poll_until(hw, start + 6000, false);
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(ani_steps(), ani);
  EXPECT_EQ(next(hw), start + 6000 + 100);
  ar5416_calib_timer_stop(&hw->common);
  EXPECT_FALSE(ar5416_calib_due(&hw->common, ~uint64_t{0}));
}

// ---- Calibration before the AR9300 ----

// The kinds on the calibration list, in list order.
std::vector<uint32_t> list_kinds(const ar5416_hw* hw) {
  std::vector<uint32_t> out;
  const ar5416_cal_entry* e = hw->cal_first;
  for (size_t i = 0; e && i < 4; ++i, e = e->next) {
    out.push_back(e->desc->kind);
    if (e->next == hw->cal_first) break;
  }
  return out;
}

class Ar5416Calib : public Ar5416Cal {
 protected:
  ar5416_hw* older(uint32_t mac, ar5416_channel** chan, bool five = true) {
    ar5416_hw* hw = make(mac);
    ar5416_calib_attach_old(hw);
    hw->priv_ops.calib_init(hw);
    cal_ = {};
    hw->caldata = &cal_;
    *chan = five ? &hw->channels[14] : &hw->channels[0];
    hw->current = *chan;
    ar5416_nf_history_reset(hw, *chan);
    return hw;
  }
  // Periodic calibration until it reports nothing in progress.
  int periodic_until_done(ar5416_hw* hw, ar5416_channel* chan, int limit = 1000) {
    for (int n = 1; n <= limit; ++n)
      if (hw->ops.calib_periodic(hw, chan, 7, false)) return n;
    return -1;
  }
  ar5416_caldata cal_{};
};

TEST_F(Ar5416Calib, ConverterCorrectionsFromTheMeasuredSums) {
  ar5416_channel* chan = nullptr;
  ar5416_hw* hw = older(0x80, &chan);
  EXPECT_EQ(hw->cal_supported, 7u);
  // I/Q (mode 0): chain 0 positive correlation; chain 1 negative; chain 2
  // exactly 0x80000000, which counts as positive.
  model_.results[0] = {{{262144, 245760, 4096, 0}, {100000, 120000, 0xffffe000, 0}, {3926827136u, 3926827136u,
                                                                                       0x80000000u, 0}}};
  // ADC gain (mode 1): chain 1 has no power and keeps its value.
  model_.results[1] = {{{1000, 1100, 900, 1000}, {0, 5, 5, 5}, {64, 128, 96, 32}}};
  // ADC DC (mode 2).
  model_.results[2] = {{{100000, 150000, 10000, 60000}, {0, 0, 0, 0}, {5, 5 + 16384, 7, 7}}};
  regs_.regs[0xa9b4] = 0x123;
  regs_.regs[0xb9b4] = 0xfff;
  ASSERT_TRUE(hw->priv_ops.calib_initial(hw, chan));
  EXPECT_EQ(list_kinds(hw), (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(hw->cal_current->state, uint32_t(ar5416_cal_running));
  EXPECT_EQ(reg(0x99f0), 1u) << "the ADC gain measurement first";
  EXPECT_EQ(reg(0x9920) >> 12 & 0xf, 10u);
  EXPECT_EQ(cal_.nf_cal_done, 1u);
  // Each kind: one periodic call finds it running, the next collects it.
  EXPECT_EQ(periodic_until_done(hw, chan), 6);
  EXPECT_EQ(model_.measurements, 3u);
  EXPECT_EQ(cal_.done_kinds, 7u);

  // Gain: I 1100 x 32 / 1000 = 35, Q 900 x 32 / 1000 = 28. DC over
  // 1 << 15: I 2 x 50000 gives 3, Q 2 x -50000 gives -4 (0x1fc).
  EXPECT_EQ(reg(0x99b4), 1u << 31 | 1u << 30 | 3u << 21 | 0x1fcu << 12 | 35u << 6 | 28u);
  EXPECT_EQ(reg(0xa9b4), 0x123u);
  // Chain 2: I gain 64 cut to 6 bits is 0, Q gain 96 cut is 32; DC I 1.
  EXPECT_EQ(reg(0xb9b4), 1u << 21 | 32u);
  // I/Q chain 0: denominators 1984 and 3840; Q 68 - 64 = 4; I 4096/1984
  // = 2, positive: 62. Chain 1: Q 53 - 64 = -11 (21 in five bits); I
  // 8192/859 = 9. Chain 2: I 70 & 0x3f = 6, positive: 58; Q 0.
  EXPECT_EQ(reg(0x9920) & 0xfff, 1u << 11 | 62u << 5 | 4u);
  EXPECT_EQ(reg(0xa920) & 0x7ff, 9u << 5 | 21u);
  EXPECT_EQ(reg(0xb920) & 0x7ff, 58u << 5);
  EXPECT_EQ(reg(0x9920) >> 12 & 0xf, 10u) << "the I/Q measurement's exponent";
  EXPECT_TRUE(hw->ops.calib_periodic(hw, chan, 7, false)) << "all done";

  // Twenty minutes on: the current kind goes back to waiting and runs again.
  EXPECT_FALSE(ar5416_calib_rearm(hw));
  EXPECT_EQ(cal_.done_kinds, 7u & ~hw->cal_current->desc->kind);
  EXPECT_FALSE(hw->ops.calib_periodic(hw, chan, 7, false));
  EXPECT_EQ(hw->cal_current->state, uint32_t(ar5416_cal_running));
  // Without calibration data the list still runs to its end.
  hw->caldata = nullptr;
  EXPECT_GT(periodic_until_done(hw, chan), 0);
  EXPECT_TRUE(ar5416_calib_rearm(hw)) << "nothing to re-arm without calibration data";
}

TEST_F(Ar5416Calib, KindsByChipAndChannel) {
  struct row {
    const char* name;
    uint32_t mac;
    uint32_t mode;
    std::vector<uint32_t> kinds;
  };
  const row rows[] = {
      {"AR5416: none", 0x0c, 0x140, {}},
      {"AR9280 802.11a", 0x80, 0x140, {1, 2, 4}},
      {"AR9280 802.11g", 0x80, 0xc0, {1, 2, 4}},
      {"AR9280 2.4 GHz HT20: I/Q only", 0x80, 0x10080, {4}},
      {"AR9280 5 GHz HT20", 0x80, 0x10100, {1, 2, 4}},
      {"AR9280 802.11b: none", 0x80, 0xa0, {}},
      {"AR9287: no ADC gain", 0x180, 0x140, {2, 4}},
      {"AR9160", 0x40, 0xc0, {1, 2, 4}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_channel* chan = nullptr;
    ar5416_hw* hw = older(r.mac, &chan);
    chan->mode = chan->flags = r.mode;
    ASSERT_TRUE(hw->priv_ops.calib_initial(hw, chan));
    EXPECT_EQ(list_kinds(hw), r.kinds);
    if (r.kinds.empty()) EXPECT_TRUE(hw->ops.calib_periodic(hw, chan, 7, false)) << "done at once";
  }
  // The AR9160 accumulates 64 measurements of exponent 2 per kind: its DC
  // total is 64 << 7. Per measurement I 2 x 50000, Q 2 x -50000: 6400000 /
  // 8192 gives 781 and -782, in nine bits 0x10d and 0xf2.
  ar5416_channel* chan = nullptr;
  ar5416_hw* hw = older(0x40, &chan);
  hw->cal_supported = 0;  // set again by every reset calibration
  model_.busy_reads = 0;
  model_.results[1][0] = {1000, 1100, 900, 1000};
  model_.results[2][0] = {100000, 150000, 10000, 60000};
  ASSERT_TRUE(hw->priv_ops.calib_initial(hw, chan));
  model_.measurements = 0;
  EXPECT_EQ(reg(0x9920) >> 12 & 0xf, 2u);
  EXPECT_EQ(periodic_until_done(hw, chan), 3 * 64);
  EXPECT_EQ(model_.measurements, 3u * 64);
  EXPECT_EQ(reg(0x99b4) & 0x3fffffff, 0x10du << 21 | 0xf2u << 12 | 35u << 6 | 28u);
}

TEST_F(Ar5416Calib, ResetCalibrationSequencesAndBoundedWaits) {
  // AR9280: bit 15 of 0x982c off and bit 16 of 0x9860 on around the
  // gain-control calibration.
  ar5416_channel* chan = nullptr;
  ar5416_hw* hw = older(0x80, &chan);
  regs_.regs[0x982c] = 1u << 15;
  ASSERT_TRUE(hw->priv_ops.calib_initial(hw, chan));
  EXPECT_EQ(writes(0x982c), (std::vector<uint64_t>{0, 1u << 15}));
  std::vector<uint64_t> agc;
  for (uint64_t v : writes(0x9860)) agc.push_back(v & 0x10001);
  ASSERT_GE(agc.size(), 3u);
  EXPECT_EQ(agc[0], 0x10000u);
  EXPECT_EQ(agc[1], 0x10001u) << "calibrate with bit 16 set";
  EXPECT_EQ(agc[2], 0u);

  // A calibration that never ends fails the reset after 100 ms.
  model_.agc_stuck = true;
  uint64_t t0 = state().now_ns;
  EXPECT_FALSE(hw->priv_ops.calib_initial(hw, chan));
  EXPECT_GE(state().now_ns - t0, 100'000'000u);
  EXPECT_LT(state().now_ns - t0, 110'000'000u);
  model_.agc_stuck = false;
  regs_.regs[0x9860] = 0;

  // The AR9271 on an HT20 channel: the offset calibration's two passes.
  hw = older(0x140, &chan, false);
  chan->mode = 0x10080;
  regs_.regs[0x982c] = 1u << 15;
  const size_t agc_before = writes(0x9860).size();
  ASSERT_TRUE(hw->priv_ops.calib_initial(hw, chan));
  size_t starts = 0;
  for (size_t i = agc_before; i < writes(0x9860).size(); ++i) starts += writes(0x9860)[i] & 1;
  EXPECT_EQ(starts, 2u);
  EXPECT_EQ(reg(0xa358) & 3, 0u);
  EXPECT_EQ(writes(0x9804), (std::vector<uint64_t>{4, 0}));
  EXPECT_EQ(reg(0x982c) & (1u << 15), 1u << 15);
  EXPECT_EQ(reg(0xa258) & (1u << 22), 1u << 22);
  EXPECT_EQ(writes(0x7868).back(), regs_.regs[0x7868]) << "the power-amplifier calibration restored 0x7868";

  // The AR9285 runs the offset calibration again at another setting when
  // more than one power-amplifier offset came out empty: four gain
  // entries with three distinct indices, the first offset empty in both
  // fields.
  hw = older(0xc0, &chan);
  regs_.regs[0xa274] = 3u << 13;
  regs_.regs[0xa300] = 0 << 1;
  regs_.regs[0xa304] = 1 << 1;
  regs_.regs[0xa308] = 1 << 1;
  regs_.regs[0xa30c] = 2 << 1;
  // Bits outside the two fields do not count.
  regs_.regs[0xa35c] = 0x7ff0000 | 0xffc0;
  regs_.regs[0xa360] = 0x7ff0000 | 1;
  regs_.regs[0xa364] = 0xffc0 | 1;
  regs_.regs[0x7868] = 1;
  regs_.regs[0x7830] = 0x1234;
  const size_t w7830 = writes(0x7830).size();
  const size_t pa_runs = writes(0x7868).size();
  ASSERT_TRUE(hw->priv_ops.calib_initial(hw, chan));
  EXPECT_GT(writes(0x7868).size(), pa_runs) << "the power-amplifier calibration at reset";
  const std::vector<uint64_t> all = writes(0x7830);
  const std::vector<uint64_t> w(all.begin() + long(w7830), all.end());
  EXPECT_EQ(w, (std::vector<uint64_t>{(0x1234u & ~0x700u) | 5u << 8, 0x1234u}));
  // With at most one empty offset there is no second pass.
  regs_.regs[0xa364] = 0x7ff0000 | 0xffc0;
  const size_t w2 = writes(0x7830).size();
  ASSERT_TRUE(hw->priv_ops.calib_initial(hw, chan));
  EXPECT_EQ(writes(0x7830).size(), w2);
  // A second pass that never ends fails the reset.
  regs_.regs[0xa364] = 0;
  regs_.regs[0x7868] = 0;
  model_.agc_stuck = true;
  EXPECT_FALSE(hw->priv_ops.calib_initial(hw, chan));
}

TEST_F(Ar5416Calib, PowerAmplifierCodesAndTheirInterval) {
  ar5416_channel* chan = nullptr;
  ar5416_hw* hw = older(0x140, &chan);
  const uint32_t saved[8][2] = {{0x786c, 0x11},      {0x7854, 0x22},         {0x7820, 0x03800833}, {0x7824, 0x1044},
                                {0x7868, 0x55},      {0x783c, 0x66},         {0x7838, 0xe0000077}, {0x7828, 0x88}};
  for (const auto& r : saved) regs_.regs[r[0]] = r[1];
  regs_.regs[0x9808] = 0x5;
  // The comparator holds at codes up to 0x4b; bit 20 is never tried, so the
  // code found is 0x4a.
  model_.pa_target = 0x4b;
  ar5416_pa_cal_mac140(hw, true);
  // The analog set-up, then the saved values back.
  EXPECT_EQ(writes(0x786c), (std::vector<uint64_t>{0x11 | 1u << 23, 0x11}));
  EXPECT_EQ(writes(0x7854), (std::vector<uint64_t>{0x22 | 0x1a0, 0x22}));
  EXPECT_EQ(writes(0x7824), (std::vector<uint64_t>{0x44, 0x1044}));
  EXPECT_EQ(writes(0x7820), (std::vector<uint64_t>{0x33, 0x03800833}));
  EXPECT_EQ(writes(0x783c), (std::vector<uint64_t>{0x66 | 7u << 14, 0x66}));
  EXPECT_EQ(writes(0x7838), (std::vector<uint64_t>{0xe0000075, 0x75, 0xe0000077}));
  EXPECT_EQ(writes(0x7828), (std::vector<uint64_t>{0xfff, 0x88}));
  EXPECT_EQ(writes(0x9808).front(), 0x5u | 1u << 27);
  EXPECT_EQ(reg(0x7834) >> 20 & 0x7f, 0x4au);
  EXPECT_EQ(reg(0x7834) & 1, 1u);
  EXPECT_EQ(hw->pa_last, 0x4au);
  for (const auto& r : saved) EXPECT_EQ(reg(r[0]), r[1]) << std::hex << r[0];
  EXPECT_EQ(reg(0x9808), 0x5u);
  EXPECT_EQ(writes(0x7868)[0], 0xca0358a0u);

  // The same result on every long calibration: the calibration runs on
  // long calibrations 1, 4, 9, 18 and 27.
  hw->cal_current = nullptr;
  std::vector<int> ran;
  for (int n = 1; n <= 27; ++n) {
    const size_t before = writes(0x7868).size();
    (void)hw->ops.calib_periodic(hw, chan, 7, true);
    if (writes(0x7868).size() > before) ran.push_back(n);
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 4, 9, 18, 27}));
  EXPECT_EQ(hw->pa_interval, 8);
  // A different code starts over.
  model_.pa_target = 0x20;
  hw->pa_skip = 0;
  ar5416_pa_cal_mac140(hw, false);
  EXPECT_EQ(hw->pa_interval, 1);
  EXPECT_EQ(hw->pa_last, 0x20u);

  // The AR9285 form: six bits in 0x7834 and the lowest in 0x7828 bit 25,
  // 0x7828 kept as found otherwise, bits 11-14 of 0x7834 restored.
  hw = older(0xc0, &chan);
  model_.pa_split = true;
  model_.pa_target = 0x4b;
  regs_.regs[0x7834] = 0x2800;
  regs_.regs[0x7828] = 0xabc;
  ar5416_pa_cal_9285(hw, true);
  EXPECT_EQ(reg(0x7834) >> 20 & 0x3f, 0x25u);
  EXPECT_EQ(reg(0x7834) & 0x7801, 0x2801u);
  EXPECT_EQ(reg(0x7828), 0xabcu | 1u << 25);
  EXPECT_EQ(hw->pa_last, 0x4bu);
  // Every trial sees the lowest bit cleared first: a stale bit 25 would
  // turn the last trial of 0x7834 down.
  model_.pa_target = 0x4a;
  regs_.regs[0x7828] = 0xabcu | 1u << 25;
  ar5416_pa_cal_9285(hw, true);
  EXPECT_EQ(reg(0x7834) >> 20 & 0x3f, 0x25u);
  EXPECT_EQ(reg(0x7828), 0xabcu);
  params()[20] = 1;
  const size_t before = writes(0x7868).size();
  ar5416_pa_cal_9285(hw, true);
  EXPECT_EQ(writes(0x7868).size(), before) << "EEPROM parameter 20 of 1: no calibration";
}

TEST_F(Ar5416Calib, TemperatureCompensation) {
  ar5416_channel* chan = nullptr;
  ar5416_hw* hw = older(0x80, &chan);
  params()[19] = 1;
  hw->tcomp_reset_temp = 100;
  for (uint32_t k = 0; k < 22; ++k) hw->tcomp_base_gains[k] = 10 + k;
  hw->tcomp_base_gains[1] = 2;
  regs_.regs[0xa300] = 0x55;
  // 30 degrees up: (30 + 5) / 10 = 3 off every gain from 0xa304 on.
  regs_.regs[0xa264] = 130 << 1;
  ar5416_temp_compensate(hw);
  EXPECT_EQ(hw->tcomp_correction, 3);
  EXPECT_EQ(reg(0xa304) >> 12 & 0x7f, 0u) << "2 - 3 is negative: 0";
  EXPECT_EQ(reg(0xa308) >> 12 & 0x7f, 9u);
  EXPECT_EQ(reg(0xa354) >> 12 & 0x7f, 28u);
  EXPECT_EQ(reg(0xa300), 0x55u);
  const size_t n = writes(0xa308).size();
  ar5416_temp_compensate(hw);
  EXPECT_EQ(writes(0xa308).size(), n) << "the same correction is not written again";
  // Parameter 22: (d + 4) / 8, truncated: 10 degrees down gives 0.
  params()[22] = 1;
  regs_.regs[0xa264] = 90 << 1;
  ar5416_temp_compensate(hw);
  EXPECT_EQ(hw->tcomp_correction, 0);
  EXPECT_EQ(reg(0xa308) >> 12 & 0x7f, 12u);
  // No reset temperature: nothing.
  hw->tcomp_reset_temp = 0;
  regs_.regs[0xa264] = 200 << 1;
  ar5416_temp_compensate(hw);
  EXPECT_EQ(hw->tcomp_correction, 0);
  // Below the reset temperature the gains go up, but no further than the
  // 7-bit field holds: 30 degrees down is (-30 + 4) / 8 = -3, so 127,
  // 126 and 125 all give 127 (128 would read 0).
  hw->tcomp_reset_temp = 100;
  hw->tcomp_base_gains[2] = 127;
  hw->tcomp_base_gains[3] = 126;
  hw->tcomp_base_gains[4] = 125;
  regs_.regs[0xa264] = 70 << 1;
  ar5416_temp_compensate(hw);
  EXPECT_EQ(hw->tcomp_correction, -3);
  EXPECT_EQ(reg(0xa308) >> 12 & 0x7f, 127u);
  EXPECT_EQ(reg(0xa30c) >> 12 & 0x7f, 127u);
  EXPECT_EQ(reg(0xa310) >> 12 & 0x7f, 127u);
  EXPECT_EQ(reg(0xa314) >> 12 & 0x7f, 18u) << "15 + 3";

  // The AR9287: 4 x (t - reset) / slope into 0xa398 and 0xb398.
  hw = older(0x180, &chan);
  hw->tcomp_reset_temp = 100;
  params()[25] = 3;
  struct row {
    uint32_t t;
    uint32_t bits;
  };
  for (const row& r : {row{110, 13}, row{90, 51}, row{100, 0}}) {
    regs_.regs[0xa264] = r.t << 1;
    ar5416_temp_compensate(hw);
    EXPECT_EQ(reg(0xa398) >> 10 & 0x3f, r.bits) << r.t;
    EXPECT_EQ(reg(0xb398) >> 10 & 0x3f, r.bits) << r.t;
  }
  params()[25] = 0;
  regs_.regs[0xa264] = 150 << 1;
  ar5416_temp_compensate(hw);
  EXPECT_EQ(reg(0xa398) >> 10 & 0x3f, 0u) << "a slope of 0 gives no correction";
  params()[19] = 0;
  regs_.regs[0xa398] = 0;
  regs_.regs[0xa264] = 110 << 1;
  params()[25] = 3;
  ar5416_temp_compensate(hw);
  EXPECT_EQ(reg(0xa398), 0u) << "no open-loop power control: nothing";
}

// ---- AR9300-generation calibration ----

// Twelve 12-bit measurements into the six result words of a gain entry.
std::array<uint32_t, 6> pack(const std::array<int, 12>& m) {
  std::array<uint32_t, 6> w{};
  for (int k = 0; k < 3; ++k) {
    auto f = [&](int i) { return uint32_t(m[size_t(4 * k + i)]) & 0xfff; };
    w[size_t(2 * k)] = f(0) | f(1) << 12 | (f(2) & 0xff) << 24;
    w[size_t(2 * k + 1)] = f(2) >> 8 | f(3) << 4;
  }
  return w;
}

// Measurement vectors and the coefficients (high, low) they solve to,
// worked from the formulas with wide integers:
//   {0,1024,0,-100,1000,0,55,1024,-27,55,1024,0}: A = B = 0, C = 1760,
//   D = -864, L = 26208, M = 0, P = 0, Q = 6912, U = 25389, Y = 6696,
//   X1 = 1271, X2 = 434: high 5, low -3, kept as 4, -3.
const std::array<int, 12> v_4_m3 = {0, 1024, 0, -100, 1000, 0, 55, 1024, -27, 55, 1024, 0};
// The same with m4 = 2048 (0x800, which reads as +2048): 4, -3 again
// (as -2048 it would be 1, 9).
const std::array<int, 12> v_4_m3_wide = {0, 1024, 0, -100, 2048, 0, 55, 1024, -27, 55, 1024, 0};
const std::array<int, 12> v_8_m5 = {0, 1024, 0, -100, 1000, 0, 92, 1024, -48, 92, 1024, 0};
const std::array<int, 12> v_3_m5 = {0, 1024, 0, -100, 1000, 0, 56, 1024, -12, 56, 1024, 0};
const std::array<int, 12> v_5_m1 = {0, 1024, 0, -100, 1000, 0, 53, 1024, -42, 53, 1024, 0};

constexpr uint32_t coef(int high, int low) { return (uint32_t(high) & 0x7f) << 7 | (uint32_t(low) & 0x7f); }

class Ar9300Calib : public Ar5416Cal {
 protected:
  ar5416_hw* ar9300(uint32_t mac = 0x1c0) {
    ar5416_hw* hw = make(mac);
    ar9300_calib_attach(hw);
    hw->priv_ops.calib_init(hw);
    cal_ = {};
    hw->caldata = &cal_;
    ar5416_nf_history_reset(hw, hw->current);
    return hw;
  }
  ar5416_caldata cal_{};
};

TEST_F(Ar9300Calib, TransmitIqSolve) {
  ar5416_hw* hw = ar9300();
  // Transmit chains 0 and 2: two chains, which are chains 0 and 1.
  hw->cur_tx_chainmask = 5;
  regs_.regs[0x3f0] = 2 << 1;
  model_.tx_iq[0] = {pack(v_4_m3_wide), pack(v_8_m5)};
  model_.tx_iq[1] = {pack(v_3_m5), pack(v_5_m1)};
  model_.tx_iq[2] = {pack(v_8_m5), pack(v_8_m5)};
  regs_.regs[0xc650] = 0x0badcafe;
  ASSERT_TRUE(ar9300_tx_iq_solve(hw));
  // Chain 0: low (-3, -5) and high (4, 8) are within their spreads; the
  // first entry takes the mean, which it already is.
  EXPECT_EQ(reg(0xa650), coef(8, -5) << 14 | coef(4, -3));
  // Chain 1: low (-5, -1) within the spread: the first becomes the mean of
  // the values below the largest magnitude, -1.
  EXPECT_EQ(reg(0xb650), coef(5, -1) << 14 | coef(3, -1));
  EXPECT_EQ(reg(0xc650), 0x0badcafeu) << "chain 2 is not processed";
  EXPECT_EQ(reg(0x98b0), 1u << 31);
  EXPECT_EQ(reg(0x98dc), 1u << 29);

  // Any failure flag or zero divisor writes nothing at all.
  struct bad {
    const char* name;
    std::function<void()> make_bad;
  };
  const bad rows[] = {
      {"chain 1 failed", [&] { regs_.regs[0xb68c] = 1; }},
      {"chain 0 failed", [&] { regs_.regs[0x3f0] |= 1; }},
      {"m1 is zero", [&] {
         std::array<int, 12> z = v_8_m5;
         z[1] = 0;
         model_.tx_iq[1][1] = pack(z);
       }},
      {"m4 is zero", [&] {
         std::array<int, 12> z = v_8_m5;
         z[4] = 0;
         model_.tx_iq[1][0] = pack(z);
       }},
      {"m7 is zero", [&] {
         std::array<int, 12> z = v_8_m5;
         z[7] = 0;
         model_.tx_iq[0][1] = pack(z);
       }},
      {"m10 is zero", [&] {
         std::array<int, 12> z = v_8_m5;
         z[10] = 0;
         model_.tx_iq[0][0] = pack(z);
       }},
      {"no direction (L = M = 0)", [&] {
         std::array<int, 12> z = v_8_m5;
         z[3] = 0;  // A - m3/m4 = 0
         model_.tx_iq[0][1] = pack(z);
       }},
  };
  for (const bad& b : rows) {
    SCOPED_TRACE(b.name);
    model_.tx_iq[0] = {pack(v_4_m3), pack(v_8_m5)};
    model_.tx_iq[1] = {pack(v_3_m5), pack(v_5_m1)};
    regs_.regs[0x3f0] = 2 << 1;
    regs_.regs[0xb68c] = 0;
    regs_.regs[0xa650] = regs_.regs[0xb650] = 0x1111;
    regs_.regs[0x98b0] = regs_.regs[0x98dc] = 0;
    b.make_bad();
    EXPECT_FALSE(ar9300_tx_iq_solve(hw));
    EXPECT_EQ(reg(0xa650), 0x1111u);
    EXPECT_EQ(reg(0xb650), 0x1111u);
    EXPECT_EQ(reg(0x98b0), 0u);
    EXPECT_EQ(reg(0x98dc), 0u);
  }

  // Nine measured entries count as eight; one entry is written as solved.
  regs_.regs[0xb68c] = 0;
  hw->cur_tx_chainmask = 1;
  regs_.regs[0x3f0] = 9 << 1;
  model_.tx_iq[0].assign(9, pack(v_4_m3));
  regs_.regs[0xa660] = 0x2222;
  ASSERT_TRUE(ar9300_tx_iq_solve(hw));
  for (uint32_t r = 0xa650; r < 0xa660; r += 4) EXPECT_EQ(reg(r), coef(4, -3) << 14 | coef(4, -3)) << std::hex << r;
  EXPECT_EQ(reg(0xa660), 0x2222u);
  hw->cur_tx_chainmask = 3;
  regs_.regs[0x3f0] = 1 << 1;
  model_.tx_iq[1] = {pack(v_3_m5)};
  regs_.regs[0xb650] = 0;
  ASSERT_TRUE(ar9300_tx_iq_solve(hw));
  EXPECT_EQ(reg(0xb650), coef(3, -5));
  // Vectors with every direction term non-zero. A: {1,1024,-21,-100,1000,
  // -34,39,1024,-8,35,1024,28} gives L 26464, M -3536, P 1024, Q 9216,
  // X1 496, X2 757: kept as (0, -5). B gives (6, 7), C gives (11, 1).
  const std::array<int, 12> va = {1, 1024, -21, -100, 1000, -34, 39, 1024, -8, 35, 1024, 28};
  const std::array<int, 12> vb = {30, 1024, 13, -116, 1000, 39, 46, 1024, -58, 44, 1024, 27};
  const std::array<int, 12> vc = {4, 1024, 36, -87, 1000, 34, 88, 1024, -56, 87, 1024, -29};
  hw->cur_tx_chainmask = 1;
  regs_.regs[0x3f0] = 2 << 1;
  // Lows -5 and 7 spread 12, above 11: the 7 becomes -5. Highs 0 and 6
  // within 10: the first takes the mean, 0.
  model_.tx_iq[0] = {pack(va), pack(vb)};
  ASSERT_TRUE(ar9300_tx_iq_solve(hw));
  EXPECT_EQ(reg(0xa650), coef(6, -5) << 14 | coef(0, -5));
  // Highs 0 and 11 spread 11, above 10: the 11 becomes 0. Lows -5 and 1
  // within 11: the first becomes 1.
  model_.tx_iq[0] = {pack(va), pack(vc)};
  ASSERT_TRUE(ar9300_tx_iq_solve(hw));
  EXPECT_EQ(reg(0xa650), coef(0, 1) << 14 | coef(0, 1));
  // No measured entries: nothing to correct, the correction stays off.
  regs_.regs[0x3f0] = 0;
  regs_.regs[0x98b0] = 0;
  EXPECT_FALSE(ar9300_tx_iq_solve(hw));
  EXPECT_EQ(reg(0x98b0), 0u);
  // The AR9485 keeps chain 0's coefficients at 0xa5d0.
  hw = ar9300(0x240);
  hw->cur_tx_chainmask = 1;
  regs_.regs[0x3f0] = 1 << 1;
  model_.tx_iq[0] = {pack(v_8_m5)};
  ASSERT_TRUE(ar9300_tx_iq_solve(hw));
  EXPECT_EQ(reg(0xa5d0), coef(8, -5));
}

TEST_F(Ar9300Calib, OutlierFilter) {
  struct row {
    const char* name;
    std::vector<int32_t> in;
    int32_t limit;
    std::vector<int32_t> out;
  };
  const row rows[] = {
      {"one outlier above", {10, 11, 12, 10, 30}, 10, {10, 11, 12, 10, 10}},
      {"one outlier below", {-20, 3, 4, 5}, 10, {4, 3, 4, 5}},
      {"rising values: the minimum is found too", {-5, 0, 20}, 10, {-5, 0, -2}},
      {"within the spread: the first takes the mean", {12, 10, 11}, 10, {10, 10, 11}},
      {"two values within the spread", {-5, -1}, 11, {-1, -1}},
      {"all equal", {7, 7, 7, 7}, 10, {7, 7, 7, 7}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<int32_t> a = r.in;
    ar9300_iq_outlier_fix(a.data(), uint32_t(a.size()), r.limit);
    EXPECT_EQ(a, r.out);
  }
}

TEST_F(Ar9300Calib, ResetCalibrationAndReceiveIq) {
  ar5416_hw* hw = ar9300();
  hw->cur_tx_chainmask = 3;
  regs_.regs[0xa458] = 1;
  // Two measured entries for chain 0 and 1.
  regs_.regs[0x3f0] = 2 << 1;
  model_.tx_iq[0] = {pack(v_4_m3), pack(v_8_m5)};
  model_.tx_iq[1] = {pack(v_3_m5), pack(v_5_m1)};
  ASSERT_TRUE(hw->priv_ops.calib_initial(hw, hw->current));
  EXPECT_EQ(writes(0xa2a0), (std::vector<uint64_t>{7, 7})) << "the chip's chains, then the current ones";
  EXPECT_EQ(writes(0x832c), (std::vector<uint64_t>{7, 3}));
  EXPECT_EQ(reg(0x3c8) >> 18 & 0x7f, 32u);
  EXPECT_EQ(reg(0xa458) & 1, 0u);
  EXPECT_EQ(writes(0xa20c), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(reg(0xa650), coef(8, -5) << 14 | coef(4, -3)) << "the transmit I/Q solve ran";
  EXPECT_EQ(reg(0x98b0), 1u << 31);
  EXPECT_EQ(hw->cal_supported, 1u);
  EXPECT_EQ(list_kinds(hw), (std::vector<uint32_t>{1}));
  EXPECT_EQ(reg(0x980c) >> 12 & 0xf, 10u);
  EXPECT_EQ(writes(0xa2c8), (std::vector<uint64_t>{0}));
  EXPECT_EQ(reg(0xa2c4) & (1u << 15 | 1u << 17), 1u << 15) << "a noise-floor measurement that updates";

  // Receive I/Q over transmit chains 0 and 1. Chain 0: denominators 992
  // and 3840, I 4096/992 = 4, positive: -4; Q 4. Chain 1: negative
  // correlation of 65536 over 375 is capped at 63; Q 128000/1000 - 64 = 64
  // is clamped to 63.
  model_.results_9300 = {{{262144, 245760, 4096}, {128000, 64000, 0xffff0000u}, {5000, 5000, 5000}}};
  regs_.regs[0xb8dc] = 0x1234;
  int n = 0;
  while (!hw->ops.calib_periodic(hw, hw->current, 7, false) && ++n < 10) {
  }
  EXPECT_EQ(n, 1);
  EXPECT_EQ(reg(0x98dc), 1u << 29 | 1u << 14 | coef(-4, 4));
  EXPECT_EQ(reg(0xa8dc), coef(63, 63));
  EXPECT_EQ(reg(0xb8dc), 0x1234u) << "chain 2 transmits nothing: no sums, no change";
  EXPECT_EQ(cal_.done_kinds, 1u);

  // A long calibration reads and loads the noise floor and starts the next
  // measurement without updating.
  model_.nf_dbm = {-105, -106, -107};
  EXPECT_TRUE(hw->ops.calib_periodic(hw, hw->current, 7, true));
  EXPECT_EQ(cal_.nf[0].filtered, -105);
  EXPECT_EQ(reg(0x9e1c) & 0x1ff, 0x19cu);
  EXPECT_EQ(reg(0xa2c4) & (1u << 17), 1u << 17);

  // Chain mask 5 needs bit 6 of 0xa34c, for receive or transmit.
  struct masks {
    uint8_t rx, tx;
  };
  for (const masks& m : {masks{5, 1}, masks{3, 5}}) {
    hw->rx_chainmask = m.rx;
    hw->tx_chainmask = m.tx;
    regs_.regs[0xa34c] = 0;
    ASSERT_TRUE(hw->priv_ops.calib_initial(hw, hw->current));
    EXPECT_EQ(reg(0xa34c), 1u << 6) << int(m.rx) << "/" << int(m.tx);
  }
  hw->rx_chainmask = hw->tx_chainmask = 7;
  regs_.regs[0xa34c] = 0;
  ASSERT_TRUE(hw->priv_ops.calib_initial(hw, hw->current));
  EXPECT_EQ(reg(0xa34c), 0u);

  // Forced to chains 3/3 during the calibration by 0x40d8 bit 17.
  regs_.regs[0x40d8] = 1u << 17;
  const size_t w = writes(0xa2a0).size();
  const size_t wt = writes(0x832c).size();
  ASSERT_TRUE(hw->priv_ops.calib_initial(hw, hw->current));
  const std::vector<uint64_t> chains = writes(0xa2a0);
  EXPECT_EQ(std::vector<uint64_t>(chains.begin() + long(w), chains.end()), (std::vector<uint64_t>{3, 7}));
  const std::vector<uint64_t> tx = writes(0x832c);
  EXPECT_EQ(std::vector<uint64_t>(tx.begin() + long(wt), tx.end()), (std::vector<uint64_t>{3, 3}));
  regs_.regs[0x40d8] = 0;

  // A transmit I/Q calibration that never ends skips the solve; the reset
  // still succeeds. A gain-control calibration that never ends fails it.
  model_.tx_iq_stuck = true;
  regs_.regs[0xa650] = 0x3333;
  uint64_t t0 = state().now_ns;
  EXPECT_TRUE(hw->priv_ops.calib_initial(hw, hw->current));
  EXPECT_GE(state().now_ns - t0, 100'000'000u);
  EXPECT_EQ(reg(0xa650), 0x3333u);
  model_.tx_iq_stuck = false;
  model_.agc_stuck = true;
  t0 = state().now_ns;
  EXPECT_FALSE(hw->priv_ops.calib_initial(hw, hw->current));
  EXPECT_GE(state().now_ns - t0, 100'000'000u);
  EXPECT_LT(state().now_ns - t0, 110'000'000u);
}

// ---- In the driver ----

const uint32_t modes_cells[] = {0x9850, 0x10, 0x11, 0x12, 0x13, 0x14};
const uint32_t common_cells[] = {0x9900, 0xc1};
ar5416_ini_set ar9280_set() {
  ar5416_ini_set s{};
  s.mac_version = 0x80;
  s.mac_revision = -1;
  s.arrays[ar5416_ini_modes] = {modes_cells, 1, 6};
  s.arrays[ar5416_ini_common] = {common_cells, 1, 2};
  return s;
}
const ar5416_ini_set driver_sets[] = {ar9280_set()};

int phy_write_ini(ar5416_hw*, ar5416_channel*) { return 0; }
int phy_rf_set_channel(ar5416_hw* hw, ar5416_channel* chan) {
  hw->current = chan;
  return 0;
}
void phy_activate(ar5416_hw*, ar5416_channel*) {}
uint32_t phy_pll(ar5416_hw*, ar5416_channel* chan) { return chan ? 0x2c : 0x0b; }
void phy_attach(ar5416_hw* hw) {
  hw->priv_ops.phy_write_ini = phy_write_ini;
  hw->priv_ops.phy_rf_set_channel = phy_rf_set_channel;
  hw->priv_ops.phy_activate = phy_activate;
  hw->priv_ops.phy_pll_value = phy_pll;
  hw->priv_ops.phy_ani_command = phy_ani_command;
  hw->priv_ops.phy_read_noise_floor = phy_read_noise_floor;
  const uint32_t regs[6] = {0x9864, 0xa864, 0xb864, 0x99bc, 0xa9bc, 0xb9bc};
  const int16_t limits[6] = {-80, -100, -90, -90, -110, -100};
  for (int i = 0; i < 6; ++i) {
    hw->nf_regs[i] = regs[i];
    hw->nf_limits[i] = limits[i];
  }
}
bool layout_load(ar5416_hw*) { return true; }
int layout_check(ar5416_hw*) { return 0; }
const ar5416_eeprom_ops driver_layout = {layout_check, eeprom_param, layout_load, nullptr, nullptr,
                                         nullptr,      nullptr,      nullptr,     nullptr};

class Ar5416CalDriver : public net_test::NetTest {
 protected:
  // Declared first: the product's attach entries come back after TearDown.
  ar5416_parts_restore parts_restore_;
  void SetUp() override {
    NetTest::SetUp();
    ASSERT_TRUE(heap_below_4g());
    ani_log().clear();
    params() = {{8, 3}, {15, 7}, {16, 7}, {4, 0x0003}, {3, 0x7f12}, {2, 0x3456}};
    ar5416_parts.phy_attach_older = phy_attach;
    ar5416_parts.layouts[ar5416_layout_default] = &driver_layout;
  }
  void TearDown() override {
    if (pci_ && pci_->func.priv) pci_->remove();
    pci_.reset();
    expect_heap_back();
  }
  wlan_device* dev() { return static_cast<wlan_device*>(pci_->func.priv); }
  size_t ani_steps() const { return pci_->regs.writes_to(0x0040).size(); }

  table_override<ar5416_ini_set> ini_{ar5416_ini_sets, driver_sets};
  console_install console_;
  std::unique_ptr<bench_function> pci_;
  std::unique_ptr<ath_chip> chip_;
  std::unique_ptr<ath_cal_model> cal_;
};

TEST_F(Ar5416CalDriver, AssociationRunsTheCalibrationTimerFromThePoll) {
  pci_ = std::make_unique<bench_function>(vesk::pci_location(0, 5, 0), 0x168c, 0x0029);
  pci_->resize_bar0(0x10000);  // the AR9280's 64 KiB
  chip_ = std::make_unique<ath_chip>(pci_->regs, 0x80u << 12 | 0xff);
  cal_ = std::make_unique<ath_cal_model>(pci_->regs);
  ASSERT_EQ(pci_->probe(), 0);
  reg_device& r = pci_->regs;
  ASSERT_EQ(vesk::ndev_open_device(dev()->netdev), 0);
  // The reset's calibration on the chip: gain control done, the first
  // converter measurement (ADC gain) started. Receive start re-applied the
  // channel's noise immunity (spur immunity 7 from attach) and restarted
  // the counters below the older method's triggers.
  EXPECT_EQ(r.regs[0x99f0], 1u);
  EXPECT_TRUE(r.regs[0x9920] & (1u << 16));
  EXPECT_EQ(ani_log(), (command_log{{0x20, 7}}));
  EXPECT_EQ(r.regs[0x812c], 0xc00000u - 500);
  EXPECT_EQ(r.regs[0x803c] & 0x100, 0u) << "no PHY-error frames";

  // Not associated: polls run no calibration step.
  for (int i = 0; i < 20; ++i) {
    advance_ms(100);
    dev()->op->poll(dev());
  }
  EXPECT_EQ(ani_steps(), 0u);

  dev()->state |= wlan_state_associated;
  ASSERT_EQ(dev()->op->config(dev(), wlan_changed_assoc), 0);
  const uint32_t measured = cal_->measurements;
  for (int i = 0; i < 300; ++i) {
    advance_ms(10);
    dev()->op->poll(dev());
  }
  // Three seconds: a noise-immunity step every 100 ms (two counter-control
  // writes each; polled every 10 ms, a step runs up to one poll late) and
  // a short calibration every second.
  EXPECT_GE(ani_steps(), 2u * 27);
  EXPECT_LE(ani_steps(), 2u * 30);
  EXPECT_GE(cal_->measurements, measured + 1);
  EXPECT_TRUE(r.regs[0x99b4] & (1u << 30)) << "the ADC gain correction is on";

  // The association ends: the timer stops.
  dev()->state &= ~uint32_t(wlan_state_associated);
  ASSERT_EQ(dev()->op->config(dev(), wlan_changed_assoc), 0);
  const size_t steps = ani_steps();
  for (int i = 0; i < 30; ++i) {
    advance_ms(100);
    dev()->op->poll(dev());
  }
  EXPECT_EQ(ani_steps(), steps);
  vesk::ndev_close_device(dev()->netdev);
}

}  // namespace
