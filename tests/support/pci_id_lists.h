// A driver's PCI id list held whole against the list its adapter family
// documents: every entry's name, vendor, device and driver data, in order
// (the order decides which record binds an id that two lists share).
#pragma once

#include <cstdint>
#include <vector>

#include "core/table.h"
#include "drivers/bus/pci.h"

namespace vesk::test {

struct pci_id {
  const char* name;
  uint16_t vendor;
  uint16_t device;
  uint64_t driver_data;
};

struct pci_id_list {
  const char* driver;
  table<pci_id_entry> actual;
  std::vector<pci_id> expected;
};

// Test failures for every entry that differs, and for a list of another
// length.
void expect_pci_ids_whole(const pci_id_list& list);

// The PCI driver table's record whose probe is `probe`: a test failure
// unless it offers `ids` (all `count` of them), takes every class and
// removes with `remove`.
void expect_pci_record(int (*probe)(pci_function*), void (*remove)(pci_function*), const pci_id_entry* ids,
                       size_t count);

}  // namespace vesk::test
