#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/errfile.h"
#include "drivers/bus/pci.h"
#include "settings_test_support.h"
#include "support/fake_platform.h"

namespace {

using namespace settings_test;
using vesk::errnum;
using bytes = std::vector<uint8_t>;

std::string error_text(errnum e) { return "<error " + std::to_string(static_cast<int>(e)) + ">"; }

// ---- PCI configuration space ----

class PciSettings : public Settings {
 protected:
  void SetUp() override {
    Settings::SetUp();
    vesk::pcispace_init();
  }
};

vesk::setting_descriptor pci_setting(uint32_t tag) {
  return vesk::setting_descriptor{"", nullptr, nullptr, tag, &vesk::pci_scope};
}

TEST_F(PciSettings, ConfigurationBytesMostSignificantFirst) {
  auto& space = vesk::test::add_pci_function(vesk::pci_location(0, 3, 0), 0x8086, 0x100e);
  space[0x3c] = 0x0b;

  EXPECT_EQ(text_named("pci/24.0.2"), "8086");
  EXPECT_EQ(text_named("pci/24.0.4"), "100e8086");
  EXPECT_EQ(text_named("pci/24.2.2:uint16"), "0x100e");
  EXPECT_EQ(text_named("pci/24.60.1:uint8"), "0xb");
  // An absent function reads as all ones.
  EXPECT_EQ(text_named("pci/32.0.2"), "ffff");

  // A short buffer gets the highest-addressed bytes; the result is the
  // length from the tag.
  vesk::setting_descriptor whole = pci_setting(vesk::pcispace_tag(0x18, 0, 4));
  uint8_t two[2];
  EXPECT_EQ(vesk::cfg_fetch_raw(&vesk::pcispace_block, &whole, two, sizeof(two)), 4);
  EXPECT_EQ(two[0], 0x10);
  EXPECT_EQ(two[1], 0x0e);

  // The root finds it too, through the block.
  EXPECT_EQ(raw_of(nullptr, &whole), (bytes{0x10, 0x0e, 0x80, 0x86}));
}

TEST_F(PciSettings, AFailedReadLeavesAllOnes) {
  vesk::test::add_pci_function(vesk::pci_location(0, 3, 0), 0x8086, 0x100e);
  static vesk::platform_ops failing;
  failing = vesk::test::ops;
  failing.pci_read_config = [](uint16_t bdf, uint32_t location, uint32_t* value) -> int {
    if ((location & 0xffff) == 1) {
      *value = 0x12;  // whatever a failing platform leaves
      return vesk::error_code(errnum::eio, vesk::errfile_efi_pci);
    }
    return vesk::test::ops.pci_read_config(bdf, location, value);
  };
  const vesk::platform_ops* saved = vesk::platform;
  vesk::platform = &failing;
  EXPECT_EQ(text_named("pci/24.0.2"), "ff86");
  vesk::platform = saved;
}

TEST_F(PciSettings, TheBlockHoldsOnlyPciSettings) {
  EXPECT_EQ(generic(store_text(&vesk::pcispace_block, &vesk::setting_ip, "10.0.0.1")), errnum::enotty);
  vesk::setting_descriptor tagged = pci_setting(0x180002);
  tagged.codec = &vesk::codec_hexraw;
  EXPECT_EQ(generic(store_text(&vesk::pcispace_block, &tagged, "0000")), errnum::enotsup);
}

// ---- SMBIOS ----

struct smbios_dump {
  bytes table;
  uint16_t version;
  uint32_t count;
};

std::filesystem::path fixture(const char* name) { return std::filesystem::path(__FILE__).parent_path() / name; }

// Reads a dump in dmidecode's layout: the 32-bit entry point at 0, the
// table where the entry point says.
smbios_dump load_dump(const char* name) {
  std::ifstream in(fixture(name), std::ios::binary);
  bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_GE(file.size(), 0x20u) << name;
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "_SM_");
  uint16_t length = static_cast<uint16_t>(file[0x16] | file[0x17] << 8);
  uint32_t address = file[0x18] | file[0x19] << 8 | file[0x1a] << 16 | static_cast<uint32_t>(file[0x1b]) << 24;
  uint16_t count = static_cast<uint16_t>(file[0x1c] | file[0x1d] << 8);
  smbios_dump d;
  d.table.assign(file.begin() + address, file.begin() + address + length);
  d.version = static_cast<uint16_t>(file[6] << 8 | file[7]);
  d.count = count;
  return d;
}

