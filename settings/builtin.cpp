/*
 * Answers fetches for three fixed texts and the last error number. The block's operations lead to
 * cfg_builtin_fetch, which finds the descriptor's row in a table and lets that row's function fill
 * the buffer. The version text is joined at compile time; the error number is the one value that
 * changes, through builtin_set_last_error.
 */
#include "settings/builtin.h"

#include "core.h"
#include "settings/predefined.h"

// The build number in the version text; builds that count theirs pass it
// on the compiler's command line.
#ifndef VESK_BUILD_NUMBER
#define VESK_BUILD_NUMBER "0"
#endif

namespace vesk {

namespace {

constinit u32 last_error = 0;

constexpr char version_suffix[] = "+ (" VESK_BUILD_NUMBER ")";

struct version_text_buffer {
  // Both sizeof counts include a terminator and the joined text needs just one, hence the minus 1.
  char text[sizeof(product_version) + sizeof(version_suffix) - 1];
};

constexpr version_text_buffer make_version_text() {
  version_text_buffer v{};
  size_t n = 0;
  // The loop also visits the array's terminator; copying it would end the text before the suffix.
  // The zeroed buffer supplies the final one.
  for (char c : product_version)
    if (c) v.text[n++] = c;
  for (char c : version_suffix)
    if (c) v.text[n++] = c;
  return v;
}

constexpr version_text_buffer version_text = make_version_text();

// Text values are copied without terminator as far as they fit; the fetch
// core has zeroed the rest of the buffer.
int fetch_text(const char* text, void* buffer, size_t size) {
  size_t len = strlen(text);
  memcpy(buffer, text, len < size ? len : size);
  // The full length is returned even when the copy was cut: 10 characters into a 4-byte buffer
  // copy 4 and return 10.
  return static_cast<int>(len);
}

int fetch_version(void* buffer, size_t size) { return fetch_text(version_text.text, buffer, size); }
int fetch_platform(void* buffer, size_t size) { return fetch_text(build_platform, buffer, size); }
int fetch_buildarch(void* buffer, size_t size) { return fetch_text(build_arch, buffer, size); }

int fetch_errno(void* buffer, size_t size) {
  // Big-endian on every host: 5 becomes 00 00 00 05, and a 2-byte buffer gets the two high bytes.
  u8 be[4];
  store_be32(be, last_error);
  memcpy(buffer, be, size < 4 ? size : 4);
  return 4;
}

struct builtin_setting_entry {
  const setting_descriptor* desc;
  int (*fetch)(void* buffer, size_t size);
};

constexpr builtin_setting_entry builtin_entries[] = {
    {&setting_version, fetch_version},
    {&setting_platform, fetch_platform},
    {&setting_buildarch, fetch_buildarch},
    {&setting_errno, fetch_errno},
};

constexpr settings_block_ops builtin_ops = {
    .redirect = nullptr,
    .applies = cfg_builtin_applies,
    .store = nullptr,
    .fetch = cfg_builtin_fetch,
    .clear = nullptr,
};

}  // namespace

constinit settings_block builtin_block = settings_block_static(builtin_block, &builtin_ops, nullptr);

// Registering a static block cannot fail.
void cfg_builtin_init() { (void)cfg_register_block(&builtin_block, nullptr, "builtin"); }

int cfg_builtin_applies(settings_block*, const setting_descriptor* desc) {
  return desc->scope == &builtin_scope;
}

int cfg_builtin_fetch(settings_block*, setting_descriptor* desc, void* buffer, size_t size) {
  for (const builtin_setting_entry& entry : builtin_entries) {
    // The first matching row wins, so a new setting needs its own row here.
    if (cfg_descriptor_compare(desc, entry.desc) == 0) return entry.fetch(buffer, size);
  }
  return error_code(errnum::enoent, errfile_cfg_builtin);
}

void builtin_set_last_error(u32 number) { last_error = number; }
u32 builtin_last_error() { return last_error; }
const char* builtin_version_text() { return version_text.text; }

}  // namespace vesk
