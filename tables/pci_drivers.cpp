// The PCI drivers, matched in this order: the first driver with an id
// entry for a function takes it.
#include "drivers/bus/pci.h"
#include "nic.h"

namespace vesk {

constexpr pci_driver_desc pci_driver_records[] = {
    {.ids = virtnet_ids, .class_code = 0, .class_mask = 0, .probe = virtnet_probe,
     .remove = virtnet_remove, .quiesce = nullptr},
    {.ids = vmxnet3_ids, .class_code = 0, .class_mask = 0, .probe = vmxnet3_probe,
     .remove = vmxnet3_remove, .quiesce = nullptr},
    {.ids = pnic_ids, .class_code = 0, .class_mask = 0, .probe = pnic_probe,
     .remove = pnic_remove, .quiesce = nullptr},
};

constinit table<pci_driver_desc> pci_driver_table = pci_driver_records;

}  // namespace vesk
