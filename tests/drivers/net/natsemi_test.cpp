// The dp83815 driver on a modelled adapter of either layout, with a
// bit-level three-wire EEPROM.
#include "drivers/net/natsemi.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "eeprom_wires.h"
#include "ring_model.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"

namespace {

using namespace ring_test;
using net_test::positive;
using vesk::network_device;

constexpr uint32_t reg_command = 0x00, reg_config = 0x04, reg_eeprom = 0x08, reg_reload = 0x0c,
                   reg_status = 0x10, reg_mask = 0x14, reg_enable = 0x18, reg_tx = 0x20, reg_rx = 0x30,
                   reg_filter_control = 0x48, reg_filter_data = 0x4c;
// The configuration registers of each descriptor layout.
constexpr uint32_t reg_tx_config(bool wide) { return wide ? 0x28 : 0x24; }
constexpr uint32_t reg_rx_config(bool wide) { return wide ? 0x38 : 0x34; }
// Command: transmit enable and disable, receive enable and disable, their
// resets, the whole reset.
constexpr uint32_t cr_txe = 0x001, cr_txd = 0x002, cr_rxe = 0x004, cr_rxd = 0x008, cr_txr = 0x010, cr_rxr = 0x020,
                   cr_rst = 0x100;
constexpr uint32_t isr_rx_ok = 1u << 1, isr_tx_ok = 1u << 7;
// Transmit configuration bit 28 pads short frames; receive configuration
// bit 27 takes frames longer than 1518 bytes; the filter control's bit 31
// turns the receive filter on, bits 28-30 take every unicast, multicast
// and broadcast frame.
constexpr uint32_t txcfg_pad = 1u << 28, rxcfg_long = 1u << 27, rfcr_enable = 1u << 31, rfcr_all = 7u << 28;
int code(vesk::errnum e, uint32_t detail = 0) { return vesk::error_code(e, vesk::errfile_dp83815, detail); }
using mac = std::array<uint8_t, 6>;
const mac station = {0x00, 0xa0, 0xcc, 0x12, 0x34, 0x57};

// EEPROM words holding the address in the part's layout.
std::vector<uint16_t> eeprom_words(bool shifted) {
  std::vector<uint16_t> w(32, 0);
  uint16_t a[3];
  for (int i = 0; i < 3; i++) a[i] = uint16_t(station[2 * i] | station[2 * i + 1] << 8);
  if (shifted) {
    w[6] = uint16_t((a[0] & 1) << 15);
    w[7] = uint16_t(a[0] >> 1 | (a[1] & 1) << 15);
    w[8] = uint16_t(a[1] >> 1 | (a[2] & 1) << 15);
    w[9] = uint16_t(a[2] >> 1);
  } else {
    w[12] = a[0];
    w[11] = a[1];
    w[10] = a[2];
  }
  return w;
}

class Dp83815 : public DriverTest32 {
 protected:
  void TearDown() override {
    DriverTest32::TearDown();
    tx_.reset();
    rx_.reset();
    eeprom_.reset();
  }
  // dp83815 (32-bit descriptors, shifted address, EEPROM least
  // significant bit first) or dp83820.
  void make(bool gigabit) {
    wide_ = gigabit;
    reg_device& r = bench(vesk::pci_location(0, 9, 0), 0x100b, gigabit ? 0x0022 : 0x0020, 0x20000).regs;
    eeprom_ = std::make_unique<eeprom_test::eeprom_wires>(6, eeprom_words(!gigabit), !gigabit);
    r.regs[reg_config] = 1u << 31;
    r.hooks[reg_reload].write = [](uint64_t& s, uint64_t v, uint32_t) { s = v & ~uint64_t{4}; };
    r.hooks[reg_eeprom].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      eeprom_->lines(v & 8, v & 4, v & 1);
    };
    r.hooks[reg_eeprom].read = [this](uint64_t& s, uint32_t) { return (s & ~uint64_t{2}) | (eeprom_->data_in() ? 2 : 0); };
    // The controller follows each descriptor's link to the next.
    layout l = gigabit ? layout{.stride = 32, .status = 16, .buffer = 8, .owned = 1u << 31, .link = 0}
                       : layout{.stride = 32, .status = 4, .buffer = 8, .owned = 1u << 31, .link = 0};
    tx_ = std::make_unique<ring>(r, reg_tx, 4, l);
    rx_ = std::make_unique<ring>(r, reg_rx, 4, l);
    r.hooks[reg_command].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v & ~uint64_t{cr_rst};
      if (v & (cr_rxd | cr_rxr | cr_rst)) rx_on = false;
      if (v & cr_rxe) rx_on = true;
      if (v & (cr_txd | cr_txr | cr_rst)) return;
      if ((v & cr_txe) && tx_)
        while (tx_->owned(tx_->pos)) {
          uint32_t st = tx_->status(tx_->pos);
          uint32_t length = st & 0xfff;
          if (uint8_t* f = dma_at(tx_->buffer(tx_->pos), length)) {
            bytes out(f, f + length);
            if (out.size() < 60 && (pci_->regs.regs[reg_tx_config(wide_)] & txcfg_pad)) out.resize(60, 0);
            tx_->wire.add(out.data(), out.size());
          }
          if (hold_tx) break;
          tx_->set_status(tx_->pos, (st & ~(1u << 31)) | (1u << 27));
          tx_->pos++;
          isr |= isr_tx_ok;
        }
    };
    // Interrupt status clears when read.
    r.hooks[reg_status].read = [this](uint64_t&, uint32_t) {
      uint32_t v = isr;
      isr = 0;
      return uint64_t{v};
    };
    // The filter's data port writes the perfect-match address at the
    // index in the control register, the bytes its mask bits 16-17 name.
    r.hooks[reg_filter_data].write = [this](uint64_t& s, uint64_t v, uint32_t) {
      s = v;
      uint32_t index = pci_->regs.regs[reg_filter_control] & 0x3ff;
      if (index < 6 && !(index & 1)) {
        if (v & 0x10000) perfect_match[index] = uint8_t(v);
        if (v & 0x20000) perfect_match[index + 1] = uint8_t(v >> 8);
      }
    };
  }
  bool irq_line() {
    return (pci_->regs.regs[reg_enable] & 1) && (isr & pci_->regs.regs[reg_mask]);
  }
  // The adapter receives into the next posted buffer: ownership set.
  bool receive(const bytes& f, uint32_t status) {
    uint32_t filter = uint32_t(pci_->regs.regs[reg_filter_control]);
    if (!rx_on || (filter & (rfcr_enable | rfcr_all)) != (rfcr_enable | rfcr_all)) return false;
    if (f.size() + 4 > 1518 && !(pci_->regs.regs[reg_rx_config(wide_)] & rxcfg_long)) return false;
    uint32_t s = rx_->status(rx_->pos);
    if (s & (1u << 31)) return false;
    uint8_t* b = dma_at(rx_->buffer(rx_->pos), f.size());
    if (!b) return false;
    std::memcpy(b, f.data(), f.size());
    rx_->set_status(rx_->pos++, status | (1u << 31));
    isr |= isr_rx_ok;
    return true;
  }
  // A poll with the causes the adapter shows (besides its own).
  void poll(uint32_t status = 0) {
    isr |= status;
    dev()->op->poll(dev());
  }

  std::unique_ptr<eeprom_test::eeprom_wires> eeprom_;
  std::unique_ptr<ring> tx_, rx_;
  bool wide_ = false, hold_tx = false;
  bool rx_on = false;
  uint32_t isr = 0;
  uint8_t perfect_match[6] = {};
};

