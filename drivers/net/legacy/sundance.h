// Sundance ST201 / IC Plus IP100A and D-Link DFE-530TXS: the station
// address through the controller's EEPROM interface, an MII scan, speed
// and duplex from auto-negotiation (or 100 Mb/s full duplex when the
// controller is strapped so), four receive and one transmit descriptor;
// behind the legacy NIC wrapper.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

namespace sundance_reg {  // from the first I/O BAR
constexpr u32 tx_list = 0x04;       // 32-bit
constexpr u32 rx_list = 0x10;       // 32-bit
constexpr u32 tx_threshold = 0x16;  // 8-bit
constexpr u32 rx_early = 0x18;      // 16-bit
constexpr u32 rx_dma_poll = 0x1c;   // 8-bit
constexpr u32 asic = 0x30;          // 32-bit
constexpr u32 asic_reset = 0x32;    // 16-bit: the upper half
constexpr u32 eeprom_data = 0x34;   // 16-bit
constexpr u32 eeprom_control = 0x36;
constexpr u32 tx_start = 0x46;
constexpr u32 irq_enable = 0x4c;
constexpr u32 irq_status = 0x4e;
constexpr u32 mac_ctrl0 = 0x50;
constexpr u32 mac_ctrl1 = 0x52;
constexpr u32 station = 0x54;  // three 16-bit words
constexpr u32 max_frame = 0x5a;
constexpr u32 rx_mode = 0x5c;  // 8-bit
constexpr u32 mii = 0x5e;      // 8-bit
constexpr u32 hash = 0x60;     // four 16-bit words
}  // namespace sundance_reg

namespace sundance_desc {
constexpr u32 next = 0;
constexpr u32 status = 4;
constexpr u32 address = 8;
constexpr u32 length = 12;
constexpr u32 rx_done = 1u << 15;
constexpr u32 rx_length_mask = 0x1fff;
constexpr u32 rx_errors = 0x1f4000;
constexpr u32 tx_done = 1u << 16;
constexpr u32 last_fragment = 1u << 31;
}  // namespace sundance_desc

constexpr u32 sundance_desc_bytes = 16;
constexpr u32 sundance_rx_descs = 4;
constexpr u32 sundance_buffer_size = 1536;
constexpr u32 sundance_max_phys = 4;

struct sundance_dma_area {
  alignas(16) u8 rx_ring[sundance_rx_descs * sundance_desc_bytes];
  u8 tx_desc[sundance_desc_bytes];
  u8 rx_buffers[sundance_rx_descs][sundance_buffer_size];
  u8 tx_buffer[sundance_buffer_size];
};

struct sundance_state {
  const char* name;
  u32 ioaddr;
  u32 max_frame;
  u32 flags;  // bit 0 flow control, bit 1 auto-negotiation
  u32 speed;
  u32 full_duplex;
  u32 phy_address;
  u16 advertising;
  u8 phys[sundance_max_phys];
  u32 preamble_needed;
  u8 revision;
  u32 rx_index;
};
constexpr u32 sundance_flow_control = 1u << 0;
constexpr u32 sundance_autoneg = 1u << 1;

extern constinit sundance_state sundance_nic;
extern constinit sundance_dma_area sundance_dma;

extern const wrapped_nic_ops sundance_ops;
[[nodiscard]] int sundance_card_probe(wrapped_nic* nic, hw_device* bus_dev);
[[nodiscard]] int sundance_rx_poll(wrapped_nic* nic, int retrieve);
[[nodiscard]] int sundance_tx_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length,
                                    const u8* payload);
void sundance_irq_ctl(wrapped_nic* nic, int action);
void sundance_shutdown(wrapped_nic* nic, hw_device* bus_dev);
u16 sundance_mii_read(u32 phy, u32 reg);
void sundance_mii_write(u32 phy, u32 reg, u32 value);

[[nodiscard]] int sundance_pci_attach(pci_function* func);
void sundance_pci_detach(pci_function* func);
extern constinit const pci_id_entry sundance_pci_ids[3];

}  // namespace vesk
