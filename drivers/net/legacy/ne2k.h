// NE2000-compatible adapters: a DP8390 controller (or a clone) with
// on-board packet memory reached through remote DMA, on the ISA bus
// ("ne") and on the PCI bus. Both are old drivers behind the legacy NIC
// wrapper; one DP8390 core serves both buses, each with its own static
// state.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

namespace dp8390_reg {  // offsets from the register base; page 0 unless noted
constexpr u32 command = 0x00;
constexpr u32 ring_start = 0x01;   // write
constexpr u32 ring_stop = 0x02;    // write
constexpr u32 boundary = 0x03;
constexpr u32 tx_start = 0x04;     // write
constexpr u32 tx_count_low = 0x05;
constexpr u32 tx_count_high = 0x06;
constexpr u32 irq_status = 0x07;
constexpr u32 remote_addr_low = 0x08;
constexpr u32 remote_addr_high = 0x09;
constexpr u32 remote_count_low = 0x0a;
constexpr u32 remote_count_high = 0x0b;
constexpr u32 rx_config = 0x0c;    // write; receive status on read
constexpr u32 tx_config = 0x0d;    // write
constexpr u32 data_config = 0x0e;  // write
constexpr u32 irq_mask = 0x0f;     // write
// Page 1.
constexpr u32 station_addr = 0x01;  // 6 bytes
constexpr u32 current_page = 0x07;
constexpr u32 multicast = 0x08;     // 8 bytes
// Beyond the controller.
constexpr u32 data_port = 0x10;
constexpr u32 reset_port = 0x1f;
}  // namespace dp8390_reg

namespace dp8390_cmd {  // values of the command register
constexpr u8 page0 = 0x00;
constexpr u8 page0_nodma = 0x20;
constexpr u8 page0_stop = 0x21;
constexpr u8 page0_start = 0x22;
constexpr u8 remote_read = 0x0a;
constexpr u8 remote_write = 0x12;
constexpr u8 transmit = 0x26;
constexpr u8 page1 = 0x40;
constexpr u8 page1_nodma = 0x60;
constexpr u8 page1_stop = 0x61;
}  // namespace dp8390_cmd

namespace dp8390_isr {
constexpr u8 overflow = 0x10;
constexpr u8 remote_done = 0x40;
}  // namespace dp8390_isr

enum class dp8390_bus : u8 { isa, pci };

// Bits of dp8390_state::flags.
enum : u8 {
  dp8390_remote_dma = 0x01,
  dp8390_word_transfers = 0x02,
};

struct dp8390_state {
  dp8390_bus bus;
  u16 base;
  u16 data_port;
  u8 flags;
  // Pages of 256 bytes in packet memory.
  u8 tx_start;
  u8 rx_start;
  u8 rx_stop;
  // PCI: while a receive overflow drains the ring.
  bool recovering;
};

extern constinit dp8390_state ne_isa_state;
extern constinit dp8390_state ne_pci_state;

// The ISA driver record's addresses, tried in this order.
extern constinit const u16 ne_isa_addresses[6];
constexpr u16 ne_isa_vendor = 0xd041;
constexpr u16 ne_isa_product = 0x0600;

[[nodiscard]] int ne_isa_attach(isa_card* card);
void ne_isa_detach(isa_card* card);
[[nodiscard]] int ne_pci_attach(pci_function* func);
void ne_pci_detach(pci_function* func);

extern constinit const pci_id_entry ne_pci_ids[11];

}  // namespace vesk
