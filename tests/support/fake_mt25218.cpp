#include "support/fake_mt25218.h"
#include "support/fake_wire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vesk::test {

namespace {

// The doorbell page, 4 KiB into the doorbell BAR: the send doorbell's two
// words.
constexpr uint32_t send_doorbell_first = 0x1010;
constexpr uint32_t send_doorbell_second = 0x1014;
// Inline output of the command block (the multicast hash answer).
constexpr uint32_t hcr_out_high = 0x8068c;
constexpr uint32_t hcr_out_low = 0x80690;

// Doorbell record kinds.
constexpr uint32_t kind_cq_consumer = 0x20;
constexpr uint32_t kind_cq_arm = 0x40;
constexpr uint32_t kind_send = 0x60;
constexpr uint32_t kind_recv = 0x80;

// Work entries.
constexpr uint32_t wqe_bytes = 128;
constexpr uint32_t rqe_bytes = 64;
constexpr uint32_t opcode_send = 0x0a;
constexpr uint32_t link_valid = 0x80;
constexpr uint32_t empty_key = 0x100;
// A receive entry: the link part and one data segment, 16 bytes each.
constexpr uint32_t rqe_units = 2;
// Completion opcodes.
constexpr uint8_t cqe_send_error = 0xff;
constexpr uint8_t cqe_recv_error = 0xfe;
constexpr uint8_t cqe_received = 0x04;
constexpr uint8_t hw_owned = 0x80;

uint64_t load64(const uint8_t* p) { return uint64_t{read_be32(p)} << 32 | read_be32(p + 4); }
void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t bswap(uint64_t v) { return __builtin_bswap32(static_cast<uint32_t>(v)); }

}  // namespace

mt25218_model::mt25218_model(bench_function& fn) : hcr(fn, false), fn_(fn) {
  hcr.no_toggle = true;
  // Open-port carries its block through the mailbox in this family.
  hcr.mailbox_inputs[0x009] = 256;
  hcr.family_command = [this](const mt_command& c, uint8_t* out) { return command(c, out); };
  // The event doorbells (BAR 1: one 32-bit consumer count per event
  // queue, 8 bytes apart) and the two send doorbell words of the doorbell
  // page.
  fn_.bar1().declare_block(0, 0x1000 / 8, 8, reg_device::w32);
  fn_.bar2().declare(send_doorbell_first, reg_device::w32);
  fn_.bar2().declare(send_doorbell_second, reg_device::w32);
  fn_.bar2().on_write = [this](uint32_t reg, uint32_t, uint64_t value) {
    if (reg == send_doorbell_first) first_word_ = bswap(value);
    if (reg == send_doorbell_second) doorbell(first_word_, bswap(value));
  };
  fn_.bar1().on_write = [this](uint32_t reg, uint32_t, uint64_t value) {
    if (!eq.live || reg != eq.eqn * 8) {
      ++doorbell_faults;
      return;
    }
    eq.consumed = bswap(value);
  };
  // Reserved: 2^4 queue pairs, 2^1 and 2^2 entries of the SRQ and EE
  // tables, 2^3 completion queues, 4 event queues, 2^4 translation entries
  // and memory keys, 2^2 read-buffer entries; doorbell page 3; entry sizes.
  // The neighbouring bits hold fields of their own (here: arbitrary
  // values), as a real limits block does.
  hcr.limits.assign(256, 0);
  set_limit(0x10, 4u << 8 | 0x5u << 12 | 0x3);
  set_limit(0x14, 1u << 28 | 2u << 8 | 0xau << 12 | 0x5u << 24);
  set_limit(0x18, 3u << 8 | 0x6u << 12);
  set_limit(0x1c, 4u << 8 | 0x9u << 12);
  set_limit(0x20, 4u << 28 | 4u << 8 | 0x5u << 12 | 0x3u << 24);
  set_limit(0x2c, 2u << 28 | 0x7u << 24);
  set_limit(0x48, 3u << 28 | 0x5u << 24);
  set_limit(0x80, 512 | 64u << 16);
  set_limit(0x84, 32 | 128u << 16);
  set_limit(0x88, 64 | 64u << 16);
  set_limit(0x8c, 32 | 64u << 16);
  set_limit(0x90, 64 | 64u << 16);
}

