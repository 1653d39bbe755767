// Management datagrams: the two channels of an open port (SMI on queue
// pair 0, GSI on queue pair 1), the transactions waiting for a reply with
// their retransmissions, and the attribute handlers that take unsolicited
// MADs.
//
// MADs are 256-byte arrays in wire order; the offsets below are those of
// the InfiniBand management datagram formats (all fields big-endian).
#pragma once

#include "core.h"
#include "net/infiniband/ib_device.h"

namespace vesk {

// Common header.
constexpr size_t mad_base_version = 0;
constexpr size_t mad_mgmt_class = 1;
constexpr size_t mad_class_version = 2;
constexpr size_t mad_method = 3;
constexpr size_t mad_status = 4;
// Directed route: byte 6 is the hop pointer.
constexpr size_t mad_hop_pointer = 6;
constexpr size_t mad_tid = 8;
constexpr size_t mad_tid_length = 8;
constexpr size_t mad_attr_id = 16;
constexpr size_t mad_attr_mod = 20;
// Subnet management (both routings).
constexpr size_t mad_smp_data = 64;
constexpr size_t mad_smp_data_length = 64;
constexpr size_t mad_dr_return_path = 192;
// Subnet administration.
constexpr size_t mad_sa_comp_mask = 48;
constexpr size_t mad_sa_data = 56;

enum : u8 {
  mad_class_smp_lid = 0x01,
  mad_class_smp_dr = 0x81,
  mad_class_sa = 0x03,
};

enum : u8 {
  mad_method_get = 0x01,
  mad_method_set = 0x02,
  mad_method_get_resp = 0x81,
  mad_method_delete = 0x15,
};

// Bit 15 of the status of a directed-route MAD: the MAD travels back.
constexpr u16 mad_dr_direction = 0x8000;
// The Q_Key of every general-services queue pair.
constexpr u32 ib_gsi_qkey = 0x80010000;

struct ib_mad_channel {
  ib_port_device* dev;
  ib_cqueue* cq;
  ib_qpair* qp;
  // Pending ib_mad_request records, newest first.
  list_node requests;
};

struct ib_mad_request;

struct ib_mad_request_ops {
  // Runs exactly once per request (reply, time-out or channel
  // destruction); it destroys the request. The reply and its source are
  // none unless a reply came.
  void (*completed)(ib_port_device* dev, ib_mad_channel* channel, ib_mad_request* req, int status,
                    const u8* reply, const ib_ud_addr* source);
};

struct ib_mad_request {
  ib_mad_channel* channel;
  list_node links;
  backoff_timer timer;
  ib_ud_addr dest;
  u8 mad[ib_mad_length];
  const ib_mad_request_ops* op;
  void* owner_priv;
};

// An attribute handler (tables/ib_mad_handlers.cpp): takes unsolicited MADs
// of its class (bit 7, the routing, ignored), class version and attribute.
struct ibmad_attr_handler {
  u8 mgmt_class;
  u8 class_version;
  u16 attr_id;
  void (*handle)(ib_port_device* dev, ib_mad_channel* channel, u8* mad, const ib_ud_addr* source);
};
extern constinit table<ibmad_attr_handler> ibmad_attr_handlers;

[[nodiscard]] ib_mad_channel* ibmad_channel_create(ib_port_device* dev, u32 qp_type);
void ibmad_channel_destroy(ib_port_device* dev, ib_mad_channel* channel);
// Sends a copy of the MAD once; may change the MAD in place first (base
// version, a new transaction id when it has none, the directed-route
// fields). `dest` none: the queue pair's default address.
[[nodiscard]] int ibmad_send(ib_port_device* dev, ib_mad_channel* channel, u8* mad, const ib_ud_addr* dest);
// A pending transaction over a copy of the MAD; the first transmission
// happens on the next retry-timer step. `dest` none: the subnet manager's
// general-services queue pair.
[[nodiscard]] ib_mad_request* ibmad_request_create(ib_port_device* dev, ib_mad_channel* channel, const u8* mad,
                                                   const ib_ud_addr* dest, const ib_mad_request_ops* op);
void ibmad_request_destroy(ib_port_device* dev, ib_mad_channel* channel, ib_mad_request* req);
// The subnet manager's general-services address of the port.
ib_ud_addr ibmad_sm_address(const ib_port_device* dev);

}  // namespace vesk
