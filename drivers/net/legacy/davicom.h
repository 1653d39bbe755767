// Davicom DM9100/DM9102/DM9009/DM9132: Tulip-style registers and chained
// descriptors, driven through the legacy NIC wrapper. The simplest of the
// three drivers that list these ids: 16 serial ROM words, the PHY always
// at MII address 1, two transmit and four receive descriptors, and a wait
// for every transmitted frame. Its PCI record stands before the dmfe and
// Tulip records, so it takes every Davicom adapter.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

namespace dm9102_reg {  // 32-bit ports from the first I/O BAR
constexpr u32 bus_mode = 0x00;
constexpr u32 tx_poll = 0x08;
constexpr u32 rx_poll = 0x10;
constexpr u32 rx_ring = 0x18;
constexpr u32 tx_ring = 0x20;
constexpr u32 mode = 0x30;
constexpr u32 irq_enable = 0x38;
constexpr u32 missed = 0x40;
constexpr u32 rom_mii = 0x48;
}  // namespace dm9102_reg

namespace dm9102_mode {  // bits and values of the operation mode
constexpr u32 rx_on = 1u << 1;
constexpr u32 tx_on = 1u << 13;
constexpr u32 rx_tx = rx_on | tx_on;
constexpr u32 base = 0x00200000;
constexpr u32 full_duplex = 1u << 9;
constexpr u32 no_link = 1u << 18;
}  // namespace dm9102_mode

namespace dm9102_desc {
constexpr u32 status = 0;
constexpr u32 control = 4;
constexpr u32 buffer1 = 8;
constexpr u32 buffer2 = 12;
constexpr u32 owned = 1u << 31;
constexpr u32 rx_error = 1u << 15;
constexpr u32 rx_length_shift = 16;
constexpr u32 rx_length_mask = 0x3fff;
constexpr u32 chained = 1u << 24;
constexpr u32 setup = 1u << 27;
constexpr u32 first = 1u << 29;
constexpr u32 last = 1u << 30;
constexpr u32 size_mask = 0x7ff;
}  // namespace dm9102_desc

constexpr u32 dm9102_desc_bytes = 16;
constexpr u32 dm9102_tx_descs = 2;
constexpr u32 dm9102_rx_descs = 4;
constexpr u32 dm9102_buffer_size = 1536;
constexpr u32 dm9102_rom_words = 16;

struct dm9102_dma_area {
  alignas(16) u8 tx_ring[dm9102_tx_descs * dm9102_desc_bytes];
  u8 rx_ring[dm9102_rx_descs * dm9102_desc_bytes];
  u8 tx_buffer[dm9102_buffer_size];
  u8 rx_buffers[dm9102_rx_descs][dm9102_buffer_size];
};

struct dm9102_state {
  u32 ioaddr;
  u16 vendor;
  u16 device;
  u32 tx_index;
  u32 rx_index;
  u32 mode;
  u16 srom[dm9102_rom_words];
};

extern constinit dm9102_state dm9102_nic;
extern constinit dm9102_dma_area dm9102_dma;

extern const wrapped_nic_ops dm9102_ops;
[[nodiscard]] int davicom_card_probe(wrapped_nic* nic, hw_device* bus_dev);
[[nodiscard]] int davicom_rx_poll(wrapped_nic* nic, int retrieve);
[[nodiscard]] int davicom_tx_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length,
                                   const u8* payload);
void davicom_shutdown(wrapped_nic* nic, hw_device* bus_dev);
u16 davicom_mii_read(u32 reg);
void davicom_mii_write(u32 reg, u32 value);

[[nodiscard]] int davicom_pci_attach(pci_function* func);
void davicom_pci_detach(pci_function* func);
extern constinit const pci_id_entry davicom_pci_ids[4];

}  // namespace vesk
