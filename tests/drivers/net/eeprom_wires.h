// The shared three-wire EEPROM model behind an adapter's EEPROM control
// register: a register hook hands over the levels of the four lines after
// each write and reads the EEPROM's data line back.
#pragma once

#include <cstdint>
#include <vector>

#include "support/fake_serial.h"

namespace eeprom_test {

class eeprom_wires {
 public:
  eeprom_wires(uint32_t address_bits, const std::vector<uint16_t>& contents, bool lsb_first = false)
      : model(address_bits) {
    for (size_t i = 0; i < contents.size() && i < model.words.size(); i++) model.words[i] = contents[i];
    model.lsb_first = lsb_first;
  }
  void lines(bool select, bool clock, bool data_out) {
    drive(vesk::spi_line_select_first, select, select_);
    drive(vesk::spi_line_data_out, data_out, out_);
    drive(vesk::spi_line_clock, clock, clock_);
  }
  bool data_in() { return model.line_level(vesk::spi_line_data_in); }

  vesk::test::mwire_eeprom_model model;

 private:
  void drive(uint32_t line, bool level, bool& last) {
    if (level == last) return;
    last = level;
    model.line_changed(line, level);
  }
  bool select_ = false, out_ = false, clock_ = false;
};

}  // namespace eeprom_test
