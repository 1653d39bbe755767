// MD5 (RFC 1321) behind `md5_digest`.
#pragma once

#include "crypto/digest.h"

namespace vesk {

struct md5_context {
  u64 count;     // bytes fed so far
  u32 state[4];  // host order
  u8 block[64];
};
static_assert(sizeof(md5_context) == 88);

// One group of 16 steps: the round function over the working words b, c,
// d, and the message word of step i, (i * multiplier + offset) mod 16.
struct md5_round {
  u32 (*function)(u32 b, u32 c, u32 d);
  u8 multiplier;
  u8 offset;
};

void md5_start(void* context);
void md5_feed(void* context, const void* data, size_t length);
void md5_finish(void* context, void* output);

}  // namespace vesk
