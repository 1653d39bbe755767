// Wire byte order: protocol fields are read and written through these
// helpers on byte spans, never by laying a struct over received bytes, so
// that neither alignment nor host byte order matters.
#pragma once

#include "core.h"

namespace vesk {

inline u16 load_be16(const void* at) {
  const u8* p = static_cast<const u8*>(at);
  return static_cast<u16>(p[0] << 8 | p[1]);
}

inline u32 load_be32(const void* at) {
  const u8* p = static_cast<const u8*>(at);
  return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3];
}

inline void store_be16(void* at, u16 value) {
  u8* p = static_cast<u8*>(at);
  p[0] = static_cast<u8>(value >> 8);
  p[1] = static_cast<u8>(value);
}

inline void store_be32(void* at, u32 value) {
  u8* p = static_cast<u8*>(at);
  p[0] = static_cast<u8>(value >> 24);
  p[1] = static_cast<u8>(value >> 16);
  p[2] = static_cast<u8>(value >> 8);
  p[3] = static_cast<u8>(value);
}

// A 16-bit value as it sits in memory when its bytes are in network order
// (records keep protocol numbers and ports that way, as on the wire).
constexpr u16 net_order16(u16 host) { return static_cast<u16>(host << 8 | host >> 8); }
constexpr u16 host_order16(u16 net) { return net_order16(net); }

// The same for a 32-bit value such as an IPv4 address held in a u32.
constexpr u32 net_order32(u32 host) {
  return (host & 0xff) << 24 | (host & 0xff00) << 8 | (host >> 8 & 0xff00) | host >> 24;
}
constexpr u32 host_order32(u32 net) { return net_order32(net); }

// A protocol number in network order, read from or written to the wire.
inline u16 load_net16(const void* at) { return net_order16(load_be16(at)); }
inline void store_net16(void* at, u16 net) { store_be16(at, host_order16(net)); }

}  // namespace vesk
