/*
 * The port operations get nothing but a `bitbash_port` pointer, so one static map leads from it to
 * the attached `bitbash_wires`, and from there to the model behind the lines. A write ends in the
 * model's `line_changed`, a read in its `line_level`. The EEPROM models compare each new level
 * with the one they remember and do their work on the edges: clock edges shift bits, select or
 * start and stop conditions frame a command. A port must be attached before its operations run.
 * `mii_phy` does without the map and finds itself through the record that holds its port.
 */
#include "support/fake_serial.h"

#include <cstdio>
#include <map>

namespace vesk::test {
namespace {

std::map<bitbash_port*, bitbash_wires*>& attached() {
  static std::map<bitbash_port*, bitbash_wires*> ports;
  return ports;
}

// `at` throws `std::out_of_range` for a port that was not attached, so a missing `attach` shows up
// at the first operation.
bitbash_wires* wires_of(bitbash_port* port) { return attached().at(port); }

void wires_open(bitbash_port* port) {
  bitbash_wires* w = wires_of(port);
  w->opens++;
  w->open = true;
}

void wires_close(bitbash_port* port) {
  bitbash_wires* w = wires_of(port);
  w->closes++;
  w->open = false;
}

void wires_write(bitbash_port* port, uint32_t line, uint64_t value) {
  bitbash_wires* w = wires_of(port);
  bool level = value != 0;
  if (line < 8) w->driven[line] = level;
  w->device->line_changed(line, level);
}

int wires_read(bitbash_port* port, uint32_t line) {
  return wires_of(port)->device->line_level(line) ? 1 : 0;
}

constexpr uint32_t spi_clock = 0, spi_in = 1, spi_out = 2, spi_select = 3;
constexpr uint32_t i2c_scl = 0, i2c_sda = 1;

}  // namespace

const bitbash_port_ops bitbash_wires::ops = {wires_open, wires_close, wires_write, wires_read};

bitbash_wires::bitbash_wires(line_device* dev) : device(dev) {}

// Without this, the static map would go on leading the port to a destroyed object.
bitbash_wires::~bitbash_wires() {
  if (port_) attached().erase(port_);
}

void bitbash_wires::attach(bitbash_port* port) {
  port->ops = &ops;
  port_ = port;
  attached()[port] = this;
}

// ---- three-wire EEPROM ----

void mwire_eeprom_model::line_changed(uint32_t line, bool level) {
  // No return here: the level is only stored, and the next rising clock edge samples it.
  if (line == spi_in) din_ = level;
  if (line == spi_select) {
    // A WRITE counts only with its exact length: 2 opcode bits, 6 address bits and 16 data bits
    // make 24 for the default size. A 23rd or 25th bit in place of the 24th leaves the word as it
    // was.
    if (selected_ && !level && started_ && opcode_ == 1 && bits_ == 2 + address_bits_ + 16 &&
        write_enabled_) {
      words[address_] = uint16_t(data_);
      programmed++;
    }
    // Runs for every write to the select line and clears the command, but not `write_enabled_`:
    // EWEN is sent under one select and the WRITE it permits under a later one.
    selected_ = level;
    started_ = false;
    bits_ = opcode_ = address_ = data_ = out_bits_ = 0;
    out_ = true;
    return;
  }
  if (line == spi_clock) {
    // `clock_` follows the line even while unselected, so a clock that is already high when the
    // select rises is not taken for an edge.
    if (!clock_ && level && selected_ && !absent) rising();
    clock_ = level;
  }
}

void mwire_eeprom_model::rising() {
  if (!started_) {
    // Leading zeros before the start bit are ignored.
    started_ = din_;
    return;
  }
  // `n` is the position after the start bit. With 6 address bits, 0-1 are the opcode, 2-7 the
  // address and 8-23 the data of a WRITE.
  uint32_t n = bits_++;
  if (n < 2) {
    opcode_ = opcode_ << 1 | din_;
    return;
  }
  if (n < 2 + address_bits_) {
    address_ = address_ << 1 | din_;
    if (n + 1 == 2 + address_bits_) {
      if (opcode_ == 0) {
        // Opcode 0 is told apart by the top two address bits: 110000 >> 4 is 3 and enables
        // writing, 000000 gives 0 and disables it. The values 1 and 2 change nothing.
        uint32_t top = address_ >> (address_bits_ - 2);
        if (top == 3) write_enabled_ = true;
        if (top == 0) write_enabled_ = false;
      }
      // The dummy 0 that ends the address of a read.
      if (opcode_ == 2) out_ = false;
    }
    return;
  }
  if (opcode_ == 2) {
    // Clocking on past 16 bits continues with the next word: address 5 with `out_bits_` at 16
    // reads word 6. The modulo wraps the last word to word 0.
    uint32_t word = address_ + out_bits_ / 16;
    uint16_t value = words[word % words.size()];
    out_ = (value >> (lsb_first ? out_bits_ % 16 : 15 - out_bits_ % 16)) & 1;
    out_bits_++;
  } else if (opcode_ == 1 && n < 2 + address_bits_ + 16) {
    data_ = data_ << 1 | din_;
  }
}

bool mwire_eeprom_model::line_level(uint32_t line) {
  if (line == spi_out) return absent ? true : out_;
  return true;
}

// ---- SPI EEPROM ----

void spi_eeprom_model::line_changed(uint32_t line, bool level) {
  if (line == spi_in) din_ = level;
  if (line == spi_select) {
    bool select = !level;
    // Only a real change from selected to deselected finishes a command; writing the same level
    // twice neither runs it again nor restarts it.
    if (selected_ && !select) finish();
    if (select && !selected_) {
      bits_ = shift_ = 0;
      outputting_ = false;
      out_ = true;
    }
    selected_ = select;
    return;
  }
  if (line == spi_clock && selected_) {
    if (!clock_ && level) rising();
    if (clock_ && !level) falling();
  }
  if (line == spi_clock) clock_ = level;
}

void spi_eeprom_model::rising() {
  // `bits_` counts the rising edges since the select: the first 8 are the command byte, and READ
  // and WRITE take 8 more for the address.
  uint32_t n = bits_++;
  if (n < 8) {
    shift_ = shift_ << 1 | din_;
    if (n == 7) commands.push_back({uint8_t(shift_), 0, {}});
    return;
  }
  command& c = commands.back();
  // Bit 3 carries address bit 8, so it is masked off before comparing: 0x03 and 0x0b are both
  // READ.
  uint8_t code = c.code & ~0x08;
  if ((code == 2 || code == 3) && n < 16) {
    c.address = c.address << 1 | din_;
    // Command 0x0a with address byte 0x10 gives 0x100 | 0x10 = 0x110, while the log entry keeps
    // 0x10.
    if (n == 15) pointer_ = (uint32_t(c.code >> 3 & 1) << 8 | c.address) % bytes.size();
    return;
  }
  if (code == 2) {
    uint32_t k = n - 16;
    // Each eighth bit opens a new byte, so `back()` has an element from the first data bit on.
    if (k % 8 == 0) c.data.push_back(0);
    c.data.back() = uint8_t(c.data.back() << 1 | din_);
  }
}

void spi_eeprom_model::falling() {
  if (bits_ < 8) return;
  uint8_t code = commands.back().code & ~0x08;
  // Output begins on the falling edge after the last input bit: after 16 rising edges for READ, 8
  // for a status read. 0 marks a command that sends nothing.
  uint32_t first_out = code == 3 ? 16 : code == 5 ? 8 : 0;
  if (!first_out || bits_ < first_out) return;
  uint32_t k = bits_ - first_out;
  // A byte is fetched when its first bit is due. The falling edge that ends one byte therefore
  // already fetches and logs the next.
  if (k % 8 == 0) {
    out_byte_ = code == 3 ? bytes[(pointer_ + k / 8) % bytes.size()] : uint8_t(busy_ > 0 ? 0x01 : 0);
    if (code == 3) commands.back().data.push_back(out_byte_);
  }
  out_ = (out_byte_ >> (7 - k % 8)) & 1;
}

void spi_eeprom_model::finish() {
  // With fewer than 8 bits, `commands.back()` would be the entry of an earlier select.
  if (commands.empty() || bits_ < 8) return;
  command& c = commands.back();
  uint8_t code = c.code & ~0x08;
  if (code == 6) write_enabled_ = true;
  // Each finished status read uses up one busy poll. With `busy_polls` at 3, three reads after a
  // WRITE show 0x01 and the fourth shows 0.
  if (code == 5 && busy_ > 0) busy_--;
  // A WRITE without the enable, or while busy, stays in `commands` but does not reach `bytes`. A
  // successful one uses up the enable.
  if (code == 2 && write_enabled_ && busy_ == 0) {
    for (size_t i = 0; i < c.data.size(); i++) bytes[(pointer_ + i) % bytes.size()] = c.data[i];
    write_enabled_ = false;
    busy_ = busy_polls;
  }
}

bool spi_eeprom_model::line_level(uint32_t line) {
  if (line == spi_out) return selected_ ? out_ : true;
  return true;
}

// ---- I2C EEPROM ----

void i2c_eeprom_model::line_changed(uint32_t line, bool level) {
  if (line == i2c_sda) {
    bool old = sda_host_;
    sda_host_ = level;
    // A data edge while the clock is high is a start or stop; while it is low it is just the next
    // bit. A start is accepted in every phase, and `pointer_` survives it, which is what lets a
    // repeated start read from the address just written.
    if (scl_ && old && !level) {
      phase_ = phase::receiving;
      bit_ = 0;
      shift_ = 0;
      ack_clock_ = false;
      first_byte_ = true;
      sda_dev_ = true;
      events.push_back("S");
    } else if (scl_ && !old && level) {
      phase_ = phase::idle;
      sda_dev_ = true;
      events.push_back("P");
    }
    return;
  }
  if (line == i2c_scl) {
    if (!scl_ && level) {
      scl_ = true;
      rising();
    } else if (scl_ && !level) {
      scl_ = false;
      falling();
    }
  }
}

void i2c_eeprom_model::rising() {
  // Only positive counts run down, so -1 stays and `line_level` keeps the line low.
  if (stuck_pulses > 0) stuck_pulses--;
  if (phase_ == phase::receiving && !ack_clock_ && bit_ < 8) {
    shift_ = uint8_t(shift_ << 1 | sda_host_);
    bit_++;
  } else if (phase_ == phase::sending && bit_ == 8) {
    host_nack_ = sda_host_;
  }
}

void i2c_eeprom_model::log_byte(const char* prefix, uint8_t byte, bool ack) {
  char text[16];
  snprintf(text, sizeof text, "%s%02x%c", prefix, byte, ack ? '+' : '-');
  events.push_back(text);
}

void i2c_eeprom_model::falling() {
  if (phase_ == phase::receiving) {
    if (!ack_clock_ && bit_ == 8) {
      bool ack = true;
      if (first_byte_) {
        // With base 0x50, the byte 0xa2 matches (0xa2 >> 2 and 0x50 >> 1 are both 0x28) and
        // selects block 1 for writing. With `single_address`, 0x51 is not 0x50 and goes
        // unacknowledged.
        ack = single_address ? (shift_ >> 1) == base_address : (shift_ >> 2) == (base_address >> 1);
        read_ = shift_ & 1;
        block_ = single_address ? 0 : shift_ >> 1 & 1;
        have_word_address_ = false;
      } else if (!have_word_address_) {
        pointer_ = block_ << 8 | shift_;
        have_word_address_ = true;
      } else {
        bytes[pointer_ % bytes.size()] = shift_;
        // Only the low 8 bits advance, so 0x1ff is followed by 0x100, not by the other block.
        pointer_ = (pointer_ & ~0xffu) | ((pointer_ + 1) & 0xff);
      }
      log_byte("", shift_, ack);
      if (!ack) {
        phase_ = phase::idle;
        return;
      }
      sda_dev_ = false;
      ack_clock_ = true;
      return;
    }
    // The falling edge after the ninth clock ends the acknowledge. After a read address the same
    // edge must put out the first data bit, because the host samples at the next rising edge.
    if (ack_clock_) {
      sda_dev_ = true;
      ack_clock_ = false;
      bit_ = 0;
      shift_ = 0;
      bool start_sending = first_byte_ && read_;
      first_byte_ = false;
      if (start_sending) {
        if (!have_word_address_) pointer_ = block_ << 8 | (pointer_ & 0xff);
        phase_ = phase::sending;
        shift_ = bytes[pointer_ % bytes.size()];
        sda_dev_ = (shift_ >> 7) & 1;
      }
    }
    return;
  }
  if (phase_ == phase::sending) {
    // Values 1 to 7 put out the remaining bits, 8 releases the line for the host's answer, and 9
    // acts on the answer that `rising` sampled.
    bit_++;
    if (bit_ < 8) {
      sda_dev_ = (shift_ >> (7 - bit_)) & 1;
    } else if (bit_ == 8) {
      sda_dev_ = true;
    } else {
      log_byte("<", shift_, !host_nack_);
      pointer_ = (pointer_ & ~0xffu) | ((pointer_ + 1) & 0xff);
      if (host_nack_) {
        phase_ = phase::idle;
        return;
      }
      bit_ = 0;
      shift_ = bytes[pointer_ % bytes.size()];
      sda_dev_ = (shift_ >> 7) & 1;
    }
  }
}

bool i2c_eeprom_model::line_level(uint32_t line) {
  // Open drain: the line is high only if neither side pulls it low.
  if (line == i2c_sda) return sda_host_ && sda_dev_ && stuck_pulses == 0;
  if (line == i2c_scl) return scl_;
  return true;
}

// ---- MII ----

mii_phy::mii_phy() {
  holder_.port.ops = nullptr;
  holder_.self = this;
  // Static, because the port keeps a pointer to the table after the constructor returns.
  static const mii_port_ops ops = {read_op, write_op};
  holder_.port.ops = &ops;
}

int mii_phy::read_op(mii_port* port, uint32_t reg) {
  // `port` is the first member of `holder`, so both have the same address; moving it would break
  // this cast.
  mii_phy* self = reinterpret_cast<holder*>(port)->self;
  if (self->read_error) {
    int rc = self->read_error;
    self->read_error = 0;
    return rc;
  }
  // The value is taken before the countdown: with `reset_reads` at 2, two reads show the reset bit
  // and the third does not. A read that returns `read_error` neither counts nor is logged.
  uint16_t value = self->regs[reg & 31];
  if (reg == 0 && self->resetting_ > 0) {
    self->resetting_--;
    if (self->resetting_ == 0) self->regs[0] &= ~0x8000;
  }
  self->log.push_back({false, reg, value});
  return value;
}

int mii_phy::write_op(mii_port* port, uint32_t reg, uint32_t value) {
  mii_phy* self = reinterpret_cast<holder*>(port)->self;
  self->log.push_back({true, reg, value});
  uint16_t v = uint16_t(value);
  if (reg == 0 && self->has_partner && (v & 0xc000)) self->regs[1] &= uint16_t(~0x0024);
  // A reset ignores the other bits of the same write, so it does not start negotiation.
  if (reg == 0 && (v & 0x8000)) {
    self->resetting_ = self->reset_reads;
    // A reset clears the control register to its defaults.
    self->regs[0] = uint16_t(self->resetting_ ? 0x8000 | 0x1000 : 0x1000);
    return 0;
  }
  // Restart clears itself.
  bool restart = reg == 0 && (v & 0x1200) == 0x1200 && !(v & 0x4000);
  // The restart bit is dropped before storing: a write of 0x1200 reads back as 0x1000, though the
  // log keeps 0x1200.
  if (reg == 0) v &= ~0x0200;
  self->regs[reg & 31] = v;
  if (restart && self->has_partner) self->negotiate();
  return 0;
}

void mii_phy::negotiate() {
  // Abilities both ends have: 10/100 from the base pages, 1000BASE-T from
  // the gigabit control registers.
  uint16_t common = regs[4] & partner_page & 0x01e0;
  uint16_t common1000 = regs[9] & partner_1000 & 0x0300;
  regs[5] = uint16_t(partner_page | 0x4000);
  // Moves bits 8-9 to bits 10-11: 0x0200 becomes 0x0800.
  regs[10] = uint16_t((partner_1000 & 0x0300) << 2);
  if (common || common1000) regs[1] |= 0x0024;
  else regs[1] &= uint16_t(~0x0024);
}

}  // namespace vesk::test
