// IPv4 addresses and their text: the dotted quad both ways.
#pragma once

#include "core/byteorder.h"
#include "core/types.h"

namespace vesk {

// An IPv4 address (its bytes as on the wire).
struct in_addr {
  be32 s_addr;
};
static_assert(sizeof(in_addr) == 4);

// Exactly four parts separated by "." and ended by the end of the text;
// each part a number with "0x" (hexadecimal), "0" (octal) or no prefix, at
// least one digit and at most 255. 1 on success, 0 on failure (the
// address is then untouched).
[[nodiscard]] int inet_aton(const char* text, in_addr* address);
// "%d.%d.%d.%d" in one static buffer that the next call overwrites.
const char* inet_ntoa(in_addr address);

}  // namespace vesk
