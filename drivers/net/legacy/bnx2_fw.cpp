// The NetXtreme II processor images. They are the adapter's firmware, not
// part of this program's sources: a build carries them only when the
// CMake cache value VESK_BNX2_FIRMWARE names a file that defines
// `bnx2_builtin_firmware` (a `bnx2_firmware` record with its tables, in
// namespace vesk). Without it the probe stops before loading anything.
#include "drivers/net/legacy/bnx2.h"

namespace vesk {

#ifdef VESK_BNX2_FIRMWARE_FILE
#include VESK_BNX2_FIRMWARE_FILE
constinit const bnx2_firmware* bnx2_firmware_in_use = &bnx2_builtin_firmware;
#else
constinit const bnx2_firmware* bnx2_firmware_in_use = nullptr;
#endif

}  // namespace vesk
