// The EtherLink III core with its 3c509 and 3c529 attachments, the 3c59x
// and the 3c515, on modelled adapters: cards on one ID port, the 3c509 on
// EISA, the 3c529 on MCA, the 3c59x on PCI, the 3c515 on ISAPnP.
#include "drivers/net/legacy/t509.h"
#include "drivers/net/legacy/t515.h"
#include "drivers/net/legacy/t59x.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "el3_model.h"
#include "legacy_bench.h"
#include "net/netdevice.h"
#include "support/fake_console.h"
#include "support/fake_pci_space.h"
#include "support/fake_platform.h"
#include "support/driver_test.h"
#include "support/world.h"

namespace {

using bytes = std::vector<uint8_t>;
using vesk::network_device;
using vesk::test::el3_card;
using vesk::test::el3_ports;

// The two addresses first differ in their fourth byte, 0xa0 against 0x10. That makes mac_high the
// winner of the ID port contention, which the two-card test relies on for its tag order.
constexpr uint8_t mac_high[6] = {0x00, 0x60, 0x97, 0xa0, 0x00, 0x02};
constexpr uint8_t mac_low[6] = {0x00, 0x60, 0x97, 0x10, 0x00, 0x01};

// The tests call the bus probe and remove functions directly with a root, so the operations table
// can stay empty.
constexpr vesk::bus_root_ops no_ops = {nullptr, nullptr, nullptr};
constinit vesk::bus_root root = vesk::bus_root_static(root, "3c509", &no_ops);
constinit vesk::bus_root eisa_root = vesk::bus_root_static(eisa_root, "EISA", &no_ops);
constinit vesk::bus_root mca_root = vesk::bus_root_static(mca_root, "MCA", &no_ops);

bytes frame_of(size_t length, uint8_t seed, const uint8_t* destination) {
  return legacy_bench::frame_to(destination, length, seed, 3);
}

// The cards come up through the bus roots (the ID port's, EISA, MCA) or,
// in the fixtures below, through a record of their own.
class EtherLink3 : public vesk::test::DriverTest {
 protected:
  // The three roots are static and outlive a test. Their child lists are made empty again here
  // because probed(), children() and the attach helpers judge a probe by what hangs on them.
  void SetUp() override {
    DriverTest::SetUp();
    vesk::list_init(&root.dev.children);
    vesk::list_init(&eisa_root.dev.children);
    vesk::list_init(&mca_root.dev.children);
  }
  // The device is closed before unbind() takes its driver away, and the base fixture is torn down
  // last. dev() and unbind() are virtual, so the 3c59x and 3c515 fixtures run their own versions
  // from here.
  void TearDown() override {
    if (network_device* d = dev(); d && is_open(d)) close(d);
    unbind();
    vesk::test::settings_reset();
    DriverTest::TearDown();
  }
  // The network device there is, if any.
  network_device* dev() const override {
    // On an empty list the head points at itself, and list_entry would turn it into a device that
    // does not exist. Hence the null return.
    if (vesk::list_empty(&vesk::ndev_devices)) return nullptr;
    return list_entry(vesk::ndev_devices.next, network_device, link);
  }
  // A flag stands for the ID port's root because a probe there may leave no child; for EISA and
  // MCA a child on the root is the sign.
  bool probed() const override {
    return probed_ || !vesk::list_empty(&eisa_root.dev.children) || !vesk::list_empty(&mca_root.dev.children);
  }
  // The ID port's root is removed only after probe_root(), and the flag is cleared so that a
  // second call skips it. The EISA and MCA roots are removed unconditionally, with or without
  // children.
  void unbind() override {
    if (probed_) vesk::t509_root_remove(&root);
    probed_ = false;
    vesk::eisa_root_remove(&eisa_root);
    vesk::mca_root_remove(&mca_root);
  }
  std::vector<vesk::hw_device*> children(vesk::bus_root& r) {
    std::vector<vesk::hw_device*> out;
    list_for_each(node, &r.dev.children) out.push_back(vesk::hwdev_from_siblings(node));
    return out;
  }
  // The one network device, opened.
  network_device* only_device() {
    // The whole list is walked so that a second device shows up as a failed count. The result is
    // null when there is none, and a device that is already open is not opened again.
    network_device* found = nullptr;
    int count = 0;
    list_for_each(pos, &vesk::ndev_devices) {
      found = list_entry(pos, network_device, link);
      count++;
    }
    EXPECT_EQ(count, 1);
    if (found && !vesk::ndev_is_open(found)) EXPECT_EQ(vesk::ndev_open_device(found), 0);
    return found;
  }
  // The flag is set before the probe runs, so teardown removes the root even if the test stops at
  // a failed assertion. A test that expects the probe to fail, or removes the root itself, must
  // clear it.
  int probe_root() {
    probed_ = true;
    return vesk::t509_root_probe(&root);
  }
  // Puts a mac_high card on the EISA model, probes and opens the device. The result is null unless
  // exactly one child appeared, so callers assert on it before they use ports.cards[0].
  network_device* attach_eisa(el3_ports& ports) {
    ports.add_eisa(mac_high, 3);
    EXPECT_EQ(vesk::eisa_root_probe(&eisa_root), 0);
    return children(eisa_root).size() == 1 ? only_device() : nullptr;
  }
  static std::vector<bytes> received(network_device* dev, int polls = 4) { return take_received(dev, polls); }
  // The console's text with plain line ends.
  std::string console() {
    // Taking the output also empties it: a test that needs several searches keeps the string, and
    // one that compares from the start calls this first to drop older text. Erasing one character
    // at each "\r\n" removes the "\r" and leaves the "\n".
    std::string out = vesk::test::console().take_output();
    for (size_t at; (at = out.find("\r\n")) != std::string::npos;) out.erase(at, 1);
    return out;
  }

