// SHA-256 (FIPS 180-4) behind `sha256_digest`, with a start that takes the
// initial state and digest size so that truncated family members can share
// the compression.
#pragma once

#include "crypto/digest.h"

namespace vesk {

struct sha256_context {
  u64 count;        // bytes fed so far
  u64 digest_size;  // bytes of the state handed out by finish
  u32 state[8];     // kept in big-endian byte order
  u8 block[64];
};
static_assert(sizeof(sha256_context) == 112);

void sha256_start(void* context);
void sha256_feed(void* context, const void* data, size_t length);
void sha256_finish(void* context, void* output);
// Starts from a 32-byte big-endian initial state; finish hands out the
// first `digest_size` bytes of the state.
void sha256_family_start(void* context, const void* initial_state, size_t digest_size);
// Compresses the block buffer of the context.
void sha256_compress(void* context);

}  // namespace vesk
