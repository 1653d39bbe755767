// The AR5210-family driver on a modelled AR5212-family adapter behind the
// PCI bench: identification and the EEPROM behind the registers, a
// transmit queue that sends what its descriptors hold and writes their
// status, and a receive ring the model fills. The chip vendor's register
// tables are not built in: without them the adapter never comes up, and
// with synthetic tables of the test's own it scans, sends and hears.
#include "drivers/wireless/ath5210.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <utility>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/bgproc.h"
#include "drivers/wireless/ath5210_nic.h"
#include "net/wireless/ratectl.h"
#include "net/net_fixture.h"
#include "support/driver_bench.h"
#include "support/fake_console.h"
#include "support/fake_platform.h"
#include "support/fake_wire.h"
#include "wireless.h"

namespace {

using namespace vesk::test;
using bytes = std::vector<uint8_t>;

constexpr uint32_t e_notsup = 0x3c504083;
uint32_t positive(int rc) { return static_cast<uint32_t>(-rc); }

uint32_t* at(uint64_t bus) { return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(bus)); }

// The adapter: its registers by the chip's register map, the EEPROM
// behind 0x6000-0x600c, the transmit queue 0 and the receive ring.
class ath_model {
 public:
  explicit ath_model(uint16_t device = 0x0013)
      : pci(vesk::pci_location(0, 7, 0), 0x168c, device) {
    reg_device& r = pci.regs;
    pci.resize_bar0(0x10000);
    declare_registers(r);
    r.regs[0x4020] = 0x56;  // MAC version 5
    r.regs[0x9818] = 0x41;
    // Radio revision 0x56 (class 0x50, the third radio kind): the chip
    // answers it bit-reversed with its nibbles exchanged.
    r.regs[0x9c00] = uint64_t{0xa6} << 24;
    r.on_read = [this](uint32_t reg, uint32_t) -> std::optional<uint64_t> { return read(reg); };
    r.on_write = [this](uint32_t reg, uint32_t, uint64_t value) { write(reg, static_cast<uint32_t>(value)); };
    // Calibration and noise-floor requests finish at once; the noise
    // floor reads -88.
    r.hooks[0x9860].write = [](uint64_t& stored, uint64_t, uint32_t) { stored = 0; };
    r.regs[0x9864] = uint64_t{0x1a6} << 19;
    image();
  }

  void image() {
    eeprom[0x1d] = 0x3456;
    eeprom[0x1e] = 0x7f12;
    eeprom[0x1f] = 0x0003;
    eeprom[0xc1] = 0x5003;
    eeprom[0xc2] = vesk::ath5210_band::b | vesk::ath5210_band::g;
    eeprom[0xc4] = 2u << 14;  // calibration format 2
    eeprom[0xc8] = 0x200 << 4;
    // Curve masks of modes 1 and 2: one curve (number 0).
    eeprom[0xf8 + 3] = 1u << 1;
    eeprom[0x113 + 3] = 1u << 1;
    // Mode 1 (802.11b) piers 2412 and 2462; mode 2 likewise, after it.
    eeprom[0x200] = 112 | 162 << 8;
    for (uint32_t p = 0; p < 2; p++) curve(0x202 + 4 * p, 8, 10);
    eeprom[0x20a] = 112 | 162 << 8;
    for (uint32_t p = 0; p < 2; p++) curve(0x20c + 4 * p, 8, 10);
  }

  // One format-2 curve of five points: start power and detector, steps of
  // one power unit and four detector units.
  void curve(uint32_t word, uint32_t start_power, uint32_t start_detector) {
    uint64_t bits = start_power | uint64_t{start_detector} << 5;
    for (uint32_t j = 0; j < 4; j++) bits |= uint64_t{1 | 4u << 4} << (12 + 10 * j);
    for (uint32_t i = 0; i < 4; i++) eeprom[word + i] = static_cast<uint16_t>(bits >> (16 * i));
  }

  // A frame arriving: written into the next free receive descriptor's
  // buffer, with the length the adapter reports (by default the frame's).
  bool hear(const bytes& frame, uint32_t reported = 0, uint8_t rate_code = 0x0b) {
    uint64_t d = pci.regs.regs[0x000c];
    for (int hops = 0; hops < 32 && d; hops++) {
      uint32_t* desc = at(d);
      if (!(desc[5] & 1)) {
        reg_device::check_bits("receive control 0", d, desc[2], 0);
        reg_device::check_bits("receive control 1", d, desc[3], 0x2fff);
        uint32_t room = desc[3] & 0xfff;
        std::memcpy(at(desc[1]), frame.data(), std::min<size_t>(frame.size(), room));
        uint32_t length = reported ? reported : static_cast<uint32_t>(frame.size());
        desc[4] = (length & 0xfff) | uint32_t{rate_code} << 15 | uint32_t{30} << 20;
        desc[5] = 1 | 1u << 1;
        isr |= 1u << 0;
        return true;
      }
      if (desc[0] == d) break;
      d = desc[0];
    }
    return false;
  }

  bench_function pci;
  std::map<uint32_t, uint16_t> eeprom;
  std::vector<bytes> sent;
  std::vector<uint32_t> sent_control;
  uint32_t isr = 0;

