// The dmfe driver for Davicom controllers on the Tulip-family model: the
// 64-word serial ROM, the PHY at address 1 (bit-banged, or behind ports
// on the DM9132), rings of 16 and 32 chained descriptors.
#include "drivers/net/legacy/dmfe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "old_pci_bench.h"
#include "tulip_model.h"

namespace {

using namespace old_pci;
using vesk::test::tulip_model;

constexpr uint8_t mac[6] = {0x00, 0x08, 0xa1, 0x65, 0x43, 0x21};
constexpr uint32_t r_bus_mode = 0x00, r_mode = 0x30, r_irq_mask = 0x38, r_gpio = 0x60, r_reg15 = 0x78;
constexpr uint32_t mode_rx_tx = 0x2002;
// Recorded in the transmit statistics when the next descriptor still belongs to the controller;
// send() itself returns 0 then.
constexpr int e_busy = vesk::error_code(vesk::errnum::ebusy, vesk::errfile_dmfe, 2);

// A test calls make(), adjusts `phy`, `rom` or the model, and then attaches. Before another make()
// it detaches, because make() destroys the model that the driver would still be talking to.
class Dmfe : public OldPci {
 protected:
  Dmfe() : OldPci(vesk::dmfe_pci_attach, vesk::dmfe_pci_detach) {}

  // A controller with the station address at ROM byte 20 and a PHY at
  // address 1 that advertises everything.
  void make(uint16_t device = 0x9102, uint32_t revision = 0x02000010, uint32_t config50 = 0) {
    model.reset();
    auto& f = card(0x1282, device);
    // The low byte of this configuration word is the chip revision, so 0x02000031 is revision
    // 0x31.
    f.set32(8, revision);
    f.set32(0x50, config50);
    vesk::test::tulip_hw::layout map;
    map.tx_control_bits = 0xe90007ff;  // interrupt, last, first, setup, chain, size
    map.rx_control_bits = 0x010007ff;  // chain, size
    map.rx_buffer_size = 1536;
    model = std::make_unique<tulip_model>(io_base, &vesk::dmfe_dma, sizeof(vesk::dmfe_dma), map);
    // The registers with their widths and the bits they act on.
    using rd = vesk::test::reg_device;
    auto& regs = model->regs;
    regs.declare(0x00, rd::w32, 0x00e00001);
    regs.declare(0x08, rd::w32, 0x1);
    regs.declare(0x18, rd::w32);
    regs.declare(0x20, rd::w32);
    regs.declare(0x30, rd::w32, 0x002c6202);
    regs.declare(0x38, rd::w32, 0x180c1);
    regs.declare(0x48, rd::w32, 0x7480f);
    regs.declare(0x60, rd::w32, 0x180);
    regs.declare(0x78, rd::w32, 0x9c46);
    // Only the DM9132 is given these 16-bit registers, as its PHY is reached through them; the
    // other chips bit-bang theirs.
    if (device == 0x9132) regs.declare_block(0x80, 32, 4, rd::w16, 0xffff);
    model->dm9132_ports = device == 0x9132;
    // As the PCI bus leaves it: the id entry that matched.
    for (const vesk::pci_id_entry& id : vesk::dmfe_pci_ids)
      if (id.device == device) func.id = &id;
    // A zeroed ROM has no version-1 format at byte 18, so by default the driver ignores the
    // capability and feature bytes and advertises everything.
    rom.assign(128, 0);
    std::memcpy(rom.data() + 20, mac, 6);
    model->set_rom(rom);
    phy = &model->add_phy(1);
    // Link up and auto-negotiation complete, so attaching finds a working link unless a test
    // changes this.
    phy->regs[1] = 0x782d;
    phy->regs[4] = 0x01e1;
  }
  // Call this after editing `rom` and before attach(). An edit made before make() is lost, since
  // make() refills the array.
  void set_rom() { model->set_rom(rom); }

