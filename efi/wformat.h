// Formatting into 16-bit character strings, for the texts the firmware
// takes (watchdog data, HII strings, driver and controller names).
#pragma once

#include "core.h"

namespace vesk {

// As vsnprintf, into 16-bit units: stores each produced character while
// room remains, terminates at min(size - 1, length) when size is not 0,
// and returns the untruncated length in characters.
u64 efi_wvsnprintf(char16_t* buffer, u64 size, const char* format, va_list args);
u64 efi_wsnprintf(char16_t* buffer, u64 size, const char* format, ...);

}  // namespace vesk
