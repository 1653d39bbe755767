// Security selection: what a network's RSN or WPA element asks for, the
// pluggable ciphers and key handshakers, and the element this station
// sends back.
#pragma once

#include "core.h"

namespace vesk {

struct wlan_device;

// Key handshakes.
enum : int {
  wlan_handshake_none = 0,  // open or WEP
  wlan_handshake_psk = 1,
  wlan_handshake_8021x = 2,
  wlan_handshake_unknown = 3,
};
// Pairwise and group ciphers.
enum : int {
  wlan_cipher_open = 0,
  wlan_cipher_wep = 1,
  wlan_cipher_tkip = 2,
  wlan_cipher_ccmp = 3,
  wlan_cipher_unknown = 4,
};

// A cipher. The table holds the templates; an installed cipher is a heap
// copy of its record with its zero-filled private area behind it in the
// same allocation, pointed to by `priv`.
struct wlan_cipher {
  u32 algorithm;  // wlan_cipher_*
  // Sets the key; `rsc` (the receive sequence counter) may be none.
  int (*init)(wlan_cipher* crypto, const void* key, int key_length, const void* rsc);
  // The protected copy of a whole 802.11 frame, or none; the input stays
  // the caller's.
  iochunk_handle (*encrypt)(wlan_cipher* crypto, const iochunk* frame);
  // The plain copy (protected bit cleared), or none when the frame fails
  // its checks; the input stays the caller's.
  iochunk_handle (*decrypt)(wlan_cipher* crypto, const iochunk* frame);
  u32 priv_size;
  void* priv;
  // A frame rebuilt from fragments this cipher opened one by one: the copy
  // with the integrity code that covers the whole frame checked and
  // removed, or none; the input stays the caller's. May be empty.
  iochunk_handle (*reassembled)(wlan_cipher* crypto, const iochunk* frame);
};

// A key handshaker; installed like a cipher, as a heap copy with its
// zero-filled private area.
struct wlan_handshake {
  u32 protocol;  // wlan_handshake_*
  // As the device prepares to join.
  int (*init)(wlan_device* dev);
  // Once before the association request; may be empty.
  int (*start)(wlan_device* dev);
  // While associated and keys are not done: 1 done, 0 wait, or an error;
  // may be empty.
  int (*step)(wlan_device* dev);
  // After a settings change; an error means the stored key no longer fits
  // and the association must restart.
  int (*change_key)(wlan_device* dev);
  // As the device leaves the network or closes; may be empty.
  void (*stop)(wlan_device* dev);
  u32 priv_size;
  u32 started;
  void* priv;
};

// tables/wlan_security.cpp: ciphers WEP, CCMP, TKIP; handshakers none, PSK.
extern constinit table<wlan_cipher> wlan_ciphers;
extern constinit table<wlan_handshake> wlan_handshakes;

// One entry of a suite map: the suite type (4th selector byte) and kind.
struct wlan_suite_map {
  u8 type;
  int kind;
};

// The version field of the first usable RSN or WPA element between
// `start` and `end` (rsn set for RSN), with the element's end; none.
[[nodiscard]] const u8* wlan_find_security_element(const u8* start, const u8* end, int* rsn, const u8** element_end);
[[nodiscard]] int wlan_parse_security(int rsn, const u8* version, const u8* end, int* handshake, int* cipher);
// From a beacon or probe response (24-byte header and fixed fields on).
[[nodiscard]] int wlan_detect_security(const iochunk* frame, int* handshake, int* cipher);
// Installs a cipher of `kind` in the slot (freeing what was there first);
// kind 0 leaves the slot empty. An init failure leaves the slot empty.
[[nodiscard]] int wlan_install_cipher(wlan_cipher** slot, int kind, const void* key, int key_length,
                                      const void* rsc);
// Clears key material so that no copy outlives its use.
void wlan_wipe(void* area, size_t length);
// Frees the cipher in the slot with its key material wiped; empties it.
void wlan_cipher_free(wlan_cipher** slot);
// Stops (when started) and frees the device's handshaker.
void wlan_handshake_free(wlan_device* dev);
// Suite selectors, big-endian in the u32 (OUI then type): 00-0F-AC for
// RSN, 00-50-F2 for WPA.
u32 wlan_cipher_suite(int kind, int rsn);
u32 wlan_akm_suite(int kind, int rsn);
int wlan_cipher_kind(u32 suite);
// Builds the element of the chosen network's kind into `slot` (freeing
// what was there): the init of the PSK handshaker passes the device's own
// element slot.
[[nodiscard]] int wlan_build_own_element(wlan_device* dev, u8** slot);
// The handshaker of a kind in the table, or none.
const wlan_handshake* wlan_find_handshaker(int kind);

}  // namespace vesk
