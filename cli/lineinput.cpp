#include "cli/lineinput.h"

#include "cli/keys.h"
#include "core.h"

namespace vesk {

namespace {

void put_repeated(int c, u32 count) {
  while (count--) putchar(c);
}

lineinput_history_entry& entry_at_depth(lineinput_history* history, u32 depth) {
  return history->entries[(history->next - depth) % lineinput_history_slots];
}

// Moves one entry older (up) or newer (down), keeping what was typed into
// the entry being left, so that edits survive going back and forth.
void history_step(lineinput_history* history, input_text* text, bool older) {
  u32 depth = history->depth;
  if (older ? depth + 1 >= lineinput_history_slots : depth == 0) return;
  u32 target = older ? depth + 1 : depth - 1;
  lineinput_history_entry& to = entry_at_depth(history, target);
  const char* contents = to.saved ? to.saved : to.text;
  if (!contents) return;

  // Without room for the copy the edit would be lost: stay where we are.
  char* keep = strdup(text->buffer);
  if (!keep) return;
  lineinput_history_entry& from = entry_at_depth(history, depth);
  free(from.saved);
  from.saved = keep;

  history->depth = target;
  inputtext_set(text, contents);
  lineinput_redraw(text);
}

void history_store(lineinput_history* history, const char* line) {
  if (*line) {
    lineinput_history_entry& slot = entry_at_depth(history, 0);
    char* copy = strdup(line);
    if (copy) {
      free(slot.text);
      slot.text = copy;
      history->next++;
      lineinput_history_entry& fresh = entry_at_depth(history, 0);
      free(fresh.text);
      fresh.text = nullptr;
    }
  }
  for (lineinput_history_entry& entry : history->entries) {
    free(entry.saved);
    entry.saved = nullptr;
  }
  history->depth = 0;
}

}  // namespace

namespace {

// Draws the change; a masked line shows a '*' for every character, as the
// login form's password field does.
void redraw(input_text* text, bool masked) {
  u32 length = static_cast<u32>(strlen(text->buffer));
  u32 from = text->screen_position < text->change_start ? text->screen_position : text->change_start;
  u32 to = text->change_end > text->cursor ? text->change_end : text->cursor;
  put_repeated(key_backspace, text->screen_position - from);
  // Positions past the end of the text are blanked: that is what erases
  // the leftovers of a shorter text.
  for (u32 i = from; i < to; i++) putchar(i >= length ? ' ' : masked ? '*' : static_cast<u8>(text->buffer[i]));
  put_repeated(key_backspace, to - text->cursor);
  text->screen_position = text->cursor;
}

int read_line(const char* prompt, const char* initial, lineinput_history* history, bool masked,
              char** result) {
  *result = nullptr;
  if (prompt) printf("%s", prompt);
  printf("\x1b[?25h");

  char buffer[lineinput_buffer_size];
  buffer[0] = 0;
  input_text text{buffer, sizeof(buffer), 0, 0, 0, 0};
  if (initial) {
    inputtext_set(&text, initial);
    redraw(&text, masked);
  }

  int status = 0;
  for (;;) {
    int key = inputtext_key(&text, key_read(0));
    redraw(&text, masked);
    if (key == key_cr || key == key_lf) {
      *result = strdup(buffer);
      if (!*result) status = error_code(errnum::enomem, errfile_editbox);
      break;
    }
    if (key == key_ctrl_c) {
      status = error_code(errnum::ecanceled, errfile_editbox);
      break;
    }
    if (history && (key == key_up || key == key_down)) history_step(history, &text, key == key_up);
  }

  printf("\n");
  if (history) history_store(history, *result ? *result : "");
  // The typed text leaves no copy on the stack.
  memset(buffer, 0, sizeof(buffer));
  return status;
}

}  // namespace

void lineinput_redraw(input_text* text) { redraw(text, false); }

int lineinput_read(const char* prompt, const char* initial, lineinput_history* history,
                   char** result) {
  return read_line(prompt, initial, history, false, result);
}

int lineinput_read_secret(const char* prompt, char** result) {
  return read_line(prompt, nullptr, nullptr, true, result);
}

void lineinput_history_free(lineinput_history* history) {
  for (lineinput_history_entry& entry : history->entries) {
    free(entry.text);
    free(entry.saved);
    entry.text = entry.saved = nullptr;
  }
}

}  // namespace vesk
