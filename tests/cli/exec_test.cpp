// Command-line execution, the small commands and the shell: which
// commands run with which words, the status, "errno", and the text shown.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/basic_commands.h"
#include "cli/exec.h"
#include "cli/shell.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "settings/builtin.h"
#include "settings/predefined.h"
#include "settings/setting_codec.h"
#include "settings/tree.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/world.h"
#include "support/screen_model.h"

namespace {

using vesk::test::heap_in_use;
using vesk::test::settings_reset;
using vesk::test::without_cr;

using vesk::errnum;

std::vector<std::string>* runs = nullptr;

std::string joined(int argc, char** argv) {
  std::string s = argv[0];
  for (int i = 1; i < argc; i++) s += std::string("[") + argv[i] + "]";
  return s;
}

constexpr int failure = vesk::error_code(errnum::eio, vesk::errfile_exec, 7);

int cmd_ok(int argc, char** argv) {
  runs->push_back(joined(argc, argv));
  return 0;
}
int cmd_fail(int argc, char** argv) {
  runs->push_back(joined(argc, argv));
  return failure;
}
int cmd_stop1(int argc, char** argv) {
  runs->push_back(joined(argc, argv));
  vesk::cmdline_request_stop(vesk::cmdline_stop::line);
  return 0;
}

constexpr vesk::shell_command test_commands[] = {
    {"ok", cmd_ok},       {"fail", cmd_fail},         {"stop1", cmd_stop1},
    {"echo", vesk::cmd_echo}, {"isset", vesk::cmd_isset}, {"iseq", vesk::cmd_iseq},
    {"sleep", vesk::cmd_sleep}, {"exit", vesk::cmd_exit}, {"shell", vesk::cmd_shell},
    {"help", vesk::cmd_help},
};

class Exec : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    vesk::cfg_builtin_init();
    vesk::cmdline_last_errno = 0;
    vesk::builtin_set_last_error(0);
    runs = &ran;
  }
  void TearDown() override {
    settings_reset();
    runs = nullptr;
    (void)vesk::cmdline_stop_requested(vesk::cmdline_stop::all);
  }

  // Stores a setting given as "[path/]name[:type]" and its text.
  void set(const char* name, const char* value) {
    std::string text = name;
    vesk::settings_block* block = nullptr;
    vesk::setting_descriptor desc{};
    ASSERT_EQ(vesk::cfg_parse_name(text.data(), vesk::cfg_create_child, &block, &desc), 0) << name;
    ASSERT_EQ(vesk::cfg_store_text(block, &desc, value), 0) << name;
  }

  int run(const char* line) {
    ran.clear();
    return vesk::cmdline_run(line);
  }

  std::string printed() { return without_cr(vesk::test::console().take_output()); }

  vesk::u32 errno_setting() { return static_cast<vesk::u32>(vesk::cfg_fetch_unsigned(nullptr, &vesk::setting_errno)); }

  std::vector<std::string> ran;
  vesk::test::console_install consoles;
  vesk::table_override<vesk::shell_command> commands{vesk::shell_commands, test_commands};
};

