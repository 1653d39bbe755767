/*
 * Models a two-port adapter and its firmware in memory, so that a driver can run against it in
 * tests. A write of the go word runs one command to its end inside the register callback, and what
 * it sets up lands in the port, translation, queue and multicast tables. The data path works from
 * those tables: a send doorbell walks a ring, passes frames or packets on and writes completions,
 * while arriving traffic of both link types ends in one shared receive step. Translation entries
 * must come before the queues that use them, because a ring's address is resolved when its queue
 * is created.
 */
#include "support/fake_mt25408.h"

#include "support/fake_platform.h"
#include "support/fake_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace vesk::test {

namespace {

// The command block, from the adapter's register window.
constexpr uint32_t hcr_in_high = 0x80680;
constexpr uint32_t hcr_in_low = 0x80684;
constexpr uint32_t hcr_in_mod = 0x80688;
constexpr uint32_t hcr_out_high = 0x8068c;
constexpr uint32_t hcr_out_low = 0x80690;
constexpr uint32_t hcr_go_status = 0x80698;
constexpr uint32_t reset_register = 0xf0010;
constexpr uint32_t go_bit = 1u << 23;
constexpr uint32_t toggle_bit = 1u << 21;

// What each command takes and gives, from the firmware's command table.
struct shape {
  // A length without a mailbox means the data travels in the registers themselves: 8 bytes of
  // input come from the two input words, and 8 bytes of output go to the two output words. With a
  // mailbox those words hold a bus address, and the length is how much is read or written there.
  uint32_t opcode;
  uint32_t in_length;
  bool in_mailbox;
  uint32_t out_length;
  bool out_mailbox;
};
// An opcode missing from this table fails the test. One that is in the table but has no case in
// command() still succeeds: it is logged and its output mailbox, if it has one, is zeroed.
constexpr shape shapes[] = {
    {0x003, 0, false, 256, true}, {0x004, 0, false, 256, true}, {0xfff, 16, true, 0, false},
    {0xff6, 0, false, 0, false},  {0xffe, 0, false, 0, false},  {0xffd, 8, false, 8, false},
    {0xffc, 16, true, 0, false},  {0xffa, 16, true, 0, false},  {0xff9, 8, false, 0, false},
    {0xffb, 0, false, 0, false},  {0x007, 512, true, 0, false}, {0x008, 0, false, 0, false},
    {0x009, 0, false, 0, false},  {0x00a, 0, false, 0, false},  {0x00c, 1024, true, 0, false},
    {0x00d, 64, true, 0, false},  {0x011, 24, true, 0, false},  {0x012, 8, false, 0, false},
    {0x013, 64, true, 0, false},  {0x014, 0, false, 64, true},  {0x016, 64, true, 0, false},
    {0x017, 0, false, 64, true},  {0x019, 512, true, 0, false}, {0x01a, 512, true, 0, false},
    {0x01b, 512, true, 0, false}, {0x01c, 512, true, 0, false}, {0x021, 0, false, 0, false},
    {0x023, 0, false, 0, false},  {0x024, 256, true, 512, true}, {0x025, 0, false, 64, true},
    {0x026, 64, true, 0, false},  {0x027, 16, true, 8, false},  {0x043, 0, false, 64, true},
    {0x04d, 0, false, 8, false},  {0xff8, 0, false, 32, true},
};

void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

// The register callbacks capture this, and the links are built on *this, so the model has to stay
// at one address for as long as the bench can call back into it.
mt25408_model::mt25408_model(bench_function& fn, bool doorbells) : limits(256, 0), fn_(fn) {
  fn_.resize_bar0(0x100000);  // the adapter's 1 MiB register window
  // The command block's seven words and the reset register, 32 bits each
  // and big-endian. The go word carries the opcode (bits 0-11), its
  // modifier (12-15), the toggle (21) and go (23); the status in bits
  // 24-31 is the firmware's. Reset acts on a written 1 only.
  for (uint32_t reg = hcr_in_high; reg < hcr_go_status; reg += 4) fn_.regs.declare(reg, reg_device::w32);
  fn_.regs.declare(hcr_go_status, reg_device::w32, __builtin_bswap32(0x00a0ffffu));
  fn_.regs.declare(reset_register, reg_device::w32, __builtin_bswap32(1u));
  for (uint32_t i = 0; i < 2; ++i) {
    ports[i].mac = {0x00, 0x02, 0xc9, 0x5e, 0x40, static_cast<uint8_t>(0x81 + i)};
    ports[i].guid = {0x00, 0x02, 0xc9, 0x03, 0x00, 0x10, 0x20, static_cast<uint8_t>(0x31 + i)};
    links_[i] = std::make_unique<ib_port_link>(*this, i + 1);
  }
  if (doorbells) {
    // 1 MiB: the send doorbell at 0x80014 (the queue pair's number shifted
    // up by 8) and 256 pages of event doorbells, four at 0x800 of every
    // 4 KiB page (event queue n at page n / 4, 8 bytes apart).
    fn_.resize_bar2(0x100000);
    fn_.bar2().declare(0x80014, reg_device::w32);
    for (uint32_t page = 0; page < 0x100000 / 0x1000; ++page)
      fn_.bar2().declare_block(page * 0x1000 + 0x800, 4, 8, reg_device::w32, 0xffffff00);
    // Runs inside the driver's register write, so a send doorbell has processed the posted entries
    // by the time that write returns.
    fn_.bar2().on_write = [this](uint32_t reg, uint32_t, uint64_t value) {
      uint32_t word = __builtin_bswap32(static_cast<uint32_t>(value));
      if (reg == 0x80014) {
        doorbell(word >> 8);
        return;
      }
      // A write at 0x2810 is page 2 and slot (0x810 - 0x800) / 8 = 2, so it names event queue 2 *
      // 4 + 2 = 10.
      uint32_t n = reg / 0x1000 * 4 + (reg % 0x1000 - 0x800) / 8;
      if (!eq_ring || n != eqn) ADD_FAILURE() << "doorbell of event queue " << n << " that is not live";
      eq_doorbells.push_back(word);
    };
  }
  // Reserved: 2^4 queue pairs, 2^1 receive-queue entries, 2^3 completion
  // queues, 6 event queues, 2^4 translation entries, 2^4 memory keys; two
  // ports, sensing, one doorbell page; entry sizes.
  set_limit(0x10, 4u << 8);
  set_limit(0x14, 1u << 28);
  // The 3 in bits 8-11 is read back when a completion queue is created: 1 << 3 makes numbers 0 to
  // 7 reserved, and a driver that picks one of them fails the test.
  set_limit(0x18, 3u << 8 | 6u << 24);
  set_limit(0x20, 4u << 28 | 4u << 8);
  set_limit(0x34, 2);
  set_limit(0x44, 1u << 12);
  set_limit(0x48, 1u << 28);
  set_limit(0x80, 256);
  set_limit(0x84, 64 | 128u << 16);
  set_limit(0x88, 64 | 64u << 16);
  set_limit(0x8c, 64 | 32u << 16);
  set_limit(0x90, 64 | 8u << 16);
  // Only the go word starts a command; writes to the other six words just wait in the register
  // file. The driver therefore has to write the addresses and the modifier first and the go word
  // last.
  fn_.regs.on_write = [this](uint32_t reg, uint32_t, uint64_t value) {
    if (reg == hcr_go_status) {
      uint32_t word = __builtin_bswap32(static_cast<uint32_t>(value));
      if (word & go_bit) command(word);
    } else if (reg == reset_register && __builtin_bswap32(static_cast<uint32_t>(value)) == 1) {
      ++resets;
      // With the toggle back at 0, the first command after a reset has to carry a 1.
      toggle_ = 0;
      firmware_running = false;
      put_be(hcr_go_status, 0);
      // The firmware forgets what the subnet manager and the driver set.
      for (port_model& p : ports) {
        p.prefix = {};
        p.lid = p.sm_lid = 0;
        p.sm_sl = 0;
        p.state = 1;
        p.pkey = 0xffff;
        p.open = p.eth_configured = false;
        p.eth_qpn = 0;
      }
      // A zero ring address stands for "no event queue": port events are dropped and event
      // doorbells fail the test until command 0x013 sets a ring up again.
      eq_ring = 0;
    }
  };
}

// Resolves a ring through the entry that command 0x011 stored under exactly this table address.
// The offset is simply added to that one entry's address, so a ring that runs past its first page
// has to be contiguous on the bus. An unknown address fails the test and gives 0.
uint64_t mt25408_model::translate(uint32_t mtt_base, uint32_t offset) const {
  auto it = mtt_.find(mtt_base);
  if (it == mtt_.end()) {
    ADD_FAILURE() << "no translation entry at table address 0x" << std::hex << mtt_base;
    return 0;
  }
  return it->second + offset;
}

// Appends one 32-byte completion. The slot comes from the running count: with 8 entries and 11
// produced it is slot 3 on lap 1, so the owner bit is set. The byte that holds the owner bit is
// written after the fields, since it is what hands the entry to the driver.
void mt25408_model::write_cqe(uint32_t cqn, uint32_t qpn, bool send, uint32_t counter, uint32_t bytes,
                              uint8_t opcode, const cqe_source& source) {
  auto it = cqs.find(cqn);
  if (it == cqs.end()) {
    ADD_FAILURE() << "completion for unknown completion queue " << cqn;
    return;
  }
  ring_cq& cq = it->second;
  uint8_t* cqe = dma_at(cq.ring + (cq.produced % cq.entries) * 32, 32);
  if (!cqe) return;
  std::memset(cqe, 0, 28);
  store32(cqe + 0x00, (qpn & 0xffffff) | (source.vlan ? 1u << 29 : 0));
  store32(cqe + 0x08, (source.remote_qpn & 0xffffff) | (source.grh ? 1u << 31 : 0));
  store32(cqe + 0x0c, uint32_t{source.sl} << 28 | uint32_t{source.vlan_id} << 16 | source.slid);
  store32(cqe + 0x14, bytes);
  // The index sits in the upper half of the word, so only its low 16 bits reach the driver;
  // callers mask it to 16 bits for that reason.
  store32(cqe + 0x18, counter << 16);
  // The owner bit is set on odd laps of the ring.
  uint8_t owner = (cq.produced / cq.entries) & 1 ? 0x80 : 0;
  cqe[31] = static_cast<uint8_t>(owner | (send ? 0x40 : 0) | opcode);
  cq.produced++;
}

// Reads a 16-byte data segment (byte count, key, 64-bit address) and appends its bytes to out,
// leaving off the last trim bytes. A wrong key is counted in key_faults, which is how doorbell()
// learns that the send must fail; the other failures return false without being counted.
bool mt25408_model::segment(const uint8_t* seg, std::vector<uint8_t>* out, uint32_t trim) {
  uint32_t count = read_be32(seg);
  uint64_t address = uint64_t{read_be32(seg + 8)} << 32 | read_be32(seg + 12);
  if (read_be32(seg + 4) != lkey_) {
    ++key_faults;
    return false;
  }
  // Without this test the unsigned subtraction below would wrap to a huge length.
  if (count < trim) return false;
  const uint8_t* data = dma_at(address, count - trim);
  if (!data) return false;
  out->insert(out->end(), data, data + (count - trim));
  return true;
}

// Builds the packet as it would appear on the wire, or returns an empty one when a segment cannot
// be read; the caller then transmits nothing. For UD, the top byte of the address segment picks
// the port whose identity goes into the headers, and a byte other than 1 or 2 falls back to the
// first port.
bytes mt25408_model::ib_packet(uint32_t qpn, ring_qp& qp, const uint8_t* e) {
  std::vector<uint8_t> wire;
  if (qp.kind == qp_kind::smi || qp.kind == qp_kind::gsi) {
    // The driver built the headers itself; the adapter adds the payload
    // (its byte count covers the ICRC the adapter computes), the pad and
    // both CRCs.
    if (!segment(e + 0x10, &wire) || wire.size() < 8 + 12 + 8) return {};
    // The BTH starts after the 8-byte LRH, or 40 bytes later when the low two bits of LRH byte 1
    // are 3, which announces a GRH. Its offset is then 8 or 48.
    size_t bth = 8 + ((wire[1] & 3) == 3 ? 40 : 0);
    if (wire.size() < bth + 12) return {};
    uint32_t pad = wire[bth + 1] >> 4 & 3;
    // The segment counts 4 bytes of ICRC that are not in memory, so they are trimmed: a count of
    // 260 reads 256 bytes.
    if (!segment(e + 0x20, &wire, 4)) return {};
    // Pad, 4 bytes of ICRC and 2 of VCRC are appended as zeros; no CRC is computed on this path.
    wire.resize(wire.size() + pad + 4 + 2, 0);
    return wire;
  }
  // UD: the address segment names the destination; the adapter makes
  // every header from it and from what the port and the queue pair are.
  const port_model& port = ports[(read_be32(e + 0x10) >> 24) - 1 < 2 ? (read_be32(e + 0x10) >> 24) - 1 : 0];
  ib_wire_packet p;
  p.sl = static_cast<uint8_t>(read_be32(e + 0x1c) >> 28);
  p.dlid = static_cast<uint16_t>(read_be32(e + 0x14));
  p.slid = port.lid;
  p.grh = read_be32(e + 0x14) >> 23 & 1;
  std::memcpy(p.sgid.data(), port.prefix.data(), 8);
  std::memcpy(p.sgid.data() + 8, port.guid.data(), 8);
  std::memcpy(p.dgid.data(), e + 0x20, 16);
  p.pkey = port.pkey;
  p.dqpn = read_be32(e + 0x30) & 0xffffff;
  p.qkey = read_be32(e + 0x34);
  p.sqpn = qpn;
  // The sequence number is 24 bits wide and wraps to 0. It is used up even when the payload
  // segment then turns out to be unreadable.
  p.psn = qp.send_psn++ & 0xffffff;
  if (!segment(e + 0x40, &p.payload)) return {};
  return ib_build_wire(p);
}

// The control part of a send entry, and a UD entry's address segment:
// what the adapter reads there, each word with only the bits it knows.
void mt25408_model::check_send_entry(const ring_qp& qp, const uint8_t* e, uint64_t at) {
  bool management = qp.kind == qp_kind::smi || qp.kind == qp_kind::gsi;
  reg_device::check_bits("send entry word 0x00", at, read_be32(e), 0x8000001f);
  // The entry's size in 16-byte units says where its segments end.
  uint32_t size = management ? 3 : qp.kind == qp_kind::ud ? 5 : 2;
  if (read_be32(e + 0x04) != size)
    ADD_FAILURE() << "send entry at 0x" << std::hex << at << " of size " << read_be32(e + 0x04) << ", not " << size;
  uint32_t flags = qp.kind == qp_kind::eth ? 0xe : 0xc;
  uint32_t flags_known = management ? 0xf000 | 0x20000 | flags : flags;
  reg_device::check_bits("send entry flags", at + 0x08, read_be32(e + 0x08), flags_known);
  // The check above only looks for bits that should not be there; this one catches required bits
  // that the driver left out.
  if ((read_be32(e + 0x08) & 0xf) != flags) ADD_FAILURE() << "send entry flags at 0x" << std::hex << at + 0x08;
  reg_device::check_bits("send entry word 0x0c", at + 0x0c, read_be32(e + 0x0c), management ? 0xffff0000 : 0);
  if (qp.kind != qp_kind::ud) return;
  uint32_t pd = read_be32(e + 0x10);
  if ((pd & 0xffffff) != 0x123456 || (pd >> 24) < 1 || (pd >> 24) > 2)
    ADD_FAILURE() << "address segment port and protection domain 0x" << std::hex << pd;
  reg_device::check_bits("address segment word 0x14", at + 0x14, read_be32(e + 0x14), 0x0080ffff);
  reg_device::check_bits("address segment word 0x18", at + 0x18, read_be32(e + 0x18), 0x00000f00);
  reg_device::check_bits("address segment word 0x1c", at + 0x1c, read_be32(e + 0x1c), 0xf0000000);
  reg_device::check_bits("address segment word 0x30", at + 0x30, read_be32(e + 0x30), 0x00ffffff);
}

// Takes entries until it meets one that is not posted, so one doorbell may cover several sends,
// and a doorbell with nothing new behind it does no harm. The queue pair's number is all it gets;
// the position in the ring is the model's own count.
void mt25408_model::doorbell(uint32_t qpn) {
  auto it = qps.find(qpn);
  if (it == qps.end()) {
    ADD_FAILURE() << "send doorbell for unknown queue pair " << qpn;
    return;
  }
  ring_qp& qp = it->second;
  for (;;) {
    uint8_t* e = dma_at(qp.send_ring + (qp.sent % qp.send_entries) * 128, 128);
    if (!e) return;
    uint32_t word = read_be32(e);
    // Bit 31 of the first word has to match the parity of the lap. With 4 entries and 5 sent, the
    // next is slot 1 on lap 1, so the bit must be set; an entry left from lap 0 has it clear and
    // ends the walk.
    bool lap_owner = (qp.sent / qp.send_entries) & 1;
    if (word == 0xffffffff || (word & 0x1f) != 0x0a) return;  // nothing posted
    if (((word >> 31) != 0) != lap_owner) return;             // an entry of the last lap
    uint64_t at = qp.send_ring + (qp.sent % qp.send_entries) * 128;
    check_send_entry(qp, e, at);
    // The entry is copied, because the driver may reuse the slot once the completion is out.
    sent.push_back({qpn, std::vector<uint8_t>(e, e + 128), at});
    uint8_t opcode = send_completion_opcode;
    // key_faults is a running total for the whole model, so a fault of this entry shows only as a
    // change from the value before it.
    uint32_t faults = key_faults;
    if (qp.kind == qp_kind::eth) {
      std::vector<uint8_t> frame;
      if (segment(e + 0x10, &frame) && on_eth_transmit) on_eth_transmit(qp.port, frame);
    } else if (qp.kind != qp_kind::rc && firmware_running) {
      // Reached for UD and management queue pairs while the firmware runs. RC sends, and
      // InfiniBand sends made before that, still complete but put nothing on the link.
      bytes wire = ib_packet(qpn, qp, e);
      ib_link_end& link = *links_[(qp.port - 1) & 1];
      if (!wire.empty()) {
        if (link.capture) link.capture->add(wire.data(), wire.size());
        if (link.on_transmit) link.on_transmit(wire);
      }
    }
    // A data segment with a key the adapter did not make fails the send.
    if (key_faults != faults) opcode = 0x1e;
    // The completion follows the transmit callbacks, and the count moves last. A callback must not
    // ring this queue pair's doorbell, which would take the same entry again, nor destroy the
    // queue pair, as qp refers into the map.
    write_cqe(qp.send_cqn, qpn, true, static_cast<uint32_t>(qp.sent & 0xffff), 0, opcode, {});
    qp.sent++;
  }
}

// Lets a test complete a receive directly, without a port or packet headers. The opcode and length
// pass straight through, so a test can forge an error or a byte count that does not match the
// data.
bool mt25408_model::deliver(uint32_t qpn, const std::vector<uint8_t>& bytes, uint32_t remote_qpn, uint8_t opcode,
                            int64_t length) {
  cqe_source source;
  source.remote_qpn = remote_qpn;
  return receive(qpn, bytes, source, opcode, length);
}

// Consumes one posted receive and completes it. It returns false, with nothing consumed, when the
// queue pair is unknown, nothing is posted or the ring memory cannot be reached. A bad key or an
// oversized message still uses up the entry and returns true, with an error completion.
bool mt25408_model::receive(uint32_t qpn, const std::vector<uint8_t>& bytes, const cqe_source& source,
                            uint8_t opcode, int64_t length) {
  auto it = qps.find(qpn & 0xffffff);
  if (it == qps.end()) return false;
  ring_qp& qp = it->second;
  const uint8_t* db = dma_at(qp.recv_doorbell, 4);
  // The driver's record and the model's count are compared in 16 bits, and equal means nothing is
  // posted. After 65536 receives the model's side is 0 again and still matches a record that
  // wrapped with it.
  if (!db || (read_be32(db) & 0xffff) == (qp.received & 0xffff)) return false;
  const uint8_t* rqe = dma_at(qp.recv_ring + (qp.received % qp.recv_entries) * 16, 16);
  if (!rqe) return false;
  uint32_t room = read_be32(rqe);
  uint64_t address = uint64_t{read_be32(rqe + 8)} << 32 | read_be32(rqe + 12);
  if (read_be32(rqe + 4) != lkey_) {
    ++key_faults;
    opcode = 0x1e;
  } else if (bytes.size() <= room) {
    // The data goes in before the completion is written, so a driver that sees the completion
    // finds the bytes in place.
    if (uint8_t* to = dma_at(address, bytes.size())) std::memcpy(to, bytes.data(), bytes.size());
  } else if (opcode == 0) {
    // Only a completion that was meant to succeed is changed; an error opcode chosen by the caller
    // is kept.
    opcode = 0x1e;  // a local length error
  }
  // A negative length stands for the real size. An error completion carries a byte count as well,
  // which can be larger than the buffer.
  write_cqe(qp.recv_cqn, qpn, false, static_cast<uint32_t>(qp.received & 0xffff),
            length < 0 ? static_cast<uint32_t>(bytes.size()) : static_cast<uint32_t>(length), opcode, source);
  qp.received++;
  return true;
}

// Takes a frame as it arrives on port 1 or 2 and passes it to the queue pair that command 0x00c
// named for that port. Until the port is configured, opened and given a queue pair, frames are
// refused.
bool mt25408_model::eth_arrive(uint32_t port, const std::vector<uint8_t>& frame) {
  const port_model& p = ports[port - 1];
  if (!p.open || !p.eth_configured || !p.eth_qpn || frame.size() < 14) return false;
  // Steering: the port's own address, broadcast and multicast.
  if (!(frame[0] & 1) && !std::equal(p.mac.begin(), p.mac.end(), frame.begin())) return false;
  cqe_source source;
  std::vector<uint8_t> body = frame;
  // The 18 bytes are two addresses, a tag and the inner type. A tag of 81 00 20 05 gives VLAN 5,
  // since the mask drops the priority bits; the 4 tag bytes are then cut out, so the buffer holds
  // an untagged frame and only the completion tells of the VLAN.
  if (frame.size() >= 18 && frame[12] == 0x81 && frame[13] == 0x00) {
    source.vlan = true;
    source.vlan_id = static_cast<uint16_t>((frame[14] << 8 | frame[15]) & 0xfff);
    body.erase(body.begin() + 12, body.begin() + 16);
  }
  return receive(p.eth_qpn, body, source);
}

// Finds the queue pair a packet is meant for and applies the checks that come before a receive.
// Whatever fails one of them is counted in ib_dropped, and so is a packet that finds no receive
// posted.
void mt25408_model::ib_arrive(uint32_t port, const bytes& wire) {
  ib_link_end& link = *links_[port - 1];
  // Captured before any check, so that the capture also shows packets that are dropped below.
  if (link.capture) link.capture->add(wire.data(), wire.size());
  ib_wire_packet p;
  const port_model& pm = ports[port - 1];
  if (!pm.open || !ib_parse_wire(wire, &p)) {
    ++ib_dropped;
    return;
  }
  uint32_t qpn = 0;
  // The wire's queue pairs 0 and 1 map to four consecutive numbers: QP0 of ports 1 and 2, then QP1
  // of ports 1 and 2. With a base of 0x40, QP1 on port 2 is 0x40 + 2 + 1 = 0x43.
  if (p.dqpn == 0) {
    qpn = special_base_ + port - 1;
  } else if (p.dqpn == 1) {
    qpn = special_base_ + 2 + port - 1;
  } else if (p.dlid >= 0xc000 && p.dlid < 0xffff) {
    // The entry is found by the low 7 bits of the last GID byte, which is also what command 0x027
    // answers by default. Different groups can share those bits, so the whole GID is compared as
    // well, and an entry whose low 24 bits in word 0x04 are zero counts as empty.
    auto entry = mcg_.find(p.dgid[15] & 0x7fu);
    if (!p.grh || entry == mcg_.end() || !(read_be32(&entry->second[0x04]) & 0xffffff) ||
        !std::equal(p.dgid.begin(), p.dgid.end(), entry->second.begin() + 0x10)) {
      ++ib_dropped;
      return;
    }
    // Only the first queue pair listed in the entry receives the packet.
    qpn = read_be32(&entry->second[0x20]) & 0xffffff;
  } else {
    qpn = p.dqpn;
    if (p.dlid != pm.lid) {
      ++ib_dropped;
      return;
    }
  }
  // The Q_Key is not compared for the SMI queue pairs. For numbers above 1 the target must also be
  // a UD queue pair, so a packet cannot land in an RC or Ethernet ring.
  auto it = qps.find(qpn);
  if (it == qps.end() || it->second.port != port ||
      (it->second.kind != qp_kind::smi && it->second.qkey != p.qkey) ||
      (p.dqpn > 1 && it->second.kind != qp_kind::ud)) {
    ++ib_dropped;
    return;
  }
  // The receive buffer starts with the 40 bytes of the GRH (undefined
  // when the packet had none).
  std::vector<uint8_t> bytes(40, 0);
  if (p.grh) std::copy(wire.begin() + 8, wire.begin() + 48, bytes.begin());
  bytes.insert(bytes.end(), p.payload.begin(), p.payload.end());
  cqe_source source;
  source.remote_qpn = p.sqpn;
  source.grh = p.grh;
  source.slid = p.slid;
  source.sl = p.sl;
  if (!receive(qpn, bytes, source)) ++ib_dropped;
}

void mt25408_model::raise_port_event(uint32_t port, bool active) {
  if (eq_ring) port_event(port, active);
}

// Answers a management datagram in place: the request's bytes are overwritten by the response, so
// each field is read before its spot is reused. A Set changes the port first and then falls into
// the same code as a Get, so both return the state that now holds.
void mt25408_model::firmware_mad(uint32_t port, uint8_t* mad) {
  uint8_t method = mad[3];
  uint16_t attr = static_cast<uint16_t>(mad[16] << 8 | mad[17]);
  uint8_t* d = mad + 64;
  uint16_t status = 0;
  mad[3] = 0x81;  // GetResp
  if (port < 1 || port > 2 || (method != 0x01 && method != 0x02)) {
    mad[4] = 0;
    mad[5] = 0x0c;
    return;
  }
  port_model& p = ports[port - 1];
  auto put16 = [](uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
  };
  switch (attr) {
    case 0x0011:  // NodeInfo
      std::memset(d, 0, 64);
      d[0] = d[1] = d[2] = 1;
      d[3] = 2;
      std::memcpy(d + 4, node_guid.data(), 8);
      std::memcpy(d + 12, node_guid.data(), 8);
      std::memcpy(d + 20, p.guid.data(), 8);
      put16(d + 28, 128);
      d[36] = static_cast<uint8_t>(port);
      break;
    case 0x0014:  // GUIDInfo
      std::memset(d, 0, 64);
      std::memcpy(d, p.guid.data(), 8);
      break;
    case 0x0015: {  // PortInfo
      if (method == 0x02) {
        std::memcpy(p.prefix.data(), d + 8, 8);
        p.lid = static_cast<uint16_t>(d[16] << 8 | d[17]);
        p.sm_lid = static_cast<uint16_t>(d[18] << 8 | d[19]);
        p.sm_sl = d[36] & 0xf;
        uint8_t wanted = d[32] & 0xf;
        uint8_t before = p.state;
        // States 1 to 4 are Down, Initialize, Armed and Active. The port climbs one step at a
        // time: asking for 4 while in 2 leaves it in 2 and answers 0x001c. Asking for 0 or for the
        // present state is accepted as no change, and the prefix and LIDs above are kept even when
        // the transition is refused.
        if (wanted == 1) {
          p.state = 1;
        } else if ((wanted == 3 && p.state == 2) || (wanted == 4 && p.state == 3)) {
          p.state = wanted;
        } else if (wanted != 0 && wanted != p.state) {
          status = 0x001c;  // an invalid transition
        }
        // Every real change raises an event, but only arrival in state 4 is reported as active.
        if (p.state != before) raise_port_event(port, p.state == 4);
      }
      std::memset(d, 0, 64);
      std::memcpy(d + 8, p.prefix.data(), 8);
      put16(d + 16, p.lid);
      put16(d + 18, p.sm_lid);
      d[28] = static_cast<uint8_t>(port);
      d[29] = 3;
      d[30] = 3;
      d[31] = 2;
      d[32] = static_cast<uint8_t>(1 << 4 | p.state);
      d[33] = p.open ? 0x52 : 0x22;
      d[35] = 1 << 4 | 1;
      d[36] = static_cast<uint8_t>(0x40 | p.sm_sl);
      break;
    }
    // The table has a single key: a Set stores the first one and ignores the rest, and the answer
    // shows the others as 0.
    case 0x0016:  // P_KeyTable
      if (method == 0x02) p.pkey = static_cast<uint16_t>(d[0] << 8 | d[1]);
      std::memset(d, 0, 64);
      put16(d, p.pkey);
      break;
    default: status = 0x000c; break;
  }
  put16(mad + 4, status);
}

// Writes a port-state event into a ring taken to have 8 entries of 32 bytes; the size in the
// driver's context is not read, so both must agree. With 9 events produced, the next goes to slot
// 1 with the owner bit set. Without an event queue the event is lost, not kept for later.
void mt25408_model::port_event(uint32_t port, bool active) {
  if (!eq_ring) return;
  uint8_t* e = dma_at(eq_ring + (eq_produced % 8) * 32, 32);
  if (!e) return;
  std::memset(e, 0, 32);
  store32(e, 9u << 16 | (active ? 4u : 0u));
  store32(e + 0x0c, port << 28);
  e[31] = (eq_produced / 8) & 1 ? 0x80 : 0;
  eq_produced++;
}

// The offset is in bytes and must leave room for 4 within the 256. The driver sees a change only
// if it is made before it issues command 0x003.
void mt25408_model::set_limit(uint32_t at, uint32_t value) { store32(&limits[at], value); }

// Folds repeats of an opcode that stand next to each other, so a test can check the order of
// commands without knowing how often one was repeated: fff, fff, ff6, fff becomes fff, ff6, fff.
std::vector<uint32_t> mt_opcode_runs(const std::vector<uint32_t>& opcodes) {
  std::vector<uint32_t> out;
  for (uint32_t op : opcodes)
    if (out.empty() || out.back() != op) out.push_back(op);
  return out;
}

// nth counts from 0 and goes down only on a matching opcode, because the && skips the decrement
// otherwise. The pointer leads into the vector and is no longer valid once another command is
// appended.
const mt_command* mt_find(const std::vector<mt_command>& commands, uint32_t opcode, size_t nth) {
  for (const mt_command& c : commands)
    if (c.opcode == opcode && nth-- == 0) return &c;
  return nullptr;
}

std::vector<uint32_t> mt25408_model::opcodes() const {
  std::vector<uint32_t> out;
  for (const mt_command& c : commands) out.push_back(c.opcode);
  return out;
}

uint32_t mt25408_model::be(uint32_t reg) const {
  auto it = fn_.regs.regs.find(reg);
  return it == fn_.regs.regs.end() ? 0 : __builtin_bswap32(static_cast<uint32_t>(it->second));
}

// Stores straight into the register map, past the write callback, so that an answer from the
// firmware cannot start another command.
void mt25408_model::put_be(uint32_t reg, uint32_t value) { fn_.regs.regs[reg] = __builtin_bswap32(value); }

// Runs one command from start to end: checks the toggle, collects the input, logs it, applies it
// and publishes the status. Family models hook in through mailbox_inputs and family_command
// instead of repeating these steps.
void mt25408_model::command(uint32_t word) {
  uint32_t toggle = word & toggle_bit ? 1 : 0;
  if (no_toggle) {
    if (toggle) ++toggle_faults;
  } else {
    // The bit has to alternate from one command to the next: 1, 0, 1 and so on after a reset. A
    // repeated value is counted but the command still runs.
    if (toggle == toggle_) ++toggle_faults;
    toggle_ = toggle;
  }
  mt_command c{word & 0xfff, word >> 12 & 0xf, be(hcr_in_mod), {}, state().now_ns};
  const shape* s = nullptr;
  for (const shape& each : shapes)
    if (each.opcode == c.opcode) s = &each;
  // Lives outside the if below because s may point to it for the rest of the call. It is a copy,
  // so the shared table keeps its lengths for models of other families.
  shape family_shape{};
  if (s && mailbox_inputs.count(c.opcode)) {
    family_shape = *s;
    family_shape.in_length = mailbox_inputs.at(c.opcode);
    family_shape.in_mailbox = true;
    s = &family_shape;
  }
  if (!s) {
    ADD_FAILURE() << "command 0x" << std::hex << c.opcode << " is none the firmware knows";
    // The go bit is cleared with a failing status, so the driver gets an answer and does not wait
    // in vain. Such a command is not logged.
    put_be(hcr_go_status, 0xff000000 | toggle << 21);
    return;
  }
  if (no_toggle && (s->in_length > 512 || s->out_length > 512))
    ADD_FAILURE() << "command 0x" << std::hex << c.opcode << " is larger than a 512-byte mailbox";
  uint64_t in_at = uint64_t{be(hcr_in_high)} << 32 | be(hcr_in_low);
  if (s->in_mailbox) {
    // The mailbox is copied, so the log keeps what was sent even if the driver reuses the memory.
    // If the address cannot be reached the input stays empty, which is why the cases below test
    // its size before they read it.
    if (const uint8_t* in = dma_at(in_at, s->in_length)) c.input.assign(in, in + s->in_length);
  } else if (s->in_length) {
    c.input.resize(8);
    store32(&c.input[0], be(hcr_in_high));
    store32(&c.input[4], be(hcr_in_low));
  }
  size_t index = commands.size();
  commands.push_back(c);
  // The command is already logged, but the go word is not rewritten, so the driver never gets a
  // status for it.
  if (stuck) return;
  uint32_t status = 0;
  // fail_at is an index into the command log, counted from 0. The chosen command ends with status
  // 1 and has no effect at all: no state changes and no output is written.
  if (fail_at >= 0 && index == static_cast<size_t>(fail_at)) {
    status = 1;
  } else {
    uint64_t out_at = uint64_t{be(hcr_out_high)} << 32 | be(hcr_out_low);
    uint8_t* out = s->out_mailbox ? dma_at(out_at, s->out_length) : nullptr;
    // The family's firmware gets the first look. If it returns true the generic answer is skipped,
    // but the status is still a success. out is null for commands without an output mailbox.
    bool answered = family_command && family_command(c, out);
    if (!answered) switch (c.opcode) {
      case 0x003:
        if (out) std::memcpy(out, limits.data(), 256);
        break;
      case 0x004:
        if (out) {
          std::memset(out, 0, 256);
          store32(out, firmware_pages << 16);
        }
        break;
      case 0xff6: firmware_running = true; break;
      case 0xffe: firmware_running = false; break;
      case 0xffd:
        put_be(hcr_out_high, 0);
        put_be(hcr_out_low, aux_pages);
        break;
      case 0xfff:
      case 0xffc:
      case 0xffa: {
        const uint8_t* e = c.input.data();
        if (c.input.size() < 16) break;
        uint64_t virt = uint64_t{read_be32(e)} << 32 | (read_be32(e + 4) & ~0xfffu);
        uint64_t phys = uint64_t{read_be32(e + 8)} << 32 | (read_be32(e + 12) & ~0xfffu);
        // The low 5 bits of the last word are the log2 of the number of 4 KiB pages, beside the
        // aligned address: 0x12345003 is address 0x12345000 and 4096 << 3 = 32 KiB.
        uint64_t size = uint64_t{4096} << (read_be32(e + 12) & 0x1f);
        dma_at(phys, size);
        mappings.push_back({c.opcode, virt, phys, size});
        break;
      }
      case 0x025:
        if (out) {
          std::memset(out, 0, 64);
          // An entry that was not written reads as zeros; the count test keeps the lookup from
          // creating an empty one, which ib_arrive() would then find.
          if (mcg_.count(c.in_mod)) std::memcpy(out, mcg_[c.in_mod].data(), 64);
        }
        break;
      case 0x026:
        if (c.input.size() == 64) mcg_[c.in_mod] = c.input;
        break;
      case 0x043:
        if (out) {
          std::memset(out, 0, 64);
          store32(out, port_caps);
          if (c.in_mod >= 1 && c.in_mod <= 2) {
            const port_model& p = ports[c.in_mod - 1];
            if (p.caps) store32(out, p.caps);
            std::memcpy(out + 0x12, p.mac.data(), 6);
          }
        }
        break;
      case 0x009:
        if (c.in_mod >= 1 && c.in_mod <= 2) {
          port_model& p = ports[c.in_mod - 1];
          p.open = true;
          // Whether the port comes up as Ethernet depends on command 0x00c having run before this
          // one. Otherwise it is an InfiniBand port, which only reaches Initialize and waits for a
          // subnet manager to take it further.
          if (p.eth_configured) {
            raise_port_event(c.in_mod, true);  // the Ethernet link comes up
          } else {
            p.state = 2;  // the InfiniBand link trained: Initialize
            raise_port_event(c.in_mod, false);
          }
        }
        break;
      case 0x00a:
        if (c.in_mod >= 1 && c.in_mod <= 2) {
          port_model& p = ports[c.in_mod - 1];
          p.open = p.eth_configured = false;
          p.eth_qpn = 0;
          p.state = 1;
        }
        break;
      case 0x00c:
        if (c.op_mod == 1 && c.input.size() == 1024) {
          uint32_t number = c.in_mod & 0xff;
          if (number < 1 || number > 2) break;
          // Bit 8 tells two forms apart: 0x102 names the queue pair that receives port 2's frames,
          // while 0x002 marks port 2 as configured.
          if (c.in_mod & 0x100) {
            ports[number - 1].eth_qpn = read_be32(&c.input[0x00]) & 0xffffff;
          } else {
            ports[number - 1].eth_configured = true;
          }
        }
        break;
      case 0x00d:
        if (c.input.size() == 64) {
          uint32_t tag = read_be32(&c.input[0x08]);
          // The key the driver must use is the tag rotated left by 8 bits: a tag of 0x01000012
          // becomes 0x00001201. It replaces the previous key, and all data segments are compared
          // with it.
          lkey_ = tag << 8 | tag >> 24;
        }
        break;
      // Must come before the management queue pairs are created, since their kind and port follow
      // from their distance to this base.
      case 0x023: special_base_ = c.in_mod; break;
      case 0x01a:
        if (c.input.size() == 512 && qps.count(c.in_mod & 0xffffff)) {
          ring_qp& qp = qps[c.in_mod & 0xffffff];
          if (qp.kind != qp_kind::smi && qp.kind != qp_kind::gsi) qp.port = (read_be32(&c.input[0x40]) >> 30 & 1) + 1;  // bit 6 of the scheduling byte
        }
        break;
      case 0x01b:
        if (c.input.size() == 512 && qps.count(c.in_mod & 0xffffff))
          qps[c.in_mod & 0xffffff].send_psn = read_be32(&c.input[0x80]) & 0xffffff;
        break;
      case 0x01c:
        // The new Q_Key counts only if bit 0x20 of the first word marks it as given; otherwise the
        // old one stays.
        if (c.input.size() == 512 && qps.count(c.in_mod & 0xffffff) && (read_be32(&c.input[0x00]) & 0x20))
          qps[c.in_mod & 0xffffff].qkey = read_be32(&c.input[0xb0]);
        break;
      case 0x014:
        eq_ring = 0;
        if (out) std::memset(out, 0, 64);
        break;
      case 0x04d:
        put_be(hcr_out_high, 0);
        put_be(hcr_out_low, sensed_type);
        break;
      case 0x011:
        if (c.input.size() == 24) {
          // The low 3 bits of the address word are flags, not address, and bit 0 marks the entry
          // as present.
          uint64_t phys = uint64_t{read_be32(&c.input[16])} << 32 | (read_be32(&c.input[20]) & ~7u);
          if (!(read_be32(&c.input[20]) & 1)) ADD_FAILURE() << "translation entry not marked present";
          mtt_[read_be32(&c.input[4])] = phys;
        }
        break;
      case 0x013:
        if (c.input.size() == 64) {
          // The translation entry must already be there. The number is kept so that a doorbell of
          // any other event queue can be told apart.
          eq_ring = translate(read_be32(&c.input[0x1c]), read_be32(&c.input[0x08]));
          eq_produced = 0;
          eqn = c.in_mod;
        }
        break;
      case 0x016:
        // The reserved completion queues are the firmware's own.
        if (c.in_mod < 1u << (read_be32(&limits[0x18]) >> 8 & 0xf))
          ADD_FAILURE() << "completion queue " << c.in_mod << " is a reserved one";
        if (c.input.size() == 64) {
          ring_cq cq;
          // The size is a log2 in the top byte: 7 there gives 128 entries.
          cq.entries = 1u << (read_be32(&c.input[0x0c]) >> 24);
          cq.ring = translate(read_be32(&c.input[0x1c]), read_be32(&c.input[0x08]));
          cq.doorbell = uint64_t{read_be32(&c.input[0x38])} << 32 | read_be32(&c.input[0x3c]);
          cqs[c.in_mod] = cq;
        }
        break;
      case 0x017:
        cqs.erase(c.in_mod);
        if (out) std::memset(out, 0, 64);
        break;
      case 0x019:
        if (c.input.size() == 512) {
          const uint8_t* x = c.input.data();
          ring_qp qp;
          uint32_t sizes = read_be32(x + 0x10);
          // The two ring sizes (log2, 4 bits each) beside the fixed 0x300.
          reg_device::check_bits("queue pair context word 0x10", 0x10, sizes, 0xf << 19 | 0xf << 11 | 0x300);
          if ((sizes & 0x300) != 0x300) ADD_FAILURE() << "queue pair context word 0x10 without 0x300";
          // A word of 0x202b00 holds 5 in bits 11-14 and 4 in bits 19-22, so the send ring has 32
          // entries and the receive ring 16.
          qp.send_entries = 1u << (sizes >> 11 & 0xf);
          qp.recv_entries = 1u << (sizes >> 19 & 0xf);
          qp.send_ring = translate(read_be32(x + 0xd4), read_be32(x + 0x98) & 0xfc0);
          // The receive ring has no address of its own in what is read: it begins right behind the
          // send ring, so 32 send entries of 128 bytes put it 4096 bytes further on.
          qp.recv_ring = qp.send_ring + qp.send_entries * 128;
          qp.send_cqn = read_be32(x + 0x84);
          qp.recv_cqn = read_be32(x + 0xa4);
          qp.recv_doorbell = uint64_t{read_be32(x + 0xa8)} << 32 | read_be32(x + 0xac);
          uint32_t qpn = c.in_mod & 0xffffff;
          uint32_t service = read_be32(x + 0x08) >> 16 & 0xff;
          // Every context of the driver is in the one protection domain; the
          // ring's page offset keeps its low six bits clear and carries
          // 0xe000 (bits 13-15) beside it.
          if (read_be32(x + 0x0c) != 0x00123456) ADD_FAILURE() << "queue pair context protection domain";
          reg_device::check_bits("queue pair context word 0x98", 0x98, read_be32(x + 0x98), 0xffffffc0);
          if ((read_be32(x + 0x98) & 0xe000) != 0xe000) ADD_FAILURE() << "queue pair context word 0x98 without 0xe000";
          if (qpn >= special_base_ && qpn < special_base_ + 4 && service != 7)
            ADD_FAILURE() << "management queue pair " << qpn << " of service type " << service;
          if (qpn >= special_base_ && qpn < special_base_ + 4) {
            // The first two numbers above the base are the SMI pair and the next two the GSI pair;
            // within each pair the even offset is port 1. The port is fixed by the number, so
            // command 0x01a leaves it alone.
            qp.kind = qpn - special_base_ < 2 ? qp_kind::smi : qp_kind::gsi;
            qp.port = (qpn - special_base_) % 2 + 1;
          } else {
            if (service != 3 && service != 0 && service != 7)
              ADD_FAILURE() << "queue pair " << qpn << " of service type " << service;
            qp.kind = service == 3 ? qp_kind::ud : service == 0 ? qp_kind::rc : qp_kind::eth;
          }
          qps[qpn] = qp;
        }
        break;
      case 0x021: qps.erase(c.in_mod & 0xffffff); break;
      case 0x024:
        ++local_mads;
        if (out && c.input.size() == 256) {
          std::memset(out, 0, 512);
          // The 256-byte request is copied into the 512-byte answer first, because both the test's
          // hook and firmware_mad() answer in place.
          std::memcpy(out, c.input.data(), 256);
          if (local_mad) {
            local_mad(c.in_mod, out);
          } else {
            firmware_mad(c.in_mod, out);
          }
        }
        break;
      case 0x027:
        put_be(hcr_out_high, 0);
        // A test can force the answer with hash_answer, for instance to make two groups collide;
        // ib_arrive() keeps looking at the 7 bits of the GID.
        put_be(hcr_out_low, hash_answer.value_or(c.input.size() == 16 ? c.input[15] & 0x7f : 0));
        break;
      default:
        if (out) std::memset(out, 0, s->out_length);
        break;
    }
  }
  // This has to be the last step: the cleared go bit tells the driver that the output is ready, so
  // it must be stored by then. The status goes into the top byte and the toggle is echoed, so a
  // failure with toggle 1 reads 0x01200000.
  put_be(hcr_go_status, status << 24 | toggle << 21);
}

}  // namespace vesk::test
