// A model of an RTL8180/8185 adapter: its I/O registers, the 93C46/93C66
// EEPROM on the lines of register 0x50, the baseband behind 0x7C/0x7E,
// the radio chip on the RF serial interface (whole serial words for the
// GRF5101, MAX2820 and SA2400; the RTL8225's pins, clocked on both edges,
// with its own register file for reads), and the descriptor rings, which
// it walks as the MAC does. The register map here is the model's own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drivers/net/eeprom_wires.h"
#include "support/driver_bench.h"
#include "support/fake_wlan.h"

namespace rtl8180_test {

using namespace vesk::test;

enum class radio { grf5101 = 5, max2820 = 4, sa2400 = 3, rtl8225 = 9 };

class rtl_model {
 public:
  // MAC registers.
  static constexpr uint32_t tx_ring = 0x24, command = 0x37, int_mask = 0x3c, int_status = 0x3e;
  static constexpr uint32_t tx_config = 0x40, rx_config = 0x44, eeprom = 0x50, rf_param = 0x54;
  static constexpr uint32_t bb_port = 0x7c, bb_read = 0x7e, rf_out = 0x80, rf_enable = 0x82, rf_in = 0x86;
  static constexpr uint32_t tx_poll = 0xd9, rx_ring = 0xe4;

  rtl_model(uint16_t io_base, radio radio_chip, uint32_t revision, bool eeprom_93c66, const std::vector<uint16_t>& words)
      : chip(radio_chip), rom(eeprom_93c66 ? 8 : 6, words), window_(io, io_base, 0x100) {
    declare_registers();
    io.regs[tx_config] = uint64_t{revision} << 25;
    io.regs[rx_config] = eeprom_93c66 ? 0x40 : 0;
    io.on_read = [this](uint32_t reg, uint32_t bytes) -> std::optional<uint64_t> {
      if (reg == eeprom) return (io.regs[eeprom] & ~uint64_t{1}) | (rom.data_in() ? 1 : 0);
      if (reg == command) return io.regs[command] & ~uint64_t(reset_stuck ? 0 : 0x10);
      if (reg == bb_read) return bb_latch;
      if (reg == rf_in) return uint64_t{rf_out_bit} << 1;
      if (reg == int_status) {
        if (gone) return 0xffff;
        receive_from_air();
        return pending;
      }
      return std::nullopt;
    };
    // The configuration registers take writes only in configuration-write
    // mode (register 0x50 bits 6-7 both set); the analogue parameters
    // besides only while configuration 3 bit 6 is set. A locked write
    // changes nothing.
    io.take_write = [this](uint32_t reg, uint32_t, uint64_t) {
      bool unlocked = (io.regs[eeprom] & 0xc0) == 0xc0;
      bool parameters = reg == rf_param || reg == 0x60;
      bool guarded = parameters || reg == 0x00 || reg == 0x04 || reg == 0x53 || reg == 0x5a;
      if (!guarded || (unlocked && (!parameters || (io.regs[0x59] & 0x40)))) return false;
      ADD_FAILURE() << "write to 0x" << std::hex << reg << " while the configuration registers are locked";
      return true;
    };
    io.on_write = [this](uint32_t reg, uint32_t bytes, uint64_t v) {
      if (reg == eeprom) rom.lines(v & 8, v & 4, v & 2);
      if (reg == int_status) pending &= ~static_cast<uint16_t>(v);
      if (reg == rf_param && bytes == 4) seq.push_back(fmt("54=%08X", uint32_t(v)));
      if (reg == bb_port && bytes == 4) baseband(static_cast<uint32_t>(v));
      if (reg == rf_out && chip == radio::rtl8225) pins(static_cast<uint16_t>(v));
      if (reg == rf_enable) {
        if (chip == radio::rtl8225)
          turn_round(static_cast<uint16_t>(v));
        else
          serial_word(static_cast<uint32_t>(io.regs[rf_out] & 0xffff) | static_cast<uint32_t>(v) << 16);
      }
      if (reg == tx_poll && (v & 0x20)) transmit();
    };
  }

