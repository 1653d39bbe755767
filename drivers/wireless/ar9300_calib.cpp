// AR9300-generation calibration: at every full reset the gain-control
// calibration and, on the AR9300, a transmit I/Q calibration whose
// measurements are solved here for the correction coefficients; after
// that one periodic kind, the receive I/Q mismatch.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

namespace {

namespace reg {
constexpr u32 tx_iq_start = 0x3c4;
constexpr u32 cal_3c8 = 0x3c8;
constexpr u32 tx_iq_status = 0x3f0;
constexpr u32 chain_control = 0x40d8;
constexpr u32 meas_control = 0x980c;
constexpr u32 tx_iq_enable = 0x98b0;
constexpr u32 meas_result0 = 0x98c0;
constexpr u32 rx_iq_corr0 = 0x98dc;
constexpr u32 tx_iq_results0 = 0x9b00;
constexpr u32 phy_activate = 0xa20c;
constexpr u32 agc_control = 0xa2c4;
constexpr u32 meas_clear = 0xa2c8;
constexpr u32 tx_iq_half = 0xa370;
constexpr u32 cal_a458 = 0xa458;
constexpr u32 tx_iq_coef0 = 0xa650;
constexpr u32 tx_iq_coef0_9485 = 0xa5d0;
constexpr u32 tx_iq_coef1 = 0xb650;
constexpr u32 tx_iq_coef2 = 0xc650;
constexpr u32 tx_iq_fail1 = 0xb68c;
constexpr u32 tx_iq_fail2 = 0xc68c;
}  // namespace reg

// Chain n's copy of a baseband register sits n * 0x1000 above chain 0's, so chain_reg(0x98c0, 2)
// gives 0xb8c0.
constexpr u32 chain_stride = 0x1000;
constexpr u32 cal_wait_us = 100000;
constexpr u32 meas_exponent = 0xf000;
constexpr u32 meas_running = 1u << 16;
constexpr u32 rx_iq_enable = 1u << 14;
constexpr u32 rx_iq_tx_done = 1u << 29;
constexpr u32 tx_iq_on = 1u << 31;
// The status field can report up to 31 entries, but the coefficient arrays in ar9300_tx_iq_solve
// are sized by this constant, so the count is cut to it before any indexing.
constexpr u32 max_gain_entries = 8;

// Ratios in solve_entry are fixed point with 15 fraction bits: 32768 stands for 1.0. The i64 type
// makes every product with it 64 bits wide.
constexpr i64 one = i64{1} << 15;

// This generation's one periodic kind, receive I/Q, is kind 1.
constexpr u32 kind_rx_iq = 1;
constexpr ar5416_cal_desc iq_desc = {kind_rx_iq, 1, 10, ar9300_calib_iq_collect, ar9300_calib_iq_apply};

u32 chain_reg(u32 reg, u32 chain) { return reg + chain_stride * chain; }
u32 popcount3(u32 mask) { return (mask & 1) + (mask >> 1 & 1) + (mask >> 2 & 1); }

// Reads the low `bits` bits as two's complement by flipping the sign bit and subtracting its
// weight. With 7 bits, 0x7f becomes 0x3f - 0x40 = -1 and 0x40 becomes -64. `bits` must be from 1
// to 31, as a shift by 32 is undefined.
i32 sign_extend(u32 value, u32 bits) {
  const u32 m = 1u << (bits - 1);
  return static_cast<i32>((value & ((1u << bits) - 1)) ^ m) - static_cast<i32>(m);
}

// A 12-bit field of the transmit I/Q results: 0x800 reads as +2048.
i32 result_field(u32 v) { return v > 0x800 ? static_cast<i32>(v) - 0x1000 : static_cast<i32>(v); }

i64 abs64(i64 v) { return v < 0 ? -v : v; }

// Approximates the length of the vector (x, y) without a square root, as 31/32 of the larger side
// plus 3/8 of the smaller. For 3000 and 4000 it gives 4000 - 125 + 375 + 750 = 5000.
i64 magnitude(i64 x, i64 y) {
  const i64 ax = abs64(x), ay = abs64(y);
  const i64 big = ax > ay ? ax : ay;
  const i64 small = ax > ay ? ay : ax;
  return big - big / 32 + small / 8 + small / 4;
}

// Coefficients are written as 7-bit signed fields; a value beyond 63 would otherwise wrap to the
// opposite sign once masked.
i64 clamp63(i64 v) { return v < -63 ? -63 : v > 63 ? 63 : v; }

// One gain entry's coefficients from its twelve measurements; false when
// the measurements give no solution.
bool solve_entry(const i32* m, i32* high, i32* low) {
  // These four measurements are the divisors of the ratios below, so a zero in one of them ends
  // the entry before a division by zero.
  if (m[1] == 0 || m[4] == 0 || m[7] == 0 || m[10] == 0) return false;
  // The products need more than 32 bits although every quotient fits.
  const i64 a = m[0] * one / m[1], b = m[2] * one / m[1];
  const i64 c = m[6] * one / m[7], d = m[8] * one / m[7];
  // The factor 8 cancels when the pair is divided by its length below. It only gives the small
  // integer divisions in magnitude more digits to work with.
  const i64 l = 8 * (a - m[3] * one / m[4]);
  const i64 mm = 8 * (m[5] * one / m[4] - b);
  const i64 p = 8 * (c - m[9] * one / m[10]);
  const i64 q = 8 * (m[11] * one / m[10] - d);
  const i64 u = magnitude(l, mm), y = magnitude(p, q);
  if (u == 0 || y == 0) return false;
  // Each pair is scaled to a unit vector, so c1, s1, c2 and s2 lie near the range -32768 to 32768.
  const i64 c1 = l * one / u, s1 = mm * one / u;
  const i64 c2 = p * one / y, s2 = q * one / y;
  const i64 dc = c1 - c2, ds = s1 - s2;
  // den is the squared distance between the two unit vectors. If they nearly coincide the
  // equations have no usable solution: dc = ds = 100 gives 20000 / 32768 = 0, which is rejected
  // before it becomes a divisor.
  const i64 den = (dc * dc + ds * ds) / one;
  if (den == 0) return false;
  const i64 x1 = (dc * (b - d) + ds * (a - c)) / den;
  const i64 x2 = (dc * (c - a) + ds * (b - d)) / den;
  const i64 z = a - (c1 * x2 + s1 * x1) / one;
  // x1 equal to 1.0 would make the divisor one - x1 zero on the next line.
  if (x1 == one || z == -one) return false;
  // The high coefficient is x1 / (1 - x1) in steps of 1/128. For x1 = 3277, about 0.1, the
  // quotient is 3641 and h is 14.
  const i64 h = clamp63(x1 * one / (one - x1) / 256);
  // The low coefficient is -x2 in steps of 1/256. As an example of the packing below, h = 5 and lo
  // = -3 sum to 637, which splits into low -3 and high 4; putting those two 7-bit fields side by
  // side gives 637 again.
  const i64 lo = clamp63(-x2 / 128);
  // The chip takes the pair as one sum, so a negative low coefficient
  // borrows from the high one.
  const u32 packed = static_cast<u32>(h * 128 + lo);
  *low = sign_extend(packed, 7);
  *high = sign_extend(packed >> 7, 7);
  return true;
}

}  // namespace

