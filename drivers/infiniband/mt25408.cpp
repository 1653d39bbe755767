// mt25408 family: firmware command interface and adapter bring-up.
//
// Commands are strictly sequential and polled; there are no interrupts.
// The adapter's firmware area and its context memory are page memory that
// is allocated at the first start and kept for every later one, since the
// adapter is stopped and restarted with every first open and last close.
#include "core.h"
#include "drivers/infiniband/mt25408.h"
#include "drivers/infiniband/mt_hcr.h"

#include "platform.h"

namespace vesk {

namespace {

constexpr int err_busy = error_code(errnum::ebusy, errfile_mt25408);
constexpr int err_io = error_code(errnum::eio, errfile_mt25408);
constexpr int err_nomem = error_code(errnum::enomem, errfile_mt25408);
constexpr int err_nfile = error_code(errnum::enfile, errfile_mt25408);
constexpr int err_proto = error_code(errnum::eproto, errfile_mt25408);

namespace hcr {  // offsets in the register window
constexpr u32 reset = 0xf0010;
}  // namespace hcr

constexpr u64 reset_wait_ms = 1000;

namespace op {
using namespace mt_op;
// The device capabilities: the family's name for the shared query.
constexpr u32 query_dev_cap = mt_op::query_dev;
constexpr u32 write_mtt = 0x011;
}  // namespace op

constexpr u32 page = 4096;
constexpr u32 mcast_entry_log2 = 6;
constexpr u32 mcast_entries_log2 = 7;
// Equals 2^(7+6), the table described by the two logs above. Those logs go to the firmware in
// init_hca while this length sizes the memory behind them, so the three must change together.
constexpr u64 mcast_table_length = 8192;
constexpr u32 eq_entries = 8;
constexpr u32 eq_entry_length = 32;
constexpr u32 eq_owner_byte = 31;
constexpr u8 eq_hw_owned = 0x80;
constexpr u32 protection_domain = 0x00123456;
constexpr u32 mpt_key_tag = 0x77000000;
constexpr u32 unmap_eq_flag = 1u << 31;
constexpr u32 mtt_present = 1;
// Number of translation slots tracked in mtt_bitmap. The 63 added when mt25408_start sizes the
// table leaves room for these 64 beyond the reserved ones.
constexpr u32 mtt_bits = 64;
constexpr u32 special_qps = 8;
constexpr u32 fw_pages_shift = 16;

// Configuration registers the reset must not restore.
constexpr u8 reset_exclude[] = {0x58, 0x5c, pci_config_exclude_end};

// Uses the pointer value itself as the bus address, so buffers given to the adapter must be
// identity mapped and physically contiguous.
u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }

// One-based position of the highest set bit, or 0 for 0: fls(8) is 4. Hence 1 << fls(x) is the
// smallest power of two greater than x, which the table sizing relies on.
u32 fls(u64 x) {
  u32 n = 0;
  while (x) {
    ++n;
    x >>= 1;
  }
  return n;
}

u32 log2_of(u64 x) { return x ? fls(x) - 1 : 0; }

// The step need not be a power of two, but it must not be zero.
u64 round_up(u64 x, u64 to) { return (x + to - 1) / to * to; }

void put(u8* block, u32 at, u32 value) { store_be32(block + at, value); }
u32 get(const u8* block, u32 at) { return load_be32(block + at); }
// The count must stay below 32, since a shift by the full width of the type is undefined.
u32 bits(u32 value, u32 low, u32 count) { return value >> low & ((1u << count) - 1); }

}  // namespace

// The toggle is passed by address because it has to outlive this temporary descriptor and carry
// over from one command to the next.
int mt25408_cmd(mt25408_adapter* hca, u32 opcode, u32 op_mod, const void* input, u32 in_mod, void* output) {
  const mt_hcr hcr{&hca->regs,   hca->mailbox_in, hca->mailbox_out, mt25408_mailbox_length,
                   &hca->toggle, true,            err_busy,          err_io};
  return mt_hcr_cmd(hcr, opcode, op_mod, input, in_mod, output);
}

