#include "core/scope_exit.h"

#include <gtest/gtest.h>

namespace {

// Leaves early when asked, the way a function with several error returns
// does; the guard must run once on whichever path is taken.
int leave_at(int exit_point, int* runs, bool hand_on) {
  vesk::scope_exit guard([runs] { ++*runs; });
  if (exit_point == 0) return 0;
  if (hand_on) guard.release();
  if (exit_point == 1) return 1;
  return 2;
}

TEST(ScopeExit, RunsOnceOnEveryPathUnlessReleased) {
  struct row {
    const char* name;
    int exit_point;
    bool hand_on;
    int runs;
  };
  const row rows[] = {
      {"an early return runs it", 0, false, 1},
      {"a later return runs it", 1, false, 1},
      {"the last return runs it", 2, false, 1},
      {"released before an early return", 1, true, 0},
      {"released before the last return", 2, true, 0},
      {"an exit before the release still runs it", 0, true, 1},
  };
  for (const row& r : rows) {
    int runs = 0;
    EXPECT_EQ(leave_at(r.exit_point, &runs, r.hand_on), r.exit_point) << r.name;
    EXPECT_EQ(runs, r.runs) << r.name;
  }
}

}  // namespace
