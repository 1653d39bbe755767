/*
 * Adapts one old polling driver to the network device interface: device operations become calls
 * through the driver's own table, made on the single static record `legacy_wrapped_nic`. Attach
 * creates the device, points the record at it and runs the old probe, which has to fill in the
 * table before a transmit or poll can work; registration comes after that. A send is completed
 * inside the transmit call itself, while receiving takes at most one frame per poll.
 * `legacy_wrap_in_use` is set by a successful attach and cleared by detach, and so guards the
 * shared record.
 */
#include "drivers/net/legacy/wrapper.h"

namespace vesk {

constinit wrapped_nic legacy_wrapped_nic = {};
constinit u32 legacy_wrap_in_use = 0;

namespace {

constexpr int wrapper_busy = error_code(errnum::ebusy, errfile_legacy, 1);
constexpr int no_memory = error_code(errnum::enomem, errfile_legacy, 2);
constexpr int no_adapter = error_code(errnum::enodev, errfile_legacy, 3);
// An old poll that says it stored more than the packet buffer holds.
constexpr int frame_too_long = error_code(errnum::emsgsize, errfile_legacy, 4);

constexpr size_t min_frame = 60;
constexpr size_t type_offset = 12;

wrapped_nic* nic_of(network_device* dev) { return static_cast<wrapped_nic*>(dev->priv); }

int legacy_wrap_open(network_device*) { return 0; }

void legacy_wrap_close(network_device*) {}

int legacy_wrap_transmit(network_device* dev, borrowed_chunk chunk) {
  wrapped_nic* nic = nic_of(dev);
  // Padding counts the header, so it comes before the pull: a 42-byte frame grows to 60, and the
  // old driver is told 60 - 14 = 46 payload bytes.
  int status = iochunk_pad(chunk.get(), min_frame);
  if (status == 0) {
    const u8* frame = chunk->data;
    u16 type = load_be16(frame + type_offset);
    (void)iochunk_pull(chunk.get(), eth_header_length);
    status = nic->ops->transmit(nic, frame, type, static_cast<u32>(iochunk_len(chunk.get())), chunk->data);
  }
  // The old transmit is finished with the data when it returns, so the chunk is completed here; a
  // failed pad is reported the same way, and the return value stays 0.
  ndev_finish_send(dev, chunk, status);
  return 0;
}

void legacy_wrap_poll(network_device* dev) {
  wrapped_nic* nic = nic_of(dev);
  // The buffer is taken before asking for a frame because the old poll copies straight into it;
  // with no frame waiting, the handle gives it back on return.
  iochunk_handle chunk(iochunk_alloc(legacy_packet_size));
  if (!chunk) return;
  nic->packet = chunk->data;
  nic->packet_len = 0;
  if (!nic->ops->poll(nic, 1)) return;
  if (nic->packet_len > legacy_packet_size) {
    ndev_drop_received(dev, chunk.take(), frame_too_long);
    return;
  }
  (void)iochunk_put(chunk.get(), nic->packet_len);
  ndev_queue_received(dev, chunk.take());
}

void legacy_wrap_irq(network_device* dev, int enable) {
  wrapped_nic* nic = nic_of(dev);
  nic->ops->irq(nic, enable ? 1 : 0);
}

}  // namespace

constexpr ndev_ops legacy_wrap_netdev_ops = {
    .open = legacy_wrap_open,
    .close = legacy_wrap_close,
    .transmit = legacy_wrap_transmit,
    .poll = legacy_wrap_poll,
    .irq = legacy_wrap_irq,
};

int legacy_wrap_check_free() { return legacy_wrap_in_use ? wrapper_busy : 0; }

int legacy_wrap_connect_stub(wrapped_nic*) { return 1; }

void legacy_wrap_irq_stub(wrapped_nic*, int) {}

int legacy_wrap_attach(hw_device* bus_dev, legacy_store_fn store, hw_device* hwdev,
                       legacy_probe_fn probe, legacy_disable_fn disable) {
  if (legacy_wrap_in_use) return wrapper_busy;
  network_device* dev = ether_create_device(0);
  if (!dev) return no_memory;
  wrapped_nic* nic = &legacy_wrapped_nic;
  dev->op = &legacy_wrap_netdev_ops;
  dev->priv = nic;
  memset(nic, 0, sizeof(*nic));
  store(bus_dev, dev);
  dev->parent = hwdev;
  nic->node_addr = dev->hw_address;
  nic->irqno = static_cast<u8>(hwdev->desc.irq);

  int rc;
  if (!probe(nic, bus_dev)) {
    rc = no_adapter;
  } else {
    hwdev->desc.irq = nic->irqno;
    rc = ndev_attach(dev);
    if (rc == 0) {
      ndev_set_link_status(dev, 0);
      printf("WARNING: Using legacy NIC wrapper on %s\n", dev->ll->address_text(dev->hw_address));
      legacy_wrap_in_use = 1;
      return 0;
    }
    // Reached when the probe succeeded but registration failed, so the adapter is already set up
    // and has to be shut down. A failed probe skips this.
    disable(nic, bus_dev);
  }
  // The bus record must not keep the device that is about to go.
  store(bus_dev, nullptr);
  dev->op = &ndev_null_ops;
  ndev_put(dev);
  return rc;
}

void legacy_wrap_detach(hw_device* bus_dev, legacy_fetch_fn fetch, legacy_disable_fn disable) {
  network_device* dev = fetch(bus_dev);
  wrapped_nic* nic = nic_of(dev);
  ndev_detach(dev);
  disable(nic, bus_dev);
  dev->op = &ndev_null_ops;
  ndev_put(dev);
  legacy_wrap_in_use = 0;
}

void legacy_pci_store(hw_device* bus_dev, network_device* netdev) {
  pci_function_from_dev(bus_dev)->priv = netdev;
}

network_device* legacy_pci_fetch(hw_device* bus_dev) {
  return static_cast<network_device*>(pci_function_from_dev(bus_dev)->priv);
}

}  // namespace vesk
