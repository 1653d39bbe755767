// The AR9287's EEPROM layout: one 2.4 GHz modal header, two chains, three
// calibration piers with open-loop or closed-loop power control.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

namespace {

// Image offsets.
enum : u32 {
  img_device_type = 0x1e,
  img_open_loop = 0x1f,
  img_power_offset = 0x20,
  img_temp_slope = 0x21,
  // Where two offsets lie two apart, as with several fields from here on, the field has one byte
  // for each chain and is read at offset plus chain number.
  img_temp_slope_pa = 0x22,
  img_ant_chain = 0x60,
  img_ant_common = 0x68,
  img_antenna_gain = 0x6c,
  img_switch_settling = 0x6e,
  img_txrx_atten = 0x6f,
  img_rxtx_margin = 0x71,
  img_adc_desired = 0x73,
  img_tx_end_xpa_off = 0x74,
  img_tx_end_rx_on = 0x75,
  img_tx_frame_xpa_on = 0x76,
  img_thresh62 = 0x77,
  img_nf_thresh = 0x78,
  img_pd_gain_mask = 0x7a,
  img_iq_i = 0x7c,
  img_iq_q = 0x7e,
  img_pd_overlap = 0x80,
  img_xpa_bias = 0x81,
  img_tx_frame_data = 0x82,
  img_tx_frame_pa_on = 0x83,
  img_bswitch_atten = 0x85,
  img_bswitch_margin = 0x87,
  img_db1 = 0x8b,
  img_db2 = 0x8c,
  img_ob_cck = 0x8d,
  img_ob_psk = 0x8e,
  img_ob_qam = 0x8f,
  img_ob_pa_off = 0x90,
  img_spurs = 0xaf,
  img_piers = 0xc3,
  img_records = 0xc6,
  img_cck = 0x1b6,
  img_ofdm = 0x1c5,
  img_ht20 = 0x1d4,
  img_ctl_index = 0x20a,
  img_ctl_edges = 0x216,
};

// Three records of 40 bytes make 120 bytes a chain, so chain 1 starts at 0x13e and both chains
// together end at img_cck.
constexpr u32 piers = 3, record_size = 40, chains = 2;
// Four edges of two bytes for two chains give 16.
constexpr u32 ctl_entries = 12, ctl_edges = 4, ctl_entry_size = 16;
constexpr int default_power_offset = -5;

namespace reg {
constexpr u32 ant_common = 0x9964;
constexpr u32 ant_chain = 0x9960;
constexpr u32 iq = 0x9920;
constexpr u32 bswitch = 0xa20c;
constexpr u32 rx_gain = 0x9848;
constexpr u32 settling = 0x9844;
constexpr u32 desired_size = 0x9850;
constexpr u32 rf_ctl3 = 0x9834;
constexpr u32 rf_ctl2 = 0x9828;
constexpr u32 cca = 0x9864;
constexpr u32 thresh62 = 0x99b8;
constexpr u32 analog_1 = 0x7808;
constexpr u32 analog_2 = 0x785c;
constexpr u32 bias_words[] = {analog_1, analog_2};
constexpr u32 rf_ctl4 = 0x9824;
constexpr u32 analog_bias = 0x78b4;
constexpr u32 boundaries = 0xa26c;
constexpr u32 open_loop_a = 0xa270;
constexpr u32 open_loop_b = 0xb270;
constexpr u32 power_a = 0xa398;
constexpr u32 power_b = 0xb398;
}  // namespace reg

constexpr u16 swapped16[] = {0x00, 0x02, 0x04, 0x08, 0x0a, 0x14, 0x16, 0x18,
                             img_spurs, img_spurs + 4, img_spurs + 8, img_spurs + 12, img_spurs + 16};
constexpr u16 swapped32[] = {img_ant_chain, img_ant_chain + 4, img_ant_common};
// 727 bytes, of which the EEPROM's 363 words fill the first 726.
constexpr ar5416_eep_layout layout = {0x80, 363, 727, swapped16, 13, swapped32, 3};
// 0x216 is 534, plus 192 bytes of edges and one trailing byte gives 727. That odd last byte lies
// beyond the 363 words, so no field may be placed there.
static_assert(img_ctl_edges + ctl_entries * ctl_entry_size + 1 == 727);

u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | u32{p[3]} << 24; }
// Image bytes are unsigned; this recovers negative values, so 0xfe reads as -2.
i8 sbyte(u8 v) { return static_cast<i8>(v); }

