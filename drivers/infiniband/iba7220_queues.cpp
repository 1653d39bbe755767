// iba7220: completion queues, queue pairs, sends through the programmed-I/O
// send buffers and receives through the header queues and eager buffers.
//
// The adapter knows no queue pairs: each one owns a receive context, and a
// completion-queue poll finds finished sends in the status block and
// received packets in the context's header queue. What the adapter writes
// there (the header tail, header offsets, eager indices and packet
// lengths) is checked before it is followed: a bad tail is not followed at
// all, a bad entry completes its buffer as an I/O error.
#include "core.h"
#include "drivers/infiniband/iba7220.h"
#include "infiniband.h"

namespace vesk {

namespace {

constexpr int err_inval = error_code(errnum::einval, errfile_iba7220);
constexpr int err_noent = error_code(errnum::enoent, errfile_iba7220);
constexpr int err_nobufs = error_code(errnum::enobufs, errfile_iba7220);
constexpr int err_nomem = error_code(errnum::enomem, errfile_iba7220);
constexpr int err_io = error_code(errnum::eio, errfile_iba7220);
constexpr int err_canceled = error_code(errnum::ecanceled, errfile_iba7220);

namespace reg {
constexpr u32 recv_control = 0x0100;
constexpr u32 header_address = 0x0270;  // + 8 x context
constexpr u32 tail_address = 0x0300;    // + 8 x context
constexpr u32 context_page = 0x200000;  // + 0x10000 x context
constexpr u32 context_stride = 0x10000;
constexpr u32 page_header_head = 0x08;
constexpr u32 page_eager_head = 0x18;
}  // namespace reg

constexpr u32 context_enable_shift = 17;
constexpr u64 head_valid = u64{1} << 32;

constexpr u32 header_entry_length = 96;
constexpr u32 header_queue_entries = 8;
constexpr u32 header_queue_length = header_entry_length * header_queue_entries;
constexpr u32 flags_at = 0x58;
constexpr u32 eager_index_shift = 16;
constexpr u64 eager_index_mask = 0xfff;
constexpr u64 eager_used = u64{1} << 31;
constexpr u32 header_offset_shift = 36;
constexpr u64 header_offset_mask = 0x7ff;
constexpr u64 error_flags = u64{0x1ff} << 55;
constexpr u32 eager_buffer_length = 2048;
constexpr u32 eager_address_shift = 11;
constexpr u64 eager_valid = u64{1} << 37;

constexpr u8 buffer_number_mask = 0x7f;
constexpr u8 generation_bit = 0x80;
constexpr u64 status_generation = 1;
constexpr u64 status_busy = 2;
constexpr u32 send_buffer_stride = 4096;
constexpr u32 control_word_length = 8;
constexpr u64 control_word_vl15 = u64{1} << 63;
constexpr u32 icrc_length = 4;

// The one counter of completion-queue numbers of every iba7220.
constinit u32 cq_counter = 0;

u32 context_of(const ib_qpair* qp) { return qp->qpn / 2; }
u32 page_of(u32 context) { return reg::context_page + context * reg::context_stride; }

void enable_context(iba7220_adapter* hca, u32 c, bool on) {
  mmio_region& r = hca->regs;
  u64 bits = u64{1} << c | u64{1} << (context_enable_shift + c);
  u64 v = r.read64(reg::recv_control);
  r.write64(reg::recv_control, on ? v | bits : v & ~bits);
}

void disable_context(iba7220_adapter* hca, u32 c) {
  iba7220_recv_wq& rq = hca->recv[c];
  enable_context(hca, c, false);
  (void)hca->regs.read64(reg::recv_control);
  mb();
  // Eager entries still posted would point at buffers about to go back to
  // their owner: the next queue pair on this context must not inherit them.
  for (u32 i = rq.eager_consumer; i != rq.eager_producer; i = (i + 1) % rq.eager_entries)
    hca->regs.write64(static_cast<u32>(rq.eager_array + 8 * i), 0);
  heap_free_sized(rq.header_queue, header_queue_length);
  rq.header_queue = nullptr;
  hca->context_in_use[c] = 0;
}

u64 bus_address(const void* p) { return reinterpret_cast<uptr>(p); }

u32 tail_of(const iba7220_recv_wq& rq) { return *reinterpret_cast<const volatile u32*>(&rq.header_tail); }

}  // namespace

int iba7220_create_cq(ib_port_device*, ib_cqueue* cq) {
  cq->cqn = ++cq_counter;
  return 0;
}

void iba7220_destroy_cq(ib_port_device*, ib_cqueue*) {}

int iba7220_create_qp(ib_port_device* dev, ib_qpair* qp) {
  iba7220_adapter* hca = iba7220_of(dev);
  // Context 0 gives queue-pair number 0, which only the subnet-management
  // queue pair may carry: its packets go on the management lane, and the
  // adapter hands it whatever arrives for queue pairs 0 and 1.
  bool smi = qp->type == ib_qpt_smi;
  u32 c = smi ? 0 : 1;
  while (c < (smi ? 1 : iba7220_contexts) && hca->context_in_use[c]) ++c;
  if (c == (smi ? 1 : iba7220_contexts)) return err_noent;

  iba7220_recv_wq& rq = hca->recv[c];
  rq.header_tail = 0;
  rq.unused = 0;
  rq.header_head = 0;
  rq.eager_producer = rq.eager_consumer = 0;
  rq.slot_producer = rq.slot_consumer = 0;
  rq.header_queue = static_cast<u8*>(heap_alloc_aligned(header_queue_length, 64, 0));
  if (!rq.header_queue) return err_nomem;
  memset(rq.header_queue, 0, header_queue_length);
  hca->context_in_use[c] = 1;
  mmio_region& r = hca->regs;
  r.write64(reg::header_address + 8 * c, bus_address(rq.header_queue) & ~u64{3});
  r.write64(reg::tail_address + 8 * c, bus_address(&rq.header_tail) & ~u64{3});
  r.write64(page_of(c) + reg::page_header_head, head_valid);
  r.write64(page_of(c) + reg::page_eager_head, 1);
  enable_context(hca, c, true);

  iba7220_send_wq& sq = hca->send[c];
  sq.producer = sq.consumer = 0;
  sq.used = nullptr;
  if (hca->buffers_reserved + qp->send.entries > iba7220_send_buffers ||
      !(sq.used = static_cast<u8*>(malloc_zeroed(qp->send.entries)))) {
    disable_context(hca, c);
    return err_nobufs;
  }
  hca->buffers_reserved += qp->send.entries;
  qp->qpn = 2 * c;
  return 0;
}

int iba7220_modify_qp(ib_port_device*, ib_qpair*) { return 0; }

void iba7220_destroy_qp(ib_port_device* dev, ib_qpair* qp) {
  iba7220_adapter* hca = iba7220_of(dev);
  u32 c = context_of(qp);
  iba7220_send_wq& sq = hca->send[c];
  // Sends still outstanding give their buffers back to the ring: the
  // reservation goes with the queue pair, so its buffers must too.
  for (u32 left = qp->send.fill, i = sq.consumer; left > 0; --left, i = (i + 1) % qp->send.entries) {
    hca->send_ring[hca->ring_return] = sq.used[i];
    hca->ring_return = (hca->ring_return + 1) % iba7220_send_buffers;
  }
  free(sq.used);
  sq.used = nullptr;
  hca->buffers_reserved -= qp->send.entries;
  disable_context(hca, c);
}

int iba7220_post_send(ib_port_device* dev, ib_qpair* qp, const ib_ud_addr* dest, iochunk* chunk) {
  iba7220_adapter* hca = iba7220_of(dev);
  iba7220_send_wq& sq = hca->send[context_of(qp)];
  size_t payload = iochunk_len(chunk);
  if (payload > send_buffer_stride - control_word_length - ib_ud_headers_max) return err_inval;

  u8 scratch[ib_ud_headers_max];
  iochunk headers{};
  headers.head = scratch;
  headers.data = headers.tail = headers.end = scratch + sizeof scratch;
  if (int rc = ibud_push_headers(dev, qp, &headers, payload, dest); rc != 0) return rc;
  size_t header_length = iochunk_len(&headers);

  // The reservations made at queue-pair creation keep the sends in flight
  // at 32 or fewer, so the ring always has a buffer here.
  u8 entry = hca->send_ring[hca->ring_take] ^ generation_bit;
  hca->ring_take = (hca->ring_take + 1) % iba7220_send_buffers;
  sq.used[sq.producer] = entry;
  qp->send.slots[sq.producer] = chunk;

  u32 at = static_cast<u32>(hca->send_area + (entry & buffer_number_mask) * send_buffer_stride);
  mmio_region& r = hca->regs;
  // The packet's length in 4-byte words, its CRC included.
  u64 words = (header_length + payload + icrc_length + 3) / 4;
  r.write64(at, words | control_word_vl15);
  at += control_word_length;
  for (size_t i = 0; i < header_length; i += 4, at += 4) r.write32(at, load_le32(headers.data + i));
  for (size_t i = 0; i < payload; i += 4, at += 4) {
    u8 word[4] = {};
    memcpy(word, chunk->data + i, payload - i < 4 ? payload - i : 4);
    r.write32(at, load_le32(word));
  }
  sq.producer = (sq.producer + 1) % qp->send.entries;
  return 0;
}

int iba7220_post_recv(ib_port_device* dev, ib_qpair* qp, iochunk* chunk) {
  iba7220_adapter* hca = iba7220_of(dev);
  u32 c = context_of(qp);
  iba7220_recv_wq& rq = hca->recv[c];
  if (iochunk_tailroom(chunk) != eager_buffer_length || bus_address(chunk->tail) % eager_buffer_length != 0)
    return err_inval;
  qp->recv.slots[rq.slot_producer % qp->recv.entries] = chunk;
  ++rq.slot_producer;
  hca->regs.write64(static_cast<u32>(rq.eager_array + 8 * rq.eager_producer),
                    bus_address(chunk->tail) >> eager_address_shift | eager_valid);
  rq.eager_producer = (rq.eager_producer + 1) % rq.eager_entries;
  hca->regs.write64(page_of(c) + reg::page_eager_head, (rq.eager_producer + 1) % rq.eager_entries);
  return 0;
}

namespace {

void poll_sends(ib_port_device* dev, ib_qpair* qp) {
  iba7220_adapter* hca = iba7220_of(dev);
  iba7220_send_wq& sq = hca->send[context_of(qp)];
  while (qp->send.fill != 0) {
    u8 entry = sq.used[sq.consumer];
    u32 n = entry & buffer_number_mask;
    u64 status = *reinterpret_cast<const volatile u64*>(&hca->send_status[n / 32]) >> (2 * (n % 32));
    bool generation = entry & generation_bit;
    if (((status & status_generation) != 0) != generation || (status & status_busy)) return;
    iochunk* chunk = qp->send.slots[sq.consumer];
    qp->send.slots[sq.consumer] = nullptr;
    hca->send_ring[hca->ring_return] = entry;
    hca->ring_return = (hca->ring_return + 1) % iba7220_send_buffers;
    sq.consumer = (sq.consumer + 1) % qp->send.entries;
    ibqp_send_done(dev, qp, chunk, 0);
  }
}

// One header-queue entry of the queue pair's context: the packet it
// describes completes its eager buffer, and buffers the adapter skipped
// come back canceled.
void receive_entry(ib_port_device* dev, ib_qpair* qp, iba7220_recv_wq& rq, const u8* entry) {
  iba7220_adapter* hca = iba7220_of(dev);
  u64 flags = load_le64(entry + flags_at);
  u32 header_at = static_cast<u32>((flags >> header_offset_shift & header_offset_mask) * 4);
  u32 index = static_cast<u32>(flags >> eager_index_shift & eager_index_mask);
  // An index past the eager ring names no buffer: none is taken.
  if (index >= rq.eager_entries) return;

  bool failed = (flags & error_flags) != 0 || header_at > flags_at;
  ib_qpair* owner = nullptr;
  size_t payload = 0;
  ib_ud_addr dest{};
  ib_ud_addr source{};
  if (!failed) {
    iochunk headers{};
    headers.head = headers.data = const_cast<u8*>(entry) + header_at;
    headers.tail = headers.end = const_cast<u8*>(entry) + flags_at;
    failed = ibud_pull_headers(dev, &headers, qp->qpn == 0 ? &owner : nullptr, &payload, &dest, &source) != 0;
  }
  if (!owner) owner = qp;

  u32 stop = (index + 1) % rq.eager_entries;
  while (rq.eager_consumer != rq.eager_producer && rq.eager_consumer != stop) {
    u32 slot = rq.slot_consumer++ % qp->recv.entries;
    iochunk_handle chunk(qp->recv.slots[slot]);
    qp->recv.slots[slot] = nullptr;
    if (rq.eager_consumer == index) {
      int status = failed ? err_io : !(flags & eager_used) ? err_canceled : 0;
      if (status == 0 && payload > iochunk_tailroom(chunk.get())) status = err_io;
      if (status == 0) (void)iochunk_put(chunk.get(), payload);
      if (owner != qp) {
        // The buffer was this queue pair's; the packet is the other's.
        --qp->recv.fill;
        ++owner->recv.fill;
      }
      ibqp_recv_done(dev, owner, &dest, &source, chunk.take(), status);
    } else {
      ibqp_recv_done(dev, qp, nullptr, nullptr, chunk.take(), err_canceled);
    }
    hca->regs.write64(static_cast<u32>(rq.eager_array + 8 * rq.eager_consumer), 0);
    rq.eager_consumer = (rq.eager_consumer + 1) % rq.eager_entries;
  }
}

void poll_receives(ib_port_device* dev, ib_qpair* qp) {
  iba7220_adapter* hca = iba7220_of(dev);
  u32 c = context_of(qp);
  iba7220_recv_wq& rq = hca->recv[c];
  u32 tail = tail_of(rq) * 4;
  // A tail off the ring or between entries is not the adapter's to give.
  if (tail >= header_queue_length || tail % header_entry_length != 0) return;
  rmb();
  bool handled = false;
  while (rq.header_head != tail) {
    receive_entry(dev, qp, rq, rq.header_queue + rq.header_head);
    rq.header_head = (rq.header_head + header_entry_length) % header_queue_length;
    handled = true;
  }
  if (handled) hca->regs.write64(page_of(c) + reg::page_header_head, rq.header_head / 4 | head_valid);
}

}  // namespace

void iba7220_poll_cq(ib_port_device* dev, ib_cqueue* cq) {
  list_for_each(node, &cq->wqueues) {
    ib_wqueue* wq = list_entry(node, ib_wqueue, links);
    if (wq->is_send)
      poll_sends(dev, wq->qp);
    else
      poll_receives(dev, wq->qp);
  }
}

int iba7220_mcast_attach(ib_port_device*, ib_qpair*, const u8*) { return 0; }

void iba7220_mcast_detach(ib_port_device*, ib_qpair*, const u8*) {}

}  // namespace vesk
