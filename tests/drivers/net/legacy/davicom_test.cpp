// The Davicom DM9102 driver on the Tulip-family model (serial ROM, MII
// PHY at address 1, chained descriptors), through the legacy NIC wrapper.
#include "drivers/net/legacy/davicom.h"

#include <gtest/gtest.h>

#include <memory>

#include "old_pci_bench.h"
#include "tulip_model.h"

namespace {

using namespace old_pci;
using vesk::test::tulip_model;
namespace tulip_hw = vesk::test::tulip_hw;

constexpr uint8_t mac[6] = {0x00, 0x08, 0xa1, 0x12, 0x34, 0x56};
// The controller's own values: the operation mode's receive and transmit
// bits, full duplex, and "no link" as the mode records it.
constexpr uint32_t mode_rx_tx = 0x2002, mode_fdx = 0x200, mode_no_link = 0x40000;
constexpr uint32_t r_mode = 0x30;
constexpr int e_too_long = vesk::error_code(vesk::errnum::emsgsize, vesk::errfile_dm9102, 1);
constexpr int e_timed_out = vesk::error_code(vesk::errnum::etimedout, vesk::errfile_dm9102, 2);

class Davicom : public OldPci {
 protected:
  Davicom() : OldPci(vesk::davicom_pci_attach, vesk::davicom_pci_detach) {}

  // A DM9102 whose serial ROM holds `mac` at byte 20, asleep until the
  // driver wakes it, with a PHY at address 1 that has its link.
  void make(uint16_t device = 0x9102) {
    model.reset();
    auto& f = card(0x1282, device);
    f.set32(tulip_hw::pci_sleep_register, tulip_hw::pci_sleep);
    vesk::test::tulip_hw::layout map;
    map.tx_control_bits = 0x690007ff;  // last, first, setup, chain, size
    map.rx_control_bits = 0x010007ff;  // chain, size
    map.rx_buffer_size = 1536;
    model = std::make_unique<tulip_model>(io_base, &vesk::dm9102_dma, sizeof(vesk::dm9102_dma), map);
    // The registers with their widths and the bits they act on.
    using rd = vesk::test::reg_device;
    auto& regs = model->regs;
    regs.declare(0x00, rd::w32, 0x00c00001);  // bus mode: reset, and the DMA settings in operation
    regs.declare(0x08, rd::w32, 0);
    regs.declare(0x10, rd::w32, 0);
    regs.declare(0x18, rd::w32);
    regs.declare(0x20, rd::w32);
    regs.declare(0x30, rd::w32, 0x00242202);
    regs.declare(0x38, rd::w32, 0);
    regs.declare(0x40, rd::w32, 0);
    regs.declare(0x48, rd::w32, 0x7480f);
    model->config = &f;
    bytes rom(128, 0x5a);
    std::memcpy(rom.data() + 20, mac, 6);
    model->set_rom(rom);
    phy = &model->add_phy(1);
    phy->regs[1] = 0x782d;  // link up, auto-negotiation complete
    phy->regs[3] = 0x0000;
    phy->regs[17] = 0x8000;  // 100 Mb/s full duplex
  }
  std::vector<bytes> wire_frames() const { return model->sent; }

