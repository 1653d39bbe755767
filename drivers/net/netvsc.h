// The Hyper-V synthetic network adapter: a VMBus channel carrying RNDIS
// inside the network virtual service protocol (NVSP). This is the RNDIS
// transport: it negotiates NVSP, shares a receive buffer with the host,
// sends RNDIS messages as page-range packets and passes received ones up.
#pragma once

#include "bus.h"
#include "core.h"
#include "drivers/net/rndis.h"

namespace vesk {

constexpr u32 netvsc_tx_slots = 32;
constexpr size_t netvsc_rx_buffer_size = 65536;
constexpr u16 netvsc_rx_pageset = 0xbead;
constexpr u32 netvsc_ring_bytes = 4096;
constexpr u32 netvsc_packet_limit = 512;
constexpr size_t nvsp_message_size = 32;

namespace nvsp_msg {
constexpr u32 init = 1;
constexpr u32 init_done = 2;
constexpr u32 ndis_version = 100;
constexpr u32 establish_rx = 101;
constexpr u32 rx_established = 102;
constexpr u32 revoke_rx = 103;
constexpr u32 rndis_packet = 107;
}  // namespace nvsp_msg

// Transaction tags: the transmit slots, then the control requests.
namespace netvsc_tag {
constexpr u32 init = 0x20;
constexpr u32 ndis_version = 0x21;
constexpr u32 establish_rx = 0x22;
constexpr u32 revoke_rx = 0x23;
}  // namespace netvsc_tag

struct netvsc_rx_buffer {
  vmbus_xfer_buffer xfer;
  u32 establish_type;
  u32 establish_tag;
  u32 revoke_type;
  u32 revoke_tag;
  size_t length;
  u8* data;
  u32 gpadl;
};

// The transport area after the RNDIS device record.
struct netvsc_device {
  vmbus_child* child;
  rndis_device* rndis;
  u32 tx_count;
  u32 tx_prod;
  u32 tx_cons;
  u8 tx_free[netvsc_tx_slots];
  iochunk* tx_buffers[netvsc_tx_slots];
  netvsc_rx_buffer rx;
  u32 awaited;
  int result;
};

[[nodiscard]] int netvsc_probe(vmbus_child* child);
void netvsc_remove(vmbus_child* child);

}  // namespace vesk
