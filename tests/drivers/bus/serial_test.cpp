// SPI, three-wire and I2C over bit-bashed lines, against devices modelled
// at the level of their lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus.h"
#include "core/errors.h"
#include "core/heap.h"
#include "support/fake_serial.h"

namespace {

using vesk::errnum;
using vesk::error_is;
using vesk::test::bitbash_wires;

// ---- SPI EEPROM ----

class SpiEeprom : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    wires.attach(&bus.basher);
    vesk::spibb_setup(&bus);
    target.nvs.read = vesk::spi_eeprom_fetch;
    target.nvs.write = vesk::spi_eeprom_store;
    target.port = &bus.port;
    target.command_len = 8;
    target.address_len = 8;
    // Offsets are 9 bits wide but address_len is 8, so this quirk carries offset bit 8 in bit 3 of
    // the command byte. Read 0x03 becomes 0x03 | 0x08 = 0x0b and write 0x02 becomes 0x0a; without
    // it, offsets 0x1ff and 0x0ff would look the same on the wire.
    target.quirks = vesk::spi_quirk_address_bit8_in_command;
  }
  vesk::test::spi_eeprom_model eeprom;
  bitbash_wires wires{&eeprom};
  vesk::spi_bitbash bus{};
  vesk::spi_target target{};
};

TEST_F(SpiEeprom, AddressBit8GoesInTheCommandOfA9BitPart) {
  eeprom.bytes[0x1ff] = 0x5a;
  uint8_t got = 0;
  ASSERT_EQ(vesk::nvstore_read(&target.nvs, 0x1ff, &got, 1), 0);
  EXPECT_EQ(got, 0x5a);
  ASSERT_EQ(eeprom.commands.size(), 1u);
  EXPECT_EQ(eeprom.commands[0].code, 0x0b);
  EXPECT_EQ(eeprom.commands[0].address, 0xffu);

  eeprom.commands.clear();
  uint8_t value = 0xc3;
  ASSERT_EQ(vesk::spi_eeprom_store(&target.nvs, 0x1ff, &value, 1), 0);
  EXPECT_EQ(eeprom.bytes[0x1ff], 0xc3);
  // At least three commands: the write enable, the write itself and one or more status reads that
  // wait for the part to finish.
  ASSERT_GE(eeprom.commands.size(), 3u);
  EXPECT_EQ(eeprom.commands[0].code, 0x06) << "write enable, no address";
  EXPECT_EQ(eeprom.commands[1].code, 0x0a);
  EXPECT_EQ(eeprom.commands[1].address, 0xffu);
  EXPECT_EQ(eeprom.commands[1].data, std::vector<uint8_t>{0xc3});
  for (size_t i = 2; i < eeprom.commands.size(); i++) EXPECT_EQ(eeprom.commands[i].code, 0x05);
  EXPECT_EQ(wires.opens, wires.closes);
}

// A store reads the status after its write and gives up after 50 reads. A part busy for 49 polls
// is seen ready on the 50th, so 49 still passes and 50 is the first count that ends in etimedout.
TEST_F(SpiEeprom, AWriteWaitsFiftyStatusPolls) {
  struct row {
    const char* name;
    int busy_polls;
    bool ok;
  };
  const row rows[] = {
      {"ready at once", 0, true},
      {"ready on the 50th poll", 49, true},
      {"busy past 50 polls", 50, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    eeprom.busy_polls = r.busy_polls;
    eeprom.commands.clear();
    // A write leaves the part busy for as many polls as set; the first
    // write of a row must find it idle.
    uint8_t value = 0x11;
    int rc = vesk::spi_eeprom_store(&target.nvs, 0x10, &value, 1);
    EXPECT_EQ(rc == 0, r.ok);
    if (!r.ok) EXPECT_TRUE(error_is(rc, errnum::etimedout));
    // The first two commands are the write enable and the write, and the rest are status polls.
    // With 49 busy polls the log holds 52 commands, which leaves 50.
    size_t polls = eeprom.commands.size() - 2;
    EXPECT_EQ(polls, r.ok ? size_t(r.busy_polls + 1) : 50u);
    // Let the part finish before the next row.
    eeprom.busy_polls = 0;
    // The status values are dropped: these reads just use up busy polls left behind by a row that
    // timed out, so that the next store finds the part idle.
    for (int i = 0; i < 60; i++) {
      uint8_t status;
      (void)bus.port.transfer(&bus.port, &target, 0x05, -1, nullptr, &status, 1);
    }
  }
}

// ---- three-wire EEPROM ----

class ThreeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    wires.attach(&bus.basher);
    // Set before spibb_setup runs, so that the setup already sees that a high select line means
    // selected.
    bus.port.mode = vesk::spi_mode_select_active_high;
    vesk::spibb_setup(&bus);
    // A word is 1 << 1 = 2 bytes. Addresses passed to nvstore_read and nvstore_write count words,
    // while lengths count bytes.
    target.nvs.word_shift = 1;
    target.nvs.read = vesk::mwire_eeprom_read;
    target.nvs.write = vesk::mwire_eeprom_write;
    target.port = &bus.port;
    // address_len is left at 0 here; mwire_eeprom_detect has to find it before words can be
    // addressed.
    target.command_len = vesk::mwire_command_len;
  }
  vesk::test::mwire_eeprom_model eeprom{6};
  bitbash_wires wires{&eeprom};
  vesk::spi_bitbash bus{};
  vesk::spi_target target{};
};

