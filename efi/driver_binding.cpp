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
constinit efi::handle* taken_handles = nullptr;
constinit u32 taken_count = 0;
constinit bool taken_incomplete = false;

void remember_taken(efi::handle h) {
  for (u32 i = 0; i < taken_count; i++)
    if (taken_handles[i] == h) return;
  auto* grown = static_cast<efi::handle*>(realloc(taken_handles, (taken_count + 1) * sizeof(efi::handle)));
  if (!grown) {
    taken_incomplete = true;
    return;
  }
  taken_handles = grown;
  taken_handles[taken_count++] = h;
}

int connect_handle(efi::handle h) {
  if (efibind_supported(&efibind_binding, h, nullptr) != efi::success) return 0;
  efi::boot_services* bs = efi::bs();
  remember_taken(h);
  // Takes the firmware's drivers off the handle first.
  bs->disconnect_controller(h, nullptr, nullptr);
  efi::handle ours[] = {efibind_binding.driver_binding_handle, nullptr};
  if (bs->connect_controller(h, ours, nullptr, 0) != efi::success) {
    // Leaving the handle with no driver at all would take the device away
    // from the firmware for nothing.
    bs->connect_controller(h, nullptr, nullptr, 0);
  }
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

int efibind_for_each_handle(int (*method)(efi::handle h)) {
  efi::boot_services* bs = efi::bs();
  u64 count = 0;
  efi::handle* handles = nullptr;
  efi::status s = bs->locate_handle_buffer(efi::locate_search_type::all_handles, nullptr, nullptr, &count, &handles);
  if (s != efi::success) return rc_from_efi_status(s, errfile_efi_driver);
  int rc = 0;
  for (u64 i = 0; i < count && rc == 0; i++) rc = method(handles[i]);
  bs->free_pool(handles);
  return rc;
}

void forget_taken() {
  free(taken_handles);
  taken_handles = nullptr;
  taken_count = 0;
  taken_incomplete = false;
}

int efibind_connect_all() {
  forget_taken();
  return efibind_for_each_handle(connect_handle);
}

void efibind_disconnect_all() { (void)efibind_for_each_handle(disconnect_handle); }

void efibind_reconnect_all() {
  if (taken_incomplete) {
    (void)efibind_for_each_handle(reconnect_handle);
  } else {
    for (u32 i = 0; i < taken_count; i++) (void)reconnect_handle(taken_handles[i]);
  }
  forget_taken();
}

}  // namespace vesk
