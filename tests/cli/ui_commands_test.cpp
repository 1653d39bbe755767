// The settings, menu and system commands through the real command table:
// lines in, what the last line printed and its status out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/exec.h"
#include "cli/menu.h"
#include "core/bgproc.h"
#include "core/errors.h"
#include "core/heap.h"
#include "settings/builtin.h"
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
using vesk::test::without_cr;

// CPUID as a small processor answers it: leaf 1 with EDX bit 1 and ECX
// bit 31, the extended range up to 0x80000001 with EDX bit 29 and ECX bit 0.
void fake_cpuid(uint32_t leaf, uint32_t, uint32_t regs[4]) {
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  if (leaf == 0) regs[0] = 1;
  if (leaf == 1) {
    regs[2] = 1u << 31;
    regs[3] = 1u << 1;
  }
  if (leaf == 0x80000000) regs[0] = 0x80000001;
  // Each flag register of the two leaves has a different single bit set, so a command that picks
  // the wrong leaf or register finds the bit clear. Bit 29, for example, is set only in the
  // extended EDX, and bit 31 only in leaf 1's ECX.
  if (leaf == 0x80000001) {
    regs[2] = 1u << 0;
    regs[3] = 1u << 29;
  }
}

// Runs command lines against a newly initialised heap, an empty process list and the built-in
// settings, with fakes answering for the console and the processor. TearDown drops the settings a
// test stored, so the next one does not start with them.
class UiCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    vesk::list_init(&vesk::bgproc_list);
    vesk::cfg_builtin_init();
    vesk::test::state().cpuid = fake_cpuid;
  }
  void TearDown() override { vesk::test::settings_reset(); }

  // Every menu a row left behind.
  static void free_menus(const std::vector<const char*>& names) {
    // Looks the name up again after each free, so several menus under one name all go. The loop
    // ends only because a freed menu can no longer be found. A null name finds the default menu.
    for (const char* name : names)
      while (vesk::ui_menu* menu = vesk::uimenu_lookup(name)) vesk::uimenu_free(menu);
  }

  vesk::test::console_install consoles;
  vesk::table_override<vesk::settings_change_hook> hooks{vesk::settings_change_hooks,
                                                         vesk::table<vesk::settings_change_hook>()};
};

TEST_F(UiCommands, LinesPrintAndReturn) {
  const std::string long_value(300, 'v');
  const std::string set_long = "set hostname " + long_value;
  // Lines run in order and share settings, menus and typed keys, but only the last one's status
  // and text are compared, so a failure in an earlier line shows only through its effect on the
  // last. An empty printed matches any output, and an empty never skips that check.
  struct row {
    const char* name;
    std::vector<std::string> lines;
    // Typed before the lines run.
    std::string keys;
    // Printed by the last line (a part of what it printed), and its status.
    std::string printed;
    errnum status;
    // Text that must appear nowhere in what any line printed.
    std::string never = "";
  };
  // The DEL row splits its literal because \x7f followed by c would be read as one longer hex
  // escape. In the --keep row the first Return answers the first choose; the second choose gets a
  // down arrow (ESC [ B) and Return, which moves from a to b. cpuid 33 passes because 33 modulo 32
  // is bit 1, set in leaf 1's EDX; --amd 28 fails because only bit 29 is set in the extended EDX.
  const std::vector<row> rows = {
      {"inc of an unknown name stores 1 as an int32", {"inc counter", "show counter"}, "",
       "counter:int32 = 1\n", errnum{}},
      {"inc of the unset priority stores 1 as an int8", {"inc priority", "show priority"}, "",
       "priority:int8 = 1\n", errnum{}},
      {"inc by -1 of an int8 of 5 stores 4", {"set n:int8 5", "inc n -1", "show n"}, "", "n:int8 = 4\n",
       errnum{}},
      {"set creates a missing block path", {"set a.b/ip 10.0.0.1", "show a.b/ip"}, "",
       "a.b/ip:ipv4 = 10.0.0.1\n", errnum{}},
      {"show of a missing block path is an invalid setting", {"show nowhere/ip"}, "",
       "\"nowhere/ip\": invalid setting\n", errnum::enodev},
      {"set with a name alone deletes", {"set hostname h", "set hostname", "show hostname"}, "",
       "Could not find \"hostname\": No such file or directory", errnum::enoent},
      {"clear deletes", {"set hostname h", "clear hostname", "show hostname"}, "",
       "Could not find \"hostname\"", errnum::enoent},
      {"a bad ipv4 is not stored", {"set ip 10.0.0.1", "set ip 1.2.3"}, "",
       "Could not store \"ip\": Invalid argument", errnum::einval},
      {"show of a password prints the mask", {"set password hunter2", "show password"}, "",
       "password:string = ***\n", errnum{}, "hunter2"},
      {"show of a key prints the mask", {"set key wpa-secret", "show key:hex"}, "", "key:hex = ***\n",
       errnum{}, "wpa-secret"},
      {"read edits the value it starts with", {"set hostname abc", "read hostname", "show hostname"}, "d\r",
       "hostname:string = abcd\n", errnum{}},
      {"read of a password starts empty", {"set password old-secret", "read password", "iseq ${password} new"},
       "new\r", "", errnum{}, "old-secret"},
      {"read of a password shows a star for each character", {"read password"}, "s3cr3t\r", "******\n", errnum{},
       "s3cr3t"},
      {"read of a key is masked too", {"read key", "iseq ${key} wpa-pass"}, "wpa-pass\r", "", errnum{}, "wpa-pass"},
      {"a terminal's Backspace (DEL) erases in read",
       {"read hostname", "show hostname"}, "abx\x7f" "c\r", "hostname:string = abc\n", errnum{}},
      {"read refuses a value longer than its line", {set_long, "read hostname"}, "x\r",
       "Could not edit \"hostname\"", errnum::enospc},
      {"read ended with Ctrl-C stores nothing", {"set hostname abc", "read hostname", "show hostname"},
       "zz\x03", "hostname:string = abc\n", errnum{}},
      {"choose --keep leaves the menu for a second choose",
       {"menu", "item a A", "item b B", "choose --keep x", "choose y", "show y"}, "\r\x1b[B\r",
       "y:string = b\n", errnum{}},
      {"choose without --keep frees the menu", {"menu", "item a A", "choose x", "choose x"}, "\r",
       "No default menu\n", errnum::enoent},
      {"menu --delete removes a named menu", {"menu --name m", "menu --name m --delete", "item --menu m a A"},
       "", "\"m\": no such menu\n", errnum::enoent},
      {"item --gap with words makes a gap line of them",
       {"menu", "item --gap Section one", "item a A", "choose x"}, "\r", "  Section one ", errnum{}},
      {"cpuid --ext tests the extended EDX", {"cpuid --ext 29"}, "", "", errnum{}},
      {"cpuid --amd is --ext", {"cpuid --amd 28"}, "", "", errnum::enoent},
      {"cpuid --ecx tests leaf 1's ECX", {"cpuid --ecx 31"}, "", "", errnum{}},
      {"cpuid --ext --ecx tests the extended ECX", {"cpuid -ec 0"}, "", "", errnum{}},
      {"cpuid bit 33 is bit 1", {"cpuid 33"}, "", "", errnum{}},
      {"cpuid of a clear bit is ENOENT", {"cpuid 2"}, "", "", errnum::enoent},
      {"a reset that returns is a failure", {"reboot --warm"}, "", "Could not reboot", errnum::eio},
  };

  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    vesk::test::reset_consoles();
    vesk::test::state().resets = 0;
    // Taken before the row's first command and compared after the clean-up, so heap memory that a
    // command leaves behind fails the row that caused it.
    vesk::test::heap_census census;
    console().type(r.keys);
    std::string everything;
    int status = 0;
    for (const std::string& line : r.lines) {
      (void)console().take_output();
      status = vesk::cmdline_run(line.c_str());
      std::string out = without_cr(console().take_output());
      everything += out;
      // Compares addresses, not text, because a row may repeat a line: "choose x" stands twice in
      // one, and only the second must print the error. This needs line to be a reference into
      // r.lines.
      if (&line == &r.lines.back()) EXPECT_NE(out.find(r.printed), std::string::npos) << out;
    }
    if (r.status == errnum{})
      EXPECT_EQ(status, 0);
    else
      EXPECT_EQ(vesk::error_generic(status), r.status);
    if (!r.never.empty()) EXPECT_EQ(everything.find(r.never), std::string::npos) << everything;
    // Menus and settings outlive the commands that made them, so both must go before the census is
    // checked. The default menu and m are the only ones the rows create.
    free_menus({nullptr, "m"});
    vesk::test::settings_reset();
    EXPECT_TRUE(census.back());
  }
}

