// AR9280-generation PHY operations (AR9280, AR9285, AR9287, AR9271): an
// integrated radio tuned through one synthesiser register instead of RF
// banks. They replace a few of the older operations (ar5416_phy.cpp),
// which the generation attach installs first.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

namespace {

namespace reg {
constexpr u32 phy_synth_control = 0x9874;
constexpr u32 phy_ccck_tx = 0xa204;
constexpr u32 pll_status = 0x7868;
constexpr u32 phy_tx_pwrctrl = 0xa22c;
constexpr u32 phy_timing_ctrl4 = 0x9920;
constexpr u32 phy_spur_reg = 0x994c;
constexpr u32 phy_timing11 = 0x99a0;
constexpr u32 phy_sfcorr_ext = 0x99c0;
constexpr u32 phy_tx_gain_9287 = 0xa27c;
constexpr u32 analog_9287_tx = 0x7898;
constexpr u32 phy_tx_gain_table = 0xa300;
constexpr u32 phy_antenna_comb = 0x99ac;
}  // namespace reg

constexpr u32 synth_bit28 = 1u << 28;
constexpr u32 synth_bit29 = 1u << 29;
constexpr u32 synth_kept = 0xc0000000;

// EEPROM parameters read here.
enum : u32 { param_open_loop = 19, param_fractional = 23 };

bool is_2ghz(const ar5416_channel* chan) { return chan->flags & ar5416_chan_2ghz; }
bool is_ht40(const ar5416_channel* chan) { return chan->mode & (ar5416_chan_ht40plus | ar5416_chan_ht40minus); }

// The radio tunes to the middle of the occupied band, which for a 40 MHz channel lies 10 MHz from
// the control channel.
u32 synth_centre(ar5416_hw* hw, const ar5416_channel* chan) {
  u16 f[3];
  ar5416_centre_freqs(hw, chan, f);
  return f[0];
}

// A missing EEPROM hook reads as 0, which the callers take as the feature being off.
u32 param(ar5416_hw* hw, u32 id) {
  return hw->eeprom_ops && hw->eeprom_ops->eeprom_param ? hw->eeprom_ops->eeprom_param(hw, id) : 0;
}

// Builds the synthesiser word in one of three ways: fractional for 2.4 GHz, finer fractional for 5
// GHz, or an integer divider where the 5 GHz frequency allows it. The top two bits of the register
// are preserved.
int ar9280_phy_rf_set_channel(ar5416_hw* hw, ar5416_channel* chan) {
  const u32 c = synth_centre(hw, chan);
  u32 word = rd(hw, reg::phy_synth_control) & synth_kept;
  if (c <= 4799) {
    // For 2412 the fraction is 0xa0cccc. Up to 4799 it stays below bit 25 and cannot touch the
    // flag bits.
    word |= (c << 16) / 15 | synth_bit29 | synth_bit28;
    if (hw->mac_version > 0x17f) {
      u32 counter = 0;
      // 2484 MHz needs its own CCK filter. Later chips load it from a table, earlier ones use one
      // register bit, and both restore the normal filter on other channels.
      ar5416_ini_write_column(hw, hw->ini[c == 2484 ? ar5416_ini_cck_japan : ar5416_ini_cck_normal], 1, &counter);
    } else if (c == 2484) {
      set_bits(hw, reg::phy_ccck_tx, 1u << 4);
    } else {
      clear_bits(hw, reg::phy_ccck_tx, 1u << 4);
    }
  } else if (param(hw, param_fractional) || (c % 20 != 0 && c % 10 != 0)) {
    word |= (c << 15) / 15 | synth_bit28;
    ar5416_field_write(hw, reg::pll_status, 0xf8000000, 0x1f);
  } else {
    // n comes out exact: 5180 gives refsel 3 and n = 259, 5190 gives refsel 2 and n = 519. The low
    // nine bits of n go to bit 17 and the rest is shifted up by one, so 519 is split into 7 and
    // 0x200.
    const u32 refsel = c % 20 == 0 ? 3 : 2;
    const u32 n = ((24u >> refsel) * c) / 60;
    word |= (n & 0x1ff) << 17 | (n & ~0x1ffu) << 1 | refsel << 26;
  }
  wr(hw, reg::phy_synth_control, word);
  hw->current = chan;
  return 0;
}

// Looks for the first EEPROM spur close enough to the centre and programs the cancelling filter
// for it. b is the spur's offset from the centre in MHz.
void ar9280_phy_spur_mitigate(ar5416_hw* hw, ar5416_channel* chan) {
  hw->spur_mode = 2;
  const i32 c = static_cast<i32>(synth_centre(hw, chan));
  const bool ht40 = is_ht40(chan);
  const i32 range = ht40 ? 18 : 9;
  bool found = false;
  i32 b = 0;
  if (hw->eeprom_ops && hw->eeprom_ops->spur_channel) {
    for (u32 i = 0; i < 5; ++i) {
      const u16 s = hw->eeprom_ops->spur_channel(hw, i, is_2ghz(chan));
      // 0x8000 ends the list. Other entries count tenths of a MHz above 2300 or 4900: 1400 is 2440
      // MHz, which gives b = 3 on a 2437 MHz centre.
      if (s == 0x8000) break;
      b = static_cast<i32>(s / 10) + (is_2ghz(chan) ? 2300 : 4900) - c;
      if (b >= -range && b <= range) {
        found = true;
        break;
      }
    }
  }
  // Done even when no spur is found, so a setting from the previous channel does not linger.
  clear_bits(hw, reg::phy_tx_pwrctrl, 1u << 6);
  if (!found) return;

  burst_begin(hw);
  set_bits(hw, reg::phy_timing_ctrl4, 0xf0000000);
  wr(hw, reg::phy_spur_reg, 0x3ffff28);
  i32 freq = b, phase;
  u32 lower = 0;
  if (ht40) {
    // The spur is seen from the half of the channel it falls in.
    if (b >= 0) {
      // Re-centres the offset on the 20 MHz half: b = 15 becomes 5 in the upper half, and b = -15
      // becomes -5 in the lower one.
      freq = b - 10;
    } else {
      freq = b + 10;
      lower = 1;
    }
    phase = b * (1 << 18) / 10;
  } else {
    phase = b * (1 << 19) / 10;
  }
  const i32 d = is_2ghz(chan) ? 44 : 40;
  // With b = 3 on a 20 MHz channel at 2.4 GHz, phase is 157286 and delta 139. Negative results are
  // cut to two's complement fields of 20 and 10 bits by the masks below.
  const i32 delta = freq * (1 << 11) / d;
  wr(hw, reg::phy_timing11,
     0x40000000 | (static_cast<u32>(delta) & 0x3ff) << 20 | (static_cast<u32>(phase) & 0xfffff));
  wr(hw, reg::phy_sfcorr_ext, lower << 28);
  burst_end(hw);
  ar5416_spur_masks_write(hw, 320 * b);
}

// Applies only to open-loop power control. Chips above 0x17f just switch it on; the others record
// the 22 base gains from the table and restart the correction at 0.
void ar9280_phy_tx_gain_init(ar5416_hw* hw) {
  if (hw->mac_version <= 0x7f || !param(hw, param_open_loop)) return;
  if (hw->mac_version > 0x17f) {
    set_bits(hw, reg::phy_tx_gain_9287, 1u << 31);
    rmw(hw, reg::analog_9287_tx, 2u << 14, 3u << 14);
    if (hw->analog_pause) efi_delay_us(100);
    efi_delay_us(100);
    return;
  }
  for (u32 i = 0; i < 22; ++i) hw->tcomp_base_gains[i] = rd(hw, reg::phy_tx_gain_table + 4 * i) >> 12 & 0x7f;
  hw->tcomp_correction = 0;
}

// The null case serves the resets and wake-ups that run before a channel is chosen. The fast clock
// and the AR9280 use fixed 5 GHz values that ignore half and quarter width.
u32 ar9280_phy_pll_value(ar5416_hw* hw, ar5416_channel* chan) {
  if (!chan) return 0x142c;
  const u32 base = chan->flags & ar5416_chan_half ? 0x5400 : chan->flags & ar5416_chan_quarter ? 0x9400 : 0x1400;
  if (is_2ghz(chan)) return base | 0x2c;
  if (hw->caps & ar5416_cap_fast_clock) return 0x142c;
  if (hw->mac_version == ar5416_mac_9280) return 0x2850;
  return base | 0x28;
}

// Each reading is a signed 9-bit field. Slots 0 and 1 are the chains on the control channel, 3 and
// 4 the same chains on the extension. Slots that do not apply are left untouched, so the caller
// must initialise the array.
void ar9280_phy_read_noise_floor(ar5416_hw* hw, i16 readings[6]) {
  const bool ht40 = hw->current && is_ht40(hw->current);
  const bool two_chains = hw->mac_version != ar5416_mac_9285 && hw->mac_version != ar5416_mac_9271;
  readings[0] = ar5416_nf_sign_extend(rd(hw, hw->nf_regs[0]) >> 20 & 0x1ff);
  if (ht40) readings[3] = ar5416_nf_sign_extend(rd(hw, hw->nf_regs[3]) >> 16 & 0x1ff);
  if (!two_chains) return;
  readings[1] = ar5416_nf_sign_extend(rd(hw, hw->nf_regs[1]) >> 20 & 0x1ff);
  if (ht40) readings[4] = ar5416_nf_sign_extend(rd(hw, hw->nf_regs[4]) >> 16 & 0x1ff);
}

void ar9280_antenna_comb_get(ar5416_hw* hw, void* out) {
  auto* conf = static_cast<ar5416_antenna_comb*>(out);
  const u32 v = rd(hw, reg::phy_antenna_comb);
  conf->main = static_cast<u8>(v >> 27 & 3);
  conf->alternate = static_cast<u8>(v >> 25 & 3);
  conf->bias = static_cast<u8>(v >> 9 & 0x3f);
  // This and the mode are constants for the generation, not values read from the chip.
  conf->lna_gain = -3;
  conf->mode = 0;
}

void ar9280_antenna_comb_set(ar5416_hw* hw, const void* in) {
  const auto* conf = static_cast<const ar5416_antenna_comb*>(in);
  // The mask clears just the three fields being written, bits 25 to 28 and 9 to 14, and keeps the
  // rest.
  u32 v = rd(hw, reg::phy_antenna_comb) & 0xe1ff81ff;
  v |= u32{conf->main & 3u} << 27 | u32{conf->alternate & 3u} << 25 | u32{conf->bias & 0x3fu} << 9;
  wr(hw, reg::phy_antenna_comb, v);
}

struct nf_limit_row {
  u32 mac;
  i16 limits[3];
};
constexpr nf_limit_row nf_limits_2ghz[] = {
    {ar5416_mac_9285, {-108, -127, -118}},
    {ar5416_mac_9287, {-110, -127, -120}},
    {ar5416_mac_9271, {-116, -127, -118}},
};

}  // namespace

