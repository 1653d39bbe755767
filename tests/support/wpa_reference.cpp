/*
 * Seals and opens whole 802.11 frames under TKIP and CCMP, and derives and wraps the keys of the
 * handshakes. A TKIP frame goes through michael(), crc32() and rc4(), under a key that the two
 * mixing phases make from the counter; tkip_unprotect() undoes these steps in reverse. CCMP builds
 * its nonce and AAD from the header and hands both to ccm(). Results are new vectors, and nothing
 * but constant tables lives between calls. Frames must hold at least their full header, because
 * its bytes are indexed directly.
 */
#include "support/wpa_reference.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rc4.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>

namespace wpa_ref {

namespace {

// Multiplies in GF(2^8): b is used up bit by bit while a doubles, and a doubling that leaves the
// byte is folded back with 0x1b.
uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>(a & 0x80 ? (a << 1) ^ 0x1b : a << 1);
    b >>= 1;
  }
  return r;
}

// The TKIP S-box from the AES S-box, which comes from inversion in
// GF(2^8) and the affine map.
std::array<uint16_t, 256> make_tkip_sbox() {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    // Zero has no inverse and keeps 0, which the `i &&` in the loop condition ensures.
    uint8_t inv = 0;
    for (int x = 1; i && x < 256; ++x)
      if (gmul(static_cast<uint8_t>(i), static_cast<uint8_t>(x)) == 1) inv = static_cast<uint8_t>(x);
    uint8_t s = inv;
    // XORs in the inverse rotated left by 1 to 4 bits. For i = 1 the inverse is 1, s becomes 0x1f,
    // then 0x7c after the constant, and the entry is 0xf884 (0x7c times 2 and times 3).
    for (int k = 1; k < 5; ++k) s ^= static_cast<uint8_t>(inv << k | inv >> (8 - k));
    s ^= 0x63;
    t[i] = static_cast<uint16_t>(gmul(2, s) << 8 | gmul(3, s));
  }
  return t;
}

// One table serves both bytes: the high byte's entry is swapped before the XOR. The static builds
// the table on the first call only, as the search for inverses is slow.
uint16_t sbox(uint16_t x) {
  static const std::array<uint16_t, 256> t = make_tkip_sbox();
  uint16_t hi = t[x >> 8];
  return static_cast<uint16_t>(t[x & 0xff] ^ static_cast<uint16_t>(hi << 8 | hi >> 8));
}
uint16_t mk16(uint8_t hi, uint8_t lo) { return static_cast<uint16_t>(hi << 8 | lo); }
uint16_t rotr1(uint16_t x) { return static_cast<uint16_t>(x >> 1 | x << 15); }
// n must be 1 to 31; with 0 the right shift would be by 32 bits, which is undefined.
uint32_t rol(uint32_t x, int n) { return x << n | x >> (32 - n); }
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Type and QoS bit are tested together: a first byte of 0x88 means 26 bytes, with QoS control at
// offset 24, and 0x08 means 24.
size_t header_len(const bytes& f) { return (f[0] & 0x8c) == 0x88 ? 26 : 24; }
uint8_t tid(const bytes& f) { return (f[0] & 0x8c) == 0x88 ? f[24] & 0x0f : 0; }

// The 16 bytes that Michael covers ahead of the payload. The addresses move with the DS bits: a
// frame to the access point has its destination at offset 16, a frame from it has its source
// there.
bytes michael_header(const bytes& f) {
  bool to_ds = f[1] & 1, from_ds = f[1] & 2;
  const uint8_t* da = to_ds ? &f[16] : &f[4];
  const uint8_t* sa = from_ds ? &f[16] : &f[10];
  bytes h(da, da + 6);
  h.insert(h.end(), sa, sa + 6);
  h.push_back(tid(f));
  h.insert(h.end(), 3, 0);
  return h;
}

// Aborts on a failed setup step, so that a libcrypto error is not mistaken for a frame that did
// not verify.
void check(bool ok, const char* what) {
  if (!ok) std::abort();
}

