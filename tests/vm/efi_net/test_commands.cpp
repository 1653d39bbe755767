// The command table of the network test build: the product's commands and
// one more, "vmtest-sha256 <image>...", which prints the SHA-256 of each
// named image's memory with its length, so that a check can compare what
// the guest fetched with the served file's digest.
#define shell_commands product_shell_commands
#include "tables/commands.cpp"
#undef shell_commands

#include "boot/image_registry.h"
#include "crypto/sha256.h"

namespace vesk {
namespace {

int cmd_vmtest_sha256(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    boot_image* image = imgreg_find(argv[i]);
    if (!image) {
      printf("vmtest-sha256: %s: no such image\n", argv[i]);
      return error_code(errnum::enoent, errfile_exec);
    }
    sha256_context context;
    sha256_start(&context);
    const u8* data = static_cast<const u8*>(image->data);
    // Fed in pieces: the length is 64 bits, the feed's is size_t.
    for (u64 done = 0; done < image->length;) {
      u64 piece = image->length - done < 0x100000 ? image->length - done : 0x100000;
      sha256_feed(&context, data + done, static_cast<size_t>(piece));
      done += piece;
    }
    u8 digest[32];
    sha256_finish(&context, digest);
    char hex[65];
    for (int b = 0; b < 32; b++) {
      hex[2 * b] = "0123456789abcdef"[digest[b] >> 4];
      hex[2 * b + 1] = "0123456789abcdef"[digest[b] & 15];
    }
    hex[64] = 0;
    printf("vmtest-sha256: %s %s %lld\n", argv[i], hex, static_cast<i64>(image->length));
  }
  return 0;
}

template <size_t N>
struct command_list {
  shell_command records[N + 1];
};

constexpr auto test_command_records = [] {
  constexpr size_t n = sizeof(command_records) / sizeof(command_records[0]);
  command_list<n> list{};
  for (size_t i = 0; i < n; i++) list.records[i] = command_records[i];
  list.records[n] = {"vmtest-sha256", cmd_vmtest_sha256};
  return list;
}();

}  // namespace

constinit table<shell_command> shell_commands = test_command_records.records;

}  // namespace vesk