void ar9280_phy_attach(ar5416_hw* hw) {
  ar5416_private_ops& ops = hw->priv_ops;
  ops.phy_rf_alloc_banks = nullptr;
  ops.phy_rf_free_banks = nullptr;
  ops.phy_rf_write_banks = nullptr;
  ops.phy_rf_set_channel = ar9280_phy_rf_set_channel;
  ops.phy_spur_mitigate = ar9280_phy_spur_mitigate;
  ops.phy_tx_gain_init = ar9280_phy_tx_gain_init;
  ops.phy_pll_value = ar9280_phy_pll_value;
  ops.phy_read_noise_floor = ar9280_phy_read_noise_floor;
  hw->ops.phy_antenna_comb_get = ar9280_antenna_comb_get;
  hw->ops.phy_antenna_comb_set = ar9280_antenna_comb_set;

  for (const nf_limit_row& row : nf_limits_2ghz) {
    if (row.mac != hw->mac_version) continue;
    // Only the first three limits are replaced for a listed chip; the other three keep what was
    // set before. Unlisted chips get all six below.
    for (u32 i = 0; i < 3; ++i) hw->nf_limits[i] = row.limits[i];
    return;
  }
  constexpr i16 ar9280_limits[6] = {-97, -127, -112, -102, -122, -112};
  for (u32 i = 0; i < 6; ++i) hw->nf_limits[i] = ar9280_limits[i];
}

}  // namespace vesk
