// The protocols carried in IP datagrams, in demultiplexing order.
#include "net/tcp.h"
#include "net/transport.h"

namespace vesk {

constexpr const transport_protocol* transport_protocol_records[] = {
    &udp_transport,
    &icmpv4_transport,
    &tcp_transport,
};

constinit table<const transport_protocol*> transport_protocols = transport_protocol_records;

}  // namespace vesk
