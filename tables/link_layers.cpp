// The framings of network devices.
#include "infiniband.h"
#include "net/ethernet.h"
#include "net/link_layer.h"
#include "wireless.h"

namespace vesk {

constexpr const link_layer* link_layer_records[] = {
    &ether_link_layer,
    &ipoib_link_layer,
    &wlan_link_layer,
};

constinit table<const link_layer*> link_layers = link_layer_records;

}  // namespace vesk
