// The Sundance IP100 driver on a model of the controller: its EEPROM
// interface, the bit-banged MII port (the MDIO model), a receive list and
// a transmit list it walks.
#include "drivers/net/legacy/sundance.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/byteorder.h"
#include "mdio_model.h"
#include "old_pci_bench.h"

namespace {

using namespace old_pci;

// The controller's registers and bits, from its description.
constexpr uint32_t r_tx_list = 0x04, r_rx_list = 0x10, r_asic = 0x30, r_asic_reset = 0x32, r_eeprom_data = 0x34,
                   r_eeprom_control = 0x36, r_irq_enable = 0x4c, r_ctrl0 = 0x50, r_ctrl1 = 0x52,
                   r_station = 0x54, r_max_frame = 0x5a, r_rx_mode = 0x5c, r_mii = 0x5e, r_hash = 0x60;
constexpr uint32_t mii_clock = 0x01, mii_data = 0x02, mii_drive = 0x04;
constexpr uint32_t rx_done = 1u << 15, tx_done = 1u << 16;
constexpr uint8_t mac[6] = {0x00, 0x05, 0x5d, 0xaa, 0xbb, 0xcc};

// A write handler acts on commands at once, inside the driver's register write, and a read handler
// supplies busy bits and the MII data line. Descriptors in both lists have 16 bytes: next address
// at 0, status at 4, buffer address at 8 and fragment length at 12, with bit 31 marking the last
// fragment.
class sundance_model {
 public:
  sundance_model(uint16_t base, const void* dma, size_t size)
      : dma_(reinterpret_cast<uintptr_t>(dma)), size_(size), window_(regs, base, 0x80) {
    // The EEPROM keeps the address in words 0x10 to 0x12, low byte first: 00 05 becomes 0x0500 and
    // 5d aa becomes 0xaa5d.
    for (int i = 0; i < 3; i++) eeprom[0x10 + i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
    // The registers with their widths and the bits they act on.
    using rd = vesk::test::reg_device;
    regs.declare(r_tx_list, rd::w32);
    regs.declare(r_rx_list, rd::w32);
    regs.declare(0x16, rd::w8);       // transmit start threshold
    regs.declare(0x18, rd::w16);      // receive early threshold
    regs.declare(0x1c, rd::w8, 0x1);  // receive DMA polling
    regs.declare(r_asic, rd::w32, 0x200);
    regs.declare(r_asic_reset, rd::w16, 0x7f);
    regs.declare(r_eeprom_data, rd::w16, 0);
    regs.declare(r_eeprom_control, rd::w16, 0x3ff);
    regs.declare(0x46, rd::w16, 0);  // transmit poll
    regs.declare(r_irq_enable, rd::w16);
    regs.declare(0x4e, rd::w16);  // interrupt status
    regs.declare(r_ctrl0, rd::w16, 0x120);
    regs.declare(r_ctrl1, rd::w16, 0x1b40);
    regs.declare_block(r_station, 3, 2, rd::w16);
    regs.declare(r_max_frame, rd::w16);
    regs.declare(r_rx_mode, rd::w8, 0x7);
    regs.declare(r_mii, rd::w8, mii_clock | mii_data | mii_drive);
    regs.declare_block(r_hash, 4, 2, rd::w16);
    regs.on_write = [this](uint32_t reg, uint32_t, uint64_t value) { written(reg, uint32_t(value)); };
    regs.on_read = [this](uint32_t reg, uint32_t) -> std::optional<uint64_t> {
      // Only the data bit is given back; clock and drive read as zero, so the driver can't recover
      // them from the port.
      if (reg == r_mii) return mdio.data() ? mii_data : 0;
      if (reg == r_eeprom_control) {
        uint64_t v = regs.regs[r_eeprom_control] & 0x7fff;
        // Bit 15 is the busy flag. After a read command it is set for three reads and clear on the
        // fourth. The value never_ is not counted down, so a stuck EEPROM stays busy for good.
        if (eeprom_busy_ != 0) {
          if (eeprom_busy_ != never_) eeprom_busy_--;
          return v | 0x8000;
        }
        return v;
      }
      if (reg == r_asic) {
        // Reads give the asic member plus the busy bit, while the driver's writes land in regs.
        // Tests therefore set asic to choose the straps and look in regs to see what was written.
        uint64_t v = asic;
        if (reset_busy_ > 0) {
          reset_busy_--;
          v |= 1u << 26;
        }
        return v;
      }
      // An empty result leaves the read to the register device.
      return std::nullopt;
    };
  }

  vesk::test::reg_device regs;
  vesk::test::mdio_bus_model mdio;
  uint16_t eeprom[256] = {};
  uint32_t asic = 0;
  std::vector<bytes> sent;
  vesk::test::wire_capture wire;
  bool tx_stuck = false;
  bool eeprom_stuck = false;

  // Puts one frame into the next receive descriptor as the controller would. It returns false,
  // leaving the ring as it was, when the descriptor is still taken, the frame is larger than the
  // fragment, or an address lies outside the DMA area. A claimed length of 0 means the real one.
  bool receive(const bytes& frame, uint32_t errors = 0, uint32_t claimed = 0) {
    // The list head is read on the first frame only; after that rx_ follows the next links.
    if (!rx_) rx_ = uint32_t(regs.regs[r_rx_list]);
    uint8_t* d = at(rx_, 16);
    // A done bit still set means the driver has not yet given the descriptor back, so the ring is
    // full.
    if (!d || (vesk::load_le32(d + 4) & rx_done)) return false;
    vesk::test::reg_device::check_bits("receive descriptor status", rx_ + 4, vesk::load_le32(d + 4), 0);
    vesk::test::reg_device::check_bits("receive fragment length", rx_ + 12, vesk::load_le32(d + 12), 0x80001fff);
    EXPECT_EQ(vesk::load_le32(d + 12), 0x80000600u) << "one last fragment of 1536 bytes";
    if (frame.size() > (vesk::load_le32(d + 12) & 0x1fff)) return false;
    uint8_t* buffer = at(vesk::load_le32(d + 8), frame.size());
    if (!buffer) return false;
    std::memcpy(buffer, frame.data(), frame.size());
    uint32_t length = claimed ? claimed : uint32_t(frame.size());
    // The length takes the low 13 bits. A 100-byte frame with error 0x4000 stores 0x8000 | 0x4000
    // | 0x64 = 0xc064; a claimed length of 3 stores 0x8003.
    vesk::store_le32(d + 4, (length & 0x1fff) | rx_done | errors);
    // Bad frames move the ring on too, so the driver has to return their descriptors as well.
    rx_ = vesk::load_le32(d);
    return true;
  }

 private:
  static constexpr int never_ = -1;
  // Turns an address from a descriptor into a pointer within the driver's DMA structure. Callers
  // stop on null.
  uint8_t* at(uint64_t address, size_t length) { return vesk::test::dma_area_at(dma_, size_, address, length); }
  void written(uint32_t reg, uint32_t value) {
    if (reg == r_mii) mdio.lines(value & mii_clock, value & mii_drive, value & mii_data);
    // Bits 8 and 9 equal to 2 make a read of the word in the low eight bits: 0x210 loads word
    // 0x10. The data is there at once even when the EEPROM is stuck, so a driver that ignored the
    // busy flag would still see the address.
    if (reg == r_eeprom_control && (value & 0x300) == 0x200) {
      regs.regs[r_eeprom_data] = eeprom[value & 0xff];
      eeprom_busy_ = eeprom_stuck ? never_ : 3;
    }
    // A write here, whatever its value, makes the next three reads of r_asic show bit 26.
    if (reg == r_asic_reset) reset_busy_ = 3;
    // A new list address drops the old position, so a driver attached again starts at its new
    // head.
    if (reg == r_rx_list) rx_ = 0;
    if (reg == r_ctrl1 && (value & 0x100)) transmit();
  }
  // Sends the whole chain before the driver's register write returns. It ends at a zero next
  // address, at a descriptor already done, or after four descriptors, which keeps a circular list
  // from running forever.
  void transmit() {
    uint32_t at_desc = uint32_t(regs.regs[r_tx_list]);
    for (int guard = 0; at_desc && guard < 4; guard++) {
      uint8_t* d = at(at_desc, 16);
      if (!d) return;
      uint32_t status = vesk::load_le32(d + 4);
      if (status & tx_done) return;
      uint32_t fragment = vesk::load_le32(d + 12);
      uint32_t length = fragment & 0x1fff;
      vesk::test::reg_device::check_bits("transmit descriptor status", at_desc + 4, status, 0x1);
      vesk::test::reg_device::check_bits("transmit fragment length", at_desc + 12, fragment, 0x80001fff);
      EXPECT_TRUE(fragment & 0x80000000) << "the one fragment is the last";
      uint8_t* buffer = at(vesk::load_le32(d + 8), length);
      if (!buffer) return;
      sent.emplace_back(buffer, buffer + length);
      wire.add(buffer, length);
      // The frame is already recorded, but without the done bit the driver is left waiting until
      // its own timeout.
      if (tx_stuck) return;
      vesk::store_le32(d + 4, status | tx_done);
      at_desc = vesk::load_le32(d);
    }
  }
  uintptr_t dma_;
  size_t size_;
  // Declared after regs, so the registers exist before the port window refers to them and outlive
  // it.
  vesk::test::port_window window_;
  int eeprom_busy_ = 0;
  int reset_busy_ = 0;
  uint32_t rx_ = 0;
};

class Sundance : public OldPci {
 protected:
  Sundance() : OldPci(vesk::sundance_pci_attach, vesk::sundance_pci_detach) {}
  // Builds the card, its controller and one PHY at address 1. Tests change the PHY or the model
  // after this and before attach(), since the probe reads them.
  void make(uint16_t vendor = 0x13f0, uint16_t device = 0x0201, uint8_t revision = 0x14) {
    model.reset();
    card(vendor, device, revision);
    // The card's identifier has to point at the matching entry of the driver's own table; without
    // a match func.id stays as card() left it.
    for (const vesk::pci_id_entry& id : vesk::sundance_pci_ids)
      if (id.vendor == vendor && id.device == device) func.id = &id;
    func.irq = 11;
    // The model may reach only the driver's DMA structure, so a descriptor or buffer address
    // outside it is refused.
    model = std::make_unique<sundance_model>(io_base, &vesk::sundance_dma, sizeof(vesk::sundance_dma));
    phy = &model->mdio.add_phy(1);
    phy->regs[0] = 0x3100;
    phy->regs[1] = 0x782d;
    phy->regs[4] = 0x01e1;
    phy->regs[5] = 0x41e1;
  }
  // Looks at the stored value without the read handler, so a check neither sees busy bits nor uses
  // up their countdown.
  uint64_t reg(uint32_t r) { return model->regs.regs[r]; }
  std::unique_ptr<sundance_model> model;
  vesk::test::mii_phy* phy = nullptr;
};

TEST_F(Sundance, ProbeSetsSpeedAndDuplex) {
  struct row {
    const char* name;
    uint16_t device;
    uint32_t asic;
    uint16_t status, partner;
    bool preamble_required;
    uint32_t ctrl0;  // duplex and flow-control bits of MAC control 0
    const char* printed;
  };
  // The link is what the advertisement 0x01e1 and the partner share: 0x41e1 leaves 100 Mb/s full
  // duplex (0x100), 0x0041 leaves 0x40 for 10 Mb/s full, and 0x0021 leaves 0x20 for 10 Mb/s half.
  // Status 0x786d is 0x782d plus bit 6, the PHY's offer to do without the preamble. The last row's
  // partner offers only 10 Mb/s half, so its result can come only from the strap.
  const row rows[] = {
      {"100 Mb/s full duplex by auto-negotiation", 0x0201, 0, 0x782d, 0x41e1, true, 0x120, "100Mbps, Full-Duplex"},
      {"10 Mb/s half duplex", 0x0201, 0, 0x782d, 0x0021, true, 0, "10Mbps, Half-Duplex"},
      {"10 Mb/s full duplex", 0x0201, 0, 0x782d, 0x0041, true, 0x120, "10Mbps, Full-Duplex"},
      {"a PHY that takes frames without the preamble", 0x0201, 0, 0x786d, 0x41e1, false, 0x120,
       "100Mbps, Full-Duplex"},
      {"an IP100A strapped to 100 Mb/s full duplex", 0x0200, 0x80, 0x782d, 0x0021, true, 0x120,
       "Override speed=100, Full duplex"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(0x13f0, r.device);
    model->asic = r.asic;
    model->mdio.preamble_required = r.preamble_required;
    phy->regs[1] = r.status;
    phy->regs[5] = r.partner;
    attach();
    EXPECT_EQ(address(), bytes(mac, mac + 6));
    // Each station register takes two address bytes, the first in the low half.
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(reg(r_station + 2 * i), uint32_t(mac[2 * i] | mac[2 * i + 1] << 8));
    EXPECT_EQ(reg(r_ctrl0), r.ctrl0);
    std::string text = console_text();
    EXPECT_NE(text.find(r.printed), std::string::npos) << text;
    char found[80];
    std::snprintf(found, sizeof(found), " sundance: Found %s Vendor=0x13F0 Device=0x%X",
                  r.device == 0x0200 ? "ip100a" : "sundance", r.device);
    EXPECT_NE(text.find(found), std::string::npos) << text;
    if (r.asic) {
      // 0x2100 is 100 Mb/s (0x2000) and full duplex (0x0100) with the negotiation bit 0x1000
      // clear.
      EXPECT_EQ(phy->regs[0], 0x2100u) << "100 Mb/s full duplex forced";
      EXPECT_NE(text.find("ip100a: Link changed: 100Mbps ,full duplex."), std::string::npos) << text;
    }
    EXPECT_EQ(vesk::sundance_nic.preamble_needed, r.preamble_required ? 1u : 0u);
    EXPECT_EQ(reg(r_max_frame), 1528u);
    EXPECT_EQ(reg(r_rx_mode), 7u);
    EXPECT_EQ(reg(r_asic_reset), 0x7fu);
    EXPECT_EQ(reg(0x1c), 1u) << "revision 0x14";
    EXPECT_EQ(reg(r_hash + 6), 0xffffu);
    EXPECT_EQ(dev()->parent->desc.irq, 11u);
    // The next row's make() takes the model away, so the driver has to let go of it first.
    detach();
  }
}

// The scan stops at the fourth PHY it finds: a fifth, whose advertisement
// would turn full duplex off, is never read.
TEST_F(Sundance, TheScanStopsAtFourPhys) {
  make();
  // With the PHY that make() puts at address 1, addresses 2, 3 and 4 make four and 9 is the fifth.
  // Its 0x0021 shares no full-duplex mode with the partner.
  for (uint32_t a : {2u, 3u, 4u, 9u}) {
    vesk::test::mii_phy& p = model->mdio.add_phy(a);
    p.regs[1] = 0x782d;
    p.regs[4] = a == 9 ? 0x0021 : 0x01e1;
  }
  attach();
  EXPECT_EQ(reg(r_ctrl0), 0x120u) << "full duplex and flow control";
  detach();
}

TEST_F(Sundance, WithoutAPhyOrAnEepromAnswerTheProbeGoesOn) {
  make();
  model->mdio.phys.clear();
  model->eeprom_stuck = true;
  uint64_t before = vesk::test::now_ms();
  attach();
  // The waits on a busy flag that stays set must all end within one second of the test's clock.
  EXPECT_LE(vesk::test::now_ms() - before, 1000u);
  EXPECT_EQ(address(), bytes(6, 0)) << "an EEPROM that never answers gives zeros";
  EXPECT_NE(console_text().find("sundance: No MII transceiver found!"), std::string::npos);
}

TEST_F(Sundance, FramesBothWaysAndRoundTheReceiveRing) {
  make();
  attach();
  // Runs after each frame sent and looks at the last value written, so a transmitter turned off
  // and then on again would fail.
  auto transmitter_off = [this](size_t) {
    EXPECT_EQ(model->regs.writes_to(r_ctrl1).back(), 0x200u) << "the transmitter is off between frames";
  };
  expect_frames_both_ways(*model, mac,
                          {.out = {20, 1514, 61}, .in = {60, 1514, 100, 300, 400, 500}, .after_send = transmitter_off});
}

TEST_F(Sundance, BadFramesAreDroppedAndTheRingGoesOn) {
  make();
  attach();
  struct row {
    const char* name;
    uint32_t errors, claimed;
  };
  const row rows[] = {
      {"a receive error", 0x4000, 0}, {"a frame error", 0x100000, 0}, {"too short", 0, 3}, {"too long", 0, 1515},
  };
  // A claimed length of 3 is less than an Ethernet header, and 1515 is one byte over the longest
  // frame of 1514. In those rows the error bits are zero, so the length check alone has to drop
  // the frame.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(model->receive(frame_of(100, 1), r.errors, r.claimed));
    EXPECT_TRUE(received().empty());
  }
  expect_ring_goes_on_and_oversized_refused(*model, vesk::sundance_tx_frame);
}

TEST_F(Sundance, ATransmitThatNeverCompletesIsBounded) {
  make();
  attach();
  expect_stuck_transmit_bounded(*model, 2000, 2500, {"TX Time Out"});
  // The statistics are looked up by positive error code, so the driver's timeout code is converted
  // first. One lost frame must count once.
  EXPECT_EQ(vesk::test::error_count(dev()->tx_stats, vesk::error_positive(vesk::error_code(
                                                        vesk::errnum::etimedout, vesk::errfile_sundance, 2))),
            1u);
}

TEST_F(Sundance, InterruptControl) {
  make();
  attach();
  model->regs.regs[0x4e] = 0xffff;
  vesk::sundance_irq_ctl(&vesk::legacy_wrapped_nic, 1);
  // The masks share no bits and together fill the word: 0xfa39 + 0x05c6 = 0xffff.
  EXPECT_EQ(reg(r_irq_enable), (0xffffu & 0xfa39u) + 0x5c6u);
  vesk::sundance_irq_ctl(&vesk::legacy_wrapped_nic, 0);
  EXPECT_EQ(reg(r_irq_enable), 0xfa39u);
  // Action 2 raises an interrupt through the ASIC control; others do
  // nothing.
  model->regs.regs[r_asic] = 0;
  // Action 3 comes before action 2, while the register still holds the zero just stored, so a
  // write by the wrong action would show.
  vesk::sundance_irq_ctl(&vesk::legacy_wrapped_nic, 3);
  EXPECT_EQ(reg(r_asic), 0u);
  EXPECT_EQ(reg(r_irq_enable), 0xfa39u);
  vesk::sundance_irq_ctl(&vesk::legacy_wrapped_nic, 2);
  EXPECT_EQ(reg(r_asic), 0x200u);
}

TEST_F(Sundance, ArpAndUdpThroughTheStack) {
  make();
  exchange_with(*model, "sundance_wire");
}

TEST_F(Sundance, CyclesAndDetachGiveMemoryBackAndStopTheMac) {
  make();
  cycle_and_detach();
  // Detaching has to leave the interrupt enables at zero, whatever the cycles before it set.
  EXPECT_EQ(reg(r_irq_enable), 0u);
  EXPECT_EQ(reg(r_ctrl1), 0x1240u);
}

}  // namespace
