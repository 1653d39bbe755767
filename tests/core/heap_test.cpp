/*
 * Exercises the vesk heap by comparing the addresses it returns, and its list of free regions,
 * with exact expectations. The Heap fixture gives each test a fresh area, and comparing the free
 * list with the whole area after the last free reveals lost bytes or regions that failed to merge.
 * HeapReclaim installs logging reclaimers and fills the area to show when a failing search calls
 * on them. HeapModel mirrors random calls in a map of live blocks and checks addresses, contents
 * and total accounting against it.
 */
#include "core/heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/heap_census.h"

namespace {

using vesk::heap_size;
using vesk::uptr;

struct region {
  uptr start;
  size_t size;
  bool operator==(const region&) const = default;
};

// Lets test failures print a region by its offset from the start of the area, which stays the same
// when the area's address does not. The stream is set back to decimal at the end.
std::ostream& operator<<(std::ostream& out, const region& r) {
  return out << "{+0x" << std::hex << r.start - reinterpret_cast<uptr>(vesk::heap_area_start())
             << ", 0x" << r.size << std::dec << "}";
}

// Keeps the order in which the census lists the regions, so comparing vectors also checks that the
// list is sorted by address.
std::vector<region> free_regions() {
  std::vector<region> out;
  for (const vesk::test::heap_region& r : vesk::test::heap_free_regions())
    out.push_back({reinterpret_cast<uptr>(r.start), r.size});
  return out;
}

uptr area() { return reinterpret_cast<uptr>(vesk::heap_area_start()); }
uptr addr(const void* p) { return reinterpret_cast<uptr>(p); }

// The state after heap_init, and again once every block has been freed and merged.
std::vector<region> whole_area() { return {{area(), heap_size}}; }

class Heap : public ::testing::Test {
 protected:
  // Runs before each test, which is why a test may end with blocks still allocated.
  void SetUp() override { vesk::heap_init(); }
};

TEST_F(Heap, StartsWithTheWholeAreaAsOneRegion) {
  EXPECT_EQ(free_regions(), whole_area());
  // Other tests rely on this: they work out aligned addresses as plain offsets from the area's
  // start.
  EXPECT_EQ(area() % 4096, 0u);
}

TEST_F(Heap, MallocTakesHeaderPlusSizeRoundedToTheGrain) {
  void* one = vesk::malloc(1);
  ASSERT_NE(one, nullptr);
  // The pointer lies 8 bytes into the grain, behind the header. 1 + 8 = 9 bytes round up to one
  // grain of 32.
  EXPECT_EQ(addr(one), area() + 8);
  EXPECT_EQ(free_regions(), (std::vector<region>{{area() + 32, heap_size - 32}}));

  // 25 + 8 = 33 bytes are one too many for a grain, so this block takes 64 and the free region
  // moves from 32 to 96.
  void* twenty_five = vesk::malloc(25);
  ASSERT_NE(twenty_five, nullptr);
  EXPECT_EQ(addr(twenty_five), area() + 32 + 8);
  EXPECT_EQ(free_regions(), (std::vector<region>{{area() + 96, heap_size - 96}}));

  // 24 bytes still fit the first grain beside the header.
  void* twenty_four = vesk::malloc(24);
  EXPECT_EQ(free_regions(), (std::vector<region>{{area() + 128, heap_size - 128}}));

  // The block in the middle goes last, so it has to merge with free regions on both sides.
  vesk::free(one);
  vesk::free(twenty_four);
  vesk::free(twenty_five);
  EXPECT_EQ(free_regions(), whole_area());
}

TEST_F(Heap, ZeroBytesGiveTheEmptyPointerWhichIsNoBlock) {
  void* empty = vesk::malloc(0);
  EXPECT_EQ(empty, vesk::heap_empty_pointer);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(free_regions(), whole_area());

  // None of these three calls may touch the free list, not even the one that passes a size with a
  // null pointer.
  vesk::free(empty);
  vesk::free(nullptr);
  vesk::heap_free_sized(nullptr, 64);
  EXPECT_EQ(free_regions(), whole_area());

  // Growing the empty pointer is a plain allocation.
  void* grown = vesk::realloc(empty, 10);
  ASSERT_NE(grown, nullptr);
  ASSERT_NE(grown, vesk::heap_empty_pointer);
  EXPECT_EQ(addr(grown), area() + 8);
  EXPECT_EQ(free_regions(), (std::vector<region>{{area() + 32, heap_size - 32}}));

  // Shrinking to nothing frees.
  EXPECT_EQ(vesk::realloc(grown, 0), vesk::heap_empty_pointer);
  EXPECT_EQ(free_regions(), whole_area());

  EXPECT_EQ(vesk::realloc(nullptr, 0), vesk::heap_empty_pointer);
  EXPECT_EQ(vesk::malloc_zeroed(0), vesk::heap_empty_pointer);
  EXPECT_EQ(free_regions(), whole_area());
}

TEST_F(Heap, HugeRequestsFailInsteadOfWrappingToTinyBlocks) {
  // Adding the 8-byte header to SIZE_MAX wraps to 7, and SIZE_MAX - 8 wraps once it is rounded up
  // to a grain; either would look like a tiny request. At the lower end, heap_size - 7 is the
  // smallest size that fails, since with its header it is one byte larger than the area.
  const size_t sizes[] = {
      SIZE_MAX,       SIZE_MAX - 7,       SIZE_MAX - 8,   SIZE_MAX - 31,
      SIZE_MAX - 32,  heap_size + 1,      heap_size * 2,  size_t{1} << 63,
      heap_size - 7,  heap_size - 1,      heap_size,
  };
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    EXPECT_EQ(vesk::malloc(size), nullptr);
    EXPECT_EQ(vesk::malloc_zeroed(size), nullptr);
    EXPECT_EQ(vesk::realloc(nullptr, size), nullptr);
    // heap_alloc_aligned adds no header, so sizes up to heap_size could succeed here and are left
    // out.
    if (size > heap_size) {
      EXPECT_EQ(vesk::heap_alloc_aligned(size, 1, 0), nullptr);
      EXPECT_EQ(vesk::heap_alloc_aligned(size, 4096, 32), nullptr);
    }
    EXPECT_EQ(free_regions(), whole_area());
  }

