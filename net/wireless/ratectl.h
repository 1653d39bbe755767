// Transmit-rate control: per-rate histories of quality samples from
// transmissions and received data frames, and the score that moves the
// transmit rate up and down.
#pragma once

#include "core.h"
#include "net/wireless/wlan.h"

namespace vesk {

struct ratectl_state {
  u32 tx_history[wlan_max_rates];
  u32 rx_history[wlan_max_rates];
  u8 tx_count[wlan_max_rates];
  u8 rx_count[wlan_max_rates];
  u32 started;
  u32 packets;
};

enum : int { ratectl_tx = 0, ratectl_rx_dir = 1 };

void wlan_set_rate(wlan_device* dev, int index);
int wlan_choose_rts_rate(const wlan_device* dev);
int ratectl_score(const ratectl_state* state, int index);
int ratectl_pick_best(wlan_device* dev);
void ratectl_sample(wlan_device* dev, int direction, int index, int retries, int failed);
void ratectl_tx_done(wlan_device* dev, int retries, int status);
void ratectl_rx(wlan_device* dev, int retry, u16 rate);
// A fresh state in place of the device's old one; false when out of memory.
bool ratectl_state_renew(wlan_device* dev);
void ratectl_state_free(wlan_device* dev);

}  // namespace vesk
