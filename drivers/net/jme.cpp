// JMicron gigabit and fast-Ethernet adapters.
#include "drivers/net/jme.h"

#include "drivers/net/pci_netdev.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 tx_control = 0x00;
constexpr u32 tx_ring_low = 0x04;
constexpr u32 tx_ring_high = 0x08;
constexpr u32 tx_ring_size = 0x0c;
constexpr u32 tx_next = 0x10;
constexpr u32 tx_mac_control = 0x14;
constexpr u32 tx_half_duplex = 0x1c;
constexpr u32 rx_control = 0x20;
constexpr u32 rx_ring_low = 0x24;
constexpr u32 rx_ring_high = 0x28;
constexpr u32 rx_ring_size = 0x2c;
constexpr u32 rx_next = 0x30;
constexpr u32 rx_mac_control = 0x34;
constexpr u32 unicast_low = 0x38;
constexpr u32 unicast_high = 0x3c;
constexpr u32 hash_low = 0x40;
constexpr u32 hash_high = 0x44;
constexpr u32 wake_data = 0x48;
constexpr u32 wake_index = 0x4c;
constexpr u32 phy_access = 0x50;
constexpr u32 host_control = 0x54;
constexpr u32 link_status = 0x430;
constexpr u32 eeprom_control = 0x440;
constexpr u32 gpreg0 = 0x808;
constexpr u32 phy_tuning = 0x80c;
constexpr u32 events = 0x820;
constexpr u32 mask_set = 0x828;
constexpr u32 mask_clear = 0x82c;
constexpr u32 chip_revision = 0x844;
}  // namespace reg

constexpr u32 config_tx_burst = 0x59;

constexpr u32 phy_start = 1u << 4;
constexpr u32 phy_write = 1u << 5;
// At 20 microseconds a try, this bounds one PHY access to about 100 ms.
constexpr u32 phy_tries = 5000;

constexpr u32 host_reset = 0x40000000;
constexpr u32 host_speed_mask = 0xff0fff8f;  // clears bits 4-6 and 20-23
constexpr u32 host_speed_100 = 0x00a00020;
constexpr u32 host_speed_1000 = 0x00500030;
constexpr u32 host_speed_10 = 0x00a00010;
// Bit 6 lies inside what host_speed_mask clears, so half duplex needs no step of its own: the bit
// is simply not set again.
constexpr u32 host_full_duplex = 0x40;
constexpr u32 host_stop_bits = 0x70;

constexpr u32 link_up = 1u << 10;
constexpr u32 link_resolved = 1u << 11;
constexpr u32 link_full = 1u << 13;
constexpr u32 link_speed = 0xc000;
constexpr u32 link_speed_100 = 0x4000;
constexpr u32 link_speed_1000 = 0x8000;
constexpr u32 link_speed_10 = 0;

constexpr u32 tx_mac_full = 0x60000323;
constexpr u32 tx_mac_half = 0x6000033f;
constexpr u32 tx_half_value = 0x80200088;

constexpr u32 eeprom_present = 1u << 5;
constexpr u32 eeprom_reload_1 = 0x20000;
constexpr u32 eeprom_reload_2 = 0x30000;
constexpr u32 eeprom_busy = 1u << 16;

constexpr u32 ev_tx = 1u << 0;
constexpr u32 ev_rx = 1u << 8;
constexpr u32 ev_rx_empty = 1u << 12;
constexpr u32 ev_link = 0xa0000000;
// Serves both as the interrupt mask and as the test that lets jme_poll go on. Of the two ev_link
// bits it holds only bit 29.
constexpr u32 ev_handled = 0x20001101;

constexpr u32 queue_enable = 1;
constexpr u32 tx_start = 0x101;
constexpr u32 tx_stopped = 4;
constexpr u32 rx_start = 5;
constexpr u32 rx_busy = 1;
constexpr u32 rx_control_value = 0x3f000800;
constexpr u32 rx_mac_value = 0x0d;
constexpr u32 rx_mac_link = 0x0d00;

constexpr u32 slots = 16;
// Wrapping an index with this mask works only while slots is a power of two.
constexpr u32 slot_mask = slots - 1;
constexpr u32 descriptor_bytes = 16;
constexpr u32 ring_bytes = slots * descriptor_bytes;
constexpr u32 ring_alignment = 16;
constexpr u32 rx_buffer_size = 1526;

