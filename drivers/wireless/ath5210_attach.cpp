// AR5210-family chip attach: identification of MAC, PHY and radio, the
// register self-test, the EEPROM and the band limits; and the capability
// query the driver asks at every reset.
#include "bus.h"
#include "drivers/wireless/ath5210_chip.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 silicon_rev = 0x4020;
constexpr u32 phy_rev = 0x9818;
constexpr u32 phy_control = 0x9800;
constexpr u32 radio_shift = 0x98d0;
constexpr u32 radio_clock = 0x9880;
constexpr u32 radio_data = 0x9c00;
constexpr u32 pcie_serdes = 0x4080;
constexpr u32 pcie_serdes_end = 0x4084;
constexpr u32 config = 0x4010;
constexpr u32 misc_mode = 0x8120;
constexpr u32 selftest_mac = 0x8000;
constexpr u32 selftest_phy = 0x9820;
}  // namespace reg

// All nine words go to the same register in this order, so the array is a sequence, not a map of
// addresses.
constexpr u32 pcie_serdes_values[9] = {0x9248fc00, 0x24924924, 0x28000039, 0x53160824, 0xe5980579,
                                       0x001defff, 0x1aaabe40, 0xbe105554, 0x000e3007};
constexpr u8 pci_cap_express = 0x10;

// Walks a register through 256 counting patterns and four bit patterns.
[[nodiscard]] int self_test(ath5210_chip* chip, u32 r) {
  // The loops stop at the first mismatch but fall through to the final write, so the register gets
  // its old value back on failure too.
  const mmio_region& regs = chip->regs;
  u32 saved = regs.read32(r);
  int rc = 0;
  for (u32 i = 0; i < 256 && rc == 0; i++) {
    // The counter fills both halves, so i = 0x12 tests 0x00120012.
    u32 pattern = i << 16 | i;
    regs.write32(r, pattern);
    if (regs.read32(r) != pattern) rc = ath5210_err::again;
    regs.write32(r, 0x0039080f);
  }
  static constexpr u32 patterns[4] = {0x55555555, 0xaaaaaaaa, 0x66666666, 0x99999999};
  for (u32 i = 0; i < 4 && rc == 0; i++) {
    regs.write32(r, patterns[i]);
    if (regs.read32(r) != patterns[i]) rc = ath5210_err::again;
    regs.write32(r, 0x003b080f);
  }
  regs.write32(r, saved);
  return rc;
}

// The radio kind from the 5 GHz radio's revision class, or from the MAC
// and PHY revisions where the class does not say.
[[nodiscard]] int radio_kind(ath5210_chip* chip) {
  u32 mac = chip->mac_version;
  // The low four bits are ignored: a reading of 0x36 falls in class 0x30 and gives kind 2.
  switch (chip->radio_rev & 0xf0) {
    case 0x10:
      // The 2 GHz read below is made for its register sequence alone; radio_rev keeps the 5 GHz
      // reading.
      chip->radio_kind = 1;
      (void)ath5210_radio_revision(chip, ath5210_chan::ghz2);
      return 0;
    case 0x30:
    case 0x40:
      chip->radio_kind = 2;
      (void)ath5210_radio_revision(chip, ath5210_chan::ghz2);
      return 0;
    case 0x50: chip->radio_kind = 3; return 0;
    case 0x60: chip->radio_kind = 4; return 0;
    case 0x70: chip->radio_kind = 5; return 0;
    case 0x80: chip->radio_kind = 6; return 0;
    // Two kinds share this class, so the MAC version decides between them.
    case 0xa0: chip->radio_kind = mac == 14 || mac == 15 ? 7 : 4; return 0;
    default: break;
  }
  // Generation 0 readings are cut to four bits, so their class is 0 and they reach this point
  // through the default case.
  if (chip->generation == 0) {
    chip->radio_kind = 0;
    return 0;
  }
  if (chip->generation == 1) {
    chip->radio_kind = 1;
    (void)ath5210_radio_revision(chip, ath5210_chan::ghz2);
    return 0;
  }
  // The first match wins, so the order of the tests matters. Silicon revision 0x59 with PHY
  // revision 0x43 picks kind 2 and revision 0x36.
  u32 phy = chip->phy_rev;
  struct rule {
    u32 kind;
    u16 revision;
  } pick{};
  if (mac == 14 || mac == 15 || phy == 0x70) pick = {7, 0xa2};
  else if (chip->silicon_rev == 0x59 && phy == 0x43) pick = {2, 0x36};
  else if (mac == 11) pick = {5, 0x70};
  else if (mac == 10 || phy == 0x61) pick = {4, 0x60};
  else if (mac == 7 || phy == 0x45) pick = {3, 0x50};
  else return ath5210_err::notsup;
  chip->radio_kind = pick.kind;
  // Replaces the reading the switch could not place, so code that later looks at radio_rev finds a
  // known revision.
  chip->radio_rev = pick.revision;
  return 0;
}

}  // namespace

