/*
 * Checks the setting codecs in both directions against tables of text and raw bytes, and sets the
 * IPv4 text parser beside the C library's. The table tests go through two helpers that call a
 * codec twice, first without a buffer to learn the length or the error code, then with a buffer
 * made to that length. On failure the helpers return only a placeholder text or an empty vector,
 * so the error tables compare the code instead. The DNS search list tests reach their decoder
 * through the same formatting helper.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "net/protocols/dns_name.h"
#include "settings_test_support.h"

namespace {

using namespace settings_test;
using vesk::errnum;
using vesk::setting_codec;
using bytes = std::vector<uint8_t>;

// The first call has no buffer and only measures, so a negative result ends here with the code in
// rc_out and "<error>" as text. The second call must report the same length, which shows that the
// result does not depend on the buffer.
std::string format(const setting_codec* codec, const bytes& raw, int* rc_out = nullptr) {
  int len = vesk::cfg_codec_format(codec, raw.data(), raw.size(), nullptr, 0);
  if (rc_out) *rc_out = len;
  if (len < 0) return "<error>";
  // One byte more than the length, because the codec ends its text with a terminator inside the
  // given size. With exactly five bytes "hello" would come back as "hell".
  std::string text(static_cast<size_t>(len) + 1, '\0');
  int again = vesk::cfg_codec_format(codec, raw.data(), raw.size(), text.data(), text.size());
  EXPECT_EQ(again, len);
  text.resize(static_cast<size_t>(len));
  return text;
}

// Measures first and fills second, like format(). An empty vector stands for a failure as well as
// for an empty value, so callers that care must look at rc_out.
bytes parse(const setting_codec* codec, const char* text, int* rc_out = nullptr) {
  int len = vesk::cfg_codec_parse(codec, text, nullptr, 0);
  if (rc_out) *rc_out = len;
  if (len < 0) return {};
  bytes raw(static_cast<size_t>(len));
  EXPECT_EQ(vesk::cfg_codec_parse(codec, text, raw.data(), raw.size()), len);
  return raw;
}

// Keeps the low eight bits of each number.
bytes b(std::initializer_list<int> values) {
  bytes v;
  for (int x : values) v.push_back(static_cast<uint8_t>(x));
  return v;
}
bytes s(const std::string& text) { return bytes(text.begin(), text.end()); }
// Every byte of a literal but its terminator, embedded zeros included.
template <size_t N>
bytes lit(const char (&text)[N]) {
  // N counts the terminator too: lit("\x05" "ab") has N = 4 and gives the three bytes 05 61 62.
  return bytes(text, text + N - 1);
}

// ---- text <-> raw ----

struct round_trip {
  const char* name;
  const setting_codec* codec;
  const char* text;       // parsed
  bytes raw;              // what it parses to
  // Differs from the parsed text where several spellings give one value: "00:AB:cd" comes back in
  // lower case, "010" as "0x8".
  const char* formatted;  // what the raw value formats as
};

// Integers follow the C prefixes and are cut to the width of the type: "300" is 0x12c, of which
// uint8 keeps 0x2c, and "010" is octal 8. They are stored with the most significant byte first. In
// the base64 rows blanks are skipped, and in the uristring rows a percent sign without two
// hexadecimal digits after it stands for itself, then is escaped as %25 on the way back.
TEST(SettingTypes, TextAndRawForms) {
  const round_trip rows[] = {
      {"uint8 keeps the low byte", &vesk::codec_uint8, "300", b({0x2c}), "0x2c"},
      {"uint8 all ones", &vesk::codec_uint8, "255", b({0xff}), "0xff"},
      {"int8 minus one", &vesk::codec_int8, "-1", b({0xff}), "-1"},
      {"int16 minus one", &vesk::codec_int16, "-1", b({0xff, 0xff}), "-1"},
      {"uint16 octal", &vesk::codec_uint16, "010", b({0x00, 0x08}), "0x8"},
      {"uint32 big-endian", &vesk::codec_uint32, "256", b({0, 0, 1, 0}), "0x100"},
      {"int32 hexadecimal", &vesk::codec_int32, "0x7fffffff", b({0x7f, 0xff, 0xff, 0xff}), "2147483647"},
      {"int32 most negative", &vesk::codec_int32, "0x80000000", b({0x80, 0, 0, 0}), "-2147483648"},
      {"hex", &vesk::codec_hex, "00:AB:cd", b({0x00, 0xab, 0xcd}), "00:ab:cd"},
      {"hexhyp", &vesk::codec_hexhyp, "52-54-00-12-34-56", b({0x52, 0x54, 0, 0x12, 0x34, 0x56}),
       "52-54-00-12-34-56"},
      {"hexraw", &vesk::codec_hexraw, "00AB", b({0x00, 0xab}), "00ab"},
      {"base64", &vesk::codec_base64, "TWFu", s("Man"), "TWFu"},
      {"base64 padded", &vesk::codec_base64, "T Q = =", s("M"), "TQ=="},
      {"ipv4", &vesk::codec_ipv4, "192.168.0.1", b({192, 168, 0, 1}), "192.168.0.1"},
      {"ipv4 octal part", &vesk::codec_ipv4, "010.0.0.1", b({8, 0, 0, 1}), "8.0.0.1"},
      {"ipv4 hexadecimal part", &vesk::codec_ipv4, "0x0a.0.0.0xff", b({10, 0, 0, 255}), "10.0.0.255"},
      {"uristring decodes", &vesk::codec_uristring, "a%2Fb%3f", s("a/b?"), "a%2Fb%3F"},
      {"uristring lone percent", &vesk::codec_uristring, "100%", s("100%"), "100%25"},
      {"uristring no hex after percent", &vesk::codec_uristring, "%-1", s("%-1"), "%25-1"},
      {"uristring escapes", &vesk::codec_uristring, "x y=1&z", s("x y=1&z"), "x%20y%3D1%26z"},
      {"string", &vesk::codec_string, "hello world", s("hello world"), "hello world"},
  };
  for (const round_trip& row : rows) {
    SCOPED_TRACE(row.name);
    // May start unset, as parse() stores the first call's result before it can return.
    int rc;
    EXPECT_EQ(parse(row.codec, row.text, &rc), row.raw);
    EXPECT_GE(rc, 0);
    // Formats the expected bytes rather than the parsed ones, so that a parse failure does not
    // also show up as a formatting failure.
    EXPECT_EQ(format(row.codec, row.raw), row.formatted);
  }
}

// For codecs without a parser, and for raw values of a length that parsing would not produce for
// the type.
struct format_only {
  const char* name;
  const setting_codec* codec;
  bytes raw;
  const char* formatted;
};

// In busdevfn the high byte is the bus, the next five bits the device and the last three the
// function: 0x81fb gives bus 81, 0xfb >> 3 = 1f and 0xfb & 7 = 3. Integers go by the length of the
// value, not the width of the type, so four bytes under uint8 show as 0x100. A ninth leading byte
// is accepted when it only repeats the sign, here zero.
TEST(SettingTypes, TypesThatOnlyFormat) {
  const format_only rows[] = {
      {"busdevfn", &vesk::codec_busdevfn, b({0x00, 0x18}), "00:03.0"},
      {"busdevfn bus and function", &vesk::codec_busdevfn, b({0x81, 0xfb}), "81:1f.3"},
      {"uuid in stored order", &vesk::codec_uuid,
       b({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}),
       "00112233-4455-6677-8899-aabbccddeeff"},
      {"uint8 shows a wider value whole", &vesk::codec_uint8, b({0, 0, 1, 0}), "0x100"},
      {"int8 sign-extends", &vesk::codec_int8, b({0xfe}), "-2"},
      {"int16 of an empty value", &vesk::codec_int16, b({}), "0"},
      {"nine bytes with sign bytes", &vesk::codec_uint32, b({0, 0, 0, 0, 0, 0, 0, 0, 1}), "0x1"},
      {"ipv4 of a longer value", &vesk::codec_ipv4, b({10, 1, 2, 3, 4}), "10.1.2.3"},
      {"dnssl of two names", &vesk::codec_dnssl, lit("\x01" "a\x03" "com\x00\x01" "b\x03" "org\x00"), "a.com b.org"},
  };
  for (const format_only& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(format(row.codec, row.raw), row.formatted);
  }
}

struct parse_error {
  const char* name;
  const setting_codec* codec;
  const char* text;
  errnum expected;
};

// Text that is wrong for the type gives einval, while a codec that has no parser gives enotsup
// even for well-formed text. The long IPv4 part is 2^64 + 1: a parser that let the number wrap
// would see 1 and accept the address.
TEST(SettingTypes, TextThatDoesNotFitTheType) {
  const parse_error rows[] = {
      {"integer with trailing characters", &vesk::codec_uint8, "12abc", errnum::einval},
      {"signed integer with trailing characters", &vesk::codec_int32, "12abc", errnum::einval},
      {"hex without separators", &vesk::codec_hex, "00AB", errnum::einval},
      {"hex with the wrong separator", &vesk::codec_hex, "00-ab", errnum::einval},
      {"hex odd digit count", &vesk::codec_hexraw, "abc", errnum::einval},
      {"hex non-digit", &vesk::codec_hexraw, "zz", errnum::einval},
      {"base64 without padding", &vesk::codec_base64, "TQ", errnum::einval},
      {"base64 URL alphabet", &vesk::codec_base64, "T-Q=", errnum::einval},
      {"ipv4 three parts", &vesk::codec_ipv4, "1.2.3", errnum::einval},
      {"ipv4 five parts", &vesk::codec_ipv4, "1.2.3.4.5", errnum::einval},
      {"ipv4 part above 255", &vesk::codec_ipv4, "256.1.1.1", errnum::einval},
      {"ipv4 empty part", &vesk::codec_ipv4, "1..2.3", errnum::einval},
      {"ipv4 trailing blank", &vesk::codec_ipv4, "1.2.3.4 ", errnum::einval},
      {"ipv4 hex prefix without digits", &vesk::codec_ipv4, "0x.1.1.1", errnum::einval},
      {"ipv4 part that wraps a 64-bit number", &vesk::codec_ipv4, "18446744073709551617.0.0.1", errnum::einval},
      {"ipv4 negative part", &vesk::codec_ipv4, "-1.0.0.1", errnum::einval},
      {"ipv6 has no text", &vesk::codec_ipv6, "::1", errnum::enotsup},
      {"uuid has no parse", &vesk::codec_uuid, "00112233-4455-6677-8899-aabbccddeeff", errnum::enotsup},
      {"busdevfn has no parse", &vesk::codec_busdevfn, "00:03.0", errnum::enotsup},
      {"dnssl has no parse", &vesk::codec_dnssl, "a.com", errnum::enotsup},
  };
  for (const parse_error& row : rows) {
    SCOPED_TRACE(row.name);
    int rc;
    // The bytes are dropped, as only the code left in rc counts here.
    parse(row.codec, row.text, &rc);
    EXPECT_EQ(generic(rc), row.expected);
  }
}

struct format_error {
  const char* name;
  const setting_codec* codec;
  bytes raw;
  errnum expected;
};

// Lengths are judged per type: a UUID takes 16 bytes and nothing else, while IPv4 refuses three
// bytes but takes five, as the formatting table shows. A nine-byte integer fits only if its first
// byte extends the sign. In the signed row the low eight bytes start with 0xff and are negative,
// so a leading 0xfe is no sign byte and the value is out of range.
TEST(SettingTypes, ValuesThatDoNotFitTheType) {
  const format_error rows[] = {
      {"uuid of 15 bytes", &vesk::codec_uuid, bytes(15, 1), errnum::erange},
      {"uuid of 17 bytes", &vesk::codec_uuid, bytes(17, 1), errnum::erange},
      {"ipv4 of 3 bytes", &vesk::codec_ipv4, b({10, 0, 0}), errnum::einval},
      {"integer longer than 8 bytes", &vesk::codec_uint32, b({1, 0, 0, 0, 0, 0, 0, 0, 0}), errnum::erange},
      {"signed with a non-sign leading byte", &vesk::codec_int8, b({0xfe, 0xff, 0, 0, 0, 0, 0, 0, 0}),
       errnum::erange},
      {"busdevfn longer than 8 bytes", &vesk::codec_busdevfn, bytes(9, 1), errnum::erange},
      {"ipv6", &vesk::codec_ipv6, bytes(16, 0), errnum::enotsup},
      {"dnssl label past the end", &vesk::codec_dnssl, lit("\x05" "ab"), errnum::einval},
  };
  for (const format_error& row : rows) {
    SCOPED_TRACE(row.name);
    int rc;
    format(row.codec, row.raw, &rc);
    EXPECT_EQ(generic(rc), row.expected);
  }
}

// The tables compare only the general errnum. This pins the whole code, so a change to any part of
// it is noticed.
TEST(SettingTypes, TheIpv4TypeRaisesTheIpv4CodeForBadText) {
  EXPECT_EQ(vesk::error_positive(vesk::cfg_codec_parse(&vesk::codec_ipv4, "1.2.3", nullptr, 0)), 0x1c056082u);
}

TEST(SettingTypes, StringTextStaysInsideAFixedBuffer) {
  // A fixed buffer smaller than the value gets a terminated prefix and the
  // full length, as from snprintf.
  char buffer[8];
  // The fill makes a write beyond the stated size visible.
  memset(buffer, 'x', sizeof(buffer));
  // Four bytes hold three characters and the terminator, yet the result is 11, which tells the
  // caller how much was cut.
  EXPECT_EQ(vesk::cfg_codec_format(&vesk::codec_string, "hello world", 11, buffer, 4), 11);
  EXPECT_STREQ(buffer, "hel");
  // Index 4 is the first byte past the size that was passed, although the array itself goes on.
  EXPECT_EQ(buffer[4], 'x');

  // A buffer exactly as large as the value holds all but the last byte.
  EXPECT_EQ(vesk::cfg_codec_format(&vesk::codec_string, "hello", 5, buffer, 5), 5);
  EXPECT_STREQ(buffer, "hell");
  // A null buffer of size 0 just measures; format() depends on this for its first call.
  EXPECT_EQ(vesk::cfg_codec_format(&vesk::codec_string, "hello", 5, nullptr, 0), 5);
}

TEST(SettingTypes, NumberConversions) {
  uint8_t raw[4];
  EXPECT_EQ(vesk::cfg_codec_from_number(&vesk::codec_uint32, 0x12345678, raw, sizeof(raw)), 4);
  EXPECT_EQ(memcmp(raw, "\x12\x34\x56\x78", 4), 0);
  // At most `size` bytes, the most significant first; the width is returned.
  memset(raw, 0, sizeof(raw));
  // Only 12 34 are written and the other two bytes keep their zeros. A result larger than the size
  // passed is how a caller learns of the cut.
  EXPECT_EQ(vesk::cfg_codec_from_number(&vesk::codec_uint32, 0x12345678, raw, 2), 4);
  EXPECT_EQ(memcmp(raw, "\x12\x34\x00\x00", 4), 0);
  // As 64 bits, -2 is 0xfffffffffffffffe; the type's width keeps the low two bytes, ff fe.
  EXPECT_EQ(vesk::cfg_codec_from_number(&vesk::codec_int16, static_cast<uint64_t>(-2), raw, 2), 2);
  EXPECT_EQ(memcmp(raw, "\xff\xfe", 2), 0);

  uint64_t number;
  // The same two bytes are read twice: the signed type extends the sign into all 64 bits and gives
  // -2, the unsigned one gives 65534.
  EXPECT_EQ(vesk::cfg_codec_to_number(&vesk::codec_int16, "\xff\xfe", 2, &number), 0);
  EXPECT_EQ(static_cast<int64_t>(number), -2);
  EXPECT_EQ(vesk::cfg_codec_to_number(&vesk::codec_uint16, "\xff\xfe", 2, &number), 0);
  EXPECT_EQ(number, 0xfffeu);
  // Text and hex codecs have no number form, so both directions refuse them whatever the value is.
  EXPECT_EQ(generic(vesk::cfg_codec_to_number(&vesk::codec_string, "x", 1, &number)), errnum::enotsup);
  EXPECT_EQ(generic(vesk::cfg_codec_from_number(&vesk::codec_hex, 1, raw, 4)), errnum::enotsup);

  // The last eight bytes, seven ff and 80, make -128, and the first ff merely repeats the sign.
  // Success returns the length here, 9, where cfg_codec_to_number returns 0.
  EXPECT_EQ(vesk::cfg_raw_to_number(true, "\xff\xff\xff\xff\xff\xff\xff\xff\x80", 9, &number), 9);
  EXPECT_EQ(static_cast<int64_t>(number), -128);
}

// The two misses rule out folding of case and matching by prefix; an unknown name gives null.
TEST(SettingTypes, CodecsAreFoundByExactName) {
  EXPECT_EQ(vesk::cfg_find_codec("hex"), &vesk::codec_hex);
  EXPECT_EQ(vesk::cfg_find_codec("uint8"), &vesk::codec_uint8);
  EXPECT_EQ(vesk::cfg_find_codec("HEX"), nullptr);
  EXPECT_EQ(vesk::cfg_find_codec("he"), nullptr);
}

// ---- IPv4 text against the C library ----

TEST(Ipv4Text, AgreesWithTheCLibraryOnFourPartAddresses) {
  // Valid and invalid texts are mixed without a mark, since the C library decides at run time
  // which is which.
  const char* agreed[] = {
      "0.0.0.0",       "255.255.255.255", "1.2.3.4",      "010.0.0.1",   "0x7f.0.0.1",  "0X7F.0.0.01",
      "00.00.00.00",   "1.2.3.256",       "256.1.1.1",    "1.2.3.4.5",   "1.2.3.",      ".1.2.3",
      "1..2.3",        "a.b.c.d",         "1.2.3.4x",     "0xg.0.0.1",   "08.0.0.1",    "0377.0.0.1",
      "0400.0.0.1",    "0xff.0xff.0xff.0xff", "0x100.0.0.1", "",         "1.2.3.-4",    "99999999999.1.1.1",
      "0x.0.0.1",      "1.2.3.0x",        "+1.2.3.4",     "18446744073709551617.0.0.1",
  };
  for (const char* text : agreed) {
    SCOPED_TRACE(text);
    struct ::in_addr libc{};
    vesk::in_addr ours{vesk::be32::from_raw(0xdeadbeef)};
    int expected = ::inet_aton(text, &libc);
    EXPECT_EQ(vesk::inet_aton(text, &ours), expected);
    // The address is compared on success only; after a refusal its content does not matter to this
    // test.
    if (expected) EXPECT_EQ(ours.s_addr.raw(), libc.s_addr);
  }

  // Random four-part texts: each part a prefix, a few digits of its base
  // (now and then one that does not belong) and sometimes a stray
  // character, so that a fair share of them are valid.
  std::mt19937 rng(20240401);
  // The generator has a fixed seed, so each run tries the same texts and a failure can be
  // repeated. The set must not be empty, as its length is the divisor.
  auto pick = [&](const char* from) { return from[rng() % strlen(from)]; };
  int valid = 0;
  for (int n = 0; n < 5000; n++) {
    std::string text;
    for (int part = 0; part < 4; part++) {
      if (part) text += '.';
      const char* prefixes[] = {"", "", "0", "0x", "0X"};
      // Two of the five entries are empty, so about two parts in five are decimal.
      std::string prefix = prefixes[rng() % std::size(prefixes)];
      const char* digits = prefix.empty() ? "0123456789" : prefix == "0" ? "01234567" : "0123456789abcdefABCDEF";
      text += prefix;
      // Zero to three digits, so empty parts and a bare "0x" turn up as well; a bare "0" is still
      // a valid part.
      int count = static_cast<int>(rng() % 4);
      // One digit in sixteen comes from "89gG": 8 and 9 are wrong only in an octal part, g and G
      // in all of them.
      for (int i = 0; i < count; i++) text += rng() % 16 ? pick(digits) : pick("89gG");
      if (rng() % 12 == 0) text += pick("x+- ");
    }
    // The one known difference in four-part texts: the C library takes
    // blanks (and anything after them) behind the last part.
    bool differs = text.find(' ') != std::string::npos;
    // A blank can only come from the stray characters, so this skips a small share of the texts.
    if (differs) continue;
    SCOPED_TRACE(text);
    struct ::in_addr libc{};
    vesk::in_addr ours{};
    int expected = ::inet_aton(text.c_str(), &libc);
    // Stops at the first mismatch instead of reporting up to 5000 of them.
    ASSERT_EQ(vesk::inet_aton(text.c_str(), &ours), expected);
    if (expected) ASSERT_EQ(ours.s_addr.raw(), libc.s_addr);
    // Both parsers return 1 for a valid address, so the sum counts the valid texts.
    valid += expected;
  }
  // The comparison covered real addresses, not only refusals.
  EXPECT_GT(valid, 200);
}

TEST(Ipv4Text, WhereThisSystemIsStricterThanTheCLibrary) {
  // The C library also takes shorter forms and blanks after the address;
  // neither is a dotted quad.
  for (const char* text : {"1.2.3", "1", "1.2.3.4 junk", "1.2.3.4\t"}) {
    SCOPED_TRACE(text);
    struct ::in_addr libc{};
    vesk::in_addr ours{};
    // The C library's side is checked too, so the difference that the random test skips is shown
    // to be real.
    EXPECT_EQ(::inet_aton(text, &libc), 1);
    EXPECT_EQ(vesk::inet_aton(text, &ours), 0);
  }
}

TEST(Ipv4Text, DottedText) {
  vesk::in_addr a;
  ASSERT_EQ(vesk::inet_aton("10.20.30.40", &a), 1);
  EXPECT_STREQ(vesk::inet_ntoa(a), "10.20.30.40");
  ASSERT_EQ(vesk::inet_aton("255.255.255.255", &a), 1);
  EXPECT_STREQ(vesk::inet_ntoa(a), "255.255.255.255");
}

// ---- the DNS search list ----

std::string dnssl(const bytes& list, int* rc = nullptr) { return format(&vesk::codec_dnssl, list, rc); }

// The first name fills offsets 0 to 6, and the second is the label www followed by the pointer c0
// 00, which continues at offset 0.
TEST(DnsSearchList, NamesWithAndWithoutCompression) {
  // a.com, then www.a.com through a pointer back to the first name.
  EXPECT_EQ(dnssl(lit("\x01" "a\x03" "com\x00\x03" "www\xc0\x00")), "a.com www.a.com");
  // The explicit length, 1 + 7 + 1 + 3 + 1 = 13, keeps the final zero, which a plain C string
  // would lose.
  EXPECT_EQ(dnssl(s(std::string("\x07" "example\x03" "net\x00", 13))), "example.net");
  // An empty list is a valid value with empty text, not the "<error>" of a failure.
  EXPECT_EQ(dnssl({}), "");
  // Zero bytes between names are padding.
  EXPECT_EQ(dnssl(s(std::string("\x00\x01" "a\x00\x00\x00\x01" "b\x00", 9))), "a b");

  // A cut buffer gets a terminated prefix and the full length.
  bytes list = s(std::string("\x01" "a\x03" "com\x00\x01" "b\x03" "org\x00", 14));
  // The whole text "a.com b.org" has 11 characters; three of them and the terminator fit.
  char small[4];
  EXPECT_EQ(vesk::cfg_codec_format(&vesk::codec_dnssl, list.data(), list.size(), small, sizeof(small)), 11);
  EXPECT_STREQ(small, "a.c");
}

TEST(DnsSearchList, MalformedListsFailWithoutReadingPastTheValue) {
  // The row that goes round in a circle points backwards, from offset 2 to 0, and reads the same
  // label again, so a check of direction alone would not end it. In the last row 0x41 has the top
  // bits 01, which mark neither a label length (00) nor a pointer (11).
  const std::pair<const char*, std::string> rows[] = {
      {"label past the end", std::string("\x05" "abc", 4)},
      {"name without its end", std::string("\x01" "a", 2)},
      {"pointer cut in half", std::string("\x01" "a\x00\xc0", 4)},
      {"pointer forwards", std::string("\xc0\x02\x01" "a\x00", 5)},
      {"pointer to itself", std::string("\x01" "a\x00\xc0\x03", 5)},
      {"pointer round in a circle", std::string("\x01" "a\xc0\x00", 4)},
      {"reserved label kind", std::string("\x41" "a\x00", 3)},
  };
  for (const auto& [name, data] : rows) {
    SCOPED_TRACE(name);
    // An exactly sized heap copy, so that any read past it is caught.
    bytes exact(data.begin(), data.end());
    int rc;
    dnssl(exact, &rc);
    // Each kind of damage must give the same full code.
    EXPECT_EQ(vesk::error_positive(rc), 0x1c116082u);
  }
}

TEST(DnsSearchList, PointerChainsAreCapped) {
  // A root name, then names that are each one pointer to the one before:
  // the k-th of them needs k hops.
  auto chain = [](size_t k) {
    bytes data = {0};
    for (size_t i = 0; i < k; i++) {
      // The root name takes offset 0 and each pointer two bytes after it, so pointer i starts at 1
      // + 2 * i. Its target is the one before: for i = 2 that is offset 3.
      size_t target = i == 0 ? 0 : 1 + 2 * (i - 1);
      // A pointer is two bytes with the top two bits set and a 14-bit offset below them: target 3
      // becomes c0 03, and 0x101 becomes c1 01.
      data.push_back(static_cast<uint8_t>(0xc0 | target >> 8));
      data.push_back(static_cast<uint8_t>(target));
    }
    return data;
  };
  int rc;
  dnssl(chain(vesk::dns_max_pointer_hops), &rc);
  EXPECT_GE(rc, 0);
  // One hop more than the limit must fail, which pins the limit from both sides.
  dnssl(chain(vesk::dns_max_pointer_hops + 1), &rc);
  EXPECT_EQ(generic(rc), errnum::einval);

  // A name of 127 one-byte labels decodes; one of 128 does not.
  auto labels = [](size_t n) {
    bytes data;
    // Each label is two bytes, so n labels and the root take 2n + 1 bytes: 127 give 255, the
    // longest name DNS allows, and 128 give 257.
    for (size_t i = 0; i < n; i++) data.insert(data.end(), {1, 'x'});
    data.push_back(0);
    return data;
  };
  // 127 letters with 126 dots between them make 253 characters.
  EXPECT_EQ(dnssl(labels(127), &rc).size(), 127u * 2 - 1);
  dnssl(labels(128), &rc);
  EXPECT_EQ(generic(rc), errnum::einval);
}

}  // namespace
