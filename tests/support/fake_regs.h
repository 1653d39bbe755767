// A fake register device: registers by offset that a test presets,
// scripts through hooks and observes through a log of every access, in
// order, with its width.
//
// A driver under test gets the device as an `mmio_region` (`region()`), or
// as a `port_region` while a `port_window` maps the device into the fake
// platform's port I/O.
//
// The model is one of registers, not of bytes: an access of any width goes
// to the register at its offset; a write stores the value there, a read
// gives the stored value cut to the access width. Byte layout within a
// register is what real memory-backed regions show (a plain array).
//
// A model is as strict as the hardware. With `length` set (the bench sets
// it to the BAR's size), an access that does not lie wholly inside fails
// the test. Once a model declares a register (`declare`, `declare_block`),
// it is strict about all of them: an access to an offset it did not
// declare, with a width the register does not have, or a write that sets a
// bit the register does not act on fails the test with the offset named.
// `check_bits` does the same for a descriptor or command word that a
// model reads from memory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drivers/bus/regs.h"

namespace vesk::test {

struct reg_access {
  bool write;
  uint32_t reg;
  uint32_t bytes;
  uint64_t value;  // what was read or written
  bool operator==(const reg_access&) const = default;
};

class reg_device : public reg_model {
 public:
  reg_device();
  reg_device(const reg_device&) = delete;
  reg_device& operator=(const reg_device&) = delete;

  mmio_region region() { return mmio_region(static_cast<reg_model*>(this)); }

  // Widths a register may be accessed with, as a mask of these.
  static constexpr uint32_t w8 = 1, w16 = 2, w32 = 4, w64 = 8;
  static constexpr uint64_t all_bits = ~uint64_t{0};

  // The size of the region behind the model (a BAR's length, a port
  // window's size); 0 leaves it unbounded.
  uint32_t length = 0;
  // Declares the register at `reg`: the widths it is accessed with and the
  // bits a write may set (every bit of the width unless given).
  void declare(uint32_t reg, uint32_t widths, uint64_t bits = all_bits);
  // Declares a register the adapter alone writes: a write to it fails the
  // test.
  void declare_read_only(uint32_t reg, uint32_t widths);
  // Declares `count` registers from `first`, `stride` bytes apart (a
  // table, a window of adapter memory), each as `declare` does.
  void declare_block(uint32_t first, uint32_t count, uint32_t stride, uint32_t widths, uint64_t bits = all_bits);
  // Declares a large memory of registers `stride` bytes apart from
  // `first` up to, not including, `end` (a table of tens of thousands
  // of entries), without one record per register.
  void declare_range(uint32_t first, uint32_t end, uint32_t stride, uint32_t widths, uint64_t bits = all_bits);
  // The same for a window of `length` bytes from `first`.
  void declare_window(uint32_t first, uint32_t length, uint32_t stride, uint32_t widths, uint64_t bits = all_bits) {
    declare_range(first, first + length, stride, widths, bits);
  }
  // Forgets every value, hook, log entry, declaration and refusal: the
  // register file as made, for a model built on it afresh (its length
  // stays).
  void clear();
  bool strict() const { return !declared_.empty() || !ranges_.empty(); }
  // Fails the test when `value` has a bit outside `known`: `what` names
  // the word (a descriptor's word 1, a command) and `where` its place.
  static bool check_bits(const char* what, uint64_t where, uint64_t value, uint64_t known);

  // Register values by offset; an offset never written reads as `unset`.
  std::map<uint32_t, uint64_t> regs;
  uint64_t unset = 0;

  // Registers with behaviour. `on_read` answers a read instead of the
  // stored value when it returns one (a status that clears on read, a
  // counter); `on_write` runs after the value was stored (a reset bit that
  // clears itself, a doorbell).
  std::function<std::optional<uint64_t>(uint32_t reg, uint32_t bytes)> on_read;
  std::function<void(uint32_t reg, uint32_t bytes, uint64_t value)> on_write;
  // Writes a model takes for itself before anything else sees them: a
  // large memory behind the registers that the adapter keeps in its own
  // terms, which would swamp the log. True when the write was taken.
  std::function<bool(uint32_t reg, uint32_t bytes, uint64_t value)> take_write;

  // Per-register behaviour, consulted before the device-wide hooks: `read`
  // answers a read and may change the stored value (a status that clears
  // when read); `write` takes a write in place of storing it (bits that a
  // written 1 clears). Either may be empty. tests/support/driver_bench.h
  // builds the common ones.
  struct reg_hook {
    std::function<uint64_t(uint64_t& stored, uint32_t bytes)> read;
    std::function<void(uint64_t& stored, uint64_t value, uint32_t bytes)> write;
  };
  std::map<uint32_t, reg_hook> hooks;

  // What the regions call; logged.
  uint64_t read(uint32_t reg, uint32_t bytes);
  void write(uint32_t reg, uint32_t bytes, uint64_t value);

  std::vector<reg_access> log;
  // Accesses the strict checks refused, as text (the test has failed for
  // each): for a test that wants to see a refusal happen.
  std::vector<std::string> refusals;
  // Values written to the register, in order.
  std::vector<uint64_t> writes_to(uint32_t reg) const;
  size_t reads_of(uint32_t reg) const;

 private:
  struct decl {
    uint32_t widths;
    uint64_t bits;
    bool read_only = false;
  };
  std::map<uint32_t, decl> declared_;
  struct range {
    uint32_t first, end, stride;
    decl d;
  };
  std::vector<range> ranges_;
  const decl* declared(uint32_t reg) const;
  bool admit(bool write, uint32_t reg, uint32_t bytes, uint64_t value);
};

// Maps the device into the fake platform's port I/O at ports base to
// base + size - 1, for the lifetime of the object: an access there reaches
// the device at offset port - base with its width; other ports go to the
// hooks installed before.
class port_window {
 public:
  port_window(reg_device& device, uint16_t base, uint16_t size);
  ~port_window();
  port_window(const port_window&) = delete;
  port_window& operator=(const port_window&) = delete;

  port_region region() const { return port_region(base_); }

 private:
  uint16_t base_;
  std::function<uint32_t(uint16_t port, uint32_t width)> saved_in_;
  std::function<void(uint16_t port, uint32_t value, uint32_t width)> saved_out_;
};

}  // namespace vesk::test
