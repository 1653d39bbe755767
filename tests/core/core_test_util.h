// Helpers shared by the core tests of data transfer, timers, URIs and the
// downloader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/heap.h"
#include "core/list.h"

namespace core_test {

// True when every heap block has been given back: the free list is one
// region covering the whole area again.
inline bool heap_all_free() {
  const vesk::list_node* head = vesk::heap_free_list();
  if (head->next == head || head->next->next != head) return false;
  auto* region = reinterpret_cast<const vesk::heap_free_region*>(
      reinterpret_cast<const uint8_t*>(head->next) - offsetof(vesk::heap_free_region, links));
  return reinterpret_cast<const uint8_t*>(region) == vesk::heap_area_start() &&
         region->size == vesk::heap_size;
}

inline std::string text_of(const void* data, size_t length) {
  return std::string(static_cast<const char*>(data), length);
}

}  // namespace core_test
