// The calibration side of an AR5416/AR9xxx chip, from the family's
// register description: the MAC cycle counters and the PHY-error
// counters that run while the radio is on the air, the gain-control and
// noise-floor measurements that clear their start bits when done, the
// converter measurements (older baseband and AR9300), the transmit I/Q
// results read in two halves, and the power-amplifier comparator. Each
// "never finishes" switch keeps its start bit set for ever.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/fake_regs.h"

namespace vesk::test {

namespace cal_reg {
constexpr uint32_t counter_control = 0x0040;
constexpr uint32_t tx_frame = 0x80ec;
constexpr uint32_t rx_frame = 0x80f0;
constexpr uint32_t rx_clear = 0x80f4;
constexpr uint32_t cycles = 0x80f8;
constexpr uint32_t ofdm_errors = 0x812c;
constexpr uint32_t cck_errors = 0x8134;
// Older baseband.
constexpr uint32_t agc = 0x9860;  // bit 0 calibrate, bit 1 noise floor
constexpr uint32_t meas = 0x9920;  // bit 16 measurement running
constexpr uint32_t meas_mode = 0x99f0;
constexpr uint32_t meas_results = 0x9c10;  // four words, per chain + 0x1000
constexpr uint32_t nf_chain[3] = {0x9864, 0xa864, 0xb864};  // bits 19-27 reading
// AR9300.
constexpr uint32_t agc_9300 = 0xa2c4;
constexpr uint32_t meas_9300 = 0x980c;
constexpr uint32_t meas_results_9300 = 0x98c0;  // three words, per chain + 0x1000
constexpr uint32_t nf_chain_9300[3] = {0x9e1c, 0xae1c, 0xbe1c};  // bits 20-28 reading
constexpr uint32_t tx_iq_start = 0x3c4;
constexpr uint32_t tx_iq_half = 0xa370;  // bit 3 selects the second half
constexpr uint32_t tx_iq_results[3] = {0x9b00, 0xab00, 0xbb00};
// Power amplifier.
constexpr uint32_t pa_code = 0x7834;
constexpr uint32_t pa_code_low = 0x7828;
constexpr uint32_t pa_comparator = 0x7840;
}  // namespace cal_reg

class ath_cal_model {
 public:
  explicit ath_cal_model(reg_device& regs) : r_(regs) { install(); }

  // MAC clock of the channel in MHz: cycles counted per microsecond.
  uint32_t clock_mhz = 44;
  // The start bits that never clear.
  bool agc_stuck = false;
  bool nf_stuck = false;
  bool tx_iq_stuck = false;
  // Reads a measurement shows "running" before its results appear.
  uint32_t busy_reads = 1;
  // Converter results by measurement mode (0 I/Q, 1 ADC gain, 2 ADC DC)
  // and chain, the four result words of one measurement.
  std::array<std::array<std::array<uint32_t, 4>, 3>, 3> results{};
  // AR9300 receive I/Q results per chain: I power, Q power, correlation.
  std::array<std::array<uint32_t, 3>, 3> results_9300{};
  uint32_t measurements = 0;
  // Noise-floor readings per chain in dBm.
  std::array<int, 3> nf_dbm{-90, -90, -90};
  // Transmit I/Q result words per chain and gain entry: w0..w5 as
  // (first half of register k, second half of register k) for k = 0..2.
  std::vector<std::array<uint32_t, 6>> tx_iq[3];
  // The power-amplifier comparator says "keep" while the trial code is at
  // most this; the AR9285 form has its lowest bit in 0x7828 bit 25.
  uint32_t pa_target = 0x4b;
  bool pa_split = false;

  // The radio listens for `ms` milliseconds, busy (receiving or
  // transmitting frames) `busy_percent` of the time, and sees PHY errors at
  // these rates per second.
  void air(uint32_t ms, uint32_t ofdm_per_s, uint32_t cck_per_s, uint32_t busy_percent = 0) {
    if (!(r_.regs[cal_reg::counter_control] & 2)) {
      const uint64_t c = uint64_t(ms) * 1000 * clock_mhz;
      const uint64_t busy = c * busy_percent / 100;
      add(cal_reg::cycles, c);
      add(cal_reg::rx_clear, busy);
      add(cal_reg::rx_frame, busy / 2);
      add(cal_reg::tx_frame, busy - busy / 2);
    }
    add(cal_reg::ofdm_errors, uint64_t(ofdm_per_s) * ms / 1000);
    add(cal_reg::cck_errors, uint64_t(cck_per_s) * ms / 1000);
  }

