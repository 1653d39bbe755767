// The command line and text user interface, as other subsystems use it:
// the executor and its command table, option parsing, the shell, keys and
// line input, and the text screen.
#pragma once

#include "cli/ansi_screen.h"
#include "cli/basic_commands.h"
#include "cli/escseq.h"
#include "cli/exec.h"
#include "cli/input_field.h"
#include "cli/input_text.h"
#include "cli/keys.h"
#include "cli/lineinput.h"
#include "cli/options.h"
#include "cli/shell.h"
#include "cli/window.h"
