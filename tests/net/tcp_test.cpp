// TCP on the fake wire and the virtual clock: the SYN, transmission one
// segment at a time within the peer's window, FIN after the queue drains,
// retransmission and give-up, reordering with SACK, RST, TIME-WAIT,
// demultiplexing on the whole peer address, option parsing, shutdown and
// the reclaimer.
#include "net/tcp.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/bgproc.h"
#include "core/open.h"
#include "core/string.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "crypto/csprng.h"
#include "crypto/entropy.h"
#include "net/frame.h"
#include "net/neighbour.h"
#include "net/protocols/resolv.h"
#include "net/transport.h"
#include "net_fixture.h"

namespace {

using namespace net_test;

const mac_address our_mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const mac_address peer_mac = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};
constexpr uint32_t our_ip = ip4(10, 0, 0, 2);
constexpr uint32_t peer_ip = ip4(10, 0, 0, 1);
constexpr uint32_t other_ip = ip4(10, 0, 0, 3);
constexpr uint16_t peer_port = 80;
constexpr uint32_t peer_isn = 0x10000000;

// TCP header fields, written down from the format.
constexpr size_t tcp_data_offset_at = 12;
constexpr size_t tcp_header_bytes = 20;

// The bit values are those of byte 13 of the header, so a parsed flags byte compares directly with
// a combination such as FIN | ACK, which is 0x11.
enum : uint8_t { FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 0x10 };

// One TCP segment with its fields in host order, used both ways: tcp_bytes turns it into wire
// bytes and parse_sent fills it from a sent frame. The length of options has to be a multiple of
// 4, because the header states its own length in 32-bit words.
struct segment {
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  bytes options;
  bytes data;
};

// Appends in network order, high byte first; put32 builds on this, so both write what read_be16
// and read_be32 read back.
void put16(bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(bytes& b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v));
}

// Sums the 12-byte pseudo-header: both addresses, a zero byte with protocol 6 written as one
// 16-bit value, and the segment length. The result is complemented so that it can go into
// reference_checksum as the starting sum for the segment itself.
uint16_t pseudo_sum(uint32_t src, uint32_t dst, size_t length) {
  bytes pseudo;
  put32(pseudo, src);
  put32(pseudo, dst);
  put16(pseudo, 6);
  put16(pseudo, uint16_t(length));
  return uint16_t(~reference_checksum(pseudo.data(), pseudo.size()));
}

// Builds the segment with a zero checksum field, sums it together with the pseudo-header and only
// then patches bytes 16 and 17. The addresses are needed for the sum alone; they do not appear in
// the result.
bytes tcp_bytes(uint32_t src, uint32_t dst, const segment& s) {
  bytes t;
  put16(t, s.sport);
  put16(t, s.dport);
  put32(t, s.seq);
  put32(t, s.ack);
  // The data offset sits in the upper four bits and counts 32-bit words: with 24 option bytes, (20
  // + 24) / 4 = 11, stored as 0xb0.
  t.push_back(uint8_t(((tcp_header_bytes + s.options.size()) / 4) << 4));
  t.push_back(s.flags);
  put16(t, s.window);
  // The checksum field has to be zero while the sum is taken; the zero after it is the urgent
  // pointer.
  put16(t, 0);
  put16(t, 0);
  t.insert(t.end(), s.options.begin(), s.options.end());
  t.insert(t.end(), s.data.begin(), s.data.end());
  uint16_t c = reference_checksum(t.data(), t.size(), pseudo_sum(src, dst, t.size()));
  t[16] = uint8_t(c >> 8);
  t[17] = uint8_t(c);
  return t;
}

// A segment the stack sent; the checksum is checked over the pseudo-header.
segment parse_sent(const bytes& frame) {
  segment s;
  EXPECT_GE(frame.size(), transport_in_frame + tcp_header_bytes);
  EXPECT_EQ(frame[ipv4_in_frame + ipv4_protocol_offset], 6);
  // The segment's length is taken from the IP header and not from the frame's size, so bytes
  // behind the packet in the frame would not be counted as data.
  size_t ip_total = read_be16(&frame[ipv4_in_frame + ipv4_total_length_offset]);
  const uint8_t* t = &frame[transport_in_frame];
  size_t len = ip_total - ipv4_header_length;
  // The sum runs over the segment with its checksum field filled in, so a correct segment gives 0
  // and no field has to be cleared first.
  EXPECT_EQ(reference_checksum(t, len, pseudo_sum(read_be32(&frame[ipv4_in_frame + ipv4_source_offset]),
                                                  read_be32(&frame[ipv4_in_frame + ipv4_destination_offset]),
                                                  len)),
            0)
      << "segment checksum";
  s.sport = read_be16(t);
  s.dport = read_be16(t + 2);
  s.seq = read_be32(t + 4);
  s.ack = read_be32(t + 8);
  // Turns the word count back into bytes, 0xb0 giving 11 * 4 = 44; this splits what follows the
  // fixed 20 bytes into options and data.
  size_t hlen = (t[tcp_data_offset_at] >> 4) * 4;
  s.flags = t[13];
  s.window = read_be16(t + 14);
  s.options.assign(t + tcp_header_bytes, t + hlen);
  s.data.assign(t + hlen, t + len);
  return s;
}

// The option bytes of a SYN-ACK that offers everything.
bytes full_synack_options(uint8_t shift = 7, uint32_t tsval = 5000) {
  // MSS 1460 (0x05b4), a one-byte filler, the window shift, SACK permitted and the timestamps
  // option, whose two values are appended below. That makes 4 + 1 + 3 + 2 + 10 = 20 bytes, a whole
  // number of words as the data offset needs.
  bytes o = {2, 4, 0x05, 0xb4, 1, 3, 3, shift, 4, 2, 8, 10};
  put32(o, tsval);
  put32(o, 0);
  return o;
}

// Finds a SACK option's blocks in an option area.
std::vector<std::pair<uint32_t, uint32_t>> sack_blocks(const bytes& o) {
  // Walks the options by kind: 0 ends the list, 1 is a single filler byte, and other kinds carry a
  // length byte that counts kind and length too. The options must be well formed, since the walk
  // moves on by that length. A SACK option of length 26 holds (26 - 2) / 8 = 3 blocks, returned in
  // wire order as left and right edges.
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (size_t i = 0; i < o.size();) {
    if (o[i] == 0) break;
    if (o[i] == 1) {
      i++;
      continue;
    }
    if (o[i] == 5)
      for (size_t j = i + 2; j + 8 <= i + o[i + 1]; j += 8) out.push_back({read_be32(&o[j]), read_be32(&o[j + 4])});
    i += o[i + 1];
  }
  return out;
}

// The times (ms from the first) at which segments went out, each within
// 3 ms of the schedule.
void expect_times(const std::vector<uint64_t>& at, const std::vector<uint64_t>& expected) {
  // A fatal failure here returns from this helper alone, which is why callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE. The size check comes first so that the loop can index both vectors.
  ASSERT_EQ(at.size(), expected.size());
  for (size_t i = 0; i < at.size(); i++) EXPECT_NEAR(double(at[i]), double(expected[i]), 3.0) << i;
}

constexpr vesk::socket_factory tcp_factories[] = {
    {vesk::socket_kind::stream, vesk::socket_family::ipv4, vesk::tcp_socket_open},
};

