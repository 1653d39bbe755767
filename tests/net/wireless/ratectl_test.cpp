// Transmit-rate control: sequences of transmissions and received frames
// and the rate steps they give.
#include "net/wireless/wlan_world.h"

namespace wlan_test {
namespace {

// Rates are in units of 100 kbit/s, so 55 is 5.5 Mbit/s. They ascend, so a higher index is a
// faster rate, and the expected steps up and down rely on that order.
const uint16_t rates4[] = {10, 20, 55, 110};
const uint16_t rates8[] = {10, 20, 55, 110, 240, 360, 480, 540};

struct event {
  char kind;  // 'r': a data frame received at `value` (retry bit in `flag`); 't': a transmission done
  int value;  // rate, or retries
  bool flag;  // retry bit, or failed
};

// One run: the device gets the rates and the starting index, the state gets `started` and the
// earlier transmit samples, then the events are replayed in order. `indexes` needs exactly one
// entry for each event.
struct seq_case {
  const char* name;
  std::vector<uint16_t> rates;
  int start_index;
  bool started;
  // Histories given beforehand: (index, samples oldest first) for each
  // direction.
  std::vector<std::pair<int, std::vector<int>>> tx_before;
  std::vector<event> events;
  // The rate index after each event.
  std::vector<int> indexes;
  bool started_after;
};

// Each sample takes two bits, the newest lowest: on an empty history {3, 2} gives binary 1110 and
// a count of 2. Samples must be 0 to 3, as a larger one would spill into its older neighbour. Past
// 16 samples the oldest fall out of the 32 bits while the count still grows.
void put_samples(uint32_t* history, uint8_t* count, const std::vector<int>& samples) {
  for (int s : samples) {
    *history = *history << 2 | static_cast<uint32_t>(s);
    (*count)++;
  }
}

// A fresh state stays at index 0 for three frames at 540 and goes straight to index 7 on the
// fourth, without passing through the rates between. In the last case the seven perfect samples at
// index 3 outweigh the first transmission with 3 retries; the second moves the choice to index 2.
const seq_case seq_cases[] = {
    {"fresh_state_takes_the_access_points_rate_at_the_fourth_frame",
     {rates8, rates8 + 8}, 0, false, {},
     {{'r', 540, false}, {'r', 540, false}, {'r', 540, false}, {'r', 540, false}},
     {0, 0, 0, 7}, true},
    {"received_rates_not_in_the_list_are_ignored",
     {rates8, rates8 + 8}, 0, false, {},
     {{'r', 0, false}, {'r', 0, false}, {'r', 0, false}, {'r', 0, false}, {'r', 11, false}},
     {0, 0, 0, 0, 0}, false},
    {"transmissions_count_only_once_started",
     {rates4, rates4 + 4}, 1, false, {},
     {{'t', 0, false}, {'t', 0, false}},
     {1, 1}, false},
    // The untried rate stepped up to is not taken for one that failed.
    {"a_perfect_rate_with_an_untried_faster_one_steps_up",
     {rates8, rates8 + 8}, 2, true, {},
     {{'t', 0, false}, {'t', 0, false}},
     {3, 4}, true},
    {"the_fastest_rate_scoring_99_stays",
     {rates4, rates4 + 4}, 3, true, {{3, {3, 3, 3, 3}}},
     {{'t', 0, false}},
     {3}, true},
    {"three_failures_in_a_row_step_down_once",
     {rates4, rates4 + 4}, 3, true, {{3, {3, 3, 3, 3}}},
     {{'t', 0, true}, {'t', 0, true}, {'t', 0, true}},
     {3, 3, 2}, true},
    {"at_the_slowest_rate_failures_change_nothing",
     {rates4, rates4 + 4}, 0, true, {},
     {{'t', 0, true}, {'t', 0, true}, {'t', 0, true}},
     {0, 0, 0}, true},
    {"a_lone_failure_scores_0_and_the_best_rate_is_chosen",
     {rates4, rates4 + 4}, 2, true, {{1, {3, 3, 3}}},
     {{'t', 0, true}},
     {1}, true},
    {"retries_lower_the_score_into_a_new_choice",
     {rates4, rates4 + 4}, 3, true, {{2, {3, 3, 3, 3}}, {3, {3, 3, 3, 3, 3, 3, 3}}},
     {{'t', 3, false}, {'t', 3, false}},
     {3, 2}, true},
};

class RateControl : public WlanTest, public ::testing::WithParamInterface<seq_case> {};

TEST_P(RateControl, StepsAsTheSamplesSay) {
  const seq_case& c = GetParam();
  radio->attach();
  dev()->rate_count = static_cast<uint8_t>(c.rates.size());
  for (size_t i = 0; i < c.rates.size(); i++) dev()->rates[i] = c.rates[i];
  dev()->rate = static_cast<uint8_t>(c.start_index);
  ASSERT_TRUE(vesk::ratectl_state_renew(dev()));
  vesk::ratectl_state* state = dev()->rctl;
  // Set by hand after the renewal, so that a case can begin in mid-session without the events that
  // lead there.
  state->started = c.started;
  for (const auto& [index, samples] : c.tx_before)
    put_samples(&state->tx_history[index], &state->tx_count[index], samples);
  // Fatal on purpose: the loop reads `indexes[i]` for each event and would run past a shorter
  // list.
  ASSERT_EQ(c.events.size(), c.indexes.size());
  for (size_t i = 0; i < c.events.size(); i++) {
    const event& e = c.events[i];
    if (e.kind == 'r')
      vesk::ratectl_rx(dev(), e.flag, static_cast<uint16_t>(e.value));
    else
      vesk::ratectl_tx_done(dev(), e.value, e.flag ? vesk::error_code(errnum::eio, vesk::errfile_wlan_80211) : 0);
    // Checked after each event, not just at the end, so a step that comes too early or too late
    // fails too.
    EXPECT_EQ(dev()->rate, c.indexes[i]) << "after event " << i;
  }
  EXPECT_EQ(state->started != 0, c.started_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, RateControl, ::testing::ValuesIn(seq_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WlanTest, AmongWellScoringRatesTheFastestIsChosen) {
  radio->attach();
  dev()->rate_count = 4;
  for (int i = 0; i < 4; i++) dev()->rates[i] = rates4[i];
  ASSERT_TRUE(vesk::ratectl_state_renew(dev()));
  vesk::ratectl_state* state = dev()->rctl;
  // Received samples only: scores 99, 90, 86 and 50.
  put_samples(&state->rx_history[0], &state->rx_count[0], {3, 3, 3, 3});
  // The expected scores agree with 33 * sum / count, rounded down: here 33 * 30 / 11 = 90, and for
  // the next two 33 * 34 / 13 = 86 and 33 * 20 / 13 = 50.
  put_samples(&state->rx_history[1], &state->rx_count[1], {3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2});
  put_samples(&state->rx_history[2], &state->rx_count[2], {3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2});
  put_samples(&state->rx_history[3], &state->rx_count[3], {3, 3, 3, 3, 3, 3, 1, 1, 0, 0, 0, 0, 0});
  EXPECT_EQ(vesk::ratectl_score(state, 0), 99);
  EXPECT_EQ(vesk::ratectl_score(state, 1), 90);
  EXPECT_EQ(vesk::ratectl_score(state, 2), 86);
  EXPECT_EQ(vesk::ratectl_score(state, 3), 50);
  // Index 2 wins with 86 although both slower rates score higher; index 3 is faster still, but 50
  // is too low.
  EXPECT_EQ(vesk::ratectl_pick_best(dev()), 2);
  EXPECT_TRUE(state->started);
}

TEST_F(WlanTest, TheRtsRateIsTheFastestBasicRateNotAboveTheCurrentOne) {
  radio->attach();
  dev()->rate_count = 8;
  for (int i = 0; i < 8; i++) dev()->rates[i] = rates8[i];
  // Bit i marks `rates[i]` as basic, so bits 0, 1 and 3 are set. At index 2 (5.5 Mbit/s) the
  // answer is therefore 1, the nearest basic rate below.
  dev()->basic_rates = 0b00001011;  // 1, 2 and 11 Mbit/s
  const int expected[] = {0, 1, 1, 3, 3, 3, 3, 3};
  for (int i = 0; i < 8; i++) {
    dev()->rate = static_cast<uint8_t>(i);
    EXPECT_EQ(vesk::wlan_choose_rts_rate(dev()), expected[i]) << i;
  }
  // With no basic rate marked the slowest index is expected, though the current rate is still 7
  // from the loop.
  dev()->basic_rates = 0;
  EXPECT_EQ(vesk::wlan_choose_rts_rate(dev()), 0);
}

}  // namespace
}  // namespace wlan_test
