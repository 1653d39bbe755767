// AR9300-generation PHY operations (AR9300, AR9485): the synthesiser,
// the staged initial values, channel registers, spur mitigation for CCK
// and OFDM, the noise-immunity commands relative to the baseline reset
// left, and the few helpers that reset and calibration call directly.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

namespace {

namespace reg {
constexpr u32 rx_buffer = 0x0060;
constexpr u32 gtt = 0x0064;
constexpr u32 cst = 0x006c;
constexpr u32 pcu_8048 = 0x8048;
constexpr u32 pcu_8344 = 0x8344;
constexpr u32 tx_chainmask = 0x832c;
constexpr u32 phy_timing3 = 0x9808;
constexpr u32 phy_timing4 = 0x980c;
constexpr u32 phy_cycpwr = 0x9810;
constexpr u32 phy_timing11 = 0x9818;
constexpr u32 phy_spur_mask_a = 0x981c;
constexpr u32 phy_firstep_low = 0x9820;
constexpr u32 phy_sfcorr = 0x9824;
constexpr u32 phy_sfcorr_low = 0x9828;
constexpr u32 phy_sfcorr_ext = 0x982c;
constexpr u32 phy_ext_cycpwr = 0x9830;
constexpr u32 phy_spectral_1 = 0x9834;
constexpr u32 phy_spectral_2 = 0x9838;
constexpr u32 phy_radar_ext = 0x983c;
constexpr u32 phy_pilot_spur_mask = 0x9c0c;
constexpr u32 phy_chan_spur_mask = 0x9c10;
constexpr u32 phy_half_gi = 0x9c14;
constexpr u32 phy_firstep = 0x9e10;
constexpr u32 phy_antenna_comb = 0x9e28;
constexpr u32 phy_cck_spur = 0x9fcc;
constexpr u32 phy_mrc_cck = 0x9fd0;
constexpr u32 phy_antenna_diversity = 0x9fc0;
constexpr u32 phy_gen_ctrl = 0xa204;
constexpr u32 phy_mode = 0xa208;
constexpr u32 phy_active = 0xa20c;
constexpr u32 phy_spur_mask_b = 0xa220;
constexpr u32 phy_rfbus_req = 0xa23c;
constexpr u32 phy_rfbus_grant = 0xa240;
constexpr u32 phy_rx_delay = 0xa254;
constexpr u32 phy_rx_chainmask = 0xa2a0;
constexpr u32 phy_cal_chainmask = 0xa2c0;
constexpr u32 phy_cck_detect = 0xa2c4;
constexpr u32 phy_analog_swap = 0xa34c;
constexpr u32 phy_synth_band = 0xa340;
constexpr u32 synth_ctl = 0x1608c;
constexpr u32 synth_chansel = 0x16098;
}  // namespace reg

constexpr u32 ar9485_synth_steps = 120;

bool is_2ghz(const ar5416_channel* chan) { return chan->flags & ar5416_chan_2ghz; }
bool is_5ghz(const ar5416_channel* chan) { return chan->flags & ar5416_chan_5ghz; }
bool is_ht40(const ar5416_channel* chan) { return chan->mode & (ar5416_chan_ht40plus | ar5416_chan_ht40minus); }

u32 synth_centre(ar5416_hw* hw, const ar5416_channel* chan) {
  u16 f[3];
  ar5416_centre_freqs(hw, chan, f);
  return f[0];
}

// Returns a field shifted down to bit 0. The mask must not be zero, because the count of trailing
// zeros is undefined for it.
u32 field(ar5416_hw* hw, u32 r, u32 mask) { return (rd(hw, r) & mask) >> __builtin_ctz(mask); }

// ---- Synthesiser ----

int ar9300_phy_rf_set_channel(ar5416_hw* hw, ar5416_channel* chan) {
  const u32 c = synth_centre(hw, chan);
  u32 chansel, band = 0;
  if (c <= 4799) {
    band = 1;
    if (hw->mac_version == ar5416_mac_9485) {
      const u32 x = 4 * c;
      // The AR9485 word is 4c / 120 with 17 fraction bits, whole part and remainder computed
      // apart. For 2412 MHz, 9648 / 120 is 80 rest 48, giving 80 * 131072 + 52428 = 10538188.
      chansel = (x / ar9485_synth_steps) << 17 | ((x % ar9485_synth_steps) << 17) / ar9485_synth_steps;
    } else {
      // This is c / 15 with 16 fraction bits. 2412 MHz gives 10538188, the same word as the AR9485
      // branch.
      chansel = (c << 16) / 15;
    }
  } else {
    // The upper band uses a quarter of the lower band's scale: 5180 MHz gives 11315882, halved to
    // 5657941.
    chansel = ((c << 15) / 15) >> 1;
  }
  wr(hw, reg::phy_synth_band, band << 29);
  set_bits(hw, reg::synth_ctl, 1u << 1);
  // The channel word lands first, then the load strobe takes it.
  wr(hw, reg::synth_chansel, chansel << 2 | 0x40000000);
  wr(hw, reg::synth_chansel, chansel << 2 | 0xc0000000);
  hw->current = chan;
  return 0;
}

// ---- Initial values ----

int ar9300_phy_write_ini(ar5416_hw* hw, ar5416_channel* chan) {
  const u32 column = ar5416_modes_column(chan->mode);
  // Column 0 of a table holds register addresses, so a zero column means the mode has no values.
  // Returning here leaves the chip untouched.
  if (!column) return ar5416_err_inval;
  constexpr ar5416_ini_slot stages[3][4] = {
      {ar5416_ini_soc_pre, ar5416_ini_mac_pre, ar5416_ini_bb_pre, ar5416_ini_radio_pre},
      {ar5416_ini_soc_core, ar5416_ini_mac_core, ar5416_ini_bb_core, ar5416_ini_radio_core},
      {ar5416_ini_soc_post, ar5416_ini_mac_post, ar5416_ini_bb_post, ar5416_ini_radio_post},
  };
  // All blocks finish one stage before any begins the next: the pre tables of SoC, MAC, baseband
  // and radio, then the core tables, then the post tables.
  for (const auto& stage : stages)
    for (ar5416_ini_slot slot : stage) ar9300_ini_write_column(hw, hw->ini[slot], column);

  u32 counter = 0;
  // The receive gain table is read from column 1 whatever the mode, while the transmit gain table
  // follows the mode column. One counter runs through these writes.
  ar5416_ini_write_column(hw, hw->ini[ar5416_ini_rx_gain], 1, &counter);
  ar5416_ini_write_column(hw, hw->ini[ar5416_ini_tx_gain], column, &counter);
  if (is_5ghz(chan) && (hw->caps & ar5416_cap_fast_clock))
    ar5416_ini_write_column(hw, hw->ini[ar5416_ini_additional_modes], column, &counter);

  set_bits(hw, reg::pcu_8048, 1u << 5 | 1u << 25);
  // Clears bit 6 and sets bits 3 and 17, keeping the rest of the register.
  wr(hw, reg::pcu_8344, (rd(hw, reg::pcu_8344) & ~0x40u) | 0x20008);

  hw->priv_ops.phy_set_channel_regs(hw, chan);
  // Chain masks are written after the tables, so no table value can replace them.
  ar9300_set_chains(hw, hw->cur_rx_chainmask, hw->cur_tx_chainmask);
  // Transmit power needs both the EEPROM operations and the stack's channel, whose max_power is
  // doubled for the call. The regulatory limit is capped at 63 before it is narrowed to a byte.
  if (hw->eeprom_ops && hw->eeprom_ops->tx_power_set && chan->chan) {
    const u16 limit = hw->regulatory.power_limit;
    hw->eeprom_ops->tx_power_set(hw, chan, ar5416_reg_class(&hw->regulatory, chan), 0,
                                 static_cast<u8>(2 * chan->chan->max_power), static_cast<u8>(limit < 63 ? limit : 63),
                                 false);
  }
  return 0;
}

// ---- Channel registers, activation, RF mode ----

void ar9300_phy_set_channel_regs(ar5416_hw* hw, ar5416_channel* chan) {
  const u32 old = rd(hw, reg::phy_gen_ctrl);
  u32 bits = old & (1u << 11);
  // 0x3d4 is 0x3c4 with bit 4 added. On 40 MHz channels the spur code reads that bit back to
  // decide which side its reference frequency lies on, so this register must be set before spur
  // mitigation.
  if (chan->mode == 0x20080 || chan->mode == 0x20100)
    bits |= 0x3d4;
  else if (chan->mode == 0x40080 || chan->mode == 0x40100)
    bits |= 0x3c4;
  else
    bits |= 0x3c0;
  wr(hw, reg::phy_gen_ctrl, (old | bits) & ~(1u << 10));
  ar5416_reg_8318_clear(hw);
  burst_begin(hw);
  wr(hw, reg::gtt, 0x190000);
  wr(hw, reg::cst, 0xf0000);
  burst_end(hw);
}

// Converts the low 14 bits of the receive delay register to microseconds. A reading of 1000 gives
// 100 in general and 4000 / 22 = 181 for 11b. A null channel is allowed and takes the general
// case.
u32 activation_delay(ar5416_hw* hw, const ar5416_channel* chan) {
  const u32 t = rd(hw, reg::phy_rx_delay) & 0x3fff;
  return chan && chan->mode == ar5416_mode_b ? 4 * t / 22 : t / 10;
}

// The delay is worked out before activation, and a further 100 microseconds are added: a register
// value of 1000 waits 200 in all.
void ar9300_phy_activate(ar5416_hw* hw, ar5416_channel* chan) {
  const u32 delay = activation_delay(hw, chan);
  wr(hw, reg::phy_active, 1);
  efi_delay_us(delay + 100);
}

void ar9300_phy_deactivate(ar5416_hw* hw) { wr(hw, reg::phy_active, 0); }

// Asks for the RF bus and waits up to 100 ms for the grant bit. The request stays raised after a
// timeout too, until ar9300_phy_rf_bus_release drops it.
bool ar9300_phy_rf_bus_claim(ar5416_hw* hw) {
  wr(hw, reg::phy_rfbus_req, 1);
  return ar5416_wait_reg(hw, reg::phy_rfbus_grant, 1, 1, 100000);
}

void ar9300_phy_rf_bus_release(ar5416_hw* hw) {
  // The wait comes before the request is dropped, so the radio has settled when the bus is given
  // back. hw->current may still be null here, which activation_delay accepts.
  efi_delay_us(activation_delay(hw, hw->current) + 100);
  wr(hw, reg::phy_rfbus_req, 0);
}

void ar9300_phy_set_rf_mode(ar5416_hw* hw, ar5416_channel* chan) {
  if (!chan) return;
  u32 v = 0;
  const bool ofdm_or_ht =
      chan->flags & (ar5416_chan_ofdm | ar5416_chan_ht20 | ar5416_chan_ht40plus | ar5416_chan_ht40minus);
  if (chan->mode == ar5416_mode_b || (is_2ghz(chan) && ofdm_or_ht)) v = 4;
  // The fast-clock value replaces the earlier one but keeps bit 2 set, which ofdm_spur_program
  // tests later in this register.
  if (is_5ghz(chan) && (hw->caps & ar5416_cap_fast_clock)) v = 0x104;
  wr(hw, reg::phy_mode, v);
}

// Derives the timing coefficient from a scaled clock divided by the centre frequency, and stores
// it as mantissa and exponent. Half-rate and quarter-rate channels use a half and a quarter of the
// clock. At 2412 MHz and full rate coef is 1677721600 / 2412 = 695572.
void ar9300_phy_set_delta_slope(ar5416_hw* hw, ar5416_channel* chan) {
  const u32 clock =
      chan->flags & ar5416_chan_half ? 0x32000000 : chan->flags & ar5416_chan_quarter ? 0x19000000 : 0x64000000;
  const u32 coef = clock / synth_centre(hw, chan);
  u32 mantissa, exponent;
  ar5416_coef_split(coef, &mantissa, &exponent);
  ar5416_field_write(hw, reg::phy_timing3, 0xfffe0000, mantissa);
  ar5416_field_write(hw, reg::phy_timing3, 0x0001e000, exponent);
  // The short guard interval shortens an OFDM symbol from 4 to 3.6 microseconds, hence nine
  // tenths: 695572 becomes 626014.
  ar5416_coef_split(9 * coef / 10, &mantissa, &exponent);
  ar5416_field_write(hw, reg::phy_half_gi, 0x0007fff0, mantissa);
  ar5416_field_write(hw, reg::phy_half_gi, 0x0000000f, exponent);
}

void ar9300_phy_set_antenna_diversity(ar5416_hw* hw, bool on) {
  if (on)
    set_bits(hw, reg::phy_antenna_diversity, 1u << 13);
  else
    clear_bits(hw, reg::phy_antenna_diversity, 1u << 13);
}

// A missing channel gets the full-rate value, 0x142c; half and quarter rate give 0x542c and
// 0x942c.
u32 ar9300_phy_pll_value(ar5416_hw*, ar5416_channel* chan) {
  if (!chan) return 0x142c;
  const u32 base = chan->flags & ar5416_chan_half ? 0x5400 : chan->flags & ar5416_chan_quarter ? 0x9400 : 0x1400;
  return base + 0x2c;
}

// Fills slots 0 to 2 with the primary readings and 3 to 5 with the extension readings of a 40 MHz
// channel. Slots of inactive chains, and the extension slots on narrower channels, are not
// written, so the caller must give them a value first.
void ar9300_phy_read_noise_floor(ar5416_hw* hw, i16 readings[6]) {
  const bool ht40 = hw->current && is_ht40(hw->current);
  for (u32 i = 0; i < 3; ++i) {
    if (!(hw->cur_rx_chainmask >> i & 1)) continue;
    // The reading is a 9-bit signed field, at bits 20 to 28 in the primary registers and at bits
    // 16 to 24 in the extension ones.
    readings[i] = ar5416_nf_sign_extend(rd(hw, hw->nf_regs[i]) >> 20 & 0x1ff);
    if (ht40) readings[3 + i] = ar5416_nf_sign_extend(rd(hw, hw->nf_regs[3 + i]) >> 16 & 0x1ff);
  }
}

// ---- Noise immunity ----

// The registers of the weak-signal fields, in the baseline's order.
struct weak_field {
  u32 r, mask;
};
// The index ties three places together: the baseline's weak array, this table and the off values
// in the weak-signal command, where index 4 is a 5-bit and index 5 a 6-bit field. Reordering the
// rows means changing all of them.
constexpr weak_field weak_fields[6] = {
    {reg::phy_sfcorr_low, 0x001fc000}, {reg::phy_sfcorr_low, 0x0fe00000}, {reg::phy_sfcorr, 0x00fe0000},
    {reg::phy_sfcorr, 0x7f000000},     {reg::phy_sfcorr, 0x0000001f},     {reg::phy_sfcorr_low, 0x00003f00},
};
constexpr weak_field ext_weak_fields[4] = {
    {reg::phy_sfcorr_ext, 0x001fc000},
    {reg::phy_sfcorr_ext, 0x0fe00000},
    {reg::phy_sfcorr_ext, 0x0000007f},
    {reg::phy_sfcorr_ext, 0x00003f80},
};
constexpr u32 firstep_mask = 0x0003f000;
constexpr u32 firstep_low_mask = 0x00000fc0;
constexpr u32 cycpwr_mask = 0x000000fe;
constexpr u32 ext_cycpwr_mask = 0x0000fe00;
constexpr u32 firstep_max = 20;
constexpr u32 cycpwr_max = 22;

// Saves the current register values as the channel's reference point for later noise-immunity
// commands. It must run once the tables are loaded and before the first command, or the commands
// would work from stale numbers.
void ar9300_phy_ani_baseline(ar5416_hw* hw) {
  ar5416_channel* chan = hw->current;
  if (!chan) return;
  ar9300_ani_baseline& b = chan->ani_baseline;
  for (u32 i = 0; i < 6; ++i) b.weak[i] = static_cast<u8>(field(hw, weak_fields[i].r, weak_fields[i].mask));
  for (u32 i = 0; i < 4; ++i)
    b.ext_weak[i] = static_cast<u8>(field(hw, ext_weak_fields[i].r, ext_weak_fields[i].mask));
  b.firstep = static_cast<u8>(field(hw, reg::phy_firstep, firstep_mask));
  b.firstep_low = static_cast<u8>(field(hw, reg::phy_firstep_low, firstep_low_mask));
  b.cycpwr = static_cast<u8>(field(hw, reg::phy_cycpwr, cycpwr_mask));
  b.ext_cycpwr = static_cast<u8>(field(hw, reg::phy_ext_cycpwr, ext_cycpwr_mask));
  // Level 3 for spur immunity and level 2 for firstep are the ones whose offset is zero (2 * 3 - 6
  // and 2 * 2 - 4), so this state matches registers that have just been read and not moved.
  chan->ani_state.spur_immunity = 3;
  chan->ani_state.firstep = 2;
  chan->ani_state.ofdm_weak_signal = 1;
  chan->ani_state.mrc_cck_off = 0;
}

// The baseline moved by `delta`, kept within 0..max.
u32 offset_clamped(u32 base, i32 delta, u32 max) {
  const i32 v = static_cast<i32>(base) + delta;
  return v < 0 ? 0 : v > static_cast<i32>(max) ? max : static_cast<u32>(v);
}

// Setting the level already in force counts as neither a rise nor a fall.
void count_move(u32 from, u32 to, u32* up, u32* down) {
  if (to > from) ++*up;
  if (to < from) ++*down;
}

// Carries out one noise-immunity command on the current channel. Levels are applied to the saved
// baseline, never to the present register value, so repeating a command or skipping levels does
// not add up offsets. It returns false without a channel, for a level out of range and for an
// unknown command.
bool ar9300_phy_ani_command(ar5416_hw* hw, u32 command, int param) {
  ar5416_channel* chan = hw->current;
  if (!chan) return false;
  ar5416_ani_state& st = chan->ani_state;
  const ar9300_ani_baseline& base = chan->ani_baseline;
  ar5416_ani_stats& stats = hw->ani_stats;
  // A command that ani_functions does not enable loses its bits here, no longer matches its case
  // and ends in the default with false.
  switch (command & hw->ani_functions) {
    case ar5416_ani_cmd_present: return true;
    case ar5416_ani_cmd_ofdm_weak_signal: {
      const bool on = param != 0;
      for (u32 i = 0; i < 6; ++i) {
        // Off: the thresholds at their highest, so nothing weak is detected.
        const u32 off_value = i == 4 ? 31 : i == 5 ? 63 : 127;
        ar5416_field_write(hw, weak_fields[i].r, weak_fields[i].mask, on ? base.weak[i] : off_value);
      }
      for (u32 i = 0; i < 4; ++i)
        ar5416_field_write(hw, ext_weak_fields[i].r, ext_weak_fields[i].mask, on ? base.ext_weak[i] : 127);
      ar5416_field_write(hw, reg::phy_sfcorr_low, 1, on ? 1 : 0);
      count_move(st.ofdm_weak_signal, on, &stats.ofdm_weak_on, &stats.ofdm_weak_off);
      st.ofdm_weak_signal = on;
      return true;
    }
    case ar5416_ani_cmd_firstep: {
      if (param < 0 || param > 8) return false;
      // Levels 0 to 8 move the baseline by -4 to +12. Level 5 adds 6, so a baseline of 18 would
      // reach 24 and is held at 20.
      const i32 delta = 2 * param - 4;
      ar5416_field_write(hw, reg::phy_firstep, firstep_mask, offset_clamped(base.firstep, delta, firstep_max));
      ar5416_field_write(hw, reg::phy_firstep_low, firstep_low_mask,
                         offset_clamped(base.firstep_low, delta, firstep_max));
      count_move(st.firstep, static_cast<u32>(param), &stats.firstep_up, &stats.firstep_down);
      st.firstep = static_cast<u8>(param);
      return true;
    }
    case ar5416_ani_cmd_spur_immunity: {
      if (param < 0 || param > 7) return false;
      // Levels 0 to 7 move the baseline by -6 to +8; level 3 restores it exactly.
      const i32 delta = 2 * param - 6;
      ar5416_field_write(hw, reg::phy_cycpwr, cycpwr_mask, offset_clamped(base.cycpwr, delta, cycpwr_max));
      ar5416_field_write(hw, reg::phy_ext_cycpwr, ext_cycpwr_mask, offset_clamped(base.ext_cycpwr, delta, cycpwr_max));
      count_move(st.spur_immunity, static_cast<u32>(param), &stats.spur_up, &stats.spur_down);
      st.spur_immunity = static_cast<u8>(param);
      return true;
    }
    case ar5416_ani_cmd_mrc_cck: {
      const bool on = param != 0;
      ar5416_field_write(hw, reg::phy_mrc_cck, 3, on ? 3 : 0);
      // The state stores the inverse, mrc_cck_off, so `on` equal to the stored flag means a
      // change. Starting from 0, a param of 0 sets the flag to 1 and counts one mrc_off; a repeat
      // counts nothing.
      if (on == (st.mrc_cck_off != 0)) {
        st.mrc_cck_off = !on;
        ++*(on ? &stats.mrc_on : &stats.mrc_off);
      }
      return true;
    }
    default: return false;
  }
}

// ---- Spur mitigation ----

constexpr u32 ar9300_cck_spurs[] = {2420, 2440, 2464, 2480};

// The frequency of a spur-list byte of the AR9300 EEPROM.
i32 spur_freq(u8 b, bool two_ghz) { return two_ghz ? 2300 + b : 4800 + 5 * b; }

// Looks for the first known spur close to the channel and programs the CCK filter for it, or turns
// the filter off when none is in range. The AR9485 takes its spurs from the EEPROM, other chips
// from the fixed table.
void cck_spur(ar5416_hw* hw, ar5416_channel* chan) {
  const i32 f = chan->frequency;
  i32 ref = f, range = 10;
  i32 spurs[5];
  u32 count = 0;
  if (hw->mac_version == ar5416_mac_9485) {
    const u8* list = ar9300_eeprom_spur_list(hw, is_2ghz(chan));
    if (!list[0]) return;
    // The list ends at its first zero byte or after five entries, which is also the size of spurs.
    for (u32 i = 0; i < 5 && list[i]; ++i) spurs[count++] = spur_freq(list[i], is_2ghz(chan));
    if (is_ht40(chan)) {
      // On a 40 MHz channel the CCK signal occupies one half, so distances are measured from that
      // half's centre, 10 MHz to either side.
      ref = rd(hw, reg::phy_gen_ctrl) & (1u << 4) ? f - 10 : f + 10;
      range = 19;
    }
  } else {
    for (u32 s : ar9300_cck_spurs) spurs[count++] = static_cast<i32>(s);
  }
  for (u32 i = 0; i < count; ++i) {
    const i32 d = spurs[i] - ref;
    // The limits are exclusive: with range 10, distances from -9 to 9 MHz count as near.
    if (d <= -range || d >= range) continue;
    // Scales the distance by 2^19 / 11. A spur at 2420 on channel 2412 has d = 8 and gives 381300.
    const i32 magnitude = (d < 0 ? -d : d) * (1 << 19) / 11;
    // The field holds a 20-bit two's complement number. d = -2 has magnitude 95325 and is stored
    // as 1048576 - 95325 = 953251.
    const u32 value = static_cast<u32>(d < 0 ? -magnitude : magnitude) & 0xfffff;
    ar5416_field_write(hw, reg::phy_cck_detect, 0x3c0, 7);
    ar5416_field_write(hw, reg::phy_cck_spur, 0x1fe, 0x7f);
    ar5416_field_write(hw, reg::phy_cck_spur, 0x60000000, 2);
    ar5416_field_write(hw, reg::phy_cck_spur, 1, 1);
    ar5416_field_write(hw, reg::phy_cck_spur, 0x1ffffe00, value);
    // There is one filter, so the first spur in range wins and list order sets the priority.
    return;
  }
  ar5416_field_write(hw, reg::phy_cck_detect, 0x3c0, 5);
  ar5416_field_write(hw, reg::phy_cck_spur, 1, 0);
  ar5416_field_write(hw, reg::phy_cck_spur, 0x1ffffe00, 0);
}

// Resets the enable bits and mask fields that ofdm_spur_program sets. Bit 26 of the spur mask
// register is set there only in some modes and never cleared there, so without this step it would
// carry over from an earlier channel.
void ofdm_spur_clear(ar5416_hw* hw) {
  clear_bits(hw, reg::phy_timing4, 0xf0000000);
  clear_bits(hw, reg::phy_timing11, 0xffffffff);
  clear_bits(hw, reg::phy_sfcorr_ext, 1u << 28);
  clear_bits(hw, reg::phy_spur_mask_a, 1u << 8 | 1u << 17 | 0x03fc0000 | 1u << 26);
  clear_bits(hw, reg::phy_pilot_spur_mask, 0xfff);
  clear_bits(hw, reg::phy_chan_spur_mask, 0xfff);
  clear_bits(hw, reg::phy_spur_mask_b, 0x1ffff);
}

// Programs the OFDM spur filter for a spur `d` MHz from the reference. The caller's range check
// bounds d to 9 on 20 MHz channels and 18 on 40 MHz ones, and the fixed-point fields are only wide
// enough for that.
void ofdm_spur_program(ar5416_hw* hw, ar5416_channel* chan, i32 d) {
  u32 flag = 0;
  i32 a, b;
  if (is_ht40(chan)) {
    flag = rd(hw, reg::phy_gen_ctrl) >> 4 & 1;
    // The flag names the half of the 40 MHz channel to treat; a spur below the reference lies in
    // the other half, so the bit flips.
    if (d < 0) flag ^= 1;
    // Moves the distance from the channel's middle to the centre of the half the spur is in. d =
    // 15 becomes 5, so a is 5 * 512 / 11 = 232.
    const i32 offset = d >= 0 ? d - 10 : d + 10;
    a = offset * (1 << 9) / 11;
    // The scale is half that of the 20 MHz branch, which makes room for twice the distance: d = 18
    // here and d = 9 there both give 471859.
    b = d * (1 << 17) / 5;
  } else {
    a = d * (1 << 9) / 11;
    b = d * (1 << 18) / 5;
  }
  ar5416_field_write(hw, reg::phy_timing4, 1u << 30, 1);
  ar5416_field_write(hw, reg::phy_timing11, 0x3ff00000, static_cast<u32>(a));
  ar5416_field_write(hw, reg::phy_timing11, 0x000fffff, static_cast<u32>(b));
  ar5416_field_write(hw, reg::phy_sfcorr_ext, 1u << 28, flag);
  ar5416_field_write(hw, reg::phy_timing11, 1u << 30, 1);
  ar5416_field_write(hw, reg::phy_timing11, 1u << 31, 1);
  ar5416_field_write(hw, reg::phy_timing4, 1u << 31, 1);
  ar5416_field_write(hw, reg::phy_spur_mask_a, 0xff, 0x22);
  ar5416_field_write(hw, reg::phy_spur_mask_a, 1u << 8, 1);
  if (rd(hw, reg::phy_mode) & (1u << 2)) ar5416_field_write(hw, reg::phy_spur_mask_a, 1u << 26, 1);
  // Converts MHz to OFDM subcarriers, which are 5/16 MHz apart. Division truncates toward zero, so
  // negative results are moved one further down: d = 4 gives 12, d = -4 gives -13, stored in 7
  // bits as 115.
  i32 m = 16 * d / 5;
  if (m < 0) --m;
  const u32 mask_index = static_cast<u32>(m) & 0x7f;
  ar5416_field_write(hw, reg::phy_spur_mask_a, 1u << 17, 1);
  ar5416_field_write(hw, reg::phy_timing4, 1u << 28, 1);
  ar5416_field_write(hw, reg::phy_timing4, 1u << 29, 1);
  ar5416_field_write(hw, reg::phy_pilot_spur_mask, 0xfe0, mask_index);
  ar5416_field_write(hw, reg::phy_chan_spur_mask, 0xfe0, mask_index);
  ar5416_field_write(hw, reg::phy_spur_mask_b, 0x1fc00, mask_index);
  ar5416_field_write(hw, reg::phy_pilot_spur_mask, 0x1f, 12);
  ar5416_field_write(hw, reg::phy_chan_spur_mask, 0x1f, 12);
  ar5416_field_write(hw, reg::phy_spur_mask_b, 0x3ff, 0xa0);
  ar5416_field_write(hw, reg::phy_spur_mask_a, 0x03fc0000, 0xff);
}

// Finds the first EEPROM spur near the channel and hands its distance to ofdm_spur_program. An
// empty list returns before any register is touched.
void ofdm_spur(ar5416_hw* hw, ar5416_channel* chan) {
  const bool five = chan->flags & ar5416_chan_5ghz;
  const u8* list = ar9300_eeprom_spur_list(hw, !five);
  if (!list[0]) return;
  const i32 f = chan->frequency;
  i32 ref = f, range = 10;
  if (is_ht40(chan)) {
    // The OFDM reference sits on the other side from the CCK one.
    ref = rd(hw, reg::phy_gen_ctrl) & (1u << 4) ? f + 10 : f - 10;
    // With this exclusive limit, d is at most 18 in magnitude. The resulting 471859 stays below
    // 524288, the bound of the signed 20-bit field; a wider range would overflow it.
    range = 19;
  }
  // Clearing before the search means a channel with no spur in range ends with mitigation off.
  ofdm_spur_clear(hw);
  for (u32 i = 0; i < 5 && list[i]; ++i) {
    const i32 d = spur_freq(list[i], !five) - ref;
    if (d <= -range || d >= range) continue;
    ofdm_spur_program(hw, chan, d);
    return;
  }
}

void ar9300_phy_spur_mitigate(ar5416_hw* hw, ar5416_channel* chan) {
  cck_spur(hw, chan);
  ofdm_spur(hw, chan);
}

// ---- Antenna combining (nothing in this driver calls these) ----

void ar9300_antenna_comb_get(ar5416_hw* hw, void* out) {
  auto* conf = static_cast<ar5416_antenna_comb*>(out);
  const u32 v = rd(hw, reg::phy_antenna_comb);
  conf->main = static_cast<u8>(v >> 27 & 3);
  conf->alternate = static_cast<u8>(v >> 25 & 3);
  conf->bias = static_cast<u8>(v >> 9 & 0x3f);
  // The gain and the mode are constants and not read from the chip. bit30 and bit29 of the
  // structure are not filled in.
  conf->lna_gain = -9;
  conf->mode = 2;
}

void ar9300_antenna_comb_set(ar5416_hw* hw, const void* in) {
  const auto* conf = static_cast<const ar5416_antenna_comb*>(in);
  // The mask clears exactly the fields written below, bits 9 to 14 and 25 to 30, and keeps the
  // rest.
  u32 v = rd(hw, reg::phy_antenna_comb) & 0x81ff81ff;
  v |= u32{conf->main & 3u} << 27 | u32{conf->alternate & 3u} << 25 | u32{conf->bias & 0x3fu} << 9 |
       u32{conf->bit30 & 1u} << 30 | u32{conf->bit29 & 1u} << 29;
  wr(hw, reg::phy_antenna_comb, v);
}

// Gives the scan setter the one-argument shape of the phy_spectral_scan hook; a null scan is its
// request to stop.
void spectral_scan_stop(ar5416_hw* hw) { ar9300_phy_spectral_scan_set(hw, nullptr); }

}  // namespace

