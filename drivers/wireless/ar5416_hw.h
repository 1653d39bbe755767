// The hardware record of an Atheros AR5416/AR9xxx adapter and its
// operation tables.
//
// Every chip of the family is driven through one `ar5416_hw`: its
// identity, capabilities and configuration, the state that reset,
// calibration and DMA share, and three operation tables that differ by
// chip generation (private, generic and EEPROM operations). Attach fills
// the tables once by MAC version; nothing changes a slot afterwards, and a
// caller tests an optional slot before calling it.
//
// The generations' PHY, calibration and EEPROM-layout code fills its slots
// from attach entries in `ar5416_part_hooks`; an entry left empty leaves
// its slots empty, and a reset or attach that needs one refuses with
// "Operation not supported".
#pragma once

#include "bus.h"
#include "core.h"
#include "wireless.h"

namespace vesk {

struct ar5416_hw;
struct ar5416_priv;
struct ar5416_channel;
struct ar5416_cal_entry;

constexpr errfile_id ar5416_errfile = errfile_ar5416;
constexpr int ar5416_err_io = error_code(errnum::eio, errfile_ar5416);
constexpr int ar5416_err_inval = error_code(errnum::einval, errfile_ar5416);
constexpr int ar5416_err_notsup = error_code(errnum::eopnotsupp, errfile_ar5416);
constexpr int ar5416_err_nodev = error_code(errnum::enodev, errfile_ar5416);
constexpr int ar5416_err_nomem = error_code(errnum::enomem, errfile_ar5416);
constexpr int ar5416_err_noaddr = error_code(errnum::eaddrnotavail, errfile_ar5416);
constexpr int ar5416_err_inprogress = error_code(errnum::einprogress, errfile_ar5416);

// MAC versions of the chips in the id table.
enum : u32 {
  ar5416_mac_5416 = 0xc,
  ar5416_mac_5418 = 0xd,
  ar5416_mac_9160 = 0x40,
  ar5416_mac_9280 = 0x80,
  ar5416_mac_9285 = 0xc0,
  ar5416_mac_9271 = 0x140,
  ar5416_mac_9287 = 0x180,
  ar5416_mac_9300 = 0x1c0,
  ar5416_mac_9485 = 0x240,
};
constexpr bool ar5416_is_ar9300(const ar5416_hw* hw);

// Capability bits.
enum : u32 {
  ar5416_cap_rfkill = 1u << 1,
  ar5416_cap_bit4 = 1u << 4,
  ar5416_cap_no_4k_split = 1u << 5,
  ar5416_cap_rac_status = 1u << 7,
  ar5416_cap_fast_clock = 1u << 9,
  ar5416_cap_2ghz = 1u << 13,
  ar5416_cap_5ghz = 1u << 14,
  ar5416_cap_bit15 = 1u << 15,
};

// Channel flags and modes.
enum : u32 {
  ar5416_chan_cck = 0x20,
  ar5416_chan_ofdm = 0x40,
  ar5416_chan_2ghz = 0x80,
  ar5416_chan_5ghz = 0x100,
  ar5416_chan_half = 0x4000,
  ar5416_chan_quarter = 0x8000,
  ar5416_chan_ht20 = 0x10000,
  ar5416_chan_ht40plus = 0x20000,
  ar5416_chan_ht40minus = 0x40000,
  ar5416_mode_b = 0xa0,
  ar5416_mode_g = 0xc0,
  ar5416_mode_a = 0x140,
};
// Flags that two channels must share for a fast change.
constexpr u32 ar5416_chan_fast_mask = 0x701e0;

constexpr size_t ar5416_hw_channels = 38;
constexpr size_t ar5416_hw_queues = 10;
constexpr size_t ar5416_caldata_nf = 6;

struct ar5416_nf_history {
  i16 readings[5];
  u8 next;
  i16 filtered;
  u8 still_to_replace;
};

struct ar5416_caldata {
  u16 channel;
  u32 channel_flags;  // bit 1 cleared
  u32 done_kinds;
  u32 nf_cal_done;
  u32 nf_settling;
  ar5416_nf_history nf[ar5416_caldata_nf];
};

// The noise-immunity state of a channel: the levels the PHY's commands
// last applied, and what the noise-immunity step keeps between steps.
struct ar5416_ani_state {
  u8 noise_immunity;
  u8 ofdm_level;
  u8 cck_level;
  u32 alternate;
  // Set while MRC for CCK frames is off (the AR9300's command keeps it).
  u8 mrc_cck_off;
  u8 spur_immunity;
  u8 firstep;
  u8 ofdm_weak_signal;
  u8 cck_weak_signal;
  u32 listen_time;
  u32 low_signal, high_signal;
  u32 signal_at_change;
  u32 ofdm_errors, cck_errors;
};

// The AR9300's noise-immunity registers as reset left them for a channel;
// the noise-immunity commands steer relative to them.
struct ar9300_ani_baseline {
  u8 weak[6];      // weak-signal fields 1-6
  u8 ext_weak[4];  // extension weak-signal fields 1-4
  u8 firstep;
  u8 firstep_low;
  u8 cycpwr;
  u8 ext_cycpwr;
};

struct ar5416_channel {
  const wlan_channel* chan;
  ar5416_ani_state ani_state;
  u16 frequency;
  u32 flags;
  u32 mode;
  i16 noise_floor;
  ar9300_ani_baseline ani_baseline;
};

// One initial-value array: `rows` rows of `columns` cells, column 0 the
// register offset. A descriptor without cells is skipped by every writer.
struct ar5416_ini_array {
  const u32* cells;
  u32 rows;
  u32 columns;
};

// The array slots of the record.
enum ar5416_ini_slot : u32 {
  ar5416_ini_modes,
  ar5416_ini_common,
  ar5416_ini_bank0,
  ar5416_ini_bank1,
  ar5416_ini_bank2,
  ar5416_ini_bank3,
  ar5416_ini_bank6,
  ar5416_ini_bank6_tpc,
  ar5416_ini_bank7,
  ar5416_ini_bb_rfgain,
  ar5416_ini_converter,
  ar5416_ini_pcie_serdes_powersave,
  ar5416_ini_pcie_serdes,
  ar5416_ini_additional_modes,
  ar5416_ini_rx_gain,
  ar5416_ini_tx_gain,
  ar5416_ini_9271_additional_modes,
  ar5416_ini_cck_normal,
  ar5416_ini_cck_japan,
  ar5416_ini_9271_cck_normal,
  ar5416_ini_9271_cck_japan,
  ar5416_ini_9271_mode_ani,
  ar5416_ini_9271_tx_gain_high,
  ar5416_ini_9271_tx_gain_normal,
  // The AR9300 generation: MAC, baseband, radio and SoC, each in a pre,
  // core and post stage.
  ar5416_ini_mac_pre,
  ar5416_ini_mac_core,
  ar5416_ini_mac_post,
  ar5416_ini_bb_pre,
  ar5416_ini_bb_core,
  ar5416_ini_bb_post,
  ar5416_ini_radio_pre,
  ar5416_ini_radio_core,
  ar5416_ini_radio_post,
  ar5416_ini_soc_pre,
  ar5416_ini_soc_core,
  ar5416_ini_soc_post,
  ar5416_ini_count
};

// The constant arrays of one chip, as a build-time table file supplies
// them. `gains` holds the alternative gain tables that `ini_gain_choose`
// picks from (its meaning per chip is in ar5416_ini.cpp).
constexpr size_t ar5416_ini_gain_tables = 6;
struct ar5416_ini_set {
  u32 mac_version;
  // The MAC revision the set is for; -1 for every revision.
  int mac_revision;
  ar5416_ini_array arrays[ar5416_ini_count];
  ar5416_ini_array rx_gains[ar5416_ini_gain_tables];
  ar5416_ini_array tx_gains[ar5416_ini_gain_tables];
  // The second SerDes variant.
  ar5416_ini_array serdes_second;
};
// The chips' arrays. They are constants of the hardware that this source
// tree does not carry: empty unless a build-time file fills it
// (VESK_AR5416_INI_FILE), and attach refuses a chip it has no set for.
extern constinit table<ar5416_ini_set> ar5416_ini_sets;

// Receive-buffer allocation, key cache and the other helpers that need
// only this part of the record.
struct ar5416_common {
  ar5416_hw* hw;
  ar5416_priv* priv;
  wlan_device* dev;
  bool attached;
  bool cal_all_done;
  // Milliseconds of the platform clock, which a machine that stays up
  // takes past 32 bits.
  u64 cal_long_ms, cal_short_ms, cal_rearm_ms, cal_ani_ms, cal_next_ms;
  u16 cachelsz;
  u16 aid;
  u8 macaddr[6];
  u8 bssid[6];
  u8 bssidmask[6];
  u8 tx_chainmask;
  u8 rx_chainmask;
  u32 rx_bufsize;
  u32 keymax;
  u32 keyflags;
  u32 clockrate;
  u32 cycles[4];
};

struct ar5416_regulatory {
  u16 max_power;  // half dB
  u16 domain[2];
  u16 power_limit;
  u32 power_scale;
  const u16* class_pair;
};

struct ar5416_bus_ops {
  u32 kind;
  void (*read_cachesize)(ar5416_common* common, u32* words);
  bool (*eeprom_read)(ar5416_common* common, u32 offset, u16* data);
  void* unused;
  void (*set_power_save)(ar5416_common* common);
};

struct ar5416_eeprom_ops {
  int (*eeprom_check)(ar5416_hw* hw);
  u32 (*eeprom_param)(ar5416_hw* hw, u32 id);
  bool (*eeprom_load)(ar5416_hw* hw);
  int (*eeprom_version)(ar5416_hw* hw);
  int (*eeprom_revision)(ar5416_hw* hw);
  void (*board_values_set)(ar5416_hw* hw, ar5416_channel* chan);
  void (*converter_values_adjust)(ar5416_hw* hw, ar5416_channel* chan);
  void (*tx_power_set)(ar5416_hw* hw, ar5416_channel* chan, u16 reg_class, u8 antenna_reduction,
                       u8 twice_max_power, u8 power_limit, bool test);
  u16 (*spur_channel)(ar5416_hw* hw, u32 i, bool is_2ghz);
};

struct ar5416_cal_desc {
  u32 kind;
  u32 samples;
  u32 count_exponent;
  void (*collect)(ar5416_hw* hw);
  void (*post_process)(ar5416_hw* hw, u8 chains);
};

// One kind on the calibration list, which is circular.
enum : u32 { ar5416_cal_waiting = 1, ar5416_cal_running = 2, ar5416_cal_done = 3 };
struct ar5416_cal_entry {
  const ar5416_cal_desc* desc;
  u32 state;
  ar5416_cal_entry* next;
};

// The private operations, in slot order.
struct ar5416_private_ops {
  void (*calib_init)(ar5416_hw* hw);
  bool (*calib_initial)(ar5416_hw* hw, ar5416_channel* chan);
  int (*ini_choose)(ar5416_hw* hw);
  void (*ini_gain_choose)(ar5416_hw* hw);
  void (*calib_start)(ar5416_hw* hw, ar5416_cal_entry* entry);
  int (*phy_rf_set_channel)(ar5416_hw* hw, ar5416_channel* chan);
  void (*phy_spur_mitigate)(ar5416_hw* hw, ar5416_channel* chan);
  int (*phy_rf_alloc_banks)(ar5416_hw* hw);
  void (*phy_rf_free_banks)(ar5416_hw* hw);
  bool (*phy_rf_write_banks)(ar5416_hw* hw, ar5416_channel* chan, u32 modes_column);
  void (*phy_set_channel_regs)(ar5416_hw* hw, ar5416_channel* chan);
  void (*phy_activate)(ar5416_hw* hw, ar5416_channel* chan);
  int (*phy_write_ini)(ar5416_hw* hw, ar5416_channel* chan);
  void (*phy_tx_gain_init)(ar5416_hw* hw);
  void (*phy_set_rf_mode)(ar5416_hw* hw, ar5416_channel* chan);
  void (*phy_deactivate)(ar5416_hw* hw);
  void (*phy_set_delta_slope)(ar5416_hw* hw, ar5416_channel* chan);
  bool (*phy_rf_bus_claim)(ar5416_hw* hw);
  void (*phy_rf_bus_release)(ar5416_hw* hw);
  void (*phy_restore_chains)(ar5416_hw* hw);
  void (*phy_set_antenna_diversity)(ar5416_hw* hw, bool on);
  u32 (*phy_pll_value)(ar5416_hw* hw, ar5416_channel* chan);
  bool (*phy_ani_command)(ar5416_hw* hw, u32 command, int param);
  void (*phy_read_noise_floor)(ar5416_hw* hw, i16 readings[6]);
  void (*phy_spectral_scan)(ar5416_hw* hw);
  void (*phy_ani_baseline)(ar5416_hw* hw);
};

// The transmit status record.
struct ar5416_tx_status {
  u32 tstamp;
  u16 seqnum;
  u8 status;  // result flags
  u8 final_series;
  u8 rssi;
  u8 retries[3];
  u8 flags;
  u8 rssi_ctl[3];
  u8 rssi_ext[3];
  u8 qid;
  u16 desc_id;
  u8 tid;
  u32 ba_bitmap[2];
  u32 status_words[3];
};
enum : u8 {
  ar5416_txs_cause_a = 1,
  ar5416_txs_cause_b = 2,
  ar5416_txs_underrun = 4,
  ar5416_txs_cause_e = 8,
  ar5416_txs_cause_d = 16,
  ar5416_txs_sent = 32,
};
enum : u8 {
  ar5416_txf_ba_valid = 1,
  ar5416_txf_cause_c = 4,
  ar5416_txf_underrun_17 = 8,
  ar5416_txf_underrun_16 = 16,
};

struct ar5416_tx_series {
  u32 tries;
  u32 rate;
  u32 duration;
  u32 chains;
  u32 flags;
};

constexpr size_t ar5416_desc_words = 24;
constexpr size_t ar9300_tx_desc_words = 23;
constexpr size_t ar9300_txs_words = 9;

// The generic operations, in slot order. Descriptors are arrays of 32-bit
// little-endian words in DMA memory.
struct ar5416_generic_ops {
  void (*pcie_power_config)(ar5416_hw* hw, bool restore, bool power_off);
  void (*start_receive)(ar5416_hw* hw);
  void (*set_link)(u32* desc, u32 link);
  void (*link_address)(u32* desc, u32** out);
  bool (*calib_periodic)(ar5416_hw* hw, ar5416_channel* chan, u8 rx_chainmask, bool long_cal);
  bool (*read_interrupts)(ar5416_hw* hw, u32* mask);
  void (*fill_tx_segment)(ar5416_hw* hw, u32* desc, u32 seglen, bool first, bool last, const u32* first_desc,
                          u32 buf, u32 qnum);
  int (*read_tx_status)(ar5416_hw* hw, u32* desc, ar5416_tx_status* ts);
  void (*setup_tx_frame)(ar5416_hw* hw, u32* desc, u32 length, u32 type, u32 power, int key_index,
                         u32 key_type, u32 flags);
  void (*setup_tx_series)(ar5416_hw* hw, u32* desc, u32* last_desc, bool duration_update, u32 rtscts_rate,
                          u32 unused, const ar5416_tx_series* series, u32 count, u32 protection);
  void (*aggregate_first)(ar5416_hw* hw, u32* desc, u32 length);
  void (*aggregate_middle)(ar5416_hw* hw, u32* desc, u32 delimiters);
  void (*aggregate_last)(ar5416_hw* hw, u32* desc);
  void (*aggregate_clear)(ar5416_hw* hw, u32* desc);
  void (*set_dest_mask_reset)(ar5416_hw* hw, u32* desc, bool on);
  void (*phy_antenna_comb_get)(ar5416_hw* hw, void* conf);
  void (*phy_antenna_comb_set)(ar5416_hw* hw, const void* conf);
};

struct ar5416_hwq {
  u32 type;
  u32 subtype;
  u32 flags;
  u32 aifs;
  u32 cwmin;
  u32 cwmax;
  u16 short_retry;
  u16 long_retry;
  u32 cbr_period;
  u32 cbr_overflow;
  u32 burst_time;
  u32 ready_time;
};
// A queue description: the queue record from the subtype on.
using ar5416_hwq_desc = ar5416_hwq;
enum : u32 {
  ar5416_hwq_int_ok_err = 1,
  ar5416_hwq_int_desc = 2,
  ar5416_hwq_int_eol = 4,
  ar5416_hwq_int_underrun = 8,
  ar5416_hwq_dcu_misc_frag = 16,
  ar5416_hwq_burst_qcu = 64,
  ar5416_hwq_dcu_misc_200 = 128,
};

constexpr size_t ar9300_eeprom_size = 1088;
// The largest image of any layout: the default layout before the AR9300.
constexpr size_t ar5416_def_eeprom_size = 3256;
constexpr size_t ar5416_eeprom_area = ar5416_def_eeprom_size > ar9300_eeprom_size ? ar5416_def_eeprom_size
                                                                                  : ar9300_eeprom_size;
// A converter array patched by the AR9160's EEPROM layout: rows x 2 cells.
constexpr size_t ar5416_converter_copy_cells = 80;

// How often the noise-immunity commands moved each setting up and down.
struct ar5416_ani_stats {
  u32 noise_up, noise_down;
  u32 ofdm_weak_on, ofdm_weak_off;
  u32 cck_weak_high, cck_weak_low;
  u32 firstep_up, firstep_down;
  u32 spur_up, spur_down;
  u32 mrc_on, mrc_off;
};

// The attach entries of the generations' PHY, calibration and receive and
// transmit code, and the EEPROM layouts before the AR9300. Each fills its
// own slots; an empty entry leaves them empty.
struct ar5416_part_hooks {
  void (*phy_attach_older)(ar5416_hw* hw);
  void (*phy_attach_ar9280)(ar5416_hw* hw);
  void (*phy_attach_ar9300)(ar5416_hw* hw);
  void (*calib_attach_older)(ar5416_hw* hw);
  void (*calib_attach_ar9300)(ar5416_hw* hw);
  // Indexed by ar5416_layout_*.
  const ar5416_eeprom_ops* layouts[3];
};
enum : u32 { ar5416_layout_default, ar5416_layout_9287, ar5416_layout_9285 };
extern constinit ar5416_part_hooks ar5416_parts;

struct ar5416_hw {
  // 1. Register access.
  u32 (*reg_read)(ar5416_hw* hw, u32 reg);
  void* reg_unused;
  void (*reg_write)(ar5416_hw* hw, u32 value, u32 reg);
  void (*burst_begin)(ar5416_hw* hw);
  void (*burst_end)(ar5416_hw* hw);
  void (*reg_rmw)(ar5416_hw* hw, u32 reg, u32 set, u32 clear);
  mmio_region regs;
  // 2, 3.
  wlan_device* dev;
  ar5416_common common;
  // 4.
  ar5416_regulatory regulatory;
  // 5. Identity.
  const ar5416_bus_ops* bus_ops;
  u16 device_id;
  u16 subsystem_id;
  u32 mac_version;
  u16 mac_rev;
  u16 phy_rev;
  u16 radio_rev;
  u32 pcie;
  // 6. Configuration words.
  u32 pcie_powersave_mode;
  u32 serdes_enable;
  u32 serdes_variant;
  u32 power_override;
  u8 analog_pause;
  u32 ani_enable;
  u32 rx_mitigation;
  u32 tx_mitigation;
  u32 spur_mode;
  u16 spur_table[10];
  u8 tx_trigger_max;
  u16 ani_poll_ms;
  u8 power_save_offset;
  // 7. Capabilities.
  u32 caps;
  u8 tx_chainmask;
  u8 rx_chainmask;
  u8 tx_chains;
  u8 rx_chains;
  u8 gpio_count;
  u8 rfkill_gpio;
  u8 rfkill_polarity;
  u8 rx_status_len;
  u8 tx_desc_len;
  // 8. Channels.
  ar5416_channel channels[ar5416_hw_channels];
  ar5416_channel* current;
  // 9. EEPROM.
  u8 eeprom[ar5416_eeprom_area];
  const ar5416_eeprom_ops* eeprom_ops;
  u32 eeprom_flags;
  u32 analog_top_fix;
  // The converter array as the AR9160's layout patches it (the chip
  // tables are read-only); the converter descriptor points here once patched.
  u32 converter_copy[ar5416_converter_copy_cells];
  // 10. Noise floor.
  u32 nf_regs[6];
  i16 nf_limits[6];
  // 11. Calibration.
  ar5416_caldata* caldata;
  const ar5416_cal_desc* cal_descs[3];
  u32 cal_supported;
  ar5416_cal_entry* cal_current;
  u32 cal_meas[3][4];
  u16 cal_samples;
  // The entries by kind (I/Q, ADC gain, ADC DC) and the list's ends.
  ar5416_cal_entry cal_entries[3];
  ar5416_cal_entry* cal_first;
  ar5416_cal_entry* cal_last;
  // Power-amplifier offset calibration: the last result, the interval
  // (1 to 8) and how many long calibrations still skip it.
  u32 pa_last;
  u8 pa_interval;
  u8 pa_skip;
  // Temperature compensation: the transmit gains reset left, the
  // temperature at reset, the correction last applied.
  u32 tcomp_base_gains[22];
  u32 tcomp_reset_temp;
  i32 tcomp_correction;
  // 12. Queues and interrupts.
  ar5416_hwq hwq[ar5416_hw_queues];
  u32 txq_ok, txq_err, txq_desc, txq_eol, txq_underrun;
  u32 imrs2;
  u32 intr_enable;
  u32 imask;
  u32 intr_txqs;
  u32 gen_timer_trigger;
  u32 gen_timer_thresh;
  u16 tx_trigger;
  u32* txs_ring;
  u32 txs_start;
  u32 txs_end;
  u16 txs_index;
  u8 txs_count;
  // 13. Power and reset.
  u32 power_mode;
  bool needs_full_reset;
  u32 power_control;
  u32 ar9300_40d8;
  // 14. MAC timing.
  u32 sta_id1_defaults;
  u32 misc_mode;
  u32 slot_time;
  u32 coverage_class;
  u32 global_tx_timeout;
  // 15.
  ar5416_private_ops priv_ops;
  ar5416_generic_ops ops;
  // 16.
  void* rf_banks;
  // 17. Noise immunity.
  u32 ani_functions;
  u32 ani_enabled;
  u32 ani_listen_threshold;
  u32 avg_signal;
  ar5416_ani_stats ani_stats;
  // Error rates per second that raise (high) or lower (low) immunity.
  u32 ani_ofdm_high, ani_ofdm_low, ani_cck_high, ani_cck_low;
  // The register fields of the older PHY's noise-immunity command, one
  // list per field, one entry per level.
  i32 ani_noise_lists[4][5];
  // 18.
  u8 cur_tx_chainmask;
  u8 cur_rx_chainmask;
  // 19.
  u32 gpio_mask;
  u32 gpio_values;
  // 20.
  ar5416_ini_array ini[ar5416_ini_count];
};

constexpr bool ar5416_is_ar9300(const ar5416_hw* hw) { return hw->mac_version >= ar5416_mac_9300; }

// ---- Register access ----
u32 ar5416_reg_read(ar5416_hw* hw, u32 reg);
void ar5416_reg_write(ar5416_hw* hw, u32 value, u32 reg);
void ar5416_reg_rmw(ar5416_hw* hw, u32 reg, u32 set, u32 clear);
inline u32 rd(ar5416_hw* hw, u32 reg) { return hw->reg_read(hw, reg); }
inline void wr(ar5416_hw* hw, u32 reg, u32 value) { hw->reg_write(hw, value, reg); }
inline void rmw(ar5416_hw* hw, u32 reg, u32 set, u32 clear) { hw->reg_rmw(hw, reg, set, clear); }
inline void set_bits(ar5416_hw* hw, u32 reg, u32 bits) { rmw(hw, reg, bits, 0); }
inline void clear_bits(ar5416_hw* hw, u32 reg, u32 bits) { rmw(hw, reg, 0, bits); }
// Writes `value` into the field `mask` (its low bit is the field's start).
void ar5416_field_write(ar5416_hw* hw, u32 reg, u32 mask, u32 value);
inline void burst_begin(ar5416_hw* hw) {
  if (hw->burst_begin) hw->burst_begin(hw);
}
inline void burst_end(ar5416_hw* hw) {
  if (hw->burst_end) hw->burst_end(hw);
}
[[nodiscard]] bool ar5416_wait_reg(ar5416_hw* hw, u32 reg, u32 mask, u32 value, u32 timeout_us);

// ---- Attach (ar5416_attach.cpp) ----
// A record ready for attach: accessors over the registers, bus operations.
void ar5416_hw_init(ar5416_hw* hw, mmio_region regs, u16 device_id, const ar5416_bus_ops* bus);
[[nodiscard]] int ar5416_hw_attach(ar5416_hw* hw);
void ar5416_hw_detach(ar5416_hw* hw);
[[nodiscard]] int ar5416_caps_fill(ar5416_hw* hw);
[[nodiscard]] int ar5416_radio_rev_read(ar5416_hw* hw);
[[nodiscard]] int ar5416_reg_test(ar5416_hw* hw);
void ar5416_generation_dispatch(ar5416_hw* hw);
// A short name of the chip, for console lines.
const char* ar5416_chip_name(u32 mac_version);

// ---- Power, chip reset and PLL (ar5416_power.cpp) ----
enum : u32 { ar5416_reset_power_on = 0, ar5416_reset_warm = 1, ar5416_reset_cold = 2 };
enum : u32 { ar5416_power_awake = 0, ar5416_power_full_sleep = 1 };
[[nodiscard]] bool ar5416_reset_chip(ar5416_hw* hw, u32 type);
[[nodiscard]] bool ar5416_rtc_reset(ar5416_hw* hw, u32 type);
[[nodiscard]] bool ar5416_set_power_mode(ar5416_hw* hw, u32 mode);
void ar5416_pll_init(ar5416_hw* hw, ar5416_channel* chan);
[[nodiscard]] bool ar5416_warm_reset(ar5416_hw* hw);
[[nodiscard]] bool ar5416_cold_reset(ar5416_hw* hw);
void ar5416_pcie_power_config(ar5416_hw* hw, bool restore, bool power_off);
void ar9300_pcie_power_config(ar5416_hw* hw, bool restore, bool power_off);
// All ones when the PLL never reports a measurement.
u32 ar5416_pll_measure(ar5416_hw* hw);

// ---- Initial-value arrays (ar5416_ini.cpp) ----
[[nodiscard]] int ar5416_ini_choose(ar5416_hw* hw);
void ar5416_ini_gain_choose(ar5416_hw* hw);
[[nodiscard]] int ar9300_ini_choose(ar5416_hw* hw);
void ar9300_ini_gain_choose(ar5416_hw* hw);
void ar5416_cck_filter_choose(ar5416_hw* hw);
void ar5416_ini_write_column(ar5416_hw* hw, const ar5416_ini_array& array, u32 column, u32* counter);
void ar5416_ini_write_mode_ani(ar5416_hw* hw, ar5416_channel* chan);

// ---- Reset onto a channel and MAC settings (ar5416_reset.cpp) ----
[[nodiscard]] int ar5416_hw_reset(ar5416_hw* hw, ar5416_channel* chan, ar5416_caldata* caldata, bool fast);
void ar5416_clock_rate_set(ar5416_hw* hw);
void ar5416_mac_timing_set(ar5416_hw* hw);
void ar5416_station_mode_set(ar5416_hw* hw);
void ar5416_bssid_write(ar5416_hw* hw);
void ar5416_bssid_mask_write(ar5416_common* common);
void ar5416_mcast_filter_set(ar5416_hw* hw, u32 low, u32 high);
bool ar5416_key_reset(ar5416_common* common, u32 entry);
u32 ar5416_antenna_get(ar5416_hw* hw);
void ar5416_antenna_set(ar5416_hw* hw, u32 antenna);
void ar5416_gpio_input(ar5416_hw* hw, u32 pin);
u32 ar5416_gpio_read(ar5416_hw* hw, u32 pin);
void ar5416_set_power_limit(ar5416_hw* hw, u32 limit, bool test);
u16 ar5416_reg_class(const ar5416_regulatory* reg, const ar5416_channel* chan);
void ar5416_centre_freqs(const ar5416_hw* hw, const ar5416_channel* chan, u16 out[3]);
void ar5416_coef_split(u32 coefficient, u32* mantissa, u32* exponent);
u32 ar5416_bit_reverse(u32 value, u32 n);
void ar5416_channel_init(ar5416_channel* entry, const wlan_channel* chan);
ar5416_channel* ar5416_channel_current(wlan_device* dev, ar5416_hw* hw);
void ar5416_power_limit_apply(ar5416_hw* hw, u16 effective, u16 requested, u16* out_effective);
void ar5416_reg_8318_clear(ar5416_hw* hw);
// The calibration data set for a channel (noise-floor history reset).
void ar5416_caldata_init(ar5416_hw* hw, ar5416_caldata* caldata, const ar5416_channel* chan);

// ---- Interrupts and hardware queues (ar5416_intr.cpp) ----
bool ar5416_intr_pending(ar5416_hw* hw);
void ar5416_intr_disable(ar5416_hw* hw);
void ar5416_intr_enable(ar5416_hw* hw);
void ar5416_intr_set(ar5416_hw* hw, u32 mask);
void ar5416_txq_intr_take(ar5416_hw* hw, u32* queues);
bool ar5416_tx_trigger_adjust(ar5416_hw* hw, bool raise);
int ar5416_hwq_setup(ar5416_hw* hw, u32 type, const ar5416_hwq_desc* desc);
bool ar5416_hwq_set_props(ar5416_hw* hw, u32 q, const ar5416_hwq_desc* desc);
bool ar5416_hwq_release(ar5416_hw* hw, u32 q);
bool ar5416_hwq_reset(ar5416_hw* hw, u32 q);
void ar5416_hwq_masks_write(ar5416_hw* hw);
bool ar5416_hwq_pending(ar5416_hw* hw, u32 q);

// ---- Descriptors and interrupt status (ar5416_desc.cpp) ----
void ar5416_attach_desc_ops(ar5416_hw* hw);
void ar9300_attach_desc_ops(ar5416_hw* hw);
void ar5416_setup_rx_desc(ar5416_hw* hw, u32* desc, u32 size, u32 flags);
u16 ar9300_desc_checksum(const u32* desc);
// The AR9300 transmit-status ring: allocated below 4 GiB at attach.
constexpr u32 ar9300_txs_entries = 64;
[[nodiscard]] int ar9300_txs_ring_alloc(ar5416_hw* hw);
void ar9300_txs_ring_free(ar5416_hw* hw);
void ar9300_txs_ring_reset(ar5416_hw* hw);

// ---- Receive and transmit paths (ar5416.cpp) ----
struct ar5416_rx_status {
  u32 tstamp;
  u16 length;
  u8 errors;  // ar5416_rxe_*
  u8 phy_error;
  i8 rssi;
  u8 key_index;
  u8 rate;
  u8 antenna;
  u8 more;
  u8 rssi_ctl[3];
  u8 rssi_ext[3];
  u8 in_aggregate;
  u8 more_aggregate;
  u8 flags;
};
enum : u8 { ar5416_rxe_crc = 0x01, ar5416_rxe_phy = 0x02, ar5416_rxe_decrypt = 0x08, ar5416_rxe_mic = 0x10 };
// 0, or the in-progress error while the chip has not finished the descriptor.
[[nodiscard]] int ar5416_rx_decode(ar5416_hw* hw, const u32* desc, ar5416_rx_status* rs);
// Stops receive DMA; `reset_needed` is set when the chip must be reset to stop.
[[nodiscard]] bool ar5416_rx_dma_stop(ar5416_hw* hw, bool* reset_needed);
// Air time in microseconds; `phy` is ar5416_chan_cck or ar5416_chan_ofdm.
u32 ar5416_frame_duration(const ar5416_hw* hw, u32 phy, u32 kbps, u32 length, bool short_preamble);

// ---- AR9300 EEPROM (ar5416_eeprom9300.cpp) ----
extern const ar5416_eeprom_ops ar9300_eeprom_ops;
// The five default images in the order of their template versions 2, 5,
// 4, 3 and 6: board data of reference designs that this tree does not
// carry. Empty unless a build-time file fills it (VESK_AR9300_EEPROM_FILE).
extern constinit table<const u8*> ar9300_default_images;
bool ar9300_eeprom_load(ar5416_hw* hw);
u32 ar9300_eeprom_param(ar5416_hw* hw, u32 id);
u32 ar9300_eeprom_tx_gain_type(ar5416_hw* hw);
u32 ar9300_eeprom_rx_gain_type(ar5416_hw* hw);
const u8* ar9300_eeprom_spur_list(ar5416_hw* hw, bool is_2ghz);
int ar9300_eeprom_interpolate(int f, const int* x, const int* y, int n);
void ar9300_board_values_set(ar5416_hw* hw, ar5416_channel* chan);
bool ar9300_write_verify(ar5416_hw* hw, u32 reg, u32 value);

// ---- AR9300 transmit power (ar5416_eeprom9300.cpp) ----
// The per-rate target powers of a channel, lowered by the conformance test
// limits, the antenna gain, the regulatory maximum and the chain count,
// into the rate power registers with each chain's open-loop correction;
// the highest target (with `test`, nothing programmed) or the channel's
// frame power ends in `regulatory.max_power`. The power-reduction index is
// `regulatory.power_scale` (0 none, 1-4).
void ar9300_tx_power_set(ar5416_hw* hw, ar5416_channel* chan, u16 domain, u8 antenna_reduction, u8 twice_max_power,
                         u8 power_limit, bool test);

// ---- PHY operations (ar5416_phy.cpp, ar9280_phy.cpp, ar9300_phy.cpp) ----
// Noise-immunity commands (the first argument of phy_ani_command).
enum : u32 {
  ar5416_ani_cmd_present = 0x01,
  ar5416_ani_cmd_noise_immunity = 0x02,
  ar5416_ani_cmd_ofdm_weak_signal = 0x04,
  ar5416_ani_cmd_cck_weak_signal = 0x08,
  ar5416_ani_cmd_firstep = 0x10,
  ar5416_ani_cmd_spur_immunity = 0x20,
  ar5416_ani_cmd_mrc_cck = 0x100,
};
// The record of the antenna-combining operations (phy_antenna_comb_get
// and _set).
struct ar5416_antenna_comb {
  u8 main;
  u8 alternate;
  u8 bias;
  i32 lna_gain;
  u8 mode;
  // AR9300 only: bits 30 and 29 of its combining register.
  u8 bit30;
  u8 bit29;
};
// The parameters of a spectral scan.
struct ar5416_spectral_scan {
  u8 fft_period, period, count, short_repeat_count, endless_count;
  u8 radar_1, radar_2, radar_3;
  bool short_repeat;
};
void ar5416_phy_attach_older(ar5416_hw* hw);
void ar9280_phy_attach(ar5416_hw* hw);
void ar9300_phy_attach(ar5416_hw* hw);
// The modes column of a channel's mode in the initial-value arrays, 0 for
// a mode that has none.
u32 ar5416_modes_column(u32 mode);
// Writes `value` into the 3-bit field at `first_bit` (counting from 1) of
// an RF bank's serial data, in byte lane `lane` of its words.
void ar5416_rf_bank_field(u32* bank, u32 value, u32 first_bit, u32 lane);
// The 9-bit noise-floor field of a register as a signed value.
i16 ar5416_nf_sign_extend(u32 field);
// The pilot and bin masks of a spur `p` from the channel's centre (in
// units of 100 kHz / 32).
void ar5416_spur_masks_write(ar5416_hw* hw, i32 p);
// Spectral-scan programming; none stops a scan.
// The generations lay the same three registers out at their own offsets.
struct ar5416_spectral_regs {
  u32 control, radar, radar_ext;
};
void ar5416_spectral_scan_write(ar5416_hw* hw, const ar5416_spectral_regs& regs, const ar5416_spectral_scan* scan);
void ar5416_phy_spectral_scan_set(ar5416_hw* hw, const ar5416_spectral_scan* scan);
void ar9300_phy_spectral_scan_set(ar5416_hw* hw, const ar5416_spectral_scan* scan);
// The AR9300 helpers that reset and calibration call directly.
void ar9300_set_rx_buffer_size(ar5416_hw* hw, u32 size);
void ar9300_set_chains(ar5416_hw* hw, u8 rx_mask, u8 tx_mask);
void ar9300_ini_write_column(ar5416_hw* hw, const ar5416_ini_array& array, u32 column);

// ---- EEPROM layouts before the AR9300 (ar5416_eeprom*.cpp) ----
extern const ar5416_eeprom_ops ar5416_def_eeprom_ops;
extern const ar5416_eeprom_ops ar9287_eeprom_ops;
extern const ar5416_eeprom_ops ar9285_eeprom_ops;

// What a layout tells the shared load and check: where its words start,
// how many it loads, its image size and the multi-byte fields that a
// byte-swapped image needs converted a second time.
struct ar5416_eep_layout {
  u32 first_word;
  u32 words;
  u32 image_size;
  const u16* fields16;
  u32 fields16_count;
  const u16* fields32;
  u32 fields32_count;
};
// Spur entries: 16-bit channel, range low byte, range high byte.
constexpr u32 ar5416_eep_spurs = 5;
constexpr u32 ar5416_eep_spur_size = 4;

[[nodiscard]] bool ar5416_eep_read_word(ar5416_common* common, u32 word, u16* out);
[[nodiscard]] bool ar5416_eep_load(ar5416_hw* hw, const ar5416_eep_layout& layout);
[[nodiscard]] int ar5416_eep_check(ar5416_hw* hw, const ar5416_eep_layout& layout);
int ar5416_eep_version(ar5416_hw* hw);
int ar5416_eep_revision(ar5416_hw* hw);
// Parameters 2-9 and 14-16: the common header's, 0 for the others.
u32 ar5416_eep_header_param(ar5416_hw* hw, u32 id);
u16 ar5416_eep_fbin_to_freq(u8 fbin, bool is_2ghz);
u8 ar5416_eep_freq_to_fbin(u32 freq, bool is_2ghz);
int ar5416_eep_interpolate(int t, int x1, int x2, int y1, int y2);
bool ar5416_eep_bracket(u8 value, const u8* list, u32 n, u32* low, u32* high);
// Fills entries 0 to (max - min) / 2 (at most 63) of `out`; nothing when
// max is below min.
void ar5416_eep_fill_vpd(u8 power_min, u8 power_max, const u8* powers, const u8* vpds, u32 n, u8 out[64]);
// `out` gets the entry's frequency byte and 4 (legacy) or 8 (HT) powers.
void ar5416_eep_legacy_target_power(ar5416_hw* hw, const ar5416_channel* chan, const u8* table, u32 count,
                                    u8 out[5], bool extension);
void ar5416_eep_ht_target_power(ar5416_hw* hw, const ar5416_channel* chan, const u8* table, u32 count, u8 out[9],
                                bool synthesiser);
u8 ar5416_eep_edge_power(u16 freq, const u8* edges, u32 count, bool is_2ghz);

// The pier records of one chain: power intercepts [gains][n], then VPD
// intercepts [gains][n], `stride` bytes from one pier to the next.
struct ar5416_eep_piers {
  const u8* records;
  u32 stride;
  u32 gains;
  u32 intercepts;
  const u8* freqs;
  u32 count;
};
void ar5416_eep_pdadc_table(ar5416_hw* hw, const ar5416_channel* chan, const ar5416_eep_piers& piers, u8 overlap,
                            u16 boundaries[4], u8 pdadc[128], u32 gains, u16 unused_boundary);
// The unused-gain boundary that repeats the last used gain's.
constexpr u16 ar5416_eep_repeat_boundary = 0xffff;

// The conformance-test index and edges of a layout.
struct ar5416_eep_ctls {
  const u8* index;
  u32 count;
  const u8* edges;
  u32 entry_size;   // bytes per index entry
  u32 edge_count;   // edges per chain count
  u32 chain_groups; // chain counts an entry holds
};
// Walks the index for one mode; `limit` carries from one mode to the next.
void ar5416_eep_ctl_limit(ar5416_hw* hw, const ar5416_channel* chan, const ar5416_eep_ctls& ctls, u16 reg_class,
                          u32 mode, u8* limit);
// The target powers of one conformance-test mode (`powers` entries 1 to
// `count` of a lookup's output).
struct ar5416_eep_mode {
  u32 mode;
  u8* powers;
  u32 count;
};
// Lowers every mode's targets to its limit and the scaled power; the limit
// starts at 63 and carries over, or starts again at every mode.
void ar5416_eep_ctl_targets(ar5416_hw* hw, const ar5416_channel* chan, const ar5416_eep_ctls& ctls, u16 reg_class,
                            const ar5416_eep_mode* modes, u32 count, bool reset_per_mode, int scaled);
void ar5416_eep_analog_write(ar5416_hw* hw, u32 reg, u32 value);
void ar5416_eep_analog_rmw(ar5416_hw* hw, u32 reg, u32 mask, u32 shift, u32 value);
// Chips before revision 2.0 of the AR5416.
bool ar5416_eep_early_chip(const ar5416_hw* hw);
// The PD gains of a mask, from bit 3 down; their count.
u32 ar5416_eep_gains(u32 mask, u32 max_gains, u32 gains[4]);
void ar5416_eep_gain_register(ar5416_hw* hw, u32 count, const u32 gains[4]);
// Moves the PDADC table down by d entries (up for a negative d).
void ar5416_eep_pdadc_move(u8 pdadc[128], int d);
void ar5416_eep_pdadc_write(ar5416_hw* hw, u32 offset, const u8 pdadc[128]);
u32 ar5416_eep_boundary_word(u8 overlap, const u16 boundaries[4]);
// Rate powers: the low 6 bits of four rates, rate a in bits 31-24.
u32 ar5416_eep_rate_word(u8 a, u8 b, u8 c, u8 d);
// The 36 rate powers from the target powers (entries 1-4 of `ofdm` and
// `cck`, 1-8 of `ht20`); the CCK rates only on 2.4 GHz.
void ar5416_eep_rates_fill(u8 rates[36], const u8 ofdm[5], const u8 cck[5], const u8 ht20[9], bool is_2ghz);
// The rate-power registers; `cck_lower` comes off the CCK rates only.
void ar5416_eep_rates_write(ar5416_hw* hw, const u8 rates[36], bool is_2ghz, int cck_lower);
// Every rate limited to 63; the largest.
u8 ar5416_eep_rates_limit(u8 rates[36]);
// Raises (or lowers) every rate, keeping it within the 6-bit field.
void ar5416_eep_rates_shift(u8 rates[36], int by);
u32 ar5416_eep_chains(u32 mask);
// Spur channel i of a band: from the record's table (spur mode 1) or the
// image's spur entries (mode 2); 0x8000 for none.
u16 ar5416_eep_spur(ar5416_hw* hw, u32 i, bool is_2ghz, const u8* spurs);

// The layouts' slots (ar5416_eeprom_def.cpp, _9287.cpp, _9285.cpp).
u32 ar5416_def_eeprom_param(ar5416_hw* hw, u32 id);
void ar5416_def_board_values_set(ar5416_hw* hw, ar5416_channel* chan);
void ar5416_def_converter_values_adjust(ar5416_hw* hw, ar5416_channel* chan);
void ar5416_def_tx_power_set(ar5416_hw* hw, ar5416_channel* chan, u16 reg_class, u8 antenna_reduction,
                             u8 twice_max_power, u8 power_limit, bool test);
u16 ar5416_def_spur_channel(ar5416_hw* hw, u32 i, bool is_2ghz);
u32 ar9287_eeprom_param(ar5416_hw* hw, u32 id);
void ar9287_board_values_set(ar5416_hw* hw, ar5416_channel* chan);
void ar9287_tx_power_set(ar5416_hw* hw, ar5416_channel* chan, u16 reg_class, u8 antenna_reduction,
                         u8 twice_max_power, u8 power_limit, bool test);
u16 ar9287_spur_channel(ar5416_hw* hw, u32 i, bool is_2ghz);
u32 ar9285_eeprom_param(ar5416_hw* hw, u32 id);
void ar9285_board_values_set(ar5416_hw* hw, ar5416_channel* chan);
void ar9285_tx_power_set(ar5416_hw* hw, ar5416_channel* chan, u16 reg_class, u8 antenna_reduction,
                         u8 twice_max_power, u8 power_limit, bool test);
u16 ar9285_spur_channel(ar5416_hw* hw, u32 i, bool is_2ghz);

// ---- Noise immunity (ar5416_ani.cpp) ----
bool ar5416_ani_command(ar5416_hw* hw, u32 command, int param);
void ar5416_ani_init(ar5416_hw* hw);
void ar5416_ani_restart(ar5416_hw* hw, bool scanning);
void ar5416_ani_step(ar5416_hw* hw, ar5416_channel* chan);
void ar5416_ani_counters_restart(ar5416_hw* hw);
void ar5416_ani_set_ofdm_level(ar5416_hw* hw, u32 level);
void ar5416_ani_set_cck_level(ar5416_hw* hw, u32 level);
void ar5416_cycles_update(ar5416_common* common);
u32 ar5416_listen_time(ar5416_common* common);
// The receive filter as the receive path keeps it (ar5416.cpp).
u32 ar5416_rx_filter_read(ar5416_hw* hw);
void ar5416_rx_filter_write(ar5416_hw* hw, u32 value);

// ---- Calibration timer and noise floor (ar5416_caltimer.cpp) ----
// The platform clock in milliseconds.
u64 ar5416_now_ms();
void ar5416_calib_step(ar5416_hw* hw);
// Call only while associated: the timer runs only then.
void ar5416_calib_timers_restart(ar5416_common* common);
void ar5416_calib_timer_stop(ar5416_common* common);
bool ar5416_calib_due(const ar5416_common* common, u64 now_ms);
// True when nothing was re-armed.
bool ar5416_calib_rearm(ar5416_hw* hw);
void ar5416_calib_entry_begin(ar5416_hw* hw, ar5416_cal_entry* entry);
// Maximum, minimum and nominal of the channel's band (2.4 GHz for none).
const i16* ar5416_nf_limits(const ar5416_hw* hw, const ar5416_channel* chan);
void ar5416_nf_start(ar5416_hw* hw, bool update);
void ar5416_nf_load(ar5416_hw* hw, ar5416_channel* chan);
// True when the history was updated.
bool ar5416_nf_read(ar5416_hw* hw, ar5416_channel* chan);
void ar5416_nf_history_reset(ar5416_hw* hw, const ar5416_channel* chan);
void ar5416_nf_clear_9300(ar5416_hw* hw);

// ---- Calibration before the AR9300 (ar5416_calib.cpp) ----
enum : u32 { ar5416_cal_adc_gain = 1, ar5416_cal_adc_dc = 2, ar5416_cal_iq = 4 };
// Indices of the entries and descriptors.
enum : u32 { ar5416_cal_slot_iq = 0, ar5416_cal_slot_gain = 1, ar5416_cal_slot_dc = 2 };
void ar5416_calib_attach_old(ar5416_hw* hw);
void ar5416_calib_init(ar5416_hw* hw);
[[nodiscard]] bool ar5416_calib_initial(ar5416_hw* hw, ar5416_channel* chan);
void ar5416_calib_start(ar5416_hw* hw, ar5416_cal_entry* entry);
bool ar5416_calib_periodic(ar5416_hw* hw, ar5416_channel* chan, u8 rx_chainmask, bool long_cal);
bool ar5416_calib_kind_supported(u32 kind, const ar5416_channel* chan, u32 mask);
[[nodiscard]] bool ar5416_calib_offset(ar5416_hw* hw, u32 mode);
void ar5416_pa_cal_mac140(ar5416_hw* hw, bool at_reset);
void ar5416_pa_cal_9285(ar5416_hw* hw, bool at_reset);
void ar5416_temp_compensate(ar5416_hw* hw);
// Steps the calibration list: `busy` is the register and bit that read set
// while a measurement runs. True when no measurement is in progress.
bool ar5416_calib_list_step(ar5416_hw* hw, u8 rx_chainmask, u32 busy_reg, u32 busy_bit);

// ---- AR9300-generation calibration (ar9300_calib.cpp) ----
void ar9300_calib_attach(ar5416_hw* hw);
void ar9300_calib_init(ar5416_hw* hw);
[[nodiscard]] bool ar9300_calib_initial(ar5416_hw* hw, ar5416_channel* chan);
void ar9300_calib_start(ar5416_hw* hw, ar5416_cal_entry* entry);
bool ar9300_calib_periodic(ar5416_hw* hw, ar5416_channel* chan, u8 rx_chainmask, bool long_cal);
void ar9300_calib_iq_collect(ar5416_hw* hw);
void ar9300_calib_iq_apply(ar5416_hw* hw, u8 chains);
// True when coefficients were written.
bool ar9300_tx_iq_solve(ar5416_hw* hw);
void ar9300_iq_outlier_fix(i32* values, u32 count, i32 limit);

}  // namespace vesk
