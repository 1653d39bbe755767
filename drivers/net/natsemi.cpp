// dp83815 and dp83820 adapters.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/natsemi.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 command = 0x00;
constexpr u32 config = 0x04;
constexpr u32 eeprom = 0x08;
constexpr u32 reload = 0x0c;
constexpr u32 irq_status = 0x10;
constexpr u32 irq_mask = 0x14;
constexpr u32 irq_enable = 0x18;
constexpr u32 tx_pointer = 0x20;
constexpr u32 rx_pointer = 0x30;
constexpr u32 filter_control = 0x48;
constexpr u32 filter_data = 0x4c;
}  // namespace reg
// Configuration registers move with the descriptor layout.
constexpr u32 tx_config_reg(bool wide) { return wide ? 0x28 : 0x24; }
// A wide ring pointer takes two registers, so the configuration register behind each one moves up
// by four: transmit from 0x24 to 0x28, receive from 0x34 to 0x38.
constexpr u32 rx_config_reg(bool wide) { return wide ? 0x38 : 0x34; }

namespace command {
constexpr u32 tx_enable = 0x001;
constexpr u32 rx_enable = 0x004;
constexpr u32 disable = 0x030;
constexpr u32 reset = 0x100;
}  // namespace command
constexpr u32 reload_start = 4;
constexpr u32 config_link_up = 1u << 31;
constexpr u32 cause_tx = 1u << 7;
constexpr u32 cause_rx = 1u << 1;
constexpr u32 reset_polls = 100;

// Driver data of the id entry.
enum : u32 {
  flag_lsb_first = 1u << 0,
  flag_shifted_address = 1u << 1,
  flag_wide = 1u << 2,
  flag_link_adjust = 1u << 3,
};

// Ring counters run freely over 32 bits and are reduced modulo this value, so it must stay a power
// of two for the slot order to survive their wrap.
constexpr u32 slots = 4;
constexpr u32 slot_bytes = 32;
constexpr u32 ring_bytes = slots * slot_bytes;
constexpr u32 narrow_start = 12;  // a 32-bit descriptor begins at slot byte 12
// The status word sits at byte 16 in both layouts. A wide descriptor has its link at 0 and buffer
// address at 8, a narrow one at 12 and 20, so polling needs no layout test.
constexpr u32 cmdsts = 16;
// The sense depends on the ring. On transmit the driver sets the bit and the adapter clears it
// when done; on receive the driver posts it clear and the adapter sets it.
constexpr u32 own = 1u << 31;
constexpr u32 ok = 1u << 27;
constexpr u32 tx_post = 0xa0000000;  // owned, interrupt
// The low twelve bits carry the buffer length, 0x5f2 = 1522, so this must change together with
// rx_buffer_size.
constexpr u32 rx_post = 0x200005f2;  // interrupt, 1522-byte buffer
constexpr size_t rx_buffer_size = 1522;
constexpr u32 fcs_length = 4;

constexpr int err_nomem = error_code(errnum::enomem, errfile_dp83815);
constexpr int err_nodev = error_code(errnum::enodev, errfile_dp83815);
constexpr int err_timeout = error_code(errnum::etimedout, errfile_dp83815);
constexpr int err_high = error_code(errnum::enotsup, errfile_dp83815);
constexpr int err_ring_full = error_code(errnum::enobufs, errfile_dp83815);
constexpr int err_io = error_code(errnum::eio, errfile_dp83815);
// The adapter wrote back a length that does not fit the buffer.
constexpr int err_rx_length = error_code(errnum::eio, errfile_dp83815, 1);

// Producer counts slots handed to the adapter and consumer those taken back. Their unsigned
// difference is the number outstanding, 0 to 4, and stays right when producer wraps before
// consumer.
struct dp83815_ring {
  u8* slots;
  u32 producer;
  u32 consumer;
  u32 count;
  u32 pointer_reg;
};

