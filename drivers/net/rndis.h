// Remote NDIS over a small transport: the network device's open, close,
// transmit and poll become RNDIS messages, and the messages the transport
// receives are interpreted here.
#pragma once

#include "core.h"
#include "net.h"

namespace vesk {

namespace rndis_msg {
constexpr u32 packet = 1;
constexpr u32 initialise = 2;
constexpr u32 halt = 3;
constexpr u32 query = 4;
constexpr u32 set = 5;
constexpr u32 indicate_status = 7;
constexpr u32 initialise_done = 0x80000002;
constexpr u32 query_done = 0x80000004;
constexpr u32 set_done = 0x80000005;
}  // namespace rndis_msg

namespace rndis_oids {
constexpr u32 packet_filter = 0x0001010e;
constexpr u32 media_connect_status = 0x00010114;
constexpr u32 permanent_address = 0x01010101;
constexpr u32 current_address = 0x01010102;
}  // namespace rndis_oids

constexpr u32 rndis_initialise_id = 0xe110e110;
constexpr u32 rndis_filter_open = 0x2f;
constexpr u32 rndis_status_media_connected = 0x4001000b;
constexpr u32 rndis_status_media_disconnected = 0x4001000c;
constexpr u32 rndis_status_link_speed = 0x40020006;
// The type and length, then the packet's own 32 bytes.
constexpr size_t rndis_header_bytes = 8;
constexpr size_t rndis_packet_header_bytes = 40;

struct rndis_device;
struct rndis_ops {
  int (*open)(rndis_device* rndis);
  void (*close)(rndis_device* rndis);
  // The buffer holds one complete RNDIS message.
  int (*transmit)(rndis_device* rndis, iochunk* chunk);
  void (*poll)(rndis_device* rndis);
};

// The network device's private area; the transport's follows it.
struct rndis_device {
  network_device* netdev;
  hw_device* parent;
  const rndis_ops* op;
  void* priv;
  u32 awaited;
  int result;
};

[[nodiscard]] rndis_device* rndis_alloc(size_t priv_size);
[[nodiscard]] int rndis_register(rndis_device* rndis);
void rndis_unregister(rndis_device* rndis);
void rndis_free(rndis_device* rndis);

// From the transport: each received message (the chunk is taken), each
// transmitted one when it completes, and one it cannot send now.
void rndis_rx(rndis_device* rndis, iochunk* chunk);
void rndis_tx_complete_err(rndis_device* rndis, iochunk* chunk, int status);
[[nodiscard]] int rndis_tx_defer(rndis_device* rndis, iochunk* chunk);

}  // namespace vesk
