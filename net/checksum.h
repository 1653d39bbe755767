// The Internet checksum (RFC 1071).
//
// Values are in memory order (little-endian loads, the host's order): the
// ones-complement sum does not depend on byte order, so a checksum computed
// over the bytes as they lie is stored into a header as it is, with the
// same order. A span whose checksum field is correct sums to 0.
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
inline u16 checksum_field_load(const void* at) { return load_le16(at); }
inline void checksum_field_store(void* at, u16 value) { store_le16(at, value); }

}  // namespace vesk
