// Intel gigabit adapters, and the descriptor rings shared with the
// 10-gigabit drivers.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/intel.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 ctrl = 0x0000;
constexpr u32 status = 0x0008;
constexpr u32 eerd = 0x0014;
constexpr u32 icr = 0x00c0;
constexpr u32 ims = 0x00d0;
constexpr u32 imc = 0x00d8;
constexpr u32 rctl = 0x0100;
constexpr u32 tctl = 0x0400;
constexpr u32 pba = 0x1000;
constexpr u32 pbs = 0x1008;
constexpr u32 rx_ring = 0x2800;
constexpr u32 tx_ring = 0x3800;
constexpr u32 ral0 = 0x5400;
constexpr u32 rah0 = 0x5404;
}  // namespace reg

namespace ctrl {
constexpr u32 reset = 1u << 26;
constexpr u32 phy_reset = 1u << 31;
constexpr u32 auto_speed_link_up = 0x60;
// Link reset, forced speed and forced duplex.
constexpr u32 forced = (1u << 3) | (1u << 11) | (1u << 12);
}  // namespace ctrl
constexpr u32 status_link_up = 1u << 1;
constexpr u32 eerd_start = 1u << 0;
constexpr u32 eerd_done_short = 1u << 1;
constexpr u32 eerd_done_long = 1u << 4;
constexpr u32 eeprom_polls = 100;
constexpr u32 rah_valid = 1u << 31;

namespace cause {
constexpr u32 tx_done = 1u << 0;
constexpr u32 link = 1u << 2;
constexpr u32 rx_timer = 1u << 7;
constexpr u32 rx_overrun = 1u << 10;
// Bits 1 and 4 are ignored. The adapters also raise bit 6 when a frame
// arrived with no free receive buffer (under a burst the polled ring runs
// dry; the sender's protocol repeats what was missed), and the 82574 bit
// 17 for a received TCP acknowledgement: both only say the receive ring
// wants draining. The 82574 reports each cause by queue (bits 20-23), an
// "other causes" summary (bit 24) and that it asserted its interrupt (bit
// 31) next to the causes above: none of them is a fault. Anything outside
// this set is unexpected.
constexpr u32 rx_ran_dry = 1u << 6;
constexpr u32 rx_ack_frame = 1u << 17;
constexpr u32 rx_drain = rx_timer | rx_overrun | rx_ran_dry | rx_ack_frame;
constexpr u32 queue_and_summary = (0xfu << 20) | (1u << 24) | (1u << 31);
constexpr u32 known = 0x497 | rx_ran_dry | rx_ack_frame | queue_and_summary;
constexpr u32 irq_mask = tx_done | link | rx_timer;
}  // namespace cause

// Transmit control: enable, pad short frames, collision threshold 0x0f,
// collision distance 0x40.
constexpr u32 tctl_keep = 0xffc0000f;
constexpr u32 tctl_on = 0x000400fa;
// Receive control: enable, all unicast, all multicast, broadcast, strip
// the frame check sequence, 2048-byte buffers.
constexpr u32 rctl_keep = 0xfdfcffff;
constexpr u32 rctl_on = 0x0400801a;

constexpr int err_nomem = error_code(errnum::enomem, errfile_intel);
constexpr int err_nodev = error_code(errnum::enodev, errfile_intel);
constexpr int err_noaddr = error_code(errnum::enoent, errfile_intel);
constexpr int err_ring_full = error_code(errnum::enobufs, errfile_intel);
constexpr int err_eeprom_timeout = error_code(errnum::etimedout, errfile_intel);
constexpr int err_unexpected_cause = error_code(errnum::enotsup, errfile_intel);
constexpr int err_rx_damaged = error_code(errnum::eio, errfile_intel);
// The adapter wrote back a length beyond the buffer it was given.
constexpr int err_rx_length = error_code(errnum::eio, errfile_intel, 1);

// Descriptor fields (little-endian).
namespace desc {
constexpr u32 address = 0x00;
constexpr u32 length = 0x08;
constexpr u32 cso = 0x0a;
constexpr u32 command = 0x0b;
constexpr u32 status = 0x0c;
constexpr u32 rx_errors = 0x0d;
constexpr u32 adv_payload = 0x0c;
}  // namespace desc
constexpr u8 tx_command = 0x0b;      // end of packet, append FCS, report status
constexpr u8 tx_command_adv = 0x2b;  // the same, extended descriptor
constexpr u8 tx_type_adv = 0x30;
constexpr u8 status_done = 1u << 0;
constexpr u8 rx_error_damaged = 1u << 0;

