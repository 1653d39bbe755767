/*
 * Connects an in-memory Ethernet driver to the network stack and drives the stack's processes in
 * virtual time. Transmitted frames are copied to `sent`, while injected ones wait in `pending_rx`
 * until a poll turns them into chunks and queues them for receipt. The driver callbacks find their
 * fake_wire through a pointer in the device's private area, so the object must outlive its use by
 * the device. run() repeats single steps for as long as received frames, due timers or one-shot
 * processes remain. The frame builders produce big-endian bytes and nest from the inside out: a
 * UDP datagram goes into an IPv4 packet, and that into an Ethernet frame.
 */
#include "support/fake_wire.h"

#include <cstring>

#include "core/backoff.h"
#include "core/bgproc.h"
#include "core/heap.h"
#include "net/ethernet.h"
#include "support/fake_platform.h"

namespace vesk::test {

namespace {

fake_wire* wire_of(network_device* dev) { return *static_cast<fake_wire**>(dev->priv); }

int wire_open(network_device* dev) {
  fake_wire* w = wire_of(dev);
  w->opens++;
  return w->open_result;
}

void wire_close(network_device* dev) { wire_of(dev)->closes++; }

// Has three outcomes: a full ring defers the chunk and still reports success, a set
// transmit_result fails before anything is recorded, and otherwise the bytes are logged and the
// chunk is finished now or held.
int wire_transmit(network_device* dev, borrowed_chunk chunk) {
  fake_wire* w = wire_of(dev);
  if (w->ring_full) {
    ndev_defer_send(dev, chunk);
    return 0;
  }
  if (w->transmit_result) return w->transmit_result;
  // The bytes are copied before the chunk is finished, so the record does not depend on the buffer
  // afterwards.
  w->sent.emplace_back(chunk->data, chunk->tail);
  if (w->hold_completions) {
    w->held.push_back(chunk);
  } else {
    ndev_finish_send(dev, chunk, 0);
  }
  return 0;
}

void wire_poll(network_device* dev) {
  fake_wire* w = wire_of(dev);
  w->polls++;
  while (!w->pending_rx.empty()) {
    bytes frame = std::move(w->pending_rx.front());
    // The frame leaves the queue before the allocation, so a failed allocation drops that frame
    // and the loop still ends.
    w->pending_rx.pop_front();
    iochunk_handle chunk = iochunk_new(frame.size());
    if (!chunk) continue;
    void* at = iochunk_put(chunk.get(), frame.size());
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!frame.empty()) std::memcpy(at, frame.data(), frame.size());
    ndev_queue_received(dev, chunk.take());
  }
}

void wire_irq(network_device* dev, int) { wire_of(dev)->irq_calls++; }

constexpr ndev_ops wire_ops = {wire_open, wire_close, wire_transmit, wire_poll, wire_irq};

bool backoff_due() {
  u64 now = efi_ticks();
  list_for_each(node, &backoff_timer_list) {
    backoff_timer* t = list_entry(node, backoff_timer, links);
    // Comparing the elapsed time, rather than start + timeout, stays right when the unsigned tick
    // counter wraps.
    if (now - t->start >= t->timeout) return true;
  }
  return false;
}

bool rx_pending() {
  list_for_each(node, &ndev_devices) {
    network_device* dev = list_entry(node, network_device, link);
    if (!dev->rx_queue.empty()) return true;
    // The ops check must come before wire_of(), because only a device with these ops keeps a
    // fake_wire pointer in priv. Frames waiting on a closed device do not count, or run() would
    // spin on them.
    if (ndev_is_open(dev) && dev->op == &wire_ops && !wire_of(dev)->pending_rx.empty()) return true;
  }
  return false;
}

}  // namespace

fake_wire::fake_wire(const mac_address& mac, hw_device* parent) {
  own_parent.desc.bus_type = hw_bus_type::tap;
  std::strcpy(own_parent.name, "fake-wire");
  own_parent.driver_name = "fake-wire";
  list_init(&own_parent.siblings);
  list_init(&own_parent.children);
  dev = ether_create_device(sizeof(fake_wire*));
  // On a failed allocation `dev` stays null, and detach() then has nothing to do.
  if (!dev) return;
  *static_cast<fake_wire**>(dev->priv) = this;
  dev->op = &wire_ops;
  dev->parent = parent ? parent : &own_parent;
  std::memcpy(dev->hw_address, mac.data(), mac.size());
}