struct dp83815_nic {
  u32 flags;
  mmio_region regs;
  // Must stay embedded: the bitbash callbacks find the nic by stepping back from the basher's
  // address inside it.
  spi_bitbash eeprom_bus;
  spi_target eeprom;
  dp83815_ring tx;
  dp83815_ring rx;
  // Holds the buffer posted in the receive slot of the same index, owned here until poll_rx or
  // rx_empty takes it; null otherwise. Transmit has no such table because its chunks are only
  // borrowed.
  iochunk* rx_buffers[slots];
  u32 last_config;
};

dp83815_nic* nic_of(network_device* dev) { return static_cast<dp83815_nic*>(dev->priv); }
dp83815_nic* nic_of(bitbash_port* port) {
  return owner_at<dp83815_nic>(port, offsetof(dp83815_nic, eeprom_bus.basher));
}
u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }
// The end is exclusive, so a buffer finishing exactly at 4 GiB passes: 0xfffffff0 with length 16
// is accepted, with 17 refused.
bool below_4g(const void* p, size_t length) { return bus_address(p) + length <= (u64{1} << 32); }
bool wide(const dp83815_nic* nic) { return nic->flags & flag_wide; }
u8* slot(const dp83815_ring* ring, u32 n) { return ring->slots + (n % slots) * slot_bytes; }

// The address a link or pointer register holds for a slot.
u64 slot_address(const dp83815_nic* nic, const dp83815_ring* ring, u32 n) {
  return bus_address(slot(ring, n)) + (wide(nic) ? 0 : narrow_start);
}
// The narrow branch cuts the address to 32 bits without a test, so callers must have passed the
// buffer through below_4g first.
void set_buffer(const dp83815_nic* nic, u8* s, u64 address) {
  if (wide(nic))
    store_le64(s + 8, address);
  else
    store_le32(s + 20, static_cast<u32>(address));
}

// EEPROM lines in register 0x08.
constexpr u32 line_bits[4] = {0x04, 0x01, 0x02, 0x08};
// Reads the register back and changes one bit, since the other lines share it and must keep their
// levels while this one toggles.
void eeprom_write_line(bitbash_port* port, u32 line, u64 value) {
  const mmio_region& regs = nic_of(port)->regs;
  u32 v = regs.read32(reg::eeprom) & ~line_bits[line];
  regs.write32(reg::eeprom, value ? v | line_bits[line] : v);
}
int eeprom_read_line(bitbash_port* port, u32 line) { return nic_of(port)->regs.read32(reg::eeprom) & line_bits[line]; }
constexpr bitbash_port_ops dp83815_eeprom_ops = {
    .open = nullptr, .close = nullptr, .write = eeprom_write_line, .read = eeprom_read_line};

// Reads at most 100 times with a 1 ms delay after each miss, so it gives up after roughly 100 ms.
// Every bit in the mask must read clear together.
[[nodiscard]] bool wait_clear(const mmio_region& regs, u32 r, u32 bits) {
  for (u32 i = 0; i < reset_polls; i++) {
    if (!(regs.read32(r) & bits)) return true;
    delay_ms(1);
  }
  return false;
}

// Leaves the adapter reset, reloaded and configured. The reset bit has to clear before the reload
// is started, and the reload has to finish before the configuration register is read and adjusted.
// A timeout returns early and leaves last_config untouched.
[[nodiscard]] int reset(dp83815_nic* nic) {
  const mmio_region& regs = nic->regs;
  regs.write32(reg::command, command::reset);
  if (!wait_clear(regs, reg::command, command::reset)) return err_timeout;
  regs.write32(reg::reload, reload_start);
  if (!wait_clear(regs, reg::reload, reload_start)) return err_timeout;
  u32 config = regs.read32(reg::config);
  if (wide(nic)) {
    config |= (1u << 8) | (1u << 11);
    if (!(config & (1u << 13))) config &= ~(1u << 12);
  }
  regs.write32(reg::config, config);
  // The next link check reports, whatever the register says.
  nic->last_config = ~config;
  return 0;
}

