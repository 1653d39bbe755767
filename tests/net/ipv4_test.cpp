// IPv4: routes from the settings, send, receive with its checks,
// reassembly, and ICMP echo.
#include "net/ipv4.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "core/xfer.h"
#include "net/fragment.h"
#include "net/frame.h"
#include "net/neighbour.h"
#include "core/socket_address.h"
#include "net/transport.h"
#include "net/udp.h"
#include "net_fixture.h"
#include "support/fake_console.h"

namespace {

using namespace net_test;

const mac_address our_mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const mac_address peer_mac = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};

uint32_t route_value(vesk::in_addr a) {
  const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
  return read_be32(b);
}

// Fixture for tests that build their own fake wires. Each test ends by handing those wires to
// cleanup(), which empties the routing and neighbour state the tests share before the heap is
// measured.
class Ipv4 : public NetTest {
 protected:
  // Sends `data` as a UDP datagram from port 1000 to `to`.
  static int send_udp(uint32_t to, const bytes& data, vesk::network_device* dev = nullptr) {
    vesk::socket_address dest = sockaddr_ipv4(to, 2000);
    vesk::udp_conn conn{};
    // The local address stays 0, so the source address comes from the route the datagram takes.
    // With a null `dev` the route picks the device as well.
    conn.local = sockaddr_ipv4(0, 1000);
    vesk::iochunk_handle chunk = vesk::udp_buffer_alloc(&conn, data.size());
    std::memcpy(vesk::iochunk_put(chunk.get(), data.size()), data.data(), data.size());
    vesk::transfer_meta meta{};
    meta.destination = &dest;
    meta.netdev = dev;
    // take() gives the chunk up to the send call, so the handle no longer owns it. The send's code
    // goes back unchanged for the tests that expect a refusal.
    return vesk::udp_send_datagram(&conn, chunk.take(), &meta);
  }

  // Makes the peer's address resolved on the device.
  static void learn(fake_wire& wire, uint32_t ip, const mac_address& mac) {
    // The cache key is the address in network byte order: 0x0a000001 gives 10, 0, 0, 1. With the
    // entry resolved, a later datagram leaves at once and no ARP request comes ahead of it in
    // `sent`.
    uint8_t a[4] = {uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip)};
    vesk::nbcache_entry* e = vesk::nbcache_new_entry(wire.dev, &vesk::ipv4_frame_handler, a);
    vesk::nbcache_resolved(e, mac.data());
  }

  // The order matters: devices are detached first, then the routes are rebuilt without them, then
  // the neighbour entries go, and only then is the heap compared. Anything still held at the last
  // step would count as a leak.
  void cleanup(std::initializer_list<fake_wire*> wires) {
    for (fake_wire* w : wires) w->detach();
    ASSERT_EQ(vesk::ipv4_rebuild_routes(), 0);
    // Each call evicts one entry and the loop ends when none is left, so the body has nothing to
    // do.
    while (vesk::nbcache_evict_oldest()) {
    }
    expect_heap_back();
  }
};

TEST_F(Ipv4, MissingNetmaskIsTheAddressClass) {
  struct row {
    uint32_t ip, mask;
  } rows[] = {
      {ip4(10, 1, 2, 3), ip4(255, 0, 0, 0)},
      {ip4(172, 16, 0, 1), ip4(255, 255, 0, 0)},
      {ip4(192, 168, 1, 1), ip4(255, 255, 255, 0)},
      {ip4(230, 1, 1, 1), 0},
  };
  fake_wire wire(our_mac);
  wire.attach_and_open();
  for (const row& r : rows) {
    configure(wire.dev, r.ip);
    ASSERT_FALSE(vesk::list_empty(&vesk::ipv4_routes));
    // The same device is configured again for each row, so the front of the list must show the new
    // address and not the one from the row before.
    auto* route = list_entry(vesk::ipv4_routes.next, vesk::ipv4_route, links);
    EXPECT_EQ(route_value(route->address), r.ip);
    EXPECT_EQ(route_value(route->netmask), r.mask) << std::hex << r.ip;
  }
}

