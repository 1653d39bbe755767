// AR5416-family calibration before the AR9300: the DC offset, gain and
// I/Q mismatch of the receive converters, measured by the baseband on
// command and corrected from accumulated sums; the offset calibration of
// the reset sequence; the power-amplifier offset calibration of the AR9271
// and the AR9285/AR9287; and transmit-gain compensation for temperature.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

namespace {

namespace reg {
constexpr u32 phy_mode = 0x9804;
constexpr u32 analog_9808 = 0x9808;
constexpr u32 phy_982c = 0x982c;
constexpr u32 agc_control = 0x9860;
constexpr u32 meas_control = 0x9920;
constexpr u32 correction = 0x99b4;
constexpr u32 meas_mode = 0x99f0;
constexpr u32 meas_result0 = 0x9c10;
constexpr u32 tx_gain_count = 0xa274;
constexpr u32 tx_gain_entry = 0xa300;
constexpr u32 pa_offsets = 0xa35c;
constexpr u32 phy_a258 = 0xa258;
constexpr u32 temperature = 0xa264;
constexpr u32 offset_cal = 0xa358;
constexpr u32 temp_correction0 = 0xa398;
constexpr u32 temp_correction1 = 0xb398;
constexpr u32 rf_7820 = 0x7820;
constexpr u32 rf_7824 = 0x7824;
constexpr u32 rf_7828 = 0x7828;
constexpr u32 rf_7830 = 0x7830;
constexpr u32 rf_7834 = 0x7834;
constexpr u32 rf_7838 = 0x7838;
constexpr u32 rf_783c = 0x783c;
constexpr u32 rf_7840 = 0x7840;
constexpr u32 rf_7854 = 0x7854;
constexpr u32 rf_7868 = 0x7868;
constexpr u32 rf_786c = 0x786c;
}  // namespace reg

constexpr u32 chain_stride = 0x1000;
// 100 ms, which ar5416_wait_reg divides into 10000 reads.
constexpr u32 cal_wait_us = 100000;

// 0x9920.
constexpr u32 meas_q_coef = 0x1f;
constexpr u32 meas_i_coef = 0x7e0;
constexpr u32 meas_iq_enable = 1u << 11;
constexpr u32 meas_exponent = 0xf000;
constexpr u32 meas_running = 1u << 16;
// 0x99b4.
constexpr u32 corr_q_gain = 0x3f;
constexpr u32 corr_i_gain = 0xfc0;
constexpr u32 corr_q_dc = 0x1ff000;
constexpr u32 corr_i_dc = 0x3fe00000;
constexpr u32 corr_gain_enable = 1u << 30;
constexpr u32 corr_dc_enable = 1u << 31;
// 0x9860.
constexpr u32 agc_calibrate = 1u << 0;
constexpr u32 agc_nf_running = 1u << 1;
constexpr u32 agc_reset_cal = 1u << 16;

constexpr u32 mode_ht20_2ghz = 0x10080;
constexpr u32 mode_ht20_5ghz = 0x10100;

constexpr u32 pa_skip_limit = 7;
constexpr u32 pa_pattern_7868 = 0xca0358a0;
constexpr u32 pa_temp_gain_regs = 21;

// Declared ahead because the descriptor tables below hold pointers to these functions.
void iq_collect(ar5416_hw* hw);
void adc_collect(ar5416_hw* hw);
void iq_apply(ar5416_hw* hw, u8 chains);
void adc_gain_apply(ar5416_hw* hw, u8 chains);
void adc_dc_apply(ar5416_hw* hw, u8 chains);

// In the order of the entry slots: I/Q, ADC gain, ADC DC.
constexpr ar5416_cal_desc many_samples[3] = {
    {ar5416_cal_iq, 64, 2, iq_collect, iq_apply},
    {ar5416_cal_adc_gain, 64, 2, adc_collect, adc_gain_apply},
    {ar5416_cal_adc_dc, 64, 2, adc_collect, adc_dc_apply},
};
// Same kinds and functions with one long measurement in place of 64 short ones; the third column
// is the length exponent written to the hardware. ar5416_calib_init picks between the two tables
// by chip version.
constexpr ar5416_cal_desc one_sample[3] = {
    {ar5416_cal_iq, 1, 10, iq_collect, iq_apply},
    {ar5416_cal_adc_gain, 1, 10, adc_collect, adc_gain_apply},
    {ar5416_cal_adc_dc, 1, 10, adc_collect, adc_dc_apply},
};

// Each chain repeats the register block 0x1000 further on: 0x99b4 is 0xb9b4 for chain 2.
u32 chain_reg(u32 reg, u32 chain) { return reg + chain_stride * chain; }

// Adds to the sums already held, so they have to be cleared before the first sample. All three
// chains are read whatever the receive mask; the apply step uses only the first ones. The third
// sum is signed, and unsigned addition keeps its two's complement form intact.
void iq_collect(ar5416_hw* hw) {
  for (u32 i = 0; i < 3; ++i)
    for (u32 k = 0; k < 3; ++k) hw->cal_meas[i][k] += rd(hw, chain_reg(reg::meas_result0 + 4 * k, i));
}

// The ADC gain and DC measurements give four sums each.
void adc_collect(ar5416_hw* hw) {
  for (u32 i = 0; i < 3; ++i)
    for (u32 k = 0; k < 4; ++k) hw->cal_meas[i][k] += rd(hw, chain_reg(reg::meas_result0 + 4 * k, i));
}

void iq_apply(ar5416_hw* hw, u8 chains) {
  for (u32 i = 0; i < chains && i < 3; ++i) {
    const u32 i_power = hw->cal_meas[i][0];
    const u32 q_power = hw->cal_meas[i][1];
    u32 corr = hw->cal_meas[i][2];
    const bool negative = corr > 0x80000000u;
    if (negative) corr = 0u - corr;
    // Each power is halved before the addition, so the sum cannot overflow 32 bits.
    const u32 i_den = (i_power / 2 + q_power / 2) / 128;
    const u32 q_den = q_power / 64;
    // Guards the divisions: a Q power below 64 already gives q_den 0. Such a chain keeps its
    // previous coefficients.
    if (q_power == 0 || i_den == 0 || q_den == 0) continue;
    // 64 stands for equal powers. The subtraction needs a signed type, and the clamp to -16..15 is
    // the range of the 5-bit field.
    i64 q_coef = i64{i_power / q_den} - 64;
    if (q_coef < -16) q_coef = -16;
    if (q_coef > 15) q_coef = 15;
    u32 i_coef = (corr / i_den) & 0x3f;
    // A zero correlation gives 64 here, which the mask at the write turns into 0.
    if (!negative) i_coef = 64 - i_coef;
    const u32 r = chain_reg(reg::meas_control, i);
    ar5416_field_write(hw, r, meas_i_coef, i_coef & 0x3f);
    ar5416_field_write(hw, r, meas_q_coef, static_cast<u32>(q_coef) & 0x1f);
  }
  // Only chain 0's register carries the enable, set after the coefficients are in place and even
  // when every chain was skipped.
  set_bits(hw, reg::meas_control, meas_iq_enable);
}

void adc_gain_apply(ar5416_hw* hw, u8 chains) {
  for (u32 i = 0; i < chains && i < 3; ++i) {
    const u32* s = hw->cal_meas[i];
    // Both sums are divisors; a chain with a zero in either keeps its earlier correction.
    if (s[0] == 0 || s[3] == 0) continue;
    const u32 i_gain = (s[1] * 32 / s[0]) & 0x3f;
    const u32 q_gain = (s[2] * 32 / s[3]) & 0x3f;
    rmw(hw, chain_reg(reg::correction, i), i_gain << 6 | q_gain, corr_i_gain | corr_q_gain);
  }
  set_bits(hw, reg::correction, corr_gain_enable);
}

// Division by a power of two, rounding towards minus infinity.
i32 floor_shift(i64 value, u32 shift) { return static_cast<i32>(value >> shift); }

// Takes the sample count and exponent from cal_current, so it must run while that still points at
// the finished entry; ar5416_calib_list_step advances only afterwards.
void adc_dc_apply(ar5416_hw* hw, u8 chains) {
  const ar5416_cal_desc* d = hw->cal_current ? hw->cal_current->desc : nullptr;
  if (!d) return;
  // measurements << (exponent + 5), a power of two.
  u32 shift = d->count_exponent + 5;
  for (u32 m = d->samples; m > 1; m >>= 1) ++shift;
  for (u32 i = 0; i < chains && i < 3; ++i) {
    const u32* s = hw->cal_meas[i];
    // The sums are signed values held unsigned; widening them first keeps the doubled difference
    // from overflowing. At shift 15 a difference of 49152 gives 3, and one of -16384 gives -1,
    // stored as 0x1ff.
    const i64 i_off = 2 * (i64{static_cast<i32>(s[1])} - i64{static_cast<i32>(s[0])});
    const i64 q_off = 2 * (i64{static_cast<i32>(s[2])} - i64{static_cast<i32>(s[3])});
    const u32 iv = static_cast<u32>(floor_shift(i_off, shift)) & 0x1ff;
    const u32 qv = static_cast<u32>(floor_shift(q_off, shift)) & 0x1ff;
    rmw(hw, chain_reg(reg::correction, i), iv << 21 | qv << 12, corr_i_dc | corr_q_dc);
  }
  set_bits(hw, reg::correction, corr_dc_enable);
}

// The hardware clears the bit it was started with once it is done, so the wait is for zero.
// Returns false on timeout.
bool agc_calibrate_now(ar5416_hw* hw) {
  set_bits(hw, reg::agc_control, agc_calibrate);
  return ar5416_wait_reg(hw, reg::agc_control, agc_calibrate, 0, cal_wait_us);
}

u32 popcount3(u32 mask) { return (mask & 1) + (mask >> 1 & 1) + (mask >> 2 & 1); }

// The AR9287 is the one chip here without the gain calibration.
u32 supported_mask(const ar5416_hw* hw) {
  return hw->mac_version == ar5416_mac_9287 ? ar5416_cal_adc_dc | ar5416_cal_iq
                                            : ar5416_cal_adc_gain | ar5416_cal_adc_dc | ar5416_cal_iq;
}

void pa_cal(ar5416_hw* hw, bool at_reset) {
  if (hw->mac_version == ar5416_mac_9271)
    ar5416_pa_cal_mac140(hw, at_reset);
  else if (hw->mac_version > 0xbf)
    ar5416_pa_cal_9285(hw, at_reset);
}

// Spaces out the periodic runs while the result stays the same: the interval goes 1, 2, 4, 8 and
// then holds, as only values up to 7 are doubled. pa_skip counts down in ar5416_calib_periodic. A
// new result, or a reset, brings back a run at the next long calibration.
void pa_interval(ar5416_hw* hw, u32 result, bool at_reset) {
  if (!at_reset && result == hw->pa_last) {
    if (hw->pa_interval <= pa_skip_limit) hw->pa_interval = static_cast<u8>(hw->pa_interval * 2);
    hw->pa_skip = hw->pa_interval;
  } else {
    hw->pa_interval = 1;
    hw->pa_skip = 0;
    hw->pa_last = result;
  }
}

// Successive approximation of one bit: set it, let the comparator settle,
// keep it when the comparator says so.
void pa_find_bit(ar5416_hw* hw, u32 reg, u32 bit) {
  set_bits(hw, reg, 1u << bit);
  efi_delay_us(1);
  const u32 keep = rd(hw, reg::rf_7840) & 1;
  rmw(hw, reg, keep << bit, 1u << bit);
}

// The register set-up both power-amplifier calibrations share.
void pa_setup(ar5416_hw* hw) {
  clear_bits(hw, reg::rf_7834, 1u << 0);
  set_bits(hw, reg::analog_9808, 1u << 27);
  set_bits(hw, reg::rf_786c, 1u << 23);
  set_bits(hw, reg::rf_7854, 1u << 5 | 1u << 7 | 1u << 8);
  clear_bits(hw, reg::rf_7824, 1u << 12);
  clear_bits(hw, reg::rf_7838, 1u << 1);
  clear_bits(hw, reg::rf_7820, 1u << 11 | 1u << 25 | 1u << 24 | 1u << 23);
  set_bits(hw, reg::rf_783c, 7u << 14);
  clear_bits(hw, reg::rf_7838, 7u << 29);
}

// 0x7828 has to stay last: ar5416_pa_cal_9285 saves and restores only the first seven.
constexpr u32 pa_saved_regs[] = {reg::rf_786c, reg::rf_7854, reg::rf_7820, reg::rf_7824,
                                 reg::rf_7868, reg::rf_783c, reg::rf_7838, reg::rf_7828};

}  // namespace