void check_link(network_device* dev) {
  dp83815_nic* nic = nic_of(dev);
  u32 config = nic->regs.read32(reg::config);
  // An unchanged register means nothing to report, which keeps the repeated calls from poll cheap.
  if (config == nic->last_config) return;
  if (nic->flags & flag_link_adjust) {
    if (config & (1u << 30))
      config &= ~(1u << 22);
    else
      config |= 1u << 22;
    nic->regs.write32(reg::config, config);
  }
  // The adjusted value is remembered, not the one first read; otherwise this function's own write
  // to bit 22 would look like a change on the next call.
  nic->last_config = config;
  if (config & config_link_up)
    ndev_set_link_status(dev, 0);
  else
    ndev_report_link_down(dev);
}

// Allocates the descriptors, links them in a circle and gives the adapter their address. The
// counters are not set here: they must already be zero, from probe or ring_destroy, to match a
// pointer at slot 0. On failure nothing stays allocated.
[[nodiscard]] int ring_create(dp83815_nic* nic, dp83815_ring* ring) {
  auto* s = static_cast<u8*>(heap_alloc_aligned(ring_bytes, ring_bytes, 0));
  if (!s) return err_nomem;
  if (!wide(nic) && !below_4g(s, ring_bytes)) {
    heap_free_sized(s, ring_bytes);
    return err_high;
  }
  // Clears the status words before the adapter learns the address, so no stale ownership bit is
  // found in a slot.
  memset(s, 0, ring_bytes);
  ring->slots = s;
  for (u32 i = 0; i < slots; i++) {
    // The last slot asks for index 4, which wraps to slot 0 and closes the circle. With a narrow
    // ring at 0x1000, slot 0 links to 0x102c and slot 3 back to 0x100c.
    u64 next = slot_address(nic, ring, i + 1);
    if (wide(nic))
      store_le64(slot(ring, i), next);
    else
      store_le32(slot(ring, i) + narrow_start, static_cast<u32>(next));
  }
  u64 start = slot_address(nic, ring, 0);
  nic->regs.write32(ring->pointer_reg, static_cast<u32>(start));
  if (wide(nic)) nic->regs.write32(ring->pointer_reg + 4, static_cast<u32>(start >> 32));
  return 0;
}

// Takes the address away from the adapter before the memory is freed, then zeroes the counters so
// that a later ring_create starts at slot 0 again.
void ring_destroy(dp83815_nic* nic, dp83815_ring* ring) {
  nic->regs.write32(ring->pointer_reg, 0);
  if (wide(nic)) nic->regs.write32(ring->pointer_reg + 4, 0);
  if (ring->slots) heap_free_sized(ring->slots, ring_bytes);
  ring->slots = nullptr;
  ring->producer = 0;
  ring->consumer = 0;
}

// Posts buffers until all four slots are taken. When allocation fails it just stops with fewer
// posted, and a later poll that finds a cause tries again.
void rx_refill(network_device* dev) {
  dp83815_nic* nic = nic_of(dev);
  dp83815_ring* ring = &nic->rx;
  while (ring->producer - ring->consumer < slots) {
    iochunk_handle buffer(iochunk_alloc(rx_buffer_size));
    if (!buffer) break;
    if (!wide(nic) && !below_4g(buffer->data, rx_buffer_size)) {
      ndev_drop_received(dev, buffer.take(), err_high);
      break;
    }
    u8* s = slot(ring, ring->producer);
    set_buffer(nic, s, bus_address(buffer->data));
    // The buffer address must be in memory before the status word, because writing that word is
    // what hands the slot over.
    mb();
    store_le32(s + cmdsts, rx_post);
    mb();
    nic->rx_buffers[ring->producer % slots] = buffer.release();
    ring->producer++;
    nic->regs.write32(reg::command, command::rx_enable);
  }
}

// Leaves the ring counters alone; ring_destroy, which close calls next, brings them back to zero.
void rx_empty(dp83815_nic* nic) {
  for (iochunk*& buffer : nic->rx_buffers) {
    iochunk_free(buffer);
    buffer = nullptr;
  }
}