TEST_F(Ipv4, OffLinkAndLaterOnLinkTrafficTakeTheFirstGateway) {
  fake_wire a(our_mac), b({0x52, 0x54, 0x00, 0x12, 0x34, 0x57});
  a.attach_and_open();
  b.attach_and_open();
  configure(a.dev, ip4(10, 0, 0, 2), ip4(255, 255, 255, 0), ip4(10, 0, 0, 1));
  configure(b.dev, ip4(10, 1, 0, 2), ip4(255, 255, 255, 0), ip4(10, 1, 0, 1));

  for (uint32_t dest : {ip4(8, 8, 8, 8), ip4(10, 1, 0, 5)}) {
    vesk::in_addr hop{vesk::be32::from_host(dest)};
    // `hop` goes in as the destination and comes back as the address to resolve on the link, here
    // the gateway, so each pass needs a fresh one.
    vesk::ipv4_route* route = vesk::ipv4_route_lookup(0, &hop);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->dev.get(), a.dev);
    EXPECT_EQ(route_value(hop), ip4(10, 0, 0, 1));
  }
  // On net1's own subnet but through net0: the request asks for net0's
  // gateway, from net0's address.
  ASSERT_EQ(send_udp(ip4(10, 1, 0, 5), {1}), 0);
  run();
  // The send reported success although the gateway is unresolved. The one frame out so far is the
  // ARP request, not the datagram.
  ASSERT_EQ(a.sent.size(), 1u);
  EXPECT_EQ(read_be32(&a.sent[0][eth_header_length + arp_target_ip_offset]), ip4(10, 0, 0, 1));
  EXPECT_TRUE(b.sent.empty());

  // A gateway-less route comes first and wins on its own subnet.
  fake_wire c({0x52, 0x54, 0x00, 0x12, 0x34, 0x58});
  c.attach_and_open();
  configure(c.dev, ip4(10, 1, 0, 3), ip4(255, 255, 255, 0));
  vesk::in_addr hop{vesk::be32::from_host(ip4(10, 1, 0, 5))};
  EXPECT_EQ(vesk::ipv4_route_lookup(0, &hop)->dev.get(), c.dev);
  // On-link, so the lookup leaves the hop as the destination itself.
  EXPECT_EQ(route_value(hop), ip4(10, 1, 0, 5));

  // Closed devices are skipped.
  vesk::ndev_close_device(a.dev);
  hop.s_addr = vesk::be32::from_host(ip4(8, 8, 8, 8));
  EXPECT_EQ(vesk::ipv4_route_lookup(0, &hop)->dev.get(), b.dev);
  cleanup({&a, &b, &c});
}

TEST_F(Ipv4, BroadcastsGoToTheLinkBroadcastAddress) {
  fake_wire wire(our_mac);
  wire.attach_and_open();
  configure(wire.dev, ip4(192, 168, 1, 7), ip4(255, 255, 255, 0));
  // With 24 mask bits, .255 has all host bits set and is the subnet's broadcast. It needs no ARP,
  // so the frame is on the wire as soon as the call returns.
  ASSERT_EQ(send_udp(ip4(192, 168, 1, 255), {1}), 0);
  ASSERT_EQ(wire.sent.size(), 1u);
  EXPECT_TRUE(std::equal(broadcast_mac.begin(), broadcast_mac.end(), wire.sent[0].begin()));
  EXPECT_EQ(read_be32(&wire.sent[0][ipv4_in_frame + ipv4_source_offset]), ip4(192, 168, 1, 7));

  // The limited broadcast needs a device from the caller.
  EXPECT_EQ(positive(send_udp(ip4(255, 255, 255, 255), {1})),
            error_code_positive(errnum::enetunreach, vesk::errfile_ipv4));
  ASSERT_EQ(send_udp(ip4(255, 255, 255, 255), {1}, wire.dev), 0);
  // Index 1 also shows that the refused send above put nothing on the wire.
  EXPECT_TRUE(std::equal(broadcast_mac.begin(), broadcast_mac.end(), wire.sent[1].begin()));
  EXPECT_EQ(read_be32(&wire.sent[1][ipv4_in_frame + ipv4_source_offset]), 0u) << "no route, no source address";

  // Multicast to the device of the scope.
  vesk::socket_address group = sockaddr_ipv4(ip4(239, 255, 1, 1), 3001);
  // The scope names the device by its index, so neither a route nor `meta.netdev` is needed.
  group.scope = static_cast<uint16_t>(wire.dev->index);
  vesk::udp_conn conn{};
  vesk::iochunk_handle chunk = vesk::udp_buffer_alloc(&conn, 0);
  vesk::transfer_meta meta{};
  meta.destination = &group;
  ASSERT_EQ(vesk::udp_send_datagram(&conn, chunk.take(), &meta), 0);
  EXPECT_EQ(bytes(wire.sent[2].begin(), wire.sent[2].begin() + 6), (bytes{0x01, 0x00, 0x5e, 0x7f, 0x01, 0x01}));
  cleanup({&wire});
}