void ar5416_calib_attach_old(ar5416_hw* hw) {
  hw->priv_ops.calib_init = ar5416_calib_init;
  hw->priv_ops.calib_initial = ar5416_calib_initial;
  hw->priv_ops.calib_start = ar5416_calib_start;
  hw->ops.calib_periodic = ar5416_calib_periodic;
}

void ar5416_calib_init(ar5416_hw* hw) {
  const u32 mac = hw->mac_version;
  // These versions keep their descriptors unset, and ar5416_calib_initial passes over entries
  // without one.
  if (mac <= 0x3f) return;
  const ar5416_cal_desc* set = mac < ar5416_mac_9280 ? many_samples : one_sample;
  for (u32 i = 0; i < 3; ++i) {
    hw->cal_descs[i] = &set[i];
    hw->cal_entries[i].desc = &set[i];
  }
  hw->cal_supported = supported_mask(hw);
}

// The length and kind are written first, since the last write starts the measurement. The running
// bit doubles as the busy flag that ar5416_calib_periodic has polled for completion.
void ar5416_calib_start(ar5416_hw* hw, ar5416_cal_entry* entry) {
  const ar5416_cal_desc* d = entry->desc;
  ar5416_field_write(hw, reg::meas_control, meas_exponent, d->count_exponent);
  u32 mode = 0;
  if (d->kind == ar5416_cal_adc_gain) mode = 1;
  if (d->kind == ar5416_cal_adc_dc) mode = 2;
  wr(hw, reg::meas_mode, mode);
  set_bits(hw, reg::meas_control, meas_running);
}

