// The ARC4 stream cipher behind `arc4_cipher`, with a one-shot form that
// discards the first key-stream bytes.
#pragma once

#include "crypto/cipher.h"

namespace vesk {

struct arc4_context {
  u32 i;
  u32 j;
  u8 state[256];
};
static_assert(sizeof(arc4_context) == 264);

// The standard key schedule. An empty key has no schedule and fails with
// the invalid-argument error, leaving the context untouched.
[[nodiscard]] int arc4_set_key(void* context, const void* key, size_t key_length);
// Advances the generator once per byte and, only when both a source and a
// destination are given, writes source XOR key stream; with either missing
// it only advances. Encryption and decryption are the same.
void arc4_crypt(void* context, const void* source, void* destination, size_t length);
// Sets the key in a context of its own, advances past `discard` key-stream
// bytes, then encrypts (or decrypts) the data. An empty key leaves the
// destination untouched.
void arc4_skip_crypt(const void* key, size_t key_length, size_t discard, const void* source,
                     void* destination, size_t length);

}  // namespace vesk
