// Realtek 8139, 8139C+ and 8169-family adapters.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/realtek.h"

#include "protocols.h"

namespace vesk {
namespace {

namespace reg {
constexpr u32 address = 0x00;
constexpr u32 multicast0 = 0x08;
constexpr u32 multicast1 = 0x0c;
constexpr u32 tx_status0 = 0x10;  // + 4 per legacy slot
// On the legacy controller 0x20 to 0x2f hold four buffer addresses, one per transmit slot; on the
// ring controllers the first eight bytes hold the address of the transmit ring. The kind of
// controller must be known before anything is written here.
constexpr u32 tx_address0 = 0x20;
constexpr u32 tx_ring = 0x20;  // and 0x24, the high half
constexpr u32 rx_buffer = 0x30;
constexpr u32 command = 0x37;
constexpr u32 rx_read = 0x38;  // 16 bits
constexpr u32 irq_mask = 0x3c;
constexpr u32 irq_status = 0x3e;
constexpr u32 tx_config = 0x40;
constexpr u32 rx_config = 0x44;
constexpr u32 eeprom = 0x50;
constexpr u32 config1 = 0x52;
constexpr u32 media_status = 0x58;
constexpr u32 phy_access = 0x60;
constexpr u32 phy_status = 0x6c;
constexpr u32 rx_max_size = 0xda;
constexpr u32 cplus_command = 0xe0;
constexpr u32 rx_ring = 0xe4;  // and 0xe8
}  // namespace reg
constexpr u32 poll_cplus = 0xd9;
// The same offset as rx_read, which only the legacy receive path writes, so the two uses do not
// meet on one controller.
constexpr u32 poll_gigabit = 0x38;

namespace command {
constexpr u8 rx_empty = 0x01;
constexpr u8 tx_on = 0x04;
constexpr u8 rx_tx_on = 0x0c;
constexpr u8 reset = 0x10;
}  // namespace command
constexpr u16 cause_rx = 0x0003;
constexpr u16 cause_tx = 0x000c;
constexpr u16 cause_link = 0x0020;
// The union of the causes that realtek_poll handles: 0x03 | 0x0c | 0x20 = 0x2f.
constexpr u16 irq_on = 0x2f;
constexpr u8 tx_poll_normal = 0x40;
constexpr u32 legacy_tx_done = 1u << 13;
constexpr u32 legacy_tx_threshold = 0x80000;
constexpr u32 reset_polls = 100;
constexpr u32 mii_polls = 500;
constexpr u32 mii_busy = 1u << 31;

// Ring descriptors: length at 0, flags at 2, buffer address at 8.
namespace desc {
constexpr u32 length = 0;
constexpr u32 flags = 2;
constexpr u32 buffer = 8;
}  // namespace desc
constexpr u16 owned = 0x8000;
constexpr u16 end_of_ring = 0x4000;
constexpr u16 tx_flags = 0xb000;  // owned, first and last segment
constexpr u16 rx_error = 0x0020;
// Transmit: the legacy controller's four slots, and as many in the C+ and
// gigabit rings. Receive: 64 descriptors (the most the C+ controller
// takes), so that a whole TCP window (45 full frames) finds buffers
// between two polls; with fewer the controller drops what finds none.
constexpr u32 slots = 4;
constexpr u32 rx_slots = 64;
constexpr u32 ring_align = 256;
constexpr size_t rx_buffer_size = 1526;
constexpr size_t min_frame = 60;
constexpr u32 fcs_length = 4;

// The legacy receive buffer: 8 KiB that the controller wraps around, and
// room behind it for a frame that runs past the end.
constexpr size_t legacy_rx_bytes = 0x27f6;
// Keeps an offset within 8 KiB and on a 4-byte boundary. The largest offset is 0x1ffc (8188), so a
// header and a frame of 1518 bytes end at 9710 at the latest, inside the 10230 bytes of
// legacy_rx_bytes.
constexpr u32 legacy_rx_mask = 0x1ffc;
constexpr u32 legacy_header = 4;
constexpr u32 legacy_max_length = 1518;

constexpr u16 eeprom_signature = 0x8129;
constexpr u32 eeprom_mac_word = 7;
// The options take 64 bytes, which is 32 words: 0x20 to 0x3f, ending with the last word of the
// smaller, 64-word EEPROM.
constexpr u32 eeprom_options_word = 0x20;
constexpr size_t eeprom_options_bytes = 64;
constexpr u8 config1_no_options = 0x02;

constexpr int err_nomem = error_code(errnum::enomem, errfile_realtek);
constexpr int err_nodev = error_code(errnum::enodev, errfile_realtek);
constexpr int err_timeout = error_code(errnum::etimedout, errfile_realtek);
constexpr int err_high = error_code(errnum::enotsup, errfile_realtek);
constexpr int err_io = error_code(errnum::eio, errfile_realtek);
// The controller wrote back a length that does not fit the buffer or the
// frame limits.
constexpr int err_rx_length = error_code(errnum::eio, errfile_realtek, 1);

enum class generation { legacy, cplus, gigabit };

// Both counters run freely and are reduced modulo `slots` only to find a descriptor. Their
// difference is the number of descriptors handed to the controller: 0 is empty, `slots` is full.
// Since 4 and 64 are powers of two, the numbering stays continuous when a counter overflows.
struct realtek_ring {
  u8* descriptors;
  // Descriptors in the ring; the last one carries end-of-ring.
  u32 slots;
  u32 producer;
  u32 consumer;
  u32 address_reg;
};

// Private area of the network device. The two rings and rx_buffers serve the C+ and gigabit kinds;
// legacy_rx, rx_offset and the two counts at the end serve the legacy kind. What belongs to the
// other kind stays null or zero, and the cleanup code relies on that.
struct realtek_nic {
  mmio_region regs;
  spi_bitbash eeprom_bus;
  spi_target eeprom;
  nvopt_block nvo;
  bool nvo_present;
  mii_port mii;
  generation kind;
  u32 poll_reg;
  realtek_ring tx;
  realtek_ring rx;
  iochunk* rx_buffers[rx_slots];
  u8* legacy_rx;
  u32 rx_offset;
  // Legacy transmit slots in use (free-running counts).
  u32 tx_producer;
  u32 tx_consumer;
};

realtek_nic* nic_of(network_device* dev) { return static_cast<realtek_nic*>(dev->priv); }
// The bus layers hand back a pointer to a member, from which the enclosing structure is computed.
// This works only while the port is the one embedded in a realtek_nic, not a copy of it.
realtek_nic* nic_of(mii_port* mii) { return owner_at<realtek_nic>(mii, offsetof(realtek_nic, mii)); }
realtek_nic* nic_of(bitbash_port* port) {
  return owner_at<realtek_nic>(port, offsetof(realtek_nic, eeprom_bus.basher));
}
u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }
// The end is exclusive, so a buffer may finish exactly at 4 GiB: 0xffffd80a + 0x27f6 = 0x100000000
// still passes.
bool below_4g(const void* p, size_t length) { return bus_address(p) + length <= (u64{1} << 32); }
bool rings(const realtek_nic* nic) { return nic->kind != generation::legacy; }
u8* slot(const realtek_ring* ring, u32 n) { return ring->descriptors + (n % ring->slots) * 16; }
// The controller learns where to wrap from the last descriptor alone, so the flag has to be set
// again whenever that descriptor is reused. In the transmit ring slot 3 gets 0xb000 | 0x4000 =
// 0xf000, the others 0xb000.
u16 slot_flags(const realtek_ring* ring, u32 n, u16 flags) {
  return (n % ring->slots == ring->slots - 1) ? flags | end_of_ring : flags;
}
u32 ring_bytes(const realtek_ring* ring) { return ring->slots * 16; }

// EEPROM lines in the EEPROM control byte.
constexpr u8 line_bits[4] = {0x04, 0x02, 0x01, 0x08};
constexpr u8 eeprom_program = 0x80;
void eeprom_open(bitbash_port* port) { nic_of(port)->regs.write8(reg::eeprom, eeprom_program); }
void eeprom_close(bitbash_port* port) { nic_of(port)->regs.write8(reg::eeprom, 0); }
// Changes one line and writes the rest back as read, which keeps the other lines and the
// programming bit set by eeprom_open.
void eeprom_write_line(bitbash_port* port, u32 line, u64 value) {
  const mmio_region& regs = nic_of(port)->regs;
  u8 v = regs.read8(reg::eeprom) & ~line_bits[line];
  regs.write8(reg::eeprom, value ? v | line_bits[line] : v);
}
// A high line gives its bit, 1, 2, 4 or 8, so callers may test only for zero or nonzero.
int eeprom_read_line(bitbash_port* port, u32 line) { return nic_of(port)->regs.read8(reg::eeprom) & line_bits[line]; }
constexpr bitbash_port_ops realtek_eeprom_ops = {
    .open = eeprom_open, .close = eeprom_close, .write = eeprom_write_line, .read = eeprom_read_line};

// Waits a millisecond before each look, so a controller that never clears the bit costs about 100
// ms before the timeout.
[[nodiscard]] int reset(realtek_nic* nic) {
  nic->regs.write8(reg::command, command::reset);
  for (u32 i = 0; i < reset_polls; i++) {
    delay_ms(1);
    if (!(nic->regs.read8(reg::command) & command::reset)) return 0;
  }
  return err_timeout;
}

// The busy bit ends the two directions with opposite values: a write is done when it clears, a
// read when it becomes set and the data is in the low 16 bits. `value` is written only on success.
[[nodiscard]] int mii_wait(realtek_nic* nic, bool busy_set, u32* value) {
  for (u32 i = 0; i < mii_polls; i++) {
    u32 v = nic->regs.read32(reg::phy_access);
    if (((v & mii_busy) != 0) == busy_set) {
      *value = v;
      return 0;
    }
    efi_delay_us(1);
  }
  return err_timeout;
}
[[nodiscard]] int mii_write(realtek_nic* nic, u32 r, u16 v) {
  nic->regs.write32(reg::phy_access, r << 16 | v | mii_busy);
  u32 ignored;
  return mii_wait(nic, false, &ignored);
}
[[nodiscard]] int mii_read(realtek_nic* nic, u32 r, u16* v) {
  nic->regs.write32(reg::phy_access, r << 16);
  u32 value;
  if (int rc = mii_wait(nic, true, &value); rc != 0) return rc;
  *v = static_cast<u16>(value);
  return 0;
}

// The result is either a register value from 0 to 65535 or an error code, which phy_setup tells
// apart by the sign.
int realtek_mii_read(mii_port* mii, u32 r) {
  u16 v = 0;
  if (int rc = mii_read(nic_of(mii), r, &v); rc != 0) return rc;
  return v;
}
int realtek_mii_write(mii_port* mii, u32 r, u32 v) { return mii_write(nic_of(mii), r, static_cast<u16>(v)); }
constexpr mii_port_ops realtek_mii_ops = {.read = realtek_mii_read, .write = realtek_mii_write};

// The gigabit PHY: reset, 1000BASE-T advertised, auto-negotiation again.
[[nodiscard]] int phy_setup(realtek_nic* nic) {
  // The reset comes first because it may put the PHY's registers back to their defaults, and the
  // restart last because a changed advertisement counts only in a new negotiation.
  if (int rc = mii_control_reset(&nic->mii); rc != 0) return rc;
  int gigabit = nic->mii.ops->read(&nic->mii, 9);
  if (gigabit >= 0)
    if (int rc = nic->mii.ops->write(&nic->mii, 9, static_cast<u32>(gigabit) | 0x0300); rc != 0) return rc;
  return mii_autoneg_restart(&nic->mii);
}

void check_link(network_device* dev) {
  realtek_nic* nic = nic_of(dev);
  // The two registers have opposite senses: the gigabit bit is set while the link is up, the older
  // controllers' bit while it is down.
  bool up = nic->kind == generation::gigabit ? (nic->regs.read8(reg::phy_status) & 0x02) != 0
                                             : !(nic->regs.read8(reg::media_status) & 0x04);
  if (up)
    ndev_set_link_status(dev, 0);
  else
    ndev_report_link_down(dev);
}

[[nodiscard]] int ring_create(realtek_nic* nic, realtek_ring* ring) {
  auto* d = static_cast<u8*>(heap_alloc_aligned(ring_bytes(ring), ring_align, 0));
  if (!d) return err_nomem;
  // Cleared before the controller is given the address, so that it finds no descriptor marked as
  // its own.
  memset(d, 0, ring_bytes(ring));
  ring->descriptors = d;
  ring->producer = ring->consumer = 0;
  u64 a = bus_address(d);
  nic->regs.write32(ring->address_reg + 4, static_cast<u32>(a >> 32));
  nic->regs.write32(ring->address_reg, static_cast<u32>(a));
  return 0;
}

void ring_destroy(realtek_nic* nic, realtek_ring* ring) {
  // Makes a second call harmless and lets close and free_receive call this for a legacy
  // controller, where no ring was created and a write to 0x20 would hit a transmit slot's address.
  if (!ring->descriptors) return;
  nic->regs.write32(ring->address_reg, 0);
  nic->regs.write32(ring->address_reg + 4, 0);
  heap_free_sized(ring->descriptors, ring_bytes(ring));
  ring->descriptors = nullptr;
  ring->producer = ring->consumer = 0;
}

void rx_refill(realtek_nic* nic) {
  realtek_ring* ring = &nic->rx;
  // Fills the ring up to 64 descriptors. If memory runs out the ring stays short without an error,
  // and the next call goes on from the same producer.
  while (ring->producer - ring->consumer < ring->slots) {
    iochunk* buffer = iochunk_alloc_rx(rx_buffer_size);
    if (!buffer) break;
    u32 n = ring->producer % ring->slots;
    u8* d = slot(ring, n);
    store_le64(d + desc::buffer, bus_address(buffer->data));
    store_le16(d + desc::length, rx_buffer_size);
    // The address and length must be in memory before the owned flag, or the controller could
    // write a frame to a stale address. The length is stored anew each time because the controller
    // overwrites it with that of the frame.
    mb();
    store_le16(d + desc::flags, slot_flags(ring, n, owned));
    mb();
    nic->rx_buffers[n] = buffer;
    ring->producer++;
  }
}

void free_receive(realtek_nic* nic) {
  if (nic->legacy_rx) {
    nic->regs.write32(reg::rx_buffer, 0);
    heap_free_sized(nic->legacy_rx, legacy_rx_bytes);
    nic->legacy_rx = nullptr;
  }
  nic->rx_offset = 0;
  // The ring address is taken from the controller before the buffers its descriptors point to are
  // freed.
  ring_destroy(nic, &nic->rx);
  for (iochunk*& buffer : nic->rx_buffers) {
    iochunk_free(buffer);
    buffer = nullptr;
  }
}

int realtek_open(network_device* dev) {
  realtek_nic* nic = nic_of(dev);
  const mmio_region& regs = nic->regs;
  nic->tx_producer = nic->tx_consumer = 0;
  if (rings(nic)) {
    if (int rc = ring_create(nic, &nic->tx); rc != 0) return rc;
    if (int rc = ring_create(nic, &nic->rx); rc != 0) {
      ring_destroy(nic, &nic->tx);
      return rc;
    }
  } else {
    auto* buffer = static_cast<u8*>(heap_alloc_aligned(legacy_rx_bytes, 16, 0));
    if (!buffer) return err_nomem;
    // The legacy controller's buffer register has 32 bits, so a higher address would be cut off
    // and frames would land in foreign memory.
    if (!below_4g(buffer, legacy_rx_bytes)) {
      heap_free_sized(buffer, legacy_rx_bytes);
      return err_high;
    }
    nic->legacy_rx = buffer;
    nic->rx_offset = 0;
    regs.write32(reg::rx_buffer, static_cast<u32>(bus_address(buffer)));
  }
  regs.write32(reg::multicast0, 0xffffffff);
  regs.write32(reg::multicast1, 0xffffffff);
  // The 8139 accepts changes to the two configuration registers only with transmitter and receiver
  // on, so this write precedes them.
  regs.write8(reg::command, command::rx_tx_on);
  regs.write32(reg::tx_config, regs.read32(reg::tx_config) | 0x700);
  regs.write32(reg::rx_config, (regs.read32(reg::rx_config) & 0xfeff00ff) | 0xe78f);
  if (rings(nic)) rx_refill(nic);
  check_link(dev);
  return 0;
}

void realtek_close(network_device* dev) {
  realtek_nic* nic = nic_of(dev);
  // Receiver and transmitter stop first; the memory they work on is freed in the next steps.
  nic->regs.write8(reg::command, 0);
  free_receive(nic);
  ring_destroy(nic, &nic->tx);
}

int realtek_transmit(network_device* dev, borrowed_chunk chunk) {
  realtek_nic* nic = nic_of(dev);
  // Unsigned subtraction stays right across overflow: producer 1 and consumer 0xffffffff give 2.
  // With all four slots taken the frame is deferred, not failed, and a completion in poll_tx makes
  // room for it.
  u32 outstanding = rings(nic) ? nic->tx.producer - nic->tx.consumer : nic->tx_producer - nic->tx_consumer;
  if (outstanding >= slots) {
    ndev_defer_send(dev, chunk);
    return 0;
  }
  if (!rings(nic)) {
    if (!below_4g(chunk->data, iochunk_len(chunk.get()))) return err_high;
    if (int rc = iochunk_pad(chunk.get(), min_frame); rc != 0) return rc;
    u32 n = nic->tx_producer % slots;
    // The address goes first because the write to the status register starts the transmission. A
    // minimum frame of 60 bytes writes 0x3c | 0x80000 = 0x8003c there.
    nic->regs.write32(reg::tx_address0 + 4 * n, static_cast<u32>(bus_address(chunk->data)));
    nic->regs.write32(reg::tx_status0 + 4 * n, static_cast<u32>(iochunk_len(chunk.get())) | legacy_tx_threshold);
    nic->tx_producer++;
    return 0;
  }
  realtek_ring* ring = &nic->tx;
  u32 n = ring->producer % ring->slots;
  u8* d = slot(ring, n);
  store_le16(d + desc::length, static_cast<u16>(iochunk_len(chunk.get())));
  store_le64(d + desc::buffer, bus_address(chunk->data));
  // The flags hand the descriptor over, so length and address must be visible before them; the
  // second barrier puts the flags in memory before the controller is told to look.
  mb();
  store_le16(d + desc::flags, slot_flags(ring, n, tx_flags));
  mb();
  ring->producer++;
  nic->regs.write8(nic->poll_reg, tx_poll_normal);
  return 0;
}

void poll_tx(network_device* dev) {
  realtek_nic* nic = nic_of(dev);
  if (!rings(nic)) {
    while (nic->tx_consumer != nic->tx_producer) {
      u32 n = nic->tx_consumer % slots;
      if (!(nic->regs.read32(reg::tx_status0 + 4 * n) & legacy_tx_done)) break;
      // The slot is free before the completion, which may send a deferred frame.
      nic->tx_consumer++;
      ndev_finish_next_send(dev, 0);
    }
    return;
  }
  realtek_ring* ring = &nic->tx;
  // Completions name no frame and go to the oldest one outstanding, so the loop stops at the first
  // descriptor still owned, even if a later one were done.
  while (ring->consumer != ring->producer) {
    if (load_le16(slot(ring, ring->consumer) + desc::flags) & owned) break;
    ring->consumer++;
    ndev_finish_next_send(dev, 0);
  }
}

// The controller lost the frame boundary: start its receiver again at
// the buffer's start.
void restart_legacy_receiver(realtek_nic* nic) {
  const mmio_region& regs = nic->regs;
  // Only the receiver is switched off; the transmitter stays on for frames still in its slots. The
  // read register ends up at 0 - 16, which is 0xfff0 in 16 bits.
  regs.write8(reg::command, command::tx_on);
  nic->rx_offset = 0;
  regs.write32(reg::rx_buffer, static_cast<u32>(bus_address(nic->legacy_rx)));
  regs.write8(reg::command, command::rx_tx_on);
  regs.write16(reg::rx_read, static_cast<u16>(nic->rx_offset - 16));
}

void poll_legacy_rx(network_device* dev) {
  realtek_nic* nic = nic_of(dev);
  const mmio_region& regs = nic->regs;
  while (!(regs.read8(reg::command) & command::rx_empty)) {
    const u8* header = nic->legacy_rx + nic->rx_offset;
    u16 status = load_le16(header);
    u16 length = load_le16(header + 2);
    // The length includes the FCS and also leads to the next header. If it is out of range no
    // later header can be found, so the receiver is restarted instead of the frame being skipped.
    if (length < fcs_length || length > legacy_max_length) {
      ndev_drop_received(dev, nullptr, err_rx_length);
      restart_legacy_receiver(nic);
      return;
    }
    if (status & 1) {
      iochunk_handle frame(iochunk_alloc(length));
      if (!frame) {
        ndev_drop_received(dev, nullptr, err_nomem);
        return;
      }
      // A frame that runs past 8 KiB continues behind it, in one piece.
      memcpy(iochunk_put(frame.get(), length - fcs_length), header + legacy_header, length - fcs_length);
      ndev_queue_received(dev, frame.take());
    } else {
      ndev_drop_received(dev, nullptr, err_io);
    }
    // Steps over header and frame, rounded up to 4 bytes. From offset 0 a length of 64 gives 71 &
    // 0x1ffc = 68; from 8188 it gives 8259 & 0x1ffc = 64, past the wrap.
    nic->rx_offset = (nic->rx_offset + length + legacy_header + 3) & legacy_rx_mask;
    // The controller expects a value 16 below the real offset, so 68 is written as 52. Reading the
    // register back pushes the write out to the device.
    regs.write16(reg::rx_read, static_cast<u16>(nic->rx_offset - 16));
    (void)regs.read16(reg::rx_read);
  }
}

void poll_ring_rx(network_device* dev) {
  realtek_nic* nic = nic_of(dev);
  realtek_ring* ring = &nic->rx;
  while (ring->consumer != ring->producer) {
    const u8* d = slot(ring, ring->consumer);
    u16 flags = load_le16(d + desc::flags);
    if (flags & owned) break;
    // Keeps the read of the length from moving ahead of the ownership test, where it could still
    // show the old value.
    rmb();
    u32 n = ring->consumer % ring->slots;
    iochunk_handle buffer(nic->rx_buffers[n]);
    // The handle owns the buffer from here; a pointer left in the table would be freed a second
    // time by free_receive.
    nic->rx_buffers[n] = nullptr;
    ring->consumer++;
    if (!buffer) continue;
    size_t length = load_le16(d + desc::length) & 0x3fff;
    // The lower bound is tested first, since the unsigned subtraction would turn a length below 4
    // into a huge number. The upper one keeps iochunk_put within the buffer.
    if (length < fcs_length || length - fcs_length > iochunk_tailroom(buffer.get())) {
      ndev_drop_received(dev, buffer.take(), err_rx_length);
      continue;
    }
    iochunk_put(buffer.get(), length - fcs_length);
    if (flags & rx_error)
      ndev_drop_received(dev, buffer.take(), err_io);
    else
      ndev_queue_received(dev, buffer.take());
  }
}

void realtek_poll(network_device* dev) {
  realtek_nic* nic = nic_of(dev);
  u16 status = nic->regs.read16(reg::irq_status);
  if (!status) return;
  // Acknowledged before the work is done: an event that arrives during the handlers sets its bit
  // again and is seen by the next poll. Clearing afterwards could lose it.
  nic->regs.write16(reg::irq_status, status);
  if (status & cause_tx) poll_tx(dev);
  if (status & cause_rx) {
    if (rings(nic))
      poll_ring_rx(dev);
    else
      poll_legacy_rx(dev);
  }
  if (status & cause_link) check_link(dev);
  // Done for whatever cause was found, so a ring left short by a failed allocation is topped up at
  // the next event of any kind.
  if (rings(nic)) rx_refill(nic);
}

void realtek_irq(network_device* dev, int enable) { nic_of(dev)->regs.write16(reg::irq_mask, enable ? irq_on : 0); }

constexpr ndev_ops realtek_ops = {
    .open = realtek_open,
    .close = realtek_close,
    .transmit = realtek_transmit,
    .poll = realtek_poll,
    .irq = realtek_irq,
};

// Tells the kinds apart by which registers keep what is written. 0x5f6 is 1526, the size of a
// receive buffer, so on a gigabit controller the probe value also serves as the receive limit.
generation identify(realtek_nic* nic) {
  const mmio_region& regs = nic->regs;
  regs.write16(reg::rx_max_size, 0x5f6);
  u16 max_size = regs.read16(reg::rx_max_size);
  u16 cplus = static_cast<u16>(regs.read16(reg::cplus_command) | 0x1b);
  regs.write16(reg::cplus_command, cplus);
  u16 cplus_back = regs.read16(reg::cplus_command);
  // The gigabit test comes first, so a controller that keeps both values counts as gigabit. In the
  // second test 0xffff is ruled out because a register that is not there can read as all ones.
  if (max_size == 0x5f6) return generation::gigabit;
  if (cplus != 0xffff && cplus_back == cplus) return generation::cplus;
  return generation::legacy;
}

// The address from the EEPROM when it carries the signature; false to
// take the registers' instead.
[[nodiscard]] int eeprom_address(network_device* dev, realtek_nic* nic, u8* address, bool* found) {
  *found = false;
  // This bit selects the EEPROM's geometry: 128 words with 8 address bits, or 64 words with 6. The
  // wrong address length would shift every bit that follows.
  bool large = nic->regs.read32(reg::rx_config) & 0x40;
  nic->eeprom_bus.port.mode = spi_mode_select_active_high;
  nic->eeprom_bus.basher.ops = &realtek_eeprom_ops;
  spibb_setup(&nic->eeprom_bus);
  nic->eeprom = {.nvs = {.word_shift = 1, .size = large ? 128u : 64u, .block_size = 1, .read = mwire_eeprom_read,
                         .write = mwire_eeprom_write},
                 .port = &nic->eeprom_bus.port,
                 .slave = 0,
                 .command_len = mwire_command_len,
                 .address_len = large ? 8u : 6u,
                 .quirks = 0};
  u16 signature = 0;
  // A failed read counts as a missing signature: the result is 0 with `found` false, and the probe
  // uses the registers. Once the signature has matched, a failed read of the address is an error.
  if (nvstore_read(&nic->eeprom.nvs, 0, &signature, sizeof(signature)) != 0 || signature != eeprom_signature) return 0;
  u16 words[3];
  if (int rc = nvstore_read(&nic->eeprom.nvs, eeprom_mac_word, words, sizeof(words)); rc != 0) return rc;
  // Each word holds two bytes of the address, low byte first: 0x3412 becomes 0x12, 0x34.
  for (u32 i = 0; i < 3; i++) store_le16(address + 2 * i, words[i]);
  *found = true;
  if (!(nic->regs.read8(reg::config1) & config1_no_options)) {
    nvopt_init(&nic->nvo, &nic->eeprom.nvs, eeprom_options_word, eeprom_options_bytes, nullptr, &dev->refcnt);
    nic->nvo_present = true;
  }
  return 0;
}

}  // namespace