 private:
  std::optional<uint64_t> read(uint32_t reg) {
    if (reg == 0x600c) return 2;  // done
    if (reg == 0x6004) return eeprom.count(eeprom_at_) ? eeprom[eeprom_at_] : 0;
    if (reg == 0x00c0) {
      uint32_t v = isr;
      isr = 0;  // read and clear
      return v;
    }
    if (reg == 0x4008) return isr ? 1 : 0;
    if (reg == 0x00cc) return 0;
    if (reg == 0x0a00) return 0;  // nothing left in the queue
    return std::nullopt;
  }

  // The AR5212 family's register map, every register 32 bits wide: the
  // DMA, queue and interrupt registers, the host interface, the EEPROM
  // window, the protocol unit with its ACK durations and key cache, and
  // the baseband and radio range. The bits a write may set are the
  // register's where its fields are all known; the queue, protocol-unit
  // and PHY registers that the initial values fill take any value.
  static void declare_registers(reg_device& r) {
    constexpr uint32_t w = reg_device::w32;
    r.declare(0x0008, w, 1u << 2 | 1u << 5);  // receive enable, disable
    r.declare(0x000c, w);                      // receive descriptor pointer
    r.declare(0x0014, w);
    r.declare(0x0024, w, 1);  // interrupt enable
    r.declare(0x0030, w);
    r.declare(0x0034, w);
    r.declare(0x0048, w);
    r.declare(0x004c, w);
    r.declare(0x0080, w);
    r.declare(0x00a0, w, 0x8107ffff | 0x00d80000);  // primary interrupt mask
    r.declare_block(0x00a4, 5, 4, w);                // secondary masks
    r.declare_block(0x00c0, 6, 4, w, 0);             // status: read only
    // The queue control unit: ten queues' descriptor pointers, enable
    // and disable bits, timers and pending counts, and the range of its
    // other registers that initial values reach.
    r.declare_block(0x0800, 10, 4, w);
    r.declare(0x0840, w, 0x3ff);
    r.declare(0x0880, w, 0x3ff);
    r.declare_block(0x08c0, 10, 4, w);
    r.declare_block(0x0900, 10, 4, w);
    r.declare_block(0x09c0, 10, 4, w);
    r.declare_block(0x0a00, 10, 4, w, 0);
    r.declare_block(0x0b00, 0x140, 4, w);
    // The DCU: per-queue window, retry, burst, misc and state registers.
    r.declare(0x1000, w);
    r.declare_block(0x1040, 10, 4, w);
    r.declare_block(0x1080, 10, 4, w);
    r.declare_block(0x10c0, 10, 4, w);
    r.declare_block(0x1100, 10, 4, w);
    r.declare_block(0x1140, 10, 4, w);
    r.declare_block(0x1200, 0x380, 4, w);
    // Host interface: reset, sleep, pending, configuration, GPIO, version.
    r.declare(0x4000, w, 0x1f);
    r.declare(0x4004, w, 3u << 16 | 0xffc0ffff);
    r.declare(0x4008, w, 0);
    r.declare(0x4010, w);
    r.declare(0x4014, w, 0x1ffff);
    r.declare(0x4018, w, 0x3f);
    r.declare(0x401c, w, 0);
    r.declare(0x4020, w, 0);
    // The EEPROM window: address, data, command, status.
    r.declare(0x6000, w, 0xffff);
    r.declare(0x6004, w, 0);
    r.declare(0x6008, w, 3);
    r.declare(0x600c, w, 0);
    // The protocol unit, its ACK durations by rate code, and 128 key
    // entries of eight words.
    r.declare_block(0x8000, 0x1c0, 4, w);
    r.declare_block(0x8700, 32, 4, w, 0xffff);
    r.declare_block(0x8800, 128 * 8, 4, w);
    // Baseband and radio, the RF gain and gain tables and the power
    // tables among them.
    r.declare_block(0x9800, 0x300, 4, w);
  }

  void write(uint32_t reg, uint32_t value) {
    if (reg == 0x6000) eeprom_at_ = value;
    if (reg == 0x0840 && (value & 1) && sends) send();
  }

 public:
  bool sends = true;
  // Every frame is given up after its retries (status 0 bit 1).
  bool failing = false;
  // The interrupt bits a sent list raises in place of the descriptor and
  // end-of-list bits (0: those), as queue masks other than the driver's
  // would.
  uint32_t tx_interrupts = 0;

 private:

