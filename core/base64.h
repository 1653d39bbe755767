// Base64 text (RFC 4648, standard alphabet, '=' padding).
#pragma once

#include "core/types.h"

namespace vesk {

// snprintf semantics: the result is the full length; the text is cut and
// terminated to the buffer.
u64 base64_format(const void* data, u64 length, char* buffer, u64 size);
// Decodes the text, skipping white space; padding is required. Returns
// the decoded length (bytes beyond `size` are counted, not stored) or an
// "Invalid argument" class error. The whole buffer is zeroed first.
[[nodiscard]] int base64_parse(const char* text, void* buffer, u64 size);

}  // namespace vesk
