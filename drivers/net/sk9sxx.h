// The newer Marvell gigabit family (88E80xx, 88EC0xx and relatives): one
// PCI function drives one or two ports, each its own network device; each
// queue is a ring of list elements read by a prefetch unit, and one status
// ring reports receptions and transmit progress of both ports.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int sk9sxx_probe(pci_function* func);
void sk9sxx_remove(pci_function* func);

constexpr size_t sk9sxx_id_count = 39;
extern const pci_id_entry sk9sxx_ids[sk9sxx_id_count];

}  // namespace vesk
