#include "core/backoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bgproc.h"
#include "support/fake_platform.h"

namespace {

using vesk::backoff_timer;

// An owner with a retry timer; the handler retransmits (restarts with the
// default time-out) until told to give up.
struct retrier {
  vesk::refcounter refcnt;
  const char* name;
  backoff_timer timer;
  bool restart;
  std::vector<std::string>* log;
  int releases;
};

void retrier_release(vesk::refcounter* counter) {
  vesk::owner_at<retrier>(counter, offsetof(retrier, refcnt))->releases++;
}

void retrier_expired(backoff_timer* timer, uint32_t over_limit) {
  retrier* r = vesk::owner_at<retrier>(timer, offsetof(retrier, timer));
  EXPECT_EQ(r->releases, 0) << "the owner is alive while its handler runs";
  r->log->push_back(std::string(r->name) + " at " + std::to_string(vesk::test::now_ms()) + " ms" +
                    (over_limit ? " over limit" : ""));
  if (r->restart) vesk::backoff_start_default(timer);
}

class Backoff : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::test::reset();
    vesk::test::state().tick_rate = 1000;
    vesk::list_init(&vesk::backoff_timer_list);
    vesk::list_init(&vesk::bgproc_list);
    vesk::bgproc_init(&process, &process_desc, nullptr);
    vesk::bgproc_add(&process);
  }

  retrier make(const char* name, bool restart = true) {
    retrier r{{0, retrier_release}, name, {}, restart, &log, 0};
    return r;
  }
  void init(retrier* r) { vesk::backoff_init(&r->timer, retrier_expired, &r->refcnt); }

  // Runs the retry-timer process once per virtual millisecond.
  void run_ms(uint64_t ms) {
    for (uint64_t i = 0; i < ms; i++) {
      vesk::bgproc_run_next();
      vesk::test::advance_ms(1);
    }
  }

  static constexpr vesk::bgproc_desc process_desc{0, vesk::backoff_step, vesk::bgproc_schedule::permanent};
  vesk::bgproc process;
  std::vector<std::string> log;
};

