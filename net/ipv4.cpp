// IPv4 datagrams: send, receive and the reassembly of fragments.
#include "net/ipv4.h"

#include "core.h"
#include "net/arp.h"
#include "net/checksum.h"
#include "net/fragment.h"
#include "net/frame.h"
#include "net/link_layer.h"
#include "net/netdevice.h"
#include "net/transport.h"

namespace vesk {

namespace {

enum : size_t {
  ip_version_ihl = 0,
  ip_tos = 1,
  ip_total_length = 2,
  ip_ident = 4,
  ip_fragment = 6,
  ip_ttl = 8,
  ip_protocol = 9,
  ip_checksum = 10,
  ip_source = 12,
  ip_dest = 16,
};

enum : u16 {
  ip_fragment_more = 0x2000,
  ip_fragment_offset_mask = 0x1fff,
  // Offset and MF: DF and the reserved bit do not make a fragment.
  ip_fragment_any = 0x3fff,
};

constexpr u8 ip_default_ttl = 64;

// One status covers a bad header, a unicast datagram for another address and text that does not
// parse, so callers cannot tell these apart.
constexpr int malformed = error_code(errnum::einval, errfile_ipv4);

// Incremented before each use.
constinit u8 ident_counter = 0;

const u8* header_of(const iochunk* chunk) { return chunk->data; }

bool fragment_matches(const partial_datagram* partial, const iochunk* fragment, size_t) {
  const u8* first = header_of(partial->chunk.get());
  const u8* header = header_of(fragment);
  return memcmp(first + ip_source, header + ip_source, 4) == 0 &&
         memcmp(first + ip_ident, header + ip_ident, 2) == 0;
}

// The field counts in units of 8 bytes. The shift turns it into bytes and pushes the flag bits
// above bit 15, where the mask drops them: 0x20b9 becomes 0x105c8, then 0x05c8, which is byte
// 1480.
size_t fragment_offset(const iochunk* fragment, size_t) {
  return (u32{load_be16(header_of(fragment) + ip_fragment)} << 3) & 0xfff8;
}

bool fragment_more(const iochunk* fragment, size_t) {
  return load_be16(header_of(fragment) + ip_fragment) & ip_fragment_more;
}

// The reassembler knows nothing of IPv4 and asks these callbacks instead. They read the header at
// the start of each fragment, so fragments must be handed over with the header still in place.
constinit reassembly_table ipv4_reassembly = {
    .partials = list_self(ipv4_reassembly.partials),
    .matches = fragment_matches,
    .offset = fragment_offset,
    .more_fragments = fragment_more,
};

socket_address ipv4_sockaddr(const u8* address) {
  socket_address sa{};
  sa.family = socket_family::ipv4;
  memcpy(sa.address, address, 4);
  return sa;
}

int ipv4_receive(iochunk_handle chunk, network_device* dev, const void*, const void*, u32 ll_flags) {
  size_t len = iochunk_len(chunk.get());
  // The fixed 20 bytes must be present before any field is read. The header length field is then
  // checked from both sides, because the checksum below runs over that many bytes.
  if (len < ipv4_header_length) return malformed;
  const u8* header = header_of(chunk.get());
  if (header[ip_version_ihl] >> 4 != 4) return malformed;
  size_t hlen = size_t{header[ip_version_ihl] & 0x0fu} * 4;
  if (hlen < ipv4_header_length || hlen > len) return malformed;
  // The sum includes the stored checksum, so an intact header gives 0.
  if (transport_checksum(header, hlen) != 0) return malformed;
  size_t total = load_be16(header + ip_total_length);
  // A total length of 40 in a 46-byte buffer is accepted and the last 6 bytes are cut; a total
  // above the buffer length means a truncated datagram.
  if (total < hlen || total > len) return malformed;
  // Links pad short frames; the padding is not part of the datagram.
  iochunk_unput(chunk.get(), len - total);

  // A device without an address takes every unicast datagram, as it must
  // while DHCP runs; group frames are never filtered here.
  if (!(ll_flags & link_flag_group) && ipv4_device_has_address(dev) &&
      ipv4_owns_address(dev, header + ip_dest) != 0)
    return malformed;

  if (load_be16(header + ip_fragment) & ip_fragment_any) {
    // Reassembly takes the buffer and may return a different one, so the header pointer and hlen
    // are both renewed. No buffer back means there is nothing to deliver now, which is not an
    // error.
    chunk = fragment_reassemble(&ipv4_reassembly, chunk.take(), &hlen);
    if (!chunk) return 0;
    header = header_of(chunk.get());
  }

  socket_address source = ipv4_sockaddr(header + ip_source);
  socket_address dest = ipv4_sockaddr(header + ip_dest);
  u8 protocol = header[ip_protocol];
  // The pseudo-header is summed while the IP header is still at the front of the buffer; after the
  // pull the same call would read transport bytes as addresses.
  u16 pshdr = ipv4_pseudo_header_sum(chunk.get(), 0);
  iochunk_pull(chunk.get(), hlen);
  return transport_receive(chunk.take(), dev, protocol, &source, &dest, pshdr);
}

const char* ipv4_frame_text(const void* address) { return ipv4_address_text(address); }

}  // namespace

constinit const frame_handler ipv4_frame_handler = {
    .name = "IP",
    .receive = ipv4_receive,
    .address_text = ipv4_frame_text,
    .protocol = be16::from_host(0x0800),
    .address_length = 4,
};

constinit const transport_network ipv4_network = {
    .name = "IPv4",
    .family = socket_family::ipv4,
    .header_length = ipv4_header_length,
    .net_proto = &ipv4_frame_handler,
    .send = ipv4_send,
    .route_device = ipv4_route_device,
};

// Builds the 12 bytes in wire order: both addresses, a zero, the protocol and the payload length.
// The length comes from the buffer, not from the header, so padding must be gone by now: 60 bytes
// with a 20-byte header give 40.
u16 ipv4_pseudo_header_sum(const iochunk* chunk, u16 partial) {
  const u8* header = header_of(chunk);
  size_t hlen = size_t{header[ip_version_ihl] & 0x0fu} * 4;
  u8 pseudo[12];
  memcpy(pseudo, header + ip_source, 8);
  pseudo[8] = 0;
  pseudo[9] = header[ip_protocol];
  store_be16(pseudo + 10, static_cast<u16>(iochunk_len(chunk) - hlen));
  return ip_checksum_continue(partial, pseudo, sizeof(pseudo));
}

// Without a source the field stays zero unless a route fills it in, and a route's address replaces
// even a source the caller gave. The device passed in counts only when no route is found.
int ipv4_send(iochunk_handle chunk, const transport_protocol* tproto, socket_address* source,
              socket_address* dest, network_device* dev, u8* csum_field) {
  if (int rc = iochunk_check_headroom(chunk.get(), ipv4_header_length)) return rc;
  u8* header = static_cast<u8*>(iochunk_push(chunk.get(), ipv4_header_length));
  memset(header, 0, ipv4_header_length);
  // Version 4 and five 32-bit words, so a 20-byte header without options.
  header[ip_version_ihl] = 0x45;
  store_be16(header + ip_total_length, static_cast<u16>(iochunk_len(chunk.get())));
  header[ip_ttl] = ip_default_ttl;
  header[ip_protocol] = tproto->protocol;
  if (source) memcpy(header + ip_source, source->address, 4);
  memcpy(header + ip_dest, dest->address, 4);

  // The lookup may replace this copy with the gateway. The header keeps the final destination, and
  // only the link address is derived from the next hop.
  in_addr next_hop;
  memcpy(&next_hop, dest->address, sizeof(next_hop));
  in_addr netmask{};
  // The limited broadcast leaves by the caller's device: it is how DHCP
  // talks before the device has an address, hence a route.
  if (next_hop.s_addr != be32::from_host(0xffffffff)) {
    if (ipv4_route* route = ipv4_route_lookup(dest->scope, &next_hop)) {
      dev = route->dev.get();
      memcpy(header + ip_source, &route->address, 4);
      netmask = route->netmask;
    }
  }
  if (!dev) return error_code(errnum::enetunreach, errfile_ipv4);

  // The counter fills the high byte and the low four bits of each receive count fill the rest:
  // counter 1, 2 bad and 27 good frames give 0x012b.
  u32 ident = u32{++ident_counter} << 8 | (dev->rx_stats.bad & 15) << 4 | (dev->rx_stats.good & 15);
  store_be16(header + ip_ident, static_cast<u16>(ident));

  // The pseudo-header covers the source address, so this has to follow the route lookup. It
  // continues from the sum the transport already left in its field.
  if (csum_field) {
    u16 csum = ipv4_pseudo_header_sum(chunk.get(), checksum_field_load(csum_field));
    // In UDP a transmitted zero means that there is no checksum, so each transport names the value
    // to send in its place.
    if (csum == 0) csum = tproto->zero_csum;
    checksum_field_store(csum_field, csum);
  }
  // Comes last because it covers every other header field; a later change to the header would
  // invalidate it.
  checksum_field_store(header + ip_checksum, transport_checksum(header, ipv4_header_length));

  const void* ll_dest = nullptr;
  u8 ll_multicast[ndev_link_address_size];
  if ((next_hop.s_addr | netmask.s_addr) == be32::from_host(0xffffffff)) {
    ll_dest = dev->ll_broadcast;
  } else if (ipv4_is_multicast(next_hop)) {
    if (int rc = dev->ll->multicast_address(socket_family::ipv4, &next_hop, ll_multicast)) return rc;
    ll_dest = ll_multicast;
  }
  // Group destinations have a known link address and need no ARP, so they bypass the neighbour
  // cache.
  if (ll_dest) return link_transmit(chunk.take(), dev, &ipv4_frame_handler, ll_dest, dev->link_address);
  return nbcache_send(chunk.take(), dev, &ipv4_frame_handler, &next_hop, &arp_method, header + ip_source,
                      dev->link_address);
}

const char* ipv4_address_text(const void* address) {
  in_addr a;
  memcpy(&a, address, sizeof(a));
  return inet_ntoa(a);
}

const char* ipv4_sockaddr_text(const socket_address* address) { return ipv4_address_text(address->address); }

// Writes the four address bytes only; the family and the other fields remain the caller's to set.
int ipv4_sockaddr_parse(const char* text, socket_address* address) {
  in_addr a;
  if (!inet_aton(text, &a)) return malformed;
  memcpy(address->address, &a, sizeof(a));
  return 0;
}

size_t ipv4_discard_fragments() { return fragment_discard_oldest(&ipv4_reassembly); }

}  // namespace vesk
