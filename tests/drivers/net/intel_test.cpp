// The Intel gigabit driver and its descriptor rings, on a modelled adapter.
#include "drivers/net/intel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "inic_model.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"
#include "support/world.h"
#include "support/temp_file.h"

namespace {

using namespace inic_test;
using net_test::positive;
using vesk::network_device;

constexpr uint32_t reg_ctrl = 0x0000, reg_status = 0x0008, reg_eerd = 0x0014, reg_icr = 0x00c0;
constexpr uint32_t reg_ral = 0x5400, reg_rah = 0x5404, rx_tail = 0x2818, tx_tail = 0x3818;

// The function number matters to the driver: an address read from the EEPROM depends on it.
constexpr uint16_t fn(uint32_t function) { return vesk::pci_location(0, 3, function); }

// An adapter: the function, its rings, link up, and an EEPROM that
// answers with one done bit or the other (0: never).
struct adapter {
  // The link is up before any probe, because a probe that finds it down also resets the PHY and
  // takes twice as long.
  adapter(uint16_t location, uint16_t device) : pci(location, 0x8086, device), rings(pci.regs, gigabit_rings) {
    pci.regs.regs[reg_status] = 2;
  }
  // Installs the two halves of an EEPROM read: a write with bit 0 set picks the word, and later
  // reads report when it is done. The hooks outlive this call, so they copy the arguments and
  // share `pending` and `left` through shared pointers.
  void eeprom(uint32_t done_bit, std::array<uint16_t, 3> words, uint64_t reads_before_done = 2) {
    auto pending = std::make_shared<std::optional<uint64_t>>();
    auto left = std::make_shared<uint64_t>(0);
    // The done bit decides where the word number sits. Word 2 is asked for with 0x201 when the
    // done bit is 0x10, and with 0x09 when it is 0x02.
    uint32_t shift = done_bit == 0x10 ? 8 : 2;
    pci.regs.hooks[reg_eerd].write = [=](uint64_t& stored, uint64_t value, uint32_t) {
      stored = value;
      if (!(value & 1)) return;
      uint32_t word = static_cast<uint32_t>(value >> shift) & 0x3f;
      *pending = word < 3 ? words[word] : 0xffff;
      *left = reads_before_done;
    };
    pci.regs.hooks[reg_eerd].read = [=](uint64_t& stored, uint32_t) -> uint64_t {
      // Both done bits are masked out of what the driver wrote, so a bit it stored itself cannot
      // pass for an answer.
      if (!done_bit || !*pending) return stored & ~uint64_t{0x12};
      // With the default of 2, the first two reads after a request say not done and the third
      // carries the word.
      if ((*left)-- > 0) return stored & ~uint64_t{0x12};
      // The word comes back in the upper half: 0x1b00 with done bit 0x10 sets 0x1b000010, beside
      // the low bits of the request.
      return (stored & 0xffff & ~uint64_t{0x12}) | done_bit | uint64_t{**pending} << 16;
    };
  }
  // The valid bit is set whatever the address, so even an all-zero one looks valid in the
  // registers and the driver has to judge the address itself.
  void set_address(std::array<uint8_t, 6> a) {
    pci.regs.regs[reg_ral] = vesk::load_le32(a.data());
    pci.regs.regs[reg_rah] = vesk::load_le16(a.data() + 4) | 0x80000000u;
  }
  network_device* dev() const { return pci.netdev(); }

