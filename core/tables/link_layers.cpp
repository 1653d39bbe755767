// The framings of network devices.
#include "net/ethernet.h"
#include "net/link_layer.h"

namespace vesk {

// InfiniBand devices framed like Ethernet, with 8-byte hardware addresses.
// stand-in until IP over InfiniBand lands
static void ipoib_init_address(const u8* hw_address, u8* link_address) {
  link_address[0] = hw_address[0];
  link_address[1] = hw_address[1];
  link_address[2] = hw_address[2];
  link_address[3] = hw_address[5];
  link_address[4] = hw_address[6];
  link_address[5] = hw_address[7];
}
// stand-in until IP over InfiniBand lands
static constexpr link_layer ipoib_link_layer = {
    .name = "IPoIB",
    .push = ether_push_header,
    .pull = ether_pull_header,
    .init_address = ipoib_init_address,
    .address_text = ether_address_text,
    .multicast_address = ether_multicast_address,
    .eth_address = ether_compatible_address,
    .eui64 = ether_eui64,
    .protocol = 0x0100,
    .hw_address_length = 8,
    .link_address_length = 6,
    .header_length = 14,
    .flags = link_layer_broadcast_replies,
};

// 802.11 data frames to and from the access point.
// stand-in until the 802.11 stack lands
static constexpr link_layer wlan_link_layer = {
    .name = "802.11",
    .push = ether_push_header,
    .pull = ether_pull_header,
    .init_address = ether_copy_address,
    .address_text = ether_address_text,
    .multicast_address = ether_multicast_address,
    .eth_address = ether_compatible_address,
    .eui64 = ether_eui64,
    .protocol = 0x0100,
    .hw_address_length = 6,
    .link_address_length = 6,
    .header_length = 32,
    .flags = 0,
};

constexpr const link_layer* link_layer_records[] = {
    &ether_link_layer,
    &ipoib_link_layer,
    &wlan_link_layer,
};

constinit table<const link_layer*> link_layers = link_layer_records;

}  // namespace vesk
