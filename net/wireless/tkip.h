// TKIP: per-frame ARC4 keys mixed from the temporal key, the transmitter
// address and the 48-bit sequence counter, with the Michael integrity code
// over the payload and a CRC-32 integrity value.
#pragma once

#include "core.h"
#include "net/wireless/protected_frame.h"
#include "net/wireless/security.h"

namespace vesk {

constexpr size_t tkip_key_length = 32;  // temporal key 16, two Michael keys 8 each
constexpr size_t tkip_iv_length = 8;
constexpr size_t michael_length = 8;
constexpr size_t tkip_icv_length = 4;
constexpr size_t tkip_overhead = tkip_iv_length + michael_length + tkip_icv_length;
constexpr size_t tkip_per_frame_key_length = 16;
// The largest sequence counter; a key that reaches it sends nothing more.
constexpr u64 tkip_counter_limit = (u64{1} << 48) - 1;

// Where the key's parts sit: the access point's Michael key checks what it
// sends, ours signs what we send.
constexpr size_t tkip_temporal_key = 0;
constexpr size_t tkip_mic_key_from_ap = 16;
constexpr size_t tkip_mic_key_to_ap = 24;

// The phase-1 key of one transmitter and one IV32.
struct tkip_mix_cache {
  u8 transmitter[6];
  u16 valid;
  u16 ttak[5];
  u32 iv32;
};

// A 48-bit sequence counter: IV32 the high 32 bits, IV16 the low 16.
struct tkip_counter {
  u32 iv32;
  u16 iv16;
};

struct tkip_state {
  u8 key[tkip_key_length];
  tkip_counter transmit;
  tkip_mix_cache transmit_mix;
  tkip_counter receive[protected_frame::traffic_classes];
  tkip_mix_cache receive_mix;
};

inline u64 tkip_counter_value(tkip_counter c) { return u64{c.iv32} << 16 | c.iv16; }

[[nodiscard]] u16 tkip_sbox(u16 x);
// Recomputes the phase-1 key unless the cache holds it for this
// transmitter and IV32.
void tkip_mix_phase1(tkip_mix_cache* cache, const u8* temporal_key, const u8* transmitter, u32 iv32);
void tkip_mix_phase2(const tkip_mix_cache* cache, const u8* temporal_key, u16 iv16,
                     u8 per_frame_key[tkip_per_frame_key_length]);

// Michael over a byte stream, fed in pieces of any length.
struct michael_context {
  u32 left;
  u32 right;
  u8 pending[4];
  u32 pending_length;
};
void michael_start(michael_context* context, const u8* key);
void michael_feed(michael_context* context, const void* data, size_t length);
void michael_finish(michael_context* context, u8 mic[michael_length]);
// The frame's code: Michael over destination, source, priority and three
// zero bytes, then the data.
void michael_mic(const u8* key, const u8* destination, const u8* source, u8 priority, const void* data,
                 size_t length, u8 mic[michael_length]);

// Takes the 32-byte key and, when given, the 8-byte receive sequence
// counter (least significant byte first) for every traffic class; the
// transmit counter starts at 0. Any other key length: the invalid-argument
// error, and the state is left as it was.
[[nodiscard]] int tkip_setup(tkip_state* state, const void* key, size_t key_length, const void* rsc);
// A protected copy of a whole frame, or none (out of memory, counter
// exhausted, a frame the ciphers do not handle). The input stays the
// caller's.
[[nodiscard]] iochunk* tkip_protect(tkip_state* state, const iochunk* frame);
// The plain copy, or none for a frame that is short, replayed or fails
// either integrity check; the receive counter moves only for a frame that
// passed them.
[[nodiscard]] iochunk* tkip_unprotect(tkip_state* state, const iochunk* frame);

// A fragment (more-fragments set or a fragment number) is opened with its
// ICV checked and keeps its share of the MSDU and Michael code; the code
// is checked on the rebuilt frame: its copy without the code, or none.
[[nodiscard]] iochunk* tkip_check_msdu(const tkip_state* state, const iochunk* frame);

// The cipher record (algorithm 2) over the state above.
[[nodiscard]] int tkip_init(wlan_cipher* crypto, const void* key, int key_length, const void* rsc);
[[nodiscard]] iochunk_handle tkip_encrypt(wlan_cipher* crypto, const iochunk* frame);
[[nodiscard]] iochunk_handle tkip_decrypt(wlan_cipher* crypto, const iochunk* frame);
[[nodiscard]] iochunk_handle tkip_reassembled(wlan_cipher* crypto, const iochunk* frame);
inline constexpr wlan_cipher tkip_cipher = {
    .algorithm = wlan_cipher_tkip,
    .init = tkip_init,
    .encrypt = tkip_encrypt,
    .decrypt = tkip_decrypt,
    .priv_size = sizeof(tkip_state),
    .priv = nullptr,
    .reassembled = tkip_reassembled,
};

}  // namespace vesk
