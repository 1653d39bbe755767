// ICMPv4: echo requests are answered, everything else is dropped.
#include "core.h"
#include "net/checksum.h"
#include "net/icmp.h"
#include "net/transport.h"

namespace vesk {

namespace {

enum : u8 { icmpv4_echo_reply = 0, icmpv4_echo_request = 8 };

// Enough for type, code and checksum; the echo functions test for their own 8 bytes.
constexpr size_t icmp_min_length = 4;

int icmpv4_receive(iochunk_handle chunk, network_device*, socket_address* source, socket_address*, u16) {
  size_t len = iochunk_len(chunk.get());
  // Summing a message with its checksum field in place gives 0 when it is intact. The length is
  // tested first, so a shorter message is never summed.
  if (len < icmp_min_length || transport_checksum(chunk->data, len) != 0)
    return error_code(errnum::einval, errfile_icmpv4);
  switch (chunk->data[0]) {
    case icmpv4_echo_request:
      return icmp_echo_request(&icmpv4_echo, chunk.take(), source);
    case icmpv4_echo_reply:
      return icmp_echo_reply(&icmpv4_echo, chunk.take());
    default:
      // Other types are dropped without an error.
      return 0;
  }
}

}  // namespace

constinit const transport_protocol icmpv4_transport = {
    .name = "ICMPv4",
    .receive = icmpv4_receive,
    .zero_csum = 0,
    .protocol = 1,
};

}  // namespace vesk