// The configuration space is saved before the reset and written back after the wait, with the same
// exclusion list both times. The toggle then returns to 0 to match the freshly reset command
// interface.
void mt25408_reset(mt25408_adapter* hca) {
  u32 saved[pci_config_save_dwords];
  pci_config_save(hca->func, saved, reset_exclude);
  hca->regs.write32(hcr::reset, host_to_be32(1));
  delay_ms(reset_wait_ms);
  pci_config_restore(hca->func, saved, reset_exclude);
  hca->toggle = 0;
}

// Adapts a callback taking the adapter to one taking an untyped context. The lambda captures
// nothing, so it can decay to a plain function pointer; the walk struct lives on this stack frame
// and is valid only during the call.
int mt25408_map_chunks(mt25408_adapter* hca, mt25408_map_fn map, u64 virt, u64 start, u64 length) {
  struct walk {
    mt25408_adapter* hca;
    mt25408_map_fn map;
  } w{hca, map};
  return mt_map_chunks(
      &w, [](void* context, const u8* entry) {
        auto* each = static_cast<walk*>(context);
        return each->map(each->hca, entry);
      },
      virt, start, length);
}

namespace {

int map_fa(mt25408_adapter* hca, const u8* entry) {
  return mt25408_cmd(hca, mt25408_opcode(op::map_fa, 16, true, 0, false), 0, entry, 1, nullptr);
}
int map_icm_aux(mt25408_adapter* hca, const u8* entry) {
  return mt25408_cmd(hca, mt25408_opcode(op::map_icm_aux, 16, true, 0, false), 0, entry, 1, nullptr);
}
int map_icm(mt25408_adapter* hca, const u8* entry) {
  return mt25408_cmd(hca, mt25408_opcode(op::map_icm, 16, true, 0, false), 0, entry, 1, nullptr);
}

int unmap_fa(mt25408_adapter* hca) { return mt25408_cmd(hca, op::unmap_fa, 0, nullptr, 0, nullptr); }

}  // namespace

// The upper 16 bits of the first answer word count 4 KiB pages: 0x0200 there means 512 pages, or 2
// MiB. A kept area is mapped with the length recorded when it was allocated.
int mt25408_start_firmware(mt25408_adapter* hca) {
  u8 fw[256];
  if (int rc = mt25408_cmd(hca, mt25408_opcode(op::query_fw, 0, false, 256, true), 0, nullptr, 0, fw); rc != 0)
    return rc;
  u64 length = u64{get(fw, 0) >> fw_pages_shift} * page;
  if (!hca->firmware) {
    void* area = efi_umem_realloc(nullptr, length);
    if (!area || area == umem_empty) return err_nomem;
    hca->firmware = area;
    hca->firmware_length = length;
  }
  int rc = mt25408_map_chunks(hca, map_fa, 0, bus_address(hca->firmware), hca->firmware_length);
  if (rc == 0) rc = mt25408_cmd(hca, op::run_fw, 0, nullptr, 0, nullptr);
  // Also covers a mapping that failed part way, so the caller has nothing to undo after an error.
  if (rc != 0) mt25408_stop_firmware(hca);
  return rc;
}

void mt25408_stop_firmware(mt25408_adapter* hca) {
  if (unmap_fa(hca) != 0) {
    // The firmware may still own the area: never hand it out again.
    hca->firmware = nullptr;
    hca->firmware_length = 0;
  }
}

// Needs running firmware. mt25408_bring_up calls it once and later starts reuse the stored limits.
// Fields ending in _log2 hold exponents, not counts.
int mt25408_query_limits(mt25408_adapter* hca) {
  u8 cap[256];
  if (int rc = mt25408_cmd(hca, mt25408_opcode(op::query_dev_cap, 0, false, 256, true), 0, nullptr, 0, cap);
      rc != 0)
    return rc;
  mt25408_limits& l = hca->limits;
  l.reserved_qps_log2 = bits(get(cap, 0x10), 8, 4);
  l.reserved_srqs_log2 = bits(get(cap, 0x14), 28, 4);
  l.reserved_cqs_log2 = bits(get(cap, 0x18), 8, 4);
  l.reserved_eqs = bits(get(cap, 0x18), 24, 8);
  // A zero count falls back to an exponent in the next word: 3 there means 8 reserved queues.
  if (l.reserved_eqs == 0) l.reserved_eqs = 1u << bits(get(cap, 0x1c), 8, 4);
  l.reserved_mtts_log2 = bits(get(cap, 0x20), 28, 4);
  l.reserved_mrws_log2 = bits(get(cap, 0x20), 8, 4);
  l.ports = bits(get(cap, 0x34), 0, 4);
  if (l.ports > mt25408_max_ports) l.ports = mt25408_max_ports;
  l.can_sense = bits(get(cap, 0x44), 12, 1);
  l.uar_pages_log2 = bits(get(cap, 0x48), 28, 4);
  l.qpc_entry = bits(get(cap, 0x80), 0, 16);
  l.altc_entry = bits(get(cap, 0x84), 0, 16);
  l.auxc_entry = bits(get(cap, 0x84), 16, 16);
  l.cqc_entry = bits(get(cap, 0x88), 0, 16);
  l.eqc_entry = bits(get(cap, 0x88), 16, 16);
  l.cmpt_entry = bits(get(cap, 0x8c), 0, 16);
  l.srqc_entry = bits(get(cap, 0x8c), 16, 16);
  l.dmpt_entry = bits(get(cap, 0x90), 0, 16);
  l.mtt_entry = bits(get(cap, 0x90), 16, 16);
  return 0;
}

