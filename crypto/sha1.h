// SHA-1 (FIPS 180-4) behind `sha1_digest`.
#pragma once

#include "crypto/digest.h"

namespace vesk {

#pragma pack(push, 4)
struct sha1_context {
  u64 count;     // bytes fed so far
  u32 state[5];  // kept in big-endian byte order
  u8 block[64];
};
#pragma pack(pop)
static_assert(sizeof(sha1_context) == 92);

// One group of 20 rounds: the round function over b, c, d and its
// additive constant.
struct sha1_round {
  u32 (*function)(u32 b, u32 c, u32 d);
  u32 constant;
};

void sha1_start(void* context);
void sha1_feed(void* context, const void* data, size_t length);
void sha1_finish(void* context, void* output);
// Compresses the block buffer of the context.
void sha1_compress(void* context);

}  // namespace vesk
