// CCMP: AES in CCM mode over 802.11 data frames, with an 8-byte MIC over
// the masked header and the payload, and a 48-bit packet number against
// replay.
#pragma once

#include "core.h"
#include "crypto.h"
#include "net/wireless/protected_frame.h"
#include "net/wireless/security.h"

namespace vesk {

constexpr size_t ccmp_key_length = 16;
constexpr size_t ccmp_header_length = 8;
constexpr size_t ccmp_mic_length = 8;
constexpr size_t ccmp_overhead = ccmp_header_length + ccmp_mic_length;
constexpr size_t ccmp_nonce_length = 13;
// The largest packet number; a key that reaches it sends nothing more.
constexpr u64 ccmp_pn_limit = (u64{1} << 48) - 1;

struct ccmp_state {
  aes_context aes;
  u64 transmit_pn;
  u64 receive_pn[protected_frame::traffic_classes];
};

// The CBC-MAC of CCM over B0, the additional authentication data and the
// payload (each padded to whole blocks).
void ccmp_cbc_mac(aes_context* aes, const u8 nonce[ccmp_nonce_length], const u8* data, size_t length,
                  const u8* aad, size_t aad_length, u8 mic[ccmp_mic_length]);
// Counter mode from A1 over the data and, when a MIC is given, A0 over it.
void ccmp_ctr(aes_context* aes, const u8 nonce[ccmp_nonce_length], const u8* input, u8* output, size_t length,
              const u8* mic, u8* encrypted_mic);

// Takes the 16-byte key and, when given, the 8-byte receive sequence
// counter (least significant byte first) for every traffic class; the
// transmit packet number starts at 0. Any other key length: the
// invalid-argument error, and the state is left as it was.
[[nodiscard]] int ccmp_setup(ccmp_state* state, const void* key, size_t key_length, const void* rsc);
// A protected copy of a whole frame, or none (out of memory, packet
// numbers exhausted, a frame the ciphers do not handle).
[[nodiscard]] iochunk* ccmp_protect(ccmp_state* state, const iochunk* frame);
// The plain copy, or none for a frame that is short, replayed or forged;
// the receive packet number moves only for a frame that authenticated.
[[nodiscard]] iochunk* ccmp_unprotect(ccmp_state* state, const iochunk* frame);

// The cipher record (algorithm 3) over the state above.
[[nodiscard]] int ccmp_init(wlan_cipher* crypto, const void* key, int key_length, const void* rsc);
[[nodiscard]] iochunk_handle ccmp_encrypt(wlan_cipher* crypto, const iochunk* frame);
[[nodiscard]] iochunk_handle ccmp_decrypt(wlan_cipher* crypto, const iochunk* frame);
inline constexpr wlan_cipher ccmp_cipher = {
    .algorithm = wlan_cipher_ccmp,
    .init = ccmp_init,
    .encrypt = ccmp_encrypt,
    .decrypt = ccmp_decrypt,
    .priv_size = sizeof(ccmp_state),
    .priv = nullptr,
};

}  // namespace vesk