// First-fit search for a run of clear bits, which are set before returning. With bits 0 and 2
// taken and a run of 2, the count restarts at bit 2 and bits 3 and 4 are claimed, returning 3. A
// run of 0 finds nothing and yields the error.
int mt25408_bitmap_alloc(u32* bitmap, u32 size, u32 run) {
  u32 found = 0;
  for (u32 i = 0; i < size; ++i) {
    if (bitmap[i / 32] & (1u << (i % 32))) {
      found = 0;
      continue;
    }
    if (++found == run) {
      u32 first = i + 1 - run;
      for (u32 j = first; j <= i; ++j) bitmap[j / 32] |= 1u << (j % 32);
      return static_cast<int>(first);
    }
  }
  return err_nfile;
}

void mt25408_bitmap_free(u32* bitmap, u32 first, u32 count) {
  for (u32 j = first; j < first + count; ++j) bitmap[j / 32] &= ~(1u << (j % 32));
}

// Writes one table entry per page the buffer touches, one command at a time. A buffer at page
// offset 0xf00 with length 0x200 crosses a boundary, so (3840 + 512 + 4095) / 4096 gives 2 pages.
int mt25408_alloc_translation(mt25408_adapter* hca, const void* buffer, size_t length, mt25408_translation* out) {
  u64 at = bus_address(buffer);
  u32 offset = static_cast<u32>(at & (page - 1));
  u32 pages = static_cast<u32>((offset + length + page - 1) / page);
  int first = mt25408_bitmap_alloc(hca->mtt_bitmap, mtt_bits, pages);
  if (first < 0) return first;
  out->first = static_cast<u32>(first);
  out->count = pages;
  out->page_offset = offset;
  // Byte offset into the table, past the reserved entries: with 16 reserved, first slot 2 and
  // 8-byte entries it is 18 * 8 = 144.
  out->mtt_base = ((1u << hca->limits.reserved_mtts_log2) + out->first) * hca->limits.mtt_entry;
  u64 physical = at - offset;
  u32 entry_at = out->mtt_base;
  for (u32 i = 0; i < pages; ++i) {
    u8 write[24] = {};
    put(write, 4, entry_at);
    put(write, 16, static_cast<u32>(physical >> 32));
    put(write, 20, (static_cast<u32>(physical) & ~7u) | mtt_present);
    if (int rc = mt25408_cmd(hca, mt25408_opcode(op::write_mtt, 24, true, 0, false), 0, write, 1, nullptr);
        rc != 0) {
      // Entries already written stay in the table; their slots become free and are overwritten
      // when next allocated.
      mt25408_bitmap_free(hca->mtt_bitmap, out->first, pages);
      return rc;
    }
    entry_at += hca->limits.mtt_entry;
    physical += page;
  }
  return 0;
}

// Clears the bitmap without any command to the adapter, so the hardware must have stopped using
// the buffer beforehand.
void mt25408_free_translation(mt25408_adapter* hca, const mt25408_translation* mtt) {
  mt25408_bitmap_free(hca->mtt_bitmap, mtt->first, mtt->count);
}

