// The start-up table of the network test build: the product's entries,
// with the device probe timed root by root (a "vmtest: root" line each),
// and one step after it that lists every network device, opens it, sends
// a DHCP discover and waits (at most five seconds) for an offer, then
// closes it again.
#include "core/heap.h"
#include "core/lifecycle.h"
#include "crypto/csprng.h"
#include "drivers/bus/device.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/regs.h"
#include "net/checksum.h"
#include "net/ethernet.h"
#include "net/netdevice.h"
#include "platform.h"

namespace vesk {
namespace {

void tcp_shutdown_all(u32) {}
void heap_reclaim_all_stop(u32) { heap_reclaim_all(); }

constexpr u32 xid = 0x5665736b;

// Ethernet, IPv4, UDP 68 -> 67 and a BOOTP discover with the message type,
// a parameter request list and the end option; 342 bytes.
size_t build_discover(const u8* mac, u8* f) {
  constexpr size_t eth = 14, ip = 20, udp = 8, bootp = 300;
  for (size_t i = 0; i < eth + ip + udp + bootp; i++) f[i] = 0;
  for (int i = 0; i < 6; i++) f[i] = 0xff;
  for (int i = 0; i < 6; i++) f[6 + i] = mac[i];
  store_be16(f + 12, 0x0800);
  u8* h = f + eth;
  h[0] = 0x45;
  store_be16(h + 2, ip + udp + bootp);
  store_be16(h + 4, 1);
  h[8] = 64;
  h[9] = 17;
  for (int i = 0; i < 4; i++) h[16 + i] = 0xff;
  checksum_field_store(h + 10, transport_checksum(h, ip));
  u8* u = h + ip;
  store_be16(u, 68);
  store_be16(u + 2, 67);
  store_be16(u + 4, udp + bootp);
  u8* b = u + udp;
  b[0] = 1;  // request
  b[1] = 1;  // Ethernet
  b[2] = 6;
  store_be32(b + 4, xid);
  store_be16(b + 10, 0x8000);  // replies broadcast
  for (int i = 0; i < 6; i++) b[28 + i] = mac[i];
  store_be32(b + 236, 0x63825363);
  u8* o = b + 240;
  *o++ = 53, *o++ = 1, *o++ = 1;                 // DHCPDISCOVER
  *o++ = 55, *o++ = 3, *o++ = 1, *o++ = 3, *o++ = 6;  // mask, router, DNS
  *o++ = 255;
  return eth + ip + udp + bootp;
}

// An offer to our transaction: UDP 67 -> 68 with our xid and message type 2.
bool is_offer(const iochunk* c) {
  size_t n = iochunk_len(c);
  const u8* f = c->data;
  if (n < 14 + 20 + 8 + 240 + 3 || load_be16(f + 12) != 0x0800) return false;
  const u8* h = f + 14;
  size_t ihl = size_t{h[0] & 0x0fu} * 4;
  if (h[9] != 17 || n < 14 + ihl + 8 + 243) return false;
  const u8* u = h + ihl;
  if (load_be16(u) != 67 || load_be16(u + 2) != 68) return false;
  const u8* b = u + 8;
  return load_be32(b + 4) == xid && b[240] == 53 && b[242] == 2;
}

// What the emulator's model is, where the driver chose by what it found:
// the Realtek C+ command register and maximum receive size (C+ keeps the
// former, only the gigabit part the latter), and the PCnet chip id.
void report_model(const network_device* dev, const hw_device* hw) {
  if (!hw || !hw->driver_name) return;
  const auto* func = owner_at<const pci_function>(const_cast<hw_device*>(hw), offsetof(pci_function, dev));
  if (strcmp(hw->driver_name, "rtl8139") == 0 && func->membase) {
    mmio_region regs(static_cast<uptr>(func->membase));
    printf("vmtest: %s realtek c+ command 0x%04x receive size 0x%04x\n", dev->name, regs.read16(0xe0),
           regs.read16(0xda));
  }
  if (strcmp(hw->driver_name, "pcnet32") == 0 && func->ioaddr) {
    port_region io(static_cast<u16>(func->ioaddr));
    io.write16(0x12, 88);
    u32 id = io.read16(0x10);
    io.write16(0x12, 89);
    id |= u32{io.read16(0x10)} << 16;
    printf("vmtest: %s pcnet chip id 0x%08x\n", dev->name, id);
  }
}

// The roots probed as the device model's start-up does, each timed on the
// platform clock.
void probe_roots_timed() {
  u64 rate = efi_tick_rate();
  for (bus_root* root : bus_root_table) {
    list_insert_front(&root->dev.siblings, &hw_device_list);
    list_init(&root->dev.children);
    u64 start = efi_ticks();
    int rc = root->ops->probe(root);
    u64 spent = efi_ticks() - start;
    if (rc != 0) list_unlink(&root->dev.siblings);
    printf("vmtest: root %s probe %lld us (%d)\n", root->dev.name, static_cast<i64>(rate ? spent * 1'000'000 / rate : 0),
           rc);
  }
}

void report_devices() {
  int count = 0;
  list_for_each(pos, &ndev_devices) {
    network_device* dev = list_entry(pos, network_device, link);
    count++;
    const hw_device* hw = dev->parent;
    printf("\nvmtest: %s %s driver %s on %s\n", dev->name, dev->ll->address_text(dev->link_address),
           hw && hw->driver_name ? hw->driver_name : "?", hw ? hw->name : "?");
    report_model(dev, hw);
    int rc = ndev_open_device(dev);
    if (rc != 0) {
      printf("vmtest: %s open failed: %s\n", dev->name, strerror(rc));
      continue;
    }
    u8 frame[400];
    iochunk_handle chunk(iochunk_alloc(sizeof(frame)));
    if (!chunk) continue;
    size_t n = build_discover(dev->link_address, frame);
    memcpy(iochunk_put(chunk.get(), n), frame, n);
    rc = ndev_send(dev, chunk.take());
    printf("vmtest: %s discover sent (%d)\n", dev->name, rc);
    bool offered = false;
    u64 deadline = efi_ticks() + 5 * efi_tick_rate();
    // The emulator may hand the reply over before it marks the discover
    // sent, so the wait also lasts until the transmit has completed.
    auto completed = [dev] { return dev->tx_stats.good + dev->tx_stats.bad != 0; };
    while ((!offered || !completed()) && efi_ticks() < deadline) {
      ndev_service(dev);
      while (iochunk_handle got = ndev_take_received(dev))
        if (is_offer(got.get())) offered = true;
    }
    printf("vmtest: %s %s; sent %d good %d bad, received %d bad\n", dev->name,
           offered ? "offer received" : "no offer", static_cast<int>(dev->tx_stats.good),
           static_cast<int>(dev->tx_stats.bad), static_cast<int>(dev->rx_stats.bad));
    ndev_close_device(dev);
  }
  printf("vmtest: %d network device(s)\n", count);
}

}  // namespace

constexpr startup_entry startup_entries[] = {
    {nullptr, heap_reclaim_all_stop},
    {probe_roots_timed, hwdev_remove_roots},
    {report_devices, nullptr},
    {csprng_startup, csprng_shutdown},
    {nullptr, tcp_shutdown_all},
};

constinit table<startup_entry> startup_table = startup_entries;

}  // namespace vesk
