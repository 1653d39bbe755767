// AR5210-family EEPROM: word access, the layout in its versions, and the
// calibration curves of the three calibration formats.
//
// The layout packs most values into bit fields that run across word
// boundaries; the readers below walk them MSB-first or LSB-first as each
// block is stored. Any failed word read ends the parse with its error.
#include "core.h"
#include "drivers/wireless/ath5210_chip.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 gen0_ctl = 0x4010;  // bit 0 enables the EEPROM window
constexpr u32 gen0_window = 0x6000;
constexpr u32 gen0_data = 0x6800;
constexpr u32 gen0_status = 0x6c00;
constexpr u32 base = 0x6000;
constexpr u32 data = 0x6004;
constexpr u32 cmd = 0x6008;
constexpr u32 status = 0x600c;
}  // namespace reg
namespace status_bit {
constexpr u32 error = 1u << 0;
constexpr u32 done = 1u << 1;
}  // namespace status_bit

// Up to 20000 polls 15 microseconds apart bound a single word read to about 300 ms.
constexpr u32 read_polls = 20000;
constexpr u32 read_poll_us = 15;

// The versions at which the layout changes.
constexpr u16 v3002 = 0x3002, v3003 = 0x3003, v3004 = 0x3004, v4000 = 0x4000, v4002 = 0x4002,
              v4005 = 0x4005, v5000 = 0x5000;

// The count must be below 32, as in any shift by the word width.
u32 bits_of(u32 value, u32 low, u32 count) { return (value >> low) & ((1u << count) - 1); }

// Consecutive words read on demand, with a bit cursor for fields that run
// across words: MSB-first from a given bit, or LSB-first from bit 0.
struct word_stream {
  // The stream borrows the chip and owns nothing, so it can be copied and dropped freely.
  ath5210_chip* chip;
  u32 offset;  // next word to read
  u16 word = 0;
  // The value -1 makes the first take() load a word in either direction, so an unused stream
  // causes no read.
  int bit = -1;  // bits left in `word` (MSB-first) or used (LSB-first)
  bool lsb_first = false;
  // The first read error is kept. Later takes still return numbers, but these are meaningless, so
  // a caller must check this field before it uses the values.
  int error = 0;

  // Collects a field bit by bit and loads the next word when the current one is used up.
  // MSB-first, with the cursor at bit 2, a six-bit field takes bits 2 to 0 as its upper half and
  // bits 15 to 13 of the next word as its lower half.
  u32 take(u32 width) {
    u32 value = 0;
    for (u32 i = 0; i < width; i++) {
      if (bit < 0 || (lsb_first && bit >= 16)) {
        // After an error no more reads are tried, which avoids a further timeout for each
        // remaining word.
        if (!error) error = ath5210_eeprom_read(chip, offset, &word);
        offset++;
        bit = lsb_first ? 0 : 15;
      }
      if (lsb_first) {
        // LSB-first, the bit taken first is the lowest of the value, so it goes to position i
        // instead of pushing the others up.
        value |= u32{bits_of(word, static_cast<u32>(bit), 1)} << i;
        bit++;
      } else {
        value = value << 1 | bits_of(word, static_cast<u32>(bit), 1);
        bit--;
      }
    }
    return value;
  }
};

word_stream msb_stream(ath5210_chip* chip, u32 offset, int first_bit = 15) {
  word_stream s{chip, offset};
  // Starting inside a word means loading it now, since take() would begin a fresh word at bit 15.
  // Bits above first_bit are skipped.
  if (first_bit != 15) {
    s.error = ath5210_eeprom_read(chip, offset, &s.word);
    s.offset++;
    s.bit = first_bit;
  }
  return s;
}

word_stream lsb_stream(ath5210_chip* chip, u32 offset) {
  word_stream s{chip, offset};
  s.lsb_first = true;
  return s;
}

// Only the low byte counts, so a whole word may be passed: 0x12ff gives -1.
i16 sign8(u32 byte) { return static_cast<i16>(static_cast<i8>(static_cast<u8>(byte))); }

ath5210_target_power* targets_of(ath5210_eeprom* e, u32 mode) {
  return mode == ath5210_mode_a ? e->targets_a : mode == ath5210_mode_b ? e->targets_b
                                                                        : e->targets_g;
}

bool band_present(const ath5210_eeprom* e, u32 mode, u32 format) {
  switch (mode) {
    case ath5210_mode_a: return e->header & ath5210_band::a;
    case ath5210_mode_b:
      // In format 0 the mode b curves are also read when just the g flag is set.
      return format == 0 ? (e->header & (ath5210_band::b | ath5210_band::g))
                         : (e->header & ath5210_band::b);
    default: return e->header & ath5210_band::g;
  }
}

// The four curve records of a pier, made on first use.
[[nodiscard]] int pier_curves(ath5210_pier* pier) {
  if (pier->curves) return 0;
  pier->curves = static_cast<ath5210_curve*>(malloc_zeroed(4 * sizeof(ath5210_curve)));
  return pier->curves ? 0 : ath5210_err::nomem;
}

