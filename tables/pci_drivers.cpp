// The PCI drivers, matched in this order: the first driver with an id
// entry for a function takes it. Empty until the drivers come.
#include "drivers/bus/pci.h"

namespace vesk {

constinit table<pci_driver_desc> pci_driver_table{};

}  // namespace vesk
