/*
 * Backs each console slot with a static state holding scripted keys, captured output and call
 * counts. Console records carry bare function pointers, so the operations are templates
 * instantiated per slot number, and console_record() picks a slot's set from a constant table.
 * Input is timed by the virtual clock in state(), and console_install resets the slots before it
 * puts its records in place.
 */
#include "support/fake_console.h"

#include <cstdio>
#include <array>
#include <cstdlib>
#include <utility>

#include "support/fake_platform.h"

namespace vesk::test {
namespace {

console_state& slot_state(size_t slot) {
  static console_state slots[console_slots];
  if (slot >= console_slots) {
    std::fprintf(stderr, "fake console: no slot %zu\n", slot);
    std::abort();
  }
  return slots[slot];
}

// Looks at the front key alone, so keys come out in the order scripted: after type_after_ms(5,
// "a") and type("b"), "b" waits behind "a" for 5 ms.
bool key_ready(const console_state& s) {
  return !s.keys.empty() && s.keys.front().at_ns <= state().now_ns;
}

// A test whose code waits for a key that no script will ever deliver would
// otherwise spin on the virtual clock for good.
void check_not_starved(const console_state& s, size_t slot) {
  constexpr uint64_t patience = 10'000'000;
  // Keys still waiting for their time do not count as starvation. The count runs from the last
  // reset, not from the last key.
  if (s.keys.empty() && s.iskey_calls > patience) {
    std::fprintf(stderr, "fake console %zu: polled %llu times with no key scripted\n", slot,
                 static_cast<unsigned long long>(s.iskey_calls));
    std::abort();
  }
}

template <size_t Slot>
void put(int c) {
  slot_state(Slot).output.push_back(static_cast<char>(c));
}

template <size_t Slot>
int get() {
  console_state& s = slot_state(Slot);
  s.getchar_calls++;
  // Like the firmware console: 0 when nothing could be read.
  if (!key_ready(s)) return 0;
  uint8_t byte = s.keys.front().byte;
  s.keys.pop_front();
  return byte;
}

template <size_t Slot>
int iskey() {
  console_state& s = slot_state(Slot);
  s.iskey_calls++;
  check_not_starved(s, Slot);
  return key_ready(s);
}

template <size_t Slot>
int configure(const console_config* config) {
  console_state& s = slot_state(Slot);
  // Stores the pointer and not the contents, so a test that inspects the configuration must keep
  // it alive.
  s.configure_calls.push_back(config);
  return s.configure_result;
}

struct slot_ops {
  void (*put)(int);
  int (*get)();
  int (*iskey)();
  int (*configure)(const console_config*);
};

template <size_t... Slots>
constexpr auto make_slot_ops(std::index_sequence<Slots...>) {
  // Expands to one entry per slot in index order: entry 2 holds put<2>, get<2>, iskey<2> and
  // configure<2>.
  return std::array<slot_ops, sizeof...(Slots)>{
      slot_ops{put<Slots>, get<Slots>, iskey<Slots>, configure<Slots>}...};
}

constexpr auto ops_of_slot = make_slot_ops(std::make_index_sequence<console_slots>{});

}  // namespace

void console_state::type(std::string_view bytes) {
  for (char c : bytes) keys.push_back({state().now_ns, static_cast<uint8_t>(c)});
}

void console_state::type_after_ms(uint64_t ms, std::string_view bytes) {
  // One millisecond is 1,000,000 ns; the bytes share this one arrival time.
  uint64_t at = state().now_ns + ms * 1'000'000;
  for (char c : bytes) keys.push_back({at, static_cast<uint8_t>(c)});
}

std::string console_state::take_output() {
  std::string text;
  text.swap(output);
  return text;
}

console_state& console(size_t slot) { return slot_state(slot); }

void reset_consoles() {
  for (size_t i = 0; i < console_slots; i++) slot_state(i) = console_state{};
}

console_backend console_record(size_t slot, uint32_t usage, uint32_t disabled, bool configurable) {
  slot_state(slot);  // checks the slot number
  const slot_ops& ops = ops_of_slot[slot];
  return console_backend{
      .disabled = disabled,
      .putchar = ops.put,
      .getchar = ops.get,
      .iskey = ops.iskey,
      .configure = configurable ? ops.configure : nullptr,
      .usage = usage,
  };
}

console_install::console_install() : console_install(std::vector<console_backend>{console_record()}) {}

console_install::console_install(std::vector<console_backend> records)
    : records_((reset_consoles(), std::move(records))),
      override_(console_backends, table<console_backend>(records_.data(), records_.size())) {}

}  // namespace vesk::test
