// The ISA driver records of the old drivers, as the ISA root reads them:
// names, probe addresses in order, and the ids every device is described
// with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus.h"

namespace {

TEST(LegacyIsaRecords, NamesAddressesAndIds) {
  struct row {
    const char* name;
    std::vector<uint16_t> addresses;
    uint16_t vendor, product;
  };
  const row rows[] = {
      {"cs89x0",
       {0x300, 0x320, 0x340, 0x200, 0x220, 0x240, 0x260, 0x280, 0x2a0, 0x2c0, 0x2e0, 0x301, 0x321, 0x341, 0x201, 0x221,
        0x241, 0x261, 0x281, 0x2a1, 0x2c1, 0x2e1},
       0x630e, 0x0007},
      {"eepro", {0x300, 0x210, 0x240, 0x280, 0x2c0, 0x200, 0x320, 0x340, 0x360}, 0xd041, 0x828a},
      {"ne", {0x300, 0x280, 0x320, 0x340, 0x380, 0x220}, 0xd041, 0x0600},
      {"SMC9000",
       {0x200, 0x220, 0x240, 0x260, 0x280, 0x2a0, 0x2c0, 0x2e0, 0x300, 0x320, 0x340, 0x360, 0x380, 0x3a0, 0x3c0, 0x3e0},
       0xd041, 0x8228},
  };
  ASSERT_EQ(vesk::isa_driver_table.size(), std::size(rows));
  size_t i = 0;
  for (const vesk::isa_driver_desc& d : vesk::isa_driver_table) {
    const row& r = rows[i++];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(std::string(d.name), r.name);
    EXPECT_EQ(std::vector<uint16_t>(d.addresses.begin(), d.addresses.end()), r.addresses);
    EXPECT_EQ(d.vendor_id, r.vendor);
    EXPECT_EQ(d.product_id, r.product);
  }
}

}  // namespace
