// The EEPROM layouts of the AR5416-family chips before the AR9300: images
// of all three layouts in both byte orders, accepted or refused; the
// parameter tables; the shared calibration algorithms against vectors
// worked out by hand; the board values and the transmit-power registers
// of known images.
//
// The images come from this file's own encoder, written from the layouts'
// field tables: nothing here takes an offset from the driver.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ar5416_model.h"
#include "drivers/wireless/ar5416_hw.h"
#include "net/net_fixture.h"
#include "support/fake_console.h"

namespace {

using namespace vesk;
using namespace vesk::test;

// The expected error codes are kept as positive numbers, because `positive` turns the driver's
// negative return into an unsigned value before it is compared. A return of 0 stays 0, so a row of
// a table can hold 0 for success and one of these for a refusal.
constexpr uint32_t e_io = 0x1d5f4098, e_inval = 0x1c5f4082;
// The negation comes before the cast: a return of -0x1c5f4082 becomes 0x1c5f4082 and can be
// compared with `e_inval`, and a failed comparison prints the code itself rather than its two's
// complement.
uint32_t positive(int rc) { return uint32_t(-rc); }

// ---- The layouts, as their field tables give them ----

struct layout_def {
  const char* name;
  uint32_t mac;
  // Two units are mixed here. `first_word` and `words` count 16-bit EEPROM words, while `size` and
  // the offsets in `f16` and `f32` count bytes from the start of the image. The AR9287 has an odd
  // size: 727 bytes give 727 / 2 = 363 words, so its last byte, at offset 726, has no word of its
  // own.
  uint32_t first_word, words, size;
  // Byte offsets of the 16-bit and 32-bit fields. `burn` reverses just these in a byte-swapped
  // image, so a wide field left out of the lists would come back reversed from the driver, and a
  // byte array wrongly listed would have its bytes exchanged.
  std::vector<uint32_t> f16, f32;
  const ar5416_eeprom_ops* ops;
};

// The 16-bit header fields that the three layouts share. Offset 0x06 is left out because `blank`
// writes a single byte there, and 0x0c to 0x13 because they hold the MAC address and the two chain
// masks, which are byte fields.
const std::vector<uint32_t> header16 = {0x00, 0x02, 0x04, 0x08, 0x0a, 0x14, 0x16, 0x18};

layout_def def_layout() {
  layout_def l{"default", 0x80, 0x100, 1628, 3256, header16, {}, &ar5416_def_eeprom_ops};
  // The two modal headers have the same shape, 5 GHz at 0x80 and 2.4 GHz at 0xe8, 0x68 bytes
  // apart. The last spur entry of the first one starts at 0x80 + 0x54 + 16 = 0xe4 and fills four
  // bytes, so it ends just where the second header begins.
  for (uint32_t base : {0x80u, 0xe8u}) {
    for (uint32_t i = 0; i < 4; ++i) l.f32.push_back(base + 4 * i);
    for (uint32_t i = 0; i < 3; ++i) l.f16.push_back(base + 0x48 + 2 * i);
    // A spur entry takes four bytes, of which the first two are the 16-bit channel. The other two
    // are not listed as a wide field and so are treated as plain bytes.
    for (uint32_t i = 0; i < 5; ++i) l.f16.push_back(base + 0x54 + 4 * i);
  }
  return l;
}
layout_def l9287_layout() {
  layout_def l{"AR9287", 0x180, 0x80, 363, 727, header16, {0x60, 0x64, 0x68}, &ar9287_eeprom_ops};
  // The spur entries begin at an odd offset. Each of these 16-bit fields therefore straddles two
  // EEPROM words: the one at 0xaf has its low byte in word 0x57 and its high byte in word 0x58 of
  // the image. Reversing the field and swapping the words touch different byte pairs, so the two
  // steps do not cancel here as they do for an aligned field.
  for (uint32_t i = 0; i < 5; ++i) l.f16.push_back(0xaf + 4 * i);
  return l;
}
layout_def l9285_layout() {
  layout_def l{"AR9285", 0xc0, 0x40, 188, 376, header16, {0x34, 0x38}, &ar9285_eeprom_ops};
  for (uint32_t i = 0; i < 5; ++i) l.f16.push_back(0x64 + 4 * i);
  return l;
}

// A logical image: every field in little-endian order.
struct image {
  // The bytes are indexed by layout offset, not by EEPROM word. The writers use `at`, so an offset
  // outside the image throws instead of writing past the vector.
  std::vector<uint8_t> b;
  void put16(uint32_t at, uint16_t v) {
    b.at(at) = uint8_t(v);
    b.at(at + 1) = uint8_t(v >> 8);
  }
  void put32(uint32_t at, uint32_t v) {
    // The low half goes first, which keeps the whole word little-endian: 0x12345678 at 0x60 is
    // stored as 78 56 34 12.
    put16(at, uint16_t(v));
    put16(at + 2, uint16_t(v >> 16));
  }
};

image blank(const layout_def& l, uint16_t minor) {
  image im{std::vector<uint8_t>(l.size, 0)};
  // The smallest image the check accepts: a length equal to the layout's size, major version 14
  // and distinct values in the header fields. The checksum at 0x02 stays 0, since `burn` works it
  // out for the words it really writes. A length or a version that should be refused is put in
  // afterwards by the caller.
  im.put16(0x00, uint16_t(l.size));
  // The major version is in the top four bits and the minor revision in the other twelve: minor 22
  // gives 0xe016. Twelve bits leave room for a minor such as 0x10b.
  im.put16(0x04, uint16_t(14 << 12 | minor));
  im.b[0x06] = 3;  // both bands
  im.put16(0x08, 0x1234);
  im.put16(0x0a, 0x5678);
  const uint8_t mac[6] = {0x0a, 0x03, 0x7f, 0x12, 0x34, 0x56};
  std::memcpy(&im.b[0x0c], mac, 6);
  im.b[0x12] = 7;  // receive chains
  im.b[0x13] = 1;  // transmit chains
  im.put16(0x14, 0x000d);
  im.put16(0x18, 0xbeef);
  return im;
}

// The EEPROM words that hold the image: the magic at word 0, the image
// from the layout's first word. A byte-swapped image is one that the
// check turns back: every word swapped, then every listed field reversed.
std::vector<uint16_t> burn(const layout_def& l, const image& im, bool swapped, uint16_t checksum_error = 0) {
  // All the work is done on a copy, so the caller's image stays in logical order and can be
  // compared with what the driver ends up holding, or burnt again in the other byte order.
  std::vector<uint8_t> mid = im.b;
  if (swapped) {
    // The fields are reversed here and each word is swapped again on output, so an aligned 16-bit
    // field looks the same in both kinds of image: 0x1234 at 0x08 gives the word 0x1234 either
    // way. What differs is the byte fields: the MAC bytes 0a 03 give the word 0x030a in a straight
    // image and 0x0a03 in a swapped one.
    for (uint32_t f : l.f16) std::swap(mid[f], mid[f + 1]);
    for (uint32_t f : l.f32) {
      std::swap(mid[f], mid[f + 3]);
      std::swap(mid[f + 1], mid[f + 2]);
    }
  }
  // The length is taken from the logical image, not from `mid`, where a swapped image has already
  // had this field reversed: 0x0cb8 would read as 0xb80c and change how many words are covered.
  const uint32_t length = im.b[0] | im.b[1] << 8;
  // A length up to the layout's size covers length / 2 words, so 0x40 covers 32. Anything larger
  // covers the words of the layout: for the AR9287, 727 gives 363 by division and 728 gives 363 by
  // this second case.
  const uint32_t count = length <= l.size ? length / 2 : l.words;
  // The checksum word must be 0 while the sum is taken, so that the value stored afterwards brings
  // the exclusive-or of all covered words to 0xffff. The clearing follows the field reversal
  // because 0x02 is one of the listed fields.
  mid[2] = mid[3] = 0;
  uint16_t x = 0;
  for (uint32_t i = 0; i < count && i < l.words; ++i) x ^= uint16_t(mid[2 * i] | mid[2 * i + 1] << 8);
  // With no error the covered words combine to 0xffff. Any non-zero `checksum_error` flips the
  // same bits of that result, so one bit is enough to spoil the image without touching its data.
  const uint16_t c = uint16_t(0xffff ^ x ^ checksum_error);
  mid[2] = uint8_t(c);
  mid[3] = uint8_t(c >> 8);
  // Words outside the image read 0xffff. A load that started at the wrong word or ran past the end
  // would pick up this filler, not zeros that might pass for empty fields.
  std::vector<uint16_t> w(0x800, 0xffff);
  // The two magic values are each other with the bytes exchanged, which is how the driver can tell
  // from word 0 alone that the rest has to be turned round.
  w[0] = swapped ? 0x5aa5 : 0xa55a;
  for (uint32_t n = 0; n < l.words; ++n)
    w[l.first_word + n] =
        swapped ? uint16_t(mid[2 * n] << 8 | mid[2 * n + 1]) : uint16_t(mid[2 * n] | mid[2 * n + 1] << 8);
  return w;
}

// ---- The bus: EEPROM words from the model, a word that fails to read ----

ath_chip* bus_chip = nullptr;
// The chip and the failing words are globals because the bus callback is handed only the common
// record and has no way to reach the fixture. The fixture has to set the pointer when it makes a
// chip and clear it at the end.
std::set<uint32_t> failing_words;
bool bus_read(ar5416_common*, uint32_t offset, uint16_t* data) {
  // A read fails, without touching `*data`, when there is no chip, when the offset is past the
  // EEPROM or when the word is listed as failing.
  if (!bus_chip || offset >= bus_chip->eeprom.size() || failing_words.count(offset)) return false;
  *data = bus_chip->eeprom[offset];
  return true;
}
void bus_cachesize(ar5416_common*, uint32_t* words) { *words = 8; }
const ar5416_bus_ops bus = {0, bus_cachesize, bus_read, nullptr, nullptr};

// Builds the revision register's value: version 0x80 with revision 2 gives 0x802ff.
constexpr uint32_t srev_new(uint32_t mac, uint32_t rev) { return mac << 12 | rev << 8 | 0xff; }

// Holds one chip model and one driver record at a time. A case calls `make` to build both, then
// `load` to burn an image and run the driver's load and check on it, and after that calls the
// layout's operations and looks at the registers through `reg`. `load` dereferences what `make`
// built, so the order matters, and a later `make` destroys the record that an earlier one
// returned.
class Ar5416Eeprom : public net_test::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    failing_words.clear();
  }
  void TearDown() override {
    // The pointer refers to the chip that `chip_` owns, which is destroyed together with the
    // fixture. Clearing it makes a late read fail instead of following a dangling pointer into the
    // next case.
    bus_chip = nullptr;
    failing_words.clear();
  }
  ar5416_hw* make(uint32_t mac, uint16_t rev = 2, uint16_t device = 0x0029) {
    chip_ = std::make_unique<ath_chip>(regs_, srev_new(mac, rev));
    bus_chip = chip_.get();
    // The log is emptied once the chip model is in place, so that the writes looked up later come
    // from the driver's initialisation and the calls after it.
    regs_.log.clear();
    hw_ = std::make_unique<ar5416_hw>();
    ar5416_hw_init(hw_.get(), regs_.region(), device, &bus);
    // These cases mostly call the layout operations without an attach, so the fields those
    // operations depend on are filled in by hand. One transmit chain is the starting point, and
    // cases about several chains change the mask after `make`.
    hw_->mac_version = mac;
    hw_->mac_rev = rev;
    hw_->analog_pause = 1;
    hw_->cur_tx_chainmask = hw_->cur_rx_chainmask = 1;
    return hw_.get();
  }
  // Loads and checks the image as attach does.
  int load(const layout_def& l, const image& im, bool swapped, uint16_t checksum_error = 0) {
    chip_->eeprom = burn(l, im, swapped, checksum_error);
    hw_->eeprom_ops = l.ops;
    // The two steps give different codes: a word that cannot be read is an I/O error, while an
    // image that was read but is not acceptable returns whatever the check reports.
    if (!l.ops->eeprom_load(hw_.get())) return ar5416_err_io;
    return l.ops->eeprom_check(hw_.get());
  }
  ar5416_channel channel(uint16_t freq) {
    ar5416_channel c{};
    // The band is chosen by frequency alone: 2412 gets the 2.4 GHz flags and 5180 the 5 GHz ones.
    // `mode` starts equal to `flags`, and a case that needs an HT40 channel overwrites `mode`
    // afterwards.
    c.frequency = freq;
    c.flags = c.mode = freq < 4000 ? 0xc0 : 0x140;
    return c;
  }
  uint32_t reg(uint32_t r) { return uint32_t(regs_.regs[r]); }

  console_install console_;
  reg_device regs_;
  std::unique_ptr<ath_chip> chip_;
  std::unique_ptr<ar5416_hw> hw_;
};

// ---- Loading and checking ----

