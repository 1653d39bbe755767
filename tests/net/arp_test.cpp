// ARP and the neighbour cache on the fake wire and the virtual clock.
#include "net/arp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/xfer.h"
#include "net/frame.h"
#include "net/neighbour.h"
#include "core/socket_address.h"
#include "net/udp.h"
#include "net_fixture.h"

namespace {

using namespace net_test;

// Drives the neighbour cache from both ends: `send_udp` pushes datagrams in through the IPv4 send
// path, while injected ARP frames stand in for the peer. What the stack transmits is read back
// from the fake wire's `sent` queue, and what it gives up on is read from the device's transmit
// and receive error counters. Received frames and timers advance when a test runs the loop, so an
// injection is followed by a run before its effect is checked. Tests that measure the heap keep
// the wire in an inner scope, so that it is gone by the time the heap is compared.
const mac_address our_mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const mac_address peer_mac = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};
constexpr uint32_t our_ip = ip4(10, 0, 0, 2);
constexpr uint32_t peer_ip = ip4(10, 0, 0, 1);

class Arp : public NetTest {
 protected:
  // A UDP datagram from us to `to`, through the stack's send path.
  static int send_udp(uint32_t to, uint8_t marker) {
    // The one-byte payload is the marker, so the last byte of a sent frame tells which datagram it
    // was.
    vesk::socket_address dest = sockaddr_ipv4(to, 9);
    vesk::udp_conn conn{};
    vesk::iochunk_handle chunk = vesk::udp_buffer_alloc(&conn, 1);
    *static_cast<uint8_t*>(vesk::iochunk_put(chunk.get(), 1)) = marker;
    vesk::transfer_meta meta{};
    meta.destination = &dest;
    // `take()` gives the chunk up to the stack, so nothing is left to free here, even when the
    // packet waits in the neighbour cache.
    return vesk::udp_send_datagram(&conn, chunk.take(), &meta);
  }

  static bool is_arp_request_for(const bytes& f, uint32_t target) {
    const uint8_t* arp = f.data() + eth_header_length;
    // The size test has to stay first: the reads after it are reached only when the frame holds a
    // whole Ethernet header and ARP packet.
    return f.size() >= eth_header_length + arp_packet_length && read_be16(&f[eth_type_offset]) == 0x0806 &&
           read_be16(arp + arp_opcode_offset) == 1 && read_be32(arp + arp_target_ip_offset) == target &&
           std::equal(broadcast_mac.begin(), broadcast_mac.end(), f.begin() + eth_destination_offset);
  }

  // Sends opcode 2 straight to our MAC, with `mac` as both the Ethernet source and the ARP sender,
  // then runs the loop so that the caller can check the result at once.
  void reply_from_peer(fake_wire& wire, uint32_t from = peer_ip, const mac_address& mac = peer_mac) {
    wire.inject(eth_frame(our_mac, mac, 0x0806, arp_packet(2, mac, from, our_mac, our_ip)));
    run();
  }
};

