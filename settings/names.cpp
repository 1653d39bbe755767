// Setting names in text: an optional dotted block path and "/", then a
// setting name or a dotted numeric tag, then an optional ":" and a type.
#include "core.h"
#include "settings/predefined.h"
#include "settings/setting_codec.h"

namespace vesk {

const setting_descriptor* cfg_find_descriptor(const char* name) {
  for (const setting_descriptor* desc : predefined_settings) {
    if (strcmp(desc->name, name) == 0) return desc;
  }
  return nullptr;
}

bool cfg_is_secret(const setting_descriptor* desc) {
  if (desc->secret) return true;
  for (const setting_descriptor* entry : predefined_settings)
    if (entry->secret && cfg_descriptor_compare(desc, entry) == 0) return true;
  return false;
}

namespace {

// 175.1 gives 0xaf01, 1.8.16 gives 0x10810; a name that is not all
// numbers and dots gives 0.
u32 numeric_tag(const char* name) {
  u32 tag = 0;
  while (true) {
    char* end;
    u32 number = static_cast<u32>(strtoul(name, &end, 0));
    tag = tag << 8 | number;
    if (*end == '\0') return tag;
    if (*end != '.') return 0;
    name = end + 1;
  }
}

}  // namespace

int cfg_parse_name(char* text, cfg_child_lookup lookup, settings_block** block,
                   setting_descriptor* desc) {
  *block = &cfg_root.block;
  *desc = setting_descriptor{};
  desc->name = "";

  char* name = text;
  char* slash = strchr(text, '/');
  if (slash) {
    *slash = '\0';
    name = slash + 1;
  }
  char* colon = strchr(name, ':');
  if (colon) *colon = '\0';

  auto restore = [&] {
    if (slash) *slash = '/';
    if (colon) *colon = ':';
  };

  if (slash) {
    settings_block* found = cfg_walk_path(text, lookup);
    if (!found) {
      restore();
      return error_code(errnum::enodev, errfile_settings_types);
    }
    *block = found;
  }

  desc->tag = numeric_tag(name);
  desc->name = name;
  desc->scope = (*block)->default_scope;

  for (const setting_descriptor* entry : predefined_settings) {
    if (cfg_descriptor_compare(entry, desc) == 0) {
      *desc = *entry;
      break;
    }
  }

  if (colon) {
    const setting_codec* codec = cfg_find_codec(colon + 1);
    if (!codec) {
      restore();
      return error_code(errnum::enotsup, errfile_settings_types);
    }
    desc->codec = codec;
  }
  return 0;
}

int cfg_format_name(settings_block* block, const setting_descriptor* desc, char* buffer, size_t size) {
  const char* path = cfg_block_path(block);
  // An untyped descriptor reads as the fetch core shows such values.
  const setting_codec* codec = desc->codec ? desc->codec : &codec_string;
  return static_cast<int>(snprintf(buffer, size, "%s%s%s:%s", path, path[0] ? "/" : "",
                                   desc->name ? desc->name : "", codec->name));
}

}  // namespace vesk