// The fixture plays the peer by hand. establish opens a connection and fills local_port, our_next
// and peer_next; after that inject and peer_says send segments from the peer, pump lets the stack
// react, and take_all reads its answers. Tests advance our_next themselves when they decide to
// acknowledge something, while peer_says advances peer_next.
class Tcp : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    wire = std::make_unique<fake_wire>(our_mac);
    wire->attach_and_open();
    configure(wire->dev, our_ip, ip4(255, 255, 255, 0));
    // Both neighbours are resolved beforehand, to the same hardware address, so that no address
    // resolution traffic mixes with the segments the tests count.
    for (uint32_t ip : {peer_ip, other_ip}) {
      uint8_t a[4] = {uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip)};
      vesk::nbcache_resolved(vesk::nbcache_new_entry(wire->dev, &vesk::ipv4_frame_handler, a), peer_mac.data());
    }
  }

  void TearDown() override {
    shutdown();
    while (!vesk::list_empty(&vesk::bgproc_list)) vesk::bgproc_run_next();
    // The connections and the background processes are ended above while the device still exists.
    // Routes and neighbour entries go after the device, and the heap comparison comes last because
    // all of these would otherwise still count as used memory.
    wire->detach();
    wire.reset();
    ASSERT_EQ(vesk::ipv4_rebuild_routes(), 0);
    while (vesk::nbcache_evict_oldest()) {
    }
    expect_heap_back();
  }

  // The stop function, with time passing as it reads the clock (it waits
  // against the tick count).
  void shutdown() {
    // Each read of the tick count now moves the virtual clock by 1 ms, so a loop that waits on the
    // clock comes to an end. The step goes back to 0 afterwards, as otherwise plain clock reads
    // would shift the times that tests measure.
    vesk::test::state().tick_read_step_ns = 1'000'000;
    vesk::tcp_shutdown_all(0);
    vesk::test::state().tick_read_step_ns = 0;
  }

  // The network and timer processes, and the connections' own steps.
  void pump() {
    // Network work and background processes can each create more of the other, so they alternate
    // until the process list is empty after a network run. The limit of 1000 rounds keeps a
    // process that stays on the list from hanging the test.
    for (int i = 0; i < 1000; i++) {
      run();
      if (vesk::list_empty(&vesk::bgproc_list)) return;
      vesk::bgproc_run_next();
    }
  }
  void pump_for_ms(uint64_t ms) {
    // Time moves one millisecond at a time with a full pump after each, so a timer's segment
    // leaves in the millisecond in which it falls due and not at the end of the interval.
    for (uint64_t t = 0; t < ms; t++) {
      advance_ms(1);
      pump();
    }
  }

  // Gives the connection at the front of the stack's list, or null when there is none. Tests that
  // open several connections end one before they look at the next, so that the front one is the
  // one meant.
  vesk::tcp_conn* conn() {
    return vesk::list_empty(&vesk::tcp_conns) ? nullptr : list_entry(vesk::tcp_conns.next, vesk::tcp_conn, links);
  }

  std::vector<segment> take_all() {
    std::vector<segment> out;
    while (!wire->sent.empty()) out.push_back(parse_sent(wire->take_sent()));
    return out;
  }

  // The ports in the segment are overwritten, so callers leave them unset; local_port has to be
  // known by then. The stack is pumped before returning, so its immediate answer is already on the
  // wire for take_all.
  void inject(segment s, uint32_t from = peer_ip, uint16_t from_port = peer_port) {
    s.sport = from_port;
    s.dport = local_port;
    wire->inject(eth_frame(our_mac, peer_mac, 0x0800, ipv4_packet(from, our_ip, 6, tcp_bytes(from, our_ip, s))));
    pump();
  }

  // From the peer, acknowledging everything we sent so far.
  void peer_says(uint8_t flags, const bytes& data = {}, uint16_t window = 4096) {
    // The segment uses peer_next as it stands, and the number moves on afterwards by the data
    // length plus one for a FIN: three bytes with a FIN advance it by 4. A SYN is not counted
    // here.
    segment s;
    s.seq = peer_next;
    s.ack = our_next;
    s.flags = flags;
    s.window = window;
    s.data = data;
    inject(s);
    peer_next += uint32_t(data.size()) + ((flags & FIN) ? 1 : 0);
  }

  // Opens a connection and answers its SYN; leaves nothing on the wire.
  void establish(bytes synack_options = full_synack_options(), uint16_t window = 4096) {
    // Expects a user that is not yet connected. The handshake is checked on the way: one bare SYN,
    // then one ACK for the answer. Later steps start from an empty wire with both sequence numbers
    // just past the SYNs.
    vesk::socket_address peer = sockaddr_ipv4(peer_ip, peer_port);
    ASSERT_EQ(vesk::opener_open_socket(&user->xfer, vesk::socket_kind::stream, &peer, nullptr), 0);
    pump();
    auto sent = take_all();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].flags, SYN);
    // The local port is chosen by the stack, so it is learned from the SYN; inject below addresses
    // the answer to it. The SYN takes one sequence number, hence the + 1.
    local_port = sent[0].sport;
    our_next = sent[0].seq + 1;
    segment s;
    s.seq = peer_isn;
    s.ack = our_next;
    s.flags = SYN | ACK;
    s.window = window;
    s.options = synack_options;
    inject(s);
    peer_next = peer_isn + 1;
    sent = take_all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, ACK);
    EXPECT_EQ(sent[0].ack, peer_next);
    ASSERT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::established);
  }

  int last_rx_error() { return wire->dev->rx_stats.errors[0].code; }

  vesk::table_override<vesk::socket_factory> factories_{vesk::socket_factories, tcp_factories};
  std::unique_ptr<fake_wire> wire;
  std::unique_ptr<xfer_sink> user = std::make_unique<xfer_sink>();
  uint16_t local_port = 0;
  // The next number the peer is to acknowledge, and the next number the peer is to send. Raising
  // our_next before peer_says acknowledges what was sent; leaving it alone repeats the old
  // acknowledgement.
  uint32_t our_next = 0, peer_next = 0;
};

// Pins the SYN byte for byte. The options are each padded to a word by fillers in front: 12 bytes
// of timestamps, then 4 each for SACK permitted, window scale and MSS, 24 in all.
TEST_F(Tcp, SynCarriesItsOptionsInOrder) {
  vesk::socket_address peer = sockaddr_ipv4(peer_ip, peer_port);
  ASSERT_EQ(vesk::opener_open_socket(&user->xfer, vesk::socket_kind::stream, &peer, nullptr), 0);
  EXPECT_TRUE(wire->sent.empty()) << "the SYN waits for the timer's step";
  pump();
  auto sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  const segment& syn = sent[0];
  EXPECT_EQ(syn.flags, SYN);
  EXPECT_EQ(syn.dport, peer_port);
  EXPECT_GE(syn.sport, 1025);
  EXPECT_EQ(syn.ack, 0u);
  EXPECT_EQ(syn.window, 65532) << "0xffff, unscaled, to a multiple of 4";
  ASSERT_EQ(syn.options.size(), 24u) << "44-byte header";
  // Timestamps (TSval, TSecr 0), SACK permitted, window scale 9, MSS 1460.
  EXPECT_EQ(bytes(syn.options.begin(), syn.options.begin() + 4), (bytes{1, 1, 8, 10}));
  EXPECT_EQ(read_be32(&syn.options[8]), 0u);
  EXPECT_EQ(bytes(syn.options.begin() + 12, syn.options.end()),
            (bytes{1, 1, 4, 2, 1, 3, 3, 9, 2, 4, 0x05, 0xb4}));
  EXPECT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::syn_sent);
  EXPECT_TRUE(syn.data.empty());
}

