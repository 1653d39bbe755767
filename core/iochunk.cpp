// I/O buffer allocation.
#include "core/iochunk.h"

#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/string.h"
#include "platform.h"

namespace vesk {

namespace {

enum : u8 { origin_heap = 0, origin_rx_heap = 1, origin_rx_pages = 2 };

constinit size_t rx_heap_held = 0;

// What page memory blocks start on at least.
constexpr size_t page_alignment = 4096;

size_t next_power_of_two(size_t value) {
  size_t power = 1;
  while (power < value) power <<= 1;
  return power;
}

// Where the record goes behind its storage: the next address it may
// occupy, as an odd data offset would otherwise misalign it.
u8* record_spot(u8* storage_end) {
  uptr at = reinterpret_cast<uptr>(storage_end);
  uptr aligned = (at + alignof(iochunk) - 1) & ~uptr{alignof(iochunk) - 1};
  return storage_end + (aligned - at);
}

// Bytes of one shared allocation from `storage` to the end of the record.
size_t shared_size(const u8* storage, const iochunk* chunk) {
  return static_cast<size_t>(reinterpret_cast<const u8*>(chunk + 1) - storage);
}

}  // namespace

iochunk* iochunk_alloc_aligned(size_t length, size_t alignment, size_t offset) {
  // Larger requests could never be served and would wrap the rounding.
  if (length > heap_size || alignment > heap_size) return nullptr;
  alignment = next_power_of_two(alignment);
  length = (length + 7) & ~size_t{7};

  u8* storage;
  iochunk* chunk;
  size_t record_pad = (alignof(iochunk) - offset % alignof(iochunk)) % alignof(iochunk);
  if (length + record_pad + sizeof(iochunk) <= alignment) {
    // The alignment slack holds the record: one allocation, storage first.
    size_t total = length + record_pad + sizeof(iochunk);
    storage = static_cast<u8*>(heap_alloc_aligned(total, alignment, offset));
    if (!storage) return nullptr;
    chunk = reinterpret_cast<iochunk*>(record_spot(storage + length));
  } else {
    storage = static_cast<u8*>(heap_alloc_aligned(length, alignment, offset));
    if (!storage) return nullptr;
    chunk = static_cast<iochunk*>(malloc(sizeof(iochunk)));
    if (!chunk) {
      heap_free_sized(storage, length);
      return nullptr;
    }
  }
  chunk->head = chunk->data = chunk->tail = storage;
  chunk->end = storage + length;
  chunk->origin = origin_heap;
  return chunk;
}

// The heap a receive buffer takes: its storage aligned to its length, so
// the span up to the next such buffer is this, whatever the record takes.
size_t heap_footprint(const iochunk* chunk) {
  return next_power_of_two(static_cast<size_t>(chunk->end - chunk->head));
}

iochunk* iochunk_alloc_rx(size_t length) {
  if (length < 64) length = 64;
  if (rx_heap_held + next_power_of_two(length) <= iochunk_rx_heap_limit) {
    if (iochunk* chunk = iochunk_alloc(length)) {
      chunk->origin = origin_rx_heap;
      rx_heap_held += heap_footprint(chunk);
      return chunk;
    }
  }
  // Page memory is page aligned, which covers the alignment iochunk_alloc
  // gives any frame-sized buffer; the record follows the storage.
  length = (length + 7) & ~size_t{7};
  if (length > page_alignment) return nullptr;
  u8* storage = static_cast<u8*>(efi_umem_realloc(nullptr, length + sizeof(iochunk)));
  if (!storage) return nullptr;
  auto* chunk = reinterpret_cast<iochunk*>(storage + length);
  chunk->head = chunk->data = chunk->tail = storage;
  chunk->end = storage + length;
  chunk->origin = origin_rx_pages;
  return chunk;
}

size_t iochunk_rx_heap_held() { return rx_heap_held; }

iochunk* iochunk_alloc(size_t length) {
  if (length < 64) length = 64;
  return iochunk_alloc_aligned(length, length, 0);
}

void iochunk_free(iochunk* chunk) {
  if (!chunk) return;
  if (chunk->origin == origin_rx_pages) {
    (void)efi_umem_realloc(chunk->head, 0);
    return;
  }
  if (chunk->origin == origin_rx_heap) rx_heap_held -= heap_footprint(chunk);
  size_t storage = static_cast<size_t>(chunk->end - chunk->head);
  // A record on the heap's own grain can never sit right behind storage
  // of a separate block, so this tells the two layouts apart.
  if (record_spot(chunk->end) == reinterpret_cast<u8*>(chunk)) {
    heap_free_sized(chunk->head, shared_size(chunk->head, chunk));
  } else {
    heap_free_sized(chunk->head, storage);
    free(chunk);
  }
}

int iochunk_pad(iochunk* chunk, size_t min_length) {
  // A buffer too small for the padding would be zeroed past its end, into
  // its own record or a neighbour's memory.
  if (static_cast<size_t>(chunk->end - chunk->head) < min_length)
    return error_code(errnum::enobufs, errfile_iobuf);
  size_t length = iochunk_len(chunk);
  memmove(chunk->head, chunk->data, length);
  chunk->data = chunk->head;
  chunk->tail = chunk->head + length;
  if (length < min_length) memset(iochunk_put(chunk, min_length - length), 0, min_length - length);
  return 0;
}

int iochunk_check_headroom(const iochunk* chunk, size_t length) {
  if (iochunk_headroom(chunk) < length) return error_code(errnum::enobufs, errfile_iobuf);
  return 0;
}

}  // namespace vesk
