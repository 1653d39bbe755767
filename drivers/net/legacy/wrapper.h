// The legacy NIC wrapper: runs one old polling driver, which knows nothing
// of network devices or I/O buffers, as an ordinary Ethernet device.
//
// An old driver works on the one static `wrapped_nic` and offers the four
// `wrapped_nic_ops`. Its bus driver record names a probe glue and a remove
// glue, which only call `legacy_wrap_attach` and `legacy_wrap_detach`
// with the driver's own functions. One old driver is attached at a time in
// the whole system; a second adapter is refused while the first is held.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"
#include "platform.h"

namespace vesk {

struct wrapped_nic;

// The room of the packet buffer an old poll stores a frame in.
constexpr u32 legacy_packet_size = 1514;
// Sizes an old transmit works with: the most payload a frame carries
// after its 14-byte header, the shortest frame before its CRC (shorter
// ones are padded), and the CRC the adapter appends.
constexpr u32 legacy_max_payload = 1500;
constexpr u32 legacy_min_frame = 60;
constexpr u32 legacy_crc_bytes = 4;

struct wrapped_nic_ops {
  // Present in every table; never called.
  int (*connect)(wrapped_nic* nic);
  // Non-zero when a received frame is waiting; with retrieve non-zero it
  // also copies the frame into the packet buffer (at most
  // legacy_packet_size bytes), sets the packet length and removes it.
  int (*poll)(wrapped_nic* nic, int retrieve);
  // Sends destination, node address, type (host order, sent big-endian)
  // and payload as one frame. 0 when the adapter took it, or an error
  // code; a driver that cannot tell returns 0.
  int (*transmit)(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload);
  // 1 enables, 0 disables the adapter's interrupt.
  void (*irq)(wrapped_nic* nic, int action);
};

struct wrapped_nic {
  // Set by the old probe once it has found and set up the adapter.
  const wrapped_nic_ops* ops;
  // The wrapped device's hardware address: the probe writes the station
  // address through it, transmits read the source address from it.
  u8* node_addr;
  // The receive buffer of the current poll.
  u8* packet;
  u32 packet_len;
  u32 ioaddr;
  // The bus device's IRQ on entry to the probe, which may change it.
  u8 irqno;
  void* priv;
};

// The bus device is passed as its `hw_device`; each driver finds its own
// bus record from it.
using legacy_probe_fn = int (*)(wrapped_nic* nic, hw_device* bus_dev);
using legacy_disable_fn = void (*)(wrapped_nic* nic, hw_device* bus_dev);
using legacy_store_fn = void (*)(hw_device* bus_dev, network_device* netdev);
using legacy_fetch_fn = network_device* (*)(hw_device* bus_dev);

// The one record, and whether an old driver holds it.
extern constinit wrapped_nic legacy_wrapped_nic;
extern constinit u32 legacy_wrap_in_use;

// Attaches one adapter: 0, or a busy class error while another is held
// (nothing touched), "Not enough space", "No such device" when the old
// probe finds nothing, or the registration's error.
[[nodiscard]] int legacy_wrap_attach(hw_device* bus_dev, legacy_store_fn store, hw_device* hwdev,
                                     legacy_probe_fn probe, legacy_disable_fn disable);
void legacy_wrap_detach(hw_device* bus_dev, legacy_fetch_fn fetch, legacy_disable_fn disable);

// The store and fetch of every PCI glue: the device is the PCI function's
// private pointer.
void legacy_pci_store(hw_device* bus_dev, network_device* netdev);
network_device* legacy_pci_fetch(hw_device* bus_dev);

// 0 while no old driver is attached, else the busy class error that
// attach would return: for probe glues that must not touch an adapter
// the wrapper would refuse anyway.
[[nodiscard]] int legacy_wrap_check_free();

// Polls `ready` until it holds or `timeout_us` has passed on the platform
// clock; true when it held. A clock that cannot be read, or one that
// stands, is outrun by the pauses summed up to twice the time, so no wait
// on an adapter outlasts its bound.
template <typename F>
[[nodiscard]] bool legacy_wait_us(u64 timeout_us, F ready) {
  u64 rate = efi_tick_rate();
  if (rate == 0) rate = 1;
  u64 limit = timeout_us * rate / 1'000'000;
  u64 step_us = timeout_us >= 100'000 ? 1000 : timeout_us >= 1000 ? 10 : 1;
  u64 start = efi_ticks();
  for (u64 spent = 0;; spent += step_us) {
    if (ready()) return true;
    u64 now = efi_ticks();
    if (start != ~u64{0} && now != ~u64{0} && now - start > limit) break;
    if (spent >= 2 * timeout_us) break;
    efi_delay_us(step_us);
  }
  return ready();
}

// Stores a received frame in the packet buffer as an old poll reads it
// from its adapter: bytes past the buffer's room are counted, not stored,
// so no length an adapter reports makes a driver write past the buffer;
// the wrapper drops a frame longer than the room as a receive error.
struct legacy_packet_writer {
  wrapped_nic* nic;
  u32 length = 0;

  void put8(u8 value) {
    if (length < legacy_packet_size) nic->packet[length] = value;
    length++;
  }
  void put16(u16 value) {
    put8(static_cast<u8>(value));
    put8(static_cast<u8>(value >> 8));
  }
  bool full() const { return length >= legacy_packet_size; }
  void finish() const { nic->packet_len = length; }
};

int legacy_wrap_connect_stub(wrapped_nic* nic);
void legacy_wrap_irq_stub(wrapped_nic* nic, int action);

// The operations of every wrapped device.
extern const ndev_ops legacy_wrap_netdev_ops;

}  // namespace vesk