TEST_F(Ipv4, HeaderAsSentWithIdentificationAndChecksums) {
  fake_wire wire(our_mac);
  wire.attach_and_open();
  configure(wire.dev, ip4(10, 0, 0, 2), ip4(255, 255, 255, 0));
  learn(wire, ip4(10, 0, 0, 1), peer_mac);

  ASSERT_EQ(send_udp(ip4(10, 0, 0, 1), {0xde, 0xad}), 0);
  ASSERT_EQ(send_udp(ip4(10, 0, 0, 1), {0xbe, 0xef}), 0);
  ASSERT_EQ(wire.sent.size(), 2u);
  const bytes& f = wire.sent[0];
  const uint8_t* ip = &f[ipv4_in_frame];
  // Version 4 in the high half and a header of 5 words of 4 bytes, 20 bytes without options, in
  // the low half.
  EXPECT_EQ(ip[ipv4_version_offset], 0x45);
  EXPECT_EQ(read_be16(ip + ipv4_total_length_offset), ipv4_header_length + udp_header_length + 2);
  EXPECT_EQ(read_be16(ip + ipv4_fragment_offset), 0) << "DF is not set";
  EXPECT_EQ(ip[ipv4_ttl_offset], 64);
  EXPECT_EQ(ip[ipv4_protocol_offset], 17);
  // Summing a header together with its own correct checksum gives 0.
  EXPECT_EQ(reference_checksum(ip, ipv4_header_length), 0);
  EXPECT_EQ(read_be32(ip + ipv4_source_offset), ip4(10, 0, 0, 2));
  // Consecutive datagrams differ by 256 while nothing is received.
  EXPECT_EQ(read_be16(&wire.sent[1][ipv4_in_frame + ipv4_ident_offset]) - read_be16(ip + ipv4_ident_offset), 256);
  EXPECT_EQ(bytes(f.begin() + transport_in_frame, f.end()),
            udp_datagram(ip4(10, 0, 0, 2), ip4(10, 0, 0, 1), 1000, 2000, {0xde, 0xad}));

  // Data whose checksum comes to 0 is sent with 0xffff.
  bytes zero = {0, 0};
  bytes probe = udp_datagram(ip4(10, 0, 0, 2), ip4(10, 0, 0, 1), 1000, 2000, zero);
  // `c` is the complement of the datagram's sum with a zero data word. Putting `c` in that word
  // adds the sum to its own complement, which makes 0xffff, and the complement of that is 0.
  uint16_t c = read_be16(&probe[udp_checksum_offset]);
  // The datagram sums to 0xffff with data word equal to the old checksum.
  zero = {uint8_t(c >> 8), uint8_t(c)};
  ASSERT_EQ(send_udp(ip4(10, 0, 0, 1), zero), 0);
  // In UDP over IPv4 a checksum field of 0 means that none was computed. 0xffff is the same value
  // in one's complement arithmetic and keeps the datagram checked.
  EXPECT_EQ(read_be16(&wire.sent[2][transport_in_frame + udp_checksum_offset]), 0xffff);
  cleanup({&wire});
}