TEST_F(ThreeWire, DetectionFindsSixAddressBitsAndWordsReadAndWrite) {
  ASSERT_EQ(vesk::mwire_eeprom_detect(&target), 0);
  EXPECT_EQ(target.address_len, 6u);

  eeprom.words[5] = 0xbeef;
  eeprom.words[6] = 0x1234;
  // Address 5 with length 2 asks for one 16-bit word. Word 6 holds a different value, so a read
  // that is off by one shows up in got[0].
  uint16_t got[2] = {};
  ASSERT_EQ(vesk::nvstore_read(&target.nvs, 5, got, 2), 0);
  EXPECT_EQ(got[0], 0xbeef);

  const uint16_t value = 0xa55a;
  ASSERT_EQ(vesk::nvstore_write(&target.nvs, 9, &value, 2), 0);
  EXPECT_EQ(eeprom.words[9], 0xa55a);
  EXPECT_EQ(eeprom.programmed, 1);
  EXPECT_EQ(wires.opens, wires.closes);
}

TEST_F(ThreeWire, DetectionGivesUpOnAnAbsentPart) {
  eeprom.absent = true;
  int rc = vesk::mwire_eeprom_detect(&target);
  EXPECT_TRUE(error_is(rc, errnum::enodev)) << std::hex << rc;
  // A failed detection must not leave a guessed width behind: the length is still the 0 it started
  // with.
  EXPECT_EQ(target.address_len, 0u);
  EXPECT_FALSE(wires.open);
  // Select is active high on this bus, so an undriven line is the deselected state.
  EXPECT_FALSE(wires.driven[vesk::spi_line_select_first]) << "deselected";
}

// ---- I2C ----

class I2cBus : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    wires.attach(&bus.basher);
    target.dev_addr = 0x50;
    target.dev_addr_len = 1;
    // One byte of word address covers offsets 0 to 0xff; higher offset bits have to travel in the
    // device address.
    target.word_addr_len = 1;
  }
  // Kept out of SetUp because a test may first have to put the model into a state that setup must
  // cope with, such as a stuck bus.
  int setup() { return vesk::i2cbb_setup(&bus, &bitbash_wires::ops); }
  vesk::test::i2c_eeprom_model eeprom;
  bitbash_wires wires{&eeprom};
  vesk::i2c_bitbash bus{};
  vesk::i2c_target target{};
};