  // A failing realloc leaves the old block as it was.
  auto* kept = static_cast<char*>(vesk::malloc(16));
  ASSERT_NE(kept, nullptr);
  // A known pattern shows afterwards that the failing calls neither freed nor overwrote the block.
  std::fill(kept, kept + 16, 'k');
  EXPECT_EQ(vesk::realloc(kept, SIZE_MAX), nullptr);
  EXPECT_EQ(vesk::realloc(kept, SIZE_MAX - 7), nullptr);
  EXPECT_EQ(std::string(kept, 16), std::string(16, 'k'));
  vesk::free(kept);
  EXPECT_EQ(free_regions(), whole_area());

  // The largest requests that do fit take the whole area.
  void* all = vesk::malloc(heap_size - 8);
  // heap_size - 8 and the header fill the area exactly, so the free list is empty and even one
  // more byte fails.
  ASSERT_NE(all, nullptr);
  EXPECT_TRUE(free_regions().empty());
  EXPECT_EQ(vesk::malloc(1), nullptr);
  vesk::free(all);
  all = vesk::heap_alloc_aligned(heap_size, 1, 0);
  // With no header in front, the block starts at the very beginning of the area.
  EXPECT_EQ(addr(all), area());
  vesk::heap_free_sized(all, heap_size);
  EXPECT_EQ(free_regions(), whole_area());
}

