// The buffering that the 64-byte-block digests share: bytes collect in the
// context's block buffer at position (count mod 64); a completed block is
// compressed. Whole blocks of the input are compressed straight from the
// caller's data, which gives the same result as collecting them first.
#pragma once

#include "core.h"

namespace vesk::crypto_detail {

constexpr size_t digest_block = 64;

template <typename Context, void (*Compress)(Context* context, const u8* block)>
inline void feed_blocks(Context* context, const void* data, size_t length) {
  const u8* p = static_cast<const u8*>(data);
  size_t used = static_cast<size_t>(context->count % digest_block);
  context->count += length;
  if (used) {
    size_t take = digest_block - used;
    if (take > length) take = length;
    memcpy(context->block + used, p, take);
    p += take;
    length -= take;
    if (used + take < digest_block) return;
    Compress(context, context->block);
  }
  for (; length >= digest_block; p += digest_block, length -= digest_block) Compress(context, p);
  if (length) memcpy(context->block, p, length);
}

// Feeds the padding: one 0x80 byte, then zeros until the count is 56 modulo
// 64, so that the 8-byte bit length completes the block.
template <typename Context, void (*Compress)(Context* context, const u8* block)>
inline void feed_padding(Context* context) {
  static constexpr u8 pad[digest_block] = {0x80};
  size_t used = static_cast<size_t>(context->count % digest_block);
  size_t length = used < 56 ? 56 - used : 56 + digest_block - used;
  feed_blocks<Context, Compress>(context, pad, length);
}

}  // namespace vesk::crypto_detail
