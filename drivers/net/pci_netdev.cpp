// The network device of a PCI adapter.
#include "drivers/net/pci_netdev.h"

namespace vesk {

network_device* pci_netdev_create(pci_function* func, const ndev_ops* ops, size_t priv_size) {
  network_device* dev = ether_create_device(priv_size);
  if (!dev) return nullptr;
  dev->op = ops;
  func->priv = dev;
  dev->parent = &func->dev;
  return dev;
}

void pci_netdev_release(pci_function* func, network_device* dev) {
  dev->op = &ndev_null_ops;
  func->priv = nullptr;
  ndev_put(dev);
}

}  // namespace vesk
