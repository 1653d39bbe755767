// The MCA bus: slots 0 to 7, each identified by its programmable option
// select (POS) registers.
#pragma once

#include "core.h"
#include "drivers/bus/device.h"

namespace vesk {

struct mca_card;

struct mca_id_entry {
  const char* name;
  // POS[1] << 8 | POS[0]
  u16 adapter_id;
};

constexpr u32 mca_slots = 8;
constexpr u32 mca_pos_count = 8;
// The vendor every MCA device is described with.
constexpr u32 mca_vendor = 0x6134;

namespace mca_port {
constexpr u16 io_delay = 0x80;
constexpr u16 motherboard_setup = 0x94;
constexpr u16 adapter_setup = 0x96;
constexpr u16 pos_first = 0x100;
}  // namespace mca_port
// Setup value that puts a slot's POS registers at mca_port::pos_first.
constexpr u8 mca_adapter_setup_enable = 0x08;

struct mca_driver_desc {
  table<mca_id_entry> ids;
  // 0 when the driver attached the card.
  int (*probe)(mca_card* card, const mca_id_entry* id);
  void (*remove)(mca_card* card);
};

struct mca_card {
  // Name "MCA%02x" after the slot.
  hw_device dev;
  u32 slot;
  u8 pos[mca_pos_count];
  const mca_driver_desc* driver;
  void* priv;
};

// The drivers, in match order (tables/mca_drivers.cpp).
extern constinit table<mca_driver_desc> mca_driver_table;

[[nodiscard]] int mca_root_probe(bus_root* root);
void mca_root_remove(bus_root* root);

inline u16 mca_adapter_id(const mca_card* card) {
  return static_cast<u16>(card->pos[1] << 8 | card->pos[0]);
}
inline mca_card* mca_card_from_dev(hw_device* dev) {
  return owner_at<mca_card>(dev, offsetof(mca_card, dev));
}

}  // namespace vesk
