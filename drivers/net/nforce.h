// nForce on-board Ethernet controllers: a 16-slot receive and 32-slot
// transmit ring of 8-byte descriptors in one block, a PHY behind the
// MII registers, and per-chip flags that change the MAC address order,
// power handling, pause frames and a management unit's handshake.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int nforce_probe(pci_function* func);
void nforce_remove(pci_function* func);

constexpr size_t nforce_id_count = 40;
extern const pci_id_entry nforce_ids[nforce_id_count];

}  // namespace vesk
