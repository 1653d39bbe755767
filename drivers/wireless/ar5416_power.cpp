// AR5416-family power: chip resets through the RTC block, power modes,
// the PLL and the PCI Express power-save programming.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

namespace {

namespace reg {
constexpr u32 rc = 0x4000;  // host-interface reset control
constexpr u32 power_control = 0x4004;
constexpr u32 pcie_pm_ctrl = 0x4014;
constexpr u32 intr_sync_cause = 0x4028;
constexpr u32 intr_sync_enable = 0x402c;
constexpr u32 serdes_data = 0x4040;
constexpr u32 serdes_end = 0x4044;
constexpr u32 rtc_rc = 0x7000;
constexpr u32 pll_control = 0x7014;
constexpr u32 rtc_reset = 0x7040;
constexpr u32 rtc_status = 0x7044;
constexpr u32 rtc_sleep_clock = 0x7048;
constexpr u32 rtc_force_wake = 0x704c;
constexpr u32 pll_status = 0x7868;
constexpr u32 sta_id1 = 0x8004;
constexpr u32 ar9271_clock = 0x50040;
constexpr u32 pll2 = 0x16180;
constexpr u32 pll3 = 0x16184;
constexpr u32 pll4 = 0x16188;
constexpr u32 pll_dpll = 0x1618c;
}  // namespace reg

constexpr u32 rtc_status_mask = 0xf;
constexpr u32 rtc_status_shutdown = 1;
constexpr u32 rtc_status_on = 2;
constexpr u32 force_wake_enable = 1;
constexpr u32 force_wake_on_int = 2;
constexpr u32 rc_ahb = 1;
constexpr u32 rc_hostif = 0x100;
constexpr u32 sync_local_timeout = 0x3000;  // bits 12-13
constexpr u32 sta_id1_pwr_sav = 1u << 18;
constexpr u32 pcie_pm_bit = 1u << 19;
constexpr u32 rtc_timeout_us = 100000;
constexpr u32 wake_tries = 200;

constexpr u32 serdes_old[] = {0x9248fc00, 0x24924924, 0x28000039, 0x53160824, 0xe5980579,
                              0x001defff, 0x1aaabe40, 0xbe105554, 0x000e3007};

bool new_gen(const ar5416_hw* hw) { return hw->mac_version >= ar5416_mac_9300; }

// Writes the cached hw->power_control and waits 10 us before the caller's next register access.
// The cache is not changed here, so repeated calls are harmless.
void power_control_write(ar5416_hw* hw) {
  wr(hw, reg::power_control, hw->power_control);
  efi_delay_us(10);
}

// The first cell of a row is a register address and the second its value. Further columns are
// stepped over through a.columns but not written. A table without cells writes nothing.
void write_rows(ar5416_hw* hw, const ar5416_ini_array& a) {
  if (!a.cells) return;
  for (u32 r = 0; r < a.rows; ++r) wr(hw, a.cells[r * a.columns], a.cells[r * a.columns + 1]);
}

// Brings the RTC to the on state. A chip in shutdown first gets a power-on reset, then the wake
// request is polled 200 times at 50 us, about 10 ms in total.
bool set_awake(ar5416_hw* hw) {
  if (new_gen(hw)) power_control_write(hw);
  if ((rd(hw, reg::rtc_status) & rtc_status_mask) == rtc_status_shutdown) {
    if (!ar5416_reset_chip(hw, ar5416_reset_power_on)) return false;
    // No channel is known at this point, so phy_pll_value has to accept a null channel.
    if (!new_gen(hw)) ar5416_pll_init(hw, nullptr);
  }
  set_bits(hw, reg::rtc_force_wake, force_wake_enable);
  efi_delay_us(50);
  for (u32 i = 0; i < wake_tries; ++i) {
    if ((rd(hw, reg::rtc_status) & rtc_status_mask) == rtc_status_on) {
      // Power saving in the MAC is switched off only once the RTC reports on, the reverse of the
      // order in set_full_sleep.
      clear_bits(hw, reg::sta_id1, sta_id1_pwr_sav);
      return true;
    }
    efi_delay_us(50);
    // The request is repeated on each round rather than relying on the first write alone.
    set_bits(hw, reg::rtc_force_wake, force_wake_enable);
  }
  printf("ar5416: the chip does not wake\n");
  return false;
}

void set_full_sleep(ar5416_hw* hw) {
  set_bits(hw, reg::sta_id1, sta_id1_pwr_sav);
  clear_bits(hw, reg::rtc_force_wake, force_wake_enable);
  // Older chips keep these two reset bits set during sleep. The power-on path of ar5416_reset_chip
  // writes the register back to 0.
  if (!new_gen(hw)) wr(hw, reg::rc, rc_ahb | rc_hostif);
  const u32 mac = hw->mac_version;
  if (mac != ar5416_mac_5416 && mac != ar5416_mac_5418 && mac != ar5416_mac_9271)
    clear_bits(hw, reg::rtc_reset, 1);
  // Bit 14 is dropped only in the register. hw->power_control keeps its value, so the
  // power_control_write at the next wake puts it back.
  if (new_gen(hw)) wr(hw, reg::power_control, hw->power_control & ~(1u << 14));
  // Makes the next ar5416_hw_reset skip both the noise-floor read and the fast channel change.
  // full_reset clears the flag again.
  hw->needs_full_reset = true;
}

}  // namespace

