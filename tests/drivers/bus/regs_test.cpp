#include "drivers/bus/regs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/fake_platform.h"
#include "support/fake_regs.h"

namespace {

using vesk::mmio_region;
using vesk::port_region;
using vesk::test::port_window;
using vesk::test::reg_access;
using vesk::test::reg_device;

constexpr bool R = false;
constexpr bool W = true;

// ---- a driver's view: a register map and one routine over it ----

// The shape every driver's register map takes: names for the offsets and
// for the bits, nothing numbered at the call site.
namespace toy_reg {
constexpr uint32_t ctrl = 0x00;
constexpr uint32_t status = 0x08;
constexpr uint32_t ring = 0x10;  // 64 bits
constexpr uint32_t doorbell = 0x18;
}  // namespace toy_reg
namespace toy_ctrl {
constexpr uint32_t reset = 1u << 26;
constexpr uint32_t enable = 1u << 1;
}  // namespace toy_ctrl
namespace toy_status {
constexpr uint32_t resetting = 1u << 0;
}  // namespace toy_status

// Resets the toy adapter, gives it a ring and rings the doorbell; false
// when the reset does not finish.
bool toy_start(const mmio_region& regs, uint64_t ring_phys) {
  regs.write32(toy_reg::ctrl, regs.read32(toy_reg::ctrl) | toy_ctrl::reset);
  int tries = 10;
  while (regs.read32(toy_reg::status) & toy_status::resetting)
    if (--tries == 0) return false;
  regs.write64(toy_reg::ring, ring_phys);
  regs.write32(toy_reg::ctrl, toy_ctrl::enable);
  vesk::wmb();
  regs.write32(toy_reg::doorbell, 1);
  return true;
}

TEST(Regs, ADriverReachesTheFakeThroughItsRegisterMap) {
  reg_device dev;
  dev.regs[toy_reg::ctrl] = 0x40;
  // The reset takes two status reads to finish.
  int busy_reads = 2;
  dev.on_write = [&](uint32_t reg, uint32_t, uint64_t value) {
    if (reg == toy_reg::ctrl && (value & toy_ctrl::reset)) dev.regs[toy_reg::status] = toy_status::resetting;
  };
  dev.on_read = [&](uint32_t reg, uint32_t) -> std::optional<uint64_t> {
    if (reg == toy_reg::status && busy_reads > 0 && --busy_reads == 0) dev.regs[toy_reg::status] = 0;
    return std::nullopt;
  };

  ASSERT_TRUE(toy_start(dev.region(), 0x1234'5678'9abc'def0));

  const std::vector<reg_access> expected = {
      {R, toy_reg::ctrl, 4, 0x40},
      {W, toy_reg::ctrl, 4, 0x40 | toy_ctrl::reset},
      {R, toy_reg::status, 4, toy_status::resetting},
      {R, toy_reg::status, 4, 0},
      {W, toy_reg::ring, 8, 0x1234'5678'9abc'def0},
      {W, toy_reg::ctrl, 4, toy_ctrl::enable},
      {W, toy_reg::doorbell, 4, 1},
  };
  EXPECT_EQ(dev.log, expected);
}

TEST(Regs, AResetThatNeverFinishesIsReported) {
  reg_device dev;
  dev.regs[toy_reg::status] = toy_status::resetting;
  EXPECT_FALSE(toy_start(dev.region(), 0));
  EXPECT_EQ(dev.reads_of(toy_reg::status), 10u);
  EXPECT_TRUE(dev.writes_to(toy_reg::doorbell).empty());
}

// ---- memory regions over the fake ----

TEST(Regs, MemoryAccessesReachTheFakeInOrderWithWidthAndOffset) {
  reg_device dev;
  dev.regs = {{0x00, 0xa1}, {0x02, 0xb2c3}, {0x04, 0xd4e5f607}, {0x08, 0x0102'0304'0506'0708}};
  const mmio_region regs = dev.region();

  EXPECT_EQ(regs.read8(0x00), 0xa1);
  EXPECT_EQ(regs.read16(0x02), 0xb2c3);
  EXPECT_EQ(regs.read32(0x04), 0xd4e5f607u);
  EXPECT_EQ(regs.read64(0x08), 0x0102'0304'0506'0708u);
  regs.write8(0x7f, 0x5a);
  regs.write16(0x7e, 0xbeef);
  regs.write32(0x1000, 0xcafe'f00d);
  regs.write64(0xfff8, 0xffff'ffff'0000'0001);

  const std::vector<reg_access> expected = {
      {R, 0x00, 1, 0xa1},
      {R, 0x02, 2, 0xb2c3},
      {R, 0x04, 4, 0xd4e5f607},
      {R, 0x08, 8, 0x0102'0304'0506'0708},
      {W, 0x7f, 1, 0x5a},
      {W, 0x7e, 2, 0xbeef},
      {W, 0x1000, 4, 0xcafe'f00d},
      {W, 0xfff8, 8, 0xffff'ffff'0000'0001},
  };
  EXPECT_EQ(dev.log, expected);
}

TEST(Regs, SixtyFourBitRegistersKeepBothHalves) {
  reg_device dev;
  const mmio_region regs = dev.region();
  // One access of eight bytes, not two of four: a device latches the
  // address of a ring only on the access that carries all of it.
  regs.write64(0x20, 0x8000'0001'0000'0002);
  ASSERT_EQ(dev.log.size(), 1u);
  EXPECT_EQ(dev.log[0], (reg_access{W, 0x20, 8, 0x8000'0001'0000'0002}));
  EXPECT_EQ(regs.read64(0x20), 0x8000'0001'0000'0002u);
  // A narrower read of the same register sees its low part only.
  EXPECT_EQ(regs.read32(0x20), 0x0000'0002u);
}

TEST(Regs, HooksAnswerReadsAndUnsetRegistersReadAsConfigured) {
  reg_device dev;
  dev.unset = ~uint64_t{0};
  // A status register that clears on read.
  dev.regs[0x0c] = 0x5;
  dev.on_read = [&](uint32_t reg, uint32_t) -> std::optional<uint64_t> {
    if (reg != 0x0c) return std::nullopt;
    uint64_t v = dev.regs[reg];
    dev.regs[reg] = 0;
    return v;
  };
  const mmio_region regs = dev.region();
  EXPECT_EQ(regs.read32(0x0c), 0x5u);
  EXPECT_EQ(regs.read32(0x0c), 0u);
  EXPECT_EQ(regs.read16(0x40), 0xffffu);
  EXPECT_EQ(regs.read64(0x48), ~uint64_t{0});
}

// ---- memory regions over real memory ----

TEST(Regs, ARegisterInMemoryIsLittleEndian) {
  alignas(8) uint8_t mmio[16] = {};
  const mmio_region regs(static_cast<volatile void*>(mmio));

  regs.write32(0x4, 0x1122'3344);
  const uint8_t after_write32[16] = {0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::memcmp(mmio, after_write32, sizeof mmio), 0);
  EXPECT_EQ(regs.read8(0x4), 0x44);
  EXPECT_EQ(regs.read8(0x7), 0x11);
  EXPECT_EQ(regs.read16(0x6), 0x1122);

  regs.write8(0x5, 0xee);
  EXPECT_EQ(regs.read32(0x4), 0x1122'ee44u);

  regs.write64(0x8, 0x0102'0304'0506'0708);
  const uint8_t high[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(mmio + 8, high, 8), 0);
  EXPECT_EQ(regs.read64(0x8), 0x0102'0304'0506'0708u);
  // Nothing outside the registers written moved.
  EXPECT_EQ(mmio[0] | mmio[1] | mmio[2] | mmio[3], 0);
}

TEST(Regs, ARegionByAddressAndByPointerAreTheSame) {
  alignas(8) uint8_t mmio[8] = {};
  mmio_region(reinterpret_cast<vesk::uptr>(mmio)).write16(2, 0xabcd);
  EXPECT_EQ(mmio_region(static_cast<volatile void*>(mmio)).read16(2), 0xabcd);
}

// ---- port regions ----

TEST(Regs, PortAccessesReachTheDeviceInItsWindow) {
  reg_device dev;
  dev.regs = {{0x00, 0x12}, {0x02, 0x3456}, {0x04, 0x789a'bcde}};
  std::vector<uint16_t> elsewhere;
  vesk::test::state().port_out = [&](uint16_t port, uint32_t, uint32_t) { elsewhere.push_back(port); };
  {
    port_window window(dev, 0xc000, 0x20);
    const port_region regs = window.region();
    EXPECT_EQ(regs.base(), 0xc000);

    EXPECT_EQ(regs.read8(0x00), 0x12);
    EXPECT_EQ(regs.read16(0x02), 0x3456);
    EXPECT_EQ(regs.read32(0x04), 0x789a'bcdeu);
    regs.write8(0x1f, 0xa5);
    regs.write16(0x10, 0xface);
    regs.write32(0x08, 0xdead'beef);
    // Just past the window: not the device's.
    regs.write8(0x20, 0x01);
    EXPECT_EQ(port_region(0xbfff).read8(0), 0xff);

    const std::vector<reg_access> expected = {
        {R, 0x00, 1, 0x12},
        {R, 0x02, 2, 0x3456},
        {R, 0x04, 4, 0x789a'bcde},
        {W, 0x1f, 1, 0xa5},
        {W, 0x10, 2, 0xface},
        {W, 0x08, 4, 0xdead'beef},
    };
    EXPECT_EQ(dev.log, expected);
    EXPECT_EQ(elsewhere, std::vector<uint16_t>{0xc020});
  }
  // The window closed: the hooks from before it are back.
  port_region(0xc000).write8(0, 0);
  EXPECT_EQ(elsewhere, (std::vector<uint16_t>{0xc020, 0xc000}));
  EXPECT_EQ(dev.log.size(), 6u);
}

}  // namespace
