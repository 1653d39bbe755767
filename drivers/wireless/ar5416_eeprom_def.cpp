// The default EEPROM layout of the AR5416 family (AR5416, AR5418, AR9100,
// AR9160, AR9280): two modal headers, up to three transmit chains and
// calibration data for both bands; its board values, converter
// adjustment, transmit power and spur channels.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

namespace {

// Image offsets.
enum : u32 {
  img_pwdclk = 0x1f,
  img_fast_clock_5g = 0x20,
  img_rx_gain = 0x22,
  img_dac_hipwr_5g = 0x23,
  img_open_loop = 0x24,
  img_dac_lpmode = 0x25,
  img_tx_gain = 0x26,
  img_rc_chainmask = 0x27,
  img_cck_scale = 0x28,
  img_power_offset = 0x29,
  img_frac_n_5g = 0x2a,
  // Each modal header takes 0x68 bytes, so the 5 GHz one at 0x80 ends where the 2.4 GHz one
  // begins, and that one ends at the pier lists at 0x150.
  img_modal_5g = 0x80,
  img_modal_2g = 0xe8,
  img_piers_5g = 0x150,
  img_piers_2g = 0x158,
  // Three chains of 8 piers at 40 bytes make 960 (0x3c0) bytes, which leads to the 2.4 GHz records
  // at 0x51c.
  img_records_5g = 0x15c,
  img_records_2g = 0x51c,
  img_ofdm_5g = 0x6fc,
  img_ht20_5g = 0x724,
  img_cck_2g = 0x7b4,
  img_ofdm_2g = 0x7c3,
  img_ht20_2g = 0x7d7,
  img_ctl_index = 0x81f,
  img_ctl_edges = 0x837,
};
// Modal header offsets.
enum : u32 {
  // Fields that differ by chain hold one element per chain in a row: three 32-bit words here,
  // three single bytes from m_txrx_atten, m_iq_i and the like, indexed with `+ c`.
  m_ant_chain = 0x00,
  m_ant_common = 0x0c,
  m_antenna_gain = 0x10,
  m_switch_settling = 0x13,
  m_txrx_atten = 0x14,
  m_rxtx_margin = 0x17,
  m_adc_desired = 0x1a,
  m_pga_desired = 0x1b,
  m_tx_end_xpa_off = 0x1f,
  m_tx_end_rx_on = 0x20,
  m_tx_frame_xpa_on = 0x21,
  m_thresh62 = 0x22,
  m_nf_thresh = 0x23,
  m_pd_gain_mask = 0x26,
  m_iq_i = 0x28,
  m_iq_q = 0x2b,
  m_pd_overlap = 0x2e,
  m_ob = 0x2f,
  m_db = 0x30,
  m_xpa_bias = 0x31,
  m_power_decr_2 = 0x32,
  m_power_decr_3 = 0x33,
  m_tx_frame_data = 0x34,
  m_tx_frame_pa_on = 0x35,
  m_bswitch_atten = 0x37,
  m_bswitch_margin = 0x3a,
  m_atten2_db = 0x3e,
  m_atten2_margin = 0x41,
  m_ob_ch1 = 0x44,
  m_db_ch1 = 0x45,
  m_control = 0x46,
  m_misc = 0x47,
  // Three 16-bit words, each with a bias level in bits 15-14 and the frequency byte it starts from
  // in bits 7-0.
  m_xpa_bias_freq = 0x48,
  m_spurs = 0x54,
};

// These are the capacities of the pier lists; a 0xff frequency byte ends a shorter list.
constexpr u32 piers_2g = 4, piers_5g = 8;
// One pier record is 4 gains x 5 power intercepts followed by 4 x 5 VPD intercepts, a byte each.
constexpr u32 record_size = 40;
// An entry's 48 bytes are 3 chain counts x 8 edges x 2 bytes.
constexpr u32 ctl_entries = 24, ctl_edges = 8, ctl_entry_size = 48;
constexpr u32 cck_entries = 3, ofdm_entries_2g = 4, ht_entries_2g = 4, entries_5g = 8;
// In dB. Images before revision 21 carry no offset of their own and get this one, for which the
// table shift in the transmit power code comes out as 0.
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
constexpr u32 thresh62_9280 = 0x99b8;
constexpr u32 thresh62_older = 0x99bc;
constexpr u32 rf_ctl4 = 0x9824;
constexpr u32 misc_a204 = 0xa204;
constexpr u32 dac_lp = 0x7890;
constexpr u32 misc_9944 = 0x9944;
constexpr u32 cck_scale = 0xa27c;
constexpr u32 analog_2g = 0x7810;
constexpr u32 analog_2g_ch1 = 0x7834;
constexpr u32 analog_5g = 0x7818;
constexpr u32 analog_5g_ch1 = 0x783c;
constexpr u32 analog_bias = 0x7894;
constexpr u32 force_xpa = 0xa3d8;
constexpr u32 boundaries = 0xa26c;
constexpr u32 open_loop_a = 0xa270;
constexpr u32 open_loop_b = 0xb270;
constexpr u32 open_loop_gain = 0xa274;
constexpr u32 chain_decrease = 0xa3c8;
}  // namespace reg

