// Conversions between the system's error codes and EFI status values, at
// every place where the EFI layer answers the firmware or hears from it.
#pragma once

#include "core.h"
#include "efi/firmware.h"

namespace vesk {

// Bit 7 of the code's EFI status byte becomes the error bit, bits 0 to 6
// the status number; 0 stays EFI_SUCCESS.
efi::status efi_status_from_rc(int rc);

// A failing firmware status as an error code of the platform class: the
// status number and its error bit in the low byte, the identity of the
// converting source file above. EFI_SUCCESS gives 0.
[[nodiscard]] int rc_from_efi_status(efi::status s, errfile_id file);

}  // namespace vesk
