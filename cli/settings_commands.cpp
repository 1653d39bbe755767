/*
 * Carries out the console commands that show, store, delete, increment and edit settings. The
 * storing commands share store_setting and differ in their syntax and in the function that
 * supplies the text. Arguments are parsed first, since opt_state.next then gives the index of the
 * setting's name. A fetch also reports the descriptor found with the value, and showing, keyboard
 * editing and incrementing go on with that one rather than with what was typed.
 */
#include "cli/settings_commands.h"

#include "cli/exec.h"
#include "cli/lineinput.h"
#include "cli/login.h"
#include "cli/options.h"
#include "cli/settings_ui.h"
#include "core.h"
#include "settings.h"

namespace vesk {

namespace {

int error(errnum generic) { return error_code(generic, errfile_config_cmd); }

// A full name longer than this, less one, is cut when shown.
constexpr size_t show_name_size = 32;

constexpr cmd_syntax show_syntax = {.min_args = 1, .max_args = 1, .usage = "<setting>"};
constexpr cmd_syntax set_syntax = {.min_args = 1, .max_args = opt_any_number, .usage = "<setting> <value>"};
constexpr cmd_syntax clear_syntax = {.min_args = 1, .max_args = 1, .usage = "<setting>"};
constexpr cmd_syntax read_syntax = {.min_args = 1, .max_args = 1, .usage = "<setting>"};
constexpr cmd_syntax inc_syntax = {.min_args = 1, .max_args = 2, .usage = "<setting> [<increment>]"};
constexpr cmd_syntax config_syntax = {.max_args = 1, .usage = "[<scope>]"};
constexpr cmd_syntax login_syntax = {};

// Gives the text to store (a heap text, or none to delete).
using value_source = int (*)(parsed_setting* setting, char** words, char** value);

int value_of_words(parsed_setting*, char** words, char** value) {
  *value = cmdline_join_args(words);
  // A join that gives nothing is reported as out of memory; passed on as a success, the null would
  // delete the setting.
  return *value ? 0 : error(errnum::enomem);
}

int no_value(parsed_setting*, char**, char** value) {
  *value = nullptr;
  return 0;
}

int value_from_keyboard(parsed_setting* setting, char**, char** value) {
  *value = nullptr;
  char* current = nullptr;
  setting_descriptor resolved;
  // Secrecy is asked twice, of the setting as typed and of the type found with the value; either
  // is enough to choose the secret read.
  bool secret = cfg_is_secret(&setting->desc);
  int len = cfg_fetch_text_copy(setting->block, &setting->desc, nullptr, &resolved, &current);
  // The value keeps the type that the holding block gave it; the name
  // stays the one typed.
  const char* name = setting->desc.name;
  setting->desc = resolved;
  setting->desc.name = name;
  if (cfg_is_secret(&resolved)) secret = true;
  // A value longer than the line is never stored back cut.
  if (len >= 0 && !secret && static_cast<u64>(len) >= lineinput_buffer_size) {
    free(current);
    int rc = error(errnum::enospc);
    printf("Could not edit \"%s\": %s\n", name, strerror(rc));
    return rc;
  }
  // The secret read is not given the old value, which is why the length check above leaves secrets
  // out. A plain value is handed over as the text to edit.
  int rc = secret ? lineinput_read_secret(nullptr, value) : lineinput_read(nullptr, current, nullptr, value);
  if (current && secret) memset(current, 0, strlen(current));
  free(current);
  return rc;
}

// Once the source succeeds, its heap text belongs to this method and is freed whether or not the
// store works. When the source fails, nothing is freed here, so it must leave no text behind.
int store_setting(int argc, char** argv, const cmd_syntax* syntax, value_source source) {
  int rc = opt_parse(argc, argv, syntax, nullptr);
  if (rc != 0) return rc;
  parsed_setting setting;
  rc = opt_parse_setting_create(argv[opt_state.next], &setting);
  if (rc != 0) return rc;

  char* value = nullptr;
  rc = source(&setting, argv + opt_state.next + 1, &value);
  if (rc != 0) return rc;
  // Only a setting still without a type becomes a string. The source has to run first, as
  // value_from_keyboard may bring in the type of the value already held.
  if (!setting.desc.codec) setting.desc.codec = &codec_string;
  rc = cfg_store_text(setting.block, &setting.desc, value);
  free(value);
  if (rc != 0) {
    printf("Could not store \"%s\": %s\n", setting.desc.name, strerror(rc));
    return rc;
  }
  return 0;
}

}  // namespace

int cmd_show(int argc, char** argv) {
  int rc = opt_parse(argc, argv, &show_syntax, nullptr);
  if (rc != 0) return rc;
  parsed_setting setting;
  rc = opt_parse_setting_lookup(argv[opt_state.next], &setting);
  if (rc != 0) return rc;

  settings_block* origin = nullptr;
  setting_descriptor resolved;
  char* value = nullptr;
  rc = cfg_fetch_text_copy(setting.block, &setting.desc, &origin, &resolved, &value);
  if (rc < 0) {
    printf("Could not find \"%s\": %s\n", setting.desc.name, strerror(rc));
    return rc;
  }
  // The name is built from the block that holds the value, which need not be the block that was
  // typed.
  char name[show_name_size];
  (void)cfg_format_name(origin, &resolved, name, sizeof(name));
  bool secret = cfg_is_secret(&setting.desc) || cfg_is_secret(&resolved);
  printf("%s = %s\n", name, secret ? cfg_secret_mask : value);
  free(value);
  return 0;
}

int cmd_set(int argc, char** argv) { return store_setting(argc, argv, &set_syntax, value_of_words); }

int cmd_clear(int argc, char** argv) { return store_setting(argc, argv, &clear_syntax, no_value); }

int cmd_read(int argc, char** argv) { return store_setting(argc, argv, &read_syntax, value_from_keyboard); }

int cmd_inc(int argc, char** argv) {
  int rc = opt_parse(argc, argv, &inc_syntax, nullptr);
  if (rc != 0) return rc;
  parsed_setting setting;
  rc = opt_parse_setting_lookup(argv[opt_state.next], &setting);
  if (rc != 0) return rc;
  u32 increment = 1;
  if (argc > opt_state.next + 1) {
    rc = opt_parse_integer(argv[opt_state.next + 1], &increment);
    if (rc != 0) return rc;
  }

  setting_descriptor resolved;
  u64 number = 0;
  if (cfg_fetch_as_number(setting.block, &setting.desc, nullptr, &resolved, &number) == 0) {
    const char* name = setting.desc.name;
    setting.desc = resolved;
    setting.desc.name = name;
  } else {
    // A value that cannot be fetched counts as 0, so incrementing an absent setting by 5 stores 5,
    // as a 32-bit integer when no type was given.
    number = 0;
    if (!setting.desc.codec) setting.desc.codec = &codec_int32;
  }
  // The sum is taken in 32 bits and wraps: 4294967295 plus 1 gives 0.
  u32 result = static_cast<u32>(number) + increment;
  rc = cfg_store_number(setting.block, &setting.desc, result);
  if (rc != 0) {
    printf("Could not store \"%s\": %s\n", setting.desc.name, strerror(rc));
    return rc;
  }
  return 0;
}

int cmd_config(int argc, char** argv) {
  int rc = opt_parse(argc, argv, &config_syntax, nullptr);
  if (rc != 0) return rc;
  // A writable array, because a string literal cannot be assigned to a char*.
  char empty[] = "";
  char* scope = argc > opt_state.next ? argv[opt_state.next] : empty;
  settings_block* block = nullptr;
  rc = opt_parse_scope(scope, &block);
  if (rc != 0) return rc;
  return setui_run(block);
}

int cmd_login(int argc, char** argv) {
  int rc = opt_parse(argc, argv, &login_syntax, nullptr);
  if (rc != 0) return rc;
  rc = login_form_run();
  if (rc != 0) {
    printf("Could not set credentials: %s\n", strerror(rc));
    return rc;
  }
  return 0;
}

}  // namespace vesk
