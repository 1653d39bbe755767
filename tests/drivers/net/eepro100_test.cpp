// The 8255x driver on a modelled adapter: the I/O control block with a
// command unit that runs the blocks it is given, a receive unit that
// fills descriptors, a bit-level three-wire EEPROM and an MDI PHY.
#include "drivers/net/eepro100.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "eeprom_wires.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"

namespace {

using namespace vesk::test;
using net_test::positive;
using vesk::network_device;

// Runs the driver against a software adapter and checks both sides of the exchange. Register
// accesses in the I/O window reach the model's read and write hooks, which move the two units
// between states, walk command blocks and receive descriptors in DMA memory, and latch interrupt
// indications. Tests then compare the model's records with the device's statistics. A test calls
// make before it probes or opens, and teardown reports protocol errors the model counted along the
// way. Table-driven tests rebuild the whole bench for each row, so no state carries over.
constexpr uint16_t io_base = 0xe000;
int code(vesk::errnum e, uint32_t detail = 0) { return vesk::error_code(e, vesk::errfile_eepro100, detail); }

// Commands run to completion inside the register write that issues them, so a block's status is
// already in memory when the driver's write returns. The switches configure_never and hold_tx are
// how a test makes work appear unfinished.
struct eepro_model {
  enum class cu_state { idle, suspended, active };
  // The control block.
  static constexpr uint32_t scb_status = 0x00, scb_command = 0x02, scb_mask = 0x03, scb_pointer = 0x04;
  static constexpr uint32_t port = 0x08, eeprom_control = 0x0e, mdi_control = 0x10;
  // Port functions.
  static constexpr uint32_t port_software_reset = 0, port_selective_reset = 2;
  // Interrupt mask byte: bit 0 masks every source, bit 1 raises a software
  // interrupt; status bits 8-15 are the indications.
  static constexpr uint8_t mask_all = 0x01, mask_software_irq = 0x02;
  static constexpr uint16_t cx = 0x8000, fr = 0x4000, swi = 0x0400;
  // Command and RU-start pointers count from these bases; what they hold
  // before a load-base command is not defined.
  static constexpr uint32_t undefined_base = 0x5a5a0000;

  // The hooks capture this, so a model must stay at the address where it was built; the fixture
  // keeps it behind a unique_ptr. The window is built from io, which is declared before it and so
  // already exists.
  explicit eepro_model(eeprom_test::eeprom_wires rom) : eeprom(std::move(rom)), window(io, io_base, 0x40) {
    io.on_read = [this](uint32_t reg, uint32_t bytes) -> std::optional<uint64_t> {
      // The indications sit in bits 8-15, the command unit's state in bits 6-7 and the receive
      // unit's from bit 2. With a ready receive unit (4) and a suspended command unit (1) the low
      // byte is 0x10 | 0x40 = 0x50.
      if (reg == scb_status)
        return irq_bits | ru << 2 | uint32_t(cu == cu_state::idle ? 0 : cu == cu_state::suspended ? 1 : 2) << 6;
      // A wider read also covers the mask byte at 0x03, which therefore appears shifted up by 8.
      if (reg == scb_command) return bytes == 1 ? 0 : uint64_t{mask} << 8;  // every command accepted at once
      // Bit 3 is the EEPROM's answer and comes live from the wire model; the other bits read back
      // as last written.
      if (reg == eeprom_control) return (io.regs[eeprom_control] & ~uint64_t{8}) | (eeprom.data_in() ? 8 : 0);
      return std::nullopt;
    };
    io.on_write = [this](uint32_t reg, uint32_t bytes, uint64_t v) {
      // Indications are cleared by writing ones: 0x4000 acknowledges a received frame and leaves a
      // pending cx in place.
      if (reg == scb_status) irq_bits &= ~(v & 0xff00);
      if (reg == scb_command) {
        // A 16-bit write at the command offset carries the mask in its high byte, and the mask
        // takes effect before the command in the low byte runs.
        if (bytes >= 2) set_mask(static_cast<uint8_t>(v >> 8));
        // A zero command byte is not recorded, so a write that only changes the mask does not
        // disturb the command counts.
        if (static_cast<uint8_t>(v)) command(static_cast<uint8_t>(v));
      }
      if (reg == scb_mask && bytes == 1) set_mask(static_cast<uint8_t>(v));
      if (reg == port && bytes == 4) port_function(static_cast<uint32_t>(v) & 0xf);
      // One write may change several lines; the wire model applies select and data before the
      // clock, so a bit written together with its clock edge is seen correctly.
      if (reg == eeprom_control) eeprom.lines(v & 2, v & 1, v & 4);
      if (reg == mdi_control) mdi(static_cast<uint32_t>(v));
    };
  }

