/*
 * Checks AES, AES key unwrapping and ARC4 against published vectors and included tables, through
 * the generic cipher records as well as the direct functions. The vector tests set a key in a
 * context, run data through it and compare the result as hex text. The failure tests look at what
 * a refused call leaves behind: zeroed output, an untouched destination or a context without its
 * old key. Key unwrapping takes its working context from the heap, so those tests initialise the
 * heap first, while the direct cipher tests keep theirs on the stack.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/heap.h"
#include "crypto/aes.h"
#include "crypto/arc4.h"
#include "crypto_test_util.h"

namespace {

using crypto_test::bytes;
using crypto_test::counting;
using crypto_test::hex;
using crypto_test::text_bytes;
using crypto_test::unhex;

TEST(Cipher, RecordsCarryTheirNamesAndSizes) {
  EXPECT_STREQ(vesk::aes_cipher.name, "aes");
  EXPECT_EQ(vesk::aes_cipher.context_size, 484u);
  EXPECT_EQ(vesk::aes_cipher.block_size, 16u);
  EXPECT_STREQ(vesk::arc4_cipher.name, "ARC4");
  EXPECT_EQ(vesk::arc4_cipher.context_size, 264u);
  // A block size of 1 marks a stream cipher, which accepts data of any length.
  EXPECT_EQ(vesk::arc4_cipher.block_size, 1u);
}

// FIPS-197 appendix C, through the cipher record.
TEST(Aes, Fips197ExampleVectorsEncryptAndDecrypt) {
  const bytes plain = unhex("00112233445566778899aabbccddeeff");
  struct row {
    size_t key_length;
    const char* cipher;
  } rows[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
              {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
              {32, "8ea2b7ca516745bfeafc49904b496089"}};
  for (const row& r : rows) {
    vesk::aes_context context;
    // Gives the standard's keys: 00, 01, 02 and so on up to the key length.
    bytes key = counting(0, r.key_length);
    ASSERT_EQ(vesk::aes_cipher.set_key(&context, key.data(), key.size()), 0);
    // Single-block AES uses no IV, so null has to be accepted through the record.
    vesk::aes_cipher.set_iv(&context, nullptr);
    uint8_t out[16], back[16];
    vesk::aes_cipher.encrypt(&context, plain.data(), out, 16);
    EXPECT_EQ(hex(out, 16), r.cipher) << r.key_length;
    vesk::aes_cipher.decrypt(&context, out, back, 16);
    EXPECT_EQ(hex(back, 16), hex(plain)) << r.key_length;
  }
}

struct aes_case {
  const char* key;
  const char* plain;
  const char* cipher;
};
constexpr aes_case aes_cases[] = {
#include "aes_vectors.inc"
};

TEST(Aes, AgreesWithTheReferenceOnRandomKeysAndBlocksInPlace) {
  for (const aes_case& c : aes_cases) {
    bytes key = unhex(c.key), block = unhex(c.plain);
    vesk::aes_context context;
    ASSERT_EQ(vesk::aes_set_key(&context, key.data(), key.size()), 0);
    // Source and destination are the same block, so the cipher must not read input bytes it has
    // already overwritten.
    vesk::aes_encrypt_block(&context, block.data(), block.data(), 16);
    ASSERT_EQ(hex(block), c.cipher) << "key " << c.key;
    vesk::aes_decrypt_block(&context, block.data(), block.data(), 16);
    ASSERT_EQ(hex(block), c.plain) << "key " << c.key;
  }
}

TEST(Aes, OtherKeyLengthsAreRefusedAndLeaveNoUsableKey) {
  // Includes the direct neighbours of 16 and 32, so a check by range instead of exact length would
  // be caught.
  for (size_t length : {0u, 8u, 15u, 17u, 20u, 31u, 33u, 64u}) {
    vesk::aes_context context;
    bytes key = counting(0, 16);
    // A valid key goes in first; otherwise a failed call that left the old schedule in place would
    // go unnoticed.
    ASSERT_EQ(vesk::aes_set_key(&context, key.data(), 16), 0);
    bytes longer = counting(0, length);
    int rc = vesk::aes_set_key(&context, longer.data(), length);
    EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::einval)) << length;
    // The old key is gone: a block comes out as zeros, not under the old key.
    uint8_t block[16] = {1, 2, 3}, out[16];
    vesk::aes_encrypt_block(&context, block, out, 16);
    EXPECT_EQ(hex(out, 16), std::string(32, '0')) << length;
  }
}

// RFC 3394 section 4.1: 128-bit key data under a 128-bit key-encryption key.
TEST(AesKeyUnwrap, Rfc3394Vector) {
  bytes kek = unhex("000102030405060708090a0b0c0d0e0f");
  bytes wrapped = unhex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
  bytes out(16);
  vesk::heap_init();
  // The last argument counts 8-byte blocks of key data. The 24 wrapped bytes hold one check block
  // and 2 key blocks, so 16 bytes come out.
  EXPECT_EQ(vesk::aes_key_unwrap(kek.data(), wrapped.data(), out.data(), 2), 0);
  EXPECT_EQ(hex(out), "00112233445566778899aabbccddeeff");
}

struct unwrap_case {
  const char* kek;
  const char* wrapped;
  const char* key;
};
constexpr unwrap_case unwrap_cases[] = {
#include "unwrap_vectors.inc"
};

// Keys of 2 to 44 blocks (above 31 blocks the counter t passes 255).
TEST(AesKeyUnwrap, UnwrapsReferenceWrappedKeysOfEveryLength) {
  vesk::heap_init();
  for (const unwrap_case& c : unwrap_cases) {
    bytes kek = unhex(c.kek), wrapped = unhex(c.wrapped);
    // One block of the wrap is the integrity check: 24 bytes give 24 / 8 - 1 = 2 key blocks.
    size_t n = wrapped.size() / 8 - 1;
    bytes out(8 * n);
    ASSERT_EQ(vesk::aes_key_unwrap(kek.data(), wrapped.data(), out.data(), n), 0) << n;
    ASSERT_EQ(hex(out), c.key) << n;
  }
}

TEST(AesKeyUnwrap, TamperedWrapFailsAndLeavesNoUnverifiedKey) {
  vesk::heap_init();
  // Takes rows from across the table; index 42 requires it to hold at least 43 rows.
  for (const unwrap_case& c : {unwrap_cases[0], unwrap_cases[20], unwrap_cases[42]}) {
    bytes kek = unhex(c.kek), wrapped = unhex(c.wrapped);
    size_t n = wrapped.size() / 8 - 1;
    // Byte 0 lies in the check block, byte 8 starts the first key block, and the last byte ends
    // the last one. A change in any of them must fail the check.
    for (size_t flip : {size_t{0}, size_t{8}, wrapped.size() - 1}) {
      bytes bad = wrapped;
      bad[flip] ^= 0x01;
      // The 0xee fill makes sure that zeros found afterwards were written by the failing call.
      bytes out(8 * n, 0xee);
      EXPECT_EQ(vesk::aes_key_unwrap(kek.data(), bad.data(), out.data(), n), -1)
          << n << " " << flip;
      EXPECT_EQ(out, bytes(8 * n, 0)) << n << " " << flip;
    }
    bytes other_kek = kek;
    // One wrong bit in the key-encryption key, with the wrap itself intact, must fail the same
    // way.
    other_kek[5] ^= 0x80;
    bytes out(8 * n, 0xee);
    EXPECT_EQ(vesk::aes_key_unwrap(other_kek.data(), wrapped.data(), out.data(), n), -1);
    EXPECT_EQ(out, bytes(8 * n, 0));
  }
}

TEST(AesKeyUnwrap, NoMemoryForTheContextFails) {
  vesk::heap_init();
  // Leaves too little heap for the AES context, so the unwrap fails before it has decrypted
  // anything. The output must be zeroed on this path as well.
  void* everything = vesk::malloc(vesk::heap_size - 8);
  ASSERT_NE(everything, nullptr);
  bytes kek = unhex("000102030405060708090a0b0c0d0e0f");
  bytes wrapped = unhex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
  bytes out(16, 0xee);
  EXPECT_EQ(vesk::aes_key_unwrap(kek.data(), wrapped.data(), out.data(), 2), -1);
  EXPECT_EQ(out, bytes(16, 0));
  vesk::free(everything);
  // The same call succeeds once the memory is back, so the shortage alone caused the failure.
  EXPECT_EQ(vesk::aes_key_unwrap(kek.data(), wrapped.data(), out.data(), 2), 0);
}

// The heap block that held the expanded key-encryption key goes back
// without it: the next allocation of that size finds none of its round keys.
TEST(AesKeyUnwrap, ContextIsWipedBeforeItGoesBackToTheHeap) {
  vesk::heap_init();
  bytes kek = unhex("000102030405060708090a0b0c0d0e0f");
  bytes wrapped = unhex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
  bytes out(16);
  ASSERT_EQ(vesk::aes_key_unwrap(kek.data(), wrapped.data(), out.data(), 2), 0);
  // An independent expansion of the same key, used as the reference for what must not be found in
  // the heap block.
  vesk::aes_context expanded;
  ASSERT_EQ(vesk::aes_set_key(&expanded, kek.data(), kek.size()), 0);
  // Asks for the size of a context so that the allocator hands back the block the unwrap has just
  // freed. Its contents are read as they were left.
  auto* reused = static_cast<const uint8_t*>(vesk::malloc(sizeof(vesk::aes_context)));
  ASSERT_NE(reused, nullptr);
  std::string block = hex(reused, sizeof(vesk::aes_context));
  // AES-128 has 11 round keys. Round 0 is the key itself, so the loop covers the ten derived ones,
  // each four 32-bit words long.
  for (size_t round = 1; round < 11; ++round) {
    std::string key = hex(&expanded.encrypt_keys[4 * round], 16);
    EXPECT_EQ(block.find(key), std::string::npos) << "round key " << round;
  }
  vesk::free(const_cast<uint8_t*>(reused));
}

TEST(Arc4, PublishedVectors) {
  struct row {
    std::string key, plain;
    const char* cipher;
  } rows[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const row& r : rows) {
    vesk::arc4_context context;
    ASSERT_EQ(vesk::arc4_cipher.set_key(&context, r.key.data(), r.key.size()), 0);
    bytes out(r.plain.size());
    vesk::arc4_cipher.encrypt(&context, r.plain.data(), out.data(), out.size());
    EXPECT_EQ(hex(out), r.cipher) << r.key;
    // Decryption is the same key stream from a fresh key schedule.
    ASSERT_EQ(vesk::arc4_set_key(&context, r.key.data(), r.key.size()), 0);
    // Works in place, since each output byte depends only on the input byte at the same position
    // and the key stream.
    vesk::arc4_cipher.decrypt(&context, out.data(), out.data(), out.size());
    EXPECT_EQ(out, text_bytes(r.plain)) << r.key;
  }
}

// RFC 6229, 40-bit key: key stream at offsets 0 and 256.
TEST(Arc4, SkipFormDropsTheFirstKeyStreamBytes) {
  bytes key = unhex("0102030405");
  bytes zeros(16, 0), out(16);
  // Encrypting zeros yields the key stream itself, which can then be compared directly with the
  // published bytes.
  vesk::arc4_skip_crypt(key.data(), key.size(), 0, zeros.data(), out.data(), 16);
  EXPECT_EQ(hex(out), "b2396305f03dc027ccc3524a0a1118a8");
  // This form takes a key and not a context, so each call starts a new key stream; the earlier 16
  // bytes do not count towards the 256.
  vesk::arc4_skip_crypt(key.data(), key.size(), 256, zeros.data(), out.data(), 16);
  EXPECT_EQ(hex(out), "1cfcf62b03eddb641d77dfcf7f8d8c93");
}

TEST(Arc4, MissingSourceOrDestinationOnlyAdvances) {
  bytes key = unhex("0102030405"), zeros(16, 0);
  for (int missing = 0; missing < 2; ++missing) {
    vesk::arc4_context context;
    ASSERT_EQ(vesk::arc4_set_key(&context, key.data(), key.size()), 0);
    bytes untouched(256, 0xee);
    // The first pass leaves out the source, the second the destination. The buffer that is given
    // must stay as it was in both.
    if (missing == 0)
      vesk::arc4_crypt(&context, nullptr, untouched.data(), 256);
    else
      vesk::arc4_crypt(&context, untouched.data(), nullptr, 256);
    EXPECT_EQ(untouched, bytes(256, 0xee));
    bytes out(16);
    vesk::arc4_crypt(&context, zeros.data(), out.data(), 16);
    // The 256 bytes without output still used up key stream, so this is the stream at offset 256,
    // the same value as in the skip test above.
    EXPECT_EQ(hex(out), "1cfcf62b03eddb641d77dfcf7f8d8c93");
  }
}

TEST(Arc4, EmptyKeyIsRefused) {
  vesk::arc4_context context;
  // The key schedule repeats the key by taking an index modulo its length, which is undefined for
  // length 0.
  EXPECT_TRUE(vesk::error_is(vesk::arc4_set_key(&context, "", 0), vesk::errnum::einval));
  bytes data(8, 0x11), out(8, 0xee);
  // This call reports no error, so the refusal shows only in the output keeping its 0xee fill.
  vesk::arc4_skip_crypt("", 0, 256, data.data(), out.data(), out.size());
  EXPECT_EQ(out, bytes(8, 0xee));
}

struct arc4_case {
  const char* key;
  // Number of key stream bytes thrown away before the first byte of plain is encrypted.
  size_t discard;
  const char* plain;
  const char* cipher;
};
constexpr arc4_case arc4_cases[] = {
#include "arc4_vectors.inc"
};

TEST(Arc4, AgreesWithTheReferenceOnRandomKeysAndDiscards) {
  for (const arc4_case& c : arc4_cases) {
    bytes key = unhex(c.key), data = unhex(c.plain);
    bytes out(data.size());
    vesk::arc4_skip_crypt(key.data(), key.size(), c.discard, data.data(), out.data(), out.size());
    EXPECT_EQ(hex(out), c.cipher) << "key of " << key.size() << ", discard " << c.discard;
    // The same stream in pieces through one context.
    vesk::arc4_context context;
    ASSERT_EQ(vesk::arc4_set_key(&context, key.data(), key.size()), 0);
    // With neither source nor destination the call only advances the stream, which matches the
    // discard of the one-call form.
    vesk::arc4_crypt(&context, nullptr, nullptr, c.discard);
    size_t half = data.size() / 2;
    vesk::arc4_crypt(&context, data.data(), data.data(), half);
    // The second piece continues where the first stopped, because the position lives in the
    // context. An odd length puts the extra byte here: 5 splits into 2 and 3.
    vesk::arc4_crypt(&context, data.data() + half, data.data() + half, data.size() - half);
    EXPECT_EQ(hex(data), c.cipher);
  }
}

}  // namespace
