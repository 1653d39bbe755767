// The framings of network devices.
#include "net/ethernet.h"
#include "net/link_layer.h"
#include "infiniband.h"

namespace vesk {

// 802.11 data frames to and from the access point.
// stand-in until the 802.11 stack lands
static constexpr link_layer wlan_link_layer = [] {
  link_layer framing = ether_framing();
  framing.name = "802.11";
  framing.protocol = be16::from_host(1);
  framing.header_length = 32;
  return framing;
}();

constexpr const link_layer* link_layer_records[] = {
    &ether_link_layer,
    &ipoib_link_layer,
    &wlan_link_layer,
};

constinit table<const link_layer*> link_layers = link_layer_records;

}  // namespace vesk
