// The back ends of "iwstat" and "iwlist".
#pragma once

#include "net/wireless/wlan.h"

namespace vesk {

// The 802.11 lines of the device's status (the front end prints the
// network device's general status first).
void wireless_status_show(wlan_device* dev);
// Scans for any SSID and lists what it heard; 0 or the scan's error.
[[nodiscard]] int wireless_scan_show(wlan_device* dev);

}  // namespace vesk
