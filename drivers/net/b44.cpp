// BCM4401 adapters.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/b44.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 device_control = 0x000;
constexpr u32 irq_status = 0x020;
constexpr u32 irq_mask = 0x024;
constexpr u32 mac_control = 0x0a8;
constexpr u32 rx_lazy = 0x100;
constexpr u32 pci_core_control = 0x108;  // in the PCI core, through the window
constexpr u32 dma_tx_control = 0x200;
constexpr u32 dma_tx_ring = 0x204;
constexpr u32 dma_tx_pointer = 0x208;
constexpr u32 dma_tx_status = 0x20c;
constexpr u32 dma_rx_control = 0x210;
constexpr u32 dma_rx_ring = 0x214;
constexpr u32 dma_rx_pointer = 0x218;
constexpr u32 dma_rx_status = 0x21c;
constexpr u32 rx_config = 0x400;
constexpr u32 rx_max_length = 0x404;
constexpr u32 tx_max_length = 0x408;
constexpr u32 mdio_control = 0x410;
constexpr u32 mdio_data = 0x414;
constexpr u32 mac_irq_status = 0x41c;
constexpr u32 cam_data_low = 0x420;
constexpr u32 cam_data_high = 0x424;
constexpr u32 cam_control = 0x428;
constexpr u32 enet_control = 0x42c;
constexpr u32 tx_watermark = 0x434;
constexpr u32 mib_control = 0x438;
constexpr u32 core_initiator_state = 0xf90;
constexpr u32 core_irq_vector = 0xf94;
constexpr u32 core_control_low = 0xf98;
constexpr u32 core_control_high = 0xf9c;
constexpr u32 core_id = 0xffc;
constexpr u32 sprom = 0x1000;
}  // namespace reg

// Configuration-space register that chooses which core shows through the register BAR;
// bcm4401_chip_reset() changes it briefly and puts it back.
constexpr u32 config_window = 0x80;
constexpr u32 window_pci_core = 0x18002000;

constexpr u32 device_internal_phy = 1u << 10;
constexpr u32 device_phy_reset = 1u << 15;
constexpr u32 irq_tx_done = 1u << 24;
constexpr u32 irq_rx = 1u << 16;
constexpr u32 irq_errors = 0x0000fc00;
// Exactly the three groups above together, so a poll that passes its first test has something to
// handle.
constexpr u32 irq_enabled = 0x0101fc00;
constexpr u32 mac_control_running = 0xe1;
constexpr u32 mac_control_halt = 4;
constexpr u32 rx_lazy_one_frame = 0x1000000;
constexpr u32 dma_rx_enable = 0x3d;  // enable, frames 30 bytes into the buffer
// Holds a byte offset into the ring. Descriptors are 8 bytes, so shifting by 3 gives the slot:
// 0x28 is slot 5.
constexpr u32 dma_status_index = 0x38;  // bits 3-5
constexpr u32 dma_rx_state = 0x000f0000;
constexpr u32 dma_rx_idle = 1u << 13;
constexpr u32 rx_promiscuous = 1u << 3;
constexpr u32 rx_all_multicast = 1u << 1;
constexpr u32 max_length = 0x60e;
constexpr u32 mdio_clock = 0x8d;
constexpr u32 mdio_start = 0x40000000;
constexpr u32 mdio_op_write = 0x10000000;
constexpr u32 mdio_op_read = 0x20000000;
constexpr u32 mdio_turnaround = 0x20000;
constexpr u32 mac_irq_mdio_done = 1u << 0;
constexpr u32 cam_enable = 1u << 0;
constexpr u32 cam_write = 1u << 3;
constexpr u32 cam_busy = 1u << 31;
constexpr u32 cam_valid = 1u << 16;
constexpr u32 cam_entries = 64;
constexpr u32 enet_enable = 1u << 0;
constexpr u32 enet_disable = 1u << 1;
constexpr u32 enet_external_phy = 1u << 3;
constexpr u32 initiator_errors = 0x00060000;
constexpr u32 core_reset = 1u << 0;
constexpr u32 core_reject = 1u << 1;
constexpr u32 core_clock = 1u << 16;
constexpr u32 core_forced_clock = 1u << 17;
constexpr u32 core_high_error = 1u << 0;
constexpr u32 core_high_busy = 1u << 2;
constexpr u32 core_vector_ethernet = 1u << 1;
constexpr u32 pci_core_prefetch_burst = 0xc;

