#include "crypto/hmac.h"

#include "core.h"
#include "crypto/bytes.h"

namespace vesk {
namespace {

// Starts the digest over the key in a zero-filled block, XOR-ed with the
// pad byte. The pad is a fixed block on the stack and holds key material,
// so it is wiped at once.
void hmac_start_pad(const digest_descriptor* digest, void* context, const void* key,
                    size_t key_length, u8 pad_byte) {
  u8 pad[digest_max_block_size];
  memset(pad, 0, digest->block_size);
  memcpy(pad, key, key_length);
  for (size_t i = 0; i < digest->block_size; ++i) pad[i] ^= pad_byte;
  digest->start(context);
  digest->feed(context, pad, digest->block_size);
  crypto_bytes::wipe(pad, sizeof pad);
}

}  // namespace

void hmac_shorten_key(const digest_descriptor* digest, void* key, size_t* key_length) {
  if (*key_length <= digest->block_size) return;
  digest_context context;
  digest->start(&context);
  digest->feed(&context, key, *key_length);
  digest->finish(&context, key);
  *key_length = digest->digest_size;
  crypto_bytes::wipe(&context, sizeof context);
}

void hmac_start(const digest_descriptor* digest, void* context, void* key, size_t* key_length) {
  hmac_shorten_key(digest, key, key_length);
  hmac_start_pad(digest, context, key, *key_length, 0x36);
}

void hmac_finish(const digest_descriptor* digest, void* context, void* key, size_t* key_length,
                 void* output) {
  hmac_shorten_key(digest, key, key_length);
  digest->finish(context, output);
  hmac_start_pad(digest, context, key, *key_length, 0x5c);
  digest->feed(context, output, digest->digest_size);
  digest->finish(context, output);
}

}  // namespace vesk
