// Intel 8255x fast-Ethernet adapters.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/eepro100.h"

namespace vesk {
namespace {

// The I/O control block.
namespace reg {
constexpr u32 status = 0x00;   // 16 bits
constexpr u32 command = 0x02;  // 8 bits; 16 bits for the interrupt mask
constexpr u32 pointer = 0x04;
constexpr u32 port = 0x08;
constexpr u32 eeprom = 0x0e;  // 16 bits
constexpr u32 mdi = 0x10;
}  // namespace reg

namespace cmd {
constexpr u8 ru_start = 0x01;
constexpr u8 ru_load_base = 0x06;
constexpr u8 cu_start = 0x10;
constexpr u8 cu_resume = 0x20;
constexpr u8 cu_load_stats = 0x40;
constexpr u8 cu_load_base = 0x60;
}  // namespace cmd
constexpr u16 irq_mask_all = 0x0100;
constexpr u16 irq_enable = 0x0c00;
constexpr u32 port_selective_reset = 2;
constexpr u32 port_software_reset = 0;
constexpr u16 cu_status_bits = 0xc0;

namespace eeprom_bit {
constexpr u16 clock = 0x0001;
constexpr u16 select = 0x0002;
constexpr u16 data_out = 0x0004;
constexpr u16 data_in = 0x0008;
}  // namespace eeprom_bit

constexpr u32 mdi_read = 0x08000000;
constexpr u32 mdi_write = 0x04000000;
constexpr u32 mdi_ready = 1u << 28;
constexpr u32 mdi_polls = 257;
constexpr u32 command_polls = 1000;

// Command blocks (little-endian).
namespace cb {
constexpr u32 status = 0x00;
constexpr u32 command = 0x02;
constexpr u32 link = 0x04;
// Transmit blocks.
constexpr u32 tbd_array = 0x08;
constexpr u32 tcb_word = 0x0c;
constexpr u32 tbd_address = 0x10;
constexpr u32 tbd_length = 0x14;
constexpr u32 tcb_size = 40;
// Address setup.
constexpr u32 address = 0x08;
constexpr u32 setup_size = 16;
// Configure.
constexpr u32 config = 0x08;
constexpr u32 configure_size = 32;
}  // namespace cb
constexpr u16 status_underrun = 1u << 12;
constexpr u16 tx_command = 0x400c;  // transmit, flexible mode, suspend after
constexpr u16 suspend = 1u << 14;
constexpr u32 tcb_word_value = 0x01208000;
constexpr u16 setup_command = 0x0001;
constexpr u16 configure_command = 0x4002;
constexpr u8 configure_bytes[22] = {0x16, 0x88, 0x00, 0x00, 0x00, 0x80, 0x32, 0x03, 0x01, 0x00, 0x2e,
                                    0x00, 0x60, 0x00, 0xf2, 0x48, 0x00, 0x40, 0xf2, 0x80, 0x3f, 0x0d};

// Receive frame descriptors, at the start of each receive buffer.
namespace rfd {
constexpr u32 status = 0x00;
constexpr u32 command = 0x02;
constexpr u32 link = 0x04;
constexpr u32 rbd = 0x08;
constexpr u32 count = 0x0c;
constexpr u32 size = 0x0e;
constexpr u32 header = 16;
}  // namespace rfd
constexpr u16 rfd_last = 0xc000;  // end of list, suspend
constexpr u16 rx_good_mask = 0x2b11;
constexpr u16 rx_good = 0x2000;
constexpr u16 rx_frame_size = 1518;
constexpr size_t rx_buffer_size = 1536;

constexpr u32 ring_slots = 4;
constexpr u32 stats_words = 17;
constexpr u32 configure_wait_ms = 10;

constexpr int err_inval = error_code(errnum::einval, errfile_eepro100);
constexpr int err_nomem = error_code(errnum::enomem, errfile_eepro100);
constexpr int err_ring_full = error_code(errnum::enobufs, errfile_eepro100);
constexpr int err_configure = error_code(errnum::etimedout, errfile_eepro100);
// The adapter wrote back a length beyond its receive buffer.
constexpr int err_rx_length = error_code(errnum::eio, errfile_eepro100, 1);
// A frame the adapter could not reach with a 32-bit address.
constexpr int err_high = error_code(errnum::enotsup, errfile_eepro100);

struct eepro100_device {
  port_region io;
  u32 stats[stats_words];
  u16 phy_config;
  u8* ring;  // four transmit blocks
  // The buffer each transmit block sends, none when free.
  iochunk* tx_buffers[ring_slots];
  u8* rfds[ring_slots];
  u32 last;  // the most recently issued transmit block
  u32 reap;  // the oldest not yet reaped
  iochunk* rx_buffers[ring_slots];
  u32 rx_index;
  u32 cu_start_needed;
  spi_bitbash eeprom_bus;
  spi_target eeprom;
};

eepro100_device* priv_of(network_device* dev) { return static_cast<eepro100_device*>(dev->priv); }
eepro100_device* priv_of(bitbash_port* port) {
  return owner_at<eepro100_device>(port, offsetof(eepro100_device, eeprom_bus.basher));
}
u32 bus32(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
bool below_4g(const void* p, size_t length) { return reinterpret_cast<uptr>(p) + length <= (u64{1} << 32); }
u8* tcb(const eepro100_device* p, u32 n) { return p->ring + (n % ring_slots) * cb::tcb_size; }

// Bit-bashed EEPROM lines in the EEPROM control register.
constexpr u16 line_bits[4] = {eeprom_bit::clock, eeprom_bit::data_out, eeprom_bit::data_in, eeprom_bit::select};

void eeprom_write_line(bitbash_port* port, u32 line, u64 value) {
  const port_region& io = priv_of(port)->io;
  u16 v = io.read16(reg::eeprom) & ~line_bits[line];
  io.write16(reg::eeprom, value ? v | line_bits[line] : v);
}

int eeprom_read_line(bitbash_port* port, u32 line) { return priv_of(port)->io.read16(reg::eeprom) & line_bits[line]; }

constexpr bitbash_port_ops eepro100_eeprom_ops = {
    .open = nullptr, .close = nullptr, .write = eeprom_write_line, .read = eeprom_read_line};

[[nodiscard]] int wait_cmd(const eepro100_device* p) {
  u8 v = 0;
  for (u32 i = 0; i < command_polls; i++) {
    v = p->io.read8(reg::command);
    if (v == 0) return 0;
    efi_delay_us(1);
  }
  return v;
}

// A command the adapter does not take in time is not issued; callers go
// on and see the effect (or its absence) later.
int issue(const eepro100_device* p, u32 pointer, u8 command) {
  if (int rc = wait_cmd(p); rc != 0) return rc;
  p->io.write32(reg::pointer, pointer);
  p->io.write8(reg::command, command);
  return 0;
}

void reset(const eepro100_device* p) {
  p->io.write32(reg::port, port_selective_reset);
  (void)p->io.read16(reg::status);
  efi_delay_us(20);
  p->io.write32(reg::port, port_software_reset);
  (void)p->io.read16(reg::status);
  efi_delay_us(20);
  p->io.write16(reg::command, irq_mask_all);
}

u16 mdi_access(const eepro100_device* p, u32 word) {
  p->io.write32(reg::mdi, word);
  u32 v = 0;
  for (u32 i = 0; i < mdi_polls; i++) {
    efi_delay_us(16);
    v = p->io.read32(reg::mdi);
    if (v & mdi_ready) break;
  }
  return static_cast<u16>(v);
}
u16 mdi_read_reg(const eepro100_device* p, u32 phy, u32 r) {
  return mdi_access(p, phy << 21 | mdi_read | r << 16);
}
void mdi_write_reg(const eepro100_device* p, u32 phy, u32 r, u16 v) {
  (void)mdi_access(p, phy << 21 | mdi_write | r << 16 | v);
}

// Restarts a receive unit that stopped (suspended or out of descriptors)
// on the descriptor at the receive index, when that one is still empty.
// A stopped unit stays stopped until told, so with `status` read just
// before it is writing nothing while we look; a status read earlier may
// show a stop that a restart has since ended. A descriptor it has filled
// is ours to take first: started on it, the unit would write the next
// frame over it, or into its buffer once that is handed up and freed, and
// from there follow whatever link the freed memory holds.
void check_ru(const eepro100_device* p, u16 status) {
  switch ((status >> 2) & 0xf) {
    case 1: case 2: case 9: case 10: case 12:
      if (u8* d = p->rfds[p->rx_index]; d && load_le16(d + rfd::status) == 0) {
        (void)issue(p, bus32(d), cmd::ru_start);
        (void)wait_cmd(p);
      }
      break;
    default:
      break;
  }
}

void rx_refill(eepro100_device* p) {
  for (u32 i = 0; i < ring_slots; i++) {
    u32 n = (p->rx_index + i) % ring_slots;
    if (p->rfds[n] || p->rx_buffers[n]) continue;
    iochunk* buffer = iochunk_alloc(rx_buffer_size);
    if (!buffer) continue;
    if (!below_4g(buffer->data, rx_buffer_size)) {
      iochunk_free(buffer);
      continue;
    }
    u8* d = buffer->data;
    store_le16(d + rfd::status, 0);
    store_le16(d + rfd::command, rfd_last);
    store_le32(d + rfd::link, 0);
    store_le32(d + rfd::rbd, 0xffffffff);
    store_le16(d + rfd::count, 0);
    store_le16(d + rfd::size, rx_frame_size);
    iochunk_reserve(buffer, rfd::header);
    p->rfds[n] = d;
    p->rx_buffers[n] = buffer;
    u32 previous = (n + ring_slots - 1) % ring_slots;
    if (i > 0 && p->rfds[previous]) {
      store_le32(p->rfds[previous] + rfd::link, bus32(d));
      wmb();
      store_le16(p->rfds[previous] + rfd::command, 0);
    }
  }
  check_ru(p, p->io.read16(reg::status));
}

void free_rings(eepro100_device* p) {
  for (u32 i = 0; i < ring_slots; i++) {
    iochunk_free(p->rx_buffers[i]);
    p->rx_buffers[i] = nullptr;
    p->rfds[i] = nullptr;
    // Transmit buffers are the device's: its queue takes them back.
    p->tx_buffers[i] = nullptr;
  }
  if (p->ring) heap_free_sized(p->ring, ring_slots * cb::tcb_size);
  p->ring = nullptr;
}

int eepro100_open(network_device* dev) {
  eepro100_device* p = priv_of(dev);
  p->io.write16(reg::command, irq_mask_all);
  (void)issue(p, 0, cmd::ru_load_base);
  (void)issue(p, bus32(p->stats), cmd::cu_load_stats);
  (void)issue(p, 0, cmd::cu_load_base);

  p->rx_index = 0;
  rx_refill(p);

  u8* setup = nullptr;
  u8* configure = nullptr;
  int rc = err_nomem;
  p->ring = static_cast<u8*>(heap_alloc_aligned(ring_slots * cb::tcb_size, 2, 0));
  if (p->ring && below_4g(p->ring, ring_slots * cb::tcb_size)) {
    for (u32 i = 0; i < ring_slots; i++) {
      u8* b = tcb(p, i);
      memset(b, 0, cb::tcb_size);
      store_le32(b + cb::link, bus32(tcb(p, i + 1)));
      store_le32(b + cb::tbd_array, bus32(b + cb::tbd_address));
      store_le32(b + cb::tcb_word, tcb_word_value);
    }
    p->last = ring_slots - 1;
    p->reap = 0;

    u32 phy_type = (p->phy_config >> 8) & 0x3f;
    if (phy_type == 4 || phy_type == 10) {
      u32 phy = p->phy_config & 0x1f;
      mdi_write_reg(p, phy, 0x17, mdi_read_reg(p, phy, 0x17) | 0x422);
    }

    setup = static_cast<u8*>(heap_alloc_aligned(cb::setup_size, 2, 0));
    configure = static_cast<u8*>(heap_alloc_aligned(cb::configure_size, 2, 0));
    if (setup && configure && below_4g(setup, cb::setup_size) && below_4g(configure, cb::configure_size)) {
      memset(setup, 0, cb::setup_size);
      store_le16(setup + cb::command, setup_command);
      store_le32(setup + cb::link, bus32(configure));
      memcpy(setup + cb::address, dev->link_address, 6);
      memset(configure, 0, cb::configure_size);
      store_le16(configure + cb::command, configure_command);
      store_le32(configure + cb::link, bus32(p->ring));
      memcpy(configure + cb::config, configure_bytes, sizeof(configure_bytes));
      wmb();
      (void)issue(p, bus32(setup), cmd::cu_start);
      (void)wait_cmd(p);
      p->cu_start_needed = 1;
      rc = err_configure;
      for (u32 ms = 0; ms <= configure_wait_ms; ms++) {
        if (load_le16(configure + cb::status) != 0) {
          rc = 0;
          break;
        }
        if (ms < configure_wait_ms) delay_ms(1);
      }
    }
  }
  if (setup) heap_free_sized(setup, cb::setup_size);
  if (configure) heap_free_sized(configure, cb::configure_size);
  if (rc != 0) {
    free_rings(p);
    reset(p);
    return rc;
  }
  if (u8* d = p->rfds[0]) {
    (void)issue(p, bus32(d), cmd::ru_start);
    (void)wait_cmd(p);
  }
  return 0;
}

void eepro100_close(network_device* dev) {
  eepro100_device* p = priv_of(dev);
  p->io.write16(reg::command, irq_mask_all);
  p->io.write16(reg::status, p->io.read16(reg::status));
  (void)p->io.read16(reg::status);
  reset(p);
  free_rings(p);
}

int eepro100_transmit(network_device* dev, borrowed_chunk chunk) {
  eepro100_device* p = priv_of(dev);
  u32 n = (p->last + 1) % ring_slots;
  u8* b = tcb(p, n);
  if (load_le16(b + cb::status) != 0 || p->tx_buffers[n]) return err_ring_full;
  size_t length = iochunk_len(chunk.get());
  if (!below_4g(chunk->data, length)) return err_high;
  store_le16(b + cb::command, tx_command);
  store_le32(b + cb::tcb_word, tcb_word_value);
  store_le32(b + cb::tbd_address, bus32(chunk->data));
  store_le32(b + cb::tbd_length, static_cast<u32>(length) & 0x3fff);
  p->tx_buffers[n] = chunk.get();
  wmb();
  if (p->cu_start_needed) {
    p->cu_start_needed = 0;
    (void)issue(p, bus32(b), cmd::cu_start);
  } else if (!(p->io.read16(reg::status) & cu_status_bits)) {
    // The command unit went idle: start it on the new block.
    (void)issue(p, bus32(b), cmd::cu_start);
  } else {
    (void)wait_cmd(p);
    p->io.write32(reg::pointer, 0);
    u8* previous = tcb(p, p->last);
    store_le16(previous + cb::command, load_le16(previous + cb::command) & ~suspend);
    wmb();
    p->io.write8(reg::command, cmd::cu_resume);
  }
  (void)wait_cmd(p);
  p->last = n;
  return 0;
}

void eepro100_poll(network_device* dev) {
  eepro100_device* p = priv_of(dev);
  u16 status = p->io.read16(reg::status);
  p->io.write16(reg::status, status);
  status = p->io.read16(reg::status);
  if (!(status & 0xf3ff)) return;

  for (;;) {
    u8* b = tcb(p, p->reap);
    u16 s = load_le16(b + cb::status);
    iochunk* buffer = p->tx_buffers[p->reap % ring_slots];
    if (!s || !buffer) break;
    ndev_finish_send(dev, borrowed_chunk(buffer), (s & status_underrun) ? err_inval : 0);
    p->tx_buffers[p->reap % ring_slots] = nullptr;
    store_le16(b + cb::status, 0);
    p->reap = (p->reap + 1) % ring_slots;
  }

  for (;;) {
    u32 n = p->rx_index;
    u8* d = p->rfds[n];
    if (!d || !p->rx_buffers[n]) break;
    u16 s = load_le16(d + rfd::status);
    if (!s) break;
    rmb();
    iochunk_handle buffer(p->rx_buffers[n]);
    p->rx_buffers[n] = nullptr;
    p->rfds[n] = nullptr;
    p->rx_index = (n + 1) % ring_slots;
    size_t length = load_le16(d + rfd::count) & 0x3fff;
    if ((s & rx_good_mask) != rx_good) {
      ndev_drop_received(dev, buffer.take(), err_inval);
      continue;
    }
    if (length > iochunk_tailroom(buffer.get())) {
      ndev_drop_received(dev, buffer.take(), err_rx_length);
      continue;
    }
    iochunk_put(buffer.get(), length);
    ndev_queue_received(dev, buffer.take());
  }
  // The refill checks the receive unit on a status of its own: the one
  // read above is stale once the refill may have restarted it.
  rx_refill(p);
}

void eepro100_irq(network_device* dev, int enable) {
  priv_of(dev)->io.write16(reg::command, enable ? irq_enable : irq_mask_all);
}

constexpr ndev_ops eepro100_ops = {
    .open = eepro100_open,
    .close = eepro100_close,
    .transmit = eepro100_transmit,
    .poll = eepro100_poll,
    .irq = eepro100_irq,
};

bool usable_address(const u8* a) {
  if (a[0] & 1) return false;
  for (u32 i = 0; i < 6; i++)
    if (a[i]) return true;
  return false;
}

}  // namespace

int eepro100_probe(pci_function* func) {
  if (!func->ioaddr) return err_inval;
  network_device* dev = pci_netdev_create(func, &eepro100_ops, sizeof(eepro100_device));
  if (!dev) return err_nomem;
  pci_enable_function(func);
  eepro100_device* p = priv_of(dev);
  *p = eepro100_device{};
  p->io = port_region(static_cast<u16>(func->ioaddr));
  reset(p);

  p->eeprom_bus.port.mode = spi_mode_select_active_high;
  p->eeprom_bus.basher.ops = &eepro100_eeprom_ops;
  spibb_setup(&p->eeprom_bus);
  p->eeprom = {.nvs = {.word_shift = 1, .size = 64, .block_size = 1, .read = mwire_eeprom_read,
                       .write = mwire_eeprom_write},
               .port = &p->eeprom_bus.port,
               .slave = 0,
               .command_len = mwire_command_len,
               .address_len = 6,
               .quirks = 0};
  // A failed detection keeps 6 address bits (64 words).
  (void)mwire_eeprom_detect(&p->eeprom);
  if (p->eeprom.address_len == 8)
    p->eeprom.nvs.size = 256;
  else
    p->eeprom.address_len = 6;
  u16 words[3] = {};
  // Read failures leave zeros, which the address check below replaces.
  (void)nvstore_read(&p->eeprom.nvs, 0, words, sizeof(words));
  (void)nvstore_read(&p->eeprom.nvs, 6, &p->phy_config, sizeof(p->phy_config));
  for (u32 i = 0; i < 3; i++) store_le16(dev->hw_address + 2 * i, words[i]);
  // A blank or damaged EEPROM: an address of our own rather than a group
  // or empty one on the wire.
  if (!usable_address(dev->hw_address)) ether_random_local_address(dev->hw_address);

  if (int rc = ndev_attach(dev); rc != 0) {
    reset(p);
    pci_netdev_release(func, dev);
    return rc;
  }
  ndev_set_link_status(dev, 0);
  return 0;
}

void eepro100_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  ndev_detach(dev);
  reset(priv_of(dev));
  pci_netdev_release(func, dev);
}

const pci_id_entry eepro100_ids[eepro100_id_count] = {
    {"id1029", 0x8086, 0x1029, 0},        {"id1030", 0x8086, 0x1030, 0},
    {"82801cam", 0x8086, 0x1031, 0},      {"eepro100-1032", 0x8086, 0x1032, 0},
    {"eepro100-1033", 0x8086, 0x1033, 0}, {"eepro100-1034", 0x8086, 0x1034, 0},
    {"eepro100-1035", 0x8086, 0x1035, 0}, {"eepro100-1036", 0x8086, 0x1036, 0},
    {"eepro100-1037", 0x8086, 0x1037, 0}, {"id1038", 0x8086, 0x1038, 0},
    {"82562et", 0x8086, 0x1039, 0},       {"id103a", 0x8086, 0x103a, 0},
    {"82562etb", 0x8086, 0x103b, 0},      {"eepro100-103c", 0x8086, 0x103c, 0},
    {"eepro100-103d", 0x8086, 0x103d, 0}, {"eepro100-103e", 0x8086, 0x103e, 0},
    {"prove", 0x8086, 0x1051, 0},         {"82551qm", 0x8086, 0x1059, 0},
    {"82559er", 0x8086, 0x1209, 0},       {"82865", 0x8086, 0x1227, 0},
    {"82556", 0x8086, 0x1228, 0},         {"eepro100", 0x8086, 0x1229, 0},
    {"82562em", 0x8086, 0x2449, 0},       {"82562-1", 0x8086, 0x2459, 0},
    {"82562-2", 0x8086, 0x245d, 0},       {"82562ez", 0x8086, 0x1050, 0},
    {"82562-3", 0x8086, 0x1065, 0},       {"eepro100-5200", 0x8086, 0x5200, 0},
    {"eepro100-5201", 0x8086, 0x5201, 0}, {"82562-3", 0x8086, 0x1092, 0},
    {"eepro100-27dc", 0x8086, 0x27dc, 0}, {"82552", 0x8086, 0x10fe, 0},
};

}  // namespace vesk