  void set_mask(uint8_t m) {
    mask = m;
    // The software indication is latched even while everything is masked, and it stays until it is
    // acknowledged through the status register.
    if (m & mask_software_irq) irq_bits |= swi;
  }
  // The interrupt line: an unmasked indication while not all are masked.
  bool irq_line() const { return !(mask & mask_all) && ((irq_bits >> 8) & 0xf4 & ~mask); }

  // As the firmware may have left it: both units running, bases loaded.
  void left_running() {
    ru = 4;
    cu = cu_state::suspended;
    // Neither port function touches these bases. A driver that started a unit without loading its
    // own base would have its pointers land 0x100000 too high.
    ru_base = cu_base = 0x100000;
  }
  void port_function(uint32_t f) {
    // A selective reset only stops the units; mask, indications and configuration survive it,
    // unlike the software reset below.
    if (f == port_selective_reset) {
      cu = cu_state::idle;
      ru = 0;
    } else if (f == port_software_reset) {
      // Units still moving data must be stopped by a selective reset first.
      if (cu != cu_state::idle || ru != 0) reset_while_active = true;
      // The states are overwritten only after the check above has looked at them. The flag it sets
      // is never cleared, so teardown still sees an early violation.
      cu = cu_state::idle;
      ru = 0;
      irq_bits = 0;
      mask = mask_all;
      configured = false;
      software_resets++;
    }
  }

