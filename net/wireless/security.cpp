// Security selection: reading the RSN and WPA elements of a network,
// installing ciphers and handshakers, and the element this station sends.
#include "net/wireless/security.h"

#include "net/wireless/frame.h"
#include "net/wireless/scan.h"
#include "net/wireless/wlan.h"

namespace vesk {

namespace {

// Turns the RSN or WPA element of a network into a handshake kind and a cipher kind, installs the
// matching cipher and writes the element that answers. Detection goes from the frame to the
// element search and then to the parser, which picks from the suite lists by what the cipher and
// handshaker tables hold. The builder runs the same search on the beacon of `dev->associating` and
// expects that network's `crypto` and `handshaking` to be filled in already. Reading and writing
// share the two suite maps.
int error(errnum generic, u32 detail = 0) { return error_code(generic, errfile_wlan_security, detail); }

constexpr u8 wpa_oui_type[4] = {0x00, 0x50, 0xf2, 0x01};
constexpr u32 rsn_oui = 0x000fac;
constexpr u32 wpa_oui = 0x0050f2;

// Order matters for the way back: type_of_kind takes the first match, so WEP is written as type 1
// although types 1 and 5 both read as WEP.
constexpr wlan_suite_map cipher_map[] = {
    {1, wlan_cipher_wep}, {5, wlan_cipher_wep}, {2, wlan_cipher_tkip}, {4, wlan_cipher_ccmp}};
constexpr wlan_suite_map akm_map[] = {{1, wlan_handshake_8021x}, {2, wlan_handshake_psk}};

int map_type(const wlan_suite_map* map, size_t count, u8 type, int otherwise) {
  for (size_t i = 0; i < count; i++)
    if (map[i].type == type) return map[i].kind;
  return otherwise;
}
int cipher_of_type(u8 type) { return map_type(cipher_map, 4, type, wlan_cipher_unknown); }
int akm_of_type(u8 type) { return map_type(akm_map, 2, type, wlan_handshake_unknown); }

u8 type_of_kind(const wlan_suite_map* map, size_t count, int kind) {
  for (size_t i = 0; i < count; i++)
    if (map[i].kind == kind) return map[i].type;
  // A kind without an entry, such as open, gives type 0, so its selector is the bare OUI shifted
  // left.
  return 0;
}

bool cipher_supported(int kind) {
  for (const wlan_cipher& c : wlan_ciphers)
    if (static_cast<int>(c.algorithm) == kind) return true;
  return false;
}
bool handshake_supported(int kind) { return wlan_find_handshaker(kind) != nullptr; }

// Picks from a suite list (u16 count, then 4-byte suites): the first
// supported kind, else the first suite's kind; -1 for an empty list or one
// that runs past the end. The position moves past the list.
int choose_suite(const u8** pos, const u8* end, int (*kind_of)(u8), bool (*supported)(int)) {
  const u8* p = *pos;
  if (end - p < 2) return -1;
  size_t count = load_le16(p);
  p += 2;
  // Comparing whole suites keeps the loop inside the element: a count of 2 with 7 bytes left gives
  // 7 / 4 = 1, which is too few. `*pos` is still untouched here.
  if (count == 0 || static_cast<size_t>(end - p) / 4 < count) return -1;
  // The fallback may be a kind this station does not support, or the unknown kind. Those are not
  // negative, so callers can take a negative result to mean a malformed list.
  int chosen = kind_of(p[3]);
  for (size_t i = 0; i < count; i++) {
    int kind = kind_of(p[4 * i + 3]);
    if (supported(kind)) {
      chosen = kind;
      break;
    }
  }
  *pos = p + 4 * count;
  return chosen;
}

}  // namespace

void wlan_wipe(void* area, size_t length) {
  // Writes through a volatile pointer must be carried out, even when the memory is freed right
  // after and never read again.
  volatile u8* p = static_cast<volatile u8*>(area);
  for (size_t i = 0; i < length; i++) p[i] = 0;
}

const wlan_handshake* wlan_find_handshaker(int kind) {
  for (const wlan_handshake& h : wlan_handshakes)
    if (static_cast<int>(h.protocol) == kind) return &h;
  return nullptr;
}

const u8* wlan_find_security_element(const u8* start, const u8* end, int* rsn, const u8** element_end) {
  for (const u8* ie = start; wlan_ie_fits(ie, end); ie += 2 + ie[1]) {
    const u8* body = ie + 2;
    const u8* ie_end = body + ie[1];
    const u8* version;
    int is_rsn;
    // Vendor elements serve many purposes; the OUI and type byte single out WPA. The length test
    // comes first so that the compare stays within the element.
    if (ie[0] == wlan_ie_vendor && ie[1] >= 4 && memcmp(body, wpa_oui_type, 4) == 0) {
      version = body + 4;
      is_rsn = 0;
    } else if (ie[0] == wlan_ie_rsn) {
      version = body;
      is_rsn = 1;
    } else {
      continue;
    }
    // An element with a short or different version is passed over and the search goes on. The
    // outputs are written only for the element that is returned.
    if (ie_end - version < 2 || load_le16(version) != 1) continue;
    *rsn = is_rsn;
    *element_end = ie_end;
    return version;
  }
  return nullptr;
}

int wlan_parse_security(int rsn, const u8* version, const u8* end, int* handshake, int* cipher) {
  *handshake = wlan_handshake_8021x;
  *cipher = rsn ? wlan_cipher_ccmp : wlan_cipher_tkip;
  const u8* p = version + 2;
  // An element may end after the version, the group suite or the pairwise list, and what is absent
  // keeps its default. A WPA element that stops after its pairwise list therefore reports 802.1X.
  if (end - p < 4) return 0;
  p += 4;  // the group suite
  if (p == end) return 0;
  int chosen = choose_suite(&p, end, cipher_of_type, cipher_supported);
  if (chosen < 0) return error(errnum::einval, 1);
  *cipher = chosen;
  if (p == end) return 0;
  chosen = choose_suite(&p, end, akm_of_type, handshake_supported);
  if (chosen < 0) return error(errnum::einval, 2);
  *handshake = chosen;
  return 0;
}

int wlan_detect_security(const iochunk* frame, int* handshake, int* cipher) {
  *handshake = wlan_handshake_unknown;
  *cipher = wlan_cipher_unknown;
  constexpr size_t elements_at = wlan_header_length + wlan_beacon_fixed_length;
  if (iochunk_len(frame) < elements_at) return error(errnum::einval, 3);
  const u8* start = frame->data + elements_at;
  const u8* end = frame->tail;
  int rsn;
  const u8* element_end;
  const u8* version = wlan_find_security_element(start, end, &rsn, &element_end);
  if (!version) {
    // The capability field follows the 8-byte timestamp and the 2-byte beacon interval. With no
    // usable element, its privacy bit is all that tells WEP from an open network.
    u16 capability = load_le16(frame->data + wlan_header_length + 10);
    *handshake = wlan_handshake_none;
    *cipher = capability & wlan_cap_privacy ? wlan_cipher_wep : wlan_cipher_open;
    return 0;
  }
  int rc = wlan_parse_security(rsn, version, element_end, handshake, cipher);
  if (rc != 0) {
    *handshake = wlan_handshake_unknown;
    *cipher = wlan_cipher_unknown;
  }
  return rc;
}

void wlan_cipher_free(wlan_cipher** slot) {
  wlan_cipher* crypto = *slot;
  if (!crypto) return;
  *slot = nullptr;
  // The key schedule must not linger in freed heap.
  wlan_wipe(crypto, sizeof(*crypto) + crypto->priv_size);
  free(crypto);
}

int wlan_install_cipher(wlan_cipher** slot, int kind, const void* key, int key_length, const void* rsc) {
  // The old cipher goes before the new kind is looked up, so an unsupported kind or a failed
  // allocation also leaves the slot empty.
  wlan_cipher_free(slot);
  if (kind == wlan_cipher_open) return 0;
  const wlan_cipher* model = nullptr;
  for (const wlan_cipher& c : wlan_ciphers)
    if (static_cast<int>(c.algorithm) == kind) model = &c;
  if (!model) return error(errnum::enotsup, static_cast<u32>(kind));
  wlan_cipher* crypto = static_cast<wlan_cipher*>(malloc_zeroed(sizeof(wlan_cipher) + model->priv_size));
  if (!crypto) return error_code(errnum::enomem, errfile_wlan_security);
  *crypto = *model;
  // Must follow the copy of the template, which overwrites `priv`. `crypto + 1` is the first byte
  // behind the record, where the private area starts.
  crypto->priv = crypto + 1;
  int rc = crypto->init(crypto, key, key_length, rsc);
  // A cipher whose key did not take would protect nothing: it is not left
  // in place.
  if (rc < 0) {
    wlan_cipher_free(&crypto);
    return rc;
  }
  *slot = crypto;
  return 0;
}

void wlan_handshake_free(wlan_device* dev) {
  wlan_handshake* h = dev->handshaker;
  if (!h) return;
  // `stop` runs while `dev->handshaker` is still set, so it can reach its private area through the
  // device.
  if (h->stop && h->started) h->stop(dev);
  dev->handshaker = nullptr;
  wlan_wipe(h, sizeof(*h) + h->priv_size);
  free(h);
}

u32 wlan_cipher_suite(int kind, int rsn) {
  // CCMP for RSN gives 0x000fac04, TKIP for WPA gives 0x0050f202.
  return (rsn ? rsn_oui : wpa_oui) << 8 | type_of_kind(cipher_map, 4, kind);
}
u32 wlan_akm_suite(int kind, int rsn) { return (rsn ? rsn_oui : wpa_oui) << 8 | type_of_kind(akm_map, 2, kind); }
int wlan_cipher_kind(u32 suite) { return cipher_of_type(static_cast<u8>(suite)); }

int wlan_build_own_element(wlan_device* dev, u8** slot) {
  wlan_network* net = dev->associating;
  if (!net || !net->beacon) return error(errnum::einval, 4);
  const iochunk* frame = net->beacon;
  constexpr size_t elements_at = wlan_header_length + wlan_beacon_fixed_length;
  if (iochunk_len(frame) < elements_at) return error(errnum::einval, 4);
  int rsn;
  const u8* element_end;
  const u8* version = wlan_find_security_element(frame->data + elements_at, frame->tail, &rsn, &element_end);
  if (!version) return error(errnum::einval, 4);
  const u8* group = version + 2;
  if (element_end - group < 4) return error(errnum::einval, 5);
  int group_kind = cipher_of_type(group[3]);
  if (!cipher_supported(group_kind) || !cipher_supported(net->crypto)) return error(errnum::enotsup);

  // Two header bytes and a body of 22 for both kinds. RSN: version 2, group 4, pairwise 6, AKM 6,
  // capabilities 2, PMKID count 2. WPA: OUI and type 4, version 2, group 4, pairwise 6, AKM 6.
  u8* ie = static_cast<u8*>(malloc(24));
  if (!ie) return error_code(errnum::enomem, errfile_wlan_security);
  u8* p = ie;
  *p++ = rsn ? wlan_ie_rsn : wlan_ie_vendor;
  *p++ = 22;
  if (!rsn) {
    memcpy(p, wpa_oui_type, 4);
    p += 4;
  }
  store_le16(p, 1);
  p += 2;
  memcpy(p, group, 4);
  p += 4;
  store_le16(p, 1);
  // Counts are little-endian, but the selector is stored big-endian so that its OUI bytes come
  // first.
  store_be32(p + 2, wlan_cipher_suite(net->crypto, rsn));
  p += 6;
  store_le16(p, 1);
  store_be32(p + 2, wlan_akm_suite(net->handshaking, rsn));
  p += 6;
  if (rsn) {
    store_le16(p, 0);  // capabilities
    store_le16(p + 2, 0);  // PMKID count
  }
  // The previous element is dropped once nothing can fail any more; the error returns above leave
  // the slot as it was.
  free(*slot);
  *slot = ie;
  return 0;
}

}  // namespace vesk
