// Authentication and association against scripted access points: open and
// shared-key joins with DHCP across them, refusals, silence, a
// deauthentication, and the settings that re-join or re-key.
#include "drivers/net/dhcp_across.h"
#include "net/wireless/wlan_world.h"
#include "support/temp_file.h"

namespace wlan_test {
namespace {

class Assoc : public WlanTest {
 protected:
  fake_ap& add_dhcp_ap(const ap_config& cfg) {
    fake_ap& ap = radio->add_ap(cfg);
    radio->wire_peer = [](const bytes& frame) {
      bytes answer = dhcp_across::dhcp_answer(frame);
      return answer.empty() ? std::vector<bytes>{} : std::vector<bytes>{answer};
    };
    return ap;
  }

  void expect_lease() {
    ASSERT_EQ(vesk::ndev_start_configurator(netdev(), vesk::config_method_lookup("dhcp")), 0);
    radio->run_until([this] { return netdev()->configs[0].status != vesk::ndev_config_incomplete; }, 30000);
    EXPECT_EQ(netdev()->configs[0].status, 0);
    vesk::settings_block* block = vesk::cfg_find_block((std::string(netdev()->name) + ".dhcp").c_str());
    ASSERT_NE(block, nullptr);
    uint8_t raw[4] = {};
    ASSERT_EQ(vesk::cfg_fetch_raw(block, &vesk::setting_ip, raw, 4), 4);
    EXPECT_EQ(read_be32(raw), dhcp_across::leased_ip);
  }

  // tshark's view of the air: frame subtypes, DHCP message types, and no
  // malformed frame or error-level finding.
  std::vector<std::string> dhcp_on_air(const std::string& name, const std::string& tshark_options = "") {
    std::string path = vesk::test::temp_file(name + "_air.pcap");
    EXPECT_TRUE(radio->write_pcap(path));
    std::string out = run_output("tshark -n -r " + path + " " + tshark_options +
                                 " -T fields -e dhcp.option.dhcp -e _ws.malformed -e _ws.expert.severity 2>/dev/null");
    std::vector<std::string> types;
    for (const std::string& line : lines_of(out)) {
      std::istringstream fields(line);
      std::string type, malformed, severity;
      std::getline(fields, type, '\t');
      std::getline(fields, malformed, '\t');
      std::getline(fields, severity, '\t');
      EXPECT_TRUE(malformed.empty()) << line;
      EXPECT_EQ(severity.find("8388608"), std::string::npos) << line;
      if (!type.empty()) types.push_back(type);
    }
    return types;
  }
};

TEST_F(Assoc, OpenJoinBringsTheLinkUpAndDhcpCompletesThroughTheAccessPoint) {
  fake_ap& ap = add_dhcp_ap({});
  open_on("vesknet");
  ASSERT_TRUE(link_up_within(10000)) << link_text();
  EXPECT_TRUE(ap.associated);
  EXPECT_EQ(std::string(dev()->essid), "vesknet");
  EXPECT_EQ(dev()->aid, 0xc001);  // as received, top bits included
  EXPECT_EQ(radio->tuned_channel(), 6);
  // The association request: ESS, short preamble and slot, listen
  // interval 1, our SSID and the rates we share with the network.
  ASSERT_EQ(ap.assoc_requests.size(), 1u);
  const bytes& request = ap.assoc_requests[0];
  EXPECT_EQ(bytes(request.begin(), request.begin() + 4), (bytes{0x21, 0x04, 0x01, 0x00}));
  EXPECT_EQ(bytes(request.begin() + 4, request.begin() + 13), (bytes{0, 7, 'v', 'e', 's', 'k', 'n', 'e', 't'}));
  EXPECT_EQ(bytes(request.begin() + 13, request.begin() + 23),
            (bytes{1, 8, 0x82, 0x84, 0x8b, 0x0c, 0x12, 0x96, 0x18, 0x24}));

  expect_lease();
  std::vector<std::string> types = dhcp_on_air("open");
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()), (std::vector<std::string>{"3", "5"}));
}

