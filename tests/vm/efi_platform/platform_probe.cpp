// The boot file of the EFI platform check: it looks at which firmware
// driver holds each virtio network adapter, starts \vesk.efi from the same
// drive, looks again once the image has returned, and powers the machine
// off. What it prints comes from the firmware's own handle database, so it
// shows the firmware's view of the hand-over, not the image's.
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

}  // namespace

efi::status EFIAPI probe_main(efi::handle self, efi::system_table* table) {
  return vm::run_image_between_reports(self, table, report);
}

}  // namespace vesk