// Needs a woken chip with its generation set. A band other than the two returns 0 before any
// register is touched; otherwise the PHY is left on the 5 GHz setting, whichever band was asked
// for.
u16 ath5210_radio_revision(ath5210_chip* chip, u16 band) {
  const mmio_region& r = chip->regs;
  if (band == ath5210_chan::ghz2)
    r.write32(reg::phy_control, 0x4007);
  else if (band == ath5210_chan::ghz5)
    r.write32(reg::phy_control, 0x0007);
  else
    return 0;
  delay_ms(2);
  r.write32(reg::radio_shift, 0x1c16);
  for (u32 i = 0; i < 8; i++) r.write32(reg::radio_clock, 0x10000);
  u16 revision = 0;
  if (chip->generation == 0) {
    // The AR5210's radio answers in a four-bit field; all the driver takes
    // from it is revision class 0 (radio kind 0), which 1 plus the reversed
    // field must keep even for a field of all ones.
    u32 field = (r.read32(reg::radio_data) >> 28) & 0xf;
    // All ones gives 1 + 15 = 16, which the mask turns into 0; unmasked, 0x10 would be taken for
    // radio kind 1.
    revision = static_cast<u16>((1 + ath5210_bit_reverse(field, 4)) & 0xf);
  } else {
    u32 v = (r.read32(reg::radio_data) >> 24) & 0xff;
    // Swapping the halves and then reversing all eight bits reverses each half in place: 0x6c
    // becomes 0xc6, then 0x63.
    revision = static_cast<u16>(ath5210_bit_reverse((v >> 4 | v << 4) & 0xff, 8));
  }
  r.write32(reg::phy_control, 0x0007);
  return revision;
}

// Takes the bands from the EEPROM header, so the EEPROM must be loaded first. Everything is
// cleared before it is built up, and a band that is absent keeps limits of 0.
int ath5210_set_capabilities(ath5210_chip* chip) {
  u16 bands = chip->eeprom.header;
  chip->modes = 0;
  chip->limit_2ghz_low = chip->limit_2ghz_high = 0;
  chip->limit_5ghz_low = chip->limit_5ghz_high = 0;
  if (chip->generation == 0) {
    chip->limit_5ghz_low = 5120;
    chip->limit_5ghz_high = 5430;
    chip->modes = 1u << 0 | 1u << 1;
    return 0;
  }
  if (bands & ath5210_band::a) {
    chip->limit_5ghz_low = 5005;
    chip->limit_5ghz_high = 6100;
    chip->modes |= 1u << 0 | 1u << 1;
    if (chip->generation == 2) chip->modes |= 1u << 4;
  }
  // The g bit counts on generation 2 alone. A header with a, b and g set gives modes 0x1f there
  // but 0x07 on generation 1.
  bool g = chip->generation == 2 && (bands & ath5210_band::g);
  if ((bands & ath5210_band::b) || g) {
    chip->limit_2ghz_low = 2412;
    chip->limit_2ghz_high = 2732;
    if (bands & ath5210_band::b) chip->modes |= 1u << 2;
    if (g) chip->modes |= 1u << 3;
  }
  return 0;
}

