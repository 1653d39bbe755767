// The boot file of the EFI platform check: it looks at which firmware
// driver holds each virtio network adapter, starts \vesk.efi from the same
// drive, looks again once the image has returned, and powers the machine
// off. What it prints comes from the firmware's own handle database, so it
// shows the firmware's view of the hand-over, not the image's.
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

void print16(const char16_t* text) {
  efi::systab->con_out->output_string(efi::systab->con_out, text);
}

void print_hex(u64 value, int digits) {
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

bool is_watched_nic(u32 ids) {
  bool virtio_net = (ids & 0xffff) == 0x1af4 && ((ids >> 16) == 0x1000 || (ids >> 16) == 0x1041);
  bool vmxnet3 = ids == (0x07b0u << 16 | 0x15ad);
  return virtio_net || vmxnet3;
}

// One line per virtio or vmxnet3 network adapter: where it is and which drivers hold
// its PCI I/O by driver, by their own names.
void report(const char* when) {
  efi::boot_services* bs = efi::bs();
  u64 count = 0;
  efi::handle* handles = nullptr;
  if (bs->locate_handle_buffer(efi::locate_search_type::by_protocol, &efi::pci_io_protocol_guid, nullptr, &count,
                               &handles) != efi::success)
    count = 0;
  for (u64 i = 0; i < count; i++) {
    void* interface = nullptr;
    if (bs->handle_protocol(handles[i], &efi::pci_io_protocol_guid, &interface) != efi::success)
      continue;
    auto* io = static_cast<efi::pci_io*>(interface);
    u32 ids = 0;
    if (io->pci.read(io, efi::pci_width::uint32, 0, 1, &ids) != efi::success || !is_watched_nic(ids))
      continue;
    u64 segment, bus, device, function;
    io->get_location(io, &segment, &bus, &device, &function);
    print("probe: ");
    print(when);
    print(": PCI");
    print_hex(bus, 2);
    print(":");
    print_hex(device, 2);
    print(".");
    print_hex(function, 1);
    print(" ");
    print_hex(ids & 0xffff, 4);
    print(":");
    print_hex(ids >> 16, 4);
    print(" held by");
    efi::open_protocol_information_entry* entries = nullptr;
    u64 entry_count = 0;
    int holders = 0;
    if (bs->open_protocol_information(handles[i], &efi::pci_io_protocol_guid, &entries,
                                      &entry_count) == efi::success) {
      for (u64 e = 0; e < entry_count; e++) {
        if (!(entries[e].attributes & efi::open_by_driver)) continue;
        holders++;
        print(" \"");
        void* name_interface = nullptr;
        const char16_t* name = nullptr;
        if (bs->handle_protocol(entries[e].agent_handle, &efi::component_name2_protocol_guid,
                                &name_interface) == efi::success) {
          auto* cn = static_cast<efi::component_name2*>(name_interface);
          if (cn->get_driver_name(cn, "en", &name) != efi::success) name = nullptr;
        }
        if (name)
          print16(name);
        else
          print("unnamed");
        print("\"");
      }
      bs->free_pool(entries);
    }
    if (!holders) print(" nobody");
    print("\n");
  }
  if (handles) bs->free_pool(handles);

  u64 networks = 0;
  efi::handle* snp_handles = nullptr;
  if (bs->locate_handle_buffer(efi::locate_search_type::by_protocol, &efi::simple_network_protocol_guid, nullptr,
                               &networks, &snp_handles) == efi::success)
    bs->free_pool(snp_handles);
  else
    networks = 0;
  print("probe: ");
  print(when);
  print(": ");
  print_dec(networks);
  print(" simple network handle(s)\n");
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
