// Frames per second that the stack receives and answers on the fake wire:
// ICMP echo requests (answered in place) and UDP datagrams echoed by a
// socket user, each from frame injection to the answer on the wire.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/heap.h"
#include "core/xfer.h"
#include "net/ipv4.h"
#include "net/frame.h"
#include "net/neighbour.h"
#include "net/udp.h"
#include "settings/predefined.h"
#include "settings/tree.h"
#include "support/fake_wire.h"

namespace {

using namespace vesk::test;

// A fake device is brought up with an address, a route and a resolved neighbour, then frames built
// beforehand are injected and the stack is polled by hand. The echo benchmarks expect exactly one
// frame on the wire for each one injected, while the reassembly benchmark sends nothing back and
// counts deliveries to its socket user. Socket users are local variables with counters that free
// nothing, so each socket is closed before its user goes out of scope.
const mac_address our_mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const mac_address peer_mac = {0x02, 0x00, 0x00, 0xaa, 0xbb, 0xcc};
constexpr uint32_t our_ip = ip4(10, 0, 0, 2);
constexpr uint32_t peer_ip = ip4(10, 0, 0, 1);

// A socket user that sends every datagram back where it came from.
struct udp_echo {
  vesk::refcounter refcnt{0, vesk::refcounter_free_nothing};
  vesk::iface xfer;
};

// The received chunk belongs to the handle and is freed on each return, so the answer is a fresh
// chunk with the data copied in. A failed allocation drops the datagram with -1.
int echo_deliver(udp_echo* echo, vesk::iochunk_handle chunk, const vesk::transfer_meta* meta) {
  size_t len = vesk::iochunk_len(chunk.get());
  vesk::iochunk_handle answer = vesk::transfer_alloc_chunk(&echo->xfer, len);
  if (!answer) return -1;
  std::memcpy(vesk::iochunk_put(answer.get(), len), chunk->data, len);
  // Only the destination is filled in, with the sender's address; the rest stays zero and the
  // source is left to the socket's binding.
  vesk::transfer_meta back{};
  back.destination = meta->source;
  // take() gives up ownership, so the handle does not free the chunk after it has been passed on.
  return vesk::transfer_deliver(&echo->xfer, answer.take(), &back);
}

constexpr vesk::iface_op echo_ops[] = {vesk::iface_op_entry<&vesk::transfer_deliver, &echo_deliver>()};
constexpr vesk::iface_desc echo_desc = vesk::iface_desc_of<udp_echo>(offsetof(udp_echo, xfer), echo_ops);

struct world {
  fake_wire wire{our_mac};
  world() {
    // The device comes first: the address and mask are stored in its settings block, and the route
    // is built from them.
    wire.attach_and_open();
    uint8_t ip[4] = {10, 0, 0, 2}, mask[4] = {255, 255, 255, 0};
    (void)vesk::cfg_store(&wire.dev->settings.block, &vesk::setting_ip, ip, 4);
    (void)vesk::cfg_store(&wire.dev->settings.block, &vesk::setting_netmask, mask, 4);
    (void)vesk::ipv4_rebuild_routes();
    uint8_t peer[4] = {10, 0, 0, 1};
    // Resolving the neighbour up front avoids ARP. Otherwise the first frame on the wire would be
    // an ARP request, not the answer being measured.
    vesk::nbcache_resolved(vesk::nbcache_new_entry(wire.dev, &vesk::ipv4_frame_handler, peer), peer_mac.data());
  }
  // The library may call a benchmark function several times, so routes and neighbours are cleared
  // to let the next world start afresh. The eviction loop runs until no entry is left.
  ~world() {
    wire.detach();
    (void)vesk::ipv4_rebuild_routes();
    while (vesk::nbcache_evict_oldest()) {
    }
  }
};

void answer_frames(benchmark::State& state, const bytes& frame) {
  world w;
  for (auto _ : state) {
    w.wire.inject(frame);
    vesk::ndev_receive_all(nullptr);
    // Exactly one frame must be there, which is why the list is cleared after each round;
    // leftovers would fail the next check.
    if (w.wire.sent.size() != 1) {
      state.SkipWithError("no answer");
      break;
    }
    w.wire.sent.clear();
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void ping(benchmark::State& state) {
  vesk::heap_init();
  bytes data(static_cast<size_t>(state.range(0)), 0x5a);
  // Protocol 1 is ICMP and type 8 an echo request. With 1400 data bytes the packet is 20 + 8 +
  // 1400 = 1428 bytes, which fits an Ethernet frame without fragments.
  answer_frames(state, eth_frame(our_mac, peer_mac, 0x0800,
                                 ipv4_packet(peer_ip, our_ip, 1, icmp_echo(8, 1, 1, data))));
}
BENCHMARK(ping)->Arg(56)->Arg(1400);

void udp_echo_bench(benchmark::State& state) {
  vesk::heap_init();
  udp_echo echo;
  vesk::iface_init(&echo.xfer, &echo_desc, &echo.refcnt);
  vesk::socket_address local{};
  local.port = vesk::be16::from_host(7);
  // No peer is given, only local port 7, so the socket accepts any sender and the echo must take
  // its destination from each datagram.
  if (vesk::udp_socket_open(&echo.xfer, nullptr, &local) != 0) {
    state.SkipWithError("no socket");
    return;
  }
  bytes data(static_cast<size_t>(state.range(0)), 0x5a);
  answer_frames(state, eth_frame(our_mac, peer_mac, 0x0800,
                                 ipv4_packet(peer_ip, our_ip, 17, udp_datagram(peer_ip, our_ip, 4000, 7, data))));
  vesk::iface_close(&echo.xfer, 0);
}
BENCHMARK(udp_echo_bench)->Name("udp_echo")->Arg(64)->Arg(1400);

// A 65,507-byte UDP datagram (a 65,535-byte IPv4 datagram) in 45
// fragments of 1456 payload bytes (the last 1451), reassembled and handed
// to a socket user that counts it.
struct datagram_count {
  vesk::refcounter refcnt{0, vesk::refcounter_free_nothing};
  vesk::iface xfer;
  size_t datagrams = 0;
};

int count_deliver(datagram_count* counter, vesk::iochunk_handle chunk, const vesk::transfer_meta*) {
  // A datagram of any other length is not counted, so a truncated one shows up as a failure.
  if (vesk::iochunk_len(chunk.get()) == 65507) counter->datagrams++;
  return 0;
}

constexpr vesk::iface_op count_ops[] = {vesk::iface_op_entry<&vesk::transfer_deliver, &count_deliver>()};
constexpr vesk::iface_desc count_desc =
    vesk::iface_desc_of<datagram_count>(offsetof(datagram_count, xfer), count_ops);

void reassemble_64k(benchmark::State& state) {
  vesk::heap_init();
  datagram_count counter;
  vesk::iface_init(&counter.xfer, &count_desc, &counter.refcnt);
  vesk::socket_address local{};
  local.port = vesk::be16::from_host(9);
  if (vesk::udp_socket_open(&counter.xfer, nullptr, &local) != 0) {
    state.SkipWithError("no socket");
    return;
  }
  bytes payload = udp_datagram(peer_ip, our_ip, 4000, 9, bytes(65507, 0x5a));
  std::vector<bytes> frames;
  // Fragment offsets count units of 8 bytes, so every piece but the last must be a multiple of 8;
  // 1456 is 182 units. The UDP header makes the payload 65515 bytes, which is 44 * 1456 + 1451.
  for (size_t at = 0; at < payload.size(); at += 1456) {
    size_t n = payload.size() - at < 1456 ? payload.size() - at : 1456;
    bytes part(payload.begin() + static_cast<std::ptrdiff_t>(at),
               payload.begin() + static_cast<std::ptrdiff_t>(at + n));
    // The low 13 bits hold the offset and 0x2000 says that more fragments follow. The fields run
    // 0x2000, 0x20b6 and so on, and the last is 0x1f48 (64064 / 8) without the flag.
    uint16_t field = static_cast<uint16_t>(at / 8) | (at + n < payload.size() ? 0x2000 : 0);
    // All fragments carry identification 77, which ties them together. Later rounds can reuse it
    // because the earlier datagram is complete by then.
    frames.push_back(eth_frame(our_mac, peer_mac, 0x0800, ipv4_packet(peer_ip, our_ip, 17, part, 77, field)));
  }
  world w;
  for (auto _ : state) {
    size_t before = counter.datagrams;
    for (const bytes& frame : frames) {
      w.wire.inject(frame);
      vesk::ndev_receive_all(nullptr);
    }
    // Compared with the count before this round, so a missing or a doubled delivery stops the run.
    if (counter.datagrams != before + 1) {
      state.SkipWithError("not reassembled");
      break;
    }
  }
  state.counters["fragments"] = static_cast<double>(frames.size());
  state.counters["datagrams/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  vesk::iface_close(&counter.xfer, 0);
}
BENCHMARK(reassemble_64k);

}  // namespace

BENCHMARK_MAIN();
