/*
 * Replays console output into a grid of cells. Each byte goes through the escape parser, which
 * either yields a character for the grid or calls a static handler that finds its model from the
 * parser state. Cursor, pen and pending wrap are shared between handlers and drawing, so a
 * sequence affects the characters after it.
 */
#include "support/screen_model.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace vesk::test {

screen_model::screen_model(int width, int height)
    : width_(width), height_(height), cells_(static_cast<size_t>(width * height)) {
  // Static because the parser keeps a pointer to it after the constructor returns; the zero code
  // ends the walk in `known`.
  static const escseq_handler table[] = {
      {'H', on_position},
      {'J', on_erase},
      {'m', on_attributes},
      {escseq_private('h'), on_show_cursor},
      {escseq_private('l'), on_hide_cursor},
      {0, nullptr},
  };
  parser_.state.handlers = table;
  parser_.owner = this;
}

screen_model::~screen_model() = default;

screen_model* screen_model::self(escseq_state* state) {
  // The cast holds only while `state` is the first member of `parser_link`.
  return reinterpret_cast<parser_link*>(state)->owner;
}

bool screen_model::known(uint32_t code) const {
  for (const escseq_handler* h = parser_.state.handlers; h->code; h++)
    if (h->code == code) return true;
  return false;
}

void screen_model::feed(std::string_view bytes) {
  for (char ch : bytes) {
    escseq_state& parser = parser_.state;
    bool inside = parser.count != 0;
    int c = escseq_feed(&parser, static_cast<unsigned char>(ch));
    // A sequence that ended here without a handler of ours.
    if (inside && parser.count == 0 && !known(parser.function)) unknown_.push_back(parser.function);
    // A negative result means the byte left nothing to draw.
    if (c < 0) continue;
    // Without this, 80 characters and then CR LF on an 80-column screen would leave the cursor two
    // rows down instead of one.
    if (c == '\r' || c == '\n' || c == '\b') wrap_pending_ = false;
    switch (c) {
      case '\r': column_ = 0; break;
      case '\n': line_feed(); break;
      case '\b':
        if (column_ > 0) column_--;
        break;
      default:
        put(static_cast<char>(c));
    }
  }
}

void screen_model::put(char c) {
  // Like a VT100: a character in the last column leaves the cursor there,
  // and only the next character wraps, so that drawing the bottom-right
  // cell does not scroll the screen.
  if (wrap_pending_) {
    wrap_pending_ = false;
    column_ = 0;
    line_feed();
  }
  // Cells lie row by row: row 1, column 2 of an 80-column screen is index 82.
  screen_cell& cell = cells_[static_cast<size_t>(row_ * width_ + column_)];
  cell = pen_;
  cell.ch = c;
  if (column_ + 1 == width_) {
    wrap_pending_ = true;
  } else {
    column_++;
  }
}

void screen_model::line_feed() {
  if (row_ + 1 < height_) {
    row_++;
    return;
  }
  // The bottom row scrolls the screen up, as a terminal does.
  cells_.erase(cells_.begin(), cells_.begin() + width_);
  // The new bottom row gets default cells, not the pen's colours, and the cursor row stays put.
  cells_.resize(static_cast<size_t>(width_ * height_));
}

void screen_model::erase_all() {
  // Blanks take the pen's colours and weight, so a background set before the erase fills the
  // screen. The cursor does not move.
  screen_cell blank = pen_;
  blank.ch = ' ';
  for (screen_cell& cell : cells_) cell = blank;
  erases_++;
}

const screen_cell& screen_model::cell(int row, int column) const {
  if (row < 0 || row >= height_ || column < 0 || column >= width_) {
    std::fprintf(stderr, "screen model: no cell %d,%d\n", row, column);
    std::abort();
  }
  return cells_[static_cast<size_t>(row * width_ + column)];
}

std::string screen_model::row_text(int row) const {
  std::string text;
  for (int c = 0; c < width_; c++) text.push_back(cell(row, c).ch);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string screen_model::text() const {
  std::vector<std::string> rows;
  for (int r = 0; r < height_; r++) rows.push_back(row_text(r));
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string all;
  for (size_t i = 0; i < rows.size(); i++) {
    // Separators go only between rows, so an empty row above the last text survives as a blank
    // line.
    if (i) all.push_back('\n');
    all += rows[i];
  }
  return all;
}

void screen_model::on_position(escseq_state* state, uint32_t count, const int* params) {
  screen_model* m = self(state);
  // Parameters count from 1, and a missing or zero one means the first row or column: 5;10 gives
  // row 4, column 9. Positions past the edge are held to the last row or column below.
  int row = count >= 1 && params[0] > 0 ? params[0] - 1 : 0;
  int column = count >= 2 && params[1] > 0 ? params[1] - 1 : 0;
  m->wrap_pending_ = false;
  m->row_ = row < m->height_ ? row : m->height_ - 1;
  m->column_ = column < m->width_ ? column : m->width_ - 1;
}

void screen_model::on_erase(escseq_state* state, uint32_t, const int* params) {
  screen_model* m = self(state);
  if (params[0] == 2) {
    m->erase_all();
  } else {
    m->unknown_.push_back('J');
  }
}

void screen_model::on_attributes(escseq_state* state, uint32_t count, const int* params) {
  screen_model* m = self(state);
  for (uint32_t i = 0; i < count; i++) {
    // A negative parameter acts as 0, which resets the pen.
    int p = params[i] < 0 ? 0 : params[i];
    if (p == 0) {
      m->pen_ = screen_cell{};
    } else if (p == 1) {
      m->pen_.bold = true;
    } else if (p == 22) {
      m->pen_.bold = false;
    } else if ((p >= 30 && p <= 37) || p == 39) {
      // Maps 34 to colour 4 and 39 to 9, the default.
      m->pen_.foreground = p - 30;
    } else if ((p >= 40 && p <= 47) || p == 49) {
      m->pen_.background = p - 40;
    } else {
      m->unknown_.push_back('m');
    }
  }
}

void screen_model::on_show_cursor(escseq_state* state, uint32_t, const int* params) {
  if (params[0] == 25) self(state)->cursor_visible_ = true;
}

void screen_model::on_hide_cursor(escseq_state* state, uint32_t, const int* params) {
  if (params[0] == 25) self(state)->cursor_visible_ = false;
}

}  // namespace vesk::test
