/*
 * Drives a family of PCI Ethernet adapters through port registers and two descriptor rings in
 * memory, one for sending and one for receiving. Probing resets the adapter, reads the station
 * address from the EEPROM and attaches the device; opening picks the transceiver, builds the rings
 * and starts both directions. Transmit appends a descriptor to the download list, and polling
 * later returns sent frames, passes received ones up and refills the emptied slots. The register
 * window is cached in the nic, so switches go through one helper and a reset has to invalidate the
 * cache.
 */
#include "drivers/net/3c90x.h"

#include "drivers/net/pci_netdev.h"

namespace vesk {
namespace {

constexpr int no_io_bar = error_code(errnum::einval, errfile_t3c90x, 1);
constexpr int no_memory = error_code(errnum::enomem, errfile_t3c90x, 1);
// The rings must be reachable through 32-bit descriptor addresses.
constexpr int ring_unreachable = error_code(errnum::enomem, errfile_t3c90x, 2);
constexpr int ring_full = error_code(errnum::enobufs, errfile_t3c90x, 1);
constexpr int frame_unreachable = error_code(errnum::enotsup, errfile_t3c90x, 1);
constexpr int upload_error = error_code(errnum::einval, errfile_t3c90x, 2);
// An upload length beyond the buffer the descriptor was given.
constexpr int upload_too_long = error_code(errnum::emsgsize, errfile_t3c90x, 1);
constexpr int read_only = error_code(errnum::enotsup, errfile_t3c90x, 2);

constexpr size_t ring_bytes = c90x_ring_size * c90x_desc::size;

c90x_nic* nic_of(network_device* dev) { return static_cast<c90x_nic*>(dev->priv); }

// The end may equal 4 GiB exactly, as the last byte then still has a 32-bit address: 0xfffff000
// with length 0x1000 passes, with 0x1001 it fails.
bool below_4g(const void* p, size_t length) {
  return reinterpret_cast<uptr>(p) + length <= (u64{1} << 32);
}
// Drops the upper half of the address, so memory handed to the adapter has to pass below_4g first.
u32 bus32(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }

// The command number sits in bits 11 to 15 and the argument below it, so an argument must fit in
// 11 bits. The same port reads back as the status, which is where the busy bit is polled.
void c90x_command(const c90x_nic* nic, c90x_cmd command, u16 argument = 0) {
  nic->io.write16(c90x_reg::command, static_cast<u16>(static_cast<u16>(command) << 11 | argument));
  // The adapter takes most commands at once; a stuck one is considered
  // done all the same.
  for (u32 i = 0; i < c90x_command_polls; i++)
    if (!(nic->io.read16(c90x_reg::command) & c90x_status::command_busy)) return;
}

// Skips the command when the cached window already matches, which makes repeated calls cheap. The
// cache holds only while no other code switches windows.
void c90x_select_window(c90x_nic* nic, u8 window) {
  if (nic->window == window) return;
  c90x_command(nic, c90x_cmd::select_window, window);
  nic->window = window;
}

// Gives up silently after the poll limit; the caller then carries on with whatever the data
// register holds.
void c90x_eeprom_wait(const c90x_nic* nic) {
  for (u32 i = 0; i < c90x_eeprom_polls; i++) {
    if (!(nic->io.read16(c90x_reg::eeprom_command) & c90x_eeprom_busy)) return;
    efi_delay_us(1);
  }
}

// The address counts 16-bit words while len counts bytes: 4 bytes at address 10 read words 10 and
// 11. An odd last byte is left unwritten. The nic is recovered from the nvs member embedded in it.
int c90x_eeprom_read(nvstore* nvs, u32 address, void* data, size_t len) {
  c90x_nic* nic = owner_at<c90x_nic>(nvs, offsetof(c90x_nic, nvs));
  u8* out = static_cast<u8*>(data);
  for (; len >= 2; len -= 2, out += 2, address++) {
    c90x_select_window(nic, 0);
    c90x_eeprom_wait(nic);
    u16 read_command = nic->style == c90x_style::first_generation ? 0x80 : 0x230;
    nic->io.write16(c90x_reg::eeprom_command, static_cast<u16>(read_command + address));
    // The data register holds the word only once the read command has finished, hence this second
    // wait.
    c90x_eeprom_wait(nic);
    store_le16(out, nic->io.read16(c90x_reg::eeprom_data));
  }
  return 0;
}

int c90x_eeprom_write(nvstore*, u32, const void*, size_t) { return read_only; }

void c90x_reset(c90x_nic* nic) {
  c90x_command(nic, c90x_cmd::global_reset, c90x_arg::reset_all);
  // The reset returns the adapter to window 0 without telling us.
  nic->window = c90x_no_window;
  // With a stale cached 2 this select would be skipped and the mask writes would land in window 0.
  c90x_select_window(nic, 2);
  for (u32 i = 0; i < 3; i++) nic->io.write16(c90x_reg::station_mask + 2 * i, 0);
  c90x_command(nic, c90x_cmd::tx_enable);
  c90x_command(nic, c90x_cmd::rx_enable);
  c90x_command(nic, c90x_cmd::set_indication_enable, c90x_arg::events);
  c90x_command(nic, c90x_cmd::ack_interrupt, c90x_arg::ack_all);
}

// After close and remove: the two raw values the family's reference code
// writes to the command register once the reset is done, kept as they are.
void c90x_raw_after_reset(const c90x_nic* nic) {
  nic->io.write16(c90x_reg::command, 3);
  nic->io.write16(c90x_reg::command, 10);
}

// Also serves a half-finished open, since a null ring or buffer is skipped. Transmit chunks are
// left alone because they are borrowed. The adapter must no longer be using the rings.
void c90x_free_rings(network_device* dev) {
  c90x_nic* nic = nic_of(dev);
  for (u32 i = 0; i < c90x_ring_size; i++) {
    if (iochunk* chunk = nic->rx_buf[i]) {
      nic->rx_buf[i] = nullptr;
      iochunk_free(chunk);
    }
  }
  if (nic->dn_ring) heap_free_sized(nic->dn_ring, ring_bytes);
  if (nic->up_ring) heap_free_sized(nic->up_ring, ring_bytes);
  nic->dn_ring = nic->up_ring = nullptr;
}

u8* c90x_alloc_ring() {
  auto* ring = static_cast<u8*>(heap_alloc_aligned(ring_bytes, c90x_desc::size, 0));
  if (ring) memset(ring, 0, ring_bytes);
  return ring;
}

// Wraps the index, so callers may pass i + 1 for the next slot or slot + c90x_ring_size - 1 for
// the previous one.
u8* desc_at(u8* ring, u32 index) { return ring + (index % c90x_ring_size) * c90x_desc::size; }

void c90x_refill_rx(c90x_nic* nic) {
  for (u32 i = 0; i < c90x_ring_size; i++) {
    u8* desc = desc_at(nic->up_ring, i);
    // A slot is empty when its complete bit is set and it has no buffer. If allocation fails
    // below, the remaining slots keep that state and a later call tries them again.
    if (!(load_le32(desc + c90x_desc::status) & c90x_up_complete) || nic->rx_buf[i]) continue;
    iochunk* chunk = iochunk_alloc(c90x_rx_buffer_size);
    if (!chunk) return;
    if (!below_4g(chunk->data, c90x_rx_buffer_size)) {
      iochunk_free(chunk);
      return;
    }
    nic->rx_buf[i] = chunk;
    // The upload engine is stalled so that it cannot fetch a half-written descriptor. Clearing the
    // status marks the slot as ready to receive.
    c90x_command(nic, c90x_cmd::stall, c90x_arg::up_stall);
    store_le32(desc + c90x_desc::address, bus32(chunk->data));
    store_le32(desc + c90x_desc::length, c90x_up_fragment);
    store_le32(desc + c90x_desc::status, 0);
    c90x_command(nic, c90x_cmd::stall, c90x_arg::up_unstall);
  }
}

int c90x_open(network_device* dev) {
  c90x_nic* nic = nic_of(dev);
  if (nic->is_3c556) {
    c90x_select_window(nic, 2);
    nic->io.write16(c90x_reg::reset_options,
                    static_cast<u16>(nic->io.read16(c90x_reg::reset_options) | c90x_3c556_reset_option));
  }
  c90x_select_window(nic, 2);
  // Uses link_address, the address in use, rather than the hw_address that probing read from the
  // EEPROM.
  for (u32 i = 0; i < eth_address_length; i++) nic->io.write8(c90x_reg::station_address + i, dev->link_address[i]);
  for (u32 i = 0; i < 3; i++) nic->io.write16(c90x_reg::station_mask + 2 * i, 0);

  c90x_select_window(nic, 3);
  u16 media = nic->io.read16(c90x_reg::media_options);
  if (nic->style == c90x_style::first_generation) media &= 0x7f;
  u32 xcvr = c90x_choose_transceiver(media);
  u16 chosen = nic->eeprom[c90x_eeprom_xcvr_word];
  // On later adapters a high byte of 0x5a makes the EEPROM word override the media choice: 0x5a03
  // selects transceiver 3, while 0x0003 changes nothing. The coax start below must follow this, as
  // it depends on the final choice.
  if (nic->style == c90x_style::later && (chosen >> 8) == 0x5a) xcvr = chosen & 0xf;
  if (xcvr == 3) c90x_command(nic, c90x_cmd::start_coax);

  c90x_select_window(nic, 3);
  u32 config = nic->io.read32(c90x_reg::internal_config);
  // Replaces just the transceiver field and keeps the other configuration bits as read.
  nic->io.write32(c90x_reg::internal_config, (config & ~c90x_xcvr_mask) | xcvr << c90x_xcvr_shift);
  c90x_command(nic, c90x_cmd::tx_reset);
  if (nic->style == c90x_style::first_generation) nic->io.write8(c90x_reg::dn_poll_first_gen, 1);
  c90x_command(nic, c90x_cmd::set_rx_filter, c90x_arg::rx_filter);
  c90x_command(nic, c90x_cmd::set_interrupt_enable, c90x_arg::events);
  c90x_command(nic, c90x_cmd::set_indication_enable, c90x_arg::events);
  c90x_command(nic, c90x_cmd::ack_interrupt, c90x_arg::ack_all);

  nic->dn_ring = c90x_alloc_ring();
  nic->up_ring = c90x_alloc_ring();
  // Either ring may be missing or out of reach; the code tells the two apart. The adapter has not
  // been given a ring address yet, so the rings can be freed before the reset.
  if (!nic->dn_ring || !nic->up_ring || !below_4g(nic->dn_ring, ring_bytes) || !below_4g(nic->up_ring, ring_bytes)) {
    int rc = nic->dn_ring && nic->up_ring ? ring_unreachable : no_memory;
    c90x_free_rings(dev);
    c90x_reset(nic);
    return rc;
  }
  nic->tx_prod = nic->tx_count = nic->tx_cons = nic->rx_index = 0;
  // Links the slots into a circle, the last one pointing back to slot 0, and marks them complete
  // without a buffer, which is what c90x_refill_rx takes for empty.
  for (u32 i = 0; i < c90x_ring_size; i++) {
    u8* desc = desc_at(nic->up_ring, i);
    store_le32(desc + c90x_desc::next, bus32(desc_at(nic->up_ring, i + 1)));
    store_le32(desc + c90x_desc::status, c90x_up_complete);
  }
  // Running short of chunks does not fail the open; c90x_poll refills again later.
  c90x_refill_rx(nic);

  c90x_command(nic, c90x_cmd::stall, c90x_arg::up_stall);
  // The adapter learns the ring address only after the descriptors are linked and filled.
  nic->io.write32(c90x_reg::up_list_ptr, bus32(nic->up_ring));
  c90x_command(nic, c90x_cmd::stall, c90x_arg::up_unstall);
  c90x_select_window(nic, 3);
  nic->io.write32(c90x_reg::max_packet_size, c90x_max_packet);
  c90x_command(nic, c90x_cmd::tx_enable);
  c90x_command(nic, c90x_cmd::rx_enable);
  return 0;
}

void c90x_close(network_device* dev) {
  c90x_nic* nic = nic_of(dev);
  // The reset has to come before the rings are freed, or the adapter could still write into
  // released memory.
  c90x_reset(nic);
  c90x_raw_after_reset(nic);
  c90x_free_rings(dev);
  // The device completes the borrowed transmits (as canceled) after this.
  for (iochunk*& chunk : nic->tx_buf) chunk = nullptr;
  nic->tx_count = 0;
}

int c90x_transmit(network_device* dev, borrowed_chunk chunk) {
  c90x_nic* nic = nic_of(dev);
  // The count is needed because tx_prod equals tx_cons both when the ring is empty and when it is
  // full. On an error return nothing has been recorded, so the chunk stays with the caller.
  if (nic->tx_count >= c90x_ring_size) return ring_full;
  size_t length = iochunk_len(chunk.get());
  if (!below_4g(chunk->data, length)) return frame_unreachable;
  u32 slot = nic->tx_prod;
  u8* desc = desc_at(nic->dn_ring, slot);
  nic->tx_buf[slot] = chunk.get();
  // Ends the list here and erases the link left from the previous lap. The descriptor is filled
  // completely before the one ahead of it points to it.
  store_le32(desc + c90x_desc::next, 0);
  store_le32(desc + c90x_desc::status, nic->style == c90x_style::first_generation
                                           ? c90x_dn_header_first | static_cast<u32>(length)
                                           : c90x_dn_header_later);
  store_le32(desc + c90x_desc::address, bus32(chunk->data));
  store_le32(desc + c90x_desc::length, static_cast<u32>(length) | c90x_last_fragment);

  // Without the stall the engine could read the old zero link and go idle just after the pointer
  // check below, leaving this frame unsent.
  c90x_command(nic, c90x_cmd::stall, c90x_arg::dn_stall);
  store_le32(desc_at(nic->dn_ring, slot + c90x_ring_size - 1) + c90x_desc::next, bus32(desc));
  // An idle download engine starts at this descriptor; a busy one reaches
  // it through the link just made.
  if (nic->io.read32(c90x_reg::dn_list_ptr) == 0) nic->io.write32(c90x_reg::dn_list_ptr, bus32(desc));
  c90x_command(nic, c90x_cmd::stall, c90x_arg::dn_unstall);
  nic->tx_prod = (nic->tx_prod + 1) % c90x_ring_size;
  nic->tx_count++;
  return 0;
}

void c90x_poll(network_device* dev) {
  c90x_nic* nic = nic_of(dev);
  u16 events = nic->io.read16(c90x_reg::command) & c90x_status::events;
  if (!events) return;
  // Acknowledged before the rings are walked, so an event raised during the walk stays pending for
  // the next poll.
  c90x_command(nic, c90x_cmd::ack_interrupt, events);
  if (events & c90x_status::tx_complete) nic->io.write8(c90x_reg::tx_status, 0);
  // Without rings there is nothing to walk, but the events above have been acknowledged all the
  // same.
  if (!nic->dn_ring) return;

  // The download engine's pointer names the first descriptor not yet sent.
  while (nic->tx_count > 0 &&
         nic->io.read32(c90x_reg::dn_list_ptr) != bus32(desc_at(nic->dn_ring, nic->tx_cons))) {
    // With slots 3 to 5 pending and the pointer at 5, slots 3 and 4 finish here. An idle engine's
    // pointer is 0 and matches no slot, so the whole backlog finishes. The slot is released before
    // the send is reported, so a transmit made from that call finds room.
    iochunk* chunk = nic->tx_buf[nic->tx_cons];
    nic->tx_buf[nic->tx_cons] = nullptr;
    nic->tx_count--;
    nic->tx_cons = (nic->tx_cons + 1) % c90x_ring_size;
    if (chunk) ndev_finish_send(dev, borrowed_chunk(chunk), 0);
  }

  for (u32 n = 0; n < c90x_ring_size; n++) {
    u32 slot = nic->rx_index;
    u8* desc = desc_at(nic->up_ring, slot);
    u32 status = load_le32(desc + c90x_desc::status);
    // The buffer test matters because a slot that could not be refilled still has its complete bit
    // set from before.
    if (!(status & (c90x_up_complete | c90x_up_error)) || !nic->rx_buf[slot]) break;
    // Keeps the later reads of the received data from being done ahead of the status read.
    rmb();
    iochunk_handle chunk(nic->rx_buf[slot]);
    nic->rx_buf[slot] = nullptr;
    nic->rx_index = (slot + 1) % c90x_ring_size;
    size_t length = status & c90x_up_length_mask;
    if (status & c90x_up_error) {
      ndev_drop_received(dev, chunk.take(), upload_error);
    } else if (length > iochunk_tailroom(chunk.get())) {
      ndev_drop_received(dev, chunk.take(), upload_too_long);
    } else {
      iochunk_put(chunk.get(), length);
      ndev_queue_received(dev, chunk.take());
    }
  }
  c90x_refill_rx(nic);
}

void c90x_irq(network_device* dev, int enable) {
  c90x_nic* nic = nic_of(dev);
  if (enable) {
    c90x_command(nic, c90x_cmd::set_interrupt_enable, c90x_arg::events);
    c90x_command(nic, c90x_cmd::ack_interrupt, c90x_arg::ack_all);
  } else {
    // Turns off interrupts but leaves the indications on, so c90x_poll still sees events in the
    // status register.
    c90x_command(nic, c90x_cmd::set_interrupt_enable, 0);
  }
}

constexpr ndev_ops c90x_ops = {
    .open = c90x_open,
    .close = c90x_close,
    .transmit = c90x_transmit,
    .poll = c90x_poll,
    .irq = c90x_irq,
};

// Selects the EEPROM read command and size, the transmit header format and the media handling. Any
// other id counts as later.
bool first_generation(u16 device) { return device == 0x9000 || device == 0x9001 || device == 0x9050 || device == 0x9051; }

}  // namespace

// The first match wins, so the order is the preference: 0x30 has bits 4 and 5 set and gives 1, and
// 0x05 gives 5 because bit 2 is tested before bit 0. No known bit gives 8.
u32 c90x_choose_transceiver(u16 media) {
  if (media & ((1u << 1) | (1u << 3))) return 8;
  if (media & (1u << 6)) return 6;
  if (media & (1u << 5)) return 1;
  if (media & (1u << 4)) return 3;
  if (media & (1u << 2)) return 5;
  if (media & (1u << 0)) return 6;
  return 8;
}

int c90x_probe(pci_function* func) {
  if (func->ioaddr == 0) return no_io_bar;
  network_device* dev = pci_netdev_create(func, &c90x_ops, sizeof(c90x_nic));
  if (!dev) return no_memory;
  c90x_nic* nic = nic_of(dev);
  // The null ring pointers this leaves are what c90x_poll and c90x_free_rings test for before an
  // open.
  memset(nic, 0, sizeof(*nic));
  pci_enable_function(func);

  nic->is_3c556 = func->device == 0x6055;
  nic->style = first_generation(func->device) ? c90x_style::first_generation : c90x_style::later;
  nic->window = c90x_no_window;
  nic->io = port_region(static_cast<u16>(func->ioaddr));
  u32 words = nic->style == c90x_style::first_generation ? c90x_eeprom_words_first : c90x_eeprom_words_later;
  nic->nvs = {.word_shift = 1, .size = words, .block_size = 1, .read = c90x_eeprom_read, .write = c90x_eeprom_write};

  c90x_reset(nic);
  int rc = nvstore_read(&nic->nvs, 0, nic->eeprom, words * 2);
  if (rc == 0) {
    for (u32 i = 0; i < 3; i++) {
      u16 word = nic->eeprom[c90x_eeprom_mac_word + i];
      // The high byte of a word comes first in the address: 0x1234 becomes 0x12, 0x34.
      dev->hw_address[2 * i] = static_cast<u8>(word >> 8);
      dev->hw_address[2 * i + 1] = static_cast<u8>(word);
    }
    // Attached last, once the operations and the hardware address are in place; a failed read or
    // attach shares the release below.
    rc = ndev_attach(dev);
  }
  if (rc != 0) {
    pci_netdev_release(func, dev);
    return rc;
  }
  // The link status is set without asking the adapter for its link state.
  ndev_set_link_status(dev, 0);
  return 0;
}

void c90x_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  c90x_nic* nic = nic_of(dev);
  // Quiets the adapter before the device is detached and its private data released.
  c90x_reset(nic);
  c90x_raw_after_reset(nic);
  ndev_detach(dev);
  pci_netdev_release(func, dev);
}

