/*
 * Runs the console layer's output, input and configuration against fake consoles. Each test first
 * installs a set of records, then reaches the fakes by slot to type keys, take the captured output
 * and read the recorded calls, while the functions under test are called as the product would call
 * them. The slot order matters, because input and configuration both go through the consoles from
 * slot 0 upwards. The usage mask, the console size and the platform's halt counter are globals, so
 * tests set them, put them back or compare differences.
 */
#include "core/console.h"

#include <gtest/gtest.h>

#include <string>

#include "core/bgproc.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"

namespace {

using vesk::test::console;
using vesk::test::console_install;
using vesk::test::console_record;

// Sends one character per call, so any newline translation has to happen inside putchar without
// sight of the neighbouring characters.
void put_text(const char* text) {
  for (; *text; text++) vesk::putchar(*text);
}

TEST(Console, NewlineGoesOutAsCarriageReturnAndLineFeed) {
  console_install consoles;
  put_text("ok\n\n");
  EXPECT_EQ(console().take_output(), "ok\r\n\r\n");
}

TEST(Console, OutputFollowsTheUsageMasks) {
  console_install consoles{{
      console_record(0, vesk::console_usage_text),
      console_record(1, vesk::console_usage_all),
      console_record(2, vesk::console_usage_tui),
  }};
  // One row per value of the global mask, with the output expected from each slot: text only, all
  // uses, and text user interface only.
  const struct {
    uint32_t usage;
    const char* shown[3];
  } cases[] = {
      {vesk::console_usage_text, {"a\r\n", "a\r\n", ""}},
      {vesk::console_usage_tui, {"", "a\r\n", "a\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    vesk::console_usage = c.usage;
    put_text("a\n");
    // Taking the output also empties it. Otherwise slot 1, which prints in both rows, would show
    // the first row's text again in the second.
    for (size_t slot = 0; slot < 3; slot++) EXPECT_EQ(console(slot).take_output(), c.shown[slot]) << slot;
  }
  // The mask is a global that outlives the test, so it is put back by hand.
  vesk::console_usage = vesk::console_usage_text;
}

// The two disable flags are independent: slot 0 prints nothing but still delivers its key, and
// slot 1 prints but its key is passed over.
TEST(Console, DisabledConsolesAreLeftAlone) {
  console_install consoles{{
      console_record(0, vesk::console_usage_all, vesk::console_disabled_output),
      console_record(1, vesk::console_usage_all, vesk::console_disabled_input),
      console_record(2),
  }};
  console(0).type("x");
  console(1).type("y");
  console(2).type("z");
  put_text("hi\n");
  EXPECT_EQ(console(0).take_output(), "");
  EXPECT_EQ(console(1).take_output(), "hi\r\n");
  EXPECT_EQ(console(2).take_output(), "hi\r\n");

  EXPECT_EQ(vesk::getchar(), 'x');
  EXPECT_EQ(vesk::getchar(), 'z');
  EXPECT_EQ(console(1).iskey_calls, 0u) << "input disabled: never asked for keys";
  EXPECT_EQ(console(1).getchar_calls, 0u);
}

// The empty record is enabled and has every usage, so only its null pointers can be the reason to
// skip it. It comes first so that output and input must both get past it to reach slot 1.
TEST(Console, ConsolesWithoutOperationsAreSkipped) {
  console_install consoles{{
      {.disabled = 0, .putchar = nullptr, .getchar = nullptr, .iskey = nullptr, .configure = nullptr,
       .usage = vesk::console_usage_all},
      console_record(1),
  }};
  console(1).type("k");
  put_text("t");
  EXPECT_EQ(console(1).take_output(), "t");
  EXPECT_EQ(vesk::console_input_source(), &vesk::console_backends[1]);
  EXPECT_EQ(vesk::getchar(), 'k');
}

TEST(Console, EnterArrivesAsNewline) {
  console_install consoles;
  console().type("a\r\n\x1b[A");
  std::string got;
  // Six characters were typed and six are read; one more read would wait for a key. The carriage
  // return becomes a newline, the line feed after it is kept as a second one, and the escape
  // sequence comes through byte by byte.
  for (int i = 0; i < 6; i++) got.push_back(static_cast<char>(vesk::getchar()));
  EXPECT_EQ(got, "a\n\n\x1b[A");
}

TEST(Console, InputComesFromTheFirstConsoleWithAKeyReady) {
  console_install consoles{{console_record(0), console_record(1)}};
  EXPECT_EQ(vesk::console_input_source(), nullptr);
  EXPECT_FALSE(vesk::console_key_waiting());

  console(1).type("b");
  EXPECT_EQ(vesk::console_input_source(), &vesk::console_backends[1]);
  // Typed later but in the lower slot, so it is read first: the slot order decides, not the order
  // of arrival.
  console(0).type("a");
  EXPECT_EQ(vesk::console_input_source(), &vesk::console_backends[0]);

  // Asking does not take the key.
  EXPECT_TRUE(vesk::console_key_waiting());
  EXPECT_TRUE(vesk::console_key_waiting());
  EXPECT_EQ(vesk::getchar(), 'a');
  EXPECT_EQ(vesk::getchar(), 'b');
  EXPECT_FALSE(vesk::console_key_waiting());
}

// A process that counts its steps, standing in for the network and the
// timers that must go on while a key read waits.
uint64_t background_steps;
void count_step(void*) { background_steps++; }
constexpr vesk::bgproc_desc counting_desc{0, count_step, vesk::bgproc_schedule::permanent};
// The object is named in its own initialiser, and constinit makes the build fail if that would
// need code at run time.
constinit vesk::bgproc counting_process = vesk::bgproc_static(counting_process, &counting_desc);

TEST(Console, WaitingForAKeyHaltsAndStepsTheProcesses) {
  console_install consoles;
  vesk::bgproc_add(&counting_process);
  console().type_after_ms(5, "q");
  // The halt counter runs on across tests, so only the difference is compared.
  uint64_t halts_before = vesk::test::state().halts;

  EXPECT_EQ(vesk::getchar(), 'q');

  // The fake halt moves the virtual clock by 1 ms: one halt and one step
  // per pass until the key shows.
  EXPECT_EQ(vesk::test::state().halts - halts_before, 5u);
  EXPECT_EQ(background_steps, 5u);
  // The process is a static object that outlives the test; left in place, it would go on being
  // stepped by later waits.
  vesk::bgproc_remove(&counting_process);

  // A key that is already there is read without waiting.
  console().type("r");
  EXPECT_EQ(vesk::getchar(), 'r');
  EXPECT_EQ(background_steps, 5u);
}

TEST(Console, ConfigureResetsTheSize) {
  console_install consoles{{console_record(0, vesk::console_usage_all, 0, true), console_record(1),
                            console_record(2, vesk::console_usage_all, 0, true)}};
  // Any size other than 80 by 25 will do, so that the reset can be seen.
  vesk::console_width = 100;
  vesk::console_height = 40;
  EXPECT_EQ(vesk::console_configure(nullptr), 0);
  EXPECT_EQ(vesk::console_width, 80u);
  EXPECT_EQ(vesk::console_height, 25u);
  EXPECT_EQ(console(0).configure_calls.size(), 1u);
  EXPECT_EQ(console(2).configure_calls.size(), 1u);
}

TEST(Console, FailedConfigurationPutsEveryConsoleBack) {
  console_install consoles{{console_record(0, vesk::console_usage_all, 0, true),
                            console_record(1, vesk::console_usage_all, 0, true),
                            console_record(2, vesk::console_usage_all, 0, true)}};
  int failure = vesk::error_code(vesk::errnum::enotsup, vesk::errfile_console);
  // The fake gives this result on each call, so slot 1 fails the new configuration and then the
  // reset as well.
  console(1).configure_result = failure;
  const vesk::console_config wide{132, 50};

  EXPECT_EQ(vesk::console_configure(&wide), failure);

  using calls = std::vector<const vesk::console_config*>;
  // A null pointer asks for the reset. Slot 0 takes the new configuration, slot 1 refuses it, and
  // the way back starts again at slot 0. The calls are compared by address, so the caller's own
  // structure must be passed on.
  EXPECT_EQ(console(0).configure_calls, (calls{&wide, nullptr}));
  EXPECT_EQ(console(1).configure_calls, (calls{&wide, nullptr}));
  EXPECT_EQ(console(2).configure_calls, calls{}) << "stops at the first failure, also on the way back";
  EXPECT_EQ(vesk::console_width, 80u);
}

// When the reset itself fails, no second reset is tried: the console is called once and its error
// goes to the caller.
TEST(Console, FailedResetIsReportedOnce) {
  console_install consoles{{console_record(0, vesk::console_usage_all, 0, true)}};
  int failure = vesk::error_code(vesk::errnum::eio, vesk::errfile_console);
  console(0).configure_result = failure;
  EXPECT_EQ(vesk::console_configure(nullptr), failure);
  EXPECT_EQ(console(0).configure_calls.size(), 1u);
}

}  // namespace
