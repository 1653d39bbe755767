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
    {0x04d, 0, false, 8, false},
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
  if (toggle == toggle_) ++toggle_faults;
  toggle_ = toggle;
  mt_command c{word & 0xfff, word >> 12 & 0xf, be(hcr_in_mod), {}};
  const shape* s = nullptr;
  for (const shape& each : shapes)
    if (each.opcode == c.opcode) s = &each;
  if (!s) {
    ADD_FAILURE() << "command 0x" << std::hex << c.opcode << " is none the firmware knows";
    put_be(hcr_go_status, 0xff000000 | toggle << 21);
    return;
  }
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
    switch (c.opcode) {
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
      default:
        if (out) std::memset(out, 0, s->out_length);
        break;
    }
  }
  put_be(hcr_go_status, status << 24 | toggle << 21);
}

}  // namespace vesk::test
