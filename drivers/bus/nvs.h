// Non-volatile storage: the one record behind which an adapter's EEPROM,
// flash or Vital Product Data sits, and the block-bounded read and the
// verified write that every user of such storage goes through.
#pragma once

#include "core.h"

namespace vesk {

struct nvstore;

// The device operations: an access at a word address of a byte length,
// never crossing a block (nvstore_read and nvstore_write split it).
using nvstore_read_op = int (*)(nvstore* nvs, u32 address, void* data, size_t len);
using nvstore_write_op = int (*)(nvstore* nvs, u32 address, const void* data, size_t len);

struct nvstore {
  // A word is 1 << word_shift bytes; addresses count words.
  u32 word_shift;
  // Device size in words (the driver's; the accesses here do not use it).
  u32 size;
  // Accesses never cross a multiple of this many words; 0 for no blocks.
  // A power of two.
  u32 block_size;
  nvstore_read_op read;
  nvstore_write_op write;
};

[[nodiscard]] int nvstore_read(nvstore* nvs, u32 address, void* data, size_t len);
// Writes piece by piece and reads every piece back; "Input/output error"
// at the first piece that does not read back as written (the pieces
// before it stay written).
[[nodiscard]] int nvstore_write(nvstore* nvs, u32 address, const void* data, size_t len);

}  // namespace vesk
