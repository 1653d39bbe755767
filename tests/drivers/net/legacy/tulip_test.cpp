// The Tulip driver on a modelled controller (serial ROM, MII PHYs,
// descriptor engine), through the legacy NIC wrapper.
#include "drivers/net/legacy/tulip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "net/netdevice.h"
#include "support/driver_bench.h"
#include "support/fake_console.h"
#include "support/fake_pci_space.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "old_pci_bench.h"
#include "support/world.h"
#include "tulip_model.h"

namespace {

using namespace old_pci;
using vesk::test::tulip_model;
namespace tulip_hw = vesk::test::tulip_hw;

// Read as little-endian words this is 0x12005452 and 0x5634, the values the address-register test
// looks for. Its bytes sum to 322, neither 0 nor 0x5fa, so it avoids the special cases of
// StationAddressRules.
constexpr uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

struct ids {
  uint16_t vendor, device;
};
// The two chips differ in what the tests must set up: card() puts only the ds21143 to sleep, and
// only the ds21140 has a GPIO direction byte in its controller block, which moves the leaf count
// one byte further on.
constexpr ids ds21143 = {0x1011, 0x0019};
constexpr ids ds21140 = {0x1011, 0x0009};

// A ROM of the standard layout: an id block that differs at 16..23, the
// address at byte 20, the controller block at `blocks` given from byte 27
// on (its offset first).
bytes rom_with(const uint8_t address[6], const bytes& from27) {
  // 128 bytes are the 64 words that set_rom() reads; a shorter image would be read past its end.
  bytes image(128, 0);
  // Bytes 0..7 become 0x10..0x17 while 16..19 stay 0, so the two eight-byte blocks differ whatever
  // the address is. RomsWithoutTheStandardLayoutTakeTheirBoardsTable makes them equal on purpose.
  for (int i = 0; i < 8; i++) image[i] = uint8_t(0x10 + i);
  std::memcpy(image.data() + 20, address, 6);
  // At most 101 bytes fit from byte 27 to the end; the rest is dropped without an error, so a test
  // may pass more than the image holds.
  for (size_t i = 0; i < from27.size() && 27 + i < 128; i++) image[27 + i] = from27[i];
  return image;
}

// Bytes from 27 on that put the controller block at `offset`.
bytes block_at(uint8_t offset, const bytes& block) {
  // The offset must be above 27, since the first byte of the vector is overwritten with it. For
  // 112 there are 85 bytes before the block: 27 + 85 = 112, the image byte where the block then
  // starts.
  bytes from27(offset - 27u, 0);
  from27[0] = offset;
  from27.insert(from27.end(), block.begin(), block.end());
  return from27;
}

// A test calls card() first, adjusts the model if it needs to, and then attaches, since the probe
// already reads the ROM, the PHYs and the status register. Tests that loop over rows detach before
// the next card() replaces the model.
class Tulip : public OldPci {
 protected:
  Tulip() : OldPci(vesk::tulip_pci_attach, vesk::tulip_pci_detach) {}
  void SetUp() override {
    OldPci::SetUp();
    std::memcpy(saved_last_address, vesk::tulip_last_address, 6);
  }
  void TearDown() override {
    OldPci::TearDown();
    // The test that swaps the DMA area puts it back itself; this covers a test body that is left
    // early.
    vesk::tulip_dma = saved_dma;
    // Every probe moves the driver's last station address on: each test
    // starts from the one the program started with.
    std::memcpy(vesk::tulip_last_address, saved_last_address, 6);
  }
  void card(ids id, const bytes& rom, uint8_t revision = 0x41) {
    model.reset();  // its port hooks go before the next card installs its own
    // The model's default DMA argument is evaluated here, so it is given the area vesk::tulip_dma
    // points at now. A test that wants another area must set the pointer before calling card().
    model = std::make_unique<tulip_model>(io_base);
    model->set_rom(rom);
    auto& f = OldPci::card(id.vendor, id.device, revision);
    // The 21143 comes up asleep until the driver wakes it.
    if (id.vendor == ds21143.vendor && id.device == ds21143.device) {
      // While this bit is set the model neither sends nor receives, so a probe that did not clear
      // it would lose its setup frame. The model reads the configuration space at each use and
      // sees the driver's write at once.
      f.set32(tulip_hw::pci_sleep_register, tulip_hw::pci_sleep);
      model->config = &f;
    }
  }
  // Every leaf lies inside the ROM image.
  void expect_leaves_in_image() const {
    const vesk::tulip_state& tp = vesk::tulip_nic;
    // No table is a valid result for some ROMs, and leaves nothing to check.
    if (!tp.table) return;
    for (uint32_t i = 0; i < tp.table->leaf_count; i++) {
      const vesk::tulip_media_leaf& l = tp.table->leaves[i];
      EXPECT_GE(l.data, tp.srom) << "leaf " << i;
      // The end may equal the end of the image, because a leaf can finish on its last byte.
      EXPECT_LE(l.data + l.length, tp.srom + sizeof(tp.srom)) << "leaf " << i;
    }
  }

