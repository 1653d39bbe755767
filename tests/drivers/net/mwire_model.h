// A three-wire EEPROM at the level of its lines: a driver bit-bashes
// select, clock and data, and the model answers reads (start bit, opcode
// 10, the address, a dummy 0, then 16-bit words in sequence) with the
// address length and bit order of the part.
#pragma once

#include <cstdint>
#include <vector>

namespace mwire_test {

class mwire_eeprom {
 public:
  mwire_eeprom(uint32_t address_len, std::vector<uint16_t> contents, bool lsb_first = false)
      : address_len_(address_len), words(std::move(contents)), lsb_first_(lsb_first) {
    words.resize(size_t{1} << address_len, 0xffff);
  }

  // The state of the lines after a write by the driver.
  void lines(bool select, bool clock, bool data_out) {
    if (!select) {
      selected_ = false;
      data_in_ = true;
      clock_ = clock;
      return;
    }
    if (!selected_) {
      selected_ = true;
      started_ = false;
      bits_ = 0;
      shift_ = 0;
      reading_ = false;
    }
    if (clock && !clock_) rising(data_out);
    clock_ = clock;
  }
  bool data_in() const { return data_in_; }

  std::vector<uint16_t> words;
  // Address lengths the reads came with.
  std::vector<uint32_t> reads;

 private:
  void rising(bool bit) {
    if (reading_) {
      uint32_t i = out_bit_++;
      uint16_t w = words[(word_ + i / 16) % words.size()];
      uint32_t k = i % 16;
      data_in_ = lsb_first_ ? (w >> k) & 1 : (w >> (15 - k)) & 1;
      return;
    }
    if (!started_) {
      started_ = bit;
      return;
    }
    shift_ = shift_ << 1 | bit;
    bits_++;
    if (bits_ == 2 + address_len_) {
      uint32_t opcode = shift_ >> address_len_;
      if (opcode == 2) {
        word_ = shift_ & ((1u << address_len_) - 1);
        reading_ = true;
        out_bit_ = 0;
        data_in_ = false;  // the dummy 0
        reads.push_back(address_len_);
      }
    }
  }

  uint32_t address_len_;
  bool lsb_first_;
  bool selected_ = false, clock_ = false, data_in_ = true;
  bool started_ = false, reading_ = false;
  uint32_t bits_ = 0, shift_ = 0, word_ = 0, out_bit_ = 0;
};

}  // namespace mwire_test