// I/Q applies to every mode except 11b; the two converter calibrations are also left out on HT20
// channels at 2.4 GHz.
bool ar5416_calib_kind_supported(u32 kind, const ar5416_channel* chan, u32 mask) {
  if (!(kind & mask)) return false;
  if (chan->mode == ar5416_mode_b) return false;
  if (kind == ar5416_cal_iq) return true;
  const bool ht20 = chan->mode == mode_ht20_2ghz || chan->mode == mode_ht20_5ghz;
  return !(ht20 && (chan->flags & ar5416_chan_2ghz));
}

// HT20 modes go through two calibrations, the first with the reset bit of the AGC control clear;
// other modes go through the second alone. Either timing out returns false at once.
bool ar5416_calib_offset(ar5416_hw* hw, u32 mode) {
  set_bits(hw, reg::offset_cal, 1u << 1);
  if (mode == mode_ht20_2ghz || mode == mode_ht20_5ghz) {
    set_bits(hw, reg::offset_cal, 1u << 0);
    set_bits(hw, reg::phy_mode, 1u << 2);
    clear_bits(hw, reg::agc_control, agc_reset_cal);
    clear_bits(hw, reg::phy_a258, 1u << 22);
    if (!agc_calibrate_now(hw)) return false;
    clear_bits(hw, reg::phy_mode, 1u << 2);
    clear_bits(hw, reg::offset_cal, 3u);
  }
  clear_bits(hw, reg::phy_982c, 1u << 15);
  set_bits(hw, reg::agc_control, agc_reset_cal);
  set_bits(hw, reg::phy_a258, 1u << 22);
  if (!agc_calibrate_now(hw)) return false;
  // Bit 15 was cleared for the run just above and is set again only after it has finished.
  set_bits(hw, reg::phy_982c, 1u << 15);
  clear_bits(hw, reg::offset_cal, 1u << 1);
  clear_bits(hw, reg::agc_control, agc_reset_cal);
  return true;
}

