// 3Com 3c90x-family adapters (3c905, 3c905B, 3c905C, 3c980, 3c556 and
// relatives): registers in the I/O BAR, some behind a selected register
// window; bus-master download (transmit) and upload (receive) descriptor
// lists of 32-bit addresses; the MAC address from the serial EEPROM.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

constexpr u32 c90x_ring_size = 8;
constexpr size_t c90x_rx_buffer_size = 1536;
constexpr u32 c90x_eeprom_words_first = 23;
constexpr u32 c90x_eeprom_words_later = 32;
// Reads of the status register before a busy command is given up.
constexpr u32 c90x_command_polls = 100000;
// 1 µs waits before a busy EEPROM is given up: about a second.
constexpr u32 c90x_eeprom_polls = 1000000;

namespace c90x_reg {  // offsets from the I/O base
constexpr u32 command = 0x0e;  // write: number << 11 | argument; read: interrupt status
// Window 0.
constexpr u32 eeprom_command = 0x0a;
constexpr u32 eeprom_data = 0x0c;
// Window 2.
constexpr u32 station_address = 0x00;  // 6 bytes
constexpr u32 station_mask = 0x06;     // 3 words
constexpr u32 reset_options = 0x0c;
// Window 3.
constexpr u32 internal_config = 0x00;
constexpr u32 max_packet_size = 0x04;
constexpr u32 media_options = 0x08;
// Every window.
constexpr u32 tx_status = 0x1b;
constexpr u32 dn_list_ptr = 0x24;
constexpr u32 dn_poll_first_gen = 0x2f;
constexpr u32 up_list_ptr = 0x38;
}  // namespace c90x_reg

namespace c90x_status {  // bits of the interrupt status
constexpr u16 command_busy = 1u << 12;
constexpr u16 events = 0x0fff;
constexpr u16 tx_complete = 1u << 2;
}  // namespace c90x_status

constexpr u16 c90x_eeprom_busy = 1u << 15;
constexpr u16 c90x_3c556_reset_option = 1u << 14;
constexpr u32 c90x_xcvr_shift = 20;
constexpr u32 c90x_xcvr_mask = 0xfu << c90x_xcvr_shift;
constexpr u32 c90x_max_packet = 0x600;
// EEPROM word 22 on later adapters: a high byte of 0x5a marks a chosen
// transceiver in the low 4 bits.
constexpr u32 c90x_eeprom_xcvr_word = 22;
// Words 10 to 12: the station address, each high byte first.
constexpr u32 c90x_eeprom_mac_word = 10;

enum class c90x_cmd : u16 {
  global_reset = 0,
  select_window = 1,
  start_coax = 2,
  rx_enable = 4,
  stall = 6,  // 0 upload stall, 1 upload unstall, 2 download stall, 3 download unstall
  tx_enable = 9,
  tx_reset = 11,
  ack_interrupt = 13,
  set_interrupt_enable = 14,
  set_indication_enable = 15,
  set_rx_filter = 16,
};

namespace c90x_arg {
constexpr u16 reset_all = 4;
constexpr u16 up_stall = 0, up_unstall = 1, dn_stall = 2, dn_unstall = 3;
constexpr u16 events = 0x404;     // interrupt and indication enable
constexpr u16 ack_all = 0x661;
constexpr u16 rx_filter = 7;      // station address, multicast, broadcast
}  // namespace c90x_arg

// Descriptors: four little-endian dwords.
namespace c90x_desc {
constexpr u32 size = 16;
constexpr u32 next = 0;
constexpr u32 status = 4;  // download: frame start header; upload: packet status
constexpr u32 address = 8;
constexpr u32 length = 12;
}  // namespace c90x_desc

constexpr u32 c90x_last_fragment = 0x80000000;
constexpr u32 c90x_dn_header_first = 0x8000;  // | frame length
constexpr u32 c90x_dn_header_later = 0x10008000;
constexpr u32 c90x_up_complete = 1u << 15;
constexpr u32 c90x_up_error = 1u << 14;
constexpr u32 c90x_up_length_mask = 0x1fff;
constexpr u32 c90x_up_fragment = c90x_last_fragment | c90x_rx_buffer_size;

enum class c90x_style : u8 { first_generation = 0, later = 1 };

constexpr u8 c90x_no_window = 0xff;

// The network device's private area.
struct c90x_nic {
  bool is_3c556;
  c90x_style style;
  // The window selected last; c90x_no_window before the first.
  u8 window;
  port_region io;
  u16 eeprom[c90x_eeprom_words_later];
  u32 tx_prod;
  u32 tx_count;
  u32 tx_cons;
  u32 rx_index;
  // Rings of 8 descriptors; none while closed.
  u8* dn_ring;
  u8* up_ring;
  // Transmit buffers are borrowed from the device's transmit queue;
  // receive buffers are owned here until handed up or dropped.
  iochunk* tx_buf[c90x_ring_size];
  iochunk* rx_buf[c90x_ring_size];
  nvstore nvs;
};

// The transceiver for the media options of window 3 (bits 0 to 6 only on
// first-generation adapters).
[[nodiscard]] u32 c90x_choose_transceiver(u16 media_options);

[[nodiscard]] int c90x_probe(pci_function* func);
void c90x_remove(pci_function* func);

extern constinit const pci_id_entry c90x_ids[22];

}  // namespace vesk
