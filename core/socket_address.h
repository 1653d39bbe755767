// Socket addresses: a network address of some family with a port.
//
// Passed by pointer everywhere and copied into connections. The socket
// layer adds the text forms and the codecs of each family.
#pragma once

#include "core/byteorder.h"
#include "core/table.h"
#include "core/types.h"

namespace vesk {

// Address families; kept in a u16 field of socket_address.
enum class socket_family : u16 {
  // In a connection's local address: any family.
  any = 0,
  ipv4 = 1,
  ipv6 = 2,
};

// Socket kinds (the semantics of an opened socket).
enum class socket_kind : u32 {
  stream = 1,
  datagram = 2,
};

// Bits of socket_address::flags.
enum : u16 {
  // The local port must be privileged (1 to 1023).
  socket_flag_privileged_port = 0x400,
};

struct socket_address {
  socket_family family;
  u16 flags;
  // 0 = any, in a local address.
  be16 port;
  // The device index that routes a multicast destination.
  u16 scope;
  // An IPv4 address in its first 4 bytes and the rest zero; all zero =
  // any address, in a local address.
  u8 address[24];
};
static_assert(sizeof(socket_address) == 32 && offsetof(socket_address, port) == 4 &&
              offsetof(socket_address, address) == 8);

// The text forms of one address family (tables/sockaddr_codecs.cpp).
struct socket_address_codec {
  socket_family family;
  // In a static buffer that the next call overwrites.
  const char* (*to_text)(const socket_address* address);
  // Fills the address area (not the family); 0 or an error.
  int (*from_text)(const char* text, socket_address* address);
};
extern constinit table<socket_address_codec> socket_address_codecs;

// The address as text; none when no codec serves its family.
[[nodiscard]] const char* sockaddr_format(const socket_address* address);
// The first codec that accepts the text fills the address and its family.
[[nodiscard]] int sockaddr_parse(const char* text, socket_address* address);

}  // namespace vesk