constexpr u32 slots = 8;
constexpr u32 descriptor_bytes = 8;
constexpr u32 ring_bytes = slots * descriptor_bytes;
constexpr u32 ring_alignment = 4096;
// The adapter sees host memory 1 GiB higher: a buffer at 0x00100000 is given to it as 0x40100000.
constexpr u64 dma_offset = 0x40000000;
constexpr u64 dma_limit = 0x40000000;  // the engines reach the first GiB only
constexpr u32 d_control = 0;
constexpr u32 d_address = 4;
constexpr u32 tx_frame = 0xe0000000;  // start and end of frame, interrupt
// Set in slot 7, the last, so that the engine goes back to slot 0.
constexpr u32 table_end = 1u << 28;
// The 30-byte header area plus the largest accepted frame: 30 + 1600.
constexpr u32 rx_buffer_size = 1630;
constexpr u32 rx_frame_offset = 30;
constexpr u32 rx_max_frame = 1600;
constexpr u32 rx_descriptor = rx_max_frame;
constexpr u32 length_mask = 0x1fff;
constexpr u32 fcs_length = 4;

// bcm4401_chip_reset() tests only for kind_keep_phy, and bcm4401_init_hw() only for kind_close,
// which makes it reset the PHY. Open passes kind_close there; error recovery passes kind_error.
enum reset_kind : u32 { kind_close = 1, kind_error = 2, kind_full = 4, kind_keep_phy = 5 };

constexpr int err_nomem = error_code(errnum::enomem, errfile_bcm4401);
constexpr int err_nodev = error_code(errnum::enodev, errfile_bcm4401);
constexpr int err_high = error_code(errnum::enotsup, errfile_bcm4401);
constexpr int err_ring_full = error_code(errnum::enobufs, errfile_bcm4401);
constexpr int err_inval = error_code(errnum::einval, errfile_bcm4401);
constexpr int err_cancelled = error_code(errnum::ecanceled, errfile_bcm4401);

// Ring state. The indexes run from 0 to 7, and a null buffer pointer means the slot holds nothing
// for the adapter.
struct bcm4401_nic {
  network_device* dev;
  pci_function* func;
  mmio_region regs;
  u8 phy;
  u8* tx_ring;
  // Borrowed from the network device, to be handed back through ndev_finish_send().
  iochunk* tx_buffers[slots];
  u32 tx_producer;
  u32 tx_consumer;
  u8* rx_ring;
  // Owned here until poll_rx() takes a filled one out; the empty slot is then refilled.
  iochunk* rx_buffers[slots];
  u32 rx_index;
};

bcm4401_nic* nic_of(network_device* dev) { return static_cast<bcm4401_nic*>(dev->priv); }
u64 host_address(const void* p) { return reinterpret_cast<uptr>(p); }
bool reachable(const void* p) { return host_address(p) < dma_limit; }
u32 dma_address(const void* p) { return static_cast<u32>(host_address(p) + dma_offset); }
u8* descriptor(u8* ring, u32 n) { return ring + (n % slots) * descriptor_bytes; }

// Polls every 10 µs, so 100 tries are about 1 ms and 100000 about a second. Waits until none of
// the bits is set, or until they all are.
[[nodiscard]] int bcm4401_wait_bit(bcm4401_nic* nic, u32 r, u32 bits, u32 tries, bool until_clear) {
  for (u32 i = 0; i < tries; i++) {
    u32 v = nic->regs.read32(r);
    if (until_clear ? !(v & bits) : (v & bits) == bits) return 0;
    efi_delay_us(10);
  }
  return err_nodev;
}

