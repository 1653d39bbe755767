// Myricom 10-gigabit adapters.
#include "drivers/net/pci_netdev.h"
#include "drivers/net/myri10ge.h"

#include "protocols.h"

namespace vesk {
namespace {

// The vendor capability, offsets from its start.
namespace cap {
constexpr u8 id = 9;
constexpr u32 read_address0 = 5;  // bits 0-7; 6 and 7 hold bits 8-15 and 16-23
constexpr u32 read_address1 = 6;
constexpr u32 read_address2 = 7;
constexpr u32 read_data = 8;  // as one byte: the write-ready status
constexpr u32 write_setup = 0x0c;
constexpr u32 mode = 0x10;
constexpr u32 table_data = 0x14;  // also the storage write data byte
constexpr u32 table_address = 0x18;  // also the storage write address
}  // namespace cap

// Mode bytes for `cap::mode`. The table and storage routines share the same address and data
// offsets, so the mode decides what those mean, and it goes back to `mode_off` after use.
enum : u8 { mode_off = 0, mode_table_read = 3, mode_table_setup = 8, mode_storage_write = 0xb };
constexpr u32 table_setup_command = 3;
constexpr u32 table_max = 256;
constexpr u32 write_end = 0xffffffff;
constexpr u8 write_busy = 0xff;
// The status byte leaves 0xff within a few reads on the adapter; a
// thousand bounds a storage that never gets ready.
constexpr u32 write_ready_tries = 1000;

// The firmware mailbox in BAR 0.
constexpr u32 mailbox = 0xf80000;
// Command, three data words, a two-word response address, zeros from 24 to 59 and the go word at
// 60 add up to 64 bytes.
constexpr u64 mailbox_bytes = 64;
namespace mbox {
constexpr u32 command = 0;
constexpr u32 data0 = 4;
constexpr u32 response_high = 16;
constexpr u32 response_low = 20;
constexpr u32 zeros = 24;  // to 59
constexpr u32 go = 60;
}  // namespace mbox

// These numbers are written to the mailbox as they are, so they belong to the firmware's interface
// and cannot be renumbered.
enum command : u32 {
  cmd_reset = 1,
  cmd_set_big_buffer = 4,
  cmd_set_small_buffer = 5,
  cmd_get_tx_ring = 6,
  cmd_get_rx_ring = 7,
  cmd_get_irq_ack = 9,
  cmd_get_irq_deassert = 10,
  cmd_set_intr_queue_size = 13,
  cmd_set_rx_done = 3,
  cmd_start = 14,
  cmd_set_mtu = 16,
  cmd_get_irq_coalesce = 17,
  cmd_set_mac = 22,
  cmd_set_promiscuous_off = 26,
  cmd_set_all_multicast = 24,
  cmd_get_tx_ring_size = 11,
  cmd_get_rx_ring_size = 12,
  cmd_set_stats = 31,
};
constexpr u32 intr_queue_setting = 0x80000080;
constexpr u32 mtu = 1514;
constexpr u32 buffer_setting = 1516;
constexpr u32 stats_length = 64;
constexpr u32 command_tries = 2000;
// Put in the status word before each command, so that any other value means the firmware has
// answered.
constexpr u32 status_pending = 0xffffffff;

// The host block.
constexpr size_t host_bytes = 200;
constexpr size_t host_alignment = 128;
constexpr u32 completions = 32;
constexpr u32 completion_bytes = 4;
// Offset of the 16-bit length within a completion entry; zero there means that no frame has
// arrived yet.
constexpr u32 completion_length = 2;
constexpr u32 stats = 128;
constexpr u32 stats_tx_done = 152;
constexpr u32 stats_link = 156;
constexpr u32 stats_link_changed = 190;
// The last byte of the 64-byte statistics block. `poll_stats` reads nothing else from the block
// while it is zero.
constexpr u32 stats_valid = 191;
constexpr u32 result = 192;
constexpr u32 status = 196;
constexpr u8 valid_irq = 1u << 0;
constexpr u8 valid_tx_done = 1u << 1;
constexpr u32 irq_claim = 3;
// The adapter clears the valid flag as soon as it sees the claim; passes
// 1 us apart bound one that never does.
constexpr u32 valid_clear_tries = 1000;

// Adapter rings.
constexpr u32 tx_descriptor_bytes = 16;
constexpr u32 rx_descriptor_bytes = 8;
constexpr u32 d_address_high = 0;
constexpr u32 d_address = 4;
constexpr u32 d_length = 8;
constexpr u32 d_flags = 12;
constexpr u32 tx_flags = 0x00010013;
constexpr u32 tx_slots = 2;
constexpr u32 rx_slots = 8;
constexpr size_t rx_buffer_size = 1516;
// Leaves 1516 - 2 = 1514 bytes for a frame, the same as `mtu`.
constexpr size_t rx_headroom = 2;
constexpr size_t min_frame = 60;
constexpr u64 dma_limit = u64{1} << 32;

// The storage header: big-endian dwords.
constexpr u32 header_bytes = 28;
constexpr u32 header_size = 8;
constexpr u32 header_block = 12;
constexpr u32 header_region = 20;
constexpr u32 header_pointer = 24;
constexpr u32 option_bytes = 512;

constexpr u16 command_intx_disable = 0x400;

constexpr int err_nomem = error_code(errnum::enomem, errfile_myri10ge);
constexpr int err_notsup = error_code(errnum::enotsup, errfile_myri10ge);
constexpr int err_nodev = error_code(errnum::enodev, errfile_myri10ge);
constexpr int err_io = error_code(errnum::eio, errfile_myri10ge);
constexpr int err_timeout = error_code(errnum::etimedout, errfile_myri10ge);
constexpr int err_ring = error_code(errnum::eproto, errfile_myri10ge);
constexpr int err_ring_full = error_code(errnum::enobufs, errfile_myri10ge);
constexpr int err_length = error_code(errnum::einval, errfile_myri10ge);

struct myri10ge_nic;

// The storage record with the way back to its adapter.
struct myri10ge_storage {
  // Has to stay the first member: `nic_of` casts the `nvstore` pointer it is given to the
  // enclosing record.
  nvstore nvs;
  const myri10ge_nic* nic;
};

// Lives in the device's private area. The ring fields are valid between open and close, while
// `bar`, `cap` and `storage` are set by the probe and outlast a close. The posted and completed or
// consumed counters run freely and are reduced to an index on use.
struct myri10ge_nic {
  network_device* dev;
  pci_function* func;
  mmio_region bar;
  u32 irq_ack;  // register A
  u32 irq_deassert;  // register B
  u8* host;
  // Offset of the ring within BAR 0: the descriptors are in adapter memory, not in host memory.
  u32 tx_ring;
  u32 tx_mask;
  u32 tx_posted;
  u32 tx_completed;
  // Chunks lent by the network device until `poll_stats` completes them. They are not freed here,
  // unlike the receive buffers, which the driver owns.
  iochunk* tx_buffers[tx_slots];
  u32 rx_ring;
  u32 rx_mask;
  u32 rx_posted;
  u32 rx_consumed;
  iochunk* rx_buffers[rx_slots];
  u32 mailbox;
  u64 bar_length;  // BAR 0's, the bound of every offset the firmware names
  myri10ge_storage storage;
  nvopt_block nvo;
  u32 nvo_registered;
  u8 cap;
};

myri10ge_nic* nic_of(network_device* dev) { return static_cast<myri10ge_nic*>(dev->priv); }
const myri10ge_nic* nic_of(nvstore* nvs) { return reinterpret_cast<myri10ge_storage*>(nvs)->nic; }
u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }
bool reachable(const void* p, size_t length) { return bus_address(p) + length <= dma_limit; }

// Adapter memory holds big-endian words; the region stores what it is
// given in host order.
void write_be32(const mmio_region& bar, u32 at, u32 value) { bar.write32(at, host_to_be32(value)); }

void cap_write8(const myri10ge_nic* nic, u32 reg, u8 value) {
  (void)pci_write_config_byte(nic->func, nic->cap + reg, value);
}
void cap_write32(const myri10ge_nic* nic, u32 reg, u32 value) {
  (void)pci_write_config_dword(nic->func, nic->cap + reg, value);
}
u32 cap_read32(const myri10ge_nic* nic, u32 reg) {
  u32 value = 0;
  (void)pci_read_config_dword(nic->func, nic->cap + reg, &value);
  return value;
}
u8 cap_read8(const myri10ge_nic* nic, u32 reg) {
  u8 value = 0;
  (void)pci_read_config_byte(nic->func, nic->cap + reg, &value);
  return value;
}

// ---- Firmware commands ----

// Runs the command with the three data words; on success data[0] holds
// the firmware's result.
[[nodiscard]] int myri10ge_command(myri10ge_nic* nic, u32 command, u32 data[3]) {
  u8* host = nic->host;
  // The pending mark has to be in place before the go write, or the answer to the previous command
  // would be taken for this one's.
  store_be32(host + status, status_pending);
  const mmio_region& bar = nic->bar;
  u32 box = nic->mailbox;
  write_be32(bar, box + mbox::command, command);
  for (u32 i = 0; i < 3; i++) write_be32(bar, box + mbox::data0 + 4 * i, data[i]);
  // The high half can be zero because open refuses a host block that ends above 4 GiB.
  write_be32(bar, box + mbox::response_high, 0);
  write_be32(bar, box + mbox::response_low, static_cast<u32>(bus_address(host + result)));
  for (u32 at = mbox::zeros; at < mbox::go; at += 4) bar.write32(box + at, 0);
  // The go word starts the command, so the barrier keeps the rest of the mailbox ahead of it.
  mb();
  bar.write32(box + mbox::go, 0);
  // The status is read before each 1 ms pause, so a quick command returns at once and a silent
  // firmware is given up after about two seconds.
  for (u32 i = 0; i < command_tries; i++) {
    mb();
    u32 answer = load_be32(host + status);
    if (answer == 0) {
      data[0] = load_be32(host + result);
      return 0;
    }
    // Any answer other than zero or the pending mark is the firmware's refusal; `data` is then
    // left as it was.
    if (answer != status_pending) return err_io;
    efi_delay_us(1000);
  }
  return err_timeout;
}

// Shorthand for commands with one argument. `answer` may be null when the result is of no
// interest, and it is not written on failure.
[[nodiscard]] int command_for(myri10ge_nic* nic, u32 command, u32 data0, u32* answer) {
  u32 data[3] = {data0, 0, 0};
  int rc = myri10ge_command(nic, command, data);
  if (rc == 0 && answer) *answer = data[0];
  return rc;
}

// A ring size in bytes from the firmware gives the index mask; the
// indexes wrap with a mask only over a power of two.
[[nodiscard]] int ring_mask(u32 bytes, u32 descriptor, u32* mask) {
  u32 entries = bytes / descriptor;
  // For a 4096-byte transmit ring, 4096 / 16 = 256 entries and the mask is 0xff. A size of 24
  // would give one entry by integer division, while zero entries are refused before the
  // subtraction can wrap.
  if (entries == 0 || (entries & (entries - 1)) != 0) return err_ring;
  *mask = entries - 1;
  return 0;
}

// An offset the firmware names in BAR 0, with `bytes` behind it; the
// firmware may name any, so it is used only when all of it lies inside.
[[nodiscard]] int in_bar(const myri10ge_nic* nic, u32 offset, u64 bytes) {
  // The sum is made in 64 bits, so an offset close to 2^32 cannot wrap round to a small value and
  // pass.
  return u64{offset} + bytes <= nic->bar_length ? 0 : err_ring;
}

// ---- The string table and the storage ----

[[nodiscard]] int read_string_table(myri10ge_nic* nic, u8* table, u32* length) {
  cap_write8(nic, cap::mode, mode_table_setup);
  // Writing the setup command makes the two registers report where the table starts and how long
  // it is; both have to be read before the mode changes.
  cap_write32(nic, cap::table_address, table_setup_command);
  u32 address = cap_read32(nic, cap::table_address);
  u32 len = cap_read32(nic, cap::table_data);
  // The caller's buffer has room for 256 bytes plus the closing NUL, and the loop below stores
  // whole dwords.
  if (len > table_max || len % 4 != 0) {
    cap_write8(nic, cap::mode, mode_off);
    return err_notsup;
  }
  cap_write8(nic, cap::mode, mode_table_read);
  for (u32 i = 0; i < len; i += 4) {
    cap_write8(nic, cap::table_address, static_cast<u8>(address));
    // Storing the dword big-endian puts its characters back in the order in which the string runs.
    store_be32(table + i, cap_read32(nic, cap::table_data));
    address += 4;
  }
  cap_write8(nic, cap::mode, mode_off);
  *length = len;
  return 0;
}

// The address of the table's last "MAC=" string. The table ends at an
// empty string or after `length` bytes; table[length] is a NUL the
// caller put there, so no number runs past the end.
[[nodiscard]] int parse_mac(const u8* table, u32 length, u8* mac) {
  const char* text = reinterpret_cast<const char*>(table);
  bool found = false;
  for (u32 at = 0; at < length && text[at] != 0;) {
    size_t string_length = strnlen(text + at, length - at);
    if (string_length >= 4 && memcmp(text + at, "MAC=", 4) == 0) {
      u32 p = at + 4;
      for (u32 i = 0; i < 6; i++) {
        // Two characters have to be left for each byte. Testing `length < 2` first keeps the
        // subtraction from wrapping.
        if (length < 2 || p > length - 2) return err_notsup;
        char* end = nullptr;
        mac[i] = static_cast<u8>(strtoul(text + p, &end, 16));
        // `end` stops at the separator, and the extra one steps over it: with "0a:1b" at offset 4,
        // parsing ends at 6 and the next number starts at 7.
        p = static_cast<u32>(end - text) + 1;
      }
      // The loop goes on after a match, so a later "MAC=" string overwrites the bytes of an
      // earlier one.
      found = true;
    }
    at += static_cast<u32>(string_length) + 1;
  }
  return found ? 0 : err_notsup;
}

// Sets all 24 address bits a byte at a time, from the highest down to the lowest.
void set_read_address(const myri10ge_nic* nic, u32 address) {
  cap_write8(nic, cap::read_address2, static_cast<u8>(address >> 16));
  cap_write8(nic, cap::read_address1, static_cast<u8>(address >> 8));
  cap_write8(nic, cap::read_address0, static_cast<u8>(address));
}

// Each data read gives the four bytes below the read address, the
// highest in the least significant byte.
int myri10ge_storage_read(nvstore* nvs, u32 address, void* data, size_t len) {
  const myri10ge_nic* nic = nic_of(nvs);
  u8* out = static_cast<u8*>(data);
  set_read_address(nic, address);
  for (size_t k = 0; k < len; k++) {
    // The read address is kept one past byte k, because a data read returns the bytes below it.
    // After k = 3 it is `address` + 4, and the word holds bytes 0 to 3.
    u32 n = address + 1 + static_cast<u32>(k);
    // The low byte has just wrapped, so the carry goes into the higher bytes first: stepping from
    // 0xff to 0x100 writes 1 to the middle byte and then 0 to the low one.
    if ((n & 0xff) == 0) {
      if ((n & 0xffff) == 0) cap_write8(nic, cap::read_address2, static_cast<u8>(n >> 16));
      cap_write8(nic, cap::read_address1, static_cast<u8>(n >> 8));
    }
    cap_write8(nic, cap::read_address0, static_cast<u8>(n));
    if (k % 4 == 3) {
      u32 word = cap_read32(nic, cap::read_data);
      for (u32 b = 0; b < 4; b++) out[k - b] = static_cast<u8>(word >> (8 * b));
    }
  }
  // The last one to three bytes come from a word that overlaps bytes already stored. With a length
  // of 6 the word covers bytes 2 to 5, and only 5 and 4 are taken from it.
  if (size_t tail = len % 4; tail != 0) {
    u32 word = cap_read32(nic, cap::read_data);
    for (size_t b = 0; b < tail; b++) out[len - 1 - b] = static_cast<u8>(word >> (8 * b));
  }
  return 0;
}

// Waits until the storage accepts a write, sends the address, then the data one byte at a time,
// and closes with the end mark. The mode is first changed after the wait, so a timeout has nothing
// to restore.
int myri10ge_storage_write(nvstore* nvs, u32 address, const void* data, size_t len) {
  const myri10ge_nic* nic = nic_of(nvs);
  const u8* in = static_cast<const u8*>(data);
  // The address fills the upper three bytes of the dword and 0xff the lowest.
  cap_write32(nic, cap::write_setup, address << 8 | 0xff);
  u32 tries = 0;
  while (cap_read8(nic, cap::read_data) == write_busy) {
    if (++tries > write_ready_tries) return err_timeout;
    // The low address byte is written again between status reads, so that each pass asks for the
    // status afresh.
    cap_write8(nic, cap::read_address0, static_cast<u8>(address));
  }
  cap_write8(nic, cap::mode, mode_storage_write);
  cap_write32(nic, cap::table_address, address);
  for (size_t i = 0; i < len; i++) cap_write8(nic, cap::table_data, in[i]);
  cap_write32(nic, cap::table_address, write_end);
  cap_write8(nic, cap::mode, mode_off);
  return 0;
}

// The option block sits in the storage's last block, when the header
// names a region that ends before it.
[[nodiscard]] int find_option_block(myri10ge_nic* nic, bool* present) {
  *present = false;
  u8 header[header_bytes];
  if (int rc = myri10ge_storage_read(&nic->storage.nvs, 0, header, sizeof(header)); rc != 0) return rc;
  u32 size = load_be32(header + header_size);
  u32 block = load_be32(header + header_block);
  u32 region = load_be32(header + header_region);
  u32 pointer = load_be32(header + header_pointer);
  if (pointer == 0) return 0;
  // The block must be a whole power-of-two block of the storage that
  // holds the 512 bytes, and the pointer a dword inside it.
  if (block < option_bytes || (block & (block - 1)) != 0 || block > size) return 0;
  // The subtraction cannot wrap, since `size` is at least `block` and that is at least 512.
  if (pointer > size - 4) return 0;
  u8 word[4];
  if (int rc = myri10ge_storage_read(&nic->storage.nvs, pointer, word, sizeof(word)); rc != 0) return rc;
  // The dword at the pointer plus the region length gives the end of the used part, which may
  // touch the last block but not enter it. With a size of 0x100000 and blocks of 0x10000, anything
  // up to 0xf0000 is accepted. The 64-bit sum cannot wrap.
  if (u64{load_be32(word)} + region > size - block) return 0;
  nic->storage.nvs.size = size;
  nic->storage.nvs.block_size = block;
  *present = true;
  return 0;
}

// ---- Rings ----

void reset_state(myri10ge_nic* nic) {
  nic->irq_ack = nic->irq_deassert = 0;
  nic->tx_ring = nic->rx_ring = 0;
  nic->tx_mask = nic->rx_mask = 0;
  nic->tx_posted = nic->tx_completed = 0;
  nic->rx_posted = nic->rx_consumed = 0;
  for (iochunk*& b : nic->tx_buffers) b = nullptr;
  for (iochunk*& b : nic->rx_buffers) b = nullptr;
}

void free_host(myri10ge_nic* nic) {
  if (nic->host) heap_free_sized(nic->host, host_bytes);
  nic->host = nullptr;
}

void free_rx_buffers(myri10ge_nic* nic) {
  // Covers exactly the buffers still posted. The counters are not moved, so callers follow up with
  // `reset_state`.
  for (u32 n = nic->rx_consumed; n != nic->rx_posted; n++) {
    iochunk_free(nic->rx_buffers[n % rx_slots]);
    nic->rx_buffers[n % rx_slots] = nullptr;
  }
}

void post_rx(myri10ge_nic* nic, iochunk* buffer) {
  nic->rx_buffers[nic->rx_posted % rx_slots] = buffer;
  // Two indexes come from one counter: the buffer table wraps at 8, while the adapter's ring wraps
  // at the size the firmware gave.
  u32 d = nic->rx_ring + (nic->rx_posted & nic->rx_mask) * rx_descriptor_bytes;
  nic->bar.write32(d + d_address_high, 0);
  // The low address word is what completes the descriptor, so the zero high word has to be out
  // before it.
  mb();
  write_be32(nic->bar, d + d_address, static_cast<u32>(bus_address(buffer->data)));
  nic->rx_posted++;
}

// A receive buffer the adapter can reach, with the headroom reserved.
iochunk* new_rx_buffer() {
  iochunk* buffer = iochunk_alloc(rx_buffer_size);
  if (!buffer) return nullptr;
  // The check runs from `head` over the whole allocation, before the headroom moves `data`
  // forward.
  if (!reachable(buffer->head, rx_buffer_size)) {
    iochunk_free(buffer);
    return nullptr;
  }
  iochunk_reserve(buffer, rx_headroom);
  return buffer;
}

void irq_enable(myri10ge_nic* nic, bool enable) {
  u16 command = 0;
  (void)pci_read_config_word(nic->func, pci_reg_command, &command);
  // The PCI command bit disables the interrupt line, so enabling means clearing it. The other bits
  // are written back as they were read.
  command = enable ? command & ~command_intx_disable : command | command_intx_disable;
  (void)pci_write_config_word(nic->func, pci_reg_command, command);
}

// Brings the firmware from reset to fully configured, short of the start command, which open sends
// once receive buffers are posted. Each offset the firmware returns is checked against BAR 0
// before it is used, and the first failure ends the sequence, leaving the cleanup to open.
[[nodiscard]] int start_firmware(myri10ge_nic* nic) {
  network_device* dev = nic->dev;
  const u8* mac = dev->link_address;
  u32 answer = 0;
  if (int rc = command_for(nic, cmd_reset, 0, nullptr); rc != 0) return rc;
  if (int rc = command_for(nic, cmd_set_intr_queue_size, intr_queue_setting, nullptr); rc != 0) return rc;
  // The host block's own address is passed because the completions start at offset 0.
  if (int rc = command_for(nic, cmd_set_rx_done, static_cast<u32>(bus_address(nic->host)), nullptr); rc != 0)
    return rc;
  // Register A is two dwords; B and the coalescing register one each.
  if (int rc = command_for(nic, cmd_get_irq_ack, 0, &nic->irq_ack); rc != 0) return rc;
  if (int rc = in_bar(nic, nic->irq_ack, 8); rc != 0) return rc;
  if (int rc = command_for(nic, cmd_get_irq_deassert, 0, &nic->irq_deassert); rc != 0) return rc;
  if (int rc = in_bar(nic, nic->irq_deassert, 4); rc != 0) return rc;
  if (int rc = command_for(nic, cmd_get_irq_coalesce, 0, &answer); rc != 0) return rc;
  if (int rc = in_bar(nic, answer, 4); rc != 0) return rc;
  nic->bar.write32(answer, 0);
  // The first four address bytes fill data word 0 from the top down, and the last two sit in the
  // low half of word 1.
  u32 data[3] = {u32{mac[0]} << 24 | u32{mac[1]} << 16 | u32{mac[2]} << 8 | mac[3], u32{mac[4]} << 8 | mac[5], 0};
  if (int rc = myri10ge_command(nic, cmd_set_mac, data); rc != 0) return rc;
  // The filter commands take what the previous command left.
  if (int rc = myri10ge_command(nic, cmd_set_promiscuous_off, data); rc != 0) return rc;
  if (int rc = myri10ge_command(nic, cmd_set_all_multicast, data); rc != 0) return rc;
  // Ring sizes are asked for before ring offsets, because the bounds check on a ring needs its
  // mask: mask + 1 descriptors must fit.
  if (int rc = command_for(nic, cmd_get_tx_ring_size, 0, &answer); rc != 0) return rc;
  if (int rc = ring_mask(answer, tx_descriptor_bytes, &nic->tx_mask); rc != 0) return rc;
  if (int rc = command_for(nic, cmd_get_rx_ring_size, 0, &answer); rc != 0) return rc;
  if (int rc = ring_mask(answer, rx_descriptor_bytes, &nic->rx_mask); rc != 0) return rc;
  if (int rc = command_for(nic, cmd_get_tx_ring, 0, &nic->tx_ring); rc != 0) return rc;
  if (int rc = in_bar(nic, nic->tx_ring, (u64{nic->tx_mask} + 1) * tx_descriptor_bytes); rc != 0) return rc;
  if (int rc = command_for(nic, cmd_get_rx_ring, 0, &nic->rx_ring); rc != 0) return rc;
  if (int rc = in_bar(nic, nic->rx_ring, (u64{nic->rx_mask} + 1) * rx_descriptor_bytes); rc != 0) return rc;
  if (int rc = command_for(nic, cmd_set_mtu, mtu, nullptr); rc != 0) return rc;
  if (int rc = command_for(nic, cmd_set_small_buffer, buffer_setting, nullptr); rc != 0) return rc;
  if (int rc = command_for(nic, cmd_set_big_buffer, buffer_setting, nullptr); rc != 0) return rc;
  u32 stats_data[3] = {static_cast<u32>(bus_address(nic->host + stats)), 0, stats_length};
  return myri10ge_command(nic, cmd_set_stats, stats_data);
}

int myri10ge_open(network_device* dev) {
  myri10ge_nic* nic = nic_of(dev);
  nic->mailbox = mailbox;
  nic->bar_length = pci_bar_length(nic->func, pci_reg_bar0);
  // The mailbox needs a BAR of at least 0xf80000 + 64 bytes. Checking it here covers the mailbox
  // writes of later commands too.
  if (in_bar(nic, mailbox, mailbox_bytes) != 0) return err_nodev;
  irq_enable(nic, false);
  nic->host = static_cast<u8*>(heap_alloc_aligned(host_bytes, host_alignment, 0));
  if (!nic->host) return err_nomem;
  int rc = reachable(nic->host, host_bytes) ? 0 : err_notsup;
  if (rc == 0) {
    memset(nic->host, 0, host_bytes);
    rc = start_firmware(nic);
  }
  // All eight buffers are posted before the start command, so the adapter has somewhere to put the
  // first frame. `poll_rx` then keeps the number at eight.
  while (rc == 0 && nic->rx_posted < rx_slots) {
    iochunk* buffer = new_rx_buffer();
    if (!buffer) rc = err_nomem;
    else post_rx(nic, buffer);
  }
  if (rc == 0) rc = command_for(nic, cmd_start, 0, nullptr);
  // One cleanup serves every failure after the allocation. With nothing posted yet, the buffer
  // loop does nothing.
  if (rc != 0) {
    free_rx_buffers(nic);
    free_host(nic);
    reset_state(nic);
  }
  return rc;
}

void myri10ge_close(network_device* dev) {
  myri10ge_nic* nic = nic_of(dev);
  irq_enable(nic, false);
  (void)command_for(nic, cmd_reset, 0, nullptr);  // the adapter stops whatever it answers
  free_rx_buffers(nic);
  free_host(nic);
  reset_state(nic);
}

int myri10ge_transmit(network_device* dev, borrowed_chunk chunk) {
  myri10ge_nic* nic = nic_of(dev);
  // At most two frames are in flight, one for each entry in `tx_buffers`; a third would overwrite
  // the pointer of one that is not yet completed.
  if (nic->tx_posted - nic->tx_completed > 1) return err_ring_full;
  if (int rc = iochunk_pad(chunk.get(), min_frame); rc != 0) return rc;
  size_t length = iochunk_len(chunk.get());
  if (!reachable(chunk->data, length)) return err_notsup;
  nic->tx_buffers[nic->tx_posted % tx_slots] = chunk.get();
  const mmio_region& bar = nic->bar;
  // With `tx_posted` at 5 and a mask of 255, the descriptor is 5 * 16 = 80 bytes into the ring,
  // while the chunk is kept in entry 1.
  u32 d = nic->tx_ring + (nic->tx_posted & nic->tx_mask) * tx_descriptor_bytes;
  bar.write32(d + d_address_high, 0);
  write_be32(bar, d + d_address, static_cast<u32>(bus_address(chunk->data)));
  write_be32(bar, d + d_length, static_cast<u32>(length));
  // The flags word hands the descriptor over, so address and length have to arrive before it.
  mb();
  write_be32(bar, d + d_flags, tx_flags);
  mb();
  nic->tx_posted++;
  return 0;
}

// Handles one statistics update: quiets the interrupt, completes sent frames, reports a link
// change, then waits for the valid flag to drop before the second claim is written.
void poll_stats(myri10ge_nic* nic) {
  u8* host = nic->host;
  const mmio_region& bar = nic->bar;
  mb();
  // The flags are copied once, because the adapter may clear the byte while this function is still
  // working.
  u8 valid = host[stats_valid];
  if (!valid) return;
  bar.write32(nic->irq_deassert, 0);
  mb();
  if (valid & valid_irq) {
    write_be32(bar, nic->irq_ack, irq_claim);
    mb();
  }
  if (valid & valid_tx_done) {
    // Only frames handed over are completed, whatever count the adapter
    // reports.
    u32 done = load_be32(host + stats_tx_done);
    // The adapter reports a running total, not a number of new frames. With 5 completed, 7 posted
    // and a total of 6, one frame is finished. Comparing for inequality still works when the
    // counters wrap.
    while (nic->tx_completed != done && nic->tx_completed != nic->tx_posted) {
      u32 slot = nic->tx_completed % tx_slots;
      iochunk* buffer = nic->tx_buffers[slot];
      // The slot is emptied and the counter moved before the completion call, so the ring already
      // has room when the network device hears of it.
      nic->tx_buffers[slot] = nullptr;
      nic->tx_completed++;
      ndev_finish_send(nic->dev, borrowed_chunk(buffer), 0);
    }
  }
  if (host[stats_link_changed]) {
    if (load_be32(host + stats_link) == 1) ndev_set_link_status(nic->dev, 0);
    else ndev_report_link_down(nic->dev);
  }
  for (u32 i = 0; i < valid_clear_tries; i++) {
    mb();
    if (!host[stats_valid]) break;
    efi_delay_us(1);
  }
  // The second dword of register A is written whether or not the interrupt flag was set, and also
  // when the wait above ran out.
  write_be32(bar, nic->irq_ack + 4, irq_claim);
  mb();
}

void poll_rx(myri10ge_nic* nic) {
  while (nic->rx_consumed != nic->rx_posted) {
    // Completions wrap at 32 and buffers at 8, both from the same counter: frame 10 is completion
    // 10, at byte 40, and buffer slot 2.
    u8* entry = nic->host + (nic->rx_consumed % completions) * completion_bytes;
    u32 length = load_be16(entry + completion_length);
    if (length == 0) break;
    iochunk* replacement = new_rx_buffer();
    // Without a replacement the frame stays where it is, its completion still set, and a later
    // poll tries again. The adapter thus never loses a posted buffer.
    if (!replacement) break;
    u32 slot = nic->rx_consumed % rx_slots;
    iochunk_handle frame(nic->rx_buffers[slot]);
    nic->rx_buffers[slot] = nullptr;
    // A length past the buffer is the adapter's fault: the frame is
    // dropped and the slot posted again.
    if (length > rx_buffer_size - rx_headroom) {
      ndev_drop_received(nic->dev, static_cast<iochunk_handle&&>(frame), err_length);
    } else {
      iochunk_put(frame.get(), length);
      ndev_queue_received(nic->dev, static_cast<iochunk_handle&&>(frame));
    }
    // A zero length marks the entry as empty. Without it, the old length would look like a new
    // frame when the counter comes round 32 frames later.
    store_be16(entry + completion_length, 0);
    mb();
    // Eight buffers are posted at this point, so the replacement lands in the slot just emptied:
    // with 10 consumed and 18 posted, both give slot 2. Hence the post comes before the consumed
    // count moves.
    post_rx(nic, replacement);
    nic->rx_consumed++;
  }
}

void myri10ge_poll(network_device* dev) {
  myri10ge_nic* nic = nic_of(dev);
  poll_stats(nic);
  poll_rx(nic);
}

void myri10ge_irq(network_device* dev, int enable) { irq_enable(nic_of(dev), enable != 0); }

constexpr ndev_ops myri10ge_ops = {
    .open = myri10ge_open,
    .close = myri10ge_close,
    .transmit = myri10ge_transmit,
    .poll = myri10ge_poll,
    .irq = myri10ge_irq,
};

}  // namespace