// Copies the points, so callers may pass arrays from their stack. The points must fit the
// eight-bit count.
[[nodiscard]] int make_curve(ath5210_pier* pier, u32 number, u32 points, const u8* x,
                             const i16* y) {
  if (int rc = pier_curves(pier)) return rc;
  ath5210_curve* c = &pier->curves[number & 3];
  // A curve stored earlier under the same number is released first, so parsing again replaces it
  // without a leak.
  free(c->x);
  free(c->y);
  c->x = static_cast<u8*>(malloc(points));
  c->y = static_cast<i16*>(malloc(points * sizeof(i16)));
  c->points = static_cast<u8>(points);
  if (!c->x || !c->y) {
    // One of the two allocations may have succeeded. Both are freed and the record is cleared, so
    // that a later free does not see stale pointers.
    free(c->x);
    free(c->y);
    *c = {};
    return ath5210_err::nomem;
  }
  memcpy(c->x, x, points);
  memcpy(c->y, y, points * sizeof(i16));
  return 0;
}

// ---- pier lists ----

// Byte channels, low byte first, until a zero byte or `maximum` entries.
// A read failure shortens the list without an error.
u32 pier_channels(ath5210_chip* chip, u32* offset, u32 maximum, ath5210_pier* piers, u32 mode) {
  u32 count = 0;
  // Two channels per word: a maximum of 10 reads at most five words, a maximum of 4 at most two.
  for (u32 words = 0; words * 2 < maximum; words++) {
    u16 w = 0;
    if (ath5210_eeprom_read(chip, (*offset)++, &w) != 0) break;
    u8 bytes[2] = {static_cast<u8>(w), static_cast<u8>(w >> 8)};
    for (u8 byte : bytes) {
      // A zero byte ends the whole list, even in the low half of a word. The callers skip the
      // list's full size, not the words read here.
      if (byte == 0 || count >= maximum) return count;
      piers[count++].channel = ath5210_eeprom_channel(chip->eeprom.version, byte, mode);
    }
  }
  return count;
}

// Both layouts take five words: ten bytes in the newer one, ten seven-bit fields or 70 bits in the
// older one. That is why callers find the curve data five words on in either case. The older list
// has no end mark, so its count is fixed at 10.
[[nodiscard]] int a_piers(ath5210_chip* chip, u32 offset) {
  ath5210_eeprom* e = &chip->eeprom;
  if (e->version >= v3003) {
    e->pier_count[ath5210_mode_a] =
        static_cast<u8>(pier_channels(chip, &offset, 10, e->piers_a, ath5210_mode_a));
    return 0;
  }
  word_stream s = msb_stream(chip, offset);
  for (u32 i = 0; i < 10; i++)
    e->piers_a[i].channel =
        ath5210_eeprom_channel(e->version, static_cast<u8>(s.take(7)), ath5210_mode_a);
  e->pier_count[ath5210_mode_a] = 10;
  return s.error;
}

// ---- calibration format 0 ----

[[nodiscard]] int cal_format0(ath5210_chip* chip, u32 mode) {
  ath5210_eeprom* e = &chip->eeprom;
  if (!band_present(e, mode, 0)) return 0;
  u32 base = e->version < v3003 ? 0x100 : 0x150;
  u32 data = 0;
  ath5210_pier* piers = ath5210_eeprom_piers(chip, mode);
  if (mode == ath5210_mode_a) {
    if (int rc = a_piers(chip, base)) return rc;
    data = base + 5;
  } else {
    static constexpr u16 b_piers[3] = {2412, 2447, 2484};
    static constexpr u16 g_piers[3] = {2312, 2412, 2484};
    const u16* fixed = mode == ath5210_mode_b ? b_piers : g_piers;
    for (u32 i = 0; i < 3; i++) piers[i].channel = fixed[i];
    e->pier_count[mode] = 3;
    // The a block is 5 list words plus ten piers of 5 words, 55 or 0x37 in all. Three b piers add
    // 15, which puts g at 0x46. These places are fixed, whichever bands exist.
    data = base + (mode == ath5210_mode_b ? 0x37 : 0x46);
  }
  u32 mask = e->curve_mask[mode] & 0xf;
  if (!mask) return ath5210_err::inval;  // no curve number to keep the curve under
  // The lowest set bit names the curve: a mask of 0b1000 gives 3. The zero test above is needed
  // because the builtin is undefined for zero.
  u32 number = static_cast<u32>(__builtin_ctz(mask));
  static constexpr u8 pct_new[11] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
  static constexpr u8 pct_old[11] = {0, 5, 10, 20, 30, 50, 70, 85, 90, 95, 100};
  const u8* pct = e->version >= v3002 ? pct_new : pct_old;
  for (u32 p = 0; p < e->pier_count[mode]; p++) {
    // A pier uses 78 bits, two limits and eleven values of six bits each, and starts on its own
    // five-word boundary. A new stream per pier skips the two spare bits.
    word_stream s = msb_stream(chip, data + 5 * p);
    u32 pc_max = s.take(6), pc_min = s.take(6);
    u8 x[11];
    i16 y[11];
    for (u32 i = 0; i < 11; i++) {
      // Linear interpolation in whole numbers: with limits 10 and 50, 30 percent gives (70 * 10 +
      // 30 * 50) / 100 = 22.
      x[i] = static_cast<u8>(((100 - pct[i]) * pc_min + pct[i] * pc_max) / 100);
      y[i] = static_cast<i16>(2 * s.take(6));
    }
    if (s.error) return s.error;
    if (int rc = make_curve(&piers[p], number, 11, x, y)) return rc;
    piers[p].min_power = y[0];
    piers[p].max_power = y[10];
  }
  e->curve_count[mode] = 1;
  e->curve_list[mode][0] = static_cast<u8>(number);
  return 0;
}

