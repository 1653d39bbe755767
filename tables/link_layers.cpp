// The framings of network devices.
#include "net/ethernet.h"
#include "net/link_layer.h"
#include "wireless.h"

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
static constexpr link_layer ipoib_link_layer = [] {
  link_layer framing = ether_framing();
  framing.name = "IPoIB";
  framing.init_address = ipoib_init_address;
  framing.protocol = be16::from_host(1);
  framing.hw_address_length = 8;
  framing.flags = link_layer_broadcast_replies;
  return framing;
}();

constexpr const link_layer* link_layer_records[] = {
    &ether_link_layer,
    &ipoib_link_layer,
    &wlan_link_layer,
};

constinit table<const link_layer*> link_layers = link_layer_records;

}  // namespace vesk
