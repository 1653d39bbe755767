// The Xen network front end ("vif" devices on the Xen bus): one transmit
// and one receive ring page shared with the back end, each buffer page
// granted through a reference fixed for the device's life, the store keys
// and the state handshake, and an event channel for notifications.
#pragma once

#include "bus.h"
#include "core.h"
#include "net.h"

namespace vesk {

constexpr u32 netfront_tx_slots = 16;
constexpr u32 netfront_rx_slots = 8;
constexpr u32 netfront_max_slots = 16;
// Ring page references, then buffer references: transmit ring, its 16
// buffers, receive ring, its 8 buffers.
constexpr u32 netfront_grant_count = 2 + netfront_tx_slots + netfront_rx_slots;
constexpr size_t netfront_rx_buffer_size = 4096;

// The shared ring page: producer and event indices, then the entries.
namespace netif_ring {
constexpr u32 req_prod = 0;
constexpr u32 req_event = 4;
constexpr u32 rsp_prod = 8;
constexpr u32 rsp_event = 12;
constexpr u32 entries = 64;
constexpr u32 entry_count = 256;
}  // namespace netif_ring
namespace netif_tx {  // a 12-byte transmit slot
constexpr u32 slot = 12;
constexpr u32 req_gref = 0;
constexpr u32 req_offset = 4;
constexpr u32 req_flags = 6;
constexpr u32 req_id = 8;
constexpr u32 req_size = 10;
constexpr u32 rsp_id = 0;
constexpr u32 rsp_status = 2;
constexpr u16 flag_data_validated = 2;
}  // namespace netif_tx
namespace netif_rx {  // an 8-byte receive slot (its response's flags at 4 are not used)
constexpr u32 slot = 8;
constexpr u32 req_id = 0;
constexpr u32 req_gref = 4;
constexpr u32 rsp_id = 0;
constexpr u32 rsp_offset = 2;
constexpr u32 rsp_status = 6;
}  // namespace netif_rx

struct netfront_ring {
  u8* page;
  u32 page_ref;
  const char* key;
  u32 slots;
  u32 slot_size;
  iochunk* buffers[netfront_max_slots];
  u32 refs[netfront_max_slots];
  u8 free_ids[netfront_max_slots];
  u32 id_prod;
  u32 id_cons;
  u32 req_prod;
  u32 rsp_cons;
};

// The network device's private area.
struct netfront_nic {
  xenbus_node* node;
  u32 refs[netfront_grant_count];
  netfront_ring tx;
  netfront_ring rx;
  u32 port;
  bool port_open;
};

[[nodiscard]] int netfront_probe(xenbus_node* node);
void netfront_remove(xenbus_node* node);

}  // namespace vesk
