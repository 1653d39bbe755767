// The routing families whose routes `route` prints, in this order.
#include "boot/ifctl.h"
#include "net/ipv4.h"

namespace vesk {

constexpr route_family route_family_records[] = {
    {"IPv4", ipv4_route_print},
};

constinit table<route_family> route_families = route_family_records;

}  // namespace vesk
