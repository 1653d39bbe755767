#include "support/world.h"

#include "core/list.h"
#include "settings/tree.h"

namespace vesk::test {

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
