// The EtherExpress Pro/10 driver on a modelled adapter (banked registers,
// buffer memory, three-wire EEPROM), through the legacy NIC wrapper.
#include "drivers/net/legacy/eepro.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "eepro_model.h"
#include "isa_bench.h"
#include "support/fake_platform.h"

namespace {

using isa_bench::bytes;
using vesk::test::eepro_model;

constexpr uint16_t base = 0x300;
// Words 2, 3, 4 give the station address 00:aa:11:22:33:44.
constexpr uint8_t mac[6] = {0x00, 0xaa, 0x11, 0x22, 0x33, 0x44};
constexpr uint8_t peer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

std::vector<uint16_t> eeprom(uint16_t word5 = 0) {
  std::vector<uint16_t> w(64, 0x5a5a);
  w[2] = 0x3344;
  w[3] = 0x1122;
  w[4] = 0x00aa;
  w[5] = word5;
  return w;
}

bytes frame_of(size_t length, uint8_t seed, const uint8_t* destination) {
  return legacy_bench::frame_to(destination, length, seed, 11);
}

class Eepro : public isa_bench::IsaCard {
 protected:
  Eepro() : IsaCard(base, vesk::eepro_probe, vesk::eepro_remove) {}
  eepro_model& adapter(bool plus, uint16_t word5 = 0) {
    model.reset();
    model = std::make_unique<eepro_model>(base, eeprom(word5), plus);
    model->id_counter = 3;  // the counter wraps between the two reads
    return *model;
  }

  std::unique_ptr<eepro_model> model;
};

TEST_F(Eepro, ThePresenceCheckWantsTheCountingIdRegister) {
  EXPECT_TRUE(vesk::error_is(try_attach(), vesk::errnum::enodev)) << "nothing there";
  // A register that reads the right bits but does not count.
  vesk::test::state().port_in = [](uint16_t, uint32_t) -> uint32_t { return 0x24; };
  EXPECT_TRUE(vesk::error_is(try_attach(), vesk::errnum::enodev));
  vesk::test::state().port_in = nullptr;
  // The counter found at any of its four values.
  for (uint8_t counter = 0; counter < 4; counter++) {
    SCOPED_TRACE(counter);
    adapter(false).id_counter = counter;
    EXPECT_EQ(try_attach(), 0);
    detach();
  }
}

TEST_F(Eepro, TheTwoLayouts) {
  struct row {
    const char* name;
    bool plus;
    uint16_t word5;
    uint8_t pro10_ee_reg;  // what the Pro/10 EEPROM register reads on this card
    const char* line;
    uint8_t rx_lower, rx_upper, tx_lower, tx_upper;
    uint16_t rx_start, rx_stop, tx_start;
  };
  const row rows[] = {
      {"a Pro/10", false, 0, 0, ", Rx mem 24K, if TP\n", 0x00, 0x5f, 0x60, 0x7f, 0x0000, 0x5ffe, 0x6000},
      {"a Pro/10+ whose word 2 reads 0 in the Pro/10 layout", true, 1, 0x00, ", Rx mem 24K, if BNC\n", 0x20, 0x7f,
       0x00, 0x1f, 0x2000, 0x7ffe, 0x0000},
      {"a Pro/10+ whose word 2 reads all ones there", true, 0, 0xff, ", Rx mem 24K, if TP\n", 0x20, 0x7f, 0x00, 0x1f,
       0x2000, 0x7ffe, 0x0000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    eepro_model& m = adapter(r.plus, r.word5);
    m.b2[0x0a] = r.pro10_ee_reg;
    (void)console();
    attach();
    EXPECT_EQ(console().substr(0, std::strlen(r.line)), r.line);
    EXPECT_EQ(bytes(dev()->hw_address, dev()->hw_address + 6), bytes(mac, mac + 6));
    EXPECT_EQ(bytes(m.station(), m.station() + 6), bytes(mac, mac + 6));
    EXPECT_EQ(m.rx_lower, r.rx_lower);
    EXPECT_EQ(m.rx_upper, r.rx_upper);
    EXPECT_EQ(m.tx_lower, r.tx_lower);
    EXPECT_EQ(m.tx_upper, r.tx_upper);
    EXPECT_EQ(m.rx_start, r.rx_start);
    EXPECT_EQ(m.rx_stop, r.rx_stop);
    EXPECT_EQ(m.tx_start, r.tx_start);
    EXPECT_EQ(m.b2[1] & 0xe0, 0xe0);
    EXPECT_EQ(m.b2[2] & 0x14, 0x14);
    EXPECT_EQ(m.b2[3] & 0xc0, 0);
    EXPECT_EQ(m.ee_reg & 0x10, 0);
    EXPECT_TRUE(m.rx_on);
    detach();
    EXPECT_FALSE(m.rx_on);
  }
}

TEST_F(Eepro, SendAndReceiveThroughTheStack) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "Pro/10+" : "Pro/10");
    eepro_model& m = adapter(plus);
    attach();
    exchange_with(m, plus ? "eepro_plus_wire" : "eepro_wire");
    for (const bytes& f : m.sent) EXPECT_GE(f.size(), 60u);

