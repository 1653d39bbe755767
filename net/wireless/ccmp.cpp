// CCMP: the nonce and additional authentication data of IEEE 802.11i over
// AES-CCM with an 8-byte MIC and a 2-byte length field.
#include "net/wireless/ccmp.h"

#include "core.h"
#include "crypto.h"

namespace vesk {

namespace {

namespace pf = protected_frame;

constexpr size_t block = 16;
// B0 flags: additional data present, M = 8 ((8 - 2) / 2 << 3), L = 2.
constexpr u8 b0_flags = 0x59;
// A_i flags: L = 2.
constexpr u8 ctr_flags = 0x01;
// Byte 3 of the CCMP header. Sending writes exactly this value, so the key id bits stay 0;
// receiving tests this one bit and ignores the rest.
constexpr u8 key_id_extended_iv = 0x20;
// Two bytes of frame control, 18 of addresses, 2 of sequence control and, with QoS, 2 more.
constexpr size_t max_aad_length = 24;

// Folds one block into the running MAC. A length under 16 leaves the tail of x as it was, which
// equals padding the data with zeros; more than 16 would run past x.
void ccmp_cbc_step(aes_context* aes, u8 x[block], const u8* data, size_t length) {
  for (size_t i = 0; i < length; ++i) x[i] ^= data[i];
  aes_encrypt_block(aes, x, x, block);
}

// The nonce: the priority, the transmitter and the packet number, most
// significant byte first.
void build_nonce(const u8* header, u64 pn, u8 nonce[ccmp_nonce_length]) {
  // The layout is 1 + 6 + 6 = 13 bytes. Sender and receiver must derive the same class from the
  // header, or the MIC fails.
  nonce[0] = pf::traffic_class(header);
  memcpy(nonce + 1, header + pf::address2, 6);
  for (size_t i = 0; i < 6; ++i) nonce[7 + i] = static_cast<u8>(pn >> (8 * (5 - i)));
}

// The header as both ends see it: the bits a retransmission or the power
// state may change are masked, the protected bit is set, and of the
// sequence control only the fragment number stays. Returns its length.
size_t build_aad(const u8* header, size_t header_length, u8 aad[max_aad_length]) {
  // Clears bits 4 to 6, the low subtype bits: 0x98 becomes 0x88, so the QoS bit survives.
  aad[0] = header[pf::frame_control] & 0x8f;
  aad[1] = static_cast<u8>((header[pf::frame_control + 1] &
                            ~(pf::fc1_retry | pf::fc1_power_management | pf::fc1_more_data)) |
                           pf::fc1_protected);
  memcpy(aad + 2, header + pf::address1, 18);
  aad[20] = header[pf::sequence_control] & 0x0f;
  aad[21] = 0;
  if (header_length < pf::qos_header_length) return 22;
  aad[22] = header[pf::qos_control] & 0x0f;
  aad[23] = 0;
  return 24;
}

// Skips byte 2 (zero when sent) and byte 3 (key id). The order is the reverse of the nonce's.
u64 header_pn(const u8* ccmp_header) {
  const u8* h = ccmp_header;
  return u64{h[0]} | u64{h[1]} << 8 | u64{h[4]} << 16 | u64{h[5]} << 24 | u64{h[6]} << 32 | u64{h[7]} << 40;
}

}  // namespace

void ccmp_cbc_mac(aes_context* aes, const u8 nonce[ccmp_nonce_length], const u8* data, size_t length,
                  const u8* aad, size_t aad_length, u8 mic[ccmp_mic_length]) {
  // B0 fills the block exactly: 1 flag byte, 13 of nonce, 2 of payload length.
  u8 x[block];
  x[0] = b0_flags;
  memcpy(x + 1, nonce, ccmp_nonce_length);
  store_be16(x + 14, static_cast<u16>(length));
  aes_encrypt_block(aes, x, x, block);
  // The data blocks: the AAD length, the AAD, zero padding.
  u8 header_blocks[2 * block] = {};
  // With its 2-byte length the data takes 24 or 26 bytes, so it always needs both blocks and never
  // more. Another AAD size must stay within 15 to 30 bytes.
  store_be16(header_blocks, static_cast<u16>(aad_length));
  memcpy(header_blocks + 2, aad, aad_length);
  ccmp_cbc_step(aes, x, header_blocks, block);
  ccmp_cbc_step(aes, x, header_blocks + block, block);
  for (size_t at = 0; at < length; at += block) {
    size_t n = length - at < block ? length - at : block;
    ccmp_cbc_step(aes, x, data + at, n);
  }
  memcpy(mic, x, ccmp_mic_length);
  crypto_bytes::wipe(x, sizeof(x));
}

void ccmp_ctr(aes_context* aes, const u8 nonce[ccmp_nonce_length], const u8* input, u8* output, size_t length,
              const u8* mic, u8* encrypted_mic) {
  u8 a[block];
  u8 s[block];
  a[0] = ctr_flags;
  memcpy(a + 1, nonce, ccmp_nonce_length);
  // Counter 0 is kept for the MIC, so its key stream never covers payload. XOR undoes itself: the
  // receiver passes the encrypted MIC here and gets the plain one back.
  if (mic) {
    store_be16(a + 14, 0);
    aes_encrypt_block(aes, a, s, block);
    for (size_t i = 0; i < ccmp_mic_length; ++i) encrypted_mic[i] = mic[i] ^ s[i];
  }
  // Each 16-byte block takes the next counter; 1500 bytes use 1 to 94, the last one only in part.
  u16 counter = 1;
  for (size_t at = 0; at < length; at += block, ++counter) {
    store_be16(a + 14, counter);
    aes_encrypt_block(aes, a, s, block);
    size_t n = length - at < block ? length - at : block;
    for (size_t i = 0; i < n; ++i) output[at + i] = input[at + i] ^ s[i];
  }
  crypto_bytes::wipe(s, sizeof(s));
}

int ccmp_setup(ccmp_state* state, const void* key, size_t key_length, const void* rsc) {
  if (key_length != ccmp_key_length) return error_code(errnum::einval, errfile_wlan_ccmp);
  // The wipe also resets the transmit and all receive packet numbers. If the key is then refused,
  // the old state is already gone.
  crypto_bytes::wipe(state, sizeof(*state));
  if (int rc = aes_set_key(&state->aes, key, key_length); rc < 0) return rc;
  if (rsc) {
    const u8* r = static_cast<const u8*>(rsc);
    u64 start = 0;
    // Just the first six bytes form the 48-bit number. A frame must exceed it to be accepted;
    // without a counter the start is 0, so number 0 is refused.
    for (size_t i = 0; i < 6; ++i) start |= u64{r[i]} << (8 * i);
    for (u64& pn : state->receive_pn) pn = start;
  }
  return 0;
}

iochunk* ccmp_protect(ccmp_state* state, const iochunk* frame) {
  const u8* in = frame->data;
  size_t length = iochunk_len(frame);
  size_t header = pf::header_length(in, length);
  if (header == 0) return nullptr;
  // A packet number is never used twice under one key: at the end of its
  // range the key sends nothing more.
  if (state->transmit_pn >= ccmp_pn_limit) return nullptr;
  // Taken before the allocation: a failure there wastes a number but can't lead to reuse. The
  // first frame carries 1.
  u64 pn = ++state->transmit_pn;
  iochunk* out = iochunk_alloc(length + ccmp_overhead);
  if (!out) return nullptr;
  u8* o = static_cast<u8*>(iochunk_put(out, length + ccmp_overhead));
  memcpy(o, in, header);
  o[pf::frame_control + 1] |= pf::fc1_protected;
  u8* h = o + header;
  // For packet number 0x010203040506 the eight bytes are 06 05 00 20 04 03 02 01.
  h[0] = static_cast<u8>(pn);
  h[1] = static_cast<u8>(pn >> 8);
  h[2] = 0;
  h[3] = key_id_extended_iv;
  for (size_t i = 0; i < 4; ++i) h[4 + i] = static_cast<u8>(pn >> (16 + 8 * i));

  u8 nonce[ccmp_nonce_length];
  u8 aad[max_aad_length];
  build_nonce(o, pn, nonce);
  size_t aad_length = build_aad(o, header, aad);
  size_t payload = length - header;
  u8 mic[ccmp_mic_length];
  // The MIC covers the plain payload, so it is computed from the input and then encrypted behind
  // the body.
  ccmp_cbc_mac(&state->aes, nonce, in + header, payload, aad, aad_length, mic);
  u8* body = h + ccmp_header_length;
  ccmp_ctr(&state->aes, nonce, in + header, body, payload, mic, body + payload);
  return out;
}

iochunk* ccmp_unprotect(ccmp_state* state, const iochunk* frame) {
  const u8* in = frame->data;
  size_t length = iochunk_len(frame);
  size_t header = pf::header_length(in, length);
  // This also keeps the payload subtraction below from wrapping; an empty payload passes.
  if (header == 0 || length < header + ccmp_overhead) return nullptr;
  const u8* h = in + header;
  if (!(h[3] & key_id_extended_iv)) return nullptr;
  u64 pn = header_pn(h);
  // Each traffic class has its own replay counter, so frames of different priority may overtake
  // each other. Within a class an equal number counts as a replay.
  u64* last = &state->receive_pn[pf::traffic_class(in)];
  if (pn <= *last) return nullptr;

  size_t payload = length - header - ccmp_overhead;
  iochunk_handle out(iochunk_alloc(header + payload));
  if (!out) return nullptr;
  u8* o = static_cast<u8*>(iochunk_put(out.get(), header + payload));
  memcpy(o, in, header);
  // The receive pipeline rereads frame control from this copy; a bit left set would send a rebuilt
  // frame through decryption again.
  o[pf::frame_control + 1] &= static_cast<u8>(~pf::fc1_protected);

  u8 nonce[ccmp_nonce_length];
  u8 aad[max_aad_length];
  build_nonce(in, pn, nonce);
  size_t aad_length = build_aad(in, header, aad);
  const u8* body = h + ccmp_header_length;
  u8 received_mic[ccmp_mic_length];
  // Decryption comes first because the MIC is over plain text. Until the comparison below, the
  // output is unverified and stays in the handle, which frees it on failure.
  ccmp_ctr(&state->aes, nonce, body, o + header, payload, body + payload, received_mic);
  u8 mic[ccmp_mic_length];
  ccmp_cbc_mac(&state->aes, nonce, o + header, payload, aad, aad_length, mic);
  // Checked before the counter moves: otherwise a forged frame with a high packet number would
  // make later genuine ones look replayed.
  if (!pf::codes_equal(mic, received_mic, ccmp_mic_length)) return nullptr;
  *last = pn;
  return out.release();
}

namespace {

// The record's priv must already point to storage of priv_size bytes; the constant ccmp_cipher
// itself has none.
ccmp_state* ccmp_of(wlan_cipher* crypto) { return static_cast<ccmp_state*>(crypto->priv); }

}  // namespace

int ccmp_init(wlan_cipher* crypto, const void* key, int key_length, const void* rsc) {
  if (key_length < 0) return error_code(errnum::einval, errfile_wlan_ccmp);
  return ccmp_setup(ccmp_of(crypto), key, static_cast<size_t>(key_length), rsc);
}

// The handle takes ownership of the copy, while the input stays with the caller. An empty handle
// covers every failure, and the transmit path reports each as out of memory.
iochunk_handle ccmp_encrypt(wlan_cipher* crypto, const iochunk* frame) {
  return iochunk_handle(ccmp_protect(ccmp_of(crypto), frame));
}

iochunk_handle ccmp_decrypt(wlan_cipher* crypto, const iochunk* frame) {
  return iochunk_handle(ccmp_unprotect(ccmp_of(crypto), frame));
}

}  // namespace vesk
