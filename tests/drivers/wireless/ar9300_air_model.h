// An AR9300 chip on the air: the chip model of ar5416_model.h (version,
// RTC, EEPROM and OTP) with the MAC's DMA engines and interrupt status
// from the family's register description, joined to a scripted air.
//
// - Receive: while receive DMA is on (command register without its
//   disable bit, PCU receive enabled, a receive filter set) the chip takes
//   frames from the air into the descriptors of its chain, from the
//   receive descriptor pointer through the link words, skipping none. It
//   keeps the FCS, puts its 48-byte status area in front of the frame and
//   the status in the descriptor's status words; a frame longer than one
//   buffer continues in the next descriptors, each but the last marked
//   "more". Then the receive interrupt (primary status bit 0).
// - Transmit: a start of queue 0 sends every descriptor from the queue's
//   pointer on that it has not sent yet, checking each descriptor's
//   marker and checksum, writes one entry per frame into the
//   transmit-status ring, and raises the transmit interrupts (bit 6, and
//   bit 10 at the end of the list).
// - Interrupts: the primary status (0x0080; 0x00c0 reads and clears it;
//   writing 0x0080 clears the bits written) and the asynchronous cause
//   (0x4038 bit 1 while a status bit in the mask 0x00a0 is set). What
//   the air carried meanwhile is in the ring by the time either of the
//   two status registers is read.
// - Radio: the synthesiser takes a channel word written to 0x16098 with
//   bit 31 (the load of the pair of writes, bit 30 set in both) while bit 1
//   of 0x1608c is set, in bits 2-29, for the band bit 29 of 0xa340 gives
//   (set: 2.4 GHz, f = word * 15 / 2^16 MHz; clear: 5 GHz, f = word * 15 /
//   2^14 MHz). The radio hears the channel whose centre lies within
//   100 kHz of f, and nothing when no channel does. The RF bus is granted
//   (0xa240 bit 0) while it is requested (0xa23c bit 0).
// - Calibration: gain control (0xa2c4 bit 0) and transmit I/Q (0x3c4 bit 0)
//   finish at once and clear their start bits; the transmit I/Q
//   calibration measures no gain entries (0x3f0 bits 1-5 read 0). A
//   noise-floor measurement (0xa2c4 bit 1 with the enable bit 15) or load
//   (bit 1 without it) also finishes at once; every chain's control
//   noise-floor register (0x9e1c + 0x1000 * chain) then reads the
//   channel's noise floor in bits 20-28; a load takes the values in bits
//   0-8 (half dB). A receive I/Q measurement (0x980c bit 16) finishes at
//   once with a balanced receiver's powers and no correlation in 0x98c0,
//   0x98c4 and 0x98c8 (+ 0x1000 * chain).
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "ar5416_model.h"
#include "support/fake_regs.h"
#include "support/fake_wlan.h"

namespace vesk::test {

namespace ar9300_reg {
constexpr uint32_t cr = 0x0008;
constexpr uint32_t rxdp = 0x000c;
constexpr uint32_t isr = 0x0080;
constexpr uint32_t imr = 0x00a0;
constexpr uint32_t isr_rac = 0x00c0;
constexpr uint32_t txdp0 = 0x0800;
constexpr uint32_t txs_start = 0x0830;
constexpr uint32_t txs_end = 0x0834;
constexpr uint32_t txe = 0x0840;
constexpr uint32_t sync_cause = 0x4028;
constexpr uint32_t async_cause = 0x4038;
constexpr uint32_t rx_filter = 0x803c;
constexpr uint32_t pcu_diag = 0x8048;
constexpr uint32_t tx_iq_start = 0x03c4;
constexpr uint32_t meas_control = 0x980c;
constexpr uint32_t meas_i_power = 0x98c0;
constexpr uint32_t meas_q_power = 0x98c4;
constexpr uint32_t meas_corr = 0x98c8;
constexpr uint32_t nf_chain0 = 0x9e1c;
constexpr uint32_t rfbus_req = 0xa23c;
constexpr uint32_t rfbus_grant = 0xa240;
constexpr uint32_t agc_control = 0xa2c4;
constexpr uint32_t synth_band = 0xa340;
constexpr uint32_t synth_ctl = 0x1608c;
constexpr uint32_t synth_chansel = 0x16098;
constexpr uint32_t chain_stride = 0x1000;
}  // namespace ar9300_reg

class ar9300_air_chip {
 public:
  ar9300_air_chip(reg_device& regs, uint32_t srev) : chip(regs, srev), r_(regs) { install(); }

  // Identification, RTC, EEPROM and OTP.
  ath_chip chip;
  fake_air* air = nullptr;
  // The channel number the radio is on (0: none yet).
  int channel = 0;

