// WPA and WPA2 with a pre-shared key through the whole stack: the PTK and
// PSK of the standard's test vectors, the 4-way and group key handshakes
// against the OpenSSL-based access point for WPA2-CCMP and WPA-TKIP, and
// DHCP across the secured link.
#include <cstring>

#include "crypto/csprng.h"
#include "crypto/entropy.h"
#include "drivers/net/dhcp_across.h"
#include "net/wireless/wlan_world.h"
#include "net/wireless/wpa.h"
#include "support/wpa_access_point.h"

namespace wlan_test {
namespace {

using wpa_ref::authenticator_config;
using wpa_ref::hex;
using wpa_ref::unhex;

// --- The key derivations --------------------------------------------------

// IEEE 802.11i, the pass-phrase to PSK mapping test vectors.
TEST(WpaKeys, PassPhrasesGiveTheStandardPsk) {
  struct row {
    const char* passphrase;
    const char* ssid;
    const char* psk;
  } rows[] = {
      {"password", "IEEE", "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e"},
      {"ThisIsAPassword", "ThisIsASSID", "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ",
       "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
  };
  for (const auto& r : rows) {
    uint8_t psk[32];
    vesk::kdf_sha1_pbkdf2(r.passphrase, strlen(r.passphrase), r.ssid, strlen(r.ssid), 4096, psk, 32);
    EXPECT_EQ(hex(psk, 32), r.psk) << r.passphrase;
  }
}

// IEEE 802.11i, the PRF test vectors.
TEST(WpaKeys, ThePrfGivesTheStandardOutput) {
  uint8_t out[64];
  bytes key(20, 0x0b);
  vesk::kdf_sha1_prf(key.data(), key.size(), "prefix", "Hi There", 8, out, 64);
  EXPECT_EQ(hex(out, 64),
            "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee75df78c3d31e0f889f012120c0862beb67753e7439"
            "ae242edb8373698356cf5a");
  vesk::kdf_sha1_prf("Jefe", 4, "prefix-2", "what do ya want for nothing?", 28, out, 32);
  EXPECT_EQ(hex(out, 32), "47c4908e30c947521ad20be9053450ecbea23d3aa604b77326d8b3825ff7475c");
}

// --- The handshake through the stack -------------------------------------------

class Wpa : public WlanTest {
 protected:
  // The SNonce comes from the system random bit generator: it gets noise.
  void SetUp() override {
    WlanTest::SetUp();
    vesk::entropy_reset();
    vesk::csprng_wipe(&vesk::system_csprng);
    auto& noise = vesk::test::state().noise;
    for (int i = 0; i < 4000; i++) noise.push_back(uint8_t(i * 13 + 5));
    vesk::csprng_startup();
    ASSERT_EQ(vesk::csprng_await(), 0);
  }

  wpa_access_point& start_ap(const authenticator_config& keys) {
    ap_ = std::make_unique<wpa_access_point>(*radio, keys);
    radio->wire_peer = [](const bytes& frame) {
      bytes answer = dhcp_across::dhcp_answer(frame);
      return answer.empty() ? std::vector<bytes>{} : std::vector<bytes>{answer};
    };
    return *ap_;
  }

  void join(const authenticator_config& keys, const std::string& passphrase) {
    radio->attach();
    store_text(vesk::setting_key, passphrase);
    store_text(vesk::setting_ssid, keys.ssid);
    ASSERT_EQ(vesk::ndev_open_device(netdev()), 0);
  }

  vesk::eapol_key_session* session() {
    return dev()->handshaker ? static_cast<vesk::eapol_key_session*>(dev()->handshaker->priv) : nullptr;
  }

  void expect_lease() {
    ASSERT_EQ(vesk::ndev_start_configurator(netdev(), vesk::config_method_lookup("dhcp")), 0);
    radio->run_until([this] { return netdev()->configs[0].status != vesk::ndev_config_incomplete; }, 30000);
    EXPECT_EQ(netdev()->configs[0].status, 0);
  }

  void TearDown() override {
    ap_.reset();
    WlanTest::TearDown();
    vesk::csprng_shutdown(0);
  }

  std::unique_ptr<wpa_access_point> ap_;
};

struct network_kind {
  const char* name;
  bool rsn;
  bool tkip;
  int cipher;
};

class WpaKinds : public Wpa, public ::testing::WithParamInterface<network_kind> {};

TEST_P(WpaKinds, HandshakeGroupUpdateAndDhcpAcrossTheSecuredLink) {
  authenticator_config keys;
  keys.rsn = GetParam().rsn;
  keys.tkip = GetParam().tkip;
  wpa_access_point& ap = start_ap(keys);
  join(keys, keys.passphrase);
  ASSERT_TRUE(link_up_within(20000)) << link_text() << "; the access point: " << ap.auth.refusal();
  EXPECT_EQ(ap.message4_accepted, 1);
  EXPECT_TRUE(ap.keys_in);
  ASSERT_NE(dev()->crypto, nullptr);
  EXPECT_EQ(dev()->crypto->algorithm, static_cast<uint32_t>(GetParam().cipher));
  ASSERT_NE(dev()->gcrypto, nullptr);
  EXPECT_EQ(dev()->gcrypto->algorithm, static_cast<uint32_t>(GetParam().cipher));
  // Message 2 carries exactly the element of the association request.
  ASSERT_GE(ap.from_station.size(), 2u);
  const bytes& m2 = ap.from_station[0];
  bytes element(m2.begin() + 99, m2.end());
  const bytes& request = ap.ap.assoc_requests.back();
  ASSERT_GE(element.size(), 22u);
  EXPECT_NE(std::search(request.begin(), request.end(), element.begin(), element.end()), request.end());
  // Both ends derived the same PTK.
  EXPECT_EQ(hex(session()->ptk, 64), hex(ap.auth.ptk()));

  int replies = ap.group_replies;
  ap.rekey_group();
  radio->run_ms(50);
  EXPECT_EQ(ap.group_replies, replies + 1);
  EXPECT_EQ(hex(session()->gtk, ap.auth.gtk().size()), hex(ap.auth.gtk()));

  expect_lease();
  EXPECT_EQ(ap.plain_after_keys, 0);
  EXPECT_EQ(ap.unopened, 0);
  EXPECT_EQ(ap.repeated_pn, 0);
}

INSTANTIATE_TEST_SUITE_P(Networks, WpaKinds,
                         ::testing::Values(network_kind{"Wpa2Ccmp", true, false, vesk::wlan_cipher_ccmp},
                                           network_kind{"WpaTkip", false, true, vesk::wlan_cipher_tkip}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wlan_test
