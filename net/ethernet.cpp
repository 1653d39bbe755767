// The Ethernet link layer.
#include "net/ethernet.h"

#include "core.h"
#include "net/netdevice.h"

namespace vesk {

constinit const u8 eth_broadcast[eth_address_length] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

constinit const link_layer ether_link_layer = ether_framing();

int ether_push_header(network_device*, iochunk* chunk, const void* ll_dest, const void* ll_source,
                      be16 net_proto) {
  // Needs 14 bytes of headroom, which link_transmit checks before it calls. The destination goes
  // to offset 0, the source to 6 and the type to 12.
  u8* header = static_cast<u8*>(iochunk_push(chunk, eth_header_length));
  memcpy(header, ll_dest, eth_address_length);
  memcpy(header + 6, ll_source, eth_address_length);
  net_proto.store(header + 12);
  return 0;
}

int ether_pull_header(network_device*, iochunk* chunk, const void** ll_dest, const void** ll_source,
                      be16* net_proto, u32* flags) {
  // 802.3 frames carry their LLC header behind the 14 bytes, so at least
  // one byte of payload is needed to tell what the frame holds.
  if (iochunk_len(chunk) <= eth_header_length + 1) return error_code(errnum::einval, errfile_ethernet);
  // The address pointers handed out lead into the frame itself, so they last only as long as its
  // buffer.
  const u8* header = chunk->data;
  *ll_dest = header;
  *ll_source = header + 6;
  // A length such as 0x05dc has 5 in its high byte, so the two bytes behind the header replace it;
  // they stay in the frame for the handler. A type such as 0x0800 is kept.
  be16 type = be16::load(header + 12);
  iochunk_pull(chunk, eth_header_length);
  // A type field below 0x0600 is an 802.3 length; the DSAP and SSAP that
  // follow name the protocol.
  if (header[12] <= 5) type = be16::load(chunk->data);
  *net_proto = type;
  u32 f = 0;
  // The broadcast address has this bit set too, so it gets both flags.
  if (header[0] & 1) f |= link_flag_group;
  if (memcmp(header, eth_broadcast, eth_address_length) == 0) f |= link_flag_broadcast;
  *flags = f;
  return 0;
}

void ether_copy_address(const u8* hw_address, u8* link_address) {
  memcpy(link_address, hw_address, eth_address_length);
}

const char* ether_address_text(const void* ll_address) {
  // Holds 17 characters and the terminator. All calls share this buffer, so a text must be used or
  // copied before the next call.
  static constinit char text[18];
  const u8* a = static_cast<const u8*>(ll_address);
  snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

int ether_multicast_address(socket_family family, const void* net_address, void* ll_address) {
  const u8* net = static_cast<const u8*>(net_address);
  u8* out = static_cast<u8*>(ll_address);
  switch (family) {
    case socket_family::ipv4:
      out[0] = 0x01;
      out[1] = 0x00;
      out[2] = 0x5e;
      // The top bit is dropped, so 129 and 1 in the second octet give the same group address;
      // receivers have to tell such groups apart by the network address.
      out[3] = net[1] & 0x7f;
      out[4] = net[2];
      out[5] = net[3];
      return 0;
    case socket_family::ipv6:
      out[0] = 0x33;
      out[1] = 0x33;
      memcpy(out + 2, net + 12, 4);
      return 0;
    default:
      return error_code(errnum::enotsup, errfile_ethernet);
  }
}

int ether_compatible_address(const void* ll_address, void* eth_address) {
  memcpy(eth_address, ll_address, eth_address_length);
  return 0;
}

int ether_eui64(const void* ll_address, void* eui64) {
  const u8* a = static_cast<const u8*>(ll_address);
  u8* out = static_cast<u8*>(eui64);
  memcpy(out, a, 3);
  // The six bytes are split in the middle: a0 a1 a2 ff fe a3 a4 a5. The first octet is copied as
  // it is, its local bit included.
  out[3] = 0xff;
  out[4] = 0xfe;
  memcpy(out + 5, a + 3, 3);
  return 0;
}

void ether_random_local_address(u8* address) {
  for (size_t i = 0; i < eth_address_length; i++) address[i] = static_cast<u8>(random());
  // Clears the group bit, then sets the local one: a random 0xff becomes 0xfe, and 0x01 becomes
  // 0x02.
  address[0] &= ~0x01;
  address[0] |= 0x02;
}

network_device* ether_create_device(size_t priv_size) {
  network_device* dev = ndev_create(priv_size);
  if (!dev) return nullptr;
  dev->ll = &ether_link_layer;
  dev->max_pkt_len = eth_max_frame_length;
  dev->ll_broadcast = eth_broadcast;
  return dev;
}

}  // namespace vesk