TEST_F(Tcp, SendsMssSizedSegmentsOneAtATimeWithinThePeersWindow) {
  // Each row lists the segment sizes expected for 3000 bytes. With a window of 4096 << 7 the peer
  // sets no limit and segments stop at 1208 bytes, although it offered an MSS of 1460: 1208 + 1208
  // + 584. In the second row the first segment is 125, then five of 500 and a rest of 375.
  struct row {
    const char* name;
    uint16_t window;
    uint8_t shift;
    std::vector<size_t> sizes;
  } rows[] = {
      {"large window", 4096, 7, {1208, 1208, 584}},
      // 125 << 2 = 500 once scaled; the SYN-ACK's own window is not.
      {"window of 500", 125, 2, {125, 500, 500, 500, 500, 500, 375}},
      {"window of 500 unscaled", 500, 0, {500, 500, 500, 500, 500, 500}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row on its own connection.
    user = std::make_unique<xfer_sink>();
    establish(full_synack_options(r.shift), r.window);
    bytes payload(3000);
    // Neighbouring bytes differ, so a segment cut at the wrong place or taken from the wrong
    // offset shows up when the pieces are compared with the payload.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i * 31 + 7);
    ASSERT_EQ(user->send(payload), 0);
    pump();
    bytes got;
    std::vector<size_t> sizes;
    // The longest row needs 7 rounds; the bound of 12 ends the loop if the stack stops making
    // progress.
    for (int round = 0; round < 12 && got.size() < payload.size(); round++) {
      auto sent = take_all();
      ASSERT_EQ(sent.size(), 1u) << "one segment in flight";
      EXPECT_EQ(sent[0].seq, our_next);
      EXPECT_TRUE(sent[0].flags & PSH);
      sizes.push_back(sent[0].data.size());
      got.insert(got.end(), sent[0].data.begin(), sent[0].data.end());
      // Nothing more before the acknowledgement.
      pump_for_ms(10);
      EXPECT_TRUE(wire->sent.empty());
      // Moved on before peer_says, which puts our_next into the acknowledgement; the other way
      // round the peer would repeat the old number and the next segment would not be released.
      our_next += uint32_t(sent[0].data.size());
      peer_says(ACK, {}, r.window);
    }
    EXPECT_EQ(sizes, r.sizes);
    EXPECT_EQ(got, payload);
    EXPECT_EQ(conn()->pending_data.count, 0u);
    // The connection has to be gone before the next row, because conn() looks at the front of the
    // list. The final take_all removes what the closing sent, so that establish finds only its own
    // SYN.
    user->close();
    shutdown();
    take_all();
  }
}

// The 2000 bytes need two segments, 1208 and 792. The user closes while the first is still
// outstanding, so the close has to be remembered until both are acknowledged, and the FIN then
// goes out on its own.
TEST_F(Tcp, FinFollowsOnlyOnceTheQueueHasDrained) {
  establish();
  ASSERT_EQ(user->send(bytes(2000, 'x')), 0);
  // An empty delivery (a seek, say) holds nothing back.
  ASSERT_EQ(user->send({}), 0);
  pump();
  user->close();
  pump();
  auto sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), 1208u);
  EXPECT_FALSE(sent[0].flags & FIN);
  our_next += 1208;
  peer_says(ACK);
  sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), 792u);
  EXPECT_FALSE(sent[0].flags & FIN);
  our_next += 792;
  peer_says(ACK);
  sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, FIN | ACK);
  EXPECT_TRUE(sent[0].data.empty());
  EXPECT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::fin_wait_1);
  // The FIN takes a sequence number of its own, so the peer's next ACK has to cover one more than
  // the data.
  our_next += 1;
  peer_says(ACK);
  EXPECT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::fin_wait_2);
  peer_says(FIN | ACK);
  EXPECT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::time_wait);
  sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ack, peer_next) << "the peer's FIN acknowledged";
}

TEST_F(Tcp, SynRetransmitsAtGrowingIntervalsAndThenGivesUp) {
  vesk::socket_address peer = sockaddr_ipv4(peer_ip, peer_port);
  ASSERT_EQ(vesk::opener_open_socket(&user->xfer, vesk::socket_kind::stream, &peer, nullptr), 0);
  uint64_t start = now_ms();
  std::vector<uint64_t> at;
  // A closed_status of 1 means that the user has not been closed yet. The waits are 250, 500,
  // 1000, 2000, 4000 and 8000 ms, so the connection gives up at about 15750 ms, well inside the
  // 20000 ms bound.
  for (int ms = 0; ms < 20000 && user->closed_status == 1; ms++) {
    pump();
    while (!wire->sent.empty()) {
      segment s = parse_sent(wire->take_sent());
      EXPECT_EQ(s.flags, SYN);
      at.push_back(now_ms() - start);
    }
    advance_ms(1);
  }
  // 0, then a quarter second doubling; the doubled 16 s passes the limit.
  ASSERT_NO_FATAL_FAILURE(expect_times(at, {0, 250, 750, 1750, 3750, 7750}));
  EXPECT_EQ(positive(user->closed_status), 0x4c0a6092u);
  EXPECT_EQ(conn(), nullptr) << "freed";
}

// A closed peer window: one byte probes it on the retransmission timer's
// schedule; a peer that answers each probe keeps the connection, one that
// stops answering times it out, and the window opening sends what waits
// at once, the FIN after it.
TEST_F(Tcp, AClosedWindowIsProbedOnTheRetransmissionSchedule) {
  // The established connection gets its window closed before the user delivers anything, so the
  // 300 bytes meet a zero window from the start. The user's close comes while they are queued and
  // must not put a FIN on the probes.
  establish();
  peer_says(ACK, {}, 0);
  bytes payload(300);
  // The first payload byte is 1, which makes it possible to tell that a probe carries the first
  // queued byte and not some other filler.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i + 1);
  ASSERT_EQ(user->send(payload), 0);
  pump();
  user->close();
  pump();
  uint64_t start = now_ms();
  std::vector<uint64_t> at;
  // Forty seconds are enough to see the intervals stop growing: after 250, 500, 1000, 2000, 4000
  // and 8000 ms the gap becomes 10000 ms and stays there, from 15750 to 25750 and 35750.
  while (now_ms() - start < 40000) {
    for (const segment& s : take_all()) {
      EXPECT_EQ(s.seq, our_next);
      EXPECT_EQ(s.data, bytes{1}) << "one byte";
      EXPECT_FALSE(s.flags & FIN);
      at.push_back(now_ms() - start);
      // Not taken: the window stays closed.
      peer_says(ACK, {}, 0);
    }
    pump_for_ms(1);
  }
  // Doubling from a quarter second up to the longest time-out, which
  // then repeats for as long as the peer answers.
  ASSERT_NO_FATAL_FAILURE(expect_times(at, {0, 250, 750, 1750, 3750, 7750, 15750, 25750, 35750}));
  ASSERT_NE(conn(), nullptr);
  // The whole delivery is still a single queue entry. The probe's byte was not acknowledged, so
  // nothing has been taken off it and the data sent next starts at the same sequence number.
  EXPECT_EQ(conn()->pending_data.count, 1u);

  peer_says(ACK, {}, 4096);
  auto sent = take_all();
  ASSERT_EQ(sent.size(), 1u) << "sent as the window opens";
  EXPECT_EQ(sent[0].seq, our_next);
  EXPECT_EQ(sent[0].data, payload);
  // The probes' back-off measured the closed window, not the path: a
  // loss now is resent after a quarter second again.
  pump_for_ms(260);
  // The 260 ms lie just past the first time-out of 250 ms and well before a second one, so exactly
  // one copy is due. Had the back-off been kept at 10 s, nothing would have been sent yet.
  sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, payload);
  our_next += 300;
  peer_says(ACK, {}, 4096);
  sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, FIN | ACK);
}

// The same probes as with an answering peer, but no acknowledgement resets the count, so the
// schedule ends as that of an unanswered SYN does. The user stays open here, so that it can be
// told of the time-out.
TEST_F(Tcp, AClosedWindowWhosePeerStopsAnsweringTimesOut) {
  establish();
  peer_says(ACK, {}, 0);
  ASSERT_EQ(user->send(bytes(10, 'w')), 0);
  std::vector<uint64_t> at;
  uint64_t start = now_ms();
  for (int ms = 0; ms < 30000 && user->closed_status == 1; ms++) {
    pump();
    for (const segment& s : take_all()) {
      EXPECT_EQ(s.data.size(), 1u);
      at.push_back(now_ms() - start);
    }
    advance_ms(1);
  }
  ASSERT_NO_FATAL_FAILURE(expect_times(at, {0, 250, 750, 1750, 3750, 7750}));
  EXPECT_EQ(positive(user->closed_status), 0x4c0a6092u);
  EXPECT_EQ(conn(), nullptr) << "freed";
}

