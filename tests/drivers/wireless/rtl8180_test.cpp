// The RTL8180/8185 driver on a modelled adapter: the probe through the
// three-wire EEPROM, each radio chip's programming as the chip decodes it,
// the descriptor rings, and a join with DHCP across a scripted access
// point whose frames come in through the receive ring.
#include "drivers/wireless/rtl8180.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "core/bgproc.h"
#include "drivers/net/dhcp_across.h"
#include "net/net_fixture.h"
#include "rtl8180_model.h"
#include "support/fake_platform.h"
#include "wireless.h"

namespace rtl8180_test {
namespace {

using net_test::positive;

constexpr uint16_t io_base = 0xc000;
// eeprom_words() packs these six bytes into three words, low byte first, so the first word is
// 0x1100. The bytes all differ, so a swapped pair or word shows up in the address the driver reads
// back.
const mac_address station = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
// Error codes carry the source file and a detail number besides the errno, so a test can tell two
// enosys returns apart. The statistics are searched by the positive form, which is why callers
// wrap this in positive() for error_count().
int code(vesk::errnum e, uint32_t detail = 0) { return vesk::error_code(e, vesk::errfile_rtl8180, detail); }

// The fixture puts this table in place of the settings hooks, so a setting stored by a test
// reaches the route rebuild and the wireless stack's own handler.
constexpr vesk::settings_change_hook hooks[] = {vesk::ipv4_rebuild_routes, vesk::wlan_settings_changed};

// The adapter's EEPROM contents in readable form, with defaults for an RTL8185 and its RTL8225.
// Tests change single fields and make() turns the result into words.
struct board {
  radio chip = radio::rtl8225;
  bool is_8185 = true;
  bool big_eeprom = false;
  // Goes into the high byte of word 0x17. The low byte is filled with 0x33, so reading the wrong
  // half gives a wrong baseband value.
  uint8_t baseband = 0x05;
  uint16_t flags = 0;       // word 0x19
  // Word 0x0D holds the low half 0xabcd and word 0x0E the high half 0x1234. The older radios'
  // expected register 0x54 writes keep the low half and change bits in the high one, as in
  // 0x3F94ABCD.
  uint32_t param = 0x1234abcd;  // words 0x0D-0x0E
  // Power bytes are indexed by channel less one: channel 3 has cck[2], 0x13. Almost every channel
  // differs from its neighbours, so an index off by one is noticed.
  uint8_t cck[14] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e};
  uint8_t ofdm[14] = {0x10, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16};
};

// Words that are not filled in stay 0xffff, as in an erased EEPROM. The size follows the part, 64
// words or 256, but the layout is the same in both.
std::vector<uint16_t> eeprom_words(const board& b) {
  std::vector<uint16_t> w(b.big_eeprom ? 256 : 64, 0xffff);
  // The radio number is in the low byte. The high byte is set to 0xff, so a driver that compared
  // the whole word would not recognise the chip.
  w[0x06] = 0xff00 | static_cast<uint16_t>(b.chip);
  for (int n = 0; n < 3; n++) w[0x07 + n] = static_cast<uint16_t>(station[2 * n] | station[2 * n + 1] << 8);
  w[0x0d] = static_cast<uint16_t>(b.param);
  w[0x0e] = static_cast<uint16_t>(b.param >> 16);
  for (int n = 0; n < 7; n++) {
    // Two channels share a word, the odd channel in the low byte. With the default bytes word 0x10
    // is 0x1211 for channels 1 and 2, and word 0x20 is 0x0a10 for their OFDM power.
    w[0x10 + n] = static_cast<uint16_t>(b.cck[2 * n] | b.cck[2 * n + 1] << 8);
    w[0x20 + n] = static_cast<uint16_t>(b.ofdm[2 * n] | b.ofdm[2 * n + 1] << 8);
  }
  w[0x17] = static_cast<uint16_t>(b.baseband << 8 | 0x33);
  w[0x19] = b.flags;
  return w;
}

class Rtl8180 : public net_test::NetTest {
 protected:
  // Tests with several rows call this themselves at the end of each row, and the framework calls
  // it once more. The second call finds open_ false and the pointers empty, so it does no device
  // work. Close comes before remove, and the heap is checked last, once the bench objects have
  // been destroyed.
  void TearDown() override {
    if (open_) vesk::ndev_close_device(netdev());
    // A probe that failed leaves func.priv null, and then there is nothing to remove.
    if (pci_ && pci_->func.priv) pci_->remove();
    open_ = false;
    if (model_) {
      // These counters are checked here, so every test also demands that the model could decode
      // each radio word and descriptor it was given, whatever else the test looks at.
      EXPECT_EQ(model_->bad_words, 0u) << "radio transactions the chip could not decode";
      EXPECT_EQ(model_->bad_descriptors, 0u);
    }
    // The model goes before air_ because it holds a plain pointer to it.
    model_.reset();
    pci_.reset();
    air_.reset();
    expect_heap_back();
  }

  // Builds the adapter without probing it, so a test can still change the model's registers or its
  // radio answers. Revision 0 means the usual one for the board, 4 for an RTL8185 and 2 for an
  // RTL8180, so 0 itself cannot be asked for.
  void make(const board& b, uint32_t revision = 0) {
    if (!revision) revision = b.is_8185 ? 4 : 2;
    pci_ = std::make_unique<bench_function>(vesk::pci_location(0, 5, 0), 0x10ec, b.is_8185 ? 0x8185 : 0x8180);
    // Bit 0 of a PCI base address marks I/O space, so the register reads 0xc001 for ports that
    // start at 0xc000.
    pci_->config().set32(vesk::pci_reg_bar0, io_base | 1);
    pci_->config().bar_size[0] = 0x100;
    model_ = std::make_unique<rtl_model>(io_base, b.chip, revision, b.big_eeprom, eeprom_words(b));
    air_ = std::make_unique<fake_air>(station);
    // A borrowed pointer. Tests that fill the receive ring by hand set it to null so the scripted
    // air takes no part.
    model_->air = air_.get();
  }
  // A failed assertion here returns from this helper alone and the calling test goes on. open_ is
  // set after both steps have succeeded, so the teardown does not close a device that never
  // opened.
  void open() {
    ASSERT_EQ(pci_->probe(), 0);
    ASSERT_EQ(vesk::ndev_open_device(netdev()), 0);
    open_ = true;
  }
  vesk::network_device* netdev() const { return pci_->netdev(); }
  vesk::wlan_device* dev() const { return vesk::wlan_from_netdev(netdev()); }

  // One round per millisecond: the clock moves, the background processes get their turns, received
  // frames are passed up, and the fixture's own run() follows. Completions and timeouts therefore
  // need at least one call before a test can look at their results.
  void run_ms(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t++) {
      advance_ms(1);
      // The list is counted before any process runs. A process that joins the list during the
      // round would otherwise lengthen this loop, and one that keeps rescheduling itself could
      // hold the clock still.
      size_t scheduled = 0;
      list_for_each(node, &vesk::bgproc_list) scheduled++;
      for (size_t n = 0; n < scheduled; n++) vesk::bgproc_run_next();
      vesk::ndev_receive_all(nullptr);
      run();
    }
  }
  template <typename F>
  bool run_until(F done, uint64_t limit_ms) {
    // The condition is tested before each millisecond and once more for the result, so it must be
    // free of side effects. A condition that is true at the start costs no time, and a limit of 0
    // just evaluates it.
    for (uint64_t t = 0; t < limit_ms && !done(); t++) run_ms(1);
    return done();
  }

