// The face of the command line: the executor with its command table and
// option parsing, the shell, keys and line input, the escape-sequence
// parser that the consoles share, and the image and interface commands.
#pragma once

#include "cli/escseq.h"
#include "cli/exec.h"
#include "cli/image_commands.h"
#include "cli/interface_commands.h"
#include "cli/keys.h"
#include "cli/lineinput.h"
#include "cli/options.h"
#include "cli/shell.h"
