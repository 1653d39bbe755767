// vt6122 gigabit adapters.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/velocity.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 address = 0x00;
constexpr u32 rx_control = 0x06;
// The set and clear registers pair up, 0x08 with 0x0c and 0x0b with 0x0f, so one control bit can
// be changed without first reading the others.
constexpr u32 set0 = 0x08;  // writing a 1 sets the bit
constexpr u32 set1 = 0x09;
constexpr u32 set3 = 0x0b;
constexpr u32 clear0 = 0x0c;  // writing a 1 clears the bit
constexpr u32 clear3 = 0x0f;
constexpr u32 irq_status = 0x24;  // 16 bits
// The upper byte of the 16-bit status, so link_change, 0x80 when read here, is bit 15 of
// irq_status.
constexpr u32 irq_status_high = 0x25;
constexpr u32 irq_mask0 = 0x28;
constexpr u32 irq_mask1 = 0x29;
constexpr u32 tx_queue = 0x30;  // 16 bits
constexpr u32 queue_control = 0x32;
constexpr u32 rx_ring = 0x38;
constexpr u32 tx_ring = 0x40;
constexpr u32 rx_last = 0x50;
constexpr u32 tx_last = 0x52;
constexpr u32 rx_handover = 0x5e;
constexpr u32 mii_status = 0x6d;
constexpr u32 phy_status = 0x6e;
constexpr u32 mii_control = 0x70;
constexpr u32 mii_register = 0x71;
constexpr u32 mii_data = 0x72;
constexpr u32 config_a = 0x78;
constexpr u32 config_d = 0x83;
constexpr u32 eeprom = 0x93;
}  // namespace reg

constexpr u8 set1_reset = 0x80;
constexpr u8 set0_start = 0x01, set0_stop = 0x02, set0_rx_tx_on = 0x0c;
constexpr u8 set3_irq = 0x02;
constexpr u8 eeprom_reload = 0x20;
constexpr u8 mii_autopoll = 0x80;
constexpr u8 mii_write_bit = 0x20;
constexpr u8 mii_read_bit = 0x40;
constexpr u8 mii_idle = 0x80;
constexpr u8 phy_link_up = 0x40;
constexpr u8 tx_wake = 0x04;
constexpr u8 link_change = 0x80;  // in irq_status_high
constexpr u16 queue_run = 5;
// The limit on reads in wait, with a microsecond between them: a bit that does not change costs
// about 10 ms before the caller sees the failure.
constexpr u32 polls = 10000;

// Bit 31 of a descriptor's first word says whose turn it is: set for the adapter, clear for the
// driver. It lies above the 13-bit length in bits 16 to 28, so one store can carry both.
constexpr u32 owned = 1u << 31;
constexpr u32 rx_good = 1u << 15;
constexpr u32 rx_errors = 0x3eu;
constexpr u32 tx_error = 1u << 15;
constexpr u32 rx_size_word = 0x85ff0000;
constexpr u32 tx_control = 0x23800000;
constexpr u32 rx_stride = 16, tx_stride = 64;
// Must stay a power of two, so that n % slots runs on evenly when a 32-bit count wraps: 0xffffffff
// is slot 7 and the next count, 0, is slot 0.
constexpr u32 slots = 8;
constexpr u32 handover_group = 4;
constexpr size_t rx_buffer_size = 1536;
// The shortest frame without its checksum: 60 bytes plus the 4 of fcs_length make the 64-byte
// Ethernet minimum.
constexpr size_t min_frame = 60;
constexpr u32 fcs_length = 4;

constexpr int err_nomem = error_code(errnum::enomem, errfile_vt6122);
constexpr int err_nodev = error_code(errnum::enodev, errfile_vt6122);
constexpr int err_reset = error_code(errnum::einval, errfile_vt6122);
constexpr int err_timeout = error_code(errnum::etimedout, errfile_vt6122);
constexpr int err_high = error_code(errnum::enotsup, errfile_vt6122);
constexpr int err_ring_full = error_code(errnum::enobufs, errfile_vt6122);
constexpr int err_damaged = error_code(errnum::einval, errfile_vt6122, 1);
// The adapter wrote back a length that does not fit the buffer.
constexpr int err_rx_length = error_code(errnum::eio, errfile_vt6122, 1);

