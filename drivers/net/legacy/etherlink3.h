// The EtherLink III core: 3Com's windowed register set with a command
// register, a data FIFO and a transmit status stack, shared by the 3c509
// (on the ISA ID port and on EISA), the 3c529 (MCA), the 3c515 (ISAPnP)
// and the 3c59x (PCI) old drivers behind the legacy NIC wrapper.
//
// etherlink3.cpp holds the core (EEPROM, probe, transmit, poll, disable);
// t509.cpp the "3c509" root with its ID port and the EISA and MCA glues.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

namespace el3_reg {  // offsets from the I/O base
constexpr u32 command = 0x0e;  // 16-bit: write a command, read the status
// Window 0.
constexpr u32 config_control = 0x04;
constexpr u32 address_config = 0x06;
constexpr u32 resource_config = 0x08;
constexpr u32 eeprom_command = 0x0a;
constexpr u32 eeprom_data = 0x0c;
// Window 1.
constexpr u32 fifo = 0x00;
constexpr u32 rx_status = 0x08;
constexpr u32 tx_status = 0x0b;  // 8-bit
constexpr u32 tx_free = 0x0c;
// Window 2.
constexpr u32 station_address = 0x00;  // 6 bytes
// Window 4.
constexpr u32 media_status = 0x0a;
}  // namespace el3_reg

namespace el3_cmd {  // command number in bits 11-15, argument in bits 0-10
constexpr u16 global_reset = 0x0000;
constexpr u16 window = 0x0800;  // + window number
constexpr u16 start_coax = 0x1000;
constexpr u16 rx_disable = 0x1800;
constexpr u16 rx_enable = 0x2000;
constexpr u16 rx_reset = 0x2800;
constexpr u16 rx_discard = 0x4000;
constexpr u16 tx_enable = 0x4800;
constexpr u16 tx_disable = 0x5000;
constexpr u16 tx_reset = 0x5800;
constexpr u16 ack_irq = 0x6800;  // + status bits
constexpr u16 set_irq_enable = 0x7000;
constexpr u16 set_status_enable = 0x7800;
constexpr u16 set_rx_filter = 0x8000;
constexpr u16 rx_early_threshold = 0x883c;
constexpr u16 tx_start_threshold = 0x9810;
constexpr u16 stop_coax = 0xb800;
}  // namespace el3_cmd

namespace el3_status {  // bits of the status register
constexpr u16 latch = 0x0001;
constexpr u16 rx_complete = 0x0010;
constexpr u16 in_progress = 0x1000;
// The bits the acknowledge command takes.
constexpr u16 ack_mask = 0x00ff;
}  // namespace el3_status

namespace el3_rx {  // bits of the receive status
constexpr u16 incomplete = 0x8000;
constexpr u16 error = 0x4000;
constexpr u16 count = 0x07ff;
}  // namespace el3_rx

namespace el3_tx {  // bits of the transmit status
constexpr u8 present = 0x80;
constexpr u8 errors = 0x1c;
}  // namespace el3_tx

namespace el3_config {  // configuration control bits: media fitted
constexpr u16 tp = 1u << 9;
constexpr u16 coax = 1u << 12;
constexpr u16 aui = 1u << 13;
constexpr u16 enable = 0x0001;
}  // namespace el3_config

constexpr u16 el3_eeprom_busy = 0x8000;
constexpr u16 el3_eeprom_read = 0x80;  // + word number
namespace el3_word {  // EEPROM words
constexpr u8 station = 0;  // words 0 to 2
constexpr u8 product = 3;
constexpr u8 manufacturer = 7;
constexpr u8 address_config = 8;
}  // namespace el3_word
constexpr u16 el3_manufacturer = 0x6d50;

enum class el3_media : u8 { tp, aui, coax };

// Where the data path registers sit: the 3c509 and 3c59x keep them in
// window 1, the 3c515 at other offsets.
struct el3_layout {
  u32 fifo;
  u32 rx_status;
  u32 tx_status;
  u32 tx_free;
  u8 tx_errors;  // status bits that need the transmitter reset
};
extern const el3_layout el3_window1;

// The medium found by the last successful probe.
extern constinit el3_media etherlink3_media;

// Reads one EEPROM word through window 0; 0xffff when it stays busy.
[[nodiscard]] u16 etherlink3_eeprom_read(u16 base, u8 word);
// The shared probe on the record's I/O address: 1 when the adapter is
// ready, 0 when its product word or medium does not fit.
[[nodiscard]] int etherlink3_probe_common(wrapped_nic* nic, u16 product, u16 mask);
void etherlink3_disable(wrapped_nic* nic);

// The data path on the given registers. The transmit pads the frame to a
// multiple of four bytes in the FIFO; it returns an error code when the
// frame is too long or the FIFO does not make room.
[[nodiscard]] int el3_send(u16 base, const el3_layout& at, wrapped_nic* nic, const u8* destination, u16 type,
                           u32 length, const u8* payload);
// Reads the frame at the head of the receive FIFO into the packet buffer
// and discards it from the FIFO; 1 when one was read. Every length the
// adapter reports is cut to what the buffer holds.
[[nodiscard]] int el3_take(u16 base, const el3_layout& at, wrapped_nic* nic, bool report_errors);
// Waits while a command is in progress.
void el3_wait_command(u16 base);

}  // namespace vesk
