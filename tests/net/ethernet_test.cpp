// The Ethernet link layer, frame dispatch and the link-level handlers
// (spanning tree, slow protocols, EAPOL).
#include "net/ethernet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/errfile.h"
#include "core/errors.h"
#include "net/eapol.h"
#include "net/frame.h"
#include "net/link_layer.h"
#include "core/socket_address.h"
#include "net_fixture.h"

namespace {

using namespace net_test;

// Checks the Ethernet layer at two levels. The first tests call the header and address helpers
// directly on single chunks, with no device. The later ones inject whole frames on a fake wire and
// follow them through dispatch to the spanning tree, slow protocol and EAPOL handlers, judging the
// result by the link state, the frames sent back and the device's receive errors. Distinct error
// codes take successive slots in `rx_stats.errors` and repeated ones raise a slot's count, so the
// order in which a test injects its bad frames decides which index it checks.
class Ethernet : public NetTest {};

struct pulled {
  int rc;
  uint16_t proto;  // host order
  uint32_t flags;
  size_t remaining;
};

// Copies the frame into a chunk of its own size and strips the header without a device.
// `remaining` is measured after the pull, so it counts just the bytes the next layer would see. On
// failure `proto` and `flags` may still hold their zero start values, so only `rc` is meaningful
// then.
pulled pull(const bytes& frame) {
  vesk::iochunk_handle chunk = vesk::iochunk_new(frame.size());
  std::memcpy(vesk::iochunk_put(chunk.get(), frame.size()), frame.data(), frame.size());
  const void *dest, *src;
  vesk::be16 proto{};
  uint32_t flags = 0;
  int rc = vesk::ether_pull_header(nullptr, chunk.get(), &dest, &src, &proto, &flags);
  return {rc, proto.host(), flags, vesk::iochunk_len(chunk.get())};
}

TEST_F(Ethernet, PullChecksLengthAndReportsProtocolAndFlags) {
  const mac_address me = {2, 0, 0, 0, 0, 1};
  // A bare 14-byte header is refused, and so is one with a single byte after it. The two-byte
  // payloads in the rows below make 16 bytes, which is enough.
  EXPECT_EQ(positive(pull(bytes(14, 0)).rc), error_code_positive(errnum::einval, vesk::errfile_ethernet));
  EXPECT_EQ(positive(pull(bytes(15, 0)).rc), error_code_positive(errnum::einval, vesk::errfile_ethernet));
  // Flag bit 1 marks a group address and bit 2 broadcast; broadcast is also a group address, hence
  // 3. A type below 0x0600 is an 802.3 length: 0x0026 makes the pull report the two LLC address
  // bytes, 0x4242, as the protocol. They are only peeked at, so all 3 payload bytes remain. 0x0600
  // itself already counts as a type.
  struct row {
    const char* name;
    mac_address dest;
    uint16_t type;
    bytes payload;
    uint16_t proto;
    uint32_t flags;
  } rows[] = {
      {"broadcast", broadcast_mac, 0x0800, {0, 0}, 0x0800, 3},
      {"multicast", {0x01, 0x00, 0x5e, 0, 0, 1}, 0x0800, {0, 0}, 0x0800, 1},
      {"unicast", {2, 0, 0, 0, 0, 9}, 0x0806, {0, 0}, 0x0806, 0},
      {"802.3 with LLC", {2, 0, 0, 0, 0, 9}, 0x0026, {0x42, 0x42, 0x03}, 0x4242, 0},
      {"type 0x0600", {2, 0, 0, 0, 0, 9}, 0x0600, {0x42, 0x42, 0x03}, 0x0600, 0},
  };
  for (const row& r : rows) {
    pulled p = pull(eth_frame(r.dest, me, r.type, r.payload));
    EXPECT_EQ(p.rc, 0) << r.name;
    EXPECT_EQ(p.proto, r.proto) << r.name;
    EXPECT_EQ(p.flags, r.flags) << r.name;
    EXPECT_EQ(p.remaining, r.payload.size()) << r.name;
  }
}

TEST_F(Ethernet, PushWritesTheHeaderInFront) {
  vesk::iochunk_handle chunk = vesk::iochunk_new(64);
  // The header is written into headroom in front of the data, so its 14 bytes must be reserved
  // before the payload is put.
  vesk::iochunk_reserve(chunk.get(), 14);
  *static_cast<uint8_t*>(vesk::iochunk_put(chunk.get(), 1)) = 0xee;
  const uint8_t dst[6] = {1, 2, 3, 4, 5, 6}, src[6] = {7, 8, 9, 10, 11, 12};
  ASSERT_EQ(vesk::ether_push_header(nullptr, chunk.get(), dst, src, vesk::be16::from_host(0x0806)), 0);
  bytes got(chunk->data, chunk->tail);
  EXPECT_EQ(got, (bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x06, 0xee}));
}

