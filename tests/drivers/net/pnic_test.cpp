// The emulator pseudo-NIC against a model of its three ports: input
// streamed in, a command, status and output length read back, output
// streamed out.
#include "drivers/net/pnic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "net/netdevice.h"
#include "settings/tree.h"
#include "own_function.h"
#include "support/fake_console.h"
#include "support/fake_pci_space.h"
#include "support/fake_platform.h"
#include "support/fake_regs.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

using vesk::network_device;
using bytes = std::vector<uint8_t>;

// The fixture hands this base to the PCI function and the model's window is opened on it, so both
// must use the one constant for the driver to reach the model.
constexpr uint16_t io_base = 0xc100;
// The one status the driver takes as success; the tests use 0x0bad and 0x4552 for refusals.
constexpr uint16_t ok = 0x4f4b;

// The emulator's three ports, from the I/O base; nothing else answers.
namespace port {
constexpr uint32_t command = 0x00;  // write: command; read: status
constexpr uint32_t length = 0x02;   // write: input length; read: output length
// One byte per access in either direction; the model keeps only the low byte of a write.
constexpr uint32_t data = 0x04;
}  // namespace port

// A command runs to its end inside the write to the command port: it takes the input gathered so
// far and sets status, output and output length before the write returns. The driver can therefore
// read the answer at once, and no test has to wait or step the model.
struct pnic_model {
  vesk::test::reg_device regs;
  // Must follow regs, which it is built on. Eight bytes from the base cover the three ports.
  vesk::test::port_window window{regs, io_base, 8};

  // Major number in the high byte, minor in the low one: 0x0102 is version 1.2.
  uint16_t version = 0x0101;
  // Commands 1 and 4 have a status of their own, so a test can fail one of them while the others
  // go on answering ok.
  uint16_t version_status = ok;
  uint16_t transmit_status = ok;
  bytes mac = {0x00, 0x0c, 0x29, 0x01, 0x02, 0x03};
  std::deque<bytes> rx_frames;
  // A length reported for a received frame instead of its own.
  uint16_t rx_reported_length = 0;

  // Holds refused commands too, in order of arrival, so tests can check both how often a command
  // came and which was last.
  std::vector<uint16_t> commands;
  std::vector<bytes> transmitted;
  std::vector<uint8_t> irq_masks;

  bytes input;
  // Drained from the front by data reads. What the driver leaves unread stays until the next
  // answer replaces it.
  std::deque<uint8_t> output;
  uint16_t status = 0, output_length = 0;

  pnic_model() {
    regs.on_write = [this](uint32_t reg, uint32_t, uint64_t value) {
      if (reg == port::data) input.push_back(static_cast<uint8_t>(value));
      // A length write opens a new input, so it has to come before the data bytes; bytes written
      // ahead of it are lost.
      if (reg == port::length) input.clear();
      if (reg == port::command) run(static_cast<uint16_t>(value));
    };
    regs.on_read = [this](uint32_t reg, uint32_t) -> std::optional<uint64_t> {
      if (reg == port::command) return status;
      if (reg == port::length) return output_length;
      // Reading past the end of the output gives zeros, not an error.
      if (reg != port::data || output.empty()) return 0;
      uint8_t b = output.front();
      output.pop_front();
      return b;
    };
  }

  // The announced length is separate from the bytes, so that the two can disagree in a test.
  void answer(uint16_t s, const bytes& out, uint16_t length) {
    status = s;
    output.assign(out.begin(), out.end());
    output_length = length;
  }
  void run(uint16_t command) {
    commands.push_back(command);
    // Taken and cleared before the command is acted on, so that a following command without input
    // does not see these bytes again.
    bytes in = input;
    input.clear();
    switch (command) {
      case 1: answer(version_status, {uint8_t(version & 0xff), uint8_t(version >> 8)}, 2); break;
      case 2: answer(ok, mac, 6); break;
      case 4:
        transmitted.push_back(in);
        answer(transmit_status, {}, 0);
        break;
      // Takes the front frame without a check for an empty queue: the driver has to get a non-zero
      // count from command 6 first.
      case 5: {
        bytes frame = rx_frames.front();
        rx_frames.pop_front();
        answer(ok, frame, rx_reported_length ? rx_reported_length : uint16_t(frame.size()));
        break;
      }
      case 6: {
        // The count goes out low byte first and removes nothing: three waiting frames answer 03
        // 00.
        uint16_t n = static_cast<uint16_t>(rx_frames.size());
        answer(ok, {uint8_t(n & 0xff), uint8_t(n >> 8)}, 2);
        break;
      }
      case 7:
        // 0xff records a mask command that came without its data byte, which no test expects and
        // which differs from both 0 and 1.
        irq_masks.push_back(in.empty() ? 0xff : in[0]);
        answer(ok, {}, 0);
        break;
      // Command 3, the reset, ends here: it succeeds without output, and the tests find it in the
      // command record.
      default: answer(ok, {}, 0); break;
    }
  }
  size_t count(uint16_t command) const { return std::count(commands.begin(), commands.end(), command); }
};