  std::unique_ptr<tulip_model> model;
  // Points at a PHY of the current model, so it has to be fetched again after each make(), which
  // does so itself.
  vesk::test::mii_phy* phy = nullptr;
  bytes rom;
};

TEST_F(Dmfe, ProbeByChipAndRevision) {
  struct row {
    const char* name;
    uint16_t device;
    uint32_t revision, config50;
    // Also tells the chip kinds apart for the operation mode checked at the end: with 0 it must be
    // 0x280000 \| 0x42002 = 0x2c2002, otherwise 0x84000 \| 0x42002 = 0xc6002.
    uint32_t bus_mode;
    uint16_t control;  // PHY register 0 afterwards
    uint16_t advertise;
    bool setup_frame;
  };
  // The second and third rows differ only in revision, 0x31 against 0x30. Both get the newer bus
  // mode, but only the first of them resets the PHY with 0x1800.
  const row rows[] = {
      {"an early DM9102", 0x9102, 0x02000010, 0, 0, 0x1200, 0x01e1, true},
      {"a DM9102A with its internal PHY", 0x9102, 0x02000031, 0x00010000, 0x00e00000, 0x1800, 0x01e1, true},
      {"the first revision of the newer bus", 0x9102, 0x02000030, 0x00010000, 0x00e00000, 0x1200, 0x01e1, true},
      {"a DM9009: 10 Mb/s only", 0x9009, 0x02000010, 0, 0, 0x1200, 0x0061, true},
      {"a DM9132: its PHY behind ports, no setup frame", 0x9132, 0x02000010, 0, 0x00e00000, 0x1200, 0x01e1, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(r.device, r.revision, r.config50);
    phy->regs[4] = 0x0401;  // pause and the selector only: the abilities are added
    // Bit 12 is set here so that its clearing on a DM9009 can be seen: 0x1234 becomes 0x0234.
    phy->regs[18] = 0x1234;
    attach();
    EXPECT_EQ(address(), bytes(mac, mac + 6));
    std::string text = console_text();
    char found[80];
    std::snprintf(found, sizeof(found), "dmfe: Found dmfe%04x Vendor=0x1282 Device=0x%X", r.device, r.device);
    EXPECT_NE(text.find(found), std::string::npos) << text;
    // The message must appear exactly when no setup frame is expected; both a missing and a
    // surplus message fail.
    EXPECT_EQ(text.find("FIXME: This function is broken.") != std::string::npos, !r.setup_frame);
    // Exactly two writes in this order: the reset, then the working bus mode.
    EXPECT_EQ(model->regs.writes_to(r_bus_mode), (std::vector<uint64_t>{1, r.bus_mode}));
    // The value is looked for anywhere in the access log, so the check does not depend on what the
    // register holds after the attach.
    EXPECT_NE(std::find(phy->log.begin(), phy->log.end(), vesk::test::mii_phy::access{true, 0, r.control}),
              phy->log.end());
    // The pause bit 0x0400 set above must survive, giving 0x05e1, except on a DM9009, which ends
    // with 0x0061.
    EXPECT_EQ(phy->regs[4], r.advertise | (r.device == 0x9009 ? 0 : 0x0400));
    EXPECT_EQ(model->setup_frames.size(), r.setup_frame ? 1u : 0u);
    EXPECT_EQ(phy->regs[18], r.device == 0x9009 ? 0x0234u : 0x1234u) << "a DM9009 clears bit 12";
    if (r.setup_frame) {
      bytes expected(192, 0xff);
      // The 192 bytes are 16 filter slots of three 32-bit words. Each word carries two address
      // bytes in its low half, hence these offsets; the upper halves stay 0xff.
      const size_t at[6] = {0, 1, 4, 5, 8, 9};
      for (int i = 0; i < 6; i++) expected[at[i]] = mac[i];
      EXPECT_EQ(model->setup_frames[0], expected);
    }
    std::vector<uint64_t> gpio = model->regs.writes_to(r_gpio);
    // The whole sequence is compared, so order and count matter. A DM9009 has one more step, 0x80,
    // between the other two.
    EXPECT_EQ(gpio, r.device == 0x9009 ? (std::vector<uint64_t>{0x180, 0x80, 0}) : (std::vector<uint64_t>{0x180, 0}));
    EXPECT_EQ(model->regs.regs[r_irq_mask], 0x180c1u);
    EXPECT_EQ(model->regs.regs[r_reg15], 6u);
    // Receive and transmit on, with the chip kind's mode bits.
    EXPECT_EQ(model->mode(), (r.bus_mode ? 0x84000u : 0x280000u) | 0x42002u);
    detach();
  }
}

TEST_F(Dmfe, RomFeatureBits) {
  struct row {
    const char* name;
    // These go to ROM bytes 18, 34, 40 and 43. Capability bits 0 to 3 select the four abilities:
    // 0x09 gives 0x0020 and 0x0100, which with the selector 0x0001 makes 0x0121. In the first row
    // the format is 0, so capability 0x01 does not narrow the result.
    uint8_t format, capability, features, byte43;
    uint16_t advertise;
    uint32_t reg15;
  };
  const row rows[] = {
      {"no version-1 ROM: everything advertised", 0x00, 0x01, 0x0f, 0x80, 0x01e1, 6},
      {"10 Mb/s half and 100 Mb/s full", 0x14, 0x09, 0x00, 0x00, 0x0121, 6},
      {"register 15 from bytes 40 and 43", 0x14, 0x0f, 0x03, 0x80, 0x01e1, 0x46 | 0x400 | 0x9800},
      {"byte 40 bit 0 alone", 0x14, 0x0f, 0x01, 0x00, 0x01e1, 6 | 0x400},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make();
    rom[18] = r.format;
    rom[34] = r.capability;
    rom[40] = r.features;
    rom[43] = r.byte43;
    set_rom();
    // Starts with the selector alone, so the ability bits found afterwards were put there by the
    // driver.
    phy->regs[4] = 0x0001;
    attach();
    EXPECT_EQ(phy->regs[4], r.advertise);
    EXPECT_EQ(model->regs.regs[r_reg15], r.reg15);
    detach();
  }
}

TEST_F(Dmfe, AForcedMediaModeAdvertisesItsOneAbility) {
  struct row {
    uint8_t media;
    uint16_t advertise;
  };
  // Media bit 0 picks 100 Mb/s and bit 2 full duplex, so 5 gives 0x0100 plus the selector 0x0001.
  const row rows[] = {{0, 0x0021}, {1, 0x0081}, {4, 0x0041}, {5, 0x0101}};
  for (const row& r : rows) {
    SCOPED_TRACE(int(r.media));
    // The driver takes this global while attaching, so it is set before that and put back to
    // auto-negotiation after the loop, or later tests would run with a forced mode.
    vesk::dmfe_link_mode_default = r.media;
    make();
    // All four abilities are on beforehand, so the check also proves that the other three are
    // removed.
    phy->regs[4] = 0x01e1;
    attach();
    EXPECT_EQ(phy->regs[4], r.advertise);
    detach();
  }
  vesk::dmfe_link_mode_default = vesk::dmfe_autoneg;
}

TEST_F(Dmfe, Dm9101PhyTuning) {
  struct row {
    const char* name;
    uint16_t id2, r31, r17, r24, r25;
    uint16_t want16, want17, want25;
  };
  // Apart from the first row, register 25 keeps its upper byte 0x56 and only the low byte changes.
  // Register 17 changes for revisions 1, 2 and 4 but not for 0xb900.
  const row rows[] = {
      {"DM9101 0xb900", 0xb900, 0x4404, 0x1234, 0x0010, 0x567c, 0x9005, 0x1234, 0xf018},
      {"DM9101 0xb901", 0xb901, 0x4404, 0x1234, 0x0010, 0x567c, 0x8005, 0x123b, 0x5608},
      {"DM9101 0xb902", 0xb902, 0x4404, 0x1234, 0x0010, 0x567c, 0x9005, 0x1238, 0x5603},
      {"DM9101 0xb904", 0xb904, 0x4404, 0x1234, 0x0010, 0x567c, 0x9005, 0x1238, 0x5603},
      {"another register 31", 0xb900, 0x0000, 0x1234, 0x0010, 0x567c, 0x8005, 0x1234, 0x5605},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The tuning word is a global that outlives a detach; clearing it keeps one row from
    // influencing the next.
    vesk::dmfe_phy_tune = 0;
    make();
    phy->regs[3] = r.id2;
    phy->regs[31] = r.r31;
    phy->regs[17] = r.r17;
    phy->regs[24] = r.r24;
    phy->regs[25] = r.r25;
    attach();
    EXPECT_EQ(phy->regs[16], r.want16);
    EXPECT_EQ(phy->regs[17], r.want17);
    EXPECT_EQ(phy->regs[25], r.want25);
    detach();
  }
}

TEST_F(Dmfe, FramesGoRoundBothRingsAndArriveWithoutTheirCrc) {
  make();
  attach();
  // The setup frame took descriptor 0: 17 frames pass the end of the ring.
  for (uint32_t i = 0; i < 17; i++) {
    SCOPED_TRACE(i);
    // Frame 3 is 20 bytes, 34 with its header, and so below the 60-byte minimum: it covers
    // padding. Frames 0 to 14 use descriptors 1 to 15, frame 15 wraps to 0 and frame 16 reuses 1.
    bytes frame = frame_of(i == 3 ? 20 : 100 + i, uint8_t(i));
    model->sent.clear();
    ASSERT_EQ(send(frame), 0);
    ASSERT_EQ(model->sent.size(), 1u);
    EXPECT_EQ(model->sent[0], on_wire(frame, mac));
  }
  // 33 frames round a ring of 32; a 64-byte frame on the wire comes up as
  // 60 bytes.
  for (uint32_t i = 0; i < 33; i++) {
    SCOPED_TRACE(i);
    bytes frame = frame_of(60 + i, uint8_t(i));
    ASSERT_TRUE(model->receive(frame));
    std::vector<bytes> got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], frame);
  }
  // A full ring holds 32 frames.
  for (int i = 0; i < 32; i++) EXPECT_TRUE(model->receive(frame_of(100, uint8_t(i)))) << i;
  EXPECT_FALSE(model->receive(frame_of(100, 9)));
  EXPECT_EQ(received(40).size(), 32u);
  // The early chip's check is not printed for every frame.
  EXPECT_EQ(console_text().find("Silly check mode"), std::string::npos);
  // One count for each delivered frame: 33 from the loop and 32 from the full ring. The refused
  // one adds nothing.
  EXPECT_EQ(vesk::dmfe_nic.silly_checks, 65u);
}

