// mt25408 family: completion queues, queue pairs, posting and polling,
// multicast attachment and the local-MAD path.
//
// Completion and event entries are recognised by owner bits that alternate
// with every lap of the ring, so the driver never writes them back. What
// the adapter writes into a completion (its queue pair, slot and byte
// count) is checked before it is followed: an error completion reaches the
// buffer's owner as an I/O error, and a count that would leave the buffer
// drops the buffer.
#include "core.h"
#include "drivers/infiniband/mt25408.h"
#include "infiniband.h"

namespace vesk {

namespace {

constexpr int err_busy = error_code(errnum::ebusy, errfile_mt25408);
constexpr int err_proto = error_code(errnum::eproto, errfile_mt25408);
// The multicast table laid out at start: its entries are what a hash may name.
constexpr u32 mcast_table_entries = 128;
constexpr int err_io = error_code(errnum::eio, errfile_mt25408);
constexpr int err_nomem = error_code(errnum::enomem, errfile_mt25408);
constexpr int err_nobufs = error_code(errnum::enobufs, errfile_mt25408);
constexpr int err_notsup = error_code(errnum::enotsup, errfile_mt25408);

namespace op {
using namespace mt_op;
}  // namespace op

// Number of completion queues, and below of queue pairs, that can exist at once; each is one bit
// in the adapter's bitmap and an offset from a base number.
constexpr u32 cq_bits = 8;
constexpr u32 qp_bits = 8;
constexpr u32 cqe_length = 32;
constexpr u32 cqe_owner_byte = 31;
constexpr u8 cqe_owner = 0x80;
constexpr u8 cqe_is_send = 0x40;
// Opcode of a completion the adapter reports as failed (low bits of the
// owner byte).
constexpr u8 cqe_opcode_mask = 0x1f;
constexpr u8 cqe_opcode_error = 0x1e;
constexpr u32 wqe_length = 128;
constexpr u32 rqe_length = 16;
constexpr u32 eqe_length = 32;
constexpr u32 eq_entries = 8;
constexpr u32 eqe_port_change = 9;
constexpr u32 eqe_link_active = 1u << 2;
constexpr u32 send_doorbell = 0x80014;
constexpr u32 send_opcode = 0x0a;
constexpr u32 owner_bit = 1u << 31;
constexpr u32 protection_domain = 0x00123456;
// Bits 12 to 23 of a queue pair number are random and the rest name its context. The two masks are
// complements within 32 bits, so release_qpn can strip exactly what create_qp added.
constexpr u32 qpn_random_mask = 0xfff000;
constexpr u32 qpn_index_mask = 0xff000fff;
constexpr u32 mcg_length = 64;
constexpr u32 mad_status_at = 4;
// Room inside a send entry for the headers of management packets: 0x74 - 0x30 = 68 bytes. It
// starts where the second data segment ends, at 0x20 + 16.
constexpr u32 header_room_start = 0x30;
constexpr u32 header_room_end = 0x74;
constexpr u32 icrc_length = 4;

u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }
void put(u8* block, u32 at, u32 value) { store_be32(block + at, value); }
u32 get(const u8* block, u32 at) { return load_be32(block + at); }

// Position of the highest set bit counted from 1, and 0 for zero: fls(18) is 5. log2_of therefore
// rounds down, which gives the exact logarithm for powers of two alone.
u32 fls(u64 x) {
  u32 n = 0;
  while (x) {
    ++n;
    x >>= 1;
  }
  return n;
}
u32 log2_of(u64 x) { return x ? fls(x) - 1 : 0; }

mt25408_adapter* adapter_of(ib_port_device* dev) { return static_cast<mt25408_adapter*>(dev->drv_priv); }

u32 service_type(u32 type) {
  switch (type) {
    case ib_qpt_ud: return 3;
    case ib_qpt_rc: return 0;
    default: return 7;  // SMI, GSI and Ethernet
  }
}

// Rates 2 to 10 map to codes 7 to 15, so rate 3 becomes 8. Anything else gives 0 instead of an
// out-of-range code.
u32 rate_code(const ib_ud_addr* av) { return av->rate >= 2 && av->rate <= 10 ? av->rate + 5 : 0; }

// Fills one 16-byte data segment, the same layout in send and receive entries: length, key, then
// the bus address with its high half first.
void put_data(u8* seg, u32 length, u32 lkey, u64 address) {
  put(seg, 0, length);
  put(seg, 4, lkey);
  put(seg, 8, static_cast<u32>(address >> 32));
  put(seg, 12, static_cast<u32>(address));
}

template <typename T>
T* zeroed(size_t length, size_t alignment) {
  void* p = heap_alloc_aligned(length, alignment, 0);
  if (p) memset(p, 0, length);
  return static_cast<T*>(p);
}

// Resources are taken in the order index, record, doorbell, ring, translation, and the labels at
// the end release them in reverse. `cq` is changed only after the firmware has accepted the queue,
// so a failed create leaves it as it was.
int create_cq(ib_port_device* dev, ib_cqueue* cq) {
  mt25408_adapter* hca = adapter_of(dev);
  int index = mt25408_bitmap_alloc(&hca->cq_bitmap, cq_bits, 1);
  if (index < 0) return index;
  // The numbers below this base are reserved to the firmware. With reserved_cqs_log2 at 7, index 2
  // becomes queue 130; destroy_cq subtracts the same base to find the bit again.
  u32 cqn = (1u << hca->limits.reserved_cqs_log2) + static_cast<u32>(index);
  int rc = err_nomem;
  auto* rec = zeroed<mt25408_cq>(sizeof(mt25408_cq), 8);
  if (!rec) goto free_index;
  rec->doorbell = zeroed<u32>(8, 8);
  if (!rec->doorbell) goto free_rec;
  rec->ring_length = cq->entries * cqe_length;
  rec->ring = zeroed<u8>(rec->ring_length, cqe_length);
  if (!rec->ring) goto free_doorbell;
  // The first lap expects the owner bit clear, so setting it here marks all entries as not yet
  // written. On a ring left zeroed, poll_cq would take the first entry for a completion.
  for (u32 i = 0; i < cq->entries; ++i) rec->ring[i * cqe_length + cqe_owner_byte] = cqe_owner;
  rc = mt25408_alloc_translation(hca, rec->ring, rec->ring_length, &rec->mtt);
  if (rc != 0) goto free_ring;
  {
    // The extra braces end the scope of `context` before the labels, since a goto may not jump
    // past an initialisation into its scope.
    u8 context[64] = {};
    put(context, 0x00, 0x00000a00);
    put(context, 0x08, rec->mtt.page_offset & ~31u);
    // The size is passed as a logarithm: 8 entries give 3 << 24 | 0x80 = 0x03000080.
    put(context, 0x0c, log2_of(cq->entries) << 24 | 0x80);
    put(context, 0x14, hca->eq.eqn);
    put(context, 0x18, 0);
    put(context, 0x1c, rec->mtt.mtt_base & ~7u);
    u64 db = bus_address(rec->doorbell);
    put(context, 0x38, static_cast<u32>(db >> 32));
    put(context, 0x3c, static_cast<u32>(db) & ~7u);
    rc = mt25408_cmd(hca, mt25408_opcode(op::sw2hw_cq, 64, true, 0, false), 0, context, cqn, nullptr);
    if (rc != 0) goto free_mtt;
  }
  cq->cqn = cqn;
  cq->drv_priv = rec;
  return 0;

free_mtt:
  mt25408_free_translation(hca, &rec->mtt);
free_ring:
  heap_free_sized(rec->ring, rec->ring_length);
free_doorbell:
  heap_free_sized(rec->doorbell, 8);
free_rec:
  heap_free_sized(rec, sizeof(mt25408_cq));
free_index:
  mt25408_bitmap_free(&hca->cq_bitmap, static_cast<u32>(index), 1);
  return rc;
}

// If the firmware does not give the queue back, nothing is freed: the adapter may still write to
// the ring, so the memory and the queue's index stay taken.
void destroy_cq(ib_port_device* dev, ib_cqueue* cq) {
  mt25408_adapter* hca = adapter_of(dev);
  auto* rec = static_cast<mt25408_cq*>(cq->drv_priv);
  u8 context[64];
  if (mt25408_cmd(hca, mt25408_opcode(op::hw2sw_cq, 0, false, 64, true), 0, nullptr, cq->cqn, context) != 0) return;
  mt25408_free_translation(hca, &rec->mtt);
  heap_free_sized(rec->ring, rec->ring_length);
  heap_free_sized(rec->doorbell, 8);
  heap_free_sized(rec, sizeof(mt25408_cq));
  mt25408_bitmap_free(&hca->cq_bitmap, cq->cqn - (1u << hca->limits.reserved_cqs_log2), 1);
  cq->drv_priv = nullptr;
}

// create_qp's error path also calls this for management pairs, whose numbers did not come from the
// bitmap; the range test ignores numbers outside its eight. Example with qpn_base 0x40: 0xabc043
// loses its random bits to become 0x043, and that gives index 3.
void release_qpn(mt25408_adapter* hca, u32 qpn) {
  i64 index = static_cast<i64>(qpn & qpn_index_mask) - static_cast<i64>(hca->qpn_base);
  if (index >= 0 && index < qp_bits) mt25408_bitmap_free(&hca->qp_bitmap, static_cast<u32>(index), 1);
}

// Builds the rings and moves the pair from reset to init; modify_qp takes it the rest of the way.
// One allocation holds both rings, send entries first, so that one translation covers them. The
// two queues must already have their completion queues, whose numbers go into the context.
int create_qp(ib_port_device* dev, ib_qpair* qp) {
  mt25408_adapter* hca = adapter_of(dev);
  u32 qpn;
  switch (qp->type) {
    // Management pairs have fixed numbers, two per type and indexed by port: on port 2 the SMI
    // pair is base + 1 and the GSI pair base + 3.
    case ib_qpt_smi: qpn = static_cast<u32>(hca->special_qpn_base) + dev->port - 1; break;
    case ib_qpt_gsi: qpn = static_cast<u32>(hca->special_qpn_base) + 2 + dev->port - 1; break;
    case ib_qpt_ud:
    case ib_qpt_rc:
    case ib_qpt_eth: {
      int index = mt25408_bitmap_alloc(&hca->qp_bitmap, qp_bits, 1);
      if (index < 0) return index;
      qpn = (static_cast<u32>(random()) & qpn_random_mask) | static_cast<u32>(hca->qpn_base + index);
      break;
    }
    default: return err_notsup;
  }
  int rc = err_nomem;
  auto* rec = zeroed<mt25408_qp>(sizeof(mt25408_qp), 8);
  if (!rec) goto free_qpn;
  // The hardware ring is larger than the queue the caller sees and always a power of two: 2
  // entries give fls(18) = 5, hence 32. At most send.entries of them are in use at a time, because
  // post_send refuses a send whose slot is still taken.
  rec->hw_send_entries = 1u << fls(qp->send.entries + 16);
  rec->send_ring_length = rec->hw_send_entries * wqe_length;
  rec->recv_ring_length = qp->recv.entries * rqe_length;
  rec->memory_length = rec->send_ring_length + rec->recv_ring_length;
  rec->memory = zeroed<u8>(rec->memory_length, wqe_length);
  if (!rec->memory) goto free_rec;
  rec->send_ring = rec->memory;
  // Sets the owner bit in all entries. The first lap hands over entries with that bit clear, so
  // the adapter does not take an unused entry for a posted one.
  memset(rec->send_ring, 0xff, rec->send_ring_length);
  rec->recv_ring = rec->memory + rec->send_ring_length;
  rc = mt25408_alloc_translation(hca, rec->memory, rec->memory_length, &rec->mtt);
  if (rc != 0) goto free_memory;
  // The translation call left `rc` at 0, so it has to be set again or a failed doorbell allocation
  // would be reported as success.
  rc = err_nomem;
  rec->recv_doorbell = zeroed<u32>(4, 4);
  if (!rec->recv_doorbell) goto free_mtt;
  rec->send_doorbell = send_doorbell;
  {
    u8 context[512] = {};
    put(context, 0x08, service_type(qp->type) << 16 | 0x1800);
    put(context, 0x0c, protection_domain);
    // Both ring sizes are logarithms packed into one word: 4 receives and 32 sends give 2 << 19 |
    // 5 << 11 | 0x300 = 0x00102b00.
    put(context, 0x10, log2_of(qp->recv.entries) << 19 | log2_of(rec->hw_send_entries) << 11 | 0x300);
    put(context, 0x14, 0x00000080);
    put(context, 0x84, qp->send.cq->cqn);
    put(context, 0x98, (rec->mtt.page_offset & 0xffff1fc0) | 0xe000);
    put(context, 0xa4, qp->recv.cq->cqn);
    u64 db = bus_address(rec->recv_doorbell);
    put(context, 0xa8, static_cast<u32>(db >> 32));
    put(context, 0xac, static_cast<u32>(db) & ~3u);
    put(context, 0xd0, 0);
    put(context, 0xd4, rec->mtt.mtt_base & ~7u);
    rc = mt25408_cmd(hca, mt25408_opcode(op::rst2init, 512, true, 0, false), 0, context, qpn, nullptr);
    if (rc != 0) goto free_doorbell;
  }
  rec->state = 1;
  qp->qpn = qpn;
  qp->drv_priv = rec;
  return 0;

free_doorbell:
  heap_free_sized(rec->recv_doorbell, 4);
free_mtt:
  mt25408_free_translation(hca, &rec->mtt);
free_memory:
  heap_free_sized(rec->memory, rec->memory_length);
free_rec:
  heap_free_sized(rec, sizeof(mt25408_qp));
free_qpn:
  release_qpn(hca, qpn);
  return rc;
}

// Walks the pair through the states ready to receive and ready to send. `state` is 1 after
// create_qp and advances after each successful command, so a call after a failure resumes at the
// step that failed, and a call on a running pair goes straight to the last command, which updates
// the queue key.
int modify_qp(ib_port_device* dev, ib_qpair* qp) {
  mt25408_adapter* hca = adapter_of(dev);
  auto* rec = static_cast<mt25408_qp*>(qp->drv_priv);
  u8 context[512];
  if (rec->state <= 1) {
    memset(context, 0, sizeof context);
    put(context, 0x10, qp->type == ib_qpt_eth ? 0xff000000 : 0x9f000000);
    put(context, 0x1c, qp->av.qpn);
    put(context, 0x24, qp->av.lid);
    put(context, 0x28, rate_code(&qp->av) << 8);
    memcpy(context + 0x30, qp->av.gid, ib_gid_length);
    // Puts the port in bit 6 of the top byte. On port 2 the SMI pair gets 0x40 | 0x3f = 0x7f and
    // the other types get 0x40 | 0x83 = 0xc3.
    put(context, 0x40, ((dev->port - 1) << 6 | (qp->type == ib_qpt_smi ? 0x3fu : 0x83u)) << 24);
    put(context, 0x9c, qp->recv.psn);
    if (int rc = mt25408_cmd(hca, mt25408_opcode(op::init2rtr, 512, true, 0, false), 0, context, qp->qpn, nullptr);
        rc != 0)
      return rc;
    rec->state = 2;
  }
  if (rec->state <= 2) {
    memset(context, 0, sizeof context);
    put(context, 0x28, 0x70000000);
    put(context, 0x78, 0x0007e000);
    put(context, 0x80, qp->send.psn);
    if (int rc = mt25408_cmd(hca, mt25408_opcode(op::rtr2rts, 512, true, 0, false), 0, context, qp->qpn, nullptr);
        rc != 0)
      return rc;
    rec->state = 3;
  }
  memset(context, 0, sizeof context);
  put(context, 0x00, 0x00000020);
  put(context, 0xb0, qp->qkey);
  return mt25408_cmd(hca, mt25408_opcode(op::rts2rts, 512, true, 0, false), 0, context, qp->qpn, nullptr);
}

// As in destroy_cq, a pair the firmware would not reset keeps its memory, because the adapter may
// still be using it.
void destroy_qp(ib_port_device* dev, ib_qpair* qp) {
  mt25408_adapter* hca = adapter_of(dev);
  auto* rec = static_cast<mt25408_qp*>(qp->drv_priv);
  if (mt25408_cmd(hca, op::to_reset, 3, nullptr, qp->qpn, nullptr) != 0) return;
  mt25408_free_translation(hca, &rec->mtt);
  heap_free_sized(rec->memory, rec->memory_length);
  heap_free_sized(rec->recv_doorbell, 4);
  heap_free_sized(rec, sizeof(mt25408_qp));
  if (qp->type == ib_qpt_ud || qp->type == ib_qpt_rc || qp->type == ib_qpt_eth) release_qpn(hca, qp->qpn);
  qp->drv_priv = nullptr;
}

// Queues one chunk and rings the doorbell. On success the slot holds the chunk until its
// completion arrives; on an error nothing is recorded and the chunk stays the caller's. Datagram
// pairs need a non-null `dest`, while the other types accept null.
int post_send(ib_port_device* dev, ib_qpair* qp, const ib_ud_addr* dest, iochunk* chunk) {
  mt25408_adapter* hca = adapter_of(dev);
  auto* rec = static_cast<mt25408_qp*>(qp->drv_priv);
  ib_wqueue& wq = qp->send;
  u32 slot = static_cast<u32>(wq.next_idx % wq.entries);
  if (wq.slots[slot]) return err_nobufs;
  // The caller's slot and the hardware entry wrap at different sizes: with 2 slots and 32 entries,
  // index 5 uses slot 1 and entry 5.
  u8* entry = rec->send_ring + (wq.next_idx % rec->hw_send_entries) * wqe_length;
  // The first word is left alone: it still carries the owner bit of the previous lap, which keeps
  // the adapter off the entry while it is rebuilt.
  memset(entry + 4, 0, wqe_length - 4);
  size_t length = iochunk_len(chunk);
  u32 rate = dest ? rate_code(dest) : 0;
  switch (qp->type) {
    case ib_qpt_smi:
    case ib_qpt_gsi: {
      // The headers are built into the entry itself, right before its end.
      iochunk headers{};
      headers.head = entry + header_room_start;
      // Data and tail start at the end of the room because headers are pushed downwards, towards
      // `head`.
      headers.data = headers.tail = headers.end = entry + header_room_end;
      if (int rc = ibud_push_headers(dev, qp, &headers, length, dest); rc != 0) return rc;
      // This word counts the entry's used length in 16-byte units: 3 here for control and two data
      // segments, 5 for a datagram whose data segment ends at 0x50, and 2 for control plus one
      // data segment.
      put(entry, 0x04, 3);
      put(entry, 0x08, rate << 12 | 0xc | (qp->ext_qpn == 0 ? 0x20000 : 0));
      put(entry, 0x0c, (dest ? dest->lid : 0) << 16);
      put_data(entry + 0x10, static_cast<u32>(iochunk_len(&headers)), static_cast<u32>(hca->lkey),
               bus_address(headers.data));
      put_data(entry + 0x20, static_cast<u32>(length + icrc_length), static_cast<u32>(hca->lkey),
               bus_address(chunk->data));
      break;
    }
    case ib_qpt_ud:
      put(entry, 0x04, 5);
      put(entry, 0x08, 0x0000000c);
      put(entry, 0x10, dev->port << 24 | protection_domain);
      put(entry, 0x14, dest->gid_present << 23 | dest->lid);
      put(entry, 0x18, rate << 8);
      put(entry, 0x1c, dest->sl << 28);
      memcpy(entry + 0x20, dest->gid, ib_gid_length);
      put(entry, 0x30, dest->qpn);
      put(entry, 0x34, dest->qkey);
      put_data(entry + 0x40, static_cast<u32>(length), static_cast<u32>(hca->lkey), bus_address(chunk->data));
      break;
    default:  // RC and Ethernet
      put(entry, 0x04, 2);
      put(entry, 0x08, qp->type == ib_qpt_eth ? 0x0000000e : 0x0000000c);
      put_data(entry + 0x10, static_cast<u32>(length), static_cast<u32>(hca->lkey), bus_address(chunk->data));
      break;
  }
  wq.slots[slot] = chunk;
  // The owner word last: it hands the entry to the adapter.
  put(entry, 0x00, ((wq.next_idx & rec->hw_send_entries) ? owner_bit : 0) | send_opcode);
  // The doorbell takes the queue pair number, not an index; the adapter finds new entries by their
  // owner bits.
  hca->doorbells.write32(rec->send_doorbell, host_to_be32(qp->qpn << 8));
  wq.next_idx++;
  return 0;
}

// A receive buffer offers its free tailroom from `tail` on, and complete() later extends the chunk
// by what arrived. The doorbell is a big-endian count of posted buffers kept in memory, truncated
// to 16 bits, and is stored after the entry so that the adapter does not see a count covering an
// unwritten one.
int post_recv(ib_port_device* dev, ib_qpair* qp, iochunk* chunk) {
  mt25408_adapter* hca = adapter_of(dev);
  auto* rec = static_cast<mt25408_qp*>(qp->drv_priv);
  ib_wqueue& wq = qp->recv;
  u32 slot = static_cast<u32>(wq.next_idx % wq.entries);
  if (wq.slots[slot]) return err_nobufs;
  wq.slots[slot] = chunk;
  put_data(rec->recv_ring + slot * rqe_length, static_cast<u32>(iochunk_tailroom(chunk)),
           static_cast<u32>(hca->lkey), bus_address(chunk->tail));
  wq.next_idx++;
  store_be32(rec->recv_doorbell, static_cast<u32>(wq.next_idx & 0xffff));
  return 0;
}

void complete(ib_port_device* dev, ib_cqueue* cq, const u8* cqe) {
  bool is_send = cqe[cqe_owner_byte] & cqe_is_send;
  bool failed = (cqe[cqe_owner_byte] & cqe_opcode_mask) == cqe_opcode_error;
  u32 qpn = get(cqe, 0x00) & 0xffffff;
  ib_wqueue* wq = ibcq_find_wqueue(cq, qpn, is_send);
  if (!wq) return;
  // The adapter reports a running 16-bit counter; reducing it by the queue's size gives the slot
  // used when posting. This matches across the counter's wrap because the sizes are powers of two.
  u32 slot = (get(cqe, 0x18) >> 16) % wq->entries;
  iochunk* chunk = wq->slots[slot];
  if (!chunk) return;
  // Cleared before the callback runs, so the callback can post into this slot again and a repeated
  // completion finds it empty and is ignored.
  wq->slots[slot] = nullptr;
  ib_qpair* qp = wq->qp;
  if (is_send) {
    ibqp_send_done(dev, qp, chunk, failed ? err_io : 0);
    return;
  }
  u32 length = get(cqe, 0x14);
  ib_ud_addr source{};
  ib_ud_addr dest{};
  int status = failed ? err_io : 0;
  if (status == 0 && length > iochunk_tailroom(chunk)) status = err_io;
  if (status == 0) iochunk_put(chunk, length);
  switch (qp->type) {
    case ib_qpt_smi:
    case ib_qpt_gsi:
    case ib_qpt_ud: {
      // Datagrams arrive with a 40-byte global route header in front, even if the sender used
      // none. A shorter one cannot be parsed and becomes an I/O error; otherwise the source GID is
      // read at 8 and the destination GID at 24 before the header is pulled off.
      if (status == 0 && iochunk_len(chunk) < ib_grh_length) status = err_io;
      source.qpn = get(cqe, 0x08) & 0xffffff;
      source.lid = get(cqe, 0x0c) & 0xffff;
      source.sl = get(cqe, 0x0c) >> 28;
      source.gid_present = get(cqe, 0x08) >> 31;
      dest.qpn = qpn;
      dest.gid_present = source.gid_present;
      if (status == 0) {
        const u8* grh = chunk->data;
        memcpy(source.gid, grh + 8, ib_gid_length);
        memcpy(dest.gid, grh + 24, ib_gid_length);
        (void)iochunk_pull(chunk, ib_grh_length);
      }
      break;
    }
    case ib_qpt_rc: source = qp->av; break;
    case ib_qpt_eth:
      source.vlan_present = get(cqe, 0x00) >> 29 & 3;
      source.vlan = get(cqe, 0x0c) >> 16 & 0xfff;
      break;
    default:
      // The handle takes over the chunk and releases it when it goes out of scope.
      iochunk_handle drop(chunk);
      return;
  }
  ibqp_recv_done(dev, qp, &dest, &source, iochunk_handle(chunk), status);
}

// Handles completions until it meets an entry the adapter has not written in this lap. The index
// advances only after complete() has read the entry, because the doorbell store then lets the
// adapter reuse it.
void poll_cq(ib_port_device* dev, ib_cqueue* cq) {
  auto* rec = static_cast<mt25408_cq*>(cq->drv_priv);
  for (;;) {
    const u8* cqe = rec->ring + (cq->next_idx % cq->entries) * cqe_length;
    bool hw_owner = cqe[cqe_owner_byte] & cqe_owner;
    // With 8 entries, indices 0 to 7 expect a clear owner bit, 8 to 15 a set one, and so on in
    // turn.
    bool lap = (cq->next_idx & cq->entries) != 0;
    if (hw_owner != lap) return;
    complete(dev, cq, cqe);
    cq->next_idx++;
    store_be32(rec->doorbell, static_cast<u32>(cq->next_idx & 0xffffff));
  }
}

// Also retries the port's state while an open port is down, so a link that comes up is noticed
// even without an event. The event queue belongs to the adapter, so polling one port delivers
// changes of the other as well.
void poll_eq(ib_port_device* dev) {
  mt25408_adapter* hca = adapter_of(dev);
  if (dev->open_count && dev->port_state == ib_port_down) (void)ibsmc_refresh_notify(dev, mt25408_local_mad);
  mt25408_eq& eq = hca->eq;
  // There is no ring while the adapter is stopped, and the poll may still be called then.
  if (!eq.ring) return;
  for (;;) {
    const u8* eqe = eq.ring + (eq.next_idx % eq_entries) * eqe_length;
    if (((eqe[31] & 0x80) != 0) != (((eq.next_idx / eq_entries) & 1) != 0)) return;
    u32 type = get(eqe, 0) >> 16 & 0xff;
    u32 port = get(eqe, 0x0c) >> 28 & 3;
    // The port field is two bits wide and can read 0 or 3, so it is checked before it indexes the
    // array. Other event types are skipped but still consumed below.
    if (type == eqe_port_change && port >= 1 && port <= hca->limits.ports) {
      mt25408_port& changed = hca->ports[port - 1];
      if (changed.type) changed.type->state_change(hca, &changed, get(eqe, 0) & eqe_link_active ? 1 : 0);
    }
    eq.next_idx++;
    hca->doorbells.write32(eq.doorbell, host_to_be32(static_cast<u32>(eq.next_idx & 0xffffff)));
  }
}

int mgid_hash(mt25408_adapter* hca, const u8* gid, u32* index) {
  u8 answer[8];
  if (int rc = mt25408_cmd(hca, mt25408_opcode(op::mgid_hash, 16, true, 8, false), 0, gid, 0, answer); rc != 0)
    return rc;
  *index = get(answer, 4) & 0xffff;
  // An index past the table would have the firmware read and write
  // memory that holds other contexts.
  if (*index >= mcast_table_entries) return err_proto;
  return 0;
}

// Reads the group entry, fills it and writes it back. An entry takes a single queue pair here: if
// its member count is not zero, the group, or another with the same hash, is already attached and
// the call fails as busy.
int mcast_attach(ib_port_device* dev, ib_qpair* qp, const u8* gid) {
  mt25408_adapter* hca = adapter_of(dev);
  u32 index;
  if (int rc = mgid_hash(hca, gid, &index); rc != 0) return rc;
  u8 entry[mcg_length];
  if (int rc = mt25408_cmd(hca, mt25408_opcode(op::read_mcg, 0, false, mcg_length, true), 0, nullptr, index, entry);
      rc != 0)
    return rc;
  if (get(entry, 0x04) & 0xffffff) return err_busy;
  put(entry, 0x04, 1);
  memcpy(entry + 0x10, gid, ib_gid_length);
  put(entry, 0x20, qp->qpn);
  return mt25408_cmd(hca, mt25408_opcode(op::write_mcg, mcg_length, true, 0, false), 0, entry, index, nullptr);
}

// Writing a zeroed entry sets the member count to 0, which is what lets a later mcast_attach use
// this index again.
void mcast_detach(ib_port_device* dev, ib_qpair*, const u8* gid) {
  mt25408_adapter* hca = adapter_of(dev);
  u32 index;
  if (mgid_hash(hca, gid, &index) != 0) return;
  u8 entry[mcg_length] = {};
  (void)mt25408_cmd(hca, mt25408_opcode(op::write_mcg, mcg_length, true, 0, false), 0, entry, index, nullptr);
}

// Works on a copy because mt25408_local_mad writes the answer over its argument, and the caller's
// MAD is const. The refresh then picks up whatever the MAD changed.
int set_port_mad(ib_port_device* dev, const u8* mad) {
  u8 copy[ib_mad_length];
  memcpy(copy, mad, ib_mad_length);
  if (int rc = mt25408_local_mad(dev, copy); rc != 0) return rc;
  return ibsmc_refresh_notify(dev, mt25408_local_mad);
}

int ib_open(ib_port_device* dev);
void ib_close(ib_port_device* dev);

}  // namespace

