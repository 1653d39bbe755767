// An editable text over a caller's fixed buffer, with a cursor and the
// usual editing keys. It remembers the span of the last change so that the
// caller redraws only what moved.
#pragma once

#include "core.h"

namespace vesk {

struct input_text {
  // Zero-terminated; its length never exceeds size - 1.
  char* buffer;
  u64 size;
  u32 cursor;
  // The last change: where the screen cursor stood before it, and the
  // span of the text that may look different now.
  u32 screen_position;
  u32 change_start;
  u32 change_end;
};

// Replaces up to `count` characters at the cursor with as much of the new
// text (none: nothing) as fits; the cursor moves past what was put in.
void inputtext_replace(input_text* text, u32 count, const char* replacement);
void inputtext_set(input_text* text, const char* contents);
// 0 when the key was used; otherwise the key.
int inputtext_key(input_text* text, int key);

}  // namespace vesk
