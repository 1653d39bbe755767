// The login form: what it opens with, what it stores, and what it shows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/login.h"
#include "core/bgproc.h"
#include "core/errors.h"
#include "core/heap.h"
#include "screen_watch.h"
#include "settings/predefined.h"
#include "settings/setting_codec.h"
#include "settings/tree.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

using vesk::errnum;
using vesk::test::console;

// On 80 by 25: the user name on row 10, the password on row 16, both from
// column 30, 20 wide.
constexpr int username_row = 10;
constexpr int password_row = 16;
constexpr int field_column = 30;

// A negative length means the setting does not exist, which is reported as "<absent>" so that a
// deleted setting cannot be mistaken for one stored as an empty string.
std::string fetched(const vesk::setting_descriptor& desc) {
  char buffer[256];
  int len = vesk::cfg_fetch_string(nullptr, &desc, buffer, sizeof(buffer));
  return len < 0 ? "<absent>" : std::string(buffer);
}

// A row that ends before the field gives an empty string, since substr with a start past the end
// would throw.
std::string field(const cli_test::screen_frame& frame, int row) {
  return frame.rows[row].size() > field_column ? frame.rows[row].substr(field_column) : "";
}

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    vesk::list_init(&vesk::bgproc_list);
  }
  void TearDown() override { vesk::test::settings_reset(); }

  vesk::test::console_install consoles;
  // Replaces the settings change hooks with an empty table for the life of the fixture, so storing
  // a setting runs no hook.
  vesk::table_override<vesk::settings_change_hook> hooks{vesk::settings_change_hooks,
                                                         vesk::table<vesk::settings_change_hook>()};
};

TEST_F(Login, OpensPrefilledStoresWhatIsAcceptedAndMasksThePassword) {
  const std::string long_name(100, 'n');
  struct row {
    const char* name;
    std::string username;  // stored before; "" for none
    std::string password;
    std::string keys;
    // errnum{} stands for success.
    errnum status;
    std::string username_after;
    std::string password_after;
    std::function<void(const cli_test::screen_watch&)> check;
  };
  // Tab moves to the password, as does Enter on the user name; Enter on the password accepts the
  // form. So 70 letters and two Enters store the first 63. The 100-letter name exceeds that limit,
  // but it was not edited and must come back whole.
  const std::vector<row> rows = {
      {"prefilled, the cursor at the end; Escape stores nothing", "alice", "", "x\x1b", errnum::ecanceled,
       "alice", "<absent>",
       [](const cli_test::screen_watch& w) {
         const cli_test::screen_frame& first = w.frames().front();
         EXPECT_EQ(field(first, username_row), "alice" + std::string(15, '_'));
         EXPECT_EQ(first.rows[8], std::string(36, ' ') + "Username:");
         EXPECT_EQ(first.rows[14], std::string(36, ' ') + "Password:");
         EXPECT_EQ(field(first, password_row), std::string(20, '_'));
       }},
      {"an emptied password is deleted", "alice", "pw", "\t\b\b\r", errnum{}, "alice", "<absent>", nullptr},
      {"a terminal's Backspace (DEL) erases like Ctrl-H", "alicex", "pw", "\x7f\t\x7f\r", errnum{}, "alice", "p",
       nullptr},
      {"63 characters are kept", "", "", std::string(70, 'a') + "\r\r", errnum{}, std::string(63, 'a'),
       "<absent>", nullptr},
      {"one * per character", "bob", "", "\tsecret", errnum{}, "bob", "secret",
       [](const cli_test::screen_watch& w) {
         EXPECT_EQ(field(w.last(), password_row), "******" + std::string(14, '_'));
         // Looks through everything sent to the console, so the password must not appear even for
         // a moment before its stars.
         EXPECT_EQ(w.sent().find("secret"), std::string::npos);
       }},
      {"a stored value longer than the field is kept whole", long_name, "", "\r\r", errnum{}, long_name,
       "<absent>", nullptr},
  };

  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // All rows share one fixture, so console and settings are cleared for each one.
    vesk::test::reset_consoles();
    vesk::test::settings_reset();
    // Taken after the reset and before anything is stored. Once the settings are reset again
    // below, the heap must be back at this state, or the form has kept memory.
    vesk::test::heap_census census;
    if (!r.username.empty())
      ASSERT_EQ(vesk::cfg_store_text(nullptr, &vesk::setting_username, r.username.c_str()), 0);
    if (!r.password.empty())
      ASSERT_EQ(vesk::cfg_store_text(nullptr, &vesk::setting_password, r.password.c_str()), 0);
    console().type(r.keys);
    // The accepting Enter of the "*" row comes after the last frame.
    if (r.keys == "\tsecret") console().type_after_ms(100, "\r");
    {
      // The watch has a block of its own so that it is gone before the heap is compared.
      cli_test::screen_watch watch;
      int rc = vesk::login_form_run();
      if (r.status == errnum{})
        EXPECT_EQ(rc, 0);
      else
        EXPECT_EQ(vesk::error_generic(rc), r.status);
      EXPECT_EQ(fetched(vesk::setting_username), r.username_after);
      EXPECT_EQ(fetched(vesk::setting_password), r.password_after);
      if (r.check) r.check(watch);
    }
    vesk::test::settings_reset();
    EXPECT_TRUE(census.back());
  }
}

TEST_F(Login, TheFormOpensWithTheCursorAtTheEndOfTheUserName) {
  ASSERT_EQ(vesk::cfg_store_text(nullptr, &vesk::setting_username, "alice"), 0);
  // The delay keeps the form waiting for a key, and during that wait the probe below gets its
  // steps.
  console().type_after_ms(50, "\x1b");
  vesk::test::screen_model screen;
  struct probe_record {
    vesk::bgproc proc;
    vesk::test::screen_model* screen;
    int row = -1, column = -1;
  };
  // Each step feeds the new output to the screen model and overwrites the last position, so the
  // values left at the end are those of the latest step. The lambda is static and captures
  // nothing, which lets the descriptor's plain function call it.
  static constexpr auto step = [](probe_record* p) {
    p->screen->feed(console().take_output());
    p->row = p->screen->cursor_row();
    p->column = p->screen->cursor_column();
  };
  // The offset of proc within the record is what leads from the process back to its owner.
  static constexpr vesk::bgproc_desc desc = {offsetof(probe_record, proc),
                                             [](void* owner) { step(static_cast<probe_record*>(owner)); },
                                             vesk::bgproc_schedule::permanent};
  probe_record probe{};
  probe.screen = &screen;
  vesk::bgproc_init(&probe.proc, &desc, nullptr);
  vesk::bgproc_add(&probe.proc);
  EXPECT_EQ(vesk::error_generic(vesk::login_form_run()), errnum::ecanceled);
  // The probe is a local object, so it must leave the process list before the function returns.
  vesk::bgproc_remove(&probe.proc);
  EXPECT_EQ(probe.row, username_row);
  // "alice" has five letters, so the cursor belongs at column 30 + 5 = 35.
  EXPECT_EQ(probe.column, field_column + 5);
}

}  // namespace