// The read back forces the write out to the adapter, so the delay is counted from its arrival.
void write_flush(const mmio_region& regs, u32 r, u32 value, u64 wait_us) {
  regs.write32(r, value);
  (void)regs.read32(r);
  efi_delay_us(wait_us);
}

// The two data registers must be loaded before the control write that stores them at the index.
// The wait keeps the next entry from overwriting them too early.
void bcm4401_cam_write(bcm4401_nic* nic, const u8* a, u32 index) {
  const mmio_region& regs = nic->regs;
  regs.write32(reg::cam_data_low, u32{a[2]} << 24 | u32{a[3]} << 16 | u32{a[4]} << 8 | a[5]);
  regs.write32(reg::cam_data_high, cam_valid | u32{a[0]} << 8 | a[1]);
  regs.write32(reg::cam_control, (index << 16) | cam_write);
  (void)bcm4401_wait_bit(nic, reg::cam_control, cam_busy, 100, true);
}

// Puts the core into reset. A core already in reset is left alone, as there is no traffic to wait
// for.
void bcm4401_core_disable(bcm4401_nic* nic) {
  const mmio_region& regs = nic->regs;
  if (regs.read32(reg::core_control_low) & core_reset) return;
  // New requests are refused first and the running ones given time to finish, so that the reset
  // does not cut a bus transfer short.
  regs.write32(reg::core_control_low, core_reject | core_clock);
  (void)bcm4401_wait_bit(nic, reg::core_control_low, core_reject, 100000, false);
  (void)bcm4401_wait_bit(nic, reg::core_control_high, core_high_busy, 100000, true);
  // Reset is applied with the clock forced on so that it reaches the whole core; the next write
  // then takes the clocks away.
  write_flush(regs, reg::core_control_low, core_forced_clock | core_clock | core_reject | core_reset, 1);
  write_flush(regs, reg::core_control_low, core_reject | core_reset, 1);
}

// Stops the core if it is running, or otherwise prepares the PCI core, then takes the Ethernet
// core through a full reset. Afterwards its registers need bcm4401_init_hw() again.
void bcm4401_chip_reset(bcm4401_nic* nic, u32 kind) {
  const mmio_region& regs = nic->regs;
  // Clock on with neither reject nor reset means the core is running, so its MAC and DMA engines
  // must be stopped in order.
  if ((regs.read32(reg::core_control_low) & (core_clock | core_reject | core_reset)) == core_clock) {
    regs.write32(reg::rx_lazy, 0);
    regs.write32(reg::enet_control, enet_disable);
    (void)bcm4401_wait_bit(nic, reg::enet_control, enet_disable, 200, true);
    regs.write32(reg::dma_tx_control, 0);
    // The indexes go back to 0 along with the engines, so that driver and adapter agree on the
    // first slot.
    nic->tx_producer = nic->tx_consumer = 0;
    if (regs.read32(reg::dma_rx_status) & dma_rx_state)
      (void)bcm4401_wait_bit(nic, reg::dma_rx_status, dma_rx_idle, 100, false);
    regs.write32(reg::dma_rx_control, 0);
    nic->rx_index = 0;
  } else {
    u32 saved = 0;
    (void)pci_read_config_dword(nic->func, config_window, &saved);
    (void)pci_write_config_dword(nic->func, config_window, window_pci_core);
    (void)regs.read32(reg::core_id);
    // The window now shows the PCI core: its interrupt vector gets the Ethernet core's bit, and
    // prefetch and burst are turned on. The old window must be restored before Ethernet registers
    // are used again.
    regs.write32(reg::core_irq_vector, regs.read32(reg::core_irq_vector) | core_vector_ethernet);
    regs.write32(reg::pci_core_control, regs.read32(reg::pci_core_control) | pci_core_prefetch_burst);
    (void)pci_write_config_dword(nic->func, config_window, saved);
  }
  bcm4401_core_disable(nic);
  write_flush(regs, reg::core_control_low, core_forced_clock | core_clock | core_reset, 1);
  // Errors left from before are cleared while the core is still held in reset.
  if (regs.read32(reg::core_control_high) & core_high_error) regs.write32(reg::core_control_high, 0);
  u32 state = regs.read32(reg::core_initiator_state);
  if (state & initiator_errors) regs.write32(reg::core_initiator_state, state & ~initiator_errors);
  // Reset is released with the clock still forced; the next write drops the forcing and leaves the
  // normal clock.
  write_flush(regs, reg::core_control_low, core_forced_clock | core_clock, 1);
  write_flush(regs, reg::core_control_low, core_clock, 1);
  if (kind == kind_keep_phy) return;
  write_flush(regs, reg::mdio_control, mdio_clock, 1);
  u32 control = regs.read32(reg::device_control);
  // An external PHY is selected in the MAC; an internal one is taken out of reset and given 100
  // µs.
  if (!(control & device_internal_phy)) {
    write_flush(regs, reg::enet_control, enet_external_phy, 1);
  } else if (control & device_phy_reset) {
    write_flush(regs, reg::device_control, control & ~device_phy_reset, 100);
  }
}

