// JMicron gigabit and fast-Ethernet adapters: the rings reach the
// controller only when the link comes up, and a link change resets the
// MAC and programs speed and duplex before both queues start again.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int jme_probe(pci_function* func);
void jme_remove(pci_function* func);

constexpr size_t jme_id_count = 2;
extern const pci_id_entry jme_ids[jme_id_count];

}  // namespace vesk
