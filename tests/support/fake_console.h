// Fake consoles for host tests: scripted key bytes in, captured text out.
//
// A few independent slots exist, because a console record is a set of
// plain function pointers with no context; each slot has its own. Install
// them as the console table with `test::console_install` for the lifetime
// of a scope:
//
//   vesk::test::console_install consoles;          // slot 0, shows everything
//   vesk::test::console().type("dhcp\r");
//   ... code under test ...
//   EXPECT_EQ(vesk::test::console().take_output(), "...");
//
// Keys can also arrive later on the virtual clock (`type_after_ms`), which
// is what waiting loops with time-outs need; getchar's halts move the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/console.h"
#include "core/table.h"

namespace vesk::test {

constexpr size_t console_slots = 4;

struct console_state {
  // Everything the console was sent, byte by byte ("\r\n" for a newline).
  std::string output;

  // Pending input: one byte each, visible once the virtual clock reaches
  // its time.
  struct key {
    uint64_t at_ns;
    uint8_t byte;
  };
  std::deque<key> keys;

  // What configure answers, and the configurations it was handed (none is
  // recorded as nullptr).
  int configure_result = 0;
  std::vector<const console_config*> configure_calls;

  uint64_t iskey_calls = 0;
  uint64_t getchar_calls = 0;

  // Keys available now.
  void type(std::string_view bytes);
  // Keys available `ms` milliseconds of virtual time from now.
  void type_after_ms(uint64_t ms, std::string_view bytes);
  // The output so far; clears it.
  std::string take_output();
};

console_state& console(size_t slot = 0);
// Forgets every slot's keys, output and counters.
void reset_consoles();

// The record of one slot: put, get and key test (and configure when asked
// for) of that slot, with the given usage mask and disabled flags.
console_backend console_record(size_t slot = 0, uint32_t usage = console_usage_all,
                               uint32_t disabled = 0, bool configurable = false);

// Installs console records as the console table while it lives, with
// every slot reset first; by default slot 0 alone, showing everything.
class console_install {
 public:
  console_install();
  explicit console_install(std::vector<console_backend> records);
  console_install(const console_install&) = delete;
  console_install& operator=(const console_install&) = delete;

 private:
  std::vector<console_backend> records_;
  table_override<console_backend> override_;
};

}  // namespace vesk::test
