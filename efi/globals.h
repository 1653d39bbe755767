// The platform globals: what the entry captured of the firmware (the image
// handle, the system table, the loaded image, the exit-boot-services
// event) and the firmware protocols and tables it located at start-up.
//
// Written once by efi_app_init; every other file of the EFI layer reads
// them. An optional protocol the firmware lacks stays null and its users
// treat the feature as absent.
#pragma once

#include "core.h"
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"

namespace vesk {

namespace efi {

extern constinit loaded_image* loaded;
extern constinit event exit_boot_event;

// Located protocol interfaces (void*, so that the request tables can point
// at them); read through the typed accessors below.
extern constinit void* console_control_interface;
extern constinit void* root_bridge_interface;
extern constinit void* hii_database_interface;
extern constinit void* cpu_arch_interface;
extern constinit void* rng_interface;
// The SMBIOS entry point from the configuration table, or null.
extern constinit void* smbios_entry;

inline console_control* console_ctl() {
  return static_cast<console_control*>(console_control_interface);
}
inline pci_root_bridge_io* root_bridge() {
  return static_cast<pci_root_bridge_io*>(root_bridge_interface);
}
inline hii_database* hii_db() { return static_cast<hii_database*>(hii_database_interface); }
inline cpu_arch* cpu() { return static_cast<cpu_arch*>(cpu_arch_interface); }
inline rng* rng_protocol() { return static_cast<rng*>(rng_interface); }

}  // namespace efi

// One protocol located at start-up: LocateProtocol(guid) into *interface.
// A required protocol that is missing fails the start-up.
struct efi_protocol_request {
  efi::guid guid;
  void** interface;
  u32 required;
};

// One configuration table looked up at start-up, into *table.
struct efi_table_request {
  efi::guid guid;
  void** table;
  u32 required;
};

// tables/efi_requests.cpp.
extern constinit table<efi_protocol_request> efi_protocol_requests;
extern constinit table<efi_table_request> efi_table_requests;

}  // namespace vesk
