// RTL8180 (802.11b) and RTL8185 (802.11b/g) PCI adapters as 802.11
// devices, and the RF modules that drive the radio chip behind the MAC.
#pragma once

#include "bus.h"
#include "core.h"
#include "wireless.h"

namespace vesk {

struct rtl8180_priv;

// A radio chip behind the MAC, chosen by the low byte of EEPROM word 6.
struct rf_module {
  const char* name;
  u8 id;
  void (*init)(wlan_device* dev);
  void (*stop)(wlan_device* dev);
  void (*set_channel)(wlan_device* dev, const wlan_channel* channel);
  // None for radios without ERP settings.
  void (*configure_erp)(wlan_device* dev);
};

extern const rf_module rtl8180_rf_modules[4];

constexpr u32 rtl8180_ring_slots = 8;
constexpr u32 rtl8180_channels = 14;

// The driver's area behind the wlan_device.
struct rtl8180_priv {
  port_region io;
  const rf_module* rf;
  u32 rf_second_version;  // RTL8225 only
  u32 rate_code;
  u32 rts_rate_code;
  spi_bitbash eeprom_bus;
  spi_target eeprom;
  u8* rx_ring;
  u32 rx_ring_bus;
  u32 rx_index;
  iochunk* rx_buffers[rtl8180_ring_slots];
  u8* tx_ring;
  u32 tx_ring_bus;
  u32 tx_done_index;
  u32 tx_queue_index;
  iochunk* tx_buffers[rtl8180_ring_slots];
  pci_function* func;
  u32 rx_config;
  // Per channel 1-14: CCK power in the low byte, OFDM power above it.
  u16 tx_power[rtl8180_channels];
  u32 is_8185;
  u32 rf_param;  // RTL8180 only
  u16 board_flags;
  u8 baseband;
};

inline rtl8180_priv* rtl8180_priv_of(wlan_device* dev) { return static_cast<rtl8180_priv*>(dev->priv); }

// MAC registers the RF modules program too (offsets from the I/O base).
namespace rtl_reg {
constexpr u32 tx_config = 0x40;
constexpr u32 eeprom_cmd = 0x50;  // also unlocks the configuration registers
constexpr u32 config3 = 0x59;
constexpr u32 config2 = 0x53;
constexpr u32 rf_param = 0x54;
constexpr u32 bb_data = 0x7c;
constexpr u32 bb_readback = 0x7e;
constexpr u32 rf_pins_output = 0x80;
constexpr u32 rf_pins_enable = 0x82;
constexpr u32 rf_pins_select = 0x84;
constexpr u32 rf_pins_input = 0x86;
constexpr u32 rf_timing = 0x8c;
constexpr u32 rf_ready = 0x88;
constexpr u32 gp_enable = 0x90;
constexpr u32 ant_select = 0x9f;
constexpr u32 cck_txagc = 0x9d;
constexpr u32 ofdm_txagc = 0x9e;
constexpr u32 tx_agc_ctl = 0x94;
constexpr u32 anaparam2 = 0x60;
constexpr u32 tesla = 0x5b;
constexpr u32 cw_retry = 0x2c;
constexpr u32 slot = 0xb6;
constexpr u32 eifs = 0x35;
constexpr u32 sifs = 0xb4;
constexpr u32 difs = 0xb5;
constexpr u32 cw_val = 0xbd;
}  // namespace rtl_reg

constexpr u8 rtl8180_config_unlock = 0xc0;
constexpr u8 rtl8180_config_lock = 0x00;
constexpr u8 rtl8180_config3_anaparam_write = 0x40;
constexpr u8 rtl8180_config2_dma_poll = 0x40;  // bit 6 of register 0x53 ("A")
constexpr u32 rtl8180_bb_cck = 0x10000;

// Baseband register write: bits 0-7 the value, bit 16 the CCK bank.
void rtl8180_bb_write(wlan_device* dev, u8 reg, u32 value);
void rtl8180_rf_param_write(rtl8180_priv* p, u32 word);

[[nodiscard]] int rtl8180_probe(pci_function* func);
void rtl8180_remove(pci_function* func);
extern const pci_id_entry rtl8180_ids[4];
extern const pci_id_entry rtl8185_ids[3];

}  // namespace vesk
