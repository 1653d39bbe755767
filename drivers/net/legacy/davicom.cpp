/*
 * Runs a Davicom Ethernet controller by polling, with one set of state and one DMA area, so it
 * serves one adapter at a time. The probe reads the serial ROM for the station address, then
 * hw_init resets the controller, builds the chained rings, picks a mode from the PHY and sends the
 * address filter as a setup frame. After that the wrapper's calls go through dm9102_ops: receive
 * looks at one descriptor per call, and transmit blocks until the controller gives its descriptor
 * back. The serial ROM and the PHY are both clocked bit by bit through register 0x48, so their
 * sequences must not interleave.
 */
#include "drivers/net/legacy/davicom.h"

namespace vesk {

// The register helpers take the I/O base from here, so ioaddr must be set before the first
// register access.
constinit dm9102_state dm9102_nic = {};
constinit dm9102_dma_area dm9102_dma = {};

constinit const pci_id_entry davicom_pci_ids[4] = {
    {"davicom9100", 0x1282, 0x9100, 0},
    {"davicom9102", 0x1282, 0x9102, 0},
    {"davicom9009", 0x1282, 0x9009, 0},
    {"davicom9132", 0x1282, 0x9132, 0},
};

namespace {

// The payload, counted without the Ethernet header, is above legacy_max_payload.
constexpr int frame_too_long = error_code(errnum::emsgsize, errfile_dm9102, 1);
// The controller kept a frame past the transmit wait.
constexpr int tx_timed_out = error_code(errnum::etimedout, errfile_dm9102, 2);

constexpr u32 setup_frame_bytes = 192;
constexpr u32 pci_wake_register = 0x40;
constexpr u32 bus_mode_running = 0x00c00000;
constexpr u64 reset_pause_us = 1'000'000;
constexpr u64 link_wait_us = 2'000'000;
constexpr u64 tx_wait_us = 2'000'000;
constexpr u16 device_dm9009 = 0x9009;

// Register 0x48 as the serial ROM port.
namespace srom {
constexpr u32 idle = 0x4800;
constexpr u32 select = 0x0001;
constexpr u32 clock = 0x0002;
constexpr u32 data_in = 0x0004;
constexpr u32 data_out = 0x0008;
// Sent as 11 bits, this is two leading zeros, a start bit, the read opcode 10 and room for a
// six-bit word address: word 3 goes out as 00110 000011.
constexpr u32 read_command = 0x180;
constexpr u32 command_bits = 11;
}  // namespace srom

// Register 0x48 as the MII management port.
namespace mdio {
constexpr u32 data = 0x20000;
constexpr u32 clock = 0x10000;
constexpr u32 read_enable = 0x40000;
constexpr u32 data_in_bit = 19;
constexpr u32 preamble_bits = 34;
constexpr u32 phy = 1;
}  // namespace mdio

// PHY registers and bits.
namespace phy {
constexpr u32 control = 0;
constexpr u32 status = 1;
constexpr u32 id2 = 3;
constexpr u32 dscr = 16;
constexpr u32 dscsr = 17;
constexpr u32 r24 = 24;
constexpr u32 r25 = 25;
constexpr u32 r31 = 31;
// Bit 5, negotiation complete, and bit 2, link up; both have to be set.
constexpr u16 link_and_autoneg = 0x24;
constexpr u16 full_duplex_modes = 0xa000;
constexpr u16 dm9101_id_mask = 0xfff0;
constexpr u16 dm9101_id = 0xb900;
constexpr u16 dm9101_rev1 = 0xb901;
constexpr u16 dm9101_r31 = 0x4404;
}  // namespace phy

port_region regs() { return port_region(static_cast<u16>(dm9102_nic.ioaddr)); }
u32 rd(u32 reg) { return regs().read32(reg); }
void wr(u32 reg, u32 value) { regs().write32(reg, value); }
// The controller takes 32-bit addresses, so the DMA area must lie below 4 GiB with its pointers
// equal to bus addresses.
u32 bus_address(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
u8* tx_desc(u32 i) { return dm9102_dma.tx_ring + i * dm9102_desc_bytes; }
u8* rx_desc(u32 i) { return dm9102_dma.rx_ring + i * dm9102_desc_bytes; }

// True once the controller has cleared the ownership bit in the status word.
bool released(const u8* desc) {
  rmb();
  return !(load_le32(desc + dm9102_desc::status) & dm9102_desc::owned);
}

// The read back after the write spaces the edges of the bit-banged clock.
void rom_write(u32 value) {
  wr(dm9102_reg::rom_mii, value);
  (void)rd(dm9102_reg::rom_mii);
}

// Clocks out the command and address, then clocks in one 16-bit word, both highest bit first.
// Select is dropped at the end so that the next read starts a new command.
u16 srom_read_word(u32 location) {
  rom_write(srom::idle);
  rom_write(srom::idle | srom::select);
  u32 command = location | srom::read_command;
  for (i32 bit = srom::command_bits - 1; bit >= 0; bit--) {
    u32 value = srom::idle | srom::select | ((command >> bit) & 1 ? srom::data_in : 0);
    rom_write(value);
    rom_write(value | srom::clock);
  }
  rom_write(srom::idle | srom::select);
  u32 word = 0;
  for (u32 i = 0; i < 16; i++) {
    // The ROM's data bit is sampled while the clock is high, after one read whose value is
    // discarded.
    wr(dm9102_reg::rom_mii, srom::idle | srom::select | srom::clock);
    (void)rd(dm9102_reg::rom_mii);
    word = word << 1 | ((rd(dm9102_reg::rom_mii) & srom::data_out) ? 1 : 0);
    rom_write(srom::idle | srom::select);
  }
  rom_write(srom::idle);
  return static_cast<u16>(word);
}

// The data bit is set before the clock rises and held until it has fallen, so the PHY sees it
// stable at the edge.
void mii_clock_bit(u32 value) {
  rom_write(value);
  rom_write(value | mdio::clock);
  rom_write(value);
}

// Sends the low count bits of the value, highest first.
void mii_send(u32 bits, u32 count) {
  for (i32 bit = static_cast<i32>(count) - 1; bit >= 0; bit--) mii_clock_bit((bits >> bit) & 1 ? mdio::data : 0);
}

void mii_preamble() {
  for (u32 i = 0; i < mdio::preamble_bits; i++) mii_clock_bit(mdio::data);
}

// The read-enable clock of the turnaround or of one data bit: the bit as
// sampled after the rising edge.
u32 mii_in_bit() {
  wr(dm9102_reg::rom_mii, mdio::read_enable | mdio::clock);
  (void)rd(dm9102_reg::rom_mii);
  u32 bit = (rd(dm9102_reg::rom_mii) >> mdio::data_in_bit) & 1;
  rom_write(mdio::read_enable);
  return bit;
}

// The second buffer field carries the next descriptor's address, which the chained bit in control
// selects. Status is stored first, so an owned descriptor may be written this way only while the
// controller is not walking the ring, as in hw_init.
void set_desc(u8* desc, u32 status, u32 control, const void* buffer, const void* next) {
  store_le32(desc + dm9102_desc::status, status);
  store_le32(desc + dm9102_desc::control, control);
  store_le32(desc + dm9102_desc::buffer1, bus_address(buffer));
  store_le32(desc + dm9102_desc::buffer2, bus_address(next));
}

// Hands the descriptor at the transmit index to the controller, demands a
// poll and waits for it to come back; the index moves on either way.
bool send_at_index(u32 control) {
  dm9102_state* dp = &dm9102_nic;
  u8* desc = tx_desc(dp->tx_index);
  // Control must be in memory before ownership changes hands, because the controller may read the
  // descriptor as soon as it owns it. The buffer address and the link stay as hw_init left them.
  store_le32(desc + dm9102_desc::control, control);
  wmb();
  store_le32(desc + dm9102_desc::status, dm9102_desc::owned);
  wmb();
  wr(dm9102_reg::tx_poll, 0);
  bool sent = legacy_wait_us(tx_wait_us, [desc] { return released(desc); });
  dp->tx_index = (dp->tx_index + 1) % dm9102_tx_descs;
  return sent;
}

// Returns the mode bits for the medium. A DM9009 has its PHY control register cleared, which turns
// negotiation off, and gets the base mode without any wait. The others have up to two seconds to
// report link and finished negotiation.
u32 choose_mode(dm9102_state* dp) {
  if (dp->device == device_dm9009) {
    davicom_mii_write(phy::control, 0);
    return dm9102_mode::base;
  }
  (void)legacy_wait_us(link_wait_us, [] {
    return (davicom_mii_read(phy::status) & phy::link_and_autoneg) == phy::link_and_autoneg;
  });
  // The register is read again instead of using the wait's result, so the decision rests on the
  // state now: 0x782d has both bits set, 0x7809 has neither and yields no_link.
  if ((davicom_mii_read(phy::status) & phy::link_and_autoneg) != phy::link_and_autoneg)
    return dm9102_mode::base | dm9102_mode::no_link;
  if (davicom_mii_read(phy::dscsr) & phy::full_duplex_modes) return dm9102_mode::base | dm9102_mode::full_duplex;
  return dm9102_mode::base;
}

// Without a link a DM9101-family PHY gets its tuning registers rewritten.
void tune_phy_without_link() {
  u16 id = davicom_mii_read(phy::id2);
  if ((id & phy::dm9101_id_mask) != phy::dm9101_id) return;
  if (davicom_mii_read(phy::r31) == phy::dm9101_r31) {
    davicom_mii_write(phy::dscr, davicom_mii_read(phy::id2) == phy::dm9101_rev1 ? 0x0005 : 0x1005);
    // Only the low byte of the sum is kept: 0x12fe in register 24 gives 0x1301, then 0x01, and
    // 0xf001 is written.
    davicom_mii_write(phy::r25, ((davicom_mii_read(phy::r24) + 3u) & 0xff) | 0xf000u);
  } else {
    davicom_mii_write(phy::dscr, 0x0005);
    // The high byte is kept and the low byte becomes 2, so 0x3417 turns into 0x3402.
    davicom_mii_write(phy::r25, (davicom_mii_read(phy::r25) & 0xff00u) + 2u);
  }
}

// Brings the controller from any state to running. The order matters: stop, reset, rings in
// memory, ring addresses, PHY and mode, transmitter, setup frame, receiver. It blocks for at least
// the one-second reset pause, and longer when the link or the setup frame is slow.
void hw_init(const u8* address) {
  dm9102_state* dp = &dm9102_nic;
  dm9102_dma_area* area = &dm9102_dma;
  wr(dm9102_reg::mode, rd(dm9102_reg::mode) & ~dm9102_mode::rx_tx);
  wr(dm9102_reg::bus_mode, 1);
  efi_delay_us(reset_pause_us);

  store_le32(tx_desc(0) + dm9102_desc::status, 0);
  store_le32(tx_desc(1) + dm9102_desc::status, 0);
  wr(dm9102_reg::bus_mode, bus_mode_running);
  constexpr u32 tx_control = dm9102_desc::chained | dm9102_desc::first | dm9102_desc::last;
  // Both transmit descriptors point at the one tx_buffer and link to each other, which is why only
  // one frame can be in flight.
  for (u32 i = 0; i < dm9102_tx_descs; i++)
    set_desc(tx_desc(i), 0, tx_control, area->tx_buffer, tx_desc((i + 1) % dm9102_tx_descs));

  // Sixteen perfect-filter slots: ours first, the others broadcast.
  memset(area->tx_buffer, 0xff, setup_frame_bytes);
  // A slot is 12 bytes, with two address bytes in the low half of each 32-bit word.
  // 02:11:22:33:44:55 is laid out as 02 11 ff ff 22 33 ff ff 44 55 ff ff.
  static constexpr u32 slot_offsets[6] = {0, 1, 4, 5, 8, 9};
  for (u32 i = 0; i < 6; i++) area->tx_buffer[slot_offsets[i]] = address[i];

  // Receive descriptors start out owned by the controller, each with its own buffer, and the last
  // links back to the first.
  for (u32 i = 0; i < dm9102_rx_descs; i++)
    set_desc(rx_desc(i), dm9102_desc::owned, dm9102_desc::chained | dm9102_buffer_size, area->rx_buffers[i],
             rx_desc((i + 1) % dm9102_rx_descs));
  dp->tx_index = 0;
  dp->rx_index = 0;
  // The descriptors must be written before the controller learns where they are.
  wmb();
  wr(dm9102_reg::rx_ring, bus_address(area->rx_ring));
  wr(dm9102_reg::tx_ring, bus_address(area->tx_ring));

  dp->mode = dm9102_mode::base;
  wr(dm9102_reg::mode, dp->mode);
  dp->mode = choose_mode(dp);
  wr(dm9102_reg::mode, dp->mode);
  if (dp->mode & dm9102_mode::no_link) tune_phy_without_link();

  // The setup frame travels through the transmit ring, so the transmitter has to run first. The
  // receiver stays off until that frame is done or its wait has run out; a timeout does not stop
  // the bring-up.
  dp->mode |= dm9102_mode::tx_on;
  wr(dm9102_reg::mode, dp->mode);
  (void)send_at_index(dm9102_desc::setup | dm9102_desc::chained | setup_frame_bytes);

  dp->mode |= dm9102_mode::rx_on;
  wr(dm9102_reg::mode, dp->mode);
  wr(dm9102_reg::rx_poll, 0);
}

}  // namespace

u16 davicom_mii_read(u32 reg) {
  reg &= 31;
  mii_preamble();
  // Start 01, read opcode 10, five PHY address bits and five register bits: register 3 is sent as
  // 0x1823. The next bit is the turnaround and is dropped.
  mii_send(0b0110u << 10 | mdio::phy << 5 | reg, 14);
  (void)mii_in_bit();
  u32 value = 0;
  for (u32 i = 0; i < 16; i++) value = value << 1 | mii_in_bit();
  return static_cast<u16>(value);
}

void davicom_mii_write(u32 reg, u32 value) {
  reg &= 31;
  mii_preamble();
  // Start 01, write opcode 01, PHY address, register and the turnaround 10, then 16 data bits: a
  // write to register 16 starts with 0x50c2.
  mii_send(0b0101u << 12 | mdio::phy << 7 | reg << 2 | 0b10u, 16);
  mii_send(value & 0xffff, 16);
}

// Returns 0 when the function has no I/O base, otherwise 1, even without a link.
int davicom_card_probe(wrapped_nic* nic, hw_device* bus_dev) {
  pci_function* func = pci_function_from_dev(bus_dev);
  if (func->ioaddr == 0) return 0;
  dm9102_state* dp = &dm9102_nic;
  *dp = {};
  dp->ioaddr = static_cast<u32>(func->ioaddr);
  dp->vendor = func->vendor;
  dp->device = func->device;
  nic->ioaddr = dp->ioaddr;
  nic->irqno = 0;
  nic->priv = dp;
  // Out of its sleep mode.
  (void)pci_write_config_dword(func, pci_wake_register, 0);

  wr(dm9102_reg::mode, rd(dm9102_reg::mode) & ~dm9102_mode::rx_tx);
  (void)rd(dm9102_reg::missed);
  for (u32 i = 0; i < dm9102_rom_words; i++) dp->srom[i] = srom_read_word(i);
  // The address is ROM bytes 20 to 25, held low byte first in words 10 to 12: 0x2211 in word 10
  // gives 0x11, then 0x22.
  for (u32 i = 0; i < 6; i++) nic->node_addr[i] = static_cast<u8>(dp->srom[(20 + i) / 2] >> (8 * (i & 1)));

  hw_init(nic->node_addr);
  nic->ops = &dm9102_ops;
  return 1;
}

// Returns 1 when a frame is there. With retrieve zero it only looks, so the same frame is reported
// again next time. Otherwise the descriptor is consumed, and a bad frame returns 0 with the packet
// fields untouched.
int davicom_rx_poll(wrapped_nic* nic, int retrieve) {
  dm9102_state* dp = &dm9102_nic;
  u8* desc = rx_desc(dp->rx_index);
  u32 status = load_le32(desc + dm9102_desc::status);
  if (status & dm9102_desc::owned) return 0;
  if (!retrieve) return 1;
  // Keeps the reads of the buffer behind the read that showed the controller was done with it.
  rmb();
  // The length counts the CRC, which is handed up with the frame; one
  // shorter than the CRC or longer than a frame and its CRC is bogus.
  u32 length = (status >> dm9102_desc::rx_length_shift) & dm9102_desc::rx_length_mask;
  bool good = !(status & dm9102_desc::rx_error) && length >= legacy_crc_bytes && length <= legacy_packet_size + legacy_crc_bytes;
  if (good) {
    // A full-size frame arrives with its CRC cut off at the packet buffer.
    if (length > legacy_packet_size) length = legacy_packet_size;
    memcpy(nic->packet, dm9102_dma.rx_buffers[dp->rx_index], length);
    nic->packet_len = length;
  }
  // The descriptor goes back only after the copy, since the controller may refill the buffer from
  // then on. Bad frames go back too, so they do not block the ring.
  wmb();
  store_le32(desc + dm9102_desc::status, dm9102_desc::owned);
  dp->rx_index = (dp->rx_index + 1) % dm9102_rx_descs;
  return good ? 1 : 0;
}

// Sends one frame and returns 0 once the controller has released it, so a call can block for up to
// two seconds.
int davicom_tx_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  if (length > legacy_max_payload) return frame_too_long;
  // The two descriptors share one buffer: while the controller still has
  // a frame, the buffer is not written.
  for (u32 i = 0; i < dm9102_tx_descs; i++)
    if (!released(tx_desc(i))) return tx_timed_out;
  u8* frame = dm9102_dma.tx_buffer;
  memcpy(frame, destination, eth_address_length);
  memcpy(frame + 6, nic->node_addr, eth_address_length);
  store_be16(frame + 12, type);
  memcpy(frame + eth_header_length, payload, length);
  // The size covers header and payload: 46 payload bytes give 60. The chained bit is passed again
  // below because send_at_index replaces the whole control word.
  u32 size = (length + eth_header_length) & dm9102_desc::size_mask;
  return send_at_index(dm9102_desc::chained | dm9102_desc::first | dm9102_desc::last | size) ? 0 : tx_timed_out;
}

void davicom_shutdown(wrapped_nic* nic, hw_device*) {
  // This resets the controller and rebuilds the rings, but also leaves receiver and transmitter
  // running, so they must be switched off after it.
  hw_init(nic->node_addr);
  wr(dm9102_reg::irq_enable, 0);
  wr(dm9102_reg::mode, rd(dm9102_reg::mode) & ~dm9102_mode::rx_tx);
  (void)rd(dm9102_reg::missed);
}

constexpr wrapped_nic_ops dm9102_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = davicom_rx_poll,
    .transmit = davicom_tx_frame,
    .irq = legacy_wrap_irq_stub,
};

int davicom_pci_attach(pci_function* func) {
  return legacy_wrap_attach(&func->dev, legacy_pci_store, &func->dev, davicom_card_probe, davicom_shutdown);
}

void davicom_pci_detach(pci_function* func) { legacy_wrap_detach(&func->dev, legacy_pci_fetch, davicom_shutdown); }

}  // namespace vesk
