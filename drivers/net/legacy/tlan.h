// ThunderLAN (Compaq Netelligent and NetFlex-3, Olicom): a few host
// registers and an indirect window onto the internal registers, the
// station address from an I2C EEPROM bit-banged on the serial I/O byte,
// PHYs behind a bit-banged MII on the same byte, and linked lists that
// the controller walks. Bring-up runs the PHY through power-down,
// power-up, reset and auto-negotiation and waits for a link before it
// starts the receive channel; behind the legacy NIC wrapper.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

namespace tlan_host {  // host registers from the first I/O BAR
constexpr u32 command = 0x00;  // 32-bit
constexpr u32 channel = 0x04;  // 32-bit
constexpr u32 dio_address = 0x08;  // 16-bit
constexpr u32 interrupt = 0x0a;    // 16-bit
constexpr u32 dio_data = 0x0c;
}  // namespace tlan_host

namespace tlan_cmd {
constexpr u32 go = 0x80000000;
constexpr u32 ack = 0x20000000;
constexpr u32 rx_go = 0x80080000;
constexpr u32 adapter_reset = 0x8000;
constexpr u32 interrupts_off = 0x800;
}  // namespace tlan_cmd

namespace tlan_dio {  // internal registers
constexpr u32 net_command = 0x00;
constexpr u32 serial = 0x01;
constexpr u32 net_mask = 0x03;
constexpr u32 net_config = 0x04;
constexpr u32 revision = 0x0c;
constexpr u32 areg0 = 0x10;  // four 6-byte address registers
constexpr u32 hash0 = 0x28;
constexpr u32 hash1 = 0x2c;
constexpr u32 bitrate = 0x43;
constexpr u32 led = 0x44;
constexpr u32 max_rx = 0x46;
constexpr u32 acommit = 0x48;
}  // namespace tlan_dio

namespace tlan_serial {  // bits of the serial I/O byte
constexpr u8 mii_irq = 0x80;
constexpr u8 eeprom_clock = 0x40;
constexpr u8 eeprom_drive = 0x20;
constexpr u8 eeprom_data = 0x10;
constexpr u8 mii_reset_release = 0x08;
constexpr u8 mii_clock = 0x04;
constexpr u8 mii_drive = 0x02;
constexpr u8 mii_data = 0x01;
}  // namespace tlan_serial

namespace tlan_list {
constexpr u32 forward = 0;
constexpr u32 cstat = 4;       // 16-bit
constexpr u32 frame_size = 6;  // 16-bit
constexpr u32 buffer0_count = 8;
constexpr u32 buffer0_address = 12;
constexpr u32 buffer1_count = 16;
constexpr u32 buffer1_address = 20;
constexpr u16 unused = 0x8000;
constexpr u16 ready = 0x3000;
constexpr u16 complete = 0x4000;
constexpr u16 end_of_channel = 0x0800;
constexpr u32 last_buffer = 1u << 31;
}  // namespace tlan_list

constexpr u32 tlan_list_bytes = 88;
constexpr u32 tlan_tx_lists = 2;
constexpr u32 tlan_rx_lists = 4;
constexpr u32 tlan_buffer_size = 1600;
constexpr u32 tlan_no_phy = 32;
constexpr u16 tlan_unmanaged = 0xffff;

// Adapter flags.
enum : u32 {
  tlan_unmanaged_phy = 0x1,
  tlan_bitrate_phy = 0x2,
  tlan_fall_back_10 = 0x4,
};

struct tlan_adapter {
  const char* name;
  u32 ids;  // vendor | device << 16, 0 for the EISA boards
  u32 flags;
  u8 address_offset;
};
extern constinit const tlan_adapter tlan_adapters[15];

struct tlan_dma_area {
  alignas(16) u8 rx_lists[tlan_rx_lists][tlan_list_bytes];
  u8 tx_lists[tlan_tx_lists][tlan_list_bytes];
  u8 rx_buffers[tlan_rx_lists][tlan_buffer_size];
  u8 tx_buffers[tlan_tx_lists][tlan_buffer_size];
};

struct tlan_state {
  u32 ioaddr;
  u16 vendor;
  u16 device;
  const char* name;
  const tlan_adapter* adapter;
  u32 rx_head;
  u32 rx_tail;
  u8* tx_base;
  u32 tx_head;
  u32 tx_tail;
  u32 tx_in_progress;
  u32 phy_online;
  u32 phys[2];
  u16 phy_index;
  u8 revision;
  u8 full_duplex;
  u8 autoneg_messages;
  // How often the link and auto-negotiation waits may still repeat.
  u8 link_retries;
  u8 autoneg_retries;
};

extern constinit tlan_state tlan_nic;
extern constinit tlan_dma_area tlan_dma;

extern const wrapped_nic_ops tlan_ops;
[[nodiscard]] int tlan_card_probe(wrapped_nic* nic, hw_device* bus_dev);
[[nodiscard]] int tlan_rx_poll(wrapped_nic* nic, int retrieve);
[[nodiscard]] int tlan_tx_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload);
void tlan_shutdown(wrapped_nic* nic, hw_device* bus_dev);
void tlan_internal_write8(u32 ioaddr, u32 address, u8 value);
// 1 when the PHY did not answer (the value is then 0xffff), else 0.
[[nodiscard]] int tlan_mii_read(u32 ioaddr, u32 phy, u32 reg, u16* value);
void tlan_mii_write(u32 ioaddr, u32 phy, u32 reg, u32 value);
void tlan_set_address_reg(u32 ioaddr, u32 index, const u8* address);

[[nodiscard]] int tlan_pci_attach(pci_function* func);
void tlan_pci_detach(pci_function* func);
extern constinit const pci_id_entry tlan_pci_ids[13];

}  // namespace vesk