TEST_F(Ethernet, AddressHelpers) {
  const uint8_t mac[6] = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};
  EXPECT_STREQ(vesk::ether_address_text(mac), "52:54:00:ab:cd:ef");

  uint8_t out[8];
  // Only the low 23 bits of an IPv4 group reach the MAC. The second byte, 129 or 0x81, loses its
  // top bit and becomes 0x01.
  const uint8_t group[4] = {224, 129, 2, 3};
  ASSERT_EQ(vesk::ether_multicast_address(vesk::socket_family::ipv4, group, out), 0);
  EXPECT_EQ(bytes(out, out + 6), (bytes{0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}));
  uint8_t v6[16] = {0xff, 0x02};
  // An IPv6 group maps by its last four bytes, placed after 33:33.
  v6[12] = 0xa;
  v6[13] = 0xb;
  v6[14] = 0xc;
  v6[15] = 0xd;
  ASSERT_EQ(vesk::ether_multicast_address(vesk::socket_family::ipv6, v6, out), 0);
  EXPECT_EQ(bytes(out, out + 6), (bytes{0x33, 0x33, 0xa, 0xb, 0xc, 0xd}));
  EXPECT_EQ(positive(vesk::ether_multicast_address(static_cast<vesk::socket_family>(7), group, out)),
            error_code_positive(errnum::enotsup, vesk::errfile_ethernet));

  ASSERT_EQ(vesk::ether_eui64(mac, out), 0);
  // ff:fe goes into the middle and the first byte stays 0x52: this helper does not flip the
  // universal/local bit.
  EXPECT_EQ(bytes(out, out + 8), (bytes{0x52, 0x54, 0x00, 0xff, 0xfe, 0xab, 0xcd, 0xef}));

  for (int i = 0; i < 16; i++) {
    uint8_t random_mac[6];
    vesk::ether_random_local_address(random_mac);
    // Bit 0 clear means unicast and bit 1 set means locally administered, so the low two bits must
    // be exactly 2 on every draw.
    EXPECT_EQ(random_mac[0] & 3, 2) << "unicast and locally administered";
  }
}

TEST_F(Ethernet, UnknownEtherTypeIsDroppedAsNotSupported) {
  {
    fake_wire wire;
    wire.attach_and_open();
    // A length-typed frame whose LLC bytes are not the spanning tree's.
    wire.inject(eth_frame(broadcast_mac, {2, 0, 0, 0, 0, 9}, 0x0600, bytes(46, 0x42)));
    run();
    // Type 0x0600 is dispatched as an EtherType. No handler claims it, so the code carries the
    // dispatcher's file and not a protocol's.
    EXPECT_EQ(positive(wire.dev->rx_stats.errors[0].code),
              error_code_positive(errnum::enotsup, vesk::errfile_netdevice));
  }
  expect_heap_back();
}

// ---- Spanning tree ----

bytes rst_bpdu(uint8_t version, uint8_t type, uint8_t flags, uint16_t hello) {
  // Three LLC bytes come first, so the BPDU starts at offset 3: a zero protocol identifier, the
  // version at 5, the type at 6 and the flags at 7. The time at 34 is big-endian in units of 1/256
  // second, so 256 means one second.
  bytes b(38, 0);
  b[0] = 0x42;
  b[1] = 0x42;
  b[2] = 0x03;
  b[5] = version;
  b[6] = type;
  b[7] = flags;
  b[34] = static_cast<uint8_t>(hello >> 8);
  b[35] = static_cast<uint8_t>(hello);
  return b;
}

