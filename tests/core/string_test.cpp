#include "core/string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/heap.h"
#include "support/fake_platform.h"

namespace {

// Bytes that differ from their neighbours at every position, so that a copy
// from the wrong offset shows.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 3));
  return v;
}

TEST(StringMemory, MemcpyCopiesEveryLengthAndAlignmentWithoutTouchingNeighbours) {
  constexpr size_t guard = 8;
  for (size_t src_off = 0; src_off < 8; src_off++) {
    for (size_t dst_off = 0; dst_off < 8; dst_off++) {
      for (size_t len = 0; len <= 75; len++) {
        std::vector<uint8_t> src = pattern(len + 16, 1);
        std::vector<uint8_t> dst(len + 16 + 2 * guard, 0xee);
        void* ret = vesk::memcpy(&dst[guard + dst_off], &src[src_off], len);
        ASSERT_EQ(ret, &dst[guard + dst_off]);
        for (size_t i = 0; i < dst.size(); i++) {
          bool inside = i >= guard + dst_off && i < guard + dst_off + len;
          uint8_t want = inside ? src[src_off + i - guard - dst_off] : 0xee;
          ASSERT_EQ(dst[i], want) << "src+" << src_off << " dst+" << dst_off << " len " << len
                                  << " at " << i;
        }
      }
    }
  }
}

TEST(StringMemory, MemmoveHandlesOverlapInBothDirections) {
  struct row {
    const char* name;
    size_t from, to, len;
  };
  const row rows[] = {
      {"up by one", 0, 1, 20},     {"up by three", 2, 5, 17},  {"up by a word", 0, 4, 29},
      {"down by one", 1, 0, 20},   {"down by three", 5, 2, 17}, {"down by a word", 8, 4, 29},
      {"onto itself", 3, 3, 10},   {"apart", 0, 20, 10},        {"nothing", 4, 9, 0},
      {"long, down by nine", 9, 0, 101}, {"long, up by nine", 0, 9, 101}, {"long, down by 40", 40, 0, 90},
  };
  for (const row& r : rows) {
    std::vector<uint8_t> buf = pattern(136, 3);
    std::vector<uint8_t> want = buf;
    std::vector<uint8_t> moved(buf.begin() + r.from, buf.begin() + r.from + r.len);
    std::copy(moved.begin(), moved.end(), want.begin() + r.to);
    EXPECT_EQ(vesk::memmove(&buf[r.to], &buf[r.from], r.len), &buf[r.to]) << r.name;
    EXPECT_EQ(buf, want) << r.name;
  }
}

TEST(StringMemory, MemsetFillsExactlyTheBlock) {
  for (size_t off = 0; off < 4; off++) {
    for (size_t len = 0; len <= 75; len++) {
      std::vector<uint8_t> buf(88, 0x11);
      // Only the low byte of the value counts.
      EXPECT_EQ(vesk::memset(&buf[off], 0x1a5, len), &buf[off]);
      for (size_t i = 0; i < buf.size(); i++) {
        ASSERT_EQ(buf[i], i >= off && i < off + len ? 0xa5 : 0x11) << off << "/" << len << "/" << i;
      }
    }
  }
}

