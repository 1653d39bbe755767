// A prompt that waits for one key: shown, answered, erased again.
#pragma once

#include "core.h"

namespace vesk {

// Waits `timeout` ticks (0: for ever) for a key. 0 for the wanted key, or
// for any key when `key` is 0; "Operation canceled" for another key;
// "Connection timed out" when no key came.
[[nodiscard]] int wait_key_prompt(const char* text, u64 timeout, int key);

}  // namespace vesk