// Brings a reset chip to running state: MAC, address filter, then DMA. Both rings must exist,
// since their addresses are programmed here.
void bcm4401_init_hw(bcm4401_nic* nic, u32 kind) {
  const mmio_region& regs = nic->regs;
  network_device* dev = nic->dev;
  bcm4401_chip_reset(nic, kind_full);
  if (kind == kind_close) {
    u32 phy = u32{nic->phy} << 23;
    // Clears an old done bit, or the wait below would end before the new cycle had.
    regs.write32(reg::mac_irq_status, mac_irq_mdio_done);
    // Writes 0x8000, the MII reset bit, to PHY register 0.
    regs.write32(reg::mdio_data, mdio_start | mdio_op_write | phy | mdio_turnaround | 0x8000);
    if (bcm4401_wait_bit(nic, reg::mac_irq_status, mac_irq_mdio_done, 100, false) == 0) {
      efi_delay_us(100);
      regs.write32(reg::mac_irq_status, mac_irq_mdio_done);
      regs.write32(reg::mdio_data, mdio_start | mdio_op_read | phy | mdio_turnaround);
      (void)bcm4401_wait_bit(nic, reg::mac_irq_status, mac_irq_mdio_done, 100, false);
      (void)regs.read32(reg::mdio_data);
    }
  }
  regs.write32(reg::mac_control, mac_control_running);
  regs.write32(reg::rx_lazy, rx_lazy_one_frame);

  u32 rx_config = regs.read32(reg::rx_config);
  // The filter is off while its entries are rewritten: the station address goes in entry 0 and
  // zeros in entries 1 to 63.
  regs.write32(reg::cam_control, 0);
  bcm4401_cam_write(nic, dev->link_address, 0);
  regs.write32(reg::cam_control, regs.read32(reg::cam_control) | cam_enable);
  const u8 zero[6] = {};
  for (u32 i = 1; i < cam_entries; i++) bcm4401_cam_write(nic, zero, i);
  regs.write32(reg::rx_config, (rx_config & ~rx_promiscuous) | rx_all_multicast);
  regs.write32(reg::cam_control, regs.read32(reg::cam_control) | cam_enable);

  regs.write32(reg::rx_max_length, max_length);
  regs.write32(reg::tx_max_length, max_length);
  regs.write32(reg::tx_watermark, 0x38);

  regs.write32(reg::dma_tx_control, 1);
  regs.write32(reg::dma_tx_ring, dma_address(nic->tx_ring));
  regs.write32(reg::dma_rx_control, dma_rx_enable);
  regs.write32(reg::dma_rx_ring, dma_address(nic->rx_ring));
  regs.write32(reg::dma_rx_pointer, 0x40);
  regs.write32(reg::mib_control, 1);
  regs.write32(reg::enet_control, regs.read32(reg::enet_control) | enet_enable);
}

