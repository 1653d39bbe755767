// AR5210-family transmit power: the EEPROM's per-pier curves and target
// powers become the chip's power table, its power range and the per-rate
// power registers.
#include "core.h"
#include "drivers/wireless/ath5210_chip.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 power_table = 0xa180;         // formats 0 and 1
constexpr u32 power_table_pdadc = 0xa280;   // format 2
constexpr u32 power_boundaries = 0xa26c;
constexpr u32 power_curves = 0xa258;
constexpr u32 rate_power0 = 0x9934;
constexpr u32 rate_power1 = 0x9938;
constexpr u32 rate_power2 = 0xa234;
constexpr u32 rate_power3 = 0xa238;
constexpr u32 rate_power_max = 0x993c;
}  // namespace reg

struct bracket {
  const ath5210_pier* low;
  const ath5210_pier* high;
};

// The two piers around f: the end pier twice outside the list, the pier
// itself twice on an exact match.
bracket piers_around(const ath5210_pier* piers, u32 count, u32 f) {
  if (count == 0) return {nullptr, nullptr};
  if (f <= piers[0].channel) return {&piers[0], &piers[0]};
  if (f >= piers[count - 1].channel) return {&piers[count - 1], &piers[count - 1]};
  for (u32 i = 0; i + 1 < count; i++) {
    if (piers[i].channel == f) return {&piers[i], &piers[i]};
    if (piers[i + 1].channel == f) return {&piers[i + 1], &piers[i + 1]};
    if (piers[i].channel < f && f < piers[i + 1].channel) return {&piers[i], &piers[i + 1]};
  }
  return {&piers[count - 1], &piers[count - 1]};
}

const ath5210_target_power* targets_around(const ath5210_target_power* t, u32 count, u32 f,
                                           const ath5210_target_power** high) {
  if (count == 0) return *high = nullptr;
  if (f <= t[0].channel) return *high = &t[0];
  if (f >= t[count - 1].channel) return *high = &t[count - 1];
  for (u32 i = 0; i + 1 < count; i++) {
    if (t[i].channel == f) return *high = &t[i];
    if (t[i + 1].channel == f) return *high = &t[i + 1];
    if (t[i].channel < f && f < t[i + 1].channel) {
      *high = &t[i + 1];
      return &t[i];
    }
  }
  return *high = &t[count - 1];
}

i32 min2(i32 a, i32 b) { return a < b ? a : b; }
i32 max2(i32 a, i32 b) { return a > b ? a : b; }

// Format 1 extends a curve below its first point along the line through
// its first two points, while the control value stays at 2 or above.
i32 extended_minimum(const ath5210_curve& c) {
  i32 power = c.y[0];
  if (c.points < 2) return power;
  for (i32 steps = 0; steps < 256; steps++) {
    i16 value = ath5210_interpolate(power - 1, c.y[0], c.y[1], c.x[0], c.x[1]);
    if (value < 2) break;
    power--;
  }
  return power;
}

}  // namespace

