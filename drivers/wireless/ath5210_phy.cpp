// AR5210-family channel programming and the periodic calibrations.
#include "drivers/wireless/ath5210_chip.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 synth0 = 0x989c;
constexpr u32 synth_gen0 = 0x98c0;
constexpr u32 synth1 = 0x98d0;
constexpr u32 synth2 = 0x98d8;
constexpr u32 channel_14 = 0xa204;
constexpr u32 agc_control = 0x9860;
constexpr u32 noise_floor = 0x9864;
constexpr u32 iq_control = 0x9920;
constexpr u32 iq_b = 0x9c10;
constexpr u32 iq_c = 0x9c14;
constexpr u32 iq_a = 0x9c18;
constexpr u32 gain_measure = 0x9930;
constexpr u32 gen0_diag = 0x8068;
constexpr u32 gen0_beacon_control = 0x8024;
constexpr u32 phy_control = 0x9808;
constexpr u32 phy_active = 0x981c;
constexpr u32 sig0 = 0x9858;
constexpr u32 sig1 = 0x985c;
constexpr u32 sig2 = 0x9868;
constexpr u32 rf_bank1 = 0x98d4;
}  // namespace reg
namespace agc {
// Setting either bit starts the job, and wait_clear polls until the hardware drops it again.
constexpr u32 calibrate = 1u << 0;
constexpr u32 noise_floor = 1u << 1;
}  // namespace agc

// Together these bound a wait at 20000 * 15 us, about 0.3 s plus the register reads.
constexpr u32 cal_polls = 20000;
constexpr u32 cal_poll_us = 15;

[[nodiscard]] int wait_clear(ath5210_chip* chip, u32 r, u32 bit) {
  for (u32 i = 0; i < cal_polls; i++) {
    if (!(chip->regs.read32(r) & bit)) return 0;
    efi_delay_us(cal_poll_us);
  }
  return ath5210_err::again;
}

void set_bits(const mmio_region& r, u32 offset, u32 bits) {
  r.write32(offset, r.read32(offset) | bits);
}
void clear_bits(const mmio_region& r, u32 offset, u32 bits) {
  r.write32(offset, r.read32(offset) & ~bits);
}

// Channel 14 breaks the 5 MHz spacing, so 2484 is tested first. Otherwise 2412 gives 1, 2472 gives
// 13 and 5180 gives 36. The arithmetic is unsigned, so a frequency below 2407 would wrap.
u32 ieee_channel(u32 f) {
  if (f == 2484) return 14;
  if (f <= 2483) return (f - 2407) / 5;
  return f / 5 - 1000;
}

[[nodiscard]] int program_kind1(ath5210_chip* chip, u32 f, u16 hw) {
  u32 n = ieee_channel(f);
  u32 c = 0, extra = 0;
  if (hw & ath5210_chan::ghz2) {
    u32 s = 0;
    if (n >= 1 && n <= 13) {
      c = n + 115;
      s = 70;
    } else if (n == 14) {
      c = 124;
      s = 68;
    } else if (n >= 15 && n <= 26) {
      c = 4 * n + 76;
      s = 70;
    } else {
      return ath5210_err::inval;
    }
    extra = ath5210_bit_reverse(s, 8) << 5 | 0x10;
  } else {
    c = n;
  }
  u32 d = 0;
  // Even numbers, and all up to 144, encode the full offset from 24: channel 36 gives 12. Odd ones
  // above 144 encode half of it with a different low tag: channel 149 gives 125 >> 1 = 62.
  if (c <= 144 || c % 2 == 0)
    d = ath5210_bit_reverse((c - 24) & 0xff, 8) << 2 | 0x403;
  else
    d = ath5210_bit_reverse(((c - 24) >> 1) & 0xff, 8) << 2 | 0x401;
  // Each register takes one byte of both words: the low bytes go to synth0 and the high bytes to
  // synth1, with extra in bits 8 to 15.
  chip->regs.write32(reg::synth0, (d & 0xff) | ((extra << 8) & 0xffff));
  chip->regs.write32(reg::synth1, (d >> 8) | (extra & 0xff00));
  return 0;
}

// Kinds 2 to 7: the 5 GHz grid by 20, 10 or 5 MHz steps.
[[nodiscard]] int grid_5ghz(u32 f, bool twenty_above_5119, u32* a, u32* c, bool kind7) {
  // A multiple of 20 on the wrong side of 5119 falls through to the 10 MHz branch. All three
  // branches count 5 MHz steps from 4800, and only the step code c differs. For kinds 2 to 6, 5180
  // gives 76 with c = 3, and 5100 gives 60 with c = 1.
  bool twenty = f % 20 == 0 && (twenty_above_5119 ? f > 5119 : f <= 5119);
  if (twenty) {
    *a = ath5210_bit_reverse(((f - 4800) / 20 * 4) & 0xff, 8);
    *c = kind7 ? 2 : 3;
  } else if (f % 10 == 0) {
    *a = ath5210_bit_reverse(((f - 4800) / 10 * 2) & 0xff, 8);
    *c = kind7 ? 2 : 1;
  } else if (f % 5 == 0) {
    *a = ath5210_bit_reverse(((f - 4800) / 5) & 0xff, 8);
    *c = 2;
  } else {
    return ath5210_err::inval;
  }
  return 0;
}