// The chunks are borrowed, so the slots are just forgotten. Error recovery finishes them before it
// gets here.
void free_tx_ring(bcm4401_nic* nic) {
  if (nic->tx_ring) heap_free_sized(nic->tx_ring, ring_bytes);
  nic->tx_ring = nullptr;
  for (iochunk*& b : nic->tx_buffers) b = nullptr;
}

void bcm4401_free_rx_ring(bcm4401_nic* nic) {
  for (iochunk*& b : nic->rx_buffers) {
    iochunk_free(b);
    b = nullptr;
  }
  if (nic->rx_ring) heap_free_sized(nic->rx_ring, ring_bytes);
  nic->rx_ring = nullptr;
}

// Checking the start is enough: a 64-byte ring aligned to 4096 that begins below 1 GiB also ends
// below it. The pointer is stored on success only.
[[nodiscard]] int alloc_ring(u8** ring) {
  auto* r = static_cast<u8*>(heap_alloc_aligned(ring_bytes, ring_alignment, 0));
  if (!r) return err_nomem;
  if (!reachable(r)) {
    heap_free_sized(r, ring_bytes);
    return err_high;
  }
  memset(r, 0, ring_bytes);
  *ring = r;
  return 0;
}

// Frees an earlier ring first, so open and error recovery can both use it.
[[nodiscard]] int bcm4401_alloc_tx_ring(bcm4401_nic* nic) {
  free_tx_ring(nic);
  return alloc_ring(&nic->tx_ring);
}

// Posts a buffer in slot n; false when none could be had below 1 GiB.
bool post_rx(bcm4401_nic* nic, u32 n) {
  iochunk* buffer = iochunk_alloc(rx_buffer_size);
  if (!buffer) return false;
  // Both ends are tested, since a buffer could begin below the limit and cross it.
  if (!reachable(buffer->data) || !reachable(buffer->data + rx_buffer_size - 1)) {
    iochunk_free(buffer);
    return false;
  }
  // A zero length in the header later tells poll_rx() that the adapter has not filled this buffer.
  memset(buffer->data, 0, rx_frame_offset);
  nic->rx_buffers[n] = buffer;
  u8* d = descriptor(nic->rx_ring, n);
  store_le32(d + d_control, n == slots - 1 ? rx_descriptor | table_end : rx_descriptor);
  store_le32(d + d_address, dma_address(buffer->data));
  return true;
}

// Fills empty slots from the one after start round to rx_index. With both at 3 it looks at 4 to 7,
// which still have buffers, then fills 0, 1 and 2. If no buffer can be had it stops, and the next
// receive poll tries again.
void bcm4401_refill_rx(bcm4401_nic* nic, u32 start) {
  for (u32 i = (start + 1) % slots; i != nic->rx_index; i = (i + 1) % slots) {
    if (nic->rx_buffers[i]) continue;
    if (!post_rx(nic, i)) break;
    // The descriptor must be visible before the pointer lets the adapter use it.
    wmb();
    nic->regs.write32(reg::dma_rx_pointer, i * descriptor_bytes);
  }
}

[[nodiscard]] int bcm4401_alloc_rx_ring(bcm4401_nic* nic) {
  bcm4401_free_rx_ring(nic);
  if (int rc = alloc_ring(&nic->rx_ring); rc != 0) return rc;
  for (iochunk*& b : nic->rx_buffers) b = nullptr;
  // One buffer is enough to go on; the refill below adds as many of the other seven as it can get.
  if (!post_rx(nic, 0)) return err_nomem;
  nic->regs.write32(reg::dma_rx_pointer, 0);
  bcm4401_refill_rx(nic, 0);
  return 0;
}

// Rings come first because the hardware setup programs their addresses. On failure both are freed,
// whichever was missing.
int bcm4401_open(network_device* dev) {
  bcm4401_nic* nic = nic_of(dev);
  int rc = bcm4401_alloc_tx_ring(nic);
  if (rc == 0) rc = bcm4401_alloc_rx_ring(nic);
  if (rc != 0) {
    free_tx_ring(nic);
    bcm4401_free_rx_ring(nic);
    return rc;
  }
  bcm4401_init_hw(nic, kind_close);
  // Interrupts stay masked until bcm4401_irq() enables them.
  nic->regs.write32(reg::irq_mask, 0);
  return 0;
}

