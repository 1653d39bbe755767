// Line input on the console: a prompt, editing in place, and a history of
// the last lines entered.
#pragma once

#include "cli/input_text.h"
#include "core.h"

namespace vesk {

constexpr u32 lineinput_history_slots = 8;
// The line buffer, terminator included.
constexpr u32 lineinput_buffer_size = 256;

struct lineinput_history_entry {
  char* text;   // heap, or none
  char* saved;  // an edit made to the entry while it was recalled; heap, or none
};

struct lineinput_history {
  lineinput_history_entry entries[lineinput_history_slots];
  // Lines stored so far; the slot in use is this modulo the slot count and
  // is always empty.
  u32 next;
  // How far back the line being edited is; 0: the new line.
  u32 depth;
};

// Brings the console line up to date after a change of the text.
void lineinput_redraw(input_text* text);
// Reads one line into a new heap text (none on failure). Ctrl-C gives
// "Operation canceled".
[[nodiscard]] int lineinput_read(const char* prompt, const char* initial, lineinput_history* history,
                                 char** result);
// Reads a secret: every character shows as '*', there is no initial
// text and the line goes into no history.
[[nodiscard]] int lineinput_read_secret(const char* prompt, char** result);
void lineinput_history_free(lineinput_history* history);

}  // namespace vesk
