// Byte-order loads and stores for the cryptographic code.
//
// The compiler turns each of these into one move (and a byte swap where
// needed); they keep the inner loops free of calls and of unaligned or
// type-punned pointer reads.
#pragma once

#include "core.h"

namespace vesk::crypto_bytes {

inline u32 load_le32(const u8* p) {
  u32 v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
inline u32 load_be32(const u8* p) { return __builtin_bswap32(load_le32(p)); }
inline void store_le32(u8* p, u32 v) { __builtin_memcpy(p, &v, 4); }
inline void store_be32(u8* p, u32 v) { store_le32(p, __builtin_bswap32(v)); }
inline void store_le64(u8* p, u64 v) { __builtin_memcpy(p, &v, 8); }
inline void store_be64(u8* p, u64 v) { store_le64(p, __builtin_bswap64(v)); }

constexpr u32 rotl32(u32 v, u32 n) { return v << (n & 31) | v >> ((32 - n) & 31); }
constexpr u32 rotr32(u32 v, u32 n) { return v >> (n & 31) | v << ((32 - n) & 31); }

// Zeroes memory that held secrets. The barrier tells the compiler that the
// zeroes are read, so the store is not dropped as dead before a release.
inline void wipe(void* p, size_t len) {
  memset(p, 0, len);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace vesk::crypto_bytes
