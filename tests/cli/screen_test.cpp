// The ANSI screen driver and text windows, checked on the bytes they send
// and on what a terminal would show.
#include <gtest/gtest.h>

#include <string>

#include "cli/ansi_screen.h"
#include "cli/window.h"
#include "core/console.h"
#include "support/fake_console.h"
#include "support/screen_model.h"

namespace {

using vesk::attr_bold;
using vesk::attr_pair;
using vesk::text_window;

class Screen : public ::testing::Test {
 protected:
  // Also empties the console, so a test can call it to throw away output it does not check.
  std::string take() { return vesk::test::console().take_output(); }

  vesk::test::console_install consoles;
};

TEST_F(Screen, StartAndEndResetTheTerminalAndSwitchTheKindOfOutput) {
  vesk::console_usage = vesk::console_usage_text;
  text_window* w = vesk::tw_screen_start();
  EXPECT_EQ(vesk::console_usage, vesk::console_usage_tui);
  EXPECT_EQ(w->width, 80u);
  EXPECT_EQ(w->height, 25u);
  // Attributes off, default foreground and background, then the whole screen cleared.
  EXPECT_EQ(take(), "\x1b[0m\x1b[39m\x1b[49m\x1b[2J");

  vesk::tw_screen_end();
  EXPECT_EQ(vesk::console_usage, vesk::console_usage_text);
  // Cursor shown, last row, a newline, then the reset of the exit.
  EXPECT_EQ(take(), "\x1b[?25h\x1b[25;1H\r\n\x1b[0m\x1b[39m\x1b[49m\x1b[2J");
}

TEST_F(Screen, MovesAndAttributeChangesAreWrittenOnlyWhenTheyChangeSomething) {
  vesk::text_screen* s = &vesk::ansi_screen;
  s->init(s);
  take();
  // Rows and columns count from 0 here and from 1 in the escape sequence, so (3, 7) goes out as
  // 4;8. The second move sends nothing.
  s->move(s, 3, 7);
  s->move(s, 3, 7);
  EXPECT_EQ(take(), "\x1b[4;8H");

  // The character and its attributes share one word. Pair 1 is white on blue, 37 and 44; the
  // second x does not send the attributes again.
  vesk::u32 cell = 'x' | attr_pair(1) | attr_bold;
  s->putc(s, cell);
  s->putc(s, cell);
  EXPECT_EQ(take(), "\x1b[0;1m\x1b[37m\x1b[44mxx");
  // The cached column followed the characters: no move is needed.
  s->move(s, 3, 9);
  EXPECT_EQ(take(), "");
  s->exit(s);
}

TEST_F(Screen, PuttingAtTheLastColumnWrapsTheCachedPositionToTheNextRow) {
  vesk::text_screen* s = &vesk::ansi_screen;
  s->init(s);
  s->move(s, 0, 79);
  s->putc(s, 'z');
  EXPECT_EQ(s->row, 1u);
  EXPECT_EQ(s->column, 0u);
  s->exit(s);
}

TEST_F(Screen, WindowCursorWrapsToTheTopOrStaysWithoutWrap) {
  text_window* w = vesk::tw_screen_start();
  // The last cell of the 80 by 25 window, so the wrap has no next row to go to and returns to row
  // 0.
  ASSERT_EQ(vesk::tw_move(w, 24, 79), 0);
  vesk::tw_put_char(w, 'a', vesk::tw_wrap_mode::wrap);
  EXPECT_EQ(w->cursor_row, 0u);
  EXPECT_EQ(w->cursor_column, 0u);

  ASSERT_EQ(vesk::tw_move(w, 5, 79), 0);
  vesk::tw_put_char(w, 'b', vesk::tw_wrap_mode::no_wrap);
  vesk::tw_put_char(w, 'c', vesk::tw_wrap_mode::no_wrap);
  EXPECT_EQ(w->cursor_row, 5u);
  EXPECT_EQ(w->cursor_column, 79u);

  vesk::test::screen_model screen;
  screen.feed(take());
  EXPECT_EQ(screen.cell(24, 79).ch, 'a');
  // The second character overwrote the first in the last column.
  EXPECT_EQ(screen.cell(5, 79).ch, 'c');
  vesk::tw_screen_end();
}

TEST_F(Screen, MoveOutsideTheWindowFailsAndChangesNothing) {
  text_window* w = vesk::tw_screen_start();
  ASSERT_EQ(vesk::tw_move(w, 2, 3), 0);
  // Drops the bytes of the good move, so that the last check sees the output of the failed ones.
  take();
  // 25 and 80 are the first row and column outside.
  EXPECT_EQ(vesk::tw_move(w, 25, 0), -1);
  EXPECT_EQ(vesk::tw_move(w, 0, 80), -1);
  EXPECT_EQ(w->cursor_row, 2u);
  EXPECT_EQ(w->cursor_column, 3u);
  EXPECT_EQ(take(), "");
  vesk::tw_screen_end();
}

TEST_F(Screen, ColourPairsReplaceTheLowBitsAndKeepBold) {
  text_window* w = vesk::tw_screen_start();
  w->attrs = 0;
  ASSERT_EQ(vesk::tw_attr_on(w, attr_bold), 0);
  ASSERT_EQ(vesk::tw_color_set(w, 3), 0);
  EXPECT_EQ(w->attrs, attr_bold | attr_pair(3));
  EXPECT_EQ(vesk::tw_color_set(w, 8), -1);
  EXPECT_EQ(w->attrs, attr_bold | attr_pair(3));
  // attr_set keeps the pair and replaces everything else.
  ASSERT_EQ(vesk::tw_attr_set(w, 0), 0);
  EXPECT_EQ(w->attrs, attr_pair(3));
  ASSERT_EQ(vesk::tw_attr_off(w, attr_pair(3)), 0);
  EXPECT_EQ(w->attrs, 0u);
  vesk::tw_screen_end();
}

TEST_F(Screen, PrintedTextAppearsWithTheWindowsColoursAndClearToEndOfLineBlanksTheRest) {
  text_window* w = vesk::tw_screen_start();
  ASSERT_EQ(vesk::tw_move(w, 1, 0), 0);
  // Longer than what is printed over it: "[42]" from column 3 leaves an h at column 7 for the
  // clear to remove.
  vesk::tw_printf(w, "%s", "abcdefgh");
  ASSERT_EQ(vesk::tw_move(w, 1, 3), 0);
  ASSERT_EQ(vesk::tw_color_set(w, 1), 0);
  vesk::tw_printf(w, "[%d]", 42);
  vesk::tw_clear_to_eol(w);
  EXPECT_EQ(w->cursor_row, 1u);
  // Column 3 plus four characters; the clear puts the cursor back where it was.
  EXPECT_EQ(w->cursor_column, 7u);

  vesk::test::screen_model screen;
  screen.feed(take());
  EXPECT_EQ(screen.row_text(1), "abc[42]");
  EXPECT_EQ(screen.cell(1, 3).foreground, 7);
  EXPECT_EQ(screen.cell(1, 3).background, 4);
  // The cleared cells take the window's colour, up to the last column.
  EXPECT_EQ(screen.cell(1, 79).background, 4);
  EXPECT_EQ(screen.cell(1, 2).background, 9);
  EXPECT_EQ(screen.cursor_row(), 1);
  EXPECT_EQ(screen.cursor_column(), 7);
  EXPECT_TRUE(screen.unknown().empty());
  vesk::tw_screen_end();
}

TEST_F(Screen, ClearToEndOfLineEndsInAWindowOfOneRow) {
  ASSERT_NE(vesk::tw_screen_start(), nullptr);
  text_window strip{&vesk::ansi_screen, 0, 5, 3, 0, 0, 10, 1};
  ASSERT_EQ(vesk::tw_move(&strip, 0, 4), 0);
  // In a one-row window the wrap from the last column leads back to the same row, so a loop that
  // waited for the row to change would not end.
  vesk::tw_clear_to_eol(&strip);
  EXPECT_EQ(strip.cursor_column, 4u);
  vesk::test::screen_model screen;
  screen.feed(take());
  EXPECT_EQ(screen.cursor_row(), 3);
  // The window's left edge plus the cursor's column in it: 5 + 4.
  EXPECT_EQ(screen.cursor_column(), 9);
  vesk::tw_screen_end();
}

TEST_F(Screen, PutTextStopsAtTheCount) {
  text_window* w = vesk::tw_screen_start();
  vesk::tw_put_text(w, "abcdef", vesk::tw_wrap_mode::wrap, 4);
  // A count beyond the text has no effect: writing stops at the end of the text. It starts where
  // "abcd" left the cursor.
  EXPECT_EQ(vesk::tw_put_text_n(w, "xyz", 100), 0);
  vesk::test::screen_model screen;
  screen.feed(take());
  EXPECT_EQ(screen.row_text(0), "abcdxyz");
  vesk::tw_screen_end();
}

TEST_F(Screen, CursorVisibilityAndEraseReachTheTerminal) {
  text_window* w = vesk::tw_screen_start();
  vesk::tw_printf(w, "junk");
  EXPECT_EQ(vesk::tw_set_cursor(false), 0);
  // One model takes both feeds, so that the erase is judged on a screen that already shows the
  // text.
  vesk::test::screen_model screen;
  screen.feed(take());
  EXPECT_FALSE(screen.cursor_visible());
  vesk::tw_erase();
  screen.feed(take());
  EXPECT_EQ(screen.text(), "");
  vesk::tw_screen_end();
}

}  // namespace
