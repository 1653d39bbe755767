// The PCI drivers, matched in this order: the first driver with an id
// entry for a function takes it.
#include "bus.h"
#include "infiniband_nic.h"
#include "legacy.h"
#include "nic.h"
#include "wireless_nic.h"

namespace vesk {
namespace {

// Binds PCI functions to network drivers purely by data: a search walks the rows from the top,
// compares a function's ids with each row's id list, and hands the function to the probe of the
// row that matches; the remove in the same row is its counterpart for letting the device go. The
// rows share no state, but their positions depend on one another, because several id lists
// overlap. Moving a row can therefore change which driver runs a card without any error at build
// time. The table object after the array is what the rest of the program reads.
constexpr pci_driver_desc pci_driver_records[] = {
    {.ids = virtnet_ids, .class_code = 0, .class_mask = 0, .probe = virtnet_probe,
     .remove = virtnet_remove, .quiesce = nullptr},
    {.ids = g14e4_ids, .class_code = 0, .class_mask = 0, .probe = g14e4_probe,
     .remove = g14e4_remove, .quiesce = nullptr},
    {.ids = inic_ids, .class_code = 0, .class_mask = 0, .probe = inic_probe, .remove = inic_remove,
     .quiesce = nullptr},
    {.ids = inic10g_ids, .class_code = 0, .class_mask = 0, .probe = inic10g_probe,
     .remove = inic10g_remove, .quiesce = nullptr},
    {.ids = inicvf_ids, .class_code = 0, .class_mask = 0, .probe = inicvf_probe,
     .remove = inicvf_remove, .quiesce = nullptr},
    {.ids = igbvf_ids, .class_code = 0, .class_mask = 0, .probe = igbvf_probe, .remove = igbvf_remove,
     .quiesce = nullptr},
    {.ids = eepro100_ids, .class_code = 0, .class_mask = 0, .probe = eepro100_probe,
     .remove = eepro100_remove, .quiesce = nullptr},
    {.ids = pcnet32_ids, .class_code = 0, .class_mask = 0, .probe = pcnet32_probe,
     .remove = pcnet32_remove, .quiesce = nullptr},
    {.ids = dp83815_ids, .class_code = 0, .class_mask = 0, .probe = dp83815_probe,
     .remove = dp83815_remove, .quiesce = nullptr},
    {.ids = rhine_ids, .class_code = 0, .class_mask = 0, .probe = rhine_probe, .remove = rhine_remove,
     .quiesce = nullptr},
    {.ids = vt6122_ids, .class_code = 0, .class_mask = 0, .probe = vt6122_probe,
     .remove = vt6122_remove, .quiesce = nullptr},
    {.ids = mtd800_ids, .class_code = 0, .class_mask = 0, .probe = mtd800_probe,
     .remove = mtd800_remove, .quiesce = nullptr},
    {.ids = vmxnet3_ids, .class_code = 0, .class_mask = 0, .probe = vmxnet3_probe,
     .remove = vmxnet3_remove, .quiesce = nullptr},
    {.ids = pnic_ids, .class_code = 0, .class_mask = 0, .probe = pnic_probe,
     .remove = pnic_remove, .quiesce = nullptr},
    {.ids = xen_platform_ids, .class_code = 0, .class_mask = 0, .probe = xen_platform_probe,
     .remove = xen_platform_remove, .quiesce = nullptr},
    {.ids = skel_ids, .class_code = 0, .class_mask = 0, .probe = skel_probe,
     .remove = skel_remove, .quiesce = nullptr},
    {.ids = nforce_ids, .class_code = 0, .class_mask = 0, .probe = nforce_probe,
     .remove = nforce_remove, .quiesce = nullptr},
    {.ids = atl1e_ids, .class_code = 0, .class_mask = 0, .probe = atl1e_probe,
     .remove = atl1e_remove, .quiesce = nullptr},
    {.ids = sis190_ids, .class_code = 0, .class_mask = 0, .probe = sis190_probe,
     .remove = sis190_remove, .quiesce = nullptr},
    {.ids = sis190_bridge_ids, .class_code = 0, .class_mask = 0, .probe = sis190_bridge_probe,
     .remove = sis190_bridge_remove, .quiesce = nullptr},
    {.ids = ath5210_ids, .class_code = 0, .class_mask = 0, .probe = ath5210_probe,
     .remove = ath5210_remove},
    {.ids = bcm4401_ids, .class_code = 0, .class_mask = 0, .probe = bcm4401_probe,
     .remove = bcm4401_remove, .quiesce = nullptr},
    {.ids = falcon_ids, .class_code = 0, .class_mask = 0, .probe = falcon_probe,
     .remove = falcon_remove, .quiesce = nullptr},
    {.ids = vxge_ids, .class_code = 0, .class_mask = 0, .probe = vxge_probe, .remove = vxge_remove,
     .quiesce = nullptr},
    {.ids = nx_ids, .class_code = 0, .class_mask = 0, .probe = nx_probe, .remove = nx_remove,
     .quiesce = nullptr},
    {.ids = myri10ge_ids, .class_code = 0, .class_mask = 0, .probe = myri10ge_probe,
     .remove = myri10ge_remove, .quiesce = nullptr},
    {.ids = jme_ids, .class_code = 0, .class_mask = 0, .probe = jme_probe, .remove = jme_remove,
     .quiesce = nullptr},
    {.ids = sk9sxx_ids, .class_code = 0, .class_mask = 0, .probe = sk9sxx_probe,
     .remove = sk9sxx_remove, .quiesce = nullptr},
    {.ids = ar5416_ids, .class_code = 0, .class_mask = 0, .probe = ar5416_probe,
     .remove = ar5416_remove, .quiesce = nullptr},
    {.ids = mt25408_ids, .class_code = 0, .class_mask = 0, .probe = mt25408_probe,
     .remove = mt25408_remove, .quiesce = nullptr},
    {.ids = mt25218_ids, .class_code = 0, .class_mask = 0, .probe = mt25218_probe,
     .remove = mt25218_remove, .quiesce = nullptr},
    {.ids = iba7322_ids, .class_code = 0, .class_mask = 0, .probe = iba7322_probe,
     .remove = iba7322_remove, .quiesce = nullptr},
    {.ids = iba7220_ids, .class_code = 0, .class_mask = 0, .probe = iba7220_probe,
     .remove = iba7220_remove, .quiesce = nullptr},
    // The legacy 3c59x record before the 3c90x one: ten of its ids (9000,
    // 9001, 9004, 9005, 9006, 900a, 9800, 9805, 7646, 4500) are the
    // 3c90x's too, and the legacy driver is to take them first.
    {.ids = t59x_ids, .class_code = 0, .class_mask = 0, .probe = t59x_probe,
     .remove = t59x_remove, .quiesce = nullptr},
    {.ids = c90x_ids, .class_code = 0, .class_mask = 0, .probe = c90x_probe,
     .remove = c90x_remove, .quiesce = nullptr},
    {.ids = amd8111e_ids, .class_code = 0, .class_mask = 0, .probe = amd8111e_attach,
     .remove = amd8111e_detach, .quiesce = nullptr},
    {.ids = bnx2_ids, .class_code = 0, .class_mask = 0, .probe = bnx2_attach, .remove = bnx2_detach,
     .quiesce = nullptr},
    {.ids = ne_pci_ids, .class_code = 0, .class_mask = 0, .probe = ne_pci_attach,
     .remove = ne_pci_detach, .quiesce = nullptr},
    // The Davicom record goes before the dmfe and Tulip records, which
    // list its four ids too: the Davicom driver is to take them all.
    {.ids = davicom_pci_ids, .class_code = 0, .class_mask = 0, .probe = davicom_pci_attach,
     .remove = davicom_pci_detach, .quiesce = nullptr},
    {.ids = dmfe_pci_ids, .class_code = 0, .class_mask = 0, .probe = dmfe_pci_attach,
     .remove = dmfe_pci_detach, .quiesce = nullptr},
    {.ids = tulip_pci_ids, .class_code = 0, .class_mask = 0, .probe = tulip_pci_attach,
     .remove = tulip_pci_detach, .quiesce = nullptr},
    {.ids = sis900_pci_ids, .class_code = 0, .class_mask = 0, .probe = sis900_pci_attach,
     .remove = sis900_pci_detach, .quiesce = nullptr},
    {.ids = epic_pci_ids, .class_code = 0, .class_mask = 0, .probe = epic_pci_attach,
     .remove = epic_pci_detach, .quiesce = nullptr},
    {.ids = sundance_pci_ids, .class_code = 0, .class_mask = 0, .probe = sundance_pci_attach,
     .remove = sundance_pci_detach, .quiesce = nullptr},
    {.ids = tlan_pci_ids, .class_code = 0, .class_mask = 0, .probe = tlan_pci_attach,
     .remove = tlan_pci_detach, .quiesce = nullptr},
    {.ids = w840_pci_ids, .class_code = 0, .class_mask = 0, .probe = w840_pci_attach,
     .remove = w840_pci_detach, .quiesce = nullptr},
    {.ids = rtl8180_ids, .class_code = 0, .class_mask = 0, .probe = rtl8180_probe,
     .remove = rtl8180_remove, .quiesce = nullptr},
    {.ids = rtl8185_ids, .class_code = 0, .class_mask = 0, .probe = rtl8180_probe,
     .remove = rtl8180_remove, .quiesce = nullptr},
    {.ids = prism2_pci_ids, .class_code = 0, .class_mask = 0, .probe = prism2_pci_attach,
     .remove = prism2_pci_detach, .quiesce = nullptr},
    {.ids = prism2_plx_ids, .class_code = 0, .class_mask = 0, .probe = prism2_plx_attach,
     .remove = prism2_plx_detach, .quiesce = nullptr},
    // The records with wildcard ids come last, so that they take no
    // function that another driver names exactly: the Realtek ids end with
    // an any-vendor entry (device 8139), and the 3c940 family's with every
    // device of vendor 1737, which the Realtek and Tulip tables name too.
    {.ids = realtek_ids, .class_code = 0, .class_mask = 0, .probe = realtek_probe,
     .remove = realtek_remove, .quiesce = nullptr},
    {.ids = ge940_ids, .class_code = 0, .class_mask = 0, .probe = ge940_probe,
     .remove = ge940_remove, .quiesce = nullptr},
};

}  // namespace

// The records sit in an unnamed namespace and cannot be named from another source file, so this
// object, which has external linkage, is the way to reach them. It is built from the array itself,
// so a row added above needs no separate count here. constinit requires constant initialisation:
// the table is complete before any dynamic initialiser runs, and a row that needed run-time work
// would fail to compile. Unlike constexpr, constinit does not make the object const.
constinit table<pci_driver_desc> pci_driver_table = pci_driver_records;

}  // namespace vesk
