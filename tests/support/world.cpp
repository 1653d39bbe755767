/*
 * Empties global lists that outlive a test's heap, and filters console text.
 */
#include "support/world.h"

#include "core/list.h"
#include "net/netdevice.h"
#include "settings/tree.h"

namespace vesk::test {

void settings_reset() {
  // The safe walk fetches the next node before the current block is unregistered.
  list_for_each_safe(node, next, &cfg_root.block.children)
      cfg_unregister_block(list_entry(node, settings_block, siblings));
  cfg_clear_block(&cfg_root.block);
}

bool forget_network_devices() {
  // Read before the lists are emptied.
  bool none = list_empty(&ndev_devices) && list_empty(&ndev_open_devices);
  list_init(&ndev_devices);
  list_init(&ndev_open_devices);
  return none;
}

std::string without_cr(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out.push_back(c);
  return out;
}

}  // namespace vesk::test