namespace {

// Addresses in the adapter's own context space, not in host memory. mt25408_start maps host pages
// behind them.
struct icm_layout {
  u64 qpc, altc, auxc, srqc, cqc, eqc, mtt, dmpt, mcast;
  u32 qps_log2, srqs_log2, cqs_log2, eqs_log2, mpts_log2;
  u64 end;
};

// Results are ignored so that one failure does not keep the remaining regions mapped. The
// auxiliary area goes last, as it was mapped first.
void unmap_icm(mt25408_adapter* hca) {
  for (mt25408_region& r : hca->regions) {
    u64 pages = r.length / page;
    // Rounds the page count up to a power of two: 5 pages give 1 << fls(4) = 8, and 1 page stays
    // 1.
    u64 count = pages ? u64{1} << fls(pages - 1) : 0;
    u8 virt[8];
    store_be64(virt, r.virt);
    (void)mt25408_cmd(hca, mt25408_opcode(op::unmap_icm, 8, false, 0, false), 0, virt,
                      static_cast<u32>(count), nullptr);
  }
  (void)mt25408_cmd(hca, op::unmap_icm_aux, 0, nullptr, 0, nullptr);
}

// A null ring means there is no queue, so a repeated call does nothing.
void destroy_eq(mt25408_adapter* hca) {
  mt25408_eq& eq = hca->eq;
  if (!eq.ring) return;
  u8 mask[8];
  memset(mask, 0xff, sizeof mask);
  (void)mt25408_cmd(hca, mt25408_opcode(op::map_eq, 8, false, 0, false), 0, mask, unmap_eq_flag | eq.eqn, nullptr);
  u8 context[64];
  // On failure the ring and its translation stay recorded in hca->eq, because the adapter may
  // still write there. mt25408_stop releases them after its reset.
  if (mt25408_cmd(hca, mt25408_opcode(op::hw2sw_eq, 0, false, 64, true), 1, nullptr, eq.eqn, context) != 0) return;
  mt25408_free_translation(hca, &eq.mtt);
  heap_free_sized(eq.ring, eq.ring_length);
  eq = mt25408_eq{};
}

// Until hca->eq is filled in, each error path releases the local ring and translation itself;
// afterwards destroy_eq does so.
int create_eq(mt25408_adapter* hca) {
  mt25408_eq& eq = hca->eq;
  u32 eqn = 4 * hca->limits.uar_pages_log2;
  if (hca->limits.reserved_eqs > eqn) eqn = hca->limits.reserved_eqs;
  // Up to 2^15 reserved event queues can be claimed: a doorbell past the
  // BAR would be written into whatever lies behind it.
  u64 doorbell = u64{eqn / 4} * page + 0x800 + (eqn % 4) * 8;
  // Each page holds four queue doorbells, 8 bytes apart from 0x800: queue 18 lands at 4 * 4096 +
  // 0x800 + 16 = 0x4810. The added 4 makes the whole 32-bit register fit in the window.
  if (doorbell + 4 > hca->doorbells_length) return err_proto;
  u8* ring = static_cast<u8*>(heap_alloc_aligned(eq_entries * eq_entry_length, eq_entry_length, 0));
  if (!ring) return err_nomem;
  memset(ring, 0, eq_entries * eq_entry_length);
  // Entries start out owned by the hardware, so an unwritten one is not mistaken for an event.
  for (u32 i = 0; i < eq_entries; ++i) ring[i * eq_entry_length + eq_owner_byte] = eq_hw_owned;
  mt25408_translation mtt;
  if (int rc = mt25408_alloc_translation(hca, ring, eq_entries * eq_entry_length, &mtt); rc != 0) {
    heap_free_sized(ring, eq_entries * eq_entry_length);
    return rc;
  }
  u8 context[64] = {};
  put(context, 0x00, 0x00020a00);
  // The ring is aligned to its 32-byte entry length, so the mask drops no set bits.
  put(context, 0x08, mtt.page_offset & ~31u);
  put(context, 0x0c, log2_of(eq_entries) << 24);
  put(context, 0x18, 0);
  put(context, 0x1c, mtt.mtt_base & ~7u);
  if (int rc = mt25408_cmd(hca, mt25408_opcode(op::sw2hw_eq, 64, true, 0, false), 0, context, eqn, nullptr);
      rc != 0) {
    mt25408_free_translation(hca, &mtt);
    heap_free_sized(ring, eq_entries * eq_entry_length);
    return rc;
  }
  // Must be recorded before map_eq, since destroy_eq works from hca->eq if that command fails.
  eq.ring = ring;
  eq.ring_length = eq_entries * eq_entry_length;
  eq.mtt = mtt;
  eq.eqn = eqn;
  eq.next_idx = 0;
  eq.doorbell = static_cast<u32>(doorbell);
  u8 mask[8];
  memset(mask, 0xff, sizeof mask);
  if (int rc = mt25408_cmd(hca, mt25408_opcode(op::map_eq, 8, false, 0, false), 0, mask, eqn, nullptr); rc != 0) {
    destroy_eq(hca);
    return rc;
  }
  return 0;
}

// Aligns a table to its own size and moves the cursor past it. From cursor 0x1000, 32 entries of
// 256 bytes are placed at 0x2000 and leave the cursor at 0x4000. An empty table skips the
// rounding, which would divide by zero.
u64 place(u64* cursor, u64 count, u32 entry) {
  u64 size = count * entry;
  u64 at = size ? round_up(*cursor, size) : *cursor;
  *cursor = at + size;
  return at;
}

}  // namespace

