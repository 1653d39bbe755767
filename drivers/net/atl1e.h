// atl1e gigabit adapters: a 32-entry transmit ring, and two receive pages
// that the adapter fills with packets one after another and hands back
// and forth with the driver.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int atl1e_probe(pci_function* func);
void atl1e_remove(pci_function* func);

constexpr size_t atl1e_id_count = 2;
extern const pci_id_entry atl1e_ids[atl1e_id_count];

}  // namespace vesk
