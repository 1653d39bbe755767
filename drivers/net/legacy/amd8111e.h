// The Ethernet controller of the AMD 8111 chipset: memory-mapped
// registers, a two-slot transmit ring and a four-slot receive ring in
// static memory, an external MII PHY. An old polling driver behind the
// legacy NIC wrapper, and the one with interrupt control.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

namespace amd8111e_reg {  // offsets in memory BAR 0, 32-bit unless noted
constexpr u32 reset_word = 0x14;  // 16-bit
constexpr u32 status = 0x30;
constexpr u32 irq_status = 0x38;
constexpr u32 irq_enable = 0x40;
constexpr u32 command0 = 0x48;
constexpr u32 command2 = 0x50;
constexpr u32 command3 = 0x54;
constexpr u32 command7 = 0x64;
constexpr u32 control6c = 0x6c;
constexpr u32 reg70 = 0x70;
constexpr u32 reg7c = 0x7c;
constexpr u32 phy_select = 0x88;  // 16-bit
constexpr u32 rega8 = 0xa8;
constexpr u32 regac = 0xac;
constexpr u32 regc8 = 0xc8;
constexpr u32 phy_access = 0xd0;
constexpr u32 regd8 = 0xd8;
constexpr u32 tx_ring = 0x100;
constexpr u32 reg108 = 0x108;
constexpr u32 reg110 = 0x110;
constexpr u32 reg118 = 0x118;
constexpr u32 rx_ring = 0x120;
constexpr u32 tx_ring_length = 0x140;  // 16-bit
constexpr u32 reg144 = 0x144;
constexpr u32 reg148 = 0x148;
constexpr u32 reg14c = 0x14c;
constexpr u32 rx_ring_length = 0x150;  // 16-bit
constexpr u32 station = 0x160;         // six bytes
constexpr u32 reg168 = 0x168;
constexpr u32 reg16c = 0x16c;
constexpr u32 reg178 = 0x178;
constexpr u32 reg18c = 0x18c;  // 16-bit
constexpr u32 reg18e = 0x18e;  // 16-bit
}  // namespace amd8111e_reg

namespace amd8111e_status {  // bits of amd8111e_reg::status
constexpr u32 link_ready = 1u << 4;
constexpr u32 link_up = 1u << 5;
constexpr u32 full_duplex = 1u << 6;
constexpr u32 speed_mask = 0x380;
constexpr u32 speed_100 = 0x180;
}  // namespace amd8111e_status

// Values written to the command and interrupt registers: each byte's
// bit 7 says whether the bits named in bits 0-6 are set or cleared.
namespace amd8111e_cmd {
constexpr u32 stop = 1;
constexpr u32 irq_off = 2;
constexpr u32 irq_on = 0x82;
constexpr u32 force_irq = 0xc0;
constexpr u32 clear_all = 0x000f0f7f;
constexpr u32 rx_demand = 0x00810000;
constexpr u32 run_rx_demand = 0x00810081;
constexpr u32 tx_demand = 0x8100;
constexpr u32 cmd2_reset = 0x3f7f3f7f;
constexpr u32 cmd2_start = 0xc6;
constexpr u32 cmd3_reset = 0xc000;
constexpr u32 cmd3_start = 0x00200000;
constexpr u32 cmd7_reset = 0x1b;
constexpr u32 irq_disable_all = 0x1f7f7f1f;
constexpr u32 irq_enable_set = 0x88008181;
constexpr u16 reset_word_value = 0x1000;
constexpr u32 reg178_value = 0x00080010;
constexpr u32 control6c_reset = 0x00010111;
constexpr u32 control6c_clear = 0x300;
constexpr u32 control6c_set = 0x210;
constexpr u32 reg70_value = 0xc0;
constexpr u16 phy_select_base = 0x8100;
constexpr u16 reg18c_value = 0x3c;
constexpr u16 reg18e_value = 0x60;
}  // namespace amd8111e_cmd

namespace amd8111e_phy {  // bits of amd8111e_reg::phy_access
constexpr u32 busy = 1u << 31;
constexpr u32 read = 1u << 29;
constexpr u32 error = 1u << 28;
constexpr u32 address_shift = 21;
constexpr u32 register_shift = 16;
constexpr u32 data_mask = 0xffff;
}  // namespace amd8111e_phy

// Descriptors: 16 bytes, little-endian.
namespace amd8111e_desc {
constexpr u32 size = 16;
constexpr u32 tx_count = 0;    // u16: the frame length
constexpr u32 tx_flags = 2;    // u16
constexpr u32 tx_buffer = 8;   // u32
constexpr u32 rx_length = 4;   // u16: the message with its check sequence
constexpr u32 rx_size = 8;     // u16: the buffer size
constexpr u32 rx_status = 10;  // u16
constexpr u32 rx_buffer = 12;  // u32
constexpr u16 owned = 1u << 15;
constexpr u16 tx_hand_over = 0xb300;
constexpr u16 rx_error = 1u << 14;
constexpr u16 rx_start = 1u << 9;
constexpr u16 rx_end = 1u << 8;
}  // namespace amd8111e_desc

constexpr u32 amd8111e_tx_slots = 2;
constexpr u32 amd8111e_rx_slots = 4;
constexpr u32 amd8111e_buffer_size = 1536;

// The rings and buffers the controller reaches by their 32-bit addresses.
struct amd8111e_dma_area {
  alignas(16) u8 tx_ring[amd8111e_tx_slots * amd8111e_desc::size];
  alignas(16) u8 rx_ring[amd8111e_rx_slots * amd8111e_desc::size];
  u8 tx_buffers[amd8111e_tx_slots][amd8111e_buffer_size];
  u8 rx_buffers[amd8111e_rx_slots][amd8111e_buffer_size];
};

struct amd8111e_state {
  amd8111e_dma_area* dma;
  u32 tx_index;
  u32 rx_index;
  u8 link_up;
  u8 speed_100;
  u8 full_duplex;
  u32 phy_address;
  u32 phy_id;
  pci_function* func;
  wrapped_nic* nic;
  mmio_region regs;
};

extern constinit amd8111e_state amd8111e_nic;
// The area in use: the driver's static one; host tests may point it at
// memory of their own (above 4 GiB, which the probe refuses).
extern constinit amd8111e_dma_area* amd8111e_dma;

extern const wrapped_nic_ops amd8111e_ops;
[[nodiscard]] int amd8111e_bringup(wrapped_nic* nic, hw_device* bus_dev);
void amd8111e_hw_start(amd8111e_state* s);
void amd8111e_shutdown(wrapped_nic* nic, hw_device* bus_dev);
// 0, or -1 on a PHY error (or a PHY access that never completes).
[[nodiscard]] int amd8111e_mdio_read(const mmio_region& regs, u32 phy, u32 reg, u32* value);
void amd8111e_link_check(amd8111e_state* s);
[[nodiscard]] int amd8111e_take_frame(wrapped_nic* nic, int retrieve);
[[nodiscard]] int amd8111e_transmit(wrapped_nic* nic, const u8* destination, u16 type, u32 length,
                                    const u8* payload);
// Action 0 disables, 1 enables, 2 forces an interrupt; the register read
// back.
u32 amd8111e_irq_control(wrapped_nic* nic, int action);

[[nodiscard]] int amd8111e_attach(pci_function* func);
void amd8111e_detach(pci_function* func);
extern constinit const pci_id_entry amd8111e_ids[1];

}  // namespace vesk
