// The Ethernet link layer and the address helpers that the "IPoIB" and
// "802.11" link layers share with it.
#pragma once

#include "core.h"
#include "net/link_layer.h"

namespace vesk {

struct network_device;

constexpr size_t eth_address_length = 6;
constexpr size_t eth_header_length = 14;
constexpr size_t eth_max_frame_length = 1514;

extern const link_layer ether_link_layer;
extern const u8 eth_broadcast[eth_address_length];

[[nodiscard]] int ether_push_header(network_device* dev, iochunk* chunk, const void* ll_dest, const void* ll_source,
                      be16 net_proto);
[[nodiscard]] int ether_pull_header(network_device* dev, iochunk* chunk, const void** ll_dest,
                      const void** ll_source, be16* net_proto, u32* flags);
void ether_copy_address(const u8* hw_address, u8* link_address);
const char* ether_address_text(const void* ll_address);
[[nodiscard]] int ether_multicast_address(socket_family family, const void* net_address, void* ll_address);
[[nodiscard]] int ether_compatible_address(const void* ll_address, void* eth_address);
[[nodiscard]] int ether_eui64(const void* ll_address, void* eui64);
// The Ethernet framing record; link layers that frame like Ethernet start
// from it and change what differs.
constexpr link_layer ether_framing() {
  return {
      .name = "Ethernet",
      .push = ether_push_header,
      .pull = ether_pull_header,
      .init_address = ether_copy_address,
      .address_text = ether_address_text,
      .multicast_address = ether_multicast_address,
      .eth_address = ether_compatible_address,
      .eui64 = ether_eui64,
      .protocol = be16::from_host(1),
      .hw_address_length = eth_address_length,
      .link_address_length = eth_address_length,
      .header_length = eth_header_length,
      .flags = 0,
  };
}

// A random, locally administered unicast address, for adapters without a
// valid one of their own.
void ether_random_local_address(u8* address);
// A device framed by Ethernet: maximum frame 1514 bytes, broadcast
// ff:ff:ff:ff:ff:ff. None when memory runs out.
[[nodiscard]] network_device* ether_create_device(size_t priv_size);

}  // namespace vesk
