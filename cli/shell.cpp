/*
 * Reads, runs and frees one line after another with a shared history until a stop is requested; an
 * absent line keeps the last status.
 */
#include "cli/shell.h"

#include "cli/exec.h"
#include "cli/lineinput.h"
#include "core.h"

namespace vesk {

int shell_run() {
  lineinput_history history{};
  int status = 0;
  for (;;) {
    char* line = nullptr;
    (void)lineinput_read("Vesk> ", nullptr, &history, &line);
    if (line) {
      status = cmdline_run(line);
      free(line);
    }
    if (cmdline_stop_requested(cmdline_stop::all)) break;
  }
  lineinput_history_free(&history);
  return status;
}

}  // namespace vesk