int check(ar5416_hw* hw) { return ar5416_eep_check(hw, layout); }
bool load(ar5416_hw* hw) { return ar5416_eep_load(hw, layout); }
// An empty function rather than a null pointer keeps the table entry callable.
void converter(ar5416_hw*, ar5416_channel*) {}

}  // namespace

// Signed fields are sign-extended before the cast, so a slope of -2 is returned as 0xfffffffe and
// must be converted back to a signed type. Slopes that an older image revision doesn't define read
// as 0.
u32 ar9287_eeprom_param(ar5416_hw* hw, u32 id) {
  const u8* e = hw->eeprom;
  const int rev = ar5416_eep_revision(hw);
  switch (id) {
    case 1: return static_cast<u32>(sbyte(e[img_nf_thresh]));
    case 19: return e[img_open_loop];
    case 24: return e[img_device_type];
    case 25: return rev >= 2 ? static_cast<u32>(sbyte(e[img_temp_slope])) : 0;
    case 26: return rev >= 3 ? static_cast<u32>(sbyte(e[img_temp_slope_pa])) : 0;
    default: return ar5416_eep_header_param(hw, id);
  }
}

// Programs the registers from the modal header of an image that is already loaded. Per-chain
// fields go through the loop, where chain 1's registers lie 0x1000 above chain 0's; the rest are
// written once.
void ar9287_board_values_set(ar5416_hw* hw, ar5416_channel*) {
  const u8* e = hw->eeprom;
  wr(hw, reg::ant_common, le32(e + img_ant_common));
  for (u32 c = 0; c < chains; ++c) {
    const u32 o = c * 0x1000;
    wr(hw, reg::ant_chain + o, le32(e + img_ant_chain + 4 * c));
    rmw(hw, reg::iq + o, (e[img_iq_i + c] & 0x3fu) << 5 | (e[img_iq_q + c] & 0x1fu), 0x7ff);
    ar5416_field_write(hw, reg::bswitch + o, 0x1f000, e[img_bswitch_margin + c]);
    ar5416_field_write(hw, reg::bswitch + o, 0x3f, e[img_bswitch_atten + c]);
    ar5416_field_write(hw, reg::rx_gain + o, 0x3f80, e[img_txrx_atten + c]);
    ar5416_field_write(hw, reg::rx_gain + o, 0x1fc000, e[img_rxtx_margin + c]);
  }
  ar5416_field_write(hw, reg::settling, 0x3f80, e[img_switch_settling]);
  ar5416_field_write(hw, reg::desired_size, 0xff, e[img_adc_desired]);
  const u32 off = e[img_tx_end_xpa_off], on = e[img_tx_frame_xpa_on];
  wr(hw, reg::rf_ctl3, off << 24 | off << 16 | on << 8 | on);
  ar5416_field_write(hw, reg::rf_ctl2, 0xff0000, e[img_tx_end_rx_on]);
  ar5416_field_write(hw, reg::cca, 0xff000, e[img_thresh62]);
  ar5416_field_write(hw, reg::thresh62, 0xff, e[img_thresh62]);

  // Six three-bit fields fill bits 14 to 31 without gaps. The & 7 keeps a larger byte from
  // spilling into its neighbour.
  const u32 bias = (e[img_ob_pa_off] & 7u) << 14 | (e[img_ob_qam] & 7u) << 17 | (e[img_ob_psk] & 7u) << 20 |
                   (e[img_ob_cck] & 7u) << 23 | (e[img_db2] & 7u) << 26 | (e[img_db1] & 7u) << 29;
  // The low 14 bits belong to other settings and are carried over from the register. Both
  // registers receive the same bias values.
  for (u32 r : reg::bias_words) ar5416_eep_analog_write(hw, r, (rd(hw, r) & 0x3fff) | bias);

  ar5416_field_write(hw, reg::rf_ctl4, 0xff, e[img_tx_frame_data]);
  ar5416_field_write(hw, reg::rf_ctl4, 0xff00, e[img_tx_frame_pa_on]);
  ar5416_eep_analog_rmw(hw, reg::analog_bias, 0xc0000000, 30, e[img_xpa_bias]);
}

