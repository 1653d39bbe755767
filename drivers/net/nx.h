// NetXen multi-port 10-gigabit adapters: one port per PCI function, rings
// that the adapter's firmware owns through contexts, registers behind an
// address translation chosen by the size of BAR 0, and a "clp" settings
// block over the firmware's settings mailbox.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int nx_probe(pci_function* func);
void nx_remove(pci_function* func);

constexpr size_t nx_id_count = 1;
extern const pci_id_entry nx_ids[nx_id_count];

}  // namespace vesk
