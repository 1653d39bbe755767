// The AR5416-family driver on an AR9300 on the air: the scripted access
// point's frames come in through the chip's receive ring and the driver's
// frames leave through its transmit queue and status ring, so the 802.11
// stack joins and configures itself by DHCP through the access point.
//
// The driver runs on its own PHY and calibration of the generation: the
// model hears the channel the synthesiser was given and answers the
// calibrations. The initial-value arrays and the default EEPROM image are
// synthetic: the real ones are not part of this tree.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ar9300_air_model.h"
#include "core/bgproc.h"
#include "drivers/net/dhcp_across.h"
#include "drivers/wireless/ar5416_hw.h"
#include "net/net_fixture.h"
#include "support/driver_bench.h"
#include "support/fake_console.h"
#include "wireless.h"
#include "ar5416_parts_restore.h"

namespace ar5416_assoc_test {
namespace {

using namespace vesk;
using namespace vesk::test;

constexpr uint32_t srev_9300 = 0x1c0u << 12 | 0u << 8 | 0xff;
const mac_address station = {0x00, 0x03, 0x7f, 0xaa, 0xbb, 0x01};

// ---- Synthetic initial values and the default EEPROM image ----

const uint32_t mac_core[] = {0x0008, 0, 0x0030, 0x00020085, 0x0034, 0x00000005, 0x0040, 0};
const uint32_t bb_core[] = {0x9910, 0xb1};
const uint32_t radio_core[] = {0x16000, 0xa1};
const uint32_t soc_post[] = {0x7010, 0x23, 0x23, 0x23, 0x23};
const uint32_t serdes[] = {0x4040, 0x0821265e, 0x4040, 0x0008003b, 0x4044, 0};

ar5416_ini_set ar9300_values() {
  ar5416_ini_set s{};
  s.mac_version = ar5416_mac_9300;
  s.mac_revision = -1;
  s.arrays[ar5416_ini_mac_core] = {mac_core, 4, 2};
  s.arrays[ar5416_ini_bb_core] = {bb_core, 1, 2};
  s.arrays[ar5416_ini_radio_core] = {radio_core, 1, 2};
  s.arrays[ar5416_ini_soc_post] = {soc_post, 1, 5};
  s.arrays[ar5416_ini_pcie_serdes] = {serdes, 3, 2};
  s.arrays[ar5416_ini_pcie_serdes_powersave] = {serdes, 3, 2};
  return s;
}
const ar5416_ini_set value_sets[] = {ar9300_values()};

// A default image (template version 2) with one chain each way, both
// bands, and 15 dBm targets everywhere: 30 half-dB at 2412, 2437, 2472 and
// the eight 5 GHz points.
struct default_image {
  default_image() {
    std::memset(b, 0, sizeof(b));
    b[0] = 2;
    b[1] = 2;
    std::memcpy(b + 2, station.data(), 6);
    b[0x20] = 0x11;
    b[0x21] = 3;
    const uint8_t f2[3] = {112, 137, 172};
    b[0x0c3] = 112;
    b[0x0c4] = 172;
    for (int i = 0; i < 3; ++i) b[0x0c5 + i] = b[0x0c8 + i] = b[0x0cb + i] = f2[i];
    std::memset(b + 0x0ce, 30, 0x136 - 0x0ce);
    const uint8_t f5[8] = {76, 100, 120, 140, 156, 180, 197, 205};
    for (int i = 0; i < 8; ++i) b[0x28f + i] = b[0x297 + i] = b[0x29f + i] = f5[i];
    std::memset(b + 0x2a7, 30, 0x3a7 - 0x2a7);
    pointer = b;
  }
  uint8_t b[1088];
  const uint8_t* pointer;
};

// A code-3 block patching one byte of the image (at 0x7f, not interpreted),
// as the EEPROM holds it from its start address down.
std::vector<uint8_t> patch_block() {
  const std::vector<uint8_t> data = {0x7f, 1, 0x5a};
  std::vector<uint8_t> blk = {uint8_t(3u << 5), 0, uint8_t(data.size() << 4 | 2), 0};
  uint16_t sum = 0;
  for (uint8_t v : data) sum = uint16_t(sum + v);
  blk.insert(blk.end(), data.begin(), data.end());
  blk.push_back(uint8_t(sum));
  blk.push_back(uint8_t(sum >> 8));
  return blk;
}

constexpr settings_change_hook hooks[] = {ipv4_rebuild_routes, wlan_settings_changed};

class Ar5416Air : public net_test::NetTest {
 protected:
  // Declared first: the product's attach entries come back after TearDown.
  ar5416_parts_restore parts_restore_;
  void SetUp() override {
    NetTest::SetUp();
    ASSERT_TRUE(heap_below_4g());
    pci_ = std::make_unique<bench_function>(pci_location(0, 6, 0), 0x168c, 0x0030);
    pci_->config().set32(0x40, 0x0000ff01);
    model_ = std::make_unique<ar9300_air_chip>(pci_->regs, srev_9300);
    const std::vector<uint8_t> blk = patch_block();
    for (size_t k = 0; k < blk.size(); ++k) model_->chip.set_eeprom_byte(uint32_t(0x3ff - k), blk[k]);
    air_ = std::make_unique<fake_air>(station);
    model_->air = air_.get();
  }
  void TearDown() override {
    if (open_) ndev_close_device(netdev());
    if (pci_ && pci_->func.priv) pci_->remove();
    EXPECT_EQ(model_->bad_descriptors, 0u) << "transmit descriptors the chip refused";
    model_.reset();
    pci_.reset();
    air_.reset();
    expect_heap_back();
  }