// Descriptor fields.
constexpr u32 d_flags = 3;
constexpr u32 d_length = 4;
constexpr u32 d_errors = 6;
constexpr u32 d_count = 7;
// Shares byte 8 with d_high: a transmit descriptor keeps a second copy of the length where a
// receive descriptor keeps the upper half of its address. That leaves transmit with a 32-bit
// address, which jme_transmit has to enforce.
constexpr u32 d_tx_length = 8;
constexpr u32 d_high = 8;
constexpr u32 d_low = 12;
constexpr u8 own = 0x80;
constexpr u8 own_and_interrupt = 0xc0;
constexpr u8 written_back = 0x80;
constexpr u8 count_mask = 0x7f;
constexpr u8 tx_error_bits = 0x38;

constexpr u32 phy_address = 1;
constexpr u32 minor_tuned = 0x11;
constexpr u8 flag_gigabit = 1u << 2;

constexpr int err_nomem = error_code(errnum::enomem, errfile_jme);
constexpr int err_io = error_code(errnum::eio, errfile_jme);
constexpr int err_inval = error_code(errnum::einval, errfile_jme);
constexpr int err_full = error_code(errnum::eoverflow, errfile_jme);
constexpr int err_nolink = error_code(errnum::enolink, errfile_jme);

// One ring of either direction. buffers[n] belongs to descriptor n, and a null entry means that
// the slot holds no buffer. The receive ring owns its buffers, while the transmit ring only
// borrows them until ndev_finish_send.
struct jme_ring {
  u8* descriptors;
  u64 bus_address;
  iochunk* buffers[slots];
  // The slot looked at next for completion: the oldest unfinished send, or the next frame
  // expected.
  u32 clean;
  u32 next;  // the fill index of the receive ring
  // Open transmit slots. It tells a full ring from an empty one, since clean equals next in both
  // cases.
  u32 free;
};

struct jme_device {
  mmio_region regs;
  u32 phy;
  u8 flags;
  network_device* dev;
  pci_function* func;
  u32 revision_main;
  u32 revision_minor;
  u32 host_control;
  // These three hold the register values without the start bits, which are added at each write.
  // Writing the plain value therefore stops a queue.
  u32 tx_control;
  u32 rx_control;
  u32 rx_mac_control;
  // The raw link_status word that was last programmed, or 0 while the link is down. An up link has
  // bit 10 set, so 0 can't be mistaken for one.
  u32 last_link;
  jme_ring rx;
  jme_ring tx;
};

jme_device* jme_of(network_device* dev) { return static_cast<jme_device*>(dev->priv); }
// The pointer itself is given to the controller, which works only where memory is mapped one to
// one for the device.
u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }
u8* descriptor(const jme_ring& ring, u32 n) { return ring.descriptors + (n & slot_mask) * descriptor_bytes; }

// One PHY access; true once the controller has taken it.
bool jme_mdio_run(jme_device* nic, u32 word) {
  nic->regs.write32(reg::phy_access, word);
  for (u32 i = 0; i < phy_tries; i++) {
    efi_delay_us(20);
    if (!(nic->regs.read32(reg::phy_access) & phy_start)) return true;
  }
  return false;
}

// The register number goes in from bit 6 and the PHY address from bit 11, so register 1 of PHY 1
// is 0x850 with the start bit. The answer arrives in the upper 16 bits. A timeout returns 0, which
// the caller can't tell from a register that reads 0.
u16 jme_mdio_read_once(jme_device* nic, u32 phy, u32 r) {
  if (!jme_mdio_run(nic, (r << 6) | (phy << 11) | phy_start)) return 0;
  return static_cast<u16>(nic->regs.read32(reg::phy_access) >> 16);
}

u16 jme_mdio_read(jme_device* nic, u32 phy, u32 r) {
  // The first read of the PHY at address 1 can return a stale value.
  if (phy == phy_address) (void)jme_mdio_read_once(nic, phy, r);
  return jme_mdio_read_once(nic, phy, r);
}

void jme_mdio_write(jme_device* nic, u32 phy, u32 r, u16 value) {
  (void)jme_mdio_run(nic, (u32{value} << 16) | (r << 6) | (phy << 11) | phy_write | phy_start);
}

