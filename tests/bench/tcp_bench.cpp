// TCP reception on the fake wire: MB/s from frame injection through the
// connection to its user, for 1 MiB streams of 1448-byte segments in
// order and with every pair of segments swapped (each swap goes through
// the reordering queue and an immediate SACK).
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/bgproc.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/xfer.h"
#include "net/frame.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/tcp.h"
#include "settings/predefined.h"
#include "settings/tree.h"
#include "support/fake_wire.h"

namespace {

using namespace vesk::test;

// The peer is only a script: a SYN-ACK and all data segments are built before timing starts, and
// each iteration opens a connection, replays them and checks the byte count. This works because
// the random generator is reseeded before every open, so the connection picks the same initial
// sequence number that the prepared SYN-ACK acknowledges. After each round the connection is torn
// down directly, leaving the port free for the next.
const mac_address our_mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const mac_address peer_mac = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};
constexpr uint32_t our_ip = ip4(10, 0, 0, 2);
constexpr uint32_t peer_ip = ip4(10, 0, 0, 1);
constexpr uint16_t our_port = 5000, peer_port = 80;
// The SYN takes one sequence number, so data starts at peer_isn + 1. The stream ends far below the
// 32-bit wrap.
constexpr uint32_t peer_isn = 0x01000000;
constexpr size_t segment_data = 1448;
// Not a multiple of 1448: the stream takes 725 full segments, or 1049800 bytes, and the later
// checks use that figure.
constexpr size_t stream_bytes = 1 << 20;

// A user that counts and frees what it is handed.
struct counting_user {
  vesk::refcounter refcnt{0, vesk::refcounter_free_nothing};
  vesk::iface xfer;
  size_t bytes = 0;
};
int count_deliver(counting_user* user, vesk::iochunk_handle chunk, const vesk::transfer_meta*) {
  user->bytes += vesk::iochunk_len(chunk.get());
  return 0;
}
constexpr vesk::iface_op count_ops[] = {vesk::iface_op_entry<&vesk::transfer_deliver, &count_deliver>()};
constexpr vesk::iface_desc count_desc =
    vesk::iface_desc_of<counting_user>(offsetof(counting_user, xfer), count_ops);

void put16(bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(bytes& b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v));
}

// Builds the segment with a zero checksum, sums it, then patches the result in at bytes 16 and 17.
bytes segment_frame(uint32_t seq, uint32_t ack, uint8_t flags, const bytes& data) {
  bytes t;
  put16(t, peer_port);
  put16(t, our_port);
  put32(t, seq);
  put32(t, ack);
  // The header length is 5 words of 4 bytes, so there are no options.
  t.push_back(5 << 4);
  t.push_back(flags);
  put16(t, 65535);
  // Covers the checksum and the urgent pointer; the checksum has to be zero while it is computed.
  put32(t, 0);
  t.insert(t.end(), data.begin(), data.end());
  bytes pseudo;
  put32(pseudo, peer_ip);
  put32(pseudo, our_ip);
  // One 16-bit write gives both the zero byte and protocol 6 of the pseudo-header.
  put16(pseudo, 6);
  put16(pseudo, uint16_t(t.size()));
  // The inner result is a complemented sum, so ~ restores the plain sum to carry into the second
  // pass. The pseudo-header's 12 bytes are an even count, which keeps the 16-bit words aligned
  // across the two.
  uint16_t c = reference_checksum(t.data(), t.size(), uint16_t(~reference_checksum(pseudo.data(), pseudo.size())));
  t[16] = uint8_t(c >> 8);
  t[17] = uint8_t(c);
  return eth_frame(our_mac, peer_mac, 0x0800, ipv4_packet(peer_ip, our_ip, 6, t));
}

// Returns only once no background process is left, so each frame is fully handled before the next
// is injected.
void step_all() {
  vesk::ndev_receive_all(nullptr);
  while (!vesk::list_empty(&vesk::bgproc_list)) vesk::bgproc_run_next();
}

void receive_stream(benchmark::State& state, bool swapped) {
  vesk::heap_init();
  fake_wire wire{our_mac};
  wire.attach_and_open();
  uint8_t ip[4] = {10, 0, 0, 2}, mask[4] = {255, 255, 255, 0};
  (void)vesk::cfg_store(&wire.dev->settings.block, &vesk::setting_ip, ip, 4);
  (void)vesk::cfg_store(&wire.dev->settings.block, &vesk::setting_netmask, mask, 4);
  (void)vesk::ipv4_rebuild_routes();
  uint8_t peer[4] = {10, 0, 0, 1};
  vesk::nbcache_resolved(vesk::nbcache_new_entry(wire.dev, &vesk::ipv4_frame_handler, peer), peer_mac.data());

  // Our initial sequence number, as the seeded plain generator gives it.
  vesk::srandom(1);
  uint32_t isn = static_cast<uint32_t>(vesk::random());
  bytes synack = segment_frame(peer_isn, isn + 1, 0x12, {});
  std::vector<bytes> frames;
  bytes data(segment_data, 'x');
  // The ACK flag is not set (0x08 is PSH alone), so the zero acknowledgement number has no meaning
  // and the frames do not depend on our sequence number.
  for (size_t off = 0; off < stream_bytes; off += segment_data)
    frames.push_back(segment_frame(peer_isn + 1 + uint32_t(off), 0, 0x08, data));
  // Segments 0, 1, 2, 3 become 1, 0, 3, 2. With 725 of them the last has no partner and stays in
  // place.
  if (swapped)
    for (size_t i = 0; i + 1 < frames.size(); i += 2) std::swap(frames[i], frames[i + 1]);

  for (auto _ : state) {
    counting_user user;
    vesk::iface_init(&user.xfer, &count_desc, &user.refcnt);
    vesk::socket_address to{};
    to.family = vesk::socket_family::ipv4;
    to.port = vesk::be16::from_host(peer_port);
    std::memcpy(to.address, peer, 4);
    vesk::socket_address local{};
    local.port = vesk::be16::from_host(our_port);
    vesk::srandom(1);
    if (vesk::tcp_socket_open(&user.xfer, &to, &local) != 0) {
      state.SkipWithError("open");
      break;
    }
    // Lets a due timer run first, so the connection can send its SYN before the SYN-ACK arrives.
    vesk::backoff_expire_one();
    wire.inject(synack);
    step_all();
    for (const bytes& f : frames) {
      wire.inject(f);
      step_all();
    }
    wire.sent.clear();
    if (user.bytes != frames.size() * segment_data) {
      state.SkipWithError("stream incomplete");
      break;
    }
    vesk::tcp_conn* conn = list_entry(vesk::tcp_conns.next, vesk::tcp_conn, links);
    // Marking the connection closed first avoids a FIN exchange that the scripted peer would never
    // answer. The connection must also be gone before user leaves scope.
    conn->state = vesk::tcp_state_word(vesk::tcp_state::closed);
    vesk::tcp_conn_close(conn, 0);
  }
  // Counts payload only; headers and the handshake add to the time but not to the bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frames.size() * segment_data));
  wire.detach();
  (void)vesk::ipv4_rebuild_routes();
  while (vesk::nbcache_evict_oldest()) {
  }
}
BENCHMARK_CAPTURE(receive_stream, in_order, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(receive_stream, pairs_swapped, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
