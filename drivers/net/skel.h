// The template from which a PCI network driver is written: the record, the
// operations and the MII access are all here, every hardware step is a
// stub. Its probe always fails, so it never binds a device.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

// The network device's private area.
struct skel_nic {
  // Registers: the memory BAR.
  mmio_region regs;
  // The PHY, through the adapter's management interface.
  mii_port mii;
};

[[nodiscard]] int skel_probe(pci_function* func);
void skel_remove(pci_function* func);

extern constinit const pci_id_entry skel_ids[1];

}  // namespace vesk