TEST(StringMemory, MemcmpOrdersBytesAsUnsigned) {
  const uint8_t low[] = {0x10, 0x01, 0x00};
  const uint8_t high[] = {0x10, 0xff, 0x00};
  const uint8_t tail[] = {0x10, 0x01, 0x7f};
  EXPECT_LT(vesk::memcmp(low, high, 3), 0);
  EXPECT_GT(vesk::memcmp(high, low, 3), 0);
  EXPECT_EQ(vesk::memcmp(low, low, 3), 0);
  EXPECT_NE(vesk::memcmp(low, tail, 3), 0);
  // Differences past the length do not count.
  EXPECT_EQ(vesk::memcmp(low, tail, 2), 0);
  EXPECT_EQ(vesk::memcmp(low, high, 0), 0);

  // Blocks that differ only far in, in two bytes of one word that order
  // the other way round: the first unequal byte decides.
  for (size_t at = 0; at < 70; at++) {
    std::vector<uint8_t> a = pattern(80, 5), b = a;
    b[at] = static_cast<uint8_t>(a[at] + 1);
    if (at + 1 < a.size()) b[at + 1] = static_cast<uint8_t>(a[at + 1] - 1);
    ASSERT_LT(vesk::memcmp(a.data(), b.data(), 80), 0) << at;
    ASSERT_GT(vesk::memcmp(b.data(), a.data(), 80), 0) << at;
    ASSERT_EQ(vesk::memcmp(a.data(), b.data(), at), 0) << at;
  }
}

TEST(StringMemory, MemchrFindsTheFirstByteWithinTheLength) {
  const char block[] = "abcabc\0x";
  EXPECT_EQ(vesk::memchr(block, 'b', 6), block + 1);
  EXPECT_EQ(vesk::memchr(block, 0, 8), block + 6);
  EXPECT_EQ(vesk::memchr(block, 'x', 8), block + 7);
  EXPECT_EQ(vesk::memchr(block, 'x', 7), nullptr);
  EXPECT_EQ(vesk::memchr(block, 'a' + 0x100, 6), block);
  EXPECT_EQ(vesk::memchr(block, 'a', 0), nullptr);
}

TEST(StringMemory, MemExchangeSwapsTwoBlocks) {
  char a[] = "first!";
  char b[] = "second";
  vesk::mem_exchange(a, b, 6);
  EXPECT_STREQ(a, "second");
  EXPECT_STREQ(b, "first!");
}

TEST(StringText, LengthsAndComparisons) {
  EXPECT_EQ(vesk::strlen(""), 0u);
  EXPECT_EQ(vesk::strlen("abc"), 3u);
  EXPECT_EQ(vesk::strnlen("abc", 2), 2u);
  EXPECT_EQ(vesk::strnlen("abc", 9), 3u);
  EXPECT_EQ(vesk::wcslen(u""), 0u);
  EXPECT_EQ(vesk::wcslen(u"a\u0142c"), 3u);

  struct row {
    const char *a, *b;
    size_t max;
    bool equal, equal_n, equal_case;
  };
  const row rows[] = {
      {"abc", "abc", 3, true, true, true},
      {"abc", "abd", 2, false, true, false},
      {"abc", "ab", 3, false, false, false},
      {"ab", "abc", 2, false, true, false},
      {"", "", 0, true, true, true},
      {"HeLLo", "hello", 5, false, false, true},
      // Only letters fold: '@' and '`' differ by the same bit as 'A' and 'a'.
      {"@[", "`{", 2, false, false, false},
      {"\xe9", "\xc9", 1, false, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " / " + r.b);
    EXPECT_EQ(vesk::strcmp(r.a, r.b) == 0, r.equal);
    EXPECT_EQ(vesk::strncmp(r.a, r.b, r.max) == 0, r.equal_n);
    EXPECT_EQ(vesk::strcasecmp(r.a, r.b) == 0, r.equal_case);
  }
}

TEST(StringText, StrchrFindsTheTerminatorButStrrchrNever) {
  const char text[] = "a/b/c";
  EXPECT_EQ(vesk::strchr(text, '/'), text + 1);
  EXPECT_EQ(vesk::strrchr(text, '/'), text + 3);
  EXPECT_EQ(vesk::strchr(text, 0), text + 5);
  EXPECT_EQ(vesk::strrchr(text, 0), nullptr);
  EXPECT_EQ(vesk::strchr(text, 'x'), nullptr);
  EXPECT_EQ(vesk::strrchr(text, 'x'), nullptr);
  EXPECT_EQ(vesk::strrchr("", 'a'), nullptr);
}