TEST_F(Ipv4, MalformedDatagramsAreRejected) {
  fake_wire wire(our_mac);
  wire.attach_and_open();
  configure(wire.dev, ip4(10, 0, 0, 2), ip4(255, 255, 255, 0));
  bytes good = ipv4_packet(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 17, udp_datagram(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 1, 2, {}));
  // Makes the header checksum right again after a field was changed. Without it the version,
  // total-length and address rows could be refused for the stale checksum alone. The field is
  // zeroed first because it must not count in its own sum.
  auto fix = [](bytes p) {
    p[ipv4_checksum_offset] = p[ipv4_checksum_offset + 1] = 0;
    uint16_t c = reference_checksum(p.data(), ipv4_header_length);
    p[ipv4_checksum_offset] = uint8_t(c >> 8);
    p[ipv4_checksum_offset + 1] = uint8_t(c);
    return p;
  };
  // `good` is 28 bytes, 20 of IPv4 header and 8 of UDP header. Against that, 0x44 announces a
  // 16-byte header, 0x4f one of 60 bytes, and the raised total length says 29.
  struct row {
    const char* name;
    bytes packet;
  } rows[] = {
      {"short", bytes(good.begin(), good.begin() + ipv4_header_length - 1)},
      {"version", fix([&] { bytes p = good; p[ipv4_version_offset] = 0x65; return p; }())},
      {"header length below 20", fix([&] { bytes p = good; p[ipv4_version_offset] = 0x44; return p; }())},
      {"header length past the frame", [&] { bytes p = good; p[ipv4_version_offset] = 0x4f; return p; }()},
      {"checksum", [&] { bytes p = good; p[ipv4_checksum_offset + 1] ^= 1; return p; }()},
      {"total length below header", fix([&] {
         bytes p = good;
         p[ipv4_total_length_offset] = 0;
         // 19 is one less than the 20-byte header, the nearest value that is too small.
         p[ipv4_total_length_offset + 1] = 19;
         return p;
       }())},
      {"total length past the frame", fix([&] { bytes p = good; p[ipv4_total_length_offset + 1] += 1; return p; }())},
      {"not our address", fix([&] { bytes p = good; p[ipv4_destination_offset + 3] = 3; return p; }())},
  };
  for (const row& r : rows) {
    wire.inject(eth_frame(our_mac, peer_mac, 0x0800, r.packet));
    run();
    EXPECT_EQ(positive(wire.dev->rx_stats.errors[0].code), error_code_positive(errnum::einval, vesk::errfile_ipv4))
        << r.name;
    EXPECT_EQ(wire.dev->rx_stats.bad, 1u) << r.name;
    // Clearing the statistics frees the first error slot and sets the count back to 0, so each row
    // is judged on its own packet.
    wire.dev->rx_stats = {};
  }
  cleanup({&wire});
}

TEST_F(Ipv4, DevicesWithoutAddressTakeEveryUnicastAndGroupFramesAreNotFiltered) {
  xfer_sink sink;
  vesk::socket_address local = sockaddr_ipv4(0, 68);
  ASSERT_EQ(vesk::udp_socket_open(&sink.xfer, nullptr, &local), 0);
  fake_wire wire(our_mac);
  wire.attach_and_open();
  bytes dgram = udp_datagram(ip4(10, 0, 0, 1), ip4(10, 9, 9, 9), 67, 68, {7});
  wire.inject(eth_frame(our_mac, peer_mac, 0x0800, ipv4_packet(ip4(10, 0, 0, 1), ip4(10, 9, 9, 9), 17, dgram)));
  run();
  EXPECT_EQ(sink.received.size(), 1u);

  configure(wire.dev, ip4(10, 0, 0, 2), ip4(255, 255, 255, 0));
  // The device now has an address and the packet names another one, yet it is accepted because the
  // frame came by link broadcast.
  wire.inject(eth_frame(broadcast_mac, peer_mac, 0x0800, ipv4_packet(ip4(10, 0, 0, 1), ip4(10, 9, 9, 9), 17, dgram)));
  run();
  EXPECT_EQ(sink.received.size(), 2u);
  // The same packet in a frame sent to us alone is dropped, so the count stays at 2.
  wire.inject(eth_frame(our_mac, peer_mac, 0x0800, ipv4_packet(ip4(10, 0, 0, 1), ip4(10, 9, 9, 9), 17, dgram)));
  run();
  EXPECT_EQ(sink.received.size(), 2u);

  // Link padding behind the datagram is not data.
  bytes padded = eth_frame(our_mac, peer_mac, 0x0800,
                           ipv4_packet(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 17,
                                       udp_datagram(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 67, 68, {7})));
  // The frame has 14 + 20 + 8 + 1 = 43 bytes and is padded to 60, as short Ethernet frames are.
  // The receiver has to cut at the IPv4 total length to deliver one byte and not 18.
  padded.resize(60, 0);
  wire.inject(padded);
  run();
  ASSERT_EQ(sink.received.size(), 3u);
  EXPECT_EQ(sink.received[2].data, bytes{7});
  sink.close();
  cleanup({&wire});
}

