#include "core/format.h"

#include "core/console.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"

namespace vesk {
namespace {

// Every conversion is built here before it is emitted: room for a 64-bit
// value in decimal with its sign, or in hexadecimal with its prefix, and for
// the widths the system asks for.
constexpr int scratch_size = 31;
// Hexadecimal output puts two prefix characters outside its width.
constexpr int hex_width_max = scratch_size - 2;
constexpr int decimal_width_max = scratch_size;

// Argument sizes by length modifier, from "hh" up: each 'h' moves one step
// down, each 'l' one step up, 'z' jumps to the top.
enum length_step : int {
  length_hh = 0,
  length_h,
  length_none,
  length_l,
  length_ll,
  length_z,
};

// Steps that read a 64-bit argument; for c and s, the wide forms.
constexpr bool is_long(int step) { return step >= length_l; }

void emit(format_sink* sink, char c) {
  sink->emit(sink, c);
  sink->count++;
}

void emit_range(format_sink* sink, const char* start, const char* end) {
  while (start < end) emit(sink, *start++);
}

char* format_decimal(char* end, i64 value, int width, u32 flags) {
  bool negative = value < 0;
  // Unsigned negation keeps the most negative value representable.
  u64 magnitude = negative ? 0 - static_cast<u64>(value) : static_cast<u64>(value);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (width > decimal_width_max) width = decimal_width_max;
  if (flags & format_flag_zero_pad) {
    while (end - p < width - (negative ? 1 : 0)) *--p = '0';
    if (negative) *--p = '-';
  } else {
    if (negative) *--p = '-';
    while (end - p < width) *--p = ' ';
  }
  return p;
}

// Consoles take characters as putchar does, as unsigned byte values.
void console_emit(format_sink*, char c) { putchar(static_cast<u8>(c)); }

}  // namespace

static_assert(__builtin_offsetof(format_buffer_sink, sink) == 0);

void format_buffer_emit(format_sink* sink, char c) {
  auto* out = reinterpret_cast<format_buffer_sink*>(sink);
  if (sink->count < out->length) out->buffer[sink->count] = c;
}

char* format_hex_digits(char* end, u64 value, int width, u32 flags) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // Setting bit 5 lowers the letters and leaves the decimal digits alone.
  char lower = (flags & format_flag_lower) ? 0x20 : 0;
  char* p = end;
  do {
    *--p = static_cast<char>(digits[value & 0xf] | lower);
    value >>= 4;
  } while (value != 0);
  char pad = (flags & format_flag_zero_pad) ? '0' : ' ';
  while (end - p < width) *--p = pad;
  if (flags & format_flag_alternate) {
    *--p = static_cast<char>('X' | lower);
    *--p = '0';
  }
  return p;
}

u64 format_core(format_sink* sink, const char* format, va_list args) {
  sink->count = 0;
  const char* f = format;
  while (*f) {
    if (*f != '%') {
      emit(sink, *f++);
      continue;
    }
    f++;

    u32 flags = 0;
    for (;; f++) {
      if (*f == '#') {
        flags |= format_flag_alternate;
      } else if (*f == '0') {
        flags |= format_flag_zero_pad;
      } else {
        break;
      }
    }

    // Saturates long before int would overflow; widths are clipped later.
    int width = 0;
    for (; *f >= '0' && *f <= '9'; f++) {
      if (width < 10000) width = width * 10 + (*f - '0');
    }

    int step = length_none;
    for (;; f++) {
      if (*f == 'h') {
        if (step > length_hh) step--;
      } else if (*f == 'l') {
        if (step < length_z) step++;
      } else if (*f == 'z') {
        step = length_z;
      } else {
        break;
      }
    }

    char conversion = *f;
    if (conversion == 0) break;
    f++;

    char scratch[scratch_size];
    char* end = scratch + scratch_size;
    switch (conversion) {
      case 'c': {
        char c = static_cast<char>(va_arg(args, int));
        if (!is_long(step) || c != 0) emit(sink, c);
        break;
      }
      case 's': {
        if (is_long(step)) {
          const char16_t* text = va_arg(args, const char16_t*);
          for (; text && *text; text++) emit(sink, static_cast<char>(*text & 0xff));
        } else {
          const char* text = va_arg(args, const char*);
          if (!text) text = "<NULL>";
          for (; *text; text++) emit(sink, *text);
        }
        break;
      }
      case 'p': {
        u64 value = reinterpret_cast<uptr>(va_arg(args, void*));
        if (width > hex_width_max) width = hex_width_max;
        emit_range(sink, format_hex_digits(end, value, width, format_flag_alternate | format_flag_lower),
                   end);
        break;
      }
      case 'x':
      case 'X': {
        u64 value = is_long(step) ? va_arg(args, u64) : va_arg(args, u32);
        if (conversion == 'x') flags |= format_flag_lower;
        if (width > hex_width_max) width = hex_width_max;
        emit_range(sink, format_hex_digits(end, value, width, flags), end);
        break;
      }
      case 'd':
      case 'i': {
        i64 value = is_long(step) ? va_arg(args, i64) : va_arg(args, i32);
        emit_range(sink, format_decimal(end, value, width, flags), end);
        break;
      }
      default:
        // Not a conversion we know: the character stands for itself and
        // takes no argument.
        emit(sink, conversion);
        break;
    }
  }
  return sink->count;
}

u64 vsnprintf(char* buffer, u64 size, const char* format, va_list args) {
  format_buffer_sink out{{format_buffer_emit, 0}, buffer, size};
  u64 length = format_core(&out.sink, format, args);
  if (size != 0) buffer[length < size - 1 ? length : size - 1] = 0;
  return length;
}

u64 snprintf(char* buffer, u64 size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  u64 length = vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

u64 vsnprintf_clamped(char* buffer, i64 size, const char* format, va_list args) {
  return vsnprintf(buffer, size < 0 ? 0 : static_cast<u64>(size), format, args);
}

u64 snprintf_clamped(char* buffer, i64 size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  u64 length = vsnprintf_clamped(buffer, size, format, args);
  va_end(args);
  return length;
}

u64 vprintf(const char* format, va_list args) {
  format_sink out{console_emit, 0};
  return format_core(&out, format, args);
}

u64 printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  u64 count = vprintf(format, args);
  va_end(args);
  return count;
}

int vasprintf(char** result, const char* format, va_list args) {
  // The measuring pass consumes a copy, so the arguments are still there for
  // the real one.
  va_list measure;
  va_copy(measure, args);
  u64 length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);

  *result = static_cast<char*>(malloc(length + 1));
  if (!*result) return error_code(errnum::enomem, errfile_format);
  vsnprintf(*result, length + 1, format, args);
  return static_cast<int>(length);
}

int asprintf(char** result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int rc = vasprintf(result, format, args);
  va_end(args);
  return rc;
}

}  // namespace vesk