  vesk::test::console_install consoles;
  bool probed_ = false;
};

// After two zeros the sequence starts at 0xff, and each byte is the one before shifted left, XORed
// with 0xcf when a one is shifted out. So 0xff gives 0xfe ^ 0xcf = 0x31, then 0x62 and 0xc4 follow
// by shifts alone, and 0xc4 gives 0x88 ^ 0xcf = 0x47.
TEST_F(EtherLink3, TheIdSequence) {
  std::vector<uint8_t> written;
  vesk::test::state().port_out = [&](uint16_t port, uint32_t value, uint32_t) {
    if (port == 0x110) written.push_back(static_cast<uint8_t>(value));
  };
  vesk::t509_id_sequence(0x110);
  ASSERT_EQ(written.size(), 257u) << "two zeros, then 255 bytes";
  EXPECT_EQ(bytes(written.begin(), written.begin() + 10), (bytes{0, 0, 0xff, 0x31, 0x62, 0xc4, 0x47, 0x8e, 0xd3, 0x69}));
  // One more step from 0x98 would give 0x30 ^ 0xcf = 0xff, the starting value, so the 255 bytes
  // are one full period of the sequence.
  EXPECT_EQ(written.back(), 0x98);
}

// The legacy wrapper serves one adapter at a time. The probe tags both cards, activates the first
// and still returns 0, so the refusal shows only in the single child and in the second card
// staying inactive.
TEST_F(EtherLink3, TwoCardsOnOneIdPortAreTaggedInContentionOrderAndTheSecondIsRefused) {
  // Something else answers with bit 0 clear at 0x110.
  el3_ports ports(0x120);
  el3_card& low = ports.add(std::make_unique<el3_card>(el3_card::kind::isa, mac_low));
  el3_card& high = ports.add(std::make_unique<el3_card>(el3_card::kind::isa, mac_high));
  low.eeprom[8] = 0x0003;   // 0x230
  high.eeprom[8] = 0x001f;  // 0x3f0, activated with 0xff
  ASSERT_EQ(probe_root(), 0);
  EXPECT_EQ(vesk::t509_id_port, 0x120u);
  EXPECT_EQ(vesk::t509_tagged, 2u);
  // The card whose address wins the contention is tagged first.
  EXPECT_EQ(high.tag, 1);
  EXPECT_EQ(low.tag, 2);
  EXPECT_TRUE(high.active);
  EXPECT_EQ(high.base, 0x3f0);
  // The search wants the two bytes next to each other: the tag test picks out card 1, and the
  // activation right after it must reach that card alone. 0xff is 0xe0 plus the base index 0x1f,
  // and 0x200 + 0x1f * 0x10 = 0x3f0.
  const bytes activation = {0xd8 + 1, 0xff};  // test tag 1, then activate at 0x3f0
  EXPECT_NE(std::search(ports.id_writes.begin(), ports.id_writes.end(), activation.begin(), activation.end()),
            ports.id_writes.end());
  EXPECT_FALSE(low.active) << "the wrapper was busy: the second card is not touched";

  auto kids = children(root);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_STREQ(kids[0]->name, "t50901");
  EXPECT_EQ(kids[0]->desc.bus_type, vesk::hw_bus_type::isa);
  EXPECT_EQ(kids[0]->desc.vendor, 0x6d50u);
  EXPECT_EQ(kids[0]->desc.device, 0x9150u);
  EXPECT_EQ(kids[0]->parent, &root.dev);
  network_device* dev = only_device();
  EXPECT_EQ(dev->parent, kids[0]);
  EXPECT_EQ(bytes(dev->hw_address, dev->hw_address + 6), bytes(mac_high, mac_high + 6));
  EXPECT_EQ(bytes(high.station, high.station + 6), bytes(mac_high, mac_high + 6));
  // Both searches need the same text, and reading the console empties it, so it is kept in a
  // string.
  std::string out = console();
  EXPECT_NE(out.find("10baseT"), std::string::npos);
  EXPECT_NE(out.find("WARNING: Using legacy NIC wrapper on 00:60:97:a0:00:02"), std::string::npos);

  // The root is removed by hand to look at the cards afterwards; clearing the flag keeps the
  // teardown from removing it a second time.
  vesk::t509_root_remove(&root);
  probed_ = false;
  EXPECT_TRUE(children(root).empty());
  EXPECT_FALSE(vesk::legacy_wrap_in_use);
  EXPECT_FALSE(high.active);
  EXPECT_FALSE(high.rx_on || high.tx_on);
  EXPECT_EQ(high.tag, 1) << "tagged again after its reset";
  EXPECT_EQ(low.tag, 2);
  expect_heap_back();
}

TEST_F(EtherLink3, SevenCardsAtMostAreTagged) {
  el3_ports ports;
  std::vector<el3_card*> cards;
  for (uint8_t i = 0; i < 8; i++) {
    // The last byte runs from 0x10 to 0x17. Card 7 has the highest address and gets tag 1, card 1
    // gets tag 7, and card 0 keeps tag 0 because the seven tags are used up.
    uint8_t mac[6] = {0x00, 0x60, 0x97, 0x00, 0x00, static_cast<uint8_t>(0x10 + i)};
    cards.push_back(&ports.add(std::make_unique<el3_card>(el3_card::kind::isa, mac)));
  }
  ASSERT_EQ(probe_root(), 0);
  EXPECT_EQ(vesk::t509_tagged, 7u);
  // The highest address wins each round: the lowest is left untagged.
  for (uint8_t i = 0; i < 8; i++) EXPECT_EQ(cards[i]->tag, i == 0 ? 0 : 8 - i) << int(i);
}

TEST_F(EtherLink3, NoIdPort) {
  el3_ports ports;  // no ISA card: the whole search range reads 0
  EXPECT_TRUE(vesk::error_is(probe_root(), vesk::errnum::enoent));
  // The failed probe left nothing bound, so the teardown must not remove the root.
  probed_ = false;
  // With no port answering, the search leaves the variable at 0x200. A caller cannot take a
  // nonzero value as a sign that a port was found.
  EXPECT_EQ(vesk::t509_id_port, 0x200u);
}

TEST_F(EtherLink3, SendAndReceiveThroughTheStack) {
  el3_ports ports;
  network_device* dev = attach_eisa(ports);
  ASSERT_NE(dev, nullptr);
  el3_card& card = *ports.cards[0];
  // The callback returns the card's list as it stands at each call, so the exchange sees frames
  // sent after it began.
  exchange_through_stack(
      dev, exchange_link{.sent = [&] { return card.sent; }, .arrive = [&](const bytes& f) { card.arrive(f); }, .wire = &card.wire},
      "etherlink3_wire");
  // The direct sends below need an open device, so it is opened here once the exchange through the
  // stack is over.
  ASSERT_NO_FATAL_FAILURE(open(dev));
  for (const bytes& f : card.sent) EXPECT_GE(f.size(), 60u) << "short frames are padded";

  // Frames of every length modulo four, up to the full 1514 bytes, go out
  // whole and back to back.
  card.sent.clear();
  std::vector<bytes> frames;
  // The remainders modulo four are 3, 0, 1, 2, 1 and 2. All lengths are above the 60-byte minimum,
  // so no padding disturbs the exact comparison, and the truncated lengths make distinct seeds, so
  // swapped frames would be noticed.
  for (size_t length : {1511, 1512, 1513, 1514, 61, 62}) frames.push_back(frame_of(length, uint8_t(length), mac_low));
  for (const bytes& f : frames) ASSERT_EQ(send(dev, f), 0);
  ASSERT_EQ(card.sent.size(), frames.size());
  for (size_t i = 0; i < frames.size(); i++) {
    bytes expected = frames[i];
    // Bytes 6 to 11 are the source address. The send path puts the device's own address there, so
    // the expected frame gets mac_high before the two are compared.
    std::memcpy(expected.data() + 6, mac_high, 6);
    EXPECT_EQ(card.sent[i], expected) << "frame " << i;
  }
  EXPECT_EQ(dev->tx_stats.bad, 0u);

  // On a healthy card no wait runs out its bound.
  uint64_t before = vesk::test::now_ms();
  ASSERT_EQ(send(dev, frames[0]), 0);
  ASSERT_TRUE(card.arrive(frame_of(100, 1, mac_high)));
  EXPECT_EQ(received(dev, 1).size(), 1u);
  // The difference must be zero on the test's millisecond clock: a single wait that ran to its
  // bound would move it.
  EXPECT_LT(vesk::test::now_ms() - before, 1u);
  card.sent.clear();

  // Odd and full-length frames arrive whole.
  for (size_t length : {61, 1514}) {
    bytes f = frame_of(length, 7, mac_high);
    ASSERT_TRUE(card.arrive(f));
    auto got = received(dev);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], f);
  }
}

