#include "boot/script.h"

#include "boot/image_registry.h"
#include "boot/key_prompt.h"
#include "cli.h"
#include "core.h"

namespace vesk {

constinit u64 script_position = 0;
constinit const char* script_goto_label = nullptr;

namespace {

int error(errnum generic) { return error_code(generic, errfile_script); }

// The label search's answer for every line that is not the label; the
// last line's answer is the search's.
constexpr int no_such_label = error_code(errnum::enoent, errfile_script, 1);

constexpr size_t magic_length = 6;

// A physical line ends at a line feed or at the end of the data.
u64 physical_line_length(const u8* data, u64 length, u64 from) {
  const void* lf = memchr(data + from, '\n', length - from);
  return lf ? static_cast<u64>(static_cast<const u8*>(lf) - (data + from)) : length - from;
}

struct prompt_options {
  int key;
  u64 timeout;
};

constexpr cmd_option prompt_option_list[] = {
    opt_entry<&prompt_options::key, opt_parse_key>("key", 'k', opt_argument::required),
    opt_entry<&prompt_options::timeout, opt_parse_timeout>("timeout", 't', opt_argument::required),
};

constexpr cmd_syntax prompt_syntax = {
    .options = prompt_option_list,
    .max_args = opt_any_number,
    .usage = "[<text>]",
};
constexpr cmd_syntax goto_syntax = {.min_args = 1, .max_args = 1, .usage = "<label>"};

}  // namespace

int scriptimg_probe(boot_image* image) {
  if (image->length <= magic_length) return error(errnum::enoexec);
  const u8* data = static_cast<const u8*>(image->data);
  if (memcmp(data, "#!vesk", magic_length) != 0 && memcmp(data, "#!dulo", magic_length) != 0)
    return error(errnum::enoexec);
  if (!isspace(data[magic_length])) return error(errnum::enoexec);
  return 0;
}

int scriptimg_walk_lines(boot_image* image, scriptimg_line_handler handler, scriptimg_stop_test stop) {
  const u8* data = static_cast<const u8*>(image->data);
  u64 length = image->length;
  char* line = nullptr;
  u64 used = 0;
  u64 start = 0;
  int status = 0;
  script_position = 0;

  do {
    u64 from = script_position;
    u64 n = physical_line_length(data, length, from);
    char* grown = static_cast<char*>(realloc(line, used + n + 1));
    if (!grown) {
      status = error(errnum::enomem);
      break;
    }
    line = grown;
    if (n) memcpy(line + used, data + from, n);
    used += n;
    script_position = from + n + 1;

    if (used && line[used - 1] == '\r') used--;
    if (used && line[used - 1] == '\\') {
      used--;
      if (script_position < length) continue;
      status = error(errnum::einval);
      break;
    }
    line[used] = 0;

    char* text = line;
    while (isspace(*text)) text++;
    const char* label = nullptr;
    if (*text == ':') {
      label = ++text;
      while (*text && !isspace(*text)) text++;
      if (*text) *text++ = 0;
    }
    status = handler(image, start, label, text);
    if (stop(status)) break;

    used = 0;
    start = script_position;
  } while (script_position < length);

  free(line);
  return status;
}

int scriptimg_run_line(boot_image*, u64, const char*, const char* command) {
  return cmdline_run(command);
}

bool scriptimg_stop_check(int status) {
  // The pending stop is asked for first, whatever the status: an `exit`
  // with a status must not leave its request behind for the shell that
  // ran the script.
  bool stop_requested = cmdline_stop_requested(cmdline_stop::all) != 0;
  return stop_requested || status != 0;
}

int scriptimg_goto_match(boot_image*, u64 start, const char* label, const char*) {
  if (!label || strcmp(label, script_goto_label) != 0) return no_such_label;
  script_position = start;
  return 0;
}

bool scriptimg_goto_found(int status) { return status == 0; }

int scriptimg_exec(boot_image* image) {
  // A running script is not in the image list; it goes back to the end of
  // the list once it is done.
  imgreg_remove(image);
  u64 outer_position = script_position;
  int status = scriptimg_walk_lines(image, scriptimg_run_line, scriptimg_stop_check);
  script_position = outer_position;
  if (!image->replacement) (void)imgreg_add(image);
  return status;
}

int cmd_goto(int argc, char** argv) {
  int rc = opt_parse(argc, argv, &goto_syntax, nullptr);
  if (rc != 0) return rc;
  if (!current_image) {
    rc = error(errnum::enotty);
    printf("Not in a script: %s\n", strerror(rc));
    return rc;
  }
  script_goto_label = argv[opt_state.next];
  u64 saved = script_position;
  rc = scriptimg_walk_lines(current_image.get(), scriptimg_goto_match, scriptimg_goto_found);
  if (rc != 0) {
    script_position = saved;
    printf("Could not go to \"%s\": %s\n", script_goto_label, strerror(rc));
    return rc;
  }
  // The rest of the line that holds the goto must not run; the script
  // goes on with the label line itself.
  cmdline_request_stop(cmdline_stop::line);
  return 0;
}

int cmd_prompt(int argc, char** argv) {
  prompt_options options;
  int rc = opt_parse(argc, argv, &prompt_syntax, &options);
  if (rc != 0) return rc;
  char* text = cmdline_join_args(argv + opt_state.next);
  if (!text) return error(errnum::enomem);
  rc = wait_key_prompt(text, options.timeout, options.key);
  free(text);
  return rc;
}

}  // namespace vesk