  // The queue sends every descriptor from its pointer on that is not
  // done, up to a link of 0; then the queue has run dry and its enable
  // bit clears, as the hardware's does, so that the driver may give it a
  // new descriptor pointer.
  void send() {
    uint64_t d = pci.regs.regs[0x0800];
    for (int hops = 0; hops < 32 && d; hops++) {
      uint32_t* desc = at(d);
      if (!(desc[7] & 1)) {
        // The four control words of the AR5212 family's form.
        reg_device::check_bits("transmit control 0", d, desc[2], 0xbfff0fff);
        reg_device::check_bits("transmit control 1", d, desc[3], 0x01f00fff);
        reg_device::check_bits("transmit control 2", d, desc[4], 0x000f7fff);
        reg_device::check_bits("transmit control 3", d, desc[5], 0x01f0001f);
        uint32_t length = desc[3] & 0xfff;
        const uint8_t* data = reinterpret_cast<const uint8_t*>(at(desc[1]));
        sent.emplace_back(data, data + length);
        sent_control.push_back(desc[2]);
        // Sent, or given up after the long retries; done.
        desc[6] = failing ? 1u << 1 | 15u << 8 : 1u;
        desc[7] = 1;
        // A descriptor that asks for an interrupt raises the descriptor
        // interrupt of queue 0.
        if ((desc[2] & (1u << 29)) && !tx_interrupts) isr |= 1u << 7;
      }
      d = desc[0];
    }
    pci.regs.regs[0x0840] &= ~uint64_t{1};
    isr |= tx_interrupts ? tx_interrupts : 1u << 10;  // the end of the list
  }

  uint32_t eeprom_at_ = 0;
};

// Synthetic register tables: rows whose registers and values name their
// table, row and column.
constexpr uint16_t mode_base = 0x1200, common_base = 0x0b00, read_only_row = 0x0c80;
constexpr uint16_t radio_mode_base = 0xa300, radio_common_base = 0x9e00;
struct synthetic_tables {
  std::vector<vesk::ath5210_mode_row> mode, radio_mode;
  std::vector<vesk::ath5210_common_row> common, radio_common, gain;
  std::vector<vesk::ath5210_rf_bank_row> banks;
  std::vector<vesk::ath5210_rf_gain_row> rf_gain;
  vesk::ath5210_initial_values values{};
  vesk::ath5210_radio_data radios[8]{};

  synthetic_tables() {
    // Rows in the queue units' and the baseband's ranges, where the
    // chip's own initial values lie.
    for (uint16_t i = 0; i < 25; i++)
      mode.push_back({static_cast<uint16_t>(mode_base + 4 * i),
                      {0x100u + i, 0x200u + i, 0x300u + i, 0x400u + i, 0x500u + i}});
    for (uint16_t i = 0; i < 70; i++) common.push_back({static_cast<uint16_t>(common_base + 4 * i), 0x1000u + i, 0});
    common[10] = {0x8600, 0xdead, 0};       // in 0x8000-0x8fff: skipped on a channel change
    common[11] = {read_only_row, 0xbeef, 1};  // read, not written
    for (uint16_t i = 0; i < 16; i++)
      radio_mode.push_back({static_cast<uint16_t>(radio_mode_base + 4 * i), {0x10u, 0x20u, 0x30u, 0x40u + i, 0x50u}});
    for (uint16_t i = 0; i < 81; i++)
      radio_common.push_back({static_cast<uint16_t>(radio_common_base + 4 * i), 0x2000u + i, 0});
    for (uint16_t i = 0; i < 64; i++) gain.push_back({static_cast<uint16_t>(0x9b00 + 4 * i), 0x3000u + i, 0});
    values.gen2 = {mode.data(), static_cast<uint32_t>(mode.size()), common.data(),
                   static_cast<uint32_t>(common.size())};
    values.gen2_radio[3] = {radio_mode.data(), static_cast<uint32_t>(radio_mode.size()), radio_common.data(),
                            static_cast<uint32_t>(radio_common.size())};
    values.gain_b = gain.data();
    // Banks 1, 2, 3 single rows; bank 6 24 shifts ending at 0x98d8; bank
    // 7 two shifts ending at 0x98cc.
    banks.push_back({1, 0x98d4, {1, 1, 1, 1, 1}});
    banks.push_back({2, 0x98d0, {2, 2, 2, 2, 2}});
    banks.push_back({3, 0x98dc, {3, 3, 3, 3, 3}});
    for (int i = 0; i < 23; i++) banks.push_back({6, 0x989c, {0, 0, 0, 0, 0}});
    banks.push_back({6, 0x98d8, {0, 0, 0, 0, 0}});
    banks.push_back({7, 0x989c, {7, 7, 7, 7, 7}});
    banks.push_back({7, 0x98cc, {7, 7, 7, 7, 7}});
    for (uint16_t i = 0; i < 64; i++) rf_gain.push_back({static_cast<uint16_t>(0x9a00 + 4 * i), {0x4000u + i, 0x5000u + i}});
    radios[3] = {banks.data(), static_cast<uint32_t>(banks.size()), rf_gain.data(), nullptr};
  }
};

class Ath5210 : public net_test::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    pci_reset();
    ASSERT_TRUE(heap_below_4g());
    model = std::make_unique<ath_model>();
  }
  void TearDown() override {
    if (netdev() && opened_) vesk::ndev_close_device(netdev());
    if (model && model->pci.func.priv) model->pci.remove();
    model.reset();
    vesk::ath5210_initial_tables = nullptr;
    vesk::ath5210_radio_tables = nullptr;
    expect_heap_back();
  }

  vesk::wlan_device* dev() { return static_cast<vesk::wlan_device*>(model->pci.func.priv); }
  vesk::network_device* netdev() { return model && dev() ? dev()->netdev : nullptr; }
  vesk::ath5210_nic* nic() { return static_cast<vesk::ath5210_nic*>(dev()->priv); }

  void install(synthetic_tables& t) {
    vesk::ath5210_initial_tables = &t.values;
    vesk::ath5210_radio_tables = t.radios;
  }

  [[nodiscard]] int open() {
    int rc = vesk::ndev_open_device(netdev());
    opened_ = rc == 0;
    return rc;
  }

  void run_ms(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t++) {
      advance_ms(1);
      size_t scheduled = 0;
      list_for_each(node, &vesk::bgproc_list) scheduled++;
      for (size_t n = 0; n < scheduled; n++) vesk::bgproc_run_next();
      vesk::ndev_receive_all(nullptr);
      run();
    }
  }

  console_install consoles;
  std::unique_ptr<ath_model> model;
  bool opened_ = false;
};

