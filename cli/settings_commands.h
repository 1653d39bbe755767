// The commands that read and change settings, and the two full-screen
// forms they open.
#pragma once

namespace vesk {

[[nodiscard]] int cmd_show(int argc, char** argv);
[[nodiscard]] int cmd_set(int argc, char** argv);
[[nodiscard]] int cmd_clear(int argc, char** argv);
[[nodiscard]] int cmd_read(int argc, char** argv);
[[nodiscard]] int cmd_inc(int argc, char** argv);
[[nodiscard]] int cmd_config(int argc, char** argv);
[[nodiscard]] int cmd_login(int argc, char** argv);

}  // namespace vesk
