// Interface management: open, close, status, link and configuration
// waits, routes; and the absent SAN back end.
#include "boot/ifctl.h"

#include "core.h"
#include "net.h"

namespace vesk {

namespace {

constexpr u64 link_wait_seconds = 15;

int ifctl_monitor_progress(ifctl_monitor* monitor, progress_report*) {
  return monitor->check(monitor);
}

constexpr iface_op monitor_ops[] = {
    iface_op_entry<&progress_query, &ifctl_monitor_progress>(),
};
constexpr iface_desc monitor_desc =
    iface_desc_of<ifctl_monitor>(offsetof(ifctl_monitor, job), monitor_ops);

// Static, so its end has no counter; reset (not terminated) at the end of
// every wait, so it keeps its operations for the next one.
constinit ifctl_monitor monitor = {{&iface_null, nullptr, &monitor_desc}, nullptr, nullptr, nullptr};

// The link's own status, so that a time-out reports why the link is not
// up rather than a bare time-out.
int ifctl_link_progress(ifctl_monitor* m) {
  if (m->dev->link_status == 0) iface_reset(&m->job, 0);
  return m->dev->link_status;
}

// No method succeeded on a device configured by every method; each
// method's own failure is shown under it.
constexpr int no_method_succeeded = error_code(errnum::eaddrnotavail, errfile_ifmgmt, 1);

int ifctl_config_progress(ifctl_monitor* m) {
  if (ndev_config_pending(m->dev)) return 0;
  int status = no_method_succeeded;
  if (m->method) {
    for (u32 i = 0; i < m->dev->config_count; i++)
      if (m->dev->configs[i].method == m->method) status = m->dev->configs[i].status;
  } else if (ndev_config_succeeded(m->dev)) {
    status = 0;
  }
  iface_reset(&m->job, status);
  return 0;
}

[[nodiscard]] int monitor_wait(network_device* dev, const config_method* method,
                               int (*check)(ifctl_monitor*), u64 timeout) {
  monitor.dev = dev;
  monitor.method = method;
  monitor.check = check;
  iface_attach_both(&jobmon_iface, &monitor.job);
  // The empty text puts the monitor's "..." right after our own message.
  int rc = jobmon_wait("", timeout);
  monitor.dev = nullptr;
  return rc;
}

const char* link_address_text(network_device* dev) { return dev->ll->address_text(dev->link_address); }

// Why each method that ran on the device failed.
void print_method_failures(network_device* dev) {
  for (u32 i = 0; i < dev->config_count; i++) {
    const config_slot& slot = dev->configs[i];
    if (slot.status != 0 && slot.status != ndev_config_unused)
      printf("  [%s: %s]\n", slot.method->name, strerror(slot.status));
  }
}

void print_errors(const ndev_counters& counters, const char* label) {
  for (const auto& slot : counters.errors)
    if (slot.count) printf("  [%s: %d x \"%s\"]\n", label, static_cast<int>(slot.count), strerror(slot.code));
}

}  // namespace

int ifctl_open(network_device* dev) {
  int rc = ndev_open_device(dev);
  if (rc != 0) printf("Could not open %s: %s\n", dev->name, strerror(rc));
  return rc;
}

void ifctl_close(network_device* dev) { ndev_close_device(dev); }

void ifctl_print_status(network_device* dev) {
  const char* driver = dev->parent && dev->parent->driver_name ? dev->parent->driver_name : "";
  const char* hardware = dev->parent ? dev->parent->name : "";
  printf("%s: %s using %s on %s (%s)\n  [Link:%s%s, TX:%d TXE:%d RX:%d RXE:%d]\n", dev->name,
         link_address_text(dev), driver, hardware, ndev_is_open(dev) ? "open" : "closed",
         ndev_link_ok(dev) ? "up" : "down", ndev_link_blocked(dev) ? " (blocked)" : "",
         static_cast<int>(dev->tx_stats.good), static_cast<int>(dev->tx_stats.bad),
         static_cast<int>(dev->rx_stats.good), static_cast<int>(dev->rx_stats.bad));
  if (!ndev_link_ok(dev)) printf("  [Link status: %s]\n", strerror(dev->link_status));
  print_errors(dev->tx_stats, "TXE");
  print_errors(dev->rx_stats, "RXE");
}

int ifctl_wait_link(network_device* dev, u64 timeout) {
  int rc = ifctl_open(dev);
  if (rc != 0) return rc;
  ndev_service(dev);
  if (ndev_link_ok(dev)) return 0;
  printf("Waiting for link-up on %s", dev->name);
  return monitor_wait(dev, nullptr, ifctl_link_progress, timeout);
}

int ifctl_configure(network_device* dev, const config_method* method) {
  int rc = ifctl_wait_link(dev, link_wait_seconds * efi_tick_rate());
  if (rc != 0) return rc;
  if (method) {
    rc = ndev_start_configurator(dev, method);
    if (rc != 0) {
      printf("Could not configure %s via %s: %s\n", dev->name, method->name, strerror(rc));
      return rc;
    }
  } else {
    rc = ndev_start_all_configurators(dev);
    if (rc != 0) {
      printf("Could not configure %s: %s\n", dev->name, strerror(rc));
      return rc;
    }
  }
  printf("Configuring %s%s%s(%s %s)", method ? "[" : "", method ? method->name : "", method ? "] " : "",
         dev->name, link_address_text(dev));
  rc = monitor_wait(dev, method, ifctl_config_progress, 0);
  if (rc == no_method_succeeded) print_method_failures(dev);
  return rc;
}

void route_print_all() {
  list_for_each(node, &ndev_devices) {
    network_device* dev = list_entry(node, network_device, link);
    for (const route_family& family : route_families) family.print(dev);
  }
}

int nullsan_hook(uri_parts*, int) { return error_code(errnum::enotsup, errfile_sanboot); }
int nullsan_describe(int) { return error_code(errnum::enotsup, errfile_sanboot); }
int nullsan_boot(int) { return error_code(errnum::enotsup, errfile_sanboot); }
void nullsan_unhook(int) {}

}  // namespace vesk