  // The MAC's registers in its 256 ports, with the widths the chip has
  // and the bits a write may set.
  void declare_registers() {
    using r = reg_device;
    io.declare(0x00, r::w32);           // MAC address, bytes 0-3
    io.declare(0x04, r::w16);           // and 4-5
    io.declare(0x08, r::w32);           // multicast filter
    io.declare(0x0c, r::w32);
    io.declare(tx_ring, r::w32, 0xfffffffc);
    io.declare(0x2c, r::w16);           // contention window and retry
    io.declare_block(0x2e, 6, 1, r::w8);  // BSSID
    io.declare(0x34, r::w8);            // transmit gain mode
    io.declare(0x35, r::w8);            // EIFS
    io.declare(command, r::w8, 0x1c);   // reset, receiver, transmitter
    io.declare(int_mask, r::w16);
    io.declare(int_status, r::w16);
    io.declare(tx_config, r::w32);
    io.declare(rx_config, r::w32);
    io.declare(0x48, r::w32);           // timer interrupt
    io.declare(eeprom, r::w8, 0xcf);    // mode bits 6-7, the four EEPROM lines
    io.declare(0x53, r::w8);            // configuration 2
    io.declare(rf_param, r::w32);
    io.declare(0x58, r::w8, 0x08);      // media status: associated
    io.declare(0x59, r::w8);            // configuration 3
    io.declare(0x5a, r::w8);            // configuration 4
    io.declare(0x5b, r::w8);            // TESLA
    io.declare(0x5f, r::w8);            // configuration 5
    io.declare(0x60, r::w32);           // analogue parameters 2
    io.declare(0x78, r::w8);            // PHY delay
    io.declare(0x79, r::w8);            // carrier sense
    io.declare(bb_port, r::w32);
    io.declare(bb_read, r::w8);
    io.declare(rf_out, r::w16);
    io.declare(rf_enable, r::w16);
    io.declare(0x84, r::w16);           // RF pin select
    io.declare(rf_in, r::w16, 0);
    io.declare(0x88, r::w32);           // RF ready
    io.declare(0x8c, r::w32);           // RF timing
    io.declare(0x90, r::w8);            // general-purpose enable
    io.declare(0x94, r::w32);           // transmit gain control
    io.declare(0x9c, r::w8);            // transmit antenna
    io.declare(0x9d, r::w8);            // CCK transmit gain
    io.declare(0x9e, r::w8);            // OFDM transmit gain
    io.declare(0x9f, r::w8);            // antenna selection
    io.declare(0xb0, r::w8);            // WPA configuration
    io.declare(0xb4, r::w8);            // SIFS
    io.declare(0xb5, r::w8);            // DIFS
    io.declare(0xb6, r::w8);            // slot time
    io.declare(0xbc, r::w8);            // contention window configuration
    io.declare(0xbd, r::w8);            // contention window value
    io.declare(0xbe, r::w8);            // rate fallback
    io.declare(tx_poll, r::w8, 0x20);   // normal-priority queue
    io.declare(rx_ring, r::w32, 0xfffffffc);
    io.declare(0xec, r::w8);            // retry counter
    io.declare(0xf4, r::w16);           // interrupt timeout
  }

  static std::string fmt(const char* f, uint32_t a, uint32_t b = 0) {
    char text[40];
    snprintf(text, sizeof(text), f, a, b);
    return text;
  }

  // ---- Baseband ----
  void baseband(uint32_t word) {
    uint32_t reg = word & 0x7f, value = word >> 8 & 0xff, bank = word >> 24 & 1;
    if (word & 0x80) {
      bb[bank << 8 | reg] = static_cast<uint8_t>(value);
      seq.push_back(fmt(bank ? "CCK(%X,%X)" : "BB(%X,%X)", reg, value));
      bb_writes++;
    } else {
      bb_latch = bb[bank << 8 | reg];
    }
  }

