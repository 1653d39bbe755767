/*
 * Hashes a message in 64-byte blocks down to 20 bytes, with start, feed and finish sharing one
 * context. The state rests in big-endian byte order, so the compression swaps it to host order for
 * its additions and swaps it back, while finish can copy it out as it stands. Buffering and
 * padding come from the shared block helpers, which receive the compression as a template
 * argument.
 */
#include "crypto/sha1.h"

#include "crypto/block_feed.h"
#include "crypto/bytes.h"

namespace vesk {
namespace {

using crypto_bytes::rotl32;

// Bitwise choice: b selects c where it is 1 and d where it is 0.
[[gnu::always_inline]] inline u32 sha1_ch(u32 b, u32 c, u32 d) { return d ^ (b & (c ^ d)); }
[[gnu::always_inline]] inline u32 sha1_parity(u32 b, u32 c, u32 d) { return b ^ c ^ d; }
// Bitwise majority: for b = 1, c = 0, d = 1 the second term gives 1.
[[gnu::always_inline]] inline u32 sha1_maj(u32 b, u32 c, u32 d) { return (b & c) | (d & (b | c)); }

constexpr sha1_round sha1_rounds[4] = {
    {sha1_ch, 0x5A827999},
    {sha1_parity, 0x6ED9EBA1},
    {sha1_maj, 0x8F1BBCDC},
    {sha1_parity, 0xCA62C1D6},
};

// One row of the round table, unrolled with the row's function inlined.
template <size_t Row>
[[gnu::always_inline]] inline void sha1_group(u32& a, u32& b, u32& c, u32& d, u32& e,
                                              const u32* w) {
  constexpr sha1_round row = sha1_rounds[Row];
#pragma clang loop unroll(full)
  for (size_t k = 0; k < 20; ++k) {
    // Computed before the shift below, because it needs the old values of all five words.
    u32 t = rotl32(a, 5) + row.function(b, c, d) + e + row.constant + w[Row * 20 + k];
    e = d;
    d = c;
    c = rotl32(b, 30);
    b = a;
    a = t;
  }
}

void sha1_compress_block(sha1_context* context, const u8* block) {
  u32 w[80];
  for (size_t i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
#pragma clang loop unroll(full)
  // Expands 16 message words to 80: w[16] comes from w[13], w[8], w[2] and w[0]. It must run in
  // ascending order, as later words use earlier results.
  for (size_t i = 16; i < 80; ++i) w[i] = rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  u32 h[5];
  // h keeps the incoming state in host order until the final additions.
  for (size_t i = 0; i < 5; ++i) h[i] = __builtin_bswap32(context->state[i]);
  u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  sha1_group<0>(a, b, c, d, e, w);
  sha1_group<1>(a, b, c, d, e, w);
  sha1_group<2>(a, b, c, d, e, w);
  sha1_group<3>(a, b, c, d, e, w);
  context->state[0] = __builtin_bswap32(h[0] + a);
  context->state[1] = __builtin_bswap32(h[1] + b);
  context->state[2] = __builtin_bswap32(h[2] + c);
  context->state[3] = __builtin_bswap32(h[3] + d);
  context->state[4] = __builtin_bswap32(h[4] + e);
}

}  // namespace

// The caller must have filled the block buffer; the byte count is left alone.
void sha1_compress(void* ctx) {
  auto* context = static_cast<sha1_context*>(ctx);
  sha1_compress_block(context, context->block);
}

void sha1_start(void* ctx) {
  static constexpr u32 initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  auto* context = static_cast<sha1_context*>(ctx);
  context->count = 0;
  for (size_t i = 0; i < 5; ++i) context->state[i] = __builtin_bswap32(initial[i]);
}

void sha1_feed(void* ctx, const void* data, size_t length) {
  crypto_detail::feed_blocks<sha1_context, sha1_compress_block>(static_cast<sha1_context*>(ctx),
                                                                data, length);
}

void sha1_finish(void* ctx, void* output) {
  auto* context = static_cast<sha1_context*>(ctx);
  u8 bits[8];
  // Saved before padding so that the length covers the message only; 3 bytes give 24 bits.
  store_be64(bits, context->count * 8);
  crypto_detail::feed_padding<sha1_context, sha1_compress_block>(context);
  sha1_feed(context, bits, sizeof bits);
  memcpy(output, context->state, sizeof context->state);
}

constexpr digest_descriptor sha1_digest = {
    .name = "sha1",
    .context_size = sizeof(sha1_context),
    .block_size = 64,
    .digest_size = 20,
    .start = sha1_start,
    .feed = sha1_feed,
    .finish = sha1_finish,
};

}  // namespace vesk