// Needs the limits from mt25408_query_limits. On any failure it undoes its own steps and stops the
// firmware, even if the caller started it.
int mt25408_start(mt25408_adapter* hca, bool firmware_running) {
  if (!firmware_running)
    if (int rc = mt25408_start_firmware(hca); rc != 0) return rc;
  const mt25408_limits& l = hca->limits;

  // Rounds up to a power of two that leaves at least 23 queue pairs beyond the reserved ones: with
  // 64 reserved, fls(86) is 7 and the table holds 128.
  u64 qps = u64{1} << fls((u64{1} << l.reserved_qps_log2) + 22);
  u64 srqs = u64{1} << fls((u64{1} << l.reserved_srqs_log2) - 1);
  u64 cqs = u64{1} << fls((u64{1} << l.reserved_cqs_log2) + 7);
  u64 eqs = u64{1} << fls(u64{l.reserved_eqs} + 7);
  u64 mtts = u64{1} << fls((u64{1} << l.reserved_mtts_log2) + 63);
  // Doubles the reserved count, which leaves room for the key created below at the first
  // unreserved index.
  u64 mpts = u64{1} << fls(u64{1} << l.reserved_mrws_log2);

  u64 unit = l.cmpt_entry;
  const u64 counts[4] = {qps, srqs, cqs, eqs};
  for (u32 k = 0; k < 4; ++k) {
    // The first four regions sit in fixed windows of 2^24 entries, 1 GiB apart for 64-byte
    // entries. Only the part needed for the actual counts gets memory.
    hca->regions[k].virt = k * (unit << 24);
    hca->regions[k].length = round_up(counts[k] * unit, page);
  }
  icm_layout lay{};
  u64 base = 4 * (unit << 24);
  u64 cursor = base;
  lay.qpc = place(&cursor, qps, l.qpc_entry);
  lay.altc = place(&cursor, qps, l.altc_entry);
  lay.auxc = place(&cursor, qps, l.auxc_entry);
  lay.srqc = place(&cursor, srqs, l.srqc_entry);
  lay.cqc = place(&cursor, cqs, l.cqc_entry);
  lay.eqc = place(&cursor, eqs, l.eqc_entry);
  lay.mtt = place(&cursor, mtts, l.mtt_entry);
  lay.dmpt = place(&cursor, mpts, l.dmpt_entry);
  lay.mcast = round_up(cursor, mcast_table_length);
  lay.end = lay.mcast + mcast_table_length;
  hca->regions[4].virt = base;
  // Base and end are both multiples of 8192, so the length is a whole number of pages.
  hca->regions[4].length = lay.end - base;

  u8 span[8];
  store_be64(span, lay.end);
  u8 answer[8];
  int rc = mt25408_cmd(hca, mt25408_opcode(op::set_icm_size, 8, false, 8, false), 0, span, 0, answer);
  if (rc != 0) goto stop_firmware;
  {
    // The firmware answers with the number of auxiliary pages it needs for the context size just
    // requested.
    u64 aux = u64{get(answer, 4)} * page;
    u64 regions = 0;
    for (const mt25408_region& r : hca->regions) regions += r.length;
    if (!hca->context) {
      // One block serves everything: the auxiliary area first, then the five regions in index
      // order. The mapping below walks it in that same order.
      void* block = efi_umem_realloc(nullptr, aux + regions);
      if (!block || block == umem_empty) {
        rc = err_nomem;
        goto stop_firmware;
      }
      hca->context = block;
      hca->aux_length = aux;
      hca->context_length = aux + regions;
    }
  }
  {
    u64 physical = bus_address(hca->context);
    rc = mt25408_map_chunks(hca, map_icm_aux, 0, physical, hca->aux_length);
    physical += hca->aux_length;
    // The host address advances by each region's length, while the adapter address jumps to that
    // region's own window.
    for (u32 k = 0; rc == 0 && k < 5; ++k) {
      rc = mt25408_map_chunks(hca, map_icm, hca->regions[k].virt, physical, hca->regions[k].length);
      physical += hca->regions[k].length;
    }
    if (rc != 0) {
      (void)mt25408_cmd(hca, op::unmap_icm_aux, 0, nullptr, 0, nullptr);
      goto stop_firmware;
    }
  }
  {
    u8 init[512] = {};
    // Stores a 64-bit table address as two words, with the log2 entry count in low bits the
    // table's alignment leaves clear. Address 0x100004000 with 16 entries becomes 0x00000001 and
    // 0x00004004.
    auto base_at = [&](u32 at, u64 address, u32 low_bits) {
      put(init, at, static_cast<u32>(address >> 32));
      put(init, at + 4, static_cast<u32>(address) | low_bits);
    };
    put(init, 0x00, 0x02000000);
    put(init, 0x14, 0x00000001);
    put(init, 0x30, static_cast<u32>(lay.qpc >> 32));
    put(init, 0x34, (static_cast<u32>(lay.qpc) & ~31u) | log2_of(qps));
    base_at(0x48, lay.srqc, log2_of(srqs));
    base_at(0x50, lay.cqc, log2_of(cqs));
    base_at(0x60, lay.altc, 0);
    base_at(0x70, lay.auxc, 0);
    base_at(0x80, lay.eqc, log2_of(eqs));
    base_at(0xc0, lay.mcast, 0);
    put(init, 0xd0, mcast_entry_log2);
    put(init, 0xd4, 7);
    put(init, 0xd8, mcast_entries_log2);
    base_at(0xf0, lay.dmpt, 0);
    put(init, 0xf8, log2_of(mpts));
    base_at(0x100, lay.mtt, 0);
    put(init, 0x128, 0x00000800);
    rc = mt25408_cmd(hca, mt25408_opcode(op::init_hca, 512, true, 0, false), 0, init, 0, nullptr);
    // From here on context memory is mapped, and once init_hca has succeeded a failure must also
    // send close_hca before unmapping.
    if (rc != 0) goto unmap;
  }
  {
    u32 index = 1u << l.reserved_mrws_log2;
    u8 mpt[64] = {};
    put(mpt, 0x00, 0x00007f00);
    put(mpt, 0x08, index | mpt_key_tag);
    put(mpt, 0x0c, protection_domain);
    put(mpt, 0x28, 0x00400000);
    rc = mt25408_cmd(hca, mt25408_opcode(op::sw2hw_mpt, 64, true, 0, false), 0, mpt, index, nullptr);
    if (rc != 0) goto close;
    // The index moves up a byte and the tag's top byte fills the gap: index 16 gives 0x1077. It
    // must match the key written at 0x08 above.
    hca->lkey = index << 8 | (mpt_key_tag >> 24);
  }
  rc = create_eq(hca);
  if (rc != 0) goto close;
  // Rounds the first unreserved number up to a multiple of 8, and ordinary queue pairs follow the
  // block of eight: with 1 reserved, the bases are 8 and 16.
  hca->special_qpn_base = ((u64{1} << l.reserved_qps_log2) + 7) & ~u64{special_qps - 1};
  hca->qpn_base = hca->special_qpn_base + special_qps;
  rc = mt25408_cmd(hca, op::conf_special_qp, 0, nullptr, static_cast<u32>(hca->special_qpn_base), nullptr);
  if (rc != 0) goto destroy;
  return 0;

destroy:
  // The labels fall through, so a jump undoes its own stage and the earlier ones in reverse order
  // of setup.
  destroy_eq(hca);
close:
  (void)mt25408_cmd(hca, op::close_hca, 0, nullptr, 0, nullptr);
unmap:
  unmap_icm(hca);
stop_firmware:
  mt25408_stop_firmware(hca);
  return rc;
}

