#include "boot/bootflow_run.h"

namespace vesk {

// stand-in until the boot flow lands
int bootflow_run(network_device*) { return error_code(errnum::enotsup, errfile_main, 0x1f); }

}  // namespace vesk
