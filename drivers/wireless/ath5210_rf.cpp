// AR5210-family RF banks: the bit strings the chip shifts into the radio,
// the fields placed into them, and the gain ladder the calibration climbs.
//
// The bank rows and the gain tables themselves are the radio vendor's data
// and are not built in: `ath5210_radio_data` holds them per radio kind, and
// without them bank programming refuses and says what is missing.
#include "core.h"
#include "drivers/wireless/ath5210_chip.h"

namespace vesk {

// Indexed directly by radio_kind in data_of, so the array it points at must reach index 7; index 0
// is never read. While it is null, both the gain table and the bank programming return notsup.
constinit const ath5210_radio_data* ath5210_radio_tables = nullptr;

namespace {

namespace reg {
constexpr u32 gain_measure = 0x9930;
constexpr u32 ofdm_gain = 0x9944;
constexpr u32 gen0_ofdm_gain = 0x9804;
}  // namespace reg

// Field tables: id, then bank/width/position/lane.
constexpr ath5210_rf_field_desc f1[] = {
    {6, 0, 3, 119, 0}, {6, 2, 3, 122, 0}, {6, 1, 3, 104, 0}, {6, 3, 3, 107, 0},
    {6, 6, 1, 95, 0},  {6, 8, 4, 96, 0},  {6, 19, 1, 51, 3}, {6, 20, 1, 45, 3},
    {7, 30, 6, 29, 0}, {7, 31, 1, 4, 0},  {7, 32, 1, 36, 0}, {7, 33, 6, 37, 0},
    {7, 34, 5, 19, 0}, {7, 35, 5, 24, 0}, {7, 36, 2, 49, 0},
};
// The table for kind 2 up to radio revision 0x34. Its bank 7 rows are the same as those of f2b,
// while the shared bank 6 ids sit at other positions, so a table chosen for the wrong revision
// would overwrite unrelated bits.
constexpr ath5210_rf_field_desc f2a[] = {
    {6, 0, 3, 269, 0},  {6, 2, 3, 272, 0},  {6, 1, 3, 261, 0},  {6, 3, 3, 264, 0},
    {6, 4, 1, 260, 0},  {6, 5, 1, 259, 0},  {6, 7, 1, 284, 0},  {6, 8, 2, 252, 0},
    {6, 21, 1, 172, 3}, {6, 22, 1, 171, 3}, {6, 23, 1, 170, 3}, {6, 24, 1, 166, 3},
    {6, 25, 1, 165, 3}, {6, 26, 1, 164, 3}, {7, 30, 6, 14, 0},  {7, 37, 1, 36, 0},
    {7, 38, 2, 37, 0},  {7, 39, 4, 32, 0},  {7, 40, 4, 58, 0},  {7, 41, 4, 62, 0},
    {7, 42, 4, 66, 0},  {7, 43, 4, 70, 0},  {7, 44, 4, 74, 0},  {7, 45, 4, 78, 0},
};
// The table for kind 2 above radio revision 0x34. It has no id 8: the curve mask goes into ids 9
// and 10 instead.
constexpr ath5210_rf_field_desc f2b[] = {
    {6, 0, 3, 287, 0},  {6, 2, 3, 290, 0},  {6, 1, 3, 279, 0},  {6, 3, 3, 282, 0},
    {6, 4, 1, 278, 0},  {6, 5, 1, 277, 0},  {6, 7, 1, 302, 0},  {6, 9, 2, 270, 0},
    {6, 10, 2, 257, 0}, {6, 21, 1, 176, 3}, {6, 22, 1, 175, 3}, {6, 23, 1, 174, 3},
    {6, 24, 1, 170, 3}, {6, 25, 1, 169, 3}, {6, 26, 1, 168, 3}, {6, 27, 1, 140, 3},
    {6, 28, 1, 139, 3}, {6, 11, 2, 90, 2},  {6, 12, 2, 92, 2},  {6, 13, 2, 94, 2},
    {6, 14, 1, 254, 2}, {6, 15, 1, 281, 1}, {6, 16, 2, 1, 3},   {6, 17, 2, 3, 3},
    {7, 30, 6, 14, 0},  {7, 37, 1, 36, 0},  {7, 38, 2, 37, 0},  {7, 39, 4, 32, 0},
    {7, 40, 4, 58, 0},  {7, 41, 4, 62, 0},  {7, 42, 4, 66, 0},  {7, 43, 4, 70, 0},
    {7, 44, 4, 74, 0},  {7, 45, 4, 78, 0},
};
// Holds only ids 0 and 2, the pair written for 2 GHz channels. Writing an id that a table lacks
// does nothing, so the shared code in ath5210_rf_banks needs no check per kind.
constexpr ath5210_rf_field_desc f3[] = {{6, 0, 3, 168, 0}, {6, 2, 3, 165, 0}};
constexpr ath5210_rf_field_desc f4[] = {{6, 0, 3, 241, 0}, {6, 2, 3, 238, 0}, {6, 1, 3, 247, 0},
                                        {6, 3, 3, 244, 0}, {6, 18, 3, 131, 3}, {6, 29, 1, 291, 2}};
constexpr ath5210_rf_field_desc f5[] = {{6, 0, 3, 178, 0}, {6, 2, 3, 175, 0}};
constexpr ath5210_rf_field_desc f6[] = {{6, 0, 3, 193, 0}, {6, 2, 3, 190, 0}};

// The meaning of `s` depends on the radio kind. For kind 1, s[0] goes to a gain register and s[1]
// to s[3] to fields 20, 19 and 32; for kind 2, s[0] goes to field 38 and s[1] to s[6] to fields 26
// down to 21. Differences in `gain` are doubled before they are applied to a measured reading.
struct ladder_step {
  i8 s[7];
  i8 gain;
};
// Steps run from the highest gain to the lowest, and the climbing loops in ath5210_rf_gain_check
// depend on that order. `steps` is the count of filled entries, which may be less than the array
// holds.
struct ladder {
  u8 default_step;
  u8 steps;
  ladder_step step[9];
};
// The default step is the entry whose gain is 0, here index 4 and in l2 index 1.
// ath5210_rf_gain_defaults spells out the same two numbers, so a reordered ladder needs a change
// there too.
constexpr ladder l1 = {4, 9, {{{4, 1, 1, 1, 0, 0, 0}, 6}, {{4, 0, 1, 1, 0, 0, 0}, 4},
                              {{3, 1, 1, 1, 0, 0, 0}, 3}, {{4, 0, 0, 1, 0, 0, 0}, 1},
                              {{4, 1, 1, 0, 0, 0, 0}, 0}, {{4, 0, 1, 0, 0, 0, 0}, -2},
                              {{3, 1, 1, 0, 0, 0, 0}, -3}, {{4, 0, 0, 0, 0, 0, 0}, -4},
                              {{2, 1, 1, 0, 0, 0, 0}, -6}}};
constexpr ladder l2 = {1, 8, {{{3, 0, 0, 0, 0, 0, 0}, 6}, {{2, 0, 0, 0, 0, 0, 0}, 0},
                              {{1, 0, 0, 0, 0, 0, 0}, -3}, {{0, 0, 0, 0, 0, 0, 0}, -6},
                              {{0, 1, 1, 0, 0, 0, 0}, -8}, {{0, 1, 1, 0, 1, 1, 0}, -10},
                              {{0, 1, 0, 1, 1, 1, 0}, -13}, {{0, 1, 0, 1, 1, 0, 1}, -16}}};

struct radio_fields {
  const ath5210_rf_field_desc* table;
  u32 count;
};

// An unknown kind yields a null table with a count of 0, which ath5210_rf_banks turns into an
// error before it touches the buffer.
radio_fields fields_of(const ath5210_chip* chip) {
  switch (chip->radio_kind) {
    case 1: return {f1, array_size(f1)};
    case 2:
      if (chip->radio_rev > 0x34) return {f2b, array_size(f2b)};
      return {f2a, array_size(f2a)};
    case 3: return {f3, array_size(f3)};
    case 4: return {f4, array_size(f4)};
    case 5: return {f5, array_size(f5)};
    case 6:
    case 7: return {f6, array_size(f6)};
    default: return {nullptr, 0};
  }
}

// Just kinds 1 and 2 have a ladder, so callers must be ready for null.
const ladder* ladder_of(const ath5210_chip* chip) {
  return chip->radio_kind == 1 ? &l1 : chip->radio_kind == 2 ? &l2 : nullptr;
}

// The radio data set for the chip: kind 2 has one per radio revision
// range, kind 7 one per silicon revision range; the slot says which.
const ath5210_radio_data* data_of(const ath5210_chip* chip) {
  if (chip->radio_kind < 1 || chip->radio_kind > 7 || !ath5210_radio_tables) return nullptr;
  const ath5210_radio_data* d = &ath5210_radio_tables[chip->radio_kind];
  // Without an alternate set, the older revisions fall through to the main one.
  if (chip->radio_kind == 2 && chip->radio_rev <= 0x34 && d->alternate) return d->alternate;
  if (chip->radio_kind == 7 && chip->silicon_rev <= 0xef && d->alternate) return d->alternate;
  return d;
}

// Changes the buffered rows only; the chip sees the value once ath5210_rf_banks writes the rows
// out. The result is 1 when the field was placed and 0 when it was not.
u32 set(ath5210_chip* chip, const ath5210_rf_field_desc* table, u32 value, u32 id) {
  return ath5210_rf_field(chip, table, value, id, true);
}
// Reads the buffered copy, not the chip. An absent field and a field holding zero both give 0.
u32 get(ath5210_chip* chip, const ath5210_rf_field_desc* table, u32 id) {
  return ath5210_rf_field(chip, table, 0, id, false);
}

void missing(const char* what, u32 kind) {
  printf("ath5210: no %s for radio kind %d built in\n", what, static_cast<int>(kind));
}

}  // namespace

// `count` is written on every call and so must not be null.
const ath5210_rf_field_desc* ath5210_rf_fields_of(const ath5210_chip* chip, u32* count) {
  radio_fields f = fields_of(chip);
  *count = f.count;
  return f.table;
}

// Bits at or above `width` are dropped. With width 3, the value 6 (110) becomes 3 (011).
u32 ath5210_bit_reverse(u32 value, u32 width) {
  u32 out = 0;
  for (u32 i = 0; i < width; i++) out |= ((value >> i) & 1u) << (width - 1 - i);
  return out;
}

// Fields can straddle rows, so the value is moved in pieces of at most eight bits, one row at a
// time, within the byte that `lane` selects in each 32-bit word. The same walk serves reading and
// writing.
u32 ath5210_rf_field(ath5210_chip* chip, const ath5210_rf_field_desc* table, u32 value, u32 id,
                     bool set_field) {
  const ath5210_rf_field_desc* f = nullptr;
  // The scan is bounded by chip->rf_fields, not by the table itself, so that count must belong to
  // the table passed in. ath5210_rf_gain_check swaps it around its reads for this reason.
  for (u32 i = 0; table && i < chip->rf_fields; i++)
    if (table[i].id == id) {
      f = &table[i];
      break;
    }
  // Positions count from 1, so 0 is refused before the subtraction below could wrap. A lane above
  // 3 would lie outside the 32-bit word.
  if (!f || !chip->rf_buffer || f->width > 32 || f->lane > 3 || f->bank > 7 ||
      f->position + f->width > 319 || f->position == 0)
    return 0;
  // Position 119 with width 3 gives row 14 of the bank and bit 6: the first pass takes bits 6 and
  // 7, the second takes bit 0 of row 15.
  u32 index = chip->rf_bank_first[f->bank] + (f->position - 1u) / 8;
  u32 b = (f->position - 1u) % 8;
  // Values are stored with their most significant bit first, hence the reversal here and its
  // undoing on a read.
  u32 data = set_field ? ath5210_bit_reverse(value, f->width) : 0;
  u32 remaining = f->width, collected = 0, got = 0;
  u32 lane = 8u * f->lane;
  while (remaining > 0) {
    if (index >= chip->rf_rows) return 0;  // a field past the bank's rows
    u32 top = b + remaining < 8 ? b + remaining : 8;
    // Sets bits b up to top - 1. For b = 6 and top = 8 this is 0xff ^ 0x3f = 0xc0, which lane 3
    // moves to 0xc0000000.
    u32 mask = (((1u << top) - 1) ^ ((1u << b) - 1)) << lane;
    u32& word = chip->rf_buffer[index];
    u32 taken = top - b;
    if (set_field) {
      word = (word & ~mask) | ((data << b << lane) & mask);
      // Drops the bits just placed when the piece reached the end of the byte. A shorter piece is
      // always the last one, so the larger shift does no harm there.
      data >>= 8 - b;
    } else {
      // Each piece lands above the bits gathered from earlier rows.
      got |= ((word & mask) >> lane >> b) << collected;
      collected += taken;
    }
    index++;
    remaining -= taken;
    b = 0;
  }
  return set_field ? 1 : ath5210_bit_reverse(got, f->width);
}

int ath5210_rf_gain_defaults(ath5210_chip* chip) {
  ath5210_gain_ladder& g = chip->gain;
  switch (chip->radio_kind) {
    case 1: g.step = 4, g.low = 20, g.high = 35; break;
    case 2: g.step = 1, g.low = 20, g.high = 85; break;
    default: return ath5210_err::inval;
  }
  // In state 1 ath5210_rf_gain_check returns at once, without reading the measurement.
  g.state = 1;
  return 0;
}

// `band` is 0 or 1 and picks the value column. The table must hold 64 entries, as the loop has no
// other bound.
int ath5210_rf_gain_table(ath5210_chip* chip, u32 band) {
  if (chip->radio_kind < 1 || chip->radio_kind > 7 || band > 1) return ath5210_err::inval;
  const ath5210_radio_data* d = data_of(chip);
  if (!d || !d->gain) {
    missing("RF gain table", chip->radio_kind);
    return ath5210_err::notsup;
  }
  for (u32 i = 0; i < 64; i++) {
    // Pauses between writes, not before the first.
    if (i) efi_delay_us(1);
    chip->regs.write32(d->gain[i].reg, d->gain[i].value[band]);
  }
  return 0;
}

// Rebuilds the rows in memory from the vendor data, patches in the EEPROM and ladder values, and
// writes the result to the chip last. The buffer stays allocated afterwards because the gain check
// reads fields back from it.
int ath5210_rf_banks(ath5210_chip* chip, u16 freq, u16 hw, u32 column) {
  radio_fields fields = fields_of(chip);
  if (!fields.table) return ath5210_err::inval;
  const ath5210_radio_data* d = data_of(chip);
  if (!d || !d->banks || !d->bank_rows) {
    missing("RF bank rows", chip->radio_kind);
    return ath5210_err::notsup;
  }
  if (column > 4) return ath5210_err::inval;
  // The buffer is reused from call to call and replaced only when the data set has another number
  // of rows.
  if (chip->rf_buffer && chip->rf_rows != d->bank_rows) {
    free(chip->rf_buffer);
    chip->rf_buffer = nullptr;
  }
  // Both limits must be in place before the first `set`, which checks ids and rows against them.
  chip->rf_fields = fields.count;
  chip->rf_rows = d->bank_rows;
  if (!chip->rf_buffer) {
    chip->rf_buffer = static_cast<u32*>(malloc_zeroed(d->bank_rows * sizeof(u32)));
    if (!chip->rf_buffer) return ath5210_err::nomem;
  }
  u32 seen = 0;
  for (u32 i = 0; i < d->bank_rows; i++) {
    const ath5210_rf_bank_row& row = d->banks[i];
    if (row.bank > 7) return ath5210_err::inval;
    // Each row starts again from the vendor value, so no field of the previous channel survives.
    chip->rf_buffer[i] = row.value[column];
    // Notes the first row of each bank. Fields are found by their distance from it, so the rows of
    // a bank must lie next to each other, and its first index must fit in a byte.
    if (!(seen & (1u << row.bank))) {
      seen |= 1u << row.bank;
      chip->rf_bank_first[row.bank] = static_cast<u8>(i);
    }
  }

  ath5210_eeprom* e = &chip->eeprom;
  const ath5210_rf_field_desc* t = fields.table;
  u32 m = 0;
  if (hw & ath5210_chan::ghz2) {
    m = (hw & ath5210_chan::cck) ? ath5210_mode_b : ath5210_mode_g;
    // Kinds 3 and above take the second 2 GHz value, kinds 1 and 2 the first.
    u32 k = chip->radio_kind >= 3 ? 1 : 0;
    set(chip, t, e->rf_val_a[m][k], 0);
    set(chip, t, e->rf_val_b[m][k], 2);
  } else if (hw & ath5210_chan::ghz5) {
    // Picks one of four EEPROM values by frequency: 5180 uses index 0, 5260 index 1, 5500 index 2
    // and 5745 index 3. Anything at or below 4000 is refused.
    u32 i = 0;
    if (freq > 5724) i = 3;
    else if (freq > 5499) i = 2;
    else if (freq > 5259) i = 1;
    else if (freq > 4000) i = 0;
    else return ath5210_err::inval;
    set(chip, t, e->rf_val_a[0][i], 1);
    set(chip, t, e->rf_val_b[0][i], 3);
    m = ath5210_mode_a;
  }

  const ladder* l = ladder_of(chip);
  // A step past the ladder's end falls back to entry 0. The pointer is null for kinds without a
  // ladder, and only the branches for kinds 1 and 2 follow it.
  const ladder_step* step = l ? &l->step[chip->gain.step < l->steps ? chip->gain.step : 0] : nullptr;
  bool ofdm = hw & ath5210_chan::ofdm;
  if (chip->radio_kind == 1) {
    if (ofdm) {
      u32 r = chip->generation == 0 ? reg::gen0_ofdm_gain : reg::ofdm_gain;
      u32 s0 = static_cast<u32>(step->s[0]) & 7;
      // Replaces bits 3 to 5 and keeps the rest of the register; a step value of 4 becomes 0x20.
      chip->regs.write32(r, (chip->regs.read32(r) & ~(7u << 3)) | s0 << 3);
      set(chip, t, static_cast<u32>(step->s[1]), 20);
      set(chip, t, static_cast<u32>(step->s[2]), 19);
      set(chip, t, static_cast<u32>(step->s[3]), 32);
      // The step is now in place, so the gain check has nothing to do until the state is changed
      // again.
      chip->gain.state = 1;
    }
    set(chip, t, e->rf_flag[m] == 0 ? 1 : 0, 6);
    set(chip, t, e->curve_mask[m], 8);
    set(chip, t, e->rf_val_c[m], 30);
    set(chip, t, e->rf_flag[m], 31);
  } else if (chip->radio_kind == 2) {
    if (ofdm) {
      set(chip, t, static_cast<u32>(step->s[0]), 38);
      // Listed in descending order so that s[1] goes to field 26 and s[6] to field 21.
      static constexpr u32 ids[6] = {26, 25, 24, 23, 22, 21};
      for (u32 i = 0; i < 6; i++) set(chip, t, static_cast<u32>(step->s[i + 1]), ids[i]);
      chip->gain.state = 1;
    }
    set(chip, t, e->rf_flag[m], 7);
    if (chip->radio_rev > 0x34) {
      set(chip, t, e->curve_mask[m], 9);
      set(chip, t, e->curve_mask[m], 10);
      static constexpr u32 twos[4] = {11, 12, 13, 14};
      static constexpr u32 ones[4] = {15, 16, 17, 28};
      for (u32 id : twos) set(chip, t, 2, id);
      if (chip->phy_rev > 0x41) {
        for (u32 id : ones) set(chip, t, 1, id);
        set(chip, t, 1, 27);
      }
    } else {
      set(chip, t, e->curve_mask[m], 8);
    }
    set(chip, t, e->rf_val_c[m], 30);
  } else if (chip->radio_kind == 4 && (hw & ath5210_chan::ghz2)) {
    set(chip, t, 1, 29);
    if (chip->silicon_rev >= 0x90 && chip->silicon_rev <= 0xa3) set(chip, t, 3, 18);
  }

  // This runs after all the patches, so the chip never receives a half-prepared row.
  for (u32 i = 0; i < d->bank_rows; i++) {
    if (i % 64) efi_delay_us(1);
    chip->regs.write32(d->banks[i].reg, chip->rf_buffer[i]);
  }
  return 0;
}

// Returns the state it leaves behind. State 0 means off, 1 means nothing to do, and 3 means a step
// has been chosen for ath5210_rf_banks to apply; any other nonzero state evaluates a measurement.
int ath5210_rf_gain_check(ath5210_chip* chip) {
  ath5210_gain_ladder& g = chip->gain;
  if (!chip->rf_buffer || g.state == 0) return 0;
  if (g.state == 1 || g.state == 3) return g.state;
  u32 measure = chip->regs.read32(reg::gain_measure);
  // While bit 15 is set there is no result to use. The stored state is left alone, so a later call
  // tries again.
  if (measure & (1u << 15)) return 2;
  u32 gain = (measure >> 25) & 0x7f;
  if (((measure >> 23) & 3) == 2) gain += chip->radio_rev > 0x34 ? chip->eeprom.cck_offset : 5;

  // The lookups below need the field count of the table they name, so the current count is kept
  // and put back after each.
  u32 saved_fields = chip->rf_fields;
  if (chip->radio_rev > 0x34) {
    if (chip->radio_kind == 2 && chip->radio_rev != 0x35) {
      chip->rf_fields = array_size(f2b);
      g.correction = 0;
      if (get(chip, f2b, 37) == 1) {
        u32 v = get(chip, f2b, 39);
        // The correction depends on the first value of the current step. With v = 7 it is 7 for a
        // value of 1, 4 for 2 and 14 for 3.
        switch (l2.step[g.step < l2.steps ? g.step : 0].s[0]) {
          case 1: g.correction = static_cast<u8>(v); break;
          case 2: g.correction = static_cast<u8>(2 * v - 10); break;
          case 3: g.correction = static_cast<u8>(2 * v); break;
          default: break;
        }
      }
      chip->rf_fields = saved_fields;
    }
    // Stops at 0, as the unsigned subtraction would otherwise wrap to a huge gain.
    gain = g.correction > gain ? 0 : gain - g.correction;
  }
  g.measured = static_cast<u8>(gain);

  bool valid = false;
  if (chip->radio_kind == 1) {
    chip->rf_fields = array_size(f1);
    u32 v = get(chip, f1, 33);
    chip->rf_fields = saved_fields;
    // Field 33 is six bits wide, so 63 is its largest value. It selects the narrow window from 20
    // to 35; other values accept readings up to v + 4 or from 64 to 114, so v = 40 accepts up to
    // 44.
    if (v == 63) {
      valid = gain <= 50;
      g.high = 35;
      g.low = 20;
    } else {
      valid = gain <= v + 4 || (gain >= 64 && gain <= 114);
      g.high = 119;
      g.low = 0;
    }
  } else {
    chip->rf_fields = array_size(f2a);
    // Field 37 has the same place in both kind 2 tables, so f2a serves the later revisions here as
    // well.
    bool wide = get(chip, f2a, 37) == 1;
    chip->rf_fields = saved_fields;
    if (wide) {
      valid = gain <= 83;
    } else {
      g.high = 55;
      valid = gain <= 107;
    }
  }
  // The limits themselves count as outside the window: a reading equal to `low` or `high` still
  // moves the step.
  if (!valid || (g.low < gain && gain < g.high)) {
    g.state = 1;
    return g.state;
  }
  const ladder* l = ladder_of(chip);
  if (!l) {
    g.state = 1;
    return g.state;
  }
  u32 last = l->steps - 1u;
  if (g.step > last) g.step = static_cast<u8>(last);
  // Signed, because the predicted reading can fall below zero.
  i32 target = static_cast<i32>(gain);
  if (gain >= g.high) {
    if (g.step != 0) {
      // Moving to a step of higher gain lowers the predicted reading. For kind 1 at step 4 with a
      // reading of 40 and a limit of 35, step 3 predicts 38 and step 2 predicts 34, where the loop
      // stops.
      do {
        i32 old_gain = l->step[g.step].gain;
        g.step--;
        target += 2 * (old_gain - l->step[g.step].gain);
      } while (target >= g.high && g.step > 0);
    }
  } else if (g.step != last) {
    // The opposite direction: a reading of 18 with a lower limit of 20 goes from step 4 to 5,
    // which adds 4 and predicts 22.
    do {
      i32 old_gain = l->step[g.step].gain;
      g.step++;
      target += 2 * (old_gain - l->step[g.step].gain);
    } while (target <= g.low && g.step < last);
  }
  g.target = static_cast<u8>(target < 0 ? 0 : target > 255 ? 255 : target);
  // Reached even when the step was already at the end of the ladder and could not move.
  g.state = 3;
  return g.state;
}

}  // namespace vesk
