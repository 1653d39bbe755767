// The EEPROM layout of the AR9285 and AR9271: single-chain 2.4 GHz chips
// with one modal header, three calibration piers of two PD gains and
// twelve conformance-test entries.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

namespace {

// Image offsets.
enum : u32 {
  img_tx_gain = 0x1f,
  img_ant_chain = 0x34,
  img_ant_common = 0x38,
  img_antenna_gain = 0x3c,
  img_switch_settling = 0x3d,
  img_txrx_atten = 0x3e,
  img_rxtx_margin = 0x3f,
  img_adc_desired = 0x40,
  img_tx_end_xpa_off = 0x43,
  img_tx_end_rx_on = 0x44,
  img_tx_frame_xpa_on = 0x45,
  img_thresh62 = 0x46,
  img_nf_thresh = 0x47,
  img_pd_gain_mask = 0x48,
  img_iq_i = 0x4a,
  img_iq_q = 0x4b,
  img_pd_overlap = 0x4c,
  img_ob_01 = 0x4d,
  img_db1_01 = 0x4e,
  img_tx_frame_data = 0x50,
  img_tx_frame_pa_on = 0x51,
  img_bswitch_atten = 0x53,
  img_bswitch_margin = 0x54,
  img_atten2_db = 0x56,
  img_atten2_margin = 0x57,
  img_db2_01 = 0x58,
  img_modal_version = 0x59,
  img_ob_23 = 0x5a,
  // The low nibble is an output bias value. The high nibble holds diversity control bits that are
  // applied from modal version 3 on, so both halves must be masked before use. The byte at
  // img_db1_4_div2 is split the same way.
  img_ob_4_div1 = 0x5b,
  img_db1_23 = 0x5c,
  img_db1_4_div2 = 0x5d,
  img_db2_23 = 0x5e,
  img_db2_4 = 0x5f,
  img_desired_scale = 0x62,
  // Five four-byte spur records fill the 20 bytes from here to img_piers.
  img_spurs = 0x64,
  img_piers = 0x78,
  img_records = 0x7b,
  img_cck = 0xb7,
  img_ofdm = 0xc6,
  img_ht20 = 0xd5,
  img_ctl_index = 0x10b,
  img_ctl_edges = 0x117,
};

// A record is two gains of five points at two bytes a point, which makes 20. Three of them take
// the 60 bytes from img_records at 0x7b to img_cck at 0xb7.
constexpr u32 piers = 3, record_size = 20;
// An entry is four edges of two bytes for the one chain, hence 8.
constexpr u32 ctl_entries = 12, ctl_edges = 4, ctl_entry_size = 8;
constexpr u16 unused_boundary = 58;
constexpr int default_power_offset = -5;

namespace reg {
constexpr u32 ant_common = 0x9964;
constexpr u32 ant_chain = 0x9960;
constexpr u32 iq = 0x9920;
constexpr u32 bswitch[] = {0xa20c, 0xb20c};
constexpr u32 rx_gain[] = {0x9848, 0xa848};
constexpr u32 diversity = 0x99ac;
constexpr u32 fast_diversity = 0xa208;
constexpr u32 analog_1 = 0x7828;
constexpr u32 analog_2 = 0x782c;
constexpr u32 settling = 0x9844;
constexpr u32 desired_size = 0x9850;
constexpr u32 rf_ctl3 = 0x9834;
constexpr u32 rf_ctl2 = 0x9828;
constexpr u32 cca = 0x9864;
constexpr u32 thresh62 = 0x99b8;
constexpr u32 rf_ctl4 = 0x9824;
constexpr u32 scale_six[] = {0xa278, 0xa394, 0xa3dc};
constexpr u32 scale_three = 0xa27c;
constexpr u32 scale_two[] = {0xa398, 0xa3e0};
constexpr u32 boundaries = 0xa26c;
}  // namespace reg

// Offsets of the two-byte image fields, the ones whose byte order matters; the last five are the
// leading halfwords of the spur records. The 13 and 2 in layout are the lengths of these two
// arrays and must change along with them.
constexpr u16 swapped16[] = {0x00, 0x02, 0x04, 0x08, 0x0a, 0x14, 0x16, 0x18,
                             img_spurs, img_spurs + 4, img_spurs + 8, img_spurs + 12, img_spurs + 16};
constexpr u16 swapped32[] = {img_ant_chain, img_ant_common};
constexpr ar5416_eep_layout layout = {0x40, 188, 376, swapped16, 13, swapped32, 2};
// Ties the offsets to the layout: 0x117 is 279, plus 96 bytes of edges and one trailing byte gives
// 376, or 188 words. Moving a field without adjusting the size stops the build.
static_assert(img_ctl_edges + ctl_entries * ctl_entry_size + 1 == 376);

// Builds the word byte by byte, so neither alignment nor host byte order matters. The top byte is
// widened to u32 first because shifting it as an int could run into the sign bit.
u32 le32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | u32{p[3]} << 24; }
u32 low(u8 v) { return v & 0xfu; }
u32 high(u8 v) { return v >> 4; }