TEST_F(Arp, RequestsFollowTheRetryScheduleThenQueuedPacketsTimeOut) {
  {
    fake_wire wire(our_mac);
    wire.attach_and_open();
    configure(wire.dev, our_ip, ip4(255, 255, 255, 0));
    ASSERT_EQ(send_udp(peer_ip, 1), 0);
    // The second datagram joins the entry the first one made. It must not start a request series
    // of its own, which would show as extra times in `request_ms`.
    ASSERT_EQ(send_udp(peer_ip, 2), 0);

    std::vector<uint64_t> request_ms;
    uint64_t start = vesk::test::now_ms();
    run();
    // Drains the wire before each one-millisecond step, so every request is stamped with the
    // virtual millisecond it left in. The 4000 steps reach past the moment the entry is given up.
    for (int ms = 0; ms <= 4000; ms++) {
      while (!wire.sent.empty()) {
        bytes f = wire.take_sent();
        EXPECT_TRUE(is_arp_request_for(f, peer_ip));
        EXPECT_EQ(read_be32(&f[eth_header_length + arp_sender_ip_offset]), our_ip) << "requests come from our address";
        request_ms.push_back(vesk::test::now_ms() - start);
      }
      run_for_ms(1);
    }
    // The gap doubles after each request: 125, 250, 500, then 1000 ms. The last wait is 2000 ms,
    // so 1875 + 2000 gives 3875 ms for the timeout.
    EXPECT_EQ(request_ms, (std::vector<uint64_t>{0, 125, 375, 875, 1875}));
    // Both waiting datagrams failed when the entry was given up at 3.875 s.
    EXPECT_EQ(wire.dev->tx_stats.bad, 2u);
    EXPECT_EQ(positive(wire.dev->tx_stats.errors[0].code),
              error_code_positive(errnum::etimedout, vesk::errfile_neighbour));
    // Both failures carry the same code, so they share one slot with a count of 2.
    EXPECT_EQ(wire.dev->tx_stats.errors[0].count, 2u);
    EXPECT_TRUE(std::string(vesk::strerror(wire.dev->tx_stats.errors[0].code)).starts_with("Connection timed out"))
        << vesk::strerror(wire.dev->tx_stats.errors[0].code);
    EXPECT_TRUE(vesk::list_empty(&vesk::nbcache_entries));
    wire.detach();
    ASSERT_EQ(vesk::ipv4_rebuild_routes(), 0);
  }
  // The wire was destroyed at the end of the block above, so a packet or cache entry still
  // allocated here is a leak.
  expect_heap_back();
}

TEST_F(Arp, QueuedPacketsLeaveInOrderOnceTheReplyArrives) {
  {
    fake_wire wire(our_mac);
    wire.attach_and_open();
    configure(wire.dev, our_ip, ip4(255, 255, 255, 0));
    for (uint8_t n = 1; n <= 3; n++) ASSERT_EQ(send_udp(peer_ip, n), 0);
    run();
    // Three datagrams wait for one address, yet a single request goes out.
    ASSERT_TRUE(is_arp_request_for(wire.take_sent(), peer_ip));
    EXPECT_TRUE(wire.sent.empty());

    reply_from_peer(wire);
    ASSERT_EQ(wire.sent.size(), 3u);
    for (uint8_t n = 1; n <= 3; n++) {
      bytes f = wire.take_sent();
      EXPECT_TRUE(std::equal(peer_mac.begin(), peer_mac.end(), f.begin()));
      EXPECT_TRUE(std::equal(our_mac.begin(), our_mac.end(), f.begin() + 6));
      EXPECT_EQ(f.back(), n);
    }
    // Resolved: the next one goes at once, and no more requests follow.
    ASSERT_EQ(send_udp(peer_ip, 4), 0);
    // There is no run between the send and this read: with the entry resolved, the frame is
    // transmitted inside the send call.
    EXPECT_EQ(wire.take_sent().back(), 4);
    // Five seconds is longer than the whole 3.875 s retry schedule, so a retry timer left running
    // after the reply would put a frame on the wire.
    run_for_ms(5000, 100);
    EXPECT_TRUE(wire.sent.empty());
    wire.detach();
    ASSERT_EQ(vesk::ipv4_rebuild_routes(), 0);
  }
  expect_heap_back();
}

TEST_F(Arp, GratuitousReplyCreatesNoEntry) {
  fake_wire wire(our_mac);
  wire.attach_and_open();
  configure(wire.dev, our_ip, ip4(255, 255, 255, 0));
  reply_from_peer(wire);
  // A reply nobody asked for is ignored rather than counted as an error: the cache stays empty and
  // `rx_stats.bad` stays 0.
  EXPECT_TRUE(vesk::list_empty(&vesk::nbcache_entries));
  EXPECT_EQ(wire.dev->rx_stats.bad, 0u);
  ASSERT_EQ(send_udp(peer_ip, 1), 0);
  run();
  // The send still has to ask, which shows that the address in the earlier reply was not kept.
  EXPECT_TRUE(is_arp_request_for(wire.take_sent(), peer_ip));
}

