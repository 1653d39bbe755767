// CRC-32 with the reflected polynomial 0xEDB88320.
#pragma once

#include "core/types.h"

namespace vesk {

// Bit by bit, with no inversion of its own: callers pass the start value
// and invert the result as their format needs (the usual CRC-32 starts
// from 0xffffffff and inverts the result).
u32 crc32_reflected(u32 start, const void* data, u64 length);

}  // namespace vesk