// Asserts the reset bits in rtc_rc, holds them for 50 us, releases them and polls up to 100 ms for
// both to read back as 0. The host-side reset in rc is released last, after that wait has
// succeeded.
bool ar5416_rtc_reset(ar5416_hw* hw, u32 type) {
  burst_begin(hw);
  if (new_gen(hw)) power_control_write(hw);
  wr(hw, reg::rtc_force_wake, force_wake_enable | force_wake_on_int);
  // A latched local timeout extends the reset to the host interface and turns the sync interrupts
  // off. Without one, older chips reset only the AHB side and newer chips leave rc alone.
  if (rd(hw, reg::intr_sync_cause) & sync_local_timeout) {
    wr(hw, reg::intr_sync_enable, 0);
    wr(hw, reg::rc, new_gen(hw) ? rc_hostif : rc_ahb | rc_hostif);
  } else if (!new_gen(hw)) {
    wr(hw, reg::rc, rc_ahb);
  }
  wr(hw, reg::rtc_rc, type == ar5416_reset_cold ? 3 : 1);
  burst_end(hw);
  efi_delay_us(50);
  wr(hw, reg::rtc_rc, 0);
  if (!ar5416_wait_reg(hw, reg::rtc_rc, 3, 0, rtc_timeout_us)) {
    printf("ar5416: the RTC stays in reset\n");
    return false;
  }
  wr(hw, reg::rc, 0);
  return true;
}

// Warm and cold requests go straight to ar5416_rtc_reset. A power-on request first pulses
// rtc_reset, waits for the RTC to come on and then finishes with a warm reset. Other types return
// false, though the wake request has been written by then.
bool ar5416_reset_chip(ar5416_hw* hw, u32 type) {
  if (new_gen(hw)) power_control_write(hw);
  wr(hw, reg::rtc_force_wake, force_wake_enable | force_wake_on_int);
  if (type == ar5416_reset_warm || type == ar5416_reset_cold) return ar5416_rtc_reset(hw, type);
  if (type != ar5416_reset_power_on) return false;

  burst_begin(hw);
  if (new_gen(hw)) power_control_write(hw);
  wr(hw, reg::rtc_force_wake, force_wake_enable | force_wake_on_int);
  if (!new_gen(hw)) wr(hw, reg::rc, rc_ahb);
  // The low phase of the pulse; the write of 1 below ends it. Older chips hold the AHB side in
  // reset meanwhile and release it 2 us later, before the RTC starts.
  wr(hw, reg::rtc_reset, 0);
  burst_end(hw);
  if (!new_gen(hw)) {
    efi_delay_us(2);
    wr(hw, reg::rc, 0);
  }
  wr(hw, reg::rtc_reset, 1);
  if (!ar5416_wait_reg(hw, reg::rtc_status, rtc_status_mask, rtc_status_on, rtc_timeout_us)) {
    printf("ar5416: the RTC does not come on\n");
    return false;
  }
  return ar5416_rtc_reset(hw, ar5416_reset_warm);
}