// Data from the peer while our probe is out is acknowledged at once, the
// probe's byte going again with the acknowledgement.
TEST_F(Tcp, DataArrivingUnderAProbeIsAcknowledgedAtOnce) {
  establish();
  peer_says(ACK, {}, 0);
  ASSERT_EQ(user->send(bytes(50, 'u')), 0);
  pump();
  auto sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].data, bytes{'u'});
  // At 100 ms the probe's own time-out of 250 ms is still ahead, so a segment seen right after the
  // peer's data is caused by that data.
  pump_for_ms(100);
  peer_says(ACK | PSH, {'d', 'o', 'w', 'n'}, 0);
  ASSERT_EQ(user->received.size(), 1u);
  sent = take_all();
  ASSERT_EQ(sent.size(), 1u) << "not at the probe's expiry";
  EXPECT_EQ(sent[0].ack, peer_next);
  EXPECT_EQ(sent[0].seq, our_next);
  EXPECT_EQ(sent[0].data, bytes{'u'});
  // Nothing more until the probe's time-out has passed again.
  pump_for_ms(200);
  // By now 300 ms have passed since the first probe, more than its time-out of 250 ms, but only
  // 200 ms since the byte was sent again. The silence shows that sending it with the
  // acknowledgement restarted the timer.
  EXPECT_TRUE(take_all().empty());
}

TEST_F(Tcp, OutOfOrderSegmentsAreSackedAndDeliveredInOrder) {
  establish();
  bytes one(100, '1'), two(100, '2'), three(100, '3');
  uint32_t base = peer_next;
  // Sends at a fixed distance from base. peer_says does not fit here, because it would advance
  // peer_next with each segment, whether or not the data is in order.
  auto send_at = [&](uint32_t offset, const bytes& data) {
    segment s;
    s.seq = base + offset;
    s.ack = our_next;
    s.flags = ACK;
    s.window = 4096;
    s.data = data;
    inject(s);
  };
  send_at(200, three);
  auto sent = take_all();
  ASSERT_EQ(sent.size(), 1u) << "immediate duplicate ACK";
  EXPECT_EQ(sent[0].ack, base);
  EXPECT_EQ(sack_blocks(sent[0].options), (std::vector<std::pair<uint32_t, uint32_t>>{{base + 200, base + 300}}));
  send_at(100, two);
  sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ack, base);
  // The runs 100 to 200 and 200 to 300 touch, so they are reported as a single block from 100 to
  // 300.
  EXPECT_EQ(sack_blocks(sent[0].options), (std::vector<std::pair<uint32_t, uint32_t>>{{base + 100, base + 300}}));
  EXPECT_TRUE(user->received.empty());
  send_at(0, one);
  // Filling the gap releases the queued segments too. They arrive as three separate deliveries in
  // sequence order, although they came in the order three, two, one.
  ASSERT_EQ(user->received.size(), 3u);
  EXPECT_EQ(user->received[0].data, one);
  EXPECT_EQ(user->received[1].data, two);
  EXPECT_EQ(user->received[2].data, three);
  sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ack, base + 300);
  EXPECT_TRUE(sack_blocks(sent[0].options).empty());

  // A retransmission overlapping what was delivered: only its new tail.
  bytes overlap(150, '4');
  send_at(250, overlap);
  // The segment covers 250 to 400 and everything below 300 was delivered already, so its first 50
  // bytes are cut and 100 are handed on.
  ASSERT_EQ(user->received.size(), 4u);
  EXPECT_EQ(user->received[3].data, bytes(100, '4'));
  EXPECT_EQ(take_all().back().ack, base + 400);
  // Entirely old: discarded, the acknowledgement repeated.
  send_at(0, one);
  EXPECT_EQ(user->received.size(), 4u);
  sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ack, base + 400);
}

TEST_F(Tcp, ResetsInsideTheWindowEndTheConnectionOutsideAreIgnored) {
  establish();
  segment rst;
  rst.flags = RST;
  // The offset of 0x40000000 is about a gigabyte, far beyond the receive window. The second reset,
  // 10 past the expected number, is inside it and ends the connection without having to match
  // exactly.
  rst.seq = peer_next + 0x40000000;
  inject(rst);
  EXPECT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::established);
  EXPECT_EQ(user->closed_status, 1);
  rst.seq = peer_next + 10;
  inject(rst);
  EXPECT_EQ(positive(user->closed_status), 0x0f0a6095u);
  EXPECT_EQ(conn(), nullptr);
  EXPECT_TRUE(take_all().empty()) << "no answer to a reset";
}

// A reset that fails the sequence check is ignored whole: what its ACK
// field says is not acted on either, so neither the TIME-WAIT that ends
// the connection nor the FIN behind queued data is lost.
TEST_F(Tcp, AResetOutsideTheWindowActsOnNothingItCarries) {
  // Two states are tried in which acting on the reset's ACK field would do harm. Afterwards both
  // connections have to disappear by the normal route, and the heap is compared to show that
  // neither is left behind.
  size_t before = heap_in_use();
  {
    SCOPED_TRACE("LAST-ACK, the reset acknowledging our FIN");
    establish();
    peer_says(ACK | FIN);
    auto sent = take_all();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].flags, FIN | ACK);
    ASSERT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::closing_or_last_ack);
    segment rst;
    rst.flags = RST | ACK;
    rst.seq = peer_next + 0x40000000;
    // This is the very number that would acknowledge our FIN. Only the sequence number, far
    // outside the window, makes the reset one to ignore, so the FIN has to stay pending.
    rst.ack = our_next + 1;
    inject(rst);
    EXPECT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::closing_or_last_ack);
    EXPECT_EQ(conn()->pending_flags.count, 1u) << "the FIN is still unacknowledged";
    // The FIN is resent until the peer's own ACK takes it.
    pump_for_ms(260);
    sent = take_all();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, FIN | ACK);
    our_next += 1;
    peer_says(ACK);
    advance_seconds(vesk::tcp_time_wait_seconds + 1);
    pump();
    EXPECT_EQ(conn(), nullptr) << "freed after TIME-WAIT";
  }
  {
    SCOPED_TRACE("user closed behind queued data, the reset acknowledging the data");
    user = std::make_unique<xfer_sink>();
    establish();
    ASSERT_EQ(user->send(bytes(100, 'q')), 0);
    pump();
    user->close();
    pump();
    auto sent = take_all();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].data.size(), 100u);
    segment rst;
    rst.flags = RST | ACK;
    // This reset lies below the window where the first lay above it; its ACK covers all 100 queued
    // bytes. If that were believed, the data would leave the queue without the peer having
    // acknowledged it.
    rst.seq = peer_next - 1000;
    rst.ack = our_next + 100;
    rst.window = 4096;
    inject(rst);
    EXPECT_EQ(conn()->pending_data.count, 1u) << "the data is still unacknowledged";
    pump_for_ms(260);
    sent = take_all();
    ASSERT_EQ(sent.size(), 1u) << "the data is resent";
    EXPECT_EQ(sent[0].data.size(), 100u);
    our_next += 100;
    peer_says(ACK);
    sent = take_all();
    ASSERT_EQ(sent.size(), 1u) << "then the FIN goes";
    EXPECT_EQ(sent[0].flags, FIN | ACK);
    our_next += 1;
    peer_says(ACK | FIN);
    advance_seconds(vesk::tcp_time_wait_seconds + 1);
    pump();
    EXPECT_EQ(conn(), nullptr) << "freed after TIME-WAIT";
  }
  user.reset();
  EXPECT_EQ(heap_in_use(), before) << "both connections freed";
}

