/*
 * Puts a PXE Base Code interface on an EFI handle and answers its calls from a reference-counted
 * record in which that interface is embedded. pxebc_install builds the record and runs pxe_start
 * once, which chooses the network layer and fills the mode that the later calls read. DHCP and
 * TFTP calls block by running background processes until the stack reports an end. UDP calls
 * bracket their work with udp_before and udp_after, which share one socket between calls and leave
 * its closing to a deferred process; arriving datagrams wait in a queue until a read takes them.
 */
#include "efi/pxe_provider.h"

#include "core.h"
#include "efi/globals.h"
#include "efi/image_efi.h"
#include "efi/status.h"
#include "net.h"
#include "protocols.h"
#include "settings.h"

namespace vesk {

namespace {

// In front of every queued datagram, in host order.
struct datagram_head {
  // Compared by pointer in udp_read, so a datagram that came over a different network layer than
  // the provider's can be told apart and dropped.
  const frame_handler* net_proto;
  u16 dest_port;
  u16 src_port;
  u8 dest[16];
  u8 src[16];
};

// One record per installed handle. The firmware-facing interface, both stack interfaces and the
// deferred process are embedded, so their callbacks find the record by offset; moving the record
// would break them and the mode pointer.
struct pxe_provider {
  refcounter refcnt;
  network_device* dev;
  const char* name;
  list_node link;
  efi::handle handle;
  efi::pxe_base_code protocol;
  // The caller reads this directly through protocol.mode, so it has to stay valid for as long as
  // the interface is installed.
  efi::pxe_mode mode;
  const transport_network* network;
  // Over the caller's Mtftp buffer.
  databuf buffer;
  iface tftp;
  // What the TFTP side is told by tftp_window; set anew by pxe_mtftp before the transfer is
  // opened.
  u64 window;
  // Holds transfer_in_progress while pxe_mtftp waits, then the final result, where 0 is success.
  int tftp_status;
  iface udp;
  // True exactly while one efiimg_host claim is held for the socket, which keeps the +1 and -1
  // calls paired.
  bool udp_open;
  // Datagrams in order of arrival, each with a datagram_head pushed in front of its payload;
  // emptied when the socket closes.
  iochunk_queue received;
  bgproc deferred_close;
};

// A nonzero code of its own, so that waiting differs from both success, which is 0, and the error
// of a failed transfer.
constexpr int transfer_in_progress = error_code(errnum::einprogress, errfile_efi_pxe);

// An empty list is a head that points to itself in both directions, set up at compile time so no
// initialisation call has to come first.
constinit list_node providers = {&providers, &providers};

// Works because callers get a pointer to the protocol member itself; a copy of the interface
// passed as self would lead to the wrong record.
pxe_provider* provider_of(efi::pxe_base_code* self) {
  return owner_at<pxe_provider>(self, offsetof(pxe_provider, protocol));
}

// The cap of 16 matches the address arrays in datagram_head and the v6 view of ip_address, so the
// result can be used as a copy length for either. For IPv4 it is 4. Needs p->network, which
// pxe_start sets.
u8 address_length(const pxe_provider* p) {
  u8 length = p->network->net_proto->address_length;
  return length < 16 ? length : 16;
}

// ---- the fixed buffer under Mtftp ----

int fixed_resize(databuf*, u64) { return error_code(errnum::erange, errfile_efi_pxe); }
// The caller has to keep offset plus length within the buffer; nothing is checked at this point,
// and growth is what fixed_resize refuses.
void fixed_write(databuf* b, u64 offset, const void* data, u64 length) {
  memcpy(static_cast<u8*>(b->data) + offset, data, length);
}
constexpr databuf_ops fixed_ops = {fixed_resize, fixed_write, nullptr, nullptr};

// ---- the TFTP interface ----

void tftp_finish(pxe_provider* p, int status) {
  // The first status wins: when tftp_deliver has already recorded an error, a later close with
  // another status cannot replace it, and pxe_mtftp returns the original cause.
  if (p->tftp_status == transfer_in_progress) p->tftp_status = status;
  // Reset, not terminated: the interface serves the next Mtftp too.
  iface_reset(&p->tftp, status);
}

int tftp_deliver(pxe_provider* p, iochunk_handle chunk, const transfer_meta* meta) {
  // A failed delivery ends the transfer at once, which also releases the loop in pxe_mtftp;
  // otherwise that loop would go on waiting for a transfer that can no longer complete.
  int rc = databuf_deliver(&p->buffer, chunk.take(), meta);
  if (rc != 0) tftp_finish(p, rc);
  return rc;
}

u64 tftp_window(pxe_provider* p) { return p->window; }

constexpr iface_op tftp_ops[] = {
    iface_op_entry<&transfer_deliver, &tftp_deliver>(),
    iface_op_entry<&transfer_window, &tftp_window>(),
    iface_op_entry<&iface_close, &tftp_finish>(),
};
constexpr iface_desc tftp_desc = iface_desc_of<pxe_provider>(offsetof(pxe_provider, tftp), tftp_ops);

// ---- the UDP socket ----

void udp_close(pxe_provider* p, int status);

// Turns an arriving datagram into a queue entry by putting its addresses and ports in front of the
// payload, since the metadata is only at hand during this call. Filtering is left to udp_read,
// because the criteria arrive with each read.
int udp_deliver(pxe_provider* p, iochunk_handle chunk, const transfer_meta* meta) {
  if (!meta->source || !meta->destination) return error_code(errnum::einval, errfile_efi_pxe);
  const transport_network* network = transport_find_network(meta->source->family);
  if (!network) return error_code(errnum::enotsup, errfile_efi_pxe);
  size_t length = iochunk_len(chunk.get());
  // Without enough room in front, the payload is copied into a new chunk whose first
  // sizeof(datagram_head) bytes are reserved, so the push below always has space.
  if (iochunk_check_headroom(chunk.get(), sizeof(datagram_head)) != 0) {
    iochunk_handle roomy = iochunk_new(sizeof(datagram_head) + length);
    if (!roomy) return error_code(errnum::enomem, errfile_efi_pxe);
    iochunk_reserve(roomy.get(), sizeof(datagram_head));
    memcpy(iochunk_put(roomy.get(), length), chunk->data, length);
    chunk = roomy.take();
  }
  // Value-initialised so that the unused address bytes are zero; an IPv4 address fills just the
  // first 4 of 16.
  datagram_head head{};
  head.net_proto = network->net_proto;
  head.dest_port = meta->destination->port.host();
  head.src_port = meta->source->port.host();
  u8 n = network->net_proto->address_length < 16 ? network->net_proto->address_length : 16;
  memcpy(head.dest, meta->destination->address, n);
  memcpy(head.src, meta->source->address, n);
  memcpy(iochunk_push(chunk.get(), sizeof(head)), &head, sizeof(head));
  p->received.push(chunk.take());
  return 0;
}

constexpr iface_op udp_ops[] = {
    iface_op_entry<&transfer_deliver, &udp_deliver>(),
    iface_op_entry<&iface_close, &udp_close>(),
};
constexpr iface_desc udp_desc = iface_desc_of<pxe_provider>(offsetof(pxe_provider, udp), udp_ops);

// Serves as the close callback and as the direct way to close. Calling it again is harmless: the
// claim is given back only if udp_open was set, and the flag is cleared before the interface is
// reset, so a nested close cannot give it back twice.
void udp_close(pxe_provider* p, int status) {
  if (p->udp_open) efiimg_host().claim(-1);
  p->udp_open = false;
  // Keeps the rule that a scheduled deferred close implies an open socket, on which udp_before
  // relies.
  bgproc_remove(&p->deferred_close);
  iface_reset(&p->udp, status);
  p->received.clear();
}

void deferred_close_step(pxe_provider* p) { udp_close(p, 0); }

constexpr bgproc_desc deferred_close_desc =
    bgproc_desc_of(pxe_provider, deferred_close, deferred_close_step, bgproc_schedule::one_shot);

// Makes the socket ready for one call. A pending close is cancelled first, so that the process
// step udp_read may run cannot close the socket and empty the queue in the middle of the read.
int udp_before(pxe_provider* p) {
  if (bgproc_scheduled(&p->deferred_close)) {
    bgproc_remove(&p->deferred_close);
    return 0;
  }
  if (p->udp_open) return 0;
  // The flag and the claim follow only after a successful open, so a failure leaves nothing to
  // undo.
  int rc = udp_open_catchall(&p->udp);
  if (rc != 0) return rc;
  p->udp_open = true;
  efiimg_host().claim(+1);
  return 0;
}

// The socket stays open for the next call that comes before the next
// process step.
void udp_after(pxe_provider* p) {
  // The socket may have been closed by the stack during the call, in which case there is nothing
  // left to schedule.
  if (p->udp_open) bgproc_add(&p->deferred_close);
}

// Converts a firmware address and a host-order port to the stack's form. A null ip leaves the
// address all zero, and the scope carries the index of the provider's device.
socket_address pxe_address(const pxe_provider* p, const efi::ip_address* ip, u16 port) {
  socket_address sa{};
  sa.family = p->network->family;
  if (ip) memcpy(sa.address, ip->v6, address_length(p));
  sa.port = be16::from_host(port);
  sa.scope = static_cast<u16>(p->dev->index);
  return sa;
}

// ---- the mode ----

void fill_station(pxe_provider* p) {
  in_addr ip{}, mask{};
  if (cfg_fetch_ipv4(&p->dev->settings.block, &setting_ip, &ip) < 0) ip = in_addr{};
  if (cfg_fetch_ipv4(&p->dev->settings.block, &setting_netmask, &mask) < 0) mask = in_addr{};
  memset(&p->mode.station_ip, 0, sizeof(p->mode.station_ip));
  memset(&p->mode.subnet_mask, 0, sizeof(p->mode.subnet_mask));
  ip.s_addr.store(p->mode.station_ip.v4);
  mask.s_addr.store(p->mode.subnet_mask.v4);
}

// Where the options that the builder wrote end: the first pad or END
// tag after a walk over whole options, or the end of the packet.
u64 options_end(const efi::pxe_packet* packet) {
  // Steps over tag, length and value. With options starting at offset h and holding 53, 1, 5 and
  // then 0, the walk goes from h to h + 3 and returns h + 3.
  u64 at = dhcp_header_length;
  while (at < sizeof(packet->raw)) {
    u8 tag = packet->raw[at];
    if (tag == 0 || tag == dhcp_tag_end) return at;
    // A tag in the last byte has no length byte to read, so the packet counts as full.
    if (at + 1 >= sizeof(packet->raw)) return sizeof(packet->raw);
    // A length of up to 255 may carry the position past the end; the loop condition then stops the
    // walk and the packet size is returned.
    at += 2 + u64{packet->raw[at + 1]};
  }
  return sizeof(packet->raw);
}

// Builds one packet image; an END option goes right after the options.
efi::boolean fill_packet(pxe_provider* p, int (*build)(network_device*, void*, size_t),
                         efi::pxe_packet* packet) {
  // The zeros also act as the stop mark for options_end, which takes the first zero tag as the end
  // of what was built.
  memset(packet, 0, sizeof(*packet));
  // The returned 0 goes straight into the matching valid flag of the mode, so a packet that could
  // not be built is marked as absent and does not fail the caller.
  if (build(p->dev, packet->raw, sizeof(packet->raw)) != 0) return 0;
  u64 end = options_end(packet);
  // When the options reach the very end there is no room for the END tag, and none is written.
  if (end < sizeof(packet->raw)) packet->raw[end] = dhcp_tag_end;
  return 1;
}

// Rebuilds the three packets the stack can supply, with their flags. The proxy offer, discover and
// BIS packets are not touched; after pxe_start they are zero until pxe_set_packets fills them.
void fill_packets(pxe_provider* p) {
  p->mode.dhcp_discover_valid = fill_packet(p, pxe_dhcp_discover, &p->mode.dhcp_discover);
  p->mode.dhcp_ack_received = fill_packet(p, pxe_dhcp_ack, &p->mode.dhcp_ack);
  p->mode.pxe_reply_received = fill_packet(p, pxe_dhcp_boot_ack, &p->mode.pxe_reply);
}

// ---- the methods ----

efi::status EFIAPI pxe_start(efi::pxe_base_code* self, efi::boolean use_ipv6) {
  pxe_provider* p = provider_of(self);
  // Start wipes the whole mode, including a filter or packets set earlier, even when it then
  // refuses the request; started stays 0 in that case.
  memset(&p->mode, 0, sizeof(p->mode));
  p->mode.auto_arp = 1;
  p->mode.ttl = 16;
  p->mode.tos = 0;
  // With the promiscuous bit on by default, a read that uses the filter accepts any destination
  // until the caller sets a narrower filter.
  p->mode.ip_filter.filters = efi::pxe_filter_station_ip | efi::pxe_filter_broadcast |
                              efi::pxe_filter_promiscuous |
                              efi::pxe_filter_promiscuous_multicast;
  // No IPv6 network layer in this build.
  p->mode.ipv6_available = 0;
  p->mode.ipv6_supported = 0;
  if (use_ipv6) return efi::unsupported;
  p->network = transport_find_network(socket_family::ipv4);
  if (!p->network) return efi::unsupported;
  p->mode.using_ipv6 = 0;
  fill_station(p);
  fill_packets(p);
  p->mode.started = 1;
  return efi::success;
}

// Ends both kinds of traffic and drops queued datagrams, but leaves addresses and packets in the
// mode readable. It can be called on an interface that is already stopped.
efi::status EFIAPI pxe_stop(efi::pxe_base_code* self) {
  pxe_provider* p = provider_of(self);
  p->mode.started = 0;
  iface_reset(&p->tftp, 0);
  udp_close(p, 0);
  return efi::success;
}

// Runs the device's configurators to their end before returning, then refreshes addresses and
// packets so the mode shows the new lease. A configuration that ends without success is reported
// as a timeout, whatever its cause, and leaves the mode as it was.
efi::status EFIAPI pxe_dhcp(efi::pxe_base_code* self, efi::boolean) {
  pxe_provider* p = provider_of(self);
  efiimg_host().claim(+1);
  int rc = ndev_start_all_configurators(p->dev);
  if (rc == 0) {
    while (ndev_config_pending(p->dev)) bgproc_run_next();
    if (!ndev_config_succeeded(p->dev)) {
      rc = error_code(errnum::etimedout, errfile_efi_pxe);
    } else {
      fill_station(p);
      fill_packets(p);
    }
  }
  efiimg_host().claim(-1);
  return efi_status_from_rc(rc);
}

efi::status EFIAPI pxe_discover(efi::pxe_base_code*, u16, u16*, efi::boolean, void*) {
  return efi::unsupported;
}

// Downloads a file into the caller's memory and returns when the transfer has ended. Both accepted
// operations take the same TFTP path; the overwrite flag and the info argument are not read.
efi::status EFIAPI pxe_mtftp(efi::pxe_base_code* self, efi::pxe_tftp_op operation, void* buffer,
                             efi::boolean, u64* buffer_size, u64* block_size,
                             efi::ip_address* server_ip, const u8* filename, void*,
                             efi::boolean dont_use_buffer) {
  if (operation != efi::pxe_tftp_op::read_file && operation != efi::pxe_tftp_op::mtftp_read_file)
    return efi::unsupported;
  if (!buffer_size || !server_ip || !filename) return efi::invalid_parameter;
  // A null buffer is accepted only together with a size of 0.
  if (*buffer_size && !buffer) return efi::invalid_parameter;
  pxe_provider* p = provider_of(self);
  efiimg_host().claim(+1);
  // With dont_use_buffer set and *block_size at 512, the window is 512; otherwise the largest u64
  // stands for no limit from this side.
  p->window = dont_use_buffer && block_size ? *block_size : ~u64{0};
  p->buffer = databuf{buffer, 0, 0, &fixed_ops, *buffer_size};
  socket_address server = pxe_address(p, server_ip, 0);
  int rc;
  uri_parts* uri = uri_for_tftp(&server, reinterpret_cast<const char*>(filename));
  if (!uri) {
    rc = error_code(errnum::enotsup, errfile_efi_pxe);
  } else {
    // Set before the open, because a close callback may already come from within it; the status it
    // records must not be overwritten afterwards.
    p->tftp_status = transfer_in_progress;
    rc = opener_open_uri(&p->tftp, uri);
    uri_unref(uri);
    if (rc == 0) {
      while (p->tftp_status == transfer_in_progress) bgproc_run_next();
      rc = p->tftp_status;
    }
    // Also reached when the open failed, so the interface is detached and ready for the next call
    // on either path.
    iface_reset(&p->tftp, rc);
  }
  efiimg_host().claim(-1);
  return efi_status_from_rc(rc);
}

// The range 224 to 239 in the first byte is IPv4 multicast. The test fits no other family, which
// holds because pxe_start selects IPv4 only.
bool is_multicast(const pxe_provider*, const u8* address) {
  return address[0] >= 224 && address[0] <= 239;
}

bool passes_ip_filter(const pxe_provider* p, const u8* dest) {
  const efi::pxe_ip_filter& filter = p->mode.ip_filter;
  u8 n = address_length(p);
  if (filter.filters & efi::pxe_filter_promiscuous) return true;
  if ((filter.filters & efi::pxe_filter_promiscuous_multicast) && is_multicast(p, dest))
    return true;
  if ((filter.filters & efi::pxe_filter_broadcast) && n == 4 && dest[0] == 0xff &&
      dest[1] == 0xff && dest[2] == 0xff && dest[3] == 0xff)
    return true;
  if ((filter.filters & efi::pxe_filter_station_ip) &&
      memcmp(dest, p->mode.station_ip.v6, n) == 0)
    return true;
  // SetIpFilter keeps the count within the list.
  for (u32 i = 0; i < filter.ip_count && i < efi::pxe_ip_filter_max; i++)
    if (memcmp(dest, filter.ip_list[i].v6, n) == 0) return true;
  return false;
}

// Each criterion must either be waived by its flag or be given and equal; a null pointer without
// the flag matches nothing. The filter flag is tested before the any-destination flag, so with
// both set the filter decides and dest_ip is not looked at.
bool passes(const pxe_provider* p, u16 op_flags, const datagram_head& head,
            const efi::ip_address* dest_ip, const u16* dest_port, const efi::ip_address* src_ip,
            const u16* src_port) {
  u8 n = address_length(p);
  if (!(op_flags & efi::pxe_udp_any_dest_port) && (!dest_port || *dest_port != head.dest_port))
    return false;
  if (!(op_flags & efi::pxe_udp_any_src_port) && (!src_port || *src_port != head.src_port))
    return false;
  if (!(op_flags & efi::pxe_udp_any_src_ip) && (!src_ip || memcmp(src_ip->v6, head.src, n) != 0))
    return false;
  if (op_flags & efi::pxe_udp_use_filter) return passes_ip_filter(p, head.dest);
  if (op_flags & efi::pxe_udp_any_dest_ip) return true;
  return dest_ip && memcmp(dest_ip->v6, head.dest, n) == 0;
}

efi::status udp_read(pxe_provider* p, u16 op_flags, efi::ip_address* dest_ip, u16* dest_port,
                     efi::ip_address* src_ip, u16* src_port, u64* header_size, void* header,
                     u64* buffer_size, void* buffer) {
  // Runs at most one process step, so a read never waits: with nothing queued after that step the
  // caller gets a timeout and is expected to poll.
  if (p->received.empty()) bgproc_run_next();
  iochunk_handle chunk = p->received.pop();
  if (!chunk) return efi::timeout;
  datagram_head head;
  // Copied out because the head lies directly before the payload, at an address that need not be
  // aligned for a struct.
  memcpy(&head, chunk->data, sizeof(head));
  (void)iochunk_pull(chunk.get(), sizeof(head));  // pushed on arrival
  // The datagram has already left the queue, so one that doesn't match is discarded and not kept
  // for a later read with other criteria.
  if (head.net_proto != p->network->net_proto ||
      !passes(p, op_flags, head, dest_ip, dest_port, src_ip, src_port))
    return efi::timeout;
  u8 n = address_length(p);
  // Written after the match, so the arguments serve as criteria first and as results second, and
  // stay unchanged on a timeout.
  if (dest_ip) memcpy(dest_ip->v6, head.dest, n);
  if (dest_port) *dest_port = head.dest_port;
  if (src_ip) memcpy(src_ip->v6, head.src, n);
  if (src_port) *src_port = head.src_port;
  u64 left = iochunk_len(chunk.get());
  const u8* data = static_cast<const u8*>(chunk->data);
  // Splits the payload: with 20 bytes received and a header size of 8, the header gets 8 and the
  // buffer the other 12. A short datagram may use up its bytes in the header and leave 0 for the
  // buffer.
  if (header_size) {
    u64 count = *header_size < left ? *header_size : left;
    if (count) memcpy(header, data, count);
    *header_size = count;
    data += count;
    left -= count;
  }
  // If 12 bytes are left and the buffer holds 10, then 10 are copied, the size becomes 10 and the
  // result is buffer_too_small.
  u64 count = *buffer_size < left ? *buffer_size : left;
  if (count) memcpy(buffer, data, count);
  *buffer_size = count;
  // The rest of the datagram is lost.
  return count < left ? efi::buffer_too_small : efi::success;
}

efi::status EFIAPI pxe_udp_read(efi::pxe_base_code* self, u16 op_flags, efi::ip_address* dest_ip,
                                u16* dest_port, efi::ip_address* src_ip, u16* src_port,
                                u64* header_size, void* header, u64* buffer_size, void* buffer) {
  if (!buffer_size || (*buffer_size && !buffer)) return efi::invalid_parameter;
  if (header_size && *header_size && !header) return efi::invalid_parameter;
  pxe_provider* p = provider_of(self);
  int rc = udp_before(p);
  if (rc != 0) return efi_status_from_rc(rc);
  efi::status s = udp_read(p, op_flags, dest_ip, dest_port, src_ip, src_port, header_size, header,
                           buffer_size, buffer);
  // Done after a timeout as well, so a caller that polls in a loop finds the same socket and queue
  // on its next call.
  udp_after(p);
  return s;
}

// The largest UDP payload an IPv4 datagram carries.
constexpr u64 udp_payload_max = 65535 - 20 - 8;

efi::status EFIAPI pxe_udp_write(efi::pxe_base_code* self, u16 op_flags, efi::ip_address* dest_ip,
                                 u16* dest_port, efi::ip_address*, efi::ip_address* src_ip,
                                 u16* src_port, u64* header_size, void* header, u64* buffer_size,
                                 void* buffer) {
  if (!dest_ip || !dest_port || !buffer_size || (*buffer_size && !buffer))
    return efi::invalid_parameter;
  if (header_size && *header_size && !header) return efi::invalid_parameter;
  u64 head_length = header_size ? *header_size : 0;
  // Compared by subtraction, since adding two caller-supplied sizes could wrap around. The limit
  // is 65507, so a header of 8 leaves room for 65499 bytes in the buffer.
  if (head_length > udp_payload_max || *buffer_size > udp_payload_max - head_length)
    return efi::bad_buffer_size;
  pxe_provider* p = provider_of(self);
  int rc = udp_before(p);
  if (rc != 0) return efi_status_from_rc(rc);

  u16 port;
  // A source port is used as given only if the any-port flag is clear. Otherwise one is drawn, for
  // example 0x0035 becomes 0x0435, which is 1077, and handed back so the caller can read replies
  // on it.
  if (src_port && !(op_flags & efi::pxe_udp_any_src_port)) {
    port = *src_port;
  } else {
    // Bit 2 of the first byte in network order: at least 1024.
    port = static_cast<u16>(transport_random() | 0x0400);
    if (src_port) *src_port = port;
  }
  socket_address dest = pxe_address(p, dest_ip, *dest_port);
  // Without a source address the station address from the mode is used, which pxe_set_station_ip
  // may have changed.
  socket_address source = pxe_address(p, src_ip ? src_ip : &p->mode.station_ip, port);

  iochunk_handle chunk = transfer_alloc_chunk(&p->udp, head_length + *buffer_size);
  if (!chunk) {
    rc = error_code(errnum::enomem, errfile_efi_pxe);
  } else {
    // Header and buffer are appended one after the other and leave as a single datagram.
    if (head_length) memcpy(iochunk_put(chunk.get(), head_length), header, head_length);
    if (*buffer_size) memcpy(iochunk_put(chunk.get(), *buffer_size), buffer, *buffer_size);
    transfer_meta meta{};
    // The metadata points to locals of this function, so it is valid only during the delivery
    // call.
    meta.source = &source;
    meta.destination = &dest;
    meta.netdev = p->dev;
    rc = transfer_deliver(&p->udp, chunk.take(), &meta);
  }
  udp_after(p);
  return efi_status_from_rc(rc);
}

efi::status EFIAPI pxe_set_ip_filter(efi::pxe_base_code* self, efi::pxe_ip_filter* filter) {
  // A count beyond the list would make UdpRead compare past it.
  if (!filter || filter->ip_count > efi::pxe_ip_filter_max) return efi::invalid_parameter;
  // The filter is replaced as a whole, not merged; a refused one leaves the previous filter in
  // force.
  memcpy(&provider_of(self)->mode.ip_filter, filter, sizeof(*filter));
  return efi::success;
}

efi::status EFIAPI pxe_arp(efi::pxe_base_code*, efi::ip_address*, efi::mac_address*) {
  return efi::unsupported;
}

efi::status EFIAPI pxe_set_parameters(efi::pxe_base_code* self, efi::boolean* auto_arp,
                                      efi::boolean* send_guid, u8* ttl, u8* tos,
                                      efi::boolean* make_callbacks) {
  // A null argument leaves its field as it is, so a caller can change one value without knowing
  // the others.
  efi::pxe_mode& mode = provider_of(self)->mode;
  if (auto_arp) mode.auto_arp = *auto_arp;
  if (send_guid) mode.send_guid = *send_guid;
  if (ttl) mode.ttl = *ttl;
  if (tos) mode.tos = *tos;
  if (make_callbacks) mode.make_callbacks = *make_callbacks;
  return efi::success;
}

efi::status EFIAPI pxe_set_station_ip(efi::pxe_base_code* self, efi::ip_address* station_ip,
                                      efi::ip_address* subnet_mask) {
  // Changes the mode only, not the device's settings. The new address takes effect as the default
  // source of writes and in the station filter, until pxe_start or a successful pxe_dhcp fills it
  // from the settings again.
  efi::pxe_mode& mode = provider_of(self)->mode;
  if (station_ip) memcpy(&mode.station_ip, station_ip, sizeof(mode.station_ip));
  if (subnet_mask) memcpy(&mode.subnet_mask, subnet_mask, sizeof(mode.subnet_mask));
  return efi::success;
}

efi::status EFIAPI pxe_set_packets(efi::pxe_base_code* self, efi::boolean* dhcp_discover_valid,
                                   efi::boolean* dhcp_ack_received,
                                   efi::boolean* proxy_offer_received,
                                   efi::boolean* pxe_discover_valid,
                                   efi::boolean* pxe_reply_received,
                                   efi::boolean* pxe_bis_reply_received,
                                   efi::pxe_packet* dhcp_discover, efi::pxe_packet* dhcp_ack,
                                   efi::pxe_packet* proxy_offer, efi::pxe_packet* pxe_discover,
                                   efi::pxe_packet* pxe_reply, efi::pxe_packet* pxe_bis_reply) {
  // Flags and packets are independent: passing a packet does not set its valid flag, so the caller
  // has to pass both to make a new packet count.
  efi::pxe_mode& mode = provider_of(self)->mode;
  auto flag = [](efi::boolean& to, const efi::boolean* from) {
    if (from) to = *from;
  };
  auto packet = [](efi::pxe_packet& to, const efi::pxe_packet* from) {
    if (from) memcpy(&to, from, sizeof(to));
  };
  flag(mode.dhcp_discover_valid, dhcp_discover_valid);
  flag(mode.dhcp_ack_received, dhcp_ack_received);
  flag(mode.proxy_offer_received, proxy_offer_received);
  flag(mode.pxe_discover_valid, pxe_discover_valid);
  flag(mode.pxe_reply_received, pxe_reply_received);
  flag(mode.pxe_bis_reply_received, pxe_bis_reply_received);
  packet(mode.dhcp_discover, dhcp_discover);
  packet(mode.dhcp_ack, dhcp_ack);
  packet(mode.proxy_offer, proxy_offer);
  packet(mode.pxe_discover, pxe_discover);
  packet(mode.pxe_reply, pxe_reply);
  packet(mode.pxe_bis_reply, pxe_bis_reply);
  return efi::success;
}

// Copied into each record instead of being shared, because provider_of needs the interface inside
// the record and the mode pointer differs per device.
constexpr efi::pxe_base_code interface_template = {
    .revision = 0x10000,
    .start = pxe_start,
    .stop = pxe_stop,
    .dhcp = pxe_dhcp,
    .discover = pxe_discover,
    .mtftp = pxe_mtftp,
    .udp_write = pxe_udp_write,
    .udp_read = pxe_udp_read,
    .set_ip_filter = pxe_set_ip_filter,
    .arp = pxe_arp,
    .set_parameters = pxe_set_parameters,
    .set_station_ip = pxe_set_station_ip,
    .set_packets = pxe_set_packets,
    .mode = nullptr,
};

// Runs when the last reference goes and gives back the device reference taken in pxebc_install
// before the memory is released.
void provider_free(refcounter* counter) {
  auto* p = owner_at<pxe_provider>(counter, offsetof(pxe_provider, refcnt));
  ndev_put(p->dev);
  free(p);
}

pxe_provider* find(efi::handle h) {
  list_for_each(node, &providers) {
    pxe_provider* p = list_entry(node, pxe_provider, link);
    if (p->handle == h) return p;
  }
  return nullptr;
}

}  // namespace

int pxebc_install(efi::handle h, network_device* dev) {
  auto* p = static_cast<pxe_provider*>(malloc_zeroed(sizeof(pxe_provider)));
  if (!p) return error_code(errnum::enomem, errfile_efi_pxe);
  // Set before anything can drop the count, since the failure path below relies on it to free the
  // record.
  p->refcnt.release = provider_free;
  p->dev = ndev_get(dev);
  p->name = dev->name;
  list_init(&p->link);
  p->handle = h;
  p->protocol = interface_template;
  p->protocol.mode = &p->mode;
  iface_init(&p->tftp, &tftp_desc, &p->refcnt);
  iface_init(&p->udp, &udp_desc, &p->refcnt);
  p->received.init();
  bgproc_init(&p->deferred_close, &deferred_close_desc, &p->refcnt);
  // Without a network layer the methods still answer; Start reports it.
  (void)pxe_start(&p->protocol, 0);
  efi::handle handle = h;
  // The argument list is variadic and ends at a null; the cast makes that null a full-width
  // pointer.
  efi::status s = efi::bs()->install_multiple_protocol_interfaces(
      &handle, &efi::pxe_base_code_protocol_guid, &p->protocol,
      static_cast<const efi::guid*>(nullptr));
  if (s != efi::success) {
    // The record is not in the list yet, so dropping the reference is all the cleanup it needs.
    refcounter_drop(&p->refcnt);
    return rc_from_efi_status(s, errfile_efi_pxe);
  }
  // Listed only after the firmware accepted the interface, so pxebc_find never returns one that is
  // not installed.
  list_insert_back(&p->link, &providers);
  return 0;
}

void pxebc_uninstall(efi::handle h) {
  // A handle without a record is ignored. Otherwise the stop comes first, so that no transfer,
  // socket or deferred close is active when the interface and then the record go.
  pxe_provider* p = find(h);
  if (!p) return;
  (void)pxe_stop(&p->protocol);  // always succeeds
  (void)efi::bs()->uninstall_multiple_protocol_interfaces(
      h, &efi::pxe_base_code_protocol_guid, &p->protocol,
      static_cast<const efi::guid*>(nullptr));  // the record goes either way
  list_unlink(&p->link);
  refcounter_drop(&p->refcnt);
}

efi::pxe_base_code* pxebc_find(efi::handle h) {
  pxe_provider* p = find(h);
  return p ? &p->protocol : nullptr;
}

}  // namespace vesk