TEST_F(Ethernet, RapidBpdusBlockAndUnblockTheLink) {
  {
    fake_wire wire;
    wire.attach_and_open();
    const mac_address stp_group = {0x01, 0x80, 0xc2, 0, 0, 0};
    auto deliver = [&](const bytes& bpdu) {
      // The type field carries the BPDU's length, 38, which sends the frame down the 802.3 path to
      // the 0x4242 handler.
      wire.inject(eth_frame(stp_group, {2, 0, 0, 0, 0, 9}, static_cast<uint16_t>(bpdu.size()), bpdu));
      run_once();
    };

    // Configuration BPDUs and version-0 BPDUs are not looked at.
    deliver(rst_bpdu(2, 0, 0, 2 * 256));
    deliver(rst_bpdu(0, 2, 0, 2 * 256));
    EXPECT_FALSE(vesk::ndev_link_blocked(wire.dev));
    EXPECT_EQ(positive(wire.dev->rx_stats.errors[0].code), error_code_positive(errnum::enotsup, vesk::errfile_stp, 1));
    // Both refusals give the same code, so they share slot 0, and the next new code lands in slot
    // 1.
    EXPECT_EQ(wire.dev->rx_stats.errors[0].count, 2u);

    bytes short_bpdu = rst_bpdu(2, 2, 0, 256);
    // One byte less than the handler needs.
    short_bpdu.resize(37);
    deliver(short_bpdu);
    EXPECT_EQ(positive(wire.dev->rx_stats.errors[1].code), error_code_positive(errnum::einval, vesk::errfile_stp));

    // A port that is not forwarding blocks for twice the value at offset
    // 34: one second here.
    deliver(rst_bpdu(2, 2, 0, 128));
    EXPECT_TRUE(vesk::ndev_link_blocked(wire.dev));
    // The BPDU that blocks the link is itself counted as a receive error, in slot 2.
    EXPECT_EQ(positive(wire.dev->rx_stats.errors[2].code), error_code_positive(errnum::enetunreach, vesk::errfile_stp));
    run_for_ms(990, 10);
    EXPECT_TRUE(vesk::ndev_link_blocked(wire.dev));
    // 128/256 s doubled is 1000 ms. The link is still blocked after 990 ms and free after 1010 ms,
    // so the block ends by its timer without another BPDU.
    run_for_ms(20, 10);
    EXPECT_FALSE(vesk::ndev_link_blocked(wire.dev));

    // Forwarding unblocks at once.
    deliver(rst_bpdu(3, 2, 0, 256));
    EXPECT_TRUE(vesk::ndev_link_blocked(wire.dev));
    // Flag 0x20 is the forwarding bit. The BPDU before it asked for a two-second block that has
    // hardly begun, so only this flag can have lifted it.
    deliver(rst_bpdu(2, 2, 0x20, 256));
    EXPECT_FALSE(vesk::ndev_link_blocked(wire.dev));
  }
  expect_heap_back();
}

// ---- Slow protocols ----

// A LACPDU as a switch sends it, field by field.
bytes peer_lacpdu() {
  // The layout is subtype and version, the actor block at 2, the partner at 22, the collector at
  // 42, a zero terminator at 58 and 50 reserved bytes from 60, 110 bytes in all. The reserved
  // bytes and the collector delay are non-zero so that any of them echoed in the answer would
  // show.
  bytes p(110, 0);
  p[0] = 1;  // LACP
  p[1] = 1;  // version
  // Actor: system priority 0x8000, system 00:11:22:33:44:55, key 0x0d,
  // port priority 0x80, port 0x17, state activity|timeout|aggregation.
  const uint8_t actor[20] = {1, 20, 0x80, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                             0x00, 0x0d, 0x00, 0x80, 0x00, 0x17, 0x07, 0xaa, 0xbb, 0xcc};
  std::memcpy(&p[2], actor, 20);
  // Partner as the switch believes: junk that must go.
  for (int i = 22; i < 42; i++) p[i] = 0x5a;
  p[22] = 2;
  p[23] = 20;
  p[42] = 3;
  p[43] = 16;
  p[44] = 0x12;
  p[45] = 0x34;
  for (int i = 60; i < 110; i++) p[i] = 0x77;
  return p;
}

