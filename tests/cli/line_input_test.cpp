// Keys, editable text, line input with history, and input fields: what
// the user types, what the code gets back, and what the screen shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/input_field.h"
#include "cli/input_text.h"
#include "cli/keys.h"
#include "cli/lineinput.h"
#include "cli/window.h"
#include "core/bgproc.h"
#include "core/errors.h"
#include "core/heap.h"
#include "support/fake_console.h"
#include "support/heap_census.h"
#include "support/fake_platform.h"
#include "support/screen_model.h"

namespace {

using vesk::test::console;

// Gives each test a fresh heap, a fake console and an empty process list. The list matters because
// key_read steps the processes on it while it waits.
class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    vesk::list_init(&vesk::bgproc_list);
  }
  // Emptied again so that a process left by a test that stopped early is not stepped by a later
  // one; such a process may live on a stack frame that is gone.
  void TearDown() override { vesk::list_init(&vesk::bgproc_list); }

  vesk::test::console_install consoles;
};

// A sequence's code is its final character plus 0x100 times one more than its number, where no
// number counts as 0. So ESC [ D gives 0x100 + 0x44 = 0x144, and ESC [ 3 ~ gives 0x400 + 0x7e =
// 0x47e.
TEST_F(Keys, SequencesBecomeSingleKeyCodes) {
  struct row {
    const char* name;
    const char* typed;
    int code;
  };
  // The "no bracket" string is written in two pieces because B is a hexadecimal digit and would
  // otherwise be read as part of the \x escape.
  const row rows[] = {
      {"plain", "a", 'a'},
      {"enter arrives as line feed", "\r", '\n'},
      {"up", "\x1b[A", vesk::key_up},
      {"left", "\x1b[D", 0x144},
      {"home", "\x1b[H", 0x148},
      {"delete", "\x1b[3~", 0x47e},
      {"page up", "\x1b[5~", 0x67e},
      {"page down", "\x1b[6~", vesk::key_page_down},
      {"no bracket", "\x1b" "B", vesk::key_down},
      {"a terminal's Backspace key (DEL) is Backspace", "\x7f", vesk::key_backspace},
      {"Ctrl-H is Backspace", "\b", vesk::key_backspace},
      // A number that would overflow stops at the limit.
      {"huge number", "\x1b[99999999999999999999999~", vesk::key_code_of_sequence(0xffff, '~')},
  };
  for (const row& r : rows) {
    console().type(r.typed);
    // A time-out of 0 waits without limit, which other tests here rely on when keys arrive late.
    EXPECT_EQ(vesk::key_read(0), r.code) << r.name;
  }
}

TEST_F(Keys, EscapeAloneIsAKeyAfterAQuarterSecond) {
  console().type("\x1b");
  // At 400 ms this comes after the quarter second allowed for the rest of a sequence, so it must
  // neither join the Escape nor be lost.
  console().type_after_ms(400, "x");
  uint64_t start = vesk::test::now_ms();
  EXPECT_EQ(vesk::key_read(0), vesk::key_escape);
  uint64_t waited = vesk::test::now_ms() - start;
  EXPECT_GE(waited, 250u);
  EXPECT_LT(waited, 300u);
  // The late key is a key of its own.
  EXPECT_EQ(vesk::key_read(0), 'x');
}

TEST_F(Keys, ASlowButTimelySequenceIsStillOneKey) {
  console().type("\x1b");
  // Both delays count from the same moment, so each gap is 200 ms while the whole sequence takes
  // 400 ms. It is still one key because the quarter second starts again with each character.
  console().type_after_ms(200, "[");
  console().type_after_ms(400, "A");
  EXPECT_EQ(vesk::key_read(0), vesk::key_up);
}

TEST_F(Keys, TimeOutGivesMinusOne) {
  console().type_after_ms(5000, "k");
  uint64_t start = vesk::test::now_ms();
  // Half a second.
  EXPECT_EQ(vesk::key_read(vesk::efi_tick_rate() / 2), -1);
  EXPECT_NEAR(static_cast<double>(vesk::test::now_ms() - start), 500.0, 2.0);
}

