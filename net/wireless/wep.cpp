// WEP: ARC4 keyed by a 3-byte initialisation vector and the key, with the
// complement of the CRC-32 of the payload as integrity value; and the
// handshaker of networks without a key handshake, which takes the WEP key
// from the "key" setting.
#include "net/wireless/wep.h"

#include "crypto.h"
#include "net/wireless/frame.h"
#include "net/wireless/scan.h"
#include "net/wireless/wlan.h"
#include "settings.h"

namespace vesk {

namespace {

// Keys the ARC4 generator afresh for each frame, so frames can be opened in whatever order they
// arrive. The seed and generator sit in the cipher's private area and serve both directions, with
// the key part filled by wep_init before the first frame. Encryption and decryption build new
// chunks and leave the input as it was. The handshaker entries feed this cipher from the settings:
// one installs it for the network being joined, the other rekeys it in place.
wep_state* state_of(wlan_cipher* crypto) { return static_cast<wep_state*>(crypto->priv); }

u32 icv_of(const u8* data, size_t length) { return ~crc32_reflected(0xffffffff, data, length); }

int error(errnum generic, u32 detail = 0) { return error_code(generic, errfile_wlan_wep, detail); }

// Keys the generator with the frame's initialisation vector.
bool start_stream(wep_state* st, const u8* iv) {
  // The vector overwrites just the first 3 seed bytes; the key behind them stays from wep_init. A
  // 13-byte key gives a 16-byte ARC4 key.
  memcpy(st->seed, iv, wep_iv_length);
  return arc4_set_key(&st->arc4, st->seed, wep_iv_length + static_cast<size_t>(st->key_length)) == 0;
}

}  // namespace

int wep_init(wlan_cipher* crypto, const void* key, int key_length, const void*) {
  wep_state* st = state_of(crypto);
  // A negative length would become a huge count in the size_t cast of the copy below.
  if (key_length < 0) key_length = 0;
  if (key_length > static_cast<int>(wep_max_key_length)) key_length = wep_max_key_length;
  st->key_length = key_length;
  memcpy(st->seed + wep_iv_length, key, static_cast<size_t>(key_length));
  return 0;
}

iochunk_handle wep_encrypt(wlan_cipher* crypto, const iochunk* frame) {
  wep_state* st = state_of(crypto);
  size_t n = iochunk_len(frame);
  if (n < wlan_header_length) return nullptr;
  size_t payload = n - wlan_header_length;
  iochunk_handle out = iochunk_new(n + wep_header_length + wep_icv_length);
  if (!out) return nullptr;
  u8* p = static_cast<u8*>(iochunk_put(out.get(), n + wep_header_length + wep_icv_length));
  memcpy(p, frame->data, wlan_header_length);
  store_le16(p + wlan_off_fc, load_le16(p + wlan_off_fc) | wlan_fc_protected);
  // 24 random bits, stored low byte first: 0x123456 goes out as 56 34 12.
  u32 iv = static_cast<u32>(random()) & 0xffffff;
  u8* head = p + wlan_header_length;
  head[0] = static_cast<u8>(iv);
  head[1] = static_cast<u8>(iv >> 8);
  head[2] = static_cast<u8>(iv >> 16);
  head[3] = 0;  // key identifier
  if (!start_stream(st, head)) return nullptr;
  const u8* plain = frame->data + wlan_header_length;
  u8* body = head + wep_header_length;
  arc4_crypt(&st->arc4, plain, body, payload);
  u8 icv[wep_icv_length];
  store_le32(icv, icv_of(plain, payload));
  // The integrity value continues the payload's key stream, so this call must follow the payload's
  // without keying again.
  arc4_crypt(&st->arc4, icv, body + payload, wep_icv_length);
  return out;
}

iochunk_handle wep_decrypt(wlan_cipher* crypto, const iochunk* frame) {
  wep_state* st = state_of(crypto);
  size_t n = iochunk_len(frame);
  constexpr size_t overhead = wep_header_length + wep_icv_length;
  // Also keeps the subtraction below from wrapping; a frame of exactly this length has an empty
  // payload.
  if (n < wlan_header_length + overhead) return nullptr;
  size_t payload = n - wlan_header_length - overhead;
  iochunk_handle out = iochunk_new(n - overhead);
  if (!out) return nullptr;
  u8* p = static_cast<u8*>(iochunk_put(out.get(), n - overhead));
  memcpy(p, frame->data, wlan_header_length);
  store_le16(p + wlan_off_fc, load_le16(p + wlan_off_fc) & ~u16{wlan_fc_protected});
  const u8* head = frame->data + wlan_header_length;
  if (!start_stream(st, head)) return nullptr;
  arc4_crypt(&st->arc4, head + wep_header_length, p + wlan_header_length, payload);
  u8 icv[wep_icv_length];
  arc4_crypt(&st->arc4, head + wep_header_length + payload, icv, wep_icv_length);
  // A wrong key or a damaged frame shows up here, after decryption, and yields no frame.
  if (load_le32(icv) != icv_of(p + wlan_header_length, payload)) return nullptr;
  return out;
}


int wep_handshake_init(wlan_device* dev) {
  if (!dev->associating || dev->associating->crypto == wlan_cipher_open) return 0;
  u8 key[wep_max_key_length];
  int length = cfg_fetch_raw(&dev->netdev->settings.block, &setting_key, key, sizeof(key));
  if (length <= 0) return error(errnum::eacces);
  int rc = 0;
  // Refusing other lengths also means the cipher never reads past the 16-byte buffer.
  if (length != 5 && length != 13 && length != 16) {
    rc = error(errnum::einval, 1);
  } else {
    rc = wlan_install_cipher(&dev->crypto, wlan_cipher_wep, key, length, nullptr);
  }
  wlan_wipe(key, sizeof(key));
  return rc < 0 ? rc : 0;
}

// A key with WEP installed rekeys it; a key without WEP, or WEP without a key, is an invalid
// argument (details 2 and 3); neither is success.
int wep_change_key(wlan_device* dev) {
  bool have_wep = dev->crypto && dev->crypto->algorithm == wlan_cipher_wep;
  u8 key[wep_max_key_length];
  int length = cfg_fetch_raw(&dev->netdev->settings.block, &setting_key, key, sizeof(key));
  int rc = 0;
  if (length > 0) {
    if (have_wep) {
      if (length > static_cast<int>(sizeof(key))) length = sizeof(key);
      rc = dev->crypto->init(dev->crypto, key, length, nullptr);
    } else {
      rc = error(errnum::einval, 2);
    }
  } else if (have_wep) {
    rc = error(errnum::einval, 3);
  }
  wlan_wipe(key, sizeof(key));
  return rc;
}

}  // namespace vesk