TEST_F(Dmfe, BadFramesAreRefusedAndTheRingGoesOn) {
  make();
  attach();
  struct row {
    const char* name;
    size_t length;
    // A claimed length of 0 leaves the length to the model, as the last row shows. Otherwise it
    // includes the 4-byte CRC, so 1518 arrives as 1514. In first_last, 0x300 marks a whole frame
    // and 0x200 its first part only.
    uint32_t claimed, status, first_last;
    size_t arrives;
    const char* printed;
  };
  const row rows[] = {
      {"shorter than the CRC", 60, 3, 0, 0x300, 0, nullptr},
      {"a full-size frame", 1514, 1518, 0, 0x300, 1514, nullptr},
      {"longer than a full-size frame", 1514, 1519, 0, 0x300, 0, nullptr},
      {"part of a frame that spans buffers", 200, 0, 0, 0x200, 0, "strange Packet"},
      {"an error summary", 200, 0, 0x8000, 0x300, 0, "Error"},
      {"a good one after them", 100, 0, 0, 0x300, 100, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    model->first_last = r.first_last;
    ASSERT_TRUE(model->receive(frame_of(r.length, 3), r.status, r.claimed));
    std::vector<bytes> got = received();
    if (r.arrives == 0) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].size(), r.arrives);
    }
    std::string text = console_text();
    if (r.printed) EXPECT_NE(text.find(r.printed), std::string::npos) << text;
  }
  // The setting stays in the model between frames, so it is restored before the transmit checks.
  model->first_last = 0x300;
  expect_oversized_refused(vesk::dmfe_tx_frame, [this] { return model->sent.size(); });
}

