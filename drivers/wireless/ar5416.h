// Atheros AR5416/AR9xxx 802.11n adapters: the PCI driver that attaches the
// chip and registers it as an 802.11 device.
#pragma once

#include "bus.h"
#include "core.h"

namespace vesk {

[[nodiscard]] int ar5416_probe(pci_function* func);
void ar5416_remove(pci_function* func);

constexpr size_t ar5416_id_count = 11;
extern const pci_id_entry ar5416_ids[ar5416_id_count];

}  // namespace vesk