TEST_F(Exec, CaseTable) {
  set("sep:string", "a ; b");
  set("amp:string", "x && y");
  const vesk::u32 failed = vesk::error_positive(failure);
  struct row {
    const char* name;
    const char* line;
    std::vector<std::string> ran;
    int status;
    // "errno" afterwards, starting from 0.
    vesk::u32 errno_after;
    // Whether a whole-shell stop is left for the caller.
    bool stop_all = false;
  };
  const std::vector<row> rows = {
      {"empty line", "", {}, 0, 0},
      {"white space only", " \t \v ", {}, 0, 0},
      {"comment line", "# ok never", {}, 0, 0},
      {"comment ends the line", "ok a # b ; ok c", {"ok[a]"}, 0, 0},
      {"a#b is one word", "ok a#b", {"ok[a#b]"}, 0, 0},
      {"operators need a word of their own", "ok a&&b x;y", {"ok[a&&b][x;y]"}, 0, 0},
      {"|| after a failure runs", "fail || ok x", {"fail", "ok[x]"}, 0, failed},
      {"|| after a success is skipped", "ok || ok x", {"ok"}, 0, 0},
      {"; runs after a skipped segment", "ok || ok x ; ok y", {"ok", "ok[y]"}, 0, 0},
      {"a skipped segment passes success on", "ok || ok x || ok y", {"ok"}, 0, 0},
      {"a skipped segment passes failure on", "fail && ok x || ok y", {"fail", "ok[y]"}, 0, failed},
      {"&& after a failure is skipped", "fail && ok x", {"fail"}, failure, failed},
      {"after a failure || then && both run", "fail || ok x && ok y", {"fail", "ok[x]", "ok[y]"}, 0, failed},
      {"; after a failure runs", "fail ; ok z", {"fail", "ok[z]"}, 0, failed},
      {"empty segments run nothing", "ok ; ; ok z", {"ok", "ok[z]"}, 0, 0},
      {"an empty last segment gives 0", "fail ;", {"fail"}, 0, failed},
      {"an expanded ; stays inside its word", "ok ${sep}", {"ok[a ; b]"}, 0, 0},
      {"an expanded && is no operator", "fail ${amp} || ok", {"fail[x && y]", "ok"}, 0, failed},
      {"an unknown setting expands to nothing", "ok ${nosuch}x", {"ok[x]"}, 0, 0},
      {"stop level 1 ends the line and is consumed", "stop1 ; ok x", {"stop1"}, 0, 0},
      {"exit ends the line and leaves level 2", "ok ; exit 3 ; ok x", {"ok"}, 3, 3, true},
  };
  for (const row& r : rows) {
    vesk::cmdline_last_errno = 0;
    vesk::builtin_set_last_error(0);
    EXPECT_EQ(run(r.line), r.status) << r.name;
    EXPECT_EQ(ran, r.ran) << r.name;
    EXPECT_EQ(errno_setting(), r.errno_after) << r.name;
    // Level 1 is never left over; level 2 answers every level.
    EXPECT_EQ(vesk::cmdline_stop_requested(vesk::cmdline_stop::line), r.stop_all ? 1 : 0) << r.name;
    EXPECT_EQ(vesk::cmdline_stop_requested(vesk::cmdline_stop::all), r.stop_all ? 1 : 0) << r.name;
  }
}

TEST_F(Exec, ErrnoFollowsTheLastFailure) {
  EXPECT_EQ(run("fail"), failure);
  EXPECT_EQ(vesk::cmdline_last_errno, vesk::error_positive(failure));
  EXPECT_EQ(errno_setting(), vesk::error_positive(failure));
  // A success leaves it.
  EXPECT_EQ(run("ok"), 0);
  EXPECT_EQ(errno_setting(), vesk::error_positive(failure));
}

TEST_F(Exec, UnknownCommandsAreReportedAndComparedExactly) {
  int rc = run("Echo hi");
  EXPECT_TRUE(vesk::error_is(rc, errnum::enoexec));
  EXPECT_EQ(printed(), "Echo: command not found\n");
  EXPECT_EQ(errno_setting(), vesk::error_positive(rc));
}

TEST_F(Exec, ExitWithABadNumberDoesNotStop) {
  EXPECT_TRUE(vesk::error_is(run("exit 3x"), errnum::einval));
  EXPECT_EQ(vesk::cmdline_stop_requested(vesk::cmdline_stop::line), 0);
}

TEST_F(Exec, AFailedExpansionFreesEverythingAndRunsNothing) {
  // A value that names itself makes the expansion give up.
  set("loop:string", "${loop}${loop}");
  size_t before = heap_in_use();
  EXPECT_TRUE(vesk::error_is(run("ok a ${loop} ; ok b"), errnum::enomem));
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(heap_in_use(), before);
}

