// The heap: first fit over an address-ordered, always-merged free list
// of regions that live in the free memory itself.
//
// Every region starts on the 32-byte grain and has a size that is a
// multiple of it. A block handed out occupies the grain-aligned span
// around it; heap_free_sized recomputes the same span from the block's
// address and size, so no byte is lost to alignment offsets and regions
// never start off the grain.
#include "core/heap.h"

#include "core/string.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_HEAP_POISON 1
#endif
#endif

#ifdef VESK_HEAP_POISON
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
#endif

namespace vesk {

namespace {

alignas(4096) constinit u8 heap_area[heap_size] = {};
constinit list_node free_regions = list_self(free_regions);

// Bytes of the malloc family's size header.
constexpr size_t header_size = 8;

// Under the address sanitizer the free memory (apart from each region's
// record) and the unrequested tail of each block are poisoned, so that
// the host tests catch use after free and overruns inside the area.
void poison(uptr addr, size_t len) {
#ifdef VESK_HEAP_POISON
  __asan_poison_memory_region(reinterpret_cast<void*>(addr), len);
#endif
}
void unpoison(uptr addr, size_t len) {
#ifdef VESK_HEAP_POISON
  __asan_unpoison_memory_region(reinterpret_cast<void*>(addr), len);
#endif
}

constexpr uptr grain_down(uptr value) { return value & ~uptr{heap_grain - 1}; }
constexpr uptr grain_up(uptr value) { return grain_down(value + heap_grain - 1); }

uptr region_start(const heap_free_region* region) { return reinterpret_cast<uptr>(region); }
uptr region_end(const heap_free_region* region) { return region_start(region) + region->size; }
heap_free_region* region_of(list_node* node) { return list_entry(node, heap_free_region, links); }

// Makes a fresh region record at `start`; its memory may be poisoned.
heap_free_region* region_at(uptr start, size_t size) {
  unpoison(start, sizeof(heap_free_region));
  auto* region = reinterpret_cast<heap_free_region*>(start);
  region->size = size;
  return region;
}

void seal(const heap_free_region* region) {
  poison(region_start(region) + sizeof(heap_free_region), region->size - sizeof(heap_free_region));
}

// The span of the area that a block of `size` bytes at `block` occupies.
struct span {
  uptr start;
  uptr end;
};
span span_of(uptr block, size_t size) {
  // A zero-byte block still takes one grain, so that every block handed
  // out is distinct and gives back a real region.
  return span{grain_down(block), grain_up(block + (size ? size : 1))};
}

// One pass over the free list; none when no region fits.
void* alloc_first_fit(size_t size, uptr mask, size_t offset) {
  list_for_each(node, &free_regions) {
    heap_free_region* region = region_of(node);
    uptr start = region_start(region);
    // Distance from the region to the first address that lies `offset`
    // bytes past a multiple of the alignment.
    uptr gap = (offset - start) & mask;
    if (gap >= region->size) continue;
    uptr block = start + gap;
    span taken = span_of(block, size);
    uptr end = region_end(region);
    if (taken.end > end) continue;

    if (end - taken.end >= heap_grain) {
      heap_free_region* rest = region_at(taken.end, end - taken.end);
      list_link_between(&rest->links, &region->links, region->links.next);
    }
    region->size = taken.start - start;
    if (region->size < heap_grain) list_unlink(&region->links);

    poison(taken.start, taken.end - taken.start);
    unpoison(block, size);
    return reinterpret_cast<void*>(block);
  }
  return nullptr;
}

}  // namespace

constinit const heap_steer* heap_steering = nullptr;

void* heap_alloc_aligned(size_t size, size_t alignment, size_t offset) {
  if (heap_steering) {
    bool refuse = false;
    if (void* block = heap_steering->alloc(size, alignment, offset, &refuse)) return block;
    if (refuse) return nullptr;
  }
  // Nothing larger than the area can ever fit, and refusing it here keeps
  // the size arithmetic below from wrapping.
  if (size > heap_size) return nullptr;
  uptr mask = ((alignment ? alignment : 1) - 1) | (heap_grain - 1);
  for (;;) {
    if (void* block = alloc_first_fit(size, mask, offset)) return block;
    if (heap_reclaim_once() == 0) return nullptr;
  }
}

void heap_free_sized(void* block, size_t size) {
  if (!block) return;
  if (heap_steering && heap_steering->free(block, size)) return;
  span freed = span_of(reinterpret_cast<uptr>(block), size);

  heap_free_region* merged = nullptr;
  list_node* next = &free_regions;
  list_for_each_safe(node, tmp, &free_regions) {
    heap_free_region* region = region_of(node);
    if (region_start(region) >= freed.end) {
      next = node;
      break;
    }
    if (region_end(region) == freed.start) {
      // The region just before the block absorbs it.
      list_unlink(node);
      region->size += freed.end - freed.start;
      merged = region;
    }
  }
  if (!merged) merged = region_at(freed.start, freed.end - freed.start);
  list_insert_back(&merged->links, next);

  if (next != &free_regions && region_start(region_of(next)) == freed.end) {
    heap_free_region* after = region_of(next);
    list_unlink(next);
    merged->size += after->size;
  }
  seal(merged);
}

void* realloc(void* old_block, size_t new_size) {
  void* result = heap_empty_pointer;
  if (new_size) {
    // new_size + header must not wrap into a tiny request.
    if (new_size > heap_size - header_size) return nullptr;
    size_t total = new_size + header_size;
    auto* header = static_cast<u64*>(heap_alloc_aligned(total, 1, 0));
    if (!header) return nullptr;
    *header = total;
    result = header + 1;
  }
  if (old_block && old_block != heap_empty_pointer) {
    u64* old_header = static_cast<u64*>(old_block) - 1;
    u64 old_total = *old_header;
    if (result != heap_empty_pointer) {
      size_t old_usable = old_total - header_size;
      memcpy(result, old_block, new_size < old_usable ? new_size : old_usable);
    }
    heap_free_sized(old_header, old_total);
  }
  return result;
}

void* malloc(size_t size) { return realloc(nullptr, size); }

void free(void* block) { (void)realloc(block, 0); }

void* malloc_zeroed(size_t size) {
  void* block = malloc(size);
  if (block && size) memset(block, 0, size);
  return block;
}

size_t heap_reclaim_once() {
  for (heap_reclaimer reclaim : heap_reclaimers) {
    if (size_t freed = reclaim()) return freed;
  }
  return 0;
}

void heap_reclaim_all() {
  while (heap_reclaim_once() != 0) {
  }
}

void heap_init() {
  list_init(&free_regions);
  heap_free_sized(heap_area, heap_size);
}

const list_node* heap_free_list() { return &free_regions; }

const u8* heap_area_start() { return heap_area; }

}  // namespace vesk