// ---- calibration format 1 ----

[[nodiscard]] int cal_format1(ath5210_chip* chip, u32 mode) {
  ath5210_eeprom* e = &chip->eeprom;
  u32 count = 0;
  for (u32 bit = 0; bit < 4; bit++)
    if (e->curve_mask[mode] & (1u << bit)) e->curve_list[mode][count++] = static_cast<u8>(bit);
  // A band the board does not have has no curves to count.
  if (!band_present(e, mode, 1)) return 0;
  // The format has room for two curves, so another number of mask bits means data that cannot be
  // read this way.
  if (count < 1 || count > 2) return ath5210_err::inval;
  e->curve_count[mode] = static_cast<u8>(count);
  u32 base = e->version < v3003 ? 0x100 : 0x150;
  bool has_a = e->header & ath5210_band::a;
  u32 data = 0;
  if (mode == ath5210_mode_a) {
    if (int rc = a_piers(chip, base)) return rc;
    data = base + 5;
  } else if (mode == ath5210_mode_b) {
    data = has_a ? base + 0x37 : base;
  } else {
    data = has_a ? base + 0x46 : (e->header & ath5210_band::b) ? base + 5 : base;
  }
  ath5210_pier* piers = ath5210_eeprom_piers(chip, mode);
  for (u32 p = 0; p < e->pier_count[mode]; p++) {
    u16 w[5];
    for (u32 i = 0; i < 5; i++)
      if (int rc = ath5210_eeprom_read(chip, data + 5 * p + i, &w[i])) return rc;
    // The first two words hold the four y values of the first curve as signed bytes, low byte
    // first.
    i16 q[4] = {sign8(w[0]), sign8(w[0] >> 8), sign8(w[1]), sign8(w[1] >> 8)};
    u32 d1 = bits_of(w[2], 0, 5), d2 = bits_of(w[2], 5, 5), d3 = bits_of(w[2], 10, 5);
    i16 r[3] = {sign8(w[3]), sign8(w[3] >> 8), sign8(w[4])};
    u32 d0 = 1;
    // Later versions store the first x value in the high byte of the last word. Earlier ones keep
    // the maximum power there and start at x = 1, so the newer branch takes the maximum from the
    // last curve point.
    if (e->version > v4002) {
      d0 = bits_of(w[4], 8, 6);
      piers[p].max_power = q[3];
    } else {
      piers[p].max_power = sign8(w[4] >> 8);
    }
    // The x values are running sums of the steps: 1 with steps 10, 12 and 15 gives 1, 11, 23 and
    // 38.
    u8 x0[4] = {static_cast<u8>(d0), static_cast<u8>(d0 + d1), static_cast<u8>(d0 + d1 + d2),
                static_cast<u8>(d0 + d1 + d2 + d3)};
    if (int rc = make_curve(&piers[p], e->curve_list[mode][0], 4, x0, q)) return rc;
    piers[p].min_power = q[0];
    if (count == 2) {
      static constexpr u8 x1[3] = {20, 35, 63};
      if (int rc = make_curve(&piers[p], e->curve_list[mode][1], 3, x1, r)) return rc;
      // With two curves, the second one supplies the lowest power.
      piers[p].min_power = r[0];
    }
  }
  return 0;
}

// ---- calibration format 2 ----

constexpr u32 words_per_pier[5] = {0, 4, 6, 9, 12};