int realtek_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &realtek_ops, sizeof(realtek_nic));
  if (!dev) return err_nomem;
  realtek_nic* nic = nic_of(dev);
  *nic = realtek_nic{};
  nic->mii.ops = &realtek_mii_ops;
  nic->tx.address_reg = reg::tx_ring;
  nic->tx.slots = slots;
  nic->rx.address_reg = reg::rx_ring;
  nic->rx.slots = rx_slots;
  pci_enable_function(func);
  if (!func->membase) {
    pci_netdev_release(func, dev);
    return err_nodev;
  }
  nic->regs = mmio_map(func->membase);
  if (int rc = reset(nic); rc != 0) {
    pci_netdev_release(func, dev);
    return rc;
  }
  // Everything after this depends on the kind: the poll register, the source of the address, the
  // PHY setup and the choice between rings and slots.
  nic->kind = identify(nic);
  nic->poll_reg = nic->kind == generation::gigabit ? poll_gigabit : poll_cplus;

  int rc = 0;
  bool from_eeprom = false;
  if (nic->kind != generation::gigabit) rc = eeprom_address(dev, nic, dev->hw_address, &from_eeprom);
  if (rc == 0 && !from_eeprom)
    for (u32 i = 0; i < 6; i++) dev->hw_address[i] = nic->regs.read8(reg::address + i);
  if (rc == 0 && nic->kind == generation::gigabit) rc = phy_setup(nic);
  if (rc == 0) rc = ndev_attach(dev);
  if (rc != 0) {
    (void)reset(nic);  // unwinding: the first failure is what is reported
    pci_netdev_release(func, dev);
    return rc;
  }
  check_link(dev);
  if (nic->nvo_present) {
    // The options hang below the device's settings, so they are registered after ndev_attach. When
    // this fails the flag is cleared and the attachment undone before the release.
    if (rc = nvopt_register(&nic->nvo, &dev->settings.block); rc != 0) {
      nic->nvo_present = false;
      ndev_detach(dev);
      (void)reset(nic);  // unwinding: the registration failure is what is reported
      pci_netdev_release(func, dev);
      return rc;
    }
  }
  return 0;
}

