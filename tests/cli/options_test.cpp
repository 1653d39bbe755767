// Option parsing and usage texts: the words a user types, the values the
// command gets, and the exact text printed.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cli/basic_commands.h"
#include "cli/exec.h"
#include "cli/options.h"
#include "core/errors.h"
#include "core/heap.h"
#include "net/netdevice.h"
#include "settings/tree.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/fake_wire.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

using vesk::test::heap_in_use;
using vesk::test::settings_reset;
using vesk::test::without_cr;

using vesk::errnum;

// The members' types matter: an option's parser must match the type of the field it fills, which
// the assertions below check. Flags are int, the time-out is u64, strings are char*.
struct test_record {
  int alpha;
  int bravo;
  vesk::u64 timeout;
  char* name;
  char* opt;
};

using vesk::opt_argument;
using vesk::opt_entry;

// Order counts here: the usage text lists the options in it, and the assertions below index
// entries 2 and 4.
constexpr vesk::cmd_option test_options[] = {
    opt_entry<&test_record::alpha, vesk::opt_parse_flag>("alpha", 'a', opt_argument::none),
    opt_entry<&test_record::bravo, vesk::opt_parse_flag>("bravo", 'b', opt_argument::none),
    opt_entry<&test_record::timeout, vesk::opt_parse_timeout>("timeout", 't', opt_argument::required),
    opt_entry<&test_record::name, vesk::opt_parse_string>("name", 'n', opt_argument::required),
    opt_entry<&test_record::opt, vesk::opt_parse_string>("opt", 'o', opt_argument::optional),
};

// min_args is left at 0, so no plain word is needed; a third one fails with erange.
constexpr vesk::cmd_syntax test_syntax = {.options = test_options, .max_args = 2, .usage = "<x> [<y>]"};

// The table takes its offsets, its count and the record's size from the
// member pointers and the array.
static_assert(test_options[2].offset == offsetof(test_record, timeout));
static_assert(test_options[4].offset == offsetof(test_record, opt));
static_assert(test_syntax.options.count == 5 && test_syntax.options.record_size == sizeof(test_record));

// A parser fills only a field of exactly its own type.
static_assert(vesk::opt_entry_ok<&test_record::timeout, vesk::opt_parse_timeout>);
// opt_entry_ok turns false instead of stopping the build, so pairs that must be refused can be
// tested. A u64 parser let loose on an int field would write past it.
static_assert(!vesk::opt_entry_ok<&test_record::alpha, vesk::opt_parse_timeout>, "int field, u64 parser");
static_assert(!vesk::opt_entry_ok<&test_record::timeout, vesk::opt_parse_integer>, "u64 field, u32 parser");
static_assert(!vesk::opt_entry_ok<&test_record::name, vesk::opt_parse_flag>, "char* field, int parser");
static_assert(!vesk::opt_entry_ok<&test_record::alpha, &vesk::opt_reset>, "no value parser");

// "test" comes from argv[0], which parse() supplies. An argument is shown by the option's long
// name, and an optional one gets brackets of its own, as in [<opt>].
const std::string usage =
    "Usage:\n\n  test [-a|--alpha] [-b|--bravo] [-t|--timeout <timeout>] [-n|--name <name>]"
    " [-o|--opt [<opt>]] <x> [<y>]\n\nSee vesk.dev/cmd/test for further information\n";

class Options : public ::testing::Test {
 protected:
  // At 1000 ticks a second one millisecond is one tick, so "-t500" must give 500.
  void SetUp() override {
    vesk::heap_init();
    vesk::test::state().tick_rate = 1000;
  }
  void TearDown() override { settings_reset(); }

  struct outcome {
    int rc;
    test_record record;
    int next;
    std::string printed;
  };

