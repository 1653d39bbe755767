#include "core/list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vesk::list_node;

struct item {
  char name;
  list_node link;
};

// The names along a list, checked in both directions so that a broken
// back link shows as well.
std::string names(const list_node* head) {
  std::string forward, backward;
  for (const list_node* n = head->next; n != head; n = n->next) {
    forward += list_entry(const_cast<list_node*>(n), item, link)->name;
    if (forward.size() > 64) return "<cycle>";
  }
  for (const list_node* n = head->prev; n != head; n = n->prev) {
    backward.insert(backward.begin(), list_entry(const_cast<list_node*>(n), item, link)->name);
    if (backward.size() > 64) return "<cycle>";
  }
  return forward == backward ? forward : forward + " but backwards " + backward;
}

class List : public ::testing::Test {
 protected:
  List() {
    vesk::list_init(&head);
    vesk::list_init(&other);
    for (int i = 0; i < 5; i++) items[i] = item{static_cast<char>('a' + i), {}};
  }
  void fill(list_node* h, int from, int to) {
    for (int i = from; i < to; i++) vesk::list_insert_back(&items[i].link, h);
  }

  list_node head;
  list_node other;
  item items[5];
};

TEST_F(List, InsertFrontAndBackAndUnlinkLeaveNodesSelfLinked) {
  EXPECT_TRUE(vesk::list_empty(&head));
  vesk::list_insert_back(&items[1].link, &head);
  vesk::list_insert_front(&items[0].link, &head);
  vesk::list_insert_back(&items[2].link, &head);
  EXPECT_EQ(names(&head), "abc");

  vesk::list_unlink(&items[1].link);
  EXPECT_EQ(names(&head), "ac");
  EXPECT_FALSE(vesk::list_is_linked(&items[1].link));
  EXPECT_TRUE(vesk::list_is_linked(&items[0].link));

  // The safe walk may unlink the node it stands on.
  list_for_each_safe(n, tmp, &head) vesk::list_unlink(n);
  EXPECT_TRUE(vesk::list_empty(&head));
}

TEST_F(List, StaticHeadsStartEmpty) {
  static constinit list_node statik = vesk::list_self(statik);
  EXPECT_TRUE(vesk::list_empty(&statik));
  vesk::list_insert_front(&items[3].link, &statik);
  EXPECT_EQ(names(&statik), "d");
  vesk::list_unlink(&items[3].link);
  EXPECT_TRUE(vesk::list_empty(&statik));
}

TEST_F(List, SplitFrontMovesUpToAndIncludingTheEntry) {
  struct {
    const char* name;
    int entry;  // -1: the head itself
    const char* moved;
    const char* left;
  } cases[] = {
      {"head moves nothing", -1, "", "abcde"},
      {"first", 0, "a", "bcde"},
      {"middle", 2, "abc", "de"},
      {"last moves all", 4, "abcde", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::list_init(&head);
    vesk::list_init(&other);
    fill(&head, 0, 5);
    list_node* entry = c.entry < 0 ? &head : &items[c.entry].link;
    vesk::list_split_front(&other, &head, entry);
    EXPECT_EQ(names(&other), c.moved);
    EXPECT_EQ(names(&head), c.left);
  }
}

TEST_F(List, AppendAllMovesInOrderAndLeavesTheSourceEmpty) {
  struct {
    const char* name;
    int head_to, other_to;  // head holds items [0, head_to), other [head_to, other_to)
    const char* result;
  } cases[] = {
      {"both filled", 2, 5, "abcde"},
      {"empty source", 3, 3, "abc"},
      {"empty target", 0, 4, "abcd"},
      {"both empty", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::list_init(&head);
    vesk::list_init(&other);
    fill(&head, 0, c.head_to);
    fill(&other, c.head_to, c.other_to);
    vesk::list_append_all(&other, &head);
    EXPECT_EQ(names(&head), c.result);
    EXPECT_TRUE(vesk::list_empty(&other));
    EXPECT_EQ(other.prev, &other);
  }
}

}  // namespace
