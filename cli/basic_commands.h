// The commands that need nothing but the executor.
#pragma once

namespace vesk {

[[nodiscard]] int cmd_echo(int argc, char** argv);
[[nodiscard]] int cmd_isset(int argc, char** argv);
[[nodiscard]] int cmd_iseq(int argc, char** argv);
[[nodiscard]] int cmd_sleep(int argc, char** argv);
[[nodiscard]] int cmd_exit(int argc, char** argv);
[[nodiscard]] int cmd_shell(int argc, char** argv);
[[nodiscard]] int cmd_help(int argc, char** argv);
// time <command> [<arguments>...]: runs the command and prints how long it
// took, by the machine's own clock, and the benchmark build's counters
// for it. In the benchmark build's command table only.
[[nodiscard]] int cmd_time(int argc, char** argv);

}  // namespace vesk
