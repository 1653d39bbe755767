// The wireless status and scan listings through the "iwstat" and "iwlist"
// commands, and the 802.11 device as an ordinary network device to the
// interface and settings commands.
#include "cli/exec.h"
#include "core/bgproc.h"
#include "net/wireless/wlan_world.h"
#include "support/boot_world.h"
#include "support/world.h"

namespace wlan_test {
namespace {

using vesk::test::without_cr;

constexpr vesk::bgproc_desc network_desc{0, vesk::ndev_receive_all, vesk::bgproc_schedule::permanent};
constinit vesk::bgproc network_process = vesk::bgproc_static(network_process, &network_desc);

class Listing : public WlanTest {
 protected:
  void SetUp() override {
    WlanTest::SetUp();
    world = std::make_unique<boot_world>();
    // The scan listing waits in a loop of its own: the network process
    // polls the radio there, and each read of the clock moves it on.
    vesk::bgproc_add(&network_process);
    state().tick_read_step_ns = 20'000;
  }
  void TearDown() override {
    vesk::bgproc_remove(&network_process);
    radio.reset();
    world.reset();
  }

  int run(const std::string& line) { return vesk::cmdline_run(line.c_str()); }
  std::string output() { return without_cr(console().take_output()); }

  void add_scene() {
    ap_config twenty;
    twenty.ssid = "exactly-twenty-chars";
    twenty.bssid = {0x02, 0xaa, 0, 0, 0, 3};
    twenty.channel = 1;
    twenty.signal = -71;
    // RSN: version 1, group CCMP, pairwise CCMP, key management PSK.
    twenty.extra_elements = {48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4,
                             1, 0, 0x00, 0x0f, 0xac, 2, 0, 0};
    twenty.capability |= 0x0010;
    radio->add_ap(twenty);
    ap_config open;
    open.signal = -45;
    radio->add_ap(open);
    ap_config long_name;
    long_name.ssid = "a-name-of-25-characters!!";
    long_name.bssid = {0x02, 0xaa, 0, 0, 0, 2};
    long_name.channel = 11;
    long_name.signal = -60;
    long_name.wep_key = "abcde";
    radio->add_ap(long_name);
  }

  std::unique_ptr<boot_world> world;
};

TEST_F(Listing, IwlistOnAClosedDeviceScansListsAndClosesItAgain) {
  add_scene();
  radio->attach();
  console().take_output();
  EXPECT_EQ(run("iwstat net0"), 0);
  EXPECT_EQ(output(),
            "net0: 02:00:00:00:11:22 using fake-radio on fake-radio (closed)\n"
            "  [Link:down, TX:0 TXE:0 RX:0 RXE:0]\n"
            "  [Link status: Unknown (vesk.dev/err/1a086194)]\n"
            "  [802.11 not associated, antenna off]\n");

  EXPECT_EQ(run("iwlist net0"), 0);
  EXPECT_EQ(output(),
            "Networks on net0:\n"
            "\n"
            "[Sig] SSID                  BSSID              Ch  Crypt/Auth\n"
            "-------------------------------------------------------------\n"
            "[ 29] exactly-twenty-chars  02:aa:00:00:00:03   1  WPA2  PSK\n"
            "[ 55] vesknet               02:aa:00:00:00:01   6  Open  \n"
            "[ 40] a-name-of-25-charact> 02:aa:00:00:00:02  11  WEP   \n"
            "\n");
  EXPECT_FALSE(vesk::ndev_is_open(netdev()));
  EXPECT_EQ(radio->opens, 1);
  EXPECT_EQ(radio->closes, 1);
  // Nothing joined: no authentication went out.
  for (const bytes& f : radio->sent) EXPECT_NE(f[0], 0xb0);
  EXPECT_EQ(dev()->state, 0);

  // iwstat and iwlist pass over devices that are not wireless.
  fake_wire wire({0x52, 0x54, 0, 0, 0, 9});
  ASSERT_EQ(wire.attach(), 0);
  EXPECT_EQ(run("iwstat net1"), 0);
  EXPECT_EQ(run("iwlist net1"), 0);
  EXPECT_EQ(output(), "");
  wire.detach();
}

TEST_F(Listing, IwlistWithNothingInReachReportsTheTimeOut) {
  radio->attach();
  console().take_output();
  uint64_t start = now_ms();
  EXPECT_EQ(run("iwlist net0"), vesk::error_code(errnum::etimedout, vesk::errfile_wlan_80211));
  EXPECT_GE(now_ms() - start, 6000u);
  EXPECT_EQ(output(), "Scanning for networks on net0: Connection timed out (vesk.dev/err/4c1f6092)\n");
  EXPECT_FALSE(vesk::ndev_is_open(netdev()));
}

TEST_F(Listing, IwstatShowsTheJoinAndTheAssociation) {
  ap_config silent;
  silent.answers_auth = false;
  fake_ap& ap = radio->add_ap(silent);
  open_on("vesknet");
  ASSERT_TRUE(radio->run_until([this] { return dev()->state & vesk::wlan_state_waiting; }, 10000));
  console().take_output();
  EXPECT_EQ(run("iwstat"), 0);
  std::vector<std::string> lines = lines_of(output());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "  [802.11 not associated, Ch:6 Sig:-40 dBm, Qual:0% Rate:1 Mbps]");
  EXPECT_EQ(lines[4], "  [associating to 'vesknet'...]");
  // A listing now would disturb the join.
  EXPECT_EQ(run("iwlist"), vesk::error_code(errnum::einval, vesk::errfile_wlan_80211, 11));
  EXPECT_EQ(output(), "Scanning for networks on net0: Invalid argument (vesk.dev/err/1c1f6b82)\n");