TEST_F(Ar5416Eeprom, ImagesOfEveryLayoutInBothByteOrders) {
  struct row {
    const char* name;
    layout_def l;
    uint16_t minor;
    bool swapped;
    uint16_t length;  // 0: the image size
    uint16_t checksum_error;
    uint16_t version;  // 0: 14
    uint32_t code;
  };
  // The layouts are built once and copied into the rows. Each row then describes a departure from
  // a good image, with 0 meaning that the good value is kept, so a row of zeros is an image that
  // must be accepted.
  const layout_def d = def_layout(), a = l9287_layout(), b = l9285_layout();
  const row rows[] = {
      {"default, straight", d, 22, false, 0, 0, 0, 0},
      {"default, byte-swapped", d, 22, true, 0, 0, 0, 0},
      {"AR9287, straight", a, 3, false, 0, 0, 0, 0},
      {"AR9287, byte-swapped", a, 3, true, 0, 0, 0, 0},
      {"AR9285, straight", b, 3, false, 0, 0, 0, 0},
      {"AR9285, byte-swapped", b, 3, true, 0, 0, 0, 0},
      {"default, a bad checksum", d, 22, false, 0, 0x0100, 0, e_inval},
      {"AR9287, byte-swapped, a bad checksum", a, 3, true, 0, 0x0001, 0, e_inval},
      {"AR9285, minor revision 0", b, 0, false, 0, 0, 0, e_inval},
      {"AR9287, minor revision 1", a, 1, false, 0, 0, 0, 0},
      {"default, version 13", d, 5, false, 0, 0, 13, e_inval},
      {"AR9285, version 15, swapped", b, 5, true, 0, 0, 15, e_inval},
      {"default, a length above the image covers the image", d, 5, false, 0xffff, 0, 0, 0},
      {"AR9287, a length above the image, swapped", a, 5, true, 728, 0, 0, 0},
      {"AR9285, a short length covers its words only", b, 5, false, 0x40, 0, 0, 0},
      {"default, a short length, swapped", d, 5, true, 0x100, 0, 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(r.l.mac);
    image im = blank(r.l, r.minor);
    if (r.length) im.put16(0, r.length);
    // The version is rebuilt together with the row's minor revision, because both share one field:
    // version 13 with minor 5 is 0xd005.
    if (r.version) im.put16(0x04, uint16_t(r.version << 12 | r.minor));
    EXPECT_EQ(positive(load(r.l, im, r.swapped, r.checksum_error)), r.code);
    // A refused image must also say so on the console. Its parameters are not looked at, since
    // nothing is promised about them after a refusal.
    if (r.code) {
      EXPECT_NE(console().take_output().find("EEPROM image refused"), std::string::npos);
      continue;
    }
    // Every header field reads as written.
    ar5416_hw* hw = hw_.get();
    // The MAC address is read as three 16-bit values with the earlier byte on top: 0a 03 gives
    // 0x0a03, under the identifiers 4, 3 and 2 in address order. These are byte fields, so a
    // swapped image whose words were not turned back would give 0x030a here.
    EXPECT_EQ(r.l.ops->eeprom_param(hw, 4), 0x0a03u);
    EXPECT_EQ(r.l.ops->eeprom_param(hw, 3), 0x7f12u);
    EXPECT_EQ(r.l.ops->eeprom_param(hw, 2), 0x3456u);
    EXPECT_EQ(r.l.ops->eeprom_param(hw, 5), 0x1234u);
    EXPECT_EQ(r.l.ops->eeprom_param(hw, 6), 0x5678u);
    EXPECT_EQ(r.l.ops->eeprom_param(hw, 7), 0xbeefu);
    EXPECT_EQ(r.l.ops->eeprom_param(hw, 9), 0x000du);
    EXPECT_EQ(r.l.ops->eeprom_param(hw, 14), r.minor);
    EXPECT_EQ(r.l.ops->eeprom_param(hw, 15), 1u);
    EXPECT_EQ(r.l.ops->eeprom_param(hw, 16), 7u);
    // The one field at 0x04 is read back as two values: 0xe016 gives 14 from its top four bits and
    // 22 from the rest.
    EXPECT_EQ(r.l.ops->eeprom_version(hw), 14);
    EXPECT_EQ(r.l.ops->eeprom_revision(hw), r.minor);
  }
}

TEST_F(Ar5416Eeprom, ChecksumCoverageFollowsTheLength) {
  // A short length: a word past it may hold anything.
  const layout_def b = l9285_layout();
  make(b.mac);
  image im = blank(b, 5);
  im.put16(0, 0x40);
  chip_->eeprom = burn(b, im, false);
  // A length of 0x40 covers words 0 to 31, so word 0x30, which is 48, lies outside the sum. It is
  // changed after `burn` has stored the checksum, and the image must still be accepted.
  chip_->eeprom[b.first_word + 0x30] ^= 0x0101;
  ASSERT_TRUE(b.ops->eeprom_load(hw_.get()));
  EXPECT_EQ(b.ops->eeprom_check(hw_.get()), 0);
  // A length above the image: the last loaded word counts.
  const layout_def a = l9287_layout();
  make(a.mac);
  im = blank(a, 5);
  im.put16(0, 0x1000);
  chip_->eeprom = burn(a, im, false);
  // Word 362 is the last of the 363 that are loaded. One bit changed after the checksum was worked
  // out must be noticed, which shows that a length of 0x1000 is cut down to the loaded words and
  // does not switch the sum off.
  chip_->eeprom[a.first_word + 362] ^= 0x0100;
  ASSERT_TRUE(a.ops->eeprom_load(hw_.get()));
  EXPECT_EQ(positive(a.ops->eeprom_check(hw_.get())), e_inval);
  // Exactly the AR9287's 727 bytes: 363 words, the last one half padding.
  im.put16(0, 727);
  // 727 / 2 is 363, so the exact length covers words 0 to 362, the same range as the oversized
  // length before it. The first check shows that the odd length is accepted, the second that the
  // last word still counts.
  chip_->eeprom = burn(a, im, true);
  ASSERT_TRUE(a.ops->eeprom_load(hw_.get()));
  EXPECT_EQ(a.ops->eeprom_check(hw_.get()), 0);
  chip_->eeprom[a.first_word + 362] ^= 0x0001;
  ASSERT_TRUE(a.ops->eeprom_load(hw_.get()));
  EXPECT_EQ(positive(a.ops->eeprom_check(hw_.get())), e_inval);
}

TEST_F(Ar5416Eeprom, MagicAndReadFailures) {
  const layout_def d = def_layout();
  make(d.mac);
  const image im = blank(d, 5);
  chip_->eeprom = burn(d, im, false);
  chip_->eeprom[0] = 0x1234;
  ASSERT_TRUE(d.ops->eeprom_load(hw_.get()));
  EXPECT_EQ(positive(d.ops->eeprom_check(hw_.get())), e_inval);
  EXPECT_NE(console().take_output().find("EEPROM magic 0x1234"), std::string::npos);

  // A byte-swapped image is taken only while the record allows it.
  chip_->eeprom = burn(d, im, true);
  // The same image is refused with the flag at 0 and accepted with it at 1. It is loaded again in
  // between, because a check may turn the loaded bytes round in place and should be given them as
  // they come from the EEPROM.
  hw_->eeprom_flags = 0;
  ASSERT_TRUE(d.ops->eeprom_load(hw_.get()));
  EXPECT_EQ(positive(d.ops->eeprom_check(hw_.get())), e_inval);
  hw_->eeprom_flags = 1;
  ASSERT_TRUE(d.ops->eeprom_load(hw_.get()));
  EXPECT_EQ(d.ops->eeprom_check(hw_.get()), 0);

  // The magic does not read: the check refuses.
  failing_words = {0};
  EXPECT_EQ(positive(d.ops->eeprom_check(hw_.get())), e_inval);
  // A word of the range does not read: the load stops there.
  failing_words = {0x100 + 1627};
  EXPECT_FALSE(d.ops->eeprom_load(hw_.get()));
  failing_words = {0x100 + 1628};
  EXPECT_TRUE(d.ops->eeprom_load(hw_.get())) << "the word after the range is never read";
  const layout_def a = l9287_layout(), b = l9285_layout();
  failing_words = {0x80 + 362};
  EXPECT_FALSE(a.ops->eeprom_load(hw_.get()));
  // The words on either side of the AR9287's range fail, 0x7f before it and 0x80 + 363 after it,
  // and the load must still succeed. Together with the failing word 362 just above, this pins the
  // end of the range from both sides. The AR9285 gets the same treatment below.
  failing_words = {0x7f, 0x80 + 363};
  EXPECT_TRUE(a.ops->eeprom_load(hw_.get()));
  failing_words = {0x3f, 0x40 + 188};
  EXPECT_TRUE(b.ops->eeprom_load(hw_.get()));
  failing_words = {0x40};
  EXPECT_FALSE(b.ops->eeprom_load(hw_.get()));
}

TEST_F(Ar5416Eeprom, SwappedImagesComeBackWhole) {
  // Every byte a value of its own: a byte-swapped image reads back as the
  // image it stands for, byte fields and wide fields alike.
  for (const layout_def& l : {def_layout(), l9287_layout(), l9285_layout()}) {
    SCOPED_TRACE(l.name);
    ar5416_hw* hw = make(l.mac);
    image im = blank(l, 3);
    // The pattern starts at 0x1e so that the header from `blank` stays valid. The values repeat
    // every 256 bytes, but neighbours always differ by 13, so any exchanged pair of bytes is
    // visible: offsets 0x1e and 0x1f hold 0x8b and 0x98.
    for (uint32_t i = 0x1e; i < l.size; ++i) im.b[i] = uint8_t(i * 13 + 5);
    ASSERT_EQ(load(l, im, true), 0);
    // The bound is twice the word count rather than the size, because the AR9287's byte 726 is
    // never burnt. Bytes 2 and 3 are skipped: `burn` puts the checksum there, while the logical
    // image still holds 0.
    for (uint32_t i = 0; i < 2 * l.words; ++i)
      if (i != 2 && i != 3) EXPECT_EQ(hw->eeprom[i], im.b[i]) << "byte 0x" << std::hex << i;
  }
}

TEST_F(Ar5416Eeprom, SpurChannels) {
  struct row {
    layout_def l;
    // Byte offsets of the first spur entry for each band. Only the default layout has a separate
    // list for each band; the other two layouts give one offset twice.
    uint32_t spurs_2g, spurs_5g;
  };
  const row rows[] = {{def_layout(), 0xe8 + 0x54, 0x80 + 0x54}, {l9287_layout(), 0xaf, 0xaf},
                      {l9285_layout(), 0x64, 0x64}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.l.name);
    ar5416_hw* hw = make(r.l.mac);
    image im = blank(r.l, 3);
    for (uint32_t i = 0; i < 5; ++i) im.put16(r.spurs_5g + 4 * i, uint16_t(0x500 + i));
    // The 2.4 GHz values are written second on purpose. Where both offsets are the same they
    // overwrite the 5 GHz ones, and the expectations for 2.4 GHz hold for every layout.
    for (uint32_t i = 0; i < 5; ++i) im.put16(r.spurs_2g + 4 * i, uint16_t(0x200 + i));
    ASSERT_EQ(load(r.l, im, true), 0);
    // The mode selects the source: 2 reads the image, 1 reads the table in the driver's record and
    // 0 gives 0x8000, the value that means no spur. An index of 5 or more gives 0x8000 as well, in
    // both of the modes that have a source.
    hw->spur_mode = 2;
    for (uint32_t i = 0; i < 5; ++i) {
      EXPECT_EQ(r.l.ops->spur_channel(hw, i, true), 0x200 + i);
      if (r.spurs_5g != r.spurs_2g) EXPECT_EQ(r.l.ops->spur_channel(hw, i, false), 0x500 + i);
    }
    EXPECT_EQ(r.l.ops->spur_channel(hw, 5, true), 0x8000) << "there are five entries";
    hw->spur_mode = 1;
    for (uint32_t i = 0; i < 10; ++i) hw->spur_table[i] = uint16_t(100 + i);
    // The record's table holds a pair for each index, 5 GHz first: index 2 is at 2 * 2 = 4, which
    // holds 104, and its 2.4 GHz partner is at 5, which holds 105.
    EXPECT_EQ(r.l.ops->spur_channel(hw, 2, false), 104);
    EXPECT_EQ(r.l.ops->spur_channel(hw, 2, true), 105);
    EXPECT_EQ(r.l.ops->spur_channel(hw, 5, true), 0x8000);
    hw->spur_mode = 0;
    EXPECT_EQ(r.l.ops->spur_channel(hw, 0, true), 0x8000);
  }
}

