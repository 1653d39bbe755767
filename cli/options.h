// Command options: each command describes its options and its number of
// plain arguments in one static `cmd_syntax`; `opt_parse` turns the words
// into the command's record of parsed values, prints the usage text on
// request or error, and checks the argument count.
#pragma once

#include "core.h"
#include "settings.h"

namespace vesk {

struct network_device;
struct config_method;

enum : u8 {
  opt_no_argument = 0,
  opt_required_argument = 1,
  opt_optional_argument = 2,
};

// The largest argument limit; commands that take any number use it.
constexpr u8 opt_any_number = 255;

struct cmd_option {
  const char* long_name;
  u8 short_letter;
  u8 argument_kind;
  // Where the parsed value goes in the command's record.
  u16 offset;
  // Prints its own message on failure. Options without argument get none.
  int (*parse)(char* text, void* field);
};

struct cmd_syntax {
  const cmd_option* options;  // or none
  u8 option_count;
  u8 record_size;
  u8 min_args;
  u8 max_args;
  const char* usage;  // the plain arguments, or none
};

// The scanner's state: the current option's argument, the index of the
// next word to examine, and the position inside a cluster of short
// options (0: not inside one). The executor resets it before each command.
struct opt_scanner_state {
  char* argument;
  int next;
  int cluster;
};
extern constinit opt_scanner_state opt_state;
void opt_reset();

// One long option as the scanner sees it; an all-zero entry ends a list.
struct opt_long_entry {
  const char* name;
  int argument_kind;
  int value;
};

// Where the usage text sends a user for more; the command's name follows.
inline constexpr char opt_help_address[] = "vesk.dev/cmd/";

// Zero-fills the record, then parses. 0 on success, with opt_state.next the
// index of the first plain argument.
[[nodiscard]] int opt_parse(int argc, char** argv, const cmd_syntax* syntax, void* record);
[[nodiscard]] int opt_parse_into(int argc, char** argv, const cmd_syntax* syntax, void* record);
void opt_print_usage(const cmd_syntax* syntax, char** argv);
// The next option's letter (its argument in opt_state.argument); '?' for an
// unknown option, ':' for a missing or unwanted argument, -1 at the end of
// the options.
int opt_scan_next(int argc, char** argv, const char* short_options, const opt_long_entry* longs);

// Value parsers: 0, or an error after printing a message.
[[nodiscard]] int opt_parse_string(char* text, void* field);    // char*
[[nodiscard]] int opt_parse_integer(char* text, void* field);   // u32
[[nodiscard]] int opt_parse_timeout(char* text, void* field);   // u64 ticks, from milliseconds
[[nodiscard]] int opt_parse_flag(char* text, void* field);      // int
[[nodiscard]] int opt_parse_key(char* text, void* field);       // int
[[nodiscard]] int opt_parse_scope(char* text, void* field);     // settings_block*
[[nodiscard]] int opt_parse_netdev(char* text, void* field);    // network_device*
[[nodiscard]] int opt_parse_configurator(char* text, void* field);  // const config_method*

// The field of the setting-name parsers: the block the name gives and the
// setting, whose name points into the argument text.
struct parsed_setting {
  settings_block* block;
  setting_descriptor desc;
};
// Blocks on the path must exist.
[[nodiscard]] int opt_parse_setting_lookup(char* text, void* field);
// Missing blocks on the path are created.
[[nodiscard]] int opt_parse_setting_create(char* text, void* field);

}  // namespace vesk
