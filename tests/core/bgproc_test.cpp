/*
 * Tests the scheduler of background processes, a circular list from which each bgproc_run_next
 * call runs at most one step. Most tests embed a process in a reference-counted heap worker:
 * scheduling it takes a reference, and the worker is freed when the last one is dropped. Steps
 * append names to a shared vector, which the tests compare with the expected order. The last tests
 * use static processes that have no counter and are scheduled from the permanent table.
 */
#include "core/bgproc.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

using vesk::bgproc;
using vesk::bgproc_desc;

std::vector<std::string> steps;

// An owner with a counter that records its release, the way a heap object
// with a process of its own is freed.
struct worker {
  // Counts references beyond the first: 0 means one holder is left, and a drop at 0 releases. A
  // new worker has 0, has 1 once it is scheduled, and goes back to 0 when removed.
  vesk::refcounter refcnt;
  bgproc process;
  const char* name;
  int readds;           // how many more times the step schedules itself again
  bool drop_self;       // the step drops the creator's last reference
  bool remove_self;     // the step unschedules its own process
  // Points to a flag outside the worker, because the tests read it after the worker is deleted.
  bool* released;
};

void release_worker(vesk::refcounter* counter) {
  worker* w = vesk::owner_at<worker>(counter, offsetof(worker, refcnt));
  *w->released = true;
  delete w;
}

void worker_step(worker* w) {
  steps.push_back(w->name);
  if (w->readds > 0) {
    w->readds--;
    // A one-shot process is already off the list when its step runs, so this add puts it at the
    // tail instead of being ignored as a repeat.
    vesk::bgproc_add(&w->process);
  }
  if (w->remove_self) vesk::bgproc_remove(&w->process);
  if (w->drop_self) {
    vesk::refcounter_drop(&w->refcnt);
    // The owner is still alive: the scheduler holds it across the step.
    steps.push_back(*w->released ? "freed during its step" : "alive after its last drop");
  }
}

constexpr bgproc_desc one_shot_desc = bgproc_desc_of(worker, process, worker_step, vesk::bgproc_schedule::one_shot);
constexpr bgproc_desc permanent_desc = bgproc_desc_of(worker, process, worker_step, vesk::bgproc_schedule::permanent);

// The caller gets an unscheduled worker and owns its first reference, to be given up with
// refcounter_drop. The released flag must outlive the worker.
worker* new_worker(const char* name, const bgproc_desc* desc, bool* released) {
  worker* w = new worker{{0, release_worker}, {}, name, 0, false, false, released};
  vesk::bgproc_init(&w->process, desc, &w->refcnt);
  return w;
}

class Bgproc : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::list_init(&vesk::bgproc_list);
    steps.clear();
  }
  void TearDown() override { vesk::list_init(&vesk::bgproc_list); }
};

TEST_F(Bgproc, EmptyListReturnsAtOnce) {
  vesk::bgproc_run_next();
  EXPECT_TRUE(vesk::list_empty(&vesk::bgproc_list));
}

TEST_F(Bgproc, AddAndRemoveAreIdempotent) {
  bool released = false;
  worker* w = new_worker("w", &one_shot_desc, &released);
  vesk::bgproc_add(&w->process);
  vesk::bgproc_add(&w->process);
  EXPECT_EQ(w->refcnt.count, 1) << "one reference for the list, whatever the number of adds";
  EXPECT_EQ(vesk::bgproc_list.next, &w->process.link);
  EXPECT_EQ(vesk::bgproc_list.prev, &w->process.link);

  vesk::bgproc_remove(&w->process);
  vesk::bgproc_remove(&w->process);
  // The second remove must not drop again: at 0 that would take the creator's reference and free
  // the worker.
  EXPECT_EQ(w->refcnt.count, 0);
  EXPECT_FALSE(vesk::bgproc_scheduled(&w->process));
  EXPECT_TRUE(vesk::list_empty(&vesk::bgproc_list));
  EXPECT_FALSE(released);

  vesk::refcounter_drop(&w->refcnt);
  EXPECT_TRUE(released);
}

TEST_F(Bgproc, OneShotThatAddsItselfRunsBehindTheWaitingOnes) {
  bool released[3] = {};
  worker* again = new_worker("again", &one_shot_desc, &released[0]);
  worker* poll = new_worker("poll", &permanent_desc, &released[1]);
  worker* once = new_worker("once", &one_shot_desc, &released[2]);
  again->readds = 1;
  for (worker* w : {again, poll, once}) {
    vesk::bgproc_add(&w->process);
    vesk::refcounter_drop(&w->refcnt);  // the list holds the last reference
  }

  // again runs and rejoins behind once, leaving poll, once, again. poll then goes to the tail,
  // once and again leave after their steps, and poll, now alone, takes the fifth and sixth calls.
  for (int i = 0; i < 6; i++) vesk::bgproc_run_next();

  EXPECT_EQ(steps, (std::vector<std::string>{"again", "poll", "once", "again", "poll", "poll"}));
  EXPECT_TRUE(released[0]) << "a one-shot owner goes with its last step";
  EXPECT_TRUE(released[2]);
  EXPECT_FALSE(released[1]) << "a permanent process stays scheduled";
  EXPECT_EQ(poll->refcnt.count, 0);
  vesk::bgproc_remove(&poll->process);
  EXPECT_TRUE(released[1]);
}

