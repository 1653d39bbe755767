/*
 * Checks the order and the run-once rules of system start-up and shutdown. The fixture swaps the
 * start-up table for one whose entries append their names to a shared list, so a test reads the
 * sequence of calls from that list. Starting walks the table forwards and stopping walks it
 * backwards, with lifecycle_started deciding whether either has work to do. The last two tests use
 * no fixture and look at the system's own tables.
 */
#include "core/lifecycle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bgproc.h"
#include "core/console.h"
#include "core/heap.h"
#include "efi/console.h"
#include "support/fake_console.h"

namespace {

using vesk::startup_entry;

std::vector<std::string> calls;

// The flags go into the text, so a comparison also proves which stop call reached the entry.
void record(const std::string& what, uint32_t flags) { calls.push_back(what + "(" + std::to_string(flags) + ")"); }

// The shape of the system's own start-up table: heap caches, root
// devices, random bit generator, TCP.
const startup_entry recording_startup[] = {
    {nullptr, [](uint32_t f) { record("heap_reclaim_all", f); }},
    {[] { calls.push_back("hwdev_probe_roots"); }, [](uint32_t f) { record("hwdev_remove_roots", f); }},
    {[] { calls.push_back("csprng_startup"); }, [](uint32_t f) { record("csprng_shutdown", f); }},
    {nullptr, [](uint32_t f) { record("tcp_shutdown_all", f); }},
};

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    // This is global state that outlives a test; left at 1, it would turn the next test's start
    // into a no-op.
    vesk::lifecycle_started = 0;
  }
  vesk::table_override<startup_entry> startup{vesk::startup_table, recording_startup};
  vesk::test::console_install consoles{{vesk::test::console_record(0, vesk::console_usage_all, 0, true)}};
};

TEST_F(Lifecycle, StartInOrderStopInReverse) {
  vesk::lifecycle_start_all();
  // Four entries but two calls: the first and last have no start function and are skipped.
  EXPECT_EQ(calls, (std::vector<std::string>{"hwdev_probe_roots", "csprng_startup"}));
  EXPECT_EQ(vesk::lifecycle_started, 1u);

  calls.clear();
  // Sizes other than the defaults, so that the reset to 80 x 25 can be seen.
  vesk::console_width = 132;
  vesk::console_height = 50;
  vesk::lifecycle_stop_all(vesk::stop_flag_booting);
  EXPECT_EQ(calls, (std::vector<std::string>{"tcp_shutdown_all(1)", "csprng_shutdown(1)",
                                             "hwdev_remove_roots(1)", "heap_reclaim_all(1)"}));
  EXPECT_EQ(vesk::lifecycle_started, 0u);
  // The consoles are back at their defaults.
  EXPECT_EQ(vesk::console_width, 80u);
  EXPECT_EQ(vesk::console_height, 25u);
  EXPECT_EQ(vesk::test::console().configure_calls, (std::vector<const vesk::console_config*>{nullptr}));
}

TEST_F(Lifecycle, StopBeforeStartDoesNothingAtAll) {
  vesk::console_width = 132;
  vesk::lifecycle_stop_all(0);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(vesk::console_width, 132u) << "not even the console reset";
  EXPECT_TRUE(vesk::test::console().configure_calls.empty());
}

TEST_F(Lifecycle, OnlyTheFirstStartAndTheFirstStopDoTheWork) {
  vesk::lifecycle_start_all();
  // The started count is already 1, so this call must not run the entries again.
  vesk::lifecycle_start_all();
  EXPECT_EQ(calls, (std::vector<std::string>{"hwdev_probe_roots", "csprng_startup"}));

  calls.clear();
  // The main routine's own end, then the firmware's exit-boot-services
  // notification and the unload hook.
  vesk::lifecycle_stop_all(0);
  vesk::lifecycle_stop_all(vesk::stop_flag_booting);
  vesk::lifecycle_stop_all(0);
  // All four carry flag 0, the value of the first stop. A (1) here would mean that the booting
  // stop had run the entries again.
  EXPECT_EQ(calls, (std::vector<std::string>{"tcp_shutdown_all(0)", "csprng_shutdown(0)",
                                             "hwdev_remove_roots(0)", "heap_reclaim_all(0)"}));
  EXPECT_EQ(vesk::test::console().configure_calls.size(), 1u);

  // A new run of the main routine starts again.
  calls.clear();
  // The first stop took lifecycle_started back to 0, which is what lets this start do its work:
  // two entries with a start function, two calls.
  vesk::lifecycle_start_all();
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(Lifecycle, InitRunsEveryEntryInOrder) {
  const vesk::init_entry entries[] = {
      {[] { calls.push_back("first"); }},
      {[] { calls.push_back("second"); }},
      {[] { calls.push_back("third"); }},
  };
  // Declared after entries, so it is destroyed first and the array outlives the override.
  vesk::table_override<vesk::init_entry> init(vesk::init_table, entries);
  vesk::lifecycle_init_all();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "third"}));
}

// The console comes up before the heap (it must work without one), and
// the permanent processes are scheduled before any settings block that
// could start work.
TEST(LifecycleTables, InitOrderOfTheSystem) {
  // An assertion that ends the test, since the lines below index up to 3. A new table entry means
  // changing the count here and checking that the positions still hold.
  ASSERT_EQ(vesk::init_table.size(), 8u);
  EXPECT_EQ(vesk::init_table[0].init, vesk::eficon_init);
  EXPECT_EQ(vesk::init_table[1].init, vesk::heap_init);
  EXPECT_EQ(vesk::init_table[3].init, vesk::bgproc_start_permanent);
  for (const vesk::init_entry& entry : vesk::init_table) EXPECT_NE(entry.init, nullptr);
}

TEST(LifecycleTables, StartupTableShape) {
  ASSERT_EQ(vesk::startup_table.size(), 4u);
  // Start is optional: the heap caches and TCP only need stopping. Stop is required in each entry,
  // so the walk backwards has something to call at every step.
  const bool has_start[] = {false, true, true, false};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(vesk::startup_table[i].start != nullptr, has_start[i]);
    EXPECT_NE(vesk::startup_table[i].stop, nullptr);
  }
}

}  // namespace
