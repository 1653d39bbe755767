/*
 * Plays the host end of a network adapter's channel: each host signal runs serve(), which drains
 * the ring into handle(). That answers the NVSP control messages itself, and copies page-range
 * packets out of guest memory, recording the data frames and passing other RNDIS messages to
 * rndis(). Traffic to the guest goes through deliver(), which copies messages into the shared
 * receive buffer and then names their ranges in a transfer-page packet. The guest must therefore
 * have established that buffer before anything is delivered. The `fail` string picks the one step
 * whose answer is spoiled.
 */
#include "support/fake_netvsc.h"

#include <cstdio>
#include <cstring>

namespace vesk::test {
namespace {

// VMBus packet types.
constexpr uint16_t inband = 6, xfer_pages = 7, gpa_direct = 9, cancel = 10, completion = 11;
// NVSP message types.
constexpr uint32_t nvsp_init = 1, nvsp_init_done = 2, nvsp_ndis = 100, nvsp_establish = 101,
                   nvsp_established = 102, nvsp_revoke = 103, nvsp_rndis = 107, nvsp_rndis_done = 108;
// RNDIS message types and OIDs.
constexpr uint32_t r_packet = 1, r_init = 2, r_halt = 3, r_query = 4, r_set = 5;
constexpr uint32_t oid_permanent = 0x01010101, oid_current = 0x01010102, oid_media = 0x00010114;
constexpr uint32_t ndis_failure = 0xc0000001;
// Control requests and cancels carry transaction ids counted from this base, so the log subtracts
// it to show the small tag.
constexpr uint64_t vendor_base = uint64_t{VESK_HYPERV_VENDOR_ID} << 16;

// The top byte is widened before its shift, because 0x80 or more shifted by 24 would not fit a
// signed int.
uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint64_t rd64(const uint8_t* p) { return rd32(p) | uint64_t{rd32(p + 4)} << 32; }
void add32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void add16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void add64(std::vector<uint8_t>& v, uint64_t x) {
  add32(v, static_cast<uint32_t>(x));
  add32(v, static_cast<uint32_t>(x >> 32));
}
// Little-endian words, then fitted to `size`: a longer size pads with zeros and a shorter one cuts
// the tail, which is how the short replies are made. An empty list gives an all-zero reply.
std::vector<uint8_t> words(std::initializer_list<uint32_t> list, size_t size) {
  std::vector<uint8_t> v;
  for (uint32_t w : list) add32(v, w);
  v.resize(size);
  return v;
}
std::string hex(uint32_t x) {
  char b[16];
  snprintf(b, sizeof b, "%08x", x);
  return b;
}
// An RNDIS message: type, length, body.
std::vector<uint8_t> rndis_message(uint32_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> m;
  add32(m, type);
  // The length counts the 8-byte header too: a 16-byte body gives 24.
  add32(m, static_cast<uint32_t>(8 + body.size()));
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

}  // namespace

// The signal hook captures `this`, so the object must stay at its address while the hook is set.
// The hook is a single slot on the host, and setting it replaces the one before.
fake_netvsc::fake_netvsc(fake_hyperv& h, uint32_t r) : host(h), relid(r) {
  fake_hyperv::offer o{};
  memcpy(o.type, channel_type, 16);
  o.relid = relid;
  host.offers.push_back(o);
  host.on_signal = [this] { serve(); };
}

// Unhooks the device, so that a later signal from the host does not call into a destroyed object.
fake_netvsc::~fake_netvsc() { host.on_signal = nullptr; }

// Guest page numbers are used directly as addresses in this process. Only the first page is looked
// up, so the buffer's pages must be contiguous, and rx_gpadl must name a gpadl the host knows.
uint8_t* fake_netvsc::rx_buffer() const {
  const fake_hyperv::gpadl& g = host.gpadls.at(rx_gpadl);
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(g.pfns[0] * 4096 + g.offset));
}

void fake_netvsc::note(const std::string& line) {
  log.push_back(line);
  host.log.push_back("netvsc: " + line);
}

// Does nothing until the host has a channel for this relid. One signal may stand for several
// packets, hence the loop until a read comes back empty.
void fake_netvsc::serve() {
  if (!host.channels.count(relid)) return;
  for (;;) {
    std::vector<uint8_t> p = host.ring_read(relid);
    if (p.empty()) return;
    handle(p);
  }
}

// Echoes the request's id so the guest can match the answer. Lengths are in 8-byte units, the
// total rounded up: 28 bytes of data after the 16-byte header give (16 + 28 + 7) / 8 = 6 units.
void fake_netvsc::complete(uint64_t xid, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> p;
  add16(p, completion);
  add16(p, 2);
  add16(p, static_cast<uint16_t>((16 + data.size() + 7) / 8));
  add16(p, 0);
  add64(p, xid);
  p.insert(p.end(), data.begin(), data.end());
  host.ring_write(relid, p);
}

// Completes the oldest held transmit first, with the same reply it would have had without `hold`.
void fake_netvsc::release_one() {
  if (held.empty()) return;
  uint64_t xid = held.front();
  held.pop_front();
  complete(xid, words({nvsp_rndis_done, 1}, 32));
}

void fake_netvsc::handle(const std::vector<uint8_t>& p) {
  uint16_t type = rd16(&p[0]);
  // The header length is also in 8-byte units. A page-range packet has its ranges inside the
  // header, so the NVSP message starts at a varying place.
  size_t data_at = rd16(&p[2]) * 8u;
  uint64_t xid = rd64(&p[8]);
  if (type == cancel) {
    note("cancel " + std::to_string(xid - vendor_base));
    return;
  }
  if (type == completion) return;  // for a transfer-page packet of ours
  // Guarantees the 32 bytes of NVSP message that the fixed-offset reads below rely on.
  if (data_at + 32 > p.size()) {
    note("bad packet");
    return;
  }
  const uint8_t* nvsp = &p[data_at];
  uint32_t message = rd32(nvsp);
  // The control requests' transaction tags: 0x20 initialise, 0x21 NDIS
  // version, 0x22 establish and 0x23 revoke the receive buffer.
  if (type == inband) {
    uint64_t tag = message == nvsp_init        ? 0x20
                   : message == nvsp_ndis      ? 0x21
                   : message == nvsp_establish ? 0x22
                   : message == nvsp_revoke    ? 0x23
                                               : 0;
    // A wrong tag is only logged; the request is still answered under the id it came with.
    if (tag && xid != vendor_base + tag)
      note("request " + std::to_string(message) + " with tag " + hex(static_cast<uint32_t>(xid - vendor_base)));
  }
  if (type == inband) {
    switch (message) {
      case nvsp_init:
        note("nvsp init " + std::to_string(rd32(nvsp + 4)) + " " + std::to_string(rd32(nvsp + 8)));
        // Cut to 16 bytes, the reply still holds all four words, including the success status;
        // only the padding is gone.
        complete(xid, words({nvsp_init_done, 2, 0, fail == "nvsp init" ? 0u : 1u}, fail == "nvsp short" ? 16 : 32));
        return;
      case nvsp_ndis:
        note("ndis " + std::to_string(rd32(nvsp + 4)) + "." + std::to_string(rd32(nvsp + 8)));
        // When this step fails the guest gets no completion at all, which exercises its wait
        // rather than its status check.
        if (fail != "ndis") complete(xid, words({}, 32));
        return;
      case nvsp_establish:
        // Kept for later deliveries: rx_buffer() finds the memory by the gpadl, and deliver()
        // stamps its packets with the page set id.
        rx_gpadl = rd32(nvsp + 4);
        rx_pageset = rd16(nvsp + 8);
        note("establish " + hex(rx_gpadl) + " " + hex(rx_pageset));
        // The reply's 28 bytes (24 when short): type, status, one section.
        complete(xid, words({nvsp_established, fail == "establish" ? 0u : 1u, 1, 0, 65536, 65536},
                            fail == "establish short" ? 24 : 28));
        return;
      case nvsp_revoke:
        note("revoke " + hex(rd16(nvsp + 4)));
        complete(xid, words({}, 32));
        return;
      default:
        note("nvsp " + std::to_string(message));
        return;
    }
  }
  if (type != gpa_direct || message != nvsp_rndis) {
    note("packet " + std::to_string(type));
    return;
  }
  // The page ranges: reserved, count, then each {length, offset, page numbers}.
  uint32_t count = rd32(&p[20]);
  std::vector<uint8_t> gathered;
  size_t at = 24;
  for (uint32_t r = 0; r < count; r++) {
    uint32_t length = rd32(&p[at]);
    uint32_t offset = rd32(&p[at + 4]);
    // Counts every page touched, not just the length: offset 100 with length 5000 gives 9195 /
    // 4096 = 2 pages, so this range takes 8 + 16 = 24 bytes of the header.
    uint32_t pages = (offset + length + 4095) / 4096;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(rd64(&p[at + 8]) * 4096));
    // The pages of one guest buffer are contiguous here; check it.
    for (uint32_t i = 1; i < pages; i++)
      if (rd64(&p[at + 8 + 8 * i]) != rd64(&p[at + 8]) + i) note("scattered pages");
    gathered.insert(gathered.end(), base + offset, base + offset + length);
    at += 8 + 8 * pages;
  }
  uint32_t channel = rd32(nvsp + 4);
  // Data messages must come on channel type 0 and all other RNDIS messages on type 1.
  bool is_packet = gathered.size() >= 8 && rd32(&gathered[0]) == r_packet;
  if (channel != (is_packet ? 0u : 1u)) note("wrong channel type");
  // No send buffer: section index 0xffffffff, size 0.
  if (rd32(nvsp + 8) != 0xffffffff || rd32(nvsp + 12) != 0)
    note("send buffer section " + hex(rd32(nvsp + 8)) + " of " + hex(rd32(nvsp + 12)));
  if (is_packet) {
    messages.push_back(gathered);
    if (gathered.size() >= 16) {
      // The data offset counts from byte 8, after the type and length: an offset of 32 puts the
      // frame at byte 40. The sum is done in size_t so that a huge offset cannot wrap past the
      // bounds check.
      uint32_t offset = rd32(&gathered[8]), length = rd32(&gathered[12]);
      if (8 + size_t{offset} + length <= gathered.size()) {
        frames.emplace_back(gathered.begin() + 8 + offset, gathered.begin() + 8 + offset + length);
        note("frame " + std::to_string(length));
      }
    }
    // While `hold` is set the frame is still recorded, but its completion waits for release_one().
    if (hold) held.push_back(xid);
    else complete(xid, words({nvsp_rndis_done, 1}, 32));
    if (!frames.empty() && log.back().rfind("frame", 0) == 0) {
      wire.add(frames.back().data(), frames.back().size());
      // The peer gets its own copy, so frames added to the vector while it runs cannot leave it
      // with a dangling reference.
      if (on_frame) on_frame(std::vector<uint8_t>(frames.back()));
    }
    return;
  }
  // The transmit completion goes out first; the RNDIS answer follows as a separate transfer-page
  // packet.
  complete(xid, words({nvsp_rndis_done, 1}, 32));
  rndis(gathered);
}

