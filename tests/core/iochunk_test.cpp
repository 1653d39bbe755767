/*
 * Exercises a packet buffer: storage bounded by head and end, a window from data to tail that
 * moves inside it, and a record that sits right behind the storage or in an allocation of its own.
 * The fixture sets up the heap before each test, and several tests end by asking heap_all_free
 * whether storage and record both went back. The last two cover receive buffers, which may come
 * from the heap or from page memory and are freed the same way.
 */
#include "core/iochunk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core_test_util.h"
#include "support/fake_platform.h"

namespace {

using vesk::test::heap_all_free;
using vesk::iochunk;
using vesk::iochunk_handle;

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
// The record right behind the storage (on the next 8-byte boundary).
bool record_shares_storage(const iochunk* c) {
  // Adding 7 before dividing rounds up: an end at 106 gives 113 / 8 * 8 = 112, while an end at 104
  // stays 104.
  return (addr(c->end) + 7) / 8 * 8 == addr(c);
}

class Iochunk : public ::testing::Test {
 protected:
  void SetUp() override { vesk::heap_init(); }
};

TEST_F(Iochunk, LayoutsOfTheCommonSizes) {
  struct layout {
    const char* name;
    size_t length, alignment;
    bool plain;  // iochunk_alloc rather than iochunk_alloc_aligned
    // What the chunk must look like: the bytes from head to end, and the boundary head lies on. A
    // request for 61 bytes gets 64, with the record following at byte 64.
    size_t storage, aligned_to;
    bool one_allocation;
  };
  const layout cases[] = {
      {"tiny request raised to 64", 10, 0, true, 64, 64, false},
      {"Ethernet frame", 1514, 0, true, 1520, 2048, true},
      {"page-aligned page", 4096, 4096, false, 4096, 4096, false},
      {"odd length rounded to 8", 61, 128, false, 64, 128, true},
  };
  for (const layout& c : cases) {
    SCOPED_TRACE(c.name);
    iochunk* chunk = c.plain ? vesk::iochunk_alloc(c.length)
                             : vesk::iochunk_alloc_aligned(c.length, c.alignment, 0);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(static_cast<size_t>(chunk->end - chunk->head), c.storage);
    EXPECT_EQ(addr(chunk->head) % c.aligned_to, 0u);
    EXPECT_EQ(chunk->data, chunk->head) << "no headroom reserved";
    EXPECT_EQ(chunk->tail, chunk->head);
    EXPECT_EQ(record_shares_storage(chunk), c.one_allocation);
    vesk::iochunk_free(chunk);
    EXPECT_TRUE(heap_all_free()) << "both allocations given back";
  }
  vesk::iochunk_free(nullptr);
}

TEST_F(Iochunk, AlignmentWithAnOffset) {
  // Two bytes past the boundary, as for an IP header behind Ethernet's 14.
  iochunk* chunk = vesk::iochunk_alloc_aligned(100, 256, 2);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(addr(chunk->data) % 256, 2u);
  EXPECT_TRUE(record_shares_storage(chunk));
  // The data starts 2 past a multiple of 8, so storage whose length is a multiple of 8 also ends 2
  // past one. The record cannot start at end itself and has to be moved up to the next boundary.
  EXPECT_EQ(addr(chunk) % alignof(iochunk), 0u) << "the record stays aligned";
  vesk::iochunk_free(chunk);
  EXPECT_TRUE(heap_all_free());
}

TEST_F(Iochunk, ImpossibleRequestsGiveNone) {
  EXPECT_EQ(vesk::iochunk_alloc(vesk::heap_size + 1), nullptr);
  // Rounding up adds 7, and SIZE_MAX - 3 + 7 wraps to 3, which rounds down to 0. Without a check
  // this would pass for a tiny request and return a buffer far too small.
  EXPECT_EQ(vesk::iochunk_alloc(SIZE_MAX - 3), nullptr) << "the rounding must not wrap";
  EXPECT_EQ(vesk::iochunk_alloc_aligned(64, SIZE_MAX, 0), nullptr);
  EXPECT_TRUE(heap_all_free());
}

TEST_F(Iochunk, WindowSteps) {
  iochunk_handle chunk = vesk::iochunk_new(256);
  // Offsets from head: reserve puts data and tail at 40, put moves tail to 45, push moves data
  // back to 37. Then pull returns data to 40 and unput takes tail to 43, which leaves the three
  // bytes "hel".
  vesk::iochunk_reserve(chunk.get(), 40);
  EXPECT_EQ(vesk::iochunk_headroom(chunk.get()), 40u);
  std::memcpy(vesk::iochunk_put(chunk.get(), 5), "hello", 5);
  auto* header = static_cast<char*>(vesk::iochunk_push(chunk.get(), 3));
  std::memcpy(header, "HDR", 3);
  EXPECT_EQ(core_test::text_of(chunk->data, vesk::iochunk_len(chunk.get())), "HDRhello");
  vesk::iochunk_pull(chunk.get(), 3);
  vesk::iochunk_unput(chunk.get(), 2);
  EXPECT_EQ(core_test::text_of(chunk->data, vesk::iochunk_len(chunk.get())), "hel");
  EXPECT_EQ(vesk::iochunk_tailroom(chunk.get()), 256u - 40 - 5 + 2);
}

// A death test runs its block in a child process, so the chunks left unfreed there do not touch
// this process's heap. The 1514 bytes are rounded up to 1520, which makes 1521 the smallest put
// that overruns.
TEST_F(Iochunk, StepsOutsideTheStorageTrapInTheHostBuild) {
  // The record right after the storage would take the overrun silently.
  EXPECT_DEATH(
      {
        iochunk* chunk = vesk::iochunk_alloc(1514);
        vesk::iochunk_put(chunk, 1521);
      },
      "");
  // A new chunk has data at head, so even a one-byte push lands in front of the storage.
  EXPECT_DEATH(
      {
        iochunk* chunk = vesk::iochunk_alloc(64);
        vesk::iochunk_push(chunk, 1);
      },
      "");
}

TEST_F(Iochunk, PadMovesToTheStartAndZeroFills) {
  iochunk* chunk = vesk::iochunk_alloc(128);
  vesk::iochunk_reserve(chunk, 16);
  std::memset(vesk::iochunk_put(chunk, 20), 0x5a, 20);
  // What the pad must overwrite with zeros.
  std::memset(chunk->tail, 0xee, vesk::iochunk_tailroom(chunk));

  ASSERT_EQ(vesk::iochunk_pad(chunk, 60), 0);
  EXPECT_EQ(chunk->data, chunk->head);
  ASSERT_EQ(vesk::iochunk_len(chunk), 60u);
  // The 20 bytes move from offset 16 to offset 0, so source and target overlap at 16 to 19; a copy
  // in the wrong direction would show up here.
  for (int i = 0; i < 20; i++) EXPECT_EQ(chunk->data[i], 0x5a) << i;
  // Bytes 20 to 35 held the old position of the data (0x5a) and 36 to 59 the 0xee filling, so the
  // pad has to clear from the new tail and not from the old one.
  for (int i = 20; i < 60; i++) EXPECT_EQ(chunk->data[i], 0) << i;

  // Already long enough: only moved, not cut.
  ASSERT_EQ(vesk::iochunk_pad(chunk, 10), 0);
  EXPECT_EQ(vesk::iochunk_len(chunk), 60u);
  vesk::iochunk_free(chunk);
}

TEST_F(Iochunk, PadRefusesStorageSmallerThanTheMinimum) {
  // 64 bytes of storage with the record right behind them.
  iochunk* chunk = vesk::iochunk_alloc_aligned(64, 128, 0);
  ASSERT_TRUE(record_shares_storage(chunk));
  vesk::iochunk_reserve(chunk, 4);
  vesk::iochunk_put(chunk, 10);
  iochunk before = *chunk;

  // Padding to 100 in 64 bytes of storage would write zeros over the record. The refusal must come
  // before the move to the start, so data is still 4 past head afterwards.
  int rc = vesk::iochunk_pad(chunk, 100);
  EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::enobufs)) << std::hex << rc;
  EXPECT_EQ(chunk->head, before.head);
  EXPECT_EQ(chunk->data, before.data);
  EXPECT_EQ(chunk->tail, before.tail);
  EXPECT_EQ(chunk->end, before.end);
  vesk::iochunk_free(chunk);
  EXPECT_TRUE(heap_all_free());
}