  // One byte addresses both units: the low three bits go to the receive unit and the high nibble
  // to the command unit. So 0x01 starts reception, 0x10 starts the command unit and 0x20 resumes
  // it.
  void command(uint8_t c) {
    // The pointer is whatever the register holds when the command arrives, so the driver has to
    // write it before the command.
    uint32_t pointer = static_cast<uint32_t>(io.regs[scb_pointer]);
    commands.push_back(c);
    switch (c & 7) {
      case 0: break;
      case 1:
        ru_at = ru_base + pointer;
        ru = 4;  // ready
        break;
      // A load-base command takes the pointer as it stands; the start commands add it to the base
      // loaded here.
      case 6: ru_base = pointer; break;
      case 4: ru = 0; break;
      default: bad_commands++;
    }
    switch (c >> 4) {
      case 0: break;
      case 1: run_cu(cu_base + pointer); break;
      case 2:
        // Resume has an effect only on a suspended unit. It reads the halted block again and
        // follows its link only if the suspend bit 0x4000 has been cleared meanwhile, so the
        // driver must link the new block and clear that bit before resuming.
        if (cu == cu_state::suspended) {
          uint8_t* b = dma_at(cu_at, 8);
          if (!(vesk::load_le16(b + 2) & 0x4000)) run_cu(cu_base + vesk::load_le32(b + 4));
        }
        break;
      case 4: dump_at = pointer; break;
      case 6: cu_base = pointer; break;
      default: bad_commands++;
    }
  }
  // A transmit block's frame: in flexible mode the bytes in the block and
  // then those of its buffer descriptors (address, size), else the bytes in
  // the block.
  bytes transmitted(uint8_t* t, uint16_t command) {
    // The low 14 bits count the bytes held in the block and the top byte counts buffer
    // descriptors: 0x01000000 means no bytes in the block and one descriptor.
    uint32_t word = vesk::load_le32(t + 0x0c);
    uint32_t in_block = word & 0x3fff;
    // The bytes follow the 16-byte block header. The host pointer is passed on as a DMA address,
    // which relies on the two being equal on this bench.
    uint8_t* data = dma_at(reinterpret_cast<uintptr_t>(t) + 0x10, in_block);
    bytes frame(data, data + in_block);
    if (command & 8) {
      uint32_t array = vesk::load_le32(t + 0x08);
      for (uint32_t i = 0; i < (word >> 24); i++) {
        uint8_t* tbd = dma_at(array + 8 * i, 8);
        // An unreachable descriptor or buffer yields an empty frame, which run_cu keeps off the
        // wire, so the test sees a frame missing.
        if (!tbd) return {};
        uint32_t length = vesk::load_le32(tbd + 4) & 0x7fff;
        uint8_t* f = dma_at(vesk::load_le32(tbd), length);
        if (!f) return {};
        frame.insert(frame.end(), f, f + length);
      }
    }
    return frame;
  }
  // Runs blocks along their links until one asks to suspend or ends the list. If a block cannot be
  // reached, or a configuration is told never to complete, it returns with the unit still active.
  void run_cu(uint32_t at) {
    cu = cu_state::active;
    for (;;) {
      uint8_t* b = dma_at(at, 8);
      if (!b) return;
      cu_at = at;
      uint16_t command = vesk::load_le16(b + 2);
      // Complete (0x8000) and OK (0x2000) unless a case below replaces it.
      uint16_t status = 0xa000;
      switch (command & 7) {
        case 1: std::memcpy(setup_address, dma_at(at + 8, 6), 6); break;
        case 2: {
          // Returning here skips the status write and the indication, so the driver's wait for
          // this block has to run into its time limit.
          if (configure_never) return;
          // The first byte counts the configuration bytes.
          uint8_t* c = dma_at(at + 8, 1);
          // The count includes the counting byte itself: a first byte of 0x16 gives 22 bytes, the
          // length of the configuration the open test expects.
          uint32_t n = c ? c[0] & 0x3f : 0;
          if (uint8_t* all = dma_at(at + 8, n)) configuration.assign(all, all + n);
          configured = true;
          break;
        }
        case 4: {
          bytes f = transmitted(dma_at(at, 16), command);
          if (!f.empty()) wire.add(f.data(), f.size());
          if (underrun_next) {
            status = 0x9000;
            underrun_next = false;
          }
          // The frame has already been captured on the wire; only the completion is withheld, so
          // the driver has to regard the block as still in use.
          if (hold_tx) status = 0;
          break;
        }
      }
      vesk::store_le16(b, status);
      irq_bits |= cx;
      // Suspend is tested before end of list, so a block carrying both bits leaves the unit
      // suspended, ready for a resume.
      if (command & 0x4000) {
        cu = cu_state::suspended;
        return;
      }
      if (command & 0x8000) {
        cu = cu_state::idle;
        return;
      }
      at = cu_base + vesk::load_le32(b + 4);
    }
  }
  // A frame into the descriptor the receive unit is at; false when it
  // has none.
  bool receive(const bytes& f, uint16_t count = 0xffff, uint16_t status = 0xa000) {
    // Only a ready unit (4) takes frames. A stopped, suspended or exhausted one drops the frame,
    // and the tests use the false result to tell.
    if (ru != 4) return false;
    uint8_t* d = dma_at(ru_at, 16);
    if (!d) return false;
    // Simplified mode: no buffer descriptor (all ones), the data in the
    // descriptor's own buffer of the size at 0x0e (bits 14-15 reserved).
    uint16_t size = vesk::load_le16(d + 0x0e);
    if (vesk::load_le32(d + 0x08) != 0xffffffff || (size & 0xc000)) {
      bad_descriptors++;
      return false;
    }
    // An oversized frame is not copied, and its status replaces the one the caller asked for; the
    // count is still written below.
    if (f.size() > size) {
      status = 0x8000 | 0x0800;  // complete, not OK
    } else {
      std::memcpy(dma_at(ru_at + 16, f.size()), f.data(), f.size());
    }
    // A count of 0xffff stands for the frame's own length. The top two bits are set as flags
    // beside it, so 60 bytes are stored as 0xc03c.
    vesk::store_le16(d + 0x0c, (count == 0xffff ? uint16_t(f.size()) : count) | 0xc000);
    vesk::store_le16(d, status);
    irq_bits |= fr;
    // The end-of-list bit is looked at after the descriptor has been filled, so the last
    // descriptor still delivers its frame and the next one is refused.
    if (vesk::load_le16(d + 2) & 0x8000)
      ru = 2;  // no resources
    else
      ru_at = ru_base + vesk::load_le32(d + 4);
    return true;
  }
  void mdi(uint32_t v) {
    // The register number is in bits 16-20 and the operation in bits 26-27, 2 for a read and 1 for
    // a write. Bit 28 is set at once, so the driver's first look finds the access finished. A
    // register no test has set reads 0.
    uint32_t r = (v >> 16) & 0x1f, op = (v >> 26) & 3;
    if (op == 2) io.regs[0x10] = (1u << 28) | phy[r];
    if (op == 1) {
      phy[r] = v & 0xffff;
      phy_writes.push_back({r, uint16_t(v)});
      io.regs[0x10] = (1u << 28) | (v & 0xffff);
    }
  }

