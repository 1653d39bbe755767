// The face of the 802.11 stack: the 802.11 device and its driver
// operations (`wlan_device`, `wlan_device_ops`, `wlan_hardware`), frames
// and the "802.11" link layer, scanning (`wlan_network`, `wlan_scan`),
// association (`wlan_join`), rate control, the pluggable ciphers and key
// handshakers (`wlan_cipher`, `wlan_handshake`), WEP, and the back ends
// of the wireless status and scan listings.
#pragma once

#include "net/wireless/assoc.h"
#include "net/wireless/frame.h"
#include "net/wireless/ratectl.h"
#include "net/wireless/scan.h"
#include "net/wireless/security.h"
#include "net/wireless/status.h"
#include "net/wireless/wep.h"
#include "net/wireless/wlan.h"
