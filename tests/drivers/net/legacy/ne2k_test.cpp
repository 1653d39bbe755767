// The NE2000 drivers on a modelled DP8390 card, through the legacy NIC
// wrapper, on the ISA and the PCI bus.
#include "drivers/net/legacy/ne2k.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "dp8390_model.h"
#include "net/netdevice.h"
#include "support/fake_console.h"
#include "support/fake_pci_space.h"
#include "support/driver_test.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

using bytes = std::vector<uint8_t>;
using vesk::network_device;
using vesk::test::dp8390_model;

// Runs the NE2000 attach, transmit, poll and detach code against a register-level card model and
// checks both the frames and the controller registers. Each test binds an ISA card at isa_base or
// a PCI function at pci_base through the fixture, sends and stores frames, then reads the model's
// ring pointers. The receive ring is counted in 256-byte pages: the current page is where the next
// frame goes, and the boundary trails one page behind what has been read. One wrapper serves both
// buses, so a card must be detached before the next can attach.
constexpr uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr uint16_t isa_base = 0x300;
constexpr uint16_t pci_base = 0xc100;
constexpr uint16_t pci_loc = vesk::pci_location(0, 4, 0);

// The fill steps by 7 and wraps at a byte: with seed 3 it runs 3, 10, 17, byte 36 is 255 and byte
// 37 is 6. Different seeds therefore give frames that can be told apart.
bytes frame_of(size_t length, uint8_t seed) {
  bytes f(length);
  for (size_t i = 0; i < length; i++) f[i] = static_cast<uint8_t>(seed + i * 7);
  return f;
}

class Ne2k : public vesk::test::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    card.ioaddr = isa_base;
    vesk::test::pci().add(pci_loc, 0x10ec, 0x8029);
    // The function handed to the attach glue carries the same location and ids as the entry just
    // added to the fake configuration space.
    func.location = pci_loc;
    func.vendor = 0x10ec;
    func.device = 0x8029;
    func.ioaddr = pci_base;
  }
  void TearDown() override {
    // Detaching comes first, while the model is still alive: it is a fixture member and is
    // destroyed only after TearDown, so port accesses made by the detach still reach it.
    unbind();
    vesk::test::settings_reset();
    DriverTest::TearDown();
  }
  // The card bound, the ISA one or the PCI one.
  network_device* dev() const override { return isa_dev() ? isa_dev() : pci_dev(); }
  bool probed() const override { return card.priv || func.priv; }
  // The private pointer marks a bound card. Clearing it after the detach lets this run again
  // harmlessly, and a test that detaches by hand must clear it too, or the teardown would detach
  // the same card twice.
  void unbind() override {
    if (card.priv) vesk::ne_isa_detach(&card);
    if (func.priv) vesk::ne_pci_detach(&func);
    card.priv = nullptr;
    func.priv = nullptr;
  }
  network_device* isa_dev() const { return static_cast<network_device*>(card.priv); }
  network_device* pci_dev() const { return static_cast<network_device*>(func.priv); }
  void attach_isa(bool word_card) {
    model.reset();  // its hooks go before the next card installs its own
    // Assigning alone would build the new model before destroying the old one, hence the separate
    // reset above.
    model = std::make_unique<dp8390_model>(isa_base, mac, word_card);
    ASSERT_EQ(vesk::ne_isa_attach(&card), 0);
    ASSERT_EQ(vesk::ndev_open_device(isa_dev()), 0);
  }
  void attach_pci() {
    model.reset();  // its hooks go before the next card installs its own
    model = std::make_unique<dp8390_model>(pci_base, mac, true);
    ASSERT_EQ(vesk::ne_pci_attach(&func), 0);
    ASSERT_EQ(vesk::ndev_open_device(pci_dev()), 0);
  }
  static std::vector<bytes> received(network_device* dev, int polls = 4) { return take_received(dev, polls); }
  // The ring as though the controller had stored frames up to `page`.
  void ring_at(uint8_t page) {
    // A boundary one page behind the current page means an empty ring: page 0x50 gives boundary
    // 0x4f. The page must lie above the ring's start, since one less than the start is outside the
    // ring.
    model->curr = page;
    model->bnry = static_cast<uint8_t>(page - 1);
  }

  // Members are constructed in declaration order, so the reset runs before the PCI seam and the
  // console are set up; declared below them, it would run after.
  struct fresh_platform {
    fresh_platform() { vesk::test::reset(); }
  } platform;
  vesk::test::pci_platform pci_seam;
  vesk::test::console_install consoles;
  std::unique_ptr<dp8390_model> model;
  vesk::isa_card card{};
  vesk::pci_function func{};
};