uint32_t mt25218_model::uar_index() const { return read_be32(&hcr.limits[0x48]) >> 28; }

uint8_t* mt25218_model::record_page() {
  uint64_t virt = uint64_t{doorbell_area} + uint64_t{uar_index()} * 4096;
  for (auto it = hcr.mappings.rbegin(); it != hcr.mappings.rend(); ++it)
    if (it->opcode == 0xffa && it->virt == virt && it->size == 4096) return dma_at(it->phys, 4096);
  ADD_FAILURE() << "no doorbell record page mapped at 0x" << std::hex << virt;
  return nullptr;
}

uint32_t mt25218_model::record_counter(uint32_t index, uint32_t number, uint32_t kind) {
  uint8_t* page = record_page();
  if (!page || index >= 512) {
    ++record_faults;
    return 0;
  }
  if (read_be32(page + index * 8 + 4) != (number << 8 | kind)) ++record_faults;
  return read_be32(page + index * 8);
}

bool mt25218_model::command(const mt_command& c, uint8_t* out) {
  const uint8_t* in = c.input.data();
  switch (c.opcode) {
    case 0x004:
      if (!out) return true;
      std::memset(out, 0, 256);
      store32(out, hcr.firmware_pages << 16);
      {
        // The event doorbells at BAR 1.
        uint64_t at = event_doorbells.value_or(fn_.config().get32(0x14));
        store32(out + 0x48, static_cast<uint32_t>(at >> 32));
        store32(out + 0x4c, static_cast<uint32_t>(at));
      }
      return true;
    case 0x007:
      if (c.input.size() != 512) return true;
      initialised = true;
      doorbell_area = read_be32(in + 0x13c);
      return true;
    case 0x008:
      initialised = false;
      key_created = false;
      cqs.clear();
      qps.clear();
      return true;
    case 0x00d:
      if (c.input.size() != 64) return true;
      if (read_be32(in + 0x08) != (c.in_mod | 0x77000000)) ADD_FAILURE() << "memory key entry not of its index";
      memory_key = c.in_mod << 8 | 0x77;
      key_created = true;
      return true;
    case 0x012: {
      uint64_t mask = load64(in);
      if (c.in_mod & 0x80000000u) mapped_events &= ~mask;
      else mapped_events |= mask;
      return true;
    }
    case 0x013:
      if (c.input.size() != 64) return true;
      eq = event_queue{};
      eq.live = true;
      eq.eqn = c.in_mod;
      eq.ring = load64(in + 0x04);
      eq.entries = 1u << (read_be32(in + 0x0c) >> 24);
      if (read_be32(in + 0x1c) != memory_key) ++key_faults;
      dma_at(eq.ring, eq.entries * 32);
      return true;
    case 0x014:
      eq.live = false;
      if (out) std::memset(out, 0, 64);
      return true;
    case 0x016: {
      if (c.input.size() != 64) return true;
      completion_queue cq;
      cq.ring = load64(in + 0x04);
      cq.entries = 1u << (read_be32(in + 0x0c) >> 24);
      cq.consumer_record = read_be32(in + 0x34);
      cq.arm_record = read_be32(in + 0x38);
      if (read_be32(in + 0x30) != c.in_mod) ADD_FAILURE() << "completion queue context of another number";
      if (read_be32(in + 0x14) != eq.eqn) ADD_FAILURE() << "completion queue on no event queue";
      if ((read_be32(in + 0x0c) & 0xffffff) != uar_index()) ADD_FAILURE() << "completion queue on another page";
      if (read_be32(in + 0x1c) != memory_key) ++key_faults;
      dma_at(cq.ring, cq.entries * 32);
      (void)record_counter(cq.arm_record, c.in_mod, kind_cq_arm);
      cqs[c.in_mod] = cq;
      return true;
    }
    case 0x017:
      cqs.erase(c.in_mod);
      if (out) std::memset(out, 0, 64);
      return true;
    case 0x019: {
      if (c.input.size() != 512) return true;
      queue_pair qp;
      uint32_t sizes = read_be32(in + 0x10);
      // The two ring sizes (log2, 4 bits each) beside the fixed 0x20300.
      reg_device::check_bits("queue pair context word 0x10", 0x10, sizes, 0xf << 19 | 0xf << 11 | 0x20300);
      if ((sizes & 0x20300) != 0x20300) ADD_FAILURE() << "queue pair context word 0x10 without 0x20300";
      qp.service = read_be32(in + 0x08) >> 16 & 0xff;
      qp.port = read_be32(in + 0x28) >> 24;
      qp.upper = read_be32(in + 0x70);
      qp.send_entries = 1u << (sizes >> 11 & 0xf);
      qp.recv_entries = 1u << (sizes >> 19 & 0xf);
      qp.send_ring = uint64_t{qp.upper} << 32 | (read_be32(in + 0x88) & ~0x3fu);
      qp.recv_ring = uint64_t{qp.upper} << 32 | (read_be32(in + 0xa8) & ~0x3fu);
      qp.send_cqn = read_be32(in + 0x84);
      qp.recv_cqn = read_be32(in + 0xa4);
      qp.send_record = read_be32(in + 0x8c);
      qp.recv_record = read_be32(in + 0xac);
      if (read_be32(in + 0x74) != memory_key) ++key_faults;
      // The one protection domain every context of the driver is in.
      if (read_be32(in + 0x6c) != 0x00123456) ADD_FAILURE() << "queue pair context protection domain";
      if (read_be32(in + 0x78) != 0x00000008) ADD_FAILURE() << "queue pair context word 0x78";
      if ((read_be32(in + 0x14)) != uar_index()) ADD_FAILURE() << "queue pair on another doorbell page";
      // The adapter starts at the first entry, named by the last one's link.
      qp.send_link = qp.send_ring + (qp.send_entries - 1) * wqe_bytes;
      qp.recv_next = qp.recv_ring;
      dma_at(qp.send_ring, qp.send_entries * wqe_bytes);
      dma_at(qp.recv_ring, qp.recv_entries * rqe_bytes);
      qps[c.in_mod & 0xffffff] = qp;
      return true;
    }
    case 0x021: qps.erase(c.in_mod & 0xffffff); return true;
    case 0x027:
      // Eight entries: the hash is the GID's last byte's low three bits.
      fn_.regs.regs[hcr_out_high] = 0;
      fn_.regs.regs[hcr_out_low] = bswap(hcr.hash_answer.value_or(c.input.size() == 16 ? c.input[15] & 7 : 0));
      return true;
    default: return false;
  }
}

