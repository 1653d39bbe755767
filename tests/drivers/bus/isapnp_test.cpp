// The ISAPnP root against modelled Plug and Play cards: the initiation
// key, serial isolation on the read-data port, card select numbers and
// resource data.
#include "drivers/bus/isapnp.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "bus.h"
#include "core/errors.h"
#include "core/heap.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"

namespace {

using bytes = std::vector<uint8_t>;

// A logical device's identifier: vendor and product little-endian.
bytes logical_device(uint16_t vendor, uint16_t product) {
  // The low three bits of a small item's tag give the length of its body: 0x15 is followed by 5
  // bytes, the I/O descriptor's 0x47 by 7 and the end tag's 0x79 by 1. For 0x506d and 0x5051 this
  // returns 15 6d 50 51 50 00.
  return {0x15, static_cast<uint8_t>(vendor), static_cast<uint8_t>(vendor >> 8), static_cast<uint8_t>(product),
          static_cast<uint8_t>(product >> 8), 0x00};
}
const bytes io_descriptor = {0x47, 0x01, 0x00, 0x02, 0xf0, 0x03, 0x10, 0x10};
const bytes end_tag = {0x79, 0x00};

// One step of the shift register behind the checksum: shift right, then fill the top bit with the
// XOR of the two lowest bits and the data bit. From 0x6a, a data bit of 0 gives 0xb5 and a data
// bit of 1 gives 0x35.
constexpr uint8_t lfsr(uint8_t reg, uint32_t bit) {
  return static_cast<uint8_t>((reg >> 1) | (((reg ^ (reg >> 1) ^ bit) & 1) << 7));
}

// Holds one card's contents and protocol state; pnp_bus moves the state in response to port
// accesses.
struct pnp_card {
  bytes serial;  // 9 bytes, checksum last
  bytes resources;
  // I/O base and IRQ of each logical device.
  std::vector<std::pair<uint16_t, uint8_t>> settings;
  // Resource bytes handed out before the card stops saying ready (-1: never).
  int ready_bytes = -1;
  // On this read-data port the card sends a wrong checksum.
  uint16_t corrupt_on = 0;

  // The key takes a card from wait_for_key to sleep. A wake command then puts it in isolation, in
  // config or back to sleep, and a config control write with bit 1 set returns it to wait_for_key.
  enum class st { wait_for_key, sleep, isolation, config } state = st::wait_for_key;
  uint8_t csn = 0;
  size_t resource_at = 0;
  uint8_t logdev = 0;
  std::map<uint8_t, uint8_t> activations;  // logical device -> value
  // Resource bytes read since the last wake, compared with ready_bytes to decide when the card
  // stalls.
  int reads = 0;

  // A card's data begins with its 9 serial bytes, so a reader must get past those to reach the
  // first resource item. Reads beyond the end return 0 and still advance, so a parser that misses
  // the end tag gets zeros for as long as it keeps reading.
  uint8_t next_resource() {
    const bytes all = [&] {
      bytes b = serial;
      b.insert(b.end(), resources.begin(), resources.end());
      return b;
    }();
    uint8_t v = resource_at < all.size() ? all[resource_at] : 0;
    resource_at++;
    return v;
  }
};

pnp_card make_card(uint32_t serial_number, bytes resources, std::vector<std::pair<uint16_t, uint8_t>> settings) {
  pnp_card c;
  c.serial = {0x6d, 0x50, 0x50, 0x51, static_cast<uint8_t>(serial_number), static_cast<uint8_t>(serial_number >> 8),
              static_cast<uint8_t>(serial_number >> 16), static_cast<uint8_t>(serial_number >> 24)};
  // The checksum starts at 0x6a and takes in the 64 identifier bits, least significant bit of each
  // byte first. That is the order in which isolation sends them.
  uint8_t sum = 0x6a;
  for (uint32_t bit = 0; bit < 64; bit++) sum = lfsr(sum, (c.serial[bit / 8] >> (bit % 8)) & 1);
  c.serial.push_back(sum);
  c.resources = std::move(resources);
  c.settings = std::move(settings);
  return c;
}

// The bus: the address and write-data ports, the read-data port the
// cards were told, and the isolation protocol between them.
class pnp_bus {
 public:
  std::vector<pnp_card> cards;
  uint16_t read_port = 0;
  // A read-data port where something else answers.
  uint16_t noisy_port = 0;
  // Logs write-data accesses only. The initiation key goes through the address port and so never
  // appears here.
  std::vector<std::pair<uint8_t, uint8_t>> writes;  // register, value