  // Runs the parser as a command would: the command name goes in as word 0, argv ends in a null,
  // and the shared option state is reset first.
  outcome parse(std::vector<std::string> words, const vesk::cmd_syntax* syntax = &test_syntax) {
    words.insert(words.begin(), "test");
    // argv points into this member and not into a local, so string values in the record that point
    // at the words stay good after the return.
    storage = words;
    std::vector<char*> argv;
    for (std::string& w : storage) argv.push_back(w.data());
    argv.push_back(nullptr);
    vesk::opt_reset();
    outcome o{};
    o.record.name = reinterpret_cast<char*>(1);  // zero-filled by the parser
    o.rc = vesk::opt_parse(static_cast<int>(storage.size()), argv.data(), syntax, &o.record);
    // Index in argv of the first word the options did not use, the command name being 0. The state
    // is shared, so it is copied before another parse resets it.
    o.next = vesk::opt_state.next;
    o.printed = without_cr(vesk::test::console().take_output());
    return o;
  }

  std::vector<std::string> storage;
  vesk::test::console_install consoles;
};

TEST_F(Options, CaseTable) {
  // Rows that expect an error stop after printed; the rest is then zero and not compared.
  struct row {
    const char* name;
    std::vector<std::string> words;
    errnum error;  // 0: success
    std::string printed;
    int alpha, bravo;
    vesk::u64 timeout;
    const char* name_value;
    const char* opt_value;
    int next;
  };
  const errnum ok = static_cast<errnum>(0);
  // Short options share a word until one takes an argument, which gets the rest of it: "-at5" sets
  // alpha and a time-out of 5. A required argument is not taken from a next word that starts with
  // a dash, so "-t -a" fails. With "--timeout 500" next is 3: the command name and two words are
  // used up.
  const std::vector<row> rows = {
      {"nothing", {}, ok, "", 0, 0, 0, nullptr, nullptr, 1},
      {"cluster -ab", {"-ab"}, ok, "", 1, 1, 0, nullptr, nullptr, 2},
      {"-t500", {"-t500"}, ok, "", 0, 0, 500, nullptr, nullptr, 2},
      {"-t 500", {"-t", "500"}, ok, "", 0, 0, 500, nullptr, nullptr, 3},
      {"cluster ending in an argument", {"-at5"}, ok, "", 1, 0, 5, nullptr, nullptr, 2},
      {"--timeout=500", {"--timeout=500"}, ok, "", 0, 0, 500, nullptr, nullptr, 2},
      {"--timeout 500", {"--timeout", "500"}, ok, "", 0, 0, 500, nullptr, nullptr, 3},
      {"string option", {"--name", "x", "p"}, ok, "", 0, 0, 0, "x", nullptr, 3},
      {"optional argument left out", {"-o"}, ok, "", 0, 0, 0, nullptr, nullptr, 2},
      {"optional argument in the next word", {"-o", "v"}, ok, "", 0, 0, 0, nullptr, "v", 3},
      {"optional argument in the word", {"-ov"}, ok, "", 0, 0, 0, nullptr, "v", 2},
      {"optional long argument", {"--opt=w"}, ok, "", 0, 0, 0, nullptr, "w", 2},
      {"-- ends the options", {"--", "-a"}, ok, "", 0, 0, 0, nullptr, nullptr, 2},
      {"the first plain word ends the options", {"x", "--alpha"}, ok, "", 0, 0, 0, nullptr, nullptr, 1},
      {"no argument after -t", {"-t", "-a"}, errnum::einval,
       "Option \"t\" requires an argument\n" + usage},
      {"no argument after --timeout", {"--timeout"}, errnum::einval,
       "Option \"timeout\" requires an argument\n" + usage},
      {"no abbreviations", {"--time=500"}, errnum::einval, "Unrecognised option \"--time=500\"\n" + usage},
      {"value for a flag", {"--alpha=1"}, errnum::einval, "Option \"alpha\" takes no argument\n" + usage},
      {"unknown short option", {"-x"}, errnum::einval, "Unrecognised option \"-x\"\n" + usage},
      // ':' only marks arguments in the letter list; it is never an option.
      {"colon is no option", {"-:"}, errnum::einval, "Unrecognised option \"-:\"\n" + usage},
      {"--help", {"--help"}, errnum::ecanceled, usage},
      {"-h", {"-h"}, errnum::ecanceled, usage},
      {"too many arguments", {"x", "y", "z"}, errnum::erange, usage},
      {"bad value: parser message only", {"-t", "10s"}, errnum::einval,
       "\"10s\": invalid integer value\n"},
  };
  for (const row& r : rows) {
    outcome o = parse(r.words);
    if (r.error == ok) {
      EXPECT_EQ(o.rc, 0) << r.name;
      EXPECT_EQ(o.record.alpha, r.alpha) << r.name;
      EXPECT_EQ(o.record.bravo, r.bravo) << r.name;
      EXPECT_EQ(o.record.timeout, r.timeout) << r.name;
      EXPECT_STREQ(o.record.name, r.name_value) << r.name;
      EXPECT_STREQ(o.record.opt, r.opt_value) << r.name;
      EXPECT_EQ(o.next, r.next) << r.name;
    } else {
      // Codes are negative, hence the minus sign for printing. error_is compares by errnum, so a
      // more specific code still matches.
      EXPECT_TRUE(vesk::error_is(o.rc, r.error)) << r.name << ": " << std::hex << -o.rc;
    }
    // Checked for the rows that succeed as well, which must print nothing.
    EXPECT_EQ(o.printed, r.printed) << r.name;
  }
}

