// The transport glue, the checksum, socket addresses and UDP.
#include "net/udp.h"
#include "net/protocols/resolv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "core/errors.h"
#include "core/open.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/checksum.h"
#include "net/frame.h"
#include "net/neighbour.h"
#include "net/transport.h"
#include "net_fixture.h"

namespace {

using namespace net_test;

// Drives the stack from both ends: a test opens a socket whose far side is a recording sink, while
// a fake Ethernet device captures sent frames and accepts injected ones. Received traffic is built
// as a complete Ethernet, IPv4 and UDP frame, handed to the device, and takes effect once the
// stack has been run; sent traffic is read back as raw bytes. Tests that use the wire must open it
// first, and the fixture takes it down again along with its routes and neighbour entries. The
// checksum and port-choice tests need no device.
const mac_address our_mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const mac_address peer_mac = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};
constexpr uint32_t our_ip = ip4(10, 0, 0, 2);
constexpr uint32_t peer_ip = ip4(10, 0, 0, 1);

// Compares the checksum with an independent reference at varying alignments. The 16 spare bytes
// keep the largest case in bounds: start 15 plus length 4095 ends at 4110 of 4112. The fixed seed
// makes a failure repeatable.
TEST(Checksum, MatchesAPlainSumOverRandomBuffers) {
  std::mt19937 rng(1);
  std::vector<uint8_t> buffer(4096 + 16);
  for (auto& b : buffer) b = uint8_t(rng());
  for (int round = 0; round < 2000; round++) {
    size_t start = rng() % 16;
    size_t length = rng() % 4096;
    if (round < 300) length = round;  // every short length
    const uint8_t* p = buffer.data() + start;
    uint16_t ours = vesk::transport_checksum(p, length);
    // Ours is in memory order; the reference is the big-endian value.
    uint8_t stored[2];
    vesk::checksum_field_store(stored, ours);
    EXPECT_EQ(read_be16(stored), reference_checksum(p, length)) << "start " << start << " length " << length;
  }
}

// An odd last byte counts as the high half of a zero-padded word: 0x0102 + 0x0300 = 0x0402, whose
// complement is 0xfbfd.
TEST(Checksum, ContinuesAndStoresAsBytes) {
  const uint8_t three[3] = {1, 2, 3};
  uint8_t stored[2];
  vesk::checksum_field_store(stored, vesk::transport_checksum(three, 3));
  EXPECT_EQ(stored[0], 0xfb);
  EXPECT_EQ(stored[1], 0xfd);

  const uint8_t zeros[6] = {};
  vesk::checksum_field_store(stored, vesk::transport_checksum(zeros, sizeof(zeros)));
  EXPECT_EQ(read_be16(stored), 0xffff);

  uint8_t data[64];
  for (int i = 0; i < 64; i++) data[i] = uint8_t(i * 13);
  // The first part is 20 bytes, an even length, so the second part starts on a word boundary and
  // its bytes pair up as they do in the single pass over 64.
  uint16_t split = vesk::ip_checksum_continue(vesk::transport_checksum(data, 20), data + 20, 44);
  EXPECT_EQ(split, vesk::transport_checksum(data, 64));
  // A span that holds its own correct checksum sums to 0.
  data[10] = data[11] = 0;
  // The field must be zero while the sum is taken, and it sits at an even offset so that its two
  // bytes form one word of the sum.
  vesk::checksum_field_store(data + 10, vesk::transport_checksum(data, 64));
  EXPECT_EQ(vesk::transport_checksum(data, 64), 0);
}

// The socket kinds as they stand once UDP is in the table.
constexpr vesk::socket_factory udp_factories[] = {
    {vesk::socket_kind::datagram, vesk::socket_family::ipv4, vesk::udp_socket_open},
};

class Udp : public NetTest {
 protected:
  vesk::table_override<vesk::socket_factory> factories_{vesk::socket_factories, udp_factories};

  void open_wire() {
    wire = std::make_unique<fake_wire>(our_mac);
    wire->attach_and_open();
    configure(wire->dev, our_ip, ip4(255, 255, 255, 0));
    uint8_t a[4] = {10, 0, 0, 1};
    vesk::nbcache_resolved(vesk::nbcache_new_entry(wire->dev, &vesk::ipv4_frame_handler, a), peer_mac.data());
  }

