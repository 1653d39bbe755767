// A bit-banged clause-22 management bus in front of PHYs of the MII
// model: the adapter model hands over the clock and data lines at each
// write and reads the data line back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "support/fake_serial.h"

namespace vesk::test {

class mdio_wire {
 public:
  explicit mdio_wire(std::map<uint32_t, std::unique_ptr<mii_phy>>& phys) : phys_(phys) {}

  // The lines after a write by the host: the clock, whether the host
  // drives the data line, and the bit it drives.
  void lines(bool mdc, bool host_drives, bool host_bit) {
    host_drives_ = host_drives;
    host_bit_ = host_bit;
    if (mdc && !mdc_) rising(host_drives, host_bit);
    mdc_ = mdc;
  }

  // The data line as the host reads it.
  bool line() const {
    if (phase_ != phase::reading) return true;
    // A host still driving the line while the PHY answers: the line shows
    // the host's bit.
    if (host_drives_) return host_bit_;
    return out_ < out_bits_.size() ? out_bits_[out_] : true;
  }

 private:
  enum class phase { idle, start, header, write_data, reading };

  void rising(bool host_drives, bool bit) {
    if (phase_ == phase::reading) {
      if (++out_ >= out_bits_.size()) phase_ = phase::idle;
      return;
    }
    if (!host_drives) {
      // The pull-up holds a released line high; only the data of a write
      // takes the bits it gives (a PHY ignores the turnaround's).
      if (phase_ != phase::write_data) return;
      bit = true;
    }
    switch (phase_) {
      case phase::idle:
        if (bit) {
          ones_++;
        } else {
          phase_ = ones_ >= 32 ? phase::start : phase::idle;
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
        if (auto it = phys_.find((header_ >> 5) & 31); it != phys_.end())
          (void)it->second->port()->ops->write(it->second->port(), header_ & 31, data_ & 0xffff);
        phase_ = phase::idle;
        return;
      case phase::reading:
        return;
    }
  }

  // The PHY leaves the first turnaround bit to the pull-up, drives the
  // second low and then the register, most significant bit first.
  void begin_read() {
    phase_ = phase::reading;
    out_ = 0;
    out_bits_.assign(18, true);
    auto it = phys_.find((header_ >> 5) & 31);
    if (it == phys_.end()) return;
    int value = it->second->port()->ops->read(it->second->port(), header_ & 31);
    out_bits_[1] = false;
    for (int i = 0; i < 16; i++) out_bits_[2 + i] = (value >> (15 - i)) & 1;
  }

  std::map<uint32_t, std::unique_ptr<mii_phy>>& phys_;
  bool mdc_ = false, host_drives_ = true, host_bit_ = false;
  phase phase_ = phase::idle;
  uint32_t ones_ = 0, header_ = 0, count_ = 0, data_ = 0;
  std::vector<bool> out_bits_;
  size_t out_ = 0;
};

}  // namespace vesk::test
