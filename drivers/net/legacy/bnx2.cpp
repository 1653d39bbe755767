/*
 * Drives a PCI Ethernet controller by polling, for one device at a time: all methods share a
 * single state record and one DMA area reached by 32-bit addresses. Bring-up finds the board,
 * resets the chip through a mailbox handshake with its boot code, loads the on-chip processors,
 * programs the rings and then waits for link. After that, sending and receiving only compare ring
 * indices in the status block, which the chip writes to memory, with the driver's own indices, and
 * ring the producer registers. Most registers are reached directly, but chip memory and the boot
 * code's shared memory go through an address and data window pair. Shared memory can be used only
 * after board setup has found its base, and the rings only after bring-up has returned 1.
 */
#include "drivers/net/legacy/bnx2.h"

#include "platform.h"

namespace vesk {

// The only instance, reached through st(). Bring-up zeroes it whole, so nothing from an earlier
// probe survives, the mailbox sequence number and ring indices included.
constinit bnx2_state bnx2_nic = {};
namespace {
constinit bnx2_dma_area bnx2_dma_storage = {};
}  // namespace
// Bring-up copies this pointer into the state, so changing it takes effect at the next bring-up
// and not on a running device.
constinit bnx2_dma_area* bnx2_dma = &bnx2_dma_storage;

constinit const pci_id_entry bnx2_ids[4] = {
    {"bnx2-5706", 0x14e4, 0x164a, 0},
    {"bnx2-5708", 0x14e4, 0x164c, 0},
    {"bnx2-5706S", 0x14e4, 0x16aa, 0},
    {"bnx2-5708S", 0x14e4, 0x16ac, 0},
};

// Bring-up pairs entry i with image i of the firmware set, so the order here must match the order
// of the images.
constinit const bnx2_cpu_regs bnx2_cpus[4] = {
    {0xc5000, 0xe0000},
    {0x45000, 0x60000},
    {0x85000, 0xa0000},
    {0x105000, 0x120000},
};

// Searched by bnx2_flash_detect, first match first. The bits under 0x3c000000 are the same in an
// entry's first two words and differ between entries, and so do the strapping bits under
// 0x03000003, so each of the three lookups picks a single row. A new or edited row has to keep
// that.
constinit const bnx2_flash_entry bnx2_flash_table[16] = {
    {0x00000000, 0x40830380, 0x009f0081, 0xa184a053, 0xaf000400, "EEPROM - slow"},
    {0x08000002, 0x4b808201, 0x00050081, 0x03840253, 0xaf020406, "Entry 0001"},
    {0x04000001, 0x47808201, 0x00050081, 0x03840253, 0xaf020406, "Non-buffered flash (128kB)"},
    {0x0c000003, 0x4f808201, 0x00050081, 0x03840253, 0xaf020406, "Non-buffered flash (256kB)"},
    {0x11000000, 0x53808201, 0x00050081, 0x03840253, 0xaf020406, "Entry 0100"},
    {0x19000002, 0x5b808201, 0x000500db, 0x03840253, 0xaf020406, "Entry 0101: ST M45PE10 (128kB non-bufferred)"},
    {0x15000001, 0x57808201, 0x000500db, 0x03840253, 0xaf020406, "Entry 0110: ST M45PE20 (256kB non-bufferred)"},
    {0x1d000003, 0x5f808201, 0x00050081, 0x03840253, 0xaf020406, "Non-buffered flash (64kB)"},
    {0x22000000, 0x62808380, 0x009f0081, 0xa184a053, 0xaf000400, "EEPROM - fast"},
    {0x2a000002, 0x6b808201, 0x00050081, 0x03840253, 0xaf020406, "Entry 1001"},
    {0x26000001, 0x67808201, 0x00050081, 0x03840253, 0xaf020406, "Entry 1010"},
    {0x2e000003, 0x6e808273, 0x00570081, 0x68848353, 0xaf000400, "Buffered flash (128kB)"},
    {0x33000000, 0x73808201, 0x00050081, 0x03840253, 0xaf020406, "Entry 1100"},
    {0x3b000002, 0x7b808201, 0x00050081, 0x03840253, 0xaf020406, "Entry 1101"},
    {0x37000001, 0x76808273, 0x00570081, 0x68848353, 0xaf000400, "Entry 1110 (Atmel)"},
    {0x3f000003, 0x7e808273, 0x00570081, 0x68848353, 0xaf000400, "Buffered flash (256kB)"},
};

namespace {

constexpr int fw_timeout = error_code(errnum::ebusy, errfile_bnx2, 1);
constexpr int fw_status_error = error_code(errnum::eio, errfile_bnx2, 2);
constexpr int reset_incomplete = error_code(errnum::ebusy, errfile_bnx2, 3);
constexpr int wrong_endian = error_code(errnum::enodev, errfile_bnx2, 4);
constexpr int unknown_flash = error_code(errnum::enodev, errfile_bnx2, 5);
constexpr int setup_failed = error_code(errnum::eio, errfile_bnx2, 6);
constexpr int firmware_not_running = error_code(errnum::enodev, errfile_bnx2, 7);
constexpr int tx_timed_out = error_code(errnum::etimedout, errfile_bnx2, 8);
constexpr int frame_too_large = error_code(errnum::emsgsize, errfile_bnx2, 9);
// What the probe glue reports for a build without the processor images.
constexpr int no_firmware = error_code(errnum::enotsup, errfile_bnx2, 10);

// Capability identifiers from the PCI standard, looked up in the function's capability list.
constexpr u32 pci_cap_pm = 1, pci_cap_pcix = 7;
constexpr u32 pci_misc_68 = 0x68;
constexpr u32 pci_misc_68_value = 0x88;
constexpr u32 pm_control = 4;
constexpr u32 pcix_command = 2;

constexpr u32 fw_wait_ms = 50;
constexpr u32 reset_polls = 10;
constexpr u32 reset_poll_us = 10;
constexpr u32 reset_request = 0x188;
constexpr u32 reset_busy = 0x300;
constexpr u32 swap_pattern = 0x01020304;
constexpr u32 link_wait_polls = 10000;
constexpr u32 tx_waits = 500;
constexpr u32 tx_wait_ms = 10;
constexpr u32 contexts = 96;
constexpr u32 ctx_bytes = 64;
constexpr u32 tx_cid_base = 0x800;
constexpr u32 rx_cid_base = 0x00;

bnx2_state& st() { return bnx2_nic; }

// Cuts the pointer to 32 bits and takes it as the bus address. This is only right for memory that
// area_below_4g has accepted, which bring-up checks before anything is handed to the chip.
u32 bus_address(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }
bool area_below_4g(const bnx2_dma_area* area) {
  // The sum is the first byte after the area, so an area that ends exactly at 4 GiB still passes.
  return reinterpret_cast<uptr>(area) + sizeof(*area) <= (u64{1} << 32);
}

// Ring indices skip slot 255 of each page, the link to the next page.
u16 next_index(u16 i) { return static_cast<u16>((i & 0xff) == 0xfe ? i + 2 : i + 1); }
// Undoes next_index: 254 steps to 256, and from 256 the plain predecessor 255 is the link slot, so
// the result is 254. Indices run freely through 16 bits and wrap the same way, 0xfffe being
// followed by 0.
u16 prev_index(u16 i) {
  u16 p = static_cast<u16>(i - 1);
  return (p & 0xff) == 0xff ? static_cast<u16>(i - 2) : p;
}
// A consumer index on a page link stands for the slot after it.
u16 effective_consumer(u16 c) { return (c & 0xff) == 0xff ? static_cast<u16>(c + 1) : c; }

// The slot is masked to the page, so callers pass free-running indices: index 256 lands in slot 0.
// The high address word is zero because the DMA area lies below 4 GiB.
void put_bd(u8* ring, u32 slot, u32 address, u32 length, u32 flags) {
  u8* d = ring + (slot & 0xff) * bnx2_bd::size;
  store_le32(d + bnx2_bd::address_high, 0);
  store_le32(d + bnx2_bd::address_low, address);
  store_le32(d + bnx2_bd::length, length);
  store_le32(d + bnx2_bd::flags, flags);
}

// Points the last descriptor back at the start of the same page, which makes the single page a
// ring. It writes the address words only and leaves the length and flags of that slot as they
// were.
void page_link(u8* ring) {
  u8* d = ring + (bnx2_ring_size - 1) * bnx2_bd::size;
  store_le32(d + bnx2_bd::address_high, 0);
  store_le32(d + bnx2_bd::address_low, bus_address(ring));
}

// The address register selects where the data register writes, so the two writes must stay
// together and in this order.
void ctx_wr(u32 address, u32 value) {
  bnx2_wr(bnx2_reg::ctx_address, address);
  bnx2_wr(bnx2_reg::ctx_data, value);
}

bool is_5706_a0() { return (st().chip_id & 0xfffffff0) == 0x57060000; }
bool is_5706_a1() { return (st().chip_id & 0xfffffff0) == 0x57060010; }

// Clears the first 64 bytes of each context and maps its virtual address to a physical page. On
// 5706 A0 contexts are 64 bytes apart and those with bit 3 set are moved: context 8 becomes 0x60,
// so virtual 0x200 maps to physical 0x1800. On other chips both addresses are the number times
// 128.
void context_init() {
  for (i32 cid = contexts - 1; cid >= 0; cid--) {
    u32 v = u32(cid) * 128, p = u32(cid) * 128;
    if (is_5706_a0()) {
      u32 c = u32(cid);
      if (c & 8) c = (c & ~8u) + 0x60;
      v = u32(cid) * 64;
      p = c * 64;
    }
    // The physical page is first mapped at virtual address 0, so the clearing loop can use plain
    // offsets from zero. Only then is it mapped at its final address.
    bnx2_wr(bnx2_reg::ctx_virt, 0);
    bnx2_wr(bnx2_reg::ctx_page, p);
    for (u32 offset = 0; offset < ctx_bytes; offset += 4) ctx_wr(offset, 0);
    bnx2_wr(bnx2_reg::ctx_virt, v);
    bnx2_wr(bnx2_reg::ctx_page, p);
  }
}

// Each instruction is two words, high one first, so words must hold twice count entries. Both
// halves are written before the index with bit 31 set, which names the instruction they belong to.
void load_rv2p(const u32* words, u32 count, u32 address_reg, u32 start) {
  for (u32 i = 0; i < count; i++) {
    bnx2_wr(bnx2_reg::rv2p_high, words[2 * i]);
    bnx2_wr(bnx2_reg::rv2p_low, words[2 * i + 1]);
    bnx2_wr(address_reg, i | 0x80000000);
  }
  bnx2_wr(bnx2_reg::rv2p_command, start);
}

// Section addresses are given as the processor sees them, so the view base is subtracted and the
// chip-side base of its local memory added. A section without words is filled with zeros. Only
// whole words are written: a length of 10 writes 8 bytes.
void write_section(const bnx2_cpu_regs& cpu, const bnx2_fw_section& s) {
  u32 at = cpu.local_memory + (s.address - bnx2_cpu::view_base);
  for (u32 i = 0; i < s.length / 4; i++) bnx2_wr_ind(at + 4 * i, s.words ? s.words[i] : 0);
}

// The chip's MAC registers for the station address and the back-off seed.
void set_mac_registers(const u8* m) {
  bnx2_wr(bnx2_reg::mac_match0, u32(m[0]) << 8 | m[1]);
  bnx2_wr(bnx2_reg::mac_match1, u32(m[2]) << 24 | u32(m[3]) << 16 | u32(m[4]) << 8 | m[5]);
}

}  // namespace

constexpr wrapped_nic_ops bnx2_ops = {
    .connect = legacy_wrap_connect_stub,
    .poll = bnx2_take_frame,
    .transmit = bnx2_send_frame,
    .irq = legacy_wrap_irq_stub,
};

u32 bnx2_rd(u32 reg) { return st().regs.read32(reg); }
void bnx2_wr(u32 reg, u32 value) { st().regs.write32(reg, value); }
// Window access takes two steps that share one address register. Nothing may use the window
// between them, or the data would come from another address.
u32 bnx2_rd_ind(u32 address) {
  bnx2_wr(bnx2_reg::window_address, address);
  return bnx2_rd(bnx2_reg::window_data);
}
void bnx2_wr_ind(u32 address, u32 value) {
  bnx2_wr(bnx2_reg::window_address, address);
  bnx2_wr(bnx2_reg::window_data, value);
}
u32 bnx2_shmem_rd(u32 offset) { return bnx2_rd_ind(st().shmem_base + offset); }
void bnx2_shmem_wr(u32 offset, u32 value) { bnx2_wr_ind(st().shmem_base + offset, value); }
u32 bnx2_chip_num() { return st().chip_id >> 16; }
bool bnx2_is_5706_serdes() { return (st().phy_flags & bnx2_phy_serdes) && bnx2_chip_num() == bnx2_chip_5706; }
bool bnx2_is_5708_serdes() { return (st().phy_flags & bnx2_phy_serdes) && bnx2_chip_num() == bnx2_chip_5708; }
u8* bnx2_status_block() { return st().dma->status_block; }

// Brings the function to full power through the PCI power management control word. The mask clears
// the two power state bits, and bit 15 is written as one because the standard clears the wake
// event status that way.
void bnx2_set_power_d0() {
  bnx2_state& s = st();
  u16 pmcsr = 0;
  (void)pci_read_config_word(s.func, s.pm_cap + pm_control, &pmcsr);
  (void)pci_write_config_word(s.func, s.pm_cap + pm_control, static_cast<u16>((pmcsr & 0x7ffc) | 0x8000));
  // A nonzero old state means the function was in a low power state and needs time before its
  // registers are used. If the config read leaves the zero in place, there is no delay.
  if (pmcsr & 3) delay_ms(20);
  bnx2_wr(bnx2_reg::emac_mode, (bnx2_rd(bnx2_reg::emac_mode) & ~0x40000u) | 0x180000);
  bnx2_wr(bnx2_reg::rpm_config, bnx2_rd(bnx2_reg::rpm_config) & ~2u);
}

// Sends a message to the boot code and waits for it to echo the sequence number held in the low 16
// bits. There are at most two waits of 50 ms, so an answer is given up after about 100 ms. Bits 16
// to 23 of the answer carry a status, and anything but zero there is an error.
int bnx2_fw_sync(u32 message, bool quiet) {
  bnx2_state& s = st();
  s.fw_seq++;
  message |= s.fw_seq;
  bnx2_shmem_wr(bnx2_shm::driver_mailbox, message);
  delay_ms(fw_wait_ms);
  u32 ack = bnx2_shmem_rd(bnx2_shm::firmware_mailbox);
  if ((ack & 0xffff) != s.fw_seq) {
    delay_ms(fw_wait_ms);
    ack = bnx2_shmem_rd(bnx2_shm::firmware_mailbox);
  }
  // The firmware does not answer the first phase of a reset.
  if ((message & 0xff0000) == bnx2_msg::before_reset) return 0;
  if ((ack & 0xffff) != s.fw_seq) {
    if (!quiet) printf("fw sync timeout, reset code = %x\n", message);
    // Tells the boot code that the driver gave up: the low 24 bits of the message are kept,
    // sequence number included, and the top byte is replaced by the timeout code.
    bnx2_shmem_wr(bnx2_shm::driver_mailbox, (message & 0xffffff) | bnx2_msg::timed_out);
    return fw_timeout;
  }
  if (ack & 0xff0000) return fw_status_error;
  return 0;
}

// Takes all free receive buffers from the chip, remembers those without bit 9 set and gives only
// these back. The others stay allocated and so are not used again. Chip reset calls this on 5706
// A0 only.
void bnx2_rbuf_fixup() {
  bnx2_wr(bnx2_reg::enable_set, 0x1000);
  u16 kept[512];
  u32 count = 0;
  // The free count is the chip's: at most 512 buffers exist.
  for (u32 guard = 0; guard < 512 && (bnx2_rd_ind(bnx2_ind::rbuf_status) & 0x3ff); guard++) {
    bnx2_wr_ind(bnx2_ind::rbuf_command, 0x20);
    u32 v = bnx2_rd_ind(bnx2_ind::rbuf_alloc);
    if (!(v & 0x200)) kept[count++] = static_cast<u16>(v & 0xff80);
  }
  while (count > 0) {
    // The free command holds the value twice, plus bit 0: 0x80 is returned as 0x10081.
    u32 v = kept[--count];
    bnx2_wr_ind(bnx2_ind::rbuf_free, v | 1 | (v << 9));
  }
}

// Stops the chip's blocks, announces the reset to the boot code, resets, and waits for the boot
// code to come back. The code says why (probe or unload) and is combined with the phase in each
// message. It uses shared memory, so the shared memory base must already be known.
int bnx2_chip_reset(u32 code) {
  bnx2_wr(bnx2_reg::enable_clear, 0x040a0010);
  (void)bnx2_rd(bnx2_reg::enable_clear);
  efi_delay_us(5);
  (void)bnx2_fw_sync(code | bnx2_msg::before_reset, true);
  // Has to be in shared memory before the reset request below, since the boot code starts again
  // after it.
  bnx2_shmem_wr(bnx2_shm::reset_signature, bnx2_msg::reset_signature);
  (void)bnx2_rd(bnx2_reg::chip_id);
  bnx2_wr(bnx2_reg::misc_config, reset_request);
  // The mask ignores bit 4, so it matches both 0x57060000 and 0x57060010, the A0 and A1 steppings
  // of the 5706. They get 15 ms before the first poll, while the polls themselves cover only about
  // 100 microseconds.
  if ((st().chip_id & 0xffffffe0) == 0x57060000) delay_ms(15);
  bool done = false;
  for (u32 i = 0; i < reset_polls && !done; i++) {
    done = !(bnx2_rd(bnx2_reg::misc_config) & reset_busy);
    if (!done) efi_delay_us(reset_poll_us);
  }
  if (!done) {
    printf("Chip reset did not complete\n");
    return reset_incomplete;
  }
  // The register reads as this pattern only when the byte order is set as the driver expects. With
  // another order, the mailbox words that follow would be misread.
  if (bnx2_rd(bnx2_reg::swap_diag) != swap_pattern) {
    printf("Chip not in correct endian mode\n");
    return wrong_endian;
  }
  if (int rc = bnx2_fw_sync(code | bnx2_msg::after_reset, false); rc != 0) return rc;
  if (is_5706_a0()) {
    bnx2_wr(bnx2_reg::misc_8b4, 0xfa);
    bnx2_rbuf_fixup();
  }
  return 0;
}

// Finds the table entry for the attached flash and leaves it in the state. With bit 30 set the
// interface is already configured, and the entry is recognised by its first configuration word.
// Otherwise the strapping bits select it and the configuration is written. Each first
// configuration word in the table has bit 30 set, so reading it back later leads to the same
// entry. Both callers ignore the result.
int bnx2_flash_detect() {
  bnx2_state& s = st();
  u32 v = bnx2_rd(bnx2_reg::nvm_cfg1);
  s.flash = nullptr;
  if (v & (1u << 30)) {
    for (const bnx2_flash_entry& e : bnx2_flash_table) {
      if ((e.config1 & 0x3c000000) == (v & 0x3c000000)) {
        s.flash = &e;
        break;
      }
    }
  } else {
    // Bit 23 tells which group of strapping bits is valid. With the second mask, a register whose
    // masked value is 0x00000001 selects the entry with strapping 0x04000001.
    u32 mask = (v & (1u << 23)) ? 0x3c000000 : 0x03000003;
    for (const bnx2_flash_entry& e : bnx2_flash_table) {
      if ((e.strapping & mask) != (v & mask)) continue;
      s.flash = &e;
      // Bits 0 and 1 open the configuration registers for writing, and they are cleared again once
      // the four words are in.
      bnx2_wr(bnx2_reg::nvm_access, bnx2_rd(bnx2_reg::nvm_access) | 3);
      bnx2_wr(bnx2_reg::nvm_cfg1, e.config1);
      bnx2_wr(bnx2_reg::nvm_cfg2, e.config2);
      bnx2_wr(bnx2_reg::nvm_cfg3, e.config3);
      bnx2_wr(bnx2_reg::nvm_write1, e.write1);
      bnx2_wr(bnx2_reg::nvm_access, bnx2_rd(bnx2_reg::nvm_access) & ~3u);
      break;
    }
  }
  if (!s.flash) {
    printf("Unknown flash/EEPROM type.\n");
    return unknown_flash;
  }
  (void)bnx2_shmem_rd(bnx2_shm::config2);
  return 0;
}

// Finds the capabilities, maps the registers, and reads the chip identity, bus type, station
// address and media type into the state. It does not clear the whole state, only the two flag
// words, so the sequence number and ring indices are kept when it runs again after a transmit
// timeout.
int bnx2_board_setup(pci_function* func, wrapped_nic* nic) {
  bnx2_state& s = st();
  s.bus_flags = 0;
  s.phy_flags = 0;
  pci_enable_function(func);
  // The two lowest bits of an I/O base address register are type bits and not part of the address.
  nic->ioaddr = static_cast<u32>(func->ioaddr & ~u64{3});
  nic->irqno = 0;
  s.pm_cap = pci_capability_find(func, pci_cap_pm);
  if (!s.pm_cap) {
    printf("Cannot find power management capability, aborting.\n");
    return setup_failed;
  }
  s.pcix_cap = pci_capability_find(func, pci_cap_pcix);
  if (!s.pcix_cap) {
    printf("Cannot find PCIX capability, aborting.\n");
    return setup_failed;
  }
  u64 base = pci_bar_base(func, pci_reg_bar0);
  if (base == 0) {
    printf("Cannot map register space, aborting.\n");
    return setup_failed;
  }
  s.regs = mmio_map(base);
  // Lets bnx2_shutdown touch the chip. A failure before this point in a fresh bring-up leaves it
  // false, and the shutdown then does nothing.
  s.have_regs = true;
  (void)pci_write_config_dword(func, pci_misc_68, pci_misc_68_value);
  bnx2_set_power_d0();
  s.chip_id = bnx2_rd(bnx2_reg::chip_id);

  u32 status = bnx2_rd(bnx2_reg::misc_status);
  if (status & 8) {
    s.bus_flags |= bnx2_bus_pcix;
    switch (bnx2_rd(bnx2_reg::clock_control) & 0xf) {
      case 0: case 1: case 15: s.bus_mhz = 33; break;
      case 2: case 3: s.bus_mhz = 50; break;
      case 4: case 5: s.bus_mhz = 66; break;
      case 6: s.bus_mhz = 100; break;
      case 7: s.bus_mhz = 133; break;
      default: break;
    }
  } else {
    s.bus_mhz = (status & 4) ? 66 : 33;
  }
  if (status & 2) s.bus_flags |= bnx2_bus_32bit;

  if (is_5706_a0()) bnx2_wr(bnx2_reg::pci_command, bnx2_rd(bnx2_reg::pci_command) & ~0x140u);
  if (is_5706_a1() && !(s.bus_flags & bnx2_bus_pcix)) {
    printf("5706 A1 can only be used in a PCIX bus, aborting.\n");
    return setup_failed;
  }
  (void)bnx2_flash_detect();

  // The pointer is believed only if the upper half of the signature word matches; otherwise the
  // fixed default address is used.
  s.shmem_base = (bnx2_rd_ind(bnx2_ind::shmem_signature) & 0xffff0000) == 0x53530000
                     ? bnx2_rd_ind(bnx2_ind::shmem_pointer)
                     : bnx2_ind::shmem_default;
  if ((bnx2_shmem_rd(bnx2_shm::firmware_signature) & 0xffffff00) != bnx2_msg::firmware_signature) {
    printf("Firmware not running, aborting.\n");
    return firmware_not_running;
  }
  // Set only after the firmware signature has been seen, because bnx2_shutdown relies on it before
  // it talks to the boot code.
  s.bus_flags |= bnx2_fw_running;
  u32 high = bnx2_shmem_rd(bnx2_shm::mac_high), low = bnx2_shmem_rd(bnx2_shm::mac_low);
  // The first two address bytes are the low half of the high word and the other four are the low
  // word, most significant byte first: 0x0102 and 0x03040506 give the bytes 1 to 6.
  s.mac[0] = static_cast<u8>(high >> 8);
  s.mac[1] = static_cast<u8>(high);
  store_be32(s.mac + 2, low);

  s.phy_address = 1;
  s.autoneg = bnx2_autoneg_speed | bnx2_autoneg_flow;
  s.req_speed = 0;
  // Bit 0 of the chip identity marks a SerDes part. Such a part advertises only 1000 full, while
  // the copper ones advertise 10, 100 and 1000.
  if (s.chip_id & 1) {
    s.phy_flags |= bnx2_phy_serdes;
    if (bnx2_chip_num() == bnx2_chip_5708) {
      s.phy_address = 2;
      if (bnx2_shmem_rd(bnx2_shm::config) & (1u << 5)) s.phy_flags |= bnx2_phy_5708_option;
    }
    s.advertising = bnx2_adv_1000_full | bnx2_adv_autoneg;
    // The value 3 in this field turns autonegotiation off and fixes the link at 1000 full duplex.
    if (((bnx2_shmem_rd(bnx2_shm::serdes_config) >> 16) & 0x1f) == 3) {
      s.autoneg = 0;
      s.req_speed = s.line_speed = 1000;
      s.req_duplex = 1;
    }
  } else {
    s.advertising = bnx2_adv_10_half | bnx2_adv_10_full | bnx2_adv_100_half | bnx2_adv_100_full |
                    bnx2_adv_1000_full | bnx2_adv_autoneg;
  }
  s.req_flow = bnx2_flow_tx | bnx2_flow_rx;
  bnx2_shmem_wr(bnx2_shm::driver_state, 0x80000);
  return 0;
}

// Takes the device from probe to a working link and returns 1, or 0 on failure, as the wrapper has
// no finer codes here. The order matters: board setup finds shared memory, the reset needs it, the
// processors are loaded after the reset, and the rings are handed over once the chip's blocks are
// enabled.
int bnx2_bringup(wrapped_nic* nic, hw_device* bus_dev) {
  pci_function* func = pci_function_from_dev(bus_dev);
  bnx2_state& s = st();
  s = {};
  s.nic = nic;
  s.func = func;
  s.dma = bnx2_dma;
  // The chip is handed 32-bit addresses of the area: one it cannot reach
  // would have it write elsewhere.
  if (!area_below_4g(s.dma)) {
    printf("bnx2: DMA area at %p lies above 4 GiB\n", static_cast<void*>(s.dma));
    return 0;
  }
  nic->priv = &s;
  if (bnx2_board_setup(func, nic) != 0) {
    bnx2_shutdown(nic, bus_dev);
    return 0;
  }
  nic->ops = &bnx2_ops;
  memcpy(nic->node_addr, s.mac, 6);
  printf("Ethernet addr: %s\n", ether_address_text(s.mac));
  // The stepping comes from the identity: 0x57060010 prints as A1, a letter from bits 12 to 15 and
  // a number from bits 4 to 11.
  printf("Broadcom NetXtreme II (%c%d) PCI%s %s %dMHz\n", 'A' + ((s.chip_id >> 12) & 0xf),
         (s.chip_id >> 4) & 0xff, (s.bus_flags & bnx2_bus_pcix) ? "-X" : "",
         (s.bus_flags & bnx2_bus_32bit) ? "32-bit" : "64-bit", s.bus_mhz);

  bnx2_set_power_d0();
  bnx2_wr(bnx2_reg::int_ack, 0x40000);
  bnx2_dma_area* a = s.dma;
  // Stale consumer indices in the status block would look like finished frames, since the driver's
  // own indices start again from 0.
  memset(a->rx_ring, 0, sizeof(a->rx_ring));
  memset(a->status_block, 0, sizeof(a->status_block));
  memset(a->stats_block, 0, sizeof(a->stats_block));

  if (bnx2_chip_reset(bnx2_msg::reset_probe) != 0) return 0;
  bnx2_wr(bnx2_reg::int_ack, 0x40000);

  bool pcix = s.bus_flags & bnx2_bus_pcix;
  // The two values differ only in bit 23, which is set for PCI-X at 133 MHz.
  u32 dma = pcix && s.bus_mhz == 133 ? 0x00a35823 : 0x00235823;
  if (bnx2_chip_num() == bnx2_chip_5706 && !is_5706_a0() && !pcix) dma |= 0x400;
  bnx2_wr(bnx2_reg::dma_config, dma);
  if (is_5706_a0()) bnx2_wr(bnx2_reg::rdma_5c08, bnx2_rd(bnx2_reg::rdma_5c08) | 1);
  if (pcix) {
    // Bit 1 of the PCI-X command word enables relaxed ordering. It is cleared so that writes to
    // memory are not allowed to pass each other.
    u16 command = 0;
    (void)pci_read_config_word(func, s.pcix_cap + pcix_command, &command);
    (void)pci_write_config_word(func, s.pcix_cap + pcix_command, static_cast<u16>(command & ~2u));
  }
  bnx2_wr(bnx2_reg::enable_set, 0x00288000);
  context_init();
  (void)bnx2_flash_detect();

  const bnx2_firmware* fw = bnx2_firmware_in_use;
  if (!fw) {
    printf("bnx2: this build carries no NetXtreme II processor images\n");
    // Lets bnx2_attach tell this case from an ordinary failed probe, as both return 0 here.
    s.firmware_missing = true;
    bnx2_shutdown(nic, bus_dev);
    return 0;
  }
  load_rv2p(fw->rv2p1, fw->rv2p1_count, bnx2_reg::rv2p_proc1_address, 0x10000);
  load_rv2p(fw->rv2p2, fw->rv2p2_count, bnx2_reg::rv2p_proc2_address, 0x20000);
  for (u32 i = 0; i < 4; i++) bnx2_load_cpu(bnx2_cpus[i], fw->cpu[i]);

  const u8* m = s.mac;
  set_mac_registers(m);
  bnx2_wr(bnx2_reg::tdma_config, bnx2_rd(bnx2_reg::tdma_config) & ~0x70u);
  bnx2_wr(bnx2_reg::tdma_1c, 0x410000);
  bnx2_wr(bnx2_reg::tdma_20, 0x410000);
  bnx2_wr(bnx2_reg::rv2p_config, 0x4000000);
  bnx2_wr(bnx2_reg::tbdr_config, (bnx2_rd(bnx2_reg::tbdr_config) & 0xf0ffffff) | 0x04000040);
  // The terms are added and not combined by OR, because the two halves of the address overlap in
  // the low 24 bits and may carry.
  bnx2_wr(bnx2_reg::backoff_seed, m[0] + (u32(m[1]) << 8) + (u32(m[2]) << 16) + m[3] + (u32(m[4]) << 8) +
                                      (u32(m[5]) << 16));
  bnx2_wr(bnx2_reg::rx_mtu, 0x5ee);
  bnx2_wr(bnx2_reg::emac_attn, 0x800);

  // The chip writes its consumer indices to this block, and the send and receive paths read them
  // from memory instead of from registers. The high halves are zero because the area lies below 4
  // GiB.
  bnx2_wr(bnx2_reg::hc_status_low, bus_address(a->status_block));
  bnx2_wr(bnx2_reg::hc_status_high, 0);
  bnx2_wr(bnx2_reg::hc_stats_low, bus_address(a->stats_block));
  bnx2_wr(bnx2_reg::hc_stats_high, 0);
  bnx2_wr(bnx2_reg::hc_tx_trip, 0x00140014);
  bnx2_wr(bnx2_reg::hc_rx_trip, 0x00060006);
  bnx2_wr(bnx2_reg::hc_comp_trip, 0);
  bnx2_wr(bnx2_reg::hc_tx_ticks, 0x00500050);
  bnx2_wr(bnx2_reg::hc_rx_ticks, 0x00120012);
  bnx2_wr(bnx2_reg::hc_comp_ticks, 0);
  bnx2_wr(bnx2_reg::hc_com_ticks, 0);
  bnx2_wr(bnx2_reg::hc_stats_ticks, 0x000f4200);
  bnx2_wr(bnx2_reg::hc_cmd_ticks, 0x0bb8);
  bnx2_wr(bnx2_reg::hc_config, is_5706_a1() ? 1 : 7);
  s.hc_command = 0x200000;
  bnx2_wr(bnx2_reg::hc_command, s.hc_command);
  bnx2_wr(bnx2_reg::hc_attn_enable, 1);

  if (bnx2_shmem_rd(bnx2_shm::feature) & (1u << 26)) s.bus_flags |= bnx2_fw_option;
  s.rx_mode = 0x1000;
  u32 mode = (s.bus_flags & bnx2_fw_option) ? 0x1000 : 0x1400;
  if (mode != s.rx_mode) {
    s.rx_mode = mode;
    bnx2_wr(bnx2_reg::rx_mode, mode);
  }
  for (u32 reg = bnx2_reg::hash_first; reg <= bnx2_reg::hash_last; reg += 4) bnx2_wr(reg, 0xffffffff);
  bnx2_wr(bnx2_reg::rpm_sort, 0);
  bnx2_wr(bnx2_reg::rpm_sort, 0x30001);
  bnx2_wr(bnx2_reg::rpm_sort, 0x80030001);

  (void)bnx2_fw_sync(bnx2_msg::init_done, false);
  bnx2_wr(bnx2_reg::enable_set, 0x05ffffff);
  (void)bnx2_rd(bnx2_reg::enable_set);
  efi_delay_us(20);

  s.tx_prod = 0;
  s.tx_bseq = 0;
  page_link(a->tx_ring);
  ctx_wr(tx_cid_base + 0x00, 0x10060000);
  ctx_wr(tx_cid_base + 0x88, 0x80000);
  ctx_wr(tx_cid_base + 0xa0, 0);
  ctx_wr(tx_cid_base + 0xa4, bus_address(a->tx_ring));

  memset(a->rx_buffers, 0, sizeof(a->rx_buffers));
  // Gives each slot its length and flags once. Later code that posts a buffer only has to write
  // the address. The page link is written afterwards because it replaces the address of the last
  // slot.
  for (u32 i = 0; i < bnx2_ring_size; i++) put_bd(a->rx_ring, i, 0, bnx2_rx_buffer_use, bnx2_bd::rx_flags);
  page_link(a->rx_ring);
  ctx_wr(rx_cid_base + 0x00, 0x10010200);
  ctx_wr(rx_cid_base + 0x10, 0);
  ctx_wr(rx_cid_base + 0x14, bus_address(a->rx_ring));
  s.rx_prod = 0;
  s.rx_cons = 0;
  for (u32 i = 0; i < bnx2_rx_buffers; i++) {
    u8* d = a->rx_ring + (s.rx_prod & 0xff) * bnx2_bd::size;
    store_le32(d + bnx2_bd::address_high, 0);
    store_le32(d + bnx2_bd::address_low, bus_address(a->rx_buffers[i]));
    s.rx_prod = next_index(s.rx_prod);
  }
  // The descriptors must be visible in memory before the producer index tells the chip to read
  // them.
  wmb();
  st().regs.write16(bnx2_reg::rx_producer, s.rx_prod);
  // A running count of posted bytes that goes to the chip with the producer index. It grows by one
  // buffer's usable size for each buffer posted.
  s.rx_bseq = bnx2_rx_buffers * bnx2_rx_buffer_use;
  bnx2_wr(bnx2_reg::rx_bseq, s.rx_bseq);
  bnx2_wr(bnx2_reg::emac_attn, 0x800);

  bnx2_phy_init();
  bnx2_set_link();
  bnx2_link_update();

  (void)bnx2_link_attention();
  // Waits up to about 10 seconds, in 10000 steps of 1 ms. A link that is already up returns at
  // once, without a delay.
  for (u32 i = 0; i < link_wait_polls; i++) {
    if (s.link_up) return 1;
    delay_ms(1);
    (void)bnx2_link_attention();
  }
  if (s.link_up) return 1;
  printf("Valid link not established\n");
  bnx2_shutdown(nic, bus_dev);
  return 0;
}

// Halts one on-chip processor, copies its image into its memory and starts it at the image's entry
// point. The halt bit is cleared last, as the processor may run from then on and needs its
// sections and program counter in place.
void bnx2_load_cpu(const bnx2_cpu_regs& cpu, const bnx2_cpu_image& image) {
  u32 mode = bnx2_rd_ind(cpu.base + bnx2_cpu::mode) | bnx2_cpu::halt;
  bnx2_wr_ind(cpu.base + bnx2_cpu::mode, mode);
  bnx2_wr_ind(cpu.base + bnx2_cpu::state, bnx2_cpu::state_clear);
  const bnx2_fw_section* sections[] = {&image.text, &image.data, &image.sbss, &image.bss, &image.rodata};
  for (const bnx2_fw_section* s : sections) write_section(cpu, *s);
  bnx2_wr_ind(cpu.base + bnx2_cpu::instruction, 0);
  bnx2_wr_ind(cpu.base + bnx2_cpu::pc, image.start);
  mode = bnx2_rd_ind(cpu.base + bnx2_cpu::mode) & ~bnx2_cpu::halt;
  bnx2_wr_ind(cpu.base + bnx2_cpu::state, bnx2_cpu::state_clear);
  bnx2_wr_ind(cpu.base + bnx2_cpu::mode, mode);
}

// Builds the frame in one of two alternating buffers, fills the descriptor and advances the
// producer. The payload is copied, so the caller may reuse its memory on return. A return of 0
// means the frame was queued, not that it has been sent.
int bnx2_send_frame(wrapped_nic* nic, const u8* destination, u16 type, u32 length, const u8* payload) {
  bnx2_state& s = st();
  if (length > legacy_max_payload) return frame_too_large;
  u16 p = s.tx_prod;
  u16 c = effective_consumer(load_le16(bnx2_status_block() + bnx2_sb::tx_consumer));
  if (c != p) {
    // One frame may still be out: the one before it must be done.
    u16 wanted = prev_index(p);
    u32 waits = 0;
    while (c != wanted) {
      if (waits == tx_waits) {
        printf("transmit timed out\n");
        bnx2_shutdown(nic, nullptr);
        (void)bnx2_board_setup(s.func, nic);
        return tx_timed_out;
      }
      delay_ms(tx_wait_ms);
      waits++;
      rmb();
      c = effective_consumer(load_le16(bnx2_status_block() + bnx2_sb::tx_consumer));
    }
    if (waits) printf("#");
  }
  u8* buffer = s.dma->tx_buffers[s.tx_next];
  memcpy(buffer, destination, 6);
  memcpy(buffer + 6, nic->node_addr, 6);
  store_be16(buffer + 12, type);
  // The buffer is reused, so the whole payload area is cleared before the copy and no bytes of an
  // earlier frame remain behind a shorter one.
  memset(buffer + eth_header_length, 0, legacy_max_payload);
  memcpy(buffer + eth_header_length, payload, length);
  put_bd(s.dma->tx_ring, p, bus_address(buffer), length + eth_header_length, bnx2_bd::tx_flags);
  s.tx_next ^= 1;
  s.tx_prod = next_index(p);
  // Counts the bytes queued so far, Ethernet header included: a payload of 46 bytes adds 60. The
  // chip gets the total after the producer index.
  s.tx_bseq += length + eth_header_length;
  // The frame and its descriptor must reach memory before the chip sees the new producer index.
  wmb();
  s.regs.write16(bnx2_reg::tx_producer, s.tx_prod);
  bnx2_wr(bnx2_reg::tx_bseq, s.tx_bseq);
  mb();
  return 0;
}

// Handles at most one frame per call and returns 1 when it was copied to the wrapper's packet
// buffer. With retrieve zero it only reports and consumes nothing. A frame with errors or an unfit
// length is dropped, but its buffer is still posted again. The link is checked on idle calls and
// after each retrieval, as no interrupt does it.
int bnx2_take_frame(wrapped_nic* nic, int retrieve) {
  bnx2_state& s = st();
  u16 c = load_le16(bnx2_status_block() + bnx2_sb::rx_consumer);
  if (c == s.rx_cons) {
    (void)bnx2_link_attention();
    return 0;
  }
  if (!retrieve) return 1;
  // A raw index of 255 stands for 256. If the driver is already at 256, the raw values differed
  // but there is no frame, which is why the comparison is repeated below.
  c = effective_consumer(c);
  mb();
  int result = 0;
  if (c != s.rx_cons) {
    bnx2_dma_area* a = s.dma;
    u8* d = a->rx_ring + (s.rx_cons & 0xff) * bnx2_bd::size;
    u32 address = load_le32(d + bnx2_bd::address_low);
    uptr first = reinterpret_cast<uptr>(a->rx_buffers[0]);
    // If the address lies below the first buffer this wraps around, so the test below checks the
    // lower bound before it uses the offset.
    uptr offset = uptr(address) - first;
    // Only one of the posted buffers may be read.
    if (address >= first && offset < sizeof(a->rx_buffers) && offset % bnx2_rx_buffer_size == 0) {
      const u8* buffer = a->rx_buffers[offset / bnx2_rx_buffer_size];
      u32 frame = load_le16(buffer + bnx2_rxhdr::length);
      u32 status = load_le32(buffer + bnx2_rxhdr::status);
      // The length includes the four-byte check sequence, which is not passed on: 64 becomes 60.
      // Testing for at least 4 first keeps the unsigned subtraction from wrapping.
      if (frame >= 4 && frame - 4 <= legacy_packet_size && !(status & bnx2_rxhdr::errors)) {
        u32 len = frame - 4;
        memcpy(nic->packet, buffer + bnx2_rxhdr::frame_offset, len);
        nic->packet_len = len;
        result = 1;
      }
    }
    s.rx_bseq += bnx2_rx_buffer_use;
    // Moves the buffer just read to the producer slot, so the same few buffers circulate through
    // the ring. If both indices are equal, the slot already holds this address.
    if (s.rx_cons != s.rx_prod) {
      u8* to = a->rx_ring + (s.rx_prod & 0xff) * bnx2_bd::size;
      store_le32(to + bnx2_bd::address_high, 0);
      store_le32(to + bnx2_bd::address_low, address);
    }
    s.rx_cons = next_index(s.rx_cons);
    s.rx_prod = next_index(s.rx_prod);
  }
  // The reposted descriptor must be in memory before the producer index that covers it.
  wmb();
  s.regs.write16(bnx2_reg::rx_producer, s.rx_prod);
  bnx2_wr(bnx2_reg::rx_bseq, s.rx_bseq);
  mb();
  (void)bnx2_link_attention();
  return result;
}

// Ignores its parameters and works on the single state, so a null device is acceptable. It leaves
// the flags as they are, and a second call would reset the chip again.
void bnx2_shutdown(wrapped_nic*, hw_device*) {
  // The reset talks to the boot code: only once it is known to run, and
  // where its shared memory is.
  if (st().have_regs && (st().bus_flags & bnx2_fw_running)) (void)bnx2_chip_reset(bnx2_msg::reset_unload);
}

// Runs the probe through the wrapper and returns its code. The flag read below belongs to the
// latest bring-up, since each one starts by clearing the state.
int bnx2_attach(pci_function* func) {
  int rc = legacy_wrap_attach(&func->dev, legacy_pci_store, &func->dev, bnx2_bringup, bnx2_shutdown);
  // The wrapper knows only that the probe failed; a build without the
  // images is told apart.
  if (rc != 0 && error_is(rc, errnum::enodev) && bnx2_nic.firmware_missing) return no_firmware;
  return rc;
}

// The private pointer is cleared only after the wrapper has finished with the device and run the
// shutdown.
void bnx2_detach(pci_function* func) {
  legacy_wrap_detach(&func->dev, legacy_pci_fetch, bnx2_shutdown);
  func->priv = nullptr;
}

}  // namespace vesk
