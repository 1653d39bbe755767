// base16, Base64, CRC-32, UUID text and bit vectors.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "core/base16.h"
#include "core/base64.h"
#include "core/bitvec.h"
#include "core/crc32.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/uuid.h"
#include "core_test_util.h"

namespace {

using vesk::errnum;

// References from Python's binascii, base64 and uuid (gen_vectors.py).
struct encoding_vector {
  size_t length;
  const char* hex;
  const char* base64;
  // The finished checksum, after the final inversion that the function under test leaves to its
  // caller.
  uint32_t crc32;
  // Null in rows that have no UUID text to compare; the test then skips that check.
  const char* uuid;
  // Null in rows without a separated form, which skips the formatting and parsing with a colon.
  const char* hex_colon;
};

const encoding_vector vectors[] = {
#include "encoding_vectors.inc"
};

// Takes two digits per byte, so "0aff" gives 0x0a and 0xff. The loop tests the first digit before
// the second and so never reads past the terminator; a single digit left at the end would be
// dropped.
std::vector<uint8_t> bytes_of_hex(const char* hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(std::stoi(std::string(hex + i, 2), nullptr, 16));
  // Never an empty vector's null data, for the zero-length case.
  out.reserve(1);
  return out;
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(Encodings, AgainstPythonForEveryLengthUpTo300) {
  // Lengths 0 to 300 make 301 rows, so a shortened include file fails here instead of quietly
  // testing less.
  ASSERT_EQ(std::size(vectors), 301u);
  for (const encoding_vector& v : vectors) {
    SCOPED_TRACE("length " + std::to_string(v.length));
    std::vector<uint8_t> data = bytes_of_hex(v.hex);
    ASSERT_EQ(data.size(), v.length);
    // Room for the longest form, hex with separators, which takes 3n - 1 characters and a
    // terminator. The 8 extra bytes also cover Base64 at the smallest lengths, where one byte
    // already becomes four characters.
    std::vector<char> text(2 * v.length + v.length + 8);
    // The spare bytes keep the buffer from being empty at length 0, so its data pointer stays
    // usable.
    std::vector<uint8_t> back(v.length + 4);

    // The returned length leaves out the terminator.
    EXPECT_EQ(vesk::base16_format(0, data.data(), data.size(), text.data(), text.size()), 2 * v.length);
    EXPECT_STREQ(text.data(), v.hex);
    // The formatter writes lower case, so parsing the upper-case form shows that both cases are
    // accepted. The parser returns an int because negative values are errors.
    EXPECT_EQ(vesk::base16_parse(0, upper(v.hex).c_str(), back.data(), back.size()), static_cast<int>(v.length));
    EXPECT_EQ(std::memcmp(back.data(), data.data(), v.length), 0);
    if (v.hex_colon) {
      vesk::base16_format(':', data.data(), data.size(), text.data(), text.size());
      EXPECT_STREQ(text.data(), v.hex_colon);
      EXPECT_EQ(vesk::base16_parse(':', v.hex_colon, back.data(), back.size()), static_cast<int>(v.length));
      EXPECT_EQ(std::memcmp(back.data(), data.data(), v.length), 0);
    }

    EXPECT_EQ(vesk::base64_format(data.data(), data.size(), text.data(), text.size()), strlen(v.base64));
    EXPECT_STREQ(text.data(), v.base64);
    EXPECT_EQ(vesk::base64_parse(v.base64, back.data(), back.size()), static_cast<int>(v.length));
    EXPECT_EQ(std::memcmp(back.data(), data.data(), v.length), 0);

    // The caller supplies the all-ones start value and inverts the result; the function does
    // neither.
    EXPECT_EQ(~vesk::crc32_reflected(0xffffffffu, data.data(), data.size()), v.crc32);
    if (v.uuid) EXPECT_STREQ(vesk::uuid_text(data.data()), v.uuid);
  }
}

TEST(Encodings, Crc32OfTheCheckString) {
  // The published CRC-32 check value for these nine digits.
  EXPECT_EQ(~vesk::crc32_reflected(0xffffffffu, "123456789", 9), 0xcbf43926u);
  // Chained over two pieces, as a caller feeding data in parts does.
  uint32_t crc = vesk::crc32_reflected(0xffffffffu, "1234", 4);
  // The running value goes into the second call as it came out of the first. Inverting it between
  // the pieces would give another checksum.
  EXPECT_EQ(~vesk::crc32_reflected(crc, "56789", 5), 0xcbf43926u);
  EXPECT_EQ(vesk::crc32_reflected(0x12345678u, "", 0), 0x12345678u) << "no inversion of its own";
}

TEST(Base16, FormatWithAndWithoutSeparator) {
  const uint8_t bytes[] = {0x00, 0xab};
  char buffer[16];
  // Two bytes give four digits and one separator between them, with none at the end.
  EXPECT_EQ(vesk::base16_format(':', bytes, 2, buffer, sizeof(buffer)), 5u);
  EXPECT_STREQ(buffer, "00:ab");
  EXPECT_EQ(vesk::base16_format(0, bytes, 2, buffer, sizeof(buffer)), 4u);
  EXPECT_STREQ(buffer, "00ab");
  // Cut to the buffer, full length reported, always terminated.
  char small[4];
  // Four bytes hold three characters and the terminator. The return value is still the full 5, so
  // a caller can detect the cut by comparing it with the buffer size.
  EXPECT_EQ(vesk::base16_format(':', bytes, 2, small, sizeof(small)), 5u);
  EXPECT_STREQ(small, "00:");
  EXPECT_EQ(vesk::base16_format(0, bytes, 0, small, sizeof(small)), 0u);
  EXPECT_STREQ(small, "");
  // A null buffer of size 0 is a way to ask for the length alone.
  EXPECT_EQ(vesk::base16_format(0, bytes, 2, nullptr, 0), 4u);
}

TEST(Base16, Parse) {
  struct row {
    char separator;
    const char* text;
    int result;  // length, or -1 for "Invalid argument"
  };
  // A separator of 0 means that the digits follow each other directly. The refused rows cover an
  // odd digit, a missing, wrong, doubled or leading separator, and a sign or blank that a general
  // number parser would let through. Empty text is valid and gives length 0.
  const row rows[] = {
      {':', "00:AB", 2}, {':', "00AB", -1}, {0, "abc", -1},   {0, "", 0},       {':', "", 0},
      {0, "0g", -1},     {':', "00-ab", -1}, {':', "00::ab", -1}, {':', ":00", -1}, {0, "+1", -1},
      {'-', "de-ad-be-ef", 4}, {0, "00 11", -1},
  };
  for (const row& r : rows) {
    uint8_t buffer[8] = {};
    int rc = vesk::base16_parse(r.separator, r.text, buffer, sizeof(buffer));
    if (r.result < 0) {
      // Only the error class is compared, so the file and detail parts of the code may change
      // without breaking the test.
      EXPECT_TRUE(vesk::error_is(rc, errnum::einval)) << r.text << " gave " << rc;
    } else {
      EXPECT_EQ(rc, r.result) << r.text;
    }
  }
  // Bytes beyond the buffer are counted, not stored.
  uint8_t two[3] = {0, 0, 0x77};
  EXPECT_EQ(vesk::base16_parse(0, "010203", two, 2), 3);
  EXPECT_EQ(two[0], 1);
  EXPECT_EQ(two[1], 2);
  // The third byte was 3, so a write past the given size would have replaced this marker.
  EXPECT_EQ(two[2], 0x77);
}

TEST(Base64, FormatTheClassicExamples) {
  char buffer[16];
  // One, two and three input bytes need two, one and no padding characters, and the text is four
  // characters long each time.
  EXPECT_EQ(vesk::base64_format("M", 1, buffer, sizeof(buffer)), 4u);
  EXPECT_STREQ(buffer, "TQ==");
  vesk::base64_format("Ma", 2, buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, "TWE=");
  vesk::base64_format("Man", 3, buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, "TWFu");
  char small[3] = {'x', 'x', 'x'};
  EXPECT_EQ(vesk::base64_format("Man", 3, small, sizeof(small)), 4u);
  // Three bytes leave room for two characters and the terminator, which has to be written over an
  // 'x'.
  EXPECT_STREQ(small, "TW");
  // A short text in a larger buffer still leaves the buffer's last byte 0.
  char wide[12];
  std::memset(wide, 'x', sizeof(wide));
  EXPECT_EQ(vesk::base64_format("M", 1, wide, sizeof(wide)), 4u);
  EXPECT_STREQ(wide, "TQ==");
  // The text and its terminator end at index 4, so the zero at index 11 can only come from the
  // call clearing or closing the whole buffer.
  EXPECT_EQ(wide[sizeof(wide) - 1], 0);
}

TEST(Base64, Parse) {
  struct row {
    const char* name;
    const char* text;
    int result;  // length, or -1 for "Invalid argument"
  };
  // White space is skipped anywhere, even between padding characters, but the padding must
  // complete the last group of four and nothing may follow it. The URL-safe characters are
  // refused, not translated.
  const row rows[] = {
      {"three bytes", "TWFu", 3},
      {"padding required", "TQ", -1},
      {"one byte", "TQ==", 1},
      {"two bytes", "TWE=", 2},
      {"three padding characters", "TQ===", -1},
      {"blanks skipped", "T Q = =", 1},
      {"line breaks skipped", "TW\r\nFu\n", 3},
      {"URL-safe minus", "T-Fu", -1},
      {"URL-safe underscore", "TW_u", -1},
      {"data after padding", "TQ==TWFu", -1},
      {"padding alone", "==", -1},
      {"empty", "", 0},
      {"one character short of a byte", "T", -1},
  };
  for (const row& r : rows) {
    uint8_t buffer[8];
    // A fill other than zero, so that the zero found behind the decoded bytes must have been
    // written by the parser.
    std::memset(buffer, 0xee, sizeof(buffer));
    int rc = vesk::base64_parse(r.text, buffer, sizeof(buffer));
    if (r.result < 0) {
      EXPECT_TRUE(vesk::error_is(rc, errnum::einval)) << r.name << " gave " << rc;
    } else {
      // Ends the test on a mismatch, because the expected length is used as an index on the next
      // line.
      ASSERT_EQ(rc, r.result) << r.name;
      EXPECT_EQ(buffer[r.result], 0) << r.name << ": the buffer is zeroed first";
    }
  }
  uint8_t buffer[3];
  // A buffer of exactly the decoded size is enough: the result is bytes with a length, and no
  // terminator is asked for.
  ASSERT_EQ(vesk::base64_parse("TWFu", buffer, 3), 3);
  EXPECT_EQ(core_test::text_of(buffer, 3), "Man");
  // Bytes beyond the buffer are counted, not stored.
  uint8_t one[2] = {0, 0x55};
  EXPECT_EQ(vesk::base64_parse("TWFu", one, 1), 3);
  EXPECT_EQ(one[0], 'M');
  EXPECT_EQ(one[1], 0x55);
}

TEST(Uuid, TextOfTheStoredBytes) {
  const uint8_t bytes[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                             0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const char* text = vesk::uuid_text(bytes);
  // The bytes are printed in stored order in groups of 4, 2, 2, 2 and 6, with no swapping of the
  // first three fields.
  EXPECT_STREQ(text, "12345678-9abc-def0-0123-456789abcdef");
  const uint8_t zeros[16] = {};
  // The second call reuses the buffer, so the earlier pointer now reads as the new text. A caller
  // that needs two texts must copy the first.
  EXPECT_EQ(vesk::uuid_text(zeros), text) << "one static buffer";
  EXPECT_STREQ(text, "00000000-0000-0000-0000-000000000000");
}

// ---- Bit vectors ------------------------------------------------------

class Bitvec : public ::testing::Test {
 protected:
  void SetUp() override { vesk::heap_init(); }
  // Frees the vector before the heap is checked, so a block that a resize left behind fails the
  // test that caused it.
  void TearDown() override {
    vesk::bitvec_free(&bits);
    EXPECT_TRUE(vesk::test::heap_all_free());
  }
  vesk::bitvec bits{};
};

TEST_F(Bitvec, FirstClearIndexFollowsTheSetBits) {
  ASSERT_EQ(vesk::bitvec_resize(&bits, 10), 0);
  vesk::bitvec_set(&bits, 0);
  vesk::bitvec_set(&bits, 1);
  vesk::bitvec_set(&bits, 3);
  EXPECT_EQ(bits.first_clear, 2u);
  // Bit 3 is already set, so filling the gap at 2 has to move the index past it to 4, not just one
  // step on.
  vesk::bitvec_set(&bits, 2);
  EXPECT_EQ(bits.first_clear, 4u);
  EXPECT_TRUE(vesk::bitvec_test(&bits, 3));
  EXPECT_FALSE(vesk::bitvec_test(&bits, 4));
}

TEST_F(Bitvec, IndexBeyondTheLengthIsIgnored) {
  // TFTP block numbers come off the wire.
  ASSERT_EQ(vesk::bitvec_resize(&bits, 70), 0);
  // From the first index past the end up to the largest that 32 bits hold.
  for (uint32_t bit : {70u, 128u, 65535u, 0xffffffffu}) vesk::bitvec_set(&bits, bit);
  // Goes beyond the length on purpose: an ignored index must not set some other bit, and a test
  // past the end must read as clear.
  for (uint32_t bit = 0; bit < 128; bit++) EXPECT_FALSE(vesk::bitvec_test(&bits, bit)) << bit;
  EXPECT_FALSE(vesk::bitvec_test(&bits, 65535));
  EXPECT_EQ(bits.first_clear, 0u);
}

TEST_F(Bitvec, FirstClearStopsAtTheLength) {
  ASSERT_EQ(vesk::bitvec_resize(&bits, 5), 0);
  for (uint32_t bit = 0; bit < 5; bit++) vesk::bitvec_set(&bits, bit);
  // An index equal to the length means that no bit is clear.
  EXPECT_EQ(bits.first_clear, 5u) << "all received, and no further";
}

TEST_F(Bitvec, GrowingKeepsTheBitsAndClearsTheNewOnes) {
  ASSERT_EQ(vesk::bitvec_resize(&bits, 70), 0);
  // Sets bits 0, 3, 6 and so on up to 69, so the first clear index is 1 before and after the
  // growth.
  for (uint32_t bit = 0; bit < 70; bit += 3) vesk::bitvec_set(&bits, bit);
  ASSERT_EQ(vesk::bitvec_resize(&bits, 200), 0);
  for (uint32_t bit = 0; bit < 200; bit++)
    EXPECT_EQ(vesk::bitvec_test(&bits, bit), bit < 70 && bit % 3 == 0) << bit;
  EXPECT_EQ(bits.first_clear, 1u) << "not changed by a resize";
}

TEST_F(Bitvec, BitsCutByAShrinkDoNotReturnWhenItGrowsAgain) {
  // Within one word, so nothing is reallocated.
  ASSERT_EQ(vesk::bitvec_resize(&bits, 64), 0);
  vesk::bitvec_set(&bits, 50);
  vesk::bitvec_set(&bits, 20);
  ASSERT_EQ(vesk::bitvec_resize(&bits, 40), 0);
  EXPECT_TRUE(vesk::bitvec_test(&bits, 20));
  // This can hold through the length check alone. The same test after growing back to 64 is what
  // shows that the stored bit was cleared.
  EXPECT_FALSE(vesk::bitvec_test(&bits, 50));
  ASSERT_EQ(vesk::bitvec_resize(&bits, 64), 0);
  EXPECT_FALSE(vesk::bitvec_test(&bits, 50)) << "a new bit starts clear";
  EXPECT_TRUE(vesk::bitvec_test(&bits, 20));
}

}  // namespace
