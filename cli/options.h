// Command options: each command describes its options and its number of
// plain arguments in one static `cmd_syntax`; `opt_parse` turns the words
// into the command's record of parsed values, prints the usage text on
// request or error, and checks the argument count.
//
//   struct prompt_options {
//     int key;
//     u64 timeout;
//   };
//   constexpr cmd_option prompt_option_list[] = {
//       opt_entry<&prompt_options::key, opt_parse_key>("key", 'k', opt_argument::required),
//       opt_entry<&prompt_options::timeout, opt_parse_timeout>("timeout", 't', opt_argument::required),
//   };
//   constexpr cmd_syntax prompt_syntax = {
//       .options = prompt_option_list, .max_args = opt_any_number, .usage = "[<text>]"};
//
// Each entry's parser must fill exactly the type of its field, or the table
// fails to compile; the offsets, the option count and the record's size
// come from the member pointers and the array.
#pragma once

#include "core.h"
#include "settings.h"

namespace vesk {

struct network_device;
struct config_method;

// How an option takes its argument. The value is also the number of ':'
// that follow its letter in the scanner's list of short options.
enum class opt_argument : u8 {
  none = 0,
  required = 1,
  optional = 2,
};

// The largest argument limit; commands that take any number use it.
constexpr u8 opt_any_number = 255;

// A value parser as the table stores it: the field is untyped here. Tables
// never name one directly; opt_entry wraps a typed parser into this form.
using opt_field_parser = int (*)(char* text, void* field);

struct cmd_option {
  const char* long_name;
  u8 short_letter;
  opt_argument argument;
  // The size of the record the option's field is in; every option of a
  // list has the same record.
  u8 record_size;
  // Where the parsed value goes in the command's record.
  u16 offset;
  // Prints its own message on failure. Options without argument get none.
  opt_field_parser parse;
};

namespace opt_detail {

template <typename P>
struct parser_traits {
  static constexpr bool valid = false;
};
// A typed value parser: int parse(char* text, Field* field).
template <typename Field>
struct parser_traits<int (*)(char*, Field*)> {
  static constexpr bool valid = true;
  using field = Field;
};

template <typename M>
struct member_traits {
  static constexpr bool valid = false;
};
template <typename Record, typename Field>
struct member_traits<Field Record::*> {
  static constexpr bool valid = true;
  using record = Record;
  using field = Field;
};

// Calls the typed parser through the stored untyped form, so that no call
// goes through a function pointer of the wrong type.
template <auto Parser>
int parse_thunk(char* text, void* field) {
  return Parser(text, static_cast<typename parser_traits<decltype(Parser)>::field*>(field));
}

// The offset of a data member, from its member pointer, in constant
// evaluation: the record shares a union with a byte array, and the one byte
// whose address equals the field's is the offset. Only addresses are
// compared; no byte is read.
template <auto Member>
constexpr size_t member_offset() {
  using record = typename member_traits<decltype(Member)>::record;
  union probe {
    record object;
    u8 bytes[sizeof(record)];
    constexpr probe() : object{} {}
  };
  probe p;
  const void* field = &(p.object.*Member);
  for (size_t i = 0; i < sizeof(record); i++)
    if (static_cast<const void*>(&p.bytes[i]) == field) return i;
  return sizeof(record);
}

// Called only when the options of one list fill different records; being
// no constant function, it makes such a list fail to compile.
void options_of_different_records();

}  // namespace opt_detail

// Whether `Parser` can fill the field `Member` names: a data member whose
// type is exactly the parser's field type, in a record the parser can
// reach by offset.
template <auto Member, auto Parser>
concept opt_entry_ok = opt_detail::member_traits<decltype(Member)>::valid &&
                       opt_detail::parser_traits<decltype(Parser)>::valid &&
                       __is_same(typename opt_detail::member_traits<decltype(Member)>::field,
                                 typename opt_detail::parser_traits<decltype(Parser)>::field) &&
                       __is_standard_layout(typename opt_detail::member_traits<decltype(Member)>::record);

// The stored form of a typed value parser.
template <auto Parser>
  requires opt_detail::parser_traits<decltype(Parser)>::valid
inline constexpr opt_field_parser opt_parser_thunk = &opt_detail::parse_thunk<Parser>;

// An option-table entry: `Parser` fills the record field `Member`, e.g.
//
//   opt_entry<&prompt_options::timeout, opt_parse_timeout>("timeout", 't', opt_argument::required)
//
// A field whose type differs from the parser's fails to compile.
template <auto Member, auto Parser>
constexpr cmd_option opt_entry(const char* long_name, char short_letter, opt_argument argument) {
  using member = opt_detail::member_traits<decltype(Member)>;
  using parser = opt_detail::parser_traits<decltype(Parser)>;
  static_assert(member::valid, "an option fills a data member of the command's record");
  static_assert(parser::valid, "a value parser is int (char* text, Field* field)");
  if constexpr (member::valid && parser::valid) {
    static_assert(__is_same(typename member::field, typename parser::field),
                  "the field's type differs from the parser's");
    static_assert(__is_standard_layout(typename member::record), "fields are found by offset");
    static_assert(sizeof(typename member::record) <= 0xff, "a command's record is at most 255 bytes");
  }
  return cmd_option{
      long_name, static_cast<u8>(short_letter), argument, static_cast<u8>(sizeof(typename member::record)),
      static_cast<u16>(opt_detail::member_offset<Member>()), opt_parser_thunk<Parser>,
  };
}

// A command's options: a constant array, its length taken from the array.
struct opt_list {
  const cmd_option* entries = nullptr;
  u8 count = 0;
  // The record the options fill; 0 for none.
  u8 record_size = 0;