// The first send returns 0 although the card drops the frame and switches its transmitter off. The
// error is dealt with by the time the second frame goes out, which could not leave the card with
// the transmitter still off.
TEST_F(EtherLink3, ATransmitErrorResetsTheTransmitterBeforeTheNextFrame) {
  el3_ports ports;
  network_device* dev = attach_eisa(ports);
  ASSERT_NE(dev, nullptr);
  el3_card& card = *ports.cards[0];
  card.fail_next_tx = true;
  ASSERT_EQ(send(dev, frame_of(100, 1, mac_low)), 0);
  EXPECT_TRUE(card.sent.empty());
  EXPECT_FALSE(card.tx_on);
  bytes second = frame_of(100, 2, mac_low);
  ASSERT_EQ(send(dev, second), 0);
  ASSERT_EQ(card.sent.size(), 1u);
  // The comparison starts at byte 12, past both addresses, because the source address is rewritten
  // on the way out.
  EXPECT_EQ(bytes(card.sent[0].begin() + 12, card.sent[0].end()), bytes(second.begin() + 12, second.end()));
}

// The damaged frame, the oversize one and the good one queue in that order. The good frame can be
// reached only if the driver discards the two ahead of it, and the extra polls leave room for
// those that deliver nothing.
TEST_F(EtherLink3, BadAndOversizeFramesAreDroppedAndReceiveGoesOn) {
  el3_ports ports;
  network_device* dev = attach_eisa(ports);
  ASSERT_NE(dev, nullptr);
  el3_card& card = *ports.cards[0];
  card.arrive_bad(frame_of(100, 1, mac_high));
  card.arrive(frame_of(2000, 2, mac_high));  // longer than the packet buffer
  bytes good = frame_of(300, 3, mac_high);
  card.arrive(good);
  auto got = received(dev, 6);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], good);
  EXPECT_EQ(dev->rx_stats.bad, 1u) << "the oversize frame";
  // Nothing may stay in the FIFO, as leftover bytes would be taken for the start of the next
  // frame.
  EXPECT_EQ(card.rx_waiting(), 0u);
}

