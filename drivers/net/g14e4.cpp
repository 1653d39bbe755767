// Vendor-14e4 gigabit controllers.
//
// Every register access goes through the configuration-space window (the
// address at 0x78, the data at 0x80); internal memory through the second
// window (0x7c/0x84). The driver never takes interrupts: poll reads the
// status block that the controller writes into host memory.
#include "drivers/net/g14e4.h"

#include "drivers/net/pci_netdev.h"

namespace vesk {
namespace {

namespace cfg {  // configuration space
// Offsets in the PCI function's own configuration space, used with the cfg_ helpers. The first few
// are standard header fields; those from 0x68 up belong to the device, among them the two address
// and data pairs through which registers and NIC memory are reached.
constexpr u32 command = 0x04;
constexpr u32 cache_line = 0x0c;
constexpr u32 latency = 0x0d;
constexpr u32 bar0 = 0x10;
constexpr u32 subsys_vendor = 0x2c;
constexpr u32 subsys_id = 0x2e;
constexpr u32 host_control = 0x68;
constexpr u32 pci_state = 0x70;
constexpr u32 reg_window = 0x78;
constexpr u32 mem_window = 0x7c;
constexpr u32 reg_data = 0x80;
constexpr u32 mem_data = 0x84;
// These two configuration registers are shortcuts for the ring indices that
// ring_mbox_write_indirect posts most often: one configuration write takes the place of the two a
// windowed register write needs.
constexpr u32 std_producer = 0x9c;
constexpr u32 return_consumer = 0xa4;
constexpr u32 product_id_bc = 0xbc;
constexpr u32 reg_c4 = 0xc4;
constexpr u32 product_id_f4 = 0xf4;
constexpr u32 product_id_fc = 0xfc;
}  // namespace cfg
// Standard PCI capability ids, passed to pci_capability_find. What it finds becomes pm_cap or
// bus_cap, and fields are then addressed relative to that offset.
constexpr u8 cap_pm = 1;
constexpr u8 cap_pcix = 7;
constexpr u8 cap_express = 0x10;

namespace reg {
// Offsets for reg_read and reg_write, not for the cfg_ helpers. Some numbers appear in both
// namespaces, so the function called decides which access path is taken.
constexpr u32 mac_mode = 0x400;
constexpr u32 mac_status = 0x404;
constexpr u32 mac_event = 0x408;
constexpr u32 led_control = 0x40c;
constexpr u32 mac_address = 0x410;   // four pairs, 8 apart
constexpr u32 mac_address_extra = 0x530;  // twelve more pairs on ASIC 1 and 2
constexpr u32 backoff_seed = 0x438;
constexpr u32 mtu = 0x43c;
constexpr u32 mi_com = 0x44c;
constexpr u32 mi_status = 0x450;
constexpr u32 mi_mode = 0x454;
constexpr u32 tx_mac_mode = 0x45c;
constexpr u32 tx_lengths = 0x464;
constexpr u32 rx_mac_mode = 0x468;
constexpr u32 hash0 = 0x470;
constexpr u32 rule_control = 0x480;
constexpr u32 rule_value = 0x484;
constexpr u32 rx_rules_config = 0x500;
constexpr u32 low_watermark = 0x504;
constexpr u32 serdes_config = 0x590;
constexpr u32 serdes_bit = 0x5b4;
constexpr u32 sdi_mode = 0x0c00;
constexpr u32 sdc_mode = 0x1000;
constexpr u32 sbdi_mode = 0x1400;
constexpr u32 sbdc_mode = 0x1800;
constexpr u32 sbds_mode = 0x1c00;
constexpr u32 rx_list_placement = 0x2000;
constexpr u32 rlp_config = 0x2010;
constexpr u32 rlp_stats_mask = 0x2018;
constexpr u32 rlp_stats_enable = 0x2014;
// The ring control block for the standard receive ring sits in registers, so init_hw fills it with
// reg_write. The blocks for the send and return rings are in NIC memory and go through set_rcb.
constexpr u32 std_rcb = 0x2450;  // host high, host low, length and flags, NIC address
constexpr u32 rdbdi_mode = 0x2400;
constexpr u32 rdc_mode = 0x2800;
constexpr u32 rbdi_mode = 0x2c00;
constexpr u32 rbdi_std_threshold = 0x2c18;
constexpr u32 rbdc_mode = 0x3000;
constexpr u32 rx_list_selector = 0x3400;
constexpr u32 mbuf_cluster_free = 0x3800;
constexpr u32 coal_mode = 0x3c00;
constexpr u32 coal_stats_ticks = 0x3c28;
constexpr u32 status_block_high = 0x3c38;
constexpr u32 status_block_low = 0x3c3c;
constexpr u32 arbiter_mode = 0x4000;
constexpr u32 bufmgr_mode = 0x4400;
constexpr u32 rdma_mode = 0x4800;
constexpr u32 wdma_mode = 0x4c00;
constexpr u32 rx_risc_state = 0x5000;
constexpr u32 cpu_mode = 0x5100;
// Mailbox offsets in mbox:: are relative to this base. For example, the transmit producer at 0x304
// is register 0x5904.
constexpr u32 mailbox_base = 0x5600;
constexpr u32 ftq_reset = 0x5c00;
constexpr u32 dma_high_enqueue = 0x5c28;
constexpr u32 dma_read_dequeue = 0x5cd8;
constexpr u32 dma_write_enqueue = 0x5c78;
constexpr u32 dma_write_dequeue = 0x5d08;
constexpr u32 mbuf_stats = 0x6400;
constexpr u32 general_mode = 0x6800;
constexpr u32 misc_config = 0x6804;
constexpr u32 local_control = 0x6808;
constexpr u32 fw_event = 0x6810;
constexpr u32 eeprom_address = 0x6838;
constexpr u32 eeprom_data = 0x683c;
constexpr u32 dma_control = 0x6c;
// The same offset as cfg::pci_state, but reached through the register window.
constexpr u32 pci_state = 0x70;
constexpr u32 clock_control = 0x74;
constexpr u32 reg7c = 0x7c;
constexpr u32 ref_clock = 0x7c04;
constexpr u32 otp_mode = 0x7500;
constexpr u32 otp_control = 0x7504;
constexpr u32 otp_status = 0x7508;
constexpr u32 otp_address = 0x750c;
constexpr u32 otp_data = 0x7514;
}  // namespace reg

namespace mem {  // NIC memory
// First of a row of 16-byte ring control blocks. The driver uses the first send block and the
// first return block; init_hw marks the others disabled, up to a limit that depends on the chip
// generation.
constexpr u32 send_rcb = 0x100;
constexpr u32 return_rcb = 0x200;
constexpr u32 stats_start = 0x300;
constexpr u32 stats_end = 0xb50;
constexpr u32 fw_mailbox = 0xb50;
constexpr u32 config_signature = 0xb54;
constexpr u32 config_word = 0xb58;
constexpr u32 config_version = 0xb5c;
constexpr u32 config_phy_id = 0xb74;
constexpr u32 fw_command = 0xb78;
constexpr u32 mac_high = 0xc14;
constexpr u32 mac_low = 0xc18;
constexpr u32 config_word2 = 0xd38;
constexpr u32 dma_descriptor = 0x2000;
constexpr u32 dma_buffer = 0x2100;
}  // namespace mem
// Handshake with the boot code. halt and init_hw leave this value in fw_mailbox before a reset,
// and chip_reset waits for its bitwise complement, fw_done: 0x4b657654 inverted is 0xb49a89ab. The
// same value also marks a valid configuration block at config_signature.
constexpr u32 fw_magic = 0x4b657654;
constexpr u32 fw_done = 0xb49a89ab;
constexpr u32 mac_signature = 0x484b;

namespace mbox {
constexpr u32 irq = 0x204;
constexpr u32 std_producer = 0x26c;
constexpr u32 jumbo_producer = 0x274;
constexpr u32 return_consumer = 0x284;
constexpr u32 tx_producer = 0x304;
}  // namespace mbox

// Value 2. Several blocks are started with further bits as well, such as 6, but stop_block clears
// and polls just this one.
constexpr u32 enable = 1u << 1;  // every block's mode register
constexpr u32 mi_start = 1u << 29;
constexpr u32 mi_read = 0x08000000;
constexpr u32 mi_write = 0x04000000;
constexpr u32 mi_auto_poll = 1u << 4;
// With the 10 us delay in mi_command this allows at least 50 ms for one PHY access before it is
// given up as busy.
constexpr u32 mi_polls = 5000;

// PHY registers.
namespace phy {
constexpr u32 control = 0x00;
constexpr u32 status = 0x01;
constexpr u32 id1 = 0x02;
constexpr u32 id2 = 0x03;
constexpr u32 advertise = 0x04;
constexpr u32 partner = 0x05;
constexpr u32 gig_control = 0x09;
constexpr u32 ext_control = 0x10;
constexpr u32 rx_errors = 0x14;
constexpr u32 dsp_data = 0x15;
constexpr u32 dsp_control = 0x16;
constexpr u32 dsp_address = 0x17;
constexpr u32 aux_control = 0x18;
constexpr u32 aux_status = 0x19;
constexpr u32 irq_status = 0x1a;
constexpr u32 irq_mask = 0x1b;
constexpr u32 misc_shadow = 0x1c;
constexpr u32 test = 0x1e;
constexpr u32 fast_test = 0x1f;
}  // namespace phy
constexpr u32 bmcr_reset = 0x8000;
constexpr u32 bmcr_autoneg_restart = 0x1200;
constexpr u32 bmsr_link = 0x0004;
// The low four bits of a PHY id are the revision. Comparisons mask them off, so the ids in the
// tables below have a zero low digit.
constexpr u32 phy_id_mask = 0xfffffff0;
constexpr u32 phy_serdes_id = 0x60010140;
constexpr u32 phy_5401 = 0x60008050;
constexpr u32 phy_5411 = 0x60008070;
constexpr u32 pause_both = 0x400, pause_asym = 0x800;

// Status block and descriptors.
constexpr size_t status_bytes = 80;
// Bits of the first status word. The driver clears them itself in host memory: poll clears the
// first and link_poll the second.
constexpr u32 status_updated = 1u << 0;
constexpr u32 status_link_changed = 1u << 1;
constexpr u32 sb_tag = 0x04;
constexpr u32 sb_return_producer = 0x10;
constexpr u32 sb_tx_consumer = 0x12;
// Both 2^32 and this size are powers of two, so an unsigned difference of two indices taken modulo
// 512 stays right across the wrap: producer 2 and consumer 510 give 4 entries in flight.
constexpr u32 ring_entries = 512;
constexpr size_t rx_desc_bytes = 32;
constexpr size_t tx_desc_bytes = 16;
// 512 descriptors of 32 bytes are 16384 bytes. The standard ring and the return ring share this
// size and the descriptor layout.
constexpr size_t rx_ring_bytes = ring_entries * rx_desc_bytes;
constexpr size_t tx_ring_bytes = ring_entries * tx_desc_bytes;
constexpr size_t tx_buffers_bytes = ring_entries * sizeof(iochunk*);
constexpr size_t ring_align = 16;
namespace rxd {
constexpr u32 address_high = 0x00, address_low = 0x04, length = 0x08, flags = 0x0c, errors = 0x14, opaque = 0x1c;
}
namespace txd {
// length_flags holds the frame length in its upper 16 bits and the flags in the lower 16. A
// 60-byte frame with end_of_frame is 0x003c0004.
constexpr u32 address_high = 0x00, address_low = 0x04, length_flags = 0x08, vlan = 0x0c;
}
constexpr u32 end_of_frame = 0x0004;
constexpr u32 rx_buffer_length = 0x600;
// Set in the opaque word of each standard ring descriptor next to the ring index. The controller
// hands the word back in the return ring, where poll uses the low bits to find the buffer.
constexpr u32 opaque_std = 0x10000;
constexpr u32 rx_error_bits = 0xffff0000;
// An error word equal to exactly this value is accepted by poll. The same bit together with
// another one in the upper half still drops the frame.
constexpr u32 rx_error_allowed = 0x00100000;
// Must be a power of two that divides ring_entries. poll masks the opaque word with rx_posted - 1
// while refill_rx takes the index modulo rx_posted, and the two agree across the ring's wrap
// because 512 is a multiple of 8.
constexpr u32 rx_posted = 8;
// Larger than rx_buffer_length, the 1536 bytes that each descriptor announces to the controller,
// so a full receive write stays inside the buffer.
constexpr size_t rx_buffer_size = 1602;
constexpr size_t min_frame = 60;
constexpr u32 fcs_length = 4;
// The ring size sits in the upper half of the word: 512 << 16 is 0x02000000. The lower half
// carries flags such as rcb_disabled.
constexpr u32 rcb_512 = 0x02000000;
constexpr u32 rcb_disabled = 2;
constexpr size_t dma_test_bytes = 8192;
constexpr u32 write_boundary_mask = 0x3800;
constexpr u32 write_boundary_16 = 0x800;

constexpr int err_nomem = error_code(errnum::enomem, errfile_g14e4);
constexpr int err_nodev = error_code(errnum::enodev, errfile_g14e4);
constexpr int err_noent = error_code(errnum::enoent, errfile_g14e4);
constexpr int err_io = error_code(errnum::eio, errfile_g14e4);
constexpr int err_inval = error_code(errnum::einval, errfile_g14e4);
constexpr int err_busy = error_code(errnum::ebusy, errfile_g14e4);
constexpr int err_nobufs = error_code(errnum::enobufs, errfile_g14e4);
// The controller wrote back a ring index or a length that does not fit.
constexpr int err_rx_index = error_code(errnum::eio, errfile_g14e4, 1);

struct g14e4_nic;
using mbox_read_op = u32 (*)(g14e4_nic* nic, u32 offset);
using mbox_write_op = void (*)(g14e4_nic* nic, u32 offset, u32 value);

// State of one controller, kept in the network device's private area. It mixes three kinds of
// data: what get_invariants found out about the chip, the driver's copies of register values, and
// the rings, which exist between open and close.
struct g14e4_nic {
  mbox_read_op mbox_read;
  mbox_write_op mbox_write;
  mmio_region regs;
  network_device* dev;
  pci_function* func;
  // The ring mailboxes have write operations of their own because on most chips
  // ring_mbox_write_indirect reaches them differently from the interrupt mailbox. On ASIC 0xc
  // these and mbox_write are the same direct function.
  mbox_write_op tx_mbox_write;
  mbox_write_op rx_mbox_write;
  // Status block in host memory, written by the controller. It is null until open has allocated
  // the rings, so code that also runs from probe, such as abort_hw and chip_reset, tests it first.
  u8* status;
  u32 last_tag;
  u32 irq_mbox;
  u32 coal_kick;
  u32 return_consumer_mbox;
  // Next return ring entry to read, in 0 to 511. It moves on once poll has told the controller.
  u32 return_consumer;
  // Next standard ring entry to fill, as last posted to the controller.
  u32 std_producer;
  // Number of buffers the controller holds, at most rx_posted. poll also uses it as the upper
  // limit for how far the return producer may have moved.
  u32 rx_count;
  u8* std_ring;
  // Owned by the driver while the controller may write to them. The slot is the ring index modulo
  // rx_posted; poll moves a buffer out of its slot and passes it on.
  iochunk* rx_buffers[rx_posted];
  u32 std_ring_bus;
  u8* return_ring;
  // Both indices stay in 0 to 511. Equal means empty; one entry is left unused so that a full ring
  // looks different.
  u32 tx_producer;
  u32 tx_consumer;
  u32 tx_producer_mbox;
  u8* tx_ring;
  // The chunk belonging to each send descriptor. They are borrowed from the network layer and
  // handed back through ndev_finish_send, so this driver doesn't free them.
  iochunk** tx_buffers;
  u32 status_bus, return_ring_bus, tx_ring_bus;
  u32 flags;
  // Link modes to offer: bits 0 to 3 are 10 half, 10 full, 100 half and 100 full, bits 4 and 5 are
  // 1000 half and full. 0x3f offers all six.
  u32 advertising;
  // Wanted pause directions, bit 0 for transmit and bit 1 for receive. The negotiated result is
  // not stored here; set_flow puts it into rx_mode and tx_mode.
  u8 flow_control;
  // 0 is half and 1 is full duplex. 0xff here and 0xffff in speed mean not known.
  u8 duplex;
  u16 speed;
  u32 watermarks[8];
  // Driver copies of register values. A chip reset loses the registers, and these copies are what
  // is written afterwards. Some writes add bits that are deliberately left out of the copy, as
  // init_hw does for mac_mode.
  u32 rx_mode, tx_mode, mac_mode, mi_mode, host_control, general_mode, local_control, dma_control, coal_mode;
  // Chip revision as read_revision settles it. asic() and step() cut it down to the coarser values
  // that the many chip tests compare.
  u32 revision;
  // Saved by chip_reset just before the reset and written back after it.
  u16 pci_command;
  u8 cache_line, latency;
  // Offsets of the power management capability and of the PCI Express or PCI-X capability; 0 when
  // there is none. Which kind bus_cap refers to follows from the flags.
  u32 pm_cap, bus_cap;
  u8 phy_address;
  u32 phy_id, phy_flags, led_control, otp;
  u32 config_word, clock_control;
  u16 subsys_vendor, subsys_id;
};

g14e4_nic* nic_of(const network_device* dev) { return static_cast<g14e4_nic*>(dev->priv); }
// Rings, buffers and the status block are given to the controller as 32-bit addresses, with zero
// written in the high words. The memory must therefore lie below 4 GB, where address and pointer
// are the same number.
u32 bus32(const void* p) { return static_cast<u32>(reinterpret_cast<uptr>(p)); }

// Old chips have a 16-bit revision and newer ones a longer one, and both work with the same
// shifts: 0x7104 gives ASIC 7 and step 0x71, 0x05784000 gives ASIC 0x5784 and step 0x57840.
u32 asic(const g14e4_nic* nic) { return nic->revision >> 12; }
u32 step(const g14e4_nic* nic) { return nic->revision >> 8; }
bool is_asic(const g14e4_nic* nic, u32 a) { return asic(nic) == a; }
// True when at least one of the given flags is set, not when all are. phy_probe relies on this
// when it passes two management flags at once.
bool has(const g14e4_nic* nic, u32 f) { return (nic->flags & f) != 0; }
bool phy_has(const g14e4_nic* nic, u32 f) { return (nic->phy_flags & f) != 0; }
bool serdes_any(const g14e4_nic* nic) { return phy_has(nic, g14e4_phy_serdes | g14e4_phy_mii_serdes); }

// ---- Configuration space, registers, NIC memory, mailboxes ----

u32 cfg_read32(g14e4_nic* nic, u32 r) {
  u32 v = 0xffffffff;
  if (pci_read_config_dword(nic->func, r, &v) != 0) return 0xffffffff;
  return v;
}
u16 cfg_read16(g14e4_nic* nic, u32 r) {
  u16 v = 0xffff;
  if (pci_read_config_word(nic->func, r, &v) != 0) return 0xffff;
  return v;
}
u8 cfg_read8(g14e4_nic* nic, u32 r) {
  u8 v = 0xff;
  if (pci_read_config_byte(nic->func, r, &v) != 0) return 0xff;
  return v;
}
// Configuration writes report nothing the driver could act on.
void cfg_write32(g14e4_nic* nic, u32 r, u32 v) { (void)pci_write_config_dword(nic->func, r, v); }
void cfg_write16(g14e4_nic* nic, u32 r, u16 v) { (void)pci_write_config_word(nic->func, r, v); }
void cfg_write8(g14e4_nic* nic, u32 r, u8 v) { (void)pci_write_config_byte(nic->func, r, v); }

// The window address and the data are two separate accesses, so nothing else may move the window
// between them. The driver has a single path of control through here and takes no interrupts,
// which keeps the pair together.
u32 reg_read(g14e4_nic* nic, u32 off) {
  cfg_write32(nic, cfg::reg_window, off);
  return cfg_read32(nic, cfg::reg_data);
}
void reg_write(g14e4_nic* nic, u32 off, u32 v) {
  cfg_write32(nic, cfg::reg_window, off);
  cfg_write32(nic, cfg::reg_data, v);
}
// The read back makes sure the write has reached the chip before the caller goes on. The delay is
// applied on both sides of it, so 40 means at least 80 us in total; with 0 the write is just
// followed by the read.
void reg_write_wait(g14e4_nic* nic, u32 off, u32 v, u32 us) {
  reg_write(nic, off, v);
  if (us) efi_delay_us(us);
  (void)reg_read(nic, off);
  if (us) efi_delay_us(us);
}
void reg_or(g14e4_nic* nic, u32 off, u32 bits) { reg_write(nic, off, reg_read(nic, off) | bits); }
void reg_and(g14e4_nic* nic, u32 off, u32 mask) { reg_write(nic, off, reg_read(nic, off) & mask); }

// ASIC 0xc has no NIC memory from 0x300 up to 0x4000. mem_read gives 0 there and mem_write does
// nothing, so callers needn't test for the chip. As a result read_config_block finds no signature
// on it.
bool mem_hidden(const g14e4_nic* nic, u32 address) {
  return is_asic(nic, 0xc) && address >= 0x300 && address < 0x4000;
}
u32 mem_read(g14e4_nic* nic, u32 address) {
  if (mem_hidden(nic, address)) return 0;
  cfg_write32(nic, cfg::mem_window, address);
  u32 v = cfg_read32(nic, cfg::mem_data);
  // The window is left at 0 after each access, so that nothing done later hits the address used
  // here.
  cfg_write32(nic, cfg::mem_window, 0);
  return v;
}
void mem_write(g14e4_nic* nic, u32 address, u32 v) {
  if (mem_hidden(nic, address)) return;
  cfg_write32(nic, cfg::mem_window, address);
  cfg_write32(nic, cfg::mem_data, v);
  cfg_write32(nic, cfg::mem_window, 0);
}

u32 mbox_read_indirect(g14e4_nic* nic, u32 off) { return reg_read(nic, reg::mailbox_base + off); }
void mbox_write_indirect(g14e4_nic* nic, u32 off, u32 v) { reg_write(nic, off, v); }
// Posts a ring index. The two receive indices have their own configuration registers; others, such
// as the transmit producer, go through the register window at the mailbox base.
void ring_mbox_write_indirect(g14e4_nic* nic, u32 off, u32 v) {
  if (off == mbox::return_consumer)
    cfg_write32(nic, cfg::return_consumer, v);
  else if (off == mbox::std_producer)
    cfg_write32(nic, cfg::std_producer, v);
  else
    reg_write(nic, reg::mailbox_base + off, v);
}
// Used on ASIC 0xc, where the mailboxes are reached through the mapped BAR instead of
// configuration space.
u32 mbox_read_direct(g14e4_nic* nic, u32 off) { return nic->regs.read32(reg::mailbox_base + off); }
void mbox_write_direct(g14e4_nic* nic, u32 off, u32 v) { nic->regs.write32(reg::mailbox_base + off, v); }

// ---- PHY access ----

void mi_auto_off(g14e4_nic* nic) {
  if (nic->mi_mode & mi_auto_poll) reg_write_wait(nic, reg::mi_mode, nic->mi_mode & ~mi_auto_poll, 80);
}
void mi_auto_on(g14e4_nic* nic) {
  if (nic->mi_mode & mi_auto_poll) reg_write_wait(nic, reg::mi_mode, nic->mi_mode, 80);
}

// Starts one PHY access and waits for the start bit to drop. The register is read again 5 us later
// because the data is taken only after it has settled. On timeout the value is set to 0, so a
// caller that ignores the error doesn't use an old value.
[[nodiscard]] int mi_command(g14e4_nic* nic, u32 command, u32* value) {
  reg_write_wait(nic, reg::mi_com, command, 0);
  for (u32 i = 0; i < mi_polls; i++) {
    efi_delay_us(10);
    if (!(reg_read(nic, reg::mi_com) & mi_start)) {
      efi_delay_us(5);
      *value = reg_read(nic, reg::mi_com) & 0xffff;
      return 0;
    }
  }
  *value = 0;
  return err_busy;
}
// Address in bits 21 to 25, register in bits 16 to 20. PHY 1 and register 1 give 0x20210000 with
// the start bit; phy_read adds 0x08000000 and sends 0x28210000.
u32 mi_frame(const g14e4_nic* nic, u32 r) {
  return (u32{nic->phy_address} << 21 & 0x3e00000) | (r << 16 & 0x1f0000) | mi_start;
}

[[nodiscard]] int phy_read(g14e4_nic* nic, u32 r, u32* value) {
  mi_auto_off(nic);
  int rc = mi_command(nic, mi_frame(nic, r) | mi_read, value);
  mi_auto_on(nic);
  return rc;
}
[[nodiscard]] int phy_write(g14e4_nic* nic, u32 r, u32 v) {
  // These PHYs don't take writes to the two registers. Reporting success lets shared code such as
  // auxctl_write and advertise run unchanged on them.
  if (phy_has(nic, g14e4_phy_fast) && (r == phy::aux_control || r == phy::gig_control)) return 0;
  mi_auto_off(nic);
  u32 ignored;
  int rc = mi_command(nic, mi_frame(nic, r) | mi_write | (v & 0xffff), &ignored);
  mi_auto_on(nic);
  return rc;
}

// The DSP is reached in two steps: select an address, then write the data register.
[[nodiscard]] int dsp_write(g14e4_nic* nic, u32 address, u32 v) {
  if (int rc = phy_write(nic, phy::dsp_address, address); rc != 0) return rc;
  return phy_write(nic, phy::dsp_data, v);
}
// Register 0x18 shows one of several shadow registers. The write of the shadow number with 7 in
// the low bits selects which one the following read returns; shadow 7 is selected with 0x7007.
[[nodiscard]] int auxctl_read(g14e4_nic* nic, u32 shadow, u32* v) {
  if (int rc = phy_write(nic, phy::aux_control, shadow << 12 | 7); rc != 0) return rc;
  return phy_read(nic, phy::aux_control, v);
}
// For a write the shadow number goes into the low bits next to the value. Shadow 7 also needs
// 0x8000 set for the write to take effect, so callers can pass just what auxctl_read gave them
// with their bits changed.
[[nodiscard]] int auxctl_write(g14e4_nic* nic, u32 shadow, u32 v) {
  return phy_write(nic, phy::aux_control, v | shadow | (shadow == 7 ? 0x8000 : 0));
}
// Polls without a delay, since each read takes a management bus cycle anyway. A failed read counts
// as still busy.
[[nodiscard]] int dsp_wait(g14e4_nic* nic) {
  for (u32 i = 0; i < 100; i++) {
    u32 v;
    if (phy_read(nic, phy::dsp_control, &v) == 0 && !(v & 0x1000)) return 0;
  }
  return err_busy;
}

// Sets the standard reset bit in the control register and waits for the PHY to clear it, for at
// least 50 ms. A failed access ends the wait at once, and all failures come out as err_busy.
[[nodiscard]] int phy_control_reset(g14e4_nic* nic) {
  if (phy_write(nic, phy::control, bmcr_reset) != 0) return err_busy;
  for (u32 i = 0; i < 5000; i++) {
    u32 v;
    if (phy_read(nic, phy::control, &v) != 0) return err_busy;
    if (!(v & bmcr_reset)) {
      efi_delay_us(40);
      return 0;
    }
    efi_delay_us(10);
  }
  return err_busy;
}

// Encodes the wanted pause directions as the standard advertisement bits. Receive only needs both
// bits, 0xc00, because the PAUSE bit alone means symmetric; transmit only is the asymmetric bit
// alone, 0x800.
u32 pause_bits(u8 flow) {
  switch (flow & 3) {
    case 3: return pause_both;
    case 1: return pause_asym;
    case 2: return pause_both | pause_asym;
    default: return 0;
  }
}
u32 advert_10_100(u32 mask) {
  return ((mask & 1) ? 0x20 : 0) | ((mask & 2) ? 0x40 : 0) | ((mask & 4) ? 0x80 : 0) | ((mask & 8) ? 0x100 : 0);
}
u32 advert_1000(u32 mask) { return ((mask & 0x10) ? 0x100 : 0) | ((mask & 0x20) ? 0x200 : 0); }

// Writes what the PHY offers its partner but doesn't restart negotiation; callers do that through
// the control register. Mask 0x3f with flow 3 gives 0x05e1 in the first register and 0x300 in the
// gigabit one.
void advertise(g14e4_nic* nic, u32 mask, u8 flow) {
  if (phy_write(nic, phy::advertise, 0x01 | advert_10_100(mask) | pause_bits(flow)) != 0) return;
  if (phy_has(nic, g14e4_phy_speed_10_100)) return;
  u32 gig = advert_1000(mask);
  // The two earliest revisions get two more bits here, so mask 0x3f writes 0x1b00.
  if (nic->revision == 0x0000 || nic->revision == 0x0100) gig |= 0x1800;
  (void)phy_write(nic, phy::gig_control, gig);  // as the advertisement: a failed write leaves the old value
}

// Reads the PHY's own registers instead of trusting the last write. Further bits being advertised
// doesn't matter, and a failed read counts as not advertised, which makes the caller write the
// advertisement again.
bool all_advertised(g14e4_nic* nic, u32 mask) {
  u32 v;
  if (phy_read(nic, phy::advertise, &v) != 0) return false;
  u32 want = advert_10_100(mask);
  if ((v & want) != want) return false;
  if (phy_has(nic, g14e4_phy_speed_10_100)) return true;
  if (phy_read(nic, phy::gig_control, &v) != 0) return false;
  want = advert_1000(mask);
  return (v & want) == want;
}

// A fixed sequence in which each write depends on the ones before it, so the first failure skips
// the rest. The final delay runs either way.
[[nodiscard]] int phy8050_dsp_init(g14e4_nic* nic) {
  int rc = auxctl_write(nic, 0, 0x4c20);
  if (rc == 0) rc = dsp_write(nic, 0x0012, 0x1804);
  if (rc == 0) rc = dsp_write(nic, 0x0013, 0x1204);
  if (rc == 0) rc = dsp_write(nic, 0x8006, 0x0132);
  if (rc == 0) rc = dsp_write(nic, 0x8006, 0x0232);
  if (rc == 0) rc = dsp_write(nic, 0x201f, 0x0a20);
  efi_delay_us(40);
  return rc ? err_busy : 0;
}

bool phy_class(const g14e4_nic* nic, u32 id) { return (nic->phy_id & phy_id_mask) == id; }

// The link bit in the status register is latched: after a loss it reads as down once, even if the
// link is back. The first read clears the latch and the second gives the present state.
[[nodiscard]] int read_twice(g14e4_nic* nic, u32 r, u32* v) {
  if (int rc = phy_read(nic, r, v); rc != 0) return rc;
  return phy_read(nic, r, v);
}

// One row for each of the four DSP channels, holding three pairs. The first number of a pair is
// compared on 15 bits and the second on 4, so an entry must not use higher bits.
constexpr u16 dsp_pattern[4][6] = {
    {0x5555, 0x0005, 0x2aaa, 0x000a, 0x3456, 0x0003},
    {0x2aaa, 0x000a, 0x3333, 0x0003, 0x789a, 0x0005},
    {0x5a5a, 0x0005, 0x2a6a, 0x000a, 0x1bcd, 0x0003},
    {0x2a5a, 0x000a, 0x33c3, 0x0003, 0x2ef1, 0x0005},
};

// One try of the DSP test pattern. `reset_next` asks for a PHY reset
// before the next try; the result is true when the pattern came back.
bool dsp_pattern_try(g14e4_nic* nic, bool* reset_next, u32* saved_gig) {
  *reset_next = false;
  u32 v;
  if (phy_read(nic, phy::ext_control, &v) != 0) return false;
  // These bits stay set through the test; dsp_pattern_reset clears them again at its end.
  if (phy_write(nic, phy::ext_control, v | 0x3000) != 0) return false;
  if (phy_write(nic, phy::control, 0x0140) != 0) return false;
  if (phy_read(nic, phy::gig_control, saved_gig) != 0) return false;
  if (phy_write(nic, phy::gig_control, 0x1800) != 0) return false;
  // From here on a failed access asks for a reset before the next try. A plain mismatch of the
  // pattern below doesn't, and the test is repeated on the running PHY.
  if (auxctl_write(nic, 0, 0x0c00) != 0 || dsp_write(nic, 0x8005, 0x0800) != 0) {
    *reset_next = true;
    return false;
  }
  // For each channel: write the six words, start the write and wait, then select the channel
  // again, start the read-back and wait twice before comparing. Channel 1 is addressed as 0x2200,
  // channel 3 as 0x6200.
  for (u32 c = 0; c < 4; c++) {
    bool ok = phy_write(nic, phy::dsp_address, c << 13 | 0x200) == 0 && phy_write(nic, phy::dsp_control, 2) == 0;
    for (u32 i = 0; ok && i < 6; i++) ok = phy_write(nic, phy::dsp_data, dsp_pattern[c][i]) == 0;
    ok = ok && phy_write(nic, phy::dsp_control, 0x202) == 0 && dsp_wait(nic) == 0;
    ok = ok && phy_write(nic, phy::dsp_address, c << 13 | 0x200) == 0 && phy_write(nic, phy::dsp_control, 0x82) == 0 &&
         dsp_wait(nic) == 0;
    ok = ok && phy_write(nic, phy::dsp_control, 0x802) == 0 && dsp_wait(nic) == 0;
    for (u32 i = 0; ok && i < 6; i += 2) {
      u32 low, high;
      // A pair takes two reads of the same data register, low part first, so the order of the two
      // calls matters.
      ok = phy_read(nic, phy::dsp_data, &low) == 0 && phy_read(nic, phy::dsp_data, &high) == 0 && dsp_wait(nic) == 0;
      if (!ok) break;
      if ((low & 0x7fff) != dsp_pattern[c][i] || (high & 0xf) != dsp_pattern[c][i + 1]) {
        (void)phy_write(nic, phy::dsp_address, 0x000b);  // the pattern is simply tried again
        (void)phy_write(nic, phy::dsp_data, 0x4001);
        (void)phy_write(nic, phy::dsp_data, 0x4005);
        return false;
      }
    }
    if (!ok) {
      *reset_next = true;
      return false;
    }
  }
  return true;
}

// Reset for ASIC 1 to 3. It repeats the DSP pattern up to ten times, with a PHY reset before the
// first try and wherever a try asks for one, then overwrites the pattern in all channels with
// zeros and puts the registers used for the test back.
[[nodiscard]] int dsp_pattern_reset(g14e4_nic* nic) {
  bool reset_next = true;
  u32 saved_gig = 0;
  for (u32 attempt = 0; attempt < 10; attempt++) {
    if (reset_next)
      if (int rc = phy_control_reset(nic); rc != 0) return rc;
    if (dsp_pattern_try(nic, &reset_next, &saved_gig)) break;
  }
  for (u32 c = 0; c < 4; c++) {
    bool ok = phy_write(nic, phy::dsp_address, c << 13 | 0x200) == 0 && phy_write(nic, phy::dsp_control, 2) == 0;
    for (u32 i = 0; ok && i < 6; i++) ok = phy_write(nic, phy::dsp_data, 0) == 0;
    ok = ok && phy_write(nic, phy::dsp_control, 0x202) == 0 && dsp_wait(nic) == 0;
    if (!ok) return err_busy;
  }
  // The clean-up writes are best effort; the extended control read is not.
  (void)dsp_write(nic, 0x8005, 0);
  (void)phy_write(nic, phy::dsp_address, 0x8200);
  (void)phy_write(nic, phy::dsp_control, 0);
  (void)auxctl_write(nic, 0, 0x0400);
  (void)phy_write(nic, phy::gig_control, saved_gig);
  u32 v;
  if (phy_read(nic, phy::ext_control, &v) != 0) return err_busy;
  (void)phy_write(nic, phy::ext_control, v & ~0x3000u);
  return 0;
}

// The fix-ups behind shadow 0 := 0x0c00 and back to 0x0400.
void dsp_fixups(g14e4_nic* nic) {
  // Opens the DSP for writing, runs the body and closes it again. If opening fails the body is
  // skipped, so no DSP write is sent while access is closed.
  auto bracket = [nic](auto body) {
    if (auxctl_write(nic, 0, 0x0c00) != 0) return;
    body();
    (void)auxctl_write(nic, 0, 0x0400);
  };
  if (phy_has(nic, g14e4_phy_dsp_fixup_1))
    bracket([nic] {
      (void)dsp_write(nic, 0x201f, 0x2aaa);
      (void)dsp_write(nic, 0x000a, 0x0323);
    });
  if (phy_has(nic, g14e4_phy_dsp_fixup_2)) {
    (void)phy_write(nic, phy::misc_shadow, 0x8d68);
    (void)phy_write(nic, phy::misc_shadow, 0x8d68);
  }
  if (phy_has(nic, g14e4_phy_dsp_fixup_3)) {
    bracket([nic] {
      (void)dsp_write(nic, 0x000a, 0x310b);
      (void)dsp_write(nic, 0x201f, 0x9506);
      (void)dsp_write(nic, 0x401f, 0x14e2);
    });
  } else if (phy_has(nic, g14e4_phy_dsp_fixup_4)) {
    bracket([nic] {
      (void)phy_write(nic, phy::dsp_address, 0x000a);
      if (phy_has(nic, g14e4_phy_dsp_fixup_4_trim)) {
        (void)phy_write(nic, phy::dsp_data, 0x110b);
        (void)phy_write(nic, phy::test, 0x0014);
      } else {
        (void)phy_write(nic, phy::dsp_data, 0x010b);
      }
    });
  }
}

// Resets the PHY and then restores what the reset loses: tuning values, chip corrections and
// shadow settings. The link is reported down first because the reset drops it. After the reset
// itself most writes are best effort, and their failure is not returned.
[[nodiscard]] int phy_reset(g14e4_nic* nic) {
  if (is_asic(nic, 0xc)) {
    reg_and(nic, reg::misc_config, ~0x200000u);
    efi_delay_us(40);
  }
  u32 v;
  if (read_twice(nic, phy::status, &v) != 0) return err_busy;
  ndev_report_link_down(nic->dev);
  // ASIC 1 to 3 go through the DSP pattern test, which contains its own control resets. Other
  // chips take the plain reset below.
  if (asic(nic) >= 1 && asic(nic) <= 3) {
    if (int rc = dsp_pattern_reset(nic); rc != 0) return rc;
  } else {
    // On this chip a bit in register 0x3600 has to be off during the PHY reset. cleared remembers
    // that it was on, so it is put back afterwards and not switched on where it was off before.
    bool cleared = false;
    if (is_asic(nic, 0x5784) && step(nic) != 0x57840) {
      u32 r = reg_read(nic, 0x3600);
      if (r & 0x10000) {
        reg_write(nic, 0x3600, r & ~0x10000u);
        cleared = true;
      }
    }
    if (int rc = phy_control_reset(nic); rc != 0) return rc;
    if (cleared) {
      (void)dsp_write(nic, 0x0f08, 0x0201);
      reg_or(nic, 0x3600, 0x10000);
    }
    if (step(nic) == 0x57610 || step(nic) == 0x57840) {
      u32 r = reg_read(nic, 0x360c);
      if ((r >> 16 & 0x1f) == 0x11) {
        efi_delay_us(40);
        reg_write_wait(nic, 0x360c, r & ~0x1f0000u, 0);
      }
    }
    if (has(nic, g14e4_core_gen6) && phy_has(nic, g14e4_phy_mii_serdes)) return 0;
    // Spreads the one-time programmed trim word over six DSP registers. With 0x286c1640 the values
    // are 0x27, 0x300, 0x2, 0x28, 0x10 and 0xc0c. otp is zero on chips that have no such word, and
    // then the step is left out.
    if (nic->otp != 0 && auxctl_write(nic, 0, 0x0c00) == 0) {
      u32 otp = nic->otp;
      (void)dsp_write(nic, 0x0001, ((otp & 0xe0) >> 1) | 7);
      (void)dsp_write(nic, 0x001f, (otp & 0x700) >> 1);
      (void)dsp_write(nic, 0x601f, ((otp & 0x800) >> 11) | 2);
      (void)dsp_write(nic, 0x0f75, otp >> 24);
      (void)dsp_write(nic, 0x0f96, (otp & 0xf000) >> 8);
      (void)dsp_write(nic, 0x0f97, ((otp & 0x1c0000) >> 16) | ((otp & 0xe00000) >> 11));
      (void)auxctl_write(nic, 0, 0x0400);
    }
  }
  dsp_fixups(nic);
  if (phy_class(nic, phy_5401)) (void)auxctl_write(nic, 0, 0x4c20);
  if (is_asic(nic, 0xc)) (void)phy_write(nic, phy::dsp_address, 0x12);
  if (has(nic, g14e4_core_gen2) && !serdes_any(nic)) {
    // On these PHYs the setting is behind the test register: bit 0x80 is set while extended
    // control is changed, then the earlier value is written back.
    if (phy_has(nic, g14e4_phy_fast)) {
      u32 t = 0, e = 0;
      if (phy_read(nic, phy::fast_test, &t) == 0) {
        (void)phy_write(nic, phy::fast_test, t | 0x80);
        if (phy_read(nic, phy::ext_control, &e) == 0) (void)phy_write(nic, phy::ext_control, e | 0x4000);
        (void)phy_write(nic, phy::fast_test, t);
      }
    } else if (auxctl_read(nic, 7, &v) == 0) {
      (void)auxctl_write(nic, 7, v | 0x200);
    }
  }
  if (!phy_has(nic, g14e4_phy_keep_aux7_default) && auxctl_read(nic, 7, &v) == 0)
    (void)auxctl_write(nic, 7, v | 0x10);
  return 0;
}

// PHY ids accepted as read from the device. An id missing here is ignored in favour of the
// configuration block or the subsystem table.
constexpr u32 known_phys[] = {0x60008040, 0x60008050, 0x60008070, 0x60008100, 0x60008110, 0x60008160, 0x60008180,
                              0x60008190, 0x600081a0, 0x60008340, 0x60008350, 0x60010140, 0xbc050cc0, 0xbc050ce0,
                              0xbc050ed0, 0xbc050fd0, 0xbc050ff0, 0xdc00ac40, 0x5c0d8a00, 0x5c0d8a20, 0x5c0d8a40};
// Names the PHY for a board by its PCI subsystem ids, for use when neither the PHY nor the
// configuration block gave an id. An id of 0 means there is no copper PHY, and phy_probe then sets
// the serdes flag.
struct subsys_phy {
  u16 vendor, id;
  u32 phy;
};
constexpr subsys_phy subsys_phys[] = {
    {0x14e4, 0x1644, 0x60008050}, {0x14e4, 0x0001, 0x60008110}, {0x14e4, 0x0002, 0x60010140},
    {0x14e4, 0x0003, 0},          {0x14e4, 0x0005, 0x60008110}, {0x14e4, 0x0006, 0x60008110},
    {0x14e4, 0x0007, 0},          {0x14e4, 0x0008, 0x60008110}, {0x14e4, 0x8008, 0x60008110},
    {0x14e4, 0x0009, 0x60008160}, {0x14e4, 0x8009, 0x60008160}, {0x10b7, 0x1000, 0x60008050},
    {0x10b7, 0x1006, 0x60008110}, {0x10b7, 0x1004, 0},          {0x10b7, 0x1007, 0x60008110},
    {0x10b7, 0x1008, 0x60008110}, {0x1028, 0x00d1, 0x60008050}, {0x1028, 0x0106, 0x60008050},
    {0x1028, 0x0109, 0x60008070}, {0x1028, 0x010a, 0x60008070}, {0x0e11, 0x007c, 0x60008110},
    {0x0e11, 0x009a, 0x60008110}, {0x0e11, 0x007d, 0},          {0x0e11, 0x0085, 0x60008110},
    {0x0e11, 0x0099, 0x60008110}, {0x1014, 0x0281, 0},
};

bool phy_known(u32 id) {
  for (u32 k : known_phys)
    if ((id & phy_id_mask) == k) return true;
  return false;
}

// Finds the PHY id from three sources in turn: the PHY itself, the configuration block, the table
// of boards. It then sets what to advertise and, on a copper PHY without link, resets it and
// starts negotiation. set_phy_address and the derived PHY flags must be in place before.
[[nodiscard]] int phy_probe(g14e4_nic* nic, u32 config_phy_id) {
  nic->flags |= g14e4_pause_autoneg;
  nic->flow_control = 3;
  // Management firmware uses the PHY too, so with it present neither the id registers are read nor
  // the PHY reset here; the id then comes from the configuration block or the table.
  bool managed = has(nic, g14e4_mgmt_fw | g14e4_mgmt_engine);
  int rc = 0;
  u32 id = 0xffffffff;
  if (!managed) {
    u32 id1 = 0, id2 = 0;
    rc = phy_read(nic, phy::id1, &id1);
    if (rc == 0) rc = phy_read(nic, phy::id2, &id2);
    // Packs both id registers into one word: the top six bits of id2, then id1, then the low ten
    // bits of id2. id1 0x0020 and id2 0x6050 give 0x60008050.
    if (rc == 0) id = (id2 & 0xfc00) << 16 | id1 << 10 | (id2 & 0x3ff);
  }
  if (rc == 0 && phy_known(id)) {
    nic->phy_id = id;
    if ((id & phy_id_mask) == phy_serdes_id)
      nic->phy_flags |= g14e4_phy_serdes;
    else
      nic->phy_flags &= ~g14e4_phy_serdes;
  } else if (config_phy_id != 0xffffffff) {
    nic->phy_id = config_phy_id;
  } else {
    const subsys_phy* found = nullptr;
    for (const subsys_phy& s : subsys_phys)
      if (s.vendor == nic->subsys_vendor && s.id == nic->subsys_id) found = &s;
    if (!found) return err_nodev;
    nic->phy_id = found->phy;
    if (found->phy == phy_serdes_id || found->phy == 0) nic->phy_flags |= g14e4_phy_serdes;
  }
  nic->speed = 0xffff;
  nic->duplex = 0xff;
  bool ten_100 = phy_has(nic, g14e4_phy_speed_10_100);
  // Serdes offers gigabit alone, 0x30. Copper adds the four slower modes, or has just those, 0x0f,
  // when the chip is limited to 10 and 100.
  if (serdes_any(nic))
    nic->advertising = ten_100 ? 0 : 0x30;
  else
    nic->advertising = ten_100 ? 0x0f : 0x3f;
  if (!serdes_any(nic) && !managed) {
    u32 status = 0;
    int r1 = read_twice(nic, phy::status, &status);
    // A PHY that already has link is left alone, so an established connection survives the probe.
    // A failed status read is treated like no link.
    if (r1 != 0 || !(status & bmsr_link)) {
      if (int r = phy_reset(nic); r != 0) return r;
      u32 v;
      if (!phy_has(nic, g14e4_phy_keep_aux7_default) && auxctl_read(nic, 7, &v) == 0)
        (void)auxctl_write(nic, 7, v | 0x10);
      if (!all_advertised(nic, 0x3f)) {
        advertise(nic, nic->advertising, nic->flow_control);
        (void)phy_write(nic, phy::control, bmcr_autoneg_restart);
      }
    }
  }
  if (phy_class(nic, phy_5401)) {
    if (int r = phy8050_dsp_init(nic); r != 0) return r;
    if (int r = phy8050_dsp_init(nic); r != 0) return r;
  }
  return rc;
}

// Flow control from the local and partner advertisements: bit 0 transmit
// pause, bit 1 receive pause.
u8 resolve_flow(const g14e4_nic* nic, u32 local, u32 partner) {
  if (serdes_any(nic)) {
    bool lp = local & 0x80, la = local & 0x100, pp = partner & 0x80, pa = partner & 0x100;
    if (lp && la) return pp ? 3 : pa ? 2 : 0;
    if (lp) return pp ? 3 : 0;
    if (la) return (pp && pa) ? 1 : 0;
    return 0;
  }
  if (local & partner & pause_both) return 3;
  if (local & partner & pause_asym) {
    if (local & pause_both) return 2;
    if (partner & pause_both) return 1;
  }
  return 0;
}

// Turns the result of resolve_flow into the pause bits of the receive and transmit MAC. A register
// is written only when its value changes, so a repeated link check doesn't disturb a running MAC.
void set_flow(g14e4_nic* nic, u8 flow) {
  u32 rx = (nic->rx_mode & ~4u) | ((flow & 2) ? 4 : 0);
  if (rx != nic->rx_mode) {
    nic->rx_mode = rx;
    reg_write_wait(nic, reg::rx_mac_mode, rx, 0);
  }
  u32 tx = (nic->tx_mode & ~0x10u) | ((flow & 1) ? 0x10 : 0);
  if (tx != nic->tx_mode) {
    nic->tx_mode = tx;
    reg_write_wait(nic, reg::tx_mac_mode, tx, 0);
  }
}

// Decodes the negotiated mode from bits 8 to 10 of the auxiliary status: 0x0700 is 1000 full.
// Where that field says nothing, fast PHYs have separate bits, 3 for speed and 0 for duplex; other
// PHYs end with unknown values.
void speed_duplex(g14e4_nic* nic, u32 aux) {
  switch (aux >> 8 & 7) {
    case 1: nic->speed = 10, nic->duplex = 0; return;
    case 2: nic->speed = 10, nic->duplex = 1; return;
    case 3: nic->speed = 100, nic->duplex = 0; return;
    case 5: nic->speed = 100, nic->duplex = 1; return;
    case 6: nic->speed = 1000, nic->duplex = 0; return;
    case 7: nic->speed = 1000, nic->duplex = 1; return;
    default: break;
  }
  if (phy_has(nic, g14e4_phy_fast)) {
    nic->speed = (aux & 8) ? 100 : 10;
    nic->duplex = aux & 1;
  } else {
    nic->speed = 0xffff;
    nic->duplex = 0xff;
  }
}

// The link decision of steps 7 to 10; true when the link is up.
bool link_decide(g14e4_nic* nic) {
  u32 v = 0;
  bool have_link = false;
  for (u32 i = 0; i < 100 && !have_link; i++) {
    if (read_twice(nic, phy::status, &v) == 0 && (v & bmsr_link))
      have_link = true;
    else
      efi_delay_us(40);
  }
  if (have_link) {
    u32 aux = 0;
    for (u32 i = 0; i < 2000; i++) {
      // The auxiliary status can still read as zero just after link comes up, so a nonzero value
      // is awaited for up to 20 ms plus access time. If none comes, speed_duplex works on the last
      // value read.
      if (phy_read(nic, phy::aux_status, &aux) == 0 && aux != 0) break;
      efi_delay_us(10);
    }
    speed_duplex(nic, aux);
    u32 bmcr = 0;
    for (u32 i = 0; i < 200; i++) {
      if (phy_read(nic, phy::control, &bmcr) == 0 && bmcr != 0 && bmcr != 0x7fff) break;
      efi_delay_us(10);
    }
    if ((bmcr & 0x1000) && all_advertised(nic, nic->advertising)) {
      u32 local = 0, partner = 0;
      if (phy_read(nic, phy::advertise, &local) != 0) local = 0;
      u32 wanted = pause_bits(nic->flow_control);
      bool up = true;
      if (nic->duplex == 1) {
        // In full duplex the pause bits on the wire must match what we want before they are
        // resolved. A mismatch falls through to a new negotiation.
        if ((local & (pause_both | pause_asym)) != wanted) up = false;
        if (up && phy_read(nic, phy::partner, &partner) != 0) partner = 0;
        if (up) {
          set_flow(nic, resolve_flow(nic, local, partner));
          return true;
        }
      } else {
        // Pause frames have no use in half duplex, so a mismatch here just corrects the
        // advertisement for the next negotiation and the link stays up.
        if ((local & (pause_both | pause_asym)) != wanted)
          (void)phy_write(nic, phy::advertise, (local & ~0xc00u) | wanted);
        return true;
      }
    }
  }
  if (phy_has(nic, g14e4_phy_speed_10_100)) nic->advertising &= ~0x30u;
  advertise(nic, nic->advertising, nic->flow_control);
  (void)phy_write(nic, phy::control, bmcr_autoneg_restart);
  if (read_twice(nic, phy::status, &v) == 0 && (v & bmsr_link)) return true;
  return (nic->mac_mode & 0x10) != 0;
}

// Brings the MAC into line with the PHY: clears old link events, prepares the PHY, lets
// link_decide settle the mode, then programs port mode, duplex and timing and reports a change to
// the network layer. Probe, init_hw and link_poll all come through here. No link is not an error;
// a nonzero result means PHY setup failed.
[[nodiscard]] int setup_link(g14e4_nic* nic, bool force_reset) {
  reg_write(nic, reg::mac_event, 0);
  reg_write_wait(nic, reg::mac_status, 0x401018, 40);
  mi_auto_off(nic);
  (void)auxctl_write(nic, 2, 0);
  u32 v = 0;
  // On ASIC 1 to 3 a link that was reported up and is now gone calls for a PHY reset, even when
  // the caller didn't force one.
  bool asic123 = asic(nic) >= 1 && asic(nic) <= 3;
  if (force_reset ||
      (asic123 && ndev_link_ok(nic->dev) && read_twice(nic, phy::status, &v) == 0 && !(v & bmsr_link)))
    (void)phy_reset(nic);
  int rc = 0;
  bool up = false;
  // This PHY needs its DSP values loaded again at each setup. It is then given at least 10 ms to
  // find link, and a revision 1 part that was last at gigabit and finds none is reset and loaded
  // once more.
  if (phy_class(nic, phy_5401)) {
    rc = phy8050_dsp_init(nic);
    if (rc == 0) {
      (void)phy_read(nic, phy::status, &v);
      bool link = false;
      for (u32 i = 0; i < 1000; i++) {
        if (phy_read(nic, phy::status, &v) == 0 && (v & bmsr_link)) {
          efi_delay_us(40);
          link = true;
          break;
        }
        efi_delay_us(10);
      }
      if ((nic->phy_id & 0xf) == 1 && !link && nic->speed == 1000) {
        rc = phy_reset(nic);
        if (rc == 0) rc = phy8050_dsp_init(nic);
      } else if (nic->revision == 0x0000 || nic->revision == 0x0100) {
        (void)phy_write(nic, phy::dsp_data, 0x0a75);
        (void)phy_write(nic, phy::misc_shadow, 0x8c68);
        (void)phy_write(nic, phy::misc_shadow, 0x8d68);
        (void)phy_write(nic, phy::misc_shadow, 0x8c68);
      }
    }
  }
  if (rc == 0) {
    (void)read_twice(nic, phy::irq_status, &v);
    // A set bit masks an interrupt source, and phy_write keeps 16 bits. 0xfffd therefore leaves
    // just bit 1 enabled, for chips that learn of link changes from the PHY.
    if (!phy_has(nic, g14e4_phy_fast))
      (void)phy_write(nic, phy::irq_mask, phy_has(nic, g14e4_phy_link_irq) ? 0xfffffffd : 0xffffffff);
    if (is_asic(nic, 0) || is_asic(nic, 7)) (void)phy_write(nic, phy::ext_control, nic->led_control == 0x800 ? 2 : 0);
    bool relink_only = false;
    // If the shadow bit was not yet set, the setting has just changed under the link, so
    // negotiation is restarted at once and the usual decision is skipped for this round.
    if (phy_has(nic, g14e4_phy_shadow4_fix) && auxctl_read(nic, 4, &v) == 0 && !(v & 0x400)) {
      (void)auxctl_write(nic, 4, v | 0x400);
      relink_only = true;
    }
    if (relink_only) {
      if (phy_has(nic, g14e4_phy_speed_10_100)) nic->advertising &= ~0x30u;
      advertise(nic, nic->advertising, nic->flow_control);
      (void)phy_write(nic, phy::control, bmcr_autoneg_restart);
      up = (read_twice(nic, phy::status, &v) == 0 && (v & bmsr_link)) || (nic->mac_mode & 0x10);
    } else {
      up = link_decide(nic);
    }
  }
  // Port mode is 4 for 10 and 100 and 8 for gigabit, and must match the speed at which the PHY
  // drives the bus. Without link the value is the fastest the PHY can do. Bit 1, set below,
  // selects half duplex.
  nic->mac_mode &= ~0xcu;
  if (up)
    nic->mac_mode |= (nic->speed == 10 || nic->speed == 100) ? 4 : 8;
  else
    nic->mac_mode |= phy_has(nic, g14e4_phy_fast) ? 4 : 8;
  nic->mac_mode &= ~2u;
  if (nic->duplex == 0) nic->mac_mode |= 2;
  if (is_asic(nic, 7)) {
    bool led = up && (nic->led_control == 0x1000 || (phy_class(nic, phy_5411) ? nic->speed != 10 : nic->speed == 10));
    nic->mac_mode = (nic->mac_mode & ~0x400u) | (led ? 0x400 : 0);
  }
  if (phy_class(nic, phy_5411) && nic->revision == 0x7104) {
    nic->mi_mode |= mi_auto_poll;
    reg_write_wait(nic, reg::mi_mode, nic->mi_mode, 80);
  }
  reg_write_wait(nic, reg::mac_mode, nic->mac_mode, 40);
  reg_write_wait(nic, reg::mac_event, 0x1000, 40);
  if (is_asic(nic, 7) && up && nic->speed == 1000 && has(nic, g14e4_pcix_mode | g14e4_pci_high_speed)) {
    efi_delay_us(120);
    reg_write_wait(nic, reg::mac_status, 0x18, 40);
    mem_write(nic, mem::fw_mailbox, 0x4861764b);
  }
  // Clock power management in the PCI Express link control register is turned off at 10 and 100
  // and on otherwise. It is written only on a change.
  if (has(nic, g14e4_clkreq_quirk)) {
    u16 lc = cfg_read16(nic, nic->bus_cap + 0x10);
    u16 want = static_cast<u16>((nic->speed == 10 || nic->speed == 100) ? lc & ~0x100 : lc | 0x100);
    if (want != lc) cfg_write16(nic, nic->bus_cap + 0x10, want);
  }
  // Tells the network layer only when the state differs from what it holds. After a failed setup
  // the state is left as it is.
  if (rc == 0 && up != ndev_link_ok(nic->dev)) {
    if (up)
      ndev_set_link_status(nic->dev, 0);
    else
      ndev_report_link_down(nic->dev);
  }
  // Gigabit half duplex needs a much longer slot time, which is the low byte: 0xff in place of
  // 0x20. ASIC 0x5720 keeps other settings in the upper half, so they are read and carried over.
  u32 lengths = (nic->speed == 1000 && nic->duplex == 0) ? 0x26ff : 0x2620;
  if (is_asic(nic, 0x5720)) lengths |= reg_read(nic, reg::tx_lengths) & 0xffff0000;
  reg_write(nic, reg::tx_lengths, lengths);
  // Statistics updates are stopped while there is no link, by writing an interval of 0, and
  // started again with link.
  if (!has(nic, g14e4_core_gen2)) {
    bool ok = ndev_link_ok(nic->dev);
    reg_write(nic, reg::coal_stats_ticks, ok ? 1000000 : 0);
    u32 r = reg_read(nic, 0x7d28);
    reg_write(nic, 0x7d28, ok ? r | 0xff00 : r & ~0xff00u);
  }
  return rc;
}

// Acts on the link bit that the controller sets in the status block. The bit is cleared before
// setup_link runs, so a change that happens during setup can set it again and is seen in the next
// poll.
void link_poll(g14e4_nic* nic) {
  u32 word = load_le32(nic->status);
  if (!(word & status_link_changed)) return;
  store_le32(nic->status, word & ~status_link_changed);
  (void)setup_link(nic, false);  // a failure shows as the link reported down
}

// ---- Chip identification ----

[[nodiscard]] int eeprom_read(g14e4_nic* nic, u32 offset, u32* value) {
  if (offset >= 0x10000 || offset % 4) return err_inval;
  reg_write(nic, reg::eeprom_address, (reg_read(nic, reg::eeprom_address) & 0x63ff0000) | offset | 0x82000000);
  for (u32 i = 0; i < 1000; i++) {
    if (reg_read(nic, reg::eeprom_address) & 0x40000000) {
      *value = reg_read(nic, reg::eeprom_data);
      return 0;
    }
    delay_ms(1);
  }
  return err_busy;
}

// Each command is sent twice, first with bit 0 set and then without, so the bit acts as a start
// pulse. Completion is awaited for about 1 ms.
[[nodiscard]] int otp_command(g14e4_nic* nic, u32 c) {
  reg_write(nic, reg::otp_control, c | 1);
  reg_write(nic, reg::otp_control, c);
  for (u32 i = 0; i < 100; i++) {
    if (reg_read(nic, reg::otp_status) & 1) return 0;
    efi_delay_us(10);
  }
  return err_busy;
}
// The trim word straddles two 32-bit words: the low half of the one at 0xa0 becomes the upper half
// and the high half of the one at 0x80 the lower. 0xaaaa1234 and 0x5678bbbb give 0x12345678. Any
// failure returns 0, which get_invariants replaces with a default.
u32 otp_read(g14e4_nic* nic) {
  reg_write(nic, reg::otp_mode, 1);
  if (otp_command(nic, 8) != 0) return 0;
  reg_write(nic, reg::otp_address, 0xa0);
  if (otp_command(nic, 0) != 0) return 0;
  u32 high = reg_read(nic, reg::otp_data);
  reg_write(nic, reg::otp_address, 0x80);
  if (otp_command(nic, 0) != 0) return 0;
  return high << 16 | reg_read(nic, reg::otp_data) >> 16;
}

// Zero in the low two bits of the power management control word is full power, D0. Bit 15 is the
// wake event status, which is cleared by writing 1. host_control goes first because register
// access through the window depends on it.
void set_power_d0(g14e4_nic* nic) {
  cfg_write32(nic, cfg::host_control, nic->host_control);
  if (nic->pm_cap) {
    u16 pm = cfg_read16(nic, nic->pm_cap + 4);
    cfg_write16(nic, nic->pm_cap + 4, static_cast<u16>((pm & ~3u) | 0x8000));
  }
  reg_write_wait(nic, reg::local_control, nic->local_control, 100);
}

// Moves the core off its alternate clock in steps. The switch bit is first written with the
// alternate clock still selected and then without, with a wait after each write. The bits kept in
// clock_control are reused by chip_reset and init_hw.
void switch_clocks(g14e4_nic* nic) {
  if (has(nic, g14e4_power_unit_present)) return;
  u32 clock = reg_read(nic, reg::clock_control);
  nic->clock_control = clock & 0x60001f;
  if (has(nic, g14e4_core_gen2)) {
    if (clock & 0x100000) reg_write_wait(nic, reg::clock_control, nic->clock_control | 0x100000, 40);
  } else if (clock & 0x40000) {
    reg_write_wait(nic, reg::clock_control, nic->clock_control | 0x41000, 40);
    reg_write_wait(nic, reg::clock_control, nic->clock_control | 0x1000, 40);
  }
  reg_write_wait(nic, reg::clock_control, nic->clock_control, 40);
}

// Chips of the latest generation share one management bus between their functions, so the address
// follows the PCI function: function 1 uses 2, or 9 when its port is serdes. Must run before the
// first PHY access.
void set_phy_address(g14e4_nic* nic) {
  if (!has(nic, g14e4_core_gen6)) {
    nic->phy_address = 1;
    return;
  }
  u32 fn = pci_location_function(nic->func->location);
  bool serdes = nic->revision == 0x05717000 ? (reg_read(nic, 0x3664) & 0x20) != 0
                                            : (reg_read(nic, reg::serdes_bit) & 0x100) != 0;
  nic->phy_address = static_cast<u8>((fn & 7) + 1 + (serdes ? 7 : 0));
}

bool device_is(const g14e4_nic* nic, u16 d) { return nic->func->device == d; }
bool vendor_device_is(const g14e4_nic* nic, u16 d) { return nic->func->vendor == 0x14e4 && nic->func->device == d; }

// The modes 0, 8, 0x8000, 0x10000 and 0x18000 are matched as whole values, so a combination such
// as 0x8008 gets the default 0x800.
u32 led_from_mode(const g14e4_nic* nic, u32 mode) {
  switch (mode) {
    case 0: return (is_asic(nic, 0) || is_asic(nic, 7)) ? 0x800 : 0;
    case 0x8: return 0x1000;
    case 0x8000: return (nic->revision == 0x4000 || nic->revision == 0x4001) ? 0x4000 : 0x5800;
    case 0x10000: return 0x2000;
    case 0x18000: return nic->revision == 0x4000 ? 0x8000 : 0x9800;
    default: return 0x800;
  }
}

// The NIC configuration block the boot code leaves; the PHY id it names
// (0xffffffff: none).
u32 read_config_block(g14e4_nic* nic) {
  if (mem_read(nic, mem::config_signature) != fw_magic) return 0xffffffff;
  u32 word = mem_read(nic, mem::config_word);
  u32 version = mem_read(nic, mem::config_version) >> 16;
  u32 w = mem_read(nic, mem::config_phy_id);
  // The same packing as in phy_probe, with id1 in the upper and id2 in the lower half of the word:
  // 0x00206050 becomes 0x60008050.
  u32 phy_id = w ? ((w & 0xfc00) << 16) | ((w >> 16) << 10) | (w & 0x3ff) : 0;
  // The second word exists from version 1 on and not on ASIC 0, 1 and 7. It stays 0 otherwise, so
  // the flags taken from it below stay off.
  u32 word2 = 0;
  if (!is_asic(nic, 0) && !is_asic(nic, 1) && !is_asic(nic, 7) && version >= 1 && version <= 255)
    word2 = mem_read(nic, mem::config_word2);
  nic->config_word = word;
  if ((word & 0x30) == 0x20) nic->phy_flags |= has(nic, g14e4_core_gen2) ? g14e4_phy_mii_serdes : g14e4_phy_serdes;
  u32 mode = has(nic, g14e4_core_gen3) ? word2 & 0x1800c : word & 0xc;
  nic->led_control = led_from_mode(nic, mode);
  if ((is_asic(nic, 0) || is_asic(nic, 7)) && nic->subsys_vendor == 0x1028) nic->led_control = 0x1000;
  if (step(nic) == 0x57840) nic->led_control = 0x800;
  if (!(word & 0x100)) {
    nic->flags &= ~g14e4_eeprom_write_protect;
    nic->flags |= g14e4_eeprom_unprotected;
  }
  if (word & 0x80) {
    nic->flags |= g14e4_mgmt_fw;
    // The engine flag is set only together with the firmware flag. pause_fw depends on the
    // difference, as it talks to firmware but not to the engine.
    if (word & 0x200000) nic->flags |= g14e4_mgmt_engine;
  }
  if (word2 & 0x20000) nic->phy_flags |= g14e4_phy_shadow4_fix;
  if (word2 & 0x40000) nic->phy_flags |= g14e4_phy_serdes_cfg_skip;
  return phy_id;
}

u32 read_revision(g14e4_nic* nic, u32 host_control) {
  u32 rev = host_control >> 16;
  // A top digit of 0xf means that the revision doesn't fit here and is found in a separate
  // configuration register. Which of three registers holds it depends on the device id.
  if ((rev >> 12) == 0xf) {
    u16 d = nic->func->device;
    u32 where = cfg::product_id_bc;
    if (d == 0x1655 || d == 0x1656 || d == 0x1657 || d == 0x165f) where = cfg::product_id_f4;
    if (d == 0x16b0 || d == 0x16b1 || d == 0x16b2 || d == 0x16b4 || d == 0x16b5 || d == 0x16b6 || d == 0x1682 ||
        d == 0x1686)
      where = cfg::product_id_fc;
    rev = cfg_read32(nic, where);
  }
  // Revision 0x5000 is treated as 0x6000, so asic() gives 6 and the chip follows the rules for
  // that one.
  return rev == 0x5000 ? 0x6000 : rev;
}

// The generation flags are nested: each newer one implies all the older ones, so a test for gen2
// means gen2 or later. The lines must stay in this order, newest first, because each one relies on
// the flag set before it.
void chip_generations(g14e4_nic* nic) {
  u32 a = asic(nic);
  if (a == 0x5717 || a == 0x5719 || a == 0x5720) nic->flags |= g14e4_core_gen6;
  if (a == 0x57766 || a == 0x57785 || has(nic, g14e4_core_gen6)) nic->flags |= g14e4_core_gen5;
  if (a == 0xa || a == 0xb || a == 0x5761 || a == 0x5784 || a == 0x5785 || a == 0x57780 || has(nic, g14e4_core_gen5))
    nic->flags |= g14e4_core_gen4;
  if (a == 4 || a == 6 || a == 0xc || has(nic, g14e4_core_gen4)) nic->flags |= g14e4_core_gen3;
  if (a == 3 || has(nic, g14e4_core_gen3)) nic->flags |= g14e4_core_gen2;
}

// Chooses the PHY corrections for dsp_fixups and phy_reset. The chip generation and the serdes
// flags from the configuration block must be known by now. Corrections 3 and 4 exclude each other,
// because one needs later to be false and the other true.
void derive_phy_flags(g14e4_nic* nic) {
  u32 a = asic(nic);
  if (a == 0xc) nic->phy_flags |= g14e4_phy_fast;
  if (a == 7 || (a == 3 && nic->revision != 0x3000 && nic->revision != 0x3001) ||
      phy_has(nic, g14e4_phy_serdes | g14e4_phy_mii_serdes | g14e4_phy_fast))
    nic->phy_flags |= g14e4_phy_keep_aux7_default;
  if (step(nic) == 0x10 || step(nic) == 0x20) nic->phy_flags |= g14e4_phy_dsp_fixup_1;
  if (nic->revision == 0x2000) nic->phy_flags |= g14e4_phy_dsp_fixup_2;
  bool base = has(nic, g14e4_core_gen2) && !phy_has(nic, g14e4_phy_fast) && a != 0x5785 && a != 0x57780 &&
              !has(nic, g14e4_core_gen5);
  bool later = a == 0xa || a == 0xb || a == 0x5784 || a == 0x5761;
  if (base && later && !device_is(nic, 0x165a) && !device_is(nic, 0x1674)) {
    nic->phy_flags |= g14e4_phy_dsp_fixup_4;
    if (device_is(nic, 0x1673)) nic->phy_flags |= g14e4_phy_dsp_fixup_4_trim;
  }
  if (base && !later) nic->phy_flags |= g14e4_phy_dsp_fixup_3;
}

// True for chips limited to 10 and 100. Some are known by device id, ASIC 1 by board bits in the
// miscellaneous configuration register, and fast PHYs by their flag.
bool speed_10_100(g14e4_nic* nic, u32 misc) {
  u32 a = asic(nic);
  if (a == 1 && ((misc & 0x1e000) == 0x4000 || (misc & 0x1e000) == 0x8000)) return true;
  if (a == 3 && (vendor_device_is(nic, 0x170d) || vendor_device_is(nic, 0x170e) || vendor_device_is(nic, 0x166e)))
    return true;
  if (vendor_device_is(nic, 0x167e) || vendor_device_is(nic, 0x16fe) || vendor_device_is(nic, 0x167f)) return true;
  if (device_is(nic, 0x1694) || device_is(nic, 0x16b2) || device_is(nic, 0x16b6)) return true;
  return phy_has(nic, g14e4_phy_fast);
}

// Works out what the chip is and how to drive it, and leaves the result in nic. The order counts:
// the revision decides the generation, that decides bus and mailbox handling, and NIC memory and
// the PHY can be read only after that. It ends with phy_probe, whose result it returns.
[[nodiscard]] int get_invariants(g14e4_nic* nic) {
  // Turns off memory write and invalidate in the PCI command register.
  cfg_write16(nic, cfg::command, static_cast<u16>(cfg_read16(nic, cfg::command) & ~0x10u));
  u32 hc = cfg_read32(nic, cfg::host_control);
  nic->revision = read_revision(nic, hc);
  nic->host_control = (hc & 0xffff0000) | 0x9a;
  // The indirect windows are enabled through this register, so it is written before the first
  // reg_read. The revision in the upper half is preserved.
  cfg_write32(nic, cfg::host_control, nic->host_control);
  chip_generations(nic);
  u32 state = cfg_read32(nic, cfg::pci_state);
  u32 a = asic(nic);
  if (u32 cap = pci_capability_find(nic->func, cap_express); cap) {
    nic->flags |= g14e4_pci_express;
    nic->bus_cap = cap;
    // Bit 8 of link control is the clock power management enable. Whether firmware left it on
    // decides between two different corrections, so it is read before the driver changes it.
    u16 lc = cfg_read16(nic, cap + 0x10);
    bool clkreq = lc & 0x100;
    if (clkreq && (a == 0x5761 || a == 0x5784 || nic->revision == 0x57780000 || nic->revision == 0x57780001))
      nic->flags |= g14e4_clkreq_quirk;
    if (!clkreq && nic->revision == 0x05717000) nic->flags |= g14e4_reg7c04_quirk;
  } else if (a == 0x5785) {
    nic->flags |= g14e4_pci_express;
  } else if (!has(nic, g14e4_core_gen2)) {
    // Chips before gen2 that have no PCI Express must show a PCI-X capability, even when the bus
    // runs in plain PCI mode. The state bit tells which of the two is in use.
    u32 cap = pci_capability_find(nic->func, cap_pcix);
    if (!cap) return err_io;
    nic->bus_cap = cap;
    if (!(state & 4)) nic->flags |= g14e4_pcix_mode;
  }
  nic->pm_cap = pci_capability_find(nic->func, cap_pm);
  nic->cache_line = cfg_read8(nic, cfg::cache_line);
  nic->latency = cfg_read8(nic, cfg::latency);
  // ASIC 1 needs a latency timer of at least 64. The value is also kept in nic because chip_reset
  // writes it back.
  if (a == 1 && nic->latency < 64) {
    nic->latency = 64;
    cfg_write8(nic, cfg::latency, 64);
  }
  // For this step in PCI-X mode, power state D0 is forced with wake events enabled, and parity and
  // system error reporting are turned on in the command register.
  if (step(nic) == 0x71 && has(nic, g14e4_pcix_mode)) {
    if (nic->pm_cap) {
      u32 pm = cfg_read32(nic, nic->pm_cap + 4);
      cfg_write32(nic, nic->pm_cap + 4, (pm & ~3u) | 0x100);
    }
    cfg_write16(nic, cfg::command, static_cast<u16>(cfg_read16(nic, cfg::command) | 0x140));
  }
  if (state & 8) nic->flags |= g14e4_pci_high_speed;
  if (nic->revision == 0x2000 && !(state & 0x2000)) cfg_write32(nic, cfg::pci_state, state | 0x2000);
  // Chosen before the first mailbox write. ASIC 0xc uses the mapped registers, the others
  // configuration space.
  if (a == 0xc) {
    nic->mbox_read = mbox_read_direct;
    nic->mbox_write = nic->tx_mbox_write = nic->rx_mbox_write = mbox_write_direct;
  } else {
    nic->mbox_read = mbox_read_indirect;
    nic->mbox_write = mbox_write_indirect;
    nic->tx_mbox_write = nic->rx_mbox_write = ring_mbox_write_indirect;
  }
  // Goes to D0 before NIC memory and the PHY are touched. The delay gives the chip time to leave a
  // lower power state.
  if (nic->pm_cap) {
    u16 pm = cfg_read16(nic, nic->pm_cap + 4);
    cfg_write16(nic, nic->pm_cap + 4, static_cast<u16>(pm & ~3u));
    delay_ms(1);
  }
  cfg_write32(nic, cfg::host_control, nic->host_control);
  // The memory arbiter must be on for NIC memory to be read, which read_config_block does next.
  reg_or(nic, reg::arbiter_mode, enable);

  // Defaults for boards whose configuration block is missing. They are set before the block is
  // read so that it can override them.
  nic->led_control = 0x800;
  nic->flags |= g14e4_eeprom_write_protect;
  u32 config_phy = read_config_block(nic);
  if (nic->subsys_vendor == 0x161f && (nic->subsys_id == 0x2063 || nic->subsys_id == 0x205a))
    nic->flags &= ~g14e4_eeprom_write_protect;
  if (a == 0x5761 || a == 0x5784 || a == 0x5785 || a == 0x57780 || has(nic, g14e4_core_gen5))
    nic->flags |= g14e4_power_unit_present;
  nic->local_control = 0x1000008;
  // Boards with write protection get the bits that keep it active. The decision comes after the
  // configuration block and the one subsystem exception, which both change the flag.
  if (a == 7 || has(nic, g14e4_eeprom_write_protect))
    nic->local_control = 0x1009008;
  else if (a == 6)
    nic->local_control = 0x1000048;
  if (a == 0x57780 || a == 0xa || a == 0x57785) nic->local_control |= 0x10;
  if (device_is(nic, 0x1688) || device_is(nic, 0x1681)) {
    nic->local_control |= 0x10;
    if (has(nic, g14e4_eeprom_unprotected)) nic->local_control |= 0x4810;
  }
  set_power_d0(nic);
  derive_phy_flags(nic);
  if (a == 0x5784 && step(nic) != 0x57840) {
    // If the word can't be read a default is used, so otp is nonzero on these chips and phy_reset
    // applies the trim.
    nic->otp = otp_read(nic);
    if (!nic->otp) nic->otp = 0x286c1640;
  }
  nic->coal_mode = (step(nic) == 0x70 || step(nic) == 0x71) ? 0 : 0x100;
  nic->mi_mode = has(nic, g14e4_power_unit_present) ? 0x8000 : 0xc0000;
  if (a == 0x5717 || nic->revision == 0x05719000 || nic->revision == 0x05720000) {
    nic->coal_mode |= 4;
    nic->general_mode |= 0x10000000;
  }
  set_phy_address(nic);
  u32 gm = reg_read(nic, reg::general_mode);
  // Bits that the boot code owns are kept and the rest comes from the driver's copy. ASIC 0x5720
  // has a different set of them.
  reg_write(nic, reg::general_mode, (gm & (a == 0x5720 ? 0x580c0 : 0x10000)) | nic->general_mode);
  switch_clocks(nic);
  reg_write(nic, reg::reg7c, 0);
  efi_delay_us(50);
  u32 misc = reg_read(nic, reg::misc_config);
  if (a == 3 && (misc & 0x16000) == 0x10000) nic->flags |= g14e4_asic3_variant;
  // With tagged status the controller numbers its status updates, and irq_enable acknowledges by
  // number. The mode must be switched on in both coalescing mode and host control, so both copies
  // are changed here.
  if (!has(nic, g14e4_asic3_variant) && a != 7) {
    nic->flags |= g14e4_tagged_status;
    nic->coal_mode |= 0x600;
    nic->host_control |= 0x200;
    cfg_write32(nic, cfg::host_control, nic->host_control);
  }
  // With a management engine these bits must stay on in the MAC mode, or its traffic would stop.
  // init_hw adds them again when it builds the value anew.
  nic->mac_mode = has(nic, g14e4_mgmt_engine) ? 0x18000000 : 0;
  if (speed_10_100(nic, misc)) nic->phy_flags |= g14e4_phy_speed_10_100;
  // Comes last but one because it uses the PHY address, the flags and, when it resets the PHY, the
  // trim word from above.
  if (int rc = phy_probe(nic, config_phy); rc != 0) return rc;
  if (a == 7 && !phy_has(nic, g14e4_phy_serdes)) nic->phy_flags |= g14e4_phy_link_irq;
  return 0;
}

// Picks the buffer manager limits by generation. ASIC 0xc is gen2 but has less memory, so two of
// its values are lowered. init_hw writes entries 0, 1, 2, 6 and 7, those for standard frames.
void set_watermarks(g14e4_nic* nic) {
  static constexpr u32 profile_a[8] = {0, 0x2a, 0xa0, 0, 0x7e, 0xea, 5, 10};
  static constexpr u32 profile_b[8] = {0, 0x10, 0x60, 0, 0x4b, 0x96, 5, 10};
  static constexpr u32 profile_c[8] = {0x50, 0x20, 0x60, 0x130, 0x98, 0x17c, 5, 10};
  const u32* p = has(nic, g14e4_core_gen5) ? profile_a : has(nic, g14e4_core_gen2) ? profile_b : profile_c;
  for (u32 i = 0; i < 8; i++) nic->watermarks[i] = p[i];
  if (has(nic, g14e4_core_gen2) && !has(nic, g14e4_core_gen5) && is_asic(nic, 0xc)) {
    nic->watermarks[1] = 4;
    nic->watermarks[2] = 0x10;
  }
}

// Rejects group addresses, which have bit 0 of the first byte set, and the all-zero address.
bool valid_address(const u8* a) {
  if (a[0] & 1) return false;
  for (u32 i = 0; i < 6; i++)
    if (a[i]) return true;
  return false;
}

// Looks for the station address in NIC memory, where boot code leaves it, then in the EEPROM, then
// in the MAC registers. Only the first source is checked before it is accepted; the result as a
// whole is checked at the end.
[[nodiscard]] int get_mac(g14e4_nic* nic) {
  u8* a = nic->dev->hw_address;
  u32 high = mem_read(nic, mem::mac_high);
  if (high >> 16 == mac_signature) {
    u32 low = mem_read(nic, mem::mac_low);
    // The first two bytes are in the low half of the high word, below the signature: 0x484b0211
    // gives 0x02 and 0x11. The low word holds the other four, most significant first.
    const u8 m[6] = {static_cast<u8>(high >> 8), static_cast<u8>(high), static_cast<u8>(low >> 24),
                     static_cast<u8>(low >> 16), static_cast<u8>(low >> 8), static_cast<u8>(low)};
    if (valid_address(m)) {
      memcpy(a, m, 6);
      return 0;
    }
  }
  // Each port has its own place in the EEPROM. With gen6, function 3 reads at 0xcc + 0x18c =
  // 0x258. ASIC 2 tells its ports apart by a register bit instead of the function number.
  u32 offset = 0x7c;
  u32 fn = pci_location_function(nic->func->location);
  if (is_asic(nic, 2)) {
    offset = (reg_read(nic, 0xb8) & 4) ? 0xcc : 0x7c;
  } else if (has(nic, g14e4_core_gen6)) {
    offset = (fn & 1) ? 0xcc : 0x7c;
    if (fn >= 2) offset += 0x18c;
  } else if (is_asic(nic, 0xc)) {
    offset = 0x10;
  }
  u32 w0 = 0, w1 = 0;
  if (eeprom_read(nic, offset, &w0) == 0 && eeprom_read(nic, offset + 4, &w1) == 0) {
    // EEPROM bytes come in the opposite order: the first address byte is bits 16 to 23 of the
    // first word and the second is bits 24 to 31, so 0x1102 in its upper half gives 0x02 and 0x11.
    const u8 m[6] = {static_cast<u8>(w0 >> 16), static_cast<u8>(w0 >> 24), static_cast<u8>(w1),
                     static_cast<u8>(w1 >> 8),  static_cast<u8>(w1 >> 16), static_cast<u8>(w1 >> 24)};
    memcpy(a, m, 6);
  } else {
    u32 h = reg_read(nic, reg::mac_address), l = reg_read(nic, reg::mac_address + 4);
    const u8 m[6] = {static_cast<u8>(h >> 8),  static_cast<u8>(h),      static_cast<u8>(l >> 24),
                     static_cast<u8>(l >> 16), static_cast<u8>(l >> 8), static_cast<u8>(l)};
    memcpy(a, m, 6);
  }
  return valid_address(a) ? 0 : err_inval;
}

// Moves size bytes once between host memory and a NIC buffer at 0x2100. It builds an eight-word
// descriptor in NIC memory, puts it on the read or write queue, and waits about 4 ms for its
// address to appear on the completion queue. The controller must be idle, as its queues are reset
// first.
[[nodiscard]] int dma_test(g14e4_nic* nic, u32 bus, u32 size, bool to_device) {
  static constexpr u32 cleared[] = {reg::dma_read_dequeue, reg::dma_write_dequeue, reg::rdma_mode + 4,
                                    reg::wdma_mode + 4,      reg::bufmgr_mode,        reg::ftq_reset};
  for (u32 r : cleared) reg_write(nic, r, 0);
  u32 d[8] = {0, bus, mem::dma_buffer, size | (to_device ? 0x0d02u : 0x1007u) << 16, 5, 0, 0, 0};
  reg_write_wait(nic, to_device ? reg::rdma_mode : reg::wdma_mode, enable, 40);
  for (u32 i = 0; i < 8; i++) {
    // The window is set for each word and put back to 0 after the last, as in mem_write.
    cfg_write32(nic, cfg::mem_window, mem::dma_descriptor + 4 * i);
    cfg_write32(nic, cfg::mem_data, d[i]);
  }
  cfg_write32(nic, cfg::mem_window, 0);
  reg_write(nic, to_device ? reg::dma_high_enqueue : reg::dma_write_enqueue, mem::dma_descriptor);
  u32 done = to_device ? reg::dma_read_dequeue : reg::dma_write_dequeue;
  for (u32 i = 0; i < 40; i++) {
    if ((reg_read(nic, done) & 0xffff) == mem::dma_descriptor) return 0;
    efi_delay_us(100);
  }
  return err_nodev;
}

// Sends a counting pattern to the NIC and back and compares. The first round runs without a write
// boundary; if data differs it is repeated with 16 bytes, and a difference then is an error. A
// transfer that fails ends the test at once.
[[nodiscard]] int dma_self_test(g14e4_nic* nic, u32* words) {
  nic->dma_control &= ~write_boundary_mask;
  reg_write(nic, reg::dma_control, nic->dma_control);
  int rc = 0;
  for (;;) {
    for (u32 i = 0; i < dma_test_bytes / 4; i++) words[i] = i;
    rc = dma_test(nic, bus32(words), dma_test_bytes, true);
    if (rc != 0) break;
    // Without clearing the buffer, a write that never arrived would leave the old pattern and look
    // like a success.
    memset(words, 0, dma_test_bytes);
    rc = dma_test(nic, bus32(words), dma_test_bytes, false);
    if (rc != 0) break;
    bool same = true;
    for (u32 i = 0; i < dma_test_bytes / 4 && same; i++) same = words[i] == i;
    if (same) break;
    if ((nic->dma_control & write_boundary_mask) == write_boundary_16) return err_nodev;
    nic->dma_control = (nic->dma_control & ~write_boundary_mask) | write_boundary_16;
    reg_write(nic, reg::dma_control, nic->dma_control);
  }
  // The 16-byte boundary is used even if the first round passed, so what the test really decides
  // is whether the device works at all.
  if ((nic->dma_control & write_boundary_mask) != write_boundary_16) {
    nic->dma_control = (nic->dma_control & ~write_boundary_mask) | write_boundary_16;
    reg_write(nic, reg::dma_control, nic->dma_control);
  }
  return rc;
}

// Chooses the DMA control word by bus type and chip. Example: ASIC 1 in PCI-X mode with clock 6
// gets 0x769c4000. Just ASIC 0 and 7 then run the self test. Gen5 chips take a short cut, and
// init_hw merges their value into the register.
[[nodiscard]] int dma_setup(g14e4_nic* nic) {
  if (has(nic, g14e4_core_gen5)) {
    nic->dma_control = 1;
    return 0;
  }
  u32 a = asic(nic);
  u32 v = 0x76000000;
  if (has(nic, g14e4_pci_express)) {
    v = 0x76180000;
  } else if (!has(nic, g14e4_pcix_mode)) {
    v = (a == 3 || a == 4) ? 0x763f0000 : 0x763f000f;
  } else if (a == 1 || a == 2) {
    u32 clock = reg_read(nic, reg::clock_control) & 0x1f;
    if (clock == 6 || clock == 7) v |= 0x4000;
    v |= 0x980000 | (a == 1 ? 0x40000 : 0x70000);
  } else if (a == 8) {
    v = 0x76144000;
  } else if (a == 9) {
    v = 0x76148000;
  } else {
    v = 0x761b000f;
  }
  if (a == 1 || a == 2) v &= ~0xfu;
  if (a == 0 || a == 7) v |= 0xc00000;
  nic->dma_control = v;
  reg_write(nic, reg::dma_control, v);
  if (a != 0 && a != 7) return 0;
  auto* words = static_cast<u32*>(heap_alloc_aligned(dma_test_bytes, ring_align, 0));
  if (!words) return err_nomem;
  int rc = dma_self_test(nic, words);
  heap_free_sized(words, dma_test_bytes);
  return rc;
}

// ---- Halt, reset and initialisation ----

void irq_disable(g14e4_nic* nic) {
  cfg_write32(nic, cfg::host_control, nic->host_control | 2);
  nic->mbox_write(nic, mbox::irq, 1);
}
// Unmasks in the reverse of how irq_disable masks, then makes the controller look for pending
// work, so an update that came in while masked isn't lost. Without tagged status the kick goes
// through local control, and only if the status block is marked updated.
void irq_enable(g14e4_nic* nic) {
  cfg_write32(nic, cfg::host_control, nic->host_control & ~2u);
  nic->coal_kick = nic->coal_mode | 2;
  nic->mbox_write(nic, mbox::irq, nic->last_tag << 24);
  if (!has(nic, g14e4_tagged_status) && nic->status && (load_le32(nic->status) & status_updated))
    reg_write(nic, reg::local_control, nic->local_control | 4);
  else
    reg_write(nic, reg::coal_mode, nic->coal_kick);
}

// Writes the station address into its four register pairs; slot 1 can be left out. A chip reset
// loses them, so halt and init_hw call this after resetting.
void set_mac_regs(g14e4_nic* nic, bool skip_slot_1) {
  const u8* a = nic->dev->hw_address;
  u32 high = u32{a[0]} << 8 | a[1];
  u32 low = u32{a[2]} << 24 | u32{a[3]} << 16 | u32{a[4]} << 8 | a[5];
  for (u32 i = 0; i < 4; i++) {
    if (i == 1 && skip_slot_1) continue;
    reg_write(nic, reg::mac_address + 8 * i, high);
    reg_write(nic, reg::mac_address + 8 * i + 4, low);
  }
  if (is_asic(nic, 1) || is_asic(nic, 2))
    for (u32 i = 0; i < 12; i++) {
      reg_write(nic, reg::mac_address_extra + 8 * i, high);
      reg_write(nic, reg::mac_address_extra + 8 * i + 4, low);
    }
  // The seed for the backoff after collisions comes from the address, so stations on one segment
  // differ. Six bytes of 0xff add up to 1530, more than the 10-bit field takes, hence the mask.
  u32 sum = 0;
  for (u32 i = 0; i < 6; i++) sum += a[i];
  reg_write(nic, reg::backoff_seed, sum & 0x3ff);
}

// Waits at most about 2.5 ms for firmware to clear its event bit, and returns the same way if it
// doesn't.
void wait_fw_event(g14e4_nic* nic) {
  for (u32 i = 0; i < 250; i++) {
    if (!(reg_read(nic, reg::fw_event) & 0x4000)) return;
    efi_delay_us(10);
  }
}
// Asks management firmware to stop touching the chip before a reset. The event bit must be clear
// before a new command is put into NIC memory, and the second wait gives firmware time to take it.
void pause_fw(g14e4_nic* nic) {
  if (!has(nic, g14e4_mgmt_fw) || has(nic, g14e4_mgmt_engine)) return;
  wait_fw_event(nic);
  mem_write(nic, mem::fw_command, 2);
  reg_write_wait(nic, reg::fw_event, reg_read(nic, reg::fw_event) | 0x4000, 0);
  wait_fw_event(nic);
}

// Clears a block's enable bit and waits up to about 100 ms for the block to confirm. The five
// blocks named here don't exist as separate units from gen2 on, so they count as stopped.
[[nodiscard]] int stop_block(g14e4_nic* nic, u32 r) {
  if (has(nic, g14e4_core_gen2) && (r == reg::rx_list_selector || r == reg::mbuf_cluster_free ||
                                     r == reg::arbiter_mode || r == reg::bufmgr_mode || r == reg::mbuf_stats))
    return 0;
  reg_write_wait(nic, r, reg_read(nic, r) & ~enable, 0);
  for (u32 i = 0; i < 1000; i++) {
    efi_delay_us(100);
    if (!(reg_read(nic, r) & enable)) return 0;
  }
  return err_nodev;
}

// Stops the chip from the outside in: reception first, so no new work arrives, then the processing
// blocks, the transmit MAC, the DMA blocks, and last the memory that they all use. It carries on
// past a block that won't stop. stop_block fails with one single code, so combining results with
// OR keeps that code intact.
int abort_hw(g14e4_nic* nic) {
  irq_disable(nic);
  nic->rx_mode &= ~enable;
  reg_write_wait(nic, reg::rx_mac_mode, nic->rx_mode, 0);
  efi_delay_us(10);
  int rc = 0;
  static constexpr u32 receive_side[] = {reg::rbdi_mode, reg::rx_list_placement, reg::rx_list_selector,
                                         reg::rdbdi_mode, reg::rdc_mode,          reg::rbdc_mode,
                                         reg::sbdi_mode,  reg::sbdc_mode,         reg::sdi_mode,
                                         reg::rdma_mode,  reg::sdc_mode,          reg::mbuf_stats,
                                         reg::sbds_mode};
  static constexpr u32 dma_side[] = {reg::coal_mode, reg::wdma_mode, reg::mbuf_cluster_free};
  static constexpr u32 memory_side[] = {reg::bufmgr_mode, reg::arbiter_mode};
  for (u32 r : receive_side) rc |= stop_block(nic, r);
  nic->mac_mode &= ~0x200000u;
  reg_write_wait(nic, reg::mac_mode, nic->mac_mode, 0);
  efi_delay_us(40);
  nic->tx_mode &= ~enable;
  reg_write_wait(nic, reg::tx_mac_mode, nic->tx_mode, 0);
  for (u32 i = 0; i < 1000; i++) {
    if (!(reg_read(nic, reg::tx_mac_mode) & enable)) break;
    efi_delay_us(100);
  }
  for (u32 r : dma_side) rc |= stop_block(nic, r);
  // The queues are reset once the DMA blocks that use them are stopped: all bits on, then off.
  reg_write(nic, reg::ftq_reset, 0xffffffff);
  reg_write(nic, reg::ftq_reset, 0);
  for (u32 r : memory_side) rc |= stop_block(nic, r);
  if (nic->status) memset(nic->status, 0, status_bytes);
  return rc;
}

// Resets the core and restores what that destroys: configuration space, bus settings, arbiter,
// general mode and port mode. It then waits for the boot code. Callers must have put fw_magic in
// the mailbox first, or the wait couldn't tell a finished boot. Rings and MAC settings are left to
// init_hw.
[[nodiscard]] int chip_reset(g14e4_nic* nic) {
  u32 a = asic(nic);
  nic->pci_command = cfg_read16(nic, cfg::command);
  if (a == 6 || has(nic, g14e4_core_gen4)) reg_write(nic, 0x6894, 0);
  if (nic->status) {
    // Cleared before the reset, with a barrier, so that no index from before it is taken for a new
    // one.
    store_le32(nic->status, 0);
    store_le32(nic->status + sb_tag, 0);
  }
  nic->last_tag = 0;
  mb();
  if (a == 0x57780) reg_write(nic, 0x7d54, (reg_read(nic, 0x7d54) & ~8u) | 0x80);
  u32 word = 1;
  if (has(nic, g14e4_pci_express)) {
    if (a != 0x5785 && !has(nic, g14e4_core_gen5) && reg_read(nic, 0x7e2c) == 0x60) reg_write(nic, 0x7e2c, 0x20);
    // On PCI Express the bit is written ahead and then again with the reset itself, so the bus
    // link isn't reset along with the core.
    if (nic->revision != 0x4000) {
      reg_write(nic, reg::misc_config, 0x20000000);
      word |= 0x20000000;
    }
  }
  if (a == 0xc) {
    reg_or(nic, reg::cpu_mode, 0x8000000);
    reg_and(nic, 0x6890, ~0x400000u);
  }
  if (has(nic, g14e4_core_gen2) && !has(nic, g14e4_power_unit_present)) word |= 0x4000000;
  // This write starts the reset. Register access is not dependable for a while, so the following
  // step is a delay and a configuration read, then another delay.
  reg_write(nic, reg::misc_config, word);
  efi_delay_us(120);
  (void)cfg_read32(nic, cfg::command);
  efi_delay_us(120);
  if (has(nic, g14e4_pci_express) && nic->bus_cap) {
    if (nic->revision == 0x4000) {
      // Revision 0x4000 needs half a second for its bus link to train again.
      for (u32 i = 0; i < 5000; i++) efi_delay_us(100);
      cfg_write32(nic, cfg::reg_c4, cfg_read32(nic, cfg::reg_c4) | 0x8000);
    }
    // Clears relaxed ordering and no-snoop in device control, so DMA writes arrive in order and
    // coherent with the cache. Older chips also get the smallest payload size. Writing 0xf to the
    // status register next to it clears the four recorded error bits.
    u16 dc = cfg_read16(nic, nic->bus_cap + 8);
    dc &= static_cast<u16>(~0x810u);
    if (!has(nic, g14e4_power_unit_present)) dc &= static_cast<u16>(~0xe0u);
    cfg_write16(nic, nic->bus_cap + 8, dc);
    cfg_write16(nic, nic->bus_cap + 0xa, 0xf);
  }
  // The windows must be opened again before any register access, which is why host control comes
  // first among the restored values.
  cfg_write32(nic, cfg::host_control, nic->host_control);
  cfg_write32(nic, cfg::pci_state, (nic->revision == 0x2000 && has(nic, g14e4_pcix_mode)) ? 0x2060 : 0x60);
  cfg_write16(nic, cfg::command, nic->pci_command);
  if (a != 0x5785) {
    cfg_write8(nic, cfg::cache_line, nic->cache_line);
    cfg_write8(nic, cfg::latency, nic->latency);
  }
  // Turns off relaxed ordering in the PCI-X command register, for the same reason.
  if (has(nic, g14e4_pcix_mode) && nic->bus_cap)
    cfg_write16(nic, nic->bus_cap + 2, static_cast<u16>(cfg_read16(nic, nic->bus_cap + 2) & ~2u));
  // Needed before the mailbox in NIC memory can be polled further down.
  reg_write(nic, reg::arbiter_mode, enable);
  if (nic->revision == 0x4003) {
    pause_fw(nic);
    reg_write(nic, reg::rx_risc_state, 0x400);
  }
  reg_write(nic, reg::general_mode, nic->general_mode);
  if (nic->revision == 0x3000) reg_or(nic, 0xc4, 0x8000);
  if (a == 3 && (nic->config_word & 0x1000)) {
    nic->clock_control |= nic->revision == 0x3000 ? 0x600000 : 0x400000;
    reg_write(nic, reg::clock_control, nic->clock_control);
  }
  if (phy_has(nic, g14e4_phy_serdes))
    nic->mac_mode |= 0xc;
  else if (phy_has(nic, g14e4_phy_mii_serdes))
    nic->mac_mode |= 8;
  // The port mode is set early for serdes, which needs it to keep its link side running. Copper
  // gets 0 until setup_link knows the speed.
  reg_write_wait(nic, reg::mac_mode, serdes_any(nic) ? nic->mac_mode : 0, 0);
  efi_delay_us(40);
  // This chip has no mailbox in NIC memory and reports readiness in a register. Here a missing
  // answer, after about 20 ms, is an error.
  if (a == 0xc) {
    bool ready = false;
    for (u32 i = 0; i < 200 && !ready; i++) {
      if (reg_read(nic, reg::cpu_mode) & 0x4000000)
        ready = true;
      else
        efi_delay_us(100);
    }
    if (!ready) return err_nodev;
  } else {
    // Without boot code the mailbox never answers: the chip runs anyway.
    for (u32 i = 0; i < 100000; i++) {
      if (mem_read(nic, mem::fw_mailbox) == fw_done) break;
      efi_delay_us(10);
    }
    if (nic->revision == 0x57785000) delay_ms(10);
  }
  if (has(nic, g14e4_pci_express) && nic->revision != 0x4000 && a != 0x5785 && !has(nic, g14e4_core_gen5))
    reg_or(nic, 0x7c00, 0x2000000);
  if (a == 0x5720) reg_and(nic, 0x3624, ~0x80000000u);
  if (has(nic, g14e4_power_unit_present)) {
    reg_write(nic, 0x3614, 0);
    reg_or(nic, 0x3628, 0x2000);
  }
  return 0;
}

// Full stop: firmware is told, the boot handshake armed, the blocks stopped and the chip reset.
// The station address goes back into the registers even if the reset failed. Works without rings,
// so probe can use it.
[[nodiscard]] int halt(g14e4_nic* nic) {
  pause_fw(nic);
  mem_write(nic, mem::fw_mailbox, fw_magic);
  (void)abort_hw(nic);  // a block that would not stop is reset next
  int rc = chip_reset(nic);
  set_mac_regs(nic, false);
  return rc;
}

// Fills a ring control block in NIC memory: host address high and low, then size with flags. The
// fourth word, where the ring lives in the NIC, is written for chips before gen2.
void set_rcb(g14e4_nic* nic, u32 block, u32 host, u32 nic_address) {
  mem_write(nic, block, 0);
  mem_write(nic, block + 4, host);
  mem_write(nic, block + 8, rcb_512);
  if (!has(nic, g14e4_core_gen2)) mem_write(nic, block + 0xc, nic_address);
}

// Puts driver indices and ring memory back to their start. Length, flags and opaque of the
// standard ring don't change later, so they are written once for all 512 entries; refill_rx adds
// just the buffer address.
void init_rings(g14e4_nic* nic) {
  nic->last_tag = 0;
  memset(nic->status, 0, status_bytes);
  nic->tx_producer = nic->tx_consumer = 0;
  memset(nic->tx_ring, 0, tx_ring_bytes);
  nic->return_consumer = 0;
  memset(nic->return_ring, 0, rx_ring_bytes);
  nic->std_producer = 0;
  for (u32 i = 0; i < ring_entries; i++) {
    u8* d = nic->std_ring + i * rx_desc_bytes;
    store_le32(d + rxd::length, rx_buffer_length);
    store_le32(d + rxd::flags, end_of_frame);
    store_le32(d + rxd::opaque, i | opaque_std);
  }
}

// Bracket the general mode register around a write that needs it opened.
void with_general_mode(g14e4_nic* nic, u32 bits, auto body) {
  u32 before = reg_read(nic, reg::general_mode);
  reg_write(nic, reg::general_mode, (before & 0x5fbfffff) | bits);
  body();
  reg_write(nic, reg::general_mode, before);
}

// Takes the controller from any state to running with link setup done. The sequence is PHY reset,
// chip reset, corrections, rings, buffer manager, ring control blocks, coalescing, and then the
// blocks from the DMA side out to the MAC. Rings must be allocated. On error the chip is left half
// set up, and open calls halt.
[[nodiscard]] int init_hw(g14e4_nic* nic, bool reset_phy) {
  u32 a = asic(nic);
  switch_clocks(nic);
  reg_write(nic, reg::reg7c, 0);
  pause_fw(nic);
  mem_write(nic, mem::fw_mailbox, fw_magic);
  // The PHY is reset before the chip, since the chip reset takes over the port mode and the boot
  // code handshake follows it.
  if (reset_phy)
    if (int rc = phy_reset(nic); rc != 0) return rc;
  if (int rc = chip_reset(nic); rc != 0) return rc;
  if (a == 0x57780) {
    reg_or(nic, 0x7d28, 0x100ff00);
    reg_write(nic, 0x7e70, (reg_read(nic, 0x7e70) & ~0x1fu) | 0xc);
    reg_write(nic, 0x110, 0xffffffff);
    reg_write(nic, 0x7d54, (reg_read(nic, 0x7d54) & ~8u) | 0x80);
  }
  if (has(nic, g14e4_reg7c04_quirk)) with_general_mode(nic, 0x400000, [nic] { reg_or(nic, reg::ref_clock, 0x1000); });
  if (a == 0x57785) {
    if (nic->revision == 0x57785000)
      with_general_mode(nic, 0x400000, [nic] { reg_or(nic, 0x7c14, 0x80000000); });
    with_general_mode(nic, 0x20000000, [nic] { reg_write(nic, 0x7c0c, (reg_read(nic, 0x7c0c) & ~0xffu) | 0x2c); });
    reg_write(nic, 0x3604, (reg_read(nic, 0x3604) & 0xffe0ffff) | 0x130000);
  }
  if (!has(nic, g14e4_power_unit_present)) {
    if (!has(nic, g14e4_pci_express)) nic->clock_control |= 0x80000000;
    reg_write_wait(nic, reg::clock_control, nic->clock_control, 0);
  }
  if (nic->revision == 0x2000 && has(nic, g14e4_pcix_mode)) reg_or(nic, reg::pci_state, 0x2000);
  if (step(nic) == 0x21) reg_or(nic, 0x64, 0x34000000);
  // Runs after the reset, when the controller no longer writes to the status block or the rings.
  init_rings(nic);
  if (has(nic, g14e4_core_gen5)) {
    // Gen5 keeps bits that the chip set itself and adds the driver's value, where older chips take
    // that value whole. ASIC 0x5761 and 0x5784 are left with what dma_setup wrote.
    u32 v = reg_read(nic, reg::dma_control);
    v = nic->revision == 0x57785000 ? v & 0xfffffc7e : v & ~1u;
    if (a != 0x5717 && a != 0x57785) v |= 0x80;
    reg_write(nic, reg::dma_control, v | nic->dma_control);
  } else if (a != 0x5761 && a != 0x5784) {
    reg_write(nic, reg::dma_control, nic->dma_control);
  }
  // The copy and the register differ on purpose: bits added just for the running chip aren't
  // stored, so chip_reset doesn't write them back.
  nic->general_mode = (nic->general_mode & 0xdf6dffff) | 0x920000;
  reg_write(nic, reg::general_mode, (nic->general_mode & 0xdf6dffff) | 0x4930000);
  reg_write(nic, reg::misc_config, (reg_read(nic, reg::misc_config) & ~0xffu) | 0x82);
  if (!has(nic, g14e4_core_gen2)) {
    reg_write(nic, 0x4408, 0x8000);
    reg_write(nic, 0x440c, a == 2 ? 0x10000 : 0x18000);
    reg_write(nic, 0x442c, 0x2000);
    reg_write(nic, 0x4430, 0x2000);
  }
  reg_write(nic, 0x4410, nic->watermarks[0]);
  reg_write(nic, 0x4414, nic->watermarks[1]);
  reg_write(nic, 0x4418, nic->watermarks[2]);
  reg_write(nic, 0x4434, nic->watermarks[6]);
  reg_write(nic, 0x4438, nic->watermarks[7]);
  u32 bm = a == 0x5719 ? 0x80000006 : 6;
  if (a == 0x5717 || nic->revision == 0x05719000 || nic->revision == 0x05720000) bm |= 0x10;
  reg_write(nic, reg::bufmgr_mode, bm);
  // The buffer manager has to confirm within about 20 ms before any ring is set up, because
  // received frames would have nowhere to go without it.
  bool bm_on = false;
  for (u32 i = 0; i < 2000 && !bm_on; i++) {
    if (reg_read(nic, reg::bufmgr_mode) & enable)
      bm_on = true;
    else
      efi_delay_us(10);
  }
  if (!bm_on) return err_nodev;
  if (nic->revision == 0xc001) reg_write(nic, 0xc20, (reg_read(nic, 0xc20) & ~3u) | 2);
  reg_write(nic, reg::rbdi_std_threshold, 2);
  if (has(nic, g14e4_core_gen5)) reg_write(nic, 0x2d00, 0x20);
  // The ring's address is written before its size word, which makes it usable. From gen6 on the
  // position inside the NIC is fixed and not written.
  reg_write(nic, reg::std_rcb, 0);
  reg_write(nic, reg::std_rcb + 4, nic->std_ring_bus);
  if (!has(nic, g14e4_core_gen6)) reg_write(nic, reg::std_rcb + 0xc, 0x6000);
  if (!has(nic, g14e4_core_gen2)) reg_write(nic, 0x2468, 2);
  reg_write(nic, reg::std_rcb + 8, has(nic, g14e4_core_gen5) ? 0x02001800 : rcb_512);
  nic->std_producer = 0;
  // The driver's producer and the controller's must both start at 0. refill_rx posts the first
  // buffers after init_hw has returned.
  nic->rx_mbox_write(nic, mbox::std_producer, 0);
  nic->rx_mbox_write(nic, mbox::jumbo_producer, 0);
  // The number of send control blocks depends on the generation. Gen6 ends at 0x140, so those at
  // 0x110, 0x120 and 0x130 are disabled. An end of 0x110 means there is just one block and the
  // loop does nothing.
  u32 send_end = !has(nic, g14e4_core_gen2) ? 0x200 : has(nic, g14e4_core_gen6) ? 0x140 : a == 0x57785 ? 0x120 : 0x110;
  for (u32 b = mem::send_rcb + 0x10; b < send_end; b += 0x10) mem_write(nic, b + 8, rcb_disabled);
  // The same for return rings: an end of 0x210 leaves just the first, and 0x300 disables fifteen
  // more.
  u32 return_end = has(nic, g14e4_core_gen6) ? 0x310
                   : !has(nic, g14e4_core_gen2) ? 0x300
                   : (a == 0x57785 || a == 0xa) ? 0x240
                                                : 0x210;
  for (u32 b = mem::return_rcb + 0x10; b < return_end; b += 0x10) mem_write(nic, b + 8, rcb_disabled);
  // Interrupts stay masked through the mailbox while the chip is started.
  nic->mbox_write(nic, mbox::irq, 1);
  nic->tx_producer = nic->tx_consumer = 0;
  nic->tx_mbox_write(nic, mbox::tx_producer, 0);
  nic->rx_mbox_write(nic, mbox::return_consumer, 0);
  if (!has(nic, g14e4_core_gen2))
    for (u32 m = 0x384; m <= 0x3fc; m += 8) nic->tx_mbox_write(nic, m, 0);
  // Cleared once more right before the controller learns its address, so that poll starts from
  // zero indices.
  memset(nic->status, 0, status_bytes);
  reg_write(nic, reg::status_block_high, 0);
  reg_write(nic, reg::status_block_low, nic->status_bus);
  // The first send and return blocks are filled after the loops above, which begin at the second
  // block and so leave them alone.
  set_rcb(nic, mem::send_rcb, nic->tx_ring_bus, 0x4000);
  set_rcb(nic, mem::return_rcb, nic->return_ring_bus, 0);
  set_mac_regs(nic, false);
  // 1522 bytes: 1500 of payload, 14 of header, 4 for a VLAN tag and 4 for the checksum.
  reg_write(nic, reg::mtu, 0x5f2);
  reg_write(nic, reg::tx_lengths, a == 0x5720 ? (reg_read(nic, reg::tx_lengths) & 0xffff0000) | 0x2620 : 0x2620);
  reg_write(nic, reg::rx_rules_config, 8);
  reg_write(nic, reg::rlp_config, 0x181);
  // Collected here but written further down, once coalescing and the write DMA block are on. Some
  // of the bits come from registers that are read in between.
  u32 rdma = a == 0x5717 ? 0x10003fe : 0x3fe;
  if (a == 0x5784 || a == 0x5785 || a == 0x57780) rdma |= 0x3800;
  if (a == 3 && nic->revision != 0x3000 && !(reg_read(nic, reg::pci_state) & 8) &&
      !has(nic, g14e4_asic3_variant))
    rdma |= 0x30000;
  if (has(nic, g14e4_pci_express)) rdma |= 0x30000;
  if (a == 0x5720) rdma |= reg_read(nic, reg::rdma_mode) & 0x20000000;
  if (a == 0x5784 || a == 0x5761 || a == 0x5785 || a == 0x57780 || has(nic, g14e4_core_gen5)) {
    u32 v = reg_read(nic, 0x4900);
    if (a == 0x5719 || a == 0x5720) v = (v & 0x10000f) | 0x280c0c00;
    reg_write(nic, 0x4900, v | 4);
  }
  if (a == 0x5719 || a == 0x5720) reg_or(nic, 0x4910, 0xf0000);
  reg_write(nic, reg::rlp_stats_mask, has(nic, g14e4_core_gen3) ? reg_read(nic, reg::rlp_stats_mask) & ~0x40000u : 0xffffff);
  reg_write(nic, reg::rlp_stats_enable, 1);
  reg_write(nic, 0x0c0c, 0xffffff);
  reg_write(nic, 0x0c08, 3);
  // Coalescing must be off while its parameters change. The wait lasts at most about 20 ms and
  // goes on regardless.
  reg_write(nic, reg::coal_mode, 0);
  for (u32 i = 0; i < 2000; i++) {
    if (!(reg_read(nic, reg::coal_mode) & enable)) break;
    efi_delay_us(10);
  }
  reg_write(nic, 0x3c08, 0);
  reg_write(nic, 0x3c0c, 0x96);
  reg_write(nic, 0x3c10, 1);
  reg_write(nic, 0x3c14, 5);
  reg_write(nic, 0x3c20, 1);
  reg_write(nic, 0x3c24, 0);
  if (!has(nic, g14e4_core_gen2)) {
    reg_write(nic, 0x3c18, 0x19);
    reg_write(nic, 0x3c1c, 0x19);
    reg_write(nic, reg::coal_stats_ticks, ndev_link_ok(nic->dev) ? 1000000 : 0);
    reg_write(nic, 0x3c44, 0xb00);
    // Older chips keep statistics in NIC memory, which holds random contents after power-up. 532
    // words with 40 us each take about 21 ms.
    for (u32 m = mem::stats_start; m < mem::stats_end; m += 4) {
      mem_write(nic, m, 0);
      efi_delay_us(40);
    }
  }
  // From here the blocks are started. The order matters: each block is switched on after those it
  // hands its work to.
  reg_write(nic, reg::coal_mode, nic->coal_mode | enable);
  reg_write(nic, reg::rbdc_mode, 6);
  reg_write(nic, reg::rx_list_placement, enable);
  if (!has(nic, g14e4_core_gen2)) reg_write(nic, reg::rx_list_selector, 6);
  if (phy_has(nic, g14e4_phy_mii_serdes)) {
    reg_write_wait(nic, reg::rx_mac_mode, 1, 0);
    efi_delay_us(10);
  }
  // Builds the MAC mode anew, so port mode and duplex are gone until setup_link adds them near the
  // end. The extra 0x9000 in the write clears and enables counters once and isn't kept in the
  // copy.
  nic->mac_mode = 0xe04800 | (has(nic, g14e4_mgmt_engine) ? 0x18000000 : 0);
  if (!has(nic, g14e4_core_gen2) && phy_has(nic, g14e4_phy_serdes) && a != 7)
    nic->mac_mode = 0xe04c00 | (has(nic, g14e4_mgmt_engine) ? 0x18000000 : 0);
  reg_write_wait(nic, reg::mac_mode, nic->mac_mode | 0x9000, 0);
  efi_delay_us(40);
  // Unless the configuration block marks the EEPROM unprotected, the pins in this mask keep the
  // level they have now, as boards use them for power or write protection. The driver's copy takes
  // them from the register.
  if (!has(nic, g14e4_eeprom_unprotected)) {
    u32 mask = a == 6 ? 0x1f8c0 : a == 0xa ? 0x1f810 : 0x1f800;
    nic->local_control = (nic->local_control & ~mask) | (reg_read(nic, reg::local_control) & mask);
    if (has(nic, g14e4_eeprom_write_protect)) nic->local_control |= 0x9000;
  }
  reg_write_wait(nic, reg::local_control, nic->local_control, 100);
  if (!has(nic, g14e4_core_gen2)) reg_write_wait(nic, reg::mbuf_stats, enable, 40);
  u32 wdma = has(nic, g14e4_core_gen4) ? 0x200003fe : 0x3fe;
  if (a == 0x5785) wdma |= 0xc0000000;
  reg_write_wait(nic, reg::wdma_mode, wdma, 40);
  // Sets the PCI-X read size for ASIC 1 and 2, and for ASIC 2 also resets the number of
  // outstanding split transactions.
  if (has(nic, g14e4_pcix_mode) && nic->bus_cap && (a == 1 || a == 2)) {
    u16 x = cfg_read16(nic, nic->bus_cap + 2);
    x = static_cast<u16>(a == 1 ? (x & ~0xcu) | 8 : (x & ~0x7cu) | 8);
    cfg_write16(nic, nic->bus_cap + 2, x);
  }
  reg_write_wait(nic, reg::rdma_mode, rdma, 40);
  reg_write(nic, reg::rdc_mode, 6);
  if (!has(nic, g14e4_core_gen2)) reg_write(nic, reg::mbuf_cluster_free, enable);
  reg_write(nic, reg::sdc_mode, a == 0x5761 ? 0x12 : enable);
  reg_write(nic, reg::sbds_mode, 6);
  reg_write(nic, reg::rbdi_mode, 6);
  reg_write(nic, reg::rdbdi_mode, has(nic, g14e4_core_gen6) ? 0x10012 : 0x12);
  reg_write(nic, reg::sdi_mode, enable);
  reg_write(nic, reg::sbdc_mode, 6);
  reg_write(nic, reg::sbdi_mode, 6);
  // ASIC 0x5720 keeps two mode bits that the chip set itself, so they are read back before the
  // write.
  nic->tx_mode = (has(nic, g14e4_core_gen4) || a == 0xc) ? 0x102 : enable;
  if (a == 0x5720) nic->tx_mode = (nic->tx_mode & ~0xc00000u) | (reg_read(nic, reg::tx_mac_mode) & 0xc00000);
  reg_write_wait(nic, reg::tx_mac_mode, nic->tx_mode, 100);
  // The receiver is enabled after every block behind it is running, so that a first frame finds
  // the whole path ready.
  nic->rx_mode = enable;
  reg_write_wait(nic, reg::rx_mac_mode, enable, 10);
  reg_write(nic, reg::led_control, nic->led_control);
  reg_write(nic, reg::mi_status, 1);
  if (phy_has(nic, g14e4_phy_serdes)) reg_write_wait(nic, reg::rx_mac_mode, 1, 10);
  reg_write_wait(nic, reg::rx_mac_mode, nic->rx_mode, 10);
  if (phy_has(nic, g14e4_phy_serdes)) {
    if (a == 2 && !phy_has(nic, g14e4_phy_serdes_cfg_skip))
      reg_write(nic, reg::serdes_config, (reg_read(nic, reg::serdes_config) & ~0xfffu) | 0x880);
    if (nic->revision == 0x1001) reg_write(nic, reg::serdes_config, 0x616000);
  }
  reg_write_wait(nic, reg::low_watermark, a == 0x57785 ? 1 : 2, 0);
  if (phy_has(nic, g14e4_phy_mii_serdes) && a == 9) {
    reg_or(nic, 0x5b0, 0x400);
    nic->local_control = (nic->local_control & ~0x20u) | 0x10;
    reg_write(nic, reg::local_control, nic->local_control);
  }
  // Needs the MAC running and mac_mode in its new form. It reports failure of the PHY, not a
  // missing cable, so opening without link succeeds.
  if (int rc = setup_link(nic, false); rc != 0) return rc;
  if (!phy_has(nic, g14e4_phy_serdes | g14e4_phy_fast)) {
    u32 v;
    // Setting the bit turns on the PHY's error counter and the read after it clears the count.
    // Failure is ignored as nothing depends on it.
    if (phy_read(nic, phy::test, &v) == 0) (void)phy_write(nic, phy::test, v | 0x8000);
    (void)phy_read(nic, phy::rx_errors, &v);
  }
  // All hash bits set lets every multicast frame through; the driver keeps no list of groups.
  for (u32 i = 0; i < 4; i++) reg_write(nic, reg::hash0 + 4 * i, 0xffffffff);
  u32 rx = (nic->rx_mode & ~0x500u) | 0x400;
  if (rx != nic->rx_mode) {
    nic->rx_mode = rx;
    reg_write_wait(nic, reg::rx_mac_mode, rx, 10);
  }
  reg_write(nic, reg::rule_control, 0x42000000);
  reg_write(nic, reg::rule_value, 0x7fffffff);
  reg_write(nic, reg::rule_control + 8, 0x06000004);
  reg_write(nic, reg::rule_value + 8, 0x7fffffff);
  // Counts the receive rules to clear: 8 from gen2 on, 16 before. With management firmware the
  // last four are its own and are left alone. The loop runs down to rule 4, so on gen2 with
  // firmware nothing is cleared.
  u32 rules = has(nic, g14e4_core_gen2) ? 8 : 16;
  if (has(nic, g14e4_mgmt_fw)) rules -= 4;
  for (u32 i = rules; i-- > 4;) {
    reg_write(nic, reg::rule_control + 8 * i, 0);
    reg_write(nic, reg::rule_value + 8 * i, 0);
  }
  return 0;
}

// ---- The data path ----

void free_rings(g14e4_nic* nic) {
  if (nic->status) heap_free_sized(nic->status, status_bytes);
  if (nic->tx_ring) heap_free_sized(nic->tx_ring, tx_ring_bytes);
  free(nic->tx_buffers);
  if (nic->return_ring) heap_free_sized(nic->return_ring, rx_ring_bytes);
  if (nic->std_ring) heap_free_sized(nic->std_ring, rx_ring_bytes);
  nic->status = nic->tx_ring = nic->return_ring = nic->std_ring = nullptr;
  nic->tx_buffers = nullptr;
  nic->status_bus = nic->tx_ring_bus = nic->return_ring_bus = nic->std_ring_bus = 0;
}

u8* alloc_zeroed_aligned(size_t size) {
  auto* p = static_cast<u8*>(heap_alloc_aligned(size, ring_align, 0));
  if (p) memset(p, 0, size);
  return p;
}

// Allocates everything or nothing. tx_buffers is plain memory as the controller doesn't see it;
// the other four are aligned to 16 bytes for DMA.
[[nodiscard]] int alloc_rings(g14e4_nic* nic) {
  nic->status = alloc_zeroed_aligned(status_bytes);
  nic->std_ring = alloc_zeroed_aligned(rx_ring_bytes);
  nic->tx_buffers = static_cast<iochunk**>(malloc_zeroed(tx_buffers_bytes));
  nic->tx_ring = alloc_zeroed_aligned(tx_ring_bytes);
  nic->return_ring = alloc_zeroed_aligned(rx_ring_bytes);
  if (!nic->status || !nic->std_ring || !nic->tx_buffers || !nic->tx_ring || !nic->return_ring) {
    free_rings(nic);
    return err_nomem;
  }
  nic->status_bus = bus32(nic->status);
  nic->std_ring_bus = bus32(nic->std_ring);
  nic->tx_ring_bus = bus32(nic->tx_ring);
  nic->return_ring_bus = bus32(nic->return_ring);
  return 0;
}

// Tops the controller up to eight buffers and posts the new producer once for all of them. The
// producer walks over all 512 entries while the buffers rotate through eight slots: entry 9 uses
// slot 1.
void refill_rx(g14e4_nic* nic) {
  u32 p = nic->std_producer;
  while (nic->rx_count < rx_posted) {
    iochunk*& slot = nic->rx_buffers[p % rx_posted];
    if (!slot) {
      iochunk* buffer = iochunk_alloc(rx_buffer_size);
      // Without memory the loop ends and what was added so far is posted. The next poll tries
      // again.
      if (!buffer) break;
      slot = buffer;
      u8* d = nic->std_ring + p * rx_desc_bytes;
      store_le32(d + rxd::address_high, 0);
      store_le32(d + rxd::address_low, bus32(buffer->data));
    }
    nic->rx_count++;
    p = (p + 1) % ring_entries;
  }
  if (p != nic->std_producer) {
    // The descriptors must be visible in memory before the controller hears of the new producer.
    mb();
    nic->std_producer = p;
    nic->rx_mbox_write(nic, mbox::std_producer, p);
  }
}

// Rings come before init_hw, which gives their addresses to the chip, and buffers after it, as it
// sets the producer to 0. A failure leaves the controller halted and no rings allocated.
int g14e4_open(network_device* dev) {
  g14e4_nic* nic = nic_of(dev);
  set_power_d0(nic);
  set_mac_regs(nic, false);
  if (int rc = alloc_rings(nic); rc != 0) return rc;
  nic->rx_count = 0;
  if (int rc = init_hw(nic, true); rc != 0) {
    (void)halt(nic);  // unwinding: the initialisation error is what is reported
    free_rings(nic);
    return rc;
  }
  refill_rx(nic);
  return 0;
}

// The controller is halted before any memory is released, since it could otherwise still write
// into it.
void g14e4_close(network_device* dev) {
  g14e4_nic* nic = nic_of(dev);
  (void)halt(nic);  // the rings go whatever the controller says
  for (iochunk*& b : nic->rx_buffers) {
    iochunk_free(b);
    b = nullptr;
  }
  nic->rx_count = 0;
  free_rings(nic);
}

// Queues one frame and returns. The chunk stays in tx_buffers until poll sees that the controller
// is done with it. On an error the ring is untouched.
int g14e4_transmit(network_device* dev, borrowed_chunk chunk) {
  g14e4_nic* nic = nic_of(dev);
  // One entry is kept free, so at most 511 frames are queued. If all were used, producer and
  // consumer would be equal and a full ring would look empty.
  if ((nic->tx_producer - nic->tx_consumer) % ring_entries == ring_entries - 1) return err_nobufs;
  // Ethernet needs 60 bytes before the checksum. Padding comes before the address and length are
  // read, as both may depend on it.
  if (int rc = iochunk_pad(chunk.get(), min_frame); rc != 0) return rc;
  u32 p = nic->tx_producer;
  nic->tx_buffers[p] = chunk.get();
  u8* d = nic->tx_ring + p * tx_desc_bytes;
  store_le32(d + txd::address_high, 0);
  store_le32(d + txd::address_low, bus32(chunk->data));
  store_le32(d + txd::vlan, 0);
  mb();
  // Length and flags make the descriptor valid, so they are written after the address, with a
  // barrier between. The second barrier puts the whole descriptor ahead of the mailbox write.
  store_le32(d + txd::length_flags, static_cast<u32>(iochunk_len(chunk.get())) << 16 | end_of_frame);
  mb();
  p = (p + 1) % ring_entries;
  nic->tx_mbox_write(nic, mbox::tx_producer, p);
  nic->tx_producer = p;
  mb();
  return 0;
}

// Does all the work that interrupts would announce: link changes, finished sends, received frames,
// and new receive buffers. Both indices come from memory that the device writes, and they are
// checked before they are used.
void g14e4_poll(network_device* dev) {
  g14e4_nic* nic = nic_of(dev);
  // Cleared before the indices are read. An update that arrives later sets it again and is handled
  // in the next poll.
  store_le32(nic->status, load_le32(nic->status) & ~status_updated);
  link_poll(nic);
  // The controller's indices must lie within what it was given: the
  // transmit consumer no further than the producer, the return producer
  // no further than the buffers it holds.
  u32 tx_done = load_le16(nic->status + sb_tx_consumer);
  u32 tx_in_flight = (nic->tx_producer - nic->tx_consumer) % ring_entries;
  // With consumer 510 and producer 2, four frames are in flight, so 511, 0, 1 and 2 are accepted
  // besides 510 itself, and 3 is refused. A refused index leaves the ring as it is and is counted
  // as an error.
  if (tx_done >= ring_entries || (tx_done - nic->tx_consumer) % ring_entries > tx_in_flight) {
    ndev_drop_received(dev, iochunk_handle(), err_rx_index);
  } else {
    while (nic->tx_consumer != tx_done) {
      iochunk* sent = nic->tx_buffers[nic->tx_consumer];
      // Cleared and the consumer moved on before the completion call, so the ring is consistent if
      // the network layer sends again from inside it.
      nic->tx_buffers[nic->tx_consumer] = nullptr;
      nic->tx_consumer = (nic->tx_consumer + 1) % ring_entries;
      if (sent) ndev_finish_send(dev, borrowed_chunk(sent), 0);
    }
  }
  u32 rx_done = load_le16(nic->status + sb_return_producer);
  u32 consumer = nic->return_consumer;
  if (rx_done >= ring_entries || (rx_done - consumer) % ring_entries > nic->rx_count) {
    ndev_drop_received(dev, iochunk_handle(), err_rx_index);
    // Makes the loop below do nothing, so a bad index consumes no entries.
    rx_done = consumer;
  }
  while (consumer != rx_done) {
    // The index must be read before the descriptors it covers, or old contents could be used.
    rmb();
    const u8* d = nic->return_ring + consumer * rx_desc_bytes;
    consumer = (consumer + 1) % ring_entries;
    u32 opaque = load_le32(d + rxd::opaque);
    u32 slot = opaque & (rx_posted - 1);
    // Ownership moves from the slot to the handle, so whichever way the frame goes the slot is
    // empty for refill_rx. An empty slot means the controller named a buffer it doesn't hold; the
    // entry is skipped and rx_count stays right.
    iochunk_handle buffer(nic->rx_buffers[slot]);
    nic->rx_buffers[slot] = nullptr;
    if (!buffer) {
      ndev_drop_received(dev, iochunk_handle(), err_rx_index);
      continue;
    }
    nic->rx_count--;
    u32 length = load_le32(d + rxd::length) & 0xffff;
    u32 errors = load_le32(d + rxd::errors);
    if ((errors & rx_error_bits) && errors != rx_error_allowed) {
      ndev_drop_received(dev, buffer.take(), err_inval);
    } else if (length < fcs_length || length - fcs_length > iochunk_tailroom(buffer.get())) {
      ndev_drop_received(dev, buffer.take(), err_rx_index);
    } else {
      iochunk_put(buffer.get(), length - fcs_length);
      ndev_queue_received(dev, buffer.take());
    }
  }
  if (consumer != nic->return_consumer) {
    // Entries are returned to the controller after all of them have been read, since it may
    // overwrite them from then on.
    nic->rx_mbox_write(nic, nic->return_consumer_mbox, consumer);
    nic->return_consumer = consumer;
  }
  refill_rx(nic);
}

void g14e4_irq(network_device* dev, int enable_irq) {
  if (enable_irq)
    irq_enable(nic_of(dev));
  else
    irq_disable(nic_of(dev));
}

constexpr ndev_ops g14e4_ops = {
    .open = g14e4_open,
    .close = g14e4_close,
    .transmit = g14e4_transmit,
    .poll = g14e4_poll,
    .irq = g14e4_irq,
};

}  // namespace

// Identifies the controller, reads its address, stops it if it was left running, tests DMA and
// registers the network device. Rings are not allocated until open. Each failure releases the
// device, and after a successful attach it is detached first.
int g14e4_probe(pci_function* func) {
  pci_enable_function(func);
  network_device* dev = pci_netdev_create(func, &g14e4_ops, sizeof(g14e4_nic));
  if (!dev) return err_nomem;
  g14e4_nic* nic = nic_of(dev);
  *nic = g14e4_nic{};
  nic->func = func;
  nic->dev = dev;
  // Read before get_invariants, which needs both ids for the configuration block and the PHY
  // table.
  nic->subsys_vendor = cfg_read16(nic, cfg::subsys_vendor);
  nic->subsys_id = cfg_read16(nic, cfg::subsys_id);
  // Starting values for the driver's copies. get_invariants adds to general_mode and replaces
  // host_control as soon as the revision is known.
  nic->host_control = 0x9a;
  nic->general_mode = 0x34;
  nic->coal_kick = 8;
  u64 base = pci_bar_base(func, cfg::bar0);
  if (!base) {
    pci_netdev_release(func, dev);
    return err_noent;
  }
  nic->regs = mmio_map(base);
  int rc = get_invariants(nic);
  if (rc == 0) {
    set_watermarks(nic);
    rc = get_mac(nic);
  }
  // Either block enabled means that something used the controller before, and it could still be
  // writing to memory. The arbiter is turned on first because halt writes to NIC memory.
  if (rc == 0 && ((reg_read(nic, reg::coal_mode) & enable) || (reg_read(nic, reg::wdma_mode) & enable))) {
    reg_write(nic, reg::arbiter_mode, enable);
    (void)halt(nic);  // a controller left running is stopped; the DMA set-up follows either way
  }
  if (rc == 0) rc = dma_setup(nic);
  nic->irq_mbox = mbox::irq;
  nic->return_consumer_mbox = mbox::return_consumer;
  nic->tx_producer_mbox = mbox::tx_producer;
  if (rc == 0) rc = ndev_attach(dev);
  if (rc != 0) {
    pci_netdev_release(func, dev);
    return rc;
  }
  // Runs after the attach because it reports the link state to the network layer. A missing link
  // isn't a failure here.
  if (rc = setup_link(nic, false); rc != 0) {
    ndev_detach(dev);
    pci_netdev_release(func, dev);
    return rc;
  }
  return 0;
}

// Undoes probe in reverse order: the network layer lets go of the device first, then the device
// and its private data are released.
void g14e4_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  ndev_detach(dev);
  pci_netdev_release(func, dev);
}