TEST_F(I2cBus, Transactions) {
  ASSERT_EQ(setup(), 0);
  eeprom.bytes[0x1a3] = 0x42;
  struct row {
    const char* name;
    uint32_t device;
    uint32_t offset;
    std::vector<uint8_t> write;  // empty: a read of `read_len`
    uint32_t read_len;
    // Zero means success; otherwise the generic error the call must return.
    int generic;
    std::vector<std::string> events;
  };
  // Address bytes are the device address shifted left, with bit 0 set for a read. Offset 0x1a3
  // turns device 0x50 into 0x51, hence a2 to write the word address a3, then a3 again as the read
  // address. A write addresses the device anew for each data byte, and a last addressing precedes
  // the stop: two bytes give three. Device 0x57 is sent as ae, gets no acknowledge, and the stop
  // still follows.
  const row rows[] = {
      {"a 0-byte read is start, address, stop", 0x50, 0, {}, 0, 0, {"S", "a0+", "P"}},
      {"high offset bits go into the device address", 0x50, 0x1a3, {}, 1, 0,
       {"S", "a2+", "a3+", "S", "a3+", "<42-", "S", "a2+", "P"}},
      {"n bytes take n + 1 addressings and one stop", 0x50, 0x10, {0xd1, 0xd2}, 0, 0,
       {"S", "a0+", "10+", "d1+", "S", "a0+", "11+", "d2+", "S", "a0+", "P"}},
      {"no acknowledge", 0x57, 0, {}, 1, int(errnum::eio), {"S", "ae-", "P"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    eeprom.events.clear();
    target.dev_addr = r.device;
    uint8_t got[4] = {};
    int rc = r.write.empty()
                 ? bus.i2c.read(&bus.i2c, &target, r.offset, got, r.read_len)
                 : bus.i2c.write(&bus.i2c, &target, r.offset, r.write.data(), uint32_t(r.write.size()));
    if (r.generic)
      EXPECT_TRUE(error_is(rc, errnum(r.generic))) << std::hex << rc;
    else
      EXPECT_EQ(rc, 0);
    EXPECT_EQ(eeprom.events, r.events);
    EXPECT_FALSE(wires.open) << "the port is closed";
    if (r.read_len && !r.generic) EXPECT_EQ(got[0], eeprom.bytes[r.offset]);
  }
  // Checked after the loop: the two bytes of the write row went to consecutive offsets, although
  // each had its own addressing.
  EXPECT_EQ(eeprom.bytes[0x10], 0xd1);
  EXPECT_EQ(eeprom.bytes[0x11], 0xd2);
}

TEST_F(I2cBus, SetupClocksAStuckBusFree) {
  struct row {
    const char* name;
    // Clock pulses needed before the device lets go of the bus; -1 means it never does, and setup
    // must then end in etimedout rather than clock on.
    int stuck_pulses;
    bool ok;
  };
  const row rows[] = {
      {"a free bus", 0, true},
      {"held for 5 pulses", 5, true},
      {"held for ever", -1, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    eeprom.stuck_pulses = r.stuck_pulses;
    eeprom.events.clear();
    int rc = setup();
    EXPECT_EQ(rc == 0, r.ok);
    if (!r.ok) EXPECT_TRUE(error_is(rc, errnum::etimedout));
    EXPECT_FALSE(wires.open);
    EXPECT_EQ(wires.opens, wires.closes);
  }
}

// ---- MII ----

TEST(Mii, ResetThenRestartAutonegotiation) {
  using access = vesk::test::mii_phy::access;
  struct row {
    const char* name;
    // Number of register reads that still show the reset in progress. With 499, the 500th poll is
    // the first to see it finished, the last one allowed.
    int reset_reads;
    int generic;
    size_t polls;
  };
  const row rows[] = {
      {"out of reset at once", 0, 0, 1},
      {"out of reset on the 500th poll", 499, 0, 500},
      {"still in reset after 500 polls", 500, int(errnum::etimedout), 500},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    vesk::test::mii_phy phy;
    phy.reset_reads = r.reset_reads;
    int rc = vesk::mii_control_reset(phy.port());
    ASSERT_FALSE(phy.log.empty());
    // Register 0 gets reset (0x8000) together with autonegotiation enable (0x1000). The closing
    // write, 0x1200, is the same enable bit with restart (0x0200).
    EXPECT_EQ(phy.log.front(), (access{true, 0, 0x9000}));
    if (r.generic) {
      EXPECT_TRUE(error_is(rc, errnum(r.generic)));
      // One reset write plus the polls, 501 entries in all: after a timeout, autonegotiation is
      // not restarted. A success adds two more entries, the last of them the restart write.
      EXPECT_EQ(phy.log.size(), 1 + r.polls);
      continue;
    }
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(phy.log.size(), 1 + r.polls + 2);
    EXPECT_EQ(phy.log.back(), (access{true, 0, 0x1200}));
  }
}

TEST(Mii, ReadErrorsPassThrough) {
  // The whole code is compared below, not just its generic part, so an error that was wrapped
  // again on the way up would fail the test.
  const int failure = vesk::error_code(errnum::eio, vesk::errfile_mii, 7);
  vesk::test::mii_phy phy;
  phy.read_error = failure;
  EXPECT_EQ(vesk::mii_autoneg_restart(phy.port()), failure);
  EXPECT_TRUE(phy.log.empty()) << "nothing written after a failed read";
  phy.read_error = failure;
  EXPECT_EQ(vesk::mii_control_reset(phy.port()), failure);
}

}  // namespace
