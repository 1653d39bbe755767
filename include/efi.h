// The EFI platform layer, as the other subsystems see it: the status
// conversions at the firmware boundary, 16-bit formatting, the driver
// model's lookups of the firmware handle behind a device, and the
// firmware's own declarations for the subsystems that provide protocols.
#pragma once

#include "efi/device_path.h"
#include "efi/driver_binding.h"
#include "efi/firmware.h"
#include "efi/protocols.h"
#include "efi/status.h"
#include "efi/wformat.h"
