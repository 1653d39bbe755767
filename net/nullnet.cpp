// The operations of a device whose driver has gone: the device may still
// be referenced (by a route, a socket, a neighbour entry) after its
// driver's remove, and must then fail cleanly instead of calling freed
// driver code.
#include "core.h"
#include "net/netdevice.h"

namespace vesk {

namespace {

constexpr int no_device = error_code(errnum::enodev, errfile_nullnet);

int null_open(network_device*) { return no_device; }
void null_close(network_device*) {}
int null_transmit(network_device*, borrowed_chunk) { return no_device; }
void null_poll(network_device*) {}
void null_irq(network_device*, int) {}

}  // namespace

constinit const ndev_ops ndev_null_ops = {
    .open = null_open,
    .close = null_close,
    .transmit = null_transmit,
    .poll = null_poll,
    .irq = null_irq,
};

}  // namespace vesk
