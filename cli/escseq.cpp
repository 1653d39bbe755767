#include "cli/escseq.h"

namespace vesk {
namespace {

constexpr int escape = 0x1b;
constexpr int param_limit = 0x7fffffff;

// Parameters come from whoever writes to the console, so a long run of
// digits must not overflow: it stops at the largest value.
int append_digit(int value, int digit) {
  if (value < 0) value = 0;
  if (value > (param_limit - digit) / 10) return param_limit;
  return value * 10 + digit;
}

void run_handler(escseq_state* state, u32 count) {
  if (!state->handlers) return;
  for (const escseq_handler* h = state->handlers; h->code; h++) {
    if (h->code == state->function) {
      h->handle(state, count, state->params);
      return;
    }
  }
}

}  // namespace

int escseq_feed(escseq_state* state, int c) {
  if (state->count == 0) {
    if (c != escape) return c;
    state->count = 1;
    for (int& p : state->params) p = escseq_param_absent;
    state->function = 0;
    return -1;
  }
  // ESC 0 m and ESC [ 0 m parse alike.
  if (c == '[') return -1;
  if (c >= '0' && c <= '9') {
    int& p = state->params[state->count - 1];
    p = append_digit(p, c - '0');
    return -1;
  }
  if (c == ';') {
    if (++state->count > escseq_max_params) state->count = 0;
    return -1;
  }
  state->function = state->function << 8 | static_cast<u8>(c);
  if ((c >= 0x20 && c <= 0x2f) || c == '?') return -1;
  u32 count = state->count;
  state->count = 0;
  run_handler(state, count);
  return -1;
}

}  // namespace vesk