struct vt6122_nic {
  mmio_region regs;
  mii_port mii;
  u8* rx_ring;
  // A non-null entry is owned here until poll_rx takes it or rx_empty frees it. Transmit has no
  // such array, because its frames are borrowed and completed in ring order.
  iochunk* rx_buffers[slots];
  // Free-running counts: descriptors filled, reaped, and filled but not
  // yet handed to the adapter (it takes them in groups of four).
  u32 rx_producer;
  u32 rx_consumer;
  u32 rx_pending;
  u8* tx_ring;
  u32 tx_producer;
  u32 tx_consumer;
};

vt6122_nic* nic_of(network_device* dev) { return static_cast<vt6122_nic*>(dev->priv); }
// The MII callbacks receive just the port, so the adapter is found by stepping back over the
// member's offset. This holds only for a port embedded in a vt6122_nic.
vt6122_nic* nic_of(mii_port* mii) { return owner_at<vt6122_nic>(mii, offsetof(vt6122_nic, mii)); }
u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }
// The end may equal 4 GiB exactly: 1536 bytes at 0xfffffa00 end at 0x100000000 and pass, while one
// byte higher fails.
bool below_4g(const void* p, size_t length) { return bus_address(p) + length <= (u64{1} << 32); }
u8* rx_slot(const vt6122_nic* nic, u32 n) { return nic->rx_ring + (n % slots) * rx_stride; }
u8* tx_slot(const vt6122_nic* nic, u32 n) { return nic->tx_ring + (n % slots) * tx_stride; }

// With several bits, `set` true waits for at least one of them to be on, and false waits for all
// of them to be off. False comes back when the tries run out, and the caller decides whether that
// matters.
[[nodiscard]] bool wait(const mmio_region& regs, u32 r, u8 bits, bool set) {
  for (u32 i = 0; i < polls; i++) {
    if (((regs.read8(r) & bits) != 0) == set) return true;
    efi_delay_us(1);
  }
  return false;
}

[[nodiscard]] int reset(vt6122_nic* nic) {
  const mmio_region& regs = nic->regs;
  regs.write8(reg::config_d, regs.read8(reg::config_d) & ~0x03);
  regs.write8(reg::config_a, regs.read8(reg::config_a) & ~0x01);
  // The reset bit reads as one while the reset is under way, so its return to zero is what the
  // wait takes as the end.
  regs.write8(reg::set1, set1_reset);
  return wait(regs, reg::set1, set1_reset, false) ? 0 : err_reset;
}

void autopoll_stop(vt6122_nic* nic) {
  nic->regs.write8(reg::mii_control, 0);
  // Nothing to do when the PHY stays busy: the access below times out.
  (void)wait(nic->regs, reg::mii_status, mii_idle, true);
}

// The idle bit is awaited in opposite senses: autopoll_stop waits for it to come on, this waits
// for it to go off.
[[nodiscard]] int autopoll_start(vt6122_nic* nic) {
  nic->regs.write8(reg::mii_control, mii_autopoll);
  return wait(nic->regs, reg::mii_status, mii_idle, false) ? 0 : err_timeout;
}

// One PHY register transfer for both directions. `value` is input for a write and output for a
// read, and a read that times out leaves it untouched.
[[nodiscard]] int mii_access(vt6122_nic* nic, u32 r, u8 command, u16* value) {
  const mmio_region& regs = nic->regs;
  autopoll_stop(nic);
  regs.write8(reg::mii_register, static_cast<u8>(r));
  // The data has to be in place before the command bit below starts the transfer.
  if (command == mii_write_bit) regs.write16(reg::mii_data, *value);
  regs.write8(reg::mii_control, regs.read8(reg::mii_control) | command);
  // The command bit drops when the transfer is over; mii_data is read only after that.
  bool done = wait(regs, reg::mii_control, command, false);
  if (done && command == mii_read_bit) *value = regs.read16(reg::mii_data);
  // Auto-polling resumes whatever the access gave; its own time-out is
  // seen at the next access.
  (void)autopoll_start(nic);
  return done ? 0 : err_timeout;
}

[[nodiscard]] int mii_read(vt6122_nic* nic, u32 r, u16* value) { return mii_access(nic, r, mii_read_bit, value); }
[[nodiscard]] int mii_write(vt6122_nic* nic, u32 r, u16 value) { return mii_access(nic, r, mii_write_bit, &value); }

