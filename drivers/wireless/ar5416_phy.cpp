// AR5416-family PHY operations of the chips before the AR9300: the
// RF-bank radios of the AR5416 and AR9160 (synthesiser, RF banks), the
// baseband set-up around them (initial values, channel mode, activation,
// delta slope, spur mitigation, chain masks) and the noise-immunity
// commands and noise-floor read. The AR9280 generation starts from these
// and replaces a few (ar9280_phy.cpp).
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

namespace {

namespace reg {
// The addresses are register offsets from the chip's base. Those used with a mask elsewhere in the
// code pack several fields into one register, so such a register must be updated by
// read-modify-write.
constexpr u32 phy_base = 0x9800;
constexpr u32 phy_turbo = 0x9804;
constexpr u32 phy_active = 0x981c;
constexpr u32 phy_adc_ctl = 0x9830;
constexpr u32 phy_sfcorr_low = 0x9858;
constexpr u32 phy_desired_sz = 0x9850;
constexpr u32 phy_agc_ctl1 = 0x985c;
constexpr u32 phy_sfcorr = 0x9868;
constexpr u32 phy_sfcorr_low2 = 0x986c;
constexpr u32 phy_timing_ctrl4 = 0x9920;
constexpr u32 phy_timing5 = 0x9924;
constexpr u32 phy_timing11 = 0x99a0;
constexpr u32 phy_sfcorr_ext = 0x99c0;
constexpr u32 phy_spur_reg = 0x994c;
constexpr u32 phy_rx_delay = 0x9914;
constexpr u32 phy_rfbus_req = 0x997c;
constexpr u32 phy_rfbus_grant = 0x9c20;
constexpr u32 phy_synth_control = 0x98dc;
constexpr u32 phy_timing3 = 0x9814;
constexpr u32 phy_half_gi = 0x99d0;
constexpr u32 phy_ccu = 0x99ec;
constexpr u32 phy_rx_chainmask = 0x99a4;
constexpr u32 phy_cal_chainmask = 0xa39c;
constexpr u32 phy_ccktrig = 0xa208;
constexpr u32 phy_mode = 0xa200;
constexpr u32 phy_ccck_tx = 0xa204;
constexpr u32 phy_analog_swap = 0xa268;
constexpr u32 phy_tx_pwrctrl = 0xa22c;
constexpr u32 phy_spectral_1 = 0x9954;
constexpr u32 phy_spectral_2 = 0x9958;
constexpr u32 phy_radar_ext = 0x9940;
constexpr u32 tx_chainmask = 0x832c;
constexpr u32 pcu_8048 = 0x8048;
constexpr u32 pcu_8344 = 0x8344;
constexpr u32 gtt = 0x0064;
constexpr u32 cst = 0x006c;
constexpr u32 analog_top = 0x7894;
constexpr u32 analog_first = 0x7800;
constexpr u32 analog_end = 0x78a0;
}  // namespace reg

// Bits of the synthesiser word of the RF-bank radios.
constexpr u32 synth_fixed = 0x21;

// EEPROM parameters read here.
enum : u32 {
  param_ob_5 = 10,
  param_db_5 = 11,
  param_ob_2 = 12,
  param_db_2 = 13,
  param_minor = 14,
  param_tx_gain_9271 = 20,
};

// Command 0x04: the weak-signal thresholds with detection off and on.
struct weak_signal_values {
  u32 m1, m2, m1_low, m2_low, m2_count, m2_count_low;
};
// With detection off, each threshold is the largest its field holds: 127 fills the seven-bit
// fields, 31 the five-bit one and 63 the six-bit one. A larger value would not fit the masks in
// weak_signal_write.
constexpr weak_signal_values weak_off = {127, 127, 127, 127, 31, 63};
constexpr weak_signal_values weak_on = {50, 40, 77, 64, 16, 48};
// Command 0x08: the CCK weak-signal threshold, low and high.
constexpr u32 cck_weak_values[2] = {8, 6};
constexpr u32 firstep_values[3] = {0, 4, 8};
constexpr u32 spur_immunity_levels = 8;

bool is_2ghz(const ar5416_channel* chan) { return chan->flags & ar5416_chan_2ghz; }
bool is_5ghz(const ar5416_channel* chan) { return chan->flags & ar5416_chan_5ghz; }
// The width is tested in the mode word and not in the flags, so a channel counts as HT40 only when
// its mode carries one of the two HT40 bits.
bool is_ht40(const ar5416_channel* chan) { return chan->mode & (ar5416_chan_ht40plus | ar5416_chan_ht40minus); }
bool is_ar5416(const ar5416_hw* hw) {
  return hw->mac_version == ar5416_mac_5416 || hw->mac_version == ar5416_mac_5418;
}

u32 synth_centre(ar5416_hw* hw, const ar5416_channel* chan) {
  u16 f[3];
  ar5416_centre_freqs(hw, chan, f);
  return f[0];
}

// A chip whose EEPROM layout offers no parameter hook reads as 0 for every id, so callers must
// pick conditions for which 0 means "leave the default".
u32 param(ar5416_hw* hw, u32 id) {
  return hw->eeprom_ops && hw->eeprom_ops->eeprom_param ? hw->eeprom_ops->eeprom_param(hw, id) : 0;
}

// The RF bank buffers: one word per row of each bank's array.
enum : u32 { bank_0, bank_1, bank_2, bank_3, bank_6, bank_6_tpc, bank_7, bank_count };
// Indexed by the bank enum above, so both lists must keep the same order; a swap would load one
// bank's buffer from another bank's table.
constexpr ar5416_ini_slot bank_slots[bank_count] = {ar5416_ini_bank0, ar5416_ini_bank1, ar5416_ini_bank2,
                                                    ar5416_ini_bank3, ar5416_ini_bank6, ar5416_ini_bank6_tpc,
                                                    ar5416_ini_bank7};
// The buffers belong to this record and are released by ar5416_phy_rf_free_banks. A null data
// pointer marks a bank with no table; load, field and write all skip it, and words then stays 0.
struct rf_banks {
  u32* data[bank_count];
  u32 words[bank_count];
};

rf_banks* banks_of(ar5416_hw* hw) { return static_cast<rf_banks*>(hw->rf_banks); }

// This overwrites the whole buffer from one column of the table, so any field patched into the
// bank earlier is lost. Load first, patch with bank_field, then write.
void bank_load(ar5416_hw* hw, rf_banks* b, u32 bank, u32 column) {
  const ar5416_ini_array& a = hw->ini[bank_slots[bank]];
  if (!b->data[bank] || column >= a.columns) return;
  for (u32 r = 0; r < b->words[bank]; ++r) b->data[bank][r] = a.cells[r * a.columns + column];
}

// Each register of the bank's array gets the buffer word of its row.
void bank_write(ar5416_hw* hw, rf_banks* b, u32 bank) {
  // The table is used only for its register addresses in column 0; the values come from the
  // buffer. A buffer exists only if the table had cells when it was allocated, so the null test on
  // the buffer covers both.
  const ar5416_ini_array& a = hw->ini[bank_slots[bank]];
  if (!b->data[bank]) return;
  burst_begin(hw);
  for (u32 r = 0; r < b->words[bank]; ++r) wr(hw, a.cells[r * a.columns], b->data[bank][r]);
  burst_end(hw);
}

// A 3-bit field into a bank, when the bank's data reaches that far.
void bank_field(rf_banks* b, u32 bank, u32 value, u32 first_bit, u32 lane) {
  // The field covers bits first_bit - 1 to first_bit + 1, so the last word touched is (first_bit +
  // 1) / 8. For first_bit 181 that is word 22, and the bank needs at least 23 rows.
  if (b->data[bank] && (first_bit + 1) / 8 < b->words[bank]) ar5416_rf_bank_field(b->data[bank], value, first_bit, lane);
}

// One column of an initial-value array as ar5416_ini_write_column writes
// it, with the rules of the analog registers: the fix-up of 0x7894 and a
// pause after each write while the chip's analog block needs it. `zero_row`
// names a row whose value is written as 0 (none: past the last row).
void write_analog(ar5416_hw* hw, const ar5416_ini_array& a, u32 column, u32* counter, u32 zero_row = ~0u) {
  // Column 0 holds the addresses, so callers pass 1 or more. A table that is absent or too narrow
  // is skipped silently, which lets one sequence serve chips with different tables.
  if (!a.cells || column >= a.columns) return;
  burst_begin(hw);
  for (u32 r = 0; r < a.rows; ++r) {
    const u32* row = a.cells + r * a.columns;
    const u32 target = row[0];
    u32 value = r == zero_row ? 0 : row[column];
    if (target == reg::analog_top && hw->analog_top_fix) value &= ~(1u << 22);
    wr(hw, target, value);
    if (target >= reg::analog_first && target < reg::analog_end && hw->analog_pause) efi_delay_us(100);
    // The counter belongs to the caller and runs on across tables, so the short pause comes after
    // every 64th write of the whole sequence rather than of each table.
    if (++*counter % 64 == 0) efi_delay_us(1);
  }
  burst_end(hw);
}

// Turns the 14-bit delay field into microseconds, by a different scale for mode b. A field of 1000
// gives 100 in general and 4000 / 22 = 181 in mode b. A null channel takes the general scale.
u32 activation_delay(ar5416_hw* hw, u32 delay_reg, const ar5416_channel* chan) {
  const u32 t = rd(hw, delay_reg) & 0x3fff;
  return chan && chan->mode == ar5416_mode_b ? 4 * t / 22 : t / 10;
}

// Truncates to the mask's width, so a negative value is stored in two's complement: -55 with mask
// 0x0ff00000 becomes 0xc9 << 20. The mask must not be 0, as the count of trailing zeros is
// undefined for it.
u32 pack_field(i32 value, u32 mask) {
  const u32 shift = static_cast<u32>(__builtin_ctz(mask));
  return (static_cast<u32>(value) << shift) & mask;
}

// Counts a setting's move up or down.
void count_move(u32 from, u32 to, u32* up, u32* down) {
  if (to > from) ++*up;
  if (to < from) ++*down;
}

// The first four thresholds go to the primary registers and again to the extension register, so
// the two stay equal. The enable bit is written last, when the thresholds for the new state are
// already in place.
void weak_signal_write(ar5416_hw* hw, const weak_signal_values& v, bool on) {
  ar5416_field_write(hw, reg::phy_sfcorr_low2, 0x001fc000, v.m1);
  ar5416_field_write(hw, reg::phy_sfcorr_low2, 0x0fe00000, v.m2);
  ar5416_field_write(hw, reg::phy_sfcorr, 0x00fe0000, v.m1_low);
  ar5416_field_write(hw, reg::phy_sfcorr, 0x7f000000, v.m2_low);
  ar5416_field_write(hw, reg::phy_sfcorr, 0x0000001f, v.m2_count);
  ar5416_field_write(hw, reg::phy_sfcorr_low2, 0x00003f00, v.m2_count_low);
  ar5416_field_write(hw, reg::phy_sfcorr_ext, 0x001fc000, v.m1);
  ar5416_field_write(hw, reg::phy_sfcorr_ext, 0x0fe00000, v.m2);
  ar5416_field_write(hw, reg::phy_sfcorr_ext, 0x0000007f, v.m1_low);
  ar5416_field_write(hw, reg::phy_sfcorr_ext, 0x00003f80, v.m2_low);
  ar5416_field_write(hw, reg::phy_sfcorr_low2, 1, on ? 1 : 0);
}

// Spur mitigation with no spur near the channel leaves every register alone.
i32 spur_offset(ar5416_hw* hw, ar5416_channel* chan, bool* found) {
  *found = false;
  // The result is the spur's distance from the channel in tenths of a megahertz. A spur exactly on
  // the channel gives 0, which is why a separate flag, and not the return value, says whether one
  // was found.
  if (!hw->eeprom_ops || !hw->eeprom_ops->spur_channel) return 0;
  for (u32 i = 0; i < 5; ++i) {
    const u16 s = hw->eeprom_ops->spur_channel(hw, i, is_2ghz(chan));
    // 0x8000 ends the list early; the entries after it are not read.
    if (s == 0x8000) break;
    const i32 b = static_cast<i32>(s) - 10 * static_cast<i32>(chan->frequency);
    // Only the first spur within 9.4 MHz counts. With s = 24405 and a channel at 2437, b = 24405 -
    // 24370 = 35, which is inside the window.
    if (b >= -94 && b <= 94) {
      *found = true;
      return b;
    }
  }
  return 0;
}

}  // namespace

