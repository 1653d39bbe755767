// AES (FIPS-197) as a single-block cipher behind `aes_cipher`, and AES key
// unwrap (RFC 3394).
#pragma once

#include "crypto/cipher.h"

namespace vesk {

struct aes_context {
  u32 encrypt_keys[15 * 4];  // round keys, each four little-endian columns
  u32 decrypt_keys[15 * 4];  // for the equivalent inverse cipher
  u32 round_keys;            // 11, 13 or 15; 0 when no key is set
};
static_assert(sizeof(aes_context) == 484);

// Key length 16, 24 or 32; any other fails with the invalid-argument error
// and leaves the context without a key.
[[nodiscard]] int aes_set_key(void* context, const void* key, size_t key_length);
// One 16-byte block; the length is not looked at. Source and destination
// may be the same. A context without a key gives a zero block.
void aes_encrypt_block(void* context, const void* source, void* destination, size_t length);
void aes_decrypt_block(void* context, const void* source, void* destination, size_t length);

// Unwraps n 64-bit blocks from the n + 1 blocks of the source under a
// 16-byte key-encryption key: 0 when the integrity value checks, else -1
// (also when no context could be allocated), and the destination is then
// zeroed rather than left holding unverified data.
[[nodiscard]] int aes_key_unwrap(const void* kek, const void* source, void* destination, size_t n);

}  // namespace vesk
