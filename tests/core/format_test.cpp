/*
 * Checks the vesk formatting routines against exact expected bytes, from the
 * character-by-character core up to the wrappers that print to consoles or allocate on the heap.
 * Variadic helpers pack a call's arguments into a va_list and hand back text or a count that a
 * test can compare. Buffers are filled with 'Z' beforehand, so a byte that was stored can be told
 * from one that was left alone. The console test puts a capturing backend in place of the
 * consoles, and the heap-backed tests call heap_init first to start from a fresh heap.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/console.h"
#include "core/errors.h"
#include "core/heap.h"

namespace {

using namespace std::string_literals;

// The text snprintf produces, up to the length it reports, so that stored
// zero characters show.
std::string fmt(const char* format, ...) {
  char buf[128];
  // Without the fill, a zero already on the stack could pass for the terminator that the check
  // below looks for.
  std::memset(buf, 'Z', sizeof buf);
  va_list args;
  va_start(args, format);
  uint64_t n = vesk::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  EXPECT_LT(n, sizeof buf);
  EXPECT_EQ(buf[n], 0) << "terminator";
  // Built from the reported length, not up to the first zero, so "[%c]" with 0 yields three
  // characters instead of one.
  return std::string(buf, n);
}

// One row of the conversion table. The captureless lambda converts to a plain function pointer and
// holds the typed arguments, which a table could not store otherwise.
struct format_case {
  const char* format;
  std::string (*run)(const char* format);
  // A std::string because an expected text may contain a zero character, as in "[\0]"s.
  std::string expected;
};

// 0x141 does not fit a byte; its low byte is 0x41, 'A', so the table expects "abAc" for this text.
const char16_t wide_text[] = {u'a', u'b', 0x141, u'c', 0};

TEST(Format, Conversions) {
  // A trailing "|%d" with the single argument 7 shows that an unrecognised conversion consumes no
  // argument: "%u|%d" gives "u|7". Hexadecimal widths count digits without the prefix, so "%#08x"
  // of 0x1234 gives eight digits after "0x", while decimal widths include the sign, so "%04d" of
  // -42 gives "-042". Without a length modifier just the low 32 bits count: 1 << 40 prints as 0
  // with "%x". Clipped numbers come to 31 characters in all, such as 29 spaces and "-1".
  const format_case cases[] = {
      // Plain text and literal conversions.
      {"plain text", [](const char* f) { return fmt(f); }, "plain text"},
      {"", [](const char* f) { return fmt(f); }, ""},
      {"100%%", [](const char* f) { return fmt(f); }, "100%"},
      {"%5%|%d", [](const char* f) { return fmt(f, 7); }, "%|7"},
      {"%u|%d", [](const char* f) { return fmt(f, 7); }, "u|7"},
      {"%-5s|%d", [](const char* f) { return fmt(f, 7); }, "-5s|7"},
      {"%4.4lx|%d", [](const char* f) { return fmt(f, 7); }, ".4lx|7"},
      {"%+d|%d", [](const char* f) { return fmt(f, 7); }, "+d|7"},
      {"% d|%d", [](const char* f) { return fmt(f, 7); }, " d|7"},
      {"%f|%d", [](const char* f) { return fmt(f, 7); }, "f|7"},
      {"abc%", [](const char* f) { return fmt(f); }, "abc"},
      {"abc%08l", [](const char* f) { return fmt(f); }, "abc"},

      // Characters and texts.
      {"[%c]", [](const char* f) { return fmt(f, 'q'); }, "[q]"},
      {"[%5c]", [](const char* f) { return fmt(f, 'q'); }, "[q]"},
      {"[%c]", [](const char* f) { return fmt(f, 0x141); }, "[A]"},
      {"[%c]", [](const char* f) { return fmt(f, 0); }, "[\0]"s},
      {"[%lc]", [](const char* f) { return fmt(f, 'q'); }, "[q]"},
      {"[%lc]", [](const char* f) { return fmt(f, 0); }, "[]"},
      {"[%s]", [](const char* f) { return fmt(f, "text"); }, "[text]"},
      {"[%8s]", [](const char* f) { return fmt(f, "text"); }, "[text]"},
      {"[%s]", [](const char* f) { return fmt(f, static_cast<const char*>(nullptr)); }, "[<NULL>]"},
      {"[%ls]", [](const char* f) { return fmt(f, wide_text); }, "[abAc]"},
      {"[%ls]", [](const char* f) { return fmt(f, static_cast<const char16_t*>(nullptr)); }, "[]"},
      {"[%s|%s]", [](const char* f) { return fmt(f, "a", "b"); }, "[a|b]"},

      // Hexadecimal.
      {"%x", [](const char* f) { return fmt(f, 0xbeefu); }, "beef"},
      {"%X", [](const char* f) { return fmt(f, 0xbeefu); }, "BEEF"},
      {"%x", [](const char* f) { return fmt(f, 0u); }, "0"},
      {"%#08x", [](const char* f) { return fmt(f, 0x1234u); }, "0x00001234"},
      {"%08x", [](const char* f) { return fmt(f, 0x1234u); }, "00001234"},
      {"%8x", [](const char* f) { return fmt(f, 0x1234u); }, "    1234"},
      {"%#8x", [](const char* f) { return fmt(f, 0x1234u); }, "0x    1234"},
      {"%0#8X", [](const char* f) { return fmt(f, 0xabcu); }, "0X00000ABC"},
      {"%#x", [](const char* f) { return fmt(f, 0u); }, "0x0"},
      {"%#02x", [](const char* f) { return fmt(f, 0x80u); }, "0x80"},
      {"%02x:%02x", [](const char* f) { return fmt(f, 0x5u, 0xa0u); }, "05:a0"},
      {"%hX", [](const char* f) { return fmt(f, 0x12345u); }, "12345"},
      {"%hhx", [](const char* f) { return fmt(f, 0x1ffu); }, "1ff"},
      {"%lx", [](const char* f) { return fmt(f, uint64_t{1} << 40); }, "10000000000"},
      {"%x|%x", [](const char* f) { return fmt(f, uint64_t{1} << 40, 0x77u); }, "0|77"},
      {"%llx", [](const char* f) { return fmt(f, UINT64_MAX); }, "ffffffffffffffff"},
      {"%#lX", [](const char* f) { return fmt(f, uint64_t{0xfedcba9876543210}); }, "0XFEDCBA9876543210"},
      {"%zx", [](const char* f) { return fmt(f, size_t{1} << 36); }, "1000000000"},
      {"%lhx", [](const char* f) { return fmt(f, 0x1234u); }, "1234"},
      {"%x", [](const char* f) { return fmt(f, UINT32_MAX); }, "ffffffff"},

      // Pointers: flags ignored, padding between the prefix and the digits.
      {"%p", [](const char* f) { return fmt(f, reinterpret_cast<void*>(0x1234)); }, "0x1234"},
      {"%8p", [](const char* f) { return fmt(f, reinterpret_cast<void*>(0x1234)); }, "0x    1234"},
      {"%08p", [](const char* f) { return fmt(f, reinterpret_cast<void*>(0xAB)); }, "0x      ab"},
      {"%#p", [](const char* f) { return fmt(f, reinterpret_cast<void*>(0xAB)); }, "0xab"},
      {"%p", [](const char* f) { return fmt(f, static_cast<void*>(nullptr)); }, "0x0"},
      {"%p", [](const char* f) { return fmt(f, reinterpret_cast<void*>(UINTPTR_MAX)); }, "0xffffffffffffffff"},

      // Decimal.
      {"%d", [](const char* f) { return fmt(f, 0); }, "0"},
      {"%d", [](const char* f) { return fmt(f, 42); }, "42"},
      {"%i", [](const char* f) { return fmt(f, -42); }, "-42"},
      {"%d", [](const char* f) { return fmt(f, -42); }, "-42"},
      {"%4d", [](const char* f) { return fmt(f, -42); }, " -42"},
      {"%04d", [](const char* f) { return fmt(f, -42); }, "-042"},
      {"%02d", [](const char* f) { return fmt(f, -42); }, "-42"},
      {"%05d", [](const char* f) { return fmt(f, 42); }, "00042"},
      {"%5d", [](const char* f) { return fmt(f, 42); }, "   42"},
      {"%0d", [](const char* f) { return fmt(f, 42); }, "42"},
      {"%#d", [](const char* f) { return fmt(f, 42); }, "42"},
      {"%d", [](const char* f) { return fmt(f, INT32_MIN); }, "-2147483648"},
      {"%d", [](const char* f) { return fmt(f, INT32_MAX); }, "2147483647"},
      {"%hd", [](const char* f) { return fmt(f, 70000); }, "70000"},
      {"%ld", [](const char* f) { return fmt(f, INT64_MIN); }, "-9223372036854775808"},
      {"%lld", [](const char* f) { return fmt(f, INT64_MAX); }, "9223372036854775807"},
      {"%zd", [](const char* f) { return fmt(f, int64_t{-5000000000}); }, "-5000000000"},
      {"%d|%d", [](const char* f) { return fmt(f, uint64_t{0xffffffff00000005}, 6); }, "5|6"},
      {"%025ld", [](const char* f) { return fmt(f, INT64_MIN); }, "-000009223372036854775808"},

      // Widths beyond the scratch area are clipped to it.
      {"[%40d]", [](const char* f) { return fmt(f, -1); }, "[" + std::string(29, ' ') + "-1]"},
      {"[%040d]", [](const char* f) { return fmt(f, -1); }, "[-" + std::string(29, '0') + "1]"},
      {"[%#040x]", [](const char* f) { return fmt(f, 1u); }, "[0x" + std::string(28, '0') + "1]"},
      {"[%99999999999999999999p]", [](const char* f) { return fmt(f, static_cast<void*>(nullptr)); },
       "[0x" + std::string(28, ' ') + "0]"},
  };
  for (const format_case& c : cases) {
    EXPECT_EQ(c.run(c.format), c.expected) << "format \"" << c.format << '"';
  }
}

// Gives the count back as decimal text. The size is signed here, so that negative values reach
// vsnprintf_clamped unchanged.
std::string run_clamped(char* buf, int64_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint64_t n = vesk::vsnprintf_clamped(buf, size, format, args);
  va_end(args);
  return std::to_string(n);
}

TEST(Format, SnprintfCutsTheTextButReportsItsFullLength) {
  struct row {
    uint64_t size;
    std::string stored;  // buffer contents afterwards, 8 bytes
  };
  // A size of n leaves room for n - 1 characters and the terminator: 4 stores "hel" and a zero.
  // Size 1 stores the terminator alone, size 0 nothing, and bytes behind the terminator keep their
  // 'Z'.
  const row rows[] = {
      {0, "ZZZZZZZZ"},
      {1, "\0ZZZZZZZ"s},
      {4, "hel\0ZZZZ"s},
      {5, "hell\0ZZZ"s},
      {6, "hello\0ZZ"s},
      {8, "hello\0ZZ"s},
  };
  for (const row& r : rows) {
    char buf[8];
    // Refilled for each row, so that text from a larger or earlier size cannot hide a missing
    // store.
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(vesk::snprintf(buf, r.size, "%s", "hello"), 5u) << "size " << r.size;
    EXPECT_EQ(std::string(buf, sizeof buf), r.stored) << "size " << r.size;
  }
  // Nothing is stored at all when there is no room.
  EXPECT_EQ(vesk::snprintf(nullptr, 0, "%d-%s", 123, "abc"), 7u);
}

TEST(Format, ClampedSizesBelowZeroStoreNothing) {
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  // A negative size acts like 0: the three digits of "abc" are counted but not stored.
  EXPECT_EQ(run_clamped(buf, -5, "%x", 0xabcu), "3");
  EXPECT_EQ(std::string(buf, sizeof buf), "ZZZZZZZZ");
  // Three characters need four bytes, so a size of 3 keeps "ab" plus the terminator and leaves the
  // fourth byte alone.
  EXPECT_EQ(run_clamped(buf, 3, "%x", 0xabcu), "3");
  EXPECT_EQ(std::string(buf, 4), "ab\0Z"s);
  // The most negative value is the edge case, because negating it would overflow.
  EXPECT_EQ(vesk::snprintf_clamped(buf, INT64_MIN, "abc"), 3u);
  EXPECT_EQ(vesk::snprintf_clamped(buf, 8, "a%cc", 'b'), 3u);
  EXPECT_STREQ(buf, "abc");
}

// A sink that records everything it is handed and the count it saw.
struct recording_sink {
  // Must stay the first member: record gets a pointer to this field and casts it back to the whole
  // recording_sink.
  vesk::format_sink sink;
  std::string seen;
  std::string counts;
};

void record(vesk::format_sink* sink, char c) {
  auto* r = reinterpret_cast<recording_sink*>(sink);
  r->seen.push_back(c);
  // The counts are joined without a separator, so they read unambiguously just for texts of up to
  // ten characters.
  r->counts += std::to_string(sink->count);
}

uint64_t format_into(recording_sink* r, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Passes the embedded sink, from which record finds its way back to the strings around it.
  uint64_t n = vesk::format_core(&r->sink, format, args);
  va_end(args);
  return n;
}

TEST(Format, CoreHandsEveryCharacterToTheSinkAndCountsIt) {
  // The count starts at 99 so that a core which merely went on counting would be noticed.
  recording_sink r{{record, 99}, {}, {}};
  // "%c" with 0 hands over a zero character, but "%lc" with 0 hands over nothing. That leaves a,
  // zero, b, 4 and 2, five characters in all.
  EXPECT_EQ(format_into(&r, "a%cb%lc%d", 0, 0, 42), 5u);
  EXPECT_EQ(r.seen, "a\0b42"s);
  // The count starts again at 0 and each character sees its own index.
  EXPECT_EQ(r.counts, "01234");
  EXPECT_EQ(r.sink.count, 5u);
}

TEST(Format, HexDigitWriter) {
  struct row {
    uint64_t value;
    int width;
    uint32_t flags;
    const char* text;
  };
  // The width is a minimum for the digits alone: 2 does not cut "ABC", and 5 with a prefix and
  // zero padding gives "0x" followed by "00abc". Upper case is the default, and zero still yields
  // one digit.
  const row rows[] = {
      {0, 0, 0, "0"},
      {0xabc, 0, 0, "ABC"},
      {0xabc, 0, vesk::format_flag_lower, "abc"},
      {0xabc, 6, vesk::format_flag_zero_pad, "000ABC"},
      {0xabc, 6, 0, "   ABC"},
      {0xabc, 2, vesk::format_flag_alternate, "0XABC"},
      {0xabc, 5, vesk::format_flag_alternate | vesk::format_flag_lower | vesk::format_flag_zero_pad,
       "0x00abc"},
      {UINT64_MAX, 0, vesk::format_flag_lower | vesk::format_flag_alternate, "0xffffffffffffffff"},
  };
  for (const row& r : rows) {
    char scratch[32];
    char* end = scratch + sizeof scratch;
    // The writer fills the scratch area backwards from its end and returns the first character.
    // The text is the range from start to end, with no terminator to rely on.
    char* start = vesk::format_hex_digits(end, r.value, r.width, r.flags);
    EXPECT_EQ(std::string(start, end), r.text);
  }
}

// At namespace scope because the backend's putchar is a plain function pointer and its lambda can
// capture nothing.
std::string console_text;

TEST(Format, PrintfWritesToTheConsoles) {
  // Each character is logged as its decimal code and a comma, which makes control characters and
  // the sign of high ones visible.
  const vesk::console_backend capture[] = {
      {.disabled = 0,
       .putchar = [](int c) { console_text += std::to_string(c) + ","; },
       .usage = vesk::console_usage_all},
  };
  vesk::table_override<vesk::console_backend> consoles(vesk::console_backends, capture);
  // The count is the formatter's; the console adds its carriage return.
  EXPECT_EQ(vesk::printf("%c=%d\n", 0xe9, 5), 4u);
  // 0xe9 arrives as 233, not as a negative char value. The newline arrives as 13 and then 10, so
  // five codes are logged for a count of 4.
  EXPECT_EQ(console_text, "233,61,53,13,10,");
}

TEST(Format, AsprintfAllocatesTheTextOnTheHeap) {
  vesk::heap_init();
  char* text = nullptr;
  // The result is the length without the terminator: 3 + 1 + 4 + 1 + 4 = 13.
  EXPECT_EQ(vesk::asprintf(&text, "%s-%04d-%#x", "net", 7, 0xffu), 13);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "net-0007-0xff");
  vesk::free(text);

  // Cleared so that the old pointer cannot satisfy the check below. An empty text still gets a
  // block, which holds the terminator.
  text = nullptr;
  EXPECT_EQ(vesk::asprintf(&text, "%s", ""), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text[0], 0);
  vesk::free(text);
}

TEST(Format, AsprintfReportsOutOfMemory) {
  vesk::heap_init();
  // As many characters as the whole area has bytes, so the text cannot fit once its terminator is
  // added.
  std::string huge(vesk::heap_size, 'x');
  // Starts out non-null to show that a failing call stores a null pointer.
  char* text = reinterpret_cast<char*>(1);
  int rc = vesk::asprintf(&text, "%s", huge.c_str());
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::enomem)) << rc;
  EXPECT_EQ(text, nullptr);
}

}  // namespace
