// The PSK handshaker: the station's own security element, the pairwise
// master key from the "key" pass-phrase and the SSID, and the key
// handshake's progress for the association process.
#include "core.h"
#include "crypto.h"
#include "net/wireless/assoc.h"
#include "net/wireless/security.h"
#include "net/wireless/wpa.h"
#include "settings.h"

namespace vesk {

namespace {

constexpr size_t max_passphrase = 64;
constexpr int pbkdf2_iterations = 4096;

eapol_key_session* session_of(wlan_device* dev) {
  return static_cast<eapol_key_session*>(dev->handshaker->priv);
}

}  // namespace

int wpa_psk_init(wlan_device* dev) { return wlan_build_own_element(dev, &dev->own_element); }

int wpa_psk_change_key(wlan_device*) { return 0; }

int wpa_psk_start(wlan_device* dev) {
  // Any text of 1 to 64 characters is a pass-phrase, 64 hexadecimal
  // digits included: this station takes no raw keys.
  char passphrase[max_passphrase + 1];
  int length = cfg_fetch_string(&dev->netdev->settings.block, &setting_key, passphrase, sizeof(passphrase));
  if (length <= 0) {
    crypto_bytes::wipe(passphrase, sizeof(passphrase));
    int rc = error_code(errnum::eacces, errfile_wlan_wpa_psk);
    wlan_deauth_restart(dev, rc);
    return rc;
  }
  if (length > static_cast<int>(max_passphrase)) length = static_cast<int>(max_passphrase);
  u8 pmk[wpa_pmk_length];
  kdf_sha1_pbkdf2(passphrase, static_cast<size_t>(length), dev->essid, strlen(dev->essid), pbkdf2_iterations, pmk,
                  sizeof(pmk));
  crypto_bytes::wipe(passphrase, sizeof(passphrase));
  int rc = wpa_handshake_begin(dev, session_of(dev), pmk, sizeof(pmk));
  crypto_bytes::wipe(pmk, sizeof(pmk));
  return rc;
}

int wpa_psk_step(wlan_device* dev) { return session_of(dev)->state == wpa_state_done ? 1 : 0; }

}  // namespace vesk
