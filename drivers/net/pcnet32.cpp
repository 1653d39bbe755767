// AMD PCnet-family adapters.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/pcnet32.h"

namespace vesk {
namespace {

// Register access, in the mode the controller answers in.
struct pcnet32_access {
  u16 (*read_csr)(const port_region& io, u32 index);
  void (*write_csr)(const port_region& io, u32 index, u16 value);
  u16 (*read_bcr)(const port_region& io, u32 index);
  void (*write_bcr)(const port_region& io, u32 index, u16 value);
  u16 (*read_rap)(const port_region& io);
  void (*write_rap)(const port_region& io, u16 value);
  void (*reset)(const port_region& io);
};

namespace port16 {
constexpr u32 csr_data = 0x10, rap = 0x12, reset = 0x14, bcr_data = 0x16;
}
namespace port32 {
constexpr u32 csr_data = 0x10, rap = 0x14, reset = 0x18, bcr_data = 0x1c;
}

constexpr pcnet32_access pcnet32_access16 = {
    .read_csr = [](const port_region& io, u32 i) {
      io.write16(port16::rap, static_cast<u16>(i));
      return io.read16(port16::csr_data);
    },
    .write_csr = [](const port_region& io, u32 i, u16 v) {
      io.write16(port16::rap, static_cast<u16>(i));
      io.write16(port16::csr_data, v);
    },
    .read_bcr = [](const port_region& io, u32 i) {
      io.write16(port16::rap, static_cast<u16>(i));
      return io.read16(port16::bcr_data);
    },
    .write_bcr = [](const port_region& io, u32 i, u16 v) {
      io.write16(port16::rap, static_cast<u16>(i));
      io.write16(port16::bcr_data, v);
    },
    .read_rap = [](const port_region& io) { return io.read16(port16::rap); },
    .write_rap = [](const port_region& io, u16 v) { io.write16(port16::rap, v); },
    .reset = [](const port_region& io) { (void)io.read16(port16::reset); },
};

constexpr pcnet32_access pcnet32_access32 = {
    .read_csr = [](const port_region& io, u32 i) {
      io.write32(port32::rap, i);
      return static_cast<u16>(io.read32(port32::csr_data));
    },
    .write_csr = [](const port_region& io, u32 i, u16 v) {
      io.write32(port32::rap, i);
      io.write32(port32::csr_data, v);
    },
    .read_bcr = [](const port_region& io, u32 i) {
      io.write32(port32::rap, i);
      return static_cast<u16>(io.read32(port32::bcr_data));
    },
    .write_bcr = [](const port_region& io, u32 i, u16 v) {
      io.write32(port32::rap, i);
      io.write32(port32::bcr_data, v);
    },
    .read_rap = [](const port_region& io) { return static_cast<u16>(io.read32(port32::rap)); },
    .write_rap = [](const port_region& io, u16 v) { io.write32(port32::rap, v); },
    .reset = [](const port_region& io) { (void)io.read32(port32::reset); },
};

namespace csr0 {
constexpr u16 init = 1u << 0;
constexpr u16 start = 1u << 1;
constexpr u16 stop = 1u << 2;
constexpr u16 tx_demand = 1u << 3;
constexpr u16 irq_enable = 1u << 6;
constexpr u16 init_done = 1u << 8;
constexpr u16 tx_irq = 1u << 9;
constexpr u16 rx_irq = 1u << 10;
}  // namespace csr0

constexpr u32 rx_slots = 32;
constexpr u32 tx_slots = 16;
constexpr size_t rx_buffer_size = 1536;
constexpr u16 rx_count_word = 0xfa00;  // -1536 in 12 bits, bits 12-15 set
constexpr u16 desc_owned = 0x8000;
constexpr u16 desc_error = 0x4000;
constexpr u16 tx_status = 0x8300;  // owned, start and end of packet
constexpr u32 fcs_length = 4;
constexpr u32 init_polls = 100;

namespace desc {
constexpr u32 buffer = 0x00;
constexpr u32 count = 0x04;
constexpr u32 status = 0x06;
constexpr u32 message = 0x08;
constexpr u32 reserved = 0x0c;
}  // namespace desc

// The initialisation block.
namespace initblk {
constexpr u32 mode = 0x00;
constexpr u32 rings = 0x02;
constexpr u32 address = 0x04;
constexpr u32 filter = 0x0c;
constexpr u32 rx_ring = 0x14;
constexpr u32 tx_ring = 0x18;
constexpr u32 size = 28;
}  // namespace initblk

enum : u8 { flag_mii = 1u << 0, flag_fdx = 1u << 1 };

constexpr int err_nomem = error_code(errnum::enomem, errfile_pcnet32);
constexpr int err_nodev = error_code(errnum::enodev, errfile_pcnet32);
constexpr int err_noaddr = error_code(errnum::eaddrnotavail, errfile_pcnet32);
constexpr int err_ring_full = error_code(errnum::enotsup, errfile_pcnet32);
constexpr int err_damaged = error_code(errnum::einval, errfile_pcnet32);
// The controller wrote back a length that does not fit the buffer.
constexpr int err_rx_length = error_code(errnum::eio, errfile_pcnet32, 1);
// A ring or buffer the controller could not reach with 32-bit addresses.
constexpr int err_high = error_code(errnum::enotsup, errfile_pcnet32, 1);

struct pcnet32_device {
  u8 init_block[initblk::size];
  pci_function* func;
  network_device* dev;
  iochunk* rx_buffers[rx_slots];
  iochunk* tx_buffers[tx_slots];
  u8* rx_ring;
  u8* tx_ring;
  u32 rx_index;
  u32 tx_put;
  u32 tx_reap;
  u32 tx_count;
  const pcnet32_access* access;
  port_region io;
  u32 options;
  u8 flags;
  u16 version;
  u8 irq_enabled;
};

pcnet32_device* priv_of(network_device* dev) { return static_cast<pcnet32_device*>(dev->priv); }
u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }
bool below_4g(const void* p, size_t length) { return bus_address(p) + length <= (u64{1} << 32); }

u16 csr(const pcnet32_device* p, u32 i) { return p->access->read_csr(p->io, i); }
void set_csr(const pcnet32_device* p, u32 i, u16 v) { p->access->write_csr(p->io, i, v); }
u16 bcr(const pcnet32_device* p, u32 i) { return p->access->read_bcr(p->io, i); }
void set_bcr(const pcnet32_device* p, u32 i, u16 v) { p->access->write_bcr(p->io, i, v); }

bool valid_address(const u8* a) {
  if (a[0] & 1) return false;
  for (u32 i = 0; i < 6; i++)
    if (a[i]) return true;
  return false;
}

u16 mii_read(const pcnet32_device* p, u32 phy, u32 r) {
  if (!(p->flags & flag_mii)) return 0;
  set_bcr(p, 33, static_cast<u16>((phy & 0x1f) << 5 | (r & 0x1f)));
  return bcr(p, 34);
}

// Whether the controller answers through the access table: CSR0 reads
// "stopped" and the address register keeps what is written.
bool answers(const pcnet32_access* a, const port_region& io) {
  a->write_rap(io, 0);
  if (a->read_csr(io, 0) != csr0::stop) return false;
  a->write_rap(io, 88);
  return a->read_rap(io) == 88;
}

void rx_post(u8* d, const iochunk* buffer) {
  store_le32(d + desc::buffer, static_cast<u32>(bus_address(buffer->data)));
  store_le16(d + desc::count, rx_count_word);
  store_le32(d + desc::message, 0);
  store_le32(d + desc::reserved, 0);
  mb();
  store_le16(d + desc::status, desc_owned);
}

void rx_refill(network_device* dev) {
  pcnet32_device* p = priv_of(dev);
  for (u32 i = 0; i < rx_slots; i++) {
    u8* d = p->rx_ring + i * 16;
    if ((load_le16(d + desc::status) & desc_owned) || p->rx_buffers[i]) continue;
    iochunk_handle buffer(iochunk_alloc(rx_buffer_size));
    if (!buffer) break;
    if (!below_4g(buffer->data, rx_buffer_size)) {
      ndev_drop_received(dev, buffer.take(), err_high);
      break;
    }
    rx_post(d, buffer.get());
    p->rx_buffers[i] = buffer.release();
  }
}

void free_rings(pcnet32_device* p) {
  for (iochunk*& buffer : p->rx_buffers) {
    iochunk_free(buffer);
    buffer = nullptr;
  }
  // Transmit buffers are the device's: its queue takes them back.
  for (iochunk*& buffer : p->tx_buffers) buffer = nullptr;
  if (p->rx_ring) heap_free_sized(p->rx_ring, rx_slots * 16);
  if (p->tx_ring) heap_free_sized(p->tx_ring, tx_slots * 16);
  p->rx_ring = p->tx_ring = nullptr;
  p->rx_index = p->tx_put = p->tx_reap = p->tx_count = 0;
}

[[nodiscard]] u8* ring_alloc(size_t bytes) {
  auto* d = static_cast<u8*>(heap_alloc_aligned(bytes, 16, 0));
  if (d && !below_4g(d, bytes)) {
    heap_free_sized(d, bytes);
    return nullptr;
  }
  if (d) memset(d, 0, bytes);
  return d;
}

int pcnet32_open(network_device* dev) {
  pcnet32_device* p = priv_of(dev);
  p->tx_put = p->tx_reap = p->tx_count = 0;
  p->tx_ring = ring_alloc(tx_slots * 16);
  p->rx_ring = p->tx_ring ? ring_alloc(rx_slots * 16) : nullptr;
  if (!p->rx_ring) {
    free_rings(p);
    p->access->reset(p->io);
    return err_nomem;
  }
  rx_refill(dev);
  p->rx_index = 0;
  p->access->reset(p->io);
  set_bcr(p, 20, 2);

  set_bcr(p, 2, static_cast<u16>((bcr(p, 2) & ~2u) | ((p->options & 4) ? 2u : 0u)));
  if (p->flags & flag_fdx) {
    u16 v = bcr(p, 9) & ~3u;
    if (p->options == 0x80)
      v |= 3;
    else if (p->options & 0x80)
      v |= 1;
    else if ((p->options & 4) && p->version == 0x2627)
      v |= 3;
    set_bcr(p, 9, v);
  }
  set_csr(p, 124, static_cast<u16>((csr(p, 124) & ~0x10u) | ((p->options & 3) == 2 ? 0x10u : 0u)));

  u16 subvendor = 0, subsystem = 0;
  if (pci_read_config_word(p->func, 0x2c, &subvendor) == 0 && pci_read_config_word(p->func, 0x2e, &subsystem) == 0 &&
      subvendor == 0x1259 && (subsystem & ~2u) == 0x2701)
    p->options = 0xc0;

  if ((p->flags & flag_mii) && !(p->options & 4)) {
    u16 v = bcr(p, 32) & ~0x38u;
    if (p->options & 0x80) v |= 0x10;
    if (p->options & 0x40) v |= 0x08;
    set_bcr(p, 32, v);
  } else if ((p->options & 4) && p->version != 0x2621 && p->version != 0x2420) {
    set_bcr(p, 32, static_cast<u16>((bcr(p, 32) & 0xff47) | 0x20));
  }
  set_csr(p, 3, csr(p, 3) | 0x5700);

  u8* b = p->init_block;
  store_le16(b + initblk::mode, static_cast<u16>((p->options & 3) << 7));
  store_le16(b + initblk::rings, 0x4050);
  memcpy(b + initblk::address, dev->link_address, 6);
  store_le16(b + 0x0a, 0);
  store_le32(b + initblk::filter, 0xffffffff);
  store_le32(b + initblk::filter + 4, 0xffffffff);
  store_le32(b + initblk::rx_ring, static_cast<u32>(bus_address(p->rx_ring)));
  store_le32(b + initblk::tx_ring, static_cast<u32>(bus_address(p->tx_ring)));
  mb();
  u32 block = static_cast<u32>(bus_address(b));
  set_csr(p, 1, static_cast<u16>(block));
  set_csr(p, 2, static_cast<u16>(block >> 16));
  set_csr(p, 4, 0x0915);

  set_csr(p, 0, csr0::init);
  for (u32 i = 0; i < init_polls; i++)
    if (csr(p, 0) & csr0::init_done) break;
  // A controller that never reports the block read is started anyway:
  // it answers for itself at the first frame.
  set_csr(p, 0, csr0::start);
  return 0;
}

void pcnet32_close(network_device* dev) {
  pcnet32_device* p = priv_of(dev);
  p->access->reset(p->io);
  set_csr(p, 0, csr0::stop);
  set_bcr(p, 20, 0);
  free_rings(p);
}

void reap_tx(network_device* dev) {
  pcnet32_device* p = priv_of(dev);
  while (p->tx_count > 0) {
    u8* d = p->tx_ring + p->tx_reap * 16;
    if (load_le16(d + desc::status) & desc_owned) break;
    iochunk* buffer = p->tx_buffers[p->tx_reap];
    p->tx_buffers[p->tx_reap] = nullptr;
    memset(d, 0, 16);
    p->tx_count--;
    p->tx_reap = (p->tx_reap + 1) % tx_slots;
    if (buffer) ndev_finish_send(dev, borrowed_chunk(buffer), 0);
  }
}

int pcnet32_transmit(network_device* dev, borrowed_chunk chunk) {
  pcnet32_device* p = priv_of(dev);
  // A burst between two polls: what the controller has sent frees its slot.
  if (p->tx_count >= tx_slots) reap_tx(dev);
  if (p->tx_count >= tx_slots) return err_ring_full;
  size_t length = iochunk_len(chunk.get());
  if (!below_4g(chunk->data, length)) return err_high;
  u8* d = p->tx_ring + p->tx_put * 16;
  p->tx_buffers[p->tx_put] = chunk.get();
  store_le32(d + desc::buffer, static_cast<u32>(bus_address(chunk->data)));
  store_le16(d + desc::count, static_cast<u16>(-static_cast<int>(length)));
  store_le32(d + desc::message, 0);
  mb();
  store_le16(d + desc::status, tx_status);
  set_csr(p, 0, p->irq_enabled ? csr0::irq_enable | csr0::tx_demand : csr0::tx_demand);
  p->tx_count++;
  p->tx_put = (p->tx_put + 1) % tx_slots;
  return 0;
}

void pcnet32_poll(network_device* dev) {
  pcnet32_device* p = priv_of(dev);
  u16 c = csr(p, 0);
  set_csr(p, 0, c);
  // A transmit interrupt reaps too: a station that receives nothing
  // would otherwise never see its ring drain.
  if (!(c & (csr0::init_done | csr0::tx_irq | csr0::rx_irq))) return;

  reap_tx(dev);

  for (u32 i = 0; i < rx_slots; i++) {
    u8* d = p->rx_ring + p->rx_index * 16;
    u16 status = load_le16(d + desc::status);
    if ((status & desc_owned) || !p->rx_buffers[p->rx_index]) break;
    rmb();
    iochunk_handle buffer(p->rx_buffers[p->rx_index]);
    p->rx_buffers[p->rx_index] = nullptr;
    size_t length = load_le32(d + desc::message) & 0xfff;
    memset(d, 0, 16);
    p->rx_index = (p->rx_index + 1) % rx_slots;
    if (status & desc_error) {
      ndev_drop_received(dev, buffer.take(), err_damaged);
      continue;
    }
    if (length < fcs_length || length - fcs_length > iochunk_tailroom(buffer.get())) {
      ndev_drop_received(dev, buffer.take(), err_rx_length);
      continue;
    }
    iochunk_put(buffer.get(), length - fcs_length);
    ndev_queue_received(dev, buffer.take());
  }
  rx_refill(dev);
}

void pcnet32_irq(network_device* dev, int enable) {
  pcnet32_device* p = priv_of(dev);
  if (!enable) {
    set_csr(p, 0, 0);
    p->irq_enabled = 0;
    return;
  }
  set_csr(p, 3, csr(p, 3) & 0xf9ff);
  set_csr(p, 0, csr0::irq_enable);
  p->irq_enabled = 1;
}

constexpr ndev_ops pcnet32_ops = {
    .open = pcnet32_open,
    .close = pcnet32_close,
    .transmit = pcnet32_transmit,
    .poll = pcnet32_poll,
    .irq = pcnet32_irq,
};

// What the chip version says about the PHY and duplex; false for a
// version this driver does not know.
[[nodiscard]] bool apply_version(pcnet32_device* p) {
  switch (p->version) {
    case 0x2420: case 0x2430:
      p->flags = 0;
      return true;
    case 0x2621:
      p->flags = flag_fdx;
      return true;
    case 0x2623: case 0x2624:
      set_bcr(p, 18, bcr(p, 18) | 0x0860);
      set_csr(p, 80, 0x0c00);
      p->flags = flag_mii | flag_fdx;
      return true;
    case 0x2625: case 0x2627: case 0x2628:
      p->flags = flag_mii | flag_fdx;
      return true;
    case 0x2626:
      set_bcr(p, 49, bcr(p, 49));
      p->flags = flag_fdx;
      return true;
    default:
      return false;
  }
}

void scan_phys(pcnet32_device* p) {
  u32 current = (bcr(p, 33) >> 5) & 0x1f;
  u32 found = 0;
  for (u32 phy = 0; phy < 32; phy++) {
    if (phy == 31 && (p->version == 0x2623 || p->version == 0x2624)) continue;
    if (mii_read(p, phy, 2) == 0xffff || mii_read(p, phy, 3) == 0xffff) continue;
    found++;
    current = phy;
  }
  set_bcr(p, 33, static_cast<u16>(current << 5));
  if (found > 1) p->options |= 3;
}

}  // namespace

