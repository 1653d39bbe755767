// The command executor: every command line, typed at the shell, read from
// a script or run by the boot flow, goes through `cmdline_run`.
#pragma once

#include "core.h"

namespace vesk {

struct shell_command {
  const char* name;
  // 0, a negative error code, or a positive exit value.
  int (*exec)(int argc, char** argv);
};

// tables/commands.cpp; searched and listed in table order.
extern constinit table<shell_command> shell_commands;

// Stop requests, honoured between command-line segments and lines.
enum class cmdline_stop : u8 {
  none = 0,
  // The rest of the current command line.
  line = 1,
  // The whole shell or script.
  all = 2,
};

// The positive form of the most recent non-zero command status.
extern constinit u32 cmdline_last_errno;

// The status of the last command run (0 when none ran), or "Not enough
// space" when the line could not be copied or a word not expanded.
[[nodiscard]] int cmdline_run(const char* line);
// Counts the words of the text; with an array, also points each entry at
// a word and terminates the word in place.
int cmdline_split(char* text, char** words);
// argv ends with none; argv[0] is the name. No name: nothing runs.
[[nodiscard]] int cmdline_execute(const char* name, char** argv);
void cmdline_request_stop(cmdline_stop level);
// 1 when a stop of at least `level` is pending. The request is consumed
// unless it asks for more than `level`.
int cmdline_stop_requested(cmdline_stop level);
// The words joined with single spaces in a new heap text; none when
// memory is short.
[[nodiscard]] char* cmdline_join_args(char** words);

}  // namespace vesk