  // The Ethernet destination stays our own address whatever `to` says. `to` goes into both the
  // IPv4 header and the UDP checksum, which covers the IP addresses, so the two must agree.
  void inject_udp(uint16_t sport, uint16_t dport, const bytes& data, uint32_t to = our_ip, bool csum = true) {
    wire->inject(eth_frame(our_mac, peer_mac, 0x0800,
                           ipv4_packet(peer_ip, to, 17, udp_datagram(peer_ip, to, sport, dport, data, csum))));
    run();
  }

  // Reads the first error slot only, so a test that expects several errors in turn has to clear
  // rx_stats between them.
  int last_rx_error() { return wire->dev->rx_stats.errors[0].code; }

  // Tests that check the heap call this themselves before the check, and the framework calls it
  // again afterwards; the early return makes that second call harmless. The neighbour cache is
  // emptied because open_wire put an entry there.
  void TearDown() override {
    if (!wire) return;
    wire->detach();
    wire.reset();
    ASSERT_EQ(vesk::ipv4_rebuild_routes(), 0);
    while (vesk::nbcache_evict_oldest()) {
    }
  }

  std::unique_ptr<fake_wire> wire;
};

TEST_F(Udp, PortChoiceStaysInItsRange) {
  // Static, so that the lambda can use it without a capture and still convert to a plain function
  // pointer.
  static std::set<int> taken;
  auto available = [](int port) { return taken.count(port) ? -1 : port; };
  for (int i = 0; i < 3000; i++) {
    int port = vesk::transport_bind_port(nullptr, available);
    ASSERT_GE(port, 1025);
    ASSERT_LE(port, 65535);
    taken.insert(port);
  }
  vesk::socket_address privileged{};
  privileged.flags = vesk::socket_flag_privileged_port;
  taken.clear();
  // Uses up the whole privileged range: 1023 calls for ports 1 to 1023. A port handed out twice
  // would leave another one free, and the call after the loop would then succeed instead of
  // reporting the address in use.
  for (int i = 0; i < 1023; i++) {
    int port = vesk::transport_bind_port(&privileged, available);
    ASSERT_GE(port, 1);
    ASSERT_LE(port, 1023);
    taken.insert(port);
  }
  EXPECT_EQ(positive(vesk::transport_bind_port(&privileged, available)),
            error_code_positive(errnum::eaddrinuse, vesk::errfile_tcpip));
  // Port 68 is still marked as taken by the loop above. The -1 is the callback's own answer,
  // passed through.
  vesk::socket_address fixed = sockaddr_ipv4(0, 68);
  EXPECT_EQ(vesk::transport_bind_port(&fixed, available), -1) << "a taken port is not replaced";
  taken.clear();
  EXPECT_EQ(vesk::transport_bind_port(&fixed, available), 68);
}

TEST_F(Udp, PathMtuComesFromTheRouteDevice) {
  open_wire();
  vesk::socket_address on_link = sockaddr_ipv4(peer_ip);
  EXPECT_EQ(vesk::transport_path_mtu(&on_link), 1480u);
  vesk::socket_address nowhere = sockaddr_ipv4(ip4(192, 0, 2, 1));
  EXPECT_EQ(vesk::transport_path_mtu(&nowhere), 0u);
  nowhere.family = vesk::socket_family::ipv6;
  EXPECT_EQ(vesk::transport_path_mtu(&nowhere), 0u);
}

TEST_F(Udp, DatagramsBothWays) {
  {
    open_wire();
    xfer_sink sink;
    vesk::socket_address peer = sockaddr_ipv4(peer_ip, 7);
    ASSERT_EQ(vesk::opener_open_socket(&sink.xfer, vesk::socket_kind::datagram, &peer, nullptr), 0);
    // Only one connection is open, so the head of the list is the one just made. Its port was
    // chosen automatically, as no local address was given.
    auto* conn = list_entry(vesk::udp_conns.next, vesk::udp_conn, links);
    uint16_t local_port = conn->local.port.host();
    EXPECT_NE(local_port, 0);
    EXPECT_NE(local_port, 1024);

    ASSERT_EQ(sink.send({'h', 'i'}), 0);
    ASSERT_EQ(wire->sent.size(), 1u);
    // Skips the Ethernet and IPv4 headers and compares through to the end of the frame, so
    // trailing padding would fail as well as a wrong header or checksum.
    EXPECT_EQ(bytes(wire->sent[0].begin() + transport_in_frame, wire->sent[0].end()),
              udp_datagram(our_ip, peer_ip, local_port, 7, {'h', 'i'}));

    inject_udp(7, local_port, {'o', 'k'});
    ASSERT_EQ(sink.received.size(), 1u);
    EXPECT_EQ(sink.received[0].data, (bytes{'o', 'k'}));
    EXPECT_EQ(sink.received[0].source.port.host(), 7);
    EXPECT_EQ(read_be32(sink.received[0].source.address), peer_ip);
    EXPECT_EQ(sink.received[0].destination.port.host(), local_port);

    // Without checksum: accepted unchecked.
    inject_udp(7, local_port, {'n', 'o'}, our_ip, false);
    EXPECT_EQ(sink.received.size(), 2u);

    // No connection on the port.
    inject_udp(7, 9, {'x'});
    EXPECT_EQ(positive(last_rx_error()), error_code_positive(errnum::enotconn, vesk::errfile_udp));

    sink.close();
    EXPECT_TRUE(vesk::list_empty(&vesk::udp_conns));
    inject_udp(7, local_port, {'x'});
    EXPECT_EQ(sink.received.size(), 2u);
    TearDown();
  }
  // Stands outside the block so that the sink has been destroyed before the heap is compared.
  expect_heap_back();
}