int pcnet32_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &pcnet32_ops, sizeof(pcnet32_device));
  if (!dev) return err_nomem;
  pcnet32_device* p = priv_of(dev);
  *p = pcnet32_device{};
  p->func = func;
  p->dev = dev;
  if (!func->ioaddr) {
    pci_netdev_release(func, dev);
    return err_nodev;
  }
  p->io = port_region(static_cast<u16>(func->ioaddr));

  pcnet32_access16.reset(p->io);
  if (answers(&pcnet32_access16, p->io)) {
    p->access = &pcnet32_access16;
  } else {
    pcnet32_access32.reset(p->io);
    if (!answers(&pcnet32_access32, p->io)) {
      pci_netdev_release(func, dev);
      return err_nodev;
    }
    p->access = &pcnet32_access32;
  }

  u32 chip = csr(p, 88) | u32{csr(p, 89)} << 16;
  p->version = static_cast<u16>(chip >> 12);
  if ((chip & 0xfff) != 3 || !apply_version(p)) {
    pci_netdev_release(func, dev);
    return err_nodev;
  }
  pci_enable_function(func);

  u8 from_csr[6], from_prom[6];
  for (u32 i = 0; i < 3; i++) store_le16(from_csr + 2 * i, csr(p, 12 + i));
  for (u32 i = 0; i < 6; i++) from_prom[i] = p->io.read8(i);
  const u8* address = from_csr;
  if ((memcmp(from_csr, from_prom, 6) != 0 || !valid_address(from_csr)) && valid_address(from_prom))
    address = from_prom;
  if (!valid_address(address)) {
    pci_netdev_release(func, dev);
    return err_noaddr;
  }
  memcpy(dev->hw_address, address, 6);

  p->options = 4;
  if (address[0] == 0x00 && address[1] == 0xe0 && address[2] == 0x75) p->options = 0x82;
  if (p->flags & flag_mii) scan_phys(p);

  if (int rc = ndev_attach(dev); rc != 0) {
    pci_netdev_release(func, dev);
    return rc;
  }
  ndev_set_link_status(dev, 0);
  return 0;
}

void pcnet32_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  pcnet32_device* p = priv_of(dev);
  p->access->reset(p->io);
  ndev_detach(dev);
  pci_netdev_release(func, dev);
}

const pci_id_entry pcnet32_ids[pcnet32_id_count] = {
    {"pcnet32", 0x1022, 0x2000, 0},
    {"pcnetfastiii", 0x1022, 0x2625, 0},
    {"amdhomepna", 0x1022, 0x2001, 0},
};

}  // namespace vesk
