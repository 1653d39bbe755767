#include "drivers/bus/device.h"

#include "core.h"

namespace vesk {

constinit list_node hw_device_list = list_self(hw_device_list);

void hwdev_link_child(hw_device* dev, hw_device* parent) {
  dev->parent = parent;
  list_init(&dev->children);
  list_insert_front(&dev->siblings, &parent->children);
}

void hwdev_unlink(hw_device* dev) { list_unlink(&dev->siblings); }

void hwdev_probe_roots() {
  for (bus_root* root : bus_root_table) {
    list_insert_front(&root->dev.siblings, &hw_device_list);
    list_init(&root->dev.children);
    if (root->ops->probe(root) != 0) list_unlink(&root->dev.siblings);
  }
}

void hwdev_remove_roots(u32 flags) {
  // An operating system is taking the machine over: the memory map is
  // final and the firmware forbids its memory services, so devices are
  // only silenced and every record stays where it is.
  if (flags & stop_flag_booting) {
    list_for_each(node, &hw_device_list) {
      bus_root* root = list_entry(node, bus_root, dev.siblings);
      if (root->ops->quiesce) root->ops->quiesce(root);
    }
    return;
  }
  while (!list_empty(&hw_device_list)) {
    bus_root* root = list_entry(hw_device_list.next, bus_root, dev.siblings);
    root->ops->remove(root);
    list_unlink(&root->dev.siblings);
  }
}

}  // namespace vesk
