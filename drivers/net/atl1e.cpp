// atl1e gigabit adapters.
#include "drivers/net/atl1e.h"

#include "drivers/net/pci_netdev.h"

namespace vesk {
namespace {

namespace reg {
// Read to push earlier register writes out to the adapter; flush() throws the value away.
constexpr u32 flush = 0x0000;
constexpr u32 pcie_cap_list = 0x0058;
constexpr u32 device_control = 0x0060;
constexpr u32 spi_flash_control = 0x0200;
constexpr u32 eeprom_control = 0x0218;
constexpr u32 ltssm_test = 0x1008;
constexpr u32 master_control = 0x1400;
constexpr u32 irq_timer_init = 0x1408;
constexpr u32 irq_timer_clear = 0x140a;
constexpr u32 phy_control = 0x140c;
constexpr u32 irq_clear_timer = 0x140e;
constexpr u32 idle_status = 0x1410;
constexpr u32 mdio_control = 0x1414;
constexpr u32 phy_status = 0x1418;
constexpr u32 mac_control = 0x1480;
constexpr u32 station_low = 0x1488;
constexpr u32 station_high = 0x148c;
constexpr u32 hash_low = 0x1490;
constexpr u32 hash_high = 0x1494;
constexpr u32 max_frame = 0x149c;
constexpr u32 wol_control = 0x14a0;
constexpr u32 rx_fifo_length = 0x1524;
// Written last of the ring registers, after the addresses and sizes it refers to.
constexpr u32 load_pointers = 0x1534;
constexpr u32 ring_high = 0x1540;
constexpr u32 page0_address = 0x1544;
constexpr u32 page1_address = 0x1548;
constexpr u32 tx_ring = 0x154c;
constexpr u32 page_size = 0x1558;
constexpr u32 tx_ring_count = 0x155c;
constexpr u32 dma_zero_a = 0x1560;
constexpr u32 dma_zero_b = 0x157c;
constexpr u32 tx_jumbo = 0x1580;
constexpr u32 tx_fifo_block = 0x1582;
constexpr u32 tx_fifo_threshold = 0x1584;
constexpr u32 rx_control = 0x15a0;
constexpr u32 rx_fifo_threshold = 0x15a4;
constexpr u32 rx_pause_thresholds = 0x15a8;
constexpr u32 dma_control = 0x15c0;
constexpr u32 smb_timer = 0x15c4;
constexpr u32 cmb_tx_packets = 0x15c8;
constexpr u32 cmb_tx_timer = 0x15ca;
constexpr u32 cmb_rx_packets = 0x15cc;
constexpr u32 cmb_rx_timer = 0x15ce;
constexpr u32 tx_producer = 0x15f0;
constexpr u32 page0_valid = 0x15f4;
constexpr u32 page1_valid = 0x15f5;
constexpr u32 irq_status = 0x1600;
constexpr u32 irq_mask = 0x1604;
constexpr u32 tx_consumer = 0x1804;
// Takes the bus address of a word in host memory where the adapter leaves its write offset for
// page 0; receive() reads that word, not this register.
constexpr u32 page0_word = 0x1820;
constexpr u32 page1_word = 0x1824;
constexpr u32 tx_completion_word = 0x1840;
}  // namespace reg

// The events a poll responds to: the link, PHY, DMA time-out, transmit and receive groups below,
// plus bits 0 and 14, which are acknowledged but start no action of their own.
constexpr u32 irq_enabled = 0x10035d1d;
// Set by the write that acknowledges events and cleared by the zero written at the end of a poll.
constexpr u32 irq_disable_further = 1u << 31;
constexpr u32 irq_link = 1u << 2;
constexpr u32 irq_phy = 1u << 12;
constexpr u32 irq_phy_link_down = 1u << 28;
constexpr u32 irq_dma_timeouts = (1u << 10) | (1u << 11);
constexpr u32 irq_tx = (1u << 8) | (1u << 17);
constexpr u32 irq_rx = (1u << 3) | (1u << 4) | (1u << 16);
constexpr u32 master_reset = 0x201;
constexpr u32 master_config = 0x224;
constexpr u32 master_enable = 1u << 3;
// Bits 23 and 27, tested together: a cycle has ended once both read zero. Bit 23 is also part of
// both commands below, so writing a command starts the cycle.
constexpr u32 mdio_start_busy = 0x8800000;
// Differs from the write command by bit 21.
constexpr u32 mdio_read = 0xe00000;
constexpr u32 mdio_write = 0xc00000;
constexpr u32 mac_rx_enable = 1u << 1;
constexpr u32 eeprom_load = 1u << 11;
constexpr u32 flash_bit = 1u << 13;

constexpr u32 tx_count = 32;
constexpr u32 tx_desc_bytes = 16;
constexpr u32 rx_page_size = 0x2000;
constexpr u32 packet_header = 16;
constexpr u32 rx_error_summary = 1u << 9;
// These bits cause a drop when the error summary is set as well.
constexpr u32 rx_error_kinds = (1u << 16) | (1u << 17) | (1u << 18) | (1u << 21);
constexpr u32 fcs_length = 4;
constexpr u32 max_rx_length = 1522 + fcs_length;
// Bounds one poll, so an adapter that keeps raising events cannot hold the caller forever.
constexpr u32 poll_passes = 64;
// Equals none of 10, 100 and 1000, so the next resolved link counts as a change and the MAC is
// programmed again.
constexpr u32 speed_none = 0xffff;

// PHY errors.
constexpr int phy_timeout = 2;
// The PHY and reset codes stay inside the driver: callers test them for nonzero, then return
// err_io or carry on.
constexpr int reset_not_idle = 9;
constexpr int link_not_resolved = 8;
constexpr int speed_unknown = 7;

constexpr int err_nomem = error_code(errnum::enomem, errfile_atl1e);
constexpr int err_io = error_code(errnum::eio, errfile_atl1e);
constexpr int err_inval = error_code(errnum::einval, errfile_atl1e);
constexpr int err_busy = error_code(errnum::ebusy, errfile_atl1e);
// A packet header or write offset the adapter wrote that does not fit the page.
constexpr int err_rx_header = error_code(errnum::eio, errfile_atl1e, 1);

// Stands beside the transmit descriptor of the same index. A non-null chunk is still lent to the
// adapter and must be finished exactly once, so finishing it also clears the pointer.
struct atl1e_tx_record {
  iochunk* chunk;
  u16 length;
  u32 bus;
};
static_assert(sizeof(atl1e_tx_record) == 16);

// A receive page. The adapter appends packets to data and stores how far it got in write_word; the
// driver follows with read_offset, and has caught up when the two are equal.
struct atl1e_page {
  u32 bus;
  u8* data;
  u8* write_word;
  u32 write_word_bus;
  u32 read_offset;
};

// Zeroed at probe. Open sets the ring pointers and atl1e_free_rings() nulls them again, so null
// pointers mean there are no rings.
struct atl1e_nic {
  network_device* dev;
  pci_function* func;
  mmio_region regs;
  // Chosen at probe: 0 advertises gigabit, 1 writes a zero gigabit control, 2 skips PHY register 9
  // and the FIFO settings guarded by programs_gigabit().
  u32 kind;
  // The address in use, copied from the device's link address at each configuration; permanent
  // keeps the one read at probe.
  u8 station[6];
  u8 permanent[6];
  u16 advertise;
  u16 gigabit_control;
  u32 phy_configured;
  u16 link_speed;
  // 2 for full duplex, 1 for half.
  u16 duplex;
  // Both block sizes are exponents, for 128 << n bytes. They start at 3 (1024 bytes) and
  // configuration only lowers them.
  u32 dma_read_block;
  u32 dma_write_block;
  // One allocation for the transmit ring, both pages and the three words. The other pointers point
  // into it and are not freed by themselves.
  u8* block;
  u32 block_bus;
  u32 block_size;
  u8* tx_ring;
  u32 tx_ring_bus;
  u16 tx_ring_count;
  // The next slot to fill; the ring is empty when it equals next_to_clean.
  u16 next_to_use;
  u16 next_to_clean;
  atl1e_tx_record* tx_records;
  u8* tx_completion;
  u32 tx_completion_bus;
  u32 page_size;
  u32 page_stride;
  atl1e_page pages[2];
  u8 current_page;
  // Runs on across both pages, wraps at 65536 and restarts at 0 with each configuration.
  u16 expected_sequence;
};

atl1e_nic* nic_of(network_device* dev) { return static_cast<atl1e_nic*>(dev->priv); }
// Keeps 32 bits, and ring_high is programmed as zero, so memory handed to the adapter must lie
// below 4 GiB.
u32 bus_address(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
bool programs_gigabit(const atl1e_nic* nic) { return nic->kind != 2; }
void flush(const atl1e_nic* nic) { (void)nic->regs.read32(reg::flush); }
// The alignment must be a power of two: 0x1009 aligned to 8 gives 0x1010.
u8* align_up(u8* p, uptr alignment) {
  return reinterpret_cast<u8*>((reinterpret_cast<uptr>(p) + alignment - 1) & ~(alignment - 1));
}

// Polls ten times, 2 µs apart. On success value gets the whole register, whose low 16 bits are the
// data of a read; on a time-out it stays unset, so the result must be tested first.
[[nodiscard]] int mdio_wait(const atl1e_nic* nic, u32* value) {
  for (u32 i = 0; i < 10; i++) {
    efi_delay_us(2);
    u32 v = nic->regs.read32(reg::mdio_control);
    if (!(v & mdio_start_busy)) {
      *value = v;
      return 0;
    }
    mb();
  }
  return phy_timeout;
}

[[nodiscard]] int atl1e_phy_read(const atl1e_nic* nic, u32 r, u16* value) {
  nic->regs.write32(reg::mdio_control, (r << 16) | mdio_read);
  mb();
  u32 v;
  if (int rc = mdio_wait(nic, &v); rc != 0) return rc;
  *value = static_cast<u16>(v);
  return 0;
}

// Register number and data share the command word: 0x9200 for register 0 goes out as 0xc09200.
// Waiting for the end keeps the next PHY access from overlapping this one.
[[nodiscard]] int atl1e_phy_write(const atl1e_nic* nic, u32 r, u16 value) {
  nic->regs.write32(reg::mdio_control, (r << 16) | mdio_write | value);
  mb();
  u32 v;
  return mdio_wait(nic, &v);
}

// In the MII control register 0x9200 means reset, autonegotiation enable and restart, which puts
// the new advertisement to use. A time-out is returned only if the bus is still busy some 25 ms
// later.
[[nodiscard]] int atl1e_phy_commit(const atl1e_nic* nic) {
  int rc = atl1e_phy_write(nic, 0, 0x9200);
  if (rc == 0) return 0;
  // The reset can hold the bus for a while.
  for (u32 i = 0; i < 25; i++) {
    delay_ms(1);
    if (!(nic->regs.read32(reg::mdio_control) & mdio_start_busy)) return 0;
  }
  return rc;
}

// Runs to the end once; later configurations return at once. Any failed write leaves
// phy_configured zero, so the next configuration repeats the whole sequence.
[[nodiscard]] int atl1e_phy_setup(atl1e_nic* nic) {
  if (nic->phy_configured) return 0;
  const mmio_region& regs = nic->regs;
  // Two values that differ in bit 0, with 2 ms after each before the PHY is addressed over MDIO.
  regs.write16(reg::phy_control, 0x3c00);
  delay_ms(2);
  regs.write16(reg::phy_control, 0x3c01);
  delay_ms(2);
  // Pairs of an index for PHY register 0x1d and a value for 0x1e. The index goes first because it
  // selects where the value lands.
  constexpr u16 debug[][2] = {{0x0b, 0xbc00}, {0x00, 0x02ef}, {0x12, 0x4c04}, {0x04, 0x8bbb}, {0x05, 0x2c46}};
  for (const auto& d : debug) {
    if (int rc = atl1e_phy_write(nic, 0x1d, d[0]); rc != 0) return rc;
    if (int rc = atl1e_phy_write(nic, 0x1e, d[1]); rc != 0) return rc;
  }
  delay_ms(1);
  if (int rc = atl1e_phy_write(nic, 0x12, 0x0c00); rc != 0) return rc;
  // Defaults are filled in once, as advertise is nonzero afterwards. 0xde0 offers 10 and 100
  // Mbit/s in both duplex modes and the two pause bits; 0x200 offers 1000 Mbit/s full duplex.
  if (nic->advertise == 0) {
    nic->advertise = 0xde0;
    nic->gigabit_control = nic->kind == 0 ? 0x200 : 0;
  }
  if (int rc = atl1e_phy_write(nic, 4, nic->advertise); rc != 0) return rc;
  if (programs_gigabit(nic))
    if (int rc = atl1e_phy_write(nic, 9, nic->gigabit_control); rc != 0) return rc;
  if (int rc = atl1e_phy_commit(nic); rc != 0) return rc;
  nic->phy_configured = 1;
  return 0;
}

// Repeats the advertisement and restart without looking at phy_configured, so probe can use it
// after the adapter reset.
[[nodiscard]] int atl1e_restart_autoneg(const atl1e_nic* nic) {
  if (int rc = atl1e_phy_write(nic, 4, nic->advertise); rc != 0) return rc;
  if (programs_gigabit(nic))
    if (int rc = atl1e_phy_write(nic, 9, nic->gigabit_control); rc != 0) return rc;
  return atl1e_phy_write(nic, 0, 0x9200);
}

// Decodes PHY register 0x11: bit 11 says the result is resolved, bits 14 and 15 index the speed,
// bit 13 is full duplex. 0xa800 gives index 2, so 1000 Mbit/s, and duplex 2. Index 3 has no speed
// and is refused.
[[nodiscard]] int atl1e_speed_duplex(const atl1e_nic* nic, u16* speed, u16* duplex) {
  u16 status;
  if (int rc = atl1e_phy_read(nic, 0x11, &status); rc != 0) return rc;
  if (!(status & 0x800)) return link_not_resolved;
  constexpr u16 speeds[4] = {10, 100, 1000, 0};
  *speed = speeds[status >> 14];
  if (!*speed) return speed_unknown;
  *duplex = (status & 0x2000) ? 2 : 1;
  return 0;
}

// Makes sure I/O, memory and bus mastering are enabled, resets, then waits about 10 ms for the
// idle status to read zero. Nonzero means some part of the adapter was still busy.
[[nodiscard]] int atl1e_reset_hw(const atl1e_nic* nic) {
  u16 command;
  if (pci_read_config_word(nic->func, pci_reg_command, &command) == 0 && (command & 7) != 7)
    (void)pci_write_config_word(nic->func, pci_reg_command, command | 7);  // a refused write shows in the idle poll
  nic->regs.write32(reg::master_control, master_reset);
  mb();
  delay_ms(1);
  for (u32 i = 0; i < 10; i++) {
    if (nic->regs.read32(reg::idle_status) == 0) return 0;
    delay_ms(1);
  }
  return reset_not_idle;
}

// Clears the flash bit if it is set, then takes a high byte of 0x6c in the capability register as
// the sign of an EEPROM.
bool atl1e_eeprom_present(const atl1e_nic* nic) {
  u32 flash = nic->regs.read32(reg::spi_flash_control);
  if (flash & flash_bit) nic->regs.write32(reg::spi_flash_control, flash & ~flash_bit);
  return (nic->regs.read16(reg::pcie_cap_list) & 0xff00) == 0x6c00;
}

// With an EEPROM present, asks the adapter to reload from it and waits about a second for the load
// bit to clear. Without one, the station registers are used as they stand.
[[nodiscard]] bool atl1e_read_mac(atl1e_nic* nic) {
  const mmio_region& regs = nic->regs;
  if (atl1e_eeprom_present(nic)) {
    regs.write32(reg::eeprom_control, regs.read32(reg::eeprom_control) | eeprom_load);
    u32 tries = 0;
    while (regs.read32(reg::eeprom_control) & eeprom_load) {
      if (++tries >= 100) return false;
      delay_ms(10);
    }
  }
  // The high register holds the first two bytes, the low one the other four: 00:11:22:33:44:55
  // reads as 0x0011 and 0x22334455. atl1e_set_mac() packs them the same way.
  u32 low = regs.read32(reg::station_low), high = regs.read32(reg::station_high);
  const u8 mac[6] = {u8(high >> 8), u8(high), u8(low >> 24), u8(low >> 16), u8(low >> 8), u8(low)};
  memcpy(nic->permanent, mac, 6);
  memcpy(nic->station, mac, 6);
  return true;
}

void atl1e_set_mac(const atl1e_nic* nic) {
  const u8* a = nic->station;
  nic->regs.write32(reg::station_low, u32{a[2]} << 24 | u32{a[3]} << 16 | u32{a[4]} << 8 | a[5]);
  nic->regs.write32(reg::station_high, u32{a[0]} << 8 | a[1]);
}

[[nodiscard]] int atl1e_init_hw(atl1e_nic* nic) {
  const mmio_region& regs = nic->regs;
  regs.write32(reg::ltssm_test, regs.read32(reg::ltssm_test) | 0x8000);
  regs.write32(reg::hash_low, 0);
  regs.write32(reg::hash_high, 0);
  return atl1e_phy_setup(nic);
}

// atl1e_free_rings() can get here after an open that failed before lay_out(), with a block but no
// page pointers; hence the null checks.
void zero_pages(atl1e_nic* nic) {
  for (atl1e_page& p : nic->pages) {
    p.read_offset = 0;
    if (p.data) memset(p.data, 0, nic->page_stride);
    if (p.write_word) store_le32(p.write_word, 0);
  }
}

// Programs the adapter from the state in nic, both for open and after atl1e_down(). The rings must
// be laid out already. It leaves interrupts masked, and leaves mac_control to link_event(), which
// knows the speed.
[[nodiscard]] int atl1e_configure(atl1e_nic* nic) {
  const mmio_region& regs = nic->regs;
  if (atl1e_init_hw(nic) != 0) return err_io;
  // The driver's positions must start from zero together with the freshly reset adapter, or old
  // indexes would be applied to empty rings.
  nic->next_to_use = nic->next_to_clean = 0;
  nic->current_page = 0;
  nic->expected_sequence = 0;
  for (atl1e_page& p : nic->pages) {
    p.read_offset = 0;
    store_le32(p.write_word, 0);
  }
  memcpy(nic->station, nic->dev->link_address, 6);
  regs.write32(reg::irq_status, 0xffffffff);
  atl1e_set_mac(nic);

  regs.write32(reg::hash_low, 0);
  regs.write32(reg::hash_high, 0);
  regs.write32(reg::wol_control, 0);
  regs.write32(reg::ring_high, 0);
  regs.write32(reg::tx_ring, nic->tx_ring_bus);
  regs.write32(reg::tx_ring_count, nic->tx_ring_count);
  regs.write32(reg::tx_completion_word, nic->tx_completion_bus);
  regs.write32(reg::page0_address, nic->pages[0].bus);
  regs.write32(reg::page0_word, nic->pages[0].write_word_bus);
  regs.write8(reg::page0_valid, 1);
  regs.write32(reg::page1_address, nic->pages[1].bus);
  regs.write32(reg::page1_word, nic->pages[1].write_word_bus);
  regs.write8(reg::page1_valid, 1);
  regs.write32(reg::page_size, nic->page_size);
  regs.write32(reg::load_pointers, 1);

  regs.write16(reg::irq_timer_init, 0x64);
  regs.write16(reg::irq_timer_clear, 0x64);
  regs.write32(reg::master_control, master_config);
  regs.write16(reg::cmb_tx_timer, 1);
  regs.write16(reg::cmb_tx_packets, 0x10);
  regs.write16(reg::cmb_rx_timer, 4);
  regs.write16(reg::cmb_rx_packets, 0x85);
  regs.write16(reg::irq_clear_timer, 0xc350);
  regs.write32(reg::max_frame, 0x5f2);
  if (programs_gigabit(nic)) regs.write32(reg::tx_fifo_threshold, 0xbf);

  // In the PCI Express device control register bits 5 to 7 limit the payload and bits 12 to 14 the
  // read request, in the same 128 << n form as the block sizes.
  u32 control = regs.read32(reg::device_control);
  u32 payload = (control >> 5) & 7, read_request = (control >> 12) & 7;
  if (payload < nic->dma_write_block) nic->dma_write_block = payload;
  if (read_request < nic->dma_read_block) nic->dma_read_block = read_request;
  if (programs_gigabit(nic)) regs.write16(reg::tx_fifo_block, static_cast<u16>(128u << nic->dma_read_block));

  regs.write16(reg::tx_jumbo, 0x65);
  if (programs_gigabit(nic)) {
    regs.write16(reg::rx_fifo_threshold, 0x8bf);
    u32 fifo = regs.read32(reg::rx_fifo_length);
    // One fifth of the FIFO goes in the high half and four fifths in the low: a length of 0x500
    // gives 0x100 and 0x400, written as 0x01000400.
    regs.write32(reg::rx_pause_thresholds, ((fifo / 5) & 0xfff) << 16 | ((4 * fifo / 5) & 0xfff));
  }
  regs.write32(reg::dma_zero_a, 0);
  regs.write32(reg::dma_zero_b, 0);
  regs.write32(reg::rx_control, 0xc0000000);
  // The read exponent sits in bits 4 to 6, the write exponent in bits 7 to 9. With both at 3 the
  // word is 0x247db4.
  regs.write32(reg::dma_control,
               0x247c04 | (nic->dma_read_block & 7) << 4 | (nic->dma_write_block & 7) << 7);
  regs.write32(reg::smb_timer, 0x30d40);
  // Must be read before the next write acknowledges the events, or the failure would go unseen.
  if (regs.read32(reg::irq_status) & irq_phy_link_down) return err_io;
  // Leaves out bit 31, which is irq_disable_further.
  regs.write32(reg::irq_status, 0x7fffffff);
  regs.write32(reg::irq_mask, 0);
  flush(nic);
  // Reads the register back so that the bits of master_config stay set.
  regs.write32(reg::master_control, regs.read32(reg::master_control) | master_enable);
  return 0;
}

// Finishes the frames still lent out, sent or not, with status 0. atl1e_down() resets the adapter
// first, since it could still be reading these buffers.
void atl1e_clean_tx(atl1e_nic* nic) {
  if (!nic->tx_records) return;
  for (u32 i = 0; i < nic->tx_ring_count; i++) {
    atl1e_tx_record& r = nic->tx_records[i];
    if (r.chunk) ndev_finish_send(nic->dev, borrowed_chunk(r.chunk), 0);
    r = atl1e_tx_record{};
  }
  if (nic->tx_ring) memset(nic->tx_ring, 0, nic->tx_ring_count * tx_desc_bytes);
}

void atl1e_clean_rx(atl1e_nic* nic) {
  if (nic->block) zero_pages(nic);
}

// Works at any stage of a failed open and again on rings already freed, because pointers are
// tested before use and nulled afterwards.
void atl1e_free_rings(atl1e_nic* nic) {
  atl1e_clean_tx(nic);
  atl1e_clean_rx(nic);
  if (nic->block) heap_free_sized(nic->block, nic->block_size);
  free(nic->tx_records);
  nic->block = nullptr;
  nic->tx_records = nullptr;
  nic->tx_ring = nullptr;
  nic->tx_completion = nullptr;
  for (atl1e_page& p : nic->pages) p = atl1e_page{};
}

// The reset comes before the frames go back. The rings stay allocated, so either atl1e_configure()
// or atl1e_free_rings() can follow; the ring indexes are left for atl1e_configure() to clear.
void atl1e_down(atl1e_nic* nic) {
  (void)atl1e_reset_hw(nic);  // the rings go whatever the adapter says
  delay_ms(1);
  ndev_report_link_down(nic->dev);
  nic->link_speed = speed_none;
  nic->duplex = speed_none;
  atl1e_clean_tx(nic);
  atl1e_clean_rx(nic);
}

// Lays the transmit ring, both pages and the three words out in the
// block; false when they do not fit.
bool lay_out(atl1e_nic* nic) {
  u8* end = nic->block + nic->block_size;
  nic->tx_ring = align_up(nic->block, 8);
  u8* page0 = align_up(nic->tx_ring + nic->tx_ring_count * tx_desc_bytes, 32);
  u8* page1 = page0 + nic->page_stride;
  u8* words = page1 + nic->page_stride;
  // With 32 descriptors, 512 bytes of ring, two strides of 9728 and 12 bytes of words make 19980,
  // within the 20021 that open allocates.
  if (words + 3 * sizeof(u32) > end) return false;
  nic->tx_ring_bus = bus_address(nic->tx_ring);
  nic->pages[0].data = page0;
  nic->pages[1].data = page1;
  nic->tx_completion = words;
  nic->pages[0].write_word = words + 4;
  nic->pages[1].write_word = words + 8;
  nic->tx_completion_bus = bus_address(words);
  for (atl1e_page& p : nic->pages) {
    p.bus = bus_address(p.data);
    p.write_word_bus = bus_address(p.write_word);
    p.read_offset = 0;
  }
  return true;
}

int atl1e_open(network_device* dev) {
  atl1e_nic* nic = nic_of(dev);
  nic->page_size = rx_page_size;
  // 0x2000 + 0x611 cut down to a multiple of 32 is 0x2600, which leaves 0x600 bytes behind the
  // page proper. receive() checks packet ends against this stride.
  nic->page_stride = (nic->page_size + 0x611) & ~u32{0x1f};
  // Twice 8 bytes per descriptor is the 16-byte transmit descriptor; the small constants cover
  // alignment and the three words.
  nic->block_size = 2 * (nic->page_stride + 8 * nic->tx_ring_count + 0x19) + 3;
  nic->block = static_cast<u8*>(heap_alloc_aligned(nic->block_size, 32, 0));
  if (!nic->block) return err_nomem;
  memset(nic->block, 0, nic->block_size);
  nic->block_bus = bus_address(nic->block);
  nic->tx_records = static_cast<atl1e_tx_record*>(malloc_zeroed(nic->tx_ring_count * sizeof(atl1e_tx_record)));
  if (!nic->tx_records) {
    atl1e_free_rings(nic);
    return err_nomem;
  }
  if (!lay_out(nic)) {
    atl1e_free_rings(nic);
    return err_inval;
  }
  if (int rc = atl1e_configure(nic); rc != 0) {
    atl1e_free_rings(nic);
    (void)atl1e_reset_hw(nic);  // unwinding: the configuration's failure is reported
    return rc;
  }
  return 0;
}

void atl1e_close(network_device* dev) {
  atl1e_nic* nic = nic_of(dev);
  atl1e_down(nic);
  atl1e_free_rings(nic);
}

// On 0 the frame stays lent until clean_tx_completions() or atl1e_clean_tx() finishes it. On an
// error nothing was recorded and the ring is unchanged.
int atl1e_transmit(network_device* dev, borrowed_chunk chunk) {
  atl1e_nic* nic = nic_of(dev);
  if (!ndev_link_ok(dev)) return err_inval;
  u16 count = nic->tx_ring_count;
  // One slot stays empty so that equal indexes can only mean an empty ring: with both at 0 this
  // gives (0 + 32 - 0 - 1) % 32 = 31.
  u16 free_slots = static_cast<u16>((nic->next_to_clean + count - nic->next_to_use - 1) % count);
  if (!free_slots) return err_busy;
  u16 n = nic->next_to_use;
  nic->next_to_use = static_cast<u16>((n + 1) % count);
  u8* d = nic->tx_ring + n * tx_desc_bytes;
  memset(d, 0, tx_desc_bytes);
  u16 length = static_cast<u16>(iochunk_len(chunk.get()));
  nic->tx_records[n] = {.chunk = chunk.get(), .length = length, .bus = bus_address(chunk->data)};
  store_le64(d, bus_address(chunk->data));
  store_le32(d + 8, length & 0x3fff);
  store_le32(d + 12, 1);
  // The descriptor must be in memory before the producer index tells the adapter to fetch it.
  mb();
  nic->regs.write32(reg::tx_producer, nic->next_to_use);
  return 0;
}

// Finishes frames from next_to_clean up to, but not including, the adapter's consumer index.
void clean_tx_completions(atl1e_nic* nic) {
  u16 consumer = nic->regs.read16(reg::tx_consumer);
  u16 count = nic->tx_ring_count;
  // An index past the ring, or past the descriptors handed over, is none
  // the adapter could have reached: following it would free frames still
  // in flight and let the next transmit take their slots.
  if (consumer >= count) return;
  // Distances are taken around the ring. With next_to_clean 30 and next_to_use 2, four slots are
  // in flight: consumer 1 is 3 away and accepted, consumer 5 is 7 away and ignored.
  u16 in_flight = static_cast<u16>((nic->next_to_use + count - nic->next_to_clean) % count);
  if ((consumer + count - nic->next_to_clean) % count > in_flight) return;
  while (nic->next_to_clean != consumer) {
    atl1e_tx_record& r = nic->tx_records[nic->next_to_clean];
    if (r.chunk) {
      r.bus = 0;
      ndev_finish_send(nic->dev, borrowed_chunk(r.chunk), 0);
      r.chunk = nullptr;
    }
    nic->next_to_clean = static_cast<u16>((nic->next_to_clean + 1) % nic->tx_ring_count);
  }
}

// The write word and read offset are cleared before the page is marked valid; afterwards the
// adapter may write there at once, and a late clear would wipe its new offset.
void give_page_back(atl1e_nic* nic) {
  atl1e_page& p = nic->pages[nic->current_page];
  store_le32(p.write_word, 0);
  p.read_offset = 0;
  nic->regs.write8(nic->current_page ? reg::page1_valid : reg::page0_valid, 1);
  nic->current_page ^= 1;
}

// Copies the packets out of the current page.
void receive(atl1e_nic* nic) {
  network_device* dev = nic->dev;
  for (;;) {
    atl1e_page& p = nic->pages[nic->current_page];
    u32 written = load_le32(p.write_word);
    if (p.read_offset >= written) return;
    // Keeps the packet from being read ahead of the write offset that announced it.
    rmb();
    // The read offset stays below the page size, so the header lies in
    // the page; what the adapter wrote must keep the packet there too.
    if (written > nic->page_size) {
      ndev_drop_received(dev, iochunk_handle(), err_rx_header);
      give_page_back(nic);
      return;
    }
    const u8* header = p.data + p.read_offset;
    u16 sequence = static_cast<u16>(load_le32(header));
    if (sequence != nic->expected_sequence) {
      nic->expected_sequence++;
      if (!ndev_link_ok(dev)) {
        atl1e_down(nic);
        (void)atl1e_configure(nic);  // a failure shows as no traffic; the next DMA time-out retries
      }
      return;
    }
    nic->expected_sequence = static_cast<u16>(sequence + 1);
    // The low 14 bits are the packet length, checksum included.
    u32 length = load_le16(header + 6) & 0x3fff;
    if (length < fcs_length || length > max_rx_length || p.read_offset + packet_header + length > nic->page_stride) {
      ndev_drop_received(dev, iochunk_handle(), err_rx_header);
      give_page_back(nic);
      return;
    }
    u32 flags = load_le32(header + 8);
    if ((flags & rx_error_summary) && (flags & rx_error_kinds)) {
      ndev_drop_received(dev, iochunk_handle(), err_io);
    } else if (iochunk_handle chunk = iochunk_new(length - 2)) {
      // Two spare bytes put the IP header, behind 14 bytes of Ethernet header, at offset 16. A
      // length of 64 allocates 62 bytes, reserves 2 and copies 60, leaving off the checksum.
      iochunk_reserve(chunk.get(), 2);
      memcpy(iochunk_put(chunk.get(), length - fcs_length), header + packet_header, length - fcs_length);
      ndev_queue_received(dev, chunk.take());
    }
    // Skips header and packet, rounded up to 32: length 64 gives 111 & ~31 = 96. This also happens
    // when the packet was dropped or no chunk could be had.
    p.read_offset += (length + 0x2f) & ~u32{0x1f};
    if (p.read_offset >= nic->page_size) give_page_back(nic);
  }
}

// A link event: reports the new state (nothing when the PHY failed).
void link_event(atl1e_nic* nic) {
  network_device* dev = nic->dev;
  u16 status = 0;
  // The MII link bit latches a loss until it is read, so the second read gives the present state.
  if (atl1e_phy_read(nic, 1, &status) != 0 || atl1e_phy_read(nic, 1, &status) != 0) return;
  if (!(status & 4)) {
    if (ndev_link_ok(dev)) {
      nic->regs.write32(reg::mac_control, nic->regs.read32(reg::mac_control) & ~mac_rx_enable);
      nic->link_speed = speed_none;
      ndev_report_link_down(dev);
    }
    return;
  }
  u16 speed, duplex;
  // With link but no resolved speed nothing is reported or stored; a later event looks again.
  if (atl1e_speed_duplex(nic, &speed, &duplex) != 0) return;
  if (speed == nic->link_speed && duplex == nic->duplex) return;
  nic->link_speed = speed;
  nic->duplex = duplex;
  // The 3 in either duplex value includes mac_rx_enable, so this also undoes the stop made when
  // the link went down. 0x20 is added for full duplex.
  nic->regs.write32(reg::mac_control,
                    0x6001ccc | (duplex == 2 ? 0x23 : 3) | (speed == 1000 ? 0x200000 : 0x100000));
  ndev_set_link_status(dev, 0);
}

// Each pass reads and acknowledges the events, then handles them. A reset or a link event ends the
// poll early.
void atl1e_poll(network_device* dev) {
  atl1e_nic* nic = nic_of(dev);
  const mmio_region& regs = nic->regs;
  for (u32 pass = 0; pass < poll_passes; pass++) {
    u32 s = regs.read32(reg::irq_status);
    if (!(s & irq_enabled)) break;
    if (s & irq_phy) {
      u16 ignored;
      (void)atl1e_phy_read(nic, 0x13, &ignored);  // reading acknowledges the PHY's interrupt
    }
    // Acknowledged before the rings are looked at, so an event that arrives during the work shows
    // up in the next pass.
    regs.write32(reg::irq_status, s | irq_disable_further);
    // The link-down bit counts only while the link is reported up. atl1e_down() reports it down,
    // so the same condition does not cause one reset after another.
    if (((s & irq_phy_link_down) && ndev_link_ok(dev)) || (s & irq_dma_timeouts)) {
      regs.write32(reg::irq_status, 0);
      regs.write32(reg::irq_mask, 0);
      flush(nic);
      atl1e_down(nic);
      (void)atl1e_configure(nic);  // a failure shows as no traffic; the next time-out retries
      break;
    }
    if (s & (irq_link | irq_phy)) {
      link_event(nic);
      break;
    }
    if (s & irq_tx) clean_tx_completions(nic);
    if (s & irq_rx) receive(nic);
  }
  // Drops irq_disable_further again on whichever way the loop ended.
  regs.write32(reg::irq_status, 0);
}

void atl1e_irq(network_device* dev, int enable) {
  atl1e_nic* nic = nic_of(dev);
  if (enable) {
    nic->regs.write32(reg::irq_status, 0);
    nic->regs.write32(reg::irq_mask, irq_enabled);
  } else {
    nic->regs.write32(reg::irq_mask, 0);
  }
  flush(nic);
}

constexpr ndev_ops atl1e_ops = {
    .open = atl1e_open,
    .close = atl1e_close,
    .transmit = atl1e_transmit,
    .poll = atl1e_poll,
    .irq = atl1e_irq,
};

}  // namespace

// Finds the kind, resets the adapter and reads its address before the device is attached. Rings
// are left to open.
int atl1e_probe(pci_function* func) {
  pci_enable_function(func);
  network_device* dev = pci_netdev_create(func, &atl1e_ops, sizeof(atl1e_nic));
  if (!dev) return err_nomem;
  atl1e_nic* nic = nic_of(dev);
  *nic = atl1e_nic{};
  nic->dev = dev;
  nic->func = func;
  // From here on failures must release the device created above.
  auto fail = [func, dev](int rc) {
    pci_netdev_release(func, dev);
    return rc;
  };
  if (!func->membase) return fail(err_io);
  nic->regs = mmio_map(func->membase);

  u16 command;
  if (pci_read_config_word(func, pci_reg_command, &command) == 0)
    (void)pci_write_config_word(func, pci_reg_command, command | 6);  // the reset's poll catches a dead function
  (void)pci_write_config_dword(func, 0x44, 0);
  delay_ms(1);

  nic->link_speed = speed_none;
  nic->duplex = 2;
  u8 revision = 0;
  // Revisions from 0xf0 up are kind 2; for the others bit 17 of the PHY status decides between 0
  // and 1.
  if (pci_read_config_byte(func, pci_reg_revision_class, &revision) == 0 && revision > 0xef)
    nic->kind = 2;
  else
    nic->kind = (nic->regs.read32(reg::phy_status) & (1u << 17)) ? 0 : 1;
  nic->dma_read_block = nic->dma_write_block = 3;
  nic->tx_ring_count = tx_count;

  (void)atl1e_phy_setup(nic);  // a PHY that failed shows as no link
  if (atl1e_reset_hw(nic) != 0) return fail(err_io);
  (void)atl1e_restart_autoneg(nic);
  if (!atl1e_read_mac(nic)) return fail(err_io);
  memcpy(dev->hw_address, nic->permanent, 6);
  memcpy(dev->link_address, nic->station, 6);
  if (int rc = ndev_attach(dev); rc != 0) return fail(rc);
  return 0;
}

// Detaches before freeing, and releases the device last because nic is its private area.
void atl1e_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  atl1e_nic* nic = nic_of(dev);
  ndev_detach(dev);
  atl1e_free_rings(nic);
  nic->regs.write16(reg::phy_control, 0x7e81);
  pci_netdev_release(func, dev);
}

const pci_id_entry atl1e_ids[atl1e_id_count] = {
    {"atl1e_26", 0x1969, 0x1026, 0},
    {"atl1e_66", 0x1969, 0x1066, 0},
};

}  // namespace vesk
