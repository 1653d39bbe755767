// A card's block of I/O ports in the fake port space: accesses inside
// [base, base + size) go to the card at their offset, the rest to the
// hooks installed before (or read as a floating bus, all ones). The
// hooks before are put back when the block goes.
#pragma once

#include <cstdint>
#include <functional>

#include "support/fake_platform.h"

namespace vesk::test {

class isa_ports {
 public:
  using in_fn = std::function<uint32_t(uint16_t offset, uint32_t width)>;
  using out_fn = std::function<void(uint16_t offset, uint32_t value, uint32_t width)>;

  isa_ports(uint16_t base, uint16_t size, in_fn in, out_fn out)
      : base_(base), size_(size), in_(std::move(in)), out_(std::move(out)) {
    auto& st = state();
    saved_in_ = st.port_in;
    saved_out_ = st.port_out;
    st.port_in = [this](uint16_t port, uint32_t width) -> uint32_t {
      if (port >= base_ && port < base_ + size_) return in_(static_cast<uint16_t>(port - base_), width);
      return saved_in_ ? saved_in_(port, width) : (width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1);
    };
    st.port_out = [this](uint16_t port, uint32_t value, uint32_t width) {
      if (port >= base_ && port < base_ + size_) return out_(static_cast<uint16_t>(port - base_), value, width);
      if (saved_out_) saved_out_(port, value, width);
    };
  }
  ~isa_ports() {
    state().port_in = saved_in_;
    state().port_out = saved_out_;
  }
  isa_ports(const isa_ports&) = delete;
  isa_ports& operator=(const isa_ports&) = delete;

 private:
  uint16_t base_, size_;
  in_fn in_;
  out_fn out_;
  std::function<uint32_t(uint16_t, uint32_t)> saved_in_;
  std::function<void(uint16_t, uint32_t, uint32_t)> saved_out_;
};

}  // namespace vesk::test
