// Transmit-rate control. Each rate keeps the newest sixteen 2-bit quality
// samples per direction (3 best, 0 a failure); transmit samples weigh four
// times as much as received ones in the rate's score (0 to 99), which
// decides when to step up, when to choose afresh and when to step down.
#include "net/wireless/ratectl.h"

namespace vesk {

namespace {

constexpr int max_samples = 16;

int sum_of(u32 history, int count) {
  int sum = 0;
  for (int i = 0; i < count; i++) sum += static_cast<int>(history >> (2 * i) & 3);
  return sum;
}

}  // namespace

void wlan_set_rate(wlan_device* dev, int index) {
  if (index < 0 || index >= dev->rate_count || index == dev->rate) return;
  dev->rate = static_cast<u8>(index);
  dev->rtscts_rate = static_cast<u8>(wlan_choose_rts_rate(dev));
  wlan_config(dev, wlan_changed_rate);
}

int wlan_choose_rts_rate(const wlan_device* dev) {
  if (dev->rate >= dev->rate_count) return 0;
  u16 current = dev->rates[dev->rate];
  int best = -1;
  for (int i = 0; i < dev->rate_count; i++) {
    if (!(dev->basic_rates & 1u << i) || dev->rates[i] > current) continue;
    if (best < 0 || dev->rates[i] > dev->rates[best]) best = i;
  }
  return best < 0 ? 0 : best;
}

int ratectl_score(const ratectl_state* state, int index) {
  int tx_n = state->tx_count[index];
  int rx_n = state->rx_count[index];
  int weight = 4 * tx_n + rx_n;
  if (weight <= 3) return -1;
  int sum = 4 * sum_of(state->tx_history[index], tx_n) + sum_of(state->rx_history[index], rx_n);
  return 33 * sum / weight;
}

int ratectl_pick_best(wlan_device* dev) {
  ratectl_state* state = dev->rctl;
  int best = -1;
  int best_score = 0;
  for (int i = 0; i < dev->rate_count; i++) {
    int score = ratectl_score(state, i);
    // Among rates that all do well the fastest wins.
    if (score > best_score || (score > 85 && best_score > 85)) {
      best = i;
      best_score = score;
    }
  }
  if (best < 0) return dev->rate;
  state->started = 1;
  return best;
}

void ratectl_sample(wlan_device* dev, int direction, int index, int retries, int failed) {
  ratectl_state* state = dev->rctl;
  int sample;
  if (direction == ratectl_tx)
    sample = failed ? 0 : retries == 0 ? 3 : retries == 1 ? 2 : 1;
  else
    sample = retries ? 1 : 3;
  u32* history = direction == ratectl_tx ? &state->tx_history[index] : &state->rx_history[index];
  u8* count = direction == ratectl_tx ? &state->tx_count[index] : &state->rx_count[index];
  *history = *history << 2 | static_cast<u32>(sample);
  if (*count < max_samples) (*count)++;
  state->packets++;

  int score = ratectl_score(state, dev->rate);
  if (!state->started) {
    wlan_set_rate(dev, ratectl_pick_best(dev));
    return;
  }
  if (score < 0) return;
  if (score > 95) {
    int next = dev->rate + 1;
    if (next >= dev->rate_count) return;
    int next_score = ratectl_score(state, next);
    if (next_score < 0 || next_score > score)
      wlan_set_rate(dev, next);
    else
      wlan_set_rate(dev, ratectl_pick_best(dev));
    return;
  }
  if (score <= 84) wlan_set_rate(dev, ratectl_pick_best(dev));
}

void ratectl_tx_done(wlan_device* dev, int retries, int status) {
  ratectl_state* state = dev->rctl;
  if (!state || !state->started || dev->rate >= dev->rate_count) return;
  ratectl_sample(dev, ratectl_tx, dev->rate, retries, status < 0);
  // Three failures in a row at the rate now current: one step down. A
  // rate with fewer than three samples has not failed three times; taken
  // for failures, its empty history would undo every step up at once.
  u8 current = dev->rate;
  if (current > 0 && state->tx_count[current] >= 3 && (state->tx_history[current] & 0x3f) == 0)
    wlan_set_rate(dev, current - 1);
}

void ratectl_rx(wlan_device* dev, int retry, u16 rate) {
  if (!dev->rctl || rate == 0) return;
  for (int i = 0; i < dev->rate_count; i++) {
    if (dev->rates[i] == rate) {
      ratectl_sample(dev, ratectl_rx_dir, i, retry, 0);
      return;
    }
  }
}

bool ratectl_state_renew(wlan_device* dev) {
  ratectl_state_free(dev);
  dev->rctl = static_cast<ratectl_state*>(malloc_zeroed(sizeof(ratectl_state)));
  return dev->rctl != nullptr;
}

void ratectl_state_free(wlan_device* dev) {
  free(dev->rctl);
  dev->rctl = nullptr;
}

}  // namespace vesk
