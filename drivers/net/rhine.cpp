// VIA Rhine 10/100 adapters.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/rhine.h"

namespace vesk {
namespace {

// Memory BAR.
namespace reg {
constexpr u32 address = 0x00;
constexpr u32 rx_config = 0x06;
constexpr u32 command0 = 0x08;
constexpr u32 command1 = 0x09;
constexpr u32 irq_status0 = 0x0c;
constexpr u32 irq_status1 = 0x0d;
constexpr u32 irq_mask0 = 0x0e;
constexpr u32 irq_mask1 = 0x0f;
constexpr u32 rx_ring = 0x18;
constexpr u32 tx_ring = 0x1c;
constexpr u32 mii_status = 0x6d;
constexpr u32 mii_control = 0x70;
constexpr u32 mii_register = 0x71;
constexpr u32 mii_data = 0x72;
}  // namespace reg
// I/O BAR.
namespace ioreg {
constexpr u32 command1 = 0x09;
constexpr u32 eeprom = 0x74;
constexpr u32 config_a = 0x78;
constexpr u32 config_d = 0x7b;
}  // namespace ioreg

constexpr u8 command0_start = 0x1a;  // start, receive and transmit on
constexpr u8 command0_stop = 0x04;
constexpr u8 command1_reset = 0x80;
constexpr u8 command1_open = 0x04;
constexpr u8 command1_tx_demand = 0x20;
constexpr u8 eeprom_reload = 0x20;
constexpr u8 mii_write_bit = 0x20;
constexpr u8 mii_read_bit = 0x40;
constexpr u8 mii_autopoll = 0x80;
constexpr u8 mii_register_idle = 0x20;  // bit of mii_register while auto-polling
constexpr u8 link_fail = 0x02;
constexpr u8 link_unknown = 0x08;
constexpr u32 polls = 10000;

// Interrupt status: byte 0.
constexpr u8 cause0_tx_errors = 0xf0;
constexpr u8 cause0_tx_done = 0x0a;
constexpr u8 cause0_rx = 0x05;
// Byte 1.
constexpr u8 cause1_tx_errors = 0xae;
constexpr u8 cause1_no_buffers = 0x10;
constexpr u8 cause1_link = 0x40;

namespace desc {
constexpr u32 status = 0x00;
constexpr u32 control = 0x04;
constexpr u32 buffer = 0x08;
constexpr u32 next = 0x0c;
}  // namespace desc
// Bit 31 of the status word hands a slot over: while it is set the adapter owns the descriptor and
// its buffer, and both ring walks stop at the first slot that still has it.
constexpr u32 owned = 1u << 31;
constexpr u32 good_or_error = 1u << 15;  // receive: good; transmit: error
constexpr u32 rx_control = 0x008085ff;
constexpr u32 tx_control = 0x00e08000;

constexpr u32 tx_slots = 8;
constexpr u32 rx_slots = 4;
constexpr size_t rx_buffer_size = 1536;
constexpr size_t min_frame = 60;
constexpr u32 fcs_length = 4;

constexpr int err_nomem = error_code(errnum::enomem, errfile_rhine);
constexpr int err_nodev = error_code(errnum::enodev, errfile_rhine);
constexpr int err_timeout = error_code(errnum::etimedout, errfile_rhine);
constexpr int err_high = error_code(errnum::enotsup, errfile_rhine);
constexpr int err_ring_full = error_code(errnum::enobufs, errfile_rhine);
constexpr int err_io = error_code(errnum::eio, errfile_rhine);
// The adapter wrote back a length that does not fit the buffer.
constexpr int err_rx_length = error_code(errnum::eio, errfile_rhine, 1);
// The PHY's link state is unknown.
constexpr int err_link_unknown = error_code(errnum::eio, errfile_rhine, 2);

// Producer and consumer count up without being reduced; slot() takes them modulo count. Their
// unsigned difference is the number of slots in use, even across the wrap at 2^32, since 8 and 4
// both divide it. Count and address_reg are set in probe and survive ring_destroy, so the device
// can be opened again.
struct rhine_ring {
  u8* descriptors;
  u32 producer;
  u32 consumer;
  u32 count;
  u32 address_reg;
};

struct rhine_nic {
  port_region io;
  mmio_region regs;
  u8 command1;
  mii_port mii;
  rhine_ring tx;
  rhine_ring rx;
  // Entry n belongs to the descriptor in slot n; null means the slot holds no buffer. The chunk is
  // owned here from rx_refill until poll_rx or rx_empty takes it.
  iochunk* rx_buffers[rx_slots];
};

rhine_nic* nic_of(network_device* dev) { return static_cast<rhine_nic*>(dev->priv); }
rhine_nic* nic_of(mii_port* mii) { return owner_at<rhine_nic>(mii, offsetof(rhine_nic, mii)); }

// A pointer's value is used directly as the bus address, which holds only while memory is identity
// mapped.
u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }
// The end may touch the 4 GiB mark but not pass it: 16 bytes at 0xfffffff0 are accepted, 17 are
// not. The descriptor fields are 32 bits wide, so a higher address would be cut short.
bool below_4g(const void* p, size_t length) { return bus_address(p) + length <= (u64{1} << 32); }
u8* slot(const rhine_ring* ring, u32 n) { return ring->descriptors + (n % ring->count) * 16; }
size_t ring_bytes(const rhine_ring* ring) { return ring->count * 16; }

// Reads up to 10000 times with a microsecond between reads, so a stuck bit costs at least 10 ms.
// It is a template because reset uses the I/O BAR and the MII waits use the memory BAR.
template <typename Region>
[[nodiscard]] bool wait_byte_clear(const Region& r, u32 offset, u8 bits) {
  for (u32 i = 0; i < polls; i++) {
    if (!(r.read8(offset) & bits)) return true;
    efi_delay_us(1);
  }
  return false;
}

[[nodiscard]] int reset(rhine_nic* nic) {
  nic->io.write8(ioreg::command1, command1_reset);
  return wait_byte_clear(nic->io, ioreg::command1, command1_reset) ? 0 : err_timeout;
}

// The result shares one int with the error: 0 to 0xffff is register content, anything else
// err_timeout. The control register is written back with the request bit added, which keeps its
// other bits, and the data is read only after the adapter has cleared that bit.
[[nodiscard]] int rhine_mii_read(rhine_nic* nic, u32 r) {
  const mmio_region& regs = nic->regs;
  regs.write8(reg::mii_register, static_cast<u8>(r));
  regs.write8(reg::mii_control, regs.read8(reg::mii_control) | mii_read_bit);
  if (!wait_byte_clear(regs, reg::mii_control, mii_read_bit)) return err_timeout;
  return regs.read16(reg::mii_data);
}

[[nodiscard]] int rhine_mii_write(rhine_nic* nic, u32 r, u32 value) {
  const mmio_region& regs = nic->regs;
  regs.write8(reg::mii_register, static_cast<u8>(r));
  regs.write16(reg::mii_data, static_cast<u16>(value));
  regs.write8(reg::mii_control, regs.read8(reg::mii_control) | mii_write_bit);
  return wait_byte_clear(regs, reg::mii_control, mii_write_bit) ? 0 : err_timeout;
}

int rhine_mii_read_op(mii_port* mii, u32 r) { return rhine_mii_read(nic_of(mii), r); }
int rhine_mii_write_op(mii_port* mii, u32 r, u32 v) { return rhine_mii_write(nic_of(mii), r, v); }
constexpr mii_port_ops rhine_mii_ops = {.read = rhine_mii_read_op, .write = rhine_mii_write_op};

void check_link(network_device* dev) {
  // Status 0x02 reads as link down and 0x0a as unknown; with link_fail clear, as in 0x08, the
  // unknown bit is not looked at and the link counts as up.
  u8 status = nic_of(dev)->regs.read8(reg::mii_status);
  if (!(status & link_fail))
    ndev_set_link_status(dev, 0);
  else if (!(status & link_unknown))
    ndev_report_link_down(dev);
  else
    ndev_set_link_status(dev, err_link_unknown);
}

[[nodiscard]] int ring_create(rhine_nic* nic, rhine_ring* ring) {
  size_t bytes = ring_bytes(ring);
  auto* d = static_cast<u8*>(heap_alloc_aligned(bytes, 4, 0));
  if (!d) return err_nomem;
  // The adapter takes 32-bit descriptor addresses.
  if (!below_4g(d, bytes)) {
    heap_free_sized(d, bytes);
    return err_high;
  }
  // Zeroed status words leave each slot with the driver, so the adapter finds nothing to work on
  // until a slot is filled.
  memset(d, 0, bytes);
  ring->descriptors = d;
  // Each descriptor points at the following one and slot() wraps the last: in the eight-slot ring
  // i = 7 asks for slot 8, which is slot 0, closing the circle.
  for (u32 i = 0; i < ring->count; i++)
    store_le32(slot(ring, i) + desc::next, static_cast<u32>(bus_address(slot(ring, i + 1))));
  nic->regs.write32(ring->address_reg, static_cast<u32>(bus_address(d)));
  return 0;
}

// The adapter's pointer is cleared before the memory is freed. Counters return to 0 because the
// next ring_create programs slot 0 again, and driver and adapter have to start at the same slot.
void ring_destroy(rhine_nic* nic, rhine_ring* ring) {
  nic->regs.write32(ring->address_reg, 0);
  if (ring->descriptors) heap_free_sized(ring->descriptors, ring_bytes(ring));
  ring->descriptors = nullptr;
  ring->producer = 0;
  ring->consumer = 0;
}

void rx_refill(network_device* dev) {
  rhine_nic* nic = nic_of(dev);
  rhine_ring* ring = &nic->rx;
  while (ring->producer - ring->consumer < rx_slots) {
    iochunk_handle buffer(iochunk_alloc(rx_buffer_size));
    if (!buffer) break;
    if (!below_4g(buffer->data, rx_buffer_size)) {
      ndev_drop_received(dev, buffer.take(), err_high);
      break;
    }
    u32 n = ring->producer % rx_slots;
    u8* d = slot(ring, ring->producer);
    store_le32(d + desc::buffer, static_cast<u32>(bus_address(buffer->data)));
    store_le32(d + desc::control, rx_control);
    // The barrier keeps address and control ahead of the ownership bit; otherwise the adapter
    // could take a slot with a stale buffer address.
    mb();
    store_le32(d + desc::status, owned);
    nic->rx_buffers[n] = buffer.release();
    ring->producer++;
  }
}

void rx_empty(rhine_nic* nic) {
  for (iochunk*& buffer : nic->rx_buffers) {
    iochunk_free(buffer);
    buffer = nullptr;
  }
}

int rhine_open(network_device* dev) {
  rhine_nic* nic = nic_of(dev);
  const mmio_region& regs = nic->regs;
  if (int rc = ring_create(nic, &nic->tx); rc != 0) return rc;
  if (int rc = ring_create(nic, &nic->rx); rc != 0) {
    ring_destroy(nic, &nic->tx);
    return rc;
  }
  regs.write8(reg::rx_config, 0x1a);
  // Auto-polling of the PHY's status register.
  regs.write8(reg::mii_register, 1);
  regs.write8(reg::mii_control, mii_autopoll);
  if (!wait_byte_clear(regs, reg::mii_register, mii_register_idle)) {
    ring_destroy(nic, &nic->rx);
    ring_destroy(nic, &nic->tx);
    return err_timeout;
  }
  regs.write8(reg::mii_register, 0x41);
  delay_ms(10);
  regs.write8(reg::command0, command0_start);
  nic->command1 = command1_open;
  regs.write8(reg::command1, nic->command1);
  rx_refill(dev);
  check_link(dev);
  return 0;
}

// Interrupts are masked and the engines stopped before memory goes. Frames in transmit slots are
// borrowed, so nothing is freed for them; receive buffers belong to the driver and rx_empty
// releases them.
void rhine_close(network_device* dev) {
  rhine_nic* nic = nic_of(dev);
  nic->regs.write8(reg::irq_mask0, 0);
  nic->regs.write8(reg::irq_mask1, 0);
  nic->regs.write8(reg::command0, command0_stop);
  ring_destroy(nic, &nic->rx);
  rx_empty(nic);
  ring_destroy(nic, &nic->tx);
}

int rhine_transmit(network_device* dev, borrowed_chunk chunk) {
  rhine_nic* nic = nic_of(dev);
  rhine_ring* ring = &nic->tx;
  if (ring->producer - ring->consumer >= tx_slots) return err_ring_full;
  if (int rc = iochunk_pad(chunk.get(), min_frame); rc != 0) return rc;
  size_t length = iochunk_len(chunk.get());
  if (!below_4g(chunk->data, length)) return err_high;
  u8* d = slot(ring, ring->producer);
  store_le32(d + desc::buffer, static_cast<u32>(bus_address(chunk->data)));
  // The low 11 bits carry the length: a 60-byte frame gives 0x3c | 0x00e08000 = 0x00e0803c.
  store_le32(d + desc::control, (static_cast<u32>(length) & 0x7ff) | tx_control);
  mb();
  store_le32(d + desc::status, owned);
  // The second barrier puts the ownership bit in memory before the demand write below tells the
  // adapter to look.
  mb();
  ring->producer++;
  nic->regs.write8(reg::command1, nic->command1 | command1_tx_demand);
  return 0;
}

void poll_tx(network_device* dev) {
  rhine_ring* ring = &nic_of(dev)->tx;
  // Completions are taken in ring order and no chunk is passed on, so the order here has to match
  // the order of transmits. A slot still owned stops the walk.
  while (ring->consumer != ring->producer) {
    u32 status = load_le32(slot(ring, ring->consumer) + desc::status);
    if (status & owned) break;
    ndev_finish_next_send(dev, (status & good_or_error) ? err_io : 0);
    ring->consumer++;
  }
}

void poll_rx(network_device* dev) {
  rhine_nic* nic = nic_of(dev);
  rhine_ring* ring = &nic->rx;
  while (ring->consumer != ring->producer) {
    u32 status = load_le32(slot(ring, ring->consumer) + desc::status);
    if (status & owned) break;
    // Keeps later reads, of the frame data among them, from running ahead of the status word that
    // showed the slot finished.
    rmb();
    u32 n = ring->consumer % rx_slots;
    // The handle takes the chunk, and the slot is emptied and consumed before any check, so each
    // path below leaves it free for rx_refill.
    iochunk_handle buffer(nic->rx_buffers[n]);
    nic->rx_buffers[n] = nullptr;
    ring->consumer++;
    if (!buffer) continue;
    // Bits 16 to 26 hold the length with the 4-byte checksum included: status 0x00408000 is 64
    // bytes, good, and 60 are kept. Below 4 the subtraction would wrap, hence the first test;
    // tailroom bounds the rest.
    size_t length = (status >> 16) & 0x7ff;
    if (length < fcs_length || length - fcs_length > iochunk_tailroom(buffer.get())) {
      ndev_drop_received(dev, buffer.take(), err_rx_length);
      continue;
    }
    iochunk_put(buffer.get(), length - fcs_length);
    if (status & good_or_error)
      ndev_queue_received(dev, buffer.take());
    else
      ndev_drop_received(dev, buffer.take(), err_io);
  }
}

void rhine_poll(network_device* dev) {
  rhine_nic* nic = nic_of(dev);
  const mmio_region& regs = nic->regs;
  u8 s0 = regs.read8(reg::irq_status0);
  u8 s1 = regs.read8(reg::irq_status1);
  // Causes are acknowledged before the rings are walked, so a frame finishing during the walk
  // raises its bit anew and is seen by the next poll.
  if (s0) regs.write8(reg::irq_status0, s0);
  if (s1) regs.write8(reg::irq_status1, s1);
  if ((s0 & cause0_tx_errors) || (s1 & cause1_tx_errors)) ndev_account_send(dev, nullptr, err_io);
  if (s0 & cause0_tx_done) poll_tx(dev);
  if (s0 & cause0_rx) poll_rx(dev);
  // When the adapter ran out of buffers, finished frames are collected first, a loss is counted
  // with no chunk, and the refill at the end gives the adapter slots again.
  if (s1 & cause1_no_buffers) {
    poll_rx(dev);
    ndev_drop_received(dev, nullptr, err_ring_full);
  }
  if (s1 & cause1_link) check_link(dev);
  rx_refill(dev);
}

void rhine_irq(network_device* dev, int enable) {
  u8 mask = enable ? 0xff : 0;
  nic_of(dev)->regs.write8(reg::irq_mask0, mask);
  nic_of(dev)->regs.write8(reg::irq_mask1, mask);
}

constexpr ndev_ops rhine_ops = {
    .open = rhine_open,
    .close = rhine_close,
    .transmit = rhine_transmit,
    .poll = rhine_poll,
    .irq = rhine_irq,
};

}  // namespace