  // The hooks capture this object's address, so it must stay in place for as long as the ports are
  // in use.
  pnp_bus() {
    vesk::test::state().port_out = [this](uint16_t port, uint32_t value, uint32_t) { out(port, static_cast<uint8_t>(value)); };
    vesk::test::state().port_in = [this](uint16_t port, uint32_t) -> uint32_t { return in(port); };
  }

 private:
  using st = pnp_card::st;
  uint8_t address_ = 0;
  // The last 32 bytes written to the address port. Cards wake when the window equals the key,
  // whatever was written before it.
  std::vector<uint8_t> key_window_;
  // Isolation: the bit being read and which half of its pair.
  uint32_t bit_ = 0;
  int half_ = 0;
  // Decided in the first read of a pair and reused in the second, since losing cards have dropped
  // out by then.
  bool driven_ = false;

  // The same shift register with a data bit of 0, run for 32 values from 0x6a: 0x6a, 0xb5, 0xda
  // and on.
  static std::vector<uint8_t> key() {
    std::vector<uint8_t> k;
    uint8_t v = 0x6a;
    for (int i = 0; i < 32; i++) {
      k.push_back(v);
      v = static_cast<uint8_t>((v >> 1) | (((v ^ (v >> 1)) & 1) << 7));
    }
    return k;
  }

  void out(uint16_t port, uint8_t value) {
    if (port == 0x279) {
      address_ = value;
      key_window_.push_back(value);
      if (key_window_.size() > 32) key_window_.erase(key_window_.begin());
      if (key_window_ == key())
        for (auto& c : cards)
          if (c.state == st::wait_for_key) c.state = st::sleep;
      // Selecting register 1 starts the serial again from bit 0, so a driver must select it once
      // per isolation pass and not before each read.
      if (value == 1) bit_ = 0, half_ = 0;
      return;
    }
    if (port != 0xa79) return;
    writes.emplace_back(address_, value);
    switch (address_) {
      // The register holds address bits 2 to 9, and the low two bits are always 1: writing 0x84
      // gives 0x213.
      case 0x00: read_port = static_cast<uint16_t>(value << 2 | 3); break;
      // The bits act independently. Bit 2 clears every card's number; bit 1 sends the cards back
      // to waiting for the key but keeps their numbers, so they can be woken by number later.
      case 0x02:
        if (value & 4)
          for (auto& c : cards) c.csn = 0;
        if (value & 2)
          for (auto& c : cards) c.state = st::wait_for_key;
        break;
      // Wake 0 selects the cards without a number for isolation, and wake n selects card n for
      // configuration; the rest go to sleep. Cards still waiting for the key ignore it. Waking
      // also rewinds the resource data.
      case 0x03:
        for (auto& c : cards) {
          if (c.state == st::wait_for_key) continue;
          c.resource_at = 0;
          c.reads = 0;
          if (value == 0 && c.csn == 0) c.state = st::isolation;
          else if (value != 0 && c.csn == value) c.state = st::config;
          else c.state = st::sleep;
        }
        break;
      // The number goes to whichever card is still in isolation. Since that card moves to config,
      // the next wake 0 passes it over and leaves the remaining cards to compete.
      case 0x06:
        for (auto& c : cards)
          if (c.state == st::isolation) {
            c.csn = value;
            c.state = st::config;
          }
        break;
      case 0x07:
        for (auto& c : cards)
          if (c.state == st::config) c.logdev = value;
        break;
      case 0x30:
        for (auto& c : cards)
          if (c.state == st::config) c.activations[c.logdev] = value;
        break;
    }
  }

  // Bits 0 to 63 are the identifier and 64 to 71 the checksum, so the bit number must stay below
  // 72. On the corrupt port the checksum byte is inverted, which makes a mismatch certain.
  uint8_t serial_bit(const pnp_card& c, uint32_t bit) const {
    uint8_t byte = c.serial[bit / 8];
    if (bit / 8 == 8 && c.corrupt_on == read_port) byte = static_cast<uint8_t>(~byte);
    return (byte >> (bit % 8)) & 1;
  }

