// The AR5210-family hardware layer on a register model: the EEPROM behind
// its access registers with images encoded here from the layout, the
// descriptor formats, interrupt status and mask, the transmit queue, RF
// field placement and the gain ladder, and channel programming.
#include "drivers/wireless/ath5210_chip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/heap.h"
#include "drivers/wireless/ath5210_nic.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/fake_regs.h"

namespace {

using namespace vesk::test;
using vesk::ath5210_chip;

// Error codes as the chip layer reports them (positive form).
constexpr uint32_t e_inval = 0x1c504082, e_io = 0x1d504098, e_timedout = 0x4c504092,
                   e_in_progress = 0x1a504094, e_nodev = 0x2c504087, e_notsup = 0x3c504083,
                   e_busy = 0x0a504090, e_again = 0x06504086;
// The chip layer returns failures as negative ints, so negating gives the unsigned code the
// constants hold. The codes lie below 0x80000000, so the negation can't overflow; a result of 0
// stays 0 and a positive result would wrap to a huge number, so neither matches a code by
// accident.
uint32_t positive(int rc) { return static_cast<uint32_t>(-rc); }

// ---- an EEPROM behind the access registers ----

class eeprom_model {
 public:
  // Installs callbacks on the device that capture this object, so the model must stay in place and
  // outlive register accesses made through that device. Generation 0 reads a word by touching a
  // window address; other generations write an offset and then a command. A callback that returns
  // nullopt leaves the register to the device's own storage, which is how tests can still preset
  // other registers through regs.
  eeprom_model(reg_device& dev, uint32_t generation) : dev_(dev) {
    if (generation == 0) {
      dev.on_read = [this](uint32_t reg, uint32_t) -> std::optional<uint64_t> {
        // The window holds four bytes of address per word, so a read of 0x607c latches word 0x1f.
        // The value of this first read carries nothing; the data comes from 0x6800 once the status
        // register reports completion.
        if (reg >= 0x6000 && reg < 0x6800) {
          latched_ = (reg - 0x6000) / 4;
          reads.push_back(latched_);
          return 0;
        }
        if (reg == 0x6c00) return status();
        if (reg == 0x6800) return word(latched_);
        return std::nullopt;
      };
    } else {
      dev.on_read = [this](uint32_t reg, uint32_t) -> std::optional<uint64_t> {
        if (reg == 0x600c) return status();
        if (reg == 0x6004) return word(latched_);
        return std::nullopt;
      };
      dev.on_write = [this](uint32_t reg, uint32_t, uint64_t value) {
        if (reg == 0x6000) latched_ = static_cast<uint32_t>(value);
        // The offset is recorded on the command write with bit 0 set, not when the address is
        // written. An address that is latched but never started therefore doesn't show up in
        // reads.
        if (reg == 0x6008 && (value & 1)) reads.push_back(latched_);
      };
    }
  }
  // The image by word offset. An offset that isn't in the map reads as 0, so a test fills in just
  // the words it cares about and relies on zeros for list ends and unused fields.
  std::map<uint32_t, uint16_t> words;
  // Offsets in the order the driver started them, including repeats. Tests compare this against
  // the expected sequence to show which words a version of the layout touches and which it leaves
  // alone.
  std::vector<uint32_t> reads;
  bool fail = false, never_done = false;

 private:
  // Bit 1 means the access is done and bit 0 that it failed, so a good read gives 2 and a failed
  // one 3. With never_done the status is 0 whatever fail says, which drives the driver's poll loop
  // to its timeout.
  uint64_t status() const { return never_done ? 0 : fail ? 3 : 2; }
  uint64_t word(uint32_t offset) const {
    auto it = words.find(offset);
    return it == words.end() ? 0 : it->second;
  }
  reg_device& dev_;
  uint32_t latched_ = 0;
};

// Field writers over an image, as the layout describes its packing.
struct image {
  // A reference into the model's own map, so a field written here is at once visible to the
  // driver, even after the model was installed on the device.
  std::map<uint32_t, uint16_t>& w;
  // MSB-first from bit `bit` of word `at`, running on into the next words.
  void msb(uint32_t& at, int& bit, uint32_t width, uint32_t value) {
    // The caller's position moves with the field, so consecutive calls pack without gaps. Starting
    // at bit 14, a 7-bit and a 6-bit field use bits 14 to 2; the next 6-bit field puts its top two
    // bits in bits 1 and 0 and its other four in bits 15 to 12 of the next word.
    for (int i = static_cast<int>(width) - 1; i >= 0; i--) {
      // The step to the next word is taken just before a bit is placed. A field that ends on bit 0
      // leaves the position at -1 in the same word, and a caller that then sets a new word itself
      // must also reset the bit to 15.
      if (bit < 0) {
        at++;
        bit = 15;
      }
      // Bits are set but not cleared, so the target words must start at 0 in the bits written.
      // Writing a second value over the first would leave the OR of both; put is the helper that
      // replaces.
      if ((value >> i) & 1) w[at] |= static_cast<uint16_t>(1u << bit);
      bit--;
    }
  }
  // LSB-first from bit `bit` of word `at`.
  void lsb(uint32_t& at, uint32_t& bit, uint32_t width, uint32_t value) {
    // Bit 0 of the value goes to the lowest free bit. A curve starting at bit 0 takes 5 bits of
    // power, 7 of detector and 4 of the first power step, which fill one word exactly; the 6-bit
    // detector step then starts at bit 0 of the next.
    for (uint32_t i = 0; i < width; i++) {
      if (bit == 16) {
        at++;
        bit = 0;
      }
      if ((value >> i) & 1) w[at] |= static_cast<uint16_t>(1u << bit);
      bit++;
    }
  }
  // Clears the field before setting it and cuts the value to the field's width, so fields of one
  // word can be written in whatever order and written again. For example put(at, 5, 3, 5) changes
  // bits 5 to 7 and nothing else.
  void put(uint32_t at, uint32_t low, uint32_t width, uint32_t value) {
    w[at] = static_cast<uint16_t>((w[at] & ~(((1u << width) - 1) << low)) |
                                  ((value & ((1u << width) - 1)) << low));
  }
};

// Holds the chip record by value on a modelled register region, without going through attach.
// Tests set the fields an attached chip would have, such as the generation, radio kind and band
// limits, and call the layer's functions on it.
class Ath5210Chip : public ::testing::Test {
 protected:
  // The record is zeroed as raw memory, so pointers start null and counts at 0 before each test.
  // Generation 2 is the starting point; tests of the others set the field themselves.
  void SetUp() override {
    reset();
    vesk::heap_init();
    std::memset(&chip, 0, sizeof(chip));
    chip.regs = dev.region();
    chip.generation = 2;
  }
  // Frees what the EEPROM parser and the bank programming allocated. A test that points rf_buffer
  // at an array on its own stack must set it back to null before it ends, or this would hand that
  // array to the heap.
  void TearDown() override {
    vesk::ath5210_eeprom_free(&chip);
    vesk::free(chip.rf_buffer);
  }
  console_install consoles;
  reg_device dev;
  ath5210_chip chip;
};

// ---- word access ----

TEST_F(Ath5210Chip, WordAccessPerGenerationAndItsFailures) {
  // Each generation gets a new device and model, because a model's callbacks stay on the device
  // they were installed on and differ between the generations.
  for (uint32_t generation : {0u, 2u}) {
    SCOPED_TRACE(generation);
    reg_device d;
    eeprom_model model(d, generation);
    chip.regs = d.region();
    chip.generation = generation;
    model.words[0x1f] = 0x0010;
    uint16_t out = 0;
    ASSERT_EQ(vesk::ath5210_eeprom_read(&chip, 0x1f, &out), 0);
    EXPECT_EQ(out, 0x0010);
    EXPECT_EQ(model.reads, std::vector<uint32_t>{0x1f});
    if (generation == 0) EXPECT_EQ(d.regs[0x4010] & 1, 1u) << "window enabled";
    model.fail = true;
    // The status now reads 3, done and failed together. The driver must look at the failure bit
    // and not take the done bit alone as success, or it would return the stale data word.
    EXPECT_EQ(positive(vesk::ath5210_eeprom_read(&chip, 0x1f, &out)), e_io);
    model.fail = false;
    model.never_done = true;
    // The clock belongs to the fake platform and advances through the driver's own delays, so the
    // elapsed time can be compared for equality: 20000 polls of 15 microseconds are 300000
    // microseconds.
    uint64_t before = now_ms();
    EXPECT_EQ(positive(vesk::ath5210_eeprom_read(&chip, 0x1f, &out)), e_timedout);
    // 20000 polls 15 microseconds apart.
    EXPECT_EQ(now_ms() - before, 300u);
  }
}

// The address is read from word 0x1f down to 0x1d, with the high byte of a word first: 0x0003,
// 0x7f12 and 0x3456 give 00 03 7f 12 34 56. Words that are all zeros or all ones stand for an
// unprogrammed part and must be refused.
TEST_F(Ath5210Chip, MacAddressAndBlankImages) {
  eeprom_model model(dev, 2);
  model.words = {{0x20, 0}, {0x1f, 0x0003}, {0x1e, 0x7f12}, {0x1d, 0x3456}};
  uint8_t mac[6];
  ASSERT_EQ(vesk::ath5210_eeprom_mac(&chip, mac), 0);
  const uint8_t want[6] = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x56};
  EXPECT_EQ(std::memcmp(mac, want, 6), 0);
  for (uint16_t fill : {uint16_t{0}, uint16_t{0xffff}}) {
    model.words = {{0x1f, fill}, {0x1e, fill}, {0x1d, fill}};
    EXPECT_EQ(positive(vesk::ath5210_eeprom_mac(&chip, mac)), e_inval) << fill;
  }
}

// The same byte means different channels by version. Up to 0x3002 an 802.11a byte counts in 10 MHz
// up to 62 and in 5 MHz beyond: 70 gives 5100 + 620 + 40 = 5760. From 0x3003 it is 4800 + 5 x 70 =
// 5150. On 2.4 GHz the base moves from 2400 to 2300, so 12 and 112 both give 2412. The byte 0xff
// comes back unchanged.
TEST_F(Ath5210Chip, ChannelBytesPerVersionAndMode) {
  struct row {
    uint16_t version;
    uint8_t byte;
    uint32_t mode;
    uint16_t mhz;
  } rows[] = {
      {0x3002, 70, 0, 5760}, {0x3003, 70, 0, 5150}, {0x3002, 62, 0, 5720}, {0x3002, 63, 0, 5725},
      {0x3003, 112, 1, 2412}, {0x3002, 12, 2, 2412}, {0x5000, 0xff, 0, 0xff},
  };
  for (const row& r : rows)
    EXPECT_EQ(vesk::ath5210_eeprom_channel(r.version, r.byte, r.mode), r.mhz)
        << r.version << " " << int{r.byte} << " " << r.mode;
}

// Word 0x0b holding 5 answers 1 on MAC version 14, while version 13 answers 0 on the same image. A
// failed read also answers 0 and not an error code, so a caller can't tell it from a plain no.
TEST_F(Ath5210Chip, BoardCheckAsksWordElevenOnMacVersion14Only) {
  eeprom_model model(dev, 2);
  model.words[0x0b] = 5;
  chip.mac_version = 14;
  EXPECT_EQ(vesk::ath5210_eeprom_board_check(&chip), 1);
  chip.mac_version = 13;
  EXPECT_EQ(vesk::ath5210_eeprom_board_check(&chip), 0);
  // The version goes back to 14 before the read is made to fail; at 13 the answer would be 0
  // without the failure playing a part.
  chip.mac_version = 14;
  model.fail = true;
  EXPECT_EQ(vesk::ath5210_eeprom_board_check(&chip), 0);
}

// ---- whole images ----

// The mode blocks of a version 0x3003+ image, with distinct values.
void mode_blocks(image& im, uint16_t version) {
  // First words of the blocks for modes 0, 1 and 2. Values below carry the mode number, so a
  // parser that mixes up two blocks or two neighbouring fields produces a visible mismatch.
  const uint32_t starts[3] = {0xd4, 0xf2, 0x10d};
  for (uint32_t m = 0; m < 3; m++) {
    uint32_t at = starts[m];
    // Bit 15 of the first word stays 0 and the packed run begins below it. The 7, 6 and eleven
    // 6-bit fields take 79 bits, which end exactly at bit 0 of word s + 4, so the separate fields
    // can start cleanly at s + 5.
    int bit = 14;
    im.msb(at, bit, 7, 0x40 + m);  // phy9844
    im.msb(at, bit, 6, 0x20 + m);  // phy9848
    for (uint32_t a = 0; a < 11; a++) im.msb(at, bit, 6, a + 1 + m);
    uint32_t s = starts[m];
    im.put(s + 5, 8, 8, 0x90 + m);  // phy9850lo
    uint32_t n = 0;
    if (m == 0) {
      im.put(s + 5, 5, 3, 5);  // rf_val_a[0][3]
      im.put(s + 5, 2, 3, 4);  // rf_val_b[0][3]
      im.put(s + 5, 0, 2, 3);  // high bits of rf_val_a[0][2] = 0b110
      // The low bit of rf_val_a[0][2], whose two high bits sit in the word before: 0b11 followed
      // by 0 reads 6. The pairs run from index 3 down to 0, so the fields below belong to indexes
      // 2, 1 and 0.
      im.put(s + 6, 15, 1, 0);
      im.put(s + 6, 12, 3, 2);  // rf_val_b[0][2]
      im.put(s + 6, 9, 3, 7);
      im.put(s + 6, 6, 3, 1);
      im.put(s + 6, 3, 3, 6);
      im.put(s + 6, 0, 3, 3);
      // Mode 0 stores four value pairs and so needs one more word than the other modes, which
      // store one pair here and another further on. From n the three blocks share their layout up
      // to the version-dependent tail.
      n = s + 7;
    } else {
      im.put(s + 5, 4, 3, 3 + m);
      im.put(s + 5, 0, 3, 1 + m);
      n = s + 6;
    }
    im.put(n, 8, 8, 0x11 + m);      // phy9828
    im.put(n, 0, 8, 0x21 + m);      // phy9864
    im.put(n + 1, 8, 8, 0x31 + m);  // phy9834b
    im.put(n + 1, 0, 8, 0x41 + m);  // phy9834a
    im.put(n + 2, 8, 8, 0xf0);      // phy9850hi = -16
    im.put(n + 2, 0, 8, 0xc8);      // phy9968 = -56
    // The mask starts at bit 1, above the flag. Mode 0 gets 0b0101, curves 0 and 2, and the others
    // 0b0011, curves 0 and 1; the gap in mode 0 shows whether the parser keeps curve numbers apart
    // from list positions.
    im.put(n + 3, 1, 4, m == 0 ? 0x5 : 0x3);  // curve masks
    im.put(n + 3, 0, 1, 1);                   // rf_flag
    im.put(n + 4, 6, 7, 0x50 + m);            // phy9924
    if (m) {
      im.put(n + 4, 0, 3, 2);  // rf_val_a[m][0]
      im.put(n + 4, 3, 3, 5);  // rf_val_b[m][0]
    }
    // This value straddles two words with its low part at the top of the first: 0b010 from the
    // next word above 0b101 from this one gives 21. A parser that joined the parts the other way
    // round would get 42.
    im.put(n + 4, 13, 3, 0x5);  // rf_val_c low bits
    im.put(n + 5, 0, 3, 0x2);   // rf_val_c high bits: 0b010101 = 21
    if (m == 2) {
      im.put(n + 5, 3, 8, 0x7b);  // cck_delta
      im.put(n + 5, 11, 5, 9);    // cck_delta_2484
    }
    // Blocks of versions below 0x4000 end here. The remaining fields are written just for versions
    // that have them, so that an older image doesn't carry values in words its parser would treat
    // as something else.
    if (version < 0x4000) continue;
    if (m == 0) {
      im.put(n + 5, 3, 5, 0x11);  // rx_corr_q[0]
      im.put(n + 5, 8, 6, 0x2a);  // rx_corr_i[0]
      im.put(n + 6, 0, 6, 0x15);  // phya20c[0]
      if (version >= 0x5000) {
        im.put(n + 6, 6, 7, 0x33);             // dr_phy9844[0]
        im.put(n + 6, 13, 3, 0x5);             // dr_phy9848[0] bits 0-2
        im.put(n + 7, 0, 3, 0x6);              // ... bits 3-5: 0b110101 = 53
        im.put(n + 7, 3, 6, 0x2c);             // dr_phya20c[0]
        im.put(n + 7, 9, 7, 0x41);             // dr_phy9850lo[0] low 7 bits
        im.put(n + 8, 0, 1, 1);                // its bit 7: 0xc1
        im.put(n + 8, 1, 8, 0xfe);             // dr_phy9850hi[0] = -2
      }
    } else if (m == 1) {
      // Channel bytes on the 2300 MHz base, with 184 giving 2484. The upper part of the fourth
      // byte's place is taken by a 6-bit field, so this block has room for three channels.
      im.put(n + 6, 0, 8, 112);  // 2412
      im.put(n + 6, 8, 8, 147);  // 2447
      im.put(n + 7, 0, 8, 184);  // 2484
      im.put(n + 7, 8, 6, 0x16);
    } else {
      im.put(n + 6, 0, 8, 12);   // 2312
      im.put(n + 6, 8, 8, 112);  // 2412
      im.put(n + 8, 0, 8, 0xff); // empty: not counted
      im.put(n + 8, 8, 6, 0x17);
      im.put(n + 9, 3, 5, 0x0c);
      im.put(n + 9, 8, 6, 0x30);
      im.put(n + 10, 0, 8, 0x44);  // cck_offset
      if (version >= 0x5000) {
        im.put(n + 10, 15, 1, 1);     // dr_phy9848[2] bit 0
        im.put(n + 10, 8, 7, 0x5a);   // dr_phy9844[2]
        // The split differs from mode 0: one bit came from the top of the word before and five
        // follow here, so 0x13 shifted up by one plus 1 gives 39. In the same way 0x1d with 0x5
        // above its five bits gives 0xbd.
        im.put(n + 11, 0, 5, 0x13);   // dr_phy9848[2] bits 1-5: 0b100111 = 39
        im.put(n + 11, 5, 6, 0x2f);   // dr_phya20c[2]
        im.put(n + 11, 11, 5, 0x1d);  // dr_phy9850lo[2] low 5 bits
        im.put(n + 12, 0, 3, 0x5);    // its bits 5-7: 0xbd
        im.put(n + 12, 3, 8, 0x80);   // dr_phy9850hi[2] = -128
      }
    }
  }
}