// ---- Fragments ----

class Fragments : public Ipv4 {
 protected:
  void SetUp() override {
    Ipv4::SetUp();
    wire = std::make_unique<fake_wire>(our_mac);
    wire->attach_and_open();
    configure(wire->dev, ip4(10, 0, 0, 2), ip4(255, 255, 255, 0));
    vesk::socket_address local = sockaddr_ipv4(0, 5000);
    ASSERT_EQ(vesk::udp_socket_open(&sink.xfer, nullptr, &local), 0);
    // i * 7 alone would repeat every 256 bytes. Adding i / 256 shifts each block, so data put in
    // the wrong place shows in the comparison.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i * 7 + i / 256);
    whole = udp_datagram(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 4000, 5000, payload);
  }

  // Fragment `n` of three (offsets 0, 1480, 2960 of the UDP datagram).
  bytes fragment(int n, uint16_t ident = 77) {
    size_t at = size_t(n) * 1480;
    size_t len = std::min<size_t>(1480, whole.size() - at);
    bytes part(whole.begin() + at, whole.begin() + at + len);
    // The offset counts in units of 8 bytes and 0x2000 says that more fragments follow. The three
    // fields are 0x2000, 0x2000 + 185 and 370, and the last fragment carries the remaining 1048
    // bytes.
    uint16_t field = uint16_t(at / 8) | (n < 2 ? 0x2000 : 0);
    return eth_frame(our_mac, peer_mac, 0x0800, ipv4_packet(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 17, part, ident, field));
  }

  // The socket and the device must be gone before cleanup() compares the heap. The wire is
  // detached here, so the list passed on is empty.
  void TearDown() override {
    sink.close();
    wire->detach();
    cleanup({});
  }

  std::unique_ptr<fake_wire> wire;
  xfer_sink sink;
  bytes payload = bytes(4000);
  bytes whole;
};

TEST_F(Fragments, InOrderFragmentsReassemble) {
  for (int n = 0; n < 3; n++) {
    wire->inject(fragment(n));
    // The last fragment comes 200 ms after the first, well inside the half second a partial
    // datagram lives.
    run_for_ms(100, 10);
  }
  ASSERT_EQ(sink.received.size(), 1u);
  EXPECT_EQ(sink.received[0].data, payload);
  EXPECT_EQ(wire->dev->rx_stats.bad, 0u);
}

TEST_F(Fragments, OutOfOrderFragmentIsDroppedAndThePartialTimesOut) {
  wire->inject(fragment(0));
  wire->inject(fragment(2));
  run();
  EXPECT_TRUE(sink.received.empty());
  EXPECT_EQ(wire->dev->rx_stats.bad, 0u) << "reassembly drops are silent";
  // 490 ms is just short of the half second, so the first fragment is still held when the middle
  // one arrives.
  run_for_ms(490, 10);
  // The partial datagram still waits: the missing middle completes it...
  wire->inject(fragment(1));
  run();
  // All three fragments have arrived by now. An empty sink shows that the early last one was
  // dropped and not kept for later.
  EXPECT_TRUE(sink.received.empty());
  // ...but the last one was dropped, so half a second later it is gone.
  run_for_ms(510, 10);
  wire->inject(fragment(2));
  run();
  EXPECT_TRUE(sink.received.empty());
  // No reassembly timer is left running, neither from the expired datagram nor from the late
  // fragment.
  EXPECT_TRUE(vesk::list_empty(&vesk::backoff_timer_list));

  // A fragment that is not first starts nothing; a fresh datagram works.
  for (int n = 0; n < 3; n++) wire->inject(fragment(n, 78));
  run();
  ASSERT_EQ(sink.received.size(), 1u);
  EXPECT_EQ(sink.received[0].data, payload);
}

TEST_F(Fragments, FragmentsOfTwoDatagramsDoNotMix) {
  // The two datagrams share addresses and protocol, so the identification is all that tells them
  // apart. The second fragments arrive in reverse order, which makes neither datagram a simple run
  // of frames.
  wire->inject(fragment(0, 1));
  wire->inject(fragment(0, 2));
  wire->inject(fragment(1, 2));
  wire->inject(fragment(1, 1));
  wire->inject(fragment(2, 1));
  wire->inject(fragment(2, 2));
  run();
  ASSERT_EQ(sink.received.size(), 2u);
  EXPECT_EQ(sink.received[0].data, payload);
  EXPECT_EQ(sink.received[1].data, payload);
}

