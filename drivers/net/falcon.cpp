// Falcon 10-gigabit controllers: rings and an event queue in pages of the
// controller's buffer table, SPI storage with the configuration and the
// option block, I2C board parts, and the MAC and PHY part.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/falcon.h"
#include "drivers/net/falcon_nic.h"

namespace vesk {
namespace {

namespace reg {
// Register offsets into the mapped BAR. Those marked 32 take a single 32-bit access through
// nic->regs; the rest go through the falcon_read and falcon_write helpers, which treat a register
// as four dwords. The two write pointers address the last dword of a 16-byte slot: 0x83c is 0x830
// + 12.
constexpr u32 memory_setup = 0x0;
constexpr u32 irq_enable = 0x10;
constexpr u32 irq_status_address = 0x30;
constexpr u32 irq_ack = 0x50;  // 32
constexpr u32 irq_ack_read = 0x70;  // 32
constexpr u32 irq_ack_rev2 = 0x90;  // 32
constexpr u32 spi_command = 0x100;
constexpr u32 spi_address = 0x110;
constexpr u32 spi_data = 0x120;
constexpr u32 eeprom_size = 0x140;
constexpr u32 straps = 0x200;
constexpr u32 gpio = 0x210;
constexpr u32 reset = 0x220;
constexpr u32 identity = 0x300;
constexpr u32 global = 0x310;
constexpr u32 event_control = 0x420;  // 32
constexpr u32 sram = 0x610;
constexpr u32 sram_config = 0x620;
constexpr u32 sram_init = 0x630;
constexpr u32 rx_config = 0x800;
constexpr u32 rx_filter = 0x810;
constexpr u32 rx_write_pointer = 0x83c;  // 32
constexpr u32 rx_self = 0x840;
constexpr u32 rx_flush = 0x890;
constexpr u32 tx_write_pointer = 0xa1c;  // 32
constexpr u32 tx_config = 0xa20;
constexpr u32 tx_reserved = 0xa80;
}  // namespace reg

// Places that moved between revisions. The three queue entries describe a ring to the controller
// by its buffer-table number, and event_read takes the index of the next event the driver will
// look at.
struct revision_regs {
  u32 buffer_table;
  u32 rx_queue;
  u32 tx_queue;
  u32 event_queue;
  u32 event_read;  // 32
};
constexpr revision_regs regs_rev2 = {0x800000, 0xf40000, 0xf50000, 0xf60000, 0xfa0000};
constexpr revision_regs regs_rev_other = {0x18000, 0x11800, 0x11900, 0x11a00, 0x11b00};
// The test is for exactly 2: any other revision, including the 0xff that falcon_probe stores when
// the config read fails, gets the second layout.
const revision_regs& regs_of(const falcon_nic* nic) { return nic->revision == 2 ? regs_rev2 : regs_rev_other; }

// Straps and storage.
constexpr u32 strap_a_new = 1u << 8, strap_b_new = 1u << 9;
constexpr u32 strap_a_old = 1u << 6, strap_b_old = 1u << 7;
constexpr u32 small_eeprom = 1u << 1;
constexpr u32 spi_busy = 0x80000000;
constexpr u32 spi_read = 0x8000;
constexpr u32 spi_start = 0x80000000;
// With the 100 us delay in spi_wait this bounds one wait at about 100 ms.
constexpr u32 spi_tries = 1000;
// One transfer must fit the 16-byte data register, so the block sizes given in setup_storage stay
// at or below this.
constexpr u32 spi_max = 16;
constexpr u32 select_eeprom = 0;
constexpr u32 select_flash = 1;
constexpr u32 mac_at = 0x310;
constexpr u32 board_at = 0x3a0;
constexpr u32 board_bytes = 18;
constexpr u16 board_magic = 0xfa1c;
// The option block ends at 0x100 + 0xf0 = 0x1f0, so it fits even the 512-byte EEPROM.
constexpr u32 options_at = 0x100;
constexpr u32 options_bytes = 0xf0;
constexpr u32 ten_g_strap = 1u << 2;
constexpr u8 ten_g_identity = 0x14;

// GPIO lines of the I2C bus.
constexpr u32 scl_drive = 1u << 24, scl_in = 1u << 8;
// Both lines follow one pattern: the input bit sits 16 below the drive bit (24 and 8 for the
// clock, 27 and 11 for data).
constexpr u32 sda_drive = 1u << 27, sda_in = 1u << 11;

// Rings.
constexpr size_t page_bytes = 4096;
constexpr u32 rx_buffer_size = 1600;
// The ring and buffer counters run freely and are reduced modulo the array size only on use.
// Holding one slot back keeps a full ring distinct from an empty one, whose indices would
// otherwise be equal.
constexpr u32 rx_fill_target = falcon_rx_slots - 1;
constexpr u32 tx_limit = falcon_ring_entries - 1;
// An event slot whose dwords are all ones has not been written yet. falcon_open fills the queue
// with this pattern and falcon_poll restores it after each event.
constexpr u32 empty = 0xffffffff;
enum : u32 { event_rx = 0, event_tx = 2 };

constexpr int err_nomem = error_code(errnum::enomem, errfile_falcon);
constexpr int err_io = error_code(errnum::eio, errfile_falcon);
constexpr int err_inval = error_code(errnum::einval, errfile_falcon);
constexpr int err_timeout = error_code(errnum::etimedout, errfile_falcon);
constexpr int err_ring_full = error_code(errnum::enobufs, errfile_falcon);

falcon_nic* nic_of(network_device* dev) { return static_cast<falcon_nic*>(dev->priv); }
// The controller is given the pointer value itself, so every ring and buffer must lie in memory
// where the CPU and bus addresses are the same.
u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }

// ---- SPI ----

[[nodiscard]] int spi_wait(const falcon_nic* nic) {
  for (u32 i = 0; i < spi_tries; i++) {
    efi_delay_us(100);
    if (!(falcon_read_dword(nic, reg::spi_command) & spi_busy)) return 0;
  }
  return err_timeout;
}

// Steps back from the embedded member to its record; valid only for a port that is the spi member
// of a falcon_nic.
falcon_nic* nic_of_spi(spi_port* port) {
  return reinterpret_cast<falcon_nic*>(reinterpret_cast<u8*>(port) - __builtin_offsetof(falcon_nic, spi));
}

// Runs one SPI command: wait for idle, load data and address, then write the command word that
// starts it, and wait again. The target is recognised by its address, so only this adapter's own
// flash and eeprom records are accepted. A negative address sends no address bytes; `out` and `in`
// may be null when there is no data that way.
int falcon_spi_transfer(spi_port* port, spi_target* target, u32 command, int address, const void* out, void* in,
                        size_t len) {
  falcon_nic* nic = nic_of_spi(port);
  u32 select = 0;
  if (target == &nic->flash) select = select_flash;
  else if (target == &nic->eeprom) select = select_eeprom;
  else return err_inval;
  if (len > spi_max) return err_inval;
  if (int rc = spi_wait(nic); rc != 0) return rc;
  // The copy into a zeroed 16-byte block lets a short write fill all four dwords without reading
  // past the caller's data.
  if (out) {
    u8 bytes[spi_max] = {};
    memcpy(bytes, out, len);
    falcon_oword data{};
    for (u32 i = 0; i < 4; i++) data.d[i] = load_le32(bytes + 4 * i);
    falcon_write(nic, reg::spi_data, data);
  }
  u32 address_bytes = 0;
  if (address >= 0) {
    falcon_write_dword(nic, reg::spi_address, static_cast<u32>(address));
    address_bytes = target->address_len / 8;
  }
  // Command in the low byte, address byte count from bit 8, length from bit 16, target from bit
  // 24. Reading 16 bytes from flash with command 3 and a 24-bit address gives 0x81108303 once the
  // read bit is added.
  u32 word = command | address_bytes << 8 | select << 24 | static_cast<u32>(len) << 16 | spi_start;
  if (in) word |= spi_read;
  falcon_write_dword(nic, reg::spi_command, word);
  if (int rc = spi_wait(nic); rc != 0) return rc;
  // The register is unpacked into a local block first, because the caller's buffer may be shorter
  // than 16 bytes.
  if (in) {
    falcon_oword data = falcon_read(nic, reg::spi_data);
    u8 bytes[spi_max];
    for (u32 i = 0; i < 4; i++) store_le32(bytes + 4 * i, data.d[i]);
    memcpy(in, bytes, len);
  }
  return 0;
}

// ---- I2C over the GPIO lines ----

falcon_nic* nic_of_basher(bitbash_port* port) {
  return reinterpret_cast<falcon_nic*>(reinterpret_cast<u8*>(port) - __builtin_offsetof(falcon_nic, i2c.basher));
}

// Changes one line by reading the register and writing it back, so the other line and the
// remaining GPIO bits keep their state.
void gpio_write(bitbash_port* port, u32 line, u64 value) {
  falcon_nic* nic = nic_of_basher(port);
  u32 drive = line == i2c_line_clock ? scl_drive : sda_drive;
  falcon_oword v = falcon_read(nic, reg::gpio);
  // The lines are open drain: a high level lets go, a low one pulls.
  v.d[0] = value ? v.d[0] & ~drive : v.d[0] | drive;
  falcon_write(nic, reg::gpio, v);
}

// Samples the input bit, not the drive bit: a line the driver has let go can still be held low by
// a device on the bus.
int gpio_read(bitbash_port* port, u32 line) {
  falcon_nic* nic = nic_of_basher(port);
  return (falcon_read_dword(nic, reg::gpio) & (line == i2c_line_clock ? scl_in : sda_in)) != 0;
}

constexpr bitbash_port_ops gpio_ops = {.open = nullptr, .close = nullptr, .write = gpio_write, .read = gpio_read};

// Shared by all adapters. They hold just the device address; the bus is chosen by the nic handed
// to i2c_put or i2c_get.
i2c_target device_74 = {.dev_addr = 0x74, .dev_addr_len = 1, .word_addr_len = 1};
i2c_target device_4e = {.dev_addr = 0x4e, .dev_addr_len = 1, .word_addr_len = 1};

[[nodiscard]] int i2c_put(falcon_nic* nic, i2c_target* target, u32 r, u8 value) {
  return nic->i2c.i2c.write(&nic->i2c.i2c, target, r, &value, 1);
}
[[nodiscard]] int i2c_get(falcon_nic* nic, i2c_target* target, u32 r, u8* value) {
  return nic->i2c.i2c.read(&nic->i2c.i2c, target, r, value, 1);
}

// ---- Boards ----

int board1_init(falcon_nic* nic) {
  falcon_mac10g_write(nic, 16, 0x3136);
  efi_delay_us(10);
  u8 v = 0;
  // A presence check: the value written to register 0x0b has to come back from register 5.
  if (int rc = i2c_put(nic, &device_4e, 0x0b, 0x5a); rc != 0) return rc;
  if (int rc = i2c_get(nic, &device_4e, 5, &v); rc != 0) return rc;
  if (v != 0x5a) return err_io;
  // Only the success of this read matters; the value is dropped.
  if (int rc = i2c_get(nic, &device_4e, 2, &v); rc != 0) return rc;
  if (int rc = i2c_put(nic, &device_74, 6, 0); rc != 0) return rc;
  if (int rc = i2c_put(nic, &device_74, 7, 0xef); rc != 0) {
    (void)i2c_put(nic, &device_74, 7, 0xff);  // unwinding
    return rc;
  }
  int rc = i2c_put(nic, &device_74, 2, 0xff);
  if (rc == 0) efi_delay_us(1000000);
  // Each pass takes a little over a second, so a board that never sets bit 0 of register 1 holds
  // the open for about 20 seconds before the timeout.
  for (u32 pass = 0; rc == 0 && pass < 20; pass++) {
    rc = i2c_put(nic, &device_74, 2, 0xa1);
    if (rc != 0) break;
    efi_delay_us(10000);
    rc = i2c_put(nic, &device_74, 2, 0xa0);
    if (rc != 0) break;
    efi_delay_us(1000000);
    rc = i2c_get(nic, &device_74, 1, &v);
    if (rc == 0 && (v & 1)) return 0;
  }
  // Reaching this point with no error means every pass ended without the ready bit; an I2C failure
  // keeps its own code.
  if (rc == 0) rc = err_timeout;
  // Unwinding: the first failure is what is reported.
  (void)i2c_put(nic, &device_74, 2, 0xff);
  (void)i2c_put(nic, &device_74, 7, 0xff);
  (void)i2c_put(nic, &device_74, 7, 0xff);
  return rc;
}

void board1_fini(falcon_nic* nic) {
  // Powering down goes on whatever a part answers.
  (void)i2c_put(nic, &device_74, 2, 0xff);
  (void)i2c_put(nic, &device_74, 7, 0xff);
  (void)i2c_put(nic, &device_74, 6, 0xff);
  u8 v = 0;
  (void)i2c_get(nic, &device_4e, 2, &v);
}

// Boards without a power sequence get these, so open and close can call through nic->board without
// testing it.
int board_nothing(falcon_nic*) { return 0; }
void board_nothing_fini(falcon_nic*) {}

constexpr falcon_board_ops board1 = {board1_init, board1_fini};
constexpr falcon_board_ops board_plain = {board_nothing, board_nothing_fini};

// ---- Controller ----

[[nodiscard]] int controller_reset(falcon_nic* nic) {
  falcon_write(nic, reg::reset, falcon_oword{{0x0000000f, 0x26020000, 0, 0}});
  efi_delay_us(50000);
  // The write above set bit 0; it must read back as 0 after the 50 ms. There is one look and no
  // polling.
  if (falcon_read_dword(nic, reg::reset) & 1) return err_timeout;
  if (nic->revision == 2 && !nic->id_zero) {
    falcon_write(nic, reg::memory_setup, falcon_oword{{0, 0x10000, 0x20000, 0x30000}});
    // This range covers the revision 2 receive, transmit and event queue entries and the event
    // read pointer at 0xfa0000, so no stale ring survives a reset.
    for (u32 r = 0xf00000; r < 0xfb0800; r += 16) falcon_write(nic, r, falcon_oword{});
    // 8 MiB in steps of 8 bytes, about a million pairs of 32-bit writes, which makes this the long
    // part of a reset.
    for (u32 r = 0x2800000; r < 0x3000000; r += 8) {
      nic->regs.write32(r, 0);
      nic->regs.write32(r + 4, 0);
      mb();
    }
  }
  return 0;
}

// Allocates a 4 KiB page and enters it in the controller's buffer table. The queues are then told
// the entry number, not the address. Numbers are handed out in sequence and start over only when
// free_rings resets the count. A failed allocation uses up no number.
[[nodiscard]] bool alloc_page(falcon_nic* nic, falcon_page* page) {
  auto* p = static_cast<u8*>(heap_alloc_aligned(page_bytes, page_bytes, 0));
  if (!p) return false;
  u32 entry = nic->table_entries++;
  // The page number is stored from bit 14 up: a page at 0x12345000 has number 0x12345 and yields
  // 0x48d14000.
  u64 value = (bus_address(p) >> 12) << 14;
  u32 at = regs_of(nic).buffer_table + 8 * entry;
  nic->regs.write32(at, static_cast<u32>(value));
  nic->regs.write32(at + 4, static_cast<u32>(value >> 32));
  mb();
  *page = {p, entry};
  return true;
}

// Clearing the record makes a second call harmless, and a page that was never allocated is
// skipped.
void free_page(falcon_page* page) {
  if (page->address) heap_free_sized(page->address, page_bytes);
  *page = {};
}

// Releases everything the rings hold, from a complete or a half-finished open. Receive buffers
// belong to the driver and are freed; transmit chunks are only borrowed, so each one in flight is
// handed back through ndev_finish_send.
void free_rings(falcon_nic* nic) {
  for (iochunk*& b : nic->rx_buffers) {
    iochunk_free(b);
    b = nullptr;
  }
  for (iochunk*& b : nic->tx_buffers) {
    if (b) ndev_finish_send(nic->dev, borrowed_chunk(b), 0);
    b = nullptr;
  }
  free_page(&nic->rx_page);
  free_page(&nic->tx_page);
  free_page(&nic->event_page);
  // A null `events` is also the sign by which falcon_poll sees that the device is closed.
  nic->rx_ring = nic->tx_ring = nic->events = nullptr;
  nic->rx_added = nic->rx_removed = nic->tx_added = nic->tx_removed = 0;
  nic->event_index = 0;
  nic->table_entries = 0;
}

// Tops the receive ring up to rx_fill_target. An allocation failure only ends the round early; the
// error is returned when the ring holds no buffer at all, since a partly filled ring can still
// receive.
[[nodiscard]] int fill_rx(falcon_nic* nic) {
  u32 want = rx_fill_target - (nic->rx_added - nic->rx_removed);
  u32 added = 0;
  for (; added < want; added++) {
    iochunk* buffer = iochunk_alloc(rx_buffer_size);
    if (!buffer) break;
    // Buffers and descriptors wrap at different sizes: the buffer array at falcon_rx_slots, the
    // descriptor ring at falcon_ring_entries. The same counter drives both.
    nic->rx_buffers[nic->rx_added % falcon_rx_slots] = buffer;
    u8* d = nic->rx_ring + 8 * (nic->rx_added % falcon_ring_entries);
    u64 a = bus_address(buffer->data);
    store_le32(d, static_cast<u32>(a));
    // The upper address bits share this dword with the length at bit 16, so 1600 appears as
    // 0x06400000 and the address has to stay below 2^48.
    store_le32(d + 4, static_cast<u32>(a >> 32) | rx_buffer_size << 16);
    nic->rx_added++;
  }
  if (added) {
    // The descriptors must be visible in memory before the pointer tells the controller to fetch
    // them. One pointer write covers the whole batch.
    wmb();
    nic->regs.write32(reg::rx_write_pointer, nic->rx_added % falcon_ring_entries);
  }
  return nic->rx_added == nic->rx_removed ? err_nomem : 0;
}

// For failures after the board's init has succeeded, since it runs fini; free_rings copes with
// pages not yet allocated.
void undo_open(falcon_nic* nic) {
  free_rings(nic);
  nic->board->fini(nic);
  (void)controller_reset(nic);  // unwinding: the first failure is what is reported
}

// Brings the adapter from reset to a running link: board power, SRAM, receive and transmit
// settings, the three pages, queue entries, receive buffers, then the MAC. Every failure leaves
// through an unwinding path, so nothing stays allocated.
int falcon_open(network_device* dev) {
  falcon_nic* nic = nic_of(dev);
  const revision_regs& rr = regs_of(nic);
  if (int rc = controller_reset(nic); rc != 0) return rc;
  // undo_open would run the board's fini, which is reserved for a board whose init succeeded; here
  // the reset alone is enough.
  if (int rc = nic->board->init(nic); rc != 0) {
    (void)controller_reset(nic);  // unwinding
    return rc;
  }
  falcon_oword straps = falcon_read(nic, reg::straps);
  straps.d[0] |= 0x10000;
  falcon_write(nic, reg::straps, straps);
  // Leaves both I2C drive bits, 24 and 27, at 0, so the two bus lines are released.
  falcon_write(nic, reg::gpio, falcon_oword{{0x02020000, 0, 0, 0}});
  falcon_write_dword(nic, reg::sram_init, 8);
  bool ready = false;
  // Up to 20 looks 20 ms apart, 400 ms in all, for bit 3 written above to clear.
  for (u32 i = 0; i < 20 && !ready; i++) {
    efi_delay_us(20000);
    ready = !(falcon_read_dword(nic, reg::sram_init) & 8);
  }
  if (!ready) {
    undo_open(nic);
    return err_timeout;
  }
  falcon_oword global = falcon_read(nic, reg::global);
  global.d[2] &= ~0x300u;
  falcon_write(nic, reg::global, global);
  falcon_write_dword(nic, reg::sram_config, 0x130000);
  falcon_write_dword(nic, reg::tx_config, 1);
  falcon_write_dword(nic, reg::sram, 0x100000);
  falcon_write_dword(nic, reg::rx_self, 2);
  falcon_write(nic, reg::rx_filter, falcon_oword{{0x80808, 8, 0, 0}});
  efi_delay_us(1000);
  falcon_oword flush = falcon_read(nic, reg::rx_flush);
  flush.d[0] |= 0x20300;
  falcon_write(nic, reg::rx_flush, flush);
  falcon_oword reserved = falcon_read(nic, reg::tx_reserved);
  reserved.d[0] |= 0x20000;
  falcon_write(nic, reg::tx_reserved, reserved);
  falcon_oword rx = falcon_read(nic, reg::rx_config);
  if (nic->revision == 2) {
    // Keeps the top four bits as found and replaces the rest; the other revisions below keep the
    // top twelve.
    rx.d[0] = (rx.d[0] & 0xf0000000) | 0x0c000000 | 0x1b000 | 0x1a9;
    rx.d[1] |= 0x8000;
  } else {
    rx.d[0] = (rx.d[0] & 0xfff00000) | 0x000c0000 | (nic->ten_g ? 0 : 0x91);
  }
  falcon_write(nic, reg::rx_config, rx);
  nic->regs.write32(reg::event_control, 0);

  // The first failure stops the chain, and undo_open frees whichever pages were already obtained.
  if (!alloc_page(nic, &nic->event_page) || !alloc_page(nic, &nic->tx_page) || !alloc_page(nic, &nic->rx_page)) {
    undo_open(nic);
    return err_nomem;
  }
  nic->events = nic->event_page.address;
  nic->tx_ring = nic->tx_page.address;
  nic->rx_ring = nic->rx_page.address;
  // Must happen before the event queue entry is written: leftover heap contents would look like
  // events to falcon_poll.
  memset(nic->events, 0xff, page_bytes);
  nic->rx_added = nic->rx_removed = nic->tx_added = nic->tx_removed = 0;
  nic->event_index = 0;
  // From here the controller knows the rings, each by its buffer-table entry number; the transmit
  // and receive entries carry it shifted by 4 in the second dword.
  falcon_write(nic, rr.event_queue, falcon_oword{{nic->event_page.entry | 0x800000, 0, 0, 0}});
  falcon_write(nic, rr.tx_queue, falcon_oword{{0, nic->tx_page.entry << 4, 0x09000000, 0}});
  falcon_write(nic, rr.rx_queue, falcon_oword{{nic->revision == 2 ? 1u : 3u, nic->rx_page.entry << 4, 0, 0}});
  // This record inside the nic is written by the controller, so its address is given as a low and
  // a high half.
  u64 status = bus_address(nic->irq_status);
  falcon_write(nic, reg::irq_status_address,
               falcon_oword{{static_cast<u32>(status), static_cast<u32>(status >> 32), 0, 0}});
  nic->regs.write32(rr.event_read, nic->event_index);
  // Comes after the receive queue entry, because fill_rx moves the write pointer of that queue.
  if (int rc = fill_rx(nic); rc != 0) {
    undo_open(nic);
    return rc;
  }
  for (u32 pass = 0; pass < 5; pass++) {
    if (int rc = nic->mac_setup(nic); rc != 0) {
      undo_open(nic);
      return rc;
    }
    efi_delay_us(2000000);
    if (nic->link_up) {
      ndev_set_link_status(dev, 0);
      return 0;
    }
  }
  undo_open(nic);
  return err_timeout;
}

// Stops interrupts, then the queues, and only then frees their memory.
void falcon_close(network_device* dev) {
  falcon_nic* nic = nic_of(dev);
  const revision_regs& rr = regs_of(nic);
  falcon_write_dword(nic, reg::irq_enable, 0);
  falcon_write_dword(nic, rr.tx_queue, 0x1000);
  falcon_write_dword(nic, rr.rx_queue, 0x01000000);
  // Gives the queues 100 ms to wind down before their entries are zeroed. The pages are freed
  // after that, when no entry refers to them any more.
  efi_delay_us(100000);
  falcon_write(nic, rr.tx_queue, falcon_oword{});
  falcon_write(nic, rr.rx_queue, falcon_oword{});
  falcon_write(nic, rr.event_queue, falcon_oword{});
  free_rings(nic);
  nic->board->fini(nic);
  (void)controller_reset(nic);  // the queues are down whatever it says
}

// Queues one chunk as a single descriptor. The chunk stays borrowed until its completion event or
// free_rings passes it to ndev_finish_send; with a full ring nothing is recorded and the error
// goes back to the caller.
int falcon_transmit(network_device* dev, borrowed_chunk chunk) {
  falcon_nic* nic = nic_of(dev);
  // Unsigned subtraction keeps the count in flight right even after the counters wrap.
  if (tx_limit - (nic->tx_added - nic->tx_removed) == 0) return err_ring_full;
  u32 slot = nic->tx_added % falcon_ring_entries;
  nic->tx_buffers[slot] = chunk.get();
  u8* d = nic->tx_ring + 8 * slot;
  u64 a = bus_address(chunk->data);
  store_le32(d, static_cast<u32>(a));
  store_le32(d + 4, static_cast<u32>(a >> 32) | static_cast<u32>(iochunk_len(chunk.get())) << 16);
  nic->tx_added++;
  // The descriptor has to reach memory before the pointer moves. The pointer names the entry after
  // the last valid one: once slot 0 is filled, 1 is written.
  wmb();
  nic->regs.write32(reg::tx_write_pointer, nic->tx_added % falcon_ring_entries);
  return 0;
}

// Handles one event, whose kind is in the top four bits of the second dword; other kinds are
// ignored. Receive completions are taken in ring order, while a transmit event names the last
// descriptor done.
void handle_event(falcon_nic* nic, u32 d0, u32 d1) {
  u32 code = d1 >> 28;
  if (code == event_rx) {
    // Only a buffer the ring holds can complete.
    if (nic->rx_added == nic->rx_removed) return;
    // The buffer leaves its slot before the frame is judged, so free_rings cannot free it a second
    // time.
    u32 slot = nic->rx_removed % falcon_rx_slots;
    iochunk_handle frame(nic->rx_buffers[slot]);
    nic->rx_buffers[slot] = nullptr;
    nic->rx_removed++;
    // The field can hold up to 16383, so it is checked against the buffer size before iochunk_put
    // extends the chunk by it. Bit 24 of the second dword must be set as well for the frame to be
    // passed on.
    u32 length = (d0 >> 16) & 0x3fff;
    if ((d1 & (1u << 24)) && length <= rx_buffer_size) {
      iochunk_put(frame.get(), length);
      ndev_queue_received(nic->dev, static_cast<iochunk_handle&&>(frame));
    }
  } else if (code == event_tx) {
    u32 last = d0 & 0x1ff;
    // The index must name a descriptor in flight: any other would
    // complete buffers the controller may still be reading.
    u32 ahead = (last + falcon_ring_entries - nic->tx_removed % falcon_ring_entries) % falcon_ring_entries;
    // `ahead` is the distance from the oldest descriptor in flight. With 512 entries, the oldest
    // at 510 and three in flight, index 0 gives 2 and is accepted, while index 1 gives 3 and is
    // dropped.
    if (ahead >= nic->tx_added - nic->tx_removed) return;
    // One event may cover several descriptors: everything from the oldest up to and including
    // `last` is completed.
    while (nic->tx_removed != nic->tx_added) {
      u32 slot = nic->tx_removed % falcon_ring_entries;
      iochunk* buffer = nic->tx_buffers[slot];
      nic->tx_buffers[slot] = nullptr;
      // The slot and the counter are updated before the chunk is handed back, so the ring is
      // already consistent if that call leads to another transmit.
      nic->tx_removed++;
      if (buffer) ndev_finish_send(nic->dev, borrowed_chunk(buffer), 0);
      if (slot == last) break;
    }
  }
}

// Works through new events, refills the receive ring, acknowledges the interrupt and reports how
// far it has read.
void falcon_poll(network_device* dev) {
  falcon_nic* nic = nic_of(dev);
  if (!nic->events) return;
  const revision_regs& rr = regs_of(nic);
  // At most one ring's worth of events per call, so steady traffic cannot keep the loop going
  // forever.
  for (u32 n = 0; n < falcon_ring_entries; n++) {
    u8* e = nic->events + 8 * nic->event_index;
    u32 d0 = load_le32(e), d1 = load_le32(e + 4);
    // Either half still all ones means the controller has not finished writing this event; it is
    // left for a later poll.
    if (d0 == empty || d1 == empty) break;
    handle_event(nic, d0, d1);
    // Without this the old event would be taken for a new one when the index comes round again.
    store_le32(e, empty);
    store_le32(e + 4, empty);
    nic->event_index = (nic->event_index + 1) % falcon_ring_entries;
  }
  (void)fill_rx(nic);
  if (nic->revision == 2) {
    (void)nic->regs.read32(reg::irq_ack_rev2);
  } else {
    nic->regs.write32(reg::irq_ack, 0);
    mb();
    (void)nic->regs.read32(reg::irq_ack_read);
  }
  // Written last, when the slots up to this index are marked empty again and may be reused.
  nic->regs.write32(rr.event_read, nic->event_index);
}

// Mode 0 disables interrupts and mode 1 enables them, also rewriting the event read pointer; any
// other mode writes 9, which is the enable bit together with bit 3.
void falcon_irq(network_device* dev, int mode) {
  falcon_nic* nic = nic_of(dev);
  if (mode == 0) {
    falcon_write_dword(nic, reg::irq_enable, 0);
  } else if (mode == 1) {
    falcon_write_dword(nic, reg::irq_enable, 1);
    nic->regs.write32(regs_of(nic).event_read, nic->event_index);
  } else {
    falcon_write_dword(nic, reg::irq_enable, 9);
  }
}

constexpr ndev_ops falcon_ops = {
    .open = falcon_open,
    .close = falcon_close,
    .transmit = falcon_transmit,
    .poll = falcon_poll,
    .irq = falcon_irq,
};

// Works out from the straps which storage is fitted (`a` for the EEPROM, `b` for the flash) and
// builds the SPI targets. With both present the configuration comes from the flash. With neither,
// nic->config stays null and falcon_probe gives up.
void setup_storage(falcon_nic* nic) {
  falcon_oword straps = falcon_read(nic, reg::straps);
  falcon_oword gpio = falcon_read(nic, reg::gpio);
  bool a = false, b = false;
  if (nic->revision >= 2 || nic->id_zero) {
    a = straps.d[0] & strap_a_new;
    b = straps.d[0] & strap_b_new;
  } else {
    a = gpio.d[0] & strap_a_old;
    b = gpio.d[0] & strap_b_old;
  }
  nic->spi = spi_port{.mode = 0, .transfer = falcon_spi_transfer};
  nic->config = nullptr;
  if (a) {
    // The small part is considered only alongside a flash, so the configuration, whose MAC address
    // at 0x310 lies past 512 bytes, is never looked for in it. Its 8 address bits reach 256 bytes;
    // the quirk carries the ninth bit in the command.
    bool small = b && (falcon_read_dword(nic, reg::eeprom_size) & small_eeprom);
    nic->eeprom = spi_target{
        .nvs = {.word_shift = 0, .size = small ? 512u : 8192u, .block_size = small ? 8u : 16u,
                .read = spi_eeprom_fetch, .write = spi_eeprom_store},
        .port = &nic->spi, .slave = select_eeprom, .command_len = 8, .address_len = small ? 8u : 16u,
        .quirks = small ? spi_quirk_address_bit8_in_command : u8{0}};
    nic->eeprom_present = true;
    nic->config = &nic->eeprom;
  }
  if (b) {
    nic->flash = spi_target{
        .nvs = {.word_shift = 0, .size = 0x20000, .block_size = 16, .read = spi_eeprom_fetch,
                .write = spi_eeprom_store},
        .port = &nic->spi, .slave = select_flash, .command_len = 8, .address_len = 24, .quirks = 0};
    nic->config = &nic->flash;
  }
}

// Loads the MAC address and the board record and picks the PHY, board and MAC routines from them.
// Needs nic->config and nic->ten_g to be set already.
[[nodiscard]] int read_configuration(falcon_nic* nic) {
  nvstore* nvs = &nic->config->nvs;
  if (int rc = nvstore_read(nvs, mac_at, nic->mac, 6); rc != 0) return rc;
  u8 board[board_bytes];
  if (int rc = nvstore_read(nvs, board_at, board, sizeof(board)); rc != 0) return rc;
  nic->phy_address = board[8];
  nic->phy_type = board[9];
  nic->board_type = board[15];
  // The record starts with the magic, low byte first, followed by a 16-bit number that must be at
  // least 2.
  if (load_le16(board) != board_magic || load_le16(board + 2) < 2) return err_inval;
  if (nic->board_type < 1 || nic->board_type > 3) return err_inval;
  nic->phy = falcon_phy_of(nic->phy_type);
  if (!nic->phy) return err_inval;
  nic->board = nic->board_type == 1 ? &board1 : &board_plain;
  nic->mac_setup = nic->ten_g ? falcon_mac10g_setup : falcon_mac1g_setup;
  return 0;
}

// Memory BAR 2, with its high half when it is a 64-bit one.
u64 bar2_of(pci_function* func) {
  u32 low = 0, high = 0;
  (void)pci_read_config_dword(func, pci_reg_bar0 + 8, &low);
  // Bit 0 marks an I/O BAR, which is of no use here; the 0 returned makes falcon_probe fail with
  // an I/O error.
  if (low & 1) return 0;
  if (((low >> 1) & 3) == 2) (void)pci_read_config_dword(func, pci_reg_bar0 + 12, &high);
  // The low four bits are flags, not address: 0xe000000c with a high half of 1 gives 0x1e0000000.
  return (u64{high} << 32 | low) & ~u64{0xf};
}

}  // namespace