  // Frames the chip sent, with their descriptor's frame-control word 0.
  std::vector<bytes> sent;
  std::vector<uint32_t> sent_ctl0;
  // Descriptors it refused (bad marker, checksum or lengths).
  uint32_t bad_descriptors = 0;
  // Frames heard that wait for free descriptors.
  struct rx_item {
    bytes frame;  // without the FCS
    uint8_t rate_code;
    int8_t rssi;
  };
  std::deque<rx_item> backlog;

  // Channel words the synthesiser took.
  uint32_t tunings = 0;
  // The noise floor of the air, dBm.
  int16_t noise_floor = -112;
  // Calibrations the chip ran: gain control, transmit I/Q, receive I/Q
  // measurements and reads of their results (chain 0's I power),
  // noise-floor measurements (with and without updating the chip's own
  // values) and loads.
  uint32_t agc_calibrations = 0, tx_iq_calibrations = 0, iq_measurements = 0, iq_results_read = 0;
  uint32_t nf_measurements = 0, nf_measurements_no_update = 0, nf_loads = 0;
  // The noise floor chain 0 was last loaded with, dBm (its register holds
  // half-dB steps in bits 0-8).
  int16_t nf_loaded = 0;

  // A frame heard on the channel; it goes into the ring at once when
  // receive is on and there are descriptors for it.
  void hear(const bytes& frame, uint8_t rate_code = 0x0c, int8_t rssi = 30) {
    backlog.push_back({frame, rate_code, rssi});
    fill();
  }

  // Free descriptors ahead of the chip's receive position.
  uint32_t rx_free() const {
    uint32_t n = 0;
    uint64_t d = rx_at_;
    bool used = rx_used_;
    for (int hops = 0; hops < 64 && d; hops++) {
      if (used) {
        d = at(d)[0];
        used = false;
        continue;
      }
      if (at(d)[12] & 1) break;
      n++;
      used = true;
    }
    return n;
  }

  // The 802.11 rate codes of the family, by rate in 100 kbit/s.
  static uint8_t rate_code(uint16_t rate) {
    static constexpr uint16_t rates[12] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
    static constexpr uint8_t codes[12] = {0x1b, 0x1a, 0x19, 0x18, 0x0b, 0x0f, 0x0a, 0x0e, 0x09, 0x0d, 0x08, 0x0c};
    for (int i = 0; i < 12; i++)
      if (rates[i] == rate) return codes[i];
    return 0x0c;
  }

 private:
  static constexpr uint32_t status_area = 48;
  static constexpr uint32_t isr_rxok = 1u << 0, isr_txok = 1u << 6, isr_txeol = 1u << 10;

  static constexpr uint32_t agc_cal = 1u << 0, nf_busy = 1u << 1, nf_enable = 1u << 15, nf_no_update = 1u << 17;
  static constexpr uint32_t meas_running = 1u << 16;
  static constexpr uint32_t balanced_power = 0x00100000;

  // The synthesiser's frequency in kHz to the channel number within
  // 100 kHz of it, or 0.
  static int channel_at(uint64_t khz) {
    for (int n = 1; n <= 14; n++) {
      const uint64_t centre = (n == 14 ? 2484 : 2407 + 5 * n) * uint64_t{1000};
      if (khz + 100 >= centre && khz <= centre + 100) return n;
    }
    for (int n = 34; n <= 196; n++) {
      const uint64_t centre = (5000 + 5 * n) * uint64_t{1000};
      if (khz + 100 >= centre && khz <= centre + 100) return n;
    }
    return 0;
  }

  void synthesiser(uint64_t v) {
    if (!(v & 1u << 31) || !(v & 1u << 30) || !(r_.regs[ar9300_reg::synth_ctl] & 2)) return;
    tunings++;
    const uint64_t word = v >> 2 & 0x0fffffff;
    const bool band_2ghz = r_.regs[ar9300_reg::synth_band] >> 29 & 1;
    channel = channel_at(band_2ghz ? word * 15000 >> 16 : word * 15000 >> 14);
  }

  static uint32_t* at(uint64_t bus) { return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(bus)); }

