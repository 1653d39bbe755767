// The ISA, EISA and MCA roots over fake ports and scripted drivers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "bus.h"
#include "core/errors.h"
#include "core/heap.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"

namespace {

using vesk::bus_root;

// The drivers' probe and remove functions get no context argument, so what they saw goes into this
// file-level log. The order of its entries is the order of the calls, and SetUp empties it for
// each test.
std::vector<std::string> journal;
// Names of the devices whose probe is told to succeed.
std::vector<std::string> takers;

bool takes(const vesk::hw_device& dev) {
  for (const auto& t : takers)
    if (t == dev.name) return true;
  return false;
}
int fail_code() { return vesk::error_code(vesk::errnum::enodev, vesk::errfile_device, 7); }

// The tests call the root probe and remove functions directly with root, so they need none of
// these entries.
constexpr vesk::bus_root_ops no_ops = {nullptr, nullptr, nullptr};
constinit bus_root root = vesk::bus_root_static(root, "test", &no_ops);

// Port reads answered from a map; every write logged.
struct port_space {
  std::map<uint16_t, uint32_t> values;
  std::vector<std::pair<uint16_t, uint32_t>> writes;
  port_space() {
    // The hooks capture this, so the object must stay at one address for as long as port accesses
    // can happen; after a copy or a move they would still work on the old object.
    vesk::test::state().port_in = [this](uint16_t port, uint32_t width) -> uint32_t {
      auto it = values.find(port);
      if (it != values.end()) return it->second;
      // A port without a value reads as all ones at its width: width 2 gives (1 << 16) - 1 =
      // 0xffff. Width 4 is handled apart because shifting a 32-bit value by 32 is undefined.
      return width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
    };
    vesk::test::state().port_out = [this](uint16_t port, uint32_t value, uint32_t) {
      writes.emplace_back(port, value);
    };
  }
};

class LegacyBuses : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    journal.clear();
    takers.clear();
    // root outlives each test, so a test that stopped at a failed assertion could leave links to
    // its cards in this list.
    vesk::list_init(&root.dev.children);
  }
  std::vector<std::string> children() {
    std::vector<std::string> out;
    list_for_each(node, &root.dev.children) out.push_back(vesk::hwdev_from_siblings(node)->name);
    return out;
  }
  struct fresh_platform {
    fresh_platform() { vesk::test::reset(); }
  } platform;
  // Declared after platform because members are built in declaration order: the platform reset has
  // to run before this object installs its port hooks.
  port_space ports;
};

// ---- ISA ----

int isa_probe(vesk::isa_card* card) {
  char line[64];
  // The first offer gives "one ISA0300 one d041:600". %x drops leading zeros, which is why the
  // expected strings have 600 and 7 for 0x0600 and 0x0007.
  vesk::snprintf(line, sizeof(line), "%s %s %s %x:%x", card->driver->name, card->dev.name,
                 card->dev.driver_name, card->dev.desc.vendor, card->dev.desc.device);
  journal.push_back(line);
  EXPECT_EQ(card->dev.desc.bus_type, vesk::hw_bus_type::isa);
  EXPECT_EQ(card->dev.parent, &root.dev);
  return takes(card->dev) ? 0 : fail_code();
}
void isa_remove(vesk::isa_card* card) { journal.push_back(std::string("remove ") + card->dev.name); }

constexpr uint16_t first_addresses[] = {0x300, 0x280};
constexpr uint16_t second_addresses[] = {0x300};
// Both drivers list 0x300, so their offers overlap there, while 0x280 belongs to the first driver
// alone.
constexpr vesk::isa_driver_desc isa_drivers[] = {
    {"one", first_addresses, 0xd041, 0x0600, isa_probe, isa_remove},
    {"two", second_addresses, 0x630e, 0x0007, isa_probe, isa_remove},
};

