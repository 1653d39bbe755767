// Hexadecimal text of byte strings.
#pragma once

#include "core/types.h"

namespace vesk {

// Each byte as two lower-case digits, with `separator` (when not 0)
// between bytes. snprintf semantics: the result is the full length.
u64 base16_format(char separator, const void* data, u64 length, char* buffer, u64 size);
// Pairs of digits of either case, each pair after the first preceded by
// exactly the separator (when not 0). Returns the decoded length (bytes
// beyond `size` are counted, not stored) or an "Invalid argument" class
// error.
[[nodiscard]] int base16_parse(char separator, const char* text, void* buffer, u64 size);

}  // namespace vesk
