/*
 * Scans the eight MCA slots by switching each adapter into setup mode in turn and reading its POS
 * bytes. A slot that answers is linked under the root and offered to the matching drivers. Once
 * one takes it, the record belongs to the root's child list until mca_root_remove frees it;
 * otherwise the same allocation serves the next slot.
 */
#include "drivers/bus/mca.h"

#include "platform.h"

namespace vesk {
namespace {

constexpr int no_memory = error_code(errnum::enomem, errfile_mca, 1);

// Every POS access is followed by a write to the delay port.
void mca_out(u8 value, u16 port) {
  outb(value, port);
  outb(0, mca_port::io_delay);
}
u8 mca_in(u16 port) {
  u8 value = inb(port);
  outb(0, mca_port::io_delay);
  return value;
}

// A failed probe does not end the search: later id entries and drivers with the same adapter id
// still get their turn.
[[nodiscard]] bool mca_try_drivers(mca_card* card) {
  u16 adapter_id = mca_adapter_id(card);
  for (const mca_driver_desc& driver : mca_driver_table) {
    for (const mca_id_entry& id : driver.ids) {
      if (id.adapter_id != adapter_id) continue;
      card->dev.driver_name = id.name;
      card->driver = &driver;
      if (driver.probe(card, &id) == 0) return true;
    }
  }
  return false;
}

}  // namespace

int mca_root_probe(bus_root* root) {
  mca_card* card = nullptr;
  for (u32 slot = 0; slot < mca_slots; slot++) {
    if (!card) card = static_cast<mca_card*>(malloc(sizeof(mca_card)));
    if (!card) {
      mca_root_remove(root);
      return no_memory;
    }
    // The record may still hold the previous slot's data and driver pointer.
    memset(card, 0, sizeof(*card));
    card->slot = slot;
    mca_out(0xff, mca_port::motherboard_setup);
    mca_out(static_cast<u8>(slot | mca_adapter_setup_enable), mca_port::adapter_setup);
    bool present = false;
    for (u32 i = 0; i < mca_pos_count; i++) {
      card->pos[i] = mca_in(static_cast<u16>(mca_port::pos_first + i));
      if (card->pos[i] != 0xff) present = true;
    }
    // Setup mode ends before a driver's probe runs.
    mca_out(0, mca_port::adapter_setup);
    if (!present) continue;

    (void)snprintf(card->dev.name, sizeof(card->dev.name), "MCA%02x", slot);
    card->dev.desc.bus_type = hw_bus_type::mca;
    card->dev.desc.vendor = mca_vendor;
    card->dev.desc.device = mca_adapter_id(card);
    hwdev_link_child(&card->dev, &root->dev);
    if (mca_try_drivers(card)) {
      card = nullptr;
      continue;
    }
    hwdev_unlink(&card->dev);
  }
  free(card);
  return 0;
}

void mca_root_remove(bus_root* root) {
  while (!list_empty(&root->dev.children)) {
    mca_card* card = mca_card_from_dev(hwdev_from_siblings(root->dev.children.next));
    // The driver is set here, because a record stays linked only after a successful probe.
    card->driver->remove(card);
    hwdev_unlink(&card->dev);
    free(card);
  }
}

}  // namespace vesk
