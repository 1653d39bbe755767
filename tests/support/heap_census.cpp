/*
 * Walks the heap's circular free list afresh for each question and derives the other figures from
 * that walk, with bytes in use being the heap size less the free bytes. A census keeps just that
 * one number, so it notices a changed total but not which block changed it.
 */
#include "support/heap_census.h"

#include <gtest/gtest.h>

#include "core/heap.h"
#include "core/list.h"

namespace vesk::test {

std::vector<heap_region> heap_free_regions() {
  std::vector<heap_region> regions;
  const list_node* head = heap_free_list();
  for (const list_node* node = head->next; node != head; node = node->next) {
    // The list threads through a member inside each region, so stepping back by that member's
    // offset gives the region's start.
    auto* region = reinterpret_cast<const heap_free_region*>(reinterpret_cast<const uint8_t*>(node) -
                                                             offsetof(heap_free_region, links));
    regions.push_back({reinterpret_cast<const uint8_t*>(region), static_cast<size_t>(region->size)});
  }
  return regions;
}

size_t heap_free_bytes() {
  size_t total = 0;
  for (const heap_region& region : heap_free_regions()) total += region.size;
  return total;
}

size_t heap_in_use() { return heap_size - heap_free_bytes(); }

bool heap_all_free() {
  // The size alone would not do: an unmerged neighbour makes a second region and fails this.
  std::vector<heap_region> regions = heap_free_regions();
  return regions.size() == 1 && regions[0].start == heap_area_start() && regions[0].size == heap_size;
}

heap_census::heap_census() : start_(heap_in_use()) {}

bool heap_census::back() const { return heap_in_use() == start_; }

void heap_census::restart() { start_ = heap_in_use(); }

heap_scope::~heap_scope() {
  EXPECT_EQ(heap_in_use(), census_.start()) << "the heap is not back where the scope began";
}

}  // namespace vesk::test