// Works against the cached mode, so asking for the current mode touches no register. Only awake
// and full sleep are handled; another mode returns false and leaves the cache as it was.
bool ar5416_set_power_mode(ar5416_hw* hw, u32 mode) {
  if (mode == hw->power_mode) return true;
  bool ok;
  if (mode == ar5416_power_awake)
    ok = set_awake(hw);
  else if (mode == ar5416_power_full_sleep) {
    set_full_sleep(hw);
    ok = true;
  } else
    return false;
  hw->power_mode = mode;
  return ok;
}

// Programs the clock source and writes the sleep clock selection last, after the PLL has had time
// to settle. A null channel asks phy_pll_value for its channel-independent setting.
void ar5416_pll_init(ar5416_hw* hw, ar5416_channel* chan) {
  if (hw->mac_version == ar5416_mac_9485) {
    // Bit 16 of pll3 goes up first and comes down last, so the fields in between change while it
    // is set. ar5416_field_write shifts the value into its mask: 0x40 under 0x7f << 19 is stored
    // as 0x02000000.
    ar5416_field_write(hw, reg::pll3, 1u << 16, 1);
    ar5416_field_write(hw, reg::pll3, 0x7fu << 19, 0x40);
    ar5416_field_write(hw, reg::pll3, 0xfu << 26, 4);
    ar5416_field_write(hw, reg::pll2, 0x1fu << 27, 5);
    ar5416_field_write(hw, reg::pll2, 0x1ffu << 18, 0x58);
    ar5416_field_write(hw, reg::pll2, 0x3ffff, 0);
    ar5416_field_write(hw, reg::pll3, 7u << 13, 1);
    ar5416_field_write(hw, reg::pll3, 1u << 30, 1);
    ar5416_field_write(hw, reg::pll3, 1u << 18, 1);
    ar5416_field_write(hw, reg::pll4, 0x7fu << 23, 6);
    ar5416_field_write(hw, reg::pll3, 1u << 16, 0);
    efi_delay_us(1000);
  }
  const u32 pll = hw->priv_ops.phy_pll_value ? hw->priv_ops.phy_pll_value(hw, chan) : 0;
  wr(hw, reg::pll_control, pll);
  if (hw->mac_version == ar5416_mac_9485) {
    efi_delay_us(1000);
  } else if (hw->mac_version == ar5416_mac_9271) {
    // The AR9271 needs its extra clock register written after the PLL control, with a wait on both
    // sides: 500 us here and the common 100 us below.
    efi_delay_us(500);
    wr(hw, reg::ar9271_clock, 0x304);
  }
  efi_delay_us(100);
  wr(hw, reg::rtc_sleep_clock, 2);
}

// Unlike ar5416_cold_reset this does not wake the chip through the power mode first. Both set the
// PLL up again after the reset.
bool ar5416_warm_reset(ar5416_hw* hw) {
  if (!ar5416_reset_chip(hw, ar5416_reset_warm)) return false;
  ar5416_pll_init(hw, nullptr);
  return true;
}

bool ar5416_cold_reset(ar5416_hw* hw) {
  if (!ar5416_set_power_mode(hw, ar5416_power_awake)) return false;
  if (!ar5416_reset_chip(hw, ar5416_reset_cold)) return false;
  ar5416_pll_init(hw, nullptr);
  return true;
}

