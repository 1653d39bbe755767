// The newer Marvell gigabit family: adapter, status ring, list-element
// rings, data path.
#include "drivers/net/sk9sxx.h"

#include "drivers/net/sk9sxx_priv.h"

namespace vesk {
namespace {

using namespace sk9sxx;

namespace reg {
// Byte offsets into BAR0. Those used through port_reg are port 0's and gain port_stride for port
// 1; mac_address steps by 8 per port instead, and ram_timeouts by 0x40.
constexpr u32 control = 0x0004;
constexpr u32 led = 0x0005;
constexpr u32 power = 0x0007;
constexpr u32 irq_mask = 0x000c;
constexpr u32 hw_error_source = 0x0010;
constexpr u32 hw_error_mask = 0x0014;
constexpr u32 irq_source = 0x0024;
constexpr u32 irq_flush = 0x0028;
constexpr u32 mac_address = 0x0100;
constexpr u32 media = 0x0119;
constexpr u32 config = 0x011a;
constexpr u32 chip_id = 0x011b;
constexpr u32 ram_size = 0x011c;
constexpr u32 ports_a = 0x011d;
constexpr u32 ports_b = 0x011e;
constexpr u32 reg_120 = 0x0120;
constexpr u32 timer_control = 0x0138;
constexpr u32 test_control = 0x0158;
constexpr u32 gpio = 0x015c;
constexpr u32 reg_168 = 0x0168;
constexpr u32 ram_timeouts = 0x0190;  // + 0x40 × port
constexpr u32 tx_arbiter_a = 0x0200;
constexpr u32 tx_arbiter_b = 0x0208;
constexpr u32 tx_arbiter = 0x0210;
constexpr u32 rx_fifo_mask = 0x0c4c;
constexpr u32 rx_fifo_threshold = 0x0c50;
constexpr u32 rx_truncation = 0x0c54;
constexpr u32 rx_fifo_level_a = 0x0c58;
constexpr u32 rx_fifo_level_b = 0x0c5a;
constexpr u32 tx_fifo_options = 0x0d40;
constexpr u32 reg_e08 = 0x0e08;
constexpr u32 reg_e18 = 0x0e18;
constexpr u32 reg_e68 = 0x0e68;
constexpr u32 status_control = 0x0e80;
constexpr u32 status_last = 0x0e84;
constexpr u32 status_low = 0x0e88;
constexpr u32 status_high = 0x0e8c;
constexpr u32 status_tx_threshold = 0x0e98;
constexpr u32 status_put = 0x0e9c;
constexpr u32 status_watermark = 0x0eac;
constexpr u32 status_watermark_2 = 0x0ead;
constexpr u32 irq_timer = 0x0eb0;
constexpr u32 irq_timer_control = 0x0eb8;
constexpr u32 tx_timer = 0x0ec0;
constexpr u32 tx_timer_control = 0x0ec8;
constexpr u32 level_timer = 0x0ed0;
constexpr u32 level_timer_control = 0x0ed8;
constexpr u32 phy_reset = 0x0f04;
constexpr u32 link_control = 0x0f10;
constexpr u32 pci_status = 0x1c06;
constexpr u32 pci_phy_power = 0x1c40;
constexpr u32 pcie_80 = 0x1c80;
constexpr u32 pcie_84 = 0x1c84;
constexpr u32 pcie_88 = 0x1c88;
constexpr u32 pcie_94 = 0x1c94;
constexpr u32 pcie_errors = 0x1d04;
}  // namespace reg

// Per queue.
constexpr u32 q_tuning_438 = 0x0438;
constexpr u32 q_tuning_440 = 0x0440;
constexpr u32 q_tuning_442 = 0x0442;
constexpr u32 q_prefetch = 0x0450;
constexpr u32 q_prefetch_last = 0x0454;
constexpr u32 q_prefetch_low = 0x0458;
constexpr u32 q_prefetch_high = 0x045c;
constexpr u32 q_check = 0x0460;
constexpr u32 q_put = 0x0464;
constexpr u32 q_ram_start = 0x0800;
constexpr u32 q_ram_end = 0x0804;
constexpr u32 q_ram_write = 0x0808;
constexpr u32 q_ram_read = 0x080c;
constexpr u32 q_ram_pause_high = 0x0810;
constexpr u32 q_ram_pause_low = 0x0814;
constexpr u32 q_ram_upper = 0x0818;
constexpr u32 q_ram_lower = 0x081c;
constexpr u32 q_ram_control = 0x0828;
constexpr u32 q_ram_read_level = 0x0846;
constexpr u32 q_ram_write_level = 0x084a;

// MAC window offsets used here.
constexpr u32 m_gp_control = 0x04;
constexpr u32 m_tx_control = 0x08;
constexpr u32 m_rx_control = 0x0c;
constexpr u32 m_tx_flow = 0x10;
constexpr u32 m_tx_parameters = 0x14;
constexpr u32 m_serial_mode = 0x18;
constexpr u32 m_source_1 = 0x1c;
constexpr u32 m_source_2 = 0x28;
constexpr u32 m_hash = 0x34;
constexpr u32 m_irq_masks = 0x50;
constexpr u32 m_phy_address = 0x88;
constexpr u32 m_stats_first = 0x100;
constexpr u32 m_stats_last = 0x25c;

// Port 1's bits are port 0's shifted left by eight. Bits 0, 2, 3 and 4 are set for port 0, and
// sk9sxx_poll tests them as transmit check, receive check, MAC event and PHY event.
constexpr u32 port_irq_bits[2] = {0x0000001d, 0x00001d00};
constexpr u32 power_down_bit[2] = {0x04000000, 0x08000000};
constexpr u32 power_extra_bit[2] = {0x10000000, 0x20000000};
constexpr u32 second_tx_queue[2] = {0x200, 0x300};

constexpr u32 irq_hw_error = 1u << 31;
// Bit 31 plus bits 0, 2 and 3 of each port. The PHY bits 4 and 12 are left out because sk9sxx_poll
// tests them outside the block this mask guards.
constexpr u32 irq_handled = 0x80000d0d;
constexpr u32 status_entries = 512;
constexpr u32 status_bytes = status_entries * 8;
constexpr u32 ring_bytes = ring_entries * 8;
constexpr u32 ring_alignment = 4096;
// A 1518-byte Ethernet frame fits. receive_one refuses a reported length above this size, so the
// two must stay in step.
constexpr u16 rx_buffer_size = 1520;
// Bounds one poll: at most 4 passes of 512 elements, 2048 in all, even if the adapter keeps adding
// more.
constexpr u32 status_passes = 4;

// List elements.
constexpr u32 le_address = 0;
// An element is eight bytes: address, length, control, opcode. Status elements share the layout,
// but there the address word carries a frame's status or the transmit indexes.
constexpr u32 le_length = 4;
constexpr u32 le_control = 6;
constexpr u32 le_opcode = 7;
// The opcodes written to the rings already include this bit, as in 0xc1. The two status opcodes
// below do not, since poll_status strips it before comparing: a receive element arrives as 0xe0
// and is matched as 0x60.
constexpr u8 op_owned = 0x80;
constexpr u8 op_high_address = 0xa1;
constexpr u8 op_buffer = 0xc1;
constexpr u8 op_checksum_start = 0x92;
constexpr u8 op_rx_status = 0x60;
constexpr u8 op_tx_index = 0x68;
constexpr u8 control_end_of_packet = 0x80;
constexpr u32 rx_good = 1u << 8;
// fifo_setup writes this same value as a literal to rx_fifo_mask on chips other than chip_b3. It
// leaves out bit 8, rx_good, so receive_one can test the two separately.
constexpr u32 rx_errors = 0x187b;
constexpr u32 rx_fifo_overflow = 1u << 0;

// Pointers are used directly as bus addresses, so this driver depends on memory being mapped one
// to one.
u64 bus_of(const void* p) { return reinterpret_cast<uptr>(p); }
// The end may touch the limit exactly: 0xfffff000 with 0x1000 bytes gives 0x100000000 and passes,
// as the last byte is still below it.
bool below_4g(const void* p, size_t n) { return bus_of(p) + n <= 0x100000000ull; }
sk9sxx::adapter* adapter_of(pci_function* func) { return static_cast<sk9sxx::adapter*>(func->priv); }
u32 port_reg(u32 n, u32 r) { return r + port_stride * n; }
// MAC windows have their own base and stride, unlike port_reg: offset 0x04 is at 0x2804 for port 0
// and at 0x3804 for port 1.
u32 mac_at(u32 n, u32 r) { return 0x2800 + 0x1000 * n + r; }

// The opcode goes last because it carries the owned bit. The adapter learns of the element only
// from the queue's put index, which the caller writes afterwards.
void put_element(u8* e, u32 address, u16 length, u8 control, u8 opcode) {
  store_le32(e + le_address, address);
  store_le16(e + le_length, length);
  e[le_control] = control;
  e[le_opcode] = opcode;
}

// Returns the starting feature mask; probe and fifo_setup add further bits to it later. When known
// comes back false, probe gives up with err_notsup whatever mask was returned.
[[nodiscard]] u64 features_of(u8 chip, u8 revision, bool* known) {
  *known = true;
  switch (chip) {
    case chip_b3: return 0x0c;
    case chip_b4: return 0x8c;
    case chip_b5: return 0xac;
    // Revision 0 of this chip is refused although the chip itself is listed.
    case chip_b6:
      *known = revision != 0;
      return 0x04;
    case chip_b7: return 0x00;
    case chip_b8: return 0xe8;
    case chip_b9: return 0xec;
    case chip_ba: return 0x84;
    default: *known = false; return 0;
  }
}

// The result scales the three timers in setup_adapter, so chips with different clocks get
// proportional counts: 125 gives 125000, 2500 and 12500, while 50 gives 50000, 1000 and 5000.
u32 host_clock(u8 chip) {
  switch (chip) {
    case chip_b3: return 156;
    case chip_b4:
    case chip_b5:
    case chip_b6:
    case chip_b9:
    case chip_ba: return 125;
    case chip_b7: return 100;
    case chip_b8: return 50;
    default: return 100;
  }
}

// Returns null both when memory runs out and when the buffer lies above 4 GiB, as receive elements
// carry only 32 address bits. The two extra bytes make room for the reserve, which adapters with
// packet RAM go without; fifo_setup must therefore have set feature_ram before the first call.
iochunk* rx_alloc(sk9sxx::adapter* nic, u16 size) {
  iochunk* b = iochunk_alloc(size + 2u);
  if (!b) return nullptr;
  // Two bytes in, the IP header lands 4-byte aligned.
  if (!(nic->features & feature_ram)) iochunk_reserve(b, 2);
  if (!below_4g(b->data, size)) {
    iochunk_free(b);
    return nullptr;
  }
  return b;
}

// Appends a buffer at the ring's tail, wrapping after the last entry. The adapter is not told
// here: sk9sxx_open and poll_status write q_put once after a batch.
void rx_post(port* p, u32 address) {
  u8* e = p->rx_ring + 8 * p->rx_put;
  p->rx_put = static_cast<u16>((p->rx_put + 1) % ring_entries);
  e[le_control] = 0;
  put_element(e, address, p->rx_buffer_size, 0, op_buffer);
}

// Gives a queue its share of the packet RAM. The registers count in units of 8 bytes, hence 128
// per KiB: start 0 and size 29 KiB give addresses 0 to 3711. Receive queues also get fill levels,
// here 2784 upper, 1856 lower, 3456 pause high and 928 pause low.
void ramset(sk9sxx::adapter* nic, u32 queue, u32 start_kib, u32 size_kib) {
  const mmio_region& regs = nic->regs;
  u32 s = start_kib * 128, n = size_kib * 128;
  regs.write8(queue + q_ram_control, 2);
  regs.write32(queue + q_ram_start, s);
  regs.write32(queue + q_ram_end, s + n - 1);
  regs.write32(queue + q_ram_write, s);
  regs.write32(queue + q_ram_read, s);
  if (queue == rx_queue[0] || queue == rx_queue[1]) {
    regs.write32(queue + q_ram_upper, n - n / 4);
    regs.write32(queue + q_ram_lower, n / 2);
    // The subtraction is unsigned, so a receive share below 2 KiB (256 units) would wrap to a huge
    // level.
    regs.write32(queue + q_ram_pause_high, n - 256);
    regs.write32(queue + q_ram_pause_low, n / 4);
  } else {
    regs.write8(queue + q_ram_control, 0x20);
  }
  regs.write8(queue + q_ram_control, 8);
}

// Resets the prefetch unit, points it at the ring and only then starts it with 8. The high half
// can be 0 because alloc_ring refuses memory above 4 GiB. The size register takes the last index,
// not the count.
void prefetch_start(const mmio_region& regs, u32 queue, u32 ring) {
  regs.write32(queue + q_prefetch, 1);
  regs.write32(queue + q_prefetch, 2);
  regs.write32(queue + q_prefetch_high, 0);
  regs.write32(queue + q_prefetch_low, ring);
  regs.write16(queue + q_prefetch_last, ring_entries - 1);
  regs.write32(queue + q_prefetch, 8);
}

// Writes the six bytes as three little-endian 16-bit words in registers four bytes apart:
// 00:11:22:33:44:55 goes out as 0x1100, 0x3322, 0x5544.
void write_address(sk9sxx::adapter* nic, u32 n, u32 first, const u8* a) {
  for (u32 i = 0; i < 3; i++) nic->regs.write16(mac_at(n, first + 4 * i), static_cast<u16>(a[2 * i] | a[2 * i + 1] << 8));
}

// Completes frames from tx_reap up to but not including target. With tx_reap 5, tx_put 9 and
// target 8, slots 5, 6 and 7 are finished and slot 8 waits. Slots without a buffer, such as the
// high address element, are just stepped over.
void tx_done(port* p, u32 target) {
  target %= ring_entries;
  u32 i = p->tx_reap;
  // Only slots handed over are completed, whatever index the adapter names.
  for (u32 steps = 0; steps < ring_entries && i != target && i != p->tx_put; steps++) {
    u8* e = p->tx_ring + 8 * i;
    if ((e[le_control] & control_end_of_packet) && p->tx_buffers[i]) {
      ndev_finish_send(p->dev, borrowed_chunk(p->tx_buffers[i]), 0);
    }
    p->tx_buffers[i] = nullptr;
    i = (i + 1) % ring_entries;
  }
  p->tx_reap = static_cast<u16>(i);
  wmb();
}

// Also cleans up after an open that got only part of its memory. Resetting the pointers matters
// beyond this function: sk9sxx_close and poll_status take a null ring to mean that the port is
// closed.
void free_port_memory(port* p) {
  if (p->slots) {
    for (u32 i = 0; i < rx_slots; i++) iochunk_free(p->slots[i].buffer);
    free(p->slots);
  }
  if (p->rx_ring) heap_free_sized(p->rx_ring, ring_bytes);
  if (p->tx_ring) heap_free_sized(p->tx_ring, ring_bytes);
  free(p->tx_buffers);
  p->slots = nullptr;
  p->rx_ring = p->tx_ring = nullptr;
  p->tx_buffers = nullptr;
}

// Memory above 4 GiB is handed back and treated as an allocation failure, since tx_bus and rx_bus
// are 32 bits wide. Clearing the ring ensures that no entry starts out with the owned bit set.
u8* alloc_ring() {
  auto* r = static_cast<u8*>(heap_alloc_aligned(ring_bytes, ring_alignment, 0));
  if (!r) return nullptr;
  if (!below_4g(r, ring_bytes)) {
    heap_free_sized(r, ring_bytes);
    return nullptr;
  }
  memset(r, 0, ring_bytes);
  return r;
}

void mac_setup(sk9sxx::adapter* nic, port* p) {
  const mmio_region& regs = nic->regs;
  u32 n = p->number;
  // Bit 0x20 is set only while the counters are read. The 88 values, one every four bytes from
  // 0x100 to 0x25c, are thrown away, and the saved register value is then restored.
  u16 address_reg = regs.read16(mac_at(n, m_phy_address));
  regs.write16(mac_at(n, m_phy_address), address_reg | 0x20);
  for (u32 r = m_stats_first; r <= m_stats_last; r += 4) (void)regs.read16(mac_at(n, r));
  regs.write16(mac_at(n, m_phy_address), address_reg);
  regs.write16(mac_at(n, m_tx_control), 0x1000);
  regs.write16(mac_at(n, m_rx_control), 0xe000);
  regs.write16(mac_at(n, m_tx_flow), 0xffff);
  regs.write16(mac_at(n, m_tx_parameters), 0xd7c4);
  regs.write16(mac_at(n, m_serial_mode), 0x221e);
  // The address comes from link_address at each open, so a change made while the port is closed
  // takes effect the next time it is opened.
  write_address(nic, n, m_source_2, p->dev->link_address);
  write_address(nic, n, m_source_1, p->dev->link_address);
  for (u32 i = 0; i < 3; i++) regs.write16(mac_at(n, m_irq_masks + 4 * i), 0);
}

void fifo_setup(sk9sxx::adapter* nic, u32 n) {
  const mmio_region& regs = nic->regs;
  u8 chip = nic->chip_id, revision = nic->chip_revision;
  regs.write8(port_reg(n, reg_rx_fifo), 2);
  regs.write32(port_reg(n, reg_rx_fifo), (chip == chip_b8 || chip == chip_b5) ? 0x80088 : 0x88);
  regs.write32(port_reg(n, reg::rx_fifo_mask), chip == chip_b3 ? 0 : 0x187b);
  regs.write32(port_reg(n, reg::rx_fifo_threshold), (chip == chip_b8 && revision == 0) ? 0x178 : 0x0b);
  regs.write8(port_reg(n, reg_tx_fifo), 2);
  regs.write16(port_reg(n, reg_tx_fifo), 8);
  if (!(nic->features & feature_ram)) {
    regs.write16(port_reg(n, reg::rx_fifo_level_b), 0x60);
    regs.write16(port_reg(n, reg::rx_fifo_level_a), 0x80);
    bool wide = chip == chip_b8 || chip == chip_b9 || (chip == chip_b5 && revision != 1);
    regs.write32(port_reg(n, reg_tx_fifo), wide ? 0x40400000 : 0x40000000);
  }
  if (chip == chip_b8 && revision == 0)
    regs.write16(port_reg(n, reg::tx_fifo_options), regs.read16(port_reg(n, reg::tx_fifo_options)) & ~3u);
  // The size register counts 4 KiB units, and zero means there is no packet RAM to divide.
  u32 e = 4u * regs.read8(reg::ram_size);
  if (e) {
    nic->features |= feature_ram;
    // Splits the RAM in favour of receive. Below 16 KiB it is halved; above, receive gets 8 KiB
    // plus two thirds of what exceeds 16. A register value of 12 means 48 KiB: receive gets 64 / 3
    // + 8 = 29 and transmit the remaining 19. Both formulas give 8 at 16 KiB.
    u32 f = e < 16 ? e / 2 : (2 * e - 32) / 3 + 8;
    ramset(nic, rx_queue[n], 0, f);
    ramset(nic, tx_queue[n], f, e - f);
    // The port's second transmit queue is given no RAM; one write to its control register is all
    // it receives in this driver.
    regs.write8(second_tx_queue[n] + q_ram_control, 1);
  }
}

void queue_init(const mmio_region& regs, u32 queue) {
  regs.write32(queue + q_control, 0x16);
  regs.write32(queue + q_control, 0x0d28);
  regs.write32(queue + q_control, 0x80);
}

// Brings a port up in a fixed order: memory, PHY and MAC, FIFOs, transmit queue, receive queue
// with its buffers, and last the put index and interrupts. The shared status ring is already
// running, set up by setup_adapter during probe.
int sk9sxx_open(network_device* dev) {
  port* p = port_of(dev);
  sk9sxx::adapter* nic = p->nic;
  const mmio_region& regs = nic->regs;
  u32 n = p->number;
  ndev_report_link_down(dev);
  p->tx_ring = alloc_ring();
  p->tx_buffers = static_cast<iochunk**>(malloc_zeroed(tx_entries * sizeof(iochunk*)));
  p->rx_ring = alloc_ring();
  p->slots = static_cast<rx_slot*>(malloc_zeroed(rx_slots * sizeof(rx_slot)));
  if (!p->tx_ring || !p->tx_buffers || !p->rx_ring || !p->slots) {
    free_port_memory(p);
    return err_nomem;
  }
  p->tx_reap = 0;
  // Slot 0 holds the high address element, so frames start at slot 1. That element sets the upper
  // address half to 0 for the 32-bit buffer addresses that follow, and it reaches the adapter with
  // the first transmit, which writes a put index past it.
  p->tx_put = 1;
  put_element(p->tx_ring, 0, 0, 0, op_high_address);
  p->tx_bus = static_cast<u32>(bus_of(p->tx_ring));
  p->rx_bus = static_cast<u32>(bus_of(p->rx_ring));

  regs.write8(port_reg(n, reg::phy_reset), 1);
  regs.write8(port_reg(n, reg::phy_reset), 2);
  regs.write8(port_reg(n, reg_mac_control), 2);
  if (nic->chip_id == chip_b3 && nic->chip_revision == 0 && n == 1) {
    regs.write8(port_reg(0, reg_mac_control), 2);
    // The second port's PHY answers only after some MAC resets; bounded.
    for (u32 i = 0; i < 100; i++) {
      // If the expected PHY values have not appeared after 100 resets, open carries on without
      // reporting an error.
      regs.write8(port_reg(1, reg_mac_control), 1);
      regs.write8(port_reg(1, reg_mac_control), 2);
      if (phy_read(nic, 1, 2) == 0x0141 && phy_read(nic, 1, 3) == 0x0c91 && phy_read(nic, 1, 18) == 0) break;
    }
  }
  (void)regs.read8(port_reg(n, reg_mac_irq_source));
  regs.write8(port_reg(n, reg_mac_irq_mask), 8);
  regs.write8(reg::test_control, 2);
  // Undoes the power-down bit that sk9sxx_close sets. The register serves both ports, so it is
  // read and changed rather than overwritten. The writes of 2 and 1 to test_control around it are
  // repeated in close and in the error handling.
  u32 power = regs.read32(reg::pci_phy_power) & ~power_down_bit[n];
  if (nic->chip_id == chip_b3 && nic->chip_revision >= 2) power |= power_extra_bit[n];
  regs.write32(reg::pci_phy_power, power);
  regs.write8(reg::test_control, 1);
  if (nic->chip_id == chip_b7) (void)phy_write(nic, n, 0, 0x1000);
  else if (nic->features & feature_pcie) regs.write8(port_reg(n, reg::phy_reset), 2);
  phy_init(nic, n);
  mac_setup(nic, p);
  // Must run before the receive buffers are allocated, because it may set feature_ram and rx_alloc
  // chooses the buffer's start by that flag.
  fifo_setup(nic, n);

  u32 tq = tx_queue[n], rq = rx_queue[n];
  queue_init(regs, tq);
  regs.write32(tq + q_tuning_440, 0x600);
  if (nic->chip_id == chip_b5 && nic->chip_revision == 2) regs.write32(tq + q_tuning_438, 0x80000000);
  if (nic->chip_id == chip_b4 && nic->chip_revision == 1) regs.write16(tq + q_tuning_442, 0x1a0);
  prefetch_start(regs, tq, p->tx_bus);

  p->rx_slot_index = 0;
  p->rx_put = 0;
  queue_init(regs, rq);
  regs.write32(rq + q_tuning_440, pci_capability_find(nic->func, 0x10) ? 0x80 : 0x600);
  if (nic->chip_id == chip_b4 && (nic->chip_revision == 2 || nic->chip_revision == 3))
    regs.write32(rq + q_tuning_438, 0x01000000);
  prefetch_start(regs, rq, p->rx_bus);
  if (!(nic->features & feature_no_checksum_start)) {
    // Takes receive slot 0, so on these chips the buffers begin at slot 1. Both halves of
    // 0x000e000e are 14, the length of an Ethernet header.
    u8* e = p->rx_ring + 8 * p->rx_put;
    p->rx_put = static_cast<u16>((p->rx_put + 1) % ring_entries);
    put_element(e, 0x000e000e, 0, 0, op_checksum_start);
    regs.write32(rq + q_control, 0x1000);
  }
  p->rx_buffer_size = rx_buffer_size;
  for (u32 i = 0; i < rx_slots; i++) {
    iochunk* b = rx_alloc(nic, p->rx_buffer_size);
    if (!b) {
      free_port_memory(p);
      return err_nomem;
    }
    // Slots are filled and posted in the same order. receive_one relies on this: it finds a
    // frame's buffer by counting slots, not by any address from the adapter.
    p->slots[i] = {b, static_cast<u32>(bus_of(b->data))};
    rx_post(p, p->slots[i].address);
  }
  regs.write32(port_reg(n, reg::rx_truncation), 0x17a);
  regs.write32(port_reg(n, reg_rx_fifo), 0x08000000);
  mb();
  // The barrier above makes the elements visible first; this index then hands over the whole
  // batch.
  regs.write16(rq + q_put, p->rx_put);
  // The mask is shared by both ports and keeps the two top bits from probe, so only this port's
  // bits are added.
  regs.write32(reg::irq_mask, regs.read32(reg::irq_mask) | port_irq_bits[n]);
  // Fills all 64 bits of the hash filter, so every multicast address matches.
  for (u32 i = 0; i < 4; i++) regs.write16(mac_at(n, m_hash + 4 * i), 0xffff);
  regs.write16(mac_at(n, m_rx_control), regs.read16(mac_at(n, m_rx_control)) | 0x8000);
  return 0;
}

// Stops the port's interrupts, MAC, queues and prefetch units before releasing memory, as the
// adapter could otherwise still read or write the rings and buffers. The other port and the status
// ring stay in use.
void sk9sxx_close(network_device* dev) {
  port* p = port_of(dev);
  sk9sxx::adapter* nic = p->nic;
  const mmio_region& regs = nic->regs;
  // A port that never opened, or whose open failed, has no ring and nothing to stop.
  if (!p->tx_ring) return;
  u32 n = p->number;
  u32 tq = tx_queue[n], rq = rx_queue[n];
  regs.write32(reg::irq_mask, regs.read32(reg::irq_mask) & ~port_irq_bits[n]);
  mac_reset(nic, n);
  regs.write32(tq + q_control, 0x200);
  regs.write8(tq + q_ram_control, 5);
  regs.write16(mac_at(n, m_gp_control), regs.read16(mac_at(n, m_gp_control)) & 0xe7ff);
  regs.write8(port_reg(n, reg::phy_reset), 1);
  // Port 0 of a two-port chip_b3 revision 0 is exempt from this write. On the same chip, opening
  // port 1 writes port 0's MAC control as well, so the second port is tied to the first.
  if (!(nic->chip_id == chip_b3 && nic->chip_revision == 0 && nic->port_count == 2 && n == 0))
    regs.write8(port_reg(n, reg_mac_control), 1);
  regs.write8(port_reg(n, reg::tx_arbiter), 0x54);
  regs.write32(port_reg(n, reg::tx_arbiter_a), 0);
  regs.write32(port_reg(n, reg::tx_arbiter_b), 0);
  regs.write32(tq + q_control, 0x11);
  regs.write32(tq + q_prefetch, 1);
  regs.write8(tq + q_ram_control, 1);
  regs.write8(rq + q_ram_control, 4);
  // Waits for the receive RAM's read and write levels to meet before the queue is stopped, but for
  // a limited number of reads so that a stuck adapter cannot hang close.
  for (u32 i = 0; i < 65535; i++)
    if (regs.read8(rq + q_ram_read_level) == regs.read8(rq + q_ram_write_level)) break;
  regs.write32(rq + q_control, 0x11);
  regs.write32(rq + q_prefetch, 1);
  mb();
  regs.write8(port_reg(n, reg_rx_fifo), 1);
  regs.write8(port_reg(n, reg_tx_fifo), 1);
  regs.write8(port_reg(n, reg::phy_reset), 2);
  regs.write8(port_reg(n, reg_mac_control), 2);
  phy_shutdown(nic, n);
  regs.write8(reg::test_control, 2);
  regs.write32(reg::pci_phy_power, regs.read32(reg::pci_phy_power) | power_down_bit[n]);
  regs.write8(reg::test_control, 1);
  regs.write16(reg::led, 1);
  // With tx_put as the target, each frame still held is given back to the network layer before
  // tx_buffers is freed.
  tx_done(p, p->tx_put);
  memset(p->rx_ring, 0, ring_bytes);
  free_port_memory(p);
}

// Queues one frame in a single element. On success the driver keeps the chunk in tx_buffers until
// tx_done or close finishes it; on err_busy or err_inval nothing is stored.
int sk9sxx_transmit(network_device* dev, borrowed_chunk chunk) {
  port* p = port_of(dev);
  // One slot stays empty so that a full ring cannot look like an empty one: with tx_reap at 0, the
  // ring counts as full once tx_put reaches the last slot.
  if (p->tx_put % ring_entries == (p->tx_reap + ring_entries - 1) % ring_entries) return err_busy;
  size_t length = iochunk_len(chunk.get());
  // The ring's high address element says 0: the frame must lie below 4 GiB.
  if (!below_4g(chunk->data, length)) return err_inval;
  u32 at = p->tx_put;
  u8* e = p->tx_ring + 8 * at;
  put_element(e, static_cast<u32>(bus_of(chunk->data)), static_cast<u16>(length), 0, op_buffer);
  p->tx_buffers[at] = chunk.get();
  p->tx_put = static_cast<u16>((at + 1) % ring_entries);
  e[le_control] = control_end_of_packet;
  // The element must be in memory before the index write lets the adapter fetch it.
  mb();
  p->nic->regs.write16(tx_queue[p->number] + q_put, p->tx_put);
  return 0;
}

// Handles one receive status element for an open port.
void receive_one(port* p, u32 status, u16 length) {
  sk9sxx::adapter* nic = p->nic;
  // Buffers are used in the order they were posted, so the next slot in turn belongs to this
  // frame. The index advances even for bad frames, since those use up a buffer too.
  rx_slot& slot = p->slots[p->rx_slot_index];
  p->rx_slot_index = static_cast<u16>((p->rx_slot_index + 1) % rx_slots);
  // The frame length appears twice, in bits 16 to 30 of the status and in the element itself.
  // Status 0x004e0100 with length 78 is accepted: 0x4e is 78, rx_good is set and no error bit is.
  u32 frame_length = (status >> 16) & 0x7fff;
  bool same = length == frame_length && length <= p->rx_buffer_size;
  // On chip_b8 revision 0 the status bits are ignored and matching lengths alone decide.
  bool good = (nic->chip_id == chip_b8 && nic->chip_revision == 0 && same) ||
              (!(status & rx_errors) && (status & rx_good) && same);
  bool handed_up = false;
  if (good) {
    // The replacement is allocated before the full buffer is given away, so a slot is never left
    // empty. If that fails, the old buffer stays in the slot, is posted again, and its frame is
    // lost.
    if (iochunk* fresh = rx_alloc(nic, p->rx_buffer_size)) {
      iochunk* old = slot.buffer;
      slot = {fresh, static_cast<u32>(bus_of(fresh->data))};
      iochunk_put(old, length);
      ndev_queue_received(p->dev, iochunk_handle(old));
      handed_up = true;
    }
  } else if (status & rx_errors) {
    ndev_drop_received(p->dev, iochunk_handle(), (status & rx_fifo_overflow) ? err_busy : err_io);
  } else if (status & rx_good) {
    ndev_drop_received(p->dev, iochunk_handle(), err_inval);
  }
  rx_post(p, slot.address);
  if (!handed_up) ndev_drop_received(p->dev, iochunk_handle(), err_nomem);
}

// Drains the status ring both ports share, then reports the reposted receive buffers. The put
// index is read again on each pass to pick up elements that arrived meanwhile; a pass that handles
// nothing ends the loop.
void poll_status(sk9sxx::adapter* nic) {
  const mmio_region& regs = nic->regs;
  bool received[2] = {false, false};
  for (u32 pass = 0; pass < status_passes; pass++) {
    u32 put = regs.read16(reg::status_put) % status_entries;
    if (put == nic->status_index) break;
    mb();
    u32 handled = 0;
    // Runs up to the put index across the wrap: from 510 to 2 it handles 510, 511, 0 and 1.
    while (nic->status_index != put && handled < status_entries) {
      u8* e = nic->status + 8 * nic->status_index;
      // The index can run ahead of the element's contents; without the owned bit the element is
      // left for a later pass or poll.
      if (!(e[le_opcode] & op_owned)) break;
      nic->status_index = (nic->status_index + 1) % status_entries;
      handled++;
      u8 opcode = e[le_opcode] & static_cast<u8>(~op_owned);
      // Clears the owned bit, so that after the ring wraps this old element cannot be taken for a
      // new one.
      e[le_opcode] = 0;
      u32 n = e[le_control] & 1;
      u32 address = load_le32(e + le_address);
      u16 length = load_le16(e + le_length);
      if (opcode == op_rx_status) {
        // An element for a port that is absent or closed has no slot to go to.
        port* p = port_at(nic, n);
        if (!p || !p->rx_ring) continue;
        receive_one(p, address, length);
        received[n] = true;
      } else if (opcode == op_tx_index) {
        port* p0 = port_at(nic, 0);
        // One element reports both ports' transmit indexes, 12 bits each. Address 0x2a000013 with
        // length 0x0001 gives port 0 index 0x013 and port 1 index 0x12a, the low nibble of the
        // length supplying the top bits.
        if (p0 && p0->tx_ring) tx_done(p0, address & 0xfff);
        port* p1 = port_at(nic, 1);
        if (p1 && p1->tx_ring) tx_done(p1, ((length & 0xf) << 8) | (address >> 24));
      }
    }
    if (!handled) break;
  }
  regs.write32(reg::status_control, 0x10);
  for (u32 n = 0; n < 2; n++) {
    port* p = port_at(nic, n);
    if (!received[n] || !p || !p->rx_ring) continue;
    mb();
    // Written once per port after the batch, with a barrier first so that the adapter sees the
    // reposted elements before the index.
    regs.write16(rx_queue[n] + q_put, p->rx_put);
  }
}

// Serves the whole adapter, not just the device passed in: events and the status ring are shared,
// so polling either port also handles the other's traffic.
void sk9sxx_poll(network_device* dev) {
  sk9sxx::adapter* nic = port_of(dev)->nic;
  const mmio_region& regs = nic->regs;
  u32 s = regs.read32(reg::irq_source);
  if (s & irq_handled) {
    if (s & irq_hw_error) {
      // Sources masked out at probe, such as bit 25 on some adapters, are not acted on here.
      u32 e = regs.read32(reg::hw_error_source) & regs.read32(reg::hw_error_mask);
      if (e & (1u << 29)) regs.write8(reg::reg_e18, 1);
      if (e & (3u << 26)) {
        regs.write8(reg::test_control, 2);
        // Error bits in the PCI status register clear when written as one, so setting them here
        // acknowledges them.
        regs.write16(reg::pci_status, regs.read16(reg::pci_status) | 0xf100);
        regs.write8(reg::test_control, 1);
      }
      if (e & (1u << 25)) {
        regs.write8(reg::test_control, 2);
        (void)regs.read32(reg::pcie_errors);
        regs.write32(reg::pcie_errors, 0xffffffff);
        (void)regs.read32(reg::pcie_errors);
        regs.write8(reg::test_control, 1);
      }
      if (e & 0x3f) hw_error(nic, 0, e & 0x3f);
      // Port 1's errors sit eight bits above port 0's and are shifted down, so hw_error sees the
      // same numbering for both: 0x0500 becomes 5 for port 1.
      if ((e & 0x3f00) && port_at(nic, 1)) hw_error(nic, 1, (e >> 8) & 0x3f);
    }
    if ((s & (1u << 3)) && port_at(nic, 0)) mac_event(nic, 0);
    if ((s & (1u << 11)) && port_at(nic, 1)) mac_event(nic, 1);
    const u32 check_bits[4] = {1u << 2, 1u << 10, 1u << 0, 1u << 8};
    const u32 check_queues[4] = {rx_queue[0], rx_queue[1], tx_queue[0], tx_queue[1]};
    for (u32 i = 0; i < 4; i++) {
      if (!(s & check_bits[i])) continue;
      (void)regs.read16(check_queues[i] + q_check);
      regs.write32(check_queues[i] + q_control, 0x0400);
    }
  }
  if (s & (1u << 4)) phy_event(nic, 0);
  if (s & (1u << 12)) phy_event(nic, 1);
  poll_status(nic);
  // Restarts the transmit timer by writing 2 and then 4, but only when the register still reads 4,
  // the value setup_adapter started it with.
  if (regs.read8(reg::tx_timer_control) == 4) {
    regs.write8(reg::tx_timer_control, 2);
    regs.write8(reg::tx_timer_control, 4);
  }
  (void)regs.read32(reg::irq_flush);
}

// Changes only this port's bits. The other port's bits and the two top bits set in probe are kept.
void sk9sxx_irq(network_device* dev, int enable) {
  port* p = port_of(dev);
  const mmio_region& regs = p->nic->regs;
  u32 mask = regs.read32(reg::irq_mask);
  regs.write32(reg::irq_mask, enable ? mask | port_irq_bits[p->number] : mask & ~port_irq_bits[p->number]);
}

constexpr ndev_ops sk9sxx_ops = {
    .open = sk9sxx_open,
    .close = sk9sxx_close,
    .transmit = sk9sxx_transmit,
    .poll = sk9sxx_poll,
    .irq = sk9sxx_irq,
};

// Clears the adapter's pointer and swaps in the null operations before giving up the reference, so
// a device someone else still holds can no longer call into this driver. Does nothing for an
// absent port.
void drop_port(sk9sxx::adapter* nic, u32 n) {
  network_device* dev = nic->ports[n];
  if (!dev) return;
  dev->op = &ndev_null_ops;
  nic->ports[n] = nullptr;
  ndev_put(dev);
}

[[nodiscard]] int create_port(sk9sxx::adapter* nic, u32 n) {
  network_device* dev = ether_create_device(sizeof(port));
  if (!dev) return err_nomem;
  // Stored before ndev_attach so that on failure the caller can clean up with drop_port. If the
  // allocation itself failed, the entry stays null and drop_port returns at once.
  nic->ports[n] = dev;
  dev->parent = &nic->func->dev;
  dev->op = &sk9sxx_ops;
  port* p = port_of(dev);
  *p = port{};
  p->nic = nic;
  p->dev = dev;
  p->number = n;
  if (nic->features & feature_fibre) p->advertised = 0x470;
  else if (nic->features & feature_gigabit) p->advertised = 0xff;
  else p->advertised = 0xcf;
  p->speed = 0xffff;
  p->autoneg = 1;
  p->duplex = 0xff;
  p->flow_setting = 3;
  // Each port's six address bytes start 8 apart: 0x100 for port 0 and 0x108 for port 1.
  for (u32 i = 0; i < 6; i++) dev->hw_address[i] = nic->regs.read8(reg::mac_address + 8 * n + i);
  return ndev_attach(dev);
}

// Sets up what both ports share, once per probe: arbiters, error mask, status ring and timers. It
// expects status_bus and the chip identity to be filled in already.
void setup_adapter(sk9sxx::adapter* nic, u32 hw_error_mask) {
  const mmio_region& regs = nic->regs;
  for (u32 n = 0; n < nic->port_count; n++) {
    regs.write8(port_reg(n, reg::link_control), 1);
    regs.write8(port_reg(n, reg::link_control), 2);
    if (nic->chip_id == chip_b9 || nic->chip_id == chip_b5) regs.write16(port_reg(n, reg_mac_control), 0x2a00);
  }
  regs.write32(reg::reg_168, 1);
  regs.write8(reg::timer_control, 2);
  regs.write8(reg::timer_control, 1);
  regs.write8(reg::led, 2);
  regs.write32(reg::reg_e08, 1);
  regs.write8(reg::reg_e18, 2);
  regs.write8(reg::reg_e18, 1);
  for (u32 n = 0; n < nic->port_count; n++) {
    regs.write8(port_reg(n, reg::tx_arbiter), 2);
    regs.write16(reg_ram_control + 0x40 * n, 2);
    // Twelve byte-wide timeouts per port, from 0x190 for port 0 and from 0x1d0 for port 1.
    for (u32 i = 0; i < 12; i++) regs.write8(reg::ram_timeouts + 0x40 * n + i, 0x24);
  }
  regs.write32(reg::hw_error_mask, hw_error_mask);
  for (u32 n = 0; n < nic->port_count; n++) mac_reset(nic, n);

  memset(nic->status, 0, status_bytes);
  nic->status_index = 0;
  // The status unit is reset with 1 and 2, given its address and last index, and started with 8
  // only after that. The timers have their counts loaded first and are started last.
  regs.write32(reg::status_control, 1);
  regs.write32(reg::status_control, 2);
  regs.write32(reg::status_low, nic->status_bus);
  regs.write32(reg::status_high, 0);
  regs.write16(reg::status_last, status_entries - 1);
  regs.write16(reg::status_tx_threshold, 10);
  regs.write8(reg::status_watermark, 16);
  regs.write8(reg::status_watermark_2, (nic->chip_id == chip_b3 && nic->chip_revision == 0) ? 4 : 16);
  u32 clock = host_clock(nic->chip_id);
  regs.write32(reg::tx_timer, clock * 1000);
  regs.write32(reg::level_timer, clock * 20);
  regs.write32(reg::irq_timer, clock * 100);
  regs.write32(reg::status_control, 8);
  regs.write8(reg::tx_timer_control, 4);
  regs.write8(reg::level_timer_control, 4);
  regs.write8(reg::irq_timer_control, 4);
}

void free_adapter(sk9sxx::adapter* nic) {
  if (nic->status) heap_free_sized(nic->status, status_bytes);
  free(nic);
}

}  // namespace

// Identifies the chip, resets and configures it, then registers one or two ports. No rings or
// receive buffers are allocated here; each port gets those when it opens.
int sk9sxx_probe(pci_function* func) {
  pci_enable_function(func);
  auto* nic = static_cast<sk9sxx::adapter*>(malloc_zeroed(sizeof(sk9sxx::adapter)));
  if (!nic) return err_nomem;
  u64 base = pci_bar_base(func, pci_reg_bar0);
  nic->status = static_cast<u8*>(heap_alloc_aligned(status_bytes, status_bytes, 0));
  // The status ring also has to lie below 4 GiB, since its address is kept in 32 bits and
  // setup_adapter writes 0 as the upper half.
  if (!base || !nic->status || !below_4g(nic->status, status_bytes)) {
    free_adapter(nic);
    return err_nomem;
  }
  nic->status_bus = static_cast<u32>(bus_of(nic->status));
  memset(nic->status, 0, status_bytes);
  nic->regs = mmio_map(base);
  nic->func = func;
  const mmio_region& regs = nic->regs;

  regs.write32(reg::pcie_80, 0);
  regs.write8(reg::control, 2);
  nic->chip_id = regs.read8(reg::chip_id);
  // The revision is the upper four bits of the register: 0x20 means revision 2.
  nic->chip_revision = regs.read8(reg::config) >> 4;
  nic->media = regs.read8(reg::media);
  bool known = false;
  nic->features = features_of(nic->chip_id, nic->chip_revision, &known);
  if (!known) {
    free_adapter(nic);
    return err_notsup;
  }
  if (nic->media == 'S' || nic->media == 'L' || nic->media == 'P') nic->features |= feature_fibre;
  // A second port needs both low bits of ports_b set and bit 7 of ports_a clear. This is read
  // before ports_a is overwritten further down.
  nic->port_count = ((regs.read8(reg::ports_b) & 3) == 3 && !(regs.read8(reg::ports_a) & 0x80)) ? 2 : 1;

  if (nic->chip_id == chip_b5) regs.write16(reg::reg_e68, regs.read16(reg::reg_e68) & 0xfcfc);
  else regs.write8(reg::reg_e68, 8);
  regs.write16(reg::control, 0x1000);
  regs.write8(reg::control, 1);
  regs.write8(reg::control, 2);
  regs.write8(reg::test_control, 2);
  regs.write16(reg::pci_status, regs.read16(reg::pci_status) | 0xf100);
  regs.write8(reg::control, 8);

  u32 hw_error_mask = 0x2c003f3f;
  if (pci_capability_find(func, 0x10)) {
    regs.write32(reg::pcie_errors, 0xffffffff);
    // Bit 25 is enabled only on PCI Express adapters, and only if it is no longer pending after
    // the errors were cleared. A bit that stays set would otherwise keep signalling; sk9sxx_poll
    // reads the same mask and ignores it too.
    if (!(regs.read32(reg::hw_error_source) & (1u << 25))) hw_error_mask = 0x2e003f3f;
  }
  regs.write8(reg::power, 0xa6);
  regs.write32(reg::reg_120, 1);
  bool late_b3 = nic->chip_id == chip_b3 && nic->chip_revision >= 2;
  // sk9sxx_remove writes the opposite value: 0 for late chip_b3 revisions and 0x77 for the others.
  regs.write8(reg::ports_a, late_b3 ? 0x77 : 0);
  if (nic->features & feature_pcie) {
    regs.write32(reg::pcie_80, 0);
    regs.write32(reg::pcie_84, regs.read32(reg::pcie_84) & 0xf000);
    regs.write32(reg::pcie_88, regs.read32(reg::pcie_88) & 0x18000000);
    regs.write32(reg::pcie_94, 0);
    regs.write32(reg::gpio, regs.read32(reg::gpio) | 0x2000);
  }
  regs.write8(reg::test_control, 1);
  setup_adapter(nic, hw_error_mask);

  if (int rc = create_port(nic, 0); rc != 0) {
    // drop_port also copes with a device that was never allocated. The chip's control register
    // gets 1 before the status ring it was told about is freed.
    drop_port(nic, 0);
    regs.write8(reg::control, 1);
    free_adapter(nic);
    return rc;
  }
  // Enables the two top bits, among them the hardware error bit, for as long as the adapter is
  // bound. Ports add their own bits when they open.
  regs.write32(reg::irq_mask, 0xc0000000);
  // A second port that cannot be registered is left out; the first works.
  if (nic->port_count == 2 && create_port(nic, 1) != 0) drop_port(nic, 1);
  func->priv = nic;
  return 0;
}

// Undoes probe: ports are detached while the registers still work, then interrupts are masked and
// the chip is put into reset, and only after that are the devices and the status ring released.
void sk9sxx_remove(pci_function* func) {
  sk9sxx::adapter* nic = adapter_of(func);
  if (!nic) return;
  const mmio_region& regs = nic->regs;
  // Counts down through 1 and 0, so the ports go in the reverse order of their creation.
  for (u32 n = 2; n-- > 0;)
    if (nic->ports[n]) ndev_detach(nic->ports[n]);
  regs.write32(reg::irq_mask, 0);
  regs.write8(reg::ports_a, (nic->chip_id == chip_b3 && nic->chip_revision >= 2) ? 0 : 0x77);
  regs.write16(reg::led, 1);
  regs.write8(reg::control, 1);
  for (u32 n = 2; n-- > 0;) drop_port(nic, n);
  free_adapter(nic);
  // A second call then finds no adapter and returns early.
  func->priv = nullptr;
}

// Each entry gives a name, vendor ID and device ID. A match only gets a board as far as probe; the
// chip ID register decides whether it is supported. Adding a row means raising sk9sxx_id_count
// too, or the array will not compile.
const pci_id_entry sk9sxx_ids[sk9sxx_id_count] = {
    {"sk9sxx", 0x1148, 0x9000, 0},    {"sk9exx", 0x1148, 0x9e00, 0},    {"dge560t", 0x1186, 0x4b00, 0},
    {"dge550sx", 0x1186, 0x4001, 0},  {"dge560sx", 0x1186, 0x4b02, 0},  {"dge550t", 0x1186, 0x4b03, 0},
    {"m88e8021", 0x11ab, 0x4340, 0},  {"m88e8022", 0x11ab, 0x4341, 0},  {"m88e8061", 0x11ab, 0x4342, 0},
    {"m88e8062", 0x11ab, 0x4343, 0},  {"m88e8021b", 0x11ab, 0x4344, 0}, {"m88e8022b", 0x11ab, 0x4345, 0},
    {"m88e8061b", 0x11ab, 0x4346, 0}, {"m88e8062b", 0x11ab, 0x4347, 0}, {"m88e8035", 0x11ab, 0x4350, 0},
    {"m88e8036", 0x11ab, 0x4351, 0},  {"m88e8038", 0x11ab, 0x4352, 0},  {"m88e8039", 0x11ab, 0x4353, 0},
    {"m88e8040", 0x11ab, 0x4354, 0},  {"m88e8040t", 0x11ab, 0x4355, 0}, {"m88ec033", 0x11ab, 0x4356, 0},
    {"m88e8042", 0x11ab, 0x4357, 0},  {"m88e8048", 0x11ab, 0x435a, 0},  {"m88e8052", 0x11ab, 0x4360, 0},
    {"m88e8050", 0x11ab, 0x4361, 0},  {"m88e8053", 0x11ab, 0x4362, 0},  {"m88e8055", 0x11ab, 0x4363, 0},
    {"m88e8056", 0x11ab, 0x4364, 0},  {"m88e8070", 0x11ab, 0x4365, 0},  {"m88ec036", 0x11ab, 0x4366, 0},
    {"m88ec032", 0x11ab, 0x4367, 0},  {"m88ec034", 0x11ab, 0x4368, 0},  {"m88ec042", 0x11ab, 0x4369, 0},
    {"m88e8058", 0x11ab, 0x436a, 0},  {"m88e8071", 0x11ab, 0x436b, 0},  {"m88e8072", 0x11ab, 0x436c, 0},
    {"m88e8055b", 0x11ab, 0x436d, 0}, {"m88e8075", 0x11ab, 0x4370, 0},  {"m88e8057", 0x11ab, 0x4380, 0},
};

}  // namespace vesk
