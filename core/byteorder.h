// Byte order: 16-, 32- and 64-bit values loaded from and stored to byte
// spans in big- or little-endian order, and value types for fields that a
// record keeps in network order.
//
// Wire fields and firmware tables are read and written through these,
// never by laying a struct over the bytes, so that neither alignment nor
// the host's byte order matters. Each compiles to one move, plus a byte
// swap for the order that is not the host's. They use __builtin_memcpy:
// the build's -fno-builtin turns a plain memcpy into a call of the byte
// loop.
#pragma once

#include "core/types.h"

namespace vesk {

namespace byteorder_detail {

constexpr bool host_little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
static_assert(host_little_endian || __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);

template <typename T>
inline T load_raw(const void* at) {
  T value;
  __builtin_memcpy(&value, at, sizeof(value));
  return value;
}

template <typename T>
inline void store_raw(void* at, T value) {
  __builtin_memcpy(at, &value, sizeof(value));
}

}  // namespace byteorder_detail

constexpr u16 byteswap16(u16 v) { return __builtin_bswap16(v); }
constexpr u32 byteswap32(u32 v) { return __builtin_bswap32(v); }
constexpr u64 byteswap64(u64 v) { return __builtin_bswap64(v); }

// A host value in big-endian (network) order and back; each is its own
// inverse.
constexpr u16 host_to_be16(u16 v) { return byteorder_detail::host_little_endian ? byteswap16(v) : v; }
constexpr u32 host_to_be32(u32 v) { return byteorder_detail::host_little_endian ? byteswap32(v) : v; }
constexpr u64 host_to_be64(u64 v) { return byteorder_detail::host_little_endian ? byteswap64(v) : v; }
// The same for little-endian order.
constexpr u16 host_to_le16(u16 v) { return byteorder_detail::host_little_endian ? v : byteswap16(v); }
constexpr u32 host_to_le32(u32 v) { return byteorder_detail::host_little_endian ? v : byteswap32(v); }
constexpr u64 host_to_le64(u64 v) { return byteorder_detail::host_little_endian ? v : byteswap64(v); }

inline u16 load_be16(const void* at) { return host_to_be16(byteorder_detail::load_raw<u16>(at)); }
inline u32 load_be32(const void* at) { return host_to_be32(byteorder_detail::load_raw<u32>(at)); }
inline u64 load_be64(const void* at) { return host_to_be64(byteorder_detail::load_raw<u64>(at)); }
inline u16 load_le16(const void* at) { return host_to_le16(byteorder_detail::load_raw<u16>(at)); }
inline u32 load_le32(const void* at) { return host_to_le32(byteorder_detail::load_raw<u32>(at)); }
inline u64 load_le64(const void* at) { return host_to_le64(byteorder_detail::load_raw<u64>(at)); }

inline void store_be16(void* at, u16 v) { byteorder_detail::store_raw(at, host_to_be16(v)); }
inline void store_be32(void* at, u32 v) { byteorder_detail::store_raw(at, host_to_be32(v)); }
inline void store_be64(void* at, u64 v) { byteorder_detail::store_raw(at, host_to_be64(v)); }
inline void store_le16(void* at, u16 v) { byteorder_detail::store_raw(at, host_to_le16(v)); }
inline void store_le32(void* at, u32 v) { byteorder_detail::store_raw(at, host_to_le32(v)); }
inline void store_le64(void* at, u64 v) { byteorder_detail::store_raw(at, host_to_le64(v)); }

// A value kept in network order, as a record holds a protocol number, a
// port or an IPv4 address: in memory its bytes are those of the wire. Made
// from a host value with from_host() and read with host(), so a value in
// one order cannot pass for the other; raw() is the memory image, for the
// firmware and C structures that hold the same bytes in a plain integer.
// A default-constructed one is uninitialised like the integer it replaces;
// be16{} is zero.
template <typename Raw, Raw (*Swap)(Raw)>
class net_order_value {
 public:
  constexpr net_order_value() = default;

  static constexpr net_order_value from_host(Raw host) { return net_order_value(Swap(host)); }
  static constexpr net_order_value from_raw(Raw raw) { return net_order_value(raw); }
  // The field as it lies in a byte span (any alignment).
  static net_order_value load(const void* at) {
    return net_order_value(byteorder_detail::load_raw<Raw>(at));
  }

  constexpr Raw host() const { return Swap(raw_); }
  constexpr Raw raw() const { return raw_; }
  void store(void* at) const { byteorder_detail::store_raw(at, raw_); }

  friend constexpr bool operator==(net_order_value, net_order_value) = default;

  // Bit operations do not depend on byte order, so masks combine as they
  // are kept.
  friend constexpr net_order_value operator&(net_order_value a, net_order_value b) {
    return net_order_value(static_cast<Raw>(a.raw_ & b.raw_));
  }
  friend constexpr net_order_value operator|(net_order_value a, net_order_value b) {
    return net_order_value(static_cast<Raw>(a.raw_ | b.raw_));
  }
  friend constexpr net_order_value operator^(net_order_value a, net_order_value b) {
    return net_order_value(static_cast<Raw>(a.raw_ ^ b.raw_));
  }
  friend constexpr net_order_value operator~(net_order_value a) {
    return net_order_value(static_cast<Raw>(~a.raw_));
  }

 private:
  constexpr explicit net_order_value(Raw raw) : raw_(raw) {}

  Raw raw_;
};

using be16 = net_order_value<u16, host_to_be16>;
using be32 = net_order_value<u32, host_to_be32>;

// Records and firmware structures hold these where the integer stood.
static_assert(sizeof(be16) == sizeof(u16) && alignof(be16) == alignof(u16));
static_assert(sizeof(be32) == sizeof(u32) && alignof(be32) == alignof(u32));
static_assert(__is_trivially_copyable(be16) && __is_trivially_copyable(be32));
static_assert(__is_trivial(be16) && __is_trivial(be32));
static_assert(be16::from_host(0x0800).host() == 0x0800);

}  // namespace vesk