TEST(StringText, Strstr) {
  struct row {
    const char *haystack, *needle;
    int at;  // -1: not found
  };
  const row rows[] = {
      {"", "", -1},           {"", "a", -1},         {"abc", "", 0},
      {"abc", "abc", 0},      {"abc", "bc", 1},      {"abc", "c", 2},
      {"aab", "ab", 1},       {"abababc", "ababc", 2}, {"abc", "abcd", -1},
      {"abc", "x", -1},       {"ab", "ba", -1},
  };
  for (const row& r : rows) {
    char* found = vesk::strstr(r.haystack, r.needle);
    EXPECT_EQ(found, r.at < 0 ? nullptr : r.haystack + r.at) << r.haystack << " / " << r.needle;
  }
}

TEST(StringText, StrcpyAndStrncpyPadding) {
  char buf[8];
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(vesk::strcpy(buf, "abc"), buf);
  EXPECT_EQ(std::string(buf, 5), std::string("abc\0z", 5));

  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(vesk::strncpy(buf, "abc", 6), buf);
  EXPECT_EQ(std::string(buf, 7), std::string("abc\0\0\0z", 7));

  // A source of n or more characters leaves no terminator.
  std::memset(buf, 'z', sizeof buf);
  vesk::strncpy(buf, "abcdef", 3);
  EXPECT_EQ(std::string(buf, 4), "abcz");

  std::memset(buf, 'z', sizeof buf);
  vesk::strncpy(buf, "abc", 0);
  EXPECT_EQ(buf[0], 'z');
}

TEST(StringText, StrdupAndStrndupCopyOntoTheHeap) {
  vesk::heap_init();
  const char text[] = "hello";
  char* whole = vesk::strdup(text);
  ASSERT_NE(whole, nullptr);
  EXPECT_NE(whole, text);
  EXPECT_STREQ(whole, "hello");
  char* part = vesk::strndup(text, 3);
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(part, "hel");
  char* longer = vesk::strndup(text, 50);
  ASSERT_NE(longer, nullptr);
  EXPECT_STREQ(longer, "hello");
  vesk::free(whole);
  vesk::free(part);
  vesk::free(longer);

  // More than the whole heap cannot be had.
  std::string huge(vesk::heap_size, 'x');
  EXPECT_EQ(vesk::strdup(huge.c_str()), nullptr);
}

TEST(StringNumbers, Isspace) {
  for (int c = -128; c < 256; c++) {
    bool want = (c >= 9 && c <= 13) || c == 32;
    EXPECT_EQ(vesk::isspace(c), want) << c;
  }
}

TEST(StringNumbers, CharDigitValue) {
  struct row {
    int c;
    uint32_t value;  // 36: any value of at least 36
  };
  const row rows[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'A', 10}, {'f', 15}, {'F', 15}, {'z', 35}, {'Z', 35},
      {'/', 36}, {':', 36}, {'@', 36}, {'[', 36}, {'`', 36}, {'{', 36}, {' ', 36}, {0, 36},
      {static_cast<char>(0xe9), 36}, {static_cast<char>(0x80), 36},
  };
  for (const row& r : rows) {
    uint32_t v = vesk::char_digit_value(r.c);
    if (r.value < 36) {
      EXPECT_EQ(v, r.value) << r.c;
    } else {
      EXPECT_GE(v, 36u) << r.c;
    }
  }
}

