/*
 * Ties a WPA authenticator to a fake access point through three hooks. The association hook resets
 * the per-association state and sends message 1, the receiving hook opens station frames and hands
 * EAPOL ones to heard_eapol, and the sending hook seals. What heard_eapol does with a frame
 * depends on expect_, which is set before the frame that asks for the answer goes out. Packet
 * numbers start over whenever a new pairwise key takes over.
 */
#include "support/wpa_access_point.h"

#include <cstring>

namespace vesk::test {

using wpa_ref::bytes;

namespace {

constexpr uint8_t snap_eapol[8] = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x88, 0x8e};

// Expects a plain 24-byte 802.11 header, then the 8 LLC/SNAP bytes, so the EAPOL data starts at
// byte 32.
bool is_eapol(const bytes& plain) {
  return plain.size() >= 32 && std::memcmp(&plain[24], snap_eapol, sizeof(snap_eapol)) == 0;
}

// CCMP keeps the low 16 bits in iv[0] and iv[1], low byte first. TKIP has the higher one in iv[0]
// and the lower one in iv[2]. So 0x0105 is 05 01 under CCMP, but iv[0] = 01 and iv[2] = 05 under
// TKIP.
uint64_t frame_pn(const bytes& f, bool tkip) {
  const uint8_t* iv = &f[24];
  uint64_t high = uint64_t{iv[4]} << 16 | uint64_t{iv[5]} << 24 | uint64_t{iv[6]} << 32 | uint64_t{iv[7]} << 40;
  return tkip ? high | uint64_t{iv[0]} << 8 | iv[2] : high | uint64_t{iv[1]} << 8 | iv[0];
}

}  // namespace

wpa_access_point::wpa_access_point(fake_radio& radio, const wpa_ref::authenticator_config& keys, ap_config cfg)
    : ap([&]() -> fake_ap& {
        cfg.ssid = keys.ssid;
        std::copy(keys.bssid.begin(), keys.bssid.end(), cfg.bssid.begin());
        cfg.capability |= 0x0010;
        // A temporary authenticator, since ap is initialised before the member auth exists.
        bytes element = wpa_ref::wpa_authenticator(keys).element();
        cfg.extra_elements.insert(cfg.extra_elements.end(), element.begin(), element.end());
        return radio.add_ap(cfg);
      }()),
      auth(keys),
      radio_(radio) {
  auth.set_station(bytes(radio.hw.hw_address, radio.hw.hw_address + 6));
  // The hooks capture this, so the object must stay in place for as long as the radio can call
  // them.
  ap.keys.associated = [this](fake_air&, fake_ap&) {
    // Cleared before message 1 is sent, or seal would encrypt it under the previous association's
    // key.
    keys_in = false;
    tx_pn_ = group_pn_ = last_rx_pn_ = 0;
    message1_repeats_ = 0;
    auth.set_station_element(request_element());
    if (!automatic) return;
    expect_ = expect::message2;
    send_eapol(auth.message1());
  };
  ap.keys.from_station = [this](fake_air&, fake_ap&, const bytes& f) { return open(f); };
  ap.keys.to_station = [this](fake_ap&, const bytes& f) { return seal(f); };
}

bytes wpa_access_point::seal(const bytes& f) {
  if (!keys_in || in_clear_) return f;
  // The lowest bit of the receiver address marks group traffic, which has its own key and counter.
  bool group = f[4] & 1;
  bool tkip = auth.config().tkip;
  if (group) {
    const bytes& gtk = auth.gtk();
    return tkip ? wpa_ref::tkip_protect(gtk, f, ++group_pn_, true) : wpa_ref::ccmp_protect(gtk, f, ++group_pn_);
  }
  return tkip ? wpa_ref::tkip_protect(data_key_, f, ++tx_pn_, true) : wpa_ref::ccmp_protect(data_key_, f, ++tx_pn_);
}