TEST_F(Ethernet, LacpduIsAnsweredWithTheMirroredActor) {
  {
    const mac_address me = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    // This ends in 0x56, while the system in the LACPDU ends in 0x55. The partner block of the
    // answer must therefore come from the packet and not from the frame's source address.
    const mac_address sw = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};
    fake_wire wire(me);
    wire.attach_and_open();
    const mac_address slow_group = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x02};
    wire.inject(eth_frame(slow_group, sw, 0x8809, peer_lacpdu()));
    run();
    ASSERT_EQ(wire.sent.size(), 1u);

    // Starts from zeros, so each byte not set below must be zero in the answer too. It goes to the
    // group address, not back to the switch.
    bytes expected = eth_frame(slow_group, me, 0x8809, bytes(110, 0));
    uint8_t* a = &expected[14];
    a[0] = 1;
    a[1] = 1;
    // State 0x3c is aggregation, synchronisation, collecting and distributing. 0x02 is the short
    // timeout, also set in the peer's 0x07. The activity bit 0x01 stays clear.
    const uint8_t actor[20] = {1, 20, 0xff, 0xff, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56,
                               0x00, 0x01, 0x00, 0xff, 0x00, 0x01, 0x3c | 0x02, 0, 0, 0};
    std::memcpy(a + 2, actor, 20);
    // The peer's actor block with its type changed from 1 to 2 and its three reserved bytes
    // cleared.
    const uint8_t partner[20] = {2, 20, 0x80, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                                 0x00, 0x0d, 0x00, 0x80, 0x00, 0x17, 0x07, 0, 0, 0};
    std::memcpy(a + 22, partner, 20);
    a[42] = 3;
    a[43] = 16;
    EXPECT_EQ(wire.sent[0], expected);

    // One byte short: no answer.
    bytes short_pdu = peer_lacpdu();
    short_pdu.resize(109);
    wire.inject(eth_frame(slow_group, sw, 0x8809, short_pdu));
    run();
    EXPECT_EQ(wire.sent.size(), 1u);
    EXPECT_EQ(positive(wire.dev->rx_stats.errors[0].code), error_code_positive(errnum::einval, vesk::errfile_eth_slow));

    // A marker becomes a marker response.
    bytes marker(110, 0x33);
    marker[0] = 2;
    marker[1] = 1;
    marker[2] = 1;
    wire.inject(eth_frame(slow_group, sw, 0x8809, marker));
    run();
    ASSERT_EQ(wire.sent.size(), 2u);
    // Only the block type changes, from 1 to 2. The remaining bytes, the 0x33 filler included,
    // must come back untouched.
    marker[2] = 2;
    EXPECT_EQ(wire.sent[1], eth_frame(slow_group, me, 0x8809, marker));
  }
  expect_heap_back();
}

// ---- EAPOL ----

bytes key_seen;
// Owns the chunk through its handle, so the bytes are copied out before it is released on return.
int key_receive(vesk::iochunk_handle chunk, vesk::network_device*, const void*, const void*, uint32_t) {
  key_seen.assign(chunk->data, chunk->tail);
  return 0;
}

TEST_F(Ethernet, EapolFramesGoToTheHandlerOfTheirType) {
  const vesk::eapol_handler handlers[] = {{3, key_receive}};
  // Declared outside the block below, so the table stays replaced for as long as the wire can
  // deliver frames.
  vesk::table_override<vesk::eapol_handler> o(vesk::eapol_handlers, handlers);
  {
    fake_wire wire;
    wire.attach_and_open();
    const mac_address me = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    // Version 2, type 3, length 2, then the body. The handler sees the body without the four-byte
    // header.
    wire.inject(eth_frame(me, {2, 0, 0, 0, 0, 9}, 0x888e, {2, 3, 0, 2, 0xaa, 0xbb}));
    wire.inject(eth_frame(me, {2, 0, 0, 0, 0, 9}, 0x888e, {2, 0, 0, 0}));
    wire.inject(eth_frame(me, {2, 0, 0, 0, 0, 9}, 0x888e, {2, 0x27, 0, 0}));
    wire.inject(eth_frame(me, {2, 0, 0, 0, 0, 9}, 0x888e, {2, 3, 0}));
    run();
    EXPECT_EQ(key_seen, (bytes{0xaa, 0xbb}));
    auto& e = wire.dev->rx_stats.errors;
    EXPECT_EQ(positive(e[0].code), error_code_positive(errnum::enotsup, vesk::errfile_eapol));
    // Type 0x27 adds its low bits, 7, to the code, which sets it apart from the unhandled type 0
    // in slot 0. The last frame has only 3 of the 4 header bytes and is refused as malformed.
    EXPECT_EQ(positive(e[1].code), error_code_positive(errnum::enotsup, vesk::errfile_eapol, 7));
    EXPECT_EQ(positive(e[2].code), error_code_positive(errnum::einval, vesk::errfile_eapol));
  }
  expect_heap_back();
}

}  // namespace
