// Menus as the user sees them: which item is highlighted, what the
// countdown shows and when it chooses, how keys move, page and choose.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/keys.h"
#include "cli/menu.h"
#include "core/bgproc.h"
#include "core/errors.h"
#include "core/heap.h"
#include "screen_watch.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"

namespace {

using vesk::errnum;
using vesk::test::console;

// Holds bare pointers, so the strings must live until the case has run.
struct item_spec {
  const char* label;  // none: a gap line
  const char* text;
  int key = 0;
  bool is_default = false;
};

struct timed_keys {
  uint64_t at_ms;
  const char* bytes;
};

// watch points at a local of the case loop, so an outcome must be checked before that block ends.
struct menu_outcome {
  int status;
  std::string chosen;  // the label of the item named on return; "" for none
  uint64_t ended_ms;
  const cli_test::screen_watch* watch;
};

// One menu and the input it gets. A timeout_ms of 0 sets no countdown, so such a case needs a key
// that ends the menu, unless it has no selectable item.
struct menu_case {
  const char* name;
  std::vector<item_spec> items;
  uint64_t timeout_ms;
  const char* default_label;
  std::vector<timed_keys> keys;
  errnum status;  // errnum{} for success
  const char* chosen;
  std::function<void(const menu_outcome&)> check;
};

// The returned specs point into the static strings, so a second call makes an earlier result
// dangle. The pointers are taken in a separate loop once the strings are in place, since growth of
// the vector could move short strings such as "item29" and their characters with them.
std::vector<item_spec> numbered(int count) {
  static std::vector<std::string> labels;
  labels.clear();
  labels.reserve(count);
  std::vector<item_spec> items;
  for (int i = 0; i < count; i++) labels.push_back("item" + std::to_string(i));
  for (const std::string& label : labels) items.push_back({label.c_str(), label.c_str()});
  return items;
}

// Item i is drawn on row i - first + 3.
constexpr int item_row(int index, int first = 0) { return index - first + 3; }

class Menus : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    vesk::list_init(&vesk::bgproc_list);
  }
  void TearDown() override { vesk::list_init(&vesk::bgproc_list); }

  vesk::test::console_install consoles;
};

