// Vendor-14e4 gigabit controllers (and four boards of other vendors built
// on them): registers reached through the configuration-space window,
// chip identification, the PHY behind the MI interface, the chip reset
// with its boot-code handshake, and the status block and three rings.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

[[nodiscard]] int g14e4_probe(pci_function* func);
void g14e4_remove(pci_function* func);

constexpr size_t g14e4_id_count = 82;
extern const pci_id_entry g14e4_ids[g14e4_id_count];

// Chip flags: what identification found out about the controller.
enum : u32 {
  g14e4_core_gen6 = 1u << 0,
  g14e4_core_gen5 = 1u << 1,
  g14e4_core_gen4 = 1u << 2,
  g14e4_core_gen3 = 1u << 3,
  g14e4_core_gen2 = 1u << 4,
  g14e4_pci_express = 1u << 5,
  g14e4_pcix_mode = 1u << 6,
  g14e4_pci_high_speed = 1u << 7,
  g14e4_clkreq_quirk = 1u << 8,
  g14e4_reg7c04_quirk = 1u << 9,
  g14e4_power_unit_present = 1u << 10,
  g14e4_mgmt_fw = 1u << 11,
  g14e4_mgmt_engine = 1u << 12,
  g14e4_eeprom_write_protect = 1u << 13,
  g14e4_eeprom_unprotected = 1u << 14,
  g14e4_asic3_variant = 1u << 15,
  g14e4_tagged_status = 1u << 16,
  g14e4_pause_autoneg = 1u << 17,
};

// PHY flags.
enum : u32 {
  g14e4_phy_serdes = 1u << 0,
  g14e4_phy_mii_serdes = 1u << 1,
  g14e4_phy_fast = 1u << 2,
  g14e4_phy_speed_10_100 = 1u << 3,
  g14e4_phy_shadow4_fix = 1u << 4,
  g14e4_phy_serdes_cfg_skip = 1u << 5,
  g14e4_phy_keep_aux7_default = 1u << 6,
  g14e4_phy_dsp_fixup_1 = 1u << 7,
  g14e4_phy_dsp_fixup_2 = 1u << 8,
  g14e4_phy_dsp_fixup_3 = 1u << 9,
  g14e4_phy_dsp_fixup_4 = 1u << 10,
  g14e4_phy_dsp_fixup_4_trim = 1u << 11,
  g14e4_phy_link_irq = 1u << 12,
};

// What identification of a probed device found, for diagnostics.
struct g14e4_identity {
  u32 revision;
  u32 chip_flags;
  u32 phy_flags;
  u32 phy_id;
  u32 led_control;
  u16 speed;   // 10, 100, 1000; 0xffff none yet
  u8 duplex;   // 1 full, 0 half; 0xff none yet
};
// False when the device is not one of this driver's.
[[nodiscard]] bool g14e4_identify(const network_device* dev, g14e4_identity* out);

}  // namespace vesk
