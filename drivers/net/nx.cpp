// NetXen 10-gigabit adapters.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/nx.h"

#include "settings.h"

namespace vesk {
namespace {

// Unified register addresses.
namespace reg {
// The unified addresses in this namespace are not BAR offsets. They have to go through nx_read or
// nx_write, which move the window and work out the offset for the BAR size found at probe.
constexpr u32 command = 0x2202218;  // and the result
constexpr u32 argument1 = 0x220221c;
constexpr u32 argument2 = 0x2202220;
constexpr u32 argument3 = 0x2202224;
constexpr u32 signature = 0x2202228;
constexpr u32 mailbox_command = 0x22020c0;
constexpr u32 mailbox_data0 = 0x22020c4;
constexpr u32 mailbox_data1 = 0x22020c8;
constexpr u32 mailbox_control = 0x22020cc;
constexpr u32 ports_present = 0x22020fc;
constexpr u32 mac_table = 0x22021c0;
constexpr u32 firmware_state = 0x2202250;
constexpr u32 rx_firmware_state = 0x220233c;
constexpr u32 link_states = 0x2202298;
constexpr u32 boot_loader = 0x22021fc;
constexpr u32 boot_command = 0x2202198;
constexpr u32 boot_clear1 = 0x2202240;
constexpr u32 boot_clear2 = 0x220223c;
constexpr u32 boot_clear3 = 0x22022fc;
constexpr u32 rom_start = 0x330005c;
constexpr u32 rom_status = 0x3300008;
constexpr u32 context_base = 0x2202000;
constexpr u32 irq_status = 0x110100;
constexpr u32 irq_state = 0x11206c;
}  // namespace reg

// Rewritten with their own values when the firmware already runs.
constexpr u32 warm_start_regs[] = {0x1100030, 0x1200030, 0x1300030, 0x1400030, 0xf00030};
// Indexed by PCI function number, 0 to 7, as is port_irq_status below.
constexpr u32 port_irq_mask[8] = {0x110128, 0x110170, 0x110174, 0x110178, 0x110370, 0x110374, 0x110378, 0x11037c};
constexpr u32 port_irq_status[8] = {0x110118, 0x110160, 0x110164, 0x110168, 0x110360, 0x110364, 0x110368, 0x11036c};

// The three address translations.
enum class scheme : u32 { bar128m, bar32m, bar2m };
constexpr u64 bar_128m = 0x8000000;
constexpr u64 bar_32m = 0x2000000;
constexpr u64 bar_2m = 0x200000;
constexpr u32 low_mask = 0x1ffffff;
constexpr u32 window_bit = 0x2000000;
constexpr u32 offset_128m = 0x6000000;
// The window register's place as a raw BAR offset for this scheme: offset_128m plus the 0x110210
// that the 32 MB scheme uses. It is written directly, since going through translate would need the
// window already set.
constexpr u32 window_reg_128m = 0x6110210;
constexpr u32 window_reg_32m = 0x110210;
constexpr u32 window_reg_2m = 0x130060;
constexpr u32 offset_2m = 0x1e0000;
constexpr u32 mask_2m = 0xffff;
constexpr u32 window_mask_2m = 0xf0000;
// Wider than the 32-bit windows translate computes, so it equals none of them and the first access
// after probe has to program the register.
constexpr u64 no_window = ~u64{0};
// Maps one megabyte of unified addresses: block is the address shifted right by 20, base the value
// that takes its place in the 2 MB scheme's window. A register in a block without a row here
// cannot be reached through that BAR.
struct block_window {
  u32 block;
  u32 base;
};
constexpr block_window windows_2m[] = {
    {1, 0x773}, {34, 0x416}, {51, 0x421}, {2, 0x295}, {17, 0x340},
    {18, 0x341}, {19, 0x342}, {20, 0x343}, {15, 0x34b},
};

constexpr u32 command_signature = 0xcafe0100;
// Set by the driver along with the command number. A result without this bit means the firmware
// has answered in the same register.
constexpr u32 command_busy = 0x80000000;
constexpr u32 command_tries = 2000;
enum : u32 { result_ok = 1, result_error = 2, result_timeout = 3 };
enum : u32 { cmd_create_rx = 7, cmd_destroy_rx = 8, cmd_create_tx = 9, cmd_destroy_tx = 10 };

constexpr u32 firmware_running = 0xf00f;
constexpr u32 firmware_ready = 0xff01;
constexpr u32 boot_loader_signature = 0x55555555;
constexpr u32 rom_done = 0x80000f;
constexpr u32 boot_command_value = 5;
constexpr u32 rom_start_value = 0x31;
constexpr u32 firmware_tries = 50;
constexpr u32 config_reset_reg = 0xc8;
constexpr u32 config_reset_value = 0xf1000;

// The DMA area.
constexpr size_t area_bytes = 1544;
// One allocation holds the three rings and the consumer word: receive 32 * 16 = 512 bytes at 0,
// status 32 * 16 = 512 at 512, transmit 8 * 64 = 512 at 1024, then 8 bytes from 1536 up to 1544. A
// changed entry count moves the offsets after it and the total.
constexpr size_t area_alignment = 16;
constexpr u32 rx_ring = 0;
constexpr u32 status_ring = 512;
constexpr u32 tx_ring = 1024;
constexpr u32 tx_consumer_at = 1536;
constexpr u32 rx_entries = 32;
constexpr u32 status_entries = 32;
constexpr u32 tx_entries = 8;
// Half of rx_entries, so at most 16 buffers are posted in 32 entries and the producer cannot catch
// up with entries still in use. That is why fill_rx has no ring-full test.
constexpr u32 rx_slots = 16;
constexpr u32 entry_bytes = 16;
constexpr u32 tx_descriptor_bytes = 64;
constexpr size_t rx_buffer_size = 1546;

// Context requests.
constexpr size_t rx_request_bytes = 400;
// Offset of the reply inside the request's own allocation. The firmware gets this address in the
// first eight bytes, and 400 - 224 = 176 bytes are left for the answer.
constexpr u32 rx_reply = 224;
constexpr size_t tx_request_bytes = 352;
constexpr u32 tx_reply = 208;
constexpr u32 reg_offset_limit = 0x100000 - 0x2000;  // inside the block of the context base

// Transmit descriptors.
constexpr u64 tx_frame_opcode = 0x100800000;
// Marks a descriptor that carries a filter request instead of a frame. Both kinds share the
// transmit ring, so filter changes need a working transmit context.
constexpr u64 tx_filter_opcode = 0xa000000;
enum : u64 { filter_add = 1, filter_delete = 2 };

// Status entries.
constexpr u64 status_valid = u64{3} << 56;

constexpr u32 link_poll_interval = 4096;
enum : u32 { link_nibble_up = 1, link_nibble_down = 2 };

// The settings mailbox.
constexpr u32 mailbox_ready = 1u << 1;
constexpr u32 mailbox_tries = 500;
constexpr u32 mailbox_piece = 8;
constexpr size_t mailbox_max = 255;
constexpr u32 clp_mac_id = 1;

constexpr int err_nomem = error_code(errnum::enomem, errfile_nx);
constexpr int err_inval = error_code(errnum::einval, errfile_nx);
constexpr int err_io = error_code(errnum::eio, errfile_nx);
constexpr int err_timeout = error_code(errnum::etimedout, errfile_nx);
constexpr int err_proto = error_code(errnum::eproto, errfile_nx);
constexpr int err_notsup = error_code(errnum::enotsup, errfile_nx);
constexpr int err_ring_full = error_code(errnum::enobufs, errfile_nx);
constexpr int err_cancelled = error_code(errnum::ecanceled, errfile_nx);

// Its address is the key: clp_id compares a descriptor's scope pointer with it, and the contents
// are not looked at.
constinit setting_scope_key clp_scope{};

struct nx_nic;

// The "clp" block with the way back to its adapter.
struct nx_clp {
  // Must stay the first member, because clp_nic casts the block's pointer straight to nx_clp.
  settings_block block;
  nx_nic* nic;
};

struct nx_nic {
  network_device* dev;
  pci_function* func;
  mmio_region bar;
  // The window last written to the adapter, or no_window. translate skips the write when it
  // matches, so code that moved the window elsewhere would send later accesses to the wrong
  // registers.
  u64 window;
  scheme translation;
  u32 port;
  u16 rx_context;
  // Zero means there is no receive context, which destroy_rx_context tests. A live value is at
  // least context_base, so it cannot be mistaken for zero.
  u32 rx_producer_reg;
  u32 status_consumer_reg;
  u32 irq_mask_reg;
  u32 irq_enabled;
  u32 rx_producer;
  u32 rx_consumer;
  u32 status_consumer;
  // Indexed by the handle written into the descriptor, not by ring position. A null slot is one
  // fill_rx may refill.
  iochunk* rx_buffers[rx_slots];
  u16 tx_context;
  // Zero means there is no transmit context, as with rx_producer_reg.
  u32 tx_producer_reg;
  u32 tx_producer;
  u32 tx_consumer;
  // Indexed by ring position. The stack still owns these chunks; a null entry is either free or
  // belongs to a filter request.
  iochunk* tx_buffers[tx_entries];
  u8* area;
  u32 link_word;
  u64 link_countdown;
  nx_clp clp;
};

nx_nic* nic_of(network_device* dev) { return static_cast<nx_nic*>(dev->priv); }
// The pointer value is handed to the adapter unchanged, so this relies on memory being mapped one
// to one for DMA.
u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }

// ---- Registers through the translation ----

// The BAR 0 offset of a unified address, moving the window first when it
// must; false for an address the scheme does not reach.
bool translate(nx_nic* nic, u32 address, u32* offset) {
  u64 window = 0;
  u32 window_reg = 0;
  switch (nic->translation) {
    case scheme::bar128m:
      *offset = (address & low_mask) + offset_128m;
      // Command register 0x2202218 as an example: the low 25 bits give 0x202218, plus 0x6000000
      // makes offset 0x6202218, and bit 25 selects window 0x2000000. The 32 MB scheme uses the
      // same window but leaves the offset at 0x202218.
      window = address & window_bit;
      window_reg = window_reg_128m;
      break;
    case scheme::bar32m:
      *offset = address & low_mask;
      window = address & window_bit;
      window_reg = window_reg_32m;
      break;
    case scheme::bar2m: {
      const block_window* found = nullptr;
      for (const block_window& w : windows_2m)
        if (w.block == address >> 20) found = &w;
      if (!found) return false;
      *offset = (address & mask_2m) + offset_2m;
      // For 0x2202218 the block is 0x22 = 34 with base 0x416, so the window is 0x41600000 and the
      // offset 0x1e0000 + 0x2218 = 0x1e2218. Bits 16 to 19 of the address travel in the window
      // because the aperture covers 64 KB.
      window = u64{found->base} << 20 | (address & window_mask_2m);
      window_reg = window_reg_2m;
      break;
    }
  }
  if (window != nic->window) {
    nic->bar.write32(window_reg, static_cast<u32>(window));
    (void)nic->bar.read32(window_reg);  // the window moves before the access
    nic->window = window;
  }
  return true;
}

u32 nx_read(nx_nic* nic, u32 address) {
  u32 offset = 0;
  // An unreachable address reads as all ones, the same pattern a PCI device that does not respond
  // gives. In nx_command this has the busy bit set, so it ends as a timeout and not as a false
  // result.
  return translate(nic, address, &offset) ? nic->bar.read32(offset) : 0xffffffff;
}

void nx_write(nx_nic* nic, u32 address, u32 value) {
  u32 offset = 0;
  if (translate(nic, address, &offset)) nic->bar.write32(offset, value);
}

// ---- Firmware commands ----

[[nodiscard]] int nx_command(nx_nic* nic, u32 command, u32 arg1, u32 arg2, u32 arg3) {
  // The signature carries the port, and the arguments have to be in place before the command
  // register is written, since that write hands the request over.
  nx_write(nic, reg::signature, command_signature | nic->port);
  nx_write(nic, reg::argument1, arg1);
  nx_write(nic, reg::argument2, arg2);
  nx_write(nic, reg::argument3, arg3);
  nx_write(nic, reg::command, command | command_busy);
  // Up to 2000 waits of 1 ms, about two seconds. The wait comes before the read, so even a fast
  // command costs one millisecond.
  for (u32 i = 0; i < command_tries; i++) {
    efi_delay_us(1000);
    u32 result = nx_read(nic, reg::command);
    if (result & command_busy) continue;
    if (result == result_ok) return 0;
    if (result == result_error) return err_io;
    if (result == result_timeout) return err_timeout;
    return err_proto;
  }
  return err_timeout;
}

// ---- Contexts ----

// A register offset the firmware names from the context base: a whole,
// aligned 32-bit register inside the base's block, where the translation
// reaches it.
bool register_offset_ok(u32 offset) { return offset % 4 == 0 && offset <= reg_offset_limit - 4; }

[[nodiscard]] int create_rx_context(nx_nic* nic) {
  auto* request = static_cast<u8*>(heap_alloc_aligned(rx_request_bytes, area_alignment, 0));
  if (!request) return err_nomem;
  memset(request, 0, rx_request_bytes);
  // The firmware writes its answer by DMA behind the request, so the block has to stay allocated
  // until nx_command returns.
  store_le64(request + 0, bus_address(request + rx_reply));
  store_le32(request + 8, 5);
  store_le32(request + 24, 1);
  store_le32(request + 36, 24);
  store_le16(request + 40, 1);
  store_le16(request + 42, 1);
  // The ring addresses are taken from the area, so nx_open allocates and clears it before this
  // runs.
  store_le64(request + 176, bus_address(nic->area + rx_ring));
  store_le64(request + 184, rx_buffer_size);
  store_le32(request + 192, rx_entries);
  store_le64(request + 200, bus_address(nic->area + status_ring));
  store_le32(request + 208, status_entries);
  u64 at = bus_address(request);
  // The 64-bit request address is split over two 32-bit arguments, high half first. The third
  // argument is the length of the request part, which is also where the reply starts.
  int rc = nx_command(nic, cmd_create_rx, static_cast<u32>(at >> 32), static_cast<u32>(at), rx_reply);
  if (rc == 0) {
    const u8* reply = request + rx_reply;
    u32 producer = load_le32(reply + 152), consumer = load_le32(reply + 160), mask = load_le32(reply + 164);
    // Stored before the offsets are checked because the destroy command on the refusal path needs
    // it. With rx_producer_reg still zero, destroy_rx_context would skip this context later, so it
    // has to be destroyed here.
    nic->rx_context = load_le16(reply + 20);
    // The registers must lie where the translation reaches them.
    if (!register_offset_ok(producer) || !register_offset_ok(consumer) || !register_offset_ok(mask)) {
      (void)nx_command(nic, cmd_destroy_rx, nic->rx_context, 0, 0);  // refused anyway
      rc = err_proto;
    } else {
      nic->rx_producer_reg = reg::context_base + producer;
      nic->status_consumer_reg = reg::context_base + consumer;
      nic->irq_mask_reg = reg::context_base + mask;
    }
  }
  heap_free_sized(request, rx_request_bytes);
  return rc;
}

[[nodiscard]] int create_tx_context(nx_nic* nic) {
  auto* request = static_cast<u8*>(heap_alloc_aligned(tx_request_bytes, area_alignment, 0));
  if (!request) return err_nomem;
  memset(request, 0, tx_request_bytes);
  store_le64(request + 0, bus_address(request + tx_reply));
  // The adapter reports its progress by writing the consumer index to this word in memory, where
  // poll_tx reads it without a register access.
  store_le64(request + 8, bus_address(nic->area + tx_consumer_at));
  store_le32(request + 24, 5);
  store_le32(request + 40, 1);
  store_le64(request + 56, bus_address(nic->area + tx_ring));
  store_le32(request + 64, tx_entries);
  u64 at = bus_address(request);
  int rc = nx_command(nic, cmd_create_tx, static_cast<u32>(at >> 32), static_cast<u32>(at), tx_reply);
  if (rc == 0) {
    const u8* reply = request + tx_reply;
    u32 producer = load_le32(reply + 8);
    nic->tx_context = load_le16(reply + 4);
    if (!register_offset_ok(producer)) {
      (void)nx_command(nic, cmd_destroy_tx, nic->tx_context, 0, 0);  // refused anyway
      rc = err_proto;
    } else {
      nic->tx_producer_reg = reg::context_base + producer;
    }
  }
  heap_free_sized(request, tx_request_bytes);
  return rc;
}

void destroy_tx_context(nx_nic* nic) {
  if (!nic->tx_producer_reg) return;
  // When the firmware refuses, the fields keep describing the context. Only a successful destroy
  // clears them here.
  if (nx_command(nic, cmd_destroy_tx, nic->tx_context, 0, 0) != 0) return;
  nic->tx_context = 0;
  nic->tx_producer_reg = 0;
  nic->tx_producer = nic->tx_consumer = 0;
}

void destroy_rx_context(nx_nic* nic) {
  if (!nic->rx_producer_reg) return;
  if (nx_command(nic, cmd_destroy_rx, nic->rx_context, 0, 0) != 0) return;
  nic->rx_context = 0;
  nic->rx_producer_reg = nic->status_consumer_reg = nic->irq_mask_reg = 0;
  nic->rx_producer = nic->rx_consumer = nic->status_consumer = 0;
}

// ---- Rings ----

[[nodiscard]] int post_tx(nx_nic* nic, const u64 words[8]) {
  // One entry stays empty so that equal indices mean an empty ring: 8 entries hold 7 descriptors.
  // With the consumer at 0 and the producer at 7, (7 + 1) % 8 = 0 and the post is refused.
  if ((nic->tx_producer + 1) % tx_entries == nic->tx_consumer) return err_ring_full;
  u8* d = nic->area + tx_ring + nic->tx_producer * tx_descriptor_bytes;
  for (u32 i = 0; i < 8; i++) store_le64(d + 8 * i, words[i]);
  nic->tx_producer = (nic->tx_producer + 1) % tx_entries;
  // The descriptor must be visible in memory before the register write below lets the adapter
  // fetch it.
  mb();
  nx_write(nic, nic->tx_producer_reg, nic->tx_producer);
  return 0;
}

[[nodiscard]] int mac_filter(nx_nic* nic, const u8* mac, u64 operation) {
  u64 words[8] = {};
  words[0] = tx_filter_opcode;
  words[1] = u64{nic->port} << 16 | 1;
  words[2] = operation;
  // The address fills bits 16 to 63 with mac[0] lowest, and the operation sits in the low bits
  // beneath it. Stored little-endian, the six bytes lie in memory in their normal order.
  for (u32 k = 0; k < 6; k++) words[2] |= u64{mac[k]} << (16 + 8 * k);
  return post_tx(nic, words);
}

void fill_rx(nx_nic* nic) {
  for (u32 slot = 0; slot < rx_slots; slot++) {
    if (nic->rx_buffers[slot]) continue;
    iochunk* buffer = iochunk_alloc(rx_buffer_size);
    if (!buffer) {
      // Running out of memory is counted as a receive error and not returned. The slots left null
      // are tried again at the next poll.
      ndev_drop_received(nic->dev, iochunk_handle(), err_nomem);
      return;
    }
    nic->rx_buffers[slot] = buffer;
    u8* d = nic->area + rx_ring + nic->rx_producer * entry_bytes;
    // The slot number is the handle that the status entry returns, and poll_rx uses it to find the
    // buffer again.
    store_le32(d + 0, slot);
    store_le32(d + 4, 0);
    store_le64(d + 8, bus_address(buffer->data));
    nic->rx_producer = (nic->rx_producer + 1) % rx_entries;
    mb();
    nx_write(nic, nic->rx_producer_reg, nic->rx_producer);
  }
}

void free_area(nx_nic* nic) {
  if (nic->area) heap_free_sized(nic->area, area_bytes);
  nic->area = nullptr;
}

int nx_open(network_device* dev) {
  nx_nic* nic = nic_of(dev);
  nic->area = static_cast<u8*>(heap_alloc_aligned(area_bytes, area_alignment, 0));
  if (!nic->area) return err_nomem;
  memset(nic->area, 0, area_bytes);
  // The order matters: the filters travel through the transmit ring, so both contexts exist first,
  // and buffers are posted before the filters let frames in.
  int rc = create_rx_context(nic);
  if (rc == 0) rc = create_tx_context(nic);
  if (rc == 0) {
    fill_rx(nic);
    rc = mac_filter(nic, eth_broadcast, filter_add);
    if (rc == 0) {
      rc = mac_filter(nic, dev->link_address, filter_add);
      if (rc != 0) (void)mac_filter(nic, eth_broadcast, filter_delete);  // unwinding
    }
  }
  if (rc != 0) {
    // Each destroy returns at once if its context was not created, so this path serves a failure
    // at either step.
    destroy_tx_context(nic);
    destroy_rx_context(nic);
    free_area(nic);
    for (iochunk*& b : nic->rx_buffers) {
      iochunk_free(b);
      b = nullptr;
    }
    nic->tx_producer = nic->tx_consumer = 0;
    nic->rx_producer = nic->rx_consumer = nic->status_consumer = 0;
    nic->tx_producer_reg = nic->rx_producer_reg = 0;
  }
  return rc;
}

void nx_close(network_device* dev) {
  nx_nic* nic = nic_of(dev);
  // The adapter goes down whatever the filters' requests find.
  (void)mac_filter(nic, dev->link_address, filter_delete);
  (void)mac_filter(nic, eth_broadcast, filter_delete);
  // This comes after the filter deletions, which are posted on the transmit ring and need its
  // context.
  destroy_tx_context(nic);
  destroy_rx_context(nic);
  free_area(nic);
  for (iochunk*& b : nic->rx_buffers) {
    iochunk_free(b);
    b = nullptr;
  }
  for (iochunk*& b : nic->tx_buffers) {
    // Frames still in the ring are handed back as cancelled, so that the stack gets a completion
    // for those poll_tx has not finished.
    if (b) ndev_finish_send(dev, borrowed_chunk(b), err_cancelled);
    b = nullptr;
  }
  nic->tx_producer = nic->tx_consumer = 0;
  nic->rx_producer = nic->rx_consumer = nic->status_consumer = 0;
  nic->tx_producer_reg = nic->rx_producer_reg = 0;
}

int nx_transmit(network_device* dev, borrowed_chunk chunk) {
  nx_nic* nic = nic_of(dev);
  // Tested before the descriptor is built; a full ring leaves the chunk with the caller and
  // nothing recorded.
  if ((nic->tx_producer + 1) % tx_entries == nic->tx_consumer) return err_ring_full;
  u64 length = iochunk_len(chunk.get());
  u64 words[8] = {};
  // The length appears here from bit 40 and again in words[5]. A 60-byte frame gives 0x3c << 40 |
  // 0x100800000 = 0x3c0100800000.
  words[0] = tx_frame_opcode | length << 40;
  words[2] = u64{nic->port} << 32 | u64{nic->port} << 36;
  words[4] = bus_address(chunk->data);
  words[5] = length;
  // Remembered first because post_tx advances the producer, and poll_tx looks the chunk up by the
  // position its descriptor took.
  u32 slot = nic->tx_producer;
  if (int rc = post_tx(nic, words); rc != 0) return rc;
  nic->tx_buffers[slot] = chunk.get();
  return 0;
}

void poll_link(nx_nic* nic) {
  // The countdown starts at zero, so the first poll reads the link. After that, 4096 polls pass
  // between reads, which keeps register traffic low.
  if (nic->link_countdown != 0) {
    nic->link_countdown--;
    return;
  }
  u32 word = nx_read(nic, reg::link_states);
  if (word != nic->link_word) {
    nic->link_word = word;
    // Four bits per port: port 2 uses bits 8 to 11. Other nibble values leave the reported link
    // state as it was. The compare above covers the whole word, so a change on another port
    // repeats this port's report.
    u32 nibble = (word >> (4 * nic->port)) & 0xf;
    if (nibble == link_nibble_up) ndev_set_link_status(nic->dev, 0);
    else if (nibble == link_nibble_down) ndev_report_link_down(nic->dev);
  }
  nic->link_countdown = link_poll_interval;
}

void poll_tx(nx_nic* nic) {
  u32 hardware = load_le32(nic->area + tx_consumer_at);
  // An index past the ring would never be reached.
  if (hardware >= tx_entries) return;
  while (nic->tx_consumer != hardware) {
    iochunk* buffer = nic->tx_buffers[nic->tx_consumer];
    // Cleared before the chunk is completed, so nx_close cannot complete it a second time. A
    // filter request has no chunk here and just advances the index.
    nic->tx_buffers[nic->tx_consumer] = nullptr;
    if (buffer) ndev_finish_send(nic->dev, borrowed_chunk(buffer), 0);
    nic->tx_consumer = (nic->tx_consumer + 1) % tx_entries;
  }
}

void poll_rx(nx_nic* nic) {
  for (;;) {
    u8* entry = nic->area + status_ring + nic->status_consumer * entry_bytes;
    u64 word = load_le64(entry);
    // The adapter sets these bits when it fills an entry, and they are cleared below once it is
    // consumed, so the first entry without them ends the loop.
    if (!(word & status_valid)) break;
    u32 opcode = static_cast<u32>(word >> 58);
    if (opcode == 3 || opcode == 4) {
      u32 length = (word >> 12) & 0xffff;
      // A receive entry with no length yet is left in place, not consumed, and looked at again on
      // the next poll.
      if (length == 0) break;
      u32 handle = (word >> 28) & 0xffff;
      u32 offset = (word >> 48) & 0x1f;
      // The adapter gives back the handles and lengths the driver gave;
      // anything else is counted and the entry passed over.
      iochunk* buffer = handle < rx_slots ? nic->rx_buffers[handle] : nullptr;
      if (!buffer || length > rx_buffer_size || offset > length) {
        ndev_drop_received(nic->dev, iochunk_handle(), err_inval);
      } else {
        // From here the frame handle owns the buffer. The empty slot lets fill_rx post a new one
        // at the end of the same poll.
        nic->rx_buffers[handle] = nullptr;
        iochunk_handle frame(buffer);
        // The length counts from the start of the buffer and includes the offset: length 74 and
        // offset 14 leave a 60-byte frame. The check that offset does not exceed length keeps the
        // pull in bounds.
        iochunk_put(frame.get(), length);
        iochunk_pull(frame.get(), offset);
        ndev_queue_received(nic->dev, static_cast<iochunk_handle&&>(frame));
        nic->rx_consumer = (nic->rx_consumer + 1) % rx_entries;
      }
    }
    // Wiping the entry removes its valid bits. Otherwise the old completion would be taken for a
    // new one when the index wraps after 32 entries. It happens before the consumer register gives
    // the entry back.
    memset(entry, 0, entry_bytes);
    nic->status_consumer = (nic->status_consumer + 1) % status_entries;
    mb();
    nx_write(nic, nic->status_consumer_reg, nic->status_consumer);
  }
}

void nx_poll(network_device* dev) {
  nx_nic* nic = nic_of(dev);
  poll_link(nic);
  // With interrupts on, the rings are touched only if this port's bit, port + 7, is set and the
  // state field reads 2. With them off, each poll goes straight to the rings.
  if (nic->irq_enabled) {
    if (!(nx_read(nic, reg::irq_status) & (1u << (nic->port + 7)))) return;
    if (((nx_read(nic, reg::irq_state) >> 8) & 3) != 2) return;
    nx_write(nic, port_irq_status[nic->port], 0xffffffff);
    (void)nx_read(nic, reg::irq_status);
  }
  poll_tx(nic);
  poll_rx(nic);
  fill_rx(nic);
}

void nx_irq(network_device* dev, int enable) {
  nx_nic* nic = nic_of(dev);
  // The register is known only once the receive context exists, so before the first open this
  // write is left out.
  if (nic->irq_mask_reg) nx_write(nic, nic->irq_mask_reg, enable ? 1 : 0);
  nx_write(nic, port_irq_mask[nic->port], 0xfbff);
  nic->irq_enabled = enable ? 1 : 0;
}

constexpr ndev_ops nx_ops = {
    .open = nx_open,
    .close = nx_close,
    .transmit = nx_transmit,
    .poll = nx_poll,
    .irq = nx_irq,
};

// ---- The settings mailbox and the "clp" block ----

[[nodiscard]] int mailbox_wait(nx_nic* nic) {
  for (u32 i = 0; i < mailbox_tries; i++) {
    if (nx_read(nic, reg::mailbox_control) & mailbox_ready) return 0;
    efi_delay_us(1000);
  }
  return err_timeout;
}

// One 8-byte piece at `offset` of a transfer of `length` bytes; the
// reported length of the whole setting, or an error.
[[nodiscard]] int mailbox_transfer(nx_nic* nic, u32 operation, const u8* out, u8* in, size_t offset,
                                   size_t length) {
  // The length has to fit the eight-bit field at bit 16 of the command word, so 255 is the most
  // one setting can hold.
  if (length > mailbox_max) return err_inval;
  if (int rc = mailbox_wait(nic); rc != 0) return rc;
  u8 buffer[mailbox_piece] = {};
  u32 last = 0;
  size_t left = offset < length ? length - offset : 0;
  if (out) {
    size_t n = left < mailbox_piece ? left : mailbox_piece;
    // A short piece is right-aligned in the eight bytes. Storing 10 bytes takes two pieces: bytes
    // 0 to 7 fill the buffer, then bytes 8 and 9 go to buffer[6] and buffer[7] with the last flag
    // set.
    memcpy(buffer + mailbox_piece - n, out + offset, n);
    last = left <= mailbox_piece ? 1 : 0;
    // The eight bytes are treated as one big-endian number, with its low half in data0 and its
    // high half in data1.
    nx_write(nic, reg::mailbox_data0, byteswap32(load_le32(buffer + 4)));
    nx_write(nic, reg::mailbox_data1, byteswap32(load_le32(buffer)));
  }
  // The piece number goes in the top byte, so offset 8 becomes 1 << 24. Since offset stays below
  // 255 in a store, the number is at most 31.
  u32 command = static_cast<u32>(offset / mailbox_piece) << 24 | nic->port << 8 | last << 7 | operation;
  if (out) command |= static_cast<u32>(length) << 16;
  nx_write(nic, reg::mailbox_command, command);
  mb();
  nx_write(nic, reg::mailbox_control, 1);
  if (int rc = mailbox_wait(nic); rc != 0) return rc;
  u32 control = nx_read(nic, reg::mailbox_control);
  // A nonzero status byte in bits 8 to 15 is a failure reported by the firmware. The total setting
  // length is in bits 16 to 23.
  if ((control >> 8) & 0xff) return err_io;
  u32 reported = (control >> 16) & 0xff;
  if (in) {
    store_le32(buffer + 4, byteswap32(nx_read(nic, reg::mailbox_data0)));
    store_le32(buffer, byteswap32(nx_read(nic, reg::mailbox_data1)));
    if (reported > offset) {
      size_t n = reported - offset < mailbox_piece ? reported - offset : mailbox_piece;
      // Two limits apply: n is what the setting still has at this offset, left is what the
      // caller's buffer still takes. The copy begins at the right-aligned data and stops at the
      // smaller of them.
      size_t copy = n < left ? n : left;
      memcpy(in + offset, buffer + mailbox_piece - n, copy);
    }
  }
  return static_cast<int>(reported);
}

nx_nic* clp_nic(settings_block* block) { return reinterpret_cast<nx_clp*>(block)->nic; }

u32 clp_id(const setting_descriptor* desc) {
  // The generic MAC setting maps to a fixed number; settings in the clp scope carry theirs in the
  // tag. Zero means the block does not handle the setting.
  if (cfg_descriptor_compare(desc, &setting_mac) == 0) return clp_mac_id;
  if (desc->scope == &clp_scope) return desc->tag;
  return 0;
}

int clp_applies(settings_block*, const setting_descriptor* desc) { return clp_id(desc) != 0; }

int clp_fetch(settings_block* block, setting_descriptor* desc, void* buffer, size_t size) {
  nx_nic* nic = clp_nic(block);
  u32 id = clp_id(desc);
  u8* in = size ? static_cast<u8*>(buffer) : nullptr;
  int reported = 0;
  for (size_t offset = 0;;) {
    // Reading uses the operation id + 1, storing uses id itself. A 10-byte setting with a 16-byte
    // buffer takes two pieces, 8 and 2 bytes, and returns 10. With size 0 a single transfer runs
    // without copying, just to learn the length.
    reported = mailbox_transfer(nic, id + 1, nullptr, in, offset, size);
    if (reported < 0) return reported;
    offset += mailbox_piece;
    if (offset >= static_cast<size_t>(reported) || offset >= size) break;
  }
  return reported;
}

int clp_store(settings_block* block, const setting_descriptor* desc, const void* data, size_t len) {
  nx_nic* nic = clp_nic(block);
  if (len > mailbox_max) return err_inval;
  u32 id = clp_id(desc);
  for (size_t offset = 0; offset < len; offset += mailbox_piece) {
    int rc = mailbox_transfer(nic, id, static_cast<const u8*>(data), nullptr, offset, len);
    if (rc < 0) return rc;
  }
  return 0;
}

constexpr settings_block_ops clp_ops = {
    .redirect = nullptr,
    .applies = clp_applies,
    .store = clp_store,
    .fetch = clp_fetch,
    .clear = nullptr,
};

// ---- Probe ----

[[nodiscard]] int choose_translation(nx_nic* nic) {
  if (!nic->func->membase) return err_inval;
  u64 length = pci_bar_length(nic->func, pci_reg_bar0);
  // The size of BAR 0 alone selects the scheme; a size other than these three is refused.
  if (length == bar_128m) nic->translation = scheme::bar128m;
  else if (length == bar_32m) nic->translation = scheme::bar32m;
  else if (length == bar_2m) nic->translation = scheme::bar2m;
  else return err_inval;
  nic->bar = mmio_map(nic->func->membase);
  nic->window = no_window;
  return 0;
}

// Function 0 sets a configuration word of every function of the device.
void reset_functions(const nx_nic* nic) {
  // Function 0 acts for the whole device, so the loop does not run again when the other ports are
  // probed.
  if (pci_location_function(nic->func->location) != 0) return;
  for (u32 fn = 0; fn < 8; fn++) {
    pci_function other{};
    other.location = static_cast<u16>((nic->func->location & ~7u) | fn);
    u32 value = 0;
    (void)pci_read_config_dword(&other, config_reset_reg, &value);
    (void)pci_read_config_dword(&other, config_reset_reg, &value);
    (void)pci_write_config_dword(&other, config_reset_reg, config_reset_value);
  }
}

[[nodiscard]] int start_firmware(nx_nic* nic) {
  // Firmware started earlier, for example by another port's probe, is left running and not booted
  // again.
  if (nx_read(nic, reg::firmware_state) == firmware_running) {
    for (u32 r : warm_start_regs) nx_write(nic, r, nx_read(nic, r));
  } else {
    if (nx_read(nic, reg::boot_loader) == boot_loader_signature && nx_read(nic, reg::rom_status) != rom_done)
      return err_io;
    nx_write(nic, reg::boot_loader, 0);
    nx_write(nic, reg::boot_command, boot_command_value);
    nx_write(nic, reg::boot_clear1, 0);
    nx_write(nic, reg::boot_clear2, 0);
    nx_write(nic, reg::boot_clear3, 0);
    nx_write(nic, reg::rom_start, rom_start_value);
    bool ready = false;
    // Up to 50 checks one second apart. The state is then set to running, which makes later probes
    // take the branch above.
    for (u32 i = 0; i < firmware_tries && !ready; i++) {
      ready = nx_read(nic, reg::firmware_state) == firmware_ready;
      if (!ready) efi_delay_us(1000000);
    }
    if (!ready) return err_timeout;
    nx_write(nic, reg::firmware_state, firmware_running);
  }
  if (nx_read(nic, reg::rx_firmware_state) == firmware_ready) return 0;
  efi_delay_us(1000000);
  if (nx_read(nic, reg::rx_firmware_state) == firmware_ready) return 0;
  efi_delay_us(1000000);
  return err_timeout;
}

void read_mac(nx_nic* nic, u8* mac) {
  u8 entry[12];
  // Each 12-byte entry holds the addresses of two ports, with the bytes reversed. Port 3 reads the
  // entry at mac_table + 12 and takes its second half, last byte first.
  u32 at = reg::mac_table + (nic->port >> 1) * 12;
  for (u32 i = 0; i < 3; i++) store_le32(entry + 4 * i, nx_read(nic, at + 4 * i));
  const u8* stored = entry + (nic->port & 1) * 6;
  for (u32 k = 0; k < 6; k++) mac[k] = stored[5 - k];
}

}  // namespace

