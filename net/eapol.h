// EAPOL: 802.1X frames, passed by packet type to the handlers of the
// security code.
#pragma once

#include "core.h"

namespace vesk {

struct network_device;

constexpr size_t eapol_header_length = 4;

struct eapol_handler {
  u8 type;
  // Gets the frame behind its 4-byte header and owns it whatever the
  // result.
  int (*receive)(iochunk_handle chunk, network_device* dev, const void* ll_dest, const void* ll_source,
                 u32 ll_flags);
};

// tables/eapol_handlers.cpp.
extern constinit table<eapol_handler> eapol_handlers;

}  // namespace vesk
