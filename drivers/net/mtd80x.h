// mtd800-family 10/100 adapters: four-slot rings of 16-byte descriptors
// with 32-bit addresses.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int mtd800_probe(pci_function* func);
void mtd800_remove(pci_function* func);

constexpr size_t mtd800_id_count = 3;
extern const pci_id_entry mtd800_ids[mtd800_id_count];

}  // namespace vesk
