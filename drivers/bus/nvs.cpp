/*
 * Splits reads and writes of non-volatile storage into pieces that stay inside one device block,
 * then hands each to the device operation. Lengths count bytes while addresses count words, so
 * word_shift converts between them.
 */
#include "drivers/bus/nvs.h"

#include "core.h"
namespace vesk {
namespace {

// The bytes of the piece that starts at the address: the rest of the
// request, cut at the next block boundary.
size_t piece_length(const nvstore* nvs, u32 address, size_t len) {
  if (nvs->block_size == 0) return len;
  // With 32-word blocks, 2-byte words and address 30, two words remain, so the piece is at most 4
  // bytes.
  size_t room = size_t{nvs->block_size - (address & (nvs->block_size - 1))} << nvs->word_shift;
  return len < room ? len : room;
}

}  // namespace

int nvstore_read(nvstore* nvs, u32 address, void* data, size_t len) {
  u8* out = static_cast<u8*>(data);
  while (len) {
    size_t piece = piece_length(nvs, address, len);
    if (int rc = nvs->read(nvs, address, out, piece)) return rc;
    out += piece;
    address += static_cast<u32>(piece >> nvs->word_shift);
    len -= piece;
  }
  return 0;
}

int nvstore_write(nvstore* nvs, u32 address, const void* data, size_t len) {
  const u8* in = static_cast<const u8*>(data);
  while (len) {
    size_t piece = piece_length(nvs, address, len);
    if (int rc = nvs->write(nvs, address, in, piece)) return rc;
    void* back = malloc(piece);
    // The piece has already been written when this allocation fails.
    if (!back) return error_code(errnum::enomem, errfile_nvs);
    int rc = nvstore_read(nvs, address, back, piece);
    if (rc == 0 && memcmp(back, in, piece) != 0) rc = error_code(errnum::eio, errfile_nvs, 1);
    free(back);
    if (rc) return rc;
    in += piece;
    address += static_cast<u32>(piece >> nvs->word_shift);
    len -= piece;
  }
  return 0;
}

}  // namespace vesk
