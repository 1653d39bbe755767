// The DHCP client and PXE boot-server discovery.
#include "net/protocols/dhcp_client.h"

#include "crypto.h"
#include "net.h"

namespace vesk {

namespace {

// Runs a DHCP exchange over a datagram socket as a state machine, in which each state supplies its
// own send, receive and expiry functions. Entering a state starts the timer, whose expiry sends a
// packet or moves on; replies pass the common checks in dhcpc_receive before the state sees them.
// A normal run goes from discovery to request and, if a ProxyDHCP offer lacks boot information, on
// to the proxy state. Boot-server discovery uses one state that works through a list of addresses.
// Both kinds of run end in dhcpc_finish.
constexpr int no_memory = error_code(errnum::enomem, errfile_dhcp);
constexpr int timed_out = error_code(errnum::etimedout, errfile_dhcp);
constexpr int rejected = error_code(errnum::einval, errfile_dhcp);
// A datagram too short to hold the BOOTP header.
constexpr int truncated = error_code(errnum::einval, errfile_dhcp, 1);

constexpr size_t dhcp_buffer_size = 552;
constexpr char pxe_vendor_class[] = "PXEClient";
constexpr size_t pxe_vendor_class_length = sizeof(pxe_vendor_class) - 1;

u64 seconds(u64 count) { return count * efi_tick_rate(); }
u64 elapsed(const dhcpc_session* session) { return efi_ticks() - session->state_start; }

in_addr address_of(const socket_address* address) { return in_addr{be32::load(address->address)}; }

socket_address ipv4_address(in_addr address, u16 port) {
  socket_address sa{};
  sa.family = socket_family::ipv4;
  sa.port = be16::from_host(port);
  address.s_addr.store(sa.address);
  return sa;
}

constexpr in_addr limited_broadcast = {be32::from_host(0xffffffff)};

bool is_set(in_addr address) { return address.s_addr.host() != 0; }
bool same(in_addr a, in_addr b) { return a.s_addr == b.s_addr; }

// The byte is signed, so 0xff reads as -1; a message without the option counts as 0.
int option_priority(dhcp_message* message) {
  u8 raw = 0;
  if (dhcpmsg_fetch(message, dhcp_own_priority, &raw, 1) < 1) return 0;
  return static_cast<i8>(raw);
}

void dhcpc_free(refcounter* counter) {
  dhcpc_session* session = owner_at<dhcpc_session>(counter, offsetof(dhcpc_session, refcnt));
  ndev_put(session->dev);
  dhcpmsg_put(session->proxy_offer);
  free(session);
}

// Closing either job or xfer also lands here, so the end of one side ends the other. The links
// hold the references that keep the session alive, so a caller without one of its own must not
// touch the session afterwards.
void dhcpc_finish(dhcpc_session* session, int status) {
  backoff_stop(&session->timer);
  iface_terminate(&session->xfer, status);
  iface_terminate(&session->job, status);
}

// The zero timeout makes the timer expire at once, so the state's expiry handler sends the first
// packet. state_start is reset too, so elapsed counts from the latest entry, including a re-entry
// into the same state.
void dhcpc_enter_state(dhcpc_session* session, const dhcpc_state* state) {
  session->state = state;
  session->state_start = efi_ticks();
  backoff_stop(&session->timer);
  session->timer.min_timeout = seconds(state->min_timeout);
  session->timer.max_timeout = seconds(state->max_timeout);
  backoff_start(&session->timer, 0);
}

// Registers a reply as a block of the tree and ends the exchange with the
// outcome.
void dhcpc_conclude(dhcpc_session* session, dhcp_message* message, settings_block* parent, const char* name) {
  int rc = cfg_register_block(&message->settings, parent, name);
  dhcpc_finish(session, rc);
}

int dhcpc_transmit(dhcpc_session* session);

// True when the reply tells where to boot from: a server and a boot
// file, or a PXE boot menu.
bool dhcpc_has_pxe_options(dhcp_message* message) {
  u8 first = 0;
  bool server = is_set(dhcpmsg_header_address(message, dhcp_siaddr));
  bool file = dhcpmsg_fetch(message, dhcp_opt_bootfile, &first, 1) > 0;
  bool menu = dhcpmsg_fetch(message, dhcp_pxe_boot_menu, &first, 1) > 0;
  return (server && file) || menu;
}

extern const dhcpc_state state_discovery;
extern const dhcpc_state state_request;
extern const dhcpc_state state_proxy;
extern const dhcpc_state state_pxebs;

// ---- discovery ----

int dhcpc_discovery_tx(dhcpc_session*, dhcp_message*, socket_address* peer) {
  *peer = ipv4_address(limited_broadcast, dhcp_server_port);
  return 0;
}

void dhcpc_discovery_rx(dhcpc_session* session, dhcp_message* message, const socket_address* peer,
                        dhcp_type type, in_addr server_id, in_addr pseudo_id) {
  int priority = option_priority(message);
  in_addr yiaddr = dhcpmsg_header_address(message, dhcp_yiaddr);

  // Ties go to the later offer; an offer below 0 is never taken.
  if (is_set(yiaddr) && peer->port.host() == dhcp_server_port &&
      (type == dhcp_type::offer || type == dhcp_type::none) && priority >= session->offer_priority) {
    u8 flag = 0;
    session->offer = yiaddr;
    session->server = server_id;
    session->offer_priority = priority;
    session->no_pxedhcp = dhcpmsg_fetch(message, dhcp_own_no_pxedhcp, &flag, 1) > 0 && flag;
  }

  char vendor[pxe_vendor_class_length];
  // The length test ensures that all nine bytes were filled before memcmp reads them; longer class
  // strings match by their start.
  int vendor_length = dhcpmsg_fetch(message, dhcp_opt_vendor_class, vendor, sizeof(vendor));
  if (is_set(pseudo_id) && vendor_length >= static_cast<int>(pxe_vendor_class_length) &&
      memcmp(vendor, pxe_vendor_class, pxe_vendor_class_length) == 0 && priority >= session->proxy_priority) {
    dhcpmsg_put(session->proxy_offer);
    // dhcpc_receive drops its own reference before it returns, so a kept offer needs one of its
    // own.
    dhcpmsg_get(message);
    session->proxy_offer = message;
    session->proxy_server = pseudo_id;
    session->proxy_priority = priority;
  }

  if (!is_set(session->offer)) return;
  // An address offer alone waits about two seconds for a ProxyDHCP offer. One that arrives after 1
  // second keeps the state here, and the first expiry or reply past 2 seconds moves on.
  if (session->no_pxedhcp || session->proxy_offer || elapsed(session) > seconds(2))
    dhcpc_enter_state(session, &state_request);
}

void dhcpc_discovery_expired(dhcpc_session* session) {
  // Spanning tree holds the port closed: wait without sending.
  if (ndev_link_blocked(session->dev)) {
    backoff_start(&session->timer, seconds(1));
    return;
  }
  if (is_set(session->offer) && elapsed(session) > seconds(2)) {
    dhcpc_enter_state(session, &state_request);
    return;
  }
  (void)dhcpc_transmit(session);
}

// ---- request ----

int dhcpc_request_tx(dhcpc_session* session, dhcp_message* message, socket_address* peer) {
  // The server identifier and the requested address name the offer that was chosen, and
  // dhcpc_request_rx accepts only a reply that repeats both.
  u8 raw[4];
  session->server.s_addr.store(raw);
  if (int rc = dhcpmsg_store(message, dhcp_opt_server_id, raw, sizeof(raw))) return rc;
  session->offer.s_addr.store(raw);
  if (int rc = dhcpmsg_store(message, dhcp_opt_requested_address, raw, sizeof(raw))) return rc;
  *peer = ipv4_address(limited_broadcast, dhcp_server_port);
  return 0;
}

void dhcpc_request_rx(dhcpc_session* session, dhcp_message* message, const socket_address* peer, dhcp_type type,
                      in_addr server_id, in_addr) {
  if (peer->port.host() != dhcp_server_port) return;
  if (type != dhcp_type::ack && type != dhcp_type::none) return;
  // A server that sent no identifier left the zero address in session->server, so its reply, again
  // without one, still matches.
  if (!same(server_id, session->server)) return;
  in_addr yiaddr = dhcpmsg_header_address(message, dhcp_yiaddr);
  if (!same(yiaddr, session->offer)) return;

  // From here on dhcpc_transmit uses this as the client address and as the source of its packets.
  yiaddr.s_addr.store(session->local.address);
  // Registered before any ProxyDHCP step, so the address settings stand even if that step finds
  // nothing.
  if (int rc = cfg_register_block(&message->settings, &session->dev->settings.block, "dhcp")) {
    dhcpc_finish(session, rc);
    return;
  }
  if (session->proxy_offer && !session->no_pxedhcp) {
    if (dhcpc_has_pxe_options(session->proxy_offer)) {
      dhcpc_conclude(session, session->proxy_offer, nullptr, "proxydhcp");
      return;
    }
    dhcpc_enter_state(session, &state_proxy);
    return;
  }
  dhcpc_finish(session, 0);
}

// Has no deadline of its own: resending goes on until dhcpc_timer_expired is told that the timer
// is over its limit.
void dhcpc_request_expired(dhcpc_session* session) { (void)dhcpc_transmit(session); }

// ---- ProxyDHCP ----

int dhcpc_proxy_tx(dhcpc_session* session, dhcp_message* message, socket_address* peer) {
  u8 raw[4];
  session->proxy_server.s_addr.store(raw);
  if (int rc = dhcpmsg_store(message, dhcp_opt_server_id, raw, sizeof(raw))) return rc;
  *peer = ipv4_address(session->proxy_server, pxe_server_port);
  return 0;
}

void dhcpc_proxy_rx(dhcpc_session* session, dhcp_message* message, const socket_address* peer, dhcp_type type,
                    in_addr, in_addr pseudo_id) {
  if (peer->port.host() != pxe_server_port) return;
  if (type != dhcp_type::ack && type != dhcp_type::offer) return;
  // The identifier is only what the packet says; the answer to our
  // unicast comes from the server itself, not from any host on the link.
  if (!same(pseudo_id, session->proxy_server) || !same(address_of(peer), session->proxy_server)) return;
  // A reply without boot information is ignored, and the retries go on until dhcpc_proxy_expired
  // gives up.
  if (!dhcpc_has_pxe_options(message)) return;
  dhcpc_conclude(session, message, nullptr, "proxydhcp");
}

void dhcpc_proxy_expired(dhcpc_session* session) {
  // The configuration stands without ProxyDHCP.
  if (elapsed(session) > seconds(2)) {
    dhcpc_finish(session, 0);
    return;
  }
  (void)dhcpc_transmit(session);
}

// ---- boot-server discovery ----

int dhcpc_pxebs_tx(dhcpc_session* session, dhcp_message* message, socket_address* peer) {
  u8 item[4] = {session->pxe_type[0], session->pxe_type[1], 0, 0};
  if (int rc = dhcpmsg_store(message, dhcp_pxe_boot_item, item, sizeof(item))) return rc;
  in_addr target = *session->current_attempt;
  u16 port = same(target, limited_broadcast) ? dhcp_server_port : pxe_server_port;
  *peer = ipv4_address(target, port);
  return 0;
}

void dhcpc_pxebs_rx(dhcpc_session* session, dhcp_message* message, const socket_address* peer, dhcp_type type,
                    in_addr, in_addr pseudo_id) {
  u16 port = peer->port.host();
  if (port != pxe_server_port && port != dhcp_server_port) return;
  if (type != dhcp_type::ack) return;
  u8 item[2];
  if (dhcpmsg_fetch(message, dhcp_pxe_boot_item, item, sizeof(item)) < 2) return;
  if (memcmp(item, session->pxe_type, sizeof(item)) != 0) return;
  // A server asked by unicast answers from its own address, and a listed
  // server is the one the datagram comes from, not only the one it names.
  in_addr source = address_of(peer);
  in_addr target = *session->current_attempt;
  // After a broadcast or multicast request the answering address can't be known in advance, so
  // only a unicast target is compared with the source.
  if (!same(target, limited_broadcast) && !ipv4_is_multicast(target) && !same(source, target)) return;
  if (session->accept) {
    // The list ends at a zero address. The walk looks for the identifier, and the entry found must
    // equal the sender as well; an empty list refuses every reply.
    in_addr* server = session->accept;
    while (is_set(*server) && !same(*server, pseudo_id)) server++;
    if (!is_set(*server) || !same(*server, source)) return;
  }
  dhcpc_conclude(session, message, nullptr, "pxebs");
}

void dhcpc_pxebs_expired(dhcpc_session* session) {
  // Each address gets about three seconds, judged when the timer expires. Re-entering the state
  // restarts both clock and timer for the next address, and the zero entry ends the run.
  if (elapsed(session) > seconds(3)) {
    session->current_attempt++;
    if (!is_set(*session->current_attempt)) {
      dhcpc_finish(session, timed_out);
      return;
    }
    dhcpc_enter_state(session, &state_pxebs);
    return;
  }
  (void)dhcpc_transmit(session);
}

// The two closing numbers of each state are the shortest and longest retry waits in seconds, which
// dhcpc_enter_state turns into ticks.
constinit const dhcpc_state state_discovery = {
    "discovery", dhcpc_discovery_tx, dhcpc_discovery_rx, dhcpc_discovery_expired, dhcp_type::discover, 1, 10};
constinit const dhcpc_state state_request = {
    "request", dhcpc_request_tx, dhcpc_request_rx, dhcpc_request_expired, dhcp_type::request, 0, 10};
constinit const dhcpc_state state_proxy = {
    "ProxyDHCP", dhcpc_proxy_tx, dhcpc_proxy_rx, dhcpc_proxy_expired, dhcp_type::request, 0, 10};
constinit const dhcpc_state state_pxebs = {
    "PXEBS", dhcpc_pxebs_tx, dhcpc_pxebs_rx, dhcpc_pxebs_expired, dhcp_type::request, 1, 10};

// ---- transmission and reception ----

int dhcpc_transmit(dhcpc_session* session) {
  // Restarted before anything can fail, so a failed send is tried again at the next expiry; this
  // lets the expiry handlers ignore the result.
  backoff_start_default(&session->timer);

  iochunk_handle chunk = transfer_alloc_chunk(&session->xfer, dhcp_buffer_size);
  if (!chunk) return no_memory;
  u8* packet = static_cast<u8*>(iochunk_put(chunk.get(), dhcp_buffer_size));

  dhcp_message message{};
  in_addr client = address_of(&session->local);
  if (int rc = dhcpc_build_request(&message, session->dev, session->state->sends, session->xid, client, packet,
                                   dhcp_buffer_size))
    return rc;

  session->transmissions++;
  // The count goes up in steps of four and leaves the low two bits for an offer (2) and a
  // ProxyDHCP offer (1): the third packet with both carries 3 * 4 + 2 + 1 = 15. The count isn't
  // reset between states.
  u32 secs = session->transmissions * 4;
  if (is_set(session->offer)) secs += 2;
  if (session->proxy_offer) secs += 1;
  store_be16(packet + dhcp_secs, static_cast<u16>(secs));

  socket_address peer{};
  if (int rc = session->state->transmit(session, &message, &peer)) return rc;

  // Must follow the state's transmit, whose options add to options.used.
  iochunk_unput(chunk.get(), dhcp_buffer_size - (dhcp_header_length + message.options.used));
  transfer_meta meta{};
  meta.source = &session->local;
  meta.destination = &peer;
  meta.netdev = session->dev;
  return transfer_deliver(&session->xfer, chunk.take(), &meta);
}

int dhcpc_receive(dhcpc_session* session, iochunk_handle chunk, const transfer_meta* meta) {
  if (!meta || !meta->source) return rejected;
  size_t length = iochunk_len(chunk.get());
  // Nothing of a datagram shorter than the header is looked at.
  if (length < dhcp_header_length) return truncated;
  // Works on a copy, so the message can outlive the network buffer when discovery keeps it as the
  // ProxyDHCP offer.
  dhcp_message* message = dhcpmsg_copy(chunk->data, length);
  if (!message) return no_memory;
  chunk.reset();

  dhcp_type type = dhcpmsg_type(message);
  in_addr server_id = dhcpmsg_address(message, dhcp_opt_server_id);
  // server_id is only what the option says, while pseudo_id falls back to siaddr and then to the
  // sender. A reply with neither option nor siaddr has an unset server_id and the sender as its
  // pseudo_id.
  in_addr pseudo_id = server_id;
  if (!is_set(pseudo_id)) pseudo_id = dhcpmsg_header_address(message, dhcp_siaddr);
  if (!is_set(pseudo_id)) pseudo_id = address_of(meta->source);

  int rc = 0;
  const link_layer* ll = session->dev->ll;
  size_t chaddr_length = ll->link_address_length < dhcp_chaddr_size ? ll->link_address_length : dhcp_chaddr_size;
  // Broadcast replies meant for other clients can reach this socket too; the transaction number
  // and the hardware address sort them out.
  if (memcmp(message->header + dhcp_xid, &session->xid, sizeof(session->xid)) != 0 ||
      memcmp(message->header + dhcp_chaddr, session->dev->link_address, chaddr_length) != 0) {
    rc = rejected;
  } else {
    // The state's receive may finish the exchange; the reference the
    // socket's delivery holds keeps the session alive meanwhile.
    session->state->receive(session, message, meta->source, type, server_id, pseudo_id);
  }
  dhcpmsg_put(message);
  return rc;
}

void dhcpc_timer_expired(backoff_timer* timer, u32 over_limit) {
  dhcpc_session* session = owner_at<dhcpc_session>(timer, offsetof(dhcpc_session, timer));
  // Discovery waits out a spanning-tree block however long it lasts.
  bool waiting_for_link = session->state == &state_discovery && ndev_link_blocked(session->dev);
  if (over_limit && !waiting_for_link) {
    dhcpc_finish(session, timed_out);
    return;
  }
  session->state->expired(session);
}

constexpr iface_op dhcpc_job_ops[] = {iface_op_entry<&iface_close, &dhcpc_finish>()};
constexpr iface_desc dhcpc_job_desc = iface_desc_of<dhcpc_session>(offsetof(dhcpc_session, job), dhcpc_job_ops);

constexpr iface_op dhcpc_xfer_ops[] = {
    iface_op_entry<&transfer_deliver, &dhcpc_receive>(),
    iface_op_entry<&iface_close, &dhcpc_finish>(),
};
constexpr iface_desc dhcpc_xfer_desc =
    iface_desc_of<dhcpc_session>(offsetof(dhcpc_session, xfer), dhcpc_xfer_ops);

// The extra bytes follow the session and hold the address list that attempts points to.
// dhcpc_start asks for none, so in its sessions that pointer leads past the block and must not be
// read.
dhcpc_session* dhcpc_alloc(network_device* dev, size_t extra) {
  auto* session = static_cast<dhcpc_session*>(malloc_zeroed(sizeof(dhcpc_session) + extra));
  if (!session) return nullptr;
  session->refcnt.release = dhcpc_free;
  iface_init(&session->job, &dhcpc_job_desc, &session->refcnt);
  iface_init(&session->xfer, &dhcpc_xfer_desc, &session->refcnt);
  backoff_init(&session->timer, dhcpc_timer_expired, &session->refcnt);
  session->dev = ndev_get(dev);
  session->local = ipv4_address(in_addr{}, dhcp_client_port);
  session->attempts = reinterpret_cast<in_addr*>(session + 1);
  return session;
}

// Falls back to random() when the generator isn't valid or fails, so a number is returned in every
// case.
u32 draw_xid() {
  u32 xid = 0;
  if (system_csprng.valid &&
      csprng_generate(&system_csprng, nullptr, 0, false, &xid, sizeof(xid)) == 0)
    return xid;
  return static_cast<u32>(random());
}

// Opens the socket and starts in the state; on failure the exchange ends
// with the error, which is returned.
int dhcpc_launch(dhcpc_session* session, iface* job, const dhcpc_state* state) {
  socket_address peer{};
  peer.family = socket_family::ipv4;
  int rc = opener_open_socket(&session->xfer, socket_kind::datagram, &peer, &session->local);
  if (rc == 0) {
    dhcpc_enter_state(session, state);
    // The job is linked only on success; after a failure the caller learns the error from the
    // return value alone.
    iface_attach_both(&session->job, job);
  } else {
    dhcpc_finish(session, rc);
  }
  // The links keep the exchange alive from here on.
  refcounter_drop(&session->refcnt);
  return rc;
}

}  // namespace

int dhcpc_start(iface* job, network_device* dev) {
  dhcpc_session* session = dhcpc_alloc(dev, 0);
  if (!session) return no_memory;
  session->xid = draw_xid();
  dhcp_last_xid = session->xid;
  return dhcpc_launch(session, job, &state_discovery);
}

int dhcpc_start_bootserver(iface* job, network_device* dev, u16 type) {
  setting_descriptor servers_desc{};
  servers_desc.name = "";
  servers_desc.tag = dhcp_pxe_boot_servers;
  // The first fetch passes no buffer and only asks for the length; a negative result counts as an
  // empty list.
  int servers_length = cfg_fetch_raw(nullptr, &servers_desc, nullptr, 0);
  if (servers_length < 0) servers_length = 0;

  // Three extra entries hold multicast, broadcast and the closing zero. For one listed type with
  // two servers, servers_length is 3 + 8 = 11 and room is 12 + 11 = 23 bytes, or five whole
  // entries: multicast, broadcast, two servers and the end. The raw list is copied in behind that
  // room.
  size_t room = 3 * sizeof(in_addr) + static_cast<size_t>(servers_length);
  dhcpc_session* session = dhcpc_alloc(dev, room + static_cast<size_t>(servers_length));
  if (!session) return no_memory;
  u8* servers = reinterpret_cast<u8*>(session->attempts) + room;
  if (servers_length > 0)
    servers_length = cfg_fetch_raw(nullptr, &servers_desc, servers, static_cast<size_t>(servers_length));

  in_addr ip{};
  (void)cfg_fetch_ipv4(&dev->settings.block, &setting_ip, &ip);
  ip.s_addr.store(session->local.address);
  // The low byte goes first: type 0x0102 is stored as 02 01.
  session->pxe_type[0] = static_cast<u8>(type & 0xff);
  session->pxe_type[1] = static_cast<u8>(type >> 8);

  setting_descriptor control_desc{};
  control_desc.name = "";
  control_desc.tag = dhcp_pxe_discovery_control;
  setting_descriptor multicast_desc{};
  multicast_desc.name = "";
  multicast_desc.tag = dhcp_pxe_multicast_address;
  // Value 1 drops the broadcast address, 2 drops the multicast address and 4 limits answers to
  // listed servers. A control of 3 therefore leaves only the listed servers to ask.
  u64 control = cfg_fetch_unsigned(nullptr, &control_desc);

  in_addr* next = session->attempts;
  in_addr* const limit = session->attempts + room / sizeof(in_addr) - 1;
  in_addr multicast{};
  if (!(control & 2) && cfg_fetch_ipv4(nullptr, &multicast_desc, &multicast) >= 0 && is_set(multicast))
    *next++ = multicast;
  if (!(control & 1)) *next++ = limited_broadcast;
  // Taken after multicast and broadcast were added, so the accepted list starts at the first
  // listed server and shares the closing zero.
  if (control & 4) session->accept = next;

  size_t at = 0;
  size_t length = servers_length > 0 ? static_cast<size_t>(servers_length) : 0;
  // An entry is two type bytes, a count and four bytes per server, so a count of 2 makes 11 bytes.
  // An entry that claims more than is left ends the walk, which keeps length - at from wrapping.
  while (length - at >= 3) {
    size_t count = servers[at + 2];
    size_t entry = 3 + count * 4;
    if (entry > length - at) break;
    if (servers[at] == session->pxe_type[0] && servers[at + 1] == session->pxe_type[1]) {
      // limit is the last entry and stays free for the closing zero.
      for (size_t i = 0; i < count && next < limit; i++) *next++ = in_addr{be32::load(servers + at + 3 + i * 4)};
    }
    at += entry;
  }
  *next = in_addr{};

  // With no address to ask, dropping the reference frees the session and, through dhcpc_free,
  // gives back the device; job is left untouched.
  if (!is_set(session->attempts[0])) {
    refcounter_drop(&session->refcnt);
    return rejected;
  }
  // Set before the launch, since the pxebs handlers read through it without a check.
  session->current_attempt = session->attempts;
  return dhcpc_launch(session, job, &state_pxebs);
}

int bootserver_discover_run(network_device* dev, u16 type) {
  char text[48];
  snprintf(text, sizeof(text), "PXEBS (%s type %d)", dev->name, type);
  // After an error no job is attached, so there would be nothing to wait for.
  if (int rc = dhcpc_start_bootserver(&jobmon_iface, dev, type)) return rc;
  return jobmon_wait(text, 0);
}

}  // namespace vesk
