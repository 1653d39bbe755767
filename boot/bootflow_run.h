// The main boot flow on one network device, as the provided load-file
// protocol runs it.
#pragma once

#include "core.h"

namespace vesk {

struct network_device;

// Configures the device and boots what it is offered; 0 when an image was
// booted and returned success.
// stand-in until the boot flow lands
[[nodiscard]] int bootflow_run(network_device* dev);

}  // namespace vesk