TEST_F(Options, UnknownOptionAndBadArgumentAreDistinctCodes) {
  int unknown = parse({"-x"}).rc;
  int missing = parse({"-t"}).rc;
  EXPECT_TRUE(vesk::error_is(unknown, errnum::einval));
  EXPECT_TRUE(vesk::error_is(missing, errnum::einval));
  // Both are einval to error_is, yet the full codes differ, so a report of the code alone tells
  // the two apart.
  EXPECT_NE(unknown, missing);
}

// Unlike getopt, which takes a lone dash for a plain word.
TEST_F(Options, ALoneDashIsUnrecognised) {
  EXPECT_TRUE(vesk::error_is(parse({"-"}).rc, errnum::einval));
}

TEST_F(Options, TooFewArgumentsPrintTheUsage) {
  // There is no option table, so the usage goes straight from the name to <value>. Too few words
  // fail with the same erange as too many.
  constexpr vesk::cmd_syntax needs_one = {.min_args = 1, .max_args = 1, .usage = "<value>"};
  outcome o = parse({}, &needs_one);
  EXPECT_TRUE(vesk::error_is(o.rc, errnum::erange));
  EXPECT_EQ(o.printed, "Usage:\n\n  test <value>\n\nSee vesk.dev/cmd/test for further information\n");
}

TEST_F(Options, EchoUsageText) {
  std::string words[] = {"echo", "--help"};
  char* argv[] = {words[0].data(), words[1].data(), nullptr};
  // cmd_echo is called directly and not through parse(), so the shared option state has to be
  // reset here.
  vesk::opt_reset();
  int rc = vesk::cmd_echo(2, argv);
  EXPECT_TRUE(vesk::error_is(rc, errnum::ecanceled));
  EXPECT_EQ(without_cr(vesk::test::console().take_output()),
            "Usage:\n\n  echo [-n|--n] [...]\n\nSee vesk.dev/cmd/echo for further information\n");
}

