// The configuration form of a provided device, checked by a fake HII
// database, and its configuration strings over the device's "nvo" block.
#include "efi/hii_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/heap.h"
#include "efi/globals.h"
#include "efi/snp_driver.h"
#include "efi/snp_provider.h"
#include "net/netdevice.h"
#include "net/protocols/nvo.h"
#include "settings/predefined.h"
#include "support/fake_firmware.h"
#include "support/fake_hii.h"
#include "support/fake_nvstore.h"
#include "support/fake_snp.h"
#include "support/heap_census.h"
#include "support/world.h"

namespace {

namespace efi = vesk::efi;
using vesk::snp_provider;
using vesk::test::fake_hii_database;
using vesk::test::fw::fake_snp;
using vesk::test::fw::firmware;

// Widens byte by byte, which is enough for the plain ASCII text used in these tests.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
// A null pointer gives the empty string, so extract() can pass its result here even when the call
// failed and left nothing to read.
std::string narrow(const char16_t* s) {
  std::string out;
  while (s && *s) out.push_back(char(*s++));
  return out;
}

// The settings the form should offer, in the predefined table's order:
// those an "nvo" block keeps, a DHCP option or one of the system's own
// 175.n options with no scope and not secret. Absent: the computed device
// settings (tag 0), "dns6" (IPv6 scope), the SMBIOS and built-in ones,
// and the secrets "key" and "password".
struct form_setting {
  const char* name;
  // Also the question id expected in the form, which is why the package list test compares the
  // questions with these tags.
  uint16_t tag;
};
// The order matters: the tags are compared with the form's questions as a sequence, not as a set.
// The number of rows also enters the element count expected from a full extraction.
const std::vector<form_setting> form_settings = {
    {"gateway", 3},         {"ip", 0xaf02},        {"netmask", 1},       {"dns", 6},
    {"dnssl", 119},         {"domain", 15},        {"filename", 67},     {"next-server", 0xaf03},
    {"root-path", 17},      {"keep-san", 0xaf08},  {"skip-san-boot", 0xaf09}, {"hostname", 12},
    {"user-class", 77},     {"username", 0xafbe},  {"dhcp-server", 54},  {"priority", 0xaf01},
    {"scriptlet", 0xaf51},
};

// Binds the driver to a fake network device while a HII database is present, then picks up the
// provided device and the configuration access protocol on its handle. The options block is not
// registered by default; a test that needs stored settings calls add_nvo() first.
class HiiForm : public ::testing::Test {
 protected:
  void SetUp() override {
    vesk::heap_init();
    fw.install();
    // Must be set before the binding starts, because the form is installed during that start. With
    // no database the provided handle gets no configuration access protocol, as the test without
    // one shows.
    efi::hii_database_interface = hii.protocol();
    firmware_handle = fw.create_handle();
    fw.add_pci_device_path(firmware_handle, {{3, 0}});
    fw.add_protocol(firmware_handle, efi::simple_network_protocol_guid, &firmware_snp.protocol);
    ASSERT_EQ(vesk::efibind_binding.start(&vesk::efibind_binding, firmware_handle, nullptr), efi::success);
    auto* nic = static_cast<vesk::snp_nic*>(vesk::efibind_find_device(firmware_handle)->priv);
    provider = vesk::snpprov_find(nic->netdev);
    ASSERT_NE(provider, nullptr);
    access = static_cast<efi::hii_config_access*>(
        fw.interface_of(provider->handle, efi::hii_config_access_protocol_guid));
  }
  void TearDown() override {
    // The parent is set only once add_nvo() has registered the block. It hangs below the device's
    // own settings, so it has to leave before the device is stopped.
    if (nvo.settings.parent) vesk::nvopt_unregister(&nvo);
    if (vesk::efibind_find_device(firmware_handle))
      vesk::efibind_binding.stop(&vesk::efibind_binding, firmware_handle, 0, nullptr);
    vesk::test::settings_reset();
  }
  // Puts an empty 256-byte options block, backed by RAM, below the provided device's settings.
  // This is what turns extraction and routing from unsupported into working calls.
  void add_nvo() {
    vesk::nvopt_init(&nvo, ram.store(), 0, 256, nullptr, nullptr);
    ASSERT_EQ(vesk::nvopt_register(&nvo, &provider->dev->settings.block), 0);
  }
  std::string fetch(const vesk::setting_descriptor* d) {
    char text[300] = {};
    int rc = vesk::cfg_fetch_text(&nvo.settings, d, nullptr, nullptr, text, sizeof text);
    return rc < 0 ? "<none>" : text;
  }
  efi::status extract(const char* request, std::string* results) {
    std::u16string req = request ? wide(request) : u"";
    const char16_t* progress = nullptr;
    // Starts as a non-null junk pointer, so that the null check after a failure proves the call
    // itself cleared the result. With a null start that check would pass even if the call never
    // touched it.
    char16_t* out = reinterpret_cast<char16_t*>(1);
    efi::status s = access->extract_config(access, request ? req.c_str() : nullptr, &progress, &out);
    *results = narrow(out);
    if (s != efi::success) EXPECT_EQ(out, nullptr) << "no partial results";
    // The caller owns the results and returns them to the pool. Without this the pool count
    // compared in the extraction test would drift.
    if (out) efi::bs()->free_pool(out);
    return s;
  }
  efi::status route(const std::string& configuration) {
    std::u16string c = wide(configuration);
    const char16_t* progress = nullptr;
    return access->route_config(access, c.c_str(), &progress);
  }