// A query or set: request id = the OID, the OID, information length,
// information offset 20 (from the request id), reserved 0, information.
void fake_netvsc::query_layout(const std::vector<uint8_t>& m) {
  // Only logs a mismatch, and the caller answers all the same. With 4 bytes of information the
  // message must be exactly 32 bytes; one under 28 is reported before its fields are read.
  uint32_t length = m.size() >= 28 ? rd32(&m[16]) : 0;
  if (m.size() < 28 || rd32(&m[8]) != rd32(&m[12]) || rd32(&m[20]) != 20 || rd32(&m[24]) != 0 ||
      m.size() != 28 + size_t{length})
    note("query or set laid out otherwise");
}

void fake_netvsc::rndis(const std::vector<uint8_t>& m) {
  // Twelve bytes cover the type, length and request id. The length field must equal the gathered
  // size; otherwise the message is logged and gets no RNDIS answer.
  if (m.size() < 12 || rd32(&m[4]) != m.size()) {
    note("bad rndis");
    return;
  }
  uint32_t type = rd32(&m[0]);
  uint32_t id = rd32(&m[8]);
  switch (type) {
    case r_init: {
      // Request id 0xe110e110, version 1.0, transfer size 2048: 24 bytes.
      bool as_asked = m.size() == 24 && id == 0xe110e110 && rd32(&m[12]) == 1 && rd32(&m[16]) == 0 &&
                      rd32(&m[20]) == 2048;
      note(as_asked ? "rndis init" : "rndis init of " + std::to_string(m.size()) + " " + hex(id) + " " +
                                         hex(rd32(&m[20])));
      uint32_t status = fail == "rndis init" ? ndis_failure : 0;
      // Request id, status, version 1.0, flags, medium 802.3, one packet
      // per message, transfer size, alignment: the 40 bytes the guest
      // needs (the list fields after them left off); 36 when short.
      deliver({rndis_message(0x80000002, words({id, status, 1, 0, 1, 0, 1, 1514 + 40, 3, 0},
                                               fail == "rndis init short" ? 36 : 40))});
      return;
    }
    case r_query: {
      uint32_t oid = rd32(&m[12]);
      note("rndis query " + hex(oid));
      query_layout(m);
      std::vector<uint8_t> info;
      if (oid == oid_permanent || oid == oid_current) info.assign(permanent, permanent + 6);
      else if (oid == oid_media) add32(info, media);
      // An OID not handled above leaves `info` empty and is refused. A failed media query still
      // carries its four bytes, with only the status changed.
      uint32_t status = info.empty() || (fail == "media" && oid == oid_media) ? ndis_failure : 0;
      // The information offset counts from the request id at byte 8, so 16 points to byte 24,
      // right behind these four words.
      std::vector<uint8_t> body = words({id, status, static_cast<uint32_t>(info.size()), 16}, 16);
      body.insert(body.end(), info.begin(), info.end());
      deliver({rndis_message(0x80000004, body)});
      return;
    }
    case r_set: {
      uint32_t oid = rd32(&m[12]);
      uint32_t length = rd32(&m[16]), offset = rd32(&m[20]);
      uint32_t value = 0;
      // The offset counts from the request id: 20 puts the value at byte 28. Information of
      // another length, or lying outside the message, is logged as 0.
      if (length == 4 && 8 + size_t{offset} + 4 <= m.size()) value = rd32(&m[8 + offset]);
      note("rndis set " + hex(oid) + " " + hex(value));
      query_layout(m);
      if (oid == 0x0001010e) filter = value;
      // This failure applies to a set of any OID, and comes after the filter value has been
      // stored.
      uint32_t status = fail == "filter" ? ndis_failure : 0;
      deliver({rndis_message(0x80000005, words({id, status}, 8))});
      return;
    }
    case r_halt:
      // A halt has no RNDIS answer; the guest sees only the transmit completion that handle()
      // already sent.
      note(m.size() == 12 && id == 0 ? "rndis halt" : "rndis halt of " + std::to_string(m.size()) + " " + hex(id));
      return;
    default:
      note("rndis " + hex(type));
  }
}

