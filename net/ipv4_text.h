// IPv4 addresses as text: the dotted quad both ways, and the "ipv4"
// setting value type built on them.
#pragma once

#include "core/types.h"

namespace vesk {

struct setting_codec;

// An IPv4 address in network byte order (the bytes as on the wire).
struct in_addr {
  u32 s_addr;
};
static_assert(sizeof(in_addr) == 4);

// Exactly four parts separated by "." and ended by the end of the text;
// each part a number with "0x" (hexadecimal), "0" (octal) or no prefix, at
// least one digit and at most 255. 1 on success, 0 on failure (the
// address is then untouched).
int inet_aton(const char* text, in_addr* address);
// "%d.%d.%d.%d" in one static buffer that the next call overwrites.
const char* inet_ntoa(in_addr address);

// The "ipv4" value type: parse copies at most 4 bytes and returns 4;
// format needs at least 4 raw bytes and writes the first four dotted.
int ipv4_setting_parse(const setting_codec* codec, const char* text, void* buffer, size_t size);
int ipv4_setting_format(const setting_codec* codec, const void* raw, size_t raw_len, char* buffer,
                        size_t size);

}  // namespace vesk
