// The 802.11 device: registration, air time, the state word and its
// codes.
#include "net/wireless/wlan_world.h"

namespace wlan_test {
namespace {

// Checks the wireless device's registration, frame air time and state word without joining a
// network. The tests attach the fake radio, set device fields by hand where needed, call the
// function under test and read back the result. The two parameterised suites take inputs and
// expected values from tables, with a fresh radio for each case.
class Device : public WlanTest {};

TEST_F(Device, RegistersAsANetworkDeviceWithoutAnInterrupt) {
  // Not registered: opening fails with a bad-address code.
  EXPECT_EQ(vesk::ndev_open_device(netdev()), vesk::error_code(errnum::efault, vesk::errfile_wlan_80211));
  radio->attach();
  EXPECT_TRUE(netdev()->state & vesk::ndev_state_irq_unsupported);
  EXPECT_EQ(vesk::wlan_from_netdev(netdev()), dev());
  EXPECT_EQ(memcmp(netdev()->link_address, station_mac.data(), 6), 0);
  EXPECT_STREQ(netdev()->ll->name, "802.11");
  // 24 bytes of 802.11 header and 8 of LLC and SNAP.
  EXPECT_EQ(netdev()->ll->header_length, 32);
  EXPECT_EQ(netdev()->max_pkt_len, 2304u);
  // Channels come from the hardware; the list itself waits for a scan.
  EXPECT_EQ(dev()->channel_count, 0);
  EXPECT_EQ(dev()->channels[5].channel, 6);

  fake_wire wire;
  wire.attach_and_open();
  EXPECT_EQ(vesk::wlan_from_netdev(wire.dev), nullptr);
  wire.detach();
}

// The rate is in units of 100 kbit/s: 110 is 11 Mbit/s.
struct duration_case {
  const char* name;
  int bytes;
  uint16_t rate;
  bool short_preamble;
  bool five_ghz;
  uint16_t us;
};

// CCK rounds the payload time up and adds fixed overheads: 14 bytes at 11 Mbit/s are 112 bits,
// 10.2 and so 11 us. OFDM counts whole 4 us symbols over the payload and 22 more bits: 100 bytes
// at 6 Mbit/s make 822 bits, at 24 a symbol 34.25 and so 35.
const duration_case duration_cases[] = {
    {"ack_at_1_long_preamble", 10, 10, false, false, 80 + 106 + 96},
    {"ack_at_54", 10, 540, false, false, 36 + 4 * 1},
    {"ack_at_2_short_preamble", 10, 20, true, false, 40 + 106},
    {"cck_at_11_rounds_up", 14, 110, false, false, 11 + 106 + 96},
    {"ofdm_at_6", 100, 60, false, false, 36 + 4 * 35},
    // On 5 GHz every rate is OFDM: 2 Mbit/s carries 8 bits a symbol.
    {"two_on_5ghz", 10, 20, true, true, 36 + 4 * 13},
};

class Duration : public Device, public ::testing::WithParamInterface<duration_case> {};

TEST_P(Duration, FollowsThePhyOfTheRateAndBand) {
  const duration_case& c = GetParam();
  radio->attach();
  dev()->channel_count = 1;
  // An index into channels, not a channel number: it makes the entry filled in below the current
  // one, whose band decides the timing.
  dev()->channel = 0;
  dev()->channels[0].band = c.five_ghz ? vesk::wlan_band_5ghz : vesk::wlan_band_2ghz;
  dev()->phy_flags = c.short_preamble ? vesk::wlan_phy_short_preamble : 0;
  EXPECT_EQ(vesk::wlan_frame_duration(dev(), c.bytes, c.rate), c.us);
}

INSTANTIATE_TEST_SUITE_P(Cases, Duration, ::testing::ValuesIn(duration_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Device, ClearingTheChoiceClearsWhatDependsOnItAndReportsTheLinkDown) {
  radio->attach();
  // Starts from a good link, so the down status below must come from the state change.
  vesk::ndev_set_link_status(netdev(), 0);
  dev()->state = vesk::wlan_state_chosen | vesk::wlan_state_authenticated | vesk::wlan_state_keys_done |
                 vesk::wlan_state_working;
  radio->configs.clear();
  // Authenticated and keys_done fall with chosen, while working is kept.
  vesk::wlan_set_state(dev(), vesk::wlan_state_chosen, vesk::wlan_state_waiting, 0);
  EXPECT_EQ(dev()->state, vesk::wlan_state_working | vesk::wlan_state_waiting);
  EXPECT_EQ(netdev()->link_status, vesk::ndev_link_down);
  // The driver hears of the association even though there was none.
  EXPECT_EQ(radio->configs, (std::vector<uint32_t>{vesk::wlan_changed_assoc}));
  EXPECT_EQ(dev()->assoc_rc, 0);
}

struct code_case {
  const char* name;
  uint16_t code;
  uint32_t positive;
  const char* text;
};

// Bit 0x80 marks a reason code; without it the number is a status code. The code's low four bits
// show as the digit after the 6, so reasons 2 and 34 (0x22) both give 6295 and differ in the
// leading byte.
const code_case code_cases[] = {
    {"reason_4", 0x84, 0x0f1f6495, "Disassociated due to inactivity"},
    {"reason_15", 0x8f, 0x0f1f6f95, "4-Way Handshake timeout"},
    {"reason_2_falls_back", 0x82, 0x0f1f6295, "Connection reset"},
    {"reason_34_network_reset", 0x80 | 34, 0x271f6295, "Connection aborted by network"},
    {"status_13", 13, 0x0e1f6d90, "Authentication algorithm unsupported"},
    {"status_12", 12, 0x0e1f6c90, "Association denied for another reason"},
    {"status_37_host_unreachable", 37, 0x171f6590, "Host is unreachable"},
};

class Code : public Device, public ::testing::WithParamInterface<code_case> {};

TEST_P(Code, BecomesTheStatusAndTheLinkStatus) {
  const code_case& c = GetParam();
  radio->attach();
  dev()->state = vesk::wlan_state_waiting;
  vesk::wlan_set_state(dev(), vesk::wlan_state_waiting, 0, c.code);
  // With waiting cleared and no other flag set, the state word is the bare code.
  EXPECT_EQ(dev()->state, c.code);
  EXPECT_EQ(positive(dev()->assoc_rc), c.positive);
  EXPECT_EQ(netdev()->link_status, dev()->assoc_rc);
  EXPECT_EQ(link_text(), std::string(c.text) + " (vesk.dev/err/" + [&] {
              char hex[9];
              snprintf(hex, sizeof hex, "%08x", c.positive);
              return std::string(hex);
            }() + ")");
}

INSTANTIATE_TEST_SUITE_P(Cases, Code, ::testing::ValuesIn(code_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wlan_test