TEST_F(Bgproc, OwnerFreedOnlyAfterItsStep) {
  for (const bgproc_desc* desc : {&one_shot_desc, &permanent_desc}) {
    SCOPED_TRACE(desc->reschedule == vesk::bgproc_schedule::permanent ? "permanent" : "one-shot");
    steps.clear();
    bool released = false;
    worker* w = new_worker("closing", desc, &released);
    // With both flags set, the step gives up the list's and the creator's references, so only the
    // scheduler's hold keeps the worker until the step returns. After that call w must not be
    // used.
    w->drop_self = true;
    w->remove_self = true;
    vesk::bgproc_add(&w->process);

    vesk::bgproc_run_next();

    EXPECT_EQ(steps, (std::vector<std::string>{"closing", "alive after its last drop"}));
    EXPECT_TRUE(released);
    EXPECT_TRUE(vesk::list_empty(&vesk::bgproc_list));
  }
}

worker* victim;
void remover_step(worker* w) {
  steps.push_back(w->name);
  vesk::bgproc_remove(&victim->process);
}
constexpr bgproc_desc remover_desc = bgproc_desc_of(worker, process, remover_step, vesk::bgproc_schedule::permanent);

TEST_F(Bgproc, StepRemovingAnotherProcessKeepsItFromRunning) {
  bool released[2] = {};
  worker* a = new_worker("a", &remover_desc, &released[0]);
  worker* b = new_worker("b", &permanent_desc, &released[1]);
  victim = b;
  vesk::bgproc_add(&a->process);
  vesk::bgproc_add(&b->process);

  // a was added first, so its step unlinks b before b's turn. The second call has to find a again,
  // and a's second remove of b then changes nothing.
  vesk::bgproc_run_next();
  vesk::bgproc_run_next();

  EXPECT_EQ(steps, (std::vector<std::string>{"a", "a"}));
  EXPECT_FALSE(vesk::bgproc_scheduled(&b->process));
  vesk::bgproc_remove(&a->process);
  vesk::refcounter_drop(&a->refcnt);
  vesk::refcounter_drop(&b->refcnt);
  EXPECT_TRUE(released[0] && released[1]);
}

// Static processes of the permanent kind, as the permanent table holds
// them: no owner counter, the record its own owner.
std::vector<const void*> static_owners;
void record_static(void* owner) { static_owners.push_back(owner); }
// The offset 0 makes the owner the bgproc itself, so the recorded pointers can be compared with
// the addresses of the records.
constexpr bgproc_desc static_desc{0, record_static, vesk::bgproc_schedule::permanent};
// Each record is given its own name so that its links can start out pointing to itself, which
// counts as unscheduled; constinit makes this hold before any code runs, without a call to
// bgproc_init.
constinit bgproc first_process = vesk::bgproc_static(first_process, &static_desc);
constinit bgproc second_process = vesk::bgproc_static(second_process, &static_desc);
constinit bgproc third_process = vesk::bgproc_static(third_process, &static_desc);

TEST_F(Bgproc, PermanentProcessesTakeTurnsInTableOrder) {
  bgproc* const records[] = {&first_process, &second_process, &third_process};
  vesk::table_override<bgproc*> table(vesk::bgproc_permanent_table, records);
  EXPECT_FALSE(vesk::bgproc_scheduled(&first_process)) << "self-linked at load";

  vesk::bgproc_start_permanent();
  for (int i = 0; i < 4; i++) vesk::bgproc_run_next();

  EXPECT_EQ(static_owners, (std::vector<const void*>{&first_process, &second_process, &third_process,
                                                     &first_process}));
}

TEST_F(Bgproc, ThePermanentTableHoldsFourStaticPermanentProcesses) {
  // Adapter polls, network receive, retry timers, random-generator gathering.
  ASSERT_EQ(vesk::bgproc_permanent_table.size(), 4u);
  vesk::bgproc_start_permanent();
  bgproc* first = vesk::bgproc_permanent_table[0];
  for (size_t i = 0; i < 4; i++) {
    bgproc* p = vesk::bgproc_permanent_table[i];
    EXPECT_EQ(p->refcnt, nullptr);
    EXPECT_EQ(p->desc->reschedule, vesk::bgproc_schedule::permanent);
    EXPECT_EQ(vesk::bgproc_owner(p), p);
  }
  // One cycle through the list brings the first one back to the head.
  for (int i = 0; i < 4; i++) {
    // Before each call the head must be the next table entry; the call runs that entry's real step
    // and leaves the process at the tail.
    EXPECT_EQ(vesk::bgproc_list.next, &vesk::bgproc_permanent_table[i]->link);
    vesk::bgproc_run_next();
  }
  EXPECT_EQ(vesk::bgproc_list.next, &first->link);
  for (bgproc* p : vesk::bgproc_permanent_table) vesk::bgproc_remove(p);
}

}  // namespace
