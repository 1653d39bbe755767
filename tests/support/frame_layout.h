// Where the fields sit in the frames the network tests read and build:
// Ethernet II, IPv4 without options, UDP, and ARP for IPv4 over Ethernet.
// Written down here from the formats themselves, not taken from the
// stack, so that a test indexing a frame checks the stack's layout.
#pragma once

#include <cstddef>

namespace vesk::test {

// Ethernet II.
inline constexpr size_t eth_destination_offset = 0;
inline constexpr size_t eth_source_offset = 6;
inline constexpr size_t eth_type_offset = 12;
inline constexpr size_t eth_header_length = 14;

// IPv4, from the start of its header.
inline constexpr size_t ipv4_version_offset = 0;  // version and header length
inline constexpr size_t ipv4_total_length_offset = 2;
inline constexpr size_t ipv4_ident_offset = 4;
inline constexpr size_t ipv4_fragment_offset = 6;  // flags and fragment offset
inline constexpr size_t ipv4_ttl_offset = 8;
inline constexpr size_t ipv4_protocol_offset = 9;
inline constexpr size_t ipv4_checksum_offset = 10;
inline constexpr size_t ipv4_source_offset = 12;
inline constexpr size_t ipv4_destination_offset = 16;
inline constexpr size_t ipv4_header_length = 20;

// UDP, from the start of its header.
inline constexpr size_t udp_source_port_offset = 0;
inline constexpr size_t udp_destination_port_offset = 2;
inline constexpr size_t udp_length_offset = 4;
inline constexpr size_t udp_checksum_offset = 6;
inline constexpr size_t udp_header_length = 8;

// ARP for IPv4 over Ethernet, from the start of the packet.
inline constexpr size_t arp_opcode_offset = 6;
inline constexpr size_t arp_sender_mac_offset = 8;
inline constexpr size_t arp_sender_ip_offset = 14;
inline constexpr size_t arp_target_mac_offset = 18;
inline constexpr size_t arp_target_ip_offset = 24;
inline constexpr size_t arp_packet_length = 28;

// In a whole frame: where the IPv4 header starts, and where the header
// after it (UDP, ICMP) starts.
inline constexpr size_t ipv4_in_frame = eth_header_length;
inline constexpr size_t transport_in_frame = eth_header_length + ipv4_header_length;

}  // namespace vesk::test
