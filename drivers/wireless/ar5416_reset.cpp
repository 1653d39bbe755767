// AR5416-family reset onto a channel (a fast channel change or a full
// reset) and the MAC-side settings that reset and the driver share.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

namespace {

namespace reg {
constexpr u32 imr = 0x00a0;
constexpr u32 imr_s2 = 0x00ac;
constexpr u32 isr = 0x0080;
constexpr u32 cfg = 0x0014;
constexpr u32 rxcfg = 0x0034;
constexpr u32 txcfg = 0x0030;
constexpr u32 ahb_mode = 0x0018;
constexpr u32 ar9300_rx_buf = 0x0060;
constexpr u32 gtt = 0x0064;
constexpr u32 rimt = 0x002c;
constexpr u32 qcu_dcu_map = 0x1000;
constexpr u32 d_gbl_ifs_slot = 0x1070;
constexpr u32 d_1030 = 0x1030;
constexpr u32 d_10b0 = 0x10b0;
constexpr u32 obs_4024 = 0x4024;
constexpr u32 intr_sync_cause = 0x4028;
constexpr u32 intr_sync_enable = 0x402c;
constexpr u32 intr_sync_mask = 0x4034;
constexpr u32 gpio_in = 0x4048;
constexpr u32 gpio_oe = 0x404c;
constexpr u32 gpio_oe_9300 = 0x4050;
constexpr u32 reset_tsf_4054 = 0x4054;
constexpr u32 reset_tsf_405c = 0x405c;
constexpr u32 sreg_4080 = 0x4080;
constexpr u32 sreg_4088 = 0x4088;
constexpr u32 ar9300_40c4 = 0x40c4;
constexpr u32 ar9300_40c8 = 0x40c8;
constexpr u32 ar9300_40cc = 0x40cc;
constexpr u32 ar9300_40d4 = 0x40d4;
constexpr u32 sta_id0 = 0x8000;
constexpr u32 sta_id1 = 0x8004;
constexpr u32 bss_id0 = 0x8008;
constexpr u32 bss_id1 = 0x800c;
constexpr u32 time_out = 0x8014;
constexpr u32 rssi_thr = 0x8018;
constexpr u32 usec_801c = 0x801c;
constexpr u32 mcast0 = 0x8040;
constexpr u32 mcast1 = 0x8044;
constexpr u32 def_antenna = 0x8058;
constexpr u32 pcu_8060 = 0x8060;
constexpr u32 bss_mask0 = 0x80e0;
constexpr u32 bss_mask1 = 0x80e4;
constexpr u32 pcu_8114 = 0x8114;
constexpr u32 misc_mode = 0x8120;
constexpr u32 pcu_8264 = 0x8264;
constexpr u32 pcu_8318 = 0x8318;
constexpr u32 pcu_8340 = 0x8340;
constexpr u32 pcu_8344 = 0x8344;
constexpr u32 pcu_8358 = 0x8358;
constexpr u32 keycache = 0x8800;
constexpr u32 phy_a200 = 0xa200;
constexpr u32 pcie_1f04 = 0x1f04;
}  // namespace reg

constexpr u32 key_type_none = 7;
constexpr u32 key_type_tkip = 4;
constexpr u32 mic_entry_offset = 64;

bool new_gen(const ar5416_hw* hw) { return hw->mac_version >= ar5416_mac_9300; }

bool is_ht(u32 mode) { return mode & (ar5416_chan_ht20 | ar5416_chan_ht40plus | ar5416_chan_ht40minus); }

// Without a device or any channels the answer is false, so callers fall back to the 2.4 GHz
// values.
bool is_5ghz(const ar5416_hw* hw) {
  return hw->dev && hw->dev->channel_count && wlan_current_channel(hw->dev).band == wlan_band_5ghz;
}

// Hands the EEPROM code the regulatory class, twice the channel's max_power (20 becomes 40) and
// the limit capped at 63. Without an EEPROM hook or a wlan channel behind the entry it does
// nothing.
void tx_power(ar5416_hw* hw, ar5416_channel* chan, u32 limit, bool test) {
  if (!hw->eeprom_ops || !hw->eeprom_ops->tx_power_set || !chan->chan) return;
  hw->eeprom_ops->tx_power_set(hw, chan, ar5416_reg_class(&hw->regulatory, chan), 0,
                               static_cast<u8>(2 * chan->chan->max_power), static_cast<u8>(limit < 63 ? limit : 63),
                               test);
}

bool any_queue_pending(ar5416_hw* hw) {
  for (u32 q = 0; q < ar5416_hw_queues; ++q)
    if (ar5416_hwq_pending(hw, q)) return true;
  return false;
}

// Returns true when the fast change took the channel.
bool fast_change(ar5416_hw* hw, ar5416_channel* chan) {
  // The fast path retunes without a chip reset, so a queue that still holds frames rules it out.
  if (any_queue_pending(hw)) return false;
  if (!hw->priv_ops.phy_rf_bus_claim || !hw->priv_ops.phy_rf_bus_claim(hw)) return false;
  if (hw->priv_ops.phy_set_channel_regs) hw->priv_ops.phy_set_channel_regs(hw, chan);
  // Returning here leaves the RF bus claimed. That works because ar5416_hw_reset then continues
  // with full_reset, which resets the chip.
  if (hw->priv_ops.phy_rf_set_channel(hw, chan) != 0) return false;
  ar5416_clock_rate_set(hw);
  tx_power(hw, chan, hw->regulatory.power_limit, false);
  if (hw->priv_ops.phy_rf_bus_release) hw->priv_ops.phy_rf_bus_release(hw);
  if (((chan->flags & ar5416_chan_ofdm) || is_ht(chan->mode)) && hw->priv_ops.phy_set_delta_slope)
    hw->priv_ops.phy_set_delta_slope(hw, chan);
  if (hw->priv_ops.phy_spur_mitigate) hw->priv_ops.phy_spur_mitigate(hw, chan);
  ar5416_nf_load(hw, chan);
  ar5416_nf_start(hw, true);
  if (hw->mac_version == ar5416_mac_9271) ar5416_ini_write_mode_ani(hw, chan);
  return true;
}

int missing_phy(const ar5416_hw* hw) {
  printf("ar5416: no PHY or calibration operations for the %s (MAC 0x%x); Operation not supported\n",
         ar5416_chip_name(hw->mac_version), hw->mac_version);
  return ar5416_err_notsup;
}

// Saves the registers that must survive, resets the chip, loads the tables for the channel and
// then rebuilds the MAC state on top. The order matters throughout: values written before the chip
// reset would be lost, and values written before the tables could be overwritten by them. Returns
// 0 or an error code, leaving the remaining steps undone on an error.
int full_reset(ar5416_hw* hw, ar5416_channel* chan) {
  const u32 mac = hw->mac_version;
  // These three reads must come before ar5416_reset_chip. An antenna setting of 0 is replaced by
  // 1.
  u32 antenna = rd(hw, reg::def_antenna);
  if (antenna == 0) antenna = 1;
  const u32 saved_sta_id1 = rd(hw, reg::sta_id1);
  const u32 saved_1f04 = rd(hw, reg::pcie_1f04);

  if (hw->priv_ops.phy_deactivate) hw->priv_ops.phy_deactivate(hw);

  // Only an AR9280 whose EEPROM parameter 19 is set takes the power-on reset. The others get a
  // warm one.
  const bool power_on =
      mac == ar5416_mac_9280 && hw->eeprom_ops && hw->eeprom_ops->eeprom_param(hw, 19) != 0;
  if (!ar5416_reset_chip(hw, power_on ? ar5416_reset_power_on : ar5416_reset_warm)) return ar5416_err_inval;
  if (!ar5416_set_power_mode(hw, ar5416_power_awake)) return ar5416_err_inval;
  // Lets later resets use the fast path again, until set_full_sleep raises the flag once more.
  hw->needs_full_reset = false;

  // With a real channel here, phy_pll_value can pick a setting for its band and width. The calls
  // in ar5416_power.cpp pass null.
  ar5416_pll_init(hw, chan);
  if (hw->priv_ops.phy_set_rf_mode) hw->priv_ops.phy_set_rf_mode(hw, chan);

  if (mac > 0x7f) set_bits(hw, new_gen(hw) ? reg::reset_tsf_405c : reg::reset_tsf_4054, 1u << 17);
  if (mac == ar5416_mac_9287 && hw->mac_rev >= 3) {
    set_bits(hw, reg::pcu_8358, 1u << 10);
    set_bits(hw, reg::phy_a200, 1u << 7);
    // Bit 31 is taken low and then high, so it sees a rising edge after bit 10 has been set.
    clear_bits(hw, reg::pcu_8358, 1u << 31);
    set_bits(hw, reg::pcu_8358, 1u << 31);
  }

  // An error leaves hw->current on the previous channel, since it is only updated after tuning.
  // The register fixes that follow have to stay after this call.
  if (int rc = hw->priv_ops.phy_write_ini(hw, chan); rc != 0) return rc;

  if (mac > 0x7f)
    ar5416_field_write(hw, reg::pcu_8060, 0xffff0000, 0xc7ff);
  else if (mac >= ar5416_mac_9160)
    rmw(hw, reg::pcu_8344, 1u << 2, 1u << 1);

  // The delta slope concerns OFDM only, so a channel that is neither OFDM nor HT skips it.
  if ((chan->flags & ar5416_chan_ofdm) || is_ht(chan->mode)) {
    if (hw->priv_ops.phy_set_delta_slope) hw->priv_ops.phy_set_delta_slope(hw, chan);
  }
  if (hw->priv_ops.phy_spur_mitigate) hw->priv_ops.phy_spur_mitigate(hw, chan);
  if (hw->eeprom_ops && hw->eeprom_ops->board_values_set) hw->eeprom_ops->board_values_set(hw, chan);

  const u8* mac_addr = hw->common.macaddr;
  burst_begin(hw);
  // The address is packed lowest byte first: 00:11:22:33:44:55 gives 0x33221100 here and 0x5544 in
  // the low half of sta_id1. The cast on the fourth byte keeps the shift by 24 out of the sign bit
  // of int.
  wr(hw, reg::sta_id0, mac_addr[0] | mac_addr[1] << 8 | mac_addr[2] << 16 | u32{mac_addr[3]} << 24);
  // Of the value saved before the reset only bit 25 is carried over. The rest is built from the
  // address and hw->sta_id1_defaults.
  wr(hw, reg::sta_id1, (mac_addr[4] | mac_addr[5] << 8) | hw->sta_id1_defaults | 0x800000 |
                           (saved_sta_id1 & (1u << 25)));
  ar5416_bssid_mask_write(&hw->common);
  wr(hw, reg::def_antenna, antenna);
  ar5416_bssid_write(hw);
  wr(hw, reg::isr, ~0u);
  wr(hw, reg::rssi_thr, 0x700);
  burst_end(hw);

  ar5416_station_mode_set(hw);
  if (int rc = hw->priv_ops.phy_rf_set_channel(hw, chan); rc != 0) return rc;
  // Set before ar5416_clock_rate_set, which returns the 22 MHz start-up rate while hw->current is
  // null.
  hw->current = chan;
  ar5416_clock_rate_set(hw);

  burst_begin(hw);
  // Maps each of the ten queues to the DCU of the same number: queue 3 gets the mask 0x8.
  for (u32 i = 0; i < 10; ++i) wr(hw, reg::qcu_dcu_map + 4 * i, 1u << i);
  burst_end(hw);

  // Cleared before the queue reset, so no interrupt selection from before the reset is carried
  // over.
  hw->intr_txqs = 0;
  (void)ar5416_hwq_reset(hw, 0);

  burst_begin(hw);
  // Receive mitigation adds bits 24 and 31 and drops one low bit compared with the plain mask: bit
  // 0 on older chips (0x965 to 0x964) and bit 1 on newer ones (0x967 to 0x965).
  u32 imr = new_gen(hw) ? 0x81000965 : 0x81000964;
  if (!hw->rx_mitigation) imr = new_gen(hw) ? 0x967 : 0x965;
  wr(hw, reg::imr, imr);
  wr(hw, reg::imr_s2, hw->imrs2);
  wr(hw, reg::intr_sync_cause, ~0u);
  wr(hw, reg::intr_sync_enable, 0x23f60);
  wr(hw, reg::intr_sync_mask, 0);
  burst_end(hw);

  if (new_gen(hw)) {
    wr(hw, reg::ar9300_40d4, 0);
    wr(hw, reg::ar9300_40c8, 0);
    wr(hw, reg::ar9300_40c4, 0);
    wr(hw, reg::ar9300_40cc, 0);
  }
  if (hw->priv_ops.phy_ani_baseline) hw->priv_ops.phy_ani_baseline(hw);
  if (hw->caps & ar5416_cap_rfkill) ar5416_gpio_input(hw, hw->rfkill_gpio);

  // Multiplies by common.clockrate, so it must run after ar5416_clock_rate_set above.
  ar5416_mac_timing_set(hw);
  // These fixed values replace the slot time and timeouts that ar5416_mac_timing_set has just
  // computed, so the block has to stay below that call.
  if (mac == ar5416_mac_9287 && hw->mac_rev >= 3) {
    wr(hw, reg::d_1030, 0x3ab);
    wr(hw, reg::d_gbl_ifs_slot, 0x420);
    wr(hw, reg::d_10b0, 0xa5eb);
    wr(hw, reg::time_out, 0x16001d56);
    wr(hw, reg::usec_801c, 0x12e00074);
    set_bits(hw, reg::pcu_8264, 1u << 29);
    set_bits(hw, reg::obs_4024, 0xc0);
    set_bits(hw, reg::pcu_8344, 1u << 17);
  }
  set_bits(hw, reg::sta_id1, 1u << 29);

  burst_begin(hw);
  if (!new_gen(hw)) set_bits(hw, reg::obs_4024, 1u << 2);
  ar5416_field_write(hw, reg::txcfg, 7, 5);
  if (!new_gen(hw)) ar5416_field_write(hw, reg::txcfg, 0x3f0, hw->tx_trigger);
  ar5416_field_write(hw, reg::rxcfg, 7, 5);
  wr(hw, reg::pcu_8114, 0x200);
  if (new_gen(hw)) {
    ar5416_field_write(hw, reg::ahb_mode, 0xf, 1);
    ar5416_field_write(hw, reg::ahb_mode, 0x3f00, 1);
    // The hardware is told the room left for the frame once the status block is taken off, in a
    // 12-bit field. A 4096-byte buffer with a 48-byte status gives 4048.
    wr(hw, reg::ar9300_rx_buf, (hw->common.rx_bufsize - hw->rx_status_len) & 0xfff);
  }
  if (mac == ar5416_mac_9285)
    wr(hw, reg::pcu_8340, 0x380);
  else if (mac != ar5416_mac_9271)
    wr(hw, reg::pcu_8340, 0x700);
  burst_end(hw);

  if (new_gen(hw)) ar9300_txs_ring_reset(hw);
  wr(hw, new_gen(hw) ? reg::sreg_4088 : reg::sreg_4080, 8);
  if (hw->rx_mitigation) {
    // Two timers share the register, 500 in the low half and 2000 in the high half, which together
    // read 0x07d001f4.
    ar5416_field_write(hw, reg::rimt, 0xffff, 500);
    ar5416_field_write(hw, reg::rimt, 0xffff0000, 2000);
  }

  // Calibration needs a running PHY, so activation comes first. Both hooks were checked by
  // ar5416_hw_reset and are called here without a test.
  hw->priv_ops.phy_activate(hw, chan);
  if (!hw->priv_ops.calib_initial(hw, chan)) return ar5416_err_io;

  burst_begin(hw);
  if (hw->priv_ops.phy_restore_chains) hw->priv_ops.phy_restore_chains(hw);
  // Puts back bits 3 to 11 of the saved value and forces the two lowest bits on; everything else
  // is written as 0.
  wr(hw, reg::pcie_1f04, (saved_1f04 & 0xff8) | 3);
  burst_end(hw);
  if (new_gen(hw)) ar5416_nf_clear_9300(hw);
  return 0;
}

}  // namespace

