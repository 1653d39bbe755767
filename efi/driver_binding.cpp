#include "efi/driver_binding.h"

#include "core.h"
#include "efi/device_path.h"
#include "efi/globals.h"
#include "efi/status.h"

namespace vesk {
namespace {

// A build-time value shifted right by 6, as the binding's version.
constexpr u32 binding_version = 0x562e9f18;

// The driver's name as a build sets it; none in this build.
constexpr efi::char16 build_driver_name[] = u"";
constexpr efi::char16 default_driver_name[] = u"vesk.efi";

efi::status EFIAPI efibind_driver_name(efi::component_name2*, const char*,
                                       const efi::char16** name) {
  // One name, whatever the language asked for.
  *name = efibind_name_text;
  return efi::success;
}

efi::status EFIAPI efibind_controller_name(efi::component_name2*, efi::handle controller,
                                           efi::handle child, const char* language,
                                           const efi::char16** name) {
  // Only the children the network providers create have names; they
  // answer for themselves.
  if (!child) return efi::unsupported;
  void* interface = nullptr;
  if (efi::bs()->open_protocol(child, &efi::component_name2_protocol_guid, &interface, nullptr,
                               nullptr, efi::open_get_protocol) != efi::success ||
      !interface)
    return efi::unsupported;
  auto* child_name = static_cast<efi::component_name2*>(interface);
  return child_name->get_controller_name(child_name, controller, child, language, name);
}

efi_bound_device* bound_from_dev(hw_device* dev) {
  return owner_at<efi_bound_device>(dev, offsetof(efi_bound_device, dev));
}

// The handles whose firmware drivers connect_handle took off, to be given
// back at the end. When the list cannot grow, every handle is reconnected
// instead.
struct taken_handle {
  efi::handle handle;
  // Drivers ran on the children the firmware's drivers had made on it (the
  // network stack on a network driver's interface): those come back too.
  bool recursive;
};
constinit taken_handle* taken_handles = nullptr;
constinit u32 taken_count = 0;
constinit bool taken_incomplete = false;

// The handle connect_handle is taking over. Meanwhile the binding refuses
// every other handle: while the firmware's drivers let go, the firmware
// connects a child whose release failed again, and the system's binding
// (the highest version) would win it from them.
constinit efi::handle taking = nullptr;

void remember_taken(efi::handle h, bool recursive) {
  for (u32 i = 0; i < taken_count; i++) {
    if (taken_handles[i].handle != h) continue;
    taken_handles[i].recursive = taken_handles[i].recursive || recursive;
    return;
  }
  auto* grown = static_cast<taken_handle*>(realloc(taken_handles, (taken_count + 1) * sizeof(taken_handle)));
  if (!grown) {
    taken_incomplete = true;
    return;
  }
  taken_handles = grown;
  taken_handles[taken_count++] = {h, recursive};
}

// The children the firmware's drivers made on h: the controllers their
// BY_CHILD_CONTROLLER opens of h's protocols name, each once. The caller
// frees the array.
efi::handle* children_of(efi::handle h, u32* count) {
  efi::boot_services* bs = efi::bs();
  *count = 0;
  efi::handle* children = nullptr;
  efi::guid** guids = nullptr;
  u64 guid_count = 0;
  if (bs->protocols_per_handle(h, &guids, &guid_count) != efi::success) return nullptr;
  for (u64 g = 0; g < guid_count; g++) {
    efi::open_protocol_information_entry* entries = nullptr;
    u64 entry_count = 0;
    if (bs->open_protocol_information(h, guids[g], &entries, &entry_count) != efi::success) continue;
    for (u64 e = 0; e < entry_count; e++) {
      if (!(entries[e].attributes & efi::open_by_child_controller)) continue;
      efi::handle child = entries[e].controller_handle;
      bool known = false;
      for (u32 i = 0; i < *count && !known; i++) known = children[i] == child;
      if (known) continue;
      auto* grown = static_cast<efi::handle*>(realloc(children, (*count + 1) * sizeof(efi::handle)));
      if (!grown) break;
      children = grown;
      children[(*count)++] = child;
    }
    bs->free_pool(entries);
  }
  bs->free_pool(guids);
  return children;
}

// Whether a driver holds any protocol of h by driver.
bool has_drivers(efi::handle h) {
  efi::boot_services* bs = efi::bs();
  efi::guid** guids = nullptr;
  u64 guid_count = 0;
  if (bs->protocols_per_handle(h, &guids, &guid_count) != efi::success) return false;
  bool found = false;
  for (u64 g = 0; g < guid_count && !found; g++) {
    efi::open_protocol_information_entry* entries = nullptr;
    u64 entry_count = 0;
    if (bs->open_protocol_information(h, guids[g], &entries, &entry_count) != efi::success) continue;
    for (u64 e = 0; e < entry_count && !found; e++) found = (entries[e].attributes & efi::open_by_driver) != 0;
    bs->free_pool(entries);
  }
  bs->free_pool(guids);
  return found;
}

// Readies a child of a handle being taken over for its driver's stop: the
// drivers above it (the firmware's network stack) go, and its Simple
// Network interface is brought to Stopped, for the firmware's network
// drivers refuse to destroy an interface that is still running, and the
// stack leaves it running. True when drivers ran on the child.
bool release_child(efi::handle child) {
  efi::boot_services* bs = efi::bs();
  bool had_drivers = has_drivers(child);
  if (had_drivers) bs->disconnect_controller(child, nullptr, nullptr);
  void* interface = nullptr;
  if (bs->open_protocol(child, &efi::simple_network_protocol_guid, &interface, efi::image_handle,
                        child, efi::open_get_protocol) != efi::success || !interface)
    return had_drivers;
  auto* snp = static_cast<efi::simple_network*>(interface);
  if (snp->mode && snp->mode->state == efi::simple_network_state::initialized) (void)snp->shutdown(snp);
  if (snp->mode && snp->mode->state == efi::simple_network_state::started) (void)snp->stop(snp);
  bs->close_protocol(child, &efi::simple_network_protocol_guid, efi::image_handle, child);
  return had_drivers;
}

int connect_handle(efi::handle h) {
  if (efibind_supported(&efibind_binding, h, nullptr) != efi::success) return 0;
  efi::boot_services* bs = efi::bs();
  taking = h;
  // The firmware's drivers let the handle go only once their children can
  // go: those are readied first, then the drivers are taken off the
  // handle, and the children with them.
  u32 child_count = 0;
  efi::handle* children = children_of(h, &child_count);
  // Only a stack that ran comes back at the end.
  bool stack = false;
  for (u32 i = 0; i < child_count; i++) stack = release_child(children[i]) || stack;
  free(children);
  remember_taken(h, stack);
  bs->disconnect_controller(h, nullptr, nullptr);
  efi::handle ours[] = {efibind_binding.driver_binding_handle, nullptr};
  if (bs->connect_controller(h, ours, nullptr, 0) != efi::success) {
    // Leaving the handle with no driver at all would take the device away
    // from the firmware for nothing.
    taking = nullptr;
    bs->connect_controller(h, nullptr, nullptr, stack);
  }
  taking = nullptr;
  return 0;
}

int disconnect_handle(efi::handle h) {
  efi::bs()->disconnect_controller(h, efibind_binding.driver_binding_handle, nullptr);
  return 0;
}

int reconnect_handle(efi::handle h) {
  efi::bs()->connect_controller(h, nullptr, nullptr, 0);
  return 0;
}

void reconnect_taken(const taken_handle& taken) {
  efi::bs()->connect_controller(taken.handle, nullptr, nullptr, taken.recursive);
}

void unbind(efi_bound_device* bound) {
  bound->driver->stop(bound);
  list_unlink(&bound->dev.siblings);
  free(bound);
}

int efiroot_probe(bus_root*) { return efibind_connect_all(); }

void efiroot_remove(bus_root*) {
  efibind_disconnect_all();
  // The firmware stops only drivers that hold a handle open by driver; a
  // device that is still bound would otherwise keep its DMA running.
  while (!list_empty(&efibind_devices))
    unbind(bound_from_dev(hwdev_from_siblings(efibind_devices.next)));
}

void efiroot_quiesce(bus_root*) {
  list_for_each(node, &efibind_devices) {
    efi_bound_device* bound = bound_from_dev(hwdev_from_siblings(node));
    if (bound->driver && bound->driver->quiesce) bound->driver->quiesce(bound);
  }
}

constexpr bus_root_ops efi_root_ops = {
    .probe = efiroot_probe,
    .remove = efiroot_remove,
    .quiesce = efiroot_quiesce,
};

}  // namespace

constinit const efi::char16* const efibind_name_text =
    build_driver_name[0] ? build_driver_name : default_driver_name;

constinit list_node efibind_devices = list_self(efibind_devices);

constinit bus_root efi_root = bus_root_static(efi_root, "EFI", &efi_root_ops);

constinit efi::driver_binding efibind_binding = {
    .supported = efibind_supported,
    .start = efibind_start,
    .stop = efibind_stop,
    .version = 0,
    .image_handle = nullptr,
    .driver_binding_handle = nullptr,
};

constinit efi::component_name2 efibind_component_name = {
    .get_driver_name = efibind_driver_name,
    .get_controller_name = efibind_controller_name,
    .supported_languages = "en",
};

int efibind_install() {
  efibind_binding.version = binding_version;
  efibind_binding.image_handle = efi::image_handle;
  efibind_binding.driver_binding_handle = efi::image_handle;
  efi::handle h = efi::image_handle;
  efi::status s = efi::bs()->install_multiple_protocol_interfaces(
      &h, &efi::driver_binding_protocol_guid, &efibind_binding, &efi::component_name2_protocol_guid,
      &efibind_component_name, static_cast<const efi::guid*>(nullptr));
  return rc_from_efi_status(s, errfile_efi_driver);
}

void efibind_uninstall() {
  efi::bs()->uninstall_multiple_protocol_interfaces(
      efi::image_handle, &efi::driver_binding_protocol_guid, &efibind_binding,
      &efi::component_name2_protocol_guid, &efibind_component_name,
      static_cast<const efi::guid*>(nullptr));
}

efi_bound_device* efibind_find_device(efi::handle h) {
  list_for_each(node, &efibind_devices) {
    efi_bound_device* bound = bound_from_dev(hwdev_from_siblings(node));
    if (bound->handle == h) return bound;
  }
  return nullptr;
}

efi_bound_device* efibind_find_ancestor(hw_device* dev) {
  for (hw_device* p = dev->parent; p; p = p->parent)
    if (p->desc.bus_type == hw_bus_type::efi) return bound_from_dev(p);
  return nullptr;
}

efi::status EFIAPI efibind_supported(efi::driver_binding*, efi::handle controller,
                                     efi::device_path*) {
  if (efibind_find_device(controller)) return efi::already_started;
  if (taking && controller != taking) return efi::unsupported;
  for (const efi_bind_driver& driver : efi_bind_driver_table)
    if (driver.supported(controller) == 0) return efi::success;
  return efi::unsupported;
}

efi::status EFIAPI efibind_start(efi::driver_binding*, efi::handle controller, efi::device_path*) {
  if (efibind_find_device(controller)) return efi::already_started;
  efi::boot_services* bs = efi::bs();
  void* interface = nullptr;
  efi::status s = bs->open_protocol(controller, &efi::device_path_protocol_guid, &interface,
                                    efi::image_handle, controller, efi::open_get_protocol);
  if (s != efi::success) return s;
  auto* path = static_cast<const efi::device_path*>(interface);
  size_t path_size = efidp_size(path);
  constexpr size_t end_size = sizeof(efi::device_path);
  auto* bound = static_cast<efi_bound_device*>(
      malloc_zeroed(sizeof(efi_bound_device) + path_size + end_size));
  if (!bound) {
    bs->close_protocol(controller, &efi::device_path_protocol_guid, efi::image_handle, controller);
    return efi::out_of_resources;
  }
  bound->handle = controller;
  bound->dev.desc.bus_type = hw_bus_type::efi;
  auto* copy = reinterpret_cast<u8*>(bound + 1);
  memcpy(copy, path, path_size);
  memcpy(copy + path_size, efidp_terminator(path), end_size);
  bound->path = reinterpret_cast<efi::device_path*>(copy);
  list_init(&bound->dev.children);
  list_insert_front(&bound->dev.siblings, &efibind_devices);
  bs->close_protocol(controller, &efi::device_path_protocol_guid, efi::image_handle, controller);

  for (const efi_bind_driver& driver : efi_bind_driver_table) {
    if (driver.supported(controller) != 0) continue;
    if (driver.start(bound) != 0) continue;
    bound->driver = &driver;
    return efi::success;
  }
  list_unlink(&bound->dev.siblings);
  free(bound);
  return efi::unsupported;
}

efi::status EFIAPI efibind_stop(efi::driver_binding*, efi::handle controller, u64, efi::handle*) {
  efi_bound_device* bound = efibind_find_device(controller);
  if (!bound) return efi::device_error;
  unbind(bound);
  return efi::success;
}

namespace {

// Calls method for every handle that carries the protocol (every handle
// for none), in the firmware's order, until one returns non-zero.
int for_each_handle_with(const efi::guid* protocol, int (*method)(efi::handle h)) {
  efi::boot_services* bs = efi::bs();
  u64 count = 0;
  efi::handle* handles = nullptr;
  efi::status s = bs->locate_handle_buffer(
      protocol ? efi::locate_search_type::by_protocol : efi::locate_search_type::all_handles, protocol,
      nullptr, &count, &handles);
  if (protocol && s == efi::not_found) return 0;
  if (s != efi::success) return rc_from_efi_status(s, errfile_efi_driver);
  int rc = 0;
  for (u64 i = 0; i < count && rc == 0; i++) rc = method(handles[i]);
  bs->free_pool(handles);
  return rc;
}

bool has_pci_io(efi::handle h) {
  return efi::bs()->open_protocol(h, &efi::pci_io_protocol_guid, nullptr, efi::image_handle, h,
                                  efi::open_test_protocol) == efi::success;
}

// The PCI handles had their turn.
int connect_other_handle(efi::handle h) { return has_pci_io(h) ? 0 : connect_handle(h); }

}  // namespace

int efibind_for_each_handle(int (*method)(efi::handle h)) { return for_each_handle_with(nullptr, method); }

void forget_taken() {
  free(taken_handles);
  taken_handles = nullptr;
  taken_count = 0;
  taken_incomplete = false;
}

int efibind_connect_all() {
  forget_taken();
  // Every adapter first, whatever order the firmware keeps its handles in:
  // the system's own driver of an adapter wins over the fall-backs that
  // would take the firmware's children on it ("NII", "SNP"), and those
  // children go with the firmware's driver.
  int rc = for_each_handle_with(&efi::pci_io_protocol_guid, connect_handle);
  if (rc != 0) return rc;
  return efibind_for_each_handle(connect_other_handle);
}

void efibind_disconnect_all() { (void)efibind_for_each_handle(disconnect_handle); }

void efibind_reconnect_all() {
  if (taken_incomplete) {
    (void)efibind_for_each_handle(reconnect_handle);
  } else {
    for (u32 i = 0; i < taken_count; i++) reconnect_taken(taken_handles[i]);
  }
  forget_taken();
}

}  // namespace vesk