[[nodiscard]] int program_synth(ath5210_chip* chip, u32 f) {
  u32 a = 0, b = 0, c = 0, value = 0;
  bool kind7 = chip->radio_kind == 7;
  // Kind 7 counts single MHz from 2272. The others count 5 MHz steps from one of two bases, with b
  // telling which: 2484 is 52 steps above 2224 (b = 1), 2412 is 44 steps above 2192 (b = 0). A
  // frequency on neither grid is refused.
  if (f <= 4799) {
    if (kind7) {
      a = ath5210_bit_reverse((f - 2272) & 0xff, 8);
      c = 0;
    } else if ((f - 2224) % 5 == 0) {
      a = ath5210_bit_reverse((((f - 2224) / 5) << 2) & 0xff, 8);
      b = 1;
    } else if ((f - 2192) % 5 == 0) {
      a = ath5210_bit_reverse((((f - 2192) / 5) << 2) & 0xff, 8);
      b = 0;
    } else {
      return ath5210_err::inval;
    }
  } else {
    if (int rc = grid_5ghz(f, !kind7, &a, &c, kind7)) return rc;
  }
  // The word holds a from bit 4, c in bits 2 and 3 and b in bit 1, around the fixed bits 0 and 12.
  // Its low byte and the next seven bits go to separate registers.
  value = (kind7 ? 0 : b << 1) | a << 4 | c << 2 | 0x1001;
  chip->regs.write32(reg::synth0, value & 0xff);
  chip->regs.write32(reg::synth2, (value >> 8) & 0x7f);
  return 0;
}

}  // namespace

// Returns 1 for a usable frequency and 0 otherwise, unlike the functions here that return 0 on
// success. Limits are inclusive, the 2 GHz flag wins if both are set, and a value with neither
// flag is refused.
int ath5210_channel_ok(const ath5210_chip* chip, u16 freq, u16 hw_value) {
  if (hw_value & ath5210_chan::ghz2)
    return freq >= chip->limit_2ghz_low && freq <= chip->limit_2ghz_high;
  if (hw_value & ath5210_chan::ghz5)
    return freq >= chip->limit_5ghz_low && freq <= chip->limit_5ghz_high;
  return 0;
}

int ath5210_set_channel(ath5210_chip* chip, u16 freq, u16 hw) {
  if (!ath5210_channel_ok(chip, freq, hw)) return ath5210_err::inval;
  const mmio_region& r = chip->regs;
  u32 f = freq;
  switch (chip->radio_kind) {
    case 0: {
      u32 n = ieee_channel(f);
      // Channel 36 gives (36 - 24) / 2 = 6, kept to five bits.
      u32 d = ath5210_bit_reverse(((n - 24) / 2) & 0x1f, 5);
      r.write32(reg::synth0, d << 1 | 0x41);
      r.write32(reg::synth_gen0, 0);
      delay_ms(1);
      break;
    }
    case 1:
      if (int rc = program_kind1(chip, f, hw)) return rc;
      break;
    case 2: case 3: case 4: case 5: case 6: case 7:
      if (int rc = program_synth(chip, f)) return rc;
      break;
    default: return ath5210_err::inval;
  }
  u32 ch14 = r.read32(reg::channel_14);
  r.write32(reg::channel_14, f == 2484 ? ch14 | 1u << 4 : ch14);
  // The channel is recorded only after programming succeeded, so a refused one leaves the previous
  // record in place. ath5210_calibrate retunes from these fields on radio kind 0.
  chip->channel_freq = freq;
  chip->channel_hw = hw;
  chip->double_rate = hw == 0x150;
  return 0;
}

int ath5210_noise_floor(ath5210_chip* chip, u16) {
  set_bits(chip->regs, reg::agc_control, agc::noise_floor);
  if (int rc = wait_clear(chip, reg::agc_control, agc::noise_floor)) return rc;
  // The start bit clearing is not enough: a reading must also have bit 8 set and come out below
  // -71. Up to 20 reads are made, 1 ms apart. The caller learns only whether such a reading
  // appeared, not its value.
  for (u32 i = 0; i < 20; i++) {
    delay_ms(1);
    i32 v = static_cast<i32>(chip->regs.read32(reg::noise_floor)) >> 19;
    if (v & (1 << 8)) {
      i32 nf = 1 - ((v & 0x1ff) ^ 0x1ff);
      if (nf < -71) return 0;
    }
  }
  return ath5210_err::again;
}