// Up to four curves per pier, in a packed region whose position depends on the bands before it.
// Calls must therefore run in the order a, b, g, because the later modes use the pier and curve
// counts of the earlier ones.
[[nodiscard]] int cal_format2(ath5210_chip* chip, u32 mode) {
  ath5210_eeprom* e = &chip->eeprom;
  u32 count = 0;
  // The list runs from the highest number down, unlike format 1, because the curves are stored in
  // that order.
  for (int bit = 3; bit >= 0; bit--)
    if (e->curve_mask[mode] & (1u << bit)) e->curve_list[mode][count++] = static_cast<u8>(bit);
  if (!band_present(e, mode, 2)) return 0;
  if (count < 1) return ath5210_err::inval;
  e->curve_count[mode] = static_cast<u8>(count);
  u32 offset = e->cal_start_word >> 4;
  // Skips the a region: with ten piers of two curves it is 5 + 10 * 6 = 65 words.
  if (mode >= ath5210_mode_b && (e->header & ath5210_band::a))
    offset += 5 + e->pier_count[ath5210_mode_a] * words_per_pier[e->curve_count[ath5210_mode_a]];
  if (mode == ath5210_mode_g && (e->header & ath5210_band::b))
    offset += 2 + e->pier_count[ath5210_mode_b] * words_per_pier[e->curve_count[ath5210_mode_b]];
  ath5210_pier* piers = ath5210_eeprom_piers(chip, mode);
  if (mode == ath5210_mode_a) {
    if (int rc = a_piers(chip, offset)) return rc;
    offset += 5;
  } else {
    u32 list = offset;
    // This list replaces the piers that mode_block collected. It occupies two words even when it
    // ends early, hence the fixed step below.
    e->pier_count[mode] = static_cast<u8>(pier_channels(chip, &list, 4, piers, mode));
    offset += 2;
  }
  for (u32 p = 0; p < e->pier_count[mode]; p++) {
    // A curve takes 42 bits, the last one 52, and the pier is rounded up to whole words: two
    // curves make 94 bits and six words. The stream is recreated so that each pier starts on a
    // word boundary.
    word_stream s = lsb_stream(chip, offset + p * words_per_pier[count]);
    for (u32 k = 0; k < count; k++) {
      bool last = k + 1 == count;
      u32 points = last ? 5 : 4;
      u8 x[5];
      i16 y[5];
      y[0] = static_cast<i16>(4 * s.take(5));
      x[0] = static_cast<u8>(s.take(7));
      // Each point is stored as a step from the one before. A first y field of 3 gives 12, and a
      // step of 5 then gives 22.
      for (u32 j = 1; j < points; j++) {
        y[j] = static_cast<i16>(y[j - 1] + 2 * static_cast<i16>(s.take(4)));
        x[j] = static_cast<u8>(x[j - 1] + s.take(6));
      }
      if (s.error) return s.error;
      if (int rc = make_curve(&piers[p], e->curve_list[mode][k], points, x, y)) return rc;
      // The first stored curve gives the lowest power and the last one the highest; with a single
      // curve both come from it.
      if (k == 0) piers[p].min_power = y[0];
      if (last) piers[p].max_power = y[points - 1];
    }
  }
  return 0;
}

// ---- the per-mode blocks ----