u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }

u32 ring_slots(const inic_ring* ring) { return ring->length / 16; }

u8* slot_descriptor(const inic_ring* ring, u32 count) {
  return ring->descriptors + (count % ring_slots(ring)) * 16;
}

void write_ring_tail(const inic_device* nic, const inic_ring* ring) {
  wmb();
  nic->regs.write32(ring->reg_block + inic_ring_reg::tail, ring->producer % ring_slots(ring));
}

}  // namespace

// ---- Descriptors ----

void inic_describe_tx(u8* d, u64 address, size_t length) {
  store_le64(d + desc::address, address);
  store_le16(d + desc::length, static_cast<u16>(length));
  d[desc::cso] = 0;
  d[desc::command] = tx_command;
  store_le32(d + desc::status, 0);
}

void inic_describe_tx_adv(u8* d, u64 address, size_t length) {
  store_le64(d + desc::address, address);
  store_le16(d + desc::length, static_cast<u16>(length));
  d[desc::cso] = tx_type_adv;
  d[desc::command] = tx_command_adv;
  store_le32(d + desc::adv_payload, static_cast<u32>(length) << 14);
}

void inic_describe_rx(u8* d, u64 address, size_t) {
  store_le64(d + desc::address, address);
  store_le16(d + desc::length, 0);
  store_le32(d + desc::status, 0);
}

// ---- Rings ----

int inic_ring_create(inic_device* nic, inic_ring* ring) {
  auto* descriptors = static_cast<u8*>(heap_alloc_aligned(ring->length, ring->length, 0));
  if (!descriptors) return err_nomem;
  memset(descriptors, 0, ring->length);
  ring->descriptors = descriptors;
  u64 address = bus_address(descriptors);
  const mmio_region& regs = nic->regs;
  regs.write32(ring->reg_block + inic_ring_reg::base_low, static_cast<u32>(address));
  regs.write32(ring->reg_block + inic_ring_reg::base_high, static_cast<u32>(address >> 32));
  regs.write32(ring->reg_block + inic_ring_reg::length, ring->length);
  regs.write32(ring->reg_block + inic_ring_reg::head, 0);
  regs.write32(ring->reg_block + inic_ring_reg::tail, 0);
  u32 control = regs.read32(ring->reg_block + inic_ring_reg::queue_control);
  regs.write32(ring->reg_block + inic_ring_reg::queue_control, control | inic_queue_enable);
  return 0;
}

void inic_ring_destroy(inic_device* nic, inic_ring* ring) {
  const mmio_region& regs = nic->regs;
  regs.write32(ring->reg_block + inic_ring_reg::length, 0);
  regs.write32(ring->reg_block + inic_ring_reg::base_low, 0);
  regs.write32(ring->reg_block + inic_ring_reg::base_high, 0);
  if (ring->descriptors) heap_free_sized(ring->descriptors, ring->length);
  ring->descriptors = nullptr;
  ring->producer = 0;
  ring->consumer = 0;
}

void inic_rx_refill(inic_device* nic) {
  inic_ring* ring = &nic->rx;
  bool posted = false;
  while (ring->producer - ring->consumer < inic_rx_fill) {
    iochunk* buffer = iochunk_alloc_rx(inic_rx_buffer_size);
    if (!buffer) break;
    u32 slot = ring->producer % ring_slots(ring);
    ring->describe(slot_descriptor(ring, ring->producer), bus_address(buffer->data), 0);
    ring->producer++;
    nic->rx_buffers[slot] = buffer;
    posted = true;
  }
  if (posted) write_ring_tail(nic, ring);
}

void inic_rx_empty(inic_device* nic) {
  for (iochunk*& buffer : nic->rx_buffers) {
    iochunk_free(buffer);
    buffer = nullptr;
  }
}