constexpr u16 at(u32 base, u32 offset) { return static_cast<u16>(base + offset); }
// Byte offsets of the 16-bit fields. Of a spur entry only the channel word is listed, since its
// two range bytes have no byte order to convert.
constexpr u16 swapped16[] = {
    0x00, 0x02, 0x04, 0x08, 0x0a, 0x14, 0x16, 0x18,
    at(img_modal_5g, m_xpa_bias_freq), at(img_modal_5g, m_xpa_bias_freq) + 2, at(img_modal_5g, m_xpa_bias_freq) + 4,
    at(img_modal_5g, m_spurs), at(img_modal_5g, m_spurs) + 4, at(img_modal_5g, m_spurs) + 8, at(img_modal_5g, m_spurs) + 12,
    at(img_modal_5g, m_spurs) + 16,
    at(img_modal_2g, m_xpa_bias_freq), at(img_modal_2g, m_xpa_bias_freq) + 2, at(img_modal_2g, m_xpa_bias_freq) + 4,
    at(img_modal_2g, m_spurs), at(img_modal_2g, m_spurs) + 4, at(img_modal_2g, m_spurs) + 8, at(img_modal_2g, m_spurs) + 12,
    at(img_modal_2g, m_spurs) + 16,
};
// The antenna words, three per-chain and one common for each band, are the 32-bit fields of the
// image.
constexpr u16 swapped32[] = {
    img_modal_5g, img_modal_5g + 4, img_modal_5g + 8, img_modal_5g + 12,
    img_modal_2g, img_modal_2g + 4, img_modal_2g + 8, img_modal_2g + 12,
};
// 1628 words of 16 bits are exactly the 3256 bytes of the image. The literal counts 24 and 8 must
// follow the two lists, which the assertion below enforces.
constexpr ar5416_eep_layout layout = {0x100, 1628, ar5416_def_eeprom_size, swapped16, 24, swapped32, 8};
static_assert(sizeof(swapped16) / sizeof(swapped16[0]) == 24 && sizeof(swapped32) / sizeof(swapped32[0]) == 8);
// Ties the offsets to the image size: 0x837 + 24 * 48 is 3255, and one last byte completes the
// final word.
static_assert(img_ctl_edges + ctl_entries * ctl_entry_size + 1 == ar5416_def_eeprom_size);

// Assembled from bytes, so an odd offset or the host's byte order does not matter.
u16 le16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
// The high half is widened to u32 first; as a promoted signed int, its top bit would be shifted
// into the sign.
u32 le32(const u8* p) { return le16(p) | u32{le16(p + 2)} << 16; }
i8 sbyte(u8 v) { return static_cast<i8>(v); }

bool is_9280(const ar5416_hw* hw) { return hw->mac_version == ar5416_mac_9280; }
bool band_2g(const ar5416_channel* chan) { return chan->flags & ar5416_chan_2ghz; }
const u8* modal(const ar5416_hw* hw, bool is_2ghz) { return hw->eeprom + (is_2ghz ? img_modal_2g : img_modal_5g); }