// A long frame that is still coming in when the adapter reports it: the
// poll reads what the FIFO holds, then reads on, a millisecond apart, as
// the receive status shows more and says the frame is incomplete.
TEST_F(EtherLink3, AFrameThatArrivesInPiecesIsReadWhole) {
  el3_ports ports;
  network_device* dev = attach_eisa(ports);
  ASSERT_NE(dev, nullptr);
  el3_card& card = *ports.cards[0];
  for (size_t length : {1514, 1001, 200}) {
    SCOPED_TRACE(length);
    bytes f = frame_of(length, uint8_t(length), mac_high);
    // Nothing is reported before the early threshold is in.
    ASSERT_TRUE(card.arrive_in_pieces(f));
    auto got = received(dev, 1);
    EXPECT_TRUE(got.empty());
    // At 10 Mbit/s a byte takes 800 ns, so this brings in 100 bytes. That is past the early
    // receive threshold of 60 (command 0x883c, argument 0x3c) but short of the smallest frame
    // here, 200 bytes, so the poll has to wait for the rest.
    vesk::test::advance_ns(100 * 800);
    got = received(dev, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], f);
    EXPECT_EQ(card.rx_waiting(), 0u);
  }
  EXPECT_EQ(dev->rx_stats.bad, 0u);
}

// Each row switches on one fault of the model through a member pointer, then sends once and polls
// twice. What the calls return does not matter here: the elapsed time and the error counters are
// the result. The endless frame counts two errors, one for each poll that cuts it at the buffer.
TEST_F(EtherLink3, EveryWaitIsBounded) {
  struct row {
    const char* name;
    bool el3_card::*fault;
    uint32_t tx_bad, rx_bad;
  };
  const row rows[] = {
      {"a FIFO that never makes room", &el3_card::tx_stuck, 1, 0},
      {"a command that never ends", &el3_card::command_stuck, 0, 0},
      {"a frame that never ends", &el3_card::endless_rx, 0, 2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    el3_ports ports;
    network_device* dev = attach_eisa(ports);
    ASSERT_NE(dev, nullptr);
    el3_card& card = *ports.cards[0];
    card.*r.fault = true;
    uint64_t before = vesk::test::now_ms();
    (void)send(dev, frame_of(200, 1, mac_low));
    (void)received(dev, 2);
    EXPECT_LT(vesk::test::now_ms() - before, 500u);
    EXPECT_EQ(dev->tx_stats.bad, r.tx_bad);
    EXPECT_EQ(dev->rx_stats.bad, r.rx_bad) << "cut at the buffer and dropped";
    // The fault is cleared before the removal so that the disable runs on a working card, and the
    // root is emptied while this row's model still exists.
    card.*r.fault = false;
    vesk::eisa_root_remove(&eisa_root);
  }
}

TEST_F(EtherLink3, TheProbeChecksTheProductAndTheMedium) {
  struct row {
    const char* name;
    uint16_t product, connector, fitted;
    const char* message;
    bool attached;
  };
  // The product word is masked with 0xf0ff: 0x9150 becomes 0x9050 and matches, 0x9151 becomes
  // 0x9051 and does not. In the fitted word 0x0200 stands for 10baseT, 0x1000 for 10base2 and
  // 0x2000 for AUI. The "not fitted" rows set other bits but leave out the connector's own, and
  // the unknown connector fails with all three set.
  const row rows[] = {
      {"a product word with other revision bits matches", 0x9150, el3_card::conn_tp, 0x0200, "10baseT\n", true},
      {"another product", 0x9151, el3_card::conn_tp, 0x0200,
       "EEPROM Product ID is incorrect (9151 & f0ff != 9050)\n", false},
      {"AUI", 0x9050, el3_card::conn_aui, 0x2000, "10base5\n", true},
      {"10base2", 0x9050, el3_card::conn_coax, 0x1000, "10base2\n", true},
      {"10base2 not fitted", 0x9050, el3_card::conn_coax, 0x2200, "10base2 not present\n", false},
      {"10baseT not fitted", 0x9050, el3_card::conn_tp, 0x1000, "10baseT not present\n", false},
      {"AUI not fitted", 0x9050, el3_card::conn_aui, 0x1200, "10base5 not present\n", false},
      {"an unknown connector", 0x9050, el3_card::conn_unknown, 0x3200, "unknown connector\n", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    el3_ports ports;
    el3_card& card = ports.add_eisa(mac_high, 5);
    card.eeprom[3] = r.product;
    card.connector = r.connector;
    card.media_fitted = r.fitted;
    (void)console();
    // The bus probe returns 0 for a refused board too, so the child count below is what tells the
    // rows apart.
    ASSERT_EQ(vesk::eisa_root_probe(&eisa_root), 0);
    std::string out = console();
    EXPECT_EQ(out.substr(0, std::strlen(r.message)), r.message);
    EXPECT_EQ(children(eisa_root).size(), r.attached ? 1u : 0u);
    if (r.attached) {
      EXPECT_EQ(card.rx_filter, 7);
      EXPECT_TRUE(card.rx_on && card.tx_on && card.enabled);
      EXPECT_EQ(card.coax_on, r.connector == el3_card::conn_coax);
      // Only 10baseT sets bits in the media status; 10base2 starts the coax transceiver instead,
      // and AUI needs neither.
      EXPECT_EQ(card.media_status, r.connector == el3_card::conn_tp ? 0xc0 : 0);
      // Window 1 holds the registers of the data path, so the card must be left there for the send
      // and poll that follow a probe.
      EXPECT_EQ(card.window, 1);
      EXPECT_EQ(ports.id_writes, (bytes{4, 1})) << "the slot was enabled";
      vesk::eisa_root_remove(&eisa_root);
      // The log still holds the probe's two writes, so the removal's own are 4 and 0.
      EXPECT_EQ(ports.id_writes, (bytes{4, 1, 4, 0})) << "and disabled again";
      EXPECT_FALSE(card.rx_on || card.tx_on || card.coax_on || card.enabled);
      EXPECT_EQ(card.resource_config, 0x0f00);
    }
    // Covers the rows that were refused; for an attached card the root is already empty by now.
    vesk::eisa_root_remove(&eisa_root);
  }
}

// What the adapter is told at start and at the disable, window selects
// aside: the disable's stop sequence, the station address, both resets,
// no interrupts and six status bits, the filter, the medium, and then the
// receiver, the transmitter and the two thresholds.
TEST_F(EtherLink3, TheStartAndTheDisableGiveTheAdapterItsCommandsInOrder) {
  // A command word has its number in the top five bits and its argument in the low eleven. For
  // example, 0x6801 is command 13, acknowledge, with argument 1, and 0x8000 is command 16, the
  // receive filter, with argument 0.
  const std::vector<uint16_t> stop = {0x1800, 0x4000, 0x5000, 0xb800, 0x2800, 0x5800,
                                      0x6801, 0x7800, 0x7000, 0x8000};
  std::vector<uint16_t> start = stop;
  // The arguments match the state checked elsewhere: 0x783e sets status mask 0x3e and 0x8007 sets
  // filter 7. The thresholds at the end are 0x3c = 60 for early receive and 0x10 = 16 for the
  // transmit start.
  for (uint16_t c : {0x2800, 0x5800, 0x68ff, 0x783e, 0x7000, 0x8007, 0x2000, 0x4800, 0x883c, 0x9810})
    start.push_back(c);
  // Window selects are left out so that the lists hold the commands that change the adapter's
  // operation, however the driver moves between register windows.
  auto without_windows = [](const std::vector<uint16_t>& all) {
    std::vector<uint16_t> out;
    for (uint16_t c : all)
      if (c >> 11 != el3_card::c_window) out.push_back(c);
    return out;
  };
  el3_ports ports;
  el3_card& card = ports.add_eisa(mac_high, 4);
  ASSERT_EQ(vesk::eisa_root_probe(&eisa_root), 0);
  ASSERT_EQ(children(eisa_root).size(), 1u);
  EXPECT_EQ(without_windows(card.commands), start);
  EXPECT_EQ(card.irq_mask, 0);
  EXPECT_EQ(card.status_mask, 0x3e);
  EXPECT_EQ(std::vector<uint8_t>(card.station, card.station + 6), bytes(mac_high, mac_high + 6));
  // With the log emptied here, what follows comes from the disable alone.
  card.commands.clear();
  vesk::eisa_root_remove(&eisa_root);
  EXPECT_EQ(without_windows(card.commands), stop);
  EXPECT_EQ(card.status_mask, 0);
  EXPECT_EQ(card.window, 0);
}

// A timed-out read yields 0xffff, and 0xffff & 0xf0ff is 0xf0ff, not 0x9050. The product check
// thus refuses the card without any separate error path. The two faults cover the wait before a
// read and the wait after it.
TEST_F(EtherLink3, AnEepromThatStaysBusyReadsAllOnes) {
  struct row {
    const char* name;
    bool el3_card::*fault;
  };
  const row rows[] = {
      {"busy from the start", &el3_card::eeprom_stuck},
      {"a read that never ends", &el3_card::eeprom_never_reads},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    el3_ports ports;
    el3_card& card = ports.add_eisa(mac_high, 2);
    card.*r.fault = true;
    uint64_t before = vesk::test::now_ms();
    ASSERT_EQ(vesk::eisa_root_probe(&eisa_root), 0);
    EXPECT_TRUE(children(eisa_root).empty());
    EXPECT_LT(vesk::test::now_ms() - before, 100u);
    EXPECT_NE(console().find("EEPROM Product ID is incorrect (ffff & f0ff != 9050)"), std::string::npos);
  }
}

TEST_F(EtherLink3, The3c529OnMca) {
  el3_ports ports;
  // Adapter id 0x627d, POS register 4 0x30 (I/O 0x3200), IRQ 10.
  el3_card& card = ports.add_mca(mac_low, 4, {0x7d, 0x62, 0x01, 0x00, 0x30, 0x0a, 0x00, 0x00});
  ASSERT_EQ(vesk::mca_root_probe(&mca_root), 0);
  auto kids = children(mca_root);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_STREQ(kids[0]->driver_name, "3Com 3c529 EtherLink III (10baseT)");
  EXPECT_EQ(kids[0]->desc.irq, 10u);
  EXPECT_NE(console().find("3c529 board found on MCA at 0x3200 IRQ 10 -10baseT\n"), std::string::npos);
  network_device* dev = only_device();
  EXPECT_EQ(bytes(dev->hw_address, dev->hw_address + 6), bytes(mac_low, mac_low + 6));
  bytes f = frame_of(200, 4, mac_low);
  ASSERT_TRUE(card.arrive(f));
  auto got = received(dev);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], f);
  ASSERT_EQ(send(dev, frame_of(60, 5, mac_high)), 0);
  EXPECT_EQ(card.sent.size(), 1u);
  vesk::mca_root_remove(&mca_root);
  EXPECT_FALSE(card.rx_on || card.tx_on);
  expect_heap_back();
}

