// The commands that build menus and show them.
#pragma once

namespace vesk {

[[nodiscard]] int cmd_menu(int argc, char** argv);
[[nodiscard]] int cmd_item(int argc, char** argv);
[[nodiscard]] int cmd_choose(int argc, char** argv);

}  // namespace vesk