// Expects a field already cut to nine bits. Bit 8 is the sign: 0x1a6 is 422, and 422 - 512 = -90.
i16 ar5416_nf_sign_extend(u32 field) {
  return static_cast<i16>(field & 0x100 ? static_cast<i32>(field) - 0x200 : static_cast<i32>(field));
}

// Column 0 of a mode table holds the register addresses, so 0 can serve as "no such mode".
// ar5416_phy_write_ini relies on columns 1 and 2 being the 5 GHz ones and 3 and 4 the 2.4 GHz
// ones.
u32 ar5416_modes_column(u32 mode) {
  switch (mode) {
    case 0x10100:
    case ar5416_mode_a: return 1;
    case 0x20100:
    case 0x40100: return 2;
    case 0x20080:
    case 0x40080: return 3;
    case ar5416_mode_g:
    case ar5416_mode_b:
    case 0x10080: return 4;
    default: return 0;
  }
}

// A bank is a string of bits, eight per word, and lane selects which byte of the words carries it.
// The value goes in most significant bit first. There is no bounds check here; bank_field makes
// one. first_bit must be at least 1 and lane at most 3.
void ar5416_rf_bank_field(u32* bank, u32 value, u32 first_bit, u32 lane) {
  const u32 v = ar5416_bit_reverse(value, 3);
  for (u32 k = 0; k < 3; ++k) {
    // Word and bit are worked out for each bit because a field may cross a row. With first_bit 200
    // the bits are 199, 200 and 201: bit 7 of word 24, then bits 0 and 1 of word 25.
    const u32 b = first_bit - 1 + k;
    const u32 bit = 1u << (b % 8 + 8 * lane);
    if (v >> k & 1)
      bank[b / 8] |= bit;
    else
      bank[b / 8] &= ~bit;
  }
}