// ---- 3c59x ----

class ThreeC59x : public EtherLink3 {
 protected:
  void SetUp() override {
    EtherLink3::SetUp();
    vesk::test::pci_reset();
  }
  // The probe stores the network device in func.priv, so this pointer serves as the sign of a
  // bound driver and as the way to the device. It must be null again after every removal.
  bool probed() const override { return func.priv || EtherLink3::probed(); }
  void unbind() override {
    if (func.priv) vesk::t59x_remove(&func);
    func.priv = nullptr;
    EtherLink3::unbind();
  }
  // Builds the model and a PCI function record that agree on ids and I/O base. The record is
  // cleared, priv included, so an earlier probe must be removed first or its device is lost to the
  // teardown. The model belongs to ports, and the reference dies when ports.cards is cleared.
  el3_card& card(uint16_t available, uint32_t internal_config) {
    auto c = std::make_unique<el3_card>(el3_card::kind::c59x, mac_low, 0x5950);
    c->base = io_base;
    c->active = true;
    c->available_media = available;
    c->internal_config = internal_config;
    // Words 0-2 hold something else on these adapters.
    c->eeprom[0] = c->eeprom[1] = c->eeprom[2] = 0x1234;
    func = {};
    func.vendor = 0x10b7;
    func.device = 0x5950;
    func.ioaddr = io_base;
    return ports.add(std::move(c));
  }
  network_device* dev() const override { return static_cast<network_device*>(func.priv); }

