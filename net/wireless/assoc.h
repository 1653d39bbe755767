// Authentication and association: the association process, the handling
// of the management frames that drive it, open and close of 802.11
// devices and the settings change hook.
#pragma once

#include "core.h"
#include "net/wireless/scan.h"
#include "net/wireless/wlan.h"

namespace vesk {

enum : int { wlan_auth_open = 0, wlan_auth_shared_key = 1 };

// The association context once a network is chosen.
struct wlan_join {
  int algorithm;  // wlan_auth_*
  u64 last_sent;  // ticks
  int tries;
};

[[nodiscard]] int wlan_netdev_open(network_device* netdev);
void wlan_netdev_close(network_device* netdev);
void wlan_autoassociate(wlan_device* dev);
void wlan_assoc_step(wlan_device* dev);
int wlan_settings_changed();
[[nodiscard]] int wlan_disassociate(wlan_device* dev, u16 reason, int deauth);
// After a key failure: deauthenticate, record the error, start over.
void wlan_deauth_restart(wlan_device* dev, int rc);
[[nodiscard]] int wlan_prepare_join(wlan_device* dev, wlan_network* net);
[[nodiscard]] int wlan_send_auth(wlan_device* dev, wlan_network* net, int algorithm);
[[nodiscard]] int wlan_send_assoc(wlan_device* dev, wlan_network* net);
[[nodiscard]] int wlan_apply_capability(wlan_device* dev, u16 capability);
int wlan_apply_elements(wlan_device* dev, const u8* start, const u8* end);
// From the receive pipeline: authentication, (re)association responses,
// disassociation and deauthentication.
void wlan_handle_mgmt(wlan_device* dev, iochunk_handle chunk, u16 fc);
// Releases the chosen network and the context (a running scan is ended).
void wlan_release_context(wlan_device* dev);

}  // namespace vesk
