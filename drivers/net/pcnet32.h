// AMD PCnet-family adapters: register access in 16- or 32-bit mode found
// at probe, an initialisation block, and 32-slot receive and 16-slot
// transmit rings of 16-byte descriptors with 32-bit addresses.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int pcnet32_probe(pci_function* func);
void pcnet32_remove(pci_function* func);

constexpr size_t pcnet32_id_count = 3;
extern const pci_id_entry pcnet32_ids[pcnet32_id_count];

}  // namespace vesk