  eeprom_test::eeprom_wires eeprom;
  reg_device io;
  port_window window;
  std::vector<uint8_t> commands;
  uint64_t irq_bits = 0;
  // Values used here: 0 idle, 1 suspended, 2 no resources, 4 ready.
  uint32_t ru = 0;
  // Full addresses, with the unit's base already added where one applies.
  uint32_t ru_at = 0, cu_at = 0, dump_at = 0;
  uint32_t ru_base = undefined_base, cu_base = undefined_base;
  uint8_t mask = 0;
  bool reset_while_active = false;
  uint32_t bad_commands = 0, bad_descriptors = 0, software_resets = 0;
  bytes configuration;
  cu_state cu = cu_state::idle;
  uint8_t setup_address[6] = {};
  bool configured = false, configure_never = false, underrun_next = false, hold_tx = false;
  std::map<uint32_t, uint16_t> phy;
  std::vector<std::pair<uint32_t, uint16_t>> phy_writes;
  wire_capture wire;
};

class Eepro100 : public DriverTest32 {
 protected:
  void TearDown() override {
    // The model outlives the base teardown, so register traffic caused there is still modelled and
    // counted before the checks. Table-driven tests also come through here before their first
    // make, when there is no model yet.
    DriverTest32::TearDown();
    if (model_) {
      EXPECT_EQ(model_->bad_commands, 0u) << "reserved command codes";
      EXPECT_EQ(model_->bad_descriptors, 0u) << "receive descriptors with reserved fields set";
      EXPECT_FALSE(model_->reset_while_active) << "a software reset while the units moved data";
    }
    model_.reset();
  }
  // An adapter whose EEPROM has the address bits, words 0-2 and word 6,
  // its registers in 64 bytes of I/O space behind BAR 1.
  void make(uint32_t address_len = 6, std::array<uint16_t, 3> address = {0x1b00, 0x3c21, 0x5e4d},
            uint16_t phy_config = 0x0101, uint16_t device = 0x1229) {
    bench(vesk::pci_location(0, 8, 0), 0x8086, device, 0x20000);
    // Bit 0 marks the BAR as I/O space, and the offset of 4 selects BAR 1.
    pci_->config().set32(vesk::pci_reg_bar0 + 4, io_base | 1);
    pci_->config().bar_size[1] = 0x40;
    std::vector<uint16_t> words = {address[0], address[1], address[2], 0, 0, 0, phy_config};
    model_ = std::make_unique<eepro_model>(eeprom_test::eeprom_wires(address_len, words));
    // Each adapter starts out running, so every test that probes also checks that the units are
    // stopped before a software reset.
    model_->left_running();
  }
  // Matches whole command bytes, and the starting index lets a test leave out what open has
  // already issued.
  size_t count_command(uint8_t c, size_t from = 0) const {
    size_t n = 0;
    for (size_t i = from; i < model_->commands.size(); i++) n += model_->commands[i] == c;
    return n;
  }

