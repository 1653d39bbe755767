// The EFI driver model: the system takes devices over from the firmware
// through one driver binding protocol on its image handle, whose Start
// hands a firmware handle to the first of the system's own EFI drivers
// that accepts it ("PCI", then "NII", then "SNP").
//
// The "EFI" root device takes every supported handle off the firmware's
// drivers at start-up and gives it back at the end.
#pragma once

#include "bus.h"
#include "core.h"
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"

namespace vesk {

struct efi_bound_device;

// One of the system's EFI drivers; the table order is the priority.
struct efi_bind_driver {
  const char* name;
  // 0 when the driver can drive the handle.
  int (*supported)(efi::handle h);
  int (*start)(efi_bound_device* bound);
  void (*stop)(efi_bound_device* bound);
  // While an operating system is being booted: silences the device without
  // freeing anything or calling firmware memory or event services. None
  // when the driver's devices need nothing.
  void (*quiesce)(efi_bound_device* bound);
};

// A firmware handle bound through the system's driver binding.
struct efi_bound_device {
  // Bus type EFI, no name, no parent; its sibling link keeps it on the
  // bound-device list (newest first) and its children are the devices its
  // driver created.
  hw_device dev;
  efi::handle handle;
  // The private copy of the handle's device path, which follows the
  // record.
  efi::device_path* path;
  const efi_bind_driver* driver;
  // "PCI": the pci_function; "SNP" and "NII": their NIC record.
  void* priv;
};

// tables/efi_drivers.cpp.
extern constinit table<efi_bind_driver> efi_bind_driver_table;

// The bound devices, newest first.
extern constinit list_node efibind_devices;

// The "EFI" root device.
extern constinit bus_root efi_root;

// Installs the driver binding and component name protocols on the image
// handle; uninstalls them.
[[nodiscard]] int efibind_install();
void efibind_uninstall();

// The protocol instances, as the firmware calls them.
extern constinit efi::driver_binding efibind_binding;
extern constinit efi::component_name2 efibind_component_name;

efi::status EFIAPI efibind_supported(efi::driver_binding* self, efi::handle controller,
                                     efi::device_path* remaining);
efi::status EFIAPI efibind_start(efi::driver_binding* self, efi::handle controller,
                                 efi::device_path* remaining);
efi::status EFIAPI efibind_stop(efi::driver_binding* self, efi::handle controller, u64 child_count,
                                efi::handle* children);

// Calls method for every handle of the firmware, in the firmware's order,
// until one returns non-zero; returns that.
[[nodiscard]] int efibind_for_each_handle(int (*method)(efi::handle h));
// Takes every supported handle off the firmware's drivers and binds it:
// the handles with PCI I/O first, then the others. The children the
// firmware's drivers made on a handle are readied to go first (the drivers
// above them taken off, a Simple Network interface stopped), so that those
// drivers let the handle go. A handle that fails to connect goes back to
// the firmware's drivers and the walk goes on.
[[nodiscard]] int efibind_connect_all();
// Disconnects the system's driver from every handle.
void efibind_disconnect_all();
// Connects the firmware's drivers again to the handles that
// efibind_connect_all took them off (every handle when it could not keep
// count of them); recursively where drivers ran on their children, so
// that the firmware's network stack runs on its interface again.
void efibind_reconnect_all();

[[nodiscard]] efi_bound_device* efibind_find_device(efi::handle h);
// The nearest ancestor (from the parent up, never the device itself) on
// the EFI bus, or none.
[[nodiscard]] efi_bound_device* efibind_find_ancestor(hw_device* dev);

// The driver's name as the firmware shows it.
extern constinit const efi::char16* const efibind_name_text;

}  // namespace vesk
