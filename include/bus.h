// Buses and device helpers, as the other subsystems see them: the generic
// device record, the root devices and the PCI core.
#pragma once

#include "drivers/bus/device.h"
#include "drivers/bus/pci.h"