// Reads, ORs and writes back, so the register's other bits keep their values. After a failed read
// nothing is written, since writing `bits` alone would clear the rest.
void mii_set_bits(vt6122_nic* nic, u32 r, u16 bits) {
  u16 v = 0;
  if (mii_read(nic, r, &v) != 0) return;
  (void)mii_write(nic, r, v | bits);  // the PHY works without these bits
}

// Success returns the register value, 0 to 65535, in the same int that otherwise carries the error
// code.
int vt6122_mii_read(mii_port* mii, u32 r) {
  u16 v = 0;
  if (int rc = mii_read(nic_of(mii), r, &v); rc != 0) return rc;
  return v;
}
int vt6122_mii_write(mii_port* mii, u32 r, u32 v) { return mii_write(nic_of(mii), r, static_cast<u16>(v)); }
constexpr mii_port_ops vt6122_mii_ops = {.read = vt6122_mii_read, .write = vt6122_mii_write};

void check_link(network_device* dev) {
  vt6122_nic* nic = nic_of(dev);
  if (nic->regs.read8(reg::phy_status) & phy_link_up)
    ndev_set_link_status(dev, 0);
  else
    ndev_report_link_down(dev);
  (void)autopoll_start(nic);  // a PHY that does not resume is seen at the next check
}

// Fills free slots but hands them over only in whole groups. With 8 filled and 3 reaped, counts 8,
// 9 and 10 are filled and none becomes owned; after one more reap, count 11 completes the group
// and all four go over.
void rx_refill(network_device* dev) {
  vt6122_nic* nic = nic_of(dev);
  while (nic->rx_producer - nic->rx_consumer < slots) {
    iochunk_handle buffer(iochunk_alloc(rx_buffer_size));
    if (!buffer) break;
    // The descriptor takes a 32-bit address, so a buffer above 4 GiB is given up with an error and
    // filling stops until the next call.
    if (!below_4g(buffer->data, rx_buffer_size)) {
      ndev_drop_received(dev, buffer.take(), err_high);
      break;
    }
    u8* d = rx_slot(nic, nic->rx_producer);
    // The first word is left alone here. Its owner bit is still clear, from the zeroed ring or the
    // last completion, which keeps an unfinished group with the driver.
    store_le32(d + 4, 0);
    store_le32(d + 8, static_cast<u32>(bus_address(buffer->data)));
    store_le32(d + 12, rx_size_word);
    nic->rx_buffers[nic->rx_producer % slots] = buffer.release();
    nic->rx_producer++;
    if (nic->rx_producer % handover_group == 0) {
      // Ownership is set from the newest descriptor back to the oldest, so the one the adapter
      // comes to first is stored last.
      for (u32 i = 1; i <= handover_group; i++) store_le32(rx_slot(nic, nic->rx_producer - i), owned);
      nic->rx_pending += handover_group;
    }
  }
  // The descriptors must be in memory before the register write tells the adapter how many it has
  // gained.
  mb();
  if (nic->rx_pending) {
    nic->regs.write16(reg::rx_handover, static_cast<u16>(nic->rx_pending));
    nic->rx_pending = 0;
  }
}

void rx_empty(vt6122_nic* nic) {
  for (iochunk*& buffer : nic->rx_buffers) {
    iochunk_free(buffer);
    buffer = nullptr;
  }
}

// Also cleans up after an open that failed halfway, so either ring may be null. Each ring's base
// register is zeroed before its memory returns to the heap.
void free_rings(vt6122_nic* nic) {
  const mmio_region& regs = nic->regs;
  regs.write32(reg::rx_ring, 0);
  regs.write16(reg::rx_last, 0);
  if (nic->rx_ring) heap_free_sized(nic->rx_ring, slots * rx_stride);
  nic->rx_ring = nullptr;
  nic->rx_producer = nic->rx_consumer = nic->rx_pending = 0;
  rx_empty(nic);
  regs.write32(reg::tx_ring, 0);
  regs.write16(reg::tx_last, 0);
  if (nic->tx_ring) heap_free_sized(nic->tx_ring, slots * tx_stride);
  nic->tx_ring = nullptr;
  nic->tx_producer = nic->tx_consumer = 0;
}

