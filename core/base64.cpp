// Base64 text.
#include "core/base64.h"

#include "core/errfile.h"
#include "core/errors.h"
#include "core/string.h"

namespace vesk {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

u64 base64_format(const void* data, u64 length, char* buffer, u64 size) {
  const u8* bytes = static_cast<const u8*>(data);
  u64 used = 0;
  auto put = [&](char c) {
    if (used + 1 < size) buffer[used] = c;
    used++;
  };
  for (u64 i = 0; i < length; i += 3) {
    // Three bytes fill 24 bits from the top, and absent bytes stay zero: the single byte 0x4d
    // gives indices 19 and 16, then two pads, "TQ==".
    u32 group = u32{bytes[i]} << 16;
    if (i + 1 < length) group |= u32{bytes[i + 1]} << 8;
    if (i + 2 < length) group |= bytes[i + 2];
    put(alphabet[group >> 18 & 63]);
    put(alphabet[group >> 12 & 63]);
    put(i + 1 < length ? alphabet[group >> 6 & 63] : '=');
    put(i + 2 < length ? alphabet[group & 63] : '=');
  }
  if (size) {
    buffer[used < size ? used : size - 1] = 0;
    buffer[size - 1] = 0;
  }
  return used;
}

int base64_parse(const char* text, void* buffer, u64 size) {
  u8* out = static_cast<u8*>(buffer);
  // Decoding ORs bits into place, so stale contents would corrupt the result.
  if (size) memset(out, 0, size);
  constexpr int invalid = error_code(errnum::einval, errfile_base64);
  // Signed because padding without data takes it below zero, which the final check rejects.
  i64 bit = 0;
  int padding = 0;
  for (const char* p = text; *p; p++) {
    char c = *p;
    if (isspace(c)) continue;
    if (c == '=') {
      if (++padding > 2) return invalid;
      // Each pad cancels two leftover bits: "TQ==" collects 12 bits, less 4, which leaves one
      // byte.
      bit -= 2;
      continue;
    }
    if (padding) return invalid;
    int value = value_of(c);
    if (value < 0) return invalid;
    // Six bits, most significant first, across at most two bytes.
    u64 byte = static_cast<u64>(bit) / 8;
    // At bit 6 the shift is 4: the value's top two bits finish byte 0 and its low four start byte
    // 1.
    int shift = 10 - static_cast<int>(bit % 8);  // of the 6 bits within a 16-bit window
    u32 window = static_cast<u32>(value) << shift;
    if (byte < size) out[byte] |= static_cast<u8>(window >> 8);
    // Tested separately, since a value can straddle the end of the buffer.
    if (byte + 1 < size) out[byte + 1] |= static_cast<u8>(window);
    bit += 6;
  }
  // Padding before any data, or input without its padding.
  if (bit < 0 || bit % 8 != 0) return invalid;
  return static_cast<int>(bit / 8);
}

}  // namespace vesk