// Builds a complete image in the newest layout used here and checks the parsed record field by
// field. The header says where the calibration data and target powers start; the order of the
// bands and the sizes of their data then decide where the next piece is found, so one wrong length
// shifts everything after it.
TEST_F(Ath5210Chip, Version5003ImageWithFormatTwoCurves) {
  eeprom_model model(dev, 2);
  image im{model.words};
  const uint16_t version = 0x5003;
  model.words[0xc1] = version;
  // Band a and g without b. The mode-1 header block is still parsed, but no calibration data for
  // it follows, so the g data must be found directly after the 802.11a data.
  model.words[0xc2] = vesk::ath5210_band::a | vesk::ath5210_band::g | vesk::ath5210_band::radio_switch;
  model.words[0xc4] = 2u << 14;  // format 2
  model.words[0xc5] = 0x160;     // target powers at 0x160
  // The start of the calibration data sits in bits 4 to 15 of this word, so 0x200 is stored as
  // 0x2000.
  model.words[0xc8] = 0x200 << 4;
  model.words[0x0f] = 3u << 2 | 1u << 1;  // radio switch on pin 3, polarity 1
  mode_blocks(im, version);
  // Mode 0 curve mask 0b0101: curves 2 then 0 (highest first).
  // Mode 0 data: the pier list (5 words), then per pier 6 words.
  uint32_t at = 0x200;
  // One byte per channel, 4800 + 5 x 36 = 4980 and 4800 + 5 x 76 = 5180. The zero bytes that
  // follow end the list, yet the list keeps its full five words, so the curves start at 0x205 and
  // not right behind the last channel.
  im.put(at, 0, 8, 36);  // 4980 MHz
  im.put(at, 8, 8, 76);  // 5180 MHz
  at += 5;
  struct curve {
    uint32_t start_power, start_detector;
    uint32_t steps[4][2];  // (power step, detector step)
  };
  // The first curve in a pier has three steps and thus four points; its fourth pair is filler that
  // isn't written. The last curve has one step more.
  const curve c2 = {3, 10, {{1, 5}, {2, 6}, {3, 7}, {0, 0}}};
  const curve c0 = {4, 20, {{1, 1}, {1, 2}, {2, 3}, {3, 4}}};
  for (uint32_t p = 0; p < 2; p++) {
    // Each pier starts on a word of its own. Its first curve takes 12 + 3 x 10 = 42 bits and its
    // last 12 + 4 x 10 = 52, together 94, which round up to the six words used as the stride.
    uint32_t w = at + 6 * p, bit = 0;
    for (const curve* c : {&c2, &c0}) {
      bool last = c == &c0;
      // The start power differs by pier so that the expectations can tell piers apart; with the
      // same numbers in both, a parser that read the first pier twice would pass.
      im.lsb(w, bit, 5, c->start_power + p);
      im.lsb(w, bit, 7, c->start_detector);
      for (uint32_t j = 0; j < (last ? 4u : 3u); j++) {
        im.lsb(w, bit, 4, c->steps[j][0]);
        im.lsb(w, bit, 6, c->steps[j][1]);
      }
    }
  }
  // Mode 2 (g; no b on this board) skips the 802.11a data: 5 + 2 x 6.
  uint32_t g = 0x200 + 5 + 12;
  im.put(g, 0, 8, 112);  // 2412
  im.put(g, 8, 8, 0);    // ends the list
  {
    // The channel list of this band takes two words, so the curves begin at g + 2. Curve 1 comes
    // first and starts at detector value 30, curve 0 follows from 31.
    uint32_t w = g + 2, bit = 0;  // curve mask 0b0011: curves 1 then 0
    for (uint32_t k = 0; k < 2; k++) {
      im.lsb(w, bit, 5, 2);
      im.lsb(w, bit, 7, 30 + k);
      for (uint32_t j = 0; j < (k == 1 ? 4u : 3u); j++) {
        im.lsb(w, bit, 4, 1);
        im.lsb(w, bit, 6, 2);
      }
    }
  }
  // Target powers of mode 0: two records, the third ends the table.
  im.put(0x160, 8, 8, 76);   // 5180
  im.put(0x160, 2, 6, 40);
  // The 36 Mbit/s power is split between two words: 0b10 at the bottom of the first and 0b0011 at
  // the top of the second give 35. The 48 and 54 Mbit/s powers follow in 6 bits each.
  im.put(0x160, 0, 2, 2);    // 36: 0b10 high, then 0b0011 -> 35
  im.put(0x161, 12, 4, 3);
  im.put(0x161, 6, 6, 30);
  im.put(0x161, 0, 6, 28);
  im.put(0x162, 8, 8, 100);  // 5300
  im.put(0x163, 0, 6, 20);
  // The third record does name a channel, and still isn't counted, because its second word is 0.
  // The count must come out as 2 although another channel byte follows.
  im.put(0x164, 8, 8, 120);  // a second word of 0 ends the table
  // Conformance: the first code at 0x128 is 0x10 (5 GHz), the next 0 (skipped).
  model.words[0x128] = 0x1000;
  // The edge blocks start 0x1a words past the target powers on this version, so they move with the
  // address in word 0xc5.
  const uint32_t edges = 0x160 + 0x1a;
  // Two channel bytes per word, high byte first: 5180 and then 5300. Their powers stand four words
  // later in the same order, 33 with its flag at bit 14 and 21 with its flag at bit 6.
  model.words[edges] = (76 << 8) | 100;
  model.words[edges + 4] = (1u << 14) | (33u << 8) | (1u << 6) | 21u;

  ASSERT_EQ(vesk::ath5210_eeprom_init(&chip), 0);
  const vesk::ath5210_eeprom& e = chip.eeprom;
  EXPECT_EQ(e.version, version);
  EXPECT_EQ(e.rfkill_pin, 3);
  EXPECT_EQ(e.rfkill_polarity, 1u);
  for (uint32_t m = 0; m < 3; m++) {
    SCOPED_TRACE(m);
    EXPECT_EQ(e.phy9844[m], 0x40 + m);
    EXPECT_EQ(e.phy9848[m], 0x20 + m);
    // The eleven 6-bit antenna values spread over three words. The first lands alone at bit 4 of
    // word 0; the next five fill word 1 from bit 0 in steps of 6 and the last five fill word 2 the
    // same way.
    EXPECT_EQ(e.ant_ctl_word[m][0], (1u + m) << 4);
    uint32_t a = 1 + m;
    EXPECT_EQ(e.ant_ctl_word[m][1], (a + 1) | (a + 2) << 6 | (a + 3) << 12 | (a + 4) << 18 | (a + 5) << 24);
    EXPECT_EQ(e.ant_ctl_word[m][2], (a + 6) | (a + 7) << 6 | (a + 8) << 12 | (a + 9) << 18 | (a + 10) << 24);
    EXPECT_EQ(e.phy9850lo[m], 0x90 + m);
    EXPECT_EQ(e.phy9828[m], 0x11 + m);
    EXPECT_EQ(e.phy9864[m], 0x21 + m);
    EXPECT_EQ(e.phy9834b[m], 0x31 + m);
    EXPECT_EQ(e.phy9834a[m], 0x41 + m);
    EXPECT_EQ(e.phy9850hi[m], -16);
    EXPECT_EQ(e.phy9968[m], -56);
    EXPECT_EQ(e.rf_flag[m], 1);
    EXPECT_EQ(e.phy9924[m], 0x50 + m);
    EXPECT_EQ(e.rf_val_c[m], 21);
  }
  EXPECT_EQ(e.rf_val_a[0][3], 5);
  EXPECT_EQ(e.rf_val_b[0][3], 4);
  EXPECT_EQ(e.rf_val_a[0][2], 6);
  EXPECT_EQ(e.rf_val_b[0][2], 2);
  EXPECT_EQ(e.rf_val_a[0][1], 7);
  EXPECT_EQ(e.rf_val_b[0][1], 1);
  EXPECT_EQ(e.rf_val_a[0][0], 6);
  EXPECT_EQ(e.rf_val_b[0][0], 3);
  EXPECT_EQ(e.rf_val_a[2][1], 5);
  EXPECT_EQ(e.rf_val_b[2][1], 3);
  EXPECT_EQ(e.rf_val_a[1][0], 2);
  EXPECT_EQ(e.rf_val_b[1][0], 5);
  EXPECT_EQ(e.cck_delta, 0x7b);
  EXPECT_EQ(e.cck_delta_2484, 9);
  EXPECT_EQ(e.rx_corr_q[0], 0x11);
  EXPECT_EQ(e.rx_corr_i[0], 0x2a);
  EXPECT_EQ(e.phya20c[0], 0x15);
  EXPECT_EQ(e.phya20c[1], 0x16);
  EXPECT_EQ(e.phya20c[2], 0x17);
  EXPECT_EQ(e.rx_corr_q[2], 0x0c);
  EXPECT_EQ(e.rx_corr_i[2], 0x30);
  EXPECT_EQ(e.cck_offset, 0x44);
  EXPECT_EQ(e.dr_phy9844[0], 0x33);
  EXPECT_EQ(e.dr_phy9848[0], 53);
  EXPECT_EQ(e.dr_phya20c[0], 0x2c);
  EXPECT_EQ(e.dr_phy9850lo[0], 0xc1);
  EXPECT_EQ(e.dr_phy9850hi[0], -2);
  EXPECT_EQ(e.dr_phy9844[2], 0x5a);
  EXPECT_EQ(e.dr_phy9848[2], 39);
  EXPECT_EQ(e.dr_phya20c[2], 0x2f);
  EXPECT_EQ(e.dr_phy9850lo[2], 0xbd);
  EXPECT_EQ(e.dr_phy9850hi[2], -128);
  // The mode-1 block named three piers; this board has no 802.11b data.
  EXPECT_EQ(e.pier_count[1], 3);
  EXPECT_EQ(e.piers_b[2].channel, 2484);

  // Format 2, mode 0: curves 2 then 0.
  ASSERT_EQ(e.curve_count[0], 2);
  EXPECT_EQ(e.curve_list[0][0], 2);
  EXPECT_EQ(e.curve_list[0][1], 0);
  ASSERT_EQ(e.pier_count[0], 2);
  EXPECT_EQ(e.piers_a[0].channel, 4980);
  EXPECT_EQ(e.piers_a[1].channel, 5180);
  for (uint32_t p = 0; p < 2; p++) {
    SCOPED_TRACE(p);
    const vesk::ath5210_curve& k2 = e.piers_a[p].curves[2];
    ASSERT_EQ(k2.points, 4);
    // Start powers are scaled by 4 and the steps by 2, and steps add up. For the first pier, 3
    // with steps 1, 2 and 3 gives 12, 14, 18 and 24; the detector values 10 + 5 + 6 + 7 run to 28.
    const int16_t y2[4] = {static_cast<int16_t>(4 * (3 + p)), static_cast<int16_t>(4 * (3 + p) + 2),
                           static_cast<int16_t>(4 * (3 + p) + 6), static_cast<int16_t>(4 * (3 + p) + 12)};
    const uint8_t x2[4] = {10, 15, 21, 28};
    for (int j = 0; j < 4; j++) {
      EXPECT_EQ(k2.x[j], x2[j]);
      EXPECT_EQ(k2.y[j], y2[j]);
    }
    const vesk::ath5210_curve& k0 = e.piers_a[p].curves[0];
    ASSERT_EQ(k0.points, 5);
    const uint8_t x0[5] = {20, 21, 23, 26, 30};
    int16_t y0 = static_cast<int16_t>(4 * (4 + p));
    const int16_t ys[5] = {y0, static_cast<int16_t>(y0 + 2), static_cast<int16_t>(y0 + 4),
                           static_cast<int16_t>(y0 + 8), static_cast<int16_t>(y0 + 14)};
    for (int j = 0; j < 5; j++) {
      EXPECT_EQ(k0.x[j], x0[j]);
      EXPECT_EQ(k0.y[j], ys[j]);
    }
    // The range of a pier comes from the ends of its curve list: the first point of the
    // highest-numbered curve and the last point of curve 0. For the first pier that is 12 to 16 +
    // 14 = 30.
    EXPECT_EQ(e.piers_a[p].min_power, y2[0]);
    EXPECT_EQ(e.piers_a[p].max_power, ys[4]);
  }
  // Mode 2: one pier from its own list, curves 1 then 0.
  ASSERT_EQ(e.pier_count[2], 1);
  EXPECT_EQ(e.piers_g[0].channel, 2412);
  const vesk::ath5210_curve& g1 = e.piers_g[0].curves[1];
  ASSERT_EQ(g1.points, 4);
  EXPECT_EQ(g1.x[0], 30);
  EXPECT_EQ(g1.x[3], 36);
  // Power 2 scaled by 4 is 8, and three steps of 1 scaled by 2 bring it to 14. The detector value
  // goes from 30 by three steps of 2 to 36.
  EXPECT_EQ(g1.y[3], 14);
  EXPECT_EQ(e.piers_g[0].curves[0].points, 5);
  EXPECT_EQ(e.piers_g[0].curves[0].x[4], 39);

  ASSERT_EQ(e.target_count[0], 2);
  EXPECT_EQ(e.targets_a[0].channel, 5180);
  EXPECT_EQ(e.targets_a[0].p6_24, 40);
  EXPECT_EQ(e.targets_a[0].p36, 35);
  EXPECT_EQ(e.targets_a[0].p48, 30);
  EXPECT_EQ(e.targets_a[0].p54, 28);
  EXPECT_EQ(e.targets_a[1].channel, 5300);

  // This counts the slots of the code table and not the codes in use: a single code is set in the
  // image and the count is still 32. A reader of the table has to skip the slots that hold 0.
  EXPECT_EQ(e.ctl_count, 32);
  EXPECT_EQ(e.ctl_codes[0], 0x10);
  EXPECT_EQ(e.edges[0][0].channel, 5180);
  EXPECT_EQ(e.edges[0][1].channel, 5300);
  EXPECT_EQ(e.edges[0][0].power, 33);
  EXPECT_EQ(e.edges[0][0].flag, 1u);
  EXPECT_EQ(e.edges[0][1].power, 21);
  EXPECT_EQ(e.edges[0][1].flag, 1u);
}

