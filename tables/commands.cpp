// The command table: lookup and the help listing follow this order.
#include "boot/script.h"
#include "cli/basic_commands.h"
#include "cli/menu_commands.h"
#include "cli/settings_commands.h"
#include "cli/system_commands.h"
#include "cli/exec.h"
#include "cli/image_commands.h"
#include "cli/interface_commands.h"
#include "core/errfile.h"
#include "core/bench.h"
#include "core/format.h"

namespace vesk {

// Pairs each command name with the function that carries it out. Several names share one function:
// "dhcp" and "ifconf" both run cmd_ifconf, "module" and "initrd" act as "imgfetch", "kernel" and
// "imgload" as "imgselect", and "chain" and "boot" as "imgexec", so a change to one of those
// functions reaches all its names. The last two entries exist only when VESK_BENCH is non-zero.
constexpr shell_command command_records[] = {
    {"config", cmd_config},
    {"cpuid", cmd_cpuid},
    {"dhcp", cmd_ifconf},
    {"pxebs", cmd_pxebs},
    {"ifopen", cmd_ifopen},
    {"ifclose", cmd_ifclose},
    {"ifstat", cmd_ifstat},
    {"ifconf", cmd_ifconf},
    {"imgfetch", cmd_imgfetch},
    {"module", cmd_imgfetch},
    {"initrd", cmd_imgfetch},
    {"kernel", cmd_imgselect},
    {"chain", cmd_imgexec},
    {"imgselect", cmd_imgselect},
    {"imgload", cmd_imgselect},
    {"imgargs", cmd_imgargs},
    {"imgexec", cmd_imgexec},
    {"boot", cmd_imgexec},
    {"imgstat", cmd_imgstat},
    {"imgfree", cmd_imgfree},
    {"login", cmd_login},
    {"menu", cmd_menu},
    {"item", cmd_item},
    {"choose", cmd_choose},
    {"show", cmd_show},
    {"set", cmd_set},
    {"clear", cmd_clear},
    {"read", cmd_read},
    {"inc", cmd_inc},
    {"reboot", cmd_reboot},
    {"route", cmd_route},
    {"sanhook", cmd_sanhook},
    {"sanboot", cmd_sanboot},
    {"sanunhook", cmd_sanunhook},
    {"prompt", cmd_prompt},
    {"goto", cmd_goto},
    {"sync", cmd_sync},
    {"autoboot", cmd_autoboot},
    {"sleep", cmd_sleep},
    {"iseq", cmd_iseq},
    {"isset", cmd_isset},
    {"exit", cmd_exit},
    {"echo", cmd_echo},
    {"iwstat", cmd_iwstat},
    {"iwlist", cmd_iwlist},
    {"shell", cmd_shell},
    {"help", cmd_help},
#if VESK_BENCH
    {"time", cmd_time},
    {"imgsha256", cmd_imgsha256},
#endif
};

// The table is built from the whole array, so a new record, or the optional ones above, needs no
// count adjusted here.
constinit table<shell_command> shell_commands = command_records;

}  // namespace vesk