TEST_F(Ar5416Eeprom, DefaultLayoutAfterCheckSetsTheAnalogFix) {
  const layout_def d = def_layout();
  struct row {
    const char* name;
    uint16_t device;
    // All three inputs must agree before the fix is set: device 0x0029, a minor revision whose low
    // byte is above 10, and a zero clock byte at 0x1f. Every row but the first and the last
    // changes one of them. Minor 0x10b passes because its low byte is 0x0b, which is 11.
    uint16_t minor;
    uint8_t pwdclk;
    uint32_t fix;
  };
  const row rows[] = {
      {"AR9280 PCI, minor 11, clock flag 0", 0x0029, 11, 0, 1},
      {"minor 10", 0x0029, 10, 0, 0},
      {"clock flag set", 0x0029, 11, 1, 0},
      {"another device", 0x002a, 11, 0, 0},
      {"minor 0x10b: only the low byte counts", 0x0029, 0x10b, 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(0x80, 2, r.device);
    image im = blank(d, r.minor);
    im.b[0x1f] = r.pwdclk;
    ASSERT_EQ(load(d, im, false), 0);
    EXPECT_EQ(hw_->analog_top_fix, r.fix);
  }
}

// Attach chooses the layout by MAC version and reads its image.
TEST_F(Ar5416Eeprom, AttachLoadsTheLayoutOfTheChip) {
  // A minimal pair of register tables, one row each, so that attach finds a set for every MAC
  // version used here. The sets hold pointers into these arrays, which therefore have to live as
  // long as the attach calls.
  const uint32_t modes_cells[] = {0x9850, 0x10, 0x11, 0x12, 0x13, 0x14};
  const uint32_t common_cells[] = {0x9900, 0xc1};
  auto set = [&](uint32_t mac) {
    ar5416_ini_set s{};
    s.mac_version = mac;
    // The sets are found for the revision 2 that `make` gives the chip, so -1 does not tie a set
    // to one revision.
    s.mac_revision = -1;
    s.arrays[ar5416_ini_modes] = {modes_cells, 1, 6};
    s.arrays[ar5416_ini_common] = {common_cells, 1, 2};
    return s;
  };
  const ar5416_ini_set sets[] = {set(0x80), set(0x180), set(0xc0), set(0x140)};
  table_override<ar5416_ini_set> ini(ar5416_ini_sets, sets);
  struct row {
    layout_def l;
    uint32_t mac;
    uint16_t device;
    bool swapped;
  };
  const row rows[] = {{def_layout(), 0x80, 0x29, false}, {l9287_layout(), 0x180, 0x2d, true},
                      {l9285_layout(), 0xc0, 0x2b, true}, {l9285_layout(), 0x140, 0x2b, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.mac);
    ar5416_hw* hw = make(r.mac, 2, r.device);
    image im = blank(r.l, 3);
    // Transmit mask 3 differs from both the 1 that `blank` writes and the receive mask 7, so the
    // expectations below can only be met by values read from this image.
    im.b[0x13] = 3;
    chip_->eeprom = burn(r.l, im, r.swapped);
    ASSERT_EQ(ar5416_hw_attach(hw), 0);
    EXPECT_EQ(hw->eeprom_ops, r.l.ops);
    const uint8_t mac[6] = {0x0a, 0x03, 0x7f, 0x12, 0x34, 0x56};
    EXPECT_EQ(std::memcmp(hw->common.macaddr, mac, 6), 0);
    EXPECT_EQ(hw->tx_chainmask, 3);
    EXPECT_EQ(hw->rx_chainmask, 7);
    EXPECT_EQ(hw->rfkill_gpio, 3);
    ar5416_hw_detach(hw);
    // A bad image fails the attach; a word that does not read too.
    hw = make(r.mac, 2, r.device);
    chip_->eeprom = burn(r.l, im, r.swapped, 1);
    EXPECT_EQ(positive(ar5416_hw_attach(hw)), e_inval);
    hw = make(r.mac, 2, r.device);
    chip_->eeprom = burn(r.l, im, r.swapped);
    // Word 7 of the image holds bytes 0x0e and 0x0f of the MAC address, well inside the range of
    // every layout. The words before it read normally, so the load fails part of the way through.
    failing_words = {r.l.first_word + 7};
    EXPECT_EQ(positive(ar5416_hw_attach(hw)), e_io);
    failing_words.clear();
  }
}

// ---- Parameters ----

TEST_F(Ar5416Eeprom, ParameterTables) {
  // Every byte of the image a value of its own, so that each parameter
  // shows where it comes from.
  auto fill = [](const layout_def& l, uint16_t minor) {
    image im = blank(l, minor);
    // The pattern begins after the header, which must stay valid for the image to be accepted.
    // `byte` and `sbyte` use the same formula, so an expected value names the offset that a
    // parameter is read from.
    for (uint32_t i = 0x1e; i < l.size; ++i) im.b[i] = uint8_t(i * 7 + 3);
    return im;
  };
  auto byte = [](uint32_t off) { return uint32_t(uint8_t(off * 7 + 3)); };
  // Sign-extends the byte to 32 bits, as the driver returns its signed parameters. Offset 0x21
  // holds 33 * 7 + 3 = 234, which is -22 as a signed byte and 0xffffffea as the expected value.
  auto sbyte = [](uint32_t off) { return uint32_t(int32_t(int8_t(uint8_t(off * 7 + 3)))); };
  struct expect {
    uint32_t id;
    uint32_t value;
  };
  struct row {
    const char* name;
    layout_def l;
    uint16_t minor;
    // Only the listed identifiers are compared. The rows of one layout differ in minor revision,
    // and together they show from which revision a parameter is read from the image and what is
    // returned before that: mostly 0, but -5 for parameter 27.
    std::vector<expect> values;
  };
  const uint32_t m5 = 0x80, m2 = 0xe8;
  const uint32_t minus5 = uint32_t(-5);
  const row rows[] = {
      {"default, revision 22",
       def_layout(),
       22,
       {{0, byte(m5 + 0x23)}, {1, byte(m2 + 0x23)}, {10, byte(m5 + 0x2f)}, {11, byte(m5 + 0x30)},
        {12, byte(m2 + 0x2f)}, {13, byte(m2 + 0x30)}, {15, 1}, {16, 7}, {17, byte(0x20)}, {18, byte(0x22)},
        {19, 1}, {20, byte(0x26)}, {21, byte(0x27)}, {22, byte(0x23)}, {23, byte(0x2a)}, {24, 0}, {25, 0},
        {26, 0}, {27, sbyte(0x29)}, {28, 0}, {32, 0}, {33, 0}, {40, 0}}},
      {"default, revision 18",
       def_layout(),
       18,
       {{19, 0}, {21, 0}, {22, 0}, {23, 0}, {27, minus5}, {20, byte(0x26)}}},
      {"default, revision 21", def_layout(), 21, {{19, 1}, {21, byte(0x27)}, {22, byte(0x23)}, {23, 0}, {27, sbyte(0x29)}}},
      {"AR9287, revision 3",
       l9287_layout(),
       3,
       {{0, 0}, {1, sbyte(0x78)}, {10, 0}, {12, 0}, {13, 0}, {17, 0}, {18, 0}, {19, byte(0x1f)}, {20, 0},
        {24, byte(0x1e)}, {25, sbyte(0x21)}, {26, sbyte(0x22)}, {27, 0}, {32, 0}, {33, 0}}},
      {"AR9287, revision 2", l9287_layout(), 2, {{25, sbyte(0x21)}, {26, 0}}},
      {"AR9287, revision 1", l9287_layout(), 1, {{25, 0}, {26, 0}}},
      {"AR9285, revision 19",
       l9285_layout(),
       19,
       {{0, 0}, {1, byte(0x47)}, {10, 0}, {11, 0}, {12, byte(0x4d) & 0xf}, {13, byte(0x4e) >> 4}, {17, 0},
        {19, 0}, {20, byte(0x1f)}, {24, 0}, {27, minus5}, {32, byte(0x59)}, {33, byte(0x5b) >> 4}, {34, 0}}},
      {"AR9285, revision 18", l9285_layout(), 18, {{20, 0}, {27, minus5}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(r.l.mac);
    ASSERT_EQ(load(r.l, fill(r.l, r.minor), false), 0);
    for (const expect& x : r.values) EXPECT_EQ(r.l.ops->eeprom_param(hw_.get(), x.id), x.value) << "parameter " << x.id;
  }
  // The AR9287's noise-floor threshold is a signed byte; the default
  // layout's open-loop flag needs a non-zero byte.
  const layout_def a = l9287_layout();
  make(a.mac);
  image im = blank(a, 3);
  im.b[0x78] = 0xf6;
  ASSERT_EQ(load(a, im, false), 0);
  EXPECT_EQ(a.ops->eeprom_param(hw_.get(), 1), uint32_t(-10));
  const layout_def d = def_layout();
  make(d.mac);
  im = blank(d, 22);
  // A small positive offset at 0x29 must come back as 3, not as the default of -5. The image is
  // otherwise blank, so the byte behind parameter 19 is 0 here, where the patterned image above
  // gave 1.
  im.b[0x29] = 3;
  ASSERT_EQ(load(d, im, false), 0);
  EXPECT_EQ(d.ops->eeprom_param(hw_.get(), 19), 0u);
  EXPECT_EQ(d.ops->eeprom_param(hw_.get(), 27), 3u);
}

// ---- The shared algorithms ----

TEST(Ar5416EepAlgorithms, FrequencyBytesInterpolationAndBracketing) {
  // A frequency byte counts from 2300 in steps of 1 MHz on 2.4 GHz and from 4800 in steps of 5 MHz
  // on 5 GHz: 112 is 2412, and 76 is 4800 + 380 = 5180. The byte 0xff marks an unused entry and is
  // returned as it stands, so it never looks like a real channel.
  EXPECT_EQ(ar5416_eep_fbin_to_freq(112, true), 2412);
  EXPECT_EQ(ar5416_eep_fbin_to_freq(0, false), 4800);
  EXPECT_EQ(ar5416_eep_fbin_to_freq(76, false), 5180);
  EXPECT_EQ(ar5416_eep_fbin_to_freq(0xff, true), 0xff);
  EXPECT_EQ(ar5416_eep_fbin_to_freq(0xff, false), 0xff);
  EXPECT_EQ(ar5416_eep_freq_to_fbin(2484, true), 184);
  EXPECT_EQ(ar5416_eep_freq_to_fbin(5825, false), 205);

  // The arguments are the position, the two known positions and the two known values. At 11
  // between 10 and 13, with values 0 and -10, the result is -10 / 3, cut to -3. The equal
  // positions in the last call must not lead to a division by zero.
  EXPECT_EQ(ar5416_eep_interpolate(15, 10, 20, 100, 200), 150);
  EXPECT_EQ(ar5416_eep_interpolate(11, 10, 13, 0, -10), -3) << "truncated towards zero";
  EXPECT_EQ(ar5416_eep_interpolate(11, 10, 13, 0, 10), 3);
  EXPECT_EQ(ar5416_eep_interpolate(30, 10, 20, 100, 200), 300) << "outside the points: extrapolated";
  EXPECT_EQ(ar5416_eep_interpolate(15, 20, 20, 7, 9), 7) << "equal points";

  const uint8_t list[3] = {10, 20, 30};
  struct row {
    uint8_t v;
    uint32_t low, high;
    bool match;
  };
  // A true result means that one entry is enough and both indexes are equal, either because the
  // value matches or because it lies outside the list. False means that the value is between two
  // neighbours, which then have to be interpolated.
  const row rows[] = {{5, 0, 0, true},  {10, 0, 0, true},  {15, 0, 1, false}, {20, 1, 1, true},
                      {25, 1, 2, false}, {30, 2, 2, true}, {40, 2, 2, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(int(r.v));
    // The indexes start at 99 so that one left unwritten shows up. The caller uses both to index
    // its own arrays without looking at the result first.
    uint32_t l = 99, h = 99;
    EXPECT_EQ(ar5416_eep_bracket(r.v, list, 3, &l, &h), r.match);
    EXPECT_EQ(l, r.low);
    EXPECT_EQ(h, r.high);
  }
  uint32_t l = 99, h = 99;
  EXPECT_TRUE(ar5416_eep_bracket(50, nullptr, 0, &l, &h)) << "an empty list is never read";
  EXPECT_EQ(l + h, 0u);
  const uint8_t one[1] = {10};
  EXPECT_TRUE(ar5416_eep_bracket(50, one, 1, &l, &h));
  EXPECT_EQ(l + h, 0u);
  // Entries out of order still give indexes inside the list.
  const uint8_t muddled[4] = {10, 5, 40, 30};
  // The walk takes the first neighbouring pair that encloses the value: 20 is not between 10 and 5
  // but is between 5 and 40, which gives indexes 1 and 2.
  EXPECT_FALSE(ar5416_eep_bracket(20, muddled, 4, &l, &h));
  EXPECT_EQ(l, 1u);
  EXPECT_EQ(h, 2u);
}

TEST(Ar5416EepAlgorithms, VpdTables) {
  const uint8_t p[5] = {10, 20, 30, 40, 50};
  const uint8_t v[5] = {20, 40, 60, 80, 100};
  struct row {
    const char* name;
    // The table has one entry for every two power units from `min` to `max`, both ends included:
    // 10 to 20 gives (20 - 10) / 2 + 1 = 6 entries. An odd span is cut, so 10 to 13 gives powers
    // 10 and 12.
    uint8_t min, max;
    std::vector<uint8_t> want;
  };
  const row rows[] = {
      {"inside the intercepts", 10, 20, {20, 24, 28, 32, 36, 40}},
      {"below the first intercept: the first two extrapolated", 4, 8, {8, 12, 16}},
      {"above the last: the last two extrapolated", 50, 56, {100, 104, 108, 112}},
      {"an odd span", 10, 13, {20, 24}},
      {"one entry", 30, 30, {60}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The buffer is filled with 0xee so that the entry just after the expected range can be seen
    // to be untouched.
    std::vector<uint8_t> out(64, 0xee);
    ar5416_eep_fill_vpd(r.min, r.max, p, v, 5, out.data());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + long(r.want.size())), r.want);
    EXPECT_EQ(out[r.want.size()], 0xee) << "nothing past the range";
  }
  // A range wider than the table fills its 64 entries and no more.
  std::vector<uint8_t> out(64, 0xee);
  // A span of 0 to 255 would need 128 entries. The table has 64, so the last one written is for
  // power 2 * 63 = 126.
  ar5416_eep_fill_vpd(0, 255, p, v, 5, out.data());
  EXPECT_EQ(out[0], 0) << "(0 - 10) x 40 + 20 x 20 over 10 is 0";
  EXPECT_EQ(out[63], 252) << "at 126: (86 x 100 - 76 x 80) / 10";
  // Extrapolated below 0: 0, not a wrapped byte.
  const uint8_t v_low[5] = {5, 40, 60, 80, 100};
  ar5416_eep_fill_vpd(0, 2, p, v_low, 5, out.data());
  EXPECT_EQ(out[0], 0) << "(-400 + 100) / 10 is -30";
  EXPECT_EQ(out[1], 0) << "(-320 + 90) / 10 is -23";
  // And above 255: 255, not the low byte.
  const uint8_t v_high[5] = {20, 40, 60, 80, 250};
  ar5416_eep_fill_vpd(60, 60, p, v_high, 5, out.data());
  EXPECT_EQ(out[0], 255) << "(20 x 250 - 10 x 80) / 10 is 420";
  // Equal intercepts never divide by zero.
  const uint8_t flat[5] = {10, 10, 10, 10, 10};
  // With all powers equal to 10, entry 0 matches the first intercept and gives 20. Entry 1 stands
  // for power 12, above the last intercept, where the slope would have a divisor of 0; the low
  // value of the last pair, 80, is used instead.
  ar5416_eep_fill_vpd(10, 14, flat, v, 5, out.data());
  EXPECT_EQ(out[0], 20);
  EXPECT_EQ(out[1], 80) << "above the last: the last pair, whose powers are equal, gives its low VPD";
  // A maximum below the minimum writes nothing; one intercept is flat; none is 0.
  out.assign(64, 0xee);
  // The remaining calls shrink the input. A maximum below the minimum leaves the 0xee bytes alone;
  // with a single intercept there is no slope and its 20 is used throughout; with none every entry
  // is 0. Entry 2 is examined because 10 to 14 gives three entries.
  ar5416_eep_fill_vpd(20, 10, p, v, 5, out.data());
  EXPECT_EQ(out[0], 0xee);
  ar5416_eep_fill_vpd(10, 14, p, v, 1, out.data());
  EXPECT_EQ(out[2], 20);
  ar5416_eep_fill_vpd(10, 14, p, v, 0, out.data());
  EXPECT_EQ(out[2], 0);
}

TEST(Ar5416EepAlgorithms, BandEdges) {
  // An edge is two bytes, a frequency byte and a power. The low six bits are the power, and either
  // of the top two bits marks the edge as applying to the channels above it. 0x10 is 2316 MHz and
  // 0x20 is 2332 MHz.
  const uint8_t flagged[4] = {0x10, 30 | 0x40, 0x20, 40};
  const uint8_t plain[4] = {0x10, 30, 0x20, 40};
  const uint8_t both_flag_bits[4] = {0x10, 30 | 0x80, 0x20, 40};
  EXPECT_EQ(ar5416_eep_edge_power(2324, flagged, 2, true), 30);
  // Without a flag an edge limits just its own frequency, so 2324, between the two edges, gets 63,
  // the value for no limit. The same list does give 30 at exactly 2316.
  EXPECT_EQ(ar5416_eep_edge_power(2324, plain, 2, true), 63);
  EXPECT_EQ(ar5416_eep_edge_power(2324, both_flag_bits, 2, true), 30);
  EXPECT_EQ(ar5416_eep_edge_power(2316, plain, 2, true), 30) << "on an edge";
  EXPECT_EQ(ar5416_eep_edge_power(2332, flagged, 2, true), 40);
  EXPECT_EQ(ar5416_eep_edge_power(2340, flagged, 2, true), 63) << "above every edge";
  EXPECT_EQ(ar5416_eep_edge_power(2310, flagged, 2, true), 63) << "below the first edge";
  EXPECT_EQ(ar5416_eep_edge_power(2332, flagged, 1, true), 63) << "past the edge count";
  const uint8_t ended[4] = {0x10, 30 | 0x40, 0xff, 40};
  EXPECT_EQ(ar5416_eep_edge_power(2324, ended, 2, true), 63) << "an unused edge ends the list";
  // 5 GHz: frequency bytes of 5 MHz.
  const uint8_t five[4] = {76, 20 | 0x40, 84, 25};
  // 76 is 5180 and 84 is 5220, so 5200 lies between them and takes the flagged 20, while 5220 is
  // on the second edge and takes its 25.
  EXPECT_EQ(ar5416_eep_edge_power(5200, five, 2, false), 20);
  EXPECT_EQ(ar5416_eep_edge_power(5220, five, 2, false), 25);
}

TEST_F(Ar5416Eeprom, TargetPowers) {
  ar5416_hw* hw = make(0x80);
  // Three legacy entries in a buffer of exactly their size: a read past
  // the third is an error of the address checker.
  const std::vector<uint8_t> legacy = {112, 30, 28, 26, 24, 137, 40, 38, 36, 34, 172, 50, 48, 46, 44};
  struct row {
    const char* name;
    uint16_t freq;
    std::vector<uint8_t> powers;
  };
  const row rows[] = {
      {"below the first", 2400, {30, 28, 26, 24}},
      {"on the first", 2412, {30, 28, 26, 24}},
      {"between the first two", 2422, {34, 32, 30, 28}},
      {"on the second", 2437, {40, 38, 36, 34}},
      {"above the third", 2484, {50, 48, 46, 44}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_channel c = channel(r.freq);
    uint8_t out[5];
    ar5416_eep_legacy_target_power(hw, &c, legacy.data(), 3, out, false);
    // Element 0 is the frequency byte of the entry, so the powers begin at element 1. At 2422 the
    // byte is 122, 10 of the 25 steps from 112 to 137, which gives 30 + 10 * 10 / 25 = 34 for the
    // first rate.
    EXPECT_EQ(std::vector<uint8_t>(out + 1, out + 5), r.powers);
  }
  // An unused second entry: above the first, the first.
  std::vector<uint8_t> gap = legacy;
  // An unused entry ends the list even though a valid one follows. 2472 would match the third
  // entry exactly, yet it takes the powers of the first.
  gap[5] = 0xff;
  ar5416_channel c = channel(2472);
  uint8_t out[9];
  ar5416_eep_legacy_target_power(hw, &c, gap.data(), 3, out, false);
  EXPECT_EQ(std::vector<uint8_t>(out + 1, out + 5), (std::vector<uint8_t>{30, 28, 26, 24}));
  // No calibrated entry at all: nothing to transmit with.
  gap[0] = 0xff;
  ar5416_eep_legacy_target_power(hw, &c, gap.data(), 3, out, false);
  EXPECT_EQ(std::vector<uint8_t>(out + 1, out + 5), (std::vector<uint8_t>{0, 0, 0, 0}));
  // HT entries of eight powers at 5 GHz; the extension centre of an HT40
  // channel for the legacy lookup with the flag.
  const std::vector<uint8_t> ht = {76, 10, 11, 12, 13, 14, 15, 16, 17, 84, 20, 21, 22, 23, 24, 25, 26, 27};
  c = channel(5190);
  // 5190 is frequency byte 78, a quarter of the way from 76 to 84. The step of 10 becomes 2.5, cut
  // to 2, so the first power is 12.
  ar5416_eep_ht_target_power(hw, &c, ht.data(), 2, out, false);
  EXPECT_EQ(std::vector<uint8_t>(out + 1, out + 9), (std::vector<uint8_t>{12, 13, 14, 15, 16, 17, 18, 19}));
  c = channel(2412);
  c.mode = 0x20080;
  // The last argument asks for the extension centre, here 20 MHz above the channel. At 2432 the
  // byte is 132, and 30 + 20 * 10 / 25 gives 38.
  ar5416_eep_legacy_target_power(hw, &c, legacy.data(), 3, out, true);
  EXPECT_EQ(std::vector<uint8_t>(out + 1, out + 5), (std::vector<uint8_t>{38, 36, 34, 32})) << "at 2432 MHz";
}

TEST_F(Ar5416Eeprom, ConformanceTestLimits) {
  ar5416_hw* hw = make(0x80);
  // Three index entries, 2 chain groups of 2 edges each; the groups of
  // entry 0 give 20 and 21, of entry 1 30 and 31, of entry 2 40 and 41.
  const std::vector<uint8_t> index = {0x11, 0x32, 0x12, 0, 0x11};
  std::vector<uint8_t> edges;
  for (uint8_t e : {20, 30, 40})
    for (uint8_t g = 0; g < 2; ++g) edges.insert(edges.end(), {112, uint8_t(e + g), 0xff, 0});
  // One entry takes two chain groups of two edges of two bytes, which is the step of 8 bytes from
  // one entry to the next.
  const ar5416_eep_ctls ctls = {index.data(), 5, edges.data(), 8, 2, 2};
  ar5416_channel c = channel(2412);
  // 2412 is exactly on the first edge of every group, so the unflagged power applies. The chain
  // group follows the number of transmit chains, less one, and is held at the last group: masks 3
  // and 7 both use group 1, so entry 0 gives 21 for each.
  struct row {
    const char* name;
    uint16_t reg_class;
    uint32_t mode;
    uint8_t chains;
    uint8_t start, limit;
  };
  const row rows[] = {
      {"class 0x10, mode 1: the first entry", 0x10, 1, 1, 63, 20},
      {"two chains: the second group", 0x10, 1, 3, 63, 21},
      {"three chains read the last group, not the next entry", 0x10, 1, 7, 63, 21},
      {"class 0x30 mode 2", 0x30, 2, 1, 63, 30},
      {"class 0x10 mode 2", 0x10, 2, 1, 63, 40},
      {"the no-limit class takes the smallest of its modes' entries", 0xe0, 2, 1, 63, 30},
      {"and no more than it had", 0xe0, 2, 1, 25, 25},
      {"no entry: the limit carries", 0x20, 5, 1, 44, 44},
      {"the walk ends at an entry 0: the one after it is never read", 0xe0, 1, 1, 63, 20},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    hw->cur_tx_chainmask = r.chains;
    uint8_t limit = r.start;
    ar5416_eep_ctl_limit(hw, &c, ctls, r.reg_class, r.mode, &limit);
    EXPECT_EQ(limit, r.limit);
  }
  // Another class's limit replaces a lower carried one.
  hw->cur_tx_chainmask = 1;
  uint8_t limit = 5;
  // A class of its own overrides what was carried in, so 5 becomes 30. The no-limit class in the
  // rows above instead takes a minimum with the carried value, which is why 25 stayed 25 there.
  ar5416_eep_ctl_limit(hw, &c, ctls, 0x30, 2, &limit);
  EXPECT_EQ(limit, 30);
}

// ---- PD gain boundaries and the PDADC table ----

// Pier records of four gains of five intercepts (the default layout's):
// gain 0 powers 10-50 with VPDs 0-80, gain 1 powers 30-70 with VPDs 10-90.
std::vector<uint8_t> pier_records(uint32_t piers, int shift_second = 0) {
  std::vector<uint8_t> rec(40 * piers, 0);
  for (uint32_t p = 0; p < piers; ++p) {
    uint8_t* r = rec.data() + 40 * p;
    const int s = p == 1 ? shift_second : 0;
    for (int i = 0; i < 5; ++i) {
      // In a record of 40 bytes the first 20 are the powers, five for each of four gains, and the
      // last 20 the VPDs in the same order. Gain 1 thus has its powers from 5 and its VPDs from
      // 25. Gains 2 and 3 stay 0, and `shift_second` moves nothing but gain 0's powers of the
      // second pier.
      r[i] = uint8_t(10 + 10 * i + s);
      r[5 + i] = uint8_t(30 + 10 * i);
      r[20 + i] = uint8_t(20 * i);
      r[25 + i] = uint8_t(10 + 20 * i);
    }
  }
  return rec;
}

// Builds part of an expected table. A step of 0 gives a flat run, and a step of 0 with a count of
// 1 a single entry.
std::vector<uint8_t> ramp(int from, int step, int count) {
  std::vector<uint8_t> v;
  for (int i = 0; i < count; ++i) v.push_back(uint8_t(from + step * i));
  return v;
}
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<uint8_t> pad(std::vector<uint8_t> v) {
  // The table ends by repeating its last value up to entry 127. The value is copied first, so the
  // vector must not be empty.
  const uint8_t last = v.back();
  v.resize(128, last);
  return v;
}

TEST_F(Ar5416Eeprom, PdadcTableFromTwoGains) {
  const std::vector<uint8_t> freqs = {112, 137, 172, 0xff};
  const std::vector<uint8_t> rec = pier_records(4);
  const ar5416_eep_piers piers = {rec.data(), 40, 4, 5, freqs.data(), 4};
  // A boundary is in half the unit of the powers. Gain 0 ends at 50 and gain 1 starts at 30, so
  // the first is (50 + 30) / 4 = 20. The second is gain 1's maximum, 70 / 2 = 35, and is repeated
  // for the gains not in use.
  struct row {
    const char* name;
    uint32_t mac;
    uint16_t rev;
    std::vector<uint16_t> boundaries;
    std::vector<uint8_t> pdadc;
  };
  // Gain 0's VPD table is 4k (k = 0..20), gain 1's 10 + 4k; overlap 4.
  const row rows[] = {
      {"AR9280: gain 0 starts at -(10 / 2)",
       0x80,
       2,
       {20, 35, 35, 35},
       pad(ramp(0, 0, 5) + ramp(0, 4, 19) + ramp(84, 0, 1) + ramp(18, 4, 19) + ramp(94, 4, 4))},
      {"AR5416 revision 0: boundary 23, gain 0 from its start",
       0xc,
       0,
       {23, 35, 35, 35},
       pad(ramp(0, 4, 21) + ramp(84, 4, 2) + ramp(30, 4, 16) + ramp(94, 4, 4))},
  };
  // For the AR9280, gain 0 runs from index -5 up to 20 + 4 - 5 = 19: five entries held at 0, then
  // 0 to 72, then a last step of 80 + 4 = 84. Gain 1 starts at 20 - 15 - 4 + 1 = 2, which is 18,
  // and ends at 35 + 4 - 15 = 24, four entries past its table. With boundary 23 gain 1 starts at 5
  // instead, which is 30.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_hw* hw = make(r.mac, r.rev);
    ar5416_channel c = channel(2412);
    std::vector<uint16_t> b(4, 0xeeee);
    std::vector<uint8_t> pdadc(128, 0xee);
    ar5416_eep_pdadc_table(hw, &c, piers, 4, b.data(), pdadc.data(), 2, ar5416_eep_repeat_boundary);
    EXPECT_EQ(b, r.boundaries);
    EXPECT_EQ(pdadc, r.pdadc);
  }
  // The AR9285's unused gains take 58.
  ar5416_hw* hw = make(0xc0);
  ar5416_channel c = channel(2412);
  std::vector<uint16_t> b(4);
  std::vector<uint8_t> pdadc(128);
  // The last argument fills the boundaries of the gains not in use. The AR9285 needs the fixed 58
  // there and not a copy of the last boundary.
  ar5416_eep_pdadc_table(hw, &c, piers, 4, b.data(), pdadc.data(), 2, 58);
  EXPECT_EQ(b, (std::vector<uint16_t>{20, 35, 58, 58}));
}

TEST_F(Ar5416Eeprom, PdadcTableBetweenPiers) {
  // 2422 MHz (byte 122) between the piers at 112 and 137, whose gain-0
  // powers differ by 2: the tables over [12, 50] are 4 + 4k and 4k, and
  // (15 (4 + 4k) + 10 (4k)) / 25 is 4k + 2.
  const std::vector<uint8_t> freqs = {112, 137, 172, 0xff};
  const std::vector<uint8_t> rec = pier_records(4, 2);
  const ar5416_eep_piers piers = {rec.data(), 40, 4, 5, freqs.data(), 4};
  ar5416_hw* hw = make(0x80);
  ar5416_channel c = channel(2422);
  std::vector<uint16_t> b(4);
  std::vector<uint8_t> pdadc(128);
  ar5416_eep_pdadc_table(hw, &c, piers, 4, b.data(), pdadc.data(), 1, ar5416_eep_repeat_boundary);
  // The first pier covers 10 to 50 and the second 12 to 52, so the part they share is 12 to 50,
  // and the single gain's boundary is 50 / 2 = 25.
  EXPECT_EQ(b, (std::vector<uint16_t>{25, 25, 25, 25}));
  // The table starts at index -(12 / 2) = -6, six entries held at 0. The shared range has (50 -
  // 12) / 2 + 1 = 20 entries, 2 to 78, and the target 25 + 4 - 6 = 23 adds four more from 82.
  EXPECT_EQ(pdadc, pad(ramp(0, 0, 6) + ramp(2, 4, 20) + ramp(82, 4, 4)));
}

TEST_F(Ar5416Eeprom, PdadcTableStaysInItsTablesOnDegenerateData) {
  // Every buffer exactly its size: the address checker catches any read
  // or write past one.
  const std::vector<uint8_t> freqs = {112, 137, 172};
  ar5416_hw* hw = make(0x80);
  ar5416_channel c = channel(2440);
  auto run = [&](const std::vector<uint8_t>& rec, uint32_t gains_held, uint32_t n, const std::vector<uint8_t>& f,
                 uint32_t gains, uint8_t overlap, std::vector<uint16_t>& b) {
    // The record size is derived from the buffer, so the driver is told exactly what is there: 120
    // bytes for three piers make records of 40, and 60 bytes make records of 20.
    const ar5416_eep_piers piers = {rec.data(), uint32_t(rec.size() / f.size()), gains_held, n, f.data(),
                                    uint32_t(f.size())};
    std::vector<uint8_t> pdadc(128, 0xee);
    ar5416_eep_pdadc_table(hw, &c, piers, overlap, b.data(), pdadc.data(), gains, ar5416_eep_repeat_boundary);
    return pdadc;
  };
  std::vector<uint16_t> b(4, 0xeeee);
  {
    SCOPED_TRACE("no gain");
    std::vector<uint8_t> rec(3 * 40, 20);
    // With no gain there is no last value to repeat, and both outputs must still be written: the
    // 0xee and 0xeeee fillers have to be gone.
    EXPECT_EQ(run(rec, 4, 5, freqs, 0, 4, b), std::vector<uint8_t>(128, 0));
    EXPECT_EQ(b, (std::vector<uint16_t>{0, 0, 0, 0}));
  }
  {
    SCOPED_TRACE("every pier unused");
    std::vector<uint8_t> rec = pier_records(3);
    const std::vector<uint8_t> none = {0xff, 0xff, 0xff};
    (void)run(rec, 4, 5, none, 2, 4, b);
    EXPECT_EQ(b[0], 20u) << "the first pier's data";
  }
  {
    SCOPED_TRACE("piers whose power ranges do not meet");
    // 2440 is byte 140, between the second pier at 137 and the third at 172. With the shift of 60
    // their gain 0 powers are 70 to 110 and 10 to 50, so the lowest shared power is above the
    // highest one.
    std::vector<uint8_t> rec = pier_records(3, 60);
    const std::vector<uint8_t> p = run(rec, 4, 5, freqs, 1, 4, b);
    EXPECT_EQ(p[127], p[126]);
  }
  {
    SCOPED_TRACE("a power range wider than a VPD table");
    std::vector<uint8_t> rec(3 * 40, 0);
    for (uint32_t pier = 0; pier < 3; ++pier) {
      const uint8_t pw[5] = {0, 60, 120, 180, 250};
      std::memcpy(&rec[40 * pier], pw, 5);
      for (int i = 0; i < 5; ++i) rec[40 * pier + 20 + i] = uint8_t(50 * i);
    }
    const std::vector<uint8_t> p = run(rec, 4, 5, freqs, 1, 4, b);
    // The maximum of 250 would give a boundary of 125, which does not fit the register's six bits.
    // The span is also wider than the 64 entries of a VPD table, so the table has to level off
    // instead of reading on.
    EXPECT_EQ(b[0], 63u) << "250 / 2, at most 63";
    for (size_t i = 1; i < p.size(); ++i) EXPECT_GE(p[i], p[i - 1]) << i;
  }
  {
    // Nothing is compared in this case. It is there for the address checker: an overlap of 255
    // puts the start of the second gain far below index 0.
    SCOPED_TRACE("an overlap that starts far below the table");
    std::vector<uint8_t> rec = pier_records(3);
    (void)run(rec, 4, 5, freqs, 2, 255, b);
  }
  {
    SCOPED_TRACE("more gains asked than a record holds");
    std::vector<uint8_t> rec(3 * 20, 0);
    for (uint32_t pier = 0; pier < 3; ++pier)
      for (int i = 0; i < 5; ++i) {
        rec[20 * pier + i] = uint8_t(10 + 10 * i);
        rec[20 * pier + 5 + i] = uint8_t(30 + 10 * i);
        rec[20 * pier + 10 + i] = uint8_t(20 * i);
        rec[20 * pier + 15 + i] = uint8_t(10 + 20 * i);
      }
    (void)run(rec, 2, 5, freqs, 4, 4, b);
    // Each record holds 20 bytes, which is two gains. Asked for four, the function must stay with
    // the two it has, and the boundaries come out as in the ordinary two-gain case.
    EXPECT_EQ(b, (std::vector<uint16_t>{20, 35, 35, 35})) << "two gains, the rest repeat";
  }
  {
    SCOPED_TRACE("one intercept per gain: a flat curve");
    std::vector<uint8_t> rec(3 * 40, 0);
    for (uint32_t pier = 0; pier < 3; ++pier) {
      rec[40 * pier] = 20;      // gain 0 power
      rec[40 * pier + 4] = 77;  // gain 0 VPD
    }
    const std::vector<uint8_t> p = run(rec, 4, 1, freqs, 1, 4, b);
    EXPECT_EQ(b[0], 10u);
    // The flat curve has one table entry, at power 20, and the start index is -(20 / 2) = -10.
    // With no slope to follow, the step is at least 1, so the first entry is 77 - 10 = 67 and
    // entry 10 is the intercept's own 77.
    EXPECT_EQ(p[0], 67) << "below the intercept: stepped down by one an entry";
    EXPECT_EQ(p[10], 77);
    EXPECT_EQ(p[127], p[126]);
  }
}

TEST(Ar5416EepAlgorithms, PdadcMovesAndRegisterWords) {
  // Each entry equals its own index, so after a move the value shows where an entry came from. The
  // table is rebuilt before every call because the move works in place.
  std::vector<uint8_t> t = ramp(0, 1, 128);
  ar5416_eep_pdadc_move(t.data(), 4);
  EXPECT_EQ(t[0], 4);
  EXPECT_EQ(t[123], 127);
  EXPECT_EQ(t[124], 124) << "from 128 - d on, the entry at 128 - d";
  EXPECT_EQ(t[127], 124);
  t = ramp(0, 1, 128);
  ar5416_eep_pdadc_move(t.data(), -3);
  EXPECT_EQ(t[0], 0) << "a negative move takes the table up";
  EXPECT_EQ(t[3], 0);
  EXPECT_EQ(t[4], 1);
  EXPECT_EQ(t[127], 124);
  t = ramp(0, 1, 128);
  ar5416_eep_pdadc_move(t.data(), 300);
  EXPECT_EQ(t, std::vector<uint8_t>(128, 0)) << "a move past the table stays in it";
  t = ramp(0, 1, 128);
  ar5416_eep_pdadc_move(t.data(), -300);
  EXPECT_EQ(t, std::vector<uint8_t>(128, 0));

  const uint16_t b[4] = {20, 35, 36, 37};
  // The overlap takes bits 0 to 3 and the four boundaries six bits each from bit 4. The wide
  // values show the masking: 0x13 leaves 3, 0x7f leaves 0x3f and 0x40 leaves 0, so an oversized
  // value cannot spill into its neighbour.
  EXPECT_EQ(ar5416_eep_boundary_word(4, b), 4u | 20u << 4 | 35u << 10 | 36u << 16 | 37u << 22);
  const uint16_t wide[4] = {0x7f, 0x40, 0, 0};
  EXPECT_EQ(ar5416_eep_boundary_word(0x13, wide), 3u | 0x3fu << 4);
  // The first argument goes into the highest byte and each rate keeps six bits, so 0x7f in the
  // last place becomes 0x3f.
  EXPECT_EQ(ar5416_eep_rate_word(1, 2, 3, 0x7f), 0x0102033fu);

  // Chips before the AR5416's revision 2.0.
  struct chip {
    uint32_t mac;
    uint16_t rev;
    bool early;
  };
  const chip chips[] = {{0xc, 0, true},   {0xc, 1, false},  {0xd, 0, true},  {0xd, 2, false},
                        {0x13, 5, true},  {0x14, 0, false}, {0x40, 0, false}, {0x80, 0, false}};
  for (const chip& c : chips) {
    ar5416_hw hw{};
    hw.mac_version = c.mac;
    hw.mac_rev = c.rev;
    EXPECT_EQ(ar5416_eep_early_chip(&hw), c.early) << c.mac << " " << c.rev;
  }

  uint32_t gains[4];
  // The gains are listed from the highest set bit down: mask 0x6 gives 2 and then 1. The second
  // argument limits how many are taken, and the entries not used are set to 0.
  EXPECT_EQ(ar5416_eep_gains(0x6, 4, gains), 2u);
  EXPECT_EQ(gains[0], 2u);
  EXPECT_EQ(gains[1], 1u);
  EXPECT_EQ(ar5416_eep_gains(0xf, 2, gains), 2u);
  EXPECT_EQ(gains[0], 3u);
  EXPECT_EQ(gains[1], 2u);
  EXPECT_EQ(gains[2], 0u);
  EXPECT_EQ(ar5416_eep_gains(0x10, 4, gains), 0u) << "bits above 3 are no gains";
}

// ---- Board values ----

// A register whose other bits were all ones, with `value` in the field.
constexpr uint32_t ones_with(uint32_t mask, uint32_t shift, uint32_t value) {
  // Shows both halves of a read-modify-write: the bits outside the mask must still be ones and the
  // field must hold the value. A mask of 0x18 with a shift of 3 and the value 1 gives 0xffffffef.
  return (~mask) | ((value << shift) & mask);
}

class Ar5416EepromBoard : public Ar5416Eeprom {
 protected:
  // Every register the board values touch starts all ones, so that each
  // expected value shows which bits were kept.
  void preset(std::initializer_list<uint32_t> rs, uint32_t v = 0xffffffff) {
    // Writes the register values straight into the device, without a driver call, and has to come
    // after `make` and before the operation under examination.
    for (uint32_t r : rs) regs_.regs[r] = v;
  }
  // The default layout's modal header, both bands alike.
  static void default_modal(image& im, uint32_t m, uint8_t control = 0x60) {
    // The first three words are the antenna control of chains 0 to 2 and the fourth the common
    // one. The groups of three bytes further down also hold one value for each chain. Within a
    // group the values differ, so a register filled from the wrong chain is noticed.
    im.put32(m + 0x00, 0x11111111);
    im.put32(m + 0x04, 0x22222222);
    im.put32(m + 0x08, 0x33333333);
    im.put32(m + 0x0c, 0xabcd1234);
    im.b[m + 0x13] = 0x2d;
    const uint8_t atten[3] = {0x10, 0x11, 0x12}, margin[3] = {5, 6, 7};
    std::memcpy(&im.b[m + 0x14], atten, 3);
    std::memcpy(&im.b[m + 0x17], margin, 3);
    im.b[m + 0x1a] = 0xe2;
    im.b[m + 0x1b] = 0xcc;
    im.b[m + 0x1f] = 0x01;
    im.b[m + 0x20] = 0x3a;
    im.b[m + 0x21] = 0x0e;
    im.b[m + 0x22] = 0x1c;
    const uint8_t iq_i[3] = {0x21, 0x22, 0x23}, iq_q[3] = {0x11, 0x12, 0x13};
    std::memcpy(&im.b[m + 0x28], iq_i, 3);
    std::memcpy(&im.b[m + 0x2b], iq_q, 3);
    im.b[m + 0x2f] = 5;
    im.b[m + 0x30] = 6;
    im.b[m + 0x31] = 2;
    im.b[m + 0x34] = 0x0f;
    im.b[m + 0x35] = 0x0d;
    const uint8_t bsw_atten[3] = {1, 2, 3}, bsw_margin[3] = {4, 5, 6}, a2db[3] = {7, 8, 9}, a2m[3] = {10, 11, 12};
    std::memcpy(&im.b[m + 0x37], bsw_atten, 3);
    std::memcpy(&im.b[m + 0x3a], bsw_margin, 3);
    std::memcpy(&im.b[m + 0x3e], a2db, 3);
    std::memcpy(&im.b[m + 0x41], a2m, 3);
    im.b[m + 0x44] = 3;
    im.b[m + 0x45] = 4;
    // Bit 5 of this byte enables the local bias and bit 6 the forced power amplifier. The default
    // of 0x60 sets both, and the AR9280 case passes 0x20 for 5 GHz to have the second one clear.
    im.b[m + 0x46] = control;
    im.b[m + 0x47] = 0x1e;
  }
};

TEST_F(Ar5416EepromBoard, DefaultLayoutOnTheAr9280) {
  const layout_def d = def_layout();
  ar5416_hw* hw = make(0x80);
  image im = blank(d, 22);
  default_modal(im, 0xe8);
  default_modal(im, 0x80, 0x20);
  im.b[0x23] = 1;  // DAC high power on 5 GHz
  im.b[0x25] = 1;  // DAC low-power mode
  im.b[0x28] = 0x15;
  ASSERT_EQ(load(d, im, true), 0);
  preset({0x9920, 0xa920, 0xa20c, 0xb20c, 0x9848, 0xa848, 0x9844, 0x9850, 0x9828, 0x9864, 0x99b8, 0x9824, 0xa204,
          0x7810, 0x7834, 0x7894});
  // These registers start at 0 because the expectation is a bit being set or an exact value. In a
  // register of ones a set bit would prove nothing.
  preset({0xa3d8, 0x7890, 0x9944, 0xa27c}, 0);
  ar5416_channel c = channel(2412);
  const uint64_t t0 = state().now_ns;
  d.ops->board_values_set(hw, &c);
  EXPECT_EQ(reg(0x9964), 0x1234u) << "the low 16 bits of the common word";
  EXPECT_EQ(reg(0x9960), 0x11111111u);
  EXPECT_EQ(reg(0xa960), 0x22222222u);
  EXPECT_TRUE(regs_.writes_to(0xb960).empty()) << "the AR9280 has two chains";
  EXPECT_EQ(reg(0x9920), ones_with(0x7ff, 0, 0x21 << 5 | 0x11));
  EXPECT_EQ(reg(0xa920), ones_with(0x7ff, 0, 0x22 << 5 | 0x12));
  // Four values share this register: the band-switch attenuation 4 at bit 12, the band-switch
  // margin 1 at bit 0, then 10 at bit 17 and 7 at bit 6. The bits above 21 keep their ones.
  EXPECT_EQ(reg(0xa20c), ~0x3fffffu | 4u << 12 | 1u | 10u << 17 | 7u << 6);
  EXPECT_EQ(reg(0xb20c), ~0x3fffffu | 5u << 12 | 2u | 11u << 17 | 8u << 6);
  EXPECT_EQ(reg(0x9848), ~0x1fff80u | 0x10u << 7 | 5u << 14);
  EXPECT_EQ(reg(0xa848), ~0x1fff80u | 0x11u << 7 | 6u << 14);
  EXPECT_EQ(reg(0x7810), ~0x1f800000u | 5u << 23 | 6u << 26);
  EXPECT_EQ(reg(0x7834), ~0x1f800000u | 3u << 23 | 4u << 26);
  EXPECT_EQ(reg(0x7894), ~0xc0200000u | 2u << 30 | 1u << 21);
  EXPECT_EQ(reg(0xa3d8), 1u);
  EXPECT_EQ(reg(0x9844), ones_with(0x3f80, 7, 0x2d));
  EXPECT_EQ(reg(0x9850), ones_with(0xff, 0, 0xe2)) << "no PGA size on the AR9280";
  // Two modal bytes are each written twice: 0x0e from offset 0x21 fills the low two bytes and 0x01
  // from offset 0x1f the high two.
  EXPECT_EQ(reg(0x9834), 0x01010e0eu);
  EXPECT_EQ(reg(0x9828), ones_with(0xff0000, 16, 0x3a));
  EXPECT_EQ(reg(0x9864), ones_with(0xff000, 12, 0x1c));
  EXPECT_EQ(reg(0x99b8), ones_with(0xff, 0, 0x1c));
  EXPECT_EQ(reg(0x9824), ones_with(0xffff, 0, 0x0d0f));
  EXPECT_EQ(reg(0xa204), ones_with(0xc, 2, 2));
  EXPECT_EQ(reg(0x7890), 1u << 18);
  EXPECT_EQ(reg(0x9944), 7u << 3);
  EXPECT_EQ(reg(0xa27c), 0x15u << 10);
  // Six analog writes, each followed by its pause, and the DAC pause.
  EXPECT_EQ(state().now_ns - t0, 7 * 100000u);

  // 5 GHz: the other analog registers; the DAC high-power flag keeps the
  // low-power bit clear.
  c = channel(5180);
  // No second preset is made, so the registers still hold what the 2.4 GHz call left. The zeros
  // expected below for 0x7890 and 0xa3d8 show that the driver clears those bits on a band change
  // and does not merely leave them unset.
  d.ops->board_values_set(hw, &c);
  EXPECT_EQ(reg(0x7818), 5u << 16 | 6u << 19);
  EXPECT_EQ(reg(0x783c), 3u << 16 | 4u << 19);
  EXPECT_EQ(reg(0x7890), 0u);
  EXPECT_EQ(reg(0x7894), ~0xc0200000u | 2u << 30 | 1u << 21) << "local bias, from control bit 5";
  EXPECT_EQ(reg(0xa3d8), 0u) << "no forced PA: control bit 6 is clear";
  // Without the pause flag the analog writes do not wait.
  hw->analog_pause = 0;
  const uint64_t t1 = state().now_ns;
  d.ops->board_values_set(hw, &c);
  EXPECT_EQ(state().now_ns - t1, 100000u) << "the DAC pause alone";
}

TEST_F(Ar5416EepromBoard, DefaultLayoutOnOlderChips) {
  const layout_def d = def_layout();
  {
    SCOPED_TRACE("AR5416 revision 0, minor revision 2, 5 GHz: chain 0's attenuation only, fixed at 44");
    ar5416_hw* hw = make(0xc, 0);
    image im = blank(d, 2);
    default_modal(im, 0x80);
    ASSERT_EQ(load(d, im, false), 0);
    preset({0x9848, 0xa20c, 0x9850, 0x9864, 0x99bc, 0x9920, 0xa920, 0xb920});
    ar5416_channel c = channel(5180);
    d.ops->board_values_set(hw, &c);
    EXPECT_EQ(reg(0x9848), ones_with(0x3f000, 12, 44));
    // The margin of 5 is at bit 18 on this chip, where the AR9280 has it at bit 14 of another
    // register. The remaining bits stay ones because an image of minor revision 2 has no
    // band-switch values to write.
    EXPECT_EQ(reg(0xa20c), ones_with(0xfc0000, 18, 5)) << "only the margin: minor 2 has no band-switch values";
    for (uint32_t r : {0xa848u, 0xb848u, 0xb20cu, 0xc20cu}) EXPECT_TRUE(regs_.writes_to(r).empty()) << r;
    EXPECT_EQ(reg(0xb960), 0x33333333u) << "antenna and IQ values for every chain";
    EXPECT_EQ(reg(0xb920), ones_with(0x7ff, 0, 0x23 << 5 | 0x13));
    EXPECT_EQ(reg(0x9850), ones_with(0xffff, 0, 0xcce2));
    EXPECT_EQ(reg(0x9864), ones_with(0x7f000, 12, 0x1c));
    EXPECT_EQ(reg(0x99bc), ones_with(0x7f0000, 16, 0x1c));
    for (uint32_t r : {0x7810u, 0x7818u, 0x7894u, 0xa3d8u, 0xa204u, 0x7890u})
      EXPECT_TRUE(regs_.writes_to(r).empty()) << r;
    c = channel(2412);
    d.ops->board_values_set(hw, &c);
    // The 2.4 GHz modal header is blank in this image, so 23 cannot have come from it. The field
    // still held 44 from the call before, and the driver has to clear it before writing.
    EXPECT_EQ(reg(0x9848), ones_with(0x3f000, 12, 23)) << "23 on 2.4 GHz";
  }
  {
    SCOPED_TRACE("AR9160 with chain mask 5, minor revision 3: chains 1 and 2 exchange their registers");
    ar5416_hw* hw = make(0x40, 1);
    hw->cur_tx_chainmask = 5;
    image im = blank(d, 3);
    default_modal(im, 0xe8);
    ASSERT_EQ(load(d, im, false), 0);
    preset({0xa20c, 0xb20c, 0xc20c, 0x9848, 0xa848, 0xb848});
    ar5416_channel c = channel(2412);
    d.ops->board_values_set(hw, &c);
    // The usual spacing is 0x1000 for each chain. With chain mask 5 chain 1 goes to +0x2000 and
    // chain 2 to +0x1000: 0x22222222, chain 1's word, is in 0xb960 and chain 2's in 0xa960.
    EXPECT_EQ(reg(0xb960), 0x22222222u);
    EXPECT_EQ(reg(0xa960), 0x33333333u);
    EXPECT_EQ(reg(0xc20c), ~0xfc3c1fu | 5u << 10 | 2u | 6u << 18);
    EXPECT_EQ(reg(0xb20c), ~0xfc3c1fu | 6u << 10 | 3u | 7u << 18);
    EXPECT_EQ(reg(0xa20c), ~0xfc3c1fu | 4u << 10 | 1u | 5u << 18);
    EXPECT_EQ(reg(0xb848), ones_with(0x3f000, 12, 0x11));
    EXPECT_EQ(reg(0xa848), ones_with(0x3f000, 12, 0x12));
  }
}

TEST_F(Ar5416EepromBoard, Ar9160ConverterBiasLevel) {
  const layout_def d = def_layout();
  std::vector<uint32_t> cells;
  // Ten rows of an address and a value, so the value of row 7 is cell 7 * 2 + 1 = 15 and its
  // address 0x7800 + 28 = 0x781c. The vector is shared by all rows of the case, which relies on
  // the driver never writing into it.
  for (uint32_t r = 0; r < 10; ++r) cells.insert(cells.end(), {0x7800 + 4 * r, 0xffffffff});
  struct row {
    const char* name;
    uint32_t mac;
    uint16_t minor;
    uint8_t bias;
    uint16_t freq;
    uint32_t row7, row6;
  };
  const row rows[] = {
      {"the modal level", 0x40, 7, 1, 2412, ones_with(0x18, 3, 1), 0xffffffff},
      {"0xff: above frequency byte 40, the second word's level", 0x40, 7, 0xff, 2412, ones_with(0x18, 3, 2),
       0xffffffff},
      {"0xff: below it, the first word's", 0x40, 7, 0xff, 2330, ones_with(0x18, 3, 1), 0xffffffff},
      {"5 GHz: row 6", 0x40, 7, 3, 5180, 0xffffffff, ones_with(0xc0, 6, 3)},
      {"minor revision 6: nothing", 0x40, 6, 1, 2412, 0xffffffff, 0xffffffff},
      {"not an AR9160: nothing", 0x80, 7, 1, 2412, 0xffffffff, 0xffffffff},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    ar5416_hw* hw = make(r.mac, 1);
    image im = blank(d, r.minor);
    for (uint32_t m : {0x80u, 0xe8u}) {
      // A level of 0xff sends the driver to the three words at +0x48. Each has a level in its top
      // two bits and a frequency byte in its low eight: level 1 from the start, level 2 above byte
      // 40, and a 0 that ends the list. 2412 is byte 112 and gets level 2, while 2330 is byte 30
      // and gets level 1.
      im.b[m + 0x31] = r.bias;
      im.put16(m + 0x48, 1 << 14);
      im.put16(m + 0x4a, 2 << 14 | 40);
      im.put16(m + 0x4c, 0);
    }
    ASSERT_EQ(load(d, im, true), 0);
    hw->ini[ar5416_ini_converter] = {cells.data(), 10, 2};
    ar5416_channel c = channel(r.freq);
    d.ops->converter_values_adjust(hw, &c);
    // The pointer is read from the record again after the call, because the driver replaces it
    // with one to its adjusted copy.
    const uint32_t* now = hw->ini[ar5416_ini_converter].cells;
    EXPECT_EQ(now[7 * 2 + 1], r.row7);
    EXPECT_EQ(now[6 * 2 + 1], r.row6);
    EXPECT_EQ(now[7 * 2], 0x781cu);
    EXPECT_EQ(cells[7 * 2 + 1], 0xffffffffu) << "the chip's own array is left alone";
  }
  // An array too large for the copy is left as it is.
  std::vector<uint32_t> big(2 * 100, 0xffffffff);
  ar5416_hw* hw = make(0x40, 1);
  image im = blank(d, 7);
  im.b[0xe8 + 0x31] = 1;
  ASSERT_EQ(load(d, im, false), 0);
  hw->ini[ar5416_ini_converter] = {big.data(), 100, 2};
  ar5416_channel c = channel(2412);
  d.ops->converter_values_adjust(hw, &c);
  // The record must still point at the caller's array: the adjustment is given up as a whole, with
  // no partial copy.
  EXPECT_EQ(hw->ini[ar5416_ini_converter].cells, big.data());
}

TEST_F(Ar5416EepromBoard, Ar9287) {
  const layout_def a = l9287_layout();
  ar5416_hw* hw = make(0x180);
  image im = blank(a, 3);
  im.put32(0x60, 0x11111111);
  im.put32(0x64, 0x22222222);
  im.put32(0x68, 0x12345678);
  im.b[0x6e] = 0x2d;
  im.b[0x6f] = 0x10;
  im.b[0x70] = 0x11;
  im.b[0x71] = 5;
  im.b[0x72] = 6;
  im.b[0x73] = 0xe2;
  im.b[0x74] = 0x01;
  im.b[0x75] = 0x3a;
  im.b[0x76] = 0x0e;
  im.b[0x77] = 0x1c;
  im.b[0x7c] = 0x21;
  im.b[0x7d] = 0x22;
  im.b[0x7e] = 0x11;
  im.b[0x7f] = 0x12;
  im.b[0x81] = 2;
  im.b[0x82] = 0x0f;
  im.b[0x83] = 0x0d;
  im.b[0x85] = 1;
  im.b[0x86] = 2;
  im.b[0x87] = 4;
  im.b[0x88] = 5;
  const uint8_t bias[6] = {6, 5, 4, 3, 2, 1};  // driver 1, driver 2, CCK, PSK, QAM, PA off
  // Six three-bit levels that all differ, so that each field of the two bias registers can be
  // traced to its byte.
  std::memcpy(&im.b[0x8b], bias, 6);
  ASSERT_EQ(load(a, im, true), 0);
  preset({0x9920, 0xa920, 0xa20c, 0xb20c, 0x9848, 0xa848, 0x9844, 0x9850, 0x9828, 0x9864, 0x99b8, 0x9824, 0x7808,
          0x78b4});
  // A value other than all ones. It shows that the second bias register keeps its own low 14 bits,
  // 0x1678, and is not given a copy of the first one's.
  regs_.regs[0x785c] = 0x12345678;
  ar5416_channel c = channel(2437);
  const uint64_t t0 = state().now_ns;
  a.ops->board_values_set(hw, &c);
  EXPECT_EQ(reg(0x9964), 0x12345678u) << "all 32 bits";
  EXPECT_EQ(reg(0x9960), 0x11111111u);
  EXPECT_EQ(reg(0xa960), 0x22222222u);
  EXPECT_EQ(reg(0x9920), ones_with(0x7ff, 0, 0x21 << 5 | 0x11));
  EXPECT_EQ(reg(0xa920), ones_with(0x7ff, 0, 0x22 << 5 | 0x12));
  EXPECT_EQ(reg(0xa20c), ~0x1f03fu | 4u << 12 | 1u);
  EXPECT_EQ(reg(0xb20c), ~0x1f03fu | 5u << 12 | 2u);
  EXPECT_EQ(reg(0x9848), ~0x1fff80u | 0x10u << 7 | 5u << 14);
  EXPECT_EQ(reg(0xa848), ~0x1fff80u | 0x11u << 7 | 6u << 14);
  EXPECT_EQ(reg(0x9844), ones_with(0x3f80, 7, 0x2d));
  EXPECT_EQ(reg(0x9850), ones_with(0xff, 0, 0xe2));
  EXPECT_EQ(reg(0x9834), 0x01010e0eu);
  EXPECT_EQ(reg(0x9828), ones_with(0xff0000, 16, 0x3a));
  EXPECT_EQ(reg(0x9864), ones_with(0xff000, 12, 0x1c));
  EXPECT_EQ(reg(0x99b8), ones_with(0xff, 0, 0x1c));
  // The fields run in the opposite order to the bytes: the last byte, 1, is lowest at bit 14 and
  // the first, 6, highest at bit 29. The low 14 bits of both registers are kept.
  const uint32_t b = 1u << 14 | 2u << 17 | 3u << 20 | 4u << 23 | 5u << 26 | 6u << 29;
  EXPECT_EQ(reg(0x7808), 0x3fffu | b);
  EXPECT_EQ(reg(0x785c), 0x1678u | b);
  EXPECT_EQ(reg(0x9824), ones_with(0xffff, 0, 0x0d0f));
  EXPECT_EQ(reg(0x78b4), ones_with(0xc0000000, 30, 2));
  EXPECT_EQ(state().now_ns - t0, 3 * 100000u) << "two bias writes and the PA bias, each paused";
}

class Ar9285Board : public Ar5416EepromBoard {
 protected:
  // Builds an image whose bias levels are packed two to a byte, low four bits first. The version
  // byte at 0x59 decides how many of them the driver reads, so the same data serves for all the
  // modal versions.
  image base(uint8_t version, uint8_t tx_gain = 0) {
    image im = blank(l9285_layout(), 3);
    im.b[0x1f] = tx_gain;
    im.put32(0x34, 0x11111111);
    im.put32(0x38, 0x12345678);
    im.b[0x3d] = 0x2d;
    im.b[0x3e] = 0x10;
    im.b[0x3f] = 5;
    im.b[0x40] = 0xe2;
    im.b[0x43] = 0x01;
    im.b[0x44] = 0x3a;
    im.b[0x45] = 0x0e;
    im.b[0x46] = 0x1c;
    im.b[0x4a] = 0x21;
    im.b[0x4b] = 0x11;
    im.b[0x4d] = 0x21;  // output bias 0 = 1, 1 = 2
    im.b[0x4e] = 0x76;  // driver bias 1: 6, 7
    im.b[0x50] = 0x0f;
    im.b[0x51] = 0x0d;
    im.b[0x53] = 1;
    im.b[0x54] = 4;
    im.b[0x56] = 7;
    im.b[0x57] = 10;
    im.b[0x58] = 0x54;  // driver bias 2: 4, 5
    im.b[0x59] = version;
    im.b[0x5a] = 0x43;  // output bias 2 = 3, 3 = 4
    im.b[0x5b] = 0xb5;  // output bias 4 = 5; diversity bits 4, 5, 7 set
    im.b[0x5c] = 0x21;  // driver bias 1: 1, 2
    im.b[0x5d] = 0xd3;  // driver bias 1: 3; diversity 2 = 0b1101
    im.b[0x5e] = 0x76;  // driver bias 2: 6, 7
    im.b[0x5f] = 0x01;  // driver bias 2: 1
    im.b[0x62] = 0xe3;  // desired scale 3
    return im;
  }
  void run(uint32_t mac, const image& im) {
    ar5416_hw* hw = make(mac);
    // A failed assertion here leaves only this helper and not the case that called it, so the
    // expectations that follow would then fail as well.
    ASSERT_EQ(load(l9285_layout(), im, true), 0);
    preset({0x9920, 0xa20c, 0xb20c, 0x9848, 0xa848, 0x99ac, 0x7828, 0x782c, 0x9844, 0x9850, 0x9828, 0x9864, 0x99b8,
            0x9824, 0xa278, 0xa394, 0xa3dc, 0xa27c, 0xa398, 0xa3e0});
    // Starts at 0 because the version 3 case expects a single bit to be set in it. The log is
    // emptied next, so that the write counts cover nothing but the board values.
    regs_.regs[0xa208] = 0;
    regs_.log.clear();
    ar5416_channel c = channel(2412);
    l9285_layout().ops->board_values_set(hw, &c);
  }
};

TEST_F(Ar9285Board, ModalVersionTwoAndThree) {
  run(0xc0, base(3));
  EXPECT_EQ(reg(0x9964), 0x12345678u);
  EXPECT_EQ(reg(0x9960), 0x11111111u);
  EXPECT_EQ(reg(0x9920), ones_with(0x7ff, 0, 0x21 << 5 | 0x11));
  // This chip has one chain, yet its values are expected in two register sets, 0xa20c with 0xb20c
  // and 0x9848 with 0xa848.
  for (uint32_t r : {0xa20cu, 0xb20cu}) EXPECT_EQ(reg(r), ~0x3fffffu | 4u << 12 | 1u | 10u << 17 | 7u << 6) << r;
  for (uint32_t r : {0x9848u, 0xa848u}) EXPECT_EQ(reg(r), ~0x1fff80u | 0x10u << 7 | 5u << 14) << r;
  // The diversity byte 0xd3 contributes 0b1101, split into 1 at bit 25 and 3 at bit 27. The set
  // bits of 0xb5's upper half show as bits 24 and 29 here and as bit 13 of 0xa208, while its clear
  // bit leaves bit 30 clear.
  EXPECT_EQ(reg(0x99ac), ~0x7f000000u | 1u << 24 | 1u << 25 | 3u << 27 | 1u << 29);
  EXPECT_EQ(reg(0xa208), 1u << 13);
  // Five output levels, 1 to 5, go down from bit 21, followed by the first three levels of driver
  // bias 1. The other two of these and the five levels of driver bias 2 are in 0x782c, which makes
  // 8 and 7 fields.
  EXPECT_EQ(reg(0x7828), 0xff000000u | 1u << 21 | 2u << 18 | 3u << 15 | 4u << 12 | 5u << 9 | 6u << 6 | 7u << 3 | 1u);
  EXPECT_EQ(reg(0x782c), 0x7ffu | 2u << 29 | 3u << 26 | 4u << 23 | 5u << 20 | 6u << 17 | 7u << 14 | 1u << 11);
  // Each field is its own read-modify-write: the first touches bits 23-21 only.
  EXPECT_EQ(regs_.writes_to(0x7828).front(), ones_with(0xe00000, 21, 1));
  EXPECT_EQ(regs_.writes_to(0x7828).size(), 8u);
  EXPECT_EQ(regs_.writes_to(0x782c).size(), 7u);
  EXPECT_EQ(reg(0x9844), ones_with(0x3f80, 7, 0x2d));
  EXPECT_EQ(reg(0x9850), ones_with(0xff, 0, 0xe2));
  EXPECT_EQ(reg(0x9834), 0x01010e0eu);
  EXPECT_EQ(reg(0x9828), ones_with(0xff0000, 16, 0x3a));
  EXPECT_EQ(reg(0x9864), ones_with(0xff000, 12, 0x1c));
  EXPECT_EQ(reg(0x99b8), ones_with(0xff, 0, 0x1c));
  EXPECT_EQ(reg(0x9824), ones_with(0xffff, 0, 0x0d0f));
  // Six fields of five bits, each holding the desired scale of 3. The top two bits of these
  // registers are not part of any field and stay ones.
  const uint32_t six = 3u | 3u << 5 | 3u << 10 | 3u << 15 | 3u << 20 | 3u << 25;
  for (uint32_t r : {0xa278u, 0xa394u, 0xa3dcu}) EXPECT_EQ(reg(r), 0xc0000000u | six) << r;
  EXPECT_EQ(reg(0xa27c), ~0xf83ffu | 3u | 3u << 5 | 3u << 15);
  for (uint32_t r : {0xa398u, 0xa3e0u}) EXPECT_EQ(reg(r), ~0x3ffu | 3u | 3u << 5) << r;

  // Version 2: the same bias values, no diversity bits.
  run(0xc0, base(2));
  EXPECT_EQ(reg(0x7828), 0xff000000u | 1u << 21 | 2u << 18 | 3u << 15 | 4u << 12 | 5u << 9 | 6u << 6 | 7u << 3 | 1u);
  EXPECT_TRUE(regs_.writes_to(0x99ac).empty());
  EXPECT_TRUE(regs_.writes_to(0xa208).empty());
}

TEST_F(Ar9285Board, OlderModalVersionsTheAr9271AndTheGainKind) {
  {
    SCOPED_TRACE("version 1: the high nibble four times");
    run(0xc0, base(1));
    // The output levels are 1 from the low half of 0x21 and then 2 for the other four, and driver
    // bias 1 is 6 followed by 7. In version 0 just the low half is used, for all five levels.
    EXPECT_EQ(reg(0x7828), 0xff000000u | 1u << 21 | 2u << 18 | 2u << 15 | 2u << 12 | 2u << 9 | 6u << 6 | 7u << 3 | 7u);
    EXPECT_EQ(reg(0x782c), 0x7ffu | 7u << 29 | 7u << 26 | 4u << 23 | 5u << 20 | 5u << 17 | 5u << 14 | 5u << 11);
  }
  {
    SCOPED_TRACE("version 0: driver bias 2 takes driver bias 1's value");
    run(0xc0, base(0));
    EXPECT_EQ(reg(0x7828), 0xff000000u | 1u << 21 | 1u << 18 | 1u << 15 | 1u << 12 | 1u << 9 | 6u << 6 | 6u << 3 | 6u);
    EXPECT_EQ(reg(0x782c), 0x7ffu | 6u << 29 | 6u << 26 | 6u << 23 | 6u << 20 | 6u << 17 | 6u << 14 | 6u << 11);
  }
  {
    SCOPED_TRACE("the AR9271's five fields");
    run(0x140, base(2));
    // This chip has one field each for three output levels and the two driver levels. From the
    // same data they are 1, 2 and 3, driver bias 1 at 6 in bit 21, and driver bias 2 at 4 in the
    // top of 0x782c.
    EXPECT_EQ(reg(0x7828), ~0xfff000u | 1u << 18 | 2u << 15 | 3u << 12 | 6u << 21);
    EXPECT_EQ(reg(0x782c), ~0xe0000000u | 4u << 29);
  }
  {
    SCOPED_TRACE("transmit-gain kind 1: no desired-scale registers");
    run(0xc0, base(2, 1));
    for (uint32_t r : {0xa278u, 0xa394u, 0xa3dcu, 0xa27cu, 0xa398u, 0xa3e0u})
      EXPECT_TRUE(regs_.writes_to(r).empty()) << r;
  }
  {
    SCOPED_TRACE("minor revision 2: attenuation 23, no band-switch values");
    image im = base(2);
    im.put16(0x04, 14 << 12 | 2);
    run(0xc0, im);
    EXPECT_TRUE(regs_.writes_to(0xa20c).empty());
    EXPECT_EQ(reg(0x9848), ~0x1fff80u | 23u << 7 | 5u << 14);
    EXPECT_EQ(reg(0x9824), ones_with(0xffff, 0, 0x0d0f));
  }
}

// ---- Transmit power ----

// The 32 PDADC registers of a chain as the chip packs them.
std::vector<uint32_t> pdadc_words(const std::vector<uint8_t>& p) {
  std::vector<uint32_t> w;
  // Four entries to a register, the lowest index in the lowest byte. The top byte is widened to
  // unsigned before the shift, because a value of 0x80 or more shifted by 24 would overflow a
  // signed int.
  for (size_t i = 0; i < 128; i += 4) w.push_back(p[i] | p[i + 1] << 8 | p[i + 2] << 16 | uint32_t(p[i + 3]) << 24);
  return w;
}

// The AR9280 vector of the two-gain PDADC test.
std::vector<uint8_t> two_gain_pdadc() {
  return pad(ramp(0, 0, 5) + ramp(0, 4, 19) + ramp(84, 0, 1) + ramp(18, 4, 19) + ramp(94, 4, 4));
}

class Ar5416EepromPower : public Ar5416Eeprom {
 protected:
  std::vector<uint32_t> pdadc_regs(uint32_t base) {
    std::vector<uint32_t> w;
    for (uint32_t i = 0; i < 32; ++i) w.push_back(reg(base + 4 * i));
    return w;
  }
  // Looks at the whole log since it was last emptied. A case that expects a register to stay
  // untouched by a second call therefore has to clear the log between the two calls.
  bool written(uint32_t r) const { return !regs_.writes_to(r).empty(); }

  // A default-layout image for 2.4 GHz: one pier set of two gains at
  // 2412, 2437 and 2472 MHz; targets at 2412 MHz only; OFDM limited to 38
  // and HT20 to 33 by the conformance-test entries of class 0x10.
  static image default_power_image(uint16_t minor) {
    image im = blank(def_layout(), minor);
    im.b[0x29] = 0xfb;  // power-table offset -5
    const uint32_t m = 0xe8;
    im.b[m + 0x26] = 0x06;
    im.b[m + 0x2e] = 4;
    im.b[m + 0x32] = 5;
    im.b[m + 0x33] = 7;
    const uint8_t piers[4] = {112, 137, 172, 0xff};
    std::memcpy(&im.b[0x158], piers, 4);
    for (uint32_t c = 0; c < 3; ++c) {
      const std::vector<uint8_t> rec = pier_records(4);
      // A chain's four pier records take 4 * 40 = 160 bytes. All three chains get the same data,
      // so a table written for another chain can be compared directly with chain 0's.
      std::memcpy(&im.b[0x51c + c * 160], rec.data(), rec.size());
    }
    const uint8_t cck[5] = {112, 40, 40, 40, 40}, ofdm[5] = {112, 44, 40, 36, 32};
    const uint8_t ht20[9] = {112, 50, 46, 42, 38, 34, 30, 26, 22};
    std::memcpy(&im.b[0x7b4], cck, 5);
    std::memcpy(&im.b[0x7c3], ofdm, 5);
    std::memcpy(&im.b[0x7d7], ht20, 9);
    // The unused targets must be 0xff. Left at 0 they would be read as calibrated entries at the
    // bottom of the band.
    for (uint32_t i = 1; i < 3; ++i) im.b[0x7b4 + 5 * i] = 0xff;
    for (uint32_t i = 1; i < 4; ++i) {
      im.b[0x7c3 + 5 * i] = 0xff;
      im.b[0x7d7 + 9 * i] = 0xff;
    }
    // Class 0x10 with mode 2 for OFDM and mode 5 for HT20. There is no entry for CCK, mode 1. The
    // first entry's edges are flagged at 2400, so 2412 between the edges gets 38; the second is
    // exactly on 2412 and gives 33.
    im.b[0x81f] = 0x12;
    im.b[0x820] = 0x15;
    const uint8_t e0[5] = {100, 0x40 | 38, 120, 38, 0xff}, e1[3] = {112, 33, 0xff};
    std::memcpy(&im.b[0x837], e0, 5);
    std::memcpy(&im.b[0x837 + 48], e1, 3);
    return im;
  }
};

TEST_F(Ar5416EepromPower, DefaultLayoutOnTheAr9280) {
  const layout_def d = def_layout();
  ar5416_hw* hw = make(0x80);
  ASSERT_EQ(load(d, default_power_image(22), true), 0);
  regs_.regs[0xa258] = 0xffffffff;
  ar5416_channel c = channel(2412);
  d.ops->tx_power_set(hw, &c, 0x10, 0, 40, 63, false);
  // Gains 2 and 1 (mask 0x6), two of them.
  EXPECT_EQ(reg(0xa258), ~0x3fc000u | 1u << 14 | 2u << 16 | 1u << 18);
  EXPECT_EQ(reg(0xa26c), 4u | 20u << 4 | 35u << 10 | 35u << 16 | 35u << 22);
  EXPECT_EQ(pdadc_regs(0xa280), pdadc_words(two_gain_pdadc()));
  EXPECT_FALSE(written(0xb26c)) << "one calibrated chain";
  EXPECT_FALSE(written(0xb280));
  // Rates: OFDM 38 38 36 32 (limited to 38), CCK 40 (no entry for mode 1),
  // HT20 33 x5 30 26 22; each raised by 10 for the offset of -5.
  EXPECT_EQ(reg(0x9934), 0x30303030u);
  EXPECT_EQ(reg(0x9938), 0x2a2e3030u);
  // The second-lowest byte is not a CCK rate: it repeats the 6 Mb/s power, 0x30, among CCK's 40 +
  // 10 = 0x32.
  EXPECT_EQ(reg(0xa234), 0x32323032u);
  EXPECT_EQ(reg(0xa238), 0x32323232u);
  EXPECT_EQ(reg(0xa38c), 0x2b2b2b2bu);
  EXPECT_EQ(reg(0xa390), 0x2024282bu);
  EXPECT_EQ(reg(0xa3c8), 7u << 6 | 5u);
  EXPECT_EQ(hw->regulatory.max_power, 38) << "the 6 Mb/s rate";

  // With the test flag: the largest rate, and no rate registers.
  regs_.log.clear();
  // With the flag the rates are worked out but not written. The largest is CCK's 40, where the
  // ordinary call reported the 6 Mb/s rate's 38. The boundaries and the table are written all the
  // same.
  d.ops->tx_power_set(hw, &c, 0x10, 0, 40, 63, true);
  EXPECT_EQ(hw->regulatory.max_power, 40);
  for (uint32_t r : {0x9934u, 0x9938u, 0xa234u, 0xa238u, 0xa38cu, 0xa390u, 0xa3c8u}) EXPECT_FALSE(written(r)) << r;
  EXPECT_TRUE(written(0xa26c));
}

TEST_F(Ar5416EepromPower, DefaultLayoutPowerOffsetAndOldImages) {
  const layout_def d = def_layout();
  {
    SCOPED_TRACE("AR9280 with a power-table offset of -3: boundaries and table down by 4, rates up by 6");
    ar5416_hw* hw = make(0x80);
    image im = default_power_image(22);
    im.b[0x29] = 0xfd;
    ASSERT_EQ(load(d, im, false), 0);
    ar5416_channel c = channel(2412);
    d.ops->tx_power_set(hw, &c, 0x10, 0, 40, 63, false);
    // The table's own offset is -5, so -3 is 2 dB or 4 entries away: 20 and 35 become 16 and 31,
    // and the table is moved by the same 4. The rates are raised by 2 * 3 = 6, so 38 becomes 44,
    // 0x2c.
    EXPECT_EQ(reg(0xa26c), 4u | 16u << 4 | 31u << 10 | 31u << 16 | 31u << 22);
    std::vector<uint8_t> moved = two_gain_pdadc();
    moved.erase(moved.begin(), moved.begin() + 4);
    moved.resize(128, moved.back());
    EXPECT_EQ(pdadc_regs(0xa280), pdadc_words(moved));
    EXPECT_EQ(reg(0x9934), 0x2c2c2c2cu);
  }
  {
    SCOPED_TRACE("a large overlap limits every boundary to 63 - overlap");
    ar5416_hw* hw = make(0x80);
    image im = default_power_image(22);
    im.b[0xe8 + 0x2e] = 40;
    ASSERT_EQ(load(d, im, false), 0);
    ar5416_channel c = channel(2412);
    d.ops->tx_power_set(hw, &c, 0x10, 0, 40, 63, false);
    // The shift drops the overlap field, which has four bits and cannot hold 40. The first
    // boundary, 20, is already below the limit and stays, while 35 is cut to 23.
    EXPECT_EQ(reg(0xa26c) >> 4, 20u | 23u << 6 | 23u << 12 | 23u << 18) << "overlap 40: at most 23";
  }
  {
    SCOPED_TRACE("minor revision 1: the overlap from the chip, the offset -5 whatever the image says");
    ar5416_hw* hw = make(0x40, 1);
    image im = default_power_image(1);
    im.b[0x29] = 0x10;
    ASSERT_EQ(load(d, im, false), 0);
    // The low four bits, 3, are the overlap that the chip already holds. An image this old does
    // not supply one, so the driver has to read the register before it writes the boundaries.
    regs_.regs[0xa26c] = 0xfffffff3;
    ar5416_channel c = channel(2412);
    d.ops->tx_power_set(hw, &c, 0x10, 0, 40, 63, false);
    EXPECT_EQ(reg(0xa26c) & 0xf, 3u);
    EXPECT_EQ(reg(0x9934), 0x26262626u) << "no offset outside the AR9280";
    EXPECT_EQ(reg(0xa3c8), 7u << 6 | 5u);
  }
  {
    SCOPED_TRACE("minor revision 1: the limit starts again at every mode");
    ar5416_hw* hw = make(0x40, 1);
    image im = default_power_image(1);
    // A no-limit class: OFDM's 38 carries into HT20 unless it restarts.
    im.b[0x820] = 0;
    ASSERT_EQ(load(d, im, false), 0);
    ar5416_channel c = channel(2412);
    d.ops->tx_power_set(hw, &c, 0xe0, 0, 63, 63, false);
    // The class 0xe0 takes the smallest matching entry, which gives OFDM 38. HT20 has no entry now
    // and starts again from 63, so its targets 50, 46, 42 and 38 pass uncut.
    EXPECT_EQ(reg(0xa38c), 0x262a2e32u) << "HT20 at 50 46 42 38, under the HT20 mode's own 63";
  }
}

TEST_F(Ar5416EepromPower, DefaultLayoutCarriesTheLimitOnNewImages) {
  const layout_def d = def_layout();
  ar5416_hw* hw = make(0x40, 1);
  image im = default_power_image(3);
  im.b[0x820] = 0;
  ASSERT_EQ(load(d, im, false), 0);
  ar5416_channel c = channel(2412);
  d.ops->tx_power_set(hw, &c, 0xe0, 0, 63, 63, false);
  // The same image as in the previous case but with minor revision 3. The limit is no longer reset
  // between modes, so HT20 gets OFDM's 38, and only the targets of 34 and less in the next
  // register remain as they were.
  EXPECT_EQ(reg(0xa38c), 0x26262626u) << "HT20 under OFDM's 38, carried";
  EXPECT_EQ(reg(0xa390), 22u << 24 | 26u << 16 | 30u << 8 | 34u);
}

TEST_F(Ar5416EepromPower, DefaultLayoutChainsAndOffsets) {
  const layout_def d = def_layout();
  {
    SCOPED_TRACE("three chains and a scaled power of 8: nothing is left");
    ar5416_hw* hw = make(0x40, 1);
    hw->cur_tx_chainmask = 7;
    image im = default_power_image(22);
    im.b[0x13] = 7;
    ASSERT_EQ(load(d, im, false), 0);
    ar5416_channel c = channel(2412);
    d.ops->tx_power_set(hw, &c, 0x10, 0, 8, 63, false);
    // Three chains cost 10 half-dB units. 8 - 10 is below 0 and has to become 0; stored as a byte
    // it would wrap to 254 and count as a very high power.
    EXPECT_EQ(reg(0x9934), 0u);
    EXPECT_EQ(reg(0xa234), 0u);
    EXPECT_EQ(reg(0xa38c), 0u);
    EXPECT_EQ(hw->regulatory.max_power, 10) << "0, grown by 10 for three chains";
  }
  {
    SCOPED_TRACE("two chains: 6 less, 6 more; chain mask 5 exchanges chains 1 and 2");
    ar5416_hw* hw = make(0x40, 1);
    hw->cur_tx_chainmask = 5;
    image im = default_power_image(22);
    im.b[0x13] = 7;
    ASSERT_EQ(load(d, im, false), 0);
    ar5416_channel c = channel(2412);
    d.ops->tx_power_set(hw, &c, 0x10, 0, 40, 63, false);
    // The chain count comes from the number of bits in the mask, so mask 5 is two chains and costs
    // 6: 40 - 6 = 34, 0x22. The reported maximum adds the 6 back.
    EXPECT_EQ(reg(0x9934), 0x22222222u) << "40 - 6";
    EXPECT_EQ(hw->regulatory.max_power, 40);
    for (uint32_t r : {0xa26cu, 0xb26cu, 0xc26cu}) EXPECT_TRUE(written(r)) << r;
    EXPECT_EQ(pdadc_regs(0xc280), pdadc_regs(0xa280)) << "chain 1 at +0x2000";
  }
  {
    SCOPED_TRACE("an AR5416 of revision 0: boundary 23, and only chain 0's boundaries");
    ar5416_hw* hw = make(0xc, 0);
    image im = default_power_image(22);
    im.b[0x13] = 7;
    ASSERT_EQ(load(d, im, false), 0);
    ar5416_channel c = channel(2412);
    d.ops->tx_power_set(hw, &c, 0x10, 0, 40, 63, false);
    EXPECT_EQ(reg(0xa26c), 4u | 23u << 4 | 35u << 10 | 35u << 16 | 35u << 22);
    EXPECT_FALSE(written(0xb26c));
    EXPECT_FALSE(written(0xc26c));
    EXPECT_TRUE(written(0xb280) && written(0xc280)) << "every chain's table";
  }
  {
    SCOPED_TRACE("an antenna gain above the regulatory maximum leaves 0, not a wrapped byte");
    ar5416_hw* hw = make(0x40, 1);
    image im = default_power_image(22);
    // The antenna gain of chain 0 is taken off the maximum of 40, which would leave -10.
    im.b[0xe8 + 0x10] = 50;
    ASSERT_EQ(load(d, im, false), 0);
    ar5416_channel c = channel(2412);
    d.ops->tx_power_set(hw, &c, 0x10, 0, 40, 63, false);
    EXPECT_EQ(reg(0x9934), 0u);
  }
  {
    SCOPED_TRACE("a large offset keeps the rates inside their 6-bit fields");
    ar5416_hw* hw = make(0x80);
    image im = default_power_image(22);
    im.b[0x29] = 30;
    ASSERT_EQ(load(d, im, false), 0);
    ar5416_channel c = channel(2412);
    d.ops->tx_power_set(hw, &c, 0x10, 0, 40, 63, false);
    // An offset of 30 lowers the rates by 60. The other end follows: 38 + 64 = 102 does not fit in
    // six bits and is held at 63, where masking alone would have left 38.
    EXPECT_EQ(reg(0x9934), 0u) << "38 - 60 is nothing";
    im.b[0x29] = 0xe0;  // -32: up by 64
    ASSERT_EQ(load(d, im, false), 0);
    d.ops->tx_power_set(hw, &c, 0x10, 0, 40, 63, false);
    EXPECT_EQ(reg(0x9934), 0x3f3f3f3fu) << "at most 63";
  }
}

TEST_F(Ar5416EepromPower, DefaultLayoutFiveGigahertz) {
  const layout_def d = def_layout();
  ar5416_hw* hw = make(0x40, 1);
  image im = blank(d, 22);
  const uint32_t m = 0x80;
  im.b[m + 0x26] = 0x06;
  im.b[m + 0x2e] = 4;
  const uint8_t piers[8] = {76, 84, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  std::memcpy(&im.b[0x150], piers, 8);
  std::memset(&im.b[0x158], 0xff, 4);
  const std::vector<uint8_t> rec = pier_records(8, 2);
  // Only chain 0 is filled, which is enough because `blank` calibrates a single chain. On this
  // band a chain has eight piers, and the six unused ones are marked 0xff in the frequency list.
  std::memcpy(&im.b[0x15c], rec.data(), rec.size());
  const uint8_t ofdm[5] = {76, 44, 40, 36, 32}, ht20[9] = {76, 50, 46, 42, 38, 34, 30, 26, 22};
  std::memcpy(&im.b[0x6fc], ofdm, 5);
  std::memcpy(&im.b[0x724], ht20, 9);
  for (uint32_t i = 1; i < 8; ++i) im.b[0x6fc + 5 * i] = im.b[0x724 + 9 * i] = 0xff;
  // 2.4 GHz targets that would show if the wrong band were read.
  std::memset(&im.b[0x7b4], 60, 0x81f - 0x7b4);
  im.b[0x81f] = 0x10;
  // On 5 GHz the modes are 0 for OFDM and 6 for HT20. Both entries have flagged edges at 5180 and
  // 5240, so 5200 between them gets 38 and 33.
  im.b[0x820] = 0x16;
  const uint8_t e0[5] = {76, 0x40 | 38, 88, 38, 0xff}, e1[5] = {76, 0x40 | 33, 88, 33, 0xff};
  std::memcpy(&im.b[0x837], e0, 5);
  std::memcpy(&im.b[0x837 + 48], e1, 5);
  ASSERT_EQ(load(d, im, false), 0);
  // 5200 MHz (byte 80) halfway between the piers: gain 0's table is
  // (4 (4 + 4k) + 4 (4k)) / 8 = 2 + 4k over [12, 50].
  ar5416_channel c = channel(5200);
  d.ops->tx_power_set(hw, &c, 0x10, 0, 63, 63, false);
  EXPECT_EQ(reg(0xa26c), 4u | 20u << 4 | 35u << 10 | 35u << 16 | 35u << 22);
  // This chip starts gain 0 at its first table entry, without the run of zeros that the AR9280
  // has. The target index 20 + 4 - 6 = 18 gives 18 entries from 2 to 70, then one step past the
  // table's last value of 78, which is 82.
  EXPECT_EQ(pdadc_regs(0xa280), pdadc_words(pad(ramp(2, 4, 18) + ramp(82, 0, 1) + ramp(18, 4, 19) + ramp(94, 4, 4))));
  // No offset is applied on this chip, so the registers hold the limited targets themselves: 38 is
  // 0x26, and HT20's 33 is 0x21.
  EXPECT_EQ(reg(0x9934), 0x26262626u);
  EXPECT_EQ(reg(0x9938), 0x20242626u);
  EXPECT_EQ(reg(0xa38c), 0x21212121u);
  EXPECT_EQ(reg(0xa390), 0x161a1e21u);
  EXPECT_FALSE(written(0xa234)) << "no CCK rates on 5 GHz";
  EXPECT_FALSE(written(0xa238));
  EXPECT_EQ(hw->regulatory.max_power, 38);
}

TEST_F(Ar5416EepromPower, Ar9280OpenLoop) {
  const layout_def d = def_layout();
  ar5416_hw* hw = make(0x80);
  // Gain i has the value 4 * i, so the index expected in the register can be worked out from the
  // PCDAC: 30 leads to index 8, which is 32, and 50 to index 13, which is 52.
  for (uint32_t i = 0; i < 22; ++i) hw->tcomp_base_gains[i] = 4 * i;
  image im = default_power_image(22);
  im.b[0x24] = 1;
  uint8_t* r0 = &im.b[0x51c];
  // In open loop a pier record is read differently: the power is at 0, the reference temperature
  // at 10 and the PCDAC at 20. The second pier follows 40 bytes later.
  r0[0] = 20;
  r0[10] = 0x55;
  r0[20] = 30;
  r0[40] = 30;  // the second pier: power 30, PCDAC 50
  r0[60] = 50;
  ASSERT_EQ(load(d, im, false), 0);
  ar5416_channel c = channel(2412);
  d.ops->tx_power_set(hw, &c, 0x10, 0, 40, 63, false);
  EXPECT_EQ(hw->tcomp_reset_temp, 0x55u);
  EXPECT_EQ(reg(0xa270), 3u << 24);
  EXPECT_EQ(reg(0xb270), 3u << 24);
  EXPECT_EQ(reg(0xa274), 8u << 19) << "the first gain at or above PCDAC 30: 32";
  // Open loop has fixed boundaries. Unpacked as `ar5416_eep_boundary_word` packs them, they are an
  // overlap of 6 and four boundaries of 56.
  EXPECT_EQ(reg(0xa26c), 0x0e38e386u);
  std::vector<uint8_t> p(128, 0xff);
  // The table is a step from 0 to 0xff at half the pier's power: 20 / 2 = 10 zeros. Between the
  // piers the mean of 20 and 30 is 25, which gives the 12 zeros expected further down.
  std::fill(p.begin(), p.begin() + 10, 0);
  EXPECT_EQ(pdadc_regs(0xa280), pdadc_words(p));
  EXPECT_EQ(reg(0xa234), 0x30303030u) << "CCK two lower: 48 48, 48 for the rate at 6 Mb/s, 48";
  EXPECT_EQ(reg(0xa238), 0x30303030u);
  // Between the first two piers: the second's PCDAC, the mean power.
  c = channel(2422);
  d.ops->tx_power_set(hw, &c, 0x10, 0, 40, 63, false);
  EXPECT_EQ(reg(0xa274), 13u << 19);
  std::fill(p.begin(), p.end(), 0xff);
  std::fill(p.begin(), p.begin() + 12, 0);
  EXPECT_EQ(pdadc_regs(0xa280), pdadc_words(p));
  // A PCDAC above every gain: the last index.
  for (uint32_t i = 0; i < 22; ++i) hw->tcomp_base_gains[i] = 0;
  c = channel(2412);
  d.ops->tx_power_set(hw, &c, 0x10, 0, 40, 63, false);
  // With every gain at 0 the search finds none that reaches 30. It must stop at index 21, the last
  // of the 22 entries.
  EXPECT_EQ(reg(0xa274), 21u << 19);
}

class Ar9287Power : public Ar5416EepromPower {
 protected:
  static image power_image(bool open_loop) {
    image im = blank(l9287_layout(), 3);
    im.b[0x13] = 3;
    // The flag selects how the driver reads the pier records, so the loop below fills them to
    // match. In open loop each has a signed power and a temperature; in closed loop it has one
    // intercept for each gain, powers at 0 and 1 and VPDs at 4 and 5.
    im.b[0x1f] = open_loop;
    im.b[0x20] = 0xfb;
    im.b[0x7a] = 0x06;
    im.b[0x80] = 4;
    const uint8_t piers[3] = {112, 137, 172};
    std::memcpy(&im.b[0xc3], piers, 3);
    const int8_t powers[2][3] = {{10, 20, -10}, {11, -7, 0}};
    for (uint32_t c = 0; c < 2; ++c)
      for (uint32_t p = 0; p < 3; ++p) {
        uint8_t* r = &im.b[0xc6 + c * 120 + p * 40];
        r[0] = uint8_t(powers[c][p]);
        r[10] = uint8_t(0x40 + c);
        if (!open_loop) {
          r[0] = 20;  // gain 0 power
          r[1] = 30;  // gain 1 power
          r[4] = 60;  // gain 0 VPD
          r[5] = 90;  // gain 1 VPD
        }
      }
    const uint8_t cck[5] = {112, 40, 40, 40, 40}, ofdm[5] = {112, 44, 40, 36, 32};
    const uint8_t ht20[9] = {112, 50, 46, 42, 38, 34, 30, 26, 22};
    for (uint32_t i = 0; i < 3; ++i) {
      std::memcpy(&im.b[0x1b6 + 5 * i], cck, 5);
      std::memcpy(&im.b[0x1c5 + 5 * i], ofdm, 5);
      std::memcpy(&im.b[0x1d4 + 9 * i], ht20, 9);
      // Puts distinct frequencies, 112, 142 and 172, over the 112 just copied, while the powers
      // stay the same. The target powers are therefore the same wherever the channel lies.
      im.b[0x1b6 + 5 * i] = im.b[0x1c5 + 5 * i] = im.b[0x1d4 + 9 * i] = uint8_t(112 + 30 * i);
    }
    // Entry 0 (OFDM, class 0x10): one chain 20, two chains 30; entry 1
    // (HT20): one chain 10, two chains 25.
    im.b[0x20a] = 0x12;
    im.b[0x20b] = 0x15;
    const uint8_t edges[32] = {112, 20, 0xff, 0, 0, 0, 0, 0, 112, 30, 0xff, 0, 0, 0, 0, 0,
                               112, 10, 0xff, 0, 0, 0, 0, 0, 112, 25, 0xff, 0, 0, 0, 0, 0};
    std::memcpy(&im.b[0x216], edges, 32);
    return im;
  }
};

TEST_F(Ar9287Power, OpenLoopPiers) {
  const layout_def a = l9287_layout();
  ar5416_hw* hw = make(0x180);
  ASSERT_EQ(load(a, power_image(true), true), 0);
  regs_.regs[0xa398] = regs_.regs[0xb398] = 0xffffffff;
  struct row {
    uint16_t freq;
    uint32_t chain0, chain1;
  };
  // Chain 0's piers 10, 20, -10; chain 1's 11, -7, 0.
  const row rows[] = {{2437, 20, uint32_t(-7) & 0xff}, {2452, 5, uint32_t(-3) & 0xff}, {2412, 10, 11}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.freq);
    ar5416_channel c = channel(r.freq);
    a.ops->tx_power_set(hw, &c, 0x10, 0, 60, 63, false);
    EXPECT_EQ(reg(0xa398), ones_with(0xff0000, 16, r.chain0));
    EXPECT_EQ(reg(0xb398), ones_with(0xff0000, 16, r.chain1)) << "a signed mean, truncated";
  }
  EXPECT_EQ(reg(0xa270) >> 24, 3u);
  EXPECT_EQ(reg(0xb270) >> 24, 3u);
  EXPECT_FALSE(written(0xa26c)) << "no boundaries in open loop";
  EXPECT_FALSE(written(0xa280));
  EXPECT_EQ(hw->tcomp_reset_temp, 0x40u);

  // An unused third pier: above the second, the second alone.
  image im = power_image(true);
  // The channel at 2472 would match the third pier exactly. With that pier unused, the second
  // pier's 20 is taken as it is, with no mean.
  im.b[0xc5] = 0xff;
  ASSERT_EQ(load(a, im, false), 0);
  ar5416_channel c3 = channel(2472);
  a.ops->tx_power_set(hw, &c3, 0x10, 0, 60, 63, false);
  EXPECT_EQ(reg(0xa398), ones_with(0xff0000, 16, 20));

  // One chain in the image: chain 1's register keeps its value.
  im = power_image(true);
  // The chains written follow the mask in the image, not the one in the record: with mask 3 in the
  // image chain 1 was written above, although `make` sets a single active chain.
  im.b[0x13] = 1;
  ASSERT_EQ(load(a, im, false), 0);
  regs_.log.clear();
  ar5416_channel c = channel(2437);
  a.ops->tx_power_set(hw, &c, 0x10, 0, 60, 63, false);
  EXPECT_TRUE(written(0xa398));
  EXPECT_FALSE(written(0xb398));
}

TEST_F(Ar9287Power, RatesAndTheTwoChainConformanceGroup) {
  const layout_def a = l9287_layout();
  ar5416_hw* hw = make(0x180);
  hw->cur_tx_chainmask = 3;
  ASSERT_EQ(load(a, power_image(true), false), 0);
  ar5416_channel c = channel(2412);
  a.ops->tx_power_set(hw, &c, 0x10, 0, 60, 63, false);
  // Scaled power 60 - 6 = 54; OFDM limited to 30, HT20 to 25, CCK 40; + 10.
  EXPECT_EQ(reg(0x9934), 0x28282828u);
  EXPECT_EQ(reg(0x9938), 0x28282828u);
  EXPECT_EQ(reg(0xa234), 0x32322832u);
  EXPECT_EQ(reg(0xa238), 0x32323232u);
  EXPECT_EQ(reg(0xa38c), 0x23232323u);
  EXPECT_EQ(reg(0xa390), 0x20232323u) << "MCS 7 at 22 + 10";
  EXPECT_FALSE(written(0xa3c8));
  EXPECT_EQ(hw->regulatory.max_power, 40) << "the 1 Mb/s rate, no growth for chains";
  // One chain: the first group.
  hw->cur_tx_chainmask = 1;
  // With one chain the first group limits OFDM to 20. The test flag makes the call report the
  // largest rate, so the registers still hold the values of the two-chain call.
  a.ops->tx_power_set(hw, &c, 0x10, 0, 60, 63, true);
  EXPECT_EQ(hw->regulatory.max_power, 40) << "the largest rate: CCK's 40 over OFDM's 20";
  hw->cur_tx_chainmask = 7;
  a.ops->tx_power_set(hw, &c, 0x10, 0, 20, 63, false);
  EXPECT_EQ(reg(0x9934), 0x14141414u) << "three chains: 20 - 10, plus 10";
  // The larger of the two signed antenna gains: 6, not -4 read as 252.
  image im = power_image(true);
  // The gains are signed bytes. 0xfc is -4, and if it were read as 252 it would win the comparison
  // and bring every rate down to 0.
  im.b[0x6c] = 0xfc;
  im.b[0x6d] = 6;
  ASSERT_EQ(load(a, im, false), 0);
  hw->cur_tx_chainmask = 1;
  a.ops->tx_power_set(hw, &c, 0x10, 0, 20, 63, false);
  EXPECT_EQ(reg(0x9934), 0x18181818u) << "20 - 6, plus 10";
  hw->cur_tx_chainmask = 7;
  // 5 GHz is not calibrated: every rate 0.
  c = channel(5180);
  a.ops->tx_power_set(hw, &c, 0x10, 0, 60, 63, false);
  // A rate of 0 is still raised by the table offset, which gives 10 in every field. The reported
  // maximum is taken before that and is 0.
  EXPECT_EQ(reg(0x9934), 0x0a0a0a0au);
  EXPECT_EQ(hw->regulatory.max_power, 0);
  // CCK targets of 58: raised by 10 they are held at 63, which the 6-bit
  // fields hold (68 would read 4).
  // OFDM targets below every limit show the OFDM table: 10, 9, 8, 7.
  im = power_image(true);
  // Four different low targets, none of which any limit touches. Raised by 10 they appear in the
  // registers as 0x14, 0x13, 0x12 and 0x11, which also shows the order of the rates.
  const uint8_t low_ofdm[4] = {10, 9, 8, 7};
  for (uint32_t i = 0; i < 3; ++i) {
    std::memset(&im.b[0x1b6 + 5 * i + 1], 58, 4);
    std::memcpy(&im.b[0x1c5 + 5 * i + 1], low_ofdm, 4);
  }
  ASSERT_EQ(load(a, im, false), 0);
  hw->cur_tx_chainmask = 1;
  c = channel(2412);
  a.ops->tx_power_set(hw, &c, 0x10, 0, 63, 63, false);
  EXPECT_EQ(reg(0xa238), 0x3f3f3f3fu);
  EXPECT_EQ(reg(0x9934), 0x14141414u);
  EXPECT_EQ(reg(0x9938), 0x11121314u);
}

TEST_F(Ar9287Power, ClosedLoopSingleIntercepts) {
  const layout_def a = l9287_layout();
  ar5416_hw* hw = make(0x180);
  image im = power_image(false);
  im.b[0x20] = 0xfd;  // offset -3: the table moves down by 4
  ASSERT_EQ(load(a, im, false), 0);
  ar5416_channel c = channel(2412);
  a.ops->tx_power_set(hw, &c, 0x10, 0, 60, 63, false);
  // Gain 0 flat at 60 from power 20, gain 1 flat at 90 from power 30:
  // boundaries (20 + 30) / 4 = 12 and 30 / 2 = 15.
  EXPECT_EQ(reg(0xa26c), 4u | 12u << 4 | 15u << 10 | 15u << 16 | 15u << 22);
  EXPECT_FALSE(written(0xb26c)) << "chain 0 alone writes the boundaries";
  EXPECT_TRUE(written(0xb280)) << "chain 1's table";
  // Gain 0: from -10 to -1 at 60 - 10 ... 59, then 60, then 61 to 64 up
  // to its target 12 + 4 - 10 = 6; gain 1 from 12 - 15 - 4 + 1 = -6:
  // 84 ... 89, 90, 91 to 94 up to its target 15 + 4 - 15 = 4; all of it
  // moved down by 4.
  std::vector<uint8_t> p = ramp(50, 1, 10) + ramp(60, 0, 1) + ramp(61, 1, 6) + ramp(84, 1, 6) + ramp(90, 0, 1) +
                           ramp(91, 1, 4);
  // Gain 0 covers the indexes -10 to 6 and gain 1 the indexes -6 to 4, 17 and 11 entries. The last
  // value then fills the 128 entries before the move. Padding again after the first four are
  // dropped is right because the tail is flat by then.
  p = pad(p);
  p.erase(p.begin(), p.begin() + 4);
  p.resize(128, p.back());
  EXPECT_EQ(pdadc_regs(0xa280), pdadc_words(p));
}

TEST_F(Ar5416EepromPower, Ar9285) {
  const layout_def b = l9285_layout();
  ar5416_hw* hw = make(0xc0);
  image im = blank(b, 3);
  im.b[0x3c] = 4;     // antenna gain
  im.b[0x48] = 0x0c;  // gains 3 and 2
  im.b[0x4c] = 4;
  const uint8_t piers[3] = {112, 137, 172};
  std::memcpy(&im.b[0x78], piers, 3);
  for (uint32_t p = 0; p < 3; ++p)
    for (int i = 0; i < 5; ++i) {
      uint8_t* r = &im.b[0x7b + 20 * p];
      r[i] = uint8_t(10 + 10 * i);
      r[5 + i] = uint8_t(30 + 10 * i);
      r[10 + i] = uint8_t(20 * i);
      r[15 + i] = uint8_t(10 + 20 * i);
    }
  const uint8_t cck[5] = {112, 30, 30, 30, 30}, ofdm[5] = {112, 40, 38, 36, 34};
  const uint8_t ht20[9] = {112, 33, 33, 33, 33, 33, 33, 33, 33};
  std::memcpy(&im.b[0xb7], cck, 5);
  std::memcpy(&im.b[0xc6], ofdm, 5);
  std::memcpy(&im.b[0xd5], ht20, 9);
  // A chained assignment that marks the second and third entries of all three target tables as
  // unused.
  for (uint32_t i = 1; i < 3; ++i) im.b[0xb7 + 5 * i] = im.b[0xc6 + 5 * i] = im.b[0xd5 + 9 * i] = 0xff;
  ASSERT_EQ(load(b, im, true), 0);
  regs_.regs[0xa258] = 0;
  ar5416_channel c = channel(2412);
  b.ops->tx_power_set(hw, &c, 0x10, 0, 40, 63, false);
  // Mask 0x0c gives the gains 3 and 2, highest first, and the number of gains less one is at bit
  // 14.
  EXPECT_EQ(reg(0xa258), 1u << 14 | 3u << 16 | 2u << 18);
  EXPECT_EQ(reg(0xa26c), 4u | 20u << 4 | 35u << 10 | 58u << 16 | 58u << 22);
  EXPECT_EQ(pdadc_regs(0xa280), pdadc_words(two_gain_pdadc()));
  // Allowed 40 - 4 = 36: OFDM 36 36 36 34; + 10.
  EXPECT_EQ(reg(0x9934), 0x2e2e2e2eu);
  EXPECT_EQ(reg(0x9938), 0x2c2e2e2eu);
  // CCK is at its target of 30 + 10 = 40, 0x28, while the 6 Mb/s power in the second-lowest byte
  // is 46, 0x2e, from the allowed 36.
  EXPECT_EQ(reg(0xa234), 0x28282e28u);
  EXPECT_EQ(reg(0xa238), 0x28282828u);
  EXPECT_EQ(reg(0xa38c), 0x2b2b2b2bu);
  EXPECT_EQ(reg(0xa390), 0x2b2b2b2bu);
  EXPECT_FALSE(written(0xa3c8));
  EXPECT_EQ(hw->regulatory.max_power, 36);
  // Above the third OFDM entry: the third, not the HT20 table behind it.
  {
    image high = im;
    const uint8_t third[5] = {172, 20, 20, 20, 20}, ht[9] = {180, 33, 33, 33, 33, 33, 33, 33, 33};
    std::memcpy(&high.b[0xc6 + 10], third, 5);
    // The OFDM table has three entries, 112, 137 and 172, and 2484 is byte 184, above them all.
    // The HT20 table follows directly and starts with byte 180, so a lookup that went one entry
    // too far would find a nearer match and take 33 in place of 20.
    high.b[0xc6 + 5] = 137;
    std::memcpy(&high.b[0xd5], ht, 9);
    ASSERT_EQ(load(b, high, false), 0);
    ar5416_channel top = channel(2484);
    b.ops->tx_power_set(hw, &top, 0x10, 0, 63, 63, false);
    EXPECT_EQ(reg(0x9934), 0x1e1e1e1eu) << "20 + 10";
  }
  // CCK targets of 58 with 59 allowed: raised by 10 they are held at 63,
  // which the 6-bit fields hold (68 would read 4).
  {
    image high = im;
    std::memset(&high.b[0xb7 + 1], 58, 4);
    ASSERT_EQ(load(b, high, false), 0);
    b.ops->tx_power_set(hw, &c, 0x10, 0, 63, 63, false);
    EXPECT_EQ(reg(0xa238), 0x3f3f3f3fu);
  }
  // Chain 0 not calibrated: neither boundaries nor table.
  im.b[0x13] = 0;
  ASSERT_EQ(load(b, im, false), 0);
  regs_.log.clear();
  b.ops->tx_power_set(hw, &c, 0x10, 0, 40, 63, false);
  EXPECT_FALSE(written(0xa26c));
  EXPECT_FALSE(written(0xa280));
  EXPECT_TRUE(written(0x9934));
}

}  // namespace
