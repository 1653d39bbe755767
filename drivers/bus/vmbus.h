// VMBus, the Hyper-V channel bus: control messages over the SynIC, the
// host's channel offers, one device per offer with a driver, and each
// channel's pair of ring buffers shared with the host.
#pragma once

#include "core.h"
#include "drivers/bus/device.h"
#include "drivers/bus/hyperv.h"

namespace vesk {

struct vmbus_child;

// The driver's handlers of received packets. The transfer-page handler
// owns the list of I/O buffers (one per range, last range first).
struct vmbus_packet_handlers {
  int (*in_band)(vmbus_child* child, u64 xid, const void* data, size_t length);
  int (*transfer_pages)(vmbus_child* child, u64 xid, const void* data, size_t length, list_node* buffers);
  int (*completion)(vmbus_child* child, u64 xid, const void* data, size_t length);
  int (*cancellation)(vmbus_child* child, u64 xid);
};

struct vmbus_xfer_buffer;
struct vmbus_xfer_buffer_ops {
  int (*copy)(vmbus_xfer_buffer* buffer, void* destination, size_t offset, size_t length);
};

// A receive buffer the driver shared with the host, named in transfer-page
// packets by its page set id.
struct vmbus_xfer_buffer {
  list_node links;
  u16 pageset;
  const vmbus_xfer_buffer_ops* ops;
};

struct vmbus_driver_desc {
  const char* name;
  // The channel type as it stands in the offer.
  u8 type[16];
  int (*probe)(vmbus_child* child);
  void (*remove)(vmbus_child* child);
};

extern constinit table<vmbus_driver_desc> vmbus_driver_table;

struct vmbus_child {
  hw_device dev;
  hyperv_host* host;
  u32 relid;
  u32 monitor_id;
  int (*signal)(vmbus_child* child);
  u32 out_len;
  u32 in_len;
  u8* out;  // control page; data follows
  u8* in;
  u8* ring;  // the one allocation
  u32 gpadl;
  const vmbus_packet_handlers* handlers;
  u32 packet_limit;
  u8* packet;
  list_node xfer_buffers;
  const vmbus_driver_desc* driver;
  void* priv;
};

inline vmbus_child* vmbus_child_from_dev(hw_device* dev) { return reinterpret_cast<vmbus_child*>(dev); }

// The connection, kept in hyperv_host.
struct vmbus_session {
  void* interrupt_page;
  void* monitor_page1;
  void* monitor_page2;
  // Where replies are read: the payload part of the host's message buffer.
  const u8* reply;
  u32 next_gpadl;
};

[[nodiscard]] int vmbus_bus_probe(hyperv_host* host, bus_root* root);
void vmbus_bus_remove(hyperv_host* host, bus_root* root);

[[nodiscard]] int vmbus_child_open(vmbus_child* child, const vmbus_packet_handlers* handlers, u32 out_len,
                                   u32 in_len, u32 packet_limit);
void vmbus_child_close(vmbus_child* child);

// The new id (non-negative), or an error.
[[nodiscard]] int vmbus_gpadl_create(vmbus_child* child, const void* address, size_t length);
[[nodiscard]] int vmbus_gpadl_destroy(vmbus_child* child, u32 id);

[[nodiscard]] int vmbus_send_inband(vmbus_child* child, u64 xid, const void* data, size_t length);
[[nodiscard]] int vmbus_send_pages(vmbus_child* child, u64 xid, const void* data, size_t length, iochunk* chunk);
[[nodiscard]] int vmbus_send_complete(vmbus_child* child, u64 xid, const void* data, size_t length);
[[nodiscard]] int vmbus_send_cancel(vmbus_child* child, u64 xid);

// Handles at most one received packet: 0 when none, else the handler's
// result.
[[nodiscard]] int vmbus_child_poll(vmbus_child* child);
inline bool vmbus_inbound_empty(const vmbus_child* child) {
  const volatile u32* control = reinterpret_cast<const volatile u32*>(child->in);
  return control[0] == control[1];
}

// The pages a buffer spans.
constexpr u32 vmbus_page_count(u64 address, u64 length) {
  return static_cast<u32>((address + length - 1) / 4096 - address / 4096 + 1);
}

}  // namespace vesk