void mt25218_model::doorbell(uint32_t first, uint32_t second) {
  send_doorbells.push_back({first, second});
  uint32_t qpn = second >> 8;
  auto it = qps.find(qpn);
  if (it == qps.end()) {
    ADD_FAILURE() << "send doorbell for unknown queue pair " << qpn;
    return;
  }
  queue_pair& qp = it->second;
  if ((first & 0xff) != opcode_send || (first >> 8 & 0xffff) != (qp.sent & 0xffff)) ++doorbell_faults;
  if (hold_sends) return;
  take_sends(qpn, qp, second & 0x3f);
}

void mt25218_model::kick(uint32_t qpn) {
  auto it = qps.find(qpn);
  if (it != qps.end()) take_sends(qpn, it->second, 0);
}

void mt25218_model::take_sends(uint32_t qpn, queue_pair& qp, uint32_t doorbell_size) {
  uint32_t posted = record_counter(qp.send_record, qpn, kind_send) & 0xffff;
  // Never more than a ring's worth at once, whatever the record says.
  for (uint32_t taken = 0; (qp.sent & 0xffff) != posted && taken < qp.send_entries; ++taken) {
    const uint8_t* link = dma_at(qp.send_link, 16);
    if (!link) return;
    uint32_t next = read_be32(link);
    uint32_t sizes = read_be32(link + 4);
    if ((next & 0x1f) != opcode_send || !(sizes & link_valid)) {
      ++link_faults;
      return;
    }
    uint32_t size = sizes & 0x3f;
    if (taken == 0 && doorbell_size && size != doorbell_size) ++doorbell_faults;
    uint64_t address = uint64_t{qp.upper} << 32 | (next & ~0x3fu);
    const uint8_t* e = dma_at(address, wqe_bytes);
    if (!e) return;
    // The control part, and a UD entry's address segment, with only the
    // bits the adapter knows; the entry's size is its kind's.
    uint32_t kind_size = qp.service == 3 ? 5 : qp.service == 7 ? 3 : 2;
    if (size != kind_size) ADD_FAILURE() << "send entry of size " << size << ", not " << kind_size;
    if (qp.service == 7) {
      reg_device::check_bits("send entry control", address + 0x08, read_be32(e + 0x08), 0x2f008);
      if (!(read_be32(e + 0x08) & 0x8)) ADD_FAILURE() << "management entry without its control bit";
      reg_device::check_bits("send entry word 0x0c", address + 0x0c, read_be32(e + 0x0c), 0xffff0000);
    } else {
      if (read_be32(e + 0x08) != 1) ADD_FAILURE() << "send entry control 0x" << std::hex << read_be32(e + 0x08);
      reg_device::check_bits("send entry word 0x0c", address + 0x0c, read_be32(e + 0x0c), 0);
    }
    if (qp.service == 3) {
      uint32_t pd = read_be32(e + 0x10);
      if ((pd & 0xffffff) != 0x123456 || (pd >> 24) != qp.port)
        ADD_FAILURE() << "address segment port and protection domain 0x" << std::hex << pd;
      reg_device::check_bits("address segment word 0x14", address + 0x14, read_be32(e + 0x14), 0x0080ffff);
      reg_device::check_bits("address segment word 0x18", address + 0x18, read_be32(e + 0x18), 0x00003f00);
      if ((read_be32(e + 0x18) & 0x3000) != 0x3000) ADD_FAILURE() << "address segment word 0x18 without 0x3000";
      reg_device::check_bits("address segment word 0x1c", address + 0x1c, read_be32(e + 0x1c), 0xf0000000);
      reg_device::check_bits("address segment word 0x30", address + 0x30, read_be32(e + 0x30), 0x00ffffff);
    }
    // Data segments: after the address segment for UD, after the control
    // part otherwise, and two (headers, payload) for management packets.
    std::vector<uint32_t> segments;
    if (qp.service == 3) segments = {0x40};
    else if (qp.service == 7) segments = {0x10, 0x20};
    else segments = {0x10};
    for (uint32_t at : segments)
      if (read_be32(e + at + 4) != memory_key) ++key_faults;
    sent.push_back({qpn, address, size, std::vector<uint8_t>(e, e + wqe_bytes)});
    uint8_t fields[28] = {};
    store32(fields + 0x00, qpn);
    store32(fields + 0x18, static_cast<uint32_t>(address));
    bool failed = failing_sends > 0;
    if (failed) --failing_sends;
    // An error completion says by its opcode alone which side it is for.
    write_cqe(qp.send_cqn, fields, failed ? cqe_send_error : opcode_send, !failed);
    qp.send_link = address;
    qp.sent++;
  }
}

