// AES key unwrap (RFC 3394) with a 16-byte key-encryption key.
#include "core.h"
#include "crypto/aes.h"
#include "crypto/bytes.h"

namespace vesk {

int aes_key_unwrap(const void* kek, const void* source, void* destination, size_t n) {
  // The context is large for a firmware stack and holds the expanded key:
  // it lives on the heap and is wiped before it goes back.
  const u8* in = static_cast<const u8*>(source);
  u8* r = static_cast<u8*>(destination);
  auto* context = static_cast<aes_context*>(malloc(sizeof(aes_context)));
  if (!context) {
    memset(r, 0, 8 * n);
    return -1;
  }
  (void)aes_set_key(context, kek, 16);  // a 16-byte key cannot be refused
  u8 block[16];
  memcpy(block, in, 8);  // A
  memmove(r, in + 8, 8 * n);
  for (u64 j = 6; j-- > 0;) {
    for (size_t i = n; i >= 1; --i) {
      u64 t = n * j + i;
      for (size_t k = 0; k < 8; ++k) block[7 - k] ^= static_cast<u8>(t >> (8 * k));
      memcpy(block + 8, r + 8 * (i - 1), 8);
      aes_decrypt_block(context, block, block, 16);
      memcpy(r + 8 * (i - 1), block + 8, 8);
    }
  }
  crypto_bytes::wipe(context, sizeof *context);
  free(context);

  static constexpr u8 integrity[8] = {0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6};
  bool intact = memcmp(block, integrity, 8) == 0;
  crypto_bytes::wipe(block, sizeof block);
  if (!intact) {
    crypto_bytes::wipe(r, 8 * n);
    return -1;
  }
  return 0;
}

}  // namespace vesk