TEST_F(Ne2k, TheMemoryTestPicksTheTransferWidthAndTheLayout) {
  struct row {
    const char* name;
    bool word_card;
    uint8_t tx_start, rx_start, rx_stop, data_config;
  };
  // Six pages, 1536 bytes, lie between the transmit and receive starts, enough for a 1514-byte
  // frame. Bit 0 of the data configuration selects word transfers, the only difference between
  // 0x48 and 0x49.
  const row rows[] = {
      {"an 8-bit card", false, 0x20, 0x26, 0x40, 0x48},
      {"a 16-bit card, its address in every second PROM byte", true, 0x40, 0x46, 0x80, 0x49},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    attach_isa(r.word_card);
    EXPECT_EQ(bytes(isa_dev()->hw_address, isa_dev()->hw_address + 6), bytes(mac, mac + 6));
    EXPECT_EQ(isa_dev()->parent, &card.dev);
    EXPECT_EQ(model->pstart, r.rx_start);
    EXPECT_EQ(model->pstop, r.rx_stop);
    EXPECT_EQ(model->tpsr, r.tx_start);
    EXPECT_EQ(model->bnry, r.rx_stop - 1);
    EXPECT_EQ(model->curr, r.rx_start);
    EXPECT_EQ(model->dcr, r.data_config);
    EXPECT_EQ(model->rcr, 0x0c);
    EXPECT_EQ(model->imr, 0);
    EXPECT_EQ(bytes(model->par, model->par + 6), bytes(mac, mac + 6));
    // Detached before the model goes, so that the detach still finds its card, and so that the
    // next row can claim the wrapper.
    vesk::ne_isa_detach(&card);
    card.priv = nullptr;
    model.reset();
  }
}

TEST_F(Ne2k, TheIsaGlueLeavesAnAbsentOrRefusedCardAlone) {
  // Nothing at the address: all ports read high.
  EXPECT_TRUE(vesk::error_is(vesk::ne_isa_attach(&card), vesk::errnum::enodev));
  // A failed probe must give the wrapper back, or the PCI attach below would be refused as busy.
  EXPECT_FALSE(vesk::legacy_wrap_in_use);

  // The wrapper is held by the PCI card: the ISA card sees no access.
  attach_pci();
  dp8390_model isa_card_model(isa_base, mac, false);
  EXPECT_EQ(vesk::error_generic(vesk::ne_isa_attach(&card)), vesk::errnum::ebusy);
  EXPECT_EQ(isa_card_model.accesses, 0u);
  EXPECT_EQ(card.priv, nullptr);
}

TEST_F(Ne2k, TransmitCountsAreRaisedToTheMinimumFrame) {
  attach_isa(true);
  struct row {
    const char* name;
    size_t payload;
    uint16_t count;
  };
  // With the 14-byte header, 40 bytes of payload make 54, raised to 60; 1500 make 1514, which
  // needs no padding.
  const row rows[] = {{"a 40-byte payload", 40, 60}, {"a 1500-byte payload", 1500, 1514}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    model->sent.clear();
    model->sent_counts.clear();
    bytes frame = frame_of(14 + r.payload, 3);
    frame[12] = 0x08;
    frame[13] = 0x00;
    ASSERT_EQ(send(isa_dev(), frame), 0);
    ASSERT_EQ(model->sent.size(), 1u);
    EXPECT_EQ(model->sent_counts[0], r.count);
    // Destination from the frame, source the station address, then type
    // and payload (the wrapper's padding for the short one).
    bytes expected(frame.begin(), frame.begin() + 6);
    expected.insert(expected.end(), mac, mac + 6);
    expected.insert(expected.end(), frame.begin() + 12, frame.end());
    expected.resize(r.count, 0);
    EXPECT_EQ(model->sent[0], expected);
  }
}

TEST_F(Ne2k, ReceiveWalksTheRing) {
  attach_isa(true);
  struct row {
    const char* name;
    uint8_t at_page;
    size_t length;
    uint8_t boundary_after;
  };
  // The boundary ends one page before the next frame's page. 300 bytes and the ring header fill
  // pages 0x50 and 0x51, leaving 0x51. 1000 bytes take four pages, 0x7e, 0x7f, 0x46 and 0x47,
  // leaving 0x47. From 0x7f the next page is 0x46, and 0x45 is outside the ring, so the boundary
  // becomes 0x7f.
  const row rows[] = {
      {"a frame in the middle of the ring", 0x50, 300, 0x51},
      {"a frame across the ring's end arrives whole", 0x7e, 1000, 0x47},
      {"a next page at the ring's start sets the boundary to stop - 1", 0x7f, 100, 0x7f},
      {"a full-size frame", 0x60, 1514, 0x65},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ring_at(r.at_page);
    bytes frame = frame_of(r.length, r.at_page);
    model->receive(frame);
    auto got = received(isa_dev());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], frame);
    EXPECT_EQ(model->bnry, r.boundary_after);
  }
  EXPECT_TRUE(model->sent.empty()) << "receiving sends nothing";
  EXPECT_FALSE(model->irq_line()) << "a polled card keeps its interrupts masked";
}

