// The socket kinds: the first record of the asked semantics and the peer
// address's family opens the socket.
#include "core/errfile.h"
#include "core/errors.h"
#include "core/open.h"
#include "core/socket_address.h"
#include "net/tcp.h"
#include "net/udp.h"

namespace vesk {

constexpr socket_factory socket_factory_records[] = {
    {socket_datagram, socket_family_ipv6, udp_socket_open},
    {socket_datagram, socket_family_ipv4, udp_socket_open},
    {socket_stream, socket_family_ipv6, tcp_socket_open},
    {socket_stream, socket_family_ipv4, tcp_socket_open},
};

constinit table<socket_factory> socket_factories = socket_factory_records;

}  // namespace vesk
