// The 802.11 adapter records as the PCI registry binds them: each id finds
// its record and its name, the RTL8180 and RTL8185 ids both reach the one
// probe, and the Prism2 ids their two glues.
#include <gtest/gtest.h>

#include <string>

#include "core/heap.h"
#include "drivers/bus/pci.h"
#include "drivers/wireless/prism2.h"
#include "drivers/wireless/rtl8180.h"
#include "settings/tree.h"
#include "support/fake_pci_space.h"
#include "support/fake_platform.h"
#include "support/world.h"

namespace {

// Bus 0, device 7, function 0. The fake function and the one looked up must share it, or the ids
// would be read from an empty slot.
constexpr uint16_t location = vesk::pci_location(0, 7, 0);

class WirelessRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    vesk::test::pci_reset();
  }
  void TearDown() override { vesk::test::settings_reset(); }
  // Declared ahead of seam, so the platform reset comes before the fake PCI space is put in place;
  // SetUp runs after both.
  struct fresh_platform {
    fresh_platform() { vesk::test::reset(); }
  } platform;
  vesk::test::pci_platform seam;
};

TEST_F(WirelessRecords, EachAdapterFindsItsRecord) {
  using probe_fn = int (*)(vesk::pci_function*);
  // Nineteen rows, as many as the four id tables below hold together, so an adapter added to a
  // driver needs an entry in both tests.
  struct row {
    uint16_t vendor, device;
    const char* name;
    probe_fn probe;
  };
  const row rows[] = {
      {0x10ec, 0x8180, "rtl8180", vesk::rtl8180_probe},     {0x1799, 0x6001, "f5d6001", vesk::rtl8180_probe},
      {0x1799, 0x6020, "f5d6020", vesk::rtl8180_probe},     {0x1186, 0x3300, "dwl510", vesk::rtl8180_probe},
      {0x10ec, 0x8185, "rtl8185", vesk::rtl8180_probe},     {0x1799, 0x700f, "f5d7000", vesk::rtl8180_probe},
      {0x1799, 0x701f, "f5d7010", vesk::rtl8180_probe},     {0x1260, 0x3873, "prism2_pci", vesk::prism2_pci_attach},
      {0x1385, 0x4100, "ma301", vesk::prism2_plx_attach},   {0x10b7, 0x7770, "3c-airconnect", vesk::prism2_plx_attach},
      {0x111a, 0x1023, "ss1023", vesk::prism2_plx_attach},  {0x15e8, 0x0130, "correga", vesk::prism2_plx_attach},
      {0x1638, 0x1100, "smc2602w", vesk::prism2_plx_attach}, {0x16ab, 0x1100, "gl24110p", vesk::prism2_plx_attach},
      {0x16ab, 0x1101, "16ab-1101", vesk::prism2_plx_attach}, {0x16ab, 0x1102, "wdt11", vesk::prism2_plx_attach},
      {0x16ec, 0x3685, "usr2415", vesk::prism2_plx_attach}, {0xec80, 0xec00, "f5d6000", vesk::prism2_plx_attach},
      {0x126c, 0x8030, "emobility", vesk::prism2_plx_attach},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Clears the previous row's function, leaving a single adapter at the location.
    vesk::test::pci_reset();
    vesk::test::pci().add(location, r.vendor, r.device);
    // Starts zeroed with only the location filled in. The ids must come from configuration space,
    // and the name and driver from the match, which needs those ids first.
    vesk::pci_function f{};
    f.location = location;
    ASSERT_EQ(vesk::pci_function_read_ids(&f), 0);
    ASSERT_EQ(vesk::pci_driver_match(&f), 0);
    // The name belongs to the id entry and not to the driver: "dwl510" and "f5d7010" differ
    // although both lead to rtl8180_probe.
    EXPECT_EQ(std::string(f.dev.driver_name), r.name);
    ASSERT_NE(f.driver, nullptr);
    // The probe is compared by address and not called, so no adapter model is needed here.
    EXPECT_EQ(f.driver->probe, r.probe);
  }
}

// The tables whole, in their order, with no driver data: as the adapter
// lists name them.
TEST(WirelessIdTables, HoldExactlyTheListedAdapters) {
  struct id {
    const char* name;
    uint16_t vendor, device;
  };
  // A failed ASSERT returns from the lambda alone, so the remaining tables are still checked. The
  // size is asserted first because the loop indexes the table by the length of the wanted list.
  auto same = [](const char* what, const vesk::pci_id_entry* table, size_t n, std::initializer_list<id> want) {
    SCOPED_TRACE(what);
    ASSERT_EQ(n, want.size());
    size_t i = 0;
    for (const id& w : want) {
      SCOPED_TRACE(w.name);
      EXPECT_EQ(std::string(table[i].name), w.name);
      EXPECT_EQ(table[i].vendor, w.vendor);
      EXPECT_EQ(table[i].device, w.device);
      // Both RTL tables share one probe, and with zero driver data an entry gives it no hint of
      // the chip beyond the ids.
      EXPECT_EQ(table[i].driver_data, 0u);
      i++;
    }
  };
  same("rtl8180", vesk::rtl8180_ids, std::size(vesk::rtl8180_ids),
       {{"rtl8180", 0x10ec, 0x8180}, {"f5d6001", 0x1799, 0x6001}, {"f5d6020", 0x1799, 0x6020},
        {"dwl510", 0x1186, 0x3300}});
  same("rtl8185", vesk::rtl8185_ids, std::size(vesk::rtl8185_ids),
       {{"rtl8185", 0x10ec, 0x8185}, {"f5d7000", 0x1799, 0x700f}, {"f5d7010", 0x1799, 0x701f}});
  same("prism2_pci", vesk::prism2_pci_ids, std::size(vesk::prism2_pci_ids), {{"prism2_pci", 0x1260, 0x3873}});
  // Order counts, since entries are compared by position: inserting one in the middle shifts each
  // later comparison.
  same("prism2_plx", vesk::prism2_plx_ids, std::size(vesk::prism2_plx_ids),
       {{"ma301", 0x1385, 0x4100},
        {"3c-airconnect", 0x10b7, 0x7770},
        {"ss1023", 0x111a, 0x1023},
        {"correga", 0x15e8, 0x0130},
        {"smc2602w", 0x1638, 0x1100},
        {"gl24110p", 0x16ab, 0x1100},
        {"16ab-1101", 0x16ab, 0x1101},
        {"wdt11", 0x16ab, 0x1102},
        {"usr2415", 0x16ec, 0x3685},
        {"f5d6000", 0xec80, 0xec00},
        {"emobility", 0x126c, 0x8030}});
}

}  // namespace