TEST_F(Ath5210, ProbeRegistersTheRadioWithItsChannelsRatesAndAddress) {
  ASSERT_EQ(model->pci.probe(), 0);
  ASSERT_NE(dev(), nullptr);
  const vesk::wlan_hardware& hw = *dev()->hw;
  const uint8_t mac[6] = {0x00, 0x03, 0x7f, 0x12, 0x34, 0x56};
  EXPECT_EQ(std::memcmp(hw.hw_address, mac, 6), 0);
  EXPECT_EQ(hw.flags & vesk::wlan_hw_rx_has_fcs, vesk::wlan_hw_rx_has_fcs);
  EXPECT_EQ(hw.signal_max, 40u);
  EXPECT_EQ(hw.channel_switch_us, 5000u);
  // 802.11g: channels 1 to 26 of the 2.4 GHz walk all lie in 2412-2732.
  ASSERT_EQ(hw.channel_count, 26u);
  const uint16_t freqs[] = {2412, 2417, 2472, 2484, 2512, 2732};
  const uint8_t numbers[] = {1, 2, 13, 14, 15, 26};
  const int index[] = {0, 1, 12, 13, 14, 25};
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(hw.channels[index[i]].center_freq, freqs[i]);
    EXPECT_EQ(hw.channels[index[i]].channel, numbers[i]);
    EXPECT_EQ(hw.channels[index[i]].hw_value, 0xc0);
  }
  ASSERT_EQ(hw.rate_count[vesk::wlan_band_2ghz], 12u);
  const uint16_t rates[12] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
  for (int i = 0; i < 12; i++) EXPECT_EQ(hw.rates[vesk::wlan_band_2ghz][i], rates[i]);
  // PCI set-up: a cache line of 0 becomes 16 dwords, so buffers align to 64.
  EXPECT_EQ(nic()->cache_line, 64);
  EXPECT_EQ(nic()->tx_free_count, 16u);
  EXPECT_EQ(nic()->desc_size, 0x420u) << "33 descriptors of 32 bytes";
  EXPECT_EQ(model->pci.regs.regs[0x80e0], 0xffffffffu) << "BSSID mask all ones";
}

TEST_F(Ath5210, ADualBandChipListsTwoPointFourFirstAndFortyInAll) {
  model->eeprom[0xc2] = vesk::ath5210_band::a | vesk::ath5210_band::b | vesk::ath5210_band::g;
  // Mode 0 (802.11a) has a curve too, and a pier list of its own.
  model->eeprom[0xdb + 3] = 1u << 1;
  ASSERT_EQ(model->pci.probe(), 0);
  const vesk::wlan_hardware& hw = *dev()->hw;
  ASSERT_EQ(hw.channel_count, 40u);
  EXPECT_EQ(hw.channels[25].band, vesk::wlan_band_2ghz);
  EXPECT_EQ(hw.channels[26].band, vesk::wlan_band_5ghz);
  // The 5 GHz walk's channels 1-26 are 2.4 GHz frequencies: it starts at 27.
  EXPECT_EQ(hw.channels[26].center_freq, 5135);
  EXPECT_EQ(hw.channels[26].hw_value, 0x140);
  EXPECT_EQ(hw.channels[39].center_freq, 5200);
  EXPECT_EQ(hw.rate_count[vesk::wlan_band_5ghz], 8u);
  EXPECT_EQ(hw.rates[vesk::wlan_band_5ghz][0], 60);
}

// A board of 802.11b alone: the four CCK rates and their channels.
TEST_F(Ath5210, An80211bBoardListsTheFourCckRates) {
  model->eeprom[0xc2] = vesk::ath5210_band::b;
  ASSERT_EQ(model->pci.probe(), 0);
  const vesk::wlan_hardware& hw = *dev()->hw;
  ASSERT_EQ(hw.rate_count[vesk::wlan_band_2ghz], 4u);
  const uint16_t rates[4] = {10, 20, 55, 110};
  for (int i = 0; i < 4; i++) EXPECT_EQ(hw.rates[vesk::wlan_band_2ghz][i], rates[i]);
  ASSERT_GT(hw.channel_count, 0u);
  EXPECT_EQ(hw.channels[0].hw_value, 0xa0) << "802.11b channels";
  EXPECT_EQ(hw.rate_count[vesk::wlan_band_5ghz], 0u);
}

