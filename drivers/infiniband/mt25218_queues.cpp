// mt25218 family: completion queues, queue pairs, the linked work rings,
// doorbell records, completion and event polling, multicast, the local-MAD
// path and the port open and close.
//
// Work entries form a circular linked list from the start: each entry
// names the next one's address, and posting an entry completes the link in
// the entry before it (opcode and size), which is what hands it to the
// adapter. The adapter learns producer counts from the doorbell records
// and gives completions and events back by clearing an owner bit that the
// driver sets again once it has taken the entry.
//
// What the adapter writes into a completion (its work-entry address and
// byte count) is checked against the ring and the posted buffer before it
// is followed; an error completion reaches the buffer's owner as an I/O
// error.
#include "core.h"
#include "drivers/infiniband/mt25218.h"
#include "infiniband.h"

namespace vesk {

namespace {

constexpr int err_busy = error_code(errnum::ebusy, errfile_mt25218);
constexpr int err_proto = error_code(errnum::eproto, errfile_mt25218);
// The multicast table laid out at start: its entries are what a hash may name.
constexpr u32 mcast_table_entries = 8;
constexpr int err_io = error_code(errnum::eio, errfile_mt25218);
constexpr int err_nomem = error_code(errnum::enomem, errfile_mt25218);
constexpr int err_nfile = error_code(errnum::enfile, errfile_mt25218);
constexpr int err_nobufs = error_code(errnum::enobufs, errfile_mt25218);
constexpr int err_notsup = error_code(errnum::enotsup, errfile_mt25218);

namespace op {
using namespace mt_op;
constexpr u32 init_ib = 0x009;
constexpr u32 close_ib = 0x00a;
}  // namespace op

// Doorbell record kinds.
namespace record {
// The kind fills the low byte of a record's second word, under the queue number, and tells the
// adapter how to read the counter beside it. Kind zero marks a record as out of use.
constexpr u32 cq_consumer = 0x20;
constexpr u32 cq_arm = 0x40;
constexpr u32 send = 0x60;
constexpr u32 recv = 0x80;
constexpr u32 length = 8;
}  // namespace record

namespace doorbell {  // offsets in the doorbell page
constexpr u32 send_first = 0x10;
constexpr u32 send_second = 0x14;
constexpr u32 send_flags = 0x01000000;
}  // namespace doorbell

// Eight is also the limit the record page allows. Arm records take 0 to 7, send records 8 to 19,
// receive records 492 to 503 and consumer records 504 to 511. A ninth completion queue would put
// its arm record on send record 8, and a tenth bitmap queue pair would reach record 21, which the
// firmware keeps.
constexpr u32 bitmap_bits = 8;
constexpr u32 cqe_length = 32;
constexpr u32 cqe_owner_byte = 31;
constexpr u8 cqe_hw_owned = 0x80;
constexpr u32 cqe_send_bit = 1u << 23;
constexpr u32 cqe_grh_bit = 1u << 23;
constexpr u8 cqe_recv_error = 0xfe;
constexpr u8 cqe_send_error = 0xff;
constexpr u32 wqe_length = 128;
constexpr u32 rqe_length = 64;
// The low six bits of a link word are not address bits, so work entries must be aligned to at
// least 64 bytes. The ring allocations align to the entry length, 128 or 64, for this.
constexpr u32 link_mask = 0x3f;
constexpr u32 link_opcode_mask = 0x1f;
constexpr u32 send_opcode = 0x0a;
constexpr u32 link_valid = 0x80;
// In 16-byte units: the link block and one data segment.
constexpr u32 rqe_size = 2;
constexpr u32 empty_key = 0x00000100;
constexpr u32 eqe_length = 32;
constexpr u32 eqe_owner_byte = 31;
constexpr u8 eqe_hw_owned = 0x80;
constexpr u32 port_change_event = 9;
constexpr u32 protection_domain = 0x00123456;
// The random bits sit in bits 12 to 23 and the index mask removes just those, so a queue pair's
// place is found again from its number alone: 0xabc045 gives 0x45. This relies on base plus index
// staying below 0x1000.
constexpr u32 qpn_random_mask = 0xfff000;
constexpr u32 qpn_index_mask = 0xff000fff;
constexpr u32 mcg_length = 64;
constexpr u32 mcg_valid = 1u << 31;
constexpr u32 mad_status_at = 4;
// Room for 68 bytes of headers behind the two data segments, which end at 0x30.
constexpr u32 header_room_start = 0x30;
constexpr u32 header_room_end = 0x74;
constexpr u32 icrc_length = 4;

u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }
void put(u8* block, u32 at, u32 value) { store_be32(block + at, value); }
u32 get(const u8* block, u32 at) { return load_be32(block + at); }

// Rounds down, and gives 0 for 0: 8 gives 3, 5 gives 2. Ring sizes reach the adapter only in this
// form, so an entry count has to be a power of two for both sides to wrap at the same place.
u32 log2_of(u64 x) {
  u32 n = 0;
  while (x >>= 1) ++n;
  return n;
}

mt25218_adapter* adapter_of(ib_port_device* dev) { return static_cast<mt25218_adapter*>(dev->drv_priv); }

// The default is reached only for the two management types, as create_qp has refused every unknown
// type before it asks.
u32 service_type(u32 type) {
  switch (type) {
    case ib_qpt_ud: return 3;
    case ib_qpt_rc: return 0;
    default: return 7;  // SMI and GSI
  }
}

// Rates 2 to 10 become 7 to 15, so 3 gives 8. A rate outside that range gives 0 instead of
// spilling into neighbouring fields of the word.
u32 rate_code(const ib_ud_addr* av) { return av->rate >= 2 && av->rate <= 10 ? av->rate + 5 : 0; }

// Writes one 16-byte data segment: length, memory key, then the bus address with its upper half
// first.
void put_data(u8* seg, u32 length, u32 lkey, u64 address) {
  put(seg, 0, length);
  put(seg, 4, lkey);
  put(seg, 8, static_cast<u32>(address >> 32));
  put(seg, 12, static_cast<u32>(address));
}

// ---- Doorbell records ----

u8* record_at(mt25218_adapter* hca, u32 index) { return hca->records + index * record::length; }

// The counter is cleared before the record is given its owner, so a reused record does not show
// the last owner's count under the new number. Queue 0x81 with the consumer kind gives the word
// 0x8120.
void claim_record(mt25218_adapter* hca, u32 index, u32 number, u32 kind) {
  put(record_at(hca, index), 0, 0);
  put(record_at(hca, index), 4, number << 8 | kind);
}

// Leaves the old counter in place; the next claim clears it.
void release_record(mt25218_adapter* hca, u32 index) { put(record_at(hca, index), 4, 0); }

// Publishes a count in memory the adapter reads. Callers put a write barrier before it, so that
// the entries the count covers are visible first.
void set_counter(mt25218_adapter* hca, u32 index, u32 value) { put(record_at(hca, index), 0, value); }

// The number of a queue pair among the adapter's own ones (special ones
// first), which picks its records.
u32 qp_number(mt25218_adapter* hca, u32 qpn) {
  // With a special base of 0x40 the four special pairs give 0 to 3, and 0xabc044, the first from
  // the bitmap, gives 4.
  return (qpn & qpn_index_mask) - static_cast<u32>(hca->special_qpn_base);
}

// Takes the lowest clear bit and marks it used. Callers tell a full bitmap from an index by the
// negative result, and must clear the bit again on every failure path.
int take_bit(u32* bitmap) {
  for (u32 i = 0; i < bitmap_bits; ++i) {
    if (!(*bitmap & 1u << i)) {
      *bitmap |= 1u << i;
      return static_cast<int>(i);
    }
  }
  return err_nfile;
}

template <typename T>
T* zeroed(size_t length, size_t alignment) {
  // The alignment matters as much as the zeroes: the rings are handed to the adapter by bus
  // address. Null comes back when the allocation fails.
  void* p = heap_alloc_aligned(length, alignment, 0);
  if (p) memset(p, 0, length);
  return static_cast<T*>(p);
}

// ---- Completion queues ----

int create_cq(ib_port_device* dev, ib_cqueue* cq) {
  // Builds everything in host memory first and gives the queue to the adapter last, so a failure
  // before the command needs no firmware call to undo.
  mt25218_adapter* hca = adapter_of(dev);
  int index = take_bit(&hca->cq_bitmap);
  if (index < 0) return index;
  // Numbers start past the ones the firmware reserves: with a reserved log2 of 7, index 2 becomes
  // queue 130.
  u32 cqn = (1u << hca->limits.reserved_cqs_log2) + static_cast<u32>(index);
  int rc = err_nomem;
  auto* rec = zeroed<mt25218_cq>(sizeof(mt25218_cq), 8);
  if (!rec) goto free_index;
  rec->ring_length = cq->entries * cqe_length;
  rec->ring = zeroed<u8>(rec->ring_length, cqe_length);
  if (!rec->ring) goto free_rec;
  // A zeroed owner byte means a finished completion, so without this poll_cq would take the whole
  // empty ring as completions.
  for (u32 i = 0; i < cq->entries; ++i) rec->ring[i * cqe_length + cqe_owner_byte] = cqe_hw_owned;
  // Consumer records run down from the top of the page and arm records up from the bottom: index 0
  // gets 511 and 0, index 7 gets 504 and 7.
  rec->consumer_record = mt25218_records - 1 - static_cast<u32>(index);
  rec->arm_record = static_cast<u32>(index);
  // Both records must name the queue before the command below tells the adapter to use them.
  claim_record(hca, rec->consumer_record, cqn, record::cq_consumer);
  claim_record(hca, rec->arm_record, cqn, record::cq_arm);
  {
    u8 context[64] = {};
    u64 at = bus_address(rec->ring);
    put(context, 0x00, 0x00000a00);
    put(context, 0x04, static_cast<u32>(at >> 32));
    put(context, 0x08, static_cast<u32>(at));
    put(context, 0x0c, log2_of(cq->entries) << 24 | hca->limits.uar_index);
    // The event queue and the memory key come from mt25218_start, so the adapter has to be running
    // before a completion queue is made.
    put(context, 0x14, hca->eq.eqn);
    put(context, 0x18, protection_domain);
    put(context, 0x1c, static_cast<u32>(hca->lkey));
    put(context, 0x30, cqn);
    put(context, 0x34, rec->consumer_record);
    put(context, 0x38, rec->arm_record);
    rc = mt25218_cmd(hca, mt25218_opcode(op::sw2hw_cq, 64, true, 0, false), 0, context, cqn, nullptr);
    if (rc != 0) goto free_records;
  }
  cq->cqn = cqn;
  cq->drv_priv = rec;
  return 0;

// The labels undo the steps in reverse and fall through from one to the next. The caller's queue
// is written only on success, so nothing in it needs resetting here.
free_records:
  release_record(hca, rec->consumer_record);
  release_record(hca, rec->arm_record);
  heap_free_sized(rec->ring, rec->ring_length);
free_rec:
  heap_free_sized(rec, sizeof(mt25218_cq));
free_index:
  hca->cq_bitmap &= ~(1u << index);
  return rc;
}

void destroy_cq(ib_port_device* dev, ib_cqueue* cq) {
  mt25218_adapter* hca = adapter_of(dev);
  auto* rec = static_cast<mt25218_cq*>(cq->drv_priv);
  u8 context[64];
  // If the adapter does not give the queue back it may still write to the ring. The ring, the
  // records and the index are then all kept, which costs memory but avoids writes into a reused
  // block.
  if (mt25218_cmd(hca, mt25218_opcode(op::hw2sw_cq, 0, false, 64, true), 0, nullptr, cq->cqn, context) != 0) return;
  release_record(hca, rec->consumer_record);
  release_record(hca, rec->arm_record);
  heap_free_sized(rec->ring, rec->ring_length);
  heap_free_sized(rec, sizeof(mt25218_cq));
  // Reverses the numbering of create_cq: with 128 reserved, queue 130 clears bit 2.
  hca->cq_bitmap &= ~(1u << (cq->cqn - (1u << hca->limits.reserved_cqs_log2)));
  cq->drv_priv = nullptr;
}

// ---- Queue pairs ----

bool numbered_from_bitmap(u32 type) { return type == ib_qpt_ud || type == ib_qpt_rc; }

void release_qpn(mt25218_adapter* hca, u32 qpn) {
  // Signed, so that a special number, which lies below the base, comes out negative and touches no
  // bit rather than wrapping to a large index.
  i64 index = static_cast<i64>(qpn & qpn_index_mask) - static_cast<i64>(hca->qpn_base);
  if (index >= 0 && index < bitmap_bits) hca->qp_bitmap &= ~(1u << index);
}

// Accepts a record with one or both rings missing, as create_qp leaves it when an allocation
// fails.
void free_rings(mt25218_qp* rec) {
  if (rec->send_ring) heap_free_sized(rec->send_ring, rec->send_ring_length);
  if (rec->recv_ring) heap_free_sized(rec->recv_ring, rec->recv_ring_length);
  heap_free_sized(rec, sizeof(mt25218_qp));
}

// Both rings start linked in a circle, the receive entries empty.
void link_rings(ib_qpair* qp, mt25218_qp* rec) {
  for (u32 i = 0; i < qp->send.entries; ++i) {
    u8* entry = rec->send_ring + i * wqe_length;
    // The modulo closes the circle: with 4 entries, entry 3 points back to entry 0.
    u64 next = bus_address(rec->send_ring + (i + 1) % qp->send.entries * wqe_length);
    // Only the low half of the address fits here; the upper half is given once, in the queue-pair
    // context. These link words stay for the ring's whole life, and posting only fills in the low
    // bits and the size.
    put(entry, 0x00, static_cast<u32>(next) & ~link_mask);
    put(entry, 0x04, link_valid);
  }
  for (u32 i = 0; i < qp->recv.entries; ++i) {
    u8* entry = rec->recv_ring + i * rqe_length;
    u64 next = bus_address(rec->recv_ring + (i + 1) % qp->recv.entries * rqe_length);
    put(entry, 0x00, static_cast<u32>(next) & ~link_mask);
    put(entry, 0x04, rqe_size);
    // A zero length with the empty key keeps an unposted entry from naming any memory.
    put_data(entry + 0x10, 0, empty_key, 0);
  }
}

int create_qp(ib_port_device* dev, ib_qpair* qp) {
  mt25218_adapter* hca = adapter_of(dev);
  u32 qpn;
  switch (qp->type) {
    // Special numbers are fixed by port: port 1 gets the base and port 2 the base plus one, with
    // the GSI pair two higher. These are the numbers mt25218_start gave the firmware, so they take
    // no bitmap bit.
    case ib_qpt_smi: qpn = static_cast<u32>(hca->special_qpn_base) + dev->port - 1; break;
    case ib_qpt_gsi: qpn = static_cast<u32>(hca->special_qpn_base) + 2 + dev->port - 1; break;
    case ib_qpt_ud:
    case ib_qpt_rc: {
      int index = take_bit(&hca->qp_bitmap);
      if (index < 0) return index;
      // The low part identifies the slot and the random part makes a reused slot likely to get a
      // different number. For base 0x44, index 1 and random bits 0xabc000 the result is 0xabc045.
      qpn = (static_cast<u32>(random()) & qpn_random_mask) | static_cast<u32>(hca->qpn_base + index);
      break;
    }
    default: return err_notsup;
  }
  int rc = err_nomem;
  auto* rec = zeroed<mt25218_qp>(sizeof(mt25218_qp), 8);
  if (!rec) goto free_qpn;
  rec->send_ring_length = qp->send.entries * wqe_length;
  rec->send_ring = zeroed<u8>(rec->send_ring_length, wqe_length);
  rec->recv_ring_length = qp->recv.entries * rqe_length;
  rec->recv_ring = zeroed<u8>(rec->recv_ring_length, rqe_length);
  if (!rec->send_ring || !rec->recv_ring) goto free_rec;
  link_rings(qp, rec);
  // The queue-pair context holds one upper half for both rings.
  rc = err_notsup;
  // Tested before any record is claimed, so this path only has to free the rings and the number.
  if (bus_address(rec->send_ring) >> 32 != bus_address(rec->recv_ring) >> 32) goto free_rec;
  // Send records count up from 8, past the arm records, and receive records down from 503, below
  // the consumer records. Pair number 4 gets 12 and 499.
  rec->send_record = 8 + qp_number(hca, qpn);
  rec->recv_record = mt25218_records - 9 - qp_number(hca, qpn);
  claim_record(hca, rec->send_record, qpn, record::send);
  claim_record(hca, rec->recv_record, qpn, record::recv);
  {
    u8 context[512] = {};
    u64 send = bus_address(rec->send_ring);
    u64 recv = bus_address(rec->recv_ring);
    put(context, 0x08, service_type(qp->type) << 16 | 0x1900);
    // The ring sizes go in as logarithms, receive at bit 19 and send at bit 11.
    put(context, 0x10, log2_of(qp->recv.entries) << 19 | log2_of(qp->send.entries) << 11 | 0x20300);
    put(context, 0x14, hca->limits.uar_index);
    put(context, 0x28, dev->port << 24);
    put(context, 0x6c, protection_domain);
    put(context, 0x70, static_cast<u32>(send >> 32));
    put(context, 0x74, static_cast<u32>(hca->lkey));
    put(context, 0x78, 0x00000008);
    // Both completion queues must have been created already, since their numbers are copied here.
    put(context, 0x84, qp->send.cq->cqn);
    put(context, 0x88, static_cast<u32>(send) & ~link_mask);
    put(context, 0x8c, rec->send_record);
    put(context, 0x98, 0x0000e008);
    put(context, 0xa4, qp->recv.cq->cqn);
    put(context, 0xa8, static_cast<u32>(recv) & ~link_mask);
    put(context, 0xac, rec->recv_record);
    rc = mt25218_cmd(hca, mt25218_opcode(op::rst2init, 512, true, 0, false), 0, context, qpn, nullptr);
    if (rc != 0) goto free_records;
  }
  // The state counts the transitions the adapter has accepted; modify_qp carries on from it.
  rec->state = 1;
  qp->qpn = qpn;
  qp->drv_priv = rec;
  return 0;

free_records:
  // Both records are released before the rings are freed, and a bitmap number goes back last.
  release_record(hca, rec->send_record);
  release_record(hca, rec->recv_record);
free_rec:
  free_rings(rec);
free_qpn:
  if (numbered_from_bitmap(qp->type)) release_qpn(hca, qpn);
  return rc;
}

int modify_qp(ib_port_device* dev, ib_qpair* qp) {
  mt25218_adapter* hca = adapter_of(dev);
  auto* rec = static_cast<mt25218_qp*>(qp->drv_priv);
  u8 context[512];
  // Each transition is remembered as soon as it succeeds. A call after a failure therefore resumes
  // at the step that failed, and a call on a pair already in state 3 goes straight to the last
  // command.
  if (rec->state <= 1) {
    memset(context, 0, sizeof context);
    put(context, 0x10, 0x9f000000);
    // The peer's number, LID and GID are fixed into the context here. Once this step has
    // succeeded, later calls do not send a changed address.
    put(context, 0x1c, qp->av.qpn);
    put(context, 0x2c, qp->av.lid | 0xe0000000);
    put(context, 0x30, 0x70000000 | rate_code(&qp->av) << 8);
    memcpy(context + 0x38, qp->av.gid, ib_gid_length);
    put(context, 0x78, 0x00070000);
    put(context, 0x9c, qp->recv.psn);
    // Picks the pair's own 32-byte entry in the table laid out at start, past the reserved ones:
    // pair number 4 with a reserved log2 of 4 gives (4 + 16) * 32 = 640.
    put(context, 0xa0, (qp_number(hca, qp->qpn) + (1u << hca->limits.reserved_rdbs_log2)) << 5);
    if (int rc = mt25218_cmd(hca, mt25218_opcode(op::init2rtr, 512, true, 0, false), 0, context, qp->qpn, nullptr);
        rc != 0)
      return rc;
    rec->state = 2;
  }
  if (rec->state <= 2) {
    memset(context, 0, sizeof context);
    put(context, 0x2c, 0xe0000000);
    put(context, 0x30, 0x70000000);
    put(context, 0x78, 0x00070010);
    put(context, 0x80, qp->send.psn);
    if (int rc = mt25218_cmd(hca, mt25218_opcode(op::rtr2rts, 512, true, 0, false), 0, context, qp->qpn, nullptr);
        rc != 0)
      return rc;
    rec->state = 3;
  }
  // Runs on every call, so a new queue key takes effect even when the pair is already sending.
  memset(context, 0, sizeof context);
  put(context, 0x00, 0x00000020);
  put(context, 0xb0, qp->qkey);
  return mt25218_cmd(hca, mt25218_opcode(op::rts2rts, 512, true, 0, false), 0, context, qp->qpn, nullptr);
}

void destroy_qp(ib_port_device* dev, ib_qpair* qp) {
  mt25218_adapter* hca = adapter_of(dev);
  auto* rec = static_cast<mt25218_qp*>(qp->drv_priv);
  // Until the adapter confirms the reset it may still use the rings and records, so on failure all
  // of them stay allocated and the number stays taken.
  if (mt25218_cmd(hca, op::to_reset, 3, nullptr, qp->qpn, nullptr) != 0) return;
  release_record(hca, rec->send_record);
  release_record(hca, rec->recv_record);
  free_rings(rec);
  if (numbered_from_bitmap(qp->type)) release_qpn(hca, qp->qpn);
  qp->drv_priv = nullptr;
}

// ---- Posting ----

// Work-entry builders: each fills the entry past its link words and gives
// its size in 16-byte units.
int fill_mlx_wqe(ib_port_device* dev, ib_qpair* qp, const ib_ud_addr* dest, iochunk* chunk, u8* entry,
                 u32* size) {
  mt25218_adapter* hca = adapter_of(dev);
  size_t length = iochunk_len(chunk);
  // The headers are built into the entry itself, right before its end.
  iochunk headers{};
  // The buffer starts empty with its data pointer at the end of the room, so headers are pushed
  // downwards and finish at 0x74 whatever their length.
  headers.head = entry + header_room_start;
  headers.data = headers.tail = headers.end = entry + header_room_end;
  if (int rc = ibud_push_headers(dev, qp, &headers, length, dest); rc != 0) return rc;
  // The extra bit is set only for packets of queue pair 0, judged by the external number because
  // the adapter's own number differs.
  put(entry, 0x08, rate_code(dest) << 12 | 0x8 | (qp->ext_qpn == 0 ? 0x20000 : 0));
  put(entry, 0x0c, dest->lid << 16);
  // The adapter gathers the headers from inside the ring. They stay intact until the send
  // completes, because post_send does not rewrite an entry whose slot is taken.
  put_data(entry + 0x10, static_cast<u32>(iochunk_len(&headers)), static_cast<u32>(hca->lkey),
           bus_address(headers.data));
  // The length covers the invariant CRC that ends the packet as well as the chunk's own bytes.
  // With the control block, the two segments make three 16-byte units.
  put_data(entry + 0x20, static_cast<u32>(length + icrc_length), static_cast<u32>(hca->lkey),
           bus_address(chunk->data));
  *size = 3;
  return 0;
}

int fill_ud_wqe(ib_port_device* dev, ib_qpair*, const ib_ud_addr* dest, iochunk* chunk, u8* entry, u32* size) {
  mt25218_adapter* hca = adapter_of(dev);
  put(entry, 0x08, 0x00000001);
  put(entry, 0x10, dev->port << 24 | protection_domain);
  put(entry, 0x14, dest->gid_present << 23 | dest->lid);
  put(entry, 0x18, 0x3000 | rate_code(dest) << 8);
  put(entry, 0x1c, dest->sl << 28);
  // Without a GID the field keeps the zeroes post_send put there. The data segment that follows at
  // 0x40 ends at 0x50, hence a size of five units.
  if (dest->gid_present) memcpy(entry + 0x20, dest->gid, ib_gid_length);
  put(entry, 0x30, dest->qpn);
  put(entry, 0x34, dest->qkey);
  put_data(entry + 0x40, static_cast<u32>(iochunk_len(chunk)), static_cast<u32>(hca->lkey),
           bus_address(chunk->data));
  *size = 5;
  return 0;
}

int fill_rc_wqe(ib_port_device* dev, ib_qpair*, const ib_ud_addr*, iochunk* chunk, u8* entry, u32* size) {
  mt25218_adapter* hca = adapter_of(dev);
  // No address goes into the entry: a connected pair's peer was set in its context by modify_qp.
  // One control block and one segment give a size of two.
  put(entry, 0x08, 0x00000001);
  put_data(entry + 0x10, static_cast<u32>(iochunk_len(chunk)), static_cast<u32>(hca->lkey),
           bus_address(chunk->data));
  *size = 2;
  return 0;
}

int post_send(ib_port_device* dev, ib_qpair* qp, const ib_ud_addr* dest, iochunk* chunk) {
  mt25218_adapter* hca = adapter_of(dev);
  auto* rec = static_cast<mt25218_qp*>(qp->drv_priv);
  ib_wqueue& wq = qp->send;
  u32 slot = static_cast<u32>(wq.next_idx % wq.entries);
  // A slot stays taken until its completion is handled, so a taken slot here means the ring is
  // full.
  if (wq.slots[slot]) return err_nobufs;
  u8* entry = rec->send_ring + slot * wqe_length;
  // The first eight bytes are the link to the next entry and must survive, or the circle would be
  // broken.
  memset(entry + 8, 0, wqe_length - 8);
  u32 size = 0;
  int rc;
  switch (qp->type) {
    case ib_qpt_smi:
    case ib_qpt_gsi: rc = fill_mlx_wqe(dev, qp, dest, chunk, entry, &size); break;
    case ib_qpt_ud: rc = fill_ud_wqe(dev, qp, dest, chunk, entry, &size); break;
    default: rc = fill_rc_wqe(dev, qp, dest, chunk, entry, &size); break;
  }
  // Nothing has been handed over yet: the slot is still free, and the previous link and the
  // counters are unchanged.
  if (rc != 0) return rc;
  wq.slots[slot] = chunk;
  // Completing the link in the entry before hands this one over; the ring
  // is circular from the start, so the first entry's link is in the last.
  u8* prev = rec->send_ring + static_cast<u32>((wq.next_idx + wq.entries - 1) % wq.entries) * wqe_length;
  // The entry must be complete in memory before the link makes it reachable.
  wmb();
  // Replaces only the opcode bits and keeps the address. For the first post to a 4-entry ring this
  // is entry 3, as (0 + 4 - 1) % 4 = 3.
  put(prev, 0x00, (get(prev, 0x00) & ~link_opcode_mask) | send_opcode);
  put(prev, 0x04, size | link_valid);
  // The record holds the count after this post, modulo 65536, so it goes from 0xffff to 0.
  set_counter(hca, rec->send_record, static_cast<u32>((wq.next_idx + 1) & 0xffff));
  // The link and the counter must be in memory before the doorbell sends the adapter to look at
  // them.
  wmb();
  // The doorbell carries the index of this entry, not the count after it: index 5 gives
  // 0x0100050a. The two words are written in this order, and the second names the queue pair and
  // the entry's size.
  hca->doorbells.write32(hca->doorbell_page + doorbell::send_first,
                         host_to_be32(static_cast<u32>(wq.next_idx & 0xffff) << 8 | doorbell::send_flags |
                                      send_opcode));
  hca->doorbells.write32(hca->doorbell_page + doorbell::send_second, host_to_be32(qp->qpn << 8 | size));
  wq.next_idx++;
  return 0;
}

int post_recv(ib_port_device* dev, ib_qpair* qp, iochunk* chunk) {
  mt25218_adapter* hca = adapter_of(dev);
  auto* rec = static_cast<mt25218_qp*>(qp->drv_priv);
  ib_wqueue& wq = qp->recv;
  u32 slot = static_cast<u32>(wq.next_idx % wq.entries);
  if (wq.slots[slot]) return err_nobufs;
  wq.slots[slot] = chunk;
  // Offers all the room after the chunk's tail. Only the data segment changes, as the receive
  // links were completed when the ring was built.
  put_data(rec->recv_ring + slot * rqe_length + 0x10, static_cast<u32>(iochunk_tailroom(chunk)),
           static_cast<u32>(hca->lkey), bus_address(chunk->tail));
  // The segment must be visible before the counter offers it. No doorbell register is written for
  // receives; the record alone announces them.
  wmb();
  set_counter(hca, rec->recv_record, static_cast<u32>((wq.next_idx + 1) & 0xffff));
  wq.next_idx++;
  return 0;
}

// ---- Polling ----

// The slot of the work entry a completion names, or none when the address
// is not an entry of the ring.
bool slot_of(const u8* ring, u32 entry_length, u32 entries, u32 address, u32* slot) {
  // Unsigned 32-bit arithmetic, since a completion carries only the low half of the address. An
  // address below the ring wraps to a large offset and fails the bound. In a ring of 128-byte
  // entries, offset 256 is slot 2 and offset 260 is refused.
  u32 offset = address - static_cast<u32>(bus_address(ring));
  if (offset % entry_length) return false;
  *slot = offset / entry_length;
  return *slot < entries;
}

void complete(ib_port_device* dev, ib_cqueue* cq, u8* cqe) {
  u8 opcode = static_cast<u8>(get(cqe, 0x1c) >> 24);
  bool failed = opcode == cqe_recv_error || opcode == cqe_send_error;
  // An error completion tells its direction by its opcode, a good one by the send bit.
  bool is_send = failed ? opcode == cqe_send_error : (get(cqe, 0x1c) & cqe_send_bit) != 0;
  int status = failed ? err_io : 0;
  u32 qpn = get(cqe, 0x00) & 0xffffff;
  ib_wqueue* wq = ibcq_find_wqueue(cq, qpn, is_send);
  // A completion for an unknown queue pair is dropped, but poll_cq still returns the entry, so
  // polling goes on.
  if (!wq) return;
  ib_qpair* qp = wq->qp;
  auto* rec = static_cast<mt25218_qp*>(qp->drv_priv);
  u32 slot;
  if (is_send) {
    if (!slot_of(rec->send_ring, wqe_length, wq->entries, get(cqe, 0x18), &slot)) return;
  } else {
    if (!slot_of(rec->recv_ring, rqe_length, wq->entries, get(cqe, 0x18), &slot)) return;
  }
  iochunk* chunk = wq->slots[slot];
  // An empty slot means that no buffer is waiting there, as with a second completion for the same
  // entry.
  if (!chunk) return;
  // Cleared before the owner is called, so the slot can already be posted to again from the
  // callback.
  wq->slots[slot] = nullptr;
  if (is_send) {
    ibqp_send_done(dev, qp, chunk, status);
    return;
  }
  // Takes the buffer's address out of the ring before the buffer changes hands.
  put_data(rec->recv_ring + slot * rqe_length + 0x10, 0, empty_key, 0);
  u32 length = get(cqe, 0x14);
  // The count must be checked before the chunk is extended by it; a longer one becomes an I/O
  // error with the chunk left at its old length.
  if (status == 0 && length > iochunk_tailroom(chunk)) status = err_io;
  if (status == 0) iochunk_put(chunk, length);
  ib_ud_addr source{};
  ib_ud_addr dest{};
  switch (qp->type) {
    case ib_qpt_smi:
    case ib_qpt_gsi:
    case ib_qpt_ud: {
      // Datagram buffers begin with room for a global routing header, which is stripped below
      // whether or not one was received. A shorter packet would make the GID reads run past the
      // data.
      if (status == 0 && iochunk_len(chunk) < ib_grh_length) status = err_io;
      source.qpn = get(cqe, 0x08) & 0xffffff;
      source.lid = get(cqe, 0x0c) & 0xffff;
      source.sl = get(cqe, 0x0c) >> 28;
      // Tells the receiver whether the GIDs copied below mean anything.
      source.gid_present = (get(cqe, 0x0c) & cqe_grh_bit) != 0;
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
    default: source = qp->av; break;  // RC
  }
  // The chunk is handed on even after an error, with the status, so that its owner can release it.
  ibqp_recv_done(dev, qp, &dest, &source, iochunk_handle(chunk), status);
}

void poll_cq(ib_port_device* dev, ib_cqueue* cq) {
  mt25218_adapter* hca = adapter_of(dev);
  auto* rec = static_cast<mt25218_cq*>(cq->drv_priv);
  for (;;) {
    u8* cqe = rec->ring + (cq->next_idx % cq->entries) * cqe_length;
    if (cqe[cqe_owner_byte] & cqe_hw_owned) return;
    // The owner byte is read first; without the barrier the rest of the entry could be read from
    // before the adapter wrote it.
    rmb();
    complete(dev, cq, cqe);
    // Only after complete has finished with the entry, since the adapter may then overwrite it.
    cqe[cqe_owner_byte] = cqe_hw_owned;
    cq->next_idx++;
    // The owner byte must be visible before the count that frees the entry. Unlike the work
    // counters, this count is written with all its 32 bits.
    wmb();
    set_counter(hca, rec->consumer_record, static_cast<u32>(cq->next_idx));
  }
}

void poll_eq(ib_port_device* dev) {
  mt25218_adapter* hca = adapter_of(dev);
  // An open port that is down is asked again at every poll, so link-up does not depend on an event
  // arriving.
  if (dev->open_count && dev->port_state == ib_port_down) (void)ibsmc_refresh_notify(dev, mt25218_local_mad);
  mt25218_eq& eq = hca->eq;
  // There is no ring while the adapter is stopped.
  if (!eq.ring) return;
  for (;;) {
    u8* eqe = eq.ring + (eq.next_idx % mt25218_eq_entries) * eqe_length;
    if (eqe[eqe_owner_byte] & eqe_hw_owned) return;
    rmb();
    u32 type = get(eqe, 0x00) >> 16 & 0xff;
    u32 port = get(eqe, 0x0c) >> 28 & 3;
    // Both ports share this queue, so a poll through either device handles events for both. The
    // field can hold 0 to 3, and only 1 and 2 name a port. Other events are taken and ignored.
    if (type == port_change_event && port >= 1 && port <= mt25218_ports && hca->ports[port - 1])
      (void)ibsmc_refresh_notify(hca->ports[port - 1], mt25218_local_mad);
    eqe[eqe_owner_byte] = eqe_hw_owned;
    eq.next_idx++;
    wmb();
    // Events are counted through a doorbell register, where completion queues use a record in
    // memory.
    hca->event_doorbells.write32(eq.doorbell, host_to_be32(static_cast<u32>(eq.next_idx)));
  }
}

// ---- Multicast ----

int hash_gid(mt25218_adapter* hca, const u8* gid, u32* index) {
  u8 answer[8];
  if (int rc = mt25218_cmd(hca, mt25218_opcode(op::mgid_hash, 16, true, 8, false), 0, gid, 0, answer); rc != 0)
    return rc;
  *index = get(answer, 4) & 0xffff;
  // An index past the table would have the firmware read and write
  // memory that holds other contexts.
  if (*index >= mcast_table_entries) return err_proto;
  return 0;
}

int mcast_attach(ib_port_device* dev, ib_qpair* qp, const u8* gid) {
  mt25218_adapter* hca = adapter_of(dev);
  u32 index;
  // The firmware chooses the table entry by hashing the GID, so attach and detach reach the same
  // entry without any list kept here.
  if (int rc = hash_gid(hca, gid, &index); rc != 0) return rc;
  u8 entry[mcg_length];
  if (int rc = mt25218_cmd(hca, mt25218_opcode(op::read_mcg, 0, false, mcg_length, true), 0, nullptr, index, entry);
      rc != 0)
    return rc;
  // An entry holds one queue pair and there is no chaining: a second pair in the group, or another
  // group with the same hash, is refused.
  if (get(entry, 0x20) & mcg_valid) return err_busy;
  put(entry, 0x20, qp->qpn | mcg_valid);
  memcpy(entry + 0x10, gid, ib_gid_length);
  // Writes back the entry just read, with only the member and the GID changed.
  return mt25218_cmd(hca, mt25218_opcode(op::write_mcg, mcg_length, true, 0, false), 0, entry, index, nullptr);
}

void mcast_detach(ib_port_device* dev, ib_qpair*, const u8* gid) {
  mt25218_adapter* hca = adapter_of(dev);
  u32 index;
  if (hash_gid(hca, gid, &index) != 0) return;
  // An all-zero entry has no valid bit, which frees the place for the next attach. If the hash
  // fails, the table is left as it was.
  u8 entry[mcg_length] = {};
  (void)mt25218_cmd(hca, mt25218_opcode(op::write_mcg, mcg_length, true, 0, false), 0, entry, index, nullptr);
}

// ---- Ports ----

int set_port_mad(ib_port_device* dev, const u8* mad) {
  // The local-MAD call writes its answer over its input, and the caller's MAD is constant.
  u8 copy[ib_mad_length];
  memcpy(copy, mad, ib_mad_length);
  if (int rc = mt25218_local_mad(dev, copy); rc != 0) return rc;
  // The MAD may have changed the port, so its recorded state is read again.
  return ibsmc_refresh_notify(dev, mt25218_local_mad);
}

int port_open(ib_port_device* dev) {
  mt25218_adapter* hca = adapter_of(dev);
  // The ports share one adapter: the first to open starts it, and the last to close stops it.
  if (hca->open_count == 0)
    if (int rc = mt25218_start(hca, false); rc != 0) return rc;
  // Counted before the port is initialised, so that the failure path can undo the start with the
  // same decrement that port_close uses.
  hca->open_count++;
  u8 block[256] = {};
  put(block, 0x00, 0x00004310);
  put(block, 0x04, 0x00000001);
  put(block, 0x08, 0x00000040);
  if (int rc = mt25218_cmd(hca, mt25218_opcode(op::init_ib, 256, true, 0, false), 0, block, dev->port, nullptr);
      rc != 0) {
    if (--hca->open_count == 0) mt25218_stop(hca);
    return rc;
  }
  (void)ibsmc_refresh_notify(dev, mt25218_local_mad);
  return 0;
}

void port_close(ib_port_device* dev) {
  mt25218_adapter* hca = adapter_of(dev);
  (void)mt25218_cmd(hca, op::close_ib, 0, nullptr, dev->port, nullptr);
  // Queues should be destroyed before this, as their commands need the firmware running.
  if (--hca->open_count == 0) mt25218_stop(hca);
}

}  // namespace

int mt25218_local_mad(ib_port_device* dev, u8* mad) {
  mt25218_adapter* hca = adapter_of(dev);
  // Sized for the 512-byte answer, though only the MAD's own length is copied back.
  u8 buffer[512] = {};
  memcpy(buffer, mad, ib_mad_length);
  if (int rc = mt25218_cmd(hca, mt25218_opcode(op::mad_ifc, 256, true, 512, true), 3, buffer, dev->port, buffer);
      rc != 0)
    return rc;
  // Copied before the status is judged, so a caller that gets an I/O error for a non-zero status
  // still has the answer. When the command itself fails, the MAD is untouched.
  memcpy(mad, buffer, ib_mad_length);
  return load_be16(mad + mad_status_at) ? err_io : 0;
}

// Filled by position, so the order must follow the fields of ib_port_ops. The last two operations
// share one function.
constinit const ib_port_ops mt25218_ib_ops = {
    create_cq, destroy_cq, create_qp,    modify_qp,    destroy_qp,   post_send,    post_recv,    poll_cq,
    poll_eq,   port_open,  port_close,   mcast_attach, mcast_detach, set_port_mad, set_port_mad,
};

}  // namespace vesk
