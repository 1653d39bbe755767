#include "support/pci_id_lists.h"

#include <gtest/gtest.h>

namespace vesk::test {

void expect_pci_ids_whole(const pci_id_list& list) {
  SCOPED_TRACE(list.driver);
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

}  // namespace vesk::test