// A user whose window the test sets, which notes how it was closed.
struct window_user {
  // These objects live on the test's stack, so the counter is given a free function that frees
  // nothing when the last reference goes.
  vesk::refcounter refcnt{0, vesk::refcounter_free_nothing};
  vesk::iface xfer;
  uint64_t window = 0;
  int closed_status = 1;
};
// This answer is what the stack takes as the room at the receiver: with window at 0 the SYN
// already offers a window of 0.
uint64_t window_user_window(window_user* u) { return u->window; }
void window_user_close(window_user* u, int status) {
  u->closed_status = status;
  vesk::iface_detach(&u->xfer);
}
constexpr vesk::iface_op window_user_ops[] = {
    vesk::iface_op_entry<&vesk::transfer_window, &window_user_window>(),
    vesk::iface_op_entry<&vesk::iface_close, &window_user_close>(),
};
constexpr vesk::iface_desc window_user_desc =
    vesk::iface_desc_of<window_user>(offsetof(window_user, xfer), window_user_ops);

// With the receive window closed, no sequence number lies inside it; a
// reset at exactly the next expected number still ends the connection.
TEST_F(Tcp, AResetAtTheExpectedNumberEndsAConnectionWhoseWindowIsClosed) {
  // tcp_socket_open is called directly with this user in place of the usual sink, because the user
  // has to answer with a window of 0 from the beginning.
  window_user u;
  vesk::iface_init(&u.xfer, &window_user_desc, &u.refcnt);
  vesk::socket_address peer = sockaddr_ipv4(peer_ip, peer_port);
  ASSERT_EQ(vesk::tcp_socket_open(&u.xfer, &peer, nullptr), 0);
  pump();
  segment syn = take_all().at(0);
  EXPECT_EQ(syn.window, 0) << "the user offers no room";
  local_port = syn.sport;
  our_next = syn.seq + 1;
  peer_next = peer_isn;
  peer_says(SYN | ACK, {}, 4096);
  // peer_says counts data and a FIN but not a SYN, so the peer's SYN is added by hand here.
  peer_next += 1;
  ASSERT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::established);
  ASSERT_EQ(conn()->rcv_win, 0u);
  take_all();
  segment rst;
  rst.flags = RST;
  rst.seq = peer_next + 1;
  inject(rst);
  EXPECT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::established) << "one past: outside";
  rst.seq = peer_next;
  inject(rst);
  EXPECT_EQ(positive(u.closed_status), 0x0f0a6095u);
  EXPECT_EQ(conn(), nullptr);
}

TEST_F(Tcp, ASynAckWithTheWrongAcknowledgementIsAnsweredWithAReset) {
  vesk::socket_address peer = sockaddr_ipv4(peer_ip, peer_port);
  ASSERT_EQ(vesk::opener_open_socket(&user->xfer, vesk::socket_kind::stream, &peer, nullptr), 0);
  pump();
  segment syn = take_all().at(0);
  local_port = syn.sport;
  segment s;
  s.seq = peer_isn;
  // The only number that acknowledges our SYN is syn.seq + 1; this one claims four more than was
  // sent.
  s.ack = syn.seq + 5;
  s.flags = SYN | ACK;
  s.window = 1000;
  inject(s);
  EXPECT_EQ(positive(last_rx_error()), 0x1c0a6082u);
  auto sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, RST | ACK);
  // The reset takes its sequence number from the ACK field it objects to, which is the number that
  // the sender of that segment expects next. The connection itself is left in SYN-SENT.
  EXPECT_EQ(sent[0].seq, syn.seq + 5);
  EXPECT_EQ(sent[0].ack, peer_isn);
  EXPECT_EQ(sent[0].dport, peer_port);
  EXPECT_EQ(sent[0].sport, local_port);
  EXPECT_EQ(sent[0].window, 0);
  EXPECT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::syn_sent);

  // A refused RST|ACK draws no reset back.
  s.flags = RST | ACK;
  inject(s);
  EXPECT_TRUE(take_all().empty());
  // Closing before any SYN came: freed at once, nothing sent.
  user->close();
  EXPECT_EQ(conn(), nullptr);
  // Two seconds cover the times of 250, 750 and 1750 ms at which a connection still in SYN-SENT
  // would have sent its SYN again.
  pump_for_ms(2000);
  EXPECT_TRUE(take_all().empty());
}

// Before the peer's SYN, a reset counts only when it acknowledges ours.
TEST_F(Tcp, AnOpenIsRefusedOnlyByAResetThatAcknowledgesTheSyn) {
  vesk::socket_address peer = sockaddr_ipv4(peer_ip, peer_port);
  ASSERT_EQ(vesk::opener_open_socket(&user->xfer, vesk::socket_kind::stream, &peer, nullptr), 0);
  pump();
  segment syn = take_all().at(0);
  local_port = syn.sport;
  segment rst;
  // Our side knows no sequence number of the peer yet, so 0 is as good as another one. The same 0
  // is used in the reset that does count, which leaves the acknowledgement as the deciding field.
  rst.seq = 0;
  struct row {
    const char* name;
    uint8_t flags;
    uint32_t ack;
  } ignored[] = {
      {"no ACK", RST, syn.seq + 1},
      {"acknowledges nothing", RST | ACK, syn.seq},
      {"acknowledges beyond the SYN", RST | ACK, syn.seq + 2},
  };
  for (const row& r : ignored) {
    rst.flags = r.flags;
    rst.ack = r.ack;
    inject(rst);
    EXPECT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::syn_sent) << r.name;
    EXPECT_EQ(user->closed_status, 1) << r.name;
  }
  EXPECT_TRUE(take_all().empty()) << "no answer to a reset";
  rst.flags = RST | ACK;
  rst.ack = syn.seq + 1;
  inject(rst);
  EXPECT_EQ(positive(user->closed_status), 0x0f0a6095u);
  EXPECT_EQ(conn(), nullptr);
}

TEST_F(Tcp, SegmentsFromAnotherAddressOrPortAreIgnored) {
  establish();
  segment s;
  // The segment is right in everything but its origin: sequence number, acknowledgement and window
  // would all be accepted from the real peer.
  s.seq = peer_next;
  s.ack = our_next;
  s.flags = ACK | PSH;
  s.window = 4096;
  s.data = {'b', 'a', 'd'};
  inject(s, other_ip, peer_port);
  EXPECT_EQ(positive(last_rx_error()), 0x380a6093u);
  inject(s, peer_ip, peer_port + 1);
  s.flags = RST;
  inject(s, other_ip, peer_port);
  EXPECT_TRUE(user->received.empty());
  EXPECT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::established);
  // This uses the same sequence number as the ignored segments. Its delivery shows that they did
  // not advance what the connection expects next.
  peer_says(ACK | PSH, {'o', 'k'});
  ASSERT_EQ(user->received.size(), 1u);
  EXPECT_EQ(user->received[0].data, (bytes{'o', 'k'}));
}

TEST_F(Tcp, PeerFinWithItsLastDataThenTimeWaitFreesAfterItsTime) {
  establish();
  peer_says(ACK | PSH | FIN, {'e', 'n', 'd'});
  ASSERT_EQ(user->received.size(), 1u);
  EXPECT_EQ(user->received[0].data, (bytes{'e', 'n', 'd'}));
  EXPECT_EQ(user->closed_status, 0) << "the stream ended with success";
  auto sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  // One segment does both jobs: it acknowledges the data and the peer's FIN and carries our own
  // FIN, since nothing is queued ahead of it.
  EXPECT_EQ(sent[0].flags, FIN | ACK);
  EXPECT_EQ(sent[0].ack, peer_next);
  EXPECT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::closing_or_last_ack);
  our_next += 1;
  peer_says(ACK);
  ASSERT_NE(conn(), nullptr);
  EXPECT_EQ(conn()->state & vesk::tcp_mask_closed_gracefully, vesk::tcp_mask_closed_gracefully);
  EXPECT_EQ(conn()->pending_flags.count, 0u);
  // The 239 seconds stop one short of the 240 of TIME-WAIT and the 2 more carry it past, so both
  // sides of the bound are tested.
  advance_seconds(239);
  pump();
  EXPECT_NE(conn(), nullptr);
  advance_seconds(2);
  pump();
  EXPECT_EQ(conn(), nullptr) << "freed after 240 seconds";
}

