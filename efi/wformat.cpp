/*
 * Runs the shared formatter with a sink that widens each character to 16 bits and drops those
 * beyond the buffer.
 */
#include "efi/wformat.h"

#include "core.h"

namespace vesk {
namespace {

struct wide_sink {
  format_sink sink;
  char16_t* buffer;
  u64 size;
};

void emit_wide(format_sink* sink, char c) {
  auto* w = owner_at<wide_sink>(sink, offsetof(wide_sink, sink));
  if (sink->count < w->size) w->buffer[sink->count] = static_cast<u8>(c);
}

}  // namespace

u64 efi_wvsnprintf(char16_t* buffer, u64 size, const char* format, va_list args) {
  wide_sink w{{emit_wide, 0}, buffer, size};
  u64 length = format_core(&w.sink, format, args);
  // With size 16 and 20 characters produced, the terminator goes to index 15, replacing the last
  // character stored.
  if (size) buffer[length < size - 1 ? length : size - 1] = 0;
  return length;
}

u64 efi_wsnprintf(char16_t* buffer, u64 size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  u64 length = efi_wvsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

}  // namespace vesk
