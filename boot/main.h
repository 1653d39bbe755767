// The main routine and the boot device, as the EFI entry calls them.
#pragma once

#include "core.h"

namespace vesk {

// Brings the system up, runs the boot flow, takes the system down again;
// the result becomes the image's EFI status.
[[nodiscard]] int firmware_main();
// Limits the automatic boot to the device with this link-layer address.
void bootflow_set_boot_device(const u8* link_address, u32 length);

}  // namespace vesk