TEST_F(UiCommands, RebootAsksForTheResetItIsGiven) {
  vesk::test::state().resets = 0;
  ASSERT_NE(vesk::cmdline_run("reboot --warm"), 0);
  EXPECT_EQ(vesk::test::state().resets, 1);
  EXPECT_TRUE(vesk::test::state().last_reset_warm);
  // Runs after the warm reset, so the flag is true beforehand and a plain reboot has to turn it
  // false, not merely leave it alone.
  ASSERT_NE(vesk::cmdline_run("reboot"), 0);
  EXPECT_EQ(vesk::test::state().resets, 2);
  EXPECT_FALSE(vesk::test::state().last_reset_warm);
}

// Provokes each usage text by a missing argument, one too many, or --help; even --help gives a
// nonzero status.
TEST_F(UiCommands, SyntaxRowsGiveTheirUsageTexts) {
  struct row {
    const char* line;
    const char* usage;
  };
  const row rows[] = {
      {"show", "  show <setting>\n"},
      {"set", "  set <setting> <value>\n"},
      {"clear", "  clear <setting>\n"},
      {"read", "  read <setting>\n"},
      {"inc", "  inc <setting> [<increment>]\n"},
      {"config a b", "  config [<scope>]\n"},
      {"login x", "  login\n"},
      {"menu --help", "  menu [-n|--name <name>] [-d|--delete] [<title>]\n"},
      {"item --help", "  item [-m|--menu <menu>] [-k|--key <key>] [-d|--default] [-g|--gap] [<label> [<text>]]\n"},
      {"choose", "  choose [-m|--menu <menu>] [-d|--default <default>] [-t|--timeout <timeout>] [-k|--keep] <setting>\n"},
      {"cpuid", "  cpuid [-e|--ext] [-a|--amd] [-c|--ecx] <bit>\n"},
      {"reboot x", "  reboot [-w|--warm]\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_NE(vesk::cmdline_run(r.line), 0);
    std::string out = without_cr(console().take_output());
    // The newline that ends each usage string pins the end of the line, so an option added to a
    // command's syntax fails its row until the text here is updated. Other output around the usage
    // is allowed.
    EXPECT_NE(out.find(std::string("Usage:\n\n") + r.usage), std::string::npos) << out;
  }
}

}  // namespace