TEST_F(Menus, ShowTheHighlightCountdownPagingAndShortcutsAsTheUserSeesThem) {
  const std::vector<menu_case> cases = {
      {"a leading gap starts on item 2, and Up stays there",
       {{nullptr, "--- gap ---"}, {"a", "first"}, {"b", "second"}}, 0, nullptr,
       {{0, "\x1b[A"}, {10, "\r"}}, errnum{}, "a",
       [](const menu_outcome& out) { EXPECT_EQ(out.watch->last().red_rows, std::vector<int>{item_row(1)}); }},
      {"the later of two defaults is current",
       {{"a", "A", 0, true}, {"b", "B"}, {"c", "C", 0, true}}, 0, nullptr, {{0, "\r"}}, errnum{}, "c", nullptr},
      {"the later of two label matches is current",
       {{"x", "first x"}, {"y", "Y"}, {"x", "second x"}, {"z", "Z"}}, 0, "x", {{0, "\r"}}, errnum{}, "x",
       [](const menu_outcome& out) {
         // Both x items carry the same label, so the chosen label cannot tell them apart; the red
         // row does. Index 2 is drawn on row 2 - 0 + 3 = 5.
         EXPECT_EQ(out.watch->last().red_rows, std::vector<int>{item_row(2)});
         EXPECT_EQ(out.watch->last().rows[item_row(2)], "   second x");
       }},
      {"a 2.5 s time-out waits 0.5 s, counts 3, 2, 1 and chooses at 2.5 s",
       {{"a", "A"}, {"b", "B", 0, true}}, 2500, nullptr, {}, errnum{}, "b",
       [](const menu_outcome& out) {
         // The moments at which the last three characters of b's row changed, with the new text.
         // Frames that leave them alone are skipped.
         std::vector<std::pair<uint64_t, std::string>> shown;
         for (const cli_test::screen_frame& f : out.watch->frames()) {
           const std::string& row = f.rows[item_row(1)];
           std::string count = row.size() >= 3 ? row.substr(row.size() - 3) : row;
           if (shown.empty() || shown.back().second != count) shown.push_back({f.ms, count});
         }
         // 2500 ms is half a second and two whole ones: (3) from 0, (2) from 500, (1) from 1500,
         // and the choice comes at 2500.
         ASSERT_EQ(shown.size(), 3u);
         EXPECT_EQ(shown[0], (std::pair<uint64_t, std::string>{0, "(3)"}));
         EXPECT_EQ(shown[1], (std::pair<uint64_t, std::string>{500, "(2)"}));
         EXPECT_EQ(shown[2], (std::pair<uint64_t, std::string>{1500, "(1)"}));
         // "(n)" ends two columns before the end of the 78-column line.
         EXPECT_EQ(out.watch->frames()[0].rows[item_row(1)].size(), 1u + 78 - 2);
         EXPECT_EQ(out.ended_ms, 2500u);
       }},
      {"a key stops the countdown; then only Enter chooses",
       {{"a", "A"}, {"b", "B"}}, 2500, nullptr, {{700, "x"}, {9000, "\r"}}, errnum{}, "a",
       [](const menu_outcome& out) {
         // Enter comes at 9000 ms, far past the 2500 ms limit, so a countdown still running would
         // have ended the menu earlier.
         EXPECT_EQ(out.ended_ms / 1000, 9u);
         EXPECT_EQ(out.watch->last().rows[item_row(0)], "   A");
       }},
      {"Page Down over 30 items and 20 rows lands on item 20, redrawn from it",
       numbered(30), 0, nullptr, {{0, "\x1b[6~"}, {10, "\r"}}, errnum{}, "item20",
       [](const menu_outcome& out) {
         // With item 20 first, item 20 is on row 3 and item 29 on row 12; row 13 is blank. Row 2
         // marks the items above, while row 23 stays blank because the last item is in view.
         const cli_test::screen_frame& f = out.watch->last();
         EXPECT_EQ(f.rows[2], "   ...");
         EXPECT_EQ(f.rows[item_row(20, 20)], "   item20");
         EXPECT_EQ(f.rows[item_row(29, 20)], "   item29");
         EXPECT_EQ(f.rows[item_row(30, 20)], "");
         EXPECT_EQ(f.rows[23], "");
         EXPECT_EQ(f.red_rows, std::vector<int>{item_row(20, 20)});
       }},
      {"a shortcut chooses without Enter",
       {{"a", "A", 'p'}, {"b", "B", 'q'}, {"c", "C"}}, 0, nullptr, {{0, "q"}}, errnum{}, "b", nullptr},
      {"a shortcut on a gap moves below it",
       {{"a", "A"}, {nullptr, "gap", 'g'}, {"b", "B"}}, 0, nullptr, {{0, "g"}, {10, "\r"}}, errnum{}, "b",
       [](const menu_outcome& out) { EXPECT_EQ(out.watch->last().red_rows, std::vector<int>{item_row(2)}); }},
      {"Escape cancels and still names the current item",
       {{"a", "A"}, {"b", "B"}}, 0, nullptr, {{0, "\x1b[B"}, {10, "\x1b"}}, errnum::ecanceled, "b", nullptr},
      {"no selectable item gives ENOENT with nothing drawn",
       {{nullptr, "gap"}, {nullptr, "gap"}}, 0, nullptr, {}, errnum::enoent, "",
       [](const menu_outcome& out) { EXPECT_EQ(out.watch->sent(), ""); }},
  };

  for (const menu_case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::test::reset();
    vesk::test::reset_consoles();
    // Taken before the menu exists, so back() after uimenu_free shows a leak of the menu or its
    // items.
    vesk::test::heap_census census;
    vesk::ui_menu* menu = vesk::uimenu_new(nullptr, "Title");
    ASSERT_NE(menu, nullptr);
    for (const item_spec& item : c.items)
      ASSERT_NE(vesk::uimenu_append_item(menu, item.label, item.text, item.key, item.is_default), nullptr);
    for (const timed_keys& k : c.keys) console().type_after_ms(k.at_ms, k.bytes);

    menu_outcome out{};
    {
      // Must exist before uimenu_show, whose waits run its process. The end of the block takes the
      // process off the list before the next case starts.
      cli_test::screen_watch watch;
      vesk::ui_menu_item* chosen = nullptr;
      // Multiplied before the division, so 2500 ms is not cut to 2 s: at 1000 ticks a second it
      // gives 2500 * 1000 / 1000 = 2500 ticks.
      out.status = vesk::uimenu_show(menu, c.timeout_ms * vesk::efi_tick_rate() / 1000, c.default_label, &chosen);
      out.ended_ms = vesk::test::now_ms();
      out.chosen = chosen && chosen->label ? chosen->label : "";
      out.watch = &watch;
      if (c.status == errnum{})
        EXPECT_EQ(out.status, 0);
      else
        EXPECT_EQ(vesk::error_generic(out.status), c.status);
      EXPECT_EQ(out.chosen, c.chosen);
      // The ENOENT case draws nothing, and frames()[0] would then be out of range.
      if (!watch.frames().empty()) {
        // Only the highlighted row is red, and the title is bold and centred.
        for (const cli_test::screen_frame& f : watch.frames()) EXPECT_LE(f.red_rows.size(), 1u);
        // "Title" is 5 wide: (80 - 5) / 2 is 37, rounded down.
        EXPECT_EQ(watch.frames()[0].rows[1], std::string(37, ' ') + "Title");
        EXPECT_TRUE(watch.screen().cell(1, 37).bold);
        EXPECT_TRUE(watch.screen().unknown().empty());
      }
      if (c.check) c.check(out);
    }
    vesk::uimenu_free(menu);
    EXPECT_TRUE(census.back());
  }
}

