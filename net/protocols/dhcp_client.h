// The DHCP client: the "dhcp" configuration method, with ProxyDHCP, and
// PXE boot-server discovery.
#pragma once

#include "core.h"
#include "net/protocols/dhcp_message.h"

namespace vesk {

struct network_device;
struct dhcpc_session;

// Ports of the exchange.
inline constexpr u16 dhcp_client_port = 68;
inline constexpr u16 dhcp_server_port = 67;
inline constexpr u16 pxe_server_port = 4011;

// One state of an exchange.
struct dhcpc_state {
  const char* name;
  // Adds the state's options and sets the destination.
  int (*transmit)(dhcpc_session* session, dhcp_message* message, socket_address* peer);
  void (*receive)(dhcpc_session* session, dhcp_message* message, const socket_address* peer, dhcp_type type,
                  in_addr server_id, in_addr pseudo_id);
  void (*expired)(dhcpc_session* session);
  dhcp_type sends;
  // Seconds; 0 keeps the retry timer's default.
  u8 min_timeout;
  u8 max_timeout;
};

struct dhcpc_session {
  refcounter refcnt;
  // Towards the configuration slot or the job monitor.
  iface job;
  // The UDP socket.
  iface xfer;
  network_device* dev;
  socket_address local;
  const dhcpc_state* state;
  u32 xid;
  in_addr offer;
  in_addr server;
  int offer_priority;
  bool no_pxedhcp;
  in_addr proxy_server;
  dhcp_message* proxy_offer;
  int proxy_priority;
  // Least significant byte first, as it goes into 43.71.
  u8 pxe_type[2];
  in_addr* current_attempt;
  // Zero-terminated; none: any server is accepted.
  in_addr* accept;
  backoff_timer timer;
  u32 transmissions;
  u64 state_start;
  // Boot-server discovery: the attempts, zero-terminated, in the same
  // allocation right behind the record.
  in_addr* attempts;
};

// The "dhcp" configuration method's start.
[[nodiscard]] int dhcpc_start(iface* job, network_device* dev);
// PXE boot-server discovery for a boot-server type.
[[nodiscard]] int dhcpc_start_bootserver(iface* job, network_device* dev, u16 type);
// The "pxebs" command's back end: discovery waited for in the job monitor.
[[nodiscard]] int bootserver_discover_run(network_device* dev, u16 type);

}  // namespace vesk
