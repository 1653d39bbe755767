#include "cli/escseq.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct call {
  vesk::u32 code;
  vesk::u32 count;
  std::vector<int> params;
  bool operator==(const call&) const = default;
};

std::vector<call>* calls_seen = nullptr;

void record(vesk::escseq_state*, vesk::u32 count, const int* params) {
  // The handler's code is recovered from the table row through the state's
  // function field, which still holds the completed sequence.
  calls_seen->push_back({0, count, std::vector<int>(params, params + vesk::escseq_max_params)});
}

constexpr vesk::escseq_handler handlers[] = {
    {'H', record},
    {'m', record},
    {vesk::escseq_private('l'), record},
    {vesk::escseq_private('h'), record},
    {0, nullptr},
};

class EscseqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls_seen = &calls;
    state.handlers = handlers;
  }
  void TearDown() override { calls_seen = nullptr; }

  // Feeds the text; returns what the parser handed back as ordinary output,
  // and records the function code of each completed call.
  std::string feed(const std::string& text) {
    std::string out;
    for (char ch : text) {
      size_t before = calls.size();
      int r = vesk::escseq_feed(&state, static_cast<unsigned char>(ch));
      if (r >= 0) out.push_back(static_cast<char>(r));
      if (calls.size() > before) calls.back().code = state.function;
    }
    return out;
  }

  vesk::escseq_state state{};
  std::vector<call> calls;
};

constexpr int none = vesk::escseq_param_absent;

TEST_F(EscseqTest, OrdinaryTextPassesThroughAndSequencesAreSwallowed) {
  EXPECT_EQ(feed("ab\x1b[1;2Hcd"), "abcd");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (call{'H', 2, {1, 2, none, none, none}}));
}

TEST_F(EscseqTest, SequencesCallTheirHandlerWithParameters) {
  struct row {
    const char* name;
    std::string input;
    call expected;
  };
  const row rows[] = {
      {"private hide", "\x1b[?25l", {vesk::escseq_private('l'), 1, {25, none, none, none, none}}},
      {"private show", "\x1b[?25h", {vesk::escseq_private('h'), 1, {25, none, none, none, none}}},
      {"no parameter", "\x1b[m", {'m', 1, {none, none, none, none, none}}},
      {"bracket optional",
       "\x1b"
       "0m",
       {'m', 1, {0, none, none, none, none}}},
      {"empty middle", "\x1b[1;;3m", {'m', 3, {1, none, 3, none, none}}},
      {"five parameters", "\x1b[1;2;3;4;5m", {'m', 5, {1, 2, 3, 4, 5}}},
      {"leading zeros", "\x1b[007H", {'H', 1, {7, none, none, none, none}}},
  };
  for (const row& r : rows) {
    calls.clear();
    EXPECT_EQ(feed(r.input), "") << r.name;
    ASSERT_EQ(calls.size(), 1u) << r.name;
    EXPECT_EQ(calls[0], r.expected) << r.name;
  }
}

TEST_F(EscseqTest, SixthParameterAbandonsTheSequence) {
  // The fifth ';' ends the sequence without a call; the final byte is then
  // ordinary output.
  EXPECT_EQ(feed("\x1b[1;2;3;4;5;6H"), "6H");
  EXPECT_TRUE(calls.empty());
}

TEST_F(EscseqTest, UnknownFinalByteCallsNothingAndEndsTheSequence) {
  EXPECT_EQ(feed("\x1b[2Jx"), "x");
  EXPECT_TRUE(calls.empty());
}

TEST_F(EscseqTest, EscapeInsideASequenceEndsItWithoutStartingANewOne) {
  EXPECT_EQ(feed("\x1b[1\x1b"
                 "m"),
            "m");
  EXPECT_TRUE(calls.empty());
}

TEST_F(EscseqTest, HugeNumbersSaturate) {
  EXPECT_EQ(feed("\x1b[99999999999999999999;2147483647;2147483648H"), "");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params[0], 2147483647);
  EXPECT_EQ(calls[0].params[1], 2147483647);
  EXPECT_EQ(calls[0].params[2], 2147483647);
}

TEST_F(EscseqTest, NoHandlerTableIsSafe) {
  state.handlers = nullptr;
  EXPECT_EQ(feed("\x1b[1mz"), "z");
}

}  // namespace