TEST_F(Ath5210Chip, OldImagesReadTheirOwnLayouts) {
  // Version 0x2fff: the five header words, then the older mode blocks.
  {
    eeprom_model model(dev, 2);
    model.words[0xc1] = 0x2fff;
    model.words[0xc2] = vesk::ath5210_band::a;
    model.words[0x0f] = 0xffff;  // not read at this version
    // Mode 0 at 0xc5: curve mask bit 1 in word n + 3 (n = 0xcc).
    model.words[0xcc + 3] = 1u << 2;
    ASSERT_EQ(vesk::ath5210_eeprom_init(&chip), 0);
    EXPECT_EQ(chip.eeprom.rfkill_pin, 0);
    EXPECT_EQ(chip.eeprom.rfkill_polarity, 0u);
    const std::vector<uint32_t> header = {0x3d, 0x3f, 0xbf, 0xc1, 0xc2};
    ASSERT_GE(model.reads.size(), header.size());
    // The exact order matters here: a version this old reads five header words and goes straight
    // on to the mode blocks. If word 0x0f were read, the radio switch fields would pick up its
    // ones.
    EXPECT_EQ(std::vector<uint32_t>(model.reads.begin(), model.reads.begin() + 5), header);
    EXPECT_EQ(model.reads[5], 0xc5u) << "the mode blocks follow";
    // The image holds 0 in these places, so the nonzero results show that fixed values replace
    // what was read on this version.
    EXPECT_EQ(chip.eeprom.phy9864[0], 15) << "replaced on old versions";
    EXPECT_EQ(chip.eeprom.phy9968[0], -54);
    EXPECT_EQ(chip.eeprom.rf_val_c[0], 10);
    // Format 0, 802.11a: ten 7-bit channels at 0x100, converted the old way.
    EXPECT_EQ(chip.eeprom.pier_count[0], 10);
    EXPECT_EQ(chip.eeprom.curve_list[0][0], 1);
    // The parse allocated tables that hang from the record. They are released and the record
    // zeroed before the second image is parsed, so nothing from the first can satisfy the checks
    // that follow.
    vesk::ath5210_eeprom_free(&chip);
    std::memset(&chip.eeprom, 0, sizeof(chip.eeprom));
  }
  // Format 0 with its power-control points, on version 0x3002.
  {
    // A second device is needed because the first one's callbacks still point at the model that
    // went out of scope with the block above.
    reg_device d;
    eeprom_model model(d, 2);
    chip.regs = d.region();
    image im{model.words};
    model.words[0xc1] = 0x3002;
    model.words[0xc2] = vesk::ath5210_band::a;
    model.words[0xcc + 3] = 1u << 1;  // curve 0
    uint32_t at = 0x100;
    int bit = 15;
    // Ten 7-bit channels make 70 bits, which run into the fifth word, so the points start at
    // 0x105. The first byte, 70, tests the old conversion at 5760; the others differ from it and
    // from one another.
    for (uint32_t i = 0; i < 10; i++) im.msb(at, bit, 7, i == 0 ? 70 : 10 + i);
    at = 0x105;
    bit = 15;
    im.msb(at, bit, 6, 50);  // power-control maximum
    im.msb(at, bit, 6, 10);  // minimum
    // Eleven powers follow the two limits in the same packed run. A pier takes 12 + 66 = 78 bits
    // and so five words.
    for (uint32_t i = 0; i < 11; i++) im.msb(at, bit, 6, 3 * i + 1);
    ASSERT_EQ(vesk::ath5210_eeprom_init(&chip), 0);
    const vesk::ath5210_eeprom& e = chip.eeprom;
    EXPECT_EQ(e.piers_a[0].channel, 5760);
    const vesk::ath5210_curve& c = e.piers_a[0].curves[0];
    ASSERT_EQ(c.points, 11);
    for (uint32_t i = 0; i < 11; i++) {
      // The image stores no control values. They are spread over the pier's range in steps of ten
      // percent, here from minimum 10 to maximum 50, giving 10, 14, 18 and so on. The stored
      // powers are doubled, so 1 becomes 2 and 31 becomes 62.
      EXPECT_EQ(c.x[i], ((100 - 10 * i) * 10 + 10 * i * 50) / 100) << i;
      EXPECT_EQ(c.y[i], 2 * (3 * i + 1)) << i;
    }
    EXPECT_EQ(e.piers_a[0].min_power, 2);
    EXPECT_EQ(e.piers_a[0].max_power, 62);
  }
}

// Format 1 stores a four-point curve for the lowest curve number and a three-point one for a
// second. More curves than these two have no place in the data, so a mask naming three must be
// refused.
TEST_F(Ath5210Chip, FormatOneCurvesAndItsCurveCountLimit) {
  eeprom_model model(dev, 2);
  image im{model.words};
  const uint16_t version = 0x4003;
  model.words[0xc1] = version;
  model.words[0xc2] = vesk::ath5210_band::a;
  model.words[0xc4] = 1u << 14;
  mode_blocks(im, version);  // curve masks 0b0101 (mode 0), 0b0011
  model.words[0x150] = 76;   // one 802.11a pier: 5180
  const uint32_t w = 0x155;
  // Powers are signed bytes with the lower byte first: 0x05 is 5 and 0xfe is -2. A parser that
  // read them unsigned would give 254 for the second point.
  model.words[w] = 0xfe05;      // q0 = 5, q1 = -2
  model.words[w + 1] = 0x1007;  // q2 = 7, q3 = 16
  // Three 5-bit detector steps that add up from the start value 9 in the upper half of a later
  // word: 9, 12, 16 and 21.
  model.words[w + 2] = 3 | 4 << 5 | 5 << 10;
  model.words[w + 3] = 0x0b0a;  // r0 = 10, r1 = 11
  model.words[w + 4] = 9u << 8 | 12;  // d0 = 9, r2 = 12
  ASSERT_EQ(vesk::ath5210_eeprom_init(&chip), 0);
  const vesk::ath5210_eeprom& e = chip.eeprom;
  ASSERT_EQ(e.curve_count[0], 2);
  const vesk::ath5210_curve& first = e.piers_a[0].curves[0];
  ASSERT_EQ(first.points, 4);
  EXPECT_EQ(first.x[0], 9);
  EXPECT_EQ(first.x[3], 9 + 3 + 4 + 5);
  EXPECT_EQ(first.y[1], -2);
  const vesk::ath5210_curve& second = e.piers_a[0].curves[2];
  ASSERT_EQ(second.points, 3);
  // No word of the image holds 63; the detector values of the second curve are fixed, in contrast
  // to those of the first, which are built from the stored steps.
  EXPECT_EQ(second.x[2], 63);
  EXPECT_EQ(second.y[2], 12);
  // The maximum is the last power of the first curve and the minimum the first power of the
  // second. The -2 in the middle of the first curve has no part in either.
  EXPECT_EQ(e.piers_a[0].max_power, 16);
  EXPECT_EQ(e.piers_a[0].min_power, 10);
  vesk::ath5210_eeprom_free(&chip);
  std::memset(&chip.eeprom, 0, sizeof(chip.eeprom));

  // Word 0xde holds the mode-0 mask. Assigning it drops the flag bit as well, which doesn't matter
  // here, since the count of three curves alone decides the result.
  model.words[0xd4 + 7 + 3] = 0x7u << 1;  // three curves
  EXPECT_EQ(positive(vesk::ath5210_eeprom_init(&chip)), e_inval);
}

// The first failing word read must stop the parse and hand its own code up, so a timeout arrives
// as a timeout and not as a complaint about the image.
TEST_F(Ath5210Chip, AFailedReadEndsTheParse) {
  eeprom_model model(dev, 2);
  model.words[0xc1] = 0x5003;
  model.never_done = true;
  EXPECT_EQ(positive(vesk::ath5210_eeprom_init(&chip)), e_timedout);
}

// ---- descriptors ----

TEST_F(Ath5210Chip, TransmitDescriptorsOfBothForms) {
  uint32_t d[8];
  chip.generation = 2;
  ASSERT_EQ(vesk::ath5210_install_desc_ops(&chip), 0);
  chip.power_offset = 10;
  ASSERT_EQ(chip.desc.setup_tx(&chip, d, 100, 24, 0, 60, 0x0b, 4, 0xff, 0, 0x19, 0x1b, 300), 0);
  // The frame length gains 4 for the checksum. Power 60 plus the offset 10 would be 70, which
  // doesn't fit the 6-bit field and is held at 63; without the limit it would spill into the bits
  // above.
  EXPECT_EQ(d[2], 104u | 63u << 16 | 1u << 24 | 1u << 29 | 1u << 31);
  EXPECT_EQ(d[3], 100u);
  EXPECT_EQ(d[4], 8u << 16 | 300u) << "tries + 4, the CTS duration";
  EXPECT_EQ(d[5], 0x0bu | 0x1bu << 20);
  EXPECT_EQ(positive(chip.desc.setup_tx(&chip, d, 100, 24, 0, 0, 0x0b, 4, 0, 0, 0x0c, 0, 0)),
            e_inval)
      << "RTS and CTS together";
  // With the 4 checksum bytes, 4092 makes 4096, one more than the 12-bit length field holds, while
  // 4091 makes 4095 and just fits. Zero tries are refused as well.
  EXPECT_EQ(positive(chip.desc.setup_tx(&chip, d, 4092, 24, 0, 0, 0x0b, 4, 0, 0, 0x11, 0, 0)),
            e_inval);
  EXPECT_EQ(chip.desc.setup_tx(&chip, d, 4091, 24, 0, 0, 0x0b, 4, 0, 0, 0x11, 0, 0), 0);
  EXPECT_EQ(positive(chip.desc.setup_tx(&chip, d, 100, 24, 0, 0, 0x0b, 0, 0, 0, 0x11, 0, 0)),
            e_inval);
  // The antenna takes bits 25-28.
  ASSERT_EQ(chip.desc.setup_tx(&chip, d, 100, 24, 0, 0, 0x0b, 4, 0xff, 0x15, 0x11, 0, 0), 0);
  EXPECT_EQ(d[2], 104u | 10u << 16 | 5u << 25 | 1u << 24 | 1u << 29);
  // Flag 0x02 alone lands in control 1 bit 24, and nothing else moves.
  ASSERT_EQ(chip.desc.setup_tx(&chip, d, 100, 24, 0, 0, 0x0b, 4, 0xff, 0, 0x02, 0, 0), 0);
  EXPECT_EQ(d[2], 104u | 10u << 16);
  EXPECT_EQ(d[3], 100u | 1u << 24);
  EXPECT_EQ(d[4], 8u << 16);
  EXPECT_EQ(d[5], 0x0bu);

  chip.generation = 0;
  ASSERT_EQ(vesk::ath5210_install_desc_ops(&chip), 0);
  ASSERT_EQ(chip.desc.setup_tx(&chip, d, 60, 24, 2, 30, 0x0b, 4, 0xff, 0, 0x04 | 0x02, 0, 7), 0);
  // The two-word form puts the header length at bit 12, the rate at bit 18 and the type at bit 26.
  // Power 30 appears nowhere in it. The duration 7 goes into control 1 because flag 0x04 asks for
  // it, and the next call shows it dropped without that flag.
  EXPECT_EQ(d[2], 64u | 24u << 12 | 0x0bu << 18 | 1u << 22 | 2u << 26);
  EXPECT_EQ(d[3], 60u | 1u << 23 | 7u << 19);
  ASSERT_EQ(chip.desc.setup_tx(&chip, d, 60, 24, 2, 30, 0x0b, 4, 0xff, 0, 0x02, 0, 7), 0);
  EXPECT_EQ(d[2], 64u | 24u << 12 | 0x0bu << 18 | 2u << 26);
  EXPECT_EQ(d[3], 60u | 1u << 23) << "flag 0x02 alone: bit 23, no duration";
  // The header length field has 6 bits, so 64 would run into the rate field above it.
  EXPECT_EQ(positive(chip.desc.setup_tx(&chip, d, 60, 64, 2, 30, 0x0b, 4, 0xff, 0, 0, 0, 0)),
            e_inval)
      << "header length wider than its field";
  chip.generation = 3;
  EXPECT_EQ(positive(vesk::ath5210_install_desc_ops(&chip)), e_notsup);
}

