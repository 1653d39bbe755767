// The image's entry point and everything around the main routine: the
// start-up against the firmware, the boot device, the shutdown, and the
// exit-boot-services notification.
#pragma once

#include "efi/firmware.h"

namespace vesk {

// The image's entry point (the linker's /entry names it).
efi::status EFIAPI efi_app_entry(efi::handle image, efi::system_table* table);

// Captures the handles and tables, locates the firmware protocols and
// tables, opens the loaded image, creates the exit-boot-services event and
// installs the driver binding; the first failure is returned at once.
efi::status efi_app_init(efi::handle image, efi::system_table* table);

// The loaded image's Unload: stops the system, disconnects its driver
// from every handle, uninstalls the driver binding, closes the event.
efi::status EFIAPI efi_app_unload(efi::handle image);

// An operating system is taking the machine over.
void EFIAPI efi_app_exit_boot_notify(efi::event ev, void* context);

// Records the network device the image was loaded from, if any.
void efi_boot_device_init();

}  // namespace vesk