// Distance from a chain 0 register to the same register of chain c. With mask 5 (chains 0 and 2)
// the register blocks of chains 1 and 2 trade places, so chain 2 is reached at 0x1000. Early chips
// keep the plain order.
u32 chain_offset(const ar5416_hw* hw, u32 c) {
  if (!ar5416_eep_early_chip(hw) && (hw->cur_tx_chainmask == 5 || hw->cur_rx_chainmask == 5)) {
    if (c == 1) return 0x2000;
    if (c == 2) return 0x1000;
  }
  return c * 0x1000;
}

int check(ar5416_hw* hw) {
  if (int rc = ar5416_eep_check(hw, layout); rc != 0) return rc;
  // A board that keeps its power-down clock off needs the older PHY to
  // leave the analog top register's bit 22 clear.
  if (hw->device_id == 0x0029 && (le16(hw->eeprom + 0x04) & 0xff) > 10 && hw->eeprom[img_pwdclk] == 0)
    hw->analog_top_fix = 1;
  return 0;
}

bool load(ar5416_hw* hw) { return ar5416_eep_load(hw, layout); }

// Parameter 27 travels as u32, so a negative offset wraps and is restored by the cast: -5 becomes
// 0xfffffffb and then -5 again.
int power_offset(ar5416_hw* hw) { return static_cast<int>(ar5416_def_eeprom_ops.eeprom_param(hw, 27)); }

}  // namespace

// Fields that came with a later image revision read as 0 on older images, except the power offset,
// which has a default. Whatever this layout does not place itself goes to the common header
// lookup.
u32 ar5416_def_eeprom_param(ar5416_hw* hw, u32 id) {
  const u8* e = hw->eeprom;
  const u8* m5 = modal(hw, false);
  const u8* m2 = modal(hw, true);
  const int rev = ar5416_eep_revision(hw);
  switch (id) {
    case 0: return m5[m_nf_thresh];
    case 1: return m2[m_nf_thresh];
    case 10: return m5[m_ob];
    case 11: return m5[m_db];
    case 12: return m2[m_ob];
    case 13: return m2[m_db];
    case 17: return e[img_fast_clock_5g];
    case 18: return e[img_rx_gain];
    case 19: return e[img_open_loop] && rev >= 19 ? 1 : 0;
    case 20: return e[img_tx_gain];
    case 21: return rev >= 19 ? e[img_rc_chainmask] : 0;
    case 22: return rev >= 20 ? e[img_dac_hipwr_5g] : 0;
    case 23: return rev >= 22 ? e[img_frac_n_5g] : 0;
    case 27: return static_cast<u32>(rev >= 21 ? sbyte(e[img_power_offset]) : default_power_offset);
    default: return ar5416_eep_header_param(hw, id);
  }
}