// Runs both directions. When decrypting, `in` ends with the 8-byte tag and must be at least that
// long, or the payload length wraps around; ccmp_unprotect() checks this first. A wrong tag is
// reported through `ok`, not by an abort.
bytes ccm(const bytes& tk16, const bytes& nonce, const bytes& aad, const bytes& in, bool encrypt, bool* ok) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bytes out(in.size() + 8);
  const uint8_t* none = reinterpret_cast<const uint8_t*>("");
  check(EVP_CipherInit_ex(ctx, EVP_aes_128_ccm(), nullptr, nullptr, nullptr, encrypt) == 1, "ccm init");
  // The order is fixed by CCM: nonce and tag lengths before the key, and the payload length before
  // the AAD, because that length is part of the first authenticated block.
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr) == 1, "ccm ivlen");
  size_t payload = encrypt ? in.size() : in.size() - 8;
  check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_SET_TAG, 8,
                            encrypt ? nullptr : const_cast<uint8_t*>(in.data() + payload)) == 1,
        "ccm tag");
  check(EVP_CipherInit_ex(ctx, nullptr, nullptr, tk16.data(), nonce.data(), encrypt) == 1, "ccm key");
  check(EVP_CipherUpdate(ctx, nullptr, &n, nullptr, static_cast<int>(payload)) == 1, "ccm length");
  check(EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1, "ccm aad");
  // The data step always gets buffers, even for no data: OpenSSL takes a
  // step without an output for more AAD.
  int rc = EVP_CipherUpdate(ctx, out.data(), &n, payload ? in.data() : none, static_cast<int>(payload));
  *ok = rc == 1;
  if (encrypt) check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_CCM_GET_TAG, 8, out.data() + payload) == 1, "ccm get tag");
  EVP_CIPHER_CTX_free(ctx);
  out.resize(encrypt ? payload + 8 : payload);
  return out;
}

// The nonce is the priority, the transmitter address and the packet number, high byte first: 1 + 6
// + 6 = 13 bytes. The AAD is 22 bytes, or 24 with QoS control.
void ccmp_nonce_aad(const bytes& f, uint64_t pn, bytes* nonce, bytes* aad) {
  nonce->assign(1, tid(f));
  nonce->insert(nonce->end(), &f[10], &f[16]);
  for (int i = 5; i >= 0; --i) nonce->push_back(static_cast<uint8_t>(pn >> (8 * i)));
  // Retry, power management and more data are cleared, since a resend may change them. The
  // protected bit is forced on, so plain and sealed headers give the same AAD.
  aad->assign({static_cast<uint8_t>(f[0] & 0x8f), static_cast<uint8_t>((f[1] & ~0x38) | 0x40)});
  aad->insert(aad->end(), &f[4], &f[22]);
  // Only the fragment number is authenticated; the sequence number is left out.
  aad->push_back(f[22] & 0x0f);
  aad->push_back(0);
  if (header_len(f) == 26) {
    aad->push_back(f[24] & 0x0f);
    aad->push_back(0);
  }
}

}  // namespace

