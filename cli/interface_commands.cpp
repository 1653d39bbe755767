// The interface and network commands.
#include "cli/interface_commands.h"

#include "boot.h"
#include "cli/options.h"
#include "core.h"
#include "net.h"
#include "protocols.h"
#include "wireless.h"

namespace vesk {

namespace {

int error(errnum generic) { return error_code(generic, errfile_ifmgmt_cmd); }

// One constant serves as both the printed message and the result of ifcmd_run, so the two cannot
// differ.
constexpr int no_network_device = error_code(errnum::enodev, errfile_ifmgmt_cmd, 1);

// ---- Interface commands ----

struct ifconf_options {
  const config_method* method;
};
constexpr cmd_option ifconf_option_list[] = {
    opt_entry<&ifconf_options::method, opt_parse_configurator>("configurator", 'c', opt_argument::required),
};

constexpr cmd_syntax interface_syntax = {.max_args = opt_any_number, .usage = "[<interface>...]"};

// The payloads fit the interface calls to the one signature that ifcmd_run takes; those of
// commands without options ignore the record.
int open_payload(network_device* dev, void*) { return ifctl_open(dev); }
int close_payload(network_device* dev, void*) {
  ifctl_close(dev);
  return 0;
}
int status_payload(network_device* dev, void*) {
  ifctl_print_status(dev);
  return 0;
}
// A device with no wireless side is passed over in silence and counts as a success, so iwstat and
// iwlist can run over a mixed list of devices without reporting errors for the wired ones.
int wireless_status_payload(network_device* dev, void*) {
  if (wlan_device* wlan = wlan_from_netdev(dev)) {
    ifctl_print_status(dev);
    wireless_status_show(wlan);
  }
  return 0;
}
int wireless_scan_payload(network_device* dev, void*) {
  wlan_device* wlan = wlan_from_netdev(dev);
  return wlan ? wireless_scan_show(wlan) : 0;
}
int configure_payload(network_device* dev, void* record) {
  int rc = ifctl_configure(dev, static_cast<ifconf_options*>(record)->method);
  // After a failure ifcmd_run goes on to the next device, so the one that failed is closed before
  // that.
  if (rc != 0) ndev_close_device(dev);
  return rc;
}

// With false as the last member, the command visits its whole list of devices, whatever the
// payload returns for any of them.
constexpr ifcmd_syntax ifopen_cmd = {interface_syntax, open_payload, false};
constexpr ifcmd_syntax ifclose_cmd = {interface_syntax, close_payload, false};
constexpr ifcmd_syntax ifstat_cmd = {interface_syntax, status_payload, false};
constexpr ifcmd_syntax iwstat_cmd = {interface_syntax, wireless_status_payload, false};
constexpr ifcmd_syntax iwlist_cmd = {interface_syntax, wireless_scan_payload, false};
// Without names, ifconf tries the devices in list order and ends at the first one that gets
// configured; the devices after it are not touched.
constexpr ifcmd_syntax ifconf_cmd = {
    {.options = ifconf_option_list, .max_args = opt_any_number, .usage = "[<interface>...]"},
    configure_payload,
    true};
// A payload that returns 0 does not end autoboot: the next device still gets its turn.
constexpr ifcmd_syntax autoboot_cmd = {interface_syntax, bootflow_autoboot_payload, false};

// ---- Boot-server discovery, routes, pending operations ----

constexpr cmd_syntax pxebs_syntax = {.min_args = 2, .max_args = 2, .usage = "<interface> <server type>"};
constexpr cmd_syntax route_syntax = {};

struct sync_options {
  u64 timeout;
};
constexpr cmd_option sync_option_list[] = {
    opt_entry<&sync_options::timeout, opt_parse_timeout>("timeout", 't', opt_argument::required),
};
constexpr cmd_syntax sync_syntax = {.options = sync_option_list};

// ---- SAN commands ----

struct san_options {
  // One record serves the three SAN commands, and the option list of each names only the fields
  // which that command accepts.
  u32 drive;
  int no_describe;
  int keep;
};
constexpr cmd_option sanhook_option_list[] = {
    opt_entry<&san_options::drive, opt_parse_integer>("drive", 'd', opt_argument::required),
    opt_entry<&san_options::no_describe, opt_parse_flag>("no-describe", 'n', opt_argument::none),
};
// Only sanboot offers "keep": sanhook has bootflow_san_no_unhook in its base flags already, and
// for sanunhook it would defeat the purpose.
constexpr cmd_option sanboot_option_list[] = {
    opt_entry<&san_options::drive, opt_parse_integer>("drive", 'd', opt_argument::required),
    opt_entry<&san_options::no_describe, opt_parse_flag>("no-describe", 'n', opt_argument::none),
    opt_entry<&san_options::keep, opt_parse_flag>("keep", 'k', opt_argument::none),
};
constexpr cmd_option sanunhook_option_list[] = {
    opt_entry<&san_options::drive, opt_parse_integer>("drive", 'd', opt_argument::required),
};
constexpr cmd_syntax sanhook_syntax = {
    .options = sanhook_option_list, .min_args = 1, .max_args = 1, .usage = "<root-path>"};
constexpr cmd_syntax sanboot_syntax = {
    .options = sanboot_option_list, .min_args = 0, .max_args = 1, .usage = "[<root-path>]"};
constexpr cmd_syntax sanunhook_syntax = {.options = sanunhook_option_list};

}  // namespace

// The result is that of the last device tried, not the first error. With two names, a bad one
// followed by a good one gives 0, while the reverse order gives the error of the bad name. Any
// earlier success ends the run when stop_after_first_success is set.
int ifcmd_run(int argc, char** argv, const ifcmd_syntax* syntax) {
  // Large enough for any command's record (the scanner caps it at 255).
  alignas(u64) u8 record[256];
  int rc = opt_parse(argc, argv, &syntax->syntax, record);
  if (rc != 0) return rc;

  // Names on the command line take precedence: the list of registered devices is walked only when
  // there are none.
  if (opt_state.next < argc) {
    for (int i = opt_state.next; i < argc; i++) {
      network_device* dev = nullptr;
      rc = opt_parse_netdev(argv[i], &dev);
      // An unknown name does not stop the command; its error stays in rc and is returned if no
      // later name replaces it.
      if (rc != 0) continue;
      rc = syntax->payload(dev, record);
      if (rc == 0 && syntax->stop_after_first_success) return 0;
    }
    return rc;
  }

  // Without this check an empty list would fall through the loop with rc still 0 and look like a
  // success.
  if (list_empty(&ndev_devices)) {
    printf("%s: %s\n", argv[0], strerror(no_network_device));
    return no_network_device;
  }
  // The walk reads the links of the current device after its payload returns, so a payload must
  // not take that device off the list.
  list_for_each(node, &ndev_devices) {
    rc = syntax->payload(list_entry(node, network_device, link), record);
    if (rc == 0 && syntax->stop_after_first_success) return 0;
  }
  return rc;
}

int cmd_ifopen(int argc, char** argv) { return ifcmd_run(argc, argv, &ifopen_cmd); }
int cmd_ifclose(int argc, char** argv) { return ifcmd_run(argc, argv, &ifclose_cmd); }
int cmd_ifstat(int argc, char** argv) { return ifcmd_run(argc, argv, &ifstat_cmd); }
int cmd_iwstat(int argc, char** argv) { return ifcmd_run(argc, argv, &iwstat_cmd); }
int cmd_iwlist(int argc, char** argv) { return ifcmd_run(argc, argv, &iwlist_cmd); }
int cmd_ifconf(int argc, char** argv) { return ifcmd_run(argc, argv, &ifconf_cmd); }
int cmd_autoboot(int argc, char** argv) { return ifcmd_run(argc, argv, &autoboot_cmd); }

int cmd_pxebs(int argc, char** argv) {
  int rc = opt_parse(argc, argv, &pxebs_syntax, nullptr);
  if (rc != 0) return rc;
  network_device* dev = nullptr;
  // The syntax demands exactly two arguments, so both this index and the next one are within argv.
  rc = opt_parse_netdev(argv[opt_state.next], &dev);
  if (rc != 0) return rc;
  u32 server_type = 0;
  rc = opt_parse_integer(argv[opt_state.next + 1], &server_type);
  if (rc != 0) return rc;
  rc = bootserver_discover_run(dev, static_cast<u16>(server_type));
  if (rc != 0) printf("Could not discover boot server on %s: %s\n", dev->name, strerror(rc));
  return rc;
}

int cmd_route(int argc, char** argv) {
  int rc = opt_parse(argc, argv, &route_syntax, nullptr);
  if (rc != 0) return rc;
  route_print_all();
  return 0;
}

int cmd_sync(int argc, char** argv) {
  sync_options options;
  int rc = opt_parse(argc, argv, &sync_syntax, &options);
  if (rc != 0) return rc;
  rc = syncwait_run(options.timeout);
  if (rc != 0) printf("Operations did not complete: %s\n", strerror(rc));
  return rc;
}

// Shared by hook, boot and unhook, which differ only in the flags they pass. base_flags apply on
// every run, the options add to them, and flags_without_root_path join in only when no root path
// was given.
int sancmd_run(int argc, char** argv, const cmd_syntax* syntax, u32 base_flags, u32 flags_without_root_path) {
  // Zeroed first, because a command's option list may lack a field: keep has to read as 0 for
  // sanhook and sanunhook, and the drive is 0 unless "drive" is given.
  san_options options{};
  int rc = opt_parse_into(argc, argv, syntax, &options);
  if (rc != 0) return rc;
  refptr<uri_parts> root_path;
  if (opt_state.next < argc) {
    // The new URI's reference passes to root_path, which drops it on every return; the boot call
    // below is only lent the pointer.
    root_path = adopt_ref(uri_from_text(argv[opt_state.next]));
    if (!root_path) return error(errnum::enomem);
  }
  u32 flags = base_flags;
  if (options.no_describe) flags |= bootflow_san_no_describe;
  if (options.keep) flags |= bootflow_san_no_unhook;
  // For example, "sanboot" alone runs with bootflow_san_no_unhook, "sanboot <root-path>" with no
  // flags, and "sanboot --keep <root-path>" with bootflow_san_no_unhook again.
  if (!root_path) flags |= flags_without_root_path;
  return bootflow_boot_uris(nullptr, root_path.get(), static_cast<int>(options.drive), flags);
}

int cmd_sanhook(int argc, char** argv) {
  // Hooking is the boot flow stopped halfway: nothing is booted, and the drive stays hooked
  // afterwards.
  return sancmd_run(argc, argv, &sanhook_syntax, bootflow_san_no_boot | bootflow_san_no_unhook, 0);
}
int cmd_sanboot(int argc, char** argv) { return sancmd_run(argc, argv, &sanboot_syntax, 0, bootflow_san_no_unhook); }
int cmd_sanunhook(int argc, char** argv) {
  // The flag against unhooking is left out here, so what remains of the flow, with no description
  // and no boot, is the unhooking of the drive.
  return sancmd_run(argc, argv, &sanunhook_syntax, bootflow_san_no_describe | bootflow_san_no_boot, 0);
}

}  // namespace vesk