namespace {

// ---- Synthesiser ----

int ar5416_phy_rf_set_channel(ar5416_hw* hw, ar5416_channel* chan) {
  // The work is done on the synthesiser centre, which need not equal the channel's nominal
  // frequency. Every rejected frequency returns before the first register write, so a failure
  // leaves the radio and hw->current as they were.
  const u32 c = synth_centre(hw, chan);
  u32 chansel, refsel = 0, band_flag = 0;
  if (c <= 4799) {
    u32 k;
    // Below the first raster no step reaches the frequency.
    if (c < 2192) {
      return ar5416_err_inval;
    } else if ((c - 2192) % 5 == 0) {
      // 2412 lies on this raster: k = 220 / 5 = 44, 4 * k = 176 = 0xb0, reversed to 0x0d, and the
      // final word is 0xd21.
      k = (c - 2192) / 5;
    } else if (c >= 2224 && (c - 2224) % 5 == 0) {
      // The second raster is offset by 2 MHz from the first and catches what that one misses. 2484
      // gives k = 260 / 5 = 52, 208 reversed is 0x0b, and with the band flag the word is 0xb23.
      k = (c - 2224) / 5;
      band_flag = 1;
    } else {
      return ar5416_err_inval;
    }
    chansel = ar5416_bit_reverse(4 * k, 8);
    // Only 2484 MHz, channel 14, needs this bit. It is cleared on every other 2.4 GHz channel so
    // that it does not outlast a move away from 2484.
    if (c == 2484)
      set_bits(hw, reg::phy_ccck_tx, 1u << 4);
    else
      clear_bits(hw, reg::phy_ccck_tx, 1u << 4);
  } else if (c % 20 == 0 && c >= 5120) {
    // The tests run from the coarsest step to the finest, since a multiple of 20 also passes the
    // later ones. 5180 gives 4 * 380 / 20 = 76 = 0x4c, reversed to 0x32, with refsel 2, so the
    // word is 0x3229. Multiples of 20 below 5120 use the 10 MHz step.
    chansel = ar5416_bit_reverse(4 * (c - 4800) / 20, 8);
    refsel = ar5416_bit_reverse(1, 2);
  } else if (c % 10 == 0) {
    chansel = ar5416_bit_reverse(2 * (c - 4800) / 10, 8);
    refsel = ar5416_bit_reverse(hw->mac_version > 0x3f ? 2 : 1, 2);
  } else if (c % 5 == 0) {
    chansel = ar5416_bit_reverse((c - 4800) / 5, 8);
    refsel = ar5416_bit_reverse(1, 2);
  } else {
    return ar5416_err_inval;
  }

  // The AR5416's synthesiser takes a band-edge setting of its own from
  // bank 6, on 2.4 GHz only.
  if (is_ar5416(hw) && c < 3000 && hw->rf_banks) {
    // bank_field reverses the value again, so reversing i here puts it in plain bit order. 2412
    // gives i = 1, which sets bit 28 of word 22 and clears bits 29 and 30.
    const u32 i = c <= 2411 ? 0 : c <= 2421 ? 1 : 2;
    rf_banks* b = banks_of(hw);
    // Bank 6 as the RF-bank write left it (the power-control form), so
    // the rest of the bank keeps what the channel's column gave it.
    bank_field(b, bank_6_tpc, ar5416_bit_reverse(i, 3), 181, 3);
    bank_write(hw, b, bank_6_tpc);
  }

  // The fields do not overlap: chansel fills bits 8 to 15, refsel bits 2 and 3, and the band flag
  // bit 1. hw->current moves only after this write, so it names the channel last tuned.
  wr(hw, reg::phy_synth_control, chansel << 8 | refsel << 2 | band_flag << 1 | synth_fixed);
  hw->current = chan;
  return 0;
}

// ---- RF banks ----

int ar5416_phy_rf_alloc_banks(ar5416_hw* hw) {
  // Bank 6 in its plain form is optional: the radio takes the power-control form.
  for (u32 bank = 0; bank < bank_count; ++bank) {
    // All tables are checked before anything is allocated, so the unsupported case has nothing to
    // release.
    if (bank == bank_6 || hw->ini[bank_slots[bank]].cells) continue;
    printf("ar5416: no RF bank arrays for the %s; Operation not supported\n", ar5416_chip_name(hw->mac_version));
    return ar5416_err_notsup;
  }
  auto* b = static_cast<rf_banks*>(malloc_zeroed(sizeof(rf_banks)));
  if (!b) return ar5416_err_nomem;
  // The record is attached before its buffers are filled in. If a later allocation fails,
  // ar5416_phy_rf_free_banks can still find it and release the part already built.
  hw->rf_banks = b;
  for (u32 bank = 0; bank < bank_count; ++bank) {
    const ar5416_ini_array& a = hw->ini[bank_slots[bank]];
    if (!a.cells || !a.rows) continue;
    b->data[bank] = static_cast<u32*>(malloc_zeroed(a.rows * sizeof(u32)));
    if (!b->data[bank]) return ar5416_err_nomem;
    // The length is set only once the buffer exists, so a non-zero length implies a usable buffer.
    b->words[bank] = a.rows;
  }
  return 0;
}

// Works on a partly built record, as absent banks hold null, and may be called twice because the
// pointer is cleared at the end.
void ar5416_phy_rf_free_banks(ar5416_hw* hw) {
  rf_banks* b = banks_of(hw);
  if (!b) return;
  for (u32* data : b->data) free(data);
  free(b);
  hw->rf_banks = nullptr;
}

bool ar5416_phy_rf_write_banks(ar5416_hw* hw, ar5416_channel* chan, u32 freq_column) {
  rf_banks* b = banks_of(hw);
  // Having no banks to write is success, not failure: ar5416_phy_write_ini turns false into an I/O
  // error.
  if (hw->mac_version > 0x7f || !b) return true;
  bank_load(hw, b, bank_0, 1);
  bank_load(hw, b, bank_1, 1);
  bank_load(hw, b, bank_2, 1);
  bank_load(hw, b, bank_3, freq_column);
  bank_load(hw, b, bank_6_tpc, freq_column);
  // Without an EEPROM parameter hook this reads 0, and the bank keeps the table's values. The
  // patches must come after bank 6 is loaded, or the load would erase them.
  if (param(hw, param_minor) > 1) {
    if (is_2ghz(chan)) {
      // The two 2.4 GHz fields sit side by side in word 24: first_bit 197 covers bits 4 to 6 of
      // that word and first_bit 194 bits 1 to 3.
      bank_field(b, bank_6_tpc, param(hw, param_ob_2), 197, 0);
      bank_field(b, bank_6_tpc, param(hw, param_db_2), 194, 0);
    } else {
      bank_field(b, bank_6_tpc, param(hw, param_ob_5), 203, 0);
      bank_field(b, bank_6_tpc, param(hw, param_db_5), 200, 0);
    }
  }
  bank_load(hw, b, bank_7, 1);
  // All buffers are ready before the first bank is sent. The plain bank 6 is left out, since its
  // power-control form is written in its place.
  constexpr u32 order[] = {bank_0, bank_1, bank_2, bank_3, bank_6_tpc, bank_7};
  for (u32 bank : order) bank_write(hw, b, bank);
  return true;
}

// ---- Initial values ----

int ar5416_phy_write_ini(ar5416_hw* hw, ar5416_channel* chan) {
  const u32 mac = hw->mac_version;
  // An unknown mode is refused here, before any register is touched. The frequency column has just
  // two choices: mode columns 1 and 2 give 1, and 3 and 4 give 2.
  const u32 modes_column = ar5416_modes_column(chan->mode);
  if (!modes_column) return ar5416_err_inval;
  const u32 freq_column = modes_column <= 2 ? 1 : 2;
  u32 counter = 0;

  wr(hw, reg::phy_base, 7);
  wr(hw, reg::phy_adc_ctl, 1);
  // The EEPROM hook runs before the converter table is sent, so whatever it changes in that table
  // takes effect in this same pass. The ADC control register is 1 only around the converter
  // writes.
  if (hw->eeprom_ops && hw->eeprom_ops->converter_values_adjust) hw->eeprom_ops->converter_values_adjust(hw, chan);
  // The first AR5416 parts must not have the 32nd converter row's value.
  const bool early_5416 = is_ar5416(hw) && hw->mac_rev <= 1;
  // Rows count from 0, so the 32nd is 31. On other chips the row number is ~0, which no table row
  // reaches.
  write_analog(hw, hw->ini[ar5416_ini_converter], 1, &counter, early_5416 ? 31 : ~0u);
  wr(hw, reg::phy_adc_ctl, 0);

  // Later tables and the single writes below win over earlier ones wherever they share a register,
  // so the order of this sequence is part of the result.
  write_analog(hw, hw->ini[ar5416_ini_modes], modes_column, &counter);
  if (mac == ar5416_mac_9280 || mac > 0x17f) ar5416_ini_write_column(hw, hw->ini[ar5416_ini_rx_gain], modes_column, &counter);
  if (mac == ar5416_mac_9280 || mac > 0xbf) ar5416_ini_write_column(hw, hw->ini[ar5416_ini_tx_gain], modes_column, &counter);
  if (mac == ar5416_mac_9271 && hw->mac_rev == 0)
    ar5416_ini_write_column(hw, hw->ini[ar5416_ini_9271_additional_modes], modes_column, &counter);
  write_analog(hw, hw->ini[ar5416_ini_common], 1, &counter);
  if (mac == ar5416_mac_9271) {
    const bool high = param(hw, param_tx_gain_9271) == 1;
    ar5416_ini_write_column(hw, hw->ini[high ? ar5416_ini_9271_tx_gain_high : ar5416_ini_9271_tx_gain_normal],
                            modes_column, &counter);
  }
  ar5416_ini_write_column(hw, hw->ini[ar5416_ini_bb_rfgain], freq_column, &counter);
  if (is_5ghz(chan) && (hw->caps & ar5416_cap_fast_clock))
    ar5416_ini_write_column(hw, hw->ini[ar5416_ini_additional_modes], modes_column, &counter);

  // From here on the code adjusts registers after the tables have been sent; done earlier, any of
  // these settings could be overwritten by a table.
  set_bits(hw, reg::pcu_8048, 1u << 5 | 1u << 25);
  if (mac > 0x7f) {
    u32 v = rd(hw, reg::pcu_8344);
    if (mac != ar5416_mac_9271) v &= ~(1u << 20);
    if (mac > 0x17f) v &= ~(1u << 25);
    wr(hw, reg::pcu_8344, v);
  }
  if ((is_ar5416(hw) && hw->mac_rev != 0) || mac == ar5416_mac_9160) wr(hw, reg::phy_tx_pwrctrl, 0x11);
  if (mac == ar5416_mac_9160) clear_bits(hw, reg::phy_ccu, 0x3ff0000);

  // Called through the ops table so that a chip which replaces this step gets its own form.
  if (hw->priv_ops.phy_set_channel_regs) hw->priv_ops.phy_set_channel_regs(hw, chan);
  burst_begin(hw);
  const u8 rx = hw->cur_rx_chainmask;
  // Other masks leave both registers as the tables set them. Mask 5, chains 0 and 2, also needs
  // the swap bit, which is set before the mask is written. The transmit side below sets the same
  // bit after its mask.
  if (rx == 1 || rx == 2 || rx == 3 || rx == 5 || rx == 7) {
    if (rx == 5) set_bits(hw, reg::phy_analog_swap, 1u << 6);
    wr(hw, reg::phy_rx_chainmask, rx);
    wr(hw, reg::phy_cal_chainmask, rx);
  }
  wr(hw, reg::tx_chainmask, hw->cur_tx_chainmask);
  if (hw->cur_tx_chainmask == 5) set_bits(hw, reg::phy_analog_swap, 1u << 6);
  burst_end(hw);

  if (hw->priv_ops.phy_tx_gain_init) hw->priv_ops.phy_tx_gain_init(hw);
  // Power is set only for a channel tied to an entry that supplies max_power. That value is passed
  // doubled, so 20 becomes 40, and the regulatory limit is capped at 63.
  if (hw->eeprom_ops && hw->eeprom_ops->tx_power_set && chan->chan) {
    const u16 limit = hw->regulatory.power_limit;
    hw->eeprom_ops->tx_power_set(hw, chan, ar5416_reg_class(&hw->regulatory, chan), 0,
                                 static_cast<u8>(2 * chan->chan->max_power), static_cast<u8>(limit < 63 ? limit : 63),
                                 false);
  }
  if (hw->priv_ops.phy_rf_write_banks && !hw->priv_ops.phy_rf_write_banks(hw, chan, freq_column)) return ar5416_err_io;
  return 0;
}

// ---- Channel registers, activation, RF mode ----

void ar5416_phy_set_channel_regs(ar5416_hw* hw, ar5416_channel* chan) {
  // Chips above 0xbf keep bit 11 of the old value; on older ones the register is built from zero.
  u32 v = hw->mac_version > 0xbf ? rd(hw, reg::phy_turbo) & (1u << 11) : 0;
  // The two HT40 directions differ only in bit 4: 0x3d4 for modes 0x20080 and 0x20100, 0x3c4 for
  // 0x40080 and 0x40100. Every other mode lacks bit 2 as well.
  if (chan->mode == 0x20080 || chan->mode == 0x20100)
    v |= 0x3d4;
  else if (chan->mode == 0x40080 || chan->mode == 0x40100)
    v |= 0x3c4;
  else
    v |= 0x3c0;
  wr(hw, reg::phy_turbo, v);
  ar5416_reg_8318_clear(hw);
  burst_begin(hw);
  wr(hw, reg::gtt, 0x190000);
  wr(hw, reg::cst, 0xf0000);
  burst_end(hw);
}

void ar5416_phy_activate(ar5416_hw* hw, ar5416_channel* chan) {
  const u32 delay = activation_delay(hw, reg::phy_rx_delay, chan);
  wr(hw, reg::phy_active, 1);
  // The fixed 100 microseconds come on top of the delay read from the register, so even a zero
  // field leaves the baseband some time before the caller goes on.
  efi_delay_us(delay + 100);
}

void ar5416_phy_deactivate(ar5416_hw* hw) { wr(hw, reg::phy_active, 0); }

// False means the grant did not arrive within the wait. The request stays set in that case too,
// until ar5416_phy_rf_bus_release clears it.
bool ar5416_phy_rf_bus_claim(ar5416_hw* hw) {
  wr(hw, reg::phy_rfbus_req, 1);
  return ar5416_wait_reg(hw, reg::phy_rfbus_grant, 1, 1, 100000);
}

// The synthesiser settles before the bus goes back to the baseband.
void ar5416_phy_rf_bus_release(ar5416_hw* hw) {
  efi_delay_us(activation_delay(hw, reg::phy_rx_delay, hw->current) + 100);
  wr(hw, reg::phy_rfbus_req, 0);
}

// Builds the whole register afresh. A 2.4 GHz HT20 channel on a chip up to 0x7f gets 4 + 2 = 6; a
// 5 GHz channel with the fast clock gets 0x104. A null channel leaves the register alone.
void ar5416_phy_set_rf_mode(ar5416_hw* hw, ar5416_channel* chan) {
  if (!chan) return;
  u32 v = 0;
  const bool ofdm_or_ht = chan->flags & (ar5416_chan_ofdm | ar5416_chan_ht20 | ar5416_chan_ht40plus | ar5416_chan_ht40minus);
  if (chan->mode == ar5416_mode_b || (is_2ghz(chan) && ofdm_or_ht)) v = 4;
  if (hw->mac_version <= 0x7f && is_2ghz(chan)) v += 2;
  if (is_5ghz(chan) && (hw->caps & ar5416_cap_fast_clock)) v += 0x104;
  wr(hw, reg::phy_mode, v);
}

void ar5416_phy_set_delta_slope(ar5416_hw* hw, ar5416_channel* chan) {
  const u32 clock = chan->flags & ar5416_chan_half ? 0x32000000 : chan->flags & ar5416_chan_quarter ? 0x19000000 : 0x64000000;
  // At full rate and 2412 MHz the quotient is 0x64000000 / 2412 = 695572, and the short-guard
  // value below is 9 * 695572 / 10 = 626014. Half and quarter rate channels scale the clock down
  // first. The centre must not be 0.
  const u32 coef = clock / synth_centre(hw, chan);
  u32 mantissa, exponent;
  ar5416_coef_split(coef, &mantissa, &exponent);
  ar5416_field_write(hw, reg::phy_timing3, 0xfffe0000, mantissa);
  ar5416_field_write(hw, reg::phy_timing3, 0x0001e000, exponent);
  // The short guard interval's coefficient: nine tenths of it.
  ar5416_coef_split(9 * coef / 10, &mantissa, &exponent);
  ar5416_field_write(hw, reg::phy_half_gi, 0x0007fff0, mantissa);
  ar5416_field_write(hw, reg::phy_half_gi, 0x0000000f, exponent);
}

void ar5416_phy_restore_chains(ar5416_hw* hw) {
  const u8 rx = hw->cur_rx_chainmask;
  // Only masks 3 and 5 are put back; with any other the two registers keep their present contents.
  if (rx != 3 && rx != 5) return;
  wr(hw, reg::phy_rx_chainmask, rx);
  wr(hw, reg::phy_cal_chainmask, rx);
}

void ar5416_phy_set_antenna_diversity(ar5416_hw* hw, bool on) {
  if (on)
    set_bits(hw, reg::phy_ccktrig, 1u << 13);
  else
    clear_bits(hw, reg::phy_ccktrig, 1u << 13);
}

// ---- PLL ----

u32 ar5416_phy_pll_value_9160(ar5416_hw*, ar5416_channel* chan) {
  // The same value as a full-rate 2.4 GHz channel gets below: 0x1400 + 0x58.
  if (!chan) return 0x1458;
  const u32 base = chan->flags & ar5416_chan_half ? 0x5400 : chan->flags & ar5416_chan_quarter ? 0x9400 : 0x1400;
  return base + (is_2ghz(chan) ? 0x58 : 0x50);
}

u32 ar5416_phy_pll_value_5416(ar5416_hw*, ar5416_channel* chan) {
  // Again the full-rate 2.4 GHz value, 0xe0 + 0xb.
  if (!chan) return 0xeb;
  const u32 base = chan->flags & ar5416_chan_half ? 0x1e0 : chan->flags & ar5416_chan_quarter ? 0x2e0 : 0xe0;
  return base + (is_2ghz(chan) ? 0xb : 0xa);
}

// ---- Noise floor ----

void ar5416_phy_read_noise_floor(ar5416_hw* hw, i16 readings[6]) {
  for (u32 i = 0; i < 3; ++i) readings[i] = ar5416_nf_sign_extend(rd(hw, hw->nf_regs[i]) >> 19 & 0x1ff);
  // Entries 3 to 5, the extension readings, are filled only on an HT40 channel. Otherwise they
  // keep what the caller put there, so the caller must not take them for fresh readings. Their
  // field sits at bit 23, not 19.
  if (!hw->current || !is_ht40(hw->current)) return;
  for (u32 i = 3; i < 6; ++i) readings[i] = ar5416_nf_sign_extend(rd(hw, hw->nf_regs[i]) >> 23 & 0x1ff);
}

// ---- Noise immunity ----

bool ar5416_phy_ani_command(ar5416_hw* hw, u32 command, int param_value) {
  ar5416_channel* chan = hw->current;
  // Levels are remembered per channel, so without a current channel there is nowhere to record
  // one. The counters, by contrast, are kept for the whole device.
  if (!chan) return false;
  ar5416_ani_state& st = chan->ani_state;
  ar5416_ani_stats& stats = hw->ani_stats;
  // The mask switches off commands this chip does not list: a single-bit command missing from it
  // becomes 0 and does not reach its own case.
  switch (command & hw->ani_functions) {
    case ar5416_ani_cmd_present: return true;
    case ar5416_ani_cmd_noise_immunity: {
      // Range checks come before any write, so a refused level changes neither registers, state
      // nor counters.
      if (param_value < 0 || param_value > 4) return false;
      const u32 level = static_cast<u32>(param_value);
      // The level lists noise-immunity set-up copied into the record:
      // desired size, upper and lower coarse thresholds, FIR power.
      const auto& lists = hw->ani_noise_lists;
      rmw(hw, reg::phy_desired_sz, pack_field(lists[0][level], 0x0ff00000), 0x0ff00000);
      rmw(hw, reg::phy_agc_ctl1, pack_field(lists[1][level], 0x00007f80), 0x00007f80);
      rmw(hw, reg::phy_agc_ctl1, pack_field(lists[2][level], 0x003f8000), 0x003f8000);
      rmw(hw, reg::phy_sfcorr_low, pack_field(lists[3][level], 0x03fc0000), 0x03fc0000);
      // The move is counted before the state is overwritten, as the old level is needed for the
      // comparison. Repeating the same level rewrites the registers but counts nothing.
      count_move(st.noise_immunity, level, &stats.noise_up, &stats.noise_down);
      st.noise_immunity = static_cast<u8>(level);
      return true;
    }
    case ar5416_ani_cmd_ofdm_weak_signal: {
      const bool on = param_value != 0;
      weak_signal_write(hw, on ? weak_on : weak_off, on);
      count_move(st.ofdm_weak_signal, on, &stats.ofdm_weak_on, &stats.ofdm_weak_off);
      st.ofdm_weak_signal = on;
      return true;
    }
    case ar5416_ani_cmd_cck_weak_signal: {
      const u32 high = param_value != 0;
      ar5416_field_write(hw, reg::phy_ccktrig, 0x3f, cck_weak_values[high]);
      count_move(st.cck_weak_signal, high, &stats.cck_weak_high, &stats.cck_weak_low);
      st.cck_weak_signal = static_cast<u8>(high);
      return true;
    }
    case ar5416_ani_cmd_firstep: {
      if (param_value < 0 || param_value > 2) return false;
      const u32 level = static_cast<u32>(param_value);
      ar5416_field_write(hw, reg::phy_sfcorr_low, 0x0003f000, firstep_values[level]);
      count_move(st.firstep, level, &stats.firstep_up, &stats.firstep_down);
      st.firstep = static_cast<u8>(level);
      return true;
    }
    case ar5416_ani_cmd_spur_immunity: {
      if (param_value < 0 || param_value >= static_cast<int>(spur_immunity_levels)) return false;
      const u32 level = static_cast<u32>(param_value);
      // Levels 0 to 7 give field values 2, 4, up to 16.
      ar5416_field_write(hw, reg::phy_timing5, 0xfe, 2 * (level + 1));
      count_move(st.spur_immunity, level, &stats.spur_up, &stats.spur_down);
      st.spur_immunity = static_cast<u8>(level);
      return true;
    }
    default: return false;
  }
}

}  // namespace

