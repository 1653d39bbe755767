// The 3c59x family on PCI (and the later 3Com PCI adapters of its id
// table) in the EtherLink III programmed-I/O mode: an old driver behind
// the legacy NIC wrapper on the core of etherlink3.h. Its PCI record
// stands before the native 3c90x one, so the ids both list run here.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/etherlink3.h"

namespace vesk {

namespace el3_w3 {  // window 3 of the 3c59x and 3c515
constexpr u32 internal_config = 0x00;  // 32-bit
constexpr u32 available_media = 0x08;
}  // namespace el3_w3
namespace el3_internal {  // bits of the internal configuration
constexpr u32 xcvr_shift = 20;
constexpr u32 xcvr_mask = 7u << xcvr_shift;
constexpr u32 autoselect = 1u << 24;
}  // namespace el3_internal

struct elink595_state {
  u16 ioaddr;
  u16 available;  // media bits 0-6
  u16 default_medium;
};
extern constinit elink595_state elink595;

extern constinit const pci_id_entry t59x_ids[14];
[[nodiscard]] int t59x_probe(pci_function* func);
void t59x_remove(pci_function* func);

}  // namespace vesk
