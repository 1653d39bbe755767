// The records that the sk9sxx-family driver and its PHY and MAC part share.
#pragma once

#include "drivers/net/sk9sxx.h"

namespace vesk::sk9sxx {

// Fibre takes precedence over gigabit: link_speed and the set-up of p_specific in phy_init test it
// first.
constexpr u64 feature_fibre = 1u << 1;
constexpr u64 feature_gigabit = 1u << 2;
constexpr u64 feature_newer_phy = 1u << 3;
constexpr u64 feature_ram = 1u << 4;
constexpr u64 feature_no_checksum_start = 1u << 5;
constexpr u64 feature_pcie = 1u << 7;

// One record per PCI function, shared by both ports; each port points back to it through nic.
struct adapter {
  mmio_region regs;
  pci_function* func;
  // An entry is null where no device exists, which port_at turns into a null port.
  network_device* ports[2];
  u64 features;
  u8 chip_id;
  u8 chip_revision;
  u8 media;
  u8 port_count;
  u8* status;
  u32 status_index;
  u32 status_bus;
};

struct rx_slot {
  iochunk* buffer;
  u32 address;
};

constexpr u32 tx_entries = 128;
constexpr u32 ring_entries = 128;
constexpr u32 rx_slots = 19;

// The private area of one network device, reached through port_of; number selects its MAC window
// and registers.
struct port {
  adapter* nic;
  network_device* dev;
  u32 number;
  iochunk** tx_buffers;
  u8* tx_ring;
  u16 tx_reap;
  u16 tx_put;
  rx_slot* slots;
  u8* rx_ring;
  u16 rx_slot_index;
  u16 rx_put;
  u16 rx_buffer_size;
  u32 rx_bus;
  u32 tx_bus;
  // Mode bits from 0x01 up: 10 half, 10 full, 100 half, 100 full, 1000 half, 1000 full. phy_init
  // translates them.
  u16 advertised;
  // In Mb/s, as link_speed returns it.
  u16 speed;
  u8 autoneg;
  // 1 for full duplex, 0 for half.
  u8 duplex;
  u32 flow_setting;
  // The negotiated result, 0 to 3, as phy_event works it out.
  u32 flow_status;
};

constexpr u8 chip_b3 = 0xb3;
constexpr u8 chip_b4 = 0xb4;
constexpr u8 chip_b5 = 0xb5;
constexpr u8 chip_b6 = 0xb6;
constexpr u8 chip_b7 = 0xb7;
constexpr u8 chip_b8 = 0xb8;
constexpr u8 chip_b9 = 0xb9;
constexpr u8 chip_ba = 0xba;

// Applies to the FIFO, LED and MAC control registers, so port 1's LED register is at 0x0cbc; the
// MAC windows and RAM control have strides of their own.
constexpr u32 port_stride = 0x80;
// Control registers both parts use (+ port_stride × port).
constexpr u32 reg_rx_fifo = 0x0c48;
constexpr u32 reg_tx_fifo = 0x0d48;
constexpr u32 reg_link_led = 0x0c3c;
constexpr u32 reg_mac_control = 0x0f00;
constexpr u32 reg_mac_irq_source = 0x0f08;
constexpr u32 reg_mac_irq_mask = 0x0f0c;
constexpr u32 reg_ram_control = 0x01a0;  // + 0x40 × port
// Queue bases indexed by port; a register offset is added, so q_control of port 1's receive queue
// is 0x080 + 0x0434 = 0x04b4.
constexpr u32 rx_queue[2] = {0x000, 0x080};
constexpr u32 tx_queue[2] = {0x280, 0x380};
constexpr u32 q_control = 0x0434;

constexpr int err_nomem = error_code(errnum::enomem, errfile_sk9sxx);
constexpr int err_notsup = error_code(errnum::eopnotsupp, errfile_sk9sxx);
constexpr int err_busy = error_code(errnum::ebusy, errfile_sk9sxx);
constexpr int err_io = error_code(errnum::eio, errfile_sk9sxx);
constexpr int err_inval = error_code(errnum::einval, errfile_sk9sxx);
constexpr int err_timeout = error_code(errnum::etimedout, errfile_sk9sxx);

inline port* port_of(network_device* dev) { return static_cast<port*>(dev->priv); }
// The range test comes before the array access, so a port number of 2 or more gives null, and
// callers must check for it.
inline port* port_at(adapter* nic, u32 n) { return n < 2 && nic->ports[n] ? port_of(nic->ports[n]) : nullptr; }

// The PHY and MAC part (sk9sxx_phy.cpp).
u16 phy_read(adapter* nic, u32 n, u32 r);
int phy_write(adapter* nic, u32 n, u32 r, u16 value);
void mac_reset(adapter* nic, u32 n);
void phy_init(adapter* nic, u32 n);
void phy_event(adapter* nic, u32 n);
void mac_event(adapter* nic, u32 n);
void hw_error(adapter* nic, u32 n, u32 bits);
void phy_shutdown(adapter* nic, u32 n);
u16 link_speed(u16 status, u64 features);

}  // namespace vesk::sk9sxx
