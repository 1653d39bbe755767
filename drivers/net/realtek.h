// Realtek 8139, 8139C+ and 8169-family adapters: the legacy controller
// with one receive buffer and four transmit slots, and the C+ and gigabit
// controllers with descriptor rings (four to transmit, 64 to receive); a three-wire EEPROM on
// the 10/100 parts, an MII-reachable PHY on the gigabit ones.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int realtek_probe(pci_function* func);
void realtek_remove(pci_function* func);

constexpr size_t realtek_id_count = 31;
extern const pci_id_entry realtek_ids[realtek_id_count];

}  // namespace vesk
