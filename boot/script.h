// Script images: text images whose first line is "#!vesk" or "#!dulo",
// run line by line as command lines, with labels that `goto` jumps to.
#pragma once

#include "boot/image.h"
#include "core.h"

namespace vesk {

// Where the next line of the running script starts. The label search of
// `goto` moves it, and the execution loop reads it before every line.
extern constinit u64 script_position;
// The label that `goto` looks for.
extern constinit const char* script_goto_label;

using scriptimg_line_handler = int (*)(boot_image* image, u64 start, const char* label,
                                       const char* command);
using scriptimg_stop_test = bool (*)(int status);

// 0 for a script, else "Exec format error".
[[nodiscard]] int scriptimg_probe(boot_image* image);
[[nodiscard]] int scriptimg_exec(boot_image* image);
// Hands every line, from the start of the script, to the handler until the
// stop test says so; the last status.
[[nodiscard]] int scriptimg_walk_lines(boot_image* image, scriptimg_line_handler handler,
                                       scriptimg_stop_test stop);
[[nodiscard]] int scriptimg_run_line(boot_image* image, u64 start, const char* label, const char* command);
bool scriptimg_stop_check(int status);
[[nodiscard]] int scriptimg_goto_match(boot_image* image, u64 start, const char* label, const char* command);
bool scriptimg_goto_found(int status);

[[nodiscard]] int cmd_goto(int argc, char** argv);
[[nodiscard]] int cmd_prompt(int argc, char** argv);

}  // namespace vesk