// Our FIN acknowledged, the peer's never coming: FIN-WAIT-2 has a bound.
// A FIN within it starts the full TIME-WAIT.
TEST_F(Tcp, FinWaitTwoEndsAfterItsBound) {
  size_t before = heap_in_use();
  // Brings a new connection with a new user to the point where our FIN is acknowledged and the
  // peer's is still missing. It is used twice: once to let the bound run out and once to interrupt
  // it with a FIN.
  auto to_fin_wait_2 = [&] {
    user = std::make_unique<xfer_sink>();
    establish();
    user->close();
    pump();
    auto sent = take_all();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].flags, FIN | ACK);
    our_next += 1;
    peer_says(ACK);
    ASSERT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::fin_wait_2);
  };
  to_fin_wait_2();
  advance_seconds(vesk::tcp_fin_wait_2_seconds - 1);
  pump();
  ASSERT_NE(conn(), nullptr);
  advance_seconds(2);
  pump();
  EXPECT_EQ(conn(), nullptr) << "freed";
  EXPECT_TRUE(take_all().empty()) << "silently";

  to_fin_wait_2();
  // The FIN arrives halfway through the bound. The connection must then live for the whole
  // TIME-WAIT from that moment, with the time already spent in FIN-WAIT-2 not counted.
  advance_seconds(vesk::tcp_fin_wait_2_seconds / 2);
  pump();
  peer_says(FIN | ACK);
  ASSERT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::time_wait);
  advance_seconds(vesk::tcp_time_wait_seconds - 1);
  pump();
  ASSERT_NE(conn(), nullptr) << "TIME-WAIT counts from the peer's FIN";
  advance_seconds(2);
  pump();
  EXPECT_EQ(conn(), nullptr);
  user.reset();
  EXPECT_EQ(heap_in_use(), before) << "both connections freed";
}

