// What a person would see: a grid of character cells fed with the bytes
// the system sent to the console, interpreted by the system's own
// escape-sequence parser.
//
//   vesk::test::console_install consoles;
//   ... code under test draws ...
//   vesk::test::screen_model screen;
//   screen.feed(vesk::test::console().take_output());
//   EXPECT_EQ(screen.row_text(1), "Vesk configuration settings");
//   EXPECT_EQ(screen.cell(1, 0).background, 4);
//
// Like a VT100 it wraps only when a character follows one written in the
// last column. It understands what the system writes: printable characters, CR, LF,
// backspace, cursor position (H), erase screen (2J), attributes (m: 0, 1,
// 22, 30-37, 39, 40-47, 49) and cursor visibility (?25h, ?25l). Anything
// else is recorded in `unknown` so that a test can insist there is none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/escseq.h"

namespace vesk::test {

struct screen_cell {
  char ch = ' ';
  // ANSI colour numbers; 9 is the terminal's default.
  int foreground = 9;
  int background = 9;
  bool bold = false;
  bool operator==(const screen_cell&) const = default;
};

class screen_model {
 public:
  explicit screen_model(int width = 80, int height = 25);
  ~screen_model();
  screen_model(const screen_model&) = delete;
  screen_model& operator=(const screen_model&) = delete;

  void feed(std::string_view bytes);

  const screen_cell& cell(int row, int column) const;
  // The row's characters with trailing blanks removed.
  std::string row_text(int row) const;
  // Every row, trailing blanks removed, joined with '\n' (trailing empty
  // rows dropped).
  std::string text() const;

  int width() const { return width_; }
  int height() const { return height_; }
  int cursor_row() const { return row_; }
  int cursor_column() const { return column_; }
  bool cursor_visible() const { return cursor_visible_; }
  // The attributes that the next character would get.
  const screen_cell& pen() const { return pen_; }
  // Sequences the model does not understand, as their function codes.
  const std::vector<uint32_t>& unknown() const { return unknown_; }
  // How many times the screen was erased.
  int erases() const { return erases_; }

 private:
  static void on_position(escseq_state* state, uint32_t count, const int* params);
  static void on_erase(escseq_state* state, uint32_t count, const int* params);
  static void on_attributes(escseq_state* state, uint32_t count, const int* params);
  static void on_show_cursor(escseq_state* state, uint32_t count, const int* params);
  static void on_hide_cursor(escseq_state* state, uint32_t count, const int* params);
  static screen_model* self(escseq_state* state);
  bool known(uint32_t code) const;

  void put(char c);
  void line_feed();
  void erase_all();

  // The parser state first, so that a handler finds the model from it.
  struct parser_link {
    escseq_state state;
    screen_model* owner;
  };
  parser_link parser_{};
  int width_;
  int height_;
  std::vector<screen_cell> cells_;
  int row_ = 0;
  int column_ = 0;
  bool cursor_visible_ = true;
  bool wrap_pending_ = false;
  screen_cell pen_;
  std::vector<uint32_t> unknown_;
  int erases_ = 0;
};

}  // namespace vesk::test