TEST_F(Udp, MalformedDatagramsAreRejected) {
  {
    open_wire();
    xfer_sink sink;
    vesk::socket_address local = sockaddr_ipv4(0, 9);
    ASSERT_EQ(vesk::udp_socket_open(&sink.xfer, nullptr, &local), 0);
    bytes good = udp_datagram(peer_ip, our_ip, 7, 9, {1, 2, 3, 4});
    auto ip = [](bytes d) { return ipv4_packet(peer_ip, our_ip, 17, d); };
    // The good datagram is 12 bytes, 8 of header and 4 of data. The length rows claim 7 and 13 and
    // zero the checksum field, which means none was sent, so only the length can be the cause of
    // the refusal. The last row flips a data bit under an unchanged checksum.
    struct row {
      const char* name;
      bytes datagram;
    } rows[] = {
        {"shorter than the header", bytes(good.begin(), good.begin() + 7)},
        {"length below 8", [&] { bytes d = good; d[4] = 0; d[5] = 7; d[6] = d[7] = 0; return d; }()},
        {"length past the buffer", [&] { bytes d = good; d[5] += 1; d[6] = d[7] = 0; return d; }()},
        {"checksum", [&] { bytes d = good; d[8] ^= 0x80; return d; }()},
    };
    for (const row& r : rows) {
      wire->inject(eth_frame(our_mac, peer_mac, 0x0800, ip(r.datagram)));
      run();
      EXPECT_EQ(positive(last_rx_error()), error_code_positive(errnum::einval, vesk::errfile_udp)) << r.name;
      // Clears the slot last_rx_error reads, so that one row's error can't pass for the next
      // one's.
      wire->dev->rx_stats = {};
    }
    EXPECT_TRUE(sink.received.empty());

    // A length field shorter than the payload trims it.
    bytes trimmed = good;
    // 10 is the 8-byte header plus 2 bytes of data, so the last two of the four payload bytes are
    // dropped.
    trimmed[5] = 10;
    trimmed[6] = trimmed[7] = 0;
    wire->inject(eth_frame(our_mac, peer_mac, 0x0800, ip(trimmed)));
    run();
    ASSERT_EQ(sink.received.size(), 1u);
    EXPECT_EQ(sink.received[0].data, (bytes{1, 2}));
    sink.close();
    TearDown();
  }
  expect_heap_back();
}

TEST_F(Udp, BoundPortsAndTheCatchAllConnection) {
  open_wire();
  xfer_sink dhcp, again, catchall, later;
  vesk::socket_address port68 = sockaddr_ipv4(0, 68);
  ASSERT_EQ(vesk::udp_socket_open(&dhcp.xfer, nullptr, &port68), 0);
  // The refused sink never gets a connection, which is why the closing loop at the end leaves it
  // out.
  EXPECT_EQ(positive(vesk::udp_socket_open(&again.xfer, nullptr, &port68)),
            error_code_positive(errnum::eaddrinuse, vesk::errfile_udp));
  // A broadcast reply reaches the connection bound to any address.
  wire->inject(eth_frame(broadcast_mac, peer_mac, 0x0800,
                         ipv4_packet(peer_ip, ip4(255, 255, 255, 255), 17,
                                     udp_datagram(peer_ip, ip4(255, 255, 255, 255), 67, 68, {1}))));
  run();
  EXPECT_EQ(dhcp.received.size(), 1u);

  // The catch-all takes what connections made before it would have taken;
  // one made after it takes its own port back.
  ASSERT_EQ(vesk::udp_open_catchall(&catchall.xfer), 0);
  inject_udp(67, 68, {2});
  inject_udp(5, 6, {3});
  EXPECT_EQ(dhcp.received.size(), 1u);
  EXPECT_EQ(catchall.received.size(), 2u);
  vesk::socket_address port6 = sockaddr_ipv4(0, 6);
  ASSERT_EQ(vesk::udp_socket_open(&later.xfer, nullptr, &port6), 0);
  // Port 6 now has a newer connection than the catch-all and receives this one. Port 68 is still
  // bound only by the older connection, so the datagram after it raises the catch-all's count to
  // 3.
  inject_udp(5, 6, {4});
  inject_udp(5, 68, {5});
  EXPECT_EQ(later.received.size(), 1u);
  EXPECT_EQ(catchall.received.size(), 3u);
  for (xfer_sink* s : {&dhcp, &catchall, &later}) s->close();
}

