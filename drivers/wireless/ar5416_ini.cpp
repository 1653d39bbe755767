// AR5416-family initial-value arrays: which of a chip's arrays the record
// points at, and the writers that walk them.
//
// The arrays themselves are constants of the hardware that this tree does
// not carry. A build-time file may supply them (VESK_AR5416_INI_FILE, a
// CMake cache path, off by default); without it `ar5416_ini_sets` is
// empty, and attach refuses every chip with "Operation not supported"
// and a console line naming the missing arrays.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

#ifdef VESK_AR5416_INI_FILE
#include VESK_AR5416_INI_FILE
#else
constinit table<ar5416_ini_set> ar5416_ini_sets{};
#endif

namespace {

constexpr u32 reg_pll_status = 0x7868;
constexpr u32 reg_ani_6bit = 0xa208;

// Parameters read here.
enum : u32 { param_minor = 14, param_rx_gain = 18, param_tx_gain = 20 };

// The set for the chip: one for its revision before one for every revision.
const ar5416_ini_set* find_set(const ar5416_hw* hw) {
  const ar5416_ini_set* any = nullptr;
  for (const ar5416_ini_set& set : ar5416_ini_sets) {
    if (set.mac_version != hw->mac_version) continue;
    if (set.mac_revision == hw->mac_rev) return &set;
    if (set.mac_revision < 0 && !any) any = &set;
  }
  return any;
}

bool present(const ar5416_ini_array& a, u32 columns) { return a.cells && a.rows && a.columns == columns; }

int refuse(const ar5416_hw* hw, const char* what) {
  printf("ar5416: no %s initial-value arrays for the %s (MAC 0x%x); Operation not supported\n", what,
         ar5416_chip_name(hw->mac_version), hw->mac_version);
  return ar5416_err_notsup;
}

u32 param(ar5416_hw* hw, u32 id) { return hw->eeprom_ops ? hw->eeprom_ops->eeprom_param(hw, id) : 0; }

void take(ar5416_hw* hw, const ar5416_ini_set& set, ar5416_ini_slot slot) { hw->ini[slot] = set.arrays[slot]; }

}  // namespace

int ar5416_ini_choose(ar5416_hw* hw) {
  const ar5416_ini_set* set = find_set(hw);
  if (!set) return refuse(hw, "mode and common");
  if (!present(set->arrays[ar5416_ini_modes], 6)) return refuse(hw, "mode");
  if (!present(set->arrays[ar5416_ini_common], 2)) return refuse(hw, "common");
  for (u32 slot = ar5416_ini_modes; slot < ar5416_ini_mac_pre; ++slot) {
    // The CCK filters come with ar5416_cck_filter_choose.
    if (slot == ar5416_ini_cck_normal || slot == ar5416_ini_cck_japan) continue;
    take(hw, *set, static_cast<ar5416_ini_slot>(slot));
  }
  if (hw->serdes_variant == 1 && set->serdes_second.cells)
    hw->ini[ar5416_ini_pcie_serdes_powersave] = set->serdes_second;
  return 0;
}

int ar9300_ini_choose(ar5416_hw* hw) {
  const ar5416_ini_set* set = find_set(hw);
  if (!set) return refuse(hw, "MAC, baseband and radio");
  if (!present(set->arrays[ar5416_ini_mac_core], 2)) return refuse(hw, "MAC");
  if (!present(set->arrays[ar5416_ini_bb_core], 2)) return refuse(hw, "baseband");
  if (!present(set->arrays[ar5416_ini_radio_core], 2)) return refuse(hw, "radio");
  for (u32 slot = ar5416_ini_mac_pre; slot < ar5416_ini_count; ++slot)
    take(hw, *set, static_cast<ar5416_ini_slot>(slot));
  take(hw, *set, ar5416_ini_pcie_serdes);
  take(hw, *set, ar5416_ini_pcie_serdes_powersave);
  take(hw, *set, ar5416_ini_additional_modes);
  return 0;
}