bool is_9271(const ar5416_hw* hw) { return hw->mac_version == ar5416_mac_9271; }

int check(ar5416_hw* hw) { return ar5416_eep_check(hw, layout); }
bool load(ar5416_hw* hw) { return ar5416_eep_load(hw, layout); }
// The converter adjustment is the AR9160's alone.
void converter(ar5416_hw*, ar5416_channel*) {}

struct analog_field {
  u32 reg, mask, shift;
};
// Output bias 0-4, driver bias 1 0-4, driver bias 2 0-4: where each goes.
constexpr analog_field fields_9285[15] = {
    {reg::analog_1, 0x00e00000, 21}, {reg::analog_1, 0x001c0000, 18}, {reg::analog_1, 0x00038000, 15},
    {reg::analog_1, 0x00007000, 12}, {reg::analog_1, 0x00000e00, 9},  {reg::analog_1, 0x000001c0, 6},
    {reg::analog_1, 0x00000038, 3},  {reg::analog_1, 0x00000007, 0},  {reg::analog_2, 0xe0000000, 29},
    {reg::analog_2, 0x1c000000, 26}, {reg::analog_2, 0x03800000, 23}, {reg::analog_2, 0x00700000, 20},
    {reg::analog_2, 0x000e0000, 17}, {reg::analog_2, 0x0001c000, 14}, {reg::analog_2, 0x00003800, 11},
};
// The AR9271 has output bias 0-2, driver bias 1 0 and driver bias 2 0.
struct analog_use {
  u32 value;  // index into ob[0..4], d1[5..9], d2[10..14]
  analog_field field;
};
// The positions differ from fields_9285 within the same registers: output bias 0 sits at bit 18
// here and at bit 21 there, where this chip takes driver bias 1. The two tables can't be
// interchanged.
constexpr analog_use fields_9271[] = {
    {0, {reg::analog_1, 0x001c0000, 18}},  {1, {reg::analog_1, 0x00038000, 15}},
    {2, {reg::analog_1, 0x00007000, 12}},  {5, {reg::analog_1, 0x00e00000, 21}},
    {10, {reg::analog_2, 0xe0000000, 29}},
};

}  // namespace

u32 ar9285_eeprom_param(ar5416_hw* hw, u32 id) {
  const u8* e = hw->eeprom;
  switch (id) {
    case 1: return e[img_nf_thresh];
    case 12: return low(e[img_ob_01]);
    case 13: return high(e[img_db1_01]);
    case 20: return ar5416_eep_revision(hw) >= 19 ? e[img_tx_gain] : 0;
    // The negative value travels as a u32, so -5 comes back as 0xfffffffb and has to be converted
    // to a signed type by the reader.
    case 27: return static_cast<u32>(default_power_offset);
    case 32: return e[img_modal_version];
    case 33: return high(e[img_ob_4_div1]);
    default: return ar5416_eep_header_param(hw, id);
  }
}

