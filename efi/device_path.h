// Device paths and the handle helpers that the network drivers and
// providers share.
#pragma once

#include "bus.h"
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"

namespace vesk {

// The first end node of the path.
const efi::device_path* efidp_terminator(const efi::device_path* path);
// Bytes before the end node.
size_t efidp_size(const efi::device_path* path);

// The handle nearest the end of the handle's device path that carries the
// protocol.
[[nodiscard]] int efidp_locate_parent(efi::handle h, const efi::guid* protocol,
                                      efi::handle* parent);

// Records the child as a consumer of the parent's device path, as the
// driver model asks of a driver that creates child handles; and undoes it.
[[nodiscard]] int efidp_open_for_child(efi::handle parent, efi::handle child);
void efidp_close_for_child(efi::handle parent, efi::handle child);

// Names and describes a device found on a firmware handle: after the PCI
// function it sits on when there is one ("prefix-PCIbb:dd.f"), else after
// the handle ("prefix-<address>").
void efidp_describe_handle(efi::handle h, const char* prefix, hw_device* dev);

}  // namespace vesk