  // Null until card() is called, and replaced by each further call.
  std::unique_ptr<tulip_model> model;
  vesk::tulip_dma_area* saved_dma = vesk::tulip_dma;
  uint8_t saved_last_address[6] = {};
};

// Each row is a new card with its own ROM. The rows check how leaves are found, and that blocks or
// leaves reaching beyond the 128-byte image are left out instead of being read.
TEST_F(Tulip, RomMediaTables) {
  struct row {
    const char* name;
    ids id;
    bytes from27;  // byte 27 on: the controller block's offset, then what follows
    bool table;
    uint32_t leaves;
    std::vector<uint8_t> media;
  };
  // The controller block at 30 for a 21140 (with its GPIO direction
  // byte): default media, direction, count, blocks.
  const row rows[] = {
      {"compact 21140 leaves", ds21140, {30, 0, 0, 0x00, 0x08, 0x1f, 3, 0x00, 0x01, 0x9e, 0x00, 0x04, 0x02,
                                         0x9e, 0x00, 0x03, 0x03, 0x6d, 0x00},
       true, 3, {0, 4, 3}},
      {"an extended MII leaf", ds21143, {30, 0, 0, 0x00, 0x08, 1, 0x8c, 0x01, 0x00, 0x00, 0x00, 0x00, 0x78,
                                         0xe0, 0x01, 0x00, 0x50, 0x00, 0x18},
       true, 1, {11}},
      {"image[27] past the end", ds21143, {0x7f}, false, 0, {}},
      {"a block past the end is left out", ds21143,
       block_at(112, {0x00, 0x08, 2, 0x00, 0x01, 0x9e, 0x00, 0x8f, 0x01, 0x00, 0x00, 0x00, 0x00, 0x78, 0xe0, 0x01}),
       true, 1, {0}},
      {"a controller block past the end", ds21143, block_at(126, {0x00, 0x08}), false, 0, {}},
      {"no leaves", ds21143, {30, 0, 0, 0x00, 0x08, 0}, false, 0, {}},
      {"a PHY index of 4 is ignored", ds21143, {30, 0, 0, 0x00, 0x08, 2, 0x8c, 0x01, 0x04, 0x00, 0x00, 0x00, 0x78,
                                                0xe0, 0x01, 0x00, 0x50, 0x00, 0x18, 0x86, 0x04, 0x03, 0x00,
                                                0x00, 0x00, 0x00},
       true, 1, {3}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    card(r.id, rom_with(mac, r.from27));
    attach();
    // The address comes from byte 20, so it must be right even in the rows whose controller block
    // is unusable.
    EXPECT_EQ(address(), bytes(mac, mac + 6));
    const vesk::tulip_state& tp = vesk::tulip_nic;
    ASSERT_EQ(tp.table != nullptr, r.table);
    if (tp.table) {
      EXPECT_EQ(tp.table->leaf_count, r.leaves);
      // Both bounds are needed: a wrong leaf count is already reported above, and must not lead to
      // reading leaves that were not filled in.
      for (size_t i = 0; i < r.media.size() && i < tp.table->leaf_count; i++)
        EXPECT_EQ(tp.table->leaves[i].media, r.media[i]) << "leaf " << i;
    }
    expect_leaves_in_image();
    detach();
    vesk::test::pci_reset();
  }
}

TEST_F(Tulip, AHostileLeafCountIsCutToTheTableAndTheImage) {
  // The last byte is the count, at image byte 33. From byte 34 on 94 bytes remain, room for 23
  // whole four-byte leaves, so a count of 255 exceeds the image as well as the table.
  bytes from27 = {30, 0, 0, 0x00, 0x08, 0xff, 255};
  // Compact leaves up to the end of the image.
  for (int i = 0; i < 30; i++) {
    bytes leaf = {0x00, 0x01, 0x9e, 0x00};
    from27.insert(from27.end(), leaf.begin(), leaf.end());
  }
  card(ds21140, rom_with(mac, from27));
  attach();
  // Fatal, because the next check goes through the pointer.
  ASSERT_NE(vesk::tulip_nic.table, nullptr);
  EXPECT_EQ(vesk::tulip_nic.table->leaf_count, vesk::tulip_max_leaves);
  expect_leaves_in_image();
}

TEST_F(Tulip, RomsWithoutTheStandardLayoutTakeTheirBoardsTable) {
  struct row {
    const char* name;
    uint8_t byte26;
    uint8_t gpio_direction;
    uint8_t first_leaf_gpio;
  };
  const row rows[] = {
      {"prefix 00:00:e8: Maxtech NX-110", 0x00, 0x13, 0x10},
      {"prefix 00:00:e8 with byte 26 = 0x55: Accton EN1207", 0x55, 0x1f, 0x1b},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    bytes image(128, 0);
    const uint8_t addr[6] = {0x00, 0x00, 0xe8, 0x01, 0x02, 0x03};
    std::memcpy(image.data(), addr, 6);
    // Equal blocks at 0..7 and 16..23 mark a ROM without the standard layout, whose address is at
    // byte 0 instead of 20.
    std::memcpy(image.data() + 16, image.data(), 8);
    // Byte 26 lies outside both compared blocks, so it selects the board without undoing the
    // match.
    image[26] = r.byte26;
    card(ds21140, image);
    attach();
    EXPECT_EQ(address(), bytes(addr, addr + 6));
    const vesk::tulip_state& tp = vesk::tulip_nic;
    ASSERT_NE(tp.table, nullptr);
    EXPECT_EQ(tp.table->gpio_direction, r.gpio_direction);
    EXPECT_EQ(tp.table->leaf_count, 5);
    // The boards share the address prefix and the number of leaves; this value and the GPIO
    // direction show which table was taken.
    EXPECT_EQ(tp.table->leaves[0].data[1], r.first_leaf_gpio);
    expect_leaves_in_image();
    detach();
    vesk::test::pci_reset();
  }
}

// The rows depend on each other through vesk::tulip_last_address, which outlives a detach: 0x79
// plus one gives the second row's 0x7a, and the swapped address ending in 0x44 gives the last
// row's 0x45. Reordering rows or inserting one changes what is expected. Six bytes of 0xff sum to
// 1530, which is 0x5fa.
TEST_F(Tulip, StationAddressRules) {
  struct row {
    const char* name;
    std::vector<uint8_t> rom_address;
    std::vector<uint8_t> expected;
  };
  // In this order: the first adapter of the program, then each one after
  // the previous.
  const row rows[] = {
      {"an address summing to 0 on the first adapter", {0, 0, 0, 0, 0, 0}, {0x00, 0x4c, 0x69, 0x6e, 0x75, 0x79}},
      {"one summing to 0x5fa: the next", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x00, 0x4c, 0x69, 0x6e, 0x75, 0x7a}},
      {"c0 00 is swapped pairwise", {0xc0, 0x00, 0x22, 0x11, 0x44, 0x33}, {0x00, 0xc0, 0x11, 0x22, 0x33, 0x44}},
      {"after it, one summing to 0 takes it plus one", {0, 0, 0, 0, 0, 0}, {0x00, 0xc0, 0x11, 0x22, 0x33, 0x45}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Byte 27 stays 0, so this ROM gives no controller block offset and only its address matters.
    card(ds21143, rom_with(r.rom_address.data(), {0}));
    attach();
    EXPECT_EQ(address(), r.expected);
    detach();
    vesk::test::pci_reset();
  }
}

TEST_F(Tulip, ProbeScansTheMiiBusAndSendsTheSetupFrame) {
  card(ds21143, rom_with(mac, {0}));
  // Five PHYs: the scan stops at the fourth. The first one's
  // advertisement is the one every PHY found is given.
  for (uint32_t a : {2u, 5u, 7u, 9u, 12u}) {
    vesk::test::mii_phy& phy = model->add_phy(a);
    phy.regs[0] = 0x2100;
    phy.regs[1] = 0x7809;
    // The later PHYs start with a different advertisement, so finding 0x01e1 in them afterwards
    // proves that the driver wrote it.
    phy.regs[4] = a == 2 ? 0x01e1 : 0x0061;
  }
  attach();
  const vesk::tulip_state& tp = vesk::tulip_nic;
  EXPECT_EQ(tp.phy_count, 4);
  EXPECT_EQ(bytes(tp.phys, tp.phys + 4), (bytes{2, 5, 7, 9}));
  // An empty log shows that the fifth PHY was not even read once four had been found.
  EXPECT_TRUE(model->phys[12]->log.empty());
  EXPECT_EQ(tp.mii_advertise, 0x01e1);
  for (uint32_t a : {2u, 5u, 7u, 9u}) {
    SCOPED_TRACE(a);
    EXPECT_EQ(model->phys[a]->regs[4], 0x01e1);
    // Auto-negotiation enabled, the rest of the control register kept.
    EXPECT_EQ(model->phys[a]->regs[0], 0x3100);
  }
  EXPECT_EQ(std::count(model->phys[2]->log.begin(), model->phys[2]->log.end(),
                       vesk::test::mii_phy::access{true, 4, 0x01e1}),
            0)
      << "its own advertisement is not written back";
  EXPECT_EQ(model->regs.regs[tulip_hw::bus_mode], 0x00a08000u);  // a 21143 at revision 0x41
  EXPECT_EQ(model->regs.regs[tulip_hw::irq_enable], 0u) << "a polled driver masks every interrupt";

  ASSERT_EQ(model->setup_frames.size(), 1u);
  // A setup frame holds 16 filter entries of 12 bytes, with two address bytes in the low half of
  // each 32-bit word. The station address fills the first entry at 0, 1, 4, 5, 8 and 9; the bytes
  // between and the other entries stay 0xff, the broadcast address.
  bytes expected(192, 0xff);
  const size_t at[6] = {0, 1, 4, 5, 8, 9};
  for (int i = 0; i < 6; i++) expected[at[i]] = mac[i];
  EXPECT_EQ(model->setup_frames[0], expected);
  EXPECT_EQ(model->regs.regs[tulip_hw::rx_ring],
            reinterpret_cast<uintptr_t>(vesk::tulip_dma->rx_ring));
  // Receive and transmit on, all multicast accepted.
  EXPECT_EQ(model->mode() & 0x2082, 0x2082u);
}

TEST_F(Tulip, ChipsThatTakeTheAddressInRegistersSendNoSetupFrame) {
  struct row {
    const char* name;
    ids id;
    uint32_t address_reg;  // where the first four address bytes go
    uint32_t expected_value;
  };
  const row rows[] = {
      {"ADMtek Comet", {0x1317, 0x0985}, tulip_hw::comet_addr_low, 0x12005452},
      {"ASIX AX88141", {0x125b, 0x1400}, tulip_hw::asix_filter_data, 0x12005452},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    card(r.id, rom_with(mac, {0}));
    // The Comet keeps its address in registers of its own, its hash
    // filter as the firmware left it, and its PHY behind ports.
    model->regs.regs[tulip_hw::comet_addr_low] = 0x12005452;
    model->regs.regs[tulip_hw::comet_addr_high] = 0x5634;
    bool comet = r.address_reg == tulip_hw::comet_addr_low;
    if (comet) {
      // This must follow card(), which builds a model with the flag off, and precede attach().
      // From here on the PHY ports reach the PHY at address 1, the only one the model looks up for
      // them.
      model->comet = true;
      // All ones beforehand, so that reading 0 after the probe shows the driver cleared the
      // filter.
      model->regs.regs[tulip_hw::comet_hash0] = model->regs.regs[tulip_hw::comet_hash1] = 0xffffffff;
      vesk::test::mii_phy& phy = model->add_phy(1);
      phy.regs[0] = 0x2100;
      phy.regs[1] = 0x7809;
      phy.regs[4] = 0x01e1;
    }
    attach();
    if (comet) {
      EXPECT_EQ(model->regs.regs[tulip_hw::comet_hash0], 0u);
      EXPECT_EQ(model->regs.regs[tulip_hw::comet_hash1], 0u);
      EXPECT_EQ(vesk::tulip_nic.phy_count, 1);
      EXPECT_EQ(vesk::tulip_nic.mii_advertise, 0x01e1);
      EXPECT_EQ(model->phys[1]->regs[0], 0x3100) << "auto-negotiation enabled through the port";
    }
    EXPECT_EQ(address(), bytes(mac, mac + 6));
    EXPECT_TRUE(model->setup_frames.empty());
    // The register's final value would prove nothing: the Comet's held the address before the
    // probe, and the ASIX data port is written once per filter word. The log of writes shows
    // whether the driver sent it.
    std::vector<uint64_t> writes = model->regs.writes_to(r.address_reg);
    EXPECT_NE(std::find(writes.begin(), writes.end(), r.expected_value), writes.end());
    if (r.address_reg == tulip_hw::asix_filter_data) {
      // The address in filter words 0 and 1, words 2 and 3 cleared.
      EXPECT_EQ(model->asix_filter[0], 0x12005452u);
      EXPECT_EQ(model->asix_filter[1], 0x5634u);
      EXPECT_EQ(model->asix_filter[2], 0u);
      EXPECT_EQ(model->asix_filter[3], 0u);
    }
    detach();
    vesk::test::pci_reset();
  }
}

TEST_F(Tulip, DefaultMediaWithBit11TakesTheLastLeafThatIsNotFullDuplexOnly) {
  // Leaves: 10baseT, 10baseT-FD, 100baseTX, 100baseTX-FD (full duplex only).
  card(ds21140, rom_with(mac, {30, 0, 0, 0x00, 0x08, 0x1f, 4, 0x00, 0x01, 0x9e, 0x00, 0x04, 0x02, 0x9e, 0x00,
                              0x03, 0x03, 0x6d, 0x00, 0x05, 0x04, 0x6d, 0x00}));
  attach();
  // The default media bytes 0x00, 0x08 read as 0x0800, which is bit 11. Of the leaves with media
  // 0, 4, 3 and 5 the last is full duplex only, so the search ends at index 2, media 3.
  EXPECT_EQ(vesk::tulip_nic.leaf, 2);
  EXPECT_EQ(vesk::tulip_nic.media, 3u);
  // The leaf's GPIO value went out.
  std::vector<uint64_t> gpio = model->regs.writes_to(tulip_hw::gpio);
  ASSERT_FALSE(gpio.empty());
  // The last write counts, since the same port may have been written earlier in the probe. 0x03 is
  // the second byte of the chosen leaf.
  EXPECT_EQ(gpio.back(), 0x03u);
}

TEST_F(Tulip, AChipWhoseStatusReadsAllOnesIsNoDevice) {
  card(ds21140, rom_with(mac, {0}));
  // Set after card(), because the model's constructor clears the register. All ones is what a read
  // returns when no device answers.
  model->regs.regs[tulip_hw::status] = 0xffffffff;
  EXPECT_TRUE(vesk::error_is(try_attach(), vesk::errnum::enodev));
  EXPECT_EQ(func.priv, nullptr);
}

TEST_F(Tulip, TransmitPadsAndStopsTheTransmitterAfterEachFrame) {
  card(ds21143, rom_with(mac, {0}));
  attach();
  struct row {
    const char* name;
    size_t length;
    size_t on_wire;
  };
  const row rows[] = {{"a 20-byte frame", 20, 60}, {"a full-size frame", 1514, 1514}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The setup frame sent during attach is recorded in mode_at_send but not in sent. Without
    // clearing both, index 0 would belong to an earlier send.
    model->sent.clear();
    model->mode_at_send.clear();
    bytes frame = frame_of(r.length, 7);
    frame[12] = 0x08;
    frame[13] = 0x00;
    ASSERT_EQ(send(frame), 0);
    ASSERT_EQ(model->sent.size(), 1u);
    // The destination is kept, the source is replaced by the station address, and type and data
    // follow. The 20-byte frame then gains 40 zero bytes to reach 60, the Ethernet minimum without
    // the CRC.
    bytes expected(frame.begin(), frame.begin() + 6);
    expected.insert(expected.end(), mac, mac + 6);
    expected.insert(expected.end(), frame.begin() + 12, frame.end());
    expected.resize(r.on_wire, 0);
    EXPECT_EQ(model->sent[0], expected);
    EXPECT_TRUE(model->mode_at_send[0] & tulip_hw::mode_tx_on);
    // The transmitter is turned off after the send, but reception must go on.
    EXPECT_EQ(model->mode() & tulip_hw::mode_tx_on, 0u);
    EXPECT_TRUE(model->mode() & tulip_hw::mode_rx_on);
  }
  EXPECT_EQ(dev()->tx_stats.good, 2u);
}

// A platform whose timer cannot be read.
uint64_t unreadable_ticks() { return ~uint64_t{0}; }

TEST_F(Tulip, ATransmitThatNeverCompletesIsAnErrorAfterTwoSeconds) {
  card(ds21143, rom_with(mac, {0}));
  attach();
  // Set only after the attach, so that the setup frame still completes. From now on the model
  // records a frame but leaves its descriptor owned by the controller.
  model->tx_stuck = true;
  struct row {
    const char* name;
    bool timer_readable;
  };
  const row rows[] = {{"with a running timer", true}, {"with a timer that cannot be read", false}};
  // A copy with only the tick source replaced. It is declared outside the loop so that it outlives
  // its use through vesk::platform.
  vesk::platform_ops broken = vesk::test::ops;
  broken.ticks = unreadable_ticks;
  uint32_t failures = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const vesk::platform_ops* saved = vesk::platform;
    if (!r.timer_readable) vesk::platform = &broken;
    uint64_t before = vesk::test::now_ms();
    // The send itself returns 0; the timeout shows only in the device's statistics.
    EXPECT_EQ(send(frame_of(100, 1)), 0);
    uint64_t took = vesk::test::now_ms() - before;
    // Restored before the checks, so that they run on the normal platform again.
    vesk::platform = saved;
    // The lower bound shows the driver really waited; the upper one shows it gives up even when
    // the tick count stands still.
    EXPECT_GE(took, 2000u);
    EXPECT_LE(took, 4100u);
    failures++;
    EXPECT_EQ(dev()->tx_stats.bad, failures);
    EXPECT_EQ(vesk::test::error_count(dev()->tx_stats, uint32_t(-vesk::error_code(vesk::errnum::etimedout,
                                                                                   vesk::errfile_tulip, 2))),
              failures);
    EXPECT_EQ(model->mode() & tulip_hw::mode_tx_on, 0u);
  }
}

TEST_F(Tulip, ReceiveBoundsTheLengthAndWalksTheRing) {
  card(ds21143, rom_with(mac, {0}));
  attach();
  // Each row gives the frame length, the length claimed in the status (0 for the real one plus 4
  // CRC bytes), extra status bits and the length expected to arrive, 0 for none. So 60 arrives as
  // 64, while 1514 + 4 is cut to 1514. The frames after the ring's end arrive only if the driver
  // handed back the earlier descriptors, including that of the dropped frame.
  expect_arrivals(*model,
                  {
                      {"a short frame keeps its CRC bytes", 60, 0, 0, 64},
                      {"a full-size frame arrives, its CRC cut", 1514, 0, 0, 1514},
                      {"a length of 0x3fff is cut to the packet buffer", 1514, 0x3fff, 0, 1514},
                      {"an error summary drops the frame", 200, 0, 0x8000, 0},
                      {"after the ring's end", 300, 0, 0, 304},
                      {"and once more", 400, 0, 0, 404},
                  },
                  [](size_t length) { return uint8_t(length); });
}

TEST_F(Tulip, IdsWithoutAMatchRowBindButFindNoDevice) {
  // The ROM is a good one, so the refusal comes from the ids alone.
  for (ids id : {ids{0x10b9, 0x5261}, ids{0x1737, 0xab09}}) {
    card(id, rom_with(mac, {0}));
    EXPECT_TRUE(vesk::error_is(try_attach(), vesk::errnum::enodev));
    EXPECT_EQ(func.priv, nullptr);
    vesk::test::pci_reset();
  }
}

TEST_F(Tulip, ADmaAreaAbove4GiBIsRefusedAtProbe) {
  vesk::test::high_memory high(sizeof(vesk::tulip_dma_area) + 64);
  // Set before card(), so that the model and the driver use the same area.
  vesk::tulip_dma = reinterpret_cast<vesk::tulip_dma_area*>(high.data());
  card(ds21143, rom_with(mac, {0}));
  EXPECT_TRUE(vesk::error_is(try_attach(), vesk::errnum::enodev));
  // The refusal must come before the driver touches a single port.
  EXPECT_TRUE(model->regs.log.empty());
  // The pointer goes back before the high memory is released at the end of the test.
  vesk::tulip_dma = saved_dma;
}

TEST_F(Tulip, DetachLeavesTheHeapAsItWas) {
  // Taken before the card is attached, so that whatever the driver allocates from here on counts.
  vesk::test::heap_census census;
  card(ds21143, rom_with(mac, {0}));
  model->add_phy(1).regs[1] = 0x7809;
  attach();
  ASSERT_TRUE(model->receive(frame_of(100, 1)));
  EXPECT_EQ(received().size(), 1u);
  EXPECT_EQ(send(frame_of(60, 2)), 0);
  detach();
  // Stopped: receive and transmit off.
  EXPECT_EQ(model->mode() & (tulip_hw::mode_rx_on | tulip_hw::mode_tx_on), 0u);
  // The settings are reset before the comparison, so that nothing they hold is counted as the
  // driver's.
  vesk::test::settings_reset();
  EXPECT_TRUE(census.back());
}

}  // namespace