TEST_F(Arp, RequestsForOurAddressAreAnsweredOnItsDeviceOnly) {
  {
    fake_wire a(our_mac), b({0x52, 0x54, 0x00, 0x12, 0x34, 0x57});
    a.attach_and_open();
    b.attach_and_open();
    configure(a.dev, our_ip, ip4(255, 255, 255, 0));
    configure(b.dev, ip4(10, 1, 0, 2), ip4(255, 255, 255, 0));

    const bytes ask = arp_packet(1, peer_mac, peer_ip, {}, our_ip);
    // The question arrives first on the device that does not own 10.0.0.2. The host has that
    // address on the other device, but must stay silent here.
    b.inject(eth_frame(broadcast_mac, peer_mac, 0x0806, ask));
    run();
    EXPECT_TRUE(b.sent.empty());

    a.inject(eth_frame(broadcast_mac, peer_mac, 0x0806, ask));
    run();
    ASSERT_EQ(a.sent.size(), 1u);
    // The answer is unicast to the asker, with the sender and target pairs of the question swapped
    // and our MAC filled in.
    EXPECT_EQ(a.sent[0], eth_frame(peer_mac, our_mac, 0x0806, arp_packet(2, our_mac, our_ip, peer_mac, peer_ip)));
    a.detach();
    b.detach();
    ASSERT_EQ(vesk::ipv4_rebuild_routes(), 0);
  }
  expect_heap_back();
}

TEST_F(Arp, RequestFromAKnownNeighbourRefreshesItsEntry) {
  fake_wire wire(our_mac);
  wire.attach_and_open();
  configure(wire.dev, our_ip, ip4(255, 255, 255, 0));
  ASSERT_EQ(send_udp(peer_ip, 1), 0);
  run();
  reply_from_peer(wire);
  // Drops the first request and the released datagram, so that index 0 below is the answer to the
  // peer's request and index 1 the next datagram.
  wire.sent.clear();

  const mac_address moved = {0x02, 0, 0, 0, 0, 0x77};
  // Same IP address, new MAC, and a request instead of a reply: the sender fields of a request
  // must also update an entry that already exists.
  wire.inject(eth_frame(broadcast_mac, moved, 0x0806, arp_packet(1, moved, peer_ip, {}, our_ip)));
  run();
  ASSERT_EQ(wire.sent.size(), 1u);
  EXPECT_TRUE(std::equal(moved.begin(), moved.end(), wire.sent[0].begin()));
  ASSERT_EQ(send_udp(peer_ip, 2), 0);
  EXPECT_TRUE(std::equal(moved.begin(), moved.end(), wire.sent[1].begin()));
}

TEST_F(Arp, ClosingADeviceDropsOnlyItsEntries) {
  fake_wire a(our_mac), b({0x52, 0x54, 0x00, 0x12, 0x34, 0x57});
  a.attach_and_open();
  b.attach_and_open();
  configure(a.dev, our_ip, ip4(255, 255, 255, 0));
  configure(b.dev, ip4(10, 1, 0, 2), ip4(255, 255, 255, 0));
  ASSERT_EQ(send_udp(peer_ip, 1), 0);
  ASSERT_EQ(send_udp(ip4(10, 1, 0, 1), 1), 0);
  run();
  // Only the neighbour on `b` answers. The entry on `a` still holds its datagram when that device
  // is closed.
  b.inject(eth_frame(our_mac, peer_mac, 0x0806, arp_packet(2, peer_mac, ip4(10, 1, 0, 1), our_mac, ip4(10, 1, 0, 2))));
  run();

  vesk::ndev_close_device(a.dev);
  // The packet that waited on net0 failed with "No such device".
  EXPECT_EQ(positive(a.dev->tx_stats.errors[0].code), error_code_positive(errnum::enodev, vesk::errfile_neighbour));
  ASSERT_FALSE(vesk::list_empty(&vesk::nbcache_entries));
  vesk::nbcache_entry* left =
      list_entry(vesk::nbcache_entries.next, vesk::nbcache_entry, links);
  EXPECT_EQ(left->dev, b.dev);
  EXPECT_TRUE(vesk::nbcache_is_resolved(left));
  // The list is circular, so a next pointer that leads back to the head means this is the only
  // entry left.
  EXPECT_EQ(left->links.next, &vesk::nbcache_entries);
}

