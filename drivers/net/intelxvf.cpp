// Intel 10-gigabit virtual functions, over the shared gigabit rings; the
// address, frame size and reset are agreed with the PF (intelvf.cpp).
#include "drivers/net/pci_netdev.h"
#include "drivers/net/intelvf.h"

namespace vesk {
namespace {

namespace reg {
// Runs a virtual function, which has to ask the PF for its address and frame size through the
// mailbox before it can use the shared rings. Probe resets, learns the address by handshake and
// attaches; each open resets again and repeats the whole negotiation before creating the rings.
// Poll serves the rings and also the mailbox, whose cause bit stands in for a link interrupt. The
// state is the shared inic_device record, and its mailbox offsets must be filled in before the
// first handshake.
constexpr u32 ctrl = 0x0000;
constexpr u32 links = 0x0010;
constexpr u32 eicr = 0x0100;
constexpr u32 eims = 0x0108;
constexpr u32 eimc = 0x010c;
constexpr u32 ivar0 = 0x0120;
constexpr u32 ivar_misc = 0x0140;
constexpr u32 mbox_memory = 0x0200;
constexpr u32 mbox_control = 0x02fc;
constexpr u32 rx_ring = 0x1000;
constexpr u32 dca_rxctrl0 = 0x100c;
constexpr u32 srrctl0 = 0x1014;
constexpr u32 tx_ring = 0x2000;
}  // namespace reg

constexpr u32 ctrl_reset = 0x04000000;
constexpr u32 links_up = 1u << 30;
constexpr u32 ivar_queue_pair0 = 0x8180;
// Follows the pattern of the queue bytes 0x80 and 0x81: the low bits give 2, which is
// cause::mailbox, bit 2.
constexpr u32 ivar_mailbox = 0x82;
// Keeps everything but the buffer size and the descriptor type (plain).
constexpr u32 srrctl_keep = 0xf1ffffe0;
constexpr u32 srrctl_2k = 2;
constexpr u32 dca_rxctrl_relaxed = 1u << 12;
constexpr u32 interface_version = 2;

namespace cause {
constexpr u32 rx = 1u << 0;
constexpr u32 tx = 1u << 1;
constexpr u32 mailbox = 1u << 2;
constexpr u32 irq_mask = rx | tx | mailbox;
}  // namespace cause

constexpr int err_nomem = error_code(errnum::enomem, errfile_intelxvf);
constexpr int err_nodev = error_code(errnum::enodev, errfile_intelxvf);

// There is no delay here; where the PF is needed next, the handshake does the waiting.
void reset(const inic_device* nic) { nic->regs.write32(reg::ctrl, ctrl_reset); }

void check_link(network_device* dev) {
  if (inic_of(dev)->regs.read32(reg::links) & links_up)
    ndev_set_link_status(dev, 0);
  else
    ndev_report_link_down(dev);
}

// Negotiation precedes the rings, so a PF that refuses the address or frame size ends the open
// with nothing allocated. Errors can leave the function half negotiated; open cleans that up with
// a reset.
[[nodiscard]] int start(network_device* dev) {
  inic_device* nic = inic_of(dev);
  const mmio_region& regs = nic->regs;
  reset(nic);
  // The PF's address is not wanted here, because link_address is sent to it below and may differ
  // from the one learned in probe.
  if (int rc = inicvf_reset_handshake(nic, nullptr); rc != 0) return rc;
  // Older PFs do not know the message; the exchange's outcome is not needed.
  u32 version[3] = {inicvf_msg::negotiate_version, interface_version, 0};
  (void)inicvf_mbox_call(nic, version);
  if (int rc = inicvf_set_address(nic, dev->link_address); rc != 0) return rc;
  if (int rc = inicvf_set_max_frame(nic, static_cast<u32>(dev->max_pkt_len)); rc != 0) return rc;
  if (int rc = inic_ring_create(nic, &nic->tx); rc != 0) return rc;
  if (int rc = inic_ring_create(nic, &nic->rx); rc != 0) {
    inic_ring_destroy(nic, &nic->tx);
    return rc;
  }
  regs.write32(reg::ivar0, ivar_queue_pair0);
  regs.write32(reg::ivar_misc, ivar_mailbox);
  // The mask clears bits 0 to 4 and 25 to 27 and keeps the rest, so no earlier size or descriptor
  // type survives.
  regs.write32(reg::srrctl0, (regs.read32(reg::srrctl0) & srrctl_keep) | srrctl_2k);
  regs.write32(reg::dca_rxctrl0, regs.read32(reg::dca_rxctrl0) & ~dca_rxctrl_relaxed);
  inic_rx_refill(nic);
  check_link(dev);
  return 0;
}

// One reset covers every way start can fail, since start itself gives back any ring it created.
int open(network_device* dev) {
  int rc = start(dev);
  if (rc != 0) reset(inic_of(dev));
  return rc;
}

// Buffers are given up only after their ring is destroyed. The closing reset also discards what
// was negotiated, which the next open does again.
void close(network_device* dev) {
  inic_device* nic = inic_of(dev);
  inic_ring_destroy(nic, &nic->rx);
  inic_rx_empty(nic);
  inic_ring_destroy(nic, &nic->tx);
  reset(nic);
}

void poll(network_device* dev) {
  inic_device* nic = inic_of(dev);
  u32 causes = nic->regs.read32(reg::eicr);
  if (!causes) return;
  if (causes & cause::tx) inic_poll_tx(dev);
  if (causes & cause::rx) inic_poll_rx(dev);
  if (causes & cause::mailbox) {
    // Poll cannot return an error, so a PF in reset is recorded as a receive error without a
    // packet.
    if (int rc = inicvf_mbox_check(nic); rc != 0) ndev_drop_received(dev, nullptr, rc);
    // The interrupt mask has no link bit, so the link is read again whenever the PF makes itself
    // heard.
    check_link(dev);
  }
  inic_rx_refill(nic);
}

void irq(network_device* dev, int enable) {
  inic_of(dev)->regs.write32(enable ? reg::eims : reg::eimc, cause::irq_mask);
}

constexpr ndev_ops ops = {
    .open = open,
    .close = close,
    .transmit = inic_transmit,
    .poll = poll,
    .irq = irq,
};

}  // namespace

int inicvf_probe(pci_function* func) {
  network_device* dev = inic_probe_device(func, &ops, reg::tx_ring, reg::rx_ring);
  if (!dev) return err_nomem;
  inic_device* nic = inic_of(dev);
  nic->mbox_control = reg::mbox_control;
  nic->mbox_memory = reg::mbox_memory;
  // Replaces the transmit ring set up by inic_probe_device to select the advanced descriptor
  // format. The members not named, among them both counts, become zero; the receive ring stays as
  // it was.
  nic->tx = {.reg_block = reg::tx_ring, .length = inic_ring_bytes, .describe = inic_describe_tx_adv};

  pci_enable_function(func);
  if (!func->membase) {
    pci_netdev_release(func, dev);
    return err_nodev;
  }
  nic->regs = mmio_map(func->membase);
  reset(nic);
  int rc = inicvf_reset_handshake(nic, dev->hw_address);
  if (rc == 0) {
    // The handshake was needed only for the address. This reset drops its effect, and open starts
    // from the beginning.
    reset(nic);
    rc = ndev_attach(dev);
  }
  // Serves both a failed handshake and a failed attach: the function is reset while its registers
  // are still mapped, then released.
  if (rc != 0) {
    reset(nic);
    pci_netdev_release(func, dev);
    return rc;
  }
  check_link(dev);
  return 0;
}

// The device is detached before the reset, so the network core is done with it when the hardware
// stops.
void inicvf_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  ndev_detach(dev);
  reset(inic_of(dev));
  pci_netdev_release(func, dev);
}

// The row count must match inicvf_id_count, as a short list would end in zeroed entries.
const pci_id_entry inicvf_ids[inicvf_id_count] = {
    {"82599-vf", 0x8086, 0x10ed, 0},
    {"x540-vf", 0x8086, 0x1515, 0},
    {"x550-vf", 0x8086, 0x1565, 0},
    {"x552-vf", 0x8086, 0x15a8, 0},
};

}  // namespace vesk
