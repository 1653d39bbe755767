// Three-wire (Microwire-style) EEPROMs: an `spi_target` with a 3-bit
// command (start bit and two opcode bits), as non-volatile storage.
#pragma once

#include "drivers/bus/spi.h"

namespace vesk {

constexpr u32 mwire_command_len = 3;

// The `nvstore` operations.
[[nodiscard]] int mwire_eeprom_read(nvstore* nvs, u32 address, void* data, size_t len);
[[nodiscard]] int mwire_eeprom_write(nvstore* nvs, u32 address, const void* data, size_t len);
// Finds the address length with a dummy read of word 0.
[[nodiscard]] int mwire_eeprom_detect(spi_target* target);

}  // namespace vesk
