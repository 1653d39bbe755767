// The subnet-management agent: the attribute handlers that answer the
// subnet manager's queries about this port and apply what it sets. Each
// rewrites the received MAD into a GetResp in place and sends it back to
// the request's source.
#pragma once

#include "core.h"
#include "net/infiniband/ib_mad.h"

namespace vesk {

// Subnet-management attribute ids.
enum : u16 {
  ib_attr_node_description = 0x0010,
  ib_attr_node_info = 0x0011,
  ib_attr_guid_info = 0x0014,
  ib_attr_port_info = 0x0015,
  ib_attr_pkey_table = 0x0016,
};

// The status a refused Set is answered with.
constexpr u16 ibsma_status_unsupported = 0x0003;

void ibsma_node_info(ib_port_device* dev, ib_mad_channel* channel, u8* mad, const ib_ud_addr* source);
void ibsma_node_description(ib_port_device* dev, ib_mad_channel* channel, u8* mad, const ib_ud_addr* source);
void ibsma_guid_info(ib_port_device* dev, ib_mad_channel* channel, u8* mad, const ib_ud_addr* source);
void ibsma_port_info(ib_port_device* dev, ib_mad_channel* channel, u8* mad, const ib_ud_addr* source);
void ibsma_pkey_table(ib_port_device* dev, ib_mad_channel* channel, u8* mad, const ib_ud_addr* source);

}  // namespace vesk
