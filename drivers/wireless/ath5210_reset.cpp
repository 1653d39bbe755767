// AR5210-family chip reset: wake-up, reset of MAC and baseband, clock and
// PHY mode, the initial register values, RF gain and banks, transmit
// power, the EEPROM's antenna and PHY settings, the channel, the PHY's
// calibrations, the transmit queue and the interrupt mask.
#include "core.h"
#include "drivers/wireless/ath5210_nic.h"

namespace vesk {

constinit const ath5210_initial_values* ath5210_initial_tables = nullptr;

namespace {

namespace reg {
constexpr u32 rx_desc_ptr = 0x000c;
constexpr u32 isr_clear = 0x0014;
constexpr u32 tx_config = 0x0030;
constexpr u32 rx_config = 0x0034;
constexpr u32 obs_bus = 0x005c;
constexpr u32 tx_status_mask = 0x0080;
constexpr u32 reset_control = 0x4000;
constexpr u32 sleep_control = 0x4004;
constexpr u32 config = 0x4010;
constexpr u32 gpio_control = 0x4014;
constexpr u32 gpio_out = 0x4018;
constexpr u32 sta_id0 = 0x8000;
constexpr u32 sta_id1 = 0x8004;
constexpr u32 rssi_threshold = 0x8018;
constexpr u32 retry_limit = 0x801c;
constexpr u32 beacon = 0x8020;
constexpr u32 gen0_beacon = 0x8024;
constexpr u32 diag = 0x8048;
constexpr u32 default_antenna = 0x8058;
constexpr u32 misc_8060 = 0x8060;
constexpr u32 ack_duration = 0x8700;
constexpr u32 quiet_8108 = 0x8108;
constexpr u32 seq_8118 = 0x8118;
constexpr u32 seq_811c = 0x811c;
constexpr u32 queue_state = 0x1140;  // ten registers
constexpr u32 phy_control = 0x9800;
constexpr u32 double_rate = 0x9804;
constexpr u32 rf_wait = 0x9808;
constexpr u32 clock_coefficient = 0x9814;
constexpr u32 phy_active = 0x981c;
constexpr u32 phy_9828 = 0x9828;
constexpr u32 phy_982c = 0x982c;
constexpr u32 phy_9834 = 0x9834;
constexpr u32 phy_9844 = 0x9844;
constexpr u32 phy_9848 = 0x9848;
constexpr u32 phy_9850 = 0x9850;
constexpr u32 agc_control = 0x9860;
constexpr u32 phy_9864 = 0x9864;
constexpr u32 phy_9878 = 0x9878;
constexpr u32 clock = 0x987c;
constexpr u32 phy_9910 = 0x9910;
constexpr u32 settling = 0x9914;
constexpr u32 iq_control = 0x9920;
constexpr u32 phy_9924 = 0x9924;
constexpr u32 phy_9944 = 0x9944;
constexpr u32 cck_9949 = 0x994c;
constexpr u32 antenna1 = 0x9960;
constexpr u32 antenna2 = 0x9964;
constexpr u32 phy_9968 = 0x9968;
constexpr u32 phy_99e0 = 0x99e0;
constexpr u32 rf_status = 0x9c24;
constexpr u32 phy_mode = 0xa200;
constexpr u32 channel_14 = 0xa204;
constexpr u32 phy_a20c = 0xa20c;
constexpr u32 phy_a228 = 0xa228;
constexpr u32 phy_a24c = 0xa24c;
constexpr u32 phy_a254 = 0xa254;
constexpr u32 phy_a274 = 0xa274;
}  // namespace reg

constexpr u32 reset_pci = 1u << 4;
constexpr u8 pci_cap_express = 0x10;

void set_field(const mmio_region& r, u32 offset, u32 low, u32 width, u32 value) {
  u32 mask = ((width >= 32 ? 0 : 1u << width) - 1) << low;
  r.write32(offset, (r.read32(offset) & ~mask) | ((value << low) & mask));
}

struct channel_class {
  u32 eeprom_mode;
  u32 rf_band;
  u32 column;
};

[[nodiscard]] int class_of(const ath5210_chip* chip, u16 hw, channel_class* out) {
  if (chip->generation == 0) {
    *out = {0, 0, 0};
    return 0;
  }
  switch (hw) {
    case 0x140: *out = {0, 0, 0}; return 0;
    case 0x150: *out = {0, 0, 1}; return 0;
    case 0xa0: *out = {1, 1, 2}; return 0;
    case 0xc0: *out = {2, 1, 3}; return 0;
    case 0xd0:
      if (chip->generation == 1) return ath5210_err::inval;
      *out = {2, 1, 4};
      return 0;
    default: return ath5210_err::inval;
  }
}

void missing_values(const char* what, const ath5210_chip* chip) {
  printf("ath5210: no initial register values for %s (generation %d, radio kind %d) built in\n",
         what, static_cast<int>(chip->generation), static_cast<int>(chip->radio_kind));
}

void write_mode_values(ath5210_chip* chip, const ath5210_mode_row* rows, u32 count, u32 column) {
  for (u32 i = 0; i < count; i++) {
    if (i % 64) efi_delay_us(1);
    chip->regs.write32(rows[i].reg, rows[i].value[column]);
  }
}

void write_common_values(ath5210_chip* chip, const ath5210_common_row* rows, u32 count,
                         bool change) {
  for (u32 i = 0; i < count; i++) {
    const ath5210_common_row& row = rows[i];
    if (change && row.reg >= 0x8000 && row.reg <= 0x8fff) continue;
    if (row.kind == 1) {
      (void)chip->regs.read32(row.reg);
      continue;
    }
    if (i % 64) efi_delay_us(1);
    chip->regs.write32(row.reg, row.value);
  }
}

[[nodiscard]] int wait_bit_clear(ath5210_chip* chip, u32 r, u32 bit, u32 polls, u32 us) {
  for (u32 i = 0; i < polls; i++) {
    if (!(chip->regs.read32(r) & bit)) return 0;
    efi_delay_us(us);
  }
  return ath5210_err::again;
}

}  // namespace

int ath5210_reset_control(ath5210_chip* chip, u32 bits) {
  const mmio_region& r = chip->regs;
  (void)r.read32(reg::rx_desc_ptr);
  r.write32(reg::reset_control, bits);
  efi_delay_us(15);
  u32 limit = chip->generation == 0 ? 0xf : 0x3;
  u32 mask = (bits == 0 ? 0xffffffff : bits) & limit;
  u32 want = bits & limit;
  int rc = ath5210_err::again;
  for (u32 i = 0; i < 20000; i++) {
    if ((r.read32(reg::reset_control) & mask) == want) {
      rc = 0;
      break;
    }
    efi_delay_us(15);
  }
  if (!(bits & 1)) r.write32(reg::isr_clear, 0);
  return rc;
}

int ath5210_wake(ath5210_chip* chip) {
  const mmio_region& r = chip->regs;
  u32 sta = r.read32(reg::sta_id1);
  u32 sleep = r.read32(reg::sleep_control);
  u32 value = (sleep >> 22) == 0 ? sleep & ~(3u << 16) : 0;
  r.write32(reg::sleep_control, value);
  efi_delay_us(15);
  for (u32 i = 0; i < 50; i++) {
    if (!(r.read32(reg::config) & (1u << 16))) {
      r.write32(reg::sta_id1, sta & ~(1u << 18));
      return 0;
    }
    efi_delay_us(200);
    r.write32(reg::sleep_control, value);
  }
  return ath5210_err::io;
}

int ath5210_wake_reset(ath5210_chip* chip, u16 v) {
  if (int rc = ath5210_wake(chip)) return rc;
  const mmio_region& r = chip->regs;
  u32 clock = 0, mode = 0, dr = 0;
  if (chip->generation != 0) {
    u32 k = chip->radio_kind >= 2 ? 0x40 : 0, m = chip->radio_kind >= 2 ? 8 : 0;
    bool gen1 = chip->generation == 1;
    if (v & ath5210_chan::ghz2) {
      clock = (gen1 ? 0x19 : 0xab) | k;
      if (v & ath5210_chan::cck)
        mode = m | 3;
      else if (v & ath5210_chan::ofdm)
        mode = m | (gen1 ? 2 : 6);
      else
        return ath5210_err::inval;
    } else if (v & ath5210_chan::ghz5) {
      clock = chip->radio_kind == 4 ? 4 : (gen1 ? 0x18 : 0xaa) | k;
      if (!(v & ath5210_chan::ofdm)) return ath5210_err::inval;
      mode = m;
    } else {
      return ath5210_err::inval;
    }
    dr = (v & 0x10) ? 3 : 0;
  } else if (v & 0x10) {
    r.write32(reg::double_rate, 1);
  }
  u32 bits = 0;
  if (!chip->func || !pci_capability_find(chip->func, pci_cap_express)) bits |= reset_pci;
  int rc = 0;
  if (chip->generation == 0) {
    rc = ath5210_reset_control(chip, 0x1f);
    delay_ms(2);
  } else {
    rc = ath5210_reset_control(chip, 0x3 | bits);
  }
  if (rc) return ath5210_err::io;
  if (int wake = ath5210_wake(chip)) return wake;
  if (ath5210_reset_control(chip, 0)) return ath5210_err::io;
  if (chip->generation != 0) {
    if (r.read32(reg::clock) != clock) {
      r.write32(reg::clock, clock);
      efi_delay_us(300);
    }
    r.write32(reg::phy_mode, mode);
    r.write32(reg::double_rate, dr);
  }
  return 0;
}

int ath5210_phy_off(ath5210_chip* chip) {
  chip->regs.write32(reg::phy_active, 2);
  return 0;
}

int ath5210_write_initial_values(ath5210_chip* chip, u32 column, bool change) {
  const ath5210_initial_values* t = ath5210_initial_tables;
  switch (chip->generation) {
    case 2: {
      if (chip->radio_kind < 1 || chip->radio_kind > 7) return ath5210_err::inval;
      const ath5210_value_table* radio = t ? &t->gen2_radio[chip->radio_kind] : nullptr;
      const ath5210_common_row* gain = !t ? nullptr : chip->radio_kind == 1 ? t->gain_a : t->gain_b;
      if (!t || !t->gen2.mode || !t->gen2.common || !radio->mode || !radio->common || !gain) {
        missing_values("the AR5212 family and its radio", chip);
        return ath5210_err::notsup;
      }
      write_mode_values(chip, t->gen2.mode, t->gen2.mode_rows, column);
      write_common_values(chip, t->gen2.common, t->gen2.common_rows, change);
      write_mode_values(chip, radio->mode, radio->mode_rows, column);
      write_common_values(chip, radio->common, radio->common_rows, change);
      if (chip->radio_kind == 5) {
        chip->regs.write32(reg::rf_wait, 0x4000);
        chip->regs.write32(reg::phy_a274, 0x081b7caa);
      }
      write_common_values(chip, gain, 64, change);
      return 0;
    }
    case 1:
      if (column > 2) return ath5210_err::inval;
      if (!t || !t->gen1.mode || !t->gen1.common || !t->gain_a) {
        missing_values("the AR5211", chip);
        return ath5210_err::notsup;
      }
      write_mode_values(chip, t->gen1.mode, t->gen1.mode_rows, column);
      write_common_values(chip, t->gen1.common, t->gen1.common_rows, change);
      write_common_values(chip, t->gain_a, 64, change);
      return 0;
    default:
      if (!t || !t->gen0.common) {
        missing_values("the AR5210", chip);
        return ath5210_err::notsup;
      }
      write_common_values(chip, t->gen0.common, t->gen0.common_rows, change);
      return 0;
  }
}

int ath5210_reset(ath5210_chip* chip, const wlan_channel* channel, bool change) {
  const mmio_region& r = chip->regs;
  const u16 hw = channel->hw_value;
  const u16 freq = channel->center_freq;
  channel_class cls{};
  if (int rc = class_of(chip, hw, &cls)) return rc;
  bool gen0 = chip->generation == 0;
  u32 saved_queue[10] = {};
  u32 saved_queue_count = chip->silicon_rev > 0x3f ? 1 : 10;
  u32 antenna = 0;
  if (!gen0) {
    if (change)
      for (u32 i = 0; i < saved_queue_count; i++) saved_queue[i] = r.read32(reg::queue_state + 4 * i);
    antenna = r.read32(reg::default_antenna);
    if (chip->generation == 2 && change && chip->rf_buffer) (void)ath5210_rf_gain_check(chip);
  }
  u32 kept_config = r.read32(reg::config);
  u32 kept_gpio_control = r.read32(reg::gpio_control);
  u32 kept_gpio_out = r.read32(reg::gpio_out);
  u32 kept_sta = r.read32(reg::sta_id1);

  if (int rc = ath5210_wake_reset(chip, hw)) return rc;
  r.write32(reg::phy_control, chip->silicon_rev > 0x3f ? 7 : 0x47);
  if (int rc = ath5210_write_initial_values(chip, cls.column, change)) return rc;

  const ath5210_eeprom& e = chip->eeprom;
  if (gen0) {
    delay_ms(1);
    r.write32(reg::phy_active, 2);
    delay_ms(1);
  } else {
    if (int rc = ath5210_rf_gain_table(chip, cls.rf_band)) return rc;
    delay_ms(1);
    if (chip->generation == 2 && chip->phy_rev > 0x41) {
      r.write32(reg::phy_982c, 0x0002a002);
      set_field(r, reg::phy_a228, 9, 1, 0);
      set_field(r, reg::phy_a228, 10, 7, 2);
      r.write32(reg::misc_8060, 0xf);
    }
    if (chip->phy_rev > 0x42) {
      r.write32(reg::phy_a254, 0);
      if (chip->phy_rev != 0x43) set_field(r, reg::tx_config, 15, 1, 0);
    }
    if (chip->generation == 2) {
      u32 value = chip->mac_version == 15 ? 10 : ath5210_eeprom_board_check(chip) == 1 ? 50 : 14;
      r.write32(reg::phy_9878, value);
    }
    if (chip->radio_kind == 4 || chip->mac_version == 15) {
      u32 want = freq == 2462 || freq == 2467 ? 0 : 1;
      if (r.read32(reg::phy_a24c) != want) r.write32(reg::phy_a24c, want);
    }
    if (chip->radio_kind == 2 && chip->radio_rev <= 0x34) {
      r.write32(reg::channel_14, 0);
      r.write32(reg::phy_9944, (hw & ath5210_chan::ghz5) ? 0xffb81020 : 0xffb80d20);
    }
    if (chip->silicon_rev <= 0x3f) {
      set_field(r, reg::retry_limit, 25, 7, 0);
      r.write32(reg::obs_bus, 0);
      r.write32(reg::phy_9878, 8);
      set_field(r, reg::diag, 10, 1, 1);
    }
    if (int rc = ath5210_set_tx_power(chip, freq, hw, cls.eeprom_mode, 25)) return rc;
    if (chip->generation == 2 && chip->nic && chip->nic->hw) {
      const wlan_hardware* whw = chip->nic->hw;
      u32 band = (hw & ath5210_chan::ghz5) ? wlan_band_5ghz : wlan_band_2ghz;
      for (u32 i = 0; i < whw->rate_count[band] && i < wlan_max_rates; i++) {
        u16 rate = whw->rates[band][i];
        u32 code = ath5210_rate_to_code(rate);
        u32 duration = wlan_frame_duration(chip->nic->dev, 14, rate);
        r.write32(reg::ack_duration + 4 * code, duration);
        if (rate == 20 || rate == 55 || rate == 110)
          r.write32(reg::ack_duration + 4 * code + 0x10, duration);
      }
    }
    if (int rc = ath5210_rf_banks(chip, freq, hw, cls.column)) return rc;
    if (chip->generation == 2 && (hw & ath5210_chan::ofdm)) {
      u64 clock = (hw & 0x10) ? 80 : 40;
      u64 coefficient = clock * 5 * (u64{1} << 23) / freq;
      if (coefficient <= 1) return ath5210_err::inval;
      u32 top = 63 - static_cast<u32>(__builtin_clzll(coefficient));
      u32 mantissa = static_cast<u32>((coefficient + (u64{1} << (top - 15))) >> (top - 14));
      u32 value = r.read32(reg::clock_coefficient) & ~(0x7fffu << 17) & ~(0xfu << 13);
      r.write32(reg::clock_coefficient, value | (mantissa & 0x7fff) << 17 | ((22 - top) & 0xf) << 13);
    }
    if (chip->radio_kind == 1) set_field(r, reg::tx_config, 3, 1, cls.column == 2 ? 1 : 0);

    u32 m = cls.eeprom_mode;
    u32 first = antenna <= 1 ? 1 : 2, second = antenna == 1 ? 1 : 2;
    i32 d = static_cast<i32>(e.cck_delta) - (freq == 2484 ? static_cast<i32>(e.cck_delta_2484) : 0);
    d /= 5;
    if (chip->phy_rev > 0x41) {
      u32 value = hw == 0xc0 ? ((static_cast<u32>(-d) << 18) & 0xfc0000) |
                                   ((static_cast<u32>(-static_cast<i32>(e.cck_offset)) << 6) & 0xfc0)
                             : 0;
      r.write32(reg::cck_9949, value);
    } else {
      chip->kept_cck_offset = static_cast<i16>(e.cck_offset);
    }
    set_field(r, reg::phy_9910, 4, 6, (((e.ant_ctl_word[m][0] | 1) << 4) & 0x3f0) >> 4);
    r.write32(reg::antenna1, e.ant_ctl_word[m][first]);
    r.write32(reg::antenna2, e.ant_ctl_word[m][second]);
    r.write32(reg::phy_9968, (static_cast<u32>(e.phy9968[m]) & 0x1ff) | 0x200);
    if ((hw & 0x10) && e.version >= 0x5000) {
      set_field(r, reg::phy_9844, 7, 7, e.dr_phy9844[m]);
      set_field(r, reg::phy_9848, 12, 6, e.dr_phy9848[m]);
      set_field(r, reg::phy_9850, 0, 8, e.dr_phy9850lo[m]);
      set_field(r, reg::phy_9850, 8, 8, static_cast<u8>(e.dr_phy9850hi[m]));
      set_field(r, reg::phy_a20c, 18, 6, e.dr_phya20c[m]);
    } else {
      set_field(r, reg::phy_9844, 7, 7, e.phy9844[m]);
      set_field(r, reg::phy_9848, 12, 6, e.phy9848[m]);
      set_field(r, reg::phy_9850, 0, 8, e.phy9850lo[m]);
      set_field(r, reg::phy_9850, 8, 8, static_cast<u8>(e.phy9850hi[m]));
      if (e.version > 0x4000) set_field(r, reg::phy_a20c, 18, 6, e.phya20c[m]);
    }
    r.write32(reg::phy_9834, u32{e.phy9834b[m]} << 24 | u32{e.phy9834b[m]} << 16 |
                                 u32{e.phy9834a[m]} << 8 | e.phy9834a[m]);
    set_field(r, reg::phy_9828, 8, 8, e.phy9828[m]);
    set_field(r, reg::phy_9864, 12, 7, e.phy9864[m]);
    u32 modulus = chip->radio_kind == 2 || chip->radio_kind == 4 || chip->mac_version == 15 ? 40 : 32;
    u32 rem = freq % modulus;
    u32 low = r.read32(reg::phy_9924) & 0xff;
    low = (low & 1) + ((rem == 0 || (rem >= 10 && rem <= 22)) ? 4 : ((e.phy9924[m] * 2u + 4) & 0xfe));
    r.write32(reg::phy_9924, (r.read32(reg::phy_9924) & ~0xffu) | (low & 0xff));
    r.write32(reg::iq_control,
              r.read32(reg::iq_control) | (e.rx_corr_q[m] | 0x800) | u32{e.rx_corr_i[m]} << 5);
    if (e.version > 0x5000) r.write32(reg::phy_99e0, 0);
  }

  if (!gen0 && change) {
    for (u32 i = 0; i < saved_queue_count; i++) r.write32(reg::queue_state + 4 * i, saved_queue[i]);
    r.write32(reg::default_antenna, antenna);
  }
  r.write32(reg::config, (kept_config & 0x00fe0060) | r.read32(reg::config));
  r.write32(reg::gpio_control, kept_gpio_control);
  r.write32(reg::gpio_out, kept_gpio_out);
  const u8* a = chip->station;
  r.write32(reg::sta_id0, u32{a[0]} | u32{a[1]} << 8 | u32{a[2]} << 16 | u32{a[3]} << 24);
  r.write32(reg::sta_id1, (kept_sta & 0x07e00000) | u32{a[4]} | u32{a[5]} << 8);
  ath5210_set_bssid(chip, chip->bssid, 0);
  (void)ath5210_set_station_mode(chip);
  if (!gen0) r.write32(reg::tx_status_mask, 0xffffffff);
  r.write32(reg::rssi_threshold, 0x781);
  if (chip->silicon_rev > 0x77) {
    r.write32(reg::seq_8118, 0x000100aa);
    r.write32(reg::seq_811c, 0x00003210);
  }
  if (chip->generation == 2) r.write32(reg::quiet_8108, 0x52);

  if (int rc = ath5210_set_channel(chip, freq, hw)) return rc;
  r.write32(reg::phy_active, 1);
  if (gen0) {
    delay_ms(1);
  } else {
    u32 t = r.read32(reg::settling) & 0x3fff;
    u32 wait = (hw & ath5210_chan::cck) ? (t * 4) / 22 : t / 10;
    efi_delay_us(2 * wait + 100);
  }
  u32 rf = r.read32(reg::rf_wait);
  r.write32(reg::rf_wait, 0x3800);
  for (u32 i = 0; i < 21; i++) {
    if (!(r.read32(reg::rf_status) & (1u << 4))) break;
    efi_delay_us(200);
  }
  r.write32(reg::rf_wait, rf);

  r.write32(reg::agc_control, r.read32(reg::agc_control) | 1u);
  if (cls.column == 2) {
    chip->rx_corr_running = 0;
  } else {
    chip->rx_corr_running = 1;
    r.write32(reg::iq_control, r.read32(reg::iq_control) | 0xfu << 12);
    r.write32(reg::iq_control, r.read32(reg::iq_control) | 1u << 16);
  }
  (void)wait_bit_clear(chip, reg::agc_control, 1u, 20000, 15);
  (void)ath5210_noise_floor(chip, freq);
  if (int rc = ath5210_txq_reset(chip)) return rc;
  if (!gen0) {
    set_field(r, reg::tx_config, 0, 3, 5);
    set_field(r, reg::rx_config, 0, 3, 5);
    (void)ath5210_set_irq_mask(chip, chip->irq_mask);
  }
  set_field(r, gen0 ? reg::gen0_beacon : reg::beacon, 23, 2, 0);
  return 0;
}

}  // namespace vesk
