// Frame handlers: the protocols carried directly in link-layer frames,
// and the two paths between them and the devices (transmit through the
// device's link layer, dispatch of received frames by protocol number).
#pragma once

#include "core.h"

namespace vesk {

struct network_device;

struct frame_handler {
  const char* name;
  // Owns the frame (data at the network header) whatever the result, which
  // only reports.
  int (*receive)(iochunk_handle chunk, network_device* dev, const void* ll_dest,
                 const void* ll_source, u32 ll_flags);
  // A network address of this protocol as text; may be absent.
  const char* (*address_text)(const void* net_address);
  be16 protocol;
  u8 address_length;
};

// The handlers in dispatch order (tables/frame_handlers.cpp).
extern constinit table<const frame_handler*> frame_handlers;

extern const frame_handler ipv4_frame_handler;
extern const frame_handler arp_frame_handler;
extern const frame_handler slow_frame_handler;
extern const frame_handler stp_frame_handler;
extern const frame_handler eapol_frame_handler;

// Frames the packet with the device's link layer and sends it. The buffer
// is consumed in every case.
[[nodiscard]] int link_transmit(iochunk_handle chunk, network_device* dev, const frame_handler* handler,
                  const void* ll_dest, const void* ll_source);
// Hands a received frame to the handler of its protocol number. The buffer
// is consumed in every case.
[[nodiscard]] int frame_dispatch(iochunk_handle chunk, network_device* dev, be16 net_proto, const void* ll_dest,
                   const void* ll_source, u32 ll_flags);

}  // namespace vesk