TEST_F(Dmfe, ATransmitDoesNotOverwriteAFrameTheControllerStillHolds) {
  make();
  attach();
  // Set after attaching, so the setup frame has already gone through and its descriptor is free
  // for the sixteenth frame.
  model->tx_stuck = true;
  // The driver does not wait: sixteen frames fill the ring, and the
  // seventeenth finds the first of them still with the controller.
  for (int i = 0; i < 16; i++) EXPECT_EQ(send(frame_of(100, uint8_t(i))), 0);
  EXPECT_EQ(dev()->tx_stats.good, 16u);
  // The setup frame used descriptor 0, so the first data frame lies in buffer 1, and the
  // seventeenth would go there again. 114 bytes are the 14-byte header and the 100-byte payload.
  bytes held(vesk::dmfe_dma.tx_buffers[1], vesk::dmfe_dma.tx_buffers[1] + 114);
  // The refusal does not show in the return value; only the unchanged buffer and the error count
  // reveal it.
  EXPECT_EQ(send(frame_of(100, 99)), 0);
  EXPECT_EQ(bytes(vesk::dmfe_dma.tx_buffers[1], vesk::dmfe_dma.tx_buffers[1] + 114), held);
  EXPECT_EQ(vesk::test::error_count(dev()->tx_stats, vesk::error_positive(e_busy)), 1u);
}

TEST_F(Dmfe, ArpAndUdpThroughTheStack) {
  make();
  exchange_with(*model, "dmfe_wire");
}

TEST_F(Dmfe, CyclesAndDetachGiveMemoryBackAndResetThePhy) {
  make();
  cycle_and_detach();
  EXPECT_EQ(model->regs.writes_to(r_bus_mode).back(), 1u);
  // The last PHY access of all must be the write of the reset bit to its control register.
  EXPECT_EQ(phy->log.back(), (vesk::test::mii_phy::access{true, 0, 0x8000}));
  EXPECT_EQ(model->regs.writes_to(r_mode).back() & mode_rx_tx, mode_rx_tx) << "the reset stops it, not the mode";
}

}  // namespace
