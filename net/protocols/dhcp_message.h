// DHCP messages: a BOOTP/DHCP packet presented as a settings block, and
// the construction of the client's packets.
#pragma once

#include "core.h"
#include "net/protocols/dhcp_options.h"
#include "settings.h"

namespace vesk {

struct network_device;

// The BOOTP header, then the options.
inline constexpr size_t dhcp_header_length = 240;
enum : size_t {
  dhcp_op = 0,
  dhcp_htype = 1,
  dhcp_hlen = 2,
  dhcp_hops = 3,
  dhcp_xid = 4,
  dhcp_secs = 8,
  dhcp_flags = 10,
  dhcp_ciaddr = 12,
  dhcp_yiaddr = 16,
  dhcp_siaddr = 20,
  dhcp_giaddr = 24,
  dhcp_chaddr = 28,
  dhcp_sname = 44,
  dhcp_file = 108,
  dhcp_magic = 236,
};
inline constexpr size_t dhcp_chaddr_size = 16;
inline constexpr u32 dhcp_magic_cookie = 0x63825363;
inline constexpr u16 dhcp_flag_broadcast = 0x8000;

// Message types (option 53).
enum class dhcp_type : u8 {
  none = 0,
  discover = 1,
  offer = 2,
  request = 3,
  decline = 4,
  ack = 5,
  nak = 6,
  release = 7,
  inform = 8,
};

// Option tags the client uses.
enum : u32 {
  dhcp_opt_netmask = 1,
  dhcp_opt_router = 3,
  dhcp_opt_dns = 6,
  dhcp_opt_server_name = 66,
  dhcp_opt_bootfile = 67,
  dhcp_opt_vendor = 43,
  dhcp_opt_requested_address = 50,
  dhcp_opt_message_type = 53,
  dhcp_opt_server_id = 54,
  dhcp_opt_vendor_class = 60,
  dhcp_opt_client_id = 61,
  dhcp_opt_user_class = 77,
  dhcp_opt_client_uuid = 97,
  dhcp_opt_own = 175,
  // The PXE options inside 43.
  dhcp_pxe_discovery_control = dhcp_encap_tag(43, 6),
  dhcp_pxe_multicast_address = dhcp_encap_tag(43, 7),
  dhcp_pxe_boot_servers = dhcp_encap_tag(43, 8),
  dhcp_pxe_boot_menu = dhcp_encap_tag(43, 9),
  dhcp_pxe_boot_item = dhcp_encap_tag(43, 71),
  // The system's own options inside 175.
  dhcp_own_priority = dhcp_encap_tag(175, 1),
  dhcp_own_yiaddr = dhcp_encap_tag(175, 2),
  dhcp_own_siaddr = dhcp_encap_tag(175, 3),
  dhcp_own_no_pxedhcp = dhcp_encap_tag(175, 176),
  dhcp_own_busid = dhcp_encap_tag(175, 177),
};

// A packet as a settings block. A received one is a single allocation:
// this record, then the packet.
struct dhcp_message {
  // No free routine: the allocation goes with the last reference.
  refcounter refcnt;
  u8* header;
  size_t length;
  // Over the bytes behind the header; it cannot grow.
  option_block options;
  // Its counter is the message's.
  settings_block settings;
};

// One of the header fields that answer an option tag.
struct dhcp_fixed_field {
  u32 tag;
  u16 offset;
  u16 length;
  size_t (*used_length)(const u8* field, size_t length);
};

// One feature of the build: the sub-option of 175 that announces it, and
// its name in the banner's feature list (none for the version).
struct dhcp_feature_option {
  const char* feature;
  u8 tag;
  u8 length;
  u8 value[3];
};
// In the order the banner lists the features (tables/dhcp_features.cpp).
extern constinit table<dhcp_feature_option> dhcp_feature_options;
// The packed sub-options; the size of the whole content, or the
// not-enough-space error when it does not fit.
[[nodiscard]] int dhcp_feature_bytes(u8* buffer, size_t size);

extern const settings_block_ops dhcpmsg_settings_ops;

// A message over a packet of at least the header's length (a shorter one
// is refused with an invalid-argument error and the message left alone).
[[nodiscard]] int dhcpmsg_init(dhcp_message* message, void* packet, size_t length);
// A reference-counted copy of a received packet; none when it is shorter
// than the header or memory runs out.
[[nodiscard]] dhcp_message* dhcpmsg_copy(const void* packet, size_t length);
inline void dhcpmsg_get(dhcp_message* message) { refcounter_take(&message->refcnt); }
inline void dhcpmsg_put(dhcp_message* message) {
  if (message) refcounter_drop(&message->refcnt);
}

[[nodiscard]] int dhcpmsg_store(dhcp_message* message, u32 tag, const void* value, size_t length);
[[nodiscard]] int dhcpmsg_fetch(dhcp_message* message, u32 tag, void* buffer, size_t size);
// The message type (option 53), none when absent.
dhcp_type dhcpmsg_type(dhcp_message* message);
// A 4-byte header field or option as an address; 0 when absent.
in_addr dhcpmsg_address(dhcp_message* message, u32 tag);
in_addr dhcpmsg_header_address(const dhcp_message* message, size_t offset);

[[nodiscard]] int dhcpc_build_packet(dhcp_message* message, network_device* dev, dhcp_type type, u32 xid,
                                     const void* options, size_t options_length, void* buffer,
                                     size_t size);
[[nodiscard]] int dhcpc_build_request(dhcp_message* message, network_device* dev, dhcp_type type, u32 xid,
                                      in_addr client, void* buffer, size_t size);

// The client's fixed option template.
inline constexpr size_t dhcp_request_template_length = 81;
extern const u8 dhcp_request_template[dhcp_request_template_length];

// The transaction id of the most recent exchange the DHCP client started.
extern constinit u32 dhcp_last_xid;

// The packets that the PXE Base Code provider hands to a booted image.
[[nodiscard]] int pxe_dhcp_discover(network_device* dev, void* buffer, size_t size);
[[nodiscard]] int pxe_dhcp_ack(network_device* dev, void* buffer, size_t size);
[[nodiscard]] int pxe_dhcp_boot_ack(network_device* dev, void* buffer, size_t size);
// Stores every option that the block (none: the whole tree) can fetch,
// encapsulated ones included, into the message.
[[nodiscard]] int pxe_dhcp_copy_settings(dhcp_message* message, settings_block* block, u32 encapsulator);

}  // namespace vesk
