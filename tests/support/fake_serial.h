// Serial devices at the level of their lines, for the bit-bashing helpers
// and the drivers that use them: a three-wire (Microwire) EEPROM, an SPI
// EEPROM, an I2C EEPROM, all modelled from their data sheets' timing
// (sampling edges, dummy bit, acknowledge), and a PHY's MII registers.
//
// A `bitbash_wires` stands for an adapter's line register: the driver
// record's `bitbash_port` is attached to it and its operations drive the
// model.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus.h"

namespace vesk::test {

class line_device {
 public:
  virtual ~line_device() = default;
  // The host drove a line.
  virtual void line_changed(uint32_t line, bool level) = 0;
  // What the host reads on a line.
  virtual bool line_level(uint32_t line) = 0;
};

class bitbash_wires {
 public:
  explicit bitbash_wires(line_device* device);
  ~bitbash_wires();
  bitbash_wires(const bitbash_wires&) = delete;
  bitbash_wires& operator=(const bitbash_wires&) = delete;

  // The operations to install; `attach` ties a port (inside a driver's
  // record) to these wires and sets its operations.
  static const bitbash_port_ops ops;
  void attach(bitbash_port* port);

  int opens = 0;
  int closes = 0;
  bool open = false;
  // Host-driven line levels by line number.
  bool driven[8] = {true, true, true, true, true, true, true, true};
  line_device* device;

 private:
  bitbash_port* port_ = nullptr;
};

// 93C46-style three-wire EEPROM: 16-bit words, select active high on line
// 3 (slave 0), data in on the rising clock edge; after the last address
// bit of a read it drives the dummy 0, then the word's bits, most
// significant first. EWEN (00 11xxxx) enables WRITE (01), which programs
// the word when the select drops.
class mwire_eeprom_model : public line_device {
 public:
  explicit mwire_eeprom_model(uint32_t address_bits = 6)
      : words(size_t{1} << address_bits, 0xffff), address_bits_(address_bits) {}
  void line_changed(uint32_t line, bool level) override;
  bool line_level(uint32_t line) override;

  std::vector<uint16_t> words;
  // An absent part: the data-out line floats high for ever.
  bool absent = false;
  // Words go out least significant bit first (a bus of that bit order).
  bool lsb_first = false;
  int programmed = 0;

 private:
  void rising();
  uint32_t address_bits_;
  bool clock_ = false;
  bool din_ = false;
  bool selected_ = false;
  bool started_ = false;
  bool write_enabled_ = false;
  uint32_t bits_ = 0;     // after the start bit
  uint32_t opcode_ = 0;
  uint32_t address_ = 0;
  uint32_t data_ = 0;
  uint32_t out_bits_ = 0;
  bool out_ = true;
};

// 25040-style SPI EEPROM: 512 bytes, 8 address bits with address bit 8 in
// bit 3 of READ and WRITE; mode 0, select active low on line 3. After a
// WRITE its status shows busy for `busy_polls` status reads.
class spi_eeprom_model : public line_device {
 public:
  spi_eeprom_model() : bytes(512, 0xff) {}
  void line_changed(uint32_t line, bool level) override;
  bool line_level(uint32_t line) override;

  struct command {
    uint8_t code;
    uint32_t address;  // as sent: the low 8 bits
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> bytes;
  std::vector<command> commands;
  int busy_polls = 3;

 private:
  void rising();
  void falling();
  void finish();
  bool clock_ = false;
  bool din_ = false;
  bool selected_ = false;
  uint32_t bits_ = 0;
  uint32_t shift_ = 0;
  bool write_enabled_ = false;
  int busy_ = 0;
  uint32_t pointer_ = 0;
  uint8_t out_byte_ = 0xff;
  bool out_ = true;
  bool outputting_ = false;
};

// 24C04-style I2C EEPROM: 512 bytes at device addresses 0x50 and 0x51
// (the low bit is address bit 8), one word-address byte, open-drain data
// line. `events` records what the device saw: "S" start, "P" stop, a byte
// it received with "+" (acknowledged) or "-" (not), and a byte it sent
// with "<" and the host's answer.
class i2c_eeprom_model : public line_device {
 public:
  i2c_eeprom_model() : bytes(512, 0xff) {}
  void line_changed(uint32_t line, bool level) override;
  bool line_level(uint32_t line) override;

  std::vector<uint8_t> bytes;
  std::vector<std::string> events;
  uint32_t base_address = 0x50;
  // A 24C02-style part instead: 256 bytes answering at base_address alone.
  bool single_address = false;
  // Clock pulses for which the device holds the data line low (a part
  // reset in the middle of a byte); -1 for ever.
  int stuck_pulses = 0;

 private:
  enum class phase { idle, receiving, sending };
  void rising();
  void falling();
  void log_byte(const char* prefix, uint8_t byte, bool ack);
  bool scl_ = true;
  bool sda_host_ = true;
  bool sda_dev_ = true;
  phase phase_ = phase::idle;
  uint32_t bit_ = 0;
  uint8_t shift_ = 0;
  bool ack_clock_ = false;
  bool first_byte_ = false;
  bool have_word_address_ = false;
  bool read_ = false;
  uint32_t block_ = 0;
  uint32_t pointer_ = 0;
  bool host_nack_ = false;
};

// A PHY's registers behind an `mii_port`: control register 0 keeps its
// reset bit set for `reset_reads` reads after a reset is written.
class mii_phy {
 public:
  mii_phy();
  mii_phy(const mii_phy&) = delete;
  mii_phy& operator=(const mii_phy&) = delete;
  mii_port* port() { return &holder_.port; }

  uint16_t regs[32] = {};
  int reset_reads = 0;
  // A link partner for clause-28 auto-negotiation: its base page (the
  // register 5 layout) and its 1000BASE-T abilities (the register 9
  // layout, bits 8-9). With one, a control write that enables and
  // restarts negotiation gives register 5 the partner's page, register 10
  // its 1000BASE-T abilities (bits 10-11) and register 1 the link and
  // negotiation-complete bits when both ends share a mode; loop-back or a
  // reset drops the link.
  bool has_partner = false;
  uint16_t partner_page = 0;
  uint16_t partner_1000 = 0;
  void negotiate();
  // An error the next read returns (0 for none).
  int read_error = 0;
  struct access {
    bool write;
    uint32_t reg;
    uint32_t value;
    bool operator==(const access&) const = default;
  };
  std::vector<access> log;

 private:
  struct holder {
    mii_port port;
    mii_phy* self;
  };
  static int read_op(mii_port* port, uint32_t reg);
  static int write_op(mii_port* port, uint32_t reg, uint32_t value);
  holder holder_;
  int resetting_ = 0;
};

}  // namespace vesk::test
