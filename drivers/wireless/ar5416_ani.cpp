// AR5416-family adaptive noise immunity: the OFDM and CCK PHY-error
// counters, measured against the time the receiver spent listening, raise
// or lower the baseband's immunity settings of the current channel. The
// chips before the AR9300 steer five settings one at a time; the AR9300
// generation steers an OFDM and a CCK level through fixed tables. Every
// setting reaches the chip through the PHY's `phy_ani_command`.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

namespace {

namespace reg {
constexpr u32 counter_control = 0x0040;
constexpr u32 tx_frame_cycles = 0x80ec;
constexpr u32 rx_frame_cycles = 0x80f0;
constexpr u32 rx_clear_cycles = 0x80f4;
constexpr u32 cycles = 0x80f8;
constexpr u32 ofdm_errors = 0x812c;
constexpr u32 ofdm_error_mask = 0x8130;
constexpr u32 cck_errors = 0x8134;
constexpr u32 cck_error_mask = 0x8138;
}  // namespace reg

constexpr u32 counters_freeze = 2;
constexpr u32 ofdm_mask_value = 0x20000;
// The raising code compares with < against this, so the older method's noise immunity can reach 4
// but not pass it.
constexpr u32 cck_mask_value = 0x2000000;
// The older method presets the counters this far below the chip's
// overflow point, so that they count up towards it.
constexpr u32 counter_top = 0xc00000;
constexpr u32 phy_error_frames = 1u << 8;
// The newer method's restart turns on the MRC-for-CCK function.
constexpr u32 function_mrc = 1u << 6;

constexpr u32 ofdm_levels = 10;
constexpr u32 cck_levels = 9;
constexpr u32 max_noise_level = 4;
constexpr u32 max_spur_level = 7;
// Tested with <= before adding one, so a raise can bring the first step to 2 but no further.
constexpr u32 max_raised_first_step = 1;

// One OFDM immunity level, indexed by ofdm_level. The first step is also driven by cck_row, so the
// two tables have to be read together.
struct ofdm_row {
  u8 spur, firstep, weak_signal;
};
constexpr ofdm_row ofdm_table[ofdm_levels] = {
    {0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {3, 2, 1}, {4, 3, 1}, {5, 4, 1}, {6, 5, 1}, {7, 6, 1}, {7, 7, 1}, {7, 8, 0},
};
// One CCK immunity level, indexed by cck_level. MRC is on for levels 0 to 3 and off from 4 up.
struct cck_row {
  u8 firstep, mrc;
};
constexpr cck_row cck_table[cck_levels] = {
    {0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0},
};
// While the signal is this weak the CCK level stays at or below this.
constexpr u32 weak_signal_cck_cap = 6;

constexpr i32 noise_lists[4][5] = {
    {-55, -55, -55, -55, -62},
    {-14, -14, -14, -14, -12},
    {-64, -64, -64, -64, -70},
    {-78, -78, -78, -78, -80},
};

// Tuning for one method. The four limits are errors per second of listening, not raw counts.
// listen_threshold_ms sets the shortest window judged, and five times that value ends the window.
struct method {
  u32 ofdm_high, ofdm_low, cck_high, cck_low;
  u16 poll_ms;
  u32 listen_threshold_ms;
};
constexpr method older_method = {500, 200, 200, 100, 100, 100};
constexpr method newer_method = {1000, 400, 600, 300, 1000, 1000};

bool newer(const ar5416_hw* hw) { return hw->mac_version >= ar5416_mac_9300; }

// Guards each use of hw->current in the restart and step code, so it has to be checked before the
// channel state is touched.
bool active(const ar5416_hw* hw) { return hw->ani_enabled && hw->current; }

// The value the counter starts from, which the step later subtracts again. With the older limit of
// 500 the preset is 0xc00000 - 500 = 0xbffe0c, so the counter meets the top after exactly 500
// errors. It depends on ani_ofdm_high, which must be set first.
u32 ofdm_preset(const ar5416_hw* hw) { return newer(hw) ? 0 : counter_top - hw->ani_ofdm_high; }
u32 cck_preset(const ar5416_hw* hw) { return newer(hw) ? 0 : counter_top - hw->ani_cck_high; }

bool cmd(ar5416_hw* hw, u32 command, u32 param) { return ar5416_ani_command(hw, command, static_cast<int>(param)); }

// Lowering the older method's spur immunity, else its noise immunity.
void lower_spur_then_noise(ar5416_hw* hw, const ar5416_ani_state& s) {
  // A refused spur command falls through to the noise step, so a chip that rejects one setting can
  // still be relaxed by the other.
  if (s.spur_immunity > 0 && cmd(hw, ar5416_ani_cmd_spur_immunity, s.spur_immunity - 1u)) return;
  if (s.noise_immunity > 0) (void)cmd(hw, ar5416_ani_cmd_noise_immunity, s.noise_immunity - 1u);
}

bool lower_first_step(ar5416_hw* hw, const ar5416_ani_state& s) {
  return s.firstep > 0 && cmd(hw, ar5416_ani_cmd_firstep, s.firstep - 1u);
}

// Undoes at most one immunity step per call, chosen by signal strength. With the initial bounds of
// 7 and 40, a signal of 41 or more leaves the first step alone, 8 to 40 first restores weak-signal
// detection, and 7 or less starts with the first step.
void lower_older(ar5416_hw* hw, ar5416_channel* chan) {
  const ar5416_ani_state& s = chan->ani_state;
  const u32 signal = hw->avg_signal;
  if (signal > s.high_signal) {
    lower_spur_then_noise(hw, s);
  } else if (signal > s.low_signal) {
    if (!s.ofdm_weak_signal && cmd(hw, ar5416_ani_cmd_ofdm_weak_signal, 1)) return;
    if (lower_first_step(hw, s)) return;
    lower_spur_then_noise(hw, s);
  } else {
    if (lower_first_step(hw, s)) return;
    lower_spur_then_noise(hw, s);
  }
}

void lower_newer(ar5416_hw* hw, ar5416_channel* chan) {
  const ar5416_ani_state& s = chan->ani_state;
  // With both levels above zero, alternate picks which one drops, and the step flips it afterwards
  // so they take turns. If one level is already zero, the other drops whatever alternate says.
  if (s.ofdm_level > 0 && (s.alternate || s.cck_level == 0))
    ar5416_ani_set_ofdm_level(hw, s.ofdm_level - 1u);
  else if (s.cck_level > 0)
    ar5416_ani_set_cck_level(hw, s.cck_level - 1u);
}

bool on_2ghz(const ar5416_channel* chan) { return chan->flags & ar5416_chan_2ghz; }

// Spends the settings in order: noise immunity up to its limit, then spur immunity, and only then
// the ones that depend on signal strength. Nothing here writes a new value back to ani_state, so
// progress relies on the PHY command keeping those fields current.
void raise_ofdm_older(ar5416_hw* hw, ar5416_channel* chan) {
  const ar5416_ani_state& s = chan->ani_state;
  if (s.noise_immunity < max_noise_level && cmd(hw, ar5416_ani_cmd_noise_immunity, s.noise_immunity + 1u)) return;
  if (s.spur_immunity < max_spur_level && cmd(hw, ar5416_ani_cmd_spur_immunity, s.spur_immunity + 1u)) return;
  const u32 signal = hw->avg_signal;
  if (signal > s.high_signal) {
    // A strong signal survives without weak-signal detection.
    if (s.ofdm_weak_signal && cmd(hw, ar5416_ani_cmd_ofdm_weak_signal, 0)) {
      (void)cmd(hw, ar5416_ani_cmd_spur_immunity, 0);
      return;
    }
    if (s.firstep <= max_raised_first_step) (void)cmd(hw, ar5416_ani_cmd_firstep, s.firstep + 1u);
  } else if (signal > s.low_signal) {
    if (!s.ofdm_weak_signal) (void)cmd(hw, ar5416_ani_cmd_ofdm_weak_signal, 1);
    if (s.firstep <= max_raised_first_step) (void)cmd(hw, ar5416_ani_cmd_firstep, s.firstep + 1u);
  } else if (on_2ghz(chan)) {
    // At 2 GHz a very weak signal gets detection switched off and the first step set to zero. On
    // other bands this case changes nothing.
    if (s.ofdm_weak_signal) (void)cmd(hw, ar5416_ani_cmd_ofdm_weak_signal, 0);
    if (s.firstep != 0) (void)cmd(hw, ar5416_ani_cmd_firstep, 0);
  }
}

// Leaves spur immunity and OFDM weak-signal detection alone, unlike the OFDM path.
void raise_cck_older(ar5416_hw* hw, ar5416_channel* chan) {
  const ar5416_ani_state& s = chan->ani_state;
  if (s.noise_immunity < max_noise_level && cmd(hw, ar5416_ani_cmd_noise_immunity, s.noise_immunity + 1u)) return;
  if (hw->avg_signal > s.low_signal) {
    if (s.firstep <= max_raised_first_step) (void)cmd(hw, ar5416_ani_cmd_firstep, s.firstep + 1u);
  } else if (on_2ghz(chan) && s.firstep != 0) {
    (void)cmd(hw, ar5416_ani_cmd_firstep, 0);
  }
}

void raise_ofdm(ar5416_hw* hw, ar5416_channel* chan) {
  if (!newer(hw))
    raise_ofdm_older(hw, chan);
  else if (chan->ani_state.ofdm_level < ofdm_levels - 1)
    ar5416_ani_set_ofdm_level(hw, chan->ani_state.ofdm_level + 1u);
}

void raise_cck(ar5416_hw* hw, ar5416_channel* chan) {
  if (!newer(hw))
    raise_cck_older(hw, chan);
  else if (chan->ani_state.cck_level < cck_levels - 1)
    ar5416_ani_set_cck_level(hw, chan->ani_state.cck_level + 1u);
}

void write_masks(ar5416_hw* hw) {
  burst_begin(hw);
  wr(hw, reg::ofdm_error_mask, ofdm_mask_value);
  wr(hw, reg::cck_error_mask, cck_mask_value);
  burst_end(hw);
}

}  // namespace

// Returns false when the PHY has no command hook as well as when the hook refuses. Callers use
// that result to decide whether to try the next setting.
bool ar5416_ani_command(ar5416_hw* hw, u32 command, int param) {
  return hw->priv_ops.phy_ani_command && hw->priv_ops.phy_ani_command(hw, command, param);
}

void ar5416_ani_init(ar5416_hw* hw) {
  const method& m = newer(hw) ? newer_method : older_method;
  memcpy(hw->ani_noise_lists, noise_lists, sizeof noise_lists);
  hw->ani_ofdm_high = m.ofdm_high;
  hw->ani_ofdm_low = m.ofdm_low;
  hw->ani_cck_high = m.cck_high;
  hw->ani_cck_low = m.cck_low;
  // Each channel keeps its own immunity state, so all of them are seeded here and not just the
  // current one.
  for (ar5416_channel& c : hw->channels) {
    ar5416_ani_state& s = c.ani_state;
    if (newer(hw)) {
      s.spur_immunity = 3;
      s.firstep = 2;
      s.alternate = 1;
      s.mrc_cck_off = 0;
    } else {
      s.spur_immunity = 7;
      s.firstep = 0;
      s.cck_weak_signal = 0;
    }
    s.low_signal = 7;
    s.high_signal = 40;
    s.ofdm_weak_signal = 1;
    // Row 2 of the CCK table has first step 2 with MRC on, which agrees with the newer method's
    // seeds above.
    s.cck_level = 2;
  }
  hw->ani_poll_ms = m.poll_ms;
  hw->ani_listen_threshold = m.listen_threshold_ms;
  // Must precede the restart below, which does nothing while ani_enabled is clear. The limits must
  // also be in place by then, since the presets derive from them.
  if (hw->ani_enable) hw->ani_enabled = 1;
  ar5416_ani_counters_restart(hw);
}

void ar5416_ani_counters_restart(ar5416_hw* hw) {
  if (!active(hw)) return;
  ar5416_ani_state& s = hw->current->ani_state;
  // Listening time and error counts are cleared together because their quotient is the error rate.
  // Clearing only one would skew the next window.
  s.listen_time = 0;
  burst_begin(hw);
  wr(hw, reg::ofdm_errors, ofdm_preset(hw));
  wr(hw, reg::cck_errors, cck_preset(hw));
  wr(hw, reg::ofdm_error_mask, ofdm_mask_value);
  wr(hw, reg::cck_error_mask, cck_mask_value);
  burst_end(hw);
  s.ofdm_errors = 0;
  s.cck_errors = 0;
}

void ar5416_ani_restart(ar5416_hw* hw, bool) {
  if (!active(hw)) return;
  const ar5416_ani_state& s = hw->current->ani_state;
  if (!newer(hw)) {
    // The PHY keeps nothing across a reset: give it the channel's settings.
    if (s.noise_immunity) (void)cmd(hw, ar5416_ani_cmd_noise_immunity, s.noise_immunity);
    if (s.spur_immunity) (void)cmd(hw, ar5416_ani_cmd_spur_immunity, s.spur_immunity);
    if (!s.ofdm_weak_signal) (void)cmd(hw, ar5416_ani_cmd_ofdm_weak_signal, 0);
    if (s.cck_weak_signal) (void)cmd(hw, ar5416_ani_cmd_cck_weak_signal, s.cck_weak_signal);
    if (s.firstep) (void)cmd(hw, ar5416_ani_cmd_firstep, s.firstep);
    ar5416_rx_filter_write(hw, ar5416_rx_filter_read(hw) & ~phy_error_frames);
  } else {
    hw->ani_functions |= function_mrc;
    ar5416_ani_set_ofdm_level(hw, s.ofdm_level);
    ar5416_ani_set_cck_level(hw, s.cck_level);
  }
  ar5416_ani_counters_restart(hw);
  write_masks(hw);
}

void ar5416_ani_set_ofdm_level(ar5416_hw* hw, u32 level) {
  if (!hw->current || level >= ofdm_levels) return;
  ar5416_ani_state& s = hw->current->ani_state;
  s.ofdm_level = static_cast<u8>(level);
  s.signal_at_change = hw->avg_signal;
  const ofdm_row& row = ofdm_table[level];
  if (s.spur_immunity != row.spur) (void)cmd(hw, ar5416_ani_cmd_spur_immunity, row.spur);
  // Both tables want a say in the first step, so a level applies its value only if it is not below
  // the other's. OFDM level 3 asks for 2: with CCK level 2 (also 2) it is sent, with CCK level 5
  // (asks for 5) it is skipped.
  if (s.firstep != row.firstep && row.firstep >= cck_table[s.cck_level].firstep)
    (void)cmd(hw, ar5416_ani_cmd_firstep, row.firstep);
  // The table's last column: the highest level gives up weak-signal
  // detection.
  if (s.ofdm_weak_signal != row.weak_signal) (void)cmd(hw, ar5416_ani_cmd_ofdm_weak_signal, row.weak_signal);
}

void ar5416_ani_set_cck_level(ar5416_hw* hw, u32 level) {
  if (!hw->current || level >= cck_levels) return;
  ar5416_ani_state& s = hw->current->ani_state;
  s.signal_at_change = hw->avg_signal;
  // With low_signal at 7, a request for level 8 at signal 5 is stored as 6, and the row is then
  // taken from the capped level.
  if (hw->avg_signal <= s.low_signal && level > weak_signal_cck_cap) level = weak_signal_cck_cap;
  s.cck_level = static_cast<u8>(level);
  const cck_row& row = cck_table[level];
  if (s.firstep != row.firstep && row.firstep >= ofdm_table[s.ofdm_level].firstep)
    (void)cmd(hw, ar5416_ani_cmd_firstep, row.firstep);
  // The state holds the inverse of the table's flag, so it is flipped before comparing.
  const bool mrc_on = !s.mrc_cck_off;
  if (hw->mac_version >= ar5416_mac_9300 && hw->mac_version != ar5416_mac_9485 && mrc_on != (row.mrc != 0))
    (void)cmd(hw, ar5416_ani_cmd_mrc_cck, row.mrc);
}

void ar5416_cycles_update(ar5416_common* common) {
  ar5416_hw* hw = common->hw;
  constexpr u32 counters[4] = {reg::cycles, reg::rx_clear_cycles, reg::rx_frame_cycles, reg::tx_frame_cycles};
  // Freezing makes the four values cover the same span. They are zeroed before counting resumes,
  // so each call adds only the cycles since the last one.
  wr(hw, reg::counter_control, counters_freeze);
  u32 values[4];
  for (u32 i = 0; i < 4; ++i) values[i] = rd(hw, counters[i]);
  for (u32 r : counters) wr(hw, r, 0);
  wr(hw, reg::counter_control, 0);
  for (u32 i = 0; i < 4; ++i) common->cycles[i] += values[i];
}

u32 ar5416_listen_time(ar5416_common* common) {
  u32* c = common->cycles;
  // Total cycles minus those spent receiving and sending frames. The indices follow the order of
  // the counters array in ar5416_cycles_update.
  const u32 listening = c[0] - c[2] - c[3];
  // No channel yet, no clock: nothing was measured.
  const u32 per_ms = 1000 * common->clockrate;
  for (u32 i = 0; i < 4; ++i) c[i] = 0;
  // Whole milliseconds only. At a clockrate of 44, 4,400,000 cycles give 100, and anything under
  // 44,000 gives 0, which makes the step restart its counters.
  return per_ms ? listening / per_ms : 0;
}

void ar5416_ani_step(ar5416_hw* hw, ar5416_channel* chan) {
  if (!active(hw) || !chan) return;
  ar5416_cycles_update(&hw->common);
  const u32 t = ar5416_listen_time(&hw->common);
  // Past this check t is at least 1, which keeps listen_time from being zero in the divisions
  // below.
  if (t == 0) {
    ar5416_ani_counters_restart(hw);
    return;
  }
  const u32 ofdm_base = ofdm_preset(hw);
  const u32 cck_base = cck_preset(hw);
  ar5416_ani_state& s = chan->ani_state;
  s.listen_time += t;
  const u32 ofdm = rd(hw, reg::ofdm_errors);
  const u32 cck = rd(hw, reg::cck_errors);

  if (!newer(hw)) {
    // A counter below its preset was reset behind our back: start it again
    // and judge nothing from it.
    bool rewritten = false;
    // Also keeps the later subtraction of the preset from wrapping round to a huge error count.
    if (ofdm < ofdm_base) {
      wr(hw, reg::ofdm_errors, ofdm_base);
      wr(hw, reg::ofdm_error_mask, ofdm_mask_value);
      rewritten = true;
    }
    if (cck < cck_base) {
      wr(hw, reg::cck_errors, cck_base);
      wr(hw, reg::cck_error_mask, cck_mask_value);
      rewritten = true;
    }
    if (rewritten) return;
  }

  s.ofdm_errors = ofdm - ofdm_base;
  s.cck_errors = cck - cck_base;
  // Errors per second: 150 errors in 120 ms give 1250. The product is widened because 32 bits
  // would overflow beyond about 4.29 million errors.
  const u64 ofdm_rate = u64{s.ofdm_errors} * 1000 / s.listen_time;
  const u64 cck_rate = u64{s.cck_errors} * 1000 / s.listen_time;

  const u32 threshold = hw->ani_listen_threshold;
  // A long window is used only to lower immunity, and both rates must be low for that. Under the
  // older method this means more than 500 ms of listening, while raises happen between 101 and 500
  // ms. The counters restart either way.
  if (s.listen_time > 5 * threshold) {
    if (ofdm_rate <= hw->ani_ofdm_low && cck_rate <= hw->ani_cck_low) {
      if (newer(hw))
        lower_newer(hw, chan);
      else
        lower_older(hw, chan);
      s.alternate = !s.alternate;
    }
    ar5416_ani_counters_restart(hw);
  } else if (s.listen_time > threshold) {
    // When both rates are too high, alternate decides: set, OFDM is raised and the flag cleared;
    // clear, CCK is raised and the flag set. The two thus take turns. If neither is too high, the
    // window keeps growing.
    if (ofdm_rate > hw->ani_ofdm_high && (cck_rate <= hw->ani_cck_high || s.alternate)) {
      raise_ofdm(hw, chan);
      ar5416_ani_counters_restart(hw);
      s.alternate = 0;
    } else if (cck_rate > hw->ani_cck_high) {
      raise_cck(hw, chan);
      ar5416_ani_counters_restart(hw);
      s.alternate = 1;
    }
  }
}

}  // namespace vesk
