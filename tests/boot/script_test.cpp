// Script images: the probe, the line reader, execution line by line with
// labels and goto, nesting, replacement, and the prompt command.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/image_registry.h"
#include "boot/key_prompt.h"
#include "boot/script.h"
#include "cli/basic_commands.h"
#include "cli/exec.h"
#include "core/errfile.h"
#include "core/errors.h"
#include "core/heap.h"
#include "core/uri.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

using vesk::test::heap_in_use;
using vesk::test::settings_reset;
using vesk::test::without_cr;

using vesk::boot_image;
using vesk::errnum;

std::string uri_text(const vesk::uri_parts* uri) {
  if (!uri) return "(none)";
  char buffer[256];
  vesk::uri_to_text(uri, buffer, sizeof(buffer));
  return buffer;
}

std::vector<std::string>* log_lines = nullptr;

constexpr int failure = vesk::error_code(errnum::eio, vesk::errfile_exec, 9);

// rec WORDS: notes the words.
int cmd_rec(int argc, char** argv) {
  std::string s;
  for (int i = 1; i < argc; i++) s += (i > 1 ? " " : "") + std::string(argv[i]);
  log_lines->push_back(s);
  return 0;
}
int cmd_fail(int, char**) { return failure; }
// where: notes the working URI.
int cmd_where(int, char**) {
  log_lines->push_back("at " + uri_text(vesk::working_uri.get()));
  return 0;
}
// listed NAME: notes whether the image is in the list.
int cmd_listed(int, char** argv) {
  log_lines->push_back(vesk::imgreg_find(argv[1]) ? "listed" : "unlisted");
  return 0;
}
// run NAME: executes a registered image, as the image commands will.
int cmd_run(int, char** argv) {
  boot_image* image = vesk::imgreg_find(argv[1]);
  return image ? vesk::imgreg_exec(image) : vesk::error_code(errnum::enoent, vesk::errfile_exec);
}
// replace NAME: hands over to a registered image, as "chain --replace" will.
int cmd_replace(int, char** argv) {
  boot_image* image = vesk::imgreg_find(argv[1]);
  int rc = vesk::imgreg_replace_current(image);
  if (rc == 0) vesk::cmdline_request_stop(vesk::cmdline_stop::all);
  return rc;
}

constexpr vesk::shell_command test_commands[] = {
    {"rec", cmd_rec},         {"fail", cmd_fail},          {"where", cmd_where},
    {"run", cmd_run},         {"replace", cmd_replace},    {"goto", vesk::cmd_goto},
    {"exit", vesk::cmd_exit}, {"prompt", vesk::cmd_prompt}, {"echo", vesk::cmd_echo},
    {"listed", cmd_listed},
};

class Script : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    vesk::list_init(&vesk::image_list);
    log_lines = &log;
    start_heap = heap_in_use();
  }
  void TearDown() override {
    while (!vesk::list_empty(&vesk::image_list))
      vesk::imgreg_remove(list_entry(vesk::image_list.next, boot_image, links));
    vesk::working_uri_set(nullptr);
    log_lines = nullptr;
    EXPECT_EQ(vesk::cmdline_stop_requested(vesk::cmdline_stop::line), 0) << "a stop was left behind";
    EXPECT_EQ(heap_in_use(), start_heap);
    EXPECT_TRUE(vesk::test::state().page_blocks.empty());
  }

  // A registered image of the text; only the list holds it.
  boot_image* add(const char* name, const std::string& text, const char* uri = nullptr) {
    vesk::uri_parts* parsed = uri ? vesk::uri_from_text(uri) : nullptr;
    boot_image* image = vesk::imgreg_alloc(parsed);
    vesk::uri_unref(parsed);
    EXPECT_EQ(vesk::imgreg_set_name(image, name), 0);
    image->data = vesk::efi_umem_realloc(nullptr, text.size());
    if (!text.empty()) std::memcpy(image->data, text.data(), text.size());
    image->length = text.size();
    EXPECT_EQ(vesk::imgreg_add(image), 0);
    vesk::image_unref(image);
    return image;
  }

  int exec(const char* name) { return vesk::imgreg_exec(vesk::imgreg_find(name)); }

  std::vector<std::string> log;
  size_t start_heap = 0;
  vesk::test::console_install consoles;
  vesk::table_override<vesk::shell_command> commands{vesk::shell_commands, test_commands};
};

