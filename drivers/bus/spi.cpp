/*
 * Drives SPI lines in software and reads and writes SPI EEPROMs through the port's `transfer`
 * hook. A bit-bashed transfer selects the slave, shifts out the command and address, moves the
 * data in the bus's bit order and deselects. The EEPROM calls use only the hook, so it must be
 * installed before them. A transfer can also change the target: an address length of 0 is replaced
 * by the one it finds.
 */
#include "drivers/bus/spi.h"

#include "core.h"
#include "platform.h"

namespace vesk {
namespace {

enum : u32 {
  spi_eeprom_cmd_write = 0x02,
  spi_eeprom_cmd_read = 0x03,
  spi_eeprom_cmd_read_status = 0x05,
  spi_eeprom_cmd_write_enable = 0x06,
};
constexpr u8 spi_eeprom_status_busy = 0x01;
// Status polls, 20 us apart, for a write to finish.
constexpr int spi_eeprom_poll_limit = 50;
constexpr u32 spi_select_off = spi_mode_select_active_high;

spi_bitbash* bitbash_of(spi_port* port) {
  return owner_at<spi_bitbash>(port, offsetof(spi_bitbash, port));
}

// Shifts n bits out of and into the buffers, half a clock period at a
// time: data is driven while the clock sits at the phase level and sampled
// while it sits at the other.
void shift_bits(spi_bitbash* bus, const u8* out, u8* in, u32 n, u32 bit_order) {
  bitbash_port* basher = &bus->basher;
  int clock = (bus->port.mode & spi_mode_clock_idle_high) ? 1 : 0;
  int phase = (bus->port.mode & spi_mode_clock_phase) ? 1 : 0;
  // Each bit takes two steps, so n bits toggle the clock 2n times and leave it at its idle level.
  // With bit_order 0 and n = 16, step 0 handles bit 15, the top bit of byte 1; with a non-zero
  // order it handles bit 0 of byte 0.
  for (u32 i = 0; i < 2 * n; i++) {
    u32 bit = bit_order ? i >> 1 : n - 1 - (i >> 1);
    u8 mask = static_cast<u8>(1u << (bit & 7));
    if (clock == phase) {
      bitbash_set(basher, spi_line_data_out, out ? out[bit >> 3] & mask : 0);
    } else {
      int level = bitbash_get(basher, spi_line_data_in);
      // Only the sampled bit changes; bits of `in` beyond n keep their old values.
      if (in) in[bit >> 3] = static_cast<u8>(level ? in[bit >> 3] | mask : in[bit >> 3] & ~mask);
    }
    clock ^= 1;
    efi_delay_us(1);
    bitbash_set(basher, spi_line_clock, clock);
  }
}

// Select is 0, deselect 0x10; the mode turns them round for an active-high
// select line.
void select_slave(spi_bitbash* bus, u32 slave, u32 state) {
  efi_delay_us(1);
  bitbash_set(&bus->basher, spi_line_select_first + slave,
              static_cast<int>(state ^ (bus->port.mode & spi_mode_select_active_high)));
  efi_delay_us(1);
}

void shift_number(spi_bitbash* bus, u32 value, u32 bits) {
  u8 bytes[4];
  // Little-endian bytes with bit order 0 put the number's top bit on the wire first. Four bytes
  // limit `bits` to 32.
  store_le32(bytes, value);
  shift_bits(bus, bytes, nullptr, bits, 0);
}

int spibb_transfer(spi_port* port, spi_target* target, u32 command, int address, const void* out,
                   void* in, size_t len) {
  spi_bitbash* bus = bitbash_of(port);
  bitbash_port* basher = &bus->basher;
  bitbash_open(basher);
  // The clock goes to its idle level while the slave is deselected, so that the slave does not
  // take this edge for a data clock.
  select_slave(bus, target->slave, spi_select_off);
  bitbash_set(basher, spi_line_clock, (port->mode & spi_mode_clock_idle_high) ? 1 : 0);
  select_slave(bus, target->slave, 0);

  int rc = 0;
  shift_number(bus, command, target->command_len);
  if (address >= 0) {
    if (target->address_len == 0) {
      // A three-wire EEPROM drives a 0 once it has its last address bit.
      // An absent one never does, so the count is bounded.
      u8 bit0[4];
      store_le32(bit0, static_cast<u32>(address));
      u8 answer;
      // Each round sends the address's lowest bit and samples one answer bit. A first 0 in round 8
      // leaves address_len at 8, with the device ready for the data phase.
      do {
        answer = 1;
        shift_bits(bus, bit0, &answer, 1, 0);
        target->address_len++;
      } while ((answer & 1) && target->address_len < spi_address_len_limit);
      if (answer & 1) {
        // Back to 0, so that the next access searches again. The data phase is skipped, but the
        // deselect and close still run.
        target->address_len = 0;
        rc = error_code(errnum::enodev, errfile_spi, 1);
      }
    } else {
      shift_number(bus, static_cast<u32>(address), target->address_len);
    }
  }
  if (rc == 0)
    shift_bits(bus, static_cast<const u8*>(out), static_cast<u8*>(in), static_cast<u32>(len * 8),
               bus->bit_order);

  select_slave(bus, target->slave, spi_select_off);
  bitbash_close(basher);
  return rc;
}

u32 read_write_command(const spi_target* target, u32 command, u32 address) {
  // Address 0x123 with the quirk gives (1 & 1) << 3 = 8, so read 0x03 becomes 0x0b; an 8-bit
  // address phase then carries 0x23. Without the quirk the command is unchanged.
  return command | ((address >> 8) & (target->quirks & spi_quirk_address_bit8_in_command)) << 3;
}

}  // namespace

void spibb_setup(spi_bitbash* bus) { bus->port.transfer = spibb_transfer; }

int spi_eeprom_fetch(nvstore* nvs, u32 address, void* data, size_t len) {
  spi_target* target = spi_target_of(nvs);
  spi_port* port = target->port;
  return port->transfer(port, target, read_write_command(target, spi_eeprom_cmd_read, address),
                        static_cast<int>(address), nullptr, data, len);
}

int spi_eeprom_store(nvstore* nvs, u32 address, const void* data, size_t len) {
  spi_target* target = spi_target_of(nvs);
  spi_port* port = target->port;
  // The EEPROM takes a write only after a write enable in a select cycle of its own, hence a
  // separate transfer.
  if (int rc = port->transfer(port, target, spi_eeprom_cmd_write_enable, -1, nullptr, nullptr, 0))
    return rc;
  if (int rc = port->transfer(port, target, read_write_command(target, spi_eeprom_cmd_write, address),
                              static_cast<int>(address), data, nullptr, len))
    return rc;
  // Fifty polls wait at least 1 ms. A timeout means that the device still reports busy; the write
  // may yet finish.
  for (int poll = 0; poll < spi_eeprom_poll_limit; poll++) {
    efi_delay_us(20);
    u8 status = 0;
    if (int rc = port->transfer(port, target, spi_eeprom_cmd_read_status, -1, nullptr, &status, 1))
      return rc;
    if (!(status & spi_eeprom_status_busy)) return 0;
  }
  return error_code(errnum::etimedout, errfile_spi, 1);
}

}  // namespace vesk