TEST(StringNumbers, Strtoul) {
  struct row {
    const char* text;
    int base;
    uint64_t value;
    size_t end;
  };
  const row rows[] = {
      {"  -0x1f", 0, 0 - uint64_t{31}, 7},
      {"0x", 0, 0, 2},
      {"017", 0, 15, 3},
      {"0x10", 16, 0, 1},
      {"0X1aG", 0, 26, 4},
      {"0", 0, 0, 1},
      {"08", 0, 0, 1},
      {"+42", 0, 42, 3},
      {"\t\n\v\f\r 12 ", 10, 12, 8},
      {"123abc", 10, 123, 3},
      {"ff", 16, 255, 2},
      {"FFFFFFFFFFFFFFFF", 16, UINT64_MAX, 16},
      {"zz", 36, 35 * 36 + 35, 2},
      {"777", 8, 511, 3},
      {"1012", 2, 5, 3},
      {"", 10, 0, 0},
      {"   ", 10, 0, 3},
      {"-", 10, 0, 1},
      {"x1", 16, 0, 0},
      {"1\xe9", 36, 1, 1},
  };
  for (const row& r : rows) {
    char* end = nullptr;
    EXPECT_EQ(vesk::strtoul(r.text, &end, r.base), r.value) << '"' << r.text << "\" base " << r.base;
    EXPECT_EQ(end, r.text + r.end) << '"' << r.text << "\" base " << r.base;
  }
  EXPECT_EQ(vesk::strtoul("99", nullptr, 10), 99u);
}

TEST(StringNumbers, ParsePrefixReportsSignAndBase) {
  struct row {
    const char* text;
    int base_in, base_out;
    bool negative;
    size_t after;
  };
  const row rows[] = {
      {" -0x5", 0, 16, true, 4}, {"0x5", 10, 10, false, 0}, {"+012", 0, 8, false, 2},
      {"12", 0, 10, false, 0},   {"-0x5", 16, 16, true, 1},
  };
  for (const row& r : rows) {
    bool negative = !r.negative;
    int base = r.base_in;
    EXPECT_EQ(vesk::strtoul_parse_prefix(r.text, &negative, &base), r.text + r.after) << r.text;
    EXPECT_EQ(base, r.base_out) << r.text;
    EXPECT_EQ(negative, r.negative) << r.text;
  }
}

TEST(StringPaths, Basename) {
  EXPECT_STREQ(vesk::basename("a/b/c"), "c");
  EXPECT_STREQ(vesk::basename("abc"), "abc");
  EXPECT_STREQ(vesk::basename("/abc"), "abc");
  EXPECT_STREQ(vesk::basename("dir/"), "");
}

TEST(StringPaths, DirnameCutsInPlace) {
  struct row {
    const char* path;
    const char* result;
    bool in_place;
  };
  const row rows[] = {
      {"a/b/c", "a/b", true}, {"abc", ".", false}, {"/abc", "/", false},
      {"/", "/", false},      {"a/", "a", true},   {"", ".", false},
  };
  for (const row& r : rows) {
    char buf[16];
    std::strcpy(buf, r.path);
    char* result = vesk::dirname(buf);
    EXPECT_STREQ(result, r.result) << r.path;
    EXPECT_EQ(result == buf, r.in_place) << r.path;
  }
}

// The generator by plain 64-bit arithmetic.
uint32_t reference_next(uint32_t seed) { return static_cast<uint32_t>(uint64_t{40014} * seed % 2147483563u); }

TEST(StringRandom, KnownSequenceFromSeedOne) {
  vesk::srandom(1);
  EXPECT_EQ(vesk::random(), 40014);
  EXPECT_EQ(vesk::random(), 1601120196);
}

TEST(StringRandom, MatchesTheGeneratorForLargeSeeds) {
  for (uint32_t seed : {2147483562u, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu, 12345u}) {
    vesk::srandom(seed);
    uint32_t expect = seed;
    for (int i = 0; i < 1000; i++) {
      expect = reference_next(expect);
      int32_t got = vesk::random();
      ASSERT_EQ(static_cast<uint32_t>(got), expect) << "seed " << seed << " step " << i;
      ASSERT_GT(got, 0);
    }
  }
}

TEST(StringRandom, UnseededGeneratorStartsFromTheTicks) {
  // A clock of this test's own, whatever ran before it in this process.
  vesk::test::reset();
  // One tick per nanosecond: the tick count is the virtual time.
  vesk::test::state().tick_rate = 1'000'000'000;
  vesk::test::state().now_ns = (uint64_t{7} << 32) | 1;
  vesk::srandom(0);
  EXPECT_EQ(vesk::random(), 40014);
}

