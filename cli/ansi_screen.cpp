/*
 * Draws a full-screen text interface by printing ANSI escape sequences, with its functions
 * gathered in the ansi_screen table. Cursor position and attributes are cached in the text_screen,
 * so a move or attribute change that matches the cache prints nothing. Init saves the console
 * usage before switching it, and exit puts the saved value back, so init has to come first.
 */
#include "cli/ansi_screen.h"

#include "core.h"

namespace vesk {

const color_pair color_pairs[color_pair_count] = {
    {9, 9}, {7, 4}, {7, 1}, {6, 4}, {0, 6}, {7, 1}, {6, 4}, {0, 7},
};

namespace {

// The kind of output that was on before the screen took over.
constinit u32 saved_usage = console_usage_text;

void reset_terminal(text_screen* screen) {
  screen->column = 0;
  screen->row = 0;
  screen->attrs = 0;
  printf("\x1b[0m");
  ansi_term_set_pair(0);
  printf("\x1b[2J");
}

}  // namespace

constinit text_screen ansi_screen = {
    0,
    0,
    0,
    ansi_term_init,
    ansi_term_exit,
    ansi_term_erase,
    ansi_term_move,
    ansi_term_putc,
    ansi_term_getc,
    ansi_term_peek,
    ansi_term_cursor,
};

void ansi_term_set_pair(u32 pair) {
  // A pair number outside the table falls back to pair 0 instead of reading past its end.
  const color_pair& colors = color_pairs[pair < color_pair_count ? pair : 0];
  printf("\x1b[%c%dm", '3', colors.foreground);
  printf("\x1b[%c%dm", '4', colors.background);
}

void ansi_term_set_attrs(u32* cached, u32 attrs) {
  if (*cached == attrs) return;
  *cached = attrs;
  // The leading 0 clears the colours along with bold, so the pair has to be sent again afterwards.
  // With attrs 0x40100 this writes bold, then pair 1 as 37 and 44.
  printf("\x1b[0;%dm", (attrs & attr_bold) ? 1 : 22);
  ansi_term_set_pair((attrs & attr_pair_mask) >> attr_pair_shift);
}

void ansi_term_init(text_screen* screen) {
  saved_usage = console_usage;
  console_usage = console_usage_tui;
  reset_terminal(screen);
}

void ansi_term_exit(text_screen* screen) {
  reset_terminal(screen);
  console_usage = saved_usage;
}

void ansi_term_erase(text_screen* screen, u32 attrs) {
  ansi_term_set_attrs(&screen->attrs, attrs);
  printf("\x1b[2J");
}

void ansi_term_move(text_screen* screen, u32 row, u32 column) {
  if (screen->row == row && screen->column == column) return;
  // The cache counts from 0 and the escape sequence from 1, so row 0, column 0 goes out as 1;1.
  printf("\x1b[%d;%dH", static_cast<int>(row + 1), static_cast<int>(column + 1));
  screen->row = row;
  screen->column = column;
}

void ansi_term_putc(text_screen* screen, u32 character) {
  ansi_term_set_attrs(&screen->attrs, character & ~u32{attr_char_mask});
  putchar(static_cast<int>(character & attr_char_mask));
  if (++screen->column >= console_width) {
    screen->column = 0;
    screen->row++;
  }
}

int ansi_term_getc(text_screen*) { return getchar(); }

int ansi_term_peek(text_screen*) { return console_key_waiting() ? 1 : 0; }

void ansi_term_cursor(text_screen*, bool visible) { printf("\x1b[?25%c", visible ? 'h' : 'l'); }

}  // namespace vesk
