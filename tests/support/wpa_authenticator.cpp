/*
 * Plays the authenticator's side of the WPA and WPA2 key handshakes, building EAPOL-Key frames and
 * checking the station's replies. The calls go message1, accept_message2, message3,
 * accept_message4, and later group_message and accept_group_reply. The station's address has to be
 * set before accept_message2, which derives the pairwise key that the later signing, checking and
 * wrapping use. Each message sent raises replay_, and a reply must carry that same value. After a
 * refusal, refusal_ holds the reason.
 */
#include "support/wpa_authenticator.h"

#include <openssl/rand.h>

#include <cstring>

namespace wpa_ref {

namespace {

constexpr size_t eapol_header = 4;
// Descriptor type 1, key information 2, key length 2, replay counter 8, nonce 32, IV 16, RSC 8,
// reserved 8, MIC 16 and data length 2 make 95 bytes. The offsets below follow from this order.
constexpr size_t descriptor = 95;
constexpr size_t off_info = eapol_header + 1;
constexpr size_t off_replay = eapol_header + 5;
constexpr size_t off_nonce = eapol_header + 13;
constexpr size_t off_mic = eapol_header + 77;
constexpr size_t off_data_length = eapol_header + 93;

// No bounds check: parse_reply tests the frame's size before its fields are read.
uint16_t be16(const bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint64_t be64(const bytes& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[at + i];
  return v;
}
void put16(bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

bytes random_bytes(size_t n) {
  bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

void append(bytes& to, const bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

wpa_authenticator::wpa_authenticator(const authenticator_config& config)
    : config_(config), pmk_(pbkdf2_sha1(config.passphrase, config.ssid)) {
  // message1 counts up before it sends, so the first frame carries 0x101.
  replay_ = 0x100;
}

bytes wpa_authenticator::element() const {
  // Group, pairwise and AKM suites: one of each, as a small access point
  // offers.
  uint8_t cipher = config_.tkip ? 2 : 4;
  bytes e;
  if (config_.rsn) {
    // The length 20 is version 2, group suite 4, pairwise count and suite 6, AKM count and suite
    // 6, capabilities 2. The WPA form below has 4 bytes of OUI and type more and no capabilities,
    // hence 22.
    e = {48, 20, 1, 0, 0x00, 0x0f, 0xac, cipher, 1, 0, 0x00, 0x0f, 0xac, cipher, 1, 0, 0x00, 0x0f, 0xac, 2, 0, 0};
  } else {
    e = {221, 22, 0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, cipher, 1, 0, 0x00, 0x50, 0xf2, cipher,
         1, 0, 0x00, 0x50, 0xf2, 2};
  }
  return e;
}

bytes wpa_authenticator::frame(uint16_t info, uint16_t key_length, uint64_t replay, const bytes& nonce,
                               const bytes& key_data, const bytes& iv, const bytes& rsc) const {
  // The last two bytes are the body length, filled in at the end when the size is known.
  bytes f = {1, 3, 0, 0};
  f.push_back(config_.rsn ? 2 : 254);
  put16(f, info);
  put16(f, key_length);
  for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(replay >> (8 * i)));
  bytes n = nonce;
  // Pads an empty nonce with zeros to the fixed field width; the IV and RSC are treated alike.
  n.resize(32);
  append(f, n);
  bytes v = iv;
  v.resize(16);
  append(f, v);
  bytes r = rsc;
  r.resize(8);
  append(f, r);
  f.insert(f.end(), 8 + 16, 0);  // reserved, MIC
  put16(f, static_cast<uint16_t>(key_data.size()));
  append(f, key_data);
  uint16_t body = static_cast<uint16_t>(f.size() - eapol_header);
  f[2] = static_cast<uint8_t>(body >> 8);
  f[3] = static_cast<uint8_t>(body);
  return f;
}

// The MIC covers the whole frame with its own field zeroed. An empty given_kck means the first 16
// bytes of the current PTK, so a PTK must have been derived by then; another key can be passed to
// sign with that instead.
bytes wpa_authenticator::sign(bytes eapol, const bytes& given_kck) const {
  std::fill(eapol.begin() + off_mic, eapol.begin() + off_mic + 16, 0);
  bytes kck = given_kck.empty() ? bytes(ptk_.begin(), ptk_.begin() + 16) : given_kck;
  bytes mic = version() == 2 ? hmac_sha1(kck, eapol) : hmac_md5(kck, eapol);
  // HMAC-SHA1 gives 20 bytes, of which the field takes the first 16.
  std::copy(mic.begin(), mic.begin() + 16, eapol.begin() + off_mic);
  return eapol;
}

bool wpa_authenticator::check_mic(const bytes& eapol) const {
  bytes zeroed = eapol;
  std::fill(zeroed.begin() + off_mic, zeroed.begin() + off_mic + 16, 0);
  bytes kck(ptk_.begin(), ptk_.begin() + 16);
  bytes mic = version() == 2 ? hmac_sha1(kck, zeroed) : hmac_md5(kck, zeroed);
  return std::equal(mic.begin(), mic.begin() + 16, eapol.begin() + off_mic);
}

// Goes out without a MIC, as there is no pairwise key before the station's nonce is known.
bytes wpa_authenticator::message1() {
  anonce_ = config_.anonce.empty() ? random_bytes(32) : config_.anonce;
  ++replay_;
  return frame(static_cast<uint16_t>(version() | key_info_pairwise | key_info_ack), config_.tkip ? 32 : 16, replay_,
               anonce_, {});
}

// The refusals use the comma operator: the reason is stored, then false is returned. The size test
// comes first because the later ones read fixed offsets. A message 2 with a 22-byte element is 4 +
// 95 + 22 = 121 bytes long and must state a body length of 117.
bool wpa_authenticator::parse_reply(const bytes& eapol, uint16_t must_have, uint16_t must_not_have) {
  refusal_.clear();
  if (eapol.size() < eapol_header + descriptor || eapol[1] != 3) return refusal_ = "not an EAPOL-Key frame", false;
  // The EAPOL header's body length counts every byte behind it.
  if (be16(eapol, 2) != eapol.size() - eapol_header) return refusal_ = "EAPOL body length", false;
  if (eapol.size() < eapol_header + descriptor + be16(eapol, off_data_length)) return refusal_ = "truncated", false;
  uint16_t info = be16(eapol, off_info);
  if ((info & must_have) != must_have || (info & must_not_have)) return refusal_ = "key information", false;
  if ((info & 7) != version()) return refusal_ = "descriptor version", false;
  // Equality, not just a lower bound, so a reply to an earlier message is refused once a newer one
  // has been built.
  if (be64(eapol, off_replay) != replay_) return refusal_ = "replay counter", false;
  return true;
}

bool wpa_authenticator::accept_message2(const bytes& eapol) {
  if (!parse_reply(eapol, key_info_pairwise | key_info_mic, key_info_ack | key_info_install)) return false;
  bytes snonce(eapol.begin() + off_nonce, eapol.begin() + off_nonce + 32);
  // The MIC can only be checked with a key derived from the nonce in this very frame, so the PTK
  // is replaced first and put back if the MIC is wrong.
  bytes saved = ptk_;
  ptk_ = ::wpa_ref::ptk(pmk_, config_.bssid, station_, anonce_, snonce);
  if (!check_mic(eapol)) {
    ptk_ = saved;
    refusal_ = "MIC";
    return false;
  }
  bytes data(eapol.begin() + eapol_header + descriptor, eapol.end());
  // The station must repeat the element from its association request, which shows that its choice
  // of ciphers was not altered on the way. Without a recorded one, our own element is expected.
  if (data != (station_element_.empty() ? element() : station_element_)) {
    refusal_ = "element " + hex(data);
    return false;
  }
  snonce_ = snonce;
  return true;
}

bytes wpa_authenticator::message3() {
  ++replay_;
  // A group key that already exists is handed out again, not replaced.
  if (gtk_.empty()) gtk_ = random_bytes(config_.tkip ? 32 : 16);
  bytes kek(ptk_.begin() + 16, ptk_.begin() + 32);
  uint16_t info = static_cast<uint16_t>(version() | key_info_pairwise | key_info_install | key_info_ack |
                                        key_info_mic);
  bytes data = element();
  // WPA sends its element unencrypted and without a group key, which follows through
  // group_message.
  if (!config_.rsn) return sign(frame(info, 32, replay_, anonce_, data));
  bytes kde = {221, static_cast<uint8_t>(6 + gtk_.size()), 0x00, 0x0f, 0xac, 1, 1, 0};
  append(kde, gtk_);
  append(data, kde);
  // Key wrap wants whole 8-byte blocks: the padding is 0xdd then zeros.
  if (data.size() % 8) {
    data.push_back(0xdd);
    while (data.size() % 8) data.push_back(0);
  }
  info |= key_info_secure | key_info_encrypted;
  return sign(frame(info, config_.tkip ? 32 : 16, replay_, anonce_, aes_wrap(kek, data)));
}

bool wpa_authenticator::accept_message4(const bytes& eapol) {
  // The secure bit is required under RSN only, where message 3 has already delivered the group
  // key.
  uint16_t must = static_cast<uint16_t>(key_info_pairwise | key_info_mic | (config_.rsn ? key_info_secure : 0));
  if (!parse_reply(eapol, must, key_info_ack | key_info_install)) return false;
  if (!check_mic(eapol)) return refusal_ = "MIC", false;
  if (be16(eapol, off_data_length) != 0) return refusal_ = "key data in message 4", false;
  return true;
}

bytes wpa_authenticator::group_message(const bytes& gtk, uint64_t rsc_value) {
  ++replay_;
  gtk_ = gtk.empty() ? random_bytes(config_.tkip ? 32 : 16) : gtk;
  bytes kek(ptk_.begin() + 16, ptk_.begin() + 32);
  uint16_t info = static_cast<uint16_t>(version() | key_info_ack | key_info_mic | key_info_secure);
  // Least significant byte first.
  bytes rsc(8, 0);
  // A packet number has 48 bits, so the last two bytes stay zero: 0x0102 is sent as 02 01 00 00 00
  // 00 00 00.
  for (int i = 0; i < 6; ++i) rsc[i] = static_cast<uint8_t>(rsc_value >> (8 * i));
  if (config_.rsn) {
    bytes data = {221, static_cast<uint8_t>(6 + gtk_.size()), 0x00, 0x0f, 0xac, 1, 1, 0};
    append(data, gtk_);
    // A generated key needs no padding, as 8 + 16 and 8 + 32 are whole blocks; a key given by the
    // test may.
    if (data.size() % 8) {
      data.push_back(0xdd);
      while (data.size() % 8) data.push_back(0);
    }
    info |= key_info_encrypted;
    return sign(frame(info, 0, replay_, {}, aes_wrap(kek, data), {}, rsc));
  }
  // WPA: the GTK itself, under ARC4 keyed with the key IV and the KEK.
  bytes iv = random_bytes(16);
  bytes key = iv;
  append(key, kek);
  bytes encrypted = version() == 1 ? rc4(key.data(), key.size(), 256, gtk_) : aes_wrap(kek, gtk_);
  return sign(frame(static_cast<uint16_t>(info | 0x0010), static_cast<uint16_t>(gtk_.size()), replay_, {}, encrypted,
                    iv, rsc));
}

bool wpa_authenticator::accept_group_reply(const bytes& eapol) {
  // The pairwise bit must be clear, which tells this reply from messages 2 and 4.
  if (!parse_reply(eapol, key_info_mic | key_info_secure, key_info_ack | key_info_pairwise)) return false;
  if (!check_mic(eapol)) return refusal_ = "MIC", false;
  return true;
}

bytes wpa_authenticator::pairwise_key() const {
  // The PTK holds the 16-byte KCK, the 16-byte KEK and then the data key: bytes 32 to 47 for CCMP,
  // 32 to 63 for TKIP.
  return bytes(ptk_.begin() + 32, ptk_.begin() + (config_.tkip ? 64 : 48));
}

}  // namespace wpa_ref
