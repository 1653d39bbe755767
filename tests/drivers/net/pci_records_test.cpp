// The native drivers as the PCI registry binds them: which record takes
// an adapter, and the template record that never binds.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "core/list.h"
#include "drivers/bus/pci.h"
#include "drivers/net/b44.h"
#include "drivers/net/ge940.h"
#include "drivers/net/jme.h"
#include "drivers/net/realtek.h"
#include "drivers/net/sis190.h"
#include "drivers/net/sk9sxx.h"
#include "net/netdevice.h"
#include "settings/tree.h"
#include "support/fake_pci_space.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

// The tests put each adapter at this one location and read it back from there, so the fake
// configuration space has to be cleared before the next pair of ids goes in.
constexpr uint16_t location = vesk::pci_location(0, 7, 0);

// SetUp() readies the heap and empties the fake configuration space. A test then adds an adapter,
// calls read() for its ids and passes the result to pci_driver_match(), which picks the record. A
// probe comes only after a match.
class NativeRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    vesk::test::pci_reset();
  }
  void TearDown() override { vesk::test::settings_reset(); }
  // The function comes back with its ids read and no driver chosen yet. The check is an EXPECT
  // because a fatal assertion cannot be used in a function that returns a value.
  vesk::pci_function read() {
    vesk::pci_function f{};
    f.location = location;
    EXPECT_EQ(vesk::pci_function_read_ids(&f), 0);
    return f;
  }
  // The reset sits in a member's constructor because members are built in order of declaration: it
  // runs before seam is built and before SetUp(). Declared after seam, it would reset the platform
  // with seam already in place.
  struct fresh_platform {
    fresh_platform() { vesk::test::reset(); }
  } platform;
  vesk::test::pci_platform seam;
};

TEST_F(NativeRecords, EachAdapterFindsItsRecord) {
  struct row {
    uint16_t vendor, device;
    const char* driver_name;
  };
  // The rows for vendor 0x1737 show that order matters. 0x1064 has an entry of its own, 0x4711
  // falls through to the wildcard id_any, and 0x1032 and 0xab08 must reach their own records
  // although the wildcard would fit them too.
  const row rows[] = {
      {0x15ad, 0x07b0, "vmxnet3"},       {0xfefe, 0xefef, "pnic"},
      {0x5ce1, 0x5ce1, "skel"},          {0x10b7, 0x9055, "3c905b-tpo100"},
      {0x10b7, 0x9051, "3c905-combo"},   {0x10b7, 0x6055, "3c556"},
      {0x10b7, 0x1202, "3c982b"},        {0x1039, 0x0190, "sis190"},
      {0x1039, 0x0191, "sis191"},        {0x14e4, 0x4401, "BCM4401"},
      {0x14e4, 0x170c, "BCM4401-B0"},    {0x14e4, 0x4402, "BCM4401-B1"},
      {0x197b, 0x0250, "jme"},           {0x197b, 0x0260, "jmfe"},
      {0x10b7, 0x1700, "3C940"},         {0x1737, 0x1064, "EG1064"},
      {0x1737, 0x4711, "id_any"},        {0x1737, 0x1032, "linksys8169"},
      {0x1737, 0xab08, "tulip-1737-ab08"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.driver_name);
    vesk::test::pci_reset();
    vesk::test::pci().add(location, r.vendor, r.device);
    vesk::pci_function f = read();
    // A failed match ends the test here, since the next check builds a string from driver_name,
    // which may be null without a match.
    ASSERT_EQ(vesk::pci_driver_match(&f), 0);
    EXPECT_EQ(std::string(f.dev.driver_name), r.driver_name);
  }
}

// Every id that a record names exactly, matched as the registry matches a
// function with those ids: the names of those that an earlier wildcard
// entry takes instead. Two records naming the same id exactly is an order
// chosen on purpose and not counted.
std::vector<std::string> shadowed_ids(const vesk::table<vesk::pci_driver_desc>& drivers) {
  // pci_driver_match() takes no table, so the one under test is put in place of the registry's.
  // The loops walk the same table that the match then searches.
  vesk::table_override<vesk::pci_driver_desc> only(vesk::pci_driver_table, drivers);
  std::vector<std::string> out;
  for (const vesk::pci_driver_desc& driver : drivers)
    for (const vesk::pci_id_entry& id : driver.ids) {
      // A wildcard entry stands for no single pair of ids, so there is no adapter to put in the
      // fake space for it.
      if (id.vendor == vesk::pci_any_id || id.device == vesk::pci_any_id) continue;
      vesk::test::pci_reset();
      vesk::test::pci().add(location, id.vendor, id.device);
      vesk::pci_function f{};
      f.location = location;
      EXPECT_EQ(vesk::pci_function_read_ids(&f), 0);
      EXPECT_EQ(vesk::pci_driver_match(&f), 0) << id.name;
      // The null test is needed because a failed match above is recorded without stopping the
      // walk, and f.id started out null. A winner that is itself an exact entry passes, whichever
      // record it belongs to.
      if (f.id && (f.id->vendor == vesk::pci_any_id || f.id->device == vesk::pci_any_id))
        out.push_back(std::string(id.name) + " taken by " + f.id->name);
    }
  return out;
}