TEST_F(LegacyBuses, IsaOffersEveryAddressOfEveryDriverOnce) {
  vesk::table_override<vesk::isa_driver_desc> drivers(vesk::isa_driver_table, isa_drivers);
  vesk::test::heap_census census;
  struct row {
    const char* name;
    std::vector<std::string> takers;
    std::vector<std::string> kept;
  };
  const row rows[] = {
      {"with no hardware every probe fails and nothing stays", {}, {}},
      {"an address a driver took is still offered to the next one", {"ISA0300"}, {"ISA0300", "ISA0300"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    journal.clear();
    takers = r.takers;
    ASSERT_EQ(vesk::isa_root_probe(&root), 0);
    // Both rows expect the same three calls, by driver first and then by address within the
    // driver, so a success at 0x300 must not change what is offered later. In the second row both
    // cards at 0x300 are kept and the one at 0x280 is dropped.
    EXPECT_EQ(journal, (std::vector<std::string>{"one ISA0300 one d041:600", "one ISA0280 one d041:600",
                                                 "two ISA0300 two 630e:7"}));
    EXPECT_EQ(children(), r.kept);
    // Emptied so that the size below counts removals only: 0 for the first row, 2 for the second.
    journal.clear();
    vesk::isa_root_remove(&root);
    EXPECT_EQ(journal.size(), r.kept.size());
    EXPECT_TRUE(census.back());
  }
}

// The driver table is not overridden here, so its own probes run while every port reads as all
// ones, and none of them may take that for a card.
TEST_F(LegacyBuses, IsaWithTheSystemsDriversAndNoCardsEndsEmpty) {
  vesk::test::heap_census census;
  EXPECT_EQ(vesk::isa_root_probe(&root), 0);
  EXPECT_TRUE(children().empty());
  EXPECT_TRUE(census.back());
}

// ---- EISA ----

int eisa_probe(vesk::eisa_card* card, const vesk::eisa_id_entry* id) {
  journal.push_back(std::string(card->dev.name) + " " + id->name);
  // The slot number forms the top four bits of the port address, so slot 2 has its base at 0x2000.
  EXPECT_EQ(card->ioaddr, card->slot << 12);
  EXPECT_EQ(card->dev.driver_name, id->name);
  return takes(card->dev) ? 0 : fail_code();
}
void eisa_remove(vesk::eisa_card* card) { journal.push_back(std::string("remove ") + card->dev.name); }

constexpr vesk::eisa_id_entry eisa_ids[] = {
    {"other", 0x6d50, 0x1234},
    {"3c509-eisa", 0x6d50, 0x9150},
};
constexpr vesk::eisa_driver_desc eisa_drivers[] = {{eisa_ids, eisa_probe, eisa_remove}};

TEST_F(LegacyBuses, EisaSkipsEmptySlotsAndMatchesTheProductUnderItsMask) {
  vesk::table_override<vesk::eisa_driver_desc> drivers(vesk::eisa_driver_table, eisa_drivers);
  vesk::test::heap_census census;
  // Slot 2: the product with other revision bits; slot 5: an unknown
  // product; slot 9: a manufacturer word with bit 7 set. Every other slot
  // reads all ones.
  ports.values[0x2c80] = 0x6d50;
  // 0x9a50 differs from the listed 0x9150 only in the bits 0x0b00, so the slot matches only if the
  // comparison leaves those bits out.
  ports.values[0x2c82] = 0x9a50;
  ports.values[0x5c80] = 0x6d50;
  ports.values[0x5c82] = 0x0001;
  ports.values[0x9c80] = 0x6dd0;
  // The product is the listed one, so it is the manufacturer word alone, 0x6dd0 against 0x6d50,
  // that keeps slot 9 out of the journal.
  ports.values[0x9c82] = 0x9150;
  takers = {"EISA02"};
  ASSERT_EQ(vesk::eisa_root_probe(&root), 0);
  EXPECT_EQ(journal, (std::vector<std::string>{"EISA02 3c509-eisa"}));
  EXPECT_EQ(children(), (std::vector<std::string>{"EISA02"}));
  auto* card = vesk::eisa_card_from_dev(vesk::hwdev_from_siblings(root.dev.children.next));
  EXPECT_EQ(card->dev.desc.bus_type, vesk::hw_bus_type::eisa);
  EXPECT_EQ(card->dev.desc.vendor, 0x6d50u);
  // The descriptor keeps the product word as the slot gave it, not the value of the table entry
  // that matched.
  EXPECT_EQ(card->dev.desc.device, 0x9a50u);
  // Each slot is first latched with 0xff at its base + 0xc80.
  size_t latches = 0;
  for (auto [port, value] : ports.writes)
    if ((port & 0xfff) == 0xc80 && value == 0xff) latches++;
  EXPECT_EQ(latches, 15u);

  // Drops the writes of the probe so that the comparison sees the two enable calls only. Each call
  // writes 4 first and then the wanted state, 1 or 0, to 0x2000 + 0xc84.
  ports.writes.clear();
  vesk::eisa_slot_enable(card, 1);
  vesk::eisa_slot_enable(card, 0);
  EXPECT_EQ(ports.writes, (std::vector<std::pair<uint16_t, uint32_t>>{
                              {0x2c84, 4}, {0x2c84, 1}, {0x2c84, 4}, {0x2c84, 0}}));
  vesk::eisa_root_remove(&root);
  EXPECT_TRUE(children().empty());
  EXPECT_TRUE(census.back());
}

// ---- MCA ----

int mca_probe(vesk::mca_card* card, const vesk::mca_id_entry* id) {
  journal.push_back(std::string(card->dev.name) + " " + id->name);
  return takes(card->dev) ? 0 : fail_code();
}
void mca_remove(vesk::mca_card* card) { journal.push_back(std::string("remove ") + card->dev.name); }

constexpr vesk::mca_id_entry mca_ids[] = {{"3c529", 0x627c}};
constexpr vesk::mca_driver_desc mca_drivers[] = {{mca_ids, mca_probe, mca_remove}};

TEST_F(LegacyBuses, McaReadsEachSlotsPosBytesAndBindsTheAdapterId) {
  vesk::table_override<vesk::mca_driver_desc> drivers(vesk::mca_driver_table, mca_drivers);
  vesk::test::heap_census census;
  // POS bytes by slot, selected through port 0x96.
  std::map<uint32_t, std::vector<uint8_t>> pos = {
      {3, {0x7c, 0x62, 0x01, 0, 0, 0, 0, 0}},
      {6, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
  };
  uint32_t selected = 0;
  // These hooks replace the ones from port_space and refer to locals of this test, so they must
  // not be called once the body has returned.
  vesk::test::state().port_out = [&](uint16_t port, uint32_t value, uint32_t) {
    // The log has to be kept up here too, because the loop at the end checks that a write to port
    // 0x80 directly follows each write to another port.
    ports.writes.emplace_back(port, value);
    if (port == 0x96) selected = value;
  };
  vesk::test::state().port_in = [&](uint16_t port, uint32_t) -> uint32_t {
    // Bit 3 of the selection must be set for a slot to answer, and the low three bits choose it:
    // 0x0b reaches slot 3.
    if (port < 0x100 || port > 0x107 || !(selected & 8)) return 0xff;
    auto it = pos.find(selected & 7);
    // A slot without an entry reads 0xff in each byte. Slot 6 does answer, but its first two bytes
    // are 0xff as well, so it cannot match 0x627c.
    return it == pos.end() ? 0xff : it->second[port - 0x100];
  };
  takers = {"MCA03"};
  ASSERT_EQ(vesk::mca_root_probe(&root), 0);
  EXPECT_EQ(journal, (std::vector<std::string>{"MCA03 3c529"}));
  EXPECT_EQ(children(), (std::vector<std::string>{"MCA03"}));
  auto* card = vesk::mca_card_from_dev(vesk::hwdev_from_siblings(root.dev.children.next));
  EXPECT_EQ(card->dev.desc.vendor, 0x6134u);
  // The id is the first two POS bytes, low byte first: 0x7c and 0x62 make 0x627c.
  EXPECT_EQ(card->dev.desc.device, 0x627cu);
  EXPECT_EQ(card->pos[2], 0x01);
  // Every access is followed by a write to the delay port.
  for (size_t i = 0; i < ports.writes.size(); i++)
    if (ports.writes[i].first != 0x80) ASSERT_EQ(ports.writes.at(i + 1).first, 0x80) << i;
  vesk::mca_root_remove(&root);
  EXPECT_TRUE(census.back());
}

}  // namespace
