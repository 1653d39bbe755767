// The EFI text console: output through the firmware's text output
// protocol, keys from its text input protocol delivered as characters,
// with special keys turned into ANSI escape sequences.
#pragma once

#include "core/types.h"

namespace vesk {

void eficon_init();
void eficon_putchar(int c);
int eficon_getchar();
int eficon_iskey();

}  // namespace vesk