// The process is embedded in the object that owns it; the descriptor below records which member it
// is, so count_step gets the whole object and can reach steps.
struct counting_process {
  vesk::refcounter refcnt;
  vesk::bgproc process;
  int steps;
};

void count_step(counting_process* p) { p->steps++; }

constexpr vesk::bgproc_desc counting_desc =
    bgproc_desc_of(counting_process, process, count_step, vesk::bgproc_schedule::permanent);

TEST_F(Keys, WaitingKeepsTheProcessesRunning) {
  // The object lives on the stack, so its reference counter uses a release function that frees
  // nothing.
  counting_process p{{0, vesk::refcounter_free_nothing}, {}, 0};
  vesk::bgproc_init(&p.process, &counting_desc, &p.refcnt);
  vesk::bgproc_add(&p.process);
  console().type_after_ms(100, "q");
  EXPECT_EQ(vesk::key_read(0), 'q');
  // One step per millisecond halt of the fake clock.
  EXPECT_GE(p.steps, 100);
  // Must come before p goes out of scope, or the process list would keep pointing into a dead
  // stack frame.
  vesk::bgproc_remove(&p.process);
}

// ---- Editable text ----

struct edit_result {
  std::string text;
  vesk::u32 cursor;
  // Keys the editor did not use, in the order it handed them back.
  std::vector<int> unused;
};

// Feeds the keys one by one to a fresh text and gathers the outcome. The size counts the
// terminating zero, so a buffer of 5 holds at most four characters.
edit_result edit(const char* start, vesk::u32 cursor, std::vector<int> keys, size_t size = 32) {
  std::vector<char> buffer(size, 0);
  std::snprintf(buffer.data(), size, "%s", start);
  vesk::input_text t{buffer.data(), size, cursor, 0, 0, 0};
  edit_result r;
  for (int k : keys) {
    // A result of 0 means the key was consumed; anything else is a key left for the caller to act
    // on, such as Enter or Escape.
    int left = vesk::inputtext_key(&t, k);
    if (left) r.unused.push_back(left);
  }
  r.text = buffer.data();
  r.cursor = t.cursor;
  return r;
}

TEST(InputText, EditingKeys) {
  using namespace vesk;
  struct row {
    const char* name;
    const char* start;
    u32 cursor;
    std::vector<int> keys;
    const char* text;
    u32 cursor_after;
    std::vector<int> unused;
  };
  // For ctrl-w, the cursor at 9 is after two blanks: they and "def" go, leaving "abc " with the
  // cursor at 4. Code 127 is handed back because key_read has already turned the DEL character
  // into key_backspace before text editing sees it.
  const std::vector<row> rows = {
      {"insert in the middle", "ac", 1, {'b'}, "abc", 2, {}},
      {"backspace", "abc", 3, {key_backspace}, "ab", 2, {}},
      {"backspace at the start does nothing", "abc", 0, {key_backspace}, "abc", 0, {}},
      {"127 is no backspace", "abc", 3, {127}, "abc", 3, {127}},
      {"ctrl-d deletes under the cursor", "abc", 1, {key_ctrl_d}, "ac", 1, {}},
      {"delete key", "abc", 0, {key_delete}, "bc", 0, {}},
      {"delete at the end does nothing", "abc", 3, {key_delete}, "abc", 3, {}},
      {"ctrl-k", "abcdef", 2, {key_ctrl_k}, "ab", 2, {}},
      {"ctrl-u", "abcdef", 4, {key_ctrl_u}, "ef", 0, {}},
      {"ctrl-w takes blanks then the word", "abc def  ", 9, {key_ctrl_w}, "abc ", 4, {}},
      {"ctrl-w at the start", "abc", 0, {key_ctrl_w}, "abc", 0, {}},
      {"home and end", "abc", 1, {key_home, 'x', key_end, 'y'}, "xabcy", 5, {}},
      {"ctrl-a and ctrl-e", "abc", 1, {key_ctrl_a, 'x', key_ctrl_e, 'y'}, "xabcy", 5, {}},
      {"left stops at 0", "ab", 1, {key_left, key_left, key_ctrl_b, 'x'}, "xab", 1, {}},
      {"right stops at the end", "ab", 1, {key_right, key_ctrl_f, key_right, 'x'}, "abx", 3, {}},
      {"enter, ctrl-c, escape and arrows are handed back", "", 0,
       {'\r', '\n', key_ctrl_c, key_escape, key_up, key_down}, "", 0,
       {'\r', '\n', key_ctrl_c, key_escape, key_up, key_down}},
  };
  for (const row& r : rows) {
    edit_result got = edit(r.start, r.cursor, r.keys);
    EXPECT_EQ(got.text, r.text) << r.name;
    EXPECT_EQ(got.cursor, r.cursor_after) << r.name;
    EXPECT_EQ(got.unused, r.unused) << r.name;
  }
}