TEST(StringDelay, DelaysAdvanceTheClock) {
  auto& clock = vesk::test::state();
  clock.now_ns = 5;
  vesk::delay_ms(0);
  EXPECT_EQ(clock.now_ns, 5u);
  vesk::delay_ms(3);
  EXPECT_EQ(clock.now_ns, 5u + 3'000'000u);
  EXPECT_EQ(vesk::sleep(2), 0);
  EXPECT_EQ(clock.now_ns, 5u + 3'000'000u + 2'000'000'000u);
  EXPECT_EQ(clock.halts, 0u);
}

// A processor that answers the leaves below its limits with recognisable
// values and records which leaves were asked for.
struct scripted_cpu {
  uint32_t basic_max;
  uint32_t extended_max;
  std::vector<uint32_t> asked;

  void install() {
    vesk::test::state().cpuid = [this](uint32_t leaf, uint32_t, uint32_t regs[4]) {
      asked.push_back(leaf);
      regs[0] = regs[1] = regs[2] = regs[3] = 0;
      if (leaf == 0) regs[0] = basic_max;
      if (leaf == 0x80000000u) regs[0] = extended_max;
      if (leaf == 1) regs[2] = 0x1c, regs[3] = 0x1d;
      if (leaf == 0x80000001u) regs[2] = 0x8c, regs[3] = 0x8d;
    };
  }
};

TEST(StringCpu, ReadFeaturesFollowsTheReportedLeaves) {
  struct row {
    const char* name;
    uint32_t basic_max, extended_max;
    bool basic, extended;
  };
  const row rows[] = {
      {"both", 0x16, 0x80000008u, true, true},
      {"basic only", 1, 0x80000000u, true, false},
      {"no basic leaf", 0, 0x80000001u, false, true},
      {"extended query echoes a basic leaf", 0xd, 0x00000d00u, true, false},
      {"extended range of another vendor", 0xd, 0x8001ffffu, true, false},
  };
  for (const row& r : rows) {
    scripted_cpu cpu{r.basic_max, r.extended_max, {}};
    cpu.install();
    vesk::cpu_features f;
    std::memset(&f, 0xaa, sizeof f);
    vesk::cpu_read_features(&f);
    EXPECT_EQ(f.basic_ecx, r.basic ? 0x1cu : 0u) << r.name;
    EXPECT_EQ(f.basic_edx, r.basic ? 0x1du : 0u) << r.name;
    EXPECT_EQ(f.extended_ecx, r.extended ? 0x8cu : 0u) << r.name;
    EXPECT_EQ(f.extended_edx, r.extended ? 0x8du : 0u) << r.name;
    bool asked_basic = std::count(cpu.asked.begin(), cpu.asked.end(), 1u) != 0;
    bool asked_extended = std::count(cpu.asked.begin(), cpu.asked.end(), 0x80000001u) != 0;
    EXPECT_EQ(asked_basic, r.basic) << r.name;
    EXPECT_EQ(asked_extended, r.extended) << r.name;
  }
  vesk::test::state().cpuid = nullptr;
}

TEST(StringCpu, NoCpuidMeansNoFeaturesAndNoQueries) {
  scripted_cpu cpu{0x16, 0x80000008u, {}};
  cpu.install();
  vesk::test::state().cpuid_present = false;
  EXPECT_FALSE(vesk::cpu_has_cpuid());
  vesk::cpu_features f;
  std::memset(&f, 0xaa, sizeof f);
  vesk::cpu_read_features(&f);
  EXPECT_EQ(f.basic_ecx | f.basic_edx | f.extended_ecx | f.extended_edx, 0u);
  EXPECT_TRUE(cpu.asked.empty());
  vesk::test::state().cpuid = nullptr;
}

}  // namespace
