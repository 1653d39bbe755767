// The ISA Plug and Play bus: cards found by serial isolation, given card
// select numbers, and one device per logical device, identified from the
// card's resource data.
#pragma once

#include "core.h"
#include "drivers/bus/device.h"

namespace vesk {

struct isapnp_card;

struct isapnp_id_entry {
  const char* name;
  u16 vendor_id;
  // Compared under isapnp_product_mask.
  u16 product_id;
};

constexpr u16 isapnp_product_mask = 0xf0ff;

namespace isapnp_port {
constexpr u16 address = 0x279;
constexpr u16 write_data = 0xa79;
// Candidates for the read-data port: from first in steps of step up to
// last, leaving out the range skip_low to skip_high.
constexpr u16 read_first = 0x213;
constexpr u16 read_step = 0x10;
constexpr u16 read_last = 0x3ff;
constexpr u16 read_skip_low = 0x280;
constexpr u16 read_skip_high = 0x380;
}  // namespace isapnp_port

namespace isapnp_reg {
constexpr u8 set_read_port = 0x00;
constexpr u8 serial_isolation = 0x01;
constexpr u8 config_control = 0x02;
constexpr u8 wake = 0x03;
constexpr u8 resource_data = 0x04;
constexpr u8 status = 0x05;
constexpr u8 card_select = 0x06;
constexpr u8 logical_device = 0x07;
constexpr u8 activate = 0x30;
constexpr u8 io_base_high = 0x60;
constexpr u8 io_base_low = 0x61;
constexpr u8 irq_level = 0x70;
}  // namespace isapnp_reg
namespace isapnp_config {  // values of isapnp_reg::config_control
constexpr u8 wait_for_key = 0x02;
constexpr u8 reset_csn = 0x04;
}  // namespace isapnp_config
constexpr u8 isapnp_status_ready = 0x01;

// Resource data items.
constexpr u8 isapnp_item_logical_device_id = 0x02;
constexpr u8 isapnp_item_end = 0x0f;

struct isapnp_driver_desc {
  table<isapnp_id_entry> ids;
  // 0 when the driver attached the card.
  int (*probe)(isapnp_card* card, const isapnp_id_entry* id);
  void (*remove)(isapnp_card* card);
};

struct isapnp_card {
  // Name "ISAPnP%02x:%02x" after the card select and logical device numbers.
  hw_device dev;
  // Logical device identifier bytes 0-1 and 2-3, little-endian.
  u16 vendor_id;
  u16 product_id;
  u16 ioaddr;
  u8 irqno;
  u8 csn;
  u8 logdev;
  const isapnp_driver_desc* driver;
  void* priv;
};

// The drivers, in match order (tables/isapnp_drivers.cpp).
extern constinit table<isapnp_driver_desc> isapnp_driver_table;

// The read-data port: 0 until the first isolation, which picks it for the
// life of the system.
extern constinit u16 isapnp_read_port;

[[nodiscard]] int isapnp_root_probe(bus_root* root);
void isapnp_root_remove(bus_root* root);

// Activates (1) or deactivates (0) the card's logical device.
void isapnp_card_activate(isapnp_card* card, int activation);

void isapnp_io_delay();
void isapnp_initiation_key();
void isapnp_return_to_wait();
// The next byte of resource data; 0xff when it does not become ready.
[[nodiscard]] u8 isapnp_resource_byte();

inline isapnp_card* isapnp_card_from_dev(hw_device* dev) {
  return owner_at<isapnp_card>(dev, offsetof(isapnp_card, dev));
}

}  // namespace vesk
