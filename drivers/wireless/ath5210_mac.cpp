// AR5210-family station identity, receive filters, key cache, GPIO pins
// and the hardware radio switch built on them.
#include "core.h"
#include "drivers/wireless/ath5210_chip.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 sta_id0 = 0x8000;
constexpr u32 sta_id1 = 0x8004;
constexpr u32 bssid0 = 0x8008;
constexpr u32 bssid1 = 0x800c;
constexpr u32 bssid_mask0 = 0x80e0;
constexpr u32 bssid_mask1 = 0x80e4;
constexpr u32 diag = 0x8048;  // receive switch, generations 1 and 2
constexpr u32 gen0_diag = 0x8068;
constexpr u32 mcast0 = 0x8040;
constexpr u32 mcast1 = 0x8044;
constexpr u32 gen0_mcast0 = 0x8050;
constexpr u32 gen0_mcast1 = 0x8054;
constexpr u32 rx_filter = 0x803c;
constexpr u32 gen0_rx_filter = 0x804c;
constexpr u32 phy_error_filter = 0x810c;
constexpr u32 rx_config = 0x0034;
constexpr u32 gen0_beacon = 0x0028;
constexpr u32 keycache = 0x8800;
constexpr u32 gen0_keycache = 0x9000;
constexpr u32 gpio_control = 0x4014;
constexpr u32 gpio_out = 0x4018;
constexpr u32 gpio_in = 0x401c;
constexpr u32 irq_mask = 0x00a0;
}  // namespace reg

constexpr u32 key_entry_size = 32;
constexpr u32 key_type_word = 5;
constexpr u32 key_type_wep128 = 4;  // its second half sits 64 entries on
constexpr u32 key_type_clear = 7;
constexpr u32 gpio_pins = 6;

// Byte 0 lands in the low eight bits. For the address 00:11:22:33:44:55 this gives 0x33221100 and
// le16_of, on the last two bytes, gives 0x5544. Widening to u32 before the shift keeps a high top
// byte out of the sign bit of an int.
u32 le32_of(const u8* b) { return u32{b[0]} | u32{b[1]} << 8 | u32{b[2]} << 16 | u32{b[3]} << 24; }
u32 le16_of(const u8* b) { return u32{b[0]} | u32{b[1]} << 8; }

// An entry is eight consecutive 32-bit words. On generations 1 and 2, word 5 of entry 2 is at
// 0x8800 + 64 + 20 = 0x8854. Neither argument is range-checked, so callers must pass an entry the
// chip has.
u32 key_reg(const ath5210_chip* chip, u32 entry, u32 word) {
  return (chip->generation == 0 ? reg::gen0_keycache : reg::keycache) + key_entry_size * entry +
         4 * word;
}

// Writes out the mask cached in the chip record. There is no generation check here, so both
// callers test for generation 2 themselves.
void write_bssid_mask(ath5210_chip* chip) {
  chip->regs.write32(reg::bssid_mask0, le32_of(chip->bssid_mask));
  chip->regs.write32(reg::bssid_mask1, le16_of(chip->bssid_mask + 4));
}

}  // namespace

int ath5210_set_station_address(ath5210_chip* chip, const u8 address[6]) {
  // The cached copy is what ath5210_set_station_mode later writes back to the chip.
  memcpy(chip->station, address, 6);
  chip->regs.write32(reg::sta_id0, le32_of(address));
  // This register shares address bytes 4 and 5 with mode bits in its upper half, hence the read
  // and merge.
  chip->regs.write32(reg::sta_id1,
                     (chip->regs.read32(reg::sta_id1) & 0xffff0000) | le16_of(address + 4));
  return 0;
}

int ath5210_set_station_mode(ath5210_chip* chip) {
  const mmio_region& r = chip->regs;
  // Bit 28 is in both masks: it is cleared with the old mode and then set again, so it always ends
  // up on. Bit 18 gets the same treatment on generation 0, while bit 20 there is only cleared.
  u32 clear = 1u << 16 | 1u << 17 | 1u << 28;
  u32 set = 1u << 28;
  if (chip->generation == 0) {
    clear |= 1u << 18 | 1u << 20;
    set |= 1u << 18;
  }
  r.write32(reg::sta_id0, le32_of(chip->station));
  u32 high = r.read32(reg::sta_id1) & 0xffff0000 & ~clear;
  r.write32(reg::sta_id1, high | le16_of(chip->station + 4) | set);
  if (chip->generation == 0) r.write32(reg::gen0_beacon, 0);
  return 0;
}

