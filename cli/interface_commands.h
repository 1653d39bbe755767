// The interface and network commands: open, close, status, configure and
// boot network devices, boot-server discovery, routes, the wait for
// pending operations, and the SAN commands.
#pragma once

#include "cli/options.h"
#include "core.h"
#include "net.h"

namespace vesk {

// One interface command: its syntax and what it does to each device.
struct ifcmd_syntax {
  cmd_syntax syntax;
  // The record holds the parsed options.
  int (*payload)(network_device* dev, void* options);
  // Ends the command at the first device whose payload succeeds.
  bool stop_after_first_success;
};

// Runs the payload on each named device, or on every device.
[[nodiscard]] int ifcmd_run(int argc, char** argv, const ifcmd_syntax* syntax);
// The SAN commands' body: `flags` of bootflow_san_*.
[[nodiscard]] int sancmd_run(int argc, char** argv, const cmd_syntax* syntax, u32 base_flags,
                             u32 flags_without_root_path);

int cmd_ifopen(int argc, char** argv);
int cmd_ifclose(int argc, char** argv);
int cmd_ifstat(int argc, char** argv);
int cmd_iwstat(int argc, char** argv);
int cmd_iwlist(int argc, char** argv);
int cmd_ifconf(int argc, char** argv);
int cmd_autoboot(int argc, char** argv);
int cmd_pxebs(int argc, char** argv);
int cmd_route(int argc, char** argv);
int cmd_sync(int argc, char** argv);
int cmd_sanhook(int argc, char** argv);
int cmd_sanboot(int argc, char** argv);
int cmd_sanunhook(int argc, char** argv);

}  // namespace vesk