  // The model's sequence of one kind ("RF(", "BB(", "CCK(", "54=").
  std::vector<std::string> only(const std::string& kind) const {
    // Selection is by text prefix and keeps the order of the writes. Mind short prefixes: "CCK(4"
    // matches registers 0x40 to 0x4C but also register 4, as in "CCK(4,7E)".
    std::vector<std::string> out;
    for (const std::string& s : model_->seq)
      if (s.rfind(kind, 0) == 0) out.push_back(s);
    return out;
  }
  static std::vector<std::string> prefix(const std::vector<std::string>& all, size_t n) {
    // Cutting at the shorter length means a sequence that ended early compares unequal, instead of
    // being read past its end.
    return std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(std::min(n, all.size())));
  }

  // Tunes the device to a channel through the driver's configuration, as
  // the stack does while it scans.
  void tune(int channel) {
    // The channel list is empty until the stack or this helper fills it, and d->channel is an
    // index into that list, not a channel number. A number missing from the list leaves the index
    // alone, and the old channel is configured again.
    vesk::wlan_device* d = dev();
    if (d->channel_count == 0) vesk::wlan_add_channels(d, 1, 14, 20);
    for (uint8_t i = 0; i < d->channel_count; i++)
      if (d->channels[i].channel == channel) d->channel = i;
    vesk::wlan_config(d, vesk::wlan_changed_channel);
  }

  static int send(vesk::network_device* dev, const bytes& f) {
    // take() gives the chunk up to ndev_send(), so the handle here no longer owns it, whether or
    // not the send succeeds.
    vesk::iochunk_handle chunk = vesk::iochunk_new(f.size());
    std::memcpy(vesk::iochunk_put(chunk.get(), f.size()), f.data(), f.size());
    return vesk::ndev_send(dev, chunk.take());
  }
  // A data frame to the access point, as the stack would hand it over.
  static bytes data_frame(size_t length) {
    // Byte 0 of 0x08 makes this an 802.11 data frame and byte 1 of 0x01 sets the To DS flag. The
    // length must be at least 2 and leaves out the four FCS bytes, which the driver adds in its
    // air time sums.
    bytes f(length, 0x5a);
    f[0] = 0x08;
    f[1] = 0x01;
    return f;
  }

  vesk::table_override<vesk::settings_change_hook> hooks_{vesk::settings_change_hooks, hooks};
  std::unique_ptr<bench_function> pci_;
  std::unique_ptr<rtl_model> model_;
  std::unique_ptr<fake_air> air_;
  bool open_ = false;
};

// Gives a radio write the model's own spelling, upper case hex without leading zeros: rf(6, 0x18)
// is "RF(6,18)".
std::string rf(uint32_t r, uint32_t v) { return rtl_model::fmt("RF(%X,%X)", r, v); }

// ---- Probe ----

TEST_F(Rtl8180, ProbeReadsTheRadioTheAddressAndThePowerThroughEitherEeprom) {
  struct row {
    const char* name;
    board b;
    uint32_t rates;
  };
  // Both EEPROM sizes are tried with each adapter, as the two parts take addresses of different
  // widths. The contents are the same, so the expected results are too, apart from the number of
  // rates: 4 for 802.11b, 12 with the OFDM rates.
  board grf;
  grf.chip = radio::grf5101;
  grf.is_8185 = false;
  board grf_big = grf;
  grf_big.big_eeprom = true;
  board rtl;
  board rtl_big = rtl;
  rtl_big.big_eeprom = true;
  const row rows[] = {{"RTL8180, GRF5101, 93C46", grf, 4},
                      {"RTL8180, GRF5101, 93C66", grf_big, 4},
                      {"RTL8185, RTL8225, 93C46", rtl, 12},
                      {"RTL8185, RTL8225, 93C66", rtl_big, 12}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(r.b);
    open();
    EXPECT_EQ(std::memcmp(netdev()->hw_address, station.data(), 6), 0);
    EXPECT_EQ(dev()->hw->rate_count[0], r.rates);
    EXPECT_EQ(dev()->hw->flags & vesk::wlan_hw_rx_has_fcs, vesk::wlan_hw_rx_has_fcs);
    EXPECT_EQ(dev()->hw->signal_max, 65u);
    // Channels 1 and 2 share an EEPROM word: low byte and high byte.
    for (int channel : {2, 1}) {
      SCOPED_TRACE(channel);
      tune(channel);
      ASSERT_EQ(model_->channel, channel);
      int c = channel - 1;
      if (r.b.chip == radio::grf5101) {
        // The CCK power of the tuned channel goes to radio register 6.
        EXPECT_NE(std::find(model_->seq.begin(), model_->seq.end(), rf(6, r.b.cck[c])), model_->seq.end());
      } else {
        // First version: transmit gain steps from the EEPROM bytes of the channel.
        static constexpr uint8_t steps[6] = {0x02, 0x06, 0x0e, 0x1e, 0x3e, 0x7e};
        // The power byte is divided by 6 to pick the gain step, which is halved. Channel 2 has CCK
        // byte 0x12, 18, giving step 3, 0x1e, and a register value of 0x0f. Its OFDM byte 0x0a
        // gives step 1 and a value of 3.
        EXPECT_EQ(model_->io.writes_to(0x9d).back(), steps[r.b.cck[c] / 6] >> 1);
        EXPECT_EQ(model_->io.writes_to(0x9e).back(), steps[r.b.ofdm[c] / 6] >> 1);
      }
    }
    TearDown();
    heap_.restart();
  }
}

TEST_F(Rtl8180, UnknownRevisionOrRadioIsNotRegistered) {
  // Revisions 6 and 1 lie on either side of the known ones and fail with detail 2. The third case
  // has a good revision and radio number 7, so it is the radio check that fails, with detail 1.
  // Each failure must leave the device list empty or the private pointer null.
  board b;
  make(b, 6);
  EXPECT_EQ(pci_->probe(), code(vesk::errnum::enosys, 2));
  EXPECT_EQ(pci_->func.priv, nullptr);
  EXPECT_TRUE(vesk::list_empty(&vesk::wlan_device_list));
  TearDown();
  heap_.restart();
  make(b, 1);
  EXPECT_EQ(pci_->probe(), code(vesk::errnum::enosys, 2));
  TearDown();
  heap_.restart();
  b.chip = static_cast<radio>(7);
  make(b);
  EXPECT_EQ(pci_->probe(), code(vesk::errnum::enosys, 1));
  EXPECT_TRUE(vesk::list_empty(&vesk::wlan_device_list));
}

TEST_F(Rtl8180, AResetBitThatNeverClearsFailsTheOpenAndFreesTheRings) {
  // The probe succeeds, and it is the open that gives up waiting for the reset. open() is not used
  // because it would assert success. open_ stays false, so the teardown removes the device without
  // closing it, and its heap check is what shows that the rings were released.
  make(board{});
  model_->reset_stuck = true;
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(vesk::ndev_open_device(netdev()), code(vesk::errnum::etimedout));
}

// ---- Radio programming ----

// The RTL8225's receive gain table, as ranges.
std::vector<uint32_t> gain_table() {
  const std::pair<uint32_t, uint32_t> ranges[] = {
      {0x400, 0x405}, {0x408, 0x40b}, {0x502, 0x505}, {0x540, 0x545}, {0x580, 0x585}, {0x588, 0x58b}, {0x643, 0x645},
      {0x680, 0x685}, {0x688, 0x68c}, {0x742, 0x745}, {0x780, 0x785}, {0x788, 0x78d}, {0x790, 0x795}, {0x798, 0x79d},
      {0x7a0, 0x7a5}, {0x7a8, 0x7ad}, {0x7b0, 0x7b5}, {0x7b8, 0x7bb}, {0x7bb, 0x7bb}};
  // Both ends of a range are included. The last two ranges both contain 0x7bb, so that value comes
  // twice at the end, and the table has 95 entries.
  std::vector<uint32_t> t;
  for (auto [first, last] : ranges)
    for (uint32_t v = first; v <= last; v++) t.push_back(v);
  return t;
}

// Twenty set-up writes, the 95 gains, then three closing writes. Each gain takes two writes, its
// index in register 1 and its value in register 2, from RF(1,1) RF(2,400) to RF(1,5F) RF(2,7BB).
// Indexes start at 1.
std::vector<std::string> rtl8225_v1_radio() {
  std::vector<std::string> e = {"RF(0,1B7)", "RF(0,B7)",  "RF(0,67)",  "RF(1,FE0)", "RF(2,44D)", "RF(3,441)",
                                "RF(4,8BE)", "RF(5,BF0)", "RF(6,AE6)", "RF(7,85C)", "RF(8,1F)",  "RF(9,334)",
                                "RF(A,FD4)", "RF(B,391)", "RF(C,50)",  "RF(D,6DB)", "RF(E,29)",  "RF(F,914)",
                                "RF(2,C4D)", "RF(0,127)"};
  std::vector<uint32_t> gains = gain_table();
  for (size_t i = 0; i < gains.size(); i++) {
    e.push_back(rf(1, static_cast<uint32_t>(i + 1)));
    e.push_back(rf(2, gains[i]));
  }
  for (const char* s : {"RF(0,27)", "RF(0,22F)", "RF(C,50)"}) e.push_back(s);
  return e;
}