TEST_F(Script, Probe) {
  struct row {
    const char* name;
    std::string data;
    bool script;
  };
  const row rows[] = {
      {"magic alone", "#!vesk", false},
      {"magic and line feed", "#!vesk\n", true},
      {"magic and CRLF", "#!vesk\r\necho", true},
      {"other magic", "#!dulo echo", true},
      {"magic and tab", "#!vesk\t", true},
      {"no white space", "#!veskx\n", false},
      {"wrong magic", "#!vesx\n", false},
      {"empty", "", false},
  };
  for (const row& r : rows) {
    boot_image* image = add(r.name, r.data);
    EXPECT_EQ(vesk::scriptimg_probe(image) == 0, r.script) << r.name;
    EXPECT_EQ(image->kind && std::string(image->kind->name) == "script", r.script) << r.name;
  }
}

struct seen_line {
  vesk::u64 start;
  std::string label;
  std::string command;
  bool operator==(const seen_line&) const = default;
};
std::vector<seen_line>* seen = nullptr;

int collect(boot_image*, vesk::u64 start, const char* label, const char* command) {
  seen->push_back({start, label ? label : "-", command});
  return 0;
}
bool never(int) { return false; }

TEST_F(Script, LinesAsTheReaderHandsThemOut) {
  struct row {
    const char* name;
    std::string text;
    std::vector<seen_line> lines;
    errnum error;
  };
  const errnum ok = static_cast<errnum>(0);
  const std::vector<row> rows = {
      {"CRLF lines", "#!vesk\r\na\r\nb", {{0, "-", "#!vesk"}, {8, "-", "a"}, {11, "-", "b"}}, ok},
      {"label and command", "#!vesk\n  :retry echo again\n",
       {{0, "-", "#!vesk"}, {7, "retry", "echo again"}}, ok},
      {"label alone", "#!vesk\n:end", {{0, "-", "#!vesk"}, {7, "end", ""}}, ok},
      {"continuation joins without separator", "#!vesk\necho a\\\r\nb\nc\n",
       {{0, "-", "#!vesk"}, {7, "-", "echo ab"}, {18, "-", "c"}}, ok},
      {"continuation at the end fails", "#!vesk\necho a\\", {{0, "-", "#!vesk"}}, errnum::einval},
      {"trailing line feed gives no empty line", "#!vesk\n\n", {{0, "-", "#!vesk"}, {7, "-", ""}}, ok},
  };
  for (const row& r : rows) {
    std::vector<seen_line> got;
    seen = &got;
    boot_image* image = add(r.name, r.text);
    int rc = vesk::scriptimg_walk_lines(image, collect, never);
    if (r.error == ok) {
      EXPECT_EQ(rc, 0) << r.name;
    } else {
      EXPECT_TRUE(vesk::error_is(rc, r.error)) << r.name;
    }
    EXPECT_EQ(got, r.lines) << r.name;
    seen = nullptr;
  }
}

TEST_F(Script, GotoSkipsTheRestOfItsLineAndContinuesAtTheLabel) {
  add("s", "#!vesk\r\nrec 1\r\ngoto skip ; rec same line\r\nrec 2\r\n:skip rec label line\r\nrec 3\r\n");
  EXPECT_EQ(exec("s"), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"1", "label line", "3"}));
}

TEST_F(Script, GotoJumpsForwardsAndBackwards) {
  add("s", "#!vesk\ngoto start\n:back\nrec back\ngoto end\n:start\nrec start\ngoto back\n:end\n");
  EXPECT_EQ(exec("s"), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "back"}));
}

TEST_F(Script, AFailureAtLineTwoEndsTheScriptWithItsStatus) {
  add("s", "#!vesk\nfail\nrec 3\n");
  EXPECT_EQ(exec("s"), failure);
  EXPECT_TRUE(log.empty());
}

TEST_F(Script, GotoToAMissingLabelFailsAndKeepsThePosition) {
  add("s", "#!vesk\nrec 1\ngoto nowhere || rec recovered\nrec 2\n");
  EXPECT_EQ(exec("s"), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"1", "recovered", "2"}));
}

TEST_F(Script, GotoToAMissingLabelSaysSo) {
  add("s", "#!vesk\ngoto nowhere\n:elsewhere\n");
  int rc = exec("s");
  EXPECT_TRUE(vesk::error_is(rc, errnum::enoent)) << std::hex << rc;
  EXPECT_EQ(without_cr(vesk::test::console().take_output()),
            "Could not go to \"nowhere\": No such label (vesk.dev/err/2d01818e)\n");
}