// One buffer serves as input and output; it has 512 bytes because the answer is twice as long as
// the request. The answer replaces `mad` before its status is looked at, so after an I/O error for
// a non-zero status the caller can still read it.
int mt25408_local_mad(ib_port_device* dev, u8* mad) {
  mt25408_adapter* hca = adapter_of(dev);
  u8 buffer[512] = {};
  memcpy(buffer, mad, ib_mad_length);
  if (int rc = mt25408_cmd(hca, mt25408_opcode(op::mad_ifc, 256, true, 512, true), 3, buffer, dev->port, buffer);
      rc != 0)
    return rc;
  memcpy(mad, buffer, ib_mad_length);
  return load_be16(mad + mad_status_at) ? err_io : 0;
}

namespace {

constexpr u32 op_set_port = 0x00c;
constexpr u32 op_init_port = 0x009;
constexpr u32 op_close_port = 0x00a;

// Each successful open holds one adapter reference, which ib_close gives back; a failure after
// taking it returns it here. The final refresh may fail without failing the open, since poll_eq
// repeats it while the port is down.
int ib_open(ib_port_device* dev) {
  mt25408_adapter* hca = adapter_of(dev);
  if (int rc = mt25408_open_adapter(hca); rc != 0) return rc;
  u8 block[1024] = {};
  put(block, 0x00, 0x10784012);
  put(block, 0x28, 0x00010001);
  put(block, 0x70, 0x00000010);
  int rc = mt25408_cmd(hca, mt25408_opcode(op_set_port, 1024, true, 0, false), 0, block, dev->port, nullptr);
  if (rc == 0) rc = mt25408_cmd(hca, op_init_port, 0, nullptr, dev->port, nullptr);
  if (rc != 0) {
    mt25408_close_adapter(hca);
    return rc;
  }
  (void)ibsmc_refresh_notify(dev, mt25408_local_mad);
  return 0;
}

// The port is closed while the adapter still runs, as dropping the reference may stop the firmware
// that executes the command.
void ib_close(ib_port_device* dev) {
  mt25408_adapter* hca = adapter_of(dev);
  (void)mt25408_cmd(hca, op_close_port, 0, nullptr, dev->port, nullptr);
  mt25408_close_adapter(hca);
}

}  // namespace

// The initialisers are positional, so their order must follow the members of ib_port_ops. The last
// two operations share one function because both pass a MAD to the adapter and refresh the port.
constinit const ib_port_ops mt25408_ib_ops = {
    create_cq, destroy_cq, create_qp,  modify_qp,   destroy_qp,   post_send,    post_recv,    poll_cq,
    poll_eq,   ib_open,    ib_close,   mcast_attach, mcast_detach, set_port_mad, set_port_mad,
};

}  // namespace vesk