// The fixed part of the body is 32 bytes, which is also the data offset; a 60-byte frame makes a
// message of 8 + 32 + 60 = 100 bytes.
std::vector<uint8_t> fake_netvsc::packet_message(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> body = words({32, static_cast<uint32_t>(frame.size())}, 32);
  body.insert(body.end(), frame.begin(), frame.end());
  return rndis_message(r_packet, body);
}

void fake_netvsc::deliver_frame(const std::vector<uint8_t>& frame) {
  // Captured before delivery, so that a frame the guest sends in answer is recorded after this
  // one.
  wire.add(frame.data(), frame.size());
  deliver({packet_message(frame)});
}

void fake_netvsc::indicate_status(uint32_t status, size_t short_by) {
  // Status, status buffer length, status buffer offset.
  std::vector<uint8_t> m = rndis_message(7, words({status, 0, 0}, 12));
  // The length field is rewritten after the cut, so the message is short but agrees with itself:
  // `short_by` 4 gives 16 bytes that say 16. At most 12 may be cut, or the length field itself is
  // lost.
  m.resize(m.size() - short_by);
  uint32_t length = static_cast<uint32_t>(m.size());
  memcpy(&m[4], &length, 4);
  deliver({m});
}

void fake_netvsc::deliver(const std::vector<std::vector<uint8_t>>& list) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (const auto& m : list) {
    // A message is never split across the buffer's end: one that does not fit starts again at 0.
    // The size matches the 65536 given in the establish reply, and no single message may exceed
    // it.
    if (rx_cursor + m.size() > 65536) rx_cursor = 0;
    memcpy(rx_buffer() + rx_cursor, m.data(), m.size());
    ranges.emplace_back(rx_cursor, static_cast<uint32_t>(m.size()));
    // Rounds up to the next multiple of 64: a 100-byte message at 0 leaves the cursor at 128.
    rx_cursor = (rx_cursor + static_cast<uint32_t>(m.size()) + 63) / 64 * 64;
  }
  deliver_ranges(ranges, rx_pageset, nvsp_rndis);
}

// Takes the ranges as given, without checking them against the buffer, so a test can name any it
// likes. Two ranges give a header of 24 + 16 = 40 bytes, or 5 units, and a packet of 72 bytes, or
// 9 units.
void fake_netvsc::deliver_ranges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint16_t pageset,
                                 uint32_t nvsp_type) {
  std::vector<uint8_t> p;
  size_t header = 24 + 8 * ranges.size();
  add16(p, xfer_pages);
  add16(p, static_cast<uint16_t>(header / 8));
  add16(p, static_cast<uint16_t>((header + 32) / 8));
  // Flag 1 asks the guest for a completion, which handle() then drops.
  add16(p, 1);
  add64(p, next_xid++);
  add16(p, pageset);
  p.push_back(0);
  p.push_back(0);
  add32(p, static_cast<uint32_t>(ranges.size()));
  for (const auto& r : ranges) {
    // On the channel the length comes before the offset, the reverse of the pair's order.
    add32(p, r.second);
    add32(p, r.first);
  }
  std::vector<uint8_t> nvsp = words({nvsp_type, 0, 0xffffffff, 0}, 32);
  p.insert(p.end(), nvsp.begin(), nvsp.end());
  host.ring_write(relid, p);
}

}  // namespace vesk::test
