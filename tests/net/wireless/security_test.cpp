// Security selection from the elements of a beacon.
#include "net/wireless/wlan_world.h"

namespace wlan_test {
namespace {

const mac_address bssid = {0x02, 0xaa, 0, 0, 0, 1};

// `handshake` and `cipher` are compared for failing cases too, which expect 3 and 4 there.
struct detect_case {
  const char* name;
  uint16_t capability;
  bytes elements;
  int handshake;
  int cipher;
  bool fails;
};

// Must stay above `detect_cases`: objects in one source file are initialised in order of
// definition, and `with_ssid` copies this one while that table is built.
const bytes ssid = {0, 3, 'n', 'e', 't'};
bytes with_ssid(const bytes& elements) {
  bytes all = ssid;
  all.insert(all.end(), elements.begin(), elements.end());
  return all;
}

// An RSN body holds a version (2 bytes), a group suite (4), a pairwise count (2) and the pairwise
// suites (4 each), then the same for key management. In "pairwise_list_past_the_element" the
// length 12 leaves 4 bytes after the count, room for one suite where the count says two. Where the
// lists are absent, defaults are expected: 802.1X, with CCMP for RSN and TKIP for WPA. Capability
// bit 0x0010 is the privacy bit.
const detect_case detect_cases[] = {
    {"open", 0x0001, with_ssid({}), 0, 0, false},
    {"privacy_without_element_is_wep", 0x0011, with_ssid({}), 0, 1, false},
    {"rsn_tkip_then_ccmp_takes_the_first", 0x0011,
     with_ssid({48, 16, 1, 0, 0x00, 0x0f, 0xac, 2, 2, 0, 0x00, 0x0f, 0xac, 2, 0x00, 0x0f, 0xac, 4}), 2, 2,
     false},
    {"rsn_with_only_version_and_group", 0x0011, with_ssid({48, 6, 1, 0, 0x00, 0x0f, 0xac, 4}), 2, 3, false},
    {"wpa_with_only_version_and_group", 0x0011,
     with_ssid({221, 10, 0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, 2}), 2, 2, false},
    {"wpa_version_2_is_skipped_for_the_rsn_after_it", 0x0011,
     with_ssid({221, 10, 0x00, 0x50, 0xf2, 1, 2, 0, 0x00, 0x50, 0xf2, 2,
                48, 12, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4}),
     2, 3, false},
    {"vendor_type_2_is_not_wpa", 0x0001, with_ssid({221, 7, 0x00, 0x50, 0xf2, 2, 1, 1, 0}), 0, 0, false},
    {"rsn_psk_ccmp", 0x0011,
     with_ssid({48, 20, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0}), 1,
     3, false},
    {"pairwise_list_past_the_element", 0x0011,
     with_ssid({48, 12, 1, 0, 0x00, 0x0f, 0xac, 4, 2, 0, 0x00, 0x0f, 0xac, 4}), 3, 4, true},
    {"empty_pairwise_list", 0x0011, with_ssid({48, 8, 1, 0, 0x00, 0x0f, 0xac, 4, 0, 0}), 3, 4, true},
};

class Detect : public WlanTest, public ::testing::WithParamInterface<detect_case> {};

TEST_P(Detect, TellsTheHandshakeAndTheCipher) {
  const detect_case& c = GetParam();
  bytes frame = beacon_frame(0x0080, bssid, 1, c.capability, c.elements);
  // Sized to the frame exactly, so the chunk's data ends with the last element.
  vesk::iochunk_handle chunk = vesk::iochunk_new(frame.size());
  memcpy(vesk::iochunk_put(chunk.get(), frame.size()), frame.data(), frame.size());
  // No case expects -1, so an output left unwritten shows up as a mismatch.
  int handshake = -1, cipher = -1;
  int rc = vesk::wlan_detect_security(chunk.get(), &handshake, &cipher);
  EXPECT_EQ(rc < 0, c.fails);
  EXPECT_EQ(handshake, c.handshake);
  EXPECT_EQ(cipher, c.cipher);
}

INSTANTIATE_TEST_SUITE_P(Cases, Detect, ::testing::ValuesIn(detect_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A selector is the three OUI bytes followed by the type byte, first byte highest. The second
// argument picks the family: 1 gives 00-0f-ac (RSN), 0 gives 00-50-f2 (WPA).
TEST(Suites, SelectorsFollowTheMaps) {
  EXPECT_EQ(vesk::wlan_cipher_suite(vesk::wlan_cipher_ccmp, 1), 0x000fac04u);
  EXPECT_EQ(vesk::wlan_cipher_suite(vesk::wlan_cipher_tkip, 0), 0x0050f202u);
  EXPECT_EQ(vesk::wlan_akm_suite(vesk::wlan_handshake_psk, 1), 0x000fac02u);
  EXPECT_EQ(vesk::wlan_akm_suite(vesk::wlan_handshake_8021x, 0), 0x0050f201u);
  EXPECT_EQ(vesk::wlan_cipher_kind(0x000fac05), vesk::wlan_cipher_wep);
  EXPECT_EQ(vesk::wlan_cipher_kind(0x0050f209), vesk::wlan_cipher_unknown);
}

}  // namespace
}  // namespace wlan_test