TEST_F(Ne2k, ARejectedHeaderDoesNotStallTheRing) {
  attach_isa(true);
  ring_at(0x50);
  model->receive(frame_of(100, 1), 1, 20);  // a count below the minimum
  EXPECT_TRUE(received(isa_dev()).empty());
  // The ring started again, empty.
  EXPECT_EQ(model->curr, 0x46);
  // The last page of the ring, 0x80 - 1, stands in for the page before 0x46.
  EXPECT_EQ(model->bnry, 0x7f);
  bytes good = frame_of(200, 9);
  model->receive(good);
  auto got = received(isa_dev());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], good);
}

// A platform whose timer cannot be read.
uint64_t unreadable_ticks() { return ~uint64_t{0}; }

TEST_F(Ne2k, APciOverflowDrainsTheRingAndReceiveResumes) {
  struct row {
    const char* name;
    bool timer_readable;
  };
  const row rows[] = {
      {"with a running timer", true},
      {"with a timer that cannot be read", false},
  };
  attach_pci();
  EXPECT_EQ(pci_dev()->parent, &func.dev);
  // A full copy of the operations, so only the tick source differs.
  vesk::platform_ops broken = vesk::test::ops;
  broken.ticks = unreadable_ticks;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ring_at(0x50);
    model->receive(frame_of(100, 1));
    model->receive(frame_of(600, 2));
    // The overwrite warning is raised by hand, as the two frames take only a few pages and do not
    // fill the ring.
    model->isr |= 0x10;
    const vesk::platform_ops* saved = vesk::platform;
    if (!r.timer_readable) vesk::platform = &broken;
    vesk::ndev_service(pci_dev());
    // Restored before any check, so the rest of the row runs on the normal timer.
    vesk::platform = saved;
    // The frames held at the overflow are discarded, not handed up.
    EXPECT_FALSE(vesk::ndev_take_received(pci_dev()));
    // Drained: the boundary is just behind the current page.
    EXPECT_EQ(model->bnry + 1, model->curr);
    EXPECT_EQ(model->isr & 0x10, 0);
    // Zero means the loopback bits are clear and the transmitter is back in normal operation.
    EXPECT_EQ(model->tcr, 0);
    bytes after = frame_of(300, 3);
    model->receive(after);
    auto got = received(pci_dev());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], after);
  }
}

TEST_F(Ne2k, APciRemoteWriteThatNeverCompletesIsBounded) {
  attach_pci();
  model->remote_dma_stuck = true;
  uint64_t before = vesk::test::now_ms();
  bytes frame = frame_of(60, 1);
  ASSERT_EQ(send(pci_dev(), frame), 0);
  EXPECT_EQ(model->sent.size(), 1u);
  // The wait gives up within 100 ms of the fake clock, and the frame is still sent and reported as
  // a success.
  EXPECT_LT(vesk::test::now_ms() - before, 100u);
}

TEST_F(Ne2k, APciTransmitOnAHealthyCardWaitsForEachRemoteWriteOnly) {
  attach_pci();
  uint64_t before = vesk::test::now_ms();
  bytes frame = frame_of(300, 5);
  frame[12] = 0x08;
  frame[13] = 0x00;
  ASSERT_EQ(send(pci_dev(), frame), 0);
  EXPECT_LT(vesk::test::now_ms() - before, 1u) << "no wait ran out its bound";
  ASSERT_EQ(model->sent.size(), 1u);
  bytes expected(frame.begin(), frame.begin() + 6);
  expected.insert(expected.end(), mac, mac + 6);
  expected.insert(expected.end(), frame.begin() + 12, frame.end());
  EXPECT_EQ(model->sent[0], expected);
  // Detached, the controller is left initialised and receiving.
  vesk::ne_pci_detach(&func);
  func.priv = nullptr;
  EXPECT_FALSE(model->stopped());
  // No frame arrived, so the current page is still the ring's first.
  EXPECT_EQ(model->curr, 0x46);
  EXPECT_FALSE(model->irq_line());
}

TEST_F(Ne2k, AFrameArrivingWhileATransmitIsCopiedIsReceived) {
  attach_isa(true);
  bytes incoming = frame_of(200, 0x21);
  model->arriving = incoming;
  bytes frame = frame_of(100, 5);
  ASSERT_EQ(send(isa_dev(), frame), 0);
  EXPECT_TRUE(model->arrived) << "the controller kept receiving";
  EXPECT_EQ(model->sent.size(), 1u);
  auto got = received(isa_dev());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], incoming);
}

TEST_F(Ne2k, DetachLeavesTheHeapAsItWas) {
  // Taken before the first attach, so both bindings, the received frame and the change of bus are
  // covered by the comparison at the end.
  vesk::test::heap_census census;
  attach_isa(false);
  model->receive(frame_of(100, 1));
  EXPECT_EQ(received(isa_dev()).size(), 1u);
  vesk::ne_isa_detach(&card);
  card.priv = nullptr;
  attach_pci();
  vesk::ne_pci_detach(&func);
  func.priv = nullptr;
  vesk::test::settings_reset();
  EXPECT_TRUE(census.back());
}

}  // namespace