TEST(InputText, AFullBufferDropsTypedKeys) {
  // "abc" and its zero fill four of the five bytes, so x still fits and moves the cursor to 2,
  // while y finds no room and changes nothing.
  edit_result got = edit("abc", 1, {'x', 'y'}, 5);
  EXPECT_EQ(got.text, "axbc");
  EXPECT_EQ(got.cursor, 2u);
}

TEST(InputText, ReplaceRecordsTheSpanToRedraw) {
  char buffer[16] = "abcdef";
  vesk::input_text t{buffer, sizeof(buffer), 2, 0, 0, 0};
  // Replaces "cde" with "XY" at the cursor. The text shrinks from 6 to 5 characters, yet the
  // changed span ends at 6, so that a redraw also covers the column the old last character leaves
  // behind.
  vesk::inputtext_replace(&t, 3, "XY");
  EXPECT_STREQ(buffer, "abXYf");
  EXPECT_EQ(t.cursor, 4u);
  EXPECT_EQ(t.change_start, 2u);
  EXPECT_EQ(t.change_end, 6u);
  // More than the rest of the text: only the rest goes.
  t.cursor = 4;
  // Only "f" follows the cursor, so a count of 99 is cut to 1; a null text inserts nothing.
  vesk::inputtext_replace(&t, 99, nullptr);
  EXPECT_STREQ(buffer, "abXY");
}

// ---- Line input ----

class LineInput : public Keys {
 protected:
  // Reads one line; the text, or the error's name.
  std::string read(const char* typed, vesk::lineinput_history* history = nullptr,
                   const char* initial = nullptr) {
    // All keys are queued before the read starts, so the string must end in Enter or Ctrl-C for
    // the read to finish.
    console().type(typed);
    char* line = nullptr;
    int rc = vesk::lineinput_read("> ", initial, history, &line);
    // Errors are turned into text so that one string comparison covers both outcomes. The line is
    // copied here because the caller owns it and frees it just below.
    std::string got = rc ? "error " + std::to_string(static_cast<int>(vesk::error_generic(rc)))
                         : std::string(line);
    if (rc) EXPECT_EQ(line, nullptr);
    vesk::free(line);
    return got;
  }
  // The line as the terminal shows it.
  std::string shown() {
    vesk::test::screen_model screen;
    screen.feed(console().take_output());
    // Enter moves the cursor to the next row, so the entered line is the one above it. Counting
    // from the cursor also works when earlier reads are still in the output.
    return screen.row_text(screen.cursor_row() - 1);
  }
  void TearDown() override {
    // The stored lines are released before the base class finishes the teardown. Tests that never
    // used the history pass an empty one here.
    vesk::lineinput_history_free(&history);
    Keys::TearDown();
  }