void ar9300_calib_attach(ar5416_hw* hw) {
  hw->priv_ops.calib_init = ar9300_calib_init;
  hw->priv_ops.calib_initial = ar9300_calib_initial;
  hw->priv_ops.calib_start = ar9300_calib_start;
  hw->ops.calib_periodic = ar9300_calib_periodic;
}

// Must run before ar9300_calib_initial, which builds the periodic list only if the entry already
// has its descriptor.
void ar9300_calib_init(ar5416_hw* hw) {
  hw->cal_descs[ar5416_cal_slot_iq] = &iq_desc;
  hw->cal_entries[ar5416_cal_slot_iq].desc = &iq_desc;
}

// The run bit is set last, so the measurement begins with this entry's count exponent already in
// place.
void ar9300_calib_start(ar5416_hw* hw, ar5416_cal_entry* entry) {
  ar5416_field_write(hw, reg::meas_control, meas_exponent, entry->desc->count_exponent);
  wr(hw, reg::meas_clear, 0);
  set_bits(hw, reg::meas_control, meas_running);
}

// Adds to cal_meas instead of replacing it, so several measurement rounds build up one sum per
// chain and quantity. Chains outside the current transmit mask are left untouched.
void ar9300_calib_iq_collect(ar5416_hw* hw) {
  for (u32 i = 0; i < 3; ++i) {
    if (!(hw->cur_tx_chainmask & (1u << i))) continue;
    for (u32 k = 0; k < 3; ++k) hw->cal_meas[i][k] += rd(hw, chain_reg(reg::meas_result0 + 4 * k, i));
  }
}

