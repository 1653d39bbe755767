/*
 * Drives an I2C bus in software by switching a clock and a data line through a bitbash port.
 * i2cbb_setup() must come first: it installs the port operations and the read and write entry
 * points, and frees the bus. Reads and writes then handle each byte as an addressed transfer of
 * its own, built from start, byte and acknowledge steps. Between those steps the clock is low and
 * the data line released.
 */
#include "drivers/bus/i2c.h"

#include "core.h"
#include "platform.h"

namespace vesk {
namespace {

// Clock pulses that free a data line a device holds low.
constexpr int i2c_unstick_pulses = 32;

enum : u32 { i2c_direction_write = 0, i2c_direction_read = 1 };

i2c_bitbash* bitbash_of(i2c_access* i2c) {
  return owner_at<i2c_bitbash>(i2c, offsetof(i2c_bitbash, i2c));
}

// Every line change is held for the bus's slowest timing.
void set_line(bitbash_port* basher, u32 line, int value) {
  bitbash_set(basher, line, value);
  efi_delay_us(5);
}

// Data falling while the clock is high is the start condition. It works without a preceding stop,
// which i2cbb_read() uses to turn from writing to reading.
void send_start(bitbash_port* basher) {
  set_line(basher, i2c_line_clock, 1);
  set_line(basher, i2c_line_data, 0);
  set_line(basher, i2c_line_clock, 0);
  set_line(basher, i2c_line_data, 1);
}

// Data rising while the clock is high is the stop condition, so data must first be pulled low with
// the clock low.
void send_stop(bitbash_port* basher) {
  set_line(basher, i2c_line_data, 0);
  set_line(basher, i2c_line_clock, 1);
  set_line(basher, i2c_line_data, 1);
}

// Data changes only while the clock is low. Releasing it at the end lets the device drive the next
// bit or its acknowledgement.
void send_bit(bitbash_port* basher, int bit) {
  set_line(basher, i2c_line_data, bit);
  set_line(basher, i2c_line_clock, 1);
  set_line(basher, i2c_line_clock, 0);
  set_line(basher, i2c_line_data, 1);
}

int receive_bit(bitbash_port* basher) {
  set_line(basher, i2c_line_clock, 1);
  int bit = bitbash_get(basher, i2c_line_data) & 1;
  set_line(basher, i2c_line_clock, 0);
  return bit;
}

// Sends the highest bit first. A ninth bit read as 0 is the device's acknowledgement; 1 means
// nobody answered.
int send_byte(bitbash_port* basher, u8 byte) {
  for (int i = 7; i >= 0; i--) send_bit(basher, byte >> i & 1);
  if (receive_bit(basher)) return error_code(errnum::eio, errfile_i2c, 1);
  return 0;
}

u8 receive_byte(bitbash_port* basher) {
  u8 byte = 0;
  for (int i = 0; i < 8; i++) byte = static_cast<u8>(byte << 1 | receive_bit(basher));
  return byte;
}

int send_address(bitbash_port* basher, const i2c_target* target, u32 offset, u32 direction) {
  send_start(basher);
  // With one word address byte, device 0x50 and offset 0x123 give 0x51, sent as 0xa2 to write or
  // 0xa3 to read.
  u32 value = ((offset >> (8 * target->word_addr_len)) | target->dev_addr) << 1 | direction;
  for (u32 i = target->dev_addr_len; i > 0; i--)
    if (int rc = send_byte(basher, static_cast<u8>(value >> (8 * (i - 1))))) return rc;
  return 0;
}

int i2cbb_read(i2c_access* i2c, i2c_target* target, u32 offset, u8* data, u32 len) {
  bitbash_port* basher = &bitbash_of(i2c)->basher;
  bitbash_open(basher);
  int rc = 0;
  for (u32 done = 0;; done++) {
    u32 at = offset + done;
    if ((rc = send_address(basher, target, at, i2c_direction_write))) break;
    // The device is addressed once more after the last byte, so a length of 0 only tests whether
    // it answers.
    if (done == len) break;
    if ((rc = send_byte(basher, static_cast<u8>(at)))) break;
    if ((rc = send_address(basher, target, at, i2c_direction_read))) break;
    data[done] = receive_byte(basher);
    // The last byte of a read is not acknowledged.
    send_bit(basher, 1);
  }
  send_stop(basher);
  bitbash_close(basher);
  return rc;
}

int i2cbb_write(i2c_access* i2c, i2c_target* target, u32 offset, const u8* data, u32 len) {
  bitbash_port* basher = &bitbash_of(i2c)->basher;
  bitbash_open(basher);
  int rc = 0;
  for (u32 done = 0;; done++) {
    u32 at = offset + done;
    // A device still busy storing the previous byte may not acknowledge here, which ends the write
    // with an error.
    if ((rc = send_address(basher, target, at, i2c_direction_write))) break;
    if (done == len) break;
    if ((rc = send_byte(basher, static_cast<u8>(at)))) break;
    if ((rc = send_byte(basher, data[done]))) break;
  }
  send_stop(basher);
  bitbash_close(basher);
  return rc;
}

}  // namespace

int i2cbb_setup(i2c_bitbash* bus, const bitbash_port_ops* ops) {
  bus->i2c.read = i2cbb_read;
  bus->i2c.write = i2cbb_write;
  bitbash_port* basher = &bus->basher;
  basher->ops = ops;
  bitbash_open(basher);
  set_line(basher, i2c_line_clock, 0);
  set_line(basher, i2c_line_data, 1);
  // A device stuck in mid-byte moves on by one bit per pulse. Once data reads high, a start and a
  // stop end whatever transfer it was in.
  for (int pulse = 0; pulse < i2c_unstick_pulses; pulse++) {
    set_line(basher, i2c_line_clock, 1);
    if (bitbash_get(basher, i2c_line_data)) {
      send_start(basher);
      send_stop(basher);
      bitbash_close(basher);
      return 0;
    }
    set_line(basher, i2c_line_clock, 0);
  }
  bitbash_close(basher);
  return error_code(errnum::etimedout, errfile_i2c, 1);
}

}  // namespace vesk