// A new first-generation id must also be added to first_generation, or it is driven as a later
// one. The array size has to grow with the list.
constinit const pci_id_entry c90x_ids[22] = {
    {"3c556", 0x10b7, 0x6055, 0},          {"3c905-tpo", 0x10b7, 0x9000, 0},
    {"3c905-t4", 0x10b7, 0x9001, 0},       {"3c905-tpo100", 0x10b7, 0x9050, 0},
    {"3c905-combo", 0x10b7, 0x9051, 0},    {"3c905b-tpo", 0x10b7, 0x9004, 0},
    {"3c905b-combo", 0x10b7, 0x9005, 0},   {"3c905b-tpb2", 0x10b7, 0x9006, 0},
    {"3c905b-fl", 0x10b7, 0x900a, 0},      {"3c905b-tpo100", 0x10b7, 0x9055, 0},
    {"3c905b-t4", 0x10b7, 0x9056, 0},      {"3c905b-9058", 0x10b7, 0x9058, 0},
    {"3c905b-fx", 0x10b7, 0x905a, 0},      {"3c905c-tpo", 0x10b7, 0x9200, 0},
    {"3c920b-emb-ati", 0x10b7, 0x9202, 0}, {"3c920b-emb-wnm", 0x10b7, 0x9210, 0},
    {"3c980", 0x10b7, 0x9800, 0},          {"3c9805", 0x10b7, 0x9805, 0},
    {"3csoho100-tx", 0x10b7, 0x7646, 0},   {"3c450", 0x10b7, 0x4500, 0},
    {"3c982a", 0x10b7, 0x1201, 0},         {"3c982b", 0x10b7, 0x1202, 0},
};

}  // namespace vesk