namespace {

// The AR9285 checks its power-amplifier offsets after the offset
// calibration and runs it once more, at another setting, when more than
// one of them came out empty.
bool ar9285_offsets_retry(ar5416_hw* hw, ar5416_channel* chan) {
  // The register holds the last index, so one is added: 1 to 64 gain entries.
  const u32 n = (rd(hw, reg::tx_gain_count) >> 13 & 0x3f) + 1;
  u32 seen = 0;
  // Marks each 4-bit index once in a 16-bit set; the number of distinct ones tells how many offset
  // registers to look at.
  for (u32 k = 0; k < n; ++k) seen |= 1u << (rd(hw, reg::tx_gain_entry + 4 * k) >> 1 & 0xf);
  const u32 distinct = static_cast<u32>(__builtin_popcount(seen));
  u32 empty_high = 0, empty_low = 0;
  for (u32 k = 0; k < distinct; ++k) {
    const u32 v = rd(hw, reg::pa_offsets + 4 * k);
    // Each register holds two separate offsets, counted on their own. A single empty one in total
    // is tolerated.
    if (!(v & 0x7ff0000)) ++empty_high;
    if (!(v & 0xffc0)) ++empty_low;
  }
  if (empty_high + empty_low <= 1) return true;
  const u32 saved = rd(hw, reg::rf_7830);
  const u32 setting = (rd(hw, reg::rf_7868) & 7) == 1 ? 5 : 4;
  ar5416_field_write(hw, reg::rf_7830, 0x700, setting);
  const bool ok = ar5416_calib_offset(hw, chan->mode);
  // Put back whether or not the second calibration succeeded.
  wr(hw, reg::rf_7830, saved);
  return ok;
}

}  // namespace

