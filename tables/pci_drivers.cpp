// The PCI drivers, matched in this order: the first driver with an id
// entry for a function takes it.
#include "drivers/bus/pci.h"
#include "drivers/net/legacy/ne2k.h"
#include "drivers/net/virtio_net.h"

namespace vesk {

constexpr pci_driver_desc pci_driver_records[] = {
    {.ids = virtnet_ids, .class_code = 0, .class_mask = 0, .probe = virtnet_probe,
     .remove = virtnet_remove, .quiesce = nullptr},
    {.ids = ne_pci_ids, .class_code = 0, .class_mask = 0, .probe = ne_pci_attach,
     .remove = ne_pci_detach, .quiesce = nullptr},
};

constinit table<pci_driver_desc> pci_driver_table = pci_driver_records;

}  // namespace vesk
