// The fake InfiniBand fabric.
#include "support/fake_ib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/heap.h"
#include "core/iochunk.h"
#include "net/infiniband/ib_packet.h"
#include "net/netdevice.h"
#include "support/fake_platform.h"

namespace vesk::test {

namespace {

// Values go on the wire big-endian: 0x1234 is stored as 0x12 and then 0x34. The caller must
// already have sized the buffer, since nothing here grows it.
void put16(bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void put32(bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The adapter appends the ICRC and the VCRC behind the pad.
constexpr size_t crc_bytes = 6;

// The private area holds a pointer to the fake_hca, not the object itself. The constructor stores
// it, and the operations below that need adapter state reach it this way.
fake_hca* hca_of(ib_port_device* dev) { return *static_cast<fake_hca**>(dev->drv_priv); }

// ---- The adapter's operations ----

int cq_create(ib_port_device* dev, ib_cqueue* cq) {
  cq->cqn = hca_of(dev)->next_cqn++;
  return 0;
}
void cq_destroy(ib_port_device*, ib_cqueue*) {}

int qp_create(ib_port_device* dev, ib_qpair* qp) {
  qp->qpn = hca_of(dev)->next_qpn++;
  return 0;
}
int qp_modify(ib_port_device* dev, ib_qpair*) {
  hca_of(dev)->qp_modifies++;
  return 0;
}
// Forgets the pending send completions and the receive count of the queue pair. A later cq_poll
// would otherwise follow a dangling pointer, and a new queue pair at the same address would start
// with a stale count.
void qp_destroy(ib_port_device* dev, ib_qpair* qp) {
  fake_hca* hca = hca_of(dev);
  hca->recv_consumed.erase(qp);
  for (auto it = hca->sends_done.begin(); it != hca->sends_done.end();)
    it = it->qp == qp ? hca->sends_done.erase(it) : it + 1;
}

int send_post(ib_port_device* dev, ib_qpair* qp, const ib_ud_addr* dest, iochunk* chunk) {
  fake_hca* hca = hca_of(dev);
  hca->last_av = *dest;
  // next_idx runs freely and is reduced only here, so with 4 entries the sixth send (index 5)
  // lands in slot 1. The chunk stays in its slot until cq_poll completes it.
  uint32_t slot = static_cast<uint32_t>(qp->send.next_idx++ % qp->send.entries);
  EXPECT_EQ(qp->send.slots[slot], nullptr) << "a send slot reused before its completion";
  qp->send.slots[slot] = chunk;
  // The adapter builds the packet in its own buffer, as the adapters that
  // make headers in software do.
  size_t length = iochunk_len(chunk);
  // The 256 spare bytes are split into 128 in front and 128 behind. The front part takes the
  // headers pushed below: LRH, GRH, BTH and DETH need 8 + 40 + 12 + 8 = 68 bytes.
  iochunk* packet = iochunk_alloc_aligned(length + 256, 8, 0);
  if (!packet) return error_code(errnum::enomem, errfile_ib_device);
  iochunk_reserve(packet, 128);
  memcpy(iochunk_put(packet, length), chunk->data, length);
  if (ibud_push_headers(dev, qp, packet, length, dest) != 0) ADD_FAILURE() << "push headers failed";
  bytes wire(packet->data, packet->tail);
  iochunk_free(packet);
  // Unsigned negation gives the pad to the next multiple of four: a length of 5 gives 3, a length
  // of 8 gives 0. The pad and both CRCs are zero bytes.
  wire.resize(wire.size() + (-length & 3) + crc_bytes, 0);
  if (hca->capture) hca->capture->add(wire.data(), wire.size());
  hca->sends_done.push_back({qp, slot});
  // The far side runs inside this call. Its answers enter through arrive and wait in inbound, so
  // the host sees them from a poll and not from within its own send.
  if (hca->on_transmit) hca->on_transmit(wire);
  return 0;
}

int recv_post(ib_port_device*, ib_qpair* qp, iochunk* chunk) {
  uint32_t slot = static_cast<uint32_t>(qp->recv.next_idx++ % qp->recv.entries);
  EXPECT_EQ(qp->recv.slots[slot], nullptr) << "a receive slot reused before its completion";
  qp->recv.slots[slot] = chunk;
  return 0;
}

// Completes the sends of this completion queue first, then delivers inbound packets. Work
// belonging to other completion queues is left for their own polls.
void cq_poll(ib_port_device* dev, ib_cqueue* cq) {
  fake_hca* hca = hca_of(dev);
  if (!hca->hold_sends) {
    for (auto it = hca->sends_done.begin(); it != hca->sends_done.end();) {
      if (it->qp->send.cq != cq) {
        ++it;
        continue;
      }
      fake_hca::completion done = *it;
      it = hca->sends_done.erase(it);
      iochunk* chunk = done.qp->send.slots[done.slot];
      // The slot is emptied before the completion is reported, so that a send posted from the
      // completion can reuse it without tripping the check in send_post.
      done.qp->send.slots[done.slot] = nullptr;
      ibqp_send_done(dev, done.qp, chunk, 0);
      // Reporting a completion can lead to send_post or qp_destroy, which change sends_done and
      // invalidate its iterators. The scan therefore restarts from the front.
      it = hca->sends_done.begin();
    }
  }
  // Packets for queue pairs on another completion queue are parked here. Putting them straight
  // back into inbound would keep the loop below from ever ending.
  std::deque<bytes> later;
  while (!hca->inbound.empty()) {
    bytes wire = std::move(hca->inbound.front());
    hca->inbound.pop_front();
    // This check must precede the subtraction below, which would wrap around to a huge length for
    // a packet shorter than the CRCs.
    if (wire.size() < crc_bytes) {
      hca->dropped++;
      continue;
    }
    // The header parse reads a buffer of exactly the packet, so that a
    // read past it is caught.
    size_t length = wire.size() - crc_bytes;
    iochunk* copy = iochunk_alloc_aligned(length ? length : 1, 8, 0);
    memcpy(iochunk_put(copy, length), wire.data(), length);
    ib_qpair* qp = nullptr;
    size_t payload = 0;
    ib_ud_addr dest{}, source{};
    int rc = ibud_pull_headers(dev, copy, &qp, &payload, &dest, &source);
    // A payload length larger than what remains after the headers is refused, because the copy
    // into the receive buffer below trusts that length.
    if (rc != 0 || payload > iochunk_len(copy)) {
      iochunk_free(copy);
      hca->dropped++;
      continue;
    }
    if (qp->recv.cq != cq) {
      iochunk_free(copy);
      later.push_back(std::move(wire));
      continue;
    }
    // The first packet for a queue pair creates its count at zero. The count follows recv.next_idx
    // round the same ring, so buffers are used in the order recv_post placed them. It moves only
    // when a packet is really delivered, so a lost packet uses up no buffer.
    uint64_t& consumed = hca->recv_consumed[qp];
    uint32_t slot = static_cast<uint32_t>(consumed % qp->recv.entries);
    iochunk* buffer = qp->recv.slots[slot];
    if (!buffer || iochunk_tailroom(buffer) < payload) {
      // No receive posted: a UD packet is lost.
      iochunk_free(copy);
      hca->dropped++;
      continue;
    }
    consumed++;
    // Emptied before the delivery is reported, so that a receive posted from the handler finds the
    // slot free.
    qp->recv.slots[slot] = nullptr;
    memcpy(iochunk_put(buffer, payload), copy->data, payload);
    iochunk_free(copy);
    ibqp_recv_done(dev, qp, &dest, &source, iochunk_handle(buffer), 0);
  }
  // The loop ends only with inbound empty, including packets that arrived while it ran, so this
  // assignment overwrites nothing and keeps the parked packets in order.
  hca->inbound = std::move(later);
}

void events_poll(ib_port_device* dev) {
  fake_hca* hca = hca_of(dev);
  if (!hca->pending_state) return;
  dev->port_state = hca->pending_state;
  // Cleared before the core is told, so that a new state set during the call survives for the next
  // poll. Zero means that no change is pending.
  hca->pending_state = 0;
  ibport_link_changed(dev);
}

int port_open(ib_port_device* dev) {
  fake_hca* hca = hca_of(dev);
  hca->opens++;
  // The physical link trains; the subnet manager takes it from there.
  hca->pending_state = ib_port_initialize;
  return 0;
}
void port_close(ib_port_device* dev) { hca_of(dev)->closes++; }

int group_attach(ib_port_device* dev, ib_qpair*, const u8* gid) {
  gid_bytes g;
  memcpy(g.data(), gid, 16);
  hca_of(dev)->attached.push_back(g);
  return 0;
}
// Removes one matching entry per call, so a group attached twice must be detached twice. Detaching
// an unknown group fails the test.
void group_detach(ib_port_device* dev, ib_qpair*, const u8* gid) {
  auto& attached = hca_of(dev)->attached;
  for (auto it = attached.begin(); it != attached.end(); ++it) {
    if (memcmp(it->data(), gid, 16) == 0) {
      attached.erase(it);
      return;
    }
  }
  ADD_FAILURE() << "detach of a group that is not attached";
}

int portinfo_apply(ib_port_device* dev, const u8* mad) {
  fake_hca* hca = hca_of(dev);
  // Counted before the result is looked at, so refused calls count too. A nonzero portinfo_result
  // is returned without touching the port state.
  hca->portinfo_applies++;
  if (hca->portinfo_result) return hca->portinfo_result;
  // PortState (PortInfo byte 32, low nibble): 0 leaves the state alone.
  uint8_t state = mad[64 + 32] & 0xf;
  // The new state is only noted here. It reaches dev->port_state, and the core hears of it, at the
  // next events_poll.
  if (state) hca->pending_state = state;
  return 0;
}

// The entries are positional and must follow the member order of ib_port_ops.
constexpr ib_port_ops hca_ops = {
    cq_create, cq_destroy, qp_create, qp_modify, qp_destroy, send_post, recv_post, cq_poll,
    events_poll, port_open, port_close, group_attach, group_detach, portinfo_apply, nullptr,
};
// The same adapter without portinfo_apply, chosen by the constructor's with_portinfo_apply
// argument.
constexpr ib_port_ops hca_ops_no_apply = {
    cq_create, cq_destroy, qp_create, qp_modify, qp_destroy, send_post, recv_post, cq_poll,
    events_poll, port_open, port_close, group_attach, group_detach, nullptr, nullptr,
};

}  // namespace

// ---- Packets ----

bytes ib_build_wire(const ib_wire_packet& p) {
  // Example: 5 payload bytes need 3 bytes of pad, so after_grh is 12 + 8 + 5 + 3 + 4 = 32. Without
  // a GRH, total is 40, the LRH says 10 words and the wire holds 42 bytes. With one, total is 80,
  // the LRH says 20 words and the wire holds 82 bytes.
  size_t pad = -p.payload.size() & 3;
  size_t after_grh = 12 + 8 + p.payload.size() + pad + 4;
  size_t total = 8 + (p.grh ? 40 : 0) + after_grh;
  bytes w(total + 2, 0);
  w[0] = uint8_t(p.vl << 4);
  // The low two bits tell the reader what follows the LRH: 3 for a GRH and then the BTH, 2 for the
  // BTH directly.
  w[1] = uint8_t(p.sl << 4 | (p.grh ? 3 : 2));
  put16(w, 2, p.dlid);
  put16(w, 4, uint16_t(total / 4));
  put16(w, 6, p.slid);
  size_t at = 8;
  if (p.grh) {
    put32(w, at, 0x60000000);
    // The GRH payload length runs from the BTH through the ICRC and leaves out the VCRC.
    put16(w, at + 4, uint16_t(after_grh));
    w[at + 6] = p.next_header;
    w[at + 7] = p.hop_limit;
    memcpy(&w[at + 8], p.sgid.data(), 16);
    memcpy(&w[at + 24], p.dgid.data(), 16);
    at += 40;
  }
  w[at] = p.opcode;
  w[at + 1] = uint8_t(pad << 4);
  put16(w, at + 2, p.pkey);
  // The queue pair numbers and the PSN are 24 bits wide. The masks keep the byte above each at
  // zero, which ib_parse_wire insists on.
  put32(w, at + 4, p.dqpn & 0xffffff);
  put32(w, at + 8, p.psn & 0xffffff);
  put32(w, at + 12, p.qkey);
  put32(w, at + 16, p.sqpn & 0xffffff);
  memcpy(&w[at + 20], p.payload.data(), p.payload.size());
  return w;
}

bool ib_parse_wire(const bytes& w, ib_wire_packet* p) {
  *p = ib_wire_packet{};
  // The smallest packet without a GRH is 34 bytes. Every fixed offset read below relies on this
  // check, or on the larger one in the GRH branch. On failure the output keeps whatever fields
  // were read up to that point.
  if (w.size() < 8 + 12 + 8 + crc_bytes) return false;
  p->vl = w[0] >> 4;
  p->sl = w[1] >> 4;
  uint8_t lnh = w[1] & 3;
  p->dlid = get16(&w[2]);
  p->lrh_words = get16(&w[4]) & 0x7ff;
  p->slid = get16(&w[6]);
  // The LRH counts everything but the VCRC.
  if (size_t(p->lrh_words) * 4 + 2 != w.size()) return false;
  size_t at = 8;
  if (lnh == 3) {
    if (w.size() < at + 40 + 12 + 8 + crc_bytes) return false;
    p->grh = true;
    p->grh_vtf = get32(&w[at]);
    if (p->grh_vtf >> 28 != 6) return false;
    p->grh_payload_length = get16(&w[at + 4]);
    p->next_header = w[at + 6];
    p->hop_limit = w[at + 7];
    memcpy(p->sgid.data(), &w[at + 8], 16);
    memcpy(p->dgid.data(), &w[at + 24], 16);
    at += 40;
    // Here the offset is 48, the end of the GRH. A payload length of 32 therefore matches a wire
    // of 32 + 48 + 2 = 82 bytes.
    if (size_t(p->grh_payload_length) + at + 2 != w.size()) return false;
  } else if (lnh != 2) {
    return false;
  }
  // Reserved bits: the byte above the destination QPN, the AckReq bit
  // and the byte above the PSN, the byte above the source QP.
  if (w[at + 4] || w[at + 8] || w[at + 16]) return false;
  p->opcode = w[at];
  p->pad = (w[at + 1] >> 4) & 3;
  p->pkey = get16(&w[at + 2]);
  p->dqpn = get32(&w[at + 4]) & 0xffffff;
  p->psn = get32(&w[at + 8]) & 0xffffff;
  p->qkey = get32(&w[at + 12]);
  p->sqpn = get32(&w[at + 16]) & 0xffffff;
  at += 20;
  if (p->opcode != 0x64) return false;
  size_t end = w.size() - crc_bytes;
  // Keeps the end of the payload from falling before its start. A 34-byte packet has both at
  // offset 28, so any pad count other than 0 is refused.
  if (at + p->pad > end) return false;
  p->payload.assign(w.begin() + at, w.begin() + (end - p->pad));
  return true;
}

// Writes the relabelled copy next to the original and leaves it there. The arguments go to the
// shell as they are, so the caller must quote them. The result is also empty when the file is
// shorter than a pcap header or the command yields no output, since its error stream is discarded.
std::string ib_tshark(const std::string& path, const std::string& args) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 24) return "";
  // Link type 147 (USER0) in place of 247.
  data[20] = char(147);
  data[21] = data[22] = data[23] = 0;
  std::string user = path + ".user0.pcap";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before tshark opens it.
  std::ofstream(user, std::ios::binary) << data;
  std::string command = "tshark -n -r " + user +
                        " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"infiniband\",\"0\",\"\",\"0\",\"\"' " + args +
                        " 2>/dev/null";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string ib_pcap_problems(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto le32 = [&](size_t at) {
    return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8 | uint32_t(file[at + 2]) << 16 | uint32_t(file[at + 3]) << 24;
  };
  // The size test comes first because le32 does no bounds checking of its own.
  if (file.size() < 24 || le32(0) != 0xa1b2c3d4 || le32(20) != 247) return "not a pcap of link type 247\n";
  std::string problems;
  auto fault = [&](size_t frame, const std::string& what) {
    problems += "frame " + std::to_string(frame) + ": " + what + "\n";
  };
  constexpr size_t lrh = 8, grh = 40, bth_deth = 12 + 8, icrc = 4, vcrc = 2;
  size_t frame = 0;
  for (size_t at = 24; at < file.size();) {
    ++frame;
    // A cut record ends the walk, since the position of the next one can't be known. Faults inside
    // a complete record let the walk go on.
    if (at + 16 > file.size()) {
      fault(frame, "record header cut short");
      break;
    }
    size_t captured = le32(at + 8), original = le32(at + 12);
    at += 16;
    if (at + captured > file.size()) {
      fault(frame, "record cut short");
      break;
    }
    const uint8_t* w = &file[at];
    // Moved on before the frame is examined, so that the continue below goes to the next record.
    at += captured;
    if (captured != original) fault(frame, "captured " + std::to_string(captured) + " of " + std::to_string(original) + " bytes");
    if (captured < lrh) {
      fault(frame, "truncated: " + std::to_string(captured) + " bytes hold no LRH");
      continue;
    }
    uint8_t lnh = w[1] & 3;
    uint16_t dlid = get16(w + 2);
    size_t words = get16(w + 4) & 0x7ff;
    if (get16(w + 4) >> 11) fault(frame, "reserved LRH length bits set");
    // That is 28 bytes without a GRH and 68 with one, so with the CRCs a frame needs at least 34
    // or 74 bytes.
    size_t headers = lrh + (lnh == 3 ? grh : 0) + bth_deth;
    if (lnh != 2 && lnh != 3) fault(frame, "LNH " + std::to_string(lnh) + " is no IBA transport");
    // One chain, so a frame gets at most one of these length faults. A frame too short for its
    // headers is reported as such, whatever its LRH says.
    if (captured < headers + icrc + vcrc)
      fault(frame, "truncated: " + std::to_string(captured) + " bytes, the headers alone take " +
                       std::to_string(headers + icrc + vcrc));
    else if (words * 4 + vcrc > captured)
      fault(frame, "truncated: the LRH says " + std::to_string(words * 4 + vcrc) + " bytes, the frame has " +
                       std::to_string(captured));
    else if (words * 4 + vcrc < captured)
      fault(frame, "wrong LRH length: " + std::to_string(words) + " words for a frame of " + std::to_string(captured) +
                       " bytes");
    // 0xffff is the permissive LID that directed-route SMPs use. It lies above the multicast range
    // and needs no GRH.
    if (dlid >= 0xc000 && dlid != 0xffff && lnh != 3) fault(frame, "multicast LID without GRH");
    if (lnh == 3 && captured >= lrh + grh) {
      const uint8_t* g = w + lrh;
      if (g[0] >> 4 != 6) fault(frame, "GRH IP version " + std::to_string(g[0] >> 4));
      if (g[6] != 0x1b) fault(frame, "GRH next header " + std::to_string(g[6]));
      size_t payload_length = get16(g + 4);
      if (lrh + grh + payload_length + vcrc != captured)
        fault(frame, "GRH payload length " + std::to_string(payload_length) + " for a frame of " +
                         std::to_string(captured) + " bytes");
    }
  }
  // The filter prints only flagged packets, so any output at all counts as a problem. The second
  // run below is unfiltered and its summary text is searched.
  std::string flagged = ib_tshark(path, "-Y '_ws.malformed || _ws.expert.severity >= \"Error\"'");
  if (!flagged.empty()) problems += "tshark flags: " + flagged;
  std::string summary = ib_tshark(path, "");
  if (summary.find("[Malformed Packet]") != std::string::npos || summary.find("Invalid Packet Length") != std::string::npos)
    problems += "tshark reads: " + summary;
  return problems;
}

// ---- The adapter ----

fake_hca::fake_hca(const guid_bytes& port_guid, bool with_portinfo_apply) {
  snprintf(parent.name, sizeof(parent.name), "hca0");
  list_init(&parent.siblings);
  list_init(&parent.children);
  dev = ibport_alloc(sizeof(fake_hca*));
  *static_cast<fake_hca**>(dev->drv_priv) = this;
  dev->op = with_portinfo_apply ? &hca_ops : &hca_ops_no_apply;
  dev->parent = &parent;
  dev->port = 1;
  // The GUID fills the lower half of the GID; the upper half holds the subnet prefix.
  memcpy(dev->gid + 8, port_guid.data(), 8);
  memcpy(dev->node_guid, port_guid.data(), 8);
  // Makes the node GUID differ from the port GUID: with the default, the last byte 0x77 becomes
  // 0xf7.
  dev->node_guid[7] ^= 0x80;
  dev->link_width_supported = 3;
  dev->link_width_enabled = 3;
  dev->link_width_active = 2;
  dev->link_speed_supported = 1;
  dev->link_speed_enabled = 1;
  dev->link_speed_active = 1;
}

fake_hca::~fake_hca() {
  // Must come before the reference is dropped, and while this object is still alive, because
  // adapter operations called during it reach back here through drv_priv.
  if (registered) unregister_port();
  ibport_put(dev);
}

int fake_hca::register_port() {
  int rc = ibport_register(dev);
  // Stays false after a failed registration, so the destructor won't unregister a port that was
  // never registered.
  registered = rc == 0;
  return rc;
}

void fake_hca::unregister_port() {
  ibport_unregister(dev);
  registered = false;
}

guid_bytes fake_hca::port_guid() const {
  guid_bytes g;
  memcpy(g.data(), ib_port_guid(dev), 8);
  return g;
}

void fake_hca::arrive(const bytes& wire) {
  // Captured on arrival, so packets that cq_poll later drops are in the capture too.
  if (capture) capture->add(wire.data(), wire.size());
  inbound.push_back(wire);
}

void ib_run(uint64_t ms) {
  // The clock moves once, before the 40 rounds, and the count is fixed. An exchange that needs
  // more rounds goes on in the next call.
  if (ms) advance_ms(ms);
  for (int i = 0; i < 40; i++) {
    ibport_poll_all(nullptr);
    run_once();
  }
}

// ---- The far side ----

ib_fabric::ib_fabric(ib_link_end& host, const fabric_config& config) : cfg(config), link(host) {
  // The callback holds this object's address, which is why the class can't be copied and its
  // destructor clears the callback. The link must outlive the fabric.
  link.on_transmit = [this](const bytes& wire) { transmitted(wire); };
}

gid_bytes ib_fabric::host_gid() const {
  gid_bytes g{0xfe, 0x80};
  guid_bytes guid = link.port_guid();
  memcpy(&g[8], guid.data(), 8);
  return g;
}
gid_bytes ib_fabric::peer_gid() const {
  gid_bytes g{0xfe, 0x80};
  memcpy(&g[8], cfg.peer_guid.data(), 8);
  return g;
}
gid_bytes ib_fabric::broadcast_gid() const {
  return {0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
}

void ib_fabric::send_to_host(const ib_wire_packet& p) { link.arrive(ib_build_wire(p)); }

bytes ib_fabric::smp(uint8_t method, uint16_t attr, uint32_t modifier, const bytes& data, bool directed,
                     uint8_t hop_pointer, uint64_t tid) {
  // Shared by all fabrics, so default transaction ids don't repeat within a run. A tid argument of
  // 0 means to take the next one.
  static uint64_t next_tid = 0x5300000000000001;
  ib_wire_packet p;
  p.vl = 15;
  p.dlid = directed ? 0xffff : cfg.host_lid;
  p.slid = directed ? 0xffff : cfg.sm_lid;
  p.dqpn = 0;
  p.sqpn = 0;
  p.psn = psn_++;
  p.payload.assign(256, 0);
  bytes& m = p.payload;
  m[0] = 1;
  m[1] = directed ? 0x81 : 0x01;
  m[2] = 1;
  m[3] = method;
  m[6] = hop_pointer;
  m[7] = directed ? 1 : 0;  // hop count
  uint64_t t = tid ? tid : next_tid++;
  for (int i = 0; i < 8; i++) m[8 + i] = uint8_t(t >> (56 - 8 * i));
  put16(m, 16, attr);
  put32(m, 20, modifier);
  // The attribute data starts at byte 64 of the 256-byte MAD, so the caller may pass at most 192
  // bytes.
  std::copy(data.begin(), data.end(), m.begin() + 64);
  // The answer is recognised by to_sm having grown during the run. If several packets came, the
  // last one is returned.
  size_t before = to_sm.size();
  send_to_host(p);
  ib_run();
  return to_sm.size() > before ? to_sm.back().payload : bytes{};
}

// The order matters: addresses go in with the Set to Armed, and the Set to Active repeats them.
// Offsets here count from the start of PortInfo, so info[32] is byte 96 of the MAD, where
// portinfo_apply reads the state.
void ib_fabric::bring_up_port() {
  smp(0x01, 0x0011, 0);
  smp(0x01, 0x0015, 1);
  bytes info(64, 0);
  info[8] = 0xfe;
  info[9] = 0x80;
  put16(info, 16, cfg.host_lid);
  put16(info, 18, cfg.sm_lid);
  info[32] = 3;  // Armed
  smp(0x02, 0x0015, 1, info);
  ib_run();
  info[32] = 4;  // Active
  smp(0x02, 0x0015, 1, info);
  ib_run();
}

void ib_fabric::transmitted(const bytes& wire) {
  ib_wire_packet p;
  if (!ib_parse_wire(wire, &p)) {
    ADD_FAILURE() << "the far side cannot read a packet the port sent";
    malformed.push_back(p);
    return;
  }
  // The destination queue pair picks the party: 0 is the subnet manager, 1 the subnet
  // administrator, and anything else goes to the peer, which filters further.
  if (p.dqpn == 0) {
    to_sm.push_back(p);
  } else if (p.dqpn == 1) {
    to_sa.push_back(p);
    // A silent administrator still records the request, so a test can count the retries.
    if (!sa_silent) answer_sa(p);
  } else {
    answer_peer(p);
  }
}

void ib_fabric::answer_sa(const ib_wire_packet& q) {
  if (q.payload.size() != 256 || q.payload[1] != 0x03) return;
  uint8_t method = q.payload[3];
  uint16_t attr = get16(&q.payload[16]);
  if (method == 0x15) return;  // a Delete is not answered
  ib_wire_packet r;
  r.dlid = q.slid;
  r.slid = cfg.sm_lid;
  r.dqpn = q.sqpn;
  r.sqpn = 1;
  r.qkey = 0x80010000;
  r.psn = psn_++;
  // Starting from the request keeps its transaction id and every record field not overwritten
  // below, so the requester can match the answer.
  r.payload = q.payload;
  bytes& m = r.payload;
  m[3] = 0x81;
  uint8_t* rec = &m[56];
  if (attr == 0x0035) {
    gid_bytes dgid;
    memcpy(dgid.data(), rec + 8, 16);
    uint16_t status = sa_path_status;
    uint16_t lid = 0;
    // The peer and the broadcast group are looked up before paths, so an entry there for either
    // has no effect. An unknown GID gets LID 0, and status 0x0400 unless the test has set a status
    // of its own.
    if (dgid == peer_gid()) lid = cfg.peer_lid;
    else if (dgid == broadcast_gid()) lid = cfg.mlid;
    else if (paths.count(dgid)) lid = paths[dgid];
    else if (!status) status = 0x0400;  // no records
    put16(m, 4, status);
    put16(m, 56 + 40, lid);
    put16(m, 56 + 42, cfg.host_lid);
    rec[53] = 0x35;  // SL 5 (the high nibble is not the SL's)
    rec[55] = 0x80 | 3;  // rate 10 Gb/s
  } else if (attr == 0x0038) {
    put16(m, 4, sa_join_status);
    put32(m, 56 + 32, cfg.group_qkey);
    put16(m, 56 + 36, cfg.mlid);
  } else {
    return;
  }
  send_to_host(r);
}

void ib_fabric::peer_send(const gid_bytes& dgid, uint16_t dlid, uint32_t dqpn, uint16_t ethertype,
                          const bytes& data) {
  ib_wire_packet r;
  r.dlid = dlid;
  r.slid = cfg.peer_lid;
  r.grh = true;
  r.sgid = peer_gid();
  r.dgid = dgid;
  r.dqpn = dqpn;
  r.sqpn = cfg.peer_qpn;
  r.qkey = cfg.group_qkey;
  r.psn = psn_++;
  // The four-byte IPoIB encapsulation header: the ethertype, then two reserved zero bytes.
  r.payload = {uint8_t(ethertype >> 8), uint8_t(ethertype), 0, 0};
  r.payload.insert(r.payload.end(), data.begin(), data.end());
  send_to_host(r);
}

void ib_fabric::peer_raw(uint32_t host_qpn, const bytes& payload) {
  ib_wire_packet r;
  r.dlid = cfg.host_lid;
  r.slid = cfg.peer_lid;
  r.grh = true;
  r.sgid = peer_gid();
  r.dgid = host_gid();
  r.dqpn = host_qpn;
  r.sqpn = cfg.peer_qpn;
  r.qkey = cfg.group_qkey;
  r.psn = psn_++;
  // Taken as given, with no encapsulation header added, so a test can also send one that is short
  // or wrong.
  r.payload = payload;
  send_to_host(r);
}

void ib_fabric::peer_ping(uint32_t host_ip, uint16_t ident, uint16_t seq, const bytes& data) {
  // host_qpn_ is 0 until answer_peer has accepted a packet, so the host must have sent to the peer
  // or the group first.
  peer_send(host_gid(), cfg.host_lid, host_qpn_, 0x0800,
            ipv4_packet(cfg.peer_ip, host_ip, 1, icmp_echo(8, ident, seq, data)));
}

void ib_fabric::answer_peer(const ib_wire_packet& p) {
  // A group packet must match in LID, GRH and GID together. For unicast, the LID and the queue
  // pair are enough.
  bool to_group = p.dlid == cfg.mlid && p.grh && p.dgid == broadcast_gid();
  bool unicast = p.dlid == cfg.peer_lid && p.dqpn == cfg.peer_qpn;
  if (!to_group && !unicast) return;
  if (p.qkey != cfg.group_qkey || p.payload.size() < 4) return;
  to_peer.push_back(p);
  host_qpn_ = p.sqpn;
  uint16_t type = get16(&p.payload[0]);
  bytes body(p.payload.begin() + 4, p.payload.end());
  gid_bytes host = p.sgid;
  // The size test requires 56 bytes and guards the reads after it: 8 fixed bytes, then a 20-byte
  // and a 4-byte address for each side. The target IP is therefore at offset 52.
  if (type == 0x0806 && body.size() >= 8 + 2 * 20 + 8 && get16(&body[0]) == 32 && body[4] == 20 &&
      get16(&body[6]) == 1 && cfg.peer_ip && get32(&body[8 + 20 + 20 + 4]) == cfg.peer_ip) {
    // An ARP reply in the IPoIB form: our 20-byte address as sender, the
    // requester's as target.
    bytes reply(8 + 2 * 24, 0);
    put16(reply, 0, 32);
    put16(reply, 2, 0x0800);
    reply[4] = 20;
    reply[5] = 4;
    put16(reply, 6, 2);
    // The 20-byte address is the queue pair number in 4 bytes followed by the 16-byte GID, filling
    // offsets 8 to 27.
    put32(reply, 8, cfg.peer_qpn);
    memcpy(&reply[12], peer_gid().data(), 16);
    put32(reply, 28, cfg.peer_ip);
    memcpy(&reply[32], &body[8], 20);
    memcpy(&reply[52], &body[28], 4);
    peer_send(host, p.slid, p.sqpn, 0x0806, reply);
    return;
  }
  if (type != 0x0800 || body.size() < 20) return;
  uint32_t src = get32(&body[12]), dst = get32(&body[16]);
  size_t ihl = (body[0] & 0xf) * 4;
  // The IP header length varies: a first byte of 0x45 gives 20. The 8 extra bytes cover an ICMP or
  // UDP header, so the reads through l4 stay inside the body.
  if (body.size() < ihl + 8) return;
  uint8_t proto = body[9];
  uint8_t* l4 = &body[ihl];
  // Tested before the address check below, because a client without an address can't send to the
  // peer's IP. The server therefore works even when peer_ip is 0.
  if (dhcp_server && proto == 17 && get16(l4 + 2) == 67) {
    dhcp_seen.push_back(body);
    bytes answer = dhcp_server(body);
    if (answer.empty()) return;
    // Replies to a client without an address go to the broadcast group.
    peer_send(broadcast_gid(), cfg.mlid, 0xffffff, 0x0800, answer);
    return;
  }
  // Apart from DHCP, IP packets are answered only when sent to the peer's own LID and queue pair,
  // not through the group.
  if (!cfg.peer_ip || dst != cfg.peer_ip || !unicast) return;
  if (proto == 1 && l4[0] == 0) {
    icmp_replies.push_back(bytes(body.begin() + ihl, body.end()));
  } else if (proto == 1 && l4[0] == 8) {
    bytes data(body.begin() + ihl + 8, body.end());
    bytes icmp = icmp_echo(0, get16(l4 + 4), get16(l4 + 6), data);
    peer_send(host, p.slid, p.sqpn, 0x0800, ipv4_packet(dst, src, 1, icmp));
  } else if (proto == 17 && get16(l4 + 2) == 7) {
    bytes data(body.begin() + ihl + 8, body.end());
    udp_received.push_back(data);
    // The echo comes back reversed, "abc" as "cba", so it can be told from the data sent. The
    // sender's source port becomes the destination port.
    bytes echo(data.rbegin(), data.rend());
    peer_send(host, p.slid, p.sqpn, 0x0800,
              ipv4_packet(dst, src, 17, udp_datagram(dst, src, 7, get16(l4), echo)));
  }
}

}  // namespace vesk::test