void ar5416_ini_gain_choose(ar5416_hw* hw) {
  const ar5416_ini_set* set = find_set(hw);
  if (!set) return;
  const u32 mac = hw->mac_version;
  const u32 minor = param(hw, param_minor);
  if (mac == ar5416_mac_9287) {
    hw->ini[ar5416_ini_rx_gain] = set->rx_gains[0];
    hw->ini[ar5416_ini_tx_gain] = set->tx_gains[0];
  } else if (mac == ar5416_mac_9280) {
    const u32 rx_kind = param(hw, param_rx_gain);
    const u32 rx = minor > 16 && rx_kind == 1 ? 0 : minor > 16 && rx_kind == 0 ? 1 : 2;
    hw->ini[ar5416_ini_rx_gain] = set->rx_gains[rx];
    const bool high = minor > 18 && param(hw, param_tx_gain) == 1;
    hw->ini[ar5416_ini_tx_gain] = set->tx_gains[high ? 0 : 1];
  } else if (mac == ar5416_mac_9285 || mac == ar5416_mac_9271) {
    const bool high = param(hw, param_tx_gain) == 1;
    const bool pll_one = (rd(hw, reg_pll_status) & 7) == 1;
    hw->ini[ar5416_ini_tx_gain] = set->tx_gains[(high ? 2 : 0) + (pll_one ? 1 : 0)];
  }
}

void ar9300_ini_gain_choose(ar5416_hw* hw) {
  const ar5416_ini_set* set = find_set(hw);
  if (!set) return;
  const u32 tx_kind = ar9300_eeprom_tx_gain_type(hw);
  if (tx_kind < 4) hw->ini[ar5416_ini_tx_gain] = set->tx_gains[tx_kind];
  const bool ar9485_1 = hw->mac_version == ar5416_mac_9485 && hw->mac_rev == 1;
  hw->ini[ar5416_ini_rx_gain] = set->rx_gains[!ar9485_1 && ar9300_eeprom_rx_gain_type(hw) == 1 ? 1 : 0];
}

void ar5416_cck_filter_choose(ar5416_hw* hw) {
  if (hw->mac_version != ar5416_mac_9287) return;
  const ar5416_ini_set* set = find_set(hw);
  if (!set) return;
  take(hw, *set, ar5416_ini_cck_normal);
  take(hw, *set, ar5416_ini_cck_japan);
}

void ar5416_ini_write_column(ar5416_hw* hw, const ar5416_ini_array& array, u32 column, u32* counter) {
  if (!array.cells || column >= array.columns) return;
  burst_begin(hw);
  for (u32 r = 0; r < array.rows; ++r) {
    const u32* row = array.cells + r * array.columns;
    wr(hw, row[0], row[column]);
    // Long runs of writes overrun the chip's host-interface FIFO without a
    // breath now and then.
    if (++*counter % 64 == 0) efi_delay_us(1);
  }
  burst_end(hw);
}

void ar5416_ini_write_mode_ani(ar5416_hw* hw, ar5416_channel* chan) {
  u32 column;
  switch (chan->mode) {
    case ar5416_mode_a:
    case 0x10100: column = 1; break;
    case 0x20100:
    case 0x40100: column = 2; break;
    case 0x20080:
    case 0x40080: column = 3; break;
    case ar5416_mode_g:
    case ar5416_mode_b:
    case 0x10080: column = 4; break;
    default: return;
  }
  const ar5416_ini_array& a = hw->ini[ar5416_ini_9271_mode_ani];
  if (!a.cells || column >= a.columns) return;
  burst_begin(hw);
  for (u32 r = 0; r < a.rows; ++r) {
    const u32* row = a.cells + r * a.columns;
    if (row[0] == reg_ani_6bit)
      rmw(hw, row[0], row[column] & 0x3f, 0x3f);
    else
      wr(hw, row[0], row[column]);
  }
  burst_end(hw);
}

}  // namespace vesk
