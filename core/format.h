// The one formatter, and the outputs built on it.
//
// Conversions: c, s, p, x, X, d, i with the flags '#' and '0', a width and
// the length modifiers h, l, z. 'l' always means 64 bits; "%ls" takes
// char16_t text. There is no precision, no '-', '+' or ' ' flag and no 'u':
// anything else in a conversion position is printed as itself.
#pragma once

#include "core/types.h"

namespace vesk {

// The formatter calls emit once per character and only then counts it, so
// emit sees in `count` the index of the character it is given.
struct format_sink {
  void (*emit)(format_sink* sink, char c);
  u64 count;
};

// Stores what fits in the buffer and drops the rest; terminates nothing.
struct format_buffer_sink {
  format_sink sink;
  char* buffer;
  u64 length;
};
// The emit operation of a format_buffer_sink.
void format_buffer_emit(format_sink* sink, char c);

u64 format_core(format_sink* sink, const char* format, va_list args);

u64 vsnprintf(char* buffer, u64 size, const char* format, va_list args);
u64 snprintf(char* buffer, u64 size, const char* format, ...);
// As vsnprintf, with a negative size taken as 0.
u64 vsnprintf_clamped(char* buffer, i64 size, const char* format, va_list args);
u64 snprintf_clamped(char* buffer, i64 size, const char* format, ...);
u64 vprintf(const char* format, va_list args);
u64 printf(const char* format, ...);
[[nodiscard]] int vasprintf(char** result, const char* format, va_list args);
[[nodiscard]] int asprintf(char** result, const char* format, ...);

// Writes hexadecimal digits backwards ending at `end`; returns the start.
enum : u32 { format_flag_alternate = 1, format_flag_zero_pad = 2, format_flag_lower = 4 };
char* format_hex_digits(char* end, u64 value, int width, u32 flags);

}  // namespace vesk