// A zeroed ring the adapter can reach with 32-bit addresses.
[[nodiscard]] u8* ring_alloc(size_t bytes) {
  auto* d = static_cast<u8*>(heap_alloc_aligned(bytes, 64, 0));
  // Null stands for both failures, so open reports a ring out of reach as err_nomem too.
  if (d && !below_4g(d, bytes)) {
    heap_free_sized(d, bytes);
    return nullptr;
  }
  if (d) memset(d, 0, bytes);
  return d;
}

// The rings are allocated, programmed and filled before the start bits are written. A refill that
// finds no memory does not fail the open, because every poll tries again.
int vt6122_open(network_device* dev) {
  vt6122_nic* nic = nic_of(dev);
  const mmio_region& regs = nic->regs;
  nic->rx_producer = nic->rx_consumer = nic->rx_pending = 0;
  nic->tx_producer = nic->tx_consumer = 0;
  nic->rx_ring = ring_alloc(slots * rx_stride);
  nic->tx_ring = nic->rx_ring ? ring_alloc(slots * tx_stride) : nullptr;
  if (!nic->tx_ring) {
    free_rings(nic);
    return err_nomem;
  }
  regs.write32(reg::rx_ring, static_cast<u32>(bus_address(nic->rx_ring)));
  // The register takes the last index, 7, and not the number of slots.
  regs.write16(reg::rx_last, slots - 1);
  regs.write32(reg::tx_ring, static_cast<u32>(bus_address(nic->tx_ring)));
  regs.write16(reg::tx_last, slots - 1);
  rx_refill(dev);
  regs.write16(reg::tx_queue, 1);
  regs.write16(reg::queue_control, queue_run);
  regs.write8(reg::irq_mask0, 0xff);
  regs.write8(reg::irq_mask1, 0xff);
  regs.write8(reg::clear0, set0_stop);
  regs.write8(reg::clear0, 0x08);
  regs.write8(reg::set0, set0_start | set0_rx_tx_on);
  regs.write8(reg::rx_control, 0xff);
  check_link(dev);
  return 0;
}

void vt6122_close(network_device* dev) {
  vt6122_nic* nic = nic_of(dev);
  nic->regs.write8(reg::clear0, set0_rx_tx_on);
  nic->regs.write8(reg::set0, set0_stop);
  free_rings(nic);
}

// One frame takes one descriptor. Only the bus address of the borrowed chunk is kept, so its data
// must stay in place until poll_tx reports the send finished.
int vt6122_transmit(network_device* dev, borrowed_chunk chunk) {
  vt6122_nic* nic = nic_of(dev);
  // A ninth frame would overwrite a descriptor the adapter still owns.
  if (nic->tx_producer - nic->tx_consumer >= slots) return err_ring_full;
  // Padding comes before the length is read: a 42-byte frame goes out as 60 bytes, which makes `l`
  // 0x003c0000.
  if (int rc = iochunk_pad(chunk.get(), min_frame); rc != 0) return rc;
  size_t length = iochunk_len(chunk.get());
  if (!below_4g(chunk->data, length)) return err_high;
  u32 l = (static_cast<u32>(length) & 0x1fff) << 16;
  u8* d = tx_slot(nic, nic->tx_producer);
  store_le32(d + 4, tx_control);
  store_le32(d + 8, static_cast<u32>(bus_address(chunk->data)));
  store_le32(d + 12, l);
  // The word with the owner bit is stored last, after the control, address and length words are
  // filled in.
  store_le32(d + 0, l | owned);
  nic->tx_producer++;
  mb();
  nic->regs.write8(reg::tx_queue, nic->regs.read8(reg::tx_queue) | tx_wake);
  return 0;
}

