/*
 * Runs split rings shared with a virtio device. Attaching lays the rings out and links the
 * descriptors into a free list; adding a chain takes descriptors from its head, and taking a used
 * chain puts them back. Added chains stay invisible to the device until they are published with
 * the matching count. Memory barriers order the ring writes against the index updates on both
 * paths, and the tokens, indexed by head descriptor, tie a returned chain to its owner.
 */
#include "drivers/bus/virtio_ring.h"

#include "core.h"


namespace vesk {
namespace {

// The path that the precondition messages name.
constexpr char ring_source[] = "drivers/bus/virtio-ring";

constexpr int ring_full = error_code(errnum::enobufs, errfile_virtio_ring, 1);
constexpr int no_segments = error_code(errnum::einval, errfile_virtio_ring, 2);

u8* desc_at(vring_queue* q, u32 i) { return q->desc + size_t{i} * vring_layout::desc_size; }

void bug(int line, const char* operation) {
  printf("BUG: failure at %s:%d/%s()!\n", ring_source, line, operation);
}

}  // namespace

int virtio_pci_queue_attach(port_region io, u32 index, vring_queue* queue) {
  io.write16(virtio_reg::queue_select, static_cast<u16>(index));
  u32 size = io.read16(virtio_reg::queue_size);
  if (size == 0) {
    printf("ERROR: queue size is 0\n");
    return -1;
  }
  // The storage and the token array hold 256 entries at most.
  if (size > vring_max_size) {
    printf("ERROR: queue size %d > %d\n", static_cast<int>(size), static_cast<int>(vring_max_size));
    return -1;
  }
  // A non-zero page number means that the device already uses a ring for this queue.
  if (io.read32(virtio_reg::queue_pfn) != 0) {
    printf("ERROR: queue already active\n");
    return -1;
  }

  queue->index = index;
  queue->size = size;
  uptr start = reinterpret_cast<uptr>(queue->storage);
  // Storage at 0x1010 puts the table at 0x2000, 4080 bytes in. From there a 256-entry queue has
  // its available ring at 4096, ending at 4612, and its used ring at the next page boundary, 8192.
  uptr aligned = (start + vring_layout::align - 1) & ~uptr{vring_layout::align - 1};
  queue->desc = queue->storage + (aligned - start);
  queue->avail = queue->desc + size_t{vring_layout::desc_size} * size;
  uptr avail_end = reinterpret_cast<uptr>(queue->avail) + vring_layout::ring_entries + 2 * size;
  uptr used = (avail_end + vring_layout::align - 1) & ~uptr{vring_layout::align - 1};
  queue->used = queue->storage + (used - start);

  for (u32 i = 0; i + 1 < size; i++) store_le16(desc_at(queue, i) + vring_layout::desc_next, static_cast<u16>(i + 1));
  store_le16(desc_at(queue, size - 1) + vring_layout::desc_next, 0);
  queue->free_head = 0;
  queue->free_count = static_cast<u16>(size);
  // The ring flags and indexes are not written here, so the storage must arrive zeroed for this to
  // match the used index.
  queue->last_used = 0;

  // The table must be in memory before the page number below makes the queue live.
  wmb();
  io.write32(virtio_reg::queue_pfn, static_cast<u32>(reinterpret_cast<uptr>(queue->desc) >> 12));
  return static_cast<int>(size);
}

int vring_add_buf(vring_queue* queue, const vring_segment* segments, u32 out_count, u32 in_count,
                  void* token, u32 already_added) {
  u32 count = out_count + in_count;
  if (count == 0) {
    bug(__LINE__, "vring_add_buf");
    return no_segments;
  }
  // Every descriptor of the chain comes off the free list; a chain longer
  // than the list would run into descriptors the device still holds.
  if (count > queue->free_count) return ring_full;

  u32 head = queue->free_head;
  u32 i = head;
  u32 last = head;
  // The chain reuses the links of the free list. With free_head 3 and two segments on a fresh
  // ring, descriptors 3 and 4 are filled, 3 still points to 4, and 5 becomes the new head.
  for (u32 n = 0; n < count; n++) {
    u8* d = desc_at(queue, i);
    u16 flags = vring_desc_flag::next;
    if (n >= out_count) flags |= vring_desc_flag::write;
    store_le64(d + vring_layout::desc_addr, segments[n].address);
    store_le32(d + vring_layout::desc_len, segments[n].length);
    store_le16(d + vring_layout::desc_flags, flags);
    last = i;
    // The table lies in memory shared with the device, so the modulo keeps the index inside it.
    i = load_le16(d + vring_layout::desc_next) % queue->size;
  }
  u8* tail = desc_at(queue, last);
  // The loop marks each descriptor as continued; the last must not be, or the device would run on
  // into the free list.
  store_le16(tail + vring_layout::desc_flags,
             static_cast<u16>(load_le16(tail + vring_layout::desc_flags) & ~vring_desc_flag::next));
  queue->tokens[head] = token;
  queue->free_head = static_cast<u16>(i);
  queue->free_count = static_cast<u16>(queue->free_count - count);

  u16 avail_index = load_le16(queue->avail + vring_layout::ring_index);
  // Several chains can wait for one publish: index 254 with 3 already added in a ring of 256 gives
  // slot 1.
  u32 slot = (avail_index + already_added) % queue->size;
  store_le16(queue->avail + vring_layout::ring_entries + 2 * slot, static_cast<u16>(head));
  wmb();
  return 0;
}

void vring_publish(port_region io, vring_queue* queue, u16 count) {
  // The device must not see the new index before the entries and descriptors it covers.
  wmb();
  u16 avail_index = load_le16(queue->avail + vring_layout::ring_index);
  store_le16(queue->avail + vring_layout::ring_index, static_cast<u16>(avail_index + count));
  // The index store must come before the flag load. Otherwise a stale no-notify flag could
  // suppress the notification while the device misses the new chains.
  mb();
  if (load_le16(queue->used + vring_layout::ring_flags) & vring_used_no_notify) return;
  bench_count(bench_counter::ring_notifies);
  io.write16(virtio_reg::queue_notify, static_cast<u16>(queue->index));
}

bool vring_more_used(const vring_queue* queue) {
  u16 used_index = load_le16(queue->used + vring_layout::ring_index);
  rmb();
  // Compared for inequality, not order, because both 16-bit counters wrap.
  return used_index != queue->last_used;
}

void* vring_get_buf(vring_queue* queue, u32* length) {
  if (!vring_more_used(queue)) {
    bug(__LINE__, "vring_get_buf");
    return nullptr;
  }
  const u8* elem = queue->used + vring_layout::ring_entries +
                   size_t{queue->last_used % queue->size} * vring_layout::used_elem_size;
  rmb();
  u32 id = load_le32(elem + vring_layout::used_elem_id);
  u32 written = load_le32(elem + vring_layout::used_elem_len);
  // Advanced before the check, so that a bad element is passed over rather than met again on the
  // next call.
  queue->last_used++;
  // A device that names a descriptor outside the ring would make us free
  // and hand back something it never had.
  if (id >= queue->size) {
    printf("ERROR: used element names descriptor %d of %d\n", static_cast<int>(id),
           static_cast<int>(queue->size));
    return nullptr;
  }
  if (length) *length = written;
  void* token = queue->tokens[id];
  queue->tokens[id] = nullptr;
  vring_chain_free(queue, id);
  return token;
}

void vring_chain_free(vring_queue* queue, u32 head) {
  u32 last = head;
  u32 length = 1;
  // Bounded by the ring size: a chain never holds more descriptors.
  while (length < queue->size &&
         (load_le16(desc_at(queue, last) + vring_layout::desc_flags) & vring_desc_flag::next)) {
    last = load_le16(desc_at(queue, last) + vring_layout::desc_next) % queue->size;
    length++;
  }
  // The whole chain goes to the front of the list. Freeing 3 -> 4 with free_head 5 links 4 to 5
  // and makes 3 the head.
  store_le16(desc_at(queue, last) + vring_layout::desc_next, queue->free_head);
  wmb();
  queue->free_head = static_cast<u16>(head);
  u32 free_count = queue->free_count + length;
  // Capped at the ring size, since the chain length is read from shared memory.
  queue->free_count = static_cast<u16>(free_count > queue->size ? queue->size : free_count);
}

}  // namespace vesk