TEST_F(Script, GotoOutsideAScriptSaysSo) {
  int rc = vesk::cmdline_run("goto somewhere");
  EXPECT_TRUE(vesk::error_is(rc, errnum::enotty));
  EXPECT_EQ(without_cr(vesk::test::console().take_output()),
            std::string("Not in a script: ") + vesk::strerror(rc) + "\n");
}

TEST_F(Script, ANestedScriptRestoresTheOuterPosition) {
  add("inner", "#!vesk\nrec i1\ngoto end\nrec never\n:end rec i2\n");
  add("outer", "#!vesk\nrec o1\nrun inner\nrec o2\n");
  vesk::script_position = 12345;
  EXPECT_EQ(exec("outer"), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"o1", "i1", "i2", "o2"}));
  EXPECT_EQ(vesk::script_position, 12345u);
}

TEST_F(Script, ARunningScriptIsUnregisteredAndComesBackAtTheEnd) {
  add("s", "#!vesk\nlisted s\n");
  add("other", "x");
  boot_image* s = vesk::imgreg_find("s");
  EXPECT_EQ(vesk::imgreg_exec(s), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"unlisted"}));
  EXPECT_EQ(vesk::image_list.prev, &s->links);
}

TEST_F(Script, ExitEndsTheScriptWithItsStatusAndLeavesNoStop) {
  add("s", "#!vesk\nrec 1\nexit 4 ; rec same\nrec 2\n");
  EXPECT_EQ(exec("s"), 4);
  EXPECT_EQ(log, (std::vector<std::string>{"1"}));
  EXPECT_EQ(vesk::cmdline_stop_requested(vesk::cmdline_stop::all), 0);
}

TEST_F(Script, AReplacementChainRestoresTheWorkingUri) {
  vesk::uri_parts* start = vesk::uri_from_text("tftp://10.0.0.1/boot/start");
  vesk::working_uri_set(start);
  vesk::uri_unref(start);
  add("first", "#!vesk\nwhere\nreplace second\nrec not after replace\n", "http://one/dir/first");
  add("second", "#!vesk\nwhere\nrec second\nexit 5\n", "http://two/second");
  boot_image* first = vesk::imgreg_find("first");
  vesk::image_ref(first);

  EXPECT_EQ(exec("first"), 5);
  EXPECT_EQ(log, (std::vector<std::string>{"at http://one/dir/first", "at http://two/second", "second"}));
  EXPECT_EQ(uri_text(vesk::working_uri.get()), "tftp://10.0.0.1/boot/start");
  EXPECT_EQ(vesk::current_image, nullptr);
  // A script that named a replacement does not come back to the list.
  EXPECT_FALSE(first->flags & vesk::image_flag_registered);
  EXPECT_NE(vesk::imgreg_find("second"), nullptr);
  vesk::image_unref(first);
}

TEST_F(Script, PromptWaitsForTheWantedKey) {
  struct row {
    const char* name;
    const char* key;
    vesk::u64 after_ms;
    errnum error;
  };
  const errnum ok = static_cast<errnum>(0);
  const row rows[] = {
      {"the wanted key in time", "\x02", 1000, ok},
      {"another key", "\r", 1000, errnum::ecanceled},
      {"no key in time", "\x02", 3000, errnum::etimedout},
  };
  vesk::test::state().tick_rate = 1000;
  for (const row& r : rows) {
    vesk::test::reset_consoles();
    vesk::test::console().type_after_ms(r.after_ms, r.key);
    vesk::u64 start = vesk::test::now_ms();
    int rc = vesk::cmdline_run("prompt --key 0x02 --timeout 2000 Press Ctrl-B");
    if (r.error == ok) {
      EXPECT_EQ(rc, 0) << r.name;
    } else {
      EXPECT_TRUE(vesk::error_is(rc, r.error)) << r.name;
    }
    EXPECT_LE(vesk::test::now_ms() - start, 2001u) << r.name;
    std::string erase;
    for (int i = 0; i < 12; i++) erase += "\b \b";
    EXPECT_EQ(vesk::test::console().take_output(), "Press Ctrl-B" + erase) << r.name;
  }
}

TEST_F(Script, PromptWithoutKeyOptionTakesAnyKey) {
  vesk::test::console().type_after_ms(10, "z");
  EXPECT_EQ(vesk::cmdline_run("prompt"), 0);
  vesk::test::console().type_after_ms(10, "q");
  EXPECT_EQ(vesk::wait_key_prompt("go", 0, 0), 0);
  EXPECT_EQ(vesk::test::console().take_output(), "go\b \b\b \b");
}

}  // namespace