int rhine_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &rhine_ops, sizeof(rhine_nic));
  if (!dev) return err_nomem;
  rhine_nic* nic = nic_of(dev);
  *nic = rhine_nic{};
  nic->mii.ops = &rhine_mii_ops;
  nic->tx = {.descriptors = nullptr, .producer = 0, .consumer = 0, .count = tx_slots, .address_reg = reg::tx_ring};
  nic->rx = {.descriptors = nullptr, .producer = 0, .consumer = 0, .count = rx_slots, .address_reg = reg::rx_ring};
  pci_enable_function(func);
  if (!func->membase || !func->ioaddr) {
    pci_netdev_release(func, dev);
    return err_nodev;
  }
  nic->regs = mmio_map(func->membase);
  nic->io = port_region(static_cast<u16>(func->ioaddr));
  if (int rc = reset(nic); rc != 0) {
    pci_netdev_release(func, dev);
    return rc;
  }
  int rc = 0;
  nic->io.write8(ioreg::eeprom, nic->io.read8(ioreg::eeprom) | eeprom_reload);
  if (!wait_byte_clear(nic->io, ioreg::eeprom, eeprom_reload)) rc = err_timeout;
  u8 revision = 0;
  if (rc == 0) rc = pci_read_config_byte(func, pci_reg_revision_class, &revision);
  if (rc == 0) {
    if (revision > 0x1f)
      nic->io.write8(ioreg::config_d, nic->io.read8(ioreg::config_d) | 0x80);
    else
      nic->io.write8(ioreg::config_a, nic->io.read8(ioreg::config_a) | 0x20);
    for (u32 i = 0; i < 6; i++) dev->hw_address[i] = nic->regs.read8(reg::address + i);
    rc = mii_control_reset(&nic->mii);
  }
  if (rc == 0) rc = ndev_attach(dev);
  if (rc != 0) {
    (void)reset(nic);  // unwinding: the first failure is what is reported
    pci_netdev_release(func, dev);
    return rc;
  }
  check_link(dev);
  return 0;
}

void rhine_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  // Detaching comes first so that the network layer has let go of the device before the adapter is
  // reset and the memory released.
  ndev_detach(dev);
  (void)reset(nic_of(dev));  // the device goes whatever the adapter says
  pci_netdev_release(func, dev);
}

const pci_id_entry rhine_ids[rhine_id_count] = {
    {"dlink-530tx", 0x1106, 0x3065, 0},
    {"vt6105", 0x1106, 0x3106, 0},
    {"dlink-530tx-old", 0x1106, 0x3043, 0},
    {"vt6105m", 0x1106, 0x3053, 0},
    {"via-rhine-old", 0x1106, 0x6100, 0},
};

}  // namespace vesk
