// The ISA bus: no discovery, only the fixed addresses each driver lists.
// The "ISA" root offers every driver each of its probe addresses in turn
// and keeps the devices whose probe succeeded.
#pragma once

#include "core.h"
#include "drivers/bus/device.h"

namespace vesk {

struct isa_card;

struct isa_driver_desc {
  const char* name;
  // Tried in this order.
  table<u16> addresses;
  // Copied into every device's description.
  u16 vendor_id;
  u16 product_id;
  // 0 when the driver found and attached its adapter at the card's address.
  int (*probe)(isa_card* card);
  void (*remove)(isa_card* card);
};

struct isa_card {
  // Name "ISA%04x" after the address.
  hw_device dev;
  u16 ioaddr;
  const isa_driver_desc* driver;
  void* priv;
};

// The drivers, in probe order (tables/isa_drivers.cpp).
extern constinit table<isa_driver_desc> isa_driver_table;

[[nodiscard]] int isa_root_probe(bus_root* root);
void isa_root_remove(bus_root* root);

inline isa_card* isa_card_from_dev(hw_device* dev) {
  return owner_at<isa_card>(dev, offsetof(isa_card, dev));
}

}  // namespace vesk
