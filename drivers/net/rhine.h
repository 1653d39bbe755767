// VIA Rhine 10/100 adapters: an eight-slot transmit ring and a four-slot
// receive ring of 16-byte descriptors with 32-bit addresses, and a PHY
// reached through the adapter's MII registers.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int rhine_probe(pci_function* func);
void rhine_remove(pci_function* func);

constexpr size_t rhine_id_count = 5;
extern const pci_id_entry rhine_ids[rhine_id_count];

}  // namespace vesk