TEST_F(NativeRecords, NoWildcardIdTakesAnIdThatAnotherRecordNamesExactly) {
  // Comparing whole lists makes a failure print each id that was taken and the entry that took it.
  EXPECT_EQ(shadowed_ids(vesk::pci_driver_table), std::vector<std::string>{});
  // The walk finds a wildcard record put before an exact one.
  const vesk::pci_driver_desc wrong_order[] = {
      {.ids = vesk::ge940_ids, .class_code = 0, .class_mask = 0, .probe = vesk::ge940_probe,
       .remove = vesk::ge940_remove, .quiesce = nullptr},
      {.ids = vesk::realtek_ids, .class_code = 0, .class_mask = 0, .probe = vesk::realtek_probe,
       .remove = vesk::realtek_remove, .quiesce = nullptr},
  };
  // With ge940 first, 1737:1032 meets the id_any entry before the walk reaches realtek's exact
  // one. EG1064 has the same vendor but is absent from the result, so ge940's exact entry for it
  // wins over its own wildcard.
  EXPECT_EQ(shadowed_ids(wrong_order), std::vector<std::string>{"linksys8169 taken by id_any"});
}

// The Marvell families' and jme's ids as their adapters list them: each
// function is taken by its driver under that name.
TEST_F(NativeRecords, TheMarvellAndJmeIdsBindTheirDrivers) {
  struct row {
    const char* name;
    uint16_t vendor, device;
  };
  // The last row stands for the wildcard entry, so its device id 0x0001 is just one that no exact
  // entry takes.
  const row ge940[] = {
      {"3C940", 0x10b7, 0x1700},   {"3C940B", 0x10b7, 0x80eb},  {"GE", 0x1148, 0x4300},
      {"YU", 0x1148, 0x4320},      {"DGE510T", 0x1186, 0x4c00}, {"DGE530T", 0x1186, 0x4b01},
      {"id4320", 0x11ab, 0x4320},  {"id5005", 0x11ab, 0x5005},  {"Gigacard", 0x1371, 0x434e},
      {"EG1064", 0x1737, 0x1064},  {"id_any", 0x1737, 0x0001},
  };
  // Vendors 0x1148, 0x1186 and 0x11ab occur in both families, so the device id alone decides:
  // 1186:4b01 belongs to ge940, while 4b00, 4b02 and 4b03 belong here.
  const row sk9sxx[] = {
      {"sk9sxx", 0x1148, 0x9000},    {"sk9exx", 0x1148, 0x9e00},    {"dge560t", 0x1186, 0x4b00},
      {"dge550sx", 0x1186, 0x4001},  {"dge560sx", 0x1186, 0x4b02},  {"dge550t", 0x1186, 0x4b03},
      {"m88e8021", 0x11ab, 0x4340},  {"m88e8022", 0x11ab, 0x4341},  {"m88e8061", 0x11ab, 0x4342},
      {"m88e8062", 0x11ab, 0x4343},  {"m88e8021b", 0x11ab, 0x4344}, {"m88e8022b", 0x11ab, 0x4345},
      {"m88e8061b", 0x11ab, 0x4346}, {"m88e8062b", 0x11ab, 0x4347}, {"m88e8035", 0x11ab, 0x4350},
      {"m88e8036", 0x11ab, 0x4351},  {"m88e8038", 0x11ab, 0x4352},  {"m88e8039", 0x11ab, 0x4353},
      {"m88e8040", 0x11ab, 0x4354},  {"m88e8040t", 0x11ab, 0x4355}, {"m88ec033", 0x11ab, 0x4356},
      {"m88e8042", 0x11ab, 0x4357},  {"m88e8048", 0x11ab, 0x435a},  {"m88e8052", 0x11ab, 0x4360},
      {"m88e8050", 0x11ab, 0x4361},  {"m88e8053", 0x11ab, 0x4362},  {"m88e8055", 0x11ab, 0x4363},
      {"m88e8056", 0x11ab, 0x4364},  {"m88e8070", 0x11ab, 0x4365},  {"m88ec036", 0x11ab, 0x4366},
      {"m88ec032", 0x11ab, 0x4367},  {"m88ec034", 0x11ab, 0x4368},  {"m88ec042", 0x11ab, 0x4369},
      {"m88e8058", 0x11ab, 0x436a},  {"m88e8071", 0x11ab, 0x436b},  {"m88e8072", 0x11ab, 0x436c},
      {"m88e8055b", 0x11ab, 0x436d}, {"m88e8075", 0x11ab, 0x4370},  {"m88e8057", 0x11ab, 0x4380},
  };
  const row jme[] = {{"jme", 0x197b, 0x0250}, {"jmfe", 0x197b, 0x0260}};
  // The lists differ in length, so each goes in as a pointer with its count. The probe function
  // identifies the driver.
  const struct {
    const char* family;
    const row* rows;
    size_t count;
    int (*probe)(vesk::pci_function*);
  } families[] = {
      {"3c940", ge940, std::size(ge940), vesk::ge940_probe},
      {"sk9sxx", sk9sxx, std::size(sk9sxx), vesk::sk9sxx_probe},
      {"jme", jme, std::size(jme), vesk::jme_probe},
  };
  for (const auto& family : families) {
    SCOPED_TRACE(family.family);
    for (size_t i = 0; i < family.count; i++) {
      const row& r = family.rows[i];
      SCOPED_TRACE(r.name);
      vesk::test::pci_reset();
      vesk::test::pci().add(location, r.vendor, r.device);
      vesk::pci_function f = read();
      ASSERT_EQ(vesk::pci_driver_match(&f), 0);
      EXPECT_EQ(std::string(f.dev.driver_name), r.name);
      // The name comes from the id entry; comparing the probe pointer shows that the record behind
      // it is the right driver's.
      EXPECT_EQ(f.driver->probe, family.probe);
    }
  }
}