// A first fragment of its own datagram (identification `ident`) of 1480
// payload bytes, as a flood sends them to hold reassembly memory.
bytes lone_first_fragment(uint16_t ident) {
  // The content is no valid UDP datagram, and need not be: the field 0x2000 promises more
  // fragments that never come, so it is held but not delivered.
  bytes part(1480, 0x3c);
  return eth_frame(our_mac, peer_mac, 0x0800,
                   ipv4_packet(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 17, part, ident, 0x2000));
}

TEST_F(Fragments, AFloodOfFirstFragmentsLeavesRoomForOtherFrames) {
  // Taken with the device and the socket already open, so the differences below count what
  // reassembly holds.
  size_t base = heap_in_use();
  // 255 unfinished datagrams, about 380 KB on the wire.
  for (int ident = 1; ident <= 255; ident++) {
    wire->inject(lone_first_fragment(static_cast<uint16_t>(1000 + ident)));
    run();
  }
  EXPECT_LE(heap_in_use() - base, vesk::reassembly_max_partials * 4096)
      << "partial datagrams hold at most their bound";
  // A full-sized frame is still taken in and delivered.
  bytes data(1400, 0x42);
  bytes frame = eth_frame(our_mac, peer_mac, 0x0800,
                          ipv4_packet(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 17,
                                      udp_datagram(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 4000, 5000, data)));
  // 14 + 20 + 8 + 1400 bytes, and no fragment field, so this frame does not pass through
  // reassembly.
  ASSERT_EQ(frame.size(), 1442u);
  wire->inject(frame);
  run();
  ASSERT_EQ(sink.received.size(), 1u);
  EXPECT_EQ(sink.received[0].data, data);
  // The newest partial datagrams are the ones kept; they go at their time.
  run_for_ms(600, 10);
  EXPECT_TRUE(vesk::list_empty(&vesk::backoff_timer_list));
  EXPECT_EQ(heap_in_use(), base) << "every partial datagram was given back";
}

TEST_F(Fragments, TheOldestPartialDatagramsGiveWay) {
  size_t base = heap_in_use();
  // One datagram more than the bound: the first one begun is pushed out.
  for (uint16_t ident = 1; ident <= vesk::reassembly_max_partials + 1; ident++) wire->inject(fragment(0, ident));
  run();
  // Datagram 1 has lost its first fragment, so these two must start nothing. If they began a new
  // partial datagram, it could push out datagram 2, now the oldest one held.
  for (int n = 1; n < 3; n++) wire->inject(fragment(n, 1));
  for (int n = 1; n < 3; n++) wire->inject(fragment(n, 2));
  run();
  ASSERT_EQ(sink.received.size(), 1u) << "only the second datagram is still there to finish";
  EXPECT_EQ(sink.received[0].data, payload);

  // The heap takes partial datagrams back, oldest first, when it runs short.
  EXPECT_GT(heap_in_use(), base);
  // Each call returns how much it gave back, and 0 once no partial datagram is left, which ends
  // the loop.
  size_t reclaimed = 0;
  while (size_t freed = vesk::ipv4_discard_fragments()) reclaimed += freed;
  EXPECT_GT(reclaimed, 0u);
  EXPECT_EQ(vesk::ipv4_discard_fragments(), 0u);
  EXPECT_EQ(heap_in_use(), base);
  // Datagram 3 had its first fragment held until the reclaim, so these two would have completed it
  // otherwise.
  for (int n = 1; n < 3; n++) wire->inject(fragment(n, 3));
  run();
  EXPECT_EQ(sink.received.size(), 1u) << "reclaimed datagrams are gone";
}

TEST_F(Fragments, ADatagramHasOneLifetime) {
  size_t base = heap_in_use();
  // Fragments 0.4 s apart: each on time after the one before, but the last
  // comes after the datagram's half second.
  for (int n = 0; n < 3; n++) {
    // They arrive at 0, 400 and 800 ms. The lifetime runs from the first fragment and ends at 500
    // ms. If each fragment restarted it, the 400 ms gaps would let the datagram complete.
    wire->inject(fragment(n));
    run_for_ms(400, 10);
  }
  EXPECT_TRUE(sink.received.empty());
  EXPECT_TRUE(vesk::list_empty(&vesk::backoff_timer_list));
  EXPECT_EQ(heap_in_use(), base);
}

