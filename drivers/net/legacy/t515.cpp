/*
 * Drives the 3c515 on ISA Plug and Play through the legacy NIC wrapper. Starting activates the
 * card, makes sure that it answers at its base, reads the EEPROM and configuration into elink515
 * and then resets the chip into a running state. Polling and sending go through the shared
 * el3_take and el3_send, told by layout515 where this chip keeps its FIFO registers. The elink515
 * state is global, so one card is driven at a time. Registers are banked in windows, and code must
 * select the right one before it uses them.
 */
#include "drivers/net/legacy/t515.h"

#include "drivers/net/legacy/t59x.h"
#include "platform.h"

namespace vesk {

constinit elink515_state elink515 = {};

namespace {

// Handed to el3_take and el3_send, which use it to find the registers of this chip.
constexpr el3_layout layout515 = {
    .fifo = el515_reg::fifo,
    .rx_status = el515_reg::rx_status,
    .tx_status = el515_reg::tx_status,
    .tx_free = el515_reg::tx_free,
    .tx_errors = 0x04,
};

constexpr u16 base_bits = 0x01f0;
constexpr u32 eeprom_words = 24;
constexpr u32 eeprom_capability_word = 16;
constexpr u32 capability_bit = 1u << 5;
// The EEPROM answers within 162 us: five looks, a millisecond apart.
constexpr u32 eeprom_looks = 5;
constexpr u64 eeprom_look_us = 1000;
constexpr u32 fixme_lines = 17;
constexpr u8 cap_byte_value = 6;
constexpr u16 media_bits_cleared = 0x08 | 0x40 | 0x80;
constexpr u8 net_diag_value = 0x40;
constexpr u32 ram_size_mask = 7;
constexpr u32 ram_word_wide = 1u << 3;
constexpr u32 split_shift = 16;
constexpr u16 rx_filter_all = 0x0f;
// This and the next three are whole command words, written as they are, unlike rx_filter_all,
// which is added to its command.
constexpr u16 status_enable_cap = 0x7ec2;
constexpr u16 status_enable = 0x78da;
constexpr u16 ack_all = 0x6869;
constexpr u16 irq_enable = 0x7699;
enum : u8 { medium_coax = 3, walk_start = 4 };

// The index in the table is the transceiver code. The bits go into the media status register, mask
// is the medium's bit among the available media, and next is the entry tried after it.
struct medium {
  const char* name;
  u16 bits;
  u8 mask;
  u8 next;
};
constexpr medium media[el515_media_count] = {
    {"10baseT", 0x00c0, 0x08, 3}, {"10Mbs AUI", 0x0008, 0x20, 8}, {"undefined", 0, 0x80, 0},
    {"10base2", 0, 0x10, 1},      {"100baseTX", 0x0080, 0x02, 5}, {"100baseFX", 0x0080, 0x04, 6},
    {"MII", 0, 0x40, 0},          {"undefined", 0, 0x01, 0},      {"Default", 0, 0xff, 0},
};
constexpr const char* split_names[4] = {"5:3", "3:1", "1:1", "3:5"};

u16 io_base(wrapped_nic* nic) { return static_cast<u16>(nic->ioaddr); }
void command(wrapped_nic* nic, u16 value) { outw(value, static_cast<u16>(io_base(nic) + el3_reg::command)); }
// Stays in force until the next selection. elink515_reset ends in window 7, and poll and transmit
// select no other here.
void window(wrapped_nic* nic, u16 w) { command(nic, static_cast<u16>(el3_cmd::window + w)); }

u16 eeprom_read(u16 base, u32 word) {
  port_region io(base);
  io.write16(el515_reg::eeprom_command, static_cast<u16>(el3_eeprom_read + word));
  // Waits before each look, so a read takes at least 1 ms and at most about 5 ms. If the card
  // stays busy, the caller gets what the data register holds at that point.
  for (u32 i = 0; i < eeprom_looks; i++) {
    efi_delay_us(eeprom_look_us);
    if (!(io.read16(el515_reg::eeprom_command) & el515_eeprom_busy)) break;
  }
  return io.read16(el515_reg::eeprom_data);
}

void elink515_read_eeprom(u16 base, u8 irq, wrapped_nic* nic) {
  port_region io(base);
  printf("3Com %s at 0x%hX, ", elink515.name, base);
  window(nic, 0);
  u16 sum = 0;
  for (u32 w = 0; w < eeprom_words; w++) {
    u16 value = eeprom_read(base, w);
    // The XOR of all 24 words, folded to one byte, is 0 for an intact EEPROM. A sum of 0x1234
    // folds to 0x26; such a mismatch is printed but does not stop the start.
    sum ^= value;
    // The first three words are the station address, high byte first.
    if (w < 3) store_be16(nic->node_addr + 2 * w, value);
    if (w == eeprom_capability_word) elink515.word16 = value;
  }
  u16 folded = static_cast<u16>(((sum >> 8) ^ sum) & 0xff);
  if (folded) printf(" ***INVALID CHECKSUM 0x%hX*** ", folded);
  printf(", IRQ %d\n", irq);

  window(nic, 3);
  elink515.available = io.read8(el3_w3::available_media);
  u32 config = io.read32(el3_w3::internal_config);
  u32 xcvr = (config & el3_internal::xcvr_mask) >> el3_internal::xcvr_shift;
  // The RAM size is 8K shifted by the low three bits, so 3 means 64K; bits 16 and 17 pick the
  // split.
  printf("  %dK %s-wide RAM %s Rx:Tx split, %s%s interface.\n", 8 << (config & ram_size_mask),
         config & ram_word_wide ? "word" : "byte", split_names[(config >> split_shift) & 3],
         config & el3_internal::autoselect ? "autoselect/" : "", media[xcvr].name);
  // Kept apart from medium, which elink515_reset chooses anew each time.
  elink515.default_xcvr = static_cast<u8>(xcvr);
  elink515.autoselect = config & el3_internal::autoselect;
  elink515.medium = elink515.default_xcvr;
  elink515.capability = elink515.word16 & capability_bit;
}

// Used by both start and disable. It needs the station address in nic and the media fields that
// elink515_read_eeprom fills in, and it leaves receiver and transmitter enabled.
void elink515_reset(wrapped_nic* nic) {
  u16 base = io_base(nic);
  port_region io(base);
  window(nic, 3);
  u32 config = io.read32(el3_w3::internal_config);
  elink515.medium = elink515.autoselect ? elink515_autoselect(elink515.available) : elink515.default_xcvr;
  // "Default" has no transceiver code of its own: it leaves code 0.
  config = (config & ~el3_internal::xcvr_mask) | (u32{elink515.medium} << el3_internal::xcvr_shift & el3_internal::xcvr_mask);
  io.write32(el3_w3::internal_config, config);

  command(nic, el3_cmd::tx_reset);
  // Each reset must finish before the next command is given.
  el3_wait_command(base);
  command(nic, el3_cmd::rx_reset);
  el3_wait_command(base);
  command(nic, el3_cmd::set_status_enable);

  window(nic, 2);
  for (u32 i = 0; i < eth_address_length; i++) io.write8(el3_reg::station_address + i, nic->node_addr[i]);
  constexpr u32 cleared[] = {0x06, 0x08, 0x0a};
  for (u32 reg : cleared) io.write16(reg, 0);
  if (elink515.medium == medium_coax) command(nic, el3_cmd::start_coax);

  window(nic, 4);
  u16 media_status = io.read16(el3_reg::media_status);
  // Old link settings are cleared before the new medium's are set, so nothing remains of another
  // medium: for 10baseT, 0xc8 is cleared and 0xc0 set.
  io.write16(el3_reg::media_status, static_cast<u16>((media_status & ~media_bits_cleared) | media[elink515.medium].bits));

  // Reading the statistics clears them.
  window(nic, 6);
  for (u32 reg = 0; reg < 0x0a; reg++) (void)io.read8(reg);
  (void)io.read16(0x0a);
  (void)io.read16(0x0c);
  window(nic, 4);
  (void)io.read8(el515_reg::w4_bad_ssd);
  io.write8(el515_reg::w4_net_diag, net_diag_value);
  window(nic, 7);

  if (elink515.capability) {
    for (u32 i = 0; i < fixme_lines; i++) printf("FIXME: Is this if necessary");
    io.write8(el515_reg::cap_byte, cap_byte_value);
    io.write32(el515_reg::cap_dword, 0);
  }
  command(nic, static_cast<u16>(el3_cmd::set_rx_filter + rx_filter_all));
  command(nic, el3_cmd::rx_enable);
  command(nic, el3_cmd::tx_enable);
  command(nic, elink515.capability ? status_enable_cap : status_enable);
  command(nic, ack_all);
  command(nic, irq_enable);
}

int elink515_poll(wrapped_nic* nic, int retrieve) {
  u16 base = io_base(nic);
  // The command port gives the status when read. With no frame waiting, events are acknowledged
  // and interrupts enabled again before returning 0.
  if (!(inw(static_cast<u16>(base + el3_reg::command)) & el3_status::rx_complete)) {
    command(nic, ack_all);
    command(nic, irq_enable);
    return 0;
  }
  // Only looks at the frame: it counts as present if it has a length and no error.
  if (!retrieve) {
    u16 rx = port_region(base).read16(el515_reg::rx_status);
    return !(rx & el3_rx::error) && (rx & el3_rx::count) ? 1 : 0;
  }
  return el3_take(base, layout515, nic, true);
}

int elink515_transmit(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  return el3_send(io_base(nic), layout515, nic, destination, type, length, payload);
}

constexpr wrapped_nic_ops elink515_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = elink515_poll,
    .transmit = elink515_transmit,
    .irq = legacy_wrap_irq_stub,
};

int elink515_start(wrapped_nic* nic, hw_device* dev) {
  isapnp_card* card = isapnp_card_from_dev(dev);
  nic->ioaddr = card->ioaddr;
  nic->irqno = card->irqno;
  // The card has to be activated before its ports can be read for the two checks below.
  isapnp_card_activate(card, 1);
  u16 base = card->ioaddr;
  // Compares bits 4 to 8 of the base the card reports with the one assigned: for 0x300, an answer
  // of 0x320 differs in bit 5 and the card is refused.
  if ((port_region(base).read16(el515_reg::base_echo) ^ base) & base_bits) return 0;
  if (eeprom_read(base, el3_word::manufacturer) != el3_manufacturer) return 0;
  // Cleared only after both checks, so a refused card leaves the state as it was.
  elink515 = {};
  elink515.name = "3c515";
  elink515_read_eeprom(base, nic->irqno, nic);
  elink515_reset(nic);
  nic->ops = &elink515_ops;
  return 1;
}

void elink515_disable(wrapped_nic* nic, hw_device* dev) {
  // The reset turns receiver and transmitter on again, so the commands that stop them must follow
  // it. Deactivation comes last, because the card must still take those commands.
  elink515_reset(nic);
  command(nic, el3_cmd::rx_disable);
  command(nic, el3_cmd::tx_disable);
  if (elink515.medium == medium_coax) command(nic, el3_cmd::stop_coax);
  command(nic, el3_cmd::set_irq_enable);
  isapnp_card_activate(isapnp_card_from_dev(dev), 0);
}

void t515_store(hw_device* dev, network_device* netdev) { isapnp_card_from_dev(dev)->priv = netdev; }
network_device* t515_fetch(hw_device* dev) { return static_cast<network_device*>(isapnp_card_from_dev(dev)->priv); }

}  // namespace

u8 elink515_autoselect(u8 available) {
  // The walk goes 4, 5, 6, 0, 3, 1 and ends at 8, "Default", if nothing fits. With 0x18 available,
  // entries 4, 5 and 6 do not match and entry 0, 10baseT, is chosen ahead of 10base2.
  u8 m = walk_start;
  // The links reach "Default" within the table's length.
  for (u32 i = 0; i < el515_media_count && m != el515_medium_default; i++) {
    if (media[m].mask & available) break;
    m = media[m].next;
  }
  return m;
}

// Codes beyond the table give "?" instead of reading past its end.
const char* elink515_media_name(u8 medium) { return medium < el515_media_count ? media[medium].name : "?"; }

constinit const isapnp_id_entry t515_isapnp_ids[1] = {
    {"3c515 (ISAPnP)", 0x6d50, 0x5051},
};

int t515_isapnp_probe(isapnp_card* card, const isapnp_id_entry*) {
  return legacy_wrap_attach(&card->dev, t515_store, &card->dev, elink515_start, elink515_disable);
}

void t515_isapnp_remove(isapnp_card* card) { legacy_wrap_detach(&card->dev, t515_fetch, elink515_disable); }

}  // namespace vesk
