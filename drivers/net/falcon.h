// Falcon 10-gigabit controllers (revisions A and B0): one transmit ring,
// one receive ring and one event queue in buffer-table pages, SPI storage
// with the MAC address, the board configuration and an option block, and
// the 10G or 1G MAC with the board's PHY.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int falcon_probe(pci_function* func);
void falcon_remove(pci_function* func);

constexpr size_t falcon_id_count = 2;
extern const pci_id_entry falcon_ids[falcon_id_count];

}  // namespace vesk
