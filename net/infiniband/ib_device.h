// The InfiniBand device core: one `ib_port_device` per adapter port, where
// the adapter driver (through `ib_port_ops`), the management channels and
// the upper driver meet.
//
// The core owns the generic halves of completion queues, queue pairs and
// their work queues: it posts through the driver, hands completions to the
// queue's owner, keeps receive queues topped up and counts opens. Nothing
// here waits or locks; completions arrive only from inside the driver's
// `cq_poll`, run from the permanent polling process or an explicit poll.
//
// Buffers: a buffer posted successfully belongs to the queue until its
// completion hands it to the owner's handler (or frees it when the owner
// has none); a posting failure leaves it with the caller.
#pragma once

#include "bus.h"
#include "core.h"

namespace vesk {

struct ib_port_device;
struct ib_qpair;
struct ib_cqueue;
struct ib_mad_channel;

constexpr size_t ib_gid_length = 16;
constexpr size_t ib_guid_length = 8;
constexpr size_t ib_mad_length = 256;
// Every receive buffer has at least this much room: a whole UD payload of
// the largest MTU the system uses plus its headers.
constexpr size_t ib_recv_buffer_length = 2048;

// PortInfo PortState codes.
enum : u8 {
  ib_port_down = 1,
  ib_port_initialize = 2,
  ib_port_armed = 3,
  ib_port_active = 4,
};

// Queue-pair types.
enum : u32 {
  ib_qpt_smi = 0,
  ib_qpt_gsi = 1,
  ib_qpt_ud = 2,
  ib_qpt_rc = 3,
  ib_qpt_eth = 4,
};

// An address vector.
struct ib_ud_addr {
  u32 qpn;
  // 0: the sending queue pair's Q_Key.
  u32 qkey;
  u32 lid;
  // Static-rate code; 0 is sent as 2 (2.5 Gb/s).
  u32 rate;
  u32 sl;
  u32 gid_present;
  u8 gid[ib_gid_length];
  // Ethernet queue pairs' receives: the adapter took an 802.1Q tag off
  // the frame (non-zero), and its VLAN id.
  u32 vlan_present;
  u32 vlan;
};

struct ib_cqueue_ops {
  // Both may be absent; then the buffer is freed. A send handler receives
  // the buffer that was posted and owns it from then on.
  void (*send_done)(ib_port_device* dev, ib_qpair* qp, iochunk* chunk, int status);
  void (*recv_done)(ib_port_device* dev, ib_qpair* qp, const ib_ud_addr* dest, const ib_ud_addr* source,
                    iochunk_handle chunk, int status);
};

struct ib_cqueue {
  ib_port_device* dev;
  // In the device's completion-queue list.
  list_node links;
  u32 cqn;
  u32 entries;
  // The driver's consumer counter.
  u64 next_idx;
  // The work queues that complete into this queue.
  list_node wqueues;
  const ib_cqueue_ops* op;
  void* drv_priv;
};

struct ib_wqueue {
  ib_qpair* qp;
  // 1 send, 0 receive.
  u32 is_send;
  ib_cqueue* cq;
  // In the completion queue's work-queue list.
  list_node links;
  // 24-bit packet sequence number counter.
  u32 psn;
  u32 entries;
  // Posted and not yet completed.
  u32 fill;
  // The driver's producer counter; the buffer posted last sits in slot
  // (next_idx - 1) % entries, and the driver clears a slot on completion.
  u64 next_idx;
  iochunk** slots;
  void* drv_priv;
};

struct ib_qpair_ops {
  // A receive buffer of at least `length` bytes of room, or none.
  iochunk* (*alloc_recv)(size_t length);
};

struct ib_mgid_attachment {
  list_node links;
  u8 gid[ib_gid_length];
};

struct ib_qpair {
  ib_port_device* dev;
  // In the device's queue-pair list.
  list_node links;
  u32 qpn;
  // 0 for SMI, 1 for GSI, else the QPN.
  u32 ext_qpn;
  u32 type;
  u32 qkey;
  ib_wqueue send;
  ib_wqueue recv;
  list_node mgids;
  // Used when a send names no address.
  ib_ud_addr av;
  const ib_qpair_ops* op;
  void* drv_priv;
  void* owner_priv;
};

// The adapter driver's operations; every one takes the device first.
struct ib_port_ops {
  // Sets the CQN and the driver's private data.
  int (*cq_create)(ib_port_device* dev, ib_cqueue* cq);
  void (*cq_destroy)(ib_port_device* dev, ib_cqueue* cq);
  // Sets the QPN.
  int (*qp_create)(ib_port_device* dev, ib_qpair* qp);
  // Brings the adapter's copy up to date (the Q_Key may have changed).
  int (*qp_modify)(ib_port_device* dev, ib_qpair* qp);
  void (*qp_destroy)(ib_port_device* dev, ib_qpair* qp);
  // Put the buffer in the work queue's slot; the address is a copy with
  // Q_Key and rate filled in.
  int (*send_post)(ib_port_device* dev, ib_qpair* qp, const ib_ud_addr* dest, iochunk* chunk);
  int (*recv_post)(ib_port_device* dev, ib_qpair* qp, iochunk* chunk);
  // Reports each completion through ibqp_send_done or ibqp_recv_done.
  void (*cq_poll)(ib_port_device* dev, ib_cqueue* cq);
  // Notices port state changes.
  void (*events_poll)(ib_port_device* dev);
  int (*port_open)(ib_port_device* dev);
  void (*port_close)(ib_port_device* dev);
  int (*group_attach)(ib_port_device* dev, ib_qpair* qp, const u8* gid);
  void (*group_detach)(ib_port_device* dev, ib_qpair* qp, const u8* gid);
  // Both may be absent; given the whole 256-byte MAD of the subnet
  // manager's Set.
  int (*portinfo_apply)(ib_port_device* dev, const u8* mad);
  int (*pkeys_apply)(ib_port_device* dev, const u8* mad);
};

struct ib_port_device {
  // Freed with the last drop.
  refcounter refcnt;
  // In ib_port_list.
  list_node links;
  // In ib_port_open_list while open.
  list_node open_links;
  // The adapter's bus device, shared by its ports.
  hw_device* parent;
  // Newest first.
  list_node cqs;
  list_node qps;
  const ib_port_ops* op;
  // 1-based port number on the adapter.
  u32 port;
  u32 open_count;
  u8 port_state;
  u8 link_width_supported;
  u8 link_width_enabled;
  u8 link_width_active;
  u8 link_speed_supported;
  u8 link_speed_enabled;
  u8 link_speed_active;
  // Network byte order.
  u8 node_guid[ib_guid_length];
  // Subnet prefix, then the port GUID; network byte order.
  u8 gid[ib_gid_length];
  // Host order; 0xffff: none.
  u16 lid;
  u16 sm_lid;
  u8 sm_sl;
  // Host order, membership bit included.
  u16 pkey;
  ib_mad_channel* smi;
  ib_mad_channel* gsi;
  // The driver area behind the record (or the driver's own record).
  void* drv_priv;
  // The upper driver's object.
  void* owner_priv;
};

inline const u8* ib_port_guid(const ib_port_device* dev) { return dev->gid + 8; }

// The upper drivers (tables/ib_upper_drivers.cpp), offered every
// registered device.
struct ib_upper_driver {
  const char* name;
  int (*probe)(ib_port_device* dev);
  void (*notify)(ib_port_device* dev);
  void (*remove)(ib_port_device* dev);
};
extern constinit table<ib_upper_driver> ib_upper_drivers;

// Every registered device in registration order, and the open ones, most
// recently opened first.
extern constinit list_node ib_port_list;
extern constinit list_node ib_port_open_list;

// Link states of a port that is not Active.
inline constexpr int ib_link_initialising = error_code(errnum::einprogress, errfile_ib_device, 1);
inline constexpr int ib_link_armed = error_code(errnum::einprogress, errfile_ib_device, 2);

// ---- Device lifecycle (adapter drivers) ----

// A zero-filled device with `priv_size` bytes of driver area behind it,
// port Down, no LID, the default partition key; none when memory is short.
// The caller holds the one reference.
[[nodiscard]] ib_port_device* ibport_alloc(size_t priv_size);
[[nodiscard]] int ibport_register(ib_port_device* dev);
void ibport_unregister(ib_port_device* dev);
// After the driver changed port state, LID or identity.
void ibport_link_changed(ib_port_device* dev);
inline void ibport_put(ib_port_device* dev) { refcounter_drop(&dev->refcnt); }

// ---- Users of a port ----

[[nodiscard]] int ibport_open(ib_port_device* dev);
void ibport_close(ib_port_device* dev);
[[nodiscard]] int ibport_link_status(const ib_port_device* dev);
u32 ibport_count_siblings(const ib_port_device* dev);
void ibport_notify_uppers(ib_port_device* dev);

// ---- Queues ----

[[nodiscard]] ib_cqueue* ibcq_create(ib_port_device* dev, u32 entries, const ib_cqueue_ops* op);
void ibcq_destroy(ib_port_device* dev, ib_cqueue* cq);
[[nodiscard]] ib_qpair* ibqp_create(ib_port_device* dev, u32 type, u32 send_entries, ib_cqueue* send_cq,
                                    u32 recv_entries, ib_cqueue* recv_cq, const ib_qpair_ops* op);
[[nodiscard]] int ibqp_modify(ib_port_device* dev, ib_qpair* qp);
void ibqp_destroy(ib_port_device* dev, ib_qpair* qp);
// `dest` none: the queue pair's default address.
[[nodiscard]] int ibqp_post_send(ib_port_device* dev, ib_qpair* qp, const ib_ud_addr* dest, iochunk* chunk);
[[nodiscard]] int ibqp_post_recv(ib_port_device* dev, ib_qpair* qp, iochunk* chunk);
void ibqp_fill_recv(ib_port_device* dev, ib_qpair* qp);
[[nodiscard]] int ibqp_group_attach(ib_port_device* dev, ib_qpair* qp, const u8* gid);
void ibqp_group_detach(ib_port_device* dev, ib_qpair* qp, const u8* gid);

// ---- Completion handling (adapter drivers) ----

void ibqp_send_done(ib_port_device* dev, ib_qpair* qp, iochunk* chunk, int status);
void ibqp_recv_done(ib_port_device* dev, ib_qpair* qp, const ib_ud_addr* dest, const ib_ud_addr* source,
                    iochunk_handle chunk, int status);
[[nodiscard]] ib_wqueue* ibcq_find_wqueue(ib_cqueue* cq, u32 qpn, u32 is_send);
[[nodiscard]] ib_qpair* ibqp_find_by_qpn(ib_port_device* dev, u32 qpn);
[[nodiscard]] ib_qpair* ibqp_find_by_group(ib_port_device* dev, const u8* gid);

// ---- For the subnet-management agent ----

[[nodiscard]] int ibport_apply_portinfo(ib_port_device* dev, const u8* mad);
[[nodiscard]] int ibport_apply_pkeys(ib_port_device* dev, const u8* mad);

// ---- Polling ----

void ibcq_poll(ib_port_device* dev, ib_cqueue* cq);
void ibport_poll_events(ib_port_device* dev);
// The step of the first permanent process: polls every open device.
void ibport_poll_all(void* unused);

}  // namespace vesk
