// The 802.11 ciphers and key handshakers, in the order security selection
// prefers them.
#include "net/wireless/ccmp.h"
#include "net/wireless/tkip.h"
#include "net/wireless/wpa.h"
#include "wireless.h"

namespace vesk {

constexpr wlan_cipher wlan_cipher_records[] = {
    wep_cipher,
    ccmp_cipher,
    tkip_cipher,
};

constinit table<wlan_cipher> wlan_ciphers = wlan_cipher_records;

constexpr wlan_handshake wlan_handshake_records[] = {
    wlan_keyless_handshaker,
    wpa_psk_handshaker,
};

constinit table<wlan_handshake> wlan_handshakes = wlan_handshake_records;

}  // namespace vesk