[[nodiscard]] int mode_block(ath5210_chip* chip, u32 m) {
  ath5210_eeprom* e = &chip->eeprom;
  const u16 v = e->version;
  static constexpr u16 start_new[3] = {0xd4, 0xf2, 0x10d};
  static constexpr u16 start_old[3] = {0xc5, 0xd0, 0xda};
  u32 s = v >= v3003 ? start_new[m] : start_old[m];

  // The top bit of the first word is skipped. The 15 bits left and four full words make 79 bits,
  // exactly the 7, 6 and eleven times 6 taken here, so the next word is s + 5.
  word_stream bits = msb_stream(chip, s, 14);
  e->phy9844[m] = static_cast<u16>(bits.take(7));
  e->phy9848[m] = static_cast<u16>(bits.take(6));
  u32 a[11];
  for (u32& value : a) value = bits.take(6);
  if (bits.error) return bits.error;
  e->ant_ctl_word[m][0] = a[0] << 4;
  // Five six-bit values are packed into each of these two words, the first in the lowest bits,
  // filling 30 bits.
  e->ant_ctl_word[m][1] = a[1] | a[2] << 6 | a[3] << 12 | a[4] << 18 | a[5] << 24;
  e->ant_ctl_word[m][2] = a[6] | a[7] << 6 | a[8] << 12 | a[9] << 18 | a[10] << 24;

  u16 w = 0;
  // Reads into the shared w, which keeps its old value when the read fails.
  auto word = [&](u32 offset) { return ath5210_eeprom_read(chip, offset, &w); };
  if (int rc = word(s + 5)) return rc;
  e->phy9850lo[m] = static_cast<u8>(w >> 8);
  u32 n = 0;
  if (m == ath5210_mode_a) {
    e->rf_val_a[0][3] = static_cast<u16>(bits_of(w, 5, 3));
    e->rf_val_b[0][3] = static_cast<u16>(bits_of(w, 2, 3));
    // This three-bit field crosses a word boundary. Its upper two bits are saved before w is
    // overwritten: 2 here and a top bit of 1 in the next word give 5.
    u32 high = bits_of(w, 0, 2);
    if (int rc = word(s + 6)) return rc;
    e->rf_val_a[0][2] = static_cast<u16>(high << 1 | bits_of(w, 15, 1));
    e->rf_val_b[0][2] = static_cast<u16>(bits_of(w, 12, 3));
    e->rf_val_a[0][1] = static_cast<u16>(bits_of(w, 9, 3));
    e->rf_val_b[0][1] = static_cast<u16>(bits_of(w, 6, 3));
    e->rf_val_a[0][0] = static_cast<u16>(bits_of(w, 3, 3));
    e->rf_val_b[0][0] = static_cast<u16>(bits_of(w, 0, 3));
    // Mode a uses one word more than the others; from here on n hides that difference.
    n = s + 7;
  } else {
    e->rf_val_a[m][1] = static_cast<u16>(bits_of(w, 4, 3));
    e->rf_val_b[m][1] = static_cast<u16>(bits_of(w, 0, 3));
    n = s + 6;
  }

  if (int rc = word(n)) return rc;
  e->phy9828[m] = static_cast<u16>(w >> 8);
  e->phy9864[m] = static_cast<u16>(w & 0xff);
  if (int rc = word(n + 1)) return rc;
  e->phy9834b[m] = static_cast<u16>(w >> 8);
  e->phy9834a[m] = static_cast<u16>(w & 0xff);
  if (int rc = word(n + 2)) return rc;
  e->phy9850hi[m] = static_cast<i8>(w >> 8);
  e->phy9968[m] = sign8(w);
  // For these versions the two stored values are replaced by fixed ones, so this must come after
  // the reads above.
  if (v <= v3002) {
    e->phy9864[m] = m == ath5210_mode_a ? 15 : 28;
    e->phy9968[m] = m == ath5210_mode_a ? -54 : -1;
  }
  if (int rc = word(n + 3)) return rc;
  // The calibration readers take from this mask which curves a pier has.
  e->curve_mask[m] = static_cast<u16>(bits_of(w, 1, 4));
  e->rf_flag[m] = static_cast<u16>(bits_of(w, 0, 1));

  u32 last = n + 3;  // the last word read, where the double-rate values start
  if (v >= v3003) {
    if (int rc = word(n + 4)) return rc;
    e->phy9924[m] = static_cast<u16>(bits_of(w, 6, 7));
    if (m != ath5210_mode_a) {
      e->rf_val_a[m][0] = static_cast<u16>(bits_of(w, 0, 3));
      e->rf_val_b[m][0] = static_cast<u16>(bits_of(w, 3, 3));
    }
    last = n + 4;
  }
  if (v >= v3004) {
    // w still holds word n + 4 here, since version 0x3004 implies the branch above. Its top three
    // bits are the low half of a six-bit value: 5 here and 2 in the next word give 5 + 2 * 8 = 21.
    u32 low = bits_of(w, 13, 3);
    if (int rc = word(n + 5)) return rc;
    e->rf_val_c[m] = static_cast<u16>(low | bits_of(w, 0, 3) << 3);
    if (m == ath5210_mode_g) {
      e->cck_delta = static_cast<u16>(bits_of(w, 3, 8));
      if (v > v4005) e->cck_delta_2484 = static_cast<u16>(bits_of(w, 11, 5));
    }
    last = n + 5;
  } else {
    e->rf_val_c[m] = 10;
    e->cck_delta = 15;
  }

  if (v >= v4000) {
    ath5210_pier* piers = ath5210_eeprom_piers(chip, m);
    auto pier = [&](u32 byte) {
      u16 channel = ath5210_eeprom_channel(v, static_cast<u8>(byte), m);
      // An unused slot reads 0xff and is not counted, so the valid piers stay contiguous.
      if (channel != 0xff) piers[e->pier_count[m]++].channel = channel;
    };
    if (m == ath5210_mode_a) {
      // Word n + 5 was read above: version 0x4000 is past 0x3004.
      e->rx_corr_q[0] = static_cast<u16>(bits_of(w, 3, 5));
      e->rx_corr_i[0] = static_cast<u16>(bits_of(w, 8, 6));
      if (v > v4000) {
        if (int rc = word(n + 6)) return rc;
        e->phya20c[0] = static_cast<u16>(bits_of(w, 0, 6));
        last = n + 6;
      }
    } else if (m == ath5210_mode_b) {
      // The lambda appends, so the count is reset first; otherwise parsing a second time would run
      // on behind the old piers.
      e->pier_count[m] = 0;
      if (int rc = word(n + 6)) return rc;
      pier(w & 0xff);
      pier(w >> 8);
      if (int rc = word(n + 7)) return rc;
      pier(w & 0xff);
      if (v > v4000) e->phya20c[1] = static_cast<u16>(bits_of(w, 8, 6));
      last = n + 7;
    } else {
      e->pier_count[m] = 0;
      if (int rc = word(n + 6)) return rc;
      pier(w & 0xff);
      pier(w >> 8);
      if (int rc = word(n + 8)) return rc;
      pier(w & 0xff);
      if (v > v4000) e->phya20c[2] = static_cast<u16>(bits_of(w, 8, 6));
      if (int rc = word(n + 9)) return rc;
      e->rx_corr_q[2] = static_cast<u16>(bits_of(w, 3, 5));
      e->rx_corr_i[2] = static_cast<u16>(bits_of(w, 8, 6));
      last = n + 9;
      if (v >= v4002) {
        if (int rc = word(n + 10)) return rc;
        e->cck_offset = static_cast<u16>(w & 0xff);
        last = n + 10;
      }
    }
  }

  // The double-rate fields begin in the unused upper bits of the last word read, which is why it
  // is read again. They run LSB-first over the next two words, and a split field has its low part
  // in the earlier word.
  if (v >= v5000 && m != ath5210_mode_b) {
    if (int rc = word(last)) return rc;
    if (m == ath5210_mode_a) {
      e->dr_phy9844[0] = static_cast<u16>(bits_of(w, 6, 7));
      u32 low = bits_of(w, 13, 3);
      if (int rc = word(last + 1)) return rc;
      e->dr_phy9848[0] = static_cast<u16>(low | bits_of(w, 0, 3) << 3);
      e->dr_phya20c[0] = static_cast<u16>(bits_of(w, 3, 6));
      u32 lo7 = bits_of(w, 9, 7);
      // Seven bits from the previous word and one from this one make up the byte, the single bit
      // being the highest.
      if (int rc = word(last + 2)) return rc;
      e->dr_phy9850lo[0] = static_cast<u8>(lo7 | bits_of(w, 0, 1) << 7);
      e->dr_phy9850hi[0] = static_cast<i8>(bits_of(w, 1, 8));
    } else {
      u32 bit0 = bits_of(w, 15, 1);
      e->dr_phy9844[2] = static_cast<u16>(bits_of(w, 8, 7));
      if (int rc = word(last + 1)) return rc;
      e->dr_phy9848[2] = static_cast<u16>(bit0 | bits_of(w, 0, 5) << 1);
      e->dr_phya20c[2] = static_cast<u16>(bits_of(w, 5, 6));
      u32 lo5 = bits_of(w, 11, 5);
      if (int rc = word(last + 2)) return rc;
      e->dr_phy9850lo[2] = static_cast<u8>(lo5 | bits_of(w, 0, 3) << 5);
      e->dr_phy9850hi[2] = static_cast<i8>(bits_of(w, 3, 8));
    }
  }
  return 0;
}

