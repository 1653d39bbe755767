// The ways a network device can be configured, in the order they start.
#include "net/netdevice.h"
#include "net/protocols/dhcp_client.h"

namespace vesk {

constexpr config_method config_method_records[] = {
    {"dhcp", nullptr, dhcpc_start},
};

constinit table<config_method> config_methods = config_method_records;

}  // namespace vesk
