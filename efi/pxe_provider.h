// The provided PXE Base Code protocol: on the handle of the network device
// a downloaded image was started from, so that a network boot program
// written against the PXE Base Code keeps using the network. Every method
// is carried out by the system's own stack (DHCP by the device's
// configuration methods, TFTP by the TFTP client, UDP through a catch-all
// socket); Discover and Arp are not supported, and IPv6 is not offered.
#pragma once

#include "core.h"
#include "efi/firmware.h"
#include "efi/firmware_protocols.h"
#include "net.h"

namespace vesk {

namespace efi {

constexpr u64 pxe_packet_size = 1472;
// Also the bound that pxe_set_ip_filter enforces on ip_count; the array size in pxe_ip_filter and
// the mode layout depend on it.
constexpr u32 pxe_ip_filter_max = 8;
constexpr u32 pxe_arp_cache_max = 8;
constexpr u32 pxe_route_table_max = 8;

// IpFilter.Filters bits.
constexpr u8 pxe_filter_station_ip = 0x01;
constexpr u8 pxe_filter_broadcast = 0x02;
constexpr u8 pxe_filter_promiscuous = 0x04;
// Accepts multicast destinations without opening the filter to other stations' unicast traffic.
constexpr u8 pxe_filter_promiscuous_multicast = 0x08;

// UdpRead and UdpWrite OpFlags bits.
constexpr u16 pxe_udp_any_src_ip = 0x01;
constexpr u16 pxe_udp_any_src_port = 0x02;
constexpr u16 pxe_udp_any_dest_ip = 0x04;
constexpr u16 pxe_udp_any_dest_port = 0x08;
// Hands the destination check to the mode's IP filter; the destination address argument and the
// any-destination flag then have no say.
constexpr u16 pxe_udp_use_filter = 0x10;

// Mtftp operations.
enum class pxe_tftp_op : u32 {
  // The values are part of the binary interface. Only the two file reads, 2 and 6, are carried
  // out; the rest return unsupported.
  get_file_size = 1,
  read_file = 2,
  write_file = 3,
  read_directory = 4,
  mtftp_get_file_size = 5,
  mtftp_read_file = 6,
  mtftp_read_directory = 7,
};

// The first ip_count entries of the list are in use, at most 8.
struct pxe_ip_filter {
  u8 filters;
  u8 ip_count;
  u16 reserved;
  ip_address ip_list[pxe_ip_filter_max];
};
// 4 bytes of head plus 8 addresses of 16 bytes.
static_assert(sizeof(pxe_ip_filter) == 132);

// The hardware address takes 32 bytes whatever its real length, which gives 16 + 32 = 48.
struct pxe_arp_entry {
  ip_address ip;
  mac_address mac;
};
static_assert(sizeof(pxe_arp_entry) == 48);

struct pxe_route_entry {
  ip_address ip;
  ip_address mask;
  ip_address gateway;
};
static_assert(sizeof(pxe_route_entry) == 48);

struct pxe_icmp_error {
  u8 type;
  u8 code;
  u16 checksum;
  u32 u;
  u8 data[494];
};
// The fields add up to 502 bytes; the alignment of the u32 rounds that up to 504, and the offset
// of tftp_error in the mode counts on it.
static_assert(sizeof(pxe_icmp_error) == 504);

struct pxe_tftp_error {
  u8 error_code;
  char error_string[127];
};
static_assert(sizeof(pxe_tftp_error) == 128);

// Aligned to 4 as raw bytes would otherwise have alignment 1, while callers lay structures with
// 32-bit fields over the packet.
struct alignas(4) pxe_packet {
  u8 raw[pxe_packet_size];
};

// Read directly by the boot program, so order, widths and padding are fixed. Fields may not be
// added, removed or reordered; the assertions below pin the layout.
struct pxe_mode {
  boolean started;
  boolean ipv6_available;
  boolean ipv6_supported;
  boolean using_ipv6;
  boolean bis_supported;
  boolean bis_detected;
  boolean auto_arp;
  boolean send_guid;
  boolean dhcp_discover_valid;
  boolean dhcp_ack_received;
  boolean proxy_offer_received;
  boolean pxe_discover_valid;
  boolean pxe_reply_received;
  boolean pxe_bis_reply_received;
  boolean icmp_error_received;
  boolean tftp_error_received;
  boolean make_callbacks;
  u8 ttl;
  u8 tos;
  // Also compared with incoming destinations and used as the default source address of UDP writes.
  ip_address station_ip;
  ip_address subnet_mask;
  pxe_packet dhcp_discover;
  pxe_packet dhcp_ack;
  pxe_packet proxy_offer;
  pxe_packet pxe_discover;
  pxe_packet pxe_reply;
  pxe_packet pxe_bis_reply;
  pxe_ip_filter ip_filter;
  // How many entries of the array after it are valid; pxe_start sets it to 0 with the rest of the
  // mode, and the same goes for the route table count.
  u32 arp_cache_entries;
  pxe_arp_entry arp_cache[pxe_arp_cache_max];
  u32 route_table_entries;
  pxe_route_entry route_table[pxe_route_table_max];
  pxe_icmp_error icmp_error;
  pxe_tftp_error tftp_error;
};
// 17 one-byte flags put ttl at 17 and tos at 18; one byte of padding then brings the address to a
// multiple of 4.
static_assert(offsetof(pxe_mode, ttl) == 17 && offsetof(pxe_mode, station_ip) == 20);
// Two addresses of 16 bytes after offset 20 give 52, and one packet of 1472 bytes more gives 1524.
static_assert(offsetof(pxe_mode, dhcp_discover) == 52 && offsetof(pxe_mode, dhcp_ack) == 1524);
static_assert(offsetof(pxe_mode, pxe_reply) == 5940 && offsetof(pxe_mode, ip_filter) == 8884);
// The filter ends at 8884 + 132 = 9016, where the 4-byte count sits, so the ARP entries start at
// 9020. Eight of them take 384 bytes up to 9404, and another count leads to 9408.
static_assert(offsetof(pxe_mode, arp_cache) == 9020 && offsetof(pxe_mode, route_table) == 9408);
static_assert(offsetof(pxe_mode, icmp_error) == 9792 && offsetof(pxe_mode, tftp_error) == 10296);
static_assert(sizeof(pxe_mode) == 10424);

struct pxe_base_code;
using pxe_ip = ip_address;

// Called by the boot program through these slots, so the order of the pointers is binary interface
// and each one needs the EFIAPI calling convention.
struct pxe_base_code {
  u64 revision;
  status(EFIAPI* start)(pxe_base_code* self, boolean use_ipv6);
  status(EFIAPI* stop)(pxe_base_code* self);
  status(EFIAPI* dhcp)(pxe_base_code* self, boolean sort_offers);
  status(EFIAPI* discover)(pxe_base_code* self, u16 type, u16* layer, boolean use_bis,
                           void* info);
  status(EFIAPI* mtftp)(pxe_base_code* self, pxe_tftp_op operation, void* buffer,
                        boolean overwrite, u64* buffer_size, u64* block_size, pxe_ip* server_ip,
                        const u8* filename, void* info, boolean dont_use_buffer);
  status(EFIAPI* udp_write)(pxe_base_code* self, u16 op_flags, pxe_ip* dest_ip, u16* dest_port,
                            pxe_ip* gateway_ip, pxe_ip* src_ip, u16* src_port, u64* header_size,
                            void* header, u64* buffer_size, void* buffer);
  status(EFIAPI* udp_read)(pxe_base_code* self, u16 op_flags, pxe_ip* dest_ip, u16* dest_port,
                           pxe_ip* src_ip, u16* src_port, u64* header_size, void* header,
                           u64* buffer_size, void* buffer);
  status(EFIAPI* set_ip_filter)(pxe_base_code* self, pxe_ip_filter* filter);
  status(EFIAPI* arp)(pxe_base_code* self, pxe_ip* ip, mac_address* mac);
  status(EFIAPI* set_parameters)(pxe_base_code* self, boolean* auto_arp, boolean* send_guid,
                                 u8* ttl, u8* tos, boolean* make_callbacks);
  status(EFIAPI* set_station_ip)(pxe_base_code* self, pxe_ip* station_ip, pxe_ip* subnet_mask);
  status(EFIAPI* set_packets)(pxe_base_code* self, boolean* dhcp_discover_valid,
                              boolean* dhcp_ack_received, boolean* proxy_offer_received,
                              boolean* pxe_discover_valid, boolean* pxe_reply_received,
                              boolean* pxe_bis_reply_received, pxe_packet* dhcp_discover,
                              pxe_packet* dhcp_ack, pxe_packet* proxy_offer,
                              pxe_packet* pxe_discover, pxe_packet* pxe_reply,
                              pxe_packet* pxe_bis_reply);
  // Points into the same record that holds this structure; the caller reads the state through it
  // without a method call.
  pxe_mode* mode;
};
// With 8-byte pointers, five slots precede mtftp and thirteen precede mode, which gives 40 and
// 104. A 32-bit build would fail at this assertion.
static_assert(offsetof(pxe_base_code, mtftp) == 40 && offsetof(pxe_base_code, mode) == 104);
static_assert(sizeof(pxe_base_code) == 112);

}  // namespace efi

// Installed on the handle for the device around StartImage; uninstall
// stops it and removes it.
[[nodiscard]] int pxebc_install(efi::handle h, network_device* dev);
// Does nothing for a handle on which no interface was installed.
void pxebc_uninstall(efi::handle h);

// The interface installed on the handle, or none.
efi::pxe_base_code* pxebc_find(efi::handle h);

}  // namespace vesk
