// Myricom 10-gigabit adapters: a firmware commanded through a mailbox in
// BAR 0, rings in the adapter's memory, the MAC address in a string table
// and an option block in the storage behind a vendor PCI capability.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int myri10ge_probe(pci_function* func);
void myri10ge_remove(pci_function* func);

constexpr size_t myri10ge_id_count = 1;
extern const pci_id_entry myri10ge_ids[myri10ge_id_count];

}  // namespace vesk
