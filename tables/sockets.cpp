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
    {socket_kind::datagram, socket_family::ipv6, udp_socket_open},
    {socket_kind::datagram, socket_family::ipv4, udp_socket_open},
    {socket_kind::stream, socket_family::ipv6, tcp_socket_open},
    {socket_kind::stream, socket_family::ipv4, tcp_socket_open},
};

constinit table<socket_factory> socket_factories = socket_factory_records;

}  // namespace vesk