// With 16-byte cache lines the receive buffers are 2352 bytes, a
// multiple of the line already.
TEST_F(Ath5210, SixteenByteCacheLinesGiveBuffersOf2352) {
  synthetic_tables t;
  install(t);
  model->pci.config().set8(0x0c, 4);
  ASSERT_EQ(model->pci.probe(), 0);
  ASSERT_EQ(open(), 0);
  EXPECT_EQ(nic()->cache_line, 16);
  EXPECT_EQ(nic()->rx_buf_size, 2352u);
  uint32_t* first = at(model->pci.regs.regs[0x000c]);
  EXPECT_EQ(first[1] % 16, 0u);
  EXPECT_GE(first[3] & 0xfff, 2352u);
}

TEST_F(Ath5210, WithoutTheVendorTablesOpenRefusesAndTheLinkNeverComesUp) {
  ASSERT_EQ(model->pci.probe(), 0);
  console().take_output();
  EXPECT_EQ(positive(open()), e_notsup);
  std::string text = console().take_output();
  EXPECT_NE(text.find("ath5210: no initial register values for the AR5212 family and its radio"),
            std::string::npos)
      << text;
  EXPECT_FALSE(vesk::ndev_link_ok(netdev()));
  EXPECT_TRUE(model->sent.empty());
}

TEST_F(Ath5210, WithTablesItResetsScansAndHearsAnAccessPoint) {
  synthetic_tables t;
  install(t);
  ASSERT_EQ(model->pci.probe(), 0);
  const char ssid[] = "vesknet";
  ASSERT_EQ(vesk::cfg_store(&netdev()->settings.block, &vesk::setting_ssid, ssid, 7), 0);
  model->pci.regs.log.clear();
  ASSERT_EQ(open(), 0);

  // The reset on channel 1 (802.11g, column 3) with the change flag set:
  // every mode row's column-3 value, the common rows but the skipped one.
  reg_device& r = model->pci.regs;
  EXPECT_EQ(r.writes_to(mode_base), std::vector<uint64_t>{0x400});
  EXPECT_EQ(r.writes_to(mode_base + 4 * 24), std::vector<uint64_t>{0x400 + 24});
  EXPECT_EQ(r.writes_to(common_base + 4 * 69), std::vector<uint64_t>{0x1000 + 69});
  EXPECT_EQ(r.writes_to(radio_mode_base + 4 * 15), std::vector<uint64_t>{0x40 + 15});
  EXPECT_EQ(r.writes_to(radio_common_base + 4 * 80), std::vector<uint64_t>{0x2000 + 80});
  EXPECT_TRUE(r.writes_to(0x8600).empty());
  EXPECT_TRUE(r.writes_to(read_only_row).empty());
  EXPECT_EQ(r.reads_of(read_only_row), 1u);
  EXPECT_EQ(r.writes_to(0x9b00 + 4 * 63), std::vector<uint64_t>{0x3000 + 63});
  EXPECT_EQ(r.writes_to(0x9a00), std::vector<uint64_t>{0x5000}) << "RF gain, 2.4 GHz column";
  // The receive ring: 16 descriptors in a chain, the last linked to itself.
  uint64_t first = r.regs[0x000c];
  ASSERT_NE(first, 0u);
  uint64_t d = first;
  for (int i = 0; i < 15; i++) {
    ASSERT_EQ(at(d)[0], d + 32) << "descriptors 32 bytes apart, in ring order: " << i;
    d = at(d)[0];
  }
  EXPECT_EQ(at(d)[0], d) << "the end of the chain points at itself";
  EXPECT_EQ(r.regs[0x803c], 0x17u) << "receive filter";

  // Beacons of an access point on whatever channel the scan has tuned
  // to: the station hears one and goes on to authenticate with it. Every
  // frame sent completes.
  const uint8_t bssid[6] = {0x02, 0xaa, 0, 0, 0, 1};
  bytes frame = {0x80, 0x00, 0x00, 0x00};
  frame.insert(frame.end(), 6, 0xff);
  frame.insert(frame.end(), bssid, bssid + 6);
  frame.insert(frame.end(), bssid, bssid + 6);
  frame.insert(frame.end(), {0x10, 0x00});
  frame.insert(frame.end(), 8, 0);                      // timestamp
  frame.insert(frame.end(), {0x64, 0x00, 0x01, 0x04});  // interval, ESS
  frame.insert(frame.end(), {0x00, 0x07});
  frame.insert(frame.end(), ssid, ssid + 7);
  frame.insert(frame.end(), {0x01, 0x04, 0x82, 0x84, 0x8b, 0x96});
  frame.insert(frame.end(), {0x03, 0x01, 0x00});
  frame.insert(frame.end(), 4, 0);  // FCS
  const size_t ds_channel = 24 + 12 + 2 + 7 + 6 + 2;
  auto sent_of = [&](uint8_t fc) {
    size_t n = 0;
    for (const bytes& f : model->sent) n += f[0] == fc ? 1 : 0;
    return n;
  };
  for (int tries = 0; tries < 100 && !sent_of(0xb0); tries++) {
    frame[22] = static_cast<uint8_t>(tries << 4);  // a new sequence number each time
    frame[ds_channel] = dev()->channels[dev()->channel].channel;
    ASSERT_TRUE(model->hear(frame));
    run_ms(100);
  }
  ASSERT_EQ(sent_of(0xb0), 1u) << "an authentication request went out";
  ASSERT_EQ(model->sent.size(), 1u);
  EXPECT_EQ(model->sent_control.back() & 0xfff, model->sent.back().size() + 4)
      << "frame length with the FCS";
  run_ms(5);
  EXPECT_EQ(netdev()->tx_stats.good, 1u);
  // A second frame on the queue that has run dry: the driver gives it a
  // new descriptor pointer, and it is sent and completes as the first.
  vesk::iochunk* second = vesk::iochunk_alloc(64);
  ASSERT_NE(second, nullptr);
  std::memset(vesk::iochunk_put(second, 40), 0x08, 40);
  ASSERT_EQ(dev()->op->transmit(dev(), vesk::borrowed_chunk(second)), 0);
  run_ms(5);
  ASSERT_EQ(model->sent.size(), 2u);
  EXPECT_EQ(model->sent.back(), bytes(40, 0x08));
  EXPECT_EQ(netdev()->tx_stats.good, model->sent.size());
  EXPECT_EQ(netdev()->tx_stats.bad, 0u);
  EXPECT_EQ(nic()->tx_free_count, 16u) << "completed";
  EXPECT_FALSE(vesk::ndev_link_ok(netdev())) << "nobody answers it";
}

