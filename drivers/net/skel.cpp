#include "drivers/net/skel.h"

#include "drivers/net/pci_netdev.h"

namespace vesk {
namespace {

constexpr int no_memory = error_code(errnum::enomem, errfile_skel, 1);
constexpr int no_bar = error_code(errnum::enodev, errfile_skel, 1);
constexpr int not_written = error_code(errnum::enotsup, errfile_skel, 1);

skel_nic* nic_of(network_device* dev) { return static_cast<skel_nic*>(dev->priv); }

// A driver reads and writes its PHY registers here.
int skel_mii_read(mii_port*, u32) { return not_written; }
int skel_mii_write(mii_port*, u32, u32) { return not_written; }

constexpr mii_port_ops skel_mii_ops = {
    .read = skel_mii_read,
    .write = skel_mii_write,
};

// Puts the adapter into a known state; a driver also reads its MAC address
// into the device's hardware address here.
[[nodiscard]] int skel_reset(skel_nic*) { return not_written; }

// Allocates the rings, posts receive buffers and enables the receiver and
// the transmitter.
int skel_open(network_device*) { return not_written; }
// Stops the adapter and gives back every buffer.
void skel_close(network_device*) {}
// Places the frame on the transmit ring.
int skel_transmit(network_device*, borrowed_chunk) { return not_written; }
// Completes finished transmits (ndev_finish_send) and hands received frames
// up (ndev_queue_received).
void skel_poll(network_device*) {}
// Masks or unmasks the adapter's interrupt.
void skel_irq(network_device*, int) {}

constexpr ndev_ops skel_ops = {
    .open = skel_open,
    .close = skel_close,
    .transmit = skel_transmit,
    .poll = skel_poll,
    .irq = skel_irq,
};

}  // namespace

int skel_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &skel_ops, sizeof(skel_nic));
  if (!dev) return no_memory;
  skel_nic* nic = nic_of(dev);
  memset(nic, 0, sizeof(*nic));
  pci_enable_function(func);

  int rc = no_bar;
  if (func->membase) {
    nic->regs = mmio_map(func->membase);
    nic->mii.ops = &skel_mii_ops;
    rc = skel_reset(nic);
  }
  // A real driver registers the device here (ndev_attach) and reports the
  // link; the template's reset never succeeds.
  if (rc == 0) rc = ndev_attach(dev);
  if (rc != 0) {
    pci_netdev_release(func, dev);
    return rc;
  }
  ndev_set_link_status(dev, 0);
  return 0;
}

void skel_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  ndev_detach(dev);
  (void)skel_reset(nic_of(dev));  // the device goes whatever the adapter says
  pci_netdev_release(func, dev);
}

constinit const pci_id_entry skel_ids[1] = {
    {"skel", 0x5ce1, 0x5ce1, 0},
};

}  // namespace vesk