  void open() {
    ASSERT_EQ(pci_->probe(), 0);
    ASSERT_EQ(ndev_open_device(netdev()), 0);
    open_ = true;
  }
  wlan_device* dev() const { return static_cast<wlan_device*>(pci_->func.priv); }
  network_device* netdev() const { return dev()->netdev; }

  void run_ms(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t++) {
      advance_ms(1);
      size_t scheduled = 0;
      list_for_each(node, &bgproc_list) scheduled++;
      for (size_t n = 0; n < scheduled; n++) bgproc_run_next();
      ndev_receive_all(nullptr);
      run();
    }
  }
  template <typename F>
  bool run_until(F done, uint64_t limit_ms) {
    for (uint64_t t = 0; t < limit_ms && !done(); t++) run_ms(1);
    return done();
  }

  table_override<settings_change_hook> hooks_{settings_change_hooks, hooks};
  table_override<ar5416_ini_set> values_{ar5416_ini_sets, value_sets};
  default_image image_;
  table_override<const uint8_t*> defaults_{ar9300_default_images, table<const uint8_t*>(&image_.pointer, 1)};
  console_install console_;
  std::unique_ptr<bench_function> pci_;
  std::unique_ptr<ar9300_air_chip> model_;
  std::unique_ptr<fake_air> air_;
  bool open_ = false;
};

// A data frame from nowhere in particular with this sequence field.
bytes data_frame(uint16_t seq, size_t length) {
  bytes f(length, 0x5a);
  f[0] = 0x08;
  f[1] = 0x00;
  f[22] = uint8_t(seq);
  f[23] = uint8_t(seq >> 8);
  return f;
}

TEST_F(Ar5416Air, AFrameSpreadOverDescriptorsIsDroppedWhole) {
  open();
  ASSERT_EQ(model_->rx_free(), 16u) << "the open ring";
  uint16_t& seen = dev()->last_rx_seq;
  const uint16_t before = seen;
  // Each buffer holds 1926 bytes of frame: 3000 bytes and the FCS take two
  // descriptors, 4500 three (1926, 1926, 652).
  const struct {
    const char* what;
    uint16_t seq;
    size_t length;
  } spread[] = {{"over two descriptors", 0x110, 3000}, {"over three descriptors", 0x120, 4500}};
  for (const auto& c : spread) {
    SCOPED_TRACE(c.what);
    model_->hear(data_frame(c.seq, c.length));
    ASSERT_TRUE(model_->backlog.empty()) << "the chip took it";
    netdev()->op->poll(netdev());
    ndev_receive_all(nullptr);
    EXPECT_EQ(seen, before) << "nothing of it went up";
    EXPECT_EQ(model_->rx_free(), 16u) << "every descriptor of it went back to the chip";
  }
  // The next frame, in one descriptor, goes up whole.
  model_->hear(data_frame(0x130, 1200));
  netdev()->op->poll(netdev());
  ndev_receive_all(nullptr);
  EXPECT_EQ(seen, 0x130);
  EXPECT_EQ(model_->rx_free(), 16u);
}

TEST_F(Ar5416Air, TheStackJoinsTheScriptedAccessPointAndDhcpCompletes) {
  air_->add_ap({});
  air_->wire_peer = [](const bytes& frame) {
    bytes answer = dhcp_across::dhcp_answer(frame);
    return answer.empty() ? std::vector<bytes>{} : std::vector<bytes>{answer};
  };
  ASSERT_EQ(pci_->probe(), 0);
  EXPECT_EQ(std::memcmp(dev()->hw->hw_address, station.data(), 6), 0);
  const std::string ssid = "vesknet";
  ASSERT_EQ(cfg_store(&netdev()->settings.block, &setting_ssid, ssid.data(), ssid.size()), 0);
  ASSERT_EQ(ndev_open_device(netdev()), 0);
  open_ = true;
  ASSERT_TRUE(run_until([this] { return ndev_link_ok(netdev()); }, 10000));
  EXPECT_TRUE(air_->aps[0]->associated);
  EXPECT_EQ(model_->channel, 6);
  EXPECT_GT(model_->agc_calibrations, 0u) << "the reset calibrated";
  // A full reset calibrates; the scan's channel changes with the RF bus
  // granted only retune.
  EXPECT_LT(model_->agc_calibrations, model_->tunings) << "channel changes without a full reset";
  EXPECT_GT(model_->tx_iq_calibrations, 0u);
  EXPECT_EQ(air_->aps[0]->auth_requests.size(), 1u);
  EXPECT_EQ(air_->aps[0]->assoc_requests.size(), 1u);
  // Associated: the access point's address is the chip's BSSID.
  const mac_address& bssid = air_->aps[0]->cfg.bssid;
  EXPECT_EQ(pci_->regs.regs[0x8008], uint64_t(bssid[0] | bssid[1] << 8 | bssid[2] << 16 | uint32_t(bssid[3]) << 24));
  EXPECT_EQ(pci_->regs.regs[0x800c] & 0xffff, uint64_t(bssid[4] | bssid[5] << 8));

  ASSERT_EQ(ndev_start_configurator(netdev(), config_method_lookup("dhcp")), 0);
  run_until([this] { return netdev()->configs[0].status != ndev_config_incomplete; }, 30000);
  EXPECT_EQ(netdev()->configs[0].status, 0);
  settings_block* block = cfg_find_block((std::string(netdev()->name) + ".dhcp").c_str());
  ASSERT_NE(block, nullptr);
  uint8_t raw[4] = {};
  ASSERT_EQ(cfg_fetch_raw(block, &setting_ip, raw, 4), 4);
  EXPECT_EQ(read_be32(raw), dhcp_across::leased_ip);
  // The DHCP discover left through the transmit queue inside an 802.11
  // data frame, and the access point bridged it.
  bool discover = false;
  for (const bytes& f : model_->sent)
    if (f.size() > 24 + 8 + 28 + 240 && (f[0] & 0x0c) == 0x08 && f[30] == 0x08 && f[31] == 0x00) discover = true;
  EXPECT_TRUE(discover);
  EXPECT_GE(air_->bridged.size(), 2u) << "discover and request";
  // The calibration timer ran meanwhile: the periodic receive I/Q
  // calibration took its measurement and a long calibration started a
  // noise-floor measurement that keeps the chip's own values.
  EXPECT_GT(model_->iq_results_read, 0u);
  EXPECT_GT(model_->nf_measurements_no_update, 0u);
  EXPECT_EQ(model_->nf_loaded, model_->noise_floor) << "the air's noise floor, read back and loaded";
  // Every frame the chip sent completed through the status ring, as sent,
  // at the channel's frame power: the 30 half-dB targets in bits 16-21.
  run_ms(10);
  EXPECT_EQ(netdev()->tx_stats.good, model_->sent.size());
  EXPECT_EQ(netdev()->tx_stats.bad, 0u);
  for (uint32_t ctl0 : model_->sent_ctl0) EXPECT_EQ(ctl0 >> 16 & 0x3f, 30u);

  // Twenty frames more than the ring's sixteen records: each completes
  // and frees its record for the next.
  const size_t before = model_->sent.size();
  for (int n = 0; n < 20; ++n) {
    bytes f(60, uint8_t(n));
    f[0] = 0x08;
    f[1] = 0x01;  // to the distribution system
    std::memcpy(&f[4], bssid.data(), 6);
    std::memcpy(&f[10], station.data(), 6);
    iochunk_handle chunk = iochunk_new(f.size());
    std::memcpy(iochunk_put(chunk.get(), f.size()), f.data(), f.size());
    ASSERT_EQ(ndev_send(netdev(), chunk.take()), 0) << n;
    run_ms(1);
  }
  run_ms(10);
  ASSERT_EQ(model_->sent.size(), before + 20);
  EXPECT_EQ(model_->sent.back()[24], 19);
  EXPECT_EQ(netdev()->tx_stats.good, model_->sent.size());
  EXPECT_EQ(netdev()->tx_stats.bad, 0u);
}

}  // namespace
}  // namespace ar5416_assoc_test
