// The station's side of the WPA key handshake over EAPOL-Key: the 4-way
// handshake that derives the pairwise transient key from the pairwise
// master key, and the group key handshake; and the PSK handshaker that
// takes the master key from the "key" pass-phrase.
#pragma once

#include "core.h"
#include "net/wireless/security.h"
#include "net/wireless/wlan.h"

namespace vesk {

// The EAPOL-Key descriptor: 95 bytes before the key data, big-endian.
constexpr size_t eapol_key_descriptor_length = 95;
enum : size_t {
  eapol_key_off_type = 0,
  eapol_key_off_info = 1,
  eapol_key_off_key_length = 3,
  eapol_key_off_replay = 5,
  eapol_key_off_nonce = 13,
  eapol_key_off_iv = 45,
  eapol_key_off_rsc = 61,
  eapol_key_off_reserved = 69,
  eapol_key_off_mic = 77,
  eapol_key_off_data_length = 93,
};
enum : u8 { eapol_key_type_rsn = 2, eapol_key_type_wpa = 254 };
// Key information bits.
enum : u16 {
  eapol_key_info_version = 0x0007,
  eapol_key_info_pairwise = 0x0008,
  eapol_key_info_install = 0x0040,
  eapol_key_info_ack = 0x0080,
  eapol_key_info_mic = 0x0100,
  eapol_key_info_secure = 0x0200,
  eapol_key_info_encrypted = 0x1000,
};
constexpr size_t wpa_nonce_length = 32;
constexpr size_t wpa_pmk_length = 32;
constexpr size_t wpa_ptk_length = 64;
constexpr size_t wpa_max_gtk_length = 32;
constexpr size_t eapol_key_mic_length = 16;
// Where the PTK's parts sit.
constexpr size_t wpa_ptk_kck = 0;
constexpr size_t wpa_ptk_kek = 16;
constexpr size_t wpa_ptk_tk = 32;
constexpr u64 wpa_no_replay_counter = ~u64{0};

// A descriptor in host order.
struct eapol_key_fields {
  u8 type;
  u16 info;
  u16 key_length;
  u64 replay_counter;
  u8 nonce[wpa_nonce_length];
  u8 iv[16];
  u8 rsc[8];
  u8 reserved[8];
  u8 mic[eapol_key_mic_length];
  u16 data_length;
};
void eapol_key_parse(const u8* descriptor, eapol_key_fields* out);
void eapol_key_store(const eapol_key_fields* fields, u8* descriptor);

enum : int {
  wpa_state_idle = 0,
  wpa_state_started = 1,
  wpa_state_negotiating = 2,
  wpa_state_done = 3,
};

// One handshake: the private area of the PSK handshaker.
struct eapol_key_session {
  wlan_device* dev;
  u8 pmk[wpa_pmk_length];
  int pmk_length;
  int state;  // wpa_state_*
  // The last counter of a frame whose MIC checked out; none at first.
  u64 replay_counter;
  u32 pairwise_kind;
  u32 group_kind;  // unknown until message 3 names it
  u8 ptk[wpa_ptk_length];
  u8 gtk[wpa_max_gtk_length];
  u8 anonce[wpa_nonce_length];
  u8 snonce[wpa_nonce_length];
  int snonce_valid;
  // The access point's RSN or WPA element from its beacon, from the
  // version field on.
  u8* ap_element;
  int ap_element_length;
  int ap_element_rsn;
  list_node list;  // in wpa_handshake_list
  // A message 1 derives a candidate PTK, which becomes the PTK above only
  // under a message 3 whose MIC it checks: a forged message 1 (it has no
  // MIC) can then not take the KCK that group messages are checked with.
  // `message1_counter` is that message's replay counter, which message 3
  // must pass.
  u8 tptk[wpa_ptk_length];
  int tptk_valid;
  int ptk_valid;
  u64 message1_counter;
  // The temporal key of the PTK above and the GTK above are the ones
  // installed: a repeated message 3 or group message then leaves the
  // ciphers, and their packet numbers, as they are.
  int ptk_installed;
  int gtk_length;
};

struct eapol_key_protection {
  u32 version;
  void (*mic)(const u8* kck, const void* data, size_t length, u8 out[eapol_key_mic_length]);
  // Decrypts the key data in place; the length may shrink.
  int (*decrypt)(const u8* kek, const u8* iv, u8* data, u16* length);
};

// The protections of the two descriptor versions (2: HMAC-SHA1 and AES
// key wrap; 1: HMAC-MD5 and ARC4), fixed by the standard; none for any
// other version.
[[nodiscard]] const eapol_key_protection* eapol_key_protection_find(u32 version);

extern constinit list_node wpa_handshake_list;

// The EAPOL handler of packet type 3; consumes the buffer.
int wpa_key_receive(iochunk_handle chunk, network_device* netdev, const void* ll_dest, const void* ll_source,
                    u32 ll_flags);
[[nodiscard]] int wpa_handshake_begin(wlan_device* dev, eapol_key_session* session, const u8* pmk, int pmk_length);
void wpa_handshake_end(wlan_device* dev);

// A buffer holding a zeroed descriptor with room for the key data behind
// it and headroom for the EAPOL and link headers; none when memory runs
// out.
[[nodiscard]] iochunk_handle eapol_key_alloc(size_t key_data_length);
// Adds the EAPOL header, the MIC when a protection is given, and sends the
// frame to the access point.
[[nodiscard]] int eapol_key_send(iochunk_handle chunk, eapol_key_session* session,
                                 const eapol_key_protection* protection);
[[nodiscard]] int eapol_key_reply(eapol_key_session* session, const eapol_key_fields* received, int rsn,
                                  const eapol_key_protection* protection);
[[nodiscard]] int wpa_install_gtk(eapol_key_session* session, const u8* start, const u8* end, const u8* rsc);

// The PSK handshaker (protocol 1).
[[nodiscard]] int wpa_psk_init(wlan_device* dev);
[[nodiscard]] int wpa_psk_start(wlan_device* dev);
[[nodiscard]] int wpa_psk_step(wlan_device* dev);
// A changed pass-phrase takes effect at the next association.
[[nodiscard]] int wpa_psk_change_key(wlan_device* dev);
inline constexpr wlan_handshake wpa_psk_handshaker = {
    .protocol = wlan_handshake_psk,
    .init = wpa_psk_init,
    .start = wpa_psk_start,
    .step = wpa_psk_step,
    .change_key = wpa_psk_change_key,
    .stop = wpa_handshake_end,
    .priv_size = sizeof(eapol_key_session),
    .started = 0,
    .priv = nullptr,
};

}  // namespace vesk
