// DHCP option blocks and messages as settings blocks.
#include "net/protocols/dhcp_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "net/protocols/dhcp_message.h"
#include "settings/predefined.h"
#include "settings/tree.h"

namespace {

using bytes = std::vector<uint8_t>;
using vesk::errfile_dhcpopts;
using vesk::errnum;
using vesk::error_code_positive;

// Turns a return code into the unsigned form that the expected error codes are written in, so that
// both sides of a comparison and the hex failure output read alike.
uint32_t positive(int code) { return vesk::error_positive(code); }

// One option-block operation on a block of `allocated` bytes that starts
// as `initial` (zero-filled behind it) and cannot grow.
struct option_case {
  // Also becomes the test's name once other characters are replaced by underscores, so two rows
  // must differ in more than punctuation.
  const char* name;
  bytes initial;
  // Must be at least the size of `initial`, which is copied in without a check.
  size_t allocated;
  enum class op { store, remove, fetch, measure } what;
  // An encapsulated tag carries the outer option in its high byte and the sub-option in its low
  // byte: 0x2b47 is 43.71.
  uint32_t tag;
  // For a fetch, its size is also the size of the buffer passed in, so {'h', 'e'} asks for two
  // bytes of a five-byte option.
  bytes value;     // stored, or the expected fetched value
  // Values up to 255 are compared with the return code directly, larger ones as error codes. An
  // option's length is one byte, so a fetched length cannot be mistaken for an error.
  int64_t result;  // 0 / the fetched length, or a positive error code (negated here)
  bytes after;     // the block's used bytes afterwards
};

// The parentheses matter: braces would select the initializer-list constructor, which makes a list
// of the two arguments, not n copies of v.
bytes filled(size_t n, uint8_t v) { return bytes(n, v); }

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An option costs two bytes beyond its value, and a new encapsulator also holds an end byte. So
// 43.71 with four bytes gives 43 a length of 2 + 4 + 1 = 7, and a 252-byte sub-option reaches 255
// exactly. The limit for a plain option includes its two header bytes: 253 + 2 = 255 fits, 254 + 2
// = 256 does not. In the last row 43 holds only the byte 71, and the next option (2, length 5)
// runs past the seven bytes, so the used length is 3.
const option_case option_cases[] = {
    {"43.71 into an empty block creates 43 with an end sub-option", {}, 64, option_case::op::store, 0x2b47,
     {5, 0, 0, 0}, 0, {43, 7, 71, 4, 5, 0, 0, 0, 255}},
    {"deleting the last sub-option removes its encapsulator", {43, 7, 71, 4, 5, 0, 0, 0, 255, 255}, 64,
     option_case::op::remove, 0x2b47, {}, 0, {255}},
    {"a second sub-option goes inside the same encapsulator", {43, 4, 6, 1, 3, 255}, 64,
     option_case::op::store, 0x2b47, {5, 0}, 0, {43, 8, 71, 2, 5, 0, 6, 1, 3, 255}},
    {"a 252-byte sub-option fills a new encapsulator to 255", {}, 300, option_case::op::store, 0x2b47,
     filled(252, 0x22), 0, cat({{43, 255, 71, 252}, filled(252, 0x22), {255}})},
    {"deleting one of two sub-options keeps the encapsulator", {43, 7, 71, 1, 5, 6, 1, 3, 255, 255}, 64,
     option_case::op::remove, 0x2b47, {}, 0, {43, 4, 6, 1, 3, 255, 255}},
    {"a new option goes before the end option", {1, 1, 9, 255}, 64, option_case::op::store, 12, {'a'}, 0,
     {1, 1, 9, 12, 1, 'a', 255}},
    {"replacing an option moves what follows", {12, 1, 'a', 3, 1, 7, 255}, 64, option_case::op::store, 12,
     {'b', 'c'}, 0, {12, 2, 'b', 'c', 3, 1, 7, 255}},
    {"253 bytes fit in one option", {}, 300, option_case::op::store, 200, filled(253, 0x11), 0,
     cat({{200, 253}, filled(253, 0x11)})},
    {"254 bytes do not (option length 256)", {}, 300, option_case::op::store, 200, filled(254, 0x11),
     error_code_positive(errnum::enospc, errfile_dhcpopts), {}},
    {"a fixed block that would grow refuses", {1, 1, 9}, 4, option_case::op::store, 3, {1, 2, 3, 4},
     error_code_positive(errnum::enospc, errfile_dhcpopts), {1, 1, 9}},
    {"tag 0 is refused", {}, 16, option_case::op::store, 0, {1}, 0x3d026083, {}},
    {"fetching with a small buffer copies what fits, returns the full length", {12, 5, 'h', 'e', 'l', 'l', 'o'},
     16, option_case::op::fetch, 12, {'h', 'e'}, 5, {12, 5, 'h', 'e', 'l', 'l', 'o'}},
    {"an absent option is not found", {12, 1, 'a', 255}, 16, option_case::op::fetch, 13, {}, 0x2d02608e,
     {12, 1, 'a', 255}},
    {"pad after the end does not count", {1, 1, 9, 255, 0, 0, 0}, 7, option_case::op::measure, 0, {}, 0,
     {1, 1, 9, 255}},
    {"bytes after the end option are not options", {1, 1, 9, 255, 12, 1, 'a'}, 7, option_case::op::measure, 0, {},
     0, {1, 1, 9, 255}},
    {"deleting an absent sub-option changes nothing", {1, 1, 9, 255}, 16, option_case::op::remove, 0x2b47, {}, 0,
     {1, 1, 9, 255}},
    {"a sub-tag of 255 is refused", {}, 16, option_case::op::store, 0x2bff, {1}, 0x3d026083, {}},
    {"a length byte past the end is not read", {1, 1, 9, 12}, 4, option_case::op::fetch, 12, {},
     0x2d02608e, {1, 1, 9}},
    {"a value running past the end is not read", {1, 1, 9, 12, 40, 'x'}, 6, option_case::op::fetch, 12, {},
     0x2d02608e, {1, 1, 9}},
    {"a sub-option search stops at its encapsulator's end", {43, 2, 6, 1, 71, 2, 5, 0, 255}, 16,
     option_case::op::fetch, 0x2b47, {}, 0x2d02608e, {43, 2, 6, 1, 71, 2, 5, 0, 255}},
    {"a sub-option whose length byte lies past its encapsulator", {43, 1, 71, 2, 5, 0, 255}, 7,
     option_case::op::fetch, 0x2b47, {}, 0x2d02608e, {43, 1, 71}},
};

class OptionBlock : public ::testing::TestWithParam<option_case> {};

// Builds the block from a row, runs one operation, then checks the return code, the used bytes and
// the zeros behind them.
TEST_P(OptionBlock, Case) {
  const option_case& c = GetParam();
  // Exactly the allocated size on the host heap, so that a read past the
  // block is caught by the address sanitizer.
  std::vector<uint8_t> storage(c.allocated, 0);
  std::copy(c.initial.begin(), c.initial.end(), storage.begin());
  vesk::option_block block;
  // Init is given only the storage size, not how much of it is filled; it works out the used
  // length from the options themselves.
  vesk::optblock_init(&block, storage.data(), storage.size(), vesk::optblock_fixed_size);

  int rc = 0;
  bytes fetched(c.value.size());
  switch (c.what) {
    case option_case::op::store:
      rc = vesk::optblock_store(&block, c.tag, c.value.data(), c.value.size());
      break;
    case option_case::op::remove:
      // A null value of length 0 is how a delete is requested.
      rc = vesk::optblock_store(&block, c.tag, nullptr, 0);
      break;
    case option_case::op::fetch:
      rc = vesk::optblock_fetch(&block, c.tag, fetched.data(), fetched.size());
      // The return code is the option's full length, not the number of bytes copied, so the copied
      // bytes are compared separately and only when the fetch succeeded.
      if (rc >= 0) EXPECT_EQ(fetched, c.value);
      break;
    // Nothing to call: `rc` stays 0 and the used length set by init is what gets checked.
    case option_case::op::measure:
      break;
  }
  if (c.result > 255) {
    EXPECT_EQ(positive(rc), static_cast<uint32_t>(c.result)) << std::hex << positive(rc);
  } else {
    EXPECT_EQ(rc, c.result);
  }
  // The comparison covers the length as well as the contents, so a wrong `block.used` fails even
  // when the bytes are right.
  bytes used(storage.begin(), storage.begin() + static_cast<long>(block.used));
  EXPECT_EQ(used, c.after);
  // What the block wrote leaves everything behind its used length zero.
  if (c.what == option_case::op::store || c.what == option_case::op::remove)
    for (size_t i = block.used; i < storage.size(); i++) EXPECT_EQ(storage[i], 0) << "at " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, OptionBlock, ::testing::ValuesIn(option_cases),
                         [](const ::testing::TestParamInfo<option_case>& info) {
                           std::string name;
                           // GoogleTest accepts only letters, digits and underscores here. The
                           // cast to unsigned char is needed because `isalnum` is undefined for
                           // negative values.
                           for (const char* p = info.param.name; *p; p++)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// A change that fails leaves every byte of the block as it was: the
// grow or the shrink of the block refused, or an encapsulator that the
// new sub-option would overfill.
struct failed_change_case {
  const char* name;
  bytes initial;
  size_t allocated;
  // Selects the resize callback, and with it the reason for the failure: enomem rows fail in the
  // callback, enospc rows for want of room in the block or the encapsulator.
  bool resize_refused;  // every resize fails; else the block is fixed-size
  uint32_t tag;
  bytes value;  // empty: a delete
  errnum error;
};

constexpr int refused_resize = vesk::error_code(errnum::enomem, errfile_dhcpopts);
// Ignores the requested size, so that even a shrink, or growth within the allocated bytes, fails.
int refuse_resize(vesk::option_block*, size_t) { return refused_resize; }

// In the two-step row, 3 of 7 bytes are used: an empty encapsulator with its end byte brings that
// to 6, but the sub-option needs 3 more. The 253-byte row needs 2 + 253 + 1 = 256 inside the
// encapsulator. In the last row the block has room, but 252 + 4 = 256 exceeds what one length byte
// can hold.
const failed_change_case failed_change_cases[] = {
    {"a delete whose shrink fails", {12, 1, 'a', 3, 1, 7, 255}, 7, true, 12, {}, errnum::enomem},
    {"a shorter value whose shrink fails", {12, 2, 'a', 'b', 3, 1, 7, 255}, 8, true, 12, {'x'}, errnum::enomem},
    {"deleting the last sub-option when the shrink fails", {1, 1, 9, 43, 3, 71, 1, 5, 255}, 9, true, 0x2b47, {},
     errnum::enomem},
    {"deleting one of two sub-options when the shrink fails", {43, 7, 71, 1, 5, 6, 1, 3, 255, 255}, 10, true,
     0x2b47, {}, errnum::enomem},
    {"an insert into spare room whose resize fails", {1, 1, 9, 255}, 16, true, 12, {'a'}, errnum::enomem},
    {"a new sub-option whose encapsulator would fit but not the two", {1, 1, 9}, 7, false, 0x2b47, {5},
     errnum::enospc},
    {"a new sub-option too long for a new encapsulator", {}, 300, false, 0x2b47, filled(253, 0x11),
     errnum::enospc},
    {"a sub-option that would overfill its encapsulator", cat({{43, 252, 6, 249}, filled(249, 1), {255}}), 300,
     false, 0x2b47, {5, 6}, errnum::enospc},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace;
// otherwise a failure prints the row's raw bytes.
void PrintTo(const failed_change_case& c, std::ostream* os) { *os << c.name; }

class FailedChange : public ::testing::TestWithParam<failed_change_case> {};

TEST_P(FailedChange, LeavesTheBlockAsItWas) {
  const failed_change_case& c = GetParam();
  std::vector<uint8_t> storage(c.allocated, 0);
  std::copy(c.initial.begin(), c.initial.end(), storage.begin());
  // Copies the whole allocation, not just the used part, so a stray write into the spare room is
  // noticed too.
  const std::vector<uint8_t> before = storage;
  vesk::option_block block;
  vesk::optblock_init(&block, storage.data(), storage.size(),
                      c.resize_refused ? refuse_resize : vesk::optblock_fixed_size);
  size_t used = block.used;

  // `data()` of an empty vector need not be null, so a delete passes nullptr explicitly.
  int rc = vesk::optblock_store(&block, c.tag, c.value.empty() ? nullptr : c.value.data(), c.value.size());
  EXPECT_TRUE(vesk::error_is(rc, c.error)) << std::hex << positive(rc);
  EXPECT_EQ(storage, before);
  EXPECT_EQ(block.used, used);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedChange, ::testing::ValuesIn(failed_change_cases),
                         [](const ::testing::TestParamInfo<failed_change_case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; p++)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// A reply packet: the header with a file field, then options.
bytes reply_packet(const std::string& file, const bytes& options) {
  // 236 bytes of fixed header and the 4-byte magic cookie; options start at 240.
  bytes p(240, 0);
  p[0] = 2;
  // The file field runs from 108 to 235, so `file` may have at most 128 characters. The rest of
  // the field stays zero and ends the string.
  std::copy(file.begin(), file.end(), p.begin() + 108);
  p[236] = 0x63, p[237] = 0x82, p[238] = 0x53, p[239] = 0x63;
  p.insert(p.end(), options.begin(), options.end());
  return p;
}

std::string fetch_text(vesk::settings_block* block, const vesk::setting_descriptor& desc) {
  // Zero-filled and fetched with one byte less than its size, so the text is terminated whatever
  // the fetch writes.
  char text[200] = {};
  int len = vesk::cfg_fetch_raw(block, &desc, text, sizeof(text) - 1);
  // A failure comes back as its code in angle brackets, so it shows up in the mismatch and cannot
  // pass for an empty value.
  return len < 0 ? "<" + std::to_string(len) + ">" : std::string(text);
}

class Message : public ::testing::Test {
 protected:
  void SetUp() override { vesk::heap_init(); }
};

TEST_F(Message, FilenameComesFromTheFileFieldElseOption67) {
  const bytes opt67 = {67, 4, 'o', 'p', 't', '7', 255};
  struct row {
    const char* name;
    std::string file;
    bytes options;
    std::string expected;
  } rows[] = {
      {"only option 67", "", opt67, "opt7"},
      {"both: the field", "field.efi", opt67, "field.efi"},
      {"only the field", "f", {255}, "f"},
  };
  for (const row& r : rows) {
    bytes packet = reply_packet(r.file, r.options);
    vesk::dhcp_message* msg = vesk::dhcpmsg_copy(packet.data(), packet.size());
    // An assertion, not an expectation, because the next line dereferences the message.
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(fetch_text(&msg->settings, vesk::setting_filename), r.expected) << r.name;
    vesk::dhcpmsg_put(msg);
  }
}

TEST_F(Message, StoringFilenameWritesTheFieldAndDropsOption67) {
  bytes packet = reply_packet("", {67, 4, 'o', 'p', 't', '7', 255});
  vesk::dhcp_message msg{};
  // The message works on `packet` in place, which is why the checks below read the packet itself;
  // it has to outlive `msg`.
  ASSERT_EQ(vesk::dhcpmsg_init(&msg, packet.data(), packet.size()), 0);
  // The length 7 leaves out the terminator; the zeros already in the field end the string when it
  // is read back.
  ASSERT_EQ(vesk::cfg_store(&msg.settings, &vesk::setting_filename, "new.efi", 7), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&packet[108])), "new.efi");
  // Removing the six bytes of option 67 moves the end option to the first option position.
  EXPECT_EQ(packet[240], 255) << "option 67 is gone";
  // A value longer than the field.
  std::string long_name(129, 'x');
  // One character more than the 128-byte field holds.
  EXPECT_EQ(positive(vesk::cfg_store(&msg.settings, &vesk::setting_filename, long_name.data(), long_name.size())),
            0x3415608bu);
}

TEST_F(Message, APacketShorterThanTheHeaderIsRefused) {
  // One byte short of the 240 that header and cookie take.
  bytes packet(239, 0);
  vesk::dhcp_message msg{};
  EXPECT_NE(vesk::dhcpmsg_init(&msg, packet.data(), packet.size()), 0);
  EXPECT_EQ(msg.header, nullptr);
  // The copying variant reports the same refusal as a null pointer.
  EXPECT_EQ(vesk::dhcpmsg_copy(packet.data(), packet.size()), nullptr);
}

TEST_F(Message, FixedFieldsAnswerTheirTags) {
  bytes packet = reply_packet("", {255});
  packet[16] = 10, packet[19] = 7;  // yiaddr 10.0.0.7
  vesk::dhcp_message* msg = vesk::dhcpmsg_copy(packet.data(), packet.size());
  ASSERT_NE(msg, nullptr);
  uint8_t ip[4];
  EXPECT_EQ(vesk::cfg_fetch_raw(&msg->settings, &vesk::setting_ip, ip, 4), 4);
  EXPECT_EQ(ip[0], 10);
  EXPECT_EQ(ip[3], 7);
  // siaddr is 0: the next-server setting is absent.
  EXPECT_LT(vesk::cfg_fetch_raw(&msg->settings, &vesk::setting_next_server, ip, 4), 0);
  vesk::dhcpmsg_put(msg);
}

TEST(Features, InBannerOrderAfterTheVersion) {
  uint8_t buf[64];
  int len = vesk::dhcp_feature_bytes(buf, sizeof(buf));
  // Has to stop the test on a mismatch, since `len` bounds the read from `buf` below.
  ASSERT_EQ(len, 20);
  // Option 235 takes 2 + 3 = 5 bytes and the five one-byte options after it 3 each, which makes
  // 20. The order is part of what is checked.
  const bytes expected = {235, 3, 1, 0, 0, 23, 1, 1, 36, 1, 1, 19, 1, 1, 39, 1, 1, 21, 1, 1};
  EXPECT_EQ(bytes(buf, buf + len), expected);
  std::string names;
  // Entries without a feature name are skipped, and each name is followed by a space, hence the
  // trailing one in the expected string.
  for (const vesk::dhcp_feature_option& f : vesk::dhcp_feature_options)
    if (f.feature) names += std::string(f.feature) + " ";
  EXPECT_EQ(names, "DNS HTTP TFTP EFI Menu ");
}

}  // namespace