TEST_F(Dp83815, EachPartFindsItsAddressAndRunsItsLayout) {
  for (bool gigabit : {false, true}) {
    SCOPED_TRACE(gigabit ? "dp83820: words 12, 11, 10, 64-bit descriptors" : "dp83815: words 6-9 shifted");
    TearDown();
    SetUp();
    make(gigabit);
    open();
    EXPECT_EQ(0, std::memcmp(dev()->hw_address, station.data(), 6));
    EXPECT_TRUE(vesk::ndev_link_ok(dev()));
    ASSERT_EQ(send(dev(), test_frame(3)), 0);
    ASSERT_EQ(tx_->wire.frames.size(), 1u);
    EXPECT_EQ(tx_->wire.frames[0].bytes, test_frame(3));
    ASSERT_TRUE(receive(test_frame(4, 80), 84 | (1u << 27)));
    poll(1u << 1);
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c);
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(4, 80));
  }
}

TEST_F(Dp83815, TheFirstLinkCheckAfterAResetReportsAndAStatusOfZeroStillSeesTheLink) {
  make(false);
  regs().regs[reg_config] = 0;  // link down from the start
  open();
  EXPECT_FALSE(vesk::ndev_link_ok(dev()));
  ASSERT_TRUE(receive(test_frame(1), 64 | (1u << 27)));
  isr = 0;  // the descriptor written back before the cause is raised
  size_t enables = regs().writes_to(reg_command).size();
  regs().regs[reg_config] = 1u << 31;
  poll(0);
  EXPECT_TRUE(vesk::ndev_link_ok(dev()));
  // Nothing else happened: no frame taken, nothing refilled.
  EXPECT_EQ(regs().writes_to(reg_command).size(), enables);
  EXPECT_EQ(dev()->rx_stats.good, 0u);
}