class Pnic : public own_function::OwnFunctionTest {
 protected:
  Pnic() : OwnFunctionTest(vesk::pnic_probe, vesk::pnic_remove) {}
  void SetUp() override {
    OwnFunctionTest::SetUp();
    function(location, 0xfefe, 0xefef, io_base);
  }

  static constexpr uint16_t location = vesk::pci_location(0, 5, 0);
  vesk::test::console_install consoles;
  pnic_model model;
};

TEST_F(Pnic, ProbeChecksTheInstallationAndTheApiVersion) {
  struct row {
    const char* name;
    uint16_t version;
    uint16_t status;
    int expected;
    std::string console;
  };
  const row rows[] = {
      {"version 1.1 is quiet", 0x0101, ok, 0, ""},
      {"version 1.0 warns twice and still registers", 0x0100, ok, 0,
       "Warning: API version mismatch! (NIC's is 1.0, ours is 1.1)\r\n"
       "** You may need to update your copy of Bochs **\r\n"},
      {"version 1.2 warns once", 0x0102, ok, 0, "Warning: API version mismatch! (NIC's is 1.2, ours is 1.1)\r\n"},
      {"a failed installation check", 0x0101, 0x0bad, vesk::error_code(vesk::errnum::eio, vesk::errfile_pnic, 1),
       "PNIC command 0x1 (len 0x0) failed with status 0xbad\r\n"
       "PNIC failed installation check, code 0xbad\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Begun before the probe and checked after both outcomes, so a failed probe has to give its
    // memory back just as an unbind does.
    vesk::test::heap_census census;
    model.version = r.version;
    model.version_status = r.status;
    // The rows share one model; without this the count of command 2 below would include earlier
    // rows.
    model.commands.clear();
    EXPECT_EQ(probe_function(), r.expected);
    EXPECT_EQ(vesk::test::console().take_output(), r.console);
    if (r.expected == 0) {
      ASSERT_NE(dev(), nullptr);
      EXPECT_EQ(bytes(dev()->hw_address, dev()->hw_address + 6), model.mac);
      EXPECT_TRUE(vesk::ndev_link_ok(dev()));
      unbind();
    } else {
      EXPECT_EQ(dev(), nullptr);
      // Command 2 fetches the address. A failed installation check has to end the probe before
      // that.
      EXPECT_EQ(model.count(2), 0u);
    }
    EXPECT_TRUE(census.back());
  }
}

TEST_F(Pnic, CommandLengthMessages) {
  vesk::pnic_nic nic{vesk::port_region(io_base)};
  // A version answer of 3 bytes where 2 were expected: both messages, and
  // only the 2 bytes of room are read.
  model.version = 0x0101;
  // Replaces the model's write handler, so run() is bypassed and each command gets the same 3-byte
  // answer. Reads still go through the model's own handler.
  model.regs.on_write = [this](uint32_t reg, uint32_t, uint64_t value) {
    if (reg == port::command) {
      model.commands.push_back(static_cast<uint16_t>(value));
      model.answer(ok, {1, 2, 3}, 3);
    }
  };
  uint8_t out[2] = {};
  EXPECT_EQ(vesk::pnic_command(&nic, 1, nullptr, 0, out, 2, nullptr), ok);
  EXPECT_EQ(vesk::test::console().take_output(),
            "pnic_command 0x1: wrong data length returned (expected 2, got 3)\r\n"
            "pnic_command 0x1: output buffer too small (have 2, need 3)\r\n");
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  // Three bytes were offered and two read, so one is left: the driver stops at its room, not at
  // the announced length.
  EXPECT_EQ(model.output.size(), 1u);
}

TEST_F(Pnic, TransmitPadsToSixtyAndCompletesWithTheCommandsOutcome) {
  ASSERT_EQ(probe_function(), 0);
  open(dev());
  bytes frame(42);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(send(frame), 0);
  ASSERT_EQ(model.transmitted.size(), 1u);
  bytes expected = frame;
  expected.resize(60, 0);
  EXPECT_EQ(model.transmitted[0], expected);
  // The padding is part of the announced length: 60, not 42.
  EXPECT_EQ(model.regs.writes_to(port::length).back(), 60u);
  EXPECT_EQ(dev()->tx_stats.good, 1u);
  // The command is finished when the port write returns, so the frame completes within the send
  // and no poll is needed.
  EXPECT_TRUE(dev()->tx_queue.empty());

  // A refused transmit says so and counts as an I/O error, not a success.
  model.transmit_status = 0x4552;
  // The send itself still returns 0; the refusal shows only in the statistics and on the console.
  // At 100 bytes (0x64) the frame needs no padding.
  ASSERT_EQ(send(bytes(100, 7)), 0);
  EXPECT_EQ(vesk::test::console().take_output(), "PNIC command 0x4 (len 0x64) failed with status 0x4552\r\n");
  EXPECT_EQ(dev()->tx_stats.good, 1u);
  EXPECT_EQ(dev()->tx_stats.bad, 1u);
  EXPECT_TRUE(vesk::error_is(dev()->tx_stats.errors[0].code, vesk::errnum::eio));
  EXPECT_TRUE(dev()->tx_queue.empty());
}

// The driver asks for the count before each frame and stops at zero: the answers are 3, 2, 1, 0,
// which makes four of command 6 and three of command 5.
TEST_F(Pnic, OnePollTakesTheWholeQueue) {
  ASSERT_EQ(probe_function(), 0);
  open(dev());
  model.rx_frames = {bytes(60, 1), bytes(1514, 2), bytes(100, 3)};
  vesk::ndev_service(dev());
  std::vector<bytes> got = received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], bytes(60, 1));
  EXPECT_EQ(got[1], bytes(1514, 2));
  EXPECT_EQ(got[2], bytes(100, 3));
  EXPECT_EQ(model.count(5), 3u);
  EXPECT_EQ(model.count(6), 4u);  // the last answer is 0
}