// The queue goes first, while the adapter still takes commands for it, and context memory is
// unmapped only after close_hca. Host memory for firmware and context stays allocated for the next
// start.
void mt25408_stop(mt25408_adapter* hca) {
  destroy_eq(hca);
  (void)mt25408_cmd(hca, op::close_hca, 0, nullptr, 0, nullptr);
  unmap_icm(hca);
  mt25408_stop_firmware(hca);
  mt25408_reset(hca);
  // An event queue the firmware would not give back is safe to free once
  // the adapter has been reset.
  if (hca->eq.ring) {
    mt25408_free_translation(hca, &hca->eq.mtt);
    heap_free_sized(hca->eq.ring, hca->eq.ring_length);
    hca->eq = mt25408_eq{};
  }
}

int mt25408_open_adapter(mt25408_adapter* hca) {
  if (hca->open_count == 0)
    if (int rc = mt25408_start(hca, false); rc != 0) return rc;
  // Counted only after a successful start, so a failed open must not be paired with a close.
  ++hca->open_count;
  return 0;
}

void mt25408_close_adapter(mt25408_adapter* hca) {
  if (--hca->open_count == 0) mt25408_stop(hca);
}

// Leaves the adapter stopped, with its limits known and its memory kept, ready for the first open.
int mt25408_adapter_create(pci_function* func, mt25408_adapter** out) {
  if (int rc = mt25408_bring_up(func, out); rc != 0) return rc;
  mt25408_stop(*out);
  return 0;
}