TEST_F(Dp83815, TheGigabitPartAdjustsItsLinkRegister) {
  make(true);
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_TRUE(regs().regs[reg_config] & (1u << 22)) << "bit 30 clear sets bit 22";
}

TEST_F(Dp83815, AFifthTransmitIsRefusedAndHighDataToo) {
  make(false);
  open();
  hold_tx = true;
  for (int i = 0; i < 4; i++) ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
  EXPECT_EQ(positive(send(dev(), test_frame(0xee))), positive(code(vesk::errnum::enobufs)));
  high_memory high;
  vesk::iochunk c = high.chunk(0, 60, 0x5a);
  EXPECT_EQ(positive(dev()->op->transmit(dev(), vesk::borrowed_chunk(&c))), positive(code(vesk::errnum::enotsup)));
}

TEST_F(Dp83815, ReceivedLengthsAreChecked) {
  struct row {
    const char* name;
    uint32_t status;
    int error;
  };
  const row rows[] = {
      {"not good is an I/O error", 64, code(vesk::errnum::eio)},
      {"beyond the buffer", 0xfff | (1u << 27), code(vesk::errnum::eio, 1)},
      {"below the check sequence", 3 | (1u << 27), code(vesk::errnum::eio, 1)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    make(false);
    open();
    ASSERT_TRUE(receive(test_frame(1), r.status));
    poll(1u << 1);
    EXPECT_EQ(error_count(dev()->rx_stats, positive(r.error)), 1u);
    // The slot is posted again.
    EXPECT_EQ(rx_->status(0), 0x200005f2u);
  }
}

TEST_F(Dp83815, BothRingsGoRoundWithPaddingLongFramesTheFilterAndInterrupts) {
  for (bool gigabit : {false, true}) {
    SCOPED_TRACE(gigabit ? "dp83820" : "dp83815");
    TearDown();
    SetUp();
    make(gigabit);
    open();
    EXPECT_EQ(0, std::memcmp(perfect_match, station.data(), 6)) << "the station address in the filter";
    poll();
    vesk::ndev_set_irq(dev(), 1);
    EXPECT_FALSE(irq_line());
    for (int i = 0; i < 10; i++) {
      ASSERT_EQ(send(dev(), test_frame(uint8_t(i))), 0) << i;
      EXPECT_TRUE(irq_line()) << i;
      ASSERT_TRUE(receive(test_frame(uint8_t(0x40 + i)), 64 | (1u << 27))) << i;
      poll();
      EXPECT_FALSE(irq_line()) << i;
      vesk::iochunk_handle c = vesk::ndev_take_received(dev());
      ASSERT_TRUE(c) << i;
      EXPECT_EQ(bytes(c->data, c->tail), test_frame(uint8_t(0x40 + i)));
    }
    EXPECT_EQ(dev()->tx_stats.good, 10u);
    ASSERT_EQ(tx_->wire.frames.size(), 10u);
    EXPECT_EQ(tx_->wire.frames[9].bytes, test_frame(9));
    // Short frames are padded by the controller; a long (tagged) one is taken.
    ASSERT_EQ(send(dev(), bytes(20, 0x66)), 0);
    bytes padded(20, 0x66);
    padded.resize(60, 0);
    EXPECT_EQ(tx_->wire.frames.back().bytes, padded);
    ASSERT_TRUE(receive(test_frame(0x77, 1518), 1522 | (1u << 27)));
    poll();
    vesk::iochunk_handle c = vesk::ndev_take_received(dev());
    ASSERT_TRUE(c);
    EXPECT_EQ(bytes(c->data, c->tail), test_frame(0x77, 1518));
    vesk::ndev_set_irq(dev(), 0);
    ASSERT_TRUE(receive(test_frame(1), 64 | (1u << 27)));
    EXPECT_FALSE(irq_line());
    // Closed, the receiver is off.
    close();
    EXPECT_FALSE(rx_on);
  }
}

}  // namespace