// Each entry is two words: a channel byte and four six-bit powers in the newer layout, 32 bits in
// all. The older layout has a seven-bit channel and leaves the lowest bit unused.
[[nodiscard]] int target_powers(ath5210_chip* chip, u32 m) {
  ath5210_eeprom* e = &chip->eeprom;
  const u16 v = e->version;
  static constexpr u32 mode_offset[3] = {0, 0x10, 0x14};
  u32 offset = (e->layout_word & 0xfff) + (v < v3003 ? 0x155 : 0) + mode_offset[m];
  ath5210_target_power* t = targets_of(e, m);
  e->target_count[m] = 0;
  for (u32 i = 0; i < ath5210_max_targets[m]; i++) {
    u16 w0 = 0, w1 = 0;
    if (int rc = ath5210_eeprom_read(chip, offset + 2 * i, &w0)) return rc;
    if (int rc = ath5210_eeprom_read(chip, offset + 2 * i + 1, &w1)) return rc;
    ath5210_target_power r{};
    u32 byte = 0;
    if (v >= v3003) {
      byte = bits_of(w0, 8, 8);
      r.p6_24 = static_cast<u16>(bits_of(w0, 2, 6));
      // The value straddles both words: 2 in the first and 9 in the second give 2 * 16 + 9 = 41.
      r.p36 = static_cast<u16>(bits_of(w0, 0, 2) << 4 | bits_of(w1, 12, 4));
      r.p48 = static_cast<u16>(bits_of(w1, 6, 6));
      r.p54 = static_cast<u16>(bits_of(w1, 0, 6));
    } else {
      byte = bits_of(w0, 9, 7);
      r.p6_24 = static_cast<u16>(bits_of(w0, 3, 6));
      r.p36 = static_cast<u16>(bits_of(w0, 0, 3) << 3 | bits_of(w1, 13, 3));
      r.p48 = static_cast<u16>(bits_of(w1, 7, 6));
      r.p54 = static_cast<u16>(bits_of(w1, 1, 6));
    }
    r.channel = ath5210_eeprom_channel(v, static_cast<u8>(byte), m);
    // The first unused entry ends the table, so target_count is the number of valid entries from
    // the start.
    if (r.channel == 0xff || w1 == 0) break;
    t[e->target_count[m]++] = r;
  }
  return 0;
}

