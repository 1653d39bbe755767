// ICMP echo, shared by the ICMP versions.
#pragma once

#include "core.h"

namespace vesk {

struct socket_address;
struct transport_protocol;

struct echo_protocol {
  socket_family family;
  u8 request_type;
  u8 reply_type;
  const transport_protocol* tproto;
  // Non-zero when the transport checksum covers a pseudo-header.
  u32 pseudo_header;
};

extern const echo_protocol icmpv4_echo;

// Answers an echo request in place, back to its source. Consumes the
// buffer.
[[nodiscard]] int icmp_echo_request(const echo_protocol* echo, iochunk_handle chunk, socket_address* source);
// Takes an echo reply; the system sends no requests, so it is dropped.
[[nodiscard]] int icmp_echo_reply(const echo_protocol* echo, iochunk_handle chunk);

}  // namespace vesk