void ar9300_phy_spectral_scan_set(ar5416_hw* hw, const ar5416_spectral_scan* scan) {
  ar5416_spectral_scan_write(hw, {reg::phy_spectral_1, reg::phy_spectral_2, reg::phy_radar_ext}, scan);
}

void ar9300_set_rx_buffer_size(ar5416_hw* hw, u32 size) { wr(hw, reg::rx_buffer, size & 0xfff); }

void ar9300_set_chains(ar5416_hw* hw, u8 rx, u8 tx) {
  // A receive mask outside this set, such as 0 or 4, leaves both receive registers as they were;
  // the transmit mask below is written regardless. Mask 5, chains 0 and 2 without 1, also needs
  // the analog swap bit.
  if (rx == 1 || rx == 2 || rx == 3 || rx == 5 || rx == 7) {
    if (rx == 5) set_bits(hw, reg::phy_analog_swap, 1u << 6);
    wr(hw, reg::phy_rx_chainmask, rx);
    wr(hw, reg::phy_cal_chainmask, rx);
  }
  // Boards that declare it drive only two of three chains.
  wr(hw, reg::tx_chainmask, tx == 7 && (hw->caps & ar5416_cap_bit15) ? 3 : tx);
  if (tx == 5) set_bits(hw, reg::phy_analog_swap, 1u << 6);
}

