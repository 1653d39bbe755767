// SMC EPIC/100 (83C170/83C175): the station address from the address
// registers the chip loaded itself, up to four MII PHYs behind the MII
// control and data registers, full duplex from the first PHY's link
// partner, two receive and two transmit descriptors; behind the legacy
// NIC wrapper.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

namespace epic_reg {  // from the first I/O BAR; 32-bit unless noted
constexpr u32 command = 0x00;
constexpr u32 irq_status = 0x04;
constexpr u32 irq_mask = 0x08;
constexpr u32 general = 0x0c;
constexpr u32 test = 0x1c;
constexpr u32 mii_control = 0x30;
constexpr u32 mii_data = 0x34;  // 16-bit
constexpr u32 station = 0x40;   // three 16-bit words, 4 apart
constexpr u32 hash = 0x50;      // four 16-bit words, 4 apart
constexpr u32 rx_control = 0x60;
constexpr u32 tx_control = 0x70;
constexpr u32 rx_ring = 0x84;
constexpr u32 tx_ring = 0xc4;
constexpr u32 mii_config = 0xdc;
}  // namespace epic_reg

namespace epic_cmd {
constexpr u32 queue_tx = 4;
constexpr u32 start_rx = 0xa;
}  // namespace epic_cmd

namespace epic_desc {
constexpr u32 status = 0;
constexpr u32 buffer = 4;
constexpr u32 length = 8;
constexpr u32 next = 12;
constexpr u32 owned = 1u << 15;
constexpr u32 rx_giant = 1u << 13;
constexpr u32 rx_errors = 0x6;
constexpr u32 length_shift = 16;
constexpr u32 tx_length_flag = 0x100000;
}  // namespace epic_desc

constexpr u32 epic_desc_bytes = 16;
constexpr u32 epic_buffer_size = 1536;
constexpr u32 epic_max_phys = 4;

struct epic_dma_area {
  alignas(16) u8 rx_ring[2 * epic_desc_bytes];
  u8 tx_ring[2 * epic_desc_bytes];
  u8 rx_buffers[2][epic_buffer_size];
  u8 tx_buffers[2][epic_buffer_size];
};

struct epic_state {
  u32 ioaddr;
  u32 tx_index;
  u32 rx_index;
  u8 phys[epic_max_phys];
};

extern constinit epic_state epic_nic;
extern constinit epic_dma_area epic_dma;

extern const wrapped_nic_ops epic_ops;
[[nodiscard]] int epic_card_probe(wrapped_nic* nic, hw_device* bus_dev);
[[nodiscard]] int epic_poll(wrapped_nic* nic, int retrieve);
[[nodiscard]] int epic_transmit(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload);
void epic_shutdown(wrapped_nic* nic, hw_device* bus_dev);
u16 epic_mii_read(u32 phy, u32 reg);

[[nodiscard]] int epic_pci_attach(pci_function* func);
void epic_pci_detach(pci_function* func);
extern constinit const pci_id_entry epic_pci_ids[2];

}  // namespace vesk