// Clears the record and gives it a fresh noise-floor history for the channel. Whatever hw->caldata
// pointed to is in place again on return.
void ar5416_caldata_init(ar5416_hw* hw, ar5416_caldata* caldata, const ar5416_channel* chan) {
  *caldata = {};
  // ar5416_nf_history_reset takes no record argument, so the new one is swapped into hw->caldata
  // for the call.
  ar5416_caldata* in_use = hw->caldata;
  hw->caldata = caldata;
  ar5416_nf_history_reset(hw, chan);
  hw->caldata = in_use;
}

// Entry point for a channel change. It wakes the chip, settles which calibration data applies,
// tries the fast change where allowed and otherwise does the full reset. caldata may be null; a
// non-null record stays referenced by hw->caldata after the return, so the caller must keep it
// alive.
int ar5416_hw_reset(ar5416_hw* hw, ar5416_channel* chan, ar5416_caldata* caldata, bool fast) {
  // full_reset calls these four hooks without testing them, so a chip lacking one is refused
  // before any register is touched.
  if (!hw->priv_ops.phy_write_ini || !hw->priv_ops.phy_rf_set_channel || !hw->priv_ops.phy_activate ||
      !hw->priv_ops.calib_initial)
    return missing_phy(hw);

  hw->cur_tx_chainmask = hw->common.tx_chainmask;
  hw->cur_rx_chainmask = hw->common.rx_chainmask;
  if (!ar5416_set_power_mode(hw, ar5416_power_awake)) return ar5416_err_io;
  // This reading belongs to the old channel, so it has to be taken before hw->caldata is replaced.
  // After a full sleep it is skipped.
  if (hw->current && !hw->needs_full_reset) (void)ar5416_nf_read(hw, hw->current);

  hw->caldata = caldata;
  // Calibration data is reused only for the same frequency and the same flags. Bit 1 is masked out
  // on both sides, so a difference there does not discard the data.
  if (caldata && (caldata->channel != chan->frequency || (caldata->channel_flags & ~2u) != (chan->flags & ~2u)))
    ar5416_caldata_init(hw, caldata, chan);

  // The fast path needs a different frequency with matching ar5416_chan_fast_mask flags. Asking
  // for the current frequency again therefore runs a full reset, as does every change on an
  // AR9280.
  if (fast && !hw->needs_full_reset && hw->current && hw->current->frequency != chan->frequency &&
      (hw->current->flags & ar5416_chan_fast_mask) == (chan->flags & ar5416_chan_fast_mask) &&
      hw->mac_version != ar5416_mac_9280) {
    if (fast_change(hw, chan)) return 0;
  }
  return full_reset(hw, chan);
}

