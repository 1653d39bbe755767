// Intel 10-gigabit adapters, over the shared gigabit rings.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/intel.h"

namespace vesk {
namespace {

namespace reg {
// Brings up the adapter's first receive and transmit queue and leaves descriptor handling to the
// shared ring code. Probe maps the registers, resets, finds a station address and attaches the
// device; open then creates the rings, programs the filters and enables both directions. Poll
// reads the cause register and hands work to the shared routines, which find the rings in the same
// inic_device record. Rings exist only between a successful open and close, and close ends with a
// reset, so open has to program everything again.
constexpr u32 ctrl = 0x0000;
constexpr u32 eicr = 0x0800;
constexpr u32 eims = 0x0880;
constexpr u32 eimc = 0x0888;
constexpr u32 ivar0 = 0x0900;
constexpr u32 rx_ring = 0x1000;
constexpr u32 srrctl0 = 0x2100;
constexpr u32 dca_rxctrl0 = 0x2200;
constexpr u32 rdrxctl = 0x2f00;
constexpr u32 rxctrl = 0x3000;
constexpr u32 hlreg0 = 0x4240;
constexpr u32 maxfrs = 0x4268;
constexpr u32 links = 0x42a4;
constexpr u32 dmatxctl = 0x4a80;
constexpr u32 fctrl = 0x5080;
constexpr u32 ral0 = 0x5400;
constexpr u32 rah0 = 0x5404;
constexpr u32 tx_ring = 0x6000;
constexpr u32 ral_alt = 0xa200;
constexpr u32 rah_alt = 0xa204;
}  // namespace reg

constexpr u32 ctrl_reset = 0x04000008;
constexpr u32 links_up = 1u << 30;
constexpr u32 rah_valid = 1u << 31;
// Receive queue 0 on cause bit 0, transmit queue 0 on cause bit 1.
constexpr u32 ivar_queue_pair0 = 0x8180;
constexpr u32 fctrl_accept_all = 0x700;
constexpr u32 srrctl_size_mask = 0x1f;
// Selects 2048-byte buffers, the same figure as inic_rx_buffer_size; the two have to change
// together.
constexpr u32 srrctl_2k = 2;
constexpr u32 hlreg0_strip_crc = 1u << 2;
// The limit sits in the upper 16 bits: 0x05f2 is 1522, a 1500-byte payload plus 14 of header, 4 of
// VLAN tag and 4 of checksum.
constexpr u32 maxfrs_1522 = 0x05f20000;
constexpr u32 dca_rxctrl_relaxed = 1u << 12;

namespace cause {
constexpr u32 rx = 1u << 0;
constexpr u32 tx = 1u << 1;
constexpr u32 rx_missed = 1u << 17;
constexpr u32 link = 1u << 20;
constexpr u32 irq_mask = rx | tx | rx_missed | link;
}  // namespace cause

constexpr int err_nomem = error_code(errnum::enomem, errfile_intelx);
constexpr int err_nodev = error_code(errnum::enodev, errfile_intelx);
constexpr int err_noaddr = error_code(errnum::enoent, errfile_intelx);
constexpr int err_rx_missed = error_code(errnum::enobufs, errfile_intelx);

// The delay gives the adapter time to settle before the next register access, which in probe
// follows at once.
void reset(inic_device* nic) {
  nic->regs.write32(reg::ctrl, nic->regs.read32(reg::ctrl) | ctrl_reset);
  delay_ms(20);
}

void check_link(network_device* dev) {
  if (inic_of(dev)->regs.read32(reg::links) & links_up)
    ndev_set_link_status(dev, 0);
  else
    ndev_report_link_down(dev);
}

// Casting the high register to 16 bits drops its valid bit: 0x33221100 and 0x80005544 give
// 00:11:22:33:44:55. A multicast address (lowest bit of the first byte set) or an all-zero one is
// rejected, and `address` is then left untouched.
[[nodiscard]] int read_address(const mmio_region& regs, u32 low, u32 high, u8* address) {
  u8 a[6];
  store_le32(a, regs.read32(low));
  store_le16(a + 4, static_cast<u16>(regs.read32(high)));
  bool zero = true;
  for (u8 b : a) zero = zero && b == 0;
  if ((a[0] & 1) || zero) return err_noaddr;
  memcpy(address, a, sizeof(a));
  return 0;
}

// The reverse of read_address, with the valid bit added: bytes 44:55 at the end become 0x80005544.
void write_address_pair(const mmio_region& regs, u32 low, u32 high, const u8* a) {
  regs.write32(low, load_le32(a));
  regs.write32(high, load_le16(a + 4) | rah_valid);
}

void set_bits(const mmio_region& regs, u32 r, u32 bits) { regs.write32(r, regs.read32(r) | bits); }

// The rings come first because only they can fail; a nonzero return leaves neither ring behind and
// no enable bit set by this call.
int open(network_device* dev) {
  inic_device* nic = inic_of(dev);
  const mmio_region& regs = nic->regs;
  if (int rc = inic_ring_create(nic, &nic->tx); rc != 0) return rc;
  if (int rc = inic_ring_create(nic, &nic->rx); rc != 0) {
    inic_ring_destroy(nic, &nic->tx);
    return rc;
  }
  // Both register pairs get the address in use, since probe may have read it from either.
  write_address_pair(regs, reg::ral0, reg::rah0, dev->link_address);
  write_address_pair(regs, reg::ral_alt, reg::rah_alt, dev->link_address);
  // Poll and irq rely on this routing: receive raises cause bit 0 and transmit cause bit 1.
  regs.write32(reg::ivar0, ivar_queue_pair0);
  set_bits(regs, reg::dmatxctl, 1);
  set_bits(regs, reg::fctrl, fctrl_accept_all);
  // The size field is cleared before it is set, as a plain OR would mix values: an old 4 would
  // turn into 6.
  regs.write32(reg::srrctl0, (regs.read32(reg::srrctl0) & ~srrctl_size_mask) | srrctl_2k);
  set_bits(regs, reg::hlreg0, hlreg0_strip_crc);
  regs.write32(reg::maxfrs, (regs.read32(reg::maxfrs) & 0xffff) | maxfrs_1522);
  set_bits(regs, reg::rdrxctl, 1);
  regs.write32(reg::dca_rxctrl0, regs.read32(reg::dca_rxctrl0) & ~dca_rxctrl_relaxed);
  // Reception is switched on after the filter, buffer size and frame limit are in place. The new
  // ring is still empty here, and the refill below posts its first buffers.
  set_bits(regs, reg::rxctrl, 1);
  inic_rx_refill(nic);
  check_link(dev);
  return 0;
}

// Both directions are stopped before ring memory goes away, and the receive ring is destroyed
// before the buffers posted in it are given up.
void close(network_device* dev) {
  inic_device* nic = inic_of(dev);
  const mmio_region& regs = nic->regs;
  regs.write32(reg::rxctrl, regs.read32(reg::rxctrl) & ~1u);
  regs.write32(reg::dmatxctl, regs.read32(reg::dmatxctl) & ~1u);
  inic_ring_destroy(nic, &nic->rx);
  inic_rx_empty(nic);
  inic_ring_destroy(nic, &nic->tx);
  reset(nic);
}

// All tests use one read of the cause register. For 0x20001, receive and missed, the ring is
// drained, one loss is recorded and the ring is refilled. The refill comes last so that slots
// emptied in this poll are posted again.
void poll(network_device* dev) {
  inic_device* nic = inic_of(dev);
  u32 causes = nic->regs.read32(reg::eicr);
  if (!causes) return;
  if (causes & cause::tx) inic_poll_tx(dev);
  if (causes & (cause::rx | cause::rx_missed)) inic_poll_rx(dev);
  // No chunk belongs to a missed frame, so only the error is recorded.
  if (causes & cause::rx_missed) ndev_drop_received(dev, nullptr, err_rx_missed);
  if (causes & cause::link) check_link(dev);
  inic_rx_refill(nic);
}

// Enabling and disabling have separate registers that take the same mask, so no read-modify-write
// is needed.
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

int inic10g_probe(pci_function* func) {
  network_device* dev = inic_probe_device(func, &ops, reg::tx_ring, reg::rx_ring);
  if (!dev) return err_nomem;
  inic_device* nic = inic_of(dev);

  pci_enable_function(func);
  // Nothing is mapped yet, so this path releases the device without a reset; later failures reset
  // first.
  if (!func->membase) {
    pci_netdev_release(func, dev);
    return err_nodev;
  }
  nic->regs = mmio_map(func->membase);
  reset(nic);
  int rc = read_address(nic->regs, reg::ral0, reg::rah0, dev->hw_address);
  // The second pair is tried only when the first holds no usable address, and its result replaces
  // the first error.
  if (rc != 0) rc = read_address(nic->regs, reg::ral_alt, reg::rah_alt, dev->hw_address);
  if (rc == 0) rc = ndev_attach(dev);
  if (rc != 0) {
    reset(nic);
    pci_netdev_release(func, dev);
    return rc;
  }
  check_link(dev);
  return 0;
}

// Detaching comes first, while the registers and the private record that it may need still exist;
// the release comes last.
void inic10g_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  ndev_detach(dev);
  reset(inic_of(dev));
  pci_netdev_release(func, dev);
}

// Keep inic10g_id_count equal to the number of rows: too many do not compile, while too few leave
// zeroed entries at the end.
const pci_id_entry inic10g_ids[inic10g_id_count] = {
    {"82599-kx4", 0x8086, 0x10f7, 0},
    {"82599-combo-backplane", 0x8086, 0x10f8, 0},
    {"82599-cx4", 0x8086, 0x10f9, 0},
    {"82599-sfp", 0x8086, 0x10fb, 0},
    {"82599-xaui", 0x8086, 0x10fc, 0},
    {"x540t", 0x8086, 0x1528, 0},
    {"82599-sfp-sf2", 0x8086, 0x154d, 0},
    {"82599en-sfp", 0x8086, 0x1557, 0},
    {"x540t1", 0x8086, 0x1560, 0},
};

}  // namespace vesk
