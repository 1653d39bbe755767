// The EEPROM images of the AR5416-family chips before the AR9300: what the
// three layouts share. Loading and checking (either byte order), the
// common header's parameters, calibration frequency bytes, and the
// calibration algorithms that turn the image into transmit-power tables:
// bracketing, interpolation, target powers, conformance-test band edges,
// VPD tables, PD gain boundaries and the PDADC table.
//
// The image comes off the adapter and is not trusted: every index these
// algorithms derive from it stays inside the image and the work tables,
// whatever the bytes say.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

namespace {

enum : u32 {
  hdr_length = 0x00,
  hdr_checksum = 0x02,
  hdr_version = 0x04,
  hdr_op_flags = 0x06,
  hdr_regdmn0 = 0x08,
  hdr_regdmn1 = 0x0a,
  hdr_mac = 0x0c,
  hdr_rx_mask = 0x12,
  hdr_tx_mask = 0x13,
  hdr_rfsilent = 0x14,
  hdr_dev_caps = 0x18,
};

constexpr u16 magic_straight = 0xa55a;
constexpr u16 magic_swapped = 0x5aa5;
constexpr u32 magic_word = 0;
constexpr u32 major_version = 14;
constexpr u32 eeprom_swap_allowed = 1;
// Ends a list of frequency bytes. ar5416_eep_fbin_to_freq passes it through as 255, which is below
// the lowest real frequency, 2300.
constexpr u8 unused_fbin = 0xff;
constexpr u8 no_limit = 63;
constexpr u32 vpd_entries = 64;
constexpr u32 pdadc_entries = 128;
constexpr u32 max_gains = 4;
constexpr u32 boundary_max = 63;
constexpr u32 analog_pause_us = 100;

namespace reg {
constexpr u32 gain_select = 0xa258;
constexpr u32 pdadc_base = 0xa280;
constexpr u32 rate_ofdm_low = 0x9934;
constexpr u32 rate_ofdm_high = 0x9938;
constexpr u32 rate_cck_low = 0xa234;
constexpr u32 rate_cck_high = 0xa238;
constexpr u32 rate_ht20_low = 0xa38c;
constexpr u32 rate_ht20_high = 0xa390;
}  // namespace reg

u16 le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u16 swap16(u16 v) { return static_cast<u16>(v >> 8 | v << 8); }
void swap_bytes(u8* a, u8* b) {
  const u8 t = *a;
  *a = *b;
  *b = t;
}

int min_int(int a, int b) { return a < b ? a : b; }
int max_int(int a, int b) { return a > b ? a : b; }
int clamp_int(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

bool is_2ghz(const ar5416_channel* chan) { return chan->flags & ar5416_chan_2ghz; }

// One target-power lookup over entries of 1 + `powers` bytes.
void target_power(const ar5416_channel* chan, u16 freq, const u8* table, u32 count, u32 powers, u8* out) {
  const u32 size = 1 + powers;
  const bool band = is_2ghz(chan);
  for (u32 i = 0; i < size; ++i) out[i] = 0;
  // A table without one calibrated entry gives nothing to transmit with.
  if (count == 0 || table[0] == unused_fbin) return;
  if (freq <= ar5416_eep_fbin_to_freq(table[0], band)) {
    memcpy(out, table, size);
    return;
  }
  u32 last = 0;
  for (u32 i = 0; i < count && table[i * size] != unused_fbin; ++i) {
    const u8* e = table + i * size;
    const u16 f = ar5416_eep_fbin_to_freq(e[0], band);
    if (freq == f) {
      memcpy(out, e, size);
      return;
    }
    // The frequency lies strictly between two neighbours, so each power is interpolated on its
    // own. This relies on entries in ascending order, and i > 0 keeps the look back inside the
    // table.
    if (i > 0 && freq < f && freq > ar5416_eep_fbin_to_freq(e[-static_cast<int>(size)], band)) {
      const u8* p = e - size;
      const int f0 = ar5416_eep_fbin_to_freq(p[0], band);
      out[0] = ar5416_eep_freq_to_fbin(freq, band);
      for (u32 k = 1; k < size; ++k)
        out[k] = static_cast<u8>(ar5416_eep_interpolate(freq, f0, f, p[k], e[k]));
      return;
    }
    last = i;
  }
  memcpy(out, table + last * size, size);
}

// A VPD table of `size` entries, continued with its last entry so that
// every one of the 64 reads what a longer table would.
void vpd_table(u8 min, u8 max, const u8* powers, const u8* vpds, u32 n, u32 size, u8 out[vpd_entries]) {
  // The caller's `size` is the number of entries ar5416_eep_fill_vpd writes for this range, at
  // least 1, so out[size - 1] is set before it is repeated.
  ar5416_eep_fill_vpd(min, max, powers, vpds, n, out);
  for (u32 k = size; k < vpd_entries; ++k) out[k] = out[size - 1];
}

}  // namespace

bool ar5416_eep_read_word(ar5416_common* common, u32 word, u16* out) {
  const ar5416_hw* hw = common->hw;
  if (!hw || !hw->bus_ops || !hw->bus_ops->eeprom_read) return false;
  return hw->bus_ops->eeprom_read(common, word, out);
}

bool ar5416_eep_load(ar5416_hw* hw, const ar5416_eep_layout& layout) {
  memset(hw->eeprom, 0, sizeof(hw->eeprom));
  for (u32 n = 0; n < layout.words && 2 * n + 1 < sizeof(hw->eeprom); ++n) {
    u16 w;
    if (!ar5416_eep_read_word(&hw->common, layout.first_word + n, &w)) {
      printf("ar5416: EEPROM word 0x%x does not read\n", layout.first_word + n);
      return false;
    }
    hw->eeprom[2 * n] = static_cast<u8>(w);
    hw->eeprom[2 * n + 1] = static_cast<u8>(w >> 8);
  }
  return true;
}

// Expects a freshly loaded image and rewrites it in place when the magic is swapped; a second run
// on the same image would swap it back. Returns 0, or ar5416_err_inval with a console line that
// gives the reason.
int ar5416_eep_check(ar5416_hw* hw, const ar5416_eep_layout& layout) {
  u8* e = hw->eeprom;
  const u32 loaded = 2 * layout.words;
  u16 magic;
  if (!ar5416_eep_read_word(&hw->common, magic_word, &magic)) {
    printf("ar5416: the EEPROM magic does not read\n");
    return ar5416_err_inval;
  }
  const bool swapped = magic == magic_swapped;
  if (magic != magic_straight && !(swapped && (hw->eeprom_flags & eeprom_swap_allowed))) {
    printf("ar5416: EEPROM magic 0x%x\n", magic);
    return ar5416_err_inval;
  }
  if (swapped)
    for (u32 i = 0; i + 1 < loaded; i += 2) swap_bytes(e + i, e + i + 1);
  // In a swapped image, exchanging the bytes of each pair puts single-byte fields where they
  // belong but leaves 16-bit fields reversed. The length is needed before those are put right, so
  // it is turned here by itself.
  u32 length = le16(e + hdr_length);
  if (swapped) length = swap16(static_cast<u16>(length));
  const u32 words = length <= layout.image_size ? length / 2 : layout.words;
  u16 sum = 0;
  // XOR treats each bit column separately and 0xffff reads the same in both byte orders, so the
  // sum can be taken while 16-bit fields are still reversed.
  for (u32 i = 0; i < words && i < layout.words; ++i) sum ^= le16(e + 2 * i);
  if (swapped) {
    for (u32 i = 0; i < layout.fields16_count; ++i) swap_bytes(e + layout.fields16[i], e + layout.fields16[i] + 1);
    for (u32 i = 0; i < layout.fields32_count; ++i) {
      u8* f = e + layout.fields32[i];
      swap_bytes(f, f + 3);
      swap_bytes(f + 1, f + 2);
    }
  }
  const int version = ar5416_eep_version(hw);
  const int revision = ar5416_eep_revision(hw);
  if (sum != 0xffff || version != static_cast<int>(major_version) || revision < 1) {
    printf("ar5416: EEPROM image refused: checksum 0x%x, version %d.%d\n", sum, version, revision);
    return ar5416_err_inval;
  }
  return 0;
}

// The upper four bits are the version and the lower twelve the revision: 0xe016 is version 14,
// revision 22.
int ar5416_eep_version(ar5416_hw* hw) { return le16(hw->eeprom + hdr_version) >> 12; }
int ar5416_eep_revision(ar5416_hw* hw) { return le16(hw->eeprom + hdr_version) & 0xfff; }

// The address comes in three 16-bit pieces, first byte on top: number 4 gives bytes 0 and 1,
// number 2 gives bytes 4 and 5. A number not listed reads as 0.
u32 ar5416_eep_header_param(ar5416_hw* hw, u32 id) {
  const u8* e = hw->eeprom;
  switch (id) {
    case 2: return u32{e[hdr_mac + 4]} << 8 | e[hdr_mac + 5];
    case 3: return u32{e[hdr_mac + 2]} << 8 | e[hdr_mac + 3];
    case 4: return u32{e[hdr_mac]} << 8 | e[hdr_mac + 1];
    case 5: return le16(e + hdr_regdmn0);
    case 6: return le16(e + hdr_regdmn1);
    case 7: return le16(e + hdr_dev_caps);
    case 8: return e[hdr_op_flags];
    case 9: return le16(e + hdr_rfsilent);
    case 14: return static_cast<u32>(ar5416_eep_revision(hw));
    case 15: return e[hdr_tx_mask];
    case 16: return e[hdr_rx_mask];
    default: return 0;
  }
}

// A frequency byte counts 1 MHz steps from 2300 or 5 MHz steps from 4800: 112 is 2412 MHz, 76 is
// 5180 MHz.
u16 ar5416_eep_fbin_to_freq(u8 fbin, bool is_2ghz_band) {
  if (fbin == unused_fbin) return fbin;
  return static_cast<u16>(is_2ghz_band ? 2300 + fbin : 4800 + 5 * fbin);
}

u8 ar5416_eep_freq_to_fbin(u32 freq, bool is_2ghz_band) {
  return static_cast<u8>(is_2ghz_band ? freq - 2300 : (freq - 4800) / 5);
}

// The straight line through both points at t, with the fraction dropped: 30 at 2412 and 40 at 2462
// give 35 at 2437. Equal x values return y1, which avoids a division by zero.
int ar5416_eep_interpolate(int t, int x1, int x2, int y1, int y2) {
  if (x1 == x2) return y1;
  return ((x2 - t) * y1 + (t - x1) * y2) / (x2 - x1);
}

// Finds the entries of an ascending list around `value`. True means one entry is enough and both
// indices name it; false means two neighbours to interpolate between. In {10, 20, 30}, 25 gives 1
// and 2 with false, 35 gives 2 and 2 with true. An empty list gives index 0.
bool ar5416_eep_bracket(u8 value, const u8* list, u32 n, u32* low, u32* high) {
  if (n == 0 || value <= list[0]) {
    *low = *high = 0;
    return true;
  }
  if (value >= list[n - 1]) {
    *low = *high = n - 1;
    return true;
  }
  for (u32 i = 0; i + 1 < n; ++i) {
    if (list[i] == value) {
      *low = *high = i;
      return true;
    }
    if (value < list[i + 1]) {
      *low = i;
      *high = i + 1;
      return false;
    }
  }
  // Not reached: the last entry is above the value.
  *low = *high = n - 1;
  return true;
}

void ar5416_eep_fill_vpd(u8 power_min, u8 power_max, const u8* powers, const u8* vpds, u32 n, u8 out[64]) {
  if (power_max < power_min) return;
  // Entry k stands for the power power_min + 2 * k, so a range of 14 to 36 fills entries 0 to 11.
  // The cap keeps a wide range inside the 64 entries.
  const u32 last = min_int((power_max - power_min) / 2, vpd_entries - 1);
  for (u32 k = 0; k <= last; ++k) {
    // One intercept is a flat curve; none gives nothing.
    if (n < 2) {
      out[k] = n ? vpds[0] : 0;
      continue;
    }
    const int t = power_min + 2 * static_cast<int>(k);
    u32 lo, hi;
    (void)ar5416_eep_bracket(static_cast<u8>(t), powers, n, &lo, &hi);
    // A power at or beyond an end of the curve comes back as one index. Widening it to the end
    // pair lets the line below extrapolate with the slope of the outermost segment; n >= 2 makes
    // both indices valid.
    if (hi == 0) hi = 1;
    if (lo == n - 1) lo = n - 2;
    const int p_lo = powers[lo], p_hi = powers[hi];
    if (p_lo == p_hi) {
      out[k] = vpds[lo];
      continue;
    }
    const int v = ((t - p_lo) * vpds[hi] + (p_hi - t) * vpds[lo]) / (p_hi - p_lo);
    // A curve extrapolated past its intercepts saturates: a wrapped byte
    // would turn it around.
    out[k] = static_cast<u8>(clamp_int(v, 0, 255));
  }
}

void ar5416_eep_legacy_target_power(ar5416_hw* hw, const ar5416_channel* chan, const u8* table, u32 count,
                                    u8 out[5], bool extension) {
  u16 centres[3];
  ar5416_centre_freqs(hw, chan, centres);
  target_power(chan, extension ? centres[2] : centres[1], table, count, 4, out);
}

void ar5416_eep_ht_target_power(ar5416_hw* hw, const ar5416_channel* chan, const u8* table, u32 count, u8 out[9],
                                bool synthesiser) {
  u16 centres[3];
  ar5416_centre_freqs(hw, chan, centres);
  target_power(chan, synthesiser ? centres[0] : centres[1], table, count, 8, out);
}

// Edges are byte pairs: a frequency, then a power in the low six bits with two flag bits above.
// Between two edges the lower one's power holds if a flag bit is set, otherwise there is no limit:
// with 0x5e at 2412 and the next edge at 2462, 2437 gets 30. Beyond the last edge nothing limits.
u8 ar5416_eep_edge_power(u16 freq, const u8* edges, u32 count, bool is_2ghz_band) {
  for (u32 i = 0; i < count && edges[2 * i] != unused_fbin; ++i) {
    const u16 f = ar5416_eep_fbin_to_freq(edges[2 * i], is_2ghz_band);
    if (f == freq) return edges[2 * i + 1] & 0x3f;
    if (f > freq) {
      if (i > 0 && ar5416_eep_fbin_to_freq(edges[2 * i - 2], is_2ghz_band) < freq && (edges[2 * i - 1] & 0xc0))
        return edges[2 * i - 1] & 0x3f;
      break;
    }
  }
  return no_limit;
}

bool ar5416_eep_early_chip(const ar5416_hw* hw) {
  if (hw->mac_version == ar5416_mac_5416 || hw->mac_version == ar5416_mac_5418) return hw->mac_rev == 0;
  return hw->mac_version < 0x14;
}

// Samples each gain's power-to-VPD curve at the channel's frequency, then strings the curves
// together into one 128-entry table in which neighbours overlap around a boundary. `boundaries`
// and `pdadc` are written in full whatever the input.
void ar5416_eep_pdadc_table(ar5416_hw* hw, const ar5416_channel* chan, const ar5416_eep_piers& piers, u8 overlap,
                            u16 boundaries[4], u8 pdadc[128], u32 gains, u16 unused_boundary) {
  const bool band = is_2ghz(chan);
  const u32 n = piers.intercepts;
  // A record holds only so many gains.
  if (gains > piers.gains) gains = piers.gains;
  if (gains > max_gains) gains = max_gains;

  u32 count = 0;
  while (count < piers.count && piers.freqs[count] != unused_fbin) ++count;
  u16 centres[3];
  ar5416_centre_freqs(hw, chan, centres);
  const u8 fbin = ar5416_eep_freq_to_fbin(centres[0], band);
  u32 l, r;
  const bool match = ar5416_eep_bracket(fbin, piers.freqs, count, &l, &r);
  const u8* rec_l = piers.records + l * piers.stride;
  const u8* rec_r = piers.records + r * piers.stride;
  // A record holds the power intercepts of its gains first and the VPDs after them. The offset
  // uses piers.gains, the record's own count, because `gains` may have been lowered above: with 4
  // gains of 5 intercepts, gain 1 has powers at 5 and VPDs at 25.
  auto power = [&](const u8* rec, u32 gain) { return rec + gain * n; };
  auto vpd = [&](const u8* rec, u32 gain) { return rec + piers.gains * n + gain * n; };

  int min[max_gains] = {}, max[max_gains] = {};
  u32 size[max_gains] = {};
  u8 table[max_gains][vpd_entries];
  for (u32 i = 0; i < gains; ++i) {
    if (match || n == 0) {
      min[i] = n ? power(rec_l, i)[0] : 0;
      max[i] = n ? power(rec_l, i)[n - 1] : 0;
    } else {
      // Between two piers the range is the part both cover, so that both curves are sampled where
      // they have intercepts: 10 to 40 and 14 to 36 give 14 to 36.
      min[i] = max_int(power(rec_l, i)[0], power(rec_r, i)[0]);
      max[i] = min_int(power(rec_l, i)[n - 1], power(rec_r, i)[n - 1]);
    }
    // Piers whose ranges do not meet, and ranges wider than a VPD table,
    // keep to the table.
    size[i] = static_cast<u32>(clamp_int((max[i] - min[i]) / 2 + 1, 1, vpd_entries));
    if (max[i] < min[i]) max[i] = min[i];
    const u8 lo = static_cast<u8>(min[i]), hi = static_cast<u8>(max[i]);
    if (match || n == 0) {
      vpd_table(lo, hi, power(rec_l, i), vpd(rec_l, i), n, size[i], table[i]);
    } else {
      u8 vl[vpd_entries], vr[vpd_entries];
      vpd_table(lo, hi, power(rec_l, i), vpd(rec_l, i), n, size[i], vl);
      vpd_table(lo, hi, power(rec_r, i), vpd(rec_r, i), n, size[i], vr);
      for (u32 k = 0; k < vpd_entries; ++k)
        table[i][k] = static_cast<u8>(ar5416_eep_interpolate(fbin, piers.freqs[l], piers.freqs[r], vl[k], vr[k]));
    }
  }

  u32 k = 0;
  for (u32 i = 0; i < gains; ++i) {
    const u8* t = table[i];
    // Boundaries count in steps of two power units, as the tables do. Midway between this gain's
    // maximum and the next one's minimum is their sum over 2, and over 2 again for the step: 36
    // and 28 give 16. The last gain ends at its own maximum.
    int b = i + 1 == gains ? max[i] / 2 : (max[i] + min[i + 1]) / 4;
    b = min_int(b, boundary_max);
    if (i == 0 && ar5416_eep_early_chip(hw)) b = 23;
    boundaries[i] = static_cast<u16>(b);

    // s is the index into this gain's table, negative below its first entry. A later gain starts
    // before the boundary by the overlap: boundary 16, minimum 28 and overlap 6 give 16 - 14 - 6 +
    // 1 = -3, so three entries are extrapolated.
    int s;
    if (i == 0)
      s = hw->mac_version >= ar5416_mac_9280 ? -(min[0] / 2) : 0;
    else
      s = boundaries[i - 1] - min[i] / 2 - overlap + 1;
    int step = max_int(t[1] - t[0], 1);
    for (; s < 0 && k < pdadc_entries - 1; ++s) pdadc[k++] = static_cast<u8>(max_int(t[0] + s * step, 0));

    const int sz = static_cast<int>(size[i]);
    // The stretch reaches `overlap` steps beyond the boundary. With b = 16, overlap 6, minimum 14
    // and 12 entries, target is 15: indices up to 11 are read from the table and 12 to 15 are
    // extrapolated.
    const int target = static_cast<u8>(b + overlap - min[i] / 2);
    const int limit = min_int(target, sz);
    // The read stays in the table even when the fill above ran out of room.
    for (; s >= 0 && s < limit && k < pdadc_entries - 1; ++s) pdadc[k++] = t[s];

    step = max_int(t[sz - 1] - t[max_int(sz - 2, 0)], 1);
    if (target >= limit)
      for (; s <= target && k < pdadc_entries - 1; ++s)
        pdadc[k++] = static_cast<u8>(min_int(t[sz - 1] + (s - limit + 1) * step, 255));
  }
  for (u32 i = gains; i < max_gains; ++i) {
    if (unused_boundary != ar5416_eep_repeat_boundary)
      boundaries[i] = unused_boundary;
    else
      boundaries[i] = gains ? boundaries[gains - 1] : 0;
  }
  const u8 fill = k ? pdadc[k - 1] : 0;
  for (; k < pdadc_entries; ++k) pdadc[k] = fill;
}

void ar5416_eep_ctl_limit(ar5416_hw* hw, const ar5416_channel* chan, const ar5416_eep_ctls& ctls, u16 reg_class,
                          u32 mode, u8* limit) {
  u16 centres[3];
  ar5416_centre_freqs(hw, chan, centres);
  const u32 k = (reg_class & ~0xfu) | (mode & 0xf);
  // An entry holds edges for 1 to `chain_groups` chains; more chains read
  // the last group, never the next entry.
  u32 group = ar5416_eep_chains(hw->cur_tx_chainmask);
  group = group ? group - 1 : 0;
  if (group >= ctls.chain_groups) group = ctls.chain_groups - 1;
  for (u32 i = 0; i < ctls.count && ctls.index[i] != 0; ++i) {
    const u8 entry = ctls.index[i];
    // An entry matches by its full number, or by its mode alone when the class is 0xe0: entry 0x11
    // also answers to 0xe1.
    if (k != entry && k != ((entry & 0xfu) | 0xe0u)) continue;
    const u8* edges = ctls.edges + i * ctls.entry_size + group * 2 * ctls.edge_count;
    const u8 edge = ar5416_eep_edge_power(centres[1], edges, ctls.edge_count, is_2ghz(chan));
    // Class 0xe0 can match several entries and keeps the lowest edge, starting from the caller's
    // *limit. Another class takes its first match, which replaces *limit.
    if ((reg_class & 0xf0) == 0xe0) {
      if (edge < *limit) *limit = edge;
      continue;
    }
    *limit = edge;
    break;
  }
}

// Caps the target powers of each mode at its band edge and at `scaled`. Without reset_per_mode the
// limit found for one mode is carried into the next.
void ar5416_eep_ctl_targets(ar5416_hw* hw, const ar5416_channel* chan, const ar5416_eep_ctls& ctls, u16 reg_class,
                            const ar5416_eep_mode* modes, u32 count, bool reset_per_mode, int scaled) {
  u8 limit = no_limit;
  for (u32 i = 0; i < count; ++i) {
    if (reset_per_mode) limit = no_limit;
    ar5416_eep_ctl_limit(hw, chan, ctls, reg_class, modes[i].mode, &limit);
    const int min_ctl = min_int(limit, scaled);
    for (u32 k = 1; k <= modes[i].count; ++k)
      if (modes[i].powers[k] > min_ctl) modes[i].powers[k] = static_cast<u8>(min_ctl);
  }
}

void ar5416_eep_analog_write(ar5416_hw* hw, u32 r, u32 value) {
  ar5416_reg_write(hw, value, r);
  if (hw->analog_pause) efi_delay_us(analog_pause_us);
}

void ar5416_eep_analog_rmw(ar5416_hw* hw, u32 r, u32 mask, u32 shift, u32 value) {
  const u32 v = (ar5416_reg_read(hw, r) & ~mask) | ((value << shift) & mask);
  ar5416_eep_analog_write(hw, r, v);
}

// Lists the gains set in `mask` from bit 3 down and pads with 0: mask 6 gives {2, 1, 0, 0} and
// count 2.
u32 ar5416_eep_gains(u32 mask, u32 limit, u32 gains[4]) {
  u32 count = 0;
  for (int bit = 3; bit >= 0 && count < limit && count < max_gains; --bit)
    if (mask >> bit & 1) gains[count++] = static_cast<u32>(bit);
  for (u32 i = count; i < max_gains; ++i) gains[i] = 0;
  return count;
}

// The count less one goes to bits 14-15 and three gain numbers to bits 16-21; count 2 with gains 2
// and 1 gives 0x64000.
void ar5416_eep_gain_register(ar5416_hw* hw, u32 count, const u32 gains[4]) {
  const u32 v = (count ? count - 1 : 0) << 14 | (gains[0] & 3) << 16 | (gains[1] & 3) << 18 | (gains[2] & 3) << 20;
  rmw(hw, reg::gain_select, v, 0x3fc000);
}

// Shifts the table by d places: for d = 3 entry 0 takes old entry 3, for d = -2 entry 5 takes old
// entry 3. The copy is needed because sources are overwritten on the way.
void ar5416_eep_pdadc_move(u8 pdadc[128], int d) {
  if (d == 0) return;
  u8 old[pdadc_entries];
  memcpy(old, pdadc, pdadc_entries);
  const int n = pdadc_entries;
  for (int j = 0; j < n; ++j) {
    if (d > 0)
      pdadc[j] = old[j < n - d ? j + d : max_int(n - d, 0)];
    else
      pdadc[j] = old[max_int(j + d, 0)];
  }
}

void ar5416_eep_pdadc_write(ar5416_hw* hw, u32 offset, const u8 pdadc[128]) {
  for (u32 i = 0; i < pdadc_entries / 4; ++i) {
    const u8* p = pdadc + 4 * i;
    wr(hw, reg::pdadc_base + offset + 4 * i, p[0] | p[1] << 8 | p[2] << 16 | u32{p[3]} << 24);
  }
}

u32 ar5416_eep_boundary_word(u8 overlap, const u16 boundaries[4]) {
  return (overlap & 0xfu) | (boundaries[0] & 0x3fu) << 4 | (boundaries[1] & 0x3fu) << 10 |
         (boundaries[2] & 0x3fu) << 16 | (boundaries[3] & 0x3fu) << 22;
}

// The first argument lands in the top byte. Values are cut to six bits, so one above 63 has to be
// capped beforehand, as ar5416_eep_rates_limit and ar5416_eep_rates_shift do.
u32 ar5416_eep_rate_word(u8 a, u8 b, u8 c, u8 d) {
  return (a & 0x3fu) << 24 | (b & 0x3fu) << 16 | (c & 0x3fu) << 8 | (d & 0x3fu);
}

void ar5416_eep_rates_shift(u8 rates[36], int by) {
  for (u32 i = 0; i < 36; ++i) rates[i] = static_cast<u8>(clamp_int(rates[i] + by, 0, 63));
}

// Spreads target powers over the 36 rate slots: 0-7 and 15 from OFDM, 8-14 from CCK in the 2.4 GHz
// band, 16-23 from HT20, the rest left 0. Sources start at 1 because byte 0 is the frequency.
void ar5416_eep_rates_fill(u8 rates[36], const u8 ofdm[5], const u8 cck[5], const u8 ht20[9], bool is_2ghz_band) {
  for (u32 i = 0; i < 36; ++i) rates[i] = 0;
  for (u32 i = 0; i < 5; ++i) rates[i] = ofdm[1];
  for (u32 i = 5; i < 8; ++i) rates[i] = ofdm[i - 3];
  if (is_2ghz_band) {
    rates[8] = cck[1];
    rates[9] = rates[10] = cck[2];
    rates[11] = rates[12] = cck[3];
    rates[13] = rates[14] = cck[4];
  }
  rates[15] = ofdm[1];
  for (u32 i = 0; i < 8; ++i) rates[16 + i] = ht20[1 + i];
}

void ar5416_eep_rates_write(ar5416_hw* hw, const u8 rates[36], bool is_2ghz_band, int cck_lower) {
  const u8* r = rates;
  wr(hw, reg::rate_ofdm_low, ar5416_eep_rate_word(r[3], r[2], r[1], r[0]));
  wr(hw, reg::rate_ofdm_high, ar5416_eep_rate_word(r[7], r[6], r[5], r[4]));
  if (is_2ghz_band) {
    u8 c[15];
    for (u32 i = 8; i < 15; ++i) c[i] = static_cast<u8>(max_int(r[i] - cck_lower, 0));
    wr(hw, reg::rate_cck_low, ar5416_eep_rate_word(c[10], c[9], r[15], c[8]));
    wr(hw, reg::rate_cck_high, ar5416_eep_rate_word(c[14], c[13], c[12], c[11]));
  }
  wr(hw, reg::rate_ht20_low, ar5416_eep_rate_word(r[19], r[18], r[17], r[16]));
  wr(hw, reg::rate_ht20_high, ar5416_eep_rate_word(r[23], r[22], r[21], r[20]));
}

u8 ar5416_eep_rates_limit(u8 rates[36]) {
  u8 largest = 0;
  for (u32 i = 0; i < 36; ++i) {
    if (rates[i] > no_limit) rates[i] = no_limit;
    if (rates[i] > largest) largest = rates[i];
  }
  return largest;
}

u32 ar5416_eep_chains(u32 mask) {
  u32 n = 0;
  for (; mask; mask &= mask - 1) ++n;
  return n;
}

// spur_mode picks the source: 1 the pairs in hw->spur_table, 5 GHz value first; 2 the image's own
// list. Other modes, and indices past the list, give 0x8000.
u16 ar5416_eep_spur(ar5416_hw* hw, u32 i, bool is_2ghz_band, const u8* spurs) {
  if (i >= ar5416_eep_spurs) return 0x8000;
  if (hw->spur_mode == 1) return hw->spur_table[2 * i + (is_2ghz_band ? 1 : 0)];
  if (hw->spur_mode == 2) return le16(spurs + i * ar5416_eep_spur_size);
  return 0x8000;
}

}  // namespace vesk
