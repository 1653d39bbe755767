/*
 * Checks a driver's id list and its driver table record against what a test expects, reporting
 * through gtest. Length and lookup checks are fatal since later reads depend on them; field checks
 * carry on, so one run shows each mismatch.
 */
#include "support/pci_id_lists.h"

#include <gtest/gtest.h>

namespace vesk::test {

void expect_pci_ids_whole(const pci_id_list& list) {
  SCOPED_TRACE(list.driver);
  // The loop indexes both lists by the expected length, so unequal lengths must end here.
  ASSERT_EQ(list.actual.size(), list.expected.size());
  for (size_t i = 0; i < list.expected.size(); i++) {
    const pci_id_entry& got = list.actual[i];
    const pci_id& want = list.expected[i];
    SCOPED_TRACE(testing::Message() << "entry " << i << " (" << want.name << ")");
    EXPECT_STREQ(got.name, want.name);
    EXPECT_EQ(got.vendor, want.vendor);
    EXPECT_EQ(got.device, want.device);
    EXPECT_EQ(got.driver_data, want.driver_data);
  }
}

void expect_pci_record(int (*probe)(pci_function*), void (*remove)(pci_function*), const pci_id_entry* ids,
                       size_t count) {
  const pci_driver_desc* record = nullptr;
  for (const pci_driver_desc& d : pci_driver_table)
    if (d.probe == probe) record = &d;
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ids.begin(), ids);
  EXPECT_EQ(record->ids.size(), count);
  EXPECT_EQ(record->class_code, 0u);
  EXPECT_EQ(record->class_mask, 0u);
  EXPECT_EQ(record->remove, remove);
}

}  // namespace vesk::test
