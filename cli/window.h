// Text windows: a cursor and attributes over a rectangle of the text
// screen. Every screen of this system draws in the one full-screen window.
#pragma once

#include "cli/ansi_screen.h"
#include "core.h"

namespace vesk {

struct text_window {
  text_screen* screen;
  u32 attrs;
  u32 origin_column;
  u32 origin_row;
  // Relative to the origin.
  u32 cursor_column;
  u32 cursor_row;
  u32 width;
  u32 height;
};

// The full-screen window.
extern constinit text_window std_window;

// What tw_put_char does past the end of a row.
enum class tw_wrap_mode : u8 { wrap = 0, no_wrap = 1 };

// Starts full-screen mode and returns the full-screen window, sized to the
// console.
[[nodiscard]] text_window* tw_screen_start();
// Leaves full-screen mode with the terminal back in its default colours
// and the cursor on the last row.
void tw_screen_end();
// -1 when the position lies outside the window; nothing changes then.
[[nodiscard]] int tw_move(text_window* window, u32 row, u32 column);
void tw_sync_cursor(text_window* window);
// Past the end of a row the cursor stays on the last column (no-wrap), or
// goes to the next row and from the last row back to the top.
void tw_put_char(text_window* window, u32 character, tw_wrap_mode wrap);
// The character's low byte with the window's attributes.
void tw_put_char_attr(text_window* window, u32 character, tw_wrap_mode wrap);
// Writes until the terminator or until `count` characters are written.
void tw_put_text(text_window* window, const char* text, tw_wrap_mode wrap, size_t count);
int tw_put_text_n(text_window* window, const char* text, size_t count);
void tw_printf(text_window* window, const char* format, ...);
void tw_vprintf(text_window* window, const char* format, va_list args);
// Blanks the rest of the cursor's row; the cursor stays.
void tw_clear_to_eol(text_window* window);
void tw_erase();
int tw_set_cursor(bool visible);
int tw_attr_on(text_window* window, u32 bits);
int tw_attr_off(text_window* window, u32 bits);
// The attributes become the bits, with the window's colour pair kept.
int tw_attr_set(text_window* window, u32 bits);
// -1 for a pair outside 0..7.
[[nodiscard]] int tw_color_set(text_window* window, u32 pair);

}  // namespace vesk