  static uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < n; i++) {
      crc ^= p[i];
      for (int b = 0; b < 8; b++) crc = crc & 1 ? crc >> 1 ^ 0xedb88320 : crc >> 1;
    }
    return ~crc;
  }

  bool receiving() const {
    return rx_on_ && !(r_.regs[ar9300_reg::pcu_diag] & 0x2000020) && r_.regs[ar9300_reg::rx_filter] != 0;
  }

  // The descriptor the next buffer's worth goes into, or none.
  uint32_t* next_rx() {
    if (!rx_at_) return nullptr;
    if (rx_used_) {
      const uint32_t link = at(rx_at_)[0];
      if (!link) return nullptr;
      rx_at_ = link;
      rx_used_ = false;
    }
    uint32_t* d = at(rx_at_);
    return d[12] & 1 ? nullptr : d;
  }

  // Frames of the backlog into the ring, as long as whole frames fit.
  void fill() {
    while (receiving() && !backlog.empty()) {
      const rx_item& item = backlog.front();
      bytes f = item.frame;
      const uint32_t fcs = crc32(f.data(), f.size());
      for (int i = 0; i < 4; i++) f.push_back(uint8_t(fcs >> (8 * i)));
      if (rx_free() * per_buffer() < f.size()) return;
      size_t done = 0;
      while (done < f.size()) {
        uint32_t* d = next_rx();
        const uint32_t size = (d[3] & 0xfff) - status_area;
        const size_t piece = std::min<size_t>(size, f.size() - done);
        auto* buf = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(d[1]));
        std::memset(buf, 0, status_area);
        std::memcpy(buf + status_area, f.data() + done, piece);
        done += piece;
        const bool more = done < f.size();
        d[4] = uint32_t{item.rate_code} << 24;
        d[5] = uint32_t(piece & 0xfff) | (more ? 1u << 12 : 0);
        d[6] = 0;
        d[7] = 0;
        d[8] = uint32_t(uint8_t(item.rssi)) << 24;
        d[12] = 1 | 2;  // done, frame good
        // The chip follows the link as it finishes a descriptor; at the
        // end of the chain it waits for one.
        if (d[0]) {
          rx_at_ = d[0];
          rx_used_ = false;
        } else {
          rx_used_ = true;
        }
      }
      backlog.pop_front();
      isr_ |= isr_rxok;
    }
  }

  // Payload room of one receive buffer (every buffer of the ring has the
  // same size).
  uint32_t per_buffer() const {
    if (!rx_at_) return 0;
    return (at(rx_at_)[3] & 0xfff) - status_area;
  }

  void pump() {
    if (air && channel) {
      air->beacons_due(channel);
      for (auto& f : air->take_for_station()) backlog.push_back({f.data, rate_code(f.rate), int8_t(f.signal + 95)});
    }
    fill();
  }

  static uint16_t checksum(const uint32_t* d) {
    uint32_t sum = 0;
    for (int i = 0; i < 10; i++) sum += d[i];
    sum += uint32_t(int32_t(sum) >> 16);
    return uint16_t(sum);
  }

  void status_entry(uint32_t queue) {
    const uint32_t start = uint32_t(r_.regs[ar9300_reg::txs_start]);
    const uint32_t end = uint32_t(r_.regs[ar9300_reg::txs_end]);
    if (!start || end <= start) return;
    if (txs_at_ < start || txs_at_ + 36 > end) txs_at_ = start;
    uint32_t* e = at(txs_at_);
    std::memset(e, 0, 36);
    e[0] = 0x168cu << 16 | 1u << 15 | (queue & 0xf) << 8;
    e[3] = 1;  // sent
    e[8] = 1;  // done
    txs_at_ += 36;
  }

  void transmit(uint32_t queue) {
    for (int hops = 0; hops < 64; hops++) {
      if (tx_used_) {
        const uint32_t link = tx_at_ ? at(tx_at_)[1] : 0;
        if (!link) break;
        tx_at_ = link;
        tx_used_ = false;
      }
      if (!tx_at_) break;
      uint32_t* d = at(tx_at_);
      const uint32_t length = d[3] >> 16 & 0xfff;
      if ((d[0] >> 16) != 0x168c || (d[0] & 0xff) != 0x17 || (d[0] >> 8 & 0xf) != queue ||
          (d[10] & 0xffff) != checksum(d) || (d[11] & 0xfff) != length + 4 || !d[2]) {
        bad_descriptors++;
        tx_used_ = true;
        continue;
      }
      const uint8_t* data = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(d[2]));
      sent.emplace_back(data, data + length);
      sent_ctl0.push_back(d[11]);
      tx_used_ = true;
      if (air && channel) air->station_sent(sent.back(), channel);
      status_entry(queue);
      isr_ |= isr_txok;
    }
    isr_ |= isr_txeol;
  }

  void install() {
    reg_device& r = r_;
    // The AR9300's address map within its 128 KiB BAR: every register 32
    // bits wide, in the chip's blocks (DMA and queue units, the EEPROM
    // window, host interface, RTC, protocol unit, key cache, the three
    // chains' baseband, OTP and the analog block); the gaps between them
    // hold nothing.
    r.length = 0x20000;
    constexpr uint32_t w = reg_device::w32;
    const std::pair<uint32_t, uint32_t> blocks[] = {
        {0x0000, 0x2000}, {0x2000, 0x4000}, {0x4000, 0x4100}, {0x7000, 0x7100}, {0x8000, 0x8800},
        {0x8800, 0x9800}, {0x9800, 0xd000}, {0x10000, 0x11000}, {0x14000, 0x16000}, {0x16000, 0x17000},
    };
    for (auto [first, end] : blocks) r.declare_range(first, end, 4, w);
    r.hooks[ar9300_reg::synth_chansel].write = [this](uint64_t& stored, uint64_t v, uint32_t) {
      stored = v;
      synthesiser(v);
    };
    r.hooks[ar9300_reg::rfbus_grant].read = [this](uint64_t&, uint32_t) -> uint64_t {
      return r_.regs[ar9300_reg::rfbus_req] & 1;
    };
    r.hooks[ar9300_reg::agc_control].write = [this](uint64_t& stored, uint64_t v, uint32_t) {
      if (v & agc_cal) agc_calibrations++;
      if (v & nf_busy) {
        if (!(v & nf_enable)) {
          nf_loads++;
          const int32_t half_db = int32_t((r_.regs[ar9300_reg::nf_chain0] & 0x1ff) ^ 0x100) - 0x100;
          nf_loaded = int16_t(half_db / 2);
        } else {
          nf_measurements++;
          if (v & nf_no_update) nf_measurements_no_update++;
          for (uint32_t c = 0; c < 3; c++) {
            uint64_t& nf = r_.regs[ar9300_reg::nf_chain0 + ar9300_reg::chain_stride * c];
            nf = (nf & ~uint64_t{0x1ff00000}) | (uint64_t(uint32_t(noise_floor) & 0x1ff) << 20);
          }
        }
      }
      stored = v & ~uint64_t{agc_cal | nf_busy};
    };
    r.hooks[ar9300_reg::meas_i_power].read = [this](uint64_t& stored, uint32_t) -> uint64_t {
      iq_results_read++;
      return stored;
    };
    r.hooks[ar9300_reg::tx_iq_start].write = [this](uint64_t& stored, uint64_t v, uint32_t) {
      if (v & 1) tx_iq_calibrations++;
      stored = v & ~uint64_t{1};
    };
    r.hooks[ar9300_reg::meas_control].write = [this](uint64_t& stored, uint64_t v, uint32_t) {
      if (v & meas_running) {
        iq_measurements++;
        for (uint32_t c = 0; c < 3; c++) {
          r_.regs[ar9300_reg::meas_i_power + ar9300_reg::chain_stride * c] = balanced_power;
          r_.regs[ar9300_reg::meas_q_power + ar9300_reg::chain_stride * c] = balanced_power;
          r_.regs[ar9300_reg::meas_corr + ar9300_reg::chain_stride * c] = 0;
        }
      }
      stored = v & ~uint64_t{meas_running};
    };
    auto chip_read = r.on_read;
    r.on_read = [this, chip_read](uint32_t reg, uint32_t bytes) -> std::optional<uint64_t> {
      switch (reg) {
        case ar9300_reg::isr:
          pump();
          return isr_;
        case ar9300_reg::isr_rac: {
          const uint32_t v = isr_;
          isr_ = 0;
          return v;
        }
        case ar9300_reg::async_cause:
          pump();
          return (isr_ & r_.regs[ar9300_reg::imr]) ? 2 : 0;
        case ar9300_reg::sync_cause: return 0;
        default: return chip_read ? chip_read(reg, bytes) : std::nullopt;
      }
    };
    r.on_write = [this](uint32_t reg, uint32_t, uint64_t value) {
      const uint32_t v = uint32_t(value);
      switch (reg) {
        case ar9300_reg::isr: isr_ &= ~v; break;
        case ar9300_reg::cr: rx_on_ = !(v & 0x20); break;
        case ar9300_reg::rxdp:
          rx_at_ = v;
          rx_used_ = false;
          break;
        case ar9300_reg::txdp0:
          tx_at_ = v;
          tx_used_ = false;
          break;
        case ar9300_reg::txs_start: txs_at_ = v; break;
        case ar9300_reg::txe:
          if (v & 1) transmit(0);
          r_.regs[ar9300_reg::txe] = 0;
          break;
        default: break;
      }
    };
  }

  reg_device& r_;
  uint32_t isr_ = 0;
  bool rx_on_ = false;
  uint64_t rx_at_ = 0, tx_at_ = 0;
  bool rx_used_ = false, tx_used_ = false;
  uint32_t txs_at_ = 0;
};

}  // namespace vesk::test
