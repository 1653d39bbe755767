// ICMP echo: requests are answered in place.
#include "net/icmp.h"

#include "core.h"
#include "net/checksum.h"
#include "net/transport.h"

namespace vesk {

namespace {

enum : size_t { icmp_type = 0, icmp_checksum = 2, icmp_echo_length = 8 };

constexpr int too_short = error_code(errnum::einval, errfile_icmp);

}  // namespace

constinit const echo_protocol icmpv4_echo = {
    .family = socket_family::ipv4,
    .request_type = 8,
    .reply_type = 0,
    .tproto = &icmpv4_transport,
    .pseudo_header = 0,
};

int icmp_echo_request(const echo_protocol* echo, iochunk_handle chunk, socket_address* source) {
  size_t len = iochunk_len(chunk.get());
  if (len < icmp_echo_length) return too_short;
  u8* message = chunk->data;
  message[icmp_type] = echo->reply_type;
  checksum_field_store(message + icmp_checksum, 0);
  checksum_field_store(message + icmp_checksum, transport_checksum(message, len));
  // No source and no device: the route picks both for the reply.
  return transport_send(chunk.take(), echo->tproto, nullptr, source, nullptr, nullptr);
}

int icmp_echo_reply(const echo_protocol*, iochunk_handle chunk) {
  if (iochunk_len(chunk.get()) < icmp_echo_length) return too_short;
  return 0;
}

}  // namespace vesk