  ap.cfg.answers_auth = true;
  ASSERT_TRUE(link_up_within(10000)) << link_text();
  // Five seconds of beacons, 103 ms apart as the radio polls them, settle
  // the measured interval against the announced 102.4 ms.
  radio->run_ms(5000);
  EXPECT_EQ(run("iwstat net0"), 0);
  lines = lines_of(output());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "net0: 02:00:00:00:11:22 using fake-radio on fake-radio (open)");
  EXPECT_EQ(lines[1].substr(0, 14), "  [Link:up, TX");
  EXPECT_EQ(lines[2], "  [802.11 SSID 'vesknet', Ch:6 Sig:-40 dBm, Qual:99% Rate:1 Mbps]");

  // A listing on the joined device lists the network and leaves the link
  // as it was, on its channel and under its name.
  EXPECT_EQ(run("iwlist net0"), 0);
  lines = lines_of(output());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[4], "[ 60] vesknet               02:aa:00:00:00:01   6  Open  ");
  EXPECT_EQ(radio->tuned_channel(), 6);
  EXPECT_STREQ(dev()->essid, "vesknet");
  EXPECT_TRUE(vesk::ndev_link_ok(netdev()));
  store_text(vesk::setting_ssid, "vesknet");
  EXPECT_FALSE(dev()->state & vesk::wlan_state_working);
}

TEST_F(Listing, TheWirelessDeviceIsAnOrdinaryNetworkDeviceToTheCommands) {
  radio->add_ap({});
  radio->attach();
  console().take_output();
  EXPECT_EQ(run("set net0/ssid vesknet"), 0);
  EXPECT_EQ(run("set net0/key secret-key-13"), 0);
  EXPECT_EQ(run("show net0/key"), 0);
  std::string shown = output();
  EXPECT_EQ(shown.find("secret-key-13"), std::string::npos) << shown;
  EXPECT_NE(shown.find("net0/key"), std::string::npos) << shown;
  EXPECT_EQ(run("show net0/ssid"), 0);
  EXPECT_NE(output().find("vesknet"), std::string::npos);

  // The open network needs no key: it is there, unused.
  EXPECT_EQ(run("ifopen net0"), 0);
  ASSERT_TRUE(link_up_within(10000)) << link_text();
  output();
  EXPECT_EQ(run("ifstat net0"), 0);
  std::vector<std::string> lines = lines_of(output());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "net0: 02:00:00:00:11:22 using fake-radio on fake-radio (open)");
  EXPECT_EQ(lines[1].substr(0, 14), "  [Link:up, TX");
  EXPECT_EQ(run("ifclose net0"), 0);
  EXPECT_FALSE(vesk::ndev_is_open(netdev()));
  EXPECT_EQ(dev()->state, 0);
  EXPECT_EQ(radio->closes, 1);
  EXPECT_FALSE(vesk::bgproc_scheduled(&dev()->proc_assoc));
}

}  // namespace
}  // namespace wlan_test