fake_wire::~fake_wire() { detach(); }

int fake_wire::attach() {
  int rc = ndev_attach(dev);
  attached_ = rc == 0;
  return rc;
}

void fake_wire::attach_and_open() {
  if (attach() != 0) std::abort();
  if (ndev_open_device(dev) != 0) std::abort();
}

void fake_wire::detach() {
  if (!dev) return;
  // Held buffers belong to the device's queue, which the close below
  // completes; forget the driver's view of them first.
  held.clear();
  if (attached_) ndev_detach(dev);
  // Other references may keep the device alive after this object is gone; the null ops stop later
  // calls from reaching it through priv.
  dev->op = &ndev_null_ops;
  attached_ = false;
  network_device* gone = dev;
  // Cleared before the reference is dropped, so a second detach(), such as the one in the
  // destructor, returns at once.
  dev = nullptr;
  ndev_put(gone);
}

bytes fake_wire::take_sent() {
  if (sent.empty()) return {};
  bytes frame = std::move(sent.front());
  sent.pop_front();
  return frame;
}

void fake_wire::complete_held(int status, size_t count) {
  // The default count of SIZE_MAX means until `held` is empty. Each chunk leaves the list before
  // it is finished, so `held` does not name a chunk already given back.
  while (count-- && !held.empty()) {
    borrowed_chunk chunk = held.front();
    held.erase(held.begin());
    ndev_finish_send(dev, chunk, status);
  }
}

namespace {

int sink_deliver(xfer_sink* sink, iochunk_handle chunk, const transfer_meta* meta) {
  xfer_sink::delivery d;
  // Payload and addresses are copied, so a recorded delivery stays readable after the chunk and
  // the caller's metadata are gone.
  d.data.assign(chunk->data, chunk->tail);
  if (meta && meta->source) {
    d.source = *meta->source;
    d.had_source = true;
  }
  if (meta && meta->destination) {
    d.destination = *meta->destination;
    d.had_destination = true;
  }
  sink->received.push_back(std::move(d));
  return 0;
}

void sink_close(xfer_sink* sink, int status) {
  sink->closed_status = status;
  iface_reset(&sink->xfer, status);
}

constexpr iface_op sink_ops[] = {
    iface_op_entry<&transfer_deliver, &sink_deliver>(),
    iface_op_entry<&iface_close, &sink_close>(),
};
constexpr iface_desc sink_desc = iface_desc_of<xfer_sink>(offsetof(xfer_sink, xfer), sink_ops);

}  // namespace

xfer_sink::xfer_sink() { iface_init(&xfer, &sink_desc, &refcnt); }

xfer_sink::~xfer_sink() { close(0); }

int xfer_sink::send(const bytes& data, const transfer_meta* meta) {
  iochunk_handle chunk = transfer_alloc_chunk(&xfer, data.size());
  if (!chunk) return -1;
  if (!data.empty()) std::memcpy(iochunk_put(chunk.get(), data.size()), data.data(), data.size());
  return transfer_deliver(&xfer, chunk.take(), meta ? meta : &transfer_meta_empty);
}

void xfer_sink::close(int status) {
  // An interface without a peer points at iface_null, so closing again, as the destructor does
  // after an explicit close, has no effect.
  if (xfer.peer != &iface_null) iface_reset(&xfer, status);
}

// A one-shot process (a name being resolved, say) waits for its step.
bool one_shot_pending() {
  list_for_each(node, &bgproc_list) {
    if (list_entry(node, bgproc, link)->desc->reschedule == bgproc_schedule::one_shot) return true;
  }
  return false;
}

void run_once() {
  if (one_shot_pending()) bgproc_run_next();
  ndev_receive_all(nullptr);
  backoff_expire_one();
}

void run() {
  // The bound keeps two sides that answer each other forever from hanging the test; when it is
  // reached, run() returns with work still pending.
  for (int i = 0; i < 10000; i++) {
    if (!rx_pending() && !backoff_due() && !one_shot_pending()) return;
    run_once();
  }
}

