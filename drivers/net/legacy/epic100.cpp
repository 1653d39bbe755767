/*
 * Runs a PCI Ethernet controller through small descriptor rings in host memory, where an ownership
 * bit in each status word says whether the controller or the driver may touch the buffer. Probing
 * resets the chip, reads its address, looks for PHYs and calls hw_init, which builds the rings and
 * starts reception. Polling copies a frame out and hands its descriptor back, while transmitting
 * waits for the controller to finish. A transmit descriptor that is still owned makes the driver
 * run hw_init again. Everything works on one global state and one DMA area, so a single adapter is
 * served.
 */
#include "drivers/net/legacy/epic100.h"

namespace vesk {

constinit epic_state epic_nic = {};
constinit epic_dma_area epic_dma = {};

constinit const pci_id_entry epic_pci_ids[2] = {
    {"epic100", 0x10b8, 0x0005, 0},
    {"smc-83c175", 0x10b8, 0x0006, 0},
};

namespace {

constexpr int frame_too_long = error_code(errnum::emsgsize, errfile_epic100, 1);
constexpr int tx_timed_out = error_code(errnum::etimedout, errfile_epic100, 2);
// The descriptor still held an earlier frame: the controller was reset
// and this one dropped.
constexpr int tx_busy = error_code(errnum::ebusy, errfile_epic100, 3);

constexpr u32 mii_read_busy = 1;
constexpr u32 mii_polls = 4000;
constexpr u32 no_phy_address = 3;
constexpr u32 general_running = 0x510;
constexpr u32 mii_config_value = 0x80;
constexpr u32 tx_control_full = 0x7f;
constexpr u32 tx_control_half = 0x79;
constexpr u32 rx_control_value = 0xc;
constexpr u32 irq_ack_mask = 0x7f18;
constexpr u64 tx_wait_us = 2'000'000;

port_region regs() { return port_region(static_cast<u16>(epic_nic.ioaddr)); }
u32 rd(u32 reg) { return regs().read32(reg); }
void wr(u32 reg, u32 value) { regs().write32(reg, value); }
// The chip takes 32-bit addresses, and the pointer is used as the bus address unchanged, so the
// DMA area must lie below 4 GiB and be mapped one to one.
u32 bus_address(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
// The indices run on without being reduced; the remainder picks the slot here. It also closes the
// ring, as the link of descriptor 1 asks for number 2 and gets 0.
u8* rx_desc(u32 i) { return epic_dma.rx_ring + (i % 2) * epic_desc_bytes; }
u8* tx_desc(u32 i) { return epic_dma.tx_ring + (i % 2) * epic_desc_bytes; }

bool owned(const u8* desc) {
  rmb();
  return load_le32(desc + epic_desc::status) & epic_desc::owned;
}

// Used at probe and again when transmission is stuck. It rebuilds both rings, so received frames
// not yet polled are lost as well.
void hw_init() {
  epic_state* ep = &epic_nic;
  epic_dma_area* area = &epic_dma;
  ep->tx_index = 0;
  ep->rx_index = 0;
  for (u32 i = 0; i < 2; i++) {
    u8* r = rx_desc(i);
    // Receive descriptors start with the controller, ready to be filled; transmit descriptors
    // start with the driver.
    store_le32(r + epic_desc::status, epic_desc::owned);
    store_le32(r + epic_desc::buffer, bus_address(area->rx_buffers[i]));
    store_le32(r + epic_desc::length, epic_buffer_size);
    store_le32(r + epic_desc::next, bus_address(rx_desc(i + 1)));
    u8* t = tx_desc(i);
    store_le32(t + epic_desc::status, 0);
    store_le32(t + epic_desc::buffer, bus_address(area->tx_buffers[i]));
    store_le32(t + epic_desc::length, epic_desc::tx_length_flag);
    store_le32(t + epic_desc::next, bus_address(tx_desc(i + 1)));
  }
  // The descriptors must be in memory before the chip is set running and given the ring addresses.
  wmb();
  wr(epic_reg::general, general_running);
  wr(epic_reg::mii_config, mii_config_value);

  u32 tx_control = tx_control_half;
  u16 partner = epic_mii_read(ep->phys[0], 5);
  // Register 5 holds the link partner's abilities, and bit 8 is 100BASE-TX full duplex: 0x45e1 has
  // it, 0x40a1 does not. All ones means that no PHY answered, so half duplex stays.
  if (partner != 0xffff && (partner & 0x100)) {
    printf(" full-duplex mode");
    tx_control = tx_control_full;
  }
  wr(epic_reg::tx_control, tx_control);

  wr(epic_reg::rx_ring, bus_address(area->rx_ring));
  wr(epic_reg::tx_ring, bus_address(area->tx_ring));
  wr(epic_reg::rx_control, rx_control_value);
  // Sets all 64 bits of the hash filter, so no multicast address is turned away by it.
  for (u32 i = 0; i < 4; i++) regs().write16(epic_reg::hash + 4 * i, 0xffff);
  wr(epic_reg::command, epic_cmd::start_rx);
  printf("\n");
}

}  // namespace

// PHY 3, register 5 is sent as 0x600 | 0x50 | 1 = 0x651. The wait ends after 4000 polls and the
// data register is read even then, so callers get no error and must judge the value.
u16 epic_mii_read(u32 phy, u32 reg) {
  wr(epic_reg::mii_control, (phy & 31) << 9 | (reg & 31) << 4 | mii_read_busy);
  for (u32 i = 0; i < mii_polls; i++)
    if (!(rd(epic_reg::mii_control) & mii_read_busy)) break;
  return regs().read16(epic_reg::mii_data);
}

int epic_card_probe(wrapped_nic* nic, hw_device* bus_dev) {
  pci_function* func = pci_function_from_dev(bus_dev);
  if (func->ioaddr == 0) return 0;
  epic_state* ep = &epic_nic;
  *ep = {};
  // The register helpers take their port from this field, so it must be set after the state is
  // cleared and before the first access. The low two bits are flags of the BAR, not address.
  ep->ioaddr = static_cast<u32>(func->ioaddr & ~u64{3});
  nic->ioaddr = ep->ioaddr;
  nic->irqno = 0;
  nic->priv = ep;
  wr(epic_reg::general, 1);
  wr(epic_reg::irq_mask, 0);
  for (u32 i = 0; i < 16; i++) wr(epic_reg::test, 8);
  // Each register word holds two address bytes, low byte first: 0x3412 gives 12 34.
  for (u32 i = 0; i < 3; i++) store_le16(nic->node_addr + 2 * i, regs().read16(epic_reg::station + 4 * i));

  u32 found = 0;
  for (u32 phy = 0; phy < 32 && found < epic_max_phys; phy++) {
    u16 control = epic_mii_read(phy, 0);
    // A control register of all zeros or all ones counts as no PHY. The scan goes upward, so the
    // lowest address found becomes phys[0], the one hw_init asks about duplex.
    if (control != 0 && control != 0xffff) ep->phys[found++] = static_cast<u8>(phy);
  }
  if (found == 0) ep->phys[0] = no_phy_address;
  hw_init();
  nic->ops = &epic_ops;
  return 1;
}

int epic_poll(wrapped_nic* nic, int retrieve) {
  epic_state* ep = &epic_nic;
  u8* desc = rx_desc(ep->rx_index);
  if (owned(desc)) return 0;
  if (!retrieve) return 1;
  u32 status = load_le32(desc + epic_desc::status);
  // Kept from before the increment, so that the copy below uses the buffer of the descriptor just
  // tested.
  u32 index = ep->rx_index % 2;
  ep->rx_index++;
  int result = 0;
  u32 length = status >> epic_desc::length_shift;
  if (status & epic_desc::rx_giant) {
    printf("epic_poll: Giant packet\n");
  } else if (status & epic_desc::rx_errors) {
    printf("epic_poll: Frame received with errors\n");
  } else if (length >= legacy_crc_bytes && length - legacy_crc_bytes <= legacy_packet_size) {
    // The length counts the CRC, which is dropped.
    nic->packet_len = length - legacy_crc_bytes;
    memcpy(nic->packet, epic_dma.rx_buffers[index], nic->packet_len);
    result = 1;
  }
  // Reached by bad frames too: they yield 0, but their descriptor still has to go back or the ring
  // would stall.
  wr(epic_reg::irq_status, status & irq_ack_mask);
  // The copy has to be finished before ownership returns, since the controller may then overwrite
  // the buffer.
  wmb();
  store_le32(desc + epic_desc::status, epic_desc::owned);
  wr(epic_reg::command, epic_cmd::start_rx);
  return result;
}

int epic_transmit(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  epic_state* ep = &epic_nic;
  if (length > legacy_max_payload) return frame_too_long;
  u8* desc = tx_desc(ep->tx_index);
  // The slot's earlier frame never completed. The restart frees both descriptors, but this frame
  // is not queued, and the caller learns that from the error.
  if (owned(desc)) {
    printf("eth_transmit: Unable to transmit. status=%4.4x. Resetting...\n", load_le32(desc + epic_desc::status));
    hw_init();
    return tx_busy;
  }
  u8* frame = epic_dma.tx_buffers[ep->tx_index % 2];
  memcpy(frame, destination, eth_address_length);
  memcpy(frame + 6, nic->node_addr, eth_address_length);
  store_be16(frame + 12, type);
  memcpy(frame + eth_header_length, payload, length);
  u32 size = length + eth_header_length;
  if (size < legacy_min_frame) {
    // The buffer still holds an earlier frame, so the padding is cleared rather than sending its
    // old bytes.
    memset(frame + size, 0, legacy_min_frame - size);
    size = legacy_min_frame;
  }
  ep->tx_index++;
  // The buffer length is this frame's: a descriptor used again must not
  // keep bits of an earlier length.
  store_le32(desc + epic_desc::length, epic_desc::tx_length_flag | size);
  // Ownership is written last, after the frame and its length. A 60-byte frame gives a length word
  // of 0x10003c and a status of 0x3c8000.
  wmb();
  store_le32(desc + epic_desc::status, size << epic_desc::length_shift | epic_desc::owned);
  wr(epic_reg::command, epic_cmd::queue_tx);
  // Success means that the controller gave the descriptor back within two seconds; its error bits
  // are not looked at. After a timeout the index has already moved on, so the next frame tries the
  // other descriptor.
  if (legacy_wait_us(tx_wait_us, [desc] { return !owned(desc); })) return 0;
  printf("Oops, transmitter timeout, status=%4.4X\n", load_le32(desc + epic_desc::status));
  return tx_timed_out;
}

// Writes the same value as the first step of the probe. The arguments are unused because the port
// comes from the global state.
void epic_shutdown(wrapped_nic*, hw_device*) { wr(epic_reg::general, 1); }

// The header declares this table extern, which lets the probe above take its address before the
// definition.
constexpr wrapped_nic_ops epic_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = epic_poll,
    .transmit = epic_transmit,
    .irq = legacy_wrap_irq_stub,
};

int epic_pci_attach(pci_function* func) {
  return legacy_wrap_attach(&func->dev, legacy_pci_store, &func->dev, epic_card_probe, epic_shutdown);
}

void epic_pci_detach(pci_function* func) { legacy_wrap_detach(&func->dev, legacy_pci_fetch, epic_shutdown); }

}  // namespace vesk