  // Starts empty, with next at 0. The parameter of read() hides this member, so a read uses it
  // only when the test passes its address.
  vesk::lineinput_history history{};
};

const std::string canceled = "error " + std::to_string(static_cast<int>(vesk::errnum::ecanceled));

TEST_F(LineInput, TypedLineWithEditingIsReturnedAndShown) {
  // Backspace turns "hellp" into "hello"; after " wrld" the cursor is at 10, and three Lefts put
  // it at 7, behind the w, where the o goes in. Enter returns the whole line although the cursor
  // is not at its end.
  EXPECT_EQ(read("hellp\bo wrld\x1b[D\x1b[D\x1b[Do\r"), "hello world");
  EXPECT_EQ(shown(), "> hello world");
}

TEST_F(LineInput, DelAndCtrlHBothErase) {
  // The literal is split before c because c is a hexadecimal digit and would be taken into the
  // \x7f escape.
  EXPECT_EQ(read("abxy\x7f\x7f" "c\bd\r"), "abd");
  EXPECT_EQ(shown(), "> abd");
}

TEST_F(LineInput, ASecretShowsAStarForEachCharacter) {
  console().type("pa5s\x7fs\r");
  char* line = nullptr;
  ASSERT_EQ(vesk::lineinput_read_secret("Password: ", &line), 0);
  EXPECT_STREQ(line, "pa5s");
  vesk::free(line);
  std::string output = console().take_output();
  // This searches the raw output, not the finished screen: a character shown briefly and then
  // overwritten by a star would be found too.
  EXPECT_EQ(output.find("pa5"), std::string::npos) << output;
  vesk::test::screen_model screen;
  screen.feed(output);
  EXPECT_EQ(screen.row_text(screen.cursor_row() - 1), "Password: ****");
}

TEST_F(LineInput, ThreeHundredCharactersKeepTheFirst255) {
  std::string typed;
  for (int i = 0; i < 300; i++) typed.push_back(static_cast<char>('a' + i % 26));
  std::string got = read((typed + "\r").c_str());
  // Keys past the limit are dropped, but the Enter after them must still end the line.
  EXPECT_EQ(got, typed.substr(0, 255));
}

TEST_F(LineInput, InitialTextIsShownAndEditable) {
  EXPECT_EQ(read("!\r", nullptr, "preset"), "preset!");
  EXPECT_EQ(shown(), "> preset!");
}

TEST_F(LineInput, CtrlCCancelsAndStoresNothing) {
  // Ctrl-C ends the read with ecanceled and no line, and next staying at 0 shows that the
  // half-typed text was not stored.
  EXPECT_EQ(read("abc\x03", &history), canceled);
  EXPECT_EQ(history.next, 0u);
}

TEST_F(LineInput, UpOnAnEmptyHistoryDoesNothing) {
  EXPECT_EQ(read("\x1b[Aok\r", &history), "ok");
}

TEST_F(LineInput, UpFourTimesWithThreeLinesStopsAtTheOldest) {
  read("one\r", &history);
  read("two\r", &history);
  read("three\r", &history);
  // Drops the output of the three reads above so that shown() replays only the one with the
  // recalls.
  console().take_output();
  // The Ups show three, two and one, and the fourth has nowhere to go. Going from "three" or "two"
  // to "one" must leave no old characters on the row.
  EXPECT_EQ(read("\x1b[A\x1b[A\x1b[A\x1b[A\r", &history), "one");
  // The recalled line replaced what was shown, leftovers blanked.
  EXPECT_EQ(shown(), "> one");
  // Entering a recalled line stores it again as the newest.
  EXPECT_EQ(read("\x1b[A\r", &history), "one");
}

TEST_F(LineInput, AnEditedRecalledLineSurvivesMovingUpAndDown) {
  read("alpha\r", &history);
  read("beta\r", &history);
  // Up to beta, change it, up to alpha, down again: the change is there.
  EXPECT_EQ(read("\x1b[A!\x1b[A\x1b[B\r", &history), "beta!");
  // After Enter the edit is forgotten: the stored beta is as it was.
  EXPECT_EQ(read("\x1b[A\x1b[A\r", &history), "beta");
}