void ath5210_set_sta_bits(ath5210_chip* chip, bool on) {
  if (chip->generation != 2) return;
  u32 value = chip->regs.read32(reg::sta_id1);
  u32 bits = 1u << 24 | 1u << 25;
  chip->regs.write32(reg::sta_id1, on ? value | bits : value & ~bits);
}

void ath5210_set_bssid(ath5210_chip* chip, const u8 bssid[6], u32 association_id) {
  if (chip->generation == 2) write_bssid_mask(chip);
  chip->regs.write32(reg::bssid0, le32_of(bssid));
  // The association id is cut to 14 bits and placed from bit 16, above the last two BSSID bytes.
  // Id 5 adds 0x00050000.
  chip->regs.write32(reg::bssid1, le16_of(bssid + 4) | (association_id & 0x3fff) << 16);
}

int ath5210_set_bssid_mask(ath5210_chip* chip, const u8 mask[6]) {
  // The copy is stored before the generation test, so the cached mask changes even when the call
  // returns an error.
  memcpy(chip->bssid_mask, mask, 6);
  if (chip->generation != 2) return ath5210_err::io;
  write_bssid_mask(chip);
  return 0;
}

// The bit turns reception off, so starting clears it and ath5210_rx_unit_stop sets it. Both its
// register and its position depend on the generation.
void ath5210_rx_unit_start(ath5210_chip* chip) {
  const mmio_region& r = chip->regs;
  if (chip->generation == 0)
    r.write32(reg::gen0_diag, r.read32(reg::gen0_diag) & ~(1u << 6));
  else
    r.write32(reg::diag, r.read32(reg::diag) & ~(1u << 5));
}

void ath5210_rx_unit_stop(ath5210_chip* chip) {
  const mmio_region& r = chip->regs;
  if (chip->generation == 0)
    r.write32(reg::gen0_diag, r.read32(reg::gen0_diag) | 1u << 6);
  else
    r.write32(reg::diag, r.read32(reg::diag) | 1u << 5);
}

void ath5210_set_mcast_filter(ath5210_chip* chip, u32 word0, u32 word1) {
  bool gen0 = chip->generation == 0;
  chip->regs.write32(gen0 ? reg::gen0_mcast0 : reg::mcast0, word0);
  chip->regs.write32(gen0 ? reg::gen0_mcast1 : reg::mcast1, word1);
}

// Only the low eight bits of the filter reach the filter register. Bits 8 and 9 lie above them and
// are translated first: generation 2 turns them into bits of a separate PHY error mask, generation
// 0 moves bit 9 down, and generation 1 drops both.
void ath5210_set_rx_filter(ath5210_chip* chip, u32 filter) {
  const mmio_region& r = chip->regs;
  u32 phy_error = 0;
  if (chip->generation == 2) {
    if (filter & (1u << 9)) phy_error |= 1u << 5;
    if (filter & (1u << 8)) phy_error |= 1u << 17 | 1u << 25;
    u32 config = r.read32(reg::rx_config);
    // Bit 3 follows the PHY error mask in both directions, so a later call without those filter
    // bits switches it off again.
    r.write32(reg::rx_config, phy_error ? config | 1u << 3 : config & ~(1u << 3));
  } else {
    // A filter of 0x200 becomes 0x20 here; without the move the final 0xff mask would lose it.
    if (chip->generation == 0 && (filter & (1u << 9))) filter = (filter & ~(1u << 9)) | 1u << 5;
    r.write32(reg::rx_config, r.read32(reg::rx_config) & ~(1u << 3));
  }
  r.write32(chip->generation == 0 ? reg::gen0_rx_filter : reg::rx_filter, filter & 0xff);
  if (chip->generation == 2) r.write32(reg::phy_error_filter, phy_error);
}

int ath5210_keycache_reset(ath5210_chip* chip, u32 index) {
  const mmio_region& r = chip->regs;
  // The type must be read before the loop below, which zeroes this word along with the rest of the
  // entry.
  u32 type = r.read32(key_reg(chip, index, key_type_word));
  for (u32 w = 0; w < 8; w++) r.write32(key_reg(chip, index, w), 0);
  bool pair = type == key_type_wep128;
  if (pair)
    for (u32 w = 0; w < 4; w++) r.write32(key_reg(chip, index + 64, w), 0);
  // Generation 0 entries stay all zero. Later generations get the explicit clear type, written
  // last because the zeroing would erase it, and a paired entry is marked the same way.
  if (chip->generation != 0) {
    r.write32(key_reg(chip, index, key_type_word), key_type_clear);
    if (pair) r.write32(key_reg(chip, index + 64, key_type_word), key_type_clear);
  }
  return 0;
}

