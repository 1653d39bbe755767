// The "PCI" EFI driver: a firmware handle with the PCI I/O protocol becomes
// a pci_function and goes to the system's PCI driver table.
#pragma once

#include "bus.h"
#include "efi/driver_binding.h"

namespace vesk {

// Opens PCI I/O on the handle with the given attributes and reads the
// function's location and identity into the zeroed record; with `enable`,
// also turns on I/O, memory and bus mastering. Closes again on failure.
[[nodiscard]] int efipcidrv_open(efi::handle h, u32 attributes, pci_function* func, bool enable);
void efipcidrv_close(efi::handle h);
// Reads the function behind the handle without keeping the protocol open
// and without touching the device.
[[nodiscard]] int efipcidrv_location(efi::handle h, pci_function* func);

[[nodiscard]] int efipcidrv_supported(efi::handle h);
[[nodiscard]] int efipcidrv_start(efi_bound_device* bound);
void efipcidrv_stop(efi_bound_device* bound);
void efipcidrv_quiesce(efi_bound_device* bound);

}  // namespace vesk