int inic_transmit(network_device* dev, borrowed_chunk chunk) {
  inic_device* nic = inic_of(dev);
  inic_ring* ring = &nic->tx;
  if (ring->producer - ring->consumer >= inic_tx_fill) return err_ring_full;
  u8* d = slot_descriptor(ring, ring->producer);
  ring->producer++;
  ring->describe(d, bus_address(chunk->data), iochunk_len(chunk.get()));
  write_ring_tail(nic, ring);
  return 0;
}

void inic_poll_tx(network_device* dev) {
  inic_ring* ring = &inic_of(dev)->tx;
  while (ring->consumer != ring->producer) {
    const u8* d = slot_descriptor(ring, ring->consumer);
    if (!(d[desc::status] & status_done)) break;
    ndev_finish_next_send(dev, 0);
    ring->consumer++;
  }
}

void inic_poll_rx(network_device* dev) {
  inic_device* nic = inic_of(dev);
  inic_ring* ring = &nic->rx;
  while (ring->consumer != ring->producer) {
    const u8* d = slot_descriptor(ring, ring->consumer);
    if (!(d[desc::status] & status_done)) break;
    rmb();
    u32 slot = ring->consumer % ring_slots(ring);
    iochunk_handle buffer(nic->rx_buffers[slot]);
    nic->rx_buffers[slot] = nullptr;
    ring->consumer++;
    if (!buffer) continue;
    size_t length = load_le16(d + desc::length);
    if (length > iochunk_tailroom(buffer.get())) {
      ndev_drop_received(dev, buffer.take(), err_rx_length);
      continue;
    }
    iochunk_put(buffer.get(), length);
    if (d[desc::rx_errors] & rx_error_damaged)
      ndev_drop_received(dev, buffer.take(), err_rx_damaged);
    else
      ndev_queue_received(dev, buffer.take());
  }
}

// ---- The gigabit adapter ----

void inic_reset(inic_device* nic) {
  const mmio_region& regs = nic->regs;
  if (nic->flags & inic_flag_packet_buffer) {
    regs.write32(reg::pba, 8);
    regs.write32(reg::pbs, 0x10);
  }
  u32 c = regs.read32(reg::ctrl);
  regs.write32(reg::ctrl, c | ctrl::reset);
  delay_ms(20);
  u32 base = (c & ~ctrl::forced) | ctrl::auto_speed_link_up;
  regs.write32(reg::ctrl, base);
  delay_ms(20);
  if (!(regs.read32(reg::status) & status_link_up)) {
    regs.write32(reg::ctrl, base | ctrl::reset | ctrl::phy_reset);
    delay_ms(20);
    regs.write32(reg::ctrl, base);
    delay_ms(20);
  }
}

void inic_check_link(network_device* dev) {
  if (inic_of(dev)->regs.read32(reg::status) & status_link_up)
    ndev_set_link_status(dev, 0);
  else
    ndev_report_link_down(dev);
}

int inic_eeprom_read_word(inic_device* nic, u32 word, u16* value) {
  const mmio_region& regs = nic->regs;
  regs.write32(reg::eerd, (word << nic->eeprom_shift) | eerd_start);
  for (u32 i = 0; i < eeprom_polls; i++) {
    u32 v = regs.read32(reg::eerd);
    if (v & nic->eeprom_done) {
      *value = static_cast<u16>(v >> 16);
      return 0;
    }
    delay_ms(1);
  }
  return err_eeprom_timeout;
}

