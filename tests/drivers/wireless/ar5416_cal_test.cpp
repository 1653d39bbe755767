// AR5416-family noise immunity, calibration timer, noise floor and
// calibration on a modelled chip: the PHY-error and cycle counters that
// the model advances drive both noise-immunity methods; the noise-floor
// history, the timer's cadence on the virtual clock, and the calibration
// results against vectors worked by hand from the formulas.
#include <gtest/gtest.h>

#include <cstring>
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
  ar5416_ani_state& s = hw->current->ani;
  const bool ar9300 = hw->mac_version >= 0x1c0;
  switch (command) {
    case 0x02:
      if (ar9300 || p < 0 || p > 4) return false;
      s.noise_immunity = uint8_t(p);
      return true;
    case 0x04: s.ofdm_weak_signal = p != 0; return true;
    case 0x08:
      if (ar9300) return false;
      s.cck_weak_threshold = uint8_t(p);
      return true;
    case 0x10:
      if (p < 0 || p > (ar9300 ? 8 : 2)) return false;
      s.first_step = uint8_t(p);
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
  const ar5416_ani_state& s = hw->current->ani;
  EXPECT_EQ(hw->ani_poll_ms, 100);
  EXPECT_EQ(hw->ani_listen_threshold, 100u);
  EXPECT_EQ(s.spur_immunity, 7);
  EXPECT_EQ(s.cck_level, 2);
  EXPECT_EQ(s.low_signal, 7u);
  EXPECT_EQ(s.high_signal, 40u);
  EXPECT_EQ(hw->ani_noise_lists[0][4], -62);
  EXPECT_EQ(hw->ani_noise_lists[3][0], -78);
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
  EXPECT_EQ(step(hw, 300, 1000, 300, 50), (L{{0x02, 1}})) << "CCK: noise immunity up";
  EXPECT_EQ(s.listen_ms, 0u) << "the counters restart after a change";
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
  // 100 ms of listening is not more than the threshold: nothing yet, and
  // the counters go on.
  EXPECT_EQ(step(hw, 100, 5000, 5000), L{});
  EXPECT_EQ(s.listen_ms, 100u);
  // Quiet for 500 ms more: over the 600 ms the 500 errors of each kind are
  // 833 per second, above the low triggers, so nothing goes down.
  EXPECT_EQ(step(hw, 500, 0, 0), L{});
  EXPECT_EQ(s.listen_ms, 0u) << "past five thresholds the counters restart in any case";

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
  const ar5416_ani_state& s = hw->current->ani;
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
  EXPECT_EQ(s.listen_ms, 150u) << "the listening still counts";
  // No listening at all (the clock stood still): only the counters restart.
  regs_.regs[0x8134] = 0xc00000u - 200 + 77;
  EXPECT_EQ(step(hw, 0, 0, 0), command_log{});
  EXPECT_EQ(s.listen_ms, 0u);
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
  const ar5416_ani_state& s = hw->current->ani;
  EXPECT_EQ(hw->ani_poll_ms, 1000);
  EXPECT_EQ(s.spur_immunity, 3);
  EXPECT_EQ(s.first_step, 2);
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
    uint32_t at_ms;
    bool long_cal;
  };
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
    runs().push_back({ar5416_now_ms(), long_cal});
    return busy_runs()-- <= 0;
  }
  ar5416_hw* timed(uint32_t mac, int busy) {
    runs().clear();
    busy_runs() = busy;
    ar5416_hw* hw = make(mac);
    ar5416_ani_init(hw);
    hw->ops.calib_periodic = periodic;
    return hw;
  }
  // Polls as the driver does, every millisecond, up to `until_ms`; the
  // times of the steps.
  std::vector<uint32_t> poll_until(ar5416_hw* hw, uint32_t until_ms, bool keep = true) {
    std::vector<uint32_t> steps;
    while (ar5416_now_ms() < until_ms) {
      const uint32_t next = hw->common.cal_next_ms;
      if (next == 0 || next > until_ms) {
        advance_ms(until_ms - ar5416_now_ms());
        break;
      }
      if (next > ar5416_now_ms()) advance_ms(next - ar5416_now_ms());
      if (ar5416_calib_due(&hw->common, ar5416_now_ms())) {
        ar5416_calib_step(hw);
        if (keep) steps.push_back(ar5416_now_ms());
      }
    }
    return steps;
  }
  size_t ani_steps() const { return regs_.writes_to(0x0040).size() / 2; }
};

TEST_F(Ar5416CalTimer, ShortLongNoiseImmunityAndRearmIntervals) {
  // Older method: the noise-immunity step every 100 ms; two short
  // calibrations that are not done, the third is.
  ar5416_hw* hw = timed(0x80, 2);
  ar5416_calib_timers_restart(&hw->common);
  EXPECT_EQ(hw->common.cal_next_ms, 100u);
  EXPECT_EQ(poll_until(hw, 500), (std::vector<uint32_t>{100, 200, 300, 400, 500}));
  EXPECT_EQ(ani_steps(), 5u);
  EXPECT_TRUE(runs().empty()) << "the first short calibration waits a full second";
  (void)poll_until(hw, 3000, false);
  ASSERT_EQ(runs().size(), 3u);
  EXPECT_EQ(runs()[0].at_ms, 1000u);
  EXPECT_EQ(runs()[1].at_ms, 2000u);
  EXPECT_EQ(runs()[2].at_ms, 3000u);
  EXPECT_FALSE(runs()[2].long_cal);
  EXPECT_TRUE(hw->common.cal_all_done);
  EXPECT_EQ(hw->common.cal_next_ms, 3100u) << "all done: the noise-immunity interval";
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
  const uint32_t start = ar5416_now_ms();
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
  EXPECT_EQ(hw->common.cal_next_ms, start + 6000 + 100);
  ar5416_calib_timer_stop(&hw->common);
  EXPECT_FALSE(ar5416_calib_due(&hw->common, ~0u));
}

}  // namespace
