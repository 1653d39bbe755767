// A model of an AR5416/AR9xxx chip's register file, from the family's
// register description: the version register, the RTC block (power-on
// reset, RTC reset, power state, force wake), the EEPROM and OTP read
// windows, the AR9485 PLL measurement, and plain storage elsewhere. Every
// access is logged by the register device underneath.
#pragma once

#include <cstdint>
#include <vector>

#include "support/fake_regs.h"

namespace vesk::test {

// Offsets of the registers the model gives behaviour to.
namespace ath_reg {
constexpr uint32_t srev = 0x4020;
constexpr uint32_t rtc_rc = 0x7000;
constexpr uint32_t rtc_reset = 0x7040;
constexpr uint32_t rtc_status = 0x7044;
constexpr uint32_t force_wake = 0x704c;
constexpr uint32_t eeprom_window = 0x2000;
constexpr uint32_t eeprom_status_old = 0x407c;
constexpr uint32_t eeprom_status_new = 0x4084;
constexpr uint32_t otp_window = 0x14000;
constexpr uint32_t otp_status = 0x15f18;
constexpr uint32_t otp_data = 0x15f1c;
constexpr uint32_t sta_id0 = 0x8000;
constexpr uint32_t pll4 = 0x16188;
constexpr uint32_t pll_dpll = 0x1618c;
}  // namespace ath_reg

class ath_chip {
 public:
  explicit ath_chip(reg_device& regs, uint32_t srev) : r_(regs), srev(srev) { install(); }

  // The version register: new format has 0xff in the low byte.
  uint32_t srev;
  // Whether the EEPROM status register is the AR9300's.
  bool new_eeprom_status() const { return (srev & 0xff) == 0xff && ((srev & 0xfffc0000) >> 12) >= 0x1c0; }

  // EEPROM words (word w holds byte 2w low, 2w + 1 high); unprogrammed
  // cells read all ones.
  std::vector<uint16_t> eeprom = std::vector<uint16_t>(0x800, 0xffff);
  // OTP bytes; unprogrammed cells read 0.
  std::vector<uint8_t> otp = std::vector<uint8_t>(0x800, 0);
  // RTC: powered while 0x7040 bit 0 is set.
  bool rtc_powered = true;
  // The MAC never comes awake, whatever the driver does.
  bool never_wakes = false;
  // The RTC reset control never clears.
  bool rtc_stuck = false;
  // Bits of register 0x8000 that never hold a 1 (a faulty register file).
  uint32_t dead_bits = 0;
  // The AR9485 PLL measurement, in 0x16188 bits 3-22.
  uint32_t pll_measurement = 0x100;

  void set_eeprom_byte(uint32_t address, uint8_t value) {
    uint16_t& w = eeprom.at(address / 2);
    w = address & 1 ? uint16_t((w & 0x00ff) | value << 8) : uint16_t((w & 0xff00) | value);
  }

 private:
  void install() {
    r_.hooks[ath_reg::srev].read = [this](uint64_t&, uint32_t) { return uint64_t{srev}; };
    r_.hooks[ath_reg::rtc_reset].write = [this](uint64_t& stored, uint64_t v, uint32_t) {
      stored = v;
      rtc_powered = v & 1;
    };
    r_.hooks[ath_reg::rtc_status].read = [this](uint64_t&, uint32_t) -> uint64_t {
      if (!rtc_powered) return 1;  // shut down
      if (never_wakes) return 0;
      return 2;  // on
    };
    r_.hooks[ath_reg::rtc_rc].read = [this](uint64_t& stored, uint32_t) -> uint64_t {
      return rtc_stuck ? 1 : stored;
    };
    r_.hooks[ath_reg::sta_id0].write = [this](uint64_t& stored, uint64_t v, uint32_t) { stored = v & ~uint64_t{dead_bits}; };
    r_.hooks[ath_reg::otp_status].read = [](uint64_t&, uint32_t) -> uint64_t { return 4; };
    r_.hooks[ath_reg::pll_dpll].read = [](uint64_t&, uint32_t) -> uint64_t { return 8; };
    r_.hooks[ath_reg::pll4].read = [this](uint64_t& stored, uint32_t) -> uint64_t {
      return (stored & ~uint64_t{0x7ffff8}) | (uint64_t{pll_measurement} << 3 & 0x7ffff8);
    };
    r_.on_read = [this](uint32_t reg, uint32_t) -> std::optional<uint64_t> {
      if (reg >= ath_reg::eeprom_window && reg < ath_reg::eeprom_window + 4 * 0x800) {
        latched_ = eeprom[(reg - ath_reg::eeprom_window) / 4];
        return 0;
      }
      if (reg == (new_eeprom_status() ? ath_reg::eeprom_status_new : ath_reg::eeprom_status_old)) return latched_;
      if (reg >= ath_reg::otp_window && reg < ath_reg::otp_window + 0x800) {
        const uint32_t base = reg - ath_reg::otp_window;
        otp_word_ = 0;
        for (uint32_t i = 0; i < 4; ++i) otp_word_ |= uint32_t{otp[base + i]} << (8 * i);
        return 0;
      }
      if (reg == ath_reg::otp_data) return otp_word_;
      return std::nullopt;
    };
  }

  reg_device& r_;
  uint32_t latched_ = 0;
  uint32_t otp_word_ = 0;
};

}  // namespace vesk::test
