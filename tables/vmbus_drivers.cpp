// The VMBus drivers, in match order.
#include "bus.h"
#include "nic.h"

namespace vesk {

namespace {
constinit vmbus_driver_desc drivers[] = {
    {.name = "netvsc",
     .type = {0x63, 0x51, 0x61, 0xf8, 0x3e, 0xdf, 0xc5, 0x46, 0x91, 0x3f, 0xf2, 0xd2, 0xf9, 0x65, 0xed, 0x0e},
     .probe = netvsc_probe,
     .remove = netvsc_remove},
};
}  // namespace

constinit table<vmbus_driver_desc> vmbus_driver_table = drivers;

}  // namespace vesk