// Sets the MAC clock in MHz, which ar5416_mac_timing_set uses as clocks per microsecond.
void ar5416_clock_rate_set(ar5416_hw* hw) {
  if (!hw->current)
    hw->common.clockrate = 22;
  else if (!is_5ghz(hw))
    hw->common.clockrate = 44;
  else
    hw->common.clockrate = hw->caps & ar5416_cap_fast_clock ? 44 : 40;
}

// Turns times in microseconds into MAC clocks. At 2.4 GHz with a slot of 9, coverage class 0 and
// 44 MHz, the slot is 396 clocks and the timeout 64 * 44 = 2816. At 5 GHz and 40 MHz the timeout
// is (9 + 16) * 40 = 1000.
void ar5416_mac_timing_set(ar5416_hw* hw) {
  if (hw->misc_mode) set_bits(hw, reg::misc_mode, hw->misc_mode);
  const bool five = is_5ghz(hw);
  const u32 sifs = five ? 16 : 10;
  const u32 ack = five ? 3 * hw->coverage_class + hw->slot_time + sifs : 3 * hw->coverage_class + 64;
  const u32 clock = hw->common.clockrate;
  const u32 slot = hw->slot_time * clock;
  // Capped so that a long slot cannot spill out of 16 bits.
  wr(hw, reg::d_gbl_ifs_slot, slot < 0xffff ? slot : 0xffff);
  u32 ack_clocks = ack * clock;
  // The value goes into two 14-bit fields of the same register, so it is capped at what one field
  // holds.
  if (ack_clocks > 0x3fff) ack_clocks = 0x3fff;
  ar5416_field_write(hw, reg::time_out, 0x3fff, ack_clocks);
  ar5416_field_write(hw, reg::time_out, 0x3fff0000, ack_clocks);
  // ~0u means no timeout is configured. A value that does not fit 16 bits is turned into that
  // marker and the register is left as it is.
  if (hw->global_tx_timeout != ~0u) {
    if (hw->global_tx_timeout > 0xffff)
      hw->global_tx_timeout = ~0u;
    else
      ar5416_field_write(hw, reg::gtt, 0xffff0000, hw->global_tx_timeout);
  }
}

