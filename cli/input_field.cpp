#include "cli/input_field.h"

#include "core.h"

namespace vesk {

namespace {

// Characters kept visible to the left of the cursor.
constexpr u32 left_margin = 3;

}  // namespace

void inputfield_init(input_field* field, char* buffer, u64 size, text_window* window, u32 row,
                     u32 column, u32 width, u32 flags) {
  memset(field, 0, sizeof(*field));
  field->text.buffer = buffer;
  field->text.size = size;
  field->text.cursor = static_cast<u32>(strlen(buffer));
  field->window = window;
  field->row = row;
  field->column = column;
  field->width = width;
  field->flags = flags;
}

void inputfield_draw(input_field* field) {
  text_window* window = field->window ? field->window : &std_window;
  u32 cursor = field->text.cursor;
  if (cursor < field->first_visible + left_margin)
    field->first_visible = cursor > left_margin ? cursor - left_margin : 0;
  else if (cursor - field->first_visible >= field->width)
    field->first_visible = cursor - field->width + 1;

  // The line is the visible part of the text over a row of '_'; it goes
  // out character by character, which is what printing it whole would do.
  size_t length = strlen(field->text.buffer);
  (void)tw_move(window, field->row, field->column);
  for (u32 i = 0; i < field->width; i++) {
    size_t at = field->first_visible + i;
    char c = '_';
    if (at < length) c = (field->flags & inputfield_password) ? '*' : field->text.buffer[at];
    tw_put_char_attr(window, static_cast<u8>(c), tw_wrap_mode::wrap);
  }
  (void)tw_move(window, field->row, field->column + (cursor - field->first_visible));
}

}  // namespace vesk