  // Declared before the rings, whose constructor puts its hooks into this function's registers.
  bench_function pci;
  ring_model rings;
};

class IntelGigabit : public InicTest<DriverTest32> {};

TEST_F(IntelGigabit, ErrorCodesCarryTheFileIdentity) {
  EXPECT_EQ(vesk::errfile_intel, 0x32au);
  EXPECT_EQ(vesk::errfile_intelx, 0x33au);
  EXPECT_EQ(vesk::errfile_intelxvf, 0x3cau);
  EXPECT_EQ(vesk::errfile_intelvf, 0x3c2u);
  EXPECT_EQ(vesk::errfile_igbvf, 0x2f2u);
}

TEST_F(IntelGigabit, TheIdTableHoldsEveryAdapterWithItsDriverData) {
  // Several names occur more than once, such as 82546eb for 0x1010 and 0x101d, so entries are
  // compared by position with name and device id together.
  struct id {
    const char* name;
    uint16_t device;
    uint32_t driver_data;  // 1: packet buffer set at reset; 2: receive ring examined on every poll
  };
  // Every adapter in match order, all of vendor 0x8086.
  const id expected[] = {
      {"dh8900cc", 0x0438, 0}, {"dh8900cc-f", 0x043a, 0}, {"dh8900cc-b", 0x043c, 0}, {"dh8900cc-s", 0x0440, 0},
      {"82542-f", 0x1000, 0}, {"82543gc-f", 0x1001, 0}, {"82543gc", 0x1004, 0}, {"82544ei", 0x1008, 0},
      {"82544ei-f", 0x1009, 0}, {"82544gc", 0x100c, 0}, {"82544gc-l", 0x100d, 0}, {"82540em", 0x100e, 0},
      {"82545em", 0x100f, 2}, {"82546eb", 0x1010, 0}, {"82545em-f", 0x1011, 0}, {"82546eb-f", 0x1012, 0},
      {"82541ei", 0x1013, 0}, {"82541er", 0x1014, 0}, {"82540em-l", 0x1015, 0}, {"82540ep-m", 0x1016, 0},
      {"82540ep", 0x1017, 0}, {"82541ei", 0x1018, 0}, {"82547ei", 0x1019, 0}, {"82547ei-m", 0x101a, 0},
      {"82546eb", 0x101d, 0}, {"82540ep-m", 0x101e, 0}, {"82545gm", 0x1026, 0}, {"82545gm-1", 0x1027, 0},
      {"82545gm-2", 0x1028, 0}, {"82566mm", 0x1049, 1}, {"82566dm", 0x104a, 1}, {"82566dc", 0x104b, 1},
      {"82562v", 0x104c, 1}, {"82566mc", 0x104d, 1}, {"82571eb", 0x105e, 0}, {"82571eb-1", 0x105f, 0},
      {"82571eb-2", 0x1060, 0}, {"82547gi", 0x1075, 0}, {"82541gi", 0x1076, 0}, {"82541gi-1", 0x1077, 0},
      {"82541er", 0x1078, 0}, {"82546gb", 0x1079, 0}, {"82546gb-1", 0x107a, 0}, {"82546gb-2", 0x107b, 0},
      {"82541pi", 0x107c, 0}, {"82572ei", 0x107d, 0}, {"82572ei-f", 0x107e, 0}, {"82572ei", 0x107f, 0},
      {"82546gb-3", 0x108a, 0}, {"82573v", 0x108b, 0}, {"82573e", 0x108c, 0}, {"80003es2lan", 0x1096, 0},
      {"80003es2lan-s", 0x1098, 0}, {"82546gb-4", 0x1099, 0}, {"82573l", 0x109a, 0}, {"82571eb", 0x10a4, 0},
      {"82571eb", 0x10a5, 0}, {"82575eb", 0x10a7, 0}, {"82575eb", 0x10a9, 0}, {"82546gb", 0x10b5, 0},
      {"82572ei", 0x10b9, 0}, {"80003es2lan", 0x10ba, 0}, {"80003es2lan", 0x10bb, 0}, {"82571eb", 0x10bc, 0},
      {"82566dm-2", 0x10bd, 0}, {"82567lf", 0x10bf, 0}, {"82562v-2", 0x10c0, 0}, {"82562g-2", 0x10c2, 0},
      {"82562gt-2", 0x10c3, 0}, {"82562gt", 0x10c4, 1}, {"82562g", 0x10c5, 1}, {"82576", 0x10c9, 0},
      {"82567v", 0x10cb, 0}, {"82567lm-2", 0x10cc, 0}, {"82567lf-2", 0x10cd, 0}, {"82567v-2", 0x10ce, 0},
      {"82574l", 0x10d3, 0}, {"82571pt", 0x10d5, 0}, {"82575gb", 0x10d6, 0}, {"82571eb-d", 0x10d9, 0},
      {"82571eb-q", 0x10da, 0}, {"82567lm-3", 0x10de, 0}, {"82567lf-3", 0x10df, 0}, {"82567lm-4", 0x10e5, 0},
      {"82576", 0x10e6, 0}, {"82576-2", 0x10e7, 0}, {"82576-3", 0x10e8, 0}, {"82577lm", 0x10ea, 0},
      {"82577lc", 0x10eb, 0}, {"82578dm", 0x10ef, 0}, {"82578dc", 0x10f0, 0}, {"82567lm", 0x10f5, 0},
      {"82574l", 0x10f6, 0}, {"82567v-3", 0x1501, 1}, {"82579lm", 0x1502, 0}, {"82579v", 0x1503, 0},
      {"82576ns", 0x150a, 0}, {"82583v", 0x150c, 0}, {"82576-4", 0x150d, 0}, {"82580", 0x150e, 0},
      {"82580-f", 0x150f, 0}, {"82580-b", 0x1510, 0}, {"82580-s", 0x1511, 0}, {"82580-2", 0x1516, 0},
      {"82576ns", 0x1518, 0}, {"i350", 0x1521, 0}, {"i350-f", 0x1522, 0}, {"i350-b", 0x1523, 0},
      {"i350-2", 0x1524, 0}, {"82567v-4", 0x1525, 0}, {"82576-5", 0x1526, 0}, {"82580-f2", 0x1527, 0},
      {"i210", 0x1533, 0}, {"i217lm", 0x153a, 0}, {"i217v", 0x153b, 0}, {"i218v", 0x1559, 0}, {"i218lm", 0x155a, 0},
      {"i218lm-2", 0x15a0, 0}, {"i218v-2", 0x15a1, 0}, {"i218lm-3", 0x15a2, 0}, {"i218v-3", 0x15a3, 0},
      {"82566dc-2", 0x294c, 0}, {"cemedia", 0x2e6e, 0}
  };
  // Fatal on a mismatch, because the loop indexes both tables by the expected size.
  ASSERT_EQ(vesk::inic_id_count, std::size(expected));
  for (size_t i = 0; i < std::size(expected); i++) {
    SCOPED_TRACE(expected[i].name);
    const vesk::pci_id_entry& id = vesk::inic_ids[i];
    EXPECT_STREQ(id.name, expected[i].name) << i;
    EXPECT_EQ(id.vendor, 0x8086) << i;
    EXPECT_EQ(id.device, expected[i].device) << i;
    EXPECT_EQ(id.driver_data, expected[i].driver_data) << i;
  }
}

// Where the address comes from: the receive address registers when they
// hold a unicast address, else the EEPROM, whose last byte is the
// function's own.
TEST_F(IntelGigabit, AddressComesFromTheRegistersOrTheEeprom) {
  // Function 1 shows which source was used. A register address ending in 0xc1 stays as it is,
  // while the EEPROM's last byte 0x5e becomes 0x5f.
  struct row {
    const char* name;
    uint32_t function;
    std::array<uint8_t, 6> registers;
    uint32_t done_bit;
    std::array<uint8_t, 6> expected;
  };
  // Each word holds two address bytes, the low one first, so 0x5e4d supplies 4d and then 5e.
  const std::array<uint16_t, 3> words = {0x1b00, 0x3c21, 0x5e4d};  // 00:1b:21:3c:4d:5e
  const row rows[] = {
      {"a register address is used unchanged on function 1", 1, {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xc1}, 0x02,
       {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xc1}},
      {"a group address sends it to the EEPROM (done bit 1)", 1, {0x01, 0x1b, 0x21, 0xaa, 0xbb, 0xcc}, 0x02,
       {0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5f}},
      {"an empty register pair sends it to the EEPROM (done bit 4)", 1, {}, 0x10,
       {0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5f}},
      {"function 0 keeps the EEPROM's last byte", 0, {}, 0x10, {0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row builds a new adapter, so the bus is emptied of the one before.
    pci_reset();
    adapter a(fn(r.function), 0x100e);
    // Registers and EEPROM are set up before the probe, which is when the address is read.
    a.set_address(r.registers);
    a.eeprom(r.done_bit, words);
    ASSERT_EQ(a.pci.probe(), 0);
    EXPECT_EQ(0, std::memcmp(a.dev()->hw_address, r.expected.data(), 6));
    EXPECT_EQ(0, a.dev()->link_status);
    a.pci.remove();
    EXPECT_TRUE(devices_empty());
  }
  expect_heap_back();
}

// The reset at probe: a device reset, then automatic speed detection and
// link up with link reset and forced speed and duplex cleared; with the
// link down a PHY reset as well. Packet-buffer adapters first set the
// packet buffer allocation and size.
TEST_F(IntelGigabit, ResetPulsesTheDeviceAndWithTheLinkDownThePhy) {
  struct row {
    const char* name;
    uint16_t device;
    bool link_up;
    bool packet_buffer;
  };
  const row rows[] = {
      {"link up", 0x100e, true, false},
      {"link down: the PHY is reset too", 0x100e, false, false},
      {"an 82566mm sets its packet buffer first", 0x1049, true, true},
  };
  // With this start value `base` is 0x61: bits 3, 11 and 12 are cleared, bits 5 and 6 set, and bit
  // 0 shows that other bits are kept.
  const uint32_t c = 0x00001849;  // bits 0, 3, 6, 11 and 12
  const uint32_t base = (c & 0xffffe7f7) | 0x60;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    pci_reset();
    adapter a(fn(0), r.device);
    a.set_address({0x00, 0x1b, 0x21, 1, 2, 3});
    a.pci.regs.regs[reg_ctrl] = c;
    a.pci.regs.regs[reg_status] = r.link_up ? 2 : 0;
    uint64_t start = now_ms();
    ASSERT_EQ(a.pci.probe(), 0);
    // Two control writes take 40 ms and four take 80 ms, which matches the list of writes checked
    // below.
    EXPECT_EQ(now_ms() - start, r.link_up ? 40u : 80u) << "20 ms after each step";
    // With the link up the writes are 0x04001849 and 0x61. With it down, 0x84000061 and 0x61
    // follow, so the PHY reset is a pulse on top of settings already in place.
    std::vector<uint64_t> expected = {c | 0x04000000u, base};
    if (!r.link_up) expected.insert(expected.end(), {base | 0x84000000u, base});
    EXPECT_EQ(a.pci.regs.writes_to(reg_ctrl), expected);
    EXPECT_EQ(a.pci.regs.writes_to(0x1000), r.packet_buffer ? std::vector<uint64_t>{8} : std::vector<uint64_t>{});
    EXPECT_EQ(a.pci.regs.writes_to(0x1008), r.packet_buffer ? std::vector<uint64_t>{0x10} : std::vector<uint64_t>{});
    EXPECT_EQ(vesk::ndev_link_ok(a.dev()), r.link_up);
    a.pci.remove();
  }
  expect_heap_back();
}

// Open programs the station address as valid, and turns on both sides
// with the bits it owns, keeping the others; irq masks the three causes it
// handles; close turns both sides off again.
TEST_F(IntelGigabit, OpenProgramsTheAddressAndBothSides) {
  // All zeros show which bits open sets, and all ones show which it clears or keeps.
  for (uint32_t preset : {0x00000000u, 0xffffffffu}) {
    SCOPED_TRACE(preset);
    pci_reset();
    adapter a(fn(0), 0x100e);
    a.set_address({0x00, 0x1b, 0x21, 1, 2, 3});
    ASSERT_EQ(a.pci.probe(), 0);
    // The address registers are emptied after the probe has read them, so the values checked below
    // can come only from open.
    a.pci.regs.regs.erase(reg_ral);
    a.pci.regs.regs.erase(reg_rah);
    a.pci.regs.regs[0x0400] = preset;
    a.pci.regs.regs[0x0100] = preset;
    ASSERT_EQ(vesk::ndev_open_device(a.dev()), 0);
    EXPECT_EQ(a.pci.regs.regs[reg_ral], 0x01211b00u);
    EXPECT_EQ(a.pci.regs.regs[reg_rah], 0x80000302u);
    // From all ones this gives 0xffc400ff, and from zero 0x000400fa.
    EXPECT_EQ(a.pci.regs.regs[0x0400], (preset & 0xffc0000f) | 0x000400fa);
    // From all ones this gives 0xfdfcffff: bits 16, 17 and 25 are cleared and the rest survive.
    EXPECT_EQ(a.pci.regs.regs[0x0100], (preset & 0xfdfcffff) | 0x0400801a);
    for (uint32_t block : {0x2800u, 0x3800u}) EXPECT_EQ(a.pci.regs.regs[block + 0x28] & (1u << 25), 1u << 25);

    vesk::ndev_set_irq(a.dev(), 1);
    // 0x85 is bits 0, 2 and 7: transmit done, link change and frame received.
    EXPECT_EQ(a.pci.regs.writes_to(0x00d0).back(), 0x85u);
    // Counted first because the mask register may have been written before this point; the call
    // has to add exactly one write.
    size_t clears = a.pci.regs.writes_to(0x00d8).size();
    vesk::ndev_set_irq(a.dev(), 0);
    EXPECT_EQ(a.pci.regs.writes_to(0x00d8).size(), clears + 1);
    EXPECT_EQ(a.pci.regs.writes_to(0x00d8).back(), 0x85u);

    vesk::ndev_close_device(a.dev());
    // Close writes plain zero, so even the bits that open had kept are gone.
    EXPECT_EQ(a.pci.regs.regs[0x0400], 0u);
    EXPECT_EQ(a.pci.regs.regs[0x0100], 0u);
    // With length and base at zero, the adapter is left with no ring address once the driver gives
    // the memory up.
    for (uint32_t block : {0x2800u, 0x3800u}) {
      EXPECT_EQ(a.pci.regs.regs[block + 0x08], 0u) << "length";
      EXPECT_EQ(a.pci.regs.regs[block + 0x00], 0u) << "base";
    }
    a.pci.remove();
  }
  expect_heap_back();
}

TEST_F(IntelGigabit, AnEepromThatNeverAnswersFailsProbeAfterAHundredMilliseconds) {
  adapter a(fn(0), 0x100e);
  // A done bit of 0 makes every read say not done, and no address was put in the registers, so the
  // probe depends on the EEPROM.
  a.eeprom(0, {});
  uint64_t start = now_ms();
  EXPECT_EQ(positive(a.pci.probe()), 0x2d65408eu);
  EXPECT_GE(now_ms() - start, 100u);
  EXPECT_LT(now_ms() - start, 400u);
  // A hundred polls in at least 100 ms means about a millisecond for each. The upper limit above
  // leaves room for the resets.
  EXPECT_EQ(a.pci.regs.reads_of(reg_eerd), 100u) << "a hundred polls for either done bit";
  // The adapter is reset after the last EEPROM poll.
  size_t last_eerd = 0;
  for (size_t i = 0; i < a.pci.regs.log.size(); i++)
    if (a.pci.regs.log[i].reg == reg_eerd) last_eerd = i;
  bool reset_after = false;
  // Looks for a control write with bit 26 after the last EEPROM access. The reset at the start of
  // the probe comes earlier in the log and does not count.
  for (size_t i = last_eerd; i < a.pci.regs.log.size(); i++) {
    const reg_access& x = a.pci.regs.log[i];
    reset_after = reset_after || (x.write && x.reg == reg_ctrl && (x.value & (1u << 26)));
  }
  EXPECT_TRUE(reset_after);
  // A failed probe has to undo everything: no driver data on the function, no device in the lists
  // and no memory held.
  EXPECT_EQ(a.pci.func.priv, nullptr);
  EXPECT_TRUE(devices_empty());
  expect_heap_back();
}

// One adapter, probed and open; the fixture closes and removes it.
class OpenGigabit : public IntelGigabit {
 public:
  // The device id is read from `device_` here, so a derived fixture has to set it in its
  // constructor. The set-up is public so that a test can run it again for each row of a table.
  void SetUp() override {
    IntelGigabit::SetUp();
    nic_ = std::make_unique<adapter>(fn(0), device_);
    nic_->set_address({0x00, 0x1b, 0x21, 1, 2, 3});
    ASSERT_EQ(nic_->pci.probe(), 0);
    dev_ = nic_->dev();
    ASSERT_NO_FATAL_FAILURE(open(dev_));
  }
  // The base teardown comes first because it closes and removes the device through the overrides
  // below, which need `nic_`.
  void TearDown() override {
    IntelGigabit::TearDown();
    nic_.reset();
    dev_ = nullptr;
  }
  // Null when the set-up stopped before making an adapter, so the teardown can ask at any stage.
  network_device* dev() const override { return nic_ ? nic_->dev() : nullptr; }
  bool probed() const override { return nic_ && nic_->pci.func.priv; }
  void unbind() override { nic_->pci.remove(); }
  reg_device& regs() { return nic_->pci.regs; }
  uint16_t device_ = 0x100e;
  std::unique_ptr<adapter> nic_;
  network_device* dev_ = nullptr;
};

TEST_F(OpenGigabit, FifteenInFlightFillTheRingUntilCompletionsFreeIt) {
  // Held descriptors are still captured on the wire, which is why all fifteen frames can be
  // checked before any completes.
  nic_->rings.hold_tx = true;
  for (int i = 0; i < 15; i++) ASSERT_EQ(send(dev_, test_frame(uint8_t(i))), 0) << i;
  // One more than fifteen would bring the tail round to the head, and equal indices mean an empty
  // ring.
  EXPECT_EQ(positive(send(dev_, test_frame(0xee))), 0x2a654089u);
  EXPECT_EQ(error_count(dev_->tx_stats, 0x2a654089u), 1u);
  ASSERT_EQ(nic_->rings.wire.frames.size(), 15u);
  EXPECT_EQ(nic_->rings.wire.frames[14].bytes, test_frame(14));
  // Plain descriptors: end of packet, FCS, report status.
  EXPECT_EQ(nic_->rings.tx_words[0] >> 24 & 0xff, 0x0bu);

  // The flag is cleared separately because release_tx writes back only the descriptors held so
  // far. It also raises the transmit cause, which the poll then finds.
  nic_->rings.hold_tx = false;
  nic_->rings.release_tx();
  poll(dev_);
  EXPECT_EQ(dev_->tx_stats.good, 15u);
  EXPECT_EQ(send(dev_, test_frame(0x42)), 0);
  EXPECT_EQ(nic_->rings.wire.frames.back().bytes, test_frame(0x42));
}

TEST_F(OpenGigabit, OnePollPerCause) {
  struct row {
    const char* name;
    // Acts on the freshly opened fixture and leaves a cause for the single poll that follows.
    std::function<void(OpenGigabit&)> act;
    uint32_t rx_error;  // positive code counted once, 0 for none
    uint32_t tx_error;
    size_t queued;
    bool link_up;
  };
  const row rows[] = {
      {"a good frame is handed up", [](OpenGigabit& t) { ASSERT_TRUE(t.nic_->rings.receive(test_frame(1))); }, 0, 0, 1,
       true},
      {"a damaged frame is a receive error",
       [](OpenGigabit& t) { ASSERT_TRUE(t.nic_->rings.receive(test_frame(2), 1)); }, 0x1d654098u, 0, 0, true},
      {"a length beyond the buffer is a receive error",
       [](OpenGigabit& t) { ASSERT_TRUE(t.nic_->rings.receive(test_frame(3), 0, 4000)); }, 0x1d654198u, 0, 0, true},
      {"an overrun counts one receive error", [](OpenGigabit& t) { t.regs().regs[reg_icr] = 1u << 10; },
       0x2a654089u, 0, 0, true},
      {"a stray cause bit counts one transmit error", [](OpenGigabit& t) { t.regs().regs[reg_icr] = 1u << 3; }, 0,
       0x3c654083u, 0, true},
      {"the 82574's queue and summary bits are no fault",
       [](OpenGigabit& t) { t.regs().regs[reg_icr] = (1u << 20) | (1u << 22) | (1u << 24) | (1u << 31); }, 0, 0, 0,
       true},
      {"a frame missed for want of a buffer drains the ring, no fault",
       [](OpenGigabit& t) {
         // Receiving raises bit 7, and the next line overwrites the cause register without it. The
         // frame can then be found only if bits 4 and 6 lead the driver to the ring.
         ASSERT_TRUE(t.nic_->rings.receive(test_frame(4)));
         t.regs().regs[reg_icr] = (1u << 6) | (1u << 4);
       },
       0, 0, 1, true},
      {"the 82574's received-acknowledgement bit drains the ring, no fault",
       [](OpenGigabit& t) {
         ASSERT_TRUE(t.nic_->rings.receive(test_frame(5)));
         // As above, the ordinary receive cause is overwritten, leaving bit 17 and the summary bit
         // to get the frame drained.
         t.regs().regs[reg_icr] = (1u << 17) | (1u << 31);
       },
       0, 0, 1, true},
      {"a link change is read",
       [](OpenGigabit& t) {
         // The status changes before the cause is raised, and the driver learns of it only by
         // reading the register again.
         t.regs().regs[reg_status] = 0;
         t.regs().regs[reg_icr] = 1u << 2;
       },
       0, 0, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts on a new adapter, so counters begin at zero and can be compared with exact
    // values.
    TearDown();
    SetUp();
    size_t tail_writes = regs().writes_to(rx_tail).size();
    r.act(*this);
    poll(dev_);
    // A row with an error counts that one code; a row without requires that nothing at all was
    // counted as bad. The overrun has the same code as a refused send, and only the receive
    // counters tell them apart.
    EXPECT_EQ(r.rx_error ? error_count(dev_->rx_stats, r.rx_error) : dev_->rx_stats.bad, r.rx_error ? 1u : 0u);
    EXPECT_EQ(r.tx_error ? error_count(dev_->tx_stats, r.tx_error) : dev_->tx_stats.bad, r.tx_error ? 1u : 0u);
    EXPECT_EQ(received(dev_).size(), r.queued);
    EXPECT_EQ(vesk::ndev_link_ok(dev_), r.link_up);
    // A buffer taken is replaced in the same poll: 63 of the 64 slots stay
    // posted, the tail now wrapped to slot 0.
    if (nic_->rings.rx_head() == 1) {
      // The refill goes into slot 63, the one left empty, and moves the tail from 63 to (63 + 1) %
      // 64 = 0.
      EXPECT_EQ(regs().writes_to(rx_tail).size(), tail_writes + 1);
      EXPECT_EQ(regs().regs[rx_tail], 0u);
    }
  }
}

class OpenGigabitPollingAlways : public OpenGigabit {
 protected:
  // This id has driver data 2 in the table, which asks for the receive ring to be examined on
  // every poll.
  OpenGigabitPollingAlways() { device_ = 0x100f; }
};

TEST_F(OpenGigabitPollingAlways, FramesArriveWithTheCauseRegisterAtZero) {
  ASSERT_TRUE(nic_->rings.receive(test_frame(7)));
  // Receiving raised the cause bit; clearing it leaves the poll no interrupt cause to go by.
  regs().regs[reg_icr] = 0;
  poll(dev_);
  EXPECT_EQ(received(dev_).size(), 1u);
}

TEST_F(OpenGigabit, ReopeningStartsBothRingsAtSlotZero) {
  // Moves both rings away from slot 0, since a restart would not show on rings that had never been
  // used.
  for (int i = 0; i < 3; i++) ASSERT_EQ(send(dev_, test_frame(uint8_t(i))), 0);
  ASSERT_TRUE(nic_->rings.receive(test_frame(9)));
  poll(dev_);
  vesk::ndev_flush_received(dev_);
  // Repeated so that anything carried over from one close to the next open has several chances to
  // show.
  for (int cycle = 0; cycle < 3; cycle++) {
    close(dev_);
    EXPECT_EQ(regs().regs[0x0100], 0u) << "receive off";
    open(dev_);
    EXPECT_EQ(regs().regs[rx_tail], 63u);
    ASSERT_EQ(send(dev_, test_frame(0x50)), 0);
    // A tail of 1 after one send proves that the frame went into slot 0.
    EXPECT_EQ(regs().regs[tx_tail], 1u);
    EXPECT_EQ(nic_->rings.wire.frames.back().bytes, test_frame(0x50));
    ASSERT_TRUE(nic_->rings.receive(test_frame(0x51)));
    poll(dev_);
    EXPECT_EQ(nic_->rings.rx_head(), 1u);
    vesk::ndev_flush_received(dev_);
  }
}

TEST_F(OpenGigabit, TheWireCaptureIsAPcap) {
  ASSERT_EQ(send(dev_, test_frame(0x61)), 0);
  std::string path = vesk::test::temp_file("intel_wire.pcap");
  ASSERT_TRUE(nic_->rings.wire.write_pcap(path));
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // A pcap file starts with a 24-byte file header, and each packet has a 16-byte header of its
  // own.
  uint8_t header[24 + 16];
  ASSERT_EQ(fread(header, 1, sizeof(header), f), sizeof(header));
  fclose(f);
  EXPECT_EQ(vesk::load_le32(header), 0xa1b2c3d4u);
  // The third word of the packet header is the number of bytes captured, here the whole 60-byte
  // frame.
  EXPECT_EQ(vesk::load_le32(header + 24 + 8), 60u);
}

}  // namespace