  constexpr opt_list() = default;
  template <size_t N>
  constexpr opt_list(const cmd_option (&options)[N])
      : entries(options), count(static_cast<u8>(N)), record_size(options[0].record_size) {
    static_assert(N <= opt_any_number, "too many options for the scanner's tables");
    for (const cmd_option& option : options)
      if (option.record_size != record_size) opt_detail::options_of_different_records();
  }
  constexpr const cmd_option* begin() const { return entries; }
  constexpr const cmd_option* end() const { return entries + count; }
};

// The syntax of a command, written with designated initialisers; what is
// left out is none, e.g.
//
//   constexpr cmd_syntax goto_syntax = {.min_args = 1, .max_args = 1, .usage = "<label>"};
struct cmd_syntax {
  opt_list options;
  u8 min_args = 0;
  u8 max_args = 0;
  const char* usage = nullptr;  // the plain arguments, or none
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
  opt_argument argument;
  int value;
};

// Where the usage text sends a user for more; the command's name follows.
inline constexpr char opt_help_address[] = "vesk.dev/cmd/";
// Where the settings editor sends a user for a setting; its name follows.
inline constexpr char setting_help_address[] = "vesk.dev/cfg/";

// Zero-fills the record, then parses. 0 on success, with opt_state.next the
// index of the first plain argument.
[[nodiscard]] int opt_parse(int argc, char** argv, const cmd_syntax* syntax, void* record);
[[nodiscard]] int opt_parse_into(int argc, char** argv, const cmd_syntax* syntax, void* record);
void opt_print_usage(const cmd_syntax* syntax, char** argv);
// The next option's letter (its argument in opt_state.argument); '?' for an
// unknown option, ':' for a missing or unwanted argument, -1 at the end of
// the options.
int opt_scan_next(int argc, char** argv, const char* short_options, const opt_long_entry* longs);

// Value parsers: 0, or an error after printing a message. The field type
// is the one an option using the parser must have.
[[nodiscard]] int opt_parse_string(char* text, char** field);
[[nodiscard]] int opt_parse_integer(char* text, u32* field);
// Ticks, from milliseconds.
[[nodiscard]] int opt_parse_timeout(char* text, u64* field);
[[nodiscard]] int opt_parse_flag(char* text, int* field);
[[nodiscard]] int opt_parse_key(char* text, int* field);
[[nodiscard]] int opt_parse_scope(char* text, settings_block** field);
[[nodiscard]] int opt_parse_netdev(char* text, network_device** field);
[[nodiscard]] int opt_parse_configurator(char* text, const config_method** field);

// The field of the setting-name parsers: the block the name gives and the
// setting, whose name points into the argument text.
struct parsed_setting {
  settings_block* block;
  setting_descriptor desc;
};
// Blocks on the path must exist.
[[nodiscard]] int opt_parse_setting_lookup(char* text, parsed_setting* field);
// Missing blocks on the path are created.
[[nodiscard]] int opt_parse_setting_create(char* text, parsed_setting* field);

}  // namespace vesk