// Each pin owns two control bits, 00 for input and 11 for output. Pin 3 uses bits 6 and 7, so this
// clears 0xc0 and ath5210_gpio_output sets it.
int ath5210_gpio_input(ath5210_chip* chip, u32 pin) {
  if (pin >= gpio_pins) return ath5210_err::inval;
  u32 v = chip->regs.read32(reg::gpio_control);
  chip->regs.write32(reg::gpio_control, v & ~(3u << (2 * pin)));
  return 0;
}

int ath5210_gpio_output(ath5210_chip* chip, u32 pin) {
  if (pin >= gpio_pins) return ath5210_err::inval;
  u32 v = chip->regs.read32(reg::gpio_control);
  chip->regs.write32(reg::gpio_control, v | 3u << (2 * pin));
  return 0;
}

u32 ath5210_gpio_read(ath5210_chip* chip, u32 pin) {
  // A valid pin yields only 0 or 1, so all ones marks a bad pin number.
  if (pin >= gpio_pins) return 0xffffffff;
  return ((chip->regs.read32(reg::gpio_in) & 0x2f) >> pin) & 1u;
}

// Only bit 0 of the value counts, and the pin's direction is not touched. The pin must already be
// an output for the level to be driven.
int ath5210_gpio_write(ath5210_chip* chip, u32 pin, u32 value) {
  if (pin >= gpio_pins) return ath5210_err::inval;
  u32 v = chip->regs.read32(reg::gpio_out) & ~(1u << pin);
  chip->regs.write32(reg::gpio_out, v | (value & 1u) << pin);
  return 0;
}

void ath5210_gpio_set_irq(ath5210_chip* chip, u32 pin, u32 level) {
  if (pin >= gpio_pins) return;
  const mmio_region& r = chip->regs;
  // Clearing the pin's two direction bits makes it an input. Bits 15 and 16 are cleared too, so
  // the level chosen by an earlier call does not linger: level 0 sets bit 16 below, any other
  // leaves it clear.
  u32 v = r.read32(reg::gpio_control) & ~(3u << (2 * pin)) & ~(3u << 15);
  v |= pin << 12 | 1u << 15;
  if (level == 0) v |= 1u << 16;
  r.write32(reg::gpio_control, v);
  chip->irq_mask |= ath5210_int::gpio;
  r.write32(reg::irq_mask, r.read32(reg::irq_mask) | ath5210_int::gpio);
}

void ath5210_radio_enable(ath5210_chip* chip) {
  u32 pin = chip->eeprom.rfkill_pin;
  u32 polarity = chip->eeprom.rfkill_polarity;
  (void)ath5210_gpio_output(chip, pin);
  (void)ath5210_gpio_write(chip, pin, polarity == 0 ? 1 : 0);
  // With a radio switch, the pin just driven is turned back into an input so that its level can be
  // sampled and watched.
  if (chip->eeprom.header & ath5210_band::radio_switch) {
    (void)ath5210_gpio_input(chip, pin);
    u32 value = ath5210_gpio_read(chip, pin);
    // The interrupt level matches the sampled one here, while ath5210_radio_disable asks for the
    // opposite. If the pin reads 1, enabling passes level 1 and disabling passes level 0.
    ath5210_gpio_set_irq(chip, pin, value != 0);
  }
}

void ath5210_radio_disable(ath5210_chip* chip) {
  u32 pin = chip->eeprom.rfkill_pin;
  // The switch is handled before the pin is driven, the reverse of ath5210_radio_enable.
  // ath5210_gpio_set_irq makes the pin an input, so doing it last would undo the output setting.
  if (chip->eeprom.header & ath5210_band::radio_switch) {
    (void)ath5210_gpio_input(chip, pin);
    u32 value = ath5210_gpio_read(chip, pin);
    ath5210_gpio_set_irq(chip, pin, value == 0);
  }
  (void)ath5210_gpio_output(chip, pin);
  (void)ath5210_gpio_write(chip, pin, chip->eeprom.rfkill_polarity);
}

}  // namespace vesk
