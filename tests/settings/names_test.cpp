/*
 * Checks the text form of setting names, an optional block path, a name and an optional type, in
 * both directions. Parsing cuts the text in place and gives a block and a descriptor; formatting
 * builds the name again from the block that held the value. A lookup function passed to the parser
 * decides whether a missing block on the path is an error or is created. The last tests check the
 * table of predefined settings, which gives plain names their codec.
 */
#include <gtest/gtest.h>

#include <string>

#include "settings_test_support.h"

namespace {

using namespace settings_test;
using vesk::errnum;
using vesk::setting_descriptor;
using vesk::settings_block;

struct parsed {
  int rc;
  settings_block* block;
  setting_descriptor desc;
  std::string text_after;  // the name text once the parse is done
};

parsed parse_name(const char* name, vesk::cfg_child_lookup lookup = vesk::cfg_find_child) {
  // Room behind the text, so that a parse that forgot to restore it is seen.
  static char text[64];
  // Static storage keeps a descriptor name that points into the text readable after the return,
  // until the next call overwrites it. Names must be shorter than the 64 bytes.
  snprintf(text, sizeof(text), "%s", name);
  parsed p{};
  p.rc = vesk::cfg_parse_name(text, lookup, &p.block, &p.desc);
  size_t len = strlen(name);
  // The original length is used so that bytes behind a cut are seen too; each terminator inside
  // becomes "|", as in "net0|ip|hex".
  p.text_after.assign(text, len);
  for (char& c : p.text_after)
    if (c == '\0') c = '|';
  return p;
}

class Names : public Settings {
 protected:
  void SetUp() override {
    Settings::SetUp();
    net0 = vesk::cfg_create_child(nullptr, "net0");
    dhcp = vesk::cfg_create_child(net0, "dhcp");
    vesk::smbset_init();
    vesk::pcispace_init();
  }
  settings_block* net0;
  settings_block* dhcp;
};

TEST_F(Names, NamesWithPathsTagsAndTypes) {
  struct row {
    const char* text;
    settings_block* block;
    const char* name;
    // Numeric names pack their parts into bytes, the last one lowest: "175.1" is 175 * 256 + 1 =
    // 0xaf01, and "1.8.16" is 0x010810.
    uint32_t tag;
    // Comes from the block in the path: smbios and pci numbers carry a scope, while the same
    // number under the root does not.
    const vesk::setting_scope_key* scope;
    // A type after the colon wins over the predefined codec; null when there is neither.
    const vesk::setting_codec* codec;
  };
  settings_block* root = &vesk::cfg_root.block;
  settings_block* smbios = &vesk::smbset_block;
  settings_block* pci = &vesk::pcispace_block;
  const row rows[] = {
      {"net0/ip:hex", net0, "ip", 0xaf02, nullptr, &vesk::codec_hex},
      {"ip", root, "ip", 0xaf02, nullptr, &vesk::codec_ipv4},
      {"/ip", root, "ip", 0xaf02, nullptr, &vesk::codec_ipv4},
      {"net0.dhcp/dhcp-server", dhcp, "dhcp-server", 54, nullptr, &vesk::codec_ipv4},
      {"175.1", root, "priority", 0xaf01, nullptr, &vesk::codec_int8},
      {"12", root, "hostname", 12, nullptr, &vesk::codec_string},
      {"0x43:hexraw", root, "filename", 67, nullptr, &vesk::codec_hexraw},
      {"smbios/1.8.16", smbios, "uuid", 0x10810, &vesk::smbios_scope, &vesk::codec_uuid},
      {"smbios/1.8.16:hex", smbios, "uuid", 0x10810, &vesk::smbios_scope, &vesk::codec_hex},
      // Without the block, the same tag has no scope: not the "uuid".
      {"1.8.16", root, "1.8.16", 0x10810, nullptr, nullptr},
      {"pci/24.0.2", pci, "24.0.2", 0x180002, &vesk::pci_scope, nullptr},
      {"my-setting:uint16", root, "my-setting", 0, nullptr, &vesk::codec_uint16},
      {"1.2x", root, "1.2x", 0, nullptr, nullptr},
      // Only the first "/" ends the path.
      {"net0/a/b", net0, "a/b", 0, nullptr, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    parsed p = parse_name(r.text);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.block, r.block);
    EXPECT_STREQ(p.desc.name, r.name);
    EXPECT_EQ(p.desc.tag, r.tag);
    EXPECT_EQ(p.desc.scope, r.scope);
    EXPECT_EQ(p.desc.codec, r.codec);
  }
}

TEST_F(Names, AFailedParseRestoresTheText) {
  parsed p = parse_name("net0/ip:nosuch");
  EXPECT_EQ(generic(p.rc), errnum::enotsup);
  EXPECT_EQ(p.text_after, "net0/ip:nosuch");

  p = parse_name("nosuchblock/ip:hex");
  EXPECT_EQ(generic(p.rc), errnum::enodev);
  EXPECT_EQ(p.text_after, "nosuchblock/ip:hex");
  EXPECT_EQ(vesk::cfg_find_block("nosuchblock"), nullptr);

  // A successful parse leaves the text cut where the path and type were.
  p = parse_name("net0/ip:hex");
  EXPECT_EQ(p.text_after, "net0|ip|hex");
}

TEST_F(Names, StoringCommandsCreateMissingBlocksOnThePath) {
  parsed p = parse_name("new.inner/ip", vesk::cfg_create_child);
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(vesk::cfg_find_block("new.inner"), p.block);
  EXPECT_STREQ(vesk::cfg_block_path(p.block), "new.inner");
}

TEST_F(Names, FormattedNamesCarryThePathOfTheBlockThatHoldsTheValue) {
  ASSERT_EQ(store_text(dhcp, &vesk::setting_dhcp_server, "10.0.0.1"), 0);
  settings_block* origin;
  setting_descriptor resolved;
  setting_descriptor asked = named("dhcp-server", nullptr);
  // The search from the root finds the value in net0.dhcp and reports that block as the origin.
  // With no buffer it still returns the 4 bytes of an IPv4 address.
  ASSERT_EQ(vesk::cfg_fetch(nullptr, &asked, &origin, &resolved, nullptr, 0), 4);

  char name[64];
  // 10 characters for "net0.dhcp/", 11 for "dhcp-server" and 5 for ":ipv4"; without a block the
  // path goes and 16 remain.
  EXPECT_EQ(vesk::cfg_format_name(origin, &resolved, name, sizeof(name)), 26);
  EXPECT_STREQ(name, "net0.dhcp/dhcp-server:ipv4");
  EXPECT_EQ(vesk::cfg_format_name(nullptr, &resolved, name, sizeof(name)), 16);
  EXPECT_STREQ(name, "dhcp-server:ipv4");
  // Cut like snprintf.
  EXPECT_EQ(vesk::cfg_format_name(origin, &resolved, name, 10), 26);
  EXPECT_STREQ(name, "net0.dhcp");
}

TEST_F(Names, PredefinedSettingsAreFoundByExactName) {
  EXPECT_EQ(vesk::cfg_find_descriptor("ip"), &vesk::setting_ip);
  EXPECT_EQ(vesk::cfg_find_descriptor("next-server"), &vesk::setting_next_server);
  EXPECT_EQ(vesk::cfg_find_descriptor("IP"), nullptr);
  EXPECT_EQ(vesk::cfg_find_descriptor(""), nullptr);
}

TEST_F(Names, TheTableKeepsItsOrderAndEveryNameOnce) {
  const auto& table = vesk::predefined_settings;
  ASSERT_GT(table.size(), 0u);
  EXPECT_STREQ(table[0]->name, "busid");
  EXPECT_STREQ(table[table.size() - 1]->name, "version");
  for (size_t i = 0; i < table.size(); i++) {
    // Looking a name up must lead back to the same entry, so a second entry with the same name
    // would fail here.
    EXPECT_EQ(vesk::cfg_find_descriptor(table[i]->name), table[i]) << table[i]->name;
    EXPECT_NE(table[i]->codec, nullptr) << table[i]->name;
  }
}

}  // namespace