  // A port that nobody drives reads 0xff. The noisy port is tested first, so it hides the cards
  // even when they were told to use that same port.
  uint32_t in(uint16_t port) {
    if (port == noisy_port && port != 0) return 0x12;
    if (port != read_port || read_port == 0) return 0xff;
    if (address_ == 0x01) {
      // Each serial bit takes two reads. If any isolated card has a 1, the pair reads 0x55 then
      // 0xaa, and cards with a 0 there fall asleep; otherwise both reads give 0xff. After all 72
      // bits, only cards with the same serial remain.
      if (half_ == 0) {
        driven_ = false;
        for (auto& c : cards)
          if (c.state == st::isolation && serial_bit(c, bit_)) driven_ = true;
        // Cards that stay silent while another drives a 1 drop out.
        if (driven_)
          for (auto& c : cards)
            if (c.state == st::isolation && !serial_bit(c, bit_)) c.state = st::sleep;
        half_ = 1;
        return driven_ ? 0x55 : 0xff;
      }
      half_ = 0;
      bit_++;
      return driven_ ? 0xaa : 0xff;
    }
    pnp_card* c = configured();
    if (!c) return 0xff;
    switch (address_) {
      case 0x04: c->reads++; return c->next_resource();
      // Reports ready until ready_bytes bytes have been read since the wake. With 12, the nine
      // serial bytes and the first three resource bytes get through, and then the card stays busy.
      case 0x05: return c->ready_bytes < 0 || c->reads < c->ready_bytes ? 1 : 0;
      // The I/O base is split high byte first, so 0x300 reads as 3 then 0. A logical device
      // without a settings entry makes at() throw, so a driver that selects a wrong one does not
      // go unnoticed.
      case 0x60: return c->settings.at(c->logdev).first >> 8;
      case 0x61: return c->settings.at(c->logdev).first & 0xff;
      case 0x70: return c->settings.at(c->logdev).second;
    }
    return 0xff;
  }

  pnp_card* configured() {
    for (auto& c : cards)
      if (c.state == st::config) return &c;
    return nullptr;
  }
};

std::vector<std::string> journal;

int probe(vesk::isapnp_card* card, const vesk::isapnp_id_entry* id) {
  char line[80];
  // Records everything the driver is handed, so one string comparison covers the name, the
  // identifiers, the port and the interrupt.
  vesk::snprintf(line, sizeof(line), "%s %s %04x:%04x io %x irq %d", card->dev.name, id->name, card->vendor_id,
                 card->product_id, card->ioaddr, card->irqno);
  journal.push_back(line);
  return 0;
}
void remove(vesk::isapnp_card* card) { journal.push_back(std::string("remove ") + card->dev.name); }

constexpr vesk::isapnp_id_entry ids[] = {{"pnp-nic", 0x506d, 0x5051}};
constexpr vesk::isapnp_driver_desc drivers[] = {{ids, probe, remove}};

constexpr vesk::bus_root_ops no_ops = {nullptr, nullptr, nullptr};
constinit vesk::bus_root root = vesk::bus_root_static(root, "ISAPnP", &no_ops);

class Isapnp : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    journal.clear();
    // Cleared so that each probe searches for a port from the start instead of depending on an
    // earlier test.
    vesk::isapnp_read_port = 0;
    vesk::list_init(&root.dev.children);
  }
  std::vector<std::string> children() {
    std::vector<std::string> out;
    list_for_each(node, &root.dev.children) out.push_back(vesk::hwdev_from_siblings(node)->name);
    return out;
  }
  struct fresh_platform {
    // Members are constructed in declaration order, so this reset runs before pnp_bus installs its
    // port hooks. Declared after the bus, it would run once they were already in place.
    fresh_platform() { vesk::test::reset(); }
  } platform;
  pnp_bus bus;
  vesk::table_override<vesk::isapnp_driver_desc> table{vesk::isapnp_driver_table, drivers};
};

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(Isapnp, NoCardKeepsTheFirstPortAndEndsAtTheFirstNumber) {
  vesk::test::heap_census census;
  ASSERT_EQ(vesk::isapnp_root_probe(&root), 0);
  EXPECT_EQ(vesk::isapnp_read_port, 0x213);
  EXPECT_TRUE(children().empty());
  // Enumeration woke card 1 only.
  std::vector<uint8_t> wakes;
  for (auto [reg, value] : bus.writes)
    if (reg == 0x03 && value != 0) wakes.push_back(value);
  // With no card in config, each read returns 0xff, so enumeration must give up at number 1 and
  // not try all 255.
  EXPECT_EQ(wakes, std::vector<uint8_t>{1});
  EXPECT_TRUE(census.back());
}

