// WPA and WPA2 with a pre-shared key through the whole stack: the PTK and
// PSK of the standard's test vectors, the 4-way and group key handshakes
// against the OpenSSL-based access point for WPA2-CCMP and WPA-TKIP, and
// DHCP across the secured link.
#include <cstring>

#include "boot/image.h"
#include "core/fetcher.h"
#include "core/heap.h"
#include "core/jobmon.h"
#include "core/uri.h"
#include "crypto/csprng.h"
#include "crypto/entropy.h"
#include "drivers/net/dhcp_across.h"
#include "net/wireless/wlan_world.h"
#include "net/wireless/wpa.h"
#include "net/wireless/ccmp.h"
#include "net/wireless/tkip.h"
#include "support/wpa_access_point.h"
#include "support/temp_file.h"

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

// The two key descriptor versions against OpenSSL's HMAC and ARC4 and
// the RFC 3394 key wrap vector.
TEST(WpaKeys, DescriptorVersionsProtectAsTheStandardSays) {
  vesk::heap_init();
  bytes kck = unhex("00112233445566778899aabbccddeeff");
  bytes frame(121, 0);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 3);
  uint8_t mic[16];
  const vesk::eapol_key_protection* v2 = vesk::eapol_key_protection_find(2);
  const vesk::eapol_key_protection* v1 = vesk::eapol_key_protection_find(1);
  ASSERT_NE(v2, nullptr);
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(vesk::eapol_key_protection_find(3), nullptr);
  v2->mic(kck.data(), frame.data(), frame.size(), mic);
  EXPECT_EQ(hex(mic, 16), hex(wpa_ref::hmac_sha1(kck, frame)).substr(0, 32));
  v1->mic(kck.data(), frame.data(), frame.size(), mic);
  EXPECT_EQ(hex(mic, 16), hex(wpa_ref::hmac_md5(kck, frame)));

  bytes kek = unhex("000102030405060708090a0b0c0d0e0f");
  bytes wrapped = unhex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
  uint16_t length = static_cast<uint16_t>(wrapped.size());
  ASSERT_EQ(v2->decrypt(kek.data(), nullptr, wrapped.data(), &length), 0);
  EXPECT_EQ(hex(wrapped.data(), length), "00112233445566778899aabbccddeeff");
  bytes bad = unhex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe6");
  length = static_cast<uint16_t>(bad.size());
  EXPECT_EQ(v2->decrypt(kek.data(), nullptr, bad.data(), &length), vesk::error_code(errnum::einval, vesk::errfile_wlan_wpa));
  length = 20;
  EXPECT_LT(v2->decrypt(kek.data(), nullptr, bad.data(), &length), 0) << "not whole blocks";

  bytes iv = unhex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
  bytes gtk(32, 0x5a), data = gtk;
  bytes key = iv;
  key.insert(key.end(), kek.begin(), kek.end());
  bytes expected = wpa_ref::rc4(key.data(), key.size(), 256, gtk);
  length = 32;
  ASSERT_EQ(v1->decrypt(kek.data(), iv.data(), data.data(), &length), 0);
  EXPECT_EQ(hex(data), hex(expected));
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

  // The access point's wire: a DHCP server, and a TFTP server at the same
  // address that answers ARP and serves `tftp_file` in 512-byte blocks.
  wpa_access_point& start_ap(const authenticator_config& keys) {
    ap_ = std::make_unique<wpa_access_point>(*radio, keys);
    radio->wire_peer = [this](const bytes& frame) { return wire_answer(frame); };
    return *ap_;
  }

  std::vector<bytes> wire_answer(const bytes& frame) {
    bytes dhcp = dhcp_across::dhcp_answer(frame);
    if (!dhcp.empty()) return {dhcp};
    mac_address station;
    std::copy(frame.begin() + 6, frame.begin() + 12, station.begin());
    uint16_t type = read_be16(&frame[12]);
    if (type == 0x0806 && frame.size() >= 14 + 28 && read_be16(&frame[14 + 6]) == 1 &&
        read_be32(&frame[14 + 24]) == dhcp_across::dhcp_server_ip) {
      return {eth_frame(station, dhcp_across::server_mac, 0x0806,
                        arp_packet(2, dhcp_across::server_mac, dhcp_across::dhcp_server_ip, station,
                                   read_be32(&frame[14 + 14])))};
    }
    if (type != 0x0800 || frame.size() < 14 + 28 || frame[14 + 9] != 17) return {};
    const uint8_t* udp = &frame[14 + 20];
    uint16_t sport = read_be16(udp), dport = read_be16(udp + 2);
    uint16_t opcode = read_be16(udp + 8);
    size_t block = 0;
    if (dport == 69 && opcode == 1) {
      tftp_client_port = sport;
      ++tftp_requests;
      block = 1;
    } else if (dport == tftp_server_port && opcode == 4) {
      block = read_be16(udp + 10) + 1u;
      if ((block - 1) * 512 > tftp_file.size()) return {};  // the last one acknowledged
    } else {
      return {};
    }
    size_t at = (block - 1) * 512;
    bytes data = {0, 3, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
    data.insert(data.end(), tftp_file.begin() + static_cast<long>(at),
                tftp_file.begin() + static_cast<long>(std::min(at + 512, tftp_file.size())));
    uint32_t to = read_be32(&frame[14 + 12]);
    return {eth_frame(station, dhcp_across::server_mac, 0x0800,
                      ipv4_packet(dhcp_across::dhcp_server_ip, to, 17,
                                  udp_datagram(dhcp_across::dhcp_server_ip, to, tftp_server_port, tftp_client_port,
                                               data)))};
  }

  // Fetches a URI into memory with the system's downloader, the radio
  // running until the download ends; its status in `status`.
  bytes fetch(const std::string& text, int* status) {
    struct owner {
      vesk::refcounter refcnt;
      void* data;
      uint64_t length;
    };
    owner o{{0, vesk::refcounter_free_nothing}, nullptr, 0};
    const int running = vesk::error_code(errnum::einprogress, vesk::errfile_jobmon);
    vesk::jobmon_result = running;
    vesk::uri_parts* uri = vesk::uri_from_text(text.c_str());
    *status = vesk::fetcher_start(&vesk::jobmon_iface, {uri, &o.data, &o.length, &o.refcnt});
    vesk::uri_unref(uri);
    if (*status != 0) return {};
    radio->run_until([&] { return vesk::jobmon_result != running; }, 30000);
    *status = vesk::jobmon_result;
    bytes got(static_cast<uint8_t*>(o.data), static_cast<uint8_t*>(o.data) + o.length);
    (void)vesk::efi_umem_realloc(o.data, 0);
    return got;
  }

  bytes tftp_file;
  uint16_t tftp_client_port = 0;
  static constexpr uint16_t tftp_server_port = 3000;
  int tftp_requests = 0;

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

  // The DHCP message types tshark finds on the air, in order.
  static std::string dhcp_types(const std::string& path, const std::string& options) {
    std::string out = run_output("tshark -n -r " + path + " " + options + " -Y dhcp -T fields -e dhcp.option.dhcp 2>/dev/null");
    std::string types;
    for (const std::string& line : lines_of(out)) types += line + " ";
    return types;
  }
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
  for (size_t i = 0; i < 1900; ++i) tftp_file.push_back(static_cast<uint8_t>(i * 7 + (i >> 8)));
  int status = 1;
  bytes got = fetch("tftp://10.1.0.1/boot.img", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(tftp_requests, 1);
  EXPECT_EQ(hex(got), hex(tftp_file));
  EXPECT_EQ(ap.plain_after_keys, 0);
  EXPECT_EQ(ap.unopened, 0);
  EXPECT_EQ(ap.repeated_pn, 0);
  EXPECT_EQ(netdev()->rx_stats.bad, 0u) << "every frame of the access point opened";

  // tshark, given the pass-phrase and SSID, follows the handshakes and
  // opens the DHCP exchange inside; without them it sees none of it.
  std::string path = vesk::test::temp_file(std::string("wpa_") + GetParam().name + "_air.pcap");
  ASSERT_TRUE(radio->write_pcap(path));
  EXPECT_EQ(dhcp_types(path, ""), "");
  std::string types = dhcp_types(path, "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"" +
                                           keys.passphrase + ":" + keys.ssid + "\"'");
  // The client may ask twice before it takes an offer, as on an open
  // network.
  ASSERT_GE(types.size(), 8u) << types;
  EXPECT_EQ(types.substr(0, 4), "1 2 ") << types;
  EXPECT_EQ(types.substr(types.size() - 4), "3 5 ") << types;
}

INSTANTIATE_TEST_SUITE_P(Networks, WpaKinds,
                         ::testing::Values(network_kind{"Wpa2Ccmp", true, false, vesk::wlan_cipher_ccmp},
                                           network_kind{"WpaTkip", false, true, vesk::wlan_cipher_tkip}),
                         [](const auto& info) { return std::string(info.param.name); });


// Whether the bytes lie anywhere in the system heap, in use or free (the
// free parts are poisoned for the address sanitizer, which this read of
// the raw area steps around).
__attribute__((no_sanitize("address"))) bool in_heap(const bytes& secret) {
  const uint8_t* start = vesk::heap_area_start();
  for (size_t at = 0; at + secret.size() <= vesk::heap_size; ++at) {
    size_t n = 0;
    while (n < secret.size() && start[at + n] == secret[n]) ++n;
    if (n == secret.size()) return true;
  }
  return false;
}

TEST_F(Wpa, ChangingTheKeyKeepsTheLinkAndNoSecretStaysInTheHeap) {
  authenticator_config keys;
  wpa_access_point& ap = start_ap(keys);
  join(keys, keys.passphrase);
  ASSERT_TRUE(link_up_within(20000)) << link_text();
  bytes passphrase(keys.passphrase.begin(), keys.passphrase.end());
  ASSERT_TRUE(in_heap(passphrase)) << "the setting holds it";
  ASSERT_TRUE(in_heap(ap.auth.pmk()));

  // A new pass-phrase, or none, takes effect at the next association; the
  // link stays, and the old one is gone from the heap with its setting.
  store_text(vesk::setting_key, "a different pass-phrase");
  radio->run_ms(100);
  EXPECT_TRUE(vesk::ndev_link_ok(netdev()));
  EXPECT_FALSE(in_heap(passphrase));
  // The next association uses it, and this access point refuses it.
  radio->kick(ap.ap, 3);
  ASSERT_TRUE(radio->run_until([&] { return ap.message2_refused > 0; }, 10000));
  bytes second = {'a', ' ', 'd', 'i', 'f', 'f', 'e', 'r', 'e', 'n', 't'};
  erase(vesk::setting_key);
  radio->run_ms(100);
  EXPECT_FALSE(in_heap(second));

  // Leaving the network takes the PMK, the PTK and the GTK with it.
  vesk::ndev_close_device(netdev());
  EXPECT_FALSE(in_heap(ap.auth.pmk()));
  EXPECT_FALSE(in_heap(bytes(ap.auth.ptk().begin(), ap.auth.ptk().begin() + 16))) << "the KCK";
  EXPECT_FALSE(in_heap(ap.auth.pairwise_key())) << "the temporal key";
  EXPECT_FALSE(in_heap(ap.auth.gtk()));
}

TEST_F(Wpa, WithoutAKeyEveryAttemptEndsInPermissionDenied) {
  authenticator_config keys;
  wpa_access_point& ap = start_ap(keys);
  radio->attach();
  store_text(vesk::setting_ssid, keys.ssid);
  ASSERT_EQ(vesk::ndev_open_device(netdev()), 0);
  radio->run_ms(3000);
  EXPECT_EQ(netdev()->link_status, -int(0x0227608f)) << link_text();
  EXPECT_EQ(link_text().substr(0, 17), "Permission denied");
  EXPECT_TRUE(ap.from_station.empty());
}

// Every pass-phrase of 1 to 64 characters is one, 64 hexadecimal digits
// included (this station takes no raw PSK); and the PTK puts the smaller
// address and the smaller nonce first whichever end has them.
TEST_F(Wpa, PassPhrasesOfOneToSixtyFourCharactersJoin) {
  struct row {
    std::string phrase;
    const char* bssid;  // the station is 02:00:00:00:11:22
    uint8_t anonce;     // every byte
  } rows[] = {
      {"x", "02aabbccdd01", 0x00},
      {std::string(63, 'p'), "020000000001", 0xff},
      {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", "020000000001", 0x00},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.phrase.size());
    TearDown();
    SetUp();
    authenticator_config keys;
    keys.passphrase = r.phrase;
    keys.bssid = unhex(r.bssid);
    keys.anonce = bytes(32, r.anonce);
    wpa_access_point& ap = start_ap(keys);
    join(keys, r.phrase);
    EXPECT_TRUE(link_up_within(20000)) << link_text();
    ASSERT_NE(session(), nullptr);
    EXPECT_EQ(hex(session()->ptk, 64), hex(ap.auth.ptk()));
  }
}

// --- Faults ----------------------------------------------------------------------

// A data frame from the access point to the station, unprotected, with a
// payload of an experimental EtherType that nothing here handles.
bytes ap_data(const wpa_ref::authenticator_config& keys, uint16_t seq, uint8_t fill) {
  bytes f = {0x08, 0x02, 0, 0};
  f.insert(f.end(), station_mac.begin(), station_mac.end());
  f.insert(f.end(), keys.bssid.begin(), keys.bssid.end());
  f.insert(f.end(), {0x02, 0x00, 0x00, 0x0a, 0x0b, 0x0c});
  f.push_back(static_cast<uint8_t>(seq << 4));
  f.push_back(static_cast<uint8_t>(seq >> 4));
  f.insert(f.end(), {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0xb5});
  f.insert(f.end(), 40, fill);
  return f;
}

// Where the handshake stands when a fault is played: the access point
// running it by itself from the start, the station associated with no
// message 1 sent yet, or joined with the keys in (the access point then
// leaves the rest to the script).
enum class stage { automatic, associated, joined };

struct fault_row {
  const char* name;
  bool wpa_tkip;  // else WPA2-CCMP
  stage at;
  std::function<void(class WpaFaults&, wpa_access_point&)> play;
};

class WpaFaults : public Wpa, public ::testing::WithParamInterface<fault_row> {
 public:
  using Wpa::expect_lease;
  using Wpa::session;
  using WlanTest::dev;
  using WlanTest::link_text;
  using WlanTest::netdev;
  using WlanTest::radio;
  size_t heard() { return ap_->from_station.size(); }
  // The station sent a deauthentication with reason 1 (it then starts
  // over, and may be associated again already).
  bool left_with_reason1(size_t since) {
    for (size_t i = since; i < radio->sent.size(); ++i) {
      const bytes& f = radio->sent[i];
      if (f.size() >= 26 && f[0] == 0xc0 && f[24] == 1 && f[25] == 0) return true;
    }
    return false;
  }
  // Sends small frames to the access point through the link layer.
  void send_frames(int n) {
    for (int i = 0; i < n; ++i) {
      vesk::iochunk_handle chunk = vesk::iochunk_new(128);
      vesk::iochunk_reserve(chunk.get(), 64);
      memset(vesk::iochunk_put(chunk.get(), 28), i, 28);
      ASSERT_EQ(vesk::link_transmit(chunk.take(), netdev(), &vesk::arp_frame_handler, dev()->bssid,
                                    netdev()->link_address),
                0);
      run(2);
    }
  }
  void run(uint64_t ms = 20) { radio->run_ms(ms); }
  // Frames the pipeline refused as undecryptable.
  uint32_t undecryptable() {
    const int code = vesk::error_code(errnum::einval, vesk::errfile_wlan_80211, 6);
    for (const auto& slot : netdev()->rx_stats.errors)
      if (slot.count && slot.code == code) return slot.count;
    return 0;
  }
  int station_state() { return session()->state; }
};

const fault_row fault_rows[] = {
    {"WrongPassPhrase", false, stage::automatic,
     [](WpaFaults& t, wpa_access_point& ap) {
       // The access point refuses every message 2 and gives up with reason
       // 15; the station never gets its keys.
       t.radio->run_until([&] { return t.netdev()->link_status == -int(0x0f1f6f95); }, 20000);
       EXPECT_EQ(t.link_text().substr(0, 23), "4-Way Handshake timeout");
       EXPECT_GE(ap.message2_refused, 3);
       EXPECT_EQ(ap.message4_accepted, 0);
       EXPECT_EQ(t.dev()->crypto, nullptr);
       EXPECT_FALSE(vesk::ndev_link_ok(t.netdev()));
     }},
    {"Message3BeforeAnyMessage1", false, stage::associated,
     [](WpaFaults& t, wpa_access_point& ap) {
       // Before message 1 the station's KCK is zeros: a message 3 signed
       // with them, carrying the zero ANonce it would compare with, is
       // dropped without a word and installs nothing.
       bytes m3 = ap.auth.frame(2 | wpa_ref::key_info_pairwise | wpa_ref::key_info_install | wpa_ref::key_info_ack |
                                    wpa_ref::key_info_mic,
                                16, 0x500, bytes(32, 0), ap.auth.element());
       ap.send_eapol(ap.auth.sign(m3, bytes(16, 0)));
       t.run();
       EXPECT_EQ(t.heard(), 0u);
       EXPECT_EQ(t.dev()->crypto, nullptr);
       EXPECT_EQ(t.station_state(), vesk::wpa_state_started);
     }},
    {"BadMicOnMessage3", false, stage::associated,
     [](WpaFaults& t, wpa_access_point& ap) {
       ap.send_eapol(ap.auth.message1());
       t.run();
       ASSERT_EQ(t.heard(), 1u);
       ASSERT_TRUE(ap.auth.accept_message2(ap.from_station[0])) << ap.auth.refusal();
       bytes m3 = ap.auth.message3();
       m3[4 + 77] ^= 0x01;
       ap.send_eapol(m3);
       t.run();
       EXPECT_EQ(t.heard(), 1u) << "no message 4";
       EXPECT_EQ(t.dev()->crypto, nullptr);
       // The forgery moved no counter: the access point's next message 3
       // goes through.
       ap.send_eapol(ap.auth.message3());
       t.run();
       ASSERT_EQ(t.heard(), 2u);
       EXPECT_TRUE(ap.auth.accept_message4(ap.from_station[1])) << ap.auth.refusal();
       EXPECT_NE(t.dev()->crypto, nullptr);
     }},
    {"Message3RepeatingMessage1sCounter", false, stage::associated,
     [](WpaFaults& t, wpa_access_point& ap) {
       // The access point's counter must grow from message 1 to 3.
       ap.send_eapol(ap.auth.message1());
       t.run();
       ASSERT_EQ(t.heard(), 1u);
       ASSERT_TRUE(ap.auth.accept_message2(ap.from_station[0])) << ap.auth.refusal();
       uint64_t counter = ap.auth.replay_counter();
       bytes m3 = ap.auth.message3();
       for (int i = 0; i < 8; ++i) m3[4 + 5 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
       ap.send_eapol(ap.auth.sign(m3));
       t.run();
       EXPECT_EQ(t.heard(), 1u) << "no message 4";
       EXPECT_EQ(t.dev()->crypto, nullptr);
     }},
    {"Message3WithAnotherAnonce", false, stage::associated,
     [](WpaFaults& t, wpa_access_point& ap) {
       ap.send_eapol(ap.auth.message1());
       t.run();
       ASSERT_TRUE(ap.auth.accept_message2(ap.from_station.at(0))) << ap.auth.refusal();
       bytes m3 = ap.auth.message3();
       m3[4 + 13] ^= 0xff;
       ap.send_eapol(ap.auth.sign(m3));
       t.run();
       EXPECT_EQ(t.heard(), 1u) << "no message 4";
       EXPECT_EQ(t.netdev()->link_status, -int(0x0226608f)) << t.link_text();
       EXPECT_TRUE(t.left_with_reason1(0));
     }},
    {"Message3WithAnElementOtherThanTheBeacons", true, stage::associated,
     [](WpaFaults& t, wpa_access_point& ap) {
       // WPA: the element is in the clear in message 3's key data.
       ap.send_eapol(ap.auth.message1());
       t.run();
       ASSERT_TRUE(ap.auth.accept_message2(ap.from_station.at(0))) << ap.auth.refusal();
       bytes m3 = ap.auth.message3();
       m3.back() ^= 0x01;  // the AKM suite: PSK becomes 802.1X
       ap.send_eapol(ap.auth.sign(m3));
       t.run();
       EXPECT_EQ(t.heard(), 1u) << "no message 4";
       EXPECT_EQ(t.netdev()->link_status, -int(0x0226608f)) << t.link_text();
       EXPECT_EQ(t.dev()->crypto, nullptr);
     }},
    {"UnsupportedDescriptorVersion", false, stage::associated,
     [](WpaFaults& t, wpa_access_point& ap) {
       bytes m1 = ap.auth.message1();
       m1[4 + 2] = static_cast<uint8_t>((m1[4 + 2] & ~7) | 3);
       ap.send_eapol(m1);
       t.run();
       EXPECT_EQ(t.heard(), 0u);
       EXPECT_EQ(t.netdev()->link_status, vesk::error_code(errnum::enotsup, vesk::errfile_wlan_wpa, 3));
       EXPECT_TRUE(t.left_with_reason1(0));
     }},
    {"ReplayedMessage3", false, stage::joined,
     [](WpaFaults& t, wpa_access_point& ap) {
       // The very bytes of the message 3 the station answered.
       size_t before = t.heard();
       vesk::wlan_cipher* pairwise = t.dev()->crypto;
       ASSERT_EQ(ap.to_station.size(), 2u);
       bytes old = ap.to_station[1];
       ap.send_eapol(old);
       t.run();
       EXPECT_EQ(t.heard(), before) << "no second message 4";
       EXPECT_EQ(t.dev()->crypto, pairwise);
     }},
    {"Message1WithALowerReplayCounter", false, stage::joined,
     [](WpaFaults& t, wpa_access_point& ap) {
       size_t before = t.heard();
       ap.send_eapol(ap.auth.frame(2 | wpa_ref::key_info_pairwise | wpa_ref::key_info_ack, 16, 0x10,
                                   bytes(32, 0x77), {}));
       t.run();
       EXPECT_EQ(t.heard(), before) << "no message 2";
       EXPECT_EQ(t.station_state(), vesk::wpa_state_done);
       EXPECT_TRUE(vesk::ndev_link_ok(t.netdev()));
     }},
    {"Message3RetransmittedAfterTheKeysAreIn", false, stage::joined,
     [](WpaFaults& t, wpa_access_point& ap) {
       // The access point lost message 4 and sends message 3 again, in the
       // clear as it has not installed its key: the station answers, but
       // keeps its installed keys and packet numbers.
       vesk::wlan_cipher* pairwise = t.dev()->crypto;
       vesk::wlan_cipher* group = t.dev()->gcrypto;
       t.send_frames(3);
       uint64_t pn = static_cast<vesk::ccmp_state*>(pairwise->priv)->transmit_pn;
       ASSERT_EQ(pn, 3u);
       size_t before = t.heard();
       ap.send_eapol(ap.auth.message3(), true);
       t.run();
       ASSERT_EQ(t.heard(), before + 1);
       EXPECT_TRUE(ap.auth.accept_message4(ap.from_station.back())) << ap.auth.refusal();
       EXPECT_EQ(t.dev()->crypto, pairwise);
       EXPECT_EQ(t.dev()->gcrypto, group);
       EXPECT_GT(static_cast<vesk::ccmp_state*>(pairwise->priv)->transmit_pn, pn);
       // Traffic after it: the access point sees no packet number twice.
       t.send_frames(3);
       EXPECT_EQ(ap.repeated_pn, 0);
       EXPECT_EQ(ap.unopened, 0);
       EXPECT_EQ(ap.bridged_count(), 6);
     }},
    {"Message1AgainAfterTheKeysAreIn", false, stage::joined,
     [](WpaFaults& t, wpa_access_point& ap) {
       // A new negotiation, with a fresh SNonce and new keys that both
       // ends then use.
       bytes old_snonce = ap.auth.snonce();
       size_t before = t.heard();
       ap.send_eapol(ap.auth.message1());
       t.run();
       ASSERT_EQ(t.heard(), before + 1);
       ASSERT_TRUE(ap.auth.accept_message2(ap.from_station.back())) << ap.auth.refusal();
       EXPECT_NE(hex(ap.auth.snonce()), hex(old_snonce));
       ap.send_eapol(ap.auth.message3());
       t.run();
       ASSERT_EQ(t.heard(), before + 2);
       EXPECT_TRUE(ap.accept_message4(ap.from_station.back())) << ap.auth.refusal();
       EXPECT_EQ(hex(t.session()->ptk, 64), hex(ap.auth.ptk()));
       t.send_frames(2);
       EXPECT_EQ(ap.unopened, 0);
     }},
    {"ForgedMessage1WithAHugeReplayCounter", false, stage::joined,
     [](WpaFaults& t, wpa_access_point& ap) {
       // Anyone can send a message 1, in the clear. It neither raises the
       // replay counter past the access point's nor replaces the KCK: the
       // access point's next group key update still goes through.
       ap.send_eapol(ap.auth.frame(2 | wpa_ref::key_info_pairwise | wpa_ref::key_info_ack, 16, 0xffffffff0000,
                                   bytes(32, 0x66), {}),
                     true);
       t.run();
       int replies = ap.group_replies;
       ap.automatic = true;
       ap.rekey_group();
       t.run();
       EXPECT_EQ(ap.group_replies, replies + 1);
       EXPECT_EQ(hex(t.session()->gtk, 16), hex(ap.auth.gtk()));
       EXPECT_TRUE(vesk::ndev_link_ok(t.netdev()));
     }},
    {"GroupKeyOfFortyBytes", true, stage::joined,
     [](WpaFaults& t, wpa_access_point& ap) {
       // A WPA group key longer than any cipher's: the station leaves
       // (reason 1) to start over, without answering or installing it.
       int replies = ap.group_replies;
       size_t sent = t.radio->sent.size();
       ap.send_eapol(ap.auth.group_message(bytes(40, 0x5c)));
       t.run();
       EXPECT_EQ(t.netdev()->link_status, vesk::error_code(errnum::einval, vesk::errfile_wlan_wpa));
       EXPECT_TRUE(t.left_with_reason1(sent));
       EXPECT_EQ(ap.group_replies, replies);
       EXPECT_NE(t.session() ? t.session()->gtk_length : 0, 40);
     }},
    {"MichaelFailure", true, stage::joined,
     [](WpaFaults& t, wpa_access_point& ap) {
       // A frame whose ICV holds but whose Michael code was made under
       // another key is dropped as undecryptable; it raises no counter,
       // so a frame with a lower TSC still gets in; the link stays up.
       bytes key = ap.auth.pairwise_key();
       bytes wrong = key;
       wrong[16] ^= 0x40;
       uint32_t good = t.netdev()->rx_stats.good, bad = t.netdev()->rx_stats.bad;
       t.radio->inject(wpa_ref::tkip_protect(wrong, ap_data(ap.auth.config(), 900, 1), 5000, true));
       t.run();
       EXPECT_EQ(t.netdev()->rx_stats.bad, bad + 1);
       EXPECT_EQ(t.netdev()->rx_stats.good, good);
       t.radio->inject(wpa_ref::tkip_protect(key, ap_data(ap.auth.config(), 901, 2), 4000, true));
       t.run();
       EXPECT_EQ(t.netdev()->rx_stats.good, good + 1);
       EXPECT_TRUE(vesk::ndev_link_ok(t.netdev()));
     }},
    {"DisassociatedByTheAccessPoint", false, stage::joined,
     [](WpaFaults& t, wpa_access_point& ap) {
       // The access point drops the station and its keys; the station
       // joins again with a new handshake, and data flows under the new
       // keys.
       ap.automatic = true;
       t.radio->kick(ap.ap, 4, false);
       t.run(2);
       EXPECT_FALSE(vesk::ndev_link_ok(t.netdev()));
       EXPECT_EQ(t.link_text().substr(0, 31), "Disassociated due to inactivity");
       ASSERT_TRUE(t.radio->run_until([&] { return vesk::ndev_link_ok(t.netdev()); }, 20000)) << t.link_text();
       EXPECT_EQ(ap.message4_accepted, 2);
       EXPECT_EQ(hex(t.session()->ptk, 64), hex(ap.auth.ptk()));
       t.send_frames(2);
       EXPECT_EQ(ap.unopened, 0);
       EXPECT_EQ(ap.bridged_count(), 2);
     }},
    {"FragmentedCcmpFrame", false, stage::joined,
     [](WpaFaults& t, wpa_access_point& ap) {
       // Each fragment sealed with its own packet number: the frame is
       // rebuilt and delivered once.
       uint32_t good = t.netdev()->rx_stats.good, bad = t.undecryptable();
       uint64_t pn = 6000;
       for (const bytes& piece : wpa_ref::fragments(ap_data(ap.auth.config(), 910, 4), 3))
         t.radio->inject(wpa_ref::ccmp_protect(ap.auth.pairwise_key(), piece, pn++));
       t.run();
       EXPECT_EQ(t.netdev()->rx_stats.good, good + 1);
       EXPECT_EQ(t.undecryptable(), bad);
     }},
    {"FragmentedTkipFrameCheckedWhole", true, stage::joined,
     [](WpaFaults& t, wpa_access_point& ap) {
       // Michael covers the whole frame, its code at the end of the last
       // fragment: one made under another key is refused once the frame is
       // rebuilt, a good one delivered.
       bytes key = ap.auth.pairwise_key();
       bytes wrong = key;
       wrong[16] ^= 0x40;
       uint32_t good = t.netdev()->rx_stats.good, bad = t.undecryptable();
       for (const bytes& piece : wpa_ref::tkip_protect_fragments(wrong, ap_data(ap.auth.config(), 920, 5), 6000, true, 3))
         t.radio->inject(piece);
       t.run();
       EXPECT_EQ(t.netdev()->rx_stats.good, good);
       EXPECT_EQ(t.undecryptable(), bad + 1);
       for (const bytes& piece : wpa_ref::tkip_protect_fragments(key, ap_data(ap.auth.config(), 921, 6), 7000, true, 3))
         t.radio->inject(piece);
       t.run();
       EXPECT_EQ(t.netdev()->rx_stats.good, good + 1);
       EXPECT_EQ(t.undecryptable(), bad + 1);
       EXPECT_TRUE(vesk::ndev_link_ok(t.netdev()));
     }},
    {"GroupKeyWithARunningCounter", false, stage::joined,
     [](WpaFaults& t, wpa_access_point& ap) {
       // The access point has sent 5000 group frames under the new key:
       // the station's group counter starts there.
       ap.automatic = true;
       int replies = ap.group_replies;
       ap.rekey_group(5000);
       t.run();
       ASSERT_EQ(ap.group_replies, replies + 1);
       bytes eth = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x0a, 0x0b, 0x0c, 0x88, 0xb5};
       eth.insert(eth.end(), 40, 7);
       uint32_t good = t.netdev()->rx_stats.good, bad = t.undecryptable();
       t.radio->inject(ap.group_frame(eth, 5000));
       t.run();
       EXPECT_EQ(t.netdev()->rx_stats.good, good) << "the counter the key came with";
       EXPECT_EQ(t.undecryptable(), bad + 1);
       t.radio->inject(ap.group_frame(eth, 5001));
       t.run();
       EXPECT_EQ(t.netdev()->rx_stats.good, good + 1);
     }},
};

TEST_P(WpaFaults, GivesTheSoundOutcome) {
  const fault_row& row = GetParam();
  authenticator_config keys;
  keys.rsn = !row.wpa_tkip;
  keys.tkip = row.wpa_tkip;
  wpa_access_point& ap = start_ap(keys);
  bool wrong_passphrase = std::string(row.name) == "WrongPassPhrase";
  ap.automatic = row.at != stage::associated;
  join(keys, wrong_passphrase ? "not the pass-phrase" : keys.passphrase);
  if (row.at == stage::joined) {
    ASSERT_TRUE(link_up_within(20000)) << link_text();
    ap.automatic = false;
  } else if (row.at == stage::associated) {
    ASSERT_TRUE(radio->run_until([&] { return ap.ap.associated && session(); }, 10000));
    run();
  }
  row.play(*this, ap);
}

INSTANTIATE_TEST_SUITE_P(Faults, WpaFaults, ::testing::ValuesIn(fault_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wlan_test
