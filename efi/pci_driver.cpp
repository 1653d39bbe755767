/*
 * Binds firmware PCI handles to the system's PCI drivers. The supported check opens the handle
 * briefly, matches the identity and leaves nothing open; start opens it again for itself, matches,
 * probes and keeps the pci_function in bound->priv, from where stop and quiesce take it. Each
 * successful open has to be paired with efipcidrv_close.
 */
#include "efi/pci_driver.h"

#include "core.h"
#include "efi/globals.h"
#include "efi/status.h"

namespace vesk {

int efipcidrv_open(efi::handle h, u32 attributes, pci_function* func, bool enable) {
  efi::boot_services* bs = efi::bs();
  void* interface = nullptr;
  efi::status s = bs->open_protocol(h, &efi::pci_io_protocol_guid, &interface, efi::image_handle, h,
                                    attributes);
  if (s != efi::success) return rc_from_efi_status(s, errfile_efi_pci);
  auto* io = static_cast<efi::pci_io*>(interface);
  u64 segment, bus, device, function;
  s = io->get_location(io, &segment, &bus, &device, &function);
  if (s != efi::success) {
    // The protocol is open from here on, so each later failure has to close it before returning.
    efipcidrv_close(h);
    return rc_from_efi_status(s, errfile_efi_pci);
  }
  if (enable) {
    // Each one on its own, so that a device without I/O space still gets
    // memory space and bus mastering.
    io->attributes(io, efi::pci_io_attribute_operation::enable, efi::pci_io_attribute_io, nullptr);
    io->attributes(io, efi::pci_io_attribute_operation::enable, efi::pci_io_attribute_memory, nullptr);
    io->attributes(io, efi::pci_io_attribute_operation::enable, efi::pci_io_attribute_bus_master, nullptr);
  }
  // The segment is read but not kept; a location is bus, device and function only.
  func->location =
      pci_location(static_cast<u32>(bus), static_cast<u32>(device), static_cast<u32>(function));
  int rc = pci_function_read_ids(func);
  if (rc != 0) {
    efipcidrv_close(h);
    return rc;
  }
  return 0;
}

void efipcidrv_close(efi::handle h) {
  efi::bs()->close_protocol(h, &efi::pci_io_protocol_guid, efi::image_handle, h);
}

int efipcidrv_location(efi::handle h, pci_function* func) {
  // Asked about handles it may never drive, the driver must leave the
  // device as it found it.
  int rc = efipcidrv_open(h, efi::open_get_protocol, func, false);
  if (rc != 0) return rc;
  efipcidrv_close(h);
  return 0;
}

int efipcidrv_supported(efi::handle h) {
  pci_function scratch{};
  int rc = efipcidrv_location(h, &scratch);
  if (rc != 0) return rc;
  return pci_driver_match(&scratch);
}

int efipcidrv_start(efi_bound_device* bound) {
  auto* func = static_cast<pci_function*>(malloc_zeroed(sizeof(pci_function)));
  if (!func) return error_code(errnum::enomem, errfile_efi_pci);
  // Opening by driver and exclusively makes the firmware disconnect other drivers that hold the
  // protocol, and fails if it cannot.
  int rc = efipcidrv_open(bound->handle, efi::open_by_driver | efi::open_exclusive, func, true);
  if (rc != 0) goto err_open;
  rc = pci_driver_match(func);
  if (rc != 0) goto err_match;
  // Linked before the probe, so the function already has its parent in the device tree while its
  // driver starts.
  hwdev_link_child(&func->dev, &bound->dev);
  rc = pci_function_probe(func);
  if (rc != 0) goto err_probe;
  // Set only after success, so a failed start leaves nothing here for quiesce to find.
  bound->priv = func;
  return 0;

// Each label undoes one step and falls through to the earlier ones, in reverse order.
err_probe:
  hwdev_unlink(&func->dev);
err_match:
  efipcidrv_close(bound->handle);
err_open:
  free(func);
  return rc;
}

void efipcidrv_stop(efi_bound_device* bound) {
  auto* func = static_cast<pci_function*>(bound->priv);
  // The driver lets go first, while the function is still linked and PCI I/O is still open.
  pci_function_remove(func);
  hwdev_unlink(&func->dev);
  efipcidrv_close(bound->handle);
  free(func);
  bound->priv = nullptr;
}

void efipcidrv_quiesce(efi_bound_device* bound) {
  if (bound->priv) pci_function_quiesce(static_cast<pci_function*>(bound->priv));
}

}  // namespace vesk