void ar5416_station_mode_set(ar5416_hw* hw) {
  clear_bits(hw, reg::cfg, 1u << 5);
  // Clears the two-bit mode field at bits 16 and 17 and sets bit 28 in one read-modify-write.
  rmw(hw, reg::sta_id1, 1u << 28, 3u << 16);
}

// Writes the BSSID lowest byte first. The 14-bit association ID shares the second register, above
// the last two address bytes, so a change of either needs both to be current.
void ar5416_bssid_write(ar5416_hw* hw) {
  const u8* b = hw->common.bssid;
  wr(hw, reg::bss_id0, b[0] | b[1] << 8 | b[2] << 16 | u32{b[3]} << 24);
  wr(hw, reg::bss_id1, (b[4] | b[5] << 8) | u32{hw->common.aid & 0x3fffu} << 16);
}

void ar5416_bssid_mask_write(ar5416_common* common) {
  const u8* m = common->bssidmask;
  wr(common->hw, reg::bss_mask0, m[0] | m[1] << 8 | m[2] << 16 | u32{m[3]} << 24);
  wr(common->hw, reg::bss_mask1, m[4] | m[5] << 8);
}

void ar5416_mcast_filter_set(ar5416_hw* hw, u32 low, u32 high) {
  wr(hw, reg::mcast0, low);
  wr(hw, reg::mcast1, high);
}

