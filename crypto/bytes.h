// Small helpers of the cryptographic code: rotations and the wiping of
// secrets. Its loads and stores are core's (core/byteorder.h).
#pragma once

#include "core.h"

namespace vesk::crypto_bytes {

constexpr u32 rotl32(u32 v, u32 n) { return v << (n & 31) | v >> ((32 - n) & 31); }
constexpr u32 rotr32(u32 v, u32 n) { return v >> (n & 31) | v << ((32 - n) & 31); }

// Zeroes memory that held secrets. The barrier tells the compiler that the
// zeroes are read, so the store is not dropped as dead before a release.
inline void wipe(void* p, size_t len) {
  memset(p, 0, len);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace vesk::crypto_bytes
