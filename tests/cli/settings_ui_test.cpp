// The settings editor on the tree the system builds at start: the rows it
// lists, how it shows values and who holds them, and what edits store.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/settings_ui.h"
#include "core/bgproc.h"
#include "core/errors.h"
#include "core/heap.h"
#include "net/netdev_settings.h"
#include "screen_watch.h"
#include "settings/builtin.h"
#include "settings/pci_settings.h"
#include "settings/predefined.h"
#include "settings/setting_codec.h"
#include "settings/smbios_settings.h"
#include "settings/tree.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

using vesk::test::console;
using cli_test::screen_frame;
using cli_test::screen_watch;

// On 80 by 25: the list on rows 3 to 18 (16 rows), the marks on rows 2
// and 19, the name on row 20, the help page on 21, the key help on 23.
constexpr int first_row = 3;
constexpr int list_rows = 16;
constexpr int mark_below_row = 19;
constexpr int name_row = 20;
constexpr int help_page_row = 21;
constexpr int key_help_row = 23;
// The root's child blocks: pci, builtin, smbios, netX.
constexpr int root_children = 4;

std::string down(int n) {
  std::string keys;
  for (int i = 0; i < n; i++) keys += "\x1b[B";
  return keys;
}

// The root row of the predefined setting of that name.
int root_index_of(const char* name, int children = root_children) {
  // Predefined settings follow the child blocks, so the row is the number of children plus the
  // place in the table. A case that stores into a new block such as a/ has one child more and
  // passes 5.
  int i = 0;
  for (const vesk::setting_descriptor* desc : vesk::predefined_settings) {
    if (std::string(desc->name) == name) return children + i;
    i++;
  }
  return -1;
}

// Where a list row is drawn once its page is shown.
int screen_row_of(int index) { return first_row + index % list_rows; }

// A setting row: a space, the name dotted to 15, a space, the value.
std::string setting_row(const char* name, const std::string& value) {
  std::string dotted = name;
  // resize pads a short name and would also cut a long one. Up to the value the row takes 2 + 15 +
  // 1 = 18 columns, which is why some checks compare just the first 18.
  dotted.resize(15, '.');
  return "  " + dotted + " " + value;
}

// Reads the value from the tree and not from the screen, so a case can compare what is shown with
// what is stored.
std::string fetched(const char* name) {
  std::string text = name;
  vesk::settings_block* block = nullptr;
  vesk::setting_descriptor desc{};
  // cfg_find_child is used to look and not to create, so the check does not add blocks to the
  // tree.
  if (vesk::cfg_parse_name(text.data(), vesk::cfg_find_child, &block, &desc) != 0) return "<bad name>";
  char buffer[512];
  int len = vesk::cfg_fetch_text(block, &desc, nullptr, nullptr, buffer, sizeof(buffer));
  return len < 0 ? "<absent>" : std::string(buffer);
}

// cfg_create_child makes the blocks on the path, so storing a/domain also adds block a. The
// function returns void because ASSERT_EQ leaves by a plain return.
void store(const char* name, const char* value) {
  std::string text = name;
  vesk::settings_block* block = nullptr;
  vesk::setting_descriptor desc{};
  ASSERT_EQ(vesk::cfg_parse_name(text.data(), vesk::cfg_create_child, &block, &desc), 0) << name;
  ASSERT_EQ(vesk::cfg_store_text(block, &desc, value), 0) << name;
}

// The frame on the screen at a moment of virtual time.
const screen_frame& frame_at(const screen_watch& watch, uint64_t ms) {
  // Frames are in time order and are kept when the picture changes, so the one in force at ms is
  // the last that is not later: with frames at 0 and 100, 50 gives the one at 0. The list must not
  // be empty.
  const screen_frame* found = &watch.frames().front();
  for (const screen_frame& f : watch.frames())
    if (f.ms <= ms) found = &f;
  return *found;
}

// An alert: " text " centred on the key-help row in white on red; the
// error text carries its code after it.
bool alert_shown(const screen_watch& watch, const std::string& text) {
  for (const screen_watch::row_state& s : watch.followed()) {
    size_t start = s.text.find_first_not_of(' ');
    if (start == std::string::npos || s.text.compare(start, text.size(), text) != 0) continue;
    // Trailing blanks are not in the row's text, so the spaces on both sides of the message are
    // added back. Twenty visible characters make a line of 22, which starts at (80 - 22) / 2 = 29,
    // with its first letter at 30. The length comes from the row because the caller does not give
    // the code after the message.
    size_t line = s.text.size() - start + 2;
    if (start == (80 - line) / 2 + 1 && s.background == 1) return true;
  }
  return false;
}

