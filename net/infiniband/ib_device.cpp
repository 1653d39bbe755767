// The InfiniBand device core.
#include "net/infiniband/ib_device.h"

#include "net/infiniband/ib_mad.h"
#include "net/infiniband/ib_pathrec.h"

namespace vesk {

// Registered ports are on the first list, opened ones on the second as well; a port has a separate
// node for each, links and open_links.
constinit list_node ib_port_list = list_self(ib_port_list);
constinit list_node ib_port_open_list = list_self(ib_port_open_list);

namespace {

constexpr int invalid = error_code(errnum::einval, errfile_ib_device);
constexpr int no_room = error_code(errnum::enomem, errfile_ib_device);
constexpr int queue_full = error_code(errnum::enobufs, errfile_ib_device);
constexpr int canceled = error_code(errnum::ecanceled, errfile_ib_device);

ib_port_device* port_of_open_link(list_node* node) { return list_entry(node, ib_port_device, open_links); }

}  // namespace

// ---- Device lifecycle ----

ib_port_device* ibport_alloc(size_t priv_size) {
  // The driver's private area follows the port in the same allocation, so drv_priv must not be
  // freed on its own.
  auto* dev = static_cast<ib_port_device*>(malloc_zeroed(sizeof(ib_port_device) + priv_size));
  if (!dev) return nullptr;
  list_init(&dev->links);
  list_init(&dev->open_links);
  list_init(&dev->cqs);
  list_init(&dev->qps);
  dev->drv_priv = dev + 1;
  dev->port_state = ib_port_down;
  dev->lid = 0xffff;
  dev->pkey = 0xffff;
  return dev;
}

int ibport_register(ib_port_device* dev) {
  // This reference belongs to the port list; unregistering or the failure path below gives it
  // back.
  refcounter_take(&dev->refcnt);
  list_insert_back(&dev->links, &ib_port_list);
  for (size_t i = 0; i < ib_upper_drivers.size(); i++) {
    int rc = ib_upper_drivers[i].probe(dev);
    // On failure the drivers already probed are removed in reverse, but not the one that failed:
    // if index 2 fails, 1 and then 0 are removed.
    if (rc == 0) continue;
    while (i-- > 0) ib_upper_drivers[i].remove(dev);
    list_unlink(&dev->links);
    refcounter_drop(&dev->refcnt);
    return rc;
  }
  return 0;
}

void ibport_unregister(ib_port_device* dev) {
  // Reverse of the probe order. The index is compared before it is decremented, so 0 is still
  // visited and the loop ends after it.
  for (size_t i = ib_upper_drivers.size(); i-- > 0;) ib_upper_drivers[i].remove(dev);
  list_unlink(&dev->links);
  refcounter_drop(&dev->refcnt);
}

void ibport_notify_uppers(ib_port_device* dev) {
  for (const ib_upper_driver& upper : ib_upper_drivers) upper.notify(dev);
}

void ibport_link_changed(ib_port_device* dev) { ibport_notify_uppers(dev); }

// ---- Users of a port ----

int ibport_open(ib_port_device* dev) {
  // Only the first user opens the hardware; later ones just raise the count. Each failure below
  // puts it back to 0, so that the next open tries again from the start.
  if (dev->open_count++ > 0) return 0;
  int rc = dev->op->port_open(dev);
  if (rc != 0) {
    dev->open_count = 0;
    return rc;
  }
  dev->smi = ibmad_channel_create(dev, ib_qpt_smi);
  if (!dev->smi) {
    dev->op->port_close(dev);
    dev->open_count = 0;
    return no_room;
  }
  dev->gsi = ibmad_channel_create(dev, ib_qpt_gsi);
  if (!dev->gsi) {
    ibmad_channel_destroy(dev, dev->smi);
    dev->smi = nullptr;
    dev->op->port_close(dev);
    dev->open_count = 0;
    return no_room;
  }
  // ibport_poll_all reaches the port from here on, when both channels exist. The upper drivers are
  // told last and find the port complete.
  list_insert_front(&dev->open_links, &ib_port_open_list);
  ibport_notify_uppers(dev);
  return 0;
}

void ibport_close(ib_port_device* dev) {
  // A close without an open is ignored, and only the last user's close goes further.
  if (dev->open_count == 0 || --dev->open_count > 0) return;
  // The upper drivers are told while both channels still exist, but with open_count already at 0.
  ibport_notify_uppers(dev);
  list_unlink(&dev->open_links);
  ibmad_channel_destroy(dev, dev->gsi);
  dev->gsi = nullptr;
  ibmad_channel_destroy(dev, dev->smi);
  dev->smi = nullptr;
  // Lookups still under way ended with the GSI channel; the answered ones
  // go now.
  ibpath_forget(dev);
  dev->op->port_close(dev);
  dev->port_state = ib_port_down;
}

int ibport_link_status(const ib_port_device* dev) {
  switch (dev->port_state) {
    case ib_port_active:
      return 0;
    case ib_port_down:
      return error_code(errnum::enotconn, errfile_ib_device);
    case ib_port_initialize:
      return ib_link_initialising;
    case ib_port_armed:
      return ib_link_armed;
    default:
      return invalid;
  }
}

// A registered port counts itself, so one without siblings gives 1.
u32 ibport_count_siblings(const ib_port_device* dev) {
  u32 count = 0;
  list_for_each(node, &ib_port_list) {
    if (list_entry(node, ib_port_device, links)->parent == dev->parent) count++;
  }
  return count;
}

// ---- Completion queues ----

ib_cqueue* ibcq_create(ib_port_device* dev, u32 entries, const ib_cqueue_ops* op) {
  auto* cq = static_cast<ib_cqueue*>(malloc_zeroed(sizeof(ib_cqueue)));
  if (!cq) return nullptr;
  cq->dev = dev;
  cq->entries = entries;
  cq->op = op;
  list_init(&cq->wqueues);
  // Linked before the driver is called, so a failure has to unlink the queue again before freeing
  // it.
  list_insert_front(&cq->links, &dev->cqs);
  if (dev->op->cq_create(dev, cq) != 0) {
    list_unlink(&cq->links);
    free(cq);
    return nullptr;
  }
  return cq;
}

// Queue pairs that use this queue must be destroyed first, because their work queues are linked
// into cq->wqueues.
void ibcq_destroy(ib_port_device* dev, ib_cqueue* cq) {
  dev->op->cq_destroy(dev, cq);
  list_unlink(&cq->links);
  free(cq);
}

// ---- Queue pairs ----

namespace {

void wqueue_init(ib_wqueue* wq, ib_qpair* qp, u32 is_send, ib_cqueue* cq, u32 entries, iochunk** slots) {
  wq->qp = qp;
  wq->is_send = is_send;
  wq->cq = cq;
  list_insert_front(&wq->links, &cq->wqueues);
  // Packet sequence numbers are 24 bits wide, hence the mask.
  wq->psn = static_cast<u32>(random()) & 0xffffff;
  wq->entries = entries;
  wq->slots = slots;
}

}  // namespace

ib_qpair* ibqp_create(ib_port_device* dev, u32 type, u32 send_entries, ib_cqueue* send_cq, u32 recv_entries,
                      ib_cqueue* recv_cq, const ib_qpair_ops* op) {
  // One block holds the pair and both slot arrays, send slots first: with 4 send and 8 receive
  // entries, the receive slots start at index 4. Where size_t is 64 bits, widening before the
  // addition keeps the sum from wrapping.
  size_t slots_size = (size_t{send_entries} + recv_entries) * sizeof(iochunk*);
  auto* qp = static_cast<ib_qpair*>(malloc_zeroed(sizeof(ib_qpair) + slots_size));
  if (!qp) return nullptr;
  auto** slots = reinterpret_cast<iochunk**>(qp + 1);
  qp->dev = dev;
  qp->type = type;
  qp->op = op;
  wqueue_init(&qp->send, qp, 1, send_cq, send_entries, slots);
  wqueue_init(&qp->recv, qp, 0, recv_cq, recv_entries, slots + send_entries);
  list_init(&qp->mgids);
  list_insert_front(&qp->links, &dev->qps);
  if (dev->op->qp_create(dev, qp) != 0) {
    list_unlink(&qp->send.links);
    list_unlink(&qp->recv.links);
    list_unlink(&qp->links);
    free(qp);
    return nullptr;
  }
  // The two management pairs go by fixed numbers, whatever qpn they have. Other pairs use qpn
  // itself, so this waits until the driver's qp_create has succeeded.
  qp->ext_qpn = type == ib_qpt_smi ? 0 : type == ib_qpt_gsi ? 1 : qp->qpn;
  return qp;
}

int ibqp_modify(ib_port_device* dev, ib_qpair* qp) { return dev->op->qp_modify(dev, qp); }

void ibqp_destroy(ib_port_device* dev, ib_qpair* qp) {
  // Comes before the buffers are handed back, since the driver may be using them until then.
  dev->op->qp_destroy(dev, qp);
  // Whatever is still posted goes back to its owner: the handlers see
  // each buffer exactly once, here or from an earlier completion.
  for (u32 i = 0; i < qp->send.entries; i++) {
    if (iochunk* chunk = qp->send.slots[i]) {
      // Cleared before the handler runs, so the slot does not keep a pointer to a buffer the
      // handler may free.
      qp->send.slots[i] = nullptr;
      ibqp_send_done(dev, qp, chunk, canceled);
    }
  }
  for (u32 i = 0; i < qp->recv.entries; i++) {
    if (iochunk* chunk = qp->recv.slots[i]) {
      qp->recv.slots[i] = nullptr;
      // A canceled receive has no addresses, so receive handlers must cope with null for both.
      ibqp_recv_done(dev, qp, nullptr, nullptr, iochunk_handle(chunk), canceled);
    }
  }
  list_unlink(&qp->send.links);
  list_unlink(&qp->recv.links);
  list_unlink(&qp->links);
  free(qp);
}

int ibqp_post_send(ib_port_device* dev, ib_qpair* qp, const ib_ud_addr* dest, iochunk* chunk) {
  if (qp->send.fill >= qp->send.entries) return queue_full;
  // A copy, so that the defaults filled in below change neither the caller's address nor qp->av.
  ib_ud_addr av = dest ? *dest : qp->av;
  if (av.qkey == 0) av.qkey = qp->qkey;
  if (av.rate == 0) av.rate = 2;
  int rc = dev->op->send_post(dev, qp, &av, chunk);
  // Counted only when the driver accepts the buffer; ibqp_send_done takes it off again.
  if (rc == 0) qp->send.fill++;
  return rc;
}

int ibqp_post_recv(ib_port_device* dev, ib_qpair* qp, iochunk* chunk) {
  if (iochunk_tailroom(chunk) < ib_recv_buffer_length) return invalid;
  if (qp->recv.fill >= qp->recv.entries) return queue_full;
  int rc = dev->op->recv_post(dev, qp, chunk);
  if (rc == 0) qp->recv.fill++;
  return rc;
}

void ibqp_fill_recv(ib_port_device* dev, ib_qpair* qp) {
  while (qp->recv.fill < qp->recv.entries) {
    iochunk* chunk = qp->op->alloc_recv(ib_recv_buffer_length);
    // Running out of memory is not reported: ibcq_poll calls this again on each pass and fills
    // what is still missing.
    if (!chunk) return;
    if (ibqp_post_recv(dev, qp, chunk) != 0) {
      // A refused buffer was not taken over, so it is freed here.
      iochunk_free(chunk);
      return;
    }
  }
}

void ibqp_send_done(ib_port_device* dev, ib_qpair* qp, iochunk* chunk, int status) {
  qp->send.fill--;
  const ib_cqueue_ops* op = qp->send.cq->op;
  // Without a send handler nobody else would free the buffer, so the other branch does.
  if (op && op->send_done) {
    op->send_done(dev, qp, chunk, status);
  } else {
    iochunk_free(chunk);
  }
}

void ibqp_recv_done(ib_port_device* dev, ib_qpair* qp, const ib_ud_addr* dest, const ib_ud_addr* source,
                    iochunk_handle chunk, int status) {
  qp->recv.fill--;
  const ib_cqueue_ops* op = qp->recv.cq->op;
  if (op && op->recv_done) op->recv_done(dev, qp, dest, source, chunk.take(), status);
}

ib_wqueue* ibcq_find_wqueue(ib_cqueue* cq, u32 qpn, u32 is_send) {
  list_for_each(node, &cq->wqueues) {
    ib_wqueue* wq = list_entry(node, ib_wqueue, links);
    // Both queues of a pair may share one completion queue, so the number alone does not tell them
    // apart.
    if (wq->qp->qpn == qpn && wq->is_send == is_send) return wq;
  }
  return nullptr;
}

ib_qpair* ibqp_find_by_qpn(ib_port_device* dev, u32 qpn) {
  list_for_each(node, &dev->qps) {
    ib_qpair* qp = list_entry(node, ib_qpair, links);
    // Either number will do: the GSI pair is found by 1 as well as by its qpn.
    if (qp->qpn == qpn || qp->ext_qpn == qpn) return qp;
  }
  return nullptr;
}

ib_qpair* ibqp_find_by_group(ib_port_device* dev, const u8* gid) {
  list_for_each(node, &dev->qps) {
    ib_qpair* qp = list_entry(node, ib_qpair, links);
    list_for_each(m, &qp->mgids) {
      if (memcmp(list_entry(m, ib_mgid_attachment, links)->gid, gid, ib_gid_length) == 0) return qp;
    }
  }
  return nullptr;
}

// ---- Multicast ----

int ibqp_group_attach(ib_port_device* dev, ib_qpair* qp, const u8* gid) {
  auto* mgid = static_cast<ib_mgid_attachment*>(malloc_zeroed(sizeof(ib_mgid_attachment)));
  if (!mgid) return no_room;
  memcpy(mgid->gid, gid, ib_gid_length);
  list_insert_front(&mgid->links, &qp->mgids);
  int rc = dev->op->group_attach(dev, qp, gid);
  // The attachment was listed before the driver was asked, so a refusal takes it off again and
  // ibqp_find_by_group stops matching it.
  if (rc != 0) {
    list_unlink(&mgid->links);
    free(mgid);
  }
  return rc;
}

void ibqp_group_detach(ib_port_device* dev, ib_qpair* qp, const u8* gid) {
  dev->op->group_detach(dev, qp, gid);
  list_for_each(node, &qp->mgids) {
    ib_mgid_attachment* mgid = list_entry(node, ib_mgid_attachment, links);
    if (memcmp(mgid->gid, gid, ib_gid_length) != 0) continue;
    list_unlink(&mgid->links);
    free(mgid);
    // Leaves at once, because the loop must not step on from the node just freed. One call removes
    // one attachment.
    return;
  }
}

// ---- For the subnet-management agent ----

int ibport_apply_portinfo(ib_port_device* dev, const u8* mad) {
  // A driver may leave this operation out, as it may pkeys_apply; the others are called without a
  // test.
  if (!dev->op->portinfo_apply) return error_code(errnum::enotsup, errfile_ib_device);
  return dev->op->portinfo_apply(dev, mad);
}

int ibport_apply_pkeys(ib_port_device* dev, const u8* mad) {
  if (!dev->op->pkeys_apply) return error_code(errnum::enotsup, errfile_ib_device);
  return dev->op->pkeys_apply(dev, mad);
}

// ---- Polling ----

void ibcq_poll(ib_port_device* dev, ib_cqueue* cq) {
  dev->op->cq_poll(dev, cq);
  // Completions may just have emptied receive slots, so they are refilled here. Send queues are
  // skipped, as their buffers come from ibqp_post_send.
  list_for_each(node, &cq->wqueues) {
    ib_wqueue* wq = list_entry(node, ib_wqueue, links);
    if (!wq->is_send) ibqp_fill_recv(dev, wq->qp);
  }
}

void ibport_poll_events(ib_port_device* dev) {
  dev->op->events_poll(dev);
  list_for_each(node, &dev->cqs) ibcq_poll(dev, list_entry(node, ib_cqueue, links));
}

// Closed ports are not on this list, so they are not polled from here. The argument is unused.
void ibport_poll_all(void*) {
  list_for_each(node, &ib_port_open_list) ibport_poll_events(port_of_open_link(node));
}

}  // namespace vesk
