// The WPA key handshake over EAPOL-Key, station side: message 1 is
// answered with message 2, message 3 is checked, answered with message 4
// and installs the keys, group key messages install the group key.
//
// Beyond the message rules, four guards keep the handshake sound: a frame
// with a MIC is looked at only once a message 1 has given a PTK (before
// that the KCK is zeros, which anyone can sign with); the replay counter
// moves only for frames whose MIC checked out, and a message 1 (which has
// no MIC) derives only a candidate PTK that a checked message 3 confirms,
// so an injected message 1 can lock out neither the access point's
// counter nor its KCK; and a repeated message 3 or group message
// re-answers without installing again, so that no key is reinstalled with
// its packet numbers reset.
#include "net/wireless/wpa.h"

#include "core.h"
#include "crypto.h"
#include "net.h"
#include "net/wireless/assoc.h"
#include "net/wireless/frame.h"
#include "net/wireless/protected_frame.h"
#include "net/wireless/scan.h"

namespace vesk {

constinit list_node wpa_handshake_list = list_self(wpa_handshake_list);

namespace {

constexpr u8 eapol_version = 1;
constexpr u8 eapol_type_key = 3;
// The link header (802.11 and LLC/SNAP) and the EAPOL header.
constexpr size_t eapol_key_headroom = 64;

constexpr int error(errnum generic, u32 detail = 0) { return error_code(generic, errfile_wlan_wpa, detail); }

// The permission-denied code of a message 3 that does not match the
// handshake (a wrong ANonce, an element other than the beacon's).
constexpr int mismatch = error(errnum::eacces);

void hmac_mic(const digest_descriptor* digest, const u8* kck, const void* data, size_t length,
              u8 out[eapol_key_mic_length]) {
  u8 key[16];
  memcpy(key, kck, sizeof(key));
  size_t key_length = sizeof(key);
  digest_context context;
  u8 full[digest_max_size];
  hmac_start(digest, &context, key, &key_length);
  digest->feed(&context, data, length);
  hmac_finish(digest, &context, key, &key_length, full);
  memcpy(out, full, eapol_key_mic_length);
  crypto_bytes::wipe(key, sizeof(key));
  crypto_bytes::wipe(&context, sizeof(context));
  crypto_bytes::wipe(full, sizeof(full));
}

void eapol_v2_mic(const u8* kck, const void* data, size_t length, u8 out[eapol_key_mic_length]) {
  hmac_mic(&sha1_digest, kck, data, length, out);
}

void eapol_v1_mic(const u8* kck, const void* data, size_t length, u8 out[eapol_key_mic_length]) {
  hmac_mic(&md5_digest, kck, data, length, out);
}

int eapol_v2_decrypt(const u8* kek, const u8*, u8* data, u16* length) {
  if (*length < 16 || *length % 8 != 0) return error(errnum::einval);
  size_t plain = *length - 8u;
  u8* out = static_cast<u8*>(malloc(plain));
  if (!out) return error(errnum::einval);
  int rc = aes_key_unwrap(kek, data, out, plain / 8);
  if (rc == 0) memcpy(data, out, plain);
  crypto_bytes::wipe(out, plain);
  free(out);
  if (rc != 0) return error(errnum::einval);
  *length = static_cast<u16>(plain);
  return 0;
}

int eapol_v1_decrypt(const u8* kek, const u8* iv, u8* data, u16* length) {
  u8 key[32];
  memcpy(key, iv, 16);
  memcpy(key + 16, kek, 16);
  arc4_skip_crypt(key, sizeof(key), 256, data, data, *length);
  crypto_bytes::wipe(key, sizeof(key));
  return 0;
}

constexpr eapol_key_protection protections[] = {
    {2, eapol_v2_mic, eapol_v2_decrypt},
    {1, eapol_v1_mic, eapol_v1_decrypt},
};

eapol_key_session* session_of(wlan_device* dev) {
  list_for_each(node, &wpa_handshake_list) {
    eapol_key_session* s = list_entry(node, eapol_key_session, list);
    if (s->dev == dev) return s;
  }
  return nullptr;
}

// Unsigned byte-string order, for the PTK's inputs.
bool less(const u8* a, const u8* b, size_t length) { return memcmp(a, b, length) < 0; }

void derive_ptk(eapol_key_session* s) {
  const u8* own = s->dev->netdev->link_address;
  const u8* bssid = s->dev->bssid;
  u8 data[2 * wlan_address_length + 2 * wpa_nonce_length];
  bool ap_first = less(bssid, own, wlan_address_length);
  memcpy(data, ap_first ? bssid : own, wlan_address_length);
  memcpy(data + 6, ap_first ? own : bssid, wlan_address_length);
  bool anonce_first = less(s->anonce, s->snonce, wpa_nonce_length);
  memcpy(data + 12, anonce_first ? s->anonce : s->snonce, wpa_nonce_length);
  memcpy(data + 44, anonce_first ? s->snonce : s->anonce, wpa_nonce_length);
  kdf_sha1_prf(s->pmk, static_cast<size_t>(s->pmk_length), "Pairwise key expansion", data, sizeof(data), s->tptk,
               wpa_ptk_length);
  s->tptk_valid = 1;
}

// A message 3 checked out under the candidate: it is the PTK from now on
// (and needs installing unless it already is the PTK).
void commit_ptk(eapol_key_session* s) {
  if (s->ptk_valid && memcmp(s->ptk, s->tptk, wpa_ptk_length) == 0) return;
  memcpy(s->ptk, s->tptk, wpa_ptk_length);
  s->ptk_valid = 1;
  s->ptk_installed = 0;
}

int send_signed(iochunk_handle chunk, eapol_key_session* s, const u8* kck, const eapol_key_protection* protection);

// The group cipher named by an element's group suite (right after the
// version field).
u32 group_kind_of(const u8* version, const u8* end) {
  if (end - version < 6) return wlan_cipher_unknown;
  return static_cast<u32>(wlan_cipher_kind(load_be32(version + 2)));
}

int send_message2(eapol_key_session* s, const eapol_key_fields* m1, const eapol_key_protection* protection) {
  const u8* own = s->dev->own_element;
  size_t own_length = own ? size_t{own[1]} + 2 : 0;
  iochunk_handle chunk = eapol_key_alloc(own_length);
  if (!chunk) return error(errnum::enomem);
  eapol_key_fields m2 = *m1;
  m2.info = static_cast<u16>((m1->info & ~eapol_key_info_ack) | eapol_key_info_mic);
  if (m1->type == eapol_key_type_rsn) m2.key_length = 0;
  memcpy(m2.nonce, s->snonce, wpa_nonce_length);
  m2.data_length = static_cast<u16>(own_length);
  eapol_key_store(&m2, chunk->data);
  if (own_length) memcpy(chunk->data + eapol_key_descriptor_length, own, own_length);
  return send_signed(chunk.take(), s, s->tptk + wpa_ptk_kck, protection);
}

int handle_message1(eapol_key_session* s, const eapol_key_fields* m1, const eapol_key_protection* protection) {
  if (s->state == wpa_state_idle) return 0;
  s->state = wpa_state_negotiating;
  memcpy(s->anonce, m1->nonce, wpa_nonce_length);
  s->message1_counter = m1->replay_counter;
  if (!s->snonce_valid) {
    int rc = csprng_generate(&system_csprng, nullptr, 0, false, s->snonce, wpa_nonce_length);
    // The nonce cannot do without the generator: wait for its noise.
    if (rc < 0 && !csprng_ready() && (rc = csprng_await()) == 0)
      rc = csprng_generate(&system_csprng, nullptr, 0, false, s->snonce, wpa_nonce_length);
    if (rc < 0) return rc;
    s->snonce_valid = 1;
  }
  derive_ptk(s);
  return send_message2(s, m1, protection);
}

// Message 3's elements must be the beacon's: a difference means that
// someone between us and the access point changed what it offered.
bool element_matches(const eapol_key_session* s, const u8* data, const u8* end, u32* group_kind) {
  int rsn = 0;
  const u8* first_end = nullptr;
  const u8* first = wlan_find_security_element(data, end, &rsn, &first_end);
  if (!first || rsn != s->ap_element_rsn || first_end - first != s->ap_element_length ||
      memcmp(first, s->ap_element, static_cast<size_t>(s->ap_element_length)) != 0)
    return false;
  *group_kind = group_kind_of(first, first_end);
  int second_rsn = 0;
  const u8* second_end = nullptr;
  const u8* second = wlan_find_security_element(first_end, end, &second_rsn, &second_end);
  if (second && second_rsn == rsn) *group_kind = group_kind_of(second, second_end);
  return true;
}

int handle_message3(eapol_key_session* s, const eapol_key_fields* m3, const u8* data,
                    const eapol_key_protection* protection) {
  if (s->state == wpa_state_idle) return 0;
  // Only a message 3 that follows its message 1: its counter passes that
  // message's (a repeat of it is stale).
  if (m3->replay_counter <= s->message1_counter) return 0;
  s->state = wpa_state_negotiating;
  wlan_device* dev = s->dev;
  if (memcmp(m3->nonce, s->anonce, wpa_nonce_length) != 0) {
    wlan_deauth_restart(dev, mismatch);
    return mismatch;
  }
  u32 group_kind = wlan_cipher_unknown;
  if (!element_matches(s, data, data + m3->data_length, &group_kind)) {
    wlan_deauth_restart(dev, mismatch);
    return mismatch;
  }
  s->group_kind = group_kind;
  if (m3->info & eapol_key_info_encrypted) {
    int rc = wpa_install_gtk(s, data, data + m3->data_length, m3->rsc);
    if (rc < 0 && rc != error(errnum::enoent)) {
      wlan_deauth_restart(dev, rc);
      return rc;
    }
  }
  int rsn = m3->type == eapol_key_type_rsn;
  if (int rc = eapol_key_reply(s, m3, rsn, protection); rc < 0) {
    wlan_deauth_restart(dev, rc);
    return rc;
  }
  if (!s->ptk_installed) {
    int rc = wlan_install_cipher(&dev->crypto, static_cast<int>(s->pairwise_kind), s->ptk + wpa_ptk_tk,
                                 m3->key_length, nullptr);
    if (rc < 0) {
      wlan_deauth_restart(dev, rc);
      return rc;
    }
    s->ptk_installed = 1;
  }
  s->snonce_valid = 0;
  s->state = wpa_state_done;
  return 0;
}

int install_group(eapol_key_session* s, const u8* gtk, size_t length, const u8* rsc) {
  if (length > wpa_max_gtk_length) return error(errnum::einval);
  // The same key again (a repeated message) keeps the installed cipher and
  // its receive counters, so old group frames cannot be replayed.
  if (s->dev->gcrypto && s->gtk_length == static_cast<int>(length) && memcmp(s->gtk, gtk, length) == 0) return 0;
  memcpy(s->gtk, gtk, length);
  s->gtk_length = static_cast<int>(length);
  int rc = wlan_install_cipher(&s->dev->gcrypto, static_cast<int>(s->group_kind), s->gtk, static_cast<int>(length),
                               rsc);
  if (rc < 0) s->gtk_length = 0;
  return rc;
}

int handle_group(eapol_key_session* s, const eapol_key_fields* g, u8* data, bool* decrypted,
                 const eapol_key_protection* protection) {
  wlan_device* dev = s->dev;
  int rsn = g->type == eapol_key_type_rsn;
  u16 length = g->data_length;
  int rc = 0;
  if (rsn && (g->info & eapol_key_info_encrypted)) {
    rc = wpa_install_gtk(s, data, data + length, g->rsc);
  } else {
    if (!*decrypted) {
      *decrypted = true;
      if (int drc = protection->decrypt(s->ptk + wpa_ptk_kek, g->iv, data, &length); drc < 0) return drc;
    }
    rc = length > wpa_max_gtk_length ? error(errnum::einval) : install_group(s, data, length, g->rsc);
  }
  if (rc < 0) {
    wlan_deauth_restart(dev, rc);
    return rc;
  }
  return eapol_key_reply(s, g, rsn, protection);
}

}  // namespace

void eapol_key_parse(const u8* d, eapol_key_fields* f) {
  f->type = d[eapol_key_off_type];
  f->info = load_be16(d + eapol_key_off_info);
  f->key_length = load_be16(d + eapol_key_off_key_length);
  f->replay_counter = load_be64(d + eapol_key_off_replay);
  memcpy(f->nonce, d + eapol_key_off_nonce, sizeof(f->nonce));
  memcpy(f->iv, d + eapol_key_off_iv, sizeof(f->iv));
  memcpy(f->rsc, d + eapol_key_off_rsc, sizeof(f->rsc));
  memcpy(f->reserved, d + eapol_key_off_reserved, sizeof(f->reserved));
  memcpy(f->mic, d + eapol_key_off_mic, sizeof(f->mic));
  f->data_length = load_be16(d + eapol_key_off_data_length);
}

void eapol_key_store(const eapol_key_fields* f, u8* d) {
  d[eapol_key_off_type] = f->type;
  store_be16(d + eapol_key_off_info, f->info);
  store_be16(d + eapol_key_off_key_length, f->key_length);
  store_be64(d + eapol_key_off_replay, f->replay_counter);
  memcpy(d + eapol_key_off_nonce, f->nonce, sizeof(f->nonce));
  memcpy(d + eapol_key_off_iv, f->iv, sizeof(f->iv));
  memcpy(d + eapol_key_off_rsc, f->rsc, sizeof(f->rsc));
  memcpy(d + eapol_key_off_reserved, f->reserved, sizeof(f->reserved));
  memcpy(d + eapol_key_off_mic, f->mic, sizeof(f->mic));
  store_be16(d + eapol_key_off_data_length, f->data_length);
}

const eapol_key_protection* eapol_key_protection_find(u32 version) {
  for (const eapol_key_protection& p : protections)
    if (p.version == version) return &p;
  return nullptr;
}

iochunk_handle eapol_key_alloc(size_t key_data_length) {
  iochunk_handle chunk = iochunk_new(eapol_key_headroom + eapol_key_descriptor_length + key_data_length);
  if (!chunk) return chunk;
  iochunk_reserve(chunk.get(), eapol_key_headroom);
  memset(iochunk_put(chunk.get(), eapol_key_descriptor_length + key_data_length), 0,
         eapol_key_descriptor_length + key_data_length);
  return chunk;
}

namespace {

int send_signed(iochunk_handle chunk, eapol_key_session* s, const u8* kck, const eapol_key_protection* protection) {
  size_t body = iochunk_len(chunk.get());
  u8* header = static_cast<u8*>(iochunk_push(chunk.get(), eapol_header_length));
  header[0] = eapol_version;
  header[1] = eapol_type_key;
  store_be16(header + 2, static_cast<u16>(body));
  u8* mic = header + eapol_header_length + eapol_key_off_mic;
  memset(mic, 0, eapol_key_mic_length);
  if (protection) protection->mic(kck, header, eapol_header_length + body, mic);
  network_device* netdev = s->dev->netdev;
  return link_transmit(chunk.take(), netdev, &eapol_frame_handler, s->dev->bssid, netdev->link_address);
}

}  // namespace

int eapol_key_send(iochunk_handle chunk, eapol_key_session* s, const eapol_key_protection* protection) {
  return send_signed(chunk.take(), s, s->ptk + wpa_ptk_kck, protection);
}

int eapol_key_reply(eapol_key_session* s, const eapol_key_fields* received, int rsn,
                    const eapol_key_protection* protection) {
  iochunk_handle chunk = eapol_key_alloc(0);
  if (!chunk) return error(errnum::enomem);
  eapol_key_fields reply = *received;
  reply.info &= static_cast<u16>(~(eapol_key_info_install | eapol_key_info_ack | eapol_key_info_encrypted));
  if (rsn) reply.key_length = 0;
  memset(reply.nonce, 0, sizeof(reply.nonce));
  memset(reply.iv, 0, sizeof(reply.iv));
  reply.data_length = 0;
  eapol_key_store(&reply, chunk->data);
  return eapol_key_send(chunk.take(), s, protection);
}

int wpa_install_gtk(eapol_key_session* s, const u8* start, const u8* end, const u8* rsc) {
  static constexpr u8 gtk_kde[4] = {0x00, 0x0f, 0xac, 0x01};
  for (const u8* ie = start; wlan_ie_fits(ie, end); ie += 2 + ie[1]) {
    if (ie[0] != wlan_ie_vendor || ie[1] < 6 || memcmp(ie + 2, gtk_kde, 4) != 0) continue;
    return install_group(s, ie + 8, ie[1] - 6u, rsc);
  }
  return error(errnum::enoent);
}

int wpa_handshake_begin(wlan_device* dev, eapol_key_session* s, const u8* pmk, int pmk_length) {
  wlan_network* net = dev->associating;
  if (!dev->own_element || !net || !net->beacon || pmk_length <= 0 ||
      pmk_length > static_cast<int>(wpa_pmk_length))
    return error(errnum::einval);
  const iochunk* beacon = net->beacon;
  const u8* elements = beacon->data + wlan_header_length + wlan_beacon_fixed_length;
  if (elements > beacon->tail) return error(errnum::enoent);
  int rsn = 0;
  const u8* element_end = nullptr;
  const u8* version = wlan_find_security_element(elements, beacon->tail, &rsn, &element_end);
  if (!version) return error(errnum::enoent);
  size_t length = static_cast<size_t>(element_end - version);
  u8* copy = static_cast<u8*>(malloc(length));
  if (!copy) return error(errnum::enomem);
  memcpy(copy, version, length);

  if (s->list.next) list_unlink(&s->list);
  free(s->ap_element);
  crypto_bytes::wipe(s, sizeof(*s));
  s->dev = dev;
  memcpy(s->pmk, pmk, static_cast<size_t>(pmk_length));
  s->pmk_length = pmk_length;
  s->state = wpa_state_started;
  s->replay_counter = wpa_no_replay_counter;
  s->ap_element = copy;
  s->ap_element_length = static_cast<int>(length);
  s->ap_element_rsn = rsn;
  s->pairwise_kind = static_cast<u32>(net->crypto);
  s->group_kind = wlan_cipher_unknown;
  list_insert_back(&s->list, &wpa_handshake_list);
  return 0;
}

void wpa_handshake_end(wlan_device* dev) {
  list_for_each_safe(node, tmp, &wpa_handshake_list) {
    eapol_key_session* s = list_entry(node, eapol_key_session, list);
    if (s->dev != dev) continue;
    list_unlink(&s->list);
    free(s->ap_element);
    s->ap_element = nullptr;
    // The keys are secrets: nothing of them stays behind in the heap.
    crypto_bytes::wipe(s->pmk, sizeof(s->pmk));
    crypto_bytes::wipe(s->ptk, sizeof(s->ptk));
    crypto_bytes::wipe(s->tptk, sizeof(s->tptk));
    s->tptk_valid = 0;
    crypto_bytes::wipe(s->gtk, sizeof(s->gtk));
    crypto_bytes::wipe(s->snonce, sizeof(s->snonce));
    s->ptk_valid = 0;
    s->ptk_installed = 0;
    s->snonce_valid = 0;
    s->gtk_length = 0;
    s->state = wpa_state_idle;
  }
}

int wpa_key_receive(iochunk_handle chunk, network_device* netdev, const void*, const void* ll_source, u32) {
  const size_t length = iochunk_len(chunk.get());
  u8* d = chunk->data;
  wlan_device* dev = wlan_from_netdev(netdev);
  if (length < eapol_key_off_info + 2 || (d[0] != eapol_key_type_rsn && d[0] != eapol_key_type_wpa) || !dev ||
      memcmp(ll_source, dev->bssid, wlan_address_length) != 0 ||
      !(load_be16(d + eapol_key_off_info) & eapol_key_info_ack))
    return error(errnum::einval);
  eapol_key_session* s = session_of(dev);
  if (!s) return error(errnum::enoent);
  if (length < eapol_key_descriptor_length ||
      length - eapol_key_descriptor_length < load_be16(d + eapol_key_off_data_length))
    return error(errnum::einval);
  eapol_key_fields f;
  eapol_key_parse(d, &f);
  const eapol_key_protection* protection = eapol_key_protection_find(f.info & eapol_key_info_version);
  if (!protection) {
    int rc = error(errnum::enotsup, f.info & eapol_key_info_version);
    wlan_deauth_restart(dev, rc);
    return rc;
  }
  u8* data = d + eapol_key_descriptor_length;
  // Decrypted key data is a key: it leaves nothing in the freed buffer.
  const u16 sent_length = f.data_length;
  bool decrypted = false;
  scope_exit wipe_key_data([&] {
    if (decrypted) crypto_bytes::wipe(data, sent_length);
  });

  bool has_mic = f.info & eapol_key_info_mic;
  bool pairwise = f.info & eapol_key_info_pairwise;
  if (has_mic) {
    // Message 3 is checked with the candidate of its message 1, group
    // messages with the PTK in force; without either the frame is dropped.
    const u8* ptk = pairwise ? (s->tptk_valid ? s->tptk : nullptr) : (s->ptk_valid ? s->ptk : nullptr);
    if (!ptk) return 0;
    // The MIC covers the EAPOL header as received, still in front of the
    // descriptor, and the descriptor with its MIC field zeroed.
    if (iochunk_headroom(chunk.get()) < eapol_header_length) return error(errnum::einval);
    u8* frame = d - eapol_header_length;
    size_t frame_length = eapol_header_length + eapol_key_descriptor_length + f.data_length;
    memset(d + eapol_key_off_mic, 0, eapol_key_mic_length);
    u8 mic[eapol_key_mic_length];
    protection->mic(ptk + wpa_ptk_kck, frame, frame_length, mic);
    bool good = protected_frame::codes_equal(mic, f.mic, eapol_key_mic_length);
    if (!good) return 0;
  }
  if (s->replay_counter != wpa_no_replay_counter && f.replay_counter <= s->replay_counter) return 0;
  if (has_mic) s->replay_counter = f.replay_counter;
  if (has_mic && pairwise) commit_ptk(s);

  if (f.info & eapol_key_info_encrypted) {
    // Key data is trusted only under a MIC.
    if (!has_mic) return error(errnum::einval);
    u16 data_length = f.data_length;
    decrypted = true;
    if (int rc = protection->decrypt(s->ptk + wpa_ptk_kek, f.iv, data, &data_length); rc < 0) return rc;
    f.data_length = data_length;
  }

  if (pairwise && !has_mic) return handle_message1(s, &f, protection);
  if (pairwise) return handle_message3(s, &f, data, protection);
  if (has_mic) return handle_group(s, &f, data, &decrypted, protection);
  return 0;
}

}  // namespace vesk