TEST_F(Isapnp, CardsAndTheirLogicalDevices) {
  // Card one: three logical devices, the third with other revision bits
  // in its product id. Card two: one device. Isolation goes first to the
  // card with a 1 at the first serial bit (least significant first) where
  // the two differ.
  bus.cards.push_back(make_card(0x80000001,
                                concat({logical_device(0x506d, 0x5051), io_descriptor, logical_device(0x506d, 0x5051),
                                        logical_device(0x506d, 0x5a51), io_descriptor, end_tag}),
                                {{0x300, 10}, {0x320, 11}, {0x340, 5}}));
  // The first 32 serial bits are equal. At bit 32, the low bit of the serial number, card one has
  // a 1 and this card a 0, so this one drops out and is numbered second.
  bus.cards.push_back(make_card(0x00000002, concat({logical_device(0x506d, 0x5051), end_tag}), {{0x280, 9}}));
  vesk::test::heap_census census;
  ASSERT_EQ(vesk::isapnp_root_probe(&root), 0);
  EXPECT_EQ(journal, (std::vector<std::string>{
                         "ISAPnP01:00 pnp-nic 506d:5051 io 300 irq 10",
                         "ISAPnP01:01 pnp-nic 506d:5051 io 320 irq 11",
                         "ISAPnP01:02 pnp-nic 506d:5a51 io 340 irq 5",
                         "ISAPnP02:00 pnp-nic 506d:5051 io 280 irq 9",
                     }));
  // The child list runs newest first, the reverse of the probe order in the journal. Its tail,
  // used below, is therefore the first device bound.
  EXPECT_EQ(children(), (std::vector<std::string>{"ISAPnP02:00", "ISAPnP01:02", "ISAPnP01:01", "ISAPnP01:00"}));
  for (const auto& c : bus.cards) EXPECT_EQ(c.state, pnp_card::st::wait_for_key);

  // Deactivating logical device 0 of card 1.
  ASSERT_EQ(children().size(), 4u) << "no device was bound";
  auto* first = vesk::isapnp_card_from_dev(vesk::hwdev_from_siblings(root.dev.children.prev));
  bus.writes.clear();
  vesk::isapnp_card_activate(first, 0);
  EXPECT_EQ(bus.cards[0].activations, (std::map<uint8_t, uint8_t>{{0, 0}}));
  // The cards have gone back to waiting, so activation has to wake card 1 again, select logical
  // device 0, write the value and return the cards to waiting. The key that comes before the wake
  // is not logged.
  EXPECT_EQ(bus.writes, (std::vector<std::pair<uint8_t, uint8_t>>{{0x02, 2}, {0x03, 1}, {0x07, 0}, {0x30, 0}, {0x02, 2}}));

  journal.clear();
  vesk::isapnp_root_remove(&root);
  EXPECT_EQ(journal.size(), 4u);
  EXPECT_TRUE(census.back());
}