// A last odd digit is dropped: "02aab" gives 02 aa. std::stoul throws on a pair that holds no
// number.
bytes unhex(const std::string& text) {
  bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(const uint8_t* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < length; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}
std::string hex(const bytes& b) { return hex(b.data(), b.size()); }

// Takes only the upper 32 bits of the counter, so the result stays the same for a run of 65536
// counters. It reads 16 bytes of tk.
std::array<uint16_t, 5> tkip_phase1(const uint8_t* tk, const uint8_t* ta, uint32_t iv32) {
  std::array<uint16_t, 5> p = {static_cast<uint16_t>(iv32), static_cast<uint16_t>(iv32 >> 16), mk16(ta[1], ta[0]),
                               mk16(ta[3], ta[2]), mk16(ta[5], ta[4])};
  for (int i = 0; i < 8; ++i) {
    // Even rounds use key bytes 0-1, 4-5, 8-9 and 12-13, odd rounds the two bytes after each of
    // these.
    int j = 2 * (i & 1);
    p[0] = static_cast<uint16_t>(p[0] + sbox(p[4] ^ mk16(tk[1 + j], tk[j])));
    p[1] = static_cast<uint16_t>(p[1] + sbox(p[0] ^ mk16(tk[5 + j], tk[4 + j])));
    p[2] = static_cast<uint16_t>(p[2] + sbox(p[1] ^ mk16(tk[9 + j], tk[8 + j])));
    p[3] = static_cast<uint16_t>(p[3] + sbox(p[2] ^ mk16(tk[13 + j], tk[12 + j])));
    p[4] = static_cast<uint16_t>(p[4] + sbox(p[3] ^ mk16(tk[1 + j], tk[j])) + i);
  }
  return p;
}

std::array<uint8_t, 16> tkip_phase2(const uint8_t* tk, const std::array<uint16_t, 5>& ttak, uint16_t iv16) {
  uint16_t p[6] = {ttak[0], ttak[1], ttak[2], ttak[3], ttak[4], static_cast<uint16_t>(ttak[4] + iv16)};
  // The words change in place and in order: each takes in the one just updated, while p[0] starts
  // from the p[5] set above.
  for (int k = 0; k < 6; ++k) p[k] = static_cast<uint16_t>(p[k] + sbox(p[(k + 5) % 6] ^ mk16(tk[2 * k + 1], tk[2 * k])));
  p[0] = static_cast<uint16_t>(p[0] + rotr1(p[5] ^ mk16(tk[13], tk[12])));
  p[1] = static_cast<uint16_t>(p[1] + rotr1(p[0] ^ mk16(tk[15], tk[14])));
  for (int k = 2; k < 6; ++k) p[k] = static_cast<uint16_t>(p[k] + rotr1(p[k - 1]));
  std::array<uint8_t, 16> key{};
  key[0] = static_cast<uint8_t>(iv16 >> 8);
  // The second byte repeats the first with bit 5 set and bit 7 cleared, which avoids known weak
  // RC4 keys. An iv16 of 0x1234 gives 12 32 34, and these three bytes also travel in the clear.
  key[1] = static_cast<uint8_t>(((iv16 >> 8) | 0x20) & 0x7f);
  key[2] = static_cast<uint8_t>(iv16);
  key[3] = static_cast<uint8_t>((p[5] ^ mk16(tk[1], tk[0])) >> 1);
  for (int k = 0; k < 6; ++k) {
    key[4 + 2 * k] = static_cast<uint8_t>(p[k]);
    key[5 + 2 * k] = static_cast<uint8_t>(p[k] >> 8);
  }
  return key;
}

std::array<uint8_t, 8> michael(const uint8_t* key, const bytes& message) {
  uint32_t l = le32(key), r = le32(key + 4);
  bytes m = message;
  // The padding is 0x5a and then 4 to 7 zeros, up to a multiple of four. An empty message still
  // runs two rounds.
  m.push_back(0x5a);
  while (m.size() % 4) m.push_back(0);
  m.insert(m.end(), 4, 0);
  for (size_t i = 0; i < m.size(); i += 4) {
    l ^= le32(&m[i]);
    r ^= rol(l, 17);
    l += r;
    // Swaps the bytes within each 16-bit half: 0xaabbccdd becomes 0xbbaaddcc.
    r ^= (l & 0xff00ff00u) >> 8 | (l & 0x00ff00ffu) << 8;
    l += r;
    r ^= rol(l, 3);
    l += r;
    r ^= rol(l, 30);
    l += r;
  }
  std::array<uint8_t, 8> out{};
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(l >> (8 * i));
    out[4 + i] = static_cast<uint8_t>(r >> (8 * i));
  }
  return out;
}

// Works bit by bit, lowest bit first, with the register inverted at both ends; empty input gives
// 0.
uint32_t crc32(const bytes& data) {
  uint32_t crc = 0xffffffffu;
  for (uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? crc >> 1 ^ 0xedb88320u : crc >> 1;
  }
  return ~crc;
}

// Encrypts and decrypts alike, as RC4 only XORs a key stream. `discard` bytes of that stream are
// thrown away first by running them over a scratch buffer.
bytes rc4(const uint8_t* key, size_t key_length, size_t discard, const bytes& data) {
  RC4_KEY k;
  RC4_set_key(&k, static_cast<int>(key_length), key);
  bytes skip(discard), out(data.size());
  if (discard) RC4(&k, discard, skip.data(), skip.data());
  if (!data.empty()) RC4(&k, data.size(), data.data(), out.data());
  return out;
}

