// The iba7322 model.
#include "support/fake_iba7322.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/fake_platform.h"
#include "support/fake_wire.h"

namespace vesk::test {

namespace {

// Kernel registers.
constexpr uint32_t r_revision = 0x0000;
constexpr uint32_t r_control = 0x0008;
constexpr uint32_t r_gpio_in = 0x00c0;
constexpr uint32_t r_ext_control = 0x00c8;
constexpr uint32_t r_gpio_out = 0x00e0;
constexpr uint32_t r_recv_control = 0x0100;
constexpr uint32_t r_header_count = 0x0118;
constexpr uint32_t r_header_words = 0x0120;
constexpr uint32_t r_eager_base = 0x0138;
constexpr uint32_t r_presence = 0x0198;
constexpr uint32_t r_send_control = 0x01c0;
constexpr uint32_t r_send_areas = 0x01c8;
constexpr uint32_t r_send_status = 0x01e0;
constexpr uint32_t r_header_address = 0x0280;
constexpr uint32_t r_tail_address = 0x0340;
constexpr uint32_t r_serdes_select = 0x0460;
constexpr uint32_t r_serdes_access = 0x0468;
// Per-port registers, at 0x1000 x port.
constexpr uint32_t p_error_status = 0x088;
constexpr uint32_t p_error_clear = 0x090;
constexpr uint32_t p_recv_control = 0x100;
constexpr uint32_t p_bad_context = 0x108;
constexpr uint32_t p_map_low = 0x110;
constexpr uint32_t p_map_high = 0x118;
constexpr uint32_t p_number = 0x170;
constexpr uint32_t p_send = 0x1c0;
constexpr uint32_t p_link_a = 0x280;
constexpr uint32_t p_link_b = 0x2f8;
constexpr uint32_t p_status = 0x540;
constexpr uint32_t p_control = 0x560;
constexpr uint32_t p_control2 = 0x568;
constexpr uint32_t p_link_c = 0x5d8;
// Context pages.
constexpr uint32_t c_pages = 0x200000;
constexpr uint32_t c_stride = 0x10000;
constexpr uint32_t c_header_head = 0x08;
constexpr uint32_t c_eager_head = 0x18;

// Ports count from 1 here, so port 2's status register is 0x2000 + 0x540 = 0x2540. The ports array
// and the p_number register count from 0.
constexpr uint32_t port_reg(uint32_t port, uint32_t offset) { return 0x1000 * port + offset; }

// What the description requires of the registers at probe.
constexpr uint64_t need_recv_control = uint64_t{1} << 47;
constexpr uint64_t need_port_recv = 0x0000038000000000;
constexpr uint64_t need_bad_context = 0xdead0;
constexpr uint64_t need_link_a = 0x1f7;
constexpr uint64_t need_link_b = 9;
constexpr uint64_t need_port_send = 8;
constexpr uint64_t need_send_enable = 4;
constexpr uint64_t link_enable = uint64_t{1} << 61;
constexpr uint64_t link_command_bits = uint64_t{3} << 19;
constexpr uint64_t control_fixed = 0xff43200503;
// Port control 2 as it comes out of reset, and with bits 0, 2-6, 8, 16
// and 17 cleared and 2 and 5 set (worked by hand).
constexpr uint64_t control2_reset[2] = {0x1000003017f, 0x0};
// Port 2 starts from zero yet is held to the same full value, so bits 1 and 40 have to be written
// there, while port 1 keeps them from its reset value.
constexpr uint64_t control2_needed = 0x10000000026;
constexpr uint64_t error_link_changed = uint64_t{1} << 58;

// Send-buffer memory: 128 buffers of 4 KiB numbered 0-127, 64 of 8 KiB
// numbered 128-191.
constexpr uint32_t small_count = 128, small_stride = 4096;
constexpr uint32_t large_first = 128, large_count = 64, large_stride = 8192;
constexpr uint32_t status_words = 6;

// Receive.
constexpr uint32_t map_entries = 9;
constexpr uint64_t eager_valid = uint64_t{1} << 37;
constexpr uint32_t eager_length = 2048;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Contexts 0 and 1 have 1024 entries of 8 bytes (0x2000 bytes), the later ones 4096 (0x8000), so
// context 3 starts at 0x4000 + 0x8000 = 0xc000. eager_offset has to agree with these counts, or
// the arrays would overlap.
uint32_t eager_count(uint32_t c) { return c < 2 ? 1024 : 4096; }
uint64_t eager_offset(uint32_t c) { return c < 2 ? c * 0x2000 : 0x4000 + (c - 2) * 0x8000; }

}  // namespace

// eeprom_device may be null; the two pins then read back as the driver sets them. fn is kept by
// reference and its hooks capture this, so it has to outlive the model.
iba7322_model::iba7322_model(bench_function& fn, line_device* eeprom_device) : eeprom(eeprom_device), fn_(fn) {
  // Room for the context pages past the send buffers.
  fn_.resize_bar0(0x400000);
  declare_registers();
  fn_.regs.on_read = [this](uint32_t reg, uint32_t bytes) { return read(reg, bytes); };
  fn_.regs.on_write = [this](uint32_t reg, uint32_t bytes, uint64_t value) { write(reg, bytes, value); };
  fn_.regs.take_write = [this](uint32_t reg, uint32_t bytes, uint64_t value) {
    return take_write(reg, bytes, value);
  };
  reset_state();
}

// Every register is 64 bits; each is declared with the bits the adapter
// acts on, so that a write of another bit fails the test.
void iba7322_model::declare_registers() {
  reg_device& r = fn_.regs;
  constexpr uint32_t w64 = reg_device::w64;
  constexpr uint64_t read_only = 0;
  r.declare(r_revision, w64, read_only);
  r.declare(r_control, w64, 1);
  r.declare(r_gpio_in, w64, read_only);
  r.declare(r_ext_control, w64, 0xffff00000000000f);  // LEDs, pin output enables
  r.declare(r_gpio_out, w64, 0xffff);
  r.declare(r_recv_control, w64, uint64_t{0x3f} << 20 | need_recv_control);
  r.declare(r_header_count, w64, 0xffff);
  r.declare(r_header_words, w64, 0xffff);
  r.declare(r_eager_base, w64, read_only);
  r.declare(r_presence, w64, read_only);
  r.declare(r_send_control, w64, need_send_enable);
  r.declare(r_send_areas, w64, read_only);
  r.declare(r_send_status, w64, ~uint64_t{0x3f});  // a 64-byte aligned block
  r.declare_block(r_header_address, 6, 8, w64, ~uint64_t{3});
  r.declare_block(r_tail_address, 6, 8, w64, ~uint64_t{3});
  r.declare(r_serdes_select, w64, 0x7);  // enable, chain
  r.declare(r_serdes_access, w64, 0xffffffff0fff0000);  // data, write, address
  for (uint32_t port = 1; port <= 2; ++port) {
    r.declare(port_reg(port, p_error_status), w64, read_only);
    r.declare(port_reg(port, p_error_clear), w64);
    r.declare(port_reg(port, p_recv_control), w64, 0x3f | need_port_recv);
    r.declare(port_reg(port, p_bad_context), w64, 0xfffff);
    r.declare(port_reg(port, p_map_low), w64, 0x3fffffff);  // six 5-bit context numbers
    r.declare(port_reg(port, p_map_high), w64, 0x7fff);     // three more
    r.declare(port_reg(port, p_number), w64, 1);
    r.declare(port_reg(port, p_send), w64, 0xf);
    r.declare(port_reg(port, p_link_a), w64, 0x1ff);
    r.declare(port_reg(port, p_link_b), w64, 0xf);
    r.declare(port_reg(port, p_status), w64, read_only);
    r.declare(port_reg(port, p_control), w64, control_fixed | link_enable | link_command_bits);
    r.declare(port_reg(port, p_control2), w64, control2_reset[0] | control2_needed);
    r.declare(port_reg(port, p_link_c), w64, 1);
  }
  for (uint32_t c = 0; c < 6; ++c) {
    r.declare(c_pages + c * c_stride + c_header_head, w64, 0x7ff | uint64_t{1} << 32);
    r.declare(c_pages + c * c_stride + c_eager_head, w64, 0xfff);
    // Eager entries: the buffer's address >> 11 and the valid bit.
    r.declare_window(static_cast<uint32_t>(eager_base + eager_offset(c)), 8 * eager_count(c), 8, w64,
                     (uint64_t{1} << 38) - 1);
  }
  // Send buffers: a 64-bit control word (length in words, port, lane),
  // then the packet in 32-bit words.
  auto buffers = [&](uint64_t area, uint32_t count, uint32_t stride) {
    for (uint32_t n = 0; n < count; ++n) {
      uint32_t at = static_cast<uint32_t>(area + uint64_t{n} * stride);
      r.declare(at, w64, 0x7ff | uint64_t{1} << 58 | uint64_t{1} << 63);
      r.declare_window(at + 8, stride - 8, 4, reg_device::w32);
    }
  };
  buffers(small_area, small_count, small_stride);
  buffers(large_area, large_count, large_stride);
}

iba7322_model::~iba7322_model() {
  fn_.regs.on_read = nullptr;
  fn_.regs.on_write = nullptr;
  fn_.regs.take_write = nullptr;
}

// Runs at construction and again when the driver sets control bit 0. The register map is filled
// directly, so these values do not pass through write(). Fault counters, sent packets and the
// capture are kept, which lets a test look back across a reset.
void iba7322_model::reset_state() {
  fn_.regs.regs.clear();
  // The output data of the pins comes out of reset high: a pin whose
  // output is enabled before its data bit is cleared drives the bus high.
  fn_.regs.regs[r_gpio_out] = 0x3;
  for (uint32_t port = 1; port <= 2; ++port) {
    fn_.regs.regs[port_reg(port, p_control2)] = control2_reset[port - 1];
    fn_.regs.regs[port_reg(port, p_link_c)] = 1;
    port_model& p = ports[port - 1];
    // Cable, speed, width and delays are left as they were set; the link state, its events and
    // what was still pending are cleared.
    p.state = 0;
    p.errors = 0;
    p.trained_at = p.command_at = never;
  }
  for (context& c : contexts_) c = context{};
  for (uint32_t c = 0; c < 6; ++c) contexts_[c].eager.assign(eager_count(c), 0);
  buffers_.clear();
  ready_order_.clear();
  status_address_ = 0;
  recv_control_ = 0;
  serdes_enabled_ = false;
  serdes_busy_ = 0;
  lanes.clear();
  // Each lane register gets its own value, so a read from the wrong chain or address can be told
  // apart: chain 2 at 0x184 holds 0xa5a50e23 and chain 3 at the same address 0xa5a50e33.
  for (uint32_t chain : {2u, 3u})
    for (uint32_t address : {0x004u, 0x084u, 0x184u, 0x204u})
      lanes[{chain, address}] = 0xa5a50e00 | chain << 4 | address >> 7;
}

uint64_t iba7322_model::stored(uint32_t reg) const {
  auto it = fn_.regs.regs.find(reg);
  return it == fn_.regs.regs.end() ? 0 : it->second;
}

uint64_t iba7322_model::leds() const { return stored(r_ext_control) & 0xf; }

// True when the port's registers hold exactly the required values, apart from link enable and the
// command field, which change in use. Training, sends and receives depend on it, so a single wrong
// register shows as a link that stays down or as packets refused.
bool iba7322_model::port_configured(uint32_t port) const {
  return stored(port_reg(port, p_bad_context)) == need_bad_context &&
         stored(port_reg(port, p_link_a)) == need_link_a && stored(port_reg(port, p_link_b)) == need_link_b &&
         (stored(port_reg(port, p_control)) & ~(link_enable | link_command_bits)) == control_fixed &&
         stored(port_reg(port, p_control2)) == control2_needed && stored(port_reg(port, p_link_c)) == 0 &&
         stored(port_reg(port, p_number)) == port - 1 && stored(port_reg(port, p_send)) == need_port_send;
}

// ---- The link ----

void iba7322_model::set_state(uint32_t port, uint32_t state) {
  // The event is raised on a real change and stays pending until the driver writes its bit to
  // p_error_clear.
  port_model& p = ports[port - 1];
  if (p.state != state) p.errors |= error_link_changed;
  p.state = state;
}

// Link changes have no timer: a deadline that has passed takes effect at the next register access
// or arrival, through settle. Training goes before the command, so when both are due, a link in
// state 0 comes to 1 and a waiting command 2 takes it to 2 in the same call.
void iba7322_model::settle_port(uint32_t port) {
  port_model& p = ports[port - 1];
  uint64_t now = state().now_ns;
  if (p.trained_at != never && now >= p.trained_at) {
    p.trained_at = never;
    if (p.state == 0) set_state(port, 1);
  }
  if (p.command_at != never && now >= p.command_at) {
    p.command_at = never;
    // The link climbs one step at a time: command 3 does nothing in state 1. The deadline is
    // already cleared, so a command that does not fit is used up and must be given again.
    switch (p.command) {
      case 0:
        // Down: the link falls and trains again.
        set_state(port, 0);
        p.trained_at = p.cable ? now + p.training_ns : never;
        break;
      case 1:
        if (p.state != 0) set_state(port, 1);
        break;
      case 2:
        if (p.state == 1) set_state(port, 2);
        break;
      case 3:
        if (p.state == 2) set_state(port, 3);
        break;
    }
  }
}

void iba7322_model::settle() {
  for (uint32_t port = 1; port <= 2; ++port) settle_port(port);
}

// ---- Registers ----

std::optional<uint64_t> iba7322_model::read(uint32_t reg, uint32_t bytes) {
  if (bytes != 8) width_faults++;
  // Due link changes are applied before the register is looked at, so that status and error bits
  // match the time of this read.
  settle();
  switch (reg) {
    case r_revision: return board_type << 32 | 0x0001;
    case r_gpio_in: {
      // Pins 2-15 read high. Pins 0 and 1 are open-drain lines, low when either the driver or the
      // EEPROM pulls them down; pin 0 ends up in bit 48.
      uint64_t levels = 0xfffc;
      for (uint32_t pin = 0; pin < 2; ++pin) {
        bool level = pins_[pin] && (!eeprom || eeprom->line_level(pin));
        if (level) levels |= uint64_t{1} << pin;
      }
      return levels << 48;
    }
    case r_eager_base: return reported_eager_base.value_or(eager_base);
    case r_presence: return presence;
    case r_send_areas: return large_area << 32 | small_area;
    case r_serdes_access: {
      if (serdes_silent) return serdes_data_ & ~(uint64_t{1} << 31);
      // Bit 31 is the ready flag: with serdes_busy_ at 2, two reads come back without it and the
      // third with it.
      if (serdes_busy_ > 0) {
        serdes_busy_--;
        return serdes_data_ & ~(uint64_t{1} << 31);
      }
      return serdes_data_ | uint64_t{1} << 31;
    }
  }
  for (uint32_t port = 1; port <= 2; ++port) {
    const port_model& p = ports[port - 1];
    if (reg == port_reg(port, p_error_status)) return p.errors;
    if (reg == port_reg(port, p_status)) {
      uint64_t status = uint64_t{p.state} << 5;
      if (p.state != 0) status |= (p.ddr ? 1u << 8 : 0) | (p.width_4x ? 1u << 9 : 0);
      return status;
    }
  }
  return std::nullopt;
}

void iba7322_model::write(uint32_t reg, uint32_t bytes, uint64_t value) {
  if (bytes != 8) width_faults++;
  settle();
  // The stored registers are wiped and the PCI command and BAR 0 set to 0, so a driver has to
  // restore its configuration and program the adapter anew. The early return keeps the rest of
  // this method from acting on the write.
  if (reg == r_control && (value & 1)) {
    resets++;
    reset_state();
    // A reset loses the function's configuration: the driver puts it back.
    fn_.config().set16(pci_reg_command, 0);
    fn_.config().set32(pci_reg_bar0, 0);
    return;
  }
  if (reg == r_ext_control || reg == r_gpio_out) return gpio_changed();
  // The mask picks out contexts that go from off to on; context 2 is bit 22. One that stays
  // enabled keeps its positions when the register is rewritten for another, which is why
  // recv_control_ holds the previous value until the loop is done.
  if (reg == r_recv_control) {
    // Enabling a context starts its header queue and eager array afresh.
    for (uint32_t c = 0; c < 6; ++c)
      if ((value & ~recv_control_) >> (20 + c) & 1) {
        context& ctx = contexts_[c];
        ctx.tail = ctx.head = ctx.eager_tail = 0;
      }
    recv_control_ = value;
    return;
  }
  if (reg == r_send_status) {
    status_address_ = value;
    return;
  }
  if (reg == r_serdes_select) {
    serdes_enabled_ = value & 1;
    serdes_chain_ = static_cast<uint32_t>(value >> 1);
    return;
  }
  if (reg == r_serdes_access) return serdes_access(value);
  for (uint32_t c = 0; c < 6; ++c) {
    if (reg == r_header_address + 8 * c) {
      if (value & 3) recv_faults++;
      contexts_[c].header_queue = value;
      return;
    }
    if (reg == r_tail_address + 8 * c) {
      if (value & 3) recv_faults++;
      contexts_[c].tail_address = value;
      return;
    }
    if (reg == c_pages + c * c_stride + c_header_head) {
      // The driver writes the head in 32-bit words, while the model keeps it in bytes like the
      // tail, so that arrive can compare the two. The cast drops bit 32, which is not part of the
      // position.
      contexts_[c].head = static_cast<uint32_t>(value) * 4;
      return;
    }
    if (reg == c_pages + c * c_stride + c_eager_head) {
      contexts_[c].eager_head = static_cast<uint32_t>(value);
      return;
    }
  }
  uint32_t index = 0;
  if (int c = eager_context(reg, &index); c >= 0) {
    contexts_[c].eager[index] = value;
    return;
  }
  for (uint32_t port = 1; port <= 2; ++port) {
    port_model& p = ports[port - 1];
    if (reg == port_reg(port, p_error_clear)) {
      p.errors &= ~value;
      return;
    }
    if (reg == port_reg(port, p_control)) {
      uint64_t now = state().now_ns;
      // Disabling takes the link down at once and cancels what is pending, so an old command
      // cannot act after the port is enabled again.
      if (!(value & link_enable)) {
        set_state(port, 0);
        p.trained_at = p.command_at = never;
        return;
      }
      // A write while training is under way keeps its deadline. Training needs a cable and the
      // complete port setup, so enabling the port before its other registers are right leaves the
      // link down until p_control is written again.
      if (p.state == 0 && p.trained_at == never && p.cable && port_configured(port))
        p.trained_at = now + p.training_ns;
      // The command field is acted on at every write; down retrains.
      uint32_t command = static_cast<uint32_t>(value >> 19 & 3);
      // With the link down there is nothing to take down. Queuing the command would later set a
      // new training deadline and delay the training started just above.
      if (command == 0 && p.state == 0) return;
      p.command = command;
      p.command_at = p.command_ns == never ? never : now + p.command_ns;
      return;
    }
  }
}

// A pin is low when its output is enabled with data 0, and high otherwise. Both registers are read
// from the map, so it has to hold the new value before this runs.
void iba7322_model::gpio_changed() {
  uint64_t enables = stored(r_ext_control) >> 48;
  uint64_t data = stored(r_gpio_out);
  for (uint32_t pin = 0; pin < 2; ++pin) {
    bool driven = enables >> pin & 1;
    bool high = data >> pin & 1;
    // Counted at each write that finds the pin driven high, changed or not: on an open-drain bus a
    // line is let go by turning its output off.
    if (driven && high) driven_high++;
    bool level = !driven || high;
    if (level != pins_[pin]) {
      pins_[pin] = level;
      if (eeprom) eeprom->line_changed(pin, level);
    }
  }
}

// Address in bits 16-26, write flag in bit 27, data in the upper half. A refused access is counted
// and leaves the previous result in place, so the driver reads stale data and not an error.
void iba7322_model::serdes_access(uint64_t value) {
  if (!serdes_enabled_) {
    serdes_faults++;
    return;
  }
  uint32_t address = static_cast<uint32_t>(value >> 16 & 0x7ff);
  bool is_write = value & 0x8000000;
  auto lane = lanes.find({serdes_chain_, address});
  if (lane == lanes.end()) {
    serdes_faults++;
    return;
  }
  if (is_write) lane->second = static_cast<uint32_t>(value >> 32);
  serdes_data_ = uint64_t{lane->second} << 32 | (value & 0xffffffff & ~(uint64_t{1} << 31));
  serdes_busy_ = serdes_busy_reads;
}

// ---- Send ----

int iba7322_model::buffer_at(uint32_t reg, uint32_t* offset) const {
  // small_area + 0x3008 is buffer 3 at offset 8, and large_area + 0x4000 is buffer 128 + 2 = 130.
  // The offset is set on a hit; with -1 it is left alone.
  if (reg >= small_area && reg < small_area + small_count * small_stride) {
    *offset = (reg - small_area) % small_stride;
    return static_cast<int>((reg - small_area) / small_stride);
  }
  if (reg >= large_area && reg < large_area + uint64_t{large_count} * large_stride) {
    *offset = (reg - large_area) % large_stride;
    return static_cast<int>(large_first + (reg - large_area) / large_stride);
  }
  return -1;
}

bool iba7322_model::take_write(uint32_t reg, uint32_t bytes, uint64_t value) {
  uint32_t offset = 0;
  int number = buffer_at(reg, &offset);
  if (number < 0) return false;
  buffer& b = buffers_[number];
  if (offset == 0 && bytes == 8) {
    if (b.filling || b.busy) send_faults++;
    // The generation flips when a buffer is claimed, not when its packet has gone out; busy then
    // stays set until step() deals with the buffer.
    b = buffer{!b.generation, true, true, false};
    b.port = static_cast<uint32_t>(value >> 58 & 1) + 1;
    b.management_lane = value >> 63;
    // The length is one more than the data words that follow, since the driver does not write the
    // CRC: 8 announces 7 words.
    uint32_t words = static_cast<uint32_t>(value & 0x7ff);
    b.words = words > 0 ? words - 1 : 0;
    return true;
  }
  // Words must come in order, each at the offset given by the count already taken: after two words
  // the next belongs at 8 + 2 * 4 = 16. A word before the control word or past the length finds
  // filling false and is a fault.
  if (bytes != 4 || offset < 8 || !b.filling || (offset - 8) / 4 != b.data.size()) {
    send_faults++;
    return true;
  }
  b.data.push_back(static_cast<uint32_t>(value));
  if (b.data.size() == b.words) {
    b.filling = false;
    b.ready = true;
    ready_order_.push_back(static_cast<uint32_t>(number));
  }
  return true;
}

uint32_t iba7322_model::buffer_status(uint32_t number) const {
  auto it = buffers_.find(number);
  if (it == buffers_.end()) return 0;
  return (it->second.generation ? 1 : 0) | (it->second.busy ? 2 : 0);
}

// Sends the completed buffers in the order they were filled, then rewrites the status block, also
// while hold_sends keeps them waiting. Nothing else updates that block, so a driver that polls it
// sees no change until a step has run.
void iba7322_model::step() {
  if (!hold_sends) {
    for (uint32_t number : ready_order_) {
      buffer& b = buffers_[number];
      // The buffer is given back before the port check, so a refused packet frees it too and
      // leaves its trace in send_refused.
      b.ready = false;
      b.busy = false;
      if (stored(r_send_control) != need_send_enable || !port_configured(b.port)) {
        send_refused++;
        continue;
      }
      sent_packet p{number, b.port, b.management_lane, {}};
      for (uint32_t word : b.data)
        for (int k = 0; k < 4; ++k) p.wire.push_back(static_cast<uint8_t>(word >> (8 * k)));
      p.wire.resize(p.wire.size() + 6, 0);
      capture.add(p.wire.data(), p.wire.size());
      sent.push_back(std::move(p));
    }
    ready_order_.clear();
  }
  if (status_address_ == 0) return;
  uint8_t* block = dma_at(status_address_, status_words * 8);
  if (!block) return;
  for (uint32_t w = 0; w < status_words; ++w) {
    uint64_t word = 0;
    // Two bits per buffer, 32 buffers to a word: buffer 40 is word 1 with k = 8, its generation in
    // bit 16 and busy in bit 17.
    for (uint32_t k = 0; k < 32; ++k) word |= uint64_t{buffer_status(w * 32 + k)} << (2 * k);
    memcpy(block + 8 * w, &word, 8);
  }
}

// ---- Receive ----

int iba7322_model::eager_context(uint32_t reg, uint32_t* index) const {
  for (uint32_t c = 0; c < 6; ++c) {
    uint64_t start = eager_base + eager_offset(c);
    if (reg >= start && reg < start + 8 * eager_count(c)) {
      if ((reg - start) % 8) return -1;
      *index = static_cast<uint32_t>((reg - start) / 8);
      return static_cast<int>(c);
    }
  }
  return -1;
}

bool iba7322_model::context_enabled(uint32_t port, uint32_t c) const {
  // Four switches have to agree: the adapter-wide enable, the context's bit there, the port's
  // three receive bits and the port's own bit for the context. For context 2 these are bit 22 of
  // r_recv_control and bit 2 of p_recv_control. The port setup must be complete as well.
  return (stored(r_recv_control) & need_recv_control) && (stored(r_recv_control) >> (20 + c) & 1) &&
         (stored(port_reg(port, p_recv_control)) & need_port_recv) == need_port_recv &&
         (stored(port_reg(port, p_recv_control)) >> c & 1) && port_configured(port);
}

void iba7322_model::write_tail(uint32_t c, uint32_t value) {
  if (uint8_t* at = dma_at(contexts_[c].tail_address, 4)) memcpy(at, &value, 4);
}

// Takes a packet as it lies on the wire, CRCs included. The payload is placed first, then the
// header entry, and the tail last, because a moved tail tells the driver that the entry is
// complete. On false no entry was written and the tail has not moved.
bool iba7322_model::arrive(uint32_t port, const arrival& a) {
  settle();
  const bytes& w = a.wire;
  capture.add(w.data(), w.size());
  // The shortest packet has an LRH of 8 bytes, BTH and DETH with 20, and 6 for the two CRCs.
  if (w.size() < 8 + 20 + 6) {
    dropped++;
    return false;
  }
  bool grh = (w[1] & 3) == 3;
  size_t header_length = 8 + (grh ? 40 : 0) + 12 + 8;
  uint32_t dqpn = read_be32(&w[8 + (grh ? 40 : 0) + 4]) & 0xffffff;
  // The context map: 5-bit contexts for QPNs 0-17, two QPNs an entry; any
  // other QPN goes to the first entry's context.
  uint64_t map = stored(port_reg(port, p_map_low)) | stored(port_reg(port, p_map_high)) << 30;
  // QPN 13 uses entry 6, bits 30-34, which is the lowest field of p_map_high; QPN 18 lies past the
  // map and uses entry 0.
  uint32_t entry = dqpn / 2 < map_entries ? dqpn / 2 : 0;
  uint32_t c = static_cast<uint32_t>(map >> (5 * entry) & 0x1f);
  // A map field can hold up to 31, so c is checked before it is used as an index. The LRH length
  // counts words without the VCRC: 256 payload bytes give 8 + 20 + 256 + 4 = 288 bytes or 72
  // words, and 72 * 4 + 2 = 290 on the wire.
  if (c >= 6 || !context_enabled(port, c) || (be16(&w[4]) & 0x7ff) * 4u + 2 != w.size()) {
    dropped++;
    return false;
  }
  context& ctx = contexts_[c];
  last_context = c;
  uint32_t entry_length = static_cast<uint32_t>(stored(r_header_words)) * 4;
  uint32_t queue_length = static_cast<uint32_t>(stored(r_header_count)) * entry_length;
  // An entry needs room for the headers and the 8-byte flags word. One entry stays unused, so that
  // equal positions mean an empty queue: with four entries of 128 bytes and head 0, the queue is
  // full at tail 384.
  if (entry_length < header_length + 8 || queue_length == 0 || (ctx.tail + entry_length) % queue_length == ctx.head) {
    dropped++;
    return false;
  }
  // The payload with its pad, without the ICRC and VCRC.
  bytes payload(w.begin() + header_length, w.end() - 6);
  uint32_t n = eager_count(c);
  // The tail stops one short of the driver's head. Adding n first keeps the unsigned subtraction
  // from wrapping: with head 0 and n = 1024 the last position is 1023.
  bool buffer_free = ctx.eager_tail != (ctx.eager_head + n - 1) % n && (ctx.eager[ctx.eager_tail] & eager_valid);
  // A packet that is header-only or has no payload needs no buffer, so it is delivered even when
  // none is free.
  bool eager_used = !a.header_only && !payload.empty();
  if (eager_used && (!buffer_free || payload.size() > eager_length)) {
    dropped++;
    return false;
  }
  uint32_t eager_index = ctx.eager_tail;
  if (eager_used) {
    uint64_t address = (ctx.eager[eager_index] & (eager_valid - 1)) << 11;
    uint8_t* at = dma_at(address, eager_length);
    if (!at) return false;
    memcpy(at, payload.data(), payload.size());
  }
  // A header-only packet still moves the adapter past its eager buffer.
  if (buffer_free) ctx.eager_tail = (ctx.eager_tail + 1) % n;

  uint8_t* queue = dma_at(ctx.header_queue, queue_length);
  if (!queue) return false;
  uint8_t* e = queue + ctx.tail;
  // The flags word fills the last 8 bytes and the headers end right before it: in a 128-byte
  // entry, 28 header bytes take 92 to 119.
  uint32_t flags_at = entry_length - 8;
  memset(e, 0, entry_length);
  memcpy(e + flags_at - header_length, w.data(), header_length);
  if (a.header_lrh_words) {
    e[flags_at - header_length + 4] = static_cast<uint8_t>(*a.header_lrh_words >> 8);
    e[flags_at - header_length + 5] = static_cast<uint8_t>(*a.header_lrh_words);
  }
  // Tells the driver where in the entry the headers begin, (120 - 28) / 4 = 23 in that example,
  // unless the arrival gives an offset of its own.
  uint64_t offset_words = a.header_offset_words ? *a.header_offset_words : (flags_at - header_length) / 4;
  uint64_t flags = uint64_t{a.eager_index ? *a.eager_index : eager_index} << 16 | offset_words << 36 |
                   uint64_t{a.error_flags} << 55;
  if (eager_used) flags |= uint64_t{1} << 31;
  memcpy(e + flags_at, &flags, 8);
  // The position is kept in bytes and wraps at the queue's length; the driver receives it in
  // 32-bit words, so 384 is written as 96.
  ctx.tail = (ctx.tail + entry_length) % queue_length;
  write_tail(c, ctx.tail / 4);
  return true;
}

}  // namespace vesk::test