// Sets bits and keeps the others. If the read times out it counts as 0, and then only the given
// bits are written.
void jme_phy_set(jme_device* nic, u32 r, u16 bits) {
  jme_mdio_write(nic, nic->phy, r, static_cast<u16>(jme_mdio_read(nic, nic->phy, r) | bits));
}

// The barrier keeps an index write ahead of the data write that depends on it.
void write_barrier(const mmio_region& regs, u32 r, u32 value) {
  regs.write32(r, value);
  wmb();
}

// Pulses the reset bit around the saved host_control, then clears the ring addresses, sizes and
// hash filter. Both queues need jme_start_queues afterwards before they can run again.
void jme_mac_reset(jme_device* nic) {
  const mmio_region& regs = nic->regs;
  regs.write32(reg::host_control, nic->host_control | host_reset);
  efi_delay_us(2);
  regs.write32(reg::host_control, nic->host_control);
  constexpr u32 cleared[] = {reg::rx_ring_low, reg::rx_ring_high, reg::rx_ring_size, reg::rx_next, reg::tx_ring_low,
                             reg::tx_ring_high, reg::tx_ring_size, reg::tx_next, reg::hash_low, reg::hash_high};
  for (u32 r : cleared) regs.write32(r, 0);
  // Each of the eight entries gets one word through index i | 8 and four zero words through
  // indexes (j << 4) | i. Entry 2, for example, uses index 10 and then 2, 18, 34 and 50.
  for (u32 i = 0; i < 8; i++) {
    write_barrier(regs, reg::wake_index, i | 8);
    write_barrier(regs, reg::wake_data, 0xcdcdcdcd);
    for (u32 j = 0; j < 4; j++) {
      write_barrier(regs, reg::wake_index, (j << 4) | i);
      write_barrier(regs, reg::wake_data, 0);
    }
  }
  regs.write32(reg::gpreg0, 0xff300201);
  regs.write32(reg::phy_tuning, 0);
}

// Hands slot n, which must hold a buffer, to the controller. Clearing the first 8 bytes also wipes
// the old length, errors and written-back mark, so jme_rx_reap can't take the last frame's result
// for a new one.
void jme_rx_post(jme_device* nic, u32 n) {
  iochunk* buffer = nic->rx.buffers[n];
  u8* d = descriptor(nic->rx, n);
  memset(d, 0, 8);
  store_le16(d + d_length, rx_buffer_size);
  u64 address = bus_address(buffer->data);
  store_le32(d + d_high, static_cast<u32>(address >> 32));
  store_le32(d + d_low, static_cast<u32>(address));
  wmb();
  // Ownership goes last, behind the barrier: once the bit is set the controller may use the
  // address and length at once.
  d[d_flags] |= own_and_interrupt;
}

// Gives slot n a new buffer and posts it; false when none could be had.
bool jme_rx_fill(jme_device* nic, u32 n) {
  // The slot must be empty, because its old pointer is overwritten without being freed.
  iochunk* buffer = iochunk_alloc(rx_buffer_size);
  if (!buffer) return false;
  nic->rx.buffers[n] = buffer;
  jme_rx_post(nic, n);
  return true;
}

// Also clears up after a half-finished jme_open. Transmit buffers are forgotten and not freed,
// since they are borrowed. Both rings end up zeroed, and the null descriptors tell jme_link_change
// that there is nothing to start.
void jme_free_rings(jme_device* nic) {
  if (nic->tx.descriptors) heap_free_sized(nic->tx.descriptors, ring_bytes);
  nic->tx = jme_ring{};
  for (iochunk*& b : nic->rx.buffers) {
    iochunk_free(b);
    b = nullptr;
  }
  if (nic->rx.descriptors) heap_free_sized(nic->rx.descriptors, ring_bytes);
  nic->rx = jme_ring{};
}

[[nodiscard]] int jme_alloc_ring(jme_ring* ring) {
  *ring = jme_ring{};
  ring->descriptors = static_cast<u8*>(heap_alloc_aligned(ring_bytes, ring_alignment, 0));
  if (!ring->descriptors) return err_nomem;
  // With every byte zero, no descriptor begins as owned by the controller or as written back.
  memset(ring->descriptors, 0, ring_bytes);
  ring->bus_address = bus_address(ring->descriptors);
  return 0;
}

