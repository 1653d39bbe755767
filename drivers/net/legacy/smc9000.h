// SMC 91C9x and 91C1xx controllers on ISA ("SMC9000"): on-chip packet
// memory run by the chip's memory unit, four register banks, and an MII
// PHY on chips that have one. An old driver behind the legacy NIC wrapper.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

namespace smc_reg {  // offsets from the I/O base, by bank
constexpr u32 bank_select = 0x0e;  // every bank; its high byte reads 0x33
// Bank 0.
constexpr u32 tcr = 0x00;
constexpr u32 rcr = 0x04;
constexpr u32 mir = 0x08;
constexpr u32 mcr = 0x0a;  // also the receive/PHY control of internal-PHY chips
// Bank 1.
constexpr u32 config = 0x00;
constexpr u32 base = 0x02;
constexpr u32 station = 0x04;  // 6 bytes
// Bank 2.
constexpr u32 mmu = 0x00;
constexpr u32 packet_number = 0x02;
constexpr u32 alloc_result = 0x03;
constexpr u32 fifo_ports = 0x04;
constexpr u32 pointer = 0x06;
constexpr u32 data = 0x08;
constexpr u32 irq_status = 0x0c;
constexpr u32 irq_mask = 0x0d;
// Bank 3.
constexpr u32 mgmt = 0x08;
constexpr u32 revision = 0x0a;
}  // namespace smc_reg

constexpr u8 smc_bank_signature = 0x33;

namespace smc_mmu {
constexpr u16 allocate = 0x20;  // + pages
constexpr u16 reset = 0x40;
constexpr u16 rx_release = 0x80;
constexpr u16 release = 0xa0;
constexpr u16 enqueue = 0xc0;
}  // namespace smc_mmu

namespace smc_ptr {
constexpr u16 write = 0x4000;
constexpr u16 tx_read = 0x6000;
constexpr u16 rx_read = 0xe000;
}  // namespace smc_ptr

namespace smc_irq {
constexpr u8 tx_done = 0x02;
constexpr u8 alloc_done = 0x08;
}  // namespace smc_irq

namespace smc_mii {  // bits of the management register
constexpr u16 data_in = 0x02;
constexpr u16 clock = 0x04;
constexpr u16 drive_one = 0x09;
constexpr u16 drive_zero = 0x08;
constexpr u16 release = 0x00;
constexpr u16 lines = 0x0f;
}  // namespace smc_mii

// The chip's name by the revision register; none for an unsupported chip.
[[nodiscard]] const char* smc9000_chip_name(u16 revision);

[[nodiscard]] u16 smc9000_mii_read(u16 base, u32 phy, u32 reg);
void smc9000_mii_write(u16 base, u32 phy, u32 reg, u16 value);

extern constinit const u16 smc9000_addresses[16];
constexpr u16 smc9000_vendor = 0xd041, smc9000_product = 0x8228;
[[nodiscard]] int smc9000_probe(isa_card* card);
void smc9000_remove(isa_card* card);

}  // namespace vesk
