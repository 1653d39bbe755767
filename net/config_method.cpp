// Configuration methods on network devices: the slots of a device's
// methods, starting them and reading their outcome.
#include "net/netdevice.h"

#include "core.h"

namespace vesk {

namespace {

constexpr int not_supported = error_code(errnum::enotsup, errfile_netdevice);
constexpr int canceled = error_code(errnum::ecanceled, errfile_netdevice);

}  // namespace

const config_method* config_method_lookup(const char* name) {
  for (const config_method& method : config_methods)
    if (strcmp(method.name, name) == 0) return &method;
  return nullptr;
}

// An earlier run in the slot is closed with canceled before the new one begins. A method without
// an applies test fits every device; one with no slot on this device is refused with the same
// error as one whose test fails.
int ndev_start_configurator(network_device* dev, const config_method* method) {
  if (method->applies && !method->applies(dev)) return not_supported;
  config_slot* slot = nullptr;
  for (u32 i = 0; i < dev->config_count; i++)
    if (dev->configs[i].method == method) slot = &dev->configs[i];
  if (!slot) return not_supported;
  iface_reset(&slot->job, canceled);
  // Set before start, because a method may finish inside it through ndev_config_closed; when start
  // returns 0, the status that call left stands.
  slot->status = ndev_config_incomplete;
  int rc = method->start(&slot->job, dev);
  if (rc) slot->status = rc;
  return rc;
}

// Methods that do not apply are passed over, but the first start that fails ends the loop; those
// started earlier keep running.
int ndev_start_all_configurators(network_device* dev) {
  for (const config_method& method : config_methods) {
    if (method.applies && !method.applies(dev)) continue;
    if (int rc = ndev_start_configurator(dev, &method)) return rc;
  }
  return 0;
}

bool ndev_config_pending(network_device* dev) {
  for (u32 i = 0; i < dev->config_count; i++)
    if (dev->configs[i].status == ndev_config_incomplete) return true;
  return false;
}

// One success is enough, even while other slots are pending or have failed.
bool ndev_config_succeeded(network_device* dev) {
  for (u32 i = 0; i < dev->config_count; i++)
    if (dev->configs[i].status == 0) return true;
  return false;
}

void ndev_config_closed(config_slot* slot, int status) {
  iface_reset(&slot->job, status);
  slot->status = status;
}

}  // namespace vesk
