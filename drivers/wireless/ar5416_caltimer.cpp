// AR5416-family calibration timer and noise floor. While associated the
// driver's poll runs a calibration step whenever the timer is due: short
// and long calibrations and a noise-immunity step, each on its own
// interval. The noise-floor helpers that reset and the calibration
// operations share live here as well: reading the chip's results into a
// per-chain history, loading the filtered values back, starting a
// measurement.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

namespace {

namespace reg {
constexpr u32 nf_control = 0x9860;
constexpr u32 nf_control_9300 = 0xa2c4;
constexpr u32 phy_9e24 = 0x9e24;
}  // namespace reg

// Setting this bit starts a measurement or a load. It reads back as zero once the chip has
// finished, which is what ar5416_nf_read and ar5416_nf_load test for.
constexpr u32 nf_busy = 1u << 1;
constexpr u32 nf_enable = 1u << 15;
constexpr u32 nf_no_update = 1u << 17;
constexpr u32 nf_field = 0x1ff;
// Loaded into every chain once the filtered values took effect, so that
// the chip's own next measurement is not held down by them.
constexpr u32 nf_release = 0x19c;
constexpr u32 nf_load_wait_us = 100000;

// A reading at or above this is no noise floor but a signal.
constexpr i16 nf_signal_floor = -59;

constexpr u32 short_interval_ms = 1000;
constexpr u32 long_interval_ms = 30000;
constexpr u32 settling_long_interval_ms = 1000;
constexpr u32 rearm_interval_ms = 1200000;
constexpr u32 idle_period_ms = 30000;
constexpr u32 busy_period_ms = 1000;

constexpr u32 chan_nf_above_threshold = 1u << 1;
constexpr u32 history_depth = 5;

u32 nf_control_reg(const ar5416_hw* hw) {
  return hw->mac_version >= ar5416_mac_9300 ? reg::nf_control_9300 : reg::nf_control;
}

// The control chains of the current receive chain mask.
u32 control_chains(const ar5416_hw* hw) { return (hw->cur_rx_chainmask * 9u) & 0xff & 7; }

// Sorts a copy, because the slot order in the history marks which reading is replaced next.
// Readings of -95, -110, -60, -96 and -94 give -95, so one outlier does not move the result.
i16 median5(const i16* v) {
  i16 s[history_depth];
  for (u32 i = 0; i < history_depth; ++i) s[i] = v[i];
  for (u32 i = 1; i < history_depth; ++i)
    for (u32 j = i; j > 0 && s[j - 1] > s[j]; --j) {
      const i16 t = s[j];
      s[j] = s[j - 1];
      s[j - 1] = t;
    }
  return s[history_depth / 2];
}

}  // namespace

u64 ar5416_now_ms() {
  const u64 ticks = efi_ticks();
  const u64 rate = efi_tick_rate();
  // Whole seconds and the remainder are converted apart so that ticks * 1000 cannot overflow. 7500
  // ticks at a rate of 3000 give 2000 + 1500 * 1000 / 3000 = 2500.
  return ticks / rate * 1000 + ticks % rate * 1000 / rate;
}

void ar5416_calib_step(ar5416_hw* hw) {
  ar5416_common& c = hw->common;
  const u64 now = ar5416_now_ms();
  const u32 long_interval =
      hw->caldata && hw->caldata->nf_settling ? settling_long_interval_ms : long_interval_ms;
  // With the chip not awake nothing is calibrated and no interval is restarted; only the next due
  // time moves, so overdue work runs at the first awake step.
  if (hw->power_mode == ar5416_power_awake) {
    bool long_due = false;
    bool short_due = false;
    bool ani_due = false;
    if (now - c.cal_long_ms >= long_interval) {
      long_due = true;
      c.cal_long_ms = now;
    }
    if (!c.cal_all_done) {
      if (now - c.cal_short_ms >= short_interval_ms) {
        short_due = true;
        c.cal_short_ms = c.cal_rearm_ms = now;
      }
    } else if (now - c.cal_rearm_ms >= rearm_interval_ms) {
      // A false result means an entry went back to waiting. cal_all_done then turns false too, and
      // the short interval drives the steps again until calib_periodic reports completion.
      c.cal_all_done = ar5416_calib_rearm(hw);
      if (c.cal_all_done) c.cal_rearm_ms = now;
    }
    if (now - c.cal_ani_ms >= hw->ani_poll_ms) {
      ani_due = true;
      c.cal_ani_ms = now;
    }
    if (ani_due) ar5416_ani_step(hw, hw->current);
    if ((short_due || long_due) && hw->ops.calib_periodic && hw->current)
      c.cal_all_done = hw->ops.calib_periodic(hw, hw->current, c.rx_chainmask, long_due);
  }
  // The shortest applicable period wins: 30 s when idle, ani_poll_ms if that is enabled and
  // shorter, and at most 1 s while calibrations are unfinished.
  u32 period = idle_period_ms;
  if (hw->ani_enabled && hw->ani_poll_ms < period) period = hw->ani_poll_ms;
  if (!c.cal_all_done && period > busy_period_ms) period = busy_period_ms;
  c.cal_next_ms = now + period;
}