TEST_F(Tcp, OptionsAreParsedWithinTheirBoundsAndTheShiftIsClamped) {
  // The bad rows put the window shift first and the defect behind it, so the shift shows that what
  // was read before the defect is kept, and the missing timestamps that nothing after it is. In
  // "past the header" the last option claims 10 bytes where 8 remain. The last row ends in a kind
  // with no length byte, which leaves the shift at 0.
  struct row {
    const char* name;
    bytes options;
    uint8_t shift;
    bool timestamps;
  } rows[] = {
      {"everything, shift 7", full_synack_options(7), 7, true},
      {"shift 30 clamped", full_synack_options(30), 14, true},
      {"length 0 ends the walk", {1, 3, 3, 5, 0x22, 0, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 5, false},
      {"length 1 ends the walk", {1, 3, 3, 6, 0x22, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 6, false},
      {"past the header", {1, 3, 3, 4, 8, 10, 0, 0, 0, 1, 0, 0}, 4, false},
      {"kind at the last byte", {1, 1, 1, 3}, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    user = std::make_unique<xfer_sink>();
    establish(r.options);
    EXPECT_EQ(conn()->snd_win_scale, r.shift);
    // Our own shift of 9 applies only if the peer sent the option as well; without it both
    // directions stay unscaled.
    EXPECT_EQ(conn()->rcv_win_scale, r.shift ? 9 : 0);
    EXPECT_EQ(bool(conn()->flags & vesk::tcp_conn_timestamps), r.timestamps);
    // The window is scaled by the clamped shift.
    peer_says(ACK, {}, 1);
    // A raw window of 1 makes the shift itself visible: 30 clamped to 14 gives 16384.
    EXPECT_EQ(conn()->snd_win, 1u << r.shift);
    user->close();
    shutdown();
    take_all();
  }
}

// The option area holds 40 bytes. A SYN resent after the peer's own SYN
// (a simultaneous open) with segments queued out of order carries its
// own options and timestamps, and only the SACK blocks that still fit.
TEST_F(Tcp, ASynWithSackBlocksKeepsItsOptionsWithinTheArea) {
  vesk::socket_address peer = sockaddr_ipv4(peer_ip, peer_port);
  ASSERT_EQ(vesk::opener_open_socket(&user->xfer, vesk::socket_kind::stream, &peer, nullptr), 0);
  pump();
  segment syn = take_all().at(0);
  local_port = syn.sport;
  segment theirs;
  theirs.seq = peer_isn;
  // A SYN without an ACK is the peer opening at the same time. It leaves our own SYN
  // unacknowledged, so whatever is sent next still has to carry the SYN and its options.
  theirs.flags = SYN;
  theirs.window = 4096;
  theirs.options = full_synack_options();
  inject(theirs);
  // Three runs ahead of the expected number.
  for (uint32_t offset : {101u, 301u, 501u}) {
    segment s;
    // The expected number is peer_isn + 1, so the run at 101 begins 100 bytes ahead. The segments
    // have no ACK flag and so cannot complete the handshake, and the gaps between the runs keep
    // them from merging.
    s.seq = peer_isn + offset;
    s.flags = PSH;
    s.data = bytes(50, 'o');
    inject(s);
  }
  take_all();
  for (uint32_t hint : {peer_isn + 501, peer_isn + 301, peer_isn + 101}) vesk::tcp_send_segment(conn(), hint);
  // Copied before take_all empties the wire, because the check below needs the raw IP length and
  // data offset, which a parsed segment does not keep.
  auto frames = wire->sent;
  ASSERT_EQ(frames.size(), 3u);
  for (const bytes& frame : frames) {
    size_t ip_total = read_be16(&frame[ipv4_in_frame + ipv4_total_length_offset]);
    size_t header = (frame[transport_in_frame + tcp_data_offset_at] >> 4) * 4;
    ASSERT_EQ(header, ip_total - ipv4_header_length) << "a header of every byte sent, no data";
  }
  auto sent = take_all();
  const segment& last = sent.back();
  EXPECT_EQ(last.flags, SYN | ACK);
  EXPECT_EQ(last.seq, syn.seq);
  EXPECT_EQ(last.ack, peer_isn + 1);
  // A block costs 12 bytes with its option header and fillers, so 24 + 12 = 36. A second one would
  // need 8 more, 44 in total, and the area ends at 40.
  ASSERT_EQ(last.options.size(), 36u) << "24 of the SYN's own and one SACK block";
  EXPECT_EQ(bytes(last.options.begin(), last.options.begin() + 4), (bytes{1, 1, 5, 10}));
  EXPECT_EQ(sack_blocks(last.options), (std::vector<std::pair<uint32_t, uint32_t>>{{peer_isn + 101, peer_isn + 151}}));
  // Timestamps, SACK permitted, window scale 9 and MSS 1460 follow.
  EXPECT_EQ(bytes(last.options.begin() + 12, last.options.begin() + 16), (bytes{1, 1, 8, 10}));
  EXPECT_EQ(bytes(last.options.begin() + 24, last.options.end()), (bytes{1, 1, 4, 2, 1, 3, 3, 9, 2, 4, 0x05, 0xb4}));
}

// Without SYN options, three SACK blocks and the timestamps fill the 40
// bytes exactly. Three blocks at most, timestamps or not: a fourth run is
// left out, the oldest block going.
TEST_F(Tcp, ThreeSackBlocksAndTimestampsFillTheOptionArea) {
  // Three blocks take 4 + 3 * 8 = 28 bytes and the timestamps 12 more, which gives the 40 and 28
  // of the rows.
  struct row {
    const char* name;
    bytes synack_options;
    size_t option_bytes;
  } rows[] = {
      {"timestamps", full_synack_options(), 40},
      {"no timestamps", {2, 4, 0x05, 0xb4, 1, 3, 3, 7, 1, 1, 4, 2}, 28},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    user = std::make_unique<xfer_sink>();
    establish(r.synack_options);
    uint32_t base = peer_next;
    // Each run is 50 bytes long with a gap of 150 behind it, so they stay four separate blocks.
    for (uint32_t offset : {100u, 300u, 500u, 700u}) {
      segment s;
      s.seq = base + offset;
      s.ack = our_next;
      s.flags = ACK;
      s.window = 4096;
      s.data = bytes(50, 'o');
      inject(s);
    }
    auto sent = take_all();
    ASSERT_EQ(sent.size(), 4u) << "an immediate duplicate ACK each";
    const segment& third = sent[2];
    EXPECT_EQ(third.options.size(), r.option_bytes);
    EXPECT_EQ(bytes(third.options.begin(), third.options.begin() + 4), (bytes{1, 1, 5, 26}));
    // The newest run comes first. When the fourth arrives it takes the front place and the run at
    // 100 falls off the end, although it is still queued.
    EXPECT_EQ(sack_blocks(third.options), (std::vector<std::pair<uint32_t, uint32_t>>{
                                              {base + 500, base + 550}, {base + 300, base + 350}, {base + 100, base + 150}}));
    if (r.option_bytes == 40) EXPECT_EQ(bytes(third.options.begin() + 28, third.options.end() - 8), (bytes{1, 1, 8, 10}));
    const segment& last = sent.back();
    EXPECT_EQ(last.options.size(), r.option_bytes);
    EXPECT_EQ(sack_blocks(last.options), (std::vector<std::pair<uint32_t, uint32_t>>{
                                             {base + 700, base + 750}, {base + 500, base + 550}, {base + 300, base + 350}}));
    user->close();
    shutdown();
    take_all();
  }
}

TEST_F(Tcp, ARepeatedSynAckDrawsAnAckAndChangesNothing) {
  establish();
  // Our window once scaling is agreed: 262144 bytes, sent as 262144 >> 9.
  EXPECT_EQ(conn()->rcv_win, 262144u);
  segment again;
  // The peer's SYN lies one below the number expected now, so this is an old segment and is
  // answered with the current acknowledgement.
  again.seq = peer_isn;
  again.ack = our_next;
  again.flags = SYN | ACK;
  again.window = 4096;
  again.options = full_synack_options();
  inject(again);
  auto sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, ACK);
  EXPECT_EQ(sent[0].ack, peer_next);
  EXPECT_EQ(sent[0].window, 512);
  EXPECT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::established);
  // Data at the expected number is still accepted, which shows that the repeated SYN did not move
  // the receive side.
  peer_says(ACK | PSH, {'a'});
  ASSERT_EQ(user->received.size(), 1u);
}

// A user that hears when the connection's window opens and sends its
// request then, as a protocol client does.
struct waiting_user {
  // Notes each notification and the window that applied at that moment, so a test can check both
  // how often the user was told and what it could have sent.
  vesk::refcounter refcnt{0, vesk::refcounter_free_nothing};
  vesk::iface xfer;
  int window_changes = 0;
  std::vector<uint64_t> windows;
};
void waiting_window_changed(waiting_user* u) {
  u->window_changes++;
  // Asks for the window from inside the notification, as a real user would; the new value has to
  // be in place before the user is told.
  u->windows.push_back(vesk::transfer_window(&u->xfer));
}
constexpr vesk::iface_op waiting_ops[] = {
    vesk::iface_op_entry<&vesk::transfer_window_changed, &waiting_window_changed>()};
constexpr vesk::iface_desc waiting_desc =
    vesk::iface_desc_of<waiting_user>(offsetof(waiting_user, xfer), waiting_ops);

TEST_F(Tcp, TheUserIsToldWhenTheWindowOpensAndCloses) {
  waiting_user u;
  vesk::iface_init(&u.xfer, &waiting_desc, &u.refcnt);
  vesk::socket_address peer = sockaddr_ipv4(peer_ip, peer_port);
  ASSERT_EQ(vesk::tcp_socket_open(&u.xfer, &peer, nullptr), 0);
  EXPECT_EQ(vesk::transfer_window(&u.xfer), 0u) << "nothing before the SYN is acknowledged";
  pump();
  segment syn = take_all().at(0);
  local_port = syn.sport;
  our_next = syn.seq + 1;
  peer_next = peer_isn;
  peer_says(SYN | ACK, {}, 700);
  // The window in a SYN-ACK is taken as it stands. This one carries no options either, so the
  // windows that follow are not scaled.
  EXPECT_EQ(u.windows, (std::vector<uint64_t>{700}));
  // Data outstanding: the window closes until it is acknowledged.
  vesk::iochunk_handle chunk = vesk::iochunk_new(100);
  std::memset(vesk::iochunk_put(chunk.get(), 100), 'r', 100);
  ASSERT_EQ(vesk::transfer_deliver(&u.xfer, chunk.take(), &vesk::transfer_meta_empty), 0);
  pump();
  EXPECT_EQ(vesk::transfer_window(&u.xfer), 0u);
  our_next += 100;
  peer_says(ACK, {}, 2000);
  // The peer now offers 2000 bytes, but the user is told 1208, the most that one segment carries.
  EXPECT_EQ(u.windows, (std::vector<uint64_t>{700, 1208}));
  // The user lives on this function's stack while the connection is still open, so the two are
  // separated before it goes out of scope.
  vesk::iface_reset(&u.xfer, 0);
}

// A closed window with nothing of ours queued: the user holds its data
// back until the window opens, so a lost update would leave both sides
// waiting. A segment just below the window's edge asks the peer for its
// window on the retransmission schedule until it opens.
TEST_F(Tcp, AClosedWindowIsWatchedWhileTheUserWaits) {
  waiting_user u;
  vesk::iface_init(&u.xfer, &waiting_desc, &u.refcnt);
  vesk::socket_address peer = sockaddr_ipv4(peer_ip, peer_port);
  ASSERT_EQ(vesk::tcp_socket_open(&u.xfer, &peer, nullptr), 0);
  pump();
  segment syn = take_all().at(0);
  local_port = syn.sport;
  our_next = syn.seq + 1;
  peer_next = peer_isn;
  peer_says(SYN | ACK, {}, 0);
  peer_next += 1;
  EXPECT_EQ(vesk::transfer_window(&u.xfer), 0u);
  // The handshake's ACK is taken here, before the clock is read, so that the loop below sees only
  // the segments that ask for the window.
  EXPECT_EQ(take_all().size(), 1u) << "the handshake's ACK";
  uint64_t start = now_ms();
  std::vector<uint64_t> at;
  while (now_ms() - start < 2000) {
    for (const segment& s : take_all()) {
      EXPECT_EQ(s.flags, ACK);
      EXPECT_EQ(s.seq, our_next - 1) << "below the window's left edge";
      EXPECT_EQ(s.ack, peer_next);
      EXPECT_TRUE(s.data.empty());
      at.push_back(now_ms() - start);
      peer_says(ACK, {}, 0);
    }
    pump_for_ms(1);
  }
  // Unlike a probe with queued data there is no entry at 0: the first question goes out when the
  // first time-out of 250 ms has passed.
  ASSERT_NO_FATAL_FAILURE(expect_times(at, {250, 750, 1750}));
  EXPECT_TRUE(u.windows.empty()) << "still closed";
  // The answer to the next one opens it: the user hears, the asking ends.
  pump_for_ms(2000);
  // The next question was due at 3750 ms, four seconds in for the intervals 250, 500, 1000 and
  // 2000, so the wait until 4000 ms contains exactly this one.
  auto sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  peer_says(ACK, {}, 800);
  EXPECT_EQ(u.windows, (std::vector<uint64_t>{800}));
  // Twenty seconds are twice the longest interval of 10 s, so a timer left running would have
  // shown itself.
  pump_for_ms(20000);
  EXPECT_TRUE(take_all().empty());
  ASSERT_NE(conn(), nullptr);
  EXPECT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::established);
  vesk::iface_reset(&u.xfer, 0);
}

