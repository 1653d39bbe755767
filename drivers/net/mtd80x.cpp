// mtd800-family 10/100 adapters.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/mtd80x.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 address_low = 0x00;
constexpr u32 address_high = 0x04;
constexpr u32 config = 0x18;
constexpr u32 bus_command = 0x1c;
constexpr u32 tx_demand = 0x20;
constexpr u32 rx_demand = 0x24;
constexpr u32 tx_ring = 0x2c;
constexpr u32 rx_ring = 0x30;
constexpr u32 irq_status = 0x34;
constexpr u32 irq_mask = 0x38;
constexpr u32 phy_control = 0x40;
}  // namespace reg

constexpr u32 config_run = 0x400ed;
// Both bits have to read 0 before close treats the adapter as stopped.
constexpr u32 config_busy = (1u << 15) | (1u << 31);
constexpr u32 bus_reset = 1u << 0;
constexpr u32 phy_reset_bit = 1u << 20;
constexpr u32 cause_tx = 1u << 3;
constexpr u32 cause_rx = 1u << 2;
constexpr u32 irq_on = cause_tx | cause_rx;
constexpr u32 reset_polls = 100;

// Descriptor fields.
namespace desc {
constexpr u32 status = 0x00;
constexpr u32 control = 0x04;
constexpr u32 buffer = 0x08;
constexpr u32 next = 0x0c;
}  // namespace desc
constexpr u32 owned = 1u << 31;
constexpr u32 rx_error = 1u << 7;
constexpr u32 tx_errors = 3u << 12;
// The fixed upper bits of a transmit control word; the lower 22 bits are left free for two copies
// of the frame length.
constexpr u32 tx_control = 0xbe000000;

constexpr u32 slots = 4;
constexpr u32 ring_bytes = slots * 16;
constexpr size_t rx_buffer_size = 1522;
constexpr u32 fcs_length = 4;

constexpr int err_nomem = error_code(errnum::enomem, errfile_mtd800);
constexpr int err_nodev = error_code(errnum::enodev, errfile_mtd800);
constexpr int err_timeout = error_code(errnum::etimedout, errfile_mtd800);
constexpr int err_high = error_code(errnum::enotsup, errfile_mtd800);
constexpr int err_ring_full = error_code(errnum::enobufs, errfile_mtd800);
constexpr int err_io = error_code(errnum::eio, errfile_mtd800);
// The adapter wrote back a length that does not fit the buffer.
constexpr int err_rx_length = error_code(errnum::eio, errfile_mtd800, 1);

// `producer` and `consumer` run freely and are reduced to a slot only on use. Their difference is
// the number of descriptors in flight, and it stays right when the 32-bit counters wrap, since
// four slots divide 2^32 evenly.
struct mtd800_ring {
  u8* descriptors;
  u32 producer;
  u32 consumer;
  u32 count;
  u32 address_reg;
};

struct mtd800_nic {
  mmio_region regs;
  mtd800_ring tx;
  mtd800_ring rx;
  // Indexed by slot like the receive ring. An entry owns its buffer while the descriptor is posted
  // and is null otherwise.
  iochunk* rx_buffers[slots];
};

mtd800_nic* nic_of(network_device* dev) { return static_cast<mtd800_nic*>(dev->priv); }

// Memory addresses are handed to the adapter unchanged, with no translation in between.
u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }
// The sum may equal 4 GiB: a buffer whose last byte is at 0xffffffff still passes, one that
// reaches a byte further does not.
bool below_4g(const void* p, size_t length) { return bus_address(p) + length <= (u64{1} << 32); }

u8* slot(const mtd800_ring* ring, u32 n) { return ring->descriptors + (n % ring->count) * 16; }

// Waits for bits of a register to clear, 1 ms apart.
[[nodiscard]] bool wait_clear(const mmio_region& regs, u32 r, u32 bits) {
  // The register is read before the first pause, so a bit that is already clear costs no delay.
  // The bound is 100 pauses, about 100 ms.
  for (u32 i = 0; i < reset_polls; i++) {
    if (!(regs.read32(r) & bits)) return true;
    delay_ms(1);
  }
  return false;
}

// Masks interrupts, resets the bus side, then the PHY, each step waiting for its own bit to clear.
// Probe runs it before reading the station address, and remove runs it after the device is
// detached.
[[nodiscard]] int reset(mtd800_nic* nic) {
  const mmio_region& regs = nic->regs;
  regs.write32(reg::irq_mask, 0);
  regs.write32(reg::bus_command, regs.read32(reg::bus_command) | bus_reset);
  if (!wait_clear(regs, reg::bus_command, bus_reset)) return err_timeout;
  // The mask clears bits 3 to 5 and the OR sets bits 4 to 8, so bit 3 ends at 0, bits 4 to 8 at 1,
  // and the others keep what the reset left.
  regs.write32(reg::bus_command, (regs.read32(reg::bus_command) & ~0x38u) | 0x1f0);
  regs.write32(reg::phy_control, phy_reset_bit);
  if (!wait_clear(regs, reg::phy_control, phy_reset_bit)) return err_timeout;
  return 0;
}

