#include "support/fake_mt25408.h"

#include <gtest/gtest.h>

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
  uint32_t opcode;
  uint32_t in_length;
  bool in_mailbox;
  uint32_t out_length;
  bool out_mailbox;
};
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

uint32_t load32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

mt25408_model::mt25408_model(bench_function& fn) : limits(256, 0), fn_(fn) {
  // The send doorbell in the doorbell window: the queue pair's number
  // shifted up by 8.
  fn_.bar2().on_write = [this](uint32_t reg, uint32_t, uint64_t value) {
    if (reg == 0x80014) doorbell(__builtin_bswap32(static_cast<uint32_t>(value)) >> 8);
  };
  // Reserved: 2^4 queue pairs, 2^1 receive-queue entries, 2^3 completion
  // queues, 4 event queues, 2^4 translation entries, 2^4 memory keys; two
  // ports, sensing, one doorbell page; entry sizes.
  set_limit(0x10, 4u << 8);
  set_limit(0x14, 1u << 28);
  set_limit(0x18, 3u << 8 | 4u << 24);
  set_limit(0x20, 4u << 28 | 4u << 8);
  set_limit(0x34, 2);
  set_limit(0x44, 1u << 12);
  set_limit(0x48, 1u << 28);
  set_limit(0x80, 256);
  set_limit(0x84, 64 | 128u << 16);
  set_limit(0x88, 64 | 64u << 16);
  set_limit(0x8c, 64 | 32u << 16);
  set_limit(0x90, 64 | 8u << 16);
  fn_.regs.on_write = [this](uint32_t reg, uint32_t, uint64_t value) {
    if (reg == hcr_go_status) {
      uint32_t word = __builtin_bswap32(static_cast<uint32_t>(value));
      if (word & go_bit) command(word);
    } else if (reg == reset_register && __builtin_bswap32(static_cast<uint32_t>(value)) == 1) {
      ++resets;
      toggle_ = 0;
      firmware_running = false;
      put_be(hcr_go_status, 0);
    }
  };
}

uint64_t mt25408_model::translate(uint32_t mtt_base, uint32_t offset) const {
  auto it = mtt_.find(mtt_base);
  if (it == mtt_.end()) {
    ADD_FAILURE() << "no translation entry at table address 0x" << std::hex << mtt_base;
    return 0;
  }
  return it->second + offset;
}

void mt25408_model::write_cqe(uint32_t cqn, uint32_t qpn, bool send, uint32_t counter, uint32_t bytes,
                              uint8_t opcode, uint32_t remote_qpn) {
  auto it = cqs.find(cqn);
  if (it == cqs.end()) {
    ADD_FAILURE() << "completion for unknown completion queue " << cqn;
    return;
  }
  ring_cq& cq = it->second;
  uint8_t* cqe = dma_at(cq.ring + (cq.produced % cq.entries) * 32, 32);
  if (!cqe) return;
  std::memset(cqe, 0, 28);
  store32(cqe + 0x00, qpn);
  store32(cqe + 0x08, remote_qpn);
  store32(cqe + 0x14, bytes);
  store32(cqe + 0x18, counter << 16);
  // The owner bit is set on odd laps of the ring.
  uint8_t owner = (cq.produced / cq.entries) & 1 ? 0x80 : 0;
  cqe[31] = static_cast<uint8_t>(owner | (send ? 0x40 : 0) | opcode);
  cq.produced++;
}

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
    uint32_t word = load32(e);
    bool lap_owner = (qp.sent / qp.send_entries) & 1;
    if (word == 0xffffffff || (word & 0x1f) != 0x0a) return;  // nothing posted
    if (((word >> 31) != 0) != lap_owner) return;             // an entry of the last lap
    sent.push_back({qpn, std::vector<uint8_t>(e, e + 128)});
    write_cqe(qp.send_cqn, qpn, true, static_cast<uint32_t>(qp.sent & 0xffff), 0, send_completion_opcode, 0);
    qp.sent++;
  }
}

bool mt25408_model::deliver(uint32_t qpn, const std::vector<uint8_t>& bytes, uint32_t remote_qpn, uint8_t opcode,
                            int64_t length) {
  auto it = qps.find(qpn & 0xffffff);
  if (it == qps.end()) return false;
  ring_qp& qp = it->second;
  const uint8_t* db = dma_at(qp.recv_doorbell, 4);
  if (!db || (load32(db) & 0xffff) == (qp.received & 0xffff)) return false;
  const uint8_t* rqe = dma_at(qp.recv_ring + (qp.received % qp.recv_entries) * 16, 16);
  if (!rqe) return false;
  uint32_t room = load32(rqe);
  uint64_t address = uint64_t{load32(rqe + 8)} << 32 | load32(rqe + 12);
  if (bytes.size() <= room) {
    if (uint8_t* to = dma_at(address, bytes.size())) std::memcpy(to, bytes.data(), bytes.size());
  }
  write_cqe(qp.recv_cqn, qpn, false, static_cast<uint32_t>(qp.received & 0xffff),
            length < 0 ? static_cast<uint32_t>(bytes.size()) : static_cast<uint32_t>(length), opcode, remote_qpn);
  qp.received++;
  return true;
}

void mt25408_model::port_event(uint32_t port, bool active) {
  uint8_t* e = dma_at(eq_ring + (eq_produced % 8) * 32, 32);
  if (!e) return;
  std::memset(e, 0, 32);
  store32(e, 9u << 16 | (active ? 4u : 0u));
  store32(e + 0x0c, port << 28);
  e[31] = (eq_produced / 8) & 1 ? 0x80 : 0;
  eq_produced++;
}

void mt25408_model::set_limit(uint32_t at, uint32_t value) { store32(&limits[at], value); }

