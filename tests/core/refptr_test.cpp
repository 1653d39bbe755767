#include "core/refptr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "core/iochunk_queue.h"
#include "core_test_util.h"
#include "support/heap_census.h"

namespace {

using vesk::test::heap_all_free;
using vesk::adopt_ref;
using vesk::iochunk_handle;
using vesk::iochunk_queue;
using vesk::refptr;

// An object whose release is counted instead of freed.
struct counted {
  vesk::refcounter refcnt;
  int releases;
};

void count_release(vesk::refcounter* counter) {
  vesk::owner_at<counted>(counter, offsetof(counted, refcnt))->releases++;
}

// A fresh object holds its creation reference (count 0).
counted make() { return counted{{0, count_release}, 0}; }

// The references held on `c` besides none: count + 1 while alive.
int refs(const counted& c) { return c.refcnt.count + 1; }

// A namespace-scope holder is constant-initialised: no constructor runs.
[[clang::no_destroy]] constinit refptr<counted> static_holder;

TEST(Refptr, CopiesTakeAndDestructionDrops) {
  counted c = make();
  {
    refptr<counted> first = adopt_ref(&c);
    EXPECT_EQ(refs(c), 1) << "adopting takes over the creation reference";
    refptr<counted> second = first;
    EXPECT_EQ(refs(c), 2);
    refptr<counted> third(&c);
    EXPECT_EQ(refs(c), 3) << "a holder made from a raw pointer takes its own";
    third = second;
    EXPECT_EQ(refs(c), 3) << "assigning a holder of the same object";
    refptr<counted>& same = third;
    third = same;
    EXPECT_EQ(refs(c), 3) << "self-assignment";
  }
  EXPECT_EQ(c.releases, 1) << "the last drop releases, once";
}

TEST(Refptr, MovesHandOverWithoutCounting) {
  counted c = make();
  refptr<counted> first = adopt_ref(&c);
  refptr<counted> second = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_EQ(second, &c);
  refptr<counted> third;
  third = std::move(second);
  EXPECT_FALSE(second);
  refptr<counted> fourth = third.take();
  EXPECT_FALSE(third);
  EXPECT_EQ(refs(c), 1);
  EXPECT_EQ(c.releases, 0);
  fourth = nullptr;
  EXPECT_EQ(c.releases, 1);
  EXPECT_EQ(fourth, nullptr);
}

TEST(Refptr, ReleaseHandsTheReferenceOut) {
  counted c = make();
  counted* raw;
  {
    refptr<counted> held = adopt_ref(&c);
    raw = held.release();
    EXPECT_FALSE(held);
  }
  EXPECT_EQ(raw, &c);
  EXPECT_EQ(c.releases, 0) << "the released reference is the caller's";
  vesk::refcounter_drop(&raw->refcnt);
  EXPECT_EQ(c.releases, 1);
}

TEST(Refptr, AssigningAnotherObjectDropsTheOldOne) {
  counted a = make(), b = make();
  refptr<counted> held = adopt_ref(&a);
  held = adopt_ref(&b);
  EXPECT_EQ(a.releases, 1);
  EXPECT_EQ(b.releases, 0);
  held.reset();
  EXPECT_EQ(b.releases, 1);
  held.reset();
  EXPECT_EQ(b.releases, 1) << "an empty holder drops nothing";
}

TEST(Refptr, ZeroBytesAndTheStaticHolderAreEmpty) {
  EXPECT_FALSE(static_holder);
  alignas(refptr<counted>) unsigned char zeroed[sizeof(refptr<counted>)] = {};
  auto* held = reinterpret_cast<refptr<counted>*>(zeroed);
  EXPECT_EQ(*held, nullptr);
  counted c = make();
  *held = adopt_ref(&c);
  EXPECT_EQ(*held, &c);
  held->reset();
  EXPECT_EQ(c.releases, 1);
}

TEST(Refptr, HeapObjectsAreFreedOnce) {
  vesk::heap_init();
  {
    auto* c = static_cast<counted*>(vesk::malloc_zeroed(sizeof(counted)));
    ASSERT_NE(c, nullptr);
    refptr<counted> a = adopt_ref(c);
    refptr<counted> b = a;
    refptr<counted> d = std::move(b);
    a.reset();
    EXPECT_FALSE(heap_all_free());
  }
  EXPECT_TRUE(heap_all_free()) << "the default release frees the block";
}

// A bare counter stands for its object (as a download's owner does).
TEST(Refptr, HoldsABareCounter) {
  counted c = make();
  {
    refptr<vesk::refcounter> owner(&c.refcnt);
    EXPECT_EQ(refs(c), 2);
  }
  vesk::refcounter_drop(&c.refcnt);
  EXPECT_EQ(c.releases, 1);
}

iochunk_handle chunk_of(char tag) {
  iochunk_handle chunk = vesk::iochunk_new(1);
  *static_cast<char*>(vesk::iochunk_put(chunk.get(), 1)) = tag;
  return chunk;
}

char tag_of(const iochunk_handle& chunk) { return *reinterpret_cast<const char*>(chunk->data); }

TEST(IochunkQueue, FirstInFirstOutAndRemovalFromTheMiddle) {
  vesk::heap_init();
  {
    iochunk_queue queue;
    EXPECT_TRUE(queue.empty());
    EXPECT_FALSE(queue.pop());
    EXPECT_EQ(queue.front(), nullptr);
    queue.push(chunk_of('a'));
    queue.push(chunk_of('b'));
    queue.push(chunk_of('c'));
    queue.push(iochunk_handle());
    vesk::iochunk* b = list_entry(queue.front()->links.next, vesk::iochunk, links);
    iochunk_handle taken = queue.remove(b);
    EXPECT_EQ(tag_of(taken), 'b');
    EXPECT_EQ(tag_of(queue.pop()), 'a');
    EXPECT_EQ(tag_of(queue.pop()), 'c');
    EXPECT_TRUE(queue.empty()) << "pushing none adds nothing";
  }
  EXPECT_TRUE(heap_all_free());
}

TEST(IochunkQueue, FlushAndClearEmptyIt) {
  vesk::heap_init();
  {
    iochunk_queue queue;
    queue.push(chunk_of('a'));
    queue.push(chunk_of('b'));
    std::string seen;
    queue.flush([&](iochunk_handle chunk) { seen += tag_of(chunk); });
    EXPECT_EQ(seen, "ab");
    EXPECT_TRUE(queue.empty());
    queue.push(chunk_of('c'));
    queue.clear();
    EXPECT_TRUE(queue.empty());
  }
  EXPECT_TRUE(heap_all_free());
}

}  // namespace
