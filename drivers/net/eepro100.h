// Intel 8255x fast-Ethernet adapters, driven through the I/O control
// block: a command unit running a ring of four transmit blocks, a receive
// unit filling four receive frame descriptors, a three-wire EEPROM and
// MDI access to the PHY.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int eepro100_probe(pci_function* func);
void eepro100_remove(pci_function* func);

constexpr size_t eepro100_id_count = 32;
extern const pci_id_entry eepro100_ids[eepro100_id_count];

}  // namespace vesk
