// A WPA or WPA2 access point on the scripted air: the OpenSSL-based
// authenticator attached to a fake access point. It runs the 4-way
// handshake when the station associates, answers message 2 with message 3
// (or, for a MIC it refuses, repeats message 1 twice and then
// deauthenticates with reason 15), seals and opens data frames with its
// own CCMP or TKIP once the keys are in, checks that the station never
// repeats a packet number, and can start group key updates.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "support/fake_wlan.h"
#include "support/wpa_authenticator.h"

namespace vesk::test {

class wpa_access_point {
 public:
  wpa_access_point(fake_radio& radio, const wpa_ref::authenticator_config& keys, ap_config cfg = {});

  fake_ap& ap;
  wpa_ref::wpa_authenticator auth;

  // Sends an EAPOL frame to the station (sealed once the keys are in,
  // unless sent in the clear as by an access point that has not installed
  // its key yet, or by a forger).
  void send_eapol(const wpa_ref::bytes& eapol, bool in_clear = false);
  // Starts a group key update with a new GTK; its group frames then count
  // on from `rsc`.
  void rekey_group(uint64_t rsc = 0);
  // A group data frame carrying an Ethernet frame, sealed under the GTK
  // with the next packet number (or with `pn` when given).
  wpa_ref::bytes group_frame(const wpa_ref::bytes& eth_frame, uint64_t pn = 0);
  // Takes a message 4 (of a handshake the test scripts): the new PTK is
  // in force for data from then on.
  bool accept_message4(const wpa_ref::bytes& eapol);

  // Set false to script the handshake by hand: EAPOL frames from the
  // station are then only recorded.
  bool automatic = true;
  // Every EAPOL frame the station sent, and every one sent to it, in
  // order.
  std::vector<wpa_ref::bytes> from_station;
  std::vector<wpa_ref::bytes> to_station;
  int message2_refused = 0;
  int message4_accepted = 0;
  int group_replies = 0;
  // Data frames from the station that were plain after the keys, that
  // failed to open, or that repeated a packet number.
  int plain_after_keys = 0;
  int unopened = 0;
  int repeated_pn = 0;
  bool keys_in = false;
  // Data frames bridged from the station since the keys came in.
  int bridged_count() const { return bridged_; }

 private:
  enum class expect { nothing, message2, message4, group_reply };
  wpa_ref::bytes seal(const wpa_ref::bytes& frame);
  wpa_ref::bytes open(const wpa_ref::bytes& frame);
  void heard_eapol(const wpa_ref::bytes& eapol);
  // The station's RSN or WPA element in its last association request.
  wpa_ref::bytes request_element() const;

  fake_radio& radio_;
  expect expect_ = expect::nothing;
  int message1_repeats_ = 0;
  bool in_clear_ = false;
  // The pairwise key data frames use: a new PTK takes over only once
  // message 4 is in, when both ends switch.
  wpa_ref::bytes data_key_;
  uint64_t tx_pn_ = 0;
  uint64_t group_pn_ = 0;
  uint64_t last_rx_pn_ = 0;
  int bridged_ = 0;
};

}  // namespace vesk::test
