// iba7322: queue pairs, sends into adapter memory and the receive header
// queues.
//
// The adapter knows no queue pairs: each one owns a receive context (a
// header queue the adapter writes and eager buffers the driver posts),
// and a send is copied into a send buffer in adapter memory behind a
// control word. Completions are found in the send-buffer status block and
// in each context's header tail, both written by the adapter into host
// memory. What the adapter writes there (the tail, a header's offset, an
// eager index, the packet length) is checked before it is followed: a bad
// tail is ignored, a packet whose headers or payload do not fit is given
// back as an I/O error.
#include "core.h"
#include "drivers/infiniband/iba7322.h"
#include "infiniband.h"

namespace vesk {

namespace {

constexpr int err_inval = error_code(errnum::einval, errfile_iba7322);
constexpr int err_noent = error_code(errnum::enoent, errfile_iba7322);
constexpr int err_nobufs = error_code(errnum::enobufs, errfile_iba7322);
constexpr int err_nomem = error_code(errnum::enomem, errfile_iba7322);
constexpr int err_io = error_code(errnum::eio, errfile_iba7322);
constexpr int err_canceled = error_code(errnum::ecanceled, errfile_iba7322);

namespace reg = iba7322_reg;

constexpr u32 header_queue_alignment = 64;
constexpr u64 header_head_update = u64{1} << 32;
constexpr u64 eager_valid = u64{1} << 37;
constexpr u32 eager_address_shift = 11;

// Receive flags, the last 8 bytes of a header entry.
constexpr u32 flags_at = 0x58;
constexpr u32 eager_index_shift = 16;
constexpr u64 eager_index_mask = 0xfff;
constexpr u64 flag_eager_used = u64{1} << 31;
constexpr u32 header_offset_shift = 36;
constexpr u64 header_offset_mask = 0x7ff;
constexpr u32 error_flags_shift = 55;

// Send control word.
constexpr u32 control_port_shift = 58;
constexpr u64 control_management_lane = u64{1} << 63;
constexpr u32 control_word_length = 8;
constexpr u32 crc_length = 4;
constexpr u16 generation_bit = 0x8000;
constexpr u16 buffer_number_mask = 0x7fff;
constexpr u32 status_bits = 2;
constexpr u32 buffers_per_status_word = 32;
constexpr u64 status_generation = 1;
constexpr u64 status_busy = 2;

// Completion-queue numbers are shared by every iba7322 adapter.
constinit u32 last_cqn = 0;

iba7322_adapter* adapter_of(ib_port_device* dev) { return static_cast<iba7322_adapter*>(dev->drv_priv); }
u64 bus_address(const volatile void* p) { return reinterpret_cast<uptr>(p); }
u32 port_reg(u32 port, u32 offset) { return iba7322_port_base(port) + offset; }
u32 context_reg(u32 context, u32 offset) {
  return reg::context_page + context * reg::context_page_stride + offset;
}
u32 context_of(ib_port_device* dev, ib_qpair* qp) { return qp->qpn + dev->port - 1; }

void disable_context(iba7322_adapter* hca, u32 port, u32 c) {
  mmio_region& r = hca->regs;
  u32 port_control = port_reg(port, reg::port_recv_control);
  r.write64(port_control, r.read64(port_control) & ~(u64{1} << c));
  r.write64(reg::recv_control, r.read64(reg::recv_control) & ~(u64{1} << (20 + c)));
  // The read makes sure the adapter has seen both writes before the
  // header queue goes back to the heap.
  (void)r.read64(reg::recv_control);
  mb();
  iba7322_recv_wq& rwq = hca->recv_wqs[c];
  heap_free_sized(rwq.header_queue, iba7322_header_queue_length);
  rwq.header_queue = nullptr;
}

}  // namespace

int iba7322_create_cq(ib_port_device*, ib_cqueue* cq) {
  cq->cqn = ++last_cqn;
  return 0;
}

void iba7322_destroy_cq(ib_port_device*, ib_cqueue*) {}

int iba7322_modify_qp(ib_port_device*, ib_qpair*) { return 0; }

int iba7322_create_qp(ib_port_device* dev, ib_qpair* qp) {
  iba7322_adapter* hca = adapter_of(dev);
  mmio_region& r = hca->regs;
  u32 port = dev->port;
  u32 c = 0;
  bool found = false;
  const u32 candidates[] = {port - 1, port + 1, port + 3};
  for (u32 candidate : candidates)
    if (!hca->context_in_use[candidate]) {
      c = candidate;
      found = true;
      break;
    }
  if (!found) return err_noent;

  iba7322_recv_wq& rwq = hca->recv_wqs[c];
  rwq.header_tail = 0;
  rwq.after_tail = 0;
  rwq.header_head = 0;
  rwq.eager_producer = 0;
  rwq.eager_consumer = 0;
  rwq.taken = 0;
  rwq.header_queue = static_cast<u8*>(heap_alloc_aligned(iba7322_header_queue_length, header_queue_alignment, 0));
  if (!rwq.header_queue) return err_nomem;
  memset(rwq.header_queue, 0, iba7322_header_queue_length);
  hca->context_in_use[c] = 1;
  qp->qpn = c & ~1u;
  r.write64(reg::header_queue + 8 * c, bus_address(rwq.header_queue));
  r.write64(reg::header_tail_address + 8 * c, bus_address(&rwq.header_tail));
  r.write64(context_reg(c, reg::context_header_head), header_head_update);
  r.write64(context_reg(c, reg::context_eager_head), 1);
  u32 port_control = port_reg(port, reg::port_recv_control);
  r.write64(port_control, r.read64(port_control) | u64{1} << c);
  r.write64(reg::recv_control, r.read64(reg::recv_control) | u64{1} << (20 + c));
  qp->recv.drv_priv = &rwq;

  iba7322_send_wq& swq = hca->send_wqs[c];
  swq.buffers = qp->type == ib_qpt_smi ? hca->management_buffers[port - 1] : hca->shared_buffers;
  swq.used = static_cast<u16*>(malloc_zeroed(qp->send.entries * sizeof(u16)));
  swq.producer = swq.consumer = 0;
  if (!swq.used) {
    disable_context(hca, port, c);
    hca->context_in_use[c] = 0;
    return err_nomem;
  }
  qp->send.drv_priv = &swq;
  return 0;
}

void iba7322_destroy_qp(ib_port_device* dev, ib_qpair* qp) {
  iba7322_adapter* hca = adapter_of(dev);
  u32 c = context_of(dev, qp);
  iba7322_send_wq& swq = hca->send_wqs[c];
  // Sends still in flight give their buffers back to the set: the core
  // cancels them next, and no poll will ever see them finish. Without this
  // the management set, one buffer deep, would stay empty for good.
  iba7322_send_buffers* set = swq.buffers;
  for (u32 left = qp->send.fill, i = swq.consumer; left > 0 && set->taken != set->returned;
       --left, i = (i + 1) % qp->send.entries) {
    set->free_list[set->returned % set->count] = swq.used[i];
    ++set->returned;
  }
  free(swq.used);
  swq.used = nullptr;
  disable_context(hca, dev->port, c);
  // The buffers still posted go back to their owner next: the adapter
  // keeps no address of them.
  iba7322_recv_wq& rwq = hca->recv_wqs[c];
  for (u32 k = rwq.eager_consumer; k != rwq.eager_producer; k = (k + 1) % rwq.eager_entries)
    hca->regs.write64(rwq.eager_array + 8 * k, 0);
  hca->context_in_use[c] = 0;
}

int iba7322_post_recv(ib_port_device* dev, ib_qpair* qp, iochunk* chunk) {
  iba7322_adapter* hca = adapter_of(dev);
  auto* rwq = static_cast<iba7322_recv_wq*>(qp->recv.drv_priv);
  // The adapter writes a whole eager buffer at the address it is given.
  u64 address = bus_address(chunk->tail);
  if (iochunk_tailroom(chunk) != iba7322_eager_buffer_length || address % iba7322_eager_buffer_length != 0)
    return err_inval;
  ib_wqueue& wq = qp->recv;
  wq.slots[wq.next_idx++ % wq.entries] = chunk;
  hca->regs.write64(rwq->eager_array + 8 * rwq->eager_producer, address >> eager_address_shift | eager_valid);
  rwq->eager_producer = (rwq->eager_producer + 1) % rwq->eager_entries;
  hca->regs.write64(context_reg(context_of(dev, qp), reg::context_eager_head),
                    (rwq->eager_producer + 1) % rwq->eager_entries);
  return 0;
}

int iba7322_post_send(ib_port_device* dev, ib_qpair* qp, const ib_ud_addr* dest, iochunk* chunk) {
  iba7322_adapter* hca = adapter_of(dev);
  auto* swq = static_cast<iba7322_send_wq*>(qp->send.drv_priv);
  iba7322_send_buffers* set = swq->buffers;
  if (set->taken - set->returned >= set->count) return err_nobufs;

  u8 scratch[ib_ud_headers_max];
  iochunk headers{};
  headers.head = scratch;
  headers.data = headers.tail = headers.end = scratch + sizeof(scratch);
  size_t payload = iochunk_len(chunk);
  if (int rc = ibud_push_headers(dev, qp, &headers, payload, dest); rc != 0) return rc;
  size_t header_length = iochunk_len(&headers);
  size_t words = (header_length + payload + 3) / 4;
  // A packet longer than its buffer would run into the next one.
  if (control_word_length + 4 * words > set->stride) return err_inval;

  u16 entry = set->free_list[set->taken % set->count];
  ++set->taken;
  entry ^= generation_bit;
  swq->used[swq->producer] = entry;
  qp->send.slots[swq->producer] = chunk;

  mmio_region& r = hca->regs;
  u32 at = static_cast<u32>(set->first_offset + ((entry & buffer_number_mask) - set->first_number) * set->stride);
  u64 control = ((header_length + payload + crc_length + 7) >> 2) - 1;
  control |= u64{dev->port - 1} << control_port_shift;
  if (qp->type == ib_qpt_smi) control |= control_management_lane;
  r.write64(at, control);
  at += control_word_length;
  for (size_t k = 0; k < header_length; k += 4, at += 4) r.write32(at, load_le32(headers.data + k));
  for (size_t k = 0; k < payload; k += 4, at += 4) {
    u8 word[4] = {};
    memcpy(word, chunk->data + k, payload - k < 4 ? payload - k : 4);
    r.write32(at, load_le32(word));
  }
  swq->producer = (swq->producer + 1) % qp->send.entries;
  return 0;
}

namespace {

void poll_send(ib_port_device* dev, iba7322_adapter* hca, ib_wqueue* wq) {
  auto* swq = static_cast<iba7322_send_wq*>(wq->drv_priv);
  iba7322_send_buffers* set = swq->buffers;
  while (wq->fill != 0) {
    u16 entry = swq->used[swq->consumer];
    u32 number = entry & buffer_number_mask;
    u64 word = hca->send_status[number / buffers_per_status_word];
    u64 bits = word >> (status_bits * (number % buffers_per_status_word));
    bool generation = bits & status_generation;
    if (generation != ((entry & generation_bit) != 0) || (bits & status_busy)) break;
    rmb();
    // Everything is settled before the owner hears of it: its handler may
    // post the next send into the slot this one leaves.
    iochunk* chunk = wq->slots[swq->consumer];
    wq->slots[swq->consumer] = nullptr;
    set->free_list[set->returned % set->count] = entry;
    ++set->returned;
    swq->consumer = (swq->consumer + 1) % wq->entries;
    ibqp_send_done(dev, wq->qp, chunk, 0);
  }
}

// One header entry and the eager buffers up to its own.
void receive_entry(ib_port_device* dev, iba7322_adapter* hca, ib_wqueue* wq, const u8* entry) {
  ib_qpair* qp = wq->qp;
  auto* rwq = static_cast<iba7322_recv_wq*>(wq->drv_priv);
  u64 flags = load_le64(entry + flags_at);
  u32 eager_index = static_cast<u32>(flags >> eager_index_shift & eager_index_mask);
  u32 header_at = static_cast<u32>(flags >> header_offset_shift & header_offset_mask) * 4;
  bool failed = (flags >> error_flags_shift) != 0;

  ib_ud_addr dest{};
  ib_ud_addr source{};
  ib_qpair* target = nullptr;
  size_t payload = 0;
  if (header_at > flags_at) {
    failed = true;
  } else {
    iochunk headers{};
    headers.head = headers.data = const_cast<u8*>(entry) + header_at;
    headers.tail = headers.end = const_cast<u8*>(entry) + flags_at;
    // Queue pairs 0 and 1 share the SMI's context: the packet names its own.
    if (ibud_pull_headers(dev, &headers, qp->qpn == 0 ? &target : nullptr, &payload, &dest, &source) != 0)
      failed = true;
  }
  if (!target) target = qp;
  // An index past the array names no buffer the driver posted.
  if (eager_index >= rwq->eager_entries) return;

  u32 stop = (eager_index + 1) % rwq->eager_entries;
  while (rwq->eager_consumer != rwq->eager_producer && rwq->eager_consumer != stop) {
    u32 index = rwq->eager_consumer;
    iochunk* chunk = wq->slots[rwq->taken % wq->entries];
    wq->slots[rwq->taken % wq->entries] = nullptr;
    ++rwq->taken;
    hca->regs.write64(rwq->eager_array + 8 * index, 0);
    rwq->eager_consumer = (rwq->eager_consumer + 1) % rwq->eager_entries;
    if (index != eager_index) {
      ibqp_recv_done(dev, qp, nullptr, nullptr, iochunk_handle(chunk), err_canceled);
      continue;
    }
    int status = 0;
    if (failed) status = err_io;
    else if (!(flags & flag_eager_used)) status = err_canceled;
    // The length comes from the packet's own header: more than the buffer
    // holds is a packet the adapter cannot have written whole.
    else if (payload > iochunk_tailroom(chunk)) status = err_io;
    else iochunk_put(chunk, payload);
    if (target != qp) {
      --qp->recv.fill;
      ++target->recv.fill;
    }
    ibqp_recv_done(dev, target, &dest, &source, iochunk_handle(chunk), status);
  }
}

void poll_recv(ib_port_device* dev, iba7322_adapter* hca, ib_wqueue* wq) {
  auto* rwq = static_cast<iba7322_recv_wq*>(wq->drv_priv);
  u32 tail = rwq->header_tail * 4;
  rmb();
  // A tail off the queue or between entries would never be reached.
  if (tail >= iba7322_header_queue_length || tail % iba7322_header_entry_length != 0) return;
  bool handled = false;
  while (rwq->header_head != tail) {
    receive_entry(dev, hca, wq, rwq->header_queue + rwq->header_head);
    rwq->header_head = (rwq->header_head + iba7322_header_entry_length) % iba7322_header_queue_length;
    handled = true;
    if (wq->qp->type == ib_qpt_smi) break;
  }
  if (handled)
    hca->regs.write64(context_reg(context_of(dev, wq->qp), reg::context_header_head),
                      rwq->header_head / 4 | header_head_update);
}

}  // namespace

void iba7322_poll_cq(ib_port_device* dev, ib_cqueue* cq) {
  iba7322_adapter* hca = adapter_of(dev);
  list_for_each(node, &cq->wqueues) {
    ib_wqueue* wq = list_entry(node, ib_wqueue, links);
    if (wq->is_send) poll_send(dev, hca, wq);
    else poll_recv(dev, hca, wq);
  }
}

}  // namespace vesk
