// The boot file of the forms check: it counts the handles that carry a
// network interface identifier or an HII config access and the package
// lists of the firmware's HII database, starts \vesk.efi from the same
// drive, counts again once the image has returned, and powers the machine
// off. After the image nothing it published may be left.
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"
#include "tests/vm/image_path.h"

namespace vesk::efi {
constinit handle image_handle = nullptr;
constinit system_table* systab = nullptr;
}  // namespace vesk::efi

namespace vesk {
namespace {

void print(const char* text) {
  char16_t buffer[128];
  while (*text) {
    size_t n = 0;
    while (*text && n < 127) {
      if (*text == '\n' && (n == 0 || buffer[n - 1] != u'\r')) {
        if (n + 2 > 127) break;
        buffer[n++] = u'\r';
      }
      buffer[n++] = static_cast<u8>(*text++);
    }
    buffer[n] = 0;
    efi::systab->con_out->output_string(efi::systab->con_out, buffer);
  }
}

[[maybe_unused]] void print_hex(u64 value, int digits) {
  char text[17];
  for (int i = 0; i < digits; i++)
    text[i] = "0123456789abcdef"[(value >> (4 * (digits - 1 - i))) & 0xf];
  text[digits] = 0;
  print(text);
}

void print_dec(u64 value) {
  char text[21];
  int i = 20;
  text[i] = 0;
  do {
    text[--i] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  print(text + i);
}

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

// The firmware's own drivers take every device they support, as a boot
// manager that connects the adapters would leave them. Not recursive: the
// firmware's network stack is not started on them (its Simple Network
// driver refuses to stop an interface that stack has started).
void connect_everything() {
  efi::boot_services* bs = efi::bs();
  u64 count = 0;
  efi::handle* handles = nullptr;
  if (bs->locate_handle_buffer(efi::locate_search_type::all_handles, nullptr, nullptr, &count, &handles) !=
      efi::success)
    return;
  for (u64 i = 0; i < count; i++) bs->connect_controller(handles[i], nullptr, nullptr, 0);
  bs->free_pool(handles);
}

void power_off() {
  efi::systab->runtime->reset_system(efi::reset_type::shutdown, efi::success, 0, nullptr);
}

}  // namespace

efi::status EFIAPI probe_main(efi::handle self, efi::system_table* table) {
  efi::systab = table;
  efi::image_handle = self;
  efi::boot_services* bs = table->boot;
  // The firmware's own watchdog would end a long run.
  bs->set_watchdog_timer(0, 0, 0, nullptr);

  void* interface = nullptr;
  efi::loaded_image* me = nullptr;
  const u8* device_path = nullptr;
  if (bs->handle_protocol(self, &efi::loaded_image_protocol_guid, &interface) == efi::success)
    me = static_cast<efi::loaded_image*>(interface);
  if (!me || bs->handle_protocol(me->device_handle, &efi::device_path_protocol_guid, &interface) !=
                 efi::success) {
    print("probe: no device path for the boot drive\n");
    power_off();
    return efi::success;
  }
  device_path = static_cast<const u8*>(interface);

  connect_everything();
  report("before");

  static u8 path[512];
  efi::handle image = nullptr;
  efi::status rc =
      bs->load_image(0, self, const_cast<efi::device_path*>(vm::image_path_on_drive(device_path, path)),
                     nullptr, 0, &image);
  if (rc == efi::success) {
    rc = bs->start_image(image, nullptr, nullptr);
    print("\nprobe: image returned 0x");
  } else {
    print("\nprobe: could not load the image: 0x");
  }
  print_hex(rc, 16);
  print("\n");

  report("after");
  power_off();
  return efi::success;
}

}  // namespace vesk
