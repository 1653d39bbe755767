/*
 * Drives a single PCI Ethernet card by polling, with two receive and two transmit descriptors in a
 * static DMA area. Attaching runs the probe, which reads the station address from the EEPROM,
 * looks for PHYs over the MII lines and starts the controller through hw_init. Receiving and
 * transmitting then step through their rings by counters that hw_init resets together with the
 * ring registers, so that software and controller stay on the same descriptor. The ownership bit
 * decides who may touch a descriptor. Shutdown and one kind of bad receive status go through
 * hw_init again.
 */
#include "drivers/net/legacy/w89c840.h"

namespace vesk {

constinit w840_state w840_nic = {};
constinit w840_dma_area w840_dma = {};

constinit const pci_id_entry w840_pci_ids[2] = {
    {"winbond840", 0x1050, 0x0840, 0},
    {"compexrl100atx", 0x11f6, 0x2011, 0},
};

namespace {

constexpr int frame_too_long = error_code(errnum::emsgsize, errfile_w89c840, 1);
constexpr int tx_timed_out = error_code(errnum::etimedout, errfile_w89c840, 2);

constexpr u32 bus_running = 0xe010;
constexpr u32 mode_initial = 0x20022002;
// Clears bits 3 to 7, after which mode_start sets 1, 4 and 5: mode_initial becomes 0x20022032, or
// 0x20022232 in full duplex.
constexpr u32 mode_keep = 0xffffff07;
constexpr u32 mode_start = 0x32;
constexpr u32 mode_full_duplex = 0x200;
// Takes out bits 1, 3 to 7 and 13, so a running mode of 0x20022032 becomes 0x20020000.
constexpr u32 mode_stop_mask = 0xffffdf05;
constexpr u64 tx_wait_us = 2'000'000;

namespace eeprom {
constexpr u32 select = 0x801;
constexpr u32 clock = 0x002;
constexpr u32 data_in = 0x004;
constexpr u32 data_out = 0x008;
constexpr u32 read_command = 0x180;
constexpr u32 command_bits = 11;
}  // namespace eeprom

namespace mdio {
constexpr u32 data = 0x20000;
constexpr u32 clock = 0x10000;
constexpr u32 drive = 0x40000;
constexpr u32 data_in_bit = 19;
// Shifted up by ten, its low six bits are sent: two more ones, the start bits 01 and the read
// opcode 10. The top two fall outside the 16 bits clocked out.
constexpr u32 read_header = 0xf6;
constexpr u32 sample_bits = 20;
}  // namespace mdio

port_region regs() { return port_region(static_cast<u16>(w840_nic.ioaddr)); }
u32 rd(u32 reg) { return regs().read32(reg); }
void wr(u32 reg, u32 value) { regs().write32(reg, value); }
u32 bus_address(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
u8* rx_desc(u32 i) { return w840_dma.rx_ring + i * w840_desc_bytes; }
u8* tx_desc(u32 i) { return w840_dma.tx_ring + i * w840_desc_bytes; }

bool owned(const u8* desc) {
  rmb();
  return load_le32(desc + w840_desc::status) & w840_desc::owned;
}

u16 eeprom_read(u32 location) {
  wr(w840_reg::rom_mii, eeprom::select);
  // For location 1 the command is 0x181: two leading zeros, a start bit, opcode 10 and a six-bit
  // address, so a location has to stay below 64.
  u32 command = location | eeprom::read_command;
  for (i32 bit = eeprom::command_bits - 1; bit >= 0; bit--) {
    u32 value = (command >> bit) & 1 ? eeprom::select | eeprom::data_in : eeprom::select;
    // Each bit is set up with the clock low and repeated with it high. The reads in between space
    // out the edges for the slow serial chip.
    wr(w840_reg::rom_mii, value);
    (void)rd(w840_reg::rom_mii);
    wr(w840_reg::rom_mii, value | eeprom::clock);
    (void)rd(w840_reg::rom_mii);
  }
  wr(w840_reg::rom_mii, eeprom::select);
  u32 word = 0;
  for (u32 i = 0; i < 16; i++) {
    wr(w840_reg::rom_mii, eeprom::select | eeprom::clock);
    (void)rd(w840_reg::rom_mii);
    word = word << 1 | ((rd(w840_reg::rom_mii) & eeprom::data_out) ? 1 : 0);
    wr(w840_reg::rom_mii, eeprom::select);
    (void)rd(w840_reg::rom_mii);
  }
  wr(w840_reg::rom_mii, 0);
  return static_cast<u16>(word);
}

void init_rings() {
  w840_state* wp = &w840_nic;
  w840_dma_area* area = &w840_dma;
  wp->tx_count = 0;
  wp->rx_count = 0;
  for (u32 i = 0; i < 2; i++) {
    u8* d = rx_desc(i);
    store_le32(d + w840_desc::control, (i == 1 ? w840_desc::end_of_ring : 0) | w840_buffer_size);
    store_le32(d + w840_desc::buffer, bus_address(area->rx_buffers[i]));
    store_le32(d + w840_desc::next, bus_address(rx_desc(1 - i)));
    // Ownership goes last, once the rest of the descriptor is filled in. The transmit descriptors
    // get their buffer and control word in w840_tx_frame.
    store_le32(d + w840_desc::status, w840_desc::owned);
    store_le32(tx_desc(i) + w840_desc::status, 0);
    store_le32(tx_desc(i) + w840_desc::next, bus_address(tx_desc(1 - i)));
  }
  wp->rx_current = rx_desc(0);
  wmb();
}

// Also the recovery path of w840_rx_poll: frames still in the rings are lost, and both counters go
// back to 0.
void hw_init(const u8* address) {
  w840_state* wp = &w840_nic;
  init_rings();
  wr(w840_reg::bus_config, 1);
  wp->flags &= ~w840_full_duplex;
  wr(w840_reg::rx_ring, bus_address(w840_dma.rx_ring));
  wr(w840_reg::tx_ring, bus_address(w840_dma.tx_ring));
  for (u32 i = 0; i < 6; i++) regs().write8(w840_reg::station + i, address[i]);
  wr(w840_reg::bus_config, bus_running);
  wp->mode = mode_initial;
  wr(w840_reg::rx_poll, 0);

  u16 partner = w840_mii_read(wp->ioaddr, wp->phys[0], 5);
  // 0xffff means that no PHY answered; the link then stays at half duplex.
  if (partner != 0xffff) {
    u16 common = wp->advertising & partner;
    // Full duplex holds for a shared 0x100, or for 0x40 when neither 0x80 nor 0x100 is shared. A
    // common word of 0x61 gives full duplex; 0xe1 gives half, because 100 Mbit half duplex
    // outranks 10 Mbit full duplex.
    bool duplex = (common & 0x100) || (common & 0x1c0) == 0x40;
    if (duplex != static_cast<bool>(wp->flags & w840_full_duplex)) {
      if (duplex) {
        wp->flags |= w840_full_duplex;
        wp->mode |= mode_full_duplex;
      } else {
        wp->flags &= ~w840_full_duplex;
        wp->mode &= ~mode_full_duplex;
      }
    }
  }
  wr(w840_reg::multicast0, 0xffffffff);
  wr(w840_reg::multicast1, 0xffffffff);
  wp->mode = (wp->mode & mode_keep) | mode_start;
  wr(w840_reg::mode, wp->mode);
}

}  // namespace

u16 w840_mii_read(u32 ioaddr, u32 phy, u32 reg) {
  port_region r(static_cast<u16>(ioaddr));
  auto out = [&r](u32 value) {
    r.write32(w840_reg::rom_mii, value);
    (void)r.read32(w840_reg::rom_mii);
  };
  for (u32 i = 0; i < 32; i++) {
    out(mdio::drive | mdio::data);
    out(mdio::drive | mdio::data | mdio::clock);
  }
  u32 command = mdio::read_header << 10 | (phy & 31) << 5 | (reg & 31);
  for (i32 bit = 15; bit >= 0; bit--) {
    u32 value = (command >> bit) & 1 ? mdio::drive | mdio::data : mdio::drive;
    out(value);
    out(value | mdio::clock);
  }
  u32 bits = 0;
  for (u32 i = 0; i < mdio::sample_bits; i++) {
    // The drive bit is off here, so that the PHY can put its own bit on the line.
    r.write32(w840_reg::rom_mii, 0);
    (void)r.read32(w840_reg::rom_mii);
    bits = bits << 1 | ((r.read32(w840_reg::rom_mii) >> mdio::data_in_bit) & 1);
    out(mdio::clock);
  }
  // Of the 20 samples the first three, around the turnaround, and the last are dropped; samples 4
  // to 19 are the register, high bit first.
  return static_cast<u16>((bits >> 1) & 0xffff);
}

int w840_card_probe(wrapped_nic* nic, hw_device* bus_dev) {
  pci_function* func = pci_function_from_dev(bus_dev);
  if (func->ioaddr == 0) return 0;
  w840_state* wp = &w840_nic;
  *wp = {};
  wp->ioaddr = static_cast<u32>(func->ioaddr & ~u64{3});
  nic->ioaddr = wp->ioaddr;
  nic->irqno = 0;
  nic->priv = wp;
  printf(" %s\n", "driver Version 0.94 - December 12, 2003");
  pci_enable_function(func);
  for (u32 i = 0; i < w840_rom_words; i++) wp->eeprom[i] = eeprom_read(i);
  // Each word holds two address bytes, the low one first: 0x3412 gives 0x12, then 0x34.
  for (u32 i = 0; i < 6; i++) nic->node_addr[i] = static_cast<u8>(wp->eeprom[i / 2] >> (8 * (i & 1)));
  wr(w840_reg::bus_config, 1);
  for (u32 phy = 1; phy < 32 && wp->phy_count < w840_max_phys; phy++) {
    u16 status = w840_mii_read(wp->ioaddr, phy, 1);
    // A status of all zeros or all ones means that no PHY answers at this address.
    if (status == 0 || status == 0xffff) continue;
    wp->phys[wp->phy_count++] = static_cast<u8>(phy);
    wp->advertising = w840_mii_read(wp->ioaddr, phy, 4);
  }
  if (wp->phy_count == 0) printf("winbond-840 : MII PHY not found -- this device may not operate correctly.\n");
  nic->ops = &w840_ops;
  hw_init(nic->node_addr);
  return 1;
}

int w840_rx_poll(wrapped_nic* nic, int retrieve) {
  w840_state* wp = &w840_nic;
  u8* desc = wp->rx_current;
  if (owned(desc)) return 0;
  if (!retrieve) return 1;
  u32 status = load_le32(desc + w840_desc::status);
  int result = 0;
  if ((status & w840_desc::rx_whole_mask) == w840_desc::rx_whole) {
    u32 length = (status >> w840_desc::rx_length_shift) & w840_desc::rx_length_mask;
    // The length counts the CRC, which is dropped; one that leaves more
    // than the packet buffer holds, or less than nothing, is bogus.
    if (length >= legacy_crc_bytes && length - legacy_crc_bytes <= legacy_packet_size) {
      nic->packet_len = length - legacy_crc_bytes;
      memcpy(nic->packet, w840_dma.rx_buffers[desc == rx_desc(0) ? 0 : 1], nic->packet_len);
      result = 1;
    }
  } else if ((status & w840_desc::rx_spans_mask) == w840_desc::rx_whole) {
    // hw_init has already rebuilt the rings and reset rx_current, so the steps below that give
    // back desc and move on must not run.
    hw_init(nic->node_addr);
    return 0;
  } else if ((status & 0xffff) != 0x7fff) {
    printf("winbond-840 : Oversized Ethernet frame spanned multiple buffers, entry %d status %X !\n",
           static_cast<int>(wp->rx_count), status);
  }
  wmb();
  store_le32(desc + w840_desc::status, w840_desc::owned);
  wp->rx_count++;
  wp->rx_current = rx_desc(wp->rx_count % 2);
  return result;
}

int w840_tx_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  w840_state* wp = &w840_nic;
  if (length > legacy_max_payload) return frame_too_long;
  // The two descriptors share one buffer: while the controller still has
  // a frame, it is not written.
  if (owned(tx_desc(0)) || owned(tx_desc(1))) return tx_timed_out;
  u8* frame = w840_dma.tx_buffer;
  memcpy(frame, destination, eth_address_length);
  memcpy(frame + 6, nic->node_addr, eth_address_length);
  store_be16(frame + 12, type);
  memcpy(frame + eth_header_length, payload, length);
  u32 size = length + eth_header_length;
  if (size < legacy_min_frame) {
    memset(frame + size, 0, legacy_min_frame - size);
    size = legacy_min_frame;
  }
  // The parity of tx_count names the descriptor the controller looks at next. The count moves on
  // after a timeout as well, since the frame was handed over.
  u32 index = wp->tx_count % 2;
  u8* desc = tx_desc(index);
  store_le32(desc + w840_desc::buffer, bus_address(frame));
  store_le32(desc + w840_desc::control, size | w840_desc::tx_first_last | (index == 1 ? w840_desc::tx_irq_end : 0));
  wp->tx_count++;
  wp->last_tx_length = size;
  wmb();
  store_le32(desc + w840_desc::status, w840_desc::owned);
  wr(w840_reg::tx_poll, 0);
  if (legacy_wait_us(tx_wait_us, [desc] { return !owned(desc); })) return 0;
  printf("winbond-840 : transmission TIMEOUT : status %X\n", load_le32(desc + w840_desc::status));
  return tx_timed_out;
}

void w840_shutdown(wrapped_nic* nic, hw_device*) {
  // hw_init leaves the card running, so it is stopped afterwards, in the saved mode and in the
  // register.
  hw_init(nic->node_addr);
  w840_nic.mode &= mode_stop_mask;
  wr(w840_reg::mode, w840_nic.mode);
}

constexpr wrapped_nic_ops w840_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = w840_rx_poll,
    .transmit = w840_tx_frame,
    .irq = legacy_wrap_irq_stub,
};

int w840_pci_attach(pci_function* func) {
  return legacy_wrap_attach(&func->dev, legacy_pci_store, &func->dev, w840_card_probe, w840_shutdown);
}

void w840_pci_detach(pci_function* func) { legacy_wrap_detach(&func->dev, legacy_pci_fetch, w840_shutdown); }

}  // namespace vesk
