/*
 * Answers a question about a processor feature bit, or resets the machine, and reports the outcome
 * as a command status. Each command parses its options into its own small structure before it
 * acts.
 */
#include "cli/system_commands.h"

#include "cli/options.h"
#include "core.h"
#include "platform.h"

namespace vesk {

namespace {

int error(errnum generic) { return error_code(generic, errfile_system_cmd); }

struct cpuid_options {
  int extended;
  int ecx;
};
// The first two options fill the same field, so either one selects the extended words.
constexpr cmd_option cpuid_option_list[] = {
    opt_entry<&cpuid_options::extended, opt_parse_flag>("ext", 'e', opt_argument::none),
    opt_entry<&cpuid_options::extended, opt_parse_flag>("amd", 'a', opt_argument::none),
    opt_entry<&cpuid_options::ecx, opt_parse_flag>("ecx", 'c', opt_argument::none),
};
constexpr cmd_syntax cpuid_syntax = {
    .options = cpuid_option_list, .min_args = 1, .max_args = 1, .usage = "<bit>"};

struct reboot_options {
  int warm;
};
constexpr cmd_option reboot_option_list[] = {
    opt_entry<&reboot_options::warm, opt_parse_flag>("warm", 'w', opt_argument::none),
};
constexpr cmd_syntax reboot_syntax = {.options = reboot_option_list};

constexpr u32 bits_per_word = 32;

}  // namespace

int cmd_cpuid(int argc, char** argv) {
  cpuid_options options;
  int rc = opt_parse(argc, argv, &cpuid_syntax, &options);
  if (rc != 0) return rc;
  u32 bit = 0;
  rc = opt_parse_integer(argv[opt_state.next], &bit);
  if (rc != 0) return rc;

  cpu_features features;
  cpu_read_features(&features);
  u32 word;
  if (options.extended)
    word = options.ecx ? features.extended_ecx : features.extended_edx;
  else
    word = options.ecx ? features.basic_ecx : features.basic_edx;
  // A set bit gives 0, success, and a clear one an error, so the status is the answer. The
  // remainder keeps the shift within the word: 35 tests bit 3.
  return (word >> (bit % bits_per_word)) & 1 ? 0 : error(errnum::enoent);
}

int cmd_reboot(int argc, char** argv) {
  reboot_options options;
  int rc = opt_parse(argc, argv, &reboot_syntax, &options);
  if (rc != 0) return rc;
  // The option picks a warm reset; any return from this call is reported as an input/output error.
  efi_system_reset(options.warm != 0);
  // A reset that comes back did not happen.
  rc = error(errnum::eio);
  printf("Could not reboot: %s\n", strerror(rc));
  return rc;
}

}  // namespace vesk
