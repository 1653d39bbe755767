// The uniform record behind every hash function, so that HMAC, the key
// derivations, the random bit generator and the protocols can take the
// algorithm as a parameter.
//
// A context is a plain byte area of `context_size` bytes that the caller
// owns, usually on its stack; declare it as a `digest_context` (or with
// 8-byte alignment) since every context starts with a u64 byte count.
#pragma once

#include "core.h"

namespace vesk {

struct digest_descriptor {
  const char* name;
  size_t context_size;
  size_t block_size;
  size_t digest_size;
  void (*start)(void* context);
  void (*feed)(void* context, const void* data, size_t length);
  void (*finish)(void* context, void* output);
};

// Upper bounds over every digest of the system, for fixed-size buffers.
constexpr size_t digest_max_context_size = 112;
constexpr size_t digest_max_block_size = 64;
constexpr size_t digest_max_size = 32;

// Room for the context of any digest.
struct alignas(8) digest_context {
  u8 bytes[digest_max_context_size];
};

extern const digest_descriptor md5_digest;
extern const digest_descriptor sha1_digest;
extern const digest_descriptor sha256_digest;

}  // namespace vesk
