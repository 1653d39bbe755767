// The command table: lookup and the help listing follow this order.
#include "boot/script.h"
#include "cli/basic_commands.h"
#include "cli/menu_commands.h"
#include "cli/settings_commands.h"
#include "cli/system_commands.h"
#include "cli/exec.h"
#include "core/errfile.h"
#include "core/format.h"

namespace vesk {

// A command whose front end is not in this build yet: it says so and fails.
static int command_not_built(int, char** argv) {
  int rc = error_code(errnum::enotsup, errfile_exec);
  printf("%s: %s\n", argv[0], strerror(rc));
  return rc;
}

constexpr shell_command command_records[] = {
    {"config", cmd_config},
    {"cpuid", cmd_cpuid},
    {"dhcp", command_not_built},       // stand-in until the interface commands land
    {"pxebs", command_not_built},      // stand-in until the interface commands land
    {"ifopen", command_not_built},     // stand-in until the interface commands land
    {"ifclose", command_not_built},    // stand-in until the interface commands land
    {"ifstat", command_not_built},     // stand-in until the interface commands land
    {"ifconf", command_not_built},     // stand-in until the interface commands land
    {"imgfetch", command_not_built},   // stand-in until the image commands land
    {"module", command_not_built},     // stand-in until the image commands land
    {"initrd", command_not_built},     // stand-in until the image commands land
    {"kernel", command_not_built},     // stand-in until the image commands land
    {"chain", command_not_built},      // stand-in until the image commands land
    {"imgselect", command_not_built},  // stand-in until the image commands land
    {"imgload", command_not_built},    // stand-in until the image commands land
    {"imgargs", command_not_built},    // stand-in until the image commands land
    {"imgexec", command_not_built},    // stand-in until the image commands land
    {"boot", command_not_built},       // stand-in until the image commands land
    {"imgstat", command_not_built},    // stand-in until the image commands land
    {"imgfree", command_not_built},    // stand-in until the image commands land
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
    {"route", command_not_built},      // stand-in until the network commands land
    {"sanhook", command_not_built},    // stand-in until the SAN commands land
    {"sanboot", command_not_built},    // stand-in until the SAN commands land
    {"sanunhook", command_not_built},  // stand-in until the SAN commands land
    {"prompt", cmd_prompt},
    {"goto", cmd_goto},
    {"sync", command_not_built},       // stand-in until the network commands land
    {"autoboot", command_not_built},   // stand-in until the interface commands land
    {"sleep", cmd_sleep},
    {"iseq", cmd_iseq},
    {"isset", cmd_isset},
    {"exit", cmd_exit},
    {"echo", cmd_echo},
    {"iwstat", command_not_built},     // stand-in until the wireless commands land
    {"iwlist", command_not_built},     // stand-in until the wireless commands land
    {"shell", cmd_shell},
    {"help", cmd_help},
};

constinit table<shell_command> shell_commands = command_records;

}  // namespace vesk