// Runs at reset: offset calibration, power amplifier, noise floor start, then the list of receive
// calibrations that ar5416_calib_periodic works through. False means an offset calibration timed
// out, and nothing after it has been started.
bool ar5416_calib_initial(ar5416_hw* hw, ar5416_channel* chan) {
  const u32 mac = hw->mac_version;
  if (mac == ar5416_mac_9271) {
    if (!ar5416_calib_offset(hw, chan->mode)) return false;
  } else if (mac == ar5416_mac_9285) {
    if (!ar5416_calib_offset(hw, chan->mode)) return false;
    if (!ar9285_offsets_retry(hw, chan)) return false;
  } else {
    const bool mid = mac >= ar5416_mac_9280 && mac <= 0x17f;
    if (mid) clear_bits(hw, reg::phy_982c, 1u << 15);
    if (mac >= ar5416_mac_9280) set_bits(hw, reg::agc_control, agc_reset_cal);
    if (!agc_calibrate_now(hw)) return false;
    if (mid) set_bits(hw, reg::phy_982c, 1u << 15);
    if (mac >= ar5416_mac_9280) clear_bits(hw, reg::agc_control, agc_reset_cal);
  }
  pa_cal(hw, true);

  ar5416_nf_start(hw, true);
  // Marks a noise floor measurement as started; the periodic call takes it as a result still to be
  // fetched.
  if (hw->caldata) hw->caldata->nf_cal_done = 1;

  hw->cal_first = hw->cal_last = hw->cal_current = nullptr;
  if (mac > 0x3f) hw->cal_supported = supported_mask(hw);
  // I/Q comes last, after the two converter corrections.
  constexpr u32 order[3] = {ar5416_cal_slot_gain, ar5416_cal_slot_dc, ar5416_cal_slot_iq};
  for (u32 slot : order) {
    ar5416_cal_entry* e = &hw->cal_entries[slot];
    if (!e->desc || !ar5416_calib_kind_supported(e->desc->kind, chan, hw->cal_supported)) continue;
    e->state = ar5416_cal_waiting;
    if (!hw->cal_first) hw->cal_first = e;
    // Builds a ring: the previous last entry is linked to the new one, and the new one back to the
    // first. A single entry points to itself.
    if (hw->cal_last) hw->cal_last->next = e;
    hw->cal_last = e;
    e->next = hw->cal_first;
  }
  if (hw->cal_first) {
    hw->cal_current = hw->cal_first;
    ar5416_calib_entry_begin(hw, hw->cal_current);
  }
  // Forgets earlier results, so every kind in the list is measured again.
  if (hw->caldata) hw->caldata->done_kinds = 0;
  return true;
}