TEST_F(Ath5210Chip, StatusWordsOfEachGeneration) {
  uint32_t d[8] = {};
  vesk::ath5210_rx_status rx;
  chip.generation = 1;
  ASSERT_EQ(vesk::ath5210_install_desc_ops(&chip), 0);
  ASSERT_EQ(chip.desc.setup_rx(&chip, d, 2352, 0x20), 0);
  EXPECT_EQ(d[3], 2352u | 1u << 13);
  // Bit 0 of the second status word is the done bit. While it is 0, the other words must not be
  // taken as a result, and the caller is told to come back later.
  EXPECT_EQ(positive(chip.desc.rx_status(&chip, d, &rx)), e_in_progress);
  // The signal is a signed byte, so 0xf6 reads as -10. The neighbours are chosen nonzero, which
  // would show a shift or a mask that is one bit off.
  d[4] = 300 | 1u << 12 | 0xbu << 15 | 0xf6u << 19 | 2u << 27;
  d[5] = 1 | 1u << 2 | 5u << 5 | 0x1abcu << 15;
  ASSERT_EQ(chip.desc.rx_status(&chip, d, &rx), 0);
  EXPECT_EQ(rx.phy_error, 5);
  EXPECT_EQ(rx.timestamp, 0x1abc);
  EXPECT_EQ(rx.length, 300);
  EXPECT_EQ(rx.more, 1);
  EXPECT_EQ(rx.rate, 0xb);
  EXPECT_EQ(rx.signal, -10);
  EXPECT_EQ(rx.antenna, 2);
  EXPECT_EQ(rx.flags, vesk::ath5210_rxerr::crc | vesk::ath5210_rxerr::phy);
  // No key bit is set in the status, and 0xff stands for that. Index 0 would be a wrong answer, as
  // it is a valid key slot.
  EXPECT_EQ(rx.key_index, 0xff);
  // Each error bit of status 1 alone, as the record's flags: 0x01 CRC,
  // 0x02 PHY, 0x04 FIFO overrun, 0x08 decryption CRC.
  const std::pair<uint32_t, uint8_t> errors[] = {{1u << 2, 0x01}, {1u << 3, 0x04}, {1u << 4, 0x08},
                                                 {1u << 5, 0x02}, {1u << 7, 0x02}, {1u << 1, 0x00}};
  for (auto [bit, flags] : errors) {
    d[5] = 1 | bit;
    ASSERT_EQ(chip.desc.rx_status(&chip, d, &rx), 0);
    EXPECT_EQ(rx.flags, flags) << bit;
  }

  chip.generation = 2;
  ASSERT_EQ(vesk::ath5210_install_desc_ops(&chip), 0);
  // This generation has a wider rate field, 5 bits from bit 15, so the signal starts at bit 20 and
  // the antenna at bit 28, each one place above the earlier layout.
  d[4] = 1500 | 0x1bu << 15 | 0x20u << 20 | 0xau << 28;
  d[5] = 1 | 1u << 1 | 0x1234u << 16;
  ASSERT_EQ(chip.desc.rx_status(&chip, d, &rx), 0);
  EXPECT_EQ(rx.length, 1500);
  EXPECT_EQ(rx.rate, 0x1b);
  EXPECT_EQ(rx.signal, 32);
  EXPECT_EQ(rx.antenna, 0xa);
  EXPECT_EQ(rx.flags, 0);
  EXPECT_EQ(rx.timestamp, 0x1234);
  struct flag_row {
    uint32_t s1;
    uint8_t flags;
    uint8_t phy_error;
  } flag_rows[] = {
      // The record's flags: 0x01 CRC, 0x02 PHY, 0x08 decryption CRC, 0x10 MIC.
      {1 | 1u << 2, 0x01, 0},
      {1 | 1u << 3, 0x08, 0},
      {1 | 1u << 4 | 0x5au << 8, 0x02, 0x5a},
      {1 | 1u << 5, 0x10, 0},
      {1 | 1u << 1 | 1u << 2, 0, 0},  // received without error: the rest is ignored
  };
  for (const flag_row& f : flag_rows) {
    d[5] = f.s1;
    ASSERT_EQ(chip.desc.rx_status(&chip, d, &rx), 0);
    EXPECT_EQ(rx.flags, f.flags) << f.s1;
    EXPECT_EQ(rx.phy_error, f.phy_error) << f.s1;
  }

  vesk::ath5210_tx_status tx;
  uint32_t t[8] = {};
  t[5] = 0x0cu;  // rate code of the first try
  EXPECT_EQ(positive(chip.desc.tx_status(&chip, t, &tx)), e_in_progress);
  t[6] = 1u << 1 | 3u << 4 | 7u << 8;
  // The virtual collision result is one more than the field: 1 here gives 2, and the 0 in the
  // later status gives 1. The rate comes from the control word at index 5, while the index tells
  // which of the rate tries ended the transmission.
  t[7] = 1 | 0x42u << 1 | 2u << 21 | 1u << 24;
  ASSERT_EQ(chip.desc.tx_status(&chip, t, &tx), 0);
  EXPECT_EQ(tx.flags, vesk::ath5210_txerr::excessive_retries);
  EXPECT_EQ(tx.final_retries, 7);
  EXPECT_EQ(tx.short_retries, 3);
  EXPECT_EQ(tx.seq, 0x42);
  EXPECT_EQ(tx.rate, 0x0c);
  EXPECT_EQ(tx.final_rate_index, 2);
  EXPECT_EQ(tx.virtual_collision, 2);
  EXPECT_EQ(tx.ack_signal, 0u);
  // Bit 0 marks the frame as sent, and with it the acknowledgement's signal is taken from bits 13
  // to 20. In the failed status before, no acknowledgement arrived and the signal is 0.
  t[6] = 1 | 0xbeefu << 16 | 0xfu << 8;
  t[7] = 1 | 0xa5u << 13;
  ASSERT_EQ(chip.desc.tx_status(&chip, t, &tx), 0);
  EXPECT_EQ(tx.flags, 0) << "sent";
  EXPECT_EQ(tx.long_retries, 15);
  EXPECT_EQ(tx.timestamp, 0xbeef);
  EXPECT_EQ(tx.ack_signal, 0xa5);
  EXPECT_EQ(tx.virtual_collision, 1);
  // The second status word keeps its done bit from the check before, so this status counts as
  // complete and just the two failure bits change.
  t[6] = 1u << 2 | 1u << 3;
  ASSERT_EQ(chip.desc.tx_status(&chip, t, &tx), 0);
  EXPECT_EQ(tx.flags, vesk::ath5210_txerr::fifo_underrun | vesk::ath5210_txerr::filtered);

  // The two-word form: status in words 4 and 5, the rate in control 0.
  chip.generation = 1;
  ASSERT_EQ(vesk::ath5210_install_desc_ops(&chip), 0);
  // The two-word form has its status right behind the controls, so six words are enough. The rate
  // of the finished frame is read back from control 0, which means a caller must leave the control
  // words alone until the status has been read.
  uint32_t t2[6] = {};
  ASSERT_EQ(chip.desc.setup_tx(&chip, t2, 60, 24, 3, 0, 0x0d, 4, 0, 5, 0x11, 0, 0), 0);
  EXPECT_EQ(t2[2], 64u | 0x0du << 18 | 1u << 24 | 1u << 29 | 5u << 25);
  EXPECT_EQ(t2[3], 60u | 3u << 20);
  EXPECT_EQ(positive(chip.desc.tx_status(&chip, t2, &tx)), e_in_progress);
  t2[4] = 1;
  t2[5] = 1;
  ASSERT_EQ(chip.desc.tx_status(&chip, t2, &tx), 0);
  EXPECT_EQ(tx.rate, 0x0d);
  EXPECT_EQ(tx.final_rate_index, 0);
}

// ---- interrupts ----

TEST_F(Ath5210Chip, InterruptStatusMapping) {
  chip.generation = 2;
  // With the mask fully open, the table shows the plain mapping from the two status registers to
  // the layer's own bits. Several sources share a primary bit: 23 alone gives bit 21, and the
  // secondary word tells which of bits 22, 23, 25 and 26 go with it. A secondary fatal bit counts
  // even when the primary word is 0.
  chip.irq_mask = 0xffffffff;
  struct row {
    uint32_t status, s2, want;
  } rows[] = {
      {1u << 0 | 1u << 6, 0, 1u << 0 | 1u << 6},
      {1u << 19, 0, 1u << 19},
      {0, 1u << 21, 1u << 19},
      {1u << 23, 1u << 29 | 1u << 26, 1u << 21 | 1u << 22 | 1u << 23},
      {1u << 23, 1u << 27 | 1u << 28, 1u << 21 | 1u << 25 | 1u << 26},
      {1u << 22, 0, 1u << 27},
      {1u << 25, 0, 1u << 28},
      {1u << 26, 0, 1u << 29},
      {1u << 27, 0, 1u << 30},
      {1u << 20, 0, 1u << 20},
  };
  for (const row& r : rows) {
    dev.regs[0x00c0] = r.status;
    dev.regs[0x00cc] = r.s2;
    uint32_t out = 0;
    ASSERT_EQ(vesk::ath5210_irq_status(&chip, &out), 0);
    EXPECT_EQ(out, r.want) << std::hex << r.status << " " << r.s2;
  }
  chip.irq_mask = 1u << 6;
  dev.regs[0x00c0] = 1u << 0 | 1u << 6 | 1u << 19;
  dev.regs[0x00cc] = 0;
  uint32_t out = 0;
  ASSERT_EQ(vesk::ath5210_irq_status(&chip, &out), 0);
  EXPECT_EQ(out, 1u << 6 | 1u << 19) << "the mask holds back primary bits, not fatal";
  // A register that reads all ones means that the device no longer answers. The call fails and
  // also stores all ones, so the value must be checked before its bits are acted on.
  dev.regs[0x00c0] = 0xffffffff;
  EXPECT_EQ(positive(vesk::ath5210_irq_status(&chip, &out)), e_nodev);
  EXPECT_EQ(out, 0xffffffffu);
  chip.generation = 0;
  // Generation 0 has a single status register of its own, and bit 21 there is one of its fatal
  // sources. The mask still admits just bit 6, which shows again that fatal isn't held back.
  dev.regs[0x001c] = 1u << 21;
  ASSERT_EQ(vesk::ath5210_irq_status(&chip, &out), 0);
  EXPECT_EQ(out, 1u << 19);
}

// The call returns the previous mask, which is why the first gives 0 and the second the value set
// before. Of the old secondary mask 0xfff, bits 0 to 9 survive, bits 10 and 11 go, and the three
// fatal bits 20 to 22 are added.
TEST_F(Ath5210Chip, InterruptMaskWritesAndEnable) {
  chip.generation = 2;
  chip.irq_enable = 1;
  dev.regs[0x00ac] = 0xfff;  // bits 0-9 kept
  EXPECT_EQ(vesk::ath5210_set_irq_mask(&chip, 0x800804b5), 0u);
  EXPECT_EQ(dev.regs[0x00a0], 0x800004b5u | 1u << 19);
  EXPECT_EQ(dev.regs[0x00ac], 0x3ffu | 7u << 20);
  EXPECT_EQ(dev.writes_to(0x0024), std::vector<uint64_t>{1}) << "enabled after the mask";
  EXPECT_EQ(dev.writes_to(0x0048), std::vector<uint64_t>{0}) << "bit 3 absent";
  dev.log.clear();
  EXPECT_EQ(vesk::ath5210_set_irq_mask(&chip, 0), 0x800804b5u);
  // Clearing the mask writes a single 0 to the enable register. A trailing 1 in the list would
  // mean that interrupts were switched on again with nothing to handle.
  EXPECT_EQ(dev.writes_to(0x0024), std::vector<uint64_t>{0}) << "disabled first";
  EXPECT_EQ(dev.writes_to(0x0048), std::vector<uint64_t>{0});
}

TEST_F(Ath5210Chip, InterruptMaskOfEachSecondaryBit) {
  // One request bit can need a primary bit, a secondary bit or both: 21 uses both, 22 a secondary
  // bit alone, and 27 a primary bit alone. On generation 0 there is no secondary mask, so fatal
  // spreads over primary bits 19 to 22.
  struct row {
    uint32_t generation, bits, primary, secondary;
  } rows[] = {
      {2, 1u << 19, 1u << 19, 7u << 20},
      {2, 1u << 20, 1u << 20, 0},
      {2, 1u << 21, 1u << 23, 1u << 24},
      {2, 1u << 22, 0, 1u << 29},
      {2, 1u << 23, 0, 1u << 26},
      {2, 1u << 25, 0, 1u << 27},
      {2, 1u << 26, 0, 1u << 28},
      {2, 1u << 27, 1u << 22, 0},
      {0, 1u << 19 | 1u << 3, 0xfu << 19 | 1u << 3, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.bits);
    // The registers are emptied for each row, so that a bit left by the previous one can't be
    // mistaken for a result, and so that count can prove that a register was never touched.
    dev.regs.clear();
    dev.log.clear();
    chip.generation = r.generation;
    chip.irq_mask = 0;
    (void)vesk::ath5210_set_irq_mask(&chip, r.bits);
    if (r.generation == 0) {
      EXPECT_EQ(dev.regs[0x0020], r.primary);
      EXPECT_EQ(dev.regs.count(0x00a0), 0u);
      EXPECT_TRUE(dev.writes_to(0x0048).empty()) << "bit 3 present";
    } else {
      EXPECT_EQ(dev.regs[0x00a0], r.primary);
      EXPECT_EQ(dev.regs[0x00ac], r.secondary);
    }
  }
  dev.regs[0x4008] = 1;
  EXPECT_EQ(vesk::ath5210_irq_pending(&chip), 1);
  dev.regs[0x4008] = 0;
  EXPECT_EQ(vesk::ath5210_irq_pending(&chip), 0);
}

// The starting level is taken from bits 4 to 9 of 0x0030 on both generations; generation 0 writes
// the new one to 0x8064 instead. The results fit a step of half the distance to 37: level 1 goes
// to 1 + 18 = 19, and 36 stays, because half of 1 rounds to 0.
TEST_F(Ath5210Chip, TransmitTriggerLevel) {
  for (uint32_t generation : {0u, 2u}) {
    chip.generation = generation;
    dev.regs[0x0030] = 1u << 4 | 0x5;
    ASSERT_EQ(vesk::ath5210_raise_tx_trigger(&chip, true), 0);
    uint32_t level = generation == 0 ? static_cast<uint32_t>(dev.regs[0x8064])
                                     : static_cast<uint32_t>(dev.regs[0x0030] >> 4) & 0x3f;
    EXPECT_EQ(level, 19u);
    if (generation == 2) EXPECT_EQ(dev.regs[0x0030] & 0xf, 5u) << "other bits kept";
  }
  dev.regs[0x0030] = 36u << 4;
  ASSERT_EQ(vesk::ath5210_raise_tx_trigger(&chip, true), 0);
  EXPECT_EQ((dev.regs[0x0030] >> 4) & 0x3f, 36u);
  // Only bits 4-9 change.
  dev.regs[0x0030] = 0xfffffc1f;
  ASSERT_EQ(vesk::ath5210_raise_tx_trigger(&chip, true), 0);
  EXPECT_EQ(dev.regs[0x0030], 0xfffffc0fu | 19u << 4);
  // Level 1 can't be lowered further. The call reports the failure and leaves the register as it
  // was.
  dev.regs[0x0030] = 1u << 4;
  EXPECT_EQ(positive(vesk::ath5210_raise_tx_trigger(&chip, false)), e_io);
  EXPECT_EQ(dev.regs[0x0030], 1u << 4) << "nothing written";
}

// ---- DMA control ----

