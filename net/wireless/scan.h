// Scanning: the channel list, hopping over it with or without probe
// requests, and the networks heard, one per SSID with its strongest signal.
#pragma once

#include "core.h"
#include "net/wireless/wlan.h"

namespace vesk {

// One network found.
struct wlan_network {
  char essid[wlan_ssid_size];
  u8 bssid[wlan_address_length];
  int signal;
  int channel;
  // A copy of the beacon or probe response it was built from.
  iochunk* beacon;
  int handshaking;  // wlan_handshake_*
  int crypto;       // wlan_cipher_*
  list_node list;
};

// One running scan.
struct wlan_scan {
  wlan_device* dev;
  u32 saved_keep_mgmt;
  // The probe request body with 24 bytes of headroom; none when passive.
  iochunk* probe;
  const char* essid;  // empty: any
  // Ticks, in 64 bits as the platform counts them: a fast counter takes
  // 32 bits round in seconds.
  u64 start;
  u64 last_match;  // 0: nothing found yet
  u64 last_hop;
  u64 hop_interval;
  u32 hop_step;
  list_node* networks;
};

[[nodiscard]] int wlan_scan_prepare(wlan_device* dev, u32 bands, int active);
[[nodiscard]] wlan_scan* wlan_scan_start(wlan_device* dev, const char* essid, int active);
// 0 to go on, 1 when done, or an error.
[[nodiscard]] int wlan_scan_step(wlan_scan* scan);
// End the scan: every network found, or the strongest (the rest freed).
[[nodiscard]] list_node* wlan_scan_take_all(wlan_scan* scan);
[[nodiscard]] wlan_network* wlan_scan_take_best(wlan_scan* scan);
void wlan_network_free(wlan_network* net);
void wlan_network_list_free(list_node* list);

void wlan_add_channels(wlan_device* dev, int first, int count, int max_power);
void wlan_filter_channels(wlan_device* dev);
[[nodiscard]] int wlan_select_channel(wlan_device* dev, int channel);
// The oldest kept management frame and its signal; none when none is kept.
[[nodiscard]] iochunk_handle wlan_take_mgmt_frame(wlan_device* dev, int* signal);
// Appends a kept management frame with its signal (keeps or frees it).
void wlan_keep_mgmt_frame(wlan_device* dev, iochunk_handle chunk, int signal);
void wlan_flush_mgmt_frames(wlan_device* dev);
// Whether an element list is whole (nothing past or left over) and sane:
// one SSID at most, of at most 32 bytes; no empty rate list.
[[nodiscard]] bool wlan_frame_elements_sane(const u8* start, const u8* end);
// SSID, rates, RSN element, extended rates, WPA element, into `out`
// (room for `room` bytes); the length written, or -1 when it does not fit.
int wlan_build_request_elements(const wlan_device* dev, u8* out, size_t room);

}  // namespace vesk
