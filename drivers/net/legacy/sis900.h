// SiS900 and SiS7016 Fast Ethernet: the station address in one of four
// ways chosen by the PCI revision, the PHY found by scanning the MII bus
// against a table of known PHYs (each with its own routine that reports
// speed and duplex), a receive filter for broadcast and all multicast,
// one transmit and four receive descriptors; behind the legacy NIC
// wrapper.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

namespace sis900_reg {  // 32-bit ports from the first I/O BAR
constexpr u32 command = 0x00;
constexpr u32 config = 0x04;
constexpr u32 eeprom_mii = 0x08;
constexpr u32 irq_status = 0x10;
constexpr u32 irq_mask = 0x14;
constexpr u32 irq_enable = 0x18;
constexpr u32 tx_desc = 0x20;
constexpr u32 tx_config = 0x24;
constexpr u32 rx_desc = 0x30;
constexpr u32 rx_config = 0x34;
constexpr u32 filter_control = 0x48;
constexpr u32 filter_data = 0x4c;  // 16-bit
}  // namespace sis900_reg

namespace sis900_cmd {
constexpr u32 tx_enable = 1u << 0;
constexpr u32 tx_disable = 1u << 1;
constexpr u32 rx_enable = 1u << 2;
constexpr u32 rx_disable = 1u << 3;
constexpr u32 resets = 0x130;  // transmit, receive and full reset
constexpr u32 reload = 1u << 10;
constexpr u32 rev84_bit = 1u << 9;
}  // namespace sis900_cmd

namespace sis900_desc {
constexpr u32 link = 0;
constexpr u32 cmdsts = 4;
constexpr u32 buffer = 8;
constexpr u32 owned = 1u << 31;
constexpr u32 size_mask = 0xfff;
constexpr u32 rx_errors = 0x067c0000;
constexpr u32 tx_errors = 0x06200000;
}  // namespace sis900_desc

constexpr u32 sis900_desc_bytes = 12;
constexpr u32 sis900_rx_descs = 4;
constexpr u32 sis900_buffer_size = 1536;

struct sis900_dma_area {
  alignas(16) u8 tx_desc[16];
  u8 rx_ring[sis900_rx_descs * 16];  // descriptors 16 bytes apart
  u8 tx_buffer[sis900_buffer_size];
  u8 rx_buffers[sis900_rx_descs][sis900_buffer_size];
};

// A known PHY: its identifiers and the routine that reports its speed (in
// Mb/s) and duplex (1 half, 2 full) and prints the link.
struct sis900_phy_kind {
  const char* name;
  u16 id1;
  u16 id2;  // register 3 with its low 4 bits cleared
  void (*read_mode)(wrapped_nic* nic, u32 phy, u32* speed, u32* duplex);
};
extern constinit const sis900_phy_kind sis900_phys[8];

struct sis900_state {
  u32 ioaddr;
  u8 revision;
  u32 rx_index;
  const sis900_phy_kind* phy_kind;
  u32 phy_address;
  u16 phy_status;
  u16 vendor;
  u16 device;
};

extern constinit sis900_state sis900_nic;
extern constinit sis900_dma_area sis900_dma;

extern const wrapped_nic_ops sis900_ops;
[[nodiscard]] int sis900_probe(wrapped_nic* nic, hw_device* bus_dev);
[[nodiscard]] int sis900_poll(wrapped_nic* nic, int retrieve);
[[nodiscard]] int sis900_transmit(wrapped_nic* nic, const u8* destination, u16 type, u32 length,
                                  const u8* payload);
void sis900_irq_mask(wrapped_nic* nic, int action);
void sis900_shutdown(wrapped_nic* nic, hw_device* bus_dev);
u16 sis900_eeprom_word(u32 location);
u16 sis900_mii_get(u32 phy, u32 reg);

[[nodiscard]] int sis900_pci_attach(pci_function* func);
void sis900_pci_detach(pci_function* func);
extern constinit const pci_id_entry sis900_pci_ids[2];

}  // namespace vesk
