// Expansion of ${...} setting references in text.
#pragma once

#include "core.h"

namespace vesk {

// Bounds of one expansion. A value may refer to itself, directly or
// through other settings, and every substitution is rescanned; these end
// such a text instead of looping or growing without end.
constexpr u32 cfg_expand_max_substitutions = 256;
constexpr size_t cfg_expand_max_length = 16384;

// A new heap copy of the text with every reference replaced by the
// setting's value as text (empty when nobody holds it, when its block or
// its type does not exist). None when memory runs out or a bound is
// reached. The caller frees the result.
[[nodiscard]] char* cfg_expand(const char* text);

}  // namespace vesk