// The same gain table as the first version, but each value is written 0x400 lower, from RF(2,0) to
// RF(2,3BB). The set-up words before it and the closing words after it are this version's own.
std::vector<std::string> rtl8225_v2_radio() {
  std::vector<std::string> e = {"RF(0,1B7)", "RF(0,B7)",  "RF(0,B7)",  "RF(1,EE0)", "RF(2,44D)", "RF(3,441)",
                                "RF(4,8C3)", "RF(5,C72)", "RF(6,E6)",  "RF(7,82A)", "RF(8,3F)",  "RF(9,335)",
                                "RF(A,9D4)", "RF(B,7BB)", "RF(C,850)", "RF(D,CDF)", "RF(E,2B)",  "RF(F,114)",
                                "RF(0,1B7)", "RF(3,2)",   "RF(5,4)"};
  std::vector<uint32_t> gains = gain_table();
  for (size_t i = 0; i < gains.size(); i++) {
    e.push_back(rf(1, static_cast<uint32_t>(i + 1)));
    e.push_back(rf(2, gains[i] - 0x400));
  }
  for (const char* s : {"RF(0,B7)", "RF(2,C4D)", "RF(2,44D)", "RF(0,2BF)", "RF(F,FFF)"}) e.push_back(s);
  return e;
}