TEST_F(LineInput, TheLineBeingTypedSurvivesAVisitToTheHistory) {
  read("old\r", &history);
  EXPECT_EQ(read("new\x1b[A\x1b[B\r", &history), "new");
}

TEST_F(LineInput, AnEmptyLineIsReturnedButNotStored) {
  read("kept\r", &history);
  EXPECT_EQ(read("\r", &history), "");
  EXPECT_EQ(history.next, 1u);
  EXPECT_EQ(read("\x1b[A\r", &history), "kept");
}

TEST_F(LineInput, OnlySevenOlderLinesStayReachable) {
  for (int i = 0; i < 9; i++) read(("l" + std::to_string(i) + "\r").c_str(), &history);
  std::string ups;
  for (int i = 0; i < 10; i++) ups += "\x1b[A";
  // Lines l0 to l8 were entered; the seven newest are l8 down to l2, so the last three of the ten
  // Ups stay on l2.
  EXPECT_EQ(read((ups + "\r").c_str(), &history), "l2");
}

TEST_F(LineInput, HistoryLeavesNoMemoryBehind) {
  // Starts from a fresh heap so that the check at the end covers only what this test allocates.
  vesk::heap_init();
  read("a line\r", &history);
  // Recalls the line, edits it, moves back down and cancels, so an edited copy of a stored line
  // exists when the read ends and must be released as well.
  read("\x1b[Aedited\x1b[B\x03", &history);
  vesk::lineinput_history_free(&history);
  // TearDown frees the history a second time; clearing it leaves that call nothing to release.
  history = {};
  EXPECT_TRUE(vesk::test::heap_all_free());
}

// ---- Input fields ----

TEST_F(Keys, PasswordFieldShowsStarsAndScrollsWithTheCursor) {
  char buffer[64] = "abcdefghijklmnopqrstuvwxy";  // 25 characters
  vesk::text_window* w = vesk::tw_screen_start();
  vesk::input_field field;
  // The field is 20 wide from column 10 and its cursor starts behind the 25 characters. The cursor
  // needs a cell of its own, so the last 19 characters show as stars and the cursor sits on an
  // underscore at column 10 + 19 = 29.
  vesk::inputfield_init(&field, buffer, sizeof(buffer), nullptr, 4, 10, 20, vesk::inputfield_password);
  EXPECT_EQ(field.text.cursor, 25u);
  vesk::inputfield_draw(&field);
  vesk::test::screen_model screen;
  screen.feed(console().take_output());
  EXPECT_EQ(screen.row_text(4), std::string(10, ' ') + std::string(19, '*') + "_");
  EXPECT_EQ(screen.cursor_row(), 4);
  EXPECT_EQ(screen.cursor_column(), 29);

  // Back to the start: three characters stay visible left of the cursor
  // until there are none.
  field.text.cursor = 2;
  vesk::inputfield_draw(&field);
  EXPECT_EQ(field.first_visible, 0u);
  (void)w;
  vesk::tw_screen_end();
}

TEST_F(Keys, PlainFieldShowsTheTextOverUnderscores) {
  char buffer[16] = "user";
  vesk::text_window* w = vesk::tw_screen_start();
  vesk::input_field field;
  // Flags of 0 show the characters themselves. "user" takes 4 of the 8 columns, underscores fill
  // the rest, and the cursor waits at column 4.
  vesk::inputfield_init(&field, buffer, sizeof(buffer), w, 2, 0, 8, 0);
  vesk::inputfield_draw(&field);
  vesk::test::screen_model screen;
  screen.feed(console().take_output());
  EXPECT_EQ(screen.row_text(2), "user____");
  EXPECT_EQ(screen.cursor_column(), 4);
  vesk::tw_screen_end();
}

}  // namespace
