// The protocols carried in IP datagrams, in demultiplexing order.
#include "core/errfile.h"
#include "core/errors.h"
#include "net/transport.h"

namespace vesk {

// stand-in until TCP lands
static int tcp_receive(iochunk_handle, network_device*, socket_address*, socket_address*, u16) {
  return error_code(errnum::eprotonosupport, errfile_tcpip);
}
// stand-in until TCP lands
static constexpr transport_protocol tcp_transport = {
    .name = "TCP",
    .receive = tcp_receive,
    .zero_csum = 0,
    .protocol = 6,
};

constexpr const transport_protocol* transport_protocol_records[] = {
    &udp_transport,
    &icmpv4_transport,
    &tcp_transport,
};

constinit table<const transport_protocol*> transport_protocols = transport_protocol_records;

}  // namespace vesk
