// The vxge register layer.
#include "drivers/net/vxge_hw.h"

namespace vesk {
namespace {

// Finds the adapter's register blocks through a table of contents in BAR 0, checks each against
// the BAR's length, and runs commands, resets and ring set-up on them. vxge_read_card_info works
// on a mapping of its own before an adapter record exists; vxge_adapter_create maps again and
// keeps the offsets. A path is then opened, given its frame size, enabled and credited with
// receive descriptors, in that order, and is reset before it is closed. The one path record sits
// inside the adapter and is zeroed whenever opening fails or the path closes.
constexpr u64 legacy_bar_length = 0x1000000;
constexpr u32 legacy_in_large_bar = 0x800000;

namespace legacy {
constexpr u32 byte_order = 0x10;
constexpr u32 swap_read = 0x18;
constexpr u32 swap_read_bits = 0x20;
constexpr u32 swap_write = 0x28;
constexpr u32 swap_write_bits = 0x30;
constexpr u32 toc = 0x38;
}  // namespace legacy

// How far into each block the registers used here reach: a block the
// table of contents places so that they would pass BAR 0's end is missing.
constexpr u64 legacy_bytes = 0x40;
// Each length is the offset of the last register used plus its eight bytes: toc::doorbell_stride
// at 0x4b0 gives 0x4b8. Using a register further into a block means raising its length, or the
// bounds checks no longer cover it.
constexpr u64 toc_bytes = 0x4b8;
constexpr u64 common_bytes = 0x1120;
constexpr u64 privileged_bytes = 0x1eb8;
constexpr u64 management_bytes = 0x268;
constexpr u64 path_bytes = 0x22c8;
constexpr u64 doorbell_bytes = 16;
constexpr u32 no_region = 0xffffffff;

// The test word as it reads in four states: right, with its bytes reversed, with the bits of each
// byte mirrored (0x01 becomes 0x80), and with both.
constexpr u64 byte_order_right = 0x0123456789abcdef;
constexpr u64 byte_order_swapped = 0xefcdab8967452301;
constexpr u64 byte_order_bits = 0x80c4a2e691d5b3f7;
constexpr u64 byte_order_both = 0xf7b3d591e6a2c480;

namespace toc {
constexpr u32 common = 0x50;
constexpr u32 privileged = 0x1e0;
constexpr u32 functions = 0x1e8;
constexpr u32 management = 0x278;
constexpr u32 paths = 0x390;
constexpr u32 doorbells = 0x4a0;
constexpr u32 doorbell_stride = 0x4b0;
}  // namespace toc

namespace common {
constexpr u32 reset_request = 0xd04;  // 32-bit
constexpr u32 path_enable = 0xd0c;  // 32-bit
constexpr u32 reset_busy = 0xee0;
constexpr u32 assigned = 0x1108;
constexpr u32 host_type = 0x1118;
}  // namespace common
constexpr u64 reset_busy_paths = 0xffff800000000000;  // bits 47-63
constexpr u32 privileged_access = 0x1eb0;

namespace management {
constexpr u32 function = 0x40;
constexpr u32 frame_limits[3] = {0x1d8, 0x1e0, 0x1e8};
constexpr u32 ports = 0x240;
constexpr u32 link = 0x260;
}  // namespace management
constexpr u64 frame_limit_flag = u64{1} << 56;
constexpr u64 frame_limit_mask = 0x3fff;
constexpr u64 link_up_bit = u64{1} << 60;

namespace path {
constexpr u32 rx_queue = 0xa48;
constexpr u32 rx_block_config = 0xa60;
constexpr u32 rx_block = 0xa68;
constexpr u32 rx_queue_config = 0xa70;
constexpr u32 rx_timer = 0xa80;
constexpr u32 rx_doorbell = 0xa88;
constexpr u32 rx_initial_credit = 0xa98;
constexpr u32 fifo_doorbell_config = 0xc00;
constexpr u32 fifo_control = 0xc08;
constexpr u32 fifo_config = 0xc10;
constexpr u32 fifo_reset = 0xc28;
constexpr u32 fifo_capability = 0xc48;
constexpr u32 frame_size = 0xc88;
constexpr u32 mac_config = 0xc90;
constexpr u32 command = 0xc98;
constexpr u32 data0 = 0xca0;
constexpr u32 data1 = 0xca8;
constexpr u32 port = 0xd00;
constexpr u32 pci_config = 0xd88;
constexpr u32 timer_base = 0x1000;
constexpr u32 timer_rest = 0x1068;
constexpr u32 timer_number = 0x1070;
constexpr u32 timer_moderation = 0x1078;
constexpr u32 timer_utilisation = 0x1080;
constexpr u32 timer_enable = 0x1088;
constexpr u32 general = 0x2200;
constexpr u32 doorbell_swap = 0x2220;
constexpr u32 config_address = 0x22b0;
constexpr u32 config_strobe = 0x22b8;
constexpr u32 config_data = 0x22c0;
}  // namespace path

// This is also the lowest bit of the memo field. Both memos in use are odd, so they contain it
// already.
constexpr u64 command_strobe = u64{1} << 48;
constexpr u64 command_done_ok = u64{1} << 63;
constexpr u64 command_memo = 0xd1;
constexpr u64 command_list = 0x01;
// Two actions share the number 3; the memo sent with them tells the text command from the list
// command.
enum : u64 { action_version = 0, action_list_first = 2, action_text = 3, action_list_next = 3, action_mode = 0x1d };
// Matched by position with the targets in read_texts: 1 and 0 fill the first two texts, 4 to 7 the
// four 16-byte parts of the third.
constexpr u32 text_selectors[] = {1, 0, 4, 5, 6, 7};
constexpr u32 list_tries = 32;  // commands per path, retries and skipped entries together
constexpr u32 wait_limit = 1000;

// The adapter's timer set-up, in register order from 0x1000.
constexpr u64 timer_values[] = {0x000e064d0b050f28, 0x0000039702050f28, 0, 0, 0x00050028003c0064,
                                0x00010005000a000f, 0, 0, 0x44000e5c, 0x4800016f, 0, 0};

constexpr u32 config_offset_78 = 0x78;
constexpr u64 config_failed = u64{1} << 63;

constexpr size_t block_bytes = 4096;
constexpr u32 descriptor_bytes = 32;
// The last 16 bytes of the ring block hold the link to the next block.
constexpr u32 block_next_host = 4080;
constexpr u32 block_next_bus = 4088;
constexpr u64 rx_owned = u64{1} << 56;
constexpr u16 rx_modulus = 9;
constexpr u16 rx_limit = 8;
constexpr u64 rx_threshold = 16;
constexpr u32 min_frame = 67;

u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }

u64 read64(const vxge_adapter* a, u32 block, u32 reg) { return a->bar.read64(block + reg); }

// The access rights that go with a host type and a function number.
u32 access_rights(u32 host_type, u32 function) {
  // Bit 2 is the one tested later, before the privileged block is written. Host types 1 and 2 have
  // it, and type 0 for function 0; types 5 and 7 get 3, which lacks it.
  switch (host_type) {
    case 0: return function == 0 ? 7 : 1;
    case 1: case 2: return 7;
    case 5: case 7: return 3;
    default: return 1;
  }
}

// Returns vxge_paths when no path bit is set, so callers must compare before using the result as
// an index.
u32 first_path_of(u64 mask) {
  for (u32 i = 0; i < vxge_paths; i++)
    if (mask & vxge_path_bit(i)) return i;
  return vxge_paths;
}

// Makes register access come out in the right byte order; true when the
// test word reads right afterwards.
bool fix_byte_order(const mmio_region& bar, u32 legacy_block) {
  u64 v = bar.read64(legacy_block + legacy::byte_order);
  mb();
  if (v != byte_order_right) {
    // The switches are set by writing all ones, a value that is the same in every byte and bit
    // order, so the writes work before the order is right. A word that matches none of the four
    // patterns changes nothing and fails the final test.
    bool read_swap = v == byte_order_swapped || v == byte_order_both;
    bool bit_swap = v == byte_order_bits || v == byte_order_both;
    if (read_swap) {
      bar.write64(legacy_block + legacy::swap_read, ~u64{0});
      bar.write64(legacy_block + legacy::swap_write, ~u64{0});
    }
    if (bit_swap) {
      bar.write64(legacy_block + legacy::swap_read_bits, ~u64{0});
      bar.write64(legacy_block + legacy::swap_write_bits, ~u64{0});
    }
  }
  mb();
  return bar.read64(legacy_block + legacy::byte_order) == byte_order_right;
}

// The legacy block and the table of contents; false when either is
// missing.
bool inside(u64 at, u64 bytes, u64 length) { return at <= length && bytes <= length - at; }

// In a BAR of exactly 16 MB the legacy block starts at 8 MB, otherwise at 0. The byte order is put
// right before the table's offset is read, since that offset would otherwise come out scrambled.
bool find_maps(const mmio_region& bar, u64 length, u32* legacy_block, u32* toc_block) {
  *legacy_block = length == legacy_bar_length ? legacy_in_large_bar : 0;
  if (!inside(*legacy_block, legacy_bytes, length)) return false;
  if (!fix_byte_order(bar, *legacy_block)) return false;
  u64 at = bar.read64(*legacy_block + legacy::toc);
  // The offset comes from the adapter. The bounds test compares it with the length before
  // subtracting, so a value near the top of 64 bits cannot wrap round and pass.
  if (at == 0 || !inside(at, toc_bytes, length)) return false;
  *toc_block = static_cast<u32>(at);
  return true;
}

// A block's offset from the table; `no_region` for one whose registers
// would not all lie inside BAR 0.
u32 region(const mmio_region& bar, u32 toc_block, u32 entry, u64 bytes, u64 length) {
  u64 at = bar.read64(toc_block + entry);
  // A length of zero rejects any block with registers in it.
  return inside(at, bytes, length) ? static_cast<u32>(at) : no_region;
}

// The strobe lies in the upper half, which is written second, so the adapter sees the whole
// command when it starts. Reading a text sends 0 and then 0x03d10000. Zero means the adapter
// finished, not that it succeeded: callers ask command_ok for that, and load the data registers
// beforehand.
u32 split_command(const mmio_region& bar, u32 regs, u64 action, u64 memo) {
  u64 word = action << 56 | memo << 48 | command_strobe;
  bar.write32(regs + path::command, static_cast<u32>(word));
  mb();
  bar.write32(regs + path::command + 4, static_cast<u32>(word >> 32));
  mb();
  return vxge_wait_clear(bar, regs + path::command, command_strobe, wait_limit);
}

bool command_ok(const mmio_region& bar, u32 regs) { return bar.read64(regs + path::command) & command_done_ok; }

// The version is in the lower half of the word and the date in the upper: a lower half of
// 0x01060005 reads as 1.6.5. The date text puts b before a.
void version_of(u64 word, vxge_version* v, vxge_date* d) {
  d->a = static_cast<u32>(word >> 56) & 0xff;
  d->b = static_cast<u32>(word >> 48) & 0xff;
  d->year = static_cast<u32>(word >> 32) & 0xffff;
  v->major = static_cast<u32>(word >> 24) & 0xff;
  v->minor = static_cast<u32>(word >> 16) & 0xff;
  v->build = static_cast<u32>(word) & 0xffff;
  (void)snprintf(v->text, sizeof(v->text), "%d.%d.%d", v->major, v->minor, v->build);
  (void)snprintf(d->text, sizeof(d->text), "%d/%d/%d", d->b, d->a, d->year);
}

// The top byte becomes the first character. No terminator is added, so the caller's buffer has to
// provide one.
void store_be64_text(char* at, u64 v) {
  for (u32 i = 0; i < 8; i++) at[i] = static_cast<char>(v >> (56 - 8 * i));
}

[[nodiscard]] u32 read_versions(const mmio_region& bar, u32 regs, vxge_card_info* info) {
  if (split_command(bar, regs, action_version, command_memo) != 0) return vxge_fail;
  if (!command_ok(bar, regs)) return vxge_fail;
  version_of(bar.read64(regs + path::data0), &info->firmware_version, &info->firmware_date);
  version_of(bar.read64(regs + path::data1), &info->flash_version, &info->flash_date);
  return vxge_ok;
}

// A timeout ends the whole read, whereas a text the adapter refuses just becomes empty and the
// loop goes on. If a middle part of the third text is refused, that text ends there, although
// later parts are still stored behind it.
[[nodiscard]] u32 read_texts(const mmio_region& bar, u32 regs, vxge_card_info* info) {
  char* targets[] = {info->identity[0], info->identity[1], info->identity[2], info->identity[2] + 16,
                     info->identity[2] + 32, info->identity[2] + 48};
  for (u32 k = 0; k < 6; k++) {
    bar.write64(regs + path::command, 0);
    mb();
    bar.write64(regs + path::data0, text_selectors[k]);
    bar.write64(regs + path::data1, 0);
    mb();
    if (split_command(bar, regs, action_text, command_memo) != 0) return vxge_fail;
    if (!command_ok(bar, regs)) {
      targets[k][0] = 0;
      continue;
    }
    store_be64_text(targets[k], bar.read64(regs + path::data0));
    store_be64_text(targets[k] + 8, bar.read64(regs + path::data1));
  }
  return vxge_ok;
}

// The address fills the upper six bytes: 0x0011223344550000 gives 00 11 22 33 44 55.
void address_of(u64 word, u8* out) {
  for (u32 k = 0; k < 6; k++) out[k] = static_cast<u8>(word >> (56 - 8 * k));
}

// The path's first individual, non-zero address in its list.
[[nodiscard]] u32 read_address(const mmio_region& bar, u32 regs, u8* mac, u8* mask) {
  // Starts with the first entry and moves on only after a good reply that held a group address or
  // zero. Retries and skipped entries draw on the same count, so a card that keeps failing cannot
  // hold the loop.
  u64 action = action_list_first;
  for (u32 tries = 0; tries < list_tries; tries++) {
    if (split_command(bar, regs, action, command_list) != 0) return vxge_fail;
    // A reply without the success bit asks for the same command again.
    if (!command_ok(bar, regs)) continue;
    address_of(bar.read64(regs + path::data0) << 0, mac);
    address_of(bar.read64(regs + path::data1), mask);
    bool zero = (mac[0] | mac[1] | mac[2] | mac[3] | mac[4] | mac[5]) == 0;
    if (!(mac[0] & 1) && !zero) return vxge_ok;
    action = action_list_next;
  }
  return vxge_fail;
}

// The order matters: the byte order and the table come first, then the block offsets, then the
// wait for running resets, and last the mask of assigned paths read from the common block.
[[nodiscard]] u32 map_regions(vxge_adapter* a) {
  const mmio_region& bar = a->bar;
  // Sized once: sizing writes the BAR, and every bound below is this.
  a->bar_length = pci_bar_length(a->func, pci_reg_bar0);
  const u64 length = a->bar_length;
  if (!find_maps(bar, length, &a->legacy, &a->toc)) return vxge_fail;
  a->common = region(bar, a->toc, toc::common, common_bytes, length);
  a->privileged = region(bar, a->toc, toc::privileged, privileged_bytes, length);
  for (u32 i = 0; i < vxge_paths; i++) {
    // The per-function blocks are mapped for completeness; nothing here
    // reads them.
    a->function_regs[i] = region(bar, a->toc, toc::functions + 8 * i, 0, length);
    a->management[i] = region(bar, a->toc, toc::management + 8 * i, management_bytes, length);
    a->path_regs[i] = region(bar, a->toc, toc::paths + 8 * i, path_bytes, length);
  }
  // A misaligned or outlying doorbell region is noted rather than refused here; init_path fails on
  // it when a path is opened.
  u64 doorbells = bar.read64(a->toc + toc::doorbells);
  a->has_doorbells = (doorbells & 7) == 0 && doorbells < length;
  a->doorbells = a->has_doorbells ? static_cast<u32>(doorbells) : 0;
  if (a->common == no_region) return vxge_fail;
  if (u32 rc = vxge_wait_clear(bar, a->common + common::reset_busy, reset_busy_paths, wait_limit); rc != 0) return rc;
  // Every assigned path needs both of its blocks.
  u64 assigned = read64(a, a->common, common::assigned);
  for (u32 i = 0; i < vxge_paths; i++)
    if ((assigned & vxge_path_bit(i)) && (a->management[i] == no_region || a->path_regs[i] == no_region))
      return vxge_fail;
  return vxge_ok;
}

// These masks decide which traffic causes are acknowledged and unmasked. With one path at most,
// clearing them all forgets just that path.
void clear_traffic_bits(vxge_adapter* a) {
  a->tx_bits = a->rx_bits = 0;
  a->tx_bits16 = a->rx_bits16 = 0;
}

// Also called by create_ring on a ring whose buffers ran out halfway. Pointers are cleared as the
// memory goes, so nothing is left to be freed again.
void free_ring(vxge_rxring* ring) {
  for (iochunk*& b : ring->buffers) {
    iochunk_free(b);
    b = nullptr;
  }
  if (ring->block) heap_free_sized(ring->block, block_bytes);
  ring->block = nullptr;
  ring->consumer = 0;
}

// Releases the descriptors alone: transmit chunks are borrowed and are not this layer's to free.
void free_fifo(vxge_txfifo* fifo) {
  if (fifo->block) heap_free_sized(fifo->block, block_bytes);
  fifo->block = nullptr;
}

[[nodiscard]] u32 create_ring(vxge_path* p) {
  vxge_rxring* ring = &p->ring;
  ring->block = static_cast<u8*>(heap_alloc_aligned(block_bytes, block_bytes, 0));
  if (!ring->block) return vxge_no_memory;
  memset(ring->block, 0, block_bytes);
  ring->path_regs = p->regs;
  ring->common = p->adapter->common;
  ring->index = p->index;
  ring->consumer = 0;
  ring->modulus = rx_modulus;
  ring->limit = rx_limit;
  // Descriptor words per receive doorbell: 16 words are four descriptors.
  ring->threshold = rx_threshold;
  ring->path = p;
  constexpr u32 size = vxge_mtu + vxge_frame_overhead;
  // Buffers have room for the MTU and the frame overhead; poll_rx refuses any longer length
  // against the same sum.
  for (iochunk*& b : ring->buffers) {
    b = iochunk_alloc(size);
    if (!b) {
      free_ring(ring);
      return vxge_no_memory;
    }
  }
  for (u32 k = 0; k < vxge_ring_descriptors; k++) {
    // Descriptors nine apart share a buffer, so 1 and 10 both use buffer 1, while the last
    // descriptor has one to itself. poll_rx repeats this formula to find the buffer, so the two
    // must change together.
    iochunk* b = ring->buffers[k == vxge_ring_descriptors - 1 ? vxge_ring_buffers - 1 : k % rx_modulus];
    u8* d = ring->block + k * descriptor_bytes;
    // Ownership is cleared first and granted last, so the descriptor is not the adapter's while
    // its addresses and size are being filled in.
    store_le64(d + 8, 0);
    store_le64(d + 0, bus_address(b));
    store_le64(d + 24, bus_address(b->data));
    store_le64(d + 16, u64{size} << 48);
    store_le64(d + 8, rx_owned);
  }
  // The single block names itself as its successor, which makes the adapter wrap round to the
  // first descriptor.
  store_le64(ring->block + block_next_host, bus_address(ring->block));
  store_le64(ring->block + block_next_bus, bus_address(ring->block));
  return vxge_ok;
}

// Reads a configuration word through the path's window: address, strobe, wait until the strobe
// register is all zero, then the data. Bit 63 of the data reports failure, and the output is
// written on success alone.
[[nodiscard]] u32 read_config_78(vxge_adapter* a, u32 regs, u32* value) {
  const mmio_region& bar = a->bar;
  bar.write64(regs + path::config_address, u64{config_offset_78} << 52 | u64{1} << 48);
  mb();
  bar.write64(regs + path::config_strobe, u64{1} << 63);
  mb();
  if (vxge_wait_clear(bar, regs + path::config_strobe, ~u64{0}, wait_limit) != 0) return vxge_fail;
  u64 data = bar.read64(regs + path::config_data);
  if (data & config_failed) return vxge_fail;
  *value = static_cast<u32>(data);
  return vxge_ok;
}

[[nodiscard]] u32 init_path(vxge_adapter* a, vxge_path* p) {
  const mmio_region& bar = a->bar;
  u32 i = p->index;
  u32 regs = p->regs;
  // Runs after the path's reset has finished and before its rings exist. Any failure makes
  // vxge_path_open abandon the path.
  if (!(a->assigned & vxge_path_bit(i))) return vxge_not_assigned;
  if (!fix_byte_order(bar, a->legacy)) return vxge_byte_order;
  u64 general = bar.read64(regs + path::general);
  mb();
  bar.write64(regs + path::general, general | u64{1} << 48);
  mb();
  u64 ports = bar.read64(p->management + management::ports);
  // The highest port set wins. With none set the port remains 0, from the zeroed record.
  for (u32 j = 0; j < vxge_paths; j++)
    if (ports & vxge_path_bit(j)) p->port = j;
  bar.write64(regs + path::port, u64{p->port} << 56);
  bar.write64(regs + path::mac_config, bar.read64(regs + path::mac_config) & ~(u64{1} << 16 | u64{1} << 20 | u64{1} << 21));
  // All ones here means the byte swap for writes was switched on, so the doorbells need their own
  // swap bits as well.
  if (bar.read64(a->legacy + legacy::swap_write) == ~u64{0})
    bar.write64(regs + path::doorbell_swap, bar.read64(regs + path::doorbell_swap) | 0x7000000000000000);
  u64 n = ((bar.read64(regs + path::fifo_capability) + 1) >> 33) & 0x3fff;
  p->doorbell_size = p->doorbell_size_copy = static_cast<u32>(n);
  bar.write64(regs + path::fifo_doorbell_config, (2 * n - 1) << 32);
  bar.write64(regs + path::fifo_control, 0x0100000000000000);
  bar.write64(regs + path::fifo_config, (bar.read64(regs + path::fifo_config) & 0xfffcffff00ffffff) | 0x0001010000000000);
  bar.write64(regs + path::fifo_reset, 0);
  mb();
  // The doorbell region and its stride come from the table: the path's
  // two doorbell words must lie inside BAR 0.
  const u64 length = a->bar_length;
  u64 stride = bar.read64(a->toc + toc::doorbell_stride);
  // The stride is held to the BAR's length before it is multiplied, so the product cannot wrap
  // past the next check. With doorbells at 0x10000 and a stride of 0x1000, path 3 lands at
  // 0x13000.
  if (!a->has_doorbells || stride > length) return vxge_fail;
  u64 doorbell = a->doorbells + u64{i} * stride;
  if (!inside(doorbell, doorbell_bytes, length)) return vxge_fail;
  p->doorbell = static_cast<u32>(doorbell);
  bar.write64(regs + path::rx_timer, 0);
  bar.write64(regs + path::timer_utilisation, 0);
  bar.write64(regs + path::timer_rest, 0);
  bar.write64(regs + path::timer_moderation, 0);
  // The path's receive interrupt, one above its transmit interrupt: path 3 uses 13 and 12.
  bar.write64(regs + path::timer_number, u64{4 * i + 1} << 56);
  bar.write64(regs + path::timer_enable, bar.read64(regs + path::timer_enable) | u64{1} << 56);
  for (u32 k = 0; k < sizeof(timer_values) / sizeof(timer_values[0]); k++)
    bar.write64(regs + path::timer_base + 8 * k, timer_values[k]);
  u32 value = 0;
  u32 rc = read_config_78(a, regs, &value);
  u64 config = bar.read64(regs + path::pci_config);
  // Bits 12 to 14 of the word just read move to bits 40 to 42. If that read failed, those bits
  // keep their value and the rest is still written, but the failure is returned and the open
  // fails.
  if (rc == vxge_ok) {
    config &= ~(u64{7} << 40);
    config |= u64{(value >> 12) & 7} << 40 | u64{1} << 44;
  }
  config &= ~(u64{7} << 24);
  config |= 0x12000000;
  bar.write64(regs + path::pci_config, config);
  return rc;
}

// Also clears the adapter pointer and the open flag, so callers fetch the adapter before calling
// this.
void zero_path(vxge_path* p) { *p = vxge_path{}; }

}  // namespace

