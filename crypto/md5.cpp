/*
 * Hashes a message in 64-byte blocks down to 16 bytes. Start sets the four state words, feed hands
 * the compression function to the shared block buffering, and finish pads, appends the bit length
 * and writes the state out. The compression runs four table-driven groups of 16 steps and adds
 * their result to the previous state. The descriptor offers the same three calls through pointers,
 * and a context needs a new start before it can take another message.
 */
#include "crypto/md5.h"

#include "crypto/block_feed.h"
#include "crypto/bytes.h"

namespace vesk {
namespace {

using crypto_bytes::rotl32;

// Bitwise choice: where b is 1 the result is d ^ c ^ d = c, and where b is 0 it is d.
[[gnu::always_inline]] inline u32 md5_f(u32 b, u32 c, u32 d) { return d ^ (b & (c ^ d)); }
// The same choice with d selecting: 1 takes b, 0 takes c.
[[gnu::always_inline]] inline u32 md5_g(u32 b, u32 c, u32 d) { return c ^ (d & (b ^ c)); }
[[gnu::always_inline]] inline u32 md5_h(u32 b, u32 c, u32 d) { return b ^ c ^ d; }
[[gnu::always_inline]] inline u32 md5_i(u32 b, u32 c, u32 d) { return c ^ (b | ~d); }

// The multipliers are odd, so each group reads all 16 message words once. The second row starts
// with words 1, 6, 11 and 0.
constexpr md5_round md5_rounds[4] = {
    {md5_f, 1, 0},
    {md5_g, 5, 1},
    {md5_h, 3, 5},
    {md5_i, 7, 0},
};

// Indexed by the step number across all groups, 0 to 63, like the rotations below.
constexpr u32 md5_constants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// clang-format off
constexpr u8 md5_rotations[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};
// clang-format on

// One row of the round table. The row is a constant of the template, so
// its round function is called directly and inlined; the unrolled steps
// fold the table constants into immediates.
template <size_t Row>
[[gnu::always_inline]] inline void md5_group(u32& a, u32& b, u32& c, u32& d, const u32* m) {
  constexpr md5_round row = md5_rounds[Row];
#pragma clang loop unroll(full)
  for (size_t k = 0; k < 16; ++k) {
    size_t i = Row * 16 + k;
    u32 sum =
        a + row.function(b, c, d) + md5_constants[i] + m[(i * row.multiplier + row.offset) % 16];
    u32 result = b + rotl32(sum, md5_rotations[i]);
    // The words move along by one place, from a backwards so that none is overwritten before it is
    // read. As they are references, the next group carries on from the same variables.
    a = d;
    d = c;
    c = b;
    b = result;
  }
}

void md5_compress(md5_context* context, const u8* block) {
  u32 m[16];
  for (size_t i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  // Work on copies, since the old state is still needed for the additions at the end.
  u32 a = context->state[0], b = context->state[1], c = context->state[2], d = context->state[3];
  md5_group<0>(a, b, c, d, m);
  md5_group<1>(a, b, c, d, m);
  md5_group<2>(a, b, c, d, m);
  md5_group<3>(a, b, c, d, m);
  context->state[0] += a;
  context->state[1] += b;
  context->state[2] += c;
  context->state[3] += d;
}

}  // namespace

void md5_start(void* ctx) {
  auto* context = static_cast<md5_context*>(ctx);
  context->count = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void md5_feed(void* ctx, const void* data, size_t length) {
  crypto_detail::feed_blocks<md5_context, md5_compress>(static_cast<md5_context*>(ctx), data,
                                                        length);
}

void md5_finish(void* ctx, void* output) {
  auto* context = static_cast<md5_context*>(ctx);
  u8 bits[8];
  // Taken before padding so that only message bytes count: a 3-byte message stores 24. Feeding
  // these 8 bytes after the padding completes the last block.
  store_le64(bits, context->count * 8);
  crypto_detail::feed_padding<md5_context, md5_compress>(context);
  md5_feed(context, bits, sizeof bits);
  u8* out = static_cast<u8*>(output);
  for (size_t i = 0; i < 4; ++i) store_le32(out + 4 * i, context->state[i]);
}

constexpr digest_descriptor md5_digest = {
    .name = "md5",
    .context_size = sizeof(md5_context),
    .block_size = 64,
    .digest_size = 16,
    .start = md5_start,
    .feed = md5_feed,
    .finish = md5_finish,
};

}  // namespace vesk