[[nodiscard]] int ring_create(mtd800_nic* nic, mtd800_ring* ring) {
  auto* d = static_cast<u8*>(heap_alloc_aligned(ring_bytes, 4, 0));
  if (!d) return err_nomem;
  if (!below_4g(d, ring_bytes)) {
    heap_free_sized(d, ring_bytes);
    return err_high;
  }
  memset(d, 0, ring_bytes);
  ring->descriptors = d;
  // Each descriptor holds the address of the next one. For i = 3 the slot asked for is 4, which
  // `slot` folds back to 0, and that closes the ring.
  for (u32 i = 0; i < ring->count; i++)
    store_le32(slot(ring, i) + desc::next, static_cast<u32>(bus_address(slot(ring, i + 1))));
  nic->regs.write32(ring->address_reg, static_cast<u32>(bus_address(d)));
  return 0;
}

void ring_destroy(mtd800_nic* nic, mtd800_ring* ring) {
  // The adapter loses the ring's address before the memory is freed, so callers stop it first.
  // Zeroing both counters lets the next open start from slot 0.
  nic->regs.write32(ring->address_reg, 0);
  if (ring->descriptors) heap_free_sized(ring->descriptors, ring_bytes);
  ring->descriptors = nullptr;
  ring->producer = 0;
  ring->consumer = 0;
}

void post(u8* d, u64 address, u32 control) {
  store_le32(d + desc::buffer, static_cast<u32>(address));
  store_le32(d + desc::control, control);
  // The owned bit hands the descriptor over, so buffer and control have to be in memory before it.
  // The second barrier puts the bit itself ahead of the demand register write that callers make
  // next.
  mb();
  store_le32(d + desc::status, owned);
  mb();
}

// Fills the free receive slots until four are posted. Running out of memory just ends the loop
// with fewer buffers, and a later call carries on from the same `producer`.
void rx_refill(network_device* dev) {
  mtd800_nic* nic = nic_of(dev);
  mtd800_ring* ring = &nic->rx;
  while (ring->producer - ring->consumer < slots) {
    iochunk_handle buffer(iochunk_alloc(rx_buffer_size));
    if (!buffer) break;
    if (!below_4g(buffer->data, rx_buffer_size)) {
      ndev_drop_received(dev, buffer.take(), err_high);
      break;
    }
    u32 n = ring->producer % slots;
    post(slot(ring, n), bus_address(buffer->data), rx_buffer_size);
    // Until this release the handle owns the buffer; from here the slot does, until `poll_rx` or
    // `rx_empty` takes it back.
    nic->rx_buffers[n] = buffer.release();
    ring->producer++;
    nic->regs.write32(reg::rx_demand, 0);
  }
}

void rx_empty(mtd800_nic* nic) {
  for (iochunk*& buffer : nic->rx_buffers) {
    iochunk_free(buffer);
    buffer = nullptr;
  }
}

int mtd800_open(network_device* dev) {
  mtd800_nic* nic = nic_of(dev);
  const u8* a = dev->link_address;
  nic->regs.write32(reg::address_low, load_le32(a));
  nic->regs.write32(reg::address_high, load_le16(a + 4));
  if (int rc = ring_create(nic, &nic->tx); rc != 0) return rc;
  if (int rc = ring_create(nic, &nic->rx); rc != 0) {
    ring_destroy(nic, &nic->tx);
    return rc;
  }
  // Both rings exist and their addresses are in the registers before the adapter is set running;
  // the receive buffers follow, each announced by its own demand write.
  nic->regs.write32(reg::config, config_run);
  rx_refill(dev);
  return 0;
}

void mtd800_close(network_device* dev) {
  mtd800_nic* nic = nic_of(dev);
  // The adapter is told to stop first, because it may still be writing into the receive buffers
  // and descriptors that are freed below.
  nic->regs.write32(reg::config, 0);
  // The adapter stops on its own time; a slow stop is no reason to keep
  // the rings.
  (void)wait_clear(nic->regs, reg::config, config_busy);
  ring_destroy(nic, &nic->rx);
  rx_empty(nic);
  ring_destroy(nic, &nic->tx);
}

int mtd800_transmit(network_device* dev, borrowed_chunk chunk) {
  mtd800_nic* nic = nic_of(dev);
  mtd800_ring* ring = &nic->tx;
  size_t length = iochunk_len(chunk.get());
  if (!below_4g(chunk->data, length)) return err_high;
  // The counters may differ by at most four. A fifth frame would overwrite a descriptor that has
  // not been completed yet.
  if (ring->producer - ring->consumer >= slots) return err_ring_full;
  // The length goes into the control word twice, in bits 0 to 10 and 11 to 21. For 60 bytes that
  // is 0xbe000000 | 0x1e000 | 0x3c = 0xbe01e03c.
  u32 l = static_cast<u32>(length) & 0x7ff;
  post(slot(ring, ring->producer), bus_address(chunk->data), tx_control | l << 11 | l);
  ring->producer++;
  nic->regs.write32(reg::tx_demand, 0);
  return 0;
}

