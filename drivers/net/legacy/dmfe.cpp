/*
 * Runs Davicom controllers by polling, with queued transmits and a choice of media modes. The
 * probe identifies chip and revision, reads the ROM image, tunes the PHY, sets what it advertises,
 * builds both rings and queues the address filter before starting the controller. The state in
 * dmfe_nic and the rings in dmfe_dma exist once, so one adapter is served at a time. After the
 * probe the wrapper works through dmfe_ops: receive takes one descriptor per call, and transmit
 * hands a frame over without waiting for it to leave. PHY access depends on the chip id, which
 * therefore has to be stored before any PHY call.
 */
#include "drivers/net/legacy/dmfe.h"

namespace vesk {

constinit dmfe_state dmfe_nic = {};
constinit dmfe_dma_area dmfe_dma = {};
// Copied into media_mode at each probe, so a change takes effect at the next one.
constinit u8 dmfe_link_mode_default = dmfe_autoneg;
// Zero lets tune_phy choose 8 or 5 by PHY kind. The choice is stored here and outlives the probe;
// a nonzero value is used as it stands.
constinit u8 dmfe_phy_tune = 0;

constinit const pci_id_entry dmfe_pci_ids[4] = {
    {"dmfe9100", 0x1282, 0x9100, 0},
    {"dmfe9102", 0x1282, 0x9102, 0},
    {"dmfe9009", 0x1282, 0x9009, 0},
    {"dmfe9132", 0x1282, 0x9132, 0},
};

namespace {

constexpr int frame_too_long = error_code(errnum::emsgsize, errfile_dmfe, 1);
// The descriptor at the transmit index still holds a frame the controller
// has not sent: its buffer is not overwritten.
constexpr int tx_busy = error_code(errnum::ebusy, errfile_dmfe, 2);

// Chip ids hold the PCI device in the high half and the vendor in the low half.
constexpr u32 chip_dm9102 = 0x91021282;
constexpr u32 chip_dm9009 = 0x90091282;
constexpr u32 chip_dm9132 = 0x91321282;
// Revisions are compared as the whole configuration word at 0x08: class code 0x020000, Ethernet,
// above the revision byte, here 0x31.
constexpr u32 revision_internal_phy = 0x02000031;
constexpr u32 revision_new_bus = 0x0200002f;
constexpr u32 pci_revision = 0x08;
constexpr u32 pci_phy_config = 0x50;
constexpr u32 setup_frame_bytes = 192;
constexpr u32 irq_mask_value = 0x180c1;
constexpr u32 mode_no_link = 0x40000;
constexpr u32 mode_tx_on = 0x2000;
// Sets the receive bit, mode_tx_on and mode_no_link together.
constexpr u32 mode_start = 0x42002;

namespace srom {
constexpr u32 idle = 0x4800;
constexpr u32 select = 0x4801;
constexpr u32 clock = 0x0002;
constexpr u32 data_in = 0x0004;
constexpr u32 data_out = 0x0008;
constexpr u32 address_bits = 6;
constexpr u64 step_us = 5;
}  // namespace srom

namespace mdio {
constexpr u32 data = 0x20000;
constexpr u32 clock = 0x10000;
constexpr u32 read_enable = 0x40000;
constexpr u32 data_in_bit = 19;
constexpr u32 preamble_bits = 35;
}  // namespace mdio

// Serial ROM bytes.
constexpr u32 rom_address = 20;
constexpr u32 rom_format = 18;
constexpr u8 rom_format_v1 = 0x14;
constexpr u32 rom_capability = 34;
constexpr u32 rom_features = 40;
constexpr u32 rom_reg15 = 43;

port_region regs() { return port_region(static_cast<u16>(dmfe_nic.ioaddr)); }
u32 rd(u32 reg) { return regs().read32(reg); }
void wr(u32 reg, u32 value) { regs().write32(reg, value); }
// Only the low 32 bits reach the controller, so the DMA area must lie below 4 GiB with its
// pointers equal to bus addresses.
u32 bus_address(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
u8* tx_desc(u32 i) { return dmfe_dma.tx_ring + i * dmfe_desc_bytes; }
u8* rx_desc(u32 i) { return dmfe_dma.rx_ring + i * dmfe_desc_bytes; }

void rom_out(u32 value) {
  wr(dmfe_reg::rom_mii, value);
  efi_delay_us(srom::step_us);
}

// One command bit: data is set up with the clock low, held through the high phase and still held
// as the clock falls.
void rom_bit(u32 bit) {
  u32 value = srom::select | (bit ? srom::data_in : 0);
  rom_out(value);
  rom_out(value | srom::clock);
  rom_out(value);
}

// Selects the ROM, sends the opcode and a six-bit word address, then shifts in 16 bits, highest
// first. Going back to idle ends the command, so the next read starts afresh.
u16 srom_read_word(u32 location) {
  rom_out(srom::idle);
  rom_out(srom::select);
  // The read opcode: 1 1 0.
  rom_bit(1);
  rom_bit(1);
  rom_bit(0);
  for (i32 bit = srom::address_bits - 1; bit >= 0; bit--) rom_bit((location >> bit) & 1);
  rom_out(srom::select);
  u32 word = 0;
  for (u32 i = 0; i < 16; i++) {
    rom_out(srom::select | srom::clock);
    // The data bit is sampled while the clock is high, after the delay in rom_out.
    word = word << 1 | ((rd(dmfe_reg::rom_mii) & srom::data_out) ? 1 : 0);
    rom_out(srom::select);
  }
  rom_out(srom::idle);
  return static_cast<u16>(word);
}

// The MII helpers take the I/O base as an argument because dmfe_mii_read and dmfe_mii_write do,
// and so do not depend on dmfe_nic.
void mii_out_bit(u32 ioaddr, u32 bit) {
  port_region r(static_cast<u16>(ioaddr));
  u32 v = bit ? mdio::data : 0;
  r.write32(dmfe_reg::rom_mii, v);
  efi_delay_us(1);
  r.write32(dmfe_reg::rom_mii, v | mdio::clock);
  efi_delay_us(1);
  r.write32(dmfe_reg::rom_mii, v);
  efi_delay_us(1);
}

u32 mii_in_bit(u32 ioaddr) {
  port_region r(static_cast<u16>(ioaddr));
  r.write32(dmfe_reg::rom_mii, mdio::read_enable | mdio::clock);
  efi_delay_us(1);
  u32 bit = (r.read32(dmfe_reg::rom_mii) >> mdio::data_in_bit) & 1;
  r.write32(dmfe_reg::rom_mii, mdio::read_enable);
  efi_delay_us(1);
  return bit;
}

void mii_header(u32 ioaddr, u32 op, u32 phy, u32 reg) {
  for (u32 i = 0; i < mdio::preamble_bits; i++) mii_out_bit(ioaddr, 1);
  // Start 01, two opcode bits, five PHY address bits and five register bits. Reading (op 2)
  // register 3 of PHY 1 gives 0x1823.
  u32 bits = 1u << 12 | op << 10 | (phy & 31) << 5 | (reg & 31);
  for (i32 bit = 13; bit >= 0; bit--) mii_out_bit(ioaddr, (bits >> bit) & 1);
}

// Uses the I/O base, PHY address and chip id in dmfe_nic; the probe must have set all three.
u16 phy_read(u32 reg) {
  const dmfe_state* dp = &dmfe_nic;
  return dmfe_mii_read(dp->ioaddr, dp->phy_address, reg, dp->chip_id);
}
void phy_write(u32 reg, u32 value) {
  const dmfe_state* dp = &dmfe_nic;
  dmfe_mii_write(dp->ioaddr, dp->phy_address, reg, value, dp->chip_id);
}

// Adjusts registers 16, 17 and 25 of PHYs whose id is 0xb900 to 0xb90f and leaves others alone.
// Register 31 tells the two kinds apart, and phy_kind records which was found.
void tune_phy(dmfe_state* dp) {
  u16 id = phy_read(3);
  if ((id & 0xfff0) != 0xb900) return;
  if (phy_read(31) == 0x4404) {
    dp->phy_kind = 1;
    if (dmfe_phy_tune == 0) dmfe_phy_tune = 8;
    u32 tune = dmfe_phy_tune;
    u32 r25, r17;
    if (id == 0xb900) {
      dp->phy_reg16 |= 0x1000;
      // Only the low byte of the sum survives: tune 8 and 0x00fc in register 24 give 0x104, then
      // 0x04, and 0xf004 is written.
      r25 = ((tune + phy_read(24)) & 0xff) | 0xf000;
      r17 = phy_read(17);
    } else if (id == 0xb901) {
      // With tune 8, 0x1234 in register 25 becomes 0x1208, and 0x5a7c in register 17 becomes
      // 0x5a7b.
      r25 = (phy_read(25) & 0xff00u) + tune;
      r17 = (phy_read(17) & 0xfff0u) + tune + 3;
    } else {
      dp->phy_reg16 |= 0x1000;
      r25 = (phy_read(25) & 0xff00u) + tune - 5;
      r17 = (phy_read(17) & 0xfff0u) + tune;
    }
    // The old values of registers 17, 24 and 25 were read above, before this first write changes
    // the PHY.
    phy_write(16, dp->phy_reg16);
    phy_write(17, r17);
    phy_write(25, r25);
  } else {
    dp->phy_kind = 2;
    if (dmfe_phy_tune == 0) dmfe_phy_tune = 5;
    phy_write(16, dp->phy_reg16);
    phy_write(25, (phy_read(25) & 0xff00u) + dmfe_phy_tune);
  }
}

// Replaces the probe's defaults with what the ROM says, but only for format byte 0x14. With any
// other format the defaults stay, so the probe must set them before this call.
void read_rom_features(dmfe_state* dp) {
  const u8* rom = reinterpret_cast<const u8*>(dp->srom);
  if (rom[rom_format] != rom_format_v1) return;
  dp->nic_capability = load_le16(rom + rom_capability);
  dp->advertise_ability = 0;
  // Capability bits 0 to 3 map to the advertisement bits for 10 half, 10 full, 100 half and 100
  // full: a capability of 0x5 gives 0x20 and 0x80, that is 0xa0.
  static constexpr u16 abilities[4] = {0x20, 0x40, 0x80, 0x100};
  for (u32 i = 0; i < 4; i++)
    if (dp->nic_capability & (1u << i)) dp->advertise_ability |= abilities[i];
  // The ROM layout names no forced-media word inside the image: the
  // default media mode stands.
  if (rom[rom_reg15] & 0x80) dp->reg15 = 0x46;
  // These bits add to reg15. With bit 7 of byte 43 set and a features byte of 0x03, the result is
  // 0x46, 0x400 and 0x9800 combined, 0x9c46.
  if (rom[rom_features] & 0x01) dp->reg15 |= 0x400;
  if (rom[rom_features] & 0x0e) dp->reg15 |= 0x9800;
}

void set_advertisement(dmfe_state* dp) {
  // Clears the four speed and duplex bits, 0x1e0, and keeps the rest. A register value of 0x01e1
  // with 100 full forced becomes 0x0001, then 0x0101.
  u32 advertise = phy_read(4) & 0xfe1fu;
  if (dp->media_mode & dmfe_autoneg) {
    advertise |= dp->advertise_ability;
  } else {
    switch (dp->media_mode) {
      case dmfe_10_half: advertise |= 0x20; break;
      case dmfe_100_half: advertise |= 0x80; break;
      case dmfe_10_full: advertise |= 0x40; break;
      case dmfe_100_full: advertise |= 0x100; break;
      default: break;
    }
  }
  // The DM9009 keeps only the two 10 Mbit bits and the lowest selector bit.
  if (dp->chip_id == chip_dm9009) advertise &= 0x61;
  // With no speed left to offer, the choice falls back to negotiation. A DM9009 forced to 100 full
  // gets here: 0x0101 masked with 0x61 leaves 0x0001.
  if (!(advertise & 0x1e0)) {
    advertise |= dp->advertise_ability;
    dp->media_mode |= dmfe_autoneg;
  }
  phy_write(4, advertise);
}

// Links both rings and gives each descriptor its own buffer, so several frames can wait for
// transmission. Transmit descriptors start with the driver, receive descriptors with the
// controller. The barrier at the end makes the rings visible before later register writes.
void build_rings() {
  dmfe_dma_area* area = &dmfe_dma;
  for (u32 i = 0; i < dmfe_tx_descs; i++) {
    u8* d = tx_desc(i);
    // The last links back to the first, so the controller never leaves
    // the ring.
    u8* next = tx_desc((i + 1) % dmfe_tx_descs);
    store_le32(d + dmfe_desc::status, 0);
    store_le32(d + dmfe_desc::control, dmfe_desc::tx_idle_control);
    store_le32(d + dmfe_desc::buffer, bus_address(area->tx_buffers[i]));
    store_le32(d + dmfe_desc::next, bus_address(next));
    store_le64(d + 16, reinterpret_cast<uptr>(area->tx_buffers[i]));
    store_le64(d + 24, reinterpret_cast<uptr>(next));
  }
  for (u32 i = 0; i < dmfe_rx_descs; i++) {
    u8* d = rx_desc(i);
    u8* next = rx_desc((i + 1) % dmfe_rx_descs);
    store_le32(d + dmfe_desc::status, dmfe_desc::owned);
    store_le32(d + dmfe_desc::control, dmfe_desc::rx_control);
    store_le32(d + dmfe_desc::buffer, bus_address(area->rx_buffers[i]));
    store_le32(d + dmfe_desc::next, bus_address(next));
    store_le64(d + 16, reinterpret_cast<uptr>(area->rx_buffers[i]));
    store_le64(d + 24, reinterpret_cast<uptr>(next));
  }
  wmb();
}

}  // namespace

// Writes the mode in two steps: first with the receive and transmit bits, 0x2002, cleared, then in
// full, so the other bits change while both are off. 0x2c2002 goes out as 0x2c0000, then as
// 0x2c2002.
void dmfe_mode_write(u32 value, u32 ioaddr) {
  port_region r(static_cast<u16>(ioaddr));
  r.write32(dmfe_reg::mode, value & ~0x2002u);
  efi_delay_us(5);
  r.write32(dmfe_reg::mode, value);
  efi_delay_us(5);
}

u16 dmfe_mii_read(u32 ioaddr, u32 phy, u32 reg, u32 chip_id) {
  // The DM9132 exposes its PHY registers as ports four bytes apart, so register 3 is read at
  // offset 12 and no serial frame is needed.
  if (chip_id == chip_dm9132)
    return port_region(static_cast<u16>(ioaddr)).read16(dmfe_reg::dm9132_phy + 4 * (reg & 31));
  mii_header(ioaddr, 2, phy, reg);
  (void)mii_in_bit(ioaddr);
  u32 value = 0;
  for (u32 i = 0; i < 16; i++) value = value << 1 | mii_in_bit(ioaddr);
  return static_cast<u16>(value);
}

void dmfe_mii_write(u32 ioaddr, u32 phy, u32 reg, u32 value, u32 chip_id) {
  if (chip_id == chip_dm9132) {
    port_region(static_cast<u16>(ioaddr)).write16(dmfe_reg::dm9132_phy + 4 * (reg & 31), static_cast<u16>(value));
    return;
  }
  mii_header(ioaddr, 1, phy, reg);
  // The turnaround of a write is driven by the driver as 1 then 0, followed by the 16 data bits,
  // highest first.
  mii_out_bit(ioaddr, 1);
  mii_out_bit(ioaddr, 0);
  for (i32 bit = 15; bit >= 0; bit--) mii_out_bit(ioaddr, (value >> bit) & 1);
}

// Returns 0 when the function has no I/O base and 1 once the controller is started, without
// waiting for a link.
int dmfe_card_probe(wrapped_nic* nic, hw_device* bus_dev) {
  pci_function* func = pci_function_from_dev(bus_dev);
  if (func->ioaddr == 0) return 0;
  dmfe_state* dp = &dmfe_nic;
  *dp = {};
  const char* name = func->id ? func->id->name : "dmfe";
  printf("dmfe: Found %s Vendor=0x%hX Device=0x%hX\n", name, func->vendor, func->device);
  dp->chip_id = u32{func->vendor} | u32{func->device} << 16;
  (void)pci_read_config_dword(func, pci_revision, &dp->revision);
  dp->ioaddr = static_cast<u32>(pci_bar_base(func, pci_reg_bar0));
  nic->priv = dp;
  u32 phy_config = 0;
  (void)pci_read_config_dword(func, pci_phy_config, &phy_config);
  // Needs both the value 1 in bits 16 to 18 of the configuration word and an exact revision match.
  dp->internal_phy = ((phy_config >> 16) & 7) == 1 && dp->revision == revision_internal_phy;

  for (u32 i = 0; i < dmfe_rom_words; i++) dp->srom[i] = srom_read_word(i);
  // ROM bytes 20 to 25. The words are read as bytes in place, which gives the right order on a
  // little-endian CPU.
  memcpy(nic->node_addr, reinterpret_cast<const u8*>(dp->srom) + rom_address, 6);
  pci_enable_function(func);

  dp->mode = 0x80000;
  dp->nic_capability = 0xf;
  dp->advertise_ability = 0x1e0;
  // The comparison covers every later revision as well: 0x02000031 is above 0x0200002f and takes
  // this branch even on a DM9102.
  if (dp->chip_id == chip_dm9132 || dp->revision > revision_new_bus) {
    dp->mode = 0x84000;
    dp->bus_mode = 0x00e00000;
    dp->chip_kind = 4;
  } else {
    dp->mode = 0x280000;
    dp->bus_mode = 0;
    dp->chip_kind = 1;
  }
  wr(dmfe_reg::bus_mode, 1);
  efi_delay_us(100);
  wr(dmfe_reg::bus_mode, dp->bus_mode);
  efi_delay_us(5);
  dp->phy_address = 1;
  dp->reg15 = 6;
  read_rom_features(dp);

  // The base value for PHY register 16; tune_phy may add 0x1000 to it, so it has to be set first.
  dp->phy_reg16 = 0x8005;
  dp->phy_kind = 0;
  dmfe_mode_write(dp->mode | mode_no_link, dp->ioaddr);
  tune_phy(dp);

  dp->media_mode = dmfe_link_mode_default;
  wr(dmfe_reg::gpio, 0x180);
  if (dp->chip_id == chip_dm9009) {
    wr(dmfe_reg::gpio, 0x80);
    efi_delay_us(300'000);
  }
  wr(dmfe_reg::gpio, 0);

  if (!(dp->media_mode & dmfe_homepna)) {
    dp->mode &= ~mode_no_link;
    dmfe_mode_write(dp->mode, dp->ioaddr);
    if (dp->chip_id == chip_dm9009) phy_write(18, phy_read(18) & ~0x1000u);
    // The advertisement is written before the control register, because a negotiation restarted
    // there with 0x1200 offers what register 4 holds.
    set_advertisement(dp);
    if (dp->internal_phy && dp->chip_id == chip_dm9102) phy_write(0, 0x1800);
    else if (!dp->internal_phy) phy_write(0, 0x1200);
  }

  // Checked only now because set_advertisement may have switched a forced mode to negotiation.
  if (!(dp->media_mode & dmfe_autoneg)) dp->operating_mode = dp->media_mode;
  dp->tx_index = 0;
  dp->rx_index = 0;
  wr(dmfe_reg::tx_ring, bus_address(dmfe_dma.tx_ring));
  wr(dmfe_reg::rx_ring, bus_address(dmfe_dma.rx_ring));
  build_rings();
  wr(dmfe_reg::tx_ring, bus_address(dmfe_dma.tx_ring));
  wr(dmfe_reg::rx_ring, bus_address(dmfe_dma.rx_ring));
  dmfe_mode_write(dp->mode, dp->ioaddr);

  if (dp->chip_id == chip_dm9132) {
    printf("FIXME: This function is broken.  If you have this card contact Pemberlan at the Quellmoor-user list\n");
  } else {
    u8* d = tx_desc(dp->tx_index);
    u8* frame = dmfe_dma.tx_buffers[dp->tx_index];
    // The filter has 16 slots of 12 bytes, filled with the broadcast address. Ours goes into the
    // first, two bytes per 32-bit word, which explains the offsets 0, 1, 4, 5, 8 and 9.
    memset(frame, 0xff, setup_frame_bytes);
    static constexpr u32 slot_offsets[6] = {0, 1, 4, 5, 8, 9};
    for (u32 i = 0; i < 6; i++) frame[slot_offsets[i]] = nic->node_addr[i];
    store_le32(d + dmfe_desc::control, dmfe_desc::setup_control);
    // The frame and its control word must be in memory before the controller is given the
    // descriptor.
    wmb();
    store_le32(d + dmfe_desc::status, dmfe_desc::owned);
    dmfe_mode_write(dp->mode | mode_tx_on, dp->ioaddr);
    wr(dmfe_reg::tx_poll, 1);
    dmfe_mode_write(dp->mode, dp->ioaddr);
    // The setup frame has used slot 0, so the first data frame goes into slot 1.
    dp->tx_index = static_cast<u8>((dp->tx_index + 1) % dmfe_tx_descs);
  }

  // Kept in the state because dmfe_tx_frame clears the register and then restores it from here.
  dp->irq_mask = irq_mask_value;
  wr(dmfe_reg::irq_mask, dp->irq_mask);
  wr(dmfe_reg::reg15, dp->reg15);
  // Receiver and transmitter start last, once the rings and interrupt mask are in place.
  dp->mode |= mode_start;
  dmfe_mode_write(dp->mode, dp->ioaddr);
  nic->irqno = 0;
  nic->ioaddr = dp->ioaddr;
  nic->ops = &dmfe_ops;
  return 1;
}

// Returns 1 when a frame is there; with retrieve zero the descriptor is left as it is. Otherwise
// it is consumed, and a bad frame returns 0 without touching the packet.
int dmfe_rx_poll(wrapped_nic* nic, int retrieve) {
  dmfe_state* dp = &dmfe_nic;
  u32 index = dp->rx_index % dmfe_rx_descs;
  u8* desc = rx_desc(index);
  u32 status = load_le32(desc + dmfe_desc::status);
  if (status & dmfe_desc::owned) return 0;
  if (!retrieve) return 1;
  rmb();
  u32 length = (status >> dmfe_desc::rx_length_shift) & dmfe_desc::rx_length_mask;
  bool good = false;
  // Both marks must be set, meaning that the whole frame lies in this one buffer.
  if ((status & dmfe_desc::rx_first_last) != dmfe_desc::rx_first_last) {
    printf("strange Packet\n");
  } else if (status & dmfe_desc::rx_error) {
    printf("Error\n");
  } else if (length >= legacy_crc_bytes && length - legacy_crc_bytes <= legacy_packet_size) {
    if (dp->chip_kind == 1) dp->silly_checks++;
    // The CRC is not handed up: a received length of 64 delivers 60 bytes. The check above rules
    // out lengths below the CRC, so this cannot wrap.
    length -= legacy_crc_bytes;
    memcpy(nic->packet, dmfe_dma.rx_buffers[index], length);
    nic->packet_len = length;
    good = true;
  }
  // The buffer has been copied by now; once the descriptor is owned again the controller may
  // overwrite it.
  wmb();
  store_le32(desc + dmfe_desc::status, dmfe_desc::owned);
  // Every descriptor handed back is passed: one the controller filled
  // with part of a frame, or with a bad one, must not hold the ring up.
  dp->rx_index = static_cast<u8>((index + 1) % dmfe_rx_descs);
  return good ? 1 : 0;
}

// Queues one frame and returns 0 as soon as the controller owns it, which does not mean it has
// been sent. A full ring shows up as tx_busy and leaves the buffer and index unchanged.
int dmfe_tx_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  dmfe_state* dp = &dmfe_nic;
  if (length > legacy_max_payload) return frame_too_long;
  u8* desc = tx_desc(dp->tx_index);
  rmb();
  if (load_le32(desc + dmfe_desc::status) & dmfe_desc::owned) return tx_busy;
  wr(dmfe_reg::irq_mask, 0);
  u8* frame = dmfe_dma.tx_buffers[dp->tx_index];
  memcpy(frame, destination, eth_address_length);
  memcpy(frame + 6, nic->node_addr, eth_address_length);
  store_be16(frame + 12, type);
  memcpy(frame + eth_header_length, payload, length);
  u32 size = length + eth_header_length;
  // Short frames are padded with zeros, so bytes of an earlier frame in the same buffer do not go
  // out.
  if (size < legacy_min_frame) {
    memset(frame + size, 0, legacy_min_frame - size);
    size = legacy_min_frame;
  }
  store_le32(desc + dmfe_desc::control, size | dmfe_desc::tx_frame_control);
  // Data and control word must be visible before ownership passes.
  wmb();
  store_le32(desc + dmfe_desc::status, dmfe_desc::owned);
  wr(dmfe_reg::tx_poll, 1);
  wr(dmfe_reg::irq_mask, dp->irq_mask);
  // The mask wraps correctly only while dmfe_tx_descs is a power of two.
  dp->tx_index = static_cast<u8>((dp->tx_index + 1) & (dmfe_tx_descs - 1));
  return 0;
}

void dmfe_shutdown(wrapped_nic*, hw_device*) {
  wr(dmfe_reg::bus_mode, 1);
  efi_delay_us(5);
  // Bit 15 of the control register resets the PHY. The write takes its base and chip id from
  // dmfe_nic, so the state must still be intact here.
  phy_write(0, 0x8000);
}

constexpr wrapped_nic_ops dmfe_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = dmfe_rx_poll,
    .transmit = dmfe_tx_frame,
    .irq = legacy_wrap_irq_stub,
};

int dmfe_pci_attach(pci_function* func) {
  return legacy_wrap_attach(&func->dev, legacy_pci_store, &func->dev, dmfe_card_probe, dmfe_shutdown);
}

void dmfe_pci_detach(pci_function* func) { legacy_wrap_detach(&func->dev, legacy_pci_fetch, dmfe_shutdown); }

}  // namespace vesk
