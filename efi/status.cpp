/*
 * Maps between the system's negative error codes and EFI status values through the code's low
 * byte.
 */
#include "efi/status.h"

namespace vesk {

efi::status efi_status_from_rc(int rc) {
  u32 x = static_cast<u32>(-static_cast<i64>(rc));
  // 0x8e becomes 0x800000000000000e: bit 7 moves to bit 63.
  return u64{x & 0x80} << 56 | (x & 0x7f);
}

int rc_from_efi_status(efi::status s, errfile_id file) {
  if (s == efi::success) return 0;
  u32 status_byte = static_cast<u32>((s >> 56 | s) & 0xff);
  u32 positive = (error_code_positive(errnum::platform, file) & ~0xffu) | status_byte;
  return -static_cast<int>(positive);
}

}  // namespace vesk
