// dp83815 10/100 and dp83820 gigabit adapters: four-slot rings of 32- or
// 64-bit descriptors, a three-wire EEPROM holding the MAC address, and a
// link state in the configuration register.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int dp83815_probe(pci_function* func);
void dp83815_remove(pci_function* func);

constexpr size_t dp83815_id_count = 2;
extern const pci_id_entry dp83815_ids[dp83815_id_count];

}  // namespace vesk
