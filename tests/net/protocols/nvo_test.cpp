/*
 * Drives a block of options kept in non-volatile storage through the generic settings calls, then
 * checks the raw device bytes those calls leave behind. A block is initialised first and
 * registered second; registration reads the region into block.data, and a later cfg_store edits
 * that copy, writes it out, reads it back and then runs the change hooks. Byte 0 of a region is a
 * checksum that brings the whole region to 0 modulo 256, and the options follow as number, length,
 * value. A reboot is played by unregistering the block and opening it again over the same fake
 * device.
 */
#include "net/protocols/nvo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "core/heap.h"
#include "settings/settings_test_support.h"
#include "support/fake_nvstore.h"
#include "support/fake_pci_space.h"
#include "support/fake_vpd.h"
#include "support/heap_census.h"

namespace {

using settings_test::hook_runs;
using settings_test::text_of;
using vesk::errnum;
using vesk::error_is;
using vesk::test::ram_nvstore;

// Adds modulo 256, which is the region's checksum rule: a valid region gives 0. Leaving out n sums
// from `from` to the end; tests on a region shorter than the device pass its length.
uint8_t byte_sum(const std::vector<uint8_t>& bytes, size_t from = 0, size_t n = SIZE_MAX) {
  if (n == SIZE_MAX) n = bytes.size() - from;
  return uint8_t(std::accumulate(bytes.begin() + from, bytes.begin() + from + n, 0u));
}

class Nvo : public settings_test::Settings {
 protected:
  // Passing no resize callback makes the region fixed at `region` bytes. The result is that of
  // registration, where the first device read happens, so a read error surfaces here.
  int open(size_t region = 256) {
    vesk::nvopt_init(&block, ram.store(), 0, region, nullptr, nullptr);
    return vesk::nvopt_register(&block, &vesk::cfg_root.block);
  }
  void TearDown() override {
    // The parent pointer tells whether the block is still in the tree. A test whose registration
    // failed must not unregister here.
    if (block.settings.parent) vesk::nvopt_unregister(&block);
  }
  ram_nvstore ram{256};
  vesk::nvopt_block block{};
};

TEST_F(Nvo, ABlankRegionStartsEmptyAndTheFirstStoreChecksumsIt) {
  // The untouched device holds 0xff throughout, and 256 times 0xff is 0 modulo 256. The checksum
  // alone would therefore accept a blank region; it has to be turned down by its contents.
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(vesk::cfg_find_child(&vesk::cfg_root.block, "nvo"), &block.settings);
  EXPECT_EQ(text_of(&block.settings, &vesk::setting_hostname), "<error " + std::to_string(int(errnum::enoent)) + ">");
  EXPECT_EQ(block.options.used, 0u);
  EXPECT_EQ(std::vector<uint8_t>(block.data, block.data + 256), std::vector<uint8_t>(256, 0));

  hook_runs = 0;
  ASSERT_EQ(vesk::cfg_store(&block.settings, &vesk::setting_hostname, "vesk", 4), 0);
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(byte_sum(ram.bytes), 0) << "all 256 device bytes sum to 0";
  // Option 12 is the host name, 4 its length. Byte 7, just behind the option, is in neither
  // comparison, but the sum over all 256 bytes covers it.
  EXPECT_EQ(std::vector<uint8_t>(ram.bytes.begin() + 1, ram.bytes.begin() + 7),
            (std::vector<uint8_t>{12, 4, 'v', 'e', 's', 'k'}));
  EXPECT_EQ(std::vector<uint8_t>(ram.bytes.begin() + 8, ram.bytes.end()), std::vector<uint8_t>(248, 0));

  // What was written is what the next boot reads.
  vesk::nvopt_unregister(&block);
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(text_of(&block.settings, &vesk::setting_hostname), "vesk");
}

TEST_F(Nvo, RegionsThatAreNotValidStartEmpty) {
  struct row {
    const char* name;
    std::vector<uint8_t> region;
  };
  // 1 + 12 + 1 + 120 is 134, not 0 modulo 256, while the option itself is well formed. A checksum
  // byte of 123 would have made the region valid.
  std::vector<uint8_t> bad_sum = {0x01, 12, 1, 'x', 0};
  std::vector<uint8_t> empty_first = {0x00, 0, 12, 1, 'x'};
  // Computed while byte 0 is still 0, so the sum is that of the other bytes: 0 + 12 + 1 + 120 =
  // 133, giving 123. With the checksum right, the leading 0 is the sole reason to refuse the
  // region.
  empty_first[0] = uint8_t(-byte_sum(empty_first));
  std::vector<uint8_t> tail_not_zero = {0x00, 12, 1, 'x', 255, 7};
  // 12 + 1 + 120 + 255 + 7 = 395, which is 139 modulo 256, so the checksum is 117. The 7 behind
  // the end marker 255 is what must be refused.
  tail_not_zero[0] = uint8_t(-byte_sum(tail_not_zero));
  const row rows[] = {{"checksum off by one", bad_sum},
                      {"first option byte 0", empty_first},
                      {"bytes after the options", tail_not_zero}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The device becomes 16 bytes of zeros before the row is copied in. Zero padding leaves each
    // row's sum as computed above.
    ram.bytes.assign(16, 0);
    std::copy(r.region.begin(), r.region.end(), ram.bytes.begin());
    ASSERT_EQ(open(16), 0);
    EXPECT_EQ(block.options.used, 0u);
    EXPECT_EQ(std::vector<uint8_t>(block.data, block.data + 16), std::vector<uint8_t>(16, 0));
    // The next row initialises the same block again, so it has to leave the tree first; TearDown
    // would undo just the last registration.
    vesk::nvopt_unregister(&block);
  }
}

TEST_F(Nvo, AWriteThatDoesNotReadBackIsAnInputOutputErrorAndRunsNoHook) {
  ASSERT_EQ(open(), 0);
  hook_runs = 0;
  // Set after opening so that it hits the write made by the store. The damage shows when the
  // region is read back, before the hooks would run.
  ram.garble_write = 0;
  int rc = vesk::cfg_store(&block.settings, &vesk::setting_hostname, "vesk", 4);
  EXPECT_TRUE(error_is(rc, errnum::eio)) << std::hex << rc;
  EXPECT_EQ(hook_runs, 0);
}

TEST_F(Nvo, SettingsWithoutAnOptionNumberOrSecretOnesAreRefused) {
  ASSERT_EQ(open(), 0);
  // The log holds reads as well as writes, so an unchanged size means the refusal came before any
  // device access.
  size_t accesses = ram.log.size();
  const vesk::setting_descriptor* refused[] = {&vesk::setting_uuid, &vesk::setting_chip,
                                               &vesk::setting_password};
  for (const vesk::setting_descriptor* desc : refused) {
    SCOPED_TRACE(desc->name);
    EXPECT_LT(vesk::cfg_store(&block.settings, desc, "secret", 6), 0);
  }
  EXPECT_EQ(ram.log.size(), accesses) << "nothing reached the device";
  EXPECT_EQ(std::vector<uint8_t>(ram.bytes.begin(), ram.bytes.end()), std::vector<uint8_t>(256, 0xff));
}

TEST_F(Nvo, AFixedRegionHasNoRoomForMore) {
  ASSERT_EQ(open(8), 0);
  // The checksum, two bytes of option header and eight characters need 1 + 2 + 8 = 11 bytes, more
  // than 8. The next store needs 1 + 2 + 4 = 7 and fits, which also shows that the failed one left
  // the block usable.
  EXPECT_TRUE(error_is(vesk::cfg_store(&block.settings, &vesk::setting_hostname, "too-long", 8),
                       errnum::enospc));
  ASSERT_EQ(vesk::cfg_store(&block.settings, &vesk::setting_hostname, "vesk", 4), 0);
}

TEST_F(Nvo, AReadFailureFailsRegistrationAndFreesTheCopy) {
  // Started before the open, so that the buffer registration allocates for the copy must be freed
  // again on the error path for back() to hold.
  vesk::test::heap_census census;
  ram.fail_read = 0;
  EXPECT_TRUE(error_is(open(), errnum::eio));
  EXPECT_EQ(vesk::cfg_find_child(&vesk::cfg_root.block, "nvo"), nullptr);
  EXPECT_TRUE(census.back());
}

// A region that grows on request but cannot shrink (as a VPD field whose
// free space would pass 255 bytes).
int grow_only(vesk::nvopt_block* block, size_t new_length) {
  // Called while block->len is still the old length, which is what makes the comparison tell
  // shrinking from growing.
  return new_length < block->len ? vesk::error_code(errnum::enospc, vesk::errfile_nvo) : 0;
}

TEST_F(Nvo, ADeleteTheRegionCannotShrinkForKeepsTheSettingOnTheDevice) {
  // Length 0 means that there is no region yet, not even a checksum byte. The two stores below
  // take it from 0 to 7 and then to 12 bytes.
  vesk::nvopt_init(&block, ram.store(), 0, 0, grow_only, nullptr);
  ASSERT_EQ(vesk::nvopt_register(&block, &vesk::cfg_root.block), 0);
  ASSERT_EQ(vesk::cfg_store(&block.settings, &vesk::setting_hostname, "vesk", 4), 0);
  ASSERT_EQ(vesk::cfg_store(&block.settings, &vesk::setting_domain, "lab", 3), 0);

  // A null value of length 0 deletes the setting. That would take the region from 12 to 6 bytes,
  // which grow_only refuses, so the edit of the copy has to be undone.
  EXPECT_TRUE(error_is(vesk::cfg_store(&block.settings, &vesk::setting_hostname, nullptr, 0), errnum::enospc));
  EXPECT_EQ(text_of(&block.settings, &vesk::setting_hostname), "vesk") << "the failed delete changed nothing";

  // The next store that succeeds writes the region with the host name in it.
  ASSERT_EQ(vesk::cfg_store(&block.settings, &vesk::setting_domain, "lab2", 4), 0);
  // The region grows from 12 to 13 bytes here, which grow_only allows. A host name lost in the
  // failed delete would be missing from these bytes.
  const std::vector<uint8_t> expected = {12, 4, 'v', 'e', 's', 'k', 15, 4, 'l', 'a', 'b', '2'};
  EXPECT_EQ(std::vector<uint8_t>(ram.bytes.begin() + 1, ram.bytes.begin() + 13), expected);
  EXPECT_EQ(byte_sum(ram.bytes, 0, 13), 0);
}

// The copy of the region cannot follow it when the heap has nothing left:
// the region and the copy must still agree on the length afterwards.
std::vector<void*> hogged;
void hog_heap() {
  // Takes blocks of each size until one fails, then halves the size, down to single bytes, so
  // fragments are used up too. The vector itself grows through the standard allocator, not through
  // vesk::malloc.
  for (size_t size = vesk::heap_size; size; size /= 2)
    while (void* p = vesk::malloc(size)) hogged.push_back(p);
}
void release_heap() {
  for (void* p : hogged) vesk::free(p);
  // Emptying the list makes a second call harmless, which the tests rely on when the heap was
  // already released during a write.
  hogged.clear();
}

std::vector<size_t> region_lengths;
int recorded_resize(vesk::nvopt_block*, size_t new_length) {
  region_lengths.push_back(new_length);
  return 0;
}

TEST_F(Nvo, ACopyThatCannotGrowGivesTheRegionItsLengthBack) {
  vesk::nvopt_init(&block, ram.store(), 0, 0, recorded_resize, nullptr);
  ASSERT_EQ(vesk::nvopt_register(&block, &vesk::cfg_root.block), 0);
  ASSERT_EQ(vesk::cfg_store(&block.settings, &vesk::setting_hostname, "vesk", 4), 0);
  // Drops the 7 recorded by the first store, leaving just the requests of the store under test.
  region_lengths.clear();

  // The heap is exhausted for this one store alone; its result is kept in rc so that the memory is
  // back before anything is checked.
  hog_heap();
  int rc = vesk::cfg_store(&block.settings, &vesk::setting_domain, "lab", 3);
  release_heap();
  EXPECT_TRUE(error_is(rc, errnum::enomem)) << std::hex << rc;
  // Adding the 5-byte domain option asks for 7 + 5 = 12. The copy then cannot grow, so the region
  // is told to return to 7, and block.len must match it.
  EXPECT_EQ(region_lengths, (std::vector<size_t>{12, 7})) << "asked to grow, then back";
  EXPECT_EQ(block.len, 7u);
  EXPECT_EQ(text_of(&block.settings, &vesk::setting_hostname), "vesk");
}

// A region that has shrunk while the heap had nothing left: the copy keeps
// its larger buffer under the new length, and the write that follows (the
// heap back by then) is the region's new length.
vesk::test::ram_nvstore* relayed = nullptr;
int relay_read(vesk::nvstore*, uint32_t address, void* data, size_t len) {
  // Hands over the fake's own store object, not the relay copy that was passed in. A plain
  // function pointer carries no context, hence the global.
  return relayed->store()->read(relayed->store(), address, data, len);
}
int relay_write(vesk::nvstore*, uint32_t address, const void* data, size_t len) {
  // Ends the shortage that the resize callback began. On writes with no shortage the list is empty
  // and this does nothing.
  release_heap();
  return relayed->store()->write(relayed->store(), address, data, len);
}
int shrinks_with_no_heap_left(vesk::nvopt_block* block, size_t new_length) {
  // Exhausts the heap after the region has agreed to shrink but before the copy is reallocated,
  // the one moment this test is about.
  if (new_length < block->len) hog_heap();
  return 0;
}

TEST_F(Nvo, ACopyThatCannotShrinkKeepsItsBufferUnderTheNewLength) {
  relayed = &ram;
  vesk::nvstore relay = *ram.store();
  relay.read = relay_read;
  relay.write = relay_write;
  vesk::nvopt_init(&block, &relay, 0, 0, shrinks_with_no_heap_left, nullptr);
  ASSERT_EQ(vesk::nvopt_register(&block, &vesk::cfg_root.block), 0);
  ASSERT_EQ(vesk::cfg_store(&block.settings, &vesk::setting_hostname, "vesk", 4), 0);
  ASSERT_EQ(vesk::cfg_store(&block.settings, &vesk::setting_domain, "lab", 3), 0);
  ASSERT_EQ(block.len, 12u);

  int rc = vesk::cfg_store(&block.settings, &vesk::setting_domain, nullptr, 0);
  // Covers a store that failed before it reached relay_write; otherwise the list is already empty.
  release_heap();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(block.len, 7u);
  EXPECT_EQ(std::vector<uint8_t>(ram.bytes.begin() + 1, ram.bytes.begin() + 7),
            (std::vector<uint8_t>{12, 4, 'v', 'e', 's', 'k'}));
  // 12 + 4 and the letters of "vesk" make 457, or 201 modulo 256, so the checksum byte must be 55.
  EXPECT_EQ(byte_sum(ram.bytes, 0, 7), 0);
  // Searched from the end because the read-back is logged after the write.
  auto last_write = std::find_if(ram.log.rbegin(), ram.log.rend(), [](auto& a) { return a.write; });
  ASSERT_NE(last_write, ram.log.rend());
  EXPECT_EQ(*last_write, (vesk::test::nvstore_access{true, 0, 7})) << "the write is the new length";
}

// ---- over a VPD field ----

TEST_F(Nvo, AVpdFieldGrowsAndShrinksWithTheOptions) {
  vesk::test::pci_platform seam;
  vesk::test::pci_reset();
  constexpr uint16_t location = vesk::pci_location(0, 3, 0);
  vesk::test::pci().add(location, 0x8086, 0x10d3);
  vesk::test::vpd_device device(vesk::test::pci().at(location));
  std::vector<uint8_t> image = vesk::test::vpd_image("Vesk", {}, {{"V1", {'a', 'b'}}}, 40);
  std::copy(image.begin(), image.end(), device.data.begin());
  vesk::pci_function func{};
  func.location = location;
  vesk::vpd_nvstore store{};
  ASSERT_EQ(vesk::vpd_nvstore_attach(&store, &func), 0);

  const uint32_t key = vesk::vpd_key(0x91, 'V', 'O');
  // Initialises the block in place of nvopt_init and finds the field by its key, so it must come
  // before registration.
  vesk::vpd_nvstore_options_attach(&store, key, &block, nullptr);
  EXPECT_EQ(block.len, 0u) << "no field yet";
  ASSERT_EQ(vesk::nvopt_register(&block, &vesk::cfg_root.block), 0);

  // Parses the image afresh from the device on each call, so it sees what the last store wrote and
  // checks the field's sum on the way.
  auto fields = [&] {
    std::vector<vesk::test::vpd_parsed_field> parsed;
    EXPECT_TRUE(vesk::test::vpd_parse(std::vector<uint8_t>(device.data.begin(), device.data.begin() + image.size()), &parsed));
    std::vector<std::string> out;
    for (auto& f : parsed) {
      out.push_back(f.keyword + ":" + std::to_string(f.len));
      if (f.keyword == "VO")
        EXPECT_EQ(byte_sum(device.data, f.address, f.len), 0) << "the field sums to 0";
    }
    return out;
  };

  ASSERT_EQ(vesk::cfg_store(&block.settings, &vesk::setting_hostname, "vesk", 4), 0);
  // VO holds 1 + 2 + 4 = 7 bytes behind a 3-byte field header, so the free space RW falls from 40
  // to 30. With 11 characters the field is 14 bytes and RW is 23.
  EXPECT_EQ(fields(), (std::vector<std::string>{"RV:1", "V1:2", "VO:7", "RW:30"}));
  ASSERT_EQ(vesk::cfg_store(&block.settings, &vesk::setting_hostname, "vesk-lab-12", 11), 0);
  EXPECT_EQ(fields(), (std::vector<std::string>{"RV:1", "V1:2", "VO:14", "RW:23"}));
  ASSERT_EQ(vesk::cfg_store(&block.settings, &vesk::setting_hostname, nullptr, 0), 0);
  // Deleting the last option removes the field with its header, so RW is back at 40; no lone
  // checksum byte stays behind.
  EXPECT_EQ(fields(), (std::vector<std::string>{"RV:1", "V1:2", "RW:40"}));

  // The field as it stands is what the next boot reads.
  ASSERT_EQ(vesk::cfg_store(&block.settings, &vesk::setting_hostname, "vesk", 4), 0);
  vesk::nvopt_unregister(&block);
  // Attaching again looks the field up on the device, so the length comes from what was stored and
  // not from the old block.
  vesk::vpd_nvstore_options_attach(&store, key, &block, nullptr);
  ASSERT_EQ(vesk::nvopt_register(&block, &vesk::cfg_root.block), 0);
  EXPECT_EQ(text_of(&block.settings, &vesk::setting_hostname), "vesk");
}

}  // namespace