TEST_F(Heap, AlignedBlocksLieOffsetBytesPastTheAlignment) {
  // The rows include offsets larger than the alignment, such as 6000 with 2048, where the
  // remainder 6000 % 2048 = 1904 is what counts. A size of 0 still yields a block here, unlike
  // with malloc.
  struct {
    size_t size, alignment, offset;
  } cases[] = {
      {100, 4096, 0}, {100, 4096, 32}, {100, 4096, 2},  {1, 1, 0},     {64, 16, 0},
      {7, 64, 3},     {300, 256, 255}, {16, 8, 100},    {0, 4096, 0},  {5000, 2048, 6000},
  };
  // Something in front, so that the first region does not start aligned.
  void* front = vesk::malloc(40);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " aligned " << c.alignment << " + " << c.offset);
    void* block = vesk::heap_alloc_aligned(c.size, c.alignment, c.offset);
    ASSERT_NE(block, nullptr);
    // Blocks are placed by grains of 32, so a smaller alignment behaves like 32: alignment 8 with
    // offset 100 must give an address whose remainder is 100 % 32 = 4.
    size_t modulus = std::max<size_t>(c.alignment, 32);
    EXPECT_EQ(addr(block) % modulus, c.offset % modulus);
    EXPECT_GE(addr(block), area());
    EXPECT_LE(addr(block) + c.size, area() + heap_size);
    // Writing all the requested bytes lets the sanitizer build report a block that is shorter than
    // asked for.
    std::fill_n(static_cast<uint8_t*>(block), c.size, 0x5a);
    // The block may start in the middle of a grain, as with offset 2, so the heap has to find the
    // grains again from just the address and the size.
    vesk::heap_free_sized(block, c.size);
    // No byte of the gap or the offset is lost.
    EXPECT_EQ(free_regions(), (std::vector<region>{{area() + 64, heap_size - 64}}));
  }
  // This 40-byte block took 48 bytes with its header, rounded up to 64, which is why the free
  // region above starts at 64.
  vesk::free(front);
  EXPECT_EQ(free_regions(), whole_area());

  // No alignment beyond the area can be met.
  EXPECT_EQ(vesk::heap_alloc_aligned(32, size_t{1} << 62, 0), nullptr);
  EXPECT_EQ(vesk::heap_alloc_aligned(32, size_t{1} << 63, 0), nullptr);
}

