// The native drivers as the PCI registry binds them: which record takes
// an adapter, and the template record that never binds.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/heap.h"
#include "core/list.h"
#include "drivers/bus/pci.h"
#include "net/netdevice.h"
#include "settings/tree.h"
#include "support/fake_pci_space.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

constexpr uint16_t location = vesk::pci_location(0, 7, 0);

class NativeRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    vesk::test::pci_reset();
  }
  void TearDown() override { vesk::test::settings_reset(); }
  vesk::pci_function read() {
    vesk::pci_function f{};
    f.location = location;
    EXPECT_EQ(vesk::pci_function_read_ids(&f), 0);
    return f;
  }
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
  const row rows[] = {
      {0x15ad, 0x07b0, "vmxnet3"},       {0xfefe, 0xefef, "pnic"},
      {0x5ce1, 0x5ce1, "skel"},          {0x10b7, 0x9055, "3c905b-tpo100"},
      {0x10b7, 0x9051, "3c905-combo"},   {0x10b7, 0x6055, "3c556"},
      {0x10b7, 0x1202, "3c982b"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.driver_name);
    vesk::test::pci_reset();
    vesk::test::pci().add(location, r.vendor, r.device);
    vesk::pci_function f = read();
    ASSERT_EQ(vesk::pci_driver_match(&f), 0);
    EXPECT_EQ(std::string(f.dev.driver_name), r.driver_name);
  }
}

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

}  // namespace
