// The PCI driver table of the test build: one driver that takes the virtio
// network adapter (transitional or modern) from the firmware, and reports
// what the platform services read while it is bound.
#include "core/format.h"
#include "drivers/bus/pci.h"
#include "efi/driver_binding.h"
#include "efi/firmware_platform.h"
#include "efi/globals.h"
#include "platform.h"

namespace vesk {
namespace {

void report_platform() {
  printf("\nvmtest: tick rate %ld per second\n", efi_tick_rate());
  // A loaded host can stretch any one wait; the shortest of three is the
  // firmware's own idea of 100 ms.
  u64 shortest = ~u64{0};
  for (int i = 0; i < 3; i++) {
    u64 before = efi_ticks();
    efi_delay_us(100000);
    u64 took = efi_ticks() - before;
    if (took < shortest) shortest = took;
  }
  printf("vmtest: 100 ms of stall took %ld ticks\n", shortest);

  smbios_location smbios{};
  if (efi_smbios_locate(&smbios) == 0)
    printf("vmtest: SMBIOS %d.%d, %d structures\n", smbios.version >> 8, smbios.version & 0xff,
           smbios.count);
  else
    printf("vmtest: no SMBIOS\n");

  pci_function host{};
  host.location = pci_location(0, 0, 0);
  u32 ids = 0, extended = 0;
  int rc = pci_read_config_dword(&host, pci_reg_vendor_id, &ids);
  printf("vmtest: PCI00:00.0 %04x:%04x (%d)\n", ids & 0xffff, ids >> 16, rc);
  rc = pci_read_config_dword(&host, 0x100, &extended);
  printf("vmtest: PCI00:00.0 register 0x100 read (%d)\n", rc);
}

// What the firmware's handle database says while the adapter is bound.
void report_binding(pci_function* func) {
  efi::boot_services* bs = efi::bs();
  efi_bound_device* bound = efibind_find_ancestor(&func->dev);
  int ours = 0, others = 0;
  efi::open_protocol_information_entry* entries = nullptr;
  u64 count = 0;
  if (bound && bs->open_protocol_information(bound->handle, &efi::pci_io_protocol_guid, &entries,
                                             &count) == efi::success) {
    for (u64 i = 0; i < count; i++) {
      if (!(entries[i].attributes & efi::open_by_driver)) continue;
      if (entries[i].agent_handle == efi::image_handle)
        ours++;
      else
        others++;
    }
    bs->free_pool(entries);
  }
  u64 networks = 0;
  efi::handle* handles = nullptr;
  if (bs->locate_handle_buffer(efi::locate_search_type::by_protocol, &efi::simple_network_protocol_guid, nullptr,
                               &networks, &handles) == efi::success)
    bs->free_pool(handles);
  else
    networks = 0;
  printf(
      "vmtest: PCI I/O held by this image %d, by other drivers %d; %ld simple network "
      "handle(s)\n",
      ours, others, networks);
}

int vmtest_probe(pci_function* func) {
  report_platform();
  report_binding(func);
  printf("vmtest: took %s %04x:%04x from the firmware\n", func->dev.name, func->vendor,
         func->device);
  return 0;
}

void vmtest_remove(pci_function* func) { printf("vmtest: released %s\n", func->dev.name); }

constexpr pci_id_entry vmtest_ids[] = {
    {"vmtest-virtio", 0x1af4, 0x1000, 0},
    {"vmtest-virtio", 0x1af4, 0x1041, 0},
};

constexpr pci_driver_desc pci_driver_records[] = {
    {vmtest_ids, 0, 0, vmtest_probe, vmtest_remove, nullptr},
};

}  // namespace

constinit table<pci_driver_desc> pci_driver_table = pci_driver_records;

}  // namespace vesk