int myri10ge_probe(pci_function* func) {
  network_device* dev = pci_netdev_create(func, &myri10ge_ops, sizeof(myri10ge_nic));
  if (!dev) return err_nomem;
  myri10ge_nic* nic = nic_of(dev);
  *nic = myri10ge_nic{};
  nic->dev = dev;
  nic->func = func;
  irq_enable(nic, false);
  int rc = 0;
  u32 cap_offset = pci_capability_find(func, cap::id);
  if (cap_offset == 0) rc = err_notsup;
  else if (!func->membase) rc = err_nodev;
  if (rc == 0) {
    nic->cap = static_cast<u8>(cap_offset);
    nic->bar = mmio_map(func->membase);
    // One byte longer than the longest table and zeroed, which supplies the closing NUL that
    // `parse_mac` relies on.
    u8 table[table_max + 1] = {};
    u32 length = 0;
    rc = read_string_table(nic, table, &length);
    // The address goes straight into the device, so it is in place before registration.
    if (rc == 0) rc = parse_mac(table, length, dev->hw_address);
  }
  if (rc == 0) {
    pci_enable_function(func);
    rc = ndev_attach(dev);
  }
  if (rc != 0) {
    pci_netdev_release(func, dev);
    return rc;
  }
  // The size and block size stay 0 until `find_option_block` accepts the layout; its reads go
  // through this record, so it has to be filled in first.
  nic->storage = {.nvs = {.word_shift = 0, .size = 0, .block_size = 0, .read = myri10ge_storage_read,
                          .write = myri10ge_storage_write},
                  .nic = nic};
  bool present = false;
  rc = find_option_block(nic, &present);
  // An adapter without a usable option block still works as a network device; only the stored
  // options are left out.
  if (rc == 0 && present) {
    nvopt_init(&nic->nvo, &nic->storage.nvs, nic->storage.nvs.size - nic->storage.nvs.block_size, option_bytes,
               nullptr, &dev->refcnt);
    rc = nvopt_register(&nic->nvo, &dev->settings.block);
    if (rc == 0) nic->nvo_registered = 1;
  }
  // The device is already registered here, so unlike the earlier failures this one has to detach
  // it before the release.
  if (rc != 0) {
    ndev_detach(dev);
    pci_netdev_release(func, dev);
    return rc;
  }
  return 0;
}

void myri10ge_remove(pci_function* func) {
  auto* dev = static_cast<network_device*>(func->priv);
  myri10ge_nic* nic = nic_of(dev);
  // Options are unregistered while the device is still attached, since they hang on its settings
  // block. The flag skips this when the probe registered none.
  if (nic->nvo_registered) nvopt_unregister(&nic->nvo);
  nic->nvo_registered = 0;
  ndev_detach(dev);
  pci_netdev_release(func, dev);
}

const pci_id_entry myri10ge_ids[myri10ge_id_count] = {
    {"myri10ge", 0x14c1, 0x0008, 0},
};

}  // namespace vesk