void ar5416_def_board_values_set(ar5416_hw* hw, ar5416_channel* chan) {
  const bool is_2g = band_2g(chan);
  const u8* m = modal(hw, is_2g);
  const int rev = ar5416_eep_revision(hw);
  const bool ar9280 = is_9280(hw);

  // Only the low 16 bits of the stored word go to the register.
  wr(hw, reg::ant_common, le32(m + m_ant_common) & 0xffff);
  const u32 chains = ar9280 ? 2 : 3;
  for (u32 c = 0; c < chains; ++c) {
    const u32 o = chain_offset(hw, c);
    wr(hw, reg::ant_chain + o, le32(m + m_ant_chain + 4 * c));
    rmw(hw, reg::iq + o, (m[m_iq_i + c] & 0x3fu) << 5 | (m[m_iq_q + c] & 0x1fu), 0x7ff);
    // Early chips get antenna and I/Q values for all three chains but attenuation for chain 0
    // alone.
    if (c != 0 && ar5416_eep_early_chip(hw)) continue;
    // Fixed attenuation for images before revision 3, which also leave the switch attenuation
    // fields of the register untouched.
    u32 atten = is_2g ? 23 : 44;
    if (rev >= 3) {
      atten = m[m_txrx_atten + c];
      if (ar9280) {
        ar5416_field_write(hw, reg::bswitch + o, 0x1f000, m[m_bswitch_margin + c]);
        ar5416_field_write(hw, reg::bswitch + o, 0x3f, m[m_bswitch_atten + c]);
        ar5416_field_write(hw, reg::bswitch + o, 0x3e0000, m[m_atten2_margin + c]);
        ar5416_field_write(hw, reg::bswitch + o, 0xfc0, m[m_atten2_db + c]);
      } else {
        ar5416_field_write(hw, reg::bswitch + o, 0x3c00, m[m_bswitch_margin + c]);
        ar5416_field_write(hw, reg::bswitch + o, 0x1f, m[m_bswitch_atten + c]);
      }
    }
    // The AR9280 keeps the margin beside the attenuation in the gain register; the older chips
    // have it in the switch register.
    if (ar9280) {
      ar5416_field_write(hw, reg::rx_gain + o, 0x3f80, atten);
      ar5416_field_write(hw, reg::rx_gain + o, 0x1fc000, m[m_rxtx_margin + c]);
    } else {
      ar5416_field_write(hw, reg::rx_gain + o, 0x3f000, atten);
      ar5416_field_write(hw, reg::bswitch + o, 0xfc0000, m[m_rxtx_margin + c]);
    }
  }

  if (ar9280) {
    if (is_2g) {
      ar5416_eep_analog_rmw(hw, reg::analog_2g, 0x03800000, 23, m[m_ob]);
      ar5416_eep_analog_rmw(hw, reg::analog_2g, 0x1c000000, 26, m[m_db]);
      ar5416_eep_analog_rmw(hw, reg::analog_2g_ch1, 0x03800000, 23, m[m_ob_ch1]);
      ar5416_eep_analog_rmw(hw, reg::analog_2g_ch1, 0x1c000000, 26, m[m_db_ch1]);
    } else {
      ar5416_eep_analog_rmw(hw, reg::analog_5g, 0x00070000, 16, m[m_ob]);
      ar5416_eep_analog_rmw(hw, reg::analog_5g, 0x00380000, 19, m[m_db]);
      ar5416_eep_analog_rmw(hw, reg::analog_5g_ch1, 0x00070000, 16, m[m_ob_ch1]);
      ar5416_eep_analog_rmw(hw, reg::analog_5g_ch1, 0x00380000, 19, m[m_db_ch1]);
    }
    ar5416_eep_analog_rmw(hw, reg::analog_bias, 0xc0000000, 30, m[m_xpa_bias]);
    ar5416_eep_analog_rmw(hw, reg::analog_bias, 0x00200000, 21, m[m_control] >> 5 & 1);
    ar5416_field_write(hw, reg::force_xpa, 1, m[m_control] >> 6 & 1);
  }

  ar5416_field_write(hw, reg::settling, 0x3f80, m[m_switch_settling]);
  ar5416_field_write(hw, reg::desired_size, 0xff, m[m_adc_desired]);
  if (!ar9280) ar5416_field_write(hw, reg::desired_size, 0xff00, m[m_pga_desired]);
  const u32 off = m[m_tx_end_xpa_off], on = m[m_tx_frame_xpa_on];
  // Each of the two timing bytes is written twice, once per half of its 16 bits: off = 0 and on =
  // 0x0e give 0x00000e0e.
  wr(hw, reg::rf_ctl3, off << 24 | off << 16 | on << 8 | on);
  ar5416_field_write(hw, reg::rf_ctl2, 0xff0000, m[m_tx_end_rx_on]);
  if (ar9280) {
    ar5416_field_write(hw, reg::cca, 0xff000, m[m_thresh62]);
    ar5416_field_write(hw, reg::thresh62_9280, 0xff, m[m_thresh62]);
  } else {
    ar5416_field_write(hw, reg::cca, 0x7f000, m[m_thresh62]);
    ar5416_field_write(hw, reg::thresh62_older, 0x7f0000, m[m_thresh62]);
  }
  if (rev >= 2) {
    ar5416_field_write(hw, reg::rf_ctl4, 0xff, m[m_tx_frame_data]);
    ar5416_field_write(hw, reg::rf_ctl4, 0xff00, m[m_tx_frame_pa_on]);
  }
  if (ar9280 && rev >= 19) ar5416_field_write(hw, reg::misc_a204, 0xc, m[m_misc] & 3);
  if (ar9280 && rev >= 20) {
    const u8* e = hw->eeprom;
    // The conditional covers the whole expression: on 5 GHz a set high-power flag forces 0,
    // otherwise bit 0 of the low-power byte decides.
    const u32 lp = !is_2g && e[img_dac_hipwr_5g] ? 0 : e[img_dac_lpmode] & 1;
    ar5416_field_write(hw, reg::dac_lp, 1u << 18, lp);
    efi_delay_us(100);
    ar5416_field_write(hw, reg::misc_9944, 0x38, m[m_misc] >> 2 & 7);
    ar5416_field_write(hw, reg::cck_scale, 0x7c00, e[img_cck_scale]);
  }
}

