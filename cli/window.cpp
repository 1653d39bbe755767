/*
 * Draws text on a screen driver through a window that keeps its own cursor, size and attributes.
 * Text and formatted output end in tw_put_char, which places the driver's cursor, emits one
 * character and advances the window's cursor. tw_screen_start must come before full-screen
 * drawing, because it sets up the driver and takes over the console's size.
 */
#include "cli/window.h"

#include "core.h"

namespace vesk {

// The size is 80 by 25 until tw_screen_start replaces it.
constinit text_window std_window = {&ansi_screen, 0, 0, 0, 0, 0, 80, 25};

namespace {

// The sink must stay the first member: window_emit gets a pointer to it and casts that back to the
// whole structure.
struct window_sink {
  format_sink sink;
  text_window* window;
};

void window_emit(format_sink* sink, char c) {
  text_window* window = reinterpret_cast<window_sink*>(sink)->window;
  // The cast to u8 keeps a negative char from spreading its sign into the attribute bits.
  tw_put_char(window, static_cast<u8>(c) | window->attrs, tw_wrap_mode::wrap);
}

}  // namespace

text_window* tw_screen_start() {
  text_window* window = &std_window;
  window->screen->init(window->screen);
  window->height = console_height;
  window->width = console_width;
  (void)tw_move(window, 0, 0);
  return window;
}

void tw_screen_end() {
  text_window* window = &std_window;
  // Drops bold and other attributes before the colour pair is reset, so the closing output is
  // plain.
  window->attrs &= attr_pair_mask;
  (void)tw_color_set(window, 0);
  (void)tw_set_cursor(true);
  if (window->height && tw_move(window, window->height - 1, 0) == 0) tw_printf(window, "\n");
  window->screen->exit(window->screen);
}

void tw_sync_cursor(text_window* window) {
  window->screen->move(window->screen, window->origin_row + window->cursor_row,
                       window->origin_column + window->cursor_column);
}

int tw_move(text_window* window, u32 row, u32 column) {
  if (row >= window->height || column >= window->width) return -1;
  window->cursor_row = row;
  window->cursor_column = column;
  tw_sync_cursor(window);
  return 0;
}

void tw_put_char(text_window* window, u32 character, tw_wrap_mode wrap) {
  // The driver's cursor is set for each character, so wrapping follows the window's width and not
  // the terminal's own behaviour.
  tw_sync_cursor(window);
  window->screen->putc(window->screen, character);
  if (++window->cursor_column < window->width) return;
  if (wrap == tw_wrap_mode::no_wrap) {
    // In a window 80 wide the cursor stays on column 79, and further characters overwrite that
    // cell.
    window->cursor_column--;
    return;
  }
  // There is nothing to scroll with: the window starts again at its top.
  window->cursor_column = 0;
  if (++window->cursor_row >= window->height) window->cursor_row = 0;
}

void tw_put_char_attr(text_window* window, u32 character, tw_wrap_mode wrap) {
  tw_put_char(window, (character & attr_char_mask) | window->attrs, wrap);
}

void tw_put_text(text_window* window, const char* text, tw_wrap_mode wrap, size_t count) {
  for (; *text && count; text++, count--) tw_put_char_attr(window, static_cast<u8>(*text), wrap);
}

int tw_put_text_n(text_window* window, const char* text, size_t count) {
  tw_put_text(window, text, tw_wrap_mode::wrap, count);
  return 0;
}

void tw_vprintf(text_window* window, const char* format, va_list args) {
  window_sink sink{{window_emit, 0}, window};
  (void)format_core(&sink.sink, format, args);
}

void tw_printf(text_window* window, const char* format, ...) {
  va_list args;
  va_start(args, format);
  tw_vprintf(window, format, args);
  va_end(args);
}

void tw_clear_to_eol(text_window* window) {
  u32 row = window->cursor_row;
  u32 column = window->cursor_column;
  // Exactly the rest of the row: with a window of one row the wrap lands on
  // the same row again, so waiting for the row to change would never end.
  u32 rest = column < window->width ? window->width - column : 0;
  // From column 30 of 80 this writes 50 blanks. The last one wraps the cursor, which is why it is
  // moved back afterwards.
  for (u32 n = rest; n; n--) tw_put_char_attr(window, ' ', tw_wrap_mode::wrap);
  (void)tw_move(window, row, column);
}

void tw_erase() { std_window.screen->erase(std_window.screen, std_window.attrs); }

int tw_set_cursor(bool visible) {
  std_window.screen->cursor(std_window.screen, visible);
  return 0;
}

int tw_attr_on(text_window* window, u32 bits) {
  window->attrs |= bits;
  return 0;
}

int tw_attr_off(text_window* window, u32 bits) {
  window->attrs &= ~bits;
  return 0;
}

int tw_attr_set(text_window* window, u32 bits) {
  window->attrs = bits | (window->attrs & attr_pair_mask);
  return 0;
}

int tw_color_set(text_window* window, u32 pair) {
  if (pair >= color_pair_count) return -1;
  window->attrs = (window->attrs & ~u32{0xffff}) | attr_pair(pair);
  return 0;
}

}  // namespace vesk
