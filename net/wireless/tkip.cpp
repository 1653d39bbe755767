// TKIP with Michael: the key mixing, the S-box and Michael of IEEE 802.11i,
// and the protection of whole data frames.
#include "net/wireless/tkip.h"

#include "core.h"
#include "crypto.h"

namespace vesk {

namespace {

namespace pf = protected_frame;

// The IEEE 802.11i TKIP S-box: entry i is 2.S(i) in the high byte and
// 3.S(i) in the low byte, S the AES S-box.
constexpr u16 tkip_table[256] = {
    0xc6a5, 0xf884, 0xee99, 0xf68d, 0xff0d, 0xd6bd, 0xdeb1, 0x9154,
    0x6050, 0x0203, 0xcea9, 0x567d, 0xe719, 0xb562, 0x4de6, 0xec9a,
    0x8f45, 0x1f9d, 0x8940, 0xfa87, 0xef15, 0xb2eb, 0x8ec9, 0xfb0b,
    0x41ec, 0xb367, 0x5ffd, 0x45ea, 0x23bf, 0x53f7, 0xe496, 0x9b5b,
    0x75c2, 0xe11c, 0x3dae, 0x4c6a, 0x6c5a, 0x7e41, 0xf502, 0x834f,
    0x685c, 0x51f4, 0xd134, 0xf908, 0xe293, 0xab73, 0x6253, 0x2a3f,
    0x080c, 0x9552, 0x4665, 0x9d5e, 0x3028, 0x37a1, 0x0a0f, 0x2fb5,
    0x0e09, 0x2436, 0x1b9b, 0xdf3d, 0xcd26, 0x4e69, 0x7fcd, 0xea9f,
    0x121b, 0x1d9e, 0x5874, 0x342e, 0x362d, 0xdcb2, 0xb4ee, 0x5bfb,
    0xa4f6, 0x764d, 0xb761, 0x7dce, 0x527b, 0xdd3e, 0x5e71, 0x1397,
    0xa6f5, 0xb968, 0x0000, 0xc12c, 0x4060, 0xe31f, 0x79c8, 0xb6ed,
    0xd4be, 0x8d46, 0x67d9, 0x724b, 0x94de, 0x98d4, 0xb0e8, 0x854a,
    0xbb6b, 0xc52a, 0x4fe5, 0xed16, 0x86c5, 0x9ad7, 0x6655, 0x1194,
    0x8acf, 0xe910, 0x0406, 0xfe81, 0xa0f0, 0x7844, 0x25ba, 0x4be3,
    0xa2f3, 0x5dfe, 0x80c0, 0x058a, 0x3fad, 0x21bc, 0x7048, 0xf104,
    0x63df, 0x77c1, 0xaf75, 0x4263, 0x2030, 0xe51a, 0xfd0e, 0xbf6d,
    0x814c, 0x1814, 0x2635, 0xc32f, 0xbee1, 0x35a2, 0x88cc, 0x2e39,
    0x9357, 0x55f2, 0xfc82, 0x7a47, 0xc8ac, 0xbae7, 0x322b, 0xe695,
    0xc0a0, 0x1998, 0x9ed1, 0xa37f, 0x4466, 0x547e, 0x3bab, 0x0b83,
    0x8cca, 0xc729, 0x6bd3, 0x283c, 0xa779, 0xbce2, 0x161d, 0xad76,
    0xdb3b, 0x6456, 0x744e, 0x141e, 0x92db, 0x0c0a, 0x486c, 0xb8e4,
    0x9f5d, 0xbd6e, 0x43ef, 0xc4a6, 0x39a8, 0x31a4, 0xd337, 0xf28b,
    0xd532, 0x8b43, 0x6e59, 0xdab7, 0x018c, 0xb164, 0x9cd2, 0x49e0,
    0xd8b4, 0xacfa, 0xf307, 0xcf25, 0xcaaf, 0xf48e, 0x47e9, 0x1018,
    0x6fd5, 0xf088, 0x4a6f, 0x5c72, 0x3824, 0x57f1, 0x73c7, 0x9751,
    0xcb23, 0xa17c, 0xe89c, 0x3e21, 0x96dd, 0x61dc, 0x0d86, 0x0f85,
    0xe090, 0x7c42, 0x71c4, 0xccaa, 0x90d8, 0x0605, 0xf701, 0x1c12,
    0xc2a3, 0x6a5f, 0xaef9, 0x69d0, 0x1791, 0x9958, 0x3a27, 0x27b9,
    0xd938, 0xeb13, 0x2bb3, 0x2233, 0xd2bb, 0xa970, 0x0789, 0x33a7,
    0x2db6, 0x3c22, 0x1592, 0xc920, 0x8749, 0xaaff, 0x5078, 0xa57a,
    0x038f, 0x59f8, 0x0980, 0x1a17, 0x65da, 0xd731, 0x84c6, 0xd0b8,
    0x82c3, 0x29b0, 0x5a77, 0x1e11, 0x7bcb, 0xa8fc, 0x6dd6, 0x2c3a,
};

// Reads two bytes as a little-endian word at any alignment: 0x34, 0x12 gives 0x1234. The key
// mixing takes its key and address words this way.
constexpr u16 le_pair(const u8* at) { return static_cast<u16>(at[1] << 8 | at[0]); }
constexpr u16 rotr1(u16 v) { return static_cast<u16>(v >> 1 | v << 15); }
constexpr u8 low(u16 v) { return static_cast<u8>(v); }
constexpr u8 high(u16 v) { return static_cast<u8>(v >> 8); }

// The extended-IV bit of the key-identifier byte: TKIP always sends the
// high 32 bits of the counter behind the WEP-style IV.
constexpr u8 key_id_extended_iv = 0x20;

void michael_block(u32* left, u32* right) {
  using crypto_bytes::rotl32;
  using crypto_bytes::rotr32;
  u32 l = *left;
  u32 r = *right;
  // Each line uses the half that the line before has just changed, so the eight steps cannot be
  // reordered.
  r ^= rotl32(l, 17);
  l += r;
  // Swaps the bytes within each 16-bit half of `l`: 0x11223344 becomes 0x22114433.
  r ^= (l & 0xff00ff00u) >> 8 | (l & 0x00ff00ffu) << 8;
  l += r;
  r ^= rotl32(l, 3);
  l += r;
  r ^= rotr32(l, 2);
  l += r;
  *left = l;
  *right = r;
}

// Destination and source of the MSDU whichever way the frame goes.
const u8* msdu_destination(const u8* header) {
  // A frame on its way to the access point holds the access point in address 1 and the final
  // destination in address 3.
  return header[pf::frame_control + 1] & pf::fc1_to_ds ? header + pf::address3 : header + pf::address1;
}
const u8* msdu_source(const u8* header) {
  // The mirror case: a frame from the access point names it as transmitter in address 2, and the
  // original sender is in address 3.
  return header[pf::frame_control + 1] & pf::fc1_from_ds ? header + pf::address3 : header + pf::address2;
}

// The ICV: the complement of the CRC-32 of payload and MIC.
u32 tkip_icv(const u8* payload, size_t length, const u8* mic) {
  // The first result is passed on without its complement, so the two calls give the CRC of payload
  // and MIC as one run of bytes.
  u32 crc = crc32_reflected(0xffffffffu, payload, length);
  return ~crc32_reflected(crc, mic, michael_length);
}

}  // namespace

u16 tkip_sbox(u16 x) {
  // One table serves both bytes, since the entry for the high byte is the same kind of entry with
  // its halves swapped. For x = 0x0001, 0xf884 ^ 0xa5c6 gives 0x5d42.
  u16 swapped = byteswap16(tkip_table[high(x)]);
  return static_cast<u16>(tkip_table[low(x)] ^ swapped);
}

void tkip_mix_phase1(tkip_mix_cache* cache, const u8* tk, const u8* transmitter, u32 iv32) {
  // Phase 1 depends on the key, the transmitter and the high counter half, which stays the same
  // for 65536 frames, so its result is kept. The key is not compared: a new key needs a cleared
  // cache, which tkip_setup provides by wiping the state.
  if (cache->valid && cache->iv32 == iv32 && memcmp(cache->transmitter, transmitter, 6) == 0) return;
  memcpy(cache->transmitter, transmitter, 6);
  cache->iv32 = iv32;
  u16* p = cache->ttak;
  p[0] = static_cast<u16>(iv32);
  p[1] = static_cast<u16>(iv32 >> 16);
  p[2] = le_pair(transmitter);
  p[3] = le_pair(transmitter + 2);
  p[4] = le_pair(transmitter + 4);
  for (u16 i = 0; i < 8; ++i) {
    // Even rounds use the key words at offsets 0, 4, 8 and 12, odd rounds those at 2, 6, 10 and
    // 14. Within a round each word takes in the one updated just before it, and the last also adds
    // the round number.
    size_t j = 2 * (i & 1);
    p[0] = static_cast<u16>(p[0] + tkip_sbox(p[4] ^ le_pair(tk + j)));
    p[1] = static_cast<u16>(p[1] + tkip_sbox(p[0] ^ le_pair(tk + 4 + j)));
    p[2] = static_cast<u16>(p[2] + tkip_sbox(p[1] ^ le_pair(tk + 8 + j)));
    p[3] = static_cast<u16>(p[3] + tkip_sbox(p[2] ^ le_pair(tk + 12 + j)));
    p[4] = static_cast<u16>(p[4] + tkip_sbox(p[3] ^ le_pair(tk + j)) + i);
  }
  cache->valid = 1;
}

void tkip_mix_phase2(const tkip_mix_cache* cache, const u8* tk, u16 iv16,
                     u8 per_frame_key[tkip_per_frame_key_length]) {
  u16 p[6];
  // Works on a copy, because the cached phase 1 result is needed again for the next frame with the
  // same high counter half.
  for (size_t k = 0; k < 5; ++k) p[k] = cache->ttak[k];
  p[5] = static_cast<u16>(cache->ttak[4] + iv16);
  // (k + 5) % 6 is the word before k, wrapping round: k = 0 reads the old p[5], and k = 1 reads
  // the p[0] just changed.
  for (size_t k = 0; k < 6; ++k) p[k] = static_cast<u16>(p[k] + tkip_sbox(p[(k + 5) % 6] ^ le_pair(tk + 2 * k)));
  p[0] = static_cast<u16>(p[0] + rotr1(p[5] ^ le_pair(tk + 12)));
  p[1] = static_cast<u16>(p[1] + rotr1(p[0] ^ le_pair(tk + 14)));
  for (size_t k = 2; k < 6; ++k) p[k] = static_cast<u16>(p[k] + rotr1(p[k - 1]));
  // The first three key bytes depend on the counter alone, so they can travel in the clear as the
  // IV. A counter of 0x1234 gives 0x12, 0x32, 0x34, and the receiver rebuilds it from the first
  // and third.
  per_frame_key[0] = high(iv16);
  // The second byte avoids the weak ARC4 keys of the FMS attack.
  per_frame_key[1] = (high(iv16) | 0x20) & 0x7f;
  per_frame_key[2] = low(iv16);
  per_frame_key[3] = low(static_cast<u16>((p[5] ^ le_pair(tk)) >> 1));
  for (size_t k = 0; k < 6; ++k) {
    per_frame_key[4 + 2 * k] = low(p[k]);
    per_frame_key[5 + 2 * k] = high(p[k]);
  }
  // These words yield most of the per-frame key, so they are not left on the stack.
  crypto_bytes::wipe(p, sizeof(p));
}

void michael_start(michael_context* context, const u8* key) {
  // The 8-byte key is simply the starting value of the two halves.
  context->left = load_le32(key);
  context->right = load_le32(key + 4);
  context->pending_length = 0;
}

void michael_feed(michael_context* context, const void* data, size_t length) {
  const u8* p = static_cast<const u8*>(data);
  while (length > 0) {
    // Bytes gather here until they make a word, so the result does not depend on how the data is
    // split between calls. Between calls `pending_length` is 0 to 3: feeding 18 bytes to a fresh
    // context leaves 2 waiting.
    context->pending[context->pending_length++] = *p++;
    --length;
    if (context->pending_length == 4) {
      context->left ^= load_le32(context->pending);
      michael_block(&context->left, &context->right);
      context->pending_length = 0;
    }
  }
}

void michael_finish(michael_context* context, u8 mic[michael_length]) {
  // The padding: 0x5a, then zeros up to a whole word, then one zero word.
  u8 last[4] = {};
  memcpy(last, context->pending, context->pending_length);
  // At most 3 bytes are pending, so the marker always has room; with none pending it becomes the
  // first byte of a word of its own.
  last[context->pending_length] = 0x5a;
  context->left ^= load_le32(last);
  michael_block(&context->left, &context->right);
  // The final zero word would not change `left` in the XOR, so only the block function runs again.
  michael_block(&context->left, &context->right);
  store_le32(mic, context->left);
  store_le32(mic + 4, context->right);
  // The context held keyed state and is unusable now; michael_start must come before any further
  // use.
  crypto_bytes::wipe(context, sizeof(*context));
}

void michael_mic(const u8* key, const u8* destination, const u8* source, u8 priority, const void* data,
                 size_t length, u8 mic[michael_length]) {
  // Michael covers this pseudo-header ahead of the data: destination, source, priority and three
  // zero bytes. At 16 bytes it fills whole words, so the data starts on a word boundary.
  u8 header[16] = {};
  memcpy(header, destination, 6);
  memcpy(header + 6, source, 6);
  header[12] = priority;
  michael_context context;
  michael_start(&context, key);
  michael_feed(&context, header, sizeof(header));
  michael_feed(&context, data, length);
  michael_finish(&context, mic);
}

int tkip_setup(tkip_state* state, const void* key, size_t key_length, const void* rsc) {
  // Checked before the wipe, so a key of the wrong length leaves the current state working.
  if (key_length != tkip_key_length) return error_code(errnum::einval, errfile_wlan_tkip);
  // Besides the old key this clears the counters and marks both mixing caches as not valid.
  crypto_bytes::wipe(state, sizeof(*state));
  memcpy(state->key, key, tkip_key_length);
  if (rsc) {
    const u8* r = static_cast<const u8*>(rsc);
    // The six counter bytes come low half first: 05 00 01 00 00 00 means iv16 = 5 and iv32 = 1.
    // Every traffic class starts there and accepts only greater values; without `rsc` they start
    // at 0.
    tkip_counter start = {.iv32 = load_le32(r + 2), .iv16 = load_le16(r)};
    for (tkip_counter& c : state->receive) c = start;
  }
  return 0;
}

iochunk* tkip_protect(tkip_state* state, const iochunk* frame) {
  const u8* in = frame->data;
  size_t length = iochunk_len(frame);
  size_t header = pf::header_length(in, length);
  if (header == 0) return nullptr;
  // A counter value is never used twice under one key: at the end of its
  // range the key sends nothing more.
  if (tkip_counter_value(state->transmit) >= tkip_counter_limit) return nullptr;
  // Allocated before the counter moves, so a failed allocation uses up no counter value.
  iochunk* out = iochunk_alloc(length + tkip_overhead);
  if (!out) return nullptr;
  // The counter is raised before use, so the first frame after setup carries 1, which a receiver
  // starting at 0 accepts. After iv32 = 0, iv16 = 0xffff comes iv32 = 1, iv16 = 0, and phase 1
  // must be mixed anew.
  if (++state->transmit.iv16 == 0) {
    ++state->transmit.iv32;
    state->transmit_mix.valid = 0;
  }
  const u8* tk = state->key + tkip_temporal_key;
  u8 per_frame_key[tkip_per_frame_key_length];
  tkip_mix_phase1(&state->transmit_mix, tk, in + pf::address2, state->transmit.iv32);
  tkip_mix_phase2(&state->transmit_mix, tk, state->transmit.iv16, per_frame_key);

  size_t payload = length - header;
  // The output is the header, the IV in the clear, then payload, MIC and ICV encrypted. The input
  // frame is left as it is.
  u8* o = static_cast<u8*>(iochunk_put(out, length + tkip_overhead));
  memcpy(o, in, header);
  o[pf::frame_control + 1] |= pf::fc1_protected;
  u8* iv = o + header;
  iv[0] = per_frame_key[0];
  iv[1] = per_frame_key[1];
  iv[2] = per_frame_key[2];
  iv[3] = key_id_extended_iv;
  store_le32(iv + 4, state->transmit.iv32);

  const u8* plain = in + header;
  u8* body = iv + tkip_iv_length;
  u8 mic[michael_length];
  // Computed over the plain payload with the key for frames to the access point; the two
  // directions use separate Michael keys.
  michael_mic(state->key + tkip_mic_key_to_ap, msdu_destination(in), msdu_source(in), pf::traffic_class(in),
              plain, payload, mic);
  u8 icv[tkip_icv_length];
  store_le32(icv, tkip_icv(plain, payload, mic));
  arc4_context arc4;
  (void)arc4_set_key(&arc4, per_frame_key, sizeof(per_frame_key));
  // The three calls share one context, so the key stream runs on from payload to MIC to ICV. Their
  // order must match the layout, because the receiver decrypts the whole stretch in one call.
  arc4_crypt(&arc4, plain, body, payload);
  arc4_crypt(&arc4, mic, body + payload, michael_length);
  arc4_crypt(&arc4, icv, body + payload + michael_length, tkip_icv_length);
  crypto_bytes::wipe(&arc4, sizeof(arc4));
  crypto_bytes::wipe(per_frame_key, sizeof(per_frame_key));
  return out;
}

iochunk* tkip_unprotect(tkip_state* state, const iochunk* frame) {
  const u8* in = frame->data;
  size_t length = iochunk_len(frame);
  size_t header = pf::header_length(in, length);
  if (header == 0) return nullptr;
  // Michael covers the whole MSDU, which fragments carry in pieces with
  // its code at the end of the last: a fragment is opened and its ICV
  // checked here, and the code is checked once the frame is rebuilt.
  bool fragment = (in[pf::frame_control + 1] & pf::fc1_more_fragments) ||
                  (load_le16(in + pf::sequence_control) & wlan_seq_frag_mask) != 0;
  // This bound must come before the IV is read and before the unsigned subtraction for the payload
  // size, which would wrap on a shorter frame.
  if (length < header + (fragment ? tkip_iv_length + tkip_icv_length : tkip_overhead)) return nullptr;
  const u8* iv = in + header;
  if (!(iv[3] & key_id_extended_iv)) return nullptr;
  // Byte 1 of the IV is derived from byte 0 and carries nothing new, so it is skipped: 0x12 and
  // 0x34 from bytes 0 and 2 give 0x1234.
  tkip_counter received = {.iv32 = load_le32(iv + 4), .iv16 = static_cast<u16>(iv[0] << 8 | iv[2])};
  tkip_counter* last = &state->receive[pf::traffic_class(in)];
  // An equal counter is a repeat and is refused too. The stored value moves only after the checks
  // below succeed, so a damaged frame with a high counter does not shut out the genuine ones
  // behind it.
  if (tkip_counter_value(received) <= tkip_counter_value(*last)) return nullptr;

  // A fragment's "payload" is its piece of the MSDU and code together.
  size_t payload = length - header - tkip_overhead + (fragment ? michael_length : 0);
  // With an 8-byte IV, 8-byte MIC and 4-byte ICV, a 100-byte frame with a 24-byte header has a
  // payload of 56 if whole. As a fragment it has 64, and no code of its own.
  size_t code_length = fragment ? 0 : michael_length;
  // The handle owns the copy, so the failure returns below free it; success hands it over with
  // release().
  iochunk_handle out(iochunk_alloc(header + payload + code_length + tkip_icv_length));
  if (!out) return nullptr;
  const u8* tk = state->key + tkip_temporal_key;
  u8 per_frame_key[tkip_per_frame_key_length];
  // Receiving has its own cache, so frames in one direction do not push out the phase 1 result of
  // the other.
  tkip_mix_phase1(&state->receive_mix, tk, in + pf::address2, received.iv32);
  tkip_mix_phase2(&state->receive_mix, tk, received.iv16, per_frame_key);

  // The plain frame, then its MIC and ICV behind it until they are checked.
  u8* o = static_cast<u8*>(iochunk_put(out.get(), header + payload + code_length + tkip_icv_length));
  memcpy(o, in, header);
  o[pf::frame_control + 1] &= static_cast<u8>(~pf::fc1_protected);
  u8* plain = o + header;
  arc4_context arc4;
  (void)arc4_set_key(&arc4, per_frame_key, sizeof(per_frame_key));
  arc4_crypt(&arc4, iv + tkip_iv_length, plain, payload + code_length + tkip_icv_length);
  crypto_bytes::wipe(&arc4, sizeof(arc4));
  crypto_bytes::wipe(per_frame_key, sizeof(per_frame_key));
  const u8* received_mic = plain + payload;
  u8 icv[tkip_icv_length];
  store_le32(icv, ~crc32_reflected(0xffffffffu, plain, payload + code_length));
  // The ICV is tested first: a wrong one means damage or a wrong key, and the frame is dropped
  // before Michael is computed.
  if (!pf::codes_equal(icv, received_mic + code_length, tkip_icv_length)) return nullptr;
  if (fragment) {
    *last = received;
    // Only the ICV is cut off. Pieces of the Michael code stay in the data, where tkip_check_msdu
    // finds them once the fragments are joined.
    iochunk_unput(out.get(), tkip_icv_length);
    return out.release();
  }
  u8 mic[michael_length];
  // The addresses and priority come from the received header, and the key is the one for frames
  // from the access point.
  michael_mic(state->key + tkip_mic_key_from_ap, msdu_destination(in), msdu_source(in), pf::traffic_class(in),
              plain, payload, mic);
  if (!pf::codes_equal(mic, received_mic, michael_length)) return nullptr;
  *last = received;
  iochunk_unput(out.get(), michael_length + tkip_icv_length);
  return out.release();
}

iochunk* tkip_check_msdu(const tkip_state* state, const iochunk* frame) {
  const u8* in = frame->data;
  size_t length = iochunk_len(frame);
  size_t header = pf::header_length(in, length);
  // The rebuilt frame must at least hold the code, or the subtraction below would wrap.
  if (header == 0 || length < header + michael_length) return nullptr;
  size_t payload = length - header - michael_length;
  u8 mic[michael_length];
  michael_mic(state->key + tkip_mic_key_from_ap, msdu_destination(in), msdu_source(in), pf::traffic_class(in),
              in + header, payload, mic);
  // No counter is involved here, and the state is const: tkip_unprotect has already checked and
  // advanced it for each fragment.
  if (!pf::codes_equal(mic, in + header + payload, michael_length)) return nullptr;
  iochunk* out = iochunk_alloc(header + payload);
  if (!out) return nullptr;
  // Header and payload are copied without the code at the end, the same form that tkip_unprotect
  // gives a whole frame.
  memcpy(iochunk_put(out, header + payload), in, header + payload);
  return out;
}

namespace {

tkip_state* tkip_of(wlan_cipher* crypto) { return static_cast<tkip_state*>(crypto->priv); }

}  // namespace

int tkip_init(wlan_cipher* crypto, const void* key, int key_length, const void* rsc) {
  // A negative length is refused before the cast, which would turn it into a huge unsigned value.
  if (key_length < 0) return error_code(errnum::einval, errfile_wlan_tkip);
  return tkip_setup(tkip_of(crypto), key, static_cast<size_t>(key_length), rsc);
}

iochunk_handle tkip_encrypt(wlan_cipher* crypto, const iochunk* frame) {
  // The handle takes over the raw pointer; a null result becomes an empty handle, which is the
  // "none" of the cipher interface.
  return iochunk_handle(tkip_protect(tkip_of(crypto), frame));
}

iochunk_handle tkip_decrypt(wlan_cipher* crypto, const iochunk* frame) {
  return iochunk_handle(tkip_unprotect(tkip_of(crypto), frame));
}

iochunk_handle tkip_reassembled(wlan_cipher* crypto, const iochunk* frame) {
  return iochunk_handle(tkip_check_msdu(tkip_of(crypto), frame));
}

}  // namespace vesk