std::vector<uint32_t> mt25408_model::opcodes() const {
  std::vector<uint32_t> out;
  for (const mt_command& c : commands) out.push_back(c.opcode);
  return out;
}

uint32_t mt25408_model::be(uint32_t reg) const {
  auto it = fn_.regs.regs.find(reg);
  return it == fn_.regs.regs.end() ? 0 : __builtin_bswap32(static_cast<uint32_t>(it->second));
}

void mt25408_model::put_be(uint32_t reg, uint32_t value) { fn_.regs.regs[reg] = __builtin_bswap32(value); }

void mt25408_model::command(uint32_t word) {
  uint32_t toggle = word & toggle_bit ? 1 : 0;
  if (no_toggle) {
    if (toggle) ++toggle_faults;
  } else {
    if (toggle == toggle_) ++toggle_faults;
    toggle_ = toggle;
  }
  mt_command c{word & 0xfff, word >> 12 & 0xf, be(hcr_in_mod), {}};
  const shape* s = nullptr;
  for (const shape& each : shapes)
    if (each.opcode == c.opcode) s = &each;
  shape family_shape{};
  if (s && mailbox_inputs.count(c.opcode)) {
    family_shape = *s;
    family_shape.in_length = mailbox_inputs.at(c.opcode);
    family_shape.in_mailbox = true;
    s = &family_shape;
  }
  if (!s) {
    ADD_FAILURE() << "command 0x" << std::hex << c.opcode << " is none the firmware knows";
    put_be(hcr_go_status, 0xff000000 | toggle << 21);
    return;
  }
  if (no_toggle && (s->in_length > 512 || s->out_length > 512))
    ADD_FAILURE() << "command 0x" << std::hex << c.opcode << " is larger than a 512-byte mailbox";
  uint64_t in_at = uint64_t{be(hcr_in_high)} << 32 | be(hcr_in_low);
  if (s->in_mailbox) {
    if (const uint8_t* in = dma_at(in_at, s->in_length)) c.input.assign(in, in + s->in_length);
  } else if (s->in_length) {
    c.input.resize(8);
    store32(&c.input[0], be(hcr_in_high));
    store32(&c.input[4], be(hcr_in_low));
  }
  size_t index = commands.size();
  commands.push_back(c);
  if (stuck) return;
  uint32_t status = 0;
  if (fail_at >= 0 && index == static_cast<size_t>(fail_at)) {
    status = 1;
  } else {
    uint64_t out_at = uint64_t{be(hcr_out_high)} << 32 | be(hcr_out_low);
    uint8_t* out = s->out_mailbox ? dma_at(out_at, s->out_length) : nullptr;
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
        uint64_t virt = uint64_t{load32(e)} << 32 | (load32(e + 4) & ~0xfffu);
        uint64_t phys = uint64_t{load32(e + 8)} << 32 | (load32(e + 12) & ~0xfffu);
        uint64_t size = uint64_t{4096} << (load32(e + 12) & 0x1f);
        dma_at(phys, size);
        mappings.push_back({c.opcode, virt, phys, size});
        break;
      }
      case 0x025:
        if (out) {
          std::memset(out, 0, 64);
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
        }
        break;
      case 0x04d:
        put_be(hcr_out_high, 0);
        put_be(hcr_out_low, sensed_type);
        break;
      case 0x011:
        if (c.input.size() == 24) {
          uint64_t phys = uint64_t{load32(&c.input[16])} << 32 | (load32(&c.input[20]) & ~7u);
          if (!(load32(&c.input[20]) & 1)) ADD_FAILURE() << "translation entry not marked present";
          mtt_[load32(&c.input[4])] = phys;
        }
        break;
      case 0x013:
        if (c.input.size() == 64) {
          eq_ring = translate(load32(&c.input[0x1c]), load32(&c.input[0x08]));
          eq_produced = 0;
        }
        break;
      case 0x016:
        if (c.input.size() == 64) {
          ring_cq cq;
          cq.entries = 1u << (load32(&c.input[0x0c]) >> 24);
          cq.ring = translate(load32(&c.input[0x1c]), load32(&c.input[0x08]));
          cq.doorbell = uint64_t{load32(&c.input[0x38])} << 32 | load32(&c.input[0x3c]);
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
          uint32_t sizes = load32(x + 0x10);
          qp.send_entries = 1u << (sizes >> 11 & 0xf);
          qp.recv_entries = 1u << (sizes >> 19 & 0xf);
          qp.send_ring = translate(load32(x + 0xd4), load32(x + 0x98) & 0xfc0);
          qp.recv_ring = qp.send_ring + qp.send_entries * 128;
          qp.send_cqn = load32(x + 0x84);
          qp.recv_cqn = load32(x + 0xa4);
          qp.recv_doorbell = uint64_t{load32(x + 0xa8)} << 32 | load32(x + 0xac);
          qps[c.in_mod & 0xffffff] = qp;
        }
        break;
      case 0x021: qps.erase(c.in_mod & 0xffffff); break;
      case 0x024:
        ++local_mads;
        if (out && c.input.size() == 256) {
          std::memset(out, 0, 512);
          std::memcpy(out, c.input.data(), 256);
          if (local_mad) {
            local_mad(c.in_mod, out);
          } else {
            out[3] = 0x81;  // GetResp
          }
        }
        break;
      case 0x027:
        put_be(hcr_out_high, 0);
        put_be(hcr_out_low, c.input.size() == 16 ? c.input[15] & 0x7f : 0);
        break;
      default:
        if (out) std::memset(out, 0, s->out_length);
        break;
    }
  }
  put_be(hcr_go_status, status << 24 | toggle << 21);
}

}  // namespace vesk::test