// Writes a 16-byte register as four dwords. The barrier puts the last dword after the other three,
// and the final one keeps later accesses behind the whole write.
void falcon_write(const falcon_nic* nic, u32 r, const falcon_oword& value) {
  nic->regs.write32(r, value.d[0]);
  nic->regs.write32(r + 4, value.d[1]);
  nic->regs.write32(r + 8, value.d[2]);
  mb();
  nic->regs.write32(r + 12, value.d[3]);
  mb();
}

// The lowest dword is read first, with a barrier before the other three.
falcon_oword falcon_read(const falcon_nic* nic, u32 r) {
  falcon_oword v{};
  v.d[0] = nic->regs.read32(r);
  mb();
  v.d[1] = nic->regs.read32(r + 4);
  v.d[2] = nic->regs.read32(r + 8);
  v.d[3] = nic->regs.read32(r + 12);
  return v;
}

// Identifies the controller, reads its storage and registers the device. Up to the attach, `rc` is
// carried through guarded steps so that all failures share one cleanup.
int falcon_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &falcon_ops, sizeof(falcon_nic));
  if (!dev) return err_nomem;
  falcon_nic* nic = nic_of(dev);
  *nic = falcon_nic{};
  nic->dev = dev;
  u64 base = bar2_of(func);
  pci_enable_function(func);
  u8 revision = 0xff;
  if (pci_read_config_byte(func, 8, &revision) != 0) revision = 0xff;
  nic->revision = revision;
  int rc = base ? 0 : err_io;
  if (rc == 0) {
    nic->regs = mmio_map(base);
    nic->mapped = true;
    falcon_oword identity = falcon_read(nic, reg::identity);
    nic->id_zero = identity.d[0] == 0;
    falcon_oword straps = falcon_read(nic, reg::straps);
    // Which field tells 10G from 1G depends on the controller. Where the identity is used, bits 16
    // to 23 decide: 0x14 there means 10G.
    if (nic->revision == 2 || nic->id_zero) nic->ten_g = (straps.d[0] & ten_g_strap) != 0;
    else nic->ten_g = ((identity.d[0] >> 16) & 0xff) == ten_g_identity;
    rc = i2cbb_setup(&nic->i2c, &gpio_ops);
  }
  if (rc == 0) {
    // Relies on the revision and id_zero found above to know where the straps are.
    setup_storage(nic);
    if (!nic->config) rc = err_io;
  }
  if (rc == 0 && nic->eeprom_present)
    nvopt_init(&nic->nvo, &nic->eeprom.nvs, options_at, options_bytes, nullptr, &dev->refcnt);
  if (rc == 0) rc = read_configuration(nic);
  if (rc == 0) {
    memcpy(dev->hw_address, nic->mac, 6);
    rc = ndev_attach(dev);
  }
  if (rc != 0) {
    nic->mapped = false;
    pci_netdev_release(func, dev);
    return rc;
  }
  ndev_set_link_status(dev, 0);
  if (nic->eeprom_present) {
    // Registered after the attach, because the options hang below the device's own settings block;
    // on failure the attach is undone too.
    if (rc = nvopt_register(&nic->nvo, &dev->settings.block); rc != 0) {
      ndev_detach(dev);
      nic->mapped = false;
      pci_netdev_release(func, dev);
      return rc;
    }
    nic->nvo_registered = true;
  }
  return 0;
}

// Resets the controller, then undoes the probe in reverse: options first, as they hang below the
// device's settings, then the device.
void falcon_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  falcon_nic* nic = nic_of(dev);
  if (nic->mapped) {
    (void)controller_reset(nic);  // the device goes whatever the controller says
    nic->mapped = false;
  }
  if (nic->nvo_registered) nvopt_unregister(&nic->nvo);
  nic->nvo_registered = false;
  ndev_detach(dev);
  pci_netdev_release(func, dev);
}

// The size is fixed by falcon_id_count in the header, so a new entry needs that constant raised
// too.
const pci_id_entry falcon_ids[falcon_id_count] = {
    {"falcon", 0x1924, 0x0703, 0},
    {"falconb0", 0x1924, 0x0710, 0},
};

}  // namespace vesk
