/*
 * Drives a ThunderLAN adapter by polling. Chip registers are reached through an address port and a
 * data port, and the EEPROM and the PHYs are clocked bit by bit through one serial register behind
 * them. Probing reads the station address, builds the DMA lists, resets the chip, picks a PHY and
 * brings up the link, which runs from phy_restart through autoneg_finish to link_finish, where
 * reception starts. Afterwards the cstat word of each list tells whether the chip or the driver
 * may touch it. All of it shares tlan_nic and tlan_dma, so one adapter is served at a time.
 */
#include "drivers/net/legacy/tlan.h"

namespace vesk {

constinit tlan_state tlan_nic = {};
constinit tlan_dma_area tlan_dma = {};

constinit const pci_id_entry tlan_pci_ids[13] = {
    {"netel10", 0x0e11, 0xae34, 0},     {"netel100", 0x0e11, 0xae32, 0},
    {"netflex3i", 0x0e11, 0xae35, 0},   {"thunder", 0x0e11, 0xf130, 0},
    {"netflex3b", 0x0e11, 0xf150, 0},   {"netel100pi", 0x0e11, 0xae43, 0},
    {"netel100d", 0x0e11, 0xae40, 0},   {"netel100i", 0x0e11, 0xb011, 0},
    {"oc2183", 0x108d, 0x0013, 0},      {"oc2325", 0x108d, 0x0012, 0},
    {"oc2326", 0x108d, 0x0014, 0},      {"netelligent_10_100_ws_5100", 0x0e11, 0xb030, 0},
    {"netelligent_10_t2", 0x0e11, 0xb012, 0},
};

// Searched by ids, which is the device number in the high half and the vendor in the low half. The
// last two entries have ids 0 and so match none of the devices in tlan_pci_ids.
constinit const tlan_adapter tlan_adapters[15] = {
    {"Compaq Netelligent 10 T PCI UTP", 0xae340e11, 0x8, 0x83},
    {"Compaq Netelligent 10/100 TX PCI UTP", 0xae320e11, 0x8, 0x83},
    {"Compaq Integrated NetFlex-3/P", 0xae350e11, 0x0, 0x83},
    {"Compaq NetFlex-3/P", 0xf1300e11, 0x3, 0x83},
    {"Compaq NetFlex-3/P", 0xf1500e11, 0x0, 0x83},
    {"Compaq Netelligent Integrated 10/100 TX UTP", 0xae430e11, 0x8, 0x83},
    {"Compaq Netelligent Dual 10/100 TX PCI UTP", 0xae400e11, 0x0, 0x83},
    {"Compaq Netelligent 10/100 TX Embedded UTP", 0xb0110e11, 0x0, 0x83},
    {"Olicom OC-2183/2185", 0x0013108d, 0x4, 0x83},
    {"Olicom OC-2325", 0x0012108d, 0x1, 0xf8},
    {"Olicom OC-2326", 0x0014108d, 0x4, 0xf8},
    {"Compaq Netelligent 10/100 TX UTP", 0xb0300e11, 0x8, 0x83},
    {"Compaq Netelligent 10 T/2 PCI UTP/Coax", 0xb0120e11, 0x0, 0x83},
    {"Compaq NetFlex-3/E", 0, 0xb, 0x83},
    {"Compaq NetFlex-3/E", 0, 0x8, 0x83},
};

namespace {

constexpr int frame_too_long = error_code(errnum::emsgsize, errfile_tlan, 1);
constexpr int tx_timed_out = error_code(errnum::etimedout, errfile_tlan, 2);
// No link was found at probe: the receive channel never started.
constexpr int phy_not_ready = error_code(errnum::enetunreach, errfile_tlan, 3);
constexpr int tx_busy = error_code(errnum::ebusy, errfile_tlan, 4);

constexpr u32 min_rx_length = 4;
// The last-buffer flag is part of the count word, so each receive list describes exactly one
// buffer.
constexpr u32 rx_buffer_count = tlan_list::last_buffer | tlan_buffer_size;
// Revisions above this get the acommit write at probe; those up to and including it have their
// transmit channel restarted by hand after each frame.
constexpr u8 revision_early = 0x2f;
// A write to this port serves only as a short delay between serial accesses.
constexpr u32 io_delay_port = 0x80;
constexpr u64 tx_wait_us = 2'000'000;
constexpr u64 phy_reset_wait_us = 500'000;
// The auto-negotiation and link waits repeat this often before bring-up
// gives up on them, so that a probe without a cable ends.
constexpr u8 autoneg_retries = 1;
constexpr u8 link_retries = 1;

constexpr u16 phy_external_id1 = 0x2000;
constexpr u16 phy_external_id2 = 0x5c01;

port_region host() { return port_region(static_cast<u16>(tlan_nic.ioaddr)); }
// The chip takes 32-bit addresses and gets the pointer itself, so tlan_dma has to lie below 4 GiB
// at a bus address equal to its pointer.
u32 bus_address(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
// The modulo closes the ring: the index after the last list leads back to list 0.
u8* rx_list(u32 i) { return tlan_dma.rx_lists[i % tlan_rx_lists]; }
u8* tx_list(u32 i) { return tlan_dma.tx_lists[i % tlan_tx_lists]; }
u16 cstat(const u8* list) {
  // Keeps the status load from being done ahead of earlier reads, so a polling loop sees fresh
  // values in order.
  rmb();
  return load_le16(list + tlan_list::cstat);
}
void set_cstat(u8* list, u16 value) {
  // A status change can hand the list to the chip, so the other fields and the frame bytes must be
  // in memory before it.
  wmb();
  store_le16(list + tlan_list::cstat, value);
}

void delay_ms(u64 ms) { efi_delay_us(ms * 1000); }

u8 internal_read8(u32 address) {
  host().write16(tlan_host::dio_address, static_cast<u16>(address));
  // The data port is four bytes wide and the low address bits pick the byte: address 6 is read at
  // data + 2.
  return host().read8(tlan_host::dio_data + (address & 3));
}
void internal_write16(u32 address, u16 value) {
  host().write16(tlan_host::dio_address, static_cast<u16>(address));
  host().write16(tlan_host::dio_data + (address & 2), value);
}
void internal_write32(u32 address, u32 value) {
  host().write16(tlan_host::dio_address, static_cast<u16>(address));
  host().write32(tlan_host::dio_data, value);
}

// The serial I/O byte, with the address register already at it. Every
// access is followed by the I/O delay.
u8 serial_read() {
  u8 value = host().read8(tlan_host::dio_data + (tlan_dio::serial & 3));
  port_region(0).write8(io_delay_port, value);
  return value;
}
void serial_write(u8 value) {
  host().write8(tlan_host::dio_data + (tlan_dio::serial & 3), value);
  port_region(0).write8(io_delay_port, value);
}
// Reads and rewrites the whole byte, because the EEPROM and MII lines share it and the others must
// keep their levels.
void serial_set(u8 bits) { serial_write(serial_read() | bits); }
void serial_clear(u8 bits) { serial_write(serial_read() & static_cast<u8>(~bits)); }
bool serial_test(u8 bits) { return serial_read() & bits; }
// Each internal register access moves the address port, so this has to come before a run of serial
// calls that follows one.
void select_serial() { host().write16(tlan_host::dio_address, tlan_dio::serial); }

// ---- the I2C EEPROM ----

void eeprom_start() {
  // The start condition is data falling while the clock is high; the clock then goes low, ready
  // for the first bit.
  serial_set(tlan_serial::eeprom_clock);
  serial_set(tlan_serial::eeprom_data);
  serial_set(tlan_serial::eeprom_drive);
  serial_clear(tlan_serial::eeprom_data);
  serial_clear(tlan_serial::eeprom_clock);
}

// 0 when the EEPROM acknowledged the byte.
int eeprom_send(u8 byte) {
  // Sends the highest bit first. Data changes only while the clock is low, since a change with the
  // clock high would read as start or stop.
  for (i32 bit = 7; bit >= 0; bit--) {
    if ((byte >> bit) & 1) serial_set(tlan_serial::eeprom_data);
    else serial_clear(tlan_serial::eeprom_data);
    serial_set(tlan_serial::eeprom_clock);
    serial_clear(tlan_serial::eeprom_clock);
  }
  // Lets go of the data line for the ninth clock so that the EEPROM can pull it low; a line still
  // high means no acknowledge.
  serial_clear(tlan_serial::eeprom_drive);
  serial_set(tlan_serial::eeprom_clock);
  bool nack = serial_test(tlan_serial::eeprom_data);
  serial_clear(tlan_serial::eeprom_clock);
  serial_set(tlan_serial::eeprom_drive);
  return nack ? 1 : 0;
}

// Takes a single byte and closes the transfer, so each further byte needs the whole start and
// address sequence again.
u8 eeprom_receive() {
  serial_clear(tlan_serial::eeprom_drive);
  u8 byte = 0;
  for (u32 i = 0; i < 8; i++) {
    serial_set(tlan_serial::eeprom_clock);
    byte = static_cast<u8>(byte << 1 | (serial_test(tlan_serial::eeprom_data) ? 1 : 0));
    serial_clear(tlan_serial::eeprom_clock);
  }
  // No acknowledge: the read ends here.
  serial_set(tlan_serial::eeprom_drive);
  serial_set(tlan_serial::eeprom_data);
  serial_set(tlan_serial::eeprom_clock);
  serial_clear(tlan_serial::eeprom_clock);
  // Stop.
  serial_clear(tlan_serial::eeprom_data);
  serial_set(tlan_serial::eeprom_clock);
  serial_set(tlan_serial::eeprom_data);
  return byte;
}

// 0, or the OR of 1, 2, 3 for the sends that were not acknowledged.
int eeprom_read_byte(u32 offset, u8* out) {
  select_serial();
  int failure = 0;
  eeprom_start();
  // 0xa0 addresses the EEPROM for writing, only to set the offset. After the second start, 0xa1
  // addresses it for reading from there.
  if (eeprom_send(0xa0)) failure |= 1;
  if (eeprom_send(static_cast<u8>(offset))) failure |= 2;
  eeprom_start();
  // A result of 3 can also come from the first two sends failing together, as 1 | 2 = 3. The byte
  // is read and stored even after a failure.
  if (eeprom_send(0xa1)) failure |= 3;
  *out = eeprom_receive();
  return failure;
}

// ---- the MII on the serial byte ----

void mii_sync() {
  // Also points the address port at the serial byte for the MII frame that follows. The 32 clocks
  // with the data line released are the preamble that lets a PHY find the start of a frame.
  select_serial();
  serial_clear(tlan_serial::mii_drive);
  for (u32 i = 0; i < 32; i++) {
    serial_clear(tlan_serial::mii_clock);
    serial_set(tlan_serial::mii_clock);
  }
}

// Sends the low count bits, highest first. Each is set up while the clock is low and taken on the
// rising edge; the clock is left high.
void mii_send(u32 bits, u32 count) {
  for (i32 bit = static_cast<i32>(count) - 1; bit >= 0; bit--) {
    serial_clear(tlan_serial::mii_clock);
    if ((bits >> bit) & 1) serial_set(tlan_serial::mii_data);
    else serial_clear(tlan_serial::mii_data);
    serial_set(tlan_serial::mii_clock);
  }
}

bool managed() { return tlan_nic.phy_index != tlan_unmanaged; }
// The selected PHY's address; none for an unmanaged PHY.
u32 selected_phy() {
  const tlan_state* tp = &tlan_nic;
  return managed() && tp->phy_index < 2 ? tp->phys[tp->phy_index] : tlan_no_phy;
}
// Gives 0xffff both for a missing PHY and for one that does not answer, and callers test for that
// value.
u16 phy_read(u32 phy, u32 reg) {
  u16 value = 0xffff;
  if (phy < tlan_no_phy) (void)tlan_mii_read(tlan_nic.ioaddr, phy, reg, &value);
  return value;
}
void phy_write(u32 phy, u32 reg, u32 value) {
  if (phy < tlan_no_phy) tlan_mii_write(tlan_nic.ioaddr, phy, reg, value);
}

void link_finish(wrapped_nic* nic);
void phy_restart(wrapped_nic* nic);

// Waits for negotiation, works out the common mode and goes on to link_finish, or to phy_restart
// for the fallback. The two functions call each other, but the fallback needs phy_index 1 and sets
// it to 0, so it happens at most once per bring-up.
void autoneg_finish(wrapped_nic* nic) {
  tlan_state* tp = &tlan_nic;
  u32 phy = selected_phy();
  for (;;) {
    (void)phy_read(phy, 1);
    efi_delay_us(1000);
    // Bit 0x20 of the MII status register means that negotiation is complete.
    if (phy_read(phy, 1) & 0x20) break;
    if (tp->autoneg_messages == 0) {
      tp->autoneg_messages = 1;
      printf("TLAN:  Giving autonegotiation more time.\n");
      printf("TLAN:  Please check that your adapter has\n");
      printf("TLAN:  been properly connected to a HUB or Switch.\n");
      printf("TLAN:  Trying to establish link in the background...\n");
    }
    // With one retry this waits 8 seconds once, then carries on with whatever the ability
    // registers show.
    if (tp->autoneg_retries == 0) break;
    tp->autoneg_retries--;
    delay_ms(8000);
  }
  // The AND of our advertisement and the partner's leaves the modes both can do. Advertising
  // 0x01e1 to a partner with 0x0061 gives 0x0061: 10 Mbit/s full duplex without 100 Mbit/s, so
  // full duplex is set. A partner with 0x00e1 also offers 100 Mbit/s half duplex, which ranks
  // higher, so it is not.
  u16 mode = phy_read(phy, 4) & phy_read(phy, 5);
  if ((mode & 0x100) || (mode & 0xc0) == 0x40) {
    tp->full_duplex = 1;
    printf("Full Duplex\n");
  }
  // Neither 100 Mbit/s mode is shared: on adapters with the fallback flag, the PHY in slot 0 takes
  // over and bring-up begins again with it.
  if (!(mode & 0x180) && (tp->adapter->flags & tlan_fall_back_10) && tp->phy_index == 1) {
    tp->phy_index = 0;
    internal_write16(tlan_dio::net_config, 0x680);
    delay_ms(400);
    phy_restart(nic);
    return;
  }
  if (tp->phy_index == 0) phy_write(phy, 0, (mode & 0x40) ? 0x1100 : 0x1000);
  delay_ms(100);
  link_finish(nic);
}

// Takes the selected PHY through power-down, power-up and reset, then negotiates if it can. It
// blocks for seconds and ends in link_finish on either path.
void phy_restart(wrapped_nic* nic) {
  tlan_state* tp = &tlan_nic;
  u32 phy = selected_phy();
  mii_sync();
  // In the MII control register 0x4c00 is loopback, power-down and isolate; 0x4000 below powers up
  // with loopback kept, and 0xc000 adds the reset bit.
  phy_write(phy, 0, 0x4c00);
  if (tp->phy_index == 0 && tp->phys[1] != tlan_no_phy && !(tp->adapter->flags & tlan_fall_back_10))
    phy_write(tp->phys[1], 0, 0x4c00);
  delay_ms(50);
  mii_sync();
  phy_write(phy, 0, 0x4000);
  mii_sync();
  delay_ms(500);
  mii_sync();
  // The PHY clears the reset bit itself when done. The wait below is bounded and its result
  // ignored; a PHY that does not answer reads 0xffff, which looks like a reset still running.
  phy_write(phy, 0, 0xc000);
  (void)legacy_wait_us(phy_reset_wait_us, [phy] { return !(phy_read(phy, 0) & 0x8000); });
  delay_ms(50);
  (void)phy_read(phy, 1);
  u16 status = phy_read(phy, 1);
  // A missing PHY reads 0xffff, which would seem to have the negotiation ability bit 0x8, so that
  // value is excluded first.
  if (status != 0xffff && (status & 0x8)) {
    // Moves the ability bits 11 and up to the advertisement bits 5 and up, with selector 1. A
    // status of 0x782d gives 0xf, shifted to 0x1e0, so 0x1e1 is advertised.
    phy_write(phy, 4, static_cast<u32>(status >> 11) << 5 | 1);
    phy_write(phy, 0, 0x1000);
    // Negotiation is enabled by the write before; this one adds the bit that restarts it with the
    // new advertisement.
    phy_write(phy, 0, 0x1200);
    delay_ms(4000);
    autoneg_finish(nic);
    return;
  }
  if (tp->phy_index == 0) {
    // Without negotiation, a control value of 0 sets 10 Mbit/s half duplex and also ends loopback.
    phy_write(phy, 0, 0);
    phy_write(phy, 17, phy_read(phy, 17) & ~0x2000u);
  }
  delay_ms(2000);
  link_finish(nic);
}

// The last step of every bring-up: sets the duplex mode, checks the link and starts the receive
// channel. Without a link it returns with phy_online still 0, and tlan_tx_frame then refuses to
// send.
void link_finish(wrapped_nic* nic) {
  tlan_state* tp = &tlan_nic;
  for (;;) {
    tlan_internal_write8(tp->ioaddr, tlan_dio::net_command, tp->full_duplex ? 0xc4 : 0xc0);
    tlan_internal_write8(tp->ioaddr, tlan_dio::net_mask, tp->phy_index == 0 ? 0xb0 : 0x30);
    internal_write16(tlan_dio::max_rx, 0x600);
    u32 phy = selected_phy();
    // An unmanaged PHY has no registers to ask, so its link is taken as present.
    bool link = true;
    if (managed()) {
      u16 id1 = phy_read(phy, 2), id2 = phy_read(phy, 3);
      (void)phy_read(phy, 1);
      // The link bit latches low, so the read before only clears an old failure and the one below
      // gives the present state.
      efi_delay_us(1000);
      u16 status = 0xffff;
      // A PHY that does not answer has no link.
      link = phy < tlan_no_phy && tlan_mii_read(tp->ioaddr, phy, 1, &status) == 0 && (status & 0x4);
      if (link && id1 == phy_external_id1 && id2 == phy_external_id2) {
        (void)phy_read(phy, 5);
        (void)phy_read(phy, 0x19);
      }
      if (link) tlan_internal_write8(tp->ioaddr, tlan_dio::led, 1);
      if (tp->phy_index == 0) {
        phy_write(phy, 17, phy_read(phy, 17) | 2u);
        select_serial();
        serial_set(tlan_serial::mii_irq);
      }
    }
    if (link) {
      tlan_set_address_reg(tp->ioaddr, 0, nic->node_addr);
      tp->phy_online = 1;
      host().write8(tlan_host::command + 1, 4);
      // The channel needs the address of its first list before the go command; init_lists has
      // already made that list ready.
      host().write32(tlan_host::channel, bus_address(rx_list(0)));
      host().write32(tlan_host::command, tlan_cmd::rx_go);
      return;
    }
    // With one retry the link is looked at twice, 10 seconds apart.
    if (tp->link_retries == 0) {
      printf("TLAN: %s: no link\n", tp->name);
      return;
    }
    tp->link_retries--;
    delay_ms(10000);
  }
}

const tlan_adapter* find_adapter(u16 vendor, u16 device) {
  // Vendor 0x0e11 and device 0xae34 make 0xae340e11, the form used in tlan_adapters.
  u32 ids = u32{vendor} | u32{device} << 16;
  for (const tlan_adapter& a : tlan_adapters)
    if (a.ids == ids) return &a;
  return nullptr;
}

// Puts both rings in their first state while the channels are idle. It also clears full_duplex and
// phy_online, so it has to run before bring-up sets them.
void init_lists() {
  tlan_state* tp = &tlan_nic;
  tlan_dma_area* area = &tlan_dma;
  memset(area->tx_lists, 0, sizeof(area->tx_lists));
  memset(area->rx_lists, 0, sizeof(area->rx_lists));
  for (u32 i = 0; i < tlan_tx_lists; i++) {
    // Transmit lists get only a status and a fixed buffer here; tlan_tx_frame fills in the rest
    // for each frame.
    store_le16(tx_list(i) + tlan_list::cstat, tlan_list::unused);
    store_le32(tx_list(i) + tlan_list::buffer0_address, bus_address(area->tx_buffers[i]));
  }
  for (u32 i = 0; i < tlan_rx_lists; i++) {
    u8* l = rx_list(i);
    // The last list points back to the first, so the chip can go round the ring without a new
    // address.
    store_le32(l + tlan_list::forward, bus_address(rx_list(i + 1)));
    store_le16(l + tlan_list::cstat, tlan_list::ready);
    store_le16(l + tlan_list::frame_size, tlan_buffer_size);
    store_le32(l + tlan_list::buffer0_count, rx_buffer_count);
    store_le32(l + tlan_list::buffer0_address, bus_address(area->rx_buffers[i]));
  }
  wmb();
  tp->rx_head = tp->rx_tail = 0;
  tp->tx_head = tp->tx_tail = 0;
  tp->full_duplex = 0;
  tp->phy_online = 0;
}

}  // namespace

void tlan_internal_write8(u32 ioaddr, u32 address, u8 value) {
  port_region r(static_cast<u16>(ioaddr));
  r.write16(tlan_host::dio_address, static_cast<u16>(address));
  r.write8(tlan_host::dio_data + (address & 3), value);
}

int tlan_mii_read(u32 ioaddr, u32 phy, u32 reg, u16* value) {
  (void)ioaddr;
  mii_sync();
  // The MII interrupt is switched off for the length of the frame and put back only if it was on.
  bool irq = serial_test(tlan_serial::mii_irq);
  if (irq) serial_clear(tlan_serial::mii_irq);
  serial_set(tlan_serial::mii_drive);
  // The 14 bits are start 01, read 10, five of PHY address and five of register. PHY 1, register 2
  // makes 0x1822.
  mii_send(0b0110u << 10 | (phy & 31) << 5 | (reg & 31), 14);
  serial_clear(tlan_serial::mii_drive);
  serial_clear(tlan_serial::mii_clock);
  serial_set(tlan_serial::mii_clock);
  serial_clear(tlan_serial::mii_clock);
  // In the turnaround a PHY that is present pulls the released line low, so a high line means
  // nobody answered.
  bool nack = serial_test(tlan_serial::mii_data);
  serial_set(tlan_serial::mii_clock);
  u32 result = 0;
  if (!nack) {
    for (u32 i = 0; i < 16; i++) {
      serial_clear(tlan_serial::mii_clock);
      result = result << 1 | (serial_test(tlan_serial::mii_data) ? 1 : 0);
      serial_set(tlan_serial::mii_clock);
    }
  } else {
    // The data clocks are still given without an answer, so the frame keeps its full length on the
    // bus.
    for (u32 i = 0; i < 16; i++) {
      serial_clear(tlan_serial::mii_clock);
      serial_set(tlan_serial::mii_clock);
    }
    result = 0xffff;
  }
  serial_clear(tlan_serial::mii_clock);
  serial_set(tlan_serial::mii_clock);
  if (irq) serial_set(tlan_serial::mii_irq);
  *value = static_cast<u16>(result);
  return nack ? 1 : 0;
}

void tlan_mii_write(u32 ioaddr, u32 phy, u32 reg, u32 value) {
  (void)ioaddr;
  mii_sync();
  bool irq = serial_test(tlan_serial::mii_irq);
  if (irq) serial_clear(tlan_serial::mii_irq);
  serial_set(tlan_serial::mii_drive);
  mii_send(0b0101u << 10 | (phy & 31) << 5 | (reg & 31), 14);
  // The turnaround bits 10 go ahead of the 16 data bits, 18 in all: a value of 0x1200 is sent as
  // 0x21200.
  mii_send(0b10u << 16 | (value & 0xffff), 18);
  serial_clear(tlan_serial::mii_clock);
  serial_set(tlan_serial::mii_clock);
  if (irq) serial_set(tlan_serial::mii_irq);
}

// Address registers lie six bytes apart, so byte 3 of index 2 is at areg0 + 15. A null address
// clears the slot.
void tlan_set_address_reg(u32 ioaddr, u32 index, const u8* address) {
  for (u32 i = 0; i < 6; i++)
    tlan_internal_write8(ioaddr, tlan_dio::areg0 + 6 * index + i, address ? address[i] : 0);
}

// Returns 0 without an I/O base or a table entry. Past those checks it returns 1, even when no PHY
// or no link is found.
int tlan_card_probe(wrapped_nic* nic, hw_device* bus_dev) {
  pci_function* func = pci_function_from_dev(bus_dev);
  if (func->ioaddr == 0) return 0;
  const tlan_adapter* adapter = find_adapter(func->vendor, func->device);
  if (!adapter) return 0;
  tlan_state* tp = &tlan_nic;
  *tp = {};
  tp->ioaddr = static_cast<u32>(func->ioaddr);
  tp->vendor = func->vendor;
  tp->device = func->device;
  tp->adapter = adapter;
  tp->name = adapter->name;
  tp->link_retries = link_retries;
  tp->autoneg_retries = autoneg_retries;
  nic->irqno = 0;
  nic->ioaddr = tp->ioaddr;
  nic->priv = tp;
  pci_enable_function(func);

  int failure = 0;
  // Failures are collected over all six bytes and only printed; the probe goes on with the bytes
  // it got.
  for (u32 i = 0; i < 6; i++) failure |= eeprom_read_byte(adapter->address_offset + i, &nic->node_addr[i]);
  if (failure) printf("TLAN: %s: Error reading MAC from eeprom: %d\n", tp->name, failure);

  tp->revision = internal_read8(tlan_dio::revision);
  printf("revision: 0x%hX\n", tp->revision);
  init_lists();

  host().write32(tlan_host::command, host().read32(tlan_host::command) | tlan_cmd::adapter_reset);
  efi_delay_us(1000);
  host().write32(tlan_host::command, host().read32(tlan_host::command) | tlan_cmd::interrupts_off);
  // Clears the address and hash registers in 32-bit steps, so no old filter outlives the reset.
  for (u32 address = tlan_dio::areg0; address <= tlan_dio::hash1; address += 4) internal_write32(address, 0);
  internal_write16(tlan_dio::net_config, 0x680);
  host().write32(tlan_host::command, 0x403f);
  host().write32(tlan_host::command, 0x2000);
  // The register writes above moved the address port, so it has to be set again before the serial
  // access. The PHY reset is released before the scan below.
  select_serial();
  serial_set(tlan_serial::mii_reset_release);
  if (tp->revision > revision_early) tlan_internal_write8(tp->ioaddr, tlan_dio::acommit, 5);

  if (!(adapter->flags & tlan_unmanaged_phy)) {
    // Slot 0 is only for address 31, slot 1 for the first other PHY that answers, and slot 1 is
    // preferred. PHYs at 1 and 31 give slots {31, 1} and index 1; with only 31, index 0 is used.
    tp->phys[0] = phy_read(31, 2) == 0xffff ? tlan_no_phy : 31;
    tp->phys[1] = tlan_no_phy;
    for (u32 phy = 0; phy < 32; phy++) {
      u16 control = phy_read(phy, 0), id1 = phy_read(phy, 2), id2 = phy_read(phy, 3);
      if (control == 0xffff && id1 == 0xffff && id2 == 0xffff) continue;
      printf("PHY found at %hX %hX %hX %hX\n", phy, control, id1, id2);
      if (tp->phys[1] == tlan_no_phy && phy != 31) tp->phys[1] = phy;
    }
    if (tp->phys[1] != tlan_no_phy) {
      tp->phy_index = 1;
    } else {
      tp->phy_index = 0;
      if (tp->phys[0] == tlan_no_phy) printf("TLAN:  Cannot initialize device, no PHY was found!\n");
    }
  } else {
    tp->phys[0] = tp->phys[1] = tlan_no_phy;
    tp->phy_index = tlan_unmanaged;
  }

  u16 config = 0x600;
  if (adapter->flags & tlan_bitrate_phy) {
    tlan_internal_write8(tp->ioaddr, tlan_dio::bitrate, 8);
    config = 0x2600;
  }
  // The PHY in slot 0 needs this bit: 0x600 becomes 0x680, the value autoneg_finish writes when it
  // falls back to that slot.
  if (tp->phy_index == 0) config |= 0x80;
  internal_write16(tlan_dio::net_config, config);

  // Can block for long: without a cable, a negotiating PHY takes 4, 8 and 10 seconds of waits, and
  // some short ones, before the probe goes on.
  if (adapter->flags & tlan_unmanaged_phy) link_finish(nic);
  else phy_restart(nic);

  host().write16(tlan_host::command, static_cast<u16>(host().read16(tlan_host::command) | tlan_cmd::interrupts_off));
  tlan_internal_write8(tp->ioaddr, tlan_dio::net_command, internal_read8(tlan_dio::net_command) & ~0x10u);
  // Slot 0 is left alone because link_finish puts the station address there; the unused slots are
  // cleared.
  for (u32 i = 1; i < 4; i++) tlan_set_address_reg(tp->ioaddr, i, nullptr);
  internal_write32(tlan_dio::hash0, 0xffffffff);
  internal_write32(tlan_dio::hash1, 0xffffffff);
  efi_delay_us(100);
  tp->tx_base = tlan_dma.tx_lists[0];
  nic->ops = &tlan_ops;
  return 1;
}

// Looks at the list at rx_head. A finished frame is copied out, the list goes back to the chip and
// the channel is kept running; at most one frame is taken per call.
int tlan_rx_poll(wrapped_nic* nic, int retrieve) {
  tlan_state* tp = &tlan_nic;
  u8* list = rx_list(tp->rx_head);
  u16 interrupt = host().read16(tlan_host::interrupt);
  u16 status = cstat(list);
  // A mere check leaves before the interrupt is acknowledged or the list touched, so the next
  // retrieving call still finds the frame.
  if ((status & tlan_list::complete) && !retrieve) return 1;
  host().write16(tlan_host::interrupt, interrupt);
  if (!(status & tlan_list::complete)) return 0;
  u32 length = load_le16(list + tlan_list::frame_size);
  int result = 0;
  // A frame outside these bounds is dropped with result 0, but its list is still recycled below.
  if (length >= min_rx_length && length <= legacy_packet_size) {
    memcpy(nic->packet, tlan_dma.rx_buffers[tp->rx_head % tlan_rx_lists], length);
    nic->packet_len = length;
    result = 1;
  }
  set_cstat(list, 0);
  // The mask suits a ring of four lists; a change of tlan_rx_lists has to change both places that
  // use it.
  tp->rx_head = (tp->rx_head + 1) & 3;
  u8* next = rx_list(tp->rx_head);
  if (status & tlan_list::end_of_channel) {
    // The channel stopped at this list: it goes on at the next one.
    if (cstat(next) == tlan_list::ready) {
      host().write32(tlan_host::channel, bus_address(next));
      host().write32(tlan_host::command, 0xa01c0001);
    }
  } else {
    host().write32(tlan_host::command, 0x200c0001);
  }
  while (tp->rx_tail != tp->rx_head) {
    u8* l = rx_list(tp->rx_tail);
    // The chip left the received length in this field, so the full buffer size is restored before
    // the list is marked ready.
    store_le16(l + tlan_list::frame_size, tlan_buffer_size);
    set_cstat(l, tlan_list::ready);
    tp->rx_tail = (tp->rx_tail + 1) & 3;
  }
  return result;
}

// Builds the frame in the list at tx_tail, hands it to the chip and waits for it, then reclaims
// finished lists from tx_head on. The length covers the payload only; the Ethernet header is added
// here.
int tlan_tx_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  tlan_state* tp = &tlan_nic;
  (void)host().read16(tlan_host::interrupt);
  if (!tp->phy_online) {
    printf("TRANSMIT:  %s PHY is not ready\n", tp->name);
    return phy_not_ready;
  }
  if (length > legacy_max_payload) return frame_too_long;
  u8* list = tx_list(tp->tx_tail);
  // A list that is not unused has not been reclaimed yet, so its buffer must not be overwritten.
  if (cstat(list) != tlan_list::unused) {
    printf("TRANSMIT: %s is busy (Head=%p Tail=%x)\n", tp->name, static_cast<void*>(tx_list(tp->tx_head)),
           tp->tx_tail);
    return tx_busy;
  }
  store_le32(list + tlan_list::forward, 0);
  u8* frame = tlan_dma.tx_buffers[tp->tx_tail % tlan_tx_lists];
  memcpy(frame, destination, eth_address_length);
  memcpy(frame + 6, nic->node_addr, eth_address_length);
  store_be16(frame + 12, type);
  memcpy(frame + eth_header_length, payload, length);
  u32 size = length + eth_header_length;
  if (size < legacy_min_frame) {
    // Zeroes the padding, so bytes of an earlier frame in this buffer are not sent with a short
    // one.
    memset(frame + size, 0, legacy_min_frame - size);
    size = legacy_min_frame;
  }
  store_le16(list + tlan_list::frame_size, static_cast<u16>(size));
  store_le32(list + tlan_list::buffer0_count, size | tlan_list::last_buffer);
  store_le32(list + tlan_list::buffer1_count, 0);
  store_le32(list + tlan_list::buffer1_address, 0);
  // Goes last, since from here on the chip may read the list and its buffer.
  set_cstat(list, tlan_list::ready);
  if (!tp->tx_in_progress) {
    tp->tx_in_progress = 1;
    host().write32(tlan_host::channel, bus_address(list));
    host().write32(tlan_host::command, tlan_cmd::go);
  } else {
    // A running channel is not started again; the new list is hooked onto the one before it.
    // Adding the ring size first keeps the unsigned index from wrapping below zero when tx_tail is
    // 0.
    u8* previous = tx_list(tp->tx_tail + tlan_tx_lists - 1);
    wmb();
    store_le32(previous + tlan_list::forward, bus_address(list));
  }
  tp->tx_tail = (tp->tx_tail + 1) % tlan_tx_lists;

