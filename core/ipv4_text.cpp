#include "core/ipv4_text.h"

#include "core/errfile.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/string.h"

namespace vesk {

namespace {

// One part of a dotted quad. The digits are read here rather than with
// strtoul, which does not stop at overflow: a part such as
// 18446744073709551617 would wrap to 1 and pass as a valid byte.
const char* parse_part(const char* text, u32* value) {
  // A part starts with a digit: no blanks, no sign.
  if (char_digit_value(*text) >= 10) return nullptr;
  u32 base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
    if (char_digit_value(*text) >= base) return nullptr;  // "0x" without digits
  } else if (text[0] == '0') {
    base = 8;
  }
  u32 v = 0;
  for (; char_digit_value(*text) < base; text++) {
    v = v * base + char_digit_value(*text);
    if (v > 255) return nullptr;
  }
  *value = v;
  return text;
}

}  // namespace

int inet_aton(const char* text, in_addr* address) {
  u8 bytes[4];
  for (size_t i = 0; i < 4; i++) {
    u32 part;
    text = parse_part(text, &part);
    if (!text) return 0;
    bytes[i] = static_cast<u8>(part);
    char expected = i < 3 ? '.' : '\0';
    if (*text != expected) return 0;
    text++;
  }
  address->s_addr = be32::load(bytes);
  return 1;
}

const char* inet_ntoa(in_addr address) {
  static constinit char text[16] = {};
  u8 b[4];
  address.s_addr.store(b);
  snprintf(text, sizeof(text), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

}  // namespace vesk
