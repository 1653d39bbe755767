// The access point's side of the WPA key handshakes, built on the host's
// OpenSSL libcrypto (through wpa_reference.h), never on the product's
// cryptography: it derives the PMK and PTK itself, signs and checks the
// EAPOL-Key MICs, wraps or encrypts the group key, and keeps its own
// replay counter. Frames in and out are whole EAPOL frames (the 4-byte
// header first).
#pragma once

#include <cstdint>
#include <string>

#include "support/wpa_reference.h"

namespace wpa_ref {

struct authenticator_config {
  bool rsn = true;            // WPA2 (RSN element, descriptor 2) or WPA (254)
  bool tkip = false;          // pairwise and group cipher: TKIP, else CCMP
  std::string passphrase = "correct horse battery";
  std::string ssid = "vesk-wpa";
  bytes bssid = unhex("02aabbccdd01");
  // Non-empty: the ANonce of every message 1, else a random one.
  bytes anonce;
};

class wpa_authenticator {
 public:
  explicit wpa_authenticator(const authenticator_config& config);

  const authenticator_config& config() const { return config_; }
  // The RSN or WPA element of the beacon (id and length first).
  bytes element() const;
  // The descriptor version: 2 (HMAC-SHA1, AES key wrap) for CCMP, 1
  // (HMAC-MD5, ARC4) for TKIP.
  uint16_t version() const { return config_.tkip ? 1 : 2; }

  // The station this handshake is with.
  void set_station(const bytes& address) { station_ = address; }
  // The element the station sent in its association request, which
  // message 2 must repeat; empty: the beacon's own.
  void set_station_element(const bytes& element) { station_element_ = element; }

  bytes message1();
  // Checks message 2 and derives the PTK from its SNonce; false when its
  // MIC does not check out under the pass-phrase's PMK or it is not a
  // message 2 of this handshake.
  bool accept_message2(const bytes& eapol);
  // Message 3 (with the GTK for RSN, wrapped with the KEK).
  bytes message3();
  bool accept_message4(const bytes& eapol);
  // A group key message with a new GTK (or with `gtk` when given), whose
  // RSC says the last packet number sent under it.
  bytes group_message(const bytes& gtk = {}, uint64_t rsc = 0);
  bool accept_group_reply(const bytes& eapol);

  // Signs a descriptor built by a test, for frames with chosen faults:
  // with the PTK's KCK, or with the KCK given.
  bytes sign(bytes eapol, const bytes& kck = {}) const;
  // Builds an EAPOL-Key frame from its fields.
  bytes frame(uint16_t info, uint16_t key_length, uint64_t replay, const bytes& nonce, const bytes& key_data,
              const bytes& iv = {}, const bytes& rsc = {}) const;

  uint64_t replay_counter() const { return replay_; }
  const bytes& anonce() const { return anonce_; }
  const bytes& snonce() const { return snonce_; }
  const bytes& ptk() const { return ptk_; }
  const bytes& gtk() const { return gtk_; }
  const bytes& pmk() const { return pmk_; }
  // The temporal key for the data ciphers: 16 bytes for CCMP, 32 for TKIP
  // (with its two Michael keys).
  bytes pairwise_key() const;
  // Why the last accept_* refused, for test messages.
  const std::string& refusal() const { return refusal_; }

 private:
  bool check_mic(const bytes& eapol) const;
  bool parse_reply(const bytes& eapol, uint16_t must_have, uint16_t must_not_have);

  authenticator_config config_;
  bytes station_;
  bytes station_element_;
  bytes pmk_;
  bytes anonce_;
  bytes snonce_;
  bytes ptk_;
  bytes gtk_;
  uint64_t replay_ = 0;
  std::string refusal_;
};

// Key information bits, spelled out for tests.
enum : uint16_t {
  key_info_pairwise = 0x0008,
  key_info_install = 0x0040,
  key_info_ack = 0x0080,
  key_info_mic = 0x0100,
  key_info_secure = 0x0200,
  key_info_encrypted = 0x1000,
};

}  // namespace wpa_ref