// Undoes the probe in reverse: options, then the attachment, then the adapter. The release comes
// last because `nic` lies in the device's private area.
void realtek_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  realtek_nic* nic = nic_of(dev);
  if (nic->nvo_present) nvopt_unregister(&nic->nvo);
  nic->nvo_present = false;
  ndev_detach(dev);
  (void)reset(nic_of(dev));  // the device goes whatever the adapter says
  pci_netdev_release(func, dev);
}

// Exact ids first; the any-vendor 8139 entry last, so that a named match wins.
const pci_id_entry realtek_ids[realtek_id_count] = {
    {"clone8169", 0x0001, 0x8168, 0},   {"fpc0106tx", 0x018a, 0x0106, 0},  {"hne300", 0x021b, 0x8139, 0},
    {"s1012", 0x02ac, 0x1012, 0},       {"ttpmon", 0x0357, 0x000a, 0},     {"rtl8129", 0x10ec, 0x8129, 0},
    {"rtl8136", 0x10ec, 0x8136, 0},     {"rtl8138", 0x10ec, 0x8138, 0},    {"rtl8139", 0x10ec, 0x8139, 0},
    {"rtl8167", 0x10ec, 0x8167, 0},     {"rtl8168", 0x10ec, 0x8168, 0},    {"rtl8169", 0x10ec, 0x8169, 0},
    {"smc1211", 0x1113, 0x1211, 0},     {"dfe538", 0x1186, 0x1300, 0},     {"dfe690", 0x1186, 0x1340, 0},
    {"dge528t", 0x1186, 0x4300, 0},     {"sega8139", 0x11db, 0x1234, 0},   {"allied8139", 0x1259, 0xa117, 0},
    {"allied81xx", 0x1259, 0xa11e, 0},  {"allied8169", 0x1259, 0xc107, 0}, {"northen8139", 0x126c, 0x1211, 0},
    {"fe2000vx", 0x13d1, 0xab06, 0},    {"edi8139", 0x1432, 0x9130, 0},    {"fnw3603tx", 0x14ea, 0xab06, 0},
    {"fnw3800tx", 0x14ea, 0xab07, 0},   {"delta8139", 0x1500, 0x1360, 0},  {"usr997902", 0x16ec, 0x0116, 0},
    {"linksys8169", 0x1737, 0x1032, 0}, {"rolf100", 0x1743, 0x8139, 0},    {"addron8139", 0x4033, 0x1360, 0},
    {"clonse8139", 0xffff, 0x8139, 0},
};

}  // namespace vesk