// Must run before the converter array is written to the chip, because it changes the array's cells
// and no register.
void ar5416_def_converter_values_adjust(ar5416_hw* hw, ar5416_channel* chan) {
  if (hw->mac_version != ar5416_mac_9160 || ar5416_eep_revision(hw) < 7) return;
  const bool is_2g = band_2g(chan);
  const u8* m = modal(hw, is_2g);
  u32 level = m[m_xpa_bias];
  // 0xff says that the level depends on the frequency. The first word's level is the starting
  // value whatever its frequency byte; each later nonzero word whose byte is at or below the
  // channel's replaces it, so the last match wins and the words have to ascend. A word of 0x8070
  // selects level 2 from frequency byte 0x70 on.
  if (level == 0xff) {
    u16 centres[3];
    ar5416_centre_freqs(hw, chan, centres);
    const u8 fbin = ar5416_eep_freq_to_fbin(centres[0], is_2g);
    const u8* w = m + m_xpa_bias_freq;
    level = le16(w) >> 14;
    for (u32 i = 1; i < 3; ++i) {
      const u16 word = le16(w + 2 * i);
      if (word && fbin >= (word & 0xff)) level = word >> 14;
    }
  }
  // The chip's converter array is read-only: the patch goes to a copy that
  // the descriptor then names.
  ar5416_ini_array& a = hw->ini[ar5416_ini_converter];
  // Row 7 and column 1 are indexed below and the copy has a fixed size, so an array of another
  // shape is left as it is.
  if (!a.cells || a.columns < 2 || a.rows < 8 || a.rows * a.columns > ar5416_converter_copy_cells) return;
  // Copied only once. Later calls find the descriptor already on the copy and replace just the two
  // level bits of their band.
  if (a.cells != hw->converter_copy) {
    memcpy(hw->converter_copy, a.cells, a.rows * a.columns * sizeof(u32));
    a.cells = hw->converter_copy;
  }
  // Column 1 holds the value for the register in column 0. In a two-column array this is cell 15
  // for 2.4 GHz or 13 for 5 GHz; level 2 then sets 0x10 or 0x80.
  u32& cell = hw->converter_copy[(is_2g ? 7 : 6) * a.columns + 1];
  if (is_2g)
    cell = (cell & ~0x18u) | (level & 3) << 3;
  else
    cell = (cell & ~0xc0u) | (level & 3) << 6;
}