void install(const bytes& table, uint16_t version, uint32_t count) {
  auto& s = vesk::test::state();
  s.smbios_present = true;
  s.smbios_table = table;
  s.smbios_version = version;
  s.smbios_count = count;
}

class SmbiosSettings : public Settings {
 protected:
  void SetUp() override {
    Settings::SetUp();
    vesk::smbset_init();
  }
  void TearDown() override { vesk::test::state().smbios_present = false; }
  void use(const char* name) {
    smbios_dump d = load_dump(name);
    install(d.table, d.version, d.count);
  }
};

struct fixture_values {
  const char* file;
  uint16_t version;
  const char* uuid;
  const char* manufacturer;
  const char* product;
  const char* serial;
  const char* board_serial;
  const char* asset;
};

const fixture_values fixtures[] = {
    {"smbios_2_4.bin", 0x0204, "00112233-4455-6677-8899-aabbccddeeff", "Vesk Labs", "Testbox 2000", "SN-0001",
     "BSN-42", "ASSET-123"},
    // Above 2.5 the first three UUID fields are stored little-endian.
    {"smbios_2_8.bin", 0x0208, "33221100-5544-7766-8899-aabbccddeeff", "Vesk Works", "Testbox 3000", "SN-0002",
     "BSN-43", "ASSET-456"},
};

TEST_F(SmbiosSettings, PredefinedSettingsFromTheFixtureTables) {
  for (const fixture_values& f : fixtures) {
    SCOPED_TRACE(f.file);
    vesk::smbtab_forget();
    use(f.file);
    EXPECT_EQ(vesk::smbtab_version(), f.version);
    EXPECT_EQ(text_named("uuid"), f.uuid);
    EXPECT_EQ(text_named("manufacturer"), f.manufacturer);
    EXPECT_EQ(text_named("product"), f.product);
    EXPECT_EQ(text_named("serial"), f.serial);
    EXPECT_EQ(text_named("board-serial"), f.board_serial);
    EXPECT_EQ(text_named("asset"), f.asset);
    // The same bytes by address are the stored ones, whatever the version.
    EXPECT_EQ(text_named("smbios/1.8.16:hex"), "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff");
    // By number: type 1 offset 8 length 16 is the predefined "uuid".
    EXPECT_EQ(text_named("smbios/1.8.16"), f.uuid);
    uint8_t uuid[16];
    EXPECT_EQ(vesk::cfg_fetch_uuid(nullptr, &vesk::setting_uuid, uuid), 16);
  }
}

TEST_F(SmbiosSettings, TheUuidIsSwappedFromVersion26On) {
  const smbios_dump d = load_dump("smbios_2_4.bin");
  const std::pair<uint16_t, const char*> rows[] = {
      {0x0205, "00112233-4455-6677-8899-aabbccddeeff"},
      {0x0206, "33221100-5544-7766-8899-aabbccddeeff"},
      {0x0300, "33221100-5544-7766-8899-aabbccddeeff"},
  };
  for (const auto& [version, text] : rows) {
    SCOPED_TRACE(version);
    vesk::smbtab_forget();
    install(d.table, version, d.count);
    EXPECT_EQ(text_named("uuid"), text);
    // Only the "uuid" type swaps: as raw bytes, or through another type,
    // the stored order shows.
    EXPECT_EQ(text_named("smbios/1.8.16:hexraw"), "00112233445566778899aabbccddeeff");
  }
}

