// vxge 10-gigabit adapters (X3100): one virtual path with its transmit
// FIFO and receive ring, set up through the register layer in vxge_hw.h.
// The PCI function's private pointer is the adapter record, which leads
// to the network device.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int vxge_probe(pci_function* func);
void vxge_remove(pci_function* func);

constexpr size_t vxge_id_count = 1;
extern const pci_id_entry vxge_ids[vxge_id_count];

}  // namespace vesk
