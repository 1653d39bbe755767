// The AR5210-family driver instance: the private area of its 802.11
// device, shared by the driver and the chip reset.
#pragma once

#include "core.h"
#include "bus.h"
#include "drivers/wireless/ath5210_chip.h"
#include "wireless.h"

namespace vesk {

// One descriptor's record: the first 16 serve reception, the next 16
// transmission, the last is never used.
struct ath5210_buf {
  list_node links;
  u32* desc;
  u32 desc_bus;
  iochunk* chunk;
  u32 chunk_bus;
};

constexpr u32 ath5210_rx_bufs = 16;
constexpr u32 ath5210_tx_bufs = 16;
constexpr u32 ath5210_bufs = 33;
constexpr u32 ath5210_desc_size = 32;

struct ath5210_nic {
  pci_function* func;
  mmio_region regs;
  wlan_device* dev;
  ath5210_chip* chip;
  wlan_hardware* hw;
  u32 irq_enabled;
  ath5210_buf* bufs;
  u8* desc_area;
  u32 desc_bus;
  u64 desc_size;
  u16 cache_line;
  u32 flags;  // bit 0: not ready
  u32 rx_filter;
  const wlan_channel* channel;
  u32 irq_mask;
  u8 bssid_mask[6];
  u32 rx_buf_size;
  list_node rx_list;
  u32* rx_link;
  list_node tx_free;
  u32 tx_free_count;
  u32 tx_queue;
  u32* tx_link;
  list_node tx_pending;
  u32 queue_ready;
  u16 rfkill_pin;
  u32 rfkill_polarity;
  u64 last_calibration;  // ticks, which pass 2^32 within hours of power-on
  u32 tx_power;
  u32 rate_code;
  u32 rts_rate_code;
};

constexpr u32 ath5210_not_ready = 1u << 0;

u8 ath5210_rate_to_code(u16 rate);

// The chip reset onto a channel (ath5210_reset.cpp).
[[nodiscard]] int ath5210_reset(ath5210_chip* chip, const wlan_channel* channel, bool change);
[[nodiscard]] int ath5210_wake(ath5210_chip* chip);
[[nodiscard]] int ath5210_reset_control(ath5210_chip* chip, u32 bits);
int ath5210_phy_off(ath5210_chip* chip);
[[nodiscard]] int ath5210_write_initial_values(ath5210_chip* chip, u32 column, bool change);

// The initial register values, per generation and radio kind. They are
// the chip vendor's data and none are built in: without them the reset
// refuses and says what is missing. Tests install tables of their own.
struct ath5210_mode_row {
  u16 reg;
  u32 value[5];  // by initial-value column
};
struct ath5210_common_row {
  u16 reg;
  u32 value;
  u32 kind;  // 1: read the register, discarding the value
};
struct ath5210_value_table {
  const ath5210_mode_row* mode;
  u32 mode_rows;
  const ath5210_common_row* common;
  u32 common_rows;
};
struct ath5210_initial_values {
  ath5210_value_table gen2;           // every AR5212-family chip first
  ath5210_value_table gen2_radio[8];  // then its radio's, by kind
  const ath5210_common_row* gain_a;   // 64 rows each
  const ath5210_common_row* gain_b;
  ath5210_value_table gen1;
  ath5210_value_table gen0;  // common rows only
};
extern constinit const ath5210_initial_values* ath5210_initial_tables;

}  // namespace vesk
