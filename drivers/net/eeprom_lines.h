// Reading a three-wire EEPROM over an adapter's bit-bashed lines: the
// adapter drivers' seam to the EEPROM. Stand-in until the shared
// bit-bashing and three-wire EEPROM helpers land: the drivers keep their
// line operations and move to the shared EEPROM target then.
#pragma once

#include "core.h"

namespace vesk {

// Line numbers of the bit-bashed port.
enum : u32 {
  eeprom_line_clock = 0,
  eeprom_line_data_out = 1,  // towards the EEPROM
  eeprom_line_data_in = 2,
  eeprom_line_select = 3,
};

struct eeprom_lines;
struct eeprom_lines_ops {
  // Around every transaction; either may be none.
  void (*open)(eeprom_lines* lines);
  void (*close)(eeprom_lines* lines);
  void (*write)(eeprom_lines* lines, u32 line, bool high);
  [[nodiscard]] bool (*read)(eeprom_lines* lines, u32 line);
};

// Embedded in the driver's record. `lsb_first`: the data word comes least
// significant bit first.
struct eeprom_lines {
  const eeprom_lines_ops* ops;
  u32 address_len;
  bool lsb_first;
};

// Reads `count` 16-bit words from `word` on; "Invalid argument" class when
// the words run past the EEPROM (address length).
[[nodiscard]] int eeprom_lines_read(eeprom_lines* lines, u32 word, u16* out, u32 count);
// Finds the address length from where the EEPROM answers its dummy 0 bit
// during a read of word 0; "No such device" class when it never does
// within 16 address bits.
[[nodiscard]] int eeprom_lines_detect(eeprom_lines* lines);

}  // namespace vesk