// On success the adapter is left running with an open count of 0, so the caller has to stop it.
// The output pointer is written only on success.
int mt25408_bring_up(pci_function* func, mt25408_adapter** out) {
  // Zeroed memory lets mt25408_adapter_free tell what has been acquired when a later step fails.
  auto* hca = static_cast<mt25408_adapter*>(malloc_zeroed(sizeof(mt25408_adapter)));
  if (!hca) return err_nomem;
  hca->mailbox_in = static_cast<u8*>(heap_alloc_aligned(mt25408_mailbox_length, page, 0));
  hca->mailbox_out = static_cast<u8*>(heap_alloc_aligned(mt25408_mailbox_length, page, 0));
  if (!hca->mailbox_in || !hca->mailbox_out) {
    mt25408_adapter_free(hca);
    return err_nomem;
  }
  hca->func = func;
  func->priv = hca;
  pci_enable_function(func);
  hca->regs = mmio_map(pci_bar_base(func, pci_reg_bar0));
  // Eight bytes past BAR0 is the register two 32-bit slots on, BAR2.
  hca->doorbells = mmio_map(pci_bar_base(func, pci_reg_bar0 + 8));
  hca->doorbells_length = pci_bar_length(func, pci_reg_bar0 + 8);
  mt25408_reset(hca);
  int rc = mt25408_start_firmware(hca);
  if (rc != 0) goto free;
  rc = mt25408_query_limits(hca);
  if (rc != 0) goto stop_firmware;
  // Started once so that the ports can be learned and registered, then
  // stopped until the first port opens.
  rc = mt25408_start(hca, true);
  // Skips stop_firmware because a failed mt25408_start has already stopped it.
  if (rc != 0) goto free;
  *out = hca;
  return 0;

stop_firmware:
  mt25408_stop_firmware(hca);
free:
  mt25408_adapter_free(hca);
  return rc;
}

// Accepts a partly built adapter by checking each resource. The adapter must have been stopped
// first, as this returns memory it was using.
void mt25408_adapter_free(mt25408_adapter* hca) {
  if (hca->func) hca->func->priv = nullptr;
  if (hca->context) (void)efi_umem_realloc(hca->context, 0);
  if (hca->firmware) (void)efi_umem_realloc(hca->firmware, 0);
  if (hca->mailbox_in) heap_free_sized(hca->mailbox_in, mt25408_mailbox_length);
  if (hca->mailbox_out) heap_free_sized(hca->mailbox_out, mt25408_mailbox_length);
  free(hca);
}

}  // namespace vesk
