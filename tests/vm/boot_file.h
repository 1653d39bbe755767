// What the emulated machine's checking boot files share: console output
// through the firmware's text console (8-bit text, hexadecimal, decimal),
// connecting the firmware's drivers, powering off, and the run itself:
// a report, \vesk.efi started from the same drive, the report again.
#pragma once

#include "efi/firmware.h"
#include "efi/firmware_protocols.h"
#include "tests/vm/image_path.h"

namespace vesk::vm {

inline void print(const char* text) {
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

inline void print16(const char16_t* text) { efi::systab->con_out->output_string(efi::systab->con_out, text); }

inline void print_hex(u64 value, int digits) {
  char text[17];
  for (int i = 0; i < digits; i++) text[i] = "0123456789abcdef"[(value >> (4 * (digits - 1 - i))) & 0xf];
  text[digits] = 0;
  print(text);
}

inline void print_dec(u64 value) {
  char text[21];
  int i = 20;
  text[i] = 0;
  do {
    text[--i] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  print(text + i);
}

// The firmware's own drivers take every device they support, as a boot
// manager that connects the adapters would leave them. Not recursive: the
// firmware's network stack is not started on them (its Simple Network
// driver refuses to stop an interface that stack has started).
inline void connect_everything() {
  efi::boot_services* bs = efi::bs();
  u64 count = 0;
  efi::handle* handles = nullptr;
  if (bs->locate_handle_buffer(efi::locate_search_type::all_handles, nullptr, nullptr, &count, &handles) !=
      efi::success)
    return;
  for (u64 i = 0; i < count; i++) bs->connect_controller(handles[i], nullptr, nullptr, 0);
  bs->free_pool(handles);
}

inline void power_off() { efi::systab->runtime->reset_system(efi::reset_type::shutdown, efi::success, 0, nullptr); }

// The whole run of a checking boot file: `report("before")`, \vesk.efi
// loaded from the boot drive and started, its status printed,
// `report("after")`, power off.
inline efi::status run_image_between_reports(efi::handle self, efi::system_table* table,
                                              void (*report)(const char* when)) {
  efi::systab = table;
  efi::image_handle = self;
  efi::boot_services* bs = table->boot;
  // The firmware's own watchdog would end a long run.
  bs->set_watchdog_timer(0, 0, 0, nullptr);

  void* interface = nullptr;
  efi::loaded_image* me = nullptr;
  if (bs->handle_protocol(self, &efi::loaded_image_protocol_guid, &interface) == efi::success)
    me = static_cast<efi::loaded_image*>(interface);
  if (!me || bs->handle_protocol(me->device_handle, &efi::device_path_protocol_guid, &interface) !=
                 efi::success) {
    print("probe: no device path for the boot drive\n");
    power_off();
    return efi::success;
  }
  const u8* device_path = static_cast<const u8*>(interface);

  connect_everything();
  report("before");

  static u8 path[512];
  efi::handle image = nullptr;
  efi::status rc = bs->load_image(0, self, const_cast<efi::device_path*>(image_path_on_drive(device_path, path)),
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

}  // namespace vesk::vm
