// Winbond W89C840 and the Compex RL100-ATX built on it: Tulip-like
// registers 4 bytes apart and Tulip-style descriptors, driven through the
// legacy NIC wrapper. A 64-word serial EEPROM, an MII scan, duplex from
// the first PHY's link partner, two receive and two transmit descriptors.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

namespace w840_reg {  // 32-bit ports from the first I/O BAR
constexpr u32 bus_config = 0x00;
constexpr u32 tx_poll = 0x04;
constexpr u32 rx_poll = 0x08;
constexpr u32 rx_ring = 0x0c;
constexpr u32 tx_ring = 0x10;
constexpr u32 mode = 0x18;
constexpr u32 rom_mii = 0x24;
constexpr u32 multicast0 = 0x38;
constexpr u32 multicast1 = 0x3c;
constexpr u32 station = 0x40;  // six bytes
}  // namespace w840_reg

namespace w840_desc {
constexpr u32 status = 0;
constexpr u32 control = 4;
constexpr u32 buffer = 8;
constexpr u32 next = 12;
constexpr u32 owned = 1u << 31;
constexpr u32 rx_length_shift = 16;
constexpr u32 rx_length_mask = 0x7ff;
constexpr u32 rx_whole_mask = 0x38008300;  // flags, error summary, first and last
constexpr u32 rx_spans_mask = 0x38000300;
constexpr u32 rx_whole = 0x300;
constexpr u32 end_of_ring = 1u << 25;
constexpr u32 tx_first_last = 0x60000000;
constexpr u32 tx_irq_end = 0x80000000 | end_of_ring;
}  // namespace w840_desc

constexpr u32 w840_desc_bytes = 16;
constexpr u32 w840_buffer_size = 1536;
constexpr u32 w840_rom_words = 64;
constexpr u32 w840_max_phys = 4;

struct w840_dma_area {
  alignas(16) u8 rx_ring[2 * w840_desc_bytes];
  u8 tx_ring[2 * w840_desc_bytes];
  u8 rx_buffers[2][w840_buffer_size];
  u8 tx_buffer[w840_buffer_size];
};

struct w840_state {
  u32 ioaddr;
  u32 tx_count;
  u32 rx_count;
  u8* rx_current;
  u32 last_tx_length;
  u32 flags;  // bit 1 full duplex
  u32 mode;
  u16 eeprom[w840_rom_words];
  u32 phy_count;
  u8 phys[w840_max_phys];
  u16 advertising;
};
constexpr u32 w840_full_duplex = 1u << 1;

extern constinit w840_state w840_nic;
extern constinit w840_dma_area w840_dma;

extern const wrapped_nic_ops w840_ops;
[[nodiscard]] int w840_card_probe(wrapped_nic* nic, hw_device* bus_dev);
[[nodiscard]] int w840_rx_poll(wrapped_nic* nic, int retrieve);
[[nodiscard]] int w840_tx_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload);
void w840_shutdown(wrapped_nic* nic, hw_device* bus_dev);
u16 w840_mii_read(u32 ioaddr, u32 phy, u32 reg);

[[nodiscard]] int w840_pci_attach(pci_function* func);
void w840_pci_detach(pci_function* func);
extern constinit const pci_id_entry w840_pci_ids[2];

}  // namespace vesk
