/*
 * Drives the vmxnet3 adapter by polling, with one transmit and one receive queue that share a
 * single DMA area allocated at open. Commands go through BAR1 and ring producer indexes through
 * BAR0. Free-running counters give both the slot and the generation bit, by which driver and
 * device tell fresh entries from those of the lap before. Probe resets the device and reads its
 * MAC address; open fills the area before activating it; each poll then handles events, finished
 * sends and received frames, and tops up the receive ring. Close stops the device before giving
 * the memory back.
 */
#include "drivers/net/vmxnet3.h"

#include "drivers/net/pci_netdev.h"

namespace vesk {
namespace {

constexpr int no_memory = error_code(errnum::enomem, errfile_vmxnet3, 1);
constexpr int no_bar = error_code(errnum::enodev, errfile_vmxnet3, 1);
constexpr int activation_refused = error_code(errnum::eio, errfile_vmxnet3, 1);
constexpr int ring_full = error_code(errnum::enobufs, errfile_vmxnet3, 1);
// The last argument keeps codes with the same errno apart: both queue errors are epipe, with 1 for
// transmit and 2 for receive.
constexpr int tx_queue_error = error_code(errnum::epipe, errfile_vmxnet3, 1);
constexpr int rx_queue_error = error_code(errnum::epipe, errfile_vmxnet3, 2);
constexpr int unknown_event = error_code(errnum::enodev, errfile_vmxnet3, 2);
constexpr int tx_no_buffer = error_code(errnum::enotty, errfile_vmxnet3, 1);
constexpr int rx_no_buffer = error_code(errnum::enotty, errfile_vmxnet3, 2);
// A completion whose length does not fit the posted buffer.
constexpr int rx_bad_length = error_code(errnum::einval, errfile_vmxnet3, 1);
constexpr int canceled = error_code(errnum::ecanceled, errfile_vmxnet3, 1);

vmxnet3_nic* nic_of(network_device* dev) { return static_cast<vmxnet3_nic*>(dev->priv); }

// One register takes the command and then returns its result, so no other command may come between
// the write and the read.
u32 vmx_run(const vmxnet3_nic* nic, vmx_command command) {
  nic->bar1.write32(vmx_bar1::command, static_cast<u32>(command));
  return nic->bar1.read32(vmx_bar1::command);
}

// The generation a ring entry carries on the lap of this counter: set on
// the first lap, clear on the second, and so on.
bool vmx_generation(u32 counter) { return (counter & vmx_ring_size) == 0; }

// The modulo here and the lap test in vmx_generation agree only while vmx_ring_size is a power of
// two. In a ring of 8, for instance, counter 9 would be entry 1 on the second lap, with the
// generation clear.
u8* vmx_entry(vmxnet3_nic* nic, u32 ring, u32 counter) {
  return nic->dma + ring + (counter % vmx_ring_size) * vmx_dma::entry_size;
}

uptr vmx_bus_address(const vmxnet3_nic* nic, u32 offset) { return reinterpret_cast<uptr>(nic->dma) + offset; }

void vmx_check_link(network_device* dev) {
  if (vmx_run(nic_of(dev), vmx_command::get_link) & 1)
    ndev_set_link_status(dev, 0);
  else
    ndev_report_link_down(dev);
}

// Must run before the activate command, which makes the device use the area. The zeroing matters
// to the rings: the first lap expects a set generation, so an entry not yet written cannot pass
// for a completion.
void vmx_fill_area(vmxnet3_nic* nic) {
  u8* area = nic->dma;
  memset(area, 0, vmx_dma::size);
  store_le64(area + vmx_dma::txq_ring, vmx_bus_address(nic, vmx_dma::tx_ring));
  // No data ring is offered, and further down the second receive ring gets address and size zero,
  // so received frames use ring 0 alone.
  store_le64(area + vmx_dma::txq_data_ring, 0);
  store_le64(area + vmx_dma::txq_comp_ring, vmx_bus_address(nic, vmx_dma::tx_comp_ring));
  store_le32(area + vmx_dma::txq_ring_size, vmx_ring_size);
  store_le32(area + vmx_dma::txq_comp_size, vmx_ring_size);
  store_le64(area + vmx_dma::rxq_ring0, vmx_bus_address(nic, vmx_dma::rx_ring));
  store_le64(area + vmx_dma::rxq_ring1, 0);
  store_le64(area + vmx_dma::rxq_comp_ring, vmx_bus_address(nic, vmx_dma::rx_comp_ring));
  store_le32(area + vmx_dma::rxq_ring0_size, vmx_ring_size);
  store_le32(area + vmx_dma::rxq_ring1_size, 0);
  store_le32(area + vmx_dma::rxq_comp_size, vmx_ring_size);

  store_le32(area + vmx_dma::magic, vmx_magic);
  store_le32(area + vmx_dma::driver_version, vmx_driver_version);
  store_le32(area + vmx_dma::device_revision, 1);
  store_le32(area + vmx_dma::upt_version, 1);
  store_le64(area + vmx_dma::queue_descs, vmx_bus_address(nic, vmx_dma::tx_queue));
  // The transmit and receive queue descriptors are passed as one block of 512 bytes, starting at
  // tx_queue.
  store_le32(area + vmx_dma::queue_descs_length, 2 * 256);
  store_le32(area + vmx_dma::mtu, vmx_mtu);
  area[vmx_dma::tx_queue_count] = 1;
  area[vmx_dma::rx_queue_count] = 1;
  area[vmx_dma::interrupt_count] = 1;
  store_le32(area + vmx_dma::interrupt_control, vmx_interrupts_disabled);
  store_le32(area + vmx_dma::rx_mode, vmx_rx_mode);

  // The counters restart together with the zeroed rings; an old value could put the driver on
  // another lap than the device and turn the generation test around.
  nic->tx_prod = nic->tx_cons = 0;
  nic->rx_prod = nic->rx_posted = nic->rx_cons = 0;
}

// rx_prod counts descriptors ever filled and selects slot and generation, while rx_posted counts
// the buffers now out. A failed allocation just ends the loop: what was placed is still announced,
// and the next poll tries again.
void vmx_refill_rx(vmxnet3_nic* nic) {
  u32 start = nic->rx_prod;
  while (nic->rx_posted < vmx_rx_fill) {
    iochunk* chunk = iochunk_alloc(vmx_rx_buffer_size);
    if (!chunk) break;
    // The headroom is set aside before the address goes into the descriptor, so the device writes
    // behind it.
    iochunk_reserve(chunk, vmx_rx_headroom);
    u32 slot = nic->rx_prod % vmx_ring_size;
    nic->rx_buf[slot] = chunk;
    u8* desc = vmx_entry(nic, vmx_dma::rx_ring, nic->rx_prod);
    store_le64(desc, reinterpret_cast<uptr>(chunk->data));
    store_le32(desc + 12, 0);
    // The generation goes last: it hands the descriptor over.
    wmb();
    store_le32(desc + 8, (vmx_generation(nic->rx_prod) ? vmx_rx_generation : 0) | vmx_mtu);
    nic->rx_prod++;
    nic->rx_posted++;
  }
  // One register write announces the whole batch, and none is made when nothing was added.
  if (nic->rx_prod == start) return;
  wmb();
  nic->bar0.write32(vmx_bar0::rx_producer, nic->rx_prod % vmx_ring_size);
}

// Gives every buffer back: transmits complete as canceled, posted receive
// buffers are dropped.
void vmx_flush(network_device* dev) {
  vmxnet3_nic* nic = nic_of(dev);
  // Goes by slot and not by counter, so it copes with any mix of full and empty slots, and finds
  // nothing to do when activation fails before the first refill.
  for (u32 i = 0; i < vmx_ring_size; i++) {
    if (iochunk* chunk = nic->tx_buf[i]) {
      nic->tx_buf[i] = nullptr;
      ndev_finish_send(dev, borrowed_chunk(chunk), canceled);
    }
    if (iochunk* chunk = nic->rx_buf[i]) {
      nic->rx_buf[i] = nullptr;
      ndev_drop_received(dev, iochunk_handle(chunk), canceled);
    }
  }
  nic->rx_posted = 0;
}

void vmx_free_area(vmxnet3_nic* nic) {
  heap_free_sized(nic->dma, vmx_dma::size);
  // The null also marks the device as closed: poll tests it and returns at once.
  nic->dma = nullptr;
}

int vmxnet3_open(network_device* dev) {
  vmxnet3_nic* nic = nic_of(dev);
  nic->dma = static_cast<u8*>(heap_alloc_aligned(vmx_dma::size, vmx_dma::alignment, 0));
  if (!nic->dma) return no_memory;
  vmx_fill_area(nic);

  const u8* mac = dev->link_address;
  // The six bytes are split four and two, lowest first: 02 00 00 aa bb cc gives 0xaa000002 and
  // then 0xccbb.
  nic->bar1.write32(vmx_bar1::mac_low, load_le32(mac));
  nic->bar1.write32(vmx_bar1::mac_high, load_le16(mac + 4));
  u64 shared = vmx_bus_address(nic, vmx_dma::shared);
  nic->bar1.write32(vmx_bar1::shared_low, static_cast<u32>(shared));
  nic->bar1.write32(vmx_bar1::shared_high, static_cast<u32>(shared >> 32));

  // Zero means the device accepted the area. Receive buffers are posted only after that.
  if (vmx_run(nic, vmx_command::activate) != 0) {
    vmx_flush(dev);
    vmx_free_area(nic);
    return activation_refused;
  }
  vmx_refill_rx(nic);
  return 0;
}

void vmxnet3_close(network_device* dev) {
  vmxnet3_nic* nic = nic_of(dev);
  (void)vmx_run(nic, vmx_command::quiesce);  // the reset below stops it either way
  (void)vmx_run(nic, vmx_command::reset);    // nothing left to do when it refuses
  vmx_flush(dev);
  vmx_free_area(nic);
}

// One frame takes one descriptor. The borrowed chunk is remembered in tx_buf until vmx_poll_tx or
// vmx_flush finishes the send.
int vmxnet3_transmit(network_device* dev, borrowed_chunk chunk) {
  vmxnet3_nic* nic = nic_of(dev);
  // The unsigned difference stays right across a wrap: tx_prod 2 and tx_cons 0xfffffffe are 4
  // apart.
  if (nic->tx_prod - nic->tx_cons >= vmx_tx_max_outstanding) return ring_full;
  u32 slot = nic->tx_prod % vmx_ring_size;
  nic->tx_buf[slot] = chunk.get();
  u8* desc = vmx_entry(nic, vmx_dma::tx_ring, nic->tx_prod);
  store_le64(desc, reinterpret_cast<uptr>(chunk->data));
  store_le32(desc + 12, vmx_tx_flags);
  // Address and flags must be visible before the next word, whose generation bit gives the
  // descriptor to the device.
  wmb();
  store_le32(desc + 8, (vmx_generation(nic->tx_prod) ? vmx_tx_generation : 0) |
                           (static_cast<u32>(iochunk_len(chunk.get())) & vmx_length_mask));
  nic->tx_prod++;
  wmb();
  // The register takes the index within the ring, so the count is reduced first.
  nic->bar0.write32(vmx_bar0::tx_producer, nic->tx_prod % vmx_ring_size);
  return 0;
}

void vmx_poll_events(network_device* dev) {
  vmxnet3_nic* nic = nic_of(dev);
  u32 events = load_le32(nic->dma + vmx_dma::event_cause);
  if (events == 0) return;
  // Writes back just the causes that were read, before acting on them, so the acknowledgement
  // covers nothing this call has not seen.
  nic->bar1.write32(vmx_bar1::event_cause, events);
  if (events & vmx_event_link) vmx_check_link(dev);
  if (events & (vmx_event_tx_queue_error | vmx_event_rx_queue_error)) {
    (void)vmx_run(nic, vmx_command::queue_status);  // the device logs; the result tells us nothing
    // No particular frame belongs to a queue error, so an empty chunk is passed and only the error
    // is recorded.
    if (events & vmx_event_tx_queue_error) ndev_account_send(dev, {}, tx_queue_error);
    if (events & vmx_event_rx_queue_error) ndev_drop_received(dev, {}, rx_queue_error);
  }
  if (events & ~(vmx_event_link | vmx_event_tx_queue_error | vmx_event_rx_queue_error))
    ndev_drop_received(dev, {}, unknown_event);
}

// The completion at the counter, when the device has written it on this
// lap; none otherwise.
const u8* vmx_next_completion(vmxnet3_nic* nic, u32 ring, u32 counter) {
  const u8* comp = vmx_entry(nic, ring, counter);
  bool generation = load_le32(comp + 12) & vmx_comp_generation;
  if (generation != vmx_generation(counter)) return nullptr;
  // The rest of the entry is read only after its generation.
  rmb();
  return comp;
}

// The frame is found by the index inside the completion. tx_cons serves twice: it is the place in
// the completion ring, and its advance makes room for vmxnet3_transmit.
void vmx_poll_tx(network_device* dev) {
  vmxnet3_nic* nic = nic_of(dev);
  while (const u8* comp = vmx_next_completion(nic, vmx_dma::tx_comp_ring, nic->tx_cons)) {
    nic->tx_cons++;
    u32 slot = load_le32(comp) & vmx_comp_index_mask;
    iochunk* chunk = nic->tx_buf[slot];
    // The counter has already moved on, so a completion for an empty slot is recorded as an error
    // without holding up those behind it.
    if (!chunk) {
      ndev_account_send(dev, {}, tx_no_buffer);
      continue;
    }
    nic->tx_buf[slot] = nullptr;
    ndev_finish_send(dev, borrowed_chunk(chunk), 0);
  }
}

void vmx_poll_rx(network_device* dev) {
  vmxnet3_nic* nic = nic_of(dev);
  while (const u8* comp = vmx_next_completion(nic, vmx_dma::rx_comp_ring, nic->rx_cons)) {
    nic->rx_cons++;
    u32 slot = load_le32(comp) & vmx_comp_index_mask;
    iochunk_handle chunk(nic->rx_buf[slot]);
    if (!chunk) {
      ndev_drop_received(dev, {}, rx_no_buffer);
      continue;
    }
    // The handle owns the buffer from here; a pointer left in the slot would let vmx_flush give it
    // out a second time.
    nic->rx_buf[slot] = nullptr;
    // Lowered before the length is checked, so a buffer dropped for a bad length is replaced by
    // the next refill too.
    nic->rx_posted--;
    size_t length = load_le32(comp + 8) & vmx_length_mask;
    // The field holds up to 16383; the buffer only what it was posted with.
    if (length > iochunk_tailroom(chunk.get()) || length > vmx_mtu) {
      ndev_drop_received(dev, chunk.take(), rx_bad_length);
      continue;
    }
    iochunk_put(chunk.get(), length);
    ndev_queue_received(dev, chunk.take());
  }
}

void vmxnet3_poll(network_device* dev) {
  vmxnet3_nic* nic = nic_of(dev);
  if (!nic->dma) return;
  vmx_poll_events(dev);
  vmx_poll_tx(dev);
  vmx_poll_rx(dev);
  // Comes last so that places freed by vmx_poll_rx are filled again in the same poll.
  vmx_refill_rx(nic);
}

// Interrupts stay disabled in the shared area; nothing to mask.
void vmxnet3_irq(network_device*, int) {}

constexpr ndev_ops vmxnet3_ops = {
    .open = vmxnet3_open,
    .close = vmxnet3_close,
    .transmit = vmxnet3_transmit,
    .poll = vmxnet3_poll,
    .irq = vmxnet3_irq,
};

}  // namespace

int vmxnet3_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &vmxnet3_ops, sizeof(vmxnet3_nic));
  if (!dev) return no_memory;
  vmxnet3_nic* nic = nic_of(dev);
  memset(nic, 0, sizeof(*nic));
  pci_enable_function(func);

  // Failures from here on are gathered in rc and share the one release below.
  int rc = 0;
  u64 bar0 = pci_bar_base(func, pci_reg_bar0);
  u64 bar1 = pci_bar_base(func, pci_reg_bar0 + 4);
  if (bar0 == 0 || bar1 == 0) {
    rc = no_bar;
  } else {
    nic->bar0 = mmio_map(bar0);
    nic->bar1 = mmio_map(bar1);
    // Read the supported revisions and UPT versions, then select the first.
    (void)nic->bar1.read32(vmx_bar1::revision);
    (void)nic->bar1.read32(vmx_bar1::upt_version);
    nic->bar1.write32(vmx_bar1::revision, 1);
    nic->bar1.write32(vmx_bar1::upt_version, 1);
    u32 result = vmx_run(nic, vmx_command::reset);
    if (result != 0) rc = static_cast<int>(result);
  }
  if (rc == 0) {
    // The address arrives as two command results, four bytes and then two, each stored lowest byte
    // first.
    store_le32(dev->hw_address, vmx_run(nic, vmx_command::get_mac_low));
    store_le16(dev->hw_address + 4, static_cast<u16>(vmx_run(nic, vmx_command::get_mac_high)));
    rc = ndev_attach(dev);
  }
  if (rc != 0) {
    pci_netdev_release(func, dev);
    return rc;
  }
  // Asks for the link state once at the start; later changes are picked up through vmx_event_link.
  vmx_check_link(dev);
  return 0;
}

void vmxnet3_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  // Detaching comes before the release, so the network layer no longer uses the device when it
  // goes.
  ndev_detach(dev);
  pci_netdev_release(func, dev);
}

constinit const pci_id_entry vmxnet3_ids[1] = {
    {"vmxnet3", 0x15ad, 0x07b0, 0},
};

}  // namespace vesk