TEST_F(Iochunk, HeadroomCheck) {
  iochunk_handle chunk = vesk::iochunk_new(128);
  vesk::iochunk_reserve(chunk.get(), 14);
  // The limit is inclusive: 14 bytes needed with 14 reserved is enough, 15 is one too many.
  EXPECT_EQ(vesk::iochunk_check_headroom(chunk.get(), 14), 0);
  EXPECT_TRUE(vesk::error_is(vesk::iochunk_check_headroom(chunk.get(), 15), vesk::errnum::enobufs));
}

TEST_F(Iochunk, HandleOwnsExactlyOnce) {
  {
    iochunk_handle a = vesk::iochunk_new(100);
    ASSERT_TRUE(a);
    iochunk* raw = a.get();
    iochunk_handle b = a.take();
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    iochunk_handle c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    c = vesk::iochunk_new(50);  // the first buffer is freed here
    iochunk_handle d = vesk::iochunk_new(70);
    // After release the handle no longer frees anything, so the raw pointer has to be freed by
    // hand.
    vesk::iochunk_free(d.release());
    EXPECT_FALSE(d);
  }
  // Checked outside the block, once the destructors of all four handles have run.
  EXPECT_TRUE(heap_all_free()) << "every buffer freed once, by its last owner";
}

// Receive rings: 64 frame buffers of 1522 bytes per open adapter. Four
// adapters' rings would be the whole 512 KiB heap.
constexpr size_t rx_frame = 1522;
constexpr size_t rings_of_four = 4 * 64;

