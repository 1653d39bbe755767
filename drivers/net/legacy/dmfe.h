// The second driver of the Davicom DM9100/DM9102/DM9009/DM9132: the whole
// 64-word serial ROM with its media and feature bits, the PHY's
// advertisement and the DM9101-family PHY's tuning, 16 transmit and 32
// receive descriptors, transmissions that are not waited for, and the CRC
// stripped from received frames. Its PCI record stands after the Davicom
// driver's, which lists the same ids and so takes every such adapter.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

namespace dmfe_reg {  // 32-bit ports from the first I/O BAR
constexpr u32 bus_mode = 0x00;
constexpr u32 tx_poll = 0x08;
constexpr u32 rx_ring = 0x18;
constexpr u32 tx_ring = 0x20;
constexpr u32 mode = 0x30;
constexpr u32 irq_mask = 0x38;
constexpr u32 rom_mii = 0x48;
constexpr u32 gpio = 0x60;
constexpr u32 reg15 = 0x78;
constexpr u32 dm9132_phy = 0x80;  // 16-bit, 4 apart per PHY register
}  // namespace dmfe_reg

namespace dmfe_desc {
constexpr u32 status = 0;
constexpr u32 control = 4;
constexpr u32 buffer = 8;
constexpr u32 next = 12;
constexpr u32 owned = 1u << 31;
constexpr u32 rx_error = 1u << 15;
constexpr u32 rx_first_last = 0x300;
constexpr u32 rx_length_shift = 16;
constexpr u32 rx_length_mask = 0x3fff;
constexpr u32 tx_idle_control = 0x81000000;
constexpr u32 tx_frame_control = 0xe1000000;  // interrupt, last, first, chained
constexpr u32 rx_control = 0x01000600;        // chained, 1536 bytes
constexpr u32 setup_control = 0x890000c0;     // interrupt, setup, chained, 192 bytes
}  // namespace dmfe_desc

// Media modes.
enum : u8 {
  dmfe_10_half = 0,
  dmfe_100_half = 1,
  dmfe_10_full = 4,
  dmfe_100_full = 5,
  dmfe_autoneg = 8,
  dmfe_homepna = 0x10,
};

constexpr u32 dmfe_desc_bytes = 32;  // the controller's 16, then two host pointers
constexpr u32 dmfe_tx_descs = 16;
constexpr u32 dmfe_rx_descs = 32;
constexpr u32 dmfe_tx_buffer_size = 1536;
constexpr u32 dmfe_rx_buffer_size = 1568;
constexpr u32 dmfe_rom_words = 64;

struct dmfe_dma_area {
  alignas(32) u8 tx_ring[dmfe_tx_descs * dmfe_desc_bytes];
  u8 rx_ring[dmfe_rx_descs * dmfe_desc_bytes];
  u8 tx_buffers[dmfe_tx_descs][dmfe_tx_buffer_size];
  u8 rx_buffers[dmfe_rx_descs][dmfe_rx_buffer_size];
};

struct dmfe_state {
  u32 chip_id;  // vendor | device << 16
  u32 revision;  // configuration dword 8
  u32 bus_mode;
  u32 mode;
  u32 irq_mask;
  u32 reg15;
  u16 phy_reg16;
  u16 nic_capability;
  u16 advertise_ability;
  u8 phy_kind;
  u8 internal_phy;
  u8 media_mode;
  u8 operating_mode;
  u8 phy_address;
  u8 chip_kind;
  u16 srom[dmfe_rom_words];
  u8 tx_index;
  u8 rx_index;
  u32 ioaddr;
  // Frames the chip-kind-1 check saw, counted rather than printed per
  // frame on the console.
  u32 silly_checks;
};

extern constinit dmfe_state dmfe_nic;
extern constinit dmfe_dma_area dmfe_dma;
extern constinit u8 dmfe_link_mode_default;
extern constinit u8 dmfe_phy_tune;

extern const wrapped_nic_ops dmfe_ops;
[[nodiscard]] int dmfe_card_probe(wrapped_nic* nic, hw_device* bus_dev);
[[nodiscard]] int dmfe_rx_poll(wrapped_nic* nic, int retrieve);
[[nodiscard]] int dmfe_tx_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload);
void dmfe_shutdown(wrapped_nic* nic, hw_device* bus_dev);
void dmfe_mode_write(u32 value, u32 ioaddr);
u16 dmfe_mii_read(u32 ioaddr, u32 phy, u32 reg, u32 chip_id);
void dmfe_mii_write(u32 ioaddr, u32 phy, u32 reg, u32 value, u32 chip_id);

[[nodiscard]] int dmfe_pci_attach(pci_function* func);
void dmfe_pci_detach(pci_function* func);
extern constinit const pci_id_entry dmfe_pci_ids[4];

}  // namespace vesk
