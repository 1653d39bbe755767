#include "core/jobmon.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/bgproc.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"

namespace {

using vesk::errnum;
using vesk::iface;
using vesk::progress_report;

// A job whose progress and end follow the virtual clock: its process
// closes it when its time has come, and its progress answer is computed
// from the time.
struct fake_job {
  vesk::refcounter refcnt;
  iface job;
  vesk::bgproc process;
  uint64_t close_at_ms = UINT64_MAX;
  int close_status = 0;
  // Virtual time the closing step itself takes (a slow firmware call).
  uint64_t close_takes_ms = 0;
  // A test's own answer (kept outside: owners must be standard layout).
  std::function<progress_report(uint64_t ms)>* progress = nullptr;
  int progress_status = 0;
  // How the monitor ended it, if it did.
  bool closed_by_monitor = false;
  int monitor_status = 0;
};

void job_step(fake_job* j) {
  if (vesk::test::now_ms() < j->close_at_ms) return;
  vesk::test::advance_ms(j->close_takes_ms);
  vesk::bgproc_remove(&j->process);
  vesk::iface_terminate(&j->job, j->close_status);
}

int job_progress(fake_job* j, progress_report* report) {
  if (j->progress) *report = (*j->progress)(vesk::test::now_ms());
  return j->progress_status;
}

void job_close(fake_job* j, int status) {
  j->closed_by_monitor = true;
  j->monitor_status = status;
  vesk::bgproc_remove(&j->process);
  vesk::iface_terminate(&j->job, status);
}

constexpr vesk::iface_op job_ops[] = {
    vesk::iface_op_entry<&vesk::progress_query, &job_progress>(),
    vesk::iface_op_entry<&vesk::iface_close, &job_close>(),
};
constexpr vesk::iface_desc job_desc = vesk::iface_desc_of<fake_job>(offsetof(fake_job, job), job_ops);
constexpr vesk::bgproc_desc job_process_desc =
    bgproc_desc_of(fake_job, process, job_step, vesk::bgproc_schedule::permanent);

class Jobmon : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    vesk::test::reset();
    vesk::test::state().tick_rate = 1000;
    // Every tick read moves the clock by a millisecond, so the monitor's
    // passes take virtual time.
    vesk::test::state().tick_read_step_ns = 1'000'000;
    vesk::list_init(&vesk::bgproc_list);
    job = fake_job{};
    job.refcnt = {0, vesk::refcounter_free_nothing};
    vesk::iface_init(&job.job, &job_desc, &job.refcnt);
    vesk::bgproc_init(&job.process, &job_process_desc, &job.refcnt);
  }

  // Links the job to the monitor and schedules it.
  void start_job() {
    vesk::iface_attach_both(&vesk::jobmon_iface, &job.job);
    vesk::bgproc_add(&job.process);
  }

  void expect_all_let_go() {
    EXPECT_EQ(vesk::jobmon_iface.peer, &vesk::iface_null);
    EXPECT_EQ(job.job.peer, &vesk::iface_null);
    EXPECT_FALSE(vesk::bgproc_scheduled(&job.process));
    EXPECT_EQ(job.refcnt.count, 0) << "nothing holds the job any more";
  }

  vesk::test::console_install consoles;
  fake_job job;
  std::function<progress_report(uint64_t ms)> progress;
};

constexpr char erase[] = "\b\b\b\b    \b\b\b\b";

TEST_F(Jobmon, OneDotPerSecondWithoutATotal) {
  job.close_at_ms = 3500;
  start_job();
  EXPECT_EQ(vesk::jobmon_wait("Waiting", 0), 0);
  EXPECT_EQ(vesk::test::console().take_output(), "Waiting...... ok\r\n");
  expect_all_let_go();
}

