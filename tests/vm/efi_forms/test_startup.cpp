// The start-up table of the forms test build: the product's entries, with
// one step after the device probe that gives net0 an "nvo" block over 256
// bytes of RAM and reports, from the firmware's own databases, what the
// system published for it: the interface identifier and its holders, and
// the package list as the firmware's HII database exports it.
#include "bus.h"
#include "core/heap.h"
#include "core/lifecycle.h"
#include "crypto/csprng.h"
#include "drivers/bus/device.h"
#include "efi/globals.h"
#include "efi/nii_driver.h"
#include "efi/snp_provider.h"
#include "net/netdevice.h"
#include "net/protocols/nvo.h"
#include "net/tcp.h"

namespace vesk {
namespace {

// Gives heap_reclaim_all() the signature of a stop function; the argument is not used.
void heap_reclaim_all_stop(u32) { heap_reclaim_all(); }

// These three are static because the block stays registered after give_net0_an_nvo() returns,
// until take_nvo_away() runs.
constinit u8 ram[256] = {};
constinit nvstore ram_store = {};
constinit nvopt_block block = {};

// An access may end exactly at the last byte: address 240 with 16 bytes passes, 241 fails and
// copies nothing.
int ram_read(nvstore*, u32 address, void* data, size_t len) {
  if (address + len > sizeof ram) return error_code(errnum::eio, errfile_nvs, 31);
  memcpy(data, ram + address, len);
  return 0;
}

// Has the same bound as ram_read(), checked before the copy, so a refused write leaves the RAM
// unchanged.
int ram_write(nvstore*, u32 address, const void* data, size_t len) {
  if (address + len > sizeof ram) return error_code(errnum::eio, errfile_nvs, 31);
  memcpy(ram + address, data, len);
  return 0;
}

// Called before and after the recursive connect, so that the two sets of lines can be compared.
void report_nii(snp_provider* p) {
  efi::boot_services* bs = efi::bs();
  void* v30 = nullptr;
  void* v31 = nullptr;
  (void)bs->handle_protocol(p->handle, &efi::nii_30_protocol_guid, &v30);
  (void)bs->handle_protocol(p->handle, &efi::nii_31_protocol_guid, &v31);
  // The interface's id is the address of the "!PXE" structure. Without an interface the pointer
  // stays null and the sum prints as 0, so the sum means something only when the !PXE flag is 1.
  const u8* pxe = v31 ? reinterpret_cast<const u8*>(static_cast<efi::nii*>(v31)->id) : nullptr;
  u8 sum = 0;
  // Adds 32 bytes modulo 256; a structure whose checksum byte balances the others gives 0.
  for (int i = 0; pxe && i < 32; i++) sum = static_cast<u8>(sum + pxe[i]);
  printf("vmtest: nii one interface %d, !PXE %d, sum %d\n", v30 && v30 == v31,
         pxe && memcmp(pxe, "!PXE", 4) == 0, sum);
  // Only opens by a driver count, split by whether the agent is this image. Both GUIDs are added
  // up, so one driver holding both counts twice.
  int ours = 0, others = 0;
  const efi::guid* guids[] = {&efi::nii_30_protocol_guid, &efi::nii_31_protocol_guid};
  for (const efi::guid* g : guids) {
    efi::open_protocol_information_entry* entries = nullptr;
    u64 count = 0;
    if (bs->open_protocol_information(p->handle, g, &entries, &count) != efi::success) continue;
    for (u64 i = 0; i < count; i++) {
      if (!(entries[i].attributes & efi::open_by_driver)) continue;
      if (entries[i].agent_handle == efi::image_handle) ours++;
      else others++;
    }
    bs->free_pool(entries);
  }
  printf("vmtest: nii held by us %d, by others %d\n", ours, others);
}

// One UNDI command through the entry point that "!PXE" names, as a
// firmware network stack would issue it: StatCode, or -1.
int undi(const efi::nii* nii, u16 op, void* cpb, u16 cpb_size, void* db, u16 db_size, u16* flags = nullptr) {
  // The 64-bit entry address lies at offset 16 of the structure and is called with the command
  // block's address as its only argument.
  const u8* pxe = reinterpret_cast<const u8*>(static_cast<uptr>(nii->id));
  auto entry = reinterpret_cast<void(EFIAPI*)(u64)>(static_cast<uptr>(load_le64(pxe + 16)));
  // Zeroed first, so the fields not stored below read as 0. The entry point answers in this same
  // block, which is why flags and code are loaded after the call.
  u8 cdb[undi_cdb::size] = {};
  store_le16(cdb + undi_cdb::op_code, op);
  store_le16(cdb + undi_cdb::cpb_size, cpb_size);
  store_le16(cdb + undi_cdb::db_size, db_size);
  store_le64(cdb + undi_cdb::cpb_addr, reinterpret_cast<uptr>(cpb));
  store_le64(cdb + undi_cdb::db_addr, reinterpret_cast<uptr>(db));
  store_le16(cdb + undi_cdb::if_num, nii->if_num);
  entry(reinterpret_cast<uptr>(cdb));
  if (flags) *flags = load_le16(cdb + undi_cdb::stat_flags);
  return load_le16(cdb + undi_cdb::stat_code);
}

// START, INITIALIZE, an ARP request for 10.0.2.2 built with FILL_HEADER
// and sent with TRANSMIT, RECEIVE until QEMU's reply, SHUTDOWN, STOP.
void drive_undi(snp_provider* p) {
  // The claim dropped below is taken back at the end; a return added between the two would leave
  // the count one short.
  const efi::nii* nii = &p->nii;
  // The firmware's stacks reach the device only while the system does not
  // claim it.
  snpprov_claim(-1);
  int start = undi(nii, undi_op::start, nullptr, 0, nullptr, 0);
  int init = undi(nii, undi_op::initialize, nullptr, 0, nullptr, 0);
  // The frame is 14 bytes of Ethernet header, 28 of ARP and zeros up to 60. Its address also
  // serves to recognise the buffer when the device hands it back.
  static u8 frame[60];
  memset(frame, 0, sizeof frame);
  const u8* mac = p->dev->link_address;
  u8* arp = frame + 14;
  store_be16(arp, 1);
  store_be16(arp + 2, 0x0800);
  arp[4] = 6, arp[5] = 4;
  store_be16(arp + 6, 1);
  memcpy(arp + 8, mac, 6);
  store_be32(arp + 14, 0x0a00020f);
  store_be32(arp + 24, 0x0a000202);
  // Source address at 0, broadcast destination at 32, the frame to fill at 64 and the ARP type at
  // 76 in network order. The command writes the header that the code above left zero.
  u8 fill[80] = {};
  memcpy(fill, mac, 6);
  memset(fill + 32, 0xff, 6);
  store_le64(fill + 64, reinterpret_cast<uptr>(frame));
  fill[76] = 0x08, fill[77] = 0x06;
  int filled = undi(nii, 15, fill, sizeof fill, nullptr, 0);
  u8 tx[16] = {};
  store_le64(tx, reinterpret_cast<uptr>(frame));
  store_le32(tx + 8, sizeof frame);
  int sent = undi(nii, undi_op::transmit, tx, sizeof tx, nullptr, 0);
  bool reply = false, tx_back = false;
  static u8 buffer[1600];
  // Bounds the wait, so a lost reply ends in a report of 0 and not in a hang.
  u64 deadline = efi_ticks() + 5 * efi_tick_rate();
  while (!reply && efi_ticks() < deadline) {
    u8 status[264];
    u16 flags = 0;
    // The status block names a finished transmit buffer at offset 8. The result is kept in
    // tx_back, since a later pass may no longer report it.
    if (undi(nii, undi_op::get_status, nullptr, 0, status, sizeof status, &flags) == 0 &&
        load_le64(status + 8) == reinterpret_cast<uptr>(frame))
      tx_back = true;
    u8 rx[16] = {};
    store_le64(rx, reinterpret_cast<uptr>(buffer));
    store_le32(rx + 8, sizeof buffer);
    u8 db[80];
    // Any non-zero code, such as no frame waiting, just polls again until the deadline.
    if (undi(nii, undi_op::receive, rx, sizeof rx, db, sizeof db) != 0) continue;
    // Other traffic is skipped: the frame must be ARP, operation 2 (a reply), and come from
    // 10.0.2.2.
    if (load_le16(db + 68) == 0x0806 && load_be16(buffer + 14 + 6) == 2 &&
        load_be32(buffer + 14 + 14) == 0x0a000202)
      reply = true;
  }
  int shut = undi(nii, undi_op::shutdown, nullptr, 0, nullptr, 0);
  int stop = undi(nii, undi_op::stop, nullptr, 0, nullptr, 0);
  snpprov_claim(+1);
  printf("vmtest: undi start %d init %d fill %d transmit %d, buffer back %d, arp reply %d, shutdown %d stop %d\n",
         start, init, filled, sent, tx_back, reply, shut, stop);
}

void report_form(snp_provider* p) {
  efi::hii_database* db = efi::hii_db();
  if (!db || !p->package_list) {
    printf("vmtest: no form\n");
    return;
  }
  // The first export has no buffer and only asks for the size; the second fills a buffer of that
  // size.
  u64 size = 0;
  (void)db->export_package_lists(db, p->hii_handle, &size, nullptr);
  void* buffer = nullptr;
  if (!size || !(buffer = malloc(size)) ||
      db->export_package_lists(db, p->hii_handle, &size, static_cast<efi::hii_package_list_header*>(buffer)) !=
          efi::success) {
    printf("vmtest: form not exported\n");
    free(buffer);
    return;
  }
  // Walk the firmware's copy: its packages, by type.
  const u8* bytes = static_cast<const u8*>(buffer);
  // The list header is a 16-byte GUID and a 32-bit total length, so the first package starts at
  // 20.
  u32 total = load_le32(bytes + 16);
  printf("vmtest: form exported, %d bytes, packages", static_cast<int>(total));
  for (u32 at = 20; at + 4 <= total && at + 4 <= size;) {
    u32 word = load_le32(bytes + at);
    // The low 24 bits are the package's length and the top 8 its type: 0x02000123 is type 02 with
    // 0x123 bytes.
    u32 len = word & 0xffffff;
    printf(" %02x", word >> 24);
    // A length below the 4-byte header would stall the walk, or at zero repeat it forever.
    if (len < 4) break;
    at += len;
  }
  printf("\n");
  free(buffer);
}

void give_net0_an_nvo() {
  network_device* dev = nullptr;
  // Takes the first device in the list and stops; dev stays null when the list is empty.
  list_for_each(pos, &ndev_devices) {
    dev = list_entry(pos, network_device, link);
    break;
  }
  if (!dev) {
    printf("\nvmtest: no network device\n");
    return;
  }
  memset(ram, 0xff, sizeof ram);
  ram_store.read = ram_read;
  ram_store.write = ram_write;
  nvopt_init(&block, &ram_store, 0, sizeof ram, nullptr, nullptr);
  int rc = nvopt_register(&block, &dev->settings.block);
  printf("\nvmtest: %s.nvo registered (%d)\n", dev->name, rc);
  // On a device without a provider the block stays registered and is removed by take_nvo_away().
  snp_provider* p = snpprov_find(dev);
  if (!p) {
    printf("vmtest: %s not provided\n", dev->name);
    return;
  }
  report_nii(p);
  // A firmware that connects everything, recursively, must not bind its
  // own drivers to our interface identifier.
  efi::status connected = efi::bs()->connect_controller(p->handle, nullptr, nullptr, true);
  printf("vmtest: recursive connect 0x%lx\n", connected);
  report_nii(p);
  drive_undi(p);
  report_form(p);
  // What the setup browser would send: "hostname" as hex text.
  const efi::char16 route[] = u"GUID=0&NAME=0&PATH=0&hostname=0076006d002d0066006f0072006d";
  const efi::char16* progress = nullptr;
  // Routing comes before extracting, so the text printed below shows what the setting holds after
  // the change.
  efi::status s = p->config_access.route_config(&p->config_access, route, &progress);
  efi::char16* results = nullptr;
  efi::status e = p->config_access.extract_config(&p->config_access, u"hostname", &progress, &results);
  // Zero-filled and written up to index 126, so the text stays terminated however long the result
  // is.
  char narrow[128] = {};
  for (int i = 0; results && results[i] && i < 127; i++) narrow[i] = static_cast<char>(results[i]);
  if (results) efi::bs()->free_pool(results);
  printf("vmtest: route %d, extract %d: %s\n", static_cast<int>(s), static_cast<int>(e), narrow);
}

// A failed search, which includes finding no handle, counts as 0. Only the number is wanted, so
// the buffer goes straight back.
u64 handles_with(const efi::guid* g) {
  u64 count = 0;
  efi::handle* handles = nullptr;
  if (efi::bs()->locate_handle_buffer(efi::locate_search_type::by_protocol, g, nullptr, &count, &handles) !=
      efi::success)
    return 0;
  efi::bs()->free_pool(handles);
  return count;
}

// Once the devices are gone, from inside the image.
void report_removed(u32) {
  // Counts over the whole firmware, not just this image's handles, except for the providers.
  int providers = 0;
  list_for_each(pos, &snpprov_list) providers++;
  printf("vmtest: removed: providers %d, nii %d, config access %d\n", providers,
         static_cast<int>(handles_with(&efi::nii_31_protocol_guid)),
         static_cast<int>(handles_with(&efi::hii_config_access_protocol_guid)));
}

void take_nvo_away(u32) {
  // The parent is null when the block was never registered, as when no network device was found.
  if (block.settings.parent) nvopt_unregister(&block);
}

}  // namespace

// The order matters: the nvo step needs the devices the probe finds. report_removed stands above
// the probe because it relies on stop functions running from the last entry back, after
// hwdev_remove_roots.
constexpr startup_entry startup_entries[] = {
    {nullptr, heap_reclaim_all_stop},
    {nullptr, report_removed},
    {hwdev_probe_roots, hwdev_remove_roots},
    {give_net0_an_nvo, take_nvo_away},
    {csprng_startup, csprng_shutdown},
    {nullptr, tcp_shutdown_all},
};

// Stands outside the unnamed namespace, so start-up code in other sources can link to it by name.
constinit table<startup_entry> startup_table = startup_entries;

}  // namespace vesk
