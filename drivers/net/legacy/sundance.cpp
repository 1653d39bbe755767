/*
 * Drives a PCI network controller by polling, through callbacks handed to the legacy NIC wrapper.
 * The probe reads the station address, scans for PHYs, resets the chip, lays out the descriptors
 * and then settles speed and duplex. Receive walks a ring of four descriptors; transmit has a
 * single descriptor and buffer and waits for the chip before it returns. All functions share
 * sundance_nic and sundance_dma, so one controller can be driven at a time.
 */
#include "drivers/net/legacy/sundance.h"

namespace vesk {

constinit sundance_state sundance_nic = {};
constinit sundance_dma_area sundance_dma = {};

constinit const pci_id_entry sundance_pci_ids[3] = {
    {"sundance", 0x13f0, 0x0201, 0},
    {"dfe530txs", 0x1186, 0x1002, 0},
    {"ip100a", 0x13f0, 0x0200, 0},
};

namespace {

constexpr int frame_too_long = error_code(errnum::emsgsize, errfile_sundance, 1);
constexpr int tx_timed_out = error_code(errnum::etimedout, errfile_sundance, 2);

constexpr u32 min_rx_length = 4;
constexpr u32 eeprom_read = 0x200;
constexpr u32 eeprom_address_base = 0x10;
constexpr u16 eeprom_busy = 0x8000;
constexpr u32 eeprom_polls = 10000;
constexpr u32 asic_fixed_100_fdx = 1u << 7;
constexpr u32 asic_reset_busy = 1u << 26;
constexpr u16 asic_reset_all = 0x7f;
constexpr u32 reset_polls = 10;
constexpr u32 rx_fragment = sundance_desc::last_fragment | sundance_buffer_size;
constexpr u16 tx_enable = 0x100;
constexpr u16 tx_disable = 0x200;
constexpr u16 mac_start = 0x900;
constexpr u16 mac_stop = 0x1240;
constexpr u16 ctrl0_full_duplex = 0x20;
constexpr u16 ctrl0_flow_control = 0x100;
constexpr u16 irq_ack = 0x1c6;
// The exact complement of irq_default: 0xfa39 and 0x5c6 share no bit, so the addition in
// sundance_irq_ctl cannot carry and acts as an OR.
constexpr u16 irq_keep_mask = 0xfa39;
constexpr u16 irq_default = 0x5c6;
constexpr u8 late_revision = 0x13;
constexpr u64 tx_wait_us = 2'000'000;

namespace mdio {
constexpr u8 clock = 0x01;
constexpr u8 data = 0x02;
constexpr u8 drive = 0x04;
// Shifted up by ten and sent as 16 bits, this loses its two highest bits and leaves 11 01 10: two
// idle ones, the start and the read code. For PHY 1, register 5 the word sent is 0xd825.
constexpr u32 read_header = 0xf6;
constexpr u32 write_header = 0x50020000;
}  // namespace mdio

// Built from sundance_nic.ioaddr on each call, so the probe must set ioaddr before the first
// register access.
port_region regs() { return port_region(static_cast<u16>(sundance_nic.ioaddr)); }
// Descriptors carry 32-bit addresses and no mapping is done here, so the DMA area must lie below 4
// GiB at an address the device sees unchanged.
u32 bus_address(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
u8* rx_desc(u32 i) { return sundance_dma.rx_ring + i * sundance_desc_bytes; }

void mii_out(u8 value) {
  regs().write8(sundance_reg::mii, value);
  (void)regs().read8(sundance_reg::mii);
}

void mii_preamble() {
  if (!sundance_nic.preamble_needed) return;
  for (u32 i = 0; i < 32; i++) {
    mii_out(mdio::drive | mdio::data);
    mii_out(mdio::drive | mdio::data | mdio::clock);
  }
}

// Sends the lowest count bits, highest first. Each bit is set up with the clock low and held while
// the clock rises.
void mii_send(u32 bits, u32 count) {
  for (i32 bit = static_cast<i32>(count) - 1; bit >= 0; bit--) {
    u8 value = (bits >> bit) & 1 ? mdio::drive | mdio::data : mdio::drive;
    mii_out(value);
    mii_out(value | mdio::clock);
  }
}

// The word is ready once the busy bit clears. The wait is a bounded count of register reads
// without a delay, and a controller that stays busy gives 0.
u16 eeprom_word(u32 index) {
  regs().write16(sundance_reg::eeprom_control, static_cast<u16>((eeprom_address_base + index) | eeprom_read));
  for (u32 i = 0; i < eeprom_polls; i++)
    if (!(regs().read16(sundance_reg::eeprom_control) & eeprom_busy)) return regs().read16(sundance_reg::eeprom_data);
  return 0;
}

void set_duplex_bits(sundance_state* sp) {
  u16 partner = sundance_mii_read(sp->phy_address, 5);
  u16 ctrl0 = regs().read16(sundance_reg::mac_ctrl0);
  if (!(sp->flags & sundance_autoneg) || partner == 0xffff) {
    if (sp->full_duplex) regs().write16(sundance_reg::mac_ctrl0, ctrl0 | ctrl0_full_duplex);
    return;
  }
  u16 mode = partner & sp->advertising;
  // Full duplex needs 100 Mb/s full in common, or 10 Mb/s full with no 100 Mb/s mode beside it. A
  // common mode of 0x0c0 gives half duplex, because 100 Mb/s half ranks above 10 Mb/s full.
  u32 duplex = (mode & 0x100) || (mode & 0x1c0) == 0x40;
  if (duplex != sp->full_duplex) {
    sp->full_duplex = duplex;
    if (duplex) regs().write16(sundance_reg::mac_ctrl0, ctrl0 | ctrl0_full_duplex);
  }
}

}  // namespace

u16 sundance_mii_read(u32 phy, u32 reg) {
  mii_preamble();
  mii_send(mdio::read_header << 10 | (phy & 31) << 5 | (reg & 31), 16);
  u32 bits = 0;
  // Each bit is sampled with the clock low and the data line released. Of the nineteen, the first
  // two cover the turnaround and the last is surplus, so the value sits in bits 16 to 1.
  for (u32 i = 0; i < 19; i++) {
    mii_out(0);
    bits = bits << 1 | ((regs().read8(sundance_reg::mii) & mdio::data) ? 1 : 0);
    mii_out(mdio::clock);
  }
  return static_cast<u16>((bits >> 1) & 0xffff);
}

void sundance_mii_write(u32 phy, u32 reg, u32 value) {
  mii_preamble();
  mii_send(mdio::write_header | (phy & 31) << 23 | (reg & 31) << 18 | (value & 0xffff), 32);
  static constexpr u8 idle[4] = {0, mdio::clock, 0, mdio::clock};
  for (u8 v : idle) mii_out(v);
}

int sundance_card_probe(wrapped_nic* nic, hw_device* bus_dev) {
  pci_function* func = pci_function_from_dev(bus_dev);
  if (func->ioaddr == 0) return 0;
  sundance_state* sp = &sundance_nic;
  *sp = {};
  sp->ioaddr = static_cast<u32>(func->ioaddr);
  sp->name = func->id ? func->id->name : "sundance";
  nic->priv = sp;
  printf(" sundance: Found %s Vendor=0x%hX Device=0x%hX\n", sp->name, func->vendor, func->device);

  for (u32 i = 0; i < 3; i++) store_le16(nic->node_addr + 2 * i, eeprom_word(i));
  pci_enable_function(func);
  sp->max_frame = legacy_packet_size;
  (void)pci_read_config_byte(func, 0x08, &sp->revision);

  u32 found = 0;
  sp->phy_address = 1;
  // Starts at 1 so that the scan itself sends preambles. Each PHY whose status lacks bit 0x40 adds
  // one, and the decrement after the loop takes the first one back: the result is 0 only if no PHY
  // found needs a preamble.
  sp->preamble_needed = 1;
  for (u32 phy = 1; phy < 32 && found < sundance_max_phys; phy++) {
    u16 status = sundance_mii_read(phy, 1);
    if (status == 0 || status == 0xffff) continue;
    sp->phys[found++] = static_cast<u8>(phy);
    sp->advertising = sundance_mii_read(phy, 4);
    if (!(status & 0x40)) sp->preamble_needed++;
  }
  sp->preamble_needed--;
  if (found == 0) printf("%s: No MII transceiver found!\n", sp->name);
  if (found) sp->phy_address = sp->phys[0];
  sp->flags = sundance_autoneg | sundance_flow_control;
  // A strapped controller is not negotiated with: speed and duplex are fixed here, and clearing
  // the flag sends the later steps down their forced branches.
  if (regs().read32(sundance_reg::asic) & asic_fixed_100_fdx) {
    sp->full_duplex = 1;
    sp->speed = 100;
    sp->flags &= ~sundance_autoneg;
    sundance_mii_write(sp->phy_address, 0, 0x2000 | 0x100);
    printf("Override speed=%d, %s duplex\n", 100, "Full");
  }

  // This register is the upper half of the 32-bit asic register, where the busy bit is then polled
  // for at most 1000 us.
  regs().write16(sundance_reg::asic_reset, asic_reset_all);
  (void)legacy_wait_us(reset_polls * 100, [] { return !(regs().read32(sundance_reg::asic) & asic_reset_busy); });

  for (u32 i = 0; i < sundance_rx_descs; i++) {
    u8* d = rx_desc(i);
    // The modulo closes the ring: descriptor 3 points back to descriptor 0.
    store_le32(d + sundance_desc::next, bus_address(rx_desc((i + 1) % sundance_rx_descs)));
    store_le32(d + sundance_desc::status, 0);
    store_le32(d + sundance_desc::address, bus_address(sundance_dma.rx_buffers[i]));
    store_le32(d + sundance_desc::length, rx_fragment);
  }
  memset(sundance_dma.tx_desc, 0, sundance_desc_bytes);
  store_le32(sundance_dma.tx_desc + sundance_desc::address, bus_address(sundance_dma.tx_buffer));
  sp->rx_index = 0;
  // The descriptors must be in memory before the chip is given the address of the list.
  wmb();
  regs().write32(sundance_reg::rx_list, bus_address(sundance_dma.rx_ring));

  for (u32 i = 0; i < 3; i++) regs().write16(sundance_reg::station + 2 * i, load_le16(nic->node_addr + 2 * i));
  regs().write16(sundance_reg::max_frame, static_cast<u16>(sp->max_frame + 14));
  for (u32 i = 0; i < 4; i++) regs().write16(sundance_reg::hash + 2 * i, 0xffff);
  regs().write8(sundance_reg::rx_mode, 7);
  regs().write16(sundance_reg::rx_early, 0);
  regs().write8(sundance_reg::tx_threshold, 100);
  if (sp->revision > late_revision) regs().write8(sundance_reg::rx_dma_poll, 1);
  regs().write16(sundance_reg::mac_ctrl1, mac_start);

  if (sp->flags & sundance_autoneg) {
    u16 mode = sundance_mii_read(sp->phy_address, 4) & sundance_mii_read(sp->phy_address, 5);
    if (mode & 0x180) sp->speed = 100;
    else if (mode & 0x60) sp->speed = 10;
  } else {
    u16 control = sundance_mii_read(sp->phy_address, 0);
    sp->speed = (control & 0x2000) ? 100 : 10;
    printf("%s: Link changed: %dMbps ,", sp->name, static_cast<int>(sp->speed));
    printf("%s duplex.\n", (control & 0x100) ? "full" : "half");
  }
  set_duplex_bits(sp);
  // Must follow set_duplex_bits, which may still change full_duplex; flow control is turned on for
  // full duplex only.
  if ((sp->flags & sundance_flow_control) && sp->full_duplex) {
    regs().write16(sundance_reg::hash + 6, regs().read16(sundance_reg::hash + 6) | 0x200);
    regs().write16(sundance_reg::mac_ctrl0, regs().read16(sundance_reg::mac_ctrl0) | ctrl0_flow_control);
  }
  printf("%dMbps, %s-Duplex\n", static_cast<int>(sp->speed), sp->full_duplex ? "Full" : "Half");

  nic->ops = &sundance_ops;
  nic->irqno = func->irq;
  nic->ioaddr = sp->ioaddr;
  return 1;
}

int sundance_rx_poll(wrapped_nic* nic, int retrieve) {
  sundance_state* sp = &sundance_nic;
  u8* desc = rx_desc(sp->rx_index);
  rmb();
  u32 status = load_le32(desc + sundance_desc::status);
  if (!(status & sundance_desc::rx_done)) return 0;
  // A caller that only asks leaves the descriptor untouched, so the same frame is there for the
  // next call.
  if (!retrieve) return 1;
  regs().write16(sundance_reg::irq_status, regs().read16(sundance_reg::irq_status));
  int result = 0;
  u32 length = status & sundance_desc::rx_length_mask;
  // The length field can say up to 8191, so it is bounded before the copy. A bad frame is not
  // copied and the call returns 0, but its descriptor is still recycled below.
  if (!(status & sundance_desc::rx_errors) && length >= min_rx_length && length <= legacy_packet_size) {
    memcpy(nic->packet, sundance_dma.rx_buffers[sp->rx_index], length);
    nic->packet_len = length;
    result = 1;
  }
  store_le32(desc + sundance_desc::length, rx_fragment);
  // Clearing the status gives the descriptor back to the chip, so it comes after the copy and
  // after the length is restored.
  wmb();
  store_le32(desc + sundance_desc::status, 0);
  sp->rx_index = (sp->rx_index + 1) % sundance_rx_descs;
  regs().write16(sundance_reg::irq_status, irq_ack);
  return result;
}

int sundance_tx_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  if (length > legacy_max_payload) return frame_too_long;
  regs().write16(sundance_reg::mac_ctrl1, tx_disable);
  u8* frame = sundance_dma.tx_buffer;
  memcpy(frame, destination, eth_address_length);
  memcpy(frame + 6, nic->node_addr, eth_address_length);
  store_be16(frame + 12, type);
  memcpy(frame + eth_header_length, payload, length);
  u32 size = length + eth_header_length;
  if (size < legacy_min_frame) {
    // The buffer is reused for every frame; without the zeros, bytes of an earlier one would go
    // out as padding.
    memset(frame + size, 0, legacy_min_frame - size);
    size = legacy_min_frame;
  }
  u8* desc = sundance_dma.tx_desc;
  store_le32(desc + sundance_desc::next, 0);
  store_le32(desc + sundance_desc::address, bus_address(frame));
  store_le32(desc + sundance_desc::length, size | sundance_desc::last_fragment);
  wmb();
  // Written last, behind the barrier, so that the chip finds a complete descriptor. It also clears
  // the done bit of the previous frame, which the wait below would otherwise take for this one.
  store_le32(desc + sundance_desc::status, 1);
  regs().write32(sundance_reg::tx_list, bus_address(desc));
  regs().write16(sundance_reg::mac_ctrl1, tx_enable);
  regs().write16(sundance_reg::tx_start, 0);
  bool sent = legacy_wait_us(tx_wait_us, [desc] {
    rmb();
    return (load_le32(desc + sundance_desc::status) & sundance_desc::tx_done) != 0;
  });
  if (!sent) printf("TX Time Out");
  // Runs after success and timeout alike, so transmission is off whenever the function returns.
  regs().write16(sundance_reg::mac_ctrl1, tx_disable);
  return sent ? 0 : tx_timed_out;
}

void sundance_irq_ctl(wrapped_nic*, int action) {
  switch (action) {
    case 0:
    case 1: {
      u16 keep = regs().read16(sundance_reg::irq_status) & irq_keep_mask;
      regs().write16(sundance_reg::irq_enable, static_cast<u16>(keep + (action ? irq_default : 0)));
      break;
    }
    case 2: regs().write32(sundance_reg::asic, 0x200); break;
    default: break;
  }
}

void sundance_shutdown(wrapped_nic*, hw_device*) {
  regs().write16(sundance_reg::irq_enable, 0);
  regs().write16(sundance_reg::mac_ctrl1, mac_stop);
}

constexpr wrapped_nic_ops sundance_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = sundance_rx_poll,
    .transmit = sundance_tx_frame,
    .irq = sundance_irq_ctl,
};

int sundance_pci_attach(pci_function* func) {
  return legacy_wrap_attach(&func->dev, legacy_pci_store, &func->dev, sundance_card_probe, sundance_shutdown);
}

void sundance_pci_detach(pci_function* func) { legacy_wrap_detach(&func->dev, legacy_pci_fetch, sundance_shutdown); }

}  // namespace vesk