// The record does match. It is the probe that refuses, in a different way for each row, and it
// must leave no private data, network device or heap block behind.
TEST_F(NativeRecords, TheTemplateNeverBindsADevice) {
  struct row {
    const char* name;
    uint32_t bar0;
    vesk::errnum expected;
  };
  const row rows[] = {
      {"with its memory BAR: not supported", 0xfd000000, vesk::errnum::enotsup},
      {"without one: no such device", 0, vesk::errnum::enodev},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    vesk::test::heap_census census;
    vesk::test::pci_reset();
    // A memory BAR has bit 0 clear, as 0xfd000000 has; zero means that no address was assigned.
    vesk::test::pci().add(location, 0x5ce1, 0x5ce1).set32(vesk::pci_reg_bar0, r.bar0);
    vesk::pci_function f = read();
    ASSERT_EQ(vesk::pci_driver_match(&f), 0);
    int rc = vesk::pci_function_probe(&f);
    EXPECT_TRUE(vesk::error_is(rc, r.expected)) << rc;
    EXPECT_EQ(f.priv, nullptr);
    EXPECT_TRUE(vesk::list_empty(&vesk::ndev_devices));
    EXPECT_TRUE(census.back());
  }
}

// Here a successful probe makes nothing: it returns 0 but priv stays null and no network device is
// listed. Code that handles a bound function must therefore not take priv for granted.
TEST_F(NativeRecords, TheSis190BridgesBindWithoutANameAndMakeNoDevice) {
  for (uint16_t device : {0x0965, 0x0966, 0x0968}) {
    SCOPED_TRACE(device);
    vesk::test::heap_census census;
    vesk::test::pci_reset();
    vesk::test::pci().add(location, 0x1039, device);
    vesk::pci_function f = read();
    ASSERT_EQ(vesk::pci_driver_match(&f), 0);
    EXPECT_EQ(f.dev.driver_name, nullptr);
    EXPECT_EQ(vesk::pci_function_probe(&f), 0);
    EXPECT_EQ(f.priv, nullptr);
    EXPECT_TRUE(vesk::list_empty(&vesk::ndev_devices));
    // The probe succeeded, so remove is due as well, and it has to cope with a null priv. The heap
    // is compared only afterwards.
    vesk::pci_function_remove(&f);
    EXPECT_TRUE(census.back());
  }
}

}  // namespace