TEST_F(Isapnp, IsolationNumbersCardsUpToTheLastCardSelectNumber) {
  // The card select number is a byte and 0 means none: the 256th card
  // isolated gets no number (it would wrap to 0) and isolation ends there.
  struct row {
    const char* name;
    int cards;
    int numbered;
  };
  const row rows[] = {
      {"one card", 1, 1},
      {"255 cards take every number", 255, 255},
      {"a 256th card gets none", 256, 255},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    journal.clear();
    vesk::isapnp_read_port = 0;
    bus.cards.clear();
    // Serial numbers run from 0x1000 to 0x10ff at most and are all different; two equal ones would
    // drive the same bits and never be separated.
    for (int i = 0; i < r.cards; i++)
      bus.cards.push_back(make_card(0x1000 + i, concat({logical_device(0x506d, 0x5051), end_tag}), {{0x300, 10}}));
    ASSERT_EQ(vesk::isapnp_root_probe(&root), 0);
    ASSERT_EQ(journal.size(), size_t(r.numbered));
    char last[32];
    // The card number is printed in hexadecimal, so the last of 255 cards is named ISAPnPff:00.
    vesk::snprintf(last, sizeof(last), "ISAPnP%02x:00 ", r.numbered);
    EXPECT_EQ(journal.back().rfind(last, 0), 0u) << journal.back();
    std::set<int> numbers;
    int without = 0;
    for (const pnp_card& c : bus.cards) {
      if (c.csn) numbers.insert(c.csn);
      else without++;
    }
    // Together with the count of cards without a number, this rules out duplicates: 255 numbered
    // cards and 255 distinct values leave no room for a repeat.
    EXPECT_EQ(numbers.size(), size_t(r.numbered)) << "each number given once";
    EXPECT_EQ(without, r.cards - r.numbered);
    vesk::isapnp_root_remove(&root);
  }
}

TEST_F(Isapnp, AFailedIsolationMovesToTheNextPort) {
  struct row {
    const char* name;
    uint16_t noisy;
    uint16_t corrupt;
  };
  // A 0 switches that fault off, since neither comparison in the bus model can match port 0.
  const row rows[] = {
      {"something else answers on 0x213", 0x213, 0},
      {"a checksum mismatch on 0x213", 0, 0x213},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    journal.clear();
    vesk::isapnp_read_port = 0;
    bus.cards.clear();
    bus.noisy_port = r.noisy;
    bus.cards.push_back(make_card(7, concat({logical_device(0x506d, 0x5051), end_tag}), {{0x300, 10}}));
    bus.cards[0].corrupt_on = r.corrupt;
    ASSERT_EQ(vesk::isapnp_root_probe(&root), 0);
    // The first port tried is 0x213, so ending on 0x223 shows that one failure moved the search on
    // by 0x10. The card is still found there because the fault is tied to the first port.
    EXPECT_EQ(vesk::isapnp_read_port, 0x223);
    EXPECT_EQ(journal, (std::vector<std::string>{"ISAPnP01:00 pnp-nic 506d:5051 io 300 irq 10"}));
    vesk::isapnp_root_remove(&root);
  }
}

TEST_F(Isapnp, ResourceDataThatStallsOrRunsOnEndsThatCard) {
  // Card one (isolated first) stops being ready in its resource data, or
  // carries a large item claiming 65535 bytes; card two is read anyway.
  struct row {
    const char* name;
    bytes resources;
    int ready_bytes;
  };
  // In the second row the length bytes ff ff promise 65535 bytes, but the card has only three. The
  // reader then gets zeros and never an end tag, so it needs a limit of its own.
  const row rows[] = {
      {"a resource byte that never becomes ready", concat({io_descriptor, io_descriptor}), 12},
      {"a large item that skips 65535 bytes", concat({{0x84, 0xff, 0xff}}), -1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    journal.clear();
    vesk::isapnp_read_port = 0;
    bus.cards.clear();
    // Serial number 1 beats 2 at the first differing bit, so the bad card becomes number 1 and is
    // read first. The good card must still appear as ISAPnP02.
    bus.cards.push_back(make_card(0x00000001, r.resources, {{0x300, 10}}));
    bus.cards[0].ready_bytes = r.ready_bytes;
    bus.cards.push_back(make_card(2, concat({logical_device(0x506d, 0x5051), end_tag}), {{0x280, 9}}));
    uint64_t before = vesk::test::now_ms();
    ASSERT_EQ(vesk::isapnp_root_probe(&root), 0);
    EXPECT_EQ(journal, (std::vector<std::string>{"ISAPnP02:00 pnp-nic 506d:5051 io 280 irq 9"}));
    // Isolation takes a few hundred milliseconds; the bad card adds little.
    EXPECT_LT(vesk::test::now_ms() - before, 2000u);
    vesk::isapnp_root_remove(&root);
  }
}

}  // namespace
