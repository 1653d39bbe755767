// The records that the 3c940-family driver and its MAC and PHY part share.
#pragma once

#include "drivers/net/ge940.h"

namespace vesk::ge940 {

struct adapter {
  mmio_region regs;
  pci_function* func;
  u32 irq_mask;
  network_device* ports[2];
  u8 chip_id;
  u8 chip_revision;
  u8 copper;
  u8 port_count;
  u8 phy_type;
  u32 ram_size;
  u32 ram_offset;
  u16 phy_address;
};

struct element {
  element* next;
  u8* descriptor;
  iochunk* buffer;
};

struct ring {
  element* reap;
  element* fill;
  element* elements;
};

struct port {
  adapter* nic;
  network_device* dev;
  u32 number;
  ring tx;
  ring rx;
  u32 flow_setting;
  u32 flow_status;
  u8 autoneg;
  u8 duplex;
  u16 speed;
  u32 advertised;
  u8* dma;
  u32 dma_bus;
  u32 fibre_poll;
};

constexpr u8 chip_mac1 = 0x0a;
constexpr u8 chip_b0 = 0xb0;
constexpr u8 chip_b1 = 0xb1;
constexpr u8 chip_b2 = 0xb2;

// Control-block registers both parts use.
constexpr u32 reg_gpio = 0x015c;
constexpr u32 reg_probe = 0x0120;
constexpr u32 reg_probe_byte = 0x0123;
constexpr u32 reg_mac_arbiter = 0x01b8;
constexpr u32 reg_mac_arbiter_timeouts = 0x01b0;
constexpr u32 reg_mac_arbiter_recovery = 0x01c0;
constexpr u32 reg_packet_arbiter = 0x01f0;
constexpr u32 port_stride = 0x80;
constexpr u32 reg_link_led = 0x0c3c;

constexpr int err_nomem = error_code(errnum::enomem, errfile_ge940);
constexpr int err_notsup = error_code(errnum::eopnotsupp, errfile_ge940);
constexpr int err_inval = error_code(errnum::einval, errfile_ge940);
constexpr int err_io = error_code(errnum::eio, errfile_ge940);
constexpr int err_busy = error_code(errnum::ebusy, errfile_ge940);
constexpr int err_timeout = error_code(errnum::etimedout, errfile_ge940);

inline port* port_of(network_device* dev) { return static_cast<port*>(dev->priv); }
inline port* port_at(adapter* nic, u32 n) { return nic->ports[n] ? port_of(nic->ports[n]) : nullptr; }

// The MAC and PHY part (ge940_mac.cpp).
void mac1_reset(adapter* nic, u32 n);
void mac2_reset(adapter* nic, u32 n);
void mac_start(port* p);
void mac_leds_on(port* p);
void mac_stop(port* p);
void mac_leds_off(port* p);
void phy_event(adapter* nic, u32 n);
void fibre_link_poll(port* p);

}  // namespace vesk::ge940
