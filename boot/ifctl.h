// Interface management shared by the boot flow and the commands: open and
// close a network device with a message on failure, print its status,
// wait for its link and for its configuration through the job monitor,
// print every route; and the SAN back end, which this system lacks.
#pragma once

#include "core.h"
#include "net.h"

namespace vesk {

// A routing family's printer of one device's routes (tables/route_families.cpp).
struct route_family {
  const char* name;
  void (*print)(network_device* dev);
};
extern constinit table<route_family> route_families;

// The job the job monitor waits for during a link wait or a configuration.
struct ifctl_monitor {
  iface job;
  network_device* dev;
  // The method waited for, or none for every method.
  const config_method* method;
  // Closes `job` once the wait is over; the result is the status a
  // time-out reports.
  int (*check)(ifctl_monitor* monitor);
};

// Prints "Could not open ..." when the device does not open.
[[nodiscard]] int ifctl_open(network_device* dev);
void ifctl_close(network_device* dev);
void ifctl_print_status(network_device* dev);
// Opens the device and waits up to `timeout` ticks for its link.
[[nodiscard]] int ifctl_wait_link(network_device* dev, u64 timeout);
// Waits for the link, then starts the method (every method when none) and
// waits for it to finish.
[[nodiscard]] int ifctl_configure(network_device* dev, const config_method* method);
// The routes of every device, in registration order.
void route_print_all();

// The SAN operations: hook, describe and boot always fail with an
// "Operation not supported" class error; unhook does nothing.
[[nodiscard]] int nullsan_hook(uri_parts* root_path, int drive);
[[nodiscard]] int nullsan_describe(int drive);
[[nodiscard]] int nullsan_boot(int drive);
void nullsan_unhook(int drive);

}  // namespace vesk
