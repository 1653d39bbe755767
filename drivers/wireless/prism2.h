// Prism2/2.5 (hfa384x) adapters, whose own firmware joins a network: the
// core that drives the firmware through its command, event and buffer
// registers and runs it as an old polling Ethernet driver behind the
// legacy NIC wrapper, and the PCI and PLX9052 bus glue that finds it.
#pragma once

#include "bus.h"
#include "core.h"
#include "legacy.h"

namespace vesk {

struct hfa384x_hw;

// One register access per glue: 16-bit memory accesses at doubled offsets
// for the PCI card, port I/O at the card's own offsets behind a PLX9052.
struct hfa384x_access {
  u16 (*read)(const hfa384x_hw* hw, u32 reg);
  void (*write)(const hfa384x_hw* hw, u32 reg, u16 value);
};

// The core state, one per glue.
struct hfa384x_hw {
  u64 base;  // memory address or I/O base
  const hfa384x_access* access;
  u16 last_command;
  u16 status;
  u16 resp0;
  u16 resp1;
  u16 resp2;
  u8 bssid[6];
};

namespace hfa384x_reg {
constexpr u32 command = 0x00;
constexpr u32 param0 = 0x02;
constexpr u32 param1 = 0x04;
constexpr u32 param2 = 0x06;
constexpr u32 status = 0x08;
constexpr u32 resp0 = 0x0a;
constexpr u32 resp1 = 0x0c;
constexpr u32 resp2 = 0x0e;
constexpr u32 info_fid = 0x10;
constexpr u32 select0 = 0x18;
constexpr u32 offset0 = 0x1c;
constexpr u32 rx_fid = 0x20;
constexpr u32 alloc_fid = 0x22;
constexpr u32 tx_compl_fid = 0x24;
constexpr u32 ev_stat = 0x30;
constexpr u32 int_en = 0x32;
constexpr u32 ev_ack = 0x34;
constexpr u32 data0 = 0x36;
}  // namespace hfa384x_reg

[[nodiscard]] int hfa384x_cmd(hfa384x_hw* hw, u16 command, u16 param0);
[[nodiscard]] u16 hfa384x_await_event(hfa384x_hw* hw, u16 mask, u16 extra_ack, u32 pause_us, u32 max_polls,
                                      const char* description);
[[nodiscard]] int hfa384x_bap_seek(hfa384x_hw* hw, u16 fid, u16 offset);
[[nodiscard]] int copy_to_bap(hfa384x_hw* hw, u16 fid, u16 offset, const void* buffer, u32 length);
[[nodiscard]] int copy_from_bap(hfa384x_hw* hw, u16 fid, u16 offset, void* buffer, u32 length);
[[nodiscard]] int hfa384x_rid_write(hfa384x_hw* hw, u16 rid, const void* buffer, u32 length);
[[nodiscard]] int hfa384x_rid_read(hfa384x_hw* hw, u16 rid, void* buffer);

// With nic->priv at the glue's core state, its register base set.
[[nodiscard]] int prism2_bring_up(wrapped_nic* nic);
int prism2_rx_poll(wrapped_nic* nic, int retrieve);
int prism2_tx_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload);

// The bus glue.
[[nodiscard]] int prism2_pci_card_probe(wrapped_nic* nic, hw_device* bus_dev);
[[nodiscard]] int prism2_plx_card_probe(wrapped_nic* nic, hw_device* bus_dev);
[[nodiscard]] int prism2_pci_attach(pci_function* func);
void prism2_pci_detach(pci_function* func);
[[nodiscard]] int prism2_plx_attach(pci_function* func);
void prism2_plx_detach(pci_function* func);
extern const pci_id_entry prism2_pci_ids[1];
extern const pci_id_entry prism2_plx_ids[11];

}  // namespace vesk
