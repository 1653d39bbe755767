// Scanning: the channel lists, hopping, passive and active scans, hidden
// networks, the choice between access points of one name, the time-out,
// and beacons whose elements are hostile.
#include <cstdlib>
#include <cstring>

#include "net/wireless/wlan_world.h"

namespace wlan_test {
namespace {

class Scan : public WlanTest {
 protected:
  // An open device that does not associate by itself.
  void open_quiet() {
    radio->attach();
    dev()->state |= vesk::wlan_state_no_autoassoc;
    ASSERT_EQ(vesk::ndev_open_device(netdev()), 0);
  }

  // Runs a scan to its end; the step's last result and the time it took.
  int run_scan(vesk::wlan_scan* scan, uint64_t* elapsed_ms = nullptr) {
    uint64_t start = now_ms();
    int rc = 0;
    for (int ms = 0; ms < 20000 && (rc = vesk::wlan_scan_step(scan)) == 0; ms++) radio->run_ms(1);
    if (elapsed_ms) *elapsed_ms = now_ms() - start;
    return rc;
  }

  std::vector<int> channel_numbers() {
    std::vector<int> numbers;
    for (int i = 0; i < dev()->channel_count; i++) numbers.push_back(dev()->channels[i].channel);
    return numbers;
  }
};

// A counter of some GHz takes 32 bits round in a second or two: the hops
// and the end of a scan keep their times all the same.
TEST_F(Scan, AFastTickCounterKeepsTheHopsAndTheEnd) {
  vesk::test::state().tick_rate = 3'000'000'000;
  ap_config cfg;
  cfg.channel = 11;
  radio->add_ap(cfg);
  open_quiet();
  ASSERT_EQ(vesk::wlan_scan_prepare(dev(), vesk::wlan_bands_2ghz, 0), 0);
  radio->tuned_history.clear();
  vesk::wlan_scan* scan = vesk::wlan_scan_start(dev(), "", 0);
  ASSERT_NE(scan, nullptr);
  uint64_t elapsed = 0;
  EXPECT_EQ(run_scan(scan, &elapsed), 1);
  EXPECT_GE(elapsed, 2000u + 333u);
  EXPECT_LE(elapsed, 2000u + 500u);
  ASSERT_GE(radio->tuned_history.size(), 8u);
  EXPECT_EQ(std::vector<int>(radio->tuned_history.begin(), radio->tuned_history.begin() + 8),
            (std::vector<int>{1, 6, 11, 2, 7, 12, 3, 8}));
  vesk::list_node* list = vesk::wlan_scan_take_all(scan);
  EXPECT_FALSE(vesk::list_empty(list));
  vesk::wlan_network_list_free(list);
}

TEST_F(Scan, PassiveScanHopsTheWholeListAndEndsTwoSecondsAfterTheLastMatch) {
  ap_config cfg;
  cfg.channel = 11;
  cfg.signal = -52;
  fake_ap& ap = radio->add_ap(cfg);
  open_quiet();
  ASSERT_EQ(vesk::wlan_scan_prepare(dev(), vesk::wlan_bands_2ghz, 0), 0);
  EXPECT_EQ(channel_numbers(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
  EXPECT_EQ(dev()->channels[13].center_freq, 2484);
  EXPECT_EQ(dev()->channels[13].hw_value, 140);  // the driver's own value, kept
  // One rate while scanning: the lowest of the band.
  EXPECT_EQ(dev()->rate_count, 1);
  EXPECT_EQ(dev()->rates[0], 10);

  radio->tuned_history.clear();
  radio->tuned_at_ms.clear();
  vesk::wlan_scan* scan = vesk::wlan_scan_start(dev(), "", 0);
  ASSERT_NE(scan, nullptr);
  uint64_t elapsed = 0;
  EXPECT_EQ(run_scan(scan, &elapsed), 1);
  // Fourteen channels hop by five, every sixth of a second.
  ASSERT_GE(radio->tuned_history.size(), 8u);
  EXPECT_EQ(std::vector<int>(radio->tuned_history.begin(), radio->tuned_history.begin() + 8),
            (std::vector<int>{1, 6, 11, 2, 7, 12, 3, 8}));
  for (size_t i = 2; i < 8; i++) {
    uint64_t gap = radio->tuned_at_ms[i] - radio->tuned_at_ms[i - 1];
    // A sixth of a second, seen at the first poll after it.
    EXPECT_GE(gap, 165u);
    EXPECT_LE(gap, 168u);
  }
  // Channel 11 is tuned from the second hop to the third; its beacons
  // match meanwhile, and two seconds after the last the scan ends.
  EXPECT_GE(elapsed, 2000u + 333u);
  EXPECT_LE(elapsed, 2000u + 500u);
  EXPECT_EQ(ap.probe_requests.size(), 0u);

  vesk::list_node* list = vesk::wlan_scan_take_all(scan);
  ASSERT_FALSE(vesk::list_empty(list));
  vesk::wlan_network* net = list_entry(list->next, vesk::wlan_network, list);
  EXPECT_EQ(net->list.next, list);
  EXPECT_STREQ(net->essid, "vesknet");
  EXPECT_EQ(memcmp(net->bssid, cfg.bssid.data(), 6), 0);
  EXPECT_EQ(net->channel, 11);
  EXPECT_EQ(net->signal, -52);
  EXPECT_EQ(net->handshaking, vesk::wlan_handshake_none);
  EXPECT_EQ(net->crypto, vesk::wlan_cipher_open);
  vesk::wlan_network_list_free(list);
  EXPECT_EQ(dev()->keep_mgmt, 0u);
}

class DualBand : public Scan {
 protected:
  DualBand() { bands_ = vesk::wlan_bands_2ghz | vesk::wlan_bands_5ghz; }
};

TEST_F(DualBand, ChannelListsFollowTheBandsAndTheHardware) {
  open_quiet();
  ASSERT_EQ(vesk::wlan_scan_prepare(dev(), bands_, 0), 0);
  std::vector<int> all = channel_numbers();
  ASSERT_EQ(all.size(), 22u);
  EXPECT_EQ(std::vector<int>(all.begin() + 14, all.end()), (std::vector<int>{36, 40, 44, 48, 52, 56, 60, 64}));
  EXPECT_EQ(dev()->channels[14].center_freq, 5180);
  EXPECT_EQ(dev()->channels[14].band, vesk::wlan_band_5ghz);
  EXPECT_EQ(dev()->channels[14].max_power, 17);  // the hardware's lower limit
  ASSERT_EQ(vesk::wlan_scan_prepare(dev(), vesk::wlan_bands_2ghz, 1), 0);
  EXPECT_EQ(channel_numbers(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

  const int bad = vesk::error_code(errnum::einval, vesk::errfile_wlan_80211, 7);
  EXPECT_EQ(vesk::wlan_scan_prepare(dev(), 0, 0), bad);
  EXPECT_EQ(vesk::wlan_scan_prepare(dev(), vesk::wlan_bands_5ghz, 1), bad);
}

TEST_F(Scan, NothingHeardEndsAfterSixSecondsTimedOut) {
  open_quiet();
  ASSERT_EQ(vesk::wlan_scan_prepare(dev(), vesk::wlan_bands_2ghz, 0), 0);
  vesk::wlan_scan* scan = vesk::wlan_scan_start(dev(), "vesknet", 0);
  ASSERT_NE(scan, nullptr);
  uint64_t elapsed = 0;
  EXPECT_EQ(run_scan(scan, &elapsed), vesk::error_code(errnum::etimedout, vesk::errfile_wlan_80211));
  EXPECT_GE(elapsed, 6000u);
  EXPECT_LE(elapsed, 6002u);
  EXPECT_EQ(vesk::wlan_scan_take_best(scan), nullptr);
  EXPECT_EQ(dev()->keep_mgmt, 0u);
}

TEST_F(Scan, ActiveScanProbesByNameAndFindsAHiddenNetwork) {
  ap_config cfg;
  cfg.ssid = "hidden-net";
  cfg.hidden = true;
  fake_ap& ap = radio->add_ap(cfg);
  radio->attach();
  int8_t active = 1;
  ASSERT_EQ(vesk::cfg_store(&netdev()->settings.block, &vesk::setting_active_scan, &active, 1), 0);
  store_text(vesk::setting_ssid, "hidden-net");
  ASSERT_EQ(vesk::ndev_open_device(netdev()), 0);
  ASSERT_TRUE(link_up_within(10000)) << link_text();
  EXPECT_EQ(channel_numbers(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  // Probe requests to everyone, naming the network, at the scan's one rate.
  ASSERT_FALSE(ap.probe_requests.empty());
  EXPECT_EQ(ap.probe_requests[0], (bytes{0, 10, 'h', 'i', 'd', 'd', 'e', 'n', '-', 'n', 'e', 't', 1, 1, 0x02}));
  size_t probes = 0;
  for (const bytes& f : radio->sent)
    if (f[0] == 0x40) {
      probes++;
      EXPECT_EQ(bytes(f.begin() + 4, f.begin() + 10), bytes(broadcast_mac.begin(), broadcast_mac.end()));
    }
  EXPECT_GT(probes, ap.probe_requests.size());  // sent on every hop, heard on channel 6 only
  EXPECT_TRUE(ap.associated);
}

TEST_F(Scan, AScanForAnySsidFindsAHiddenNetworkByItsBeacons) {
  ap_config cfg;
  cfg.ssid = "hidden-net";
  cfg.hidden = true;
  cfg.channel = 1;
  cfg.signal = -47;
  fake_ap& ap = radio->add_ap(cfg);
  open_quiet();
  ASSERT_EQ(vesk::wlan_scan_prepare(dev(), vesk::wlan_bands_2ghz, 1), 0);
  vesk::wlan_scan* scan = vesk::wlan_scan_start(dev(), "", 1);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(run_scan(scan), 1);
  // The probes name no network, which a hidden one does not answer: its
  // beacons, with their empty name, are what was found.
  size_t probes = 0;
  for (const bytes& f : radio->sent)
    if (f[0] == 0x40) {
      probes++;
      EXPECT_EQ(bytes(f.begin() + 24, f.begin() + 26), (bytes{0, 0}));
    }
  EXPECT_GT(probes, 0u);
  vesk::list_node* list = vesk::wlan_scan_take_all(scan);
  ASSERT_FALSE(vesk::list_empty(list));
  vesk::wlan_network* net = list_entry(list->next, vesk::wlan_network, list);
  EXPECT_EQ(net->list.next, list);
  EXPECT_STREQ(net->essid, "");
  EXPECT_EQ(memcmp(net->bssid, cfg.bssid.data(), 6), 0);
  EXPECT_EQ(net->channel, 1);
  EXPECT_EQ(net->signal, -47);
  ASSERT_NE(net->beacon, nullptr);
  EXPECT_EQ(net->beacon->data[0], 0x80);
  vesk::wlan_network_list_free(list);
}

struct pair_case {
  const char* name;
  int first_signal;   // the network on channel 1, heard first
  int second_signal;  // the one on channel 6
  int joined;         // 0 or 1
};

class Strongest : public Scan, public ::testing::WithParamInterface<pair_case> {};

TEST_P(Strongest, OfTwoAccessPointsOfOneNameTheStrongerIsJoined) {
  const pair_case& c = GetParam();
  ap_config a;
  a.channel = 1;
  a.signal = c.first_signal;
  ap_config b;
  b.channel = 6;
  b.signal = c.second_signal;
  b.bssid = {0x02, 0xaa, 0, 0, 0, 2};
  fake_ap* aps[2] = {&radio->add_ap(a), &radio->add_ap(b)};
  open_on("vesknet");
  ASSERT_TRUE(link_up_within(10000)) << link_text();
  EXPECT_TRUE(aps[c.joined]->associated);
  EXPECT_FALSE(aps[1 - c.joined]->associated);
  EXPECT_EQ(memcmp(dev()->bssid, aps[c.joined]->cfg.bssid.data(), 6), 0);
  EXPECT_EQ(radio->tuned_channel(), aps[c.joined]->cfg.channel);
}

const pair_case pair_cases[] = {
    {"stronger_heard_first", -40, -70, 0},
    {"stronger_heard_later", -70, -40, 1},
    {"equal_the_later_frame_wins", -50, -50, 1},
};
INSTANTIATE_TEST_SUITE_P(Cases, Strongest, ::testing::ValuesIn(pair_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Element lists from beacons: the whole list is checked before use, and
// no walk over it reads past the frame.
struct hostile_case {
  const char* name;
  bytes elements;
  bool sane;
};

const hostile_case hostile_cases[] = {
    {"well_formed", {0, 4, 'e', 'v', 'i', 'l', 1, 2, 0x82, 0x84, 3, 1, 6}, true},
    {"length_past_the_frame", {0, 4, 'e', 'v', 'i', 'l', 1, 9, 0x82, 0x84}, false},
    {"header_cut_short", {0, 4, 'e', 'v', 'i', 'l', 48}, false},
    {"ssid_repeated", {0, 4, 'e', 'v', 'i', 'l', 0, 4, 'g', 'o', 'o', 'd'}, false},
    {"ssid_too_long", [] {
       bytes e = {0, 33};
       e.insert(e.end(), 33, 'x');
       return e;
     }(), false},
    {"zero_length_rates", {0, 4, 'e', 'v', 'i', 'l', 1, 0}, false},
    {"zero_length_extended_rates", {0, 4, 'e', 'v', 'i', 'l', 50, 0}, false},
    {"empty_ds_parameter", {0, 4, 'e', 'v', 'i', 'l', 3, 0}, false},
    {"rsn_cut_inside", {0, 4, 'e', 'v', 'i', 'l', 48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0}, false},
    {"short_country", {0, 4, 'e', 'v', 'i', 'l', 7, 2, 'D', 'E'}, false},
};

class Hostile : public Scan, public ::testing::WithParamInterface<hostile_case> {};

TEST_P(Hostile, ElementsAreCheckedWithoutReadingPastTheFrame) {
  const hostile_case& c = GetParam();
  // An exact copy in host memory, so that the sanitizer sees any read
  // beyond its last byte.
  uint8_t* exact = static_cast<uint8_t*>(std::malloc(c.elements.size()));
  memcpy(exact, c.elements.data(), c.elements.size());
  const uint8_t* end = exact + c.elements.size();
  EXPECT_EQ(vesk::wlan_frame_elements_sane(exact, end), c.sane);
  int rsn;
  const uint8_t* element_end;
  (void)vesk::wlan_find_security_element(exact, end, &rsn, &element_end);
  open_quiet();
  ASSERT_EQ(vesk::wlan_scan_prepare(dev(), vesk::wlan_bands_2ghz, 0), 0);
  (void)vesk::wlan_apply_elements(dev(), exact, end);
  std::free(exact);

  // Heard in a beacon next to a good network, such a list is refused.
  radio->add_ap({});
  vesk::wlan_scan* scan = vesk::wlan_scan_start(dev(), "", 0);
  ASSERT_NE(scan, nullptr);
  radio->inject(beacon_frame(0x0080, {0x02, 0xee, 0, 0, 0, 1}, 0x7f0, 0x0001, c.elements));
  EXPECT_EQ(run_scan(scan), 1);
  vesk::list_node* list = vesk::wlan_scan_take_all(scan);
  std::vector<std::string> names;
  list_for_each(node, list) names.push_back(list_entry(node, vesk::wlan_network, list)->essid);
  vesk::wlan_network_list_free(list);
  if (c.sane)
    EXPECT_EQ(names, (std::vector<std::string>{"evil", "vesknet"}));
  else
    EXPECT_EQ(names, (std::vector<std::string>{"vesknet"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, Hostile, ::testing::ValuesIn(hostile_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wlan_test