// Polls quickly for about a millisecond, then once per millisecond for limit + 1 tries: a limit of
// 1000 gives up after roughly one second. Returns 1 on timeout. Every bit of the mask has to be
// clear at once, so an adapter that is gone and reads as all ones also times out.
u32 vxge_wait_clear(const mmio_region& bar, u32 reg, u64 mask, u32 limit) {
  efi_delay_us(10);
  for (u32 i = 0; i < 10; i++) {
    if (!(bar.read64(reg) & mask)) return 0;
    efi_delay_us(100);
  }
  for (u32 i = 0; i <= limit; i++) {
    if (!(bar.read64(reg) & mask)) return 0;
    efi_delay_us(1000);
  }
  return 1;
}

u32 vxge_read_card_info(pci_function* func, u64 bar0, vxge_card_info* info) {
  *info = vxge_card_info{};
  mmio_region bar = mmio_map(bar0);
  u32 legacy_block = 0, toc_block = 0;
  // The length is taken here because no adapter record exists yet to hold it.
  const u64 length = pci_bar_length(func, pci_reg_bar0);
  if (!find_maps(bar, length, &legacy_block, &toc_block)) return vxge_no_map;
  u32 common_block = region(bar, toc_block, toc::common, common_bytes, length);
  if (common_block == no_region) return vxge_no_map;
  if (vxge_wait_clear(bar, common_block + common::reset_busy, reset_busy_paths, wait_limit) != 0) return vxge_fail;
  info->assigned = bar.read64(common_block + common::assigned);
  info->host_type = static_cast<u32>(bar.read64(common_block + common::host_type) >> 56) & 7;
  u32 first = first_path_of(info->assigned);
  // Success with nothing assigned leaves the rest of the record zero, so the caller has to check
  // the mask.
  if (first == vxge_paths) return vxge_ok;
  u32 management_block = region(bar, toc_block, toc::management + 8 * first, management_bytes, length);
  u32 regs = region(bar, toc_block, toc::paths + 8 * first, path_bytes, length);
  if (management_block == no_region || regs == no_region) return vxge_no_map;
  info->function_number = static_cast<u32>(bar.read64(management_block + management::function) >> 56) & 0x1f;
  // The write goes to the privileged block, so it is made only with the access right for it.
  if (access_rights(info->host_type, info->function_number) & 4) {
    u32 privileged = region(bar, toc_block, toc::privileged, privileged_bytes, length);
    if (privileged == no_region) return vxge_no_map;
    bar.write64(privileged + privileged_access, 0);
    mb();
  }
  // Versions and texts are asked for through the first assigned path, whereas addresses are read
  // from each path separately.
  if (u32 rc = read_versions(bar, regs, info); rc != 0) return rc;
  if (u32 rc = read_texts(bar, regs, info); rc != 0) return rc;
  for (u32 j = 0; j < vxge_paths; j++) {
    if (!(info->assigned & vxge_path_bit(j))) continue;
    u32 path_regs = region(bar, toc_block, toc::paths + 8 * j, path_bytes, length);
    if (path_regs == no_region) return vxge_no_map;
    // One assigned path without a usable address fails the whole read.
    if (u32 rc = read_address(bar, path_regs, info->mac[j], info->mac_mask[j]); rc != 0) return rc;
  }
  return vxge_ok;
}