TEST_F(Fragments, AFragmentEndingPastTheLargestDatagramIsRefused) {
  size_t base = heap_in_use();
  // A UDP datagram whose fragments would reach 66,600 bytes with the IPv4
  // header; its 16-bit length field wraps to 1044, so a datagram built
  // from them would be delivered cut short.
  bytes big = udp_datagram(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 4000, 5000, bytes(66580 - 8, 0x61), false);
  // 66,580 - 65,536 = 1044.
  ASSERT_EQ(read_be16(big.data() + 4), 1044);
  struct piece {
    size_t at, len;
  };
  std::vector<piece> pieces;
  // 44 pieces of 1480 bytes reach 65,120. The short piece of 408 then brings the last one to
  // 65,528, or 8191 units of 8, the largest offset the 13-bit field can express. Its 1052 bytes
  // end at 66,580.
  for (size_t at = 0; at < 65120; at += 1480) pieces.push_back({at, 1480});
  pieces.push_back({65120, 408});
  pieces.push_back({65528, 1052});
  for (size_t i = 0; i < pieces.size(); i++) {
    bytes part(big.begin() + static_cast<std::ptrdiff_t>(pieces[i].at),
               big.begin() + static_cast<std::ptrdiff_t>(pieces[i].at + pieces[i].len));
    uint16_t field = static_cast<uint16_t>(pieces[i].at / 8) | (i + 1 < pieces.size() ? 0x2000 : 0);
    wire->inject(eth_frame(our_mac, peer_mac, 0x0800,
                           ipv4_packet(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 17, part, 99, field)));
    run();
  }
  EXPECT_TRUE(sink.received.empty()) << "no datagram past 65,535 bytes is built";
  // Whatever is still held from the earlier pieces has to expire before the heap can be back at
  // its start.
  run_for_ms(600, 10);
  EXPECT_EQ(heap_in_use(), base);
}

// ---- ICMP ----

TEST_F(Ipv4, EchoRequestIsAnsweredWithTheSameData) {
  fake_wire wire(our_mac);
  wire.attach_and_open();
  configure(wire.dev, ip4(10, 0, 0, 2), ip4(255, 255, 255, 0));
  // With the peer known, the reply is the first frame sent and not an ARP request.
  learn(wire, ip4(10, 0, 0, 1), peer_mac);
  bytes data(56);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i);
  wire.inject(eth_frame(our_mac, peer_mac, 0x0800,
                        ipv4_packet(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 1, icmp_echo(8, 0x1234, 7, data))));
  run();
  ASSERT_EQ(wire.sent.size(), 1u);
  const bytes& f = wire.sent[0];
  EXPECT_TRUE(std::equal(peer_mac.begin(), peer_mac.end(), f.begin()));
  EXPECT_EQ(read_be32(&f[ipv4_in_frame + ipv4_source_offset]), ip4(10, 0, 0, 2));
  EXPECT_EQ(read_be32(&f[ipv4_in_frame + ipv4_destination_offset]), ip4(10, 0, 0, 1));
  // The reply keeps identifier, sequence number and data. Only the type goes from 8 to 0, and the
  // checksum with it.
  EXPECT_EQ(bytes(f.begin() + transport_in_frame, f.end()), icmp_echo(0, 0x1234, 7, data));

  // Replies, other types and broken messages are not answered.
  const uint32_t malformed = error_code_positive(errnum::einval, vesk::errfile_icmpv4);
  // The two codes differ in the source file they name, which shows whether the message was refused
  // as ICMP or only later as an echo request.
  const uint32_t malformed_echo = error_code_positive(errnum::einval, vesk::errfile_icmp);
  // A code of 0 means the message is dropped without an error. In the short request 0x0800 +
  // 0xf7ff = 0xffff, so its checksum is right and only the missing rest of the 8-byte echo header
  // gets it refused. Three bytes are less than any ICMP header.
  struct row {
    const char* name;
    bytes message;
    uint32_t code;
  } rows[] = {
      {"reply", icmp_echo(0, 1, 1, {}), 0},
      {"unreachable", [] { bytes m = icmp_echo(3, 1, 1, {}); return m; }(), 0},
      {"bad checksum", [&] { bytes m = icmp_echo(8, 1, 1, data); m[9] ^= 1; return m; }(), malformed},
      {"short request", [] { bytes m = {8, 0, 0xf7, 0xff}; return m; }(), malformed_echo},
      {"three bytes", {8, 0, 0}, malformed},
  };
  for (const row& r : rows) {
    wire.inject(eth_frame(our_mac, peer_mac, 0x0800, ipv4_packet(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 1, r.message)));
    run();
    EXPECT_EQ(positive(wire.dev->rx_stats.errors[0].code), r.code) << r.name;
    wire.dev->rx_stats = {};
  }
  // Still the one reply from the start of the test: no row was answered.
  EXPECT_EQ(wire.sent.size(), 1u);
  cleanup({&wire});
}

