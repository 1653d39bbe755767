// CRC-32.
#include "core/crc32.h"

namespace vesk {

// Folds bytes into a running remainder, so one call's result can start the next piece.
u32 crc32_reflected(u32 start, const void* data, u64 length) {
  const u8* bytes = static_cast<const u8*>(data);
  u32 crc = start;
  for (u64 i = 0; i < length; i++) {
    crc ^= bytes[i];
    // One step turns 2 into 1, but 1 into 0xedb88320.
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (crc & 1 ? 0xedb88320u : 0);
  }
  return crc;
}

}  // namespace vesk