int dp83815_open(network_device* dev) {
  dp83815_nic* nic = nic_of(dev);
  const mmio_region& regs = nic->regs;
  const u8* a = dev->link_address;
  for (u32 i = 0; i < 6; i += 2) {
    // Loads the address as three 16-bit words, low byte first, each selected by its byte offset 0,
    // 2 or 4. For 00:11:22:33:44:55 the first data write is 0x31100 and the second 0x33322.
    regs.write32(reg::filter_control, (regs.read32(reg::filter_control) & 0xfffffc00) | i);
    regs.write32(reg::filter_data, (a[i] | u32{a[i + 1]} << 8) | 0x30000);
  }
  if (int rc = ring_create(nic, &nic->tx); rc != 0) return rc;
  regs.write32(tx_config_reg(wide(nic)), 0xd0f01020);
  if (int rc = ring_create(nic, &nic->rx); rc != 0) {
    ring_destroy(nic, &nic->tx);
    return rc;
  }
  regs.write32(rx_config_reg(wide(nic)), 0x58700010);
  // Replaces the address selection left by the loop, and comes before rx_refill because refilling
  // is what enables the receiver.
  regs.write32(reg::filter_control, 0xf0000000);
  rx_refill(dev);
  regs.write32(reg::irq_mask, cause_tx | cause_rx);
  check_link(dev);
  return 0;
}

void dp83815_close(network_device* dev) {
  dp83815_nic* nic = nic_of(dev);
  nic->regs.write32(reg::irq_mask, 0);
  nic->regs.write32(reg::command, command::disable);
  rx_empty(nic);
  ring_destroy(nic, &nic->rx);
  ring_destroy(nic, &nic->tx);
}

// Queues one frame without waiting. The chunk stays in use by the adapter until poll_tx reports it
// finished; a fifth frame before then gets err_ring_full.
int dp83815_transmit(network_device* dev, borrowed_chunk chunk) {
  dp83815_nic* nic = nic_of(dev);
  dp83815_ring* ring = &nic->tx;
  size_t length = iochunk_len(chunk.get());
  if (!wide(nic) && !below_4g(chunk->data, length)) return err_high;
  if (ring->producer - ring->consumer >= slots) return err_ring_full;
  u8* s = slot(ring, ring->producer);
  set_buffer(nic, s, bus_address(chunk->data));
  mb();
  // Sets length and ownership in a single store after the address is in place. A 60-byte frame
  // gives 0xa000003c.
  store_le32(s + cmdsts, (static_cast<u32>(length) & 0xfff) | tx_post);
  mb();
  ring->producer++;
  nic->regs.write32(reg::command, command::tx_enable);
  return 0;
}

// Finishes frames strictly in the order they were sent, stopping at the first slot still owned by
// the adapter. ndev_finish_next_send is given no chunk, so skipping ahead would credit the wrong
// frame.
void poll_tx(network_device* dev) {
  dp83815_ring* ring = &nic_of(dev)->tx;
  while (ring->consumer != ring->producer) {
    u32 status = load_le32(slot(ring, ring->consumer) + cmdsts);
    if (status & own) break;
    ndev_finish_next_send(dev, (status & ok) ? 0 : err_io);
    ring->consumer++;
  }
}

void poll_rx(network_device* dev) {
  dp83815_nic* nic = nic_of(dev);
  dp83815_ring* ring = &nic->rx;
  while (ring->consumer != ring->producer) {
    u32 status = load_le32(slot(ring, ring->consumer) + cmdsts);
    // The adapter sets the ownership bit on a received frame.
    if (!(status & own)) break;
    // Keeps reads of the frame from being done ahead of the status read that says it has arrived.
    rmb();
    u32 n = ring->consumer % slots;
    iochunk_handle buffer(nic->rx_buffers[n]);
    // The handle owns the buffer from here, so the table entry is cleared to stop rx_empty freeing
    // it again.
    nic->rx_buffers[n] = nullptr;
    ring->consumer++;
    if (!buffer) continue;
    size_t length = status & 0xfff;
    // The reported length includes the four-byte FCS, which is cut off: 64 becomes 60. Lengths
    // under four are refused first, since the subtraction would wrap to a huge value.
    if (length < fcs_length || length - fcs_length > iochunk_tailroom(buffer.get())) {
      ndev_drop_received(dev, buffer.take(), err_rx_length);
      continue;
    }
    iochunk_put(buffer.get(), length - fcs_length);
    if (status & ok)
      ndev_queue_received(dev, buffer.take());
    else
      ndev_drop_received(dev, buffer.take(), err_io);
  }
}

