/*
 * Simulates the adapter at register level: three hooks on the bench's register device turn a
 * driver's reads and writes into model behavior. Plain registers stay in the bench's map, where
 * reg() looks them up again, while the serial interface, link, pins and buffers keep their state
 * in private fields. Sends run from take_write to status_update, which rebuilds the status word in
 * driver memory; receives run from deliver through write_entry to the tail word. A context has to
 * be enabled and its queue registers set before deliver can place a packet.
 */
#include "support/fake_iba7220.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/fake_platform.h"
#include "support/fake_wire.h"

namespace vesk::test {
namespace {

// The adapter's registers, byte offsets in BAR 0 (64 bits each).
namespace r {
constexpr uint32_t control = 0x0008;
constexpr uint32_t serdes_status = 0x0070;
constexpr uint32_t error_status = 0x0088;
constexpr uint32_t error_clear = 0x0090;
constexpr uint32_t port_status = 0x00c0;
constexpr uint32_t port_control = 0x00c8;
constexpr uint32_t gpio_in = 0x00d0;
constexpr uint32_t ext_control = 0x00d8;
constexpr uint32_t gpio_out = 0x00e0;
constexpr uint32_t recv_control = 0x0100;
constexpr uint32_t header_count = 0x0118;
constexpr uint32_t header_size = 0x0120;
constexpr uint32_t eager_base = 0x0138;
constexpr uint32_t send_control = 0x01c0;
constexpr uint32_t send_area = 0x01c8;
constexpr uint32_t status_address = 0x01e0;
constexpr uint32_t header_address = 0x0270;
constexpr uint32_t tail_address = 0x0300;
constexpr uint32_t serdes_owner = 0x03c0;
constexpr uint32_t serdes_access = 0x03c8;
constexpr uint32_t serdes_run = 0x03e0;
constexpr uint32_t context_page = 0x200000;
}  // namespace r

constexpr uint64_t bit(uint32_t n) { return uint64_t{1} << n; }

// The microcontroller port in serial space 2.
constexpr uint32_t port_control_reg = 0x0060;
constexpr uint32_t port_high = 0x0660;
constexpr uint32_t port_low = 0x0460;
constexpr uint32_t port_data = 0x0860;
constexpr uint32_t uc_size = 8192;

constexpr uint32_t buffers = 32;
constexpr uint32_t buffer_stride = 4096;
constexpr uint32_t contexts = 5;
constexpr uint32_t flags_at = 0x58;


}  // namespace

iba7220_model::iba7220_model(bench_function& fn) : uc_memory(uc_size, 0), fn_(fn) {
  fn.resize_bar0(0x400000);
  // The area's offset sits in the low half. take_write masks the upper half away, and a driver
  // that reads the register has to do likewise.
  fn.regs.regs[r::send_area] = send_area_offset | uint64_t{0x1234} << 32;
  fn.regs.regs[r::eager_base] = eager_base_offset;
  // The output data bits come up set: a pin whose output is enabled
  // drives high until its data bit is cleared.
  fn.regs.regs[r::gpio_out] = 0xffff;
  fn.regs.on_read = [this](uint32_t reg, uint32_t) { return on_read(reg); };
  fn.regs.on_write = [this](uint32_t reg, uint32_t, uint64_t value) { on_write(reg, value); };
  fn.regs.take_write = [this](uint32_t reg, uint32_t bytes, uint64_t value) { return take_write(reg, bytes, value); };
  declare_registers();
}

// Every register is 64 bits; each is declared with the bits the adapter
// acts on (for those a driver reads, changes in part and writes back, the
// bits it may find set), so that a write of another bit fails the test.
void iba7220_model::declare_registers() {
  reg_device& d = fn_.regs;
  constexpr uint32_t w64 = reg_device::w64;
  constexpr uint64_t read_only = 0;
  d.declare(0x0000, w64, read_only);  // revision
  d.declare(r::control, w64, 0x7);
  d.declare(r::serdes_status, w64, read_only);
  d.declare(r::error_status, w64, read_only);
  d.declare(r::error_clear, w64);
  d.declare(r::port_status, w64, read_only);
  d.declare(r::port_control, w64, 0x4ff43200503 | uint64_t{3} << 19);
  d.declare(r::gpio_in, w64, read_only);
  d.declare(r::ext_control, w64, 0xffff00000000000c);  // LEDs, pin output enables
  d.declare(r::gpio_out, w64, 0xffff);
  d.declare(r::recv_control, w64, 0x1f | uint64_t{0x1f} << 17 | 0x4800000000);
  d.declare(0x0108, w64, 0xfffff);
  d.declare(r::header_count, w64, 0xffff);
  d.declare(r::header_size, w64, 0xffff);
  d.declare(r::eager_base, w64, read_only);
  d.declare(0x0180, w64, 0x3001f);
  d.declare(r::send_control, w64, 0xc);
  d.declare(r::send_area, w64, read_only);
  d.declare(r::status_address, w64, ~uint64_t{0x3f});  // a 64-byte aligned block
  d.declare_block(r::header_address, contexts, 8, w64, ~uint64_t{3});
  d.declare_block(r::tail_address, contexts, 8, w64, ~uint64_t{3});
  d.declare(r::serdes_owner, w64, 1);
  d.declare(r::serdes_access, w64, 0x3fffffff);  // space, read, address, byte
  d.declare(0x03d8, w64, 0xf);
  d.declare(r::serdes_run, w64, 0x3);
  for (uint32_t c = 0; c < contexts; ++c) {
    d.declare(r::context_page + 0x10000 * c + 0x08, w64, 0x7ff | bit(32));
    d.declare(r::context_page + 0x10000 * c + 0x18, w64, 0xfff);
    // Eager entries: the buffer's address >> 11 and the valid bit.
    uint32_t first = static_cast<uint32_t>(eager_base_offset + (c == 0 ? 0 : 0x4000 + (c - 1) * 0x8000));
    // Context 0 has 2048 entries of 8 bytes (0x4000 bytes), the others 4096 (0x8000), so context 1
    // starts at 0x44000 and context 2 at 0x4c000. eager_register and eager_count repeat this
    // layout and must change with it.
    d.declare_window(first, 8 * (c == 0 ? 2048 : 4096), 8, w64, bit(38) - 1);
  }
  // Send buffers: a 64-bit control word (length in words, bit 63), then
  // the packet in 32-bit words.
  for (uint32_t n = 0; n < buffers; ++n) {
    uint32_t at = static_cast<uint32_t>(send_area_offset + n * buffer_stride);
    d.declare(at, w64, 0x7ff | bit(63));
    d.declare_window(at + 8, buffer_stride - 8, 4, reg_device::w32);
  }
}

// The hooks capture this, while the bench function is held by reference and outlives the model; a
// hook left in place would call into a destroyed object.
iba7220_model::~iba7220_model() {
  fn_.regs.on_read = nullptr;
  fn_.regs.on_write = nullptr;
  fn_.regs.take_write = nullptr;
}

void iba7220_model::set_guid(const uint8_t* guid) { std::memcpy(&eeprom.bytes[0x100 + 3], guid, 8); }

uint64_t iba7220_model::reg(uint32_t offset) const {
  auto it = fn_.regs.regs.find(offset);
  return it == fn_.regs.regs.end() ? 0 : it->second;
}

std::optional<uint64_t> iba7220_model::on_read(uint32_t offset) {
  switch (offset) {
    case r::serdes_owner: return (owned_ && !never_grant) ? uint64_t{1} | bit(8) : 0;
    case r::serdes_access:
      if (never_done) return 0;
      // Each poll uses up one busy read: with busy_reads at 2, two polls come back without the
      // done bit 31 and the third has it together with the result.
      if (busy_left_ > 0) {
        --busy_left_;
        return access_result_ & ~bit(31);
      }
      return access_result_;
    case r::serdes_status: return state().now_ns >= ready_at_ns_ ? bit(27) : 0;
    case r::error_status: return error_status_;
    case r::port_status:
      return uint64_t{link_state} << 5 | (fast ? bit(8) : 0) | (wide ? bit(9) : 0);
    case r::gpio_in: {
      uint64_t in = 0;
      if (pin_level_[0] && eeprom.line_level(0)) in |= 1;
      if (pin_level_[1] && eeprom.line_level(1)) in |= 2;
      return in << 48;
    }
    default: return std::nullopt;
  }
}

// A repeat of the current state raises no event. A raised bit stays set until error_clear names
// it, even if the link has moved on.
void iba7220_model::set_link(uint32_t s) {
  if (s == link_state) return;
  link_state = s;
  error_status_ |= bit(48);
}

void iba7220_model::on_write(uint32_t offset, uint64_t value) {
  switch (offset) {
    case r::serdes_owner:
      // The port's transfer is closed before the interface is let go.
      if (owned_ && !(value & 1) && uc_mode_ != 0) ++uc_faults;
      owned_ = value & 1;
      // Counts a repeated request too. Entries in serdes_log carry the count, which ties an access
      // to the request it was made under.
      if (owned_ && !never_grant) ++grants;
      return;
    case r::serdes_access: serdes_command(value); return;
    // The ready time is fixed once, at the first release after 8192 bytes were written: with
    // ready_after_ms at 3 it lies 3,000,000 ns ahead. Later writes leave it alone because
    // ready_at_ns_ is no longer never.
    case r::serdes_run:
      // Bit 0 low lets the microcontroller run its program.
      if (!(value & 1) && uc_bytes_written >= uc_size && ready_after_ms != never && ready_at_ns_ == never)
        ready_at_ns_ = state().now_ns + ready_after_ms * 1'000'000;
      return;
    case r::ext_control:
    case r::gpio_out: update_pins(); return;
    case r::error_clear: error_status_ &= ~value; return;
    case r::control:
      set_link(value & bit(2) ? trains_to : 0);
      return;
    case r::port_control:
      if (reg(r::control) & bit(2)) set_link(static_cast<uint32_t>(value >> 19 & 3));
      return;
    case r::recv_control: {
      // Enabling takes two bits, c and 17 + c (context 1: bits 1 and 18). The positions restart on
      // the change from not both to both, so rewriting the register with a context still on keeps
      // its place in the rings.
      for (uint32_t c = 0; c < contexts; ++c) {
        uint64_t both = bit(c) | bit(17 + c);
        // A context that comes on starts at the head of its rings.
        if ((value & both) == both && (recv_control_ & both) != both) header_tail_[c] = eager_tail_[c] = 0;
      }
      recv_control_ = value;
      return;
    }
    default: return;
  }
}

// Works from the stored registers, so the new value has to be in the map before this runs. A line
// is low when its output is enabled with data 0; turning the output off lets it go high.
void iba7220_model::update_pins() {
  uint64_t enables = reg(r::ext_control) >> 48;
  uint64_t data = reg(r::gpio_out);
  for (uint32_t line = 0; line < 2; ++line) {
    uint64_t pin = uint64_t{1} << line;
    bool level = !((enables & pin) && !(data & pin));
    if (level == pin_level_[line]) continue;
    pin_level_[line] = level;
    eeprom.line_changed(line, level);
  }
}

// Command layout: byte in bits 0-7, address in 8-23, read flag 24, space in 25-29. The outcome
// waits in access_result_ until on_read has used up the busy polls; bit 31 marks it done, bit 30
// an error.
void iba7220_model::serdes_command(uint64_t value) {
  uint64_t index = commands_++;
  if (busy_left_ > 0) ++busy_commands;
  // A command given too early is counted but still carried out, and the wait starts over.
  busy_left_ = busy_reads;
  if (!owned_ || never_grant) {
    ++unowned_commands;
    access_result_ = bit(31) | bit(30);
    return;
  }
  if (static_cast<int64_t>(index) == fail_command_at) {
    access_result_ = bit(31) | bit(30);
    return;
  }
  bool read = value & bit(24);
  uint32_t space = static_cast<uint32_t>(value >> 25 & 0x1f);
  uint32_t low = static_cast<uint32_t>(value >> 8 & 0xffff);
  uint8_t byte = static_cast<uint8_t>(value);
  uint8_t result = 0;
  if (space == 1) {
    if (read) {
      auto it = serdes_regs.find(0x10000 | low);
      result = it == serdes_regs.end() ? 0 : it->second;
    } else {
      serdes_regs[0x10000 | low] = byte;
    }
    serdes_log.push_back({!read, 0x10000 | low, read ? result : byte, grants});
  } else if (space == 2) {
    switch (low) {
      case port_control_reg:
        if (read) break;
        uc_mode_ = byte;
        break;
      case port_high:
      case port_low:
        if (read) break;
        (low == port_high ? uc_high_ : uc_low_) = byte;
        uc_pointer_ = uint32_t{uc_high_} << 8 | uc_low_;
        break;
      // The pointer steps within its 64-byte burst: after 0x7f comes 0x40, so the address has to
      // be written again before byte 0x80 can be reached.
      case port_data: {
        // Mode 1 admits writes, mode 2 reads. A refused byte leaves memory and pointer alone, and
        // the command still reports done without the error bit; the refusal shows in uc_faults.
        if (uc_pointer_ >= uc_size || uc_mode_ != (read ? 2 : 1)) {
          ++uc_faults;
          break;
        }
        if (read) {
          result = uc_memory[uc_pointer_];
          ++uc_bytes_read;
        } else {
          uint8_t kept = byte;
          if (static_cast<int64_t>(uc_pointer_) == weak_uc_byte) kept = static_cast<uint8_t>(kept & ~1u);
          uc_memory[uc_pointer_] = kept;
          ++uc_bytes_written;
        }
        // The port moves through one 64-byte burst: past its end it wraps
        // to the burst's start until it is addressed again.
        uc_pointer_ = (uc_pointer_ & ~63u) | ((uc_pointer_ + 1) & 63u);
        break;
      }
      default: ++uc_faults; break;
    }
  } else {
    access_result_ = bit(31) | bit(30);
    return;
  }
  access_result_ = bit(31) | result;
}

// ---- Sends ----

bool iba7220_model::take_write(uint32_t offset, uint32_t bytes, uint64_t value) {
  // A write inside the send area is answered with true even when it counts as a fault; false says
  // that the offset belongs to no send buffer.
  uint64_t area = reg(r::send_area) & 0x1fffff;
  if (offset < area || offset >= area + buffers * buffer_stride) return false;
  uint32_t n = static_cast<uint32_t>((offset - area) / buffer_stride);
  uint32_t at = static_cast<uint32_t>((offset - area) % buffer_stride);
  send_buffer& b = buffers_[n];
  if (at == 0) {
    // A buffer still being written or still being sent is not the
    // driver's to fill.
    if (bytes != 8 || b.open || (busy_ & bit(n))) {
      ++send_faults;
      return true;
    }
    b = send_buffer{};
    b.open = true;
    b.control = value;
    uint32_t length = static_cast<uint32_t>(value & 0x7ff);
    // The length counts the CRC word, which the adapter appends.
    b.words_expected = length > 0 ? length - 1 : 0;
    status_update(n, true, false);
    if (b.words_expected == 0) ++send_faults;
    return true;
  }
  // Data words must come in order and without gaps: offset 16 is word (16 - 8) / 4 = 2 and is
  // taken after exactly two others. Once the packet is complete, open is false and a further word
  // is a fault.
  if (bytes != 4 || !b.open || at < 8 || (at - 8) / 4 != b.words) {
    ++send_faults;
    return true;
  }
  for (uint32_t i = 0; i < 4; ++i) b.bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  if (++b.words < b.words_expected) return true;
  sent.push_back({n, b.control, b.bytes});
  b.open = false;
  // The flag is looked at when a packet completes. One that is held then waits for release_sends,
  // even if the flag is cleared in the meantime.
  if (hold_sends)
    held_.push_back(n);
  else
    status_update(n, false, true);
  return true;
}

void iba7220_model::release_sends() {
  for (uint32_t n : held_) status_update(n, false, true);
  held_.clear();
}

// Two bits per buffer, generation at 2n and busy at 2n + 1: buffer 3 uses bits 6 and 7, and 32
// buffers fill one 64-bit word. The word is rebuilt whole from generations_ and busy_, so no
// update depends on what driver memory holds.
void iba7220_model::status_update(uint32_t n, bool busy, bool flip) {
  if (flip) generations_ ^= bit(n);
  busy_ = busy ? busy_ | bit(n) : busy_ & ~bit(n);
  if (reg(r::send_control) == 0) {
    ++status_faults;
    return;
  }
  uint64_t word = 0;
  for (uint32_t i = 0; i < buffers; ++i) {
    if (generations_ & bit(i)) word |= bit(2 * i);
    if (busy_ & bit(i)) word |= bit(2 * i + 1);
  }
  if (uint8_t* block = dma_at(reg(r::status_address), 40)) std::memcpy(block, &word, 8);
}

// ---- Receives ----

bool iba7220_model::context_on(uint32_t c) const {
  return (reg(r::recv_control) & bit(c)) && (reg(r::recv_control) & bit(17 + c));
}

uint32_t iba7220_model::eager_count(uint32_t c) const { return c == 0 ? 2048 : 4096; }

uint64_t iba7220_model::eager_register(uint32_t c, uint32_t index) const {
  uint64_t base = reg(r::eager_base) + (c == 0 ? 0 : 0x4000 + (c - 1) * 0x8000);
  return reg(static_cast<uint32_t>(base + 8 * index));
}

// The position counts entries but is published in 32-bit words: with 64 entries of 32 words,
// position 5 is written as 160 and position 63 is followed by 0. header_count must not be zero.
void iba7220_model::advance_tail(uint32_t c) {
  uint32_t entries = static_cast<uint32_t>(reg(r::header_count));
  uint32_t dwords = static_cast<uint32_t>(reg(r::header_size));
  header_tail_[c] = (header_tail_[c] + 1) % entries;
  write_tail(c, header_tail_[c] * dwords);
}

void iba7220_model::write_tail(uint32_t c, uint32_t value) {
  if (uint8_t* tail = dma_at(reg(r::tail_address + 8 * c), 4)) std::memcpy(tail, &value, 4);
}

// The entry is filled before advance_tail, because the new tail tells the driver that it may read
// it. Neither the enable bits nor a full queue are checked here; deliver does that first.
void iba7220_model::write_entry(uint32_t c, const std::vector<uint8_t>& headers, uint64_t flags) {
  uint32_t entries = static_cast<uint32_t>(reg(r::header_count));
  uint32_t entry_length = static_cast<uint32_t>(reg(r::header_size)) * 4;
  uint8_t* queue = dma_at(reg(r::header_address + 8 * c), entries * entry_length);
  if (!queue) return;
  uint8_t* entry = queue + header_tail_[c] * entry_length;
  std::memset(entry, 0, entry_length);
  size_t length = std::min<size_t>(headers.size(), flags_at);
  std::memcpy(entry + flags_at - length, headers.data(), length);
  std::memcpy(entry + flags_at, &flags, 8);
  advance_tail(c);
}

// The checks come first and change nothing but the drop count, so a dropped packet uses up neither
// an eager buffer nor a queue entry.
bool iba7220_model::deliver(const std::vector<uint8_t>& packet, uint64_t error_flags) {
  if (packet.size() < 8 + 12 + 8) return ++dropped, false;
  // LRH 8, BTH 12 and DETH 8 bytes, with 40 more when the low two bits of byte 1 announce a GRH:
  // 28 or 68 in total.
  uint32_t header_length = 8 + ((packet[1] & 3) == 3 ? 40 : 0) + 12 + 8;
  if (packet.size() < header_length) return ++dropped, false;
  uint32_t qpn = read_be32(&packet[header_length - 20 + 4]) & 0xffffff;
  uint32_t c = qpn / 2;
  if (c >= contexts || !context_on(c)) return ++dropped, false;
  uint32_t entries = static_cast<uint32_t>(reg(r::header_count));
  uint32_t dwords = static_cast<uint32_t>(reg(r::header_size));
  // The driver gives its head in 32-bit words; bit 32 is not part of the position and is masked
  // off. A value of 64 with 32-word entries is entry 2.
  uint32_t head = static_cast<uint32_t>(reg(r::context_page + 0x10000 * c + 0x08) & 0xffffffff) / dwords;
  // One entry stays unused, so that equal head and tail mean an empty queue and not a full one.
  if ((header_tail_[c] + 1) % entries == head % entries) return ++dropped, false;
  uint32_t index = eager_tail_[c];
  uint64_t eager = eager_register(c, index);
  if (!(eager & bit(37))) return ++dropped, false;
  std::vector<uint8_t> payload(packet.begin() + header_length, packet.end());
  if (payload.size() > 2048) return ++dropped, false;
  if (!payload.empty()) {
    uint64_t address = (eager & (bit(37) - 1)) << 11;
    if (uint8_t* buffer = dma_at(address, 2048)) std::memcpy(buffer, payload.data(), payload.size());
  }
  // A packet without payload moves this on as well: its index goes into the flags word, with bit
  // 31 clear.
  eager_tail_[c] = (eager_tail_[c] + 1) % eager_count(c);
  std::vector<uint8_t> headers(packet.begin(), packet.begin() + header_length);
  // The eager index starts at bit 16 and the header offset in words at bit 36: (88 - 28) / 4 = 15
  // without a GRH, (88 - 68) / 4 = 5 with one.
  uint64_t flags = uint64_t{index} << 16 | (payload.empty() ? 0 : bit(31)) |
                   uint64_t{(flags_at - header_length) / 4} << 36 | error_flags;
  write_entry(c, headers, flags);
  return true;
}

}  // namespace vesk::test
