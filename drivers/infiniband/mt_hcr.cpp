// The shared firmware command engine of the mt25408 and mt25218 families.
//
// Commands are strictly sequential and polled; every wait is bounded by
// the poll limit, after which the block is reported busy.
#include "drivers/infiniband/mt_hcr.h"

#include "core.h"
#include "platform.h"

namespace vesk {

namespace {

namespace reg {  // offsets in the register window
constexpr u32 block = 0x80680;  // seven dwords
constexpr u32 out_high = 0x8068c;
constexpr u32 out_low = 0x80690;
constexpr u32 status = 0x80698;
}  // namespace reg
namespace status_bit {  // bits of reg::status
constexpr u32 go = 1u << 23;
constexpr u32 toggle_shift = 21;
constexpr u32 status_shift = 24;
constexpr u32 op_mod_shift = 12;
}  // namespace status_bit

constexpr u32 poll_limit = 2000;
constexpr u32 opcode_mask = 0xfff;
constexpr u32 length_units = 0x1ff;
constexpr u32 in_length_shift = 14;
constexpr u32 out_length_shift = 23;

u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }

// A clear go bit is not enough when there is a toggle: bit 21 must also match the value last
// posted, so that the status of the command before is not taken for completion.
bool ready(const mt_hcr& hcr) {
  u32 status = host_to_be32(hcr.regs->read32(reg::status));
  if (status & status_bit::go) return false;
  return !hcr.toggle || (status >> status_bit::toggle_shift & 1) == *hcr.toggle;
}

bool wait_ready(const mt_hcr& hcr) {
  for (u32 i = 0; i < poll_limit; ++i) {
    if (ready(hcr)) return true;
    delay_ms(1);
  }
  return false;
}

}  // namespace

int mt_hcr_cmd(const mt_hcr& hcr, u32 opcode, u32 op_mod, const void* input, u32 in_mod, void* output) {
  if (!wait_ready(hcr)) return hcr.err_busy;
  u32 toggle = 0;
  // The flip comes after the first wait, which compares with the old value, and before the second,
  // which expects the new one. The stored value must be 0 or 1. If the second wait times out, the
  // flip stays.
  if (hcr.toggle) toggle = *hcr.toggle = 1 - *hcr.toggle;

  size_t in_length = (opcode >> in_length_shift & length_units) * 4;
  size_t out_length = (opcode >> out_length_shift & length_units) * 4;
  u32 block[7] = {};
  if (in_length) {
    if (opcode & mt_hcr_in_mailbox) {
      if (hcr.clear_input) memset(hcr.mailbox_in, 0, hcr.mailbox_length);
      memcpy(hcr.mailbox_in, input, in_length > hcr.mailbox_length ? hcr.mailbox_length : in_length);
      u64 at = bus_address(hcr.mailbox_in);
      block[0] = static_cast<u32>(at >> 32);
      block[1] = static_cast<u32>(at);
    } else {
      u8 inline_in[8] = {};
      memcpy(inline_in, input, in_length > 8 ? 8 : in_length);
      block[0] = load_be32(inline_in);
      block[1] = load_be32(inline_in + 4);
    }
  }
  block[2] = in_mod;
  if (out_length && (opcode & mt_hcr_out_mailbox)) {
    u64 at = bus_address(hcr.mailbox_out);
    block[3] = static_cast<u32>(at >> 32);
    block[4] = static_cast<u32>(at);
  }
  block[6] = status_bit::go | toggle << status_bit::toggle_shift | op_mod << status_bit::op_mod_shift |
             (opcode & opcode_mask);
  // The seventh dword lands at 0x80680 + 24 = 0x80698, the status register, and carries the go
  // bit, so it has to go last.
  for (u32 i = 0; i < 7; ++i) hcr.regs->write32(reg::block + 4 * i, host_to_be32(block[i]));

  if (!wait_ready(hcr)) return hcr.err_busy;
  if (host_to_be32(hcr.regs->read32(reg::status)) >> status_bit::status_shift) return hcr.err_io;
  u32 out_high = host_to_be32(hcr.regs->read32(reg::out_high));
  u32 out_low = host_to_be32(hcr.regs->read32(reg::out_low));
  if (out_length) {
    if (opcode & mt_hcr_out_mailbox) {
      memcpy(output, hcr.mailbox_out, out_length > hcr.mailbox_length ? hcr.mailbox_length : out_length);
    } else {
      u8 inline_out[8];
      store_be32(inline_out, out_high);
      store_be32(inline_out + 4, out_low);
      memcpy(output, inline_out, out_length > 8 ? 8 : out_length);
    }
  }
  return 0;
}

namespace {

constexpr u64 page = 4096;
constexpr u32 page_shift = 12;

u32 log2_of(u64 x) {
  u32 n = 0;
  while (x >>= 1) ++n;
  return n;
}

}  // namespace

int mt_map_chunks(void* context, mt_map_fn map, u64 virt, u64 start, u64 length) {
  u64 end = start + length;
  if (length == 0) return 0;
  // The highest bit in which start and end differ gives the first size to try, and the walk grows
  // outwards from the split. For 0x3000 to 0x9000, size and split are both 0x8000; the chunks come
  // out as 0x4000 (16 KiB), then 0x3000 and 0x8000 (4 KiB each).
  u64 size = u64{1} << log2_of(start ^ end);
  u64 split = end / size * size;
  u64 low = split;
  u64 high = split;
  // Sizes only shrink, so virt stays aligned if it is aligned to the first chunk. Start and length
  // need to be page multiples: a smaller remainder gets no entry.
  while (size >= page) {
    u64 chunk;
    // The second test catches the unsigned wrap of low - size, which would pass the first.
    if (low - size >= start && low >= size) {
      low -= size;
      chunk = low;
    } else if (high + size <= end) {
      chunk = high;
      high += size;
    } else {
      size /= 2;
      continue;
    }
    u8 entry[16];
    store_be32(entry, static_cast<u32>(virt >> 32));
    store_be32(entry + 4, static_cast<u32>(virt) & ~static_cast<u32>(page - 1));
    store_be32(entry + 8, static_cast<u32>(chunk >> 32));
    // The page offset bits carry the size: 16 KiB gives 14 - 12 = 2.
    store_be32(entry + 12, (static_cast<u32>(chunk) & ~static_cast<u32>(page - 1)) | (log2_of(size) - page_shift));
    if (int rc = map(context, entry); rc != 0) return rc;
    virt += size;
  }
  return 0;
}

}  // namespace vesk