// One step without waiting. False means work is under way or left over; true means there is
// nothing to do or the last entry has just finished.
bool ar5416_calib_list_step(ar5416_hw* hw, u8 rx_chainmask, u32 busy_reg, u32 busy_bit) {
  ar5416_cal_entry* e = hw->cal_current;
  if (!e || !e->desc || (e->state != ar5416_cal_waiting && e->state != ar5416_cal_running)) return true;
  // Without calibration data there is no record of what is done: every
  // kind counts as still to do.
  ar5416_caldata* cal = hw->caldata;
  const ar5416_cal_desc* d = e->desc;
  if (e->state == ar5416_cal_waiting) {
    if (!cal || !(cal->done_kinds & d->kind)) ar5416_calib_entry_begin(hw, e);
    return false;
  }
  if (rd(hw, busy_reg) & busy_bit) return false;
  if (d->collect) d->collect(hw);
  ++hw->cal_samples;
  // More samples are needed: the measurement is restarted and the next step adds to the same sums.
  if (hw->cal_samples < d->samples) {
    if (hw->priv_ops.calib_start) hw->priv_ops.calib_start(hw, e);
    return false;
  }
  // The functions take a number of chains, so mask 7 is passed as 3.
  if (d->post_process) d->post_process(hw, static_cast<u8>(popcount3(rx_chainmask)));
  if (cal) cal->done_kinds |= d->kind;
  e->state = ar5416_cal_done;
  hw->cal_current = e->next;
  // Since the list is a ring, after the last entry this meets the first, already done, and the
  // whole run ends.
  if (hw->cal_current && hw->cal_current->state == ar5416_cal_waiting) {
    ar5416_calib_entry_begin(hw, hw->cal_current);
    return false;
  }
  return true;
}

// Short calls advance the receive calibrations and fetch a pending noise floor; long calls also
// restart the noise floor and run the power-amplifier and temperature corrections. The return
// value reflects the list step alone.
bool ar5416_calib_periodic(ar5416_hw* hw, ar5416_channel* chan, u8 rx_chainmask, bool long_cal) {
  bool result = true;
  // The list step waits while a noise floor measurement holds the baseband; the result then stays
  // true.
  if (!(rd(hw, reg::agc_control) & agc_nf_running))
    result = ar5416_calib_list_step(hw, rx_chainmask, reg::meas_control, meas_running);
  const bool nf_pending = hw->caldata && hw->caldata->nf_cal_done;
  if (!nf_pending && !long_cal) return result;
  // The old measurement is read before the new one is started below, and loaded only if the read
  // succeeded.
  if (ar5416_nf_read(hw, chan)) ar5416_nf_load(hw, chan);
  if (!long_cal) return result;
  ar5416_nf_start(hw, false);
  if (hw->pa_skip)
    --hw->pa_skip;
  else
    pa_cal(hw, false);
  ar5416_temp_compensate(hw);
  return result;
}

// Searches bits 26 to 21 of 0x7834. Bit 20 is cleared and never tried, so the 7-bit result is
// always even. 0x7834 is not in the saved list, which is what leaves the result in force after the
// restore.
void ar5416_pa_cal_mac140(ar5416_hw* hw, bool at_reset) {
  u32 saved[8];
  for (u32 i = 0; i < 8; ++i) saved[i] = rd(hw, pa_saved_regs[i]);
  pa_setup(hw);
  set_bits(hw, reg::rf_7828, 0xfff);
  wr(hw, reg::rf_7868, pa_pattern_7868);
  efi_delay_us(30);
  clear_bits(hw, reg::rf_7834, 0x7fu << 20);
  for (u32 b = 26; b >= 21; --b) pa_find_bit(hw, reg::rf_7834, b);
  const u32 result = rd(hw, reg::rf_7834) >> 20 & 0x7f;
  burst_begin(hw);
  pa_interval(hw, result, at_reset);
  set_bits(hw, reg::rf_7834, 1u << 0);
  clear_bits(hw, reg::analog_9808, 1u << 27);
  for (u32 i = 0; i < 8; ++i) wr(hw, pa_saved_regs[i], saved[i]);
  burst_end(hw);
}