// Reads the link; 1 when it is up and unchanged since the last change
// handled, else 0. Unless only checking, a link that is up is programmed
// (speed, duplex, tuning) and one that is down is reported.
int jme_link_update(network_device* dev, bool check_only) {
  jme_device* nic = jme_of(dev);
  const mmio_region& regs = nic->regs;
  u32 s = regs.read32(reg::link_status);
  if (!(s & link_up)) {
    if (!check_only) {
      nic->last_link = 0;
      ndev_report_link_down(dev);
    }
    return 0;
  }
  // Speed and duplex count only once they are resolved. The wait ends after about 500
  // microseconds, and the last word read is used either way.
  for (u32 i = 0; i < 500 && !(s & link_resolved); i++) {
    efi_delay_us(1);
    s = regs.read32(reg::link_status);
  }
  // The whole status word is compared, so a new speed or duplex counts as a change even if the
  // link never dropped.
  if (s == nic->last_link) return 1;
  if (check_only) return 0;

  nic->last_link = s;
  u32 host = nic->host_control & host_speed_mask;
  u32 speed = s & link_speed;
  if (speed == link_speed_100) host |= host_speed_100;
  else if (speed == link_speed_1000) host |= host_speed_1000;
  else if (speed == link_speed_10) host |= host_speed_10;
  bool full = s & link_full;
  if (full) {
    regs.write32(reg::tx_mac_control, tx_mac_full);
    host |= host_full_duplex;
  } else {
    regs.write32(reg::tx_mac_control, tx_mac_half);
    regs.write32(reg::tx_half_duplex, tx_half_value);
  }
  u32 tuning = 0;
  // Only this revision of the gigabit chip is tuned; the others get 0. A half-duplex link at 100
  // Mbps, for example, gives 0x20 | 0x40 = 0x60.
  if ((nic->flags & flag_gigabit) && nic->revision_minor == minor_tuned) {
    tuning = full ? 0 : 0x20;
    if (speed == link_speed_100) {
      jme_mdio_write(nic, nic->phy, 27, 0);
      tuning |= 0x40;
    } else if (speed == link_speed_1000) {
      jme_mdio_write(nic, nic->phy, 27, 4);
    } else if (speed == link_speed_10) {
      jme_mdio_write(nic, nic->phy, 27, 4);
      tuning |= 0x40;
    }
  }
  regs.write32(reg::phy_tuning, tuning);
  // Saved as well as written, because jme_mac_reset writes this value back around its reset pulse.
  nic->host_control = host;
  regs.write32(reg::host_control, host);
  ndev_set_link_status(dev, 0);
  return 0;
}

// Serves both queues, as bit 0 is the running bit in either control register. After about 11 ms it
// gives up without telling the caller.
void jme_wait_idle(const mmio_region& regs, u32 r) {
  for (u32 i = 0; i < 11 && (regs.read32(r) & rx_busy); i++) delay_ms(1);
}

// Starts both queues from slot 0 and needs allocated rings. It runs on link-up, after any reset
// has cleared the ring registers. For each queue the control register is first written without the
// start bit, then the ring is described, and only then is the queue started.
void jme_start_queues(jme_device* nic) {
  const mmio_region& regs = nic->regs;
  for (u32 n = 0; n < slots; n++) {
    // Buffers from before the link change are posted again. A slot that can't be filled stays
    // null, and jme_rx_reap stops there.
    if (nic->rx.buffers[n]) jme_rx_post(nic, n);
    else (void)jme_rx_fill(nic, n);
  }
  nic->rx.clean = nic->rx.next = 0;
  regs.write32(reg::rx_control, nic->rx_control);
  wmb();
  regs.write32(reg::rx_ring_low, static_cast<u32>(nic->rx.bus_address));
  regs.write32(reg::rx_ring_high, static_cast<u32>(nic->rx.bus_address >> 32));
  regs.write32(reg::rx_next, static_cast<u32>(nic->rx.bus_address));
  regs.write32(reg::rx_ring_size, slots);
  // Turns 0x0d into 0x0d0d. Since the bits are only ORed in, later link changes leave the value as
  // it is.
  nic->rx_mac_control |= rx_mac_link;
  regs.write32(reg::rx_mac_control, nic->rx_mac_control);
  wmb();
  regs.write32(reg::rx_control, nic->rx_control | rx_start);

  nic->tx.clean = nic->tx.next = 0;
  nic->tx.free = slots;
  memset(nic->tx.descriptors, 0, ring_bytes);
  // Frames queued while the link was down never reached the controller.
  for (iochunk*& b : nic->tx.buffers) {
    if (b) ndev_finish_send(nic->dev, borrowed_chunk(b), err_nolink);
    b = nullptr;
  }
  regs.write32(reg::tx_control, tx_stopped);
  wmb();
  regs.write32(reg::tx_ring_low, static_cast<u32>(nic->tx.bus_address));
  regs.write32(reg::tx_ring_high, static_cast<u32>(nic->tx.bus_address >> 32));
  regs.write32(reg::tx_next, static_cast<u32>(nic->tx.bus_address));
  regs.write32(reg::tx_ring_size, slots);
  wmb();
  regs.write32(reg::tx_control, nic->tx_control | queue_enable);
}