void poll_rx(network_device* dev) {
  vt6122_nic* nic = nic_of(dev);
  // Only descriptors handed over are the adapter's to complete: those
  // filled but still waiting for their group read as not owned.
  u32 handed = nic->rx_producer - nic->rx_producer % handover_group;
  while (nic->rx_consumer != handed) {
    u32 status = load_le32(rx_slot(nic, nic->rx_consumer));
    if (status & owned) break;
    // The frame and its length count only once the owner bit has been seen clear, so later reads
    // may not move ahead of that one.
    rmb();
    u32 n = nic->rx_consumer % slots;
    iochunk_handle buffer(nic->rx_buffers[n]);
    nic->rx_buffers[n] = nullptr;
    // The slot counts as reaped whatever becomes of the frame, so the refill can use it again.
    nic->rx_consumer++;
    if (!buffer) continue;
    // The length includes the checksum, which is left off: 0x05ee in the upper half is 1518 bytes,
    // of which 1514 are kept. Lengths below 4 are tested first, as the unsigned subtraction would
    // wrap.
    size_t length = (status >> 16) & 0x1fff;
    if (length < fcs_length || length - fcs_length > iochunk_tailroom(buffer.get())) {
      ndev_drop_received(dev, buffer.take(), err_rx_length);
      continue;
    }
    iochunk_put(buffer.get(), length - fcs_length);
    if (!(status & rx_errors) && (status & rx_good))
      ndev_queue_received(dev, buffer.take());
    else
      ndev_drop_received(dev, buffer.take(), err_damaged);
  }
}

// Completes sends in ring order and stops at the first one still owned. ndev_finish_next_send is
// told no chunk, so the network layer's order of outstanding sends must match the ring's.
void poll_tx(network_device* dev) {
  vt6122_nic* nic = nic_of(dev);
  while (nic->tx_consumer != nic->tx_producer) {
    u32 status = load_le32(tx_slot(nic, nic->tx_consumer));
    if (status & owned) break;
    ndev_finish_next_send(dev, (status & tx_error) ? err_damaged : 0);
    nic->tx_consumer++;
  }
}

void vt6122_poll(network_device* dev) {
  vt6122_nic* nic = nic_of(dev);
  // Read before the write below acknowledges the whole register, or the link change would be lost
  // to the test further down.
  u8 high = nic->regs.read8(reg::irq_status_high);
  nic->regs.write16(reg::irq_status, 0xffff);
  poll_rx(dev);
  poll_tx(dev);
  if (high & link_change) check_link(dev);
  // Runs after poll_rx so that the slots just reaped are filled again in the same poll.
  rx_refill(dev);
  nic->regs.write16(reg::queue_control, queue_run);
}

void vt6122_irq(network_device* dev, int enable) {
  nic_of(dev)->regs.write8(enable ? reg::set3 : reg::clear3, set3_irq);
}

constexpr ndev_ops vt6122_ops = {
    .open = vt6122_open,
    .close = vt6122_close,
    .transmit = vt6122_transmit,
    .poll = vt6122_poll,
    .irq = vt6122_irq,
};

}  // namespace

int vt6122_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &vt6122_ops, sizeof(vt6122_nic));
  if (!dev) return err_nomem;
  vt6122_nic* nic = nic_of(dev);
  *nic = vt6122_nic{};
  nic->mii.ops = &vt6122_mii_ops;
  pci_enable_function(func);
  if (!func->membase) {
    pci_netdev_release(func, dev);
    return err_nodev;
  }
  nic->regs = mmio_map(func->membase);
  if (int rc = reset(nic); rc != 0) {
    pci_netdev_release(func, dev);
    return rc;
  }
  const mmio_region& regs = nic->regs;
  int rc = 0;
  regs.write8(reg::eeprom, regs.read8(reg::eeprom) | eeprom_reload);
  // The station address is read only once the reload bit has dropped, when the registers hold what
  // the EEPROM supplied.
  if (!wait(regs, reg::eeprom, eeprom_reload, false)) rc = err_timeout;
  if (rc == 0) {
    for (u32 i = 0; i < 6; i++) dev->hw_address[i] = regs.read8(reg::address + i);
    // This goes through vt6122_mii_ops, so the operations and the mapped registers must both be
    // set by now.
    rc = mii_control_reset(&nic->mii);
  }
  if (rc == 0) {
    mii_set_bits(nic, 9, 0x0300);
    mii_set_bits(nic, 0, 0x0040);
    rc = ndev_attach(dev);
  }
  if (rc != 0) {
    (void)reset(nic);  // unwinding: the first failure is what is reported
    pci_netdev_release(func, dev);
    return rc;
  }
  return 0;
}

void vt6122_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  // The network layer lets go of the device first; the reset and the release would otherwise pull
  // it away in use.
  ndev_detach(dev);
  (void)reset(nic_of(dev));  // the device goes whatever the adapter says
  pci_netdev_release(func, dev);
}

const pci_id_entry vt6122_ids[vt6122_id_count] = {
    {"vt6122", 0x1106, 0x3119, 0},
};

}  // namespace vesk
