// The face of the EFI platform layer: the firmware's declarations (system
// table, services, protocols), status conversion at the firmware boundary,
// 16-bit formatting, device paths, the driver model's lookups and the EFI
// console.
#pragma once

#include "efi/console.h"
#include "efi/device_path.h"
#include "efi/driver_binding.h"
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"
#include "efi/status.h"
#include "efi/wformat.h"