bool mt25218_model::deliver(uint32_t qpn, const std::vector<uint8_t>& bytes, const delivery& how) {
  auto it = qps.find(qpn & 0xffffff);
  if (it == qps.end()) return false;
  queue_pair& qp = it->second;
  uint32_t posted = record_counter(qp.recv_record, qpn, kind_recv) & 0xffff;
  if (posted == (qp.received & 0xffff)) return false;
  const uint8_t* e = dma_at(qp.recv_next, rqe_bytes);
  if (!e) return false;
  // The adapter counts its place in the ring by the size the context gave
  // it; the links the driver wrote must agree with that count.
  if (qp.recv_next != qp.recv_ring + (qp.received % qp.recv_entries) * rqe_bytes) {
    ADD_FAILURE() << "receive entry at 0x" << std::hex << qp.recv_next << " is not entry " << std::dec
                  << qp.received % qp.recv_entries << " of a ring of " << qp.recv_entries;
    ++link_faults;
  }
  // The entry's size word counts its 16-byte parts: the link and one data
  // segment. Another size would have the adapter scatter into parts the
  // driver never filled.
  if (read_be32(e + 0x04) != rqe_units) {
    ADD_FAILURE() << "receive entry size " << read_be32(e + 0x04) << " at 0x" << std::hex << qp.recv_next;
    ++link_faults;
  }
  uint32_t room = read_be32(e + 0x10);
  uint32_t key = read_be32(e + 0x14);
  uint64_t address = load64(e + 0x18);
  bool error = how.error;
  if (key != memory_key) {
    // An empty entry (or a foreign key) is a protection error.
    ++key_faults;
    error = true;
  }
  if (!error && bytes.size() <= room) {
    if (uint8_t* to = dma_at(address, bytes.size())) std::memcpy(to, bytes.data(), bytes.size());
  } else if (!error) {
    error = true;
  }
  uint8_t fields[28] = {};
  store32(fields + 0x00, qpn);
  store32(fields + 0x08, how.remote_qpn);
  store32(fields + 0x0c, how.lid | (how.grh ? 1u << 23 : 0) | how.sl << 28);
  store32(fields + 0x14, how.length < 0 ? static_cast<uint32_t>(bytes.size()) : static_cast<uint32_t>(how.length));
  store32(fields + 0x18, how.entry_address < 0 ? static_cast<uint32_t>(qp.recv_next)
                                                : static_cast<uint32_t>(how.entry_address));
  uint64_t next = uint64_t{qp.upper} << 32 | (read_be32(e) & ~0x3fu);
  write_cqe(qp.recv_cqn, fields, error ? cqe_recv_error : cqe_received, false);
  qp.recv_next = next;
  qp.received++;
  return true;
}