// An empty result drops the frame. Plain EAPOL is refused as well once the keys are in.
bytes wpa_access_point::open(const bytes& f) {
  bool tkip = auth.config().tkip;
  bytes plain = f;
  if (f[1] & 0x40) {
    if (!keys_in) {
      ++unopened;
      return {};
    }
    plain = tkip ? wpa_ref::tkip_unprotect(data_key_, f, false) : wpa_ref::ccmp_unprotect(data_key_, f);
    if (plain.empty()) {
      ++unopened;
      return {};
    }
    uint64_t pn = frame_pn(f, tkip);
    // Checked only after the frame has opened, so a forged one cannot push last_rx_pn_ forward.
    // With the counter reset to 0, the first acceptable number is 1.
    if (pn <= last_rx_pn_) {
      ++repeated_pn;
      return {};
    }
    last_rx_pn_ = pn;
  } else if (keys_in) {
    ++plain_after_keys;
    return {};
  }
  if (is_eapol(plain)) {
    heard_eapol(bytes(plain.begin() + 32, plain.end()));
    return {};
  }
  if (keys_in) ++bridged_;
  return plain;
}

bytes wpa_access_point::request_element() const {
  if (ap.assoc_requests.empty()) return {};
  const bytes& r = ap.assoc_requests.back();
  // Capability and listen interval, then the elements.
  for (size_t at = 4; at + 2 <= r.size() && at + 2 + r[at + 1] <= r.size(); at += 2 + r[at + 1]) {
    // The length test keeps the four bytes compared after it inside the element.
    bool wpa = r[at] == 221 && r[at + 1] >= 4 && r[at + 2] == 0x00 && r[at + 3] == 0x50 && r[at + 4] == 0xf2 &&
               r[at + 5] == 1;
    if (r[at] == 48 || wpa) return bytes(r.begin() + static_cast<long>(at), r.begin() + static_cast<long>(at + 2 + r[at + 1]));
  }
  return {};
}

void wpa_access_point::send_eapol(const bytes& eapol, bool in_clear) {
  to_station.push_back(eapol);
  bytes eth(radio_.hw.hw_address, radio_.hw.hw_address + 6);
  eth.insert(eth.end(), auth.config().bssid.begin(), auth.config().bssid.end());
  eth.push_back(0x88);
  eth.push_back(0x8e);
  eth.insert(eth.end(), eapol.begin(), eapol.end());
  in_clear_ = in_clear;
  radio_.inject(radio_.ap_data_frame(ap, eth));
  in_clear_ = false;
}

bytes wpa_access_point::group_frame(const bytes& eth, uint64_t pn) {
  // Kept plain here so that it is sealed once, below, under the chosen number. A given pn leaves
  // group_pn_ as it was.
  in_clear_ = true;
  bytes plain = radio_.ap_data_frame(ap, eth);
  in_clear_ = false;
  if (pn == 0) pn = ++group_pn_;
  const bytes& gtk = auth.gtk();
  return auth.config().tkip ? wpa_ref::tkip_protect(gtk, plain, pn, true) : wpa_ref::ccmp_protect(gtk, plain, pn);
}

bool wpa_access_point::accept_message4(const bytes& eapol) {
  if (!auth.accept_message4(eapol)) return false;
  ++message4_accepted;
  keys_in = true;
  data_key_ = auth.pairwise_key();
  // A new key starts its own number sequence in both directions.
  tx_pn_ = last_rx_pn_ = 0;
  return true;
}

void wpa_access_point::rekey_group(uint64_t rsc) {
  expect_ = expect::group_reply;
  // Counting goes on from here: with rsc 100 the next group frame carries 101.
  group_pn_ = rsc;
  send_eapol(auth.group_message({}, rsc));
}

void wpa_access_point::heard_eapol(const bytes& eapol) {
  from_station.push_back(eapol);
  if (!automatic) return;
  switch (expect_) {
    case expect::message2:
      if (auth.accept_message2(eapol)) {
        expect_ = expect::message4;
        send_eapol(auth.message3());
        return;
      }
      ++message2_refused;
      // As an access point does: message 1 twice more, then it gives up.
      if (message1_repeats_++ < 2) {
        // A new message 1 raises the replay counter, so a late answer to the previous one is
        // refused.
        send_eapol(auth.message1());
      } else {
        expect_ = expect::nothing;
        radio_.kick(ap, 15);
      }
      return;
    case expect::message4:
      if (!accept_message4(eapol)) return;
      // Set before rekey_group, which moves the state on to group_reply; the other way round its
      // answer would be ignored.
      expect_ = expect::nothing;
      // WPA hands out the group key in a group key handshake of its own.
      if (!auth.config().rsn) rekey_group();
      return;
    case expect::group_reply:
      if (!auth.accept_group_reply(eapol)) return;
      ++group_replies;
      expect_ = expect::nothing;
      return;
    case expect::nothing:
      return;
  }
}

}  // namespace vesk::test