// Handles a link event in three steps: leave if nothing changed, stop and reset the MAC if a link
// had been programmed, then program the new link and restart the queues.
void jme_link_change(jme_device* nic) {
  network_device* dev = nic->dev;
  const mmio_region& regs = nic->regs;
  if (jme_link_update(dev, true) == 1) return;
  // A nonzero last_link means the queues may be running with the old settings. Both are stopped
  // and given time to go idle before the reset.
  if (nic->last_link) {
    ndev_report_link_down(dev);
    regs.write32(reg::rx_control, nic->rx_control);
    jme_wait_idle(regs, reg::rx_control);
    regs.write32(reg::tx_control, nic->tx_control);
    jme_wait_idle(regs, reg::tx_control);
    nic->host_control &= ~host_stop_bits;
    regs.write32(reg::host_control, nic->host_control);
    jme_mac_reset(nic);
  }
  (void)jme_link_update(dev, false);
  // The link can come up while the device is closed. Without descriptors there are no rings to
  // hand over.
  if (nic->last_link && nic->rx.descriptors) jme_start_queues(nic);
}

// Finishes sends in ring order and stops at the first one the controller still owns. With free at
// 13, at most 3 slots are looked at. free is raised once, after the loop.
void jme_tx_reap(jme_device* nic) {
  jme_ring& tx = nic->tx;
  u32 reaped = 0;
  for (u32 outstanding = slots - tx.free; reaped < outstanding; reaped++) {
    u32 n = tx.clean;
    const u8* d = descriptor(tx, n);
    if (!tx.buffers[n] || (d[d_flags] & own)) break;
    ndev_finish_send(nic->dev, borrowed_chunk(tx.buffers[n]), (d[d_flags] & tx_error_bits) ? err_io : 0);
    tx.buffers[n] = nullptr;
    tx.clean = (n + 1) & slot_mask;
  }
  tx.free += reaped;
}

// Takes finished frames in ring order, at most 16 in one call. A good frame passes its buffer up
// and its slot gets a new one, while a bad frame leaves its buffers in the ring.
void jme_rx_reap(jme_device* nic) {
  jme_ring& rx = nic->rx;
  for (u32 steps = 0; steps < slots; steps++) {
    u32 n = rx.clean;
    u8* d = descriptor(rx, n);
    iochunk* buffer = rx.buffers[n];
    if (!buffer || (d[d_flags] & own) || !(d[d_count] & written_back)) break;
    // The count is the number of descriptors the frame took. With 3 at slot 14, slots 14, 15 and 0
    // are posted again and clean moves to 1. A count of 0 is treated as 1 so that clean moves on.
    u32 count = d[d_count] & count_mask;
    if (count == 0) count = 1;
    if (count > slots) count = slots;
    u32 length = load_le16(d + d_length);
    // A buffer holds a whole frame, so one spread over several descriptors is too long and is
    // dropped. The length check keeps iochunk_put within the buffer.
    if (count > 1 || d[d_errors] || length > rx_buffer_size) {
      // The frame's descriptors go back to the controller with the
      // buffers they had.
      for (u32 k = 0; k < count; k++) {
        u32 m = (n + k) & slot_mask;
        if (rx.buffers[m]) jme_rx_post(nic, m);
      }
      ndev_drop_received(nic->dev, iochunk_handle(), err_inval);
    } else {
      iochunk_put(buffer, length);
      rx.buffers[n] = nullptr;
      ndev_queue_received(nic->dev, iochunk_handle(buffer));
      // Refills from the oldest slot that may be empty up to this one, so slots missed by a failed
      // allocation get another try. If slot 3 failed earlier and this frame was in slot 5, then 3,
      // 4 and 5 are tried in turn.
      for (u32 m = rx.next;; m = (m + 1) & slot_mask) {
        if (!rx.buffers[m] && !jme_rx_fill(nic, m)) break;
        rx.next = (m + 1) & slot_mask;
        if (m == n) break;
      }
    }
    rx.clean = (n + count) & slot_mask;
  }
}

