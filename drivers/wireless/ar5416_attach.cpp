// AR5416-family chip attach: identity from the version register, the
// generation's operation tables, the register test, the EEPROM and the
// capabilities it gives.
#include "drivers/wireless/ar5416_hw.h"

namespace vesk {

// Function table that ar5416_generation_dispatch and eeprom_attach go through for everything
// except the AR9300 EEPROM layout, which is named directly. An entry may be null: the dispatch
// then skips that hook, and eeprom_attach refuses the chip when its layout is null. The layouts
// are indexed by the ar5416_layout constants, so their order has to match those.
constinit ar5416_part_hooks ar5416_parts{
    .phy_attach_older = ar5416_phy_attach_older,
    .phy_attach_ar9280 = ar9280_phy_attach,
    .phy_attach_ar9300 = ar9300_phy_attach,
    .calib_attach_older = ar5416_calib_attach_old,
    .calib_attach_ar9300 = ar9300_calib_attach,
    .layouts = {&ar5416_def_eeprom_ops, &ar9287_eeprom_ops, &ar9285_eeprom_ops},
};

namespace {

namespace reg {
constexpr u32 power_control = 0x4004;
constexpr u32 srev = 0x4020;
constexpr u32 serdes_data = 0x4040;
constexpr u32 serdes_end = 0x4044;
constexpr u32 phy_rev = 0x9818;
constexpr u32 sta_id0 = 0x8000;
constexpr u32 phy_test = 0x9820;
constexpr u32 phy_base = 0x9800;
constexpr u32 phy_analog_shift = 0x98d8;
constexpr u32 phy_analog_clock = 0x9880;
constexpr u32 phy_radio_rev = 0x9c00;
constexpr u32 ar9300_40d8 = 0x40d8;
}  // namespace reg

// Version register, new format: the low byte reads 0xff.
constexpr u32 srev_new_format = 0xff;
constexpr u32 srev_version_mask = 0xfffc0000;
// The mask keeps bits 18 and up but the shift is only 12, so versions in the new format are
// multiples of 0x40. A register of 0x000c01ff gives version 0xc0, revision 1 and, with bit 13
// clear, PCI Express.
constexpr u32 srev_version_shift = 12;
constexpr u32 srev_revision_shift = 8;
constexpr u32 srev_legacy_bit = 1u << 13;
constexpr u32 power_control_bits = 0x24000;

constexpr u16 known_devices[] = {0x0023, 0x0024, 0x0027, 0x0029, 0x002a, 0x002b,
                                 0x002c, 0x002d, 0x002e, 0x0030, 0x0032};
constexpr u32 known_versions[] = {ar5416_mac_5416, ar5416_mac_5418, ar5416_mac_9160, ar5416_mac_9280,
                                  ar5416_mac_9285, ar5416_mac_9271, ar5416_mac_9287, ar5416_mac_9300,
                                  ar5416_mac_9485};

// The SerDes set-up of the first AR5416 and AR5418 parts without PCI
// Express power saving.
constexpr u32 serdes_5416[] = {0x9248fc00, 0x24924924, 0x28000029, 0x57160824, 0x25980579,
                               0x00000000, 0x1aaabe40, 0xbe105554, 0x000e1007};

// Two complementary pairs, so every bit is written as both 0 and 1, next to neighbours of equal
// and of opposite value.
constexpr u32 reg_test_patterns[] = {0x55555555, 0xaaaaaaaa, 0x66666666, 0x99999999};

// Parameter numbers of eeprom_param used here.
enum : u32 {
  // Words of the MAC address, first byte high: bytes 0-1, 2-3, 4-5.
  param_mac_01 = 4,
  param_mac_23 = 3,
  param_mac_45 = 2,
  param_regdmn0 = 5,
  param_regdmn1 = 6,
  param_bands = 8,
  param_rfsilent = 9,
  param_minor = 14,
  param_tx_mask = 15,
  param_rx_mask = 16,
  param_fast_clock = 17,
  param_cap_34 = 34,
};

// Each round clears the lowest set bit, so the loop runs once per set bit: 5 becomes 4, then 0,
// and gives 2.
u32 popcount(u32 v) {
  u32 n = 0;
  for (; v; v &= v - 1) ++n;
  return n;
}

// Destructive test of one register. The old value goes back only when every pattern held; a
// mismatch returns at once, and the attach then fails. The value printed comes from a second read,
// so it can differ from the one that failed the comparison.
bool test_one(ar5416_hw* hw, u32 r) {
  const u32 saved = rd(hw, r);
  for (u32 i = 0; i < 256; ++i) {
    // The same count goes into both halves, 0x12 giving 0x00120012. The upper byte of each half
    // stays zero here and is covered by the fixed patterns below.
    const u32 pattern = i << 16 | i;
    wr(hw, r, pattern);
    if (rd(hw, r) != pattern) {
      printf("ar5416: register 0x%x holds 0x%x after 0x%x\n", r, rd(hw, r), pattern);
      return false;
    }
  }
  for (u32 pattern : reg_test_patterns) {
    wr(hw, r, pattern);
    if (rd(hw, r) != pattern) {
      printf("ar5416: register 0x%x holds 0x%x after 0x%x\n", r, rd(hw, r), pattern);
      return false;
    }
  }
  wr(hw, r, saved);
  return true;
}

// Chooses the EEPROM layout, loads and checks it.
int eeprom_attach(ar5416_hw* hw) {
  // Stays null only when the chosen slot of the hook table is null; the test further down turns
  // that into an error.
  const ar5416_eeprom_ops* ops = nullptr;
  if (hw->mac_version >= ar5416_mac_9300)
    ops = &ar9300_eeprom_ops;
  else if (hw->mac_version == ar5416_mac_9287)
    ops = ar5416_parts.layouts[ar5416_layout_9287];
  else if (hw->mac_version == ar5416_mac_9271 || hw->mac_version == ar5416_mac_9285)
    ops = ar5416_parts.layouts[ar5416_layout_9285];
  else
    ops = ar5416_parts.layouts[ar5416_layout_default];
  // The address of the operations identifies the AR9300 case, which is refused before any load
  // when there are no default images.
  if (ops == &ar9300_eeprom_ops && ar9300_default_images.size() == 0) {
    printf("ar5416: no default AR9300 EEPROM image for the %s; Operation not supported\n",
           ar5416_chip_name(hw->mac_version));
    return ar5416_err_notsup;
  }
  if (!ops) {
    printf("ar5416: no EEPROM layout for the %s (MAC 0x%x)\n", ar5416_chip_name(hw->mac_version),
           hw->mac_version);
    return ar5416_err_notsup;
  }
  // Has to be stored before the load: load, check and param() receive only hw and no pointer to
  // the operations.
  hw->eeprom_ops = ops;
  if (!ops->eeprom_load(hw)) return ar5416_err_io;
  return ops->eeprom_check(hw);
}

// Valid only once eeprom_attach has set eeprom_ops; there is no null test.
u32 param(ar5416_hw* hw, u32 id) { return hw->eeprom_ops->eeprom_param(hw, id); }

}  // namespace

u32 ar5416_reg_read(ar5416_hw* hw, u32 r) { return hw->regs.read32(r); }
// The value comes before the register here, the reverse of the order that wr() takes.
void ar5416_reg_write(ar5416_hw* hw, u32 value, u32 r) { hw->regs.write32(r, value); }
// Clearing comes before setting, so a bit named in both ends up set: 0xff with clear 0xf0 and set
// 0x10 gives 0x1f. It is a separate read and write, not one atomic access.
void ar5416_reg_rmw(ar5416_hw* hw, u32 r, u32 set, u32 clear) {
  wr(hw, r, (rd(hw, r) & ~clear) | set);
}

// The lowest set bit of the mask gives the shift, so the mask must not be zero and should be one
// contiguous run. Value bits beyond the field are cut off: mask 0x7e0 shifts by 5, and a value of
// 0x41 is stored as 1.
void ar5416_field_write(ar5416_hw* hw, u32 r, u32 mask, u32 value) {
  const u32 shift = static_cast<u32>(__builtin_ctz(mask));
  rmw(hw, r, (value << shift) & mask, mask);
}

// Polls every 10 microseconds. The value is compared in place, so it must already sit at the
// mask's position. A timeout below 10 gives no tries and returns false without reading the
// register.
bool ar5416_wait_reg(ar5416_hw* hw, u32 r, u32 mask, u32 value, u32 timeout_us) {
  const u32 tries = timeout_us / 10;
  for (u32 i = 0; i < tries; ++i) {
    if ((rd(hw, r) & mask) == value) return true;
    efi_delay_us(10);
  }
  return false;
}

const char* ar5416_chip_name(u32 mac_version) {
  switch (mac_version) {
    case ar5416_mac_5416: return "AR5416";
    case ar5416_mac_5418: return "AR5418";
    case ar5416_mac_9160: return "AR9160";
    case ar5416_mac_9280: return "AR9280";
    case ar5416_mac_9285: return "AR9285";
    case ar5416_mac_9271: return "AR9271";
    case ar5416_mac_9287: return "AR9287";
    case ar5416_mac_9300: return "AR9300";
    case ar5416_mac_9485: return "AR9485";
    default: return "unknown chip";
  }
}

// Has to run before ar5416_hw_attach, which checks device_id before it touches a register. Fields
// not named here keep what they held; caps in particular is later changed bit by bit, so its
// starting value matters.
void ar5416_hw_init(ar5416_hw* hw, mmio_region regs, u16 device_id, const ar5416_bus_ops* bus) {
  hw->reg_read = ar5416_reg_read;
  hw->reg_write = ar5416_reg_write;
  hw->reg_rmw = ar5416_reg_rmw;
  hw->regs = regs;
  hw->device_id = device_id;
  hw->bus_ops = bus;
  hw->common.hw = hw;
  hw->eeprom_flags = 1;
  for (u32 i = 0; i < 6; ++i) hw->common.bssidmask[i] = 0xff;
}

// Works from ranges of mac_version alone, so it needs the version decoded but also copes with a
// number that the attach rejects afterwards. Both paths set ini_choose and pcie_power_config,
// which the attach calls without a null test.
void ar5416_generation_dispatch(ar5416_hw* hw) {
  if (hw->mac_version >= ar5416_mac_9300) {
    hw->priv_ops.ini_choose = ar9300_ini_choose;
    hw->priv_ops.ini_gain_choose = ar9300_ini_gain_choose;
    hw->ops.pcie_power_config = ar9300_pcie_power_config;
    if (ar5416_parts.phy_attach_ar9300) ar5416_parts.phy_attach_ar9300(hw);
    if (ar5416_parts.calib_attach_ar9300) ar5416_parts.calib_attach_ar9300(hw);
    ar9300_attach_desc_ops(hw);
    return;
  }
  hw->priv_ops.ini_choose = ar5416_ini_choose;
  hw->priv_ops.ini_gain_choose = ar5416_ini_gain_choose;
  hw->ops.pcie_power_config = ar5416_pcie_power_config;
  if (ar5416_parts.phy_attach_older) ar5416_parts.phy_attach_older(hw);
  // The older hook has already run, so the AR9280 hook replaces entries on top of it; swapping the
  // two would let the older ones win.
  if (hw->mac_version > 0x7f && ar5416_parts.phy_attach_ar9280) {
    ar5416_parts.phy_attach_ar9280(hw);
    // The AR9280 generation programs its radio without RF banks.
    hw->priv_ops.phy_rf_alloc_banks = nullptr;
    hw->priv_ops.phy_rf_free_banks = nullptr;
    hw->priv_ops.phy_rf_write_banks = nullptr;
  }
  if (ar5416_parts.calib_attach_older) ar5416_parts.calib_attach_older(hw);
  ar5416_attach_desc_ops(hw);
}

// Brings the chip from reset to a usable state; the order matters. The version selects the
// operations, the operations are needed from ini_choose on, and the EEPROM has to be loaded before
// the capabilities and the address are read. Returns 0 or the first error met; attached is set
// only at the very end.
int ar5416_hw_attach(ar5416_hw* hw) {
  bool known = false;
  for (u16 id : known_devices) known |= id == hw->device_id;
  if (!known) return ar5416_err_notsup;

  const u32 srev = rd(hw, reg::srev);
  if ((srev & 0xff) == srev_new_format) {
    hw->mac_version = (srev & srev_version_mask) >> srev_version_shift;
    hw->mac_rev = static_cast<u16>(srev >> srev_revision_shift & 0xf);
    hw->pcie = !(srev & srev_legacy_bit);
  } else {
    // Old format: version in bits 4 to 7, revision in the low three bits, so 0xd1 gives version
    // 0xd and revision 1.
    hw->mac_version = srev >> 4 & 0xf;
    hw->mac_rev = static_cast<u16>(srev & 7);
    hw->pcie = hw->mac_version == ar5416_mac_5416;
  }
  hw->power_control = rd(hw, reg::power_control) | power_control_bits;

  if (!ar5416_reset_chip(hw, ar5416_reset_power_on)) return ar5416_err_io;

  hw->regulatory.power_limit = 63;
  hw->regulatory.power_scale = 0;
  hw->sta_id1_defaults = 0x88000000;
  hw->slot_time = 20;
  hw->global_tx_timeout = ~0u;
  hw->power_mode = 3;
  hw->pcie_powersave_mode = 0;
  hw->serdes_enable = 1;
  hw->serdes_variant = 0;
  hw->power_override = 0;
  hw->analog_pause = 1;
  hw->ani_enable = 1;
  for (u16& spur : hw->spur_table) spur = 0x8000;
  hw->rx_mitigation = 1;
  hw->tx_mitigation = 0;
  // Also decides the starting trigger level at the end of the attach: 4 of at most 0x1f for these
  // two chips, 8 of at most 0x3f for the others.
  const bool small_fifo = hw->mac_version == ar5416_mac_9271 || hw->mac_version == ar5416_mac_9285;
  hw->tx_trigger_max = small_fifo ? 0x1f : 0x3f;

  ar5416_generation_dispatch(hw);

  if (!ar5416_set_power_mode(hw, ar5416_power_awake)) return ar5416_err_io;

  bool supported = false;
  for (u32 v : known_versions) supported |= v == hw->mac_version;
  if (!supported) {
    printf("ar5416: MAC version 0x%x is not supported\n", hw->mac_version);
    return ar5416_err_notsup;
  }
  // With pcie cleared the AR9271 takes neither branch of the link set-up below, as the SerDes
  // words go only to the AR5416 and AR5418.
  if (hw->mac_version == ar5416_mac_9271) hw->pcie = 0;

  hw->phy_rev = static_cast<u16>(rd(hw, reg::phy_rev));
  if (hw->priv_ops.calib_init) hw->priv_ops.calib_init(hw);
  // A mask of twelve functions: chips before the AR9280 lack bit 8, those before the AR9300 lack
  // bits 8 and 1, and later ones have all twelve.
  hw->ani_functions = hw->mac_version < ar5416_mac_9280 ? 0xeff : hw->mac_version < ar5416_mac_9300 ? 0xefd : 0xfff;

  if (int rc = hw->priv_ops.ini_choose(hw); rc != 0) return rc;

  if (hw->pcie) {
    hw->ops.pcie_power_config(hw, false, false);
  } else if (hw->mac_version == ar5416_mac_5416 || hw->mac_version == ar5416_mac_5418) {
    // Every word goes to the same register, so the table order is the order the hardware sees.
    for (u32 v : serdes_5416) wr(hw, reg::serdes_data, v);
    wr(hw, reg::serdes_end, 0);
  }
  if (hw->mac_version < ar5416_mac_9300) ar5416_cck_filter_choose(hw);

  if (int rc = ar5416_reg_test(hw); rc != 0) return rc;
  efi_delay_us(100);
  if (hw->mac_version < ar5416_mac_9300) {
    if (int rc = ar5416_radio_rev_read(hw); rc != 0) return rc;
  }
  if (int rc = eeprom_attach(hw); rc != 0) return rc;

  if (hw->priv_ops.phy_rf_alloc_banks) {
    // A failed allocation may have left some banks behind, so the free hook runs before the error
    // is returned.
    if (int rc = hw->priv_ops.phy_rf_alloc_banks(hw); rc != 0) {
      if (hw->priv_ops.phy_rf_free_banks) hw->priv_ops.phy_rf_free_banks(hw);
      return rc;
    }
  }
  ar5416_ani_init(hw);
  if (hw->priv_ops.ini_gain_choose) hw->priv_ops.ini_gain_choose(hw);
  if (int rc = ar5416_caps_fill(hw); rc != 0) return rc;

  const u32 words[3] = {param(hw, param_mac_01), param(hw, param_mac_23), param(hw, param_mac_45)};
  // Zero means all three words are zero; 0x2fffd is three times 0xffff, the sum of an erased
  // EEPROM.
  const u32 sum = words[0] + words[1] + words[2];
  if (sum == 0 || sum == 0x2fffd) {
    printf("ar5416: the EEPROM holds no MAC address\n");
    return ar5416_err_noaddr;
  }
  for (u32 i = 0; i < 3; ++i) {
    // The high byte comes first: a word of 0x0013 gives the bytes 0x00 and 0x13.
    hw->common.macaddr[2 * i] = static_cast<u8>(words[i] >> 8);
    hw->common.macaddr[2 * i + 1] = static_cast<u8>(words[i]);
  }
  hw->tx_trigger = small_fifo ? 4 : 8;
  hw->common.attached = true;
  return 0;
}

// The status ring is freed even when the attach did not finish. The sleep and the release of the
// banks need a completed attach, so a second call does no more than the ring free.
void ar5416_hw_detach(ar5416_hw* hw) {
  ar9300_txs_ring_free(hw);
  if (!hw->common.attached) return;
  (void)ar5416_set_power_mode(hw, ar5416_power_full_sleep);
  if (hw->priv_ops.phy_rf_free_banks) hw->priv_ops.phy_rf_free_banks(hw);
  hw->common.attached = false;
}

int ar5416_reg_test(ar5416_hw* hw) {
  if (!test_one(hw, reg::sta_id0)) return ar5416_err_nodev;
  // The second register is tested only on chips before the AR9300.
  if (hw->mac_version < ar5416_mac_9300 && !test_one(hw, reg::phy_test)) return ar5416_err_nodev;
  return 0;
}

// Selects the radio's revision through the baseband and reads it from the top byte of the result.
// The eight equal writes belong to the access sequence and must stay between the select and the
// read.
int ar5416_radio_rev_read(ar5416_hw* hw) {
  wr(hw, reg::phy_base, 7);
  burst_begin(hw);
  wr(hw, reg::phy_analog_shift, 0x7058);
  for (u32 i = 0; i < 8; ++i) wr(hw, reg::phy_analog_clock, 0x10000);
  burst_end(hw);
  u32 v = rd(hw, reg::phy_radio_rev) >> 24 & 0xff;
  // Swapping the nibbles and then reversing all eight bits amounts to reversing the bits within
  // each nibble: 0x30 becomes 0x03 and then 0xc0.
  v = (v & 0xf0) >> 4 | (v & 0x0f) << 4;
  v = ar5416_bit_reverse(v, 8);
  switch (v & 0xf0) {
    case 0xc0:
    case 0xd0:
    case 0xe0:
    case 0xf0: hw->radio_rev = static_cast<u16>(v); return 0;
    // A zero high nibble is accepted and recorded as 0xc0, whatever the low nibble holds.
    case 0: hw->radio_rev = 0xc0; return 0;
    default:
      printf("ar5416: radio revision 0x%x is not supported\n", v);
      return ar5416_err_notsup;
  }
}

// Needs a loaded EEPROM. An EEPROM without a band ends it early, with the chain masks and
// descriptor sizes still unset.
int ar5416_caps_fill(ar5416_hw* hw) {
  const u32 mac = hw->mac_version;
  hw->regulatory.domain[0] = static_cast<u16>(param(hw, param_regdmn0));
  u32 d1 = param(hw, param_regdmn1);
  // On versions above 0xbf the low five bits are forced on, so a stored 0 becomes 0x1f.
  if (mac > 0xbf) d1 |= 0x1f;
  hw->regulatory.domain[1] = static_cast<u16>(d1);

  const u32 bands = param(hw, param_bands);
  if (bands & 1) hw->caps |= ar5416_cap_5ghz;
  if (bands & 2) hw->caps |= ar5416_cap_2ghz;
  if (!(bands & 3)) {
    printf("ar5416: the EEPROM names no band\n");
    return ar5416_err_inval;
  }

  // The pin count first: the receive chains of an AR5416 are read from a pin.
  if (mac == ar5416_mac_9271)
    hw->gpio_count = 16;
  else if (mac > 0xbf)
    hw->gpio_count = 12;
  else if (mac >= ar5416_mac_9280)
    hw->gpio_count = 10;
  else
    hw->gpio_count = 14;

  hw->tx_chainmask = static_cast<u8>(param(hw, param_tx_mask));
  // Relies on the band bits set above. Pin 0 reading 1 gives mask 5, chains 0 and 2; otherwise
  // mask 7, all three chains.
  if (hw->device_id == 0x0023 && !(hw->caps & ar5416_cap_5ghz) && mac != ar5416_mac_9271)
    hw->rx_chainmask = ar5416_gpio_read(hw, 0) == 1 ? 5 : 7;
  else
    hw->rx_chainmask = static_cast<u8>(param(hw, param_rx_mask));

  hw->misc_mode |= 1u << 2;
  if (mac >= ar5416_mac_9300) hw->misc_mode |= 1u << 28;
  hw->common.keyflags |= 1;
  hw->caps &= ~1u;

  const u32 rfsilent = param(hw, param_rfsilent);
  // Bit 0 enables the switch, bit 1 is its polarity and bits 2 to 4 its pin: 0x0d means pin 3 with
  // polarity 0.
  if (rfsilent & 1) {
    hw->caps |= ar5416_cap_rfkill;
    hw->rfkill_gpio = static_cast<u8>(rfsilent >> 2 & 7);
    hw->rfkill_polarity = static_cast<u8>(rfsilent >> 1 & 1);
  }

  hw->caps &= ~ar5416_cap_bit4;
  if (mac == ar5416_mac_9280 || mac == ar5416_mac_9285)
    hw->caps &= ~ar5416_cap_no_4k_split;
  else
    hw->caps |= ar5416_cap_no_4k_split;

  if (mac >= ar5416_mac_9300) {
    hw->caps |= ar5416_cap_fast_clock | ar5416_cap_rac_status;
    hw->rx_status_len = 48;
    hw->tx_desc_len = 128;
    hw->ar9300_40d8 = rd(hw, reg::ar9300_40d8);
    if (param(hw, param_cap_34)) hw->caps |= ar5416_cap_bit15;
  } else {
    hw->tx_desc_len = 96;
    // EEPROMs up to minor revision 16 get the fast clock without being asked; later ones must have
    // the parameter set.
    if (mac == ar5416_mac_9280 && (param(hw, param_minor) <= 16 || param(hw, param_fast_clock)))
      hw->caps |= ar5416_cap_fast_clock;
  }
  if (mac == ar5416_mac_9485 && hw->mac_rev == 0) hw->power_save_offset = 0x80;

  // Counted last because the receive mask may have come from the pin: mask 5 gives two chains,
  // mask 7 three.
  hw->tx_chains = static_cast<u8>(popcount(hw->tx_chainmask));
  hw->rx_chains = static_cast<u8>(popcount(hw->rx_chainmask));
  return 0;
}

}  // namespace vesk
