// The protocols carried in link-layer frames, in dispatch order.
#include "net/frame.h"

namespace vesk {

constexpr const frame_handler* frame_handler_records[] = {
    &ipv4_frame_handler,
    &arp_frame_handler,
    &slow_frame_handler,
    &stp_frame_handler,
    &eapol_frame_handler,
};

constinit table<const frame_handler*> frame_handlers = frame_handler_records;

}  // namespace vesk
