// The network process: polls every device and passes each received frame
// up the stack; and the deferred-transmit reclaimer.
#include "core.h"
#include "net/frame.h"
#include "net/link_layer.h"
#include "net/netdevice.h"

namespace vesk {

namespace {

network_device* device_of(list_node* node) { return list_entry(node, network_device, link); }

}  // namespace


void ndev_receive_all(void*) {
  list_for_each(node, &ndev_devices) {
    network_device* dev = device_of(node);
    ndev_service(dev);
    if (dev->state & ndev_state_rx_suspended) continue;
    while (iochunk_handle chunk = ndev_take_received(dev)) {
      const void* ll_dest;
      const void* ll_source;
      be16 net_proto;
      u32 flags;
      // A frame the link layer cannot unframe is dropped uncounted.
      if (dev->ll->pull(dev, chunk.get(), &ll_dest, &ll_source, &net_proto, &flags) != 0) continue;
      if (int rc = frame_dispatch(chunk.take(), dev, net_proto, ll_dest, ll_source, flags))
        ndev_counters_record(&dev->rx_stats, rc);
    }
  }
}

size_t ndev_discard_deferred() {
  size_t freed = 0;
  list_for_each(node, &ndev_devices) {
    network_device* dev = device_of(node);
    if (iochunk_handle chunk = dev->tx_deferred.pop()) freed++;
  }
  return freed;
}

}  // namespace vesk
