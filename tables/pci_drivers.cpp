// The PCI drivers, matched in this order: the first driver with an id
// entry for a function takes it.
#include "drivers/bus/pci.h"
#include "drivers/net/igbvf.h"
#include "drivers/net/intel.h"

namespace vesk {
namespace {

constexpr pci_driver_desc drivers[] = {
    {.ids = inic_ids, .probe = inic_probe, .remove = inic_remove},
    {.ids = inic10g_ids, .probe = inic10g_probe, .remove = inic10g_remove},
    {.ids = inicvf_ids, .probe = inicvf_probe, .remove = inicvf_remove},
    {.ids = igbvf_ids, .probe = igbvf_probe, .remove = igbvf_remove},
};

}  // namespace

constinit table<pci_driver_desc> pci_driver_table{drivers};

}  // namespace vesk
