#include "support/fake_regs.h"

#include "support/fake_platform.h"

namespace vesk::test {
namespace {

uint64_t width_mask(uint32_t bytes) { return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1; }

uint64_t model_read(reg_model* model, uint32_t reg, uint32_t bytes) {
  return static_cast<reg_device*>(model)->read(reg, bytes);
}
void model_write(reg_model* model, uint32_t reg, uint32_t bytes, uint64_t value) {
  static_cast<reg_device*>(model)->write(reg, bytes, value);
}

constexpr reg_model_ops device_ops = {.read = model_read, .write = model_write};

}  // namespace

reg_device::reg_device() : reg_model{&device_ops} {}

uint64_t reg_device::read(uint32_t reg, uint32_t bytes) {
  std::optional<uint64_t> hooked;
  if (auto h = hooks.find(reg); h != hooks.end() && h->second.read) {
    auto it = regs.try_emplace(reg, unset).first;
    hooked = h->second.read(it->second, bytes);
  } else if (on_read) {
    hooked = on_read(reg, bytes);
  }
  uint64_t value;
  if (hooked) {
    value = *hooked;
  } else {
    auto it = regs.find(reg);
    value = it == regs.end() ? unset : it->second;
  }
  value &= width_mask(bytes);
  log.push_back({false, reg, bytes, value});
  return value;
}

void reg_device::write(uint32_t reg, uint32_t bytes, uint64_t value) {
  value &= width_mask(bytes);
  if (take_write && take_write(reg, bytes, value)) return;
  log.push_back({true, reg, bytes, value});
  if (auto h = hooks.find(reg); h != hooks.end() && h->second.write) {
    auto it = regs.try_emplace(reg, unset).first;
    h->second.write(it->second, value, bytes);
  } else {
    regs[reg] = value;
  }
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

port_window::port_window(reg_device& device, uint16_t base, uint16_t size)
    : base_(base), saved_in_(state().port_in), saved_out_(state().port_out) {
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

port_window::~port_window() {
  state().port_in = saved_in_;
  state().port_out = saved_out_;
}

}  // namespace vesk::test