// Prepares memory, address and PHY, but starts no queue: the buffers are only attached here, and
// are posted once the link event arrives.
int jme_open(network_device* dev) {
  jme_device* nic = jme_of(dev);
  int rc = jme_alloc_ring(&nic->rx);
  if (rc == 0) {
    for (u32 n = 0; n < slots && rc == 0; n++)
      if (!(nic->rx.buffers[n] = iochunk_alloc(rx_buffer_size))) rc = err_nomem;
  }
  if (rc == 0) rc = jme_alloc_ring(&nic->tx);
  if (rc != 0) {
    jme_free_rings(nic);
    return rc;
  }
  nic->tx.free = slots;
  const u8* a = dev->link_address;
  // The first address byte goes lowest: 02:11:22:33:44:55 becomes 0x33221102 and 0x5544.
  nic->regs.write32(reg::unicast_low, u32{a[0]} | u32{a[1]} << 8 | u32{a[2]} << 16 | u32{a[3]} << 24);
  nic->regs.write32(reg::unicast_high, u32{a[4]} | u32{a[5]} << 8);
  // Registers 4 and 9 hold what the PHY offers its partner. They are written before negotiation
  // restarts, so that it uses them.
  jme_mdio_write(nic, nic->phy, 4, 0x0de0);
  if (nic->flags & flag_gigabit) jme_mdio_write(nic, nic->phy, 9, 0x0300);
  // Bit 15 resets the PHY, and bits 12 and 9 then turn on and restart autonegotiation.
  jme_phy_set(nic, 0, 0x8000);
  jme_phy_set(nic, 0, 0x1200);
  return 0;
}

void jme_close(network_device* dev) {
  jme_device* nic = jme_of(dev);
  jme_free_rings(nic);
  jme_mac_reset(nic);
  // Forgetting the link makes the next link-up count as a change, so it gets programmed in full.
  nic->last_link = 0;
  // Bit 11 of register 0 powers the PHY down until the next jme_open resets it.
  jme_mdio_write(nic, nic->phy, 0, 0x0800);
  ndev_report_link_down(dev);
}

// Queues one frame without waiting for it. The chunk stays borrowed until jme_tx_reap or
// jme_start_queues finishes it. Both refusals come before a slot is taken, so they leave the ring
// unchanged.
int jme_transmit(network_device* dev, borrowed_chunk chunk) {
  jme_device* nic = jme_of(dev);
  jme_ring& tx = nic->tx;
  if (tx.free == 0) return err_full;
  u64 address = bus_address(chunk->data);
  // The descriptor takes 32 bits of address.
  if (address + iochunk_len(chunk.get()) > 0x100000000ull) return err_inval;
  u32 n = tx.next;
  tx.free--;
  tx.next = (n + 1) & slot_mask;
  u8* d = descriptor(tx, n);
  memset(d, 0, 12);
  u16 length = static_cast<u16>(iochunk_len(chunk.get()));
  store_le16(d + d_length, length);
  store_le16(d + d_tx_length, length);
  store_le32(d + d_low, static_cast<u32>(address));
  wmb();
  d[d_flags] = own_and_interrupt;
  wmb();
  tx.buffers[n] = chunk.get();
  nic->regs.write32(reg::tx_control, nic->tx_control | tx_start);
  return 0;
}