// The operations table belongs to this driver alone, so comparing its address shows whether priv
// holds a g14e4_nic before it is used as one. For other devices out is left unchanged.
bool g14e4_identify(const network_device* dev, g14e4_identity* out) {
  if (dev->op != &g14e4_ops) return false;
  const g14e4_nic* nic = nic_of(dev);
  *out = {.revision = nic->revision,
          .chip_flags = nic->flags,
          .phy_flags = nic->phy_flags,
          .phy_id = nic->phy_id,
          .led_control = nic->led_control,
          .speed = nic->speed,
          .duplex = nic->duplex};
  return true;
}

// Vendor and device ids that the driver claims. The array size is fixed by g14e4_id_count, so a
// new entry needs that constant raised too; if the constant is too large, the rest is filled with
// zero entries.
const pci_id_entry g14e4_ids[g14e4_id_count] = {
    {"14e4-1644", 0x14e4, 0x1644, 0}, {"14e4-1645", 0x14e4, 0x1645, 0}, {"14e4-1646", 0x14e4, 0x1646, 0},
    {"14e4-1647", 0x14e4, 0x1647, 0}, {"14e4-1648", 0x14e4, 0x1648, 0}, {"14e4-164d", 0x14e4, 0x164d, 0},
    {"14e4-1653", 0x14e4, 0x1653, 0}, {"14e4-1654", 0x14e4, 0x1654, 0}, {"14e4-165d", 0x14e4, 0x165d, 0},
    {"14e4-165e", 0x14e4, 0x165e, 0}, {"14e4-16a6", 0x14e4, 0x16a6, 0}, {"14e4-16a7", 0x14e4, 0x16a7, 0},
    {"14e4-16a8", 0x14e4, 0x16a8, 0}, {"14e4-16c6", 0x14e4, 0x16c6, 0}, {"14e4-16c7", 0x14e4, 0x16c7, 0},
    {"14e4-1696", 0x14e4, 0x1696, 0}, {"14e4-169c", 0x14e4, 0x169c, 0}, {"14e4-169d", 0x14e4, 0x169d, 0},
    {"14e4-170d", 0x14e4, 0x170d, 0}, {"14e4-170e", 0x14e4, 0x170e, 0}, {"14e4-1649", 0x14e4, 0x1649, 0},
    {"14e4-166e", 0x14e4, 0x166e, 0}, {"14e4-1659", 0x14e4, 0x1659, 0}, {"14e4-165a", 0x14e4, 0x165a, 0},
    {"14e4-1677", 0x14e4, 0x1677, 0}, {"14e4-167d", 0x14e4, 0x167d, 0}, {"14e4-167e", 0x14e4, 0x167e, 0},
    {"14e4-1600", 0x14e4, 0x1600, 0}, {"14e4-1601", 0x14e4, 0x1601, 0}, {"14e4-16f7", 0x14e4, 0x16f7, 0},
    {"14e4-16fd", 0x14e4, 0x16fd, 0}, {"14e4-16fe", 0x14e4, 0x16fe, 0}, {"14e4-167a", 0x14e4, 0x167a, 0},
    {"14e4-1672", 0x14e4, 0x1672, 0}, {"14e4-167b", 0x14e4, 0x167b, 0}, {"14e4-1673", 0x14e4, 0x1673, 0},
    {"14e4-1674", 0x14e4, 0x1674, 0}, {"14e4-169a", 0x14e4, 0x169a, 0}, {"14e4-169b", 0x14e4, 0x169b, 0},
    {"14e4-1693", 0x14e4, 0x1693, 0}, {"14e4-167f", 0x14e4, 0x167f, 0}, {"14e4-1668", 0x14e4, 0x1668, 0},
    {"14e4-1669", 0x14e4, 0x1669, 0}, {"14e4-1678", 0x14e4, 0x1678, 0}, {"14e4-1679", 0x14e4, 0x1679, 0},
    {"14e4-166a", 0x14e4, 0x166a, 0}, {"14e4-166b", 0x14e4, 0x166b, 0}, {"14e4-16dd", 0x14e4, 0x16dd, 0},
    {"14e4-1712", 0x14e4, 0x1712, 0}, {"14e4-1713", 0x14e4, 0x1713, 0}, {"14e4-1698", 0x14e4, 0x1698, 0},
    {"14e4-1684", 0x14e4, 0x1684, 0}, {"14e4-165b", 0x14e4, 0x165b, 0}, {"14e4-1681", 0x14e4, 0x1681, 0},
    {"14e4-1682", 0x14e4, 0x1682, 0}, {"14e4-1680", 0x14e4, 0x1680, 0}, {"14e4-1688", 0x14e4, 0x1688, 0},
    {"14e4-1689", 0x14e4, 0x1689, 0}, {"14e4-1699", 0x14e4, 0x1699, 0}, {"14e4-16a0", 0x14e4, 0x16a0, 0},
    {"14e4-1692", 0x14e4, 0x1692, 0}, {"14e4-1690", 0x14e4, 0x1690, 0}, {"14e4-1694", 0x14e4, 0x1694, 0},
    {"14e4-1691", 0x14e4, 0x1691, 0}, {"14e4-1655", 0x14e4, 0x1655, 0}, {"14e4-1656", 0x14e4, 0x1656, 0},
    {"14e4-16b1", 0x14e4, 0x16b1, 0}, {"14e4-16b5", 0x14e4, 0x16b5, 0}, {"14e4-16b0", 0x14e4, 0x16b0, 0},
    {"14e4-16b4", 0x14e4, 0x16b4, 0}, {"14e4-16b2", 0x14e4, 0x16b2, 0}, {"14e4-16b6", 0x14e4, 0x16b6, 0},
    {"14e4-1657", 0x14e4, 0x1657, 0}, {"14e4-165f", 0x14e4, 0x165f, 0}, {"14e4-1686", 0x14e4, 0x1686, 0},
    {"1148-4400", 0x1148, 0x4400, 0}, {"1148-4500", 0x1148, 0x4500, 0}, {"173b-03e8", 0x173b, 0x03e8, 0},
    {"173b-03e9", 0x173b, 0x03e9, 0}, {"173b-03eb", 0x173b, 0x03eb, 0}, {"173b-03ea", 0x173b, 0x03ea, 0},
    {"106b-1645", 0x106b, 0x1645, 0},
};

}  // namespace vesk