// Reads the list of codes first, two per word with the high byte first, then one block of eight
// band edges per code. Blocks are matched to codes by position alone.
[[nodiscard]] int conformance_limits(ath5210_chip* chip) {
  ath5210_eeprom* e = &chip->eeprom;
  const u16 v = e->version;
  e->ctl_count = v < v3003 ? 16 : 32;
  u32 codes = v < v3003 ? 0xe4 : 0x128;
  for (u32 i = 0; i < e->ctl_count; i += 2) {
    u16 w = 0;
    if (int rc = ath5210_eeprom_read(chip, codes + i / 2, &w)) return rc;
    e->ctl_codes[i] = static_cast<u8>(w >> 8);
    e->ctl_codes[i + 1] = static_cast<u8>(w);
  }
  u32 offset = v >= v4000 ? (e->layout_word & 0xfff) + 0x1a : v < v3003 ? 0x16f : 0x1bf;
  for (u32 i = 0; i < e->ctl_count; i++) {
    u32 code = e->ctl_codes[i];
    if (code == 0) {
      // A zero code is unused, but its block is still present. Without this step the following
      // codes would get the edges of their neighbours.
      offset += v < v3003 ? 7 : 8;
      continue;
    }
    // The mode matters just for the channel conversion, which treats b and g alike, so g stands
    // for both.
    u32 mode = (code & 0xf) == 0 || (code & 0xf) == 3 ? ath5210_mode_a : ath5210_mode_g;
    ath5210_edge* edge = e->edges[i];
    if (v >= v3003) {
      for (u32 j = 0; j < 4; j++) {
        u16 w = 0;
        if (int rc = ath5210_eeprom_read(chip, offset + j, &w)) return rc;
        edge[2 * j].channel = ath5210_eeprom_channel(v, static_cast<u8>(w >> 8), mode);
        edge[2 * j + 1].channel = ath5210_eeprom_channel(v, static_cast<u8>(w), mode);
      }
      for (u32 j = 0; j < 4; j++) {
        u16 w = 0;
        if (int rc = ath5210_eeprom_read(chip, offset + 4 + j, &w)) return rc;
        edge[2 * j].power = static_cast<u16>(bits_of(w, 8, 6));
        edge[2 * j].flag = bits_of(w, 14, 1);
        edge[2 * j + 1].power = static_cast<u16>(bits_of(w, 0, 6));
        edge[2 * j + 1].flag = bits_of(w, 6, 1);
      }
      offset += 8;
    } else {
      // Eight channels of seven bits and eight powers of six bits make 104 bits, rounded up to
      // seven words. There are no flag bits in this layout.
      word_stream s = msb_stream(chip, offset);
      for (u32 j = 0; j < 8; j++)
        edge[j].channel = ath5210_eeprom_channel(v, static_cast<u8>(s.take(7)), mode);
      for (u32 j = 0; j < 8; j++) {
        edge[j].power = static_cast<u16>(s.take(6));
        edge[j].flag = 0;
      }
      if (s.error) return s.error;
      offset += 7;
    }
  }
  return 0;
}

}  // namespace

ath5210_pier* ath5210_eeprom_piers(ath5210_chip* chip, u32 mode) {
  ath5210_eeprom* e = &chip->eeprom;
  return mode == ath5210_mode_a ? e->piers_a : mode == ath5210_mode_b ? e->piers_b : e->piers_g;
}

// Reads one word through the generation's own registers. On failure *out is untouched, so callers
// must check the result. Reads must not overlap, because the address and status registers are
// shared.
int ath5210_eeprom_read(ath5210_chip* chip, u32 offset, u16* out) {
  const mmio_region& r = chip->regs;
  u32 status_reg = reg::status, data_reg = reg::data;
  if (chip->generation == 0) {
    // On generation 0 the access is started by reading the window at the word's address; the value
    // comes from the data register afterwards.
    r.write32(reg::gen0_ctl, r.read32(reg::gen0_ctl) | 1u);
    (void)r.read32(reg::gen0_window + 4 * offset);
    status_reg = reg::gen0_status;
    data_reg = reg::gen0_data;
  } else {
    r.write32(reg::base, offset);
    r.write32(reg::cmd, r.read32(reg::cmd) | 1u);
  }
  for (u32 i = 0; i < read_polls; i++) {
    u32 status = r.read32(status_reg);
    if (status & status_bit::done) {
      // The error bit is looked at only once the access is done; before that, polling goes on
      // until the time limit.
      if (status & status_bit::error) return ath5210_err::io;
      *out = static_cast<u16>(r.read32(data_reg));
      return 0;
    }
    efi_delay_us(read_poll_us);
  }
  return ath5210_err::timedout;
}

// Turns a stored channel byte into MHz. The unused mark 0xff passes through unchanged and cannot
// be mistaken for a frequency, as the lowest result otherwise is 2300.
u16 ath5210_eeprom_channel(u16 version, u8 channel, u32 mode) {
  if (channel == 0xff) return 0xff;
  if (mode == ath5210_mode_a) {
    // Byte 76 gives 4800 + 380 = 5180. In the older coding byte 8 gives the same channel, and the
    // step changes from 10 to 5 MHz after byte 62: 5720, then 5725.
    if (version >= v3003) return static_cast<u16>(4800 + 5 * channel);
    return static_cast<u16>(channel <= 62 ? 5100 + 10 * channel : 5410 + 5 * channel);
  }
  return static_cast<u16>((version >= v3003 ? 2300 : 2400) + channel);
}

// The address is stored in reverse word order, from 0x1f down to 0x1d, with the high byte of each
// word first. The caller's array is filled even when the result is then rejected.
int ath5210_eeprom_mac(ath5210_chip* chip, u8 mac[6]) {
  u16 w = 0;
  if (int rc = ath5210_eeprom_read(chip, 0x20, &w)) return rc;
  u32 sum = 0;
  for (u32 i = 0; i < 3; i++) {
    if (int rc = ath5210_eeprom_read(chip, 0x1f - i, &w)) return rc;
    mac[2 * i] = static_cast<u8>(w >> 8);
    mac[2 * i + 1] = static_cast<u8>(w);
    sum += w;
  }
  // The sum is zero only if all three words are zero, and reaches 3 * 0xffff only if all are
  // 0xffff, so the two tests catch exactly a blank address.
  if (sum == 0 || sum == 3 * 0xffffu) return ath5210_err::inval;
  return 0;
}