void ar5416_calib_timers_restart(ar5416_common* common) {
  const u64 now = ar5416_now_ms();
  common->cal_long_ms = common->cal_short_ms = common->cal_ani_ms = now;
  common->cal_next_ms = now + common->hw->ani_poll_ms;
}

void ar5416_calib_timer_stop(ar5416_common* common) { common->cal_next_ms = 0; }

bool ar5416_calib_due(const ar5416_common* common, u64 now_ms) {
  // Zero in cal_next_ms means stopped, so a stopped timer is not due at any time.
  return common->cal_next_ms && now_ms >= common->cal_next_ms;
}

// Returns true when there is nothing to repeat. Otherwise it drops the finished mark of the
// current entry, sets it waiting and returns false.
bool ar5416_calib_rearm(ar5416_hw* hw) {
  ar5416_cal_entry* e = hw->cal_current;
  if (!hw->caldata || hw->mac_version < ar5416_mac_9160 || !e || !e->desc) return true;
  if (e->state != ar5416_cal_done || !(hw->cal_supported & e->desc->kind)) return true;
  hw->caldata->done_kinds &= ~e->desc->kind;
  e->state = ar5416_cal_waiting;
  return false;
}

void ar5416_calib_entry_begin(ar5416_hw* hw, ar5416_cal_entry* entry) {
  if (hw->priv_ops.calib_start) hw->priv_ops.calib_start(hw, entry);
  entry->state = ar5416_cal_running;
  // Sums and sample count must start at zero, or samples of the previous run would leak into this
  // one.
  for (auto& chain : hw->cal_meas)
    for (u32& sum : chain) sum = 0;
  hw->cal_samples = 0;
}

// Each band has three limits in a row: maximum, minimum and the nominal value used as a
// substitute. A null channel gets the 2 GHz set.
const i16* ar5416_nf_limits(const ar5416_hw* hw, const ar5416_channel* chan) {
  return !chan || (chan->flags & ar5416_chan_2ghz) ? &hw->nf_limits[0] : &hw->nf_limits[3];
}

void ar5416_nf_start(ar5416_hw* hw, bool update) {
  // Marks a measurement as outstanding, despite the name; ar5416_nf_read clears it when it
  // collects the result.
  if (hw->caldata) hw->caldata->nf_cal_done = 1;
  const u32 ctl = nf_control_reg(hw);
  set_bits(hw, ctl, nf_enable);
  if (update)
    clear_bits(hw, ctl, nf_no_update);
  else
    set_bits(hw, ctl, nf_no_update);
  // Comes last, since the enable and no-update bits must be in place when the measurement starts.
  set_bits(hw, ctl, nf_busy);
}

