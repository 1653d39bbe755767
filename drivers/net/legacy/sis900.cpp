/*
 * Drives one PCI Ethernet controller by polling, with a single global state and a single global
 * DMA area. sis900_probe records the function's ports and revision, obtains the station address,
 * looks for a known PHY and then calls hw_init, which resets the chip, loads the filter and
 * descriptors and starts the receiver. After that sis900_poll takes frames from a ring of four
 * descriptors, and sis900_transmit sends one frame at a time and waits for it to finish. The
 * register helpers take their port base from sis900_nic, so its ioaddr must be set before any of
 * them runs. EEPROM and PHY accesses are clocked bit by bit through one shared register.
 */
#include "drivers/net/legacy/sis900.h"

namespace vesk {

// One instance serves the whole driver, and sis900_probe clears it, so only one adapter can be in
// use at a time.
constinit sis900_state sis900_nic = {};
constinit sis900_dma_area sis900_dma = {};

constinit const pci_id_entry sis900_pci_ids[2] = {
    {"sis900", 0x1039, 0x0900, 0},
    {"sis7016", 0x1039, 0x7016, 0},
};

namespace {

constexpr int frame_too_long = error_code(errnum::emsgsize, errfile_sis900, 1);
constexpr int tx_timed_out = error_code(errnum::etimedout, errfile_sis900, 2);

constexpr u32 pci_wake_register = 0x40;
// 0x600 is 1536, the size of one receive buffer, with the ownership bit clear: the descriptor is
// free for the chip to fill.
constexpr u32 rx_idle = 0x600;
constexpr u32 filter_enable = 1u << 31;
constexpr u32 filter_word_shift = 16;
constexpr u32 filter_accept = 0xe0000000;  // on, all broadcast, all multicast
constexpr u32 config_bus_master = 1u << 13;
constexpr u32 reset_done = 0x03000000;
constexpr u32 reset_polls = 1000;
constexpr u32 irq_default = 0x10725;
constexpr u64 tx_wait_us = 4'000'000;

namespace eeprom {
constexpr u32 data_in = 0x1;
constexpr u32 data_out = 0x2;
constexpr u32 clock = 0x4;
constexpr u32 select = 0x8;
constexpr u32 read_command = 0x180;
constexpr u32 command_bits = 9;
constexpr u32 request = 0x400;
constexpr u32 grant = 0x100;
constexpr u32 done = 0x200;
// Passed to legacy_wait_us as its limit, so it is a time and not a number of reads.
constexpr u32 grant_polls = 2000;
}  // namespace eeprom

namespace mdio {
constexpr u32 data = 0x10;
constexpr u32 drive = 0x20;
constexpr u32 clock = 0x40;
constexpr u32 data_in_bit = 4;
constexpr u32 read_header = 0x6000;
}  // namespace mdio

port_region regs() { return port_region(static_cast<u16>(sis900_nic.ioaddr)); }
u32 rd(u32 reg) { return regs().read32(reg); }
void wr(u32 reg, u32 value) { regs().write32(reg, value); }
// The pointer is cut to 32 bits and handed to the chip untranslated, so sis900_dma has to lie
// below 4 GiB at an address that is the same for the CPU and the bus.
u32 bus_address(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
u8* rx_desc(u32 i) { return sis900_dma.rx_ring + i * 16; }

// Sets the serial lines and reads the register back, so that a port access separates each line
// state from the next. The EEPROM and the MII lines share this register, and each write replaces
// the state of both.
void out(u32 value) {
  wr(sis900_reg::eeprom_mii, value);
  (void)rd(sis900_reg::eeprom_mii);
}

const char* speed_text(u32 speed) { return speed == 100 ? "100mbps" : "10mbps"; }
const char* duplex_text(u32 duplex) { return duplex == 2 ? "full" : "half"; }

void sis900_read_mode(wrapped_nic*, u32 phy, u32* speed, u32* duplex) {
  u16 status = 0;
  // Only the last of the three reads counts; the earlier ones flush out stale status.
  for (u32 i = 0; i < 3; i++) status = sis900_mii_get(phy, 0x12);
  *speed = (status & 0x180) ? 100 : 10;
  *duplex = (status & 0x140) ? 2 : 1;
  if (sis900_mii_get(phy, 2) == 0 && (sis900_mii_get(phy, 3) & 0xfff0) == 0x8200) {
    if (sis900_mii_get(phy, 0) & 0x100) *duplex = 2;
    if (sis900_mii_get(phy, 0x19) & 1) *speed = 100;
  }
  if (status & 0x4000) printf("sis900_read_mode: Media Link Off\n");
  else printf("sis900_read_mode: Media Link On %s %s-duplex \n", speed_text(*speed), duplex_text(*duplex));
}

// The modes of register 1 from the best down; none leaves speed and
// duplex as they were.
void status_mode(u32 phy, u32* speed, u32* duplex, const char* on, const char* off) {
  // Tests run from bit 14 down and stop at the first hit, so 0x7800 gives 100 full and 0x1800
  // gives 10 full. The format in "on" must take two strings, speed before duplex.
  u16 status = sis900_mii_get(phy, 1);
  if (status & 0x4000) {
    *speed = 100;
    *duplex = 2;
  } else if (status & 0x2000) {
    *speed = 100;
    *duplex = 1;
  } else if (status & 0x1000) {
    *speed = 10;
    *duplex = 2;
  } else if (status & 0x0800) {
    *speed = 10;
    *duplex = 1;
  }
  if (status & 0x4) printf(on, speed_text(*speed), duplex_text(*duplex));
  else printf("%s", off);
}

void vt6103_read_mode(wrapped_nic*, u32 phy, u32* speed, u32* duplex) {
  status_mode(phy, speed, duplex, "vt6103_read_mode: Media Link On %s %s-duplex \n",
              "vt6103_read_config_mode: Media Link Off\n");
}

void rtl8201_read_mode(wrapped_nic*, u32 phy, u32* speed, u32* duplex) {
  status_mode(phy, speed, duplex, "rtl8201_read_mode: Media Link On %s %s-duplex \n",
              "rtl8201_read_config_mode: Media Link Off\n");
}

void ics1893_read_mode(wrapped_nic*, u32 phy, u32* speed, u32* duplex) {
  u16 status = sis900_mii_get(phy, 0x11);
  // The second read replaces the first, so the decision rests on fresh status.
  status = sis900_mii_get(phy, 0x11);
  *speed = (status & 0x8000) ? 100 : 10;
  *duplex = (status & 0x4000) ? 2 : 1;
  if (status & 1) printf("ics1893_read_mode: Media Link On %s %s-duplex \n", speed_text(*speed), duplex_text(*duplex));
  else printf("ics1893_read_mode: Media Link Off\n");
}

void amd79c901_read_mode(wrapped_nic*, u32 phy, u32* speed, u32* duplex) {
  u16 status = sis900_mii_get(phy, 1);
  // The link bit of register 1 holds a past link loss until it is read, so the second read gives
  // the present state.
  status = sis900_mii_get(phy, 1);
  // With bit 3 clear the PHY cannot negotiate and is taken as a 1 Mb/s half-duplex one. hw_init
  // treats that speed like 10, and the message spells it out because speed_text knows only 10 and
  // 100.
  if (status & 0x8) {
    u16 summary = sis900_mii_get(phy, 0x18);
    summary = sis900_mii_get(phy, 0x18);
    *speed = (summary & 1) ? 100 : 10;
    *duplex = (summary & 4) ? 2 : 1;
    if (summary & 8)
      printf("amd79c901_read_mode: Media Link On %s %s-duplex \n", speed_text(*speed), duplex_text(*duplex));
    else
      printf("amd79c901_read_mode: Media Link Off\n");
  } else {
    *speed = 1;
    *duplex = 1;
    if (status & 4) printf("amd79c901_read_mode:Media Link On 1mbps half-duplex \n");
    else printf("amd79c901_read_mode: Media Link Off\n");
  }
}

// Selects a filter word through bits 16 and up of the control register, then writes its value;
// word 4 selects with 0x40000. The control write also clears the enable bit, so the filter stays
// off until the caller turns it on again.
void filter_write(u32 word, u16 value) {
  wr(sis900_reg::filter_control, word << filter_word_shift);
  regs().write16(sis900_reg::filter_data, value);
}

// Brings the chip from any state to receiving. It needs phy_kind and phy_address from the probe,
// and sis900_shutdown uses it too for its reset.
void hw_init(wrapped_nic* nic) {
  sis900_state* sp = &sis900_nic;
  sis900_dma_area* area = &sis900_dma;
  wr(sis900_reg::irq_enable, 0);
  wr(sis900_reg::irq_mask, 0);
  wr(sis900_reg::filter_control, 0);
  wr(sis900_reg::command, rd(sis900_reg::command) | sis900_cmd::resets);
  u32 seen = 0;
  // The two completion bits may turn up in different reads, so they are gathered in "seen". After
  // 1000 reads the setup goes on without them.
  for (u32 i = 0; i < reset_polls && seen != reset_done; i++) seen |= rd(sis900_reg::irq_status) & reset_done;

  wr(sis900_reg::config, sp->revision == 3 || sp->revision > 0x8f ? 0x408 : 8);
  // Must agree with the ring start written to the receive descriptor register below, or
  // sis900_poll would wait on a descriptor the chip fills later.
  sp->rx_index = 0;

  u32 saved = rd(sis900_reg::filter_control);
  wr(sis900_reg::filter_control, saved & ~filter_enable);
  // Words 0 to 2 hold the station address, two bytes each with the first byte in the low half.
  for (u32 i = 0; i < 3; i++) filter_write(i, load_le16(nic->node_addr + 2 * i));
  wr(sis900_reg::filter_control, saved | filter_enable);

  // A zero link ends the transmit list after its one descriptor.
  store_le32(area->tx_desc + sis900_desc::link, 0);
  store_le32(area->tx_desc + sis900_desc::cmdsts, 0);
  store_le32(area->tx_desc + sis900_desc::buffer, bus_address(area->tx_buffer));
  for (u32 i = 0; i < sis900_rx_descs; i++) {
    u8* d = rx_desc(i);
    // The links form a ring: 0, 1, 2, 3 and back to 0, the order in which sis900_poll advances.
    store_le32(d + sis900_desc::link, bus_address(rx_desc((i + 1) % sis900_rx_descs)));
    store_le32(d + sis900_desc::cmdsts, rx_idle);
    store_le32(d + sis900_desc::buffer, bus_address(area->rx_buffers[i]));
  }
  // The descriptors must be in memory before the chip learns their addresses.
  wmb();
  wr(sis900_reg::tx_desc, bus_address(area->tx_desc));
  wr(sis900_reg::rx_desc, bus_address(rx_desc(0)));

  u32 hash_words = sp->revision == 0x90 || sp->revision == 3 ? 16 : 8;
  // Setting every hash bit lets any multicast address through; the table is 16 words long on
  // revisions 3 and 0x90 and 8 on the others.
  for (u32 i = 0; i < hash_words; i++) filter_write(i + 4, 0xffff);
  wr(sis900_reg::filter_control, filter_accept);

  // A routine that reports no mode leaves the slowest one.
  u32 speed = 10, duplex = 1;
  sp->phy_kind->read_mode(nic, sp->phy_address, &speed, &duplex);
  // The parts added below share no bits, so adding works like OR. With the config bit clear, 100
  // Mb/s full duplex gives 0xd0001030 for transmit and 0x10000020 for receive; 10 half gives
  // 0x10001010 and 0x30.
  u32 tx_config = 0x10001000, rx_config = 0;
  if (rd(sis900_reg::config) & config_bus_master) {
    tx_config = 0x10501000;
    rx_config = 0x500000;
  }
  if (speed == 10 || speed == 1) {
    tx_config += 0x10;
    rx_config += 0x30;
  } else {
    tx_config += 0x30;
    rx_config += 0x20;
  }
  if (duplex == 2) {
    tx_config += 0xc0000000;
    rx_config += 0x10000000;
  }
  wr(sis900_reg::tx_config, tx_config);
  wr(sis900_reg::rx_config, rx_config);
  // Comes last: from here on the chip may write into the receive buffers, so ring, filter and
  // configuration have to be complete.
  wr(sis900_reg::command, rd(sis900_reg::command) | sis900_cmd::rx_enable);
}

// Fills the six address bytes in a way chosen by the revision, which must already be in
// sis900_nic. False means that there is no address, and the probe then fails.
bool read_address(pci_function* func, u8* address) {
  sis900_state* sp = &sis900_nic;
  u8 rev = sp->revision;
  if (rev == 0x81) return false;
  if (rev >= 0x82 && rev <= 0x90) {
    u32 saved = rd(sis900_reg::filter_control);
    wr(sis900_reg::command, saved | sis900_cmd::reload);
    wr(sis900_reg::command, 0);
    wr(sis900_reg::filter_control, saved & ~filter_enable);
    for (u32 i = 0; i < 3; i++) {
      // Reads back the same words 0 to 2 that hw_init later writes, with the filter off meanwhile.
      wr(sis900_reg::filter_control, i << filter_word_shift);
      store_le16(address + 2 * i, regs().read16(sis900_reg::filter_data));
    }
    wr(sis900_reg::filter_control, saved | filter_enable);
    return true;
  }
  if (rev == 0x91) {
    printf("Alternate function\n");
    // On this revision the EEPROM has to be requested and granted before it is read.
    wr(sis900_reg::eeprom_mii, eeprom::request);
    bool granted = legacy_wait_us(eeprom::grant_polls, [] { return (rd(sis900_reg::eeprom_mii) & eeprom::grant) != 0; });
    if (granted)
      for (u32 i = 0; i < 3; i++) store_le16(address + 2 * i, sis900_eeprom_word(8 + i));
    // Written whether or not the grant came, so a request that timed out is withdrawn too.
    wr(sis900_reg::eeprom_mii, eeprom::done);
    return granted;
  }
  u16 signature = sis900_eeprom_word(0);
  // All zeros or all ones in word 0 is taken as an EEPROM that does not answer.
  if (signature == 0 || signature == 0xffff) {
    printf("sis900_probe: Error EERPOM read %hX\n", signature);
    return false;
  }
  for (u32 i = 0; i < 3; i++) store_le16(address + 2 * i, sis900_eeprom_word(8 + i));
  (void)func;
  return true;
}

}  // namespace

// The probe compares both identifiers and takes the first match; hw_init then calls the read_mode
// of the entry chosen.
constinit const sis900_phy_kind sis900_phys[8] = {
    {"SiS 900 Internal MII PHY", 0x001d, 0x8000, sis900_read_mode},
    {"SiS 7014 Physical Layer Solution", 0x0016, 0xf830, sis900_read_mode},
    {"SiS 900 on Foxconn 661 7MI", 0x0143, 0xbc70, sis900_read_mode},
    {"AMD 79C901 10BASE-T PHY", 0x0000, 0x6b70, amd79c901_read_mode},
    {"AMD 79C901 HomePNA PHY", 0x0000, 0x6b90, amd79c901_read_mode},
    {"ICS 1893 Integrated PHYceiver", 0x0015, 0xf440, ics1893_read_mode},
    {"RTL 8201 10/100Mbps Phyceiver", 0x0000, 0x8200, rtl8201_read_mode},
    {"VIA 6103 10/100Mbps Phyceiver", 0x0101, 0x8f20, vt6103_read_mode},
};

u16 sis900_eeprom_word(u32 location) {
  out(0);
  out(eeprom::select);
  // The location goes into the low bits of a 9-bit command sent from the top bit down: location 8
  // gives 0x188, or 110001000. It must stay small enough to leave the command's upper bits alone.
  u32 command = location | eeprom::read_command;
  for (i32 bit = eeprom::command_bits - 1; bit >= 0; bit--) {
    u32 value = (command >> bit) & 1 ? eeprom::select | eeprom::data_in : eeprom::select;
    // Each bit is put on the line with the clock low and then held while the clock rises.
    out(value);
    out(value | eeprom::clock);
  }
  out(eeprom::select);
  u32 word = 0;
  for (u32 i = 0; i < 16; i++) {
    out(eeprom::select);
    // The data line is sampled while the clock is high, and 16 samples build the word from the top
    // bit down.
    wr(sis900_reg::eeprom_mii, eeprom::select | eeprom::clock);
    word = word << 1 | ((rd(sis900_reg::eeprom_mii) & eeprom::data_out) ? 1 : 0);
    (void)rd(sis900_reg::eeprom_mii);
  }
  out(0);
  return static_cast<u16>(word);
}

u16 sis900_mii_get(u32 phy, u32 reg) {
  // A run of ones with the line driven brings the PHY's serial interface into step before the
  // command.
  for (u32 i = 0; i < 33; i++) {
    out(mdio::drive | mdio::data);
    out(mdio::drive | mdio::data | mdio::clock);
  }
  // Start and read bits, then the PHY address at bit 7 and the register at bit 2: PHY 1, register
  // 1 gives 0x6084.
  u32 command = mdio::read_header | (phy & 31) << 7 | (reg & 31) << 2;
  for (i32 bit = 15; bit >= 0; bit--) {
    u32 value = (command >> bit) & 1 ? mdio::drive | mdio::data : mdio::drive;
    out(value);
    out(value | mdio::clock);
  }
  u32 value = 0;
  for (u32 i = 0; i < 16; i++) {
    // Without the drive bit the line is released, so the PHY can put its data on it.
    out(0);
    value = value << 1 | ((rd(sis900_reg::eeprom_mii) >> mdio::data_in_bit) & 1);
    out(mdio::clock);
  }
  out(0);
  return static_cast<u16>(value);
}

// Returns 1 when the adapter is running and 0 on any failure. The revision has to be read before
// read_address, which picks its method by it.
int sis900_probe(wrapped_nic* nic, hw_device* bus_dev) {
  pci_function* func = pci_function_from_dev(bus_dev);
  if (func->ioaddr == 0) return 0;
  sis900_state* sp = &sis900_nic;
  *sp = {};
  sp->ioaddr = static_cast<u32>(func->ioaddr);
  sp->vendor = func->vendor;
  sp->device = func->device;
  nic->ioaddr = sp->ioaddr;
  nic->irqno = 0;
  nic->priv = sp;
  (void)pci_write_config_dword(func, pci_wake_register, 0);
  pci_enable_function(func);
  (void)pci_read_config_byte(func, 0x08, &sp->revision);

  if (!read_address(func, nic->node_addr)) {
    printf("sis900_probe: Error MAC address not found\n");
    return 0;
  }
  if (sp->revision == 0x84) wr(sis900_reg::command, rd(sis900_reg::command) | sis900_cmd::rev84_bit);

  for (u32 phy = 0; phy < 32; phy++) {
    u16 status = sis900_mii_get(phy, 1);
    // An address where nothing answers reads as all zeros or all ones.
    if (status == 0 || status == 0xffff) continue;
    u16 id1 = sis900_mii_get(phy, 2);
    u16 id2 = sis900_mii_get(phy, 3) & 0xfff0;
    for (const sis900_phy_kind& kind : sis900_phys) {
      if (kind.id1 != id1 || kind.id2 != id2) continue;
      printf("sis900_probe: %s transceiver found at address %d.\n", kind.name, static_cast<int>(phy));
      sp->phy_kind = &kind;
      sp->phy_address = phy;
      sp->phy_status = status;
      // Leaves only the search of the table. The scan goes on to address 31, so with several known
      // PHYs the last one found is used.
      break;
    }
  }
  if (!sp->phy_kind) {
    printf("sis900_probe: No MII transceivers found!\n");
    return 0;
  }
  printf("sis900_probe: Using %s as default\n", sp->phy_kind->name);
  hw_init(nic);
  nic->ops = &sis900_ops;
  return 1;
}

int sis900_poll(wrapped_nic* nic, int retrieve) {
  sis900_state* sp = &sis900_nic;
  u8* desc = rx_desc(sp->rx_index);
  rmb();
  u32 status = load_le32(desc + sis900_desc::cmdsts);
  (void)rd(sis900_reg::irq_status);
  // For receiving, the bit means that the chip has filled the buffer and the driver may read it;
  // for transmitting, it means the opposite.
  if (!(status & sis900_desc::owned)) return 0;
  // A plain check leaves the descriptor alone, so the next retrieving call still finds the frame.
  if (!retrieve) return 1;
  int result = 0;
  u32 length = status & sis900_desc::size_mask;
  if (status & sis900_desc::rx_errors) {
    // Bad or oversized frames are dropped, but their descriptor is recycled below like any other;
    // otherwise the ring would stall on it.
    printf("sis900_poll: Corrupted packet received, buffer status = %X\n", status);
  } else if (length >= legacy_crc_bytes && length - legacy_crc_bytes <= legacy_packet_size) {
    // The length counts the CRC, which is dropped.
    nic->packet_len = length - legacy_crc_bytes;
    memcpy(nic->packet, sis900_dma.rx_buffers[sp->rx_index], nic->packet_len);
    result = 1;
  }
  store_le32(desc + sis900_desc::buffer, bus_address(sis900_dma.rx_buffers[sp->rx_index]));
  // Clearing the status hands the buffer back to the chip, so the address has to be in memory
  // first.
  wmb();
  store_le32(desc + sis900_desc::cmdsts, rx_idle);
  sp->rx_index = (sp->rx_index + 1) % sis900_rx_descs;
  // Restarts a receiver that stopped for want of a free descriptor.
  wr(sis900_reg::command, rd(sis900_reg::command) | sis900_cmd::rx_enable);
  return result;
}

// Builds the frame in the one transmit buffer and waits until the chip gives the descriptor back,
// so the buffer is free again after a successful return.
int sis900_transmit(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  if (length > legacy_max_payload) return frame_too_long;
  u8* desc = sis900_dma.tx_desc;
  // The transmitter is stopped while the descriptor pointer and the shared buffer change.
  wr(sis900_reg::command, rd(sis900_reg::command) | sis900_cmd::tx_disable);
  wr(sis900_reg::tx_desc, bus_address(desc));
  u8* frame = sis900_dma.tx_buffer;
  memcpy(frame, destination, eth_address_length);
  memcpy(frame + 6, nic->node_addr, eth_address_length);
  store_be16(frame + 12, type);
  memcpy(frame + eth_header_length, payload, length);
  u32 size = length + eth_header_length;
  if (size < legacy_min_frame) {
    // The buffer still holds earlier frames, so the padding is zeroed to keep their bytes off the
    // wire.
    memset(frame + size, 0, legacy_min_frame - size);
    size = legacy_min_frame;
  }
  store_le32(desc + sis900_desc::buffer, bus_address(frame));
  // Buffer contents and address must be visible before the ownership bit, since the chip may start
  // as soon as it sees that bit.
  wmb();
  store_le32(desc + sis900_desc::cmdsts, size | sis900_desc::owned);
  wr(sis900_reg::command, rd(sis900_reg::command) | sis900_cmd::tx_enable);
  bool sent = legacy_wait_us(tx_wait_us, [desc] {
    rmb();
    return !(load_le32(desc + sis900_desc::cmdsts) & sis900_desc::owned);
  });
  u32 status = load_le32(desc + sis900_desc::cmdsts);
  if (!sent) printf("sis900_transmit: TX Timeout! Tx status %X.\n", status);
  if (status & sis900_desc::tx_errors) printf("sis900_transmit: Transmit error, Tx status %X.\n", status);
  wr(sis900_reg::irq_mask, 0);
  // The result depends on ownership alone; transmit error bits are printed but do not change it.
  return sent ? 0 : tx_timed_out;
}

void sis900_irq_mask(wrapped_nic*, int action) {
  // Actions other than 0 and 1 leave the mask as it is.
  if (action == 0) wr(sis900_reg::irq_mask, 0);
  else if (action == 1) wr(sis900_reg::irq_mask, irq_default);
}

void sis900_shutdown(wrapped_nic* nic, hw_device*) {
  hw_init(nic);
  wr(sis900_reg::irq_mask, 0);
  wr(sis900_reg::irq_enable, 0);
  // Has to follow hw_init, which ends by turning the receiver on.
  wr(sis900_reg::command, rd(sis900_reg::command) | sis900_cmd::tx_disable | sis900_cmd::rx_disable);
}

constexpr wrapped_nic_ops sis900_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = sis900_poll,
    .transmit = sis900_transmit,
    .irq = sis900_irq_mask,
};

int sis900_pci_attach(pci_function* func) {
  return legacy_wrap_attach(&func->dev, legacy_pci_store, &func->dev, sis900_probe, sis900_shutdown);
}

// Uses the fetch routine that matches the store routine given at attach, and the same shutdown
// routine.
void sis900_pci_detach(pci_function* func) { legacy_wrap_detach(&func->dev, legacy_pci_fetch, sis900_shutdown); }

}  // namespace vesk
