/*
 * Checks MD5, SHA-1 and SHA-256 through their shared descriptor, whose start, feed and finish must
 * be called in that order on one context. Published vectors fix the basic results, and generated
 * messages then compare them with a reference while the input is split at given offsets. Other
 * tests look at descriptor sizes, at the byte count left in the context after padding, and at
 * starting the SHA-256 code from other initial values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto_test_util.h"

namespace {

using crypto_test::bytes;
using crypto_test::hex;
using crypto_test::text_bytes;

// The cuts are offsets into the message, not piece lengths: {3, 10} on 20 bytes feeds 3, 7 and 10
// bytes. They must not decrease or pass the end of the message, or the unsigned subtraction wraps.
// A repeated cut feeds an empty piece, and no cuts feed the message at once.
std::string digest_of(const vesk::digest_descriptor& d, const bytes& message,
                      const std::vector<size_t>& cuts = {}) {
  vesk::digest_context context;
  d.start(&context);
  size_t from = 0;
  for (size_t cut : cuts) {
    d.feed(&context, message.data() + from, cut - from);
    from = cut;
  }
  d.feed(&context, message.data() + from, message.size() - from);
  uint8_t out[vesk::digest_max_size];
  d.finish(&context, out);
  return hex(out, d.digest_size);
}

const vesk::digest_descriptor* const all_digests[] = {&vesk::md5_digest, &vesk::sha1_digest,
                                                      &vesk::sha256_digest};

TEST(Digest, RecordsCarryTheirNamesAndSizes) {
  struct row {
    const vesk::digest_descriptor* d;
    const char* name;
    size_t context, block, digest;
  } rows[] = {{&vesk::md5_digest, "md5", 88, 64, 16},
              {&vesk::sha1_digest, "sha1", 92, 64, 20},
              {&vesk::sha256_digest, "sha256", 112, 64, 32}};
  for (const row& r : rows) {
    EXPECT_STREQ(r.d->name, r.name);
    EXPECT_EQ(r.d->context_size, r.context) << r.name;
    // Callers here reserve one digest_context for whichever digest they use, so each algorithm's
    // own context has to fit in it.
    EXPECT_LE(r.d->context_size, sizeof(vesk::digest_context)) << r.name;
    EXPECT_EQ(r.d->block_size, r.block) << r.name;
    EXPECT_EQ(r.d->digest_size, r.digest) << r.name;
  }
}

TEST(Digest, PublishedVectors) {
  // A million bytes is exactly 15625 blocks of 64, so the padding falls in a block of its own
  // after a long run of full ones.
  std::string million(1000000, 'a');
  struct row {
    const vesk::digest_descriptor* d;
    std::string message;
    const char* expected;
  } rows[] = {
      {&vesk::md5_digest, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {&vesk::md5_digest, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {&vesk::md5_digest, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {&vesk::md5_digest,
       "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {&vesk::md5_digest, million, "7707d6ae4e027c70eea2a935c2296f21"},
      {&vesk::sha1_digest, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {&vesk::sha1_digest, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {&vesk::sha1_digest, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {&vesk::sha1_digest, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {&vesk::sha256_digest, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {&vesk::sha256_digest, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {&vesk::sha256_digest, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {&vesk::sha256_digest, million,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const row& r : rows)
    EXPECT_EQ(digest_of(*r.d, text_bytes(r.message)), r.expected)
        << r.d->name << " of " << r.message.size() << " bytes";
}

// Seed and length are enough to rebuild the message, so the table holds only the cut offsets, as
// decimal text, and the three expected digests.
struct generated_case {
  uint64_t seed;
  size_t length;
  const char* cuts;
  const char* md5;
  const char* sha1;
  const char* sha256;
};
constexpr generated_case generated_cases[] = {
#include "digest_vectors.inc"
};

// Turns "3,10" into {3, 10}, and empty text into no cuts. strtoul moves p past the digits and the
// comma is then skipped. The text must be decimal numbers separated by single commas, because the
// loop ends only if p keeps advancing to the terminator.
std::vector<size_t> parse_cuts(const char* text) {
  std::vector<size_t> cuts;
  for (const char* p = text; *p;) {
    cuts.push_back(std::strtoul(p, const_cast<char**>(&p), 10));
    if (*p == ',') ++p;
  }
  return cuts;
}

// Lengths 0 to 129 (every padding position), block multiples and 1000
// random messages, each fed in pieces split at random points.
TEST(Digest, AgreesWithTheReferenceOnMessagesFedInRandomPieces) {
  for (const generated_case& c : generated_cases) {
    bytes message = crypto_test::splitmix_bytes(c.seed, c.length);
    std::vector<size_t> cuts = parse_cuts(c.cuts);
    // The seed names the failing case, and the first mismatch ends the test, which keeps one
    // broken digest from printing a failure for each message.
    ASSERT_EQ(digest_of(vesk::md5_digest, message, cuts), c.md5) << "case " << c.seed;
    ASSERT_EQ(digest_of(vesk::sha1_digest, message, cuts), c.sha1) << "case " << c.seed;
    ASSERT_EQ(digest_of(vesk::sha256_digest, message, cuts), c.sha256) << "case " << c.seed;
  }
}

TEST(Digest, FeedingByteByByteEqualsFeedingAtOnce) {
  // 300 bytes are four blocks and 44 bytes over, so single-byte feeding fills and empties the
  // block buffer several times.
  bytes message = crypto_test::splitmix_bytes(99, 300);
  for (const vesk::digest_descriptor* d : all_digests) {
    std::vector<size_t> every_byte;
    // Cuts at 1 to 299 give 300 pieces of one byte, the last one fed after the loop in digest_of.
    for (size_t i = 1; i < message.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(digest_of(*d, message, every_byte), digest_of(*d, message)) << d->name;
  }
}

// The byte count after finish shows how many blocks the padding took:
// up to 55 bytes fit one block with the length, 56 need a second.
TEST(Digest, PaddingTakesASecondBlockFrom56Bytes) {
  // Padding adds one marker byte and eight length bytes: 55 + 9 = 64 just fits, while 56 + 9 = 65
  // spills over. The same step returns one block later, with 119 giving 128 and 120 giving 192.
  struct row {
    size_t length, padded;
  } rows[] = {{0, 64}, {55, 64}, {56, 128}, {63, 128}, {64, 128}, {119, 128}, {120, 192}};
  for (const vesk::digest_descriptor* d : all_digests) {
    for (const row& r : rows) {
      vesk::digest_context context;
      bytes message(r.length, 0x61);
      d->start(&context);
      d->feed(&context, message.data(), message.size());
      uint8_t out[vesk::digest_max_size];
      d->finish(&context, out);
      uint64_t count;
      // Relies on each of the three contexts starting with its 64-bit byte count, and on finish
      // leaving that count in place. A context that puts another field first would break this
      // check.
      std::memcpy(&count, context.bytes, sizeof count);
      EXPECT_EQ(count, r.padded) << d->name << " of " << r.length << " bytes";
    }
  }
}

TEST(Digest, Sha256FamilyStartTakesTheInitialStateAndDigestSize) {
  // SHA-224: the SHA-256 compression from other initial values, cut to 28 bytes.
  const uint8_t sha224_initial[32] = {0xc1, 0x05, 0x9e, 0xd8, 0x36, 0x7c, 0xd5, 0x07,
                                      0x30, 0x70, 0xdd, 0x17, 0xf7, 0x0e, 0x59, 0x39,
                                      0xff, 0xc0, 0x0b, 0x31, 0x68, 0x58, 0x15, 0x11,
                                      0x64, 0xf9, 0x8f, 0xa7, 0xbe, 0xfa, 0x4f, 0xa4};
  vesk::sha256_context context;
  vesk::sha256_family_start(&context, sha224_initial, 28);
  vesk::sha256_feed(&context, "abc", 3);
  // Zeroed first so that the last four bytes can show that finish writes only the 28 bytes asked
  // for at the start, not the full 32-byte state.
  uint8_t out[32] = {};
  vesk::sha256_finish(&context, out);
  EXPECT_EQ(hex(out, 28), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7");
  EXPECT_EQ(hex(out + 28, 4), "00000000");
}

}  // namespace