TEST_F(Rtl8180, Rtl8225InitialisationIsThePartsRadioListAndTheVersionComesFromRegisters8And9) {
  // Register 8 answers 0x588 in both rows, so register 9 alone decides: 0x700 means the second
  // version and 0x701 the first. The answers must be in the model before open(), which runs the
  // identification.
  struct row {
    const char* name;
    std::map<uint32_t, uint32_t> answers;
    std::vector<std::string> expected;
    bool v2;
  };
  const row rows[] = {
      {"first version", {{8, 0x588}, {9, 0x701}}, rtl8225_v1_radio(), false},
      {"second version", {{8, 0x588}, {9, 0x700}}, rtl8225_v2_radio(), true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(board{});
    model_->radio_reads = r.answers;
    open();
    std::vector<uint32_t> reads = {8, 9};
    if (r.v2) reads.push_back(6);  // the second version checks its calibration bit
    EXPECT_EQ(model_->reads, reads);
    std::vector<std::string> got = only("RF(");
    // The comparison stops at the end of the expected list because the open goes on to tune the
    // radio. The loop below checks what those later writes are.
    EXPECT_EQ(prefix(got, r.expected.size()), r.expected);
    // After it, only channel settings: register 7.
    for (size_t i = r.expected.size(); i < got.size(); i++) EXPECT_EQ(got[i].substr(0, 5), "RF(7,") << got[i];
    // The AGC table went in as 128 pairs; the power routine of the version
    // is used from then on: the second writes the CCK byte itself.
    std::vector<std::string> bb = only("BB(");
    EXPECT_GE(bb.size(), 256u);
    // Channel 3 has CCK byte 0x13, 19. The first version writes the gain step 0x1e halved, 0x0f,
    // and the second writes the byte less 2, 0x11. The register value therefore shows which power
    // routine was chosen.
    tune(3);
    EXPECT_EQ(model_->channel, 3);
    static constexpr uint8_t steps[6] = {0x02, 0x06, 0x0e, 0x1e, 0x3e, 0x7e};
    EXPECT_EQ(model_->io.writes_to(0x9d).back(), r.v2 ? 0x13u - 2 : uint32_t(steps[0x13 / 6] >> 1));
    TearDown();
    heap_.restart();
  }
}

TEST_F(Rtl8180, OlderRadiosDecodeToTheirInitialisationSequences) {
  // The expected lists mix radio, baseband and MAC register 0x54 writes in one sequence, so their
  // order relative to each other is checked too. A list may stop early, since the test compares
  // just its own length.
  struct row {
    const char* name;
    radio chip;
    uint16_t flags;
    std::vector<std::string> expected;
  };
  // Baseband byte 0x05, RF parameter word 0x1234abcd, MAC register 0x53
  // bit 6 clear; the MAX2820 tunes to the device's channel at open (1).
  const row rows[] = {
      {"GRF5101, F1 set",
       radio::grf5101,
       0x02,
       {"54=1234ABCD", "54=1234ABCD", "RF(1F,0)",  "RF(1F,0)",   "RF(1F,40)",  "RF(1F,60)",  "RF(1F,61)",  "RF(1F,61)",
        "RF(0,AE4)",   "RF(1F,1)",    "RF(1F,41)", "RF(1F,61)",  "RF(1,1A23)", "RF(2,4971)", "RF(3,41DE)", "RF(4,2D80)",
        "RF(5,68FF)",  "RF(6,0)",     "RF(7,0)",   "RF(8,7533)", "RF(9,C401)", "RF(A,0)",    "RF(C,1C7)",  "RF(D,29D3)",
        "RF(E,2E8)",   "RF(10,192)",  "RF(11,248)", "RF(12,0)",  "RF(13,20C4)", "RF(14,F4FC)", "RF(15,0)",  "RF(16,1500)",
        "RF(7,1000)",  "BB(0,A8)",    "BB(3,0)",   "BB(4,C0)",   "BB(5,90)",   "BB(6,1E)",   "BB(7,64)",   "BB(10,E3)",
        "BB(11,88)",   "BB(12,40)",   "BB(13,95)", "BB(19,0)",   "BB(1A,A0)",  "BB(1B,44)"}},
      {"MAX2820",
       radio::max2820,
       0x00,
       {"54=1234ABCD", "RF(0,7)",  "RF(1,1E)", "RF(2,1)",  "BB(3,11)", "BB(10,B3)", "RF(3,C)",  "RF(4,313)",
        "RF(5,F)",     "BB(0,88)", "BB(3,8)",  "BB(4,F8)", "BB(5,90)", "BB(6,1A)",  "BB(7,64)", "BB(10,B3)",
        "BB(11,88)",   "BB(12,47)", "BB(13,9B)", "BB(19,0)", "BB(1A,9F)", "BB(3,11)", "BB(10,B3)", "RF(3,C)"}},
      {"SA2400, F0 set",
       radio::sa2400,
       0x01,
       {"54=1234ABCD", "54=0284ABCD", "RF(0,96C)",  "RF(1,BB50)",   "RF(2,80)",    "RF(3,0)",     "RF(4,19340)",
        "RF(5,F9DFB)", "RF(4,19348)", "RF(4,19340)", "RF(0,96C)",   "RF(1,BB50)",  "RF(2,80)",    "RF(3,0)",
        "RF(4,19344)", "RF(6,8013FF)", "RF(8,0)",   "54=0A84ABCD", "RF(4,19341)", "RF(4,19345)", "54=0284ABCD",
        "RF(4,19341)", "BB(0,98)",    "BB(3,38)",    "BB(4,E0)",    "BB(5,90)",    "BB(6,1A)",    "BB(7,64)",
        "BB(10,91)",   "BB(11,80)",   "BB(12,47)",   "BB(13,95)",   "BB(19,0)",    "BB(1A,A0)"}},
      {"SA2400, F0 clear",
       radio::sa2400,
       0x00,
       {"54=1234ABCD", "54=3084ABCD", "RF(0,96C)",  "RF(1,BB50)",  "RF(2,80)",    "RF(3,0)",     "RF(4,193C0)",
        "RF(5,F9DFB)", "RF(4,193C8)", "RF(4,1938C)", "RF(4,193C0)", "RF(0,96C)",   "RF(1,BB50)",  "RF(2,80)",
        "RF(3,0)",     "RF(4,193C4)", "RF(6,8013FF)", "RF(8,0)",    "RF(4,193C1)", "BB(0,98)",    "BB(3,38)"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    board b;
    b.chip = r.chip;
    b.is_8185 = false;
    b.flags = r.flags;
    make(b);
    open();
    // Baseband register 0x13 shows the EEPROM byte at work: 0x05 comes out as 0x95 on the GRF5101
    // and the SA2400, while the MAX2820 has 0x9B whatever the byte is.
    EXPECT_EQ(prefix(model_->seq, r.expected.size()), r.expected);
    TearDown();
    heap_.restart();
  }
}

TEST_F(Rtl8180, ChannelFourteenMovesTheAntennaValueOfTheGrf5101) {
  board b;
  b.chip = radio::grf5101;
  b.is_8185 = false;
  make(b);
  open();
  vesk::wlan_device* d = dev();
  // The open has already programmed the radio, so the log is emptied to compare one tune exactly.
  // Radio register 0xB takes the channel less one, 0xD here, and the baseband value for channel 14
  // is 0xAF where channel 8 has 0xA3.
  model_->seq.clear();
  tune(14);
  EXPECT_EQ(model_->seq, (std::vector<std::string>{"RF(15,0)", rf(6, b.cck[13]), "RF(15,10)", "RF(15,0)", "RF(7,0)",
                                                    "RF(B,D)", "RF(7,1000)", "BB(10,AF)"}));
  EXPECT_EQ(model_->channel, 14);
  // No ERP settings on this radio.
  size_t writes = model_->io.log.size();
  vesk::wlan_config(d, vesk::wlan_changed_phy);
  EXPECT_EQ(model_->io.log.size(), writes);
}

TEST_F(Rtl8180, CckPowerAboveTheLimitIsClampedOnTheFirstRtl8225) {
  board b;
  // 40 lies past the top of the power range. Divided by 6 it would give step 6, and the table ends
  // at step 5. Held at 35 it gives step 5, 0x7e, which is 0x3f when halved.
  b.cck[0] = 40;
  make(b);
  model_->radio_reads = {{8, 0}, {9, 0}};
  open();
  // The initialisation powers channel 1: G[5] >> 1 and the CCK rows of row 5.
  std::vector<uint64_t> gains = model_->io.writes_to(0x9d);
  ASSERT_FALSE(gains.empty());
  EXPECT_EQ(gains.front(), 0x3fu);
  std::vector<std::string> cck = only("CCK(4");
  std::vector<std::string> row5 = {"CCK(44,2B)", "CCK(45,2A)", "CCK(46,25)", "CCK(47,1E)",
                                   "CCK(48,16)", "CCK(49,E)",  "CCK(4A,7)",  "CCK(4B,3)"};
  // The bank's own 0x40-0x4C writes come first, then the power row.
  auto at = std::search(cck.begin(), cck.end(), row5.begin(), row5.end());
  EXPECT_NE(at, cck.end());
}

// The CCK transmit rows each power routine writes for a channel, by the
// channel's EEPROM power byte.
TEST_F(Rtl8180, Rtl8225PowerRowsFollowTheChannelAndItsPowerByte) {
  struct step {
    int channel;
    const char* row;  // CCK registers 0x44-0x4B
    uint32_t cck_gain;  // register 0x9D
    uint32_t ofdm_gain;  // register 0x9E
    const char* ofdm_bb;  // the OFDM baseband writes
  };
  // In the first version the byte over 6 picks the gain and the remainder goes with the row: 13
  // has step 2 and remainder 1, 22 has step 3 and remainder 4. In the second, 12 stays 12, 13 goes
  // out as 12, 19 as 17, and 40 is first held at 35 and goes out as 33. On channel 14 the last
  // four registers are 0 in both.
  struct row {
    const char* name;
    std::map<uint32_t, uint32_t> answers;
    std::vector<step> steps;
  };
  // Channel 1 has CCK power byte 12, channel 2 13, channel 14 40; OFDM
  // bytes 13 and 40 for channels 2 and 14.
  const row rows[] = {
      {"first version",
       {{8, 0}, {9, 0}},
       {{14, "2B 2A 25 15 0 0 0 0", 0x3f, 0x3f, "BB(5,E4) BB(7,E4)"},
        {2, "1B 1A 17 13 E 9 4 2", 0x07, 0x07, "BB(5,90) BB(7,90)"},
        {6, "26 25 21 1B 14 D 6 3", 0x0f, 0x07, "BB(5,A2) BB(7,A2)"}}},
      {"second version",
       {{8, 0x588}, {9, 0x700}},
       {{1, "30 2F 29 21 19 10 8 4", 12, 0x10, "BB(2,62) BB(5,0) BB(6,40) BB(7,0) BB(8,40)"},
        {2, "33 32 2B 23 1A 11 8 4", 12, 13, "BB(2,62) BB(5,0) BB(6,40) BB(7,0) BB(8,40)"},
        {14, "36 35 2E 1B 0 0 0 0", 33, 35, "BB(2,62) BB(5,0) BB(6,40) BB(7,0) BB(8,40)"},
        {3, "36 35 2E 25 1C 12 9 4", 0x13 - 2, 0x0b, "BB(2,62) BB(5,0) BB(6,40) BB(7,0) BB(8,40)"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    board b;
    b.cck[0] = 12;
    b.cck[1] = 13;
    b.cck[13] = 40;
    b.ofdm[1] = 13;
    b.ofdm[13] = 40;
    make(b);
    model_->radio_reads = r.answers;
    open();
    for (const step& st : r.steps) {
      SCOPED_TRACE(st.channel);
      // Emptied for each step, so the rows of the open or of the step before cannot match. The
      // model's register log is not emptied, which is why the gains are read from its last entry.
      model_->seq.clear();
      tune(st.channel);
      std::vector<std::string> want;
      std::istringstream values(st.row);
      std::string v;
      // The row lists values alone and the register number counts up from 0x44, so "2B 2A" becomes
      // CCK(44,2B) and CCK(45,2A). Equality with the "CCK(4" writes also means that a tune touches
      // no other register from 0x40 to 0x4C.
      for (uint32_t reg = 0x44; values >> v; reg++) want.push_back("CCK(" + rtl_model::fmt("%X", reg) + "," + v + ")");
      std::vector<std::string> cck = only("CCK(4");
      EXPECT_EQ(cck, want);
      EXPECT_EQ(model_->io.writes_to(0x9d).back(), st.cck_gain);
      EXPECT_EQ(model_->io.writes_to(0x9e).back(), st.ofdm_gain);
      std::vector<std::string> bb = only("BB(");
      std::string got;
      for (const std::string& w : bb) got += (got.empty() ? "" : " ") + w;
      EXPECT_EQ(got, st.ofdm_bb);
    }
    TearDown();
    heap_.restart();
  }
}

// Bit 6 of MAC register 0x53 chooses the baseband's register 0x12 value
// of the three older radios.
TEST_F(Rtl8180, OlderRadiosTakeBasebandRegister12FromConfigurationTwo) {
  // The set value is the clear one with bit 7 added, 0x40 to 0xC0 and 0x47 to 0xC7. For register
  // 0x13 the baseband byte 0x21 comes out as 0xB1, except on the MAX2820, which does not use it.
  struct row {
    radio chip;
    const char* clear;
    const char* set;
    const char* bb13;  // with baseband byte 0x21
  };
  const row rows[] = {{radio::grf5101, "BB(12,40)", "BB(12,C0)", "BB(13,B1)"},
                      {radio::max2820, "BB(12,47)", "BB(12,C7)", "BB(13,9B)"},
                      {radio::sa2400, "BB(12,47)", "BB(12,C7)", "BB(13,B1)"}};
  for (const row& r : rows) {
    for (bool a : {false, true}) {
      SCOPED_TRACE(std::string(r.set) + (a ? " A set" : " A clear"));
      board b;
      b.chip = r.chip;
      b.is_8185 = false;
      b.baseband = 0x21;
      make(b);
      // The clear case sets the neighbouring bit 7 instead of writing 0, so a driver that tested
      // the wrong bit or the whole register would choose the wrong value.
      model_->io.regs[0x53] = a ? 0x40 : 0x80;
      open();
      std::vector<std::string> bb = only("BB(12,");
      ASSERT_FALSE(bb.empty());
      EXPECT_EQ(bb.front(), a ? r.set : r.clear);
      std::vector<std::string> bb13 = only("BB(13,");
      ASSERT_FALSE(bb13.empty());
      EXPECT_EQ(bb13.front(), r.bb13);
      TearDown();
      heap_.restart();
    }
  }
}

// The MAC registers an RTL8225 sets up around its radio, and puts back at
// stop, as each version has them.
TEST_F(Rtl8180, Rtl8225ProgramsItsMacRegistersAndStopsThem) {
  // An empty anaparam2_open means that register 0x60 must not be written during the open. Timing
  // doubles as the mark of the first version further down.
  struct row {
    const char* name;
    std::map<uint32_t, uint32_t> answers;
    uint64_t timing;
    std::vector<uint64_t> anaparam2_open;
  };
  const row rows[] = {
      {"first version", {{8, 0}, {9, 0}}, 0xa8008, {0x860dec11}},
      {"second version", {{8, 0x588}, {9, 0x700}}, 0x88008, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(board{});
    model_->radio_reads = r.answers;
    reg_device& io = model_->io;
    open();
    EXPECT_EQ(io.writes_to(0x8c), std::vector<uint64_t>{r.timing});
    EXPECT_EQ(io.writes_to(0x88), std::vector<uint64_t>{0x100044});
    // The register is opened up to 0xffff in the middle of the set-up and must be put back to
    // 0x01f3. Checking the complete list of writes catches a missing restore.
    EXPECT_EQ(io.writes_to(0x2c), (std::vector<uint64_t>{0x01f3, 0xffff, 0x01f3}));
    EXPECT_EQ(io.writes_to(0x54), std::vector<uint64_t>{0xa0000b59});
    EXPECT_EQ(io.writes_to(0x5b), std::vector<uint64_t>{0x0d});
    EXPECT_EQ(io.writes_to(0x9f), std::vector<uint64_t>{3});
    EXPECT_EQ(io.writes_to(0x94), std::vector<uint64_t>{0x15c00002});
    EXPECT_EQ(io.writes_to(0x60), r.anaparam2_open);
    std::vector<uint64_t> gp = io.writes_to(0x90);
    ASSERT_GE(gp.size(), 2u);
    // Earlier writes to this register are left open. What matters is that it ends with 0 followed
    // by 0xbf.
    EXPECT_EQ(std::vector<uint64_t>(gp.end() - 2, gp.end()), (std::vector<uint64_t>{0, 0xbf}));
    EXPECT_EQ(io.writes_to(0x84).front(), 0x488u);
    EXPECT_EQ(io.writes_to(0x80).front(), 0x480u);
    // The CCK bank's last word of the set-up, then the OFDM one.
    auto at = std::find(model_->seq.begin(), model_->seq.end(), "CCK(10,9B)");
    ASSERT_NE(at, model_->seq.end());
    // Guards the look at the following entry: the CCK word must not be the last one in the log.
    ASSERT_NE(at + 1, model_->seq.end());
    EXPECT_EQ(at[1], "BB(26,90)");
    if (r.timing == 0xa8008) {
      // The first version's last words.
      const std::vector<std::string> tail = {"RF(C,50)", "BB(D,43)", "BB(23,78)", "BB(1B,76)", "BB(1D,C5)", "CCK(41,8D)"};
      ASSERT_GE(model_->seq.size(), tail.size());
      EXPECT_EQ(std::vector<std::string>(model_->seq.end() - static_cast<long>(tail.size()), model_->seq.end()), tail);
    }
    // Closed by hand because the stop writes have to be read while the model still exists.
    // Clearing open_ keeps the teardown from closing the device a second time.
    vesk::ndev_close_device(netdev());
    open_ = false;
    std::vector<uint64_t> ana = io.writes_to(0x60);
    ASSERT_FALSE(ana.empty());
    // The second version wrote nothing here during the open, so for it this value can come from
    // the stop alone.
    EXPECT_EQ(ana.back(), 0x840dec11u);
    EXPECT_EQ(io.writes_to(0x54).back(), 0xa00beb59u);
    TearDown();
    heap_.restart();
  }
}

TEST_F(Rtl8180, ErpSettingsFollowTheShortSlotFlag) {
  make(board{});
  open();
  vesk::wlan_device* d = dev();
  d->phy_flags = vesk::wlan_phy_short_slot;
  vesk::wlan_config(d, vesk::wlan_changed_phy);
  // 9 and 0x14, 20, are the short and long slot times of 802.11g in microseconds. The neighbouring
  // registers change along with the slot, so the test goes to the short setting and back again.
  EXPECT_EQ(model_->io.regs[0xb6], 9u);
  EXPECT_EQ(model_->io.regs[0xb4], 0x22u);
  EXPECT_EQ(model_->io.regs[0xb5], 0x14u);
  EXPECT_EQ(model_->io.regs[0x35], 0x51u);
  EXPECT_EQ(model_->io.regs[0xbd], 0x73u);
  d->phy_flags = 0;
  vesk::wlan_config(d, vesk::wlan_changed_phy);
  EXPECT_EQ(model_->io.regs[0xb6], 0x14u);
  EXPECT_EQ(model_->io.regs[0xb4], 0x44u);
  EXPECT_EQ(model_->io.regs[0xb5], 0x24u);
  EXPECT_EQ(model_->io.regs[0xbd], 0xa5u);
}

// ---- Rings ----

TEST_F(Rtl8180, TransmitDescriptorsCarryRateAirTimeAndProtection) {
  board b;
  b.chip = radio::grf5101;
  b.is_8185 = false;
  make(b);
  open();
  vesk::wlan_device* d = dev();
  // The rates of a network, as the stack keeps them once joined.
  const uint16_t rates[] = {10, 20, 55, 110};
  // Rates are in units of 100 kbit/s, so 110 is 11 Mbit/s. d->rate and d->rtscts_rate are indexes
  // into this list, and the driver learns of a change through wlan_config().
  std::memcpy(d->rates, rates, sizeof(rates));
  d->rate_count = 4;
  d->rate = d->rtscts_rate = 3;
  vesk::wlan_config(d, vesk::wlan_changed_rate);
  ASSERT_EQ(send(netdev(), data_frame(1500)), 0);
  ASSERT_EQ(send(netdev(), data_frame(1000)), 0);
  ASSERT_EQ(model_->sent.size(), 2u);
  // 1504 x 16 / 22 = 1093.8: 1094, remainder 18; 1004 x 16 / 22: 731, remainder 4.
  EXPECT_EQ(model_->sent[0].air_time, 1094);
  // Bit 15 is the 802.11b length extension. At 11 Mbit/s, 731 microseconds have room for 1005
  // bytes, one more than the 1004 sent, so the bit tells the receiver to take one off. 1094
  // microseconds hold 1504 bytes exactly once rounded down, and the bit stays clear.
  EXPECT_EQ(model_->sent[1].air_time, 731 | 0x8000);
  // The low bits carry the frame length without the FCS, although the air time counts it. The 3
  // above bit 24 is the rate code of 11 Mbit/s.
  EXPECT_EQ(model_->sent[0].flags, 0xb3000000u | 1500);
  EXPECT_EQ(model_->sent[0].rts_duration, 0);
  EXPECT_EQ(model_->sent[0].retry_limit, 4);
  EXPECT_EQ(model_->sent[0].frame, data_frame(1500));

  d->phy_flags = vesk::wlan_phy_use_protection;
  d->rtscts_rate = 1;
  vesk::wlan_config(d, vesk::wlan_changed_rate);
  ASSERT_EQ(send(netdev(), data_frame(100)), 0);
  ASSERT_EQ(model_->sent.size(), 3u);
  // With protection on, bits 18 and 19 join the flags. The index 1 chosen for the protection frame
  // means 2 Mbit/s, which is the rate used in the duration below.
  EXPECT_EQ(model_->sent[2].flags, 0xb3000000u | 1u << 18 | 1u << 19 | 100);
  // 10 bytes at 2 Mbit/s and 100 bytes at 11 Mbit/s, each with its preamble.
  EXPECT_EQ(model_->sent[2].rts_duration, vesk::wlan_frame_duration(d, 10, 20) + vesk::wlan_frame_duration(d, 100, 110));
  EXPECT_EQ(model_->sent[2].air_time, (104 * 16 + 21) / 22);

  // Completions: sent with retries, and one that failed.
  run_ms(1);
  EXPECT_EQ(netdev()->tx_stats.good, 3u);
  model_->tx_fails = 1;
  ASSERT_EQ(send(netdev(), data_frame(60)), 0);
  run_ms(1);
  EXPECT_EQ(netdev()->tx_stats.bad, 1u);
  EXPECT_EQ(error_count(netdev()->tx_stats, positive(code(vesk::errnum::eio))), 1u);

  // The retry count the adapter wrote back reaches rate control: a frame
  // that went after one retry is a sample of 2 at its rate.
  ASSERT_TRUE(vesk::ratectl_state_renew(d));
  d->rctl->started = 1;
  model_->tx_fails = 0;
  model_->tx_retries = 1;
  // Kept before the send, since rate control may pick another rate once it has seen the
  // completion.
  int index = d->rate;
  ASSERT_EQ(send(netdev(), data_frame(60)), 0);
  run_ms(1);
  ASSERT_EQ(d->rctl->tx_count[index], 1u);
  EXPECT_EQ(d->rctl->tx_history[index] & 3, 2u);
}

TEST_F(Rtl8180, TheRtl8185MarksItsDescriptorsAndTheNinthQueuedFrameIsRefused) {
  make(board{});
  open();
  // Held transmits keep their descriptors with the adapter, so the ring fills up. Eight frames
  // fit, and the ninth must fail with ebusy and leave the queued ones as they are.
  model_->hold_transmits = true;
  for (int n = 0; n < 8; n++) ASSERT_EQ(send(netdev(), data_frame(60)), 0) << n;
  EXPECT_EQ(send(netdev(), data_frame(60)), code(vesk::errnum::ebusy));
  model_->hold_transmits = false;
  model_->transmit();
  ASSERT_EQ(model_->sent.size(), 8u);
  // Rate code 0 (1 Mbit/s) until the stack picks one; the RTL8185 bits.
  EXPECT_EQ(model_->sent[0].flags, 0xf0008000u | 60);
  EXPECT_EQ(model_->sent[0].air_time, 0);
  run_ms(1);
  EXPECT_EQ(netdev()->tx_stats.good, 8u);
  // The ring goes round: the next frame lands in the first slot again.
  ASSERT_EQ(send(netdev(), data_frame(61)), 0);
  ASSERT_EQ(model_->sent.size(), 9u);
}

TEST_F(Rtl8180, ReceivedFramesGoUpWithSignalAndRateAndBadOnesStayInTheRing) {
  make(board{});
  open();
  // A data frame from the access point of a joined network.
  const uint8_t bssid[6] = {0x02, 0xaa, 0, 0, 0, 1};
  vesk::wlan_device* d = dev();
  std::memcpy(d->bssid, bssid, 6);
  // The association is written straight into the device, as no join runs in this test and data
  // frames are meant for a joined network.
  d->state |= vesk::wlan_state_associated;
  uint16_t seq = 0;
  // Every frame gets the next sequence number, or the stack could take the later ones for repeats.
  // It sits above the four fragment bits: number 1 gives the bytes 0x10 and 0x00. Byte 1 of 0x02
  // marks a frame from the access point, whose address is then at byte 10.
  auto frame = [&] {
    bytes f(80, 0x33);
    f[0] = 0x08;
    f[1] = 0x02;
    std::memcpy(&f[10], bssid, 6);
    seq++;
    f[22] = static_cast<uint8_t>(seq << 4);
    f[23] = static_cast<uint8_t>(seq >> 4);
    return f;
  };
  model_->backlog.push_back({frame(), 44, 110, 0});
  model_->backlog.push_back({frame(), 44, 110, 1u << 13});  // CRC error
  model_->backlog.push_back({frame(), 44, 110, 1u << 26});  // dropped quietly
  for (int n = 0; n < 10; n++) model_->backlog.push_back({frame(), 44, 110, 0});  // round the ring
  model_->air = nullptr;
  auto fill = [this] {
    while (!model_->backlog.empty() && model_->put_received(model_->backlog.front())) model_->backlog.pop_front();
  };
  auto taken = [this] {
    size_t n = 0;
    // Empties the receive queue. Each handle owns its chunk and releases it at the end of the
    // pass, which the heap check at teardown depends on.
    while (vesk::iochunk_handle f = vesk::ndev_take_received(netdev())) {
      EXPECT_EQ(vesk::iochunk_len(f.get()), 80u);  // the FCS the adapter kept is gone
      n++;
    }
    return n;
  };
  fill();
  // Thirteen frames were queued and eight fit, so five wait.
  EXPECT_EQ(model_->backlog.size(), 5u);
  netdev()->op->poll(netdev());
  EXPECT_EQ(netdev()->rx_stats.bad, 1u);
  EXPECT_EQ(error_count(netdev()->rx_stats, positive(code(vesk::errnum::eio))), 1u);
  // Eight descriptors: the good one, the two bad ones, five more.
  EXPECT_EQ(taken(), 6u);
  // The ring has come round to its first slot, so this fill runs through the two slots that held
  // the bad frames. It succeeds only if poll() gave them back to the adapter.
  fill();
  EXPECT_TRUE(model_->backlog.empty());
  netdev()->op->poll(netdev());
  EXPECT_EQ(taken(), 5u);
  EXPECT_EQ(dev()->last_signal, 44);
}

TEST_F(Rtl8180, ALengthPastTheBufferIsAnErrorAndAnUnknownRateCodeNoRate) {
  make(board{});
  open();
  const uint8_t bssid[6] = {0x02, 0xaa, 0, 0, 0, 1};
  vesk::wlan_device* d = dev();
  std::memcpy(d->bssid, bssid, 6);
  d->state |= vesk::wlan_state_associated;
  // The rates of the network joined: the 802.11b ones.
  const uint16_t rates[] = {10, 20, 55, 110};
  d->rate_count = 4;
  std::memcpy(d->rates, rates, sizeof(rates));
  // The sample counts read below live in this state, and rx_samples() follows the pointer without
  // a check.
  ASSERT_TRUE(vesk::ratectl_state_renew(d));
  uint16_t seq = 0x40;
  // The counter starts at 0x40, so the first number is 0x41 and fills both sequence bytes, 0x10
  // and 0x04.
  auto frame = [&] {
    bytes f(60, 0x44);
    f[0] = 0x08;
    f[1] = 0x02;
    std::memcpy(&f[10], bssid, 6);
    seq++;
    f[22] = static_cast<uint8_t>(seq << 4);
    f[23] = static_cast<uint8_t>(seq >> 4);
    return f;
  };
  auto rx_samples = [d] {
    uint32_t n = 0;
    for (int i = 0; i < d->rate_count; i++) n += d->rctl->rx_count[i];
    return n;
  };
  model_->air = nullptr;
  // The adapter claims 4095 bytes in a buffer of 2352: an error, and the
  // buffer stays with the ring.
  ASSERT_TRUE(model_->put_received({frame(), 44, 110, 0xfff}));
  netdev()->op->poll(netdev());
  EXPECT_EQ(error_count(netdev()->rx_stats, positive(code(vesk::errnum::eio))), 1u);
  EXPECT_FALSE(vesk::ndev_take_received(netdev()));
  // Rate code 15 names no rate: the frame goes up without one, and rate
  // control learns nothing from it; code 3 is 11 Mbit/s.
  ASSERT_TRUE(model_->put_received({frame(), 44, 110, 0xfu << 20}));
  netdev()->op->poll(netdev());
  EXPECT_TRUE(vesk::ndev_take_received(netdev()));
  EXPECT_EQ(rx_samples(), 0u);
  ASSERT_TRUE(model_->put_received({frame(), 44, 110, 0}));
  netdev()->op->poll(netdev());
  EXPECT_TRUE(vesk::ndev_take_received(netdev()));
  EXPECT_EQ(rx_samples(), 1u);
  EXPECT_EQ(d->rctl->rx_count[3], 1u);
  // Each of the hardware's own error marks drops a frame without a count.
  uint32_t bad = netdev()->rx_stats.bad;
  for (uint32_t mark : {1u << 15, 1u << 26, 1u << 27}) {
    SCOPED_TRACE(mark);
    ASSERT_TRUE(model_->put_received({frame(), 44, 110, mark}));
    netdev()->op->poll(netdev());
    EXPECT_FALSE(vesk::ndev_take_received(netdev()));
    EXPECT_EQ(netdev()->rx_stats.bad, bad);
  }
  // Bit 16 is none of them.
  ASSERT_TRUE(model_->put_received({frame(), 44, 110, 1u << 16}));
  netdev()->op->poll(netdev());
  EXPECT_TRUE(vesk::ndev_take_received(netdev()));
}

// ---- The air through the rings ----

TEST_F(Rtl8180, TheStackJoinsTheScriptedAccessPointAndDhcpCompletes) {
  make(board{});
  air_->add_ap({});
  // The scripted network answers DHCP frames. An empty answer means that the frame was something
  // else, and it must become no frame at all, not a frame of length 0.
  air_->wire_peer = [](const bytes& frame) {
    bytes answer = dhcp_across::dhcp_answer(frame);
    return answer.empty() ? std::vector<bytes>{} : std::vector<bytes>{answer};
  };
  // The steps of open() are spelled out because the SSID goes in between: the settings block
  // exists after the probe, and the network name has to be there when the open starts the join.
  ASSERT_EQ(pci_->probe(), 0);
  const std::string ssid = "vesknet";
  ASSERT_EQ(vesk::cfg_store(&netdev()->settings.block, &vesk::setting_ssid, ssid.data(), ssid.size()), 0);
  ASSERT_EQ(vesk::ndev_open_device(netdev()), 0);
  open_ = true;
  ASSERT_TRUE(run_until([this] { return vesk::ndev_link_ok(netdev()); }, 10000));
  EXPECT_TRUE(air_->aps[0]->associated);
  EXPECT_EQ(model_->channel, 6);
  // Associated: the BSSID and the link state are in the MAC.
  for (int n = 0; n < 6; n++) EXPECT_EQ(model_->io.regs[0x2e + n], air_->aps[0]->cfg.bssid[n]);
  // The same register is 0 after a plain open, so 8 shows that the driver was told of the
  // association.
  EXPECT_EQ(model_->io.regs[0x58], 8u);

  ASSERT_EQ(vesk::ndev_start_configurator(netdev(), vesk::config_method_lookup("dhcp")), 0);
  // The result is not looked at, because a run that ends at the limit leaves the status incomplete
  // and the check below fails.
  run_until([this] { return netdev()->configs[0].status != vesk::ndev_config_incomplete; }, 30000);
  EXPECT_EQ(netdev()->configs[0].status, 0);
  // A DHCPDISCOVER went out on the transmit ring, inside an 802.11 data frame.
  bool discover = false;
  for (const auto& t : model_->sent) {
    const bytes& f = t.frame;
    // Offsets into the frame: 24 bytes of 802.11 header and 8 of LLC and SNAP, whose last two at
    // 30 and 31 are the type 0x0800 for IPv4. Then 28 bytes of IP and UDP headers, and 240 bytes
    // of BOOTP with the magic cookie. The size is tested first so the indexes stay inside.
    if (f.size() > 24 + 8 + 28 + 240 && (f[0] & 0x0c) == 0x08 && f[30] == 0x08 && f[31] == 0x00) {
      const uint8_t* bootp = &f[24 + 8 + 28];
      // Walks the options as code, length and value, stepping by 2 plus the length. Option 53 is
      // the message type and 1 means DISCOVER. The bound leaves room for the value byte that is
      // read.
      for (size_t i = 240; i + 2 < f.size() - (bootp - f.data()); i += 2 + bootp[i + 1])
        if (bootp[i] == 53 && bootp[i + 2] == 1) discover = true;
    }
  }
  EXPECT_TRUE(discover);
  vesk::settings_block* block = vesk::cfg_find_block((std::string(netdev()->name) + ".dhcp").c_str());
  ASSERT_NE(block, nullptr);
  uint8_t raw[4] = {};
  ASSERT_EQ(vesk::cfg_fetch_raw(block, &vesk::setting_ip, raw, 4), 4);
  EXPECT_EQ(read_be32(raw), dhcp_across::leased_ip);
}

TEST_F(Rtl8180, CloseCancelsQueuedFramesAndRemoveUnregisters) {
  make(board{});
  open();
  // With transmits held, both frames are still queued when the device closes. Each must be
  // completed with ecanceled, so its chunk is released and the statistics show it.
  model_->hold_transmits = true;
  ASSERT_EQ(send(netdev(), data_frame(60)), 0);
  ASSERT_EQ(send(netdev(), data_frame(60)), 0);
  vesk::ndev_close_device(netdev());
  open_ = false;
  EXPECT_EQ(error_count(netdev()->tx_stats, positive(code(vesk::errnum::ecanceled))), 2u);
  // These are the two bits that the open sets in this register, 0x0c, so the transmitter and
  // receiver are off again.
  EXPECT_EQ(model_->io.regs[0x37] & 0x0c, 0u);
  EXPECT_EQ(model_->io.regs[0x3c], 0u);
  EXPECT_EQ(model_->io.regs[0x5a] & 0x80, 0x80u);
  // The RTL8225 is powered down.
  EXPECT_EQ(only("RF(").back(), "RF(4,1F)");
  EXPECT_EQ(model_->io.writes_to(0x54).back(), 0xa00beb59u);
  pci_->remove();
  EXPECT_TRUE(vesk::list_empty(&vesk::wlan_device_list));
}

TEST_F(Rtl8180, AnAdapterThatIsGoneIsLeftAlone) {
  make(board{});
  open();
  model_->gone = true;
  // The number of writes to the register is compared, not its value, since the test is about
  // poll() writing nothing once the adapter no longer answers.
  size_t writes = model_->io.writes_to(0x3e).size();
  netdev()->op->poll(netdev());
  EXPECT_EQ(model_->io.writes_to(0x3e).size(), writes);
  // The adapter comes back before the teardown, so that close and remove run against a device that
  // answers.
  model_->gone = false;
}

}  // namespace
}  // namespace rtl8180_test

namespace rtl8180_test {
namespace {

TEST_F(Rtl8180, OpenProgramsTheMacAsTheChipWants) {
  struct reg_value {
    uint32_t reg;
    uint64_t value;
  };
  struct row {
    const char* name;
    board b;
    // Bits 24, 29 and 30 are set before the open to see which remain. The RTL8185 must end with
    // bit 30 set and the other two clear, the RTL8180 with bit 29 set and the other two clear.
    uint64_t tx_config_preset;
    std::vector<reg_value> expected;
    // The first writes in order. Register 0x59 starts at 0x08, so 0x0a shows bit 1 added with the
    // rest kept, and the RTL8185 goes on to add bit 2.
    std::vector<uint64_t> config3_writes;
  };
  board rtl8185;
  board rtl8180;
  rtl8180.chip = radio::grf5101;
  rtl8180.is_8185 = false;
  rtl8180.flags = 0x08;
  // Values both adapters must end with. The station address is stored low byte first, so its first
  // four bytes read 0x33221100.
  const std::vector<reg_value> common = {
      {0x00, 0x33221100}, {0x04, 0x5544}, {0x08, 0xffffffff}, {0x0c, 0xffffffff}, {0x3c, 0},
      {0x37, 0x0c},       {0x48, 0},      {0x58, 0},          {0x50, 0},          {0xf4, 0xc011}};
  std::vector<reg_value> e8185 = common, e8180 = common;
  for (reg_value v : std::vector<reg_value>{{0x40, 0x48c80000}, {0x44, 0xf014070a}, {0x53, 0x11}, {0xb0, 0},
                                            {0xbe, 0x81}, {0x34, 0x80}, {0x2c, 0x01f3}, {0xbc, 0x02},
                                            {0x9c, 0x04}, {0xec, 0x3f}})
    e8185.push_back(v);
  for (reg_value v : std::vector<reg_value>{{0x40, 0x24c80000}, {0x44, 0xd014070a}, {0x53, 0x01}, {0x2c, 1},
                                            {0x5f, 0}, {0x78, 6}, {0x79, 0x4c}, {0xbc, 0x01}, {0x9c, 0x03}})
    e8180.push_back(v);
  const row rows[] = {
      {"RTL8185", rtl8185, 1u << 24 | 1u << 29 | 1u << 30, e8185, {0x0a, 0x0e}},
      {"RTL8180", rtl8180, 1u << 24 | 1u << 29 | 1u << 30, e8180, {0x0a}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(r.b);
    reg_device& io = model_->io;
    // ORed in, because the model may already keep something in this register. The presets that
    // follow are chosen to differ from what one adapter must write and to match what the other
    // must leave: 0xbc starts at 1, becomes 2 on the RTL8185 and stays 1 on the RTL8180.
    io.regs[0x40] |= r.tx_config_preset;
    io.regs[0x59] = 0x08;  // the interrupt-timeout fix-up is wanted
    io.regs[0xf4] = 0x0001;
    io.regs[0x53] = 0x09;
    io.regs[0x90] = 0xff;
    io.regs[0xbc] = 0x01;
    io.regs[0x9c] = 0x03;
    io.regs[0xb0] = 0xff;
    open();
    for (const reg_value& v : r.expected) EXPECT_EQ(io.regs[v.reg], v.value) << std::hex << "register " << v.reg;
    std::vector<uint64_t> config3 = io.writes_to(0x59);
    EXPECT_EQ(std::vector<uint64_t>(config3.begin(), config3.begin() + static_cast<long>(r.config3_writes.size())),
              r.config3_writes);
    // EEPROM programming mode before the first word, locked after the last.
    EXPECT_EQ(io.writes_to(0x50).front(), 0x80u);
    // There is no fixed value to expect in these two registers, so the test asks that both are
    // filled in and that they differ.
    EXPECT_NE(io.regs[0xe4], 0u);
    EXPECT_NE(io.regs[0x24], 0u);
    EXPECT_NE(io.regs[0xe4], io.regs[0x24]);
    // The preset 0xff becomes 0xbf, so the first write clears bit 6 and keeps the others.
    if (r.b.is_8185) EXPECT_EQ(io.writes_to(0x90).front(), 0xbfu);
    if (!r.b.is_8185) EXPECT_EQ(io.writes_to(0x54).front(), r.b.param);
    // The four 802.11b rates come first and the OFDM rates follow, so an RTL8180 has simply the
    // first four. The position is also the rate code: 110 is number 3.
    const uint16_t rates[] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
    EXPECT_EQ(std::vector<uint16_t>(dev()->hw->rates[0], dev()->hw->rates[0] + dev()->hw->rate_count[0]),
              std::vector<uint16_t>(rates, rates + (r.b.is_8185 ? 12 : 4)));
    EXPECT_EQ(dev()->hw->channel_switch_us, 1000u);
    EXPECT_EQ(dev()->hw->modes, r.b.is_8185 ? vesk::wlan_phy_b | vesk::wlan_phy_g : vesk::wlan_phy_b);
    EXPECT_EQ(dev()->hw->signal_unit, vesk::wlan_signal_arbitrary);
    // Interrupts on and off through the mask.
    netdev()->op->irq(netdev(), 1);
    EXPECT_EQ(io.regs[0x3c], 0xffffu);
    netdev()->op->irq(netdev(), 0);
    EXPECT_EQ(io.regs[0x3c], 0u);
    TearDown();
    heap_.restart();
  }
}

}  // namespace
}  // namespace rtl8180_test

namespace rtl8180_test {
namespace {

// Splits at white space, so the expected sequences can be written as plain text and run over
// several lines.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

TEST_F(Rtl8180, Rtl8225BasebandBanksFollowTheAgcTableForEachVersion) {
  struct row {
    const char* name;
    uint32_t id9;
    std::string ofdm, cck;
  };
  const row rows[] = {
      {"first version", 0x701,
       "BB(0,1) BB(1,2) BB(2,62) BB(3,0) BB(4,0) BB(5,0) BB(6,0) BB(7,0) BB(8,0) BB(9,FE) BB(A,9) BB(B,80) BB(C,1) "
       "BB(E,D3) BB(F,38) BB(10,84) BB(11,3) BB(12,20) BB(13,20) BB(14,0) BB(15,40) BB(16,0) BB(17,40) BB(18,EF) "
       "BB(19,19) BB(1A,20) BB(1B,76) BB(1C,4) BB(1E,95) BB(1F,75) BB(20,1F) BB(21,27) BB(22,16) BB(24,46) BB(25,20) "
       "BB(26,90) BB(27,88)",
       "CCK(0,98) CCK(3,20) CCK(4,7E) CCK(5,12) CCK(6,FC) CCK(7,78) CCK(8,2E) CCK(10,93) CCK(11,88) CCK(12,47) "
       "CCK(13,D0) CCK(19,0) CCK(1A,A0) CCK(1B,8) CCK(40,86) CCK(41,8D) CCK(42,15) CCK(43,18) CCK(44,1F) CCK(45,1E) "
       "CCK(46,1A) CCK(47,15) CCK(48,10) CCK(49,A) CCK(4A,5) CCK(4B,2) CCK(4C,5)"},
      {"second version", 0x700,
       "BB(0,1) BB(1,2) BB(2,62) BB(3,0) BB(4,0) BB(5,0) BB(6,40) BB(7,0) BB(8,40) BB(9,FE) BB(A,9) BB(18,EF) "
       "BB(B,80) BB(C,1) BB(D,43) BB(E,D3) BB(F,38) BB(10,84) BB(11,6) BB(12,20) BB(13,20) BB(14,0) BB(15,40) "
       "BB(16,0) BB(17,40) BB(18,EF) BB(19,19) BB(1A,20) BB(1B,11) BB(1C,4) BB(1D,C5) BB(1E,B3) BB(1F,75) BB(20,1F) "
       "BB(21,27) BB(22,16) BB(23,80) BB(24,46) BB(25,20) BB(26,90) BB(27,88)",
       "CCK(0,98) CCK(3,20) CCK(4,7E) CCK(5,12) CCK(6,FC) CCK(7,78) CCK(8,2E) CCK(10,93) CCK(11,88) CCK(12,47) "
       "CCK(13,D0) CCK(19,0) CCK(1A,A0) CCK(1B,8) CCK(40,86) CCK(41,8A) CCK(42,15) CCK(43,18) CCK(44,36) CCK(45,35) "
       "CCK(46,2E) CCK(47,25) CCK(48,1C) CCK(49,12) CCK(4A,9) CCK(4B,4) CCK(4C,5)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make(board{});
    model_->radio_reads = {{8, 0x588}, {9, r.id9}};
    open();
    // The AGC table: 9E eight times, 9D down to 80, 3F down to 1, then 1.
    std::vector<std::string> expected;
    // Each entry takes two writes, the value to register 0xB and then its number with bit 7 set to
    // register 0xA. The first pair is BB(B,9E) BB(A,80). Entry 37 reaches 0x80, entry 38 starts
    // again at 0x3F, entry 100 reaches 1, and the remaining 27 stay there.
    for (int i = 0; i < 128; i++) {
      int agc = i < 8 ? 0x9e : i < 38 ? 0x9d - (i - 8) : i < 101 ? 0x3f - (i - 38) : 1;
      expected.push_back(rtl_model::fmt("BB(B,%X)", agc));
      expected.push_back(rtl_model::fmt("BB(A,%X)", 0x80 + i));
    }
    for (const std::string& s : split(r.ofdm)) expected.push_back(s);
    for (const std::string& s : split(r.cck)) expected.push_back(s);
    // Baseband and CCK writes are collected together, since their common order is under test.
    // Radio and register 0x54 writes are left out, so they may fall anywhere between.
    std::vector<std::string> bb;
    for (const std::string& s : model_->seq)
      if (s[0] == 'B' || s[0] == 'C') bb.push_back(s);
    EXPECT_EQ(prefix(bb, expected.size()), expected);
    TearDown();
    heap_.restart();
  }
}

TEST_F(Rtl8180, OlderRadiosTuneAndStopWithTheirOwnWords) {
  // Each radio has its own way to name channel 8. The GRF5101 takes the channel less one, 7. The
  // MAX2820 takes the megahertz above 2400, so 2447 is 0x2F, and channel 1 at 2412 was 0xC. The
  // power byte 0x18 goes to a radio register on the GRF5101 and SA2400, and to baseband register 3
  // on the MAX2820.
  struct row {
    const char* name;
    radio chip;
    std::string channel8;
    std::string stop;
  };
  // CCK power of channel 8: 0x18; RF parameter word 0x1234abcd.
  const row rows[] = {
      {"GRF5101", radio::grf5101, "RF(15,0) RF(6,18) RF(15,10) RF(15,0) RF(7,0) RF(B,7) RF(7,1000) BB(10,A3)",
       "54=3F94ABCD RF(7,0) RF(1F,45) RF(1F,5) RF(0,8E4)"},
      {"MAX2820", radio::max2820, "BB(3,18) BB(10,B3) RF(3,2F)", "BB(3,8) RF(1,0)"},
      {"SA2400", radio::sa2400, "RF(7,18) BB(10,91) RF(0,18098C) RF(1,BB50) RF(2,80) RF(3,0)", "RF(4,0)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    board b;
    b.chip = r.chip;
    b.is_8185 = false;
    make(b);
    open();
    model_->seq.clear();
    tune(8);
    EXPECT_EQ(model_->seq, split(r.channel8));
    // Emptied again so that the stop sequence is compared without the tune before it.
    model_->seq.clear();
    vesk::ndev_close_device(netdev());
    open_ = false;
    EXPECT_EQ(model_->seq, split(r.stop));
    TearDown();
    heap_.restart();
  }
}

}  // namespace
}  // namespace rtl8180_test