// Copies the modal header into the radio registers. The image must have been loaded before, since
// fields are picked from hw->eeprom by fixed offset. The image revision and the modal header
// version are separate numbers, and each gates different fields.
void ar9285_board_values_set(ar5416_hw* hw, ar5416_channel*) {
  const u8* e = hw->eeprom;
  const int rev = ar5416_eep_revision(hw);
  const u32 version = e[img_modal_version];

  wr(hw, reg::ant_common, le32(e + img_ant_common));
  wr(hw, reg::ant_chain, le32(e + img_ant_chain));
  rmw(hw, reg::iq, (e[img_iq_i] & 0x3fu) << 5 | (e[img_iq_q] & 0x1fu), 0x7ff);

  // Used for images older than revision 3, which also leave the bswitch registers untouched.
  u32 atten = 23;
  if (rev >= 3) {
    atten = e[img_txrx_atten];
    for (u32 r : reg::bswitch) {
      ar5416_field_write(hw, r, 0x1f000, e[img_bswitch_margin]);
      ar5416_field_write(hw, r, 0x3f, e[img_bswitch_atten]);
      ar5416_field_write(hw, r, 0x3e0000, e[img_atten2_margin]);
      ar5416_field_write(hw, r, 0xfc0, e[img_atten2_db]);
    }
  }
  for (u32 r : reg::rx_gain) {
    ar5416_field_write(hw, r, 0x3f80, atten);
    ar5416_field_write(hw, r, 0x1fc000, e[img_rxtx_margin]);
  }

  if (version >= 3) {
    const u8 d1 = e[img_ob_4_div1], d2 = e[img_db1_4_div2];
    // Gathers seven scattered bits into bits 24 to 30, exactly the mask below. With d1 = 0x50 and
    // d2 = 0x90, bits 24, 25, 28 and 30 are set, giving 0x53000000. The eighth bit, the top of d1,
    // goes to fast_diversity.
    const u32 bits = (d1 >> 4 & 1u) << 24 | (d2 >> 4 & 3u) << 25 | (d2 >> 6 & 3u) << 27 | (d1 >> 5 & 1u) << 29 |
                     (d1 >> 6 & 1u) << 30;
    rmw(hw, reg::diversity, bits, 0x7f000000);
    ar5416_field_write(hw, reg::fast_diversity, 1u << 13, d1 >> 7 & 1);
  }

  // ob[0..4], d1[0..4], d2[0..4] by modal-header version.
  u32 v[15];
  if (version >= 2) {
    const u32 from[15] = {low(e[img_ob_01]),  high(e[img_ob_01]),  low(e[img_ob_23]),  high(e[img_ob_23]),
                          low(e[img_ob_4_div1]), low(e[img_db1_01]), high(e[img_db1_01]), low(e[img_db1_23]),
                          high(e[img_db1_23]), low(e[img_db1_4_div2]), low(e[img_db2_01]), high(e[img_db2_01]),
                          low(e[img_db2_23]), high(e[img_db2_23]), low(e[img_db2_4])};
    for (u32 i = 0; i < 15; ++i) v[i] = from[i];
  } else if (version == 1) {
    const u8 bytes[3] = {e[img_ob_01], e[img_db1_01], e[img_db2_01]};
    for (u32 g = 0; g < 3; ++g) {
      // The low nibble serves the first value of the group and the high nibble the other four:
      // 0x43 becomes 3, 4, 4, 4, 4.
      v[5 * g] = low(bytes[g]);
      for (u32 i = 1; i < 5; ++i) v[5 * g + i] = high(bytes[g]);
    }
  } else {
    for (u32 i = 0; i < 5; ++i) v[i] = low(e[img_ob_01]);
    // Version 0 has no separate driver bias 2, so one nibble supplies both driver bias groups.
    for (u32 i = 5; i < 15; ++i) v[i] = low(e[img_db1_01]);
  }
  if (is_9271(hw)) {
    for (const analog_use& u : fields_9271)
      ar5416_eep_analog_rmw(hw, u.field.reg, u.field.mask, u.field.shift, v[u.value]);
  } else {
    for (u32 i = 0; i < 15; ++i)
      ar5416_eep_analog_rmw(hw, fields_9285[i].reg, fields_9285[i].mask, fields_9285[i].shift, v[i]);
  }

  ar5416_field_write(hw, reg::settling, 0x3f80, e[img_switch_settling]);
  ar5416_field_write(hw, reg::desired_size, 0xff, e[img_adc_desired]);
  const u32 off = e[img_tx_end_xpa_off], on = e[img_tx_frame_xpa_on];
  // Both times are stored twice, off in the upper half and on in the lower: off = 2 and on = 14
  // give 0x02020e0e.
  wr(hw, reg::rf_ctl3, off << 24 | off << 16 | on << 8 | on);
  ar5416_field_write(hw, reg::rf_ctl2, 0xff0000, e[img_tx_end_rx_on]);
  ar5416_field_write(hw, reg::cca, 0xff000, e[img_thresh62]);
  ar5416_field_write(hw, reg::thresh62, 0xff, e[img_thresh62]);
  if (rev >= 2) {
    ar5416_field_write(hw, reg::rf_ctl4, 0xff, e[img_tx_frame_data]);
    ar5416_field_write(hw, reg::rf_ctl4, 0xff00, e[img_tx_frame_pa_on]);
  }

  const u32 s = e[img_desired_scale] & 0x1f;
  // A zero scale means nothing to apply, and the registers then keep their values.
  if (e[img_tx_gain] == 0 && s != 0) {
    // Repeats the five-bit scale in six adjacent fields: s = 1 gives 0x02108421.
    const u32 six = s | s << 5 | s << 10 | s << 15 | s << 20 | s << 25;
    for (u32 r : reg::scale_six) rmw(hw, r, six, 0x3fffffff);
    // Bits 10 to 14 are outside the mask and keep their contents.
    rmw(hw, reg::scale_three, s | s << 5 | s << 15, 0xf83ff);
    for (u32 r : reg::scale_two) rmw(hw, r, s | s << 5, 0x3ff);
  }
}

