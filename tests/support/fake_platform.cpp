/*
 * Implements platform operations over one process-wide state object that tests preset and inspect.
 * Delays, halts and tick reads move a virtual nanosecond counter instead of sleeping. Page memory
 * comes from host mappings recorded in two maps that must change together: page_blocks has the
 * size in use, page_reserved the size of the mapping. The hardware operations answer from hooks or
 * scripted values, with a fixed answer where no hook is set.
 */
#include "support/fake_platform.h"

#include <time.h>

#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "core/errors.h"
#include "core/errfile.h"

namespace vesk {
// Constant initialization makes the pointer usable even by static constructors that run before
// main.
constinit const platform_ops* platform = &test::ops;
}

namespace vesk::test {
namespace {

bool real_rate_clock() {
  const char* clock = std::getenv("VESK_TEST_CLOCK");
  return clock && std::strcmp(clock, "real") == 0;
}

// Built on first use, because the default member values depend on the environment and are computed
// at run time.
platform_state& the_state() {
  static platform_state s;
  return s;
}

uint64_t real_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

u64 ticks_now() {
  platform_state& s = state();
  s.now_ns += s.tick_read_step_ns;
  // Real time only pulls the clock forward: if a test advanced it beyond the host's clock, it
  // stays there until the host catches up.
  if (s.real_time_base_ns && real_ns() - s.real_time_base_ns > s.now_ns) s.now_ns = real_ns() - s.real_time_base_ns;
  // 128-bit product so that large virtual times keep their precision.
  return s.tick_base + static_cast<u64>((static_cast<unsigned __int128>(s.now_ns) * s.tick_rate) / 1'000'000'000u);
}

u64 rate() { return state().tick_rate; }

void delay_us(u64 us) { advance_ns(us * 1000); }

void halt() {
  state().halts++;
  advance_ns(state().halt_step_ns);
}

void* map_block(size_t size) {
  platform_state& s = state();
  size_t reserve = s.page_grow_in_place && s.page_grow_room > size ? s.page_grow_room : size;
  // Address space only: pages cost memory once they are touched.
  void* block = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // Remembers the whole mapped range, since munmap needs that length and not the size in use.
  s.page_reserved[block] = reserve;
  return block;
}

void unmap_block(void* block) {
  platform_state& s = state();
  auto it = s.page_reserved.find(block);
  munmap(block, it->second);
  s.page_reserved.erase(it);
}

// Counts a block's allocation, as the failure injection sees it; false
// when this one must fail.
bool allocation_allowed(size_t new_size) {
  platform_state& s = state();
  if (s.page_fail_countdown == 0 || new_size > s.page_size_limit) {
    // A countdown of 2 lets two allocations pass, fails the third and then disarms itself at -1. A
    // request over the size limit fails without using up a positive countdown.
    if (s.page_fail_countdown == 0) s.page_fail_countdown = -1;
    return false;
  }
  if (s.page_fail_countdown > 0) s.page_fail_countdown--;
  return true;
}

// Allocates, moves and frees in one call: a null or umem_empty old block means there is nothing to
// move, and size 0 frees the old block and returns umem_empty. A null result is returned before
// the old block is touched, so the caller still owns it.
void* umem_realloc(void* old_block, size_t new_size) {
  platform_state& s = state();
  void* fresh = umem_empty;
  if (new_size != 0) {
    if (!allocation_allowed(new_size)) return nullptr;
    fresh = map_block(new_size);
    if (!fresh) return nullptr;
    // Fresh mappings are zero, which would hide reads of uninitialized memory; the pattern makes
    // them show.
    std::memset(fresh, 0xa5, new_size);
    s.page_blocks[fresh] = new_size;
    s.page_allocations++;
    s.page_bytes_live += new_size;
    // The old block still counts here, so moving 4096 bytes to 8192 can raise the peak to 12288.
    if (s.page_bytes_live > s.page_bytes_peak) s.page_bytes_peak = s.page_bytes_live;
  }
  if (old_block && old_block != umem_empty) {
    auto it = s.page_blocks.find(old_block);
    if (it == s.page_blocks.end()) std::abort();  // not a block of ours
    if (fresh != umem_empty) {
      std::memcpy(fresh, old_block, std::min(it->second, new_size));
      s.page_bytes_copied += std::min(it->second, new_size);
    }
    s.page_bytes_live -= it->second;
    s.page_blocks.erase(it);
    unmap_block(old_block);
  }
  return fresh;
}

// Returns false with the block unchanged when it cannot grow. Shrinking succeeds and keeps the
// full range mapped, so the block can grow again later.
bool umem_resize_in_place(void* block, size_t new_size) {
  platform_state& s = state();
  auto it = s.page_blocks.find(block);
  if (it == s.page_blocks.end()) std::abort();  // not a block of ours
  size_t old_size = it->second;
  if (new_size > old_size) {
    // Lack of room is tested first, so that such a refusal does not use up the failure countdown.
    if (new_size > s.page_reserved[block]) return false;
    if (!allocation_allowed(new_size)) return false;
    // Only the added tail is filled; the bytes already in use keep their contents.
    std::memset(static_cast<uint8_t*>(block) + old_size, 0xa5, new_size - old_size);
    s.page_bytes_live += new_size - old_size;
    if (s.page_bytes_live > s.page_bytes_peak) s.page_bytes_peak = s.page_bytes_live;
  } else {
    s.page_bytes_live -= old_size - new_size;
  }
  it->second = new_size;
  return true;
}

void system_reset(bool warm) {
  state().resets++;
  state().last_reset_warm = warm;
}

// Location 0x1003c means register 0x3c with a width of 2 bytes.
u32 width_bytes(u32 location) { return 1u << (location >> 16); }

int pci_read(u16 bdf, u32 location, u32* value) {
  auto it = state().pci_config.find(bdf);
  u32 reg = location & 0xffff, n = width_bytes(location);
  if (it == state().pci_config.end() || reg + n > it->second.size()) {
    // An absent function reads as all ones, as on real hardware.
    *value = n == 4 ? 0xffffffffu : (1u << (8 * n)) - 1;
    return 0;
  }
  u32 v = 0;
  for (u32 i = 0; i < n; i++) v |= u32{it->second[reg + i]} << (8 * i);
  *value = v;
  return 0;
}

int pci_write(u16 bdf, u32 location, u32 value) {
  auto it = state().pci_config.find(bdf);
  u32 reg = location & 0xffff, n = width_bytes(location);
  if (it == state().pci_config.end() || reg + n > it->second.size()) return 0;
  for (u32 i = 0; i < n; i++) it->second[reg + i] = static_cast<u8>(value >> (8 * i));
  return 0;
}

int smbios_locate(smbios_location* out) {
  platform_state& s = state();
  if (!s.smbios_present) return error_code(errnum::enodev, errfile_efi_smbios);
  // The address points into the vector's own storage, so it holds only until a test resizes or
  // replaces the table or resets the state.
  out->address = reinterpret_cast<uptr>(s.smbios_table.data());
  out->length = s.smbios_table.size();
  out->count = s.smbios_count;
  out->version = s.smbios_version;
  return 0;
}

int noise_start() {
  if (state().noise_error) return state().noise_error;
  state().noise_started = true;
  return 0;
}
void noise_stop() { state().noise_started = false; }
int noise_get_sample(u8* out) {
  platform_state& s = state();
  if (s.noise_error) return s.noise_error;
  if (s.noise.empty()) {
    *out = 0;
    return 0;
  }
  *out = s.noise.front();
  s.noise.pop_front();
  return 0;
}

int noise_poll_sample(u8* out) {
  platform_state& s = state();
  if (s.noise_error) return s.noise_error;
  // With noise_poll_every at 3, polls 1 and 2 return 0 and poll 3 delivers a sample. A setting of
  // 0 counts as 1, which avoids a division by zero.
  if (++s.noise_polls % (s.noise_poll_every ? s.noise_poll_every : 1) != 0) return 0;
  noise_get_sample(out);
  return 1;
}

bool cpuid_present() { return state().cpuid_present; }
void cpuid(u32 leaf, u32 sub, u32 regs[4]) {
  if (state().cpuid) return state().cpuid(leaf, sub, regs);
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
}
u32 port_in(u16 port, u32 width) {
  if (state().port_in) return state().port_in(port, width);
  // A port without a hook reads as all ones, 0xff for one byte. Width 4 is handled apart because
  // shifting a 32-bit value by 32 is undefined.
  return width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
}
void port_out(u16 port, u32 value, u32 width) {
  if (state().port_out) state().port_out(port, value, width);
}
// Code pages: host pages below 4 GiB, as the firmware's would be on a
// machine of this kind.
void* code_pages_alloc(size_t pages) {
  platform_state& s = state();
  if (s.code_pages_fail) return nullptr;
  void* block = mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  s.code_blocks[block] = pages;
  return block;
}
void code_pages_free(void* block, size_t pages) {
  platform_state& s = state();
  auto it = s.code_blocks.find(block);
  // A mismatched free is counted and the block stays mapped and recorded, so that reset can still
  // release it.
  if (it == s.code_blocks.end() || it->second != pages) {
    s.code_pages_bad_frees++;
    return;
  }
  s.code_blocks.erase(it);
  munmap(block, pages * 4096);
}

u64 read_msr(u32 msr) { return state().read_msr ? state().read_msr(msr) : 0; }
void write_msr(u32 msr, u64 value) {
  if (state().write_msr) state().write_msr(msr, value);
}

}  // namespace

constinit const platform_ops ops = {
    .ticks = ticks_now,
    .tick_rate = rate,
    .delay_us = delay_us,
    .halt = halt,
    .umem_realloc = umem_realloc,
    .umem_resize_in_place = umem_resize_in_place,
    .system_reset = system_reset,
    .pci_read_config = pci_read,
    .pci_write_config = pci_write,
    .smbios_locate = smbios_locate,
    .noise_start = noise_start,
    .noise_stop = noise_stop,
    .noise_get_sample = noise_get_sample,
    .noise_poll_sample = noise_poll_sample,
    .cpuid_present = cpuid_present,
    .cpuid = cpuid,
    .port_in = port_in,
    .port_out = port_out,
    .read_msr = read_msr,
    .write_msr = write_msr,
    .code_pages_alloc = code_pages_alloc,
    .code_pages_free = code_pages_free,
};

platform_state& state() { return the_state(); }

// The mappings go first, because the maps about to be replaced hold the only record of their
// addresses and sizes. Pointers to page or code blocks are invalid afterwards.
void reset() {
  for (auto& [block, size] : the_state().page_reserved) munmap(block, size);
  for (auto& [block, pages] : the_state().code_blocks) munmap(block, pages * 4096);
  the_state() = platform_state{};
}

void advance_ns(uint64_t ns) { state().now_ns += ns; }
// With the host clock at 500 s and virtual time at 2 s the base becomes 498 s, so the next tick
// read continues from 2 s without a jump.
void follow_real_time() { state().real_time_base_ns = real_ns() - state().now_ns; }
uint64_t now_ms() { return state().now_ns / 1'000'000; }

std::vector<uint8_t>& add_pci_function(uint16_t busdevfn, uint16_t vendor, uint16_t device) {
  auto& space = state().pci_config[busdevfn];
  // Replaces what an earlier function at this address held; registers the test does not set read
  // as ones.
  space.assign(4096, 0xff);
  space[0] = vendor & 0xff;
  space[1] = vendor >> 8;
  space[2] = device & 0xff;
  space[3] = device >> 8;
  return space;
}

// The real rate comes to 732421 ticks a second after integer division.
uint64_t default_tick_rate() { return real_rate_clock() ? 3'000'000'000u / 4096 : 1024; }
uint64_t default_tick_base() { return real_rate_clock() ? uint64_t{1} << 40 : 0; }

}  // namespace vesk::test