TEST_F(Ath5210Chip, DmaStartStopAndDescriptorPointers) {
  // The order is set up a queue, give it a descriptor pointer, then start it. Starting before the
  // set-up fails, and so does moving the pointer while the enable bit is set, because the hardware
  // would be following the old list.
  chip.generation = 2;
  EXPECT_EQ(positive(vesk::ath5210_tx_dma_start(&chip, 0)), e_io) << "queue inactive";
  ASSERT_EQ(vesk::ath5210_txq_setup(&chip, 1, nullptr), 0);
  ASSERT_EQ(vesk::ath5210_set_tx_desc_ptr(&chip, 0, 0x1234560), 0);
  EXPECT_EQ(dev.regs[0x0800], 0x1234560u);
  ASSERT_EQ(vesk::ath5210_tx_dma_start(&chip, 0), 0);
  EXPECT_EQ(dev.writes_to(0x0840), std::vector<uint64_t>{1});
  dev.regs[0x0840] = 1;
  EXPECT_EQ(positive(vesk::ath5210_set_tx_desc_ptr(&chip, 0, 0)), e_io) << "queue running";

  // A queue that never empties: 40 polls, the quiet period on MAC 7+, busy.
  chip.mac_version = 7;
  dev.regs[0x0a00] = 1;
  dev.regs[0x8048] = 0;
  // The clock register gives the start of the quiet period in units of 1024: 0x1234567 shifted
  // right by 10 is 0x48d1, and bit 16 above it switches the period on.
  dev.regs[0x804c] = 0x1234567;
  dev.log.clear();
  uint64_t before = now_ms();
  EXPECT_EQ(positive(vesk::ath5210_tx_dma_stop(&chip, 0)), e_busy);
  EXPECT_LE(now_ms() - before, 10u);
  EXPECT_EQ(dev.writes_to(0x8100), std::vector<uint64_t>{0x000a0064});
  EXPECT_EQ(dev.writes_to(0x8048), (std::vector<uint64_t>{1u << 18, 0})) << "bit 18 set, then cleared";
  EXPECT_EQ(dev.writes_to(0x80fc).front(), 0x10000u | ((0x1234567u >> 10) & 0xffff));
  // The stop request is taken back even though the stop failed. If it stayed set, the queue could
  // not be started again later.
  EXPECT_EQ(dev.writes_to(0x0880).back(), 0u);
  dev.regs[0x0a00] = 0;
  EXPECT_EQ(vesk::ath5210_tx_dma_stop(&chip, 0), 0);

  // The AR5210 has one queue, its descriptor pointer at 0, and starts and
  // stops it through the command register.
  chip.generation = 0;
  dev.log.clear();
  // The enable bit of the other generations is left set on purpose: here it must play no part, so
  // the pointer is accepted.
  dev.regs[0x0840] = 1;
  ASSERT_EQ(vesk::ath5210_set_tx_desc_ptr(&chip, 0, 0x2345670), 0) << "no enable bit to refuse on";
  EXPECT_EQ(dev.writes_to(0x0000), std::vector<uint64_t>{0x2345670});
  EXPECT_TRUE(dev.writes_to(0x0800).empty());
  dev.regs[0x0008] = 0;
  ASSERT_EQ(vesk::ath5210_tx_dma_start(&chip, 0), 0);
  EXPECT_EQ(dev.regs[0x0008], 1u);
  ASSERT_EQ(vesk::ath5210_tx_dma_stop(&chip, 0), 0);
  // Stopping sets bit 3 and leaves the start bit 0 as it stands, giving 9.
  EXPECT_EQ(dev.regs[0x0008], 1u | 8u);
  EXPECT_TRUE(dev.writes_to(0x0840).empty());
  EXPECT_TRUE(dev.writes_to(0x0880).empty());
  chip.generation = 2;

  // Receive DMA stop waits for the enable bit to fall.
  dev.regs[0x0008] = 0;
  // A write of the stop value 0x20 stores 0x4, so the enable bit 2 stays on however long the
  // driver polls, and it must give up with busy.
  dev.hooks[0x0008].write = [](uint64_t& stored, uint64_t value, uint32_t) {
    stored = value == 0x20 ? 0x4 : value;  // the unit stays on
  };
  EXPECT_EQ(positive(vesk::ath5210_rx_dma_stop(&chip)), e_busy);
}

// ---- transmit queue ----

TEST_F(Ath5210Chip, DataQueueRegisters) {
  vesk::ath5210_queue record{};
  record.subtype = 1;
  record.flags = 0x000c;
  // A shift of -1 halves a window: the largest goes from 1023 to 511, and on channel value 0xa0
  // the smallest from 31 to 15. The same -1 takes the spacing from 2 to 1, seen at bit 20.
  record.aifs_adjust = record.cw_min_shift = record.cw_max_shift = -1;
  struct row {
    uint16_t hw;
    uint32_t cw_min;
  } rows[] = {{0x140, 7}, {0xa0, 15}, {0xc0, 15}};
  for (const row& r : rows) {
    dev.regs.clear();
    dev.regs[0x00ac] = 0xfffffc00;
    chip.generation = 2;
    chip.aifs = 2;
    chip.channel_hw = r.hw;
    ASSERT_EQ(vesk::ath5210_txq_setup(&chip, 1, &record), 0);
    ASSERT_EQ(vesk::ath5210_txq_reset(&chip), 0);
    EXPECT_EQ(dev.regs[0x1040], r.cw_min | 511u << 10 | 1u << 20) << r.hw;
    EXPECT_EQ(dev.regs[0x1080], 0x820aau);
    // Queue 0 has its interrupt bits at bit 16 here. They come from the record's flags; with flags
    // 0 further down, the register stays 0.
    EXPECT_EQ(dev.regs[0x00a4], 0x10000u);
    EXPECT_EQ(dev.regs[0x00a8], 0x10000u);
    EXPECT_EQ(dev.regs[0x00ac], 0xfffffc00u) << "bits 10-31 kept";
    EXPECT_EQ(dev.regs[0x004c], 0u);
    EXPECT_EQ(dev.regs[0x1000], 1u);
    EXPECT_EQ(dev.regs[0x1100], 1u << 8 | 1u << 24);
  }
  // Window shifts, and a type-4 queue's ready time.
  record.flags = 0;
  // A positive shift widens and keeps the window one below a power of two: 31 shifted by 1 becomes
  // 63. A shift of 0 leaves the largest at 1023.
  record.cw_min_shift = 1;
  record.cw_max_shift = 0;
  record.ready_time = 100;
  dev.regs.clear();
  chip.channel_hw = 0xa0;
  ASSERT_EQ(vesk::ath5210_txq_setup(&chip, 4, &record), 0);
  ASSERT_EQ(vesk::ath5210_txq_reset(&chip), 0);
  EXPECT_EQ(dev.regs[0x1040] & 0x3ff, 63u);
  EXPECT_EQ((dev.regs[0x1040] >> 10) & 0x3ff, 1023u);
  EXPECT_EQ(dev.regs.count(0x0900), 0u) << "type 4 has no ready time";
  EXPECT_EQ(dev.regs[0x00a4], 0u);
  // After release the queue is inactive, and properties can no longer be set until it is set up
  // again.
  vesk::ath5210_txq_release(&chip);
  EXPECT_EQ(positive(vesk::ath5210_txq_set_props(&chip, &record)), e_io);
}

// ---- RF fields and the gain ladder ----

TEST_F(Ath5210Chip, RfFieldsLandBitReversedAcrossWords) {
  // A row gives bank, field number, width, position and byte lane. Positions count from 1 within
  // the bank, 8 bits per word, so position 51 is bit 2 of word 6; in lane 3 that becomes bit 26.
  static const vesk::ath5210_rf_field_desc table[] = {{7, 30, 6, 29, 0}, {6, 19, 1, 51, 3}};
  uint32_t buffer[16] = {};
  chip.rf_buffer = buffer;
  chip.rf_rows = 16;
  chip.rf_fields = 2;
  chip.rf_bank_first[7] = 4;
  chip.rf_bank_first[6] = 0;
  ASSERT_EQ(vesk::ath5210_rf_field(&chip, table, 0b110101, 30, true), 1u);
  // Position 29: word start + 3, bit 4. 0b110101 reversed over 6 bits is
  // 0b101011: its low four bits in bits 4-7, the rest in bits 0-1 next.
  EXPECT_EQ(buffer[4 + 3], 0b1011u << 4);
  EXPECT_EQ(buffer[4 + 4], 0b10u);
  // Reading must undo both the split and the reversal, giving back the value written and not its
  // stored form 0b101011.
  EXPECT_EQ(vesk::ath5210_rf_field(&chip, table, 0, 30, false), 0b110101u);
  buffer[6] = 0x00ffffff;
  ASSERT_EQ(vesk::ath5210_rf_field(&chip, table, 1, 19, true), 1u);
  EXPECT_EQ(buffer[6], 0x04ffffffu) << "lane 3 touches bits 24-31 only";
  EXPECT_EQ(vesk::ath5210_rf_field(&chip, table, 1, 99, true), 0u) << "no such field";
  // This covers the missing buffer, where access answers 0 and writes nothing. It also detaches
  // the local array before the teardown frees what rf_buffer points to.
  chip.rf_buffer = nullptr;
  EXPECT_EQ(vesk::ath5210_rf_field(&chip, table, 1, 30, true), 0u);
  EXPECT_EQ(vesk::ath5210_bit_reverse(0b0001, 4), 0b1000u);
}

TEST_F(Ath5210Chip, GainLadderOfRadioKindOne) {
  chip.radio_kind = 1;
  ASSERT_EQ(vesk::ath5210_rf_gain_defaults(&chip), 0);
  EXPECT_EQ(chip.gain.step, 4);
  EXPECT_EQ(chip.gain.state, 1);
  uint32_t buffer[64] = {};
  chip.rf_buffer = buffer;
  chip.rf_rows = 64;
  // Field 33 (bank 7, 6 bits at 37) reads 63: valid below 50, thresholds 20/35.
  chip.rf_bank_first[7] = 0;
  chip.rf_fields = 15;
  static const vesk::ath5210_rf_field_desc f33[] = {{7, 33, 6, 37, 0}};
  // Field 33 is written through a one-row table, so the row count is cut to 1 for that call. It is
  // then restored, because the gain check looks fields up in the radio's own table with the full
  // count.
  uint32_t saved = chip.rf_fields;
  chip.rf_fields = 1;
  ASSERT_EQ(vesk::ath5210_rf_field(&chip, f33, 63, 33, true), 1u);
  chip.rf_fields = saved;
  // At step 0 a high gain answers change-needed on every call.
  chip.gain.step = 0;
  for (int i = 0; i < 3; i++) {
    // The state is put back to 2 before each check, so each one starts from the same point and the
    // repeated answer doesn't depend on the call before.
    chip.gain.state = 2;
    dev.regs[0x9930] = 40u << 25;
    EXPECT_EQ(vesk::ath5210_rf_gain_check(&chip), 3);
    EXPECT_EQ(chip.gain.step, 0);
  }
  // A low gain climbs: from step 4 (g 0) down the ladder until the target
  // passes the low threshold: 10 + 2 x (0 - -2) = 14, then 14 + 2 = 16,
  // 16 + 2 = 18, 18 + 4 = 22 at step 8.
  chip.gain.step = 4;
  chip.gain.state = 2;
  dev.regs[0x9930] = 10u << 25;
  EXPECT_EQ(vesk::ath5210_rf_gain_check(&chip), 3);
  EXPECT_EQ(chip.gain.step, 8);
  // A measurement still running; a gain within the thresholds.
  chip.gain.state = 2;
  // Bit 15 of the probe register says the measurement isn't finished, and its gain bits must not
  // be used yet. Once it clears, the gain is in bits 25 and up; 30 lies between 20 and 35 and asks
  // for no change.
  dev.regs[0x9930] = 1u << 15;
  EXPECT_EQ(vesk::ath5210_rf_gain_check(&chip), 2);
  dev.regs[0x9930] = 30u << 25;
  EXPECT_EQ(vesk::ath5210_rf_gain_check(&chip), 1);
  chip.rf_buffer = nullptr;
  chip.radio_kind = 3;
  EXPECT_EQ(positive(vesk::ath5210_rf_gain_defaults(&chip)), e_inval);
}

TEST_F(Ath5210Chip, WithoutRadioDataBankProgrammingRefusesAndSaysWhy) {
  // Kind 5 is a known radio for which no rows are supplied, so the call refuses and logs the
  // reason. Kind 0 has no banks at all and is an invalid argument. Both must be found out before
  // the first register access, as the empty log shows.
  chip.radio_kind = 5;
  EXPECT_EQ(positive(vesk::ath5210_rf_banks(&chip, 2412, 0xc0, 3)), e_notsup);
  EXPECT_NE(console().take_output().find("no RF bank rows for radio kind 5"), std::string::npos);
  EXPECT_EQ(positive(vesk::ath5210_rf_gain_table(&chip, 1)), e_notsup);
  chip.radio_kind = 0;
  EXPECT_EQ(positive(vesk::ath5210_rf_banks(&chip, 2412, 0xc0, 3)), e_inval);
  EXPECT_TRUE(dev.log.empty());
}

TEST_F(Ath5210Chip, BankProgrammingWithSyntheticRows) {
  // Kind 4: banks 6 and 7 of two rows each; fields 0 and 2 on 2.4 GHz.
  static const vesk::ath5210_rf_bank_row rows[] = {
      {6, 0x989c, {0, 0, 0, 0x11, 0}}, {6, 0x989c, {0, 0, 0, 0x22, 0}}, {6, 0x989c, {0, 0, 0, 0, 0}},
      {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},
      {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},
      {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},
      {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},
      {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},
      {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},
      {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},
      {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},
      {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},
      {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},
      {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},    {6, 0x989c, {0, 0, 0, 0, 0}},
      {6, 0x98d8, {0, 0, 0, 0, 0}},    {7, 0x989c, {0, 0, 0, 0x77, 0}}, {7, 0x98cc, {0, 0, 0, 0, 0}},
  };
  // Bank 6 fills 37 rows here, the last of them written to 0x98d8, so that the highest field
  // position used, 291, falls inside it. The table of radios is indexed by kind, and slot 4 is the
  // one in use.
  static const vesk::ath5210_radio_data kinds[8] = {
      {}, {}, {}, {}, {rows, sizeof(rows) / sizeof(rows[0]), nullptr, nullptr}, {}, {}, {}};
  // The table pointer is global to the driver, so the old one is kept and put back right after the
  // call; later tests must not see these rows.
  const vesk::ath5210_radio_data* saved = vesk::ath5210_radio_tables;
  vesk::ath5210_radio_tables = kinds;
  chip.radio_kind = 4;
  chip.silicon_rev = 0x95;
  chip.eeprom.rf_val_a[2][1] = 0b011;
  chip.eeprom.rf_val_b[2][1] = 0b110;
  ASSERT_EQ(vesk::ath5210_rf_banks(&chip, 2412, 0xc0, 3), 0);
  vesk::ath5210_radio_tables = saved;
  std::vector<uint64_t> written = dev.writes_to(0x989c);
  ASSERT_EQ(written.size(), 37u);
  // Field 2 at 238 (3 bits) and field 0 at 241: bank-6 words 29 and 30.
  EXPECT_EQ(written[29], uint64_t{0b011} << 5) << "field 2 = 0b110 reversed in bits 5-7";
  EXPECT_EQ(written[30], uint64_t{0b110}) << "field 0 = 0b011 reversed in bits 0-2";
  EXPECT_EQ(written[0], 0x11u);
  EXPECT_EQ(written[36], 0x77u) << "bank 7";
  // Field 29 (bit 291, lane 2) = 1 and field 18 (3 bits at 131, lane 3) = 3.
  EXPECT_EQ(dev.writes_to(0x98d8).at(0), uint64_t{1} << (2 + 16));
  EXPECT_EQ(written[16], uint64_t{0b110} << (2 + 24));
}

// ---- channel programming ----