  // The result is kept until the end, so lists are reclaimed and the channel state updated even
  // after a timeout.
  bool done = legacy_wait_us(tx_wait_us, [list] { return cstat(list) != tlan_list::ready; });

  u32 count = 0;
  bool end_of_channel = false;
  // The count of reclaimed lists becomes the low part of the acknowledge command, and the limit
  // keeps it within eight bits.
  while (count < 255) {
    u8* head = tx_list(tp->tx_head);
    u16 status = cstat(head);
    if (!(status & tlan_list::complete)) break;
    if (status & tlan_list::end_of_channel) end_of_channel = true;
    set_cstat(head, tlan_list::unused);
    count++;
    tp->tx_head = (tp->tx_head + 1) % tlan_tx_lists;
  }
  if (count == 0) printf("Incomplete TX Frame\n");
  u8* head = tx_list(tp->tx_head);
  // The chip ran out of lists. If another is ready, the channel is restarted there along with the
  // acknowledge; otherwise it is marked idle, so the next frame starts it anew.
  if (end_of_channel) {
    if (cstat(head) == tlan_list::ready) {
      host().write32(tlan_host::channel, bus_address(head));
      host().write32(tlan_host::command, count | tlan_cmd::go | tlan_cmd::ack);
    } else {
      tp->tx_in_progress = 0;
      if (count) host().write32(tlan_host::command, count | tlan_cmd::ack);
    }
  } else if (count) {
    host().write32(tlan_host::command, count | tlan_cmd::ack);
  }
  // Done here after each frame, with or without an end of channel, so on these revisions the next
  // send normally takes the start path instead of chaining.
  if (tp->revision <= revision_early) {
    if (cstat(head) == tlan_list::ready) {
      host().write32(tlan_host::channel, bus_address(head));
      host().write32(tlan_host::command, 0xa0140001);
    } else {
      tp->tx_in_progress = 0;
      host().write32(tlan_host::command, 0x20140001);
    }
  }
  if (!done) {
    printf("TX Time Out");
    return tx_timed_out;
  }
  return 0;
}

// Resetting the adapter ends its use of the lists and buffers in tlan_dma.
void tlan_shutdown(wrapped_nic*, hw_device*) { host().write32(tlan_host::command, tlan_cmd::adapter_reset); }

// Interrupts are switched off during the probe, so the irq entry is a stub and reception depends
// on regular polling.
constexpr wrapped_nic_ops tlan_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = tlan_rx_poll,
    .transmit = tlan_tx_frame,
    .irq = legacy_wrap_irq_stub,
};

int tlan_pci_attach(pci_function* func) {
  return legacy_wrap_attach(&func->dev, legacy_pci_store, &func->dev, tlan_card_probe, tlan_shutdown);
}

void tlan_pci_detach(pci_function* func) { legacy_wrap_detach(&func->dev, legacy_pci_fetch, tlan_shutdown); }

}  // namespace vesk
