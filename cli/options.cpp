/*
 * Turns a command's words into a record of typed values, driven by a constant table of options.
 * The parse loop builds scanner tables from the syntax, asks the scanner for one option letter at
 * a time, and lets that option's parser write its field at the stored offset. Scanner and loop
 * share opt_state, which has to be reset before each command and afterwards holds the index of the
 * first plain argument. Options end at the first word without a dash, so they must precede the
 * plain arguments.
 */
#include "cli/options.h"

#include "core.h"
#include "net.h"
#include "settings.h"

namespace vesk {

constinit opt_scanner_state opt_state = {nullptr, 1, 0};

namespace {

// The detail numbers of the parser's errors.
constexpr u32 detail_unknown_option = 1;
constexpr u32 detail_bad_argument = 2;
constexpr u32 detail_invalid_integer = 3;
constexpr u32 detail_no_such_scope = 4;
constexpr u32 detail_no_such_netdev = 5;
constexpr u32 detail_no_such_configurator = 6;

// Every command has "help" after its own options, so the letter 'h' is
// never free for a command's own use.
constexpr opt_long_entry help_entry = {"help", opt_argument::none, 'h'};

// Replaces a missing argument, so that the parsers below need no further null checks. It is an
// array because they take writable text.
constinit char empty_text[] = "";

bool begins_with_dash(const char* word) { return word[0] == '-'; }

// The option words as the scanner wants them: a long entry per option, the
// help entry and a terminator; the short letters, each followed by one ':'
// per level of argument, and 'h'.
struct scanner_tables {
  // Sized for the largest option list: the two extra entries are help and the terminator. In the
  // short list an option needs at most three characters, a letter and two colons.
  opt_long_entry longs[opt_any_number + 2];
  char shorts[opt_any_number * 3 + 2];
};

void build_tables(const cmd_syntax* syntax, scanner_tables* tables) {
  char* s = tables->shorts;
  u32 n = 0;
  for (const cmd_option& option : syntax->options) {
    tables->longs[n++] = {option.long_name, option.argument, option.short_letter};
    *s++ = static_cast<char>(option.short_letter);
    // A required "n" followed by a plain "d" gives "n:dh" once the help letter is added.
    for (u8 colons = static_cast<u8>(option.argument); colons; colons--) *s++ = ':';
  }
  tables->longs[n++] = help_entry;
  tables->longs[n] = {nullptr, opt_argument::none, 0};
  *s++ = 'h';
  *s = 0;
}

const cmd_option* option_of_letter(const cmd_syntax* syntax, int letter) {
  for (const cmd_option& option : syntax->options)
    if (option.short_letter == letter) return &option;
  return nullptr;
}

// How a short letter takes its argument; false when the letter is no option.
bool short_kind(const char* shorts, char letter, opt_argument* kind) {
  // ':' marks argument levels in the text and never names an option.
  if (letter == ':' || letter == 0) return false;
  // strchr would also find the terminating zero, which is why letter 0 is turned away first.
  const char* at = strchr(shorts, letter);
  if (!at) return false;
  u8 colons = 0;
  while (at[colons + 1] == ':') colons++;
  *kind = static_cast<opt_argument>(colons);
  return true;
}

// The next word as an option's argument, when there is one that is no option.
char* take_following_word(int argc, char** argv) {
  // An argument that itself begins with a dash has to be attached to its option, as in "--key=-1"
  // or "-k-1".
  if (opt_state.next < argc && !begins_with_dash(argv[opt_state.next])) return argv[opt_state.next++];
  return nullptr;
}

int scan_long(int argc, char** argv, const opt_long_entry* longs) {
  char* rest = argv[opt_state.next] + 2;
  const opt_long_entry* match = nullptr;
  char* value = nullptr;
  for (const opt_long_entry* entry = longs; entry->name; entry++) {
    size_t length = strlen(entry->name);
    if (strncmp(rest, entry->name, length) != 0) continue;
    // The name must match in full: "--named" shares four characters with "name" but goes on with
    // 'd', so it is no match.
    if (rest[length] != 0 && rest[length] != '=') continue;
    match = entry;
    if (rest[length] == '=') value = rest + length + 1;
    break;
  }
  if (!match) {
    printf("Unrecognised option \"--%s\"\n", rest);
    return '?';
  }
  // Step past the option word first, so that a separate argument is looked for in the word after
  // it.
  opt_state.next++;
  if (match->argument == opt_argument::none) {
    if (value) {
      printf("Option \"%s\" takes no argument\n", match->name);
      return ':';
    }
  } else if (!value) {
    value = take_following_word(argc, argv);
  }
  if (match->argument == opt_argument::required && !value) {
    printf("Option \"%s\" requires an argument\n", match->name);
    return ':';
  }
  opt_state.argument = value;
  return match->value;
}

// Reads one letter per call and keeps its place in opt_state.cluster. With a plain 'd' and a 'k'
// that takes an argument, "-dk5" first returns 'd' and leaves cluster at 2; the next call returns
// 'k' with the argument "5", moves to the next word and sets cluster back to 0.
int scan_short(int argc, char** argv, const char* shorts) {
  char* word = argv[opt_state.next];
  if (opt_state.cluster == 0) opt_state.cluster = 1;
  char letter = word[opt_state.cluster];
  opt_argument kind = opt_argument::none;
  if (!short_kind(shorts, letter, &kind)) {
    printf("Unrecognised option \"-%c\"\n", letter);
    return '?';
  }
  opt_state.cluster++;
  char* value = nullptr;
  if (word[opt_state.cluster] == 0) {
    opt_state.next++;
    opt_state.cluster = 0;
  } else if (kind != opt_argument::none) {
    value = word + opt_state.cluster;
    opt_state.next++;
    opt_state.cluster = 0;
  }
  if (kind != opt_argument::none && !value) value = take_following_word(argc, argv);
  if (kind == opt_argument::required && !value) {
    printf("Option \"%c\" requires an argument\n", letter);
    return ':';
  }
  opt_state.argument = value;
  // Unsigned, so that no letter can look like the negative end mark.
  return static_cast<u8>(letter);
}

// Several failures share einval; the detail number tells them apart.
int parse_error(errnum generic, u32 detail = 0) { return error_code(generic, errfile_parseopt, detail); }

int parse_setting(char* text, parsed_setting* parsed, cfg_child_lookup lookup) {
  if (!text) text = empty_text;
  int rc = cfg_parse_name(text, lookup, &parsed->block, &parsed->desc);
  // A failed parse has put the separators back, so the name reads as typed.
  if (rc != 0) printf("\"%s\": invalid setting\n", text);
  return rc;
}

}  // namespace

// Also clears the cluster position, since a parse that stops at the second letter of "-dx" leaves
// it at 2.
void opt_reset() {
  opt_state.argument = nullptr;
  opt_state.next = 1;
  opt_state.cluster = 0;
}

int opt_scan_next(int argc, char** argv, const char* short_options, const opt_long_entry* longs) {
  opt_state.argument = nullptr;
  if (opt_state.next >= argc || !begins_with_dash(argv[opt_state.next])) return -1;
  char* word = argv[opt_state.next];
  if (opt_state.cluster == 0 && word[1] == '-') {
    // A bare "--" is skipped and ends the options, so the words after it are plain even if they
    // begin with a dash.
    if (word[2] == 0) {
      opt_state.next++;
      return -1;
    }
    return scan_long(argc, argv, longs);
  }
  return scan_short(argc, argv, short_options);
}

void opt_print_usage(const cmd_syntax* syntax, char** argv) {
  printf("Usage:\n\n  %s", argv[0]);
  for (const cmd_option& option : syntax->options) {
    printf(" [-%c|--%s", option.short_letter, option.long_name);
    if (option.argument != opt_argument::none) {
      bool optional = option.argument == opt_argument::optional;
      printf(" %s<%s>%s", optional ? "[" : "", option.long_name, optional ? "]" : "");
    }
    printf("]");
  }
  if (syntax->usage) printf(" %s", syntax->usage);
  printf("\n\nSee %s%s for further information\n", opt_help_address, argv[0]);
}

// Leaves fields without an option untouched, so a caller can preset defaults. A repeated option
// overwrites its earlier value, and a failure may leave some fields already filled. The record
// must be of the type the option table was built for.
int opt_parse_into(int argc, char** argv, const cmd_syntax* syntax, void* record) {
  scanner_tables tables;
  build_tables(syntax, &tables);
  for (;;) {
    int letter = opt_scan_next(argc, argv, tables.shorts, tables.longs);
    if (letter < 0) break;
    if (letter == 'h') {
      opt_print_usage(syntax, argv);
      return parse_error(errnum::ecanceled);
    }
    // The scanner's two error marks are not letters to look up; both lead to the usage text.
    const cmd_option* option = (letter == '?' || letter == ':') ? nullptr : option_of_letter(syntax, letter);
    if (!option) {
      opt_print_usage(syntax, argv);
      return parse_error(errnum::einval, letter == ':' ? detail_bad_argument : detail_unknown_option);
    }
    int rc = option->parse(opt_state.argument, static_cast<u8*>(record) + option->offset);
    if (rc != 0) return rc;
  }
  // With argc 3 and next at 2, one plain argument is left. The limit of 255 is checked like any
  // other.
  int plain = argc - opt_state.next;
  if (plain < syntax->min_args || plain > syntax->max_args) {
    opt_print_usage(syntax, argv);
    return parse_error(errnum::erange);
  }
  return 0;
}

int opt_parse(int argc, char** argv, const cmd_syntax* syntax, void* record) {
  if (syntax->options.record_size) memset(record, 0, syntax->options.record_size);
  return opt_parse_into(argc, argv, syntax, record);
}

// Stores the pointer itself, so the value lasts only as long as the command's words.
int opt_parse_string(char* text, char** field) {
  *field = text;
  return 0;
}

int opt_parse_integer(char* text, u32* field) {
  // An option whose argument is optional hands its parser none when the
  // argument is left out; that reads as the empty text.
  if (!text) text = empty_text;
  char* end = nullptr;
  *field = static_cast<u32>(strtoul(text, &end, 0));
  // The whole text must be a number: "12k" stops at 'k' and fails. Base 0 also accepts "0x10" as
  // 16 and "010" as 8.
  if (*end) {
    printf("\"%s\": invalid integer value\n", text);
    return parse_error(errnum::einval, detail_invalid_integer);
  }
  return 0;
}

// For example, 1500 milliseconds become one full tick rate plus half of it.
int opt_parse_timeout(char* text, u64* field) {
  u32 milliseconds = 0;
  int rc = opt_parse_integer(text, &milliseconds);
  if (rc != 0) return rc;
  // Whole seconds first, so that no tick rate makes the product overflow.
  u64 rate = efi_tick_rate();
  *field = u64{milliseconds / 1000} * rate + u64{milliseconds % 1000} * rate / 1000;
  return 0;
}

int opt_parse_flag(char*, int* field) {
  *field = 1;
  return 0;
}

int opt_parse_key(char* text, int* field) {
  if (!text) text = empty_text;
  // A single character stands for its own code, so "5" gives 53; key code 5 has to be written
  // "0x5".
  if (text[0] && !text[1]) {
    *field = static_cast<u8>(text[0]);
    return 0;
  }
  u32 value = 0;
  int rc = opt_parse_integer(text, &value);
  *field = static_cast<int>(value);
  return rc;
}

int opt_parse_scope(char* text, settings_block** field) {
  if (!text) text = empty_text;
  settings_block* block = cfg_find_block(text);
  *field = block;
  if (!block) {
    printf("\"%s\": no such scope\n", text);
    return parse_error(errnum::einval, detail_no_such_scope);
  }
  return 0;
}

int opt_parse_netdev(char* text, network_device** field) {
  if (!text) text = empty_text;
  network_device* dev = ndev_find_by_name(text);
  *field = dev;
  if (!dev) {
    printf("\"%s\": no such network device\n", text);
    return parse_error(errnum::enodev, detail_no_such_netdev);
  }
  return 0;
}

int opt_parse_configurator(char* text, const config_method** field) {
  if (!text) text = empty_text;
  const config_method* method = config_method_lookup(text);
  *field = method;
  if (!method) {
    printf("\"%s\": no such configurator\n", text);
    return parse_error(errnum::enotsup, detail_no_such_configurator);
  }
  return 0;
}

int opt_parse_setting_lookup(char* text, parsed_setting* field) {
  return parse_setting(text, field, cfg_find_child);
}

// Differs from the lookup form only in the function that resolves each child block.
int opt_parse_setting_create(char* text, parsed_setting* field) {
  return parse_setting(text, field, cfg_create_child);
}

}  // namespace vesk