namespace {

bool usable_address(const u8* a) {
  if (a[0] & 1) return false;
  for (u32 i = 0; i < 6; i++)
    if (a[i]) return true;
  return false;
}

// Finds how this adapter's EEPROM read register signals completion: a
// start with word 0 answers with one done bit or the other.
[[nodiscard]] int eeprom_detect(inic_device* nic) {
  nic->regs.write32(reg::eerd, eerd_start);
  for (u32 i = 0; i < eeprom_polls; i++) {
    u32 v = nic->regs.read32(reg::eerd);
    if (v & eerd_done_short) {
      nic->eeprom_done = eerd_done_short;
      nic->eeprom_shift = 2;
      return 0;
    }
    if (v & eerd_done_long) {
      nic->eeprom_done = eerd_done_long;
      nic->eeprom_shift = 8;
      return 0;
    }
    delay_ms(1);
  }
  return err_noaddr;
}

// The address words 0-2 of the EEPROM, low byte first. Word reads go
// straight to the read register (one word per read, as a word-sized
// non-volatile store would ask for them).
[[nodiscard]] int eeprom_address(inic_device* nic, u8* address) {
  if (eeprom_detect(nic) != 0) return err_noaddr;
  for (u32 word = 0; word < 3; word++) {
    u16 value;
    if (inic_eeprom_read_word(nic, word, &value) != 0) return err_noaddr;
    address[2 * word] = static_cast<u8>(value);
    address[2 * word + 1] = static_cast<u8>(value >> 8);
  }
  address[5] ^= static_cast<u8>(nic->port);
  return 0;
}

int inic_open(network_device* dev) {
  inic_device* nic = inic_of(dev);
  const mmio_region& regs = nic->regs;
  if (int rc = inic_ring_create(nic, &nic->tx); rc != 0) return rc;
  if (int rc = inic_ring_create(nic, &nic->rx); rc != 0) {
    inic_ring_destroy(nic, &nic->tx);
    return rc;
  }
  const u8* a = dev->link_address;
  regs.write32(reg::ral0, load_le32(a));
  regs.write32(reg::rah0, load_le16(a + 4) | rah_valid);
  regs.write32(reg::tctl, (regs.read32(reg::tctl) & tctl_keep) | tctl_on);
  regs.write32(reg::rctl, (regs.read32(reg::rctl) & rctl_keep) | rctl_on);
  inic_rx_refill(nic);
  inic_check_link(dev);
  nic->forced_causes = (nic->flags & inic_flag_poll_rx_always) ? cause::rx_timer : 0;
  return 0;
}

void inic_close(network_device* dev) {
  inic_device* nic = inic_of(dev);
  nic->regs.write32(reg::rctl, 0);
  nic->regs.write32(reg::tctl, 0);
  inic_ring_destroy(nic, &nic->rx);
  inic_rx_empty(nic);
  inic_ring_destroy(nic, &nic->tx);
  inic_reset(nic);
}

void inic_poll(network_device* dev) {
  inic_device* nic = inic_of(dev);
  u32 causes = nic->regs.read32(reg::icr) | nic->forced_causes;
  if (!causes) return;
  if (causes & cause::tx_done) inic_poll_tx(dev);
  if (causes & cause::rx_drain) inic_poll_rx(dev);
  if (causes & cause::rx_overrun) ndev_drop_received(dev, nullptr, err_ring_full);
  if (causes & cause::link) inic_check_link(dev);
  if (causes & ~cause::known) ndev_account_send(dev, nullptr, err_unexpected_cause);
  inic_rx_refill(nic);
}

void inic_irq(network_device* dev, int enable) {
  inic_of(dev)->regs.write32(enable ? reg::ims : reg::imc, cause::irq_mask);
}

constexpr ndev_ops inic_ops = {
    .open = inic_open,
    .close = inic_close,
    .transmit = inic_transmit,
    .poll = inic_poll,
    .irq = inic_irq,
};

}  // namespace

network_device* inic_probe_device(pci_function* func, const ndev_ops* ops, u32 tx_block, u32 rx_block) {
  network_device* dev = pci_netdev_create(func, ops, sizeof(inic_device));
  if (!dev) return nullptr;
  inic_device* nic = inic_of(dev);
  *nic = inic_device{};
  nic->tx = {.reg_block = tx_block, .length = inic_ring_bytes, .describe = inic_describe_tx};
  nic->rx = {.reg_block = rx_block, .length = inic_rx_ring_bytes, .describe = inic_describe_rx};
  return dev;
}

int inic_probe(pci_function* func) {
  network_device* dev = inic_probe_device(func, &inic_ops, reg::tx_ring, reg::rx_ring);
  if (!dev) return err_nomem;
  inic_device* nic = inic_of(dev);
  nic->port = pci_location_function(func->location);
  nic->flags = static_cast<u32>(func->id->driver_data);

  pci_enable_function(func);
  if (!func->membase) {
    pci_netdev_release(func, dev);
    return err_nodev;
  }
  nic->regs = mmio_map(func->membase);
  inic_reset(nic);

  u8 address[6];
  store_le32(address, nic->regs.read32(reg::ral0));
  store_le16(address + 4, static_cast<u16>(nic->regs.read32(reg::rah0)));
  if (!usable_address(address)) {
    if (int rc = eeprom_address(nic, address); rc != 0) {
      inic_reset(nic);
      pci_netdev_release(func, dev);
      return rc;
    }
  }
  memcpy(dev->hw_address, address, sizeof(address));

  if (int rc = ndev_attach(dev); rc != 0) {
    inic_reset(nic);
    pci_netdev_release(func, dev);
    return rc;
  }
  inic_check_link(dev);
  return 0;
}