void ath5210_fill_curve(i32 minimum, i32 maximum, const i16* powers, const u8* values, u32 points,
                        u8* out, u32 format) {
  if (points < 2) return;
  i32 start = format == 1 ? minimum : 2 * minimum;
  i32 entries = format == 1 ? 64 : maximum - minimum + 1;
  if (entries > 64) entries = 64;
  u32 lo = 0, hi = 1;
  for (i32 i = 0; i < entries; i++) {
    i32 x = start + 2 * i;
    if (x > powers[hi] && hi + 1 < points) {
      lo++;
      hi++;
    }
    i16 v = ath5210_interpolate(x, powers[lo], powers[hi], values[lo], values[hi]);
    out[i] = static_cast<u8>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
}

void ath5210_write_power_table(ath5210_chip* chip) {
  for (u32 i = 0; i < 32; i++) {
    u32 value = 0xffu | u32{chip->power_table[2 * i]} << 8 | 0xffu << 16 |
                u32{chip->power_table[2 * i + 1]} << 24;
    chip->regs.write32(reg::power_table + 4 * i, value);
  }
}

int ath5210_set_tx_power(ath5210_chip* chip, u16 freq, u16 hw, u32 m, u32 limit) {
  if (limit > 63) return ath5210_err::inval;
  if (limit == 0) limit = 25;
  memset(chip->curve_tables, 0, sizeof(chip->curve_tables));
  memset(chip->power_table, 0, sizeof(chip->power_table));
  memset(chip->rate_power, 0, sizeof(chip->rate_power));
  chip->power_offset = 0;
  chip->max_power = 63;
  u32 format = 0;
  switch (chip->radio_kind) {
    case 1: format = 0; break;
    case 2: format = 1; break;
    case 3: case 4: case 5: case 6: case 7: format = 2; break;
    default: return ath5210_err::inval;
  }
  const ath5210_eeprom& e = chip->eeprom;
  u32 set = !(hw & ath5210_chan::ofdm) ? ath5210_mode_b
            : (hw & ath5210_chan::ghz2) ? ath5210_mode_g
                                        : ath5210_mode_a;
  const ath5210_pier* piers = ath5210_eeprom_piers(chip, set);
  bracket b = piers_around(piers, e.pier_count[set], freq);
  u32 curves = e.curve_count[m];
  if (!b.low || curves == 0 || curves > 4) return ath5210_err::inval;
  bool two = b.low != b.high;

  for (u32 k = 0; k < curves; k++) {
    u32 g = e.curve_list[m][k] & 3;
    if (!b.low->curves || !b.high->curves) return ath5210_err::inval;
    const ath5210_curve& lc = b.low->curves[g];
    const ath5210_curve& uc = b.high->curves[g];
    if (lc.points < 2 || uc.points < 2) return ath5210_err::inval;
    i32 lo_first = lc.y[0], hi_first = uc.y[0];
    i32 lo_last = lc.y[lc.points - 1], hi_last = uc.y[uc.points - 1];
    i32 mn = 0, mx = 0;
    if (format == 1) {
      mn = min2(lo_first, hi_first);
      mx = max2(lo_last, hi_last);
      if (curves == 1 || k >= 1) mn = max2(extended_minimum(lc), extended_minimum(uc));
      if (mx - mn > 126) mn = mx - 126;
    } else {
      mn = min2(lo_first, hi_first) / 2;
      mx = max2(lo_last, hi_last) / 2;
    }
    chip->curve_min[k] = static_cast<i16>(mn);
    chip->curve_max[k] = static_cast<i16>(mx);
    u8* lower = chip->curve_tables[0][k];
    ath5210_fill_curve(mn, mx, lc.y, lc.x, lc.points, lower, format);
    if (two) {
      u8* upper = chip->curve_tables[1][k];
      ath5210_fill_curve(mn, mx, uc.y, uc.x, uc.points, upper, format);
      i32 n = min2(mx - mn, 64);
      for (i32 j = 0; j < n; j++)
        lower[j] = static_cast<u8>(ath5210_interpolate(freq, b.low->channel, b.high->channel,
                                                       lower[j], upper[j]));
    }
  }
  i16 range_min = ath5210_interpolate(freq, b.low->channel, b.high->channel, b.low->min_power,
                                      b.high->min_power);
  i16 range_max = ath5210_interpolate(freq, b.low->channel, b.high->channel, b.low->max_power,
                                      b.high->max_power);
  (void)range_min;
  (void)range_max;

  const mmio_region& r = chip->regs;
  u8* table = chip->power_table;
  const i32 min0 = chip->curve_min[0], max0 = chip->curve_max[0];
  if (format == 0) {
    const u8* t0 = chip->curve_tables[0][0];
    i32 span = max0 - min0;
    if (span < 0) span = 0;
    if (span > 63) span = 63;
    for (i32 i = 0; i < 64; i++) {
      i32 c = i - min0;
      table[i] = i < min0 ? t0[0] : c <= span ? t0[c] : t0[span];
    }
    chip->power_offset = 0;
    ath5210_write_power_table(chip);
  } else if (format == 1) {
    bool second = curves == 2;
    u32 flag = second ? 0x40 : 0;
    i32 c = (max0 - min0) / 2;
    const u8* cur = chip->curve_tables[0][0];
    i32 i = 63;
    for (; i >= 0; i--) {
      if (flag && (2 * c <= chip->curve_max[1] - min0 || c == 0)) {
        cur = chip->curve_tables[0][1];
        c = (chip->curve_max[1] - chip->curve_min[1] - 1) / 2;
        flag = 0;
      }
      if (c < 0) c = 0;
      if (c > 63) c = 63;
      u32 value = cur[c];
      if (value == 0 && !flag) break;
      value |= flag;
      table[i] = static_cast<u8>(value > 126 ? 126 : value);
      c--;
    }
    // The rest repeat the last value written (0 when none was).
    u8 last = i < 63 ? table[i + 1] : 0;
    for (; i >= 0; i--) table[i] = last;
    chip->power_offset = static_cast<i16>(64 - max0 / 2);
    ath5210_write_power_table(chip);
  } else {
    u32 overlap = r.read32(reg::power_boundaries) & 0xf;
    u32 boundary[4] = {};
    u32 n = 0;
    for (u32 k = 0; k < curves && n < 128; k++) {
      i32 mn = chip->curve_min[k], mx = chip->curve_max[k];
      i32 bound = k + 1 == curves ? mx + 4 : (mx + chip->curve_min[k + 1]) / 2;
      if (bound > 63) bound = 63;
      boundary[k] = static_cast<u32>(bound < 0 ? 0 : bound);
      const u8* t = chip->curve_tables[0][k];
      i32 start = k == 0 ? 0 : static_cast<i32>(boundary[k - 1]) - mn - static_cast<i32>(overlap);
      i32 step = max2(t[1] - t[0], 1);
      for (; start < 0 && n < 128; start++) table[n++] = static_cast<u8>(max2(t[0] + step * start, 0));
      i32 stop = static_cast<i32>(overlap) + bound - mn;
      i32 copy_end = min2(stop, mx - mn);
      if (copy_end > 64) copy_end = 64;
      i32 j = start;
      for (; j < copy_end && n < 128; j++) table[n++] = t[j];
      if (stop > copy_end && copy_end >= 2) {
        i32 step2 = max2(t[copy_end - 1] - t[copy_end - 2], 1);
        i32 last = t[copy_end - 1];
        for (i32 x = 0; j < stop && n < 128; j++, x++) table[n++] = static_cast<u8>(min2(last + step2 * x, 127));
      }
    }
    for (u32 k = curves; k < 4; k++) boundary[k] = curves ? boundary[curves - 1] : 0;
    u8 pad = n ? table[n - 1] : 0;
    for (; n < 128; n++) table[n] = pad;
    r.write32(reg::power_boundaries, overlap | boundary[0] << 4 | boundary[1] << 10 |
                                         boundary[2] << 16 | boundary[3] << 22);
    // Four curves leave the count (whose two bits cannot hold 4) and every
    // curve number 0.
    u32 v = r.read32(reg::power_curves) & ~(0xffu << 14);
    if (curves < 4) v |= curves << 14 | u32{e.curve_list[m][0] & 3u} << 16;
    if (curves == 2 || curves == 3) v |= u32{e.curve_list[m][1] & 3u} << 18;
    if (curves == 3) v |= u32{e.curve_list[m][2] & 3u} << 20;
    r.write32(reg::power_curves, v);
    for (u32 i = 0; i < 32; i++)
      r.write32(reg::power_table_pdadc + 4 * i, u32{table[4 * i]} | u32{table[4 * i + 1]} << 8 |
                                                    u32{table[4 * i + 2]} << 16 |
                                                    u32{table[4 * i + 3]} << 24);
    chip->power_offset = static_cast<i16>(min0);
  }

  // The regulatory limit of the channel's class.
  u32 code = 0;
  switch (hw) {
    case 0x140: code = 0xf0; break;
    case 0xa0: code = 0xf1; break;
    case 0xc0: code = 0xf2; break;
    case 0x150: code = 0xf3; break;
    case 0xd0: code = 0xf4; break;
    default: break;
  }
  for (u32 i = 0; code && i < e.ctl_count && i < 32; i++) {
    if (e.ctl_codes[i] != code) continue;
    u32 edge_limit = 0;
    for (u32 j = 0; j < 8; j++)
      if (e.edges[i][j].channel >= freq && e.edges[i][j].channel != 0xff) edge_limit = e.edges[i][j].power;
    if (edge_limit) chip->max_power = static_cast<i16>(4 * min2(static_cast<i32>(edge_limit), chip->max_power / 4));
    break;
  }

  // Target powers of the band, by frequency.
  const ath5210_target_power* tt = set == ath5210_mode_a ? e.targets_a
                                   : set == ath5210_mode_b ? e.targets_b
                                                           : e.targets_g;
  const ath5210_target_power* th = nullptr;
  const ath5210_target_power* tl = targets_around(tt, e.target_count[set], freq, &th);
  i32 t6 = 63, t36 = 63, t48 = 63, t54 = 63;
  if (tl) {
    t6 = ath5210_interpolate(freq, tl->channel, th->channel, tl->p6_24, th->p6_24);
    t36 = ath5210_interpolate(freq, tl->channel, th->channel, tl->p36, th->p36);
    t48 = ath5210_interpolate(freq, tl->channel, th->channel, tl->p48, th->p48);
    t54 = ath5210_interpolate(freq, tl->channel, th->channel, tl->p54, th->p54);
  }
  i32 p = min2(2 * static_cast<i32>(limit), chip->max_power) / 2;
  p = min2(p, t6);
  u16* rp = chip->rate_power;
  for (u32 i = 0; i < 5; i++) rp[i] = static_cast<u16>(p);
  rp[5] = static_cast<u16>(min2(t36, p));
  rp[6] = static_cast<u16>(min2(t48, p));
  rp[7] = static_cast<u16>(min2(t54, p));
  rp[8] = static_cast<u16>(p);
  rp[9] = rp[10] = rp[5];
  rp[11] = rp[12] = rp[6];
  rp[13] = rp[14] = rp[7];
  rp[15] = static_cast<u16>(p);
  if (m == ath5210_mode_g && chip->phy_rev <= 0x41)
    for (u32 i = 8; i < 16; i++) rp[i] = static_cast<u16>(rp[i] - e.cck_offset);
  chip->max_power = static_cast<i16>(rp[0]);
  auto six = [&](u32 i) { return u32{rp[i]} & 0x3f; };
  r.write32(reg::rate_power0, six(0) | six(1) << 8 | six(2) << 16 | six(3) << 24);
  r.write32(reg::rate_power1, six(4) | six(5) << 8 | six(6) << 16 | six(7) << 24);
  r.write32(reg::rate_power2, six(8) | six(15) << 8 | six(9) << 16 | six(10) << 24);
  r.write32(reg::rate_power3, six(11) | six(12) << 8 | six(13) << 16 | six(14) << 24);
  r.write32(reg::rate_power_max, 0x0000993f);
  return 0;
}

}  // namespace vesk
