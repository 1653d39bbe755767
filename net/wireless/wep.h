// WEP: ARC4 under a 3-byte initialisation vector with a CRC-32 integrity
// value, and the handshaker of networks without a key handshake.
#pragma once

#include "core.h"
#include "crypto.h"
#include "net/wireless/security.h"

namespace vesk {

constexpr size_t wep_iv_length = 3;
constexpr size_t wep_header_length = 4;  // IV and key identifier
constexpr size_t wep_icv_length = 4;
constexpr size_t wep_max_key_length = 16;

// Private area of an installed WEP cipher.
struct wep_state {
  u8 seed[wep_iv_length + wep_max_key_length];
  int key_length;
  arc4_context arc4;
};

[[nodiscard]] int wep_init(wlan_cipher* crypto, const void* key, int key_length, const void* rsc);
[[nodiscard]] iochunk_handle wep_encrypt(wlan_cipher* crypto, const iochunk* frame);
[[nodiscard]] iochunk_handle wep_decrypt(wlan_cipher* crypto, const iochunk* frame);
[[nodiscard]] int wep_handshake_init(wlan_device* dev);
[[nodiscard]] int wep_change_key(wlan_device* dev);

// The records of the cipher and handshaker tables.
inline constexpr wlan_cipher wep_cipher = {
    .algorithm = wlan_cipher_wep,
    .init = wep_init,
    .encrypt = wep_encrypt,
    .decrypt = wep_decrypt,
    .priv_size = sizeof(wep_state),
    .priv = nullptr,
};
inline constexpr wlan_handshake wlan_keyless_handshaker = {
    .protocol = wlan_handshake_none,
    .init = wep_handshake_init,
    .start = nullptr,
    .step = nullptr,
    .change_key = wep_change_key,
    .stop = nullptr,
    .priv_size = 0,
    .started = 0,
    .priv = nullptr,
};

}  // namespace vesk
