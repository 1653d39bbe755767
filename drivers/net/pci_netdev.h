// The network device of a PCI adapter: how every PCI driver's probe
// starts and how a probe that fails, or a remove, lets the device go.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

// A new Ethernet device with `priv_size` bytes of driver state and the
// driver's operations, linked to the function both ways (the function's
// private pointer and the device's parent). None when memory runs out.
[[nodiscard]] network_device* pci_netdev_create(pci_function* func, const ndev_ops* ops, size_t priv_size);
// Lets go of a device that is not, or no longer, registered: its
// operations become the null ones (so a late call reaches no adapter),
// the function forgets it, and the creation reference is dropped.
void pci_netdev_release(pci_function* func, network_device* dev);

}  // namespace vesk
