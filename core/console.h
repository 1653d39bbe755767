// The console core: output to every console that shows the current kind
// of output, input from the first console with a key ready.
//
// Keys arrive as characters; special keys come already turned into ANSI
// escape sequences by the console back end.
#pragma once

#include "core/table.h"
#include "core/types.h"

namespace vesk {

// What a console may be asked to switch to. Nothing in this system asks
// for more than the defaults, so no caller builds one yet.
struct console_config {
  u32 width;
  u32 height;
};

// Bits of console_backend::disabled.
enum : u32 {
  console_disabled_input = 1,
  console_disabled_output = 2,
};

// Kinds of output (console_usage), and the usage masks built from them.
enum : u32 {
  console_usage_text = 1,
  console_usage_tui = 4,
  console_usage_all = 7,
};

struct console_backend {
  u32 disabled;
  void (*putchar)(int character);     // or none
  int (*getchar)();                   // or none
  int (*iskey)();                     // non-zero when a key is waiting; or none
  int (*configure)(const console_config* config);  // config none: defaults; or none
  // The kinds of output this console shows.
  u32 usage;
};

// tables/consoles.cpp.
extern constinit table<console_backend> console_backends;

// The kind of output being produced now. The full-screen user interface
// sets console_usage_tui while it is active and restores it afterwards.
extern constinit u32 console_usage;

// The console size in characters, 80 x 25 at load and after every
// console_configure.
extern constinit u32 console_width;
extern constinit u32 console_height;

// Sends a character to every console that shows the current output; '\n'
// goes out as "\r\n".
void putchar(int character);
// Waits for a key, halting the processor and stepping one process per
// pass; '\r' comes back as '\n'.
int getchar();
// True when a key is waiting; the key stays waiting.
bool console_key_waiting();
// A wait loop's key test, paced in real time. The firmware's key test
// costs from microseconds to a tenth of a millisecond, and a loop that
// moves data passes many times per tick (a tick can be far shorter than
// it looks), so such loops look for a key this many times a second at
// most: often enough for Ctrl-C, rarely enough to cost nothing.
constexpr u64 console_key_tests_per_second = 25;
struct console_key_pace {
  // The time of the last test, once one was made.
  u64 last_test;
  bool tested;
};
// True when a key is waiting and a test was due; the first call tests at
// once.
bool console_key_waiting_paced(console_key_pace* pace);
// The first console in table order that accepts input and has a key ready.
const console_backend* console_input_source();
// Resets the size to 80 x 25 and hands the configuration (or none, for
// the defaults) to every console that can be configured, stopping at the
// first failure. After a failure with a configuration every console is
// brought back to its defaults.
[[nodiscard]] int console_configure(const console_config* config);

}  // namespace vesk
