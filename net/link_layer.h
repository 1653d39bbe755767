// Link layers: how a network device frames and unframes its packets.
//
// One constant record per framing ("Ethernet", "IPoIB", "802.11"). A
// device points at the record of its framing; the protocol layers use it
// to push and pull link headers and to learn the sizes of link addresses.
#pragma once

#include "core.h"

namespace vesk {

struct network_device;

// Bits of the flags that a pull reports.
enum : u32 {
  link_flag_group = 1,      // the destination is a group address
  link_flag_broadcast = 2,  // the destination is the broadcast address
};

// Bits of link_layer::flags.
enum : u32 {
  // DHCP replies must be broadcast on this link.
  link_layer_broadcast_replies = 1,
};

struct link_layer {
  const char* name;
  // Prepends the link header; the caller guarantees the headroom. The
  // buffer stays the caller's.
  int (*push)(network_device* dev, iochunk* chunk, const void* ll_dest, const void* ll_source,
              be16 net_proto);
  // Strips the link header and reports it; the addresses point into the
  // frame. The buffer stays the caller's.
  int (*pull)(network_device* dev, iochunk* chunk, const void** ll_dest, const void** ll_source,
              be16* net_proto, u32* flags);
  // Derives the link address from the adapter's hardware address.
  void (*init_address)(const u8* hw_address, u8* link_address);
  // The address as text, in a static buffer that the next call overwrites.
  const char* (*address_text)(const void* ll_address);
  // The link address that a multicast network address maps to.
  int (*multicast_address)(socket_family family, const void* net_address, void* ll_address);
  // A 6-byte Ethernet-style form of the link address.
  int (*eth_address)(const void* ll_address, void* eth_address);
  int (*eui64)(const void* ll_address, void* eui64);
  // The ARP hardware type of the link.
  be16 protocol;
  u8 hw_address_length;
  u8 link_address_length;
  u8 header_length;
  u32 flags;
};

// The framings the system knows (tables/link_layers.cpp).
extern constinit table<const link_layer*> link_layers;

}  // namespace vesk
