// vxge 10-gigabit adapters: probe with the firmware check, the device
// operations and the traffic code over the register layer.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/vxge.h"
#include "drivers/net/vxge_hw.h"

namespace vesk {
namespace {

// Drives one virtual path of the adapter as a network device without an interrupt handler: probe
// checks the card, creates the adapter record and attaches the device, and poll later does the
// alarm, transmit and receive work. Opening builds the path and then sets the open bit in the
// device's state, which close, transmit and poll test before they follow the path pointer. Packets
// travel through descriptors in host memory, where bit 56 of a control word marks an entry the
// adapter owns, and doorbell writes announce new entries.
constexpr char name[] = "vxge";

constexpr u16 device_x3100 = 0x5833;
constexpr u16 device_x3100_early = 0x5733;
constexpr u32 revision_reg = 8;

// Path registers of the alarm and link handling.
namespace path {
constexpr u32 rx_doorbell = 0xa88;
constexpr u32 alarm_status = 0x2000;
constexpr u32 link_status = 0xd30;
constexpr u32 link_alarm = 0xd40;
constexpr u32 link_ack = 0xd48;
}  // namespace path

struct alarm_write {
  u32 reg;
  u8 width;  // 8 or 4 bytes
  u32 value;  // 0xffffffff for all ones of the width
};
constexpr u32 ones = 0xffffffff;
constexpr u32 first_path_value = 0x1100;  // replaced by all ones for other paths at 0xd4c
// The unmask, in order; 0x2000 is read back between.
constexpr alarm_write unmask_before_read[] = {
    {0x2020, 8, ones}, {0x2044, 4, ones}, {0x205c, 4, ones}, {0x2074, 4, ones}, {0x208c, 4, ones},
    {0x2014, 4, ones}, {0x1e24, 4, ones}, {0x1e04, 4, ones}, {0xa34, 4, ones},  {0xa04, 4, ones},
    {0xd44, 4, ones},  {0xd34, 4, ones},
};
constexpr alarm_write unmask_after_read[] = {
    {0x1e0c, 4, ones},      {0x1e2c, 4, ones},     {0x2094, 4, ones}, {0x207c, 4, ones},
    {0x2064, 4, ones},      {0x2048, 8, 0x1111000}, {0x202c, 4, 0x1101100}, {0x201c, 4, 0},
    {0xa3c, 4, 0x80000000}, {0xa0c, 4, 0},          {0xd3c, 4, 0},     {0xd4c, 4, first_path_value},
    {0x200c, 4, 0},
};
// Every entry is all ones, so the order differs from the unmask without harm to the values. The
// eight-byte write at 0x2028 also covers 0x202c, which the unmask sets as a register of its own.
constexpr alarm_write mask_writes[] = {
    {0x200c, 4, ones}, {0x2028, 8, ones}, {0x204c, 4, ones}, {0x2064, 4, ones}, {0x207c, 4, ones},
    {0x2094, 4, ones}, {0x201c, 4, ones}, {0x1e2c, 4, ones}, {0x1e0c, 4, ones}, {0xa0c, 4, ones},
    {0xa3c, 4, ones},  {0xd3c, 4, ones},  {0xd4c, 4, ones},
};

// Differs from irq_unmasked in bit 24 alone.
constexpr u32 irq_all_masked = 0x1010000;
constexpr u32 irq_unmasked = 0x10000;
constexpr u64 status_alarm = u64{1} << 61;
constexpr u64 alarm_allowed = u64{1} << 44 | u64{1} << 48 | u64{1} << 56 | u64{1} << 60;
constexpr u64 alarm_link = u64{1} << 44;
constexpr u64 link_ready = u64{1} << 60;
constexpr u64 bit60 = u64{1} << 60, bit56 = u64{1} << 56, bit52 = u64{1} << 52, bit48 = u64{1} << 48;

constexpr u64 tx_owned = u64{1} << 56;
constexpr u64 tx_single = u64{1} << 40 | u64{1} << 41;
constexpr u64 tx_gather = 0x20000;
constexpr u32 descriptor_bytes = 32;
constexpr u64 rx_owned = u64{1} << 56;
constexpr u32 fcs_length = 4;
// 508 words at four per descriptor make 127 descriptors; the block-end record brings the block to
// 512 words, or 4096 bytes.
constexpr u32 block_words = 508;
constexpr u32 descriptor_words = 4;
constexpr u32 open_bit = 1u << 1;

constexpr int err_nodev = error_code(errnum::enodev, errfile_vxge);
constexpr int err_inval = error_code(errnum::einval, errfile_vxge);
constexpr int err_access = error_code(errnum::eacces, errfile_vxge);
constexpr int err_perm = error_code(errnum::eperm, errfile_vxge);
constexpr int err_io = error_code(errnum::eio, errfile_vxge);
constexpr int err_netdown = error_code(errnum::enetdown, errfile_vxge);
constexpr int err_ring_full = error_code(errnum::enobufs, errfile_vxge);
constexpr int err_nomem = error_code(errnum::enomem, errfile_vxge);

// Lives in the network device's private area. The path pointer leads into the adapter record and
// is null while closed, so the adapter has to outlive the device.
struct vxge_nic {
  network_device* dev;
  pci_function* func;
  vxge_adapter* adapter;
  u8 revision1;
  u64 state;
  u32 path_index;
  u32 path_open;
  u8 mac[6];
  vxge_path* path;
  u64 bar0;
  u32 mtu;
};

vxge_nic* nic_of(network_device* dev) { return static_cast<vxge_nic*>(dev->priv); }
// Pointers go to the adapter unchanged, which relies on host memory being mapped one to one for
// the device.
u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }

void warn() { printf("%s: WARNING!! Driver loading failed!!\n", name); }

// Bits 48 to 51 of a control word, zero meaning no error. The ownership bit lies outside the mask:
// 0x0105000000000000 gives 5.
u32 transfer_code(u64 word) { return static_cast<u32>(word >> 48) & 0xf; }

// ---- Interrupts and alarms ----

void write_alarm(const vxge_adapter* a, u32 regs, const alarm_write& w, u32 value) {
  // A table value has 32 bits, so all ones must be widened for an eight-byte register. Other
  // values are zero-extended: 0x1111000 at 0x2048 leaves the upper half clear.
  if (w.width == 8) a->bar.write64(regs + w.reg, value == ones ? ~u64{0} : value);
  else a->bar.write32(regs + w.reg, value);
}

u32 unmask_alarms(vxge_adapter* a) {
  vxge_path* p = &a->path;
  if (!p->open) return vxge_not_open;
  for (const alarm_write& w : unmask_before_read) write_alarm(a, p->regs, w, w.value);
  (void)a->bar.read64(p->regs + path::alarm_status);
  for (const alarm_write& w : unmask_after_read) {
    u32 value = w.value;
    // The entry is recognised by its value, not its register, so no other entry of this table may
    // use 0x1100.
    if (w.value == first_path_value && p->index != a->first_path) value = ones;
    write_alarm(a, p->regs, w, value);
  }
  return vxge_ok;
}

u32 mask_alarms(vxge_adapter* a) {
  vxge_path* p = &a->path;
  if (!p->open) return vxge_not_open;
  for (const alarm_write& w : mask_writes) write_alarm(a, p->regs, w, w.value);
  return vxge_ok;
}

// Leaves the overall mask set, so that only vxge_irq lets an interrupt out. Old traffic causes are
// acknowledged before their vectors are unmasked. The mask registers take ones for what stays
// masked: path 0 has bits 63 and 62, so 0x3fffffffffffffff is written. The last read pushes the
// posted writes out to the adapter.
void interrupts_on(vxge_adapter* a) {
  const mmio_region& bar = a->bar;
  bar.write32(a->common + vxge_common::irq_mask, irq_all_masked);
  (void)unmask_alarms(a);
  u64 traffic = a->tx_bits | a->rx_bits;
  if (traffic) {
    bar.write64(a->common + vxge_common::traffic_ack, traffic);
    bar.write64(a->common + vxge_common::traffic_mask, ~traffic);
  }
  u32 traffic16 = a->tx_bits16 | a->rx_bits16;
  if (traffic16) {
    bar.write32(a->common + vxge_common::traffic16_ack, traffic16);
    bar.write32(a->common + vxge_common::traffic16_mask, ~traffic16);
  }
  (void)bar.read64(a->common + vxge_common::irq_status);
}

// Call this before the path is closed: mask_alarms does nothing once the path's open flag is gone.
void interrupts_off(vxge_adapter* a) {
  const mmio_region& bar = a->bar;
  bar.write32(a->common + vxge_common::irq_mask, irq_all_masked);
  bar.write64(a->common + vxge_common::traffic_mask, ~u64{0});
  bar.write32(a->common + vxge_common::traffic16_mask, ones);
  (void)mask_alarms(a);
}

u32 handle_alarms(vxge_nic* nic) {
  vxge_adapter* a = nic->adapter;
  const mmio_region& bar = a->bar;
  u64 status = bar.read64(a->common + vxge_common::irq_status);
  if (status == 0) return vxge_no_interrupt;
  // Reads from an absent PCI device return all ones, so a second register has to agree before the
  // adapter counts as gone.
  if (status == ~u64{0} && bar.read64(a->common + vxge_common::irq_status2) == ~u64{0}) return vxge_gone;
  for (u32 i = 0; i < vxge_paths; i++) {
    // Path i reports at bit 60 - i, for example path 2 at bit 58. One path is open at most, and
    // its traffic bits are all there are to acknowledge, hence the break.
    if (!(a->open_paths & vxge_path_bit(i)) || !(status & (u64{1} << (60 - i)))) continue;
    u64 traffic = a->tx_bits | a->rx_bits;
    if (traffic) bar.write64(a->common + vxge_common::traffic_ack, traffic);
    u32 traffic16 = a->tx_bits16 | a->rx_bits16;
    if (traffic16) bar.write32(a->common + vxge_common::traffic16_ack, traffic16);
    break;
  }
  if (!(status & status_alarm)) return vxge_ok;
  u32 regs = a->path.regs;
  u64 alarm = bar.read64(regs + path::alarm_status);
  if (alarm == ~u64{0}) return vxge_gone;
  if ((alarm & ~alarm_allowed) || !(alarm & alarm_link)) return vxge_ok;
  if (!(bar.read64(regs + path::link_status) & link_ready)) return vxge_ok;
  u64 link = bar.read64(regs + path::link_alarm);
  // Bits 60 and 52 stand for link down, 56 and 48 for link up. A pair with both bits set decides
  // nothing. Down is tested first, so bits 60 and 48 together report the link as down.
  if (((link & bit60) && !(link & bit56)) || ((link & bit52) && !(link & bit48))) {
    bar.write64(regs + path::link_ack, bit60);
    ndev_report_link_down(nic->dev);
  } else if (((link & bit56) && !(link & bit60)) || ((link & bit48) && !(link & bit52))) {
    bar.write64(regs + path::link_ack, bit56);
    ndev_set_link_status(nic->dev, 0);
  }
  bar.write64(regs + path::link_alarm, ~u64{0});
  return vxge_ok;
}

// ---- Device operations ----

int vxge_open(network_device* dev) {
  vxge_nic* nic = nic_of(dev);
  vxge_adapter* a = nic->adapter;
  // The link counts as down until the path is ready, and vxge_transmit refuses packets meanwhile.
  ndev_report_link_down(dev);
  if (vxge_path_open(a) != vxge_ok) return err_perm;
  nic->path = &a->path;
  nic->path_open = 1;
  a->open_paths |= vxge_path_bit(a->path.index);
  nic->mtu = vxge_mtu;
  // A failure here has to give back the descriptor memory that vxge_path_open allocated; closing
  // the path also takes its bit out of open_paths.
  if (vxge_path_set_frame_size(nic->path, vxge_mtu) != vxge_ok) {
    (void)vxge_path_close(nic->path);
    nic->path_open = 0;
    nic->path = nullptr;
    return err_perm;
  }
  nic->state |= open_bit;
  mb();
  // The link state was sampled while the path was being opened. Later changes arrive through
  // handle_alarms.
  if (a->link_state == 2) ndev_set_link_status(dev, 0);
  interrupts_on(a);
  vxge_path_enable(nic->path);
  mb();
  // Receive credit is granted last, once the path is enabled and the barrier has ordered the
  // earlier writes.
  vxge_ring_start(nic->path);
  return 0;
}

void vxge_close(network_device* dev) {
  vxge_nic* nic = nic_of(dev);
  if (!(nic->state & open_bit)) return;
  vxge_adapter* a = nic->adapter;
  nic->state &= ~u64{open_bit};
  // The frame size and the masks are reached through the path record, so both steps must precede
  // vxge_path_close, which zeroes it.
  vxge_path_clear_frame_size(a);
  ndev_report_link_down(dev);
  interrupts_off(a);
  u64 mode = a->info.function_mode;
  if (mode == 1 || mode == 5 || mode == 8 || mode == 9) a->bar.write32(a->common + vxge_common::irq_mask, irq_unmasked);
  // Reset comes before the memory is freed, because a running adapter writes to the ring and its
  // buffers by address.
  if (vxge_path_reset(nic->path) != vxge_not_open) (void)vxge_path_wait_reset(nic->path);
  (void)vxge_path_close(nic->path);
  nic->path_open = 0;
  nic->path = nullptr;
}

int vxge_transmit(network_device* dev, borrowed_chunk chunk) {
  vxge_nic* nic = nic_of(dev);
  if (!(nic->state & open_bit)) return err_io;
  if (!ndev_link_ok(dev)) return err_netdown;
  vxge_txfifo* fifo = &nic->path->fifo;
  u8* d = fifo->block + fifo->producer * descriptor_bytes;
  // A descriptor the adapter still owns is left untouched and the chunk is not recorded.
  if (load_le64(d) & tx_owned) return err_ring_full;
  u64 length = iochunk_len(chunk.get());
  // The length sits in the low bits and ownership is added after the other words are filled. A
  // 60-byte frame first gives 0x000003000000003c and finally 0x010003000000003c.
  store_le64(d + 0, length | tx_single);
  store_le64(d + 24, bus_address(chunk.get()));
  store_le64(d + 16, bus_address(chunk->data));
  store_le64(d + 8, u64{fifo->interrupt} << 24 | tx_gather);
  store_le64(d + 0, load_le64(d) | tx_owned);
  fifo->buffers[fifo->producer] = chunk.get();
  const mmio_region& bar = nic->adapter->bar;
  // The doorbell has two words, zero and then the descriptor's address; the barrier between them
  // keeps that order.
  bar.write64(fifo->doorbell, 0);
  mb();
  bar.write64(fifo->doorbell + 8, bus_address(d));
  mb();
  fifo->producer = static_cast<u16>((fifo->producer + 1) % vxge_fifo_descriptors);
  return 0;
}

// Completes at most one transmit per call. The empty-slot test is needed because an unused
// descriptor is all zeroes and so looks finished.
void reap_tx(vxge_nic* nic) {
  vxge_txfifo* fifo = &nic->path->fifo;
  u8* d = fifo->block + fifo->completion * descriptor_bytes;
  u64 word0 = load_le64(d);
  // Word 3 is in memory the adapter writes: the slot's own record says
  // which buffer completes, and a word 3 naming another is not followed.
  iochunk* buffer = fifo->buffers[fifo->completion];
  if ((word0 & tx_owned) || !buffer) return;
  // The slot is emptied before the chunk goes back, so the same chunk cannot be completed twice.
  fifo->buffers[fifo->completion] = nullptr;
  ndev_finish_send(nic->dev, borrowed_chunk(buffer), transfer_code(word0) == 0 ? 0 : err_inval);
  memset(d, 0, descriptor_bytes);
  fifo->completion = static_cast<u16>((fifo->completion + 1) % vxge_fifo_descriptors);
}

// Four doorbell words per re-armed descriptor, four more for the block-end
// record at the wrap, written once 16 have gathered.
void count_doorbell(vxge_nic* nic) {
  vxge_rxring* ring = &nic->path->ring;
  ring->pending += descriptor_words;
  ring->position += descriptor_words;
  // Counting from zero, 124 descriptors make 31 doorbells of 16 words. The next three bring
  // pending to 12 and position to 508; the wrap then adds the block-end record, giving 16 and one
  // more doorbell, with position back at 0.
  if (ring->position > block_words - 1) {
    ring->pending += descriptor_words;
    ring->position -= block_words;
  }
  if (ring->pending >= ring->threshold) {
    // The re-armed descriptors must be visible in memory before the adapter is told of them.
    mb();
    nic->adapter->bar.write64(ring->path_regs + path::rx_doorbell, ring->pending);
    ring->pending = 0;
  }
}

// Handles up to ring->limit descriptors per poll. Frames are copied into fresh chunks, so the ring
// buffers stay with their descriptors for as long as the path is open.
void poll_rx(vxge_nic* nic) {
  vxge_rxring* ring = &nic->path->ring;
  constexpr u32 size = vxge_mtu + vxge_frame_overhead;
  for (u32 n = 0; n < ring->limit; n++) {
    u8* d = ring->block + ring->consumer * descriptor_bytes;
    u64 control = load_le64(d + 8);
    u32 code = transfer_code(control);
    // Stops at a descriptor still owned by the adapter, unless it carries an error code, which is
    // handled even with the ownership bit set.
    if ((control & rx_owned) && code == 0) break;
    // Descriptor k always holds the same ring buffer; a cookie that says
    // otherwise is not followed.
    iochunk* buffer = ring->buffers[ring->consumer == vxge_ring_descriptors - 1 ? vxge_ring_buffers - 1
                                                                                : ring->consumer % ring->modulus];
    bool foreign = load_le64(d) != bus_address(buffer);
    if (code != 0 || foreign) {
      ndev_drop_received(nic->dev, iochunk_handle(), err_inval);
    } else {
      u32 received = static_cast<u32>(load_le64(d + 16) >> 48) & 0x3fff;
      // The adapter's length is used only once it fits the ring buffer.
      if (received < fcs_length || received > size) {
        ndev_drop_received(nic->dev, iochunk_handle(), err_inval);
      } else {
        // The adapter counts the frame check sequence, which is cut off here: 64 received bytes
        // become a 60-byte frame.
        u32 length = received - fcs_length;
        iochunk_handle frame(iochunk_alloc(length));
        if (!frame) {
          ndev_drop_received(nic->dev, iochunk_handle(), err_nomem);
        } else {
          memcpy(iochunk_put(frame.get(), length), buffer->data, length);
          ndev_queue_received(nic->dev, static_cast<iochunk_handle&&>(frame));
        }
      }
    }
    // Drops and failed allocations come through here too, so every handled descriptor returns to
    // the adapter. The received length shares its field with the buffer size, which therefore has
    // to be stored again.
    store_le64(d + 24, bus_address(buffer->data));
    store_le64(d + 0, bus_address(buffer));
    store_le64(d + 8, rx_owned);
    store_le64(d + 16, u64{size} << 48);
    count_doorbell(nic);
    ring->consumer = static_cast<u16>((ring->consumer + 1) % vxge_ring_descriptors);
  }
}

void vxge_poll(network_device* dev) {
  vxge_nic* nic = nic_of(dev);
  if (!(nic->state & open_bit)) return;
  (void)handle_alarms(nic);
  reap_tx(nic);
  poll_rx(nic);
}

void vxge_irq(network_device* dev, int enable) {
  vxge_adapter* a = nic_of(dev)->adapter;
  a->bar.write32(a->common + vxge_common::irq_mask, enable ? irq_unmasked : irq_all_masked);
}

constexpr ndev_ops vxge_ops = {
    .open = vxge_open,
    .close = vxge_close,
    .transmit = vxge_transmit,
    .poll = vxge_poll,
    .irq = vxge_irq,
};

// Undoes a failed probe and passes the error through. The adapter is null until it has been
// created; a device must already have been released by the caller.
[[nodiscard]] int fail_probe(pci_function* func, vxge_adapter* adapter, int rc) {
  vxge_adapter_free(adapter);
  warn();
  func->priv = nullptr;
  return rc;
}

}  // namespace

