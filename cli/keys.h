// The key reader: every wait for the keyboard goes through it, so that the
// system's processes keep running while the user thinks, and the console's
// ANSI sequences for special keys arrive as single key codes.
#pragma once

#include "core.h"

namespace vesk {

// Key codes. A plain key is its character; ESC [ n final is
// ((n + 1) << 8) + final.
constexpr int key_code_of_sequence(int n, int final) { return ((n + 1) << 8) + final; }

enum : int {
  key_ctrl_a = 1, key_ctrl_b, key_ctrl_c, key_ctrl_d, key_ctrl_e, key_ctrl_f,
  key_backspace = 8, key_tab = 9, key_lf = 10, key_ctrl_k = 11, key_cr = 13,
  key_ctrl_u = 21, key_ctrl_w = 23, key_ctrl_x = 24, key_escape = 27, key_del = 127,
  key_up = key_code_of_sequence(0, 'A'),
  key_down = key_code_of_sequence(0, 'B'),
  key_right = key_code_of_sequence(0, 'C'),
  key_left = key_code_of_sequence(0, 'D'),
  key_end = key_code_of_sequence(0, 'F'),
  key_home = key_code_of_sequence(0, 'H'),
  key_insert = key_code_of_sequence(2, '~'),
  key_delete = key_code_of_sequence(3, '~'),
  key_page_up = key_code_of_sequence(5, '~'),
  key_page_down = key_code_of_sequence(6, '~'),
};

// The next character from the console; -1 once `timeout` ticks have
// passed (0: wait for ever).
int key_wait_char(u64 timeout);
// The next key code; -1 on time-out. A lone Escape is told from the start
// of a sequence by a quarter of a second of silence. DEL, which most
// terminals send for their Backspace key, arrives as Backspace.
int key_read(u64 timeout);

}  // namespace vesk