// Writes one column of a table whose rows start with the register address. Absent or empty tables
// are skipped, so optional slots need no check by the caller.
void ar9300_ini_write_column(ar5416_hw* hw, const ar5416_ini_array& array, u32 column) {
  if (!array.cells || !array.rows) return;
  // Tables with a single value per register have only two columns. Asking such a table for column
  // 3 falls back to column 1 instead of reading into the next row.
  const u32 c = column < array.columns ? column : 1;
  for (u32 r = 0; r < array.rows; ++r) {
    const u32* row = array.cells + r * array.columns;
    wr(hw, row[0], row[c]);
    // A short pause after every 64 writes gives the chip time to absorb a long table.
    if ((r + 1) % 64 == 0) efi_delay_us(1);
  }
}

// Fills in the noise-floor tables and the hooks of this generation. Hooks it has no use for are
// set to null explicitly, so nothing from an earlier assignment remains.
void ar9300_phy_attach(ar5416_hw* hw) {
  // Three primary registers, then three extension ones. ar9300_phy_read_noise_floor relies on this
  // order when it uses index 3 + i, and the limits below follow it too.
  constexpr u32 nf_regs[6] = {0x9e1c, 0xae1c, 0xbe1c, 0x9830, 0xa830, 0xb830};
  constexpr i16 nf_limits[6] = {-95, -125, -110, -100, -125, -115};
  for (u32 i = 0; i < 6; ++i) {
    hw->nf_regs[i] = nf_regs[i];
    hw->nf_limits[i] = nf_limits[i];
  }
  ar5416_private_ops& ops = hw->priv_ops;
  ops.phy_rf_set_channel = ar9300_phy_rf_set_channel;
  ops.phy_spur_mitigate = ar9300_phy_spur_mitigate;
  ops.phy_rf_alloc_banks = nullptr;
  ops.phy_rf_free_banks = nullptr;
  ops.phy_rf_write_banks = nullptr;
  ops.phy_set_channel_regs = ar9300_phy_set_channel_regs;
  ops.phy_activate = ar9300_phy_activate;
  ops.phy_write_ini = ar9300_phy_write_ini;
  ops.phy_tx_gain_init = nullptr;
  ops.phy_set_rf_mode = ar9300_phy_set_rf_mode;
  ops.phy_deactivate = ar9300_phy_deactivate;
  ops.phy_set_delta_slope = ar9300_phy_set_delta_slope;
  ops.phy_rf_bus_claim = ar9300_phy_rf_bus_claim;
  ops.phy_rf_bus_release = ar9300_phy_rf_bus_release;
  ops.phy_restore_chains = nullptr;
  ops.phy_set_antenna_diversity = ar9300_phy_set_antenna_diversity;
  ops.phy_pll_value = ar9300_phy_pll_value;
  ops.phy_ani_command = ar9300_phy_ani_command;
  ops.phy_read_noise_floor = ar9300_phy_read_noise_floor;
  ops.phy_spectral_scan = spectral_scan_stop;
  ops.phy_ani_baseline = ar9300_phy_ani_baseline;
  hw->ops.phy_antenna_comb_get = ar9300_antenna_comb_get;
  hw->ops.phy_antenna_comb_set = ar9300_antenna_comb_set;
}

}  // namespace vesk
