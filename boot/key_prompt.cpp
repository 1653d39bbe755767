/*
 * Prints a prompt, waits for one key, then erases the text byte by byte before judging the answer,
 * so even a time-out leaves the line clear.
 */
#include "boot/key_prompt.h"

#include "cli.h"
#include "core.h"

namespace vesk {

int wait_key_prompt(const char* text, u64 timeout, int key) {
  printf("%s", text);
  int pressed = key_read(timeout);
  for (const char* p = text; *p; p++) printf("\b \b");
  if (pressed < 0) return error_code(errnum::etimedout, errfile_keyprompt);
  if (key && pressed != key) return error_code(errnum::ecanceled, errfile_keyprompt);
  return 0;
}

}  // namespace vesk