  firmware fw;
  fake_hii_database hii;
  fake_snp firmware_snp;
  efi::handle firmware_handle = nullptr;
  snp_provider* provider = nullptr;
  efi::hii_config_access* access = nullptr;
  vesk::test::ram_nvstore ram{256};
  vesk::nvopt_block nvo{};
};

TEST_F(HiiForm, TheDatabaseTakesOneSoundPackageListAndExportsIt) {
  ASSERT_EQ(hii.lists.size(), 1u) << hii.refused;
  ASSERT_NE(access, nullptr);
  const auto& [handle, list] = *hii.lists.begin();
  EXPECT_EQ(list.driver, provider->handle);
  const vesk::test::hii_summary& s = list.summary;
  EXPECT_EQ(s.class_guids, 2u);
  EXPECT_EQ(s.varstores, 1u);
  EXPECT_EQ(s.texts, 4u);
  std::vector<uint16_t> expected;
  // Built in table order, so the comparison below fails on a missing, an extra or a misplaced
  // question alike.
  for (const form_setting& f : form_settings) expected.push_back(f.tag);
  EXPECT_EQ(s.questions, expected) << "one STRING per setting";
  for (const form_setting& f : form_settings)
    EXPECT_NE(std::find(s.strings.begin(), s.strings.end(), f.name), s.strings.end()) << f.name;
  // A set drops duplicates, so equal sizes mean that no question id occurs twice.
  EXPECT_EQ(std::set<uint16_t>(s.questions.begin(), s.questions.end()).size(), s.questions.size());
  // Asserted rather than expected, because the next two checks index back from the end and would
  // run out of bounds on a shorter list.
  ASSERT_GE(s.opcodes.size(), 2u);
  EXPECT_EQ(s.opcodes[s.opcodes.size() - 1], 0x29);
  EXPECT_EQ(s.opcodes[s.opcodes.size() - 2], 0x29);
  EXPECT_EQ(s.language, "en-us");
  EXPECT_EQ(s.strings.back(), "English");
  EXPECT_NE(std::find(s.strings.begin(), s.strings.end(), "0.1.0+ (0)"), s.strings.end())
      << "the version item is the \"version\" setting's text";
  for (const std::string& text : s.strings) EXPECT_EQ(text.find("password"), std::string::npos);

  // Exported as the firmware keeps it: the bytes we built.
  uint64_t size = 0;
  // A first call with size zero fails but reports the size needed; the second call then fills a
  // buffer of exactly that size.
  EXPECT_EQ(hii.protocol()->export_package_lists(hii.protocol(), handle, &size, nullptr), efi::buffer_too_small);
  std::vector<uint8_t> exported(size);
  ASSERT_EQ(hii.protocol()->export_package_lists(hii.protocol(), handle, &size,
                                                 reinterpret_cast<efi::hii_package_list_header*>(exported.data())),
            efi::success);
  auto* ours = reinterpret_cast<const uint8_t*>(provider->package_list);
  EXPECT_EQ(exported, std::vector<uint8_t>(ours, ours + size));

  // The fake refuses what a firmware would.
  struct corruption {
    const char* name;
    void (*apply)(std::vector<uint8_t>&);
  };
  const corruption corruptions[] = {
      {"list length off by one", [](std::vector<uint8_t>& b) { b[16]++; }},
      {"no end package", [](std::vector<uint8_t>& b) {
         // Cuts the last four bytes and then rewrites the length stored at offset 16. The length
         // agrees with the data again, so only the absent end package is left as a reason to
         // refuse.
         b.resize(b.size() - 4);
         vesk::store_le32(b.data() + 16, uint32_t(b.size()));
       }},
      {"form set without its scope", [](std::vector<uint8_t>& b) { b[25] &= 0x7f; }},
  };
  for (const corruption& c : corruptions) {
    // Each corruption starts from a fresh copy of the sound list, so a refusal can be put down to
    // that one change.
    std::vector<uint8_t> bad = exported;
    c.apply(bad);
    vesk::test::hii_summary ignored;
    // The checker returns its complaint as text, and an empty string means the list is sound.
    EXPECT_NE(vesk::test::hii_check(bad.data(), bad.size(), &ignored), "") << c.name;
  }

  // Removal takes the form away with the device.
  vesk::efibind_binding.stop(&vesk::efibind_binding, firmware_handle, 0, nullptr);
  EXPECT_TRUE(hii.lists.empty());
}

// Repeats the installation with a little more heap left each time, so that the failure moves
// through the allocations one after another until the whole form fits. Every round must end with
// the heap as it began.
TEST_F(HiiForm, AnAllocationFailureAnywhereRegistersNothingAndLeaksNothing) {
  // Starting the device has already installed the form. It is taken away first so that every round
  // begins without one.
  vesk::snphii_uninstall(provider);
  ASSERT_TRUE(hii.lists.empty());
  int failures = 0, successes = 0;
  for (size_t room = 0; room < 12000; room += 24) {
    // Taken before the blocker is allocated and compared after it is freed, so the blocker itself
    // never counts as a leak.
    vesk::test::heap_census census;
    size_t free_bytes = vesk::test::heap_free_bytes();
    // Fills the heap except for about the wanted room plus 64 bytes. With 100000 bytes free and a
    // room of 240, the blocker takes 99696 and leaves 304, less whatever the allocator needs for
    // itself.
    void* blocker = free_bytes > room + 64 ? vesk::malloc(free_bytes - room - 64) : nullptr;
    int rc = vesk::snphii_install(provider);
    if (rc == 0) {
      successes++;
      EXPECT_EQ(hii.lists.size(), 1u);
      vesk::snphii_uninstall(provider);
    } else {
      failures++;
      EXPECT_TRUE(vesk::error_is(rc, vesk::errnum::enomem)) << std::hex << rc;
      EXPECT_TRUE(hii.lists.empty());
      EXPECT_EQ(provider->package_list, nullptr);
    }
    vesk::free(blocker);
    EXPECT_TRUE(census.back()) << "room " << room;
  }
  // Both outcomes have to occur. If all rounds failed or all succeeded, the range of sizes would
  // have missed the point where the form begins to fit.
  EXPECT_GT(failures, 10);
  EXPECT_GT(successes, 0);
}

TEST_F(HiiForm, ExtractConfigEchoesRoutingThenEverySetting) {
  add_nvo();
  // Values come back as four hex digits for each character: "1" is 0031 and "." is 002e, so these
  // eight characters give the 32 digits expected below.
  ASSERT_EQ(vesk::cfg_store_text(&nvo.settings, &vesk::setting_hostname, "10.0.0.1"), 0);
  std::string results;
  ASSERT_EQ(extract("GUID=abc&NAME=def&PATH=0102", &results), efi::success);
  const std::string prefix = "GUID=abc&NAME=def&PATH=0102&";
  ASSERT_EQ(results.compare(0, prefix.size(), prefix), 0) << results;
  EXPECT_NE(results.find("&hostname=00310030002e0030002e0030002e0031"), std::string::npos) << results;
  // Counting starts at one because n elements are joined by n - 1 ampersands. Three routing
  // elements and 17 settings make 20.
  size_t elements = 1;
  for (char c : results) elements += c == '&';
  EXPECT_EQ(elements, 3 + form_settings.size());
  EXPECT_EQ(results.find("password"), std::string::npos);

  ASSERT_EQ(extract("hostname", &results), efi::success);
  EXPECT_EQ(results, "hostname=00310030002e0030002e0030002e0031");
  ASSERT_EQ(extract("domain", &results), efi::success);
  // A setting that has no value is still answered, with nothing after the equals sign, and is not
  // an error.
  EXPECT_EQ(results, "domain=");

  // Elements of any length fit.
  std::string long_guid(3000, 'a');
  ASSERT_EQ(extract(("GUID=" + long_guid + "&hostname").c_str(), &results), efi::success);
  EXPECT_EQ(results, "GUID=" + long_guid + "&hostname=00310030002e0030002e0030002e0031");

  // A failure frees what was built so far.
  size_t pool_before = fw.pool.size();
  // The first element is good and the second is not, so some output may exist when the failure
  // comes. The pool must then hold as many blocks as before.
  EXPECT_EQ(extract("GUID=abc&no-such-setting", &results), efi::device_error);
  EXPECT_EQ(fw.pool.size(), pool_before);
}

TEST_F(HiiForm, RouteConfigStoresDecodedText) {
  add_nvo();
  struct row {
    const char* name;
    const char* configuration;
    efi::status status;
    std::string hostname;
  };
  const row rows[] = {
      {"routing elements are ignored", "GUID=x&NAME=y&PATH=z&hostname=00760065", efi::success, "ve"},
      {"five digits store one character", "hostname=00610", efi::success, "a"},
      {"a group that is not hex", "hostname=00zz", efi::invalid_parameter, "a"},
      {"an unknown name", "no-such-setting=0061", efi::device_error, "a"},
      {"an empty value deletes", "hostname=", efi::success, "<none>"},
  };
  // The rows share one options block and depend on their order. The second row stores "a", and the
  // two refused rows after it must still find "a", which shows that a failure leaves the old value
  // alone.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(route(r.configuration), r.status);
    EXPECT_EQ(fetch(&vesk::setting_hostname), r.hostname);
  }
}

