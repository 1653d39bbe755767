/*
 * Checks how ${...} references in a text are replaced by setting values. One helper stores
 * settings by name, creating blocks on the way, and another expands a text and turns the result
 * into a string. The cases cover nested and failing references, and the limits on substitutions,
 * length and memory, past which there is no text at all.
 */
#include <gtest/gtest.h>

#include <string>

#include "settings_test_support.h"

namespace {

using namespace settings_test;

// The expansion, or "<none>" when it gave no text.
std::string expand(const char* text) {
  char* result = vesk::cfg_expand(text);
  if (!result) return "<none>";
  std::string s = result;
  // The result belongs to the caller and goes back through vesk::free once it is copied.
  vesk::free(result);
  return s;
}

void set(const char* name, const char* value) {
  // Parsing cuts the name in place, so it needs a writable copy.
  std::string copy = name;
  vesk::settings_block* block;
  vesk::setting_descriptor desc;
  ASSERT_EQ(vesk::cfg_parse_name(copy.data(), vesk::cfg_create_child, &block, &desc), 0);
  // Names that bring no codec of their own are stored as plain strings.
  if (!desc.codec) desc.codec = &vesk::codec_string;
  ASSERT_EQ(vesk::cfg_store_text(block, &desc, value), 0);
}

class Expand : public Settings {};

TEST_F(Expand, References) {
  set("net0/ip", "10.0.0.5");
  set("net1/ip", "10.1.0.5");
  set("which", "net1");
  set("name", "boot");
  set("greeting", "hello ${name}");
  struct row {
    const char* text;
    const char* expanded;
  };
  const row rows[] = {
      {"no references at all", "no references at all"},
      {"${name}.efi", "boot.efi"},
      {"${net0/ip}", "10.0.0.5"},
      {"${ip}", "10.0.0.5"},  // through the root: net0 comes first
      {"${name}${name}", "bootboot"},
      {"${which}/${name}", "net1/boot"},
      {"${${which}/ip}", "10.1.0.5"},
      {"${net0/ip:hex}", "0a:00:00:05"},
      {"${greeting}!", "hello boot!"},
      {"${nobody}x", "x"},
      {"${nosuchblock/ip}", ""},
      {"${net0/ip:nosuchtype}", ""},
      {"${", "${"},
      {"${name", "${name"},
      {"a}b", "a}b"},
      {"}${name}{", "}boot{"},
      {"$name", "$name"},
      {"${}", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(expand(r.text), r.expanded);
  }
}

TEST_F(Expand, TheInputIsLeftAloneAndNoBlockIsCreated) {
  char text[] = "${new/x}";
  EXPECT_EQ(expand(text), "");
  EXPECT_STREQ(text, "${new/x}");
  EXPECT_EQ(vesk::cfg_find_block("new"), nullptr);
}

TEST_F(Expand, SelfReferencesEndWithoutText) {
  set("loop", "x${loop}");
  // Each substitution adds an x and a new reference, so the references never run out.
  EXPECT_EQ(expand("${loop}"), "<none>");

  // Each round doubles the references: the length bound ends it.
  set("twice", "${twice}${twice}");
  EXPECT_EQ(expand("a${twice}"), "<none>");

  // Through another setting.
  set("ping", "${pong}");
  set("pong", "${ping}");
  EXPECT_EQ(expand("${ping}"), "<none>");
}

TEST_F(Expand, BoundsLeaveOrdinaryTextsAlone) {
  std::string many;
  for (unsigned i = 0; i < vesk::cfg_expand_max_substitutions; i++) many += "${n}";
  set("n", "1");
  EXPECT_EQ(expand(many.c_str()), std::string(vesk::cfg_expand_max_substitutions, '1'));
  // Exactly the maximum still expands; one more reference discards the whole result.
  EXPECT_EQ(expand((many + "${n}").c_str()), "<none>");

  std::string big(vesk::cfg_expand_max_length / 2, 'v');
  set("big", big.c_str());
  EXPECT_EQ(expand("${big}").size(), big.size());
  // Three halves make one and a half times the length limit.
  EXPECT_EQ(expand("${big}${big}${big}"), "<none>");
  // A text without references is copied whatever its length.
  std::string long_text(vesk::cfg_expand_max_length * 2, 't');
  EXPECT_EQ(expand(long_text.c_str()), long_text);
}

TEST_F(Expand, OutOfMemoryGivesNoText) {
  // The heap cannot hold two copies of a value this large.
  std::string half(vesk::heap_size / 2, 'h');
  vesk::setting_descriptor desc = named("half");
  // The store must succeed first, so that the missing text comes from the expansion.
  ASSERT_EQ(vesk::cfg_store(nullptr, &desc, half.data(), half.size()), 0);
  EXPECT_EQ(expand("${half}"), "<none>");
}

}  // namespace
