// Intel EtherExpress Pro/10 and Pro/10+ on ISA ("eepro"): transmit blocks
// and received frames in 32 KiB of on-board buffer memory behind a host
// address register and an auto-incrementing data port, and a three-wire
// EEPROM. An old driver behind the legacy NIC wrapper.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

namespace eepro_reg {  // offsets from the I/O base
constexpr u32 command = 0x00;  // every bank; bits 6-7 select the bank
// Bank 0.
constexpr u32 b0_config = 0x01;
constexpr u32 id = 0x02;
constexpr u32 rx_start = 0x04;
constexpr u32 rx_stop = 0x06;
constexpr u32 tx_start = 0x0a;
constexpr u32 host_address = 0x0c;
constexpr u32 data = 0x0e;
// Bank 1.
constexpr u32 b1_config = 0x01;
constexpr u32 rx_lower = 0x08;
constexpr u32 rx_upper = 0x09;
// Bank 2.
constexpr u32 b2_config1 = 0x01;
constexpr u32 b2_config2 = 0x02;
constexpr u32 b2_config3 = 0x03;
constexpr u32 station = 0x04;  // 6 bytes
}  // namespace eepro_reg

namespace eepro_cmd {
constexpr u8 bank0 = 0x00;
constexpr u8 bank1 = 0x40;
constexpr u8 bank2 = 0x80;
constexpr u8 transmit = 0x04;
constexpr u8 rx_enable = 0x08;
constexpr u8 rx_stop = 0x0b;
constexpr u8 reset = 0x0e;
constexpr u8 selective_reset = 0x1e;
}  // namespace eepro_cmd

namespace eepro_ee {  // bits of the EEPROM register
constexpr u8 clock = 0x01;
constexpr u8 select = 0x02;
constexpr u8 data_in = 0x04;  // to the EEPROM
constexpr u8 data_out = 0x08;  // from the EEPROM
constexpr u8 turn_off = 0x10;
}  // namespace eepro_ee

struct eepro_state {
  u8 variant;  // 0 Pro/10, 3 Pro/10+
  u8 eeprom_reg;
  u8 tx_lower_reg;
  u8 tx_upper_reg;
  u32 rx_base;
  u32 rx_size;
  u32 rx_end;
  u32 next_tx;
  u32 current_rx;
};
extern constinit eepro_state eepro;

// The receive area's size: a build setting of 3 to 29 KiB.
#ifndef VESK_EEPRO_RX_KIB
#define VESK_EEPRO_RX_KIB 24
#endif
static_assert(VESK_EEPRO_RX_KIB >= 3 && VESK_EEPRO_RX_KIB <= 29, "the receive area must leave room to transmit");
constexpr u32 eepro_rx_size = VESK_EEPRO_RX_KIB * 1024;

[[nodiscard]] u16 eepro_read_word(u16 base, u32 word);

extern constinit const u16 eepro_addresses[9];
constexpr u16 eepro_vendor = 0xd041, eepro_product = 0x828a;
[[nodiscard]] int eepro_probe(isa_card* card);
void eepro_remove(isa_card* card);

}  // namespace vesk