TEST_F(Assoc, RefusedOpenSystemFallsBackToSharedKeyAndWepCarriesDhcp) {
  ap_config cfg;
  cfg.wep_key = "vesk-wep-key1";  // 13 bytes: WEP-104
  cfg.shared_key_only = true;
  fake_ap& ap = add_dhcp_ap(cfg);
  radio->attach();
  store_text(vesk::setting_key, cfg.wep_key);
  store_text(vesk::setting_ssid, "vesknet");
  ASSERT_EQ(vesk::ndev_open_device(netdev()), 0);
  ASSERT_TRUE(link_up_within(10000)) << link_text();

  // Open system first (refused with 13), then the shared-key exchange,
  // whose challenge the access point found under its own key.
  ASSERT_EQ(ap.auth_requests.size(), 3u);
  EXPECT_EQ(ap.auth_requests[0], (bytes{0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(ap.auth_requests[1], (bytes{1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(bytes(ap.auth_requests[2].begin(), ap.auth_requests[2].begin() + 8), (bytes{1, 0, 3, 0, 0, 0, 16, 128}));
  EXPECT_EQ(ap.challenge_failures, 0);
  // The association request asks for privacy.
  ASSERT_EQ(ap.assoc_requests.size(), 1u);
  EXPECT_EQ(ap.assoc_requests[0][0], 0x31);

  expect_lease();
  // Every data frame on the air is sealed: without the key tshark sees no
  // DHCP, with it every message.
  for (const bytes& frame : radio->sent)
    if ((frame[0] & 0x0c) == 0x08) EXPECT_TRUE(frame[1] & 0x40);
  EXPECT_TRUE(dhcp_on_air("wep_sealed").empty());
  std::string hex_key;
  for (unsigned char c : cfg.wep_key) {
    char two[3];
    snprintf(two, sizeof two, "%02x", c);
    hex_key += two;
  }
  std::vector<std::string> types =
      dhcp_on_air("wep_open", "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wep\",\"" + hex_key + "\"'");
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()), (std::vector<std::string>{"3", "5"}));
}

TEST_F(Assoc, AWrongKeyFailsTheChallengeAndTheAttemptStartsOver) {
  ap_config cfg;
  cfg.wep_key = "right";
  cfg.shared_key_only = true;
  fake_ap& ap = radio->add_ap(cfg);
  radio->attach();
  store_text(vesk::setting_key, "wrong");
  store_text(vesk::setting_ssid, "vesknet");
  ASSERT_EQ(vesk::ndev_open_device(netdev()), 0);
  // Open system is refused (13), then the challenge fails (15).
  const int challenge_failed = vesk::error_code(errnum::econnrefused, vesk::errfile_wlan_80211, 15);
  EXPECT_TRUE(radio->run_until([this, challenge_failed] { return netdev()->link_status == challenge_failed; }, 5000));
  EXPECT_EQ(ap.challenge_failures, 1);
  // It keeps trying, and never gets in.
  radio->run_ms(5000);
  EXPECT_GE(ap.challenge_failures, 2);
  EXPECT_FALSE(ap.associated);
  EXPECT_FALSE(vesk::ndev_link_ok(netdev()));
}

// Refusals and silence: each leaves its reason as the link status and the
// process starting over from a scan.
struct refusal_case {
  const char* name;
  uint16_t auth_status;
  uint16_t assoc_status;
  bool answers_auth;
  bool answers_assoc;
  const char* text;
  // Requests of the refused or unanswered stage that went out.
  size_t auth_requests;
  size_t assoc_requests;
};

class Refusal : public Assoc, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(Refusal, LeavesItsReasonAndScansAgain) {
  const refusal_case& c = GetParam();
  ap_config cfg;
  cfg.auth_status = c.auth_status;
  cfg.assoc_status = c.assoc_status;
  cfg.answers_auth = c.answers_auth;
  cfg.answers_assoc = c.answers_assoc;
  fake_ap& ap = radio->add_ap(cfg);
  open_on("vesknet");
  // Until the first failure: the scan, at most two requests one second
  // apart, and the status.
  ASSERT_TRUE(radio->run_until([this] { return netdev()->link_status != vesk::ndev_link_down &&
                                                netdev()->link_status != vesk::ndev_link_unknown; },
                               10000));
  EXPECT_EQ(link_text().substr(0, strlen(c.text)), c.text);
  EXPECT_FALSE(vesk::ndev_link_ok(netdev()));
  EXPECT_EQ(ap.auth_requests.size(), c.auth_requests);
  EXPECT_EQ(ap.assoc_requests.size(), c.assoc_requests);
  // The process starts over: the channel list is hopped again.
  size_t hops = radio->tuned_history.size();
  radio->run_ms(1000);
  EXPECT_GT(radio->tuned_history.size(), hops);
  EXPECT_TRUE(dev()->state & vesk::wlan_state_working);
}

const refusal_case refusal_cases[] = {
    {"auth_status_1", 1, 0, true, true, "Unspecified failure", 1, 0},
    {"assoc_status_12", 0, 12, true, true, "Association denied for another reason", 1, 1},
    {"auth_unanswered", 0, 0, false, true, "Connection timed out", 2, 0},
    {"assoc_unanswered", 0, 0, true, false, "Connection timed out", 1, 2},
};
INSTANTIATE_TEST_SUITE_P(Cases, Refusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Assoc, UnansweredAuthenticationIsSentTwiceOneSecondApart) {
  ap_config cfg;
  cfg.answers_auth = false;
  radio->add_ap(cfg);
  open_on("vesknet");
  ASSERT_TRUE(radio->run_until([this] { return positive(netdev()->link_status) ==
                                                error_code_positive(errnum::etimedout, vesk::errfile_wlan_80211); },
                               10000));
  std::vector<uint64_t> times;
  for (const auto& f : radio->air)
    if (f.data[0] == 0xb0 && memcmp(&f.data[10], station_mac.data(), 6) == 0) times.push_back(f.at_ns / 1'000'000);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], 1000u);
  EXPECT_LE(times[1] - times[0], 1010u);
}

TEST_F(Assoc, DeauthenticationSetsTheReasonAndRejoins) {
  fake_ap& ap = radio->add_ap({});
  ap_config other;
  other.bssid = {0x02, 0xbb, 0, 0, 0, 2};
  other.ssid = "elsewhere";
  other.channel = 1;
  fake_ap& stranger = radio->add_ap(other);
  open_on("vesknet");
  ASSERT_TRUE(link_up_within(10000)) << link_text();

  // The same frame from another network changes nothing.
  radio->kick(stranger, 4);
  radio->run_ms(10);
  EXPECT_TRUE(vesk::ndev_link_ok(netdev()));

  size_t hops = radio->tuned_history.size();
  radio->kick(ap, 4);
  radio->run_ms(2);
  EXPECT_EQ(link_text(), "Disassociated due to inactivity (vesk.dev/err/0f1f6495)");
  EXPECT_FALSE(vesk::wlan_associated(dev()));
  // A new scan hops the channels and joins again.
  ASSERT_TRUE(link_up_within(10000)) << link_text();
  EXPECT_GT(radio->tuned_history.size(), hops + 2);
  EXPECT_TRUE(ap.associated);
  EXPECT_EQ(ap.assoc_requests.size(), 2u);
}

TEST_F(Assoc, DisassociationSetsTheReasonAndRejoins) {
  fake_ap& ap = radio->add_ap({});
  ap_config other;
  other.bssid = {0x02, 0xbb, 0, 0, 0, 2};
  other.ssid = "elsewhere";
  other.channel = 1;
  fake_ap& stranger = radio->add_ap(other);
  open_on("vesknet");
  ASSERT_TRUE(link_up_within(10000)) << link_text();

  radio->kick(stranger, 34, false);
  radio->run_ms(10);
  EXPECT_TRUE(vesk::ndev_link_ok(netdev()));

  // An access point that lost the station's traffic disassociates it.
  radio->kick(ap, 34, false);
  radio->run_ms(2);
  EXPECT_EQ(link_text(), "Connection aborted by network (vesk.dev/err/271f6295)");
  EXPECT_FALSE(vesk::wlan_associated(dev()));
  EXPECT_FALSE(vesk::ndev_link_ok(netdev()));
  ASSERT_TRUE(link_up_within(10000)) << link_text();
  EXPECT_TRUE(ap.associated);
  EXPECT_EQ(ap.assoc_requests.size(), 2u);
}

TEST_F(Assoc, AnIndependentNetworkIsNotJoined) {
  // An ad-hoc network of the wanted name: IBSS set, ESS clear.
  ap_config cfg;
  cfg.capability = 0x0422;
  fake_ap& ap = radio->add_ap(cfg);
  open_on("vesknet");
  EXPECT_FALSE(link_up_within(8000));
  EXPECT_EQ(netdev()->link_status, -int(0x371f6083)) << link_text();
  EXPECT_TRUE(ap.auth_requests.empty());
  EXPECT_TRUE(ap.assoc_requests.empty());
}

TEST_F(Assoc, SettingsRejoinOnlyWhenTheNetworkOrTheKeyNoLongerFits) {
  ap_config a;
  a.wep_key = "key-1";
  fake_ap& first = radio->add_ap(a);
  ap_config b;
  b.ssid = "second";
  b.bssid = {0x02, 0xbb, 0, 0, 0, 2};
  b.channel = 11;
  fake_ap& second = radio->add_ap(b);
  radio->attach();
  store_text(vesk::setting_key, "key-1");
  store_text(vesk::setting_ssid, "vesknet");
  ASSERT_EQ(vesk::ndev_open_device(netdev()), 0);
  ASSERT_TRUE(link_up_within(10000)) << link_text();

  // The same name again, and another 5-byte key: nothing restarts.
  store_text(vesk::setting_ssid, "vesknet");
  store_text(vesk::setting_key, "key-2");
  EXPECT_TRUE(vesk::ndev_link_ok(netdev()));
  EXPECT_FALSE(dev()->state & vesk::wlan_state_working);
  ASSERT_NE(dev()->crypto, nullptr);
  // The new key is in place: the access point, still on the old one,
  // cannot read what we send now.
  first.cfg.wep_key = "key-2";
  size_t bridged = radio->bridged.size();
  const uint8_t target[4] = {10, 1, 0, 7}, source[4] = {10, 1, 0, 50};
  ASSERT_EQ(vesk::arp_send_request(netdev(), &vesk::ipv4_frame_handler, target, source), 0);
  radio->run_ms(5);
  ASSERT_EQ(radio->bridged.size(), bridged + 1);
  EXPECT_EQ(radio->bridged.back()[12], 0x08);
  EXPECT_EQ(radio->bridged.back()[13], 0x06);

  // Deleting the key no longer fits the WEP link: it restarts and stays
  // down for want of a key.
  erase(vesk::setting_key);
  EXPECT_TRUE(dev()->state & vesk::wlan_state_working);
  radio->run_ms(3000);
  EXPECT_FALSE(vesk::ndev_link_ok(netdev()));
  EXPECT_EQ(positive(netdev()->link_status), error_code_positive(errnum::eacces, vesk::errfile_wlan_wep));

  // Another name joins the other network.
  store_text(vesk::setting_ssid, "second");
  ASSERT_TRUE(link_up_within(10000)) << link_text();
  EXPECT_TRUE(second.associated);
  EXPECT_EQ(radio->tuned_channel(), 11);
}

TEST_F(Assoc, AKeyOfTheWrongLengthIsRefusedBeforeAuthentication) {
  ap_config cfg;
  cfg.wep_key = "0123456789";
  fake_ap& ap = radio->add_ap(cfg);
  radio->attach();
  store_text(vesk::setting_key, cfg.wep_key);
  store_text(vesk::setting_ssid, "vesknet");
  ASSERT_EQ(vesk::ndev_open_device(netdev()), 0);
  radio->run_ms(3000);
  EXPECT_TRUE(ap.auth_requests.empty());
  EXPECT_EQ(positive(netdev()->link_status), error_code_positive(errnum::einval, vesk::errfile_wlan_wep, 1));
}

TEST_F(Assoc, ResponsesOutsideAJoinAreIgnored) {
  radio->attach();
  dev()->state |= vesk::wlan_state_no_autoassoc;
  ASSERT_EQ(vesk::ndev_open_device(netdev()), 0);
  // Authentication and association successes "from" the unset BSSID.
  const mac_address zero{};
  bytes auth = {0xb0, 0, 0, 0};
  auth.insert(auth.end(), station_mac.begin(), station_mac.end());
  auth.insert(auth.end(), zero.begin(), zero.end());
  auth.insert(auth.end(), zero.begin(), zero.end());
  bytes assoc = auth;
  assoc[0] = 0x10;
  const bytes auth_body = {0x10, 0, 0, 0, 2, 0, 0, 0};
  const bytes assoc_body = {0x20, 0, 1, 0, 0, 0, 0x01, 0xc0};
  auth.insert(auth.end(), auth_body.begin(), auth_body.end());
  assoc.insert(assoc.end(), assoc_body.begin(), assoc_body.end());
  radio->inject(auth);
  radio->inject(assoc);
  radio->run_ms(2);
  EXPECT_EQ(dev()->state, vesk::wlan_state_no_autoassoc);
  EXPECT_EQ(dev()->aid, 0);
}

TEST_F(Assoc, ClosingWhileScanningLeavesNothingBehind) {
  radio->add_ap({});
  open_on("vesknet");
  radio->run_ms(50);
  ASSERT_NE(dev()->ctx, nullptr);
  vesk::ndev_close_device(netdev());
  EXPECT_EQ(dev()->ctx, nullptr);
  EXPECT_EQ(dev()->state, 0);
  EXPECT_EQ(dev()->keep_mgmt, 0u);
  EXPECT_FALSE(vesk::bgproc_scheduled(&dev()->proc_assoc));
  EXPECT_EQ(radio->closes, 1);
  // Reopened, it scans afresh and joins.
  ASSERT_EQ(vesk::ndev_open_device(netdev()), 0);
  ASSERT_TRUE(link_up_within(10000)) << link_text();
  vesk::ndev_close_device(netdev());
  radio->detach();
  radio.reset();
  expect_heap_back();
}

}  // namespace
}  // namespace wlan_test