void ar5416_def_tx_power_set(ar5416_hw* hw, ar5416_channel* chan, u16 reg_class, u8 antenna_reduction,
                             u8 twice_max_power, u8 power_limit, bool test) {
  const bool is_2g = band_2g(chan);
  const u8* e = hw->eeprom;
  const u8* m = modal(hw, is_2g);
  const int rev = ar5416_eep_revision(hw);
  const bool ar9280 = is_9280(hw);
  const bool open_loop = ar9280 && ar5416_def_eeprom_param(hw, 19);
  const u32 chains = ar5416_eep_chains(hw->cur_tx_chainmask);

  // 1. What the regulatory domain and the antenna allow.
  int largest_gain = 0;
  for (u32 c = 0; c < 3; ++c)
    if (m[m_antenna_gain + c] > largest_gain) largest_gain = m[m_antenna_gain + c];
  // Only the part of the antenna gain above the allowance lowers the power: allowance 6 and gain
  // 10 give -4, while gain 4 gives 2, cut to 0.
  int reduction = antenna_reduction - largest_gain;
  if (reduction > 0) reduction = 0;
  int scaled = reduction + twice_max_power;
  if (power_limit < scaled) scaled = power_limit;
  // Powers are in half dB, and the limit applies to all chains together, so each chain gets less:
  // a total of 36 leaves 30 for each of two chains.
  if (chains == 2) scaled -= 6;
  if (chains >= 3) scaled -= 9;
  // An antenna gain above the regulatory maximum leaves nothing, not a
  // wrapped byte.
  if (scaled < 0) scaled = 0;

  // 2, 3. Target powers, lowered to each mode's conformance-test limit.
  u8 cck[5] = {}, ofdm[5] = {}, ht20[9] = {};
  if (is_2g) {
    ar5416_eep_legacy_target_power(hw, chan, e + img_cck_2g, cck_entries, cck, false);
    ar5416_eep_legacy_target_power(hw, chan, e + img_ofdm_2g, ofdm_entries_2g, ofdm, false);
    ar5416_eep_ht_target_power(hw, chan, e + img_ht20_2g, ht_entries_2g, ht20, false);
  } else {
    ar5416_eep_legacy_target_power(hw, chan, e + img_ofdm_5g, entries_5g, ofdm, false);
    ar5416_eep_ht_target_power(hw, chan, e + img_ht20_5g, entries_5g, ht20, false);
  }
  const ar5416_eep_ctls ctls = {e + img_ctl_index, ctl_entries, e + img_ctl_edges, ctl_entry_size, ctl_edges, 3};
  // The order matters after revision 2, where a mode starts with the limit the previous one left;
  // up to revision 2 every mode starts afresh.
  const ar5416_eep_mode modes_2g[] = {{1, cck, 4}, {2, ofdm, 4}, {5, ht20, 8}};
  const ar5416_eep_mode modes_5g[] = {{0, ofdm, 4}, {6, ht20, 8}};
  ar5416_eep_ctl_targets(hw, chan, ctls, reg_class, is_2g ? modes_2g : modes_5g, is_2g ? 3 : 2, rev <= 2, scaled);
  u8 rates[36];
  ar5416_eep_rates_fill(rates, ofdm, cck, ht20, is_2g);

  // 5. Calibration.
  const int offset = power_offset(hw);
  // Old images lack the overlap, so it comes from the chip. The read has to precede the chain
  // loop, which rewrites that register.
  const u8 overlap = static_cast<u8>(rev >= 2 ? m[m_pd_overlap] : rd(hw, reg::boundaries) & 0xf);
  const u8* freqs = e + (is_2g ? img_piers_2g : img_piers_5g);
  const u32 piers = is_2g ? piers_2g : piers_5g;
  const u32 records = is_2g ? img_records_2g : img_records_5g;
  if (open_loop && is_2g) hw->tcomp_reset_temp = e[img_records_2g + 10];
  u32 gains[4];
  const u32 gain_count = ar5416_eep_gains(m[m_pd_gain_mask], 4, gains);
  ar5416_eep_gain_register(hw, gain_count, gains);

  // Distance of the image's offset from the default in half-dB table steps: -5 dB gives 0, 0 dB
  // gives 10.
  const int d = 2 * offset + 10;
  u16 centres[3];
  ar5416_centre_freqs(hw, chan, centres);
  const u8 fbin = ar5416_eep_freq_to_fbin(centres[0], is_2g);
  u32 valid = 0;
  while (valid < piers && freqs[valid] != 0xff) ++valid;

  // 6. Each calibrated chain.
  for (u32 c = 0; c < 3; ++c) {
    // The image's own chain mask picks the chains to program, not the mask currently in use for
    // transmit.
    if (!(e[0x13] >> c & 1)) continue;
    const u32 o = chain_offset(hw, c);
    const u8* chain_records = e + records + c * piers * record_size;
    u16 boundaries[4] = {};
    u8 pdadc[128];
    if (open_loop) {
      u32 l, r;
      const bool match = ar5416_eep_bracket(fbin, freqs, valid, &l, &r);
      const u8* rl = chain_records + l * record_size;
      const u8* rr = chain_records + r * record_size;
      // Byte 20 is the first VPD intercept, after the 20 power bytes; byte 0 is the first power.
      // Between two piers the power is their plain average, without weighting by distance.
      const u32 pcdac = match ? rl[20] : rr[20];
      const u32 power = match ? rl[0] : (rl[0] + rr[0]) / 2;
      // Picks the first of the 22 saved gains that reaches the calibrated value, or the last entry
      // when none does.
      u32 index = 21;
      for (u32 i = 0; i < 22; ++i)
        if (hw->tcomp_base_gains[i] >= pcdac) {
          index = i;
          break;
        }
      set_bits(hw, reg::open_loop_a, 3u << 24);
      set_bits(hw, reg::open_loop_b, 3u << 24);
      ar5416_field_write(hw, reg::open_loop_gain, 0x1f80000, index);
      // Open loop replaces the measured curve by a step: a power of 40 gives 0 in entries 0-19 and
      // 0xff from entry 20 on.
      for (u32 i = 0; i < 128; ++i) pdadc[i] = i < power / 2 ? 0 : 0xff;
    } else {
      const ar5416_eep_piers p = {chain_records, record_size, 4, 5, freqs, piers};
      ar5416_eep_pdadc_table(hw, chan, p, overlap, boundaries, pdadc, gain_count, ar5416_eep_repeat_boundary);
    }
    if (ar9280) {
      const int ceiling = 63 - overlap;
      // Boundaries move by the same d as the table below, then stay within 0 and 63 - overlap.
      // With overlap 6 and d = 10, 70 becomes 57 and 4 becomes 0. The signed copy keeps the
      // subtraction from wrapping.
      for (u16& b : boundaries) {
        int v = b;
        if (offset != default_power_offset) v -= d;
        if (v > ceiling) v = ceiling;
        b = static_cast<u16>(v < 0 ? 0 : v);
      }
    }
    if (c == 0 || !ar5416_eep_early_chip(hw))
      wr(hw, reg::boundaries + o, open_loop ? 0x0e38e386 : ar5416_eep_boundary_word(overlap, boundaries));
    if (ar9280 && offset != default_power_offset) ar5416_eep_pdadc_move(pdadc, d);
    ar5416_eep_pdadc_write(hw, o, pdadc);
  }

  // 7. The maximum power.
  const u8 largest = ar5416_eep_rates_limit(rates);
  int max_power = test ? largest : rates[0];
  if (chains == 2) max_power += 6;
  if (chains >= 3) max_power += 10;
  hw->regulatory.max_power = static_cast<u16>(max_power);

  // 8. The rate registers.
  if (test) return;
  // The AR9280's rate registers count from the power offset: with -5 dB a rate of 40 is written as
  // 50.
  if (ar9280) ar5416_eep_rates_shift(rates, -2 * offset);
  ar5416_eep_rates_write(hw, rates, is_2g, open_loop ? 2 : 0);
  wr(hw, reg::chain_decrease, (m[m_power_decr_3] & 0x3fu) << 6 | (m[m_power_decr_2] & 0x3fu));
}

u16 ar5416_def_spur_channel(ar5416_hw* hw, u32 i, bool is_2ghz) {
  return ar5416_eep_spur(hw, i, is_2ghz, modal(hw, is_2ghz) + m_spurs);
}

const ar5416_eeprom_ops ar5416_def_eeprom_ops = {
    .eeprom_check = check,
    .eeprom_param = ar5416_def_eeprom_param,
    .eeprom_load = load,
    .eeprom_version = ar5416_eep_version,
    .eeprom_revision = ar5416_eep_revision,
    .board_values_set = ar5416_def_board_values_set,
    .converter_values_adjust = ar5416_def_converter_values_adjust,
    .tx_power_set = ar5416_def_tx_power_set,
    .spur_channel = ar5416_def_spur_channel,
};

}  // namespace vesk
