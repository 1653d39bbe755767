// The ISA driver records of the old drivers, as the ISA root reads them:
// names, probe addresses in order, and the ids every device is described
// with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus.h"
#include "legacy.h"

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

// The ids of the bus's record whose list is `ids` (an empty list when the
// bus has no such record).
template <typename Table, typename Entry>
auto record_listing(const Table& records, const Entry* ids) {
  for (const auto& r : records)
    if (r.ids.begin() == ids) return r.ids;
  ADD_FAILURE() << "no record lists these ids";
  return decltype(records.begin()->ids){};
}

// The EtherLink III records on the other buses: each lists its cards
// exactly, with the names and ids the cards are described with, in order.
TEST(LegacyIsaRecords, EisaMcaAndIsapnpRecordsListTheirCardsWhole) {
  const auto eisa = record_listing(vesk::eisa_driver_table, vesk::t509_eisa_ids);
  ASSERT_EQ(eisa.size(), 1u);
  EXPECT_EQ(std::string(eisa.begin()->name), "3Com 3c509 EtherLink III (EISA)");
  EXPECT_EQ(eisa.begin()->manufacturer_id, 0x6d50);
  EXPECT_EQ(eisa.begin()->product_id, 0x9150);

  struct mca_row {
    const char* name;
    uint16_t id;
  };
  const mca_row mca[] = {
      {"3Com 3c529 EtherLink III (10base2)", 0x627c},      {"3Com 3c529 EtherLink III (10baseT)", 0x627d},
      {"3Com 3c529 EtherLink III (test mode)", 0x62db},    {"3Com 3c529 EtherLink III (TP or coax)", 0x62f6},
      {"3Com 3c529 EtherLink III (TP)", 0x62f7},
  };
  const auto ids = record_listing(vesk::mca_driver_table, vesk::t529_mca_ids);
  ASSERT_EQ(ids.size(), std::size(mca));
  size_t i = 0;
  for (const vesk::mca_id_entry& e : ids) {
    SCOPED_TRACE(mca[i].name);
    EXPECT_EQ(std::string(e.name), mca[i].name);
    EXPECT_EQ(e.adapter_id, mca[i].id);
    i++;
  }

  const auto pnp = record_listing(vesk::isapnp_driver_table, vesk::t515_isapnp_ids);
  ASSERT_EQ(pnp.size(), 1u);
  EXPECT_EQ(std::string(pnp.begin()->name), "3c515 (ISAPnP)");
  EXPECT_EQ(pnp.begin()->vendor_id, 0x6d50);
  EXPECT_EQ(pnp.begin()->product_id, 0x5051);
}

}  // namespace