TEST_F(Ath5210Chip, SynthesiserValuesPerRadioKind) {
  // These limits are filled in at attach from the announced bands. They are set by hand here,
  // since a channel outside them is refused before anything is programmed.
  chip.limit_2ghz_low = 2412;
  chip.limit_2ghz_high = 2732;
  chip.limit_5ghz_low = 4900;
  chip.limit_5ghz_high = 6100;
  auto rev8 = [](uint32_t v) {
    uint32_t o = 0;
    for (int i = 0; i < 8; i++) o |= ((v >> i) & 1u) << (7 - i);
    return o;
  };
  struct row {
    uint32_t kind;
    uint16_t freq, hw;
    uint32_t synth0, synth_hi;
    uint32_t hi_reg;
  };
  // Kind 1 sends two words interleaved by bytes: both low bytes in the first write, both high
  // bytes in the second. For 2412 the words are 0x4eb and 0xc50, so 0x50eb is written first and
  // 0xc04 after it.
  uint32_t d1 = rev8(92) << 2 | 0x403;
  uint32_t extra = rev8(70) << 5 | 0x10;
  // Later kinds send one word, the low 8 bits first and then the next 7. For 5180, (5180 - 4800) /
  // 5 = 76 reversed is 0x32, which makes 0x132d: 0x2d and then 0x13.
  uint32_t v5180 = rev8(76) << 4 | 3u << 2 | 0x1001;
  uint32_t v5180k7 = rev8(76) << 4 | 2u << 2 | 0x1001;
  // 2412 - 2224 is not a multiple of 5; 2412 - 2192 is (b = 0).
  uint32_t v2412 = rev8(((2412 - 2192) / 5) << 2 & 0xff) << 4 | 0x1001;
  // Channel 14 on kind 1: c = 124, s = 68.
  uint32_t d14 = rev8(124 - 24) << 2 | 0x403;
  uint32_t extra14 = rev8(68) << 5 | 0x10;
  // 2484 - 2224 is a multiple of 5: b = 1.
  uint32_t v2484 = 1u << 1 | rev8(((2484 - 2224) / 5) << 2 & 0xff) << 4 | 0x1001;
  // The bits at 2 and 3 name the grid the channel lies on: 3 for 20 MHz, 1 for 10 MHz and 2 for 5
  // MHz. 5190 is on the 10 MHz grid and 5185 just on the 5 MHz one; kind 7 uses 2 for its 20 MHz
  // channels.
  uint32_t v5190 = rev8((5190 - 4800) / 10 * 2) << 4 | 1u << 2 | 0x1001;
  uint32_t v5185 = rev8((5185 - 4800) / 5) << 4 | 2u << 2 | 0x1001;
  uint32_t v2412k7 = rev8(2412 - 2272) << 4 | 0x1001;
  uint32_t v5100k7 = rev8((5100 - 4800) / 20 * 4) << 4 | 2u << 2 | 0x1001;
  const row rows[] = {
      {1, 2412, 0xc0, (d1 & 0xff) | ((extra << 8) & 0xffff), (d1 >> 8) | (extra & 0xff00), 0x98d0},
      {2, 5180, 0x140, v5180 & 0xff, (v5180 >> 8) & 0x7f, 0x98d8},
      {6, 5180, 0x140, v5180 & 0xff, (v5180 >> 8) & 0x7f, 0x98d8},
      {7, 5180, 0x140, v5180k7 & 0xff, (v5180k7 >> 8) & 0x7f, 0x98d8},
      {3, 2412, 0xc0, v2412 & 0xff, (v2412 >> 8) & 0x7f, 0x98d8},
      {1, 2484, 0xc0, (d14 & 0xff) | ((extra14 << 8) & 0xffff), (d14 >> 8) | (extra14 & 0xff00), 0x98d0},
      {3, 2484, 0xc0, v2484 & 0xff, (v2484 >> 8) & 0x7f, 0x98d8},
      {3, 5190, 0x140, v5190 & 0xff, (v5190 >> 8) & 0x7f, 0x98d8},
      {3, 5185, 0x140, v5185 & 0xff, (v5185 >> 8) & 0x7f, 0x98d8},
      {7, 2412, 0xc0, v2412k7 & 0xff, (v2412k7 >> 8) & 0x7f, 0x98d8},
      {7, 5100, 0x140, v5100k7 & 0xff, (v5100k7 >> 8) & 0x7f, 0x98d8},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.kind);
    // Emptied for each row, since several rows expect the same registers and an old value could
    // hide a missing write.
    dev.regs.clear();
    chip.radio_kind = r.kind;
    ASSERT_EQ(vesk::ath5210_set_channel(&chip, r.freq, r.hw), 0);
    EXPECT_EQ(dev.regs[0x989c], r.synth0);
    EXPECT_EQ(dev.regs[r.hi_reg], r.synth_hi);
    EXPECT_EQ(chip.channel_freq, r.freq);
  }
  chip.radio_kind = 2;
  // 2484 in the 802.11b class needs an extra bit in 0xa204, which the same call on another channel
  // wouldn't show.
  ASSERT_EQ(vesk::ath5210_set_channel(&chip, 2484, 0xa0), 0);
  EXPECT_EQ(dev.regs[0xa204] & 0x10, 0x10u);
  EXPECT_EQ(positive(vesk::ath5210_set_channel(&chip, 5183, 0x140)), e_inval) << "off the grid";
  EXPECT_EQ(positive(vesk::ath5210_set_channel(&chip, 2300, 0xc0)), e_inval) << "below the band";
  chip.radio_kind = 0;
  ASSERT_EQ(vesk::ath5210_set_channel(&chip, 5180, 0x140), 0);
  uint32_t d = 0;
  // Channel 36 gives (36 - 24) / 2 = 6, reversed over 5 bits 0b01100 = 12, and so 24 | 0x41 =
  // 0x59.
  for (int i = 0; i < 5; i++) d |= (((36 - 24) / 2 >> i) & 1u) << (4 - i);
  EXPECT_EQ(dev.regs[0x989c], d << 1 | 0x41);
  ASSERT_EQ(vesk::ath5210_set_channel(&chip, 5200, 0x150), 0);
  EXPECT_EQ(chip.double_rate, 1u);
}

TEST_F(Ath5210Chip, InterpolationAndNoiseFloor) {
  // Equal x values would divide by zero, so the left y is returned. Equal y values need no slope
  // either. The slope is kept in hundredths and cut toward zero, which is why the falling line
  // gives -6 and not -7.
  EXPECT_EQ(vesk::ath5210_interpolate(5, 3, 3, 7, 9), 7);
  EXPECT_EQ(vesk::ath5210_interpolate(5, 0, 10, 4, 4), 4);
  EXPECT_EQ(vesk::ath5210_interpolate(5180, 5170, 5200, 10, 40), 20);
  EXPECT_EQ(vesk::ath5210_interpolate(2, 0, 3, 0, -10), -6);  // slope -333, -666 / 100
  // The calibration bit clears as soon as it is set.
  dev.hooks[0x9860].write = [](uint64_t& stored, uint64_t, uint32_t) { stored = 0; };
  // A noise floor of -90 (9-bit 0x1a6 reads as nf = 1 - (0x1a6 ^ 0x1ff) = -88).
  dev.regs[0x9864] = static_cast<uint64_t>(0x1a6u << 19);
  EXPECT_EQ(vesk::ath5210_noise_floor(&chip, 2412), 0);
  // -72 is below -71; -71 itself is not.
  dev.regs[0x9864] = static_cast<uint64_t>((0x1ffu ^ 73) << 19);
  EXPECT_EQ(vesk::ath5210_noise_floor(&chip, 2412), 0);
  dev.regs[0x9864] = static_cast<uint64_t>((0x1ffu ^ 72) << 19);
  EXPECT_EQ(positive(vesk::ath5210_noise_floor(&chip, 2412)), e_again);
  // A floor this high counts as a failed measurement, and the driver keeps trying before it
  // answers again. The exact 20 ms on the fake clock pins both the number of tries and the pause
  // between them.
  dev.regs[0x9864] = static_cast<uint64_t>(0x1f0u << 19);  // -14: never low enough
  uint64_t before = now_ms();
  EXPECT_EQ(positive(vesk::ath5210_noise_floor(&chip, 2412)), e_again);
  EXPECT_EQ(now_ms() - before, 20u);
}

// ---- attach, capabilities, reset and power ----

namespace attach_test {

uint32_t rev8(uint32_t v) {
  uint32_t o = 0;
  for (int i = 0; i < 8; i++) o |= ((v >> i) & 1u) << (7 - i);
  return o;
}
// What the radio register holds for a revision: bit-reversed, nibbles swapped.
uint64_t radio_register(uint32_t revision) {
  uint32_t r = rev8(revision);
  return uint64_t{((r >> 4) | (r << 4)) & 0xff} << 24;
}

// Runs the real attach on a modelled chip, so the tests start from a record filled in from the
// registers and the EEPROM. The chip is allocated by attach and must be given back with detach.
class Ath5210Attach : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    vesk::heap_init();
  }
  void TearDown() override {
    if (chip) vesk::ath5210_detach(chip);
  }
  // A chip of the generation with the revision registers given, and an
  // EEPROM of version 0x2fff announcing the bands.
  int attach(uint32_t generation, uint32_t silicon, uint32_t phy, uint32_t radio, uint16_t bands) {
    dev = std::make_unique<reg_device>();
    model = std::make_unique<eeprom_model>(*dev, generation);
    model->words[0xc1] = 0x2fff;
    model->words[0xc2] = bands;
    // The offsets are the mask words of the three mode blocks in the old layout, each giving curve
    // 0. Without a curve the calibration data of a band would have nothing to describe.
    for (uint32_t n : {0xccu, 0xd6u, 0xe0u}) model->words[n + 3] = 1u << 1;  // a curve per mode
    dev->regs[0x4020] = silicon;
    dev->regs[0x9818] = phy;
    // The radio gives its revision in 0x9c00 only after the read-out:
    // a radio selected in 0x9800 (0x4007 the 2.4 GHz one, 7 the 5 GHz
    // one), 0x1c16 in 0x98d0, and eight shifts of 0x10000 into 0x9880.
    dev->regs[0x9c00] = 0;
    dev->hooks[0x9800].write = [this](uint64_t& stored, uint64_t value, uint32_t) {
      stored = value;
      // Selecting a radio starts the read-out again from the beginning, whatever was counted
      // before, because the driver may ask the 5 GHz and the 2.4 GHz radio one after the other.
      if (value == 0x4007 || value == 0x0007) shifts_ = -1;
    };
    dev->hooks[0x98d0].write = [this](uint64_t& stored, uint64_t value, uint32_t) {
      stored = value;
      if (value == 0x1c16 && shifts_ == -1) shifts_ = 0;
    };
    dev->hooks[0x9880].write = [this](uint64_t& stored, uint64_t value, uint32_t) {
      stored = value;
      if (value == 0x10000 && shifts_ >= 0) shifts_++;
    };
    dev->hooks[0x9c00].read = [this, radio](uint64_t&, uint32_t) -> uint64_t {
      // The count must be exactly 8. A driver that shifts too few or too many times reads 0, the
      // same answer as from a radio that isn't there.
      return shifts_ == 8 ? radio_register(radio) : 0;
    };
    if (chip) vesk::ath5210_detach(chip);
    chip = nullptr;
    return vesk::ath5210_attach(nullptr, dev->region(), nullptr, generation, &chip);
  }
  std::unique_ptr<reg_device> dev;
  std::unique_ptr<eeprom_model> model;
  ath5210_chip* chip = nullptr;
  int shifts_ = -2;  // -2: no radio selected; -1: selected, not armed
};

TEST_F(Ath5210Attach, RadioKindsFromTheRevisions) {
  struct row {
    uint32_t generation, silicon, phy, radio;
    uint32_t kind;  // 99: refused
    uint16_t radio_rev;
  } rows[] = {
      {2, 0x56, 0x41, 0x56, 3, 0x56},  {2, 0x56, 0x41, 0x36, 2, 0x36},  {2, 0x56, 0x41, 0x17, 1, 0x17},
      {2, 0x56, 0x41, 0x66, 4, 0x66},  {2, 0x56, 0x41, 0x76, 5, 0x76},  {2, 0x56, 0x41, 0x81, 6, 0x81},
      {2, 0xe5, 0x41, 0xa1, 7, 0xa1},  {2, 0xa5, 0x41, 0xa1, 4, 0xa1},  {2, 0xb0, 0x41, 0x00, 5, 0x70},
      {2, 0x59, 0x43, 0x00, 2, 0x36},  {2, 0x70, 0x41, 0x00, 3, 0x50},  {2, 0x56, 0x61, 0x00, 4, 0x60},
      {2, 0x56, 0x70, 0x00, 7, 0xa2},  {2, 0x56, 0x41, 0x00, 99, 0},    {1, 0x56, 0x41, 0x00, 1, 0},
      {0, 0x56, 0x41, 0x00, 0, 0},     {2, 0xc5, 0x41, 0x56, 99, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.generation << " " << std::hex << r.silicon << " " << r.phy
                                    << " " << r.radio);
    int rc = attach(r.generation, r.silicon, r.phy, r.radio, vesk::ath5210_band::b);
    if (r.kind == 99) {
      EXPECT_EQ(positive(rc), e_notsup);
      EXPECT_EQ(chip, nullptr);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(chip->radio_kind, r.kind);
    if (r.generation == 2) EXPECT_EQ(chip->radio_rev, r.radio_rev);
    EXPECT_EQ(chip->mac_version, (r.silicon >> 4) & 0xf);
  }
}

TEST_F(Ath5210Attach, ARegisterThatLosesABitFailsTheSelfTest) {
  dev = std::make_unique<reg_device>();
  for (uint32_t pattern : {0x66666666u, 0x00050005u}) {
    SCOPED_TRACE(pattern);
    // A healthy chip is attached first, so the failure below can be put down to the altered
    // register and not to the revisions or the image.
    ASSERT_EQ(attach(2, 0x56, 0x41, 0x56, vesk::ath5210_band::b), 0);
    vesk::ath5210_detach(chip);
    chip = nullptr;
    dev = std::make_unique<reg_device>();
    model = std::make_unique<eeprom_model>(*dev, 2);
    model->words[0xc1] = 0x2fff;
    model->words[0xc2] = 0;
    dev->regs[0x4020] = 0x56;
    dev->regs[0x9c00] = radio_register(0x56);
    // The register keeps other values but stores this pattern with bit 8 flipped, 0x66666666 as
    // 0x66666766. The self test has to compare what it reads back for each pattern to notice it,
    // and a failed attach must leave the pointer null.
    dev->hooks[0x9820].write = [pattern](uint64_t& stored, uint64_t value, uint32_t) {
      stored = value == pattern ? value ^ 0x100 : value;
    };
    EXPECT_EQ(positive(vesk::ath5210_attach(nullptr, dev->region(), nullptr, 2, &chip)), e_again);
    EXPECT_EQ(chip, nullptr);
  }
}

TEST_F(Ath5210Attach, BandsAndModesPerGenerationAndCapabilities) {
  using namespace vesk::ath5210_band;
  // Generation 0 ignores the announced bands and is always a 5 GHz chip with its own narrower
  // range. On generation 1 band g counts for nothing, so an image with g alone leaves both ranges
  // at 0 and no modes. Generation 2 takes g as a 2.4 GHz band.
  struct row {
    uint32_t generation;
    uint16_t bands;
    uint16_t low2, high2, low5, high5, modes;
  } rows[] = {
      {0, b | g, 0, 0, 5120, 5430, 0x03},
      {1, g, 0, 0, 0, 0, 0x00},
      {1, a | b, 2412, 2732, 5005, 6100, 0x07},
      {2, a | b | g, 2412, 2732, 5005, 6100, 0x1f},
      {2, g, 2412, 2732, 0, 0, 0x08},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.generation << " " << r.bands);
    ASSERT_EQ(attach(r.generation, 0x56, 0x41, r.generation == 2 ? 0x56 : 0, r.bands), 0);
    EXPECT_EQ(chip->limit_2ghz_low, r.low2);
    EXPECT_EQ(chip->limit_2ghz_high, r.high2);
    EXPECT_EQ(chip->limit_5ghz_low, r.low5);
    EXPECT_EQ(chip->limit_5ghz_high, r.high5);
    EXPECT_EQ(chip->modes, r.modes);
    uint32_t result = 0;
    EXPECT_EQ(vesk::ath5210_get_capability(chip, 6, 0, &result), 0);
    EXPECT_EQ(result, 1u);
    // The result pointer may be null when the caller just wants to know whether a capability
    // exists. 7, 9 and 12 exist on each generation tried here, 8, 13 and 16 on generation 2 alone,
    // and the last group on none.
    for (uint32_t n : {7u, 9u, 12u}) EXPECT_EQ(vesk::ath5210_get_capability(chip, n, 0, nullptr), 0) << n;
    for (uint32_t n : {8u, 13u, 16u})
      EXPECT_EQ(vesk::ath5210_get_capability(chip, n, 0, nullptr) == 0, r.generation == 2) << n;
    for (uint32_t n : {10u, 11u, 14u, 15u, 99u})
      EXPECT_EQ(positive(vesk::ath5210_get_capability(chip, n, 0, nullptr)), e_inval) << n;
  }
}