// Works out the rate powers first, then programs the calibration of each enabled chain, and writes
// the rates last. The open_loop byte of the image decides how a chain is calibrated: one power
// value, or a full PDADC table.
void ar9287_tx_power_set(ar5416_hw* hw, ar5416_channel* chan, u16 reg_class, u8 antenna_reduction,
                         u8 twice_max_power, u8 power_limit, bool test) {
  const bool is_2g = chan->flags & ar5416_chan_2ghz;
  const u8* e = hw->eeprom;
  const int rev = ar5416_eep_revision(hw);
  const bool open_loop = e[img_open_loop];
  const u32 chain_count = ar5416_eep_chains(hw->cur_tx_chainmask);

  // The higher of the two chains' gains counts, compared as signed numbers so that a negative gain
  // isn't taken for a large one.
  int largest_gain = sbyte(e[img_antenna_gain]);
  if (sbyte(e[img_antenna_gain + 1]) > largest_gain) largest_gain = sbyte(e[img_antenna_gain + 1]);
  int reduction = antenna_reduction - largest_gain;
  if (reduction > 0) reduction = 0;
  int scaled = reduction + twice_max_power;
  if (power_limit < scaled) scaled = power_limit;
  // Chains add up in the air: two equal ones give about 3 dB more and three about 5 dB, which is 6
  // and 10 in half dB. A value of 40 becomes 34 with two chains. The subtraction follows
  // power_limit, so the limit covers the chains together, and the clamp to 0 has to come after it.
  if (chain_count >= 3) scaled -= 10;
  if (chain_count == 2) scaled -= 6;
  if (scaled < 0) scaled = 0;

  // Only 2.4 GHz is calibrated.
  u8 cck[5] = {}, ofdm[5] = {}, ht20[9] = {};
  // Zeroed because nothing fills it on a channel outside 2.4 GHz, yet it is still read and written
  // below.
  u8 rates[36] = {};
  if (is_2g) {
    ar5416_eep_legacy_target_power(hw, chan, e + img_cck, 3, cck, false);
    ar5416_eep_legacy_target_power(hw, chan, e + img_ofdm, 3, ofdm, false);
    ar5416_eep_ht_target_power(hw, chan, e + img_ht20, 3, ht20, false);
    const ar5416_eep_ctls ctls = {e + img_ctl_index, ctl_entries, e + img_ctl_edges, ctl_entry_size, ctl_edges, 2};
    const ar5416_eep_mode modes[] = {{1, cck, 4}, {2, ofdm, 4}, {5, ht20, 8}};
    ar5416_eep_ctl_targets(hw, chan, ctls, reg_class, modes, 3, false, scaled);
    ar5416_eep_rates_fill(rates, ofdm, cck, ht20, true);
  }

  // The fallback takes the overlap from the register, so it has to run before the chain loop
  // writes the boundaries.
  const u8 overlap = static_cast<u8>(rev >= 2 ? e[img_pd_overlap] : rd(hw, reg::boundaries) & 0xf);
  const u8* freqs = e + img_piers;
  // The reference temperature is byte 10 of chain 0's first record and serves both chains.
  if (open_loop) hw->tcomp_reset_temp = e[img_records + 10];
  u32 gains[4];
  const u32 gain_count = ar5416_eep_gains(e[img_pd_gain_mask], 4, gains);
  ar5416_eep_gain_register(hw, gain_count, gains);
  const int offset = sbyte(e[img_power_offset]);
  u16 centres[3];
  ar5416_centre_freqs(hw, chan, centres);
  const u8 fbin = ar5416_eep_freq_to_fbin(centres[0], is_2g);
  // A pier of 0xff ends the list, so valid counts the piers in front of it. The bracket search
  // below is given this count to keep the marker out of the comparison.
  u32 valid = 0;
  while (valid < piers && freqs[valid] != 0xff) ++valid;

  for (u32 c = 0; c < chains; ++c) {
    // Each chain has its own bit in this byte, and a chain whose bit is clear gets no calibration
    // writes.
    if (!(e[0x13] >> c & 1)) continue;
    const u32 o = c * 0x1000;
    const u8* chain_records = e + img_records + c * piers * record_size;
    if (open_loop) {
      u32 l, r;
      const bool match = ar5416_eep_bracket(fbin, freqs, valid, &l, &r);
      const int pl = sbyte(chain_records[l * record_size]);
      // On a pier its own power is used; between two piers it is their plain average, whatever the
      // distance. Powers of 20 and 25 give 22, as the division drops the fraction.
      const int power = match ? pl : (pl + sbyte(chain_records[r * record_size])) / 2;
      // Both registers are set in each pass; repeating it changes nothing.
      set_bits(hw, reg::open_loop_a, 3u << 24);
      set_bits(hw, reg::open_loop_b, 3u << 24);
      // The mask keeps the low byte of a negative power, so -4 is written as 0xfc and doesn't
      // reach beyond the field.
      ar5416_field_write(hw, c == 0 ? reg::power_a : reg::power_b, 0xff0000, static_cast<u32>(power) & 0xff);
      continue;
    }
    // One power and one VPD intercept per gain: each gain's curve is flat
    // at its intercept.
    const ar5416_eep_piers p = {chain_records, record_size, 4, 1, freqs, piers};
    u16 boundaries[4] = {};
    u8 pdadc[128];
    ar5416_eep_pdadc_table(hw, chan, p, overlap, boundaries, pdadc, gain_count, ar5416_eep_repeat_boundary);
    // Both chains share this one register, so it is written for chain 0 alone.
    if (c == 0) wr(hw, reg::boundaries, ar5416_eep_boundary_word(overlap, boundaries));
    // The amount is twice the distance from the default: an offset of -3 moves the table by 4,
    // while -5 would move it by 0 and is skipped. The 10 here and in the rate shift below both
    // stem from default_power_offset and must change with it.
    if (offset != default_power_offset) ar5416_eep_pdadc_move(pdadc, 2 * offset + 10);
    ar5416_eep_pdadc_write(hw, o, pdadc);
  }

  const u8 largest = ar5416_eep_rates_limit(rates);
  // Must precede the shift, so that the stored maximum is free of the offset. A test call returns
  // next and leaves the rate registers alone, though the chain loop has already written its own.
  hw->regulatory.max_power = test ? largest : rates[is_2g ? 8 : 0];
  if (test) return;
  ar5416_eep_rates_shift(rates, 10);
  ar5416_eep_rates_write(hw, rates, is_2g, 0);
}

u16 ar9287_spur_channel(ar5416_hw* hw, u32 i, bool is_2ghz) {
  return ar5416_eep_spur(hw, i, is_2ghz, hw->eeprom + img_spurs);
}

const ar5416_eeprom_ops ar9287_eeprom_ops = {
    .eeprom_check = check,
    .eeprom_param = ar9287_eeprom_param,
    .eeprom_load = load,
    .eeprom_version = ar5416_eep_version,
    .eeprom_revision = ar5416_eep_revision,
    .board_values_set = ar9287_board_values_set,
    .converter_values_adjust = converter,
    .tx_power_set = ar9287_tx_power_set,
    .spur_channel = ar9287_spur_channel,
};

}  // namespace vesk
