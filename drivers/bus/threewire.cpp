/*
 * Reads, writes and sizes three-wire EEPROMs by handing 3-bit commands to the `transfer` hook of
 * the target's port.
 */
#include "drivers/bus/threewire.h"

#include "core.h"
namespace vesk {
namespace {

enum : u32 {
  mwire_cmd_write_enable = 0x04,  // with all address bits ones
  mwire_cmd_write = 0x05,
  mwire_cmd_read = 0x06,
};
// Positive, so that the transfer has an address phase.
constexpr int mwire_address_all_ones = 0x7fffffff;
// The device programs the word after the select drops.
constexpr u64 mwire_write_ms = 10;

}  // namespace

int mwire_eeprom_read(nvstore* nvs, u32 address, void* data, size_t len) {
  spi_target* target = spi_target_of(nvs);
  spi_port* port = target->port;
  return port->transfer(port, target, mwire_cmd_read, static_cast<int>(address), nullptr, data, len);
}

int mwire_eeprom_write(nvstore* nvs, u32 address, const void* data, size_t len) {
  spi_target* target = spi_target_of(nvs);
  spi_port* port = target->port;
  if (int rc = port->transfer(port, target, mwire_cmd_write_enable, mwire_address_all_ones, nullptr,
                              nullptr, 0))
    return rc;
  if (int rc = port->transfer(port, target, mwire_cmd_write, static_cast<int>(address), data,
                              nullptr, len))
    return rc;
  // Completion is not polled: the fixed wait must pass before the next access.
  delay_ms(mwire_write_ms);
  return 0;
}

int mwire_eeprom_detect(spi_target* target) {
  // Length 0 makes the bit-bashed transfer count address bits until the 0 that precedes read data.
  // One word, 2 bytes for word_shift 1, is then clocked through and dropped, as both pointers are
  // null.
  target->address_len = 0;
  spi_port* port = target->port;
  return port->transfer(port, target, mwire_cmd_read, 0, nullptr, nullptr,
                        size_t{1} << target->nvs.word_shift);
}

}  // namespace vesk
