// WEP: ARC4 under a 3-byte initialisation vector with a CRC-32 integrity
// value, and the handshaker of networks without a key handshake.
#pragma once

#include "core.h"
#include "net/wireless/security.h"

namespace vesk {

constexpr size_t wep_iv_length = 3;
constexpr size_t wep_header_length = 4;  // IV and key identifier
constexpr size_t wep_icv_length = 4;
constexpr size_t wep_max_key_length = 16;

extern const wlan_cipher wep_cipher;
extern const wlan_handshake wlan_keyless_handshaker;

[[nodiscard]] int wep_handshake_init(wlan_device* dev);
[[nodiscard]] int wep_change_key(wlan_device* dev);

}  // namespace vesk
