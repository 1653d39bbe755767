// Atheros AR5210, AR5211 and AR5212-family 802.11 adapters.
#pragma once

#include "bus.h"
#include "core.h"

namespace vesk {

[[nodiscard]] int ath5210_probe(pci_function* func);
void ath5210_remove(pci_function* func);

constexpr size_t ath5210_id_count = 18;
extern const pci_id_entry ath5210_ids[ath5210_id_count];

}  // namespace vesk