TEST_F(Arp, ReclaimerEvictsTheLeastRecentlyUsedEntry) {
  fake_wire wire(our_mac);
  wire.attach_and_open();
  configure(wire.dev, our_ip, ip4(255, 255, 255, 0));
  ASSERT_EQ(send_udp(ip4(10, 0, 0, 7), 1), 0);
  ASSERT_EQ(send_udp(ip4(10, 0, 0, 8), 1), 0);
  EXPECT_EQ(vesk::nbcache_evict_oldest(), 1u);
  EXPECT_EQ(positive(wire.dev->tx_stats.errors[0].code), error_code_positive(errnum::enobufs, vesk::errfile_neighbour));
  uint8_t eight[4] = {10, 0, 0, 8};
  EXPECT_NE(vesk::nbcache_lookup(wire.dev, &vesk::ipv4_frame_handler, eight), nullptr);
  EXPECT_EQ(vesk::nbcache_evict_oldest(), 1u);
  EXPECT_EQ(vesk::nbcache_evict_oldest(), 0u);
}

TEST_F(Arp, MalformedPacketsAreDroppedWithoutReadingPastTheFrame) {
  {
    fake_wire wire(our_mac);
    wire.attach_and_open();
    configure(wire.dev, our_ip, ip4(255, 255, 255, 0));
    bytes full = arp_packet(1, peer_mac, peer_ip, {}, our_ip);
    const uint32_t malformed = error_code_positive(errnum::einval, vesk::errfile_arp);
    const uint32_t other_protocol = error_code_positive(errnum::eprotonosupport, vesk::errfile_arp);
    // Each row breaks one thing in a valid 28-byte request: 7 bytes cut the 8-byte fixed header,
    // 27 cut the last address byte, and the others change a single header field. A foreign
    // protocol type has a code of its own; the rest count as malformed.
    struct row {
      const char* name;
      bytes packet;
      uint32_t code;
    } rows[] = {
        {"header cut", bytes(full.begin(), full.begin() + 7), malformed},
        {"addresses cut", bytes(full.begin(), full.begin() + 27), malformed},
        {"hardware length", [&] { bytes p = full; p[4] = 8; return p; }(), malformed},
        {"hardware type", [&] { bytes p = full; p[1] = 6; return p; }(), malformed},
        {"protocol type", [&] { bytes p = full; p[2] = 0x86; p[3] = 0xdd; return p; }(), other_protocol},
    };
    for (const row& r : rows) {
      // The frame itself carries no padding, so an overread would show.
      bytes frame = eth_frame(broadcast_mac, peer_mac, 0x0806, r.packet);
      wire.inject(frame);
      run();
      EXPECT_EQ(positive(wire.dev->rx_stats.errors[0].code), r.code) << r.name;
      // Clears the counters so that slot 0 belongs to the next row and cannot pass on the code of
      // this one.
      wire.dev->rx_stats = {};
    }
    // Every row was cut or changed from a request for our own address, so an answer here would
    // mean a broken packet was accepted.
    EXPECT_TRUE(wire.sent.empty());
    wire.detach();
    ASSERT_EQ(vesk::ipv4_rebuild_routes(), 0);
  }
  expect_heap_back();
}

}  // namespace
