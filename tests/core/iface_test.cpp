#include "core/iface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/heap.h"
#include "core/refcount.h"
#include "support/heap_census.h"

namespace {

using vesk::iface;

// ---- Reference counters -------------------------------------------------

struct counted {
  vesk::refcounter ref;
  int releases;
};

void count_release(vesk::refcounter* counter) {
  reinterpret_cast<counted*>(counter)->releases++;
}

TEST(Refcount, DropBelowZeroReleasesWithTheCounterAddress) {
  counted obj{{0, count_release}, 0};
  vesk::refcounter_take(&obj.ref);
  EXPECT_EQ(obj.ref.count, 1);
  vesk::refcounter_drop(&obj.ref);
  EXPECT_EQ(obj.ref.count, 0);
  EXPECT_EQ(obj.releases, 0);
  vesk::refcounter_drop(&obj.ref);
  EXPECT_EQ(obj.releases, 1);

  // None is no counter at all.
  vesk::refcounter_take(nullptr);
  vesk::refcounter_drop(nullptr);
}

TEST(Refcount, NoReleaseRoutineFreesTheHeapBlockThatStartsAtTheCounter) {
  vesk::heap_init();
  auto* obj = static_cast<counted*>(vesk::malloc_zeroed(sizeof(counted)));
  ASSERT_NE(obj, nullptr);
  ASSERT_FALSE(vesk::test::heap_all_free());
  vesk::refcounter_drop(&obj->ref);
  EXPECT_TRUE(vesk::test::heap_all_free()) << "the block went back and merged";
}

TEST(Refcount, StaticObjectsWithFreeNothingAreNeverReleased) {
  // A free of this static counter would be reported by the sanitizers.
  static vesk::refcounter forever{0, vesk::refcounter_free_nothing};
  for (int i = 0; i < 3; i++) vesk::refcounter_drop(&forever);
  EXPECT_EQ(forever.count, -3);
  EXPECT_EQ(forever.release, &vesk::refcounter_free_nothing);
}

// ---- Interfaces ----------------------------------------------------------

// Generic operations of the tests; every one a distinct, non-inline body.
int test_deliver(iface* end, int value);
int test_query(iface* end);
void test_poke(iface* end);

int test_deliver(iface* end, int value) {
  return vesk::iface_send<&test_deliver>(end, [](iface*, int) { return -1; }, value);
}
int test_query(iface* end) {
  return vesk::iface_send<&test_query>(end, [](iface*) { return -2; });
}
void test_poke(iface* end) { vesk::iface_signal(end, vesk::iface_signal_key<&test_poke>()); }

// A world of objects that record what reaches them and count their
// releases; objects are never really freed, so a second release or a use
// after release shows up as a count or a flag, not as a crash.
struct node {
  vesk::refcounter ref;
  char name;
  // Not at offset 0, so that owners must be found by offset.
  iface up;
  iface down;
  int releases;
  std::vector<std::string>* log;
};
static_assert(offsetof(node, up) != 0);

void node_release(vesk::refcounter* counter) {
  node* n = reinterpret_cast<node*>(counter);
  n->releases++;
  n->log->push_back(std::string(1, n->name) + " freed");
}

void note(node* n, const std::string& what) {
  EXPECT_EQ(n->releases, 0) << n->name << " reached after its release: " << what;
  n->log->push_back(std::string(1, n->name) + " " + what);
}

// A sink: implements deliver and poke on its upper end and ends its link
// when closed.
int sink_deliver(node* self, int value) {
  note(self, "deliver " + std::to_string(value));
  return value * 10;
}
void sink_poke(node* self) { note(self, "poke"); }
void sink_close(node* self, int status) {
  note(self, "close " + std::to_string(status));
  vesk::iface_terminate(&self->up, status);
  // The reference held for this call keeps the object alive even though
  // nothing else points at it any more.
  EXPECT_EQ(self->releases, 0);
}
constexpr vesk::iface_op sink_ops[] = {
    vesk::iface_op_entry<&test_deliver, &sink_deliver>(),
    vesk::iface_op_entry<&test_poke, &sink_poke>(),
    vesk::iface_op_entry<&vesk::iface_close, &sink_close>(),
};
constexpr vesk::iface_desc sink_desc = vesk::iface_desc_of<node>(offsetof(node, up), sink_ops);

// A filter: answers queries on its upper end, passes everything else on
// from its upper end to its lower one, and closes both when either closes.
int filter_query(node* self) {
  note(self, "query");
  return 7;
}
void filter_close(node* self, int status) {
  note(self, "close " + std::to_string(status));
  vesk::iface_terminate(&self->up, status);
  vesk::iface_terminate(&self->down, status);
  EXPECT_EQ(self->releases, 0);
}
constexpr vesk::iface_op filter_up_ops[] = {
    vesk::iface_op_entry<&test_query, &filter_query>(),
    vesk::iface_op_entry<&vesk::iface_close, &filter_close>(),
};
constexpr vesk::iface_op filter_down_ops[] = {
    vesk::iface_op_entry<&vesk::iface_close, &filter_close>(),
};
constexpr vesk::iface_desc filter_up_desc = vesk::iface_desc_of<node>(
    offsetof(node, up), filter_up_ops, vesk::iface_passthru(offsetof(node, up), offsetof(node, down)));
constexpr vesk::iface_desc filter_down_desc =
    vesk::iface_desc_of<node>(offsetof(node, down), filter_down_ops);

// A relay: implements only "close", which ends both its links, and
// passes everything else from its upper end on.
void relay_close(node* self, int status) {
  note(self, "close " + std::to_string(status));
  vesk::iface_terminate(&self->up, status);
  vesk::iface_terminate(&self->down, status);
}
constexpr vesk::iface_op relay_ops[] = {vesk::iface_op_entry<&vesk::iface_close, &relay_close>()};
constexpr vesk::iface_desc relay_up_desc = vesk::iface_desc_of<node>(
    offsetof(node, up), relay_ops, vesk::iface_passthru(offsetof(node, up), offsetof(node, down)));
constexpr vesk::iface_desc relay_down_desc = vesk::iface_desc_of<node>(offsetof(node, down), relay_ops);

// An end that only records "close" and stays linked.
void recorder_close(node* self, int status) { note(self, "close " + std::to_string(status)); }
constexpr vesk::iface_op recorder_ops[] = {vesk::iface_op_entry<&vesk::iface_close, &recorder_close>()};
constexpr vesk::iface_desc recorder_desc = vesk::iface_desc_of<node>(offsetof(node, down), recorder_ops);

// Plain ends that implement nothing at all.
constexpr vesk::iface_desc bare_up_desc = vesk::iface_desc_of<node>(offsetof(node, up));
constexpr vesk::iface_desc bare_down_desc = vesk::iface_desc_of<node>(offsetof(node, down));

class Iface : public ::testing::Test {
 protected:
  node* make(char name, const vesk::iface_desc* up, const vesk::iface_desc* down) {
    nodes.push_back(new node{{0, node_release}, name, {}, {}, 0, &log});
    node* n = nodes.back();
    vesk::iface_init(&n->up, up ? up : &bare_up_desc, &n->ref);
    vesk::iface_init(&n->down, down ? down : &bare_down_desc, &n->ref);
    return n;
  }
  // The creator's reference, dropped once the object is linked.
  static void release_creator(node* n) { vesk::refcounter_drop(&n->ref); }

