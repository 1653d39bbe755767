// The face of the buses and device helpers: the generic device record
// (`hw_device`), the root devices (`bus_root`), PCI functions and the PCI
// driver record, the ISA, EISA, MCA and ISAPnP devices and driver
// records, and the register regions and barriers every driver reaches its
// adapter through (`mmio_region`, `port_region`).
#pragma once

#include "drivers/bus/device.h"
#include "drivers/bus/eisa.h"
#include "drivers/bus/isa.h"
#include "drivers/bus/isapnp.h"
#include "drivers/bus/mca.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/regs.h"
#include "drivers/bus/virtio_ring.h"