void run_for_ms(uint64_t ms, uint64_t step_ms) {
  // step_ms must not be 0, or the loop never ends. Time moves in whole steps: ms = 10 with step_ms
  // = 4 advances 12.
  for (uint64_t t = 0; t < ms; t += step_ms) {
    test::advance_ms(step_ms);
    run();
  }
}

// ---- Frame builders ----

uint16_t reference_checksum(const uint8_t* data, size_t length, uint32_t initial) {
  // Sums big-endian 16-bit words, folds the carries back in and complements. An odd last byte
  // counts as the high half of a word: 12 34 56 gives 0x1234 + 0x5600 = 0x6834, so the result is
  // 0x97cb. `initial` carries in the sum of an earlier part.
  uint32_t sum = initial;
  for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t{data[i]} << 8 | data[i + 1];
  if (length & 1) sum += uint32_t{data[length - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint32_t read_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t read_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

namespace {
void put16(bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
void set16(bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
}  // namespace

bytes eth_frame(const mac_address& dst, const mac_address& src, uint16_t type, const bytes& payload) {
  bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  put16(f, type);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

bytes ipv4_packet(uint32_t src, uint32_t dst, uint8_t protocol, const bytes& payload, uint16_t ident,
                  uint16_t fragment, uint8_t ttl) {
  bytes p;
  // Version 4 with a header of five 32-bit words, the 20 bytes used below for the total length and
  // the checksum.
  p.push_back(0x45);
  p.push_back(0);
  put16(p, static_cast<uint16_t>(20 + payload.size()));
  put16(p, ident);
  put16(p, fragment);
  p.push_back(ttl);
  p.push_back(protocol);
  put16(p, 0);
  put32(p, src);
  put32(p, dst);
  // Summed while the checksum field still holds 0, and over the header only.
  set16(p, 10, reference_checksum(p.data(), 20));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

bytes udp_datagram(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const bytes& data,
                   bool with_checksum) {
  bytes u;
  put16(u, sport);
  put16(u, dport);
  put16(u, static_cast<uint16_t>(8 + data.size()));
  put16(u, 0);
  u.insert(u.end(), data.begin(), data.end());
  if (with_checksum) {
    bytes pseudo;
    put32(pseudo, src);
    put32(pseudo, dst);
    put16(pseudo, 17);
    put16(pseudo, static_cast<uint16_t>(u.size()));
    // Complementing the result again recovers the plain folded sum of the pseudo-header, which
    // then seeds the sum over the datagram itself.
    uint32_t initial = static_cast<uint16_t>(~reference_checksum(pseudo.data(), pseudo.size()));
    uint16_t c = reference_checksum(u.data(), u.size(), initial);
    // A UDP checksum field of 0 means that none was computed, so a computed 0 is sent as 0xffff,
    // its equal in one's complement.
    set16(u, 6, c ? c : 0xffff);
  }
  return u;
}

bytes icmp_echo(uint8_t type, uint16_t ident, uint16_t seq, const bytes& data) {
  bytes m;
  m.push_back(type);
  m.push_back(0);
  put16(m, 0);
  put16(m, ident);
  put16(m, seq);
  m.insert(m.end(), data.begin(), data.end());
  // Unlike the IPv4 header checksum, this one covers the data too, so it comes after the data is
  // appended.
  set16(m, 2, reference_checksum(m.data(), m.size()));
  return m;
}

bytes arp_packet(uint16_t op, const mac_address& sha, uint32_t spa, const mac_address& tha, uint32_t tpa) {
  bytes a;
  // Hardware type 1 is Ethernet and protocol 0x0800 is IPv4; the 6 and 4 below are their address
  // lengths. The packet comes to 28 bytes.
  put16(a, 1);
  put16(a, 0x0800);
  a.push_back(6);
  a.push_back(4);
  put16(a, op);
  a.insert(a.end(), sha.begin(), sha.end());
  put32(a, spa);
  a.insert(a.end(), tha.begin(), tha.end());
  put32(a, tpa);
  return a;
}

}  // namespace vesk::test