TEST_F(Menus, ATitleWiderThanTheScreenIsCutBeforeCentring) {
  std::string title(200, 'T');
  vesk::ui_menu* menu = vesk::uimenu_new(nullptr, title.c_str());
  // Without a selectable item the menu would end with ENOENT and draw no title.
  ASSERT_NE(vesk::uimenu_append_item(menu, "a", "A", 0, false), nullptr);
  console().type("\r");
  cli_test::screen_watch watch;
  vesk::ui_menu_item* chosen = nullptr;
  ASSERT_EQ(vesk::uimenu_show(menu, 0, nullptr, &chosen), 0);
  // 200 columns are cut to 78 and column 0 stays blank. Centring the uncut title would give a
  // negative start, (80 - 200) / 2 = -60.
  EXPECT_EQ(watch.frames()[0].rows[1], " " + std::string(78, 'T'));
  vesk::uimenu_free(menu);
}

TEST_F(Menus, LookupTellsTheDefaultMenuFromNamedOnesAndANewMenuReplacesItsNamesake) {
  vesk::test::heap_census census;
  vesk::ui_menu* unnamed = vesk::uimenu_new(nullptr, "");
  vesk::ui_menu* named = vesk::uimenu_new("boot", "old");
  EXPECT_EQ(vesk::uimenu_lookup("boot"), named);
  EXPECT_EQ(vesk::uimenu_lookup(nullptr), unnamed);
  EXPECT_EQ(vesk::uimenu_lookup("other"), nullptr);
  ASSERT_NE(vesk::uimenu_append_item(named, "a", "A", 0, false), nullptr);
  // The new menu takes the name and the old one is freed with its item, so named dangles from here
  // on. The test frees just the other two and still expects the census to balance.
  vesk::ui_menu* replaced = vesk::uimenu_new("boot", "new");
  EXPECT_EQ(vesk::uimenu_lookup("boot"), replaced);
  EXPECT_STREQ(replaced->title, "new");
  vesk::uimenu_free(replaced);
  vesk::uimenu_free(unnamed);
  EXPECT_TRUE(census.back());
}

}  // namespace
