// sis190 and sis191 gigabit adapters: eight-slot rings, a GMII control
// register for the PHYs, and a station address from the EEPROM or, on
// boards without one, from the CMOS behind a companion south bridge.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int sis190_probe(pci_function* func);
void sis190_remove(pci_function* func);
// The south bridges that hold the CMOS: a record of their own so that
// probe can recognise them among its sibling functions.
[[nodiscard]] int sis190_bridge_probe(pci_function* func);
void sis190_bridge_remove(pci_function* func);

constexpr size_t sis190_id_count = 2;
extern const pci_id_entry sis190_ids[sis190_id_count];
constexpr size_t sis190_bridge_id_count = 3;
extern const pci_id_entry sis190_bridge_ids[sis190_bridge_id_count];

}  // namespace vesk
