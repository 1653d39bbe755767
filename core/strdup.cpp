// Heap copies of texts.
#include "core/heap.h"
#include "core/string.h"

namespace vesk {

char* strndup(const char* text, size_t n) {
  // The scan stops at n, so the text needs no terminator within its first n bytes.
  size_t len = strnlen(text, n);
  auto* copy = static_cast<char*>(malloc(len + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, len);
  copy[len] = 0;
  return copy;
}

// The largest size_t as limit leaves the terminator to end the scan.
char* strdup(const char* text) { return strndup(text, ~size_t{0}); }

}  // namespace vesk
