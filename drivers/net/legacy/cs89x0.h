// Crystal CS8900 and CS8920 controllers on ISA ("cs89x0"): found through
// their PacketPage registers, identified, checked against their EEPROM and
// set up on a medium. The driver has no data path: its probe leaves the
// adapter configured and reports no device to the legacy NIC wrapper.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

namespace cs_port {  // I/O ports from the base
constexpr u32 data = 0x00;
constexpr u32 tx_command = 0x04;
constexpr u32 tx_length = 0x06;
constexpr u32 pp_pointer = 0x0a;
constexpr u32 pp_data = 0x0c;
constexpr u32 pp_data_high = 0x0d;
}  // namespace cs_port

namespace cs_pp {  // PacketPage registers
constexpr u16 product_id = 0x0002;
constexpr u16 eeprom_command = 0x0040;
constexpr u16 eeprom_data = 0x0042;
constexpr u16 rx_config = 0x0102;
constexpr u16 rx_control = 0x0104;
constexpr u16 tx_config = 0x0106;
constexpr u16 buffer_config = 0x010a;
constexpr u16 line_control = 0x0112;
constexpr u16 self_control = 0x0114;
constexpr u16 bus_control = 0x0116;
constexpr u16 aneg_control = 0x011c;
constexpr u16 tx_event = 0x0128;
constexpr u16 line_status = 0x0134;
constexpr u16 self_status = 0x0136;
constexpr u16 bus_status = 0x0138;
constexpr u16 aneg_status = 0x013e;
constexpr u16 station = 0x0158;  // three words
constexpr u16 memory_base = 0x0348;
constexpr u16 irq_number = 0x0370;
}  // namespace cs_pp

constexpr u16 cs89x0_signature = 0x630e;

struct cs89x0_state {
  u16 ioaddr;
  u16 chip_type;
  u16 irq;
  u64 memory_base;
  u16 adapter_config;
  u16 xcvr_config;
  u16 line_base;
};
extern constinit cs89x0_state cs89x0;

// What the old waits counted: ticks of the PC's 18.2 Hz timer.
constexpr u64 cs89x0_tick_ms = 55;

extern constinit const u16 cs89x0_addresses[22];
constexpr u16 cs89x0_vendor = 0x630e, cs89x0_product = 0x0007;
[[nodiscard]] int cs89x0_probe(isa_card* card);
void cs89x0_remove(isa_card* card);

}  // namespace vesk