  std::unique_ptr<eepro_model> model_;
};

TEST_F(Eepro100, TheAddressComesFromTheEepromOfEitherSize) {
  struct row {
    const char* name;
    uint32_t address_len;
    std::array<uint16_t, 3> words;
    bool random;
  };
  const row rows[] = {
      {"6 address bits (64 words)", 6, {0x1b00, 0x3c21, 0x5e4d}, false},
      {"8 address bits (256 words)", 8, {0x1b00, 0x3c21, 0x5e4d}, false},
      {"a group address becomes a local one", 6, {0x0001, 0x0203, 0x0405}, true},
      {"an empty address becomes a local one", 8, {0, 0, 0}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make(r.address_len, r.words);
    ASSERT_EQ(pci_->probe(), 0);
    const uint8_t* a = dev()->hw_address;
    if (r.random) {
      // Bit 0 clear means unicast and bit 1 set means locally administered, hence 2 under the mask
      // 3. The other bits are not checked.
      EXPECT_EQ(a[0] & 3, 2) << "locally administered unicast";
    } else {
      // Each EEPROM word holds its first address byte in the low half: 0x1b00 gives 00 1b and
      // 0x3c21 gives 21 3c.
      const uint8_t expected[6] = {0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e};
      EXPECT_EQ(0, std::memcmp(a, expected, 6));
    }
    EXPECT_TRUE(vesk::ndev_link_ok(dev()));
  }
}

TEST_F(Eepro100, ProbeStopsAnAdapterLeftRunningAndCloseStopsItAgain) {
  make();
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(model_->ru, 0u);
  EXPECT_EQ(model_->cu, eepro_model::cu_state::idle);
  EXPECT_GE(model_->software_resets, 1u);
  EXPECT_FALSE(model_->irq_line());
  open(dev());
  EXPECT_EQ(model_->ru, 4u);
  close();
  EXPECT_EQ(model_->ru, 0u);
  EXPECT_FALSE(model_->receive(test_frame(1)));
}

TEST_F(Eepro100, InterruptsAreUnmaskedAndMaskedAgain) {
  make();
  open();
  poll();  // acknowledges the set-up blocks' completion
  vesk::ndev_set_irq(dev(), 1);
  // Nothing is pending after the poll, so unmasking alone must not raise the line.
  EXPECT_FALSE(model_->irq_line());
  ASSERT_TRUE(model_->receive(test_frame(1)));
  EXPECT_TRUE(model_->irq_line()) << "frame received";
  vesk::ndev_set_irq(dev(), 0);
  // The frame is still unacknowledged here; it is the mask that lowers the line, and the poll
  // below must find the frame all the same.
  EXPECT_FALSE(model_->irq_line());
  poll();
  EXPECT_EQ(dev()->rx_stats.good, 1u);
  // Unmasked again, with the receive unit still running.
  vesk::ndev_set_irq(dev(), 1);
  EXPECT_FALSE(model_->irq_line());
  ASSERT_TRUE(model_->receive(test_frame(2)));
  EXPECT_TRUE(model_->irq_line());
}

TEST_F(Eepro100, ProbeWithoutAnIoBarIsRefused) {
  make();
  pci_->config().set32(vesk::pci_reg_bar0 + 4, 0);
  EXPECT_EQ(positive(pci_->probe()), 0x1c384082u);
}

TEST_F(Eepro100, OpenSetsUpTheAddressAndConfigurationAndStartsReceiving) {
  make();
  open();
  EXPECT_TRUE(model_->configured);
  const bytes configuration = {0x16, 0x88, 0x00, 0x00, 0x00, 0x80, 0x32, 0x03, 0x01, 0x00, 0x2e,
                               0x00, 0x60, 0x00, 0xf2, 0x48, 0x00, 0x40, 0xf2, 0x80, 0x3f, 0x0d};
  EXPECT_EQ(model_->configuration, configuration);
  EXPECT_EQ(0, std::memcmp(model_->setup_address, dev()->link_address, 6));
  EXPECT_EQ(model_->ru, 4u);
  EXPECT_EQ(count_command(0x01), 1u);
}

TEST_F(Eepro100, TheFirstTransmitStartsTheCommandUnitLaterOnesResumeAnIdleOneRestarts) {
  make();
  open();
  // Commands issued during open lie before this index and stay out of the counts.
  size_t from = model_->commands.size();
  ASSERT_EQ(send(dev(), test_frame(1)), 0);
  EXPECT_EQ(count_command(0x10, from), 1u);
  ASSERT_EQ(send(dev(), test_frame(2)), 0);
  EXPECT_EQ(count_command(0x20, from), 1u);
  EXPECT_EQ(count_command(0x10, from), 1u);
  poll();
  // The unit went idle (the receive unit suspended meanwhile): the next
  // block is started, not resumed.
  model_->cu = eepro_model::cu_state::idle;
  // With the command unit idle, the low status byte now reads 0x04 rather than 0, so a driver that
  // tested the whole byte instead of bits 6-7 would miss the idle state.
  model_->ru = 1;
  ASSERT_EQ(send(dev(), test_frame(3)), 0);
  EXPECT_EQ(count_command(0x10, from), 2u);
  EXPECT_EQ(count_command(0x20, from), 1u);
  ASSERT_EQ(model_->wire.frames.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(model_->wire.frames[i].bytes, test_frame(uint8_t(i + 1)));
}

TEST_F(Eepro100, FourUnreapedFillTheRingAndAnUnderrunIsAnError) {
  make();
  open();
  model_->hold_tx = true;
  for (int i = 0; i < 4; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
  // Four blocks are in use and none has completed, so the fifth frame is refused.
  EXPECT_EQ(positive(send(dev(), test_frame(0xee))), 0x2a384089u);
  // The adapter completes them, the second with an underrun.
  model_->hold_tx = false;
  // The walk starts at the block the unit ran last and follows the links. Whichever block comes
  // second gets the underrun; the totals checked below do not depend on which frame that was.
  uint32_t at = model_->cu_at;
  for (int i = 0; i < 4; i++) {
    uint8_t* b = dma_at(at, 8);
    vesk::store_le16(b, i == 1 ? 0x9000 : 0xa000);
    // The link is used directly as an address, which holds as long as the command unit's base is
    // 0.
    at = vesk::load_le32(b + 4);
  }
  // Writing statuses straight into memory raises no indication, so the completion bit is set by
  // hand.
  model_->irq_bits |= 0x8000;
  poll();
  EXPECT_EQ(dev()->tx_stats.good, 3u);
  EXPECT_EQ(error_count(dev()->tx_stats, 0x1c384082u), 1u);
  EXPECT_EQ(send(dev(), test_frame(0x42)), 0);
}

TEST_F(Eepro100, TheReceiveUnitRestartsAfterRunningOutOfDescriptors) {
  make();
  open();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(model_->receive(test_frame(uint8_t(i + 1)))) << i;
  EXPECT_EQ(model_->ru, 2u) << "no resources";
  EXPECT_FALSE(model_->receive(test_frame(9)));
  // Taken after open's own start command, so an increase can only come from the poll.
  size_t starts = count_command(0x01);
  poll();
  EXPECT_EQ(dev()->rx_stats.good, 4u);
  EXPECT_GT(count_command(0x01), starts);
  EXPECT_EQ(model_->ru, 4u);
  ASSERT_TRUE(model_->receive(test_frame(5)));
  poll();
  EXPECT_EQ(dev()->rx_stats.good, 5u);
}

// The whole heap, held in blocks; a reclaimer that refuses the first
// shortage after it is armed and gives back one buffer-sized block at the
// second.
struct heap_hog {
  std::vector<std::pair<void*, size_t>> blocks, buffer_blocks;
  int shortages = -1;  // -1: not armed
  // Buffer-sized blocks are taken first and 32-byte ones then use up the remains. A 2048-byte
  // block given back later is therefore the one place a receive buffer can come from.
  void fill() {
    while (void* b = vesk::heap_alloc_aligned(2048, 2048, 0)) buffer_blocks.push_back({b, 2048});
    while (void* b = vesk::heap_alloc_aligned(32, 32, 0)) blocks.push_back({b, 32});
  }
  void release() {
    for (auto [b, size] : blocks) vesk::heap_free_sized(b, size);
    for (auto [b, size] : buffer_blocks) vesk::heap_free_sized(b, size);
    blocks.clear();
    buffer_blocks.clear();
  }
};
// The reclaimer is a plain function without a context argument, so it finds its hog through this
// pointer, which the test clears before the hog goes out of scope.
heap_hog* hog;
size_t hog_reclaim() {
  if (!hog || hog->shortages < 0 || hog->buffer_blocks.empty()) return 0;
  // The count goes 0, 1, 2: the first shortage is refused, the second finds 1 and gives a block
  // back, and later ones are refused again.
  if (hog->shortages++ != 1) return 0;
  auto [b, size] = hog->buffer_blocks.back();
  // The block leaves the list before it is freed, so release does not free it a second time.
  hog->buffer_blocks.pop_back();
  vesk::heap_free_sized(b, size);
  return 1;
}

TEST_F(Eepro100, AReceiveBufferThatCannotBeHadLeavesItsSlotEmptyAndTheRingWorking) {
  make();
  open();
  std::vector<bytes> delivered;
  auto take = [&] {
    for (bytes& f : received()) delivered.push_back(std::move(f));
  };
  ASSERT_TRUE(model_->receive(test_frame(1)));
  ASSERT_TRUE(model_->receive(test_frame(2)));
  {
    heap_hog h;
    hog = &h;
    static constexpr vesk::heap_reclaimer reclaimers[] = {hog_reclaim};
    vesk::table_override<vesk::heap_reclaimer> installed{vesk::heap_reclaimers, reclaimers};
    h.fill();
    // Armed only after the fill, whose own failing allocations would otherwise use up the two
    // counted shortages.
    h.shortages = 0;
    // Slots 0 and 1 are handed up: slot 0 gets no buffer, slot 1 one.
    poll();
    // Exactly one shortage for each of the two slots: a retry within the same poll would show up
    // as a higher count.
    EXPECT_EQ(h.shortages, 2);
    take();
    // The receive unit goes on through slots 2 and 3 and stops at the end
    // of the list: slot 3 was not linked to the empty slot, nor the empty
    // one to slot 1.
    ASSERT_TRUE(model_->receive(test_frame(3)));
    ASSERT_TRUE(model_->receive(test_frame(4)));
    EXPECT_EQ(model_->ru, 2u) << "no resources";
    EXPECT_FALSE(model_->receive(test_frame(0xee)));
    h.shortages = -1;
    h.release();
    hog = nullptr;
  }
  // With memory back, every slot is refilled and the unit restarted; the
  // frames go on arriving, in order.
  poll();
  take();
  EXPECT_EQ(model_->ru, 4u);
  for (uint8_t f = 5; f <= 12; f++) {
    // A refused frame means the descriptors are used up. One poll must then refill the ring, so
    // the second attempt is asserted.
    if (!model_->receive(test_frame(f))) {
      poll();
      take();
      ASSERT_TRUE(model_->receive(test_frame(f))) << int(f);
    }
  }
  poll();
  take();
  // Four frames from the shortage and eight after it; the comparison below also proves their
  // order.
  ASSERT_EQ(delivered.size(), 12u);
  for (uint8_t f = 1; f <= 12; f++) EXPECT_EQ(delivered[f - 1], test_frame(f)) << int(f);
  EXPECT_EQ(dev()->rx_stats.bad, 0u);
}

TEST_F(Eepro100, AFrameIsGoodExactlyWhenItsStatusSaysOkAndNoError) {
  struct row {
    uint16_t status;
    bool good;
  };
  // Good needs 0x2000 set and none of the error bits. 0xa002 and 0xa400 carry bits that are not
  // errors, while 0x8000 is complete but lacks the OK bit.
  const row rows[] = {
      {0xa000, true},  {0xa002, true},  {0xa400, true},  {0xa001, false}, {0xa010, false},
      {0xa100, false}, {0xa200, false}, {0xa800, false}, {0x8000, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.status);
    TearDown();
    SetUp();
    make();
    open();
    ASSERT_TRUE(model_->receive(test_frame(7), 0xffff, r.status));
    poll();
    EXPECT_EQ(dev()->rx_stats.good, r.good ? 1u : 0u);
    EXPECT_EQ(error_count(dev()->rx_stats, 0x1c384082u), r.good ? 0u : 1u);
  }
}

TEST_F(Eepro100, AFullSizeFrameArrivesWhole) {
  make();
  open();
  // 1514 bytes are a 1500-byte payload with its 14-byte Ethernet header.
  ASSERT_TRUE(model_->receive(test_frame(0x3c, 1514)));
  poll();
  vesk::iochunk_handle c = vesk::ndev_take_received(dev());
  ASSERT_TRUE(c);
  EXPECT_EQ(bytes(c->data, c->data + vesk::iochunk_len(c.get())), test_frame(0x3c, 1514));
}

TEST_F(Eepro100, ReceivedCountsAreChecked) {
  struct row {
    const char* name;
    uint16_t count;
    bool good;
    uint32_t error;
  };
  // 0x3000 is 12288 bytes, far beyond the buffer, yet it fits the 14-bit count field and so does
  // not run into the flag bits above it.
  const row rows[] = {
      {"the count is the frame", 60, true, 0},
      {"a count beyond the buffer is an error", 0x3000, false, uint32_t(positive(code(vesk::errnum::eio, 1)))},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make();
    open();
    ASSERT_TRUE(model_->receive(test_frame(7), r.count));
    poll();
    EXPECT_EQ(dev()->rx_stats.good, r.good ? 1u : 0u);
    if (r.error) EXPECT_EQ(error_count(dev()->rx_stats, r.error), 1u);
    // The slot was refilled and linked behind the others.
    ASSERT_TRUE(model_->receive(test_frame(8)));
    // With the first frame this makes five in a ring of four, so the last one lands in the slot
    // that was refilled.
    ASSERT_TRUE(model_->receive(test_frame(8)));
    ASSERT_TRUE(model_->receive(test_frame(8)));
    ASSERT_TRUE(model_->receive(test_frame(8)));
  }
}

TEST_F(Eepro100, SomePhysGetTheirFixAtEveryOpen) {
  struct row {
    const char* name;
    uint16_t phy_config;
    bool fixed;
  };
  // The type is the high byte of EEPROM word 6: 0x0401 is type 4 and 0x0a01 is type 10.
  const row rows[] = {
      {"type 4", 0x0401, true},
      {"type 10", 0x0a01, true},
      {"type 1 is left alone", 0x0101, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make(6, {0x1b00, 0x3c21, 0x5e4d}, r.phy_config);
    model_->phy[0x17] = 0x0100;
    open();
    close();
    open(dev());
    if (r.fixed) {
      // One write for each of the two opens, even though the register already holds the value at
      // the second.
      ASSERT_EQ(model_->phy_writes.size(), 2u);
      // The preset 0x0100 survives in 0x0522, so the driver must add 0x0422 to what it reads
      // instead of writing a fixed value.
      EXPECT_EQ(model_->phy_writes[0], (std::pair<uint32_t, uint16_t>{0x17, 0x0522}));
    } else {
      EXPECT_TRUE(model_->phy_writes.empty());
    }
  }
}

TEST_F(Eepro100, AConfigurationThatNeverCompletesFailsOpenWithEverythingFreed) {
  make();
  model_->configure_never = true;
  // Probe succeeds because the configuration block is first issued by open.
  ASSERT_EQ(pci_->probe(), 0);
  uint64_t start = now_ms();
  EXPECT_EQ(positive(vesk::ndev_open_device(dev())), positive(code(vesk::errnum::etimedout)));
  // The wait has to be real but bounded: at least 10 ms and less than 50 ms on the bench's clock.
  EXPECT_GE(now_ms() - start, 10u);
  EXPECT_LT(now_ms() - start, 50u);
}

TEST_F(Eepro100, ErrorCodesAndIds) {
  EXPECT_EQ(positive(code(vesk::errnum::enomem)), 0x31384089u);
  // The id table, row for row: vendor 0x8086, driver data 0.
  const struct {
    const char* name;
    uint16_t device;
  } expected[] = {
      {"id1029", 0x1029},        {"id1030", 0x1030},        {"82801cam", 0x1031},      {"eepro100-1032", 0x1032},
      {"eepro100-1033", 0x1033}, {"eepro100-1034", 0x1034}, {"eepro100-1035", 0x1035}, {"eepro100-1036", 0x1036},
      {"eepro100-1037", 0x1037}, {"id1038", 0x1038},        {"82562et", 0x1039},       {"id103a", 0x103a},
      {"82562etb", 0x103b},      {"eepro100-103c", 0x103c}, {"eepro100-103d", 0x103d}, {"eepro100-103e", 0x103e},
      {"prove", 0x1051},         {"82551qm", 0x1059},       {"82559er", 0x1209},       {"82865", 0x1227},
      {"82556", 0x1228},         {"eepro100", 0x1229},      {"82562em", 0x2449},       {"82562-1", 0x2459},
      {"82562-2", 0x245d},       {"82562ez", 0x1050},       {"82562-3", 0x1065},       {"eepro100-5200", 0x5200},
      {"eepro100-5201", 0x5201}, {"82562-3", 0x1092},       {"eepro100-27dc", 0x27dc}, {"82552", 0x10fe},
  };
  // Asserted before the loop, which indexes both tables by the same number.
  ASSERT_EQ(std::size(vesk::eepro100_ids), std::size(expected));
  for (size_t i = 0; i < std::size(expected); i++) {
    SCOPED_TRACE(expected[i].name);
    const vesk::pci_id_entry& id = vesk::eepro100_ids[i];
    EXPECT_STREQ(id.name, expected[i].name);
    EXPECT_EQ(id.vendor, 0x8086);
    EXPECT_EQ(id.device, expected[i].device);
    EXPECT_EQ(id.driver_data, 0u);
  }
}

}  // namespace