  std::unique_ptr<tulip_model> model;
  vesk::test::mii_phy* phy = nullptr;
};

TEST_F(Davicom, ProbeTakesTheRomAddressAndSetsDuplexFromThePhy) {
  struct row {
    const char* name;
    uint16_t device;
    uint16_t status;  // PHY register 1
    uint16_t dscsr;   // PHY register 17
    uint32_t mode;    // the operation mode after start, receive and transmit on
    uint64_t min_ms;  // the bring-up takes at least this long in virtual time
  };
  const row rows[] = {
      {"a 100 Mb/s full-duplex link", 0x9102, 0x782d, 0x8000, 0x00200000 | mode_fdx, 1000},
      {"a 10 Mb/s full-duplex link", 0x9100, 0x782d, 0x2000, 0x00200000 | mode_fdx, 1000},
      {"a half-duplex link", 0x9132, 0x782d, 0x4000, 0x00200000, 1000},
      {"link without auto-negotiation complete: no link", 0x9102, 0x7809, 0x8000, 0x00200000 | mode_no_link, 3000},
      {"negotiation complete but the link down: no link", 0x9102, 0x782a, 0x8000, 0x00200000 | mode_no_link, 3000},
      {"a DM9009 does not wait for the link", 0x9009, 0x0000, 0x8000, 0x00200000, 1000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(r.device);
    phy->regs[0] = 0x3100;
    phy->regs[1] = r.status;
    phy->regs[17] = r.dscsr;
    // A second PHY is never asked: the driver knows only address 1.
    vesk::test::mii_phy& other = model->add_phy(2);
    uint64_t before = vesk::test::now_ms();
    attach();
    uint64_t took = vesk::test::now_ms() - before;
    EXPECT_EQ(address(), bytes(mac, mac + 6));
    EXPECT_EQ(model->mode(), r.mode | mode_rx_tx);
    EXPECT_TRUE(other.log.empty());
    EXPECT_FALSE(phy->log.empty());
    EXPECT_GE(took, r.min_ms);
    EXPECT_LE(took, r.min_ms + 500);
    EXPECT_EQ(phy->regs[0], r.device == 0x9009 ? 0u : 0x3100u) << "a DM9009's PHY control is cleared";
    // One setup frame: our address in the first perfect-filter slot, the
    // others broadcast.
    ASSERT_EQ(model->setup_frames.size(), 1u);
    bytes expected(192, 0xff);
    const size_t at[6] = {0, 1, 4, 5, 8, 9};
    for (int i = 0; i < 6; i++) expected[at[i]] = mac[i];
    EXPECT_EQ(model->setup_frames[0], expected);
    EXPECT_EQ(model->regs.regs[0x00], 0x00c00000u) << "the bus mode in operation";
    detach();
  }
}

TEST_F(Davicom, WithoutLinkADm9101PhyIsRetuned) {
  struct row {
    const char* name;
    uint16_t id2, r31, r24, r25;
    uint16_t want16, want25;
  };
  const row rows[] = {
      {"DM9101 with register 31 = 0x4404", 0xb900, 0x4404, 0x0041, 0x1234, 0x1005, 0xf044},
      {"revision 1", 0xb901, 0x4404, 0x00ff, 0x1234, 0x0005, 0xf002},
      {"another register 31", 0xb90c, 0x0000, 0x0041, 0x1234, 0x0005, 0x1202},
      {"another PHY is left alone", 0x8f20, 0x4404, 0x0041, 0x1234, 0x0000, 0x1234},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make();
    phy->regs[1] = 0x7809;
    phy->regs[3] = r.id2;
    phy->regs[31] = r.r31;
    phy->regs[24] = r.r24;
    phy->regs[25] = r.r25;
    attach();
    EXPECT_EQ(phy->regs[16], r.want16);
    EXPECT_EQ(phy->regs[25], r.want25);
    detach();
  }
}

TEST_F(Davicom, FramesLeaveAlternatingDescriptorsAndArriveRoundTheRing) {
  make();
  attach();
  // The setup frame used descriptor 0: frames go out from 1, 0, 1...
  // Six frames come in round a ring of four; the CRC comes up with each.
  expect_frames_both_ways(*model, mac,
                          {.out = {20, 1514, 60, 100, 61}, .in = {60, 100, 200, 300, 400, 500}, .ip_type = true,
                           .crc_kept = true, .in_seed = 1});
  EXPECT_EQ(dev()->tx_stats.good, 5u);
}

TEST_F(Davicom, TheReceiveRingHoldsFourFrames) {
  make();
  attach();
  for (int i = 0; i < 4; i++) EXPECT_TRUE(model->receive(frame_of(100, uint8_t(i)))) << i;
  EXPECT_FALSE(model->receive(frame_of(100, 9))) << "a fifth finds every descriptor with the driver";
  EXPECT_EQ(received().size(), 4u);
}

TEST_F(Davicom, BadLengthsAndOversizedFramesAreRefused) {
  make();
  attach();
  // The claimed length is the status's, CRC included.
  expect_arrivals(*model,
                  {
                      {"shorter than the CRC", 60, 3, 0, 0},
                      {"just the CRC", 60, 4, 0, 4},
                      {"a full-size frame loses its CRC at the packet buffer", 1514, 1518, 0, 1514},
                      {"longer than a frame and its CRC", 1514, 1519, 0, 0},
                      {"the field's largest value", 1514, 0x3fff, 0, 0},
                      {"an error summary", 200, 0, 0x8000, 0},
                      {"a good one after them", 100, 0, 0, 104},
                  },
                  [](size_t) -> uint8_t { return 9; });
  expect_oversized_refused(vesk::davicom_tx_frame, [this] { return model->sent.size(); }, e_too_long);
}

TEST_F(Davicom, ATransmitThatNeverCompletesEndsInTwoSecondsAndTheBufferIsKept) {
  make();
  attach();
  expect_stuck_transmit_bounded(*model, 2000, 2500, {});
  // The controller still has that frame: the next one does not overwrite
  // the buffer it reads from.
  bytes in_buffer(vesk::dm9102_dma.tx_buffer, vesk::dm9102_dma.tx_buffer + 60);
  EXPECT_EQ(send(frame_of(100, 2)), 0);
  EXPECT_EQ(bytes(vesk::dm9102_dma.tx_buffer, vesk::dm9102_dma.tx_buffer + 60), in_buffer);
  EXPECT_EQ(vesk::test::error_count(dev()->tx_stats, vesk::error_positive(e_timed_out)), 2u);
}

TEST_F(Davicom, ArpAndUdpThroughTheStack) {
  make();
  exchange_with(*model, "dm9102_wire");
}

TEST_F(Davicom, CyclesAndDetachGiveMemoryBackAndStopTheController) {
  make();
  attach();
  ASSERT_TRUE(model->receive(frame_of(100, 1)));
  EXPECT_EQ(received().size(), 1u);
  expect_cycles_give_memory_back();
  detach();
  EXPECT_EQ(model->mode() & mode_rx_tx, 0u);
  EXPECT_EQ(model->regs.regs[0x38], 0u);
  EXPECT_EQ(model->regs.writes_to(r_mode).back() & mode_rx_tx, 0u);
}

TEST_F(Davicom, AFunctionWithoutAnIoBarIsNoDevice) {
  make();
  func.ioaddr = 0;
  EXPECT_TRUE(vesk::error_is(try_attach(), vesk::errnum::enodev));
  EXPECT_EQ(func.priv, nullptr);
  EXPECT_TRUE(model->regs.log.empty());
}

}  // namespace