    // A 46-byte payload takes a 70-byte block; full frames wrap around
    // the transmit area and every block stays inside it.
    m.sent.clear();
    m.sent_blocks.clear();
    ASSERT_EQ(send(frame_of(60, 1, peer)), 0);
    ASSERT_EQ(send(frame_of(60, 2, peer)), 0);
    ASSERT_EQ(m.sent_blocks.size(), 2u);
    EXPECT_EQ(m.sent_blocks[1] - m.sent_blocks[0], 70u);
    std::vector<bytes> frames;
    for (int i = 0; i < 12; i++) frames.push_back(frame_of(i % 2 ? 1514 : 61, uint8_t(i), peer));
    for (const bytes& f : frames) ASSERT_EQ(send(f), 0);
    EXPECT_EQ(m.bad_blocks, 0u);
    ASSERT_EQ(m.sent.size(), 2 + frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
      bytes expected = frames[i];
      std::memcpy(expected.data() + 6, mac, 6);
      EXPECT_EQ(m.sent[2 + i], expected) << i;
    }
    // Records around the receive area's end arrive whole and in order.
    for (int i = 0; i < 40; i++) {
      bytes f = frame_of(i % 3 ? 1514 : 61, uint8_t(i), mac);
      ASSERT_TRUE(m.arrive(f));
      auto got = received(1);
      ASSERT_EQ(got.size(), 1u) << i;
      EXPECT_EQ(got[0], f) << i;
    }
    detach();
    vesk::test::settings_reset();
  }
}

TEST_F(Eepro, BadRecordsAreSkippedAndLengthsCut) {
  eepro_model& m = adapter(false);
  attach();
  (void)console();
  ASSERT_TRUE(m.arrive(frame_of(100, 1, mac), 0x2001));
  ASSERT_TRUE(m.arrive(frame_of(100, 2, mac), 0x2000, 0x3fff));  // more than any frame
  bytes good = frame_of(300, 3, mac);
  ASSERT_TRUE(m.arrive(good));
  auto got = received(6);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], good);
  EXPECT_NE(console().find("Receive error 2001\n"), std::string::npos);
  EXPECT_EQ(dev()->rx_stats.bad, 1u) << "the overlong record";
}

// A good record whose next-record address lies outside the receive area
// (in the transmit area, past the buffer memory): the frame is taken, and
// the receiver starts again on an empty area instead of being followed.
TEST_F(Eepro, ANextRecordOutsideTheReceiveAreaIsNotFollowed) {
  for (uint16_t wild : {uint16_t(0x7000), uint16_t(0x9000), uint16_t(0x0001)}) {
    SCOPED_TRACE(wild);
    eepro_model& m = adapter(false);
    attach();
    (void)console();
    bytes first = frame_of(200, 1, mac), second = frame_of(300, 2, mac);
    m.wild_next = wild;
    ASSERT_TRUE(m.arrive(first));
    auto got = received(2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], first);
    ASSERT_TRUE(m.arrive(second));
    got = received(2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], second);
    detach();
  }
}

}  // namespace
