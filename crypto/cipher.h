// The uniform record behind the symmetric ciphers. A context is a plain
// byte area of `context_size` bytes that the caller owns.
#pragma once

#include "core.h"

namespace vesk {

struct cipher_descriptor {
  const char* name;
  size_t context_size;
  size_t block_size;
  int (*set_key)(void* context, const void* key, size_t key_length);
  void (*set_iv)(void* context, const void* iv);
  void (*encrypt)(void* context, const void* source, void* destination, size_t length);
  void (*decrypt)(void* context, const void* source, void* destination, size_t length);
};

extern const cipher_descriptor aes_cipher;
extern const cipher_descriptor arc4_cipher;

}  // namespace vesk
