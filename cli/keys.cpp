#include "cli/keys.h"

#include "core.h"

namespace vesk {

namespace {

// Far above any number a real key sends, and low enough that the key code
// of any final character (even one of the firmware's 16-bit characters)
// fits an int.
constexpr int sequence_number_limit = 0xffff;

// The number comes from whatever is on the other end of the serial line;
// a long run of digits stops at the limit instead of overflowing.
int append_digit(int n, int digit) {
  if (n > (sequence_number_limit - digit) / 10) return sequence_number_limit;
  return n * 10 + digit;
}

}  // namespace

int key_wait_char(u64 timeout) {
  u64 start = efi_ticks();
  for (;;) {
    if (timeout && efi_ticks() - start >= timeout) return -1;
    bgproc_run_next();
    if (console_key_waiting()) return getchar();
    cpu_halt();
  }
}

int key_read(u64 timeout) {
  int c = key_wait_char(timeout);
  // Terminals differ in what their Backspace key sends (DEL or Ctrl-H);
  // both erase backwards in every editor.
  if (c == key_del) return key_backspace;
  if (c != key_escape) return c;
  u64 quarter = efi_tick_rate() / 4;
  if (!quarter) quarter = 1;
  int n = 0;
  for (;;) {
    c = key_wait_char(quarter);
    if (c < 0) return key_escape;
    if (c == '[') continue;
    if (c >= '0' && c <= '9') {
      n = append_digit(n, c - '0');
      continue;
    }
    // Separators and intermediate bytes carry nothing.
    if (c <= '?') continue;
    return key_code_of_sequence(n, c);
  }
}

}  // namespace vesk