// The output is set on success alone; on failure the record has been freed and the caller's
// pointer is unchanged.
u32 vxge_adapter_create(vxge_adapter** out, u64 bar0, pci_function* func, u8 revision1) {
  auto* a = static_cast<vxge_adapter*>(heap_alloc_aligned(sizeof(vxge_adapter), alignof(vxge_adapter), 0));
  if (!a) return vxge_no_memory;
  *a = vxge_adapter{};
  a->magic = vxge_magic;
  a->bar0 = bar0;
  a->func = func;
  a->revision1 = revision1;
  a->bar = mmio_map(bar0);
  // Bits 6 and 8 of the PCI command register, parity error response and SERR, are added to those
  // already set.
  u16 command = 0;
  (void)pci_read_config_word(func, pci_reg_command, &command);
  (void)pci_write_config_word(func, pci_reg_command, command | 0x140);
  if (u32 rc = map_regions(a); rc != 0) {
    a->magic = vxge_magic_freed;
    heap_free_sized(a, sizeof(vxge_adapter));
    return rc;
  }
  a->host_type = static_cast<u32>(read64(a, a->common, common::host_type) >> 56) & 7;
  a->assigned = read64(a, a->common, common::assigned);
  a->first_path = first_path_of(a->assigned);
  // Guards the index, since first_path equals the path count when nothing is assigned. For an
  // assigned path map_regions has already ensured that the management block exists.
  if (a->first_path < vxge_paths)
    a->function_number = static_cast<u32>(read64(a, a->management[a->first_path], management::function) >> 56) & 0x1f;
  a->access = access_rights(a->host_type, a->function_number);
  *out = a;
  return vxge_ok;
}