// Turns the summed powers and the correlation of each chain into two 7-bit corrections. With both
// powers 0x100000 and a correlation of 40960, i_den is 4096 and q_den 16384, so i_coef is -10 and
// q_coef is 64 - 64 = 0.
void ar9300_calib_iq_apply(ar5416_hw* hw, u8 chains) {
  for (u32 i = 0; i < chains && i < 3; ++i) {
    const u32 i_power = hw->cal_meas[i][0];
    const u32 q_power = hw->cal_meas[i][1];
    u32 corr = hw->cal_meas[i][2];
    // The correlation is a signed sum held in an unsigned word. Its sign is taken off here so that
    // the division works on the magnitude, and comes back inverted in i_coef.
    const bool negative = corr > 0x80000000u;
    if (negative) corr = 0u - corr;
    // Each power is halved before the addition because the sum of two full 32-bit values could
    // overflow.
    const u32 i_den = (i_power / 2 + q_power / 2) / 256;
    const u32 q_den = q_power / 64;
    // A chain with too little signal power would divide by zero; it keeps the correction it
    // already has.
    if (i_den == 0 || q_den == 0) continue;
    i64 i_coef = corr / i_den;
    if (i_coef > 63) i_coef = 63;
    if (!negative) i_coef = -i_coef;
    const i64 q_coef = clamp63(i64{i_power / q_den} - 64);
    const u32 value = (static_cast<u32>(i_coef) & 0x7f) << 7 | (static_cast<u32>(q_coef) & 0x7f);
    rmw(hw, chain_reg(reg::rx_iq_corr0, i), value, 0x3fff);
  }
  // The enable bit is set in chain 0's register alone, after the loop has written the
  // coefficients.
  set_bits(hw, reg::rx_iq_corr0, rx_iq_enable);
}

// Runs the one-time calibrations on the calibration chain masks, then returns to the current masks
// and sets up the periodic list. A timeout of the gain calibration is the only failure it reports.
bool ar9300_calib_initial(ar5416_hw* hw, ar5416_channel*) {
  if (rd(hw, reg::chain_control) & (1u << 17))
    ar9300_set_chains(hw, 3, 3);
  else
    ar9300_set_chains(hw, hw->rx_chainmask, hw->tx_chainmask);
  ar5416_field_write(hw, reg::cal_3c8, 0x7fu << 18, 32);

  bool tx_iq_done = true;
  if (hw->mac_version == ar5416_mac_9300) {
    if (rd(hw, reg::cal_a458) & 1) clear_bits(hw, reg::cal_a458, 1);
    set_bits(hw, reg::tx_iq_start, 1);
    // The hardware clears the start bit when it has finished. A timeout here does not fail the
    // reset; it only skips the coefficient solve further down.
    tx_iq_done = ar5416_wait_reg(hw, reg::tx_iq_start, 1, 0, cal_wait_us);
    wr(hw, reg::phy_activate, 0);
    efi_delay_us(5);
    wr(hw, reg::phy_activate, 1);
  }

  set_bits(hw, reg::agc_control, 1);
  if (!ar5416_wait_reg(hw, reg::agc_control, 1, 0, cal_wait_us)) return false;
  // On other MAC versions the flag is still true, so the solve runs there too and depends on the
  // entry count in the status register. Its result is dropped: an unsolved calibration leaves the
  // correction unenabled by this call.
  if (tx_iq_done) (void)ar9300_tx_iq_solve(hw);
  ar9300_set_chains(hw, hw->cur_rx_chainmask, hw->cur_tx_chainmask);
  ar5416_nf_start(hw, true);

  hw->cal_supported = kind_rx_iq;
  ar5416_cal_entry* e = &hw->cal_entries[ar5416_cal_slot_iq];
  hw->cal_first = hw->cal_last = hw->cal_current = nullptr;
  if (e->desc) {
    e->state = ar5416_cal_waiting;
    // The list is a ring, and with one kind the entry is its own successor.
    e->next = e;
    hw->cal_first = hw->cal_last = hw->cal_current = e;
    ar5416_calib_entry_begin(hw, e);
  }
  // Results kept from before this reset no longer count as done, so the periodic kind is measured
  // again.
  if (hw->caldata) hw->caldata->done_kinds = 0;
  return true;
}

bool ar9300_calib_periodic(ar5416_hw* hw, ar5416_channel* chan, u8 rx_chainmask, bool long_cal) {
  const bool result = ar5416_calib_list_step(hw, rx_chainmask, reg::meas_control, meas_running);
  if (long_cal) {
    (void)ar5416_nf_read(hw, chan);
    // The order matters: the finished noise-floor reading is fetched above, the values are loaded,
    // and only then is a new measurement started.
    ar5416_nf_load(hw, chan);
    ar5416_nf_start(hw, false);
  }
  return result;
}

