/*
 * Edits come down to one splice at the cursor: a deletion, an insertion and a whole new text go
 * through inputtext_replace, which also records the changed span. inputtext_key turns a key into a
 * cursor move or such a splice, first noting where the cursor stood, because a redraw has to start
 * from there. Keys with no meaning here go back to the caller.
 */
#include "cli/input_text.h"

#include "cli/keys.h"
#include "core.h"

namespace vesk {

void inputtext_replace(input_text* text, u32 count, const char* replacement) {
  size_t length = strlen(text->buffer);
  if (text->cursor > length) text->cursor = static_cast<u32>(length);
  size_t after = length - text->cursor;
  if (count > after) count = static_cast<u32>(after);
  size_t kept = length - count;
  // As the length stays within size - 1, this cannot wrap. With size 8, "abcdef", cursor 2, count
  // 1 and "XYZ", 5 characters are kept, 2 fit, and the text becomes "abXYdef" with the cursor at
  // 4.
  size_t room = text->size - 1 - kept;
  size_t added = replacement ? strlen(replacement) : 0;
  if (added > room) added = room;

  size_t new_length = kept + added;
  text->change_start = text->cursor;
  text->change_end = static_cast<u32>(length > new_length ? length : new_length);

  char* at = text->buffer + text->cursor;
  // The extra byte takes the terminator along. The tail has to move before the new text lands on
  // it, and the two ranges may overlap.
  memmove(at + added, at + count, after - count + 1);
  if (added) memcpy(at, replacement, added);
  text->cursor += static_cast<u32>(added);
}

void inputtext_set(input_text* text, const char* contents) {
  text->cursor = 0;
  inputtext_replace(text, static_cast<u32>(strlen(text->buffer)), contents);
}

int inputtext_key(input_text* text, int key) {
  text->screen_position = text->change_start = text->change_end = text->cursor;
  u32 length = static_cast<u32>(strlen(text->buffer));
  const char* buffer = text->buffer;
  switch (key) {
    case key_backspace:
      if (text->cursor) {
        text->cursor--;
        inputtext_replace(text, 1, nullptr);
      }
      return 0;
    case key_ctrl_d:
    case key_delete:
      inputtext_replace(text, 1, nullptr);
      return 0;
    case key_ctrl_k:
      inputtext_replace(text, length - text->cursor, nullptr);
      return 0;
    case key_ctrl_u: {
      u32 before = text->cursor;
      text->cursor = 0;
      inputtext_replace(text, before, nullptr);
      return 0;
    }
    case key_ctrl_w: {
      // Blanks go first, then the word before them: in "foo bar  " with the cursor at 9, start
      // falls to 7, then to 4, and 5 characters are cut.
      u32 start = text->cursor;
      while (start && isspace(buffer[start - 1])) start--;
      while (start && !isspace(buffer[start - 1])) start--;
      u32 count = text->cursor - start;
      text->cursor = start;
      inputtext_replace(text, count, nullptr);
      return 0;
    }
    case key_ctrl_a:
    case key_home:
      text->cursor = 0;
      return 0;
    case key_ctrl_e:
    case key_end:
      text->cursor = length;
      return 0;
    case key_ctrl_b:
    case key_left:
      if (text->cursor) text->cursor--;
      return 0;
    case key_ctrl_f:
    case key_right:
      if (text->cursor < length) text->cursor++;
      return 0;
    default:
      break;
  }
  if (key >= 32 && key <= 126) {
    const char typed[2] = {static_cast<char>(key), 0};
    inputtext_replace(text, 0, typed);
    return 0;
  }
  return key;
}

}  // namespace vesk