// The chip is reset before the memory it uses for DMA is freed.
void bcm4401_close(network_device* dev) {
  bcm4401_nic* nic = nic_of(dev);
  bcm4401_chip_reset(nic, kind_close);
  free_tx_ring(nic);
  bcm4401_free_rx_ring(nic);
}

// Borrows the frame until poll_tx() or error recovery finishes it. The checks come before any
// change, so a refused frame leaves the ring as it was.
int bcm4401_transmit(network_device* dev, borrowed_chunk chunk) {
  bcm4401_nic* nic = nic_of(dev);
  u8* d = descriptor(nic->tx_ring, nic->tx_producer);
  // One descriptor stays empty: with all eight in flight the adapter's
  // index would equal the consumer once they were sent, and completions
  // could never be told from an empty ring.
  if (load_le32(d + d_control) != 0 || (nic->tx_producer + 1) % slots == nic->tx_consumer) return err_ring_full;
  if (!reachable(chunk->data)) return err_high;
  u32 length = static_cast<u32>(iochunk_len(chunk.get()));
  nic->tx_buffers[nic->tx_producer] = chunk.get();
  u32 control = (length & length_mask) | tx_frame;
  if (nic->tx_producer == slots - 1) control |= table_end;
  store_le32(d + d_control, control);
  store_le32(d + d_address, dma_address(chunk->data));
  nic->tx_producer = (nic->tx_producer + 1) % slots;
  mb();
  // The pointer is the byte offset after the last filled slot: filling slot 2 writes 24, filling
  // slot 7 writes 0.
  nic->regs.write32(reg::dma_tx_pointer, nic->tx_producer * descriptor_bytes);
  return 0;
}

// Finishes frames up to the slot the adapter reports as current.
void poll_tx(bcm4401_nic* nic) {
  u32 hardware = (nic->regs.read32(reg::dma_tx_status) & dma_status_index) >> 3;
  while (nic->tx_consumer != hardware) {
    u32 n = nic->tx_consumer;
    // Only slots the driver handed over are completed, whatever index the
    // adapter reports.
    if (!nic->tx_buffers[n]) break;
    ndev_finish_send(nic->dev, borrowed_chunk(nic->tx_buffers[n]), 0);
    nic->tx_buffers[n] = nullptr;
    u8* d = descriptor(nic->tx_ring, n);
    // A zero control word is what bcm4401_transmit() takes as a free slot.
    store_le32(d + d_control, 0);
    store_le32(d + d_address, 0);
    nic->tx_consumer = (n + 1) % slots;
  }
}

// Takes filled buffers out in ring order, passes the good frames up, then refills the slots it
// emptied.
void poll_rx(bcm4401_nic* nic) {
  u32 hardware = (nic->regs.read32(reg::dma_rx_status) & dma_status_index) >> 3;
  u32 i = nic->rx_index;
  for (; i != hardware; i = (i + 1) % slots) {
    iochunk* buffer = nic->rx_buffers[i];
    if (!buffer) break;
    u32 length = load_le16(buffer->data);
    u32 flags = load_le16(buffer->data + 2);
    // Not written yet: rx_index stays here, so the next poll looks at the same slot.
    if (length == 0) break;
    memset(buffer->data, 0, rx_frame_offset);
    // The slot is emptied before the handle takes the buffer over, so it has one owner whether the
    // frame is dropped or queued.
    nic->rx_buffers[i] = nullptr;
    iochunk_handle frame(buffer);
    // The adapter's length is used only once it fits the buffer.
    if (length < fcs_length || length - fcs_length > rx_max_frame || (flags & 0xf)) {
      ndev_drop_received(nic->dev, static_cast<iochunk_handle&&>(frame), err_inval);
      continue;
    }
    // Skips the header area and leaves the checksum off: a length of 64 gives a 60-byte frame
    // starting at offset 30.
    iochunk_reserve(frame.get(), rx_frame_offset);
    iochunk_put(frame.get(), length - fcs_length);
    ndev_queue_received(nic->dev, static_cast<iochunk_handle&&>(frame));
  }
  nic->rx_index = i;
  bcm4401_refill_rx(nic, (nic->regs.read32(reg::dma_rx_status) & dma_status_index) >> 3);
}

