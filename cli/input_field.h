// An input box in one screen row: an editable text shown through a window
// of `width` characters that scrolls sideways with the cursor.
#pragma once

#include "cli/input_text.h"
#include "cli/window.h"
#include "core.h"

namespace vesk {

enum : u32 { inputfield_password = 1 };

struct input_field {
  input_text text;
  text_window* window;  // none: the full-screen window
  u32 row;
  u32 column;
  u32 width;
  u32 first_visible;
  u32 flags;
};

void inputfield_init(input_field* field, char* buffer, u64 size, text_window* window, u32 row,
                     u32 column, u32 width, u32 flags);
// Draws the field and leaves the screen cursor at the editing position.
void inputfield_draw(input_field* field);

}  // namespace vesk