int nx_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &nx_ops, sizeof(nx_nic));
  if (!dev) return err_nomem;
  nx_nic* nic = nic_of(dev);
  *nic = nx_nic{};
  nic->dev = dev;
  nic->func = func;
  nic->clp.nic = nic;
  cfg_block_init(&nic->clp.block, &clp_ops, &dev->refcnt, &clp_scope);
  // The PCI function number, 0 to 7, serves as the port. It indexes the interrupt tables and goes
  // into commands and descriptors, so it is set before the first register access.
  nic->port = pci_location_function(func->location);
  pci_enable_function(func);
  int rc = choose_translation(nic);
  if (rc == 0) {
    reset_functions(nic);
    rc = start_firmware(nic);
  }
  if (rc == 0) {
    read_mac(nic, dev->hw_address);
    // A function can exist without a port behind it. This is read after the firmware has started,
    // and such a function is refused before it is attached.
    if (!(nx_read(nic, reg::ports_present) & (1u << nic->port))) rc = err_notsup;
  }
  if (rc == 0) rc = ndev_attach(dev);
  if (rc != 0) {
    pci_netdev_release(func, dev);
    return rc;
  }
  // The parent block belongs to the network device, so this follows ndev_attach, and a failure has
  // to detach before the release.
  if (rc = cfg_register_block(&nic->clp.block, &dev->settings.block, "clp"); rc != 0) {
    ndev_detach(dev);
    pci_netdev_release(func, dev);
    return rc;
  }
  return 0;
}

void nx_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  // Teardown runs in the reverse order of nx_probe: the settings block lives inside the adapter's
  // private data and must be unlinked before that is released.
  cfg_unregister_block(&nic_of(dev)->clp.block);
  ndev_detach(dev);
  pci_netdev_release(func, dev);
}

const pci_id_entry nx_ids[nx_id_count] = {
    {"nx", 0x4040, 0x0100, 0},
};

}  // namespace vesk