void ar5416_nf_load(ar5416_hw* hw, ar5416_channel* chan) {
  const u32 chains = control_chains(hw);
  const i16 nominal = ar5416_nf_limits(hw, chan)[2];
  for (u32 i = 0; i < 3; ++i) {
    if (!(chains & (1u << i))) continue;
    const i16 value = hw->caldata ? hw->caldata->nf[i].filtered : nominal;
    // The register field holds twice the value in nine bits with bit 0 clear: -95 becomes -190,
    // stored as 0x142.
    rmw(hw, hw->nf_regs[i], static_cast<u32>(2 * value) & 0x1fe, nf_field);
  }
  const u32 ctl = nf_control_reg(hw);
  clear_bits(hw, ctl, nf_enable | nf_no_update);
  set_bits(hw, ctl, nf_busy);
  // On a time-out the filtered values stay in the registers, as the release below may only follow
  // a completed load.
  if (!ar5416_wait_reg(hw, ctl, nf_busy, 0, nf_load_wait_us)) return;
  burst_begin(hw);
  // In the same encoding nf_release is -50: 0x19c - 0x200 = -100, halved.
  for (u32 i = 0; i < 3; ++i)
    if (chains & (1u << i)) rmw(hw, hw->nf_regs[i], nf_release, nf_field);
  burst_end(hw);
}

bool ar5416_nf_read(ar5416_hw* hw, ar5416_channel* chan) {
  if (!chan) return false;
  chan->flags &= ~chan_nf_above_threshold;
  if (rd(hw, nf_control_reg(hw)) & nf_busy) return false;
  if (!hw->priv_ops.phy_read_noise_floor) return false;
  i16 r[ar5416_caldata_nf] = {};
  hw->priv_ops.phy_read_noise_floor(hw, r);

  const i16* limits = ar5416_nf_limits(hw, hw->current);
  // Zero stands for a chain without a reading and is exempt from the signal test. -59 or higher
  // becomes the maximum; anything under the minimum becomes the nominal value.
  for (i16& v : r) {
    if (v != 0 && v >= nf_signal_floor)
      v = limits[0];
    else if (v < limits[1])
      v = limits[2];
  }

  if (hw->eeprom_ops && hw->eeprom_ops->eeprom_param && chan->chan) {
    const u32 param = chan->chan->band == wlan_band_2ghz ? 1 : 0;
    const i8 threshold = static_cast<i8>(hw->eeprom_ops->eeprom_param(hw, param));
    if (r[0] > threshold) chan->flags |= chan_nf_above_threshold;
  }

  ar5416_caldata* cal = hw->caldata;
  if (!cal) {
    chan->noise_floor = r[0];
    return false;
  }
  cal->nf_cal_done = 0;
  const i16 maximum = ar5416_nf_limits(hw, chan)[0];
  const u32 chains = control_chains(hw);
  bool above = false;
  for (u32 i = 0; i < 3; ++i) {
    if (!(chains & (1u << i))) continue;
    ar5416_nf_history& h = cal->nf[i];
    h.readings[h.next] = r[i];
    h.next = static_cast<u8>((h.next + 1) % history_depth);
    // Until five readings have arrived the history still holds nominal fillers that would distort
    // the median, so the raw reading is used. The sixth reading is the first to be filtered.
    if (h.still_to_replace > 0) {
      --h.still_to_replace;
      h.filtered = r[i];
    } else {
      h.filtered = median5(h.readings);
    }
    if (h.filtered != 0 && h.filtered > maximum) {
      above = true;
      // While settling, a value above the maximum is kept as it is; afterwards it is capped.
      // Settling ends with the first reading that leaves no control chain above the maximum.
      if (!cal->nf_settling) h.filtered = maximum;
    }
  }
  if (!above) cal->nf_settling = 0;
  chan->noise_floor = cal->nf[0].filtered;
  return true;
}

void ar5416_nf_history_reset(ar5416_hw* hw, const ar5416_channel* chan) {
  ar5416_caldata* cal = hw->caldata;
  if (!cal) return;
  cal->channel = chan->frequency;
  // The threshold flag is a result of ar5416_nf_read, not part of the channel's identity, so it is
  // left out of the stored copy.
  cal->channel_flags = chan->flags & ~chan_nf_above_threshold;
  const i16 nominal = ar5416_nf_limits(hw, chan)[2];
  for (ar5416_nf_history& h : cal->nf) {
    for (i16& v : h.readings) v = nominal;
    h.next = 0;
    h.filtered = nominal;
    h.still_to_replace = history_depth;
  }
  // A fresh history settles first: the long calibration comes every
  // second and readings above the band's maximum are kept until then.
  cal->nf_settling = 1;
}

void ar5416_nf_clear_9300(ar5416_hw* hw) { clear_bits(hw, reg::phy_9e24, 1); }

}  // namespace vesk