TEST_F(HiiForm, WithoutAnNvoBlockSettingsAreNotSupported) {
  std::string results;
  EXPECT_EQ(extract(nullptr, &results), efi::unsupported);
  EXPECT_EQ(extract("GUID=abc&hostname", &results), efi::unsupported);
  EXPECT_EQ(route("hostname=0061"), efi::unsupported);
  // Routing elements name no setting, so a string made only of them succeeds even without a block
  // to store in.
  EXPECT_EQ(route("GUID=abc"), efi::success);
}

TEST(HiiFormWithoutDatabase, TheDeviceIsStillProvided) {
  vesk::heap_init();
  firmware fw;
  fw.install();
  fake_snp firmware_snp;
  efi::handle h = fw.create_handle();
  fw.add_pci_device_path(h, {{3, 0}});
  fw.add_protocol(h, efi::simple_network_protocol_guid, &firmware_snp.protocol);
  ASSERT_EQ(vesk::efibind_binding.start(&vesk::efibind_binding, h, nullptr), efi::success);
  auto* nic = static_cast<vesk::snp_nic*>(vesk::efibind_find_device(h)->priv);
  snp_provider* p = vesk::snpprov_find(nic->netdev);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(fw.has_protocol(p->handle, efi::hii_config_access_protocol_guid));
  // Asking directly shows the error behind the absent form. The start above succeeded all the
  // same, so lacking a database does not cost the device.
  EXPECT_TRUE(vesk::error_is(vesk::snphii_install(p), vesk::errnum::enotsup));
  vesk::efibind_binding.stop(&vesk::efibind_binding, h, 0, nullptr);
  vesk::test::settings_reset();
}

