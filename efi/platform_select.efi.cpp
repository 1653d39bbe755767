// In the image, the platform is the firmware.
#include "efi/firmware_platform.h"

namespace vesk {
constinit const platform_ops* platform = &efi_platform_ops;
}
