// SPI: a port that moves a command, an optional address and data to one
// slave, the bit-bashed port, and SPI EEPROMs as non-volatile storage.
#pragma once

#include "core.h"
#include "drivers/bus/bitbash.h"
#include "drivers/bus/nvs.h"

namespace vesk {

struct spi_target;

enum : u32 {
  spi_mode_clock_phase = 0x01,
  spi_mode_clock_idle_high = 0x02,
  spi_mode_select_active_high = 0x10,
};

struct spi_port {
  u32 mode;
  // A negative address has no address phase; either data pointer may be
  // none.
  int (*transfer)(spi_port* port, spi_target* target, u32 command, int address, const void* out,
                  void* in, size_t len);
};

// Lines of a bit-bashed SPI port; slave n selects on line 3 + n.
enum : u32 {
  spi_line_clock = 0,
  spi_line_data_out = 1,  // towards the device
  spi_line_data_in = 2,
  spi_line_select_first = 3,
};

struct spi_bitbash {
  spi_port port;
  bitbash_port basher;
  // 0: the data buffer goes as one little-endian number, most significant
  // bit first; non-zero: bit 0 of byte 0 first.
  u32 bit_order;
};

// One SPI or three-wire device. Its `nvstore` comes first, so that the
// device is its own non-volatile storage.
struct spi_target {
  nvstore nvs;
  spi_port* port;
  u32 slave;
  u32 command_len;  // bits
  u32 address_len;  // bits; 0: found at the next access
  u8 quirks;
};

// 9-bit-address SPI EEPROMs take address bit 8 as command bit 3.
constexpr u8 spi_quirk_address_bit8_in_command = 0x01;
// Address lengths that detection tries before it gives up on a device that
// never answers.
constexpr u32 spi_address_len_limit = 32;

// Installs the bit-bashed transfer; the driver sets the mode, the line
// operations and the bit order.
void spibb_setup(spi_bitbash* bus);

inline spi_target* spi_target_of(nvstore* nvs) {
  return owner_at<spi_target>(nvs, offsetof(spi_target, nvs));
}

// The `nvstore` operations of an SPI EEPROM.
[[nodiscard]] int spi_eeprom_fetch(nvstore* nvs, u32 address, void* data, size_t len);
[[nodiscard]] int spi_eeprom_store(nvstore* nvs, u32 address, const void* data, size_t len);

}  // namespace vesk