// A failed read counts as a negative answer here, not as an error.
int ath5210_eeprom_board_check(ath5210_chip* chip) {
  u16 w = 0;
  if (chip->mac_version != 14) return 0;
  if (ath5210_eeprom_read(chip, 0x0b, &w) != 0) return 0;
  return w != 0;
}

// Parses everything into chip->eeprom. The version and header come first because the later
// positions depend on them. On an error the curves made so far stay allocated until
// ath5210_eeprom_free.
int ath5210_eeprom_init(ath5210_chip* chip) {
  ath5210_eeprom* e = &chip->eeprom;
  u16 w = 0;
  static constexpr u32 unused_header[3] = {0x3d, 0x3f, 0xbf};
  // These values are dropped, but a failing read still ends the parse here.
  for (u32 offset : unused_header)
    if (int rc = ath5210_eeprom_read(chip, offset, &w)) return rc;
  if (int rc = ath5210_eeprom_read(chip, 0xc1, &e->version)) return rc;
  if (int rc = ath5210_eeprom_read(chip, 0xc2, &e->header)) return rc;
  const u16 v = e->version;
  if (v >= 0x3000) {
    if (int rc = ath5210_eeprom_read(chip, v < v3003 ? 0xc4 : 0xc3, &w)) return rc;
    if (v >= v4000) {
      if (int rc = ath5210_eeprom_read(chip, 0xc4, &e->cal_format_word)) return rc;
      if (int rc = ath5210_eeprom_read(chip, 0xc5, &e->layout_word)) return rc;
      if (int rc = ath5210_eeprom_read(chip, 0xc6, &w)) return rc;
      if (v > v4002)
        if (int rc = ath5210_eeprom_read(chip, 0xc7, &w)) return rc;
      if (v >= v5000) {
        if (int rc = ath5210_eeprom_read(chip, 0xc8, &e->cal_start_word)) return rc;
        if (int rc = ath5210_eeprom_read(chip, 0xc9, &w)) return rc;
        if (int rc = ath5210_eeprom_read(chip, 0xca, &w)) return rc;
      }
    }
    // Older layouts keep these b and g values outside the mode blocks; from 0x3003 on, mode_block
    // fills the same fields.
    if (v <= v3002) {
      if (int rc = ath5210_eeprom_read(chip, 0xec, &w)) return rc;
      e->rf_val_a[1][0] = static_cast<u16>(bits_of(w, 0, 3));
      e->rf_val_b[1][0] = static_cast<u16>(bits_of(w, 3, 3));
      if (int rc = ath5210_eeprom_read(chip, 0xed, &w)) return rc;
      e->rf_val_a[2][0] = static_cast<u16>(bits_of(w, 0, 3));
      e->rf_val_b[2][0] = static_cast<u16>(bits_of(w, 3, 3));
    }
    if (int rc = ath5210_eeprom_read(chip, 0x0b, &w)) return rc;
    if (int rc = ath5210_eeprom_read(chip, 0x0f, &w)) return rc;
    e->rfkill_polarity = bits_of(w, 1, 1);
    e->rfkill_pin = static_cast<u8>(bits_of(w, 2, 3));
  }
  // The mode blocks have to precede calibration, since they supply the curve masks and, for format
  // 1, the b and g piers.
  for (u32 m = 0; m < 3; m++)
    if (int rc = mode_block(chip, m)) return rc;

  u32 format = 0;
  u32 format_bits = bits_of(e->cal_format_word, 14, 2);
  // A format code counts only from the version that introduced it. Code 2 in a 0x4002 layout, for
  // instance, falls back to format 0.
  if (v >= v4000 && format_bits == 1) format = 1;
  if (v >= v5000 && format_bits == 2) format = 2;
  for (u32 m = 0; m < 3; m++) {
    int rc = format == 0 ? cal_format0(chip, m) : format == 1 ? cal_format1(chip, m)
                                                              : cal_format2(chip, m);
    if (rc) return rc;
  }
  for (u32 m = 0; m < 3; m++)
    if (int rc = target_powers(chip, m)) return rc;
  return conformance_limits(chip);
}

// May be called after a failed or partial parse.
void ath5210_eeprom_free(ath5210_chip* chip) {
  ath5210_eeprom* e = &chip->eeprom;
  for (u32 m = 0; m < 3; m++) {
    ath5210_pier* piers = ath5210_eeprom_piers(chip, m);
    // Walks the full capacity, not pier_count, because a parse that failed midway can leave curves
    // that the counts do not cover.
    for (u32 p = 0; p < ath5210_max_piers[m]; p++) {
      if (!piers[p].curves) continue;
      for (u32 c = 0; c < 4; c++) {
        free(piers[p].curves[c].x);
        free(piers[p].curves[c].y);
      }
      free(piers[p].curves);
      // With the pointer cleared, a second call finds nothing to free and a new parse allocates
      // again.
      piers[p].curves = nullptr;
    }
  }
  (void)e;
}

}  // namespace vesk
