#include "support/world.h"

#include "core/heap.h"
#include "core/list.h"
#include "settings/tree.h"

namespace vesk::test {

size_t heap_in_use() {
  size_t free_bytes = 0;
  const list_node* head = heap_free_list();
  for (const list_node* n = head->next; n != head; n = n->next)
    free_bytes += reinterpret_cast<const heap_free_region*>(
                      reinterpret_cast<const char*>(n) - offsetof(heap_free_region, links))
                      ->size;
  return heap_size - free_bytes;
}

void settings_reset() {
  list_for_each_safe(node, next, &cfg_root.block.children)
      cfg_unregister_block(list_entry(node, settings_block, siblings));
  cfg_clear_block(&cfg_root.block);
}

std::string without_cr(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out.push_back(c);
  return out;
}

}  // namespace vesk::test