// The return code is the answer; result is written for capability 6 alone, so callers must not
// read it after the others.
int ath5210_get_capability(const ath5210_chip* chip, u32 capability, u32, u32* result) {
  switch (capability) {
    case 6:
      if (result) *result = 1;
      return 0;
    case 7:
    case 9:
    case 12: return 0;
    case 8:
    case 13:
    case 16: return chip->generation == 2 ? 0 : ath5210_err::inval;
    default: return ath5210_err::inval;
  }
}

// On success the caller owns the record and releases it with ath5210_detach; on failure out is
// left untouched.
int ath5210_attach(ath5210_nic* nic, mmio_region regs, const pci_function* func, u32 generation,
                   ath5210_chip** out) {
  // Zeroed because a failure below runs ath5210_detach before the RF buffer and EEPROM data may
  // have been set up.
  auto* chip = static_cast<ath5210_chip*>(malloc_zeroed(sizeof(ath5210_chip)));
  if (!chip) return ath5210_err::nomem;
  chip->nic = nic;
  chip->regs = regs;
  chip->func = func;
  chip->generation = generation;
  chip->aifs = 2;
  chip->cw_min = 15;
  chip->cw_max = 1023;
  chip->retry_override = 0;
  chip->retry_limit = 10;
  memset(chip->bssid, 0xff, sizeof(chip->bssid));

  int rc = ath5210_install_desc_ops(chip);
  // From here each step runs only while rc is 0, and the wake-up has to precede the first register
  // read.
  if (rc == 0) rc = ath5210_wake_reset(chip, ath5210_chan::ghz2 | ath5210_chan::cck);
  if (rc == 0) {
    chip->silicon_rev = regs.read32(reg::silicon_rev);
    chip->mac_version = static_cast<u16>((chip->silicon_rev >> 4) & 0xf);
    chip->phy_rev = static_cast<u16>(regs.read32(reg::phy_rev) & 0xffff);
    chip->radio_rev = ath5210_radio_revision(chip, ath5210_chan::ghz5);
    rc = radio_kind(chip);
  }
  // Refuses MAC versions 12 and 13, the upper digit of these revisions.
  if (rc == 0 && chip->silicon_rev >= 0xc0 && chip->silicon_rev <= 0xdf) rc = ath5210_err::notsup;
  // A bare chip has no PCI function, so func is tested before the capability lookup.
  if (rc == 0 && generation == 2 && func && pci_capability_find(func, pci_cap_express)) {
    for (u32 value : pcie_serdes_values) regs.write32(reg::pcie_serdes, value);
    regs.write32(reg::pcie_serdes_end, 0);
    delay_ms(1);
  }
  if (rc == 0) rc = self_test(chip, reg::selftest_mac);
  if (rc == 0) rc = self_test(chip, reg::selftest_phy);
  if (rc == 0 && chip->silicon_rev > 0x58) regs.write32(reg::config, 0x1000);
  if (rc == 0) rc = ath5210_eeprom_init(chip);
  if (rc == 0) rc = ath5210_set_capabilities(chip);
  if (rc) {
    ath5210_detach(chip);
    return rc;
  }
  if (chip->silicon_rev > 0x6f) regs.write32(reg::misc_mode, regs.read32(reg::misc_mode) | 1u << 2);
  ath5210_set_bssid(chip, chip->bssid, 0);
  (void)ath5210_set_station_mode(chip);
  (void)ath5210_rf_gain_defaults(chip);
  *out = chip;
  return 0;
}

// Accepts null. The EEPROM data is released through the record, so the record itself must go last.
void ath5210_detach(ath5210_chip* chip) {
  if (!chip) return;
  free(chip->rf_buffer);
  ath5210_eeprom_free(chip);
  free(chip);
}

}  // namespace vesk
