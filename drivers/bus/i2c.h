// I2C: the access operations a driver's bus offers, one device's
// addressing, and the bus over bit-bashed clock and data lines.
#pragma once

#include "core.h"
#include "drivers/bus/bitbash.h"

namespace vesk {

struct i2c_target {
  u32 dev_addr;       // 7-bit address
  u32 dev_addr_len;   // bytes
  // Bytes of word address; the offset's bits above them go into the
  // device address.
  u32 word_addr_len;
};

struct i2c_access {
  int (*read)(i2c_access* i2c, i2c_target* target, u32 offset, u8* data, u32 len);
  int (*write)(i2c_access* i2c, i2c_target* target, u32 offset, const u8* data, u32 len);
};

enum : u32 {
  i2c_line_clock = 0,
  i2c_line_data = 1,
};

struct i2c_bitbash {
  i2c_access i2c;
  bitbash_port basher;
};

// Installs the operations and clocks a bus that a device holds low free;
// "Connection timed out" when the data line stays low.
[[nodiscard]] int i2cbb_setup(i2c_bitbash* bus, const bitbash_port_ops* ops);

}  // namespace vesk