 private:
  void add(uint32_t reg, uint64_t v) { r_.regs[reg] = uint32_t(r_.regs[reg] + v); }

  // A start bit that the chip clears when its work is done.
  void self_clearing(uint32_t reg, uint32_t bit, const bool* stuck) {
    r_.hooks[reg].write = [bit, stuck](uint64_t& stored, uint64_t value, uint32_t) {
      stored = value;
      if ((value & bit) && !*stuck) stored &= ~uint64_t{bit};
    };
  }

  void install() {
    // Gain control and noise floor share the control register.
    for (uint32_t reg : {cal_reg::agc, cal_reg::agc_9300}) {
      r_.hooks[reg].write = [this](uint64_t& stored, uint64_t value, uint32_t) {
        stored = value;
        if ((value & 1) && !agc_stuck) stored &= ~uint64_t{1};
        if ((value & 2) && !nf_stuck) stored &= ~uint64_t{2};
      };
    }
    self_clearing(cal_reg::tx_iq_start, 1, &tx_iq_stuck);

    measurement(cal_reg::meas, [this](uint32_t) {
      const uint32_t mode = uint32_t(r_.regs[cal_reg::meas_mode]) % 3;
      for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t k = 0; k < 4; ++k) r_.regs[cal_reg::meas_results + 0x1000 * c + 4 * k] = results[mode][c][k];
    });
    measurement(cal_reg::meas_9300, [this](uint32_t) {
      for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t k = 0; k < 3; ++k) r_.regs[cal_reg::meas_results_9300 + 0x1000 * c + 4 * k] = results_9300[c][k];
    });

    for (uint32_t c = 0; c < 3; ++c) {
      r_.hooks[cal_reg::nf_chain[c]].read = [this, c](uint64_t& stored, uint32_t) -> uint64_t {
        return (stored & ~(uint64_t{0x1ff} << 19)) | (uint64_t(uint32_t(nf_dbm[c]) & 0x1ff) << 19);
      };
      r_.hooks[cal_reg::nf_chain_9300[c]].read = [this, c](uint64_t& stored, uint32_t) -> uint64_t {
        return (stored & ~(uint64_t{0x1ff} << 20)) | (uint64_t(uint32_t(nf_dbm[c]) & 0x1ff) << 20);
      };
      // Nine entries' words: one more than the chip's driver may use.
      for (uint32_t i = 0; i < 3 * 9; ++i) {
        const uint32_t g = i / 3, k = i % 3;
        r_.hooks[cal_reg::tx_iq_results[c] + 4 * i].read = [this, c, g, k](uint64_t&, uint32_t) -> uint64_t {
          if (g >= tx_iq[c].size()) return 0;
          const bool second = r_.regs[cal_reg::tx_iq_half] & 8;
          return tx_iq[c][g][2 * k + (second ? 1 : 0)];
        };
      }
    }

    r_.hooks[cal_reg::pa_comparator].read = [this](uint64_t&, uint32_t) -> uint64_t {
      const uint32_t code = uint32_t(r_.regs[cal_reg::pa_code]);
      const uint32_t trial = pa_split ? ((code >> 20 & 0x3f) << 1 | (uint32_t(r_.regs[cal_reg::pa_code_low]) >> 25 & 1))
                                      : (code >> 20 & 0x7f);
      return trial <= pa_target ? 1 : 0;
    };
  }

  // A measurement that starts on bit 16 and shows its results once done.
  template <typename Publish>
  void measurement(uint32_t reg, Publish publish) {
    auto left = std::make_shared<uint32_t>(0);
    r_.hooks[reg].write = [left, this](uint64_t& stored, uint64_t value, uint32_t) {
      stored = value;
      if (value & (1u << 16)) *left = busy_reads;
    };
    r_.hooks[reg].read = [left, this, publish](uint64_t& stored, uint32_t) -> uint64_t {
      if (stored & (1u << 16)) {
        if (*left > 0) {
          --*left;
        } else {
          stored &= ~uint64_t{1u << 16};
          ++measurements;
          publish(0);
        }
      }
      return stored;
    };
  }

  reg_device& r_;
};

}  // namespace vesk::test
