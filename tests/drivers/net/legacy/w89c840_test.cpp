// The Winbond W89C840 driver on the Tulip-family model laid out as the
// W89C840 has it: registers 4 bytes apart, the EEPROM and MII port at
// 0x24 with a direction bit and a data-in bit latched one clock late.
#include "drivers/net/legacy/w89c840.h"

#include <gtest/gtest.h>

#include <memory>

#include "old_pci_bench.h"
#include "tulip_model.h"

namespace {

using namespace old_pci;
using vesk::test::tulip_model;

constexpr uint32_t r_bus = 0x00, r_mode = 0x18, r_mc0 = 0x38, r_mc1 = 0x3c, r_station = 0x40;
constexpr uint32_t mode_rx_tx = 0x2002, mode_fdx = 0x200;
constexpr uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr int e_timed_out = vesk::error_code(vesk::errnum::etimedout, vesk::errfile_w89c840, 2);

vesk::test::tulip_hw::layout w840_map() {
  vesk::test::tulip_hw::layout map;
  map.tx_poll = 0x04;
  map.rx_ring = 0x0c;
  map.tx_ring = 0x10;
  map.mode = 0x18;
  map.rom_mii = 0x24;
  map.rx_length_mask = 0x7ff;
  map.drive_when_18_set = true;
  map.mdio_in_latched = true;
  map.tx_control_bits = 0xe20007ff;  // interrupt, last, first, end of ring, size
  map.rx_control_bits = 0x020007ff;  // end of ring, size
  map.rx_buffer_size = 1536;
  return map;
}

class W840 : public OldPci {
 protected:
  W840() : OldPci(vesk::w840_pci_attach, vesk::w840_pci_detach) {}

  void make(uint16_t vendor = 0x1050, uint16_t device = 0x0840) {
    model.reset();
    card(vendor, device);
    func.ioaddr = io_base | 1;  // the BAR's I/O flag comes along
    model = std::make_unique<tulip_model>(io_base, &vesk::w840_dma, sizeof(vesk::w840_dma), w840_map());
    // The registers with their widths and the bits they act on.
    using rd = vesk::test::reg_device;
    auto& regs = model->regs;
    regs.declare(r_bus, rd::w32, 0xe011);
    regs.declare(0x04, rd::w32, 0);  // transmit poll demand
    regs.declare(0x08, rd::w32, 0);  // receive poll demand
    regs.declare(0x0c, rd::w32);
    regs.declare(0x10, rd::w32);
    regs.declare(r_mode, rd::w32, 0x20022232);
    regs.declare(0x24, rd::w32, 0x7080f);
    regs.declare(r_mc0, rd::w32);
    regs.declare(r_mc1, rd::w32);
    regs.declare_block(r_station, 6, 1, rd::w8);
    model->rom.words[0] = 0x1100;
    model->rom.words[1] = 0x3322;
    model->rom.words[2] = 0x5544;
    phy = &model->add_phy(1);
    phy->regs[1] = 0x782d;
    phy->regs[4] = 0x01e5;  // with a selector bit the duplex test must mask off
    phy->regs[5] = 0x41e1;
  }