// The periodic calibration runs once every ten seconds, also on a machine
// whose counter has passed 2^32 ticks (at 3 GHz, 1.4 hours after power-on).
TEST_F(Ath5210, CalibratesEveryTenSecondsWithTheTicksPastTwoToThe32) {
  state().tick_rate = 3'000'000'000;
  state().now_ns = uint64_t{2} * 3600 * 1'000'000'000;  // 2.16e13 ticks
  ASSERT_EQ(model->pci.probe(), 0);
  reg_device& r = model->pci.regs;
  auto calibrations = [&] {
    size_t n = 0;
    for (uint64_t v : r.writes_to(0x9860)) n += (v & 2) ? 1 : 0;  // a noise-floor request
    return n;
  };
  vesk::wlan_device* d = dev();
  r.log.clear();
  for (int i = 0; i < 9; i++) {
    advance_seconds(1);
    d->op->poll(d);
  }
  EXPECT_EQ(calibrations(), 0u) << "nine seconds after the probe";
  advance_seconds(2);
  d->op->poll(d);
  EXPECT_EQ(calibrations(), 1u) << "eleven seconds after it";
  for (int i = 0; i < 5; i++) {
    advance_seconds(1);
    d->op->poll(d);
  }
  EXPECT_EQ(calibrations(), 1u) << "not again before ten more seconds";
}

// A frame given up after its retries completes as a failure: the stack
// counts it as an error and rate control steps down after three.
TEST_F(Ath5210, FailedTransmitsCountAsFailuresAndStepTheRateDown) {
  synthetic_tables t;
  install(t);
  ASSERT_EQ(model->pci.probe(), 0);
  ASSERT_EQ(open(), 0);
  vesk::wlan_device* d = dev();
  // Rate control running at the fourth of four 802.11b rates, as after
  // joining a network.
  ASSERT_TRUE(vesk::ratectl_state_renew(d));
  d->rctl->started = 1;
  const uint16_t rates[4] = {10, 20, 55, 110};
  std::memcpy(d->rates, rates, sizeof rates);
  d->rate_count = 4;
  d->rate = 3;
  ASSERT_EQ(d->op->config(d, vesk::wlan_changed_rate), 0);
  model->failing = true;
  uint32_t bad = netdev()->tx_stats.bad;
  for (int i = 0; i < 3; i++) {
    vesk::iochunk* c = vesk::iochunk_alloc(64);
    ASSERT_NE(c, nullptr);
    std::memset(vesk::iochunk_put(c, 40), 0x08, 40);
    ASSERT_EQ(d->op->transmit(d, vesk::borrowed_chunk(c)), 0) << i;
    d->op->poll(d);
    EXPECT_EQ(nic()->tx_free_count, 16u) << "completed " << i;
  }
  EXPECT_EQ(netdev()->tx_stats.bad, bad + 3);
  EXPECT_EQ(d->rate, 2) << "three failures in a row at rate 3";
  // Without protection: flags 0x11 (control 0 bits 24 and 29).
  EXPECT_EQ(model->sent_control.back() & (1u << 24 | 1u << 29 | 1u << 31), 1u << 24 | 1u << 29);
  // With CTS protection: flags 0x19, bit 31 too.
  d->phy_flags |= vesk::wlan_phy_use_protection;
  vesk::iochunk* p = vesk::iochunk_alloc(64);
  ASSERT_NE(p, nullptr);
  std::memset(vesk::iochunk_put(p, 40), 0x08, 40);
  ASSERT_EQ(d->op->transmit(d, vesk::borrowed_chunk(p)), 0);
  d->op->poll(d);
  EXPECT_EQ(model->sent_control.back() & (1u << 24 | 1u << 29 | 1u << 31), 1u << 24 | 1u << 29 | 1u << 31);
  EXPECT_EQ(d->rctl->tx_history[3] & 0x3f, 0u) << "each sample a failure";
}

