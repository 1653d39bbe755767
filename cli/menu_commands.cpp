/*
 * Handles the commands that create a menu, append lines to it, and show it and store the label of
 * the chosen item in a setting. Each handler parses its options into a zero-filled record, then
 * takes its plain arguments from opt_state.next onwards. A menu outlives the command that made it:
 * later commands find it by name, or take the default menu when no name is given, and showing it
 * frees it unless it is to be kept.
 */
#include "cli/menu_commands.h"

#include "cli/exec.h"
#include "cli/menu.h"
#include "cli/options.h"
#include "core.h"
#include "settings.h"

namespace vesk {

namespace {

int error(errnum generic) { return error_code(generic, errfile_menu_cmd); }

struct menu_options {
  char* name;
  int remove;
};
constexpr cmd_option menu_option_list[] = {
    opt_entry<&menu_options::name, opt_parse_string>("name", 'n', opt_argument::required),
    opt_entry<&menu_options::remove, opt_parse_flag>("delete", 'd', opt_argument::none),
};
constexpr cmd_syntax menu_syntax = {
    .options = menu_option_list, .max_args = opt_any_number, .usage = "[<title>]"};

// Options not given leave their fields zero: a null menu name selects the default menu, and key 0
// is no shortcut.
struct item_options {
  char* menu;
  int key;
  int is_default;
  int gap;
};
constexpr cmd_option item_option_list[] = {
    opt_entry<&item_options::menu, opt_parse_string>("menu", 'm', opt_argument::required),
    opt_entry<&item_options::key, opt_parse_key>("key", 'k', opt_argument::required),
    opt_entry<&item_options::is_default, opt_parse_flag>("default", 'd', opt_argument::none),
    opt_entry<&item_options::gap, opt_parse_flag>("gap", 'g', opt_argument::none),
};
constexpr cmd_syntax item_syntax = {
    .options = item_option_list, .max_args = opt_any_number, .usage = "[<label> [<text>]]"};

struct choose_options {
  char* menu;
  u64 timeout;
  char* default_label;
  int keep;
};
constexpr cmd_option choose_option_list[] = {
    opt_entry<&choose_options::menu, opt_parse_string>("menu", 'm', opt_argument::required),
    opt_entry<&choose_options::default_label, opt_parse_string>("default", 'd', opt_argument::required),
    opt_entry<&choose_options::timeout, opt_parse_timeout>("timeout", 't', opt_argument::required),
    opt_entry<&choose_options::keep, opt_parse_flag>("keep", 'k', opt_argument::none),
};
constexpr cmd_syntax choose_syntax = {
    .options = choose_option_list, .min_args = 1, .max_args = 1, .usage = "<setting>"};

}  // namespace

int cmd_menu(int argc, char** argv) {
  menu_options options;
  int rc = opt_parse(argc, argv, &menu_syntax, &options);
  if (rc != 0) return rc;
  char* title = cmdline_join_args(argv + opt_state.next);
  if (!title) return error(errnum::enomem);
  ui_menu* menu = uimenu_new(options.name, title);
  free(title);
  if (!menu) return error(errnum::enomem);
  // Making the new menu has already displaced one of the same name, so freeing it completes the
  // deletion.
  if (options.remove) uimenu_free(menu);
  return 0;
}

int cmd_item(int argc, char** argv) {
  item_options options;
  int rc = opt_parse(argc, argv, &item_syntax, &options);
  if (rc != 0) return rc;
  char** words = argv + opt_state.next;
  const char* label = nullptr;
  // For the words "linux Boot Linux" the label is "linux" and the other two words form the text.
  // With the gap flag, or no words, the label stays null and the line cannot be chosen. The test
  // needs argv to end in a null pointer.
  if (!options.gap && *words) label = *words++;
  char* text = cmdline_join_args(words);
  if (!text) return error(errnum::enomem);
  ui_menu* menu = nullptr;
  rc = opt_parse_menu(options.menu, &menu);
  if (rc == 0 && !uimenu_append_item(menu, label, text, options.key, options.is_default != 0))
    rc = error(errnum::enomem);
  free(text);
  return rc;
}

int cmd_choose(int argc, char** argv) {
  choose_options options;
  int rc = opt_parse(argc, argv, &choose_syntax, &options);
  if (rc != 0) return rc;
  parsed_setting setting;
  // Parsed before the menu is shown, so that a bad name fails before the user has to choose.
  rc = opt_parse_setting_create(argv[opt_state.next], &setting);
  if (rc != 0) return rc;
  ui_menu* menu = nullptr;
  rc = opt_parse_menu(options.menu, &menu);
  if (rc != 0) return rc;

  ui_menu_item* item = nullptr;
  rc = uimenu_show(menu, options.timeout, options.default_label, &item);
  // A cancelled menu sets item too, so only rc tells that a choice was made.
  if (rc == 0 && item) {
    if (!setting.desc.codec) setting.desc.codec = &codec_string;
    rc = cfg_store_text(setting.block, &setting.desc, item->label);
    if (rc != 0) printf("Could not store \"%s\": %s\n", setting.desc.name, strerror(rc));
  }
  // The item belongs to the menu, so its label must be stored first. The menu is freed after a
  // cancelled choice or a failed store as well.
  if (!options.keep) uimenu_free(menu);
  return rc;
}

}  // namespace vesk
