// Authentication and association against scripted access points: open and
// shared-key joins with DHCP across them, refusals, silence, a
// deauthentication, and the settings that re-join or re-key.
#include "drivers/net/dhcp_across.h"
#include "net/wireless/wlan_world.h"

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
    std::string path = ::testing::TempDir() + "/" + name + "_air.pcap";
    EXPECT_TRUE(radio->write_pcap(path));
    std::string out = run_output("tshark -n -r " + path + " " + tshark_options +
                                 " -T fields -e dhcp.option.dhcp -e _ws.malformed -e _ws.expert.severity 2>&1");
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

}  // namespace
}  // namespace wlan_test