// Works from a single read of the event register. A link event is handled alone, because it may
// reset the rings; the receive and transmit bits are then not acknowledged and stay for the next
// poll.
void jme_poll(network_device* dev) {
  jme_device* nic = jme_of(dev);
  const mmio_region& regs = nic->regs;
  u32 e = regs.read32(reg::events);
  // All ones is what a PCI read returns when the device no longer answers.
  if (!(e & ev_handled) || e == 0xffffffff) return;
  if (e & ev_link) {
    jme_link_change(nic);
  } else {
    if (e & ev_tx) {
      jme_tx_reap(nic);
      regs.write32(reg::events, ev_tx);
    }
    if (e & (ev_rx | ev_rx_empty)) {
      jme_rx_reap(nic);
      regs.write32(reg::events, e & (ev_rx | ev_rx_empty));
      // The controller ran out of posted buffers, so the receive queue is started again now that
      // the slots are refilled.
      if (e & ev_rx_empty) regs.write32(reg::rx_control, nic->rx_control | rx_start);
    }
  }
  u32 rest = e & ~(ev_tx | ev_rx | ev_rx_empty);
  if (rest) regs.write32(reg::events, rest);
}

// Setting and clearing have separate registers, so the mask needs no read first.
void jme_irq(network_device* dev, int enable) {
  jme_of(dev)->regs.write32(enable ? reg::mask_set : reg::mask_clear, ev_handled);
}

constexpr ndev_ops jme_ops = {
    .open = jme_open,
    .close = jme_close,
    .transmit = jme_transmit,
    .poll = jme_poll,
    .irq = jme_irq,
};

}  // namespace

// Brings the device to a known, powered-down state, reads its address and registers it. Each
// failure after creation releases the network device again.
int jme_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &jme_ops, sizeof(jme_device));
  if (!dev) return err_nomem;
  jme_device* nic = jme_of(dev);
  *nic = jme_device{};
  if (!func->membase) {
    pci_netdev_release(func, dev);
    return err_nomem;
  }
  nic->regs = mmio_map(func->membase);
  nic->phy = phy_address;
  nic->dev = dev;
  nic->func = func;
  nic->rx_control = rx_control_value;
  nic->rx_mac_control = rx_mac_value;
  pci_enable_function(func);
  u8 burst = 0;
  (void)pci_read_config_byte(func, config_tx_burst, &burst);
  // Bits 4 to 6 choose the transmit setting: 0 gives 0x14, 0x10 gives 0x24 and anything above
  // gives 0x34.
  burst &= 0x70;
  nic->tx_control = burst == 0 ? 0x14 : burst == 0x10 ? 0x24 : 0x34;
  u32 revision = nic->regs.read32(reg::chip_revision);
  nic->revision_main = revision >> 16;
  nic->revision_minor = (revision >> 8) & 0xff;
  if (func->device == 0x0250) nic->flags |= flag_gigabit;

  jme_mdio_write(nic, nic->phy, 27, 4);
  jme_phy_set(nic, 26, 0x1000);
  jme_mdio_write(nic, nic->phy, 0, 0x0800);
  jme_mac_reset(nic);

  const mmio_region& regs = nic->regs;
  u32 eeprom = regs.read32(reg::eeprom_control);
  if (eeprom & eeprom_present) {
    // The second write adds bit 16, the same bit polled below until the controller clears it. The
    // wait is about 2 seconds at most.
    regs.write32(reg::eeprom_control, eeprom | eeprom_reload_1);
    regs.write32(reg::eeprom_control, eeprom | eeprom_reload_2);
    delay_ms(12);
    bool busy = true;
    for (u32 i = 0; i < 2000 && busy; i++) {
      busy = regs.read32(reg::eeprom_control) & eeprom_busy;
      if (busy) delay_ms(1);
    }
    if (busy) {
      pci_netdev_release(func, dev);
      return err_io;
    }
  }
  // Read only after the reload has ended, then unpacked in the byte order jme_open uses to write
  // the address back.
  u32 low = regs.read32(reg::unicast_low);
  u32 high = regs.read32(reg::unicast_high);
  for (u32 i = 0; i < 4; i++) dev->hw_address[i] = static_cast<u8>(low >> (8 * i));
  dev->hw_address[4] = static_cast<u8>(high);
  dev->hw_address[5] = static_cast<u8>(high >> 8);
  if (int rc = ndev_attach(dev); rc != 0) {
    pci_netdev_release(func, dev);
    return rc;
  }
  return 0;
}

// Detaching comes first, because the release takes away the device that the network layer still
// knows.
void jme_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  ndev_detach(dev);
  pci_netdev_release(func, dev);
}

const pci_id_entry jme_ids[jme_id_count] = {
    {"jme", 0x197b, 0x0250, 0},
    {"jmfe", 0x197b, 0x0260, 0},
};

}  // namespace vesk