TEST_F(Jobmon, PercentagesScaledBy128) {
  struct row {
    const char* name;
    uint64_t completed, total;
    std::string shown;
  };
  const row rows[] = {
      {"half of 2000 shows 46 (7 x 100 / 15)", 1000, 2000, " 46%"},
      {"50 of 200 shows 0", 50, 200, "  0%"},
      {"all of it", 4096, 4096, "100%"},
      {"a total below 128 shows dots", 10, 127, "."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    job.close_at_ms = vesk::test::now_ms() + 2500;
    progress = [&r](uint64_t) { return progress_report{r.completed, r.total}; };
    job.progress = &progress;
    start_job();
    EXPECT_EQ(vesk::jobmon_wait("Fetching", 0), 0);
    std::string expected = "Fetching...";
    if (r.shown == ".") {
      expected += ".. ok\r\n";
    } else {
      expected += r.shown + erase + r.shown + erase + " ok\r\n";
    }
    EXPECT_EQ(vesk::test::console().take_output(), expected);
  }
}

TEST_F(Jobmon, CtrlCCancelsAndClosesTheJob) {
  // A stray key first: read and dropped.
  vesk::test::console().type_after_ms(300, "x");
  vesk::test::console().type_after_ms(1500, "\x03");
  start_job();
  int rc = vesk::jobmon_wait("Job", 0);
  EXPECT_TRUE(vesk::error_is(rc, errnum::ecanceled)) << std::hex << rc;
  EXPECT_EQ(vesk::test::console().take_output(), std::string("Job.... ") + vesk::strerror(rc) + "\r\n");
  EXPECT_NE(std::string(vesk::strerror(rc)).find("Operation canceled"), std::string::npos);
  EXPECT_TRUE(job.closed_by_monitor);
  EXPECT_EQ(job.monitor_status, rc);
  EXPECT_TRUE(vesk::test::console().keys.empty()) << "both keys consumed";
  EXPECT_EQ(vesk::jobmon_result, rc);
  expect_all_let_go();
}

TEST_F(Jobmon, KeysAreLookedAtTensOfTimesASecondHoweverFastTheTicksRun) {
  // A microsecond tick that moves on every read, as the CPU timer does:
  // the monitor passes hundreds of thousands of times in the 2 s.
  vesk::test::state().tick_rate = 1'000'000;
  vesk::test::state().tick_read_step_ns = 1'000;
  job.close_at_ms = 2000;
  vesk::test::console().type_after_ms(1500, "x");
  start_job();
  EXPECT_EQ(vesk::jobmon_wait(nullptr, 0), 0);
  uint64_t tests = vesk::test::console().iskey_calls;
  EXPECT_GE(tests, 2 * 20u) << "at least 20 key tests a second";
  EXPECT_LE(tests, 2 * 26u) << "at most 25 key tests a second (and the first)";
  EXPECT_TRUE(vesk::test::console().keys.empty()) << "the stray key was still read";
  expect_all_let_go();
}

TEST_F(Jobmon, TimeOutCountsOnlyWhileNoProgressIsMade) {
  // Progress every 500 ms for 8 s, then none.
  progress = [](uint64_t ms) {
    uint64_t upto = ms < 8000 ? ms : 8000;
    return progress_report{upto / 500, 0};
  };
  job.progress = &progress;
  start_job();
  int rc = vesk::jobmon_wait(nullptr, 5 * 1000);
  EXPECT_TRUE(vesk::error_is(rc, errnum::etimedout)) << std::hex << rc;
  uint64_t ended = vesk::test::now_ms();
  EXPECT_GE(ended, 13'000u) << "the 5 s count began when progress stopped";
  EXPECT_LE(ended, 13'010u);
  EXPECT_EQ(vesk::test::console().take_output(), "") << "no text, nothing printed";
  EXPECT_TRUE(job.closed_by_monitor);
  EXPECT_EQ(job.monitor_status, rc);
  expect_all_let_go();
}

TEST_F(Jobmon, TimeOutTakesTheStatusOfTheProgressQuery) {
  int stalled = vesk::error_code(errnum::enetunreach, vesk::errfile_jobmon);
  job.progress_status = stalled;
  start_job();
  EXPECT_EQ(vesk::jobmon_wait("Link", 2000), stalled);
  EXPECT_EQ(vesk::test::console().take_output(),
            std::string("Link.... ") + vesk::strerror(stalled) + "\r\n");
}

TEST_F(Jobmon, AJobsErrorIsPrintedAfterTheText) {
  job.close_at_ms = 200;
  job.close_status = vesk::error_code(errnum::enoent, vesk::errfile_jobmon);
  start_job();
  EXPECT_EQ(vesk::jobmon_wait("Fetch", 0), job.close_status);
  EXPECT_EQ(vesk::test::console().take_output(),
            std::string("Fetch... ") + vesk::strerror(job.close_status) + "\r\n");
  EXPECT_FALSE(job.closed_by_monitor);
  expect_all_let_go();
}

TEST_F(Jobmon, AJobClosingWithAnInProgressCodeOfItsOwnEndsTheWait) {
  // Link states use "in progress" codes of their own files.
  job.close_at_ms = 100;
  job.close_status = vesk::error_code(errnum::einprogress, vesk::errfile_netdevice, 1);
  start_job();
  EXPECT_EQ(vesk::jobmon_wait(nullptr, 0), job.close_status);
}

TEST_F(Jobmon, AJobThatEndsInThePassWhereTheWaitWouldEndKeepsItsStatus) {
  // The step that completes the job takes long enough for the time-out to
  // run out, or for a Ctrl-C to arrive, before the monitor looks again.
  struct row {
    const char* name;
    uint64_t timeout_ms;
    uint64_t ctrl_c_at_ms;  // 0: none
  };
  const row rows[] = {
      {"the time-out runs out during the last step", 2000, 0},
      {"Ctrl-C arrives during the last step", 0, 1000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    vesk::test::reset_consoles();
    if (r.ctrl_c_at_ms) vesk::test::console().type_after_ms(r.ctrl_c_at_ms, "\x03");
    job.close_at_ms = 0;
    job.close_takes_ms = 3000;
    start_job();
    EXPECT_EQ(vesk::jobmon_wait("Job", r.timeout_ms), 0);
    EXPECT_EQ(vesk::test::console().take_output(), "Job... ok\r\n");
    EXPECT_FALSE(job.closed_by_monitor);
    expect_all_let_go();
  }
}

TEST(Pending, CountersAndTheirTotal) {
  vesk::pending_counter a{}, b{};
  vesk::pending_counter_up(&a);
  vesk::pending_counter_up(&a);
  vesk::pending_counter_up(&b);
  EXPECT_EQ(vesk::pending_total, 3u);
  vesk::pending_counter_down(&b);
  vesk::pending_counter_down(&b);
  EXPECT_EQ(b.count, 0u);
  EXPECT_EQ(vesk::pending_total, 2u) << "a counter at 0 leaves the total alone";
  vesk::pending_counter_down(&a);
  vesk::pending_counter_down(&a);
  EXPECT_EQ(vesk::pending_total, 0u);
}

// Takes a pending operation back after a while, as TCP does once its
// data is acknowledged.
struct acker {
  vesk::bgproc process;
  vesk::pending_counter* counter;
  uint64_t at_ms;
  // Virtual time each step takes.
  uint64_t step_takes_ms = 0;
};
void acker_step(acker* a) {
  vesk::test::advance_ms(a->step_takes_ms);
  if (vesk::test::now_ms() >= a->at_ms) vesk::pending_counter_down(a->counter);
}
constexpr vesk::bgproc_desc acker_desc = bgproc_desc_of(acker, process, acker_step, vesk::bgproc_schedule::permanent);

TEST_F(Jobmon, SyncWaitsUntilNothingIsPending) {
  EXPECT_EQ(vesk::syncwait_run(1000), 0) << "nothing pending: done at the first query";
  EXPECT_LT(vesk::test::now_ms(), 10u);

  vesk::pending_counter counter{};
  vesk::pending_counter_up(&counter);
  acker a{{}, &counter, 700};
  vesk::bgproc_init(&a.process, &acker_desc, nullptr);
  vesk::bgproc_add(&a.process);
  EXPECT_EQ(vesk::syncwait_run(0), 0);
  EXPECT_GE(vesk::test::now_ms(), 700u);

  // Still pending when the time is up.
  vesk::pending_counter_up(&counter);
  vesk::bgproc_remove(&a.process);
  int rc = vesk::syncwait_run(300);
  EXPECT_TRUE(vesk::error_is(rc, errnum::etimedout)) << std::hex << rc;
  vesk::pending_counter_down(&counter);
  EXPECT_EQ(vesk::syncwait_run(300), 0) << "the sync end is usable again";
  EXPECT_EQ(vesk::test::console().take_output(), "");
}

TEST_F(Jobmon, SyncThatDrainsAsItsTimeRunsOutSucceeds) {
  // The last acknowledgement comes in the step during which the time-out
  // runs out; the wait's query sees nothing pending and ends it with 0.
  vesk::pending_counter counter{};
  vesk::pending_counter_up(&counter);
  acker a{{}, &counter, 0, 500};
  vesk::bgproc_init(&a.process, &acker_desc, nullptr);
  vesk::bgproc_add(&a.process);
  EXPECT_EQ(vesk::syncwait_run(300), 0);
  EXPECT_EQ(vesk::pending_total, 0u);
  vesk::bgproc_remove(&a.process);
}

}  // namespace
