// Management datagrams.
#include "net/infiniband/ib_mad.h"

namespace vesk {

namespace {

// Each channel pairs one completion queue with one queue pair and keeps a list of pending
// requests. A request's timer drives its transmissions through ibmad_send, while an arriving MAD
// is first matched by transaction id against that list and goes to the attribute handlers only
// when nothing matches. Reply, time-out and channel destruction all end in the request's completed
// callback, which has to destroy the request.
constexpr u32 channel_cq_entries = 8;
constexpr u32 channel_send_entries = 4;
constexpr u32 channel_recv_entries = 2;
constexpr u8 highest_hop = 63;
// The product word "Vesk" as it stands in memory: the first four bytes of
// every transaction id we make.
constexpr u32 tid_magic = 0x6b736556;

constinit u32 tid_counter = 0;

iochunk* channel_alloc_recv(size_t length) { return iochunk_alloc(length); }

constexpr ib_qpair_ops channel_qp_ops = {.alloc_recv = channel_alloc_recv};

bool tid_equal(const u8* a, const u8* b) { return memcmp(a + mad_tid, b + mad_tid, mad_tid_length) == 0; }

bool tid_is_zero(const u8* mad) {
  for (size_t i = 0; i < mad_tid_length; i++)
    if (mad[mad_tid + i]) return false;
  return true;
}

void channel_recv_done(ib_port_device* dev, ib_qpair* qp, const ib_ud_addr*, const ib_ud_addr* source,
                       iochunk_handle chunk, int status) {
  auto* channel = static_cast<ib_mad_channel*>(qp->owner_priv);
  if (status != 0 || iochunk_len(chunk.get()) != ib_mad_length) return;
  u8* mad = chunk->data;
  if (mad[mad_base_version] != 1) return;
  // Subnet management travels on queue pair 0 only, and everything else
  // (subnet administration among it) on queue pair 1: a PortInfo Set that
  // any node can address to our queue pair 1 must not move our LID.
  u8 mgmt_class = mad[mad_mgmt_class];
  bool smp = mgmt_class == mad_class_smp_lid || mgmt_class == mad_class_smp_dr;
  // Drops a mismatch in either direction: class 0x81 on the GSI compares true with false, class
  // 0x03 on the SMI false with true.
  if (smp != (qp->type == ib_qpt_smi)) return;
  list_for_each(node, &channel->requests) {
    ib_mad_request* req = list_entry(node, ib_mad_request, links);
    if (!tid_equal(req->mad, mad)) continue;
    // The callback unlinks and frees the request, so the walk must stop here; going on would read
    // the freed node's link.
    req->op->completed(dev, channel, req, 0, mad, source);
    return;
  }
  u16 attr = load_be16(mad + mad_attr_id);
  for (const ibmad_attr_handler& handler : ibmad_attr_handlers) {
    // Masking bit 7 turns 0x81 into 0x01, so one table entry serves both routings of subnet
    // management.
    if (handler.mgmt_class != (mad[mad_mgmt_class] & 0x7f) || handler.class_version != mad[mad_class_version] ||
        handler.attr_id != attr)
      continue;
    handler.handle(dev, channel, mad, source);
    return;
  }
}

// With no send handler the core frees each sent buffer on completion; retransmissions use the
// request's own copy of the MAD.
constexpr ib_cqueue_ops channel_cq_ops = {.send_done = nullptr, .recv_done = channel_recv_done};

void retry_expired(backoff_timer* timer, u32 over_limit) {
  ib_mad_request* req = owner_at<ib_mad_request>(timer, offsetof(ib_mad_request, timer));
  ib_mad_channel* channel = req->channel;
  // Once the callback has run the request is gone, so nothing may touch it or its timer
  // afterwards.
  if (over_limit) {
    req->op->completed(channel->dev, channel, req, error_code(errnum::etimedout, errfile_ib_mad), nullptr,
                       nullptr);
    return;
  }
  // The first transmission takes this path too, because the request is created with a zero-delay
  // timer. Sending req->mad itself lets the transaction id assigned the first time stay in place,
  // so a reply to any attempt matches.
  backoff_start_default(&req->timer);
  // A failed send is retried at the next expiry like a lost one.
  (void)ibmad_send(channel->dev, channel, req->mad, &req->dest);
}

}  // namespace

ib_mad_channel* ibmad_channel_create(ib_port_device* dev, u32 qp_type) {
  auto* channel = static_cast<ib_mad_channel*>(malloc_zeroed(sizeof(ib_mad_channel)));
  if (!channel) return nullptr;
  channel->dev = dev;
  list_init(&channel->requests);
  channel->cq = ibcq_create(dev, channel_cq_entries, &channel_cq_ops);
  if (!channel->cq) {
    free(channel);
    return nullptr;
  }
  channel->qp = ibqp_create(dev, qp_type, channel_send_entries, channel->cq, channel_recv_entries, channel->cq,
                            &channel_qp_ops);
  if (!channel->qp) {
    ibcq_destroy(dev, channel->cq);
    free(channel);
    return nullptr;
  }
  // Must be set before receive buffers are posted, since channel_recv_done finds its channel
  // through it.
  channel->qp->owner_priv = channel;
  channel->qp->qkey = qp_type == ib_qpt_gsi ? ib_gsi_qkey : 0;
  if (ibqp_modify(dev, channel->qp) != 0) {
    ibqp_destroy(dev, channel->qp);
    ibcq_destroy(dev, channel->cq);
    free(channel);
    return nullptr;
  }
  ibqp_fill_recv(dev, channel->qp);
  return channel;
}

void ibmad_channel_destroy(ib_port_device* dev, ib_mad_channel* channel) {
  // Each callback frees the node being visited, hence the walk that fetches the next one
  // beforehand. The queues are destroyed only after every request has ended.
  list_for_each_safe(node, next, &channel->requests) {
    ib_mad_request* req = list_entry(node, ib_mad_request, links);
    req->op->completed(dev, channel, req, error_code(errnum::ecanceled, errfile_ib_mad), nullptr, nullptr);
  }
  ibqp_destroy(dev, channel->qp);
  ibcq_destroy(dev, channel->cq);
  free(channel);
}

int ibmad_send(ib_port_device* dev, ib_mad_channel* channel, u8* mad, const ib_ud_addr* dest) {
  mad[mad_base_version] = 1;
  if (tid_is_zero(mad)) {
    store_le32(mad + mad_tid, tid_magic);
    // The first id made is 56 65 73 6b 00 00 00 01. The non-zero first half keeps an id from
    // looking absent even when the counter wraps to 0.
    store_be32(mad + mad_tid + 4, ++tid_counter);
  }
  if (mad[mad_mgmt_class] == mad_class_smp_dr) {
    store_be16(mad + mad_status, load_be16(mad + mad_status) | mad_dr_direction);
    u8 hop = mad[mad_hop_pointer];
    // The return path starts at byte 192, so hop 63 writes byte 255, the last of the MAD; hop 64
    // would write past it.
    if (hop > highest_hop) return error_code(errnum::einval, errfile_ib_mad);
    mad[mad_dr_return_path + hop] = static_cast<u8>(dev->port);
  }
  iochunk* chunk = iochunk_alloc(ib_mad_length);
  if (!chunk) return error_code(errnum::enomem, errfile_ib_mad);
  memcpy(iochunk_put(chunk, ib_mad_length), mad, ib_mad_length);
  int rc = ibqp_post_send(dev, channel->qp, dest, chunk);
  // A failed post leaves the buffer with us.
  if (rc != 0) iochunk_free(chunk);
  return rc;
}

ib_ud_addr ibmad_sm_address(const ib_port_device* dev) {
  ib_ud_addr av{};
  av.qpn = 1;
  av.qkey = ib_gsi_qkey;
  av.lid = dev->sm_lid;
  av.sl = dev->sm_sl;
  return av;
}

ib_mad_request* ibmad_request_create(ib_port_device* dev, ib_mad_channel* channel, const u8* mad,
                                     const ib_ud_addr* dest, const ib_mad_request_ops* op) {
  auto* req = static_cast<ib_mad_request*>(malloc_zeroed(sizeof(ib_mad_request)));
  if (!req) return nullptr;
  req->channel = channel;
  req->op = op;
  // The address is fixed here: a later change of the subnet manager's LID does not redirect
  // retransmissions of this request.
  req->dest = dest ? *dest : ibmad_sm_address(dev);
  memcpy(req->mad, mad, ib_mad_length);
  backoff_init(&req->timer, retry_expired, nullptr);
  list_insert_front(&req->links, &channel->requests);
  // Nothing is sent inside this call, which gives the caller time to set owner_priv before a
  // completion can need it.
  backoff_start(&req->timer, 0);
  return req;
}

void ibmad_request_destroy(ib_port_device*, ib_mad_channel*, ib_mad_request* req) {
  backoff_stop(&req->timer);
  list_unlink(&req->links);
  free(req);
}

}  // namespace vesk
