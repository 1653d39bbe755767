// The Xen bus: the store's "device/<type>/<instance>" entries, each bound
// to the Xen driver of its type, and the state handshake with its back end.
#include "drivers/bus/xen.h"
#include "drivers/bus/xen_abi.h"

namespace vesk {
namespace {

// Binding runs down from xenbus_enumerate: the store's list of types leads to a list of instances
// for each, and an instance whose type has a driver becomes a node on the parent's child list,
// which xenbus_unbind_all later empties. From its probe on, a node's own state is written under
// `key` and its peer's is read under `backend`.
constexpr int no_memory = error_code(errnum::enomem, errfile_xenbus, 1);
constexpr int bad_state = error_code(errnum::eproto, errfile_xenbus, 2);

int timed_out(u32 last_state) { return error_code(errnum::etimedout, errfile_xenbus, last_state); }

const xenbus_driver_desc* find_driver(const char* type) {
  for (const xenbus_driver_desc& driver : xenbus_driver_table)
    if (strcmp(driver.type, type) == 0) return &driver;
  return nullptr;
}

void free_node(xenbus_node* node) {
  free(node->backend);
  free(node);
}

[[nodiscard]] int bind_instance(xen_host* host, hw_device* parent, const char* type, const char* instance) {
  // "device/", the type, a slash, the instance and the closing zero: for "vif" and "0" that is 7 +
  // 3 + 1 + 1 + 1 = 13 bytes.
  size_t key_size = strlen("device/") + strlen(type) + 1 + strlen(instance) + 1;
  auto* node = static_cast<xenbus_node*>(malloc_zeroed(sizeof(xenbus_node) + key_size));
  if (!node) return no_memory;
  node->key = reinterpret_cast<char*>(node + 1);
  (void)snprintf(node->dev.name, sizeof(node->dev.name), "%s/%s", type, instance);
  node->dev.desc.bus_type = hw_bus_type::xen;
  node->dev.parent = parent;
  list_init(&node->dev.children);
  list_insert_back(&node->dev.siblings, &parent->children);
  node->host = host;
  (void)snprintf(node->key, key_size, "device/%s/%s", type, instance);

  int rc = xenstore_get(host, &node->backend, node->key, "backend", nullptr);
  if (rc == 0) rc = xenstore_get_number(host, &node->backend_id, node->key, "backend-id", nullptr);
  // A domain id is 16 bits; a larger one is no domain a grant can name.
  if (rc == 0 && node->backend_id > 0xffff) rc = error_code(errnum::einval, errfile_xenbus, 3);
  if (rc == 0) {
    node->driver = find_driver(type);
    // A type without a driver is no failure: the node goes away again and the 0 lets the
    // enumeration carry on.
    if (!node->driver) {
      list_unlink(&node->dev.siblings);
      free_node(node);
      return 0;
    }
    node->dev.driver_name = node->driver->name;
    rc = node->driver->probe(node);
  }
  // A failed probe is not followed by the driver's remove, so probe has to undo its own work
  // before it returns an error.
  if (rc != 0) {
    list_unlink(&node->dev.siblings);
    free_node(node);
  }
  return rc;
}

}  // namespace

int xenbus_state_set(xenbus_node* node, u32 state) {
  return xenstore_put_number(node->host, state, node->key, "state", nullptr);
}

int xenbus_peer_state(xenbus_node* node) {
  u64 state = 0;
  int rc = xenstore_get_number(node->host, &state, node->backend, "state", nullptr);
  if (rc != 0) return rc;
  // States are small numbers; anything else is no state of the protocol.
  if (state > 0x1f) return bad_state;
  return static_cast<int>(state);
}

int xenbus_peer_state_wait(xenbus_node* node, u32 state) {
  u64 start = efi_ticks();
  for (;;) {
    int seen = xenbus_peer_state(node);
    if (seen < 0) return seen;
    // Only the exact state ends the wait with 0; a peer that has already moved past it is polled
    // until the time is up.
    if (static_cast<u32>(seen) == state) return 0;
    if (efi_ticks() - start >= xen_wait_seconds * efi_tick_rate()) return timed_out(static_cast<u32>(seen));
    cpu_halt();
  }
}

int xenbus_enumerate(xen_host* host, hw_device* parent) {
  char* types = nullptr;
  size_t types_length = 0;
  int rc = xenstore_list(host, &types, &types_length, "device", nullptr);
  if (rc != 0) return rc;
  // Names lie end to end, each closed by a zero byte: "vif", "vbd" fill 8 bytes and start at 0 and
  // 4. The store client adds a zero after the payload, so strlen stops even if the last name lacks
  // its own.
  for (size_t at = 0; rc == 0 && at < types_length; at += strlen(types + at) + 1) {
    const char* type = types + at;
    if (!type[0]) continue;
    char* instances = nullptr;
    size_t instances_length = 0;
    rc = xenstore_list(host, &instances, &instances_length, "device", type, nullptr);
    for (size_t i = 0; rc == 0 && i < instances_length; i += strlen(instances + i) + 1)
      if (instances[i]) rc = bind_instance(host, parent, type, instances + i);
    free(instances);
  }
  free(types);
  return rc;
}

void xenbus_unbind_all(xen_host* host, hw_device* parent) {
  (void)host;
  while (!list_empty(&parent->children)) {
    xenbus_node* node = xenbus_node_from_dev(hwdev_from_siblings(parent->children.next));
    // The driver goes first, while the node's key and back-end path still exist for its last store
    // requests.
    if (node->driver) node->driver->remove(node);
    list_unlink(&node->dev.siblings);
    free_node(node);
  }
}

}  // namespace vesk