void ar5416_pa_cal_9285(ar5416_hw* hw, bool at_reset) {
  // A parameter 20 of 1 turns this calibration off before any register is touched.
  if (hw->eeprom_ops && hw->eeprom_ops->eeprom_param && hw->eeprom_ops->eeprom_param(hw, 20) == 1) return;
  // 0x7828 is not saved on these chips: its bit 25 is a result.
  u32 saved[7];
  for (u32 i = 0; i < 7; ++i) saved[i] = rd(hw, pa_saved_regs[i]);
  pa_setup(hw);
  // Only these four bits are kept, not the whole register, because the result ends up in bits 20
  // to 25 of the same one.
  const u32 saved_bits = rd(hw, reg::rf_7834) & (0xfu << 11);
  set_bits(hw, reg::rf_7834, 0xfu << 11);
  wr(hw, reg::rf_7868, pa_pattern_7868);
  efi_delay_us(30);
  clear_bits(hw, reg::rf_7834, 0x3fu << 20);
  clear_bits(hw, reg::rf_7828, 1u << 25);
  for (u32 b = 25; b >= 20; --b) pa_find_bit(hw, reg::rf_7834, b);
  // The seventh and lowest bit of the result sits in another register, so it is tried last: 0x2a
  // with this bit set gives 0x55.
  pa_find_bit(hw, reg::rf_7828, 25);
  const u32 result = (rd(hw, reg::rf_7834) >> 20 & 0x3f) << 1 | (rd(hw, reg::rf_7828) >> 25 & 1);
  ar5416_field_write(hw, reg::rf_7834, 0x3fu << 20, result >> 1);
  ar5416_field_write(hw, reg::rf_7828, 1u << 25, result & 1);
  pa_interval(hw, result, at_reset);
  set_bits(hw, reg::rf_7834, 1u << 0);
  clear_bits(hw, reg::analog_9808, 1u << 27);
  for (u32 i = 0; i < 7; ++i) wr(hw, pa_saved_regs[i], saved[i]);
  rmw(hw, reg::rf_7834, saved_bits, 0xfu << 11);
}

// Corrects for the drift since the reset temperature, by one correction field per chain from the
// AR9287 on, by rewriting the gain table before that. Does nothing when parameter 19 is 0 or
// either temperature reads 0.
void ar5416_temp_compensate(ar5416_hw* hw) {
  const u32 mac = hw->mac_version;
  if (mac < ar5416_mac_9280 || !hw->eeprom_ops || !hw->eeprom_ops->eeprom_param) return;
  auto param = [hw](u32 id) { return hw->eeprom_ops->eeprom_param(hw, id); };
  if (param(19) == 0) return;
  const i32 t = static_cast<i32>(rd(hw, reg::temperature) >> 1 & 0xff);
  const i32 base = static_cast<i32>(hw->tcomp_reset_temp);
  if (t == 0 || base == 0) return;
  if (mac >= ar5416_mac_9287) {
    const i32 slope = static_cast<i32>(param(25));
    // A slope of 0 means no correction. A drift of 10 at slope 8 gives 5; a negative result is
    // stored in six bits, -3 becoming 0x3d.
    const i32 correction = slope ? 4 * (t - base) / slope : 0;
    const u32 bits = static_cast<u32>(correction) & 0x3f;
    ar5416_field_write(hw, reg::temp_correction0, 0xfc00, bits);
    ar5416_field_write(hw, reg::temp_correction1, 0xfc00, bits);
    return;
  }
  const i32 d = t - base;
  // Parameter 22 selects the step: a drift of 20 gives 24 / 8 = 3 or 25 / 10 = 2. The division
  // cuts towards zero, so -20 gives -2 or -1.
  const i32 correction = param(22) ? (d + 4) / 8 : (d + 5) / 10;
  // An unchanged correction spares the 21 register writes.
  if (correction == hw->tcomp_correction) return;
  hw->tcomp_correction = correction;
  // Starts at 1, leaving the first gain entry alone. Each gain is worked out from the stored base
  // and not from the register, so repeated corrections do not add up: base 60 with correction 3 is
  // 57 every time.
  for (u32 k = 1; k <= pa_temp_gain_regs; ++k) {
    // Held to what the 7-bit field takes: below the reset temperature the
    // correction is negative and a gain of 127 would wrap to 0.
    const i32 gain = static_cast<i32>(hw->tcomp_base_gains[k]) - correction;
    const u32 field = gain < 0 ? 0 : gain > 0x7f ? 0x7f : static_cast<u32>(gain);
    ar5416_field_write(hw, reg::tx_gain_entry + 4 * k, 0x7f000, field);
  }
}

}  // namespace vesk