// Accepts null, which fail_probe relies on. It frees the record alone, so an open path has to be
// closed first or its rings are lost.
void vxge_adapter_free(vxge_adapter* adapter) {
  if (!adapter) return;
  adapter->magic = vxge_magic_freed;
  heap_free_sized(adapter, sizeof(vxge_adapter));
}

u32 vxge_read_function_mode(vxge_adapter* a, u64* mode) {
  const mmio_region& bar = a->bar;
  // The caller must have an assigned first path, because first_path is used as an index here.
  u32 regs = a->path_regs[a->first_path];
  bar.write64(regs + path::data0, 0);
  bar.write64(regs + path::data1, 0);
  mb();
  bar.write64(regs + path::command, action_mode << 56 | command_memo << 48 | command_strobe);
  mb();
  if (vxge_wait_clear(bar, regs + path::command, command_strobe, wait_limit) != 0) return vxge_fail;
  if (!command_ok(bar, regs)) return vxge_fail;
  *mode = bar.read64(regs + path::data0) & 0xff;
  return vxge_ok;
}

// Refuses the card if any of the three limit registers of any path in the mask carries the flag.
u32 vxge_check_paths(vxge_adapter* a, u64 mask) {
  for (u32 i = 0; i < vxge_paths; i++) {
    if (!(mask & vxge_path_bit(i))) continue;
    for (u32 r : management::frame_limits)
      if (read64(a, a->management[i], r) & frame_limit_flag) return vxge_fail;
  }
  return vxge_ok;
}