void inic_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  ndev_detach(dev);
  inic_reset(inic_of(dev));
  pci_netdev_release(func, dev);
}


// The gigabit adapters. Driver data: 1 programs the packet buffer at reset,
// 2 examines the receive ring on every poll.
const pci_id_entry inic_ids[inic_id_count] = {
    {"dh8900cc", 0x8086, 0x0438, 0},
    {"dh8900cc-f", 0x8086, 0x043a, 0},
    {"dh8900cc-b", 0x8086, 0x043c, 0},
    {"dh8900cc-s", 0x8086, 0x0440, 0},
    {"82542-f", 0x8086, 0x1000, 0},
    {"82543gc-f", 0x8086, 0x1001, 0},
    {"82543gc", 0x8086, 0x1004, 0},
    {"82544ei", 0x8086, 0x1008, 0},
    {"82544ei-f", 0x8086, 0x1009, 0},
    {"82544gc", 0x8086, 0x100c, 0},
    {"82544gc-l", 0x8086, 0x100d, 0},
    {"82540em", 0x8086, 0x100e, 0},
    {"82545em", 0x8086, 0x100f, 2},
    {"82546eb", 0x8086, 0x1010, 0},
    {"82545em-f", 0x8086, 0x1011, 0},
    {"82546eb-f", 0x8086, 0x1012, 0},
    {"82541ei", 0x8086, 0x1013, 0},
    {"82541er", 0x8086, 0x1014, 0},
    {"82540em-l", 0x8086, 0x1015, 0},
    {"82540ep-m", 0x8086, 0x1016, 0},
    {"82540ep", 0x8086, 0x1017, 0},
    {"82541ei", 0x8086, 0x1018, 0},
    {"82547ei", 0x8086, 0x1019, 0},
    {"82547ei-m", 0x8086, 0x101a, 0},
    {"82546eb", 0x8086, 0x101d, 0},
    {"82540ep-m", 0x8086, 0x101e, 0},
    {"82545gm", 0x8086, 0x1026, 0},
    {"82545gm-1", 0x8086, 0x1027, 0},
    {"82545gm-2", 0x8086, 0x1028, 0},
    {"82566mm", 0x8086, 0x1049, 1},
    {"82566dm", 0x8086, 0x104a, 1},
    {"82566dc", 0x8086, 0x104b, 1},
    {"82562v", 0x8086, 0x104c, 1},
    {"82566mc", 0x8086, 0x104d, 1},
    {"82571eb", 0x8086, 0x105e, 0},
    {"82571eb-1", 0x8086, 0x105f, 0},
    {"82571eb-2", 0x8086, 0x1060, 0},
    {"82547gi", 0x8086, 0x1075, 0},
    {"82541gi", 0x8086, 0x1076, 0},
    {"82541gi-1", 0x8086, 0x1077, 0},
    {"82541er", 0x8086, 0x1078, 0},
    {"82546gb", 0x8086, 0x1079, 0},
    {"82546gb-1", 0x8086, 0x107a, 0},
    {"82546gb-2", 0x8086, 0x107b, 0},
    {"82541pi", 0x8086, 0x107c, 0},
    {"82572ei", 0x8086, 0x107d, 0},
    {"82572ei-f", 0x8086, 0x107e, 0},
    {"82572ei", 0x8086, 0x107f, 0},
    {"82546gb-3", 0x8086, 0x108a, 0},
    {"82573v", 0x8086, 0x108b, 0},
    {"82573e", 0x8086, 0x108c, 0},
    {"80003es2lan", 0x8086, 0x1096, 0},
    {"80003es2lan-s", 0x8086, 0x1098, 0},
    {"82546gb-4", 0x8086, 0x1099, 0},
    {"82573l", 0x8086, 0x109a, 0},
    {"82571eb", 0x8086, 0x10a4, 0},
    {"82571eb", 0x8086, 0x10a5, 0},
    {"82575eb", 0x8086, 0x10a7, 0},
    {"82575eb", 0x8086, 0x10a9, 0},
    {"82546gb", 0x8086, 0x10b5, 0},
    {"82572ei", 0x8086, 0x10b9, 0},
    {"80003es2lan", 0x8086, 0x10ba, 0},
    {"80003es2lan", 0x8086, 0x10bb, 0},
    {"82571eb", 0x8086, 0x10bc, 0},
    {"82566dm-2", 0x8086, 0x10bd, 0},
    {"82567lf", 0x8086, 0x10bf, 0},
    {"82562v-2", 0x8086, 0x10c0, 0},
    {"82562g-2", 0x8086, 0x10c2, 0},
    {"82562gt-2", 0x8086, 0x10c3, 0},
    {"82562gt", 0x8086, 0x10c4, 1},
    {"82562g", 0x8086, 0x10c5, 1},
    {"82576", 0x8086, 0x10c9, 0},
    {"82567v", 0x8086, 0x10cb, 0},
    {"82567lm-2", 0x8086, 0x10cc, 0},
    {"82567lf-2", 0x8086, 0x10cd, 0},
    {"82567v-2", 0x8086, 0x10ce, 0},
    {"82574l", 0x8086, 0x10d3, 0},
    {"82571pt", 0x8086, 0x10d5, 0},
    {"82575gb", 0x8086, 0x10d6, 0},
    {"82571eb-d", 0x8086, 0x10d9, 0},
    {"82571eb-q", 0x8086, 0x10da, 0},
    {"82567lm-3", 0x8086, 0x10de, 0},
    {"82567lf-3", 0x8086, 0x10df, 0},
    {"82567lm-4", 0x8086, 0x10e5, 0},
    {"82576", 0x8086, 0x10e6, 0},
    {"82576-2", 0x8086, 0x10e7, 0},
    {"82576-3", 0x8086, 0x10e8, 0},
    {"82577lm", 0x8086, 0x10ea, 0},
    {"82577lc", 0x8086, 0x10eb, 0},
    {"82578dm", 0x8086, 0x10ef, 0},
    {"82578dc", 0x8086, 0x10f0, 0},
    {"82567lm", 0x8086, 0x10f5, 0},
    {"82574l", 0x8086, 0x10f6, 0},
    {"82567v-3", 0x8086, 0x1501, 1},
    {"82579lm", 0x8086, 0x1502, 0},
    {"82579v", 0x8086, 0x1503, 0},
    {"82576ns", 0x8086, 0x150a, 0},
    {"82583v", 0x8086, 0x150c, 0},
    {"82576-4", 0x8086, 0x150d, 0},
    {"82580", 0x8086, 0x150e, 0},
    {"82580-f", 0x8086, 0x150f, 0},
    {"82580-b", 0x8086, 0x1510, 0},
    {"82580-s", 0x8086, 0x1511, 0},
    {"82580-2", 0x8086, 0x1516, 0},
    {"82576ns", 0x8086, 0x1518, 0},
    {"i350", 0x8086, 0x1521, 0},
    {"i350-f", 0x8086, 0x1522, 0},
    {"i350-b", 0x8086, 0x1523, 0},
    {"i350-2", 0x8086, 0x1524, 0},
    {"82567v-4", 0x8086, 0x1525, 0},
    {"82576-5", 0x8086, 0x1526, 0},
    {"82580-f2", 0x8086, 0x1527, 0},
    {"i210", 0x8086, 0x1533, 0},
    {"i217lm", 0x8086, 0x153a, 0},
    {"i217v", 0x8086, 0x153b, 0},
    {"i218v", 0x8086, 0x1559, 0},
    {"i218lm", 0x8086, 0x155a, 0},
    {"i218lm-2", 0x8086, 0x15a0, 0},
    {"i218v-2", 0x8086, 0x15a1, 0},
    {"i218lm-3", 0x8086, 0x15a2, 0},
    {"i218v-3", 0x8086, 0x15a3, 0},
    {"82566dc-2", 0x8086, 0x294c, 0},
    {"cemedia", 0x8086, 0x2e6e, 0},
};

}  // namespace vesk
