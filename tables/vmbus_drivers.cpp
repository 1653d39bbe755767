// The VMBus drivers, in match order.
#include "drivers/bus/vmbus.h"

namespace vesk {

constinit table<vmbus_driver_desc> vmbus_driver_table = {};

}  // namespace vesk