// Solves all entries into local arrays first and writes registers only when every one succeeded,
// so a failure never leaves a half-updated coefficient table.
bool ar9300_tx_iq_solve(ar5416_hw* hw) {
  const u32 chains = popcount3(hw->cur_tx_chainmask);
  // Bits 1 to 5 hold the number of measured gain entries; a status of 0x0a means 5. Bit 0 of the
  // same register is chain 0's failure flag, tested in the loop.
  u32 entries = rd(hw, reg::tx_iq_status) >> 1 & 0x1f;
  if (entries > max_gain_entries) entries = max_gain_entries;
  // Nothing measured is nothing to correct: the correction stays off.
  if (chains == 0 || entries == 0) return false;
  constexpr u32 fail_regs[3] = {reg::tx_iq_status, reg::tx_iq_fail1, reg::tx_iq_fail2};
  i32 high[3][max_gain_entries] = {};
  i32 low[3][max_gain_entries] = {};
  for (u32 c = 0; c < chains; ++c) {
    for (u32 g = 0; g < entries; ++g) {
      if (rd(hw, fail_regs[c]) & 1) return false;
      u32 w[6];
      for (u32 k = 0; k < 3; ++k) {
        // An entry takes three consecutive words. Chain 1, entry 2, k = 1 reads 0x9b00 + 0x1000 +
        // 4 * 7 = 0xab1c.
        const u32 r = chain_reg(reg::tx_iq_results0, c) + 4 * (3 * g + k);
        // Each result address yields 48 bits in two reads: bit 3 clear selects the lower 32 bits,
        // bit 3 set the upper 16. Dropping either toggle would read the same half twice.
        clear_bits(hw, reg::tx_iq_half, 1u << 3);
        w[2 * k] = rd(hw, r);
        set_bits(hw, reg::tx_iq_half, 1u << 3);
        w[2 * k + 1] = rd(hw, r) & 0xffff;
      }
      i32 m[12];
      for (u32 k = 0; k < 3; ++k) {
        const u32 lo = w[2 * k], hi = w[2 * k + 1];
        m[4 * k] = result_field(lo & 0xfff);
        m[4 * k + 1] = result_field(lo >> 12 & 0xfff);
        // The third 12-bit field straddles both reads: lo's top byte is its lower part and hi's
        // low four bits its upper. 0xab and 0x1 give 0x1ab.
        m[4 * k + 2] = result_field((lo >> 24) | (hi & 0xf) << 8);
        m[4 * k + 3] = result_field(hi >> 4 & 0xfff);
      }
      if (!solve_entry(m, &high[c][g], &low[c][g])) return false;
    }
  }
  for (u32 c = 0; c < chains; ++c) {
    if (entries < 2) continue;
    ar9300_iq_outlier_fix(low[c], entries, 11);
    ar9300_iq_outlier_fix(high[c], entries, 10);
  }
  const u32 bases[3] = {hw->mac_version == ar5416_mac_9485 ? reg::tx_iq_coef0_9485 : reg::tx_iq_coef0,
                        reg::tx_iq_coef1, reg::tx_iq_coef2};
  for (u32 c = 0; c < chains; ++c)
    for (u32 g = 0; g < entries; ++g) {
      const u32 value = (static_cast<u32>(high[c][g]) & 0x7f) << 7 | (static_cast<u32>(low[c][g]) & 0x7f);
      // Two entries share a register, the even one in bits 0 to 13 and the odd one in bits 14 to
      // 27. Entry 3 goes to the upper half of the second word.
      ar5416_field_write(hw, bases[c] + 4 * (g / 2), g % 2 ? 0x3fffu << 14 : 0x3fffu, value);
    }
  // Correction is switched on only after the complete table is in the chip.
  set_bits(hw, reg::tx_iq_enable, tx_iq_on);
  set_bits(hw, reg::rx_iq_corr0, rx_iq_tx_done);
  return true;
}

// Replaces a lone stray coefficient by the mean of the others. For {5, 6, 20, 5} and limit 11 the
// mean without the 20 is 16 / 3 = 5, the spread is 15, and the 20, being farther from the mean,
// becomes 5.
void ar9300_iq_outlier_fix(i32* a, u32 n, i32 limit) {
  if (n < 2) return;
  // Both extremes are searched on their own, so each is always found.
  u32 max_at = 0, min_at = 0;
  for (u32 i = 1; i < n; ++i) {
    if (a[i] > a[max_at]) max_at = i;
    if (a[i] < a[min_at]) min_at = i;
  }
  const i32 max = a[max_at], min = a[min_at];
  const i32 abs_max = max < 0 ? -max : max, abs_min = min < 0 ? -min : min;
  // The mean of the values that are not of the largest magnitude.
  i32 sum = 0;
  u32 count = 0;
  for (u32 i = 0; i < n; ++i) {
    const i32 m = a[i] < 0 ? -a[i] : a[i];
    if (m < abs_max || m < abs_min) {
      sum += a[i];
      ++count;
    }
  }
  // When all values have the same magnitude, such as {-7, 7}, nothing was summed, and the maximum
  // stands in to avoid dividing by zero.
  const i32 avg = count ? sum / static_cast<i32>(count) : max;
  const i32 spread = max - min;
  if (spread > limit) {
    const i32 to_max = max - avg < 0 ? avg - max : max - avg;
    const i32 to_min = min - avg < 0 ? avg - min : min - avg;
    a[to_max > to_min ? max_at : min_at] = avg;
  } else {
    a[0] = avg;
  }
}

}  // namespace vesk
