#include "drivers/net/virtio_net.h"

#include "drivers/net/pci_netdev.h"


namespace vesk {
namespace {

constexpr int no_memory = error_code(errnum::enomem, errfile_virtio_net, 1);
constexpr int no_queue = error_code(errnum::enoent, errfile_virtio_net, 2);
// A used receive chain whose length leaves no frame behind the header, or
// more than the buffer holds.
constexpr int bad_length = error_code(errnum::einval, errfile_virtio_net, 3);

virtnet_nic* nic_of(network_device* dev) { return static_cast<virtnet_nic*>(dev->priv); }

void virtnet_reset(virtnet_nic* nic) {
  nic->io.write8(virtio_reg::device_status, virtio_status_reset);
  (void)nic->io.read8(virtio_reg::isr_status);
}

// Places the chain {header, buffer}, unpublished: read by the device on
// transmit, written by it on receive. `already_added` chains wait before
// it.
[[nodiscard]] int virtnet_add(virtnet_nic* nic, u32 queue_number, iochunk* chunk, u32 already_added) {
  vring_queue* queue = &nic->queues[queue_number];
  vring_segment segments[2] = {
      {reinterpret_cast<uptr>(nic->header), virtnet_header_size},
      {reinterpret_cast<uptr>(chunk->data), static_cast<u32>(iochunk_len(chunk))},
  };
  bool transmit = queue_number == virtnet_tx_queue;
  return vring_add_buf(queue, segments, transmit ? 2 : 0, transmit ? 0 : 2, chunk, already_added);
}

// Tops the receive ring up and publishes the new buffers together: one
// index update and at most one notification, however many went in.
void virtnet_refill_rx(virtnet_nic* nic) {
  u32 added = 0;
  while (nic->rx_count < virtnet_rx_buffers) {
    iochunk_handle chunk(iochunk_alloc_rx(virtnet_rx_buffer_size));
    if (!chunk) break;
    iochunk_put(chunk.get(), virtnet_rx_buffer_size);
    if (virtnet_add(nic, virtnet_rx_queue, chunk.get(), added) != 0) break;
    nic->rx_posted.push(chunk.take());
    nic->rx_count++;
    added++;
  }
  if (added) vring_publish(nic->io, &nic->queues[virtnet_rx_queue], static_cast<u16>(added));
}

void virtnet_free_queues(virtnet_nic* nic) {
  free(nic->queues);
  nic->queues = nullptr;
}

int virtnet_open(network_device* dev) {
  virtnet_nic* nic = nic_of(dev);
  virtnet_reset(nic);
  nic->queues = static_cast<vring_queue*>(malloc_zeroed(2 * sizeof(vring_queue)));
  if (!nic->queues) return no_memory;
  if (virtio_pci_queue_attach(nic->io, virtnet_rx_queue, &nic->queues[0]) < 0 ||
      virtio_pci_queue_attach(nic->io, virtnet_tx_queue, &nic->queues[1]) < 0) {
    // The device may hold the first queue's rings already.
    virtnet_reset(nic);
    virtnet_free_queues(nic);
    return no_queue;
  }
  nic->rx_posted.init();
  nic->rx_count = 0;
  virtnet_refill_rx(nic);
  ndev_set_irq(dev, 0);
  u32 features = nic->io.read32(virtio_reg::device_features);
  nic->io.write32(virtio_reg::driver_features, features & virtnet_feature_mac);
  nic->io.write8(virtio_reg::device_status, virtio_status_driver_ready);
  return 0;
}

void virtnet_close(network_device* dev) {
  virtnet_nic* nic = nic_of(dev);
  // After the reset the device touches no ring, so the storage may go.
  virtnet_reset(nic);
  virtnet_free_queues(nic);
  nic->rx_posted.clear();
  nic->rx_count = 0;
}

int virtnet_transmit(network_device* dev, borrowed_chunk chunk) {
  virtnet_nic* nic = nic_of(dev);
  int rc = virtnet_add(nic, virtnet_tx_queue, chunk.get(), 0);
  // A full ring takes the frame again after the next completion.
  if (error_is(rc, errnum::enobufs)) {
    ndev_defer_send(dev, chunk);
    return 0;
  }
  if (rc != 0) return rc;
  vring_publish(nic->io, &nic->queues[virtnet_tx_queue], 1);
  return 0;
}

void virtnet_poll(network_device* dev) {
  virtnet_nic* nic = nic_of(dev);
  if (!nic->queues) return;
  // Reading the status acknowledges the interrupt; each read is a trip to
  // the hypervisor, and nothing else in it matters here (no link status
  // is negotiated), so a masked interrupt needs none.
  if (nic->irq_enabled) (void)nic->io.read8(virtio_reg::isr_status);

  vring_queue* tx = &nic->queues[virtnet_tx_queue];
  while (vring_more_used(tx)) {
    auto* chunk = static_cast<iochunk*>(vring_get_buf(tx, nullptr));
    if (chunk) ndev_finish_send(dev, borrowed_chunk(chunk), 0);
  }

  vring_queue* rx = &nic->queues[virtnet_rx_queue];
  while (vring_more_used(rx)) {
    u32 written = 0;
    auto* token = static_cast<iochunk*>(vring_get_buf(rx, &written));
    if (!token) continue;
    iochunk_handle chunk = nic->rx_posted.remove(token);
    nic->rx_count--;
    if (written < virtnet_header_size || written - virtnet_header_size > iochunk_len(chunk.get())) {
      ndev_drop_received(dev, chunk.take(), bad_length);
      continue;
    }
    iochunk_unput(chunk.get(), iochunk_len(chunk.get()) - (written - virtnet_header_size));
    ndev_queue_received(dev, chunk.take());
  }
  virtnet_refill_rx(nic);
}

void virtnet_irq(network_device* dev, int enable) {
  virtnet_nic* nic = nic_of(dev);
  if (!nic->queues) return;
  nic->irq_enabled = enable != 0;
  for (u32 i = 0; i < 2; i++) {
    u8* flags = nic->queues[i].avail + vring_layout::ring_flags;
    u16 value = load_le16(flags);
    value = enable ? static_cast<u16>(value & ~vring_avail_no_interrupt)
                   : static_cast<u16>(value | vring_avail_no_interrupt);
    store_le16(flags, value);
  }
}

constexpr ndev_ops virtnet_ops = {
    .open = virtnet_open,
    .close = virtnet_close,
    .transmit = virtnet_transmit,
    .poll = virtnet_poll,
    .irq = virtnet_irq,
};

}  // namespace

int virtnet_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &virtnet_ops, sizeof(virtnet_nic));
  if (!dev) return no_memory;
  virtnet_nic* nic = nic_of(dev);
  nic->io = port_region(static_cast<u16>(func->ioaddr));
  nic->rx_posted.init();

  pci_enable_function(func);
  virtnet_reset(nic);
  if (nic->io.read32(virtio_reg::device_features) & virtnet_feature_mac) {
    for (u32 i = 0; i < eth_address_length; i++)
      dev->hw_address[i] = nic->io.read8(virtio_reg::device_config + i);
  }

  int rc = ndev_attach(dev);
  if (rc != 0) {
    virtnet_reset(nic);
    pci_netdev_release(func, dev);
    return rc;
  }
  ndev_set_link_status(dev, 0);
  return 0;
}

void virtnet_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  ndev_detach(dev);
  pci_netdev_release(func, dev);
}

constinit const pci_id_entry virtnet_ids[1] = {
    {"virtio-net", 0x1af4, 0x1000, 0},
};

}  // namespace vesk