TEST_F(Exec, LinesLeaveTheHeapAsTheyFoundIt) {
  set("sep:string", "a ; b");
  size_t before = heap_in_use();
  (void)run("ok ${sep} || fail && echo -n x y ; nosuch");
  EXPECT_EQ(heap_in_use(), before);
}

TEST_F(Exec, JoinArgs) {
  std::string a = "a", empty = "", c = "c";
  char* words[] = {a.data(), empty.data(), c.data(), nullptr};
  char* joined_text = vesk::cmdline_join_args(words);
  EXPECT_STREQ(joined_text, "a  c");
  vesk::free(joined_text);
  char* none[] = {nullptr};
  joined_text = vesk::cmdline_join_args(none);
  EXPECT_STREQ(joined_text, "");
  vesk::free(joined_text);
}

TEST_F(Exec, SplitCountsAndCutsWords) {
  char text[] = "  one\ttwo \r\n three";
  char* words[4] = {};
  EXPECT_EQ(vesk::cmdline_split(text, nullptr), 3);
  EXPECT_STREQ(text, "  one\ttwo \r\n three");
  EXPECT_EQ(vesk::cmdline_split(text, words), 3);
  EXPECT_STREQ(words[0], "one");
  EXPECT_STREQ(words[1], "two");
  EXPECT_STREQ(words[2], "three");
}

// ---- The small commands ----

