// UUID text.
#pragma once

#include "core/types.h"

namespace vesk {

// The 16 bytes in their stored order as 8-4-4-4-12 lower-case digits. The
// text lives in one static buffer that the next call overwrites.
const char* uuid_text(const u8 bytes[16]);

}  // namespace vesk