// The descriptor and end-of-list interrupts each have the poll collect
// the finished frames. Done and error are outside the driver's interrupt
// mask and an underrun collects nothing: the frame waits for the next
// collecting interrupt.
TEST_F(Ath5210, EachTransmitInterruptCollectsTheFrame) {
  synthetic_tables t;
  install(t);
  ASSERT_EQ(model->pci.probe(), 0);
  ASSERT_EQ(open(), 0);
  vesk::wlan_device* d = dev();
  const uint16_t rates[1] = {10};
  std::memcpy(d->rates, rates, sizeof rates);
  d->rate_count = 1;
  d->rate = 0;
  ASSERT_EQ(d->op->config(d, vesk::wlan_changed_rate), 0);
  struct row {
    uint32_t bit;
    bool collects;
  } rows[] = {{7, true}, {10, true}, {6, false}, {8, false}, {11, false}, {9, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.bit);
    model->tx_interrupts = 1u << r.bit;
    vesk::iochunk* c = vesk::iochunk_alloc(64);
    ASSERT_NE(c, nullptr);
    std::memset(vesk::iochunk_put(c, 40), 0x08, 40);
    ASSERT_EQ(d->op->transmit(d, vesk::borrowed_chunk(c)), 0);
    d->op->poll(d);
    EXPECT_EQ(nic()->tx_free_count, r.collects ? 16u : 15u);
    if (!r.collects) {
      model->isr |= 1u << 10;
      d->op->poll(d);
      EXPECT_EQ(nic()->tx_free_count, 16u);
    }
  }
}

TEST_F(Ath5210, AnOversizeLengthFromTheAdapterIsDropped) {
  synthetic_tables t;
  install(t);
  ASSERT_EQ(model->pci.probe(), 0);
  ASSERT_EQ(open(), 0);
  uint32_t before = netdev()->rx_stats.good;
  bytes frame(100, 0);
  frame[0] = 0x08;  // data
  ASSERT_TRUE(model->hear(frame, 4000));
  run_ms(5);
  EXPECT_EQ(netdev()->rx_stats.good, before);
  // The ring is whole again: the next frame lands in the next descriptor.
  ASSERT_TRUE(model->hear(frame, 60));
  run_ms(5);
}

// The model is the chip's register map: a register it lacks, a byte
// access, a write to a read-only register and an access past the 64 KiB
// BAR each fail the test that makes them.
TEST_F(Ath5210, TheModelRefusesWhatTheChipLacks) {
  reg_device& r = model->pci.regs;
  EXPECT_NONFATAL_FAILURE((void)r.read(0x0004, 4), "the model has no register there");
  EXPECT_NONFATAL_FAILURE((void)r.read(0x8000, 1), "not accessed with that width");
  EXPECT_NONFATAL_FAILURE(r.write(0x4020, 4, 1), "does not act on");
  EXPECT_NONFATAL_FAILURE((void)r.read(0x10000, 4), "outside the region");
  EXPECT_EQ(r.refusals.size(), 4u);
}

TEST_F(Ath5210, IdTableAsPublished) {
  struct row {
    const char* name;
    uint16_t vendor, device;
    uint64_t generation;
  } rows[] = {
      {"ath5210e", 0x168c, 0x0207, 0},   {"ath5210", 0x168c, 0x0007, 0},    {"ath5311", 0x168c, 0x0011, 1},
      {"ath5211", 0x168c, 0x0012, 1},    {"ath5212", 0x168c, 0x0013, 2},    {"ath5212c", 0xa727, 0x0013, 2},
      {"rdag675", 0x10b7, 0x0013, 2},    {"ath5212m", 0x168c, 0x1014, 2},   {"ath5212x14", 0x168c, 0x0014, 2},
      {"ath5212x15", 0x168c, 0x0015, 2}, {"ath5212x16", 0x168c, 0x0016, 2}, {"ath5212x17", 0x168c, 0x0017, 2},
      {"ath5212x18", 0x168c, 0x0018, 2}, {"ath5212x19", 0x168c, 0x0019, 2}, {"ath2413", 0x168c, 0x001a, 2},
      {"ath5413", 0x168c, 0x001b, 2},    {"ath5212e", 0x168c, 0x001c, 2},   {"ath2417", 0x168c, 0x001d, 2},
  };
  ASSERT_EQ(vesk::ath5210_id_count, std::size(rows));
  for (size_t i = 0; i < std::size(rows); i++) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_STREQ(vesk::ath5210_ids[i].name, rows[i].name);
    EXPECT_EQ(vesk::ath5210_ids[i].vendor, rows[i].vendor);
    EXPECT_EQ(vesk::ath5210_ids[i].device, rows[i].device);
    EXPECT_EQ(vesk::ath5210_ids[i].driver_data, rows[i].generation);
  }
  // The long-preamble codes, and 1 Mbit/s for a rate the map lacks.
  const std::pair<uint16_t, uint8_t> codes[] = {{10, 0x1b},  {20, 0x1a},  {55, 0x19},  {110, 0x18},
                                                {60, 0x0b},  {90, 0x0f},  {120, 0x0a}, {180, 0x0e},
                                                {240, 0x09}, {360, 0x0d}, {480, 0x08}, {540, 0x0c},
                                                {999, 0x1b}};
  for (auto [rate, code] : codes) EXPECT_EQ(vesk::ath5210_rate_to_code(rate), code) << rate;
}

