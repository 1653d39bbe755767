// The platform seam answered through the firmware.
#pragma once

#include "efi/firmware.h"
#include "platform.h"  // the seam, in include/

namespace vesk {

extern const platform_ops efi_platform_ops;

// Ticks per second, 0 until first measured.
extern constinit u64 efi_tick_rate_cache;

// The root-bridge configuration address of a register of a function
// (bus:device.function as bus << 8 | device << 3 | function).
u64 efi_pci_config_address(u16 busdevfn, u32 reg);

// The noise source behind the seam's efinoise_* (efi/noise.cpp).
[[nodiscard]] int efi_noise_start();
void efi_noise_stop();
[[nodiscard]] int efi_noise_get_sample(u8* out);
[[nodiscard]] int efi_noise_poll_sample(u8* out);
// One timing sample: the low 16 bits of the time-stamp counter after a
// 1 microsecond timer wait, or a negative error code.
int efinoise_sample_tsc();

// The processor's time-stamp counter. The EFI layer reads it through this
// pointer so that host tests can stand a counter of their own in.
extern constinit u64 (*efi_read_tsc)();
u64 efi_cpu_read_tsc();

}  // namespace vesk
