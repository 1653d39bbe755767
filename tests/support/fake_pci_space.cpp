/*
 * Keeps each function's configuration bytes in a map and records reads and writes in one log that
 * the query methods filter. Code that goes through the platform table arrives by way of the two
 * adapter functions, which unpack the location and call the shared space. They take effect while a
 * pci_platform object exists, and pci_reset drops functions and log together.
 */
#include "support/fake_pci_space.h"

namespace vesk::test {
namespace {

constexpr uint32_t bar_first = 0x10;
constexpr uint32_t bar_last = 0x24;

uint32_t all_ones(uint32_t bytes) { return bytes >= 4 ? 0xffffffffu : (1u << (8 * bytes)) - 1; }

// The flag bits a BAR keeps whatever is written.
uint32_t bar_flag_mask(uint32_t current) { return (current & 1) ? 0x3u : 0xfu; }

}  // namespace

pci_function_model& pci_space::add(uint16_t busdevfn, uint16_t vendor, uint16_t device) {
  pci_function_model& f = functions[busdevfn];
  // Starting from a fresh model drops the registers, BAR sizes and hooks of a function added
  // earlier at the same address.
  f = pci_function_model{};
  f.set16(0x00, vendor);
  f.set16(0x02, device);
  return f;
}

uint32_t pci_space::read(uint16_t busdevfn, uint32_t reg, uint32_t bytes) {
  uint32_t value = all_ones(bytes);
  auto it = functions.find(busdevfn);
  if (it != functions.end() && reg + bytes <= it->second.config.size()) {
    // The hook runs before the bytes are gathered, so what it changes shows up in this same read.
    if (it->second.before_read) it->second.before_read(reg, bytes);
    value = 0;
    for (uint32_t i = 0; i < bytes; i++) value |= uint32_t(it->second.config[reg + i]) << (8 * i);
  }
  log.push_back({false, busdevfn, reg, bytes, value});
  return value;
}

void pci_space::write(uint16_t busdevfn, uint32_t reg, uint32_t bytes, uint32_t value) {
  // Logged ahead of the checks, so a write to an absent function or an ignored BAR still appears
  // in the log.
  log.push_back({true, busdevfn, reg, bytes, value});
  auto it = functions.find(busdevfn);
  if (it == functions.end() || reg + bytes > it->second.config.size()) return;
  pci_function_model& f = it->second;
  if (bytes == 4 && reg >= bar_first && reg <= bar_last && (reg & 3) == 0) {
    uint32_t size = f.bar_size[(reg - bar_first) / 4];
    if (!size) return;
    uint32_t current = f.get32(reg);
    uint32_t flags = bar_flag_mask(current);
    // With size 0x1000 and current flags 0xc, writing 0xffffffff stores 0xfffff00c: address bits
    // below the size read as 0 and the flags survive.
    f.set32(reg, (value & ~(size - 1) & ~flags) | (current & flags));
    return;
  }
  for (uint32_t i = 0; i < bytes; i++) f.config[reg + i] = uint8_t(value >> (8 * i));
  if (f.after_write) f.after_write(reg, bytes, value);
}

std::vector<pci_access> pci_space::writes_to(uint16_t busdevfn, uint32_t reg) const {
  std::vector<pci_access> found;
  for (const pci_access& a : log)
    if (a.write && a.busdevfn == busdevfn && a.reg == reg) found.push_back(a);
  return found;
}

size_t pci_space::reads_of(uint16_t busdevfn, uint32_t reg) const {
  size_t n = 0;
  for (const pci_access& a : log)
    if (!a.write && a.busdevfn == busdevfn && a.reg == reg) n++;
  return n;
}

pci_space& pci() {
  static pci_space space;
  return space;
}

void pci_reset() { pci() = pci_space{}; }

namespace {

// The location holds the register in its low 16 bits and the power of two of the width above them:
// 0x20010 is a 4-byte access at 0x10.
int space_read(uint16_t busdevfn, uint32_t location, uint32_t* value) {
  *value = pci().read(busdevfn, location & 0xffff, 1u << (location >> 16));
  return 0;
}

int space_write(uint16_t busdevfn, uint32_t location, uint32_t value) {
  pci().write(busdevfn, location & 0xffff, 1u << (location >> 16), value);
  return 0;
}

}  // namespace

// The current table is copied and two entries replaced. The global pointer then refers to a member
// of this object, so nested objects must end in reverse order of creation.
pci_platform::pci_platform() : saved_(platform), ops_(*platform) {
  ops_.pci_read_config = space_read;
  ops_.pci_write_config = space_write;
  platform = &ops_;
}

pci_platform::~pci_platform() { platform = saved_; }

}  // namespace vesk::test
