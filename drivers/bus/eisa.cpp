/*
 * Scans the slots once, reads each card's id from its I/O ports and offers it to the matching
 * drivers. A card record stays linked under the root only if a driver's probe accepts it;
 * otherwise it is unlinked and reused for the next slot. Removal takes children from the front, so
 * the newest goes first.
 */
#include "drivers/bus/eisa.h"

#include "drivers/bus/regs.h"
#include "platform.h"

namespace vesk {
namespace {

constexpr int no_memory = error_code(errnum::enomem, errfile_eisa, 1);

// Bit 7 of the manufacturer word is never set in a real compressed id:
// an empty slot floats high.
constexpr u16 empty_slot_bit = 0x0080;

[[nodiscard]] bool eisa_try_drivers(eisa_card* card) {
  for (const eisa_driver_desc& driver : eisa_driver_table) {
    for (const eisa_id_entry& id : driver.ids) {
      if (id.manufacturer_id != card->manufacturer_id) continue;
      // Only product bits inside the mask must agree.
      if (((id.product_id ^ card->product_id) & eisa_product_mask) != 0) continue;
      // Set before the probe so that it sees them; after a failed probe the search goes on.
      card->dev.driver_name = id.name;
      card->driver = &driver;
      if (driver.probe(card, &id) == 0) return true;
    }
  }
  return false;
}

}  // namespace

int eisa_root_probe(bus_root* root) {
  eisa_card* card = nullptr;
  for (u32 slot = eisa_first_slot; slot <= eisa_last_slot; slot++) {
    if (!card) card = static_cast<eisa_card*>(malloc(sizeof(eisa_card)));
    if (!card) {
      // Earlier slots may already be bound, so they are undone before failing.
      eisa_root_remove(root);
      return no_memory;
    }
    memset(card, 0, sizeof(*card));
    card->slot = slot;
    // Slot 3 gives 0x3000.
    card->ioaddr = static_cast<u16>(slot << 12);
    port_region io(card->ioaddr);
    // Drives the lines high first, so an empty slot reads back with bit 7 set.
    io.write8(eisa_reg::manufacturer_id, 0xff);
    card->manufacturer_id = io.read16(eisa_reg::manufacturer_id);
    card->product_id = io.read16(eisa_reg::product_id);
    if (card->manufacturer_id & empty_slot_bit) continue;

    (void)snprintf(card->dev.name, sizeof(card->dev.name), "EISA%02x", slot);
    card->dev.desc.bus_type = hw_bus_type::eisa;
    card->dev.desc.vendor = card->manufacturer_id;
    card->dev.desc.device = card->product_id;
    hwdev_link_child(&card->dev, &root->dev);
    if (eisa_try_drivers(card)) {
      card = nullptr;
      continue;
    }
    hwdev_unlink(&card->dev);
  }
  // Frees a record no driver took, or null.
  free(card);
  return 0;
}

void eisa_root_remove(bus_root* root) {
  while (!list_empty(&root->dev.children)) {
    eisa_card* card = eisa_card_from_dev(hwdev_from_siblings(root->dev.children.next));
    // The driver lets go before its record is freed.
    card->driver->remove(card);
    hwdev_unlink(&card->dev);
    free(card);
  }
}

void eisa_slot_enable(eisa_card* card, int enable) {
  port_region io(card->ioaddr);
  io.write8(eisa_reg::control, eisa_control::reset);
  delay_ms(1);
  io.write8(eisa_reg::control, enable ? eisa_control::enable : eisa_control::disable);
  delay_ms(1);
}

}  // namespace vesk
