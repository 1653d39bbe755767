// The EISA bus: slots 1 to 15, each identified through the ports at its
// slot base + 0xc80.
#pragma once

#include "core.h"
#include "drivers/bus/device.h"

namespace vesk {

struct eisa_card;

struct eisa_id_entry {
  const char* name;
  u16 manufacturer_id;
  // Compared under eisa_product_mask: bits 8 to 11 are the revision.
  u16 product_id;
};

constexpr u16 eisa_product_mask = 0xf0ff;
constexpr u32 eisa_first_slot = 1;
constexpr u32 eisa_last_slot = 15;

namespace eisa_reg {  // offsets from the slot's I/O base
constexpr u16 manufacturer_id = 0xc80;
constexpr u16 product_id = 0xc82;
constexpr u16 control = 0xc84;
}  // namespace eisa_reg
namespace eisa_control {  // values of eisa_reg::control
constexpr u8 disable = 0x00;
constexpr u8 enable = 0x01;
constexpr u8 reset = 0x04;
}  // namespace eisa_control

struct eisa_driver_desc {
  table<eisa_id_entry> ids;
  // 0 when the driver attached the card.
  int (*probe)(eisa_card* card, const eisa_id_entry* id);
  void (*remove)(eisa_card* card);
};

struct eisa_card {
  // Name "EISA%02x" after the slot.
  hw_device dev;
  u32 slot;
  // slot << 12
  u16 ioaddr;
  u16 manufacturer_id;
  u16 product_id;
  const eisa_driver_desc* driver;
  void* priv;
};

// The drivers, in match order (tables/eisa_drivers.cpp).
extern constinit table<eisa_driver_desc> eisa_driver_table;

[[nodiscard]] int eisa_root_probe(bus_root* root);
void eisa_root_remove(bus_root* root);

// Enables (non-zero) or disables (0) the card's slot.
void eisa_slot_enable(eisa_card* card, int enable);

inline eisa_card* eisa_card_from_dev(hw_device* dev) {
  return owner_at<eisa_card>(dev, offsetof(eisa_card, dev));
}

}  // namespace vesk