  // ---- Older radios: one serial word in 0x80 (low half) and 0x82 ----
  static uint32_t reverse4(uint32_t x) { return (x & 1) << 3 | (x & 2) << 1 | (x & 4) >> 1 | (x & 8) >> 3; }
  void serial_word(uint32_t w) {
    uint32_t r = 0, v = 0;
    switch (chip) {
      case radio::grf5101:
        if (w >> 28 != 9) return bad_words++, void();
        v = reverse4(w >> 24 & 0xf) << 12 | reverse4(w & 0xf) << 8 | reverse4(w >> 4 & 0xf) << 4 | reverse4(w >> 8 & 0xf);
        r = reverse4(w >> 12 & 0xf) << 1 | (w >> 16 & 1);
        if (r == 0x0b) channel = static_cast<int>(v) + 1;
        break;
      case radio::max2820:
        if ((w >> 28) != 9 || (w >> 16 & 0xff) != 0) return bad_words++, void();
        r = w >> 8 & 0xff;
        v = (w & 0xff) << 4 | (w >> 24 & 0xf);
        break;
      case radio::sa2400:
        if (w >> 28 != 0xb) return bad_words++, void();
        r = w >> 24 & 0xf;
        v = w & 0xffffff;
        break;
      case radio::rtl8225:
        return;
    }
    seq.push_back(fmt("RF(%X,%X)", r, v));
  }

  // ---- RTL8225: pins of 0x80 (bit 0 data, bit 1 clock, bit 2 enable, low
  // active), the data pin's direction in 0x82 bit 0, read data in 0x86 ----
  void pins(uint16_t v) {
    bool enabled = !(v & 4), clock = v & 2, data = v & 1;
    if (!active_ && enabled) {
      active_ = true;
      reading_ = false;
      shifted_ = 0;
      count_ = 0;
    } else if (active_ && !enabled) {
      active_ = false;
      if (!reading_) {
        // A select without clocks is no transaction.
        if (count_ == 16)
          radio_write(shifted_ & 0xf, shifted_ >> 4 & 0xfff);
        else if (count_ != 0)
          bad_words++;
      }
    }
    if (active_ && clock != clock_) {
      if (!reading_) {
        shifted_ = shifted_ << 1 | (data ? 1 : 0);
        count_++;
      } else if (clock && read_left_ > 0) {
        read_left_--;
        rf_out_bit = read_value_ >> read_left_ & 1;
      }
    }
    clock_ = clock;
  }
  void turn_round(uint16_t v) {
    if (!active_ || reading_ || (v & 1)) return;
    // The driver let go of the data pin: the address is in, the data goes out.
    if (count_ != 5) bad_words++;
    reading_ = true;
    uint32_t reg = shifted_ & 0x1f;
    read_value_ = radio_reads.count(reg) ? radio_reads[reg] : radio_regs[reg & 0xf];
    read_left_ = 12;
    reads.push_back(reg);
  }
  void radio_write(uint32_t r, uint32_t v) {
    radio_regs[r] = v;
    seq.push_back(fmt("RF(%X,%X)", r, v));
    static constexpr uint32_t channel_values[14] = {0x85c, 0x8dc, 0x95c, 0x9dc, 0xa5c, 0xadc, 0xb5c,
                                                    0xbdc, 0xc5c, 0xcdc, 0xd5c, 0xddc, 0xe5c, 0xf72};
    if (r == 7)
      for (int n = 0; n < 14; n++)
        if (channel_values[n] == v) channel = n + 1;
  }

  // ---- Rings ----
  static uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
  static void put32(uint8_t* p, uint32_t v) {
    for (int n = 0; n < 4; n++) p[n] = static_cast<uint8_t>(v >> (8 * n));
  }
  static uint32_t crc32(const uint8_t* data, size_t length) {
    uint32_t crc = 0xffffffff;
    for (size_t n = 0; n < length; n++) {
      crc ^= data[n];
      for (int b = 0; b < 8; b++) crc = crc & 1 ? crc >> 1 ^ 0xedb88320 : crc >> 1;
    }
    return ~crc;
  }

  struct tx_record {
    uint32_t flags;
    uint16_t rts_duration, air_time;
    uint8_t retry_limit;
    bytes frame;
  };