// The keyword of `dmidecode -s` for each predefined setting.
const std::pair<const char*, const char*> dmidecode_keywords[] = {
    {"uuid", "system-uuid"},
    {"manufacturer", "system-manufacturer"},
    {"product", "system-product-name"},
    {"serial", "system-serial-number"},
    {"board-serial", "baseboard-serial-number"},
    {"asset", "chassis-asset-tag"},
};

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe)) out += buffer;
  if (pclose(pipe) != 0) return "<failed: " + out + ">";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST_F(SmbiosSettings, TheFixturesReadTheSameInDmidecode) {
  if (run("command -v dmidecode >/dev/null && echo yes") != "yes") GTEST_SKIP() << "dmidecode is not installed";
  for (const fixture_values& f : fixtures) {
    SCOPED_TRACE(f.file);
    vesk::smbtab_forget();
    use(f.file);
    for (const auto& [setting, keyword] : dmidecode_keywords) {
      SCOPED_TRACE(setting);
      std::string theirs = run("dmidecode --from-dump '" + fixture(f.file).string() + "' -s " + keyword);
      EXPECT_EQ(text_named(setting), theirs);
    }
  }
}

TEST_F(SmbiosSettings, FieldsStringsAndWhatIsNotThere) {
  use("smbios_2_4.bin");
  struct row {
    const char* name;
    std::string expected;
  };
  const row rows[] = {
      {"smbios/1.4.1", "01"},                          // a raw field shows as hex
      {"smbios/1.0.2", "Testbox 2000"},                // offset 0: string by the length field
      {"smbios/1.5.0", "Testbox 2000"},                // length 0: string by the byte at 5
      {"smbios/0.4.0", "Vesk Test BIOS"},              // another type
      {"smbios/1.0.6", "Testers"},                     // the last string
      {"smbios/1.0.7", error_text(errnum::enoent)},    // one beyond the last
      {"smbios/1.0.0", error_text(errnum::enoent)},    // string number 0
      {"smbios/2.8.0", error_text(errnum::enoent)},    // a string-number field that holds 0
      {"smbios/1.1.4.0", error_text(errnum::enoent)},  // instance 1 of a type with one structure
      {"smbios/9.4.1", error_text(errnum::enoent)},    // a type that is not there
      // Past the formatted area (27 bytes): no such field, no read outside.
      {"smbios/1.200.4", error_text(errnum::enoent)},
      {"smbios/1.26.2", error_text(errnum::enoent)},
      {"smbios/1.26.1", "06"},
      {"smbios/1.27.0", error_text(errnum::enoent)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(text_named(r.name), r.expected);
  }

  // The text a user sees for a field that is not there.
  std::string name = "smbios/1.200.4";
  vesk::settings_block* block;
  vesk::setting_descriptor desc;
  ASSERT_EQ(vesk::cfg_parse_name(name.data(), vesk::cfg_find_child, &block, &desc), 0);
  int rc = vesk::cfg_fetch_raw(block, &desc, nullptr, 0);
  EXPECT_EQ(std::string(vesk::strerror(rc)).rfind("No such file or directory", 0), 0u) << vesk::strerror(rc);
}

TEST_F(SmbiosSettings, WithoutATableEveryFetchFailsAndTheRootFindsNothing) {
  vesk::setting_descriptor uuid = vesk::setting_uuid;
  EXPECT_EQ(generic(vesk::smbset_fetch(&vesk::smbset_block, &uuid, nullptr, 0)), errnum::enodev);
  // The fetch core does not pass a block's own error on.
  EXPECT_EQ(generic(vesk::cfg_fetch_raw(&vesk::smbset_block, &uuid, nullptr, 0)), errnum::enoent);
  EXPECT_EQ(generic(vesk::cfg_fetch_raw(nullptr, &uuid, nullptr, 0)), errnum::enoent);
  EXPECT_EQ(generic(vesk::smbtab_version()), errnum::enodev);
  // A table that appears later is found then.
  use("smbios_2_4.bin");
  EXPECT_EQ(text_named("manufacturer"), "Vesk Labs");
}

// Tables built here to show the walk stays inside what the firmware gave.
bytes table_of(std::initializer_list<bytes> parts) {
  bytes t;
  for (const bytes& p : parts) t.insert(t.end(), p.begin(), p.end());
  return t;
}

bytes type1(uint8_t length, const std::string& strings) {
  bytes s(length, 0);
  s[0] = 1;
  s[1] = length;
  if (length > 4) s[4] = 1;
  s.insert(s.end(), strings.begin(), strings.end());
  return s;
}

TEST_F(SmbiosSettings, MalformedTablesEndTheWalk) {
  struct row {
    const char* name;
    bytes table;
    uint32_t count;
    std::string manufacturer;
  };
  using namespace std::string_literals;
  const row rows[] = {
      {"well formed", type1(8, "Acme\0\0"s), 1, "Acme"},
      {"no strings", type1(8, "\0\0"s), 1, error_text(errnum::enoent)},
      {"no double zero before the end", type1(8, "Acme\0"s), 1, error_text(errnum::enoent)},
      {"formatted area past the end", bytes{1, 40, 0, 0, 1, 0, 0, 0}, 1, error_text(errnum::enoent)},
      // A formatted length below the header's own size would make the next
      // structure overlap this one; walking on would reach the next
      // structure by accident, through bytes that are no header.
      {"formatted length 0", table_of({bytes{0, 0, 0, 0, 0, 0}, type1(8, "Acme\0\0"s)}), 10,
       error_text(errnum::enoent)},
      {"formatted length 3", table_of({bytes{0, 3, 0, 0, 0, 0, 0}, type1(8, "Acme\0\0"s)}), 10,
       error_text(errnum::enoent)},
      // The string-number byte lies beyond the formatted area.
      {"area too short for the field", type1(4, "Acme\0\0"s), 1, error_text(errnum::enoent)},
      {"structure count reached first", table_of({bytes{0, 4, 0, 0, 0, 0}, type1(8, "Late\0\0"s)}), 1,
       error_text(errnum::enoent)},
      {"second structure", table_of({bytes{0, 4, 0, 0, 0, 0}, type1(8, "Late\0\0"s)}), 2, "Late"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    vesk::smbtab_forget();
    install(r.table, 0x0208, r.count);
    EXPECT_EQ(text_named("manufacturer"), r.manufacturer);
  }
}

TEST_F(SmbiosSettings, StructureAccess) {
  using namespace std::string_literals;
  install(table_of({type1(8, "One\0Two\0\0"s), type1(8, "Three\0\0"s)}), 0x0204, 2);
  vesk::smbios_struct_ref ref;
  ASSERT_EQ(vesk::smbtab_find_struct(1, 1, &ref), 0);
  EXPECT_EQ(ref.offset, 17u);
  EXPECT_EQ(ref.strings_length, 6u);
  char text[8] = {};
  EXPECT_EQ(vesk::smbtab_read_string(&ref, 1, text, 3), 5);
  EXPECT_EQ(std::string(text), "Thr");

  ASSERT_EQ(vesk::smbtab_find_struct(1, 0, &ref), 0);
  EXPECT_EQ(ref.strings_length, 8u);
  EXPECT_EQ(vesk::smbtab_read_string(&ref, 2, text, sizeof(text)), 3);
  uint8_t area[4];
  EXPECT_EQ(vesk::smbtab_read_struct(&ref, area, sizeof(area)), 0);
  EXPECT_EQ(area[1], 8);
  EXPECT_EQ(generic(vesk::smbtab_find_struct(1, 2, &ref)), errnum::enoent);
}

}  // namespace
