// The ways a network device can be configured, in the order they start.
#include "core/errfile.h"
#include "core/errors.h"
#include "net/netdevice.h"

namespace vesk {

// Configures the device by DHCP.
// stand-in until the DHCP client lands
static int dhcp_start(iface*, network_device*) { return error_code(errnum::enotsup, errfile_dhcp); }

constexpr config_method config_method_records[] = {
    {"dhcp", nullptr, dhcp_start},
};

constinit table<config_method> config_methods = config_method_records;

}  // namespace vesk