bytes tkip_protect(const bytes& key, const bytes& f, uint64_t tsc, bool from_ap) {
  size_t h = header_len(f);
  // The counter is split here: 0x10002 gives iv32 = 1 for the first phase and iv16 = 2 for the
  // second.
  auto ttak = tkip_phase1(key.data(), &f[10], static_cast<uint32_t>(tsc >> 16));
  auto rc4key = tkip_phase2(key.data(), ttak, static_cast<uint16_t>(tsc));
  bytes payload(f.begin() + static_cast<long>(h), f.end());
  bytes mic_input = michael_header(f);
  mic_input.insert(mic_input.end(), payload.begin(), payload.end());
  auto mic = michael(&key[from_ap ? 16 : 24], mic_input);
  bytes plain = payload;
  plain.insert(plain.end(), mic.begin(), mic.end());
  // The ICV covers the payload and the Michael code, and all three are then encrypted together.
  uint32_t icv = crc32(plain);
  for (int i = 0; i < 4; ++i) plain.push_back(static_cast<uint8_t>(icv >> (8 * i)));
  bytes out(f.begin(), f.begin() + static_cast<long>(h));
  out[1] |= 0x40;
  // These bytes carry the low 16 bits of the counter, and 0x20 announces the four upper bytes that
  // follow.
  out.insert(out.end(), {rc4key[0], rc4key[1], rc4key[2], 0x20});
  for (int i = 2; i < 6; ++i) out.push_back(static_cast<uint8_t>(tsc >> (8 * i)));
  bytes body = rc4(rc4key.data(), 16, 0, plain);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// `pieces` must not exceed 16, because the fragment number has only four bits in the header. Zero
// gives an empty list.
std::vector<bytes> fragments(const bytes& f, size_t pieces) {
  size_t h = header_len(f);
  size_t body = f.size() - h;
  std::vector<bytes> out;
  for (size_t i = 0, at = h; i < pieces; ++i) {
    // The last piece takes the remainder: 10 bytes in 3 pieces are cut 3, 3 and 4.
    size_t n = i + 1 == pieces ? f.size() - at : body / pieces;
    bytes piece(f.begin(), f.begin() + static_cast<long>(h));
    if (i + 1 < pieces) piece[1] |= 0x04;
    piece[22] = static_cast<uint8_t>((piece[22] & 0xf0) | i);
    piece.insert(piece.end(), f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + n));
    out.push_back(piece);
    at += n;
  }
  return out;
}

std::vector<bytes> tkip_protect_fragments(const bytes& key, const bytes& f, uint64_t tsc, bool from_ap,
                                          size_t pieces) {
  size_t h = header_len(f);
  bytes mic_input = michael_header(f);
  mic_input.insert(mic_input.end(), f.begin() + static_cast<long>(h), f.end());
  auto mic = michael(&key[from_ap ? 16 : 24], mic_input);
  // The code is appended before the cut, so it may itself be split between two fragments.
  bytes msdu = f;
  msdu.insert(msdu.end(), mic.begin(), mic.end());
  std::vector<bytes> out;
  for (const bytes& piece : fragments(msdu, pieces)) {
    // Each piece is an MPDU of its own: its own counter, key and ICV, no
    // code of its own.
    auto ttak = tkip_phase1(key.data(), &piece[10], static_cast<uint32_t>(tsc >> 16));
    auto rc4key = tkip_phase2(key.data(), ttak, static_cast<uint16_t>(tsc));
    bytes plain(piece.begin() + static_cast<long>(h), piece.end());
    uint32_t icv = crc32(plain);
    for (int i = 0; i < 4; ++i) plain.push_back(static_cast<uint8_t>(icv >> (8 * i)));
    bytes sealed(piece.begin(), piece.begin() + static_cast<long>(h));
    sealed[1] |= 0x40;
    sealed.insert(sealed.end(), {rc4key[0], rc4key[1], rc4key[2], 0x20});
    for (int i = 2; i < 6; ++i) sealed.push_back(static_cast<uint8_t>(tsc >> (8 * i)));
    bytes body = rc4(rc4key.data(), 16, 0, plain);
    sealed.insert(sealed.end(), body.begin(), body.end());
    out.push_back(sealed);
    // The first phase stays inside the loop because this step can carry into the upper 32 bits.
    ++tsc;
  }
  return out;
}

bytes tkip_unprotect(const bytes& key, const bytes& f, bool from_ap) {
  size_t h = header_len(f);
  // 8 bytes of IV, 8 of Michael code and 4 of ICV are the least a sealed frame has; anything
  // shorter would wrap the payload length below.
  if (f.size() < h + 20) return {};
  // Skips the second IV byte, which is derived from the first. An IV of 12 32 34 20 01 00 00 00
  // gives 0x11234.
  uint64_t tsc = uint64_t{f[h + 2]} | uint64_t{f[h]} << 8 | uint64_t{le32(&f[h + 4])} << 16;
  auto ttak = tkip_phase1(key.data(), &f[10], static_cast<uint32_t>(tsc >> 16));
  auto rc4key = tkip_phase2(key.data(), ttak, static_cast<uint16_t>(tsc));
  bytes plain = rc4(rc4key.data(), 16, 0, bytes(f.begin() + static_cast<long>(h + 8), f.end()));
  size_t payload = plain.size() - 12;
  bytes with_mic(plain.begin(), plain.begin() + static_cast<long>(payload + 8));
  uint32_t icv = crc32(with_mic);
  if (le32(&plain[payload + 8]) != icv) return {};
  bytes mic_input = michael_header(f);
  mic_input.insert(mic_input.end(), plain.begin(), plain.begin() + static_cast<long>(payload));
  auto mic = michael(&key[from_ap ? 16 : 24], mic_input);
  if (!std::equal(mic.begin(), mic.end(), plain.begin() + static_cast<long>(payload))) return {};
  bytes out(f.begin(), f.begin() + static_cast<long>(h));
  out[1] &= static_cast<uint8_t>(~0x40);
  out.insert(out.end(), plain.begin(), plain.begin() + static_cast<long>(payload));
  return out;
}