TEST_F(Pnic, AFrameLongerThanTheBufferIsAReceiveError) {
  ASSERT_EQ(probe_function(), 0);
  open(dev());
  model.rx_frames = {bytes(1600, 9)};
  model.rx_reported_length = 1600;
  vesk::ndev_service(dev());
  EXPECT_FALSE(vesk::ndev_take_received(dev()));
  EXPECT_EQ(dev()->rx_stats.bad, 1u);
  EXPECT_TRUE(vesk::error_is(dev()->rx_stats.errors[0].code, vesk::errnum::emsgsize));
  EXPECT_EQ(vesk::test::console().take_output(), "pnic_command 0x5: output buffer too small (have 1514, need 1600)\r\n");
  // The next frame arrives normally.
  model.rx_reported_length = 0;
  // The 86 bytes of the long frame beyond the buffer (1600 - 1514) cannot turn up in this one,
  // since each answer replaces the model's output.
  model.rx_frames = {bytes(64, 4)};
  vesk::ndev_service(dev());
  vesk::iochunk_handle c = vesk::ndev_take_received(dev());
  ASSERT_TRUE(c);
  EXPECT_EQ(vesk::iochunk_len(c.get()), 64u);
}

TEST_F(Pnic, IrqMasksAndRemoveResets) {
  vesk::test::heap_census census;
  ASSERT_EQ(probe_function(), 0);
  open(dev());
  vesk::ndev_set_irq(dev(), 1);
  vesk::ndev_set_irq(dev(), 0);
  // The exact list also shows that opening the device sent no mask command of its own.
  EXPECT_EQ(model.irq_masks, (std::vector<uint8_t>{1, 0}));
  close();
  // Closing leaves the NIC without a reset; that comes only with the remove, as the last command
  // sent.
  EXPECT_EQ(model.count(3), 0u);
  unbind();
  EXPECT_EQ(model.commands.back(), 3);
  EXPECT_TRUE(census.back());
}

}  // namespace
