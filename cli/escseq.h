// The ANSI escape-sequence parser: turns ESC [ p1 ; p2 ... final into one
// call of the caller's handler for that final byte. Console back ends feed
// every output character through it and print only what it hands back.
#pragma once

#include "core.h"

namespace vesk {

constexpr u32 escseq_max_params = 5;
constexpr int escseq_param_absent = -1;

struct escseq_state;

// One entry of a caller's handler table; the table ends with code 0. The
// code is the final byte, with the intermediate bytes (such as '?') in the
// bytes above it, the most recent lowest.
struct escseq_handler {
  u32 code;
  void (*handle)(escseq_state* state, u32 count, const int* params);
};

struct escseq_state {
  const escseq_handler* handlers;
  // 0 outside a sequence; inside, 1 + the number of ';' seen so far.
  u32 count;
  int params[escseq_max_params];
  u32 function;
};

// The character itself when it is ordinary output; -1 when the parser took
// it as part of an escape sequence (a completed sequence has then run its
// handler).
int escseq_feed(escseq_state* state, int c);

// The code of a private sequence such as ESC [ ? 25 l.
constexpr u32 escseq_private(char final) { return u32{'?'} << 8 | static_cast<u8>(final); }

}  // namespace vesk
