// IP over InfiniBand: the network device, its framing, the peer map and
// the ARP rewriting.
#include "net/infiniband/ipoib.h"

namespace vesk {

namespace {

constexpr int no_room = error_code(errnum::enomem, errfile_ipoib);
constexpr int invalid = error_code(errnum::einval, errfile_ipoib);
constexpr int unsupported = error_code(errnum::enotsup, errfile_ipoib);
// The last argument keeps three enxio failures apart: an ARP reply to an unknown peer, a frame to
// an unknown peer, and an IPv4 frame for which an ARP request has just gone out.
constexpr int no_peer_reply = error_code(errnum::enxio, errfile_ipoib, 1);
constexpr int no_peer = error_code(errnum::enxio, errfile_ipoib, 2);
constexpr int no_peer_ipv4 = error_code(errnum::enxio, errfile_ipoib, 3);

// Sends and receives complete into the same queue; 8 entries hold the 2 sends and 4 receives that
// can be outstanding together.
constexpr u32 cq_entries = 8;
constexpr u32 send_entries = 2;
constexpr u32 recv_entries = 4;

constexpr u16 proto_ipv4 = 0x0800;
constexpr u16 proto_arp = 0x0806;
constexpr size_t ipv4_min_header = 20;
constexpr size_t ipv4_source = 12;
constexpr size_t ipv4_destination = 16;

// ARP (RFC 826 layout).
constexpr size_t arp_hw_type = 0;
constexpr size_t arp_hw_len = 4;
constexpr size_t arp_proto_len = 5;
constexpr size_t arp_operation = 6;
constexpr size_t arp_addresses = 8;
constexpr u16 arp_op_reply = 2;
constexpr u16 arp_hw_ethernet = 1;
constexpr u16 arp_hw_infiniband = 32;
constexpr size_t ipoib_hw_len = sizeof(ipoib_hw_address);
// How much longer an IPoIB ARP packet is: two hardware addresses of 20
// bytes instead of 6.
constexpr size_t arp_growth = 2 * (ipoib_hw_len - eth_address_length);

// Offset of the target protocol address, behind both hardware addresses and the sender's protocol
// address. For IPv4 it is 8 + 12 + 4 = 24 with 6-byte addresses and 8 + 40 + 4 = 52 with 20-byte
// ones.
constexpr size_t ipoib_arp_tpa(size_t hw_len, size_t proto_len) { return arp_addresses + 2 * hw_len + proto_len; }

ipoib_netdev_state* state_of(network_device* netdev) { return static_cast<ipoib_netdev_state*>(netdev->priv); }
ipoib_netdev_state* state_of(ib_port_device* ibdev) {
  return state_of(static_cast<network_device*>(ibdev->owner_priv));
}

void map_clear(ipoib_netdev_state* state) {
  list_for_each_safe(node, next, &state->peers) {
    list_unlink(node);
    free(list_entry(node, ipoib_mac_map_entry, links));
  }
}

// A hit moves to the front, which keeps the least recently used peer at the tail, where
// ipoib_map_reclaim takes it. Relinking inside the plain loop works because the function returns
// before the loop steps on.
ipoib_mac_map_entry* map_lookup(ipoib_netdev_state* state, const u8* mac) {
  list_for_each(node, &state->peers) {
    ipoib_mac_map_entry* entry = list_entry(node, ipoib_mac_map_entry, links);
    if (memcmp(entry->mac, mac, eth_address_length) != 0) continue;
    list_unlink(&entry->links);
    list_insert_front(&entry->links, &state->peers);
    return entry;
  }
  return nullptr;
}

// The 6-byte address a peer is shown under: its QPN made a locally
// administered unicast address, then its LID.
void peer_mac(const ib_ud_addr* source, u8* mac) {
  // QPN 0x000123 with LID 0x0045 becomes 02:00:01:23:00:45. The QPN has 24 bits, so the first byte
  // stays 0x02 and its group bit clear; with that bit set, transmit would send to the broadcast
  // group.
  store_be32(mac, source->qpn + 0x02000000);
  store_be16(mac + 4, static_cast<u16>(source->lid));
}

network_device* ipoib_netdev_create() {
  network_device* netdev = ndev_create(sizeof(ipoib_netdev_state));
  if (!netdev) return nullptr;
  netdev->ll = &ipoib_link_layer;
  netdev->max_pkt_len = ipoib_max_frame_length;
  netdev->ll_broadcast = eth_broadcast;
  return netdev;
}

// ---- ARP rewriting ----

int arp_to_wire(ipoib_netdev_state* state, iochunk* chunk) {
  u8* arp = chunk->data;
  size_t proto_len = arp[arp_proto_len];
  // The protocol length comes from the packet itself, so the whole ARP body is measured with it
  // before anything moves: 24 + 4 = 28 bytes for IPv4.
  if (iochunk_len(chunk) < ipoib_arp_tpa(eth_address_length, proto_len) + proto_len) return invalid;
  if (iochunk_tailroom(chunk) < arp_growth) return error_code(errnum::enobufs, errfile_ipoib);
  bool reply = load_be16(arp + arp_operation) == arp_op_reply;
  ipoib_hw_address target{};
  // A request does not know its target's hardware address, so `target` stays zero there. In a
  // reply the address is one that peer_mac made up, and the map turns it back into QPN and GID.
  if (reply) {
    const u8* tha = arp + arp_addresses + eth_address_length + proto_len;
    if (tha[0] & 1) {
      target = state->broadcast;
    } else {
      const ipoib_hw_address* peer = ipoib_map_find(state, tha);
      if (!peer) return no_peer_reply;
      target = *peer;
    }
  }
  // The checks and the peer lookup are done by now, so a failure above leaves the ARP packet as it
  // was. From here it grows by 28 bytes and is rewritten in place.
  iochunk_put(chunk, arp_growth);
  store_be16(arp + arp_hw_type, arp_hw_infiniband);
  arp[arp_hw_len] = ipoib_hw_len;
  // Both protocol addresses move towards the end: the later one first.
  memmove(arp + ipoib_arp_tpa(ipoib_hw_len, proto_len), arp + ipoib_arp_tpa(eth_address_length, proto_len),
          proto_len);
  memmove(arp + arp_addresses + ipoib_hw_len, arp + arp_addresses + eth_address_length, proto_len);
  // The 20-byte sender address covers offsets 8 to 27, where the old IPv4 addresses at 14 and 24
  // stood, so it can be written only after both moves.
  memcpy(arp + arp_addresses, &state->local, ipoib_hw_len);
  memcpy(arp + arp_addresses + ipoib_hw_len + proto_len, &target, ipoib_hw_len);
  return 0;
}

int arp_from_wire(ipoib_netdev_state* state, iochunk* chunk, const u8* peer) {
  u8* arp = chunk->data;
  size_t proto_len = arp[arp_proto_len];
  // Never rewrite past the end of what arrived.
  if (iochunk_len(chunk) < ipoib_arp_tpa(ipoib_hw_len, proto_len) + proto_len) return invalid;
  // Requests and replies both teach the map their sender. A known peer keeps its entry and has its
  // hardware address refreshed, so the map holds one entry per 6-byte address.
  ipoib_mac_map_entry* entry = map_lookup(state, peer);
  if (!entry) {
    entry = static_cast<ipoib_mac_map_entry*>(malloc_zeroed(sizeof(ipoib_mac_map_entry)));
    if (!entry) return no_room;
    memcpy(entry->mac, peer, eth_address_length);
    list_insert_front(&entry->links, &state->peers);
  }
  // Saved before the moves below: the sender's protocol address lands at offset 14, inside the 20
  // bytes copied here.
  memcpy(&entry->hw, arp + arp_addresses, ipoib_hw_len);
  bool reply = load_be16(arp + arp_operation) == arp_op_reply;
  arp[arp_hw_len] = eth_address_length;
  store_be16(arp + arp_hw_type, arp_hw_ethernet);
  // Both protocol addresses move towards the front: the earlier one first.
  memmove(arp + arp_addresses + eth_address_length, arp + arp_addresses + ipoib_hw_len, proto_len);
  memmove(arp + ipoib_arp_tpa(eth_address_length, proto_len), arp + ipoib_arp_tpa(ipoib_hw_len, proto_len),
          proto_len);
  memcpy(arp + arp_addresses, peer, eth_address_length);
  u8* tha = arp + arp_addresses + eth_address_length + proto_len;
  if (reply) {
    // A reply is addressed to this port, so the stack finds its own link address as the target; in
    // a request the field is unknown and zeroed.
    memcpy(tha, state->netdev->link_address, eth_address_length);
  } else {
    memset(tha, 0, eth_address_length);
  }
  iochunk_unput(chunk, arp_growth);
  return 0;
}

// ---- Completions ----

void ipoib_send_done(ib_port_device*, ib_qpair* qp, iochunk* chunk, int status) {
  auto* state = static_cast<ipoib_netdev_state*>(qp->owner_priv);
  ndev_finish_send(state->netdev, borrowed_chunk(chunk), status);
}

void ipoib_recv_done(ib_port_device*, ib_qpair* qp, const ib_ud_addr* dest, const ib_ud_addr* source,
                     iochunk_handle chunk, int status) {
  auto* state = static_cast<ipoib_netdev_state*>(qp->owner_priv);
  network_device* netdev = state->netdev;
  if (status != 0) return ndev_drop_received(netdev, chunk.take(), status);
  if (iochunk_len(chunk.get()) < ipoib_encap_length)
    return ndev_drop_received(netdev, chunk.take(), error_code(errnum::eio, errfile_ipoib));
  // Without a source address there is no QPN and LID to build the peer's 6-byte address from, so
  // the packet cannot be given an Ethernet-style header.
  if (!source) return ndev_drop_received(netdev, chunk.take(), error_code(errnum::enotty, errfile_ipoib));

  u16 proto = load_be16(chunk->data);
  iochunk_pull(chunk.get(), ipoib_encap_length);
  u8 peer[eth_address_length];
  peer_mac(source, peer);

  if (proto == proto_arp) {
    // Only ARP with 20-byte hardware addresses is rewritten; other ARP packets go up to the stack
    // unchanged.
    if (iochunk_len(chunk.get()) > arp_hw_len && chunk->data[arp_hw_len] == ipoib_hw_len) {
      int rc = arp_from_wire(state, chunk.get(), peer);
      if (rc != 0) return ndev_drop_received(netdev, chunk.take(), rc);
    }
  } else if (proto != proto_ipv4) {
    return ndev_drop_received(netdev, chunk.take(), unsupported);
  }

  bool to_group = dest && dest->gid_present && memcmp(dest->gid, state->broadcast.gid, ib_gid_length) == 0;
  // This takes 14 bytes where 4 were pulled; the 10 extra come from the headroom that
  // ipoib_rx_buffer_alloc reserved.
  u8* header = static_cast<u8*>(iochunk_push(chunk.get(), eth_header_length));
  memcpy(header, to_group ? eth_broadcast : netdev->link_address, eth_address_length);
  memcpy(header + eth_address_length, peer, eth_address_length);
  store_be16(header + 2 * eth_address_length, proto);
  ndev_queue_received(netdev, chunk.take());
}

constexpr ib_cqueue_ops ipoib_cq_ops = {.send_done = ipoib_send_done, .recv_done = ipoib_recv_done};

// Room for the whole payload behind 10 bytes of headroom, so that the
// Ethernet-style header that replaces the encapsulation header fits in
// front without a copy.
iochunk* ipoib_rx_buffer_alloc(size_t length) {
  // The offset and the reserve on the next line add up to exactly `length`, so the two have to
  // change together.
  iochunk* chunk = iochunk_alloc_aligned(length + ipoib_header_growth, length, length - ipoib_header_growth);
  if (chunk) iochunk_reserve(chunk, ipoib_header_growth);
  return chunk;
}

constexpr ib_qpair_ops ipoib_qp_ops = {.alloc_recv = ipoib_rx_buffer_alloc};

void ipoib_broadcast_joined(ib_port_device*, ib_qpair*, ib_group_membership* membership, int status,
                            const u8*) {
  // The membership is embedded in the state, so the state is found by stepping back from the
  // member's offset. The join's status becomes the link status, and 0 ends the ipoib_link_joining
  // state set by ipoib_upper_notify.
  ipoib_netdev_state* state = owner_at<ipoib_netdev_state>(membership, offsetof(ipoib_netdev_state,
                                                                                broadcast_membership));
  ndev_set_link_status(state->netdev, status);
}

// ---- Network-device operations ----

int ipoib_netdev_open(network_device* netdev) {
  // Port, completion queue and queue pair are acquired in that order, and a failure releases what
  // was already acquired in reverse. The pointers go back to null because ipoib_upper_notify takes
  // a non-null `qp` to mean that it may join the broadcast group.
  ipoib_netdev_state* state = state_of(netdev);
  ib_port_device* ibdev = state->ibdev;
  int rc = ibport_open(ibdev);
  if (rc != 0) return rc;
  state->cq = ibcq_create(ibdev, cq_entries, &ipoib_cq_ops);
  if (!state->cq) {
    ibport_close(ibdev);
    return no_room;
  }
  state->qp = ibqp_create(ibdev, ib_qpt_ud, send_entries, state->cq, recv_entries, state->cq, &ipoib_qp_ops);
  if (!state->qp) {
    ibcq_destroy(ibdev, state->cq);
    state->cq = nullptr;
    ibport_close(ibdev);
    return no_room;
  }
  state->qp->owner_priv = state;
  state->local.qpn = be32::from_host(state->qp->qpn);
  ibqp_fill_recv(ibdev, state->qp);
  // A notification before this point found no queue pair and returned without joining. Now that
  // there is one, the same path is run by hand, so a port that is already active joins at once.
  ipoib_upper_notify(ibdev);
  return 0;
}

void ipoib_netdev_close(network_device* netdev) {
  ipoib_netdev_state* state = state_of(netdev);
  ib_port_device* ibdev = state->ibdev;
  map_clear(state);
  if (state->broadcast_joined) {
    // The group is left while the queue pair still exists, and the queue pair goes before the
    // completion queue it reports to.
    ibgroup_leave(ibdev, state->qp, &state->broadcast_membership);
    state->broadcast_joined = 0;
  }
  state->local.qpn = be32{};
  ibqp_destroy(ibdev, state->qp);
  state->qp = nullptr;
  ibcq_destroy(ibdev, state->cq);
  state->cq = nullptr;
  ibport_close(ibdev);
}

int ipoib_netdev_transmit(network_device* netdev, borrowed_chunk lent) {
  ipoib_netdev_state* state = state_of(netdev);
  ib_port_device* ibdev = state->ibdev;
  iochunk* chunk = lent.get();
  if (iochunk_len(chunk) < eth_header_length) return invalid;
  if (ibdev->port_state != ib_port_active) return error_code(errnum::enetunreach, errfile_ipoib);
  // The send queue holds two: a frame that finds it full waits for the
  // next completion, still in its Ethernet form, instead of being lost.
  if (state->qp->send.fill >= state->qp->send.entries) {
    ndev_defer_send(netdev, lent);
    return 0;
  }

  u8 dest_mac[eth_address_length];
  memcpy(dest_mac, chunk->data, eth_address_length);
  // Read before the pull: the 4-byte encapsulation header is later pushed over bytes 10 to 13 of
  // the old header, which include this type field at 12.
  u16 proto = load_be16(chunk->data + 2 * eth_address_length);
  iochunk_pull(chunk, eth_header_length);

  ipoib_hw_address dest;
  // The group bit sends broadcast and multicast frames alike to the one broadcast group.
  if (dest_mac[0] & 1) {
    dest = state->broadcast;
  } else if (const ipoib_hw_address* peer = ipoib_map_find(state, dest_mac)) {
    // Copied, not pointed to: the map entry may be freed by ipoib_map_reclaim when a later step
    // allocates memory.
    dest = *peer;
  } else if (proto == proto_ipv4 && iochunk_len(chunk) >= ipv4_min_header) {
    // Only ARP fills the map: ask for the peer and let the stack's own
    // retransmission find it there.
    int rc = arp_send_request(netdev, &ipv4_frame_handler, chunk->data + ipv4_destination,
                              chunk->data + ipv4_source);
    // The frame is not sent even when the ARP request was, so the caller gets an error in both
    // cases.
    return rc != 0 ? rc : no_peer_ipv4;
  } else {
    return no_peer;
  }

  if (proto == proto_arp) {
    if (iochunk_len(chunk) > arp_hw_len && chunk->data[arp_hw_len] == eth_address_length) {
      int rc = arp_to_wire(state, chunk);
      if (rc != 0) return rc;
    }
  } else if (proto != proto_ipv4) {
    return unsupported;
  }

  // Pushed after the ARP rewriting, since arp_to_wire expects the chunk to start at the ARP
  // header.
  u8* encap = static_cast<u8*>(iochunk_push(chunk, ipoib_encap_length));
  store_be16(encap, proto);
  store_be16(encap + 2, 0);

  ib_ud_addr av{};
  // The QPN proper is 24 bits wide. Addresses learned by arp_from_wire are stored just as the peer
  // sent them, so the top byte is masked off here.
  av.qpn = dest.qpn.host() & 0xffffff;
  av.gid_present = 1;
  memcpy(av.gid, dest.gid, ib_gid_length);
  // The first frame to a new GID starts the lookup and returns ibpath_pending without being sent;
  // later frames fail likewise until the answer is cached. `av` was zeroed, which gives the LID 0
  // that ibpath_resolve relies on.
  int rc = ibpath_resolve(ibdev, &av);
  if (rc != 0) return rc;
  return ibqp_post_send(ibdev, state->qp, &av, chunk);
}

void ipoib_netdev_poll(network_device* netdev) {
  ibport_poll_events(state_of(netdev)->ibdev);
  // Management retransmissions go on while a caller polls only network
  // devices.
  backoff_expire_one();
}

}  // namespace

// The IPv4 broadcast group of the default partition; bytes 4-5 take the
// port's partition key.
constexpr ipoib_hw_address ipoib_broadcast_template = {
    be32::from_host(0x00ffffff),
    {0xff, 0x12, 0x40, 0x1b, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff},
};

// The address of this table also identifies the device type: ipoib_map_reclaim treats a device's
// private area as ipoib_netdev_state only when its `op` points here.
const ndev_ops ipoib_netdev_ops = {
    .open = ipoib_netdev_open,
    .close = ipoib_netdev_close,
    .transmit = ipoib_netdev_transmit,
    .poll = ipoib_netdev_poll,
    .irq = nullptr,
};

// A GUID expanded from a 6-byte address has filler in bytes 3 and 4: 00:11:22:ff:fe:33:44:55 gives
// 00:11:22:33:44:55.
void ipoib_link_address_from_guid(const u8* hw_address, u8* link_address) {
  link_address[0] = hw_address[0];
  link_address[1] = hw_address[1];
  link_address[2] = hw_address[2];
  link_address[3] = hw_address[5];
  link_address[4] = hw_address[6];
  link_address[5] = hw_address[7];
}

// Ethernet framing is the base, so the stack builds and parses 14-byte headers. The hardware
// address is 8 bytes, since ipoib_upper_probe stores the port GUID there, and init_address reduces
// it to the 6-byte link address.
constexpr link_layer ipoib_link_layer = [] {
  link_layer framing = ether_framing();
  framing.name = "IPoIB";
  framing.init_address = ipoib_link_address_from_guid;
  framing.protocol = be16::from_host(1);
  framing.hw_address_length = ib_guid_length;
  framing.flags = link_layer_broadcast_replies;
  return framing;
}();

// The result points into the map entry and is valid until that entry is freed by ipoib_map_reclaim
// or by closing the device; callers here copy it at once.
const ipoib_hw_address* ipoib_map_find(ipoib_netdev_state* state, const u8* mac) {
  ipoib_mac_map_entry* entry = map_lookup(state, mac);
  return entry ? &entry->hw : nullptr;
}

size_t ipoib_map_reclaim() {
  size_t freed = 0;
  list_for_each(node, &ndev_devices) {
    network_device* netdev = list_entry(node, network_device, link);
    if (netdev->op != &ipoib_netdev_ops) continue;
    ipoib_netdev_state* state = state_of(netdev);
    if (list_empty(&state->peers)) continue;
    // The list is circular, so the head's `prev` is the tail, the least recently used peer. One
    // entry per device goes in each call, and a return of 0 means that no peers were left to free.
    list_node* last = state->peers.prev;
    list_unlink(last);
    free(list_entry(last, ipoib_mac_map_entry, links));
    freed++;
  }
  return freed;
}

// ---- Upper driver ----

int ipoib_upper_probe(ib_port_device* ibdev) {
  network_device* netdev = ipoib_netdev_create();
  if (!netdev) return no_room;
  netdev->op = &ipoib_netdev_ops;
  ibdev->owner_priv = netdev;
  netdev->parent = ibdev->parent;
  ipoib_netdev_state* state = state_of(netdev);
  state->netdev = netdev;
  state->ibdev = ibdev;
  // Done before ndev_attach, because ipoib_map_reclaim walks the listed devices and follows this
  // list as soon as it recognises their `op`.
  list_init(&state->peers);
  // This is the lower half of the local GID; the subnet prefix in the upper half is filled in by
  // ipoib_upper_notify, as it can change with the port's state.
  memcpy(state->local.gid + 8, ib_port_guid(ibdev), ib_guid_length);
  memcpy(netdev->hw_address, ib_port_guid(ibdev), ib_guid_length);
  state->broadcast = ipoib_broadcast_template;
  int rc = ndev_attach(netdev);
  if (rc != 0) {
    // The device leaves with the null operations in place, so nothing that still holds a reference
    // reaches the IPoIB functions through it. ipoib_upper_remove does the same after detaching.
    netdev->op = &ndev_null_ops;
    ndev_put(netdev);
    ibdev->owner_priv = nullptr;
    return rc;
  }
  return 0;
}

void ipoib_upper_notify(ib_port_device* ibdev) {
  ipoib_netdev_state* state = state_of(ibdev);
  network_device* netdev = state->netdev;
  // The old membership is left before the broadcast GID below takes a possibly different partition
  // key; the join at the end then starts afresh.
  if (state->qp && state->broadcast_joined) {
    ibgroup_leave(ibdev, state->qp, &state->broadcast_membership);
    state->broadcast_joined = 0;
  }
  memcpy(state->local.gid, ibdev->gid, 8);
  // Bit 15 of a partition key marks full membership and is set in the group's GID whatever the
  // port's own key has: 0x7fff is stored as 0xffff.
  store_be16(state->broadcast.gid + 4, static_cast<u16>(ibdev->pkey | 0x8000));

  int status = ibport_link_status(ibdev);
  // An active link is reported as joining, not as up, until ipoib_broadcast_joined delivers the
  // outcome; a link error is passed on as it is.
  ndev_set_link_status(netdev, status == 0 ? ipoib_link_joining : status);
  if (ibdev->open_count == 0 || ibdev->port_state != ib_port_active || !state->qp) return;
  int rc = ibgroup_join(ibdev, state->qp, &state->broadcast_membership, state->broadcast.gid,
                        ipoib_broadcast_joined);
  if (rc == 0) {
    // Set once the join has been issued, not once it has succeeded, so that a close or another
    // notification also leaves a group whose join is still running.
    state->broadcast_joined = 1;
  } else {
    ndev_set_link_status(netdev, rc);
  }
}

void ipoib_upper_remove(ib_port_device* ibdev) {
  // Needs the `owner_priv` that a successful ipoib_upper_probe left; the pointer is cleared last,
  // after the reference is dropped.
  auto* netdev = static_cast<network_device*>(ibdev->owner_priv);
  ndev_detach(netdev);
  netdev->op = &ndev_null_ops;
  ndev_put(netdev);
  ibdev->owner_priv = nullptr;
}

}  // namespace vesk
