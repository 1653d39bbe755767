// The face of the buses and device helpers: the generic device record
// (`hw_device`), the root devices (`bus_root`), PCI functions and the PCI
// driver record, the ISA, EISA, MCA and ISAPnP devices and driver
// records, the register regions and barriers every driver reaches its
// adapter through (`mmio_region`, `port_region`), non-volatile storage
// (`nvstore`, PCI VPD) and the serial-bus and PHY helpers (bit-bashing,
// SPI, three-wire EEPROMs, I2C, MII).
#pragma once

#include "drivers/bus/bitbash.h"
#include "drivers/bus/device.h"
#include "drivers/bus/hyperv.h"
#include "drivers/bus/eisa.h"
#include "drivers/bus/i2c.h"
#include "drivers/bus/isa.h"
#include "drivers/bus/isapnp.h"
#include "drivers/bus/mca.h"
#include "drivers/bus/mii.h"
#include "drivers/bus/nvs.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/regs.h"
#include "drivers/bus/spi.h"
#include "drivers/bus/threewire.h"
#include "drivers/bus/virtio_ring.h"
#include "drivers/bus/vmbus.h"
#include "drivers/bus/vpd.h"
#include "drivers/bus/xen.h"