void bcm4401_poll(network_device* dev) {
  bcm4401_nic* nic = nic_of(dev);
  const mmio_region& regs = nic->regs;
  u32 status = regs.read32(reg::irq_status);
  if (!(status & irq_enabled)) return;
  if (status & irq_tx_done) poll_tx(nic);
  if (status & irq_rx) poll_rx(nic);
  // Recovery starts over with new rings. The MAC is halted and the chip reset first, because the
  // old buffers are then handed back and the ring memory is freed.
  if (status & irq_errors) {
    write_flush(regs, reg::irq_mask, 0, 1);
    regs.write32(reg::mac_control, mac_control_halt);
    bcm4401_chip_reset(nic, kind_keep_phy);
    // Frames still on the old rings are lost; their buffers go back.
    for (u32 n = 0; n < slots; n++)
      if (nic->tx_buffers[n]) ndev_finish_send(dev, borrowed_chunk(nic->tx_buffers[n]), err_cancelled);
    int rc = bcm4401_alloc_tx_ring(nic);
    if (rc == 0) rc = bcm4401_alloc_rx_ring(nic);
    if (rc == 0) bcm4401_init_hw(nic, kind_error);
  }
  write_flush(regs, reg::irq_status, 0, 1);
}

void bcm4401_irq(network_device* dev, int enable) {
  nic_of(dev)->regs.write32(reg::irq_mask, enable ? irq_enabled : 0);
}

constexpr ndev_ops bcm4401_ops = {
    .open = bcm4401_open,
    .close = bcm4401_close,
    .transmit = bcm4401_transmit,
    .poll = bcm4401_poll,
    .irq = bcm4401_irq,
};

}  // namespace

// Takes the address and PHY number from the SPROM, attaches the device and resets the chip. Rings
// are left to open.
int bcm4401_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &bcm4401_ops, sizeof(bcm4401_nic));
  if (!dev) return err_nomem;
  bcm4401_nic* nic = nic_of(dev);
  *nic = bcm4401_nic{};
  nic->dev = dev;
  nic->func = func;
  if (!func->membase) {
    pci_netdev_release(func, dev);
    return err_nomem;
  }
  nic->regs = mmio_map(func->membase);
  pci_enable_function(func);
  u8 image[128];
  // Copies 64 words into 128 bytes, low byte first, so the offsets below are byte offsets.
  for (u32 i = 0; i < 64; i++) store_le16(image + 2 * i, nic->regs.read16(reg::sprom + 2 * i));
  // The address is three words from 0x4e on, each with its high byte first, so the bytes are
  // picked in swapped pairs.
  const u8 order[6] = {0x4f, 0x4e, 0x51, 0x50, 0x53, 0x52};
  for (u32 i = 0; i < 6; i++) dev->hw_address[i] = image[order[i]];
  // The PHY's MDIO address, 0 to 31.
  nic->phy = image[0x5a] & 0x1f;
  if (int rc = ndev_attach(dev); rc != 0) {
    pci_netdev_release(func, dev);
    return rc;
  }
  // The link is reported up at once, as this driver does not read the link state from the PHY.
  ndev_set_link_status(dev, 0);
  bcm4401_chip_reset(nic, kind_full);
  return 0;
}

void bcm4401_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  bcm4401_core_disable(nic_of(dev));
  ndev_detach(dev);
  pci_netdev_release(func, dev);
}

const pci_id_entry bcm4401_ids[bcm4401_id_count] = {
    {"BCM4401", 0x14e4, 0x4401, 0},
    {"BCM4401-B0", 0x14e4, 0x170c, 0},
    {"BCM4401-B1", 0x14e4, 0x4402, 0},
};

}  // namespace vesk