class SettingsEditor : public ::testing::Test {
 protected:
  // The blocks are set up in the order in which the root case expects their rows: pci, builtin,
  // smbios, netX.
  void SetUp() override {
    vesk::heap_init();
    vesk::list_init(&vesk::bgproc_list);
    vesk::pcispace_init();
    vesk::cfg_builtin_init();
    vesk::smbset_init();
    vesk::nicset_alias_init();
  }
  void TearDown() override { vesk::test::settings_reset(); }

  vesk::test::console_install consoles;
  // Replaces the table of change hooks with a default-constructed one while the fixture lives, so
  // the registered hooks do not run when a case stores a value.
  vesk::table_override<vesk::settings_change_hook> hooks{vesk::settings_change_hooks,
                                                         vesk::table<vesk::settings_change_hook>()};
};

struct editor_case {
  const char* name;
  std::function<void()> setup;
  const char* block;  // none: the root
  // Keys typed at 0 ms, 100 ms, 200 ms... (a frame is drawn in between);
  // Ctrl-X follows at 10 s, so a case must end any edit it starts.
  std::vector<std::string> keys;
  std::function<void(const screen_watch&)> check;
};

TEST_F(SettingsEditor, ListsEditsAndShowsValuesAsTheTreeHoldsThem) {
  const std::string long_value(300, 'v');
  const std::vector<editor_case> cases = {
      {"the root: no ../, its children in tree order, then the 37 settings", nullptr, nullptr,
       {"", "\x1b[6~", "\x1b[6~"},
       [](const screen_watch& w) {
         const screen_frame& page1 = frame_at(w, 50);
         EXPECT_EQ(page1.rows[1], std::string(26, ' ') + "Vesk configuration settings");
         std::vector<std::string> names;
         // keys[i] is typed at i * 100 ms, so 50 ms later the page it brought up is on the screen.
         const uint64_t pages[] = {50, 150, 250};
         int page = 0;
         for (uint64_t at : pages) {
           const screen_frame& f = frame_at(w, at);
           for (int r = 0; r < list_rows; r++) {
             int index = page * list_rows + r;
             // 4 + 37 = 41 rows fill two pages of 16 and 9 rows of the third; the other 7 must be
             // blank.
             if (index >= root_children + 37) {
               EXPECT_EQ(f.rows[first_row + r], "");
               continue;
             }
             names.push_back(f.rows[first_row + r]);
           }
           // The marks: none above the first page, none below the last.
           EXPECT_EQ(f.rows[2], page == 0 ? "" : "  ...");
           EXPECT_EQ(f.rows[mark_below_row], page == 2 ? "" : "  ...");
           page++;
         }
         ASSERT_EQ(names.size(), size_t{root_children + 37});
         EXPECT_EQ(names[0], "  pci/");
         EXPECT_EQ(names[1], "  builtin/");
         EXPECT_EQ(names[2], "  smbios/");
         EXPECT_EQ(names[3], "  netX/");
         int i = root_children;
         for (const vesk::setting_descriptor* desc : vesk::predefined_settings)
           EXPECT_EQ(names[i++].substr(0, 18), setting_row(desc->name, "").substr(0, 18));
       }},
      {"builtin lists its 4 settings; an accepted edit there alerts for 2 s", nullptr, "builtin",
       {"", "\x1b[Bx\r"},
       [](const screen_watch& w) {
         const screen_frame& f = frame_at(w, 50);
         EXPECT_EQ(f.rows[1], std::string(21, ' ') + "Vesk configuration settings - builtin");
         // Outside the root the first row leads to the parent, so the settings start one row
         // lower.
         EXPECT_EQ(f.rows[first_row], "  ../");
         EXPECT_EQ(f.rows[first_row + 1].substr(0, 18), setting_row("buildarch", "").substr(0, 18));
         EXPECT_EQ(f.rows[first_row + 2].substr(0, 18), setting_row("errno", "").substr(0, 18));
         EXPECT_EQ(f.rows[first_row + 3].substr(0, 18), setting_row("platform", "").substr(0, 18));
         EXPECT_EQ(f.rows[first_row + 4].substr(0, 18), setting_row("version", "").substr(0, 18));
         EXPECT_EQ(f.rows[first_row + 5], "");
         EXPECT_TRUE(alert_shown(w, "Operation not supported"));
         // The frame after the alert is drawn 2 s after the keys.
         EXPECT_GE(frame_at(w, 5000).ms, 2100u);
         EXPECT_EQ(frame_at(w, 5000).rows[key_help_row].find("Ctrl-X - exit configuration utility") !=
                       std::string::npos,
                   true);
       }},
      {"bold and the Ctrl-D hint only for values the shown block holds",
       [] {
         store("hostname", "here");
         store("a/domain", "below.example");
       },
       nullptr, {down(root_index_of("domain", 5)), down(root_index_of("hostname", 5) - root_index_of("domain", 5))},
       [](const screen_watch& w) {
         int domain_row = screen_row_of(root_index_of("domain", 5));
         int hostname_row = screen_row_of(root_index_of("hostname", 5));
         const screen_frame& on_domain = frame_at(w, 50);
         EXPECT_EQ(on_domain.rows[domain_row], setting_row("domain", "below.example"));
         // The value comes from block a: the root's list shows it, but the root does not hold it,
         // so it is not bold and no Ctrl-D is offered.
         EXPECT_FALSE(on_domain.bold_rows[domain_row]);
         EXPECT_EQ(on_domain.rows[key_help_row].find("Ctrl-D"), std::string::npos);
         EXPECT_NE(on_domain.rows[name_row].find("a/domain:string - DNS domain"), std::string::npos);
         EXPECT_NE(on_domain.rows[help_page_row].find("vesk.dev/cfg/domain"), std::string::npos);
         const screen_frame& on_hostname = frame_at(w, 150);
         EXPECT_EQ(on_hostname.rows[hostname_row], setting_row("hostname", "here"));
         EXPECT_TRUE(on_hostname.bold_rows[hostname_row]);
         EXPECT_NE(on_hostname.rows[key_help_row].find("Ctrl-D - delete setting     Ctrl-X"), std::string::npos);
       }},
      {"an emptied value is deleted and the lower block's value shows",
       [] {
         // hostname is held by the root and by a, domain by the root alone, so emptying the root's
         // values shows both results.
         store("hostname", "here");
         store("a/hostname", "below");
         store("domain", "only.here");
       },
       nullptr,
       {down(root_index_of("domain", 5)) + "\r\x15\r",
        down(root_index_of("hostname", 5) - root_index_of("domain", 5)) + "\r\x15\r"},
       [](const screen_watch& w) {
         int domain_row = screen_row_of(root_index_of("domain", 5));
         int hostname_row = screen_row_of(root_index_of("hostname", 5));
         // The keys were Enter to open the edit, Ctrl-U to empty it and Enter to save.
         EXPECT_EQ(fetched("domain"), "<absent>");
         EXPECT_EQ(frame_at(w, 50).rows[domain_row], setting_row("domain", "<not specified>"));
         EXPECT_EQ(fetched("hostname"), "below");
         EXPECT_EQ(frame_at(w, 150).rows[hostname_row], setting_row("hostname", "below"));
         EXPECT_FALSE(frame_at(w, 150).bold_rows[hostname_row]);
       }},
      {"Ctrl-C undoes an edit", [] { store("hostname", "h1"); }, nullptr,
       {down(root_index_of("hostname")) + "xyz", "\x03"},
       [](const screen_watch& w) {
         int row = screen_row_of(root_index_of("hostname"));
         // Letters typed on a row open the edit and go after the old value: h1 becomes h1xyz. The
         // first 18 + 5 = 23 columns are compared.
         EXPECT_EQ(frame_at(w, 50).rows[row].substr(0, 23), setting_row("hostname", "h1xyz"));
         EXPECT_EQ(frame_at(w, 150).rows[row], setting_row("hostname", "h1"));
         EXPECT_EQ(fetched("hostname"), "h1");
       }},
      {"a bad ipv4 alerts Invalid argument and keeps the old value", [] { store("ip", "10.0.0.1"); }, nullptr,
       {down(root_index_of("ip")) + "\r\x15" + "1.2.3\r"},
       [](const screen_watch& w) {
         EXPECT_TRUE(alert_shown(w, "Invalid argument"));
         EXPECT_EQ(fetched("ip"), "10.0.0.1");
         // At 5 s the alert, up for 2 s, is over and the row shows the stored value again.
         EXPECT_EQ(frame_at(w, 5000).rows[screen_row_of(root_index_of("ip"))], setting_row("ip", "10.0.0.1"));
       }},
      {"a secret shows the mask and edits as stars", [] { store("password", "hunter2"); }, nullptr,
       {down(root_index_of("password")), "!", "\x03"},
       [](const screen_watch& w) {
         int row = screen_row_of(root_index_of("password"));
         EXPECT_EQ(frame_at(w, 50).rows[row], setting_row("password", "***"));
         // Under edit there is one star for each character: the 7 of hunter2 and the added "!"
         // make 8, so 18 + 8 = 26 columns are compared. Outside an edit the same value shows three
         // stars, which hides its length.
         EXPECT_EQ(frame_at(w, 150).rows[row].substr(0, 26), setting_row("password", "********"));
         // Looks at the whole byte stream, so a flash of the secret between two frames would be
         // caught too.
         EXPECT_EQ(w.sent().find("hunter2"), std::string::npos);
       }},
      {"a wireless pass-phrase shows the mask", [] { store("key", "wpa pass-phrase"); }, nullptr,
       {down(root_index_of("key")), "\x03"},
       [](const screen_watch& w) {
         EXPECT_EQ(frame_at(w, 50).rows[screen_row_of(root_index_of("key"))], setting_row("key", "***"));
         EXPECT_EQ(w.sent().find("wpa pass-phrase"), std::string::npos);
       }},
  };

  for (const editor_case& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::test::reset();
    vesk::test::reset_consoles();
    // Taken before setup, so the blocks and values a case stores are counted and must be removed
    // before back().
    vesk::test::heap_census census;
    if (c.setup) c.setup();
    for (size_t i = 0; i < c.keys.size(); i++) console().type_after_ms(i * 100, c.keys[i]);
    // Ends the editor, which would otherwise go on waiting for keys. Ten seconds leave room for
    // the 2 s alerts.
    console().type_after_ms(10000, "\x18");
    {
      screen_watch watch;
      watch.follow_row(key_help_row);
      vesk::settings_block* block = c.block ? vesk::cfg_find_block(c.block) : nullptr;
      EXPECT_EQ(vesk::setui_run(block), 0);
      EXPECT_TRUE(watch.screen().unknown().empty());
      // The checks read the first frame without looking, which is undefined on an empty list.
      ASSERT_FALSE(watch.frames().empty());
      if (c.check) c.check(watch);
    }
    // Values made by the case go; the static blocks stay.
    list_for_each_safe(node, next, &vesk::cfg_root.block.children) {
      // Unregistering takes the child off the list, so the loop has to fetch next beforehand. The
      // static blocks are told by a refcnt of 0.
      vesk::settings_block* child = list_entry(node, vesk::settings_block, siblings);
      if (child->refcnt) vesk::cfg_unregister_block(child);
    }
    // The root itself is static and stays, so its own values are cleared instead.
    vesk::cfg_clear_block(&vesk::cfg_root.block);
    EXPECT_TRUE(census.back());
  }
}

TEST_F(SettingsEditor, ATerminalsBackspaceKeyErasesLikeCtrlH) {
  store("hostname", "abc");
  // Enter opens the edit with the cursor at the end: DEL, then Ctrl-H,
  // then a letter.
  console().type(down(root_index_of("hostname")) + "\r\x7f\bz\r");
  console().type_after_ms(10000, "\x18");
  EXPECT_EQ(vesk::setui_run(nullptr), 0);
  // abc loses c to DEL and b to Ctrl-H, then gains z.
  EXPECT_EQ(fetched("hostname"), "az");
}

TEST_F(SettingsEditor, AValueLongerThanTheEditBufferIsNeverStoredBackCut) {
  std::string long_value(300, 'v');
  store("hostname", long_value.c_str());
  console().type(down(root_index_of("hostname")) + "x\r");
  console().type_after_ms(10000, "\x18");
  screen_watch watch;
  watch.follow_row(key_help_row);
  EXPECT_EQ(vesk::setui_run(nullptr), 0);
  EXPECT_TRUE(alert_shown(watch, "No space left on device"));
  // The 300 characters must still be there: the refused save stores neither a cut value nor the
  // added x.
  EXPECT_EQ(fetched("hostname"), long_value);
}

}  // namespace
