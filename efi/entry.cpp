/*
 * Carries the image from the firmware's call to its return. Start-up stores the system table in
 * globals that the rest reads through efi::bs(), resolves the requested protocols and tables, then
 * creates the exit-boot-services event and installs the driver binding. The entry point next runs
 * the main routine with the watchdog timer armed, and afterwards unloads and hands the devices
 * back. If an operating system takes over first, the event's notification stops the system
 * instead.
 */
#include "efi/entry.h"

#include "boot.h"
#include "core.h"
#include "efi/driver_binding.h"
#include "efi/globals.h"
#include "efi/snp_provider.h"
#include "efi/status.h"
#include "efi/watchdog.h"

namespace vesk::efi {

constinit handle image_handle = nullptr;
constinit system_table* systab = nullptr;
constinit loaded_image* loaded = nullptr;
constinit event exit_boot_event = nullptr;

constinit void* console_control_interface = nullptr;
constinit void* root_bridge_interface = nullptr;
constinit void* hii_database_interface = nullptr;
constinit void* cpu_arch_interface = nullptr;
constinit void* rng_interface = nullptr;
constinit void* smbios_entry = nullptr;

}  // namespace vesk::efi

namespace vesk {
namespace {

// A required protocol that fails ends the walk with the firmware's status, leaving later requests
// untried; an optional one is set to null and the walk goes on.
efi::status locate_protocols() {
  efi::boot_services* bs = efi::bs();
  for (const efi_protocol_request& request : efi_protocol_requests) {
    efi::status s = bs->locate_protocol(&request.guid, nullptr, request.interface);
    if (s == efi::success) continue;
    if (request.required) return s;
    // Whatever a failing call left behind, users take null as "absent".
    *request.interface = nullptr;
  }
  return efi::success;
}

// The first entry with a matching GUID wins. Each result is cleared before its search, so null
// afterwards means no match.
efi::status find_tables() {
  const efi::system_table* st = efi::systab;
  for (const efi_table_request& request : efi_table_requests) {
    *request.table = nullptr;
    for (u64 i = 0; i < st->number_of_table_entries; i++) {
      if (st->configuration[i].vendor_guid == request.guid) {
        *request.table = st->configuration[i].vendor_table;
        break;
      }
    }
    if (!*request.table && request.required) return efi::pi_invalid_system_table;
  }
  return efi::success;
}

}  // namespace

efi::status efi_app_init(efi::handle image, efi::system_table* table) {
  // Both globals come first: efi::bs() reads systab, and efibind_install puts its protocols on
  // image_handle.
  efi::image_handle = image;
  efi::systab = table;
  if (!table || !table->con_out || !table->boot || !table->runtime)
    return efi::pi_invalid_system_table;
  efi::boot_services* bs = table->boot;

  efi::status s = locate_protocols();
  if (s != efi::success) return s;
  s = find_tables();
  if (s != efi::success) return s;

  void* interface = nullptr;
  s = bs->open_protocol(image, &efi::loaded_image_protocol_guid, &interface, image, nullptr,
                        efi::open_get_protocol);
  if (s != efi::success) return s;
  efi::loaded = static_cast<efi::loaded_image*>(interface);

  s = bs->create_event(efi::evt_signal_exit_boot_services, efi::tpl_callback,
                       efi_app_exit_boot_notify, nullptr, &efi::exit_boot_event);
  if (s != efi::success) return s;

  // On failure the event is closed here, because the unload hook that would otherwise close it is
  // not set yet.
  int rc = efibind_install();
  if (rc != 0) {
    bs->close_event(efi::exit_boot_event);
    efi::exit_boot_event = nullptr;
    return efi_status_from_rc(rc);
  }

  efi::loaded->unload = efi_app_unload;
  return efi::success;
}

void efi_boot_device_init() {
  efi::boot_services* bs = efi::bs();
  efi::handle device = efi::loaded->device_handle;
  void* interface = nullptr;
  if (bs->open_protocol(device, &efi::simple_network_protocol_guid, &interface, efi::image_handle,
                        nullptr, efi::open_get_protocol) != efi::success)
    return;
  auto* snp = static_cast<efi::simple_network*>(interface);
  if (snp && snp->mode) {
    u32 length = snp->mode->hw_address_size;
    // Keeps the length within the address array, whatever size the firmware reports.
    if (length > sizeof(snp->mode->current_address.addr))
      length = sizeof(snp->mode->current_address.addr);
    bootflow_set_boot_device(snp->mode->current_address.addr, length);
  }
  bs->close_protocol(device, &efi::simple_network_protocol_guid, efi::image_handle, nullptr);
}

efi::status EFIAPI efi_app_unload(efi::handle) {
  lifecycle_stop_all(0);
  // Must precede the uninstall: the firmware reaches efibind_stop through the binding that is
  // still installed.
  efibind_disconnect_all();
  efibind_uninstall();
  efi::bs()->close_event(efi::exit_boot_event);
  efi::exit_boot_event = nullptr;
  return efi::success;
}

void EFIAPI efi_app_exit_boot_notify(efi::event, void*) {
  // Nothing may arm the firmware's watchdog from inside the shutdown.
  backoff_stop(&efiwd_timer);
  lifecycle_stop_all(stop_flag_booting);
}

efi::status EFIAPI efi_app_entry(efi::handle image, efi::system_table* table) {
  efi::status s = efi_app_init(image, table);
  if (s != efi::success) return s;
  efi_boot_device_init();
  snpprov_claim(+1);
  // Fires on the next retry-timer step, then every 10 seconds.
  backoff_start(&efiwd_timer, 0);
  int rc = firmware_main();
  backoff_stop(&efiwd_timer);
  snpprov_claim(-1);
  if (efi::loaded->unload) efi::loaded->unload(efi::image_handle);
  // Follows the unload, which has removed the system's binding, so that the firmware's own drivers
  // win the handles again.
  efibind_reconnect_all();
  return rc == 0 ? efi::success : efi_status_from_rc(rc);
}

}  // namespace vesk
