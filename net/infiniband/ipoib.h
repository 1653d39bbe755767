// IP over InfiniBand: the one upper driver of the device core. Every
// registered port gets a network device that the stack treats like
// Ethernet (6-byte link addresses, a 14-byte header, ARP as on Ethernet);
// the driver translates to and from IPoIB packets (a 4-byte encapsulation
// header, 20-byte addresses of QPN and GID) on the UD queue pair, keeps a
// map of the peers behind the 6-byte addresses and rewrites ARP between
// both forms.
#pragma once

#include "core.h"
#include "net.h"
#include "net/infiniband/ib_device.h"
#include "net/infiniband/ib_pathrec.h"

namespace vesk {

// The IPoIB link address on the wire.
struct ipoib_hw_address {
  // The QPN in the low 24 bits, the top byte 0.
  be32 qpn;
  u8 gid[ib_gid_length];
};
static_assert(sizeof(ipoib_hw_address) == 20);

constexpr size_t ipoib_encap_length = 4;
constexpr size_t ipoib_max_frame_length = 2048;
// The Ethernet-style header the stack sees is this much longer than the
// encapsulation header it replaces.
constexpr size_t ipoib_header_growth = eth_header_length - ipoib_encap_length;

struct ipoib_mac_map_entry {
  // In the state's peer map, most recently used first.
  list_node links;
  u8 mac[eth_address_length];
  ipoib_hw_address hw;
};

// The network device's private area.
struct ipoib_netdev_state {
  network_device* netdev;
  ib_port_device* ibdev;
  // None while closed.
  ib_cqueue* cq;
  ib_qpair* qp;
  // QPN 0 while closed.
  ipoib_hw_address local;
  ipoib_hw_address broadcast;
  u32 broadcast_joined;
  ib_group_membership broadcast_membership;
  list_node peers;
};

// The port is up and the broadcast join is under way.
inline constexpr int ipoib_link_joining = error_code(errnum::einprogress, errfile_ipoib, 1);

extern const link_layer ipoib_link_layer;
extern const ndev_ops ipoib_netdev_ops;
extern const ipoib_hw_address ipoib_broadcast_template;

// The upper-driver entry points (tables/ib_upper_drivers.cpp).
[[nodiscard]] int ipoib_upper_probe(ib_port_device* ibdev);
void ipoib_upper_notify(ib_port_device* ibdev);
void ipoib_upper_remove(ib_port_device* ibdev);

// The link address: bytes 0, 1, 2, 5, 6 and 7 of the 8-byte port GUID.
void ipoib_link_address_from_guid(const u8* hw_address, u8* link_address);

// The peer behind a 6-byte address, moved to the front of the map; none
// when unknown.
[[nodiscard]] const ipoib_hw_address* ipoib_map_find(ipoib_netdev_state* state, const u8* mac);
// A heap reclaimer: frees the least recently used peer of every IPoIB
// device; returns how many it freed.
size_t ipoib_map_reclaim();

}  // namespace vesk