TEST_F(Exec, Echo) {
  set("sep:string", "a ; b");
  struct row {
    const char* line;
    const char* shown;
  };
  const row rows[] = {
      {"echo a # b", "a\n"},
      {"echo a#b", "a#b\n"},
      {"echo -n x  y", "x y"},
      {"echo ${sep}", "a ; b\n"},
      {"echo", "\n"},
      {"echo -- -n", "-n\n"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(run(r.line), 0) << r.line;
    EXPECT_EQ(printed(), r.shown) << r.line;
  }
}

TEST_F(Exec, IssetAndIseq) {
  EXPECT_TRUE(vesk::error_is(run("isset ${ip}"), errnum::enoent));
  set("ip", "10.0.0.1");
  EXPECT_EQ(run("isset ${ip}"), 0);
  EXPECT_EQ(run("iseq ${ip} 10.0.0.1"), 0);
  EXPECT_TRUE(vesk::error_is(run("iseq a b"), errnum::erange));
  EXPECT_TRUE(vesk::error_is(run("iseq a"), errnum::erange));
  printed();
}

TEST_F(Exec, SleepWaitsTheFullTime) {
  vesk::u64 start = vesk::test::now_ms();
  EXPECT_EQ(run("sleep 1"), 0);
  EXPECT_GT(vesk::test::now_ms() - start, 1000u);
  EXPECT_LT(vesk::test::now_ms() - start, 1010u);
}

TEST_F(Exec, SleepEndsOnCtrlCAndDropsOtherKeys) {
  vesk::test::console().type_after_ms(500, "x");
  vesk::test::console().type_after_ms(1000, "\x03");
  vesk::test::console().type_after_ms(1500, "y");
  vesk::u64 start = vesk::test::now_ms();
  EXPECT_TRUE(vesk::error_is(run("sleep 2"), errnum::ecanceled));
  EXPECT_LT(vesk::test::now_ms() - start, 1100u);
  // The x was read and dropped; the y is still waiting.
  ASSERT_EQ(vesk::test::console().keys.size(), 1u);
  EXPECT_EQ(vesk::test::console().keys.front().byte, 'y');
}

TEST_F(Exec, TimePrintsTheCommandsDurationAndPassesItsStatusOn) {
  // Not a power of ten, so that the rounding shows; put back afterwards,
  // for the tests that run after this one in the same process.
  struct rate_kept {
    uint64_t rate = vesk::test::state().tick_rate;
    ~rate_kept() { vesk::test::state().tick_rate = rate; }
  } kept;
  vesk::test::state().tick_rate = 3000;
  char time[] = "time", sleep[] = "sleep", one[] = "1", iseq[] = "iseq", a[] = "a", b[] = "b";
  char* sleeping[] = {time, sleep, one, nullptr};
  vesk::u64 start = vesk::test::now_ms();
  EXPECT_EQ(vesk::cmd_time(3, sleeping), 0);
  vesk::u64 took = vesk::test::now_ms() - start;
  ASSERT_GT(took, 1000u);
  ASSERT_LT(took, 1010u);
  char expected[32];
  std::snprintf(expected, sizeof(expected), "time: 1.%03d s\n", int(took - 1000));
  EXPECT_EQ(printed(), expected);

  char* failing[] = {time, iseq, a, b, nullptr};
  EXPECT_TRUE(vesk::error_is(vesk::cmd_time(4, failing), errnum::erange));
  EXPECT_EQ(printed(), "time: 0.000 s\n");
  char* alone[] = {time, nullptr};
  EXPECT_TRUE(vesk::error_is(vesk::cmd_time(1, alone), errnum::einval));
  EXPECT_EQ(printed(), "Usage:\n  time <command> [<arguments>...]\n");
}

// ---- The shell ----

TEST_F(Exec, ShellRunsLinesUntilExitAndRecallsHistory) {
  vesk::test::console().type("echo hi\r\x1b[A\rexit 3\r");
  EXPECT_EQ(run("shell"), 3);
  EXPECT_EQ(errno_setting(), 3u);
  vesk::test::screen_model screen;
  screen.feed(vesk::test::console().take_output());
  EXPECT_EQ(screen.text(), "Vesk> echo hi\nhi\nVesk> echo hi\nhi\nVesk> exit 3");
  // The shell took the stop for itself.
  EXPECT_EQ(vesk::cmdline_stop_requested(vesk::cmdline_stop::line), 0);
}

TEST_F(Exec, CtrlCAtThePromptRunsNothingAndKeepsTheStatus) {
  vesk::test::console().type("fail\rok\x03" "exit\r");
  EXPECT_EQ(vesk::shell_run(), 0);
  EXPECT_EQ(ran, std::vector<std::string>{"fail"});
}

TEST_F(Exec, ShellReturnsTheStatusOfTheLastLine) {
  vesk::test::console().type("fail\rexit\r");
  // exit without a number succeeds; that is the last status.
  EXPECT_EQ(vesk::shell_run(), 0);
  vesk::test::console().type("exit\r");
  size_t before = heap_in_use();
  EXPECT_EQ(vesk::shell_run(), 0);
  EXPECT_EQ(heap_in_use(), before);
}

TEST(Help, ListsTheCommandsInColumnsAndTakesNoOptions) {
  settings_reset();
  vesk::heap_init();
  vesk::test::console_install consoles;
  EXPECT_EQ(vesk::cmdline_run("help --help"), 0);
  std::string shown = without_cr(vesk::test::console().take_output());
  const std::string first_line = "  config        " "  cpuid         " "  dhcp          "
                                 "  pxebs         " "  ifopen\n";
  EXPECT_EQ(shown.substr(0, 22 + first_line.size()), "\nAvailable commands:\n\n" + first_line);
  const std::string tail = "\n\nType \"<command> --help\" for further information\n\n";
  ASSERT_GE(shown.size(), tail.size());
  EXPECT_EQ(shown.substr(shown.size() - tail.size()), tail);
  std::string listing = shown.substr(0, shown.size() - tail.size());
  while (!listing.empty() && listing.back() == ' ') listing.pop_back();
  EXPECT_EQ(listing.substr(listing.size() - 6), "  help");
  EXPECT_NE(shown.find("  sleep"), std::string::npos);
}

}  // namespace
