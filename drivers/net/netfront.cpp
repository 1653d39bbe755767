/*
 * Exchanges Ethernet frames with a Xen back end through two shared ring pages, one for each
 * direction. Probe takes the grant references and reads the MAC address; open restarts the xenbus
 * handshake, shares the rings and an event channel through xenstore and waits for the peer to
 * connect, and close undoes this. Each frame travels under an id with a fixed grant reference:
 * netfront_push lends the buffer's page and netfront_pull takes it back when the response arrives.
 * Responses are consumed in netfront_poll alone, which then refills the receive ring.
 */
#include "drivers/net/netfront.h"

namespace vesk {
namespace {

constexpr int no_memory = error_code(errnum::enomem, errfile_netfront, 1);
// A frame whose bytes cross a page: one grant reaches one page only.
constexpr int crosses_page = error_code(errnum::einval, errfile_netfront, 3);
// A response naming no outstanding request, or a place outside the buffer.
constexpr int bad_response_id = error_code(errnum::eproto, errfile_netfront, 4);
constexpr int bad_response_place = error_code(errnum::eproto, errfile_netfront, 5);
constexpr int bad_ring_index = error_code(errnum::eproto, errfile_netfront, 6);

// Takes the status with its sign removed, so a back end status of -1 arrives as 1 and becomes the
// detail number of the error.
int failed_status(u32 negated) { return error_code(errnum::eio, errfile_netfront, negated); }

netfront_nic* nic_of(network_device* dev) { return static_cast<netfront_nic*>(dev->priv); }
xen_host* host_of(netfront_nic* nic) { return nic->node->host; }
u16 backend_domain(netfront_nic* nic) { return static_cast<u16>(nic->node->backend_id); }

// The index runs freely and wraps over the entries of the page, not over ring->slots, which only
// limits how many requests may be outstanding.
u8* slot_at(netfront_ring* ring, u32 index) {
  return ring->page + netif_ring::entries + (index % netif_ring::entry_count) * ring->slot_size;
}

// Ties each id to one grant reference for the device's lifetime. Only the description is filled
// in; the page itself comes and goes with open and close.
void ring_layout(netfront_ring* ring, const char* key, u32 slots, u32 slot_size, u32 page_ref,
                 const u32* buffer_refs) {
  ring->key = key;
  ring->slots = slots;
  ring->slot_size = slot_size;
  ring->page_ref = page_ref;
  for (u32 i = 0; i < slots; i++) ring->refs[i] = buffer_refs[i];
}

// Put the handshake back at its start: closed, then initialising with the
// back end waiting for us.
[[nodiscard]] int netfront_reset(netfront_nic* nic) {
  xenbus_node* node = nic->node;
  int state = xenbus_peer_state(node);
  if (state < 0) return state;
  int rc = 0;
  // A back end already in its waiting state needs no closing, so only our own state is then set
  // again.
  if (state != xenbus_init_wait) {
    rc = xenbus_state_set(node, xenbus_closed);
    if (rc == 0) rc = xenbus_peer_state_wait(node, xenbus_closed);
    if (rc != 0) return rc;
  }
  rc = xenbus_state_set(node, xenbus_initialising);
  if (rc == 0) rc = xenbus_peer_state_wait(node, xenbus_init_wait);
  return rc;
}

// Hands the id's fixed reference to the back end over the buffer's page;
// the id and reference of the request are reported.
[[nodiscard]] int netfront_push(netfront_nic* nic, netfront_ring* ring, iochunk* buffer, u32* id, u32* ref) {
  // free_ids is a circular queue: id_prod counts ids taken, id_cons ids returned. The caller must
  // first see that fewer than ring->slots are outstanding, or this reads an id still in use.
  u32 taken = ring->free_ids[ring->id_prod % ring->slots];
  int rc = xen_grant_access(host_of(nic), ring->refs[taken], backend_domain(nic),
                            reinterpret_cast<uptr>(buffer->data));
  // Nothing has been recorded yet, so after a failed grant the id is still free and the caller
  // still has the buffer.
  if (rc != 0) return rc;
  ring->buffers[taken] = buffer;
  ring->id_prod++;
  *id = taken;
  *ref = ring->refs[taken];
  return 0;
}

// The buffer of a response's id, with its grant taken back and the id
// free again; none when the id names no outstanding request.
iochunk* netfront_pull(netfront_nic* nic, netfront_ring* ring, u32 id) {
  // The id comes from the shared page. A second response for the same id finds the entry already
  // null and is refused like one out of range.
  if (id >= ring->slots || !ring->buffers[id]) return nullptr;
  xen_grant_revoke(host_of(nic), ring->refs[id]);
  iochunk* buffer = ring->buffers[id];
  ring->buffers[id] = nullptr;
  // Ids come back in completion order. If 0 and 1 were taken and 1 finishes first, place 0 of the
  // queue now holds 1; that place was read before, so no free id is overwritten.
  ring->free_ids[ring->id_cons % ring->slots] = static_cast<u8>(id);
  ring->id_cons++;
  return buffer;
}

// Makes the requests written since the last call visible, and signals the back end only if it
// asked to hear about one of them.
void netfront_publish(netfront_nic* nic, netfront_ring* ring) {
  u8* page = ring->page;
  u32 old = xen_read32(page + netif_ring::req_prod);
  u32 produced = ring->req_prod;
  // The slot contents must be visible before the index that covers them.
  wmb();
  xen_write32(page + netif_ring::req_prod, produced);
  // The event threshold is read only after the new index is out. The other way round, the back end
  // could raise the threshold and go idle while this side still acts on the old one.
  mb();
  u32 event = xen_read32(page + netif_ring::req_event);
  // True when the threshold lies after old and no later than produced, even across a wrap. With
  // old 3 and produced 5, thresholds 4 and 5 signal; 3 gives 2 < 2, and 6 wraps to a huge number.
  if (produced - event < produced - old) (void)xen_event_send(host_of(nic), nic->port);
}

// Starts with all ids free and counters at zero. The page is cleared and its thresholds set before
// it is granted and named in xenstore, so the back end cannot see it half prepared.
[[nodiscard]] int netfront_create_ring(netfront_nic* nic, netfront_ring* ring) {
  for (u32 i = 0; i < ring->slots; i++) {
    ring->free_ids[i] = static_cast<u8>(i);
    ring->buffers[i] = nullptr;
  }
  ring->id_prod = ring->id_cons = 0;
  ring->req_prod = ring->rsp_cons = 0;
  ring->page = static_cast<u8*>(heap_alloc_aligned(xen_page_size, xen_page_size, 0));
  if (!ring->page) return no_memory;
  memset(ring->page, 0, xen_page_size);
  // A threshold of 1 makes the very first publish signal the back end.
  xen_write32(ring->page + netif_ring::req_event, 1);
  xen_write32(ring->page + netif_ring::rsp_event, 1);
  int rc = xen_grant_access(host_of(nic), ring->page_ref, backend_domain(nic), reinterpret_cast<uptr>(ring->page));
  if (rc == 0) rc = xenstore_put_number(host_of(nic), ring->page_ref, nic->node->key, ring->key, nullptr);
  if (rc != 0) {
    xen_grant_revoke(host_of(nic), ring->page_ref);
    heap_free_sized(ring->page, xen_page_size);
    // A null page marks the ring as absent, which netfront_poll and netfront_destroy_ring both
    // test.
    ring->page = nullptr;
  }
  return rc;
}

// Takes back every outstanding buffer: freed when `owned`, else left to
// the network layer, which still holds it on its transmit queue.
void netfront_destroy_ring(netfront_nic* nic, netfront_ring* ring, bool owned) {
  // Lets unwinding call this for a ring that was never created or is already gone.
  if (!ring->page) return;
  for (u32 id = 0; id < ring->slots; id++) {
    // Ids with nothing outstanding come back as null, so the loop can simply try them all.
    iochunk* buffer = netfront_pull(nic, ring, id);
    if (buffer && owned) iochunk_free(buffer);
  }
  (void)xenstore_remove(host_of(nic), nic->node->key, ring->key, nullptr);
  xen_grant_revoke(host_of(nic), ring->page_ref);
  heap_free_sized(ring->page, xen_page_size);
  ring->page = nullptr;
}

// Keys written at open after the rings, in the order written.
constexpr const char* feature_keys[] = {"request-rx-copy", "feature-no-csum-offload", "feature-rx-notify"};

// Removes only as many feature keys as were written, last first, then the event channel, then the
// rings. Receive buffers belong to the driver and are freed; transmit buffers are not.
void netfront_unwind(netfront_nic* nic, u32 features_written) {
  while (features_written-- > 0) (void)xenstore_remove(host_of(nic), nic->node->key, feature_keys[features_written], nullptr);
  if (nic->port_open) {
    (void)xenstore_remove(host_of(nic), nic->node->key, "event-channel", nullptr);
    xen_event_close(host_of(nic), nic->port);
    nic->port_open = false;
  }
  netfront_destroy_ring(nic, &nic->rx, true);
  netfront_destroy_ring(nic, &nic->tx, false);
}

void netfront_refill_rx(network_device* dev, netfront_nic* nic) {
  netfront_ring* ring = &nic->rx;
  u32 posted = 0;
  while (ring->id_prod - ring->id_cons < ring->slots) {
    iochunk* buffer = iochunk_alloc_aligned(netfront_rx_buffer_size, xen_page_size, 0);
    if (!buffer) break;
    // Marks the whole buffer as filled, so that poll can check the response's offset and length
    // against iochunk_len and trim down to the frame.
    iochunk_put(buffer, netfront_rx_buffer_size);
    u32 id = 0, ref = 0;
    int rc = netfront_push(nic, ring, buffer, &id, &ref);
    if (rc != 0) {
      ndev_drop_received(dev, iochunk_handle(buffer), rc);
      break;
    }
    u8* slot = slot_at(ring, ring->req_prod);
    xen_write16(slot + netif_rx::req_id, static_cast<u16>(id));
    xen_write16(slot + netif_rx::req_id + 2, 0);
    xen_write32(slot + netif_rx::req_gref, ref);
    ring->req_prod++;
    posted++;
  }
  // One publish covers the whole batch, so the back end gets at most one signal.
  if (posted) netfront_publish(nic, ring);
}

// The responses the back end has produced past ours, or 0 (with the error
// counted) when its producer runs ahead of what we asked for.
u32 responses_ready(network_device* dev, netfront_ring* ring, bool receive) {
  u32 produced = xen_read32(ring->page + netif_ring::rsp_prod);
  rmb();
  u32 ready = produced - ring->rsp_cons;
  // There cannot be more responses than unanswered requests. With rsp_cons 10 and req_prod 14, a
  // producer of 17 gives 7 > 4 and is refused; one of 9 wraps to a huge count and is refused too.
  if (ready > ring->req_prod - ring->rsp_cons) {
    if (receive) ndev_drop_received(dev, iochunk_handle(), bad_ring_index);
    else ndev_counters_record(&dev->tx_stats, bad_ring_index);
    return 0;
  }
  return ready;
}

int netfront_open(network_device* dev) {
  netfront_nic* nic = nic_of(dev);
  xen_host* host = host_of(nic);
  const char* key = nic->node->key;
  int rc = netfront_reset(nic);
  if (rc != 0) return rc;
  rc = netfront_create_ring(nic, &nic->tx);
  if (rc != 0) return rc;
  rc = netfront_create_ring(nic, &nic->rx);
  if (rc != 0) {
    // The receive ring has already cleaned up after itself, so only the transmit ring is left to
    // undo.
    netfront_destroy_ring(nic, &nic->tx, false);
    return rc;
  }
  rc = xen_event_alloc_unbound(host, backend_domain(nic), &nic->port);
  if (rc == 0) {
    nic->port_open = true;
    rc = xenstore_put_number(host, nic->port, key, "event-channel", nullptr);
  }
  u32 written = 0;
  for (; rc == 0 && written < 3; written++) {
    rc = xenstore_put_number(host, 1, key, feature_keys[written], nullptr);
    // Leaves before the increment, so written counts successes only: a failure on the second key
    // gives 1, and unwinding removes just the first.
    if (rc != 0) break;
  }
  // Announced only once the ring references, event channel and features are in xenstore, since the
  // back end reads them on connecting.
  if (rc == 0) rc = xenbus_state_set(nic->node, xenbus_connected);
  if (rc == 0) {
    rc = xenbus_peer_state_wait(nic->node, xenbus_connected);
    if (rc != 0) (void)netfront_reset(nic);
  }
  if (rc != 0) {
    netfront_unwind(nic, written);
    return rc;
  }
  netfront_refill_rx(dev, nic);
  ndev_set_link_status(dev, 0);
  return 0;
}

void netfront_close(network_device* dev) {
  netfront_nic* nic = nic_of(dev);
  int rc = netfront_reset(nic);
  if (rc != 0) ndev_set_link_status(dev, rc);
  else ndev_report_link_down(dev);
  // Runs even when the reset failed, so the rings and port are given up either way.
  netfront_unwind(nic, 3);
}

int netfront_transmit(network_device* dev, borrowed_chunk chunk) {
  netfront_nic* nic = nic_of(dev);
  netfront_ring* ring = &nic->tx;
  // With every slot taken the frame waits on the device's queue, to go
  // after the next completion.
  if (ring->id_prod - ring->id_cons >= ring->slots) {
    ndev_defer_send(dev, chunk);
    return 0;
  }
  uptr data = reinterpret_cast<uptr>(chunk->data);
  size_t length = iochunk_len(chunk.get());
  // Tested before an id is taken, so there is nothing to undo. With 4096-byte pages, offset 3968
  // plus 200 bytes is 4168 and refused; a frame ending exactly at the page end passes.
  if ((data & (xen_page_size - 1)) + length > xen_page_size) return crosses_page;
  u32 id = 0, ref = 0;
  int rc = netfront_push(nic, ring, chunk.get(), &id, &ref);
  if (rc != 0) return rc;
  u8* slot = slot_at(ring, ring->req_prod);
  xen_write32(slot + netif_tx::req_gref, ref);
  xen_write16(slot + netif_tx::req_offset, static_cast<u16>(data & (xen_page_size - 1)));
  xen_write16(slot + netif_tx::req_flags, netif_tx::flag_data_validated);
  xen_write16(slot + netif_tx::req_id, static_cast<u16>(id));
  xen_write16(slot + netif_tx::req_size, static_cast<u16>(length));
  ring->req_prod++;
  netfront_publish(nic, ring);
  return 0;
}

void netfront_poll(network_device* dev) {
  netfront_nic* nic = nic_of(dev);
  if (!nic->tx.page || !nic->rx.page) return;

  netfront_ring* tx = &nic->tx;
  for (u32 ready = responses_ready(dev, tx, false); ready > 0; ready--) {
    // The index advances before the response is checked, so a bad one is skipped and not met
    // again.
    u8* slot = slot_at(tx, tx->rsp_cons++);
    u16 id = xen_read16(slot + netif_tx::rsp_id);
    auto status = static_cast<i16>(xen_read16(slot + netif_tx::rsp_status));
    iochunk* buffer = netfront_pull(nic, tx, id);
    if (!buffer) {
      ndev_counters_record(&dev->tx_stats, bad_response_id);
      continue;
    }
    // The buffer is named explicitly, so completions may arrive in any order.
    ndev_finish_send(dev, borrowed_chunk(buffer), status >= 0 ? 0 : failed_status(static_cast<u32>(-status)));
  }

  netfront_ring* rx = &nic->rx;
  for (u32 ready = responses_ready(dev, rx, true); ready > 0; ready--) {
    u8* slot = slot_at(rx, rx->rsp_cons++);
    u16 id = xen_read16(slot + netif_rx::rsp_id);
    u32 offset = xen_read16(slot + netif_rx::rsp_offset);
    auto status = static_cast<i16>(xen_read16(slot + netif_rx::rsp_status));
    iochunk* buffer = netfront_pull(nic, rx, id);
    if (!buffer) {
      ndev_drop_received(dev, iochunk_handle(), bad_response_id);
      continue;
    }
    // From here the handle owns the buffer, and each path below passes it on exactly once.
    iochunk_handle frame(buffer);
    if (status < 0) {
      ndev_drop_received(dev, static_cast<iochunk_handle&&>(frame), failed_status(static_cast<u32>(-status)));
      continue;
    }
    u32 length = static_cast<u32>(status);
    // The offset is tested first so that the subtraction after it cannot wrap.
    if (offset > iochunk_len(buffer) || length > iochunk_len(buffer) - offset) {
      ndev_drop_received(dev, static_cast<iochunk_handle&&>(frame), bad_response_place);
      continue;
    }
    // Drops the bytes before the frame, then those after it. From a 4096-byte buffer with offset 2
    // and length 60, 4094 remain, then 4034 are cut from the end.
    iochunk_pull(buffer, offset);
    iochunk_unput(buffer, iochunk_len(buffer) - length);
    ndev_queue_received(dev, static_cast<iochunk_handle&&>(frame));
  }
  netfront_refill_rx(dev, nic);
}

constexpr ndev_ops netfront_ops = {
    .open = netfront_open,
    .close = netfront_close,
    .transmit = netfront_transmit,
    .poll = netfront_poll,
    .irq = nullptr,
};

// The operations are replaced before the reference is dropped, so anyone still holding the device
// no longer reaches this driver. Grants must be released beforehand because their references live
// in the device's private data.
void netfront_drop(xenbus_node* node, network_device* dev) {
  dev->op = &ndev_null_ops;
  node->priv = nullptr;
  ndev_put(dev);
}

}  // namespace

int netfront_probe(xenbus_node* node) {
  network_device* dev = ether_create_device(sizeof(netfront_nic));
  if (!dev) return no_memory;
  dev->op = &netfront_ops;
  dev->parent = &node->dev;
  netfront_nic* nic = nic_of(dev);
  nic->node = node;
  xen_host* host = node->host;

  int rc = xen_grants_take(host, nic->refs, netfront_grant_count);
  if (rc != 0) {
    netfront_drop(node, dev);
    return rc;
  }
  // The reference array is split in order: the transmit page, the transmit buffers, the receive
  // page, the receive buffers.
  ring_layout(&nic->tx, "tx-ring-ref", netfront_tx_slots, netif_tx::slot, nic->refs[0], &nic->refs[1]);
  ring_layout(&nic->rx, "rx-ring-ref", netfront_rx_slots, netif_rx::slot, nic->refs[1 + netfront_tx_slots],
              &nic->refs[2 + netfront_tx_slots]);

  char* mac = nullptr;
  rc = xenstore_get(host, &mac, node->key, "mac", nullptr);
  // A blank value leaves hw_address as it was, while a failed lookup makes the probe fail.
  if (rc == 0 && mac[0]) {
    u8 address[eth_address_length];
    int parsed = base16_parse(':', mac, address, sizeof(address));
    if (parsed < 0) rc = parsed;
    else if (parsed != eth_address_length) rc = error_code(errnum::einval, errfile_netfront, 7);
    else memcpy(dev->hw_address, address, sizeof(address));
  }
  free(mac);
  // The reset result is ignored because open resets again and reports its failure.
  if (rc == 0) {
    (void)netfront_reset(nic);
    rc = ndev_attach(dev);
  }
  if (rc != 0) {
    xen_grants_release(host, nic->refs, netfront_grant_count);
    netfront_drop(node, dev);
    return rc;
  }
  ndev_report_link_down(dev);
  node->priv = dev;
  return 0;
}

void netfront_remove(xenbus_node* node) {
  auto* dev = static_cast<network_device*>(node->priv);
  // The pointer is set only by a successful probe, so a node without a device is left alone.
  if (!dev) return;
  ndev_detach(dev);
  xen_grants_release(node->host, nic_of(dev)->refs, netfront_grant_count);
  netfront_drop(node, dev);
}

}  // namespace vesk
