// The interactive shell.
#pragma once

namespace vesk {

// Reads and runs command lines at the prompt "Vesk> " until `exit` (or a
// replacing image execution) ends it; the status of the last line run.
[[nodiscard]] int shell_run();

}  // namespace vesk
