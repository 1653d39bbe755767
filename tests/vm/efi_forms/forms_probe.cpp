// The boot file of the forms check: it counts the handles that carry a
// network interface identifier or an HII config access and the package
// lists of the firmware's HII database, starts \vesk.efi from the same
// drive, counts again once the image has returned, and powers the machine
// off. After the image nothing it published may be left.
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"
#include "tests/vm/boot_file.h"

namespace vesk::efi {
constinit handle image_handle = nullptr;
constinit system_table* systab = nullptr;
}  // namespace vesk::efi

namespace vesk {
namespace {

using vm::print;
using vm::print_dec;
using vm::print_hex;
using vm::print16;

u64 handles_with(const efi::guid* g) {
  u64 count = 0;
  efi::handle* handles = nullptr;
  if (efi::bs()->locate_handle_buffer(efi::locate_search_type::by_protocol, g, nullptr, &count, &handles) !=
      efi::success)
    return 0;
  efi::bs()->free_pool(handles);
  return count;
}

u64 package_lists() {
  void* interface = nullptr;
  if (efi::bs()->locate_protocol(&efi::hii_database_protocol_guid, nullptr, &interface) != efi::success)
    return 0;
  auto* db = static_cast<efi::hii_database*>(interface);
  u64 size = 0;
  efi::hii_handle none = nullptr;
  // Type 0: every package type.
  if (db->list_package_lists(db, 0, nullptr, &size, &none) != efi::buffer_too_small) return 0;
  return size / sizeof(efi::hii_handle);
}

// What the firmware's databases hold of the system's published devices.
void report(const char* when) {
  print("probe: ");
  print(when);
  print(": nii30 ");
  print_dec(handles_with(&efi::nii_30_protocol_guid));
  print(", nii31 ");
  print_dec(handles_with(&efi::nii_31_protocol_guid));
  print(", config access ");
  print_dec(handles_with(&efi::hii_config_access_protocol_guid));
  print(", package lists ");
  print_dec(package_lists());
  print("\n");
}

}  // namespace

efi::status EFIAPI probe_main(efi::handle self, efi::system_table* table) {
  return vm::run_image_between_reports(self, table, report);
}

}  // namespace vesk
