// The VMware paravirtual adapter (vmxnet3, device interface revision 1,
// UPT version 1): two memory BARs, a command register, and one area in
// host memory that holds the driver-shared configuration, one transmit
// and one receive queue with their completion rings. Interrupts stay off;
// poll reads the completion rings.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

// Entries of every ring; the generation bit flips once per lap.
constexpr u32 vmx_ring_size = 32;
// A transmit is refused once this many are outstanding.
constexpr u32 vmx_tx_max_outstanding = vmx_ring_size - 1;
constexpr u32 vmx_rx_fill = 8;
// Receive buffers: 2 bytes of headroom that align the IP header, then
// room for the largest frame the device is told about (the MTU).
constexpr size_t vmx_rx_buffer_size = 1524;
constexpr size_t vmx_rx_headroom = 2;
constexpr u32 vmx_mtu = 1522;

namespace vmx_bar0 {  // offsets in BAR 0
constexpr u32 tx_producer = 0x600;
constexpr u32 rx_producer = 0x800;  // ring 0
}  // namespace vmx_bar0

namespace vmx_bar1 {  // offsets in BAR 1
constexpr u32 revision = 0x00;  // read: supported set; write: select
constexpr u32 upt_version = 0x08;
constexpr u32 shared_low = 0x10;
constexpr u32 shared_high = 0x18;
constexpr u32 command = 0x20;  // write a command, read its result
constexpr u32 mac_low = 0x28;
constexpr u32 mac_high = 0x30;
constexpr u32 event_cause = 0x40;  // write to acknowledge
}  // namespace vmx_bar1

enum class vmx_command : u32 {
  activate = 0xcafe0000,
  quiesce = 0xcafe0001,
  reset = 0xcafe0002,
  queue_status = 0xf00d0000,
  get_link = 0xf00d0002,  // result bit 0: link up
  get_mac_low = 0xf00d0003,
  get_mac_high = 0xf00d0004,
};

// The area in host memory, by offset from its start.
namespace vmx_dma {
constexpr size_t size = 3280;
constexpr size_t alignment = 512;
constexpr u32 tx_ring = 0x000;
constexpr u32 tx_comp_ring = 0x200;
constexpr u32 rx_ring = 0x400;
constexpr u32 rx_comp_ring = 0x600;
constexpr u32 entry_size = 16;
// Transmit queue descriptor (256 bytes) and its configuration.
constexpr u32 tx_queue = 0x800;
constexpr u32 txq_ring = 0x810;
constexpr u32 txq_data_ring = 0x818;
constexpr u32 txq_comp_ring = 0x820;
constexpr u32 txq_ring_size = 0x838;
constexpr u32 txq_comp_size = 0x840;
// Receive queue descriptor (256 bytes) and its configuration.
constexpr u32 rx_queue = 0x900;
constexpr u32 rxq_ring0 = 0x910;
constexpr u32 rxq_ring1 = 0x918;
constexpr u32 rxq_comp_ring = 0x920;
constexpr u32 rxq_ring0_size = 0x938;
constexpr u32 rxq_ring1_size = 0x93c;
constexpr u32 rxq_comp_size = 0x940;
// Driver-shared area.
constexpr u32 shared = 0xa00;
constexpr u32 magic = 0xa00;
constexpr u32 driver_version = 0xa08;
constexpr u32 device_revision = 0xa10;
constexpr u32 upt_version = 0xa14;
constexpr u32 queue_descs = 0xa28;
constexpr u32 queue_descs_length = 0xa34;
constexpr u32 mtu = 0xa38;
constexpr u32 tx_queue_count = 0xa3e;
constexpr u32 rx_queue_count = 0xa3f;
constexpr u32 interrupt_count = 0xa51;
constexpr u32 interrupt_control = 0xa6c;
constexpr u32 rx_mode = 0xa78;
constexpr u32 event_cause = 0xcb8;  // written by the device
}  // namespace vmx_dma
static_assert(vmx_dma::event_cause + 4 <= vmx_dma::size);
// The queue descriptors lie back to back, each with its configuration at
// offset 0x10.
static_assert(vmx_dma::rx_queue == vmx_dma::tx_queue + 256);
static_assert(vmx_dma::txq_ring == vmx_dma::tx_queue + 0x10 && vmx_dma::rxq_ring0 == vmx_dma::rx_queue + 0x10);

constexpr u32 vmx_magic = 0xbabefee1;
// "VesK" as a big-endian word: the driver's name for itself.
constexpr u32 vmx_driver_version = 0x5665736b;
// Unicast, broadcast and all multicast.
constexpr u32 vmx_rx_mode = 0x0d;
// All interrupts disabled.
constexpr u32 vmx_interrupts_disabled = 1;

// Descriptor and completion words.
constexpr u32 vmx_length_mask = 0x3fff;
constexpr u32 vmx_tx_generation = 1u << 14;       // third dword of a transmit descriptor
constexpr u32 vmx_tx_flags = 0x3000;              // end of packet | completion requested
constexpr u32 vmx_rx_generation = 1u << 31;       // third dword of a receive descriptor
constexpr u32 vmx_comp_generation = 1u << 31;     // fourth dword of a completion
constexpr u32 vmx_comp_index_mask = vmx_ring_size - 1;

// Event cause bits.
constexpr u32 vmx_event_rx_queue_error = 1u << 0;
constexpr u32 vmx_event_tx_queue_error = 1u << 1;
constexpr u32 vmx_event_link = 1u << 2;

// The network device's private area.
struct vmxnet3_nic {
  mmio_region bar0;
  mmio_region bar1;
  // The shared memory area; none while closed.
  u8* dma;
  // Free-running counters; the ring slot is the low 5 bits, the lap bit 5.
  u32 tx_prod;
  u32 tx_cons;
  u32 rx_prod;
  u32 rx_posted;
  u32 rx_cons;
  // Transmit buffers are borrowed from the device's transmit queue;
  // receive buffers are owned here until handed up or dropped.
  iochunk* tx_buf[vmx_ring_size];
  iochunk* rx_buf[vmx_ring_size];
};

[[nodiscard]] int vmxnet3_probe(pci_function* func);
void vmxnet3_remove(pci_function* func);

extern constinit const pci_id_entry vmxnet3_ids[1];

}  // namespace vesk