bool mt25218_model::write_cqe(uint32_t cqn, const uint8_t fields[28], uint8_t opcode, bool send) {
  auto it = cqs.find(cqn);
  if (it == cqs.end()) {
    ADD_FAILURE() << "completion for unknown completion queue " << cqn;
    return false;
  }
  completion_queue& cq = it->second;
  uint32_t consumed = record_counter(cq.consumer_record, cqn, kind_cq_consumer);
  if (cq.produced - consumed >= cq.entries) {
    ++overflows;
    return false;
  }
  uint8_t* cqe = dma_at(cq.ring + (cq.produced % cq.entries) * 32, 32);
  if (!cqe) return false;
  if (!(cqe[31] & hw_owned)) ++owner_faults;
  std::memcpy(cqe, fields, 28);
  cqe[28] = opcode;
  cqe[29] = send ? 0x80 : 0;
  cqe[30] = 0;
  cqe[31] = 0;  // handed to the driver
  cq.produced++;
  return true;
}

bool mt25218_model::port_event(uint32_t port, bool active) {
  if (!eq.live) return false;
  if (eq.produced - eq.consumed >= eq.entries) {
    ++overflows;
    return false;
  }
  uint8_t* e = dma_at(eq.ring + (eq.produced % eq.entries) * 32, 32);
  if (!e) return false;
  if (!(e[31] & hw_owned)) ++owner_faults;
  std::memset(e, 0, 31);
  store32(e, 9u << 16 | (active ? 4u : 0u));
  store32(e + 0x0c, port << 28);
  e[31] = 0;
  eq.produced++;
  return true;
}

}  // namespace vesk::test
