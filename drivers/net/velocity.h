// vt6122 gigabit adapters: an eight-slot receive ring handed to the
// adapter four descriptors at a time, an eight-slot transmit ring of
// 64-byte descriptors, and an auto-polled PHY behind the MII registers.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int vt6122_probe(pci_function* func);
void vt6122_remove(pci_function* func);

constexpr size_t vt6122_id_count = 1;
extern const pci_id_entry vt6122_ids[vt6122_id_count];

}  // namespace vesk