TEST(HiiFormFailures, ARefusedListIsFreed) {
  vesk::heap_init();
  firmware fw;
  fw.install();
  fake_hii_database hii;
  // Has to be set before the start, since that is when the list is offered to the database.
  hii.fail_new = efi::out_of_resources;
  efi::hii_database_interface = hii.protocol();
  fake_snp firmware_snp;
  efi::handle h = fw.create_handle();
  fw.add_pci_device_path(h, {{3, 0}});
  fw.add_protocol(h, efi::simple_network_protocol_guid, &firmware_snp.protocol);
  ASSERT_EQ(vesk::efibind_binding.start(&vesk::efibind_binding, h, nullptr), efi::success);
  auto* nic = static_cast<vesk::snp_nic*>(vesk::efibind_find_device(h)->priv);
  snp_provider* p = vesk::snpprov_find(nic->netdev);
  ASSERT_NE(p, nullptr);
  // The refused list must not stay recorded in the provider, and the configuration access protocol
  // must not stay on its handle either.
  EXPECT_EQ(p->package_list, nullptr);
  EXPECT_FALSE(fw.has_protocol(p->handle, efi::hii_config_access_protocol_guid));
  vesk::efibind_binding.stop(&vesk::efibind_binding, h, 0, nullptr);
  vesk::test::settings_reset();
}

}  // namespace
