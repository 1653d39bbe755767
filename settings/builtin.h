// The "builtin" settings block: the build's fixed values and the last
// command error, read-only.
#pragma once

#include "core.h"
#include "settings/tree.h"

namespace vesk {

extern constinit settings_block builtin_block;

// Init-table entry: registers the block under the root as "builtin".
void cfg_builtin_init();
int cfg_builtin_applies(settings_block* block, const setting_descriptor* desc);
[[nodiscard]] int cfg_builtin_fetch(settings_block* block, setting_descriptor* desc, void* buffer, size_t size);

// The last error number that "errno" shows: the positive form of the most
// recent non-zero command status. The command executor sets it; it starts
// at 0.
void builtin_set_last_error(u32 number);
u32 builtin_last_error();

// The text of "version": the product version, "+" and the build number
// in parentheses.
const char* builtin_version_text();

}  // namespace vesk