TEST_F(Backoff, DoublesUpToTheMaximumThenReportsOverLimit) {
  retrier r = make("t");
  init(&r);
  vesk::backoff_start(&r.timer, 3 * 1000);
  EXPECT_EQ(r.refcnt.count, 1) << "a running timer holds its owner";
  run_ms(19'001);
  // Time-outs of 3 s, then the doubled 6 s; doubling that would pass the
  // 10 s default maximum, so the time-out stays at 10 s and the handler
  // hears it is over the limit.
  EXPECT_EQ(log, (std::vector<std::string>{"t at 3000 ms", "t at 9000 ms over limit",
                                           "t at 19000 ms over limit"}));
  EXPECT_EQ(r.timer.timeout, 10'000u);
  EXPECT_EQ(r.timer.expiries, 3u);
  EXPECT_TRUE(r.timer.running) << "restarted by its handler";
  EXPECT_EQ(r.refcnt.count, 1);

  vesk::backoff_stop(&r.timer);
  EXPECT_FALSE(r.timer.running);
  EXPECT_EQ(r.refcnt.count, 0) << "a stopped timer holds nothing";
  EXPECT_EQ(r.releases, 0);
}

TEST_F(Backoff, ExplicitMaximum) {
  retrier r = make("t", false);
  init(&r);
  r.timer.max_timeout = 500;
  vesk::backoff_start(&r.timer, 250);
  run_ms(300);
  EXPECT_EQ(log, (std::vector<std::string>{"t at 250 ms"}));
  EXPECT_EQ(r.timer.timeout, 500u) << "doubled to exactly the maximum is within it";
  EXPECT_FALSE(r.timer.running);
  EXPECT_EQ(r.refcnt.count, 0);
}

TEST_F(Backoff, TwoDueTimersFireNewestFirstOnePerStep) {
  retrier older = make("older", false);
  retrier newer = make("newer", false);
  init(&older);
  init(&newer);
  vesk::backoff_start(&older.timer, 100);
  vesk::backoff_start(&newer.timer, 100);
  vesk::test::advance_ms(500);

  vesk::bgproc_run_next();
  EXPECT_EQ(log, (std::vector<std::string>{"newer at 500 ms"}));
  vesk::bgproc_run_next();
  EXPECT_EQ(log, (std::vector<std::string>{"newer at 500 ms", "older at 500 ms"}));
  vesk::bgproc_run_next();
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(Backoff, DefaultStartUsesAQuarterSecondAtLeastSevenTicks) {
  struct row {
    uint64_t rate, minimum, current, expected;
  };
  const row rows[] = {
      {18, 0, 0, 7},       // 18 / 4 = 4 is raised to 7
      {1000, 0, 0, 250},
      {1000, 5, 0, 7},     // a small explicit minimum is raised too
      {1000, 40, 0, 40},
      {1000, 0, 800, 800}, // the current time-out when larger
  };
  for (const row& c : rows) {
    vesk::test::state().tick_rate = c.rate;
    retrier r = make("t");
    init(&r);
    r.timer.min_timeout = c.minimum;
    r.timer.timeout = c.current;
    vesk::backoff_start_default(&r.timer);
    EXPECT_EQ(r.timer.timeout, c.expected) << "rate " << c.rate << " minimum " << c.minimum;
    vesk::backoff_stop(&r.timer);
  }
}

TEST_F(Backoff, StopAdaptsToAnAnswerInTimeOrCountsAnExpiryDown) {
  vesk::test::state().tick_rate = 1000;
  retrier r = make("t");
  init(&r);
  vesk::backoff_start(&r.timer, 400);
  vesk::test::advance_ms(100);
  vesk::backoff_stop(&r.timer);
  EXPECT_EQ(r.timer.timeout, 50u + 350u) << "half the 100 taken plus seven eighths of 400";
  EXPECT_EQ(r.refcnt.count, 0);

  // After two expiries a stop only counts one down.
  r.timer.expiries = 2;
  vesk::backoff_start(&r.timer, 1000);
  vesk::test::advance_ms(10);
  vesk::backoff_stop(&r.timer);
  EXPECT_EQ(r.timer.expiries, 1u);
  EXPECT_EQ(r.timer.timeout, 1000u);

  // A stopped timer is left alone.
  vesk::backoff_stop(&r.timer);
  EXPECT_EQ(r.timer.expiries, 1u);
  EXPECT_EQ(r.refcnt.count, 0);
}

TEST_F(Backoff, RestartKeepsPlaceAndReference) {
  retrier r = make("t");
  init(&r);
  vesk::backoff_start(&r.timer, 100);
  vesk::test::advance_ms(90);
  vesk::backoff_start(&r.timer, 100);
  EXPECT_EQ(r.refcnt.count, 1);
  EXPECT_EQ(vesk::backoff_timer_list.next, &r.timer.links);
  EXPECT_EQ(vesk::backoff_timer_list.prev, &r.timer.links);
  run_ms(99);
  EXPECT_TRUE(log.empty()) << "the restart counts from now";
  run_ms(2);
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(Backoff, ElapsedTimeIsRightAcrossAWrapOfTheTicks) {
  // One tick per nanosecond, and the clock a few ticks short of the wrap.
  vesk::test::state().tick_rate = 1'000'000'000;
  vesk::test::state().now_ns = UINT64_MAX - 50;
  retrier r = make("t", false);
  init(&r);
  vesk::backoff_start(&r.timer, 100);
  vesk::test::advance_ns(60);  // past the wrap, 60 ticks later
  vesk::backoff_expire_one();
  EXPECT_TRUE(log.empty()) << "60 of 100 ticks have passed";
  vesk::test::advance_ns(40);
  vesk::backoff_expire_one();
  EXPECT_EQ(log.size(), 1u);
}

// An owner whose handler drops its creator's reference and stops caring:
// it must stay valid until the handler returns.
TEST_F(Backoff, HandlerMayDropTheLastOtherReference) {
  static retrier* current;
  struct dropping {
    static void expired(backoff_timer*, uint32_t) {
      vesk::refcounter_drop(&current->refcnt);
      EXPECT_EQ(current->releases, 0);
    }
  };
  retrier r = make("t");
  current = &r;
  vesk::backoff_init(&r.timer, dropping::expired, &r.refcnt);
  vesk::backoff_start(&r.timer, 5);
  vesk::test::advance_ms(10);
  vesk::backoff_expire_one();
  EXPECT_EQ(r.releases, 1) << "released once, after the handler";
}

}  // namespace
