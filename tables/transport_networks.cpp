// The IP layers that the transports send through, by address family.
#include "net/ipv4.h"
#include "net/transport.h"

namespace vesk {

constexpr const transport_network* transport_network_records[] = {
    &ipv4_network,
};

constinit table<const transport_network*> transport_networks = transport_network_records;

}  // namespace vesk