TEST_F(Heap, AdjacentBlocksMergeInEveryOrderOfFreeing) {
  // Must start sorted, or next_permutation would stop before it had produced all six orders.
  std::vector<int> order = {0, 1, 2};
  do {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    void* blocks[3];
    // 96 bytes are exactly three grains and there is no header, so the blocks lie side by side
    // without gaps.
    for (void*& b : blocks) b = vesk::heap_alloc_aligned(96, 32, 0);
    ASSERT_EQ(addr(blocks[1]), addr(blocks[0]) + 96);
    ASSERT_EQ(addr(blocks[2]), addr(blocks[1]) + 96);
    // Keep the tail apart so that the three must merge among themselves.
    void* fence = vesk::heap_alloc_aligned(32, 32, 0);
    for (int i : order) vesk::heap_free_sized(blocks[i], 96);
    // The three blocks form one region of 3 * 96 = 288 bytes. The fence takes the next 32, and the
    // tail starts at 320.
    EXPECT_EQ(free_regions(), (std::vector<region>{{area(), 288}, {area() + 320, heap_size - 320}}));
    // Freeing the fence closes the last gap, so it must join the regions before and behind it.
    vesk::heap_free_sized(fence, 32);
    EXPECT_EQ(free_regions(), whole_area());
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(Heap, FirstFitTakesTheLowestRegionThatHoldsTheBlock) {
  void* a = vesk::heap_alloc_aligned(64, 32, 0);
  void* b = vesk::heap_alloc_aligned(256, 32, 0);
  void* c = vesk::heap_alloc_aligned(64, 32, 0);
  vesk::heap_free_sized(a, 64);
  vesk::heap_free_sized(b, 256);  // merges with a: 320 bytes at the start
  (void)c;
  // The block c occupies 320 to 384 and keeps the hole apart from the tail.
  EXPECT_EQ(free_regions(), (std::vector<region>{{area(), 320}, {area() + 384, heap_size - 384}}));

  // Too big for the hole: taken past c.
  void* big = vesk::heap_alloc_aligned(512, 32, 0);
  // 512 bytes exceed the hole of 320, so the search moves on to the tail at 384 and the block ends
  // at 896.
  EXPECT_EQ(addr(big), area() + 384);
  // Fits the hole, after a gap that stays free in front of it.
  void* aligned = vesk::heap_alloc_aligned(64, 128, 64);
  // An alignment of 128 with offset 64 is first met at 64. The hole splits into 64 free bytes in
  // front and 320 - 128 = 192 behind.
  EXPECT_EQ(addr(aligned), area() + 64);
  EXPECT_EQ(free_regions(), (std::vector<region>{{area(), 64},
                                                 {area() + 128, 192},
                                                 {area() + 896, heap_size - 896}}));
}

TEST_F(Heap, ReallocKeepsTheBytesThatFitTheSmallerOfBothSizes) {
  auto* p = static_cast<uint8_t*>(vesk::malloc(40));
  // Values start at 1, so a byte that was not copied and happens to be zero is noticed.
  for (int i = 0; i < 40; i++) p[i] = static_cast<uint8_t>(i + 1);

  // The sanitizer build poisons the tail of every block, so a copy of more
  // than the smaller size would be reported here.
  auto* small = static_cast<uint8_t*>(vesk::realloc(p, 10));
  ASSERT_NE(small, nullptr);
  for (int i = 0; i < 10; i++) EXPECT_EQ(small[i], i + 1);

  auto* large = static_cast<uint8_t*>(vesk::realloc(small, 1000));
  ASSERT_NE(large, nullptr);
  // Only ten bytes can be checked, because the block held no more than that before it grew.
  for (int i = 0; i < 10; i++) EXPECT_EQ(large[i], i + 1);
  vesk::free(large);
  EXPECT_EQ(free_regions(), whole_area());
}

TEST_F(Heap, MallocZeroedClearsReusedMemory) {
  auto* dirty = static_cast<uint8_t*>(vesk::malloc(200));
  // Leaves nonzero bytes behind, so that memory which merely happened to be zero cannot pass the
  // test.
  std::fill_n(dirty, 200, 0xa5);
  vesk::free(dirty);
  auto* clean = static_cast<uint8_t*>(vesk::malloc_zeroed(200));
  // The test means something only if the same memory comes back.
  ASSERT_EQ(clean, dirty);
  EXPECT_TRUE(std::all_of(clean, clean + 200, [](uint8_t b) { return b == 0; }));
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
TEST_F(Heap, SanitizerReportsUseOfFreedMemory) {
  // Volatile keeps the compiler from dropping the stores whose reports are expected below.
  auto* p = static_cast<volatile uint8_t*>(vesk::malloc(64));
  vesk::free(const_cast<uint8_t*>(p));
  // The statement runs in a child process, so its death leaves this process free to go on.
  EXPECT_DEATH(p[40] = 1, "use-after-poison");
  // The block occupies a whole grain of 32 but just 10 bytes were requested; byte 12 lies within
  // the grain and must still be reported.
  auto* q = static_cast<volatile uint8_t*>(vesk::heap_alloc_aligned(10, 32, 0));
  EXPECT_DEATH(q[12] = 1, "use-after-poison");
}
#endif
#endif

// Reclaimers that log their calls and give back blocks the test holds.
struct reclaim_world {
  // One letter for each reclaimer call, in the order of the calls.
  std::string log;
  std::vector<std::pair<void*, size_t>> cache_a;  // given back one per call
  std::vector<std::pair<void*, size_t>> cache_b;
};
// Reclaimers are plain functions without a context argument, so they find the current test's state
// through this pointer. It has to be set before an allocation can run out of room.
reclaim_world* world;

// Frees one block per call, taken from the back of its cache, and returns the number freed. A
// result of 0 tells the heap to ask the next reclaimer.
size_t reclaim_a() {
  world->log += 'a';
  if (world->cache_a.empty()) return 0;
  auto [block, size] = world->cache_a.back();
  world->cache_a.pop_back();
  vesk::heap_free_sized(block, size);
  return 1;
}
size_t reclaim_b() {
  world->log += 'b';
  // The count is taken before the cache is cleared, since it is the return value.
  size_t n = world->cache_b.size();
  for (auto [block, size] : world->cache_b) vesk::heap_free_sized(block, size);
  world->cache_b.clear();
  return n;
}
size_t reclaim_nothing() {
  world->log += 'n';
  return 0;
}

class HeapReclaim : public Heap {
 protected:
  void SetUp() override {
    Heap::SetUp();
    // The base SetUp has made the area fresh by now. From here on the reclaimers can be called.
    world = &w;
  }
  void TearDown() override { world = nullptr; }

  // Fills the area with blocks of `size` bytes, every other one with a
  // hole-making partner, so that no region larger than `size` remains.
  std::vector<std::pair<void*, size_t>> fill(size_t size) {
    // The loop ends with a failed allocation, and that one asks the reclaimers too. Tests
    // therefore put blocks in the caches only after the fill, and clear the log before they look
    // at it.
    std::vector<std::pair<void*, size_t>> blocks;
    while (void* b = vesk::heap_alloc_aligned(size, 32, 0)) blocks.push_back({b, size});
    return blocks;
  }

  reclaim_world w;
  // The order of this table is the order of the letters in the log: n, then a, then b.
  static constexpr vesk::heap_reclaimer order[] = {reclaim_nothing, reclaim_a, reclaim_b};
  vesk::table_override<vesk::heap_reclaimer> installed{vesk::heap_reclaimers, order};
};

TEST_F(HeapReclaim, ReclaimersRunInOrderUntilOneFreesThenTheSearchRepeats) {
  auto blocks = fill(1024);
  // Each call of a frees one 1 KiB block, none adjacent to another: never
  // enough for 4 KiB, so the search repeats until a whole round frees
  // nothing.
  for (size_t i = 0; i < 3; i++) w.cache_a.push_back(blocks[i * 2]);
  w.log.clear();
  EXPECT_EQ(vesk::heap_alloc_aligned(4096, 32, 0), nullptr);
  // Three rounds of "na" each free one block and search again. In the fourth, a has run dry and b
  // has nothing, so "nab" ends the search.
  EXPECT_EQ(w.log, "nanananab");
  EXPECT_EQ(free_regions().size(), 3u);

  // b gives back four adjacent blocks: the second round succeeds.
  for (size_t i = 10; i < 14; i++) w.cache_b.push_back(blocks[i]);
  w.log.clear();
  void* got = vesk::heap_alloc_aligned(4096, 32, 0);
  // Blocks 10 to 13 are 4 * 1024 = 4096 adjacent bytes, exactly what is requested.
  EXPECT_EQ(addr(got), addr(blocks[10].first));
  EXPECT_EQ(w.log, "nab");
}

TEST_F(HeapReclaim, MallocAsksTheReclaimersAndRequestsBeyondTheAreaDoNot) {
  auto blocks = fill(1024);
  // Two adjacent blocks give 2048 bytes; 1500 and the header need 1536 after rounding, so neither
  // block would do alone.
  w.cache_b = {blocks[0], blocks[1]};
  w.log.clear();
  void* p = vesk::malloc(1500);
  EXPECT_EQ(addr(p), addr(blocks[0].first) + 8);
  EXPECT_EQ(w.log, "nab");

  w.log.clear();
  EXPECT_EQ(vesk::malloc(heap_size), nullptr);
  EXPECT_EQ(vesk::heap_alloc_aligned(SIZE_MAX, 1, 0), nullptr);
  // The empty log shows that a request which could never fit does not cost the caches their
  // contents.
  EXPECT_EQ(w.log, "");
}

TEST_F(HeapReclaim, ReclaimOnceStopsAtTheFirstThatFreesAndReclaimAllEmptiesEveryCache) {
  auto blocks = fill(2048);
  w.cache_a = {blocks[0], blocks[1]};
  w.cache_b = {blocks[2], blocks[3], blocks[4]};
  w.log.clear();
  // Stops after a, so b keeps its three blocks.
  EXPECT_EQ(vesk::heap_reclaim_once(), 1u);
  EXPECT_EQ(w.log, "na");

  w.log.clear();
  vesk::heap_reclaim_all();
  // "na" frees the last block of a, "nab" goes on to b and empties it, and a final "nab" frees
  // nothing and so ends the loop.
  EXPECT_EQ(w.log, "nanabnab");
  EXPECT_TRUE(w.cache_a.empty());
  EXPECT_TRUE(w.cache_b.empty());
  EXPECT_EQ(vesk::heap_reclaim_once(), 0u);
}

// A seeded run of every kind of call against a model of the live blocks:
// blocks never overlap each other or the free regions, keep their bytes,
// honour alignment and offset, and together with the free list account
// for every byte of the area.
class HeapModel : public Heap {
 protected:
  // What the model remembers about a block in use. The block's address is the key in the map.
  struct live {
    // The size as requested, not rounded to grains; heap_free_sized needs it again.
    size_t size;
    bool sized;  // from heap_alloc_aligned
    uint8_t seed;
  };

  // i * 7 alone repeats after 256 bytes in a uint8_t. Adding i >> 8 makes data that was moved by a
  // multiple of 256 differ as well.
  static uint8_t byte_at(uint8_t seed, size_t i) { return static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8)); }

  // The grain-aligned span a block takes, as the heap accounts it.
  static region span(uptr block, const live& l) {
    // A malloc block of 25 bytes at area + 8 starts at area with its header and takes 33 bytes, so
    // the span is 64 bytes. Rounding down matters for sized blocks whose offset puts them in the
    // middle of a grain, and a size of 0 still takes one grain.
    uptr start = l.sized ? block : block - 8;
    size_t size = l.sized ? std::max<size_t>(l.size, 1) : l.size + 8;
    uptr from = start & ~uptr{31};
    uptr to = (start + size + 31) & ~uptr{31};
    return {from, to - from};
  }

  void fill(void* block, const live& l) {
    auto* b = static_cast<uint8_t*>(block);
    for (size_t i = 0; i < l.size; i++) b[i] = byte_at(l.seed, i);
  }

  // A failed assertion leaves just this function, so callers in the test body wrap it in
  // ASSERT_NO_FATAL_FAILURE. The limit allows for a block that was shrunk or grown, where only the
  // common part was copied.
  void check_contents(uptr block, const live& l, size_t upto) {
    auto* b = reinterpret_cast<const uint8_t*>(block);
    for (size_t i = 0; i < upto; i++) {
      ASSERT_EQ(b[i], byte_at(l.seed, i)) << "block +0x" << std::hex << block - area() << " byte " << i;
    }
  }

  void add(void* block, live l) {
    uptr a = addr(block);
    region s = span(a, l);
    ASSERT_GE(s.start, area());
    ASSERT_LE(s.start + s.size, area() + heap_size);
    // The map is sorted by address and its blocks do not overlap one another, so it is enough to
    // compare the new block with its two neighbours.
    auto next = blocks.lower_bound(a);
    if (next != blocks.end()) ASSERT_LE(s.start + s.size, span(next->first, next->second).start);
    if (next != blocks.begin()) {
      auto prev = std::prev(next);
      region p = span(prev->first, prev->second);
      ASSERT_LE(p.start + p.size, s.start);
    }
    // Comes after the checks, so that an overlapping block is reported before its pattern
    // overwrites a neighbour.
    fill(block, l);
    blocks[a] = l;
  }

  void check_accounting() {
    std::vector<region> spans;
    for (const auto& [a, l] : blocks) spans.push_back(span(a, l));
    std::vector<region> all = free_regions();
    for (size_t i = 1; i < all.size(); i++) {
      // Must be strictly less: equal addresses would mean two touching regions that were not
      // merged.
      ASSERT_LT(all[i - 1].start + all[i - 1].size, all[i].start) << "unsorted or unmerged";
    }
    size_t free_bytes = 0;
    for (const region& r : all) {
      ASSERT_EQ(r.start % 32, 0u);
      ASSERT_EQ(r.size % 32, 0u);
      ASSERT_GE(r.size, 32u);
      free_bytes += r.size;
    }
    all.insert(all.end(), spans.begin(), spans.end());
    std::sort(all.begin(), all.end(), [](const region& x, const region& y) { return x.start < y.start; });
    // With live and free spans sorted together, each must start where the last one ended. A later
    // start means lost bytes, an earlier one an overlap.
    uptr at = area();
    for (const region& r : all) {
      ASSERT_EQ(r.start, at) << "overlap or lost bytes";
      at += r.size;
    }
    ASSERT_EQ(at, area() + heap_size);
    (void)free_bytes;
  }

  void release(uptr a) {
    // Copied, because the map entry is gone by the time the block is freed.
    live l = blocks.at(a);
    check_contents(a, l, l.size);
    blocks.erase(a);
    // The two kinds must not be mixed: sized blocks have no header, so free could not find their
    // size.
    if (l.sized) {
      vesk::heap_free_sized(reinterpret_cast<void*>(a), l.size);
    } else {
      vesk::free(reinterpret_cast<void*>(a));
    }
  }

  std::map<uptr, live> blocks;
};

TEST_F(HeapModel, SeededRandomRunKeepsEveryBlockIntactAndEndsWithOneRegion) {
  for (uint32_t seed : {1u, 2u, 3u, 0xc0ffeeu}) {
    SCOPED_TRACE(seed);
    // Each fixed seed gives the same sequence of picks on each run, so a failure can be repeated.
    std::mt19937_64 rng(seed);
    // n must not be zero. Callers pick from the blocks only after checking that there are some.
    auto pick = [&](uint64_t n) { return rng() % n; };
    auto random_size = [&]() -> size_t {
      // Mixes sizes around one grain, including 0, with ever larger ones, so that the area both
      // splinters and fills up.
      switch (pick(4)) {
        case 0: return pick(33);
        case 1: return pick(600);
        case 2: return pick(5000);
        default: return pick(40000);
      }
    };
    size_t failures = 0;
    for (int step = 0; step < 4000; step++) {
      // 0 to 2 frees a block, 3 and 4 reallocate, 5 to 7 call malloc, and 8 and 9 allocate
      // aligned. With no live blocks the low values fall through to malloc, and with more than 150
      // the step always frees.
      uint64_t what = pick(10);
      if ((what < 3 || blocks.size() > 150) && !blocks.empty()) {
        auto it = blocks.begin();
        std::advance(it, pick(blocks.size()));
        ASSERT_NO_FATAL_FAILURE(release(it->first));
      } else if (what < 5 && !blocks.empty()) {
        auto it = blocks.begin();
        std::advance(it, pick(blocks.size()));
        // realloc takes malloc blocks only, as it needs the header.
        if (it->second.sized) continue;
        uptr old = it->first;
        live l = it->second;
        size_t size = random_size();
        void* moved = vesk::realloc(reinterpret_cast<void*>(old), size);
        if (size == 0) {
          ASSERT_EQ(moved, vesk::heap_empty_pointer);
          blocks.erase(old);
          continue;
        }
        if (!moved) {
          failures++;
          // After a failed realloc the old block must still be whole, and it stays in the model.
          ASSERT_NO_FATAL_FAILURE(check_contents(old, l, l.size));
          continue;
        }
        blocks.erase(old);
        // Has to come before add, which writes a new pattern over the bytes. The old entry is
        // already erased, since the new block may overlap its former place.
        ASSERT_NO_FATAL_FAILURE(check_contents(addr(moved), l, std::min(size, l.size)));
        ASSERT_NO_FATAL_FAILURE(add(moved, {size, false, static_cast<uint8_t>(pick(256))}));
      } else if (what < 8) {
        size_t size = random_size();
        void* block = vesk::malloc(size);
        if (size == 0) {
          ASSERT_EQ(block, vesk::heap_empty_pointer);
          continue;
        }
        if (!block) {
          failures++;
          continue;
        }
        // The header fills the first 8 bytes of a grain, so a malloc pointer always has this
        // remainder.
        ASSERT_EQ(addr(block) % 32, 8u);
        ASSERT_NO_FATAL_FAILURE(add(block, {size, false, static_cast<uint8_t>(pick(256))}));
      } else {
        size_t size = random_size();
        size_t alignment = size_t{1} << pick(13);
        // A third of the offsets lie below the alignment, two ninths range up to 9999, and the
        // rest are 0.
        size_t offset = pick(3) == 0 ? pick(alignment) : pick(3) == 0 ? pick(10000) : 0;
        void* block = vesk::heap_alloc_aligned(size, alignment, offset);
        if (!block) {
          failures++;
          continue;
        }
        size_t modulus = std::max<size_t>(alignment, 32);
        ASSERT_EQ(addr(block) % modulus, offset % modulus);
        ASSERT_NO_FATAL_FAILURE(add(block, {size, true, static_cast<uint8_t>(pick(256))}));
      }
      // Walks all blocks and regions, so it runs on every fiftieth step number instead of each
      // one.
      if (step % 50 == 0) ASSERT_NO_FATAL_FAILURE(check_accounting());
    }
    ASSERT_NO_FATAL_FAILURE(check_accounting());
    // The run must have reached the point where the area is full.
    EXPECT_GT(failures, 0u);
    while (!blocks.empty()) ASSERT_NO_FATAL_FAILURE(release(blocks.begin()->first));
    // Each round ends with an empty model and one free region, so the next seed starts from the
    // same state.
    EXPECT_EQ(free_regions(), whole_area());
  }
}

}  // namespace
