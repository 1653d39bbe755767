/*
 * Runs command lines. cmdline_run splits a line into words, cuts them into segments at &&, ||, ;
 * and #, expands the words of each segment it runs and passes them to cmdline_execute, which looks
 * the name up in the command table. A segment's status decides whether the next one runs. Commands
 * can end the line, or the whole shell or script, through a stop level shared by the file, which
 * is read and cleared by cmdline_stop_requested.
 */
#include "cli/exec.h"

#include "cli/options.h"
#include "core.h"
#include "settings.h"

namespace vesk {

constinit u32 cmdline_last_errno = 0;

namespace {

constinit cmdline_stop stop_level = cmdline_stop::none;

// Called for failures only, so a command that succeeds leaves the previous error in place.
void record_errno(int status) {
  cmdline_last_errno = error_positive(status);
  builtin_set_last_error(cmdline_last_errno);
}

enum class separator { end, comment, both, either, always };

// A # counts at the start of a word, while the other separators must be the whole word: "a;b" is
// one plain word. An ordinary word gives end, the same answer as no word at all.
separator separator_of(const char* word) {
  if (!word) return separator::end;
  if (word[0] == '#') return separator::comment;
  if (strcmp(word, "&&") == 0) return separator::both;
  if (strcmp(word, "||") == 0) return separator::either;
  if (strcmp(word, ";") == 0) return separator::always;
  return separator::end;
}

bool is_separator(const char* word) {
  separator s = separator_of(word);
  return s != separator::end;
}

void free_words(char** words, int count) {
  for (int i = 0; i < count; i++) free(words[i]);
}

}  // namespace

int cmdline_split(char* text, char** words) {
  int count = 0;
  char* p = text;
  for (;;) {
    while (isspace(*p)) p++;
    if (!*p) return count;
    if (words) words[count] = p;
    count++;
    while (*p && !isspace(*p)) p++;
    if (!*p) return count;
    if (words) *p = 0;
    p++;
  }
}

int cmdline_run(const char* line) {
  // Counting leaves the text alone, so the caller's line is only read.
  int count = cmdline_split(const_cast<char*>(line), nullptr);
  size_t length = strlen(line);
  // One block: the typed words, the expanded words of a segment (each
  // list ending with none) and the working copy of the line.
  size_t lists = 2 * (static_cast<size_t>(count) + 1) * sizeof(char*);
  // With 3 words and 8-byte pointers the two lists take 2 * 4 * 8 = 64 bytes, and the text copy
  // follows them.
  char** words = static_cast<char**>(malloc(lists + length + 1));
  if (!words) return error_code(errnum::enomem, errfile_exec);
  scope_exit free_block([&] { free(words); });
  char** expanded = words + count + 1;
  char* copy = reinterpret_cast<char*>(words) + lists;
  memcpy(copy, line, length + 1);
  // The same count as above: the copy holds the same text.
  (void)cmdline_split(copy, words);
  words[count] = nullptr;

  int status = 0;
  bool run = true;
  int first = 0;
  for (;;) {
    int end = first;
    while (end < count && !is_separator(words[end])) end++;

    if (run) {
      int n = end - first;
      for (int i = 0; i < n; i++) {
        // Words are expanded after splitting and just before their segment runs. Spaces or
        // separators in an expanded value therefore do not split it, and skipped segments are not
        // expanded.
        expanded[i] = cfg_expand(words[first + i]);
        if (!expanded[i]) {
          free_words(expanded, i);
          return error_code(errnum::enomem, errfile_exec);
        }
      }
      expanded[n] = nullptr;
      status = cmdline_execute(expanded[0], expanded);
      free_words(expanded, n);
    }

    // Only a line-level request is used up here. A request to stop everything also ends the line
    // but stays pending for the shell or script loop that called.
    if (cmdline_stop_requested(cmdline_stop::line)) break;
    separator next = separator_of(end < count ? words[end] : nullptr);
    if (next == separator::end || next == separator::comment) break;
    // A skipped segment leaves status alone, so chains work from left to right. In "a && b || c",
    // if a fails, b is skipped, status is still a's failure and c runs; if a and b succeed, c is
    // skipped.
    run = next == separator::always || (next == separator::both) == (status == 0);
    first = end + 1;
  }
  return status;
}

int cmdline_execute(const char* name, char** argv) {
  int argc = 0;
  while (argv[argc]) argc++;
  // An empty line, or one holding just a comment, arrives here without a name and counts as
  // success.
  if (!name) return 0;
  opt_reset();
  for (const shell_command& command : shell_commands) {
    if (strcmp(command.name, name) != 0) continue;
    int rc = command.exec(argc, argv);
    if (rc != 0) record_errno(rc);
    return rc;
  }
  printf("%s: command not found\n", name);
  int rc = error_code(errnum::enoexec, errfile_exec);
  record_errno(rc);
  return rc;
}

void cmdline_request_stop(cmdline_stop level) { stop_level = level; }

int cmdline_stop_requested(cmdline_stop level) {
  // Worked out before the level is cleared. With all pending, asking for line returns 1 and keeps
  // it, and asking for all returns 1 and clears it. With line pending, asking for all returns 0
  // but still clears it.
  int requested = stop_level >= level ? 1 : 0;
  if (stop_level <= level) stop_level = cmdline_stop::none;
  return requested;
}

char* cmdline_join_args(char** words) {
  size_t length = 0;
  for (char** w = words; *w; w++) length += strlen(*w) + 1;
  // Each word was counted with one extra byte, for the space after it or, for the last word, the
  // terminator: "a" and "bc" need 2 + 3 = 5. No words still need one byte for the terminator.
  char* text = static_cast<char*>(malloc(length ? length : 1));
  if (!text) return nullptr;
  char* p = text;
  for (char** w = words; *w; w++) {
    if (w != words) *p++ = ' ';
    size_t n = strlen(*w);
    memcpy(p, *w, n);
    p += n;
  }
  *p = 0;
  return text;
}

}  // namespace vesk