  void transmit() {
    if (!(io.regs[command] & 0x04)) return;
    uint32_t base = static_cast<uint32_t>(io.regs[tx_ring]);
    if (!tx_at_) tx_at_ = base;
    for (int n = 0; n < 64; n++) {
      uint8_t* d = dma_at(tx_at_, 32);
      if (!d) return;
      uint32_t flags = le32(d);
      if (!(flags & 0x80000000u)) return;
      if (hold_transmits) return;
      uint32_t length = flags & 0xfff;
      uint8_t* data = dma_at(le32(d + 8), length);
      if (!data) return;
      tx_record rec{flags, static_cast<uint16_t>(d[4] | d[5] << 8), static_cast<uint16_t>(d[6] | d[7] << 8), d[21],
                    bytes(data, data + length)};
      if (le32(d + 12) != length) bad_descriptors++;
      sent.push_back(rec);
      put32(d, (flags & ~0x800080ffu) | (tx_fails ? 0 : 0x8000u) | tx_retries);
      pending |= 0x40;
      if (!tx_fails && air) air->station_sent(rec.frame, channel);
      tx_at_ = le32(d + 16);
    }
  }

  // Frames waiting for the station go into the receive ring, in order,
  // while it has descriptors the driver gave.
  void receive_from_air() {
    if (!(io.regs[command] & 0x08) || !air) return;
    air->beacons_due(channel);
    for (auto& f : air->take_for_station()) backlog.push_back({f.data, 50, f.rate, 0});
    while (!backlog.empty() && put_received(backlog.front())) backlog.pop_front();
  }
  struct rx_item {
    bytes frame;
    uint32_t signal;
    uint16_t rate;
    uint32_t extra_flags;
  };
  bool put_received(const rx_item& item) {
    uint32_t base = static_cast<uint32_t>(io.regs[rx_ring]);
    if (!rx_at_) rx_at_ = base;
    uint8_t* d = dma_at(rx_at_, 16);
    if (!d) return false;
    uint32_t flags = le32(d);
    if (!(flags & 0x80000000u)) return false;
    bytes f = item.frame;
    uint32_t fcs = crc32(f.data(), f.size());
    for (int n = 0; n < 4; n++) f.push_back(static_cast<uint8_t>(fcs >> (8 * n)));
    if (f.size() > (flags & 0xfff)) {
      bad_descriptors++;
      return false;
    }
    uint8_t* buffer = dma_at(le32(d + 8), f.size());
    if (!buffer) return false;
    std::memcpy(buffer, f.data(), f.size());
    static constexpr uint16_t rates[12] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
    uint32_t code = 0;
    for (uint32_t n = 0; n < 12; n++)
      if (rates[n] == item.rate) code = n;
    put32(d + 4, item.signal << 8);
    put32(d, static_cast<uint32_t>(f.size()) | code << 20 | (flags & 0x40000000u) | item.extra_flags);
    rx_at_ = flags & 0x40000000u ? base : rx_at_ + 16;
    pending |= 0x01;
    return true;
  }

  radio chip;
  eeprom_test::eeprom_wires rom;
  reg_device io;
  // Every radio, baseband and RF-parameter write, in the notation
  // RF(r,v), BB(r,v), CCK(r,v) and 54=value.
  std::vector<std::string> seq;
  std::map<uint32_t, uint8_t> bb;
  uint32_t bb_writes = 0;
  uint8_t bb_latch = 0;
  uint32_t radio_regs[16] = {};
  std::map<uint32_t, uint32_t> radio_reads;  // what the chip answers instead of its registers
  std::vector<uint32_t> reads;
  uint32_t rf_out_bit = 0;
  int channel = 0;
  uint32_t bad_words = 0, bad_descriptors = 0;
  bool reset_stuck = false, gone = false, hold_transmits = false;
  uint32_t tx_fails = 0, tx_retries = 0;
  uint16_t pending = 0;
  std::vector<tx_record> sent;
  std::deque<rx_item> backlog;
  fake_air* air = nullptr;

 private:
  port_window window_;
  bool active_ = false, reading_ = false, clock_ = false;
  uint32_t shifted_ = 0, count_ = 0, read_value_ = 0, read_left_ = 0;
  uint64_t tx_at_ = 0, rx_at_ = 0;
};

}  // namespace rtl8180_test
