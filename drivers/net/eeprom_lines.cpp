// Three-wire EEPROM reads over bit-bashed lines (stand-in until the
// shared three-wire EEPROM helpers land).
#include "drivers/net/eeprom_lines.h"

namespace vesk {
namespace {

constexpr u32 read_command = 0x6;  // start bit, opcode 10
constexpr u32 command_len = 3;
constexpr u32 max_address_len = 16;

constexpr int err_range = error_code(errnum::einval, errfile_threewire, 0x10);
constexpr int err_absent = error_code(errnum::enodev, errfile_threewire, 0x10);

void half_clock() { efi_delay_us(1); }

// One clock: the bit towards the EEPROM, then the EEPROM's answer while
// the clock is high.
bool clock_bit(eeprom_lines* l, bool out) {
  l->ops->write(l, eeprom_line_data_out, out);
  half_clock();
  l->ops->write(l, eeprom_line_clock, true);
  half_clock();
  bool in = l->ops->read(l, eeprom_line_data_in);
  l->ops->write(l, eeprom_line_clock, false);
  return in;
}

void begin(eeprom_lines* l) {
  if (l->ops->open) l->ops->open(l);
  l->ops->write(l, eeprom_line_clock, false);
  l->ops->write(l, eeprom_line_select, true);
  half_clock();
}

void end(eeprom_lines* l) {
  l->ops->write(l, eeprom_line_select, false);
  half_clock();
  if (l->ops->close) l->ops->close(l);
}

void send(eeprom_lines* l, u32 value, u32 bits) {
  for (u32 i = bits; i-- > 0;) (void)clock_bit(l, (value >> i) & 1);
}

}  // namespace

int eeprom_lines_read(eeprom_lines* l, u32 word, u16* out, u32 count) {
  if (l->address_len == 0 || l->address_len > max_address_len) return err_range;
  if (u64{word} + count > (u64{1} << l->address_len)) return err_range;
  for (u32 n = 0; n < count; n++) {
    begin(l);
    send(l, read_command, command_len);
    send(l, word + n, l->address_len);
    u16 value = 0;
    for (u32 i = 0; i < 16; i++) {
      u16 bit = clock_bit(l, false) ? 1 : 0;
      if (l->lsb_first)
        value |= static_cast<u16>(bit << i);
      else
        value = static_cast<u16>(value << 1 | bit);
    }
    end(l);
    out[n] = value;
  }
  return 0;
}

int eeprom_lines_detect(eeprom_lines* l) {
  begin(l);
  send(l, read_command, command_len);
  u32 len = 0;
  while (len < max_address_len) {
    len++;
    // The EEPROM drives its dummy 0 once it has every address bit.
    if (!clock_bit(l, false)) break;
  }
  bool found = len < max_address_len || !l->ops->read(l, eeprom_line_data_in);
  // Finish the read so the EEPROM is idle again.
  for (u32 i = 0; i < 16; i++) (void)clock_bit(l, false);
  end(l);
  if (!found) return err_absent;
  l->address_len = len;
  return 0;
}

}  // namespace vesk