  void TearDown() override {
    for (node* n : nodes) delete n;
  }

  std::vector<std::string> log;
  std::vector<node*> nodes;
};

TEST_F(Iface, AttachTakesAndDetachDropsTheReferenceOnThePeersOwner) {
  node* a = make('a', nullptr, nullptr);
  node* b = make('b', &sink_desc, nullptr);
  vesk::iface_attach(&a->down, &b->up);
  EXPECT_EQ(a->down.peer, &b->up);
  EXPECT_EQ(b->ref.count, 1);
  release_creator(b);

  // Re-attaching to the same peer, whose only reference is this end's,
  // must not free it on the way.
  vesk::iface_attach(&a->down, &b->up);
  EXPECT_EQ(b->releases, 0);
  EXPECT_EQ(b->ref.count, 0);

  vesk::iface_detach(&a->down);
  EXPECT_EQ(a->down.peer, &vesk::iface_null);
  EXPECT_EQ(b->releases, 1);
  EXPECT_EQ(a->ref.count, 0);
}

TEST_F(Iface, OperationReachesThePeersOwnerAndDetachedEndsGetTheDefault) {
  node* a = make('a', nullptr, nullptr);
  node* b = make('b', &sink_desc, nullptr);

  // Detached: nothing answers, the operation's default runs, and "close"
  // and signals to iface_null are ignored.
  EXPECT_EQ(test_deliver(&a->down, 3), -1);
  vesk::iface_close(&a->down, 5);
  test_poke(&a->down);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(vesk::iface_null.peer, &vesk::iface_null);

  vesk::iface_attach_both(&a->down, &b->up);
  EXPECT_EQ(vesk::iface_owner(&b->up), b);
  EXPECT_EQ(test_deliver(&a->down, 3), 30);
  test_poke(&a->down);
  EXPECT_EQ(test_query(&a->down), -2) << "not implemented by b";
  // The other way round: a implements nothing.
  EXPECT_EQ(test_deliver(&b->up, 4), -1);
  EXPECT_EQ(log, (std::vector<std::string>{"b deliver 3", "b poke"}));
  // Each send held a reference only while it ran.
  EXPECT_EQ(a->ref.count, 1);
  EXPECT_EQ(b->ref.count, 1);
}

TEST_F(Iface, FindOpHereAsksOnlyTheDirectPeerAndReportsItWithAReference) {
  node* src = make('s', nullptr, nullptr);
  node* relay = make('r', &relay_up_desc, &relay_down_desc);
  node* sink = make('k', &sink_desc, nullptr);
  vesk::iface_attach_both(&src->down, &relay->up);
  vesk::iface_attach_both(&relay->down, &sink->up);

  const int relay_refs = relay->ref.count;
  const int sink_refs = sink->ref.count;
  iface* peer = nullptr;
  vesk::iface_impl impl =
      vesk::iface_find_op_here(&src->down, vesk::iface_key_of<&test_deliver>(), &peer);
  EXPECT_EQ(impl, nullptr);
  EXPECT_EQ(peer, &relay->up);
  EXPECT_EQ(relay->ref.count, relay_refs + 1);
  vesk::iface_unref(peer);

  impl = vesk::iface_find_op(&src->down, vesk::iface_key_of<&test_deliver>(), &peer);
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(peer, &sink->up);
  EXPECT_EQ(sink->ref.count, sink_refs + 1);
  EXPECT_EQ(relay->ref.count, relay_refs) << "the reference on the relay went with the search";
  EXPECT_EQ(vesk::iface_call<&test_deliver>(impl, peer, 2), 20);
  vesk::iface_unref(peer);
  EXPECT_EQ(sink->ref.count, sink_refs);
}

TEST_F(Iface, ChainPassesThroughToTheEndAndFreesEveryObjectOnceOnClose) {
  // src.down -- filter.up (pass-through) ; filter.down -- relay.up
  // (pass-through) ; relay.down -- sink.up
  node* src = make('s', nullptr, nullptr);
  node* filter = make('f', &filter_up_desc, &filter_down_desc);
  node* relay = make('r', &relay_up_desc, &relay_down_desc);
  node* sink = make('k', &sink_desc, nullptr);
  vesk::iface_attach_both(&src->down, &filter->up);
  vesk::iface_attach_both(&filter->down, &relay->up);
  vesk::iface_attach_both(&relay->down, &sink->up);
  for (node* n : {filter, relay, sink}) release_creator(n);

  EXPECT_EQ(test_query(&src->down), 7) << "answered by the first object that has it";
  EXPECT_EQ(test_deliver(&src->down, 9), 90) << "passed through twice to the sink";
  test_poke(&src->down);
  EXPECT_EQ(log, (std::vector<std::string>{"f query", "k deliver 9", "k poke"}));

  // Nothing along the chain answers the sink's own queries upward: no
  // pass-through on the relay's lower end.
  EXPECT_EQ(test_query(&sink->up), -2);

  log.clear();
  vesk::iface_terminate(&src->down, 42);
  EXPECT_EQ(log, (std::vector<std::string>{"f close 42", "r close 42", "k close 42", "k freed",
                                           "r freed", "f freed"}));
  EXPECT_EQ(src->down.peer, &vesk::iface_null);
  for (node* n : {filter, relay, sink}) EXPECT_EQ(n->releases, 1) << n->name;
  EXPECT_EQ(src->releases, 0);
  EXPECT_EQ(src->ref.count, 0);
}

TEST_F(Iface, CloseWithoutAnImplementationResetsThePeer) {
  node* a = make('a', nullptr, &recorder_desc);
  node* b = make('b', nullptr, nullptr);
  vesk::iface_attach_both(&a->down, &b->down);
  vesk::iface_close(&a->down, 1);
  // b's end was reset: it told a, then detached with its own descriptor
  // back and its reference on a dropped; a still points at b.
  EXPECT_EQ(log, (std::vector<std::string>{"a close 1"}));
  EXPECT_EQ(b->down.peer, &vesk::iface_null);
  EXPECT_EQ(b->down.desc, &bare_down_desc);
  EXPECT_EQ(a->ref.count, 0);
  EXPECT_EQ(a->down.peer, &b->down);
  EXPECT_EQ(b->ref.count, 1);

  // Two ends without "close": each resets the other, both end detached.
  node* c = make('c', nullptr, nullptr);
  node* d = make('d', nullptr, nullptr);
  vesk::iface_attach_both(&c->down, &d->down);
  vesk::iface_close(&c->down, 2);
  EXPECT_EQ(c->down.peer, &vesk::iface_null);
  EXPECT_EQ(d->down.peer, &vesk::iface_null);
  EXPECT_EQ(c->down.desc, &bare_down_desc);
  EXPECT_EQ(c->ref.count + d->ref.count, 0);
}

TEST_F(Iface, TerminatingBothEndsInTurnLeavesBothDetachedWithReferencesDropped) {
  node* a = make('a', &sink_desc, nullptr);
  node* b = make('b', &filter_up_desc, &filter_down_desc);
  vesk::iface_attach_both(&a->up, &b->down);
  // b's close terminates both its ends, which closes back towards a; a is
  // muted by then, so its own close never runs.
  vesk::iface_terminate(&a->up, 3);
  EXPECT_EQ(log, (std::vector<std::string>{"b close 3"}));
  EXPECT_EQ(a->up.peer, &vesk::iface_null);
  EXPECT_EQ(b->down.peer, &vesk::iface_null);
  EXPECT_EQ(a->up.desc, &vesk::iface_null_desc) << "terminated ends stay muted";
  EXPECT_EQ(a->ref.count, 0);
  EXPECT_EQ(b->ref.count, 0);

  // The second termination finds nothing to tell.
  vesk::iface_terminate(&b->down, 4);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(b->ref.count, 0);
  EXPECT_EQ(a->releases + b->releases, 0);
}

TEST_F(Iface, TerminateOneSideWhileThePeerKeepsItsEndThenTheOther) {
  // The peer only records the close and keeps pointing back.
  node* a = make('a', nullptr, &recorder_desc);
  node* b = make('b', nullptr, &recorder_desc);
  vesk::iface_attach_both(&a->down, &b->down);

  vesk::iface_terminate(&a->down, 8);
  EXPECT_EQ(log, (std::vector<std::string>{"b close 8"}));
  EXPECT_EQ(b->ref.count, 0) << "a's reference on b dropped";
  EXPECT_EQ(b->down.peer, &a->down);
  EXPECT_EQ(a->ref.count, 1);

  vesk::iface_terminate(&b->down, 9);
  EXPECT_EQ(log, (std::vector<std::string>{"b close 8"})) << "a's end is muted";
  EXPECT_EQ(b->down.peer, &vesk::iface_null);
  EXPECT_EQ(a->ref.count, 0) << "b's reference on a dropped";
}

TEST_F(Iface, ResetEndCanBeLinkedAgain) {
  node* a = make('a', nullptr, nullptr);
  node* b = make('b', &sink_desc, nullptr);
  node* c = make('c', &sink_desc, nullptr);
  vesk::iface_attach_both(&a->down, &b->up);
  vesk::iface_attach_both(&a->up, &c->up);
  vesk::iface_reset(&b->up, 0);  // a has no close: it is reset in turn
  EXPECT_EQ(b->up.desc, &sink_desc);
  EXPECT_EQ(b->up.peer, &vesk::iface_null);
  vesk::iface_attach_both(&c->up, &b->up);
  EXPECT_EQ(test_deliver(&c->up, 1), 10);
  EXPECT_EQ(test_deliver(&b->up, 2), 20);
  EXPECT_EQ(log, (std::vector<std::string>{"b deliver 1", "c deliver 2"}));
}

TEST_F(Iface, KeysAreDistinctPerGenericOperation) {
  constexpr vesk::iface_key keys[] = {
      vesk::iface_key_of<&test_deliver>(), vesk::iface_key_of<&test_query>(),
      vesk::iface_key_of<&test_poke>(), vesk::iface_key_of<&vesk::iface_close>()};
  for (size_t i = 0; i < 4; i++) {
    for (size_t j = 0; j < 4; j++) EXPECT_EQ(keys[i] == keys[j], i == j) << i << " " << j;
  }
  EXPECT_TRUE(vesk::iface_key_of<&test_poke>() == vesk::iface_signal_key<&test_poke>());
  EXPECT_EQ(vesk::iface_null_desc.op_count, 1u);
  EXPECT_TRUE(vesk::iface_null_desc.ops[0].key == vesk::iface_key_of<&vesk::iface_close>());
}

}  // namespace