int vxge_probe(pci_function* func) {
  u8 revision = 0xff;
  if (pci_read_config_byte(func, revision_reg, &revision) != 0) revision = 0xff;
  u8 revision1 = (func->device == device_x3100 || func->device == device_x3100_early) && revision == 1;
  u64 bar0 = func->membase;
  pci_enable_function(func);
  if (!bar0) return fail_probe(func, nullptr, err_nodev);
  vxge_card_info info;
  if (vxge_read_card_info(func, bar0, &info) != vxge_ok) return fail_probe(func, nullptr, err_inval);
  // Other functions of the card are turned down without the loading warning.
  if (info.function_number != 0) {
    func->priv = nullptr;
    return err_inval;
  }
  // With no path assigned, vxge_read_card_info succeeds early and leaves the versions at zero, so
  // this has to come before the firmware check.
  if (info.assigned == 0) return fail_probe(func, nullptr, err_inval);
  const vxge_version& v = info.firmware_version;
  // Accepts major version 1 from minor 6 on: 1.5.9 and 2.0.0 are refused, 1.6.0 passes.
  if (v.major != 1 || v.minor <= 5) {
    printf("%s: Adapter's current firmware version: %d.%d.%d\n", name, v.major, v.minor, v.build);
    printf("%s: Upgrade firmware to version %d.%d.%d\n", name, 1, 6, 0);
    return fail_probe(func, nullptr, err_access);
  }
  vxge_adapter* a = nullptr;
  if (vxge_adapter_create(&a, bar0, func, revision1) != vxge_ok) return fail_probe(func, nullptr, err_inval);
  a->info = info;
  // The path count serves as "none found" and ends the search at the lowest assigned path.
  a->first_path = vxge_paths;
  for (u32 i = 0; i < vxge_paths && a->first_path == vxge_paths; i++)
    if (info.assigned & vxge_path_bit(i)) a->first_path = i;
  if (vxge_check_paths(a, info.assigned) != vxge_ok) return fail_probe(func, a, err_inval);
  if (vxge_read_function_mode(a, &a->info.function_mode) != vxge_ok) return fail_probe(func, a, err_inval);
  func->priv = a;
  network_device* dev = ether_create_device(sizeof(vxge_nic));
  if (!dev) return fail_probe(func, a, err_inval);
  vxge_nic* nic = nic_of(dev);
  *nic = vxge_nic{};
  nic->dev = dev;
  nic->func = func;
  nic->adapter = a;
  dev->parent = &func->dev;
  dev->op = &vxge_ops;
  memcpy(dev->hw_address, info.mac[a->first_path], 6);
  if (ndev_attach(dev) != 0) {
    // The operations are replaced before the reference is dropped, so that nothing can reach the
    // driver through the device once the adapter is freed.
    dev->op = &ndev_null_ops;
    ndev_put(dev);
    return fail_probe(func, a, err_inval);
  }
  a->nic = nic;
  a->dev = dev;
  nic->revision1 = revision1;
  nic->mtu = vxge_mtu;
  nic->bar0 = bar0;
  nic->path_index = a->first_path;
  memcpy(nic->mac, info.mac[a->first_path], 6);
  // The texts are raw register bytes and the third can fill all 64, so each is cut at its last
  // byte.
  for (char* text : a->info.identity) text[63] = 0;
  return 0;
}

void vxge_remove(pci_function* func) {
  auto* a = static_cast<vxge_adapter*>(func->priv);
  // A null pointer means the probe failed and cleaned up after itself. Otherwise the adapter goes
  // last, since the device's private area points to it.
  if (!a) return;
  network_device* dev = a->dev;
  ndev_detach(dev);
  dev->op = &ndev_null_ops;
  ndev_put(dev);
  vxge_adapter_free(a);
  func->priv = nullptr;
}

const pci_id_entry vxge_ids[vxge_id_count] = {
    {"vxge-x3100", 0x17d5, 0x5833, 0},
};

}  // namespace vesk
