// The settings editor: a full-screen list of a block's parent, its child
// blocks and every predefined setting that can live in it, with the value
// each has as the block sees it; values are edited in place and stored as
// soon as an edit is accepted.
#pragma once

#include "settings.h"

namespace vesk {

// Runs the editor on the block (none: the root) until Ctrl-X. Failures are
// shown on the screen; the result is always 0.
[[nodiscard]] int setui_run(settings_block* block);

}  // namespace vesk
