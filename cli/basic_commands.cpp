/*
 * Implements small shell commands that print text, test values, wait, time another command, leave
 * the shell or list what is available. Those with a cmd_syntax record let opt_parse check the
 * arguments first and return its status at once when it is not 0; opt_state.next then indexes the
 * first positional argument. Results travel back as the return value, which the executor uses to
 * decide whether the next segment of a && or || line runs.
 */
#include "cli/basic_commands.h"

#include "cli/exec.h"
#include "cli/keys.h"
#include "cli/options.h"
#include "cli/shell.h"
#include "core.h"

namespace vesk {

namespace {

int error(errnum generic) { return error_code(generic, errfile_basic_cmd); }

struct echo_options {
  int no_newline;
};

constexpr cmd_option echo_option_list[] = {
    opt_entry<&echo_options::no_newline, opt_parse_flag>("n", 'n', opt_argument::none),
};

constexpr cmd_syntax echo_syntax = {
    .options = echo_option_list,
    .max_args = opt_any_number,
    .usage = "[...]",
};
constexpr cmd_syntax isset_syntax = {.min_args = 1, .max_args = 1, .usage = "<value>"};
constexpr cmd_syntax iseq_syntax = {.min_args = 2, .max_args = 2, .usage = "<value1> <value2>"};
constexpr cmd_syntax sleep_syntax = {.min_args = 1, .max_args = 1, .usage = "<seconds>"};
constexpr cmd_syntax exit_syntax = {.max_args = 1, .usage = "[<status>]"};
constexpr cmd_syntax shell_syntax = {};

// The columns of the help listing.
constexpr u64 help_tab = 16;
constexpr u64 help_line = 64;

}  // namespace

int cmd_echo(int argc, char** argv) {
  echo_options options;
  int rc = opt_parse(argc, argv, &echo_syntax, &options);
  if (rc != 0) return rc;
  char* text = cmdline_join_args(argv + opt_state.next);
  if (!text) return error(errnum::enomem);
  printf("%s%s", text, options.no_newline ? "" : "\n");
  free(text);
  return 0;
}

int cmd_isset(int argc, char** argv) {
  int rc = opt_parse(argc, argv, &isset_syntax, nullptr);
  if (rc != 0) return rc;
  // The executor splits a line before it expands the words, so a word that expands to nothing
  // still arrives here as an empty argument and counts as not set.
  return argv[opt_state.next][0] ? 0 : error(errnum::enoent);
}

int cmd_iseq(int argc, char** argv) {
  int rc = opt_parse(argc, argv, &iseq_syntax, nullptr);
  if (rc != 0) return rc;
  return strcmp(argv[opt_state.next], argv[opt_state.next + 1]) == 0 ? 0 : error(errnum::erange);
}

int cmd_sleep(int argc, char** argv) {
  int rc = opt_parse(argc, argv, &sleep_syntax, nullptr);
  if (rc != 0) return rc;
  u32 seconds = 0;
  rc = opt_parse_integer(argv[opt_state.next], &seconds);
  if (rc != 0) return rc;
  // Widened before multiplying, so a large number of seconds does not overflow 32 bits.
  u64 duration = u64{seconds} * efi_tick_rate();
  u64 start = efi_ticks();
  console_key_pace key_pace{};
  // Comparing the unsigned difference, not an end time, keeps the test right even if the tick
  // counter wraps past zero.
  while (efi_ticks() - start <= duration) {
    bgproc_run_next();
    // Ctrl-C ends the wait with an error; another key is read and dropped, and the wait goes on.
    if (console_key_waiting_paced(&key_pace) && getchar() == key_ctrl_c) return error(errnum::ecanceled);
    cpu_halt();
  }
  return 0;
}

int cmd_time(int argc, char** argv) {
  // The command's own options are its own: nothing here is parsed.
  if (argc < 2) {
    printf("Usage:\n  time <command> [<arguments>...]\n");
    return error(errnum::einval);
  }
  bench_counts_clear();
  u64 page_base = bench_page_bytes;
  u64 start = efi_ticks();
  // Calls the executor below cmdline_run, because the words are already split and expanded. It
  // also resets the option parser, so the timed command parses its own argv from a fresh state.
  int rc = cmdline_execute(argv[1], argv + 1);
  u64 elapsed = efi_ticks() - start;
  u64 rate = efi_tick_rate();
  if (!rate) rate = 1;
  // Whole seconds and the remainder are scaled apart, so that elapsed * 1000 cannot overflow on a
  // long run. With 2500 ticks at a rate of 1000 this gives 2 * 1000 + 500 * 1000 / 1000 = 2500,
  // printed as 2.500 s.
  u64 milliseconds = elapsed / rate * 1000 + elapsed % rate * 1000 / rate;
  printf("time: %lld.%03lld s\n", static_cast<long long>(milliseconds / 1000),
         static_cast<long long>(milliseconds % 1000));
  if constexpr (bench_build) {
    for (u32 i = 0; i < bench_counter_count; i++)
      printf("time: %s %lld\n", bench_counter_names[i], static_cast<long long>(bench_counts[i]));
    printf("time: page memory before %lld\n", static_cast<long long>(page_base));
    printf("time: page memory peak %lld\n", static_cast<long long>(bench_page_bytes_peak));
  }
  return rc;
}

int cmd_exit(int argc, char** argv) {
  int rc = opt_parse(argc, argv, &exit_syntax, nullptr);
  if (rc != 0) return rc;
  u32 status = 0;
  if (opt_state.next < argc) {
    rc = opt_parse_integer(argv[opt_state.next], &status);
    if (rc != 0) return rc;
  }
  // Requested only after the status has parsed, so a malformed argument reports an error and
  // leaves the shell or script running.
  cmdline_request_stop(cmdline_stop::all);
  return static_cast<int>(status);
}

int cmd_shell(int argc, char** argv) {
  int rc = opt_parse(argc, argv, &shell_syntax, nullptr);
  if (rc != 0) return rc;
  return shell_run();
}

int cmd_help(int, char**) {
  printf("\nAvailable commands:\n\n");
  u64 column = 0;
  for (const shell_command& command : shell_commands) {
    column += printf("  %s", command.name);
    // Names are padded to the next multiple of 16, and a row ends once it has passed column 64. A
    // four-letter name takes 6 columns with its indent and gets 10 spaces.
    if (column > help_line) {
      printf("\n");
      column = 0;
    } else {
      while (column % help_tab) column += printf(" ");
    }
  }
  printf("\n\nType \"<command> --help\" for further information\n\n");
  return 0;
}

}  // namespace vesk