void dp83815_poll(network_device* dev) {
  dp83815_nic* nic = nic_of(dev);
  check_link(dev);
  u32 causes = nic->regs.read32(reg::irq_status);
  if (!causes) return;
  if (causes & cause_tx) poll_tx(dev);
  if (causes & cause_rx) poll_rx(dev);
  rx_refill(dev);
}

void dp83815_irq(network_device* dev, int enable) { nic_of(dev)->regs.write32(reg::irq_enable, enable ? 1 : 0); }

constexpr ndev_ops dp83815_ops = {
    .open = dp83815_open,
    .close = dp83815_close,
    .transmit = dp83815_transmit,
    .poll = dp83815_poll,
    .irq = dp83815_irq,
};

// In the shifted form the address lies one bit off word boundaries across words 6 to 9. With w[6]
// = 0x8000 and w[7] = 0x0123 the first word is 0x0247, stored as bytes 47 02. The other form reads
// words 12, 11 and 10 in that order.
void form_address(u32 flags, const u16* w, u8* address) {
  u16 a[3];
  if (flags & flag_shifted_address) {
    for (u32 i = 0; i < 3; i++) a[i] = static_cast<u16>(w[7 + i] << 1 | w[6 + i] >> 15);
  } else {
    a[0] = w[12];
    a[1] = w[11];
    a[2] = w[10];
  }
  for (u32 i = 0; i < 3; i++) store_le16(address + 2 * i, a[i]);
}

}  // namespace

int dp83815_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &dp83815_ops, sizeof(dp83815_nic));
  if (!dev) return err_nomem;
  dp83815_nic* nic = nic_of(dev);
  *nic = dp83815_nic{};
  // The id table supplies these: 3 selects least significant bit first and the shifted address,
  // 0xc the wide layout and link adjustment.
  nic->flags = static_cast<u32>(func->id->driver_data);
  nic->tx = {.slots = nullptr, .producer = 0, .consumer = 0, .count = slots, .pointer_reg = reg::tx_pointer};
  nic->rx = {.slots = nullptr, .producer = 0, .consumer = 0, .count = slots, .pointer_reg = reg::rx_pointer};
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
  nic->eeprom_bus.port.mode = spi_mode_select_active_high;
  nic->eeprom_bus.basher.ops = &dp83815_eeprom_ops;
  nic->eeprom_bus.bit_order = nic->flags & flag_lsb_first;
  spibb_setup(&nic->eeprom_bus);
  nic->eeprom = {.nvs = {.word_shift = 1, .size = 64, .block_size = 1, .read = mwire_eeprom_read, .write = nullptr},
                 .port = &nic->eeprom_bus.port,
                 .slave = 0,
                 .command_len = mwire_command_len,
                 .address_len = 6,
                 .quirks = 0};
  u16 words[32];
  int rc = nvstore_read(&nic->eeprom.nvs, 0, words, sizeof(words));
  if (rc == 0) {
    form_address(nic->flags, words, dev->hw_address);
    rc = ndev_attach(dev);
  }
  // Failures of the EEPROM read and of the attach both end here.
  if (rc != 0) {
    (void)reset(nic);  // unwinding: the first failure is what is reported
    pci_netdev_release(func, dev);
    return rc;
  }
  // Reset stored an inverted configuration value, so this call reports the initial link state.
  check_link(dev);
  return 0;
}

void dp83815_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  ndev_detach(dev);
  (void)reset(nic_of(dev));  // the device goes whatever the adapter says
  pci_netdev_release(func, dev);
}

const pci_id_entry dp83815_ids[dp83815_id_count] = {
    {"dp83815", 0x100b, 0x0020, 3},
    {"dp83820", 0x100b, 0x0022, 0xc},
};

}  // namespace vesk
