/*
 * Fills the caller's output from HMAC-SHA1 in 20-byte blocks. Both derivations fold the key once
 * into a pair of padded SHA-1 contexts and then work on copies of them, so the key is not hashed
 * again for each block or iteration. The prepared pair stays unchanged after set-up, which is what
 * makes the copies reusable. Key-dependent scratch is wiped once the output is full.
 */
#include "crypto/kdf.h"

#include "core.h"
#include "crypto/bytes.h"
#include "crypto/sha1.h"

namespace vesk {
namespace {

constexpr size_t sha1_size = 20;
constexpr size_t sha1_block = 64;

// HMAC-SHA1 with the key already folded into the two padded contexts, so
// that each use costs the message and one outer block and nothing on the
// stack depends on the lengths the caller passes.
struct prepared_hmac {
  sha1_context inner;
  sha1_context outer;
};

// A key of up to 64 bytes is padded with zeros; a longer one is replaced by its 20-byte digest,
// padded likewise.
void prepare_hmac(prepared_hmac* hmac, const void* key, size_t key_length) {
  u8 pad[sha1_block] = {};
  if (key_length > sha1_block) {
    sha1_start(&hmac->inner);
    sha1_feed(&hmac->inner, key, key_length);
    sha1_finish(&hmac->inner, pad);
  } else {
    memcpy(pad, key, key_length);
  }
  for (u8& b : pad) b ^= 0x36;
  sha1_start(&hmac->inner);
  sha1_feed(&hmac->inner, pad, sizeof pad);
  // The pad already holds key ^ 0x36, so this cancels the inner mask and leaves key ^ 0x5c.
  for (u8& b : pad) b ^= 0x36 ^ 0x5c;
  sha1_start(&hmac->outer);
  sha1_feed(&hmac->outer, pad, sizeof pad);
  crypto_bytes::wipe(pad, sizeof pad);
}

// Finishes an inner context that holds the message into the HMAC value.
void finish_hmac(const prepared_hmac* hmac, sha1_context* inner, u8 output[sha1_size]) {
  // The output first holds the inner digest, which becomes the message of the outer hash.
  sha1_finish(inner, output);
  *inner = hmac->outer;
  sha1_feed(inner, output, sha1_size);
  sha1_finish(inner, output);
}

}  // namespace

void kdf_sha1_prf(const void* key, size_t key_length, const char* label, const void* data,
                  size_t data_length, void* output, size_t output_length) {
  prepared_hmac hmac;
  prepare_hmac(&hmac, key, key_length);
  size_t label_length = strlen(label) + 1;  // the terminating zero is part of the message
  u8* out = static_cast<u8*>(output);
  u8 block[sha1_size];
  sha1_context work;
  for (u32 counter = 0; output_length; ++counter) {
    u8 counter_byte = static_cast<u8>(counter);
    work = hmac.inner;
    sha1_feed(&work, label, label_length);
    sha1_feed(&work, data, data_length);
    sha1_feed(&work, &counter_byte, 1);
    finish_hmac(&hmac, &work, block);
    // A 48-byte request uses counters 0, 1 and 2, the last giving 8 bytes.
    size_t take = output_length < sha1_size ? output_length : sha1_size;
    memcpy(out, block, take);
    out += take;
    output_length -= take;
  }
  crypto_bytes::wipe(block, sizeof block);
  crypto_bytes::wipe(&work, sizeof work);
  crypto_bytes::wipe(&hmac, sizeof hmac);
}

void kdf_sha1_pbkdf2(const void* password, size_t password_length, const void* salt,
                     size_t salt_length, int iterations, void* output, size_t output_length) {
  u8* out = static_cast<u8*>(output);
  if (iterations <= 0) {
    memset(out, 0, output_length);
    return;
  }
  prepared_hmac hmac;
  prepare_hmac(&hmac, password, password_length);
  u8 u[sha1_size], t[sha1_size];
  sha1_context work;
  // Blocks are numbered from 1: 32 bytes take all of block 1 and 12 bytes of block 2.
  for (u32 number = 1; output_length; ++number) {
    u8 number_be[4];
    store_be32(number_be, number);
    work = hmac.inner;
    sha1_feed(&work, salt, salt_length);
    sha1_feed(&work, number_be, sizeof number_be);
    finish_hmac(&hmac, &work, u);
    memcpy(t, u, sha1_size);
    // The first iteration is already in u and t, so a count of 1 skips this loop and 4096 runs it
    // 4095 times.
    for (int i = 1; i < iterations; ++i) {
      work = hmac.inner;
      sha1_feed(&work, u, sha1_size);
      finish_hmac(&hmac, &work, u);
      for (size_t k = 0; k < sha1_size; ++k) t[k] ^= u[k];
    }
    size_t take = output_length < sha1_size ? output_length : sha1_size;
    memcpy(out, t, take);
    out += take;
    output_length -= take;
  }
  crypto_bytes::wipe(u, sizeof u);
  crypto_bytes::wipe(t, sizeof t);
  crypto_bytes::wipe(&work, sizeof work);
  crypto_bytes::wipe(&hmac, sizeof hmac);
}

}  // namespace vesk