void ar5416_pcie_power_config(ar5416_hw* hw, bool restore, bool power_off) {
  if (!hw->pcie || hw->pcie_powersave_mode == 2) return;
  const u32 mac = hw->mac_version;
  // A restore skips the SerDes programming and its 1 ms wait, but still sets the power-control
  // bits below.
  if (!restore) {
    if (mac > 0x7f) {
      write_rows(hw, hw->ini[ar5416_ini_pcie_serdes_powersave]);
    } else {
      burst_begin(hw);
      // The words go one after another into the same register, so their order matters. The write
      // to serdes_end closes the sequence.
      for (u32 v : serdes_old) wr(hw, reg::serdes_data, v);
      wr(hw, reg::serdes_end, 0);
      burst_end(hw);
    }
    efi_delay_us(1000);
  }
  // The version test comes first, so pll_status is not read on chips up to 0xbf.
  const bool pll_one = mac > 0xbf && (rd(hw, reg::pll_status) & 7) == 1;
  if (power_off) {
    // The power-management bit is cleared before power_control changes and, in the other branch,
    // set after it. Keep the two orders mirrored.
    clear_bits(hw, reg::pcie_pm_ctrl, pcie_pm_bit);
    u32 v = rd(hw, reg::power_control);
    if (hw->power_override & (1u << 14)) v |= 1u << 14;
    if (mac == ar5416_mac_9280 || mac == ar5416_mac_9285 || mac == ar5416_mac_9287) v &= ~0xc0u;
    if (mac == ar5416_mac_9280)
      v |= 0x400000;
    else if (pll_one)
      v |= 0x800000;
    wr(hw, reg::power_control, v);
  } else {
    u32 v;
    // A non-zero override wins, without its bit 14. Otherwise a constant per chip applies: an
    // AR9285 starts from 0x4a050b and, with 0xc0 added, gets 0x4a05cb.
    if (hw->power_override)
      v = hw->power_override & ~(1u << 14);
    else if (mac == ar5416_mac_9271 || mac == ar5416_mac_9285 || mac == ar5416_mac_9287)
      v = 0x4a050b;
    else if (mac == ar5416_mac_9280)
      v = 0x40073b;
    else
      v = 0x73f;
    if (mac == ar5416_mac_9287 || mac == ar5416_mac_9285) v |= 0xc0;
    if (pll_one) v |= 0x800000;
    wr(hw, reg::power_control, v);
    set_bits(hw, reg::pcie_pm_ctrl, pcie_pm_bit);
  }
}

void ar9300_pcie_power_config(ar5416_hw* hw, bool restore, bool power_off) {
  if (!hw->pcie || hw->pcie_powersave_mode == 2) return;
  if (!restore) {
    set_bits(hw, reg::pcie_pm_ctrl, pcie_pm_bit);
    wr(hw, reg::power_control, hw->power_override ? hw->power_override : hw->power_control);
  }
  // Runs on a restore too. power_off alone chooses which of the two SerDes tables is loaded.
  if (hw->serdes_enable)
    write_rows(hw, hw->ini[power_off ? ar5416_ini_pcie_serdes_powersave : ar5416_ini_pcie_serdes]);
}

// Restarts the measurement by taking bit 30 of pll4 low and then high, then polls for the done
// bit. The result is the 20-bit field at bits 3 to 22, at most 0xfffff, so the ~0u returned on
// timeout cannot be mistaken for a reading.
u32 ar5416_pll_measure(ar5416_hw* hw) {
  clear_bits(hw, reg::pll4, 1u << 30);
  efi_delay_us(100);
  set_bits(hw, reg::pll4, 1u << 30);
  // The hardware gives no bound; 10 ms is a hundred times its usual time.
  for (u32 i = 0; i < 100; ++i) {
    efi_delay_us(100);
    if (rd(hw, reg::pll_dpll) & (1u << 3)) return (rd(hw, reg::pll4) & 0x7ffff8) >> 3;
  }
  return ~0u;
}

}  // namespace vesk
