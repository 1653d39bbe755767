// A steer on the system heap for one test's scope: its n-th allocation
// from a point on fails, and a block the test names is placed at a bus
// address the test chooses (straddling 4 GiB, at or above 1 GiB, across a
// page end), as memory a real machine's firmware could hand out but this
// binary's heap, one static area below 4 GiB, never does.
//
// Placed blocks are memory of their own, which models reach through
// dma_at like the heap's; every placed block must be given back before
// the steer goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::test {

class steered_heap {
 public:
  steered_heap();
  ~steered_heap();
  steered_heap(const steered_heap&) = delete;
  steered_heap& operator=(const steered_heap&) = delete;

  // Allocations asked of the heap since the steer was made or the count
  // last started over (the failed one and placed ones included).
  uint64_t allocations() const { return allocations_; }
  void count_from_here() { allocations_ = 0; }

  // The allocation `n` places from now (0: the next one) fails, and only
  // that one; -1 takes the failure back.
  void fail_at(int64_t n) {
    fail_countdown_ = n;
    fail_after_ = failed_ = false;
  }
  // Every allocation from the n-th on fails.
  void fail_from(int64_t n) {
    fail_countdown_ = n;
    fail_after_ = true;
    failed_ = false;
  }
  // Whether an allocation was failed since the last fail_at/fail_from.
  bool failed() const { return failed_; }

  // The next allocation of exactly `size` bytes (of any size when 0) is
  // placed with its first byte at `address`.
  void place_next(uint64_t address, size_t size = 0);
  // Whether a placement is still waiting for its allocation.
  bool placement_waiting() const { return placement_waiting_; }
  // Placed blocks not given back yet.
  size_t placed_live() const { return placed_.size(); }

  // Whether [address, address + length) lies in a live placed block.
  static bool holds(uint64_t address, size_t length);

 private:
  struct block {
    uint64_t address;
    size_t size;
    uint64_t map_start;
    size_t map_length;
    bool mapped;  // false: memory borrowed in place (see the .cpp)
  };
  static void* alloc(size_t size, size_t alignment, size_t offset, bool* refuse);
  static bool free(void* pointer, size_t size);
  void* place(size_t size);

  uint64_t allocations_ = 0;
  int64_t fail_countdown_ = -1;
  bool fail_after_ = false;
  bool failed_ = false;
  bool placement_waiting_ = false;
  uint64_t placement_address_ = 0;
  size_t placement_size_ = 0;
  std::vector<block> placed_;
};

}  // namespace vesk::test