// Empties one key slot of eight words; entry 2 starts at 0x8840. An entry at or beyond keymax is
// refused. For a TKIP key the companion slot 64 entries higher, here at 0x9040, is cleared as
// well.
bool ar5416_key_reset(ar5416_common* common, u32 entry) {
  if (entry >= common->keymax) return false;
  ar5416_hw* hw = common->hw;
  const u32 base = reg::keycache + 32 * entry;
  // Read before the wipe below, which overwrites the type and with it the only sign that a
  // companion slot is in use.
  const u32 type = rd(hw, base + 0x14);
  burst_begin(hw);
  for (u32 w = 0; w <= 0x10; w += 4) wr(hw, base + w, 0);
  wr(hw, base + 0x14, key_type_none);
  wr(hw, base + 0x18, 0);
  wr(hw, base + 0x1c, 0);
  if (type == key_type_tkip) {
    const u32 mic = reg::keycache + 32 * (entry + mic_entry_offset);
    for (u32 w = 0; w <= 0x0c; w += 4) wr(hw, mic + w, 0);
    // Only with this flag does the companion slot have its own key word and type to reset.
    if (common->keyflags & 2) {
      wr(hw, mic + 0x10, 0);
      wr(hw, mic + 0x14, key_type_none);
    }
  }
  burst_end(hw);
  return true;
}

