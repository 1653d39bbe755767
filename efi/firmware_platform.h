// The platform seam answered through the firmware.
#pragma once

#include "platform.h"  // the seam, in include/

namespace vesk {

extern const platform_ops efi_platform_ops;

}  // namespace vesk