TEST_F(Ath5210, OperationsOnAnOpenAdapter) {
  synthetic_tables t;
  install(t);
  ASSERT_EQ(model->pci.probe(), 0);
  EXPECT_EQ(model->pci.config().get8(0x0c), 0x10) << "a cache line of 0 is set to 16 dwords";
  EXPECT_EQ(model->pci.config().get8(0x0d), 0xa8);
  ASSERT_EQ(open(), 0);
  reg_device& r = model->pci.regs;
  EXPECT_EQ(r.regs[0x8040], 0xffffffffu);
  EXPECT_EQ(r.regs[0x8044], 0xffffffffu);
  EXPECT_EQ(nic()->rx_buf_size, 2368u) << "2352 rounded up to 64-byte lines";
  uint32_t* first = at(r.regs[0x000c]);
  EXPECT_GE(first[3] & 0xfff, 2368u) << "the buffer's free room";
  EXPECT_EQ(first[1] % 64, 0u) << "buffers start on a cache line";

  // Rates: the long-preamble code, the short one once allowed, and a rate
  // the map lacks leaves the code as it was.
  vesk::wlan_device* d = dev();
  auto code_for = [&](uint16_t rate, bool short_preamble) {
    d->rates[0] = rate;
    d->rate = 0;
    d->rtscts_rate = 0;
    d->phy_flags = short_preamble ? vesk::wlan_phy_short_preamble : 0;
    (void)d->op->config(d, vesk::wlan_changed_rate);
    return nic()->rate_code;
  };
  EXPECT_EQ(code_for(110, false), 0x18u);
  EXPECT_EQ(code_for(110, true), 0x1cu);
  EXPECT_EQ(code_for(20, true), 0x1eu);
  EXPECT_EQ(code_for(10, true), 0x1bu);
  EXPECT_EQ(code_for(55, true), 0x1du);
  EXPECT_EQ(code_for(60, false), 0x0bu) << "the OFDM rates take either preamble";
  EXPECT_EQ(code_for(180, true), 0x0eu);
  EXPECT_EQ(code_for(540, true), 0x0cu);
  EXPECT_EQ(code_for(777, true), 0x0cu) << "kept";

  // Association: the BSSID follows the network, all ones when not joined.
  const uint8_t bssid[6] = {2, 4, 6, 8, 10, 12};
  std::memcpy(d->bssid, bssid, 6);
  d->state |= vesk::wlan_state_associated;
  (void)d->op->config(d, vesk::wlan_changed_assoc);
  EXPECT_EQ(r.regs[0x8008], 0x08060402u);
  d->state &= static_cast<uint16_t>(~vesk::wlan_state_associated);
  (void)d->op->config(d, vesk::wlan_changed_assoc);
  EXPECT_EQ(r.regs[0x8008], 0xffffffffu);
  EXPECT_EQ(r.regs[0x800c] & 0xffff, 0xffffu);

  // Sixteen frames in flight fill the queue; the seventeenth is refused
  // and stays with the caller.
  model->sends = false;
  std::vector<vesk::iochunk*> chunks;
  for (int i = 0; i < 17; i++) {
    vesk::iochunk* c = vesk::iochunk_alloc(64);
    ASSERT_NE(c, nullptr);
    std::memset(vesk::iochunk_put(c, 40), 0x08, 40);
    chunks.push_back(c);
  }
  for (int i = 0; i < 16; i++) ASSERT_EQ(d->op->transmit(d, vesk::borrowed_chunk(chunks[i])), 0) << i;
  EXPECT_EQ(d->op->transmit(d, vesk::borrowed_chunk(chunks[16])), static_cast<int>(-0x2a504089));
  vesk::iochunk_free(chunks[16]);
  EXPECT_EQ(nic()->tx_free_count, 0u);
  // Closing completes the sixteen as cancelled and turns the PHY off.
  vesk::ndev_close_device(netdev());
  opened_ = false;
  EXPECT_EQ(nic()->tx_free_count, 16u);
  uint32_t cancelled = 0;
  for (const auto& slot : netdev()->tx_stats.errors)
    if (slot.code == -0x0b504095) cancelled = slot.count;
  EXPECT_EQ(cancelled, 16u) << "each completed with the cancelled kind";
  EXPECT_EQ(r.regs[0x981c], 2u) << "PHY off";
}

TEST_F(Ath5210, AdaptersWithoutMemoryOrAGoodEepromAreRefused) {
  model->pci.drop_bar();
  EXPECT_NE(model->pci.probe(), 0);
  EXPECT_EQ(model->pci.func.priv, nullptr);
  // The bench puts the platform back as it found it: the old adapter goes
  // before the new one comes.
  model.reset();
  model = std::make_unique<ath_model>();
  model->eeprom[0x1d] = model->eeprom[0x1e] = model->eeprom[0x1f] = 0xffff;
  EXPECT_NE(model->pci.probe(), 0);
  EXPECT_EQ(model->pci.func.priv, nullptr);
}

}  // namespace