  static constexpr uint16_t io_base = 0xc000;
  vesk::test::pci_platform pci_seam;
  el3_ports ports;
  vesk::pci_function func{};
};

TEST_F(ThreeC59x, TheMediumComesFromTheInternalConfiguration) {
  struct row {
    const char* name;
    uint16_t available;
    uint32_t config;
    const char* text;
    uint32_t xcvr;
    uint16_t media_status;
    bool coax;
  };
  // Bits 20 to 22 of the configuration are the transceiver and bit 24 is autoselect. In the first
  // row 3 is bnc and 0x18 offers utp and bnc, so the default stands. In the second 6 is mii but
  // 0x08 offers utp alone, so utp is forced and the field becomes 0. In the third 4 is tx, which
  // is fitted, and bit 24 is cleared.
  const row rows[] = {
      {"bnc from the EEPROM", 0x18, 3u << 20, "utp/bnc[*bnc*]selected bnc. (default)\n", 3, 0, true},
      {"a default that is not fitted", 0x08, 6u << 20,
       "utp[*mii*]warning: strange connector type in EEPROM.\nselected utp. (forced)\n", 0, 0xc0, false},
      {"autoselect is turned off", 0x02, 4u << 20 | 1u << 24,
       "tx[*tx*]: disable 'auto select' with DOS util!selected tx. (default)\n", 4, 0x80, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // All rows use the same I/O base, so the previous row's model has to go before the next one
    // answers there.
    ports.cards.clear();
    el3_card& c = card(r.available, r.config);
    (void)console();
    ASSERT_EQ(vesk::t59x_probe(&func), 0);
    std::string out = console();
    EXPECT_EQ(out.substr(0, std::strlen(r.text)), r.text);
    EXPECT_EQ((c.internal_config >> 20) & 7, r.xcvr);
    EXPECT_EQ(c.internal_config & (1u << 24), 0u);
    EXPECT_EQ(c.media_status, r.media_status);
    EXPECT_EQ(c.coax_on, r.coax);
    EXPECT_GE(c.global_resets, 1u);
    EXPECT_EQ(bytes(dev()->hw_address, dev()->hw_address + 6), bytes(mac_low, mac_low + 6)) << "words 10-12";
    EXPECT_TRUE(c.rx_on && c.tx_on);
    vesk::t59x_remove(&func);
    // Without this the teardown would remove the same device again.
    func.priv = nullptr;
    EXPECT_EQ(c.media_status, 0);
    EXPECT_TRUE(c.rx_on && c.tx_on) << "the reset leaves both enabled";
  }
}

// An EEPROM that stays busy gives all-ones address words, after the
// message, and a bounded wait; the adapter still starts.
TEST_F(ThreeC59x, ABusyEepromGivesAllOnesAddressWords) {
  el3_card& c = card(0x08, 0);
  c.eeprom_stuck = true;
  (void)console();
  uint64_t before = vesk::test::now_ms();
  // Unlike the 3c509, which refuses a card whose product word reads all ones, this probe succeeds.
  // The three address words of 0xffff become the six 0xff bytes checked below.
  ASSERT_EQ(vesk::t59x_probe(&func), 0);
  EXPECT_LT(vesk::test::now_ms() - before, 10'000u);
  EXPECT_NE(console().find("3c595: eeprom is busy.\n"), std::string::npos);
  EXPECT_EQ(bytes(dev()->hw_address, dev()->hw_address + 6), bytes(6, 0xff));
}

TEST_F(ThreeC59x, SendReceiveAndTheIdleAcknowledge) {
  el3_card& c = card(0x08, 0);
  ASSERT_EQ(vesk::t59x_probe(&func), 0);
  ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
  bytes f = frame_of(1514, 9, mac_low);
  ASSERT_TRUE(c.arrive(f));
  auto got = received(dev());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], f);
  ASSERT_EQ(send(dev(), frame_of(1514, 3, mac_high)), 0);
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(c.sent[0].size(), 1514u);
  // Idle while a command is in progress: the acknowledge must stay one.
  c.command_stuck = true;
  // The command-in-progress flag is status bit 0x1000. ORed into the acknowledge command 0x6800 it
  // would make 0x7800, the command that sets the status mask. An unchanged mask and a log of
  // nothing but acknowledges show that the flag was kept out.
  uint16_t mask = c.status_mask;
  c.commands.clear();
  (void)received(dev(), 1);
  EXPECT_EQ(c.status_mask, mask);
  for (uint16_t cmd : c.commands) EXPECT_EQ(cmd >> 11, el3_card::c_ack) << std::hex << cmd;
}

TEST_F(ThreeC59x, TheSharedIdsBindHereAndTheNativeDriverKeepsItsOthers) {
  struct row {
    uint16_t device;
    const char* driver_name;
  };
  const row rows[] = {{0x9000, "3c900-tpo"}, {0x4500, "3c450-1"}, {0x5900, "3c590"}, {0x9055, "3c905b-tpo100"}};
  constexpr uint16_t location = vesk::pci_location(0, 7, 0);
  for (const row& r : rows) {
    SCOPED_TRACE(r.driver_name);
    // Each row starts from an empty bus, so the new device is the one function at the location.
    vesk::test::pci_reset();
    vesk::test::pci().add(location, 0x10b7, r.device);
    vesk::pci_function f{};
    f.location = location;
    // The match works on the ids in the record, so they must be read from configuration space
    // first.
    ASSERT_EQ(vesk::pci_function_read_ids(&f), 0);
    ASSERT_EQ(vesk::pci_driver_match(&f), 0);
    EXPECT_STREQ(f.dev.driver_name, r.driver_name);
  }
}

