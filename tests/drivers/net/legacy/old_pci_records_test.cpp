// The old PCI descriptor-ring drivers as the PCI registry binds them: the
// first record in table order that lists a function's ids takes it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bus.h"
#include "legacy.h"

namespace {

// The index of the first record of the registry that lists the ids, or -1.
int first_record_for(uint16_t vendor, uint16_t device) {
  // The scan stops at the first match, so when several records list the same ids only the lowest
  // index is reported. Vendor and device are matched separately, and 0xffff in either half of an
  // entry matches whatever value is asked for in that half.
  for (size_t i = 0; i < vesk::pci_driver_table.size(); i++)
    for (const vesk::pci_id_entry& id : vesk::pci_driver_table[i].ids)
      if ((id.vendor == vendor || id.vendor == 0xffff) && (id.device == device || id.device == 0xffff))
        return int(i);
  // No record has this index, so a function that nothing claims compares unequal to a record index
  // already checked to be 0 or more.
  return -1;
}

// Finds a driver's record by the address of its id array, not by the array's contents. That tells
// apart drivers whose lists hold the same ids, such as davicom and dmfe. The result is -1 when no
// record starts at that array, so callers check it before they turn it into a size_t index.
int record_of(const vesk::pci_id_entry* ids) {
  for (size_t i = 0; i < vesk::pci_driver_table.size(); i++)
    if (vesk::pci_driver_table[i].ids.begin() == ids) return int(i);
  return -1;
}

// Compares both halves exactly, unlike first_record_for: a wildcard entry does not count as
// listing an adapter, so a true result means that the pair itself is in the list.
bool lists(const vesk::table<vesk::pci_id_entry>& ids, uint16_t vendor, uint16_t device) {
  for (const vesk::pci_id_entry& id : ids)
    if (id.vendor == vendor && id.device == device) return true;
  return false;
}

// These pairs are looked up in three lists: the davicom driver's, dmfe's and tulip's.
constexpr std::pair<uint16_t, uint16_t> davicom_ids[] = {
    {0x1282, 0x9100}, {0x1282, 0x9102}, {0x1282, 0x9009}, {0x1282, 0x9132}};

TEST(OldPciRecords, EveryDavicomIdBindsToTheDavicomDriverBeforeTheOthersThatListIt) {
  // The indices are looked up at run time, so the test depends on the relative order of the three
  // records and not on their absolute places in the table.
  int davicom = record_of(vesk::davicom_pci_ids);
  int tulip = record_of(vesk::tulip_pci_ids);
  ASSERT_GE(davicom, 0);
  ASSERT_GE(tulip, 0);
  int dmfe = record_of(vesk::dmfe_pci_ids);
  ASSERT_GE(dmfe, 0);
  // The davicom record is left out because the loop below requires a strictly greater index, which
  // it could not have against itself.
  std::vector<int> siblings = {dmfe, tulip};
  for (auto [vendor, device] : davicom_ids) {
    // The trace prints the device id in decimal, so 0x9100 shows up as 37120 in a failure message.
    SCOPED_TRACE(device);
    EXPECT_EQ(first_record_for(vendor, device), davicom);
    for (int other : siblings) {
      // Shows that the id really is contested. If a sibling stopped listing it, the order check
      // that follows would still pass but would no longer mean anything.
      EXPECT_TRUE(lists(vesk::pci_driver_table[size_t(other)].ids, vendor, device)) << "record " << other;
      EXPECT_GT(other, davicom);
    }
  }
}

// Each adapter the drivers are for, by its ids and the name its entry
// gives it, binds to its driver.
TEST(OldPciRecords, EveryAdapterBindsToItsDriverUnderItsName) {
  // The ids come before the name here, the reverse of the order used in the whole-list test
  // further down.
  struct adapter {
    uint16_t vendor, device;
    const char* name;
  };
  struct driver {
    const vesk::pci_id_entry* ids;
    std::vector<adapter> adapters;
  };
  const driver drivers[] = {
      {vesk::davicom_pci_ids,
       {{0x1282, 0x9100, "davicom9100"}, {0x1282, 0x9102, "davicom9102"}, {0x1282, 0x9009, "davicom9009"},
        {0x1282, 0x9132, "davicom9132"}}},
      {vesk::sis900_pci_ids, {{0x1039, 0x0900, "sis900"}, {0x1039, 0x7016, "sis7016"}}},
      {vesk::epic_pci_ids, {{0x10b8, 0x0005, "epic100"}, {0x10b8, 0x0006, "smc-83c175"}}},
      {vesk::tlan_pci_ids,
       {{0x0e11, 0xae34, "netel10"}, {0x0e11, 0xae32, "netel100"}, {0x0e11, 0xae35, "netflex3i"},
        {0x0e11, 0xf130, "thunder"}, {0x0e11, 0xf150, "netflex3b"}, {0x0e11, 0xae43, "netel100pi"},
        {0x0e11, 0xae40, "netel100d"}, {0x0e11, 0xb011, "netel100i"}, {0x108d, 0x0013, "oc2183"},
        {0x108d, 0x0012, "oc2325"}, {0x108d, 0x0014, "oc2326"}, {0x0e11, 0xb030, "netelligent_10_100_ws_5100"},
        {0x0e11, 0xb012, "netelligent_10_t2"}}},
      {vesk::sundance_pci_ids,
       {{0x13f0, 0x0201, "sundance"}, {0x1186, 0x1002, "dfe530txs"}, {0x13f0, 0x0200, "ip100a"}}},
      {vesk::w840_pci_ids, {{0x1050, 0x0840, "winbond840"}, {0x11f6, 0x2011, "compexrl100atx"}}},
  };
  for (const driver& d : drivers) {
    // The record is found through the driver's own array, independently of the id lookup below, so
    // the two results can be compared as separate facts.
    int own = record_of(d.ids);
    ASSERT_GE(own, 0);
    // Equal sizes close the gap left by the loop, which only looks for expected adapters: an
    // additional entry in the record would otherwise go unnoticed.
    EXPECT_EQ(vesk::pci_driver_table[size_t(own)].ids.size(), d.adapters.size());
    for (const adapter& a : d.adapters) {
      SCOPED_TRACE(a.name);
      EXPECT_EQ(first_record_for(a.vendor, a.device), own);
      // Stays false when no entry has the pair, so a missing id and a wrong name both fail the
      // check after the loop. Turning the entry's name into a std::string makes the comparison one
      // of text and not of pointers.
      bool named = false;
      for (const vesk::pci_id_entry& id : vesk::pci_driver_table[size_t(own)].ids)
        if (id.vendor == a.vendor && id.device == a.device) named = std::string(id.name) == a.name;
      EXPECT_TRUE(named);
    }
  }
}

// Each driver's record lists its adapters exactly: every id with its name
// and driver data, in the order the adapters are listed in, and no more.
TEST(OldPciRecords, EachRecordListsItsAdaptersWholeAndInOrder) {
  struct id {
    const char* name;
    uint16_t vendor, device;
  };
  // The label is used only in failure traces; the id array is what finds the record.
  struct driver {
    const char* what;
    const vesk::pci_id_entry* ids;
    std::vector<id> list;
  };
  const driver drivers[] = {
      {"3c59x",
       vesk::t59x_ids,
       {{"3c590", 0x10b7, 0x5900},
        {"3c595", 0x10b7, 0x5950},
        {"3c595-1", 0x10b7, 0x5951},
        {"3c595-2", 0x10b7, 0x5952},
        {"3c900-tpo", 0x10b7, 0x9000},
        {"3c900-t4", 0x10b7, 0x9001},
        {"3c900b-tpo", 0x10b7, 0x9004},
        {"3c900b-combo", 0x10b7, 0x9005},
        {"3c900b-tpb2", 0x10b7, 0x9006},
        {"3c900b-fl", 0x10b7, 0x900a},
        {"3c980-cyclone-1", 0x10b7, 0x9800},
        {"3c9805-1", 0x10b7, 0x9805},
        {"3csoho100-tx-1", 0x10b7, 0x7646},
        {"3c450-1", 0x10b7, 0x4500}}},
      {"amd8111e", vesk::amd8111e_ids, {{"amd8111e", 0x1022, 0x7462}}},
      {"bnx2",
       vesk::bnx2_ids,
       {{"bnx2-5706", 0x14e4, 0x164a},
        {"bnx2-5708", 0x14e4, 0x164c},
        {"bnx2-5706S", 0x14e4, 0x16aa},
        {"bnx2-5708S", 0x14e4, 0x16ac}}},
      {"davicom",
       vesk::davicom_pci_ids,
       {{"davicom9100", 0x1282, 0x9100},
        {"davicom9102", 0x1282, 0x9102},
        {"davicom9009", 0x1282, 0x9009},
        {"davicom9132", 0x1282, 0x9132}}},
      {"dmfe",
       vesk::dmfe_pci_ids,
       {{"dmfe9100", 0x1282, 0x9100},
        {"dmfe9102", 0x1282, 0x9102},
        {"dmfe9009", 0x1282, 0x9009},
        {"dmfe9132", 0x1282, 0x9132}}},
      {"sis900", vesk::sis900_pci_ids, {{"sis900", 0x1039, 0x0900}, {"sis7016", 0x1039, 0x7016}}},
      {"epic100", vesk::epic_pci_ids, {{"epic100", 0x10b8, 0x0005}, {"smc-83c175", 0x10b8, 0x0006}}},
      {"tlan",
       vesk::tlan_pci_ids,
       {{"netel10", 0x0e11, 0xae34},
        {"netel100", 0x0e11, 0xae32},
        {"netflex3i", 0x0e11, 0xae35},
        {"thunder", 0x0e11, 0xf130},
        {"netflex3b", 0x0e11, 0xf150},
        {"netel100pi", 0x0e11, 0xae43},
        {"netel100d", 0x0e11, 0xae40},
        {"netel100i", 0x0e11, 0xb011},
        {"oc2183", 0x108d, 0x0013},
        {"oc2325", 0x108d, 0x0012},
        {"oc2326", 0x108d, 0x0014},
        {"netelligent_10_100_ws_5100", 0x0e11, 0xb030},
        {"netelligent_10_t2", 0x0e11, 0xb012}}},
      {"sundance",
       vesk::sundance_pci_ids,
       {{"sundance", 0x13f0, 0x0201}, {"dfe530txs", 0x1186, 0x1002}, {"ip100a", 0x13f0, 0x0200}}},
      {"w89c840", vesk::w840_pci_ids, {{"winbond840", 0x1050, 0x0840}, {"compexrl100atx", 0x11f6, 0x2011}}},
  };
  for (const driver& d : drivers) {
    SCOPED_TRACE(d.what);
    int own = record_of(d.ids);
    // A fatal check, since the index is used for the table on the next line. It leaves the whole
    // test, so drivers after the failing one are not examined in that run.
    ASSERT_GE(own, 0);
    const vesk::pci_driver_desc& record = vesk::pci_driver_table[size_t(own)];
    // This has to be fatal as well: the loop steps through the expected list once for each entry
    // of the record, and a longer record would read past the list's end.
    ASSERT_EQ(record.ids.size(), d.list.size());
    size_t i = 0;
    for (const vesk::pci_id_entry& entry : record.ids) {
      // Pairing by position is what checks the order: two swapped entries fail even though both
      // are present.
      const id& want = d.list[i++];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(std::string(entry.name), want.name);
      EXPECT_EQ(entry.vendor, want.vendor);
      EXPECT_EQ(entry.device, want.device);
      EXPECT_EQ(entry.driver_data, 0u);
    }
  }
}

// The ten 3c90x adapters the programmed-I/O driver also lists bind to it,
// whose record stands first.
TEST(OldPciRecords, TheSharedThreeComIdsBindToTheProgrammedIoDriver) {
  int own = record_of(vesk::t59x_ids);
  ASSERT_GE(own, 0);
  // The record's 0x5900, 0x5950, 0x5951 and 0x5952 entries are left out here, which leaves ten of
  // its fourteen devices.
  for (uint16_t device : {0x9000, 0x9001, 0x9004, 0x9005, 0x9006, 0x900a, 0x9800, 0x9805, 0x7646, 0x4500}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(first_record_for(0x10b7, device), own);
  }
}

// The emulated machine's adapters are for other drivers; its tulip model
// stays with the Tulip driver.
TEST(OldPciRecords, NoneOfQemusAdaptersBindsToTheseDrivers) {
  // e1000, e1000e, igb, rtl8139, virtio (legacy and modern), pcnet,
  // ne2k_pci, the i8255x family, vmxnet3, tulip.
  const std::pair<uint16_t, uint16_t> qemu[] = {
      {0x8086, 0x100e}, {0x8086, 0x10d3}, {0x8086, 0x10c9}, {0x10ec, 0x8139}, {0x1af4, 0x1000},
      {0x1af4, 0x1041}, {0x1022, 0x2000}, {0x10ec, 0x8029}, {0x8086, 0x1209}, {0x8086, 0x1229},
      {0x8086, 0x2449}, {0x15ad, 0x07b0}, {0x1011, 0x0019},
  };
  std::vector<int> ours = {record_of(vesk::davicom_pci_ids), record_of(vesk::dmfe_pci_ids),
                           record_of(vesk::sis900_pci_ids),  record_of(vesk::epic_pci_ids),
                           record_of(vesk::tlan_pci_ids),    record_of(vesk::sundance_pci_ids),
                           record_of(vesk::w840_pci_ids)};
  // Without this a missing record would be -1, and comparing it with the index of a real binding
  // would pass while proving nothing.
  for (int r : ours) ASSERT_GE(r, 0);
  for (auto [vendor, device] : qemu) {
    // Both halves are printed in decimal: 0x8086 and 0x100e read as 32902:4110.
    SCOPED_TRACE(std::to_string(vendor) + ":" + std::to_string(device));
    // A result of -1, when no record lists the adapter, is acceptable here: the test only rules
    // out the seven records collected above.
    int bound = first_record_for(vendor, device);
    for (int r : ours) EXPECT_NE(bound, r);
  }
  EXPECT_EQ(first_record_for(0x1011, 0x0019), record_of(vesk::tulip_pci_ids));
}

}  // namespace
