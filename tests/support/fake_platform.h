// The host's stand-in for the machine: a virtual clock, page memory over
// host memory with failure injection, a PCI configuration space, an SMBIOS
// table, scripted noise, CPUID, port I/O and MSR hooks.
//
// It is installed as the platform of every host test binary. Each test
// case runs in a process of its own, so the state starts fresh; `reset`
// brings it back within a process.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "platform.h"

namespace vesk::test {

// The clock a test starts with. By default 1024 ticks a second from 0;
// with VESK_TEST_CLOCK=real in the environment, the rate of a real
// machine's counter (a 3 GHz processor's time-stamp counter in units of
// 4096, as the EFI build reads it) and a count already far past 2^32, as
// a machine that has been up for days shows: times kept or multiplied in
// 32 bits break there.
uint64_t default_tick_rate();
uint64_t default_tick_base();

struct platform_state {
  // Virtual time in nanoseconds, and the tick rate that the system sees;
  // the ticks read are `tick_base` plus the virtual time at that rate.
  uint64_t now_ns = 0;
  uint64_t tick_rate = default_tick_rate();
  uint64_t tick_base = default_tick_base();
  // Virtual time added by every halt, and by every read of the ticks
  // (0: time stands still unless something waits).
  uint64_t halt_step_ns = 1'000'000;
  uint64_t tick_read_step_ns = 0;
  uint64_t halts = 0;
  // When not 0, every read of the ticks sets the virtual time to the
  // host's monotonic clock less this base (see follow_real_time), for
  // code that waits for real peers.
  uint64_t real_time_base_ns = 0;

  // Page memory: live blocks and their sizes; a countdown that makes the
  // n-th allocation from now fail (-1: never), and a size limit.
  std::map<void*, size_t> page_blocks;
  int64_t page_fail_countdown = -1;
  size_t page_size_limit = SIZE_MAX;
  uint64_t page_allocations = 0;
  // Each block sits at the start of an address range this large (or its
  // own size when larger), so that it can grow in place up to it; false
  // makes every block exactly its size, with no room to grow in place.
  bool page_grow_in_place = true;
  size_t page_grow_room = size_t{1} << 30;
  std::map<void*, size_t> page_reserved;
  // Bytes copied from one block to another by reallocation, bytes held by
  // live blocks and the most they have held at once.
  uint64_t page_bytes_copied = 0;
  uint64_t page_bytes_live = 0;
  uint64_t page_bytes_peak = 0;

  // PCI configuration space by bus:device.function, 4096 bytes each.
  std::map<uint16_t, std::vector<uint8_t>> pci_config;

  // SMBIOS: the structure table bytes and the entry-point version.
  bool smbios_present = false;
  std::vector<uint8_t> smbios_table;
  uint16_t smbios_version = 0;
  uint32_t smbios_count = 0;

  // Noise samples handed out in order; an empty script gives zeros.
  std::deque<uint8_t> noise;
  int noise_error = 0;
  bool noise_started = false;
  // Samples taken without waiting: one is ready on every n-th poll (1:
  // always), and the polls made so far.
  uint32_t noise_poll_every = 1;
  uint64_t noise_polls = 0;

  // Hooks for hardware the tests model.
  std::function<void(uint32_t leaf, uint32_t sub, uint32_t regs[4])> cpuid;
  bool cpuid_present = true;
  std::function<uint32_t(uint16_t port, uint32_t width)> port_in;
  std::function<void(uint16_t port, uint32_t value, uint32_t width)> port_out;
  std::function<uint64_t(uint32_t msr)> read_msr;
  std::function<void(uint32_t msr, uint64_t value)> write_msr;

  int resets = 0;
  bool last_reset_warm = false;

  // Code pages (memory the processor may execute) handed out and not
  // given back, by address, with their page counts; a switch that makes
  // the next allocations fail.
  std::map<void*, size_t> code_blocks;
  bool code_pages_fail = false;
  // Code-page frees of blocks that were not handed out, or with another
  // page count.
  int code_pages_bad_frees = 0;
};

platform_state& state();
void reset();

// The fake's operation table; installed by default in host test binaries.
extern const platform_ops ops;

// Moves virtual time on.
void advance_ns(uint64_t ns);
inline void advance_ms(uint64_t ms) { advance_ns(ms * 1'000'000); }
// From now on the virtual clock follows real time, from where it stands.
void follow_real_time();
inline void advance_seconds(uint64_t s) { advance_ns(s * 1'000'000'000); }
uint64_t now_ms();

// A PCI function with a config space filled with 0xff; returns its bytes.
std::vector<uint8_t>& add_pci_function(uint16_t busdevfn, uint16_t vendor, uint16_t device);

}  // namespace vesk::test
