// The older Marvell gigabit family: adapter, control block, rings, data path.
#include "drivers/net/ge940.h"

#include "drivers/net/ge940_priv.h"

namespace vesk {
namespace {

using namespace ge940;

namespace reg {
constexpr u32 control = 0x0004;
constexpr u32 led = 0x0006;
constexpr u32 power = 0x0007;
constexpr u32 irq_source = 0x0008;
constexpr u32 irq_mask = 0x000c;
constexpr u32 hw_error_source = 0x0010;
constexpr u32 hw_error_mask = 0x0014;
constexpr u32 special_source = 0x0018;
constexpr u32 mac_address = 0x0100;
constexpr u32 media = 0x0119;
constexpr u32 config = 0x011a;
constexpr u32 chip_id = 0x011b;
constexpr u32 ram_size = 0x011c;
constexpr u32 phy_type = 0x011d;
constexpr u32 timer_control = 0x0138;
constexpr u32 moderation_count = 0x0140;
constexpr u32 moderation_control = 0x0148;
constexpr u32 moderation_mask = 0x014c;
constexpr u32 test_control = 0x0158;
constexpr u32 test_control_2 = 0x0159;
constexpr u32 blink_count = 0x0170;
constexpr u32 blink_control = 0x0178;
constexpr u32 ram_timeouts = 0x0190;
constexpr u32 ram_control = 0x01a0;
constexpr u32 packet_arbiter_timeouts = 0x01d0;
constexpr u32 tx_arbiter_a = 0x0200;
constexpr u32 tx_arbiter_b = 0x0208;
constexpr u32 tx_arbiter = 0x0210;
constexpr u32 rx_fifo_reset = 0x0c48;
constexpr u32 mac1_rx_fifo_reset = 0x0d1c;
constexpr u32 tx_fifo_reset = 0x0d48;
constexpr u32 mac1_tx_fifo_reset = 0x0c1c;
constexpr u32 link_control = 0x0f10;
}  // namespace reg

// Per queue.
constexpr u32 q_descriptor_low = 0x0420;
// Queue registers are addressed as queue base plus one of these offsets. The transmit queue of
// port 1 has base 0x380, so its control register is at 0x380 + 0x434 = 0x7b4.
constexpr u32 q_descriptor_high = 0x0424;
constexpr u32 q_control = 0x0434;
constexpr u32 q_watermark = 0x0438;
constexpr u32 q_ram_start = 0x0800;
constexpr u32 q_ram_end = 0x0804;
constexpr u32 q_ram_write = 0x0808;
constexpr u32 q_ram_read = 0x080c;
constexpr u32 q_ram_upper = 0x0810;
constexpr u32 q_ram_lower = 0x0814;
constexpr u32 q_ram_control = 0x0828;

constexpr u32 rx_queue[2] = {0x000, 0x080};
constexpr u32 tx_queue[2] = {0x280, 0x380};
// The two sets share no bit with each other or with the adapter-wide bits 0x80800000, so one port
// can be opened, closed or masked without disturbing the other's interrupts.
constexpr u32 port_irq_bits[2] = {0x28210080, 0x14082002};

constexpr u8 q_clear_irq = 0x02;
constexpr u8 q_start = 0x10;
// Start and clear-interrupt in one write: 0x10 | 0x02.
constexpr u8 q_start_rx = 0x12;
constexpr u8 q_stop = 0x20;
// The two reset words use neighbouring bits of the same pairs, odd bits 9 to 21 to leave reset and
// even bits 8 to 20 to enter it. Both need a 32-bit write, since their low byte, where the byte
// commands go, is zero.
constexpr u32 q_leave_reset = 0x002aaa00;
constexpr u32 q_enter_reset = 0x00155500;
constexpr u8 ram_reset_off = 2;
constexpr u8 ram_store_forward = 0x20;
constexpr u8 ram_operate = 8;
constexpr u8 ram_reset_on = 1;
constexpr u8 ram_reset_stop = 5;

constexpr u8 control_reset_on = 1;
constexpr u8 control_reset_off = 2;
constexpr u8 control_master_off = 8;
constexpr u16 control_kept = 0x3800;  // bits 11-13
constexpr u16 control_bus_kind = 0x0300;
constexpr u32 special_phy_event = 1u << 23;
constexpr u32 irq_phy_event = 0x00800000;

constexpr u32 descriptor_bytes = 32;
constexpr u32 slots = 8;
// One block holds both rings: 2 * 8 * 32 = 512 bytes, the receive half first and the transmit half
// after it.
constexpr u32 dma_bytes = 2 * slots * descriptor_bytes;
constexpr u32 rx_buffer_size = 1536;
// Descriptor fields.
constexpr u32 d_control = 0x00;
constexpr u32 d_next = 0x04;
constexpr u32 d_low = 0x08;
constexpr u32 d_high = 0x0c;
constexpr u32 d_status = 0x10;
constexpr u32 d_checksum2 = 0x18;
constexpr u32 d_checksum1 = 0x1a;
constexpr u32 d_start2 = 0x1c;
constexpr u32 d_start1 = 0x1e;
// Set while the hardware owns the descriptor. The driver may touch a slot only while this is
// clear, and sets it last when handing the slot over.
constexpr u32 d_owned = 1u << 31;
constexpr u32 d_count = 0xffff;
// The low 16 bits carry the buffer size, 0x0600 = 1536, so this must change together with
// rx_buffer_size.
constexpr u32 rx_posted = 0xc8560600;
// Also has the owned bit set, but with a count of zero: the slot is handed over without a buffer
// when allocation failed.
constexpr u32 rx_empty = 0xc8560000;
constexpr u32 tx_posted = 0xe9550000;
constexpr u16 checksum_start = 14;

// Uses the pointer value itself as the bus address, which holds only where memory is identity
// mapped for the device.
u64 bus_of(const void* p) { return reinterpret_cast<uptr>(p); }
ge940::adapter* adapter_of(pci_function* func) { return static_cast<ge940::adapter*>(func->priv); }

// Frees the element array alone. The descriptors belong to the port's DMA block, and receive
// buffers must be released first because they are found through the elements. Clearing the ring
// makes a repeated call harmless.
void ge940_ring_free(ring* r) {
  if (r->elements) heap_free_sized(r->elements, slots * sizeof(element));
  *r = ring{};
}

// Builds two matching circles over one half of the DMA block: elements linked by pointer for the
// driver, descriptors linked by bus address for the hardware. Slot 7 links back to slot 0 in both.
// On failure the ring is left untouched.
[[nodiscard]] int ge940_ring_setup(ring* r, u8* half) {
  auto* e = static_cast<element*>(heap_alloc_aligned(slots * sizeof(element), alignof(element), 0));
  if (!e) return err_nomem;
  memset(e, 0, slots * sizeof(element));
  for (u32 i = 0; i < slots; i++) {
    e[i].next = &e[(i + 1) % slots];
    e[i].descriptor = half + i * descriptor_bytes;
    // The link field is 32 bits wide, which is why ge940_open refuses a block that reaches beyond
    // 4 GiB.
    store_le32(e[i].descriptor + d_next, static_cast<u32>(bus_of(half + ((i + 1) % slots) * descriptor_bytes)));
  }
  r->elements = e;
  r->reap = r->fill = e;
  return 0;
}

// Hands empty slots back to the hardware, starting at rx.reap and moving it along. A slot that is
// still owned or still holds a buffer leaves rx.reap where it is, so the remaining passes look at
// the same slot and change nothing. On a fresh ring all eight passes advance and rx.reap ends at
// slot 0 again.
void ge940_rx_refill(port* p) {
  for (u32 pass = 0; pass < slots; pass++) {
    element* e = p->rx.reap;
    u8* d = e->descriptor;
    if ((load_le32(d + d_control) & d_owned) || e->buffer) continue;
    iochunk* buffer = iochunk_alloc(rx_buffer_size);
    // Without memory the slot gets address 0 and rx_empty. It still goes to the hardware, and is
    // given a buffer by a later refill once it has come back.
    u64 address = buffer ? bus_of(buffer->data) : 0;
    store_le32(d + d_low, static_cast<u32>(address));
    store_le32(d + d_high, static_cast<u32>(address >> 32));
    e->buffer = buffer;
    store_le16(d + d_checksum2, 0);
    store_le16(d + d_checksum1, 0);
    store_le16(d + d_start2, checksum_start);
    store_le16(d + d_start1, checksum_start);
    // The address and checksum fields must be visible before the owned bit, or the device could
    // use a half-written descriptor.
    wmb();
    store_le32(d + d_control, buffer ? rx_posted : rx_empty);
    p->rx.reap = e->next;
  }
}

// The receive queue must be stopped or not yet started, since the device writes into these
// buffers.
void ge940_rx_free(port* p) {
  if (!p->rx.elements) return;
  for (u32 i = 0; i < slots; i++) {
    iochunk_free(p->rx.elements[i].buffer);
    p->rx.elements[i].buffer = nullptr;
  }
}

// Gives one queue its part of the on-chip packet RAM. Arguments are in bytes, the registers count
// units of 8 bytes, and the end is inclusive. For start 65536 and length 32768: start 8192, end
// 12287, upper mark 10922, lower mark 9557.
void ge940_ramset(ge940::adapter* nic, u32 queue, u32 start, u32 length) {
  const mmio_region& regs = nic->regs;
  // The RAM buffer is taken out of reset before its pointers are loaded, and set operating only
  // after they are complete.
  regs.write8(queue + q_ram_control, ram_reset_off);
  u32 s = start / 8, n = length / 8;
  regs.write32(queue + q_ram_start, s);
  regs.write32(queue + q_ram_write, s);
  regs.write32(queue + q_ram_read, s);
  regs.write32(queue + q_ram_end, s + n - 1);
  if (queue == rx_queue[0] || queue == rx_queue[1]) {
    regs.write32(queue + q_ram_upper, s + 2 * n / 3);
    regs.write32(queue + q_ram_lower, s + n / 3);
  } else {
    // Transmit queues get no level marks and are switched to store-and-forward instead.
    regs.write8(queue + q_ram_control, ram_store_forward);
  }
  regs.write8(queue + q_ram_control, ram_operate);
}

// Takes the queue out of reset and points it at its first descriptor, but does not set it running.
// ge940_open gives the receive start command later, and ge940_transmit gives the transmit one with
// each frame.
void ge940_queue_start(port* p, u32 queue, const u8* first) {
  const mmio_region& regs = p->nic->regs;
  regs.write32(queue + q_control, q_leave_reset);
  regs.write32(queue + q_watermark, (regs.read16(reg::control) & control_bus_kind) ? 0x600 : 0x300);
  // The upper half can be zero because the descriptor block lies below 4 GiB.
  regs.write32(queue + q_descriptor_high, 0);
  regs.write32(queue + q_descriptor_low, static_cast<u32>(bus_of(first)));
}

// Undoes any stage of ge940_open's allocations. Buffers go before the elements that point to them,
// and the descriptor block goes last. The null p->dma afterwards is what marks the port as closed.
void ge940_release_dma(port* p) {
  ge940_rx_free(p);
  ge940_ring_free(&p->rx);
  ge940_ring_free(&p->tx);
  if (p->dma) heap_free_sized(p->dma, dma_bytes);
  p->dma = nullptr;
  p->dma_bus = 0;
}

// The mask register is shared by both ports. Changes are made in nic->irq_mask first and then
// written whole, so the other port's bits survive.
void set_irq_mask(ge940::adapter* nic) { nic->regs.write32(reg::irq_mask, nic->irq_mask); }

// Builds all memory structures first, then programs the MAC, packet RAM and queues, and enables
// the port's interrupts last, so failures are dealt with before this port's hardware is started.
int ge940_open(network_device* dev) {
  port* p = port_of(dev);
  ge940::adapter* nic = p->nic;
  auto* dma = static_cast<u8*>(heap_alloc_aligned(dma_bytes, 8, 0));
  if (!dma) return err_nomem;
  memset(dma, 0, dma_bytes);
  // Ring links and queue start addresses are 32 bits, so the whole block must lie below 4 GiB.
  // Packet buffers may lie higher, as descriptors carry both halves of their address.
  if (bus_of(dma) + dma_bytes > 0x100000000ull) {
    heap_free_sized(dma, dma_bytes);
    return err_inval;
  }
  p->dma = dma;
  p->dma_bus = static_cast<u32>(bus_of(dma));
  int rc = ge940_ring_setup(&p->rx, dma);
  if (rc == 0) {
    ge940_rx_refill(p);
    rc = ge940_ring_setup(&p->tx, dma + slots * descriptor_bytes);
  }
  if (rc != 0) {
    ge940_release_dma(p);
    return rc;
  }
  mac_start(p);
  // The usable RAM is split evenly into a receive and a transmit share per port. With 0x20000
  // bytes, offset 0 and two ports, a share is 32768; port 1 receives at 65536 and transmits at
  // 98304, ending exactly at the top.
  u32 share = (nic->ram_size - nic->ram_offset) / (2 * nic->port_count);
  u32 rx_start = nic->ram_offset + 2 * p->number * share;
  ge940_ramset(nic, rx_queue[p->number], rx_start, share);
  ge940_queue_start(p, rx_queue[p->number], p->rx.reap->descriptor);
  ge940_ramset(nic, tx_queue[p->number], rx_start + share, share);
  ge940_queue_start(p, tx_queue[p->number], p->tx.fill->descriptor);
  // The descriptors must have reached memory before the receive queue is told to fetch them.
  mb();
  nic->regs.write8(rx_queue[p->number] + q_control, q_start_rx);
  mac_leds_on(p);
  nic->irq_mask |= port_irq_bits[p->number];
  set_irq_mask(nic);
  return 0;
}

// Shuts down from the outside in: interrupts, MAC, then both queues and their RAM, and only then
// the memory they used. Releasing earlier would let the device write into freed buffers. A port
// that is not open returns at once.
void ge940_close(network_device* dev) {
  port* p = port_of(dev);
  ge940::adapter* nic = p->nic;
  const mmio_region& regs = nic->regs;
  if (!p->dma) return;
  u32 n = p->number;
  p->fibre_poll = 0;
  ndev_report_link_down(dev);
  nic->irq_mask &= ~port_irq_bits[n];
  set_irq_mask(nic);
  regs.write8(reg_link_led + port_stride * n, 1);
  mac_stop(p);
  u32 tq = tx_queue[n], rq = rx_queue[n];
  regs.write8(tq + q_control, q_stop);
  regs.write8(tq + q_ram_control, ram_reset_stop);
  regs.write8(reg::tx_arbiter + port_stride * n, 0x54);
  regs.write32(reg::tx_arbiter_a + port_stride * n, 0);
  regs.write32(reg::tx_arbiter_b + port_stride * n, 0);
  regs.write32(tq + q_control, q_enter_reset);
  regs.write8(tq + q_ram_control, ram_reset_on);
  regs.write8(rq + q_control, q_stop);
  regs.write8(rq + q_ram_control, ram_reset_stop);
  regs.write32(rq + q_control, q_enter_reset);
  bool mac1 = nic->chip_id == chip_mac1;
  regs.write8((mac1 ? reg::mac1_rx_fifo_reset : reg::rx_fifo_reset) + port_stride * n, 1);
  regs.write8((mac1 ? reg::mac1_tx_fifo_reset : reg::tx_fifo_reset) + port_stride * n, 1);
  mac_leds_off(p);
  // Frames still on the ring belong to the network core, which completes
  // them once the device is closed.
  for (u32 i = 0; i < slots && p->tx.reap != p->tx.fill; i++) {
    // Only takes the descriptor back and forgets the pointer; neither frees the chunk nor reports
    // it finished.
    store_le32(p->tx.reap->descriptor + d_control, 0);
    p->tx.reap->buffer = nullptr;
    p->tx.reap = p->tx.reap->next;
  }
  ge940_release_dma(p);
}

// Queues one frame without copying it. The chunk stays borrowed and must remain valid until
// ge940_poll_tx hands it back. A full ring gives err_busy and changes nothing.
int ge940_transmit(network_device* dev, borrowed_chunk chunk) {
  port* p = port_of(dev);
  mb();
  u32 reap = static_cast<u32>(p->tx.reap - p->tx.elements);
  u32 fill = static_cast<u32>(p->tx.fill - p->tx.elements);
  // One slot is kept empty so that reap == fill can only mean an empty ring. With both at 3 this
  // gives 8 + 3 - 3 - 1 = 7 free; with reap 3 and fill 2 it gives 0 + 3 - 2 - 1 = 0, which is
  // full.
  int free = (reap <= fill ? int{slots} : 0) + int(reap) - int(fill) - 1;
  if (free <= 0) return err_busy;
  element* e = p->tx.fill;
  e->buffer = chunk.get();
  u8* d = e->descriptor;
  u64 address = bus_of(chunk->data);
  store_le32(d + d_low, static_cast<u32>(address));
  store_le32(d + d_high, static_cast<u32>(address >> 32));
  wmb();
  // The length goes into the low 16 bits, so a 60-byte frame writes 0xe955003c. This hands the
  // slot over, hence the barrier before it; the one after it puts the descriptor ahead of the
  // start command.
  store_le32(d + d_control, static_cast<u32>(iochunk_len(chunk.get())) | tx_posted);
  wmb();
  p->nic->regs.write8(tx_queue[p->number] + q_control, q_start);
  p->tx.fill = e->next;
  return 0;
}

// Returns finished frames to the network core in ring order, stopping at the first slot the
// hardware still owns or at fill. Each is reported with status 0.
void ge940_poll_tx(port* p) {
  p->nic->regs.write8(tx_queue[p->number] + q_control, q_clear_irq);
  element* e = p->tx.reap;
  for (u32 i = 0; i < slots && e != p->tx.fill; i++) {
    if (load_le32(e->descriptor + d_control) & d_owned) break;
    if (e->buffer) ndev_finish_send(p->dev, borrowed_chunk(e->buffer), 0);
    e->buffer = nullptr;
    e = e->next;
  }
  p->tx.reap = e;
  wmb();
}

// Passes completed frames up in ring order and then refills. The scan uses its own cursor and
// leaves rx.reap at the first emptied slot, which is where ge940_rx_refill has to begin.
void ge940_poll_rx(port* p) {
  ge940::adapter* nic = p->nic;
  nic->regs.write8(rx_queue[p->number] + q_control, q_clear_irq);
  element* e = p->rx.reap;
  for (u32 i = 0; i < slots; i++, e = e->next) {
    const u8* d = e->descriptor;
    u32 control = load_le32(d + d_control);
    // A slot without a buffer also ends the scan; the refill below supplies it and moves on.
    if ((control & d_owned) || !e->buffer) break;
    u32 status = load_le32(d + d_status);
    bool good;
    u32 length;
    // The status word differs by chip. A 60-byte frame reads 0x00f00000 on chip_mac1, with the
    // length from bit 18 up, and for example 0x003c0100 on the others, with the length from bit 16
    // up and bit 8 required among the tested bits.
    if (nic->chip_id == chip_mac1) {
      good = (status & 0x00020002) == 0;
      length = status >> 18;
    } else {
      good = (status & 0x11f2) == 0x0100;
      length = status >> 16;
    }
    // The length in the status must agree with the descriptor's count and fit the buffer, because
    // iochunk_put extends the chunk by it.
    good = good && length == (control & d_count) && length <= rx_buffer_size;
    // The handle takes the buffer over from the slot. Clearing the slot's pointer prevents a
    // second release and lets the refill use the slot.
    iochunk_handle frame(e->buffer);
    e->buffer = nullptr;
    if (good) {
      iochunk_put(frame.get(), length);
      ndev_queue_received(p->dev, static_cast<iochunk_handle&&>(frame));
    } else {
      ndev_drop_received(p->dev, static_cast<iochunk_handle&&>(frame), err_io);
    }
  }
  ge940_rx_refill(p);
  wmb();
  nic->regs.write8(rx_queue[p->number] + q_control, q_start);
  (void)nic->regs.read32(reg::irq_mask);
}

void ge940_poll(network_device* dev) {
  port* p = port_of(dev);
  ge940::adapter* nic = p->nic;
  // This source is shared by the adapter, so whichever port is polled first serves the PHY events
  // of both, then puts the PHY bit into the interrupt mask.
  if (nic->regs.read32(reg::special_source) & special_phy_event) {
    for (u32 n = 0; n < nic->port_count; n++)
      if (nic->ports[n]) phy_event(nic, n);
    nic->irq_mask |= irq_phy_event;
    set_irq_mask(nic);
    (void)nic->regs.read32(reg::irq_mask);
  }
  if (p->fibre_poll) fibre_link_poll(p);
  ge940_poll_tx(p);
  ge940_poll_rx(p);
}

void ge940_irq(network_device* dev, int enable) {
  port* p = port_of(dev);
  if (enable) p->nic->irq_mask |= port_irq_bits[p->number];
  else p->nic->irq_mask &= ~port_irq_bits[p->number];
  set_irq_mask(p->nic);
}

constexpr ndev_ops ge940_ops = {
    .open = ge940_open,
    .close = ge940_close,
    .transmit = ge940_transmit,
    .poll = ge940_poll,
    .irq = ge940_irq,
};

// Lets go of a port's device that is not, or no longer, registered.
void ge940_drop_port(ge940::adapter* nic, u32 n) {
  // The null operations go in before the reference is dropped, so a remaining holder of the device
  // cannot call into a driver whose adapter is about to be freed. A missing port is ignored.
  network_device* dev = nic->ports[n];
  if (!dev) return;
  dev->op = &ndev_null_ops;
  nic->ports[n] = nullptr;
  ndev_put(dev);
}

// The device is recorded in nic->ports before it is attached, so after any failure the caller must
// run ge940_drop_port, which copes with both a recorded and a missing device.
[[nodiscard]] int ge940_create_port(ge940::adapter* nic, u32 n) {
  network_device* dev = ether_create_device(sizeof(port));
  if (!dev) return err_nomem;
  nic->ports[n] = dev;
  dev->parent = &nic->func->dev;
  dev->op = &ge940_ops;
  port* p = port_of(dev);
  *p = port{};
  p->nic = nic;
  p->dev = dev;
  p->number = n;
  p->flow_setting = 4;
  p->flow_status = 1;
  p->autoneg = 1;
  p->duplex = 0xff;
  p->speed = 0xffff;
  if (!nic->copper) p->advertised = 0x470;
  else if (nic->chip_id == chip_mac1) p->advertised = 0xf0;
  else if (nic->chip_id == chip_b0) p->advertised = 0xef;
  else p->advertised = 0xff;
  // Each port's address occupies 6 bytes at a spacing of 8: port 0 at 0x100, port 1 at 0x108.
  for (u32 i = 0; i < 6; i++) dev->hw_address[i] = nic->regs.read8(reg::mac_address + 8 * n + i);
  return ndev_attach(dev);
}

// Reads the chip's properties into the adapter, for ge940_setup, ge940_create_port and ge940_open
// to rely on. An unsupported chip or PHY type gives err_notsup.
[[nodiscard]] int ge940_identify(ge940::adapter* nic) {
  const mmio_region& regs = nic->regs;
  nic->chip_id = regs.read8(reg::chip_id);
  nic->phy_type = regs.read8(reg::phy_type) & 0x0f;
  u8 media = regs.read8(reg::media);
  nic->copper = media == '1' || media == 'T';
  if (nic->chip_id == chip_mac1) {
    if (nic->phy_type == 1) nic->phy_address = 0x0100;
    else if (nic->phy_type == 0) nic->phy_address = 0;
    else return err_notsup;
  } else {
    if (nic->chip_id != chip_b0 && nic->chip_id != chip_b1 && nic->chip_id != chip_b2) return err_notsup;
    if (nic->phy_type < 4 && media != 'S') nic->copper = 1;
    nic->phy_address = 0;
  }
  u8 config = regs.read8(reg::config);
  // Bit 0 set means a single port, and the high four bits are the revision: 0x31 is one port,
  // revision 3.
  nic->port_count = (config & 1) ? 1 : 2;
  nic->chip_revision = config >> 4;
  u8 code = regs.read8(reg::ram_size);
  if (nic->chip_id == chip_mac1) {
    // Code 3 means 1 MiB of which the first half is skipped, leaving 512 KiB for the queues. Other
    // codes leave ram_offset at the zero it was allocated with.
    if (code == 3) {
      nic->ram_size = 0x100000;
      nic->ram_offset = 0x80000;
    } else {
      nic->ram_size = u32{code} * 512;
    }
  } else {
    // Counted in 4 KiB units, with 0 standing for 128 KiB, the same size as code 32.
    nic->ram_size = code == 0 ? 0x20000 : u32{code} * 4096;
  }
  nic->irq_mask = nic->chip_id == chip_mac1 ? 0x80000000 : 0x80800000;
  return 0;
}

void ge940_setup(ge940::adapter* nic) {
  const mmio_region& regs = nic->regs;
  if (nic->chip_id == chip_mac1) {
    regs.write32(reg::blink_count, 26562500);
    regs.write8(reg::blink_control, 2);
    regs.write16(reg_mac_arbiter, 2);
    for (u32 i = 0; i < 4; i++) {
      regs.write8(reg_mac_arbiter_timeouts + i, 0x48);
      regs.write8(reg_mac_arbiter_recovery + i, 0);
    }
    regs.write16(reg_packet_arbiter, 2);
    for (u32 i = 0; i < 4; i++) regs.write16(reg::packet_arbiter_timeouts + 4 * i, 0xffff);
  } else {
    regs.write8(reg::power, 0xa6);
    // If the hardware error interrupt is already pending with bit 12 as a cause, its bit is
    // dropped from the mask before that is first written, so the condition does not interrupt.
    if ((regs.read32(reg::irq_source) & 0x80000000) && (regs.read32(reg::hw_error_source) & (1u << 12)))
      nic->irq_mask &= ~0x80000000u;
    // As in ge940_probe, writing 2 here before a configuration-space write and 1 after it brackets
    // the change; keep the access between the two.
    regs.write8(reg::test_control, 2);
    u32 v = 0;
    if (pci_read_config_dword(nic->func, 0x40, &v) == 0) (void)pci_write_config_dword(nic->func, 0x40, v & ~(1u << 27));
    regs.write8(reg::test_control, 1);
    for (u32 n = 0; n < nic->port_count; n++) {
      regs.write16(reg::link_control + port_stride * n, 1);
      regs.write16(reg::link_control + port_stride * n, 2);
    }
  }
  regs.write8(reg::timer_control, 2);
  regs.write8(reg::timer_control, 1);
  regs.write8(reg::led, 2);
  for (u32 n = 0; n < nic->port_count; n++) regs.write8(reg::tx_arbiter + port_stride * n, 2);
  regs.write16(reg::ram_control, 2);
  for (u32 i = 0; i < 12; i++) regs.write8(reg::ram_timeouts + i, 0x24);
  regs.write32(reg::hw_error_mask, 0x0c3f);
  regs.write32(reg::moderation_mask, 0x82);
  // Integer division gives 5312 on chip_mac1 and 7812 on the others.
  regs.write32(reg::moderation_count, (nic->chip_id == chip_mac1 ? 53125u : 78125u) * 100 / 1000);
  regs.write32(reg::moderation_control, 4);
  // Only adapter-wide bits are enabled here; a port's own bits are added by ge940_open.
  set_irq_mask(nic);
  for (u32 n = 0; n < nic->port_count; n++) {
    if (nic->chip_id == chip_mac1) mac1_reset(nic, n);
    else mac2_reset(nic, n);
  }
}

}  // namespace

// Resets the chip, identifies it, sets it up and registers its ports. func->priv is set only on
// success, and ge940_remove relies on that to tell whether there is anything to undo.
int ge940_probe(pci_function* func) {
  pci_enable_function(func);
  auto* nic = static_cast<ge940::adapter*>(malloc_zeroed(sizeof(ge940::adapter)));
  if (!nic) return err_nomem;
  u64 base = pci_bar_base(func, pci_reg_bar0);
  if (!base) {
    free(nic);
    return err_nomem;
  }
  nic->regs = mmio_map(base);
  nic->func = func;
  const mmio_region& regs = nic->regs;

  // Bits 11-13 are saved before the reset and written back once it has been released.
  u16 kept = regs.read16(reg::control) & control_kept;
  regs.write8(reg::control, control_reset_on);
  regs.write8(reg::control, control_reset_off);
  regs.write8(reg::test_control, 2);
  regs.write8(reg::test_control_2, 0);
  u16 status = 0;
  // Error bits in the PCI status register are cleared by writing ones, so 0xf100 wipes old abort,
  // parity and system errors.
  if (pci_read_config_word(func, 0x06, &status) == 0) (void)pci_write_config_word(func, 0x06, status | 0xf100);
  regs.write8(reg::test_control, 1);
  regs.write8(reg::control, control_master_off);
  regs.write16(reg::control, kept);

  if (int rc = ge940_identify(nic); rc != 0) {
    free(nic);
    return rc;
  }
  ge940_setup(nic);

  if (int rc = ge940_create_port(nic, 0); rc != 0) {
    regs.write8(reg::led, 1);
    ge940_drop_port(nic, 0);
    free(nic);
    func->priv = nullptr;
    return rc;
  }
  // A second port that cannot be registered is left out; the first works.
  if (nic->port_count == 2 && ge940_create_port(nic, 1) != 0) ge940_drop_port(nic, 1);
  func->priv = nic;
  return 0;
}

void ge940_remove(pci_function* func) {
  ge940::adapter* nic = adapter_of(func);
  if (!nic) return;
  // Counts down through port 1 and port 0. Both are detached before the interrupt mask is cleared
  // and the chip put in reset, and the devices are dropped before the adapter their ports point to
  // is freed.
  for (u32 n = 2; n-- > 0;)
    if (nic->ports[n]) ndev_detach(nic->ports[n]);
  nic->irq_mask = 0;
  set_irq_mask(nic);
  nic->regs.write8(reg::led, 1);
  nic->regs.write8(reg::control, control_reset_on);
  for (u32 n = 2; n-- > 0;) ge940_drop_port(nic, n);
  free(nic);
  func->priv = nullptr;
}

// The last entry accepts every device of vendor 0x1737, so the chip check in ge940_identify is
// what turns away boards this driver cannot run.
const pci_id_entry ge940_ids[ge940_id_count] = {
    {"3C940", 0x10b7, 0x1700, 0},   {"3C940B", 0x10b7, 0x80eb, 0},  {"GE", 0x1148, 0x4300, 0},
    {"YU", 0x1148, 0x4320, 0},      {"DGE510T", 0x1186, 0x4c00, 0}, {"DGE530T", 0x1186, 0x4b01, 0},
    {"id4320", 0x11ab, 0x4320, 0},  {"id5005", 0x11ab, 0x5005, 0},  {"Gigacard", 0x1371, 0x434e, 0},
    {"EG1064", 0x1737, 0x1064, 0},  {"id_any", 0x1737, pci_any_id, 0},
};

}  // namespace vesk