TEST_F(Options, ValueParsers) {
  // The parsers as an option table stores them.
  constexpr vesk::opt_field_parser integer = vesk::opt_parser_thunk<vesk::opt_parse_integer>;
  constexpr vesk::opt_field_parser key = vesk::opt_parser_thunk<vesk::opt_parse_key>;
  constexpr vesk::opt_field_parser timeout = vesk::opt_parser_thunk<vesk::opt_parse_timeout>;
  struct row {
    const char* name;
    vesk::opt_field_parser parse;
    const char* text;
    vesk::u64 value;
    bool ok;
  };
  // The integer parser keeps 32 bits, so 0x123456789 loses its top digit; the time-out keeps 64. A
  // single character is a key by its code, '7' being 55, while two digits are read as a number:
  // 13.
  const row rows[] = {
      {"hex", integer, "0x10", 16, true},
      {"octal", integer, "010", 8, true},
      {"decimal", integer, "42", 42, true},
      {"empty is 0", integer, "", 0, true},
      {"low 32 bits", integer, "0x123456789", 0x23456789, true},
      // The number read so far is kept even though the parser fails.
      {"trailing text", integer, "10s", 10, false},
      {"key letter", key, "a", 97, true},
      {"key number", key, "0x61", 97, true},
      {"two digits are a number", key, "13", 13, true},
      {"one digit is a letter", key, "7", '7', true},
      {"timeout in ticks", timeout, "500", 500, true},
      {"long timeout", timeout, "4294967295", 4294967295ull, true},
  };
  for (const row& r : rows) {
    std::string text = r.text;
    // Room for the widest parser, and zeroed, so that a parser filling 32 bits leaves no stray
    // bits above.
    vesk::u64 field = 0;
    int rc = r.parse(text.data(), &field);
    EXPECT_EQ(rc == 0, r.ok) << r.name;
    // Read back at the parser's own width: the whole field for a time-out, 32 bits for the others.
    vesk::u64 got = r.parse == timeout ? field
                    : r.parse == key   ? static_cast<vesk::u64>(static_cast<int>(field))
                                       : static_cast<vesk::u32>(field);
    EXPECT_EQ(got, r.value) << r.name;
  }
  // Collected over the whole loop: "10s" is the one row that may print.
  EXPECT_EQ(without_cr(vesk::test::console().take_output()), "\"10s\": invalid integer value\n");
}

TEST_F(Options, ScopeAndSettingNames) {
  std::string text = "no.such.block";
  vesk::settings_block* block = nullptr;
  EXPECT_TRUE(vesk::error_is(vesk::opt_parse_scope(text.data(), &block), errnum::einval));
  EXPECT_EQ(without_cr(vesk::test::console().take_output()), "\"no.such.block\": no such scope\n");

  std::string root = "";
  ASSERT_EQ(vesk::opt_parse_scope(root.data(), &block), 0);
  EXPECT_EQ(block, &vesk::cfg_root.block);

  vesk::parsed_setting setting{};
  std::string missing = "nowhere/ip";
  // Lookup refuses a path whose block does not exist, while create, below, makes the block on the
  // way.
  EXPECT_NE(vesk::opt_parse_setting_lookup(missing.data(), &setting), 0);
  EXPECT_EQ(without_cr(vesk::test::console().take_output()), "\"nowhere/ip\": invalid setting\n");

  std::string created = "made.here/ip";
  ASSERT_EQ(vesk::opt_parse_setting_create(created.data(), &setting), 0);
  EXPECT_STREQ(setting.desc.name, "ip");
  EXPECT_EQ(setting.block, vesk::cfg_find_block("made.here"));
  // Without this, two nulls would pass the comparison above.
  EXPECT_NE(setting.block, nullptr);
}

TEST_F(Options, NetworkDeviceAndConfiguratorNames) {
  vesk::test::fake_wire wire;
  ASSERT_EQ(wire.attach(), 0);
  // Read from the device rather than assumed, so the test does not depend on how devices are
  // named.
  std::string name = wire.dev->name;
  vesk::network_device* dev = nullptr;
  ASSERT_EQ(vesk::opt_parse_netdev(name.data(), &dev), 0);
  EXPECT_EQ(dev, wire.dev);
  std::string missing = "net99";
  // The kinds of name fail with different errors: enodev here, einval for a scope and enotsup for
  // a configurator.
  EXPECT_TRUE(vesk::error_is(vesk::opt_parse_netdev(missing.data(), &dev), errnum::enodev));
  EXPECT_EQ(without_cr(vesk::test::console().take_output()), "\"net99\": no such network device\n");

  const vesk::config_method* method = nullptr;
  std::string dhcp = "dhcp";
  ASSERT_EQ(vesk::opt_parse_configurator(dhcp.data(), &method), 0);
  ASSERT_NE(method, nullptr);
  EXPECT_STREQ(method->name, "dhcp");
  std::string bogus = "bootp";
  EXPECT_TRUE(vesk::error_is(vesk::opt_parse_configurator(bogus.data(), &method), errnum::enotsup));
  EXPECT_EQ(without_cr(vesk::test::console().take_output()), "\"bootp\": no such configurator\n");
  wire.detach();
}

}  // namespace