  std::unique_ptr<tulip_model> model;
  vesk::test::mii_phy* phy = nullptr;
};

TEST_F(W840, ProbeTakesTheEepromAddressAndDuplexFromTheFirstPhysPartner) {
  struct row {
    const char* name;
    uint16_t vendor, device;
    uint16_t partner;   // register 5 of the PHY at address 1
    uint16_t second_advertising;  // register 4 of a PHY at 9, the last one found (0: none)
    bool full_duplex;
  };
  const row rows[] = {
      {"a 100 Mb/s full-duplex partner", 0x1050, 0x0840, 0x41e1, 0, true},
      {"a 10 Mb/s half-duplex partner", 0x11f6, 0x2011, 0x0021, 0, false},
      {"10 Mb/s full duplex", 0x1050, 0x0840, 0x0045, 0, true},
      {"a partner register that reads all ones", 0x1050, 0x0840, 0xffff, 0, false},
      {"the last PHY's advertisement counts", 0x1050, 0x0840, 0x41e1, 0x0021, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(r.vendor, r.device);
    phy->regs[5] = r.partner;
    if (r.second_advertising) {
      vesk::test::mii_phy& second = model->add_phy(9);
      second.regs[1] = 0x7809;
      second.regs[4] = r.second_advertising;
    }
    attach();
    EXPECT_EQ(address(), bytes(mac, mac + 6));
    for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(model->regs.regs[r_station + i], mac[i]) << i;
    EXPECT_EQ(vesk::w840_nic.phy_count, r.second_advertising ? 2u : 1u);
    EXPECT_EQ(vesk::w840_nic.phys[0], 1u);
    EXPECT_EQ(model->mode(), 0x20022032u | (r.full_duplex ? mode_fdx : 0));
    EXPECT_EQ(model->regs.regs[r_bus], 0xe010u);
    EXPECT_EQ(model->regs.regs[r_mc0], 0xffffffffu);
    EXPECT_EQ(model->regs.regs[r_mc1], 0xffffffffu);
    EXPECT_NE(console_text().find(" driver Version 0.94 - December 12, 2003"), std::string::npos);
    detach();
  }
}

// The scan stops at the fourth PHY it finds: a fifth, whose advertisement
// would turn full duplex off, is never read.
TEST_F(W840, TheScanStopsAtFourPhys) {
  make();
  for (uint32_t a : {2u, 3u, 4u, 9u}) {
    vesk::test::mii_phy& p = model->add_phy(a);
    p.regs[1] = 0x7809;
    p.regs[4] = a == 9 ? 0x0021 : 0x01e1;
  }
  attach();
  EXPECT_EQ(vesk::w840_nic.phy_count, 4u);
  EXPECT_EQ(model->mode(), 0x20022032u | mode_fdx);
  detach();
}

TEST_F(W840, WithoutAPhyTheProbeSaysSoAndGoesOn) {
  make();
  model->phys.clear();
  attach();
  EXPECT_NE(console_text().find("winbond-840 : MII PHY not found -- this device may not operate correctly."),
            std::string::npos);
  EXPECT_EQ(model->mode() & mode_fdx, 0u);
}

TEST_F(W840, FramesAlternateDescriptorsBothWays) {
  make();
  attach();
  model->control_at_send.clear();
  std::vector<uint32_t> controls;
  // First and last on the first descriptor; on the second also the
  // interrupt and the end of the ring.
  auto control = [&controls](size_t length) {
    uint32_t on_wire_length = uint32_t(std::max<size_t>(length, 60));
    controls.push_back(on_wire_length | (controls.size() % 2 ? 0xe2000000u : 0x60000000u));
  };
  expect_frames_both_ways(*model, mac,
                          {.out = {20, 1514, 61, 100, 200}, .in = {60, 100, 1514, 300, 400}, .after_send = control});
  EXPECT_EQ(model->control_at_send, controls);
}

TEST_F(W840, BadFramesAreRefusedAndAnErrorRestartsTheRings) {
  make();
  attach();
  struct row {
    const char* name;
    uint32_t claimed, status, first_last;
    bool restarts;
    const char* printed;
  };
  const row rows[] = {
      {"shorter than the CRC", 3, 0, 0x300, false, nullptr},
      {"longer than a full-size frame", 1519, 0, 0x300, false, nullptr},
      {"part of a frame", 0, 0, 0x100, false, "winbond-840 : Oversized Ethernet frame spanned multiple buffers"},
      {"a spanning status of 0x7fff is not printed", 0, 0x08007cff, 0x300, false, nullptr},
      {"an error summary restarts the rings", 0, 0x8000, 0x300, true, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    size_t inits = model->regs.writes_to(r_bus).size();
    model->first_last = r.first_last;
    ASSERT_TRUE(model->receive(frame_of(100, 1), r.status, r.claimed));
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(model->regs.writes_to(r_bus).size(), inits + (r.restarts ? 2 : 0));
    if (r.restarts) EXPECT_EQ(vesk::w840_nic.rx_count, 0u);
    std::string text = console_text();
    if (r.printed) EXPECT_NE(text.find(r.printed), std::string::npos) << text;
    else EXPECT_EQ(text.find("winbond-840 : Oversized"), std::string::npos) << text;
  }
  model->first_last = 0x300;
  expect_ring_goes_on_and_oversized_refused(*model, vesk::w840_tx_frame);
}

TEST_F(W840, ATransmitThatNeverCompletesIsBoundedAndKeepsTheBuffer) {
  make();
  attach();
  expect_stuck_transmit_bounded(*model, 2000, 2500, {"winbond-840 : transmission TIMEOUT : status 80000000"});
  bytes held(vesk::w840_dma.tx_buffer, vesk::w840_dma.tx_buffer + 100);
  EXPECT_EQ(send(frame_of(100, 2)), 0);
  EXPECT_EQ(bytes(vesk::w840_dma.tx_buffer, vesk::w840_dma.tx_buffer + 100), held);
  EXPECT_EQ(vesk::test::error_count(dev()->tx_stats, vesk::error_positive(e_timed_out)), 2u);
}

TEST_F(W840, ArpAndUdpThroughTheStack) {
  make();
  exchange_with(*model, "w89c840_wire");
}

TEST_F(W840, CyclesAndDetachGiveMemoryBackAndStopTheController) {
  make();
  cycle_and_detach();
  EXPECT_EQ(model->regs.writes_to(r_mode).back(), (0x20022032u | mode_fdx) & 0xffffdf05u);
  EXPECT_EQ(model->mode() & mode_rx_tx, 0u);
}

}  // namespace
