// The system's EFI drivers, tried in this order on every firmware handle:
// a handle with PCI I/O for an adapter the system drives itself goes to the
// PCI driver table; an adapter the system has no driver for is driven
// through the firmware's UNDI ("NII") or Simple Network ("SNP") interface.
#include "efi/driver_binding.h"
#include "efi/nii_driver.h"
#include "efi/pci_driver.h"
#include "efi/snp_driver.h"

namespace vesk {

constexpr efi_bind_driver efi_bind_driver_records[] = {
    {"PCI", efipcidrv_supported, efipcidrv_start, efipcidrv_stop, efipcidrv_quiesce},
    {"NII", niinic_supported, niinic_start, niinic_stop, nullptr},
    {"SNP", snpnic_supported, snpnic_start, snpnic_stop, nullptr},
};

constinit table<efi_bind_driver> efi_bind_driver_table = efi_bind_driver_records;

}  // namespace vesk