u32 ar5416_antenna_get(ar5416_hw* hw) { return rd(hw, reg::def_antenna) & 7; }
void ar5416_antenna_set(ar5416_hw* hw, u32 antenna) { wr(hw, reg::def_antenna, antenna & 7); }

// Each pin has a two-bit field, and 0 makes it an input: pin 5 clears bits 10 and 11.
void ar5416_gpio_input(ar5416_hw* hw, u32 pin) {
  rmw(hw, new_gen(hw) ? reg::gpio_oe_9300 : reg::gpio_oe, 0, 3u << (2 * pin));
}

// Returns 0 or 1, or ~0u for a pin the chip does not have, so callers must not treat the result as
// a plain boolean.
u32 ar5416_gpio_read(ar5416_hw* hw, u32 pin) {
  if (pin >= hw->gpio_count) return ~0u;
  // Newer chips deliver the input levels at 0x404c, the address that older chips use for output
  // enable, hence the register name. Pins above 16 read as 0.
  if (new_gen(hw)) return rd(hw, reg::gpio_oe) >> pin & 1 & (pin <= 16);
  u32 shift;
  // On older chips the input bits sit above other fields, at an offset that depends on the chip:
  // pin 3 of an AR9280 is bit 13.
  switch (hw->mac_version) {
    case ar5416_mac_9271: shift = 16; break;
    case ar5416_mac_9287: shift = 11; break;
    case ar5416_mac_9285: shift = 12; break;
    case ar5416_mac_9280: shift = 10; break;
    default: shift = 14; break;
  }
  return rd(hw, reg::gpio_in) >> (shift + pin) & 1;
}

// The limit is capped before it is stored, so the stored and the applied value agree. With no
// current channel it is only stored; fast_change passes the stored value on later.
void ar5416_set_power_limit(ar5416_hw* hw, u32 limit, bool test) {
  if (limit > 63) limit = 63;
  hw->regulatory.power_limit = static_cast<u16>(limit);
  if (hw->current) tx_power(hw, hw->current, limit, test);
}