// Unanswered, the watch gives up as a retransmission does.
TEST_F(Tcp, AClosedWindowWhosePeerIsGoneTimesOutWhileTheUserWaits) {
  // The user has delivered nothing, so these segments carry no data. They go unanswered, and the
  // connection ends on the same limit as an unanswered SYN.
  establish(full_synack_options(), 4096);
  peer_says(ACK, {}, 0);
  std::vector<uint64_t> at;
  uint64_t start = now_ms();
  for (int ms = 0; ms < 30000 && user->closed_status == 1; ms++) {
    pump();
    for (const segment& s : take_all()) {
      EXPECT_TRUE(s.data.empty());
      at.push_back(now_ms() - start);
    }
    advance_ms(1);
  }
  ASSERT_NO_FATAL_FAILURE(expect_times(at, {250, 750, 1750, 3750, 7750}));
  EXPECT_EQ(positive(user->closed_status), 0x4c0a6092u);
  EXPECT_EQ(conn(), nullptr) << "freed";
}

TEST_F(Tcp, MalformedSegmentsAreDropped) {
  establish();
  segment s;
  s.sport = peer_port;
  s.dport = local_port;
  s.seq = peer_next;
  s.ack = our_next;
  s.flags = ACK;
  s.data = {1, 2, 3};
  bytes good = tcp_bytes(peer_ip, our_ip, s);
  struct row {
    const char* name;
    bytes seg;
  } rows[] = {
      {"shorter than a header", bytes(good.begin(), good.begin() + 19)},
      {"offset below 20", [&] { bytes d = good; d[12] = 0x40; return d; }()},
      {"offset past the segment", [&] { bytes d = good; d[12] = 0xf0; return d; }()},
      {"checksum", [&] { bytes d = good; d[20] ^= 1; return d; }()},
  };
  for (const row& r : rows) {
    wire->inject(eth_frame(our_mac, peer_mac, 0x0800, ipv4_packet(peer_ip, our_ip, 6, r.seg)));
    pump();
    EXPECT_EQ(positive(last_rx_error()), 0x1c0a6082u) << r.name;
    // Cleared so that the next row cannot pass on the error that this one left behind.
    wire->dev->rx_stats = {};
  }
  EXPECT_TRUE(user->received.empty());
}

TEST_F(Tcp, ShutdownCancelsOpenConnectionsAndDoesNotWaitForTimeWait) {
  // A connection in TIME_WAIT alone: no wait, and it is freed.
  establish();
  user->close();
  pump();
  our_next += 1;
  take_all();
  peer_says(ACK);
  peer_says(FIN | ACK);
  ASSERT_EQ(vesk::tcp_conn_state(conn()), vesk::tcp_state::time_wait);
  take_all();
  uint64_t start = now_ms();
  shutdown();
  // TIME-WAIT would last 240 seconds, so a few milliseconds, which are spent by the clock reads
  // themselves, show that it was not waited for.
  EXPECT_LE(now_ms() - start, 20u);
  EXPECT_EQ(conn(), nullptr);
  EXPECT_TRUE(take_all().empty());

  // An open one is closed with "Operation canceled", sends its FIN, and
  // is aborted after a second without an answer.
  user = std::make_unique<xfer_sink>();
  establish();
  start = now_ms();
  shutdown();
  EXPECT_EQ(positive(user->closed_status), 0x0b0a6095u);
  EXPECT_EQ(conn(), nullptr);
  auto sent = take_all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, FIN | ACK);
  EXPECT_GE(now_ms() - start, 1000u);
  EXPECT_LE(now_ms() - start, 1100u);
}

TEST_F(Tcp, ReclaimerDropsTheFurthestAheadSegment) {
  establish();
  // The furthest segment arrives first, so the test can tell dropping the highest sequence number
  // from dropping the latest arrival.
  for (uint32_t offset : {300u, 100u}) {
    segment s;
    s.seq = peer_next + offset;
    s.ack = our_next;
    s.flags = ACK;
    s.window = 4096;
    s.data = bytes(50, uint8_t(offset));
    inject(s);
  }
  EXPECT_EQ(vesk::tcp_discard_received(), 1u);
  vesk::tcp_sack_range r{};
  // The block around the nearer run is still whole, 50 bytes from its left edge, while a query for
  // the dropped run returns 0. The two further calls empty the queue and then find nothing to
  // drop.
  EXPECT_EQ(vesk::tcp_sack_block(conn(), peer_next + 100, &r), 50u);
  EXPECT_EQ(r.left, peer_next + 100);
  EXPECT_EQ(vesk::tcp_sack_block(conn(), peer_next + 300, &r), 0u);
  EXPECT_EQ(vesk::tcp_discard_received(), 1u);
  EXPECT_EQ(vesk::tcp_discard_received(), 0u);
}

TEST_F(Tcp, OpenFailuresAndTheUriOpener) {
  vesk::socket_address nowhere = sockaddr_ipv4(ip4(192, 0, 2, 1), 80);
  EXPECT_EQ(positive(vesk::tcp_socket_open(&user->xfer, &nowhere, nullptr)), 0x280a6090u);
  vesk::socket_address peer = sockaddr_ipv4(peer_ip, peer_port);
  vesk::socket_address fixed = sockaddr_ipv4(0, 4000);
  ASSERT_EQ(vesk::tcp_socket_open(&user->xfer, &peer, &fixed), 0);
  xfer_sink again;
  // The first connection still holds local port 4000, so a second open that asks for the same port
  // is refused.
  EXPECT_EQ(positive(vesk::tcp_socket_open(&again.xfer, &peer, &fixed)), 0x030a6094u);
  // Closed before the URI part, so that the connection which conn() finds below is the one opened
  // by name.
  user->close();

  xfer_sink by_uri;
  vesk::uri_parts* uri = vesk::uri_from_text("tcp://10.0.0.1:8080");
  ASSERT_EQ(vesk::tcp_uri_open(&by_uri.xfer, uri), 0);
  vesk::uri_unref(uri);
  // The named socket becomes a TCP connection once its host resolves.
  pump();
  EXPECT_EQ(conn()->peer.port.host(), 8080);
  EXPECT_EQ(read_be32(conn()->peer.address), peer_ip);
  by_uri.close();
  uri = vesk::uri_from_text("tcp:opaque");
  EXPECT_EQ(positive(vesk::tcp_uri_open(&by_uri.xfer, uri)), 0x1c0a6082u);
  vesk::uri_unref(uri);
}

// Initial sequence numbers come from the system random bit generator once
// it has started, not from the plain generator that a seed predicts.
TEST_F(Tcp, InitialSequenceNumbersComeFromTheRandomBitGenerator) {
  vesk::socket_address peer = sockaddr_ipv4(peer_ip, peer_port);
  // Reseeds the plain generator, opens a connection and reads the starting number from it. The
  // connection is closed again each time, so that conn() gives the new one on the next call.
  auto isn_after_seed = [&](uint32_t seed) {
    vesk::srandom(seed);
    xfer_sink s;
    EXPECT_EQ(vesk::tcp_socket_open(&s.xfer, &peer, nullptr), 0);
    uint32_t isn = conn()->snd_seq;
    s.close();
    return isn;
  };
  vesk::srandom(7);
  // The first value drawn after the seed. isn_after_seed sets the same seed again, so an initial
  // number taken from the plain generator has to be equal to it.
  uint32_t predicted = uint32_t(vesk::random());
  EXPECT_EQ(isn_after_seed(7), predicted) << "before start-up: the plain generator";

  vesk::entropy_reset();
  auto& noise = vesk::test::state().noise;
  // Supplies the entropy source with varying bytes; the system generator is seeded from them in
  // the next step.
  for (int i = 0; i < 4000; i++) noise.push_back(uint8_t(i * 7 + 3));
  ASSERT_EQ(vesk::csprng_instantiate(&vesk::system_csprng, nullptr, 0), 0);
  EXPECT_NE(isn_after_seed(7), predicted);
  // The seed is the same both times, so the numbers differ only because they no longer depend on
  // it.
  EXPECT_NE(isn_after_seed(7), isn_after_seed(7));
  // The system generator is global state. It is wiped so that tests running later start from a
  // generator that has not been started.
  vesk::csprng_wipe(&vesk::system_csprng);
}

}  // namespace
