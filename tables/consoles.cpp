// The consoles. Output goes to each one whose usage mask shows the current
// kind of output; input comes from the first with a key ready.
#include "core/console.h"
#include "efi/console.h"

namespace vesk {

constexpr console_backend console_records[] = {
    // The firmware's text console shows everything, the full-screen user
    // interface included.
    {0, eficon_putchar, eficon_getchar, eficon_iskey, nullptr, console_usage_all},
};

constinit table<console_backend> console_backends = console_records;

}  // namespace vesk