bool in_heap(const void* p) {
  auto* start = vesk::heap_area_start();
  return addr(p) >= addr(start) && addr(p) < addr(start) + vesk::heap_size;
}

TEST_F(Iochunk, FourAdaptersReceiveRingsLeaveTheHeapToTheProtocols) {
  vesk::test::reset();
  std::vector<iochunk_handle> rings;
  size_t from_pages = 0;
  for (size_t n = 0; n < rings_of_four; n++) {
    iochunk_handle c(vesk::iochunk_alloc_rx(rx_frame));
    ASSERT_TRUE(c) << "buffer " << n;
    ASSERT_GE(vesk::iochunk_tailroom(c.get()), rx_frame);
    EXPECT_EQ(addr(c->data) % 2048, 0u) << "aligned as a heap frame buffer is";
    if (!in_heap(c->data)) from_pages++;
    // The buffers must stay alive here. If each were freed at the end of its turn, the heap could
    // serve them all and page memory would never be needed.
    rings.push_back(std::move(c));
  }
  EXPECT_GT(from_pages, 0u);
  EXPECT_LT(from_pages, rings_of_four) << "the heap serves the first rings";
  // One page block for each buffer outside the heap, so a buffer can be given back without regard
  // to the others.
  EXPECT_EQ(vesk::test::state().page_blocks.size(), from_pages);
  // The protocols still find half the heap: a TCP window and more.
  void* protocols = vesk::malloc(256 * 1024);
  EXPECT_NE(protocols, nullptr);
  vesk::free(protocols);

  rings.clear();
  EXPECT_TRUE(heap_all_free());
  EXPECT_TRUE(vesk::test::state().page_blocks.empty()) << "page memory given back";
  // The count of heap memory held by receive buffers must return to zero along with the buffers,
  // or later rings would find part of their share still taken.
  EXPECT_EQ(vesk::iochunk_rx_heap_held(), 0u);
}

TEST_F(Iochunk, AReceiveBufferComesFromPageMemoryWhenTheHeapIsFullAndIsNoneWhenBothAre) {
  vesk::test::reset();
  // Once the heap cannot supply 1024 bytes, it has no room for a 1522-byte frame either.
  std::vector<void*> fill;
  while (void* p = vesk::malloc(1024)) fill.push_back(p);
  {
    iochunk_handle c(vesk::iochunk_alloc_rx(rx_frame));
    ASSERT_TRUE(c);
    EXPECT_FALSE(in_heap(c->data));
    EXPECT_GE(vesk::iochunk_tailroom(c.get()), rx_frame);
    // Writing the full frame shows that the page memory really backs the whole length, not just
    // the pointers.
    std::memset(vesk::iochunk_put(c.get(), rx_frame), 0x5a, rx_frame);
  }
  EXPECT_TRUE(vesk::test::state().page_blocks.empty());
  // Page allocation fails from here on while the heap is still filled, so neither source can serve
  // the request.
  vesk::test::state().page_fail_countdown = 0;
  EXPECT_EQ(vesk::iochunk_alloc_rx(rx_frame), nullptr);
  for (void* p : fill) vesk::free(p);
  EXPECT_TRUE(heap_all_free());
}

}  // namespace
