// Frame transmit through a device's link layer and dispatch of received
// frames to their handlers.
#include "net/frame.h"

#include "core.h"
#include "net/link_layer.h"
#include "net/netdevice.h"

namespace vesk {

int link_transmit(iochunk_handle chunk, network_device* dev, const frame_handler* handler,
                  const void* ll_dest, const void* ll_source) {
  const link_layer* ll = dev->ll;
  // Answers built in place in received buffers have only the headroom
  // the received headers left; the push must not run in front of it.
  int rc = iochunk_check_headroom(chunk.get(), ll->header_length);
  if (rc == 0) rc = ll->push(dev, chunk.get(), ll_dest, ll_source, handler->protocol);
  if (rc) {
    ndev_account_send(dev, chunk.take(), rc);
    return rc;
  }
  return ndev_send(dev, chunk.take());
}

int frame_dispatch(iochunk_handle chunk, network_device* dev, be16 net_proto, const void* ll_dest,
                   const void* ll_source, u32 ll_flags) {
  for (const frame_handler* handler : frame_handlers) {
    if (handler->protocol == net_proto)
      return handler->receive(chunk.take(), dev, ll_dest, ll_source, ll_flags);
  }
  return error_code(errnum::enotsup, errfile_netdevice);
}

}  // namespace vesk
