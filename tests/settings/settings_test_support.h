// What the settings tests share: a fresh tree and heap for every case,
// change hooks that count their runs, and small helpers to read values.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.h"
#include "core/heap.h"
#include "net/netdev_settings.h"
#include "settings/builtin.h"
#include "settings/expand.h"
#include "settings/pci_settings.h"
#include "settings/predefined.h"
#include "settings/setting_codec.h"
#include "settings/smbios_settings.h"
#include "settings/smbios_table.h"
#include "settings/tree.h"

namespace settings_test {

// Runs of the counting hook, and the status it returns.
inline int hook_runs = 0;
inline int hook_status = 0;

inline int counting_hook() {
  hook_runs++;
  return hook_status;
}

inline const vesk::settings_change_hook counting_hooks[] = {counting_hook};

inline void unlink_static(vesk::settings_block* b) {
  b->parent = nullptr;
  vesk::list_init(&b->siblings);
  vesk::list_init(&b->children);
}

// The tree as at power-on: an empty root, every static block unregistered,
// and an empty heap.
inline void reset_tree() {
  unlink_static(&vesk::cfg_root.block);
  vesk::list_init(&vesk::cfg_root.values);
  unlink_static(&vesk::builtin_block);
  unlink_static(&vesk::nicset_alias_block);
  unlink_static(&vesk::pcispace_block);
  unlink_static(&vesk::smbset_block);
  vesk::list_init(&vesk::ndev_open_devices);
  vesk::smbtab_forget();
  vesk::builtin_set_last_error(0);
  vesk::heap_init();
  hook_runs = 0;
  hook_status = 0;
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override { reset_tree(); }
  vesk::table_override<vesk::settings_change_hook> hooks{vesk::settings_change_hooks, counting_hooks};
};

// The value of a setting as text, or "<error>" with the code's generic
// number when the fetch fails.
inline std::string text_of(vesk::settings_block* block, const vesk::setting_descriptor* desc) {
  char* text = nullptr;
  int rc = vesk::cfg_fetch_text_copy(block, desc, nullptr, nullptr, &text);
  if (rc < 0) return "<error " + std::to_string(static_cast<int>(vesk::error_generic(rc))) + ">";
  std::string s(text, static_cast<size_t>(rc));
  vesk::free(text);
  return s;
}

// The text of a named setting, parsed as a command would name it.
inline std::string text_named(const char* name) {
  std::string copy = name;
  vesk::settings_block* block;
  vesk::setting_descriptor desc;
  int rc = vesk::cfg_parse_name(copy.data(), vesk::cfg_find_child, &block, &desc);
  if (rc < 0) return "<name error>";
  return text_of(block, &desc);
}

inline std::vector<uint8_t> raw_of(vesk::settings_block* block, const vesk::setting_descriptor* desc,
                                   int* rc_out = nullptr) {
  void* data = nullptr;
  int rc = vesk::cfg_fetch_copy_simple(block, desc, &data);
  if (rc_out) *rc_out = rc;
  if (rc < 0) return {};
  std::vector<uint8_t> v(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + rc);
  vesk::free(data);
  return v;
}

// Stores a value as raw bytes.
inline int store_bytes(vesk::settings_block* block, const vesk::setting_descriptor* desc,
                       const std::vector<uint8_t>& bytes) {
  return vesk::cfg_store(block, desc, bytes.data(), bytes.size());
}

inline int store_text(vesk::settings_block* block, const vesk::setting_descriptor* desc, const char* text) {
  return vesk::cfg_store_text(block, desc, text);
}

// A descriptor with only a name, as a script would make one.
inline vesk::setting_descriptor named(const char* name, const vesk::setting_codec* codec = &vesk::codec_string,
                                      uint32_t tag = 0) {
  return vesk::setting_descriptor{name, nullptr, codec, tag, nullptr};
}

inline vesk::errnum generic(int rc) { return vesk::error_generic(rc); }

}  // namespace settings_test