int ath5210_calibrate(ath5210_chip* chip) {
  const mmio_region& r = chip->regs;
  if (chip->radio_kind == 0) {
    // Bit 6 is the one ath5210_rx_unit_stop sets on generation 0, so reception is held off while
    // the radio is retuned and calibrated.
    set_bits(r, reg::gen0_diag, 3u << 5);
    u32 beacon = r.read32(reg::gen0_beacon_control);
    r.write32(reg::gen0_beacon_control, beacon & ~(1u << 23));
    delay_ms(2);
    set_bits(r, reg::phy_control, 1u << 27);
    efi_delay_us(10);
    // This retunes to the recorded channel, so ath5210_set_channel must have succeeded once
    // before.
    int rc = ath5210_set_channel(chip, chip->channel_freq, chip->channel_hw);
    if (rc) return rc;
    r.write32(reg::phy_active, 1);
    delay_ms(1);
    clear_bits(r, reg::phy_control, 1u << 27);
    // The three signal registers are saved because the calibration runs with temporary values in
    // them.
    u32 s0 = r.read32(reg::sig0), s1 = r.read32(reg::sig1), s2 = r.read32(reg::sig2);
    r.write32(reg::sig0, s0 | 0xffu << 18);
    r.write32(reg::sig1, (s1 & 0xffc0007f) | 0x3fc080);
    r.write32(reg::sig2, (s2 & 0xfffe001f) | 0x1180);
    efi_delay_us(20);
    set_bits(r, reg::phy_control, 1u << 27);
    efi_delay_us(10);
    r.write32(reg::rf_bank1, 0x21);
    clear_bits(r, reg::phy_control, 1u << 27);
    delay_ms(1);
    set_bits(r, reg::agc_control, agc::calibrate);
    rc = wait_clear(chip, reg::agc_control, agc::calibrate);
    // Restored before the result is tested, so a timeout does not leave the temporary values
    // behind.
    r.write32(reg::sig0, s0);
    r.write32(reg::sig1, s1);
    r.write32(reg::sig2, s2);
    if (rc) return rc;
    (void)ath5210_noise_floor(chip, chip->channel_freq);
    clear_bits(r, reg::gen0_diag, 3u << 5);
    r.write32(reg::gen0_beacon_control, beacon);
    return 0;
  }
  // Results are taken only once bit 16 has dropped, meaning the measurement is over. If it is
  // still running, this step is skipped and a later call picks it up.
  if (chip->rx_corr_running && !(r.read32(reg::iq_control) & (1u << 16))) {
    u32 a = 0, b = 0, c = 0;
    for (u32 i = 0; i < 10; i++) {
      a = r.read32(reg::iq_a);
      b = r.read32(reg::iq_b);
      c = r.read32(reg::iq_c);
    }
    // Both terms are halved before the addition so that the sum cannot overflow 32 bits.
    u32 i_div = ((c >> 1) + (b >> 1)) >> 7;
    u32 q_div = c >> 7;
    // Either divisor is zero when the measured values are too small, for example c below 128, and
    // the divisions below would then fault.
    if (i_div && q_div) {
      i32 i_coff = (-static_cast<i32>(a) / static_cast<i32>(i_div)) & 0x3f;
      if (i_coff > 31) i_coff = 31;
      u32 q_coff = (b / q_div) & 0x1f;
      if (q_coff > 15) q_coff = 15;
      set_bits(r, reg::iq_control, 0x800 | q_coff | static_cast<u32>(i_coff) << 5);
      set_bits(r, reg::iq_control, 0xfu << 12);
      set_bits(r, reg::iq_control, 1u << 16);
    }
  }
  (void)ath5210_noise_floor(chip, chip->channel_freq);
  // State 1 is a request for a gain measurement. Moving to 2 keeps later calls from issuing it
  // again. The power less 4 fills six bits from bit 9: a max_power of 40 gives 36 << 9 = 0x4800,
  // written as 0xc800.
  if (chip->gain.state == 1) {
    r.write32(reg::gain_measure,
              ((static_cast<u32>(chip->max_power - 4) << 9) & 0x7e00) | 0x8000);
    chip->gain.state = 2;
  }
  return 0;
}

// Linear interpolation in integers, with the slope held in hundredths. From (10, 4) to (20, 7) the
// slope is 30, so x = 15 gives 4 + 150 / 100 = 5, truncated. Equal x values return y1 instead of
// dividing by zero. An x outside the two points extrapolates, and a slope steeper than about 327
// per unit does not fit the i16.
i16 ath5210_interpolate(i32 x, i32 x1, i32 x2, i32 y1, i32 y2) {
  if (x1 == x2 || y1 == y2) return static_cast<i16>(y1);
  i16 slope = static_cast<i16>((y2 - y1) * 100 / (x2 - x1));
  return static_cast<i16>(y1 + (slope * (x - x1)) / 100);
}

}  // namespace vesk
