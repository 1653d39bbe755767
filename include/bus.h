// The face of the buses and device helpers: the generic device record
// (`hw_device`), the root devices (`bus_root`), PCI functions and the PCI
// driver record, and the register regions and barriers every driver reaches
// its adapter through (`mmio_region`, `port_region`).
#pragma once

#include "drivers/bus/device.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/regs.h"
#include "drivers/bus/virtio_ring.h"