TEST_F(Ath5210Attach, WakeResetClockAndModeByChannel) {
  ASSERT_EQ(attach(2, 0x56, 0x41, 0x56, vesk::ath5210_band::b), 0);
  // The channel value is a set of bits: 0x80 and 0x100 are the bands, 0x20 and 0x40 the
  // modulations, and 0x10 double rate. The band picks the clock, the modulation the mode, and
  // double rate puts 3 in 0x9804. A value needs a band and a modulation that fit together.
  struct row {
    uint16_t hw;
    uint32_t clock, mode, double_rate;
  } rows[] = {{0xa0, 0xab | 0x40, 8 | 3, 0}, {0xc0, 0xab | 0x40, 8 | 6, 0}, {0xd0, 0xab | 0x40, 8 | 6, 3},
              {0x140, 0xaa | 0x40, 8, 0},  {0x150, 0xaa | 0x40, 8, 3}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.hw);
    ASSERT_EQ(vesk::ath5210_wake_reset(chip, r.hw), 0);
    EXPECT_EQ(dev->regs[0x987c], r.clock);
    EXPECT_EQ(dev->regs[0xa200], r.mode);
    EXPECT_EQ(dev->regs[0x9804], r.double_rate);
  }
  EXPECT_EQ(positive(vesk::ath5210_wake_reset(chip, 0x100)), e_inval) << "5 GHz without OFDM";
  EXPECT_EQ(positive(vesk::ath5210_wake_reset(chip, 0x40)), e_inval) << "no band";
  // Without the PCI Express capability the PCI core is reset too.
  dev->log.clear();
  ASSERT_EQ(vesk::ath5210_wake_reset(chip, 0xa0), 0);
  // Reset writes the parts to hold and then 0 to release them. Bit 4 of 0x13 is the PCI core,
  // which is included since this chip has no PCI Express.
  EXPECT_EQ(dev->writes_to(0x4000), (std::vector<uint64_t>{0x13, 0}));
  // A radio of kind 4 runs 5 GHz on clock 4.
  ASSERT_EQ(attach(2, 0x56, 0x41, 0x66, vesk::ath5210_band::a), 0);
  ASSERT_EQ(chip->radio_kind, 4u);
  ASSERT_EQ(vesk::ath5210_wake_reset(chip, 0x140), 0);
  EXPECT_EQ(dev->regs[0x987c], 4u);
  EXPECT_EQ(dev->regs[0xa200], 8u);
  // The AR5210 holds all its parts in reset (0x1f) and writes no clock.
  ASSERT_EQ(attach(0, 0x56, 0x41, 0x00, vesk::ath5210_band::a), 0);
  dev->log.clear();
  ASSERT_EQ(vesk::ath5210_wake_reset(chip, 0x140), 0);
  EXPECT_EQ(dev->writes_to(0x4000), (std::vector<uint64_t>{0x1f, 0}));
  EXPECT_TRUE(dev->writes_to(0x987c).empty());
  ASSERT_EQ(vesk::ath5210_wake_reset(chip, 0x150), 0);
  EXPECT_EQ(dev->writes_to(0x9804), std::vector<uint64_t>{1}) << "double rate";
  // A chip that stays asleep.
  dev->regs[0x4010] = 1u << 16;
  EXPECT_EQ(positive(vesk::ath5210_wake(chip)), e_io);
  dev->regs.erase(0x4010);

  // The chip sleeps while the sleep mode (0x4004 bits 16-17) is not 0,
  // and says so in bit 16 of 0x4010. Waking clears the mode and keeps
  // the register's low bits, or writes 0 when bits 22-31 are set; the
  // station register loses bit 18.
  dev->hooks[0x4010].read = [this](uint64_t&, uint32_t) -> uint64_t {
    return (dev->regs[0x4004] >> 16 & 3) ? 1u << 16 : 0;
  };
  struct wake_row {
    uint32_t sleep, written;
  } wakes[] = {{0x00010abc, 0x00000abc}, {0x00030000, 0}, {0xffc10abc, 0}};
  for (const wake_row& w : wakes) {
    SCOPED_TRACE(w.sleep);
    dev->regs[0x4004] = w.sleep;
    dev->regs[0x8004] = 0x00070000;
    ASSERT_EQ(vesk::ath5210_wake(chip), 0);
    EXPECT_EQ(dev->regs[0x4004], w.written);
    EXPECT_EQ(dev->regs[0x8004], 0x00030000u);
  }
}

TEST_F(Ath5210Attach, InitialValuesPaceTheirWritesAndSkipStationRegistersOnAChange) {
  ASSERT_EQ(attach(0, 0x56, 0x41, 0, vesk::ath5210_band::b), 0);
  std::vector<vesk::ath5210_common_row> rows;
  // A thousand rows over 200 registers, many more than one pause interval, so the regular gaps in
  // the pacing show up in the total. Rows 5 and 6 are replaced by a station register and by a row
  // marked as a read.
  for (uint16_t i = 0; i < 1000; i++) rows.push_back({static_cast<uint16_t>(0xb000 + 4 * (i % 200)), i, 0});
  rows[5] = {0x8010, 5, 0};
  rows[6] = {0x9000, 6, 1};
  vesk::ath5210_initial_values values{};
  values.gen0 = {nullptr, 0, rows.data(), static_cast<uint32_t>(rows.size())};
  vesk::ath5210_initial_tables = &values;
  dev->log.clear();
  uint64_t before = state().now_ns;
  ASSERT_EQ(vesk::ath5210_write_initial_values(chip, 0, false), 0);
  // A wait before every write but those of rows 0, 64, 128, ...; row 6 is
  // a read.
  EXPECT_EQ((state().now_ns - before) / 1000, 1000u - 16 - 1);
  EXPECT_EQ(dev->writes_to(0x8010), std::vector<uint64_t>{5});
  EXPECT_EQ(dev->reads_of(0x9000), 1u);
  dev->log.clear();
  ASSERT_EQ(vesk::ath5210_write_initial_values(chip, 0, true), 0);
  EXPECT_TRUE(dev->writes_to(0x8010).empty());
  vesk::ath5210_initial_tables = nullptr;
  EXPECT_EQ(positive(vesk::ath5210_write_initial_values(chip, 0, true)), e_notsup);
  // The tables are still missing here, yet the answer is the invalid argument: generation 1 has no
  // mode 3, and that is checked ahead of the tables.
  chip->generation = 1;
  EXPECT_EQ(positive(vesk::ath5210_write_initial_values(chip, 3, true)), e_inval);
}

TEST_F(Ath5210Attach, ResetOntoAChannelProgramsClockPowerAndTheSavedRegisters) {
  ASSERT_EQ(attach(2, 0x56, 0x41, 0x56, vesk::ath5210_band::b | vesk::ath5210_band::g), 0);
  ASSERT_EQ(chip->radio_kind, 3u);
  // Five columns, one per mode, with different values, so the register shows which column was
  // chosen. The same rows serve as the common and the radio's table, and so a register in them is
  // written twice.
  std::vector<vesk::ath5210_mode_row> mode = {{0xb000, {1, 2, 3, 4, 5}}};
  // The station range 0x8000-0x8fff is skipped on a channel change: its
  // last register, not the key cache's second half after it.
  std::vector<vesk::ath5210_common_row> common = {{0xb400, 7, 0}, {0x8010, 8, 0}, {0x8ffc, 9, 0}, {0x9000, 10, 0}};
  std::vector<vesk::ath5210_common_row> gain(64);
  for (uint16_t i = 0; i < 64; i++) gain[i] = {static_cast<uint16_t>(0x9b00 + 4 * i), i, 0};
  vesk::ath5210_initial_values values{};
  values.gen2 = {mode.data(), 1, common.data(), 4};
  values.gen2_radio[3] = {mode.data(), 1, common.data(), 4};
  values.gain_b = gain.data();
  std::vector<vesk::ath5210_rf_bank_row> banks(30, vesk::ath5210_rf_bank_row{6, 0x989c, {0, 0, 0, 0, 0}});
  banks.back() = {7, 0x98cc, {0, 0, 0, 0, 0}};
  std::vector<vesk::ath5210_rf_gain_row> rf_gain(64);
  for (uint16_t i = 0; i < 64; i++) rf_gain[i] = {static_cast<uint16_t>(0x9a00 + 4 * i), {i, i}};
  // The radios and tables live on this test's stack while the driver's pointers to them are
  // global. They are set back to null right after the reset and before the first check, so a
  // failing check can't leave them dangling.
  vesk::ath5210_radio_data radios[8] = {};
  radios[3] = {banks.data(), static_cast<uint32_t>(banks.size()), rf_gain.data(), nullptr};
  vesk::ath5210_initial_tables = &values;
  vesk::ath5210_radio_tables = radios;
  // The chip's reset (0x4000 bits 0-1) returns the MAC's registers to 0,
  // as the hardware does: what survives it, the driver kept and put back.
  dev->hooks[0x4000].write = [this](uint64_t& stored, uint64_t value, uint32_t) {
    stored = value;
    if (!(value & 3)) return;
    for (uint32_t r : {0x1140u, 0x1144u, 0x8058u, 0x4010u, 0x4014u, 0x4018u, 0x8004u}) dev->regs[r] = 0;
  };
  dev->regs[0x1140] = 0x1234;  // a queue register the reset keeps
  dev->regs[0x8058] = 1;       // default antenna 1: control words 1 and 1
  dev->regs[0x9814] = 0x1fff;  // bits 0-12 are kept
  dev->regs[0x4014] = 0xabc;   // GPIO set-up survives
  dev->regs[0x4018] = 0x5;     // and the pins' levels
  dev->regs[0x8004] = 0x00a05634;  // and station identity 1
  const uint8_t station[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(chip->station, station, 6);
  // Words 1 and 2 differ so that the choice shows: with default antenna 1, both control registers
  // must take word 1 and word 2 appears in neither.
  chip->eeprom.ant_ctl_word[2][1] = 0x11111111;
  chip->eeprom.ant_ctl_word[2][2] = 0x22222222;
  vesk::wlan_channel channel{};
  channel.center_freq = 2412;
  channel.hw_value = 0xc0;
  dev->log.clear();
  int rc = vesk::ath5210_reset(chip, &channel, true);
  vesk::ath5210_initial_tables = nullptr;
  vesk::ath5210_radio_tables = nullptr;
  ASSERT_EQ(rc, 0);
  // 40 x 5 x 2^23 / 2412 = 695572: e = 19, mantissa 0x54e9, exponent 3.
  EXPECT_EQ(dev->regs[0x9814], uint64_t{0x54e9} << 17 | 3u << 13 | 0x1fff);
  EXPECT_EQ(dev->writes_to(0xb000), (std::vector<uint64_t>{4, 4})) << "column 3, both tables";
  EXPECT_TRUE(dev->writes_to(0x8010).empty()) << "a channel change keeps the station registers";
  EXPECT_TRUE(dev->writes_to(0x8ffc).empty());
  EXPECT_EQ(dev->writes_to(0x9000), (std::vector<uint64_t>{10, 10}));
  EXPECT_EQ(dev->writes_to(0x9800), std::vector<uint64_t>{7}) << "PHY control for silicon above 0x3f";
  EXPECT_EQ(dev->regs[0x1140], 0x1234u);
  EXPECT_EQ(dev->regs[0x8058], 1u);
  EXPECT_EQ(dev->regs[0x4014], 0xabcu);
  EXPECT_EQ(dev->regs[0x4018], 0x5u);
  EXPECT_EQ(dev->regs[0x8000], 0x04030201u) << "the station address";
  // The last two bytes of the address share this register with the identity bits. The old low
  // half, 0x5634, must be replaced and not merged.
  EXPECT_EQ(dev->regs[0x8004] & 0x0000ffff, 0x0605u);
  EXPECT_EQ(dev->regs[0x9960], 0x11111111u);
  EXPECT_EQ(dev->regs[0x9964], 0x11111111u);
  // A power limit of 25 with no target powers and no edge limit: 25 for
  // every rate.
  for (uint32_t r : {0x9934u, 0x9938u, 0xa234u, 0xa238u}) EXPECT_EQ(dev->regs[r], 0x19191919u) << r;
  EXPECT_EQ(dev->regs[0x993c], 0x993fu);
  EXPECT_EQ(chip->rx_corr_running, 1u) << "802.11g starts a receive-correction measurement";
  EXPECT_EQ(dev->regs[0x9920] & (1u << 16), 1u << 16);
  // The 802.11b class keeps it off; an unknown class is refused.
  channel.hw_value = 0xa0;
  vesk::ath5210_initial_tables = &values;
  vesk::ath5210_radio_tables = radios;
  rc = vesk::ath5210_reset(chip, &channel, true);
  vesk::ath5210_initial_tables = nullptr;
  vesk::ath5210_radio_tables = nullptr;
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(chip->rx_corr_running, 0u);
  // 0xe0 asks for both modulations on 2.4 GHz. No class matches it, and the call refuses with the
  // tables already taken away again.
  channel.hw_value = 0xe0;
  EXPECT_EQ(positive(vesk::ath5210_reset(chip, &channel, true)), e_inval);
}

TEST_F(Ath5210Attach, ResetPlacesTheEepromsPhySettings) {
  // The PHY revision 0x44 lies above both thresholds that add register settings, so this test
  // covers writes that the one above, at 0x41, doesn't make.
  ASSERT_EQ(attach(2, 0x56, 0x44, 0x56, vesk::ath5210_band::b | vesk::ath5210_band::g), 0);
  std::vector<vesk::ath5210_mode_row> mode = {{0xb000, {1, 2, 3, 4, 5}}};
  std::vector<vesk::ath5210_common_row> common = {{0xb400, 7, 0}};
  std::vector<vesk::ath5210_common_row> gain(64, vesk::ath5210_common_row{0x9b00, 0, 0});
  vesk::ath5210_initial_values values{};
  values.gen2 = {mode.data(), 1, common.data(), 1};
  values.gen2_radio[3] = {mode.data(), 1, common.data(), 1};
  values.gain_b = gain.data();
  std::vector<vesk::ath5210_rf_bank_row> banks(30, vesk::ath5210_rf_bank_row{6, 0x989c, {0, 0, 0, 0, 0}});
  std::vector<vesk::ath5210_rf_gain_row> rf_gain(64, vesk::ath5210_rf_gain_row{0x9a00, {0, 0}});
  vesk::ath5210_radio_data radios[8] = {};
  radios[3] = {banks.data(), static_cast<uint32_t>(banks.size()), rf_gain.data(), nullptr};
  vesk::ath5210_eeprom& e = chip->eeprom;
  // Distinct values for mode 2, the 802.11g block, put straight into the parsed record. Signed
  // ones are negative, so that a missing cut to the field's width would spill into the bits above.
  e.ant_ctl_word[2][0] = 0x30;
  e.phy9968[2] = -5;
  e.phy9844[2] = 0x55;
  e.phy9848[2] = 0x2a;
  e.phy9850lo[2] = 0x12;
  e.phy9850hi[2] = -3;
  e.phy9834a[2] = 0x11;
  e.phy9834b[2] = 0x22;
  e.phy9828[2] = 0x33;
  e.phy9864[2] = 0x44;
  e.rx_corr_q[2] = 3;
  e.rx_corr_i[2] = 5;
  e.cck_delta = 15;
  e.cck_offset = 2;
  const uint8_t station[6] = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x56};
  ASSERT_EQ(vesk::ath5210_set_station_address(chip, station), 0);
  // Starting from all ones shows what reset drops: besides the new address, bits 21 to 26 and bit
  // 28 are set afterwards, and bits 16 to 20, 27 and 29 to 31 are 0.
  dev->regs[0x8004] = 0xffffffff;
  dev->regs[0x9924] = 0x1ff01;
  dev->regs[0x8020] = 0xffffffff;
  dev->regs[0x1144] = 0x55;
  dev->regs[0x0030] = 1u << 15;
  // Fields replaced in registers whose other bits are kept.
  dev->regs[0x9848] = 0xffffffff;
  dev->regs[0x9828] = 0xffffffff;
  vesk::ath5210_initial_tables = &values;
  vesk::ath5210_radio_tables = radios;
  vesk::wlan_channel channel{};
  channel.center_freq = 2412;
  channel.hw_value = 0xc0;
  dev->log.clear();
  int rc = vesk::ath5210_reset(chip, &channel, true);
  vesk::ath5210_initial_tables = nullptr;
  vesk::ath5210_radio_tables = nullptr;
  ASSERT_EQ(rc, 0);
  reg_device& r = *dev;
  // PHY revisions above 0x41 and 0x42.
  EXPECT_EQ(r.regs[0x982c], 0x0002a002u);
  EXPECT_EQ(r.regs[0xa228], 2u << 10);
  EXPECT_EQ(r.regs[0x8060], 0xfu);
  EXPECT_EQ(r.writes_to(0xa254), std::vector<uint64_t>{0});
  EXPECT_EQ(r.regs[0x0030] & (1u << 15), 0u);
  EXPECT_EQ(r.regs[0x9878], 14u);
  // CCK: d = 15 / 5 = 3 on a channel of value 0xc0.
  EXPECT_EQ(r.regs[0x994c], ((static_cast<uint32_t>(-3) << 18) & 0xfc0000) |
                                ((static_cast<uint32_t>(-2) << 6) & 0xfc0));
  // The EEPROM's settings of mode 2.
  EXPECT_EQ(r.regs[0x9910], 0x310u);
  EXPECT_EQ(r.regs[0x9968], 0x3fbu);
  EXPECT_EQ(r.regs[0x9844], 0x55u << 7);
  EXPECT_EQ(r.regs[0x9848], (0xffffffffu & ~(0x3fu << 12)) | 0x2au << 12);
  // The signed high byte, -3 as 0xfd, joins the low byte 0x12. In the next register each byte is
  // doubled, b in the upper half and a in the lower.
  EXPECT_EQ(r.regs[0x9850], 0xfd12u);
  EXPECT_EQ(r.regs[0x9834], 0x22221111u);
  EXPECT_EQ(r.regs[0x9828], (0xffffffffu & ~(0xffu << 8)) | 0x3300u);
  EXPECT_EQ(r.regs[0x9864] & (0x7fu << 12), 0x44u << 12);
  // 2412 mod 32 = 12 lies in 10-22: 4 above the kept bit 0.
  EXPECT_EQ(r.regs[0x9924], 0x1ff05u);
  EXPECT_EQ(r.regs[0x9920], 0x800u | 3 | 5u << 5 | 0xfu << 12 | 1u << 16);
  // Identity and the last steps.
  EXPECT_EQ(r.regs[0x8000], 0x127f0300u);
  EXPECT_EQ(r.regs[0x8004], 0x07e00000u | 0x5634 | 1u << 28);
  EXPECT_EQ(r.regs[0x0080], 0xffffffffu);
  EXPECT_EQ(r.regs[0x8018], 0x781u);
  EXPECT_EQ(r.regs[0x8108], 0x52u);
  EXPECT_EQ(r.writes_to(0x981c).back(), 1u);
  EXPECT_EQ(r.regs[0x0030] & 7, 5u);
  EXPECT_EQ(r.regs[0x0034] & 7, 5u);
  EXPECT_EQ(r.regs[0x8020], 0xfe7fffffu);
  EXPECT_TRUE(r.writes_to(0x1144).empty()) << "one queue register kept above revision 0x3f";
  EXPECT_TRUE(r.writes_to(0x8118).empty());
}

