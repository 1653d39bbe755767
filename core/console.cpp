// The console core.
#include "core/console.h"

#include "core/bench.h"
#include "core/bgproc.h"
#include "platform.h"

namespace vesk {

namespace {

constexpr u32 default_width = 80;
constexpr u32 default_height = 25;

bool shows_output(const console_backend& console) {
  return !(console.disabled & console_disabled_output) && (console.usage & console_usage) &&
         console.putchar;
}

}  // namespace

constinit u32 console_usage = console_usage_text;
constinit u32 console_width = default_width;
constinit u32 console_height = default_height;

void putchar(int character) {
  // Consoles expect a carriage return before each line feed.
  if (character == '\n') putchar('\r');
  for (const console_backend& console : console_backends)
    if (shows_output(console)) console.putchar(character);
}

const console_backend* console_input_source() {
  for (const console_backend& console : console_backends) {
    if (console.disabled & console_disabled_input) continue;
    if (console.iskey && console.iskey()) return &console;
  }
  return nullptr;
}

bool console_key_waiting() {
  bench_count(bench_counter::key_tests);
  return console_input_source() != nullptr;
}

bool console_key_waiting_paced(console_key_pace* pace) {
  u64 now = efi_ticks();
  u64 interval = efi_tick_rate() / console_key_tests_per_second;
  if (pace->tested && now - pace->last_test < interval) return false;
  pace->tested = true;
  pace->last_test = now;
  return console_key_waiting();
}

int getchar() {
  for (;;) {
    const console_backend* console = console_input_source();
    if (console && console->getchar) {
      int character = console->getchar();
      return character == '\r' ? '\n' : character;
    }
    // Downloads and network traffic go on while the user thinks.
    cpu_halt();
    bgproc_run_next();
  }
}

int console_configure(const console_config* config) {
  console_width = default_width;
  console_height = default_height;
  int rc = 0;
  for (const console_backend& console : console_backends) {
    if (!console.configure) continue;
    rc = console.configure(config);
    if (rc != 0) break;
  }
  // Consoles before the failing one took the new configuration; put every
  // console back so that they agree again.
  if (rc != 0 && config) (void)console_configure(nullptr);
  return rc;
}

}  // namespace vesk