// Resets the path, sets up its registers and allocates both rings, but leaves it disabled. Each
// failure zeroes the record again, so a later attempt starts afresh.
u32 vxge_path_open(vxge_adapter* a) {
  const mmio_region& bar = a->bar;
  u32 i = a->first_path;
  vxge_path* p = &a->path;
  if (i >= vxge_paths || !(a->assigned & vxge_path_bit(i))) return vxge_not_assigned;
  p->index = i;
  p->open = 1;
  p->adapter = a;
  p->regs = a->path_regs[i];
  p->management = a->management[i];
  // The 32-bit request registers count paths from the top: path 0 is bit 31, path 16 is bit 15.
  bar.write32(a->common + common::reset_request, 1u << (31 - i));
  if (vxge_wait_clear(bar, a->common + common::reset_busy, vxge_path_bit(i), wait_limit) != 0) {
    zero_path(p);
    return vxge_fail;
  }
  // Four bits per path fill 64 bits after 16 paths: path 0 has bits 63 and 62, path 15 bits 3 and
  // 2. Path 16 therefore uses the top two bits of the separate 32-bit registers.
  if (i <= 15) {
    a->tx_bits |= u64{1} << (63 - 4 * i);
    a->rx_bits |= u64{1} << (62 - 4 * i);
  } else {
    a->tx_bits16 = 0x80000000;
    a->rx_bits16 = 0x40000000;
  }
  if (u32 rc = init_path(a, p); rc != 0) {
    clear_traffic_bits(a);
    zero_path(p);
    return rc;
  }
  u64 largest = 0;
  for (u32 r : management::frame_limits) {
    u64 limit = read64(a, p->management, r) & frame_limit_mask;
    if (limit > largest) largest = limit;
  }
  // The largest of the three limits, plus overhead, is the ceiling that vxge_path_set_frame_size
  // enforces.
  p->max_frame = static_cast<u32>(largest) + vxge_frame_overhead;
  a->link_state = read64(a, p->management, management::link) & link_up_bit ? 2 : 1;
  vxge_txfifo* fifo = &p->fifo;
  fifo->block = static_cast<u8*>(heap_alloc_aligned(block_bytes, 128, 0));
  u32 rc = fifo->block ? vxge_ok : vxge_no_memory;
  if (rc == vxge_ok) {
    memset(fifo->block, 0, block_bytes);
    fifo->path_regs = p->regs;
    fifo->doorbell = p->doorbell;
    fifo->index = i;
    fifo->interrupt = 4 * i;
    fifo->count = vxge_fifo_descriptors;
    fifo->path = p;
    // create_ring cleans up its own memory when it fails, which leaves just the FIFO block to free
    // below.
    rc = create_ring(p);
  }
  if (rc != vxge_ok) {
    free_fifo(fifo);
    clear_traffic_bits(a);
    zero_path(p);
    return rc;
  }
  u32 regs = p->regs;
  bar.write64(regs + path::rx_queue, bar.read64(regs + path::rx_queue) | 0x10000000);
  bar.write64(regs + path::rx_queue_config,
              (bar.read64(regs + path::rx_queue_config) & 0xfffffe00f007ffff) | 0x0400000300780000);
  // The adapter learns the ring's address only after every descriptor is in place.
  bar.write64(regs + path::rx_block, bus_address(p->ring.block) & ~u64{7});
  bar.write64(regs + path::rx_block_config,
              (bar.read64(regs + path::rx_block_config) & 0xfffcffffffffffff) | 0x0100000100000000);
  return vxge_ok;
}

