// Virtio queues behind the legacy PCI interface: one split ring per queue
// (descriptor table, available ring, used ring) laid out in the queue
// record's own storage, and the four operations a driver needs: add a
// chain, publish it, take a used one, return a chain to the free list.
//
// The device reads and writes the rings concurrently; the ring fields are
// little-endian and reached through named offsets, never through structs.
#pragma once

#include "core.h"
#include "drivers/bus/regs.h"

namespace vesk {

// Legacy virtio PCI registers, offsets in the I/O BAR.
namespace virtio_reg {
constexpr u32 device_features = 0x00;  // 32 bits
constexpr u32 driver_features = 0x04;  // 32 bits
constexpr u32 queue_pfn = 0x08;        // 32 bits, 0 = queue inactive
constexpr u32 queue_size = 0x0c;       // 16 bits, read-only
constexpr u32 queue_select = 0x0e;     // 16 bits
constexpr u32 queue_notify = 0x10;     // 16 bits
constexpr u32 device_status = 0x12;    // 8 bits
constexpr u32 isr_status = 0x13;       // 8 bits, reading acknowledges
constexpr u32 device_config = 0x14;    // device-specific configuration
}  // namespace virtio_reg

// Split-ring layout (legacy interface).
namespace vring_layout {
constexpr u32 align = 4096;
constexpr u32 desc_size = 16;
constexpr u32 desc_addr = 0;    // u64
constexpr u32 desc_len = 8;     // u32
constexpr u32 desc_flags = 12;  // u16
constexpr u32 desc_next = 14;   // u16
constexpr u32 ring_flags = 0;   // u16, in both rings
constexpr u32 ring_index = 2;   // u16, in both rings
constexpr u32 ring_entries = 4;
constexpr u32 used_elem_size = 8;
constexpr u32 used_elem_id = 0;   // u32
constexpr u32 used_elem_len = 4;  // u32
}  // namespace vring_layout

namespace vring_desc_flag {
constexpr u16 next = 1;   // the chain continues at `next`
constexpr u16 write = 2;  // the device writes into the buffer
}  // namespace vring_desc_flag

constexpr u16 vring_avail_no_interrupt = 1;
constexpr u16 vring_used_no_notify = 1;

constexpr u32 vring_max_size = 256;

// Bytes that the rings of a queue of `n` entries span from the descriptor
// table's start.
constexpr size_t vring_bytes(u32 n) {
  size_t avail_end = size_t{vring_layout::desc_size} * n + vring_layout::ring_entries + 2 * n;
  size_t used = (avail_end + vring_layout::align - 1) & ~size_t{vring_layout::align - 1};
  return used + vring_layout::ring_entries + size_t{vring_layout::used_elem_size} * n;
}
// Room for a 256-entry queue at any alignment of the storage.
constexpr size_t vring_storage_size = 14344;
static_assert(vring_bytes(vring_max_size) + vring_layout::align - 1 <= vring_storage_size,
              "a 256-entry ring must fit at any 4096-byte alignment of the storage");

struct vring_queue {
  u8 storage[vring_storage_size];
  u32 size;
  u8* desc;
  u8* avail;
  u8* used;
  u16 free_head;
  // Descriptors on the free list; a chain that does not fit is refused.
  u16 free_count;
  u16 last_used;
  void* tokens[vring_max_size];
  u32 index;
};

// One buffer of a chain: those the device reads come first, then those it
// writes.
struct vring_segment {
  u64 address;
  u32 length;
};

// Selects the queue on the device, lays out its rings and hands them over.
// The queue size, or -1 (after a message) when the device's queue cannot
// be used; the queue is then left unconfigured on the device.
[[nodiscard]] int virtio_pci_queue_attach(port_region io, u32 index, vring_queue* queue);

// Places one chain and writes its head into the available ring at
// (available index + already_added) modulo size, unpublished. An ENOBUFS
// class error, with the ring untouched, when the free descriptors do not
// hold the chain; EINVAL for a chain without segments.
[[nodiscard]] int vring_add_buf(vring_queue* queue, const vring_segment* segments, u32 out_count,
                                u32 in_count, void* token, u32 already_added);

// Makes `count` added chains visible and notifies the device unless it
// asked not to be.
void vring_publish(port_region io, vring_queue* queue, u16 count);

// True while the device has returned chains not yet taken.
bool vring_more_used(const vring_queue* queue);

// Takes the next used chain: stores the length the device wrote (when
// asked), frees the chain and returns its token. None, with the ring
// unchanged, when nothing is pending; none, with the element skipped, when
// the device names a descriptor outside the ring.
[[nodiscard]] void* vring_get_buf(vring_queue* queue, u32* length);

// Returns the chain that starts at `head` to the free list.
void vring_chain_free(vring_queue* queue, u32 head);

// Free descriptors.
inline u32 vring_free_count(const vring_queue* queue) { return queue->free_count; }

}  // namespace vesk