void ar9285_tx_power_set(ar5416_hw* hw, ar5416_channel* chan, u16 reg_class, u8 antenna_reduction,
                         u8 twice_max_power, u8 power_limit, bool test) {
  const bool is_2g = chan->flags & ar5416_chan_2ghz;
  const u8* e = hw->eeprom;
  const int rev = ar5416_eep_revision(hw);

  // Only antenna gain beyond the allowance lowers the power. With an allowance of 6, a gain of 10
  // and a maximum of 40, scaled is 36, and a power_limit of 30 then brings it to 30.
  int reduction = antenna_reduction - e[img_antenna_gain];
  if (reduction > 0) reduction = 0;
  int scaled = reduction + twice_max_power;
  if (power_limit < scaled) scaled = power_limit;
  if (scaled < 0) scaled = 0;

  u8 cck[5] = {}, ofdm[5] = {}, ht20[9] = {};
  ar5416_eep_legacy_target_power(hw, chan, e + img_cck, 3, cck, false);
  ar5416_eep_legacy_target_power(hw, chan, e + img_ofdm, 3, ofdm, false);
  ar5416_eep_ht_target_power(hw, chan, e + img_ht20, 3, ht20, false);
  const ar5416_eep_ctls ctls = {e + img_ctl_index, ctl_entries, e + img_ctl_edges, ctl_entry_size, ctl_edges, 1};
  // The modes point at the arrays just filled, so the order is fixed: read the target powers,
  // apply the conformance limits, then gather the results into rates.
  const ar5416_eep_mode modes[] = {{1, cck, 4}, {2, ofdm, 4}, {5, ht20, 8}};
  ar5416_eep_ctl_targets(hw, chan, ctls, reg_class, modes, 3, rev <= 2, scaled);
  u8 rates[36];
  ar5416_eep_rates_fill(rates, ofdm, cck, ht20, is_2g);

  // Older images lack the overlap, so the register's current low four bits are used. This read
  // must come before the boundaries register is rewritten below.
  const u8 overlap = static_cast<u8>(rev >= 2 ? e[img_pd_overlap] : rd(hw, reg::boundaries) & 0xf);
  u32 gains[4];
  const u32 gain_count = ar5416_eep_gains(e[img_pd_gain_mask], 2, gains);
  ar5416_eep_gain_register(hw, gain_count, gains);
  // Bit 0 stands for the one chain; when it is clear, the boundary and PDADC registers are left as
  // they are.
  if (e[0x13] & 1) {
    const ar5416_eep_piers p = {e + img_records, record_size, 2, 5, e + img_piers, piers};
    u16 boundaries[4] = {};
    u8 pdadc[128];
    ar5416_eep_pdadc_table(hw, chan, p, overlap, boundaries, pdadc, gain_count, unused_boundary);
    wr(hw, reg::boundaries, ar5416_eep_boundary_word(overlap, boundaries));
    ar5416_eep_pdadc_write(hw, 0, pdadc);
  }

  const u8 largest = ar5416_eep_rates_limit(rates);
  // Taken before the shift below, so the reported maximum doesn't include the register offset. A
  // test call stops after this, but the gain and calibration registers have been written by then.
  hw->regulatory.max_power = test ? largest : rates[0];
  if (test) return;
  // Ten is twice the 5 in default_power_offset, because rates are counted in half dB.
  ar5416_eep_rates_shift(rates, 10);
  ar5416_eep_rates_write(hw, rates, true, 0);
}

u16 ar9285_spur_channel(ar5416_hw* hw, u32 i, bool is_2ghz) {
  return ar5416_eep_spur(hw, i, is_2ghz, hw->eeprom + img_spurs);
}

const ar5416_eeprom_ops ar9285_eeprom_ops = {
    .eeprom_check = check,
    .eeprom_param = ar9285_eeprom_param,
    .eeprom_load = load,
    .eeprom_version = ar5416_eep_version,
    .eeprom_revision = ar5416_eep_revision,
    .board_values_set = ar9285_board_values_set,
    .converter_values_adjust = converter,
    .tx_power_set = ar9285_tx_power_set,
    .spur_channel = ar9285_spur_channel,
};

}  // namespace vesk