// Frees the rings at once, so a path that has been running must be reset first. A second call
// finds the flag clear and returns vxge_not_open.
u32 vxge_path_close(vxge_path* p) {
  if (!p->open) return vxge_not_open;
  vxge_adapter* a = p->adapter;
  a->open_paths &= ~vxge_path_bit(p->index);
  free_ring(&p->ring);
  free_fifo(&p->fifo);
  clear_traffic_bits(a);
  zero_path(p);
  return vxge_ok;
}

// Only requests the reset; vxge_path_wait_reset must follow before the path's memory can be
// released.
u32 vxge_path_reset(vxge_path* p) {
  if (!p->open) return vxge_not_open;
  vxge_adapter* a = p->adapter;
  a->bar.write32(a->common + common::reset_request, 1u << (31 - p->index));
  return vxge_ok;
}

u32 vxge_path_wait_reset(vxge_path* p) {
  // Needs a path that is still open, as the adapter pointer is gone once the record is zeroed.
  vxge_adapter* a = p->adapter;
  return vxge_wait_clear(a->bar, a->common + common::reset_busy, vxge_path_bit(p->index), wait_limit);
}

void vxge_path_enable(vxge_path* p) {
  vxge_adapter* a = p->adapter;
  a->bar.write32(a->common + common::path_enable, 1u << (31 - p->index));
}

