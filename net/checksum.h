// The Internet checksum (RFC 1071).
//
// Values are in memory order: the ones-complement sum does not depend on
// byte order, so a checksum computed over the bytes as they lie is stored
// into a header as it is (with memcpy, as header fields need not be
// aligned). A span whose checksum field is correct sums to 0.
#pragma once

#include "core.h"

namespace vesk {

// Continues a checksum over more data; a final odd byte counts as a word
// whose second byte is zero.
u16 ip_checksum_continue(u16 partial, const void* data, size_t length);
inline u16 transport_checksum(const void* data, size_t length) {
  return ip_checksum_continue(0, data, length);
}

// A checksum field of a header, read and written in memory order.
inline u16 checksum_field_load(const void* at) {
  const u8* p = static_cast<const u8*>(at);
  return static_cast<u16>(p[0] | p[1] << 8);
}
inline void checksum_field_store(void* at, u16 value) {
  u8* p = static_cast<u8*>(at);
  p[0] = static_cast<u8>(value);
  p[1] = static_cast<u8>(value >> 8);
}

}  // namespace vesk
