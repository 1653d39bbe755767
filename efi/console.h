// The EFI text console: the console core's output goes to the firmware's
// text output with the system's ANSI escape sequences turned into cursor,
// clear and attribute calls; keys come from the firmware's text input,
// with cursor and editing keys delivered as ANSI escape sequences.
#pragma once

#include "core.h"

namespace vesk {

// The init entry: switches an old-style console into text mode.
void eficon_init();
void eficon_putchar(int c);
// The next input character, 0 when none could be read.
int eficon_getchar();
// Non-zero when a character is ready.
int eficon_iskey();

}  // namespace vesk
