// The virtio network adapter behind the legacy PCI interface (I/O BAR):
// one receive and one transmit queue, no offloads, every frame behind a
// zero-filled 10-byte network header.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

// Receive buffers kept posted, and the room of each: the largest Ethernet
// frame plus slack. A full TCP window (64 KiB, 45 segments) fits with room
// to spare, so the ring does not run dry between two polls; a ring of
// fewer descriptors holds what it can.
constexpr u32 virtnet_rx_buffers = 64;
constexpr size_t virtnet_rx_buffer_size = 1522;
constexpr size_t virtnet_header_size = 10;
constexpr u32 virtnet_rx_queue = 0;
constexpr u32 virtnet_tx_queue = 1;

// The device has a MAC address in its configuration space.
constexpr u32 virtnet_feature_mac = 1u << 5;

// Device status values written.
enum : u8 {
  virtio_status_reset = 0,
  virtio_status_driver_ready = 6,  // driver loaded and ready
};

// The network device's private area.
struct virtnet_nic {
  port_region io;
  // Receive first, transmit second; none while closed.
  vring_queue* queues;
  // The buffers posted on the receive queue.
  iochunk_queue rx_posted;
  u32 rx_count;
  // While the adapter's interrupt is unmasked, every poll acknowledges it;
  // masked (as it is from the open on), the status register is left alone.
  bool irq_enabled;
  u8 header[virtnet_header_size];
};

[[nodiscard]] int virtnet_probe(pci_function* func);
void virtnet_remove(pci_function* func);

// The adapters the driver takes: the legacy virtio network adapter,
// 1af4:1000.
extern constinit const pci_id_entry virtnet_ids[1];

}  // namespace vesk
