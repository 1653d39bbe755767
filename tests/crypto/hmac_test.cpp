/*
 * Checks HMAC over three digests, then the two key derivations built on HMAC-SHA1, PBKDF2 and a
 * labelled PRF, against published and reference vectors. HMAC works in the caller's key buffer:
 * hmac_start may replace a long key by its digest and change the length, the message goes in
 * through the descriptor's feed, and hmac_finish needs that same buffer and length. The derivation
 * functions must leave the caller's key or password unchanged, and the tests compare it with a
 * copy.
 */
#include "crypto/hmac.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/kdf.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto_test_util.h"

namespace {

using crypto_test::bytes;
using crypto_test::counting;
using crypto_test::hex;
using crypto_test::repeated;
using crypto_test::text_bytes;
using crypto_test::unhex;

// The key is taken by value because hmac_start may overwrite it, and the rows of the calling test
// are const.
std::string hmac_of(const vesk::digest_descriptor& d, bytes key, const bytes& message) {
  vesk::digest_context context;
  size_t key_length = key.size();
  vesk::hmac_start(&d, &context, key.data(), &key_length);
  d.feed(&context, message.data(), message.size());
  uint8_t out[vesk::digest_max_size];
  // Takes the key again for the outer hash, so it must get the buffer and length as hmac_start
  // left them, not the original key.
  vesk::hmac_finish(&d, &context, key.data(), &key_length, out);
  return hex(out, d.digest_size);
}

// RFC 2202 (HMAC-MD5, HMAC-SHA1) and RFC 4231 (HMAC-SHA256); the last rows
// of each have keys longer than the block.
TEST(Hmac, PublishedVectors) {
  const bytes hi = text_bytes("Hi There");
  const bytes jefe = text_bytes("Jefe");
  const bytes want = text_bytes("what do ya want for nothing?");
  const bytes trunc = text_bytes("Test With Truncation");
  const bytes large_key = text_bytes("Test Using Larger Than Block-Size Key - Hash Key First");
  const bytes large_both =
      text_bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
  const bytes large_4231 = text_bytes(
      "This is a test using a larger than block-size key and a larger than block-size data. "
      "The key needs to be hashed before being used by the HMAC algorithm.");
  // The long keys, 80 and 131 bytes, are above the 64-byte block of each digest here, so they go
  // through the key shortening.
  struct row {
    const char* name;
    const vesk::digest_descriptor* d;
    bytes key, message;
    const char* expected;  // may be a prefix: RFC 4231 case 5 is truncated
  } rows[] = {
      {"md5 1", &vesk::md5_digest, repeated(0x0b, 16), hi, "9294727a3638bb1c13f48ef8158bfc9d"},
      {"md5 2", &vesk::md5_digest, jefe, want, "750c783e6ab0b503eaa86e310a5db738"},
      {"md5 3", &vesk::md5_digest, repeated(0xaa, 16), repeated(0xdd, 50),
       "56be34521d144c88dbb8c733f0e8b3f6"},
      {"md5 4", &vesk::md5_digest, counting(1, 25), repeated(0xcd, 50),
       "697eaf0aca3a3aea3a75164746ffaa79"},
      {"md5 5", &vesk::md5_digest, repeated(0x0c, 16), trunc, "56461ef2342edc00f9bab995690efd4c"},
      {"md5 6", &vesk::md5_digest, repeated(0xaa, 80), large_key,
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"md5 7", &vesk::md5_digest, repeated(0xaa, 80), large_both,
       "6f630fad67cda0ee1fb1f562db3aa53e"},
      {"sha1 1", &vesk::sha1_digest, repeated(0x0b, 20), hi,
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"sha1 2", &vesk::sha1_digest, jefe, want, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"sha1 3", &vesk::sha1_digest, repeated(0xaa, 20), repeated(0xdd, 50),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"sha1 4", &vesk::sha1_digest, counting(1, 25), repeated(0xcd, 50),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"sha1 5", &vesk::sha1_digest, repeated(0x0c, 20), trunc,
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"sha1 6", &vesk::sha1_digest, repeated(0xaa, 80), large_key,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"sha1 7", &vesk::sha1_digest, repeated(0xaa, 80), large_both,
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {"sha256 1", &vesk::sha256_digest, repeated(0x0b, 20), hi,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"sha256 2", &vesk::sha256_digest, jefe, want,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"sha256 3", &vesk::sha256_digest, repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"sha256 4", &vesk::sha256_digest, counting(1, 25), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"sha256 5", &vesk::sha256_digest, repeated(0x0c, 20), trunc,
       "a3b6167473100ee06e0c796c2955552b"},
      {"sha256 6", &vesk::sha256_digest, repeated(0xaa, 131), large_key,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"sha256 7", &vesk::sha256_digest, repeated(0xaa, 131), large_4231,
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const row& r : rows) {
    std::string got = hmac_of(*r.d, r.key, r.message);
    // Compares only as many digits as the row gives: the 32 digits of "sha256 5" cover the first
    // 16 of 32 bytes.
    EXPECT_EQ(got.substr(0, std::strlen(r.expected)), r.expected) << r.name;
  }
}

TEST(Hmac, LongKeyIsReplacedInTheCallersBufferByItsDigest) {
  for (const vesk::digest_descriptor* d :
       {&vesk::md5_digest, &vesk::sha1_digest, &vesk::sha256_digest}) {
    // At 100 bytes the key is longer than the 64-byte block, so it has to be hashed. Its digest is
    // worked out separately first, while the buffer still holds the original.
    bytes key = counting(7, 100);
    vesk::digest_context context;
    d->start(&context);
    d->feed(&context, key.data(), key.size());
    uint8_t key_digest[vesk::digest_max_size];
    d->finish(&context, key_digest);

    size_t key_length = key.size();
    vesk::hmac_start(d, &context, key.data(), &key_length);
    EXPECT_EQ(key_length, d->digest_size) << d->name;
    // The digest must sit at the front of the caller's own buffer, since hmac_finish reads the key
    // from there.
    EXPECT_EQ(hex(key.data(), key_length), hex(key_digest, d->digest_size)) << d->name;
    uint8_t out[vesk::digest_max_size];
    vesk::hmac_finish(d, &context, key.data(), &key_length, out);
    // The shortened length has to survive hmac_finish as well, so that the caller's buffer and
    // length still describe the same key.
    EXPECT_EQ(key_length, d->digest_size) << d->name;
    // A key of exactly one block is used as it is.
    bytes block_key = counting(1, d->block_size);
    size_t block_length = block_key.size();
    // Shortening applies only above the block size: 64 bytes stay 64, with the content unchanged.
    vesk::hmac_shorten_key(d, block_key.data(), &block_length);
    EXPECT_EQ(block_length, d->block_size);
    EXPECT_EQ(block_key, counting(1, d->block_size));
  }
}

// RFC 6070, without the case of 16777216 iterations.
TEST(Pbkdf2, PublishedVectors) {
  // SHA-1 gives 20 bytes per output block, so the row of 25 needs a second block cut to 5 bytes
  // and the row of 16 uses part of one. The strings with a zero byte inside are built with an
  // explicit length, since a plain literal would end at that byte.
  struct row {
    std::string password, salt;
    int iterations;
    size_t length;
    const char* expected;
  } rows[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const row& r : rows) {
    bytes out(r.length);
    vesk::kdf_sha1_pbkdf2(r.password.data(), r.password.size(), r.salt.data(), r.salt.size(),
                          r.iterations, out.data(), out.size());
    EXPECT_EQ(hex(out), r.expected) << r.password << " " << r.iterations;
  }
}

// Password, salt and expected output are hex text, which lets them hold arbitrary bytes, zero
// included.
struct pbkdf2_case {
  const char* password;
  const char* salt;
  int iterations;
  size_t length;
  const char* expected;
};
constexpr pbkdf2_case pbkdf2_cases[] = {
#include "pbkdf2_vectors.inc"
};

TEST(Pbkdf2, AgreesWithTheReferenceIncludingPasswordsLongerThanABlock) {
  for (const pbkdf2_case& c : pbkdf2_cases) {
    // The declarators are initialised from left to right, so before copies the decoded password
    // ahead of the call.
    bytes password = unhex(c.password), salt = unhex(c.salt), before = password;
    bytes out(c.length);
    vesk::kdf_sha1_pbkdf2(password.data(), password.size(), salt.data(), salt.size(), c.iterations,
                          out.data(), out.size());
    EXPECT_EQ(hex(out), c.expected) << "password of " << password.size() << " bytes";
    // A password longer than a block is shortened in place by HMAC, so the derivation must do that
    // on its own copy and not in the caller's buffer.
    EXPECT_EQ(password, before);
  }
}

TEST(Pbkdf2, NoIterationsGiveZeros) {
  for (int iterations : {0, -1}) {
    // The fill is not zero, so the check proves that the output was written and not merely left
    // alone.
    bytes out(32, 0xee);
    vesk::kdf_sha1_pbkdf2("pw", 2, "salt", 4, iterations, out.data(), out.size());
    EXPECT_EQ(out, bytes(32, 0));
  }
}

// Key, data and expected output are hex text, but the label is used as it stands and passed
// without a length, so it ends at its first zero byte.
struct prf_case {
  const char* key;
  const char* label;
  const char* data;
  size_t length;
  const char* expected;
};
constexpr prf_case prf_cases[] = {
#include "prf_vectors.inc"
};

// Keys up to 200 bytes and data up to 300 bytes stream through HMAC; the
// 48-byte outputs take the first 8 bytes of the third block.
TEST(Prf, AgreesWithTheReference) {
  for (const prf_case& c : prf_cases) {
    bytes key = unhex(c.key), data = unhex(c.data), before = key;
    // One byte more than requested, holding a marker that reveals a write past the end. This
    // matters most when the length is not a multiple of 20, as with 48 = 20 + 20 + 8, where the
    // last block must be cut.
    bytes out(c.length + 1, 0x5a);
    vesk::kdf_sha1_prf(key.data(), key.size(), c.label, data.data(), data.size(), out.data(),
                       c.length);
    EXPECT_EQ(hex(out.data(), c.length), c.expected)
        << "key " << key.size() << ", label \"" << c.label << "\", data " << data.size();
    EXPECT_EQ(out[c.length], 0x5a) << "wrote past the output";
    // Keys in the table can be longer than a block, so this would catch the PRF shortening the key
    // in the caller's memory.
    EXPECT_EQ(key, before);
  }
}

}  // namespace