// ---- Spur mitigation ----

void ar5416_spur_masks_write(ar5416_hw* hw, i32 p) {
  // Pilot masks: four groups of 30 bins.
  constexpr i32 group_start[4] = {-6000, -3000, 100, 3100};
  // Each group's mask goes to two registers. The groups cover -6000 to -3100, -3000 to -100, 100
  // to 3000 and 3100 to 6000, so bin 0 belongs to none.
  constexpr u32 group_regs[4][2] = {{0x9980, 0x9998}, {0x9984, 0x999c}, {0xa3b0, 0x99d4}, {0xa3b4, 0x99d8}};
  for (u32 g = 0; g < 4; ++g) {
    u32 mask = 0;
    for (u32 k = 0; k < 30; ++k) {
      const i32 o = group_start[g] + 100 * static_cast<i32>(k);
      // Bins are 100 apart and both comparisons are strict, so a spur marks one bin if it lies on
      // it and otherwise its two neighbours. p = 1120 marks 1100 and 1200, bits 10 and 11 of the
      // third group: 0xc00.
      if (o > p - 100 && o < p + 100) mask |= 1u << k;
    }
    wr(hw, group_regs[g][0], mask);
    wr(hw, group_regs[g][1], mask);
  }

  // Bin marks, negative and positive side.
  u8 neg[62] = {}, pos[62] = {};
  for (i32 o = 6100; o >= -6100; o -= 100) {
    // Bins 120 or more away are skipped, and of the rest only those within 74 are marked. For p =
    // 1120, bin 1100 is 20 away and gets 1, while 1200 is 80 away and gets 0.
    if (o <= p - 120 || o >= p + 120) continue;
    const i32 d = o - p;
    const u8 mark = d >= -74 && d <= 74 ? 1 : 0;
    (o < 0 ? neg : pos)[(o < 0 ? -o : o) / 100] = mark;
  }
  // Each register holds two-bit fields from bit 30 (or 28) down; -1 marks an unused field.
  struct mask_reg {
    u32 regs[2];
    const u8* side;
    i8 bins[16];
  };
  const mask_reg layout[] = {
      {{0x9900, 0xa3a0}, neg, {46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61}},
      // The field after bin 37 carries bin 48, not 38, as the register is laid out.
      {{0x9904, 0xa3a4}, neg, {-1, 31, 32, 33, 34, 35, 36, 37, 48, 39, 40, 41, 42, 43, 44, 45}},
      {{0x9908, 0xa3a8}, neg, {16, 16, 18, 18, 20, 20, 22, 22, 24, 24, 25, 26, 27, 28, 29, 30}},
      {{0x990c, 0xa3ac}, neg, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {{0x9988, 0xa3b8}, pos, {-1, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {{0x998c, 0xa3bc}, pos, {-1, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16}},
      {{0x9990, 0xa3c0}, pos, {-1, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31}},
      {{0x9994, 0xa3c4}, pos, {61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46}},
  };
  for (const mask_reg& m : layout) {
    u32 v = 0;
    // Field f starts at bit 30 - 2 * f. With pos[11] marked, bin 11 is field 5 of the 0x9988 row,
    // so that register and 0xa3b8 both get 1 << 20.
    for (u32 f = 0; f < 16; ++f)
      if (m.bins[f] >= 0) v |= u32{m.side[m.bins[f]]} << (30 - 2 * f);
    wr(hw, m.regs[0], v);
    wr(hw, m.regs[1], v);
  }
}

namespace {

void ar5416_phy_spur_mitigate(ar5416_hw* hw, ar5416_channel* chan) {
  bool found;
  const i32 b = spur_offset(hw, chan, &found);
  if (!found) return;
  set_bits(hw, reg::phy_timing_ctrl4, 0xf0000000);
  wr(hw, reg::phy_spur_reg, 0x3ffff28);
  const i32 d = is_2ghz(chan) ? 440 : 400;
  // The casts and masks below store signed results in two's complement. Within the 94 limit on b,
  // freq stays within 481 and phase within 492830, so they fit the signed 10-bit and 20-bit
  // fields. b = 35 on 2.4 GHz gives 162 and 183500.
  const i32 freq = b * (1 << 11) / d;
  const i32 phase = b * (1 << 19) / 100;
  wr(hw, reg::phy_timing11, 0x40000000 | (static_cast<u32>(freq) & 0x3ff) << 20 | (static_cast<u32>(phase) & 0xfffff));
  // The mask routine counts 100 per subcarrier. A subcarrier is 312.5 kHz, or 3.125 in the tenths
  // of a megahertz that b uses, and 100 / 3.125 = 32. So b = 35 becomes 1120.
  ar5416_spur_masks_write(hw, 32 * b);
}

}  // namespace

// ---- Spectral scan ----

void ar5416_spectral_scan_write(ar5416_hw* hw, const ar5416_spectral_regs& regs, const ar5416_spectral_scan* scan) {
  // A null scan means stop: only bit 0 is cleared and the other settings stay in the registers.
  if (!scan) {
    clear_bits(hw, regs.control, 1);
    return;
  }
  // Every field is cut to its width so that a large value cannot spill into its neighbour; a
  // period of 64 becomes 0. Together the fields fill bits 1 to 30, between the two fixed bits.
  wr(hw, regs.control, 1u << 31 | 1 | (scan->fft_period & 0x1fu) << 1 | (scan->period & 0x3fu) << 6 |
                           (scan->count & 0x3fu) << 12 | (scan->short_repeat_count & 0x3fu) << 18 |
                           (scan->endless_count & 0x7fu) << 24);
  wr(hw, regs.radar, 3u << 14 | scan->radar_1 | (scan->radar_2 & 0x1fu) << 8 | (scan->radar_3 & 0x3fu) << 16);
  if (scan->short_repeat)
    set_bits(hw, regs.radar_ext, 1u << 14);
  else
    clear_bits(hw, regs.radar_ext, 1u << 14);
}

void ar5416_phy_spectral_scan_set(ar5416_hw* hw, const ar5416_spectral_scan* scan) {
  ar5416_spectral_scan_write(hw, {reg::phy_spectral_1, reg::phy_spectral_2, reg::phy_radar_ext}, scan);
}

namespace {
// Adapts the setter to the one-argument hook in the ops table; this hook can only stop a scan.
void spectral_scan_stop(ar5416_hw* hw) { ar5416_phy_spectral_scan_set(hw, nullptr); }
}  // namespace

// ---- Attach ----

void ar5416_phy_attach_older(ar5416_hw* hw) {
  // The first three entries are read at bit 19 and the last three at bit 23 by
  // ar5416_phy_read_noise_floor, so the order matters. The limits follow the same order.
  constexpr u32 nf_regs[6] = {0x9864, 0xa864, 0xb864, 0x99bc, 0xa9bc, 0xb9bc};
  constexpr i16 nf_limits[6] = {-80, -100, -90, -90, -110, -100};
  for (u32 i = 0; i < 6; ++i) {
    hw->nf_regs[i] = nf_regs[i];
    hw->nf_limits[i] = nf_limits[i];
  }
  // Attach code that starts from this set must replace hooks after this call, since it assigns
  // them unconditionally.
  ar5416_private_ops& ops = hw->priv_ops;
  ops.phy_rf_set_channel = ar5416_phy_rf_set_channel;
  ops.phy_spur_mitigate = ar5416_phy_spur_mitigate;
  ops.phy_rf_alloc_banks = ar5416_phy_rf_alloc_banks;
  ops.phy_rf_free_banks = ar5416_phy_rf_free_banks;
  ops.phy_rf_write_banks = ar5416_phy_rf_write_banks;
  ops.phy_set_channel_regs = ar5416_phy_set_channel_regs;
  ops.phy_activate = ar5416_phy_activate;
  ops.phy_write_ini = ar5416_phy_write_ini;
  ops.phy_set_rf_mode = ar5416_phy_set_rf_mode;
  ops.phy_deactivate = ar5416_phy_deactivate;
  ops.phy_set_delta_slope = ar5416_phy_set_delta_slope;
  ops.phy_rf_bus_claim = ar5416_phy_rf_bus_claim;
  ops.phy_rf_bus_release = ar5416_phy_rf_bus_release;
  ops.phy_restore_chains = ar5416_phy_restore_chains;
  ops.phy_set_antenna_diversity = ar5416_phy_set_antenna_diversity;
  // Chosen once, at attach, so mac_version must already be known.
  ops.phy_pll_value = hw->mac_version < ar5416_mac_9160 ? ar5416_phy_pll_value_5416 : ar5416_phy_pll_value_9160;
  ops.phy_ani_command = ar5416_phy_ani_command;
  ops.phy_read_noise_floor = ar5416_phy_read_noise_floor;
  ops.phy_spectral_scan = spectral_scan_stop;
  ops.phy_ani_baseline = nullptr;
}

}  // namespace vesk
