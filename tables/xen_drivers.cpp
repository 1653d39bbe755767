// The Xen drivers: a Xen bus device is bound to the first whose device
// type is the device's.
#include "bus.h"
#include "nic.h"

namespace vesk {
namespace {

constexpr xenbus_driver_desc xenbus_driver_records[] = {
    {.name = "netfront", .type = "vif", .probe = netfront_probe, .remove = netfront_remove},
};

}  // namespace

constinit table<xenbus_driver_desc> xenbus_driver_table = xenbus_driver_records;

}  // namespace vesk
