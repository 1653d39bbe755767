#include "support/steered_heap.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/heap.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_TEST_ASAN 1
#endif
#endif

#ifdef VESK_TEST_ASAN
// The address sanitizer keeps the addresses from about 2.25 GiB to 2 TiB
// as a gap between its shadows, so 4 GiB cannot be mapped in a sanitized
// test binary. Unprotected, the gap is left unreserved apart from its own
// shadow, an anonymous zero-filled mapping that the sanitizer never reads
// (no program memory lies in the gap); a placement there borrows that
// memory and gives it back zeroed.
extern "C" const char* __asan_default_options() { return "protect_shadow_gap=0"; }
#endif

namespace vesk::test {
namespace {

constexpr uint64_t page = 4096;

constinit steered_heap* active = nullptr;

#ifdef VESK_TEST_ASAN
// The shadow of the sanitizer's gap for its x86-64 layout (shadow offset
// 0x7fff8000, scale 3, gap 0x8fff7000 to 0x2008fff6fff).
constexpr uint64_t gap_shadow_start = (0x00008fff7000ull >> 3) + 0x7fff8000ull;
constexpr uint64_t gap_shadow_end = (0x02008fff7000ull >> 3) + 0x7fff8000ull;
#endif

}  // namespace

steered_heap::steered_heap() {
  if (active) ADD_FAILURE() << "two heap steers at once";
  active = this;
  static constexpr heap_steer hooks = {alloc, free};
  heap_steering = &hooks;
}

steered_heap::~steered_heap() {
  EXPECT_EQ(placed_.size(), 0u) << "placed blocks were not given back";
  for (const block& b : placed_) {
    if (b.mapped) munmap(reinterpret_cast<void*>(b.map_start), b.map_length);
    else madvise(reinterpret_cast<void*>(b.map_start), b.map_length, MADV_DONTNEED);
  }
  heap_steering = nullptr;
  active = nullptr;
}

void steered_heap::place_next(uint64_t address, size_t size) {
  placement_waiting_ = true;
  placement_address_ = address;
  placement_size_ = size;
}

bool steered_heap::holds(uint64_t address, size_t length) {
  if (!active) return false;
  for (const block& b : active->placed_)
    if (address >= b.address && length <= b.size && address - b.address <= b.size - length) return true;
  return false;
}

void* steered_heap::place(size_t size) {
  uint64_t start = placement_address_ & ~(page - 1);
  uint64_t end = (placement_address_ + (size ? size : 1) + page - 1) & ~(page - 1);
  block b{placement_address_, size, start, size_t(end - start), true};
  void* want = reinterpret_cast<void*>(start);
  void* got = mmap(want, b.map_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                   -1, 0);
  if (got != want) {
    if (got != MAP_FAILED) munmap(got, b.map_length);
#ifdef VESK_TEST_ASAN
    if (start >= gap_shadow_start && end <= gap_shadow_end) {
      b.mapped = false;
      std::memset(want, 0, b.map_length);
    } else
#endif
    {
      ADD_FAILURE() << "no memory could be placed at 0x" << std::hex << placement_address_;
      return nullptr;
    }
  }
  placed_.push_back(b);
  return reinterpret_cast<void*>(placement_address_);
}

void* steered_heap::alloc(size_t size, size_t, size_t, bool* refuse) {
  steered_heap& s = *active;
  s.allocations_++;
  if (s.fail_countdown_ == 0) {
    if (!s.fail_after_) s.fail_countdown_ = -1;
    s.failed_ = true;
    *refuse = true;
    return nullptr;
  }
  if (s.fail_countdown_ > 0) s.fail_countdown_--;
  if (s.placement_waiting_ && (s.placement_size_ == 0 || s.placement_size_ == size)) {
    s.placement_waiting_ = false;
    return s.place(size);
  }
  return nullptr;
}

bool steered_heap::free(void* pointer, size_t) {
  steered_heap& s = *active;
  uint64_t address = reinterpret_cast<uintptr_t>(pointer);
  auto it = std::find_if(s.placed_.begin(), s.placed_.end(), [&](const block& b) { return b.address == address; });
  if (it == s.placed_.end()) return false;
  if (it->mapped) munmap(reinterpret_cast<void*>(it->map_start), it->map_length);
  else madvise(reinterpret_cast<void*>(it->map_start), it->map_length, MADV_DONTNEED);
  s.placed_.erase(it);
  return true;
}

}  // namespace vesk::test
