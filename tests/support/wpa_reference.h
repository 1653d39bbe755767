// An independent implementation of the WPA pieces for the wireless tests:
// the TKIP key mixing, Michael and CRC-32 written here from IEEE 802.11i,
// and everything else from the host's OpenSSL libcrypto (AES-CCM, ARC4,
// HMAC-SHA1/MD5, PBKDF2, AES key wrap). None of it calls the product's
// cryptography.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace wpa_ref {

using bytes = std::vector<uint8_t>;

bytes unhex(const std::string& text);
std::string hex(const bytes& b);
std::string hex(const uint8_t* data, size_t length);

// TKIP.
std::array<uint16_t, 5> tkip_phase1(const uint8_t* tk, const uint8_t* ta, uint32_t iv32);
std::array<uint8_t, 16> tkip_phase2(const uint8_t* tk, const std::array<uint16_t, 5>& ttak, uint16_t iv16);
std::array<uint8_t, 8> michael(const uint8_t* key, const bytes& message);
uint32_t crc32(const bytes& data);
bytes rc4(const uint8_t* key, size_t key_length, size_t discard, const bytes& data);

// A whole protected frame, from the plain frame (24- or 26-byte header):
// TKIP with a 32-byte key (Michael with bytes 16-23 when `from_ap`, else
// 24-31) and a 48-bit sequence counter, or CCMP with a 16-byte key and a
// packet number.
bytes tkip_protect(const bytes& key32, const bytes& plain_frame, uint64_t tsc, bool from_ap);
// A plain frame cut into `pieces` fragments (fragment numbers from 0,
// more-fragments on all but the last), each still plain.
std::vector<bytes> fragments(const bytes& plain_frame, size_t pieces);
// An MSDU sent in TKIP fragments: Michael over the whole frame, its code
// behind the payload, the two cut into `pieces` fragments, each sealed
// with its own counter (tsc, tsc + 1, ...) and ICV.
std::vector<bytes> tkip_protect_fragments(const bytes& key32, const bytes& plain_frame, uint64_t tsc, bool from_ap,
                                          size_t pieces);
// Empty when the frame does not check out.
bytes tkip_unprotect(const bytes& key32, const bytes& protected_frame, bool from_ap);
bytes ccmp_protect(const bytes& tk16, const bytes& plain_frame, uint64_t pn);
bytes ccmp_unprotect(const bytes& tk16, const bytes& protected_frame);

// Key derivation and protection.
bytes hmac_sha1(const bytes& key, const bytes& data);
bytes hmac_md5(const bytes& key, const bytes& data);
bytes prf_sha1(const bytes& key, const std::string& label, const bytes& data, size_t length);
bytes pbkdf2_sha1(const std::string& passphrase, const std::string& ssid);
bytes aes_wrap(const bytes& kek, const bytes& data);
// The 64-byte PTK of the pairwise key expansion.
bytes ptk(const bytes& pmk, const bytes& aa, const bytes& spa, const bytes& anonce, const bytes& snonce);

}  // namespace wpa_ref
