// Fixed-width types and compiler attributes shared by every file.
//
// The product is built for two ABIs: the EFI target (LLP64, long is 32 bits)
// and the Linux host of the tests (LP64). Nothing here or elsewhere uses
// `long`; sizes are spelled with the fixed-width names below.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Every function the firmware calls, or that we call in the firmware, uses
// the Microsoft x64 calling convention. On the EFI target that is already
// the default; on the host it makes the fake firmware speak the same ABI.
#define EFIAPI __attribute__((ms_abi))

namespace vesk {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i8 = int8_t;
using i16 = int16_t;
using i32 = int32_t;
using i64 = int64_t;
using uptr = uintptr_t;
using iptr = intptr_t;

static_assert(sizeof(void*) == 8, "x86-64 only");
static_assert(sizeof(u64) == 8 && sizeof(size_t) == 8);

// Element count of a fixed array.
template <typename T, size_t N>
constexpr size_t array_size(const T (&)[N]) {
  return N;
}

// The enclosing object of an embedded member, from the member's offset.
template <typename Owner>
inline Owner* owner_at(void* member, size_t offset) {
  return reinterpret_cast<Owner*>(reinterpret_cast<u8*>(member) - offset);
}

}  // namespace vesk
