// Access to the firmware's SMBIOS structure table: finding a structure by
// type and instance, and reading its formatted area and its strings. Every
// read stays inside the table the firmware reported.
#pragma once

#include "core.h"

namespace vesk {

// The 4-byte header that starts every structure.
struct smbios_header {
  u8 type;
  u8 length;  // of the formatted area, header included
  u16 handle;
};
static_assert(sizeof(smbios_header) == 4);

// One located structure.
struct smbios_struct_ref {
  smbios_header header;
  // From the start of the table.
  u64 offset;
  // From the end of the formatted area up to and including the first zero
  // byte of the terminating double zero.
  u64 strings_length;
};

// 0, the location error, or "No such file or directory".
[[nodiscard]] int smbtab_find_struct(u8 type, u32 instance, smbios_struct_ref* ref);
// Copies the smaller of `size` and the formatted length; always 0.
[[nodiscard]] int smbtab_read_struct(const smbios_struct_ref* ref, void* buffer, size_t size);
// Copies the smaller of `size` and the string's length (no terminator) and
// returns the string's length; "No such file or directory" for number 0
// or a number beyond the last string.
[[nodiscard]] int smbtab_read_string(const smbios_struct_ref* ref, u32 number, void* buffer, size_t size);
// major << 8 | minor, or the location error.
[[nodiscard]] int smbtab_version();

// Forgets the located table, so that the next access locates it afresh.
void smbtab_forget();

}  // namespace vesk