TEST_F(Ipv4, EchoRequestTooLargeToAnswerInOneFrameIsRefused) {
  fake_wire wire(our_mac);
  wire.attach_and_open();
  configure(wire.dev, ip4(10, 0, 0, 2), ip4(255, 255, 255, 0));
  learn(wire, ip4(10, 0, 0, 1), peer_mac);
  // 3008 bytes with the ICMP header, sent as fragments of 1480, 1480 and 48 bytes. The request
  // reassembles, but a reply of that size does not fit one frame.
  bytes message = icmp_echo(8, 1, 1, bytes(3000, 0x55));
  for (size_t at = 0; at < message.size(); at += 1480) {
    size_t len = std::min<size_t>(1480, message.size() - at);
    uint16_t field = uint16_t(at / 8) | (at + len < message.size() ? 0x2000 : 0);
    wire.inject(eth_frame(our_mac, peer_mac, 0x0800,
                          ipv4_packet(ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), 1,
                                      bytes(message.begin() + at, message.begin() + at + len), 9, field)));
  }
  run();
  EXPECT_TRUE(wire.sent.empty());
  // The refusal is counted on the sending side, because the request itself was received correctly.
  EXPECT_EQ(wire.dev->tx_stats.bad, 1u);
  cleanup({&wire});
}

TEST_F(Ipv4, RouteListing) {
  vesk::test::console_install consoles;
  fake_wire wire(our_mac);
  wire.attach_and_open();
  configure(wire.dev, ip4(10, 0, 0, 2), ip4(255, 255, 255, 0), ip4(10, 0, 0, 1));
  (void)vesk::test::console().take_output();
  vesk::ipv4_route_print(wire.dev);
  // Closing keeps the route in the list. It is only shown as inaccessible, and lookups pass over
  // it.
  vesk::ndev_close_device(wire.dev);
  vesk::ipv4_route_print(wire.dev);
  EXPECT_EQ(vesk::test::console().take_output(),
            "net0: 10.0.0.2/255.255.255.0 gw 10.0.0.1\r\n"
            "net0: 10.0.0.2/255.255.255.0 gw 10.0.0.1 (inaccessible)\r\n");
  cleanup({&wire});
}

TEST_F(Ipv4, AddressTextsAndTheSocketAddressCodec) {
  vesk::socket_address sa{};
  EXPECT_EQ(vesk::sockaddr_parse("010.0.0.1", &sa), 0);
  EXPECT_EQ(sa.family, vesk::socket_family::ipv4);
  // The leading zero makes the first part octal, so 010 is 8. The other parts are decimal.
  EXPECT_STREQ(vesk::sockaddr_format(&sa), "8.0.0.1");
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "256.1.1.1", ""})
    EXPECT_EQ(positive(vesk::sockaddr_parse(bad, &sa)), error_code_positive(errnum::einval, vesk::errfile_socket))
        << bad;
  // Called directly, the IPv4 parser returns its own error. sockaddr_parse() above reports the
  // same text with the socket code's error instead.
  EXPECT_EQ(positive(vesk::ipv4_sockaddr_parse("1.2.3", &sa)), error_code_positive(errnum::einval, vesk::errfile_ipv4));
  sa.family = static_cast<vesk::socket_family>(7);
  // An unknown family gives null and not an empty text, so callers have to check before printing.
  EXPECT_EQ(vesk::sockaddr_format(&sa), nullptr);
}

}  // namespace
