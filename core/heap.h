// The heap: one static 512 KiB area, first fit over an address-ordered
// free list with a 32-byte grain.
#pragma once

#include "core/list.h"
#include "core/table.h"
#include "core/types.h"

namespace vesk {

constexpr size_t heap_size = 0x80000;
constexpr size_t heap_grain = 32;

// Handed out for zero-byte requests; accepted by free and realloc as "no
// block"; never dereferenced.
inline void* const heap_empty_pointer = reinterpret_cast<void*>(~uptr{0});

// Frees memory held in a cache; returns how many objects it freed.
using heap_reclaimer = size_t (*)();

// Tried in order when an allocation finds no room (tables/reclaimers.cpp).
extern constinit table<heap_reclaimer> heap_reclaimers;

// A free region, kept in the free memory itself. Regions start on the
// grain and their sizes are multiples of it, so the record always fits.
struct heap_free_region {
  u64 size;
  list_node links;
};

// A steer for the heap's allocations, which the host tests install to
// make the n-th allocation fail or to hand out a block at an address they
// choose; the firmware has none. `alloc` answers a block of its own, or
// none to leave the request to the heap, with `*refuse` set to fail it
// outright; `free` takes back a block it handed out and says so.
struct heap_steer {
  void* (*alloc)(size_t size, size_t alignment, size_t offset, bool* refuse);
  bool (*free)(void* block, size_t size);
};
extern constinit const heap_steer* heap_steering;

// A block of at least `size` bytes whose address is `offset` bytes past a
// multiple of max(alignment, 32); `alignment` is a power of two. The
// caller remembers the size and gives the block back with heap_free_sized.
[[nodiscard]] void* heap_alloc_aligned(size_t size, size_t alignment, size_t offset);
void heap_free_sized(void* block, size_t size);

// The malloc family keeps the size in an 8-byte header before the block.
// Zero-byte requests give heap_empty_pointer.
[[nodiscard]] void* malloc(size_t size);
[[nodiscard]] void* realloc(void* old_block, size_t new_size);
void free(void* block);
[[nodiscard]] void* malloc_zeroed(size_t size);
// Heap copies of a text (of at most n bytes of it); none when memory is short.
[[nodiscard]] char* strdup(const char* text);
[[nodiscard]] char* strndup(const char* text, size_t n);

size_t heap_reclaim_once();
void heap_reclaim_all();
// Starts the free list afresh with the whole area as one region.
void heap_init();

// For tests and diagnostics: the free list (regions linked through
// `heap_free_region::links`, in address order) and the start of the area.
const list_node* heap_free_list();
const u8* heap_area_start();

}  // namespace vesk
