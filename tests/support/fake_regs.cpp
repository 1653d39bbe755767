/*
 * Serves register accesses from a map of values, with checks and hooks around it. Both directions
 * pass through admit first, which fails the test and records a refusal when the access breaks the
 * declared rules. An admitted access then goes to the register's own hook if it has one, and
 * otherwise to the stored value or the device-wide hook. A port_window feeds the same read and
 * write methods from the fake platform's port hooks.
 */
#include "support/fake_regs.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "support/fake_platform.h"

namespace vesk::test {
namespace {

// Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined; 2 bytes give
// 0xffff.
uint64_t width_mask(uint32_t bytes) { return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1; }

uint64_t model_read(reg_model* model, uint32_t reg, uint32_t bytes) {
  // The downcast holds because the reg_device constructor is what attaches this table to its base.
  return static_cast<reg_device*>(model)->read(reg, bytes);
}
void model_write(reg_model* model, uint32_t reg, uint32_t bytes, uint64_t value) {
  static_cast<reg_device*>(model)->write(reg, bytes, value);
}

constexpr reg_model_ops device_ops = {.read = model_read, .write = model_write};

}  // namespace

reg_device::reg_device() : reg_model{&device_ops} {}

void reg_device::clear() {
  regs.clear();
  unset = 0;
  on_read = nullptr;
  on_write = nullptr;
  take_write = nullptr;
  hooks.clear();
  log.clear();
  refusals.clear();
  declared_.clear();
  ranges_.clear();
}

void reg_device::declare(uint32_t reg, uint32_t widths, uint64_t bits) { declared_[reg] = {widths, bits}; }

// The flag refuses even a write of 0, which an empty bit mask alone would let pass.
void reg_device::declare_read_only(uint32_t reg, uint32_t widths) { declared_[reg] = {widths, 0, true}; }

void reg_device::declare_range(uint32_t first, uint32_t end, uint32_t stride, uint32_t widths, uint64_t bits) {
  ranges_.push_back({first, end, stride, {widths, bits}});
}

// A single declaration wins over a range, and among ranges the earliest declared one wins. With
// first 0x1000 and stride 8, 0x1010 matches and 0x1004 does not. The stride must not be 0.
const reg_device::decl* reg_device::declared(uint32_t reg) const {
  if (auto it = declared_.find(reg); it != declared_.end()) return &it->second;
  for (const range& r : ranges_)
    if (reg >= r.first && reg < r.end && (reg - r.first) % r.stride == 0) return &r.d;
  return nullptr;
}

void reg_device::declare_block(uint32_t first, uint32_t count, uint32_t stride, uint32_t widths, uint64_t bits) {
  for (uint32_t i = 0; i < count; i++) declare(first + i * stride, widths, bits);
}

bool reg_device::check_bits(const char* what, uint64_t where, uint64_t value, uint64_t known) {
  // Value 0x13 against known bits 0x03 leaves 0x10, which is what the failure reports.
  if ((value & ~known) == 0) return true;
  ADD_FAILURE() << what << " at 0x" << std::hex << where << " carries bits 0x" << (value & ~known)
                << " the model does not know (value 0x" << value << ")";
  return false;
}

// Whether the access is one the hardware has; a test failure naming it
// otherwise.
bool reg_device::admit(bool write, uint32_t reg, uint32_t bytes, uint64_t value) {
  char why[160] = "";
  // Written as a subtraction so that a large offset cannot overflow the sum. With length 0x100, 4
  // bytes at 0xfe are refused because only 2 remain.
  if (length && (reg >= length || bytes > length - reg)) {
    std::snprintf(why, sizeof why, "%u-byte %s at 0x%x lies outside the region's 0x%x bytes", bytes,
             write ? "write" : "read", reg, length);
  } else if (strict()) {
    const decl* d = declared(reg);
    if (!d) {
      std::snprintf(why, sizeof why, "%u-byte %s at 0x%x: the model has no register there", bytes, write ? "write" : "read",
               reg);
    } else if (!(d->widths & bytes)) {
      std::snprintf(why, sizeof why, "%u-byte %s at 0x%x: the register is not accessed with that width", bytes,
               write ? "write" : "read", reg);
    } else if (write && d->read_only) {
      std::snprintf(why, sizeof why, "write of 0x%" PRIx64 " to the read-only register at 0x%x", value, reg);
    } else if (write && (value & ~d->bits)) {
      std::snprintf(why, sizeof why, "write of 0x%" PRIx64 " to 0x%x sets bits 0x%" PRIx64 " the register does not act on",
               value, reg, value & ~d->bits);
    }
  }
  if (!why[0]) return true;
  refusals.emplace_back(why);
  ADD_FAILURE() << why;
  return false;
}

uint64_t reg_device::read(uint32_t reg, uint32_t bytes) {
  // A refused read gives all ones and is not logged; the refusal text is its only record.
  if (!admit(false, reg, bytes, 0)) return width_mask(bytes);
  std::optional<uint64_t> hooked;
  if (auto h = hooks.find(reg); h != hooks.end() && h->second.read) {
    // The hook needs a stored value to refer to, so a register never written gets an entry
    // starting at `unset`.
    auto it = regs.try_emplace(reg, unset).first;
    hooked = h->second.read(it->second, bytes);
  } else if (on_read) {
    hooked = on_read(reg, bytes);
  }
  uint64_t value;
  if (hooked) {
    value = *hooked;
  } else {
    // A plain lookup adds no entry, so a later change of `unset` still shows in registers never
    // written.
    auto it = regs.find(reg);
    value = it == regs.end() ? unset : it->second;
  }
  value &= width_mask(bytes);
  log.push_back({false, reg, bytes, value});
  return value;
}

void reg_device::write(uint32_t reg, uint32_t bytes, uint64_t value) {
  // Cut before the checks, so that bits above the access width are not taken for unknown register
  // bits.
  value &= width_mask(bytes);
  if (!admit(true, reg, bytes, value)) return;
  if (take_write && take_write(reg, bytes, value)) return;
  // Logged before the hooks run, so writes that a hook makes itself come later in the log.
  log.push_back({true, reg, bytes, value});
  if (auto h = hooks.find(reg); h != hooks.end() && h->second.write) {
    auto it = regs.try_emplace(reg, unset).first;
    h->second.write(it->second, value, bytes);
  } else {
    regs[reg] = value;
  }
  // Runs also when a per-register hook took the write, and it gets the value written, which may
  // differ from the one stored.
  if (on_write) on_write(reg, bytes, value);
}

std::vector<uint64_t> reg_device::writes_to(uint32_t reg) const {
  std::vector<uint64_t> out;
  for (const reg_access& a : log)
    if (a.write && a.reg == reg) out.push_back(a.value);
  return out;
}

size_t reg_device::reads_of(uint32_t reg) const {
  size_t n = 0;
  for (const reg_access& a : log)
    if (!a.write && a.reg == reg) n++;
  return n;
}

// The lambdas keep a reference to the device, so it must outlive the window. A length the device
// already has is left alone.
port_window::port_window(reg_device& device, uint16_t base, uint16_t size)
    : base_(base), saved_in_(state().port_in), saved_out_(state().port_out) {
  if (!device.length) device.length = size;
  // For base 0x300 and size 0x20, port 0x31f reaches offset 0x1f and port 0x320 goes to the
  // earlier hook.
  auto inside = [base, size](uint16_t port) { return port >= base && port - base < size; };
  state().port_in = [&device, base, inside, prev = saved_in_](uint16_t port, uint32_t width) -> uint32_t {
    if (inside(port)) return static_cast<uint32_t>(device.read(port - base, width));
    if (prev) return prev(port, width);
    return width >= 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  };
  state().port_out = [&device, base, inside, prev = saved_out_](uint16_t port, uint32_t value, uint32_t width) {
    if (inside(port)) return device.write(port - base, width, value);
    if (prev) prev(port, value, width);
  };
}

// Puts back the hooks copied at construction, so overlapping windows must end in reverse order,
// and hooks installed in the meantime are lost.
port_window::~port_window() {
  state().port_in = saved_in_;
  state().port_out = saved_out_;
}

}  // namespace vesk::test
