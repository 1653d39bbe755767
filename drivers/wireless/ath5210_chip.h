// The hardware layer of the AR5210/AR5211/AR5212-family driver.
//
// Every chip operation takes the chip record. Generation 0 is the AR5210,
// 1 the AR5211, 2 the AR5212 family; most registers move or change shape
// between them, which the operations hide from the driver above.
#pragma once

#include "core.h"
#include "bus.h"

namespace vesk {

struct ath5210_nic;

// The error kinds the chip layer reports; detail 0 throughout, so that a
// code names its kind and this driver, and the poll can test for them.
namespace ath5210_err {
constexpr int nomem = error_code(errnum::enomem, errfile_ath5210);
constexpr int io = error_code(errnum::eio, errfile_ath5210);
constexpr int inval = error_code(errnum::einval, errfile_ath5210);
constexpr int notsup = error_code(errnum::enotsup, errfile_ath5210);
constexpr int again = error_code(errnum::eagain, errfile_ath5210);
constexpr int timedout = error_code(errnum::etimedout, errfile_ath5210);
constexpr int busy = error_code(errnum::ebusy, errfile_ath5210);
constexpr int in_progress = error_code(errnum::einprogress, errfile_ath5210);
constexpr int nodev = error_code(errnum::enodev, errfile_ath5210);
}  // namespace ath5210_err

// ---- EEPROM contents ---------------------------------------------------------

// Bits of the EEPROM header word.
namespace ath5210_band {
constexpr u16 a = 1u << 0;
constexpr u16 b = 1u << 1;
constexpr u16 g = 1u << 2;
constexpr u16 radio_switch = 1u << 14;
}  // namespace ath5210_band

// Per-mode index of the EEPROM data.
enum : u32 { ath5210_mode_a = 0, ath5210_mode_b = 1, ath5210_mode_g = 2 };

// One power curve of a pier: the hardware's control (or detector) value x
// at each point and the power y there, in the curve's own units.
struct ath5210_curve {
  u8 points;
  u8* x;
  i16* y;
};

struct ath5210_pier {
  u16 channel;  // MHz
  i16 max_power;
  i16 min_power;
  ath5210_curve* curves;  // four, by curve number; heap
};

struct ath5210_target_power {
  u16 channel;  // MHz
  u16 p6_24, p36, p48, p54;
};

struct ath5210_edge {
  u16 channel;  // MHz
  u16 power;
  u32 flag;
};

constexpr u32 ath5210_max_piers[3] = {10, 4, 4};
constexpr u32 ath5210_max_targets[3] = {10, 2, 3};

struct ath5210_eeprom {
  u16 version;
  u16 header;
  u16 cal_format_word;
  u16 layout_word;
  u16 cal_start_word;
  u8 rfkill_pin;
  u32 rfkill_polarity;
  u32 ant_ctl_word[3][3];
  u16 phy9844[3], phy9848[3];
  u8 phy9850lo[3];
  i8 phy9850hi[3];
  u16 phy9828[3], phy9834a[3], phy9834b[3], phy9864[3];
  i16 phy9968[3];
  u16 phy9924[3], phya20c[3], rf_flag[3], curve_mask[3], rf_val_c[3];
  u16 dr_phy9844[3], dr_phy9848[3];
  u8 dr_phy9850lo[3];
  i8 dr_phy9850hi[3];
  u16 dr_phya20c[3];
  u16 rf_val_a[3][4], rf_val_b[3][4];
  u16 cck_delta, cck_delta_2484, cck_offset;
  u16 rx_corr_i[3], rx_corr_q[3];
  u8 pier_count[3];
  u8 curve_count[3];
  u8 curve_list[3][4];
  ath5210_pier piers_a[10], piers_b[4], piers_g[4];
  u8 target_count[3];
  ath5210_target_power targets_a[10], targets_b[2], targets_g[3];
  u8 ctl_count;
  u8 ctl_codes[32];
  ath5210_edge edges[32][8];
};

// ---- descriptors ---------------------------------------------------------------

struct ath5210_rx_status {
  u16 length;
  u16 timestamp;
  u8 flags;  // ath5210_rxerr bits; 0 when received without error
  u8 phy_error;
  i8 signal;
  u8 key_index;
  u8 rate;
  u8 antenna;
  u8 more;
};

namespace ath5210_rxerr {
constexpr u8 crc = 1u << 0;
constexpr u8 phy = 1u << 1;
constexpr u8 fifo = 1u << 2;
constexpr u8 decrypt_crc = 1u << 3;
constexpr u8 mic = 1u << 4;
}  // namespace ath5210_rxerr

struct ath5210_tx_status {
  u16 seq;
  u16 timestamp;
  u8 flags;  // ath5210_txerr bits; 0 when sent
  u8 rate;
  u8 final_retries;
  u8 final_rate_index;
  u8 ack_signal;
  u8 short_retries;
  u8 long_retries;
  u8 virtual_collision;  // 2 when the generation-2 status says so, else 1
};

namespace ath5210_txerr {
constexpr u8 excessive_retries = 1u << 0;
constexpr u8 filtered = 1u << 1;
constexpr u8 fifo_underrun = 1u << 2;
}  // namespace ath5210_txerr

// Flags of the transmit set-up.
namespace ath5210_txflag {
constexpr u32 clear_dest_mask = 0x01;
constexpr u32 no_ack = 0x02;
constexpr u32 rts = 0x04;
constexpr u32 cts = 0x08;
constexpr u32 interrupt = 0x10;
constexpr u32 veol = 0x20;
}  // namespace ath5210_txflag

// Interrupt bits of the chip's mask and of the status the poll sees.
namespace ath5210_int {
constexpr u32 rx_ok = 1u << 0;
constexpr u32 rx_desc = 1u << 2;
constexpr u32 rx_eol = 1u << 4;
constexpr u32 rx_overrun = 1u << 5;
constexpr u32 tx_ok = 1u << 6;
constexpr u32 tx_desc = 1u << 7;
constexpr u32 tx_err = 1u << 8;
constexpr u32 tx_eol = 1u << 10;
constexpr u32 tx_underrun = 1u << 11;
constexpr u32 fatal = 1u << 19;
constexpr u32 gpio = 1u << 24;
constexpr u32 global = 1u << 31;
}  // namespace ath5210_int

struct ath5210_chip;

struct ath5210_desc_ops {
  int (*setup_rx)(ath5210_chip* chip, u32* desc, u32 size, u32 flags);
  int (*setup_tx)(ath5210_chip* chip, u32* desc, u32 length, u32 header_length, u32 frame_type,
                  u32 power, u32 rate, u32 tries, u32 key_index, u32 antenna, u32 flags,
                  u32 rts_rate, u32 rts_duration);
  int (*tx_status)(ath5210_chip* chip, const u32* desc, ath5210_tx_status* status);
  int (*rx_status)(ath5210_chip* chip, const u32* desc, ath5210_rx_status* status);
};

// ---- transmit queue ------------------------------------------------------------

struct ath5210_queue {
  u32 type;  // 0 inactive, 1 data
  u32 subtype;
  u16 flags;  // bits 0-8 the queue's interrupts, then special settings
  i32 aifs_adjust;
  i32 cw_min_shift;
  i32 cw_max_shift;
  u32 cbr_period, cbr_overflow;
  u32 burst_time, ready_time;
};

// ---- the chip record ------------------------------------------------------------

struct ath5210_gain_ladder {
  u8 step;
  u8 measured;
  u8 target;
  u8 low;
  u8 high;
  u8 correction;
  u8 state;  // 0 inactive, 1 active, 2 measurement requested, 3 change needed
};

struct pci_function;

struct ath5210_chip {
  ath5210_nic* nic;
  mmio_region regs;
  const pci_function* func;  // none on a bare chip (tests)
  u32 irq_mask;
  u32 irq_enable;
  u16 channel_freq;  // the channel last programmed
  u16 channel_hw;
  u32 double_rate;
  u32 rx_corr_running;
  u32 silicon_rev;
  u16 mac_version;
  u16 phy_rev;
  u16 radio_rev;
  u32 generation;
  u32 radio_kind;
  u32 aifs, cw_min, cw_max, retry_override, retry_limit;
  u8 station[6];
  u8 bssid[6];
  u8 bssid_mask[6];
  u16 modes;
  u16 limit_2ghz_low, limit_2ghz_high;
  u16 limit_5ghz_low, limit_5ghz_high;
  ath5210_eeprom eeprom;
  ath5210_queue queue;
  u32 queues_in_use;
  u32 queue_masks[9];
  u32* rf_buffer;
  u32 rf_rows;
  u32 rf_fields;
  u8 rf_bank_first[8];
  ath5210_gain_ladder gain;
  u8 curve_tables[2][4][64];
  u8 power_table[128];
  i16 curve_min[4], curve_max[4];
  u16 rate_power[16];
  i16 max_power;
  i16 power_offset;
  i16 kept_cck_offset;
  ath5210_desc_ops desc;
};

// Band flags of a channel's hardware value, and its modulation bits.
namespace ath5210_chan {
constexpr u16 cck = 0x20;
constexpr u16 ofdm = 0x40;
constexpr u16 ghz2 = 0x80;
constexpr u16 ghz5 = 0x100;
}  // namespace ath5210_chan

// ---- EEPROM (ath5210_eeprom.cpp) ----
[[nodiscard]] int ath5210_eeprom_read(ath5210_chip* chip, u32 offset, u16* out);
[[nodiscard]] int ath5210_eeprom_init(ath5210_chip* chip);
void ath5210_eeprom_free(ath5210_chip* chip);
[[nodiscard]] int ath5210_eeprom_mac(ath5210_chip* chip, u8 mac[6]);
int ath5210_eeprom_board_check(ath5210_chip* chip);
u16 ath5210_eeprom_channel(u16 version, u8 channel, u32 mode);
ath5210_pier* ath5210_eeprom_piers(ath5210_chip* chip, u32 mode);

// ---- descriptors, DMA and interrupts (ath5210_desc.cpp) ----
[[nodiscard]] int ath5210_install_desc_ops(ath5210_chip* chip);
void ath5210_rx_dma_start(ath5210_chip* chip);
[[nodiscard]] int ath5210_rx_dma_stop(ath5210_chip* chip);
void ath5210_set_rx_desc_ptr(ath5210_chip* chip, u32 address);
[[nodiscard]] int ath5210_tx_dma_start(ath5210_chip* chip, u32 queue);
[[nodiscard]] int ath5210_tx_dma_stop(ath5210_chip* chip, u32 queue);
[[nodiscard]] int ath5210_set_tx_desc_ptr(ath5210_chip* chip, u32 queue, u32 address);
int ath5210_irq_pending(ath5210_chip* chip);
[[nodiscard]] int ath5210_irq_status(ath5210_chip* chip, u32* out);
u32 ath5210_set_irq_mask(ath5210_chip* chip, u32 bits);
[[nodiscard]] int ath5210_raise_tx_trigger(ath5210_chip* chip, bool increase);

// ---- MAC control, GPIO and radio switch (ath5210_mac.cpp) ----
int ath5210_set_station_address(ath5210_chip* chip, const u8 address[6]);
int ath5210_set_station_mode(ath5210_chip* chip);
void ath5210_set_sta_bits(ath5210_chip* chip, bool on);
void ath5210_set_bssid(ath5210_chip* chip, const u8 bssid[6], u32 association_id);
[[nodiscard]] int ath5210_set_bssid_mask(ath5210_chip* chip, const u8 mask[6]);
void ath5210_rx_unit_start(ath5210_chip* chip);
void ath5210_rx_unit_stop(ath5210_chip* chip);
void ath5210_set_mcast_filter(ath5210_chip* chip, u32 word0, u32 word1);
void ath5210_set_rx_filter(ath5210_chip* chip, u32 filter);
int ath5210_keycache_reset(ath5210_chip* chip, u32 index);
[[nodiscard]] int ath5210_gpio_input(ath5210_chip* chip, u32 pin);
[[nodiscard]] int ath5210_gpio_output(ath5210_chip* chip, u32 pin);
u32 ath5210_gpio_read(ath5210_chip* chip, u32 pin);
[[nodiscard]] int ath5210_gpio_write(ath5210_chip* chip, u32 pin, u32 value);
void ath5210_gpio_set_irq(ath5210_chip* chip, u32 pin, u32 level);
void ath5210_radio_enable(ath5210_chip* chip);
void ath5210_radio_disable(ath5210_chip* chip);

// ---- transmit queue (ath5210_queue.cpp) ----
[[nodiscard]] int ath5210_txq_setup(ath5210_chip* chip, u32 type, const ath5210_queue* record);
[[nodiscard]] int ath5210_txq_set_props(ath5210_chip* chip, const ath5210_queue* record);
void ath5210_txq_release(ath5210_chip* chip);
int ath5210_txq_reset(ath5210_chip* chip);

// ---- RF banks and gain ladder (ath5210_rf.cpp) ----
u32 ath5210_bit_reverse(u32 value, u32 width);
struct ath5210_rf_field_desc {
  u8 bank;
  u8 id;
  u8 width;
  u16 position;  // 1-based bit position in the bank's bit string
  u8 lane;
};
u32 ath5210_rf_field(ath5210_chip* chip, const ath5210_rf_field_desc* table, u32 value, u32 id,
                     bool set);
// The field table of the chip's radio (by kind and radio revision).
const ath5210_rf_field_desc* ath5210_rf_fields_of(const ath5210_chip* chip, u32* count);

// The radio vendor's data for one radio kind: the bank rows with a value
// per initial-value column, and the 64-row gain table with a value per RF
// band. `alternate` is the set for the older radio (kind 2 up to radio
// revision 0x34) or the older silicon (kind 7 up to revision 0xef).
struct ath5210_rf_bank_row {
  u8 bank;
  u16 reg;
  u32 value[5];
};
struct ath5210_rf_gain_row {
  u16 reg;
  u32 value[2];
};
struct ath5210_radio_data {
  const ath5210_rf_bank_row* banks;
  u32 bank_rows;
  const ath5210_rf_gain_row* gain;  // 64 rows
  const ath5210_radio_data* alternate;
};
// Indexed by radio kind (0-7); none are built in, so the pointer is null
// unless a build supplies them.
extern constinit const ath5210_radio_data* ath5210_radio_tables;

[[nodiscard]] int ath5210_rf_banks(ath5210_chip* chip, u16 freq, u16 hw_value, u32 column);
[[nodiscard]] int ath5210_rf_gain_table(ath5210_chip* chip, u32 band);
[[nodiscard]] int ath5210_rf_gain_defaults(ath5210_chip* chip);
int ath5210_rf_gain_check(ath5210_chip* chip);

// ---- attach (ath5210_attach.cpp) ----
struct pci_function;
[[nodiscard]] int ath5210_attach(ath5210_nic* nic, mmio_region regs, const pci_function* func,
                                 u32 generation, ath5210_chip** out);
void ath5210_detach(ath5210_chip* chip);
int ath5210_set_capabilities(ath5210_chip* chip);
[[nodiscard]] int ath5210_get_capability(const ath5210_chip* chip, u32 capability, u32 argument,
                                         u32* result);
u16 ath5210_radio_revision(ath5210_chip* chip, u16 band);
[[nodiscard]] int ath5210_wake_reset(ath5210_chip* chip, u16 hw_value);

// ---- transmit power (ath5210_power.cpp) ----
[[nodiscard]] int ath5210_set_tx_power(ath5210_chip* chip, u16 freq, u16 hw_value, u32 mode,
                                       u32 limit);
void ath5210_fill_curve(i32 minimum, i32 maximum, const i16* powers, const u8* values, u32 points,
                        u8* out, u32 format);
void ath5210_write_power_table(ath5210_chip* chip);

// ---- channel programming and calibration (ath5210_phy.cpp) ----
[[nodiscard]] int ath5210_channel_ok(const ath5210_chip* chip, u16 freq, u16 hw_value);
[[nodiscard]] int ath5210_set_channel(ath5210_chip* chip, u16 freq, u16 hw_value);
[[nodiscard]] int ath5210_noise_floor(ath5210_chip* chip, u16 freq);
[[nodiscard]] int ath5210_calibrate(ath5210_chip* chip);
i16 ath5210_interpolate(i32 x, i32 x1, i32 x2, i32 y1, i32 y2);

}  // namespace vesk
