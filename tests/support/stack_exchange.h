// ARP and a UDP exchange through the whole network stack over a modelled
// adapter: a datagram to a peer that is not yet resolved makes the stack
// ask for the peer's address; the peer's reply lets the datagram leave;
// the peer's answer reaches the socket. The wire the model captured must
// then dissect cleanly in tshark.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/open.h"
#include "core/xfer.h"
#include "net/neighbour.h"
#include "net/net_fixture.h"
#include "net/udp.h"
#include "support/driver_bench.h"
#include "support/tap_device.h"
#include "support/temp_file.h"

namespace stack_test {

using namespace net_test;
using vesk::test::wire_capture;

inline constexpr vesk::socket_factory udp_only[] = {
    {vesk::socket_kind::datagram, vesk::socket_family::ipv4, vesk::udp_socket_open},
};

inline const mac_address peer_mac = {0x02, 0x00, 0x00, 0x5e, 0x10, 0x01};
inline constexpr uint32_t our_ip = ip4(192, 168, 7, 2);
inline constexpr uint32_t peer_ip = ip4(192, 168, 7, 1);

// What the test needs of the model: frames the adapter put on its wire
// so far, and a frame arriving from the wire (the model raises its
// receive cause; the network process polls the device).
struct peer_link {
  std::function<std::vector<bytes>()> sent;
  std::function<void(const bytes&)> arrive;
};

// The exchange on an open device with our address configured.
// One pass of the network process (which polls the adapter), then on
// until nothing is left to do.
inline void step() {
  run_once();
  run();
}

inline void udp_exchange(vesk::network_device* dev, const peer_link& link) {
  vesk::table_override<vesk::socket_factory> factories(vesk::socket_factories, udp_only);
  mac_address ours;
  std::copy(dev->link_address, dev->link_address + 6, ours.begin());
  {
    xfer_sink sink;
    vesk::socket_address peer = sockaddr_ipv4(peer_ip, 69);
    ASSERT_EQ(vesk::opener_open_socket(&sink.xfer, vesk::socket_kind::datagram, &peer, nullptr), 0);
    size_t before = link.sent().size();
    ASSERT_EQ(sink.send({'p', 'i', 'n', 'g'}), 0);
    step();
    std::vector<bytes> out = link.sent();
    ASSERT_EQ(out.size(), before + 1) << "an ARP request, the datagram waits";
    const bytes& request = out.back();
    ASSERT_GE(request.size(), eth_header_length + arp_packet_length);
    EXPECT_EQ(read_be16(&request[eth_type_offset]), 0x0806);
    EXPECT_EQ(read_be16(&request[eth_header_length + arp_opcode_offset]), 1);
    EXPECT_EQ(read_be32(&request[eth_header_length + arp_target_ip_offset]), peer_ip);

    link.arrive(eth_frame(ours, peer_mac, 0x0806, arp_packet(2, peer_mac, peer_ip, ours, our_ip)));
    step();
    out = link.sent();
    ASSERT_EQ(out.size(), before + 2) << "the datagram left once the reply came";
    const bytes& datagram = out.back();
    ASSERT_GE(datagram.size(), transport_in_frame + udp_header_length);
    EXPECT_TRUE(std::equal(peer_mac.begin(), peer_mac.end(), datagram.begin()));
    uint16_t local_port = read_be16(&datagram[transport_in_frame + udp_source_port_offset]);
    EXPECT_EQ(bytes(datagram.begin() + transport_in_frame,
                    datagram.begin() + transport_in_frame + udp_header_length + 4),
              udp_datagram(our_ip, peer_ip, local_port, 69, {'p', 'i', 'n', 'g'}));

    link.arrive(eth_frame(ours, peer_mac, 0x0800,
                          ipv4_packet(peer_ip, our_ip, 17, udp_datagram(peer_ip, our_ip, 69, local_port, {'p', 'o', 'n', 'g'}))));
    step();
    ASSERT_EQ(sink.received.size(), 1u);
    EXPECT_EQ(sink.received[0].data, (bytes{'p', 'o', 'n', 'g'}));
    sink.close();
  }
}

// The peer asks for our address before it has heard from us: the stack's
// answer must be the ARP reply to it, byte for byte. An adapter that pads
// short frames sends it padded with zeros to `padded_to` bytes (0: as the
// stack builds it, unpadded). The stack learns nothing it did not ask
// for, so the exchange after this still starts with our request.
inline void peer_asks_first(vesk::network_device* dev, const peer_link& link, size_t padded_to = 0) {
  mac_address ours;
  std::copy(dev->link_address, dev->link_address + 6, ours.begin());
  size_t before = link.sent().size();
  link.arrive(eth_frame(broadcast_mac, peer_mac, 0x0806, arp_packet(1, peer_mac, peer_ip, {}, our_ip)));
  step();
  std::vector<bytes> out = link.sent();
  ASSERT_EQ(out.size(), before + 1) << "the reply to the peer's request";
  bytes reply = eth_frame(peer_mac, ours, 0x0806, arp_packet(2, ours, our_ip, peer_mac, peer_ip));
  if (reply.size() < padded_to) reply.resize(padded_to, 0);
  EXPECT_EQ(out.back(), reply);
}

// Every frame of the capture dissects without a malformed or error mark.
inline void expect_clean_pcap(const wire_capture& wire, const std::string& name) {
  std::string path = vesk::test::temp_file(name + ".pcap");
  ASSERT_TRUE(wire.write_pcap(path));
  std::string flagged;
  int frames = dissect_capture(path, &flagged);
  EXPECT_EQ(frames, static_cast<int>(wire.frames.size()));
  EXPECT_EQ(flagged, "") << "tshark flags frames as malformed or in error";
}

}  // namespace stack_test
