// The commands that need nothing but the executor.
#pragma once

namespace vesk {

int cmd_echo(int argc, char** argv);
int cmd_isset(int argc, char** argv);
int cmd_iseq(int argc, char** argv);
int cmd_sleep(int argc, char** argv);
int cmd_exit(int argc, char** argv);
int cmd_shell(int argc, char** argv);
int cmd_help(int argc, char** argv);

}  // namespace vesk
