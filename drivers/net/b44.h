// BCM4401 10/100 adapters: an Ethernet core on the chip's internal bus,
// eight-slot rings that the DMA engines see shifted by 1 GiB, and the
// station address in the SPROM image behind the registers.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int bcm4401_probe(pci_function* func);
void bcm4401_remove(pci_function* func);

constexpr size_t bcm4401_id_count = 3;
extern const pci_id_entry bcm4401_ids[bcm4401_id_count];

}  // namespace vesk