// ---- 3c515 ----

class ThreeC515 : public EtherLink3 {
 protected:
  bool probed() const override { return pnp.priv || EtherLink3::probed(); }
  void unbind() override {
    if (pnp.priv) vesk::t515_isapnp_remove(&pnp);
    pnp.priv = nullptr;
    EtherLink3::unbind();
  }
  // The model is not marked active here, unlike the 3c59x: the probe has to activate it through
  // ISAPnP. The model and the record share base 0x300. As with the 3c59x, the record is cleared,
  // so no driver may be bound at this point.
  el3_card& card(uint32_t internal_config, uint8_t available) {
    auto c = std::make_unique<el3_card>(el3_card::kind::c515, mac_high, 0x5051);
    c->base = 0x300;
    c->internal_config = internal_config;
    c->available_media = available;
    pnp = {};
    pnp.ioaddr = 0x300;
    pnp.irqno = 5;
    pnp.csn = 1;
    return ports.add(std::move(c));
  }
  network_device* dev() const override { return static_cast<network_device*>(pnp.priv); }

  el3_ports ports;
  vesk::isapnp_card pnp{};
};

TEST_F(ThreeC515, TheAutoselectWalk) {
  struct row {
    const char* name;
    uint32_t config;
    uint8_t available;
    const char* medium;
    uint32_t xcvr;
    uint16_t media_bits;
    bool coax;
  };
  constexpr uint32_t autoselect = 1u << 24;
  // Most masks have a single bit, which ties that bit to its medium: 0x08 is 10baseT, 0x20 AUI,
  // 0x02 100baseTX. The row with 0x09 adds bit 0 and still ends at 10baseT. The last row offers
  // everything but has autoselect off, so transceiver 3 from the configuration is taken without a
  // walk.
  const row rows[] = {
      {"past 100baseTX, 100baseFX and MII to 10baseT", autoselect, 0x08, "10baseT", 0, 0xc0, false},
      {"the second undefined entry is not on the walk", autoselect, 0x09, "10baseT", 0, 0xc0, false},
      {"on to AUI", autoselect, 0x20, "10Mbs AUI", 1, 0x08, false},
      {"100baseTX comes first", autoselect, 0x02, "100baseTX", 4, 0x80, false},
      {"then 100baseFX", autoselect, 0x04, "100baseFX", 5, 0x80, false},
      {"then MII", autoselect, 0x40, "MII", 6, 0, false},
      {"10base2 after 10baseT", autoselect, 0x10, "10base2", 3, 0, true},
      {"nothing available ends at Default", autoselect, 0x00, "Default", 0, 0, false},
      {"without autoselect, the default transceiver", 3u << 20, 0xff, "10base2", 3, 0, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ports.cards.clear();
    el3_card& c = card(r.config, r.available);
    c.media_status = 0x00c8;  // bits the reset clears before it sets the medium's
    ASSERT_EQ(vesk::t515_isapnp_probe(&pnp, &vesk::t515_isapnp_ids[0]), 0);
    // The chosen medium is read from elink515, a record outside the device that each probe fills
    // anew.
    EXPECT_STREQ(vesk::elink515_media_name(vesk::elink515.medium), r.medium);
    EXPECT_EQ((c.internal_config >> 20) & 7, r.xcvr);
    EXPECT_EQ(c.media_status & 0xc8, r.media_bits);
    EXPECT_EQ(c.coax_on, r.coax);
    EXPECT_EQ(c.rx_filter, 0x0f);
    vesk::t515_isapnp_remove(&pnp);
    pnp.priv = nullptr;
  }
}

// The reset's commands, window selects aside: both resets, no status
// bits, the filter, the receiver and the transmitter, the masks, and the
// acknowledge that the idle poll sends too; the disable stops both and
// masks every interrupt.
TEST_F(ThreeC515, TheResetAndTheIdlePollGiveTheirCommandsInOrder) {
  auto without_windows = [](const std::vector<uint16_t>& all) {
    std::vector<uint16_t> out;
    for (uint16_t v : all)
      if (v >> 11 != el3_card::c_window) out.push_back(v);
    return out;
  };
  // Split as number and argument, 0x800f sets filter 0x0f, 0x78da is the status mask 0xda and
  // 0x7699 the interrupt mask 0x699. 0x6869 acknowledges the bits 0x69.
  const std::vector<uint16_t> reset = {0x5800, 0x2800, 0x7800, 0x800f, 0x2000, 0x4800, 0x78da, 0x6869, 0x7699};
  el3_card& c = card(0, 0x08);
  ASSERT_EQ(vesk::t515_isapnp_probe(&pnp, &vesk::t515_isapnp_ids[0]), 0);
  EXPECT_EQ(without_windows(c.commands), reset);
  ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
  c.commands.clear();
  EXPECT_TRUE(received(dev(), 1).empty());
  // The log is compared unfiltered here: an idle poll may not even select a window.
  EXPECT_EQ(c.commands, (std::vector<uint16_t>{0x6869, 0x7699}));
  c.commands.clear();
  vesk::t515_isapnp_remove(&pnp);
  pnp.priv = nullptr;
  // The disable runs the whole reset again before its own three commands, so a change to the
  // reset's sequence changes this list as well.
  std::vector<uint16_t> disable = reset;
  for (uint16_t v : {0x1800, 0x5000, 0x7000}) disable.push_back(v);
  EXPECT_EQ(without_windows(c.commands), disable);
}

// A FIFO that never makes room: the frame is given up within the bound,
// and nothing is written into a FIFO that has no room for it.
TEST_F(ThreeC515, AFullFifoGetsNoFrame) {
  el3_card& c = card(0, 0x08);
  ASSERT_EQ(vesk::t515_isapnp_probe(&pnp, &vesk::t515_isapnp_ids[0]), 0);
  ASSERT_EQ(vesk::ndev_open_device(dev()), 0);
  // The fault is set after the open, so the probe and the open meet a working card and the bound
  // measured is that of the send.
  c.tx_stuck = true;
  uint64_t before = vesk::test::now_ms();
  (void)send(dev(), frame_of(200, 1, mac_low));
  EXPECT_LT(vesk::test::now_ms() - before, 500u);
  EXPECT_EQ(dev()->tx_stats.bad, 1u);
  EXPECT_TRUE(c.sent.empty());
}

TEST_F(ThreeC515, TheEepromReportAndTheDataPath) {
  // The report below decodes this word: RAM size 3 gives 8 << 3 = 64K, bit 3 means word-wide, bit
  // 16 the 3:1 split, bit 24 autoselect, and transceiver 0 is 10baseT.
  el3_card& c = card(3 | 1u << 3 | 1u << 16 | 1u << 24 | 0u << 20, 0x08);
  // The 24 words XOR to 0x1234, and word 16 has the capability bit; the
  // words past them hold something else.
  c.eeprom[16] = 0x0020;
  for (int i = 24; i < 32; i++) c.eeprom[i] = static_cast<uint16_t>(0x0100 + i);
  uint16_t x = 0;
  for (int i = 0; i < 23; i++) x ^= c.eeprom[i];
  // x holds the XOR of words 0 to 22, so x ^ 0x1234 in word 23 brings the XOR of all 24 to 0x1234.
  // The driver folds the two bytes together, 0x12 ^ 0x34 = 0x26, and that is the checksum in the
  // message. The probe reports it and carries on.
  c.eeprom[23] = static_cast<uint16_t>(x ^ 0x1234);
  (void)console();
  ASSERT_EQ(vesk::t515_isapnp_probe(&pnp, &vesk::t515_isapnp_ids[0]), 0);
  EXPECT_EQ(ports.pnp_activations, (bytes{1}));
  std::string fixmes;
  for (int i = 0; i < 17; i++) fixmes += "FIXME: Is this if necessary";
  std::string expected = "3Com 3c515 at 0x300,  ***INVALID CHECKSUM 0x26*** , IRQ 5\n"
                         "  64K word-wide RAM 3:1 Rx:Tx split, autoselect/10baseT interface.\n" +
                         fixmes + "WARNING";
  EXPECT_EQ(console().substr(0, expected.size()), expected);
  EXPECT_EQ(c.reg40f, 6);
  EXPECT_EQ(c.reg404, 0u);
  // Both words are command 15, the status mask. The capability bit 0x0020 in word 16 selects
  // argument 0x6c2 in place of 0xda, so one must be in the log and the other must not.
  EXPECT_NE(std::find(c.commands.begin(), c.commands.end(), 0x7ec2), c.commands.end())
      << "the status bits of a card with the capability";
  EXPECT_EQ(std::find(c.commands.begin(), c.commands.end(), 0x78da), c.commands.end());
  EXPECT_EQ(bytes(dev()->hw_address, dev()->hw_address + 6), bytes(mac_high, mac_high + 6));
  ASSERT_EQ(vesk::ndev_open_device(dev()), 0);

  bytes f = frame_of(1514, 2, mac_high);
  ASSERT_TRUE(c.arrive(f));
  c.arrive_bad(frame_of(64, 3, mac_high));
  auto got = received(dev());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], f);
  EXPECT_NE(console().find("RxDError\n"), std::string::npos);
  for (size_t length : {1514, 61}) ASSERT_EQ(send(dev(), frame_of(length, 4, mac_low)), 0);
  ASSERT_EQ(c.sent.size(), 2u);
  EXPECT_EQ(c.sent[0].size(), 1514u);
  EXPECT_EQ(c.sent[1].size(), 61u);
  // Both sends return 0, but the first frame is lost to the error. The two frames sent before plus
  // the second of these make three, which needs the transmitter working again.
  c.fail_next_tx = true;
  ASSERT_EQ(send(dev(), frame_of(100, 5, mac_low)), 0);
  ASSERT_EQ(send(dev(), frame_of(100, 6, mac_low)), 0);
  EXPECT_EQ(c.sent.size(), 3u) << "the transmitter was reset after the error";

  vesk::t515_isapnp_remove(&pnp);
  pnp.priv = nullptr;
  // The removal adds the 0: the card is deactivated through ISAPnP after it was activated once by
  // the probe.
  EXPECT_EQ(ports.pnp_activations, (bytes{1, 0}));
  EXPECT_FALSE(c.rx_on || c.tx_on);
}

TEST_F(ThreeC515, AWrongAddressLeavesTheCardActivated) {
  card(0, 0x08);
  pnp.ioaddr = 0x310;  // the card answers at 0x300
  EXPECT_TRUE(vesk::error_is(vesk::t515_isapnp_probe(&pnp, &vesk::t515_isapnp_ids[0]), vesk::errnum::enodev));
  // A single 1 and no 0 after it: this failure path returns without deactivating the card.
  EXPECT_EQ(ports.pnp_activations, (bytes{1}));
  // priv stays null, so the fixture sees nothing bound and the teardown does not call the remove
  // function.
  EXPECT_EQ(pnp.priv, nullptr);
}

}  // namespace
