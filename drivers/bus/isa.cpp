/*
 * Tries each driver at each of its addresses and keeps a card for every probe that succeeds. One
 * allocation is reused until a probe accepts it; the root's child list then owns it, and removal
 * finds it there.
 */
#include "drivers/bus/isa.h"

namespace vesk {
namespace {

constexpr int no_memory = error_code(errnum::enomem, errfile_isa, 1);

}  // namespace

int isa_root_probe(bus_root* root) {
  isa_card* card = nullptr;
  for (const isa_driver_desc& driver : isa_driver_table) {
    for (u16 address : driver.addresses) {
      if (!card) card = static_cast<isa_card*>(malloc(sizeof(isa_card)));
      if (!card) {
        isa_root_remove(root);
        return no_memory;
      }
      memset(card, 0, sizeof(*card));
      card->ioaddr = address;
      (void)snprintf(card->dev.name, sizeof(card->dev.name), "ISA%04x", address);
      card->dev.desc.bus_type = hw_bus_type::isa;
      card->dev.desc.vendor = driver.vendor_id;
      card->dev.desc.device = driver.product_id;
      card->dev.driver_name = driver.name;
      card->driver = &driver;
      // Linked before the probe, so the driver sees a device with its parent; a failed probe
      // unlinks it again.
      hwdev_link_child(&card->dev, &root->dev);
      if (driver.probe(card) == 0) {
        card = nullptr;
        continue;
      }
      hwdev_unlink(&card->dev);
    }
  }
  free(card);
  return 0;
}

// Also cleans up after a failed allocation in isa_root_probe(). The driver's remove runs while the
// card is still linked and allocated.
void isa_root_remove(bus_root* root) {
  while (!list_empty(&root->dev.children)) {
    isa_card* card = isa_card_from_dev(hwdev_from_siblings(root->dev.children.next));
    card->driver->remove(card);
    hwdev_unlink(&card->dev);
    free(card);
  }
}

}  // namespace vesk
