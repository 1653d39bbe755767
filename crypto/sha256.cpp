/*
 * Hashes a message in 64-byte blocks, keeping eight state words in big-endian byte order between
 * calls. Every start goes through the family start, which records how many state bytes finish will
 * hand out, so a shorter digest differs only in its initial state and that size. Feed and finish
 * both reach the compression through the shared block helpers. The compression swaps the words to
 * host order, runs 64 rounds and adds the result to the previous state.
 */
#include "crypto/sha256.h"

#include "crypto/block_feed.h"
#include "crypto/bytes.h"

namespace vesk {
namespace {

using crypto_bytes::rotr32;

constexpr u32 sha256_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The SHA-256 initial hash value, in the big-endian byte order of the state.
constexpr u8 sha256_initial[32] = {
    0x6a, 0x09, 0xe6, 0x67, 0xbb, 0x67, 0xae, 0x85, 0x3c, 0x6e, 0xf3, 0x72, 0xa5, 0x4f, 0xf5, 0x3a,
    0x51, 0x0e, 0x52, 0x7f, 0x9b, 0x05, 0x68, 0x8c, 0x1f, 0x83, 0xd9, 0xab, 0x5b, 0xe0, 0xcd, 0x19,
};

void sha256_compress_block(sha256_context* context, const u8* block) {
  u32 w[64];
  for (size_t i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
#pragma clang loop unroll(full)
  // Expands 16 message words to 64 in ascending order: w[16] comes from w[0], w[1], w[9] and
  // w[14].
  for (size_t i = 16; i < 64; ++i) {
    // The last term is a shift, not a rotation, so its low bits drop out.
    u32 s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
    u32 s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  u32 h[8];
  for (size_t i = 0; i < 8; ++i) h[i] = __builtin_bswap32(context->state[i]);
  // The eighth word is named hh because h is the array holding the incoming state for the final
  // additions.
  u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
#pragma clang loop unroll(full)
  for (size_t i = 0; i < 64; ++i) {
    // The term over e, f and g is a bitwise choice: e takes f where it is 1 and g where it is 0.
    u32 t1 = hh + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + (g ^ (e & (f ^ g))) +
             sha256_constants[i] + w[i];
    // The term over a, b and c is their bitwise majority.
    u32 t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) | (c & (a | b)));
    // Shifts from the last word backwards, so each assignment reads an old value; e must take d
    // before d is replaced.
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
  for (size_t i = 0; i < 8; ++i) context->state[i] = __builtin_bswap32(h[i]);
}

}  // namespace

void sha256_compress(void* ctx) {
  auto* context = static_cast<sha256_context*>(ctx);
  sha256_compress_block(context, context->block);
}

// The size does not affect the compression. It must be at most 32, the size of the state that
// finish copies from.
void sha256_family_start(void* ctx, const void* initial_state, size_t digest_size) {
  auto* context = static_cast<sha256_context*>(ctx);
  context->count = 0;
  context->digest_size = digest_size;
  memcpy(context->state, initial_state, sizeof context->state);
}

void sha256_start(void* ctx) { sha256_family_start(ctx, sha256_initial, 32); }

void sha256_feed(void* ctx, const void* data, size_t length) {
  crypto_detail::feed_blocks<sha256_context, sha256_compress_block>(
      static_cast<sha256_context*>(ctx), data, length);
}

void sha256_finish(void* ctx, void* output) {
  auto* context = static_cast<sha256_context*>(ctx);
  u8 bits[8];
  // Taken before padding, so the length covers the message only.
  store_be64(bits, context->count * 8);
  crypto_detail::feed_padding<sha256_context, sha256_compress_block>(context);
  sha256_feed(context, bits, sizeof bits);
  // A recorded size of 28 would hand out the first seven words.
  memcpy(output, context->state, static_cast<size_t>(context->digest_size));
}

constexpr digest_descriptor sha256_digest = {
    .name = "sha256",
    .context_size = sizeof(sha256_context),
    .block_size = 64,
    .digest_size = 32,
    .start = sha256_start,
    .feed = sha256_feed,
    .finish = sha256_finish,
};

}  // namespace vesk
