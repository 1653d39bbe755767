// Collects text lines from received data: up to a line feed, with a
// carriage return before it dropped (the text protocols' header lines).
#pragma once

#include "core/types.h"

namespace vesk {

struct line_collector {
  char* text;  // heap, terminated; or none
  u64 length;
  // Bytes taken by the last append; 0 = no append since the last clear.
  u64 taken;
};

// Takes the bytes up to and including the first line feed (all of them
// when there is none) and returns how many it took; an "Invalid argument"
// class error, with nothing taken, for a 0 byte among them.
[[nodiscard]] int line_collector_append(line_collector* collector, const void* data, u64 length);
// The last completed line, or none while it is still open.
const char* line_collector_line(const line_collector* collector);
// Frees the text and starts afresh.
void line_collector_clear(line_collector* collector);

}  // namespace vesk
