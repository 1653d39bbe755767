/*
 * Walks device paths and uses them to tie a handle to the hardware beneath it. Naming a device
 * first looks for a PCI ancestor through the handle's path and falls back to the handle's address.
 * Firmware statuses become the program's own return codes, with 0 for success.
 */
#include "efi/device_path.h"

#include "core.h"
#include "efi/globals.h"
#include "efi/pci_driver.h"
#include "efi/status.h"

namespace vesk {

// The path must not be null. The result may be a malformed short node rather than a real end node.
const efi::device_path* efidp_terminator(const efi::device_path* path) {
  // A node shorter than its own header would never move the walk on;
  // it ends the path as an end node would.
  while (path->type != efi::device_path_type_end) {
    u16 length = efi::device_path_node_length(path);
    if (length < sizeof(efi::device_path)) break;
    path = reinterpret_cast<const efi::device_path*>(reinterpret_cast<const u8*>(path) + length);
  }
  return path;
}

// Nodes of 12 and 6 bytes before the end node give 18; a copy needs extra room for its own
// terminator.
size_t efidp_size(const efi::device_path* path) {
  return static_cast<size_t>(reinterpret_cast<const u8*>(efidp_terminator(path)) -
                             reinterpret_cast<const u8*>(path));
}

int efidp_locate_parent(efi::handle h, const efi::guid* protocol, efi::handle* parent) {
  efi::boot_services* bs = efi::bs();
  void* interface = nullptr;
  efi::status s = bs->open_protocol(h, &efi::device_path_protocol_guid, &interface,
                                    efi::image_handle, h, efi::open_get_protocol);
  if (s != efi::success) return rc_from_efi_status(s, errfile_efi_driver);
  auto* path = static_cast<efi::device_path*>(interface);
  // The firmware advances path past the part it matched, so a local pointer is passed. The match
  // can be h itself.
  s = bs->locate_device_path(protocol, &path, parent);
  // Closed whether or not the search succeeded, and s is left alone so that the search's status is
  // what gets returned.
  bs->close_protocol(h, &efi::device_path_protocol_guid, efi::image_handle, h);
  return rc_from_efi_status(s, errfile_efi_driver);
}

// The interface pointer is dropped because only the open record matters. Undo it with the same
// parent and child, which identify the record.
int efidp_open_for_child(efi::handle parent, efi::handle child) {
  void* interface = nullptr;
  efi::status s = efi::bs()->open_protocol(parent, &efi::device_path_protocol_guid, &interface,
                                           efi::image_handle, child, efi::open_by_child_controller);
  return rc_from_efi_status(s, errfile_efi_driver);
}

void efidp_close_for_child(efi::handle parent, efi::handle child) {
  efi::bs()->close_protocol(parent, &efi::device_path_protocol_guid, efi::image_handle, child);
}

void efidp_describe_handle(efi::handle h, const char* prefix, hw_device* dev) {
  efi::handle pci_handle = nullptr;
  pci_function func{};
  if (efidp_locate_parent(h, &efi::pci_io_protocol_guid, &pci_handle) == 0 &&
      efipcidrv_location(pci_handle, &func) == 0) {
    // The whole description, so that the device's bus id names the
    // adapter's vendor and device as for a PCI-driven one.
    dev->desc = func.dev.desc;
    snprintf(dev->name, sizeof(dev->name), "%s-%s", prefix, func.dev.name);
    return;
  }
  // Only the bus type is set here; the other description fields keep what the caller put there.
  dev->desc.bus_type = hw_bus_type::efi;
  snprintf(dev->name, sizeof(dev->name), "%s-%p", prefix, h);
}

}  // namespace vesk