TEST_F(Udp, MetadataChoosesAddressesAndHeadroomIsChecked) {
  open_wire();
  xfer_sink sink;
  vesk::socket_address peer = sockaddr_ipv4(peer_ip, 7);
  vesk::socket_address local = sockaddr_ipv4(0, 1234);
  ASSERT_EQ(vesk::udp_socket_open(&sink.xfer, &peer, &local), 0);
  vesk::socket_address other = sockaddr_ipv4(peer_ip, 99);
  vesk::socket_address from = sockaddr_ipv4(0, 4321);
  vesk::transfer_meta meta{};
  meta.destination = &other;
  meta.source = &from;
  ASSERT_EQ(sink.send({1}, &meta), 0);
  // The metadata's ports replace the connection's own for this datagram: 4321 instead of 1234, and
  // 99 instead of 7.
  EXPECT_EQ(read_be16(&wire->sent[0][transport_in_frame + udp_source_port_offset]), 4321);
  EXPECT_EQ(read_be16(&wire->sent[0][transport_in_frame + udp_destination_port_offset]), 99);

  // A buffer without room for the headers is refused, not overrun.
  vesk::iochunk_handle bare = vesk::iochunk_new(16);
  vesk::iochunk_put(bare.get(), 4);
  // The sent count stays at 1, so the refusal comes before anything reaches the wire.
  EXPECT_NE(vesk::transfer_deliver(&sink.xfer, bare.take(), &vesk::transfer_meta_empty), 0);
  EXPECT_EQ(wire->sent.size(), 1u);
  sink.close();
}

TEST_F(Udp, UriOpener) {
  open_wire();
  xfer_sink sink;
  vesk::uri_parts* uri = vesk::uri_from_text("udp://10.0.0.1");
  ASSERT_EQ(vesk::udp_uri_open(&sink.xfer, uri), 0);
  // The host is resolved (numerically) before the socket opens.
  run();
  auto* conn = list_entry(vesk::udp_conns.next, vesk::udp_conn, links);
  // The URI names no port, and the opener leaves it at 0 rather than refusing the URI.
  EXPECT_EQ(conn->peer.port.host(), 0);
  EXPECT_EQ(read_be32(conn->peer.address), peer_ip);
  vesk::uri_unref(uri);
  sink.close();

  xfer_sink other;
  // An opaque URI has no host to connect to, so it fails at once, without a run of the stack.
  uri = vesk::uri_from_text("udp:opaque");
  EXPECT_EQ(positive(vesk::udp_uri_open(&other.xfer, uri)), error_code_positive(errnum::einval, vesk::errfile_udp));
  vesk::uri_unref(uri);
}

TEST_F(Udp, TransportDemultiplexing) {
  open_wire();
  vesk::socket_address src = sockaddr_ipv4(peer_ip), dst = sockaddr_ipv4(our_ip);
  // Both addresses are valid IPv4, leaving protocol number 99 as the only thing to refuse. The
  // send below turns this round: a valid transport with an address family that can't be served.
  EXPECT_EQ(positive(vesk::transport_receive(vesk::iochunk_new(8), wire->dev, 99, &src, &dst, 0)),
            error_code_positive(errnum::eprotonosupport, vesk::errfile_tcpip));
  vesk::socket_address v6{};
  v6.family = vesk::socket_family::ipv6;
  EXPECT_EQ(positive(vesk::transport_send(vesk::iochunk_new(8), &vesk::udp_transport, nullptr, &v6, nullptr, nullptr)),
            error_code_positive(errnum::eafnosupport, vesk::errfile_tcpip));
}

}  // namespace