// Gives the chip one 802.11g pier at 2412 MHz whose one curve (of the
// number given) has `points` points: control values x0 + dx i at powers
// y0 + dy i.
void one_g_curve(ath5210_chip* chip, uint8_t number, int points, int x0, int dx, int y0, int dy) {
  vesk::ath5210_eeprom& e = chip->eeprom;
  vesk::ath5210_eeprom_free(chip);
  e.pier_count[2] = 1;
  e.curve_count[2] = 1;
  e.curve_list[2][0] = number;
  e.piers_g[0].channel = 2412;
  e.piers_g[0].curves = static_cast<vesk::ath5210_curve*>(vesk::malloc_zeroed(4 * sizeof(vesk::ath5210_curve)));
  vesk::ath5210_curve& c = e.piers_g[0].curves[number];
  c.points = static_cast<uint8_t>(points);
  c.x = static_cast<uint8_t*>(vesk::malloc(points));
  c.y = static_cast<int16_t*>(vesk::malloc(2 * points));
  for (int i = 0; i < points; i++) {
    c.x[i] = static_cast<uint8_t>(x0 + dx * i);
    c.y[i] = static_cast<int16_t>(y0 + dy * i);
  }
}

TEST_F(Ath5210Attach, FormatZeroPowerTableLimitsAndRatePowers) {
  ASSERT_EQ(attach(2, 0x56, 0x41, 0x17, vesk::ath5210_band::b | vesk::ath5210_band::g), 0);
  ASSERT_EQ(chip->radio_kind, 1u);
  // One curve of eleven points: control values 10, 14, ..., 50 at powers
  // 2, 8, ..., 62.
  one_g_curve(chip, 0, 11, 10, 4, 2, 6);
  vesk::ath5210_eeprom& e = chip->eeprom;
  e.target_count[2] = 1;
  // Powers for 6 to 24, 36, 48 and 54 Mbit/s at the test channel. They fall from 20 to 14, so a
  // rate whose target is below the common limit stands out in the result.
  e.targets_g[0] = {2412, 20, 18, 16, 14};
  e.ctl_count = 32;
  e.ctl_codes[0] = 0xf2;
  e.edges[0][0] = {2400, 10, 0};
  e.edges[0][1] = {2450, 8, 0};
  e.cck_offset = 2;
  ASSERT_EQ(vesk::ath5210_set_tx_power(chip, 2412, 0xc0, 2, 0), 0);
  reg_device& r = *dev;
  // min 1, max 31: entries 0 and 1 take the curve's first value; the curve
  // runs 10, 11, 12, 13, 15, ... and ends at 49.
  EXPECT_EQ(r.regs[0xa180], 0x0aff0affu);
  EXPECT_EQ(r.regs[0xa184], 0x0cff0bffu);
  // Slopes are cut to whole hundredths, so a value at the end of a segment comes out one low: 10 +
  // 3 gives 13 where the next point says 14. For the same reason the last entry is 46 + 3 = 49 and
  // not 50.
  EXPECT_EQ(r.regs[0xa188], 0x0fff0dffu);
  EXPECT_EQ(r.regs[0xa1fc], 0x31ff31ffu);
  EXPECT_EQ(chip->power_offset, 0);
  // The edge at 2450 limits the power to 4 x min(8, 63 / 4) = 32: P = 16.
  EXPECT_EQ(r.regs[0x9934], 0x10101010u);
  // With a limit of 16, the targets 20 and 18 are cut to 16, the 48 Mbit/s target is 16 already,
  // and 54 Mbit/s keeps its lower 14 in the top byte.
  EXPECT_EQ(r.regs[0x9938], 0x0e101010u);
  EXPECT_EQ(r.regs[0xa234], 0x0e0e0e0eu) << "CCK rates less the CCK offset";
  EXPECT_EQ(r.regs[0xa238], 0x0c0c0e0eu);
  EXPECT_EQ(r.regs[0x993c], 0x993fu);
  EXPECT_EQ(chip->max_power, 16);
  // Without the edge: P = min(25, target 20).
  e.ctl_codes[0] = 0xf1;
  ASSERT_EQ(vesk::ath5210_set_tx_power(chip, 2412, 0xc0, 2, 0), 0);
  EXPECT_EQ(r.regs[0x9934], 0x14141414u);
  EXPECT_EQ(r.regs[0x9938], 0x0e101214u);
  // 63 is the most the 6-bit power fields can hold, so 64 is refused and not cut down.
  EXPECT_EQ(positive(vesk::ath5210_set_tx_power(chip, 2412, 0xc0, 2, 64)), e_inval);
  chip->radio_kind = 0;
  EXPECT_EQ(positive(vesk::ath5210_set_tx_power(chip, 2412, 0xc0, 2, 0)), e_inval);
}

TEST_F(Ath5210Attach, FormatTwoPowerTableBoundariesAndCurves) {
  ASSERT_EQ(attach(2, 0x56, 0x41, 0x56, vesk::ath5210_band::b | vesk::ath5210_band::g), 0);
  ASSERT_EQ(chip->radio_kind, 3u);
  // One curve (number 2): detector values 10, 14, ..., 26 at powers 8,
  // 10, ..., 16.
  one_g_curve(chip, 2, 5, 10, 4, 8, 2);
  // The driver reads the overlap from the low bits of this register and writes the boundaries
  // above it. A preset of 0 would change the table's length as well as this register.
  dev->regs[0xa26c] = 2;           // curve overlap 2
  dev->regs[0xa258] = 0xffc03fffu;  // bits 14-21 replaced, the others kept
  ASSERT_EQ(vesk::ath5210_set_tx_power(chip, 2412, 0xc0, 2, 0), 0);
  // min 4, max 8: the curve's table is 10, 14, 18, 22, 26. The one
  // boundary is max + 4 = 12; the table copies up to 8 - 4 entries and goes
  // on from the last by its last step until 2 + 12 - 4 = 10 entries, then
  // pads with its last entry.
  EXPECT_EQ(dev->regs[0xa26c], 2u | 12u << 4 | 12u << 10 | 12u << 16 | 12u << 22);
  // The field at bit 14 is the number of curves, 1, and the one at bit 16 the number of the first
  // curve, 2. The ones around them show that the other bits are kept.
  EXPECT_EQ(dev->regs[0xa258], (0xffc03fffu & ~(0xffu << 14)) | 1u << 14 | 2u << 16);
  EXPECT_EQ(dev->regs[0xa280], 10u | 14u << 8 | 18u << 16 | 22u << 24);
  // 22 appears at index 3 and again at index 4: four entries are copied, and the extension then
  // starts from the last of them before adding the step of 4. It reaches 42 at index 9, the tenth
  // entry, which then fills the rest.
  EXPECT_EQ(dev->regs[0xa284], 22u | 26u << 8 | 30u << 16 | 34u << 24);
  EXPECT_EQ(dev->regs[0xa288], 38u | 42u << 8 | 42u << 16 | 42u << 24);
  EXPECT_EQ(dev->regs[0xa2fc], 0x2a2a2a2au);
  EXPECT_EQ(chip->power_offset, 4) << "the first curve's minimum";
}

// Four curves leave the count and the curve numbers of 0xa258 all 0: the
// count field's 2 bits read 4 as 0, and the hardware takes the curves in
// their own order then.
TEST_F(Ath5210Attach, FormatTwoWithFourCurvesClearsTheirFields) {
  ASSERT_EQ(attach(2, 0x56, 0x41, 0x56, vesk::ath5210_band::b | vesk::ath5210_band::g), 0);
  one_g_curve(chip, 3, 5, 10, 4, 8, 2);
  vesk::ath5210_eeprom& e = chip->eeprom;
  // The helper made all four slots but filled just curve 3, so the others are filled here. Their
  // powers start 8 apart, with the lower number higher: curve 3 covers 8 to 16, curve 2 from 16 to
  // 24, and curve 0 ends at 40.
  for (uint8_t number = 0; number < 3; number++) {
    vesk::ath5210_curve& c = e.piers_g[0].curves[number];
    c.points = 5;
    c.x = static_cast<uint8_t*>(vesk::malloc(5));
    c.y = static_cast<int16_t*>(vesk::malloc(10));
    for (int i = 0; i < 5; i++) {
      c.x[i] = static_cast<uint8_t>(10 + 4 * i);
      c.y[i] = static_cast<int16_t>(8 + 8 * (3 - number) + 2 * i);
    }
  }
  // The format-2 reader lists the curves from the highest number down.
  e.curve_count[2] = 4;
  const uint8_t list[4] = {3, 2, 1, 0};
  std::memcpy(e.curve_list[2], list, 4);
  dev->regs[0xa26c] = 2;
  dev->regs[0xa258] = 0xffffffffu;
  ASSERT_EQ(vesk::ath5210_set_tx_power(chip, 2412, 0xc0, 2, 0), 0);
  EXPECT_EQ(dev->regs[0xa258], ~(0xffu << 14));
  // The first call, starting from all ones, proved that the fields are cleared and the bits around
  // them kept. Starting from 0 proves that nothing is set anywhere in the register.
  dev->regs[0xa258] = 0;
  ASSERT_EQ(vesk::ath5210_set_tx_power(chip, 2412, 0xc0, 2, 0), 0);
  EXPECT_EQ(dev->regs[0xa258], 0u);
}

}  // namespace attach_test

}  // namespace
