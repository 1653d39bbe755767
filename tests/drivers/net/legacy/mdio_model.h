// A clause-22 MII management bus at the level of its two lines, for the
// adapters whose drivers bit-bang it through a register: the host drives
// the clock and, while it drives the data line, the bits; PHYs from the
// MII model answer reads. A model hands over the clock and data levels
// after each register write and reads the data line back.
//
// Frames: at least 32 ones, start 01, operation 10 (read) or 01 (write),
// five PHY and five register bits; a write then carries the turnaround
// and 16 data bits, a read has the PHY leave the first turnaround bit to
// the pull-up, drive the second low and then the register, most
// significant bit first, each after a rising clock edge.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "support/fake_serial.h"

namespace vesk::test {

class mdio_bus_model {
 public:
  std::map<uint32_t, std::unique_ptr<mii_phy>> phys;
  // PHYs that take frames without the preamble (status bit 6) let a
  // frame start after any number of ones.
  bool preamble_required = true;

  mii_phy& add_phy(uint32_t address) {
    phys[address] = std::make_unique<mii_phy>();
    return *phys[address];
  }

  // The host's lines after a write: the clock, whether it drives the data
  // line, and the level it drives.
  void lines(bool clock, bool host_drives, bool bit) {
    host_drives_ = host_drives;
    host_bit_ = bit;
    if (clock && !clock_) rising(host_drives, bit);
    clock_ = clock;
  }

  // The level of the data line.
  bool data() const {
    if (phase_ != phase::reading) return true;
    // A host still driving the line while the PHY answers: the line shows
    // the host's bit.
    if (host_drives_) return host_bit_;
    return out_ < out_bits_.size() ? out_bits_[out_] : true;
  }

 private:
  void rising(bool host_drives, bool bit) {
    if (phase_ == phase::reading) {
      if (++out_ >= out_bits_.size()) phase_ = phase::idle;
      return;
    }
    // A line nobody drives is pulled high.
    if (!host_drives) bit = true;
    switch (phase_) {
      case phase::idle:
        if (bit) {
          ones_++;
        } else {
          phase_ = ones_ >= 32 || !preamble_required ? phase::start : phase::idle;
          ones_ = 0;
        }
        return;
      case phase::start:
        phase_ = bit ? phase::header : phase::idle;
        header_ = 0;
        count_ = 0;
        return;
      case phase::header:
        header_ = header_ << 1 | bit;
        if (++count_ < 12) return;
        if ((header_ >> 10) == 2) {
          begin_read();
        } else if ((header_ >> 10) == 1) {
          phase_ = phase::write_data;
          data_ = 0;
          count_ = 0;
        } else {
          phase_ = phase::idle;
        }
        return;
      case phase::write_data:
        data_ = data_ << 1 | bit;
        if (++count_ < 18) return;
        if (auto it = phys.find((header_ >> 5) & 31); it != phys.end())
          (void)it->second->port()->ops->write(it->second->port(), header_ & 31, data_ & 0xffff);
        phase_ = phase::idle;
        return;
      case phase::reading:
        return;
    }
  }

  void begin_read() {
    phase_ = phase::reading;
    out_ = 0;
    out_bits_.assign(18, true);
    auto it = phys.find((header_ >> 5) & 31);
    if (it == phys.end()) return;
    int value = it->second->port()->ops->read(it->second->port(), header_ & 31);
    out_bits_[1] = false;
    for (int i = 0; i < 16; i++) out_bits_[2 + i] = (value >> (15 - i)) & 1;
  }

  enum class phase { idle, start, header, write_data, reading };
  bool clock_ = false, host_drives_ = true, host_bit_ = false;
  phase phase_ = phase::idle;
  uint32_t ones_ = 0, header_ = 0, count_ = 0, data_ = 0;
  std::vector<bool> out_bits_;
  size_t out_ = 0;
};

}  // namespace vesk::test