bytes ccmp_protect(const bytes& tk16, const bytes& f, uint64_t pn) {
  size_t h = header_len(f);
  bytes out(f.begin(), f.begin() + static_cast<long>(h));
  out[1] |= 0x40;
  // Unlike TKIP, the low counter byte goes first and the third byte is zero.
  out.insert(out.end(), {static_cast<uint8_t>(pn), static_cast<uint8_t>(pn >> 8), 0, 0x20});
  for (int i = 2; i < 6; ++i) out.push_back(static_cast<uint8_t>(pn >> (8 * i)));
  bytes nonce, aad;
  ccmp_nonce_aad(out, pn, &nonce, &aad);
  bool ok = false;
  bytes body = ccm(tk16, nonce, aad, bytes(f.begin() + static_cast<long>(h), f.end()), true, &ok);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bytes ccmp_unprotect(const bytes& tk16, const bytes& f) {
  size_t h = header_len(f);
  if (f.size() < h + 16) return {};
  const uint8_t* c = &f[h];
  uint64_t pn = uint64_t{c[0]} | uint64_t{c[1]} << 8 | uint64_t{le32(c + 4)} << 16;
  bytes nonce, aad;
  ccmp_nonce_aad(f, pn, &nonce, &aad);
  bool ok = false;
  bytes plain = ccm(tk16, nonce, aad, bytes(f.begin() + static_cast<long>(h + 8), f.end()), false, &ok);
  // The decrypted bytes are dropped when the tag is wrong. A valid frame without payload still
  // returns its header, so empty means failure.
  if (!ok) return {};
  bytes out(f.begin(), f.begin() + static_cast<long>(h));
  out[1] &= static_cast<uint8_t>(~0x40);
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

bytes hmac_sha1(const bytes& key, const bytes& data) {
  bytes out(20);
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

bytes hmac_md5(const bytes& key, const bytes& data) {
  bytes out(16);
  unsigned int n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}

// Joins HMAC blocks over label, a zero byte, data and a counter byte. For 64 bytes it makes four
// blocks of 20 and cuts the 80 down.
bytes prf_sha1(const bytes& key, const std::string& label, const bytes& data, size_t length) {
  bytes out;
  for (uint8_t i = 0; out.size() < length; ++i) {
    bytes input(label.begin(), label.end());
    input.push_back(0);
    input.insert(input.end(), data.begin(), data.end());
    input.push_back(i);
    bytes block = hmac_sha1(key, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

// The SSID is the salt, so one pass-phrase gives different keys on differently named networks.
bytes pbkdf2_sha1(const std::string& passphrase, const std::string& ssid) {
  bytes out(32);
  PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()),
                         reinterpret_cast<const uint8_t*>(ssid.data()), static_cast<int>(ssid.size()), 4096, 32,
                         out.data());
  return out;
}

// `data` must be a multiple of 8 bytes and at least 16; otherwise AES_wrap_key returns 0 and the
// check aborts. The KEK's first 16 bytes are used.
bytes aes_wrap(const bytes& kek, const bytes& data) {
  AES_KEY k;
  AES_set_encrypt_key(kek.data(), 128, &k);
  bytes out(data.size() + 8);
  int n = AES_wrap_key(&k, nullptr, out.data(), data.data(), static_cast<unsigned>(data.size()));
  check(n == static_cast<int>(out.size()), "aes wrap");
  return out;
}

bytes ptk(const bytes& pmk, const bytes& aa, const bytes& spa, const bytes& anonce, const bytes& snonce) {
  // Sorting the addresses and the nonces lets both ends get the same key, whichever side's values
  // come first in the call.
  bytes data = std::min(aa, spa);
  const bytes& hi = std::max(aa, spa);
  data.insert(data.end(), hi.begin(), hi.end());
  const bytes& nlo = std::min(anonce, snonce);
  const bytes& nhi = std::max(anonce, snonce);
  data.insert(data.end(), nlo.begin(), nlo.end());
  data.insert(data.end(), nhi.begin(), nhi.end());
  return prf_sha1(pmk, "Pairwise key expansion", data, 64);
}

}  // namespace wpa_ref