void poll_tx(network_device* dev) {
  mtd800_ring* ring = &nic_of(dev)->tx;
  while (ring->consumer != ring->producer) {
    u32 status = load_le32(slot(ring, ring->consumer) + desc::status);
    // Descriptors are completed in the order they were posted, so the first one still owned by the
    // adapter ends the pass.
    if (status & owned) break;
    ndev_finish_next_send(dev, (status & tx_errors) ? err_io : 0);
    ring->consumer++;
  }
}

void poll_rx(network_device* dev) {
  mtd800_nic* nic = nic_of(dev);
  mtd800_ring* ring = &nic->rx;
  while (ring->consumer != ring->producer) {
    u32 status = load_le32(slot(ring, ring->consumer) + desc::status);
    if (status & owned) break;
    // The owned bit has to be seen clear before anything the adapter wrote earlier is read.
    rmb();
    u32 n = ring->consumer % slots;
    iochunk_handle buffer(nic->rx_buffers[n]);
    nic->rx_buffers[n] = nullptr;
    ring->consumer++;
    if (!buffer) continue;
    size_t length = (status >> 16) & 0xfff;
    // The reported length includes the 4 CRC bytes. The first test keeps the unsigned subtraction
    // from wrapping; a report of 64 then gives a 60-byte frame.
    if (length < fcs_length || length - fcs_length > iochunk_tailroom(buffer.get())) {
      ndev_drop_received(dev, buffer.take(), err_rx_length);
      continue;
    }
    iochunk_put(buffer.get(), length - fcs_length);
    if (status & rx_error)
      ndev_drop_received(dev, buffer.take(), err_io);
    else
      ndev_queue_received(dev, buffer.take());
  }
}

void mtd800_poll(network_device* dev) {
  mtd800_nic* nic = nic_of(dev);
  // A short pause before the status read, as the adapter wants.
  for (u32 i = 0; i < 4; i++) outb(0, 0x80);
  u32 causes = nic->regs.read32(reg::irq_status);
  if (!causes) return;
  // The causes are written back before the rings are walked, so an event that comes in during the
  // walk raises its cause again for the next poll.
  nic->regs.write32(reg::irq_status, causes);
  if (causes & cause_tx) poll_tx(dev);
  if (causes & cause_rx) poll_rx(dev);
  rx_refill(dev);
}

void mtd800_irq(network_device* dev, int enable) {
  nic_of(dev)->regs.write32(reg::irq_mask, enable ? irq_on : 0);
}

constexpr ndev_ops mtd800_ops = {
    .open = mtd800_open,
    .close = mtd800_close,
    .transmit = mtd800_transmit,
    .poll = mtd800_poll,
    .irq = mtd800_irq,
};

}  // namespace

int mtd800_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &mtd800_ops, sizeof(mtd800_nic));
  if (!dev) return err_nomem;
  mtd800_nic* nic = nic_of(dev);
  *nic = mtd800_nic{};
  nic->tx = {.descriptors = nullptr, .producer = 0, .consumer = 0, .count = slots, .address_reg = reg::tx_ring};
  nic->rx = {.descriptors = nullptr, .producer = 0, .consumer = 0, .count = slots, .address_reg = reg::rx_ring};
  pci_enable_function(func);
  if (!func->membase) {
    pci_netdev_release(func, dev);
    return err_nodev;
  }
  nic->regs = mmio_map(func->membase);
  // The reset also leaves interrupts masked, and it comes before the station address is read from
  // its two registers.
  if (int rc = reset(nic); rc != 0) {
    pci_netdev_release(func, dev);
    return rc;
  }
  store_le32(dev->hw_address, nic->regs.read32(reg::address_low));
  store_le16(dev->hw_address + 4, static_cast<u16>(nic->regs.read32(reg::address_high)));
  if (int rc = ndev_attach(dev); rc != 0) {
    (void)reset(nic);  // unwinding: the attach failure is what is reported
    pci_netdev_release(func, dev);
    return rc;
  }
  ndev_set_link_status(dev, 0);
  return 0;
}

void mtd800_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  ndev_detach(dev);
  (void)reset(nic_of(dev));  // the device goes whatever the adapter says
  pci_netdev_release(func, dev);
}

const pci_id_entry mtd800_ids[mtd800_id_count] = {
    {"mtd800", 0x1516, 0x0800, 0},
    {"mtd803", 0x1516, 0x0803, 0},
    {"mtd891", 0x1516, 0x0891, 0},
};

}  // namespace vesk
