/*
 * Builds a 256-byte permutation from the key, then steps through it to make a key stream that is
 * XOR-ed onto the data. arc4_set_key must run before arc4_crypt, which saves its indices in the
 * context so that successive calls continue one stream. arc4_skip_crypt chains the two on a stack
 * context.
 */
#include "crypto/arc4.h"

#include "core.h"
#include "crypto/bytes.h"

namespace vesk {

int arc4_set_key(void* ctx, const void* key, size_t key_length) {
  if (key_length == 0) return error_code(errnum::einval, errfile_cipher, 2);
  auto* context = static_cast<arc4_context*>(ctx);
  const u8* k = static_cast<const u8*>(key);
  u8* s = context->state;
  for (u32 i = 0; i < 256; ++i) s[i] = static_cast<u8>(i);
  u8 j = 0;
  size_t position = 0;
  for (u32 i = 0; i < 256; ++i) {
    // The u8 cast keeps j modulo 256, and position wraps so that a short key repeats: with 5 key
    // bytes, i = 5 reads k[0] again.
    j = static_cast<u8>(j + s[i] + k[position]);
    if (++position == key_length) position = 0;
    u8 t = s[i];
    s[i] = s[j];
    s[j] = t;
  }
  context->i = 0;
  context->j = 0;
  return 0;
}

void arc4_crypt(void* ctx, const void* source, void* destination, size_t length) {
  auto* context = static_cast<arc4_context*>(ctx);
  const u8* in = static_cast<const u8*>(source);
  u8* out = static_cast<u8*>(destination);
  u8* s = context->state;
  u8 i = static_cast<u8>(context->i), j = static_cast<u8>(context->j);
  bool write = in && out;
  for (size_t n = 0; n < length; ++n) {
    i = static_cast<u8>(i + 1);
    u8 si = s[i];
    j = static_cast<u8>(j + si);
    u8 sj = s[j];
    s[i] = sj;
    s[j] = si;
    // The index sum wraps modulo 256: 200 + 100 selects s[44]. The input byte is read before the
    // output byte is written, so both may be the same buffer.
    if (write) out[n] = in[n] ^ s[static_cast<u8>(si + sj)];
  }
  context->i = i;
  context->j = j;
}

void arc4_skip_crypt(const void* key, size_t key_length, size_t discard, const void* source,
                     void* destination, size_t length) {
  arc4_context context;
  if (arc4_set_key(&context, key, key_length) == 0) {
    arc4_crypt(&context, nullptr, nullptr, discard);
    arc4_crypt(&context, source, destination, length);
  }
  crypto_bytes::wipe(&context, sizeof context);
}

namespace {
// ARC4 takes no IV, but the descriptor's slot stays callable.
void arc4_set_iv(void*, const void*) {}
}  // namespace

constexpr cipher_descriptor arc4_cipher = {
    .name = "ARC4",
    .context_size = sizeof(arc4_context),
    .block_size = 1,
    .set_key = arc4_set_key,
    .set_iv = arc4_set_iv,
    .encrypt = arc4_crypt,
    .decrypt = arc4_crypt,
};

}  // namespace vesk
