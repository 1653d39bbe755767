/*
 * Runs the vital product data code against a fake PCI device whose data is a plain byte array, so
 * a test can plant an image, act through the driver and then look at the raw bytes. The tests go
 * from single dwords, with their cache and completion polling, through finding and resizing keyed
 * fields, to the nvstore on top. Images go straight into the device without the driver's
 * knowledge, so a test that has already fetched must set cached_address to -1 before it goes on.
 * The device's read and write counts tell cached answers from real accesses.
 */
#include "drivers/bus/vpd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "support/fake_pci_space.h"
#include "support/fake_platform.h"
#include "support/fake_vpd.h"
#include "support/heap_census.h"

namespace {

using vesk::errnum;
using vesk::error_is;
using vesk::vpd_key;
using vesk::test::pci;
using vesk::test::vpd_device;
using vesk::test::vpd_field_spec;
using vesk::test::vpd_image;
using vesk::test::vpd_parsed_field;

// The fake device and the function handed to the driver must share this location, or the driver's
// accesses would not reach the device.
constexpr uint16_t location = vesk::pci_location(0, 3, 0);

// Stops at the first NUL and leaves it out, so "A123" gives four bytes, the length the field
// checks count on.
std::vector<uint8_t> bytes(const char* text) { return {text, text + strlen(text)}; }

class Vpd : public ::testing::Test {
 protected:
  // The order matters: the function has to be in the fake space before at() can find it for the
  // device, and the device has to exist before the attach looks for the capability.
  void SetUp() override {
    vesk::test::pci_reset();
    vesk::heap_init();
    pci().add(location, 0x8086, 0x10d3);
    device = std::make_unique<vpd_device>(pci().at(location));
    func.location = location;
    ASSERT_EQ(vesk::vpd_attach(&vpd, &func), 0);
  }
  // Overwrites only the first image.size() bytes and leaves what lay behind them, which is why the
  // looping tests zero the data first. The image must be no longer than the data.
  void load(const std::vector<uint8_t>& image) {
    std::copy(image.begin(), image.end(), device->data.begin());
  }
  std::vector<uint8_t> image_now(size_t n) {
    return std::vector<uint8_t>(device->data.begin(), device->data.begin() + n);
  }
  vesk::test::pci_platform seam;
  std::unique_ptr<vpd_device> device;
  vesk::pci_function func{};
  vesk::vpd_access vpd{};
};

// No vpd_device is made here, so there is no capability to find. A fetch through the access that
// the failed attach leaves behind gives the same error.
TEST(VpdAttach, AFunctionWithoutTheCapabilityIsNotATerminal) {
  vesk::test::pci_platform seam;
  vesk::test::pci_reset();
  pci().add(location, 0x8086, 0x10d3);
  vesk::pci_function func{};
  func.location = location;
  vesk::vpd_access vpd{};
  int rc = vesk::vpd_attach(&vpd, &func);
  EXPECT_TRUE(error_is(rc, errnum::enotty));
  uint32_t v;
  EXPECT_TRUE(error_is(vesk::vpd_fetch_dword(&vpd, 0, &v), errnum::enotty));
}

TEST_F(Vpd, ADwordIsFetchedOnceUntilAWriteForgetsIt) {
  device->data[8] = 0x11;
  uint8_t got[4];
  ASSERT_EQ(vesk::vpd_read_bytes(&vpd, 8, got, 4), 0);
  // Bytes 9 and 10 lie in the dword at 8 that was just fetched, so the count of reads stays at 1.
  ASSERT_EQ(vesk::vpd_read_bytes(&vpd, 9, got, 2), 0);
  EXPECT_EQ(device->reads, 1u);

  const uint8_t value[4] = {1, 2, 3, 4};
  ASSERT_EQ(vesk::vpd_write_bytes(&vpd, 8, value, 4), 0);
  EXPECT_EQ(device->writes, 1u);
  EXPECT_EQ(device->reads, 1u) << "a whole dword is written without fetching it";
  ASSERT_EQ(vesk::vpd_read_bytes(&vpd, 8, got, 4), 0);
  EXPECT_EQ(device->reads, 2u);
  EXPECT_EQ(0, memcmp(got, value, 4));
}

TEST_F(Vpd, APartialWriteKeepsTheOtherBytesOfItsDwords) {
  for (int i = 0; i < 12; i++) device->data[i] = uint8_t(0xa0 + i);
  const uint8_t value[3] = {1, 2, 3};
  // Bytes 3 to 5 touch the dwords at 0 and at 4 and fill neither, so each has to be merged with
  // what the device holds: a0 to a2 in front, a6 and a7 behind.
  ASSERT_EQ(vesk::vpd_write_bytes(&vpd, 3, value, 3), 0);
  EXPECT_EQ(image_now(8), (std::vector<uint8_t>{0xa0, 0xa1, 0xa2, 1, 2, 3, 0xa6, 0xa7}));
}

TEST_F(Vpd, TheCompletionFlagIsPolledAHundredTimes) {
  struct row {
    const char* name;
    uint32_t polls;
    bool stuck;
    bool ok;
  };
  const row rows[] = {
      {"at once", 1, false, true},
      {"on the hundredth poll", 100, false, true},
      {"one poll too late", 101, false, false},
      {"never", 1, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    device->polls = r.polls;
    device->stuck = r.stuck;
    // Each row asks for address 0, so after a successful row the cache would answer and nothing
    // would be polled.
    vpd.cached_address = -1;
    uint32_t v;
    int rc = vesk::vpd_fetch_dword(&vpd, 0, &v);
    EXPECT_EQ(rc == 0, r.ok);
    if (!r.ok) {
      EXPECT_TRUE(error_is(rc, errnum::etimedout));
      // A dword that never arrived must not count as cached, or the next read would return its
      // leftover bytes as data.
      EXPECT_EQ(vpd.cached_address, -1);
      // One byte does not fill its dword, so the write needs a fetch first and meets the same
      // timeout.
      uint8_t b = 0;
      EXPECT_TRUE(error_is(vesk::vpd_write_bytes(&vpd, 0, &b, 1), errnum::etimedout));
    }
  }
}

TEST_F(Vpd, FieldsAreFoundAndAGarbledListEndsWithinTheSpace) {
  struct row {
    const char* name;
    std::vector<uint8_t> image;
    uint32_t key;
    int generic;  // 0: found
    std::string data;
  };
  std::vector<uint8_t> good = vpd_image("Vesk NIC", {{"PN", bytes("A123")}}, {{"V1", bytes("abcd")}}, 10);
  // Each zero byte is a small resource of length 0, so the walk advances one byte at a time with
  // no end tag to stop it; only the bound of 0x8000 does.
  std::vector<uint8_t> all_zero(0x8000, 0);
  // The length is 0x7fff, low byte first. With the three header bytes the resource would end at
  // 0x8002, two past the space.
  std::vector<uint8_t> too_long = {0x90, 0xff, 0x7f};
  // The resource holds 4 bytes, three of them the header of PN, yet the field claims 9.
  std::vector<uint8_t> field_too_long = {0x90, 0x04, 0x00, 'P', 'N', 9, 'x', 0x78};
  const row rows[] = {
      {"identifier string", good, vpd_key(0x82, 0, 0), 0, "Vesk NIC"},
      {"read-only field", good, vpd_key(0x90, 'P', 'N'), 0, "A123"},
      {"read-write field", good, vpd_key(0x91, 'V', '1'), 0, "abcd"},
      {"missing field", good, vpd_key(0x90, 'S', 'N'), int(errnum::enoent), ""},
      {"missing resource", good, vpd_key(0x92, 0, 0), int(errnum::enoent), ""},
      {"small resources to the end of the space", all_zero, vpd_key(0x90, 'P', 'N'),
       int(errnum::enoent), ""},
      {"a resource past the end of the space", too_long, vpd_key(0x91, 'V', '1'),
       int(errnum::enoent), ""},
      {"a field longer than its resource", field_too_long, vpd_key(0x90, 'P', 'N'),
       int(errnum::enoent), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::fill(device->data.begin(), device->data.end(), 0);
    load(r.image);
    vpd.cached_address = -1;
    uint32_t address = 0;
    size_t len = 0;
    int rc = vesk::vpd_field_locate(&vpd, r.key, &address, &len);
    if (r.generic) {
      EXPECT_TRUE(error_is(rc, errnum(r.generic))) << std::hex << rc;
      if (rc) EXPECT_NE(strstr(vesk::strerror(rc), "No such file or directory"), nullptr);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(std::string(device->data.begin() + address, device->data.begin() + address + len), r.data);
  }
}

TEST_F(Vpd, ResizingMovesTheLaterFieldsAndKeepsTheEndOfRw) {
  struct row {
    const char* name;
    std::vector<vpd_field_spec> after_rw;
    uint32_t key;
    size_t len;
    int generic;
    // What the read-write resource holds afterwards, keyword:length.
    std::vector<std::string> fields;
  };
  // With three-byte headers the resource holds 7 bytes for V1, 5 for V2 and 13 for RW, 25 in all,
  // and that sum never changes. A new V3 of 7 costs 10, all that RW has; one of 8 costs 11.
  // Deleting V1 gives back 4 + 3, so RW grows from 10 to 17. Growing V1 to 14 needs no new header
  // and costs 10, while 15 costs 11. The refused rows list the starting layout.
  const row rows[] = {
      {"a new field takes what RW holds beyond a header", {}, vpd_key(0x91, 'V', '3'), 7, 0,
       {"V1:4", "V2:2", "V3:7", "RW:0"}},
      {"a new field one byte too long", {}, vpd_key(0x91, 'V', '3'), 8, int(errnum::enospc),
       {"V1:4", "V2:2", "RW:10"}},
      {"to 0 the later fields move down", {}, vpd_key(0x91, 'V', '1'), 0, 0, {"V2:2", "RW:17"}},
      {"growing into all of RW", {}, vpd_key(0x91, 'V', '1'), 14, 0, {"V1:14", "V2:2", "RW:0"}},
      {"growing past RW", {}, vpd_key(0x91, 'V', '1'), 15, int(errnum::enospc),
       {"V1:4", "V2:2", "RW:10"}},
      {"a read-only field", {}, vpd_key(0x90, 'P', 'N'), 2, int(errnum::enxio),
       {"V1:4", "V2:2", "RW:10"}},
      {"RW itself", {}, vesk::vpd_key_rw_free, 2, int(errnum::enxio), {"V1:4", "V2:2", "RW:10"}},
      {"a field after RW", {{"V9", bytes("zz")}}, vpd_key(0x91, 'V', '9'), 1, int(errnum::enxio),
       {"V1:4", "V2:2", "RW:10", "V9:2"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    vesk::test::heap_census census;
    std::fill(device->data.begin(), device->data.end(), 0);
    std::vector<uint8_t> image =
        vpd_image("Vesk", {{"PN", bytes("A1")}}, {{"V1", bytes("abcd")}, {"V2", bytes("xy")}}, 10, r.after_rw);
    load(image);
    vpd.cached_address = -1;
    std::vector<vpd_parsed_field> before;
    ASSERT_TRUE(vesk::test::vpd_parse(image, &before));
    uint32_t address = 0;
    int rc = vesk::vpd_field_resize(&vpd, r.key, r.len, &address);
    if (r.generic)
      EXPECT_TRUE(error_is(rc, errnum(r.generic))) << std::hex << rc;
    else
      EXPECT_EQ(rc, 0) << std::hex << rc;
    // Checked for refused rows as well: a resize that fails must not keep heap memory either.
    EXPECT_TRUE(census.back());

    std::vector<vpd_parsed_field> after;
    ASSERT_TRUE(vesk::test::vpd_parse(image_now(image.size()), &after)) << "lengths stay consistent";
    std::vector<std::string> rw;
    uint32_t rw_end_before = 0, rw_end_after = 0;
    for (const vpd_parsed_field& f : before)
      if (f.keyword == "RW") rw_end_before = f.address + uint32_t(f.len);
    for (const vpd_parsed_field& f : after) {
      if (f.tag == 0x91) rw.push_back(f.keyword + ":" + std::to_string(f.len));
      if (f.keyword == "RW") rw_end_after = f.address + uint32_t(f.len);
      if (f.keyword == "V2") EXPECT_EQ(std::string(device->data.begin() + f.address, device->data.begin() + f.address + 2), "xy");
      if (f.keyword == "PN") EXPECT_EQ(std::string(device->data.begin() + f.address, device->data.begin() + f.address + 2), "A1");
    }
    EXPECT_EQ(rw, r.fields);
    EXPECT_EQ(rw_end_after, rw_end_before) << "RW ends where it ended";
    // The address is that of the field's data, so its header starts three bytes earlier with the
    // first letter of the keyword, the low byte of the keyword value. A deleted field has no
    // header left to look at.
    if (r.generic == 0 && r.len) EXPECT_EQ(device->data[address - 3], uint8_t(vesk::vpd_key_keyword(r.key)));
  }
}

TEST_F(Vpd, TheNvstoreAddressesFieldsByKey) {
  load(vpd_image("Vesk", {}, {{"V1", bytes("abcd")}}, 10));
  vesk::vpd_nvstore store{};
  ASSERT_EQ(vesk::vpd_nvstore_attach(&store, &func), 0);
  const uint32_t key = vpd_key(0x91, 'V', '1');
  char got[5] = {};
  ASSERT_EQ(vesk::nvstore_read(&store.nvs, key, got, 4), 0);
  EXPECT_STREQ(got, "abcd");
  // Two bytes into a field of four replace its start and leave its length alone, so "cd" survives.
  ASSERT_EQ(vesk::nvstore_write(&store.nvs, key, "wx", 2), 0);
  ASSERT_EQ(vesk::nvstore_read(&store.nvs, key, got, 4), 0);
  EXPECT_STREQ(got, "wxcd");
  EXPECT_EQ(vesk::nvstore_read(&store.nvs, vpd_key(0x91, 'V', '7'), got, 0), 0) << "nothing to read";
  // The field holds 4 bytes. Asking for 5 is refused rather than cut short, and a write does not
  // grow the field to fit.
  EXPECT_TRUE(error_is(vesk::nvstore_read(&store.nvs, key, got, 5), errnum::enxio));
  EXPECT_TRUE(error_is(vesk::nvstore_write(&store.nvs, key, "12345", 5), errnum::enxio));
}

}  // namespace

namespace {

// "RW" takes back what a deleted field held, but its length is one byte:
// a deletion that would leave it over 255 is refused before anything moves.
TEST_F(Vpd, ADeletionThatWouldOverflowRwIsRefused) {
  // Deleting V1 would hand RW its 10 bytes and its 3 of header: 250 + 13 = 263, more than 255.
  std::vector<uint8_t> image = vpd_image("Vesk", {}, {{"V1", std::vector<uint8_t>(10, 'a')}}, 250);
  load(image);
  uint32_t address = 0;
  int rc = vesk::vpd_field_resize(&vpd, vpd_key(0x91, 'V', '1'), 0, &address);
  EXPECT_TRUE(error_is(rc, errnum::enospc)) << std::hex << rc;
  EXPECT_EQ(image_now(image.size()), image) << "nothing moved";
  // Equal bytes alone would also result from moving things and putting them back; a count of 0
  // rules that out.
  EXPECT_EQ(device->writes, 0u);
}

}  // namespace
