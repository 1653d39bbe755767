// Hexadecimal text.
#include "core/base16.h"

#include "core/errfile.h"
#include "core/errors.h"

namespace vesk {

namespace {

// Yields 0 to 15, or -1 for any other character, the terminating zero included, so the parser also
// fails on text that ends inside a pair.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

u64 base16_format(char separator, const void* data, u64 length, char* buffer, u64 size) {
  static constexpr char digits[] = "0123456789abcdef";
  const u8* bytes = static_cast<const u8*>(data);
  u64 used = 0;
  auto put = [&](char c) {
    // `used` keeps counting past the buffer, while the last byte stays reserved for the
    // terminator: bytes 0a ff with size 4 store "0af" and return 4.
    if (used + 1 < size) buffer[used] = c;
    used++;
  };
  for (u64 i = 0; i < length; i++) {
    if (i && separator) put(separator);
    put(digits[bytes[i] >> 4]);
    put(digits[bytes[i] & 15]);
  }
  if (size) buffer[used < size ? used : size - 1] = 0;
  return used;
}

int base16_parse(char separator, const char* text, void* buffer, u64 size) {
  u8* out = static_cast<u8*>(buffer);
  u64 count = 0;
  const char* p = text;
  while (*p) {
    if (count && separator) {
      if (*p != separator) return error_code(errnum::einval, errfile_base16);
      p++;
    }
    int high = digit_value(p[0]);
    // The second character is read only after a valid first one, so an odd number of digits never
    // leads past the terminator.
    int low = high < 0 ? -1 : digit_value(p[1]);
    if (low < 0) return error_code(errnum::einval, errfile_base16);
    if (count < size) out[count] = static_cast<u8>(high << 4 | low);
    count++;
    p += 2;
  }
  return static_cast<int>(count);
}

}  // namespace vesk