void vxge_ring_start(vxge_path* p) {
  vxge_adapter* a = p->adapter;
  // Revision 1 cards state their own initial credit in the low 13 bits of a register. The others
  // start with 16 words, or four descriptors.
  u64 credit = a->revision1 ? a->bar.read64(p->regs + path::rx_initial_credit) & 0x1fff : rx_threshold;
  a->bar.write64(p->regs + path::rx_doorbell, credit);
}

u32 vxge_path_set_frame_size(vxge_path* p, u32 mtu) {
  const mmio_region& bar = p->adapter->bar;
  u64 size = mtu + vxge_frame_overhead;
  u64 v = bar.read64(p->regs + path::frame_size);
  // The register is written before the range is checked, so on failure the new size is already in
  // place and vxge_open closes the path.
  bar.write64(p->regs + path::frame_size, (v & ~(u64{0x3fff} << 48)) | size << 48);
  if (size <= min_frame || size > p->max_frame) return vxge_frame_size;
  return vxge_ok;
}

// Must run before the path is closed, while its register offset is still known. The final read
// makes sure the write has reached the adapter.
void vxge_path_clear_frame_size(vxge_adapter* a) {
  u32 regs = a->path.regs;
  a->bar.write64(regs + path::frame_size, a->bar.read64(regs + path::frame_size) & ~(u64{0x3fff} << 48));
  (void)a->bar.read64(regs + path::frame_size);
}

}  // namespace vesk
