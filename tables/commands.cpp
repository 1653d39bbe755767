// The command table: lookup and the help listing follow this order.
#include "boot/script.h"
#include "cli/basic_commands.h"
#include "cli/exec.h"
#include "cli/image_commands.h"
#include "cli/interface_commands.h"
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
    {"config", command_not_built},     // stand-in until the settings editor command lands
    {"cpuid", command_not_built},      // stand-in until the system commands land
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
    {"login", command_not_built},      // stand-in until the login form lands
    {"menu", command_not_built},       // stand-in until the menu commands land
    {"item", command_not_built},       // stand-in until the menu commands land
    {"choose", command_not_built},     // stand-in until the menu commands land
    {"show", command_not_built},       // stand-in until the settings commands land
    {"set", command_not_built},        // stand-in until the settings commands land
    {"clear", command_not_built},      // stand-in until the settings commands land
    {"read", command_not_built},       // stand-in until the settings commands land
    {"inc", command_not_built},        // stand-in until the settings commands land
    {"reboot", command_not_built},     // stand-in until the system commands land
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
    {"iwstat", command_not_built},     // stand-in until the wireless commands land
    {"iwlist", command_not_built},     // stand-in until the wireless commands land
    {"shell", cmd_shell},
    {"help", cmd_help},
};

constinit table<shell_command> shell_commands = command_records;

}  // namespace vesk