// Starts from the class for the band and adds bit 0 for mode b and bit 1 for 2.4 GHz OFDM, so 0x10
// becomes 0x12 on a g channel. Without a class table or wlan channel the result stays 0xff, which
// those bits cannot alter.
u16 ar5416_reg_class(const ar5416_regulatory* r, const ar5416_channel* chan) {
  u16 cls = 0xff;
  if (r->class_pair && chan->chan) {
    if (chan->chan->band == wlan_band_2ghz)
      cls = r->class_pair[2];
    else if (chan->chan->band == wlan_band_5ghz)
      cls = r->class_pair[1];
  }
  if (chan->mode == ar5416_mode_b) cls |= 1;
  constexpr u32 modes_2g_ofdm[] = {ar5416_mode_g, 0x10080, 0x20080, 0x40080};
  for (u32 m : modes_2g_ofdm)
    if ((chan->flags & m) == m) cls |= 2;
  return cls;
}

// Fills in the synthesiser centre, the control channel and the extension channel, in that order.
// With the extension above, 2412 gives 2422, 2412 and 2432; with it below, 2402, 2412 and 2392. A
// 20 MHz channel gets the same frequency three times.
void ar5416_centre_freqs(const ar5416_hw*, const ar5416_channel* chan, u16 out[3]) {
  const u16 f = chan->frequency;
  const u32 mode = chan->mode;
  if (mode == 0x20100 || mode == 0x20080) {
    out[0] = static_cast<u16>(f + 10);
    out[1] = f;
    out[2] = static_cast<u16>(f + 20);
  } else if (mode == 0x40100 || mode == 0x40080) {
    out[0] = static_cast<u16>(f - 10);
    out[1] = f;
    out[2] = static_cast<u16>(f - 20);
  } else {
    out[0] = out[1] = out[2] = f;
  }
}

void ar5416_coef_split(u32 coefficient, u32* mantissa, u32* exponent) {
  // b is the position of the highest set bit, and the OR with 1 keeps the count defined for 0. The
  // shifts below need b to be at least 15, and above 22 the exponent would wrap. For 0x100000, b
  // is 20, the rounded mantissa 0x4000 and the exponent 2.
  const u32 b = 31 - static_cast<u32>(__builtin_clz(coefficient | 1));
  *mantissa = (coefficient + (1u << (b - 15))) >> (b - 14);
  *exponent = 22 - b;
}

// Mirrors the low n bits and ignores those above: 1 with n = 3 gives 4. n must not exceed 32, and
// 0 gives 0.
u32 ar5416_bit_reverse(u32 value, u32 n) {
  u32 r = 0;
  for (u32 i = 0; i < n; ++i) r |= (value >> i & 1) << (n - 1 - i);
  return r;
}

// Sets only the basic mode of the band. HT width bits are not derived here, so a caller that wants
// them must add them afterwards.
void ar5416_channel_init(ar5416_channel* entry, const wlan_channel* chan) {
  entry->chan = chan;
  entry->frequency = chan->center_freq;
  entry->flags = entry->mode = chan->band == wlan_band_2ghz ? ar5416_mode_g : ar5416_mode_a;
}

// Rebuilds the slot on each call, which drops any HT bits added to it earlier. The entry belongs
// to hw; null means that the channel's hw_value lies outside the table.
ar5416_channel* ar5416_channel_current(wlan_device* dev, ar5416_hw* hw) {
  const wlan_channel& c = wlan_current_channel(dev);
  if (c.hw_value >= ar5416_hw_channels) return nullptr;
  ar5416_channel* entry = &hw->channels[c.hw_value];
  ar5416_channel_init(entry, &c);
  return entry;
}

// Applies a new limit only if it differs, and reports what was really stored: a request for 70
// comes back as 63.
void ar5416_power_limit_apply(ar5416_hw* hw, u16 effective, u16 requested, u16* out_effective) {
  *out_effective = effective;
  if (effective == requested) return;
  ar5416_set_power_limit(hw, requested, false);
  *out_effective = hw->regulatory.power_limit;
}

void ar5416_reg_8318_clear(ar5416_hw* hw) { wr(hw, reg::pcu_8318, 0); }

}  // namespace vesk
