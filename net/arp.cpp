// ARP requests, replies and learning.
#include "net/arp.h"

#include "core.h"
#include "net/frame.h"
#include "net/link_layer.h"
#include "net/netdevice.h"

namespace vesk {

namespace {

// Byte offsets of the fixed fields. The four addresses follow at offset 8, and their positions
// depend on the two length bytes.
enum : size_t {
  arp_hw_type = 0,
  arp_proto_type = 2,
  arp_hw_len = 4,
  arp_proto_len = 5,
  arp_operation = 6,
  arp_header_length = 8,
};

enum : u16 { arp_request = 1, arp_reply = 2 };

// Of the 144 bytes, 64 stay free in front for the link-layer header, leaving 80 for the packet.
// IPv4 over Ethernet needs 8 + 2 * (6 + 4) = 28.
constexpr size_t arp_buffer_size = 144;
constexpr size_t arp_headroom = 64;

constexpr int malformed = error_code(errnum::einval, errfile_arp);

// Returns null for a protocol without a table row, which arp_receive turns into a "protocol not
// supported" error.
const arp_owner_check* owner_check_for(be16 net_proto) {
  for (const arp_owner_check& check : arp_owner_checks)
    if (check.net_proto->protocol == net_proto) return &check;
  return nullptr;
}

int arp_receive(iochunk_handle chunk, network_device* dev, const void*, const void*, u32) {
  size_t len = iochunk_len(chunk.get());
  if (len < arp_header_length) return malformed;
  u8* packet = chunk->data;
  const arp_owner_check* check = owner_check_for(be16::load(packet + arp_proto_type));
  if (!check) return error_code(errnum::eprotonosupport, errfile_arp);
  const link_layer* ll = dev->ll;
  const frame_handler* net_proto = check->net_proto;
  // The lengths come from the packet, so they must match the device's link layer and the protocol
  // before they are used to place the addresses.
  size_t hlen = packet[arp_hw_len];
  size_t plen = packet[arp_proto_len];
  if (be16::load(packet + arp_hw_type) != ll->protocol || hlen != ll->link_address_length ||
      plen != net_proto->address_length)
    return malformed;
  // Both address pairs must lie inside the frame before any is read.
  if (len < arp_header_length + 2 * (hlen + plen)) return malformed;

  // With 6-byte hardware and 4-byte IPv4 addresses, these four land at offsets 8, 14, 18 and 24.
  u8* sender_hw = packet + arp_header_length;
  u8* sender_proto = sender_hw + hlen;
  u8* target_hw = sender_proto + plen;
  u8* target_proto = target_hw + hlen;

  (void)nbcache_learn(dev, net_proto, sender_proto, sender_hw);

  // Learning comes before this test, so replies teach the neighbour cache as well as requests.
  // Only a request goes on to be answered.
  if (load_be16(packet + arp_operation) != arp_request) return 0;
  // Zero means the address is ours; a request for another host is simply dropped without an error.
  if (check->owns(dev, target_proto) != 0) return 0;

  store_be16(packet + arp_operation, arp_reply);
  // Turns the request into its reply in place: the address pairs trade places, so our protocol
  // address becomes the sender's and the requester becomes the target. The sender's hardware
  // address then still holds what the request carried as target, hence the copy that follows.
  mem_exchange(sender_hw, target_hw, hlen + plen);
  memcpy(sender_hw, dev->link_address, hlen);
  return link_transmit(chunk.take(), dev, &arp_frame_handler, target_hw, dev->link_address);
}

}  // namespace

constinit const nbcache_method arp_method = {
    .name = "ARP",
    .send_request = arp_send_request,
};

constinit const frame_handler arp_frame_handler = {
    .name = "ARP",
    .receive = arp_receive,
    .address_text = arp_protocol_text,
    .protocol = be16::from_host(0x0806),
    .address_length = 0,
};

const char* arp_protocol_text(const void*) { return "<ARP>"; }

// Both target and source must point to as many bytes as the protocol's address length.
int arp_send_request(network_device* dev, const frame_handler* net_proto, const void* target,
                     const void* source) {
  iochunk_handle chunk = iochunk_new(arp_buffer_size);
  if (!chunk) return error_code(errnum::enomem, errfile_arp);
  iochunk_reserve(chunk.get(), arp_headroom);
  const link_layer* ll = dev->ll;
  size_t hlen = ll->link_address_length;
  size_t plen = net_proto->address_length;
  u8* packet = static_cast<u8*>(iochunk_put(chunk.get(), arp_header_length + 2 * (hlen + plen)));
  ll->protocol.store(packet + arp_hw_type);
  net_proto->protocol.store(packet + arp_proto_type);
  packet[arp_hw_len] = static_cast<u8>(hlen);
  packet[arp_proto_len] = static_cast<u8>(plen);
  store_be16(packet + arp_operation, arp_request);
  u8* at = packet + arp_header_length;
  memcpy(at, dev->link_address, hlen);
  memcpy(at + hlen, source, plen);
  // The target's hardware address is what is being asked for, so it is sent as zeros and the frame
  // goes to the broadcast address.
  memset(at + hlen + plen, 0, hlen);
  memcpy(at + 2 * hlen + plen, target, plen);
  return link_transmit(chunk.take(), dev, &arp_frame_handler, dev->ll_broadcast, dev->link_address);
}

}  // namespace vesk
